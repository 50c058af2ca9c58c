// The D2XX calls the packet layer uses, with D2XX's names, numbers and
// meanings, inside our own namespace so that they never clash with a vendor
// library that an application may also load.
//
// Contract of FT_Read and FT_Write: they return once the whole count is done
// or the time-out set by FT_SetTimeouts has elapsed, with the count done; a
// short count means that the time-out elapsed. Time-outs are milliseconds.
// A time-out of 0 means "what can be done at once, without waiting"; the
// largest value, 0xFFFFFFFF, is taken as it is (about 49.7 days): every wait
// has a bound. A freshly opened device has both time-outs at
// kFreshPortTimeoutMs until FT_SetTimeouts is called (D2XX's default of
// "wait for the count"). Every call here is noexcept.
#pragma once

#include <cstdint>

namespace vantro::ftdi {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using DWORD = std::uint32_t;

enum : FT_STATUS {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_INVALID_BAUD_RATE = 7,
  FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  FT_FAILED_TO_WRITE_DEVICE = 10,
  FT_EEPROM_READ_FAILED = 11,
  FT_EEPROM_WRITE_FAILED = 12,
  FT_EEPROM_ERASE_FAILED = 13,
  FT_EEPROM_NOT_PRESENT = 14,
  FT_EEPROM_NOT_PROGRAMMED = 15,
  FT_INVALID_ARGS = 16,
  FT_NOT_SUPPORTED = 17,
  FT_OTHER_ERROR = 18,
  FT_DEVICE_LIST_NOT_READY = 19,
};

// Both time-outs of a freshly opened device.
constexpr DWORD kFreshPortTimeoutMs = 0xFFFFFFFFu;

// Flow control, as D2XX numbers it.
constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
constexpr std::uint16_t FT_FLOW_DTR_DSR = 0x0200;
constexpr std::uint16_t FT_FLOW_XON_XOFF = 0x0400;

// FT_Purge masks.
constexpr DWORD FT_PURGE_RX = 1;
constexpr DWORD FT_PURGE_TX = 2;

// Node flags.
constexpr DWORD FT_FLAGS_OPENED = 1;
constexpr DWORD FT_FLAGS_HISPEED = 2;

// Device types (the few we report).
constexpr DWORD FT_DEVICE_232R = 5;
constexpr DWORD FT_DEVICE_UNKNOWN = 3;

struct FT_DEVICE_LIST_INFO_NODE {
  DWORD Flags;
  DWORD Type;
  DWORD ID;     // vendor ID << 16 | product ID
  DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;  // set when this process has the device open
};

// Builds the device list from the enabled backends (serial first, then usb)
// and reports its length. Reads VANTRO_BACKENDS and VANTRO_SERIAL_PORTS
// afresh; a malformed setting fails with a non-OK status.
FT_STATUS FT_CreateDeviceInfoList(DWORD* numDevs) noexcept;

// Copies the list made by the last FT_CreateDeviceInfoList: at most *numDevs
// nodes; *numDevs receives the number filled.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* numDevs) noexcept;

// Opens the device at `deviceNumber` of the last list.
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) noexcept;
FT_STATUS FT_Close(FT_HANDLE handle) noexcept;
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesReturned) noexcept;
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) noexcept;
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeout, DWORD writeTimeout) noexcept;
// Discards input that has arrived and no FT_Read took yet (FT_PURGE_RX)
// and/or output not yet sent (FT_PURGE_TX); any other bit is
// FT_INVALID_PARAMETER.
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) noexcept;
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs) noexcept;
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xon,
                            std::uint8_t xoff) noexcept;

// The device behind an FT_HANDLE for a run of calls: one reference to the
// open device for as long as the object names it, where each FT_ call takes
// and drops one of its own. For the packet layer, which keeps one in each
// connection and uses it under the connection's lock. Each call checks and
// answers as the FT_ call of the same name; a handle that was not open when
// it was attached gives FT_INVALID_HANDLE from every one, and a device
// closed meanwhile gives what its port gives once closed.
class Device {
 public:
  Device() noexcept = default;
  explicit Device(FT_HANDLE handle) noexcept { Attach(handle); }
  ~Device() { Attach(nullptr); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Drops the reference held and takes one to `handle`'s device (none for
  // null).
  void Attach(FT_HANDLE handle) noexcept;
  FT_HANDLE handle() const noexcept { return reinterpret_cast<FT_HANDLE>(token_); }

  FT_STATUS Read(void* buffer, DWORD bytesToRead, DWORD* bytesReturned) noexcept;
  FT_STATUS Write(const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) noexcept;
  FT_STATUS SetTimeouts(DWORD readTimeout, DWORD writeTimeout) noexcept;
  FT_STATUS Purge(DWORD mask) noexcept;

 private:
  std::uintptr_t token_ = 0;
  void* record_ = nullptr;  // the open device, null when the handle was not open
};

}  // namespace vantro::ftdi
