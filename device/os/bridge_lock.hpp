// One port of a USB bridge, two ways in: its ttyUSB port (serial backend)
// and the USB interface itself (usb backend, which detaches the kernel
// driver from it). Whichever backend opens the port takes an flock on the
// interface's sysfs directory, so that no open through the other backend, in
// this process or another, takes the port from a connection that holds it.
// Per interface, so that the ports of a multi-port bridge stay apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantro::ftdi {

// The sysfs directory of the USB interface behind the tty named `ttyName`
// ("ttyUSB0", or a path ending in it): written to `out`; false when the tty
// is not a USB serial port (a pseudo-terminal) or sysfs does not show it.
bool UsbInterfaceDirOfTty(std::string_view ttyName, char* out, std::size_t cap);

// Takes the bridge's lock without waiting: a descriptor to keep for as long
// as the bridge is open, -1 with errno EWOULDBLOCK when another open holds
// it, -1 with another errno when the directory cannot be opened (the bridge
// is gone, or no sysfs).
int LockBridge(const char* usbDir);

// Gives the bridge's lock back and closes its descriptor. The unlock holds
// for every copy of the descriptor (a forked child's among them), where a
// close alone would leave the lock with the copies.
void UnlockBridge(int fd) noexcept;

}  // namespace vantro::ftdi
