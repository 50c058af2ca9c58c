// Message expansion: the template with each {N} replaced by argument N.
// One pass over the template and at most one over the argument list, no
// allocation, the output bound tested before every byte.
#include <cstdint>
#include <cstring>

#include "common/text.hpp"
#include "errinfo/errinfo.hpp"

namespace vantro {
namespace {

// A placeholder index as atoi reads it, saturated to the int32 range.
std::int64_t ReadIndex(const char* p) { return text::AtoiSaturated(p); }

// Argument starts, found lazily: the list is scanned only as far as the
// highest index asked for so far, and never twice. A stored list (511 bytes)
// has at most 512 arguments, so the table holds them all; a longer list from
// another caller is walked on from the last entry for the indexes beyond it.
class Arguments {
 public:
  explicit Arguments(const char* args) : args_(args) {
    if (args != nullptr) start_[known_++] = args;
    scan_ = args;
  }

  // Start of argument `index`, or null when it does not exist.
  const char* Find(std::int64_t index) {
    if (args_ == nullptr || index < 0) return nullptr;
    if (static_cast<std::uint64_t>(index) >= known_ && !ended_) {
      const char* p = scan_;
      while (static_cast<std::uint64_t>(index) >= known_ && known_ < kCapacity) {
        if (*p == '\0') {
          ended_ = true;
          break;
        }
        if (*p++ == '\f') start_[known_++] = p;
      }
      scan_ = p;
    }
    const char* a;
    if (static_cast<std::uint64_t>(index) < known_) {
      a = start_[index];
    } else if (ended_) {
      return nullptr;
    } else {
      a = start_[kCapacity - 1];
      for (std::int64_t i = kCapacity - 1; i < index; ++i) {
        a = std::strchr(a, '\f');
        if (a == nullptr) return nullptr;
        ++a;
      }
    }
    // An argument that would start at the list's very end does not exist.
    return *a == '\0' ? nullptr : a;
  }

 private:
  static constexpr std::size_t kCapacity = kEiTextSize;
  const char* args_;
  const char* scan_;  // where the search for the next form feed goes on
  const char* start_[kCapacity];
  std::size_t known_ = 0;
  bool ended_ = false;  // the last known start has no form feed after it
};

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
  Arguments list(args);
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
    const char* a = list.Find(index);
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
