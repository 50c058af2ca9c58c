// Wrong values returned as success when replies come late: the library's
// HubReadReg transaction (PComCmdAndVarReply, device 2, command 2, a 2-byte
// payload, a 1-byte buffer) against the emulated hub on a pseudo-terminal,
// with one reply in N made late. Public interface only, so the same source
// measures any build of the library.
//
//   unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm &&
//     build/bench/vantro_late_table [seconds per run, default 6]'
//
// (a /dev/shm of its own: the open takes the device-list lock by its name).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "emulator/pty_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vantro::emu::Fault;
using vantro::emu::HubEmulator;

std::uint8_t Value(std::uint16_t reg) { return static_cast<std::uint8_t>(reg * 37 + 11); }

struct Row {
  const char* hub;
  std::uint32_t delayUs, baud;
  unsigned threads;
  std::uint32_t lateMs;
  std::uint32_t every;  // one reply in `every` late; 0: one reply, the 10th
  bool hubCalls;        // HubOpen and HubReadReg at the default time-out
};

struct Count {
  std::atomic<unsigned> right{0}, failed{0}, wrong{0};
};

void Run(const Row& r, double seconds) {
  vantro::emu::HubEmulatorOptions o;
  o.replyDelayUs = r.delayUs;
  o.baud = r.baud;
  vantro::emu::PtyServer server(o);
  std::string why;
  if (!server.Start(&why)) {
    std::printf("%s: no pseudo-terminal: %s\n", r.hub, why.c_str());
    return;
  }
  server.WithEmulator([](HubEmulator& e) {
    for (std::uint16_t a = 0; a < 256; ++a) e.SetRegister(a, Value(a));
  });
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", (server.SlavePath() + "|3A170C42|QX4031X Hub").c_str(), 1);
  EI_ID ei = EiOpen(nullptr, 0);
  HUB_ID hub = nullptr;
  PCOM_ID com = nullptr;
  if (r.hubCalls) {
    hub = HubOpen(nullptr, 0, ei);
  } else {
    PCOM_SPECS s;
    PComInitSpecs(&s, sizeof s);
    s.usbId = 0x3A170C42;
    s.devType = "QX4031X Hub";
    s.defTimeout = 200;
    com = PComOpen(&s, sizeof s, ei);
  }
  if (hub == nullptr && com == nullptr) {
    std::printf("%s: open failed: %s\n", r.hub, EiGetId(ei));
    EiClose(ei);
    return;
  }
  server.WithEmulator([&](HubEmulator& e) {
    Fault f;
    f.kind = Fault::Kind::Delay;
    f.delayMs = r.lateMs;
    if (r.every != 0) {
      f.every = r.every;
    } else {
      f.at = 10;
    }
    e.AddFault(f);
  });
  Count c;
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < r.threads; ++t) {
    threads.emplace_back([&, t] {
      EI_ID mine = EiOpen(nullptr, 0);
      for (unsigned i = 0; Clock::now() < until; ++i) {
        const auto reg = static_cast<std::uint16_t>((t * 53 + i) % 256);
        int v = -1;
        if (hub != nullptr) {
          v = HubReadReg(hub, reg, mine);
        } else {
          const std::uint8_t payload[2] = {static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg >> 8)};
          std::uint8_t b = 0;
          if (PComCmdAndVarReply(com, 2, 2, payload, 2, &b, 1, mine) == 1) v = b;
        }
        if (v < 0) {
          c.failed.fetch_add(1);
        } else if (v == Value(reg)) {
          c.right.fetch_add(1);
        } else {
          c.wrong.fetch_add(1);
        }
      }
      EiClose(mine);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("| %s | %u | %u | %u | %u |\n", r.hub, r.threads, c.wrong.load(), c.right.load(), c.failed.load());
  std::fflush(stdout);
  if (hub != nullptr) HubClose(hub, ei);
  if (com != nullptr) PComClose(com, ei);
  EiClose(ei);
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  const Row rows[] = {
      {"300 us per command", 300, 0, 1, 250, 1500, false},
      {"300 us per command", 300, 0, 8, 250, 1500, false},
      {"answers at once", 0, 0, 1, 250, 1500, false},
      {"answers at once", 0, 0, 8, 250, 1500, false},
      {"answers at once, reply 3.5 time-outs late", 0, 0, 1, 700, 1500, false},
      {"answers at once, reply 3.5 time-outs late", 0, 0, 8, 700, 1500, false},
      {"9600 baud, one reply in 1,000 late", 0, 9600, 1, 250, 1000, false},
      {"HubReadReg, 500 us per command, one reply 5.5 s late", 500, 0, 1, 5500, 0, true},
  };
  std::printf("| hub | threads | wrong values returned as success | right | failed |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) Run(r, r.hubCalls ? seconds + 6 : seconds);
  return 0;
}
