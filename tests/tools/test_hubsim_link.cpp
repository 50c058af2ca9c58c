// The library against vantro-hubsim running as a separate process, over a
// pseudo-terminal and the serial backend: the whole path, as with hardware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "subprocess.hpp"

namespace {

using vantro::testing::Child;

class HubSim : public ::testing::Test {
 protected:
  // Starts the simulator with `args` and points the library at it.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), VANTRO_HUBSIM_PATH);
    sim_ = std::make_unique<Child>(args);
    ASSERT_GT(sim_->pid(), 0);
    std::string line;
    ASSERT_TRUE(sim_->ReadLine(line, 10000)) << "no line from vantro-hubsim";
    const std::string ports = vantro::testing::PortsSetting(line);
    ASSERT_NE(ports.find("|3A170C42|QX4031X Hub"), std::string::npos) << line;
    setenv("VANTRO_BACKENDS", "serial", 1);
    setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    ei_ = EiOpen(nullptr, 0);
    ASSERT_NE(ei_, nullptr);
  }
  HUB_ID Open() {
    HUB_ID h = HubOpen(nullptr, 0, ei_);
    EXPECT_NE(h, nullptr) << EiGetId(ei_) << " / " << EiGetMsg(ei_);
    return h;
  }
  void TearDown() override {
    if (ei_) EiClose(ei_);
    if (sim_) {
      sim_->Terminate();
      EXPECT_EQ(sim_->lastExit(), 0) << "vantro-hubsim did not stop cleanly on SIGTERM";
    }
  }
  std::string Id() const { return EiGetId(ei_); }
  std::string Msg() const { return EiGetMsg(ei_); }

  std::unique_ptr<Child> sim_;
  EI_ID ei_ = nullptr;
};

TEST_F(HubSim, EveryHubCommand) {
  Start({"--no-sample-data", "--data", "0a0b0c"});
  HUB_ID hub = Open();
  ASSERT_NE(hub, nullptr);

  char ver[256];
  ASSERT_EQ(HubGetVer(hub, ver, sizeof ver, ei_), 0);
  EXPECT_STREQ(ver, vantro::emu::kDefaultVersion);

  EXPECT_EQ(HubReadReg(hub, 0x0123, ei_), 0);
  EXPECT_EQ(HubWriteReg(hub, 0x0123, 0xAB, ei_), 0);
  EXPECT_EQ(HubWriteReg(hub, 0xFFFF, 0xFF, ei_), 0);
  EXPECT_EQ(HubReadReg(hub, 0x0123, ei_), 0xAB);
  EXPECT_EQ(HubReadReg(hub, 0xFFFF, ei_), 255);

  const std::uint8_t params[3] = {1, 2, 3};
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  std::uint8_t result[2] = {};
  ASSERT_EQ(HubRssi(hub, params, 4, result, 2, ei_), 0) << Id();
  EXPECT_EQ(std::vector<std::uint8_t>(result, result + 2), vantro::emu::RssiReply(payload));

  EXPECT_EQ(HubCal(hub, 5, ei_), 0);
  const std::uint8_t cfg[3] = {7, 8, 9};
  EXPECT_EQ(HubSetConfig(hub, cfg, 3, ei_), 0);
  EXPECT_EQ(HubSetConfig(hub, nullptr, 0, ei_), 0);

  std::uint8_t data[16] = {};
  ASSERT_EQ(HubGetData(hub, data, sizeof data, ei_), 3) << Id();
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 3), (std::vector<std::uint8_t>{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(HubGetData(hub, data, sizeof data, ei_), 0);

  EXPECT_EQ(HubClose(hub, ei_), 0);
}

TEST_F(HubSim, GenericQueriesOverThePacketLayer) {
  Start({});
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  specs.devName = "Hub";  // answered by command 122
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei_);
  ASSERT_NE(com, nullptr) << Id();
  char buf[128];
  ASSERT_EQ(PComGetDevType(com, 2, buf, sizeof buf, ei_), 0);
  EXPECT_STREQ(buf, "QX4031X");
  ASSERT_EQ(PComGetDevName(com, 2, buf, sizeof buf, ei_), 0);
  EXPECT_STREQ(buf, "Hub");
  ASSERT_EQ(PComGetDevVer(com, 2, buf, sizeof buf, ei_), 0);
  EXPECT_STREQ(buf, vantro::emu::kDefaultVersion);
  // No error raised yet: the empty error body.
  ASSERT_EQ(PComGetDevErr(com, 2, ei_), 0);
  EXPECT_EQ(Id(), "[No error information is available (not set).]");

  // An unknown command type: the packet layer passes the hub's own text.
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 100, nullptr, 0, buf, sizeof buf, ei_), -1);
  EXPECT_EQ(Id(), "HubHostInterfaceErr.4: Bad cmd type {0}.");
  EXPECT_STREQ(EiGetArgs(ei_), "100");
  // A wrong device address and a wrong length.
  EXPECT_EQ(PComCmdAndVarReply(com, 3, 2, "\x01\x02", 2, buf, sizeof buf, ei_), -1);
  EXPECT_EQ(Id(), vantro::emu::kErrBadAddress);
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 2, "\x01\x02\x03", 3, buf, sizeof buf, ei_), -1);
  EXPECT_EQ(Id(), vantro::emu::kErrBadLength);
  // The hub remembers the last one.
  ASSERT_EQ(PComGetDevErr(com, 2, ei_), 0);
  EXPECT_EQ(Id(), vantro::emu::kErrBadLength);
  EXPECT_EQ(PComClose(com, ei_), 0);
}

TEST_F(HubSim, HubErrorsGetTheLibrarysText) {
  Start({"--eeprom-uninitialised", "--fault", "error=HubHostInterfaceErr.4: Bad cmd type {0}.|200,at=10"});
  HUB_ID hub = Open();  // replies 1-7: six bring the link in step, then the version
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(HubCal(hub, 5, ei_), -1);  // reply 8
  EXPECT_EQ(Id(), "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.");
  EXPECT_EQ(HubSetConfig(hub, "\x01", 1, ei_), -1);  // reply 9
  EXPECT_EQ(EiErrIs(ei_, "EePromLibErr.1"), 1);
  EXPECT_EQ(HubReadReg(hub, 1, ei_), -1);  // reply 10: the injected error
  EXPECT_EQ(Id(), "HubHostInterfaceErr.4: The hub's host interface received a packet with an invalid command type ({0}).");
  EXPECT_EQ(Msg(), "The hub's host interface received a packet with an invalid command type (200).");
  EXPECT_STREQ(EiGetArgs(ei_), "200");
  EXPECT_EQ(HubReadReg(hub, 1, ei_), 0);  // and the hub carries on
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

TEST_F(HubSim, IncompatibleVersionIsRefusedAndThePortFreed) {
  Start({"--hub-version", "QX40317 WSN Evaluation Kit 1.0.0; CBX200"});
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.IncompatibleHubVer"), 1) << Id();
  EXPECT_EQ(Msg(),
            "The hub version (QX40317 WSN Evaluation Kit 1.0.0; CBX200) is not compatible with the version required "
            "by the hub library (QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)).");
  // The port was closed again: a second open reaches the hub again.
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.IncompatibleHubVer"), 1) << Id();
}

TEST_F(HubSim, BoardModelIsRequired) {
  Start({"--hub-version", "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); cbx200"});
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.IncompatibleBoardModel"), 1) << Id();
}

TEST_F(HubSim, DroppedReplyTimesOutAndTheNextCommandWorks) {
  Start({"--fault", "drop,at=8"});
  HUB_ID hub = Open();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(HubWriteReg(hub, 9, 0x42, ei_), -1);  // carried out, reply lost
  EXPECT_EQ(Id(), "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.");
  EXPECT_EQ(HubReadReg(hub, 9, ei_), 0x42) << Id();
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

TEST_F(HubSim, CutReplyTimesOut) {
  Start({"--fault", "cut=3,at=8"});
  HUB_ID hub = Open();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(HubReadReg(hub, 9, ei_), -1);
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.ReceiveTimeout"), 1) << Id();
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

}  // namespace
