// The backends built into the library. Each returns a process-wide instance
// created on first use.
#pragma once

#include "device/backend.hpp"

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
#ifdef VANTRO_HAVE_D2XX_BACKEND
// Windows: the vendor's FTD2XX.dll, when present.
Backend* D2xxBackend();
#endif

}  // namespace vantro::ftdi
