#include "emulator/hub_emulator.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "protocol/codec.hpp"
#include "protocol/hub.hpp"
#include "protocol/wire.hpp"

namespace vantro::emu {
namespace {

using namespace vantro::hub;

bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

std::optional<Fault> ParseFault(std::string_view text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<Fault> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Fault f;
  // Schedule suffix: only when the text after the last comma is one.
  if (auto comma = text.rfind(','); comma != std::string_view::npos) {
    std::string_view sched = text.substr(comma + 1);
    std::uint64_t n = 0;
    bool isAt = sched.rfind("at=", 0) == 0, isEvery = sched.rfind("every=", 0) == 0;
    if (sched.rfind("reg=", 0) == 0) {
      if (!ParseUint(sched.substr(4), 0xFFFF, n)) return fail("reg=ADDR, a register address 0 to 0xFFFF");
      f.onReg = true;
      f.reg = static_cast<std::uint16_t>(n);
      text = text.substr(0, comma);
    } else if (isAt || isEvery) {
      if (!ParseUint(sched.substr(isAt ? 3 : 6), 0xFFFFFFFFu, n) || n == 0)
        return fail("schedule must be at=N or every=N with N >= 1");
      if (isAt) f.at = static_cast<std::uint32_t>(n);
      else f.every = static_cast<std::uint32_t>(n);
      text = text.substr(0, comma);
    }
  }
  std::string_view kind = text, arg;
  bool hasArg = false;
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    kind = text.substr(0, eq);
    arg = text.substr(eq + 1);
    hasArg = true;
  }
  std::uint64_t n = 0;
  if (kind == "drop") {
    if (hasArg) return fail("drop takes no argument");
    f.kind = Fault::Kind::Drop;
  } else if (kind == "delay") {
    if (!ParseUint(arg, 3600000, n)) return fail("delay=MS, MS up to 3600000");
    f.kind = Fault::Kind::Delay;
    f.delayMs = static_cast<std::uint32_t>(n);
  } else if (kind == "cut" || kind == "garbage") {
    if (!ParseUint(arg, HubEmulator::kMaxBody + wire::kHeaderSize, n)) return fail("cut=K / garbage=K, K a byte count");
    f.kind = kind == "cut" ? Fault::Kind::Cut : Fault::Kind::Garbage;
    f.count = static_cast<std::size_t>(n);
  } else if (kind == "error") {
    if (arg.empty()) return fail("error=ID-AND-TEMPLATE[|ARG...]");
    f.kind = Fault::Kind::Error;
    auto bar = arg.find('|');
    f.errorId = std::string(arg.substr(0, bar));
    if (bar != std::string_view::npos) {
      f.errorArgs = std::string(arg.substr(bar + 1));
      std::replace(f.errorArgs.begin(), f.errorArgs.end(), '|', '\f');
    }
    if (f.errorId.empty()) return fail("error needs an identifier");
  } else {
    return fail("unknown fault (delay, drop, cut, garbage, error)");
  }
  return f;
}

std::vector<std::uint8_t> SampleReading(std::uint16_t seq) {
  const int node = seq % 4 + 1;
  const int centi = 2000 + static_cast<int>((seq * 37u) % 600u) - node * 25;  // ~19.0-26.0 degC
  const int humidity = 40 + static_cast<int>((seq * 7u) % 20u);
  const int battery = 100 - static_cast<int>((seq / 16u) % 60u);
  std::vector<std::uint8_t> r = {
      static_cast<std::uint8_t>(node),
      static_cast<std::uint8_t>(seq & 0xFF),
      static_cast<std::uint8_t>(seq >> 8),
      static_cast<std::uint8_t>(centi & 0xFF),
      static_cast<std::uint8_t>((centi >> 8) & 0xFF),
      static_cast<std::uint8_t>(humidity),
      static_cast<std::uint8_t>(battery),
      0};
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += r[i];
  r[7] = static_cast<std::uint8_t>(sum & 0xFF);
  return r;
}

std::vector<std::uint8_t> RssiReply(const std::uint8_t payload[4]) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (int i = 0; i < 4; ++i) h = (h ^ payload[i]) * 16777619u;
  const int dbm = -30 - static_cast<int>(h % 71u);
  return {static_cast<std::uint8_t>(dbm & 0xFF), static_cast<std::uint8_t>((h >> 8) & 0xFF)};
}

std::vector<std::uint8_t> ErrorBody(std::string_view id, std::string_view args) {
  // Bounded by a reply's body, not by the host's error buffer: an injected
  // error may be longer, to test how a host refuses it.
  return protocol::EncodeErrorBody(id, args, HubEmulator::kMaxBody);
}

HubEmulator::HubEmulator(HubEmulatorOptions options)
    : options_(std::move(options)), registers_(kRegisterCount, 0) {
  options_.address &= 0x0F;
  SetReplyDelayUs(options_.replyDelayUs);
  SetBaud(options_.baud);
}

void HubEmulator::SetReplyDelayUs(std::uint32_t us) { options_.replyDelayUs = std::min(us, kMaxReplyDelayUs); }

void HubEmulator::SetBaud(std::uint32_t baud) {
  options_.baud = baud == 0 ? 0 : std::clamp(baud, kMinBaud, kMaxBaud);
}

std::uint64_t HubEmulator::Outgoing::ByteUs(std::size_t i) const {
  // 10 bits a byte; exact from the reply's start, so no rounding piles up.
  return baud == 0 ? startUs : startUs + static_cast<std::uint64_t>(i) * 10000000u / baud;
}

std::size_t HubEmulator::EnqueueData(const std::uint8_t* data, std::size_t n) {
  const std::size_t room = kMaxQueuedData - data_.size();
  const std::size_t take = std::min(n, room);
  data_.insert(data_.end(), data, data + take);
  return take;
}

void HubEmulator::AddFault(const Fault& fault) {
  if (fault.onReg) {
    faults_.push_back({fault, 0});  // never due by number: see Respond
    return;
  }
  const std::uint64_t step = fault.every ? fault.every : std::max<std::uint32_t>(fault.at, 1);
  faults_.push_back({fault, replyCount_ + step});
}

void HubEmulator::ResetRx() {
  rx_ = Rx::Header;
  headerLen_ = 0;
  payload_.clear();
  expected_ = 0;
  pendingErrId_.clear();
  pendingErrArgs_.clear();
  discarded_.clear();
}

void HubEmulator::ReceiveUs(const std::uint8_t* data, std::size_t n, std::uint64_t nowUs) {
  CheckTimeout(nowUs);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    lastByteUs_ = nowUs;
    switch (rx_) {
      case Rx::Header:
        header_[headerLen_++] = b;
        if (headerLen_ == wire::kHeaderSize) HeaderComplete(nowUs);
        break;
      case Rx::Payload:
        payload_.push_back(b);
        if (--expected_ == 0) PacketComplete(nowUs);
        break;
      case Rx::Discard:
        if (discarded_.size() < 64) discarded_.push_back(b);
        if (--expected_ == 0) {
          Trace("<- (discarded)", discarded_.data(), discarded_.size());
          Respond(nowUs, true, pendingErrId_, pendingErrArgs_);
          ResetRx();
        }
        break;
    }
  }
}

void HubEmulator::HeaderComplete(std::uint64_t nowUs) {
  const wire::CommandHeader head = wire::DecodeCommand(header_);
  const std::uint8_t type = head.cmdType;
  const std::size_t len = head.length;
  // The payload sizes come from the command table, which the host side uses too.
  const protocol::CommandInfo* command = protocol::FindCommand(type);
  const char* err = nullptr;
  std::string args;
  if (head.source != wire::kHostAddress || head.devAddr != options_.address) {
    err = kErrBadAddress;
  } else if (command == nullptr) {
    err = kErrBadCmdType;
    args = std::to_string(type);
  } else if (len < command->payloadMin || len > command->payloadMax) {
    err = kErrBadLength;
  }
  if (err) {
    Trace("<- (bad header)", header_, wire::kHeaderSize);
    if (len == 0) {
      Respond(nowUs, true, err, args);
      ResetRx();
    } else {
      rx_ = Rx::Discard;
      expected_ = len;
      pendingErrId_ = err;
      pendingErrArgs_ = std::move(args);
    }
    return;
  }
  if (len == 0) {
    PacketComplete(nowUs);
  } else {
    rx_ = Rx::Payload;
    expected_ = len;
    payload_.clear();
    payload_.reserve(len);
  }
}

void HubEmulator::PacketComplete(std::uint64_t nowUs) {
  if (trace_) {
    std::vector<std::uint8_t> all(header_, header_ + wire::kHeaderSize);
    all.insert(all.end(), payload_.begin(), payload_.end());
    Trace("<-", all.data(), all.size());
  }
  Respond(nowUs, false, {}, {});
  ResetRx();
}

void HubEmulator::CheckTimeout(std::uint64_t nowUs) {
  if (options_.rxTimeoutMs == 0) return;
  const bool midPacket = rx_ != Rx::Header || headerLen_ > 0;
  const std::uint64_t timeoutUs = std::uint64_t{options_.rxTimeoutMs} * 1000;
  if (!midPacket || nowUs < lastByteUs_ + timeoutUs) return;
  // The error is answered as of the moment the time-out ran out, however
  // late the owner noticed.
  nowUs = lastByteUs_ + timeoutUs;
  if (rx_ == Rx::Discard) {
    Trace("<- (discarded, line quiet)", discarded_.data(), discarded_.size());
    Respond(nowUs, true, pendingErrId_, pendingErrArgs_);
  } else {
    if (rx_ == Rx::Header) Trace("<- (partial header)", header_, headerLen_);
    else Trace("<- (partial packet)", payload_.data(), payload_.size());
    Respond(nowUs, true, kErrRxTimeout, {});
  }
  ResetRx();
}

std::vector<std::uint8_t> HubEmulator::NormalReply(const std::vector<std::uint8_t>& body) const {
  const std::size_t n = std::min(body.size(), kMaxBody);
  std::vector<std::uint8_t> r(wire::kHeaderSize + n);
  wire::EncodeReply(r.data(), options_.address, false, static_cast<std::uint32_t>(n));
  std::copy_n(body.begin(), n, r.begin() + wire::kHeaderSize);
  return r;
}

std::vector<std::uint8_t> HubEmulator::RaiseError(std::string_view id, std::string_view args) {
  lastErrId_.assign(id.substr(0, 4096));
  lastErrArgs_.assign(args.substr(0, 4096));
  std::vector<std::uint8_t> r = NormalReply(ErrorBody(lastErrId_, lastErrArgs_));
  wire::EncodeReply(r.data(), options_.address, true, static_cast<std::uint32_t>(r.size() - wire::kHeaderSize));
  return r;
}

std::vector<std::uint8_t> HubEmulator::Execute() {
  const std::uint8_t type = wire::DecodeCommand(header_).cmdType;
  auto text = [](const std::string& s) {
    std::vector<std::uint8_t> b(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kMaxBody - 1)));
    b.push_back(0);
    return b;
  };
  switch (type) {
    case kCmdGetData: {
      if (options_.sampleData) {
        const auto r = SampleReading(sampleSeq_++);
        EnqueueData(r.data(), r.size());
      }
      const std::size_t n = std::min({data_.size(), options_.maxDataChunk, kMaxBody});
      std::vector<std::uint8_t> body(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
      return NormalReply(body);
    }
    // The header's length was checked against the command before: a payload
    // that does not decode is not reached.
    case kCmdReadReg:
      if (const auto addr = protocol::DecodeReadReg(payload_.data(), payload_.size()))
        return NormalReply({registers_[*addr]});
      return RaiseError(kErrBadLength, {});
    case kCmdWriteReg:
      if (const auto w = protocol::DecodeWriteReg(payload_.data(), payload_.size())) {
        registers_[w->addr] = w->value;
        return NormalReply({});
      }
      return RaiseError(kErrBadLength, {});
    case kCmdRssi:
      // The measurement stands for a hash of the whole request, in wire order.
      if (protocol::DecodeRssi(payload_.data(), payload_.size())) return NormalReply(RssiReply(payload_.data()));
      return RaiseError(kErrBadLength, {});
    case kCmdCal: {
      const auto value = protocol::DecodeCal(payload_.data(), payload_.size());
      if (!value) return RaiseError(kErrBadLength, {});
      if (!options_.eepromInitialised) return RaiseError(kErrEepromUninit, {});
      cal_ = *value;
      return NormalReply({});
    }
    case kCmdSetConfig: {
      const auto config = protocol::DecodeConfig(payload_.data(), payload_.size());
      if (!config) return RaiseError(kErrBadLength, {});
      if (!options_.eepromInitialised) return RaiseError(kErrEepromUninit, {});
      config_.assign(config->begin(), config->end());
      configSet_ = true;
      return NormalReply({});
    }
    case wire::kCmdGetDevType: return NormalReply(text(options_.type));
    case wire::kCmdGetDevName: return NormalReply(text(options_.name));
    case wire::kCmdGetDevVer: return NormalReply(text(options_.version));
    case wire::kCmdGetDevErr:
      if (lastErrId_.empty()) return NormalReply({0});
      return NormalReply(ErrorBody(lastErrId_, lastErrArgs_));
    default:
      return RaiseError(kErrBadCmdType, std::to_string(type));  // not reached: checked on the header
  }
}

// Builds and schedules one reply: `isError` with errId/errArgs for a bad
// packet, otherwise the command in header_/payload_ is carried out. The
// faults due on this reply apply here.
void HubEmulator::Respond(std::uint64_t nowUs, bool isError, std::string_view errId,
                          std::string_view errArgs) {
  const std::uint64_t number = ++replyCount_;
  std::vector<Fault> firing;
  const bool readsReg = !isError && header_[1] == 2 && payload_.size() == 2;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->fault.onReg) {
      if (readsReg && wire::GetLe16(payload_.data()) == it->fault.reg) firing.push_back(it->fault);
      ++it;
      continue;
    }
    if (it->next == number) {
      firing.push_back(it->fault);
      if (it->fault.every) {
        it->next += it->fault.every;
      } else {
        it = faults_.erase(it);
        continue;
      }
    }
    ++it;
  }
  auto refused = std::find_if(firing.begin(), firing.end(),
                              [](const Fault& f) { return f.kind == Fault::Kind::Error; });
  std::vector<std::uint8_t> reply;
  if (refused != firing.end()) {
    TraceNote("fault: refusing with " + refused->errorId);
    reply = RaiseError(refused->errorId, refused->errorArgs);
  } else if (isError) {
    reply = RaiseError(errId, errArgs);
  } else {
    reply = Execute();
  }
  std::uint64_t delayUs = options_.replyDelayUs;
  for (const Fault& f : firing) {
    switch (f.kind) {
      case Fault::Kind::Drop:
        TraceNote("fault: reply dropped");
        return;
      case Fault::Kind::Cut:
        if (f.count < reply.size()) reply.resize(f.count);
        TraceNote("fault: reply cut to " + std::to_string(reply.size()) + " bytes");
        break;
      case Fault::Kind::Garbage: {
        reply.resize(f.count);
        std::uint32_t x = static_cast<std::uint32_t>(number) * 2654435761u + 12345u;
        for (auto& b : reply) {
          x = x * 1103515245u + 12345u;
          b = static_cast<std::uint8_t>(x >> 16);
        }
        TraceNote("fault: " + std::to_string(f.count) + " garbage bytes in place of the reply");
        break;
      }
      case Fault::Kind::Delay:
        delayUs += std::uint64_t{f.delayMs} * 1000;
        TraceNote("fault: reply delayed " + std::to_string(f.delayMs) + " ms");
        break;
      case Fault::Kind::Error:
        break;
    }
  }
  if (reply.empty()) return;
  Trace("->", reply.data(), reply.size());
  // Replies leave in order on one line: a delayed or slow one holds back
  // those behind it.
  Outgoing o{std::max(nowUs + delayUs, lineFreeUs_), options_.baud, std::move(reply)};
  lineFreeUs_ = o.ByteUs(o.bytes.size());
  out_.push_back(std::move(o));
}

void HubEmulator::PollUs(std::uint64_t nowUs, std::vector<std::uint8_t>& out) {
  CheckTimeout(nowUs);
  while (!out_.empty()) {
    Outgoing& o = out_.front();
    const std::size_t from = o.sent;
    while (o.sent < o.bytes.size() && o.ByteUs(o.sent) <= nowUs) ++o.sent;
    out.insert(out.end(), o.bytes.begin() + static_cast<std::ptrdiff_t>(from),
               o.bytes.begin() + static_cast<std::ptrdiff_t>(o.sent));
    if (o.sent < o.bytes.size()) break;
    out_.pop_front();
  }
}

std::optional<std::uint64_t> HubEmulator::NextDueUs() const {
  std::optional<std::uint64_t> next;
  if (!out_.empty()) next = out_.front().ByteUs(out_.front().sent);
  const bool midPacket = rx_ != Rx::Header || headerLen_ > 0;
  if (midPacket && options_.rxTimeoutMs != 0) {
    const std::uint64_t t = lastByteUs_ + std::uint64_t{options_.rxTimeoutMs} * 1000;
    next = next ? std::min(*next, t) : t;
  }
  return next;
}

void HubEmulator::Trace(const char* prefix, const std::uint8_t* p, std::size_t n) const {
  if (!trace_) return;
  constexpr std::size_t kMaxShown = 256;
  std::string line = std::string(prefix) + " " + Hex(p, std::min(n, kMaxShown));
  if (n > kMaxShown) line += " ... (" + std::to_string(n) + " bytes)";
  trace_(line);
}

void HubEmulator::TraceNote(const std::string& note) const {
  if (trace_) trace_("-- " + note);
}

}  // namespace vantro::emu
