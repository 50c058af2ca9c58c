// Replies that come after their call gave up, through the emulated hub on a
// pseudo-terminal and the serial backend (a hub that takes time per command,
// or paces its bytes at 9600 baud): never taken as another call's reply, by
// one thread or many, with time-out 0, or by the next process after a client
// was killed in the middle of a transaction.
//
// Built twice: the short form here, the long one (more rounds, every late
// factor and thread count) under the stress label.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "VantroDll.h"
#include "emulator/pty_server.hpp"
#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::emu::Fault;
using vantro::emu::HubEmulator;
using vantro::emu::HubEmulatorOptions;
using Clock = std::chrono::steady_clock;

std::uint8_t RegValue(std::uint16_t reg) { return static_cast<std::uint8_t>(reg * 37 + 11); }

void FillRegisters(HubEmulator& e) {
  for (std::uint16_t r = 0; r < 64; ++r) e.SetRegister(r, RegValue(r));
}

// HubReadReg's exact transaction: the value, -1 on failure, -2 for a wrong
// value returned as success.
int ReadRegT(PCOM_ID com, std::uint16_t reg, std::uint32_t timeout, EI_ID ei) {
  const std::uint8_t addr[2] = {static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg >> 8)};
  std::uint8_t value = 0;
  if (PComCmdAndReplyT(com, 2, 2, addr, 2, &value, 1, timeout, ei) != 0) return -1;
  return value == RegValue(reg) ? value : -2;
}

void UseSerial(const std::string& path) {
  vantro::ftdi::SetBackendsForTesting({});
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", (path + "|3A170C42|QX4031X Hub").c_str(), 1);
}

void UseNothing() {
  ::unsetenv("VANTRO_SERIAL_PORTS");
  ::unsetenv("VANTRO_BACKENDS");
}

struct LateCase {
  const char* hub;
  std::uint32_t delayUs;  // time per command
  std::uint32_t baud;     // reply bytes paced; 0: at once
  unsigned threads;
  double late;            // in call time-outs
  unsigned inARow;        // late replies one after the other
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.hub << " " << c.threads << " threads, " << c.late << " time-outs late x" << c.inARow;
}

struct Tally {
  std::atomic<unsigned> ok{0}, failed{0}, wrong{0};
};

// Rounds of: `inARow` replies made late, then every thread reading registers
// until the late ones are surely in and the link had time to recover.
void RunLateCase(const LateCase& c, unsigned rounds, std::uint32_t timeoutMs, Tally& tally) {
  HubEmulatorOptions o;
  o.replyDelayUs = c.delayUs;
  o.baud = c.baud;
  vantro::emu::PtyServer server(o);
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  server.WithEmulator([](HubEmulator& e) { FillRegisters(e); });
  UseSerial(server.SlavePath());
  EI_ID ei = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = Specs(kDevType, nullptr, 1, timeoutMs);
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  const auto lateMs = static_cast<std::uint32_t>(c.late * timeoutMs);
  for (unsigned round = 0; round < rounds; ++round) {
    server.WithEmulator([&](HubEmulator& e) {
      for (unsigned i = 0; i < c.inARow; ++i) {
        Fault f;
        f.kind = Fault::Kind::Delay;
        f.delayMs = lateMs;
        f.at = 1 + i;
        e.AddFault(f);
      }
    });
    const auto until = Clock::now() + std::chrono::milliseconds(lateMs * c.inARow + 4 * timeoutMs);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        EI_ID mine = EiOpen(nullptr, 0);
        for (std::uint16_t i = 0; Clock::now() < until; ++i) {
          const int v = ReadRegT(com, static_cast<std::uint16_t>((t * 7 + i) % 64), timeoutMs, mine);
          (v >= 0 ? tally.ok : v == -1 ? tally.failed : tally.wrong).fetch_add(1);
        }
        EiClose(mine);
      });
    }
    for (auto& th : threads) th.join();
  }
  // Back in step for good: the next read is right.
  EXPECT_GE(ReadRegT(com, 5, 4 * timeoutMs, ei), 0) << EiGetId(ei);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
  UseNothing();
  server.Stop();
}

// At 9600 baud the hub's six answers that the link learns take about
// 190 ms on the wire: its calls get 300 ms.
std::uint32_t TimeoutFor(const LateCase& c) { return c.baud != 0 ? 300 : 40; }

std::vector<LateCase> LateCases(bool longForm) {
  const struct {
    const char* name;
    std::uint32_t delayUs, baud;
  } hubs[] = {{"PerCommand300us", 300, 0}, {"Baud9600", 0, 9600}};
  const std::vector<unsigned> threads = longForm ? std::vector<unsigned>{1, 2, 8} : std::vector<unsigned>{1, 8};
  std::vector<LateCase> out;
  for (const auto& h : hubs) {
    // The short form: the slow line only 1.25 time-outs late (10 are 3 s).
    const std::vector<double> lates = longForm         ? std::vector<double>{1.25, 2, 3.5, 5.5, 10}
                                      : h.baud != 0 ? std::vector<double>{1.25}
                                                    : std::vector<double>{1.25, 10};
    for (unsigned t : threads) {
      for (double l : lates) {
        for (unsigned row : {1u, 2u}) out.push_back({h.name, h.delayUs, h.baud, t, l, row});
      }
    }
  }
  return out;
}

#ifdef VANTRO_LATE_LONG
constexpr bool kLongForm = true;
constexpr unsigned kRounds = 3;
#else
constexpr bool kLongForm = false;
constexpr unsigned kRounds = 2;
#endif

class LateTable : public testing::TestWithParam<LateCase> {};

TEST_P(LateTable, NoWrongValueIsEverReturnedAsSuccess) {
  Tally tally;
  RunLateCase(GetParam(), kRounds, TimeoutFor(GetParam()), tally);
  std::printf("[ measure  ] %u right, %u failed, %u wrong\n", tally.ok.load(), tally.failed.load(),
              tally.wrong.load());
  EXPECT_EQ(tally.wrong.load(), 0u);
  EXPECT_GT(tally.ok.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateTable, testing::ValuesIn(LateCases(kLongForm)), [](const auto& info) {
  const LateCase& c = info.param;
  return std::string(c.hub) + "_" + std::to_string(c.threads) + "Threads_Late" +
         std::to_string(static_cast<int>(c.late * 100)) + "_x" + std::to_string(c.inARow);
});

#ifndef VANTRO_LATE_LONG

constexpr std::uint32_t kTimeoutMs = 60;

class LateReplies : public SerialConnection {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(server.Start(&why)) << why;
    server.WithEmulator([](HubEmulator& e) {
      for (std::uint16_t r = 0; r < 16; ++r) e.SetRegister(r, static_cast<std::uint8_t>(0xA0 + r));
    });
    OpenOver({server.SlavePath()}, Specs(kDevType, nullptr, 1, kTimeoutMs));
    ASSERT_NE(com, nullptr) << EiGetId(ei);
  }
  void TearDown() override {
    SerialConnection::TearDown();
    server.Stop();
  }
  // The register's value, or -1 when the call failed.
  int ReadReg(std::uint16_t reg) {
    const std::uint8_t addr[2] = {static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg >> 8)};
    std::uint8_t value = 0;
    return PComCmdAndReply(com, 2, 2, addr, 2, &value, 1, ei) == 0 ? value : -1;
  }

  vantro::emu::PtyServer server;
};

TEST_F(LateReplies, ALateReplyIsNeverTakenByALaterRead) {
  struct Case {
    const char* name;
    bool lateReplyArrivesFirst;  // the late reply is in before the next command goes out
  };
  const Case cases[] = {{"ArrivedBeforeTheNextCommand", true}, {"ArrivesDuringTheNextCommand", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.WithEmulator([](HubEmulator& e) {
      Fault late;
      late.kind = Fault::Kind::Delay;
      late.delayMs = kTimeoutMs + 40;
      e.AddFault(late);
    });
    EXPECT_EQ(ReadReg(0), -1);
    EXPECT_EQ(EiErrIs(ei, "PComLibErr.ReceiveTimeout"), 1) << EiGetId(ei);
    if (c.lateReplyArrivesFirst) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int wrong = 0;
    for (std::uint16_t r = 1; r <= 5; ++r) {
      const int v = ReadReg(r);
      if (v >= 0 && v != 0xA0 + r) ++wrong;
      if (r >= 2) {
        EXPECT_EQ(v, 0xA0 + r) << "register " << r << ": " << EiGetId(ei);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}


// Time-out 0 means "do not wait": such a read takes only what is there, and
// never another call's reply, also mixed with reads that do wait.
TEST(LateRepliesZero, TimeoutZeroNeverReturnsAnotherCallsReply) {
  HubEmulatorOptions o;
  o.replyDelayUs = 2000;
  vantro::emu::PtyServer server(o);
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  server.WithEmulator([](HubEmulator& e) { FillRegisters(e); });
  UseSerial(server.SlavePath());
  EI_ID ei = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = Specs(kDevType, nullptr, 1, 300);
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  int wrong = 0, waitedWrong = 0, waitedOk = 0;
  for (std::uint16_t i = 0; i < 200; ++i) {
    if (ReadRegT(com, i % 64, 0, ei) == -2) ++wrong;
    if (i % 10 == 9) {
      const int v = ReadRegT(com, static_cast<std::uint16_t>((i + 3) % 64), 300, ei);
      waitedWrong += v == -2;
      waitedOk += v >= 0;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(waitedWrong, 0);
  EXPECT_EQ(waitedOk, 20);
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
  UseNothing();
  server.Stop();
}

// A client killed by SIGKILL while its command is with the hub: its reply
// comes after another process has opened the hub, whose open works first
// time and reads its own replies.
TEST(LateRepliesKilled, TheNextProcessOpensFirstTime) {
  HubEmulatorOptions o;
  o.replyDelayUs = 200000;  // every reply 200 ms after its command
  vantro::emu::PtyServer server(o);
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  server.WithEmulator([](HubEmulator& e) { FillRegisters(e); });
  UseSerial(server.SlavePath());
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::uint64_t before = server.WithEmulator([](HubEmulator& e) { return e.RepliesSent(); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HUB_ID hub = HubOpen(nullptr, 0, nullptr);
      if (hub == nullptr) ::_exit(2);
      (void)HubReadReg(hub, 9, nullptr);  // killed while waiting for this
      ::_exit(3);
    }
    // Until the hub has the read command (its open took seven replies).
    const auto bound = Clock::now() + std::chrono::seconds(10);
    while (server.WithEmulator([](HubEmulator& e) { return e.RepliesSent(); }) < before + 8 && Clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    EI_ID ei = EiOpen(nullptr, 0);
    HUB_ID hub = HubOpen(nullptr, 0, ei);
    ASSERT_NE(hub, nullptr) << EiGetId(ei);
    EXPECT_EQ(HubReadReg(hub, 11, ei), RegValue(11)) << EiGetId(ei);
    EXPECT_EQ(HubClose(hub, ei), 0);
    EiClose(ei);
  }
  UseNothing();
  server.Stop();
}

#endif  // !VANTRO_LATE_LONG

}  // namespace
}  // namespace pcomtest
