// A Windows program that links VantroDll_1_X_X.dll (through its import
// library) runs every hub command against vantro-hubsim, through both
// Windows backends: the COM port, and the D2XX pass-through with the
// stand-in FTD2XX.dll beside this program. It also prints the round trip of
// one register read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "win_test_util.hpp"

namespace {

class HubThroughDll : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string com = vantro::wintest::HubCom();
    if (com.empty()) GTEST_SKIP() << "no hub (run through with-hubsim.sh)";
    const std::string backend = GetParam();
    vantro::wintest::SetEnv("VANTRO_BACKENDS", backend);
    vantro::wintest::SetEnv(backend == "d2xx" ? "VANTRO_STANDIN_D2XX" : "VANTRO_SERIAL_PORTS",
                            com + "|3A170C42|QX4031X Hub");
    ei_ = EiOpen(nullptr, 0);
    ASSERT_NE(ei_, nullptr);
    hub_ = HubOpen(nullptr, 0, ei_);
    ASSERT_NE(hub_, nullptr) << EiGetId(ei_) << " / " << EiGetMsg(ei_);
  }
  void TearDown() override {
    if (hub_ != nullptr) {
      EXPECT_EQ(HubClose(hub_, ei_), 0);
    }
    if (ei_ != nullptr) EiClose(ei_);
    for (const char* v : {"VANTRO_BACKENDS", "VANTRO_SERIAL_PORTS", "VANTRO_STANDIN_D2XX"}) {
      vantro::wintest::UnsetEnv(v);
    }
  }
  std::string Id() const { return EiGetId(ei_); }

  EI_ID ei_ = nullptr;
  HUB_ID hub_ = nullptr;
};

TEST_P(HubThroughDll, EveryHubCommand) {
  char ver[256];
  ASSERT_EQ(HubGetVer(hub_, ver, sizeof ver, ei_), 0) << Id();
  EXPECT_STREQ(ver, vantro::emu::kDefaultVersion);

  EXPECT_EQ(HubReadReg(hub_, 0x0123, ei_), 0);
  EXPECT_EQ(HubWriteReg(hub_, 0x0123, 0xAB, ei_), 0);
  EXPECT_EQ(HubReadReg(hub_, 0x0123, ei_), 0xAB);

  const std::uint8_t params[3] = {1, 2, 3};
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  std::uint8_t result[2] = {};
  ASSERT_EQ(HubRssi(hub_, params, 4, result, 2, ei_), 0) << Id();
  EXPECT_EQ(std::vector<std::uint8_t>(result, result + 2), vantro::emu::RssiReply(payload));

  EXPECT_EQ(HubCal(hub_, 5, ei_), 0) << Id();
  const std::uint8_t cfg[3] = {7, 8, 9};
  EXPECT_EQ(HubSetConfig(hub_, cfg, 3, ei_), 0) << Id();

  std::uint8_t data[16] = {};
  ASSERT_EQ(HubGetData(hub_, data, sizeof data, ei_), 3) << Id();
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 3), (std::vector<std::uint8_t>{0x0a, 0x0b, 0x0c}));

  // A hub error comes back whole, through the DLL's own error record.
  EXPECT_EQ(HubReadReg(nullptr, 0, ei_), -1);
  EXPECT_EQ(EiGroupIs(ei_, "HubLibErr"), 1) << Id();
}

TEST_P(HubThroughDll, RoundTrip) {
  constexpr int kReads = 200;
  ASSERT_EQ(HubReadReg(hub_, 1, ei_), 0) << Id();  // warm
  const double t0 = vantro::wintest::NowMs();
  for (int i = 0; i < kReads; ++i) ASSERT_GE(HubReadReg(hub_, 1, ei_), 0) << Id();
  const double us = (vantro::wintest::NowMs() - t0) * 1000.0 / kReads;
  std::printf("round trip (HubReadReg, %s backend, Wine): %.1f us\n", GetParam(), us);
  RecordProperty("round_trip_us", static_cast<int>(us));
}

// The packet layer straight through the DLL: a named open probes the
// device, and the generic queries answer.
TEST_P(HubThroughDll, GenericQueriesOnASecondConnectionAfterClose) {
  ASSERT_EQ(HubClose(hub_, ei_), 0);
  hub_ = nullptr;
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  specs.devName = "Hub";
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei_);
  ASSERT_NE(com, nullptr) << Id();
  char buf[128];
  ASSERT_EQ(PComGetDevType(com, 2, buf, sizeof buf, ei_), 0) << Id();
  EXPECT_STREQ(buf, "QX4031X");
  ASSERT_EQ(PComGetDevVer(com, 2, buf, sizeof buf, ei_), 0) << Id();
  EXPECT_STREQ(buf, vantro::emu::kDefaultVersion);
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 100, nullptr, 0, buf, sizeof buf, ei_), -1);
  EXPECT_EQ(Id(), "HubHostInterfaceErr.4: Bad cmd type {0}.");
  EXPECT_STREQ(EiGetMsg(ei_), "Bad cmd type 100.");
  // The hub is taken: a second open finds nothing free.
  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei_), nullptr);
  EXPECT_EQ(Id(), "PComLibErr.CouldNotFindNamedDev: Could not find device type \"{0}\" named \"{1}\".");
  EXPECT_EQ(PComClose(com, ei_), 0);
  EXPECT_EQ(PComClose(com, ei_), -1);
}

INSTANTIATE_TEST_SUITE_P(Backends, HubThroughDll, ::testing::Values("serial", "d2xx"));

// What reached the vendor's calls: the latency timer and flow control of
// the open, and the time-outs.
TEST(D2xxPassThrough, PassesTheOpenSettings) {
  const std::string com = vantro::wintest::HubCom();
  if (com.empty()) GTEST_SKIP() << "no hub (run through with-hubsim.sh)";
  vantro::wintest::SetEnv("VANTRO_BACKENDS", "d2xx");
  vantro::wintest::SetEnv("VANTRO_STANDIN_D2XX", com + "|3A170C42|QX4031X Hub");
  EI_ID ei = EiOpen(nullptr, 0);
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  ASSERT_NE(hub, nullptr) << EiGetId(ei);
  HMODULE standin = ::GetModuleHandleA("FTD2XX.dll");
  ASSERT_NE(standin, nullptr) << "the library did not load FTD2XX.dll";
  auto calls = reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(::GetProcAddress(standin, "StandInCalls")));
  ASSERT_NE(calls, nullptr);
  const std::string log = calls();
  EXPECT_NE(log.find("FT_SetTimeouts 2000 2000\n"), std::string::npos) << log;  // probing
  EXPECT_NE(log.find("FT_SetTimeouts 5000 5000\n"), std::string::npos) << log;  // the hub's default
  EXPECT_NE(log.find("FT_SetLatencyTimer 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FT_SetFlowControl 0x0100 0 0\n"), std::string::npos) << log;
  EXPECT_EQ(HubClose(hub, ei), 0);
  EiClose(ei);
  vantro::wintest::UnsetEnv("VANTRO_STANDIN_D2XX");
  vantro::wintest::UnsetEnv("VANTRO_BACKENDS");
}

}  // namespace
