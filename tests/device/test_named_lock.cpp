// The lock shared between processes, with real processes.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fd_count.hpp"
#include "device/os/locks.hpp"

using namespace vantro::os;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

std::string LockFile(const std::string& name) {
  struct stat st;
  const std::string dir = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  return dir + "/" + name + ".lock";
}

// A byte from the other process within `ms`, or -1.
int ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  unsigned char c;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

void WriteByte(int fd, unsigned char c) { ASSERT_EQ(::write(fd, &c, 1), 1); }

// A child process that takes the named lock, says so ('L'), and keeps it
// until told to let go (any byte) or until 10 s pass.
struct Holder {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;

  explicit Holder(const std::string& name) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      NamedLock* lock = NamedLockOpen(name.c_str());
      const bool got = lock != nullptr && NamedLockWait(lock, 2000);
      unsigned char c = got ? 'L' : 'F';
      if (::write(up[1], &c, 1) != 1) ::_exit(3);
      ReadByte(down[0], 10000);
      if (got) NamedLockRelease(lock);
      NamedLockClose(lock);
      ::_exit(got ? 0 : 2);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild = down[1];
    fromChild = up[0];
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (toChild >= 0) ::close(toChild);
    if (fromChild >= 0) ::close(fromChild);
  }
  // Waits (bounded) for the child to end; its exit code, or -1.
  int Join() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }
};

class NamedLockTest : public ::testing::Test {
 protected:
  std::string name = "VantroTestLock-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  void TearDown() override { ::unlink(LockFile(name).c_str()); }
};

}  // namespace

TEST_F(NamedLockTest, SecondProcessWaitsBoundedWhileTheFirstHoldsIt) {
  Holder holder(name);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(ReadByte(holder.fromChild, 5000), 'L');

  NamedLock* lock = NamedLockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  const auto start = Clock::now();
  EXPECT_FALSE(NamedLockWait(lock, 200));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(195));
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_FALSE(NamedLockWait(lock, 0));
  EXPECT_FALSE(NamedLockRelease(lock));  // not held: nothing to give up

  WriteByte(holder.toChild, 'x');
  EXPECT_TRUE(NamedLockWait(lock, 5000));
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_TRUE(NamedLockRelease(lock));
  NamedLockClose(lock);
}

TEST_F(NamedLockTest, HolderKilledBySigkillLeavesItFree) {
  Holder holder(name);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(ReadByte(holder.fromChild, 5000), 'L');
  NamedLock* lock = NamedLockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(NamedLockWait(lock, 0));
  ::kill(holder.pid, SIGKILL);
  EXPECT_EQ(holder.Join(), 128 + SIGKILL);
  EXPECT_TRUE(NamedLockWait(lock, 5000));
  NamedLockClose(lock);  // closing a held reference lets it go too

  Holder next(name);
  ASSERT_GT(next.pid, 0);
  EXPECT_EQ(ReadByte(next.fromChild, 5000), 'L');
}

TEST_F(NamedLockTest, TwoReferencesInOneProcessExcludeEachOther) {
  NamedLock* a = NamedLockOpen(name.c_str());
  NamedLock* b = NamedLockOpen(name.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(NamedLockWait(a, 1000));
  EXPECT_FALSE(NamedLockWait(a, 0));  // this reference holds it already
  EXPECT_FALSE(NamedLockWait(b, 50));
  EXPECT_TRUE(NamedLockRelease(a));
  EXPECT_TRUE(NamedLockWait(b, 1000));
  EXPECT_TRUE(NamedLockRelease(b));
  NamedLockClose(a);
  NamedLockClose(b);
}

TEST_F(NamedLockTest, OpenAndCloseLeaveNoDescriptorAndTheFileIsShared) {
  NamedLockClose(NamedLockOpen(name.c_str()));  // warm-up
  const int before = OpenFdCount();
  for (int i = 0; i < 5; ++i) {
    NamedLock* lock = NamedLockOpen(name.c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(NamedLockWait(lock, 1000));
    ASSERT_TRUE(NamedLockRelease(lock));
    NamedLockClose(lock);
  }
  EXPECT_EQ(OpenFdCount(), before);
  struct stat st;
  ASSERT_EQ(::lstat(LockFile(name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(NamedLockTest, RefusesBadNamesAndASymlinkInItsPlace) {
  for (const char* bad : {"", "../etc/passwd", "a/b", ".hidden", "sp ace"}) {
    EXPECT_EQ(NamedLockOpen(bad), nullptr) << bad;
  }
  EXPECT_EQ(NamedLockOpen(nullptr), nullptr);
  EXPECT_FALSE(NamedLockWait(nullptr, 0));
  EXPECT_FALSE(NamedLockRelease(nullptr));
  NamedLockClose(nullptr);

  const std::string target = "/tmp/vantro-lock-target-" + std::to_string(::getpid());
  ::unlink(target.c_str());
  ASSERT_EQ(::symlink(target.c_str(), LockFile(name).c_str()), 0);
  EXPECT_EQ(NamedLockOpen(name.c_str()), nullptr);
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0);  // nothing created through the link
}


// A closed reference keeps its descriptor for the next open in the process.
// A child forked since must lock an open file of its own (on the parent's
// its flock would be the parent's lock), and must not keep the parent's
// copy either (it would hold the parent's lock past the parent's death).
TEST_F(NamedLockTest, TheKeptDescriptorStaysWithTheParentOfAFork) {
  NamedLockClose(NamedLockOpen(name.c_str()));
  int up[2];
  ASSERT_EQ(::pipe(up), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Without a library call: does any descriptor name the lock file?
    char found = 'n';
    const std::string file = LockFile(name);
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == file) found = 'y';
      }
      ::closedir(d);
    }
    (void)!::write(up[1], &found, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(up[1]);
  EXPECT_EQ(ReadByte(up[0], 5000), 'n');
  ::close(up[0]);
  ::waitpid(child, nullptr, 0);

  Holder holder(name);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(ReadByte(holder.fromChild, 5000), 'L');
  NamedLock* lock = NamedLockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(NamedLockWait(lock, 100));
  WriteByte(holder.toChild, 'x');
  EXPECT_TRUE(NamedLockWait(lock, 5000));
  EXPECT_EQ(holder.Join(), 0);
  NamedLockClose(lock);
}

// The kept descriptor's file removed and made anew by another process: the
// lock is the new file's, which every later open finds.
TEST_F(NamedLockTest, AKeptDescriptorOfARemovedFileIsNotTheLock) {
  NamedLockClose(NamedLockOpen(name.c_str()));
  ASSERT_EQ(::unlink(LockFile(name).c_str()), 0);
  Holder holder(name);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(ReadByte(holder.fromChild, 5000), 'L');
  NamedLock* lock = NamedLockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(NamedLockWait(lock, 100));
  WriteByte(holder.toChild, 'x');
  EXPECT_EQ(holder.Join(), 0);
  ASSERT_TRUE(NamedLockWait(lock, 5000));
  Holder next(name);  // a third process, on the file at the path
  ASSERT_GT(next.pid, 0);
  EXPECT_EQ(ReadByte(next.fromChild, 300), -1);
  EXPECT_TRUE(NamedLockRelease(lock));
  EXPECT_EQ(ReadByte(next.fromChild, 5000), 'L');
  NamedLockClose(lock);
}
