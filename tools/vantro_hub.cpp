// vantro-hub: the bench client. Every hub operation goes through the shared
// library's public calls, so the tool exercises the real library path;
// --emulate serves an emulated hub on a pseudo-terminal inside the process
// and points the serial backend at it.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VantroDll.h"
#include "emulator/pty_server.hpp"
#include "VantroDev.h"
#include "tools/cli_util.hpp"
#include "tools/client.hpp"
#include "tools/packet_commands.hpp"
#include "tools/trace.hpp"
#include "tools/publish.hpp"
#include "tools/man_page.hpp"
#include "tools/suggest.hpp"
#include "tools/choose_hub.hpp"
#include "tools/version_text.hpp"
#include "protocol/hub.hpp"
#if VANTRO_HAVE_SERVE
#include "tools/serve.hpp"
#endif

namespace {

using namespace vantro::tools;

// The hub's largest reply: lengths are 16-bit.
constexpr std::uint32_t kLargestReply = 65535;

std::string Hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
  return b;
}

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v & 0xFFFF);
  return b;
}

// ---- hub operations ----

bool OpVersion(HUB_ID hub, EI_ID ei, Report& r) {
  char buf[256];
  if (HubGetVer(hub, buf, sizeof buf, ei) != 0) return false;
  r.Line(buf);
  r.fields["version"] = JsonText(buf);
  return true;
}

HubOp OpData(std::uint32_t size) {
  return [size](HUB_ID hub, EI_ID ei, Report& r) {
    std::vector<std::uint8_t> buf(size);
    const int32_t n = HubGetData(hub, size ? buf.data() : nullptr, size, ei);
    if (n < 0) return false;
    const std::size_t len = static_cast<std::size_t>(n);
    r.Line(std::to_string(len) + (len == 1 ? " byte" : " bytes") + (len ? ": " + HexBytes(buf.data(), len) : ""));
    r.fields["length"] = len;
    r.fields["data"] = HexBytes(buf.data(), len, "");
    return true;
  };
}

HubOp OpReadReg(std::uint16_t addr) {
  return [addr](HUB_ID hub, EI_ID ei, Report& r) {
    const int32_t v = HubReadReg(hub, addr, ei);
    if (v < 0) return false;
    const unsigned value = static_cast<unsigned>(v);
    r.Line("register " + Hex4(addr) + " = " + std::to_string(value) + " (" + Hex2(value) + ")");
    r.fields["address"] = addr;
    r.fields["value"] = value;
    return true;
  };
}

HubOp OpWriteReg(std::uint16_t addr, std::uint8_t value) {
  return [addr, value](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubWriteReg(hub, addr, value, ei) != 0) return false;
    r.Line("register " + Hex4(addr) + " <- " + std::to_string(value) + " (" + Hex2(value) + ")");
    r.fields["address"] = addr;
    r.fields["value"] = value;
    return true;
  };
}

HubOp OpRssi(std::array<std::uint8_t, 3> params, std::uint8_t paramByte, std::uint32_t size) {
  return [params, paramByte, size](HUB_ID hub, EI_ID ei, Report& r) {
    std::uint8_t result[16] = {};
    if (HubRssi(hub, params.data(), paramByte, result, size, ei) != 0) return false;
    r.Line("rssi result: " + (size ? HexBytes(result, size) : std::string("(none requested)")));
    r.fields["result"] = HexBytes(result, size, "");
    Json bytes = Json::array();
    for (std::uint32_t i = 0; i < size; ++i) bytes.push_back(result[i]);
    r.fields["bytes"] = std::move(bytes);
    return true;
  };
}

HubOp OpCal(std::uint8_t cal) {
  return [cal](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubCal(hub, cal, ei) != 0) return false;
    r.Line("calibrated with " + std::to_string(cal) + " (" + Hex2(cal) + ")");
    r.fields["calByte"] = cal;
    return true;
  };
}

HubOp OpConfig(std::vector<std::uint8_t> bytes) {
  return [bytes](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubSetConfig(hub, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), ei) != 0)
      return false;
    r.Line("configuration set: " + (bytes.empty() ? std::string("(empty)") : HexBytes(bytes.data(), bytes.size())));
    r.fields["config"] = HexBytes(bytes.data(), bytes.size(), "");
    return true;
  };
}

// ---- commands of their own ----

struct Context {
  vantro::emu::PtyServer* emulated = nullptr;
  bool json = false;
};

bool RunDemo(Context& ctx, Report& r) {
  Json steps = Json::array();
  bool allAsExpected = true;
  auto record = [&](const std::string& name, bool ok, const Report& sub, bool expectFailure) {
    const bool asExpected = ok != expectFailure;
    allAsExpected = allAsExpected && asExpected;
    std::string text = sub.lines.empty() ? std::string("ok") : sub.lines.front();
    if (!ok && sub.failure) text = "refused: " + sub.failure->id + ": " + sub.failure->message;
    if (!ctx.json) {
      std::printf("%-28s %s%s\n", name.c_str(), ForTerminal(text).c_str(),
                  asExpected ? "" : (expectFailure ? "  [UNEXPECTED: should fail]" : "  [FAILED]"));
      if (!ok && sub.failure)
        for (const auto& a : sub.failure->advice) std::printf("%-28s %s\n", "", a.c_str());
      std::fflush(stdout);
    }
    Json step = Json::object();
    step["step"] = name;
    step["ok"] = ok;
    if (expectFailure) step["expectedFailure"] = true;
    for (const auto& [k, v] : sub.fields.items()) step[k] = v;
    if (sub.failure) step["error"] = FailureJson(*sub.failure);
    steps.push_back(std::move(step));
  };

  Ei ei;
  HUB_ID hub;
  {
    Report sub;
    Failure f;
    hub = OpenHub(ei.id, &f);
    if (!hub) sub.failure = f;
    else sub.Line("hub opened (USB ID 0x3A170C42, \"QX4031X Hub\", device address 2)");
    record("open", hub != nullptr, sub, false);
    if (!hub) {
      r.fields["steps"] = std::move(steps);
      r.failure = sub.failure;
      return false;
    }
  }
  auto run = [&](const std::string& name, const HubOp& op, bool expectFailure = false) {
    Report sub;
    const bool ok = op(hub, ei.id, sub);
    if (!ok) sub.failure = FromEi(ei.id);
    record(name, ok, sub, expectFailure);
  };
  run("version", OpVersion);
  run("read-reg 0x0010", OpReadReg(0x0010));
  run("write-reg 0x0010 0x5a", OpWriteReg(0x0010, 0x5A));
  run("read-reg 0x0010", OpReadReg(0x0010));
  run("rssi 0x01 0x02 0x03 0x04", OpRssi({0x01, 0x02, 0x03}, 0x04, 2));
  run("cal 0x05", OpCal(0x05));
  run("config 0x01 0x02 0x03", OpConfig({0x01, 0x02, 0x03}));
  run("data", OpData(kLargestReply));
  run("data", OpData(kLargestReply));
  if (ctx.emulated) {
    // A refusal raised by the hub itself: its firmware text is translated
    // into the library's by the hub layer.
    ctx.emulated->WithEmulator([](vantro::emu::HubEmulator& e) { e.SetEepromInitialised(false); });
    run("cal 0x05 (EEPROM blank)", OpCal(0x05), true);
    const std::string hubText =
        ctx.emulated->WithEmulator([](vantro::emu::HubEmulator& e) { return e.LastErrorId(); });
    ctx.emulated->WithEmulator([](vantro::emu::HubEmulator& e) { e.SetEepromInitialised(true); });
    if (!ctx.json) std::printf("%-28s (the hub itself said \"%s\")\n", "", ForTerminal(hubText).c_str());
  } else if (!ctx.json) {
    std::printf("%-28s skipped: a refusal by the hub is staged with --emulate only\n", "refused command");
  }
  {
    Report sub;
    const bool ok = HubClose(hub, ei.id) == 0;
    if (!ok) sub.failure = FromEi(ei.id);
    else sub.Line("hub closed");
    record("close", ok, sub, false);
  }
  r.fields["steps"] = std::move(steps);
  if (!allAsExpected && !r.failure) r.failure = Failure{"vantro-hub", "a demo step did not behave as expected", {}, nullptr, {}};
  return allAsExpected;
}

// The device library's own list, with backend names and places: the same
// device layer the hub library opens through.
bool RunList(Context&, Report& r) {
  VDEV_LIST list = nullptr;
  std::uint32_t n = 0;
  const VDEV_STATUS s = VDevListCreate(&list, &n);
  if (s != VDEV_OK) {
    r.failure = Failure{"VDevListCreate",
                        "returned status " + std::to_string(s) + " (check VANTRO_BACKENDS and VANTRO_SERIAL_PORTS)",
                        {std::to_string(s)}, nullptr, {}};
    return false;
  }
  Json arr = Json::array();
  r.Line(std::to_string(n) + (n == 1 ? " device" : " devices"));
  for (std::uint32_t i = 0; i < n; ++i) {
    VDEV_INFO d;
    if (VDevListGetInfo(list, i, &d, sizeof d) != VDEV_OK) continue;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(d.id));
    r.Line("  " + std::to_string(i) + "  " + id + "  " + d.backend + "  \"" + d.description + "\"  " + d.place);
    arr.push_back(DeviceJson(i, d));
  }
  VDevListFree(list);
  r.fields["devices"] = std::move(arr);
  return true;
}

// ---- the command table ----

struct Param {
  const char* name;
  const char* help;
  std::uint64_t max;
  bool many = false;  // zero or more, else exactly one
};

struct Opt {
  const char* name;
  const char* help;
  std::uint64_t max;
  std::uint64_t def;
};

struct Command {
  const char* name;
  const char* help;
  std::vector<Param> params;
  std::vector<Opt> opts;
  HubOp (*op)(const Values&) = nullptr;             // a hub operation...
  bool (*run)(Context&, Report&) = nullptr;         // ...or a command of its own
  std::vector<std::string> watchFields;             // non-empty: watch can repeat it (CSV columns)
};

std::uint8_t B(const Values& v, const char* k, std::size_t i = 0) { return static_cast<std::uint8_t>(v.at(k).at(i)); }
std::uint16_t W(const Values& v, const char* k) { return static_cast<std::uint16_t>(v.at(k).at(0)); }
std::uint32_t D(const Values& v, const char* k) { return static_cast<std::uint32_t>(v.at(k).at(0)); }

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"version", "Read the hub's version string", {}, {},
       [](const Values&) -> HubOp { return OpVersion; }, nullptr, {}},
      {"data", "Read the hub's queued data", {},
       {{"--size", "Buffer size in bytes (0-65535; default: the largest reply)", 65535, kLargestReply}},
       [](const Values& v) { return OpData(D(v, "--size")); }, nullptr, {"length", "data"}},
      {"read-reg", "Read a register", {{"ADDR", "Register address (0-65535)", 0xFFFF}}, {},
       [](const Values& v) { return OpReadReg(W(v, "ADDR")); }, nullptr, {"address", "value"}},
      {"write-reg", "Write a register",
       {{"ADDR", "Register address (0-65535)", 0xFFFF}, {"VALUE", "Value (0-255)", 0xFF}}, {},
       [](const Values& v) { return OpWriteReg(W(v, "ADDR"), B(v, "VALUE")); }, nullptr, {}},
      {"rssi", "Take an RSSI measurement",
       {{"P0", "Parameter byte 0 (0-255)", 0xFF},
        {"P1", "Parameter byte 1 (0-255)", 0xFF},
        {"P2", "Parameter byte 2 (0-255)", 0xFF},
        {"PBYTE", "The parameter byte (0-255)", 0xFF}},
       {{"--size", "Bytes of the 2-byte result to take (0-16; the library refuses above 2)", 16, 2}},
       [](const Values& v) {
         return OpRssi({B(v, "P0"), B(v, "P1"), B(v, "P2")}, B(v, "PBYTE"), D(v, "--size"));
       },
       nullptr, {"result"}},
      {"cal", "Calibrate", {{"BYTE", "Calibration byte (0-255)", 0xFF}}, {},
       [](const Values& v) { return OpCal(B(v, "BYTE")); }, nullptr, {}},
      {"config", "Set the configuration (0 to 3 bytes; the library refuses more)",
       {{"BYTES", "Configuration bytes (0-255 each)", 0xFF, true}}, {},
       [](const Values& v) {
         std::vector<std::uint8_t> bytes;
         for (auto b : v.at("BYTES")) bytes.push_back(static_cast<std::uint8_t>(b));
         return OpConfig(std::move(bytes));
       },
       nullptr, {}},
      {"list", "List the devices the device library sees (index, ID, backend, description, path)", {}, {}, nullptr,
       RunList, {}},
      {"demo", "Walk through every hub operation and show what each returns", {}, {}, nullptr, RunDemo, {}},
  };
  return table;
}

struct UsageError {
  std::string what;
};

// The one number parser for every numeric argument and option.
std::uint64_t Number(const std::string& name, const std::string& text, std::uint64_t max) {
  if (auto v = ParseNumber(text, max)) return *v;
  throw UsageError{name + " '" + text + "': expected 0 to " + std::to_string(max) + ", decimal or 0x hex"};
}

// A command as added to a CLI11 app, with the raw text it collects.
struct Chosen {
  const Command* cmd = nullptr;
  std::map<std::string, std::string> singles;                 // exactly-one arguments
  std::map<std::string, std::vector<std::string>> params;     // zero-or-more arguments
  std::map<std::string, std::string> opts;

  Values Parse() const {
    Values v;
    for (const Param& p : cmd->params) {
      auto& out = v[p.name];
      if (!p.many) out.push_back(Number(p.name, singles.at(p.name), p.max));
      else
        for (const auto& t : params.at(p.name)) out.push_back(Number(p.name, t, p.max));
    }
    for (const Opt& o : cmd->opts) {
      const std::string& t = opts.at(o.name);
      v[o.name].push_back(t.empty() ? o.def : Number(o.name, t, o.max));
    }
    return v;
  }
};

// Adds every command of the table that `want` accepts under `parent`; the
// one parsed is recorded in `chosen`.
void AddCommands(CLI::App* parent, bool (*want)(const Command&), std::deque<Chosen>& store, const Chosen** chosen) {
  for (const Command& c : Commands()) {
    if (!want(c)) continue;
    Chosen& ch = store.emplace_back();
    ch.cmd = &c;
    CLI::App* s = parent->add_subcommand(c.name, c.help);
    s->fallthrough();
    s->callback([chosen, &ch] { *chosen = &ch; });
    for (const Param& p : c.params) {
      if (p.many) s->add_option(p.name, ch.params[p.name], p.help);
      else s->add_option(p.name, ch.singles[p.name], p.help)->required();
    }
    for (const Opt& o : c.opts) s->add_option(o.name, ch.opts[o.name], o.help)->type_name("N");
  }
}

void PrintJson(const Json& j) { std::printf("%s\n", JsonLine(j).c_str()); }

Json Envelope(const std::string& command, bool ok) {
  Json j = Json::object();
  j["command"] = command;
  j["ok"] = ok;
  return j;
}

int UsageFailure(bool json, const std::string& command, const std::string& what) {
  if (json) {
    Json j = Envelope(command, false);
    j["error"] = FailureJson(Failure{"vantro-hub.UsageError", what, {}, nullptr, {}});
    PrintJson(j);
  } else {
    std::fprintf(stderr, "vantro-hub%s%s: %s\nRun with --help for more information.\n", command.empty() ? "" : " ",
                 command.c_str(), ForTerminal(what).c_str());
  }
  std::fflush(stdout);
  return 2;
}

const char* kFooter =
    "Numbers are decimal or 0x hex (a leading 0 is still decimal).\n"
    "\n"
    "Settings (read by the library at every device listing):\n"
    "  VANTRO_BACKENDS      backends that list devices: serial, usb, net (default: serial,usb)\n"
    "  VANTRO_SERIAL_PORTS  extra ports, PATH|USBID|DESCRIPTION;... (vantro-hubsim prints one);\n"
    "  VANTRO_SERIAL_SCAN   0: the serial backend lists only those, not the system's ports\n"
    "                       with net, tcp://HOST:PORT or rfc2217://HOST:PORT in place of PATH\n"
    "--port and --emulate set both for this run.\n"
    "\n"
    "Exit status: 0 success; 1 the library or the hub refused, or the hub could not be\n"
    "opened (the reason per port on stderr, or under error.ports with --json);\n"
    "2 usage error (with --json, one JSON object on stdout).";

}  // namespace

int main(int argc, char** argv) {
  // Usage errors are reported as JSON when --json is anywhere before "--".
  bool json = false;
  std::string cmdName;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json = true;
    for (const Command& c : Commands())
      if (cmdName.empty() && std::strcmp(argv[i], c.name) == 0) cmdName = c.name;
    for (const char* own : {"watch", "raw", "query", "trace", "publish", "serve"})
      if (cmdName.empty() && std::strcmp(argv[i], own) == 0) cmdName = own;
  }

  CLI::App app{"Bench client for the hub, through the VantroDll_1_X_X library.", "vantro-hub"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", [] { return VersionText("vantro-hub"); },
                       "Print the tool's and the library's version and exit");
  bool jsonFlag = false, emulate = false, emuUninit = false, emuTrace = false;
  std::string emuVersion = vantro::emu::kDefaultVersion, port;
  std::vector<std::string> emuFaults;
  app.add_flag("--json", jsonFlag, "Print one JSON object on stdout (errors included); watch: JSON lines");
  app.add_option("--port", port,
                 "Use this port as the hub: a path (such as vantro-hubsim --link's), or tcp://HOST:PORT or "
                 "rfc2217://HOST:PORT of a remote port; sets VANTRO_BACKENDS (serial or net) and "
                 "VANTRO_SERIAL_PORTS for this run")
      ->type_name("PORT");
  std::string serialChoice, indexChoice;
  app.add_option("--serial", serialChoice, "Use the listed hub with this USB serial number (see list)")
      ->type_name("SN");
  app.add_option("--index", indexChoice, "Use the hub listed at this index (see list)")->type_name("N");
  app.add_flag("--emulate", emulate,
               "Run against an emulated hub on a pseudo-terminal inside this process, "
               "through the library's serial backend");
  app.add_option("--emu-version", emuVersion, "With --emulate: the version string the hub reports");
  app.add_option("--emu-fault", emuFaults, "With --emulate: inject a fault (as vantro-hubsim --fault), repeatable")
      ->type_name("FAULT");
  app.add_flag("--emu-eeprom-uninitialised", emuUninit, "With --emulate: the hub's EEPROM specs are blank");
  std::string emuReplyDelay, emuBaud;
  app.add_option("--emu-reply-delay-us", emuReplyDelay,
                 "With --emulate: each reply falls due this many microseconds after its command (default 0)")
      ->type_name("US");
  app.add_option("--emu-baud", emuBaud,
                 "With --emulate: reply bytes paced at this rate, 10 bits a byte (50-12000000; default 0: at once)")
      ->type_name("RATE");
  app.add_flag("--emu-trace", emuTrace, "With --emulate: print each packet in and out as hex on stderr");
  std::string timeoutText;
  app.add_option("--timeout", timeoutText, "Time-out in ms of the calls that take one (raw, query; default 5000)")
      ->type_name("MS");

  std::deque<Chosen> store;
  const Chosen* chosen = nullptr;
  AddCommands(&app, [](const Command&) { return true; }, store, &chosen);

  CLI::App* watch = app.add_subcommand("watch", "Repeat one read at an interval on a hub kept open, each result "
                                                "a timestamped record, until the count or Ctrl-C");
  watch->fallthrough();
  watch->require_subcommand(1);
  WatchSettings ws;
  std::string interval, count;
  watch->add_option("--interval", interval, "Ms from the start of one read to the next (default 1000)")->type_name("MS");
  watch->add_option("--count", count, "Stop after N records (default 0: until stopped)")->type_name("N");
  watch->add_option("--format", ws.format, "Records as text, jsonl or csv")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "jsonl", "csv"}))
      ->capture_default_str();
  watch->add_option("--output", ws.output, "Also append the records to FILE, each one written at once")
      ->type_name("FILE");
  watch->add_flag("--reopen", ws.reopen, "When the hub goes away, keep trying to open it again");
  bool noLive = false;
  watch->add_flag("--no-live", noLive, "No status line and chart, even on a terminal");
  bool watching = false;
  watch->callback([&watching] { watching = true; });
  AddCommands(watch, [](const Command& c) { return !c.watchFields.empty(); }, store, &chosen);
  PacketCommands packet;
  AddPacketCommands(app, packet);
  TraceCommand tracer;
  AddTraceCommand(app, tracer);
#if VANTRO_HAVE_SERVE
  ServeSettings serving;
  AddServeCommand(app, serving);
#else
  struct { bool chosen = false; } serving;
#endif

  CLI::App* publish = app.add_subcommand("publish", "Repeat one read as watch does, on one hub or several, and send "
                                                    "each record to an MQTT broker; nothing is lost while it is away");
  publish->fallthrough();
  publish->require_subcommand(1);
  PublishSettings ps;
  AddPublishOptions(publish, ps);
  bool publishing = false;
  publish->callback([&publishing] { publishing = true; });
  AddCommands(publish, [](const Command& c) { return !c.watchFields.empty(); }, store, &chosen);

  if (argc == 2 && std::strcmp(argv[1], kManSectionsFlag) == 0) return std::fputs(ManSections(app).c_str(), stdout) < 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return UsageFailure(json, cmdName, WithSuggestion(app, argc, argv, e.what()));
  }
  json = json || jsonFlag;
  if (chosen) cmdName = watching ? "watch" : publishing ? "publish" : chosen->cmd->name;
  if (packet.Chosen()) cmdName = packet.Chosen();
  if (tracer.Chosen()) cmdName = "trace";

  std::unique_ptr<vantro::emu::PtyServer> server;
  Report report;
  bool ok = false;
  Context ctx;
  ctx.json = json;
  try {
    std::optional<std::uint32_t> timeout;
    if (!timeoutText.empty()) {
      if (!packet.Chosen())
        throw UsageError{"--timeout: the hub's calls take no time-out of their own (raw and query do)"};
      timeout = static_cast<std::uint32_t>(Number("--timeout", timeoutText, UINT32_MAX));
    }
    const Values values = chosen ? chosen->Parse() : Values();
    HubOp op = chosen && chosen->cmd->op ? chosen->cmd->op(values) : HubOp();
    if (watching) {
      ws.intervalMs = interval.empty() ? 1000 : Number("--interval", interval, 86400000);
      ws.count = count.empty() ? 0 : Number("--count", count, UINT64_MAX);
      if (json && ws.format == "text") ws.format = "jsonl";
      ws.json = json;
      ws.live = !noLive;
      ws.command = chosen->cmd->name;
      ws.op = op;
      ws.csvFields = chosen->cmd->watchFields;
    }
    std::vector<vantro::emu::Fault> faults;
    for (const auto& f : emuFaults) {
      std::string why;
      auto fault = vantro::emu::ParseFault(f, &why);
      if (!fault) throw UsageError{"--emu-fault " + f + ": " + why};
      faults.push_back(*fault);
    }
    const std::uint64_t emuDelayUs =
        emuReplyDelay.empty() ? 0 : Number("--emu-reply-delay-us", emuReplyDelay, vantro::emu::kMaxReplyDelayUs);
    const std::uint64_t emuRate = emuBaud.empty() ? 0 : Number("--emu-baud", emuBaud, vantro::emu::kMaxBaud);
    if (emuRate != 0 && emuRate < vantro::emu::kMinBaud)
      throw UsageError{"--emu-baud '" + emuBaud + "': expected 0 (off) or 50 to 12000000"};
    if (!port.empty()) {
      if (emulate) throw UsageError{"--port and --emulate name two different hubs: give one"};
      // Every entry form the settings take: a path for the serial backend,
      // tcp:// or rfc2217:// for the net backend (whose listing checks the
      // host and port themselves).
      const bool remote = port.rfind("tcp://", 0) == 0 || port.rfind("rfc2217://", 0) == 0;
      if ((!remote && port[0] != '/') || !FitsPortsSetting(port))
        throw UsageError{"--port '" + port + "': expected an absolute path, tcp://HOST:PORT or rfc2217://HOST:PORT, "
                         "without '|', ';' or control characters"};
      setenv("VANTRO_BACKENDS", remote ? "net" : "serial", 1);
      setenv("VANTRO_SERIAL_PORTS", (port + "|" + vantro::protocol::kHubUsbIdHex + "|" + vantro::protocol::kHubDescription).c_str(), 1);
      // The named port alone: a kit plugged in beside it is not taken instead.
      setenv("VANTRO_SERIAL_SCAN", "0", 1);
    }
    if (!serialChoice.empty() || !indexChoice.empty()) {
      if (!serialChoice.empty() + !indexChoice.empty() + !port.empty() + emulate > 1)
        throw UsageError{"--serial, --index, --port and --emulate each name a hub: give one"};
      std::optional<std::uint64_t> index;
      if (!indexChoice.empty()) index = Number("--index", indexChoice, UINT32_MAX);
      std::string why;
      if (!ChooseHub(serialChoice, index, &why)) throw std::runtime_error(why);
    }
    if (tracer.Chosen()) {
      std::string why;
      if (!CheckTrace(tracer, json, &why)) throw UsageError{why};
      if (port.empty() && !emulate && serialChoice.empty() && indexChoice.empty())
        throw UsageError{"trace needs the real port: --port PORT, --serial SN, --index N or --emulate"};
    }
    if (publishing) {
      if (emulate && !ps.ports.empty()) throw UsageError{"--port and --emulate name two different hubs: give one"};
      if (!port.empty()) ps.ports.insert(ps.ports.begin(), port);
      for (const auto& p : ps.ports)
        if (p.empty() || p[0] != '/' || !FitsPortsSetting(p))
          throw UsageError{"--port '" + p + "': expected an absolute path without '|', ';' or control characters"};
      ps.command = chosen->cmd->name;
      ps.op = op;
      ps.json = json;
    }
    if (watching || publishing || tracer.Chosen() || serving.chosen) {
      // Blocked before any thread starts (the emulator's, the library's
      // none): the watch reads them between reads.
      const sigset_t stops = vantro::tools::StopSignals();
      pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);

    if (emulate) {
      vantro::emu::HubEmulatorOptions opts;
      opts.version = emuVersion;
      opts.eepromInitialised = !emuUninit;
      opts.sampleData = true;
      opts.replyDelayUs = static_cast<std::uint32_t>(emuDelayUs);
      opts.baud = static_cast<std::uint32_t>(emuRate);
      server = std::make_unique<vantro::emu::PtyServer>(opts);
      for (const auto& f : faults) server->WithEmulator([&](vantro::emu::HubEmulator& e) { e.AddFault(f); });
      if (emuTrace) server->SetTrace([](const std::string& l) { std::fprintf(stderr, "hub %s\n", l.c_str()); });
      std::string why;
      if (!server->Start(&why)) {
        throw std::runtime_error("cannot start the emulated hub: " + why);
      }
      const std::string ports = server->SlavePath() + "|" + vantro::protocol::kHubUsbIdHex + "|" + vantro::protocol::kHubDescription;
      setenv("VANTRO_BACKENDS", "serial", 1);
      setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
      setenv("VANTRO_SERIAL_SCAN", "0", 1);  // never a real kit in its place
      ctx.emulated = server.get();
    }

    if (publishing) {
      const int rc = RunPublish(ps);
      if (server) server->Stop();
      return rc;
    }
    if (tracer.Chosen()) {
      const int rc = RunTrace(tracer, server ? server->SlavePath() : port);
      if (server) server->Stop();
      return rc;
    }
    if (watching) {
      const int rc = RunWatch(ws);
      if (server) server->Stop();
      return rc;
    }
#if VANTRO_HAVE_SERVE
    if (serving.chosen) {
      const int rc = RunServe(serving, port);
      if (server) server->Stop();
      return rc;
    }
#endif
    WaitNote::Enable(true);
    if (packet.Chosen()) {
      std::string usage;
      ok = RunPacketCommand(packet, timeout, report, &usage);
      if (!usage.empty()) throw UsageError{usage};
    } else {
      ok = op ? RunOnHub(op, report) : chosen->cmd->run(ctx, report);
    }
  } catch (const UsageError& e) {
    return UsageFailure(json, cmdName, e.what);
  } catch (const std::exception& e) {
    report.failure = Failure{"vantro-hub", e.what(), {}, nullptr, {}};
    ok = false;
  }

  if (json) {
    Json o = Envelope(cmdName, ok);
    for (const auto& [k, v] : report.fields.items()) o[k] = v;
    if (!ok && report.failure) o["error"] = FailureJson(*report.failure);
    PrintJson(o);
  } else {
    if (cmdName != "demo")
      for (const auto& l : report.lines) std::printf("%s\n", ForTerminal(l).c_str());
    if (!ok && report.failure && !(cmdName == "demo" && !report.failure->advice.empty())) {
      std::fprintf(stderr, "vantro-hub %s: %s: %s\n", cmdName.c_str(), ForTerminal(report.failure->id).c_str(),
                   ForTerminal(report.failure->message).c_str());
      for (const auto& a : report.failure->advice) std::fprintf(stderr, "  %s\n", a.c_str());
    }
  }
  std::fflush(stdout);
  if (server) server->Stop();
  return ok ? 0 : 1;
}
