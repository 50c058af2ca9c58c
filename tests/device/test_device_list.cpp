// The device list over both kinds of backend: one bridge, one entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/backend.hpp"

using namespace vantro::ftdi;

namespace {

class ListOnly final : public Backend {
 public:
  // Open answers with `openStatus`, which tells the backends apart.
  ListOnly(const char* name, FT_STATUS openStatus, std::vector<DeviceEntry> entries)
      : name_(name), openStatus_(openStatus), entries_(std::move(entries)) {}
  const char* Name() const noexcept override { return name_; }
  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] {
      out.insert(out.end(), entries_.begin(), entries_.end());
      return FT_OK;
    });
  }
  FT_STATUS Open(const DeviceEntry&, std::unique_ptr<Port>&) noexcept override { return openStatus_; }

 private:
  const char* name_;
  FT_STATUS openStatus_;
  std::vector<DeviceEntry> entries_;
};

DeviceEntry Bridge(DWORD locId, const char* location) {
  DeviceEntry e;
  e.id = 0x3A170C42;
  e.description = "QX4031X Hub";
  e.locId = locId;
  e.location = location;
  return e;
}

std::vector<std::string> Listed() {
  DWORD n = 0;
  EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  std::vector<std::string> out;
  for (const DeviceEntry& e : LastDeviceList()) out.push_back(e.backend + " " + e.location);
  EXPECT_EQ(out.size(), n);
  return out;
}

}  // namespace

TEST(DeviceList, ABridgeSeenByBothBackendsIsListedOnceAsItsTty) {
  ListOnly serial("serial", FT_DEVICE_NOT_OPENED, {Bridge(0x00010002, "/dev/ttyUSB0"), Bridge(0, "/dev/pts/3")});
  ListOnly usb("usb", FT_INSUFFICIENT_RESOURCES, {Bridge(0x00010003, "1:3"), Bridge(0x00010002, "1:2"), Bridge(0, "0:0")});
  SetBackendsForTesting({&serial, &usb});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"serial /dev/ttyUSB0", "serial /dev/pts/3", "usb 1:3", "usb 0:0"}));
  // Each index is opened by the backend that listed what it shows.
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_Open(1, &h), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_Open(2, &h), FT_INSUFFICIENT_RESOURCES);
  SetBackendsForTesting({&usb});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"usb 1:3", "usb 1:2", "usb 0:0"}));
  SetBackendsForTesting({});
}
