// Reading sysfs: directories by descriptor and short attributes, for the
// backends that list USB devices from the kernel's view (serial, usb).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "device/backend.hpp"
#include "device/ftd2xx.hpp"

namespace vantro::ftdi::sysfs {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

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

inline int OpenDirAt(int at, const char* path) { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// True when `sysRoot` shows no USB bus ("bus/usb"): no sysfs, or a container
// without the USB view. Then there is no USB device, usb-serial port or
// cdc_acm interface to list either, since their bus and driver hang off it.
// Learnt once per listing: the first backend to ask looks (`mayLook`), the
// others take its answer; one that lists bus/usb itself passes false and
// finds out by its own look-up.
inline bool UsbViewMissing(const char* sysRoot, bool mayLook) {
  ListingFacts* facts = CurrentListing();
  if (facts != nullptr && facts->usbView >= 0 && facts->usbViewRoot == sysRoot) return facts->usbView == 0;
  if (!mayLook) return false;
  constexpr char kBus[] = "/bus/usb";
  char path[4096];
  const std::size_t rootLen = std::strlen(sysRoot);
  if (rootLen >= sizeof path - sizeof kBus) return false;
  std::memcpy(path, sysRoot, rootLen);
  std::memcpy(path + rootLen, kBus, sizeof kBus);
  struct stat st;
  const bool missing = ::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (facts != nullptr) {
    facts->usbViewRoot = sysRoot;
    facts->usbView = missing ? 0 : 1;
  }
  return missing;
}

// A sysfs attribute's text without its line end; false when it cannot be
// read. Attributes are short; a longer one is cut to `cap` - 1 bytes.
inline bool ReadText(int dirFd, const char* name, char* buf, std::size_t cap) {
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

// An attribute holding one number in `base` (10 or 16) of at most `max`;
// false for anything else.
inline bool ReadNumber(int dirFd, const char* name, int base, DWORD max, DWORD* value) {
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

}  // namespace vantro::ftdi::sysfs
