// The COM port backend against vantro-hubsim (a Linux process behind a
// mapped COM port, see with-hubsim.sh): the FT_Read/FT_Write contract the
// packet layer relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/hub_emulator.hpp"
#include "device/ftd2xx.hpp"
#include "win_test_util.hpp"

namespace {

namespace ft = vantro::ftdi;
using vantro::wintest::NowMs;

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = vantro::wintest::HubCom();
    if (com_.empty()) GTEST_SKIP() << "no hub (run through with-hubsim.sh)";
    vantro::wintest::SetEnv("VANTRO_BACKENDS", "serial");
    vantro::wintest::SetEnv("VANTRO_SERIAL_PORTS", com_ + "|3A170C42|QX4031X Hub");
    ft::DWORD n = 0;
    ASSERT_EQ(ft::FT_CreateDeviceInfoList(&n), ft::FT_OK);
    ASSERT_GE(n, 1u);
    ft::FT_DEVICE_LIST_INFO_NODE nodes[16] = {};
    ft::DWORD filled = n < 16 ? n : 16;
    ASSERT_EQ(ft::FT_GetDeviceInfoList(nodes, &filled), ft::FT_OK);
    const ft::FT_DEVICE_LIST_INFO_NODE& last = nodes[filled - 1];  // the named port comes last
    EXPECT_EQ(last.ID, 0x3A170C42u);
    EXPECT_STREQ(last.Description, "QX4031X Hub");
    ASSERT_EQ(ft::FT_Open(static_cast<int>(filled - 1), &h_), ft::FT_OK);
  }
  void TearDown() override {
    if (h_ != nullptr) ft::FT_Close(h_);
    vantro::wintest::UnsetEnv("VANTRO_SERIAL_PORTS");
    vantro::wintest::UnsetEnv("VANTRO_BACKENDS");
  }
  void Send(const unsigned char* bytes, ft::DWORD n) {
    ft::DWORD done = 0;
    ASSERT_EQ(ft::FT_Write(h_, bytes, n, &done), ft::FT_OK);
    ASSERT_EQ(done, n);
  }

  std::string com_;
  ft::FT_HANDLE h_ = nullptr;
};

TEST_F(ComPortTest, VersionQueryRoundTrip) {
  ASSERT_EQ(ft::FT_SetTimeouts(h_, 2000, 2000), ft::FT_OK);
  ASSERT_EQ(ft::FT_SetFlowControl(h_, ft::FT_FLOW_RTS_CTS, 0, 0), ft::FT_OK);
  ASSERT_EQ(ft::FT_SetLatencyTimer(h_, 2), ft::FT_OK);
  const unsigned char cmd[4] = {0x12, 123, 0, 0};
  Send(cmd, 4);
  unsigned char header[4] = {};
  ft::DWORD got = 0;
  ASSERT_EQ(ft::FT_Read(h_, header, 4, &got), ft::FT_OK);
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(header[1], 0);
  const ft::DWORD len = header[2] | (header[3] << 8);
  char body[256] = {};
  ASSERT_LT(len, sizeof body);
  ASSERT_EQ(ft::FT_Read(h_, body, len, &got), ft::FT_OK);
  ASSERT_EQ(got, len);
  EXPECT_EQ(std::string(body, len).c_str(), std::string(vantro::emu::kDefaultVersion));
}

TEST_F(ComPortTest, ReadTimesOutWithAShortCount) {
  // Part of a reply, then silence: the count so far, FT_OK, after the time-out.
  ASSERT_EQ(ft::FT_SetTimeouts(h_, 300, 300), ft::FT_OK);
  const unsigned char cmd[4] = {0x12, 123, 0, 0};
  Send(cmd, 4);
  unsigned char buf[512];
  ft::DWORD got = 0;
  const double t0 = NowMs();
  ASSERT_EQ(ft::FT_Read(h_, buf, sizeof buf, &got), ft::FT_OK);
  const double took = NowMs() - t0;
  EXPECT_GT(got, 4u);
  EXPECT_LT(got, sizeof buf);
  EXPECT_GE(took, 280.0);
  EXPECT_LT(took, 3000.0);

  // Time-out 0: what is there, at once.
  ASSERT_EQ(ft::FT_SetTimeouts(h_, 0, 0), ft::FT_OK);
  const double t1 = NowMs();
  ASSERT_EQ(ft::FT_Read(h_, buf, 4, &got), ft::FT_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(NowMs() - t1, 250.0);
}

TEST_F(ComPortTest, PortThatGoesAwayIsAnIoErrorAtOnce) {
  ASSERT_EQ(ft::FT_SetTimeouts(h_, 20000, 20000), ft::FT_OK);
  ASSERT_TRUE(vantro::wintest::StopHub());
  unsigned char buf[4];
  ft::DWORD got = 0;
  const double t0 = NowMs();
  EXPECT_EQ(ft::FT_Read(h_, buf, 4, &got), ft::FT_IO_ERROR);
  EXPECT_LT(NowMs() - t0, 5000.0);  // well before the 20 s time-out
  EXPECT_EQ(got, 0u);
  const unsigned char cmd[4] = {0x12, 123, 0, 0};
  EXPECT_EQ(ft::FT_Write(h_, cmd, 4, &got), ft::FT_IO_ERROR);
}

}  // namespace
