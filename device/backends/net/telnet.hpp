// The receive side of a telnet client with the COM-PORT option (RFC 854,
// 855, 2217), apart from any socket: received bytes in, data bytes out,
// option replies queued for the server, and the answers to our purge and
// set-control requests counted. Nothing here allocates or waits.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace vantro::ftdi::telnet {

// Telnet commands and options, and the COM-PORT commands we send (the
// server answers each with the command plus 100).
enum : std::uint8_t {
  kSe = 240,
  kNop = 241,
  kSb = 250,
  kWill = 251,
  kWont = 252,
  kDo = 253,
  kDont = 254,
  kIac = 255
};
enum : std::uint8_t { kOptBinary = 0, kOptSga = 3, kOptComPort = 44 };
enum : std::uint8_t { kSetControl = 5, kPurgeData = 12, kAnswer = 100 };

// The longest subnegotiation taken: a COM-PORT answer is a few bytes, so
// one that runs past this without IAC SE is a broken or hostile stream.
constexpr std::size_t kMaxSubnegotiation = 64;

enum class Error : std::uint8_t {
  kNone,
  kBareIac,             // IAC followed by a byte that is no telnet command
  kLongSubnegotiation,  // IAC SB with no IAC SE within kMaxSubnegotiation bytes
};

// "bare-iac", "long-subnegotiation", "none".
const char* ErrorName(Error e) noexcept;

// Where replies to the server go: all of `n` bytes or none (false).
class ReplySink {
 public:
  virtual bool Queue(const std::uint8_t* bytes, std::size_t n) noexcept = 0;

 protected:
  ~ReplySink() = default;
};

class Decoder {
 public:
  struct Result {
    std::size_t data = 0;  // data bytes written to `out`
    std::size_t used = 0;  // input bytes decoded: all of them, or up to the error
    Error error = Error::kNone;
  };

  // Our opening: we do BINARY, SGA and COM-PORT and ask the server for
  // BINARY and SGA. False when the sink has no room.
  bool Offer(ReplySink& replies) noexcept;

  // Decodes `n` received bytes; data goes to `out`, which has room for `n`
  // (decoding never grows the data). Data is dropped while a purge answer
  // is owed: it was sent before the server purged. At a protocol error the
  // decoding stops there and the decoder starts afresh (Reset), so that the
  // next bytes decode from a clean state; the bytes after the error in
  // `in` are the caller's to drop.
  Result Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, ReplySink& replies) noexcept;

  // The receive state as new, and no purge answer owed any more (one may
  // have been lost in what was dropped). The options agreed stay.
  void Reset() noexcept;

  // A purge request has gone to the server (or is queued ahead of every
  // later byte): its answer is owed.
  void PurgeSent() noexcept { ++purgesOwed_; }
  unsigned PurgesOwed() const noexcept { return purgesOwed_; }
  // The owed answers will not come (lost in a stream that was cut or
  // garbled): data is taken again from here.
  void ForgetPurges() noexcept { purgesOwed_ = 0; }

  // A set-control request has gone out: the answer seen after this.
  void ControlSent() noexcept { controlAnswer_ = -1; }
  int ControlAnswer() const noexcept { return controlAnswer_; }

  bool ComPortAgreed() const noexcept { return localOn_[kOptComPort]; }
  bool ComPortRefused() const noexcept { return comPortRefused_; }

  // As after a completed open (for tests that script the server from there).
  void AssumeNegotiated() noexcept;

 private:
  enum class Rx : std::uint8_t { kData, kIac, kOption, kSb, kSbIac };

  void Option(std::uint8_t command, std::uint8_t option, ReplySink& replies) noexcept;
  void Subnegotiation() noexcept;

  Rx rx_ = Rx::kData;
  std::uint8_t rxCommand_ = 0;
  std::uint8_t sb_[kMaxSubnegotiation];
  std::size_t sbLen_ = 0;
  std::bitset<256> localOn_, remoteOn_, willSent_, doSent_, localRefused_, remoteRefused_;
  bool comPortRefused_ = false;
  unsigned purgesOwed_ = 0;
  int controlAnswer_ = -1;
};

}  // namespace vantro::ftdi::telnet
