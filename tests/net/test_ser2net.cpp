// The net backend against the real ser2net: vantro-hubsim serves the hub on
// a pseudo-terminal, ser2net serves that terminal on a localhost port (raw,
// or telnet with COM-PORT), and the library reaches it through HubOpen.
// Each test starts its own simulator and ser2net and stops them by pid.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "protocol/wire.hpp"
#include "tests/net/ser2net_rig.hpp"
#include "tests/tools/subprocess.hpp"

namespace {

using vantro::testing::Child;
using vantro::testing::FindSer2net;
using vantro::testing::FreePort;
using vantro::testing::Ser2net;
using Clock = std::chrono::steady_clock;

struct Hubsim {
  explicit Hubsim(std::vector<std::string> args) {
    args.insert(args.begin(), VANTRO_HUBSIM_PATH);
    child = std::make_unique<Child>(args);
    std::string line;
    if (child->pid() > 0 && child->ReadLine(line, 5000)) {
      const std::string ports = vantro::testing::PortsSetting(line);
      pty = ports.substr(0, ports.find('|'));
    }
  }
  std::unique_ptr<Child> child;
  std::string pty;
};

std::string Entry(bool telnet, const std::string& host, int port) {
  return std::string(telnet ? "rfc2217://" : "tcp://") + host + ":" + std::to_string(port) + "|3A170C42|QX4031X Hub";
}

// Sets SO_SNDBUF on this process's connection to 127.0.0.1:`port`.
bool ShrinkSendBuffer(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    const int small = 4096;
    done = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }
  ::closedir(dir);
  return done;
}

class Ser2netTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    exe_ = FindSer2net();
    if (exe_.empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    ei_ = EiOpen(nullptr, 0);
    setenv("VANTRO_BACKENDS", "net", 1);
  }
  void TearDown() override {
    unsetenv("VANTRO_SERIAL_PORTS");
    unsetenv("VANTRO_BACKENDS");
    if (ei_ != nullptr) EiClose(ei_);
  }

  bool Telnet() const { return GetParam(); }

  // The hub's connection through the packet layer alone.
  PCOM_ID OpenCom() {
    PCOM_SPECS specs;
    PComInitSpecs(&specs, sizeof specs);
    specs.usbId = 0x3A170C42;
    specs.devType = "QX4031X Hub";
    return PComOpen(&specs, sizeof specs, ei_);
  }

  // Starts the simulator with `args` and ser2net in front of it, and points
  // the setting at it.
  void Serve(std::vector<std::string> args, const std::string& host = "127.0.0.1", bool kickolduser = false) {
    sim_ = std::make_unique<Hubsim>(std::move(args));
    ASSERT_FALSE(sim_->pty.empty()) << "vantro-hubsim gave no terminal";
    port_ = FreePort();
    std::string why;
    vantro::testing::Ser2netPort port{sim_->pty, Telnet(), port_};
    port.kickolduser = kickolduser;
    ASSERT_TRUE(ser2net_.Start(exe_, {port}, &why)) << why;
    setenv("VANTRO_SERIAL_PORTS", Entry(Telnet(), host, port_).c_str(), 1);
  }

  std::string exe_;
  EI_ID ei_ = nullptr;
  std::unique_ptr<Hubsim> sim_;
  Ser2net ser2net_;
  int port_ = 0;
};

// Every hub command, with 0xFF in addresses, values, parameters and replies:
// telnet must escape it one way and unescape it the other.
TEST_P(Ser2netTest, EveryHubCommand) {
  // 0xFF is telnet's escape; CR followed by NUL or LF is what a telnet peer
  // outside binary mode would rewrite.
  const std::vector<std::uint8_t> queued = {0xFF, 0x00, 0xFF, 0xFF, 0x41, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0x0D};
  ASSERT_NO_FATAL_FAILURE(
      Serve({"--no-sample-data", "--data", "ff00ffff41ff0d000d0a0d"}, Telnet() ? "localhost" : "127.0.0.1"));
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);

  char ver[256];
  ASSERT_EQ(HubGetVer(hub, ver, sizeof ver, ei_), 0) << EiGetMsg(ei_);
  EXPECT_STREQ(ver, vantro::emu::kDefaultVersion);

  for (const std::uint16_t reg : {0xFFFF, 0x00FF, 0xFF00, 0x0A0D, 0x000D}) {
    for (const std::uint8_t value : {0xFF, 0x00, 0x0D}) {
      ASSERT_EQ(HubWriteReg(hub, reg, value, ei_), 0) << EiGetMsg(ei_);
      EXPECT_EQ(HubReadReg(hub, reg, ei_), value) << reg;
    }
  }

  const std::uint8_t params[3] = {0xFF, 0xFF, 0x00};
  const std::uint8_t payload[4] = {0xFF, 0xFF, 0x00, 0xFF};
  std::uint8_t rssi[2] = {};
  ASSERT_EQ(HubRssi(hub, params, 0xFF, rssi, sizeof rssi, ei_), 0) << EiGetMsg(ei_);
  EXPECT_EQ(std::vector<std::uint8_t>(rssi, rssi + 2), vantro::emu::RssiReply(payload));

  EXPECT_EQ(HubCal(hub, 0xFF, ei_), 0) << EiGetMsg(ei_);
  const std::uint8_t config[3] = {0xFF, 0x0D, 0x00};
  EXPECT_EQ(HubSetConfig(hub, config, sizeof config, ei_), 0) << EiGetMsg(ei_);

  std::uint8_t data[64] = {};
  const std::int32_t n = HubGetData(hub, data, sizeof data, ei_);
  ASSERT_EQ(n, static_cast<std::int32_t>(queued.size())) << EiGetMsg(ei_);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), queued);

  EXPECT_EQ(HubClose(hub, ei_), 0);
  // The port is free again for the next open.
  hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

// The emulator's error replies reach the caller as the hub sent them (and
// as the hub layer translates them).
TEST_P(Ser2netTest, ErrorReplies) {
  ASSERT_NO_FATAL_FAILURE(Serve({"--eeprom-uninitialised"}));
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);
  EXPECT_EQ(HubCal(hub, 1, ei_), -1);
  EXPECT_STREQ(EiGetId(ei_), "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.");
  EXPECT_EQ(HubClose(hub, ei_), 0);

  PCOM_ID com = OpenCom();
  ASSERT_NE(com, nullptr) << EiGetMsg(ei_);
  std::uint8_t reply[16];
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 99, nullptr, 0, reply, sizeof reply, ei_), -1);
  EXPECT_STREQ(EiGetId(ei_), vantro::emu::kErrBadCmdType);
  EXPECT_STREQ(EiGetArgs(ei_), "99");
  // The link is still in step after the error.
  EXPECT_EQ(PComGetDevErr(com, 2, ei_), 0) << EiGetMsg(ei_);
  EXPECT_EQ(PComClose(com, ei_), 0);
}

// A reply that comes after its call gave up is never taken as the next
// call's: the link is brought back in step first, raw and telnet alike.
// (Replies 1-6 bring the fresh link in step; reply 7 is the late one.)
TEST_P(Ser2netTest, LateReplyIsNotTheNextCallsReply) {
  ASSERT_NO_FATAL_FAILURE(Serve({"--fault", "delay=400,at=7"}));
  PCOM_ID com = OpenCom();
  ASSERT_NE(com, nullptr) << EiGetMsg(ei_);
  const std::uint8_t reg[2] = {0x10, 0x00};
  std::uint8_t value = 0;
  EXPECT_EQ(PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 100, ei_), -1);
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.ReceiveTimeout"), 1) << EiGetMsg(ei_);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the late reply has come by now
  char ver[256];
  ASSERT_EQ(PComGetDevVer(com, 2, ver, sizeof ver, ei_), 0) << EiGetMsg(ei_);
  EXPECT_STREQ(ver, vantro::emu::kDefaultVersion);
  EXPECT_EQ(PComClose(com, ei_), 0);
}

// Replies that come after their call gave up, while the next call already
// waits: nothing in the stream marks whose reply it is (a telnet purge
// cannot catch a reply the hub had not sent yet), so only the link's own
// resynchronisation keeps every later value right.
TEST_P(Ser2netTest, LateRepliesWhileTheNextCallWaits) {
  ASSERT_NO_FATAL_FAILURE(Serve({"--fault", "delay=250,every=3"}));
  PCOM_ID com = OpenCom();
  ASSERT_NE(com, nullptr) << EiGetMsg(ei_);
  for (std::uint8_t r = 0; r < 8; ++r) {
    const std::uint8_t write[4] = {r, 0, static_cast<std::uint8_t>(0xA0 + r), 0};
    ASSERT_EQ(PComCmdAndReplyT(com, 2, 3, write, sizeof write, nullptr, 0, 1000, ei_), 0) << EiGetMsg(ei_);
  }
  int wrong = 0, right = 0;
  for (int i = 0; i < 24; ++i) {
    const std::uint8_t r = static_cast<std::uint8_t>(i % 8);
    const std::uint8_t reg[2] = {r, 0};
    std::uint8_t value = 0;
    if (PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 200, ei_) != 0) continue;
    (value == 0xA0 + r ? right : wrong) += 1;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(right, 0);
  EXPECT_EQ(PComClose(com, ei_), 0);
}

// The server stops reading (ser2net stopped) until the library's send
// buffers are full and its purge requests find no room; once it reads
// again, calls on the same connection get their own replies. A purge that
// never went out is not waited for.
TEST_P(Ser2netTest, StalledServerResumes) {
  if (!Telnet()) GTEST_SKIP() << "purge requests and their answers are telnet's";
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  PCOM_ID com = OpenCom();
  ASSERT_NE(com, nullptr) << EiGetMsg(ei_);
  const std::uint8_t write[4] = {0x34, 0x12, 0x5A, 0};
  ASSERT_EQ(PComCmdAndReplyT(com, 2, 3, write, sizeof write, nullptr, 0, 1000, ei_), 0) << EiGetMsg(ei_);
  const std::uint8_t reg[2] = {0x34, 0x12};
  std::uint8_t value = 0;

  // The library's socket to ser2net gets a small send buffer, so that a
  // stall comes after kilobytes, not after the megabytes that the kernel
  // would otherwise buffer (and that would take long to drain).
  ASSERT_TRUE(ShrinkSendBuffer(port_));
  ASSERT_TRUE(ser2net_.Pause(true));
  // Large commands until the kernel takes no more (a send time-out), then
  // more of them than the port has room to queue purge requests for. The
  // first command is the largest there is: once it goes unanswered the link
  // is out of step and sends only its small markers, and loopback's window
  // with the shrunk send buffer holds about 60 kB, so a smaller one could
  // fit whole and the stall never come.
  const std::vector<std::uint8_t> big(vantro::wire::kMaxLength, 0x11);
  int full = 0;
  for (int i = 0; i < 2000 && full < 250; ++i) {
    (void)PComCmdAndReplyT(com, 2, 6, big.data(), static_cast<std::uint32_t>(big.size()), nullptr, 0, 5, ei_);
    if (full != 0 || EiErrIs(ei_, "PComLibErr.SendTimeout") == 1) ++full;
  }
  EXPECT_EQ(full, 250) << EiGetMsg(ei_);
  ASSERT_TRUE(ser2net_.Pause(false));

  // What was queued drains and the hub works through it; then every call
  // is right again.
  const auto end = Clock::now() + std::chrono::seconds(30);
  bool back = false;
  while (!back && Clock::now() < end) {
    value = 0;
    back = PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 300, ei_) == 0 && value == 0x5A;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a quiet line ends a cut packet
  }
  ASSERT_TRUE(back) << EiGetMsg(ei_);
  for (int i = 0; i < 5; ++i) {
    value = 0;
    EXPECT_EQ(PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 1000, ei_), 0) << EiGetMsg(ei_);
    EXPECT_EQ(value, 0x5A);
  }
  EXPECT_EQ(PComClose(com, ei_), 0);
}

// ser2net ends while a call waits for its reply: the call fails at once
// with an I/O error (not at its time-out), close works, and an open after
// ser2net is back works.
TEST_P(Ser2netTest, ServerStoppedInTheMiddleOfATransaction) {
  // Replies 1-7 answer HubOpen (six bring the link in step, then the
  // version query); reply 8 never comes.
  ASSERT_NO_FATAL_FAILURE(Serve({"--fault", "drop,at=8"}));
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ser2net_.Stop();
  });
  const auto start = Clock::now();
  EXPECT_EQ(HubReadReg(hub, 1, ei_), -1);
  const auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.FailedFtRead"), 1) << EiGetMsg(ei_);
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // the call's time-out is 5000 ms
  EXPECT_EQ(HubClose(hub, ei_), 0);

  // Nobody listens now: the open fails at once.
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.CouldNotFindDev"), 1) << EiGetMsg(ei_);

  std::string why;
  ASSERT_TRUE(ser2net_.Start(exe_, {{sim_->pty, Telnet(), port_}}, &why)) << why;
  hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);
  EXPECT_EQ(HubWriteReg(hub, 2, 0xFF, ei_), 0) << EiGetMsg(ei_);
  EXPECT_EQ(HubReadReg(hub, 2, ei_), 0xFF) << EiGetMsg(ei_);
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

// One port, two users (named two ways, so that one process can be both, as
// two machines would). By default ser2net refuses the second; with
// kickolduser the second gets the port, and the first one's next call
// fails at once with an I/O error.
TEST_P(Ser2netTest, SecondUser) {
  for (const bool kick : {false, true}) {
    SCOPED_TRACE(kick ? "kickolduser" : "default");
    ASSERT_NO_FATAL_FAILURE(Serve({}, "127.0.0.1", kick));
    const std::string ports = Entry(Telnet(), "127.0.0.1", port_) + ";" + Entry(Telnet(), "localhost", port_);
    setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    HUB_ID first = HubOpen(nullptr, 0, ei_);
    ASSERT_NE(first, nullptr) << EiGetMsg(ei_);
    HUB_ID second = HubOpen(nullptr, 0, ei_);
    if (!kick) {
      EXPECT_EQ(second, nullptr);
      // Telnet sees the refusal in the negotiation; raw TCP gets ser2net's
      // refusal text as if the device had sent it.
      if (Telnet()) {
        EXPECT_EQ(EiErrIs(ei_, "PComLibErr.CouldNotFindDev"), 1) << EiGetMsg(ei_);
      }
      EXPECT_EQ(HubReadReg(first, 1, ei_), 0) << EiGetMsg(ei_);
    } else {
      ASSERT_NE(second, nullptr) << EiGetMsg(ei_);
      EXPECT_EQ(HubReadReg(second, 1, ei_), 0) << EiGetMsg(ei_);
      const auto start = Clock::now();
      EXPECT_EQ(HubReadReg(first, 1, ei_), -1);
      EXPECT_EQ(EiErrIs(ei_, "PComLibErr.FailedFtRead"), 1) << EiGetMsg(ei_);
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));  // the call's time-out is 5000 ms
      EXPECT_EQ(HubClose(second, ei_), 0);
    }
    EXPECT_EQ(HubClose(first, ei_), 0);
    ser2net_.Stop();
  }
}

// An entry nobody listens on is skipped, and the open goes on to the next.
TEST_P(Ser2netTest, RefusedEntryIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  const std::string good = std::getenv("VANTRO_SERIAL_PORTS");
  const std::string ports = Entry(Telnet(), "127.0.0.1", FreePort()) + ";" + good;
  setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
  const auto start = Clock::now();
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetMsg(ei_);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Ser2netTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rfc2217" : "RawTcp"; });

}  // namespace
