// The POSIX backends, on Windows: not built here.
#include "device/backend_table.hpp"

namespace vantro::ftdi {
Backend* SerialBackend() { return nullptr; }
Backend* UsbBackend() { return nullptr; }
Backend* NetBackend() { return nullptr; }
}  // namespace vantro::ftdi
