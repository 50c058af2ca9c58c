#include "device/os/bridge_lock.hpp"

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

bool UsbInterfaceDirOfTty(std::string_view ttyName, char* out, std::size_t cap) {
  const auto slash = ttyName.rfind('/');
  if (slash != std::string_view::npos) ttyName.remove_prefix(slash + 1);
  if (ttyName.empty() || ttyName.size() > 32 || ttyName.find('.') != std::string_view::npos) return false;
  char link[96];
  std::snprintf(link, sizeof link, "/sys/class/tty/%.*s/device", static_cast<int>(ttyName.size()), ttyName.data());
  // device -> .../<usb device>/<interface>/<ttyUSBn>: the interface is one
  // level up, and is one when it has a bInterfaceNumber.
  char real[PATH_MAX];
  if (::realpath(link, real) == nullptr) return false;
  char* cut = std::strrchr(real, '/');
  if (cut == nullptr || cut == real) return false;
  *cut = '\0';
  char probe[PATH_MAX + 24];
  std::snprintf(probe, sizeof probe, "%s/bInterfaceNumber", real);
  struct stat st;
  if (::stat(probe, &st) != 0) return false;
  const int n = std::snprintf(out, cap, "%s", real);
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

void UnlockBridge(int fd) noexcept {
  if (fd < 0) return;
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace vantro::ftdi
