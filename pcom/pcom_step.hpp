// Keeping a connection in step with its devices: the next reply read is the
// answer to the command just sent, never a late one to an earlier command.
//
// A connection is in step or out of step. It is out of step at open (the
// device may still owe a previous holder's reply), and after anything that
// may leave reply bytes still owed: a receive time-out, a header or body
// cut short, a drain cut short, a failed read or write, a short write, or
// bytes that nobody asked for (left in the port's read-ahead after a reply,
// or found there before a command). A complete reply of any kind leaves it
// in step. On a link in step a transaction costs nothing extra.
//
// Out of step, before the caller's command goes out, the link is brought
// back within the call's time-out: the input is purged, a generic text
// query (121-123, which every device answers in order) goes to the
// command's address, and bytes are discarded until the exact reply packet
// learned for that query has been read. The query chosen is one whose type
// was not sent since the link was last in step, so that a late reply to an
// earlier one cannot pass for it; of those, the one with the shortest
// answer. When every type was sent, the marker is a run of two or three
// queries in an order that their answers cannot have among the replies
// still owed (the commands sent since the link was last in step). When every learned type is owed, the line
// is first waited quiet. When the reply is not seen in time the call fails
// with ReceiveTimeout, its command unsent, and the link stays out of step.
//
// Learning an address (the first time it must be brought in step): one write
// of six queries [121][122][123][123][122][121] and their six replies, taken
// only when they read as a mirror (P1==P6, P2==P5, P3==P4) of three distinct
// neighbours (P1!=P2, P2!=P3). Up to two stale replies in front of them,
// whatever they hold, break the mirror. A caller's own text query rides as
// a seventh, so a hub's open costs one round trip. A device whose answers
// are not distinct is brought in step by a quiet line alone. An error reply
// or a longer body takes part in the mirror (compared by a digest when long)
// but never serves as a marker: the device may send an error unasked.
//
// Everything lives in the connection record: nothing is allocated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "VantroDll.h"
#include "VantroDev.h"
#include "pcom/link.hpp"
#include "protocol/wire.hpp"

namespace vantro::pcom {

inline constexpr std::size_t kStepAddrs = 4;             // addresses whose answers are kept
inline constexpr std::uint32_t kMarkerBodyMax = 256;     // a longer answer is not learned
inline constexpr std::uint32_t kMarkerMax = wire::kHeaderSize + kMarkerBodyMax;
inline constexpr std::uint32_t kResyncDiscardMax = 256 * 1024;  // bytes thrown away per resync
inline constexpr std::uint32_t kQuietMs = 30;            // a line this long without a byte is quiet
inline constexpr std::uint32_t kResyncTries = 4;         // bursts or markers per call
inline constexpr std::size_t kSentMax = 48;              // commands remembered while out of step
inline constexpr std::size_t kMarkerRunMax = 3;          // queries in one marker
// A learning burst whose replies have not all come this long after it went
// out is given up for a new one (a device that was gone, say): a reply later
// than that may be taken for the new burst's.
inline constexpr std::uint32_t kBurstLifeMs = 10000;

// The three answers learned for one address.
struct StepAnswers {
  bool used = false;
  bool quiet = false;  // not distinct: brought in step by a quiet line
  std::uint8_t addr = 0;
  bool usable[3] = {};  // a normal reply of at most kMarkerBodyMax bytes: may serve as a marker
  std::uint16_t len[3] = {};
  std::uint8_t packet[3][kMarkerMax] = {};
};

// One reply packet of a learning burst, kept for comparison: whole, or its
// header and a digest of a body too long to keep.
struct StepPacket {
  std::uint16_t len = 0;
  bool usable = false;
  std::uint8_t bytes[kMarkerMax] = {};
};

// A learning burst on its way. Its replies are read across calls, byte by
// byte where a call's time ran out, and never followed by another burst
// before they are in: a whole stale burst reads as a perfect mirror.
struct StepLearning {
  bool active = false;
  std::int64_t sentMs = 0;  // steady clock
  std::uint8_t addr = 0;
  std::uint8_t expected = 0;  // packets: 6, or 7 with a query riding
  std::uint8_t got = 0;       // read whole
  // The packet being read: header bytes so far, then the body left.
  std::uint16_t have = 0;
  std::uint32_t bodyLeft = 0;
  bool inBody = false;
  std::uint32_t digest = 0;
  StepPacket packets[7];
};

struct StepState {
  VDEV_HANDLE handle = nullptr;  // the port this state is of
  bool inStep = false;
  // Nothing sent on the port since its open, which purged it: the first
  // burst needs no purge of its own (a purge only shortens the scan).
  bool purgedAtOpen = false;
  std::uint8_t owed = 0;  // bit i: query 121+i sent since the link was last in step
  // The command types sent since the link was last in step, in order: the
  // replies that may still come. A marker is a run of queries whose answers
  // cannot appear in that order among them.
  std::uint8_t sent[kSentMax] = {};
  std::uint8_t nSent = 0;
  bool sentOverflow = false;
  std::uint8_t nextSlot = 0;
  StepAnswers answers[kStepAddrs];
  StepLearning learning;
};

// The call's clock: one deadline for bringing the link in step and for the
// command, and the port's time-outs set to what is left of it.
class StepClock {
 public:
  StepClock(Link& dev, std::uint32_t timeoutMs, EI_ID ei) noexcept
      : dev_(dev), end_(Clock::now() + std::chrono::milliseconds(timeoutMs)), ei_(ei) {}
  // Sets both port time-outs to the time left. False, with FailedFtSetTimeouts
  // stored, when that failed.
  bool SetLeft() noexcept;
  // Both time-outs to `ms` (at most the time left).
  bool Set(std::uint32_t ms) noexcept;
  std::uint32_t LeftMs() const noexcept;
  bool Passed() const noexcept { return Clock::now() >= end_; }
  bool Touched() const noexcept { return touched_; }

 private:
  using Clock = std::chrono::steady_clock;
  Link& dev_;
  Clock::time_point end_;
  EI_ID ei_;
  bool touched_ = false;
  std::uint32_t set_ = 0;
};

enum class StepResult {
  kInStep,    // the caller's command may go out now
  kAnswered,  // the caller's text query rode along; *answer holds its result
  kFailed,    // error stored, nothing of the caller's command sent
};

// Brings the link in step for a command to `devAddr`. `query` is the
// caller's command type when it is a text query without payload (it may
// then ride along with a learning burst and be answered: reply, replySize
// and *answer as for PComRecvReply), else 0.
StepResult StepResync(StepState& st, Link& dev, StepClock& clock, std::uint32_t devAddr,
                      std::uint32_t query, void* reply, std::uint32_t replySize, std::uint32_t drainMs,
                      std::int32_t* answer, EI_ID ei) noexcept;

// Remembers a command sent, whose reply may come.
inline void StepSent(StepState& st, std::uint32_t cmdType) noexcept {
  if (st.nSent < kSentMax) {
    st.sent[st.nSent++] = static_cast<std::uint8_t>(cmdType);
  } else {
    st.sentOverflow = true;
  }
}

// In step again: nothing is owed.
inline void StepClearOwed(StepState& st) noexcept {
  st.owed = 0;
  st.nSent = 0;
  st.sentOverflow = false;
}

// The caller's command of `cmdType` is about to go out on a link in step.
inline void StepSending(StepState& st, std::uint32_t cmdType) noexcept {
  StepSent(st, cmdType);
  if (cmdType >= wire::kCmdGetDevType && cmdType <= wire::kCmdGetDevVer) {
    st.owed = static_cast<std::uint8_t>(st.owed | (1u << (cmdType - wire::kCmdGetDevType)));
  }
}

// The command went out, or failed to, and its reply was read whole or not.
// A whole reply with nothing behind it keeps the link in step.
void StepDone(StepState& st, Link& dev, bool whole) noexcept;

}  // namespace vantro::pcom
