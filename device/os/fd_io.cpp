#include "device/os/fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vantro::ftdi {

StepResult ReadStep(int fd, unsigned char* p, DWORD left, int waitMs, bool pollFirst) noexcept {
  for (bool wait = pollFirst && waitMs != 0;;) {
    if (wait) {
      pollfd pfd{fd, POLLIN, 0};
      const int r = ::poll(&pfd, 1, waitMs);
      if (r < 0) return {errno == EINTR ? FT_OK : FT_IO_ERROR, 0};
      if (r == 0) return {FT_OK, 0};
      if ((pfd.revents & POLLIN) == 0) return {FT_IO_ERROR, 0};  // POLLHUP, POLLERR, POLLNVAL
      waitMs = 0;
    }
    const ssize_t n = ::read(fd, p, left);
    if (n > 0) return {FT_OK, static_cast<DWORD>(n)};
    if (n == 0) return {FT_IO_ERROR, 0};  // hung up
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN) return {FT_IO_ERROR, 0};  // EIO: a pty whose master closed, a device gone
    if (waitMs == 0) return {FT_OK, 0};
    wait = true;
  }
}

StepResult WriteStep(int fd, const unsigned char* p, DWORD left, int waitMs) noexcept {
  const iovec one{const_cast<unsigned char*>(p), left};
  return WriteStep(fd, &one, 1, waitMs);
}

StepResult WriteStep(int fd, const iovec* iov, int n, int waitMs) noexcept {
  for (;;) {
    const ssize_t w = ::writev(fd, iov, n);
    if (w > 0) return {FT_OK, static_cast<DWORD>(w)};
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno != EAGAIN) return {FT_IO_ERROR, 0};
    if (waitMs == 0) return {FT_OK, 0};
    pollfd pfd{fd, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, waitMs);
    if (r < 0) return {errno == EINTR ? FT_OK : FT_IO_ERROR, 0};
    if (r == 0) return {FT_OK, 0};
    if ((pfd.revents & POLLOUT) == 0) return {FT_IO_ERROR, 0};
    waitMs = 0;
  }
}

}  // namespace vantro::ftdi
