// ser2net started by a test or benchmark of its own: a generated
// configuration on free localhost ports, the process stopped by its pid.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/subprocess.hpp"

namespace vantro::testing {

// The ser2net program on PATH or in the sbin directories; "" when missing.
inline std::string FindSer2net() {
  const char* path = std::getenv("PATH");
  const std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/local/sbin:/sbin";
  std::size_t pos = 0;
  for (;;) {
    const auto colon = dirs.find(':', pos);
    const std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    const std::string exe = dir + "/ser2net";
    if (!dir.empty() && ::access(exe.c_str(), X_OK) == 0) return exe;
    if (colon == std::string::npos) return "";
    pos = colon + 1;
  }
}

// A socket bound to 127.0.0.1:port (0: any), or -1. Connections of an
// earlier server in TIME_WAIT do not keep it out; a listening socket does.
inline int BindLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A localhost port that nobody uses now.
inline int FreePort() {
  const int fd = BindLocal(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Someone listens on the port; told without connecting, since a connection
// would make ser2net open the device.
inline bool Listening(int port) {
  const int fd = BindLocal(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

struct Ser2netPort {
  std::string pty;
  bool telnet = false;  // telnet with COM-PORT, or raw
  int port = 0;
  // ser2net's default: after a byte from the device it waits about two
  // characters' time (at least 1 ms) for more before sending.
  bool chardelay = true;
  bool kickolduser = false;  // a new client takes the port from the one before
  bool enabled = true;       // `enable: off`: configured, but ser2net does not listen
  std::string remaddr{};     // ser2net's remaddr: the only clients it takes ("" any)
};

class Ser2net {
 public:
  Ser2net() = default;
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  ~Ser2net() {
    Stop();
    if (!dir_.empty()) {
      std::remove((dir_ + "/ser2net.yaml").c_str());
      ::rmdir(dir_.c_str());
    }
  }

  // Serves each pseudo-terminal on its 127.0.0.1 port; true once ser2net
  // listens on all the enabled ones (within 5 s).
  bool Start(const std::string& exe, const std::vector<Ser2netPort>& ports, std::string* why) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/vantro-net-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return *why = "mkdtemp failed", false;
      dir_ = tmpl;
    }
    const std::string config = dir_ + "/ser2net.yaml";
    {
      std::ofstream f(config);
      f << "%YAML 1.1\n---\n";
      int n = 0;
      for (const Ser2netPort& p : ports) {
        f << "connection: &hub" << n++ << "\n"
          << "  accepter: " << (p.telnet ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << p.port << "\n"
          << "  connector: serialdev," << p.pty << ",9600n81,local\n";
        if (!p.enabled) f << "  enable: off\n";
        f << "  options:\n    chardelay: " << (p.chardelay ? "true" : "false") << "\n"
          << "    kickolduser: " << (p.kickolduser ? "true" : "false") << "\n";
        if (!p.remaddr.empty()) f << "    remaddr: " << p.remaddr << "\n";
      }
    }
    // -n: in the foreground; -u: no UUCP lock files in /var/lock.
    child_ = std::make_unique<Child>(std::vector<std::string>{exe, "-n", "-u", "-c", config});
    if (child_->pid() <= 0) return *why = "cannot start " + exe, false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const Ser2netPort& p : ports) {
      while (p.enabled && !Listening(p.port)) {
        if (std::chrono::steady_clock::now() > deadline) {
          return *why = "ser2net did not listen on " + std::to_string(p.port), false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }

  // SIGKILL by pid: ser2net does not end on SIGTERM while it serves.
  void Stop() { child_.reset(); }

  // Stops or resumes it (SIGSTOP, SIGCONT): a server that stops reading.
  bool Pause(bool on) { return child_ != nullptr && child_->pid() > 0 && ::kill(child_->pid(), on ? SIGSTOP : SIGCONT) == 0; }

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace vantro::testing
