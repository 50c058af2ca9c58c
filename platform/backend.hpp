// The interface behind the D2XX calls: a backend lists devices and opens
// ports; a port carries the byte I/O of one open device. The FT_* calls are
// written once above this (device list, index bookkeeping, handle checks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ftd2xx.hpp"

namespace vantro::ftdi {

struct DeviceEntry {
  DWORD id = 0;             // vendor ID << 16 | product ID
  DWORD type = FT_DEVICE_UNKNOWN;
  DWORD locId = 0;
  std::string serialNumber;  // cut to 15 bytes in the node
  std::string description;   // cut to 63 bytes in the node
  std::string location;      // backend's own key: a path, or "bus:address"
  std::string backend;       // "serial", "usb", or a test backend's name
};

// One open device. Read and Write keep the FT_Read/FT_Write contract of
// ftd2xx.hpp. Close is called once, before destruction.
class Port {
 public:
  virtual ~Port() = default;
  virtual FT_STATUS Read(void* buffer, DWORD count, DWORD* done) = 0;
  virtual FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) = 0;
  virtual FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) = 0;
  // Discards bytes queued on the way in (FT_PURGE_RX: every byte that has
  // arrived and no Read took yet, in the port's own buffers and in the
  // system's or the bridge's queue) and/or on the way out (FT_PURGE_TX).
  // `mask` holds only those bits. Called before every command, so with
  // nothing queued it costs at most one cheap system call.
  virtual FT_STATUS Purge(DWORD mask) = 0;
  virtual FT_STATUS SetLatencyTimer(std::uint8_t ms) = 0;
  virtual FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) = 0;
  virtual FT_STATUS Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  // Appends this backend's devices to `out`.
  virtual FT_STATUS List(std::vector<DeviceEntry>& out) = 0;
  virtual FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) = 0;
};

// Replaces the built-in backends (serial, usb) by `backends`, in that order,
// for tests; an empty list restores the built-in ones. Not for the shipped
// library's users: the shared library does not export it.
void SetBackendsForTesting(std::vector<Backend*> backends);

// The device list of the last FT_CreateDeviceInfoList, with each entry's
// backend name (for tools that show it).
std::vector<DeviceEntry> LastDeviceList();

}  // namespace vantro::ftdi
