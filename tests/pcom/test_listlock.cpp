// An open that cannot take the device-list lock within 10 s fails without
// calling the device layer at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "pcom_fixture.hpp"
#include "platform/locks.hpp"

namespace pcomtest {
namespace {

TEST(DeviceListLock, OpenGivesUpAfterTenSecondsWithoutTouchingDevices) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Another process holds the lock longer than the open waits.
    vantro::os::NamedLock* lock = vantro::os::NamedLockOpen(vantro::pcom::kDevListLockName);
    const char ok = (lock != nullptr && vantro::os::NamedLockWait(lock, 5000)) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(30);  // killed by the parent long before
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  TestBackend backend;
  vantro::testing::DeviceSpec spec;
  spec.id = kUsbId;
  spec.description = kDevType;
  backend.AddDevice(spec);
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = Specs();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(EiGetId(ei), kFailedToWaitForSem);
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_EQ(backend.TotalCount(), 0u) << "the device layer was called";

  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Its holder gone, the lock is free again.
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
}

}  // namespace
}  // namespace pcomtest
