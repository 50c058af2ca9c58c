// The Windows platform pieces that need no hub: SetupAPI instance IDs, COM
// names in VANTRO_SERIAL_PORTS, and the named mutex across processes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "pcom/pcom.hpp"
#include "device/os/locks.hpp"
#include "device/settings.hpp"
#include "device/backends/comport/win32_detail.hpp"
#include "test_backend.hpp"
#include "win_test_util.hpp"

namespace {

namespace ft = vantro::ftdi;
using vantro::wintest::Beside;
using vantro::wintest::NowMs;

TEST(UsbInstanceId, ReadsIdAndSerial) {
  struct Case {
    const char* id;
    bool usb;
    ft::DWORD vidPid;
    bool isInterface;
    const char* serial;
  } cases[] = {
      {"USB\\VID_0403&PID_6001\\A1B2C3D4", true, 0x04036001, false, "A1B2C3D4"},
      {"usb\\vid_3a17&pid_0c42\\QX40", true, 0x3A170C42, false, "QX40"},
      {"USB\\VID_0403&PID_6001\\5&2B3C4D&0&1", true, 0x04036001, false, ""},  // made up by Windows
      {"USB\\VID_0403&PID_6011&MI_01\\6&1A2B3C&0&0001", true, 0x04036011, true, ""},
      {"FTDIBUS\\VID_0403+PID_6001+A1B2C3D4A\\0000", false, 0, false, ""},
      {"ACPI\\PNP0501\\1", false, 0, false, ""},
      {"USB\\VID_0403&PID_6001", false, 0, false, ""},
      {"USB\\VID_04G3&PID_6001\\X", false, 0, false, ""},
      {"USB\\VID_0403&PID_6001&XX_00\\X", false, 0, false, ""},
      {"", false, 0, false, ""},
  };
  for (const Case& c : cases) {
    ft::win32::UsbInstance u;
    ASSERT_EQ(ft::win32::ParseUsbInstanceId(c.id, u), c.usb) << c.id;
    if (!c.usb) continue;
    EXPECT_EQ(u.id, c.vidPid) << c.id;
    EXPECT_EQ(u.isInterface, c.isInterface) << c.id;
    EXPECT_EQ(u.serial, c.serial) << c.id;
  }
}

TEST(SerialPortsSetting, TakesComPortNames) {
  std::vector<ft::DeviceEntry> out;
  ASSERT_EQ(ft::settings::ParseSerialPorts(
                "COM5|3A170C42|QX4031X Hub;com255|1|;\\\\.\\CNCA0|0x2|x;tcp://[::1]:2000|3|;rfc2217://10.0.0.1:7|4|",
                out),
            ft::FT_OK);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].location, "COM5");
  EXPECT_EQ(out[0].id, 0x3A170C42u);
  EXPECT_EQ(out[0].description, "QX4031X Hub");
  EXPECT_EQ(out[1].location, "com255");
  EXPECT_EQ(out[2].location, "\\\\.\\CNCA0");

  for (const char* bad : {"/dev/pts/1|1|x", "COM0|1|x", "COM256|1|x", "COM05|1|x", "COM|1|x", "C:\\x|1|x",
                          "\\\\server\\share|1|x", "\\\\.\\|1|x", "\\\\.\\a\\b|1|x", "..\\COM1|1|x", "COM1 |1|x",
                          "tcp://0x7f.1:2000|1|x", "tcp://[::1%1]:2000|1|x"}) {
    std::vector<ft::DeviceEntry> none;
    EXPECT_EQ(ft::settings::ParseSerialPorts(bad, none), ft::FT_INVALID_PARAMETER) << bad;
    EXPECT_TRUE(none.empty()) << bad;
  }
}

TEST(SerialBackend, MissingPortAndBadSettingFail) {
  vantro::wintest::SetEnv("VANTRO_BACKENDS", "serial");
  vantro::wintest::SetEnv("VANTRO_SERIAL_PORTS", "COM249|3A170C42|QX4031X Hub");
  ft::DWORD n = 0;
  ASSERT_EQ(ft::FT_CreateDeviceInfoList(&n), ft::FT_OK);
  ASSERT_GE(n, 1u);
  ft::FT_HANDLE h = nullptr;
  EXPECT_EQ(ft::FT_Open(static_cast<int>(n - 1), &h), ft::FT_DEVICE_NOT_FOUND);
  vantro::wintest::SetEnv("VANTRO_SERIAL_PORTS", "/dev/pts/1|3A170C42|QX4031X Hub");
  EXPECT_NE(ft::FT_CreateDeviceInfoList(&n), ft::FT_OK);
  vantro::wintest::UnsetEnv("VANTRO_SERIAL_PORTS");
  vantro::wintest::UnsetEnv("VANTRO_BACKENDS");
}

// With VANTRO_BACKENDS unset, the system's defaults from the one backend
// table (COM ports, then D2XX): both list, in that order.
TEST(SerialBackend, DefaultBackendsListWithTheSettingUnset) {
  vantro::wintest::UnsetEnv("VANTRO_BACKENDS");
  vantro::wintest::SetEnv("VANTRO_SERIAL_PORTS", "COM249|3A170C42|QX4031X Hub");
  ft::DWORD n = 0;
  ASSERT_EQ(ft::FT_CreateDeviceInfoList(&n), ft::FT_OK);
  ASSERT_GE(n, 1u);
  const auto list = ft::LastDeviceList();
  bool sawCom = false, comAfterD2xx = false, sawD2xx = false;
  for (const auto& e : list) {
    if (e.backend == "serial") {
      sawCom = true;
      comAfterD2xx = comAfterD2xx || sawD2xx;
    }
    if (e.backend == "d2xx") sawD2xx = true;
  }
  EXPECT_TRUE(sawCom);
  EXPECT_FALSE(comAfterD2xx);
  ft::FT_HANDLE h = nullptr;
  EXPECT_EQ(ft::FT_Open(static_cast<int>(n), &h), ft::FT_DEVICE_NOT_FOUND);
  vantro::wintest::UnsetEnv("VANTRO_SERIAL_PORTS");
}

// A second process that holds the lock named `name_`.
class NamedMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "VantroTestLock-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (child_.hProcess != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(child_.hProcess, 10000), WAIT_OBJECT_0);
      ::CloseHandle(child_.hProcess);
      ::CloseHandle(child_.hThread);
    }
  }
  // Starts lock_holder and returns once it holds the lock.
  void StartHolder(const std::string& mode) {
    HANDLE held = ::CreateEventA(nullptr, TRUE, FALSE, (name_ + "-held").c_str());
    ASSERT_NE(held, nullptr);
    std::string cmd = "\"" + Beside("lock_holder.exe") + "\" " + name_ + " " + mode;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    ASSERT_TRUE(::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child_))
        << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "lock_holder never took the lock";
    ::CloseHandle(held);
  }

  std::string name_;
  PROCESS_INFORMATION child_{};
};

// The test's own device-list lock (tests/support/private_list_lock.cpp).
class DevListMutex : public NamedMutex {
 protected:
  void SetUp() override { name_ = "VantroTestDevList-" + std::to_string(::GetCurrentProcessId()); }
};

TEST_F(DevListMutex, OpenAfterAnAbandonedLockFailsOnceThenWorks) {
  vantro::testing::TestBackend backend;  // no devices
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  // A reference of ours keeps the mutex while its holder dies.
  vantro::os::NamedLock* keep = vantro::os::NamedLockOpen(name_.c_str());
  ASSERT_NE(keep, nullptr);
  StartHolder("die");
  ASSERT_EQ(::WaitForSingleObject(child_.hProcess, 10000), WAIT_OBJECT_0);

  const double t0 = NowMs();
  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei), nullptr);
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.FailedToWaitForSem: Failed to wait for a semaphore.");
  EXPECT_LT(NowMs() - t0, 5000.0);  // not the 10 s bound: the holder is gone
  EXPECT_EQ(backend.Count(vantro::testing::Call::List), 0u);

  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei), nullptr);
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.CouldNotFindDev: Could not find device type \"{0}\".");
  EXPECT_EQ(backend.Count(vantro::testing::Call::List), 1u);
  vantro::os::NamedLockClose(keep);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
}

TEST_F(NamedMutex, HeldElsewhereWaitsItsBoundThenGetsIt) {
  StartHolder("hold 600");
  vantro::os::NamedLock* lock = vantro::os::NamedLockOpen(name_.c_str());
  ASSERT_NE(lock, nullptr);
  const double t0 = NowMs();
  EXPECT_FALSE(vantro::os::NamedLockWait(lock, 100));
  EXPECT_GE(NowMs() - t0, 90.0);
  EXPECT_TRUE(vantro::os::NamedLockWait(lock, 10000));  // the holder lets go after 600 ms
  EXPECT_TRUE(vantro::os::NamedLockRelease(lock));
  vantro::os::NamedLockClose(lock);
}

TEST_F(NamedMutex, AbandonedIsAFailedWaitAndNotLeftHeld) {
  // Our reference exists before the holder dies, else the mutex would go
  // with the holder's last handle.
  EI_ID ei = EiOpen(nullptr, 0);
  VDEV_NAMED_LOCK lock = vantro::pcom::PComOpenNamedLock(name_.c_str(), ei);
  ASSERT_NE(lock, nullptr);
  StartHolder("die");
  ASSERT_EQ(::WaitForSingleObject(child_.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(vantro::pcom::PComWaitNamedLock(lock, 1000, ei), -1);
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.FailedToWaitForSem: Failed to wait for a semaphore.");
  // The failed wait gave the mutex back: another process can take it now.
  HANDLE other = ::OpenMutexA(SYNCHRONIZE, FALSE, name_.c_str());
  ASSERT_NE(other, nullptr);
  DWORD got = WAIT_FAILED;
  std::thread([&] {
    got = ::WaitForSingleObject(other, 1000);
    if (got == WAIT_OBJECT_0) ::ReleaseMutex(other);
  }).join();
  EXPECT_EQ(got, static_cast<DWORD>(WAIT_OBJECT_0));
  ::CloseHandle(other);
  EXPECT_EQ(vantro::pcom::PComWaitNamedLock(lock, 1000, ei), 0);
  EXPECT_EQ(VDevNamedLockRelease(lock), 1);
  VDevNamedLockClose(lock);
  EiClose(ei);
}

TEST_F(NamedMutex, OneReferenceIsTakenOnceAndNamesStayPlain) {
  vantro::os::NamedLock* lock = vantro::os::NamedLockOpen(name_.c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(vantro::os::NamedLockWait(lock, 0));
  EXPECT_FALSE(vantro::os::NamedLockWait(lock, 0));  // a mutex would let its owner in again
  EXPECT_TRUE(vantro::os::NamedLockRelease(lock));
  EXPECT_FALSE(vantro::os::NamedLockRelease(lock));
  vantro::os::NamedLockClose(lock);
  for (const char* bad : {"", "Global\\OrvaneFtdiDeviceListSem", "Local\\x", "a/b", ".hidden"}) {
    EXPECT_EQ(vantro::os::NamedLockOpen(bad), nullptr) << bad;
  }
}

}  // namespace
