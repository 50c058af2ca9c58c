// The link under load, through the emulated hub on a pseudo-terminal and the
// serial backend: late replies with many threads, and many threads sharing
// one hub. Each prints its figures as a "[ measure  ]" line.
//
// Lengths: VANTRO_STRESS_SECONDS per test (2 in the default run; the full
// run is VANTRO_STRESS_SECONDS=30). VANTRO_STRESS_TIMEOUT_MS sets the shared
// hub's time-out (500; the library's default is 5000).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "emulator/pty_server.hpp"
#include "stress_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vantro::emu::Fault;
using vantro::emu::HubEmulator;

class OverEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(server.Start(&why)) << why;
    ::setenv("VANTRO_BACKENDS", "serial", 1);
    ::setenv("VANTRO_SERIAL_PORTS", (server.SlavePath() + "|3A170C42|QX4031X Hub").c_str(), 1);
    server.WithEmulator([](HubEmulator& e) {
      for (std::uint32_t r = 0; r < 256; ++r) e.SetRegister(static_cast<std::uint16_t>(r), static_cast<std::uint8_t>(r));
    });
  }
  void TearDown() override {
    ::unsetenv("VANTRO_SERIAL_PORTS");
    ::unsetenv("VANTRO_BACKENDS");
    server.Stop();
  }
  std::chrono::seconds Length() const { return std::chrono::seconds(stress::Count("VANTRO_STRESS_SECONDS", 2)); }

  vantro::emu::PtyServer server;
};

// 8 threads read registers whose value is their address while the hub
// delays one reply in 300 beyond the call's time-out. A late reply can be
// taken by at most one later command, so wrong values stay at or below the
// time-outs; once a late reply was read as the next command's answer, and
// every later command took its predecessor's.
TEST_F(OverEmulator, WrongValuesUnderTheDelayFaultStayBelowTheTimeouts) {
  constexpr std::uint32_t kTimeoutMs = 50;
  server.WithEmulator([](HubEmulator& e) {
    Fault late;
    late.kind = Fault::Kind::Delay;
    late.delayMs = kTimeoutMs + 30;
    late.every = 300;
    e.AddFault(late);
  });
  EI_ID ei = EiOpen(nullptr, 0);
  PCOM_SPECS s = stress::Specs();
  s.defTimeout = kTimeoutMs;
  PCOM_ID com = PComOpen(&s, sizeof s, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);

  std::atomic<long> calls{0}, wrong{0}, timeouts{0}, otherFailures{0};
  const auto end = Clock::now() + Length();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      EI_ID mine = EiOpen(nullptr, 0);
      for (std::uint32_t i = 0; Clock::now() < end; ++i) {
        const std::uint8_t reg = static_cast<std::uint8_t>(t * 32 + i % 32);
        const std::uint8_t addr[2] = {reg, 0};
        std::uint8_t value = 0;
        ++calls;
        if (PComCmdAndReply(com, 2, 2, addr, 2, &value, 1, mine) == 0) {
          if (value != reg) ++wrong;
        } else if (EiErrIs(mine, "PComLibErr.ReceiveTimeout")) {
          ++timeouts;
        } else if (!EiErrIs(mine, "PComLibErr.FailedToWaitForSem")) {
          ++otherFailures;  // lock waits give up while a late reply is awaited
        }
      }
      EiClose(mine);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("[ measure  ] delay fault, 8 threads, %lld s: %ld calls, %ld wrong values, %ld time-outs\n",
              static_cast<long long>(Length().count()), calls.load(), wrong.load(), timeouts.load());
  EXPECT_LE(wrong.load(), timeouts.load());
  EXPECT_EQ(otherFailures.load(), 0);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
}

// 64 and 128 threads share one hub while a transaction takes well under a
// millisecond: served in turn, each waits for at most the transactions queued
// before it, far below the 500 ms time-out, so no call may give up on the
// connection lock. With an unfair lock, a thread could lose every hand-over
// for its whole wait.
TEST_F(OverEmulator, ManyThreadsOnOneHubAllGetTheirTurn) {
  const auto kTimeoutMs = static_cast<std::uint32_t>(stress::Count("VANTRO_STRESS_TIMEOUT_MS", 500));
  for (const int n : {64, 128}) {
    SCOPED_TRACE(n);
    EI_ID ei = EiOpen(nullptr, 0);
    PCOM_SPECS s = stress::Specs();
    s.defTimeout = kTimeoutMs;
    PCOM_ID com = PComOpen(&s, sizeof s, ei);
    ASSERT_NE(com, nullptr) << EiGetId(ei);
    std::atomic<long> calls{0}, lockFailures{0}, otherFailures{0};
    std::atomic<long long> slowestUs{0};
    const auto end = Clock::now() + Length();
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        EI_ID mine = EiOpen(nullptr, 0);
        const std::uint8_t reg = static_cast<std::uint8_t>(t);
        const std::uint8_t addr[2] = {reg, 0};
        while (Clock::now() < end) {
          const auto start = Clock::now();
          std::uint8_t value = 0;
          const bool ok = PComCmdAndReply(com, 2, 2, addr, 2, &value, 1, mine) == 0 && value == reg;
          const long long us =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          long long seen = slowestUs.load();
          while (us > seen && !slowestUs.compare_exchange_weak(seen, us)) {
          }
          ++calls;
          if (ok) continue;
          if (EiErrIs(mine, "PComLibErr.FailedToWaitForSem")) {
            ++lockFailures;
          } else {
            ++otherFailures;
          }
        }
        EiClose(mine);
      });
    }
    for (auto& th : threads) th.join();
    std::printf("[ measure  ] %d threads on one hub, %u ms time-out, %lld s: %ld calls, %ld lock time-outs, slowest call %.1f ms\n",
                n, kTimeoutMs, static_cast<long long>(Length().count()), calls.load(), lockFailures.load(),
                static_cast<double>(slowestUs.load()) / 1000.0);
    EXPECT_EQ(lockFailures.load(), 0);
    EXPECT_EQ(otherFailures.load(), 0);
    EXPECT_EQ(PComClose(com, ei), 0);
    EiClose(ei);
  }
}

}  // namespace
