// Serial backend: the kernel's USB view in sysfs lists the system's USB
// serial ports (usb_serial_list.cpp); the port I/O is termios and poll,
// which serve ttyUSB ports and pseudo-terminals alike.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "device/os/bridge_lock.hpp"
#include "device/backend_table.hpp"
#include "device/os/deadline.hpp"
#include "device/os/fd_io.hpp"
#include "device/backends/serial/serial_detail.hpp"
#include "device/settings.hpp"
#include "device/backends/serial/usb_serial_list.hpp"

namespace vantro::ftdi {
namespace serial {

bool LatencyTimerPath(std::string_view ttyPath, char* out, std::size_t cap) {
  const auto slash = ttyPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? ttyPath : ttyPath.substr(slash + 1);
  constexpr std::string_view kPrefix = "ttyUSB";
  if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 9 || !name.starts_with(kPrefix)) {
    return false;
  }
  for (const char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::snprintf(out, cap, "/sys/class/tty/%.*s/device/latency_timer", static_cast<int>(name.size()),
                              name.data());
  return n > 0 && static_cast<std::size_t>(n) < cap;
}

namespace {

// The attribute's value, or -1 when it cannot be read.
int ReadAttribute(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char text[8] = {};
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  int v = 0;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || v > 999) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The driver's low-latency flag, which an ordinary user may set: the bridge
// then waits 1 ms.
FT_STATUS SetLowLatencyFlag(int ttyFd, int* flagsBefore) {
  serial_struct ss;
  if (::ioctl(ttyFd, TIOCGSERIAL, &ss) != 0) return FT_OTHER_ERROR;
  if ((ss.flags & ASYNC_LOW_LATENCY) != 0) return FT_OK;
  const int before = ss.flags;
  ss.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(ttyFd, TIOCSSERIAL, &ss) != 0 || ::ioctl(ttyFd, TIOCGSERIAL, &ss) != 0 ||
      (ss.flags & ASYNC_LOW_LATENCY) == 0) {
    return FT_OTHER_ERROR;
  }
  *flagsBefore = before;
  return FT_OK;
}

}  // namespace

FT_STATUS SetLatencyAttribute(const char* attrPath, int ttyFd, std::uint8_t ms, int* flagsBefore) {
  // Only root may write the attribute: one that already reads right is left
  // alone, so that an ordinary user gets past it.
  if (ReadAttribute(attrPath) == ms) return FT_OK;
  const int fd = ::open(attrPath, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  int err = errno;
  if (fd < 0 && err == ENOENT) return FT_OK;  // a USB serial driver without one
  if (fd >= 0) {
    char text[8];
    const int len = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(ms));
    ssize_t n;
    do {
      n = ::write(fd, text, static_cast<std::size_t>(len));
    } while (n < 0 && errno == EINTR);
    err = errno;
    ::close(fd);
    if (n == len) return FT_OK;
    if (n >= 0) return FT_IO_ERROR;
  }
  if (err != EACCES && err != EPERM && err != EROFS) return FT_IO_ERROR;
  return ms >= 1 ? SetLowLatencyFlag(ttyFd, flagsBefore) : FT_OTHER_ERROR;
}

}  // namespace serial

namespace {

// One TCSETS. glibc's tcsetattr reads the settings before and after the
// set (three calls here); where the kernel's termios is the leading part of
// glibc's, the set goes straight to the kernel.
int SetAttr(int fd, const termios& tio) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv) || \
    defined(__s390__) || defined(__loongarch__)
  return ::ioctl(fd, TCSETS, &tio);
#else
  return ::tcsetattr(fd, TCSANOW, &tio);
#endif
}

// UNIX98 pseudo-terminal slaves.
bool IsPtySlave(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

}  // namespace

bool serial::IsPtsPath(std::string_view path) {
  // ptmx, the only other name there, is no number.
  constexpr std::string_view kPts = "/dev/pts/";
  if (path.size() <= kPts.size() || path.size() > kPts.size() + 10 || !path.starts_with(kPts)) return false;
  for (std::size_t i = kPts.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return true;
}

namespace {

// What an open changed on the terminal, given back at close.
struct Restore {
  termios tio{};
  bool haveTio = false;
  bool exclusive = false;  // this open set TIOCEXCL
  bool pty = false;
  int serialFlags = -1;  // the driver's flags before the low-latency fallback
};

void CloseTty(int fd, const Restore& restore) {
  // Queued output gets a short while to leave, then is dropped: a tty's
  // close would otherwise wait up to the driver's closing_wait (30 s) for a
  // device that holds CTS low. A pseudo-terminal's close never waits, and
  // its queue is what the other side has not read yet: left to it.
  if (!restore.pty) {
    const Deadline drain(250);
    int queued = 0;
    while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && !drain.Passed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (queued != 0) ::tcflush(fd, TCOFLUSH);
  }
  if (restore.serialFlags >= 0) {
    serial_struct ss;
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
      ss.flags = restore.serialFlags;
      ::ioctl(fd, TIOCSSERIAL, &ss);
    }
  }
  if (restore.haveTio) SetAttr(fd, restore.tio);
  // The exclusive flag belongs to the terminal, not to this descriptor, and
  // another descriptor may keep the terminal open after us.
  if (restore.exclusive) ::ioctl(fd, TIOCNXCL);
  // The flock goes for every copy of the descriptor (a forked child's too),
  // not only with the last close.
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

class SerialPort final : public Port {
 public:
  SerialPort(int fd, const Restore& restore, const termios& now, int bridgeLock) noexcept
      : fd_(fd), bridgeLock_(bridgeLock), restore_(restore), tio_(now) {}
  ~SerialPort() override { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  DWORD TakeBuffered(unsigned char* dst, DWORD want) noexcept {
    const DWORD have = aheadLen_ - aheadPos_;
    const DWORD n = want < have ? want : have;
    if (n != 0) std::memcpy(dst, ahead_ + aheadPos_, n);
    aheadPos_ += n;
    return n;
  }

  bool SetLatencyPath(const char* ttyPath) noexcept {
    hasLatency_ = serial::LatencyTimerPath(ttyPath, latencyPath_, sizeof latencyPath_);
    return hasLatency_;
  }

  // Reads go through a small read-ahead buffer: a reply's header read
  // usually brings its body along, so the body read needs no system call.
  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    auto* p = static_cast<unsigned char*>(buffer);
    const DWORD buffered = TakeBuffered(p, count);
    if (buffered == count) {
      *done = count;
      return FT_OK;
    }
    DWORD rest = 0;
    const FT_STATUS status =
        TransferUntil(readMs_, count - buffered, &rest, [&](DWORD off, int waitMs) -> StepResult {
          // At time-out 0, a read of this call that came short emptied the
          // queue: that is all there is at once, without asking again.
          if (readMs_ == 0 && off != 0 && pollFirst_) return {FT_OK, 0};
          unsigned char* dst = p + buffered + off;
          const DWORD left = count - buffered - off;
          const bool big = left >= sizeof ahead_;
          StepResult r = big ? ReadStep(fd_, dst, left, waitMs, pollFirst_)
                             : ReadStep(fd_, ahead_, sizeof ahead_, waitMs, pollFirst_);
          // A read that got less than it asked for emptied the system's
          // queue: the next one waits first.
          pollFirst_ = r.moved < (big ? left : DWORD{sizeof ahead_});
          if (big) return r;
          aheadPos_ = 0;
          aheadLen_ = r.moved;
          r.moved = TakeBuffered(dst, left);
          return r;
        });
    *done = buffered + rest;
    return status;
  }

  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override {
    const Piece one{buffer, count};
    return WritePieces(&one, 1, done);
  }

  // The pieces go to the kernel in one writev, so a command's header and
  // payload leave together.
  FT_STATUS WritePieces(const Piece* pieces, unsigned n, DWORD* done) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    constexpr unsigned kMaxPieces = 8;
    if (n > kMaxPieces) return Port::WritePieces(pieces, n, done);
    DWORD total = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pieces[i].size > 0xFFFFFFFFu - total) return FT_INVALID_PARAMETER;
      total += pieces[i].size;
    }
    pollFirst_ = true;  // the reply cannot be there yet
    return TransferUntil(writeMs_, total, done, [&](DWORD off, int waitMs) {
      iovec iov[kMaxPieces];
      int k = 0;
      DWORD at = 0;
      for (unsigned i = 0; i < n; ++i) {
        const DWORD size = pieces[i].size;
        if (off < at + size) {
          const DWORD skip = off > at ? off - at : 0;
          iov[k++] = {const_cast<unsigned char*>(static_cast<const unsigned char*>(pieces[i].data)) + skip,
                      size - skip};
        }
        at += size;
      }
      return WriteStep(fd_, iov, k, waitMs);
    });
  }

  DWORD Buffered() const noexcept override { return aheadLen_ - aheadPos_; }
  int WaitDescriptor() const noexcept override { return fd_; }

  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    readMs_ = readMs;
    writeMs_ = writeMs;
    return FT_OK;
  }

  // One TCFLSH: it drops both the line discipline's buffer and what the
  // driver has not handed to it yet.
  FT_STATUS Purge(DWORD mask) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    const bool in = (mask & FT_PURGE_RX) != 0, out = (mask & FT_PURGE_TX) != 0;
    if (in) {
      aheadPos_ = aheadLen_ = 0;
      pollFirst_ = true;
    }
    if (!in && !out) return FT_OK;
    return ::tcflush(fd_, in && out ? TCIOFLUSH : in ? TCIFLUSH : TCOFLUSH) == 0 ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    if (!hasLatency_) return FT_OK;  // no latency timer on this port (a pseudo-terminal)
    int before = -1;
    const FT_STATUS s = serial::SetLatencyAttribute(latencyPath_, fd_, ms, &before);
    if (before >= 0 && restore_.serialFlags < 0) restore_.serialFlags = before;
    return s;
  }

  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    // From the settings this port made: nobody else may change them while
    // it holds the terminal.
    termios tio = tio_;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    switch (flow) {
      case FT_FLOW_NONE:
        break;
      case FT_FLOW_RTS_CTS:
        tio.c_cflag |= CRTSCTS;
        break;
      case FT_FLOW_XON_XOFF:
        tio.c_iflag |= IXON | IXOFF;
        tio.c_cc[VSTART] = xon;
        tio.c_cc[VSTOP] = xoff;
        break;
      case FT_FLOW_DTR_DSR:
        return FT_NOT_SUPPORTED;  // termios has no DTR/DSR handshake
      default:
        return FT_INVALID_PARAMETER;
    }
    if (restore_.pty) {
      // A pseudo-terminal has no handshake lines, so RTS/CTS changes
      // nothing there; software flow control is the line discipline's and
      // does. No driver between: the flags stay as given.
      tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      if (tio.c_iflag == tio_.c_iflag && tio.c_cflag == tio_.c_cflag && tio.c_cc[VSTART] == tio_.c_cc[VSTART] &&
          tio.c_cc[VSTOP] == tio_.c_cc[VSTOP]) {
        return FT_OK;
      }
      if (SetAttr(fd_, tio) != 0) return FT_IO_ERROR;
      tio_ = tio;
      return FT_OK;
    }
    if (SetAttr(fd_, tio) != 0) return FT_IO_ERROR;
    // A set succeeds when any part took effect: check that this one did.
    termios now;
    if (::tcgetattr(fd_, &now) != 0) return FT_IO_ERROR;
    tio_ = now;
    if ((now.c_cflag & CRTSCTS) != (tio.c_cflag & CRTSCTS)) return FT_NOT_SUPPORTED;
    return FT_OK;
  }

  // The descriptors share their open file with the parent's: closing them
  // drops neither its flock nor its exclusive mode.
  void Forget() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (bridgeLock_ >= 0) ::close(bridgeLock_);
    bridgeLock_ = -1;
  }

  FT_STATUS Close() noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    CloseTty(fd_, restore_);
    fd_ = -1;
    UnlockBridge(bridgeLock_);
    bridgeLock_ = -1;
    return FT_OK;
  }

 private:
  int fd_;
  int bridgeLock_;
  Restore restore_;
  termios tio_;  // the settings as this port last made them
  unsigned char ahead_[4096];  // read ahead: bytes that arrived and no Read took yet
  DWORD aheadPos_ = 0;
  DWORD aheadLen_ = 0;
  DWORD readMs_ = kFreshPortTimeoutMs;
  DWORD writeMs_ = kFreshPortTimeoutMs;
  bool pollFirst_ = true;  // nothing is queued that a read could take at once
  bool hasLatency_ = false;
  char latencyPath_[80] = {};
};

// Undoes a partial Open on every early return.
struct FdGuard {
  explicit FdGuard(int f) noexcept : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int fd;
  int bridge = -1;
  Restore restore;
  ~FdGuard() {
    if (bridge >= 0) ::close(bridge);
    if (fd < 0) return;
    if (restore.haveTio) SetAttr(fd, restore.tio);
    if (restore.exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
};

FT_STATUS OpenTty(const std::string& path, std::unique_ptr<Port>& port) {
  FdGuard fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    return (errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == ENOTDIR) ? FT_DEVICE_NOT_FOUND
                                                                                     : FT_DEVICE_NOT_OPENED;
  }
  // A pseudo-terminal is known by its name under /dev/pts, any other way
  // in (a symlink, another mount) by its device number.
  fd.restore.pty = serial::IsPtsPath(path);
  struct stat st;
  if (!fd.restore.pty) {
    if (::fstat(fd.fd, &st) != 0 || !S_ISCHR(st.st_mode)) return FT_DEVICE_NOT_OPENED;
    fd.restore.pty = IsPtySlave(st.st_rdev);
  }
  termios tio;
  if (::tcgetattr(fd.fd, &tio) != 0) return FT_DEVICE_NOT_OPENED;  // not a terminal
  // One user at a time: the flock keeps out every other open through this
  // library (root included, whom TIOCEXCL lets through); TIOCEXCL keeps out
  // other programs. A terminal someone else made exclusive is theirs.
  // A pseudo-terminal keeps its exclusive flag after the last close for as
  // long as its master is open, so a client killed while holding it would
  // lock out every later open: there the flock alone serves.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return FT_DEVICE_NOT_OPENED;
  int excl = 0;
  if (::ioctl(fd.fd, TIOCGEXCL, &excl) == 0 && excl != 0) return FT_DEVICE_NOT_OPENED;
  char name[256] = {};
  if (!fd.restore.pty) {
    if (::ioctl(fd.fd, TIOCEXCL) != 0) return FT_DEVICE_NOT_OPENED;
    fd.restore.exclusive = true;
    // The tty's own name (a symlink such as /dev/serial/by-id/... resolves
    // to its ttyUSB name) finds the latency timer and the USB bridge behind
    // it; a pseudo-terminal has neither.
    if (::ttyname_r(fd.fd, name, sizeof name) != 0) name[0] = '\0';
    char usbDir[512];
    if (name[0] != '\0' && UsbInterfaceDirOfTty(name, usbDir, sizeof usbDir)) {
      fd.bridge = LockBridge(usbDir);
      if (fd.bridge < 0 && errno == EWOULDBLOCK) return FT_DEVICE_NOT_OPENED;  // open through the usb backend
    }
  }
  fd.restore.tio = tio;
  fd.restore.haveTio = true;
  // Raw 8-bit bytes, no echo, no flow control until one is set; the speed is
  // left as it is. VMIN 1 makes a read of 0 mean hang-up, never "no data".
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (SetAttr(fd.fd, tio) != 0) return FT_IO_ERROR;
  ::tcflush(fd.fd, TCIOFLUSH);  // bytes from before this open belong to nobody
  auto* sp = new (std::nothrow) SerialPort(fd.fd, fd.restore, tio, fd.bridge);
  if (sp == nullptr) return FT_INSUFFICIENT_RESOURCES;
  if (name[0] != '\0') sp->SetLatencyPath(name);
  fd.fd = -1;  // the port owns them now
  fd.bridge = -1;
  port.reset(sp);
  return FT_OK;
}

class SerialBackendImpl final : public Backend {
 public:
  explicit SerialBackendImpl(std::string sysRoot) : sys_(std::move(sysRoot)) {}

  const char* Name() const noexcept override { return "serial"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] { return ListPorts(out); });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return Guarded([&] { return OpenTty(entry.location, port); });
  }

 private:
  FT_STATUS ListPorts(std::vector<DeviceEntry>& out) const {
    bool scan = true;
    if (FT_STATUS s = settings::ScanSystemPorts(&scan); s != FT_OK) return s;
    std::vector<DeviceEntry> found;
    if (scan) {
      if (FT_STATUS s = serial::ListUsbSerialPorts(sys_.c_str(), found); s != FT_OK) return s;
    }
    return settings::AppendLocalPorts(found, out);
  }

  std::string sys_;
};

}  // namespace

std::unique_ptr<Backend> serial::MakeSerialBackend(std::string sysRoot) {
  return std::make_unique<SerialBackendImpl>(std::move(sysRoot));
}

Backend* SerialBackend() {
  static SerialBackendImpl backend("/sys");
  return &backend;
}

}  // namespace vantro::ftdi
