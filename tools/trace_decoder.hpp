// The packet decoder of vantro-hub trace: the two byte streams of one link
// (host to device, device to host) in, one record per packet out. Pure: no
// I/O, no clock of its own; the caller stamps every chunk of bytes with the
// time it arrived and calls Tick() at NextDeadline() so that the flags that
// depend on time (a reply still missing, a packet cut off) come when due.
//
// Framing follows the hub: every four bytes from the host are a command
// header, and a packet ends when its length is complete or when the line has
// been quiet for the gap bound (the hub's receive time-out), whichever comes
// first. From the device, a reply header names the host as its destination
// and carries an error flag of 0 or 1; bytes that cannot start one are
// "outside any packet". Replies answer commands in order; a reply that does
// not fit the oldest unanswered command, when that one is overdue and a later
// one fits, answers the later one (the older ones got none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vantro::trace {

enum class Dir : std::uint8_t { kToDevice = 0, kToHost = 1 };

struct Stamp {
  std::int64_t utcUs = 0;   // wall clock, us since the epoch
  std::int64_t monoUs = 0;  // a monotonic clock, us from any origin
};

enum class Kind : std::uint8_t {
  kCommand,  // a packet from the host
  kReply,    // a packet from the device
  kStray,    // bytes outside any packet
  kNoReply,  // a command still unanswered after the late bound (or at the end)
};

// Flag bits.
inline constexpr unsigned kFlagLate = 1;        // reply after the late bound
inline constexpr unsigned kFlagNoReply = 2;     // (kNoReply records)
inline constexpr unsigned kFlagMalformed = 4;   // header the hub refuses (source, type) or error flag not 0/1
inline constexpr unsigned kFlagCut = 8;         // the packet stopped short of its length
inline constexpr unsigned kFlagUnasked = 16;    // a reply with no command waiting
inline constexpr unsigned kFlagOutside = 32;    // (kStray records)

// A refusal carried by an error reply, as the application sees it.
struct ErrorInfo {
  std::string id;            // identifier, without its template
  std::string message;       // the library's message (the hub's known errors in the library's words)
  std::vector<std::string> args;
  std::string deviceMessage; // the device's own template expanded, when it differs
};

struct Record {
  Kind kind = Kind::kCommand;
  Dir dir = Dir::kToDevice;
  Stamp at;                         // first byte of the packet (kNoReply: when it was found overdue)
  Stamp done;                       // last byte
  std::vector<std::uint8_t> bytes;  // the packet as on the wire (kStray: at most kMaxStrayKept)
  std::size_t byteCount = 0;        // bytes on the wire (kStray: all of them)
  unsigned flags = 0;
  std::uint64_t seq = 0;            // records are numbered from 1
  // The command: of this packet, or the one a reply answers (-1: none).
  int addr = -1;
  int cmd = -1;
  const char* name = nullptr;       // from the hub's command table; null when unknown
  std::uint32_t length = 0;         // the header's length field
  std::uint64_t commandSeq = 0;     // kReply, kNoReply: the record of that command
  // kReply.
  bool isError = false;
  std::optional<ErrorInfo> error;
  std::optional<double> rttMs;      // last byte of the command to last byte of the reply

  // The bytes after the header.
  const std::uint8_t* Body() const { return bytes.size() > 4 ? bytes.data() + 4 : nullptr; }
  std::size_t BodySize() const { return bytes.size() > 4 ? bytes.size() - 4 : 0; }
};

struct DecoderOptions {
  std::uint32_t lateMs = 1000;  // a reply after this is late; a command without one by then is flagged
  std::uint32_t gapMs = 100;    // quiet time that ends a packet or a run of stray bytes
};

// "read-reg", "version", ... for a command at a device address; null when the
// table has no such command. The hub's commands at the hub's address, the
// generic queries anywhere.
const char* CommandName(int addr, int cmd);

// The error body's refusal (identifier-and-template, NUL, arguments) as the
// library stores and expands it.
ErrorInfo DecodeErrorBody(const std::uint8_t* body, std::size_t n, int addr);

class Decoder {
 public:
  static constexpr std::size_t kMaxStrayKept = 256;
  static constexpr std::size_t kMaxStrayRun = 4096;  // a longer run is reported in pieces
  static constexpr std::size_t kMaxWaiting = 64;     // unanswered commands remembered

  explicit Decoder(DecoderOptions options = {});

  // Bytes seen in one direction, arrived at `t` (times never go back).
  void Feed(Dir dir, const std::uint8_t* p, std::size_t n, Stamp t);
  // Flags what has fallen due by `t`.
  void Tick(Stamp t);
  // When Tick() has something to do next (monotonic us), or none.
  std::optional<std::int64_t> NextDeadline() const;
  // The end of the trace: partial packets and stray bytes are reported, and
  // every command still waiting.
  void Finish(Stamp t);

  // The records made since the last call, in order.
  std::vector<Record> Take();

 private:
  struct Waiting {
    std::uint64_t seq;
    int addr, cmd;
    const char* name;
    Stamp done;
    bool overdue;
  };
  struct Stream {
    std::vector<std::uint8_t> buf;   // the packet so far (or header candidate)
    Stamp first, last;
    std::size_t need = 0;            // bytes still to come once the header is read
    bool inBody = false;
    // Stray bytes before the current packet.
    std::vector<std::uint8_t> stray;
    std::size_t strayCount = 0;
    Stamp strayFirst, strayLast;
  };

  void HostByte(std::uint8_t b, Stamp t);
  void DeviceByte(std::uint8_t b, Stamp t);
  void HostPacketDone(bool cut);
  void ReplyDone(bool cut);
  void FlushStray(Dir dir);
  void Gaps(Stamp t);
  void Overdue(Waiting& w, Stamp t);
  Record& Emit(Record r);
  bool Fits(const Waiting& w, bool isError, std::uint32_t len) const;

  DecoderOptions options_;
  Stream host_, device_;
  std::deque<Waiting> waiting_;
  std::vector<Record> out_;
  std::uint64_t seq_ = 0;
};

}  // namespace vantro::trace
