// A fault-injecting, recording device backend for tests.
//
//   vantro::testing::TestBackend backend;
//   int dev = backend.AddDevice({0x3A170C42, "QX4031X Hub"});
//   vantro::ftdi::SetBackendsForTesting({&backend});
//   backend.QueueReply(dev, TestBackend::Reply(0, {1, 2, 3}));   // the next command's answer
//   backend.Fail(Call::Write, vantro::ftdi::FT_IO_ERROR, dev, 2); // 2nd write fails
//   ... run library calls ...
//   vantro::ftdi::SetBackendsForTesting({});
//
// A device behaves as a device does: it answers commands, one answer per
// command packet written, in order, and sends nothing before it is asked.
//   - Its script: each QueueReply is the answer to one command written
//     after it. An untyped one answers the next command that is not a
//     generic text query (121-123); QueueReplyFor answers the next command
//     of the given type. Answers go out when the command's last byte is
//     written, and then count as arrived.
//   - Its identity (SetIdentity; every device has one unless it is taken
//     away): answers the generic text queries 121, 122 and 123 that no
//     script entry covers, as a real device answers them.
//   - QueueOwed: bytes still owed from before (a reply to an earlier
//     holder), sent when the next command arrives, ahead of its answer.
//   - QueueArrived: bytes that have already arrived at the host.
//   - Its model (fed every byte written; asked for its output before every
//     read and every purge), for tests that run an emulator.
// A purge of the input discards what has arrived at the host; answers not
// yet given stay. A command left unfinished when the host turns to reading
// or purging is dropped, as a device's receive time-out drops it. A read
// that finds too few bytes returns a short count at once, as if the read
// time-out had elapsed; SetTimeoutWaitCap lets it
// really wait (polling the model) up to min(read time-out, cap).
//
// Recording: every call is counted (no allocation). With recording on (the
// default) each call is also logged with its details, which allocates;
// SetRecording(false) keeps the backend allocation-free on the I/O path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/backend.hpp"

namespace vantro::testing {

using ftdi::DWORD;
using ftdi::FT_STATUS;

enum class Call : std::uint8_t {
  List, Open, Close, Read, Write, SetTimeouts, SetLatencyTimer, SetFlowControl, Purge, Forget
};
inline constexpr std::size_t kCallKinds = 10;
const char* CallName(Call c);

// What a device does with the bytes the host writes. Called with the
// backend's lock held, from the thread that does the I/O.
struct DeviceModel {
  virtual ~DeviceModel() = default;
  virtual void OnHostBytes(const std::uint8_t* data, std::size_t n) = 0;
  // Appends what the device has to send now.
  virtual void TakeDeviceBytes(std::vector<std::uint8_t>& out) = 0;
};

// Milliseconds of a steady clock, for models that keep time.
std::uint64_t NowMs();

// Adapts a model with Receive(data, n, nowMs) and Poll(nowMs, out) (which
// appends), such as the hub emulator. Replies that fall due later reach the
// host only when reads wait (SetTimeoutWaitCap).
template <class Emu>
class PollingModel : public DeviceModel {
 public:
  explicit PollingModel(Emu& emu) : emu_(emu) {}
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override { emu_.Receive(data, n, NowMs()); }
  void TakeDeviceBytes(std::vector<std::uint8_t>& out) override { emu_.Poll(NowMs(), out); }

 private:
  Emu& emu_;
};

// A device that parses command packets and answers each through a handler.
// The handler gets (device address, command type, payload) and appends its
// whole reply packet to `reply` (use TestBackend::Reply); appending nothing
// means no answer.
class PacketResponder : public DeviceModel {
 public:
  using Handler = std::function<void(std::uint8_t addr, std::uint8_t cmd, const std::vector<std::uint8_t>& payload,
                                     std::vector<std::uint8_t>& reply)>;
  explicit PacketResponder(Handler handler) : handler_(std::move(handler)) {}
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override;
  void TakeDeviceBytes(std::vector<std::uint8_t>& out) override;

 private:
  Handler handler_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
};

struct DeviceSpec {
  DeviceSpec() = default;
  DeviceSpec(DWORD id_, std::string description_, std::string serial_ = {}, std::string location_ = {})
      : id(id_), description(std::move(description_)), serial(std::move(serial_)), location(std::move(location_)) {}
  DWORD id = 0;
  std::string description;
  std::string serial;
  std::string location;  // unique key; made up when empty
};

struct CallRecord {
  Call call;
  int device;           // -1 for List
  FT_STATUS status;
  DWORD asked = 0;       // Read/Write: count asked
  DWORD done = 0;        // Read/Write: count done
  DWORD a = 0, b = 0, c = 0;  // SetTimeouts: read, write; latency; flow, xon, xoff; Purge: mask
  std::vector<std::uint8_t> bytes;  // Write: the bytes written; Read: the bytes returned
};

class TestBackend : public ftdi::Backend {
 public:
  static constexpr int kAny = -1;

  TestBackend();
  ~TestBackend() override;
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Devices, listed in the order added. Returns the device's index.
  int AddDevice(DeviceSpec spec);
  void SetModel(int dev, std::shared_ptr<DeviceModel> model);
  // The answer to the next command that is not a generic text query (any
  // bytes: a packet, part of one, or several; no bytes queue nothing).
  void QueueReply(int dev, const std::vector<std::uint8_t>& packet);
  void QueueBytes(int dev, const std::vector<std::uint8_t>& bytes) { QueueReply(dev, bytes); }
  // The answer to the next command of type `cmdType`, generic queries too.
  void QueueReplyFor(int dev, std::uint8_t cmdType, const std::vector<std::uint8_t>& packet);
  // Sent as soon as the next command (of any type) has been written, ahead
  // of its answer: a reply the device still owed.
  void QueueOwed(int dev, const std::vector<std::uint8_t>& bytes);
  // Bytes that have already arrived at the host: dropped by a purge.
  void QueueArrived(int dev, const std::vector<std::uint8_t>& bytes);
  std::size_t QueuedBytes(int dev);  // arrived, owed and scripted
  // What the device answers to 121, 122 and 123 (each text gets its NUL).
  // A device starts as {"TestDev", "test<index>", "1.0.0"}; without an
  // identity it leaves those queries unanswered.
  struct Identity {
    std::string type, name, version;
  };
  void SetIdentity(int dev, const Identity& identity);
  void ClearIdentity(int dev);
  // What the device answers to every command of type `cmdType` that no
  // script entry covers, in place of its identity's text (any bytes).
  void SetAnswer(int dev, std::uint8_t cmdType, const std::vector<std::uint8_t>& packet);
  void ClearAnswer(int dev, std::uint8_t cmdType);
  // Commands the device has seen, by type (the whole packet written).
  std::uint64_t CommandsSeen(int dev, std::uint8_t cmdType);
  std::size_t PurgedBytes(int dev);  // dropped by purges since the device was added

  // A reply packet: header (byte 0 = 0x21), then body.
  static std::vector<std::uint8_t> Reply(std::uint8_t errorFlag, const std::vector<std::uint8_t>& body);
  static std::vector<std::uint8_t> Reply(std::uint8_t errorFlag, const std::string& body);
  static std::vector<std::uint8_t> Header(std::uint8_t errorFlag, std::uint16_t len);
  // An error reply (flag 1) with the error body of `id` and `args`.
  static std::vector<std::uint8_t> ErrorReply(std::string_view id, std::string_view args = {});

  // Faults. `nth` 0: every matching call; n: only the n-th matching call
  // made after the rule was added (1-based). `dev` kAny matches every device.
  void Fail(Call call, FT_STATUS status, int dev = kAny, std::uint32_t nth = 0);
  // Read/Write: at most `count` bytes (then "the time-out elapsed").
  void ShortCount(Call call, DWORD count, int dev = kAny, std::uint32_t nth = 0);
  // Sleeps `ms` before the call does anything.
  void Delay(Call call, std::uint32_t ms, int dev = kAny, std::uint32_t nth = 0);
  void ClearFaults();
  // A read that finds too few bytes waits up to min(read time-out, cap) ms
  // for the model; 0 (the default) returns at once.
  void SetTimeoutWaitCap(std::uint32_t ms);

  // Recording.
  void SetRecording(bool on);
  std::vector<CallRecord> Calls();
  std::vector<CallRecord> Calls(Call call, int dev = kAny);
  std::uint64_t Count(Call call) const;  // counted even with recording off
  std::uint64_t TotalCount() const;
  void ClearCalls();
  // All bytes the host wrote to a device, in order (recorded calls only).
  std::vector<std::uint8_t> Written(int dev);

  // State of a device.
  bool IsOpen(int dev);
  int OpenPorts();
  DWORD ReadTimeout(int dev);
  DWORD WriteTimeout(int dev);
  std::uint8_t Latency(int dev);
  std::uint16_t Flow(int dev);

  // ftdi::Backend
  const char* Name() const noexcept override { return "test"; }
  FT_STATUS List(std::vector<ftdi::DeviceEntry>& out) noexcept override;
  FT_STATUS Open(const ftdi::DeviceEntry& entry, std::unique_ptr<ftdi::Port>& port) noexcept override;

  struct State;  // shared with the ports, which may outlive the backend

 private:
  FT_STATUS ListDevices(std::vector<ftdi::DeviceEntry>& out);
  FT_STATUS OpenDevice(const ftdi::DeviceEntry& entry, std::unique_ptr<ftdi::Port>& port);
  std::shared_ptr<State> state_;
};

}  // namespace vantro::testing
