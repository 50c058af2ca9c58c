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
#ifdef VANTRO_HAVE_NET_BACKEND
Backend* NetBackend();  // never on by default
#endif

}  // namespace vantro::ftdi
