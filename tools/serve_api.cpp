#include "tools/serve_api.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "VantroDev.h"
#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"

namespace vantro::tools::serve {

using Clock = std::chrono::steady_clock;

// ---- responses ----

Response Error(int status, const Failure& f) {
  Response r;
  r.status = status;
  Json j = Json::object();
  j["error"] = FailureJson(f);
  r.body = JsonLine(j);
  return r;
}

Response Error(int status, const std::string& id, const std::string& message) {
  return Error(status, Failure{id, message, {}, nullptr, {}});
}

namespace {

Response Ok(const Json& j, int status = 200) {
  Response r;
  r.status = status;
  r.body = JsonLine(j);
  return r;
}

Response BadRequest(const std::string& message) { return Error(400, "vantro-hub.BadRequest", message); }

bool DeviceGone(EI_ID ei) {
  return EiErrIs(ei, "PComLibErr.FailedFtRead") == 1 || EiErrIs(ei, "PComLibErr.FailedFtWrite") == 1;
}

// A number from JSON: an integer, or text the client's parser takes
// ("0x5a", "90"); nullopt otherwise or above max.
std::optional<std::uint64_t> JsonNumber(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= max ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  if (v.is_number_integer()) return std::nullopt;  // negative
  if (v.is_string()) return ParseNumber(v.get<std::string>(), max);
  return std::nullopt;
}

}  // namespace

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string RandomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return HexBytes(bytes, sizeof bytes, "");
}

bool RateLimit::Take() {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = Clock::now();
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

// ---- the gate ----

Gate::Gate(std::string token, std::vector<std::string> hosts) : token_(std::move(token)), hosts_(std::move(hosts)) {}

std::optional<Response> Gate::Check(const Request& r, bool api) {
  // A page of another site that resolves its own name to this machine sends
  // its own name as Host: refused before anything else.
  const std::string host = r.header("Host");
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
    return Error(403, "vantro-hub.ForbiddenHost", "the Host header '" + host + "' does not name this server");
  const std::string origin = r.header("Origin");
  if (!origin.empty() &&
      std::none_of(hosts_.begin(), hosts_.end(), [&](const std::string& h) { return origin == "http://" + h; }))
    return Error(403, "vantro-hub.ForbiddenOrigin", "requests from the origin '" + origin + "' are not accepted");
  if (api && r.header("Sec-Fetch-Site") == "cross-site")
    return Error(403, "vantro-hub.ForbiddenOrigin", "requests from another site are not accepted");
  if (!requests_.Take()) return Error(429, "vantro-hub.TooManyRequests", "too many requests: slow down");
  if (!api) return std::nullopt;
  const std::string auth = r.header("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.compare(0, prefix.size(), prefix) == 0 && SameSecret(auth.substr(prefix.size()), token_))
    return std::nullopt;
  if (!refusals_.Take())
    return Error(429, "vantro-hub.TooManyRequests", "too many requests without the right token: slow down");
  Response e = Error(401, "vantro-hub.Unauthorized",
                     auth.empty() ? "this request needs the header Authorization: Bearer TOKEN (the TOKEN of the "
                                    "URL that vantro-hub serve printed)"
                                  : "the token is not this server's");
  e.headers["WWW-Authenticate"] = "Bearer";
  return e;
}

// ---- events ----

void EventLog::Push(const std::string& type, const Json& data) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++last_;
    events_.emplace_back(last_, "id: " + std::to_string(last_) + "\nevent: " + type + "\ndata: " + JsonLine(data) +
                                    "\n\n");
    while (events_.size() > keep_) events_.pop_front();
  }
  cv_.notify_all();
}

bool EventLog::Wait(std::uint64_t after, std::chrono::milliseconds wait, std::vector<std::string>* out,
                    std::uint64_t* next) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return closed_ || last_ > after; });
  // The events of the next moments go out with this one: one write for
  // several hubs' samples.
  if (!closed_ && last_ > after && gather_.count() > 0) cv_.wait_for(lock, gather_, [&] { return closed_; });
  if (closed_) return false;
  // A reader that fell behind the ring resumes at its oldest event.
  for (const auto& [n, text] : events_)
    if (n > after) out->push_back(text);
  *next = last_;
  return true;
}

std::uint64_t EventLog::Last() {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_;
}

void EventLog::Close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- hubs ----

namespace {

// The library reads its settings from the environment at each device
// listing, and the only way to name one port is those settings. Every open
// and listing of this process holds this lock while the settings say what
// it wants; no other thread of the server reads the environment. The
// variables are made to exist before any thread starts (empty means the
// default, as unset does), so that setting them later only swaps a value
// and never moves the environment's array.
std::mutex gSettingsMutex;

struct SavedSetting {
  std::string name;
  std::string value;
  explicit SavedSetting(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) value = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Restore() const { ::setenv(name.c_str(), value.c_str(), 1); }
};

const SavedSetting& SavedBackends() {
  static const SavedSetting s("VANTRO_BACKENDS");
  return s;
}
const SavedSetting& SavedPorts() {
  static const SavedSetting s("VANTRO_SERIAL_PORTS");
  return s;
}
const SavedSetting& SavedScan() {
  static const SavedSetting s("VANTRO_SERIAL_SCAN");
  return s;
}

constexpr std::uint32_t kDataBuf = 65535;
constexpr std::uint32_t kMinIntervalMs = 50, kMaxIntervalMs = 60000;
constexpr auto kOpWait = std::chrono::seconds(12);  // longer than a hub time-out (5 s) twice

// A lock whose wait has a bound, on a mutex and a condition variable (what
// the thread sanitizer follows; std::timed_mutex's timed wait it does not).
class BoundedLock {
 public:
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, d, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void lock() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace

struct HubSlot {
  std::string id;
  std::string port;  // "" for the hub the settings find

  // Held for every hub operation and for open and close; `hub` changes
  // only under it.
  BoundedLock op;
  HUB_ID hub = nullptr;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kDataBuf);

  // The rest, under `m`.
  std::mutex m;
  std::condition_variable cv;
  bool wake = false, stop = false;
  std::string state = "opening";
  std::string version;
  std::optional<Failure> openError;
  PollSettings poll;
  std::uint64_t seq = 0;
  std::deque<Record> records;
  std::size_t recordBytes = 0;
  std::uint64_t dropped = 0;
  std::thread poller;

  Json ToJson() {
    std::lock_guard<std::mutex> guard(m);
    Json j = Json::object();
    j["id"] = id;
    j["port"] = port.empty() ? Json() : JsonText(port);
    j["state"] = state;
    j["version"] = version.empty() ? Json() : JsonText(version);
    if (openError) j["error"] = FailureJson(*openError);
    j["poll"] = PollJson(poll);
    j["records"] = records.size();
    j["recordsDropped"] = dropped;
    return j;
  }

  static Json PollJson(const PollSettings& p) {
    Json j = Json::object();
    j["intervalMs"] = p.intervalMs;
    j["register"] = p.reg;
    j["rssi"] = Json::array({p.rssi[0], p.rssi[1], p.rssi[2], p.rssi[3]});
    j["paused"] = p.paused;
    return j;
  }
};

namespace {

// One hub operation's record, kept within the slot's byte budget.
Json AddRecord(HubSlot& s, std::size_t budget, Clock::time_point start, std::chrono::system_clock::time_point at,
               Clock::time_point mono, const char* command, bool ok, const Json& fields,
               const std::optional<Failure>& f) {
  Json j = Json::object();
  std::lock_guard<std::mutex> guard(s.m);
  j["time"] = IsoTime(at);
  j["elapsed"] = std::round(std::chrono::duration<double>(mono - start).count() * 1000) / 1000;
  j["seq"] = ++s.seq;
  j["command"] = command;
  j["ok"] = ok;
  for (const auto& [k, v] : fields.items()) j[k] = v;
  if (!ok && f) j["error"] = FailureJson(*f);
  Record r{JsonLine(j)};
  s.recordBytes += r.bytes();
  s.records.push_back(std::move(r));
  while (s.recordBytes > budget && !s.records.empty()) {
    s.recordBytes -= s.records.front().bytes();
    s.records.pop_front();
    ++s.dropped;
  }
  return j;
}

// Opens the slot's hub under the settings that name its port. Called with
// s.op held. Diagnoses the failure when asked (a look at every port).
HUB_ID OpenSlot(HubSlot& s, EI_ID ei, Failure* f) {
  std::lock_guard<std::mutex> guard(gSettingsMutex);
  if (!s.port.empty()) {
    ::setenv("VANTRO_BACKENDS", "serial", 1);
    ::setenv("VANTRO_SERIAL_PORTS", (s.port + "|" + vantro::protocol::kHubUsbIdHex + "|" + vantro::protocol::kHubDescription).c_str(), 1);
    ::setenv("VANTRO_SERIAL_SCAN", "0", 1);  // that port alone
  }
  HUB_ID hub = OpenHub(ei, f);
  SavedBackends().Restore();
  SavedPorts().Restore();
  SavedScan().Restore();
  return hub;
}

}  // namespace

Dashboard::Dashboard(DashboardOptions o) : opts_(std::move(o)) {
  SavedBackends();
  SavedPorts();
  SavedScan();
  if (opts_.ports.empty()) opts_.ports.push_back("");
  for (const auto& p : opts_.ports) {
    auto s = std::make_unique<HubSlot>();
    s->id = std::to_string(hubs_.size());
    s->port = p;
    hubs_.push_back(std::move(s));
  }
}

Dashboard::~Dashboard() { Stop(); }

void Dashboard::Start() {
  std::lock_guard<std::mutex> guard(hubsMutex_);
  started_ = true;
  for (auto& s : hubs_) {
    HubSlot* p = s.get();
    p->poller = std::thread([this, p] { Poll(*p); });
  }
}

void Dashboard::Stop() {
  std::vector<HubSlot*> slots;
  {
    std::lock_guard<std::mutex> guard(hubsMutex_);
    started_ = false;
    for (auto& s : hubs_) slots.push_back(s.get());
  }
  for (HubSlot* s : slots) {
    {
      std::lock_guard<std::mutex> guard(s->m);
      s->stop = true;
    }
    s->cv.notify_all();
  }
  for (HubSlot* s : slots)
    if (s->poller.joinable()) s->poller.join();
  events_.Close();
}

HubSlot* Dashboard::Find(const std::string& id) {
  std::lock_guard<std::mutex> guard(hubsMutex_);
  for (auto& s : hubs_)
    if (s->id == id) return s.get();
  return nullptr;
}

void Dashboard::Poll(HubSlot& s) {
  Ei ei;
  unsigned failedOpens = 0;
  auto next = Clock::now();
  auto setState = [&](const std::string& state, std::optional<Failure> err, const std::string& version) {
    Json ev = Json::object();
    {
      std::lock_guard<std::mutex> guard(s.m);
      const bool same = s.state == state && (!err || (s.openError && s.openError->id == err->id));
      s.state = state;
      s.openError = std::move(err);
      if (!version.empty()) s.version = version;
      if (same) return;
    }
    events_.Push("hub", s.ToJson());
  };

  for (;;) {
    PollSettings poll;
    {
      std::unique_lock<std::mutex> lock(s.m);
      s.cv.wait_until(lock, next, [&] { return s.stop || s.wake; });
      if (s.stop) break;
      // Woken (new settings, a reconnect): the schedule starts again now.
      if (s.wake) next = Clock::now();
      s.wake = false;
      poll = s.poll;
    }
    std::unique_lock<BoundedLock> op(s.op, std::defer_lock);
    if (!op.try_lock_for(kOpWait)) {
      next = Clock::now() + std::chrono::milliseconds(poll.intervalMs);
      continue;
    }
    if (s.hub == nullptr) {
      // A full diagnosis now and then: it looks at every port and process.
      Failure f;
      const bool diagnose = failedOpens % 10 == 0;
      s.hub = OpenSlot(s, ei.id, diagnose ? &f : nullptr);
      if (s.hub == nullptr) {
        ++failedOpens;
        if (!diagnose) {
          std::lock_guard<std::mutex> guard(s.m);
          f = FromEi(ei.id);
          if (s.openError && s.openError->id == f.id) f = *s.openError;
        }
        op.unlock();
        setState("unavailable", f, "");
        next = Clock::now() + opts_.reopenEvery;
        continue;
      }
      failedOpens = 0;
      char ver[256] = {};
      if (HubGetVer(s.hub, ver, sizeof ver, ei.id) != 0) std::snprintf(ver, sizeof ver, "%s", "");
      op.unlock();
      setState("open", std::nullopt, ver);
      next = Clock::now();
      continue;
    }
    if (poll.paused) {
      op.unlock();
      next = Clock::now() + std::chrono::hours(1);
      continue;
    }

    // One sample: the data length, the RSSI bytes and the register.
    Json sample = Json::object();
    sample["hub"] = s.id;
    bool gone = false;
    std::optional<Failure> goneWhy;
    auto run = [&](const char* command, const std::function<bool(Json&)>& call) -> std::optional<Json> {
      if (gone) return std::nullopt;
      const auto at = std::chrono::system_clock::now();
      const auto mono = Clock::now();
      Json fields = Json::object();
      const bool ok = call(fields);
      std::optional<Failure> f;
      if (!ok) f = FromEi(ei.id);
      const Json rec = AddRecord(s, opts_.recordBytes, start_, at, mono, command, ok, fields, f);
      sample["t"] = rec["elapsed"];
      if (!ok) {
        sample["error"] = FailureJson(*f);
        if (DeviceGone(ei.id)) gone = true, goneWhy = f;
        return std::nullopt;
      }
      return fields;
    };
    if (auto d = run("data", [&](Json& fl) {
          const int32_t n = HubGetData(s.hub, s.data.data(), kDataBuf, ei.id);
          if (n < 0) return false;
          fl["length"] = n;
          fl["data"] = HexBytes(s.data.data(), static_cast<std::size_t>(n), "");
          return true;
        }))
      sample["length"] = (*d)["length"];
    if (auto d = run("rssi", [&](Json& fl) {
          std::uint8_t res[2] = {};
          if (HubRssi(s.hub, poll.rssi.data(), poll.rssi[3], res, 2, ei.id) != 0) return false;
          fl["result"] = HexBytes(res, 2, "");
          fl["bytes"] = Json::array({res[0], res[1]});
          return true;
        }))
      sample["rssi"] = (*d)["bytes"];
    if (auto d = run("read-reg", [&](Json& fl) {
          const int32_t v = HubReadReg(s.hub, poll.reg, ei.id);
          if (v < 0) return false;
          fl["address"] = poll.reg;
          fl["value"] = v;
          return true;
        }))
      sample["register"] = *d;
    if (gone) {
      HubClose(s.hub, ei.id);
      s.hub = nullptr;
    }
    op.unlock();
    events_.Push("sample", sample);
    if (gone) {
      setState("unavailable", goneWhy, "");
      next = Clock::now();
      continue;
    }
    next += std::chrono::milliseconds(poll.intervalMs);
    if (next < Clock::now()) next = Clock::now();
  }
  std::lock_guard<BoundedLock> op(s.op);
  if (s.hub) HubClose(s.hub, ei.id);
  s.hub = nullptr;
}

Response Dashboard::AddHub(const std::string& port) {
  if (port.empty() || port[0] != '/' || !FitsPortsSetting(port))
    return BadRequest("port '" + port + "': expected an absolute path without '|', ';' or control characters");
  std::lock_guard<std::mutex> guard(hubsMutex_);
  for (auto& s : hubs_)
    if (s->port == port) return Error(409, "vantro-hub.HubExists", "hub " + s->id + " is that port already");
  if (hubs_.size() >= opts_.maxHubs)
    return Error(409, "vantro-hub.TooManyHubs", "at most " + std::to_string(opts_.maxHubs) + " hubs");
  auto s = std::make_unique<HubSlot>();
  s->id = std::to_string(hubs_.size());
  s->port = port;
  HubSlot* p = s.get();
  hubs_.push_back(std::move(s));
  if (started_) p->poller = std::thread([this, p] { Poll(*p); });
  Response r = Ok(p->ToJson(), 201);
  events_.Push("hub", p->ToJson());
  return r;
}

Response Dashboard::Devices() {
  Json arr = Json::array();
  {
    std::lock_guard<std::mutex> guard(gSettingsMutex);
    VDEV_LIST list = nullptr;
    std::uint32_t n = 0;
    const VDEV_STATUS st = VDevListCreate(&list, &n);
    if (st != VDEV_OK)
      return Error(500, Failure{"VDevListCreate", "returned status " + std::to_string(st) +
                                                      " (check VANTRO_BACKENDS and VANTRO_SERIAL_PORTS)",
                                {std::to_string(st)}, nullptr, {}});
    for (std::uint32_t i = 0; i < n; ++i) {
      VDEV_INFO d;
      if (VDevListGetInfo(list, i, &d, sizeof d) != VDEV_OK) continue;
      arr.push_back(DeviceJson(i, d));
    }
    VDevListFree(list);
  }
  Json j = Json::object();
  j["devices"] = std::move(arr);
  return Ok(j);
}

Response Dashboard::Route(const Request& r) {
  std::vector<std::string> parts;
  {
    std::size_t i = 1;
    while (i <= r.path.size()) {
      const std::size_t slash = r.path.find('/', i);
      const std::size_t end = slash == std::string::npos ? r.path.size() : slash;
      parts.push_back(r.path.substr(i, end - i));
      i = end + 1;
    }
  }
  if (parts.size() < 2 || parts[0] != "api" || parts[1] != "v1")
    return Error(404, "vantro-hub.NotFound", "no such resource: " + r.path);
  parts.erase(parts.begin(), parts.begin() + 2);
  if (!parts.empty() && parts.back().empty()) parts.pop_back();

  const bool get = r.method == "GET", post = r.method == "POST";
  auto notAllowed = [&](const char* allowed) {
    Response e = Error(405, "vantro-hub.MethodNotAllowed", r.method + " is not allowed here (allowed: " + allowed + ")");
    e.headers["Allow"] = allowed;
    return e;
  };
  // A POST carries JSON (or nothing): a form of another site cannot send that.
  Json body = Json::object();
  if (post && !r.body.empty()) {
    const std::string type = r.header("Content-Type");
    if (type.compare(0, 16, "application/json") != 0)
      return Error(415, "vantro-hub.UnsupportedMediaType", "the body must be application/json");
    body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return BadRequest("the body is not a JSON object");
  }

  if (parts.empty()) {
    if (!get) return notAllowed("GET");
    Json j = Json::object();
    j["tool"] = "vantro-hub " VANTRO_TOOLS_VERSION;
    j["library"] = WsnGetApiVer();
    return Ok(j);
  }
  if (parts[0] == "events" && parts.size() == 1) return notAllowed("GET");  // GET is streamed by the server
  if (parts[0] == "devices" && parts.size() == 1) return get ? Devices() : notAllowed("GET");
  if (parts[0] != "hubs") return Error(404, "vantro-hub.NotFound", "no such resource: " + r.path);

  if (parts.size() == 1) {
    if (post) {
      if (!body.contains("port") || !body["port"].is_string()) return BadRequest("expected {\"port\": \"PATH\"}");
      return AddHub(body["port"].get<std::string>());
    }
    if (!get) return notAllowed("GET, POST");
    Json arr = Json::array();
    std::vector<HubSlot*> slots;
    {
      std::lock_guard<std::mutex> guard(hubsMutex_);
      for (auto& s : hubs_) slots.push_back(s.get());
    }
    for (HubSlot* s : slots) arr.push_back(s->ToJson());
    Json j = Json::object();
    j["hubs"] = std::move(arr);
    return Ok(j);
  }

  HubSlot* s = Find(parts[1]);
  if (s == nullptr) return Error(404, "vantro-hub.NoSuchHub", "there is no hub " + parts[1]);
  if (parts.size() == 2) return get ? Ok(s->ToJson()) : notAllowed("GET");
  const std::string& what = parts[2];

  if (what == "reconnect" && parts.size() == 3) {
    if (!post) return notAllowed("POST");
    {
      std::lock_guard<std::mutex> guard(s->m);
      s->wake = true;
    }
    s->cv.notify_all();
    return Ok(s->ToJson(), 202);
  }
  if (what == "poll" && parts.size() == 3) {
    if (!post) return notAllowed("POST");
    PollSettings p;
    {
      std::lock_guard<std::mutex> guard(s->m);
      p = s->poll;
    }
    for (const auto& [k, v] : body.items()) {
      if (k == "intervalMs") {
        const auto n = JsonNumber(v, kMaxIntervalMs);
        if (!n || *n < kMinIntervalMs)
          return BadRequest("intervalMs: expected " + std::to_string(kMinIntervalMs) + " to " +
                            std::to_string(kMaxIntervalMs));
        p.intervalMs = static_cast<std::uint32_t>(*n);
      } else if (k == "register") {
        const auto n = JsonNumber(v, 0xFFFF);
        if (!n) return BadRequest("register: expected an address from 0 to 65535");
        p.reg = static_cast<std::uint16_t>(*n);
      } else if (k == "rssi") {
        if (!v.is_array() || v.size() != 4) return BadRequest("rssi: expected four bytes [P0, P1, P2, PBYTE]");
        for (std::size_t i = 0; i < 4; ++i) {
          const auto n = JsonNumber(v[i], 0xFF);
          if (!n) return BadRequest("rssi: each byte is 0 to 255");
          p.rssi[i] = static_cast<std::uint8_t>(*n);
        }
      } else if (k == "paused") {
        if (!v.is_boolean()) return BadRequest("paused: expected true or false");
        p.paused = v.get<bool>();
      } else {
        return BadRequest("unknown poll setting '" + k + "'");
      }
    }
    {
      std::lock_guard<std::mutex> guard(s->m);
      s->poll = p;
      s->wake = true;
    }
    s->cv.notify_all();
    Json j = s->ToJson();
    events_.Push("hub", j);
    return Ok(j);
  }
  if (what == "records" && parts.size() == 3) {
    if (!get) return notAllowed("GET");
    const auto f = r.query.find("format");
    const std::string format = f == r.query.end() ? "jsonl" : f->second;
    if (format != "jsonl" && format != "csv") return BadRequest("format: expected jsonl or csv");
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> guard(s->m);
      lines.reserve(s->records.size());
      for (const auto& rec : s->records) lines.push_back(rec.line);
    }
    Response out;
    out.headers["Content-Disposition"] =
        "attachment; filename=\"hub" + s->id + "-records." + (format == "csv" ? "csv" : "jsonl") + "\"";
    if (format == "jsonl") {
      out.contentType = "application/jsonl";
      for (const auto& l : lines) out.body += l + "\n";
      return out;
    }
    // Every command's fields in one table; a command leaves the others empty.
    static const char* kFields[] = {"length", "data", "address", "value", "result", "calByte", "config"};
    out.contentType = "text/csv";
    out.body = "time,elapsed,seq,command,ok";
    for (const char* k : kFields) out.body += std::string(",") + k;
    out.body += ",error,message\n";
    for (const auto& l : lines) {
      const Json j = Json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.3f", j.value("elapsed", 0.0));
      std::string line = j.value("time", "") + "," + elapsed + "," + std::to_string(j.value("seq", 0ull)) + "," +
                         j.value("command", "") + "," + (j.value("ok", false) ? "true" : "false");
      for (const char* k : kFields) {
        line += ",";
        if (!j.contains(k)) continue;
        line += j[k].is_string() ? CsvCell(j[k].get<std::string>()) : CsvCell(JsonLine(j[k]));
      }
      const bool err = j.contains("error");
      line += "," + (err ? CsvCell(j["error"].value("id", "")) : "") + "," +
              (err ? CsvCell(j["error"].value("message", "")) : "");
      out.body += line + "\n";
    }
    return out;
  }

  // Operations on the hub itself.
  using Op = std::function<bool(HUB_ID, EI_ID, Json&)>;
  const char* command = nullptr;
  Op op;
  if (what == "registers" && parts.size() == 4) {
    const auto addr = ParseNumber(parts[3], 0xFFFF);
    if (!addr) return BadRequest("register address '" + parts[3] + "': expected 0 to 65535, decimal or 0x hex");
    const auto a = static_cast<std::uint16_t>(*addr);
    if (get) {
      command = "read-reg";
      op = [a](HUB_ID h, EI_ID ei, Json& f) {
        const int32_t v = HubReadReg(h, a, ei);
        if (v < 0) return false;
        f["address"] = a;
        f["value"] = v;
        return true;
      };
    } else if (post) {
      const auto v = body.contains("value") ? JsonNumber(body["value"], 0xFF) : std::nullopt;
      if (!v) return BadRequest("value: expected 0 to 255, decimal or 0x hex");
      const auto value = static_cast<std::uint8_t>(*v);
      command = "write-reg";
      op = [a, value](HUB_ID h, EI_ID ei, Json& f) {
        if (HubWriteReg(h, a, value, ei) != 0) return false;
        f["address"] = a;
        f["value"] = value;
        return true;
      };
    } else {
      return notAllowed("GET, POST");
    }
  } else if (what == "cal" && parts.size() == 3) {
    if (!post) return notAllowed("POST");
    const auto v = body.contains("calByte") ? JsonNumber(body["calByte"], 0xFF) : std::nullopt;
    if (!v) return BadRequest("calByte: expected 0 to 255, decimal or 0x hex");
    const auto cal = static_cast<std::uint8_t>(*v);
    command = "cal";
    op = [cal](HUB_ID h, EI_ID ei, Json& f) {
      if (HubCal(h, cal, ei) != 0) return false;
      f["calByte"] = cal;
      return true;
    };
  } else if (what == "config" && parts.size() == 3) {
    if (!post) return notAllowed("POST");
    if (!body.contains("bytes") || !body["bytes"].is_array() || body["bytes"].size() > 3)
      return BadRequest("bytes: expected a list of 0 to 3 bytes");
    std::vector<std::uint8_t> bytes;
    for (const auto& b : body["bytes"]) {
      const auto n = JsonNumber(b, 0xFF);
      if (!n) return BadRequest("bytes: each byte is 0 to 255");
      bytes.push_back(static_cast<std::uint8_t>(*n));
    }
    command = "config";
    op = [bytes](HUB_ID h, EI_ID ei, Json& f) {
      if (HubSetConfig(h, bytes.empty() ? nullptr : bytes.data(), static_cast<std::uint32_t>(bytes.size()), ei) != 0)
        return false;
      f["config"] = HexBytes(bytes.data(), bytes.size(), "");
      return true;
    };
  } else {
    return Error(404, "vantro-hub.NotFound", "no such resource: " + r.path);
  }

  std::unique_lock<BoundedLock> lock(s->op, std::defer_lock);
  if (!lock.try_lock_for(kOpWait)) return Error(503, "vantro-hub.HubBusy", "the hub stayed busy: try again");
  if (s->hub == nullptr) {
    std::lock_guard<std::mutex> guard(s->m);
    if (s->openError) return Error(503, *s->openError);
    return Error(503, "vantro-hub.HubNotOpen", "the hub is not open yet");
  }
  Ei ei;
  const auto at = std::chrono::system_clock::now();
  const auto mono = Clock::now();
  Json fields = Json::object();
  const bool ok = op(s->hub, ei.id, fields);
  std::optional<Failure> f;
  if (!ok) f = FromEi(ei.id);
  const bool gone = !ok && DeviceGone(ei.id);
  if (gone) {
    HubClose(s->hub, ei.id);
    s->hub = nullptr;
  }
  lock.unlock();
  const Json rec = AddRecord(*s, opts_.recordBytes, start_, at, mono, command, ok, fields, f);
  if (gone) {
    {
      std::lock_guard<std::mutex> guard(s->m);
      s->state = "unavailable";
      s->openError = f;
      s->wake = true;
    }
    s->cv.notify_all();
    events_.Push("hub", s->ToJson());
  }
  if (!ok) return Error(502, *f);
  return Ok(rec);
}

}  // namespace vantro::tools::serve
