// The usb backend's write loop against a scripted bulk transfer: what went
// out is counted, and nothing is sent twice. And what it takes from a
// bridge's descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/backends/usb/usb_detail.hpp"

using namespace vantro::ftdi;

namespace {

struct Step {
  int result;  // 0 or a LIBUSB_ERROR
  int accept;  // bytes that go out, at most the length asked
};

// Plays `script` (its last step repeats); records every byte that went out.
struct FakeBulk {
  explicit FakeBulk(std::vector<Step> s) : script(std::move(s)) {}
  std::vector<Step> script;
  std::string wire;
  std::vector<int> lengths;
  std::size_t next = 0;
  int operator()(const unsigned char* data, int length, int timeoutMs, int* actual) {
    const Step s = script[next < script.size() ? next++ : script.size() - 1];
    lengths.push_back(length);
    *actual = s.accept < length ? s.accept : length;
    wire.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(*actual));
    if (s.result == LIBUSB_ERROR_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return s.result;
  }
};

}  // namespace

TEST(UsbWrite, CountsWhatWentOutAndNeverSendsItTwice) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  struct Case {
    const char* what;
    std::vector<Step> script;
    FT_STATUS status;
    DWORD done;
  };
  const Case cases[] = {
      {"all goes out in pieces", {{0, 1000}}, FT_OK, 300},
      {"a time-out after part of a piece", {{0, 1000}, {LIBUSB_ERROR_TIMEOUT, 10}, {LIBUSB_ERROR_TIMEOUT, 0}}, FT_OK,
       74},
      {"the bridge trickles while timing out", {{LIBUSB_ERROR_TIMEOUT, 7}}, FT_OK, 300},
      {"gone after part of a piece", {{0, 1000}, {LIBUSB_ERROR_NO_DEVICE, 5}}, FT_IO_ERROR, 69},
  };
  for (const Case& c : cases) {
    FakeBulk bulk(c.script);
    DWORD done = 12345;
    const auto start = std::chrono::steady_clock::now();
    const FT_STATUS s = usb::BulkWrite(200, p, 300, 64, &done, bulk);
    EXPECT_EQ(s, c.status) << c.what;
    EXPECT_EQ(done, c.done) << c.what;
    EXPECT_EQ(bulk.wire, data.substr(0, done)) << c.what;
    for (int len : bulk.lengths) EXPECT_LE(len, 64) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
}

// What a bridge's descriptors say is taken only where it makes sense: a
// packet size libftdi could not strip status bytes by falls back to the
// chip's own.
TEST(UsbDescriptors, PacketSizeAndChipType) {
  struct Case {
    const char* what;
    int interfaces, endpoints;
    std::uint16_t wMaxPacketSize;
    ftdi_chip_type type;
    unsigned want;
  } cases[] = {
      {"full speed", 1, 2, 64, TYPE_R, 64},
      {"high speed", 1, 2, 512, TYPE_2232H, 512},
      {"the descriptor over the chip", 1, 2, 512, TYPE_R, 512},
      {"transactions bits ignored", 1, 2, 0x1840, TYPE_R, 64},
      {"zero", 1, 2, 0, TYPE_R, 64},
      {"too small for the status bytes", 1, 2, 2, TYPE_232H, 512},
      {"larger than any bulk endpoint", 1, 2, 0x7FF, TYPE_R, 64},
      {"no endpoint", 1, 0, 64, TYPE_4232H, 512},
      {"no interface", 0, 0, 64, TYPE_BM, 64},
  };
  for (const Case& c : cases) {
    libusb_endpoint_descriptor ep[2]{};
    ep[0].wMaxPacketSize = c.wMaxPacketSize;
    ep[1].wMaxPacketSize = c.wMaxPacketSize;
    libusb_interface_descriptor alt{};
    alt.bNumEndpoints = static_cast<std::uint8_t>(c.endpoints);
    alt.endpoint = c.endpoints > 0 ? ep : nullptr;
    libusb_interface iface{};
    iface.altsetting = &alt;
    iface.num_altsetting = 1;
    libusb_config_descriptor config{};
    config.bNumInterfaces = static_cast<std::uint8_t>(c.interfaces);
    config.interface = c.interfaces > 0 ? &iface : nullptr;
    EXPECT_EQ(usb::MaxPacketSize(&config, c.type), c.want) << c.what;
  }
  EXPECT_EQ(usb::MaxPacketSize(nullptr, TYPE_R), 64u);
  EXPECT_EQ(usb::ChipType(0x600, 3, TYPE_BM), TYPE_R);
  EXPECT_EQ(usb::ChipType(0x200, 0, TYPE_R), TYPE_BM);  // the BM chip without a serial number
  EXPECT_EQ(usb::ChipType(0x200, 3, TYPE_R), TYPE_AM);
  EXPECT_EQ(usb::ChipType(0x1000, 3, TYPE_BM), TYPE_230X);
  EXPECT_EQ(usb::ChipType(0x1234, 3, TYPE_BM), TYPE_BM);  // unknown: left as it was
}
