// A software hub: speaks the hub's packet protocol on a byte stream, as the
// hub's firmware does, so that the library, the tools and the tests can run
// without hardware. Not part of the shipped library.
//
// The core is time-driven and does no I/O and no threading of its own: the
// owner feeds it the host's bytes with Receive(), collects the bytes due for
// the host with Poll(), and asks NextDueMs() when to call Poll() again.
// Times are of any monotonic clock the owner chooses, in microseconds (the
// *Us calls) or milliseconds (the others; the same clock times 1000). One
// thread at a time (PtyServer guards it with a mutex).
//
// Timing of replies (both off by default: a reply is due at once, all its
// bytes together):
//   - replyDelayUs: a reply falls due that long after its packet is
//     complete (or after the time-out or discard that it answers).
//   - baud: reply bytes leave one by one, 10 bits each, so 10e6/baud us
//     apart; the first when the reply falls due. The line is serial: a
//     reply's first byte leaves no sooner than one byte time after the last
//     byte of the reply before it.
//
// Wire format: command header [0x10|dest, type, len lo, len hi] + payload;
// reply header [0x21, error flag, len lo, len hi] + body. An error body is
// "Group.Name: template" NUL arguments('\f'-separated) NUL.
//
// Framing and resynchronisation:
//   - A packet (header and payload) must keep arriving: a gap of more than
//     rxTimeoutMs between two of its bytes ends it with HubHostInterfaceErr.1.
//   - A header is checked in this order: source/destination (.3), command
//     type (.4, argument the type in decimal), length (.5). After a bad
//     header the packet's declared payload is discarded; the discard also
//     ends when the line has been quiet for rxTimeoutMs, so that a garbage
//     header with a huge length cannot swallow the commands that follow.
//     The error reply goes out when the discard ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"

namespace vantro::emu {

// The hub's own error texts (shorter than the library's, so that the
// library's translation shows).
inline constexpr const char* kErrRxTimeout = "HubHostInterfaceErr.1: Rx timeout.";
inline constexpr const char* kErrTxTimeout = "HubHostInterfaceErr.2: Tx timeout.";
inline constexpr const char* kErrBadAddress = "HubHostInterfaceErr.3: Bad src/dest.";
inline constexpr const char* kErrBadCmdType = "HubHostInterfaceErr.4: Bad cmd type {0}.";
inline constexpr const char* kErrBadLength = "HubHostInterfaceErr.5: Bad cmd length.";
inline constexpr const char* kErrEepromUninit = "EePromLibErr.1: User specs not initialised.";
inline constexpr const char* kErrEepromBadVer = "EePromLibErr.2: Bad specs version {0}.";

inline constexpr const char* kDefaultVersion =
    "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200";

struct HubEmulatorOptions {
  std::string type = "QX4031X";        // command 121
  std::string name = "Hub";            // command 122
  std::string version = kDefaultVersion;  // command 123
  std::uint8_t address = 2;            // device address (0-15)
  std::uint32_t rxTimeoutMs = 100;     // see the framing rules above
  std::size_t maxDataChunk = 64;       // most bytes one command 1 reply carries
  bool eepromInitialised = true;       // false: commands 5 and 6 fail, EePromLibErr.1
  bool sampleData = false;             // command 1 queues one sensor reading first
  std::uint32_t replyDelayUs = 0;      // time per command (see above)
  std::uint32_t baud = 0;              // reply bytes paced at this rate; 0: all at once
};

inline constexpr std::uint32_t kMaxReplyDelayUs = 3600000000u;  // an hour, as the delay fault
inline constexpr std::uint32_t kMinBaud = 50;
inline constexpr std::uint32_t kMaxBaud = 12000000;

// A fault applied to replies. Replies are counted from 1 as the hub sends
// them (replies to bad packets included). A fault added when `n` replies
// have been sent fires on reply n+at (once), or on n+every, n+2*every, ...
struct Fault {
  enum class Kind {
    Delay,    // send the reply delayMs late
    Drop,     // send nothing (the command is still carried out)
    Cut,      // send only the first `count` bytes of the reply
    Garbage,  // send `count` garbage bytes in place of the reply
    Error,    // refuse the command with errorId/errorArgs (not carried out)
  };
  Kind kind = Kind::Drop;
  std::uint32_t delayMs = 0;
  std::size_t count = 0;
  std::string errorId;    // identifier-and-template
  std::string errorArgs;  // '\f'-separated
  std::uint32_t at = 1;     // once: the at-th reply from now (>= 1)
  std::uint32_t every = 0;  // non-zero: every N-th reply instead of once
  // Set: instead of a schedule, every reply to a read of this register.
  bool onReg = false;
  std::uint16_t reg = 0;
};

// Parses a fault as the tools take it: KIND[=ARG][,at=N|,every=N|,reg=ADDR] with KIND
// one of delay=MS, drop, cut=K, garbage=K, error=ID-AND-TEMPLATE[|ARG...].
// Returns nullopt (and a reason) for a malformed text.
std::optional<Fault> ParseFault(std::string_view text, std::string* why = nullptr);

// One sample "sensor reading" of 8 bytes: node (1-4), sequence (16-bit LE),
// temperature in 0.01 degC (signed 16-bit LE), humidity %, battery %,
// checksum (sum of the first 7 bytes, mod 256). Deterministic in `seq`.
std::vector<std::uint8_t> SampleReading(std::uint16_t seq);

// The 2-byte RSSI reply for a payload (three parameter bytes, parameter
// byte): byte 0 a signed dBm value in -100..-30, byte 1 a link quality.
std::vector<std::uint8_t> RssiReply(const std::uint8_t payload[4]);

// The wire form of an error body.
std::vector<std::uint8_t> ErrorBody(std::string_view idAndTemplate, std::string_view args);

class HubEmulator {
 public:
  static constexpr std::size_t kRegisterCount = 65536;
  static constexpr std::size_t kMaxQueuedData = 65536;
  static constexpr std::size_t kMaxBody = wire::kMaxLength;

  explicit HubEmulator(HubEmulatorOptions options = {});

  // Bytes from the host, arrived at nowUs.
  void ReceiveUs(const std::uint8_t* data, std::size_t n, std::uint64_t nowUs);
  // Appends to `out` every byte due for the host by nowUs (and handles the
  // receive time-outs that have elapsed).
  void PollUs(std::uint64_t nowUs, std::vector<std::uint8_t>& out);
  // When Poll() has something to do next: a reply byte falling due or a
  // receive time-out; nullopt when idle.
  std::optional<std::uint64_t> NextDueUs() const;

  // The same in milliseconds; NextDueMs() rounds up, so that a Poll() at
  // that time finds what fell due.
  void Receive(const std::uint8_t* data, std::size_t n, std::uint64_t nowMs) {
    ReceiveUs(data, n, nowMs * 1000);
  }
  void Poll(std::uint64_t nowMs, std::vector<std::uint8_t>& out) { PollUs(nowMs * 1000, out); }
  std::optional<std::uint64_t> NextDueMs() const {
    const auto us = NextDueUs();
    if (!us) return std::nullopt;
    return (*us + 999) / 1000;
  }

  // State.
  std::uint8_t Register(std::uint16_t addr) const { return registers_[addr]; }
  void SetRegister(std::uint16_t addr, std::uint8_t value) { registers_[addr] = value; }
  // Queues data for command 1; returns how many bytes fit (the queue holds
  // at most kMaxQueuedData).
  std::size_t EnqueueData(const std::uint8_t* data, std::size_t n);
  std::size_t QueuedData() const { return data_.size(); }
  std::optional<std::uint8_t> CalByte() const { return cal_; }
  const std::vector<std::uint8_t>& Config() const { return config_; }
  bool ConfigSet() const { return configSet_; }
  void SetEepromInitialised(bool on) { options_.eepromInitialised = on; }
  void SetVersion(std::string v) { options_.version = std::move(v); }
  // For replies built from now on (clamped to the option's bounds; 0: off).
  void SetReplyDelayUs(std::uint32_t us);
  void SetBaud(std::uint32_t baud);
  const HubEmulatorOptions& Options() const { return options_; }
  // The last error the hub raised (identifier-and-template, arguments).
  const std::string& LastErrorId() const { return lastErrId_; }
  const std::string& LastErrorArgs() const { return lastErrArgs_; }
  std::uint64_t RepliesSent() const { return replyCount_; }

  void AddFault(const Fault& fault);
  void ClearFaults() { faults_.clear(); }

  // One line per packet in ("<- 12 02 02 00 23 01"), reply out ("-> ...")
  // and fault ("-- ...").
  void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

 private:
  enum class Rx { Header, Payload, Discard };
  struct PendingFault {
    Fault fault;
    std::uint64_t next;  // reply number it fires on
  };
  struct Outgoing {
    std::uint64_t startUs;  // when the first byte leaves
    std::uint32_t baud;     // as when queued; 0: all bytes at startUs
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::uint64_t ByteUs(std::size_t i) const;  // when byte i leaves
  };

  void CheckTimeout(std::uint64_t nowUs);
  void HeaderComplete(std::uint64_t nowUs);
  void PacketComplete(std::uint64_t nowUs);
  void ResetRx();
  // Builds the reply to a good packet (cmd_ and payload_).
  std::vector<std::uint8_t> Execute();
  std::vector<std::uint8_t> NormalReply(const std::vector<std::uint8_t>& body) const;
  std::vector<std::uint8_t> RaiseError(std::string_view id, std::string_view args);
  void Respond(std::uint64_t nowUs, bool isError, std::string_view errId, std::string_view errArgs);
  void Trace(const char* prefix, const std::uint8_t* p, std::size_t n) const;
  void TraceNote(const std::string& note) const;

  HubEmulatorOptions options_;
  std::vector<std::uint8_t> registers_;
  std::deque<std::uint8_t> data_;
  std::uint16_t sampleSeq_ = 0;
  std::optional<std::uint8_t> cal_;
  std::vector<std::uint8_t> config_;
  bool configSet_ = false;
  std::string lastErrId_;
  std::string lastErrArgs_;

  // Receiver.
  Rx rx_ = Rx::Header;
  std::uint8_t header_[wire::kHeaderSize] = {};
  std::size_t headerLen_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t expected_ = 0;   // payload bytes still to come / to discard
  std::uint64_t lastByteUs_ = 0;
  std::string pendingErrId_;   // the error a discard ends with
  std::string pendingErrArgs_;
  std::vector<std::uint8_t> discarded_;  // for the trace (bounded)

  // Transmitter.
  std::deque<Outgoing> out_;
  std::uint64_t lineFreeUs_ = 0;  // the next reply's first byte leaves no sooner
  std::uint64_t replyCount_ = 0;
  std::vector<PendingFault> faults_;

  std::function<void(const std::string&)> trace_;
};

}  // namespace vantro::emu
