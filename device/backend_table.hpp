// The backends the device layer is built with: one table, in the fixed
// order of the device list, for every system. A backend not built for this
// system has a factory that returns null (backends/absent_*.cpp).
#pragma once

#include "device/backend.hpp"

namespace vantro::ftdi {

enum System : unsigned { kLinux = 1, kWindows = 2 };

#if defined(_WIN32)
inline constexpr unsigned kThisSystem = kWindows;
#else
inline constexpr unsigned kThisSystem = kLinux;
#endif

struct BackendInfo {
  const char* name;      // the word VANTRO_BACKENDS uses
  Backend* (*factory)(); // a process-wide instance, made on first use
  bool onByDefault;      // with VANTRO_BACKENDS unset
  unsigned systems;      // System bits
};

Backend* SerialBackend();   // Linux ttys: sysfs lists, termios carries
Backend* UsbBackend();      // FTDI bridges over libusb/libftdi1
Backend* NetBackend();      // remote ports (raw TCP, RFC 2217); reaches other machines: only when asked
Backend* ComPortBackend();  // Windows COM ports
Backend* D2xxBackend();     // Windows: the vendor's FTD2XX.dll, when present

inline constexpr BackendInfo kBackendTable[] = {
    {"serial", &SerialBackend, true, kLinux},
    {"usb", &UsbBackend, true, kLinux},
    {"net", &NetBackend, false, kLinux},
    {"serial", &ComPortBackend, true, kWindows},
    {"d2xx", &D2xxBackend, true, kWindows},
};

}  // namespace vantro::ftdi
