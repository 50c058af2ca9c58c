// A run of device calls on one reference (ftdi::Device), as the packet
// layer makes them: the same answers as the FT_ calls, and a device closed
// under it is an error, never a freed record.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/backend.hpp"
#include "device/ftd2xx.hpp"
#include "test_backend.hpp"

using namespace vantro::ftdi;
using vantro::testing::Call;
using vantro::testing::TestBackend;

namespace {

class DeviceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = backend_.AddDevice({0x3A170C42, "QX4031X Hub"});
    SetBackendsForTesting({&backend_});
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(FT_Open(0, &h_), FT_OK);
  }
  void TearDown() override {
    if (h_ != nullptr) FT_Close(h_);
    SetBackendsForTesting({});
  }
  TestBackend backend_;
  int dev_ = -1;
  FT_HANDLE h_ = nullptr;
};

TEST_F(DeviceSession, AnswersAsTheCallsOfTheSameName) {
  backend_.QueueArrived(dev_, {1, 2, 3});
  Device d(h_);
  EXPECT_EQ(d.SetTimeouts(100, 200), FT_OK);
  EXPECT_EQ(backend_.ReadTimeout(dev_), 100u);
  EXPECT_EQ(backend_.WriteTimeout(dev_), 200u);
  EXPECT_EQ(d.Purge(FT_PURGE_RX), FT_OK);
  EXPECT_EQ(backend_.PurgedBytes(dev_), 3u);
  EXPECT_EQ(d.Purge(4), FT_INVALID_PARAMETER);
  DWORD done = 99;
  EXPECT_EQ(d.Write("abc", 3, &done), FT_OK);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(backend_.Written(dev_), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  backend_.QueueArrived(dev_, {7, 8});
  std::uint8_t buf[4] = {};
  EXPECT_EQ(d.Read(buf, 2, &done), FT_OK);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1], 8);
  // The argument checks of FT_Read and FT_Write, before the port is called.
  const std::uint64_t calls = backend_.TotalCount();
  EXPECT_EQ(d.Read(buf, 1, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(d.Read(nullptr, 1, &done), FT_INVALID_PARAMETER);
  EXPECT_EQ(d.Write(nullptr, 1, &done), FT_INVALID_PARAMETER);
  EXPECT_EQ(backend_.TotalCount(), calls);
}

TEST_F(DeviceSession, AHandleNotOpenOrClosedMeanwhile) {
  Device never(reinterpret_cast<FT_HANDLE>(std::uintptr_t{0xD0000077}));
  DWORD done = 5;
  char b = 0;
  EXPECT_EQ(never.Read(&b, 1, &done), FT_INVALID_HANDLE);
  EXPECT_EQ(never.Write(&b, 1, &done), FT_INVALID_HANDLE);
  EXPECT_EQ(never.SetTimeouts(1, 1), FT_INVALID_HANDLE);
  EXPECT_EQ(never.Purge(FT_PURGE_RX), FT_INVALID_HANDLE);
  {
    Device d(h_);
    ASSERT_EQ(FT_Close(h_), FT_OK);  // the record stays while `d` holds it
    EXPECT_FALSE(backend_.IsOpen(dev_));
    // What a closed port answers is the backend's; the record is still
    // there to ask (the sanitizer runs would see it freed).
    (void)d.Write("x", 1, &done);
    (void)d.Read(&b, 1, &done);
    Device after(h_);
    EXPECT_EQ(after.Purge(FT_PURGE_RX), FT_INVALID_HANDLE);
  }
  h_ = nullptr;
}

}  // namespace
