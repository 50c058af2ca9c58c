// Text helpers shared by the layers that read numbers out of hostile text
// (version strings, message templates). Bounded, no locale, no allocation.
#pragma once

#include <climits>
#include <cstdint>

namespace vantro::text {

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// isspace in the default locale, without its locale and sign pitfalls.
constexpr bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr const char* SkipSpace(const char* p) noexcept {
  while (IsSpace(*p)) ++p;
  return p;
}

// One more digit of a run; past the int32 range the value stops growing, so
// a run of any length never overflows.
constexpr std::int64_t Accumulate(std::int64_t value, char digit) noexcept {
  return value > INT32_MAX ? value : value * 10 + (digit - '0');
}

constexpr std::int32_t Saturate(std::int64_t value) noexcept {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// The digits in [p, end), saturated to the int32 range.
constexpr std::int32_t DigitsValue(const char* p, const char* end) noexcept {
  std::int64_t v = 0;
  for (; p < end; ++p) v = Accumulate(v, *p);
  return Saturate(v);
}

// A number as atoi reads it (white space, an optional sign, digits; none
// give 0), saturated to the int32 range instead of overflowing.
constexpr std::int32_t AtoiSaturated(const char* p) noexcept {
  p = SkipSpace(p);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  std::int64_t v = 0;
  for (; IsDigit(*p); ++p) v = Accumulate(v, *p);
  return Saturate(negative ? -v : v);
}

}  // namespace vantro::text
