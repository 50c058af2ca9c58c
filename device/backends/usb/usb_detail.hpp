// The usb backend's write loop, apart from libusb so that tests can drive it.
#pragma once

#include <libusb.h>

#include "device/os/deadline.hpp"

namespace vantro::ftdi::usb {

inline int ClampMs(int ms) { return ms < 1 ? 1 : ms; }

// Writes `count` bytes in pieces of at most `piece` through
// `bulk(data, length, timeoutMs, &actual)`, a libusb bulk transfer that
// returns 0 or a LIBUSB_ERROR and stores the bytes that went out in
// `actual` either way. What went out is counted and never sent again; a
// time-out ends the write with the count done once its time is used up.
template <class Bulk>
FT_STATUS BulkWrite(DWORD timeoutMs, const unsigned char* p, DWORD count, DWORD piece, DWORD* done, Bulk&& bulk) {
  if (piece == 0) piece = 64;
  return TransferUntil(timeoutMs, count, done, [&](DWORD off, int waitMs) -> StepResult {
    const DWORD left = count - off;
    int actual = 0;
    const int r = bulk(p + off, static_cast<int>(left < piece ? left : piece), ClampMs(waitMs), &actual);
    const DWORD moved = actual > 0 ? static_cast<DWORD>(actual) : 0;
    if (r == 0 || r == LIBUSB_ERROR_TIMEOUT) return {FT_OK, moved};
    return {FT_IO_ERROR, moved};
  });
}

}  // namespace vantro::ftdi::usb
