#include "device/settings.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdlib>
#include <iterator>

namespace vantro::ftdi::settings {
namespace {

constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kRfc2217 = "rfc2217://";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ParseHexId(std::string_view s, DWORD* id) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (const char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *id = v;
  return true;
}

// Decimal without sign or leading zeros, at most `max`.
bool ParseDecimal(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool IsDottedQuad(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const auto dot = s.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    unsigned v;
    if (!ParseDecimal(s.substr(0, dot), 255, &v)) return false;
    s.remove_prefix(part < 3 ? dot + 1 : s.size());
  }
  return true;
}

bool IsDnsName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostBytes) return false;
  std::string_view label;
  while (!s.empty()) {
    const auto dot = s.find('.');
    label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
    if (s.empty()) return false;  // a trailing dot
  }
  // A last label of digits alone is an address in a form we do not take
  // (1.2.3, 1.2.3.04), never a name.
  bool digitsOnly = true;
  for (const char c : label) digitsOnly = digitsOnly && IsDigit(c);
  return !digitsOnly;
}

// The old numeric forms that inet_aton takes (0x7f000001, 127.1) look like
// names; a resolver would read them as addresses.
bool IsLegacyNumeric(std::string_view s) {
  char text[kMaxHostBytes + 1];
  if (s.size() >= sizeof text) return false;
  s.copy(text, s.size());
  text[s.size()] = '\0';
#ifdef _WIN32
  // inet_addr takes the same old forms; only the broadcast address reads as
  // its failure value.
  return ::inet_addr(text) != INADDR_NONE || std::string_view(text) == "255.255.255.255";
#else
  in_addr a4;
  return ::inet_aton(text, &a4) != 0;
#endif
}

#ifdef _WIN32
bool NameChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

// COM1 to COM255 (any letter case), or a device name under \\.\ such as
// \\.\COM12: nothing that names a file or a share.
bool LocalPortOk(std::string_view place) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (place.starts_with(kDevicePrefix)) {
    const std::string_view name = place.substr(kDevicePrefix.size());
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
      if (!NameChar(c)) return false;
    }
    return true;
  }
  if (place.size() < 4 || place.size() > 6 || place[3] == '0') return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((place[i] | 0x20) != "com"[i]) return false;
  }
  unsigned n;
  return ParseDecimal(place.substr(3), 255, &n) && n >= 1;
}
#else
bool LocalPortOk(std::string_view place) {
  if (place.empty() || place.front() != '/' || place.size() > kMaxPathBytes) return false;
  for (const char c : place) {
    if (IsControl(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
#endif

bool ParseEntry(std::string_view entry, DeviceEntry& e) {
  const auto bar1 = entry.find('|');
  if (bar1 == std::string_view::npos) return false;
  const auto bar2 = entry.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return false;
  const std::string_view place = entry.substr(0, bar1);
  const std::string_view id = entry.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string_view desc = entry.substr(bar2 + 1);
  if (IsRemote(place)) {
    RemotePort remote;
    if (!ParseRemote(place, remote)) return false;
  } else if (!LocalPortOk(place)) {
    return false;
  }
  if (!ParseHexId(id, &e.id)) return false;
  if (desc.size() > kMaxDescriptionBytes) return false;
  for (const char c : desc) {
    if (c == '|' || IsControl(static_cast<unsigned char>(c))) return false;
  }
  e.location.assign(place);
  e.description.assign(desc);
  return true;
}

}  // namespace

bool IsRemote(std::string_view location) { return location.starts_with(kTcp) || location.starts_with(kRfc2217); }

bool ParseRemote(std::string_view location, RemotePort& out) {
  RemotePort r;
  if (location.starts_with(kTcp)) {
    r.transport = Transport::kRawTcp;
    location.remove_prefix(kTcp.size());
  } else if (location.starts_with(kRfc2217)) {
    r.transport = Transport::kRfc2217;
    location.remove_prefix(kRfc2217.size());
  } else {
    return false;
  }
  const auto colon = location.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = location.substr(0, colon);
  unsigned port;
  if (!ParseDecimal(location.substr(colon + 1), 65535, &port) || port == 0) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // inet_pton takes no zone and no brackets; it needs a NUL-ended text.
    char text[64];
    if (host.empty() || host.size() >= sizeof text) return false;
    host.copy(text, host.size());
    text[host.size()] = '\0';
    in6_addr a6;
    if (::inet_pton(AF_INET6, text, &a6) != 1) return false;
    r.numeric = true;
  } else if (IsDottedQuad(host)) {
    r.numeric = true;
  } else if (!IsDnsName(host) || IsLegacyNumeric(host)) {
    return false;
  }
  r.host.assign(host);
  r.port = static_cast<std::uint16_t>(port);
  out = std::move(r);
  return true;
}

FT_STATUS ParseSerialPorts(std::string_view value, std::vector<DeviceEntry>& out) {
  if (value.empty()) return FT_OK;
  if (value.size() > kMaxSettingBytes) return FT_INVALID_PARAMETER;
  if (value.back() == ';') value.remove_suffix(1);  // one trailing ';' is allowed
  std::vector<DeviceEntry> parsed;
  std::size_t pos = 0;
  for (;;) {
    const auto semi = value.find(';', pos);
    const std::string_view entry =
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    if (parsed.size() == kMaxEntries) return FT_INVALID_PARAMETER;
    DeviceEntry e;
    if (!ParseEntry(entry, e)) return FT_INVALID_PARAMETER;
    parsed.push_back(std::move(e));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  out.insert(out.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  return FT_OK;
}

FT_STATUS ScanSystemPorts(bool* scan) {
  const char* text = std::getenv("VANTRO_SERIAL_SCAN");
  const std::string_view v = text != nullptr ? text : "";
  if (v.empty() || v == "1") {
    *scan = true;
  } else if (v == "0") {
    *scan = false;
  } else {
    return FT_INVALID_PARAMETER;
  }
  return FT_OK;
}

FT_STATUS AppendLocalPorts(std::vector<DeviceEntry>& found, std::vector<DeviceEntry>& out) {
  std::vector<DeviceEntry> named;
  if (const char* text = std::getenv("VANTRO_SERIAL_PORTS"); text != nullptr) {
    if (FT_STATUS s = ParseSerialPorts(text, named); s != FT_OK) return s;
  }
  out.reserve(out.size() + found.size() + named.size());
  for (DeviceEntry& e : found) out.push_back(std::move(e));
  for (DeviceEntry& e : named) {
    if (!IsRemote(e.location)) out.push_back(std::move(e));
  }
  return FT_OK;
}

}  // namespace vantro::ftdi::settings
