// Packet layer internals: the connection record behind a PCOM_ID and the
// routines the exported PCom* calls are made of.
//
// Wire format: wire.hpp.
//
// Handles: a PCOM_ID is a token of g_connections, never the record's address.
// Every call holds a ComRef for its whole length, so the record (and the
// lock inside it) outlives every call still inside; PComClose clears magic
// under the lock and retires the token, and whoever drops the last reference
// destroys the record. A call that waited for the lock while the connection
// was closed finds magic 0 and fails with InvalidPComId.
//
// Caller mistakes the C interface cannot express, handled without writing
// or reading through a null pointer:
//   - cmd null with cmdLen != 0: refused before anything is written, as the
//     write itself would refuse it: FailedFtWrite with FT_INVALID_PARAMETER (6).
//   - reply null with a non-zero size: counts as no buffer; a reply with a
//     body is drained and fails with NoBufForReply, an empty one succeeds.
//   - PComInitSpecs with a null record: does nothing.
//
// Locks: the connection's lock is the device library's VDevMutex (a wait
// bounded in ms, served in order); making it can fail (FailedToCreateSem).
// Its release fails only for a thread that does not hold it, which no path
// here does; PComClose keeps the FailedToReleaseSem report all the same.
// Order: the device-list lock (PComOpen) before a connection's lock, never
// the other way round.
//
// Record size of PCOM_SPECS: kSpecsSize, the offset just past defTimeout
// (32 bytes on LP64, 24 with 32-bit pointers), not sizeof with any tail
// padding an ABI might add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VantroDev.h"
#include "VantroDll.h"
#include "common/handle.hpp"
#include "common/fork.hpp"
#include "pcom/link.hpp"
#include "pcom/pcom_step.hpp"
#include "protocol/wire.hpp"

namespace vantro::pcom {

inline constexpr std::uint32_t kMagic = 0x50434F4Du;  // "PCOM"

// Limits and command types: wire.hpp.
inline constexpr std::uint32_t kErrBufSize = wire::kMaxErrBody;
inline constexpr std::uint32_t kDrainPiece = 32;

// The device-list lock shared by every program on the machine that lists
// or opens devices.
inline constexpr char kDevListLockName[] = "OrvaneFtdiDeviceListSem";
inline constexpr std::uint32_t kDevListWaitMs = 10000;
inline constexpr std::uint32_t kProbeTimeoutMs = 2000;
inline constexpr std::uint32_t kProbeDevAddr = 2;
inline constexpr std::uint32_t kNameBufSize = 128;
inline constexpr std::uint32_t kCloseWaitMs = 5000;
inline constexpr std::uint32_t kDefaultTimeoutMs = 5000;

inline constexpr std::uint32_t kSpecsSize = offsetof(PCOM_SPECS, defTimeout) + sizeof(std::uint32_t);

struct PComRec {
  PComRec() = default;
  PComRec(const PComRec&) = delete;
  PComRec& operator=(const PComRec&) = delete;
  ~PComRec() {
    if (lock != nullptr) VDevMutexDestroy(lock);
  }
  // Read before the lock is taken (validation, the default time-out of the
  // calls without one), written under it: hence atomic.
  std::atomic<std::uint32_t> magic{0};
  VDEV_HANDLE ftHandle = nullptr;  // used only under `lock`, or while being opened
  VDEV_MUTEX lock = nullptr;
  std::atomic<std::uint32_t> defTimeout{0};
  std::uint32_t forkGeneration = 0;  // set at open: a child refuses its parent's connections
  StepState step;  // used under `lock`: whose reply the link reads (pcom_step.hpp)
};

// Identifier-and-template texts.
namespace err {
inline constexpr char kInvalidPComId[] =
    "PComLibErr.InvalidPComId: Specified PCOM_ID was invalid (it may have been closed - make sure nothing "
    "tries to use a PCOM_ID after it is closed).";
inline constexpr char kFailedToWaitForSem[] = "PComLibErr.FailedToWaitForSem: Failed to wait for a semaphore.";
inline constexpr char kFailedToCreateSem[] = "PComLibErr.FailedToCreateSem: Failed to create a semaphore.";
inline constexpr char kFailedToReleaseSem[] = "PComLibErr.FailedToReleaseSem: Failed to release a semaphore.";
inline constexpr char kFailedFtSetTimeouts[] =
    "PComLibErr.FailedFtSetTimeouts: FT_SetTimeouts() returned error status {0}.";
inline constexpr char kDevAddrExceededMax[] = "PComLibErr.DevAddrExceededMax: Specified device address {0} > maximum.";
inline constexpr char kCmdTypeExceededMax[] = "PComLibErr.CmdTypeExceededMax: Specified command type {0} > maximum.";
inline constexpr char kCmdLenExceededMax[] = "PComLibErr.CmdLenExceededMax: Specified command length {0} > maximum.";
inline constexpr char kFailedFtWrite[] = "PComLibErr.FailedFtWrite: FT_Write() returned error status {0}.";
inline constexpr char kSendTimeout[] = "PComLibErr.SendTimeout: Timed out sending data to device.";
inline constexpr char kFailedFtRead[] = "PComLibErr.FailedFtRead: FT_Read() returned error status {0}.";
inline constexpr char kReceiveTimeout[] =
    "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.";
inline constexpr char kNoBufForReply[] =
    "PComLibErr.NoBufForReply: No buffer was specified for a reply, but the reply required one.";
inline constexpr char kReplyTooBigForBuf[] = "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.";
inline constexpr char kReplyTooShort[] =
    "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.";
inline constexpr char kInvalidSpecs[] =
    "PComLibErr.InvalidSpecs: Invalid PCOM_SPECS structure passed to PComOpen() - it appears it was not "
    "initialized by calling PComInitSpecs(), or is too big.";
inline constexpr char kNoUsbIdSpecified[] =
    "PComLibErr.NoDevTypeSpecified: No device USB ID specified in PCOM_SPECS structure passed to PComOpen().";
inline constexpr char kNoDevTypeSpecified[] =
    "PComLibErr.NoDevTypeSpecified: No device type specified in PCOM_SPECS structure passed to PComOpen().";
inline constexpr char kFailedToAllocateMem[] = "PComLibErr.FailedToAllocateMem: Failed to allocate {0} bytes of memory.";
inline constexpr char kFailedFtCreateDevInfoList[] =
    "PComLibErr.FailedFtCreateDevInfoList: FT_CreateDeviceInfoList() returned error status {0}.";
inline constexpr char kFailedFtGetDevInfoList[] =
    "PComLibErr.FailedFtGetDevInfoList: FT_GetDeviceInfoList() returned error status {0}.";
inline constexpr char kCouldNotFindNamedDev[] =
    "PComLibErr.CouldNotFindNamedDev: Could not find device type \"{0}\" named \"{1}\".";
inline constexpr char kCouldNotFindDev[] = "PComLibErr.CouldNotFindDev: Could not find device type \"{0}\".";
inline constexpr char kFailedFtSetLatencyTimer[] =
    "PComLibErr.FailedFtSetLatencyTimer: FT_SetLatencyTimer() returned error status {0}.";
inline constexpr char kFailedFtSetFlowControl[] =
    "PComLibErr.FailedFtSetFlowControl: FT_SetFlowControl() returned error status {0}.";
}  // namespace err

extern HandleTable g_connections;
using ComRef = HandleRef<PComRec>;

// Open, and opened in this process rather than inherited across a fork.
inline bool Live(const ComRef& com) noexcept {
  return com && com->magic.load(std::memory_order_acquire) == kMagic &&
         com->forkGeneration == fork::Generation();
}

// 0 with the lock held; -1 with InvalidPComId or FailedToWaitForSem stored.
std::int32_t PComLock(ComRef& com, std::uint32_t waitMs, EI_ID ei) noexcept;
void PComUnlock(ComRef& com) noexcept;

// The connection's lock for one scope: taken as PComLock takes it, given
// back when the guard goes, on every path out.
class ComLock {
 public:
  ComLock(ComRef& com, std::uint32_t waitMs, EI_ID ei) noexcept
      : com_(com), held_(PComLock(com, waitMs, ei) == 0) {}
  ~ComLock() {
    if (held_) PComUnlock(com_);
  }
  ComLock(const ComLock&) = delete;
  ComLock& operator=(const ComLock&) = delete;

  explicit operator bool() const noexcept { return held_; }
  // Gives the lock up now, for the one caller that reports a failed release
  // (PComClose). False when the release failed.
  bool Release() noexcept {
    held_ = false;
    return VDevMutexRelease(com_->lock) == 1;
  }

 private:
  ComRef& com_;
  bool held_;
};

// The transaction: lock, call time-out, command, reply, restore, unlock.
// The body length, or -1.
std::int32_t PComTransact(ComRef& com, std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd,
                          std::uint32_t cmdLen, void* reply, std::uint32_t replySize, std::uint32_t timeout,
                          EI_ID ei) noexcept;

// The range checks of a command, before anything is written: 0, or -1 with
// the error stored.
std::int32_t PComCheckCmd(std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd, std::uint32_t cmdLen,
                          EI_ID ei) noexcept;

// Lock held by the caller for these four; `dev` is the connection's port.
// PComSendCmd takes a command PComCheckCmd has passed.
std::int32_t PComSendCmd(Link& dev, std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd,
                         std::uint32_t cmdLen, EI_ID ei) noexcept;
// `timeoutMs` is the call's time-out: it bounds the drain of an oversized
// body, which gives up once that long has passed since it began. `*whole`
// (when given) tells whether the reply packet was read to its end, drained
// or not, so that nothing of it is left on the way.
std::int32_t PComRecvReply(Link& dev, void* reply, std::uint32_t capacity, std::uint32_t timeoutMs,
                           EI_ID ei, bool* whole = nullptr) noexcept;
// True when all `n` bytes were read.
bool PComDrain(Link& dev, std::uint32_t n, std::uint32_t timeoutMs) noexcept;

// Stores an error body (at most kErrBufSize bytes are looked at). A body
// without a NUL is all identifier-and-template, with no arguments.
void PComStoreErrBody(EI_ID ei, const std::uint8_t* body, std::uint32_t len) noexcept;

// The device-list lock.
VDEV_NAMED_LOCK PComOpenNamedLock(const char* name, EI_ID ei) noexcept;
std::int32_t PComWaitNamedLock(VDEV_NAMED_LOCK lock, std::uint32_t ms, EI_ID ei) noexcept;

// The device-list lock's name: kDevListLockName unless a test has set its own.
const char* DevListLockName() noexcept;
// Test-only hook of the static core, never reachable from the shared library
// (not exported) nor from the environment: tests, fuzzers and benchmarks take
// a private lock so that they never contend with a real application. `name`
// must outlive every open; null restores kDevListLockName.
void SetDevListLockNameForTesting(const char* name) noexcept;

// PComClose's procedure on a connection the caller holds a reference to.
std::int32_t PComCloseRef(ComRef& com, EI_ID ei) noexcept;

}  // namespace vantro::pcom
