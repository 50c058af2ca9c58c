// Message expansion: the template with each {N} replaced by argument N.
// One pass, no allocation, the output bound tested before every byte.
#include <climits>
#include <cstdint>
#include <cstring>

#include "errinfo/errinfo.hpp"

namespace vantro {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A placeholder index as atoi reads it, saturated to the int32 range.
std::int64_t ReadIndex(const char* p) {
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT32_MAX) value = value * 10 + (*p - '0');  // at most ~2^35: no overflow
  }
  if (negative) return value > -static_cast<std::int64_t>(INT32_MIN) ? INT32_MIN : -value;
  return value > INT32_MAX ? INT32_MAX : value;
}

// Start of argument `index`, or null when it does not exist.
const char* FindArgument(const char* args, std::int64_t index) {
  if (args == nullptr || index < 0) return nullptr;
  const char* a = args;
  for (std::int64_t i = 0; i < index; ++i) {
    a = std::strchr(a, '\f');
    if (a == nullptr) return nullptr;
    ++a;
  }
  // An argument that would start at the list's very end does not exist.
  return *a == '\0' ? nullptr : a;
}

class Output {
 public:
  explicit Output(char* out) : out_(out) {}
  void Put(char c) {
    if (n_ < kEiMsgSize - 1) out_[n_++] = c;
  }
  bool Full() const { return n_ >= kEiMsgSize - 1; }
  void Finish() { out_[n_] = '\0'; }

 private:
  char* out_;
  std::size_t n_ = 0;
};

}  // namespace

void EiExpandMsg(char* out, const char* tmpl, const char* args) noexcept {
  Output o(out);
  const char* t = tmpl;
  while (*t != '\0' && !o.Full()) {
    if ((t[0] == '{' && t[1] == '{') || (t[0] == '}' && t[1] == '}')) {
      o.Put(t[0]);
      t += 2;
      continue;
    }
    if (t[0] != '{') {
      o.Put(*t++);
      continue;
    }
    // A placeholder: runs to the '}' that closes it at nesting level zero.
    const std::int64_t index = ReadIndex(t + 1);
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
    if (*close == '\0') break;  // unterminated (e.g. cut at 511 bytes): message ends here
    const char* a = FindArgument(args, index);
    if (a == nullptr) {
      for (const char* m = kEiNoArgument; *m != '\0' && !o.Full(); ++m) o.Put(*m);
    } else {
      for (; *a != '\0' && *a != '\f' && !o.Full(); ++a) o.Put(*a);
    }
    t = close + 1;
  }
  o.Finish();
}

}  // namespace vantro
