// Operating-system locks: an unnamed lock per connection, and one lock shared
// between processes by name. Every wait is bounded in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vantro::os {

// A connection's lock, held by a thread. A futex word: taking a free lock and
// giving it up are one atomic operation each (every transaction does both);
// only a contended wait reads the clock and sleeps in the kernel.
class TimedLock {
 public:
  // True when the calling thread now holds the lock; false after `ms`
  // milliseconds without it (0: only when it is free at once), and at once
  // when the calling thread holds it already.
  bool Wait(std::uint32_t ms) noexcept;
  // Gives the lock up. False, and nothing happens, when the calling thread
  // does not hold it.
  bool Release() noexcept;

 private:
  std::atomic<std::uint32_t> state_{0};  // 0 free, 1 held, 2 held and perhaps waited for
  std::atomic<std::thread::id> owner_{};
};

// The lock shared between processes by name. A holder that ends, even by
// SIGKILL, does not leave it held.
struct NamedLock;

// Creates the named lock, or opens it when it exists, without taking it.
// Null on failure.
NamedLock* NamedLockOpen(const char* name) noexcept;
// True only for a normal acquisition within `ms` milliseconds.
bool NamedLockWait(NamedLock* lock, std::uint32_t ms) noexcept;
bool NamedLockRelease(NamedLock* lock) noexcept;
// Closes this reference (releasing the lock first if it is still held).
void NamedLockClose(NamedLock* lock) noexcept;

}  // namespace vantro::os
