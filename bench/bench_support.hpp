// Shared pieces of the benchmarks: heap-allocation counting, an
// allocation-free device model for the test backend, and interleaved timing
// of the library against the direct device-layer calls.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "protocol/hub.hpp"
#include "protocol/wire.hpp"
#include "VantroDll.h"
#include "emulator/pty_server.hpp"
#include "test_backend.hpp"

namespace bench {

// The register read that the raw loops send (the same bytes as
// HubReadReg(hub, kReadRegAddr)), and the size of its reply.
constexpr std::uint16_t kReadRegAddr = 0x123;
constexpr auto kReadRegPacket = [] {
  std::array<std::uint8_t, vantro::wire::kHeaderSize + vantro::hub::kReadRegPayload> p{};
  vantro::wire::EncodeCommand(p.data(), vantro::hub::kDevAddr, vantro::hub::kCmdReadReg, vantro::hub::kReadRegPayload);
  vantro::wire::PutLe16(p.data() + vantro::wire::kHeaderSize, kReadRegAddr);
  return p;
}();
constexpr std::size_t kReadRegReply = vantro::wire::kHeaderSize + 1;

// Heap allocations (malloc, calloc, realloc, aligned forms; operator new
// goes through malloc) made by the calling thread so far.
std::uint64_t ThreadAllocs() noexcept;

// A device that answers every command packet at once, allocating nothing
// once warm (the backend's queue keeps its capacity):
//   command 2 (register read): 1 byte; 4 (RSSI): 2 bytes;
//   1, 3, 5, 6: empty; 121/122/123: type/name/version text;
//   9: an error reply; 10: 300 bytes (more than the benchmarks' buffers);
//   any other: the payload echoed.
class FastDevice : public vantro::testing::DeviceModel {
 public:
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override;
  void TakeDeviceBytes(std::vector<std::uint8_t>& out) override;

 private:
  void Answer();
  std::array<std::uint8_t, vantro::wire::kHeaderSize> header_{};
  std::size_t headerLen_ = 0;
  std::size_t payloadLen_ = 0;
  std::size_t need_ = 0;
  std::array<std::uint8_t, 2048> payload_{};  // longer payloads are cut (benchmarks send little)
  std::array<std::uint8_t, 4096> out_{};
  std::size_t outLen_ = 0;
};

using Clock = std::chrono::steady_clock;

// The median, 0 for none (reorders `v`).
inline double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

inline double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// CPU time the calling thread has used.
inline double ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `lib` and `direct` in alternating batches of `batch` calls, so that
// both see the same machine; the reported time is the library's. Counters:
// lib_ns, direct_ns (per call), ratio (median of the batches' ratios),
// lib_allocs (heap allocations per library call). With `cpu`, also the
// calling thread's CPU time per call, lib_cpu_ns and direct_cpu_ns, and
// cpu_ratio, the median of the batches' ratios (read outside the timed part).
template <class Lib, class Direct>
void Interleave(benchmark::State& state, Lib lib, Direct direct, int batch = 64, bool cpu = false) {
  std::vector<double> ratios, cpuRatios;
  ratios.reserve(1 << 16);
  if (cpu) cpuRatios.reserve(1 << 16);
  double libTotal = 0, directTotal = 0, libCpu = 0, directCpu = 0;
  std::uint64_t calls = 0, allocs = 0;
  bool libFirst = true;
  for (int i = 0; i < batch; ++i) {  // warm: the backend's queue grows once
    lib();
    direct();
  }
  for (auto _ : state) {
    double libNs = 0, directNs = 0, libCpuNs = 0, directCpuNs = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const double c0 = cpu ? ThreadCpuNs() : 0;
      if ((pass == 0) == libFirst) {
        const std::uint64_t a0 = ThreadAllocs();
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) lib();
        libNs = Ns(Clock::now() - t0);
        allocs += ThreadAllocs() - a0;
        if (cpu) libCpuNs = ThreadCpuNs() - c0;
      } else {
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) direct();
        directNs = Ns(Clock::now() - t0);
        if (cpu) directCpuNs = ThreadCpuNs() - c0;
      }
    }
    libFirst = !libFirst;
    state.SetIterationTime(libNs / 1e9);
    libTotal += libNs;
    directTotal += directNs;
    calls += static_cast<std::uint64_t>(batch);
    if (ratios.size() < ratios.capacity() && directNs > 0) ratios.push_back(libNs / directNs);
    libCpu += libCpuNs;
    directCpu += directCpuNs;
    if (cpuRatios.size() < cpuRatios.capacity() && directCpuNs > 0) cpuRatios.push_back(libCpuNs / directCpuNs);
  }
  if (calls == 0) return;
  state.counters["lib_ns"] = libTotal / static_cast<double>(calls);
  state.counters["direct_ns"] = directTotal / static_cast<double>(calls);
  state.counters["ratio"] = Median(ratios);
  state.counters["lib_allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
  if (cpu) {
    state.counters["lib_cpu_ns"] = libCpu / static_cast<double>(calls);
    state.counters["direct_cpu_ns"] = directCpu / static_cast<double>(calls);
    state.counters["cpu_ratio"] = Median(cpuRatios);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

// Runs `work(thread)` on `n` threads for about `ms` milliseconds; returns
// the calls made in all.
template <class Work>
inline std::uint64_t RunThreads(int n, int ms, Work work) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 16; ++i) work(t);
        k += 16;
      }
      total.fetch_add(k);
    });
  }
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  for (auto& th : threads) th.join();
  return total.load();
}

// Calls made by one thread and by `n` threads, for the library's work and
// for the direct work (if any), summed over the benchmark's iterations.
struct ThreadCounts {
  double single = 0, multi = 0, directSingle = 0, directMulti = 0;
  // Calls per second of one thread.
  double OnePerSecond(int ms, benchmark::State& state) const {
    return single / (ms / 1e3 * static_cast<double>(state.iterations()));
  }
};

template <class Lib, class Direct>
inline ThreadCounts MeasureThreads(benchmark::State& state, int n, int ms, Lib lib, Direct direct) {
  ThreadCounts c;
  for (auto _ : state) {
    c.single += static_cast<double>(RunThreads(1, ms, lib));
    c.multi += static_cast<double>(RunThreads(n, ms, lib));
    if constexpr (!std::is_same_v<Direct, std::nullptr_t>) {
      c.directSingle += static_cast<double>(RunThreads(1, ms, direct));
      c.directMulti += static_cast<double>(RunThreads(n, ms, direct));
    }
  }
  return c;
}

// Milliseconds each phase of the scaling benchmarks runs
// (VANTRO_BENCH_SCALE_MS, default 200).
inline int ScaleMs() {
  const char* e = std::getenv("VANTRO_BENCH_SCALE_MS");
  return e != nullptr ? std::max(10, std::atoi(e)) : 200;
}

// `n` emulated hubs, each served on a pseudo-terminal by a thread of its
// own and named in VANTRO_SERIAL_PORTS (serial backend only).
struct PtyRig {
  explicit PtyRig(int n = 1);
  ~PtyRig();
  PtyRig(const PtyRig&) = delete;
  PtyRig& operator=(const PtyRig&) = delete;
  // The next hub not open yet, or null with the benchmark skipped.
  HUB_ID OpenHub(benchmark::State& state);
  // A raw-mode descriptor of hub `i`'s pseudo-terminal, beside the
  // library's, or -1.
  int OpenRaw(int i);
  std::vector<std::unique_ptr<vantro::emu::PtyServer>> servers;
  EI_ID ei = nullptr;
  bool ok = false;
};

// Writes all of `n` bytes and reads exactly `m`, each within 1 s: write,
// then poll and read until the count is in. False on any failure.
bool RawRoundTrip(int fd, const std::uint8_t* out, std::size_t n, std::uint8_t* in, std::size_t m);

}  // namespace bench
