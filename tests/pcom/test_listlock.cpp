// The device-list lock: an open that cannot take it within 10 s fails without
// calling the device layer at all; and the library's own name is the one
// every program on the machine shares.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pcom_fixture.hpp"
#include "device/os/locks.hpp"

namespace pcomtest {
namespace {

// Forks a process that takes the lock `name` and holds it until its pipe
// closes (or it is killed). Its pid, with the lock held, or -1.
pid_t HoldInChild(const char* name, int* release) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(hold[1]);
    vantro::os::NamedLock* lock = vantro::os::NamedLockOpen(name);
    const char ok = (lock != nullptr && vantro::os::NamedLockWait(lock, 10000)) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  const bool held = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  *release = hold[1];
  if (!held) {
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

struct OneDevice {
  OneDevice() {
    vantro::testing::DeviceSpec spec;
    spec.id = kUsbId;
    spec.description = kDevType;
    backend.AddDevice(spec);
    vantro::ftdi::SetBackendsForTesting({&backend});
  }
  ~OneDevice() { vantro::ftdi::SetBackendsForTesting({}); }
  TestBackend backend;
};

TEST(DeviceListLock, OpenGivesUpAfterTenSecondsWithoutTouchingDevices) {
  int release = -1;
  const pid_t holder = HoldInChild(vantro::pcom::DevListLockName(), &release);
  ASSERT_GT(holder, 0);

  OneDevice dev;
  EI_ID ei = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = Specs();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(EiGetId(ei), kFailedToWaitForSem);
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_EQ(dev.backend.TotalCount(), 0u) << "the device layer was called";

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(release);
  // Its holder gone, the lock is free again.
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
}

// The one test on the machine-wide name: without the test hook an open waits
// for a holder of "OrvaneFtdiDeviceListSem", and goes on once it lets go.
// The lock is held for a moment only.
TEST(DeviceListLock, TheLibraryUsesTheMachineWideName) {
  const char* const privateName = vantro::pcom::DevListLockName();
  EXPECT_STRNE(privateName, "OrvaneFtdiDeviceListSem") << "test programs must not share the real lock";
  vantro::pcom::SetDevListLockNameForTesting(nullptr);
  EXPECT_STREQ(vantro::pcom::DevListLockName(), "OrvaneFtdiDeviceListSem");
  int release = -1;
  const pid_t holder = HoldInChild("OrvaneFtdiDeviceListSem", &release);
  ASSERT_GT(holder, 0);

  OneDevice dev;
  EI_ID ei = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = Specs();
  std::atomic<bool> done{false};
  PCOM_ID com = nullptr;
  std::thread opener([&] {
    com = PComOpen(&specs, sizeof specs, ei);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the open did not wait for the holder";
  ::close(release);
  ::waitpid(holder, nullptr, 0);
  opener.join();  // bounded: the open waits at most 10 s
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
  vantro::pcom::SetDevListLockNameForTesting(privateName);
}

}  // namespace
}  // namespace pcomtest
