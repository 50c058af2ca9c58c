// Helpers shared by the fuzzers: hostile texts in exactly-sized heap blocks
// (so that AddressSanitizer sees a read past the terminator), and a failure
// that stops the fuzzer with the input saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

// A NUL-terminated copy of n bytes in a block of exactly n + 1 bytes.
inline std::unique_ptr<char[]> Text(const std::uint8_t* p, std::size_t n) {
  std::unique_ptr<char[]> s(new char[n + 1]);
  if (n != 0) std::memcpy(s.get(), p, n);
  s[n] = '\0';
  return s;
}

// Reads the input front to back; past the end everything reads as zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = U8();
    return static_cast<std::uint16_t>(lo | (U8() << 8));
  }
  std::uint32_t U32() {
    const std::uint32_t lo = U16();
    return lo | (static_cast<std::uint32_t>(U16()) << 16);
  }
  // The bytes up to the next `sep` (dropped) or the end.
  std::vector<std::uint8_t> Until(std::uint8_t sep) {
    std::vector<std::uint8_t> out;
    while (p_ < end_ && *p_ != sep) out.push_back(*p_++);
    if (p_ < end_) ++p_;
    return out;
  }
  std::vector<std::uint8_t> Take(std::size_t n) {
    const std::size_t k = Left() < n ? Left() : n;
    std::vector<std::uint8_t> out(p_, p_ + k);
    p_ += k;
    return out;
  }
  std::vector<std::uint8_t> Rest() { return Take(Left()); }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace fuzz
