// The VANTRO_SERIAL_PORTS setting: one parser for the whole value, shared by
// the serial backend (local paths) and the net backend (remote ports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/backend.hpp"

namespace vantro::ftdi::settings {

// Limits of a VANTRO_SERIAL_PORTS value.
constexpr std::size_t kMaxSettingBytes = 65536;
constexpr std::size_t kMaxEntries = 256;
constexpr std::size_t kMaxPathBytes = 1023;
constexpr std::size_t kMaxHostBytes = 253;        // a DNS name's longest text form
constexpr std::size_t kMaxDescriptionBytes = 63;  // what a device-list node holds

// Appends the entries of a VANTRO_SERIAL_PORTS value to `out`, in order:
// entries separated by ';' (one trailing ';' allowed), each
// PLACE|USBID|DESCRIPTION. PLACE is an absolute path (on Windows a COM port
// name, see LocalPortOk in settings.cpp), or
// tcp://HOST:PORT or rfc2217://HOST:PORT for a remote port (see
// ParseRemote); the entry's location is PLACE as written. USBID is 1 to 8
// hex digits with an optional 0x; the description is at most 63 bytes,
// without '|' or control characters, and may be empty. Anything else is
// FT_INVALID_PARAMETER, and then nothing is appended.
FT_STATUS ParseSerialPorts(std::string_view value, std::vector<DeviceEntry>& out);

enum class Transport { kRawTcp, kRfc2217 };

struct RemotePort {
  Transport transport = Transport::kRawTcp;
  std::string host;      // without the brackets of an IPv6 address
  bool numeric = false;  // an IPv4 or IPv6 address: never resolved
  std::uint16_t port = 0;
};

// True when `location` names a remote port: tcp:// or rfc2217:// followed by
// HOST:PORT. HOST is a DNS name (labels of letters, digits and inner '-', at
// most 63 bytes each, 253 in all, the last not all digits), a dotted IPv4
// address without leading zeros, or an IPv6 address in brackets (no zone);
// PORT is 1 to 65535 in decimal, without leading zeros.
bool ParseRemote(std::string_view location, RemotePort& out);

// True for a location that starts like a remote one (tcp:// or rfc2217://).
bool IsRemote(std::string_view location);

// Whether a serial backend lists the ports the system shows
// (VANTRO_SERIAL_SCAN: unset, empty or "1" yes, "0" no, so that only the
// ports VANTRO_SERIAL_PORTS names are listed). Any other value:
// FT_INVALID_PARAMETER, and the listing fails.
FT_STATUS ScanSystemPorts(bool* scan);

// The end of a serial backend's listing: the local ports of
// VANTRO_SERIAL_PORTS after the `found` ones, all appended to `out`; remote
// entries are the net backend's. On a malformed setting, nothing.
FT_STATUS AppendLocalPorts(std::vector<DeviceEntry>& found, std::vector<DeviceEntry>& out);

}  // namespace vantro::ftdi::settings
