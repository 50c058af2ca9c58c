// A COM port with the FT_Read/FT_Write contract of ftd2xx.hpp, over the
// Win32 communications API. Only calls that behave alike on Windows and
// under Wine: synchronous ReadFile/WriteFile bounded by COMMTIMEOUTS,
// SetCommState, PurgeComm, ClearCommError (no modem-status, escape or
// comm-event calls, no overlapped I/O).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/backend.hpp"

namespace vantro::ftdi::win32 {

class ComPort final : public Port {
 public:
  // Opens "COM12" or "\\.\COM12" exclusively at 9600 8N1, no flow control, fresh
  // time-outs, queues cleared. FT_DEVICE_NOT_FOUND when there is no such
  // port, FT_DEVICE_NOT_OPENED when it is in use or not a port.
  static FT_STATUS Open(std::string_view port, std::unique_ptr<Port>& out) noexcept;

  ~ComPort() override;
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override;
  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override;
  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override;
  FT_STATUS Purge(DWORD mask) noexcept override;
  // The latency timer of a COM port is a driver setting: nothing to do.
  FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept override;
  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept override;
  FT_STATUS Close() noexcept override;

 private:
  explicit ComPort(void* handle) noexcept : handle_(handle) {}
  bool ApplyTimeouts(DWORD readMs, DWORD writeMs) noexcept;
  bool Alive() noexcept;

  void* handle_;  // HANDLE; null once closed
  DWORD readMs_ = kFreshPortTimeoutMs;
  DWORD writeMs_ = kFreshPortTimeoutMs;
  DWORD appliedRead_ = 0;  // the COMMTIMEOUTS now on the port
  DWORD appliedWrite_ = 0;
  bool applied_ = false;
};

}  // namespace vantro::ftdi::win32
