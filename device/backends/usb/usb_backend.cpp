// USB backend: libftdi1 talks to FTDI bridges directly over USB, taking the
// bridge from the kernel's ftdi_sio driver while it is open and handing it
// back on close. Listing reads sysfs alone; libusb comes up only to open a
// bridge, on a descriptor of its usbfs node and with device discovery off,
// so that it scans nothing, starts no thread and opens no socket.
#include <dirent.h>
#include <fcntl.h>
#include <ftdi.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "device/os/bridge_lock.hpp"
#include "device/backend_table.hpp"
#include "device/os/deadline.hpp"
#include "device/os/sysfs.hpp"
#include "device/backends/usb/usb_detail.hpp"
#include "device/backends/usb/usb_sysfs.hpp"

namespace vantro::ftdi {
namespace usb {
namespace {

// FTDI's own single- and multi-port bridges, and the hub kit's bridge.
constexpr std::array<DWORD, 6> kIds = {0x04036001, 0x04036010, 0x04036011, 0x04036014, 0x04036015, 0x3A170C42};

bool IsBridgeVendor(DWORD vendor) {
  return std::any_of(kIds.begin(), kIds.end(), [vendor](DWORD id) { return id >> 16 == vendor; });
}

constexpr std::size_t kMaxNameBytes = 32;  // "1-1.2.3.4.5.6.7" and its interface fit
constexpr unsigned kUsbfsMajor = 189;      // the kernel's usb_device nodes

using sysfs::Dir;
using sysfs::Fd;
using sysfs::OpenDirAt;
using sysfs::ReadNumber;
using sysfs::ReadText;

// A USB device's own directory name, "bus-port[.port...]": not a root hub
// ("usb1"), not an interface ("1-2:1.0"), nothing a path could be made of.
bool IsUsbDeviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes - 8 || name[0] < '0' || name[0] > '9') return false;
  if (std::count(name.begin(), name.end(), '-') != 1) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// The bridge whose device directory is open as `dev`, named `name`, with
// idVendor `vid` (read already), when it is one of ours; false when it is
// not or cannot be read.
bool ReadBridge(int dev, std::string_view name, DWORD vid, UsbBridge& b) {
  DWORD pid = 0, bus = 0, address = 0;
  if (!IsBridgeVendor(vid) || !ReadNumber(dev, "idProduct", 16, 0xFFFF, &pid) || !IsBridgeId(vid << 16 | pid) ||
      !ReadNumber(dev, "busnum", 10, 0xFFFF, &bus) || !ReadNumber(dev, "devnum", 10, 0xFFFF, &address) || bus == 0 ||
      address == 0) {
    return false;
  }
  char text[256];
  b.bus = bus;
  b.address = address;
  b.name.assign(name);
  b.entry.id = vid << 16 | pid;
  b.entry.locId = bus << 16 | address;
  b.entry.description = ReadText(dev, "product", text, sizeof text) ? text : "";
  b.entry.serialNumber = ReadText(dev, "serial", text, sizeof text) ? text : "";
  std::snprintf(text, sizeof text, "%u:%u", static_cast<unsigned>(bus), static_cast<unsigned>(address));
  b.entry.location = text;
  // Interface A of the active configuration; an unconfigured device has none.
  b.port.clear();
  b.driver.clear();
  DWORD config = 0;
  if (ReadNumber(dev, "bConfigurationValue", 10, 255, &config)) {
    b.port.assign(name).append(":").append(std::to_string(config)).append(".0");
    const std::string link = b.port + "/driver";
    const ssize_t n = ::readlinkat(dev, link.c_str(), text, sizeof text - 1);
    if (n > 0) {
      const std::string_view target(text, static_cast<std::size_t>(n));
      b.driver.assign(target.substr(target.rfind('/') + 1));
    }
  }
  return true;
}

}  // namespace

bool IsBridgeId(DWORD id) noexcept { return std::find(kIds.begin(), kIds.end(), id) != kIds.end(); }

FT_STATUS ListUsbBridges(const char* sysRoot, std::vector<UsbBridge>& out) {
  // No call when the listing knows already that there is no USB view (a
  // container, no sysfs), one otherwise.
  if (sysfs::UsbViewMissing(sysRoot, false)) return FT_OK;
  const std::string devices = std::string(sysRoot) + "/bus/usb/devices";
  Dir dir(OpenDirAt(AT_FDCWD, devices.c_str()));
  if (!dir) return FT_OK;
  const int devicesFd = dir.fd();
  std::vector<UsbBridge> found;
  while (const char* name = dir.Next()) {
    if (found.size() >= kMaxUsbBridges) break;
    if (!IsUsbDeviceName(name)) continue;
    // Most devices are not bridges: their vendor alone is read, before the
    // device's directory is opened.
    char path[kMaxNameBytes + 16];
    std::snprintf(path, sizeof path, "%.*s/idVendor", static_cast<int>(kMaxNameBytes), name);
    DWORD vid = 0;
    if (!ReadNumber(devicesFd, path, 16, 0xFFFF, &vid) || !IsBridgeVendor(vid)) continue;
    const Fd dev(OpenDirAt(devicesFd, name));
    UsbBridge b;
    if (dev.get() >= 0 && ReadBridge(dev.get(), name, vid, b)) found.push_back(std::move(b));
  }
  std::sort(found.begin(), found.end(), [](const UsbBridge& a, const UsbBridge& b) { return a.entry.locId < b.entry.locId; });
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return FT_OK;
}

std::string UsbfsNode(const char* devRoot, unsigned bus, unsigned address) {
  char node[48];
  std::snprintf(node, sizeof node, "/bus/usb/%03u/%03u", bus, address);
  return std::string(devRoot) + node;
}

namespace {

// The bridge at bus:address now, found through its device number
// (dev/char/189:minor in sysfs) without walking the bus; false when no
// bridge of ours is there.
bool FindBridge(const std::string& sysRoot, unsigned bus, unsigned address, UsbBridge& b) {
  if (bus == 0 || bus > 0xFFFF || address == 0 || address > 127) return false;
  char link[64];
  std::snprintf(link, sizeof link, "dev/char/%u:%u", kUsbfsMajor, (bus - 1) * 128 + (address - 1));
  const Fd sys(OpenDirAt(AT_FDCWD, sysRoot.c_str()));
  if (sys.get() < 0) return false;
  char target[256];
  const ssize_t n = ::readlinkat(sys.get(), link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view path(target, static_cast<std::size_t>(n));
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (!IsUsbDeviceName(name)) return false;
  const Fd dev(OpenDirAt(sys.get(), link));
  DWORD vid = 0;
  return dev.get() >= 0 && ReadNumber(dev.get(), "idVendor", 16, 0xFFFF, &vid) && ReadBridge(dev.get(), name, vid, b) &&
         b.bus == bus && b.address == address;
}

struct ContextDeleter {
  void operator()(ftdi_context* c) const { ftdi_free(c); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

}  // namespace
}  // namespace usb

namespace {

using usb::ClampMs;
using usb::Context;
using usb::Fd;

class UsbPort final : public Port {
 public:
  UsbPort(Context&& ctx, int usbFd, int bridgeLock) noexcept
      : ctx_(std::move(ctx)), usbFd_(usbFd), bridgeLock_(bridgeLock) {}
  ~UsbPort() override { (void)Close(); }
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    auto* p = static_cast<unsigned char*>(buffer);
    ftdi_context* c = ctx_.get();
    // ftdi_read_data returns what has arrived; with nothing there it returns
    // 0 once the bridge's next status packet comes (one latency period).
    const FT_STATUS status = TransferUntil(readMs_, count, done, [&](DWORD off, int waitMs) -> StepResult {
      c->usb_read_timeout = ClampMs(waitMs);
      const DWORD left = count - off;
      const int n = ftdi_read_data(c, p + off, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (n >= 0) return {FT_OK, static_cast<DWORD>(n)};
      if (n == LIBUSB_ERROR_TIMEOUT) return {FT_OK, 0};
      return {FT_IO_ERROR, 0};
    });
    if (status != FT_OK || *done < count) suspect_ = true;
    return status;
  }

  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    const auto* p = static_cast<const unsigned char*>(buffer);
    ftdi_context* c = ctx_.get();
    // libftdi's own write forgets how much of a timed-out transfer went out;
    // the bulk transfer itself tells.
    const FT_STATUS status =
        usb::BulkWrite(writeMs_, p, count, c->writebuffer_chunksize, done,
                       [c](const unsigned char* data, int length, int timeoutMs, int* actual) {
                         return libusb_bulk_transfer(c->usb_dev, static_cast<unsigned char>(c->in_ep),
                                                     const_cast<unsigned char*>(data), length, actual,
                                                     static_cast<unsigned>(timeoutMs));
                       });
    if (status != FT_OK || *done < count) suspect_ = true;
    return status;
  }

  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    readMs_ = readMs;
    writeMs_ = writeMs;
    return FT_OK;
  }

  // Asking the bridge to purge is a USB control transfer, far dearer than a
  // transaction's own reads. A device that answers each command once leaves
  // nothing behind until a transfer has ended short (a late reply, a drain
  // cut off): until then only libftdi's buffer is dropped, which costs
  // nothing, and from then on the bridge is purged before every command.
  FT_STATUS Purge(DWORD mask) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    ftdi_context* c = ctx_.get();
    if ((mask & FT_PURGE_RX) != 0) {
      if (suspect_) {
        if (ftdi_tciflush(c) != 0) return FT_IO_ERROR;
      } else {
        c->readbuffer_offset = 0;
        c->readbuffer_remaining = 0;
      }
    }
    if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(c) != 0) return FT_IO_ERROR;
    return FT_OK;
  }

  FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    if (ms == 0) return FT_INVALID_PARAMETER;  // the bridge takes 1 to 255
    return ftdi_set_latency_timer(ctx_.get(), ms) == 0 ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    int r;
    switch (flow) {
      case FT_FLOW_NONE:
        r = ftdi_setflowctrl(ctx_.get(), SIO_DISABLE_FLOW_CTRL);
        break;
      case FT_FLOW_RTS_CTS:
        r = ftdi_setflowctrl(ctx_.get(), SIO_RTS_CTS_HS);
        break;
      case FT_FLOW_DTR_DSR:
        r = ftdi_setflowctrl(ctx_.get(), SIO_DTR_DSR_HS);
        break;
      case FT_FLOW_XON_XOFF:
        r = ftdi_setflowctrl_xonxoff(ctx_.get(), xon, xoff);
        break;
      default:
        return FT_INVALID_PARAMETER;
    }
    return r == 0 ? FT_OK : FT_IO_ERROR;
  }

  // libusb cannot be used in a forked child, not even to close (it would
  // release the parent's interface): only the descriptors go, the usbfs one
  // and the bridge lock. The contexts stay allocated, a small leak in the
  // child; libusb's own event descriptors close on exec.
  void Forget() noexcept override {
    (void)ctx_.release();
    if (usbFd_ >= 0) ::close(usbFd_);
    usbFd_ = -1;
    if (bridgeLock_ >= 0) ::close(bridgeLock_);
    bridgeLock_ = -1;
  }

  // Releasing interface A gives it back to the kernel driver (libusb
  // re-attaches what it detached). The handle goes before the descriptor it
  // wraps, and the libusb context last.
  FT_STATUS Close() noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    const int r = ftdi_usb_close(ctx_.get());
    if (usbFd_ >= 0) ::close(usbFd_);
    usbFd_ = -1;
    ctx_.reset();
    UnlockBridge(bridgeLock_);
    bridgeLock_ = -1;
    return r == 0 ? FT_OK : FT_IO_ERROR;
  }

 private:
  Context ctx_;
  int usbFd_;
  int bridgeLock_;
  DWORD readMs_ = kFreshPortTimeoutMs;
  DWORD writeMs_ = kFreshPortTimeoutMs;
  bool suspect_ = false;  // a transfer has ended short or failed: late bytes may come
};

class UsbBackendImpl final : public Backend {
 public:
  UsbBackendImpl(std::string sysRoot, std::string devRoot) : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}

  const char* Name() const noexcept override { return "usb"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] {
      std::vector<usb::UsbBridge> bridges;
      const FT_STATUS s = usb::ListUsbBridges(sys_.c_str(), bridges);
      for (usb::UsbBridge& b : bridges) out.push_back(std::move(b.entry));
      return s;
    });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return Guarded([&] { return OpenBridge(entry, port); });
  }

 private:
  FT_STATUS OpenBridge(const DeviceEntry& entry, std::unique_ptr<Port>& port) const {
    unsigned bus = 0, address = 0;
    char rest = 0;
    if (std::sscanf(entry.location.c_str(), "%u:%u%c", &bus, &address, &rest) != 2) return FT_DEVICE_NOT_FOUND;
    usb::UsbBridge b;
    // Unplugged since the listing, or another device at its address now.
    if (!usb::FindBridge(sys_, bus, address, b) || b.entry.id != entry.id) return FT_DEVICE_NOT_FOUND;
    // Opening detaches the kernel driver: not from a bridge that a
    // connection holds through its tty.
    Fd bridge;
    if (!b.port.empty()) {
      const std::string dir = sys_ + "/bus/usb/devices/" + b.port;
      bridge.reset(LockBridge(dir.c_str()));
      if (bridge.get() < 0 && errno == EWOULDBLOCK) return FT_DEVICE_NOT_OPENED;
    }
    Fd node(::open(usb::UsbfsNode(dev_.c_str(), bus, address).c_str(), O_RDWR | O_CLOEXEC));
    if (node.get() < 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO ? FT_DEVICE_NOT_FOUND
                                                                                      : FT_DEVICE_NOT_OPENED;
    // Set before every context libftdi makes (ftdi_new runs libusb_init):
    // that context only wraps our descriptor. libusb 1.0.26 keeps this for
    // the whole process (a default for later contexts, and a flag of its
    // Linux backend): a context the application makes itself afterwards
    // finds no devices either; 1.0.26 has no per-context form.
    (void)libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    Context ctx(ftdi_new());
    if (!ctx) return FT_DEVICE_NOT_OPENED;
    if (ftdi_set_interface(ctx.get(), INTERFACE_A) != 0) return FT_DEVICE_NOT_OPENED;
    libusb_device_handle* handle = nullptr;
    if (libusb_wrap_sys_device(ctx->usb_ctx, static_cast<intptr_t>(node.get()), &handle) != 0) {
      return FT_DEVICE_NOT_OPENED;
    }
    ftdi_set_usbdev(ctx.get(), handle);
    // From here the handle is the context's: ftdi_usb_close releases what
    // was claimed and closes the handle, never the descriptor.
    const FT_STATUS s = BringUp(ctx.get(), entry.id);
    if (s != FT_OK) {
      ftdi_usb_close(ctx.get());
      return s;
    }
    // When the allocation fails the initializer is not evaluated: ctx, node
    // and bridge still own what they hold.
    auto* up = new (std::nothrow) UsbPort(std::move(ctx), node.get(), bridge.get());
    if (up == nullptr) {
      ftdi_usb_close(ctx.get());
      return FT_INSUFFICIENT_RESOURCES;
    }
    (void)node.release();
    (void)bridge.release();
    port.reset(up);
    return FT_OK;
  }

  // What libftdi's ftdi_usb_open_dev does once it has a handle, on ours:
  // the kernel driver detached while the interface is claimed, the
  // configuration, interface A claimed, the chip reset, its type and packet
  // size, 9600 baud; then no flow control and nothing left from before.
  static FT_STATUS BringUp(ftdi_context* c, DWORD id) {
    libusb_device* dev = libusb_get_device(c->usb_dev);
    libusb_device_descriptor desc{};
    if (dev == nullptr || libusb_get_device_descriptor(dev, &desc) != 0) return FT_DEVICE_NOT_OPENED;
    if ((static_cast<DWORD>(desc.idVendor) << 16 | desc.idProduct) != id) return FT_DEVICE_NOT_FOUND;
    libusb_config_descriptor* config0 = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config0) != 0 || config0 == nullptr) return FT_DEVICE_NOT_OPENED;
    const int cfg0 = config0->bConfigurationValue;
    c->type = usb::ChipType(desc.bcdDevice, desc.iSerialNumber, c->type);
    c->max_packet_size = usb::MaxPacketSize(config0, c->type);
    libusb_free_config_descriptor(config0);
    c->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    // As libftdi: without auto-detach the claim below fails on a bound driver.
    (void)libusb_set_auto_detach_kernel_driver(c->usb_dev, 1);
    int cfg = 0;
    if (libusb_get_configuration(c->usb_dev, &cfg) != 0) return FT_DEVICE_NOT_OPENED;
    if (desc.bNumConfigurations > 0 && cfg != cfg0 && libusb_set_configuration(c->usb_dev, cfg0) != 0) {
      return FT_DEVICE_NOT_OPENED;
    }
    if (libusb_claim_interface(c->usb_dev, c->interface) != 0) return FT_DEVICE_NOT_OPENED;
    if (ftdi_usb_reset(c) != 0 || ftdi_set_baudrate(c, 9600) != 0) return FT_IO_ERROR;
    if (ftdi_setflowctrl(c, SIO_DISABLE_FLOW_CTRL) != 0 || ftdi_tcioflush(c) != 0) return FT_IO_ERROR;
    return FT_OK;
  }

  std::string sys_, dev_;
};

}  // namespace

namespace usb {
std::unique_ptr<Backend> MakeUsbBackend(std::string sysRoot, std::string devRoot) {
  return std::make_unique<UsbBackendImpl>(std::move(sysRoot), std::move(devRoot));
}
}  // namespace usb

Backend* UsbBackend() {
  static UsbBackendImpl backend("/sys", "/dev");
  return &backend;
}

}  // namespace vantro::ftdi
