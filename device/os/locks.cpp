#include "device/os/locks.hpp"

#include "common/fork.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <ctime>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace vantro::os {

// Not a timed_mutex: its timed wait goes through pthread_mutex_clocklock,
// which ThreadSanitizer does not see; and knowing the owner turns a second
// take by the holder, or a release by another thread, into a plain failure.
namespace {

#ifdef _WIN32
// The same word-wait on Windows (8 and later; Wine has it too).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  ::WaitOnAddress(reinterpret_cast<volatile void*>(&word), &expected, sizeof expected,
                  ms >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<::DWORD>(ms));
}
#else
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds left) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}
#endif

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#ifdef _WIN32
void FutexWakeOne(std::atomic<std::uint32_t>& word) { ::WakeByAddressSingle(reinterpret_cast<void*>(&word)); }
#else
void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

}  // namespace

namespace {
constexpr std::uint32_t kHeld = 1, kQueued = 2, kHandOff = 4;
// Word of a waiter: waiting, woken to try for a free lock, handed the lock,
// or asleep in the kernel (only then does a wake need a system call).
constexpr std::uint32_t kWaiting = 0, kWoken = 1, kGranted = 2, kSleeping = 3;
// About as long as a short transaction: a hand-over between threads that
// are both running then costs no system call.
constexpr int kSpins = 200;
// How long the first waiter lets running threads take the lock before it:
// long enough that a few threads mostly hand over without a sleep, short
// against any wait worth bounding.
constexpr auto kStarved = std::chrono::milliseconds(10);
using Clock = std::chrono::steady_clock;
}  // namespace

class TimedLock::QueueGuard {
 public:
  explicit QueueGuard(TimedLock& lock) noexcept : busy_(lock.queueBusy_) {
    for (int spin = 0; busy_.exchange(true, std::memory_order_acquire); ++spin) {
      while (busy_.load(std::memory_order_relaxed)) {
        if (++spin < 100) {
          CpuRelax();
        } else {
          std::this_thread::yield();  // the holder may have been preempted
        }
      }
    }
  }
  ~QueueGuard() { busy_.store(false, std::memory_order_release); }
  QueueGuard(const QueueGuard&) = delete;
  QueueGuard& operator=(const QueueGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
};

struct TimedLock::Waiter {
  std::atomic<std::uint32_t> word{kWaiting};  // futex word
  std::thread::id self;
  Clock::time_point queuedAt;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

bool TimedLock::TryTake(std::uint32_t c) noexcept {
  while ((c & (kHeld | kHandOff)) == 0) {
    if (state_.compare_exchange_weak(c, c | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void TimedLock::Unlink(Waiter& w) noexcept {
  (w.prev != nullptr ? w.prev->next : head_) = w.next;
  (w.next != nullptr ? w.next->prev : tail_) = w.prev;
  w.prev = w.next = nullptr;
  if (head_ == nullptr) state_.fetch_and(~(kQueued | kHandOff), std::memory_order_relaxed);
}

void TimedLock::WakeHead() noexcept {
  std::atomic<std::uint32_t>& word = head_->word;
  if (word.exchange(kWoken, std::memory_order_release) == kSleeping) FutexWakeOne(word);
}

bool TimedLock::Wait(std::uint32_t ms) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  const auto self = std::this_thread::get_id();
  std::uint32_t c = 0;
  if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
    owner_.store(self, std::memory_order_relaxed);
    return true;
  }
  if (owner_.load(std::memory_order_relaxed) == self) return false;
  if (TryTake(c)) return true;
  if (ms == 0) return false;
  for (int spin = 0; spin < kSpins; ++spin) {
    CpuRelax();
    if (TryTake(state_.load(std::memory_order_relaxed))) return true;
  }
  const auto now = Clock::now();
  const auto deadline = now + std::chrono::milliseconds(ms);
  Waiter me;
  me.self = self;
  me.queuedAt = now;
  {
    QueueGuard guard(*this);
    if (TryTake(state_.fetch_or(kQueued, std::memory_order_relaxed) | kQueued)) {
      if (head_ == nullptr) state_.fetch_and(~kQueued, std::memory_order_relaxed);
      return true;
    }
    me.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &me;
    tail_ = &me;
  }
  for (;;) {
    for (int spin = 0; spin < kSpins && me.word.load(std::memory_order_acquire) == kWaiting; ++spin) CpuRelax();
    std::uint32_t w = me.word.load(std::memory_order_acquire);
    while (w == kWaiting || w == kSleeping) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      if (w == kWaiting &&
          !me.word.compare_exchange_strong(w, kSleeping, std::memory_order_acquire, std::memory_order_acquire)) {
        continue;  // woken or granted meanwhile
      }
      FutexWait(me.word, kSleeping, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      w = me.word.load(std::memory_order_acquire);
    }
    if (w == kGranted) return true;  // unlinked and made owner by the release
    QueueGuard guard(*this);
    w = me.word.load(std::memory_order_acquire);
    if (w == kGranted) return true;
    me.word.store(kWaiting, std::memory_order_relaxed);
    if (TryTake(state_.load(std::memory_order_relaxed))) {
      Unlink(me);
      return true;
    }
    if (Clock::now() >= deadline) {
      const bool first = head_ == &me;
      Unlink(me);
      // A wake meant for this thread must not be lost with it.
      if (first && w == kWoken && head_ != nullptr && (state_.load(std::memory_order_relaxed) & kHeld) == 0) {
        WakeHead();
      }
      return false;
    }
    // Taken by a running thread first: after 1 ms of that, releases hand
    // the lock over in queue order.
    if (head_ == &me && Clock::now() - me.queuedAt >= kStarved) {
      state_.fetch_or(kHandOff, std::memory_order_relaxed);
    }
  }
}

bool TimedLock::Release() noexcept {
  if ((state_.load(std::memory_order_relaxed) & kHeld) == 0 ||
      owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    return false;
  }
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  std::uint32_t c = kHeld;
  if (state_.compare_exchange_strong(c, 0, std::memory_order_release, std::memory_order_relaxed)) return true;
  QueueGuard guard(*this);
  Waiter* w = head_;
  if (w == nullptr || (state_.load(std::memory_order_relaxed) & kHandOff) == 0) {
    state_.fetch_and(~kHeld, std::memory_order_release);
    if (w != nullptr) WakeHead();
    return true;
  }
  // Hand-off: the lock stays held, so no running thread slips in. A waiter
  // that got it quickly ends the hand-off mode.
  const bool quick = Clock::now() - w->queuedAt < kStarved;
  Unlink(*w);
  if (quick) state_.fetch_and(~kHandOff, std::memory_order_relaxed);
  owner_.store(w->self, std::memory_order_relaxed);
  std::atomic<std::uint32_t>& word = w->word;
  // The waiter may be gone once it sees its word; a wake at a stale address
  // is at worst a spurious wake-up for whoever waits there, and every wait
  // here rechecks its word.
  if (word.exchange(kGranted, std::memory_order_release) == kSleeping) FutexWakeOne(word);
  return true;
}

#ifndef _WIN32
// (named_lock_win32.cpp on Windows.)
// The named lock is an flock on a file: the kernel drops it when its holder
// ends, however it ends, so a killed holder never leaves it held. The file's
// content is never read.
struct NamedLock {
  int fd = -1;
  bool held = false;
  std::uint32_t generation = 0;  // the fork generation the descriptor was opened in
  dev_t dev = 0;                 // the file the descriptor has open
  ino_t ino = 0;
  std::string path;
};

namespace {

// One closed reference kept with its descriptor for the next open of the
// same name: an open then costs no system call. A child forked since gets
// none of it (the descriptor would share its flock with the parent's).
constinit std::atomic<NamedLock*> g_spare{nullptr};

void Discard(NamedLock* lock) noexcept {
  if (lock->fd >= 0) ::close(lock->fd);  // also drops the flock if still held
  delete lock;
}

// In a child: the spare's descriptor is its parent's open file, on which
// the child's flock would be the parent's. Closed at once; the record goes
// with the child's next open (no allocator calls here).
void DropSpareInChild() noexcept {
  NamedLock* spare = g_spare.load(std::memory_order_relaxed);
  if (spare != nullptr && spare->fd >= 0) {
    ::close(spare->fd);
    spare->fd = -1;
  }
}

const char* LockDir() {
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  return "/tmp";
}

int OpenLockFile(const std::string& path, struct stat& st) {
  // Open first without O_CREAT: with fs.protected_regular, O_CREAT on another
  // user's file in a sticky directory is refused, and the lock must be shared
  // by every user.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::fchmod(fd, 0666);  // whatever the umask: every user shares it
      } else if (errno == EEXIST) {
        continue;  // created by someone else meanwhile
      }
    }
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

bool Reopen(NamedLock& lock) noexcept {
  if (lock.fd >= 0) ::close(lock.fd);
  struct stat st;
  lock.fd = OpenLockFile(lock.path, st);
  lock.generation = fork::Generation();
  lock.dev = st.st_dev;
  lock.ino = st.st_ino;
  return lock.fd >= 0;
}

// After the flock: whether the path still names the file locked. One that
// was removed or replaced (an administrator's clean-up, a tmpfiles rule)
// would leave this process alone on a file nobody else opens.
bool StillThere(const NamedLock& lock) noexcept {
  struct stat st;
  return ::lstat(lock.path.c_str(), &st) == 0 && st.st_dev == lock.dev && st.st_ino == lock.ino;
}

}  // namespace

NamedLock* NamedLockOpen(const char* name) noexcept {
  if (!NamedLockNameValid(name)) return nullptr;
  try {
    static const bool watched = (fork::Watch(), fork::AddChildHook(&DropSpareInChild), true);
    (void)watched;
    NamedLock* spare = g_spare.exchange(nullptr, std::memory_order_acq_rel);
    if (spare != nullptr) {
      const std::string_view path(spare->path);
      const std::string_view file = path.substr(path.rfind('/') + 1);
      if (spare->fd >= 0 && spare->generation == fork::Generation() && file.size() == std::strlen(name) + 5 &&
          file.starts_with(name) && file.ends_with(".lock")) {
        return spare;
      }
      Discard(spare);
    }
    auto lock = std::unique_ptr<NamedLock>(new (std::nothrow) NamedLock);
    if (lock == nullptr) return nullptr;
    lock->path = std::string(LockDir()) + "/" + name + ".lock";
    if (!Reopen(*lock)) return nullptr;
    return lock.release();
  } catch (...) {
    return nullptr;
  }
}

bool NamedLockWait(NamedLock* lock, std::uint32_t ms) noexcept {
  if (lock == nullptr || lock->fd < 0 || lock->held) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto pause = std::chrono::microseconds(200);
  for (int replaced = 0;;) {
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
      if (StillThere(*lock)) {
        lock->held = true;
        return true;
      }
      // The file that every other process opens now is another one.
      (void)::flock(lock->fd, LOCK_UN);
      if (++replaced > 8 || !Reopen(*lock)) return false;
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

bool NamedLockRelease(NamedLock* lock) noexcept {
  if (lock == nullptr || lock->fd < 0 || !lock->held) return false;
  lock->held = false;
  return ::flock(lock->fd, LOCK_UN) == 0;
}

void NamedLockClose(NamedLock* lock) noexcept {
  if (lock == nullptr) return;
  if (lock->fd >= 0 && !lock->held && lock->generation == fork::Generation()) {
    NamedLock* none = nullptr;
    if (g_spare.compare_exchange_strong(none, lock, std::memory_order_acq_rel)) return;
  }
  Discard(lock);
}

#endif  // !_WIN32

}  // namespace vantro::os
