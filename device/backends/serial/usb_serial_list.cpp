#include "device/backends/serial/usb_serial_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "device/os/sysfs.hpp"

namespace vantro::ftdi::serial {
namespace {

constexpr std::size_t kMaxNameBytes = 32;  // "ttyUSB4294967295" fits many times

using sysfs::Dir;
using sysfs::Fd;
using sysfs::OpenDirAt;
using sysfs::ReadNumber;
using sysfs::ReadText;

// A kernel tty name: letters and digits only, so that "/dev/" + it names
// that tty and nothing else.
bool IsTtyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The entry for tty `name` whose USB device directory is `usbDir` (relative
// to `at`); false when the device cannot be read.
bool MakeEntry(int at, const char* usbDir, std::string_view name, DeviceEntry& e) {
  const Fd dev(OpenDirAt(at, usbDir));
  if (dev.get() < 0) return false;
  DWORD vid = 0, pid = 0, bus = 0, address = 0;
  if (!ReadNumber(dev.get(), "idVendor", 16, 0xFFFF, &vid) || !ReadNumber(dev.get(), "idProduct", 16, 0xFFFF, &pid) ||
      !ReadNumber(dev.get(), "busnum", 10, 0xFFFF, &bus) || !ReadNumber(dev.get(), "devnum", 10, 0xFFFF, &address)) {
    return false;
  }
  char text[256];
  e.id = vid << 16 | pid;
  e.locId = bus << 16 | address;
  e.description = ReadText(dev.get(), "product", text, sizeof text) ? text : "";
  e.serialNumber = ReadText(dev.get(), "serial", text, sizeof text) ? text : "";
  e.location.assign("/dev/").append(name);
  return true;
}

// ttyUSB2 before ttyUSB10: the name's letters, then its trailing number.
bool NameOrder(const DeviceEntry& a, const DeviceEntry& b) {
  auto split = [](std::string_view s) {
    std::size_t digits = s.size();
    while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
    return std::pair{s.substr(0, digits), s.substr(digits)};
  };
  const auto [pa, na] = split(a.location);
  const auto [pb, nb] = split(b.location);
  if (pa != pb) return pa < pb;
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

// The usb-serial bus: each entry is a port named as its tty, two levels
// below its USB device (device/interface/port).
void ListUsbSerialBus(const char* path, std::vector<DeviceEntry>& found) {
  Dir dir(OpenDirAt(AT_FDCWD, path));
  if (!dir) return;
  while (const char* name = dir.Next()) {
    if (found.size() >= kMaxUsbSerialPorts) return;
    if (!IsTtyName(name)) continue;
    char usbDir[kMaxNameBytes + 8];
    std::snprintf(usbDir, sizeof usbDir, "%s/../..", name);
    DeviceEntry e;
    if (MakeEntry(dir.fd(), usbDir, name, e)) found.push_back(std::move(e));
  }
}

// The cdc_acm driver: each bound interface holds its tty under "tty/", one
// level below its USB device.
void ListAcmInterfaces(const char* path, std::vector<DeviceEntry>& found) {
  Dir dir(OpenDirAt(AT_FDCWD, path));
  if (!dir) return;
  while (const char* iface = dir.Next()) {
    // Interfaces are named bus-port[.port...]:config.interface; the
    // driver's own files (bind, module, uevent, ...) have no colon.
    const std::string_view ifaceName(iface);
    if (ifaceName.find(':') == std::string_view::npos || ifaceName.size() > kMaxNameBytes ||
        ifaceName.find('/') != std::string_view::npos) {
      continue;
    }
    char path[kMaxNameBytes + 8];
    std::snprintf(path, sizeof path, "%s/tty", iface);
    Dir ttys(OpenDirAt(dir.fd(), path));
    if (!ttys) continue;
    std::snprintf(path, sizeof path, "%s/..", iface);
    while (const char* name = ttys.Next()) {
      if (found.size() >= kMaxUsbSerialPorts) return;
      if (!IsTtyName(name)) continue;
      DeviceEntry e;
      if (MakeEntry(dir.fd(), path, name, e)) found.push_back(std::move(e));
    }
  }
}

}  // namespace

FT_STATUS ListUsbSerialPorts(const char* sysRoot, std::vector<DeviceEntry>& out) {
  if (sysfs::UsbViewMissing(sysRoot, true)) return FT_OK;  // no USB bus, so no USB serial port
  // Each directory opened by its whole path: one call each where they are
  // missing (the drivers not loaded).
  char path[4096];
  std::vector<DeviceEntry> found;
  if (std::snprintf(path, sizeof path, "%s/bus/usb-serial/devices", sysRoot) < static_cast<int>(sizeof path)) {
    ListUsbSerialBus(path, found);
  }
  if (std::snprintf(path, sizeof path, "%s/bus/usb/drivers/cdc_acm", sysRoot) < static_cast<int>(sizeof path)) {
    ListAcmInterfaces(path, found);
  }
  if (found.empty()) return FT_OK;
  std::sort(found.begin(), found.end(), NameOrder);
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return FT_OK;
}

}  // namespace vantro::ftdi::serial
