// Small helpers the tools share: numbers in decimal or 0x hex, hex dumps.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::tools {

// Decimal, or hex with a 0x prefix; nullopt for anything else or above max.
inline std::optional<std::uint64_t> ParseNumber(std::string_view s, std::uint64_t max) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// "01 ab ff" (sep " ") or "01abff" (sep "").
inline std::string HexBytes(const std::uint8_t* p, std::size_t n, const char* sep = " ") {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Parses hex text ("0a0b", spaces allowed) into bytes; false when malformed.
template <typename Out>
bool ParseHexBytes(std::string_view s, Out& out) {
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0;
}

}  // namespace vantro::tools
