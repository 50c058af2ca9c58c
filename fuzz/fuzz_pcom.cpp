// Hostile device bytes through the packet layer: arbitrary reply streams
// (headers, lengths, error bodies, short reads) and injected D2XX failures,
// fed through the test backend into every transaction variant, the queries
// and PComSetDefTimeout.
//
// After every call: no crash and nothing outside the caller's buffer touched
// (exact-size heap buffers, bytes past a normal reply unchanged); the result
// -1 or a valid length; the device's time-outs back at the default; the lock
// free; and, when the device's bytes were all consumed, a good transaction
// succeeds. Without injected failures the result must also match a model of
// the reply rules.
//
// Input: op, address, command type, length selector, buffer size (2 bytes),
// time-out selector, fault count and faults (4 bytes each), then the bytes
// the device sends.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "fuzz_common.hpp"
#include "protocol/wire.hpp"
#include "device/backend.hpp"
#include "test_backend.hpp"
#include "protocol/hub.hpp"

namespace {

using vantro::testing::Call;
using vantro::testing::TestBackend;

constexpr std::uint32_t kUsbId = vantro::protocol::kHubUsbId;
constexpr std::uint32_t kDef = 5000;

enum Op : std::uint8_t { kReply, kReplyT, kVar, kVarT, kType, kName, kVer, kErr, kSetDef, kOps };

struct Expect {
  std::int32_t result;
  bool bodyInBuffer;  // a normal reply of `len` bytes lands in the buffer
  std::uint32_t len;
  bool errorBody;     // an error reply was stored
};

// What a clean device stream gives a transaction with `cap` bytes of buffer.
Expect Model(const std::vector<std::uint8_t>& s, std::uint32_t cap) {
  constexpr std::size_t kHead = vantro::wire::kHeaderSize;
  if (s.size() < kHead) return {-1, false, 0, false};
  const vantro::wire::ReplyHeader head = vantro::wire::DecodeReply(s.data());
  const bool isErr = head.isError;
  const std::uint32_t len = head.length;
  if (isErr) cap = vantro::wire::kMaxErrBody;
  if (len == 0) return {isErr ? -1 : 0, false, 0, false};
  if (len > cap) return {-1, false, len, false};
  if (s.size() - kHead < len) return {-1, false, len, false};
  if (isErr) return {-1, false, len, true};
  return {static_cast<std::int32_t>(len), true, len, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const Op op = static_cast<Op>(in.U8() % kOps);
  const std::uint32_t devAddr = in.U8() % 18;     // 16, 17: out of range
  const std::uint32_t cmdType = in.U8() % 128;    // 125..127: out of range
  const std::uint8_t lenSel = in.U8();
  const std::uint32_t cmdLen = lenSel == 255 ? 65536u : lenSel % 8;
  const std::uint32_t bufSize = in.U16() % 300;
  const std::uint8_t toSel = in.U8();
  const std::uint32_t timeout = toSel < 128 ? kDef : (toSel < 250 ? toSel % 4 : 0xFFFFFFFFu);
  const std::uint8_t nFaults = in.U8() % 4;
  struct FaultIn {
    std::uint8_t kind, nth, value, extra;
  } faults[4];
  for (std::uint8_t i = 0; i < nFaults; ++i) faults[i] = {in.U8(), in.U8(), in.U8(), in.U8()};
  const std::vector<std::uint8_t> stream = in.Rest();

  TestBackend backend;
  backend.SetRecording(false);
  const int dev = backend.AddDevice({kUsbId, vantro::protocol::kHubDescription});
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  FUZZ_CHECK(ei != nullptr);
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = kUsbId;
  specs.devType = vantro::protocol::kHubDescription;
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  if (com == nullptr) {
    // Only the device-list lock may refuse this open (another program holds
    // it): that says nothing about the input.
    FUZZ_CHECK(EiErrIs(ei, "PComLibErr.FailedToWaitForSem") || EiErrIs(ei, "PComLibErr.FailedToCreateSem"));
    EiClose(ei);
    vantro::ftdi::SetBackendsForTesting({});
    return 0;
  }
  // The link starts out of step: a first query brings it in step, so that
  // the command below goes out alone and its reply follows from the stream.
  char type[16];
  FUZZ_CHECK(PComGetDevType(com, 2, type, sizeof type, ei) == 0);

  bool timeoutFault = false;
  for (std::uint8_t i = 0; i < nFaults; ++i) {
    const Call call = faults[i].kind % 3 == 0 ? Call::Read : faults[i].kind % 3 == 1 ? Call::Write : Call::SetTimeouts;
    const std::uint32_t nth = faults[i].nth % 5;
    if (faults[i].kind & 0x80 && call != Call::SetTimeouts) {
      backend.ShortCount(call, faults[i].value % 40, dev, nth);
    } else {
      const std::uint32_t status = faults[i].value | (faults[i].extra & 1 ? 0x80000000u : 0);
      backend.Fail(call, status, dev, nth);
      if (call == Call::SetTimeouts && status != 0) timeoutFault = true;
    }
  }
  // The stream answers the command sent; a generic text query's answer
  // stands in for the device's identity.
  const std::uint32_t sentType = op == kType   ? vantro::wire::kCmdGetDevType
                                 : op == kName ? vantro::wire::kCmdGetDevName
                                 : op == kVer  ? vantro::wire::kCmdGetDevVer
                                 : op == kErr  ? vantro::wire::kCmdGetDevErr
                                               : cmdType;
  if (sentType >= vantro::wire::kCmdGetDevType && sentType <= vantro::wire::kCmdGetDevVer) {
    backend.SetAnswer(dev, static_cast<std::uint8_t>(sentType), stream);
  } else {
    backend.QueueBytes(dev, stream);
  }
  const std::uint64_t writesBefore = backend.Count(Call::Write);

  std::vector<std::uint8_t> cmd(cmdLen == 65536u ? 1 : cmdLen, 0x5C);
  const std::uint8_t* cmdPtr = cmdLen == 0 ? nullptr : cmd.data();
  // The caller's buffer, exactly its size, filled with a pattern.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[bufSize == 0 ? 1 : bufSize]);
  std::memset(buf.get(), 0xE7, bufSize == 0 ? 1 : bufSize);
  void* bufPtr = bufSize == 0 ? nullptr : buf.get();
  char* text = reinterpret_cast<char*>(bufPtr);

  std::int32_t r = 0;
  std::uint32_t def = kDef;
  bool lengthResult = false;  // r is a reply length
  switch (op) {
    case kReply:
      r = PComCmdAndReply(com, devAddr, cmdType, cmdPtr, cmdLen, bufPtr, bufSize, ei);
      break;
    case kReplyT:
      r = PComCmdAndReplyT(com, devAddr, cmdType, cmdPtr, cmdLen, bufPtr, bufSize, timeout, ei);
      break;
    case kVar:
      r = PComCmdAndVarReply(com, devAddr, cmdType, cmdPtr, cmdLen, bufPtr, bufSize, ei);
      lengthResult = true;
      break;
    case kVarT:
      r = PComCmdAndVarReplyT(com, devAddr, cmdType, cmdPtr, cmdLen, bufPtr, bufSize, timeout, ei);
      lengthResult = true;
      break;
    case kType:
      r = PComGetDevType(com, devAddr, text, bufSize, ei);
      break;
    case kName:
      r = PComGetDevName(com, devAddr, text, bufSize, ei);
      break;
    case kVer:
      r = PComGetDevVer(com, devAddr, text, bufSize, ei);
      break;
    case kErr:
      r = PComGetDevErr(com, devAddr, ei);
      break;
    case kSetDef:
      r = PComSetDefTimeout(com, timeout, ei);
      if (r == 0) def = timeout;
      break;
    default:
      break;
  }

  // Results.
  if (lengthResult) {
    FUZZ_CHECK(r == -1 || (r >= 0 && static_cast<std::uint32_t>(r) <= bufSize));
  } else {
    FUZZ_CHECK(r == -1 || r == 0);
  }
  if (r >= 0 && bufSize != 0 && (op == kVar || op == kVarT)) {
    for (std::uint32_t i = static_cast<std::uint32_t>(r); i < bufSize; ++i) FUZZ_CHECK(buf[i] == 0xE7);
  }
  if (r == 0 && (op == kType || op == kName || op == kVer)) FUZZ_CHECK(strnlen(text, bufSize) < bufSize);
  if (devAddr > 15 || (op <= kVarT && (cmdType > 124 || cmdLen > 65535))) {
    FUZZ_CHECK(op == kSetDef || r == -1);
    if (op != kSetDef) FUZZ_CHECK(backend.Count(Call::Write) == writesBefore);
  }
  FUZZ_CHECK(std::strlen(EiGetMsg(ei)) <= 1023);
  FUZZ_CHECK(std::strlen(EiGetId(ei)) <= 511);

  // A clean device: the result follows from the bytes alone.
  const bool inRange = devAddr <= 15 && (op > kVarT || (cmdType <= 124 && cmdLen <= 65535));
  if (nFaults == 0 && op != kSetDef && inRange) {
    const std::uint32_t cap = op == kErr ? 256 : bufSize;
    const Expect e = Model(stream, cap);
    std::int32_t want = e.result;
    if (op == kReply || op == kReplyT) want = e.result < 0 ? -1 : (e.len == bufSize ? 0 : -1);
    if (op >= kType && op <= kVer) want = e.result <= 0 ? -1 : 0;
    if (op == kErr) want = e.result < 0 ? -1 : 0;
    FUZZ_CHECK(r == want);
    if (e.bodyInBuffer && op != kErr && bufSize != 0) {
      const std::uint32_t n = op >= kType ? e.len - 1 : e.len;  // queries end the text with a NUL
      FUZZ_CHECK(std::memcmp(buf.get(), stream.data() + 4, n) == 0);
    }
    if (e.errorBody) {
      // The device's identifier-and-template, up to its first NUL, at most 511 bytes.
      const char* body = reinterpret_cast<const char*>(stream.data() + 4);
      std::string id(body, strnlen(body, e.len));
      if (id.size() > 511) id.resize(511);
      if (!id.empty()) FUZZ_CHECK(id == EiGetId(ei));
    }
  }

  // Time-outs back at the default (unless restoring them was made to fail).
  if (!timeoutFault) {
    FUZZ_CHECK(backend.ReadTimeout(dev) == def);
    FUZZ_CHECK(backend.WriteTimeout(dev) == def);
  }
  // The lock is free: a 0 ms wait gets it; then a good transaction works
  // on a device that answers as devices do.
  backend.ClearFaults();
  for (std::uint8_t t = vantro::wire::kCmdGetDevType; t <= vantro::wire::kCmdGetDevVer; ++t) backend.ClearAnswer(dev, t);
  FUZZ_CHECK(PComSetDefTimeout(com, 0, ei) == 0);
  FUZZ_CHECK(PComSetDefTimeout(com, kDef, ei) == 0);
  if (backend.QueuedBytes(dev) == 0) {
    backend.QueueBytes(dev, TestBackend::Reply(0, std::vector<std::uint8_t>{0xAB}));
    std::uint8_t one = 0;
    FUZZ_CHECK(PComCmdAndVarReply(com, 1, 1, nullptr, 0, &one, 1, ei) == 1);
    FUZZ_CHECK(one == 0xAB);
  }

  FUZZ_CHECK(PComClose(com, ei) == 0);
  // A closed connection: refused, nothing reaches the device.
  const std::uint64_t total = backend.TotalCount();
  FUZZ_CHECK(PComCmdAndVarReply(com, 1, 1, nullptr, 0, bufPtr, bufSize, ei) == -1);
  FUZZ_CHECK(EiErrIs(ei, "PComLibErr.InvalidPComId") == 1);
  FUZZ_CHECK(backend.TotalCount() == total);
  FUZZ_CHECK(backend.OpenPorts() == 0);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
  return 0;
}
