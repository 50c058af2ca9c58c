// Hostile hub replies through the hub layer: the version reply of HubOpen
// (or a good one) and then an arbitrary reply stream, with injected D2XX
// failures, for one of the hub commands.
//
// After every call: results in range (-1, a register value 0-255, a length
// up to the buffer), nothing written outside the caller's buffers (exact-size
// heap blocks; bytes past a data reply and a failed RSSI result untouched);
// an opened hub's version names the board model and satisfies the API
// version; the device's time-outs at the default; and, once the device's
// bytes are consumed, a good register read works (the lock is free).
//
// Input: mode, command, register (2), value, buffer size, fault count and
// faults (4 bytes each), version length (when the mode says so) and
// version reply bytes, then the bytes the device sends for the command.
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
constexpr char kGoodVersion[] = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t mode = in.U8();
  const std::uint8_t cmd = in.U8() % 8;
  const std::uint16_t reg = in.U16();
  const std::uint8_t value = in.U8();
  const std::uint32_t bufSize = in.U8() % 80;
  const std::uint8_t nFaults = in.U8() % 3;
  struct FaultIn {
    std::uint8_t kind, nth, value, extra;
  } faults[3];
  for (std::uint8_t i = 0; i < nFaults; ++i) faults[i] = {in.U8(), in.U8(), in.U8(), in.U8()};
  std::vector<std::uint8_t> versionReply;
  if (mode & 1) {
    versionReply = in.Take(in.U8());  // the device's own reply to the version query
  } else {
    versionReply = TestBackend::Reply(0, std::string(kGoodVersion, sizeof kGoodVersion));
  }
  const std::vector<std::uint8_t> stream = in.Rest();

  TestBackend backend;
  backend.SetRecording(false);
  const int dev = backend.AddDevice({kUsbId, vantro::protocol::kHubDescription});
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  FUZZ_CHECK(ei != nullptr);
  // Every version query gets this answer, the ones that bring the link in
  // step at open included.
  backend.SetAnswer(dev, vantro::wire::kCmdGetDevVer, versionReply);
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  FUZZ_CHECK(std::strlen(EiGetMsg(ei)) <= 1023);
  if (hub == nullptr) {
    // Refused: nothing left open.
    FUZZ_CHECK((mode & 1) != 0);
    FUZZ_CHECK(backend.OpenPorts() == 0);
    EiClose(ei);
    vantro::ftdi::SetBackendsForTesting({});
    return 0;
  }
  // A version reply that brought more bytes than it declared leaves them
  // queued: the command's reply then starts with them, and the model below
  // does not hold.
  const bool clean = backend.QueuedBytes(dev) == 0;
  if (clean) {
    char ver[256];
    std::memset(ver, 0x11, sizeof ver);
    // The version query goes to the device again: it answers as before.
    FUZZ_CHECK(HubGetVer(hub, ver, sizeof ver, ei) == 0);
    FUZZ_CHECK(strnlen(ver, sizeof ver) < sizeof ver);
    FUZZ_CHECK(std::strstr(ver, "CBX200") != nullptr);
    FUZZ_CHECK(VerIsCompat(ver, WsnGetApiVer()) == 1);
  }

  bool timeoutFault = false;
  for (std::uint8_t i = 0; i < nFaults; ++i) {
    const Call call = faults[i].kind % 3 == 0 ? Call::Read : faults[i].kind % 3 == 1 ? Call::Write : Call::SetTimeouts;
    if ((faults[i].kind & 0x80) && call != Call::SetTimeouts) {
      backend.ShortCount(call, faults[i].value % 8, dev, faults[i].nth % 4);
    } else {
      backend.Fail(call, faults[i].value, dev, faults[i].nth % 4);
      if (call == Call::SetTimeouts && faults[i].value != 0) timeoutFault = true;
    }
  }
  backend.QueueBytes(dev, stream);

  const std::size_t blockSize = bufSize == 0 ? 1 : bufSize;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[blockSize]);
  std::memset(buf.get(), 0xE7, blockSize);
  void* bufPtr = bufSize == 0 ? nullptr : buf.get();
  std::int32_t r = 0;
  switch (cmd) {
    case 0:
      r = HubReadReg(hub, reg, ei);
      FUZZ_CHECK(r >= -1 && r <= 255);
      // A clean device: the value is the single body byte of a normal reply.
      if (nFaults == 0 && clean) {
        constexpr std::size_t kHead = vantro::wire::kHeaderSize;
        const bool good = stream.size() > kHead && !vantro::wire::DecodeReply(stream.data()).isError &&
                          vantro::wire::DecodeReply(stream.data()).length == 1;
        FUZZ_CHECK(r == (good ? stream[kHead] : -1));
      }
      break;
    case 1:
      r = HubWriteReg(hub, reg, value, ei);
      FUZZ_CHECK(r == 0 || r == -1);
      break;
    case 2:
      r = HubGetData(hub, bufPtr, bufSize, ei);
      FUZZ_CHECK(r == -1 || (r >= 0 && static_cast<std::uint32_t>(r) <= bufSize));
      for (std::uint32_t i = r < 0 ? bufSize : static_cast<std::uint32_t>(r); i < bufSize; ++i) {
        if (r >= 0) FUZZ_CHECK(buf[i] == 0xE7);
      }
      break;
    case 3: {
      const std::uint8_t params[3] = {value, 2, 3};
      const std::uint32_t resultSize = bufSize % 4;  // 3: too big, refused after the reply
      r = HubRssi(hub, params, value, resultSize == 0 ? nullptr : buf.get(), resultSize, ei);
      FUZZ_CHECK(r == 0 || r == -1);
      if (r != 0) {
        for (std::uint32_t i = 0; i < resultSize; ++i) FUZZ_CHECK(buf[i] == 0xE7);
      }
      if (resultSize == 3) FUZZ_CHECK(r == -1);
      break;
    }
    case 4:
      r = HubCal(hub, value, ei);
      FUZZ_CHECK(r == 0 || r == -1);
      break;
    case 5: {
      const std::uint32_t configSize = bufSize % 5;  // 4: refused before sending
      const std::uint64_t writes = backend.Count(Call::Write);
      r = HubSetConfig(hub, configSize == 0 ? nullptr : buf.get(), configSize, ei);
      FUZZ_CHECK(r == 0 || r == -1);
      if (configSize == 4) FUZZ_CHECK(r == -1 && backend.Count(Call::Write) == writes);
      break;
    }
    case 6: {
      r = HubGetVer(hub, reinterpret_cast<char*>(bufPtr), bufSize, ei);
      FUZZ_CHECK(r == 0 || r == -1);
      if (r == 0) FUZZ_CHECK(strnlen(reinterpret_cast<char*>(buf.get()), bufSize) < bufSize);
      break;
    }
    default: {
      // The generic device queries reach the hub too (error replies translated).
      r = HubGetData(hub, bufPtr, bufSize, ei);
      FUZZ_CHECK(r >= -1);
      break;
    }
  }
  FUZZ_CHECK(std::strlen(EiGetMsg(ei)) <= 1023);
  FUZZ_CHECK(std::strlen(EiGetId(ei)) <= 511);

  if (!timeoutFault) {
    FUZZ_CHECK(backend.ReadTimeout(dev) == 5000);
    FUZZ_CHECK(backend.WriteTimeout(dev) == 5000);
  }
  backend.ClearFaults();
  if (backend.QueuedBytes(dev) == 0) {
    backend.QueueBytes(dev, TestBackend::Reply(0, std::vector<std::uint8_t>{0x42}));
    FUZZ_CHECK(HubReadReg(hub, 1, ei) == 0x42);
  }
  FUZZ_CHECK(HubClose(hub, ei) == 0);
  FUZZ_CHECK(HubReadReg(hub, 1, ei) == -1);
  FUZZ_CHECK(EiErrIs(ei, "HubLibErr.InvalidHubId") == 1);
  FUZZ_CHECK(backend.OpenPorts() == 0);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
  return 0;
}
