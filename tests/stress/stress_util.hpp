// Shared pieces of the stress tests: counts from the environment, bounded
// waits, the connection specs of the test device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "VantroDll.h"

namespace stress {

inline constexpr std::uint32_t kUsbId = 0x3A170C42;
inline constexpr char kDevType[] = "QX4031X Hub";

// A count from the environment (VANTRO_STRESS_<NAME>), else `dflt`.
inline long Count(const char* name, long dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : dflt;
}

inline PCOM_SPECS Specs() {
  PCOM_SPECS s;
  PComInitSpecs(&s, sizeof s);
  s.usbId = kUsbId;
  s.devType = kDevType;
  return s;
}

// Waits for `f` at most `bound`; a hang fails the test and ends the program
// (a thread that does not finish cannot be joined).
template <class T>
T Within(std::future<T>& f, std::chrono::milliseconds bound) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a thread did not finish within " << bound.count() << " ms";
    std::fflush(nullptr);
    std::abort();
  }
  return f.get();
}

}  // namespace stress
