// vantro-hub trace in front of a vantro-hubsim, each in a process of its
// own, links in a scratch directory: clients talk to proxy(), the trace to
// the simulator's hub link.
#pragma once

#include <signal.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hubsim_fixture.hpp"
#include "subprocess.hpp"

namespace vantro::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TraceSession {
 public:
  // Starts the simulator (simArgs) and the trace (traceArgs after
  // `trace --link PROXY`); ok() tells whether both came up. `serve`, when
  // given, puts the simulator's terminal behind a server of its own and
  // returns the --port the trace takes instead of the simulator's link.
  TraceSession(const std::string& dir, std::vector<std::string> simArgs, std::vector<std::string> traceArgs,
               const std::function<std::string(const std::string& pty)>& serve = {})
      : hub_(dir + "/hub"), proxy_(dir + "/proxy") {
    sim_ = std::make_unique<SimProcess>(hub_, std::move(simArgs));
    if (sim_->pty().empty()) return;
    const std::string real = serve ? serve(sim_->pty()) : hub_;
    if (real.empty()) return;
    std::vector<std::string> args = {VANTRO_HUB_PATH, "--port", real, "trace", "--link", proxy_};
    args.insert(args.end(), traceArgs.begin(), traceArgs.end());
    trace_ = std::make_unique<Child>(args);
    std::string line;
    if (trace_->pid() <= 0 || !trace_->ReadLine(line, 10000)) return;
    ok_ = PortsSetting(line) == proxy_ + "|3A170C42|QX4031X Hub";
  }
  bool ok() const { return ok_; }
  const std::string& proxy() const { return proxy_; }
  pid_t tracePid() const { return trace_ ? trace_->pid() : -1; }

  // The client through the proxy.
  RunResult Client(std::vector<std::string> args, int timeoutMs = 30000) const {
    args.insert(args.begin(), {VANTRO_HUB_PATH, "--port", proxy_});
    return Run(args, timeoutMs);
  }

  // SIGTERM to the trace; its whole stdout after the first line.
  RunResult Stop() {
    if (!trace_ || trace_->pid() <= 0) return {};
    ::kill(trace_->pid(), SIGTERM);
    RunResult r = trace_->Wait(10000);
    sim_->Stop();
    return r;
  }

 private:
  std::string hub_, proxy_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<Child> trace_;
  bool ok_ = false;
};

inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> v;
  for (const auto& l : Lines(text)) v.push_back(nlohmann::json::parse(l, nullptr, false));
  return v;
}

}  // namespace vantro::testing
