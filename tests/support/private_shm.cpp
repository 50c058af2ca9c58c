#include "private_shm.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantro::test {
namespace {

bool WriteFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

bool Fail(std::string* why, const char* what) {
  if (why != nullptr) *why = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateMounts(std::string* why) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWNS)");
  } else {
    // The same ids inside, so that the test still runs as its user.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
    if (!WriteFile("/proc/self/setgroups", "deny") || !WriteFile("/proc/self/uid_map", map)) {
      return Fail(why, "uid_map");
    }
    std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
    if (!WriteFile("/proc/self/gid_map", map)) return Fail(why, "gid_map");
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(why, "mount --make-rprivate /");
  return true;
}

bool EnterPrivateShm(std::string* why) {
  if (!EnterPrivateMounts(why)) return false;
  if (::mount("vantro-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return Fail(why, "mount tmpfs on /dev/shm");
  }
  return true;
}

}  // namespace vantro::test
