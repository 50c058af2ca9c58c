// The usb backend against a sysfs tree laid out as the kernel lays it out:
// what it lists, what the device list keeps beside the serial backend's view
// of the same tree, and how an open fails before any USB request is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/backends/serial/usb_serial_list.hpp"
#include "device/backends/usb/usb_sysfs.hpp"
#include "fd_count.hpp"

using namespace vantro::ftdi;
namespace fs = std::filesystem;

namespace {

int TaskCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

struct Dev {
  std::string name;  // "1-2.3"
  std::string vid, pid;
  int bus, address;
  std::string product, serial;
  std::string config = "1";          // bConfigurationValue; "" when unconfigured
  std::string driver = "ftdi_sio";   // interface A's; "" when none is bound
  std::vector<std::string> leaveOut = {};  // attributes the kernel does not show
};

class FakeUsbSys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantro-usbsys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "sys/bus/usb/devices");
    fs::create_directories(root_ / "sys/dev/char");
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override {
    SetBackendsForTesting({});
    fs::remove_all(root_);
  }

  std::string Sys() const { return (root_ / "sys").string(); }
  std::string DevRoot() const { return (root_ / "dev").string(); }

  void File(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path DevDir(const Dev& d) const {
    return fs::path("devices/pci0000:00/usb" + std::to_string(d.bus)) / d.name;
  }
  // The device, its links in bus/usb/devices and dev/char, and interface A.
  void Add(const Dev& d) {
    const fs::path sys = root_ / "sys";
    const fs::path dir = DevDir(d);
    const std::pair<const char*, std::string> attrs[] = {
        {"idVendor", d.vid}, {"idProduct", d.pid}, {"busnum", std::to_string(d.bus)},
        {"devnum", std::to_string(d.address)}, {"product", d.product}, {"serial", d.serial},
        {"bConfigurationValue", d.config}};
    for (const auto& [name, value] : attrs) {
      if (std::find(d.leaveOut.begin(), d.leaveOut.end(), name) != d.leaveOut.end()) continue;
      // An unconfigured device shows the attribute empty; a string it lacks is not there.
      if (value.empty() && std::string(name) != "bConfigurationValue") continue;
      File(sys / dir / name, value.empty() ? "\n" : value + "\n");
    }
    fs::create_directory_symlink(fs::path("../../..") / dir, sys / "bus/usb/devices" / d.name);
    fs::create_directory_symlink(fs::path("../..") / dir,
                                 sys / "dev/char" / ("189:" + std::to_string((d.bus - 1) * 128 + d.address - 1)));
    if (!d.config.empty()) {
      const std::string iface = d.name + ":" + d.config + ".0";
      fs::create_directories(sys / dir / iface);
      fs::create_directory_symlink(fs::path("../../..") / dir / iface, sys / "bus/usb/devices" / iface);
      if (!d.driver.empty()) {
        fs::create_directories(sys / "bus/usb/drivers" / d.driver);
        fs::create_directory_symlink(fs::path("../../../../../bus/usb/drivers") / d.driver, sys / dir / iface / "driver");
      }
    }
  }
  // A port of the kernel's driver on interface A of `d`, as the serial
  // backend sees it.
  void TtyOf(const Dev& d, const std::string& tty) {
    const fs::path sys = root_ / "sys";
    const fs::path port = DevDir(d) / (d.name + ":" + d.config + ".0") / tty;
    fs::create_directories(sys / port);
    fs::create_directories(sys / "bus/usb-serial/devices");
    fs::create_directory_symlink(fs::path("../../..") / port, sys / "bus/usb-serial/devices" / tty);
  }
  std::vector<usb::UsbBridge> List() {
    std::vector<usb::UsbBridge> out;
    EXPECT_EQ(usb::ListUsbBridges(Sys().c_str(), out), FT_OK);
    return out;
  }

  fs::path root_;
};

const Dev kFt232{"1-2", "0403", "6001", 1, 7, "FT232R USB UART", "A50285BI"};
const Dev kHubKit{"3-1.4", "3a17", "0c42", 3, 12, "QX4031X Hub", "QX0001", "1", ""};
const Dev kFt2232{"1-1.3", "0403", "6010", 1, 4, "Dual RS232-HS", "", "1", "ftdi_sio"};

TEST_F(FakeUsbSys, ListsTheBridgesAndNothingElse) {
  Add(kHubKit);
  Add(kFt232);
  Add(kFt2232);
  Add({"2-1", "046d", "c52b", 2, 3, "USB Receiver", ""});          // not a bridge
  Add({"2-2", "0403", "6666", 2, 5, "FTDI, not a bridge", ""});    // FTDI's, not on the list
  Add({"usb1", "1d6b", "0002", 1, 1, "xHCI Host Controller", ""});  // a root hub
  const std::vector<usb::UsbBridge> got = List();
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    DWORD id, locId;
    const char *location, *description, *serial, *name, *port, *driver;
  } want[] = {
      {0x04036010, 0x00010004, "1:4", "Dual RS232-HS", "", "1-1.3", "1-1.3:1.0", "ftdi_sio"},
      {0x04036001, 0x00010007, "1:7", "FT232R USB UART", "A50285BI", "1-2", "1-2:1.0", "ftdi_sio"},
      {0x3A170C42, 0x0003000C, "3:12", "QX4031X Hub", "QX0001", "3-1.4", "3-1.4:1.0", ""},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].location);
    EXPECT_EQ(got[i].entry.id, want[i].id);
    EXPECT_EQ(got[i].entry.locId, want[i].locId);
    EXPECT_EQ(got[i].entry.location, want[i].location);
    EXPECT_EQ(got[i].entry.description, want[i].description);
    EXPECT_EQ(got[i].entry.serialNumber, want[i].serial);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].port, want[i].port);
    EXPECT_EQ(got[i].driver, want[i].driver);
  }
}

TEST_F(FakeUsbSys, MissingAttributesAndUnpluggedDevices) {
  Dev noBus{"1-3", "0403", "6001", 1, 3, "no busnum", ""};
  noBus.leaveOut = {"busnum"};
  Dev noProduct{"1-4", "0403", "6001", 1, 4, "", ""};  // no strings: listed without them
  noProduct.leaveOut = {"product", "serial"};
  Dev unconfigured{"1-5", "0403", "6015", 1, 5, "FT230X Basic UART", "D1", ""};
  Dev badVendor{"1-6", "04g3", "6001", 1, 6, "not hex", ""};
  Dev wideProduct{"1-7", "0403", "16001", 1, 8, "too wide", ""};
  Dev noProductId{"1-8", "0403", "6001", 1, 9, "gone while read", ""};
  noProductId.leaveOut = {"idProduct"};
  for (const Dev& d : {noBus, noProduct, unconfigured, badVendor, wideProduct, noProductId}) Add(d);
  // Unplugged between the directory's read and the device's: a dangling link.
  fs::create_directory_symlink("../../../devices/pci0000:00/usb1/1-9", root_ / "sys/bus/usb/devices/1-9");
  // Names that are no USB device of their own.
  fs::create_directory_symlink("../../../devices/pci0000:00/usb1/1-4", root_ / "sys/bus/usb/devices/1-4.x");
  const std::vector<usb::UsbBridge> got = List();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].entry.location, "1:4");
  EXPECT_EQ(got[0].entry.description, "");
  EXPECT_EQ(got[0].entry.serialNumber, "");
  EXPECT_EQ(got[0].port, "1-4:1.0");
  EXPECT_EQ(got[1].entry.location, "1:5");
  EXPECT_EQ(got[1].entry.description, "FT230X Basic UART");
  EXPECT_EQ(got[1].port, "");
  EXPECT_EQ(got[1].driver, "");
}

TEST_F(FakeUsbSys, NoUsbViewNoBridges) {
  fs::remove_all(root_ / "sys/bus");
  EXPECT_TRUE(List().empty());
  std::vector<usb::UsbBridge> out;
  EXPECT_EQ(usb::ListUsbBridges((root_ / "missing").c_str(), out), FT_OK);
  EXPECT_TRUE(out.empty());
}

// The serial backend's listing of the same tree, under its own name.
class SerialOf final : public Backend {
 public:
  explicit SerialOf(std::string sys) : sys_(std::move(sys)) {}
  const char* Name() const noexcept override { return "serial"; }
  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return serial::ListUsbSerialPorts(sys_.c_str(), out);
  }
  FT_STATUS Open(const DeviceEntry&, std::unique_ptr<Port>&) noexcept override { return FT_DEVICE_NOT_OPENED; }

 private:
  std::string sys_;
};

TEST_F(FakeUsbSys, ABridgeTheKernelServesIsListedOnceAsItsTty) {
  Add(kFt232);
  TtyOf(kFt232, "ttyUSB0");
  Add(kHubKit);  // no driver bound: only the usb backend shows it
  SerialOf serialView(Sys());
  const auto usbView = usb::MakeUsbBackend(Sys(), DevRoot());
  SetBackendsForTesting({&serialView, usbView.get()});
  DWORD n = 0;
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  const std::vector<DeviceEntry> list = LastDeviceList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].backend, "serial");
  EXPECT_EQ(list[0].location, "/dev/ttyUSB0");
  EXPECT_EQ(list[1].backend, "usb");
  EXPECT_EQ(list[1].location, "3:12");
  EXPECT_EQ(list[1].description, "QX4031X Hub");
  EXPECT_EQ(list[1].id, 0x3A170C42u);
}

// Opens that fail before any USB request, each without a descriptor or a
// thread left behind: the bridge gone since the listing, another device at
// its address, its node missing, a node that is no usbfs device (libusb is
// brought up and refuses it), and a bridge another open holds.
TEST_F(FakeUsbSys, FailedOpensLeaveNothingBehind) {
  const auto backend = usb::MakeUsbBackend(Sys(), DevRoot());
  Add(kFt232);
  Add(kHubKit);
  std::vector<DeviceEntry> entries;
  ASSERT_EQ(backend->List(entries), FT_OK);
  ASSERT_EQ(entries.size(), 2u);
  const DeviceEntry ft232 = entries[0], hubKit = entries[1];
  const int fds = OpenFdCount(), tasks = TaskCount();
  std::unique_ptr<Port> port;

  // No node for either under the fake /dev yet.
  EXPECT_EQ(backend->Open(hubKit, port), FT_DEVICE_NOT_FOUND);

  const std::string node = usb::UsbfsNode(DevRoot().c_str(), 3, 12);
  EXPECT_EQ(node, DevRoot() + "/bus/usb/003/012");
  File(node, "not a usbfs node");
  EXPECT_EQ(backend->Open(hubKit, port), FT_DEVICE_NOT_OPENED);
  EXPECT_FALSE(port);

  const int held = ::open((root_ / "sys/bus/usb/devices/1-2:1.0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  File(usb::UsbfsNode(DevRoot().c_str(), 1, 7), "");
  EXPECT_EQ(backend->Open(ft232, port), FT_DEVICE_NOT_OPENED);
  ::close(held);

  DeviceEntry other = ft232;
  other.id = 0x04036014;  // another bridge at the address now
  EXPECT_EQ(backend->Open(other, port), FT_DEVICE_NOT_FOUND);

  fs::remove(root_ / "sys/dev/char/189:6");  // unplugged
  EXPECT_EQ(backend->Open(ft232, port), FT_DEVICE_NOT_FOUND);
  DeviceEntry odd = ft232;
  odd.location = "1:7x";
  EXPECT_EQ(backend->Open(odd, port), FT_DEVICE_NOT_FOUND);

  EXPECT_FALSE(port);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(TaskCount(), tasks);
}

}  // namespace
