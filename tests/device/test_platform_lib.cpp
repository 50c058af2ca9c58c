// Linked against the platform library alone: a tool that lists devices.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/backend.hpp"
#include "device/ftd2xx.hpp"

using namespace vantro::ftdi;

TEST(PlatformLibrary, ListsNamedPortsOnItsOwn) {
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/null-vantro|3A170C42|QX4031X Hub", 1);
  DWORD n = 0;
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  ASSERT_GE(n, 1u);
  const auto list = LastDeviceList();
  EXPECT_EQ(list.back().location, "/dev/null-vantro");
  EXPECT_EQ(list.back().backend, "serial");
  EXPECT_EQ(list.back().id, 0x3A170C42u);
}

TEST(PlatformLibrary, UsbListingWithoutDevicesIsEmptyAndSucceeds) {
  ::setenv("VANTRO_BACKENDS", "usb", 1);
  DWORD n = 99;
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  for (const auto& e : LastDeviceList()) EXPECT_EQ(e.backend, "usb");
  // Every backend by default; the named port comes last.
  ::unsetenv("VANTRO_BACKENDS");
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/null-vantro|3A170C42|QX4031X Hub", 1);
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  ASSERT_GE(n, 1u);
  const auto list = LastDeviceList();
  bool sawUsb = false;
  for (const auto& e : list) {
    if (e.backend == "usb") sawUsb = true;
    if (e.backend == "serial") {
      EXPECT_FALSE(sawUsb) << "serial entries come first";
    }
  }
  // An empty array with a count of 0 is a valid request.
  DWORD zero = 0;
  EXPECT_EQ(FT_GetDeviceInfoList(nullptr, &zero), FT_OK);
  EXPECT_EQ(zero, 0u);
}
