// A stand-in for the vendor's FTD2XX.dll, for the tests of the D2XX
// pass-through: the same calls and statuses, over COM ports.
//   VANTRO_STANDIN_D2XX=COM12|3A170C42|QX4031X Hub;...   the devices it lists,
// with serial numbers SB0001, SB0002, ... in that order. StandInCalls()
// gives the calls made on open devices since the last listing, one a line
// (the test checks what the library passed through).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/settings.hpp"
#include "device/backends/comport/win32_comport.hpp"

namespace {

namespace ft = vantro::ftdi;

struct Node {
  ULONG Flags, Type, ID;
  DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  void* ftHandle;
};

std::mutex g_mutex;
std::vector<ft::DeviceEntry> g_devices;
std::string g_calls;

void Log(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char line[96];
  std::snprintf(line, sizeof line, fmt, a, b, c);
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls += line;
  g_calls += '\n';
}

std::string SerialOf(std::size_t i) {
  char s[16];
  std::snprintf(s, sizeof s, "SB%04u", static_cast<unsigned>(i + 1));
  return s;
}

ULONG OpenPort(std::size_t i, void** handle) {
  std::unique_ptr<ft::Port> port;
  const ULONG s = ft::win32::ComPort::Open(g_devices[i].location, port);
  if (s == ft::FT_OK) *handle = port.release();
  return s;
}

ft::Port* P(void* h) { return static_cast<ft::Port*>(h); }

}  // namespace

extern "C" {

__declspec(dllexport) ULONG WINAPI FT_CreateDeviceInfoList(DWORD* count) {
  if (count == nullptr) return ft::FT_INVALID_PARAMETER;
  std::vector<ft::DeviceEntry> list;
  const char* env = std::getenv("VANTRO_STANDIN_D2XX");
  if (env != nullptr && ft::settings::ParseSerialPorts(env, list) != ft::FT_OK) return ft::FT_OTHER_ERROR;
  std::lock_guard<std::mutex> guard(g_mutex);
  g_devices = std::move(list);
  g_calls.clear();
  *count = static_cast<DWORD>(g_devices.size());
  return ft::FT_OK;
}

__declspec(dllexport) ULONG WINAPI FT_GetDeviceInfoList(Node* nodes, DWORD* count) {
  if (nodes == nullptr || count == nullptr) return ft::FT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_mutex);
  DWORD n = 0;
  for (; n < *count && n < g_devices.size(); ++n) {
    Node& node = nodes[n];
    std::memset(&node, 0, sizeof node);
    node.Type = 5;
    node.ID = g_devices[n].id;
    node.LocId = 0x1000 + n;
    std::snprintf(node.SerialNumber, sizeof node.SerialNumber, "%s", SerialOf(n).c_str());
    std::snprintf(node.Description, sizeof node.Description, "%s", g_devices[n].description.c_str());
  }
  *count = n;
  return ft::FT_OK;
}

__declspec(dllexport) ULONG WINAPI FT_Open(int index, void** handle) {
  if (handle == nullptr) return ft::FT_INVALID_PARAMETER;
  if (index < 0 || static_cast<std::size_t>(index) >= g_devices.size()) return ft::FT_DEVICE_NOT_FOUND;
  return OpenPort(static_cast<std::size_t>(index), handle);
}

__declspec(dllexport) ULONG WINAPI FT_OpenEx(void* arg, DWORD flags, void** handle) {
  if (handle == nullptr || arg == nullptr || flags != 1) return ft::FT_INVALID_PARAMETER;
  for (std::size_t i = 0; i < g_devices.size(); ++i) {
    if (SerialOf(i) == static_cast<const char*>(arg)) return OpenPort(i, handle);
  }
  return ft::FT_DEVICE_NOT_FOUND;
}

__declspec(dllexport) ULONG WINAPI FT_Close(void* h) {
  if (h == nullptr) return ft::FT_INVALID_HANDLE;
  P(h)->Close();
  delete P(h);
  return ft::FT_OK;
}

__declspec(dllexport) ULONG WINAPI FT_Read(void* h, void* buf, DWORD n, DWORD* done) {
  ft::DWORD got = 0;
  const ULONG s = P(h)->Read(buf, n, &got);
  *done = got;
  return s;
}

__declspec(dllexport) ULONG WINAPI FT_Write(void* h, void* buf, DWORD n, DWORD* done) {
  ft::DWORD put = 0;
  const ULONG s = P(h)->Write(buf, n, &put);
  *done = put;
  return s;
}

__declspec(dllexport) ULONG WINAPI FT_SetTimeouts(void* h, ULONG readMs, ULONG writeMs) {
  Log("FT_SetTimeouts %u %u", readMs, writeMs);
  return P(h)->SetTimeouts(readMs, writeMs);
}

__declspec(dllexport) ULONG WINAPI FT_Purge(void* h, ULONG mask) { return P(h)->Purge(mask); }

__declspec(dllexport) ULONG WINAPI FT_SetLatencyTimer(void* h, UCHAR ms) {
  Log("FT_SetLatencyTimer %u", ms);
  return P(h)->SetLatencyTimer(ms);
}

__declspec(dllexport) ULONG WINAPI FT_SetFlowControl(void* h, USHORT flow, UCHAR xon, UCHAR xoff) {
  Log("FT_SetFlowControl 0x%04x %u %u", flow, xon, xoff);
  return P(h)->SetFlowControl(flow, xon, xoff);
}

// Not a D2XX call: what the tests read back.
__declspec(dllexport) const char* StandInCalls() {
  static std::string copy;
  std::lock_guard<std::mutex> guard(g_mutex);
  copy = g_calls;
  return copy.c_str();
}

}  // extern "C"
