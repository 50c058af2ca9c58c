// D2XX pass-through on Windows: the vendor's FTD2XX.dll, loaded at the first
// device listing that finds it (never at load time), from the application's
// directory or System32 only: never the current directory or PATH.
//
// A bridge that the serial backend lists already as a COM port (same ID and
// serial number) is left out, so that one bridge is one entry.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "device/backend_table.hpp"

namespace vantro::ftdi {
namespace {

// The vendor's ABI: ULONG statuses and counts, WINAPI calls.
using VStatus = ::ULONG;
struct VNode {
  ::ULONG Flags;
  ::ULONG Type;
  ::ULONG ID;
  ::DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  void* ftHandle;
};
constexpr ::DWORD kOpenBySerialNumber = 1;

struct Vendor {
  VStatus(WINAPI* createList)(::DWORD*) = nullptr;
  VStatus(WINAPI* getList)(VNode*, ::DWORD*) = nullptr;
  VStatus(WINAPI* open)(int, void**) = nullptr;
  VStatus(WINAPI* openEx)(void*, ::DWORD, void**) = nullptr;
  VStatus(WINAPI* close)(void*) = nullptr;
  VStatus(WINAPI* read)(void*, void*, ::DWORD, ::DWORD*) = nullptr;
  VStatus(WINAPI* write)(void*, void*, ::DWORD, ::DWORD*) = nullptr;
  VStatus(WINAPI* setTimeouts)(void*, ::ULONG, ::ULONG) = nullptr;
  VStatus(WINAPI* purge)(void*, ::ULONG) = nullptr;
  VStatus(WINAPI* setLatency)(void*, ::UCHAR) = nullptr;
  VStatus(WINAPI* setFlow)(void*, ::USHORT, ::UCHAR, ::UCHAR) = nullptr;
};

template <class F>
bool Resolve(HMODULE dll, const char* name, F& fn) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
  return fn != nullptr;
}

// The vendor's calls, or null while FTD2XX.dll is not there. Once loaded it
// stays for the life of the process.
const Vendor* LoadVendor() noexcept {
  static std::mutex mutex;
  static Vendor vendor;
  static bool loaded = false;
  std::lock_guard<std::mutex> guard(mutex);
  if (loaded) return &vendor;
  HMODULE dll = ::LoadLibraryExA("FTD2XX.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) return nullptr;
  Vendor v;
  const bool all = Resolve(dll, "FT_CreateDeviceInfoList", v.createList) &&
                   Resolve(dll, "FT_GetDeviceInfoList", v.getList) && Resolve(dll, "FT_Open", v.open) &&
                   Resolve(dll, "FT_OpenEx", v.openEx) && Resolve(dll, "FT_Close", v.close) &&
                   Resolve(dll, "FT_Read", v.read) && Resolve(dll, "FT_Write", v.write) &&
                   Resolve(dll, "FT_SetTimeouts", v.setTimeouts) && Resolve(dll, "FT_Purge", v.purge) &&
                   Resolve(dll, "FT_SetLatencyTimer", v.setLatency) && Resolve(dll, "FT_SetFlowControl", v.setFlow);
  if (!all) {
    ::FreeLibrary(dll);  // not the DLL we know
    return nullptr;
  }
  vendor = v;
  loaded = true;
  return &vendor;
}

std::string Field(const char* text, std::size_t cap) { return std::string(text, ::strnlen(text, cap)); }

class D2xxPort final : public Port {
 public:
  D2xxPort(const Vendor& v, void* h) noexcept : v_(v), h_(h) {}
  ~D2xxPort() override {
    if (h_ != nullptr) v_.close(h_);
  }
  D2xxPort(const D2xxPort&) = delete;
  D2xxPort& operator=(const D2xxPort&) = delete;

  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override {
    if (h_ == nullptr) return FT_INVALID_HANDLE;
    ::DWORD n = 0;
    const VStatus s = v_.read(h_, buffer, count, &n);
    *done = n < count ? static_cast<DWORD>(n) : count;
    return static_cast<FT_STATUS>(s);
  }
  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override {
    if (h_ == nullptr) return FT_INVALID_HANDLE;
    ::DWORD n = 0;
    const VStatus s = v_.write(h_, const_cast<void*>(buffer), count, &n);
    *done = n < count ? static_cast<DWORD>(n) : count;
    return static_cast<FT_STATUS>(s);
  }
  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override {
    return h_ == nullptr ? FT_INVALID_HANDLE : static_cast<FT_STATUS>(v_.setTimeouts(h_, readMs, writeMs));
  }
  FT_STATUS Purge(DWORD mask) noexcept override {
    return h_ == nullptr ? FT_INVALID_HANDLE : static_cast<FT_STATUS>(v_.purge(h_, mask));
  }
  FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept override {
    return h_ == nullptr ? FT_INVALID_HANDLE : static_cast<FT_STATUS>(v_.setLatency(h_, ms));
  }
  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept override {
    return h_ == nullptr ? FT_INVALID_HANDLE : static_cast<FT_STATUS>(v_.setFlow(h_, flow, xon, xoff));
  }
  FT_STATUS Close() noexcept override {
    if (h_ == nullptr) return FT_INVALID_HANDLE;
    const VStatus s = v_.close(h_);
    h_ = nullptr;
    return static_cast<FT_STATUS>(s);
  }

 private:
  const Vendor& v_;
  void* h_;
};

class D2xxBackendImpl final : public Backend {
 public:
  const char* Name() const noexcept override { return "d2xx"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] { return ListVendor(out); });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return Guarded([&] { return OpenVendor(entry, port); });
  }

 private:
  static FT_STATUS ListVendor(std::vector<DeviceEntry>& out) {
    const Vendor* v = LoadVendor();
    if (v == nullptr) return FT_OK;  // no FTD2XX.dll: no devices of ours
    ::DWORD count = 0;
    if (VStatus s = v->createList(&count); s != 0) return static_cast<FT_STATUS>(s);
    std::vector<VNode> nodes(count);
    ::DWORD filled = count;
    if (count != 0) {
      if (VStatus s = v->getList(nodes.data(), &filled); s != 0) return static_cast<FT_STATUS>(s);
    }
    const std::size_t before = out.size();
    for (::DWORD i = 0; i < filled && i < count; ++i) {
      DeviceEntry e;
      e.id = nodes[i].ID;
      e.type = nodes[i].Type;
      e.locId = nodes[i].LocId;
      e.serialNumber = Field(nodes[i].SerialNumber, sizeof nodes[i].SerialNumber);
      e.description = Field(nodes[i].Description, sizeof nodes[i].Description);
      if (ListedBefore(out, before, e)) continue;
      e.location = e.serialNumber.empty() ? "index:" + std::to_string(i) : "sn:" + e.serialNumber;
      out.push_back(std::move(e));
    }
    return FT_OK;
  }

  static FT_STATUS OpenVendor(const DeviceEntry& entry, std::unique_ptr<Port>& port) {
    const Vendor* v = LoadVendor();
    if (v == nullptr) return FT_DEVICE_NOT_FOUND;
    void* h = nullptr;
    VStatus s;
    if (entry.location.starts_with("sn:")) {
      std::string serial = entry.location.substr(3);
      s = v->openEx(serial.data(), kOpenBySerialNumber, &h);
    } else {
      s = v->open(std::stoi(entry.location.substr(6)), &h);
    }
    if (s != 0) return static_cast<FT_STATUS>(s);
    if (h == nullptr) return FT_DEVICE_NOT_OPENED;
    auto* p = new (std::nothrow) D2xxPort(*v, h);
    if (p == nullptr) {
      v->close(h);
      return FT_INSUFFICIENT_RESOURCES;
    }
    port.reset(p);
    return FT_OK;
  }

  // The same bridge as a COM port, listed by an earlier backend.
  static bool ListedBefore(const std::vector<DeviceEntry>& out, std::size_t end, const DeviceEntry& e) {
    if (e.serialNumber.empty()) return false;
    for (std::size_t i = 0; i < end; ++i) {
      if (out[i].id == e.id && out[i].serialNumber == e.serialNumber) return true;
    }
    return false;
  }
};

}  // namespace

Backend* D2xxBackend() {
  static D2xxBackendImpl backend;
  return &backend;
}

}  // namespace vantro::ftdi
