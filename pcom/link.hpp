// The connection's port, as the transaction uses it: the device library's
// calls for one handle, under the connection's lock.
#pragma once

#include <cstdint>

#include "VantroDev.h"

namespace vantro::pcom {

class Link {
 public:
  explicit Link(VDEV_HANDLE handle) noexcept : handle_(handle) {}

  VDEV_STATUS Read(void* buffer, std::uint32_t count, std::uint32_t* done) noexcept {
    return VDevRead(handle_, buffer, count, done);
  }
  VDEV_STATUS Write(const void* buffer, std::uint32_t count, std::uint32_t* done) noexcept {
    return VDevWrite(handle_, buffer, count, done);
  }
  // A command's header and payload in one transfer.
  VDEV_STATUS WritePieces(const VDEV_PIECE* pieces, std::uint32_t n, std::uint32_t* done) noexcept {
    return VDevWritePieces(handle_, pieces, n, done);
  }
  VDEV_STATUS SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) noexcept {
    return VDevSetTimeouts(handle_, readMs, writeMs);
  }
  VDEV_STATUS Purge(std::uint32_t mask) noexcept { return VDevPurge(handle_, mask); }
  // Bytes the port holds already (no system call); 0 when it cannot tell.
  std::uint32_t Buffered() noexcept {
    std::uint32_t n = 0;
    return VDevGetBuffered(handle_, &n) == VDEV_OK ? n : 0;
  }
  VDEV_HANDLE handle() const noexcept { return handle_; }

 private:
  VDEV_HANDLE handle_;
};

}  // namespace vantro::pcom
