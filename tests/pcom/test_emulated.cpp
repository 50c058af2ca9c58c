// The packet layer against the emulated hub, through the test backend.
#include <memory>

#include "emulator/hub_emulator.hpp"
#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::emu::HubEmulator;
using vantro::testing::PollingModel;

class Emulated : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    backend.AddDevice({kUsbId, kDevType});  // answers nothing: skipped by the name test
    dev = backend.AddDevice({kUsbId, kDevType});
    backend.SetModel(dev, std::make_shared<PollingModel<HubEmulator>>(hub));
    backend.SetTimeoutWaitCap(300);  // replies that fall due later are waited for (up to 300 ms)
    const PCOM_SPECS s = Specs(kDevType, "Hub");
    com = PComOpen(&s, sizeof s, ei);
    ASSERT_NE(com, nullptr) << EiGetId(ei);
  }
  void TearDown() override {
    if (com != nullptr) {
      EXPECT_EQ(PComClose(com, ei), 0);
    }
    Base::TearDown();
  }

  HubEmulator hub;
  int dev = -1;
  PCOM_ID com = nullptr;
};

TEST_F(Emulated, IdentityQueries) {
  EXPECT_TRUE(backend.IsOpen(dev));
  char buf[128];
  ASSERT_EQ(PComGetDevType(com, 2, buf, sizeof buf, ei), 0) << EiGetId(ei);
  EXPECT_STREQ(buf, "QX4031X");
  ASSERT_EQ(PComGetDevVer(com, 2, buf, sizeof buf, ei), 0) << EiGetId(ei);
  EXPECT_STREQ(buf, vantro::emu::kDefaultVersion);
}

TEST_F(Emulated, HubErrorsArriveAsTheHubSentThem) {
  // A command for another address is answered with the hub's own error.
  std::uint8_t reg = 0;
  EXPECT_EQ(PComCmdAndReply(com, 5, 2, "\x00\x00", 2, &reg, 1, ei), -1);
  EXPECT_STREQ(EiGetId(ei), vantro::emu::kErrBadAddress);
  // The register read itself works.
  hub.SetRegister(0x0102, 0x5A);
  EXPECT_EQ(PComCmdAndReply(com, 2, 2, "\x02\x01", 2, &reg, 1, ei), 0) << EiGetId(ei);
  EXPECT_EQ(reg, 0x5A);
}

TEST_F(Emulated, LateReplyIsWaitedForWithinTheTimeout) {
  vantro::emu::Fault late;
  late.kind = vantro::emu::Fault::Kind::Delay;
  late.delayMs = 50;
  hub.AddFault(late);
  char buf[16];
  EXPECT_EQ(PComGetDevName(com, 2, buf, sizeof buf, ei), 0) << EiGetId(ei);
  EXPECT_STREQ(buf, "Hub");
}

}  // namespace
}  // namespace pcomtest
