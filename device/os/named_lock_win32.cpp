// The device-list lock on Windows: a named mutex, shared by every process
// that asks for the same name. A mutex whose holder ended without releasing
// it comes back WAIT_ABANDONED, owned by the waiter: that wait counts as a
// failure, and the mutex is released at once so that the next wait can
// take it normally.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "device/os/locks.hpp"

namespace vantro::os {

struct NamedLock {
  HANDLE mutex = nullptr;
  bool held = false;
  std::string name;
};

namespace {

// The names this process's threads hold. A mutex lets its owner in again
// through any of its handles, where a lock held by one reference must keep
// every other one out (as a flock does): the second acquisition is undone.
struct Holders {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::pair<std::string, ::DWORD>> held;  // name, thread
};

Holders& TheHolders() {
  static Holders h;
  return h;
}

// Records `name` as held by this thread; false when it is already.
bool AddHolder(const std::string& name) {
  Holders& h = TheHolders();
  const ::DWORD self = ::GetCurrentThreadId();
  ::AcquireSRWLockExclusive(&h.lock);
  bool fresh = true;
  for (const auto& e : h.held) {
    if (e.first == name && e.second == self) fresh = false;
  }
  if (fresh) {
    try {
      h.held.emplace_back(name, self);
    } catch (...) {
      fresh = false;
    }
  }
  ::ReleaseSRWLockExclusive(&h.lock);
  return fresh;
}

void RemoveHolder(const std::string& name) {
  Holders& h = TheHolders();
  const ::DWORD self = ::GetCurrentThreadId();
  ::AcquireSRWLockExclusive(&h.lock);
  for (auto it = h.held.begin(); it != h.held.end(); ++it) {
    if (it->first == name && it->second == self) {
      h.held.erase(it);
      break;
    }
  }
  ::ReleaseSRWLockExclusive(&h.lock);
}

}  // namespace

NamedLock* NamedLockOpen(const char* name) noexcept {
  if (!NamedLockNameValid(name)) return nullptr;
  NamedLock* lock = nullptr;
  try {
    lock = new NamedLock;
    lock->name = name;
  } catch (...) {
    delete lock;
    return nullptr;
  }
  lock->mutex = ::CreateMutexA(nullptr, FALSE, name);
  if (lock->mutex == nullptr) {
    delete lock;
    return nullptr;
  }
  return lock;
}

bool NamedLockWait(NamedLock* lock, std::uint32_t ms) noexcept {
  // A second wait on a held reference fails at once, as on POSIX.
  if (lock == nullptr || lock->mutex == nullptr || lock->held) return false;
  const ::DWORD start = ::GetTickCount();
  switch (::WaitForSingleObject(lock->mutex, ms == INFINITE ? INFINITE - 1 : ms)) {
    case WAIT_OBJECT_0:
      if (!AddHolder(lock->name)) {
        // Held by this thread through another reference: it cannot be let
        // go while we wait, so the wait runs out.
        ::ReleaseMutex(lock->mutex);
        const ::DWORD spent = ::GetTickCount() - start;
        if (spent < ms) ::Sleep(ms - spent);
        return false;
      }
      lock->held = true;
      return true;
    case WAIT_ABANDONED:
      ::ReleaseMutex(lock->mutex);
      return false;
    default:
      return false;
  }
}

bool NamedLockRelease(NamedLock* lock) noexcept {
  if (lock == nullptr || lock->mutex == nullptr || !lock->held) return false;
  lock->held = false;
  RemoveHolder(lock->name);
  return ::ReleaseMutex(lock->mutex) != FALSE;
}

void NamedLockClose(NamedLock* lock) noexcept {
  if (lock == nullptr) return;
  if (lock->held) {
    RemoveHolder(lock->name);
    ::ReleaseMutex(lock->mutex);
  }
  if (lock->mutex != nullptr) ::CloseHandle(lock->mutex);
  delete lock;
}

}  // namespace vantro::os
