// The time that the opens from one listing may spend waiting on the network
// all together: a backend whose entries can each wait (name resolution,
// connect, a server's answers) makes one budget per listing and gives it
// to each entry, so that one open of many entries, with the device-list
// lock held, is bounded whatever their number.
//
// Each open gets a share of what is left (divided among the entries not
// yet opened, itself included) and is charged the time it really took, so
// an entry that fails at once leaves its share to the next ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "device/ftd2xx.hpp"

namespace vantro::ftdi {

class OpenBudget {
 public:
  using Clock = std::chrono::steady_clock;

  OpenBudget(DWORD totalMs, unsigned entries) noexcept : leftUs_(std::uint64_t{totalMs} * 1000), entries_(entries == 0 ? 1 : entries) {}
  OpenBudget(const OpenBudget&) = delete;
  OpenBudget& operator=(const OpenBudget&) = delete;

  // Which part of what is left a wait may take.
  enum class Share {
    kEntry,  // an entry's open: its share
    kRest,   // a later step of an open already counted (a server's answer): all of it
  };

  // One wait charged to the budget for as long as it lasts.
  class Spend {
   public:
    Spend(OpenBudget& b, Share share) noexcept : budget_(b), start_(Clock::now()), ms_(b.Take(share)) {}
    ~Spend() { budget_.Charge(start_); }
    Spend(const Spend&) = delete;
    Spend& operator=(const Spend&) = delete;
    // Milliseconds this wait may take.
    DWORD Ms() const noexcept { return ms_; }

   private:
    OpenBudget& budget_;
    Clock::time_point start_;
    DWORD ms_;
  };

  DWORD LeftMs() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<DWORD>(leftUs_ / 1000);
  }

 private:
  DWORD Take(Share share) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool entry = share == Share::kEntry;
    const std::uint64_t us = entry ? leftUs_ / entries_ : leftUs_;
    if (entry && entries_ > 1) --entries_;
    return static_cast<DWORD>(us / 1000);
  }

  void Charge(Clock::time_point start) noexcept {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t t = took < 0 ? 0 : static_cast<std::uint64_t>(took);
    leftUs_ = t >= leftUs_ ? 0 : leftUs_ - t;
  }

  mutable std::mutex mutex_;
  std::uint64_t leftUs_;
  unsigned entries_;
};

}  // namespace vantro::ftdi
