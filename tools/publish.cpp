// vantro-hub publish: one reader thread and one broker connection per hub.
// Every record goes into the hub's spool first and leaves it only when the
// broker has acknowledged it, so an unreachable broker, a broker restart or
// a stop loses nothing that the spool could hold; what it could not hold is
// reported by a gap record in the stream itself.
#include "tools/publish.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "VantroDev.h"
#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"
#include "tools/spool.hpp"

namespace vantro::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPasswordEnv = "VANTRO_MQTT_PASSWORD";
constexpr std::uint64_t kDefaultSpoolMax = 64u << 20;
// Records in flight per connection. A QoS 2 message stays at the broker
// until its release, and MQTT 3.1.1 has no way for a broker to say how many
// it takes: mosquitto takes 20 by default and drops the rest while still
// acknowledging them. QoS 2 stays well under that.
constexpr int kWindow = 64;
constexpr int kWindowQos2 = 10;
constexpr int kKeepAliveS = 30;
constexpr std::size_t kMaxPasswordFile = 4096;

struct UsageError {
  std::string what;
};

struct Broker {
  std::string host;
  int port = 1883;
  bool tls = false;
};

Broker ParseBroker(const std::string& url) {
  Broker b;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    b.tls = true;
    b.port = 8883;
  } else {
    throw UsageError{"--broker '" + url + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"};
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos)
    throw UsageError{"--broker: no credentials in the URL; give --username and --password-file"};
  if (rest.find_first_of("/?#") != std::string::npos)
    throw UsageError{"--broker '" + url + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"};
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw UsageError{"--broker '" + url + "': unclosed '['"};
    b.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw UsageError{"--broker '" + url + "': expected ':' after ']'"};
      portText = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    b.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  } else {
    b.host = rest;
  }
  if (b.host.empty()) throw UsageError{"--broker '" + url + "': no host"};
  for (unsigned char c : b.host)
    if (c <= 0x20 || c == 0x7F) throw UsageError{"--broker '" + url + "': the host has a space or control character"};
  if (!portText.empty() || rest.back() == ':') {
    const auto p = ParseNumber(portText, 65535);
    if (!p || *p == 0) throw UsageError{"--broker '" + url + "': port '" + portText + "': expected 1 to 65535"};
    b.port = static_cast<int>(*p);
  }
  return b;
}

// One topic level: '/', '+', '#' and control characters (and NUL) become
// '_'; leading '/' are dropped, so /dev/ttyUSB0 reads dev_ttyUSB0.
std::string TopicLevel(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  std::string o = Utf8OrEscaped(s);
  for (char& c : o) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7F) c = '_';
  }
  return o.empty() ? "_" : o;
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError{"--password-file " + path + ": " + std::strerror(errno)};
  std::string pw(kMaxPasswordFile + 1, '\0');
  f.read(pw.data(), static_cast<std::streamsize>(pw.size()));
  pw.resize(static_cast<std::size_t>(f.gcount()));
  if (pw.size() > kMaxPasswordFile) throw UsageError{"--password-file " + path + ": longer than 4096 bytes"};
  // One line: the password ends at the first line break.
  if (const auto nl = pw.find_first_of("\r\n"); nl != std::string::npos) pw.resize(nl);
  return pw;
}

// The hub opens, and the device listing that names it, one at a time: the
// port is handed to the library through VANTRO_SERIAL_PORTS, which it reads
// while it lists. The variable exists before any thread starts, so setting
// it again only swaps its value (the environment's array is not moved).
std::mutex gOpenMutex;

void SelectPort(const std::string& port) {
  if (!port.empty())
    setenv("VANTRO_SERIAL_PORTS",
           (port + "|" + vantro::protocol::kHubUsbIdHex + "|" + vantro::protocol::kHubDescription).c_str(), 1);
}

// The hub's serial number as the device list gives it, else its port.
std::string HubName(const std::string& port) {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  SelectPort(port);
  VDEV_LIST list = nullptr;
  std::uint32_t n = 0;
  std::string name = port.empty() ? "hub" : port;
  if (VDevListCreate(&list, &n) == VDEV_OK) {
    for (std::uint32_t i = 0; i < n; ++i) {
      VDEV_INFO d;
      if (VDevListGetInfo(list, i, &d, sizeof d) != VDEV_OK) continue;
      if (d.id != vantro::protocol::kHubUsbId || (!port.empty() && port != d.place)) continue;
      name = d.serialNumber[0] != '\0' ? d.serialNumber : d.place;
      break;
    }
    VDevListFree(list);
  }
  return name;
}

// The first reason the run fails, for the JSON object --json ends it with
// (noted from the main thread only).
std::string g_firstFailure;
void NoteFailure(const std::string& what) {
  if (g_firstFailure.empty()) g_firstFailure = what;
}

struct Config {
  std::string command;
  HubOp op;
  std::uint64_t intervalMs = 1000, count = 0;
  bool reopen = false;
  Broker broker;
  std::string prefix, host;
  int qos = 1;
  std::string clientId;
  std::string username, password;
  bool havePassword = false;
  std::string cafile, certfile, keyfile;
  std::string spoolDir;
  std::uint64_t spoolMax = kDefaultSpoolMax;
  std::uint64_t flushMs = 10000;
  std::size_t hubs = 1;
};

class Worker;
void OnConnect(mosquitto*, void*, int);
void OnDisconnect(mosquitto*, void*, int);
void OnPublish(mosquitto*, void*, int);
void OnLog(mosquitto*, void*, int, const char*);

// One hub: its reader thread, its spool and its broker connection.
class Worker {
 public:
  Worker(const Config& c, std::string port, std::string name)
      : c_(c), port_(std::move(port)), name_(std::move(name)),
        spool_(c.spoolDir.empty() ? "" : c.spoolDir + "/" + TopicLevel(name_), c.spoolMax / c.hubs) {
    base_ = c.prefix + "/" + c.host + "/" + TopicLevel(name_);
    topic_ = base_ + "/" + c.command;
  }
  ~Worker() {
    if (mosq_) mosquitto_destroy(mosq_);
  }

  const std::string& name() const { return name_; }

  // Spool and connection; false with the reason on stderr.
  bool Setup() {
    std::string why;
    if (!c_.spoolDir.empty() && ::mkdir(c_.spoolDir.c_str(), 0700) != 0 && errno != EEXIST) {
      Note("--spool " + c_.spoolDir + ": " + std::strerror(errno));
      return false;
    }
    if (!spool_.Open(&why)) {
      Note("--spool: " + why);
      return false;
    }
    if (spool_.pending() > 0) Note(std::to_string(spool_.pending()) + " records left by an earlier run, sent first");
    std::string id = c_.clientId.empty() ? "vantro-hub-" + c_.host + "-" + TopicLevel(name_)
                                         : (c_.hubs > 1 ? c_.clientId + "-" + TopicLevel(name_) : c_.clientId);
    // A session the broker keeps: the library sends again, after a
    // reconnect, what the broker had not acknowledged.
    mosq_ = mosquitto_new(id.c_str(), false, this);
    if (!mosq_) {
      Note(std::string("cannot create the MQTT client: ") + std::strerror(errno));
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_callback_set(mosq_, OnPublish);
    mosquitto_log_callback_set(mosq_, OnLog);
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(Window() + 4));
    // The network loop is this program's own thread (for the back-off and
    // the stop); the other threads publish through the library's locks.
    mosquitto_threaded_set(mosq_, true);
    if (!c_.username.empty() &&
        mosquitto_username_pw_set(mosq_, c_.username.c_str(), c_.havePassword ? c_.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
      Note("the user name or password cannot be used");
      return false;
    }
    const std::string status = base_ + "/status";
    if (mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
      Note("the last will cannot be set on " + status);
      return false;
    }
    if (c_.broker.tls) {
      if (c_.cafile.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (!c_.cafile.empty() || !c_.certfile.empty()) {
        const int rc = mosquitto_tls_set(mosq_, c_.cafile.empty() ? nullptr : c_.cafile.c_str(), nullptr,
                                         c_.certfile.empty() ? nullptr : c_.certfile.c_str(),
                                         c_.keyfile.empty() ? nullptr : c_.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
          Note("TLS: " + std::string(mosquitto_strerror(rc)) + " (check that --cafile, --certfile and --keyfile "
               "name readable PEM files)");
          return false;
        }
      }
      // The server's certificate and name are checked (the library's
      // default); nothing here turns that off.
      mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    }
    return true;
  }

  void Start() {
    net_ = std::thread([this] { Network(); });
    reader_ = std::thread([this] { Read(); });
  }

  void StopReading() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void JoinReader() {
    if (reader_.joinable()) reader_.join();
  }
  bool readerDone() {
    std::lock_guard<std::mutex> lock(m_);
    return readerDone_;
  }
  std::string fatal() {
    std::lock_guard<std::mutex> lock(logM_);
    return fatal_;
  }
  bool anyFailed() {
    std::lock_guard<std::mutex> lock(m_);
    return failedReads_;
  }

  // Waits until every record is acknowledged, or the deadline.
  bool Flush(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_until(lock, deadline, [this] {
      return (spool_.pending() == 0 && inflight_.empty() && !held_) || fatalSet_;
    });
  }

  // The retained offline, a clean disconnect; what is left stays in the
  // spool. Returns the records not sent.
  std::uint64_t Finish(Clock::time_point deadline) {
    bool wasConnected;
    {
      std::lock_guard<std::mutex> lock(m_);
      wasConnected = connected_;
      closing_ = true;
    }
    if (wasConnected) {
      // Under the lock: the acknowledgement cannot come before the mid is kept.
      std::unique_lock<std::mutex> lock(m_);
      int mid = 0;
      if (mosquitto_publish(mosq_, &mid, (base_ + "/status").c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
        offlineMid_ = mid;
        cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(2)),
                       [this] { return offlineAcked_ || !connected_; });
      }
      lock.unlock();
      mosquitto_disconnect(mosq_);
      lock.lock();
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !connected_; });
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      netStop_ = true;
    }
    cv_.notify_all();
    if (net_.joinable()) net_.join();
    std::lock_guard<std::mutex> lock(m_);
    spool_.Sync();
    return spool_.pending() + (held_ && held_->index == kNoIndex ? 1 : 0);
  }

  std::uint64_t dropped() {
    std::lock_guard<std::mutex> lock(m_);
    return spool_.droppedTotal();
  }

  // ---- the network thread's callbacks ----

  void Connected(int rc) {
    if (rc == 3) {
      // "Server unavailable" passes; the network loop tries again.
      Unreachable(mosquitto_connack_string(rc));
      return;
    }
    if (rc != 0) {
      // A refusal by the broker does not mend itself: the publisher stops.
      std::string why = mosquitto_connack_string(rc);
      if (rc == 4 || rc == 5)
        why += c_.username.empty() ? " (give --username, and the password in --password-file or " +
                                         std::string(kPasswordEnv) + ")"
                                   : " (check --username and the password)";
      Fatal("the broker refused the connection: " + why);
      return;
    }
    Note("connected to " + std::string(c_.broker.tls ? "mqtts://" : "mqtt://") + c_.broker.host + ":" +
         std::to_string(c_.broker.port));
    mosquitto_publish(mosq_, nullptr, (base_ + "/status").c_str(), 6, "online", 1, true);
    std::lock_guard<std::mutex> lock(m_);
    connected_ = true;
    backoff_ = kFirstBackoff;
    outage_ = false;
    PublishVersionLocked();
    PumpLocked();
  }

  void Disconnected(int rc) {
    std::lock_guard<std::mutex> lock(m_);
    connected_ = false;
    if (rc != 0 && !closing_) UnreachableLocked(LastLog());
    // QoS 0 has no acknowledgement to wait for and nothing is sent again:
    // what was in flight goes out again from the spool.
    if (c_.qos == 0) {
      inflight_.clear();
      if (held_ && held_->index != kNoIndex) held_.reset();
      spool_.Rewind();
    }
    cv_.notify_all();
  }

  void Published(int mid) {
    std::lock_guard<std::mutex> lock(m_);
    if (mid == offlineMid_) offlineAcked_ = true;
    for (auto& f : inflight_)
      if (f.mid == mid) f.acked = true;
    ReleaseLocked();
    PumpLocked();
    cv_.notify_all();
  }

  void Logged(int level, const char* text) {
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
    std::string t = text;
    // A server that is not the one the CA vouches for never becomes one.
    if (t.find("certificate verify failed") != std::string::npos) {
      Fatal("the broker's certificate was not accepted (" + t + "): give the CA that signed it with --cafile");
      return;
    }
    std::lock_guard<std::mutex> lock(logM_);
    lastLog_ = t;
  }

 private:
  static constexpr std::uint64_t kNoIndex = UINT64_MAX;
  struct InFlight {
    std::uint64_t index;
    int mid;
    bool acked;
  };
  struct Held {
    std::uint64_t index;
    std::string payload;
  };

  int Window() const { return c_.qos == 2 ? kWindowQos2 : kWindow; }

  static constexpr std::chrono::milliseconds kFirstBackoff{250};
  static constexpr std::chrono::milliseconds kLastBackoff{30000};

  // Connects, runs the connection until it breaks, waits, connects again;
  // the wait doubles from a quarter second up to 30 s, and starts over
  // once a connection has been made.
  void Network() {
    for (bool attempted = false;; attempted = true) {
      int rc;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (netStop_) return;
      }
      rc = attempted ? mosquitto_reconnect_async(mosq_)
                          : mosquitto_connect_async(mosq_, c_.broker.host.c_str(), c_.broker.port, kKeepAliveS);
      if (rc == MOSQ_ERR_SUCCESS) {
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(m_);
            if (netStop_) break;
          }
          rc = mosquitto_loop(mosq_, 100, 1);
          if (rc != MOSQ_ERR_SUCCESS) break;
        }
      }
      const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                              : rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ? LastLog()
                                                                                  : mosquitto_strerror(rc);
      std::unique_lock<std::mutex> lock(m_);
      connected_ = false;
      if (closing_) return;  // the disconnect asked for
      if (rc != MOSQ_ERR_SUCCESS) UnreachableLocked(why);
      if (cv_.wait_for(lock, backoff_, [this] { return netStop_; })) return;
      backoff_ = std::min(backoff_ * 2, kLastBackoff);
    }
  }

  void Note(const std::string& what) {
    std::fprintf(stderr, "vantro-hub publish: %s: %s\n", ForTerminal(name_).c_str(), ForTerminal(what).c_str());
  }

  // Neither takes m_: the library may log from inside a call made under it.
  void Fatal(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(logM_);
      if (fatal_.empty()) fatal_ = why;
    }
    fatalSet_ = true;
    cv_.notify_all();
  }
  std::string LastLog() {
    std::lock_guard<std::mutex> lock(logM_);
    return lastLog_.empty() ? "no connection" : lastLog_;
  }

  void Unreachable(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_);
    UnreachableLocked(why);
  }
  void UnreachableLocked(const std::string& why) {
    if (outage_) return;
    outage_ = true;
    Note("broker " + c_.broker.host + ":" + std::to_string(c_.broker.port) + " not reachable (" + why +
         "); records are kept in the spool and sent once it is back");
  }

  void PublishVersionLocked() {
    if (!connected_ || version_.empty() || versionSent_ == version_) return;
    if (mosquitto_publish(mosq_, nullptr, (base_ + "/version").c_str(), static_cast<int>(version_.size()),
                          version_.data(), 1, true) == MOSQ_ERR_SUCCESS)
      versionSent_ = version_;
  }

  // The records the broker has taken, oldest first, leave the spool.
  void ReleaseLocked() {
    while (!inflight_.empty() && inflight_.front().acked) {
      if (inflight_.front().index != kNoIndex) spool_.Release(inflight_.front().index);
      inflight_.pop_front();
    }
  }

  // Sends from the spool, in order, while the window has room.
  void PumpLocked() {
    while (connected_ && static_cast<int>(inflight_.size()) < Window()) {
      Held h;
      if (held_) {
        h = std::move(*held_);
        held_.reset();
      } else if (auto gap = spool_.TakeGap()) {
        h = {kNoIndex, GapPayload(*gap)};
        Note(std::to_string(gap->dropped) + " records dropped (seq " + std::to_string(gap->firstSeq) + " to " +
             std::to_string(gap->lastSeq) + "): the spool was full");
      } else if (auto item = spool_.Next()) {
        h = {item->index, std::move(item->payload)};
      } else {
        break;
      }
      int mid = 0;
      const int rc = mosquitto_publish(mosq_, &mid, topic_.c_str(), static_cast<int>(h.payload.size()),
                                       h.payload.data(), c_.qos, false);
      if (rc == MOSQ_ERR_PAYLOAD_SIZE) {
        // Counted out, in order, as if the broker had taken it.
        Note("a record larger than MQTT carries was dropped (seq in the spool " + std::to_string(h.index) + ")");
        inflight_.push_back({h.index, -1, true});
        ReleaseLocked();
        continue;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) connected_ = false;
        held_ = std::move(h);  // first in line once the connection is back
        break;
      }
      inflight_.push_back({h.index, mid, false});
    }
  }

  std::string GapPayload(const Spool::Gap& g) const {
    Json j = Json::object();
    j["time"] = IsoTime(std::chrono::system_clock::now());
    j["command"] = c_.command;
    j["ok"] = false;
    j["gap"] = {{"dropped", g.dropped}, {"firstSeq", g.firstSeq}, {"lastSeq", g.lastSeq}};
    const std::string msg = std::to_string(g.dropped) + " records dropped, seq " + std::to_string(g.firstSeq) +
                            " to " + std::to_string(g.lastSeq) + ": the spool was full";
    j["error"] = {{"id", "vantro-hub.SpoolFull"},
                  {"message", msg},
                  {"args", {std::to_string(g.dropped), std::to_string(g.firstSeq), std::to_string(g.lastSeq)}}};
    return JsonLine(j);
  }

  HUB_ID Open(EI_ID ei, Failure* f) {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    SelectPort(port_);
    HUB_ID hub = OpenHub(ei, f);
    if (hub) {
      char buf[256] = {};
      if (HubGetVer(hub, buf, sizeof buf, ei) == 0) {
        std::lock_guard<std::mutex> l(m_);
        version_ = Utf8OrEscaped(std::string_view(buf, strnlen(buf, sizeof buf)));
        PublishVersionLocked();
      }
    }
    return hub;
  }

  void Read() {
    Ei ei;
    const auto start = Clock::now();
    HUB_ID hub = hubAtStart_;
    auto next = start;
    std::uint64_t seq = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        if (cv_.wait_until(lock, next, [this] { return stop_; })) break;
      }
      if (c_.count != 0 && seq >= c_.count) break;
      Report report;
      bool ok;
      const auto takenAt = std::chrono::system_clock::now();
      const auto mono = Clock::now();
      if (!hub) hub = Open(ei.id, nullptr);
      if (!hub) {
        ok = false;
        report.failure = FromEi(ei.id);
      } else {
        ok = c_.op(hub, ei.id, report);
        if (!ok) {
          report.failure = FromEi(ei.id);
          if (EiErrIs(ei.id, "PComLibErr.FailedFtRead") == 1 || EiErrIs(ei.id, "PComLibErr.FailedFtWrite") == 1) {
            HubClose(hub, ei.id);
            hub = nullptr;
          }
        }
      }
      ++seq;
      const std::string payload = JsonLine(
          RecordJson(c_.command, IsoTime(takenAt), std::chrono::duration<double>(mono - start).count(), seq, ok, report));
      {
        std::lock_guard<std::mutex> lock(m_);
        failedReads_ = failedReads_ || !ok;
        if (!spool_.Append(seq, payload) && !spool_.lastError().empty()) Note("spool: " + spool_.lastError());
        PumpLocked();
      }
      if (!hub && !c_.reopen) {
        Note("the hub went away (give --reopen to keep trying)");
        break;
      }
      next += std::chrono::milliseconds(c_.intervalMs);
      if (next < Clock::now()) next = Clock::now();
    }
    if (hub) HubClose(hub, ei.id);
    std::lock_guard<std::mutex> lock(m_);
    readerDone_ = true;
  }

 public:
  // The first open, before any thread starts: a hub that is not there is
  // reported with the open diagnostics (unless --reopen).
  bool OpenFirst() {
    Failure f;
    hubAtStart_ = Open(ei_.id, &f);
    if (hubAtStart_ || c_.reopen) return true;
    std::fprintf(stderr, "vantro-hub publish: %s: %s: %s\n", ForTerminal(name_).c_str(), ForTerminal(f.id).c_str(),
                 ForTerminal(f.message).c_str());
    NoteFailure(name_ + ": " + f.id + ": " + f.message);
    for (const auto& a : f.advice) std::fprintf(stderr, "  %s\n", a.c_str());
    return false;
  }
  void CloseFirst() {
    if (hubAtStart_) HubClose(hubAtStart_, ei_.id);
    hubAtStart_ = nullptr;
  }

 private:
  const Config& c_;
  std::string port_, name_, base_, topic_;
  mosquitto* mosq_ = nullptr;
  Ei ei_;
  HUB_ID hubAtStart_ = nullptr;
  std::thread reader_, net_;

  std::mutex m_;
  std::condition_variable cv_;
  Spool spool_;
  std::deque<InFlight> inflight_;
  std::optional<Held> held_;
  bool connected_ = false, outage_ = false, closing_ = false, stop_ = false, readerDone_ = false;
  bool netStop_ = false;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  bool failedReads_ = false;
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
  std::string version_, versionSent_;
  std::mutex logM_;
  std::string lastLog_, fatal_;
  std::atomic<bool> fatalSet_{false};
};

void OnConnect(mosquitto*, void* w, int rc) { static_cast<Worker*>(w)->Connected(rc); }
void OnDisconnect(mosquitto*, void* w, int rc) { static_cast<Worker*>(w)->Disconnected(rc); }
void OnPublish(mosquitto*, void* w, int mid) { static_cast<Worker*>(w)->Published(mid); }
void OnLog(mosquitto*, void* w, int level, const char* text) { static_cast<Worker*>(w)->Logged(level, text); }

std::uint64_t Number(const std::string& name, const std::string& text, std::uint64_t max, std::uint64_t def) {
  if (text.empty()) return def;
  if (auto v = ParseNumber(text, max)) return *v;
  throw UsageError{name + " '" + text + "': expected 0 to " + std::to_string(max) + ", decimal or 0x hex"};
}

Config MakeConfig(const PublishSettings& s) {
  Config c;
  c.command = s.command;
  c.op = s.op;
  c.intervalMs = Number("--interval", s.interval, 86400000, 1000);
  c.count = Number("--count", s.count, UINT64_MAX, 0);
  c.reopen = s.reopen;
  if (s.broker.empty()) throw UsageError{"--broker is required: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"};
  c.broker = ParseBroker(s.broker);
  c.prefix = s.topicPrefix;
  while (!c.prefix.empty() && c.prefix.back() == '/') c.prefix.pop_back();
  if (c.prefix.empty() || c.prefix.find_first_of("+#") != std::string::npos || c.prefix.front() == '/')
    throw UsageError{"--topic-prefix '" + s.topicPrefix + "': expected topic levels without '+', '#' or a leading '/'"};
  for (unsigned char ch : c.prefix)
    if (ch < 0x20 || ch == 0x7F) throw UsageError{"--topic-prefix: control characters are not allowed"};
  c.qos = static_cast<int>(Number("--qos", s.qos, 2, 1));
  c.clientId = s.clientId;
  c.username = s.username;
  if (!s.passwordFile.empty()) {
    c.password = ReadPasswordFile(s.passwordFile);
    c.havePassword = true;
  } else if (const char* env = std::getenv(kPasswordEnv); env && *env) {
    c.password = env;
    c.havePassword = true;
  }
  if (c.havePassword && c.username.empty())
    throw UsageError{"a password needs --username"};
  c.cafile = s.cafile;
  c.certfile = s.certfile;
  c.keyfile = s.keyfile;
  if (!c.broker.tls && !(c.cafile.empty() && c.certfile.empty() && c.keyfile.empty()))
    throw UsageError{"--cafile, --certfile and --keyfile need an mqtts:// broker"};
  if (c.certfile.empty() != c.keyfile.empty()) throw UsageError{"--certfile and --keyfile go together"};
  for (const auto* f : {&c.cafile, &c.certfile, &c.keyfile})
    if (!f->empty() && ::access(f->c_str(), R_OK) != 0) throw UsageError{*f + ": " + std::strerror(errno)};
  c.spoolDir = s.spool;
  c.spoolMax = Number("--spool-max", s.spoolMax, UINT64_MAX, kDefaultSpoolMax);
  c.flushMs = Number("--flush-timeout", s.flushTimeout, 3600, 10) * 1000;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  c.host = TopicLevel(host);
  c.hubs = std::max<std::size_t>(1, s.ports.size());
  if (c.spoolMax / c.hubs < Spool::kMinBytes)
    throw UsageError{"--spool-max: at least " + std::to_string(Spool::kMinBytes) + " bytes per hub"};
  return c;
}

}  // namespace

void AddPublishOptions(CLI::App* p, PublishSettings& s) {
  p->add_option("--broker", s.broker, "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)");
  p->add_option("--port", s.ports, "A hub's serial port; repeat for several hubs, each read by a thread of its own");
  p->add_option("--interval", s.interval, "Ms from the start of one read to the next (default 1000)");
  p->add_option("--count", s.count, "Stop after N records per hub (default 0: until stopped)");
  p->add_flag("--reopen", s.reopen, "When a hub goes away, keep trying to open it again");
  p->add_option("--topic-prefix", s.topicPrefix, "Topics are PREFIX/HOST/HUB/READING")->capture_default_str();
  p->add_option("--qos", s.qos, "MQTT quality of service 0, 1 or 2 (default 1)");
  p->add_option("--client-id", s.clientId,
                "MQTT client id (default vantro-hub-HOST-HUB; with several hubs, -HUB is appended)");
  p->add_option("--username", s.username, "MQTT user name");
  p->add_option("--password-file", s.passwordFile,
                std::string("File whose first line is the password (else $") + kPasswordEnv + "; never an argument)");
  p->add_option("--cafile", s.cafile, "CA certificate(s) that sign the broker's (default: the system's)");
  p->add_option("--certfile", s.certfile, "Client certificate, for brokers that ask for one");
  p->add_option("--keyfile", s.keyfile, "The client certificate's key");
  p->add_option("--spool", s.spool, "Keep unsent records in DIR (one subdirectory per hub) across runs; "
                                    "default: in memory");
  p->add_option("--spool-max", s.spoolMax, "Bytes the spool may hold, divided evenly among the hubs (default 64 MiB); "
                                           "past it the oldest records are dropped, and a gap record says so");
  p->add_option("--flush-timeout", s.flushTimeout,
                "On a stop, seconds to wait for the broker to take what is left (default 10)");
}

namespace {

int Publish(const PublishSettings& s) {
  Config c;
  try {
    c = MakeConfig(s);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vantro-hub publish: %s\nRun with --help for more information.\n",
                 ForTerminal(e.what).c_str());
    NoteFailure(e.what);
    return 2;
  }
  const sigset_t stops = StopSignals();
  const int sigfd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    std::fprintf(stderr, "vantro-hub publish: signalfd: %s\n", std::strerror(errno));
    NoteFailure(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }
  // The variable the opens hand the port through exists from here on; the
  // named ports alone are listed, so a kit plugged in beside is not taken.
  if (!s.ports.empty()) {
    SelectPort(s.ports.front());
    setenv("VANTRO_SERIAL_SCAN", "0", 1);
  }
  WaitNote::Enable(false);
  mosquitto_lib_init();

  std::vector<std::unique_ptr<Worker>> workers;
  const std::vector<std::string> ports = s.ports.empty() ? std::vector<std::string>{""} : s.ports;
  bool ok = true;
  for (const auto& port : ports) {
    workers.push_back(std::make_unique<Worker>(c, port, HubName(port)));
    ok = ok && workers.back()->Setup() && workers.back()->OpenFirst();
    if (!ok) break;
  }
  for (std::size_t i = 0; ok && i < workers.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (TopicLevel(workers[i]->name()) == TopicLevel(workers[j]->name())) {
        std::fprintf(stderr, "vantro-hub publish: two hubs share the topic level %s: give each hub once\n",
                     ForTerminal(TopicLevel(workers[i]->name())).c_str());
        NoteFailure("two hubs share the topic level " + TopicLevel(workers[i]->name()) + ": give each hub once");
        ok = false;
      }
  if (!ok) {
    for (auto& w : workers) w->CloseFirst();
    workers.clear();
    mosquitto_lib_cleanup();
    ::close(sigfd);
    return 1;
  }
  for (auto& w : workers) w->Start();

  // Until a stop signal, every reader at its count, or a refusal.
  std::string fatal;
  bool signalled = false;
  for (;;) {
    pollfd p = {sigfd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      signalfd_siginfo si;
      while (::read(sigfd, &si, sizeof si) == sizeof si) {
      }
      signalled = true;
      break;
    }
    bool allDone = true;
    for (auto& w : workers) {
      if (fatal.empty()) fatal = w->fatal();
      allDone = allDone && w->readerDone();
    }
    if (!fatal.empty() || allDone) break;
  }
  for (auto& w : workers) w->StopReading();
  for (auto& w : workers) w->JoinReader();

  // What was read goes to the broker before the end, within the bound.
  const auto deadline = Clock::now() + std::chrono::milliseconds(fatal.empty() ? c.flushMs : 0);
  for (auto& w : workers) w->Flush(deadline);
  std::uint64_t left = 0, dropped = 0;
  bool failedReads = false;
  for (auto& w : workers) {
    left += w->Finish(deadline);
    dropped += w->dropped();
    failedReads = failedReads || w->anyFailed();
    if (fatal.empty()) fatal = w->fatal();
  }
  workers.clear();
  mosquitto_lib_cleanup();
  ::close(sigfd);

  if (!fatal.empty()) std::fprintf(stderr, "vantro-hub publish: %s\n", ForTerminal(fatal).c_str());
  if (!fatal.empty()) NoteFailure(fatal);
  if (left > 0) NoteFailure(std::to_string(left) + " records not sent");
  if (dropped > 0) NoteFailure(std::to_string(dropped) + " records dropped: the spool was full");
  if (failedReads) NoteFailure("a read failed (its record says why)");
  if (left > 0)
    std::fprintf(stderr, "vantro-hub publish: %llu records not sent%s\n", static_cast<unsigned long long>(left),
                 c.spoolDir.empty() ? " (lost: no --spool)" : ("; kept in " + c.spoolDir + " for the next run").c_str());
  if (dropped > 0)
    std::fprintf(stderr, "vantro-hub publish: %llu records dropped: the spool was full\n",
                 static_cast<unsigned long long>(dropped));
  (void)signalled;
  return (!fatal.empty() || left > 0 || dropped > 0 || failedReads) ? 1 : 0;
}

}  // namespace

int RunPublish(const PublishSettings& s) {
  const int rc = Publish(s);
  if (s.json && rc != 0) {
    // As every command ends a failure under --json: one object on stdout.
    Json j = Json::object();
    j["command"] = "publish";
    j["ok"] = false;
    j["error"] = FailureJson(Failure{rc == 2 ? "vantro-hub.UsageError" : "vantro-hub.PublishError",
                                     g_firstFailure, {}, nullptr, {}});
    std::printf("%s\n", JsonLine(j).c_str());
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace vantro::tools
