// Pieces of the Windows backends that tests drive on their own.
#pragma once

#include <string>
#include <string_view>

#include "device/ftd2xx.hpp"

namespace vantro::ftdi::win32 {

// What a device instance ID tells about a USB device.
struct UsbInstance {
  DWORD id = 0;         // vendor ID << 16 | product ID
  bool isInterface = false;  // an interface of a composite device (&MI_xx)
  std::string serial;   // empty when Windows made the instance part up
};

// Parses "USB\VID_0403&PID_6001\A1B2C3D4" (letter case aside) and the
// interface form "USB\VID_0403&PID_6011&MI_00\6&1a2b3c&0&0000". False for
// IDs of other buses.
bool ParseUsbInstanceId(std::string_view id, UsbInstance& out);

}  // namespace vantro::ftdi::win32
