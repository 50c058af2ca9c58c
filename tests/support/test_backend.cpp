#include "test_backend.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "protocol/codec.hpp"
#include "protocol/wire.hpp"

namespace vantro::testing {

using ftdi::FT_OK;

const char* CallName(Call c) {
  static const char* const names[kCallKinds] = {"List",           "Open",  "Close",  "Read",
                                                "Write",          "SetTimeouts", "SetLatencyTimer",
                                                "SetFlowControl", "Purge", "Forget"};
  return names[static_cast<std::size_t>(c)];
}

std::uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PacketResponder::OnHostBytes(const std::uint8_t* data, std::size_t n) {
  in_.insert(in_.end(), data, data + n);
  constexpr std::size_t kHead = wire::kHeaderSize;
  while (in_.size() >= kHead) {
    const wire::CommandHeader h = wire::DecodeCommand(in_.data());
    const std::size_t end = kHead + h.length;
    if (in_.size() < end) break;
    const std::vector<std::uint8_t> payload(in_.begin() + kHead, in_.begin() + static_cast<std::ptrdiff_t>(end));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(end));
    handler_(h.devAddr, h.cmdType, payload, out_);
  }
}

void PacketResponder::TakeDeviceBytes(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), out_.begin(), out_.end());
  out_.clear();
}

namespace {

enum class RuleKind { Fail, Short, Delay };

struct Rule {
  RuleKind kind;
  Call call;
  int dev;
  std::uint32_t nth;
  std::uint32_t seen = 0;
  FT_STATUS status = FT_OK;
  DWORD count = 0;
  std::uint32_t ms = 0;
};

struct Effects {
  FT_STATUS status = FT_OK;
  DWORD limit = 0xFFFFFFFFu;
  std::uint32_t delayMs = 0;
};

// One scripted answer: bytes [start, start+len) of the script.
struct Answer {
  std::size_t start = 0;
  std::size_t len = 0;
  int cmd = -1;  // -1: the next command that is not a generic text query
  bool given = false;
};

constexpr std::size_t kReserve = 4096;

struct Device {
  DeviceSpec spec;
  std::shared_ptr<DeviceModel> model;
  std::vector<std::uint8_t> arrived;  // at the host; a purge drops it
  std::vector<std::uint8_t> script;   // answers' bytes
  std::vector<Answer> answers;        // in the order queued
  std::size_t firstOpen = 0;          // answers before it are all given
  std::vector<std::uint8_t> owed;     // sent at the next command
  bool hasIdentity = true;
  std::string identity[3];  // 121, 122, 123 replies, whole packets
  std::vector<std::uint8_t> standing[128];  // SetAnswer
  std::array<bool, 128> hasStanding{};
  // The command parser: the header being read, then the payload skipped.
  std::uint8_t header[wire::kHeaderSize] = {};
  std::size_t headerHave = 0;
  std::size_t payloadLeft = 0;
  std::array<std::uint64_t, 128> seen{};
  std::size_t purged = 0;
  bool open = false;
  DWORD readTimeout = ftdi::kFreshPortTimeoutMs;
  DWORD writeTimeout = ftdi::kFreshPortTimeoutMs;
  std::uint8_t latency = 16;
  std::uint16_t flow = 0;
};

std::string TextReply(const std::string& text) {
  std::string body = text;
  body += '\0';
  std::string p(wire::kHeaderSize, '\0');
  wire::EncodeReply(reinterpret_cast<std::uint8_t*>(p.data()), 2, false, static_cast<std::uint32_t>(body.size()));
  return p + body;
}

bool IsTextQuery(int cmd) { return cmd >= wire::kCmdGetDevType && cmd <= wire::kCmdGetDevVer; }

// The identity answers text queries on a device without a model.
bool Identifies(const Device& d, int cmd) { return d.hasIdentity && !d.model && IsTextQuery(cmd); }

// Appends without allocating while the reserve holds (answers and the
// identity's replies are reserved for when queued or set).
void Append(std::vector<std::uint8_t>& to, const std::uint8_t* p, std::size_t n) {
  to.insert(to.end(), p, p + n);
}

// A whole command packet of type `cmd` has been written: the device sends
// what it owed, then its answer.
void CommandDone(Device& d, int cmd) {
  ++d.seen[static_cast<std::size_t>(cmd) & 127];
  if (!d.owed.empty()) {
    Append(d.arrived, d.owed.data(), d.owed.size());
    d.owed.clear();
  }
  for (std::size_t i = d.firstOpen; i < d.answers.size(); ++i) {
    Answer& a = d.answers[i];
    if (a.given) continue;
    const bool fits = a.cmd == cmd || (a.cmd < 0 && !Identifies(d, cmd) && !d.hasStanding[static_cast<std::size_t>(cmd) & 127]);
    if (!fits) continue;
    a.given = true;
    Append(d.arrived, d.script.data() + a.start, a.len);
    while (d.firstOpen < d.answers.size() && d.answers[d.firstOpen].given) ++d.firstOpen;
    if (d.firstOpen == d.answers.size()) {
      d.answers.clear();  // capacities kept: no allocation on the next queueing
      d.script.clear();
      d.firstOpen = 0;
    }
    return;
  }
  if (d.hasStanding[static_cast<std::size_t>(cmd) & 127]) {
    const auto& r = d.standing[static_cast<std::size_t>(cmd) & 127];
    Append(d.arrived, r.data(), r.size());
  } else if (Identifies(d, cmd)) {
    const std::string& r = d.identity[cmd - wire::kCmdGetDevType];
    Append(d.arrived, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
  }
}

// Feeds the bytes written to the device's command parser.
void Parse(Device& d, const std::uint8_t* p, std::size_t n) {
  while (n != 0) {
    if (d.headerHave < wire::kHeaderSize) {
      const std::size_t k = std::min(n, wire::kHeaderSize - d.headerHave);
      std::memcpy(d.header + d.headerHave, p, k);
      d.headerHave += k;
      p += k;
      n -= k;
      if (d.headerHave < wire::kHeaderSize) return;
      d.payloadLeft = wire::DecodeCommand(d.header).length;
    } else {
      const std::size_t k = std::min(n, d.payloadLeft);
      d.payloadLeft -= k;
      p += k;
      n -= k;
    }
    if (d.payloadLeft == 0) {
      d.headerHave = 0;
      CommandDone(d, wire::DecodeCommand(d.header).cmdType);
    }
  }
}

// The host turned to reading or purging: a packet it left unfinished is
// dropped, as a device's receive time-out drops it.
void DropPartial(Device& d) {
  d.headerHave = 0;
  d.payloadLeft = 0;
}

std::size_t ScriptPending(const Device& d) {
  std::size_t n = 0;
  for (std::size_t i = d.firstOpen; i < d.answers.size(); ++i) {
    if (!d.answers[i].given) n += d.answers[i].len;
  }
  return n;
}

void SetIdentityOf(Device& d, const TestBackend::Identity& id) {
  d.hasIdentity = true;
  d.identity[0] = TextReply(id.type);
  d.identity[1] = TextReply(id.name);
  d.identity[2] = TextReply(id.version);
}

}  // namespace

struct TestBackend::State {
  std::mutex mutex;
  std::vector<Device> devices;
  std::vector<Rule> rules;
  bool recording = true;
  std::uint32_t waitCap = 0;
  std::vector<CallRecord> calls;
  std::array<std::atomic<std::uint64_t>, kCallKinds> counts{};

  // Counts the call and collects the rules that apply to it. Lock held.
  Effects Begin(Call call, int dev) {
    counts[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_relaxed);
    Effects e;
    for (Rule& r : rules) {
      if (r.call != call || (r.dev != kAny && r.dev != dev)) continue;
      ++r.seen;
      if (r.nth != 0 && r.seen != r.nth) continue;
      switch (r.kind) {
        case RuleKind::Fail:
          if (e.status == FT_OK) e.status = r.status;
          break;
        case RuleKind::Short:
          e.limit = std::min(e.limit, r.count);
          break;
        case RuleKind::Delay:
          e.delayMs += r.ms;
          break;
      }
    }
    return e;
  }

  void Record(CallRecord rec) {
    if (recording) calls.push_back(std::move(rec));
  }

  void PullModel(Device& d) {
    if (d.model) d.model->TakeDeviceBytes(d.arrived);
  }

  static std::size_t Available(const Device& d) { return d.arrived.size(); }

  // Takes up to `n` bytes of what has arrived; appends them to `log` when
  // it is given.
  static std::size_t Take(Device& d, std::uint8_t* dst, std::size_t n, std::vector<std::uint8_t>* log) {
    const std::size_t a = std::min(n, d.arrived.size());
    if (a != 0) {
      std::memcpy(dst, d.arrived.data(), a);
      if (log) log->insert(log->end(), d.arrived.begin(), d.arrived.begin() + static_cast<std::ptrdiff_t>(a));
      d.arrived.erase(d.arrived.begin(), d.arrived.begin() + static_cast<std::ptrdiff_t>(a));
    }
    return a;
  }
};

namespace {

using State = TestBackend::State;

void Sleep(std::uint32_t ms) {
  if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class TestPort : public ftdi::Port {
 public:
  TestPort(std::shared_ptr<State> st, int dev) : st_(std::move(st)), dev_(dev) {}

  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override {
    Effects e;
    {
      std::lock_guard<std::mutex> g(st_->mutex);
      e = st_->Begin(Call::Read, dev_);
    }
    Sleep(e.delayMs);
    std::unique_lock<std::mutex> g(st_->mutex);
    Device& d = st_->devices[static_cast<std::size_t>(dev_)];
    CallRecord rec{Call::Read, dev_, e.status, count, 0, 0, 0, 0, {}};
    if (e.status != FT_OK) {
      st_->Record(std::move(rec));
      return e.status;
    }
    const DWORD want = std::min(count, e.limit);
    DropPartial(d);
    st_->PullModel(d);
    const std::uint32_t waitMs = std::min<DWORD>(d.readTimeout, st_->waitCap);
    if (waitMs != 0 && State::Available(d) < want) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      while (State::Available(st_->devices[static_cast<std::size_t>(dev_)]) < want &&
             std::chrono::steady_clock::now() < deadline) {
        g.unlock();
        Sleep(1);
        g.lock();
        st_->PullModel(st_->devices[static_cast<std::size_t>(dev_)]);
      }
    }
    Device& dd = st_->devices[static_cast<std::size_t>(dev_)];
    const std::size_t n =
        State::Take(dd, static_cast<std::uint8_t*>(buffer), want, st_->recording ? &rec.bytes : nullptr);
    *done = static_cast<DWORD>(n);
    rec.done = *done;
    st_->Record(std::move(rec));
    return FT_OK;
  }

  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override {
    Effects e;
    {
      std::lock_guard<std::mutex> g(st_->mutex);
      e = st_->Begin(Call::Write, dev_);
    }
    Sleep(e.delayMs);
    std::lock_guard<std::mutex> g(st_->mutex);
    Device& d = st_->devices[static_cast<std::size_t>(dev_)];
    CallRecord rec{Call::Write, dev_, e.status, count, 0, 0, 0, 0, {}};
    if (e.status != FT_OK) {
      st_->Record(std::move(rec));
      return e.status;
    }
    const DWORD n = std::min(count, e.limit);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (d.model && n != 0) d.model->OnHostBytes(bytes, n);
    Parse(d, bytes, n);
    if (st_->recording) rec.bytes.assign(bytes, bytes + n);
    *done = n;
    rec.done = n;
    st_->Record(std::move(rec));
    return FT_OK;
  }

  // What has arrived and no read took (the model not asked): not a call,
  // so neither counted nor recorded.
  DWORD Buffered() const noexcept override {
    std::lock_guard<std::mutex> g(st_->mutex);
    return static_cast<DWORD>(st_->devices[static_cast<std::size_t>(dev_)].arrived.size());
  }

  // Each piece is recorded (and faulted) as a Write of its own, so that a
  // test sees the header and the payload apart.
  FT_STATUS WritePieces(const Piece* pieces, unsigned n, DWORD* done) noexcept override {
    *done = 0;
    for (unsigned i = 0; i < n; ++i) {
      DWORD moved = 0;
      const FT_STATUS s = Write(pieces[i].data, pieces[i].size, &moved);
      *done += moved;
      if (s != ftdi::FT_OK || moved < pieces[i].size) return s;
    }
    return ftdi::FT_OK;
  }

  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override {
    return Simple(Call::SetTimeouts, readMs, writeMs, 0, [&](Device& d) {
      d.readTimeout = readMs;
      d.writeTimeout = writeMs;
    });
  }

  FT_STATUS Purge(DWORD mask) noexcept override {
    return Simple(Call::Purge, mask, 0, 0, [&](Device& d) {
      DropPartial(d);
      if ((mask & ftdi::FT_PURGE_RX) == 0) return;
      st_->PullModel(d);
      d.purged += d.arrived.size();
      d.arrived.clear();
    });
  }

  FT_STATUS SetLatencyTimer(std::uint8_t ms) noexcept override {
    return Simple(Call::SetLatencyTimer, ms, 0, 0, [&](Device& d) { d.latency = ms; });
  }

  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) noexcept override {
    return Simple(Call::SetFlowControl, flow, xon, xoff, [&](Device& d) { d.flow = flow; });
  }

  // Recorded, and the device no longer open here; nothing else happens.
  void Forget() noexcept override {
    (void)Simple(Call::Forget, 0, 0, 0, [](Device&) {}, true);
  }

  FT_STATUS Close() noexcept override {
    // The device is closed whatever status is reported.
    return Simple(Call::Close, 0, 0, 0, [](Device&) {}, true);
  }

 private:
  template <class F>
  FT_STATUS Simple(Call call, DWORD a, DWORD b, DWORD c, F apply, bool closing = false) {
    Effects e;
    {
      std::lock_guard<std::mutex> g(st_->mutex);
      e = st_->Begin(call, dev_);
    }
    Sleep(e.delayMs);
    std::lock_guard<std::mutex> g(st_->mutex);
    Device& d = st_->devices[static_cast<std::size_t>(dev_)];
    if (closing) d.open = false;
    if (e.status == FT_OK) apply(d);
    st_->Record(CallRecord{call, dev_, e.status, 0, 0, a, b, c, {}});
    return e.status;
  }

  std::shared_ptr<State> st_;
  int dev_;
};

}  // namespace

TestBackend::TestBackend() : state_(std::make_shared<State>()) {}
TestBackend::~TestBackend() = default;

int TestBackend::AddDevice(DeviceSpec spec) {
  std::lock_guard<std::mutex> g(state_->mutex);
  const int index = static_cast<int>(state_->devices.size());
  if (spec.location.empty()) spec.location = "test:" + std::to_string(index);
  Device d;
  d.spec = std::move(spec);
  SetIdentityOf(d, {"TestDev", "test" + std::to_string(index), "1.0.0"});
  d.arrived.reserve(kReserve);
  state_->devices.push_back(std::move(d));
  return index;
}

void TestBackend::SetModel(int dev, std::shared_ptr<DeviceModel> model) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->devices.at(static_cast<std::size_t>(dev)).model = std::move(model);
}

namespace {

void QueueAnswer(Device& d, int cmd, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;  // no bytes, no answer: nothing to keep
  Answer a;
  a.start = d.script.size();
  a.len = bytes.size();
  a.cmd = cmd;
  d.script.insert(d.script.end(), bytes.begin(), bytes.end());
  d.answers.push_back(a);
  // Room for every answer to arrive at once, so that giving one never
  // allocates.
  d.arrived.reserve(d.arrived.size() + d.script.size() + d.owed.size() + kReserve);
}

}  // namespace

void TestBackend::QueueReply(int dev, const std::vector<std::uint8_t>& packet) {
  std::lock_guard<std::mutex> g(state_->mutex);
  QueueAnswer(state_->devices.at(static_cast<std::size_t>(dev)), -1, packet);
}

void TestBackend::QueueReplyFor(int dev, std::uint8_t cmdType, const std::vector<std::uint8_t>& packet) {
  std::lock_guard<std::mutex> g(state_->mutex);
  QueueAnswer(state_->devices.at(static_cast<std::size_t>(dev)), cmdType, packet);
}

void TestBackend::QueueOwed(int dev, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(state_->mutex);
  Device& d = state_->devices.at(static_cast<std::size_t>(dev));
  d.owed.insert(d.owed.end(), bytes.begin(), bytes.end());
  d.arrived.reserve(d.arrived.size() + d.script.size() + d.owed.size() + kReserve);
}

void TestBackend::QueueArrived(int dev, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto& q = state_->devices.at(static_cast<std::size_t>(dev)).arrived;
  q.insert(q.end(), bytes.begin(), bytes.end());
}

std::size_t TestBackend::QueuedBytes(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  const Device& d = state_->devices.at(static_cast<std::size_t>(dev));
  return d.arrived.size() + d.owed.size() + ScriptPending(d);
}

void TestBackend::SetIdentity(int dev, const Identity& identity) {
  std::lock_guard<std::mutex> g(state_->mutex);
  SetIdentityOf(state_->devices.at(static_cast<std::size_t>(dev)), identity);
}

void TestBackend::ClearIdentity(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->devices.at(static_cast<std::size_t>(dev)).hasIdentity = false;
}

void TestBackend::SetAnswer(int dev, std::uint8_t cmdType, const std::vector<std::uint8_t>& packet) {
  std::lock_guard<std::mutex> g(state_->mutex);
  Device& d = state_->devices.at(static_cast<std::size_t>(dev));
  d.standing[cmdType & 127] = packet;
  d.hasStanding[cmdType & 127] = true;
}

void TestBackend::ClearAnswer(int dev, std::uint8_t cmdType) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->devices.at(static_cast<std::size_t>(dev)).hasStanding[cmdType & 127] = false;
}

std::uint64_t TestBackend::CommandsSeen(int dev, std::uint8_t cmdType) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).seen[cmdType & 127];
}

std::size_t TestBackend::PurgedBytes(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).purged;
}

std::vector<std::uint8_t> TestBackend::Header(std::uint8_t errorFlag, std::uint16_t len) {
  std::vector<std::uint8_t> h(wire::kHeaderSize);
  wire::EncodeReply(h.data(), 2, false, len);
  h[1] = errorFlag;  // any flag a test asks for, not only 0 and 1
  return h;
}

std::vector<std::uint8_t> TestBackend::Reply(std::uint8_t errorFlag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> p = Header(errorFlag, static_cast<std::uint16_t>(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::vector<std::uint8_t> TestBackend::Reply(std::uint8_t errorFlag, const std::string& body) {
  return Reply(errorFlag, std::vector<std::uint8_t>(body.begin(), body.end()));
}

std::vector<std::uint8_t> TestBackend::ErrorReply(std::string_view id, std::string_view args) {
  return Reply(1, protocol::EncodeErrorBody(id, args));
}

void TestBackend::Fail(Call call, FT_STATUS status, int dev, std::uint32_t nth) {
  std::lock_guard<std::mutex> g(state_->mutex);
  Rule r{RuleKind::Fail, call, dev, nth};
  r.status = status;
  state_->rules.push_back(r);
}

void TestBackend::ShortCount(Call call, DWORD count, int dev, std::uint32_t nth) {
  std::lock_guard<std::mutex> g(state_->mutex);
  Rule r{RuleKind::Short, call, dev, nth};
  r.count = count;
  state_->rules.push_back(r);
}

void TestBackend::Delay(Call call, std::uint32_t ms, int dev, std::uint32_t nth) {
  std::lock_guard<std::mutex> g(state_->mutex);
  Rule r{RuleKind::Delay, call, dev, nth};
  r.ms = ms;
  state_->rules.push_back(r);
}

void TestBackend::ClearFaults() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->rules.clear();
}

void TestBackend::SetTimeoutWaitCap(std::uint32_t ms) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->waitCap = ms;
}

void TestBackend::SetRecording(bool on) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->recording = on;
}

std::vector<CallRecord> TestBackend::Calls() {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->calls;
}

std::vector<CallRecord> TestBackend::Calls(Call call, int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::vector<CallRecord> out;
  for (const auto& c : state_->calls) {
    if (c.call == call && (dev == kAny || c.device == dev)) out.push_back(c);
  }
  return out;
}

std::uint64_t TestBackend::Count(Call call) const {
  return state_->counts[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

std::uint64_t TestBackend::TotalCount() const {
  std::uint64_t n = 0;
  for (const auto& c : state_->counts) n += c.load(std::memory_order_relaxed);
  return n;
}

void TestBackend::ClearCalls() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->calls.clear();
  for (auto& c : state_->counts) c.store(0, std::memory_order_relaxed);
}

std::vector<std::uint8_t> TestBackend::Written(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::vector<std::uint8_t> out;
  for (const auto& c : state_->calls) {
    if (c.call == Call::Write && (dev == kAny || c.device == dev)) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  }
  return out;
}

bool TestBackend::IsOpen(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).open;
}

int TestBackend::OpenPorts() {
  std::lock_guard<std::mutex> g(state_->mutex);
  return static_cast<int>(std::count_if(state_->devices.begin(), state_->devices.end(),
                                        [](const Device& d) { return d.open; }));
}

DWORD TestBackend::ReadTimeout(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).readTimeout;
}

DWORD TestBackend::WriteTimeout(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).writeTimeout;
}

std::uint8_t TestBackend::Latency(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).latency;
}

std::uint16_t TestBackend::Flow(int dev) {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->devices.at(static_cast<std::size_t>(dev)).flow;
}

FT_STATUS TestBackend::List(std::vector<ftdi::DeviceEntry>& out) noexcept {
  return ftdi::Guarded([&] { return ListDevices(out); });
}

FT_STATUS TestBackend::ListDevices(std::vector<ftdi::DeviceEntry>& out) {
  std::lock_guard<std::mutex> g(state_->mutex);
  const Effects e = state_->Begin(Call::List, kAny);
  state_->Record(CallRecord{Call::List, kAny, e.status, 0, 0, 0, 0, 0, {}});
  if (e.status != FT_OK) return e.status;
  for (const Device& d : state_->devices) {
    ftdi::DeviceEntry entry;
    entry.id = d.spec.id;
    entry.type = ftdi::FT_DEVICE_232R;
    entry.serialNumber = d.spec.serial;
    entry.description = d.spec.description;
    entry.location = d.spec.location;
    out.push_back(std::move(entry));
  }
  return FT_OK;
}

FT_STATUS TestBackend::Open(const ftdi::DeviceEntry& entry, std::unique_ptr<ftdi::Port>& port) noexcept {
  return ftdi::Guarded([&] { return OpenDevice(entry, port); });
}

FT_STATUS TestBackend::OpenDevice(const ftdi::DeviceEntry& entry, std::unique_ptr<ftdi::Port>& port) {
  int dev = kAny;
  Effects e;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    for (std::size_t i = 0; i < state_->devices.size(); ++i) {
      if (state_->devices[i].spec.location == entry.location) dev = static_cast<int>(i);
    }
    e = state_->Begin(Call::Open, dev);
  }
  Sleep(e.delayMs);
  std::lock_guard<std::mutex> g(state_->mutex);
  const FT_STATUS status = dev == kAny ? ftdi::FT_DEVICE_NOT_FOUND : e.status;
  state_->Record(CallRecord{Call::Open, dev, status, 0, 0, 0, 0, 0, {}});
  if (status != FT_OK) return status;
  Device& d = state_->devices[static_cast<std::size_t>(dev)];
  d.open = true;
  d.readTimeout = d.writeTimeout = ftdi::kFreshPortTimeoutMs;
  port = std::make_unique<TestPort>(state_, dev);
  return FT_OK;
}

}  // namespace vantro::testing
