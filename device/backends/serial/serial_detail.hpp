// Pieces of the serial backend that tests drive on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/backend.hpp"

namespace vantro::ftdi::serial {

// The sysfs latency_timer attribute of the kernel's FTDI driver for the tty
// at `ttyPath` (as ttyname gives it, e.g. "/dev/ttyUSB0"): written to `out`
// and true only when the tty's name is ttyUSB followed by digits; false for
// every other port, such as a pseudo-terminal.
bool LatencyTimerPath(std::string_view ttyPath, char* out, std::size_t cap);

// The serial backend on the sysfs tree at `sysRoot`, for tests; the
// library's own is on "/sys".
std::unique_ptr<Backend> MakeSerialBackend(std::string sysRoot);

// True for "/dev/pts/" and a number: a pseudo-terminal slave by its name
// alone, since devpts holds nothing else under numbers.
bool IsPtsPath(std::string_view path);

// Sets the latency timer attribute at `attrPath` to `ms` for the tty open as
// `ttyFd`. An attribute that already reads `ms` is not written; one that the
// caller may not write is replaced by the driver's low-latency flag (1 ms),
// and then `*flagsBefore` receives the driver's flags from before, for the
// close to put back. FT_OTHER_ERROR when neither can be done; FT_OK when
// there is no attribute.
FT_STATUS SetLatencyAttribute(const char* attrPath, int ttyFd, std::uint8_t ms, int* flagsBefore);

}  // namespace vantro::ftdi::serial
