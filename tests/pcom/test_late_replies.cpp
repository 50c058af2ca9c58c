// A reply that comes after its call gave up, through the emulated hub on a
// pseudo-terminal and the serial backend: it may be taken by at most one
// command that was sent before it arrived, and never starts a chain of
// replies delivered one command late.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "emulator/pty_server.hpp"
#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::emu::Fault;
using vantro::emu::HubEmulator;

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

TEST_F(LateReplies, ALateReplyIsTakenByAtMostOneLaterRead) {
  struct Case {
    const char* name;
    bool lateReplyArrivesFirst;  // the late reply is in before the next command goes out
    int wrongAllowed;
  };
  const Case cases[] = {{"ArrivedBeforeTheNextCommand", true, 0}, {"ArrivesDuringTheNextCommand", false, 1}};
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
    EXPECT_LE(wrong, c.wrongAllowed);
  }
}

}  // namespace
}  // namespace pcomtest
