// Serial backend on Windows: the USB serial ports that SetupAPI lists, and
// the ports named in VANTRO_SERIAL_PORTS (COM5|3A170C42|QX4031X Hub); I/O
// through ComPort.
#include <windows.h>
// Order matters: windows.h first, and initguid.h before the headers whose
// GUIDs and property keys this file defines for itself.
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#include <winioctl.h>


#include "device/backend_table.hpp"
#include "device/settings.hpp"
#include "device/backends/comport/win32_comport.hpp"
#include "device/backends/comport/win32_detail.hpp"

namespace vantro::ftdi {
namespace win32 {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = (s[i] >= 'a' && s[i] <= 'z') ? static_cast<char>(s[i] - 32) : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

bool Hex4(std::string_view s, DWORD* v) {
  if (s.size() != 4) return false;
  DWORD r = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    r = (r << 4) | static_cast<DWORD>(d);
  }
  *v = r;
  return true;
}

}  // namespace

bool ParseUsbInstanceId(std::string_view id, UsbInstance& out) {
  constexpr std::string_view kBus = "USB\\";
  if (!StartsWithNoCase(id, kBus)) return false;
  id.remove_prefix(kBus.size());
  const auto slash = id.find('\\');
  if (slash == std::string_view::npos) return false;
  const std::string_view hw = id.substr(0, slash);
  const std::string_view instance = id.substr(slash + 1);
  // VID_xxxx&PID_xxxx[&MI_xx]
  if (hw.size() < 17 || !StartsWithNoCase(hw, "VID_") || hw[8] != '&' || !StartsWithNoCase(hw.substr(9), "PID_")) {
    return false;
  }
  DWORD vid = 0, pid = 0;
  if (!Hex4(hw.substr(4, 4), &vid) || !Hex4(hw.substr(13, 4), &pid)) return false;
  const std::string_view tail = hw.substr(17);
  if (!tail.empty() && !StartsWithNoCase(tail, "&MI_")) return false;
  out.id = (vid << 16) | pid;
  out.isInterface = !tail.empty();
  // Windows builds an instance part with '&' for a device without a serial
  // number; a real one never has it.
  out.serial.clear();
  if (!out.isInterface && !instance.empty() && instance.find('&') == std::string_view::npos &&
      instance.find('\\') == std::string_view::npos) {
    out.serial.assign(instance);
  }
  return true;
}

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n) - 1);
  return s;
}

// The product string the device itself reported, if Windows kept it.
std::string BusReportedDescription(DEVINST node) {
  wchar_t buf[256];
  ULONG size = sizeof buf - sizeof(wchar_t);
  DEVPROPTYPE type = 0;
  if (::CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<PBYTE>(buf), &size, 0) != CR_SUCCESS ||
      type != DEVPROP_TYPE_STRING) {
    return {};
  }
  buf[std::min<std::size_t>(size / sizeof(wchar_t), 255)] = L'\0';
  return Utf8(buf);
}

std::string PortName(HDEVINFO set, SP_DEVINFO_DATA& info) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  char name[64] = {};
  ::DWORD size = sizeof name - 1;
  ::DWORD type = 0;
  const LONG r = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return {};
  name[std::min<::DWORD>(size, sizeof name - 1)] = '\0';
  return name;
}

// Fills `e` from the port's own node and its ancestors up to the USB device;
// false when no USB device is among them (a port of another transport).
bool DescribeUsbPort(DEVINST node, DeviceEntry& e) {
  bool usb = false;
  for (int depth = 0; depth < 8; ++depth) {
    if (e.description.empty()) e.description = BusReportedDescription(node);
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDA(node, id, sizeof id - 1, 0) != CR_SUCCESS) break;
    UsbInstance u;
    if (ParseUsbInstanceId(id, u)) {
      if (!usb) e.id = u.id;
      usb = true;
      if (!u.isInterface) {
        e.serialNumber = u.serial;
        break;  // the device itself
      }
    }
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  return usb;
}

FT_STATUS ListSystemPorts(std::vector<DeviceEntry>& out) {
  HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return FT_OK;  // no list of ports: none found, the named ones still count
  FT_STATUS status = FT_OK;
  try {  // the SetupAPI list is given back on every path
    for (::DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA info{};
      info.cbSize = sizeof info;
      if (!::SetupDiEnumDeviceInfo(set, i, &info)) break;
      DeviceEntry e;
      e.location = PortName(set, info);
      if (e.location.empty() || !DescribeUsbPort(info.DevInst, e)) continue;
      if (e.description.size() > settings::kMaxDescriptionBytes) e.description.resize(settings::kMaxDescriptionBytes);
      out.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    status = FT_INSUFFICIENT_RESOURCES;
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return status;
}

class SerialBackendImpl final : public Backend {
 public:
  const char* Name() const noexcept override { return "serial"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] {
      bool scan = true;
      if (FT_STATUS s = settings::ScanSystemPorts(&scan); s != FT_OK) return s;
      std::vector<DeviceEntry> found;
      if (scan) {
        if (FT_STATUS s = ListSystemPorts(found); s != FT_OK) return s;
      }
      return settings::AppendLocalPorts(found, out);
    });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return ComPort::Open(entry.location, port);
  }
};

}  // namespace
}  // namespace win32

Backend* ComPortBackend() {
  static win32::SerialBackendImpl backend;
  return &backend;
}

}  // namespace vantro::ftdi
