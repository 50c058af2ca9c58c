#include "locks.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds left) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

bool TimedLock::Wait(std::uint32_t ms) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  const auto self = std::this_thread::get_id();
  std::uint32_t c = 0;
  if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    owner_.store(self, std::memory_order_relaxed);
    return true;
  }
  if (owner_.load(std::memory_order_relaxed) == self || ms == 0) return false;
  // A transaction holds the lock for a few device calls: spin briefly before
  // sleeping, so that a handover between threads costs no system calls.
  for (int spin = 0; spin < 200; ++spin) {
    CpuRelax();
    c = state_.load(std::memory_order_relaxed);
    if (c == 0 && state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      owner_.store(self, std::memory_order_relaxed);
      return true;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    FutexWait(state_, 2, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    c = state_.exchange(2, std::memory_order_acquire);
  }
  owner_.store(self, std::memory_order_relaxed);
  return true;
}

bool TimedLock::Release() noexcept {
  if (state_.load(std::memory_order_relaxed) == 0 ||
      owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    return false;
  }
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  if (state_.fetch_sub(1, std::memory_order_release) != 1) {
    state_.store(0, std::memory_order_release);
    FutexWakeOne(state_);
  }
  return true;
}

// The named lock is an flock on a file: the kernel drops it when its holder
// ends, however it ends, so a killed holder never leaves it held. The file's
// content is never read.
struct NamedLock {
  int fd = -1;
  bool held = false;
};

namespace {

const char* LockDir() {
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  return "/tmp";
}

bool ValidName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  std::size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok || n > 200) return false;
  }
  return name[0] != '.';
}

int OpenLockFile(const std::string& path) {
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
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace

NamedLock* NamedLockOpen(const char* name) noexcept {
  if (!ValidName(name)) return nullptr;
  try {
    std::string path = std::string(LockDir()) + "/" + name + ".lock";
    const int fd = OpenLockFile(path);
    if (fd < 0) return nullptr;
    auto* lock = new (std::nothrow) NamedLock;
    if (lock == nullptr) {
      ::close(fd);
      return nullptr;
    }
    lock->fd = fd;
    return lock;
  } catch (...) {
    return nullptr;
  }
}

bool NamedLockWait(NamedLock* lock, std::uint32_t ms) noexcept {
  if (lock == nullptr || lock->fd < 0 || lock->held) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
      lock->held = true;
      return true;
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
  if (lock->fd >= 0) ::close(lock->fd);  // also drops the flock if still held
  delete lock;
}

}  // namespace vantro::os
