// vantro-hubsim: serves the emulated hub on a pseudo-terminal until SIGINT
// or SIGTERM. The first line of stdout is the setting that points the
// library's serial backend at it.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/pty_server.hpp"
#include "tools/cli_util.hpp"

int main(int argc, char** argv) {
  using namespace vantro;
  emu::HubEmulatorOptions opts;
  opts.sampleData = true;
  std::vector<std::string> faults;
  std::string data;
  bool trace = false, uninit = false, noSample = false;

  CLI::App app{"Serves an emulated hub on a pseudo-terminal until SIGINT or SIGTERM.\n"
               "The first line printed is the VANTRO_SERIAL_PORTS setting to export."};
  app.add_option("--version", opts.version, "Version string the hub reports (command 123)")
      ->capture_default_str();
  app.add_option("--hub-type", opts.type, "Type the hub reports (command 121)")->capture_default_str();
  app.add_option("--hub-name", opts.name, "Name the hub reports (command 122)")->capture_default_str();
  app.add_flag("--eeprom-uninitialised", uninit,
               "Refuse calibration and configuration with EePromLibErr.1");
  app.add_option("--fault", faults,
                 "Inject a fault: KIND[,at=N|,every=N], KIND one of delay=MS, drop, cut=K, "
                 "garbage=K, error=ID-AND-TEMPLATE[|ARG...]. Replies are counted from 1; "
                 "without a schedule the fault hits reply 1 once. Repeatable.");
  app.add_option("--max-chunk", opts.maxDataChunk, "Most data bytes one data reply carries")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--rx-timeout", opts.rxTimeoutMs,
                 "Ms a packet may stall before HubHostInterfaceErr.1 (0: never)")
      ->capture_default_str();
  app.add_option("--data", data, "Hex bytes queued for the data command at start");
  app.add_flag("--no-sample-data", noSample, "Do not generate sample sensor readings");
  app.add_flag("--trace", trace, "Print each packet in and out as hex on stderr");
  CLI11_PARSE(app, argc, argv);

  opts.eepromInitialised = !uninit;
  opts.sampleData = !noSample;
  emu::PtyServer server(opts);
  for (const std::string& f : faults) {
    std::string why;
    auto fault = emu::ParseFault(f, &why);
    if (!fault) {
      std::fprintf(stderr, "vantro-hubsim: --fault %s: %s\n", f.c_str(), why.c_str());
      return 2;
    }
    server.WithEmulator([&](emu::HubEmulator& e) { e.AddFault(*fault); });
  }
  if (!data.empty()) {
    std::vector<std::uint8_t> bytes;
    if (!tools::ParseHexBytes(data, bytes)) {
      std::fprintf(stderr, "vantro-hubsim: --data: not hex bytes\n");
      return 2;
    }
    server.WithEmulator([&](emu::HubEmulator& e) { e.EnqueueData(bytes.data(), bytes.size()); });
  }
  if (trace) {
    server.SetTrace([](const std::string& line) { std::fprintf(stderr, "hubsim %s\n", line.c_str()); });
  }

  // Signals are taken synchronously; blocked before the server's thread
  // starts so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string why;
  if (!server.Start(&why)) {
    std::fprintf(stderr, "vantro-hubsim: cannot open a pseudo-terminal: %s\n", why.c_str());
    return 1;
  }
  std::printf("VANTRO_SERIAL_PORTS=%s|3A170C42|QX4031X Hub\n", server.SlavePath().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
