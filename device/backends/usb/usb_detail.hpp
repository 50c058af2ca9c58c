// Pieces of the usb backend apart from a device, so that tests can drive
// them: the write loop, and what it makes of a bridge's descriptors.
#pragma once

#include <ftdi.h>
#include <libusb.h>

#include <cstdint>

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

// libftdi's guess of the chip from its release number (bcdDevice); the BM
// chip reports 0x200 when it has no serial number.
inline ftdi_chip_type ChipType(std::uint16_t bcdDevice, std::uint8_t iSerialNumber, ftdi_chip_type otherwise) {
  switch (bcdDevice) {
    case 0x400: return TYPE_BM;
    case 0x200: return iSerialNumber == 0 ? TYPE_BM : TYPE_AM;
    case 0x500: return TYPE_2232C;
    case 0x600: return TYPE_R;
    case 0x700: return TYPE_2232H;
    case 0x800: return TYPE_4232H;
    case 0x900: return TYPE_232H;
    case 0x1000: return TYPE_230X;
    default: return otherwise;
  }
}

// The bulk packet size of interface A's first endpoint, which libftdi needs
// to strip the two status bytes each packet starts with; the chip's own
// size when the descriptor gives none that makes sense.
inline unsigned MaxPacketSize(const libusb_config_descriptor* config, ftdi_chip_type type) {
  const unsigned chip = (type == TYPE_2232H || type == TYPE_4232H || type == TYPE_232H) ? 512 : 64;
  if (config == nullptr || config->bNumInterfaces < 1 || config->interface == nullptr) return chip;
  const libusb_interface& iface = config->interface[0];
  if (iface.num_altsetting < 1 || iface.altsetting == nullptr) return chip;
  const libusb_interface_descriptor& alt = iface.altsetting[0];
  if (alt.bNumEndpoints < 1 || alt.endpoint == nullptr) return chip;
  const unsigned size = alt.endpoint[0].wMaxPacketSize & 0x7FFu;
  return size >= 8 && size <= 1024 ? size : chip;
}

}  // namespace vantro::ftdi::usb
