#include "tools/trace_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "VantroDll.h"
#include "protocol/codec.hpp"
#include "protocol/hub.hpp"
#include "protocol/wire.hpp"

namespace vantro::trace {
namespace {

namespace pr = vantro::protocol;

constexpr std::size_t kHeader = wire::kHeaderSize;

std::int64_t Us(std::uint32_t ms) { return static_cast<std::int64_t>(ms) * 1000; }

// The hub's commands at the hub's address; elsewhere only the generic
// queries mean something known.
const pr::CommandInfo* Info(int addr, int cmd) {
  if (cmd < 0 || cmd > 255) return nullptr;
  if (addr == static_cast<int>(pr::kHubDevAddr)) return pr::FindCommand(static_cast<std::uint32_t>(cmd));
  for (const pr::CommandInfo& c : pr::kGenericQueries)
    if (c.number == cmd) return &c;
  return nullptr;
}

}  // namespace

const char* CommandName(int addr, int cmd) {
  const pr::CommandInfo* c = Info(addr, cmd);
  return c ? c->name : nullptr;
}

ErrorInfo DecodeErrorBody(const std::uint8_t* body, std::size_t n, int addr) {
  // As the packet layer reads it, but all of it: a trace shows a body that
  // the host refuses for its length too.
  const pr::ErrorBody parts = pr::DecodeErrorBody(body, n, n);
  const std::string idTemplate(parts.id), args(parts.args);
  ErrorInfo e;
  EI_ID ei = EiOpen(nullptr, 0);
  if (!ei) {
    e.id = idTemplate.substr(0, idTemplate.find(':'));
    e.message = "(no error record could be created)";
    return e;
  }
  EiSet(ei, idTemplate.c_str(), "%s", args.c_str());
  e.deviceMessage = EiGetMsg(ei);
  if (addr == static_cast<int>(pr::kHubDevAddr)) {
    // The hub layer's own table: the trace shows what the application gets.
    bool mapped = false;
    auto map = [&](const auto& table) {
      for (const char* known : table) {
        if (!mapped && EiErrIs(ei, known) == 1) {
          EiSet(ei, known, "%s", args.c_str());
          mapped = true;
        }
      }
    };
    map(pr::kHostInterfaceErrs);
    map(pr::kEePromErrs);
  }
  e.id = EiGetId(ei);
  if (const auto colon = e.id.find(':'); colon != std::string::npos) e.id.resize(colon);
  e.message = EiGetMsg(ei);
  if (e.deviceMessage == e.message) e.deviceMessage.clear();
  const std::string stored = EiGetArgs(ei);
  if (!stored.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t ff = stored.find('\f', start);
      e.args.push_back(stored.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
      if (ff == std::string::npos) break;
      start = ff + 1;
    }
  }
  EiClose(ei);
  return e;
}

Decoder::Decoder(DecoderOptions options) : options_(options) {}

std::vector<Record> Decoder::Take() {
  std::vector<Record> r;
  r.swap(out_);
  return r;
}

Record& Decoder::Emit(Record r) {
  r.seq = ++seq_;
  out_.push_back(std::move(r));
  return out_.back();
}

void Decoder::Feed(Dir dir, const std::uint8_t* p, std::size_t n, Stamp t) {
  Tick(t);
  for (std::size_t i = 0; i < n; ++i) {
    if (dir == Dir::kToDevice) HostByte(p[i], t);
    else DeviceByte(p[i], t);
  }
}

void Decoder::Gaps(Stamp t) {
  const std::int64_t gap = Us(options_.gapMs);
  if (!host_.buf.empty() && t.monoUs - host_.last.monoUs > gap) HostPacketDone(true);
  if (!host_.stray.empty() && t.monoUs - host_.strayLast.monoUs > gap) FlushStray(Dir::kToDevice);
  if (!device_.buf.empty() && t.monoUs - device_.last.monoUs > gap) {
    if (device_.inBody) {
      ReplyDone(true);
    } else {
      // A header that never completed: stray bytes, not a reply.
      for (std::uint8_t b : device_.buf) {
        if (device_.stray.empty() && device_.strayCount == 0) device_.strayFirst = device_.first;
        if (device_.stray.size() < kMaxStrayKept) device_.stray.push_back(b);
        ++device_.strayCount;
      }
      device_.strayLast = device_.last;
      device_.buf.clear();
    }
  }
  if (device_.strayCount && t.monoUs - device_.strayLast.monoUs > gap) FlushStray(Dir::kToHost);
}

void Decoder::Overdue(Waiting& w, Stamp t) {
  w.overdue = true;
  Record r;
  r.kind = Kind::kNoReply;
  r.dir = Dir::kToDevice;
  r.at = r.done = t;
  r.flags = kFlagNoReply;
  r.addr = w.addr;
  r.cmd = w.cmd;
  r.name = w.name;
  r.commandSeq = w.seq;
  Emit(std::move(r));
}

void Decoder::Tick(Stamp t) {
  Gaps(t);
  const std::int64_t late = Us(options_.lateMs);
  for (Waiting& w : waiting_)
    if (!w.overdue && t.monoUs - w.done.monoUs > late) Overdue(w, t);
}

std::optional<std::int64_t> Decoder::NextDeadline() const {
  std::optional<std::int64_t> next;
  auto at = [&](std::int64_t t) { next = next ? std::min(*next, t) : t; };
  const std::int64_t gap = Us(options_.gapMs) + 1;
  if (!host_.buf.empty()) at(host_.last.monoUs + gap);
  if (!host_.stray.empty()) at(host_.strayLast.monoUs + gap);
  if (!device_.buf.empty()) at(device_.last.monoUs + gap);
  if (device_.strayCount) at(device_.strayLast.monoUs + gap);
  for (const Waiting& w : waiting_)
    if (!w.overdue) at(w.done.monoUs + Us(options_.lateMs) + 1);
  return next;
}

void Decoder::Finish(Stamp t) {
  if (!host_.buf.empty()) HostPacketDone(true);
  FlushStray(Dir::kToDevice);
  if (device_.inBody) {
    ReplyDone(true);
  } else if (!device_.buf.empty()) {
    // A header that never completed is stray bytes.
    Gaps(Stamp{t.utcUs, device_.last.monoUs + Us(options_.gapMs) + 1});
  }
  FlushStray(Dir::kToHost);
  for (Waiting& w : waiting_)
    if (!w.overdue) Overdue(w, t);
  waiting_.clear();
}

void Decoder::FlushStray(Dir dir) {
  Stream& s = dir == Dir::kToDevice ? host_ : device_;
  if (s.strayCount == 0) return;
  Record r;
  r.kind = Kind::kStray;
  r.dir = dir;
  r.at = s.strayFirst;
  r.done = s.strayLast;
  r.bytes = std::move(s.stray);
  r.byteCount = s.strayCount;
  r.flags = kFlagOutside;
  Emit(std::move(r));
  s.stray.clear();
  s.strayCount = 0;
}

void Decoder::HostByte(std::uint8_t b, Stamp t) {
  Stream& s = host_;
  if (s.buf.empty()) s.first = t;
  s.last = t;
  s.buf.push_back(b);
  if (!s.inBody) {
    if (s.buf.size() < kHeader) return;
    s.need = wire::GetLe16(s.buf.data() + 2);
    s.inBody = true;
    s.buf.reserve(kHeader + s.need);
  } else {
    --s.need;
  }
  if (s.need == 0) HostPacketDone(false);
}

void Decoder::HostPacketDone(bool cut) {
  Stream& s = host_;
  Record r;
  r.kind = Kind::kCommand;
  r.dir = Dir::kToDevice;
  r.at = s.first;
  r.done = s.last;
  r.byteCount = s.buf.size();
  if (cut) r.flags |= kFlagCut;
  if (s.buf.size() >= 2) {
    const std::uint8_t b0 = s.buf[0];
    r.addr = b0 & 0x0F;
    r.cmd = s.buf[1];
    if ((b0 >> 4) != wire::kHostAddress || static_cast<std::uint32_t>(r.cmd) > wire::kMaxCmdType)
      r.flags |= kFlagMalformed;
    r.name = CommandName(r.addr, r.cmd);
  } else if (!s.buf.empty()) {
    r.addr = s.buf[0] & 0x0F;
  }
  if (s.buf.size() >= kHeader) r.length = wire::GetLe16(s.buf.data() + 2);
  r.bytes = std::move(s.buf);
  s.buf.clear();
  s.inBody = false;
  s.need = 0;
  // The hub answers every packet, a bad or cut one with an error reply.
  if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
  const Record& e = Emit(std::move(r));
  waiting_.push_back({e.seq, e.addr, e.cmd, e.name, e.done, false});
}

void Decoder::DeviceByte(std::uint8_t b, Stamp t) {
  Stream& s = device_;
  if (s.buf.empty()) s.first = t;
  s.last = t;
  s.buf.push_back(b);
  if (!s.inBody) {
    // Shift bytes that cannot start a reply header out as stray ones.
    for (;;) {
      bool plausible = (s.buf[0] & 0x0F) == wire::kHostAddress;
      if (plausible && s.buf.size() >= 2) plausible = s.buf[1] <= 1;
      if (plausible) break;
      if (device_.strayCount == 0) s.strayFirst = s.first;
      if (s.stray.size() < kMaxStrayKept) s.stray.push_back(s.buf[0]);
      ++s.strayCount;
      s.strayLast = t;
      s.buf.erase(s.buf.begin());
      if (s.strayCount >= kMaxStrayRun) FlushStray(Dir::kToHost);
      if (s.buf.empty()) return;
      s.first = t;
    }
    if (s.buf.size() < kHeader) return;
    FlushStray(Dir::kToHost);
    s.need = wire::GetLe16(s.buf.data() + 2);
    s.inBody = true;
    s.buf.reserve(kHeader + s.need);
  } else {
    --s.need;
  }
  if (s.need == 0) ReplyDone(false);
}

bool Decoder::Fits(const Waiting& w, bool isError, std::uint32_t len) const {
  if (isError) return true;
  const pr::CommandInfo* c = Info(w.addr, w.cmd);
  if (!c) return true;
  switch (c->reply) {
    case pr::Reply::kNone: return len == 0;
    case pr::Reply::kExact: return len == c->replyLen;
    case pr::Reply::kUpTo: return len <= c->replyLen;
    case pr::Reply::kText: return len >= 1;
    case pr::Reply::kErrorBody: return true;
  }
  return true;
}

void Decoder::ReplyDone(bool cut) {
  Stream& s = device_;
  Record r;
  r.kind = Kind::kReply;
  r.dir = Dir::kToHost;
  r.at = s.first;
  r.done = s.last;
  r.byteCount = s.buf.size();
  if (cut) r.flags |= kFlagCut;
  r.length = wire::GetLe16(s.buf.data() + 2);
  r.isError = s.buf[1] != 0;
  r.bytes = std::move(s.buf);
  s.buf.clear();
  s.inBody = false;
  s.need = 0;

  // Which command it answers: the oldest waiting, unless that one is overdue
  // and the reply does not fit it but fits a later one.
  std::size_t pick = 0;
  if (!waiting_.empty() && waiting_.front().overdue && !Fits(waiting_.front(), r.isError, r.length)) {
    for (std::size_t j = 1; j < waiting_.size(); ++j) {
      if (Fits(waiting_[j], r.isError, r.length)) {
        pick = j;
        break;
      }
    }
  }
  if (waiting_.empty()) {
    r.flags |= kFlagUnasked;
  } else {
    const Waiting w = waiting_[pick];
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(pick) + 1);
    r.addr = w.addr;
    r.cmd = w.cmd;
    r.name = w.name;
    r.commandSeq = w.seq;
    r.rttMs = static_cast<double>(r.done.monoUs - w.done.monoUs) / 1000.0;
    if (r.done.monoUs - w.done.monoUs > Us(options_.lateMs)) r.flags |= kFlagLate;
  }
  if (r.isError && !cut) r.error = DecodeErrorBody(r.Body(), r.BodySize(), r.addr);
  Emit(std::move(r));
}

}  // namespace vantro::trace
