// Closing a connection while other threads wait for its lock, over and over:
// each waiter either finished its transaction before the close or fails with
// PComLibErr.InvalidPComId, never touches the device after the close, and
// nothing freed is read or written (AddressSanitizer watches the last part).
//
// VANTRO_STRESS_ROUNDS (1000) rounds of 3 waiters.
#include <atomic>
#include <thread>
#include <vector>

#include "stress_util.hpp"
#include "test_backend.hpp"

namespace {

using vantro::testing::Call;
using vantro::testing::PacketResponder;
using vantro::testing::TestBackend;

TEST(StressClose, CloseRacingWithWaitingTransactions) {
  const long rounds = stress::Count("VANTRO_STRESS_ROUNDS", 1000);
  constexpr int kWaiters = 3;

  TestBackend backend;
  backend.SetRecording(false);
  const int dev = backend.AddDevice({stress::kUsbId, stress::kDevType});
  backend.SetModel(dev, std::make_shared<PacketResponder>(
                            [](std::uint8_t, std::uint8_t, const std::vector<std::uint8_t>&,
                               std::vector<std::uint8_t>& reply) {
                              const auto r = TestBackend::Reply(0, std::vector<std::uint8_t>{0x5A});
                              reply.insert(reply.end(), r.begin(), r.end());
                            }));
  // Every command write takes a while, so that waiters queue for the lock.
  backend.Delay(Call::Write, 1, dev);
  vantro::ftdi::SetBackendsForTesting({&backend});

  long succeeded = 0, refused = 0;
  for (long round = 0; round < rounds; ++round) {
    EI_ID ei = EiOpen(nullptr, 0);
    const PCOM_SPECS specs = stress::Specs();
    const PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
    ASSERT_NE(com, nullptr) << EiGetId(ei);

    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    std::vector<std::future<int>> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.push_back(std::async(std::launch::async, [com, &started, &closed] {
        EI_ID own = EiOpen(nullptr, 0);
        std::uint8_t reply[1] = {0xFF};
        started.fetch_add(1);
        const std::int32_t n = PComCmdAndVarReply(com, 2, 1, nullptr, 0, reply, 1, own);
        int outcome = -2;  // anything else: a fault
        if (n == 1 && reply[0] == 0x5A) {
          outcome = 1;
        } else if (n == -1 && EiErrIs(own, "PComLibErr.InvalidPComId") == 1) {
          outcome = 0;
        }
        // After the close, the handle stays refused.
        if (closed.load() && PComCmdAndVarReply(com, 2, 1, nullptr, 0, reply, 1, own) != -1) outcome = -3;
        EiClose(own);
        return outcome;
      }));
    }
    while (started.load() < kWaiters) std::this_thread::yield();
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 7)));
    ASSERT_EQ(PComClose(com, ei), 0) << EiGetId(ei);
    closed = true;
    const std::uint64_t writesAfterClose = backend.Count(Call::Write);
    for (auto& f : waiters) {
      const int outcome = stress::Within(f, std::chrono::seconds(30));
      ASSERT_GE(outcome, 0) << "round " << round << ": outcome " << outcome;
      (outcome == 1 ? succeeded : refused) += 1;
    }
    EXPECT_EQ(backend.Count(Call::Write), writesAfterClose) << "a waiter reached the device after the close";
    EXPECT_EQ(backend.OpenPorts(), 0);
    EiClose(ei);
  }
  std::printf("close race: %ld transactions before the close, %ld refused after it\n", succeeded, refused);
  EXPECT_EQ(succeeded + refused, rounds * kWaiters);
  vantro::ftdi::SetBackendsForTesting({});
}

}  // namespace
