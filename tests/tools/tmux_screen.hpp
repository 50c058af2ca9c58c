// A terminal as a person sees it: a tmux server of the test's own, its
// screen read with capture-pane, keys sent with send-keys.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "subprocess.hpp"

namespace vantro::testing {

inline std::string Tmux() {
  for (const char* p : {"/usr/bin/tmux", "/bin/tmux", "/usr/local/bin/tmux"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A tmux server of our own (private socket) running one shell command.
class Screen {
 public:
  Screen(const std::string& tmux, const std::string& dir, const std::string& command, int rows = 30)
      : tmux_(tmux), socket_(dir + "/tmux" + std::to_string(++count_) + ".sock") {
    ok_ = Run({tmux_, "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", std::to_string(rows), "-e",
               "LANG=C.UTF-8", "-e", "LC_ALL=C.UTF-8", command},
              10000)
              .exitCode == 0;
  }
  ~Screen() { Run({tmux_, "-S", socket_, "kill-server"}, 10000); }
  bool ok() const { return ok_; }
  std::string Capture() { return Run({tmux_, "-S", socket_, "capture-pane", "-p"}, 10000).out; }
  void Keys(const std::string& keys) { Run({tmux_, "-S", socket_, "send-keys", keys}, 10000); }
  // Polls the screen until `pattern` shows, within timeoutMs.
  bool WaitFor(const std::string& pattern, int timeoutMs, std::string* screen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      *screen = Capture();
      if (Contains(*screen, pattern)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  // A server of its own for each screen: one that is ending may still hold
  // its socket.
  static inline int count_ = 0;
  std::string tmux_, socket_;
  bool ok_ = false;
};

}  // namespace vantro::testing
