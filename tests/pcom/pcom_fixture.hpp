// Shared fixture of the packet-layer tests: one test device behind the test
// backend, an open connection to it and an error record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "pcom/pcom.hpp"
#include "test_backend.hpp"

namespace pcomtest {

using vantro::testing::Call;
using vantro::testing::TestBackend;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kUsbId = 0x3A170C42;
inline constexpr char kDevType[] = "QX4031X Hub";
inline constexpr std::uint32_t kDef = 5000;

inline const char kInvalidPComId[] =
    "PComLibErr.InvalidPComId: Specified PCOM_ID was invalid (it may have been closed - make sure nothing tries to "
    "use a PCOM_ID after it is closed).";
inline const char kFailedToWaitForSem[] = "PComLibErr.FailedToWaitForSem: Failed to wait for a semaphore.";
inline const char kNotSet[] = "[No error information is available (not set).]";

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline PCOM_SPECS Specs(const char* devType = kDevType, const char* devName = nullptr, std::uint32_t devNum = 1,
                        std::uint32_t defTimeout = kDef) {
  PCOM_SPECS s;
  PComInitSpecs(&s, sizeof s);
  s.usbId = kUsbId;
  s.devType = devType;
  s.devName = devName;
  s.devNum = devNum;
  s.defTimeout = defTimeout;
  return s;
}

// Whether the connection's lock is free now (takes and gives it back).
inline bool LockFree(PCOM_ID com) {
  vantro::pcom::ComRef ref(vantro::pcom::g_connections, com);
  if (!ref) return false;
  if (VDevMutexWait(ref->lock, 0) != 1) return false;
  VDevMutexRelease(ref->lock);
  return true;
}

// Waits for `f` with a bound; a hang becomes a failure (and ends the
// program, since the thread cannot be joined).
template <class T>
T Within(std::future<T>& f, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a thread did not finish in time";
    std::fflush(nullptr);
    std::abort();
  }
  return f.get();
}

class Base : public ::testing::Test {
 protected:
  void SetUp() override {
    vantro::ftdi::SetBackendsForTesting({&backend});
    ei = EiOpen(nullptr, 0);
    ASSERT_NE(ei, nullptr);
  }
  void TearDown() override {
    vantro::ftdi::SetBackendsForTesting({});
    EiClose(ei);
  }
  void ExpectErr(const char* id, const char* args = "") {
    EXPECT_STREQ(EiGetId(ei), id);
    EXPECT_STREQ(EiGetArgs(ei), args);
  }

  TestBackend backend;
  EI_ID ei = nullptr;
};

// One device, opened with the defaults (no name query) and brought in step
// by a first query (the link starts out of step), calls cleared.
class Connected : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    dev = backend.AddDevice({kUsbId, kDevType});
    const PCOM_SPECS s = Specs();
    com = PComOpen(&s, sizeof s, ei);
    ASSERT_NE(com, nullptr) << EiGetId(ei);
    char type[16];
    ASSERT_EQ(PComGetDevType(com, 2, type, sizeof type, ei), 0) << EiGetId(ei);
    backend.ClearCalls();
  }
  void TearDown() override {
    if (com != nullptr) {
      EXPECT_EQ(PComClose(com, nullptr), 0);
    }
    EXPECT_EQ(backend.OpenPorts(), 0);
    Base::TearDown();
  }
  // The invariant between calls: lock free, device at the default time-out.
  void ExpectIdle(std::uint32_t def = kDef) {
    EXPECT_TRUE(LockFree(com));
    EXPECT_EQ(backend.ReadTimeout(dev), def);
    EXPECT_EQ(backend.WriteTimeout(dev), def);
  }

  int dev = -1;
  PCOM_ID com = nullptr;
};

#ifndef _WIN32  // pseudo-terminals
// A connection through the serial backend alone, to pseudo-terminals listed
// in VANTRO_SERIAL_PORTS with the hub's ID and description.
class SerialConnection : public ::testing::Test {
 protected:
  void OpenOver(const std::vector<std::string>& paths, const PCOM_SPECS& specs) {
    vantro::ftdi::SetBackendsForTesting({});
    ::setenv("VANTRO_BACKENDS", "serial", 1);
    std::string ports;
    for (const std::string& p : paths) ports += (ports.empty() ? "" : ";") + p + "|3A170C42|QX4031X Hub";
    ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    ei = EiOpen(nullptr, 0);
    com = PComOpen(&specs, sizeof specs, ei);
  }
  void TearDown() override {
    if (com != nullptr) {
      EXPECT_EQ(PComClose(com, ei), 0);
    }
    EiClose(ei);
    ::unsetenv("VANTRO_SERIAL_PORTS");
    ::unsetenv("VANTRO_BACKENDS");
  }

  EI_ID ei = nullptr;
  PCOM_ID com = nullptr;
};
#endif

}  // namespace pcomtest
