// USB serial ports as the kernel's USB view shows them: the usb-serial bus
// (ttyUSB ports of the FTDI driver and its kin) and the cdc_acm driver's
// interfaces (ttyACM). Neither walks the system's other terminals, so the
// cost grows with the USB serial ports alone.
#pragma once

#include <vector>

#include "device/backend.hpp"

namespace vantro::ftdi::serial {

// At most this many ports are listed.
constexpr std::size_t kMaxUsbSerialPorts = 256;

// Appends one entry per USB serial port under `sysRoot` (the sysfs mount,
// "/sys"): location "/dev/<tty>", id vendor << 16 | product, the USB
// device's product string as description, its serial number, and
// bus << 16 | address as locId. Ports in name order (ttyUSB2 before
// ttyUSB10). A system without either view has no ports: FT_OK and nothing
// appended. A port whose USB device cannot be read (unplugged while
// listing) is left out.
FT_STATUS ListUsbSerialPorts(const char* sysRoot, std::vector<DeviceEntry>& out);

}  // namespace vantro::ftdi::serial
