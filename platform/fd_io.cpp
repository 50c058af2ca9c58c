#include "fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vantro::ftdi {

StepResult ReadStep(int fd, unsigned char* p, DWORD left, int waitMs) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, p, left);
    if (n > 0) return {FT_OK, static_cast<DWORD>(n)};
    if (n == 0) return {FT_IO_ERROR, 0};  // hung up
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {FT_IO_ERROR, 0};  // EIO: a pty whose master closed, a device gone
    if (waitMs == 0) return {FT_OK, 0};
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, waitMs);
    if (r < 0) return {errno == EINTR ? FT_OK : FT_IO_ERROR, 0};
    if (r == 0) return {FT_OK, 0};
    if ((pfd.revents & POLLIN) == 0) return {FT_IO_ERROR, 0};  // POLLHUP, POLLERR, POLLNVAL
    waitMs = 0;
  }
}

StepResult WriteStep(int fd, const unsigned char* p, DWORD left, int waitMs) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) return {FT_OK, static_cast<DWORD>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return {FT_IO_ERROR, 0};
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
