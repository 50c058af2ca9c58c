// Processes contending for the system-wide device-list lock: 8 processes
// each open and close an emulated device (the test backend, in each
// process) 100 times, while one more process is killed with SIGKILL in the
// middle of an open, holding the lock. Every open still succeeds, each
// within its bound (the device-list wait), and the killed holder does not
// leave the lock held. Each process pauses 1 ms between opens, so that the
// openers are mid-way when the holder takes the lock.
//
// VANTRO_STRESS_PROCS (8), VANTRO_STRESS_OPENS (100).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pcom/pcom.hpp"
#include "stress_util.hpp"
#include "test_backend.hpp"

namespace {

using vantro::ftdi::DeviceEntry;
using vantro::ftdi::FT_OK;
using vantro::ftdi::FT_STATUS;
using vantro::testing::TestBackend;
using Clock = std::chrono::steady_clock;

// A backend whose only device hangs in Open after telling `fd`: the process
// is then inside PComOpen, holding the device-list lock.
class HangingBackend : public vantro::ftdi::Backend {
 public:
  explicit HangingBackend(int fd) : fd_(fd) {}
  const char* Name() const noexcept override { return "hang"; }
  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return vantro::ftdi::Guarded([&] {
      DeviceEntry e;
      e.id = stress::kUsbId;
      e.description = stress::kDevType;
      e.location = "hang:0";
      out.push_back(e);
      return FT_OK;
    });
  }
  FT_STATUS Open(const DeviceEntry&, std::unique_ptr<vantro::ftdi::Port>&) noexcept override {
    const char c = 'h';
    (void)!::write(fd_, &c, 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));  // killed long before
    return vantro::ftdi::FT_DEVICE_NOT_OPENED;
  }

 private:
  int fd_;
};

// Child: `opens` opens and closes; exit status 0 when every one succeeded
// within the bound, 1 otherwise; the slowest open in ms goes to `fd`.
[[noreturn]] void Opener(long opens, int fd) {
  TestBackend backend;
  backend.SetRecording(false);
  backend.AddDevice({stress::kUsbId, stress::kDevType});
  vantro::ftdi::SetBackendsForTesting({&backend});
  const PCOM_SPECS specs = stress::Specs();
  int status = 0;
  long slowest = 0;
  for (long i = 0; i < opens; ++i) {
    const auto t0 = Clock::now();
    PCOM_ID com = PComOpen(&specs, sizeof specs, nullptr);
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    slowest = std::max(slowest, ms);
    if (com == nullptr || ms > static_cast<long>(vantro::pcom::kDevListWaitMs)) status = 1;
    if (com != nullptr && PComClose(com, nullptr) != 0) status = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // spread the opens over the holder's life
  }
  (void)!::write(fd, &slowest, sizeof slowest);
  vantro::ftdi::SetBackendsForTesting({});
  ::_exit(status);
}

[[noreturn]] void Holder(int fd) {
  HangingBackend backend(fd);
  vantro::ftdi::SetBackendsForTesting({&backend});
  const PCOM_SPECS specs = stress::Specs();
  PComOpen(&specs, sizeof specs, nullptr);
  ::_exit(3);
}

// Waits for a child's exit at most `bound`; kills it after that.
int Reap(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return st;
}

TEST(StressProcesses, OpensContendAndSurviveAKilledHolder) {
  const long procs = stress::Count("VANTRO_STRESS_PROCS", 8);
  const long opens = stress::Count("VANTRO_STRESS_OPENS", 100);
  std::fflush(nullptr);

  int holderPipe[2], resultPipe[2];
  ASSERT_EQ(::pipe(holderPipe), 0);
  ASSERT_EQ(::pipe(resultPipe), 0);
  std::vector<pid_t> openers;
  for (long p = 0; p < procs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Opener(opens, resultPipe[1]);
    openers.push_back(pid);
  }
  // Mid-way: a holder hangs inside its open, with the lock, and is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) Holder(holderPipe[1]);
  pollfd p{holderPipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 15000), 1) << "the holder never got the lock";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the openers now wait for it
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  const int holderStatus = Reap(holder, std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(holderStatus) && WTERMSIG(holderStatus) == SIGKILL);

  for (pid_t pid : openers) {
    const int st = Reap(pid, std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "an opener failed (status " << st << ")";
  }
  long worst = 0;
  for (long i = 0; i < procs; ++i) {
    long ms = 0;
    pollfd r{resultPipe[0], POLLIN, 0};
    if (::poll(&r, 1, 1000) == 1 && ::read(resultPipe[0], &ms, sizeof ms) == sizeof ms) worst = std::max(worst, ms);
  }
  std::printf("%ld processes x %ld opens: slowest open %ld ms\n", procs, opens, worst);
  EXPECT_LT(worst, static_cast<long>(vantro::pcom::kDevListWaitMs));
  EXPECT_GE(worst, 40) << "no opener waited for the killed holder: the race was not run";

  // And this process opens at once afterwards: the lock is free.
  TestBackend backend;
  backend.AddDevice({stress::kUsbId, stress::kDevType});
  vantro::ftdi::SetBackendsForTesting({&backend});
  const PCOM_SPECS specs = stress::Specs();
  PCOM_ID com = PComOpen(&specs, sizeof specs, nullptr);
  EXPECT_NE(com, nullptr);
  if (com != nullptr) {
    EXPECT_EQ(PComClose(com, nullptr), 0);
  }
  vantro::ftdi::SetBackendsForTesting({});
  for (int fd : {holderPipe[0], holderPipe[1], resultPipe[0], resultPipe[1]}) ::close(fd);
}

}  // namespace
