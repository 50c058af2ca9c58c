// Error records and message expansion with hostile identifiers, templates
// and argument lists: bounds (id and args at most 511 bytes, message at most
// 1023, always terminated), the stored error matching itself, the aliasing
// use of the hub layer (own args passed back), and expansion checked against
// a plain model of the template rules.
//
// Input: flags byte, then NUL-separated: identifier-and-template, argument 0,
// argument 1.
#include <cstdint>
#include <cstring>
#include <string>

#include "VantroDll.h"
#include "errinfo/errinfo.hpp"
#include "fuzz_common.hpp"

namespace {

constexpr std::size_t kText = vantro::kEiTextSize - 1;  // 511
constexpr std::size_t kMsg = vantro::kEiMsgSize - 1;    // 1023

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The template rules, written from their description.
std::string Model(const char* t, const char* args) {
  std::string out;
  auto put = [&](char c) {
    if (out.size() < kMsg) out.push_back(c);
  };
  std::size_t i = 0;
  const std::size_t n = std::strlen(t);
  while (i < n && out.size() < kMsg) {
    if (t[i] == '{' && t[i + 1] == '{') {
      put('{');
      i += 2;
    } else if (t[i] == '}' && t[i + 1] == '}') {
      put('}');
      i += 2;
    } else if (t[i] == '{') {
      std::size_t k = i + 1;
      while (IsSpace(t[k])) ++k;
      bool neg = false;
      if (t[k] == '+' || t[k] == '-') neg = t[k++] == '-';
      long long idx = 0;
      for (; t[k] >= '0' && t[k] <= '9'; ++k) idx = idx > 100000 ? idx : idx * 10 + (t[k] - '0');
      if (neg) idx = -idx;
      std::size_t j = i + 1;
      int level = 0;
      for (; j < n; ++j) {
        if (t[j] == '{') ++level;
        if (t[j] == '}' && level-- == 0) break;
      }
      if (j >= n) break;
      // Argument idx: after the idx-th form feed, up to the next.
      const char* a = idx < 0 || args == nullptr ? nullptr : args;
      for (long long f = 0; a != nullptr && f < idx; ++f) {
        a = std::strchr(a, '\f');
        if (a != nullptr) ++a;
      }
      if (a == nullptr || *a == '\0') {
        for (const char* m = "[NoArgumentWasAvailableToInsert]"; *m; ++m) put(*m);
      } else {
        for (; *a != '\0' && *a != '\f'; ++a) put(*a);
      }
      i = j + 1;
    } else {
      put(t[i++]);
    }
  }
  return out;
}

void CheckExpand(const char* tmpl, const char* args) {
  // Exactly the documented size: a write past it is a heap overflow.
  std::unique_ptr<char[]> out(new char[vantro::kEiMsgSize]);
  std::memset(out.get(), 0x5A, vantro::kEiMsgSize);
  vantro::EiExpandMsg(out.get(), tmpl, args);
  const std::size_t len = strnlen(out.get(), vantro::kEiMsgSize);
  FUZZ_CHECK(len <= kMsg);
  FUZZ_CHECK(std::string(out.get()) == Model(tmpl, args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const auto idBytes = in.Until(0);
  const auto a0Bytes = in.Until(0);
  const auto a1Bytes = in.Rest();
  const auto id = fuzz::Text(idBytes.data(), idBytes.size());
  const auto a0 = fuzz::Text(a0Bytes.data(), a0Bytes.size());
  const auto a1 = fuzz::Text(a1Bytes.data(), a1Bytes.size());

  // Expansion on its own, with and without an argument list.
  CheckExpand(id.get(), (flags & 4) ? nullptr : a0.get());

  EI_ID ei = EiOpen(nullptr, 0);
  FUZZ_CHECK(ei != nullptr);
  std::string wantArgs;
  switch (flags & 3) {
    case 0:
      EiSet(ei, id.get(), nullptr, 123);
      break;
    case 1:
      EiSet(ei, id.get(), "%s", a0.get());
      wantArgs = a0.get();
      break;
    case 2:
      EiSet(ei, id.get(), "%s\f%s", a0.get(), a1.get());
      wantArgs = std::string(a0.get()) + "\f" + a1.get();
      break;
    default:
      EiSet(ei, id.get(), "%d\f%d", static_cast<int>(idBytes.size()), -7);
      wantArgs = std::to_string(idBytes.size()) + "\f-7";
      break;
  }
  if (wantArgs.size() > kText) wantArgs.resize(kText);

  const std::string wantId = std::string(id.get()).substr(0, kText);
  const char* gotId = EiGetId(ei);
  const char* gotArgs = EiGetArgs(ei);
  FUZZ_CHECK(strnlen(gotArgs, kText + 1) <= kText);
  FUZZ_CHECK(gotArgs == wantArgs);
  if (wantId.empty()) {
    FUZZ_CHECK(std::strcmp(gotId, "[No error information is available (not set).]") == 0);
    FUZZ_CHECK(std::strcmp(EiGetMsg(ei), "[No error information is available (not set).]") == 0);
  } else {
    FUZZ_CHECK(gotId == wantId);
    // The stored error is itself, and belongs to its own group.
    FUZZ_CHECK(EiErrIs(ei, gotId) == 1);
    FUZZ_CHECK(EiGroupIs(ei, gotId) == 1);
    const std::string msg = EiGetMsg(ei);
    FUZZ_CHECK(msg.size() <= kMsg);
    FUZZ_CHECK(msg == EiGetMsg(ei));
    // The message is the template (after the first colon and its spaces).
    const char* colon = std::strchr(gotId, ':');
    const char* tmpl = gotId;
    if (colon != nullptr) {
      tmpl = colon + 1;
      while (*tmpl == ' ') ++tmpl;
    }
    FUZZ_CHECK(msg == Model(tmpl, gotArgs));
  }

  // What the hub layer does: a new identifier, the record's own arguments.
  const std::string before = EiGetArgs(ei);
  EiSet(ei, "HubLibErr.Fuzz: kept {0}", "%s", EiGetArgs(ei));
  FUZZ_CHECK(before == EiGetArgs(ei));
  FUZZ_CHECK(EiErrIs(ei, "HubLibErr.Fuzz") == 1);
  // And the record's own identifier passed back as the new one.
  EiSet(ei, EiGetId(ei), nullptr);
  FUZZ_CHECK(std::strcmp(EiGetId(ei), "HubLibErr.Fuzz: kept {0}") == 0);
  FUZZ_CHECK(EiGetArgs(ei)[0] == '\0');

  FUZZ_CHECK(EiClose(ei) == 0);
  FUZZ_CHECK(EiClose(ei) == -1);
  FUZZ_CHECK(std::strcmp(EiGetMsg(ei), "[No error information is available (not initialized).]") == 0);
  return 0;
}
