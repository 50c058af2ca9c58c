// HubReadReg through vantro-hub trace against HubReadReg straight to the
// same kind of emulated hub, both over pseudo-terminals, interleaved: what
// the proxy adds to a round trip (ratio = through the proxy / direct).
// Argument: the hubs' reply rate in baud (0: a reply at once, the worst
// case for the ratio; 115200 and 9600 as on a serial line).
// BM_HubReadRegPtyForward puts the bare forwarder (pty_forward.c) where the
// trace was: the floor of any proxy with a terminal on each side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "bench_support.hpp"

extern char** environ;

namespace {

// The proxy as a process of its own, its log (text, as on a terminal) going
// to /dev/null; stopped by SIGTERM, killed after 3 s.
class Proxy {
 public:
  Proxy(std::vector<std::string> args, const std::string& link) : link_(link) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits at most 5 s for the link.
  bool Ready() const {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      if (::lstat(link_.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string link_;
  pid_t pid_ = -1;
};

// The hubs' rate from the argument; `args` starts the proxy in front of
// the terminal it is given, with its link at the path it is given.
void ThroughProxy(benchmark::State& state,
                  const std::function<std::vector<std::string>(const std::string&, const std::string&)>& args) {
  bench::PtyRig rig(2);
  if (!rig.ok) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const auto baud = static_cast<std::uint32_t>(state.range(0));
  for (auto& s : rig.servers) s->WithEmulator([baud](vantro::emu::HubEmulator& e) { e.SetBaud(baud); });
  char dir[] = "/tmp/vantro-bench-trace-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string link = std::string(dir) + "/proxy";
  {
    Proxy proxy(args(rig.servers[1]->SlavePath(), link), link);
    if (!proxy.Ready()) {
      state.SkipWithError("the proxy did not come up");
    } else {
      // The direct hub first, then the one behind the proxy.
      const std::string ports =
          rig.servers[0]->SlavePath() + "|3A170C42|QX4031X Hub;" + link + "|3A170C42|QX4031X Hub";
      ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
      HUB_ID direct = rig.OpenHub(state);
      HUB_ID traced = direct ? rig.OpenHub(state) : nullptr;
      if (direct && traced) {
        bench::Interleave(
            state,
            [&] {
              if (HubReadReg(traced, 0x123, rig.ei) < 0) std::abort();
            },
            [&] {
              if (HubReadReg(direct, 0x123, rig.ei) < 0) std::abort();
            },
            16);
      }
      if (traced) HubClose(traced, nullptr);
      if (direct) HubClose(direct, nullptr);
    }
  }
  ::unlink(link.c_str());
  ::rmdir(dir);
}

void BM_HubReadRegTrace(benchmark::State& state) {
#ifndef VANTRO_HUB_PATH
  state.SkipWithError("vantro-hub is not built");
#else
  ThroughProxy(state, [](const std::string& real, const std::string& link) {
    return std::vector<std::string>{VANTRO_HUB_PATH, "--port", real, "trace", "--link", link};
  });
#endif
}
BENCHMARK(BM_HubReadRegTrace)->Arg(0)->Arg(115200)->Arg(9600)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HubReadRegPtyForward(benchmark::State& state) {
#ifndef VANTRO_PTY_FORWARD_PATH
  state.SkipWithError("vantro_pty_forward is not built");
#else
  ThroughProxy(state, [](const std::string& real, const std::string& link) {
    return std::vector<std::string>{VANTRO_PTY_FORWARD_PATH, real, link};
  });
#endif
}
BENCHMARK(BM_HubReadRegPtyForward)->Arg(0)->Arg(115200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
