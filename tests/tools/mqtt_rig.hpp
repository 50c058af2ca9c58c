// Debian's mosquitto for the publisher's tests: a broker of the test's own
// on a free port with its own configuration, stopped by its process id, and
// a subscriber (mosquitto_sub) writing what it receives to a file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hubsim_fixture.hpp"

namespace vantro::testing {

inline const char* kMosquitto = "/usr/sbin/mosquitto";
inline const char* kMosquittoSub = "/usr/bin/mosquitto_sub";
inline const char* kMosquittoPub = "/usr/bin/mosquitto_pub";

inline bool HaveMosquitto() {
  return ::access(kMosquitto, X_OK) == 0 && ::access(kMosquittoSub, X_OK) == 0 &&
         ::access(kMosquittoPub, X_OK) == 0;
}

// A port nothing listens on now (the kernel's choice).
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits up to `ms` for pred(), polling.
template <typename Pred>
bool WaitFor(int ms, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Broker {
 public:
  // `extra` is added to the configuration; the plain listener is `port()`.
  Broker(const std::string& dir, const std::string& extra = "allow_anonymous true\n")
      : dir_(dir), port_(FreePort()) {
    // As root it would switch to its own user, who cannot write here.
    std::ofstream(dir_ + "/mosquitto.conf") << (::geteuid() == 0 ? "user root\n" : "")
                                            << "per_listener_settings false\n"
                                            << "persistence true\npersistence_location " << dir_ << "/\n"
                                            // Room for all a test sends while its subscriber is away.
                                            << "max_queued_messages 1000000\n"
                                            << "log_dest file " << dir_ << "/mosquitto.log\n"
                                            << "listener " << port_ << " 127.0.0.1\n"
                                            << extra;
  }
  ~Broker() { Stop(); }

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  // Starts it and waits until it accepts connections.
  bool Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"});
    return child_->pid() > 0 && WaitFor(10000, [&] { return Accepts(port_); });
  }
  // SIGTERM by pid (it saves its sessions), and reaped.
  void Stop() {
    if (child_) child_->Terminate();
    child_.reset();
  }
  bool Restart(int downMs) {
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
    return Start();
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Child> child_;
};

// mosquitto_sub with a session the broker keeps (it gets what was sent
// while it was away), each message "topic payload" on a line of `file`.
class Subscriber {
 public:
  Subscriber(const Broker& b, const std::string& file, const std::string& topic, const std::string& id)
      : file_(file), port_(b.port()), topic_(topic) {
    const std::string cmd = std::string("exec ") + kMosquittoSub + " -h 127.0.0.1 -p " + std::to_string(port_) +
                            " -q 1 -c -i " + id + " -v -t '" + topic + "' -t 'probe/" + id + "' >> '" + file + "'";
    child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", cmd});
    probe_ = "probe/" + id;
  }
  ~Subscriber() { Stop(); }
  void Stop() {
    if (child_) child_->Terminate();
    child_.reset();
  }
  // Publishes probes until one comes back: the subscription is in place.
  bool Ready() {
    return WaitFor(10000, [&] {
      Run({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", probe_, "-m", "x"}, 5000);
      return WaitFor(300, [&] { return Slurp(file_).find(probe_ + " x") != std::string::npos; });
    });
  }
  std::string Text() const { return Slurp(file_); }

 private:
  std::string file_;
  int port_;
  std::string topic_, probe_;
  std::unique_ptr<Child> child_;
};

// What a subscriber received, per topic: the payloads in order.
inline std::map<std::string, std::vector<std::string>> ByTopic(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)].push_back(line.substr(sp + 1));
  }
  return out;
}

// The readings of one topic: sequence numbers in arrival order, and gap
// records.
struct Stream {
  std::vector<std::uint64_t> seqs;
  std::vector<nlohmann::json> gaps;
  std::uint64_t duplicates() const { return seqs.size() - std::set<std::uint64_t>(seqs.begin(), seqs.end()).size(); }
  // Every number from 1 to n, at least once.
  bool Complete(std::uint64_t n) const {
    const std::set<std::uint64_t> s(seqs.begin(), seqs.end());
    return s.size() == n && (n == 0 || (*s.begin() == 1 && *s.rbegin() == n));
  }
};

inline Stream Readings(const std::vector<std::string>& payloads) {
  Stream s;
  for (const auto& p : payloads) {
    const auto j = nlohmann::json::parse(p, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("gap")) s.gaps.push_back(j);
    else if (j.contains("seq")) s.seqs.push_back(j["seq"].get<std::uint64_t>());
  }
  return s;
}

}  // namespace vantro::testing
