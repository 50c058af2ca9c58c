#include "bridge_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantro::ftdi {

bool UsbDirOfTty(std::string_view ttyName, char* out, std::size_t cap) {
  const auto slash = ttyName.rfind('/');
  if (slash != std::string_view::npos) ttyName.remove_prefix(slash + 1);
  if (ttyName.empty() || ttyName.size() > 32 || ttyName.find('.') != std::string_view::npos) return false;
  char link[96];
  std::snprintf(link, sizeof link, "/sys/class/tty/%.*s/device", static_cast<int>(ttyName.size()), ttyName.data());
  // device -> .../<usb device>/<interface>/<ttyUSBn>: the USB device is two
  // levels up, and is one when it has a busnum.
  char real[PATH_MAX];
  if (::realpath(link, real) == nullptr) return false;
  for (int up = 0; up < 2; ++up) {
    char* cut = std::strrchr(real, '/');
    if (cut == nullptr || cut == real) return false;
    *cut = '\0';
  }
  char busnum[PATH_MAX + 8];
  std::snprintf(busnum, sizeof busnum, "%s/busnum", real);
  struct stat st;
  if (::stat(busnum, &st) != 0) return false;
  const int n = std::snprintf(out, cap, "%s", real);
  return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool UsbDirOfPorts(int bus, const unsigned char* ports, int nPorts, char* out, std::size_t cap) {
  if (nPorts <= 0 || nPorts > 7) return false;
  int n = std::snprintf(out, cap, "/sys/bus/usb/devices/%d-%u", bus, static_cast<unsigned>(ports[0]));
  for (int i = 1; i < nPorts && n > 0 && static_cast<std::size_t>(n) < cap; ++i) {
    n += std::snprintf(out + n, cap - static_cast<std::size_t>(n), ".%u", static_cast<unsigned>(ports[i]));
  }
  return n > 0 && static_cast<std::size_t>(n) < cap;
}

int LockBridge(const char* usbDir) {
  const int fd = ::open(usbDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace vantro::ftdi
