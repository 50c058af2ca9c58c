// The expansion against a plain reference that looks every argument up from
// the start of the list (the obviously right, quadratic form), over random
// templates and argument lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "errinfo/errinfo.hpp"

namespace {

std::int64_t RefIndex(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT32_MAX) value = value * 10 + (*p - '0');
  }
  if (negative) return value > -static_cast<std::int64_t>(INT32_MIN) ? INT32_MIN : -value;
  return value > INT32_MAX ? INT32_MAX : value;
}

const char* RefArgument(const char* args, std::int64_t index) {
  if (args == nullptr || index < 0) return nullptr;
  const char* a = args;
  for (std::int64_t i = 0; i < index; ++i) {
    a = std::strchr(a, '\f');
    if (a == nullptr) return nullptr;
    ++a;
  }
  return *a == '\0' ? nullptr : a;
}

std::string RefExpand(const char* t, const char* args) {
  std::string out;
  auto put = [&](char c) {
    if (out.size() < vantro::kEiMsgSize - 1) out += c;
  };
  while (*t != '\0' && out.size() < vantro::kEiMsgSize - 1) {
    if ((t[0] == '{' && t[1] == '{') || (t[0] == '}' && t[1] == '}')) {
      put(t[0]);
      t += 2;
      continue;
    }
    if (t[0] != '{') {
      put(*t++);
      continue;
    }
    const std::int64_t index = RefIndex(t + 1);
    const char* close = t + 1;
    std::size_t level = 0;
    for (; *close != '\0'; ++close) {
      if (*close == '{') {
        ++level;
      } else if (*close == '}') {
        if (level == 0) break;
        --level;
      }
    }
    if (*close == '\0') break;
    const char* a = RefArgument(args, index);
    for (const char* s = a != nullptr ? a : vantro::kEiNoArgument; *s != '\0' && (a == nullptr || *s != '\f'); ++s) {
      put(*s);
    }
    t = close + 1;
  }
  return out;
}

// Texts drawn mostly from the characters that mean something to the
// expansion, so that placeholders, nesting, signs and empty arguments are common.
std::string Random(std::mt19937& rng, std::size_t maxLen, const char* alphabet) {
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, maxLen)(rng);
  const std::size_t k = std::strlen(alphabet);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[std::uniform_int_distribution<std::size_t>(0, k - 1)(rng)];
  return s;
}

std::string Expand(const std::string& tmpl, const char* args) {
  char out[vantro::kEiMsgSize];
  std::memset(out, 0x5A, sizeof out);
  vantro::EiExpandMsg(out, tmpl.c_str(), args);
  return out;
}

TEST(EiExpandMsgDifferential, RandomTemplatesAndArgumentLists) {
  std::mt19937 rng(20261224);
  struct Shape {
    const char* tmplChars;
    const char* argChars;
    std::size_t tmplMax, argMax;
  } shapes[] = {
      {"{}0123 -+x\f", "ab\f", 40, 12},                 // short, dense in syntax
      {"{}{}0123456789 ", "a\f\f\f", 511, 511},           // record-sized, many placeholders and empty arguments
      {"{}1x", "\fz\xff", 511, 511},                      // high bytes are plain bytes
      {"{}{{}}9 x", "abcdefgh\f", 300, 5000},            // longer lists than a record holds
      {"{}5\f", "\f", 100, 2000},                         // more arguments than the table holds
  };
  for (const Shape& s : shapes) {
    for (int i = 0; i < 3000; ++i) {
      const std::string tmpl = Random(rng, s.tmplMax, s.tmplChars);
      const std::string args = Random(rng, s.argMax, s.argChars);
      ASSERT_EQ(Expand(tmpl, args.c_str()), RefExpand(tmpl.c_str(), args.c_str())) << "template: " << tmpl;
      ASSERT_EQ(Expand(tmpl, nullptr), RefExpand(tmpl.c_str(), nullptr)) << "template: " << tmpl;
    }
  }
}

TEST(EiExpandMsgDifferential, IndexesAroundTheEndOfLongLists) {
  // 600 empty arguments and then "last": indexes on both sides of 512 and of
  // the list's end, asked in falling and rising order.
  const std::string args = std::string(600, '\f') + "last";
  for (const char* tmpl : {"{600}{511}{512}{0}{601}", "{0}{510}{511}{512}{513}{599}{600}{601}",
                           "{601}{600}", "{4000}{600}"}) {
    EXPECT_EQ(Expand(tmpl, args.c_str()), RefExpand(tmpl, args.c_str())) << tmpl;
  }
}

}  // namespace
