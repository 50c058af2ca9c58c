// The device library's C interface (VantroDev.h) over the device list, the
// ports and the locks. Every call is noexcept inside: nothing throws across.
#include <cstring>
#include <new>

#include "VantroDev.h"
#include "common/handle.hpp"
#include "device/diagnose.hpp"
#include "device/ftd2xx.hpp"
#include "device/list_internal.hpp"
#include "device/os/locks.hpp"

namespace vantro::ftdi {
namespace {

static_assert(VDEV_OK == FT_OK && VDEV_INVALID_HANDLE == FT_INVALID_HANDLE &&
              VDEV_DEVICE_NOT_FOUND == FT_DEVICE_NOT_FOUND && VDEV_DEVICE_NOT_OPENED == FT_DEVICE_NOT_OPENED &&
              VDEV_IO_ERROR == FT_IO_ERROR && VDEV_INSUFFICIENT_RESOURCES == FT_INSUFFICIENT_RESOURCES &&
              VDEV_INVALID_PARAMETER == FT_INVALID_PARAMETER && VDEV_NOT_SUPPORTED == FT_NOT_SUPPORTED &&
              VDEV_OTHER_ERROR == FT_OTHER_ERROR);
static_assert(VDEV_PURGE_RX == FT_PURGE_RX && VDEV_PURGE_TX == FT_PURGE_TX);
static_assert(VDEV_FLOW_RTS_CTS == FT_FLOW_RTS_CTS && VDEV_FRESH_TIMEOUT_MS == kFreshPortTimeoutMs);
static_assert(sizeof(VDEV_PIECE) == sizeof(Port::Piece));

constinit HandleTable g_lists(HandleFamily::kDeviceList, &DeleteRecord<Snapshot>);

void Copy(char* dst, std::size_t cap, const std::string& src) noexcept {
  const std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, cap - n);
}

// Fills the first `size` bytes of the caller's record from ours: an older,
// shorter record gets what it has room for.
template <class Record>
void Give(const Record& full, void* out, std::uint32_t size) noexcept {
  std::memcpy(out, &full, size < sizeof full ? size : sizeof full);
}

}  // namespace
}  // namespace vantro::ftdi

using namespace vantro::ftdi;
using vantro::HandleRef;

extern "C" {

VDEV_API const char* VDevGetLibraryVersion(void) { return VANTRO_DEV_VERSION; }

VDEV_API VDEV_STATUS VDevListCreate(VDEV_LIST* list, uint32_t* count) {
  if (list == nullptr || count == nullptr) return VDEV_INVALID_PARAMETER;
  *list = nullptr;
  *count = 0;
  auto* snap = new (std::nothrow) Snapshot();
  if (snap == nullptr) return VDEV_INSUFFICIENT_RESOURCES;
  if (const FT_STATUS s = CreateSnapshot(*snap); s != FT_OK) {
    delete snap;
    return s;
  }
  const std::uintptr_t token = g_lists.Insert(snap);
  if (token == 0) {
    delete snap;
    return VDEV_INSUFFICIENT_RESOURCES;
  }
  *count = static_cast<uint32_t>(snap->entries.size());
  *list = vantro::HandleFromToken<VDEV_LIST>(token);
  return VDEV_OK;
}

VDEV_API VDEV_STATUS VDevListGetNodes(VDEV_LIST list, VDEV_NODE* nodes, uint32_t* count) {
  HandleRef<Snapshot> snap(g_lists, list);
  if (!snap) return VDEV_INVALID_HANDLE;
  if (count == nullptr || (nodes == nullptr && *count != 0)) return VDEV_INVALID_PARAMETER;
  const DWORD n = *count < snap->entries.size() ? *count : static_cast<DWORD>(snap->entries.size());
  for (DWORD i = 0; i < n; ++i) {
    FT_DEVICE_LIST_INFO_NODE node;
    SnapshotNode(*snap.get(), i, node);
    VDEV_NODE& out = nodes[i];
    out.flags = node.Flags;
    out.type = node.Type;
    out.id = node.ID;
    out.locId = node.LocId;
    std::memcpy(out.serialNumber, node.SerialNumber, sizeof out.serialNumber);
    std::memcpy(out.description, node.Description, sizeof out.description);
    out.handle = node.ftHandle;
  }
  *count = n;
  return VDEV_OK;
}

VDEV_API VDEV_STATUS VDevListGetInfo(VDEV_LIST list, uint32_t index, VDEV_INFO* info, uint32_t size) {
  HandleRef<Snapshot> snap(g_lists, list);
  if (!snap) return VDEV_INVALID_HANDLE;
  if (info == nullptr) return VDEV_INVALID_PARAMETER;
  if (index >= snap->entries.size()) return VDEV_DEVICE_NOT_FOUND;
  const DeviceEntry& e = snap->entries[index];
  FT_DEVICE_LIST_INFO_NODE node;
  SnapshotNode(*snap.get(), index, node);
  VDEV_INFO full{};
  full.id = e.id;
  full.flags = node.Flags;
  if (e.locId != 0) {
    full.usbBus = e.locId >> 16;
    full.usbAddress = e.locId & 0xFFFFu;
  }
  Copy(full.backend, sizeof full.backend, e.backend);
  Copy(full.place, sizeof full.place, e.location);
  Copy(full.serialNumber, sizeof full.serialNumber, e.serialNumber);
  Copy(full.description, sizeof full.description, e.description);
  Give(full, info, size);
  return VDEV_OK;
}

VDEV_API VDEV_STATUS VDevListOpen(VDEV_LIST list, uint32_t index, VDEV_HANDLE* handle) {
  HandleRef<Snapshot> snap(g_lists, list);
  if (!snap) return VDEV_INVALID_HANDLE;
  if (handle == nullptr) return VDEV_INVALID_PARAMETER;
  FT_HANDLE h = nullptr;
  const FT_STATUS s = OpenFromSnapshot(*snap.get(), index, &h);
  *handle = s == FT_OK ? static_cast<VDEV_HANDLE>(h) : nullptr;
  return s;
}

VDEV_API VDEV_STATUS VDevListDiagnose(VDEV_LIST list, uint32_t index, VDEV_DIAGNOSIS* diagnosis, uint32_t size) {
  HandleRef<Snapshot> snap(g_lists, list);
  if (!snap) return VDEV_INVALID_HANDLE;
  if (diagnosis == nullptr) return VDEV_INVALID_PARAMETER;
  if (index >= snap->entries.size()) return VDEV_DEVICE_NOT_FOUND;
  VDEV_DIAGNOSIS full{};
  const FT_STATUS s = Diagnose(snap->entries[index], full);
  Give(full, diagnosis, size);
  return s;
}

VDEV_API void VDevListFree(VDEV_LIST list) { (void)g_lists.Retire(reinterpret_cast<std::uintptr_t>(list)); }

VDEV_API VDEV_STATUS VDevClose(VDEV_HANDLE handle) { return FT_Close(handle); }

VDEV_API VDEV_STATUS VDevRead(VDEV_HANDLE handle, void* buffer, uint32_t count, uint32_t* done) {
  return FT_Read(handle, buffer, count, done);
}

VDEV_API VDEV_STATUS VDevWrite(VDEV_HANDLE handle, const void* buffer, uint32_t count, uint32_t* done) {
  return FT_Write(handle, buffer, count, done);
}

VDEV_API VDEV_STATUS VDevWritePieces(VDEV_HANDLE handle, const VDEV_PIECE* pieces, uint32_t n, uint32_t* done) {
  return FT_WritePieces(handle, reinterpret_cast<const Port::Piece*>(pieces), n, done);
}

VDEV_API VDEV_STATUS VDevSetTimeouts(VDEV_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  return FT_SetTimeouts(handle, readMs, writeMs);
}

VDEV_API VDEV_STATUS VDevPurge(VDEV_HANDLE handle, uint32_t mask) { return FT_Purge(handle, mask); }

VDEV_API VDEV_STATUS VDevGetBuffered(VDEV_HANDLE handle, uint32_t* bytes) { return FT_GetBuffered(handle, bytes); }

VDEV_API VDEV_STATUS VDevGetWaitDescriptor(VDEV_HANDLE handle, int32_t* fd) {
  static_assert(sizeof(int) == sizeof(int32_t));
  return FT_GetWaitDescriptor(handle, reinterpret_cast<int*>(fd));
}

VDEV_API VDEV_STATUS VDevSetLatencyTimer(VDEV_HANDLE handle, uint8_t ms) { return FT_SetLatencyTimer(handle, ms); }

VDEV_API VDEV_STATUS VDevSetFlowControl(VDEV_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
  return FT_SetFlowControl(handle, flow, xon, xoff);
}

VDEV_API VDEV_NAMED_LOCK VDevNamedLockOpen(const char* name) {
  return reinterpret_cast<VDEV_NAMED_LOCK>(vantro::os::NamedLockOpen(name));
}

VDEV_API int32_t VDevNamedLockWait(VDEV_NAMED_LOCK lock, uint32_t ms) {
  return lock != nullptr && vantro::os::NamedLockWait(reinterpret_cast<vantro::os::NamedLock*>(lock), ms) ? 1 : 0;
}

VDEV_API int32_t VDevNamedLockRelease(VDEV_NAMED_LOCK lock) {
  return lock != nullptr && vantro::os::NamedLockRelease(reinterpret_cast<vantro::os::NamedLock*>(lock)) ? 1 : 0;
}

VDEV_API void VDevNamedLockClose(VDEV_NAMED_LOCK lock) {
  if (lock != nullptr) vantro::os::NamedLockClose(reinterpret_cast<vantro::os::NamedLock*>(lock));
}

VDEV_API VDEV_MUTEX VDevMutexCreate(void) {
  return reinterpret_cast<VDEV_MUTEX>(new (std::nothrow) vantro::os::TimedLock());
}

VDEV_API int32_t VDevMutexWait(VDEV_MUTEX mutex, uint32_t ms) {
  return mutex != nullptr && reinterpret_cast<vantro::os::TimedLock*>(mutex)->Wait(ms) ? 1 : 0;
}

VDEV_API int32_t VDevMutexRelease(VDEV_MUTEX mutex) {
  return mutex != nullptr && reinterpret_cast<vantro::os::TimedLock*>(mutex)->Release() ? 1 : 0;
}

VDEV_API void VDevMutexDestroy(VDEV_MUTEX mutex) { delete reinterpret_cast<vantro::os::TimedLock*>(mutex); }

}  // extern "C"
