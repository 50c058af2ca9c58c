// The hub layer: a register read against the same D2XX calls made directly,
// heap allocations of every hub command, HubOpen on the emulated hub, and a
// register read over a pseudo-terminal against a raw round trip of the same
// bytes on the same pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "VantroDll.h"
#include "bench_support.hpp"
#include "emulator/hub_emulator.hpp"
#include "emulator/pty_server.hpp"
#include "hub/commands.hpp"
#include "pcom/wire.hpp"
#include "platform/ftd2xx.hpp"

namespace {

using namespace vantro::ftdi;
using vantro::testing::Call;
using vantro::testing::TestBackend;

constexpr std::uint32_t kUsbId = 0x3A170C42;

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
    dev = backend.AddDevice({kUsbId, "QX4031X Hub"});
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
  const int dev = backend.AddDevice({kUsbId, "QX4031X Hub"});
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

// The emulator served on a pseudo-terminal in another thread, reached
// through the serial backend.
struct PtyRig {
  PtyRig() {
    std::string why;
    if (!server.Start(&why)) return;
    const std::string ports = server.SlavePath() + "|3A170C42|QX4031X Hub";
    ::setenv("VANTRO_BACKENDS", "serial", 1);
    ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    SetBackendsForTesting({});
    ei = EiOpen(nullptr, 0);
    ok = true;
  }
  ~PtyRig() {
    EiClose(ei);
    ::unsetenv("VANTRO_SERIAL_PORTS");
    ::unsetenv("VANTRO_BACKENDS");
    server.Stop();
  }
  // The hub on the pseudo-terminal, or null with the benchmark skipped.
  HUB_ID OpenHub(benchmark::State& state) {
    if (!ok) {
      state.SkipWithError("no pseudo-terminal");
      return nullptr;
    }
    HUB_ID hub = HubOpen(nullptr, 0, ei);
    if (hub == nullptr) state.SkipWithError(EiGetId(ei));
    return hub;
  }
  vantro::emu::PtyServer server;
  EI_ID ei = nullptr;
  bool ok = false;
};

// HubOpen and HubClose over the pseudo-terminal.
void BM_HubOpenPty(benchmark::State& state) {
  PtyRig rig;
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

// Writes all of `n` bytes and reads exactly `m`, each within 1 s.
bool RawRoundTrip(int fd, const std::uint8_t* out, std::size_t n, std::uint8_t* in, std::size_t m) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, out + done, n - done);
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  done = 0;
  while (done < m) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t r = ::read(fd, in + done, m - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// HubReadReg over the pseudo-terminal against a raw write and read of the
// same bytes (6 out, 5 back) on a descriptor of the same pseudo-terminal.
// Only one side reads at a time, so each reply reaches the side that asked.
void BM_HubReadRegPty(benchmark::State& state) {
  PtyRig rig;
  HUB_ID hub = rig.OpenHub(state);
  if (hub == nullptr) return;
  const int fd = ::open(rig.server.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    HubClose(hub, nullptr);
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  std::uint8_t pkt[vantro::wire::kHeaderSize + vantro::hub::kReadRegPayload];
  vantro::wire::EncodeCommand(pkt, vantro::hub::kDevAddr, vantro::hub::kCmdReadReg, vantro::hub::kReadRegPayload);
  vantro::wire::PutLe16(pkt + vantro::wire::kHeaderSize, 0x123);
  std::uint8_t reply[vantro::wire::kHeaderSize + 1];
  bench::Interleave(
      state,
      [&] {
        if (HubReadReg(hub, 0x123, rig.ei) < 0) std::abort();
      },
      [&] {
        if (!RawRoundTrip(fd, pkt, sizeof pkt, reply, sizeof reply)) std::abort();
      },
      16);
  ::close(fd);
  HubClose(hub, nullptr);
}
BENCHMARK(BM_HubReadRegPty)->UseManualTime()->Unit(benchmark::kMicrosecond);

// N threads sharing one hub over the pseudo-terminal: total throughput
// against one thread's (counter "shared"), where each transaction waits for
// real I/O as it would on a device.
void BM_SharedHubPty(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  PtyRig rig;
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
