// Runs the tools as child processes with bounded waits: a hung tool shows as
// a failed test, never as a hung one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vantro::testing {

struct RunResult {
  int exitCode = -1;  // -1 when killed or timed out
  bool timedOut = false;
  std::string out, err;
};

class Child {
 public:
  // Starts argv[0] with stdout and stderr on pipes. pid() is -1 on failure.
  explicit Child(const std::vector<std::string>& argv) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return;
    if (::pipe2(e, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    out_ = o[0];
    err_ = e[0];
    pid_ = pid;
  }
  ~Child() {
    Kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Reads stdout up to the first newline, within timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return true;
      }
      const int left = Left(deadline);
      if (left <= 0) return false;
      pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      outBuf_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Collects both pipes until the child ends or the deadline passes (then
  // the child is killed).
  RunResult Wait(int timeoutMs) {
    RunResult r;
    r.out = std::move(outBuf_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = out_ >= 0, errOpen = err_ >= 0;
    while (outOpen || errOpen) {
      const int left = Left(deadline);
      if (left <= 0) {
        r.timedOut = true;
        break;
      }
      pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
      if (::poll(p, 2, left) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        else (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (r.timedOut) Kill();
    r.exitCode = Reap(deadline);
    return r;
  }

  // SIGTERM, then SIGKILL if it has not ended within 3 s. Idempotent.
  void Terminate() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    lastExit_ = Reap(deadline);
  }
  int lastExit() const { return lastExit_; }

 private:
  static int Left(std::chrono::steady_clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  }
  // Waits for the child until the deadline, then kills it.
  int Reap(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return -1;
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (w < 0) {
        pid_ = -1;
        return -1;
      }
      if (Left(deadline) <= 0) {
        Kill();
        return -1;
      }
      ::usleep(5000);
    }
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);  // SIGKILL cannot be ignored: this returns
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_;
  int lastExit_ = -1;
};

// POSIX extended regular expression search (std::regex trips GCC's
// sanitizer builds with false warnings).
inline bool Contains(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// The value of vantro-hubsim's first line, VANTRO_SERIAL_PORTS='...' (a
// POSIX shell's single quotes, ' written as '\''); "" when it is not that.
inline std::string PortsSetting(const std::string& line) {
  const std::string prefix = "VANTRO_SERIAL_PORTS=";
  if (line.rfind(prefix, 0) != 0) return "";
  std::string v;
  bool quoted = false;
  for (std::size_t i = prefix.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' ) quoted = !quoted;
    else if (!quoted && c == '\\' && i + 1 < line.size()) v += line[++i];
    else if (!quoted && (c == ' ' || c == '\t')) return "";
    else v += c;
  }
  return quoted ? "" : v;
}

inline RunResult Run(const std::vector<std::string>& argv, int timeoutMs = 30000) {
  Child c(argv);
  if (c.pid() <= 0) return {};
  return c.Wait(timeoutMs);
}

}  // namespace vantro::testing
