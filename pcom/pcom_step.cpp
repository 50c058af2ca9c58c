// Bringing a connection back in step: learning an address's answers,
// the marker query, the quiet line.
#include "pcom_step.hpp"

#include <algorithm>
#include <cstring>

#include "pcom.hpp"

namespace vantro::pcom {

using DWORD = std::uint32_t;
using FT_STATUS = VDEV_STATUS;
constexpr FT_STATUS FT_OK = VDEV_OK;

namespace {

constexpr std::uint8_t kAllOwed = 0x7;
constexpr std::uint32_t kBurst = 6;
// The learning burst's order: a mirror of three neighbours.
constexpr std::uint8_t kBurstTypes[kBurst] = {wire::kCmdGetDevType, wire::kCmdGetDevName, wire::kCmdGetDevVer,
                                              wire::kCmdGetDevVer,  wire::kCmdGetDevName, wire::kCmdGetDevType};

int AsInt(std::uint32_t v) noexcept { return static_cast<int>(v); }

bool IsTextQuery(std::uint32_t type) noexcept {
  return type >= wire::kCmdGetDevType && type <= wire::kCmdGetDevVer;
}

StepResult Timeout(EI_ID ei) noexcept {
  EiSet(ei, err::kReceiveTimeout, nullptr);
  return StepResult::kFailed;
}

// One packet of a burst, kept for comparison: whole, or its header and a
// digest of a body too long to keep.
struct Packet {
  std::uint16_t len = 0;
  bool usable = false;
  std::uint8_t bytes[kMarkerMax];
  bool Same(const Packet& o) const noexcept { return len == o.len && std::memcmp(bytes, o.bytes, len) == 0; }
};

enum class Got { kWhole, kShort, kFailed };

bool ReadSome(Link& dev, StepClock& clock, std::uint8_t* to, DWORD n, Got* got, EI_ID ei) noexcept {
  if (!clock.SetLeft()) {
    *got = Got::kFailed;
    return false;
  }
  DWORD done = 0;
  const FT_STATUS status = dev.Read(to, n, &done);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
    *got = Got::kFailed;
    return false;
  }
  if (done < n) {
    *got = Got::kShort;
    return false;
  }
  return true;
}

// Reads one reply packet whole.
Got ReadPacket(Link& dev, StepClock& clock, Packet& p, EI_ID ei) noexcept {
  Got got = Got::kWhole;
  if (!ReadSome(dev, clock, p.bytes, wire::kHeaderSize, &got, ei)) return got;
  const wire::ReplyHeader head = wire::DecodeReply(p.bytes);
  p.usable = !head.isError && head.length <= kMarkerBodyMax;
  if (head.length <= kMarkerBodyMax) {
    if (head.length != 0 && !ReadSome(dev, clock, p.bytes + wire::kHeaderSize, head.length, &got, ei)) return got;
    p.len = static_cast<std::uint16_t>(wire::kHeaderSize + head.length);
    return Got::kWhole;
  }
  // Too long to keep: drained, and compared by its FNV-1a digest.
  std::uint32_t digest = 2166136261u;
  std::uint8_t piece[kDrainPiece];
  for (std::uint32_t left = head.length; left != 0;) {
    const DWORD ask = std::min<std::uint32_t>(left, kDrainPiece);
    if (!ReadSome(dev, clock, piece, ask, &got, ei)) return got;
    for (DWORD i = 0; i < ask; ++i) digest = (digest ^ piece[i]) * 16777619u;
    left -= ask;
  }
  std::memcpy(p.bytes + wire::kHeaderSize, &digest, sizeof digest);
  p.len = static_cast<std::uint16_t>(wire::kHeaderSize + sizeof digest);
  return Got::kWhole;
}

bool Purge(Link& dev, EI_ID ei) noexcept {
  const FT_STATUS status = dev.Purge(VDEV_PURGE_RX);
  if (status == FT_OK) return true;
  EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
  return false;
}

bool WriteAll(Link& dev, StepClock& clock, const std::uint8_t* bytes, DWORD n, EI_ID ei) noexcept {
  if (!clock.SetLeft()) return false;
  DWORD done = 0;
  const FT_STATUS status = dev.Write(bytes, n, &done);
  if (status != FT_OK) {
    EiSet(ei, err::kFailedFtWrite, "%d", AsInt(status));
    return false;
  }
  if (done < n) {
    EiSet(ei, err::kSendTimeout, nullptr);
    return false;
  }
  return true;
}

StepAnswers* Find(StepState& st, std::uint32_t addr) noexcept {
  for (StepAnswers& a : st.answers) {
    if (a.used && a.addr == addr) return &a;
  }
  return nullptr;
}

StepAnswers& Slot(StepState& st, std::uint32_t addr) noexcept {
  if (StepAnswers* a = Find(st, addr)) return *a;
  StepAnswers& a = st.answers[st.nextSlot];
  st.nextSlot = static_cast<std::uint8_t>((st.nextSlot + 1) % kStepAddrs);
  a = StepAnswers{};
  a.used = true;
  a.addr = static_cast<std::uint8_t>(addr);
  return a;
}

// Waits, within the call's time, for the line to stay without a byte for
// kQuietMs, and drops what came. False with an error stored.
bool WaitQuiet(Link& dev, StepClock& clock, EI_ID ei) noexcept {
  if (!Purge(dev, ei)) return false;
  std::uint8_t piece[kDrainPiece];
  std::uint32_t dropped = 0;
  for (;;) {
    if (clock.LeftMs() < kQuietMs) {
      EiSet(ei, err::kReceiveTimeout, nullptr);
      return false;
    }
    if (!clock.Set(kQuietMs)) return false;
    DWORD got = 0;
    const FT_STATUS status = dev.Read(piece, sizeof piece, &got);
    if (status != FT_OK) {
      EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
      return false;
    }
    if (got == 0) break;
    dropped += got;
    if (dropped > kResyncDiscardMax) {
      EiSet(ei, err::kReceiveTimeout, nullptr);
      return false;
    }
  }
  return Purge(dev, ei);
}

// A type that may serve as the marker: learned, not owed, and not the same
// packet as an owed one (a late reply to that one would look the same).
int PickMarker(const StepState& st, const StepAnswers& a) noexcept {
  for (int t = 0; t < 3; ++t) {
    if (!a.usable[t] || ((st.owed >> t) & 1u)) continue;
    bool clashes = false;
    for (int u = 0; u < 3; ++u) {
      if (((st.owed >> u) & 1u) && a.len[u] == a.len[t] && std::memcmp(a.packet[u], a.packet[t], a.len[t]) == 0) {
        clashes = true;
      }
    }
    if (!clashes) return t;
  }
  return -1;
}

// Sends the marker query `t` and discards bytes until its learned answer
// has been read whole. kInStep when seen, else the failure.
StepResult Marker(StepState& st, Link& dev, StepClock& clock, const StepAnswers& a, int t,
                  EI_ID ei) noexcept {
  if (!Purge(dev, ei)) return StepResult::kFailed;
  std::uint8_t header[wire::kHeaderSize];
  wire::EncodeCommand(header, a.addr, static_cast<std::uint32_t>(wire::kCmdGetDevType + t), 0);
  st.owed = static_cast<std::uint8_t>(st.owed | (1u << t));
  if (!WriteAll(dev, clock, header, sizeof header, ei)) return StepResult::kFailed;

  // The failure table of the answer (Knuth-Morris-Pratt), so that every byte
  // is looked at once and nothing past the answer's end is read.
  const std::uint8_t* m = a.packet[t];
  const std::uint32_t len = a.len[t];
  std::uint16_t fail[kMarkerMax];
  fail[0] = 0;
  for (std::uint32_t i = 1, k = 0; i < len; ++i) {
    while (k != 0 && m[i] != m[k]) k = fail[k - 1];
    if (m[i] == m[k]) ++k;
    fail[i] = static_cast<std::uint16_t>(k);
  }
  std::uint8_t buf[kMarkerMax];
  std::uint32_t matched = 0;
  std::uint32_t seen = 0;
  while (matched < len) {
    const DWORD want = len - matched;
    if (seen > kResyncDiscardMax) return Timeout(ei);
    if (!clock.SetLeft()) return StepResult::kFailed;
    DWORD got = 0;
    const FT_STATUS status = dev.Read(buf, want, &got);
    if (status != FT_OK) {
      EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
      return StepResult::kFailed;
    }
    for (DWORD i = 0; i < got; ++i) {
      while (matched != 0 && buf[i] != m[matched]) matched = fail[matched - 1];
      if (buf[i] == m[matched]) ++matched;
    }
    seen += got;
    if (got < want) return Timeout(ei);
  }
  return StepResult::kInStep;
}

}  // namespace

bool StepClock::Set(std::uint32_t ms) noexcept {
  if (touched_ && set_ == ms) return true;
  const FT_STATUS status = dev_.SetTimeouts(ms, ms);
  touched_ = true;
  set_ = ms;
  if (status == FT_OK) return true;
  EiSet(ei_, err::kFailedFtSetTimeouts, "%d", AsInt(status));
  return false;
}

std::uint32_t StepClock::LeftMs() const noexcept {
  // Rounded up, so that a wait of that length never ends before the deadline.
  const auto left = end_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

bool StepClock::SetLeft() noexcept { return Set(LeftMs()); }

void StepDone(StepState& st, Link& dev, bool whole) noexcept {
  if (!whole) {
    st.inStep = false;
    return;
  }
  st.owed = 0;
  st.inStep = dev.Buffered() == 0;
}

StepResult StepResync(StepState& st, Link& dev, StepClock& clock, std::uint32_t devAddr,
                      std::uint32_t query, void* reply, std::uint32_t replySize, std::uint32_t drainMs,
                      std::int32_t* answer, EI_ID ei) noexcept {
  for (std::uint32_t tries = 0; tries < kResyncTries; ++tries) {
    if (tries != 0 && clock.Passed()) break;
    StepAnswers* known = Find(st, devAddr);
    if (known == nullptr) {
      // Learning: the burst, with the caller's text query riding along.
      if (!Purge(dev, ei)) return StepResult::kFailed;
      std::uint8_t burst[(kBurst + 1) * wire::kHeaderSize];
      std::uint32_t n = 0;
      for (std::uint8_t type : kBurstTypes) wire::EncodeCommand(burst + wire::kHeaderSize * n++, devAddr, type, 0);
      const bool rides = IsTextQuery(query);
      if (rides) wire::EncodeCommand(burst + wire::kHeaderSize * n++, devAddr, query, 0);
      st.owed = kAllOwed;
      if (!WriteAll(dev, clock, burst, wire::kHeaderSize * n, ei)) return StepResult::kFailed;
      Packet p[kBurst];
      for (Packet& one : p) {
        const Got g = ReadPacket(dev, clock, one, ei);
        if (g == Got::kFailed) return StepResult::kFailed;
        if (g == Got::kShort) return Timeout(ei);
      }
      if (!p[0].Same(p[5]) || !p[1].Same(p[4]) || !p[2].Same(p[3])) continue;
      // A mirror of distinct neighbours has nothing stale in front (one or
      // two stale replies make a mirror only of neighbours alike).
      const bool distinct = !p[0].Same(p[1]) && !p[1].Same(p[2]);
      StepAnswers& a = Slot(st, devAddr);
      a.quiet = !distinct;
      for (int t = 0; t < 3; ++t) {
        a.usable[t] = p[t].usable;
        a.len[t] = p[t].len;
        std::memcpy(a.packet[t], p[t].bytes, p[t].len);
      }
      if (a.quiet) {
        if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
        st.owed = 0;
        st.inStep = true;
        return StepResult::kInStep;
      }
      if (rides) {
        if (!clock.SetLeft()) return StepResult::kFailed;
        bool whole = false;
        *answer = PComRecvReply(dev, reply, replySize, drainMs, ei, &whole);
        StepDone(st, dev, whole);
        return StepResult::kAnswered;
      }
      st.owed = 0;
      if (dev.Buffered() != 0) continue;
      st.inStep = true;
      return StepResult::kInStep;
    }
    if (known->quiet) {
      if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
      st.owed = 0;
      st.inStep = true;
      return StepResult::kInStep;
    }
    int t = PickMarker(st, *known);
    if (t < 0) {
      // Every answer may still be on its way: let the line fall quiet.
      if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
      st.owed = 0;
      t = PickMarker(st, *known);
      if (t < 0) {  // no answer fit to be a marker: the quiet line is all there is
        st.inStep = true;
        return StepResult::kInStep;
      }
    }
    const StepResult r = Marker(st, dev, clock, *known, t, ei);
    if (r != StepResult::kInStep) return r;
    st.owed = 0;
    if (dev.Buffered() != 0) continue;  // something unasked behind it
    st.inStep = true;
    return StepResult::kInStep;
  }
  return Timeout(ei);
}

}  // namespace vantro::pcom
