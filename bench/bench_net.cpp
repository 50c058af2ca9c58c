// HubReadReg over ser2net on localhost (raw TCP and telnet COM-PORT),
// against the same call over a local pseudo-terminal and against a raw TCP
// client making the same exchange through ser2net, in one run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "tests/net/ser2net_rig.hpp"

namespace {


HUB_ID OpenRemote(const std::string& entry, EI_ID ei) {
  ::setenv("VANTRO_BACKENDS", "net", 1);
  ::setenv("VANTRO_SERIAL_PORTS", entry.c_str(), 1);
  return HubOpen(nullptr, 0, ei);
}

int ConnectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Arg: ser2net's chardelay on (1, its default) or off (0).
// Counters (µs per round trip): net_raw_us, net_telnet_us, pty_us and
// tcp_client_us; ratio = net_raw_us / tcp_client_us, what the library adds
// to the network's own cost. The reported time is net_raw's.
void BM_HubReadRegNet(benchmark::State& state) {
  const std::string exe = vantro::testing::FindSer2net();
  if (exe.empty()) {
    state.SkipWithError("ser2net is not installed");
    return;
  }
  const bool chardelay = state.range(0) != 0;
  bench::PtyRig rig(4);  // 0: local; 1-3 behind ser2net
  HUB_ID pty = rig.OpenHub(state);
  if (pty == nullptr) return;
  const int raw = vantro::testing::FreePort(), telnet = vantro::testing::FreePort(),
            client = vantro::testing::FreePort();
  vantro::testing::Ser2net server;
  std::string why;
  if (!server.Start(exe,
                    {{rig.servers[1]->SlavePath(), false, raw, chardelay},
                     {rig.servers[2]->SlavePath(), true, telnet, chardelay},
                     {rig.servers[3]->SlavePath(), false, client, chardelay}},
                    &why)) {
    HubClose(pty, nullptr);
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string tail = "|3A170C42|QX4031X Hub";
  HUB_ID viaRaw = OpenRemote("tcp://127.0.0.1:" + std::to_string(raw) + tail, rig.ei);
  HUB_ID viaTelnet = OpenRemote("rfc2217://127.0.0.1:" + std::to_string(telnet) + tail, rig.ei);
  const int fd = ConnectLocal(client);
  if (viaRaw == nullptr || viaTelnet == nullptr || fd < 0) {
    state.SkipWithError("no hub behind ser2net");
  } else {
    std::uint8_t reply[bench::kReadRegReply];
    auto lib = [&](HUB_ID h) {
      if (HubReadReg(h, 0x123, nullptr) < 0) std::abort();
    };
    auto direct = [&] {
      if (!bench::RawRoundTrip(fd, bench::kReadRegPacket.data(), bench::kReadRegPacket.size(), reply, sizeof reply)) std::abort();
    };
    constexpr int kBatch = 16;
    double ns[4] = {};  // raw, telnet, pty, client
    std::uint64_t calls = 0;
    int first = 0;
    for (auto _ : state) {
      double batchNs[4] = {};
      for (int k = 0; k < 4; ++k) {  // a different one first each time
        const int which = (first + k) % 4;
        const auto t0 = bench::Clock::now();
        for (int i = 0; i < kBatch; ++i) {
          if (which == 3) {
            direct();
          } else {
            lib(which == 0 ? viaRaw : which == 1 ? viaTelnet : pty);
          }
        }
        batchNs[which] = bench::Ns(bench::Clock::now() - t0);
      }
      first = (first + 1) % 4;
      state.SetIterationTime(batchNs[0] / 1e9);
      for (int k = 0; k < 4; ++k) ns[k] += batchNs[k];
      calls += kBatch;
    }
    if (calls != 0) {
      const double n = static_cast<double>(calls) * 1e3;
      state.counters["net_raw_us"] = ns[0] / n;
      state.counters["net_telnet_us"] = ns[1] / n;
      state.counters["pty_us"] = ns[2] / n;
      state.counters["tcp_client_us"] = ns[3] / n;
      state.counters["ratio"] = ns[0] / ns[3];
      state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    }
  }
  if (fd >= 0) ::close(fd);
  if (viaTelnet != nullptr) HubClose(viaTelnet, nullptr);
  if (viaRaw != nullptr) HubClose(viaRaw, nullptr);
  HubClose(pty, nullptr);
}
BENCHMARK(BM_HubReadRegNet)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
