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

enum class Got { kWhole, kShort, kFailed };

bool Same(const StepPacket& a, const StepPacket& b) noexcept {
  return a.len == b.len && std::memcmp(a.bytes, b.bytes, a.len) == 0;
}

// Reads on with the packet that `L` is in the middle of; kShort keeps what
// was read, so that the next call goes on from the same byte.
Got ReadOn(Link& dev, StepClock& clock, StepLearning& L, StepPacket& p, EI_ID ei) noexcept {
  std::uint8_t piece[kDrainPiece];
  for (;;) {
    DWORD want = 0;
    std::uint8_t* to = nullptr;
    if (!L.inBody) {
      want = static_cast<DWORD>(wire::kHeaderSize - L.have);
      to = p.bytes + L.have;
    } else if (L.bodyLeft == 0) {
      break;
    } else if (p.len <= kMarkerMax) {  // kept whole: p.len is the packet's full length
      want = L.bodyLeft;
      to = p.bytes + (p.len - L.bodyLeft);
    } else {
      want = std::min<std::uint32_t>(L.bodyLeft, kDrainPiece);
      to = piece;
    }
    if (!clock.SetLeft()) return Got::kFailed;
    DWORD done = 0;
    const FT_STATUS status = dev.Read(to, want, &done);
    if (status != FT_OK) {
      EiSet(ei, err::kFailedFtRead, "%d", AsInt(status));
      return Got::kFailed;
    }
    if (!L.inBody) {
      L.have = static_cast<std::uint16_t>(L.have + done);
      if (L.have < wire::kHeaderSize) return Got::kShort;
      const wire::ReplyHeader head = wire::DecodeReply(p.bytes);
      p.usable = !head.isError && head.length <= kMarkerBodyMax;
      L.inBody = true;
      L.bodyLeft = head.length;
      L.digest = 2166136261u;
      // Longer bodies are compared by their FNV-1a digest (p.len marks them).
      p.len = static_cast<std::uint16_t>(head.length <= kMarkerBodyMax ? wire::kHeaderSize + head.length
                                                                       : kMarkerMax + 1);
      continue;
    }
    if (p.len > kMarkerMax) {
      for (DWORD i = 0; i < done; ++i) L.digest = (L.digest ^ piece[i]) * 16777619u;
    }
    L.bodyLeft -= done;
    if (done < want) return Got::kShort;
  }
  if (p.len > kMarkerMax) {
    std::memcpy(p.bytes + wire::kHeaderSize, &L.digest, sizeof L.digest);
    p.len = static_cast<std::uint16_t>(wire::kHeaderSize + sizeof L.digest);
  }
  L.have = 0;
  L.inBody = false;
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

// The symbol of a type's reply: types whose learned answers are the same
// packet share one (a reply to one reads as the other's).
std::uint8_t Symbol(const StepAnswers& a, std::uint8_t type) noexcept {
  if (type < wire::kCmdGetDevType || type > wire::kCmdGetDevVer) return type;
  const int t = type - wire::kCmdGetDevType;
  for (int u = 0; u < t; ++u) {
    if (a.len[u] == a.len[t] && std::memcmp(a.packet[u], a.packet[t], a.len[t]) == 0) {
      return static_cast<std::uint8_t>(wire::kCmdGetDevType + u);
    }
  }
  return type;
}

// Whether the answers to `run` may appear, one after the other, among the
// replies still owed (a purge leaves a tail of them, so any run of them).
bool MayBeOwed(const StepState& st, const StepAnswers& a, const std::uint8_t* run, std::size_t n) noexcept {
  for (std::size_t i = 0; i + n <= st.nSent; ++i) {
    bool all = true;
    for (std::size_t k = 0; k < n && all; ++k) all = Symbol(a, st.sent[i + k]) == Symbol(a, run[k]);
    if (all) return true;
  }
  return false;
}

// The marker: the run of usable queries, shortest first, then with the
// shortest answers, that cannot be owed. 0 when none fits.
std::size_t PickMarker(const StepState& st, const StepAnswers& a, std::uint8_t* run) noexcept {
  if (st.sentOverflow) return 0;
  std::uint8_t usable[3];
  std::size_t nu = 0;
  for (int t = 0; t < 3; ++t) {
    if (a.usable[t]) usable[nu++] = static_cast<std::uint8_t>(wire::kCmdGetDevType + t);
  }
  if (nu == 0) return 0;
  for (std::size_t n = 1; n <= kMarkerRunMax; ++n) {
    std::size_t combos = 1;
    for (std::size_t k = 0; k < n; ++k) combos *= nu;
    std::uint32_t bestLen = 0xFFFFFFFFu;
    for (std::size_t c = 0; c < combos; ++c) {
      std::uint8_t cand[kMarkerRunMax];
      std::size_t x = c;
      std::uint32_t len = 0;
      for (std::size_t k = 0; k < n; ++k) {
        cand[k] = usable[x % nu];
        x /= nu;
        len += a.len[cand[k] - wire::kCmdGetDevType];
      }
      if (len < bestLen && !MayBeOwed(st, a, cand, n)) {
        bestLen = len;
        std::memcpy(run, cand, n);
      }
    }
    if (bestLen != 0xFFFFFFFFu) return n;
  }
  return 0;
}

// Sends the marker's queries in one write and discards bytes until their
// learned answers have been read, one after the other, whole. kInStep when
// seen, else the failure.
StepResult Marker(StepState& st, Link& dev, StepClock& clock, const StepAnswers& a, const std::uint8_t* run,
                  std::size_t n, EI_ID ei) noexcept {
  if (!Purge(dev, ei)) return StepResult::kFailed;
  std::uint8_t header[kMarkerRunMax * wire::kHeaderSize];
  std::uint8_t m[kMarkerRunMax * kMarkerMax];
  std::uint32_t len = 0;
  for (std::size_t k = 0; k < n; ++k) {
    wire::EncodeCommand(header + k * wire::kHeaderSize, a.addr, run[k], 0);
    const int t = run[k] - wire::kCmdGetDevType;
    std::memcpy(m + len, a.packet[t], a.len[t]);
    len += a.len[t];
    st.owed = static_cast<std::uint8_t>(st.owed | (1u << t));
    StepSent(st, run[k]);
  }
  if (!WriteAll(dev, clock, header, static_cast<DWORD>(n * wire::kHeaderSize), ei)) return StepResult::kFailed;

  // The failure table of the answers (Knuth-Morris-Pratt), so that every
  // byte is looked at once and nothing past their end is read.
  std::uint16_t fail[kMarkerRunMax * kMarkerMax];
  fail[0] = 0;
  for (std::uint32_t i = 1, k = 0; i < len; ++i) {
    while (k != 0 && m[i] != m[k]) k = fail[k - 1];
    if (m[i] == m[k]) ++k;
    fail[i] = static_cast<std::uint16_t>(k);
  }
  std::uint8_t buf[kMarkerRunMax * kMarkerMax];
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
  (void)dev;
  if (!whole) {
    st.inStep = false;
    return;
  }
  // Bytes left behind the reply stay in the port until the next command,
  // whose own look at the port finds them: one look per transaction.
  StepClearOwed(st);
  st.inStep = true;
}

StepResult StepResync(StepState& st, Link& dev, StepClock& clock, std::uint32_t devAddr,
                      std::uint32_t query, void* reply, std::uint32_t replySize, std::uint32_t drainMs,
                      std::int32_t* answer, EI_ID ei) noexcept {
  for (std::uint32_t tries = 0; tries < kResyncTries; ++tries) {
    if (tries != 0 && clock.Passed()) break;
    StepAnswers* known = Find(st, devAddr);
    StepLearning& L = st.learning;
    if (L.active || known == nullptr) {
      // Learning: the burst, with the caller's text query riding along; or
      // the rest of a burst an earlier call sent.
      bool ownRide = false;
      const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
      if (L.active && nowMs - L.sentMs > kBurstLifeMs) L.active = false;
      if (!L.active) {
        if (!st.purgedAtOpen && !Purge(dev, ei)) return StepResult::kFailed;
        st.purgedAtOpen = false;
        std::uint8_t burst[(kBurst + 1) * wire::kHeaderSize];
        std::uint32_t n = 0;
        for (std::uint8_t type : kBurstTypes) wire::EncodeCommand(burst + wire::kHeaderSize * n++, devAddr, type, 0);
        ownRide = IsTextQuery(query);
        if (ownRide) wire::EncodeCommand(burst + wire::kHeaderSize * n++, devAddr, query, 0);
        st.owed = kAllOwed;
        for (std::uint32_t k = 0; k < n; ++k) StepSent(st, burst[k * wire::kHeaderSize + 1]);
        L = StepLearning{};
        L.addr = static_cast<std::uint8_t>(devAddr);
        L.expected = static_cast<std::uint8_t>(n);
        if (!WriteAll(dev, clock, burst, wire::kHeaderSize * n, ei)) return StepResult::kFailed;
        L.active = true;
        L.sentMs = nowMs;
      }
      // This call's own query is read as its reply below; another call's,
      // left over, is read and dropped.
      const std::uint8_t upTo = ownRide ? kBurst : L.expected;
      while (L.got < upTo) {
        const Got g = ReadOn(dev, clock, L, L.packets[L.got], ei);
        if (g == Got::kFailed) {
          L.active = false;  // where the stream stands is unknown now
          return StepResult::kFailed;
        }
        if (g == Got::kShort) return Timeout(ei);
        ++L.got;
      }
      L.active = false;
      const StepPacket* p = L.packets;
      if (!Same(p[0], p[5]) || !Same(p[1], p[4]) || !Same(p[2], p[3])) continue;
      // A mirror of distinct neighbours has nothing stale in front (one or
      // two stale replies make a mirror only of neighbours alike).
      const bool distinct = !Same(p[0], p[1]) && !Same(p[1], p[2]);
      StepAnswers& a = Slot(st, L.addr);
      a.quiet = !distinct;
      for (int t = 0; t < 3; ++t) {
        a.usable[t] = p[t].usable;
        a.len[t] = p[t].len;
        std::memcpy(a.packet[t], p[t].bytes, p[t].len);
      }
      if (a.quiet) {
        if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
        StepClearOwed(st);
        st.inStep = true;
        return StepResult::kInStep;
      }
      if (ownRide) {
        if (!clock.SetLeft()) return StepResult::kFailed;
        bool whole = false;
        *answer = PComRecvReply(dev, reply, replySize, drainMs, ei, &whole);
        StepDone(st, dev, whole);
        return StepResult::kAnswered;
      }
      StepClearOwed(st);
      if (dev.Buffered() != 0) continue;
      if (L.addr != devAddr) continue;  // another address's burst: now this one's
      st.inStep = true;
      return StepResult::kInStep;
    }
    if (known->quiet) {
      if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
      StepClearOwed(st);
      st.inStep = true;
      return StepResult::kInStep;
    }
    std::uint8_t run[kMarkerRunMax];
    std::size_t n = PickMarker(st, *known, run);
    if (n == 0) {
      // Too much owed to find a marker that cannot be owed: let the line
      // fall quiet first.
      if (!WaitQuiet(dev, clock, ei)) return StepResult::kFailed;
      StepClearOwed(st);
      n = PickMarker(st, *known, run);
      if (n == 0) {  // no answer fit to be a marker: the quiet line is all there is
        st.inStep = true;
        return StepResult::kInStep;
      }
    }
    const StepResult r = Marker(st, dev, clock, *known, run, n, ei);
    if (r != StepResult::kInStep) return r;
    StepClearOwed(st);
    if (dev.Buffered() != 0) continue;  // something unasked behind it
    st.inStep = true;
    return StepResult::kInStep;
  }
  return Timeout(ei);
}

}  // namespace vantro::pcom
