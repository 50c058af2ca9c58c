// USB backend: libftdi1 talks to FTDI bridges directly over USB, taking the
// bridge from the kernel's ftdi_sio driver while it is open and handing it
// back on close.
#include <ftdi.h>
#include <libusb.h>

#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

#include <cerrno>

#include "device/os/bridge_lock.hpp"
#include "device/builtin_backends.hpp"
#include "device/os/deadline.hpp"
#include "device/backends/usb/usb_detail.hpp"

namespace vantro::ftdi {
namespace {

struct UsbId {
  int vendor, product;
};

// FTDI's own single- and multi-port bridges, and the hub kit's bridge.
constexpr std::array<UsbId, 6> kIds = {{
    {0x0403, 0x6001},
    {0x0403, 0x6010},
    {0x0403, 0x6011},
    {0x0403, 0x6014},
    {0x0403, 0x6015},
    {0x3A17, 0x0C42},
}};

struct ContextDeleter {
  void operator()(ftdi_context* c) const { ftdi_free(c); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

struct DeviceListDeleter {
  void operator()(ftdi_device_list* l) const { ftdi_list_free2(l); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

std::string Location(libusb_device* dev) {
  char text[16];
  std::snprintf(text, sizeof text, "%u:%u", static_cast<unsigned>(libusb_get_bus_number(dev)),
                static_cast<unsigned>(libusb_get_device_address(dev)));
  return text;
}

using usb::ClampMs;

class UsbPort final : public Port {
 public:
  UsbPort(Context&& ctx, int bridgeLock) noexcept : ctx_(std::move(ctx)), bridgeLock_(bridgeLock) {}
  ~UsbPort() override {
    if (ctx_) ftdi_usb_close(ctx_.get());
    if (bridgeLock_ >= 0) ::close(bridgeLock_);
  }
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

  // libusb cannot be used in a forked child, not even to close (libusb_exit
  // may wait for a thread that stayed in the parent): the context is left
  // as it is, a small leak in the child.
  void Forget() noexcept override {
    (void)ctx_.release();
    if (bridgeLock_ >= 0) ::close(bridgeLock_);
    bridgeLock_ = -1;
  }

  FT_STATUS Close() noexcept override {
    if (!ctx_) return FT_INVALID_HANDLE;
    const int r = ftdi_usb_close(ctx_.get());
    ctx_.reset();
    if (bridgeLock_ >= 0) ::close(bridgeLock_);
    bridgeLock_ = -1;
    return r == 0 ? FT_OK : FT_IO_ERROR;
  }

 private:
  Context ctx_;
  int bridgeLock_;
  DWORD readMs_ = kFreshPortTimeoutMs;
  DWORD writeMs_ = kFreshPortTimeoutMs;
  bool suspect_ = false;  // a transfer has ended short or failed: late bytes may come
};

class UsbBackendImpl final : public Backend {
 public:
  const char* Name() const noexcept override { return "usb"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] { return ListBridges(out); });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return Guarded([&] { return OpenBridge(entry, port); });
  }

 private:
  static FT_STATUS ListBridges(std::vector<DeviceEntry>& out) {
    // Without USB access (no libusb, no /dev/bus/usb in a container) there
    // are no USB devices to list; the serial ports still are.
    Context ctx(ftdi_new());
    if (!ctx) return FT_OK;
    std::vector<DeviceEntry> found;
    for (const UsbId& id : kIds) {
      ftdi_device_list* raw = nullptr;
      if (ftdi_usb_find_all(ctx.get(), &raw, id.vendor, id.product) < 0) continue;
      DeviceList list(raw);
      for (ftdi_device_list* d = raw; d != nullptr; d = d->next) {
        DeviceEntry e;
        e.id = (static_cast<DWORD>(id.vendor) << 16) | static_cast<DWORD>(id.product);
        e.locId = (static_cast<DWORD>(libusb_get_bus_number(d->dev)) << 16) | libusb_get_device_address(d->dev);
        e.location = Location(d->dev);
        // The strings need the device opened; one we may not open is listed
        // without them.
        char description[64] = {}, serialNumber[16] = {};
        if (ftdi_usb_get_strings(ctx.get(), d->dev, nullptr, 0, description, sizeof description, serialNumber,
                                 sizeof serialNumber) == 0) {
          description[sizeof description - 1] = '\0';
          serialNumber[sizeof serialNumber - 1] = '\0';
          e.description = description;
          e.serialNumber = serialNumber;
        }
        found.push_back(std::move(e));
      }
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return FT_OK;
  }

  static FT_STATUS OpenBridge(const DeviceEntry& entry, std::unique_ptr<Port>& port) {
    Context ctx(ftdi_new());
    if (!ctx) return FT_DEVICE_NOT_OPENED;
    if (ftdi_set_interface(ctx.get(), INTERFACE_A) != 0) return FT_DEVICE_NOT_OPENED;
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ftdi_device_list* raw = nullptr;
    const int vendor = static_cast<int>(entry.id >> 16), product = static_cast<int>(entry.id & 0xFFFF);
    if (ftdi_usb_find_all(ctx.get(), &raw, vendor, product) < 0) return FT_DEVICE_NOT_FOUND;
    DeviceList list(raw);
    libusb_device* dev = nullptr;
    for (ftdi_device_list* d = raw; d != nullptr && dev == nullptr; d = d->next) {
      if (Location(d->dev) == entry.location) dev = d->dev;
    }
    if (dev == nullptr) return FT_DEVICE_NOT_FOUND;  // unplugged since the listing
    // Opening detaches the kernel driver: not from a bridge that a
    // connection holds through its tty.
    struct LockGuard {
      int fd = -1;
      ~LockGuard() {
        if (fd >= 0) ::close(fd);
      }
    } bridge;
    unsigned char ports[7];
    const int nPorts = libusb_get_port_numbers(dev, ports, sizeof ports);
    char usbDir[128];
    if (UsbInterfaceDirOfPorts(libusb_get_bus_number(dev), ports, nPorts, 0 /* INTERFACE_A */, usbDir,
                               sizeof usbDir)) {
      bridge.fd = LockBridge(usbDir);
      if (bridge.fd < 0 && errno == EWOULDBLOCK) return FT_DEVICE_NOT_OPENED;
    }
    if (ftdi_usb_open_dev(ctx.get(), dev) != 0) return FT_DEVICE_NOT_OPENED;
    list.reset();
    // A fresh device: no flow control, nothing left over from before.
    if (ftdi_setflowctrl(ctx.get(), SIO_DISABLE_FLOW_CTRL) != 0 || ftdi_tcioflush(ctx.get()) != 0) {
      ftdi_usb_close(ctx.get());
      return FT_IO_ERROR;
    }
    // When the allocation fails the initializer is not evaluated: ctx still
    // owns the context and frees it.
    auto* up = new (std::nothrow) UsbPort(std::move(ctx), bridge.fd);
    if (up == nullptr) return FT_INSUFFICIENT_RESOURCES;
    bridge.fd = -1;
    port.reset(up);
    return FT_OK;
  }
};

}  // namespace

Backend* UsbBackend() {
  static UsbBackendImpl backend;
  return &backend;
}

}  // namespace vantro::ftdi
