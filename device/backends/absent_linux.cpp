// The Windows backends, on Linux: not built here.
#include "device/backend_table.hpp"

namespace vantro::ftdi {
Backend* ComPortBackend() { return nullptr; }
Backend* D2xxBackend() { return nullptr; }
}  // namespace vantro::ftdi
