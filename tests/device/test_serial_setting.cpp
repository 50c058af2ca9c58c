#include <gtest/gtest.h>

#include <string>

#include "device/backends/serial/serial_detail.hpp"
#include "device/settings.hpp"

using namespace vantro::ftdi;
using namespace vantro::ftdi::serial;
using namespace vantro::ftdi::settings;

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

TEST(SerialPortsSetting, RemoteEntries) {
  struct Case {
    const char* place;
    Transport transport;
    const char* host;
    bool numeric;
    std::uint16_t port;
  };
  const Case good[] = {
      {"tcp://127.0.0.1:2000", Transport::kRawTcp, "127.0.0.1", true, 2000},
      {"rfc2217://[::1]:65535", Transport::kRfc2217, "::1", true, 65535},
      {"tcp://[fe80::1:2]:1", Transport::kRawTcp, "fe80::1:2", true, 1},
      {"tcp://localhost:7000", Transport::kRawTcp, "localhost", false, 7000},
      {"rfc2217://kit-3.lab.example.org:4001", Transport::kRfc2217, "kit-3.lab.example.org", false, 4001},
      {"tcp://1host:9", Transport::kRawTcp, "1host", false, 9},
  };
  for (const Case& c : good) {
    std::vector<DeviceEntry> out;
    ASSERT_EQ(ParseSerialPorts(std::string(c.place) + "|3A170C42|QX4031X Hub", out), FT_OK) << c.place;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].location, c.place);
    RemotePort r;
    ASSERT_TRUE(ParseRemote(out[0].location, r)) << c.place;
    EXPECT_EQ(r.transport, c.transport) << c.place;
    EXPECT_EQ(r.host, c.host) << c.place;
    EXPECT_EQ(r.numeric, c.numeric) << c.place;
    EXPECT_EQ(r.port, c.port) << c.place;
  }
  const std::string label63(63, 'a');
  const std::string bad[] = {
      "tcp://127.0.0.1",            // no port
      "tcp://127.0.0.1:",           // empty port
      "tcp://127.0.0.1:0",          // port 0
      "tcp://127.0.0.1:65536",      // port too large
      "tcp://127.0.0.1:080",        // leading zero
      "tcp://127.0.0.1:+80",        // sign
      "tcp://:80",                  // no host
      "tcp://::1:80",               // IPv6 without brackets
      "tcp://[::1]",                // no port after the brackets
      "tcp://[127.0.0.1]:80",       // brackets around IPv4
      "tcp://[fe80::1%eth0]:80",    // zone
      "tcp://[::g]:80",             // not an address
      "tcp://1.2.3:80",             // short dotted form
      "tcp://1.2.3.256:80",         // octet out of range
      "tcp://01.2.3.4:80",          // leading zero (octal to some)
      "tcp://0x7f000001:80",        // hex address dressed as a name
      "tcp://host_name:80",         // underscore
      "tcp://-host:80",             // leading hyphen
      "tcp://host-:80",             // trailing hyphen
      "tcp://host.:80",             // trailing dot
      "tcp://a..b:80",              // empty label
      "tcp://" + label63 + "a:80",  // label over 63 bytes
      "tcp://user@host:80",         // credentials
      "tcp://host:80/path",         // path
      "tcp://host :80",             // space
      "TCP://host:80",              // scheme case
      "udp://host:80",              // another scheme is a relative path
      "telnet://host:80",
      "rfc2217:/host:80",
  };
  for (const auto& place : bad) {
    std::vector<DeviceEntry> out;
    EXPECT_EQ(ParseSerialPorts(place + "|3A170C42|x", out), FT_INVALID_PARAMETER) << place;
  }
  // A name of 253 bytes is taken, one of 254 is not.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  std::vector<DeviceEntry> out;
  EXPECT_EQ(ParseSerialPorts("tcp://" + name253 + ":1|1|x", out), FT_OK);
  EXPECT_EQ(ParseSerialPorts("tcp://" + name253 + "b:1|1|x", out), FT_INVALID_PARAMETER);
}
