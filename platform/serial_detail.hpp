// Pieces of the serial backend that tests drive on their own.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Sets the latency timer attribute at `attrPath` to `ms` for the tty open as
// `ttyFd`. An attribute that already reads `ms` is not written; one that the
// caller may not write is replaced by the driver's low-latency flag (1 ms),
// and then `*flagsBefore` receives the driver's flags from before, for the
// close to put back. FT_OTHER_ERROR when neither can be done; FT_OK when
// there is no attribute.
FT_STATUS SetLatencyAttribute(const char* attrPath, int ttyFd, std::uint8_t ms, int* flagsBefore);

}  // namespace vantro::ftdi::serial
