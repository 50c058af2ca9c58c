// Linked against the shared device library alone: a front end that lists
// devices through the C calls.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "VantroDev.h"

namespace {

struct Listing {
  VDEV_LIST list = nullptr;
  std::uint32_t count = 0;
  VDEV_STATUS status = VDevListCreate(&list, &count);
  ~Listing() { VDevListFree(list); }
  VDEV_INFO Info(std::uint32_t i) {
    VDEV_INFO info{};
    EXPECT_EQ(VDevListGetInfo(list, i, &info, sizeof info), VDEV_OK);
    return info;
  }
};

TEST(DeviceLibrary, ListsNamedPortsWithTheirDetails) {
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/null-vantro|3A170C42|QX4031X Hub", 1);
  Listing l;
  ASSERT_EQ(l.status, VDEV_OK);
  ASSERT_GE(l.count, 1u);
  const VDEV_INFO last = l.Info(l.count - 1);
  EXPECT_STREQ(last.place, "/dev/null-vantro");
  EXPECT_STREQ(last.backend, "serial");
  EXPECT_STREQ(last.description, "QX4031X Hub");
  EXPECT_EQ(last.id, 0x3A170C42u);
  EXPECT_EQ(last.usbBus, 0u);
  // A path that is not there opens as gone, and says so.
  VDEV_HANDLE h = nullptr;
  EXPECT_EQ(VDevListOpen(l.list, l.count - 1, &h), VDEV_DEVICE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  VDEV_DIAGNOSIS d{};
  ASSERT_EQ(VDevListDiagnose(l.list, l.count - 1, &d, sizeof d), VDEV_OK);
  EXPECT_EQ(d.problem, VDEV_PROBLEM_GONE) << d.detail;
  EXPECT_STREQ(d.problemName, "gone");
  // An older, shorter record is filled only as far as it reaches.
  VDEV_INFO shortInfo;
  std::memset(&shortInfo, 0xAB, sizeof shortInfo);
  ASSERT_EQ(VDevListGetInfo(l.list, l.count - 1, &shortInfo, 8), VDEV_OK);
  EXPECT_EQ(shortInfo.id, 0x3A170C42u);
  EXPECT_EQ(static_cast<unsigned char>(shortInfo.backend[0]), 0xABu);
}

TEST(DeviceLibrary, ListingsAreSnapshotsAndBadCallsAreRefused) {
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/a-vantro|3A170C42|A;/dev/b-vantro|3A170C42|B", 1);
  Listing first;
  ASSERT_EQ(first.status, VDEV_OK);
  ::setenv("VANTRO_SERIAL_PORTS", "/dev/c-vantro|3A170C42|C", 1);
  Listing second;
  ASSERT_EQ(second.status, VDEV_OK);
  EXPECT_STREQ(first.Info(first.count - 1).place, "/dev/b-vantro");
  EXPECT_STREQ(second.Info(second.count - 1).place, "/dev/c-vantro");
  VDEV_INFO info;
  EXPECT_EQ(VDevListGetInfo(first.list, first.count, &info, sizeof info), VDEV_DEVICE_NOT_FOUND);
  VDEV_LIST freed = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(VDevListCreate(&freed, &n), VDEV_OK);
  VDevListFree(freed);
  EXPECT_EQ(VDevListGetInfo(freed, 0, &info, sizeof info), VDEV_INVALID_HANDLE);
  EXPECT_EQ(VDevListGetInfo(nullptr, 0, &info, sizeof info), VDEV_INVALID_HANDLE);
  ::setenv("VANTRO_SERIAL_PORTS", "no-bar-here", 1);
  Listing bad;
  EXPECT_EQ(bad.status, VDEV_INVALID_PARAMETER);
  ::setenv("VANTRO_BACKENDS", "nonesuch", 1);
  Listing unknown;
  EXPECT_EQ(unknown.status, VDEV_INVALID_PARAMETER);
  ::unsetenv("VANTRO_BACKENDS");
  ::unsetenv("VANTRO_SERIAL_PORTS");
}

TEST(DeviceLibrary, ClosedPortsAndLocksAreRefused) {
  std::uint32_t done = 0;
  char b[4];
  EXPECT_EQ(VDevRead(nullptr, b, 4, &done), VDEV_INVALID_HANDLE);
  EXPECT_EQ(VDevClose(nullptr), VDEV_INVALID_HANDLE);
  VDEV_MUTEX m = VDevMutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(VDevMutexWait(m, 0), 1);
  EXPECT_EQ(VDevMutexWait(m, 0), 0) << "taken twice by one thread";
  EXPECT_EQ(VDevMutexRelease(m), 1);
  EXPECT_EQ(VDevMutexRelease(m), 0);
  VDevMutexDestroy(m);
  EXPECT_EQ(VDevNamedLockOpen("bad/name"), nullptr);
}

// The wait descriptor of an open port wakes poll(2) for what a read at
// time-out 0 then takes, and is gone with the port.
TEST(DeviceLibrary, WaitDescriptorWakesForBytes) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", (path + "|3A170C42|QX4031X Hub").c_str(), 1);
  VDEV_HANDLE h = nullptr;
  {
    Listing l;
    ASSERT_EQ(l.status, VDEV_OK);
    ASSERT_GE(l.count, 1u);
    ASSERT_STREQ(l.Info(l.count - 1).place, path.c_str());
    ASSERT_EQ(VDevListOpen(l.list, l.count - 1, &h), VDEV_OK);
  }
  std::int32_t fd = -1;
  ASSERT_EQ(VDevGetWaitDescriptor(h, &fd), VDEV_OK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(VDevGetWaitDescriptor(h, nullptr), VDEV_INVALID_PARAMETER);
  ASSERT_EQ(VDevSetTimeouts(h, 0, 0), VDEV_OK);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "readable with nothing sent";
  ASSERT_EQ(::write(master, "\x21\x00\x01\x00\x5a", 5), 5);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char b[64];
  std::uint32_t done = 0;
  EXPECT_EQ(VDevRead(h, b, sizeof b, &done), VDEV_OK);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::memcmp(b, "\x21\x00\x01\x00\x5a", 5), 0);
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "still readable after the read took it all";
  ASSERT_EQ(VDevClose(h), VDEV_OK);
  EXPECT_EQ(VDevGetWaitDescriptor(h, &fd), VDEV_INVALID_HANDLE);
  EXPECT_EQ(fd, -1);
  ::close(master);
  ::unsetenv("VANTRO_SERIAL_PORTS");
  ::unsetenv("VANTRO_BACKENDS");
}

}  // namespace
