// The command/reply transaction, its lock and its time-outs.
#include <algorithm>
#include <cstring>

#include "common/cancel.hpp"
#include "pcom.hpp"
#include "protocol/codec.hpp"
#include <chrono>

namespace vantro::pcom {

using DWORD = std::uint32_t;
using FT_STATUS = VDEV_STATUS;
constexpr FT_STATUS FT_OK = VDEV_OK;

namespace {

int AsInt(std::uint32_t v) noexcept { return static_cast<int>(v); }

}  // namespace

std::int32_t PComLock(ComRef& com, std::uint32_t waitMs, EI_ID ei) noexcept {
  if (!Live(com)) {
    EiSet(ei, err::kInvalidPComId, nullptr);
    return -1;
  }
  if (VDevMutexWait(com->lock, waitMs) != 1) {
    EiSet(ei, err::kFailedToWaitForSem, nullptr);
    return -1;
  }
  // Closed while this call waited: the record is still ours (the reference
  // keeps it), but the connection is gone.
  if (com->magic.load(std::memory_order_acquire) != kMagic) {
    (void)VDevMutexRelease(com->lock);
    EiSet(ei, err::kInvalidPComId, nullptr);
    return -1;
  }
  return 0;
}

void PComUnlock(ComRef& com) noexcept {
  // A failed release is ignored: the operation's work is done.
  (void)VDevMutexRelease(com->lock);
}

std::int32_t PComCheckCmd(std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd, std::uint32_t cmdLen,
                          EI_ID ei) noexcept {
  if (devAddr > wire::kMaxDevAddr) {
    EiSet(ei, err::kDevAddrExceededMax, "%d", AsInt(devAddr));
    return -1;
  }
  if (cmdType > wire::kMaxCmdType) {
    EiSet(ei, err::kCmdTypeExceededMax, "%d", AsInt(cmdType));
    return -1;
  }
  if (cmdLen > wire::kMaxLength) {
    EiSet(ei, err::kCmdLenExceededMax, "%d", AsInt(cmdLen));
    return -1;
  }
  // Refused before the header goes out, so the link stays in step.
  if (cmd == nullptr && cmdLen != 0) {
    EiSet(ei, err::kFailedFtWrite, "%d", AsInt(VDEV_INVALID_PARAMETER));
    return -1;
  }
  return 0;
}

std::int32_t PComSendCmd(Link& dev, std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd,
                         std::uint32_t cmdLen, EI_ID ei) noexcept {
  // The transaction has checked the command (PComCheckCmd) before it took
  // any step. No purge here: input left from before puts the link out of
  // step, and the transaction brings it back before this command
  // (pcom_step.hpp). Header and payload in one transfer: the device gets
  // the command whole.
  std::uint8_t header[wire::kHeaderSize];
  wire::EncodeCommand(header, devAddr, cmdType, cmdLen);
  const VDEV_PIECE pieces[2] = {{header, sizeof header}, {cmd, cmdLen}};
  DWORD done = 0;
  const FT_STATUS status = dev.WritePieces(pieces, cmdLen == 0 ? 1 : 2, &done);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtWrite, "%d", AsInt(status));
    return -1;
  }
  if (done < sizeof header + cmdLen) {
    EiSet(ei, err::kSendTimeout, nullptr);
    return -1;
  }
  return 0;
}

bool PComDrain(Link& dev, std::uint32_t n, std::uint32_t timeoutMs) noexcept {
  // Each piece may take up to the read time-out, so a device that drips a
  // long body would otherwise hold the call (and the lock) for hours. What
  // is left puts the link out of step, and is dropped before the next
  // command.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint8_t piece[kDrainPiece];
  while (n != 0 && std::chrono::steady_clock::now() < deadline) {
    const DWORD ask = std::min<std::uint32_t>(n, kDrainPiece);
    DWORD got = 0;
    if (dev.Read(piece, ask, &got) != FT_OK || got < ask) return false;
    n -= ask;
  }
  return n == 0;
}

std::int32_t PComRecvReply(Link& dev, void* reply, std::uint32_t capacity, std::uint32_t timeoutMs,
                           EI_ID ei, bool* whole) noexcept {
  bool unused = false;
  if (whole == nullptr) whole = &unused;
  *whole = false;
  std::uint8_t header[wire::kHeaderSize];
  DWORD got = 0;
  FT_STATUS status = dev.Read(header, sizeof header, &got);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
    return -1;
  }
  if (got < sizeof header) {
    EiSet(ei, err::kReceiveTimeout, nullptr);
    return -1;
  }
  const wire::ReplyHeader head = wire::DecodeReply(header);
  const bool isError = head.isError;
  std::uint8_t errBuf[kErrBufSize];
  std::uint8_t* dest = isError ? errBuf : static_cast<std::uint8_t*>(reply);
  if (isError) {
    capacity = kErrBufSize;
  } else if (reply == nullptr) {
    capacity = 0;  // no buffer, whatever size the caller claimed
  }
  const std::uint32_t len = head.length;
  if (len != 0) {
    if (len > capacity) {
      *whole = PComDrain(dev, len, timeoutMs);
      EiSet(ei, capacity == 0 ? err::kNoBufForReply : err::kReplyTooBigForBuf, nullptr);
      return -1;
    }
    got = 0;
    status = dev.Read(dest, len, &got);
    if (status != FT_OK) {
      EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
      return -1;
    }
    if (got < len) {
      EiSet(ei, err::kReceiveTimeout, nullptr);
      return -1;
    }
  }
  *whole = true;
  if (!isError) return static_cast<std::int32_t>(len);
  PComStoreErrBody(ei, errBuf, len);
  return -1;
}

void PComStoreErrBody(EI_ID ei, const std::uint8_t* body, std::uint32_t len) noexcept {
  const protocol::ErrorBody parts = protocol::DecodeErrorBody(body, len);
  // Private terminated copies: the body need not hold a NUL at all.
  char id[kErrBufSize + 1];
  char args[kErrBufSize + 1];
  static_assert(protocol::kMaxErrorBody <= kErrBufSize);
  auto terminated = [](char* out, std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
  };
  terminated(id, parts.id);
  terminated(args, parts.args);
  EiSet(ei, id, "%s", args);
}

namespace {

bool IsTextQuery(std::uint32_t cmdType) noexcept {
  return cmdType >= wire::kCmdGetDevType && cmdType <= wire::kCmdGetDevVer;
}

// The command and its reply on a link brought in step first when it is
// not. Range errors come before it and change nothing.
std::int32_t Exchange(StepState& st, Link& dev, StepClock& clock, std::uint32_t devAddr,
                      std::uint32_t cmdType, const void* cmd, std::uint32_t cmdLen, void* reply,
                      std::uint32_t replySize, std::uint32_t timeout, EI_ID ei) noexcept {
  // Bytes nobody asked for: whatever they belong to, the next one read
  // would not be this command's reply.
  if (st.inStep && dev.Buffered() != 0) st.inStep = false;
  if (!st.inStep) {
    const std::uint32_t query = IsTextQuery(cmdType) && cmdLen == 0 ? cmdType : 0;
    std::int32_t answer = -1;
    switch (StepResync(st, dev, clock, devAddr, query, reply, replySize, timeout, &answer, ei)) {
      case StepResult::kFailed:
        return -1;
      case StepResult::kAnswered:
        return answer;
      case StepResult::kInStep:
        break;
    }
    // The command gets what is left of the call's time.
    if (clock.Touched() && !clock.SetLeft()) {
      st.inStep = false;
      return -1;
    }
  }
  StepSending(st, cmdType);
  if (PComSendCmd(dev, devAddr, cmdType, cmd, cmdLen, ei) != 0) {
    StepDone(st, dev, false);
    return -1;
  }
  bool whole = false;
  const std::int32_t result = PComRecvReply(dev, reply, replySize, timeout, ei, &whole);
  StepDone(st, dev, whole);
  return result;
}

}  // namespace

std::int32_t PComTransact(ComRef& com, std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd,
                          std::uint32_t cmdLen, void* reply, std::uint32_t replySize, std::uint32_t timeout,
                          EI_ID ei) noexcept {
  const ComLock held(com, timeout, ei);
  if (!held) return -1;
  Link dev(com->ftHandle);
  if (com->step.handle != com->ftHandle) {
    // Another port (the open's next candidate): out of step, nothing learned.
    com->step = StepState{};
    com->step.handle = com->ftHandle;
    com->step.purgedAtOpen = true;
  }
  const std::uint32_t def = com->defTimeout.load(std::memory_order_relaxed);
  const bool own = timeout != def;
  std::int32_t result = -1;
  FT_STATUS status = FT_OK;
  if (own) status = dev.SetTimeouts(timeout, timeout);
  StepClock clock(dev, timeout, ei);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtSetTimeouts, "%d", AsInt(status));
  } else if (PComCheckCmd(devAddr, cmdType, cmd, cmdLen, ei) == 0) {
    result = Exchange(com->step, dev, clock, devAddr, cmdType, cmd, cmdLen, reply, replySize, timeout, ei);
  }
  if (own || clock.Touched()) (void)dev.SetTimeouts(def, def);
  return result;
}

namespace {

// The fixed-length check shared by PComCmdAndReply and PComCmdAndReplyT.
std::int32_t ExactReply(ComRef& com, std::uint32_t devAddr, std::uint32_t cmdType, const void* cmd,
                        std::uint32_t cmdLen, void* reply, std::uint32_t replyLen, std::uint32_t timeout,
                        EI_ID ei) noexcept {
  const std::int32_t n = PComTransact(com, devAddr, cmdType, cmd, cmdLen, reply, replyLen, timeout, ei);
  if (n < 0) return -1;
  if (static_cast<std::uint32_t>(n) == replyLen) return 0;
  EiSet(ei, err::kReplyTooShort, "%d\f%d", AsInt(devAddr), AsInt(cmdType));
  return -1;
}

// The default time-out, taken when the call starts; an invalid handle
// reports itself through the transaction's own check.
std::uint32_t DefaultOf(const ComRef& com) noexcept {
  return com ? com->defTimeout.load(std::memory_order_relaxed) : 0;
}

}  // namespace
}  // namespace vantro::pcom

using vantro::pcom::ComRef;
using vantro::pcom::g_connections;

extern "C" {

VANTRO_API int32_t PComCmdAndVarReplyT(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void* cmd,
                                       uint32_t cmdLen, void* replyBuf, uint32_t replyBufSize, uint32_t timeout,
                                       EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  return vantro::pcom::PComTransact(ref, devAddr, cmdType, cmd, cmdLen, replyBuf, replyBufSize, timeout, ei);
}

VANTRO_API int32_t PComCmdAndVarReply(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void* cmd,
                                      uint32_t cmdLen, void* replyBuf, uint32_t replyBufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  return vantro::pcom::PComTransact(ref, devAddr, cmdType, cmd, cmdLen, replyBuf, replyBufSize,
                                    vantro::pcom::DefaultOf(ref), ei);
}

VANTRO_API int32_t PComCmdAndReplyT(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void* cmd,
                                    uint32_t cmdLen, void* reply, uint32_t replyLen, uint32_t timeout, EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  return vantro::pcom::ExactReply(ref, devAddr, cmdType, cmd, cmdLen, reply, replyLen, timeout, ei);
}

VANTRO_API int32_t PComCmdAndReply(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void* cmd,
                                   uint32_t cmdLen, void* reply, uint32_t replyLen, EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  return vantro::pcom::ExactReply(ref, devAddr, cmdType, cmd, cmdLen, reply, replyLen,
                                  vantro::pcom::DefaultOf(ref), ei);
}

VANTRO_API int32_t PComSetDefTimeout(PCOM_ID com, uint32_t timeout, EI_ID ei) {
  const vantro::DeferCancel defer;
  ComRef ref(g_connections, com);
  const vantro::pcom::ComLock held(ref, timeout, ei);
  if (!held) return -1;
  const VDEV_STATUS status = VDevSetTimeouts(ref->ftHandle, timeout, timeout);
  if (status != VDEV_OK) {
    EiSet(ei, vantro::pcom::err::kFailedFtSetTimeouts, "%d", static_cast<int>(status));
    return -1;
  }
  ref->defTimeout.store(timeout, std::memory_order_relaxed);
  return 0;
}

}  // extern "C"
