// vantro-hub serve: the dashboard's API without the HTTP server around it,
// so that its routes, checks and hub handling can be tested on their own.
// Every request passes Gate (Host, Origin, token, rate) before Route.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/client.hpp"

namespace vantro::tools::serve {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::map<std::string, std::string> query;
  std::function<std::string(const std::string&)> header;  // "" when absent
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

// An error response: {"error": {"id", "message", "args"[, "ports"]}}.
Response Error(int status, const Failure& f);
Response Error(int status, const std::string& id, const std::string& message);

// Constant-time comparison, so that a wrong token's timing tells nothing.
bool SameSecret(const std::string& a, const std::string& b);

// 64 hex digits from the kernel's random source; "" when it fails.
std::string RandomToken();

// A token bucket: `rate` per second, at most `burst` at once.
class RateLimit {
 public:
  RateLimit(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool Take();

 private:
  std::mutex mutex_;
  double rate_, burst_, tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The request checks that come before any route.
class Gate {
 public:
  // `hosts`: the Host values accepted ("127.0.0.1:8731", ...); an Origin
  // must be "http://" and one of them.
  Gate(std::string token, std::vector<std::string> hosts);
  // nullopt: go on. `api` requests need the token as well.
  std::optional<Response> Check(const Request& r, bool api);
  const std::vector<std::string>& Hosts() const { return hosts_; }

 private:
  std::string token_;
  std::vector<std::string> hosts_;
  RateLimit requests_{200, 400};
  RateLimit refusals_{5, 20};  // wrong or missing tokens: guessing stays slow
};

// Host names that reach this machine only.
bool IsLoopbackHost(const std::string& host);

// What one poll of a hub reads, and how often.
struct PollSettings {
  std::uint32_t intervalMs = 500;
  std::uint16_t reg = 0x0010;
  std::array<std::uint8_t, 4> rssi = {1, 2, 3, 4};  // P0 P1 P2 PBYTE
  bool paused = false;
};

// One record, as watch writes them (time, elapsed, seq, command, ok, the
// command's fields, error).
struct Record {
  std::string line;  // the JSON line, without its newline
  std::size_t bytes() const { return line.size() + 64; }
};

// The events a page follows: each with a number, kept in a bounded ring.
class EventLog {
 public:
  explicit EventLog(std::size_t keep = 4096, std::chrono::milliseconds gather = std::chrono::milliseconds(40))
      : keep_(keep), gather_(gather) {}
  void Push(const std::string& type, const Json& data);
  // Events after `after` (next: the number to pass next time), waiting up
  // to `wait` for one. False when closed.
  bool Wait(std::uint64_t after, std::chrono::milliseconds wait, std::vector<std::string>* out, std::uint64_t* next);
  std::uint64_t Last();
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::string>> events_;
  std::uint64_t last_ = 0;
  std::size_t keep_;
  std::chrono::milliseconds gather_;
  bool closed_ = false;
};

struct HubSlot;

struct DashboardOptions {
  std::vector<std::string> ports;  // one hub each; empty: the one the settings find
  std::size_t recordBytes = 32u << 20;  // per hub; the oldest go first
  std::size_t maxHubs = 16;
  std::chrono::milliseconds reopenEvery{1000};
};

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions o);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Starts a poller per hub.
  void Start();
  void Stop();

  // The API, after Gate.
  Response Route(const Request& r);
  EventLog& Events() { return events_; }

 private:
  Response AddHub(const std::string& port);
  Response Devices();
  HubSlot* Find(const std::string& id);
  void Poll(HubSlot& s);

  DashboardOptions opts_;
  EventLog events_;
  std::mutex hubsMutex_;
  std::vector<std::unique_ptr<HubSlot>> hubs_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool started_ = false;
};

}  // namespace vantro::tools::serve
