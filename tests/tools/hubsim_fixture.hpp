// A vantro-hubsim process with its pseudo-terminal reachable through a link
// in a scratch directory, for tests that run the client against it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace vantro::testing {

struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/vantro-test-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
    ::chmod(path.c_str(), 0755);  // tests may run the client as another user
  }
  ~ScratchDir() {
    if (!path.empty()) {
      const std::string cmd = "rm -rf '" + path + "'";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// Starts vantro-hubsim --link LINK plus `args`; pty() is the terminal the
// link names, "" when the simulator did not come up.
class SimProcess {
 public:
  SimProcess(const std::string& link, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {VANTRO_HUBSIM_PATH, "--link", link});
    child_ = std::make_unique<Child>(args);
    std::string line;
    if (child_->pid() <= 0 || !child_->ReadLine(line, 10000)) return;
    if (PortsSetting(line) != link + "|3A170C42|QX4031X Hub") return;
    char target[256] = {};
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0) pty_ = target;
  }
  const std::string& pty() const { return pty_; }
  pid_t pid() const { return child_->pid(); }
  // SIGTERM and reap: the other end of the terminal goes away, as an
  // unplugged kit's does.
  int Stop() {
    child_->Terminate();
    return child_->lastExit();
  }

 private:
  std::unique_ptr<Child> child_;
  std::string pty_;
};

}  // namespace vantro::testing
