// The usb backend's view of the bridges: read from sysfs alone, so that a
// listing opens no USB device, starts no thread and opens no socket (libusb
// is only brought up to open a bridge, on its descriptor).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/backend.hpp"

namespace vantro::ftdi::usb {

// At most this many bridges are listed.
constexpr std::size_t kMaxUsbBridges = 64;

// True for the FTDI bridges and the hub kit's bridge (vendor << 16 | product).
bool IsBridgeId(DWORD id) noexcept;

struct UsbBridge {
  DeviceEntry entry;   // id, locId bus << 16 | address, product string, serial, location "bus:address"
  unsigned bus = 0, address = 0;
  std::string name;    // its directory under bus/usb/devices: "1-2.3"
  std::string port;    // interface A's directory there ("1-2.3:1.0"); "" when unconfigured
  std::string driver;  // the driver bound to interface A ("ftdi_sio"); "" when none is
};

// Appends one entry per bridge under `sysRoot` (the sysfs mount, "/sys"),
// ordered by bus and address. Reads nothing outside `sysRoot`. A device that
// cannot be read (unplugged while listing, an attribute missing) is left out,
// but a missing product or serial string only leaves that text empty. A
// system without the USB view has no bridges: FT_OK and nothing appended.
FT_STATUS ListUsbBridges(const char* sysRoot, std::vector<UsbBridge>& out);

// The usbfs node of a bridge under `devRoot` ("/dev"): "/dev/bus/usb/001/007".
std::string UsbfsNode(const char* devRoot, unsigned bus, unsigned address);

// The usb backend reading `sysRoot` and opening nodes under `devRoot`, for
// tests; UsbBackend() is the same on "/sys" and "/dev". Not thread-safe to
// make; the device layer serialises its use.
std::unique_ptr<Backend> MakeUsbBackend(std::string sysRoot, std::string devRoot);

}  // namespace vantro::ftdi::usb
