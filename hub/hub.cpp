// The hub of the sensor network: open with its board-model and version
// checks, close, version, the translation of the hub's own errors, and its
// six commands. Every command is one transaction at the connection's
// default time-out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VantroDll.h"
#include "common/cancel.hpp"
#include "common/fork.hpp"
#include "common/handle.hpp"
#include "common/scope_guard.hpp"
#include "protocol/codec.hpp"
#include "protocol/hub.hpp"

namespace {

constexpr std::uint32_t kHubMagic = HUB_SPECS_MAGIC;
constexpr std::uint32_t kHubUsbId = vantro::protocol::kHubUsbId;
constexpr const char* kHubDevType = vantro::protocol::kHubDescription;
constexpr std::uint8_t kHubDevAddr = vantro::protocol::kHubDevAddr;
constexpr const char* kBoardModel = vantro::protocol::kBoardModel;
constexpr std::uint32_t kVersionBufSize = 256;

using namespace vantro::hub;  // the command numbers and sizes

constexpr const char* kErrInvalidSpecs =
    "HubLibErr.InvalidSpecs: Invalid HUB_SPECS structure (it appears it was not initialized by calling "
    "HubInitSpecs(), or is too big).";
constexpr const char* kErrAlloc = "HubLibErr.FaliedToAllocateMem: Failed to allocate {0} bytes of memory.";
constexpr const char* kErrBoardModel =
    "HubLibErr.IncompatibleBoardModel: The hub version ({0}) does not contain a board model supported by the "
    "hub library.";
constexpr const char* kErrHubVer =
    "HubLibErr.IncompatibleHubVer: The hub version ({0}) is not compatible with the version required by the "
    "hub library ({1}).";
constexpr const char* kErrInvalidHubId =
    "HubLibErr.InvalidHubId: Specified HUB_ID was invalid (it may have been closed - make sure nothing tries "
    "to use a HUB_ID after it is closed).";
constexpr const char* kErrStructSize = "HubLibErr.InvalidStructSize: Specified structure was the wrong size.";
constexpr const char* kErrNullPointer = "HubLibErr.NullPointer: Specified record or buffer pointer was null.";
constexpr const char* kErrReplyTooShort =
    "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.";

struct HubRecord {
  std::atomic<std::uint32_t> magic;  // atomic: a stale call may read it while a close clears it
  PCOM_ID pcom;
  std::uint8_t devAddr;
  std::uint32_t forkGeneration;  // a child refuses its parent's hubs
};

constinit vantro::HandleTable g_hubs(vantro::HandleFamily::kHub, &vantro::DeleteRecord<HubRecord>);

using HubRef = vantro::HandleRef<HubRecord>;

// The handle check: a null, closed or foreign handle is refused before
// anything else is read.
bool CheckHub(const HubRef& ref, EI_ID ei) {
  if (ref && ref->magic == kHubMagic && ref->forkGeneration == vantro::fork::Generation()) return true;
  EiSet(ei, kErrInvalidHubId, nullptr);
  return false;
}

// Gives a known hub error the library's text, keeping the hub's arguments.
int32_t HubMapDevErr(EI_ID ei) {
  if (ei == nullptr) return -1;
  const char* const* candidates = nullptr;
  std::size_t count = 0;
  if (EiGroupIs(ei, "HubHostInterfaceErr")) {
    candidates = vantro::protocol::kHostInterfaceErrs;
    count = std::size(vantro::protocol::kHostInterfaceErrs);
  } else if (EiGroupIs(ei, "EePromLibErr")) {
    candidates = vantro::protocol::kEePromErrs;
    count = std::size(vantro::protocol::kEePromErrs);
  } else {
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (EiErrIs(ei, candidates[i])) {
      // EiSet reads the old argument list before it overwrites it.
      EiSet(ei, candidates[i], "%s", EiGetArgs(ei));
      break;
    }
  }
  return -1;
}

// A record or buffer the caller must supply when its size is not 0: refused
// before anything is sent.
bool RefuseNull(const void* p, std::uint32_t size, EI_ID ei) {
  if (p != nullptr || size == 0) return false;
  EiSet(ei, kErrNullPointer, nullptr);
  return true;
}

// One transaction on the hub's connection; -1 with the error mapped.
int32_t HubTransact(const HubRef& hub, std::uint32_t cmd, const void* payload, std::uint32_t len, void* reply,
                    std::uint32_t replySize, EI_ID ei) {
  const int32_t n = PComCmdAndVarReply(hub->pcom, hub->devAddr, cmd, payload, len, reply, replySize, ei);
  return n < 0 ? HubMapDevErr(ei) : n;
}

int32_t ReplyTooShort(const HubRef& hub, std::uint32_t cmd, EI_ID ei) {
  EiSet(ei, kErrReplyTooShort, "%d\f%d", static_cast<int>(hub->devAddr), static_cast<int>(cmd));
  return HubMapDevErr(ei);
}

// Closes a half-opened hub without reporting anything, so that `ei` keeps
// the error that made the open fail.
void DiscardHub(std::uintptr_t token, HubRecord* rec) {
  if (rec->pcom != nullptr) PComClose(rec->pcom, nullptr);
  rec->pcom = nullptr;
  rec->magic = 0;
  g_hubs.Retire(token);
}

}  // namespace

extern "C" {

VANTRO_API void HubInitSpecs(HUB_SPECS* specs, uint32_t size) {
  if (specs == nullptr) return;
  const HUB_SPECS defaults{kHubMagic};
  if (size <= sizeof defaults) {
    std::memcpy(specs, &defaults, size);
  } else {
    std::memset(specs, 0, size);
    std::memcpy(specs, &defaults, sizeof defaults);
  }
}

VANTRO_API HUB_ID HubOpen(const HUB_SPECS* specs, uint32_t size, EI_ID ei) {
  const vantro::DeferCancel defer;
  if (specs != nullptr) {
    // The magic is read whatever `size` says.
    if (specs->magic != kHubMagic || size > sizeof(HUB_SPECS)) {
      EiSet(ei, kErrInvalidSpecs, nullptr);
      return nullptr;
    }
    // The record carries no option besides its magic.
  }
  vantro::fork::Watch();
  const std::uintptr_t token = vantro::CreateRecord<HubRecord>(g_hubs, [](HubRecord& r) {
    r.magic = kHubMagic;
    r.devAddr = kHubDevAddr;
    r.forkGeneration = vantro::fork::Generation();
  });
  if (token == 0) {
    EiSet(ei, kErrAlloc, "%d", static_cast<int>(sizeof(HubRecord)));
    return nullptr;
  }
  HUB_ID hub = vantro::HandleFromToken<HUB_ID>(token);
  HubRef ref(g_hubs, hub);  // keeps the record while this call runs
  vantro::ScopeGuard discard([&]() noexcept { DiscardHub(token, ref.get()); });

  PCOM_SPECS pspecs;
  PComInitSpecs(&pspecs, sizeof pspecs);
  pspecs.usbId = kHubUsbId;
  pspecs.devType = kHubDevType;
  ref->pcom = PComOpen(&pspecs, sizeof pspecs, ei);
  if (ref->pcom == nullptr) return nullptr;

  char version[kVersionBufSize];
  if (HubGetVer(hub, version, sizeof version, ei) != 0) return nullptr;
  if (std::strstr(version, kBoardModel) == nullptr) {
    EiSet(ei, kErrBoardModel, "%s", version);
    return nullptr;
  }
  if (VerIsCompat(version, WsnGetApiVer()) == 0) {
    EiSet(ei, kErrHubVer, "%s\f%s", version, WsnGetApiVer());
    return nullptr;
  }
  discard.Dismiss();
  return hub;
}

VANTRO_API int32_t HubClose(HUB_ID hub, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  // In a child, the parent's hub is closed too: PComClose drops only this
  // process's copies of its connection.
  const bool inherited = ref && ref->magic == kHubMagic && ref->forkGeneration != vantro::fork::Generation();
  if (!inherited && !CheckHub(ref, ei)) return -1;
  int32_t result = 0;
  if (ref->pcom != nullptr && PComClose(ref->pcom, ei) != 0) result = -1;
  ref->magic = 0;
  g_hubs.Retire(ref.token());  // freed once this call drops its reference
  return result;
}

VANTRO_API int32_t HubGetVer(HUB_ID hub, char* buf, uint32_t bufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  if (RefuseNull(buf, bufSize, ei)) return -1;
  const int32_t n = HubTransact(ref, kCmdGetVer, nullptr, 0, buf, bufSize, ei);
  if (n < 0) return -1;
  if (n == 0) return ReplyTooShort(ref, kCmdGetVer, ei);
  buf[n - 1] = '\0';
  return 0;
}

VANTRO_API int32_t HubGetData(HUB_ID hub, void* buf, uint32_t bufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  if (RefuseNull(buf, bufSize, ei)) return -1;
  return HubTransact(ref, kCmdGetData, nullptr, 0, buf, bufSize, ei);
}

VANTRO_API int32_t HubReadReg(HUB_ID hub, uint16_t regAddr, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  const auto payload = vantro::protocol::EncodeReadReg(regAddr);
  std::uint8_t value = 0;
  const int32_t n = HubTransact(ref, kCmdReadReg, payload.data(), payload.size(), &value, 1, ei);
  if (n < 0) return -1;
  if (n < 1) return ReplyTooShort(ref, kCmdReadReg, ei);
  return value;
}

VANTRO_API int32_t HubWriteReg(HUB_ID hub, uint16_t regAddr, uint8_t value, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  const auto payload = vantro::protocol::EncodeWriteReg(regAddr, value);
  return HubTransact(ref, kCmdWriteReg, payload.data(), payload.size(), nullptr, 0, ei) < 0 ? -1 : 0;
}

VANTRO_API int32_t HubRssi(HUB_ID hub, const void* params, uint8_t paramByte, void* result, uint32_t resultSize,
                           EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  if (RefuseNull(params, 3, ei) || RefuseNull(result, resultSize, ei)) return -1;
  const auto payload = vantro::protocol::EncodeRssi(static_cast<const std::uint8_t*>(params), paramByte);
  std::uint8_t reply[kRssiResultSize] = {0, 0};
  const int32_t n = HubTransact(ref, kCmdRssi, payload.data(), payload.size(), reply, sizeof reply, ei);
  if (n < 0) return -1;
  if (static_cast<std::uint32_t>(n) < kRssiResultSize) return ReplyTooShort(ref, kCmdRssi, ei);
  // Checked only now: the hub has carried out the measurement all the same.
  if (resultSize > kRssiResultSize) {
    EiSet(ei, kErrStructSize, nullptr);
    return -1;
  }
  if (resultSize != 0) std::memcpy(result, reply, resultSize);
  return 0;
}

VANTRO_API int32_t HubCal(HUB_ID hub, uint8_t calByte, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  const auto payload = vantro::protocol::EncodeCal(calByte);
  return HubTransact(ref, kCmdCal, payload.data(), payload.size(), nullptr, 0, ei) < 0 ? -1 : 0;
}

VANTRO_API int32_t HubSetConfig(HUB_ID hub, const void* config, uint32_t configSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  HubRef ref(g_hubs, hub);
  if (!CheckHub(ref, ei)) return -1;
  if (!vantro::protocol::ConfigFits(configSize)) {
    EiSet(ei, kErrStructSize, nullptr);
    return -1;
  }
  if (RefuseNull(config, configSize, ei)) return -1;
  return HubTransact(ref, kCmdSetConfig, configSize != 0 ? config : nullptr, configSize, nullptr, 0, ei) < 0 ? -1
                                                                                                            : 0;
}

}  // extern "C"
