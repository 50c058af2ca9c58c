// A thread cancelled while it waits inside a call: the call runs to its end,
// and the cancel takes effect at the thread's next cancellation point, with
// the connection's lock free and the connection usable.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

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

}  // namespace
}  // namespace pcomtest
