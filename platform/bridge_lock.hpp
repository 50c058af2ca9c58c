// One USB bridge, two ways in: its ttyUSB port (serial backend) and the USB
// device itself (usb backend, which detaches the kernel driver). Whichever
// backend opens the bridge takes an flock on the bridge's sysfs directory, so
// that no open through the other backend, in this process or another, takes
// the bridge from a connection that holds it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantro::ftdi {

// The sysfs directory of the USB device behind the tty named `ttyName`
// ("ttyUSB0", or a path ending in it): written to `out`; false when the tty
// is not a USB serial port (a pseudo-terminal) or sysfs does not show it.
bool UsbDirOfTty(std::string_view ttyName, char* out, std::size_t cap);

// The sysfs directory of the USB device on `bus` reached through `ports`
// (libusb's port numbers, root first).
bool UsbDirOfPorts(int bus, const unsigned char* ports, int nPorts, char* out, std::size_t cap);

// Takes the bridge's lock without waiting: a descriptor to keep for as long
// as the bridge is open, -1 with errno EWOULDBLOCK when another open holds
// it, -1 with another errno when the directory cannot be opened (the bridge
// is gone, or no sysfs).
int LockBridge(const char* usbDir);

}  // namespace vantro::ftdi
