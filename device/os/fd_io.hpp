// The two steps of a transfer on a POSIX descriptor in non-blocking mode,
// for the deadline loop of deadline.hpp (TransferUntil): a terminal, a
// pseudo-terminal or a socket. Each moves what it can, waiting in poll at
// most `waitMs` for the descriptor to become ready.
#pragma once

#include <sys/uio.h>

#include "device/os/deadline.hpp"

namespace vantro::ftdi {

// Reads up to `left` bytes. End of file (a hang-up, a peer that closed) and
// every error but EAGAIN and EINTR are FT_IO_ERROR. For a terminal, VMIN 1
// makes a read of 0 mean hang-up, never "no data". With `pollFirst` it waits
// before it reads: when nothing can be queued yet (the reply to what was
// just written), a first read would only fail with EAGAIN.
StepResult ReadStep(int fd, unsigned char* p, DWORD left, int waitMs, bool pollFirst = false) noexcept;

// Writes up to `left` bytes; a descriptor that cannot take any within
// `waitMs` moves nothing, and the loop decides whether time is left.
StepResult WriteStep(int fd, const unsigned char* p, DWORD left, int waitMs) noexcept;

// The same for `n` pieces, given to the kernel in one call.
StepResult WriteStep(int fd, const iovec* iov, int n, int waitMs) noexcept;

}  // namespace vantro::ftdi
