// vantro-hubsim: serves the emulated hub on a pseudo-terminal until SIGINT,
// SIGTERM or SIGHUP. The first line of stdout is the setting that points the
// library's serial backend at it, quoted for a POSIX shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/pty_server.hpp"
#include "tools/cli_util.hpp"
#include "tools/pty_link.hpp"
#include "tools/man_page.hpp"
#include "tools/version_text.hpp"
#include "protocol/hub.hpp"


int main(int argc, char** argv) {
  using namespace vantro;
  emu::HubEmulatorOptions opts;
  opts.sampleData = true;
  std::vector<std::string> faults;
  std::string data, link;
  bool trace = false, uninit = false, noSample = false;

  CLI::App app{"Serves an emulated hub on a pseudo-terminal until SIGINT, SIGTERM or SIGHUP.\n"
               "The first line printed is the VANTRO_SERIAL_PORTS setting, quoted for a shell:\n"
               "  vantro-hubsim --link /tmp/hub > sim.out &\n"
               "  eval \"export $(head -n 1 sim.out)\"\n"
               "Point the client at it with VANTRO_BACKENDS=serial and that setting,\n"
               "or with vantro-hub --port PATH.\n"
               "Exit status: 0 when stopped by a signal, 1 when the terminal cannot be made,\n"
               "2 for a usage error.",
               "vantro-hubsim"};
  app.set_version_flag("--version", [] { return tools::VersionText("vantro-hubsim"); },
                       "Print the tool's and the library's version and exit");
  app.add_option("--hub-version", opts.version, "Version string the hub reports (command 123)")
      ->capture_default_str();
  app.add_option("--hub-type", opts.type, "Type the hub reports (command 121)")->capture_default_str();
  app.add_option("--hub-name", opts.name, "Name the hub reports (command 122)")->capture_default_str();
  app.add_option("--link", link,
                 "Also reach the terminal through this path: a symbolic link made at start and "
                 "removed at exit, named in the printed setting")
      ->type_name("PATH");
  app.add_flag("--eeprom-uninitialised", uninit,
               "Refuse calibration and configuration with EePromLibErr.1");
  app.add_option("--fault", faults,
                 "Inject a fault: KIND[,at=N|,every=N|,reg=ADDR], KIND one of delay=MS, drop, cut=K, "
                 "garbage=K, error=ID-AND-TEMPLATE[|ARG...]. Replies are counted from 1; "
                 "without a schedule the fault hits reply 1 once. Repeatable.")
      ->type_name("FAULT");
  std::string maxChunk = std::to_string(opts.maxDataChunk), rxTimeout = std::to_string(opts.rxTimeoutMs);
  app.add_option("--max-chunk", maxChunk, "Most data bytes one data reply carries (1-65535)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--rx-timeout", rxTimeout, "Ms a packet may stall before HubHostInterfaceErr.1 (0: never)")
      ->type_name("MS")
      ->capture_default_str();
  std::string replyDelay = "0", baud = "0";
  app.add_option("--reply-delay-us", replyDelay,
                 "Time per command: each reply falls due this many microseconds after its command "
                 "(0 to 3600000000; 0: at once)")
      ->type_name("US")
      ->capture_default_str();
  app.add_option("--baud", baud,
                 "Send reply bytes one by one at this rate, 10 bits a byte (50 to 12000000; 0: all at once)")
      ->type_name("RATE")
      ->capture_default_str();
  app.add_option("--data", data, "Hex bytes queued for the data command at start")->type_name("HEX");
  app.add_flag("--no-sample-data", noSample, "Do not generate sample sensor readings");
  app.add_flag("--trace", trace, "Print each packet in and out as hex on stderr");
  if (argc == 2 && std::strcmp(argv[1], tools::kManSectionsFlag) == 0)
    return std::fputs(tools::ManSections(app).c_str(), stdout) < 0;
  // The hub's version string used to be --version TEXT: say where it went
  // rather than print our version and leave a script without its hub.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 && argv[i + 1][0] != '-') {
      std::fprintf(stderr, "vantro-hubsim: --version takes no value; the hub's version string is --hub-version TEXT\n");
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  auto usage = [](const std::string& what) {
    std::fprintf(stderr, "vantro-hubsim: %s\n", what.c_str());
    return 2;
  };
  const auto chunk = tools::ParseNumber(maxChunk, 65535);
  if (!chunk || *chunk == 0) return usage("--max-chunk '" + maxChunk + "': expected 1 to 65535, decimal or 0x hex");
  const auto rx = tools::ParseNumber(rxTimeout, 0xFFFFFFFF);
  if (!rx) return usage("--rx-timeout '" + rxTimeout + "': expected 0 to 4294967295, decimal or 0x hex");
  const auto delayUs = tools::ParseNumber(replyDelay, emu::kMaxReplyDelayUs);
  if (!delayUs) return usage("--reply-delay-us '" + replyDelay + "': expected 0 to 3600000000, decimal or 0x hex");
  const auto rate = tools::ParseNumber(baud, emu::kMaxBaud);
  if (!rate || (*rate != 0 && *rate < emu::kMinBaud))
    return usage("--baud '" + baud + "': expected 0 (off) or 50 to 12000000, decimal or 0x hex");
  opts.replyDelayUs = static_cast<std::uint32_t>(*delayUs);
  opts.baud = static_cast<std::uint32_t>(*rate);
  opts.maxDataChunk = static_cast<std::size_t>(*chunk);
  opts.rxTimeoutMs = static_cast<std::uint32_t>(*rx);
  std::string why;
  if (!link.empty() && !tools::LinkPathUsable(link, &why)) return usage("--link " + link + ": " + why);

  opts.eepromInitialised = !uninit;
  opts.sampleData = !noSample;
  emu::PtyServer server(opts);
  for (const std::string& f : faults) {
    auto fault = emu::ParseFault(f, &why);
    if (!fault) return usage("--fault " + f + ": " + why);
    server.WithEmulator([&](emu::HubEmulator& e) { e.AddFault(*fault); });
  }
  if (!data.empty()) {
    std::vector<std::uint8_t> bytes;
    if (!tools::ParseHexBytes(data, bytes)) return usage("--data: not hex bytes");
    server.WithEmulator([&](emu::HubEmulator& e) { e.EnqueueData(bytes.data(), bytes.size()); });
  }
  if (trace) {
    server.SetTrace([](const std::string& line) { std::fprintf(stderr, "hubsim %s\n", line.c_str()); });
  }

  // Signals are taken synchronously; blocked before the server's thread
  // starts so that only sigwait sees them. SIGHUP too: a closed terminal
  // must still remove the link.
  const sigset_t stopSignals = vantro::tools::StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!server.Start(&why)) {
    std::fprintf(stderr, "vantro-hubsim: cannot open a pseudo-terminal: %s\n", why.c_str());
    return 1;
  }
  if (!link.empty() && !tools::MakeLink(server.SlavePath(), link, &why)) {
    std::fprintf(stderr, "vantro-hubsim: --link %s: %s\n", link.c_str(), why.c_str());
    server.Stop();
    return 1;
  }
  const std::string& path = link.empty() ? server.SlavePath() : link;
  std::printf("VANTRO_SERIAL_PORTS=%s\n", tools::ShellQuote(path + "|" + vantro::protocol::kHubUsbIdHex + "|" + vantro::protocol::kHubDescription).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (!link.empty()) tools::RemoveLink(server.SlavePath(), link);
  server.Stop();
  return 0;
}
