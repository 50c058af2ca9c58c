// fork: a child can open connections of its own, even when another thread
// of the parent was listing devices at the fork; the parent's PCOM_ID and
// HUB_ID are refused in the child with the family's invalid-handle error,
// and closing them there touches nothing of the parent's port.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "emulator/hub_emulator.hpp"
#include "emulator/pty_server.hpp"
#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::emu::HubEmulator;
using vantro::testing::PollingModel;

// Runs `child` in a forked child and gives its exit status: the number of
// the first check that failed there, 0 when all held, -1 when it had not
// ended within `bound` (a hang; the child is killed).
int InChild(const std::function<int()>& child, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(child());
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class Fork : public Base {};

TEST_F(Fork, ParentsHandlesAreRefusedInTheChildAndClosedThereWithoutTouchingThePort) {
  HubEmulator emu;
  vantro::testing::DeviceSpec hubSpec(kUsbId, kDevType);
  const int hubDev = backend.AddDevice(hubSpec);
  backend.SetModel(hubDev, std::make_shared<PollingModel<HubEmulator>>(emu));
  const int comDev = backend.AddDevice({0x11112222, "Other"});
  const int childDev = backend.AddDevice({0x11112222, "Other"});
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  ASSERT_NE(hub, nullptr) << EiGetId(ei);
  PCOM_SPECS s = Specs("Other");
  s.usbId = 0x11112222;
  PCOM_ID com = PComOpen(&s, sizeof s, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  ASSERT_EQ(HubWriteReg(hub, 7, 0x5A, ei), 0) << EiGetId(ei);

  const int failed = InChild([&] {
    backend.ClearCalls();
    std::uint8_t b = 0;
    if (PComCmdAndVarReply(com, 2, 1, nullptr, 0, &b, 1, ei) != -1) return 1;
    if (!EiErrIs(ei, "PComLibErr.InvalidPComId")) return 2;
    if (PComSetDefTimeout(com, 100, ei) != -1 || !EiErrIs(ei, "PComLibErr.InvalidPComId")) return 3;
    if (HubReadReg(hub, 7, ei) != -1 || !EiErrIs(ei, "HubLibErr.InvalidHubId")) return 4;
    if (backend.TotalCount() != 0) return 5;  // nothing reached a port
    if (PComClose(com, ei) != 0 || HubClose(hub, ei) != 0) return 6;
    if (backend.Count(Call::Forget) != 2 || backend.TotalCount() != 2) return 7;  // no Close, no I/O
    if (PComClose(com, ei) != -1 || !EiErrIs(ei, "PComLibErr.InvalidPComId")) return 8;
    // A connection of the child's own works as any other.
    PCOM_ID mine = PComOpen(&s, sizeof s, ei);
    if (mine == nullptr) return 9;
    backend.QueueReply(comDev, TestBackend::Reply(0, Bytes{0x33}));  // either device may be taken now
    backend.QueueReply(childDev, TestBackend::Reply(0, Bytes{0x33}));
    if (PComCmdAndVarReply(mine, 2, 1, nullptr, 0, &b, 1, ei) != 1 || b != 0x33) return 10;
    if (PComClose(mine, ei) != 0 || backend.Count(Call::Close) != 1) return 11;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";

  // The parent's handles are untouched.
  EXPECT_EQ(HubReadReg(hub, 7, ei), 0x5A) << EiGetId(ei);
  backend.QueueReply(comDev, TestBackend::Reply(0, Bytes{0x44}));
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, &b, 1, ei), 1) << EiGetId(ei);
  EXPECT_EQ(b, 0x44);
  EXPECT_EQ(backend.Count(Call::Forget), 0u);
  EXPECT_EQ(PComClose(com, ei), 0);
  EXPECT_EQ(HubClose(hub, ei), 0);
}

// Two emulated hubs on pseudo-terminals: the parent keeps one busy and
// lists devices on another thread all the while; each child opens the
// other hub, reads a register, and finds the parent's connection refused.
// A child once could inherit the device list's mutex held by the lister and
// wait for it for ever.
class ForkOverPty : public SerialConnection {
 protected:
  vantro::emu::PtyServer parentHub, childHub;  // outlive the connection
};

// A child that never calls the library holds copies of its parent's port
// descriptors; the library drops them at the fork, so the parent's close
// gives the port back at once and its reopen works while the child lives.
TEST_F(ForkOverPty, AChildThatNeverCallsTheLibraryDoesNotKeepThePortLocked) {
  std::string why;
  ASSERT_TRUE(parentHub.Start(&why)) << why;
  const PCOM_SPECS s = Specs(kDevType, nullptr, 1, 1000);
  OpenOver({parentHub.SlavePath()}, s);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::sleep(3);  // never calls the library; ended by the parent
    ::_exit(0);
  }
  EXPECT_EQ(PComClose(com, ei), 0) << EiGetId(ei);
  com = PComOpen(&s, sizeof s, ei);
  EXPECT_NE(com, nullptr) << "reopen while the child lives: " << EiGetId(ei);
  char name[32] = {};
  if (com != nullptr) {
    EXPECT_EQ(PComGetDevName(com, 2, name, sizeof name, ei), 0) << EiGetId(ei);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child was still alive throughout";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST_F(ForkOverPty, ChildrenForkedDuringListingsOpenTheirOwnConnections) {
  std::string why;
  ASSERT_TRUE(parentHub.Start(&why)) << why;
  ASSERT_TRUE(childHub.Start(&why)) << why;
  childHub.WithEmulator([](HubEmulator& e) { e.SetRegister(9, 0x99); });
  parentHub.WithEmulator([](HubEmulator& e) { e.SetRegister(9, 0x11); });
  const PCOM_SPECS s = Specs(kDevType, nullptr, 1, 1000);
  OpenOver({parentHub.SlavePath(), childHub.SlavePath()}, s);
  ASSERT_NE(com, nullptr) << EiGetId(ei);

  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, lists{0};
  const std::uint8_t addr[2] = {9, 0};
  std::thread lister([&] {
    while (!stop) {
      vantro::ftdi::DWORD n = 0;
      (void)vantro::ftdi::FT_CreateDeviceInfoList(&n);
      ++lists;
    }
  });
  std::thread user([&] {
    EI_ID mine = EiOpen(nullptr, 0);
    while (!stop) {
      std::uint8_t v = 0;
      if (PComCmdAndReply(com, 2, 2, addr, 2, &v, 1, mine) != 0 || v != 0x11) ++wrong;
    }
    EiClose(mine);
  });
  const char* forksSetting = std::getenv("VANTRO_STRESS_FORKS");  // 20 in the default run
  const int forks = forksSetting != nullptr ? std::atoi(forksSetting) : 20;
  int hung = 0, failed = 0;
  for (int i = 0; i < forks; ++i) {
    const int r = InChild([&] {
      PCOM_ID mine = PComOpen(&s, sizeof s, ei);  // the parent's hub is taken: the other one
      if (mine == nullptr) return 1;
      std::uint8_t v = 0;
      if (PComCmdAndReply(mine, 2, 2, addr, 2, &v, 1, ei) != 0 || v != 0x99) return 2;
      if (PComCmdAndReply(com, 2, 2, addr, 2, &v, 1, ei) != -1 || !EiErrIs(ei, "PComLibErr.InvalidPComId")) return 3;
      if (PComClose(mine, ei) != 0 || PComClose(com, ei) != 0) return 4;
      return 0;
    }, std::chrono::seconds(5));
    if (r == -1) ++hung;
    if (r != 0) ++failed;
  }
  stop = true;
  lister.join();
  user.join();
  EXPECT_EQ(hung, 0) << "children that hung";
  EXPECT_EQ(failed, 0);
  std::printf("[ measure  ] %d children forked during %ld listings: %d hung, %d failed\n", forks, lists.load(), hung,
              failed);
  EXPECT_EQ(wrong.load(), 0) << "the parent's replies were disturbed";
  EXPECT_GT(lists.load(), 0);
}

}  // namespace
}  // namespace pcomtest
