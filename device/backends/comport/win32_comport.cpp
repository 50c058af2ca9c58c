#include "device/backends/comport/win32_comport.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "device/os/deadline.hpp"

namespace vantro::ftdi::win32 {
namespace {

// A long read is made of reads of at most this long, so that a port that
// went away is seen within it: under Wine a read on a vanished port just
// times out, and only ClearCommError tells.
constexpr DWORD kReadSliceMs = 50;

HANDLE H(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

FT_STATUS ComPort::Open(std::string_view port, std::unique_ptr<Port>& out) noexcept {
  char path[80];
  if (port.size() + 5 > sizeof path) return FT_DEVICE_NOT_FOUND;
  constexpr std::string_view kPrefix = "\\\\.\\";
  const std::size_t skip = port.starts_with(kPrefix) ? 0 : kPrefix.size();
  std::memcpy(path, kPrefix.data(), skip);
  std::memcpy(path + skip, port.data(), port.size());
  path[skip + port.size()] = '\0';
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const ::DWORD e = ::GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
  }
  std::unique_ptr<ComPort> p(new (std::nothrow) ComPort(h));
  if (!p) {
    ::CloseHandle(h);
    return FT_INSUFFICIENT_RESOURCES;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (::GetFileType(h) != FILE_TYPE_CHAR || !::GetCommState(h, &dcb)) return FT_DEVICE_NOT_OPENED;
  ::SetupComm(h, 4096, 4096);  // a request the driver may round; not checked
  // D2XX's defaults: 9600 baud, 8N1, no flow control, raw bytes.
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;  // else a line error stops all I/O until ClearCommError
  if (!::SetCommState(h, &dcb)) return FT_IO_ERROR;
  if (!p->ApplyTimeouts(p->readMs_, p->writeMs_)) return FT_IO_ERROR;
  // Bytes from before this open belong to nobody.
  ::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  out = std::move(p);
  return FT_OK;
}

ComPort::~ComPort() {
  if (handle_ != nullptr) ::CloseHandle(H(handle_));
}

// COMMTIMEOUTS for one read of at most `readMs` and writes of `writeMs`.
// All zeros would mean "no time-out": 0 is written as "return at once" for
// reads and as 1 ms for writes, which have no such form.
bool ComPort::ApplyTimeouts(DWORD readMs, DWORD writeMs) noexcept {
  if (applied_ && appliedRead_ == readMs && appliedWrite_ == writeMs) return true;
  COMMTIMEOUTS t{};
  if (readMs == 0) {
    t.ReadIntervalTimeout = MAXDWORD;
  } else {
    t.ReadTotalTimeoutConstant = readMs;
  }
  t.WriteTotalTimeoutConstant = writeMs == 0 ? 1 : writeMs;
  if (!::SetCommTimeouts(H(handle_), &t)) {
    applied_ = false;
    return false;
  }
  appliedRead_ = readMs;
  appliedWrite_ = writeMs;
  applied_ = true;
  return true;
}

bool ComPort::Alive() noexcept {
  ::DWORD errors = 0;
  COMSTAT stat{};
  return ::ClearCommError(H(handle_), &errors, &stat) != FALSE;
}

FT_STATUS ComPort::Read(void* buffer, DWORD count, DWORD* done) noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  auto* p = static_cast<unsigned char*>(buffer);
  const Deadline deadline(readMs_);
  *done = 0;
  while (*done < count) {
    const std::uint64_t left = deadline.RemainingMs();
    const DWORD slice = static_cast<DWORD>(std::min<std::uint64_t>(left, kReadSliceMs));
    if (!ApplyTimeouts(slice, writeMs_)) return FT_IO_ERROR;
    ::DWORD n = 0;
    if (!::ReadFile(H(handle_), p + *done, count - *done, &n, nullptr)) {
      Alive();  // clears a line error, if that is what it was
      return FT_IO_ERROR;
    }
    *done += std::min<DWORD>(static_cast<DWORD>(n), count - *done);
    if (*done == count) break;
    if (!Alive()) return FT_IO_ERROR;
    if (slice == 0 || deadline.Passed()) break;
  }
  return FT_OK;
}

FT_STATUS ComPort::Write(const void* buffer, DWORD count, DWORD* done) noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  *done = 0;
  if (count == 0) return FT_OK;
  if (!ApplyTimeouts(applied_ ? appliedRead_ : 0, writeMs_)) return FT_IO_ERROR;
  ::DWORD n = 0;
  if (!::WriteFile(H(handle_), buffer, count, &n, nullptr)) {
    Alive();
    return FT_IO_ERROR;
  }
  *done = std::min<DWORD>(static_cast<DWORD>(n), count);
  return FT_OK;
}

FT_STATUS ComPort::SetTimeouts(DWORD readMs, DWORD writeMs) noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  readMs_ = readMs;
  writeMs_ = writeMs;
  return FT_OK;
}

FT_STATUS ComPort::Purge(DWORD mask) noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  ::DWORD flags = 0;
  if (mask & FT_PURGE_RX) flags |= PURGE_RXCLEAR;
  if (mask & FT_PURGE_TX) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
  if (flags == 0) return FT_OK;
  return ::PurgeComm(H(handle_), flags) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS ComPort::SetLatencyTimer(std::uint8_t) noexcept { return handle_ == nullptr ? FT_INVALID_HANDLE : FT_OK; }

FT_STATUS ComPort::SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(H(handle_), &dcb)) return FT_IO_ERROR;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  switch (flow) {
    case FT_FLOW_NONE:
      break;
    case FT_FLOW_RTS_CTS:
      dcb.fOutxCtsFlow = TRUE;
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      break;
    case FT_FLOW_DTR_DSR:
      dcb.fOutxDsrFlow = TRUE;
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      break;
    case FT_FLOW_XON_XOFF:
      if (xon == xoff) return FT_INVALID_PARAMETER;  // SetCommState refuses it
      dcb.fOutX = TRUE;
      dcb.fInX = TRUE;
      dcb.XonChar = static_cast<char>(xon);
      dcb.XoffChar = static_cast<char>(xoff);
      break;
    default:
      return FT_INVALID_PARAMETER;
  }
  // Not read back: Wine reports RTS handshake as "enable".
  return ::SetCommState(H(handle_), &dcb) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS ComPort::Close() noexcept {
  if (handle_ == nullptr) return FT_INVALID_HANDLE;
  const BOOL ok = ::CloseHandle(H(handle_));
  handle_ = nullptr;
  return ok ? FT_OK : FT_IO_ERROR;
}

}  // namespace vantro::ftdi::win32
