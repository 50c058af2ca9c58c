// Finding, opening and closing a device; the connection table.
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/cancel.hpp"
#include "common/scope_guard.hpp"
#include "pcom.hpp"

namespace vantro::pcom {

using DWORD = std::uint32_t;
using FT_STATUS = VDEV_STATUS;
constexpr FT_STATUS FT_OK = VDEV_OK;

namespace {

int AsInt(std::uint64_t v) noexcept { return static_cast<int>(static_cast<std::uint32_t>(v)); }

constexpr PCOM_SPECS Defaults() noexcept {
  PCOM_SPECS s{};
  s.magic = kMagic;
  s.usbId = 0;
  s.devType = nullptr;
  s.devName = nullptr;
  s.devNum = 1;
  s.defTimeout = kDefaultTimeoutMs;
  return s;
}

// Byte-for-byte equality up to and including the terminator; a field of
// `cap` bytes without a terminator matches nothing.
bool SameText(const char* field, std::size_t cap, const char* want) noexcept {
  for (std::size_t i = 0; i < cap; ++i) {
    if (field[i] != want[i]) return false;
    if (field[i] == '\0') return true;
  }
  return false;
}

// Steps 8 to 12: lists the devices and takes the devNum-th candidate that
// passes every test, left open in the connection. True with it taken.
bool FindCandidate(PComRec& rec, PCOM_ID com, const PCOM_SPECS& o, EI_ID ei) noexcept {
  // One listing for the whole scan: another thread's listing cannot move
  // an index under it.
  VDEV_LIST list = nullptr;
  DWORD count = 0;
  FT_STATUS status = VDevListCreate(&list, &count);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtCreateDevInfoList, "%d", AsInt(status));
    return false;
  }
  const ScopeGuard freeList([&]() noexcept { VDevListFree(list); });
  const std::unique_ptr<VDEV_NODE[]> nodes(new (std::nothrow) VDEV_NODE[count == 0 ? 1 : count]());
  if (nodes == nullptr) {
    EiSet(ei, err::kFailedToAllocateMem, "%d", AsInt(std::uint64_t{count} * sizeof(VDEV_NODE)));
    return false;
  }
  DWORD filled = count;
  status = VDevListGetNodes(list, nodes.get(), &filled);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtGetDevInfoList, "%d", AsInt(status));
    return false;
  }
  const DWORD n = filled < count ? filled : count;

  std::uint32_t accepted = 0;
  for (DWORD i = 0;; ++i) {
    if (rec.ftHandle != nullptr) {
      (void)VDevClose(rec.ftHandle);
      rec.ftHandle = nullptr;
    }
    if (i >= n || i > static_cast<DWORD>(std::numeric_limits<int>::max())) break;
    const VDEV_NODE& node = nodes[i];
    if (node.id != o.usbId) continue;
    if (!SameText(node.description, sizeof node.description, o.devType)) continue;
    if (node.handle != nullptr) continue;
    VDEV_HANDLE h = nullptr;
    if (VDevListOpen(list, i, &h) != FT_OK || h == nullptr) continue;
    rec.ftHandle = h;
    if (PComSetDefTimeout(com, kProbeTimeoutMs, ei) != 0) continue;
    if (o.devName != nullptr) {
      char name[kNameBufSize];
      if (PComGetDevName(com, kProbeDevAddr, name, sizeof name, ei) != 0) continue;
      if (std::strcmp(name, o.devName) != 0) continue;
    }
    if (++accepted == o.devNum) return true;
  }
  if (o.devName != nullptr) {
    EiSet(ei, err::kCouldNotFindNamedDev, "%s\f%s", o.devType, o.devName);
  } else {
    EiSet(ei, err::kCouldNotFindDev, "%s", o.devType);
  }
  return false;
}

// Step 13: the device taken gets the caller's time-out, the latency timer
// and flow control. The first failure fails the open.
bool Configure(PComRec& rec, PCOM_ID com, const PCOM_SPECS& o, EI_ID ei) noexcept {
  if (PComSetDefTimeout(com, o.defTimeout, ei) != 0) return false;
  FT_STATUS status = VDevSetLatencyTimer(rec.ftHandle, wire::kLatencyTimerMs);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtSetLatencyTimer, "%d", AsInt(status));
    return false;
  }
  status = VDevSetFlowControl(rec.ftHandle, VDEV_FLOW_RTS_CTS, 0, 0);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtSetFlowControl, "%d", AsInt(status));
    return false;
  }
  return true;
}

PCOM_ID Open(const PCOM_SPECS* specs, std::uint32_t size, EI_ID ei) noexcept {
  PCOM_SPECS o = Defaults();
  if (specs != nullptr) {
    std::uint32_t magic = 0;
    std::memcpy(&magic, specs, sizeof magic);  // read whatever `size` says
    if (magic != kMagic || size > kSpecsSize) {
      EiSet(ei, err::kInvalidSpecs, nullptr);
      return nullptr;
    }
    std::memcpy(&o, specs, size);
  }
  if (o.usbId == 0) {
    EiSet(ei, err::kNoUsbIdSpecified, nullptr);
    return nullptr;
  }
  if (o.devType == nullptr) {
    EiSet(ei, err::kNoDevTypeSpecified, nullptr);
    return nullptr;
  }

  // The record, zero-filled, with its lock, registered in the table so that
  // the calls below can use it.
  fork::Watch();
  bool lockMade = true;
  const std::uintptr_t token = CreateRecord<PComRec>(g_connections, [&](PComRec& r) {
    r.magic.store(kMagic, std::memory_order_release);
    r.forkGeneration = fork::Generation();
    r.lock = VDevMutexCreate();
    lockMade = r.lock != nullptr;
  });
  if (token == 0) {
    EiSet(ei, err::kFailedToAllocateMem, "%d", AsInt(sizeof(PComRec)));
    return nullptr;
  }
  if (!lockMade) {
    // Freeing a record without a lock stores nothing after this.
    EiSet(ei, err::kFailedToCreateSem, nullptr);
    (void)g_connections.Retire(token);
    return nullptr;
  }
  PCOM_ID com = HandleFromToken<PCOM_ID>(token);
  ComRef ref(g_connections, com);  // keeps the record while this call runs

  // Clean-ups run in reverse order: a failed open closes the connection
  // while the device-list lock is still held, and the lock goes last.
  VDEV_NAMED_LOCK listLock = PComOpenNamedLock(DevListLockName(), ei);
  bool listHeld = false;
  const ScopeGuard releaseList([&]() noexcept {
    if (listLock == nullptr) return;
    if (listHeld) (void)VDevNamedLockRelease(listLock);
    VDevNamedLockClose(listLock);
  });
  ScopeGuard closeOnFailure([&]() noexcept { (void)PComCloseRef(ref, ei); });
  if (listLock == nullptr || PComWaitNamedLock(listLock, kDevListWaitMs, ei) != 0) return nullptr;
  listHeld = true;
  if (!FindCandidate(*ref.get(), com, o, ei) || !Configure(*ref.get(), com, o, ei)) return nullptr;
  closeOnFailure.Dismiss();
  return com;
}

}  // namespace

constinit HandleTable g_connections(HandleFamily::kConnection, &DeleteRecord<PComRec>);

namespace {
constinit std::atomic<const char*> g_devListLockName{nullptr};
}  // namespace

const char* DevListLockName() noexcept {
  const char* name = g_devListLockName.load(std::memory_order_acquire);
  return name != nullptr ? name : kDevListLockName;
}

void SetDevListLockNameForTesting(const char* name) noexcept {
  g_devListLockName.store(name, std::memory_order_release);
}

VDEV_NAMED_LOCK PComOpenNamedLock(const char* name, EI_ID ei) noexcept {
  VDEV_NAMED_LOCK lock = VDevNamedLockOpen(name);
  if (lock == nullptr) EiSet(ei, err::kFailedToCreateSem, nullptr);
  return lock;
}

std::int32_t PComWaitNamedLock(VDEV_NAMED_LOCK lock, std::uint32_t ms, EI_ID ei) noexcept {
  if (VDevNamedLockWait(lock, ms) == 1) return 0;
  EiSet(ei, err::kFailedToWaitForSem, nullptr);
  return -1;
}

std::int32_t PComCloseRef(ComRef& com, EI_ID ei) noexcept {
  if (!com || com->magic.load(std::memory_order_acquire) != kMagic) {
    EiSet(ei, err::kInvalidPComId, nullptr);
    return -1;
  }
  if (com->forkGeneration != fork::Generation()) {
    // The parent's connection, in a child: its lock may be held by a thread
    // that stayed in the parent, and its port is the parent's. Only this
    // process's copies go.
    if (com->ftHandle != nullptr) (void)VDevClose(com->ftHandle);
    com->ftHandle = nullptr;
    com->magic.store(0, std::memory_order_release);
    (void)g_connections.Retire(com.token());
    return 0;
  }
  ComLock held(com, kCloseWaitMs, ei);
  if (!held) return -1;
  if (com->ftHandle != nullptr) {
    (void)VDevClose(com->ftHandle);
    com->ftHandle = nullptr;
  }
  com->magic.store(0, std::memory_order_release);
  (void)g_connections.Retire(com.token());
  std::int32_t result = 0;
  // The release fails only for a thread that does not hold the lock, which
  // cannot happen here; the report is kept for a lock that can fail. The
  // record, lock included, goes with the last reference.
  if (!held.Release()) {
    EiSet(ei, err::kFailedToReleaseSem, nullptr);
    result = -1;
  }
  return result;
}

}  // namespace vantro::pcom

using vantro::pcom::ComRef;
using vantro::pcom::g_connections;

extern "C" {

VANTRO_API void PComInitSpecs(PCOM_SPECS* specs, uint32_t size) {
  if (specs == nullptr) return;
  const PCOM_SPECS defaults = vantro::pcom::Defaults();
  constexpr std::uint32_t own = vantro::pcom::kSpecsSize;
  if (size <= own) {
    std::memcpy(specs, &defaults, size);
  } else {
    std::memset(specs, 0, size);
    std::memcpy(specs, &defaults, own);
  }
}

VANTRO_API PCOM_ID PComOpen(const PCOM_SPECS* specs, uint32_t size, EI_ID ei) {
  const vantro::DeferCancel defer;
  return vantro::pcom::Open(specs, size, ei);
}

VANTRO_API int32_t PComClose(PCOM_ID com, EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  return vantro::pcom::PComCloseRef(ref, ei);
}

}  // extern "C"
