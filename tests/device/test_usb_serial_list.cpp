// USB serial ports from a sysfs tree laid out as the kernel lays it out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/backends/serial/serial_detail.hpp"
#include "device/backends/serial/usb_serial_list.hpp"

using namespace vantro::ftdi;
namespace fs = std::filesystem;

namespace {

class FakeSys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantro-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void File(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // A USB device at devices/usb<bus>/<port> with the attributes given (an
  // empty value leaves the attribute out).
  fs::path UsbDevice(const std::string& port, const std::string& vid, const std::string& pid, int bus, int address,
                     const std::string& product, const std::string& serial) {
    const fs::path dev = fs::path("devices/pci0000:00/usb" + std::to_string(bus)) / port;
    const std::pair<const char*, std::string> attrs[] = {
        {"idVendor", vid}, {"idProduct", pid}, {"busnum", std::to_string(bus)}, {"devnum", std::to_string(address)},
        {"product", product}, {"serial", serial}};
    for (const auto& [name, value] : attrs) {
      if (!value.empty()) File(dev / name, value + "\n");
    }
    return dev;
  }
  // A port of a usb-serial driver on interface 0 of `dev`.
  void UsbSerialPort(const fs::path& dev, const std::string& tty) {
    const fs::path port = dev / (dev.filename().string() + ":1.0") / tty;
    fs::create_directories(root_ / port);
    fs::create_directories(root_ / "bus/usb-serial/devices");
    fs::create_directories(root_ / "bus/usb/devices");  // usbserial needs usbcore's bus
    fs::create_directory_symlink(fs::path("../../..") / port, root_ / "bus/usb-serial/devices" / tty);
  }
  void AcmPort(const fs::path& dev, const std::string& tty) {
    const std::string iface = dev.filename().string() + ":1.0";
    fs::create_directories(root_ / dev / iface / "tty" / tty);
    const fs::path driver = root_ / "bus/usb/drivers/cdc_acm";
    fs::create_directories(driver);
    fs::create_directory_symlink(fs::path("../../../..") / dev / iface, driver / iface);
    File("bus/usb/drivers/cdc_acm/uevent", "DRIVER=cdc_acm\n");
    File("bus/usb/drivers/cdc_acm/bind", "");
  }
  std::vector<DeviceEntry> List() {
    std::vector<DeviceEntry> out;
    EXPECT_EQ(serial::ListUsbSerialPorts(root_.c_str(), out), FT_OK);
    return out;
  }

  fs::path root_;
};

TEST_F(FakeSys, EveryPortWithItsUsbDevice) {
  UsbSerialPort(UsbDevice("1-2", "3a17", "0c42", 1, 7, "QX4031X Hub", "QX0001"), "ttyUSB10");
  UsbSerialPort(UsbDevice("3-1.4", "0403", "6001", 3, 12, "FT232R USB UART", ""), "ttyUSB2");
  AcmPort(UsbDevice("2-1", "2341", "0043", 2, 5, "", "A5"), "ttyACM0");
  // Terminals outside the USB views are not listed.
  File("class/tty/ttyS0/dev", "4:64\n");
  const std::vector<DeviceEntry> got = List();
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    const char* location;
    DWORD id, locId;
    const char* description;
    const char* serial;
  } want[] = {
      {"/dev/ttyACM0", 0x23410043, 0x00020005, "", "A5"},
      {"/dev/ttyUSB2", 0x04036001, 0x0003000C, "FT232R USB UART", ""},
      {"/dev/ttyUSB10", 0x3A170C42, 0x00010007, "QX4031X Hub", "QX0001"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].location);
    EXPECT_EQ(got[i].location, want[i].location);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].locId, want[i].locId);
    EXPECT_EQ(got[i].description, want[i].description);
    EXPECT_EQ(got[i].serialNumber, want[i].serial);
  }
}

TEST_F(FakeSys, UnreadableDevicesAndStrangeNamesAreLeftOut) {
  UsbSerialPort(UsbDevice("1-1", "", "6001", 1, 2, "no vendor", ""), "ttyUSB0");     // idVendor gone
  UsbSerialPort(UsbDevice("1-3", "zz", "6001", 1, 3, "bad vendor", ""), "ttyUSB1");  // not hex
  UsbSerialPort(UsbDevice("1-4", "10403", "6001", 1, 4, "too wide", ""), "ttyUSB3");
  UsbSerialPort(UsbDevice("1-5", "0403", "6001", 1, 5, "odd name", ""), "tty-USB4");
  UsbSerialPort(UsbDevice("1-6", "0403", "6001", 1, 6, "kept", ""), "ttyUSB5");
  // A dangling link: a port that went away while the list was read.
  fs::create_directory_symlink("../../../devices/gone/ttyUSB6", root_ / "bus/usb-serial/devices/ttyUSB6");
  const std::vector<DeviceEntry> got = List();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].description, "kept");
}

TEST_F(FakeSys, NoUsbViewsNoPorts) {
  File("class/tty/tty0/dev", "4:0\n");
  EXPECT_TRUE(List().empty());
  std::vector<DeviceEntry> out;
  EXPECT_EQ(serial::ListUsbSerialPorts((root_ / "missing").c_str(), out), FT_OK);
  EXPECT_TRUE(out.empty());
}

// A kit the system shows comes before a named port, unless the scan is off:
// then only the named ports are listed (what a front end's --port wants).
TEST_F(FakeSys, TheScanSettingLeavesOnlyTheNamedPorts) {
  UsbSerialPort(UsbDevice("1-2", "3a17", "0c42", 1, 7, "QX4031X Hub", "QX0001"), "ttyUSB0");
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/pts/77|3A170C42|QX4031X Hub", 1);
  const auto backend = serial::MakeSerialBackend(root_.string());
  struct Case {
    const char* scan;  // nullptr: unset
    FT_STATUS status;
    std::vector<std::string> places;
  };
  const Case cases[] = {
      {nullptr, FT_OK, {"/dev/ttyUSB0", "/dev/pts/77"}},
      {"", FT_OK, {"/dev/ttyUSB0", "/dev/pts/77"}},
      {"1", FT_OK, {"/dev/ttyUSB0", "/dev/pts/77"}},
      {"0", FT_OK, {"/dev/pts/77"}},
      {"no", FT_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan ? c.scan : "unset");
    if (c.scan) ::setenv("VANTRO_SERIAL_SCAN", c.scan, 1);
    else ::unsetenv("VANTRO_SERIAL_SCAN");
    std::vector<DeviceEntry> out;
    EXPECT_EQ(backend->List(out), c.status);
    std::vector<std::string> places;
    for (const DeviceEntry& e : out) places.push_back(e.location);
    EXPECT_EQ(places, c.places);
  }
  ::unsetenv("VANTRO_SERIAL_SCAN");
  ::unsetenv("VANTRO_SERIAL_PORTS");
}

TEST_F(FakeSys, OneListingLooksForTheUsbBusOnce) {
  File("class/tty/tty0/dev", "4:0\n");
  {
    const ListingScope listing;
    EXPECT_TRUE(List().empty());
    // A driver that loads while the listing runs is seen by the next one.
    UsbSerialPort(UsbDevice("1-2", "3a17", "0c42", 1, 7, "QX4031X Hub", "QX0001"), "ttyUSB0");
    EXPECT_TRUE(List().empty());
  }
  EXPECT_EQ(List().size(), 1u);
}

}  // namespace
