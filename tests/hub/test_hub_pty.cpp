// The hub layer end to end: the emulated hub on a pseudo-terminal, reached
// through the serial backend as a real bridge's ttyUSB port would be.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "VantroDll.h"
#include "emulator/pty_server.hpp"

namespace {

class HubPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(server_.Start(&why)) << why;
    const std::string ports = server_.SlavePath() + "|3A170C42|QX4031X Hub";
    setenv("VANTRO_BACKENDS", "serial", 1);
    setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    ei_ = EiOpen(nullptr, 0);
  }
  void TearDown() override {
    EiClose(ei_);
    unsetenv("VANTRO_SERIAL_PORTS");
    unsetenv("VANTRO_BACKENDS");
    server_.Stop();
  }
  vantro::emu::PtyServer server_;
  EI_ID ei_ = nullptr;
};

TEST_F(HubPtyTest, OpenCommandsTranslatedErrorAndClose) {
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetId(ei_);
  char ver[256];
  ASSERT_EQ(HubGetVer(hub, ver, sizeof ver, ei_), 0) << EiGetId(ei_);
  EXPECT_NE(std::string(ver).find("CBX200"), std::string::npos);

  EXPECT_EQ(HubWriteReg(hub, 0x0123, 0xAB, ei_), 0) << EiGetId(ei_);
  EXPECT_EQ(HubReadReg(hub, 0x0123, ei_), 0xAB) << EiGetId(ei_);
  EXPECT_EQ(server_.WithEmulator([](vantro::emu::HubEmulator& e) { return e.Register(0x0123); }), 0xAB);

  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t rssi[2];
  EXPECT_EQ(HubRssi(hub, params, 4, rssi, sizeof rssi, ei_), 0) << EiGetId(ei_);
  EXPECT_EQ(HubCal(hub, 5, ei_), 0) << EiGetId(ei_);
  const std::uint8_t cfg[3] = {7, 8, 9};
  EXPECT_EQ(HubSetConfig(hub, cfg, 3, ei_), 0) << EiGetId(ei_);
  std::uint8_t data[64];
  EXPECT_GE(HubGetData(hub, data, sizeof data, ei_), 0) << EiGetId(ei_);

  // The hub refuses calibration with its own text; the library gives its own.
  server_.WithEmulator([](vantro::emu::HubEmulator& e) { e.SetEepromInitialised(false); });
  EXPECT_EQ(HubCal(hub, 5, ei_), -1);
  EXPECT_STREQ(EiGetId(ei_), "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.");

  EXPECT_EQ(HubClose(hub, ei_), 0);
  EXPECT_EQ(HubReadReg(hub, 0x0123, ei_), -1);
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.InvalidHubId"), 1);
  // The port was released: the next open takes it again.
  hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetId(ei_);
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

TEST_F(HubPtyTest, RefusedVersionReleasesThePort) {
  server_.WithEmulator([](vantro::emu::HubEmulator& e) {
    e.SetVersion("QX40317 WSN Evaluation Kit 1.0.0; CBX200");
  });
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.IncompatibleHubVer"), 1) << EiGetId(ei_);
  server_.WithEmulator([](vantro::emu::HubEmulator& e) { e.SetVersion(vantro::emu::kDefaultVersion); });
  HUB_ID hub = HubOpen(nullptr, 0, ei_);
  ASSERT_NE(hub, nullptr) << EiGetId(ei_);
  EXPECT_EQ(HubClose(hub, ei_), 0);
}

}  // namespace
