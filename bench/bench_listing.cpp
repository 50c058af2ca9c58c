// Listing cost against the number of terminals the system shows. In a
// child with a private mount namespace, /sys/class/tty is replaced by N
// entries (links to the system's own virtual terminals); there the device
// list, the old whole-tty walk (libserialport, as the serial backend used
// to list) and HubOpen + HubClose over a pseudo-terminal named in
// VANTRO_SERIAL_PORTS are timed, then their system calls counted.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef VANTRO_BENCH_HAVE_SERIALPORT
#include <libserialport.h>
#endif

#include "VantroDll.h"
#include "bench_support.hpp"
#include "child_trace.hpp"
#include "private_shm.hpp"
#include "emulator/pty_server.hpp"
#include "device/ftd2xx.hpp"

namespace {

using namespace vantro::ftdi;

// A mount namespace of this process's own (a user namespace too when not
// root), with `n` entries in a fresh /sys/class/tty.
bool FakeTerminals(int n, std::string& why) {
  std::vector<std::string> targets;
  if (DIR* d = ::opendir("/sys/devices/virtual/tty")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') targets.push_back(e->d_name);
    }
    ::closedir(d);
  }
  if (targets.empty()) {
    why = "no /sys/devices/virtual/tty";
    return false;
  }
  if (!vantro::test::EnterPrivateMounts(&why)) return false;
  if (::mount("tmpfs", "/sys/class/tty", "tmpfs", 0, "size=1m") != 0) {
    why = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const std::string& t = targets[static_cast<std::size_t>(i) % targets.size()];
    const std::string link = "/sys/class/tty/tty" + std::to_string(1000 + i);
    if (::symlink(("../../devices/virtual/tty/" + t).c_str(), link.c_str()) != 0) {
      why = std::string("symlink: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int TerminalsShown() {
  int n = 0;
  if (DIR* d = ::opendir("/sys/class/tty")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

void DeviceList() {
  DWORD n = 0;
  if (FT_CreateDeviceInfoList(&n) != FT_OK || n != 1) std::abort();
}

#ifdef VANTRO_BENCH_HAVE_SERIALPORT
// What the serial backend's listing did before: every tty, and the USB
// details of the USB ones.
void WholeTtyWalk() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return;
  for (sp_port** p = ports; *p != nullptr; ++p) {
    if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
    int a = 0, b = 0;
    sp_get_port_usb_vid_pid(*p, &a, &b);
    sp_get_port_usb_bus_address(*p, &a, &b);
    benchmark::DoNotOptimize(sp_get_port_usb_product(*p));
    benchmark::DoNotOptimize(sp_get_port_usb_serial(*p));
  }
  sp_free_port_list(ports);
}
#endif

// Median µs per call over `reps` calls.
template <class F>
double MicrosPerCall(int reps, F f) {
  std::vector<double> us;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = bench::Clock::now();
    f();
    us.push_back(bench::Ns(bench::Clock::now() - t0) / 1e3);
  }
  std::nth_element(us.begin(), us.begin() + reps / 2, us.end());
  return us[static_cast<std::size_t>(reps / 2)];
}

// Figures: terminals shown, then µs per call of the device list, the whole
// tty walk and HubOpen + HubClose; counts in the same order.
void BM_ListingTerminals(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  bench::ChildRun run;
  for (auto _ : state) {
    run = bench::RunInChild([&](bench::Child& child, std::string& why) {
      std::string fakeWhy;
      const bool fake = FakeTerminals(terminals, fakeWhy);
      vantro::emu::PtyServer server;
      if (!server.Start(&why)) return false;
      const std::string ports = server.SlavePath() + "|3A170C42|QX4031X Hub";
      ::setenv("VANTRO_BACKENDS", "serial", 1);
      ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
      EI_ID ei = EiOpen(nullptr, 0);
      auto openClose = [&] {
        HUB_ID hub = HubOpen(nullptr, 0, ei);
        if (hub == nullptr) std::abort();
        HubClose(hub, ei);
      };
      auto walk = [] {
#ifdef VANTRO_BENCH_HAVE_SERIALPORT
        WholeTtyWalk();
#endif
      };
      const int reps = 50;
      DeviceList();  // warm
      openClose();
      child.Figure(TerminalsShown());
      child.Figure(MicrosPerCall(reps, DeviceList));
      child.Figure(MicrosPerCall(reps, walk));
      child.Figure(MicrosPerCall(reps, openClose));
      if (child.Trace()) {
        child.Counted(5, DeviceList);
        child.Counted(5, walk);
        child.Counted(5, openClose);
      }
      EiClose(ei);
      server.Stop();
      if (!fake) why = "this system's own terminals (" + fakeWhy + ")";
      return true;
    });
  }
  if (!run.ok || run.figures.size() != 4) {
    state.SkipWithError(run.why.empty() ? "child failed" : run.why.c_str());
    return;
  }
  state.SetLabel(run.why);
  state.counters["terminals"] = run.figures[0];
  state.counters["list_us"] = run.figures[1];
#ifdef VANTRO_BENCH_HAVE_SERIALPORT
  state.counters["old_walk_us"] = run.figures[2];
#endif
  state.counters["open_close_us"] = run.figures[3];
  if (run.calls.size() == 3) {
    state.counters["list_calls"] = run.calls[0];
#ifdef VANTRO_BENCH_HAVE_SERIALPORT
    state.counters["old_walk_calls"] = run.calls[1];
#endif
    state.counters["open_close_calls"] = run.calls[2];
  }
}
BENCHMARK(BM_ListingTerminals)->Arg(10)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
