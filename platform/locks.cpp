#include "locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace vantro::os {

// A flag under a mutex rather than a timed_mutex: the owner is known, so a
// second take by the holder and a release by another thread fail instead of
// being undefined behaviour, and the wait is one that ThreadSanitizer
// understands (it does not see timed_mutex's clocklock).
bool TimedLock::Wait(std::uint32_t ms) noexcept {
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mutex_);
    if (held_ && owner_ == self) return false;
    if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    owner_ = self;
    return true;
  } catch (...) {
    return false;
  }
}

bool TimedLock::Release() noexcept {
  try {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!held_ || owner_ != std::this_thread::get_id()) return false;
      held_ = false;
      owner_ = std::thread::id();
    }
    freed_.notify_one();
    return true;
  } catch (...) {
    return false;
  }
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
