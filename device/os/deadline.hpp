// One deadline for a whole read or write, and the loop that both backends
// run against it: a transfer returns when the count is complete or the
// deadline has passed, with the count done. Nothing here allocates.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

#include "device/ftd2xx.hpp"

namespace vantro::ftdi {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `ms` from now; 0 is already passed. 0xFFFFFFFF ms (49.7 days) fits the
  // clock's range, so every value is a real bound.
  explicit Deadline(DWORD ms) noexcept : end_(Clock::now() + std::chrono::milliseconds(ms)) {}

  bool Passed() const noexcept { return Clock::now() >= end_; }

  // Milliseconds left, rounded up so that a wait of that length never ends
  // before the deadline; 0 once it has passed.
  std::uint64_t RemainingMs() const noexcept {
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  // The remaining time as a poll(2) time-out: capped at INT_MAX (about 24.8
  // days), so a longer deadline takes more than one wait.
  int PollMs() const noexcept {
    const std::uint64_t ms = RemainingMs();
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  }

 private:
  Clock::time_point end_;
};

// What one step of a transfer did.
struct StepResult {
  FT_STATUS status = FT_OK;  // not FT_OK ends the transfer with this status
  DWORD moved = 0;           // bytes moved by this step
};

// Runs `step(offset, waitMs)` until `count` bytes have moved or the deadline
// of `timeoutMs` has passed. A step moves what it can, waiting at most
// `waitMs` (0: not at all) for the first byte; it may return early with
// nothing moved (a signal, a capped wait) and is then called again with the
// time that is left. `*done` holds the count moved, on every return.
// Time-out 0 still gets one step, and more while steps make progress: what
// can be done at once.
template <class Step>
FT_STATUS TransferUntil(DWORD timeoutMs, DWORD count, DWORD* done, Step&& step) {
  const Deadline deadline(timeoutMs);
  *done = 0;
  while (*done < count) {
    const int waitMs = deadline.PollMs();
    const StepResult r = step(*done, waitMs);
    const DWORD room = count - *done;
    *done += r.moved < room ? r.moved : room;
    if (r.status != FT_OK) return r.status;
    if (r.moved == 0 && waitMs == 0) break;  // passed, and nothing more at once
  }
  return FT_OK;
}

}  // namespace vantro::ftdi
