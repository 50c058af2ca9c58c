// The two steps of a transfer on a POSIX descriptor in non-blocking mode,
// for the deadline loop of deadline.hpp (TransferUntil): a terminal, a
// pseudo-terminal or a socket. Each moves what it can, waiting in poll at
// most `waitMs` for the descriptor to become ready.
#pragma once

#include "deadline.hpp"

namespace vantro::ftdi {

// Reads up to `left` bytes. End of file (a hang-up, a peer that closed) and
// every error but EAGAIN and EINTR are FT_IO_ERROR. For a terminal, VMIN 1
// makes a read of 0 mean hang-up, never "no data".
StepResult ReadStep(int fd, unsigned char* p, DWORD left, int waitMs) noexcept;

// Writes up to `left` bytes; a descriptor that cannot take any within
// `waitMs` moves nothing, and the loop decides whether time is left.
StepResult WriteStep(int fd, const unsigned char* p, DWORD left, int waitMs) noexcept;

}  // namespace vantro::ftdi
