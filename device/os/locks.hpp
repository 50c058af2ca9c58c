// Operating-system locks: an unnamed lock per connection, and one lock shared
// between processes by name. Every wait is bounded in milliseconds.
//
// Who takes which, and in what order:
// - A connection's lock (TimedLock, inside the connection record): held by
//   every transaction, PComSetDefTimeout and PComClose from before their
//   first D2XX call to after their last, always through ComLock (pcom.hpp)
//   so that every path gives it back. Held by one thread, given back only
//   by that thread, never taken twice by it.
// - The device-list lock (NamedLock, named kDevListLockName, or a test's own
//   name): every process on the machine shares it; only PComOpen takes it,
//   across listing, probing and configuring. It comes first: PComOpen takes
//   the new connection's lock while holding it, and no path takes the two
//   the other way round.
// - Inside the device layer: the device list's mutex, held across a
//   backend's List, Open and Close (never across Read or Write), under which
//   a backend takes only its own locks; and the handle tables' spin locks,
//   held for a few stores with nothing taken under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vantro::os {

// A connection's lock, held by a thread. Threads that wait for it queue in
// the order they came. Normally a release wakes the first of them and a
// running thread may still take the lock first (a hand-over without a
// sleep keeps throughput up); once the first waiter has waited 10 ms, each
// release hands the lock straight to it, so a wait runs out only while the
// threads ahead of it hold the link. Taking a free lock and giving up one
// nobody waits for are one atomic operation each (every transaction does
// both); only a contended wait reads the clock and sleeps in the kernel.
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
  struct Waiter;  // on the waiting thread's stack, linked while it waits

  bool TryTake(std::uint32_t c) noexcept;
  void Unlink(Waiter& w) noexcept;  // queue guarded
  void WakeHead() noexcept;         // queue guarded

  // kHeld, kQueued (the queue is not empty), kHandOff (releases hand the
  // lock to the first waiter; nobody else may take it).
  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::thread::id> owner_{};
  // A spin lock (held for a few instructions at a time) that guards the
  // queue and every change of kQueued and kHandOff.
  class QueueGuard;
  std::atomic<bool> queueBusy_{false};
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The lock shared between processes by name. A holder that ends, even by
// SIGKILL, does not leave it held.
struct NamedLock;

// The names a named lock may have, on every platform: letters, digits, '_',
// '-' and '.', not first '.', at most 201 bytes. No '/' or '\\', so a name
// reaches no other directory or kernel namespace.
constexpr bool NamedLockNameValid(const char* name) noexcept {
  if (name == nullptr || *name == '\0' || name[0] == '.') return false;
  for (int n = 0; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok || n > 200) return false;
  }
  return true;
}

// Creates the named lock, or opens it when it exists, without taking it.
// Null on failure, and for a name NamedLockNameValid refuses.
NamedLock* NamedLockOpen(const char* name) noexcept;
// True only for a normal acquisition within `ms` milliseconds.
bool NamedLockWait(NamedLock* lock, std::uint32_t ms) noexcept;
bool NamedLockRelease(NamedLock* lock) noexcept;
// Closes this reference (releasing the lock first if it is still held).
void NamedLockClose(NamedLock* lock) noexcept;

}  // namespace vantro::os
