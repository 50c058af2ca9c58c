#include "fork.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>

#include "handle.hpp"

namespace vantro::fork {
namespace {

struct ForkLock {
  std::atomic<void (*)() noexcept> lock{nullptr};
  std::atomic<void (*)() noexcept> unlock{nullptr};
};

constexpr int kMaxLocks = 4;
constinit ForkLock g_locks[kMaxLocks] = {};
constinit std::atomic<int> g_lockCount{0};
constexpr int kMaxChildHooks = 4;
constinit std::atomic<void (*)() noexcept> g_childHooks[kMaxChildHooks] = {};
constinit std::atomic<int> g_childHookCount{0};
constinit std::atomic<std::uint32_t> g_generation{0};
#ifndef _WIN32  // Windows has no fork
constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;

void Prepare() {
  const int n = g_lockCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (auto* f = g_locks[i].lock.load(std::memory_order_acquire)) f();
  }
  LockTablesForFork();
}

void Resume() {
  UnlockTablesAfterFork();
  for (int i = g_lockCount.load(std::memory_order_acquire) - 1; i >= 0; --i) {
    if (auto* f = g_locks[i].unlock.load(std::memory_order_acquire)) f();
  }
}

void InChild() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  Resume();
  const int n = g_childHookCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (auto* f = g_childHooks[i].load(std::memory_order_acquire)) f();
  }
}

void Register() { (void)::pthread_atfork(&Prepare, &Resume, &InChild); }
#endif

}  // namespace

void Watch() noexcept {
#ifndef _WIN32
  (void)::pthread_once(&g_once, &Register);
#endif
}

std::uint32_t Generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

void AddLock(void (*lock)() noexcept, void (*unlock)() noexcept) noexcept {
  const int i = g_lockCount.load(std::memory_order_relaxed);
  if (i >= kMaxLocks) return;
  g_locks[i].unlock.store(unlock, std::memory_order_relaxed);
  g_locks[i].lock.store(lock, std::memory_order_relaxed);
  g_lockCount.store(i + 1, std::memory_order_release);
}

void AddChildHook(void (*hook)() noexcept) noexcept {
  const int i = g_childHookCount.load(std::memory_order_relaxed);
  if (i >= kMaxChildHooks) return;
  g_childHooks[i].store(hook, std::memory_order_relaxed);
  g_childHookCount.store(i + 1, std::memory_order_release);
}

}  // namespace vantro::fork
