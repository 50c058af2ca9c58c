// The interface behind the D2XX calls: a backend lists devices and opens
// ports; a port carries the byte I/O of one open device. The FT_* calls are
// written once above this (device_list.cpp: the list, index bookkeeping,
// which devices are open, handle checks), as are the deadline loop and the
// descriptor steps that backends share (deadline.hpp, fd_io.hpp).
//
// What may throw where: nothing in the library throws. Backends are
// noexcept (Guarded below for their allocations), the D2XX calls are
// noexcept, and the layers above allocate only with nothrow forms, so the
// exported functions need no try/catch. The only functions here that may
// throw are the two for tests and tools below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/ftd2xx.hpp"
#include "device/open_budget.hpp"

namespace vantro::ftdi {

struct DeviceEntry {
  DWORD id = 0;             // vendor ID << 16 | product ID
  DWORD type = FT_DEVICE_UNKNOWN;
  DWORD locId = 0;
  std::string serialNumber;  // cut to 15 bytes in the node
  std::string description;   // cut to 63 bytes in the node
  std::string location;      // backend's own key: a path, or "bus:address"
  std::string backend;       // "serial", "usb", or a test backend's name
  // Shared by the entries of one listing whose opens wait on the network:
  // they all spend from it (null for entries that open at once).
  std::shared_ptr<OpenBudget> openBudget;
};

// One open device, made by Backend::Open and used through one FT_HANDLE.
//
// Every operation is mandatory and noexcept: a failure is a status, never
// an exception. The device layer zeroes `*done` before Read and Write and
// checks the handle and the pointers, so an operation sees only valid
// arguments. Callers: the packet layer holds the connection's lock around
// every operation on a port it owns (a transaction, PComSetDefTimeout,
// PComClose), so one thread at a time is inside a port; Close comes from
// FT_Close under the device layer's own mutex. Tests and benchmarks may
// call the D2XX functions directly and keep to the same rule.
class Port {
 public:
  virtual ~Port() = default;

  // Returns once `count` bytes are in `buffer` or the read time-out has
  // elapsed (the deadline loop in deadline.hpp), with `*done` the count
  // read. FT_OK with a short count: the time-out elapsed (the packet layer
  // reports ReceiveTimeout). Any other status: the port failed (reported as
  // FailedFtRead with the number); `*done` still counts what was read.
  // Time-out 0 reads what has arrived, without waiting.
  virtual FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept = 0;

  // As Read, for sending: a short count means the write time-out elapsed
  // (SendTimeout); another status is FailedFtWrite.
  virtual FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept = 0;

  // Optional. The pieces in order as one transfer, so that a command's
  // header and payload reach the device together; `*done` counts the bytes
  // of all pieces that went out. The default joins small pieces into one
  // Write and writes larger ones in turn.
  struct Piece {
    const void* data;
    DWORD size;
  };
  virtual FT_STATUS WritePieces(const Piece* pieces, unsigned n, DWORD* done) noexcept;

  // Optional. Bytes that have arrived and that the port holds in its own
  // buffer, found without a system call; 0 for a port without one.
  virtual DWORD Buffered() const noexcept { return 0; }

  // Optional. A descriptor that poll(2) reports readable when a Read may
  // find bytes (and writable when a Write may move some), for a caller that
  // waits on the port and on other things at once; -1 for a port without
  // one. The port keeps it: nobody else reads, writes or closes it.
  virtual int WaitDescriptor() const noexcept { return -1; }

  // Sets the time-outs of later Reads and Writes; milliseconds, every value
  // a real bound. A fresh port has kFreshPortTimeoutMs for both. Called at
  // open, and around each transaction with a time-out of its own; a failure
  // is FailedFtSetTimeouts. Normally cannot fail.
  virtual FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept = 0;

  // Discards bytes queued on the way in (FT_PURGE_RX: every byte that has
  // arrived and no Read took yet, in the port's own buffers and in the
  // system's or the bridge's queue) and/or on the way out (FT_PURGE_TX).
  // `mask` holds only those bits. Called before every command, so with
  // nothing queued it costs at most one cheap system call. A failure fails
  // the command before anything is sent (FailedFtRead).
  virtual FT_STATUS Purge(DWORD mask) noexcept = 0;

  // Called once, at open, with 2 ms. A port without a latency timer (a
  // pseudo-terminal, a network port) returns FT_OK and does nothing; a
  // failure fails the open (FailedFtSetLatencyTimer).
  virtual FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept = 0;

  // Called once, at open, with FT_FLOW_RTS_CTS. FT_NOT_SUPPORTED for a
  // handshake the port cannot do; a transport without one of its own (a
  // pseudo-terminal, a network port) returns FT_OK. A failure fails the
  // open (FailedFtSetFlowControl).
  virtual FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept = 0;

  // Gives the device back (settings restored, locks dropped), so that the
  // next Open here or in another process can take it. Called exactly once,
  // by FT_Close, before destruction; its status is never reported. The
  // destructor must give the device back too when Close was not called.
  virtual FT_STATUS Close() noexcept = 0;

  // In a child process after fork, instead of Close: drops this process's
  // copies (a descriptor) and nothing else: the parent still uses the
  // device, so no byte, ioctl, flush or USB request may reach it, and the
  // destructor that follows must not touch it either. The default keeps
  // everything, which leaks the copies but never touches the device.
  virtual void Forget() noexcept {}
};

// A source of devices: serial ports, USB bridges, network ports, or a test
// backend. Every operation is mandatory and noexcept. List and Open run
// under the device layer's mutex, one at a time over all backends; from
// PComOpen they also run under the machine-wide device-list lock.
class Backend {
 public:
  virtual ~Backend() = default;

  // A short constant name ("serial", "usb", "net"): the word VANTRO_BACKENDS
  // uses, and what tools show beside each entry.
  virtual const char* Name() const noexcept = 0;

  // Appends this backend's devices to `out` and leaves what is there alone.
  // `location` must name one device uniquely within the backend: the device
  // layer tells open devices apart by (backend, location). A non-OK status
  // fails the whole listing (FailedFtCreateDevInfoList); a backend that finds
  // nothing to list (no USB access, say) returns FT_OK with nothing added.
  virtual FT_STATUS List(std::vector<DeviceEntry>& out) noexcept = 0;

  // Opens an entry of this backend's last listing. The device layer has
  // refused an entry this process holds already; the backend refuses one
  // that another process, or another backend's view of the same bridge,
  // holds (FT_DEVICE_NOT_OPENED), and one that is gone (FT_DEVICE_NOT_FOUND).
  // On FT_OK `port` is set: time-outs kFreshPortTimeoutMs, no flow control,
  // nothing queued from before the open.
  virtual FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept = 0;
};

inline FT_STATUS Port::WritePieces(const Piece* pieces, unsigned n, DWORD* done) noexcept {
  *done = 0;
  unsigned char joined[512];
  DWORD total = 0;
  bool fits = true;
  for (unsigned i = 0; i < n && fits; ++i) {
    fits = pieces[i].size <= sizeof joined - total;
    if (fits) total += pieces[i].size;
  }
  if (fits) {
    DWORD at = 0;
    for (unsigned i = 0; i < n; ++i) {
      for (DWORD k = 0; k < pieces[i].size; ++k) joined[at + k] = static_cast<const unsigned char*>(pieces[i].data)[k];
      at += pieces[i].size;
    }
    return Write(joined, total, done);
  }
  for (unsigned i = 0; i < n; ++i) {
    DWORD moved = 0;
    const FT_STATUS s = Write(pieces[i].data, pieces[i].size, &moved);
    *done += moved;
    if (s != FT_OK || moved < pieces[i].size) return s;
  }
  return FT_OK;
}

// Facts that the backends of one listing share, learnt by the first that
// needs them and forgotten when the listing ends (a driver may load between
// two listings). The device list makes one around its backends' List calls;
// outside one, CurrentListing() is null and each backend learns for itself.
struct ListingFacts {
  std::string usbViewRoot;  // the sysfs root `usbView` is about
  int usbView = -1;         // whether it shows a USB bus: -1 not known, 0 no, 1 yes
};
class ListingScope {
 public:
  ListingScope() noexcept;
  ~ListingScope();
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

 private:
  ListingFacts facts_;
  ListingFacts* outer_;
};
ListingFacts* CurrentListing() noexcept;

// For List and Open, which build strings, vectors and ports: runs `body`,
// and an allocation failure inside becomes FT_INSUFFICIENT_RESOURCES, so that
// no exception leaves a backend.
template <class Body>
FT_STATUS Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return FT_INSUFFICIENT_RESOURCES;
  }
}

// Replaces the built-in backends (serial, usb) by `backends`, in that order,
// for tests; an empty list restores the built-in ones. Not for the shipped
// library's users: the shared library does not export it.
void SetBackendsForTesting(std::vector<Backend*> backends);

// The device list of the last FT_CreateDeviceInfoList, with each entry's
// backend name (for tools that show it).
std::vector<DeviceEntry> LastDeviceList();

}  // namespace vantro::ftdi
