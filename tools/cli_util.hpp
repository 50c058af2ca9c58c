// Small helpers the tools share: the one number parser, hex dumps, shell
// quoting, and text made safe for a terminal or for JSON.
#pragma once

#include <csignal>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::tools {

// The signals that stop a tool: Ctrl-C, a kill, and a closed terminal.
inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Decimal, or hex with a 0x prefix; nullopt for anything else or above max.
// A leading zero is still decimal: "010" is ten, never eight.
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

// 'text' for a POSIX shell, each ' as '\''.
inline std::string ShellQuote(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += "'\\''";
    else o += c;
  }
  return o + "'";
}

// Whether a path can stand in a VANTRO_SERIAL_PORTS entry: no '|', ';' or
// control characters (the setting's separators, and what it refuses).
inline bool FitsPortsSetting(std::string_view path) {
  for (unsigned char c : path)
    if (c == '|' || c == ';' || c < 0x20 || c == 0x7F) return false;
  return !path.empty();
}

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), 0 when the bytes there are not one.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  char32_t v;
  if (c < 0x80) {
    n = 1, v = c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return 0;
  if (cp) *cp = v;
  return n;
}

inline void AppendHexEscape(std::string& o, unsigned v, int digits, const char* prefix) {
  static const char* hex = "0123456789abcdef";
  o += prefix;
  for (int d = digits - 1; d >= 0; --d) o += hex[(v >> (4 * d)) & 15];
}

// Valid UTF-8 passes through; every byte that is not part of a well-formed
// sequence becomes the four characters \xNN, so JSON stays valid and no
// byte is silently replaced.
inline std::string Utf8OrEscaped(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = Utf8SequenceLength(s, i)) {
      o.append(s.substr(i, n));
      i += n;
    } else {
      AppendHexEscape(o, static_cast<unsigned char>(s[i]), 2, "\\x");
      ++i;
    }
  }
  return o;
}

// Text as a terminal may show it: printable UTF-8 passes; control
// characters (C0, DEL, C1), bidirectional overrides, invalid bytes and the
// backslash itself are written as escapes, so text from a device can neither
// move the cursor, retitle or clear the terminal, nor pass for our own output.
inline std::string ForTerminal(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      AppendHexEscape(o, static_cast<unsigned char>(s[i]), 2, "\\x");
      ++i;
      continue;
    }
    if (cp == '\\') {
      o += "\\\\";
    } else if (cp == '\t') {
      o += "\\t";
    } else if (cp == '\n') {
      o += "\\n";
    } else if (cp == '\r') {
      o += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHexEscape(o, static_cast<unsigned>(cp), 2, "\\x");
    } else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      AppendHexEscape(o, static_cast<unsigned>(cp), 4, "\\u");
    } else {
      o.append(s.substr(i, n));
    }
    i += n;
  }
  return o;
}

}  // namespace vantro::tools
