// Threads on one connection, closes racing with waiters, opens in parallel.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using namespace std::chrono_literals;
using vantro::testing::PacketResponder;

// A device that echoes every command's payload as its reply body.
std::shared_ptr<PacketResponder> Echo() {
  return std::make_shared<PacketResponder>([](std::uint8_t, std::uint8_t, const Bytes& payload, Bytes& reply) {
    const Bytes r = TestBackend::Reply(0, payload);
    reply.insert(reply.end(), r.begin(), r.end());
  });
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Concurrency : public Connected {
 protected:
  void SetUp() override {
    Connected::SetUp();
    backend.SetModel(dev, Echo());
  }
};

TEST_F(Concurrency, ShortTimeoutFailsWhileAnotherTransactionRuns) {
  backend.Delay(Call::Read, 400, dev, 1);  // the first transaction's header read
  auto slow = std::async(std::launch::async, [&] {
    std::uint8_t in = 1, out = 0;
    return PComCmdAndVarReply(com, 2, 1, &in, 1, &out, 1, nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return backend.Count(Call::Read) >= 1; }));
  const std::uint64_t writesBefore = backend.Count(Call::Write);
  std::uint8_t in = 2, out = 0;
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, &in, 1, &out, 1, 30, ei), -1);
  ExpectErr(kFailedToWaitForSem);
  EXPECT_EQ(backend.Count(Call::Write), writesBefore);  // nothing written
  EXPECT_EQ(backend.Count(Call::SetTimeouts), 0u);      // the device untouched
  EXPECT_EQ(Within(slow), 1);
  ExpectIdle();
}

TEST_F(Concurrency, CloseWhileAnotherThreadWaitsForTheLock) {
  // Close holds the lock across FT_Close; a transaction that starts then
  // waits, and finds the connection closed once it gets the lock.
  backend.Delay(Call::Close, 300, dev);
  auto closer = std::async(std::launch::async, [&] { return PComClose(com, nullptr); });
  ASSERT_TRUE(WaitFor([&] { return backend.Count(Call::Close) >= 1; }));
  const std::uint64_t writes = backend.Count(Call::Write);
  std::uint8_t in = 1, out = 0;
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, &in, 1, &out, 1, 5000, ei), -1);
  ExpectErr(kInvalidPComId);
  EXPECT_EQ(backend.Count(Call::Write), writes);
  EXPECT_EQ(Within(closer), 0);
  com = nullptr;
  EXPECT_EQ(vantro::pcom::g_connections.OpenCount(), 0u);
}

TEST_F(Concurrency, CloseFailsWhileATransactionHoldsTheLockTooLong) {
  backend.Delay(Call::Read, 5300, dev, 1);
  auto slow = std::async(std::launch::async, [&] {
    std::uint8_t in = 1, out = 0;
    return PComCmdAndVarReplyT(com, 2, 1, &in, 1, &out, 1, 10000, nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return backend.Count(Call::Read) >= 1; }));
  EXPECT_EQ(PComClose(com, ei), -1);
  ExpectErr(kFailedToWaitForSem);
  EXPECT_EQ(Within(slow), 1);  // the connection stayed open
  ExpectIdle();
}

TEST_F(Concurrency, ManyThreadsShareOneConnection) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      EI_ID mine = EiOpen(nullptr, 0);
      int bad = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::uint8_t in[3] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 0x5A};
        std::uint8_t out[3] = {};
        // Mix the default time-out with calls of their own.
        const std::int32_t r = (i % 3 == 0) ? PComCmdAndVarReplyT(com, 2, 1, in, 3, out, 3, 4000 + t, mine)
                                            : PComCmdAndReply(com, 2, 1, in, 3, out, 3, mine);
        const std::int32_t want = (i % 3 == 0) ? 3 : 0;
        if (r != want || std::memcmp(in, out, 3) != 0) ++bad;
        if (t == 0 && i % 50 == 0) PComSetDefTimeout(com, kDef, mine);
      }
      EiClose(mine);
      return bad;
    }));
  }
  for (auto& f : done) EXPECT_EQ(Within(f), 0);
  ExpectIdle();
}

TEST_F(Concurrency, CloseRacesWithWaiters) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (com == nullptr) {
      const PCOM_SPECS s = Specs();
      com = PComOpen(&s, sizeof s, ei);
      ASSERT_NE(com, nullptr);
    }
    std::atomic<bool> go{false};
    std::vector<std::future<int>> users;
    const PCOM_ID shared = com;
    for (int t = 0; t < 6; ++t) {
      users.push_back(std::async(std::launch::async, [&go, shared, t] {
        EI_ID mine = EiOpen(nullptr, 0);
        while (!go.load()) std::this_thread::yield();
        int outcome = 0;  // 1: ended on InvalidPComId
        for (int i = 0; i < 100000; ++i) {
          std::uint8_t in = static_cast<std::uint8_t>(t), out = 0;
          if (PComCmdAndVarReplyT(shared, 2, 1, &in, 1, &out, 1, 5000, mine) < 0) {
            outcome = EiErrIs(mine, "PComLibErr.InvalidPComId") ? 1 : 2;
            break;
          }
          if (out != in) {
            outcome = 3;
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(20));  // let the closer in
        }
        EiClose(mine);
        return outcome;
      }));
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
    EXPECT_EQ(PComClose(com, ei), 0) << EiGetId(ei);
    com = nullptr;
    for (auto& f : users) EXPECT_EQ(Within(f), 1);
    EXPECT_EQ(vantro::pcom::g_connections.OpenCount(), 0u);
    EXPECT_EQ(backend.OpenPorts(), 0);
  }
}

TEST_F(Concurrency, OpensInParallelTakeDistinctDevices) {
  backend.AddDevice({kUsbId, kDevType});
  backend.AddDevice({kUsbId, kDevType});
  std::vector<std::future<PCOM_ID>> opens;
  for (int t = 0; t < 3; ++t) {
    opens.push_back(std::async(std::launch::async, [&] {
      const PCOM_SPECS s = Specs();
      return PComOpen(&s, sizeof s, nullptr);
    }));
  }
  std::vector<PCOM_ID> got;
  for (auto& f : opens) got.push_back(Within(f));
  int opened = 0;
  for (PCOM_ID c : got) {
    if (c != nullptr) {
      ++opened;
      EXPECT_EQ(PComClose(c, nullptr), 0);
    }
  }
  EXPECT_EQ(opened, 2);  // the fixture holds the first device
}

}  // namespace
}  // namespace pcomtest
