// Nothing leaves a call half way: no exception can come out of a backend
// (the connection's lock would stay held), and a thread cancelled while it
// waits inside a call ends only after the call, with the connection's lock
// free and the connection usable.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <utility>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::ftdi::Backend;
using vantro::ftdi::DeviceEntry;
using vantro::ftdi::DWORD;
using vantro::ftdi::Port;

// The backend contract and the D2XX calls are noexcept throughout.
static_assert(noexcept(std::declval<Port&>().Read(nullptr, 0, nullptr)));
static_assert(noexcept(std::declval<Port&>().Write(nullptr, 0, nullptr)));
static_assert(noexcept(std::declval<Port&>().SetTimeouts(0, 0)));
static_assert(noexcept(std::declval<Port&>().Purge(0)));
static_assert(noexcept(std::declval<Port&>().SetLatencyTimer(0)));
static_assert(noexcept(std::declval<Port&>().SetFlowControl(0, 0, 0)));
static_assert(noexcept(std::declval<Port&>().Close()));
static_assert(noexcept(std::declval<Backend&>().Name()));
static_assert(noexcept(std::declval<Backend&>().List(std::declval<std::vector<DeviceEntry>&>())));
static_assert(noexcept(std::declval<Backend&>().Open(std::declval<DeviceEntry&>(),
                                                    std::declval<std::unique_ptr<Port>&>())));
static_assert(noexcept(vantro::ftdi::FT_SetTimeouts(nullptr, 0, 0)));
static_assert(noexcept(vantro::ftdi::FT_Read(nullptr, nullptr, 0, nullptr)));
static_assert(noexcept(vantro::ftdi::FT_Open(0, nullptr)));
static_assert(noexcept(vantro::ftdi::FT_CreateDeviceInfoList(nullptr)));

#ifndef _WIN32  // thread cancellation is POSIX
struct Waiter {
  PCOM_ID com = nullptr;
  EI_ID ei = nullptr;
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  std::int32_t result = 0;
};

void* WaitForAReplyThatNeverComes(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  std::uint8_t reply[8];
  w->inside = true;
  w->result = PComCmdAndVarReplyT(w->com, 2, 1, nullptr, 0, reply, sizeof reply, 600, w->ei);
  w->returned = true;
  for (;;) ::pthread_testcancel();  // where the pending cancel must act
}

class Cancel : public Connected {};

TEST_F(Cancel, ThreadCancelledInATransactionEndsAfterTheCall) {
  backend.SetTimeoutWaitCap(5000);  // reads really wait, sleeping: cancellation points
  Waiter w;
  w.com = com;
  w.ei = EiOpen(nullptr, 0);
  pthread_t t;
  ASSERT_EQ(::pthread_create(&t, nullptr, &WaitForAReplyThatNeverComes, &w), 0);
  while (!w.inside) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well inside the read
  ASSERT_EQ(::pthread_cancel(t), 0);
  timespec bound;
  ::clock_gettime(CLOCK_REALTIME, &bound);
  bound.tv_sec += 30;
  void* exit = nullptr;
  ASSERT_EQ(::pthread_timedjoin_np(t, &exit, &bound), 0) << "the cancelled thread did not end";
  EXPECT_EQ(exit, PTHREAD_CANCELED);
  EXPECT_TRUE(w.returned.load()) << "cancelled inside the call";
  EXPECT_EQ(w.result, -1);
  EXPECT_STREQ(EiGetId(w.ei), "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.");
  EiClose(w.ei);

  ExpectIdle();
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{7}));
  std::uint8_t reply[1] = {0};
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, reply, sizeof reply, ei), 1) << EiGetId(ei);
  EXPECT_EQ(reply[0], 7);
}
#endif

}  // namespace
}  // namespace pcomtest
