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

namespace vantro::ftdi::serial {
namespace {

constexpr std::size_t kMaxNameBytes = 32;  // "ttyUSB4294967295" fits many times

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  // Takes `fd` (closed by closedir).
  explicit Dir(int fd) noexcept : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  explicit operator bool() const noexcept { return dir_ != nullptr; }
  int fd() const noexcept { return ::dirfd(dir_); }
  // The next entry's name that is not "." or "..", or null at the end.
  const char* Next() noexcept {
    while (dirent* d = ::readdir(dir_)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return d->d_name;
    }
    return nullptr;
  }

 private:
  DIR* dir_;
};

int OpenDirAt(int at, const char* path) { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A sysfs attribute's text without its line end; false when it cannot be
// read. Attributes are short; a longer one is cut to `cap` - 1 bytes.
bool ReadText(int dirFd, const char* name, char* buf, std::size_t cap) {
  const Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, cap - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
  buf[n] = '\0';
  return true;
}

bool ReadNumber(int dirFd, const char* name, int base, DWORD max, DWORD* value) {
  char text[16];
  if (!ReadText(dirFd, name, text, sizeof text) || text[0] == '\0') return false;
  DWORD v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<DWORD>(base) + static_cast<DWORD>(d);
    if (v > max) return false;
  }
  *value = v;
  return true;
}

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
void ListUsbSerialBus(int sysFd, std::vector<DeviceEntry>& found) {
  Dir dir(OpenDirAt(sysFd, "bus/usb-serial/devices"));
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
void ListAcmInterfaces(int sysFd, std::vector<DeviceEntry>& found) {
  Dir dir(OpenDirAt(sysFd, "bus/usb/drivers/cdc_acm"));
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
  const Fd sys(OpenDirAt(AT_FDCWD, sysRoot));
  if (sys.get() < 0) return FT_OK;  // no sysfs: no system ports
  std::vector<DeviceEntry> found;
  ListUsbSerialBus(sys.get(), found);
  ListAcmInterfaces(sys.get(), found);
  std::sort(found.begin(), found.end(), NameOrder);
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return FT_OK;
}

}  // namespace vantro::ftdi::serial
