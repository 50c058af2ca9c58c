// The backends built into the library. Each returns a process-wide instance
// created on first use.
#pragma once

#include "backend.hpp"

namespace vantro::ftdi {

#ifdef VANTRO_HAVE_SERIAL_BACKEND
Backend* SerialBackend();
#endif
#ifdef VANTRO_HAVE_USB_BACKEND
Backend* UsbBackend();
#endif

}  // namespace vantro::ftdi
