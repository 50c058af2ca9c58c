#include <gtest/gtest.h>

#include <string>

#include "platform/serial_detail.hpp"

using namespace vantro::ftdi;
using namespace vantro::ftdi::serial;

TEST(SerialPortsSetting, ParsesEntriesInOrder) {
  std::vector<DeviceEntry> out(1);  // appended after what is there
  ASSERT_EQ(ParseSerialPorts("/dev/pts/7|3A170C42|QX4031X Hub;/dev/ttyX|0x04036001|;/a b|0Xff|Some | ", out),
            FT_INVALID_PARAMETER);  // a '|' inside a description is refused
  ASSERT_EQ(out.size(), 1u);        // and nothing was appended
  ASSERT_EQ(ParseSerialPorts("/dev/pts/7|3A170C42|QX4031X Hub;/dev/ttyX|0x04036001|;/a b|0Xff|Ünïcode ok;", out),
            FT_OK);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].location, "/dev/pts/7");
  EXPECT_EQ(out[1].id, 0x3A170C42u);
  EXPECT_EQ(out[1].description, "QX4031X Hub");
  EXPECT_EQ(out[2].location, "/dev/ttyX");
  EXPECT_EQ(out[2].id, 0x04036001u);
  EXPECT_EQ(out[2].description, "");
  EXPECT_EQ(out[3].location, "/a b");
  EXPECT_EQ(out[3].id, 0xFFu);
  EXPECT_EQ(out[3].description, "Ünïcode ok");

  std::vector<DeviceEntry> none;
  EXPECT_EQ(ParseSerialPorts("", none), FT_OK);
  EXPECT_TRUE(none.empty());
}

TEST(SerialPortsSetting, MalformedValuesAreRefused) {
  const std::string longest(kMaxDescriptionBytes, 'd');
  std::vector<DeviceEntry> out;
  ASSERT_EQ(ParseSerialPorts("/p|1|" + longest, out), FT_OK);
  const std::string bad[] = {
      ";",                                        // an empty entry
      ";/p|1|x",                                  // leading empty entry
      "/p|1|x;;/q|2|y",                           // empty entry between
      "/p|1|x;;",                                 // two trailing separators
      "/p|1",                                     // missing description field
      "/p",                                       // path only
      "|3A170C42|x",                              // empty path
      "dev/pts/1|3A170C42|x",                     // relative path
      " /dev/pts/1|3A170C42|x",                   // no trimming
      "/p||x",                                    // empty USB ID
      "/p|0x|x",                                  // prefix alone
      "/p|3A17 0C42|x",                           // space in the ID
      "/p|3A170C42G|x",                           // not hex
      "/p|13A170C42|x",                           // more than 32 bits
      "/p|-1|x",                                  // sign
      "/p|1|" + longest + "d",                    // description over 63 bytes
      "/p|1|tab\there",                           // control character
      "/p\n|1|x",                                 // control character in the path
      "/" + std::string(kMaxPathBytes, 'p') + "|1|x",  // path too long
  };
  for (const auto& value : bad) {
    std::vector<DeviceEntry> v;
    EXPECT_EQ(ParseSerialPorts(value, v), FT_INVALID_PARAMETER) << value;
    EXPECT_TRUE(v.empty()) << value;
  }
}

TEST(SerialPortsSetting, SizeAndCountAreBounded) {
  std::string many;
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many += "/p|1|x;";
  std::vector<DeviceEntry> out;
  EXPECT_EQ(ParseSerialPorts(many, out), FT_INVALID_PARAMETER);
  EXPECT_EQ(ParseSerialPorts(std::string(kMaxSettingBytes + 1, '/'), out), FT_INVALID_PARAMETER);
  EXPECT_TRUE(out.empty());
}

TEST(LatencyTimerPath, OnlyTheFtdiDriversTtysHaveOne) {
  char path[80];
  ASSERT_TRUE(LatencyTimerPath("/dev/ttyUSB0", path, sizeof path));
  EXPECT_STREQ(path, "/sys/class/tty/ttyUSB0/device/latency_timer");
  ASSERT_TRUE(LatencyTimerPath("/dev/ttyUSB123", path, sizeof path));
  EXPECT_STREQ(path, "/sys/class/tty/ttyUSB123/device/latency_timer");
  for (const char* other : {"/dev/pts/3", "/dev/ttyACM0", "/dev/ttyUSB", "/dev/ttyUSB1a", "/dev/ttyUSB0/..",
                            "ttyUSB../x", "/dev/ttyusb0", "/dev/ttyUSB1234567890", ""}) {
    EXPECT_FALSE(LatencyTimerPath(other, path, sizeof path)) << other;
  }
  EXPECT_FALSE(LatencyTimerPath("/dev/ttyUSB0", path, 10));  // does not fit
}
