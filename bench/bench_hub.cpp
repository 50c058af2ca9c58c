// The hub layer: a register read against the same D2XX calls made directly,
// heap allocations of every hub command, HubOpen on the emulated hub, and a
// register read over a pseudo-terminal against a raw round trip of the same
// bytes on the same pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "VantroDll.h"
#include "bench_support.hpp"
#include "child_trace.hpp"
#include "emulator/hub_emulator.hpp"
#include "emulator/pty_server.hpp"
#include "protocol/hub.hpp"
#include "protocol/wire.hpp"
#include "device/ftd2xx.hpp"

namespace {

using namespace vantro::ftdi;
using vantro::testing::Call;
using vantro::testing::TestBackend;

constexpr std::uint32_t kUsbId = vantro::protocol::kHubUsbId;

// The handle this process has open on the first listed device.
FT_HANDLE OpenHandleOfFirstDevice() {
  DWORD n = 0;
  if (FT_CreateDeviceInfoList(&n) != FT_OK || n == 0) return nullptr;
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
  if (FT_GetDeviceInfoList(nodes.data(), &n) != FT_OK) return nullptr;
  return nodes[0].ftHandle;
}

struct HubRig {
  HubRig() {
    backend.SetRecording(false);
    dev = backend.AddDevice({kUsbId, vantro::protocol::kHubDescription});
    backend.SetModel(dev, std::make_shared<bench::FastDevice>());
    SetBackendsForTesting({&backend});
    ei = EiOpen(nullptr, 0);
    hub = HubOpen(nullptr, 0, ei);
    if (hub == nullptr) {
      error = std::string("HubOpen: ") + EiGetId(ei);
      return;
    }
    handle = OpenHandleOfFirstDevice();
    if (handle == nullptr) error = "no handle on the device";
  }
  // True with the benchmark skipped when the hub could not be opened (a busy
  // device-list lock, say): a skip, never an abort.
  bool Failed(benchmark::State& state) const {
    if (error.empty()) return false;
    state.SkipWithError(error.c_str());
    return true;
  }
  ~HubRig() {
    HubClose(hub, nullptr);
    EiClose(ei);
    SetBackendsForTesting({});
  }
  TestBackend backend;
  std::string error;
  int dev = -1;
  EI_ID ei = nullptr;
  HUB_ID hub = nullptr;
  FT_HANDLE handle = nullptr;
};

int DirectReadReg(FT_HANDLE h, std::uint16_t reg) {
  std::uint8_t pkt[vantro::wire::kHeaderSize];
  vantro::wire::EncodeCommand(pkt, vantro::hub::kDevAddr, vantro::hub::kCmdReadReg, vantro::hub::kReadRegPayload);
  std::uint8_t payload[vantro::hub::kReadRegPayload];
  vantro::wire::PutLe16(payload, reg);
  DWORD done = 0;
  if (FT_Purge(h, FT_PURGE_RX) != FT_OK) return -1;  // stale input is never a reply
  if (FT_Write(h, pkt, sizeof pkt, &done) != FT_OK || done != sizeof pkt) return -1;
  if (FT_Write(h, payload, sizeof payload, &done) != FT_OK || done != sizeof payload) return -1;
  std::uint8_t rh[vantro::wire::kHeaderSize], v = 0;
  if (FT_Read(h, rh, sizeof rh, &done) != FT_OK || done != sizeof rh) return -1;
  const vantro::wire::ReplyHeader head = vantro::wire::DecodeReply(rh);
  if (head.isError || head.length != 1) return -1;
  if (FT_Read(h, &v, 1, &done) != FT_OK || done != 1) return -1;
  return v;
}

// HubReadReg through the test backend against the same calls made directly.
void BM_HubReadReg(benchmark::State& state) {
  HubRig rig;
  if (rig.Failed(state)) return;
  bench::Interleave(
      state,
      [&] {
        if (HubReadReg(rig.hub, 0x123, rig.ei) < 0) std::abort();
      },
      [&] {
        if (DirectReadReg(rig.handle, 0x123) < 0) std::abort();
      });
}
BENCHMARK(BM_HubReadReg)->UseManualTime();

// Heap allocations of the six hub commands and HubGetVer, per command.
void BM_HubCommandAllocs(benchmark::State& state) {
  HubRig rig;
  if (rig.Failed(state)) return;
  std::uint8_t data[64], result[2], params[3] = {1, 2, 3}, config[3] = {4, 5, 6};
  char ver[256];
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = bench::ThreadAllocs();
    if (HubReadReg(rig.hub, 0x123, rig.ei) < 0 || HubWriteReg(rig.hub, 0x123, 0xAB, rig.ei) != 0 ||
        HubGetData(rig.hub, data, sizeof data, rig.ei) < 0 ||
        HubRssi(rig.hub, params, 4, result, sizeof result, rig.ei) != 0 || HubCal(rig.hub, 5, rig.ei) != 0 ||
        HubSetConfig(rig.hub, config, sizeof config, rig.ei) != 0 || HubGetVer(rig.hub, ver, sizeof ver, rig.ei) != 0) {
      std::abort();
    }
    allocs += bench::ThreadAllocs() - a0;
    calls += 7;
  }
  state.counters["allocs_per_cmd"] = static_cast<double>(allocs) / static_cast<double>(calls ? calls : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}
BENCHMARK(BM_HubCommandAllocs);

// HubOpen and HubClose on the emulated hub behind the test backend: time,
// and the device-layer calls one open makes (counted by the backend).
void BM_HubOpenEmulated(benchmark::State& state) {
  vantro::emu::HubEmulator emu;
  TestBackend backend;
  backend.SetRecording(false);
  const int dev = backend.AddDevice({kUsbId, vantro::protocol::kHubDescription});
  backend.SetModel(dev, std::make_shared<vantro::testing::PollingModel<vantro::emu::HubEmulator>>(emu));
  SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  std::uint64_t opens = 0, openCalls = 0, closeCalls = 0, reads = 0, writes = 0;
  for (auto _ : state) {
    const std::uint64_t c0 = backend.TotalCount(), r0 = backend.Count(Call::Read), w0 = backend.Count(Call::Write);
    HUB_ID hub = HubOpen(nullptr, 0, ei);
    if (hub == nullptr) {
      state.SkipWithError(EiGetId(ei));
      break;
    }
    const std::uint64_t c1 = backend.TotalCount();
    reads += backend.Count(Call::Read) - r0;
    writes += backend.Count(Call::Write) - w0;
    HubClose(hub, ei);
    openCalls += c1 - c0;
    closeCalls += backend.TotalCount() - c1;
    ++opens;
  }
  EiClose(ei);
  SetBackendsForTesting({});
  const double n = static_cast<double>(opens ? opens : 1);
  state.counters["d2xx_calls_open"] = static_cast<double>(openCalls) / n;
  state.counters["reads_open"] = static_cast<double>(reads) / n;
  state.counters["writes_open"] = static_cast<double>(writes) / n;
  state.counters["d2xx_calls_close"] = static_cast<double>(closeCalls) / n;
}
BENCHMARK(BM_HubOpenEmulated)->Unit(benchmark::kMicrosecond);

// HubOpen and HubClose over the pseudo-terminal.
void BM_HubOpenPty(benchmark::State& state) {
  bench::PtyRig rig;
  if (!rig.ok) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  for (auto _ : state) {
    HUB_ID hub = HubOpen(nullptr, 0, rig.ei);
    if (hub == nullptr) {
      state.SkipWithError(EiGetId(rig.ei));
      break;
    }
    HubClose(hub, rig.ei);
  }
}
BENCHMARK(BM_HubOpenPty)->Unit(benchmark::kMicrosecond);

using bench::kReadRegPacket;
using bench::kReadRegReply;

// HubReadReg over the pseudo-terminal against a raw write and read of the
// same bytes (6 out, 5 back) on a descriptor of the same pseudo-terminal.
// Only one side reads at a time, so each reply reaches the side that asked.
// Wall time (ratio) and the thread's CPU time (cpu_ratio) per round trip;
// then, in a traced child with a device that answers late, system calls
// per round trip: lib_calls and raw_calls.
void BM_HubReadRegPty(benchmark::State& state) {
  {
    bench::PtyRig rig;
    HUB_ID hub = rig.OpenHub(state);
    if (hub == nullptr) return;
    const int fd = rig.OpenRaw(0);
    if (fd < 0) {
      HubClose(hub, nullptr);
      state.SkipWithError("cannot open the pseudo-terminal");
      return;
    }
    std::uint8_t reply[kReadRegReply];
    bench::Interleave(
        state,
        [&] {
          if (HubReadReg(hub, 0x123, rig.ei) < 0) std::abort();
        },
        [&] {
          if (!bench::RawRoundTrip(fd, kReadRegPacket.data(), kReadRegPacket.size(), reply, sizeof reply)) std::abort();
        },
        16, true);
    ::close(fd);
    HubClose(hub, nullptr);
  }
  const bench::ChildRun run = bench::RunInChild([](bench::Child& child, std::string& why) {
    bench::PtyRig rig;
    HUB_ID hub = rig.ok ? HubOpen(nullptr, 0, rig.ei) : nullptr;
    const int fd = rig.OpenRaw(0);
    if (hub == nullptr || fd < 0) {
      why = "no hub on a pseudo-terminal";
      return false;
    }
    // Every reply 1 ms late, as from a real bridge (125 µs and more):
    // tracing slows this thread so much that otherwise each reply would be
    // there before the first read.
    rig.servers[0]->WithEmulator([](vantro::emu::HubEmulator& e) {
      vantro::emu::Fault late;
      late.kind = vantro::emu::Fault::Kind::Delay;
      late.delayMs = 1;
      late.every = 1;
      e.AddFault(late);
    });
    std::uint8_t reply[kReadRegReply];
    auto lib = [&] {
      if (HubReadReg(hub, 0x123, nullptr) < 0) std::abort();
    };
    auto raw = [&] {
      if (!bench::RawRoundTrip(fd, kReadRegPacket.data(), kReadRegPacket.size(), reply, sizeof reply)) std::abort();
    };
    lib();
    raw();
    if (child.Trace()) {
      child.Counted(50, lib);
      child.Counted(50, raw);
    }
    ::close(fd);
    HubClose(hub, nullptr);
    return true;
  });
  if (run.calls.size() == 2) {
    state.counters["lib_calls"] = run.calls[0];
    state.counters["raw_calls"] = run.calls[1];
  }
}
BENCHMARK(BM_HubReadRegPty)->UseManualTime()->Unit(benchmark::kMicrosecond);

// N threads, each on a hub of its own over its own pseudo-terminal, against
// N raw loops on the same pseudo-terminals, in phases of alternating
// order: total round trips per second of each (lib_per_s, raw_per_s) and
// the median of the phases' ratios (counter "ratio", goal >= 0.98).
void BM_OwnHubsPty(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::PtyRig rig(n);
  std::vector<HUB_ID> hubs;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    hubs.push_back(rig.OpenHub(state));
    fds.push_back(rig.OpenRaw(i));
    if (hubs.back() == nullptr || fds.back() < 0) break;
  }
  const bool ready = static_cast<int>(hubs.size()) == n && hubs.back() != nullptr && fds.back() >= 0;
  if (ready) {
    auto lib = [&](int t) {
      if (HubReadReg(hubs[static_cast<std::size_t>(t)], 0x123, nullptr) < 0) std::abort();
    };
    auto raw = [&](int t) {
      std::uint8_t reply[kReadRegReply];
      if (!bench::RawRoundTrip(fds[static_cast<std::size_t>(t)], kReadRegPacket.data(), kReadRegPacket.size(), reply,
                               sizeof reply)) {
        std::abort();
      }
    };
    const int ms = bench::ScaleMs();
    double libCalls = 0, rawCalls = 0;
    std::vector<double> ratios;
    bool libFirst = true;
    for (auto _ : state) {
      double l = 0, r = 0;
      if (libFirst) l = static_cast<double>(bench::RunThreads(n, ms, lib));
      r = static_cast<double>(bench::RunThreads(n, ms, raw));
      if (!libFirst) l = static_cast<double>(bench::RunThreads(n, ms, lib));
      libFirst = !libFirst;
      libCalls += l;
      rawCalls += r;
      if (r > 0) ratios.push_back(l / r);
    }
    const double secs = ms / 1e3 * static_cast<double>(state.iterations());
    state.counters["lib_per_s"] = libCalls / secs;
    state.counters["raw_per_s"] = rawCalls / secs;
    state.counters["ratio"] = bench::Median(ratios);
  } else if (!state.error_occurred()) {
    state.SkipWithError("cannot open the pseudo-terminals");
  }
  for (HUB_ID h : hubs) HubClose(h, nullptr);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}
BENCHMARK(BM_OwnHubsPty)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(6)->Unit(benchmark::kMillisecond);

// N threads sharing one hub over the pseudo-terminal: total throughput
// against one thread's (counter "shared"), where each transaction waits for
// real I/O as it would on a device.
void BM_SharedHubPty(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::PtyRig rig;
  HUB_ID hub = rig.OpenHub(state);
  if (hub == nullptr) return;
  auto work = [&](int) {
    if (HubReadReg(hub, 0x123, nullptr) < 0) std::abort();
  };
  const int ms = bench::ScaleMs();
  const bench::ThreadCounts c = bench::MeasureThreads(state, n, ms, work, nullptr);
  HubClose(hub, nullptr);
  state.counters["one_thread_per_s"] = c.OnePerSecond(ms, state);
  state.counters["shared"] = c.multi / c.single;
}
BENCHMARK(BM_SharedHubPty)->Arg(2)->Arg(4)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
