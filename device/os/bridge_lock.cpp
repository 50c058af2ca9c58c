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
  // A USB serial port is named by its driver and a number (ttyUSB0,
  // ttyACM0); a pseudo-terminal by its number alone: no look-up for that.
  if (ttyName.empty() || ttyName.size() > 32 || (ttyName[0] >= '0' && ttyName[0] <= '9')) return false;
  for (const char c : ttyName) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  // device -> .../<usb device>/<interface>/<ttyUSBn>: the interface is the
  // parent of the link's target, which "device/.." names for open and flock
  // alike without resolving the path; it is one when it has a
  // bInterfaceNumber.
  const int n = std::snprintf(out, cap, "/sys/class/tty/%.*s/device/..", static_cast<int>(ttyName.size()),
                              ttyName.data());
  if (n <= 0 || static_cast<std::size_t>(n) >= cap) return false;
  char probe[96];
  std::snprintf(probe, sizeof probe, "%s/bInterfaceNumber", out);
  struct stat st;
  return ::stat(probe, &st) == 0;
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
