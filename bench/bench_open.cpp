// HubOpen + HubClose with the default backends (VANTRO_BACKENDS unset: the
// usb backend lists beside the serial one, whose VANTRO_SERIAL_PORTS names
// an emulated hub on a pseudo-terminal), against the least any program does
// for the same: open that pseudo-terminal, raw mode, one version query and
// its reply, close. Wall time in interleaved batches (ratio) and the calling
// thread's CPU time (cpu_ratio); then system calls per call of each in a
// traced child (lib_calls, raw_calls: the child's main thread, which is
// every thread the library has, since it starts none).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "child_trace.hpp"

namespace {

// Reads exactly `n` bytes, each wait bounded by 1 s.
bool ReadExact(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) return false;
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Open, raw mode, the version query (command 123) and its whole reply, close.
bool RawOpenAndVersion(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  bool ok = ::tcgetattr(fd, &t) == 0;
  ::cfmakeraw(&t);
  ok = ok && ::tcsetattr(fd, TCSANOW, &t) == 0;
  std::array<std::uint8_t, vantro::wire::kHeaderSize> cmd{};
  vantro::wire::EncodeCommand(cmd.data(), vantro::hub::kDevAddr, vantro::wire::kCmdGetDevVer, 0);
  ok = ok && ::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size());
  std::array<std::uint8_t, vantro::wire::kHeaderSize + 512> reply{};
  ok = ok && ReadExact(fd, reply.data(), vantro::wire::kHeaderSize);
  const std::size_t body = vantro::wire::GetLe16(reply.data() + 2);
  ok = ok && body <= reply.size() - vantro::wire::kHeaderSize &&
       ReadExact(fd, reply.data() + vantro::wire::kHeaderSize, body);
  ::close(fd);
  return ok;
}

void BM_HubOpenDefaultBackends(benchmark::State& state) {
  {
    bench::PtyRig rig;
    if (!rig.ok) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    ::unsetenv("VANTRO_BACKENDS");
    const std::string path = rig.servers[0]->SlavePath();
    bench::Interleave(
        state,
        [&] {
          HUB_ID hub = HubOpen(nullptr, 0, rig.ei);
          if (hub == nullptr) std::abort();
          HubClose(hub, rig.ei);
        },
        [&] {
          if (!RawOpenAndVersion(path)) std::abort();
        },
        8, true);
  }
  const bench::ChildRun run = bench::RunInChild([](bench::Child& child, std::string& why) {
    bench::PtyRig rig;
    if (!rig.ok) {
      why = "no pseudo-terminal";
      return false;
    }
    ::unsetenv("VANTRO_BACKENDS");
    const std::string path = rig.servers[0]->SlavePath();
    auto lib = [&] {
      HUB_ID hub = HubOpen(nullptr, 0, rig.ei);
      if (hub == nullptr) std::abort();
      HubClose(hub, rig.ei);
    };
    auto raw = [&] {
      if (!RawOpenAndVersion(path)) std::abort();
    };
    lib();
    raw();
    if (child.Trace()) {
      child.Counted(10, lib);
      child.Counted(10, raw);
    }
    return true;
  });
  if (run.calls.size() == 2) {
    state.counters["lib_calls"] = run.calls[0];
    state.counters["raw_calls"] = run.calls[1];
  }
}
BENCHMARK(BM_HubOpenDefaultBackends)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
