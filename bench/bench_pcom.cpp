// The packet layer against the least any program must do for the same work:
// the same D2XX calls on the same open handle, made directly. Through the
// test backend (recording off), so the figures are the library's own cost.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "bench_support.hpp"
#include "pcom/pcom.hpp"
#include "protocol/wire.hpp"
#include "device/ftd2xx.hpp"

namespace {

using namespace vantro::ftdi;
using vantro::testing::TestBackend;

constexpr std::uint32_t kUsbId = 0x3A170C42;

// `n` test backends with one fast device each, and a connection to each.
struct Rig {
  explicit Rig(int n = 1) {
    std::vector<vantro::ftdi::Backend*> list;
    for (int i = 0; i < n; ++i) {
      backends.push_back(std::make_unique<TestBackend>());
      TestBackend& b = *backends.back();
      b.SetRecording(false);
      const int dev = b.AddDevice({kUsbId, "QX4031X Hub", "", "bench:" + std::to_string(i)});
      b.SetModel(dev, std::make_shared<bench::FastDevice>());
      list.push_back(&b);
    }
    SetBackendsForTesting(list);
    for (int i = 0; i < n; ++i) {
      PCOM_SPECS s;
      PComInitSpecs(&s, sizeof s);
      s.usbId = kUsbId;
      s.devType = "QX4031X Hub";
      s.devNum = 1;  // the first device not open yet
      eis.push_back(EiOpen(nullptr, 0));
      coms.push_back(PComOpen(&s, sizeof s, eis.back()));
      if (coms.back() == nullptr) {
        error = std::string("PComOpen: ") + EiGetId(eis.back());
        coms.pop_back();
        return;
      }
      vantro::pcom::ComRef ref(vantro::pcom::g_connections, coms.back());
      handles.push_back(ref->ftHandle);
    }
  }
  ~Rig() {
    for (PCOM_ID c : coms) PComClose(c, nullptr);
    for (EI_ID e : eis) EiClose(e);
    SetBackendsForTesting({});
  }
  // True with the benchmark skipped when a connection could not be opened
  // (a busy device-list lock, say): a skip, never an abort.
  bool Failed(benchmark::State& state) const {
    if (error.empty()) return false;
    state.SkipWithError(error.c_str());
    return true;
  }
  std::string error;
  std::vector<std::unique_ptr<TestBackend>> backends;
  std::vector<PCOM_ID> coms;
  std::vector<EI_ID> eis;
  std::vector<FT_HANDLE> handles;
};

// One command and its reply with plain D2XX calls: what any program must do.
inline int Direct(FT_HANDLE h, std::uint8_t addr, std::uint8_t cmd, const std::uint8_t* payload, std::uint16_t len,
                  std::uint8_t* reply, std::uint32_t cap) {
  std::uint8_t hdr[vantro::wire::kHeaderSize];
  vantro::wire::EncodeCommand(hdr, addr, cmd, len);
  DWORD done = 0;
  if (FT_Purge(h, FT_PURGE_RX) != FT_OK) return -1;  // stale input is never a reply
  if (FT_Write(h, hdr, sizeof hdr, &done) != FT_OK || done != sizeof hdr) return -1;
  if (len != 0 && (FT_Write(h, payload, len, &done) != FT_OK || done != len)) return -1;
  std::uint8_t rh[vantro::wire::kHeaderSize];
  if (FT_Read(h, rh, sizeof rh, &done) != FT_OK || done != sizeof rh) return -1;
  const std::uint32_t n = vantro::wire::DecodeReply(rh).length;
  if (n > cap) return -1;
  if (n != 0 && (FT_Read(h, reply, n, &done) != FT_OK || done != n)) return -1;
  return static_cast<int>(n);
}

// Transaction overhead: args (command length, reply length). Command 2 with
// a 2-byte payload and a 1-byte reply is the shape of a register read.
void BM_Transaction(benchmark::State& state) {
  Rig rig;
  if (rig.Failed(state)) return;
  const auto cmdLen = static_cast<std::uint16_t>(state.range(0));
  const auto cap = static_cast<std::uint32_t>(state.range(1));
  const std::uint8_t cmd = cmdLen == 2 && cap == 1 ? 2 : (cmdLen == 0 && cap == 0 ? 1 : 7);
  std::vector<std::uint8_t> payload(cmdLen, 0x31), reply(cap + 1);
  PCOM_ID com = rig.coms[0];
  EI_ID ei = rig.eis[0];
  FT_HANDLE h = rig.handles[0];
  bench::Interleave(
      state,
      [&] {
        if (PComCmdAndVarReply(com, 2, cmd, payload.data(), cmdLen, reply.data(), cap, ei) < 0) std::abort();
      },
      [&] {
        if (Direct(h, 2, cmd, payload.data(), cmdLen, reply.data(), cap) < 0) std::abort();
      });
}
BENCHMARK(BM_Transaction)->Args({2, 1})->Args({0, 0})->Args({64, 64})->UseManualTime();

// Heap allocations of every packet-layer path that runs after PComOpen,
// failures included: counter allocs_per_call, the total over all of them.
void BM_TransactionAllocs(benchmark::State& state) {
  Rig rig;
  if (rig.Failed(state)) return;
  PCOM_ID com = rig.coms[0];
  EI_ID ei = rig.eis[0];
  std::uint8_t payload[2] = {0x23, 0x01}, reply[16], text[128];
  std::uint64_t allocs = 0, calls = 0;
  for (int warm = 0; warm < 2; ++warm) {  // the backend's queue grows once
    PComCmdAndVarReply(com, 2, 10, nullptr, 0, reply, sizeof reply, ei);
    PComGetDevVer(com, 2, reinterpret_cast<char*>(text), sizeof text, ei);
  }
  for (auto _ : state) {
    const std::uint64_t a0 = bench::ThreadAllocs();
    PComCmdAndVarReply(com, 2, 2, payload, 2, reply, 1, ei);            // register-read shape
    PComCmdAndReply(com, 2, 2, payload, 2, reply, 1, ei);               // fixed length
    PComCmdAndVarReplyT(com, 2, 2, payload, 2, reply, 1, 1234, ei);     // own time-out: set and restored
    PComCmdAndVarReply(com, 2, 9, nullptr, 0, reply, sizeof reply, ei); // error reply stored
    PComCmdAndVarReply(com, 2, 10, nullptr, 0, reply, sizeof reply, ei);// 300 bytes drained
    PComCmdAndVarReply(com, 16, 2, payload, 2, reply, 1, ei);           // refused address
    PComGetDevVer(com, 2, reinterpret_cast<char*>(text), sizeof text, ei);
    PComGetDevErr(com, 2, ei);
    PComSetDefTimeout(com, 5000, ei);
    EiGetMsg(ei);
    allocs += bench::ThreadAllocs() - a0;
    calls += 10;
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(calls ? calls : 1);
}
BENCHMARK(BM_TransactionAllocs);

// N threads, each on its own connection: total throughput against N times
// one thread's (counter "scaling", target >= 0.8), measured back to back.
// "scaling_direct" is the same for the plain D2XX calls on the same handles:
// what the machine and the device layer allow.
void BM_ScaleOwnConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  if (rig.Failed(state)) return;
  const std::uint8_t payload[2] = {0x23, 0x01};
  auto lib = [&](int t) {
    std::uint8_t reply[1];
    if (PComCmdAndVarReply(rig.coms[t], 2, 2, payload, 2, reply, 1, rig.eis[t]) != 1) std::abort();
  };
  auto direct = [&](int t) {
    std::uint8_t reply[1];
    if (Direct(rig.handles[t], 2, 2, payload, 2, reply, 1) != 1) std::abort();
  };
  const int ms = bench::ScaleMs();
  const bench::ThreadCounts c = bench::MeasureThreads(state, n, ms, lib, direct);
  state.counters["one_thread_per_s"] = c.OnePerSecond(ms, state);
  state.counters["total_per_s"] = c.multi / (ms / 1e3 * static_cast<double>(state.iterations()));
  state.counters["scaling"] = c.multi / (n * c.single);
  state.counters["scaling_direct"] = c.directMulti / (n * c.directSingle);
}

// N threads sharing one connection: total throughput against one thread's
// (counter "shared", target >= 0.7). "shared_direct" is the same for the
// plain D2XX calls made one at a time under a std::mutex.
void BM_ScaleSharedConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(1);
  if (rig.Failed(state)) return;
  const std::uint8_t payload[2] = {0x23, 0x01};
  auto lib = [&](int) {
    std::uint8_t reply[1];
    if (PComCmdAndVarReply(rig.coms[0], 2, 2, payload, 2, reply, 1, nullptr) != 1) std::abort();
  };
  std::mutex m;
  auto direct = [&](int) {
    std::uint8_t reply[1];
    std::lock_guard<std::mutex> g(m);
    if (Direct(rig.handles[0], 2, 2, payload, 2, reply, 1) != 1) std::abort();
  };
  const int ms = bench::ScaleMs();
  const bench::ThreadCounts c = bench::MeasureThreads(state, n, ms, lib, direct);
  state.counters["one_thread_per_s"] = c.OnePerSecond(ms, state);
  state.counters["total_per_s"] = c.multi / (ms / 1e3 * static_cast<double>(state.iterations()));
  state.counters["shared"] = c.multi / c.single;
  state.counters["shared_direct"] = c.directMulti / c.directSingle;
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int n = 1; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores);
}
BENCHMARK(BM_ScaleOwnConnections)->Apply(ThreadCounts)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleSharedConnection)->Apply(ThreadCounts)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
