// Pieces of the serial backend that tests drive on their own.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "backend.hpp"

namespace vantro::ftdi::serial {

// Limits of a VANTRO_SERIAL_PORTS value.
constexpr std::size_t kMaxSettingBytes = 65536;
constexpr std::size_t kMaxEntries = 256;
constexpr std::size_t kMaxPathBytes = 1023;
constexpr std::size_t kMaxDescriptionBytes = 63;  // what a device-list node holds

// Appends the entries of a VANTRO_SERIAL_PORTS value to `out`: entries
// separated by ';' (one trailing ';' allowed), each PATH|USBID|DESCRIPTION.
// PATH is absolute; USBID is 1 to 8 hex digits with an optional 0x; the
// description is at most 63 bytes, without '|' or control characters, and
// may be empty. Anything else is FT_INVALID_PARAMETER, and then nothing is
// appended.
FT_STATUS ParseSerialPorts(std::string_view value, std::vector<DeviceEntry>& out);

// The sysfs latency_timer attribute of the kernel's FTDI driver for the tty
// at `ttyPath` (as ttyname gives it, e.g. "/dev/ttyUSB0"): written to `out`
// and true only when the tty's name is ttyUSB followed by digits; false for
// every other port, such as a pseudo-terminal.
bool LatencyTimerPath(std::string_view ttyPath, char* out, std::size_t cap);

}  // namespace vantro::ftdi::serial
