// vantro-hub: the bench client. Every hub operation goes through the shared
// library's public calls, so the tool exercises the real library path;
// --emulate serves an emulated hub on a pseudo-terminal inside the process
// and points the serial backend at it.
#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantroDll.h"
#include "emulator/pty_server.hpp"
#include "tools/cli_util.hpp"

#include "platform/backend.hpp"
#include "platform/ftd2xx.hpp"

namespace {

using vantro::tools::HexBytes;
using vantro::tools::ParseNumber;

// ---- output ----

std::string JsonStr(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes from the hub need not be UTF-8: escaped, the output stays valid JSON.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

struct Failure {
  std::string id;       // identifier, without its template
  std::string message;  // the expanded message
  std::string args;     // '\f'-separated
};

std::string FailureJson(const Failure& f) {
  std::string a = "[";
  if (!f.args.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t ff = f.args.find('\f', start);
      if (start) a += ",";
      a += JsonStr(f.args.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
      if (ff == std::string::npos) break;
      start = ff + 1;
    }
  }
  a += "]";
  return "{\"id\":" + JsonStr(f.id) + ",\"message\":" + JsonStr(f.message) + ",\"args\":" + a + "}";
}

// What a command reports: text lines for people, fields for --json.
struct Report {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> fields;  // key, JSON value
  std::optional<Failure> failure;

  void Line(std::string l) { lines.push_back(std::move(l)); }
  void Field(std::string k, std::string jsonValue) { fields.emplace_back(std::move(k), std::move(jsonValue)); }
};

Failure FromEi(EI_ID ei) {
  if (ei == nullptr) return {"vantro-hub", "no error record could be created", ""};
  std::string id = EiGetId(ei);
  if (const auto colon = id.find(':'); colon != std::string::npos) id.resize(colon);
  return {id, EiGetMsg(ei), EiGetArgs(ei)};
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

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

// ---- the library ----

struct Ei {
  EI_ID id = EiOpen(nullptr, 0);
  ~Ei() {
    if (id) EiClose(id);
  }
};

class Hub {
 public:
  explicit Hub(EI_ID ei) : ei_(ei) {}
  ~Hub() { Close(); }
  bool Open() {
    HUB_SPECS specs;
    HubInitSpecs(&specs, sizeof specs);
    hub_ = HubOpen(&specs, sizeof specs, ei_);
    return hub_ != nullptr;
  }
  bool Close() {
    if (!hub_) return true;
    const bool ok = HubClose(hub_, ei_) == 0;
    hub_ = nullptr;
    return ok;
  }
  HUB_ID get() const { return hub_; }

 private:
  EI_ID ei_;
  HUB_ID hub_ = nullptr;
};

// One hub operation on an open hub; false with the failure in the report.
using HubOp = std::function<bool(HUB_ID, EI_ID, Report&)>;

bool OpVersion(HUB_ID hub, EI_ID ei, Report& r) {
  char buf[256];
  if (HubGetVer(hub, buf, sizeof buf, ei) != 0) return false;
  r.Line(buf);
  r.Field("version", JsonStr(buf));
  return true;
}

HubOp OpData(std::uint32_t size) {
  return [size](HUB_ID hub, EI_ID ei, Report& r) {
    std::vector<std::uint8_t> buf(size);
    const int32_t n = HubGetData(hub, size ? buf.data() : nullptr, size, ei);
    if (n < 0) return false;
    const std::size_t len = static_cast<std::size_t>(n);
    r.Line(std::to_string(len) + (len == 1 ? " byte" : " bytes") + (len ? ": " + HexBytes(buf.data(), len) : ""));
    r.Field("length", Num(len));
    r.Field("data", JsonStr(HexBytes(buf.data(), len, "")));
    return true;
  };
}

HubOp OpReadReg(std::uint16_t addr) {
  return [addr](HUB_ID hub, EI_ID ei, Report& r) {
    const int32_t v = HubReadReg(hub, addr, ei);
    if (v < 0) return false;
    r.Line("register " + Hex4(addr) + " = " + Num(static_cast<unsigned>(v)) + " (" + Hex2(static_cast<unsigned>(v)) + ")");
    r.Field("address", Num(addr));
    r.Field("value", Num(static_cast<unsigned>(v)));
    return true;
  };
}

HubOp OpWriteReg(std::uint16_t addr, std::uint8_t value) {
  return [addr, value](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubWriteReg(hub, addr, value, ei) != 0) return false;
    r.Line("register " + Hex4(addr) + " <- " + Num(value) + " (" + Hex2(value) + ")");
    r.Field("address", Num(addr));
    r.Field("value", Num(value));
    return true;
  };
}

HubOp OpRssi(std::array<std::uint8_t, 3> params, std::uint8_t paramByte, std::uint32_t size) {
  return [params, paramByte, size](HUB_ID hub, EI_ID ei, Report& r) {
    std::uint8_t result[16] = {};
    if (HubRssi(hub, params.data(), paramByte, result, size, ei) != 0) return false;
    r.Line("rssi result: " + (size ? HexBytes(result, size) : std::string("(none requested)")));
    r.Field("result", JsonStr(HexBytes(result, size, "")));
    return true;
  };
}

HubOp OpCal(std::uint8_t cal) {
  return [cal](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubCal(hub, cal, ei) != 0) return false;
    r.Line("calibrated with " + Num(cal) + " (" + Hex2(cal) + ")");
    r.Field("calByte", Num(cal));
    return true;
  };
}

HubOp OpConfig(std::vector<std::uint8_t> bytes) {
  return [bytes](HUB_ID hub, EI_ID ei, Report& r) {
    if (HubSetConfig(hub, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), ei) != 0)
      return false;
    r.Line("configuration set: " + (bytes.empty() ? std::string("(empty)") : HexBytes(bytes.data(), bytes.size())));
    r.Field("config", JsonStr(HexBytes(bytes.data(), bytes.size(), "")));
    return true;
  };
}

// Opens the hub, runs op, closes the hub.
bool RunOnHub(const HubOp& op, Report& r) {
  Ei ei;
  Hub hub(ei.id);
  if (!hub.Open()) {
    r.failure = FromEi(ei.id);
    return false;
  }
  if (!op(hub.get(), ei.id, r)) {
    r.failure = FromEi(ei.id);
    hub.Close();
    return false;
  }
  if (!hub.Close()) {
    r.failure = FromEi(ei.id);
    return false;
  }
  return true;
}

// ---- demo ----

bool RunDemo(vantro::emu::PtyServer* emulated, bool json, Report& r) {
  std::string steps = "[";
  bool allAsExpected = true;
  auto record = [&](const std::string& name, bool ok, const Report& sub, bool expectFailure) {
    const bool asExpected = ok != expectFailure;
    allAsExpected = allAsExpected && asExpected;
    std::string text = sub.lines.empty() ? std::string("ok") : sub.lines.front();
    if (!ok && sub.failure) text = "refused: " + sub.failure->id + ": " + sub.failure->message;
    if (!json) {
      std::printf("%-28s %s%s\n", name.c_str(), text.c_str(),
                  asExpected ? "" : (expectFailure ? "  [UNEXPECTED: should fail]" : "  [FAILED]"));
      for (std::size_t i = 1; i < sub.lines.size(); ++i) std::printf("%-28s %s\n", "", sub.lines[i].c_str());
      std::fflush(stdout);
    }
    if (steps.size() > 1) steps += ",";
    steps += "{\"step\":" + JsonStr(name) + ",\"ok\":" + (ok ? "true" : "false");
    if (expectFailure) steps += ",\"expectedFailure\":true";
    for (const auto& [k, v] : sub.fields) steps += "," + JsonStr(k) + ":" + v;
    if (sub.failure) steps += ",\"error\":" + FailureJson(*sub.failure);
    steps += "}";
  };

  Ei ei;
  Hub hub(ei.id);
  {
    Report sub;
    const bool ok = hub.Open();
    if (!ok) sub.failure = FromEi(ei.id);
    else sub.Line("hub opened (USB ID 0x3A170C42, \"QX4031X Hub\", device address 2)");
    record("open", ok, sub, false);
    if (!ok) {
      r.Field("steps", steps + "]");
      r.failure = sub.failure;
      return false;
    }
  }
  auto run = [&](const std::string& name, const HubOp& op, bool expectFailure = false) {
    Report sub;
    const bool ok = op(hub.get(), ei.id, sub);
    if (!ok) sub.failure = FromEi(ei.id);
    record(name, ok, sub, expectFailure);
    return sub;
  };
  run("version", OpVersion);
  run("read-reg 0x0010", OpReadReg(0x0010));
  run("write-reg 0x0010 0x5a", OpWriteReg(0x0010, 0x5A));
  run("read-reg 0x0010", OpReadReg(0x0010));
  run("rssi 0x01 0x02 0x03 0x04", OpRssi({0x01, 0x02, 0x03}, 0x04, 2));
  run("cal 0x05", OpCal(0x05));
  run("config 0x01 0x02 0x03", OpConfig({0x01, 0x02, 0x03}));
  run("data", OpData(256));
  run("data", OpData(256));
  if (emulated) {
    // A refusal raised by the hub itself: its firmware text is translated
    // into the library's by the hub layer.
    emulated->WithEmulator([](vantro::emu::HubEmulator& e) { e.SetEepromInitialised(false); });
    Report sub = run("cal 0x05 (EEPROM blank)", OpCal(0x05), true);
    const std::string hubText =
        emulated->WithEmulator([](vantro::emu::HubEmulator& e) { return e.LastErrorId(); });
    emulated->WithEmulator([](vantro::emu::HubEmulator& e) { e.SetEepromInitialised(true); });
    if (!json) std::printf("%-28s (the hub itself said \"%s\")\n", "", hubText.c_str());
  } else if (!json) {
    std::printf("%-28s skipped: a refusal by the hub is staged with --emulate only\n", "refused command");
  }
  {
    Report sub;
    const bool ok = hub.Close();
    if (!ok) sub.failure = FromEi(ei.id);
    else sub.Line("hub closed");
    record("close", ok, sub, false);
  }
  r.Field("steps", steps + "]");
  if (!allAsExpected && !r.failure) r.failure = Failure{"vantro-hub", "a demo step did not behave as expected", ""};
  return allAsExpected;
}

// ---- list ----

bool RunList(Report& r) {
  namespace ft = vantro::ftdi;
  ft::DWORD n = 0;
  const ft::FT_STATUS s = ft::FT_CreateDeviceInfoList(&n);
  if (s != ft::FT_OK) {
    r.failure = Failure{"FT_CreateDeviceInfoList",
                        "returned status " + std::to_string(s) +
                            " (check VANTRO_BACKENDS and VANTRO_SERIAL_PORTS)",
                        std::to_string(s)};
    return false;
  }
  const auto list = ft::LastDeviceList();
  std::string arr = "[";
  r.Line(std::to_string(list.size()) + (list.size() == 1 ? " device" : " devices"));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(d.id));
    r.Line("  " + std::to_string(i) + "  " + id + "  " + d.backend + "  \"" + d.description + "\"  " + d.location);
    if (i) arr += ",";
    arr += "{\"index\":" + Num(i) + ",\"id\":" + JsonStr(id) + ",\"description\":" + JsonStr(d.description) +
           ",\"backend\":" + JsonStr(d.backend) + ",\"location\":" + JsonStr(d.location) +
           ",\"serialNumber\":" + JsonStr(d.serialNumber) + "}";
  }
  r.Field("devices", arr + "]");
  return true;
}

// ---- arguments ----

struct UsageError {
  std::string what;
};

std::uint64_t Number(const std::string& name, const std::string& text, std::uint64_t max) {
  if (auto v = ParseNumber(text, max)) return *v;
  throw UsageError{name + " '" + text + "': expected 0 to " + std::to_string(max) + ", decimal or 0x hex"};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bench client for the hub, through the VantroDll_1_X_X library.\n"
               "Numbers are decimal or 0x hex."};
  app.require_subcommand(1);
  app.fallthrough();
  bool json = false, emulate = false, emuUninit = false, emuTrace = false;
  std::string emuVersion = vantro::emu::kDefaultVersion;
  std::vector<std::string> emuFaults;
  app.add_flag("--json", json, "Print one JSON object on stdout (errors included)");
  app.add_flag("--emulate", emulate,
               "Run against an emulated hub on a pseudo-terminal inside this process, "
               "through the library's serial backend");
  app.add_option("--emu-version", emuVersion, "With --emulate: the version string the hub reports");
  app.add_option("--emu-fault", emuFaults,
                 "With --emulate: inject a fault (as vantro-hubsim --fault), repeatable");
  app.add_flag("--emu-eeprom-uninitialised", emuUninit, "With --emulate: the hub's EEPROM specs are blank");
  app.add_flag("--emu-trace", emuTrace, "With --emulate: print each packet in and out as hex on stderr");

  std::string cmdName;
  std::function<bool(Report&)> action;
  std::string a1, a2, a3, a4;
  std::uint32_t dataSize = 256, rssiSize = 2;
  std::vector<std::string> list;

  auto sub = [&](const char* name, const char* help) {
    CLI::App* s = app.add_subcommand(name, help);
    s->callback([&cmdName, name] { cmdName = name; });
    return s;
  };
  sub("version", "Read the hub's version string");
  CLI::App* data = sub("data", "Read the hub's queued data");
  data->add_option("--size", dataSize, "Buffer size in bytes (0-65535)")->capture_default_str()->check(CLI::Range(0, 65535));
  CLI::App* rr = sub("read-reg", "Read a register (0-65535)");
  rr->add_option("ADDR", a1, "Register address")->required();
  CLI::App* wr = sub("write-reg", "Write a register");
  wr->add_option("ADDR", a1, "Register address (0-65535)")->required();
  wr->add_option("VALUE", a2, "Value (0-255)")->required();
  CLI::App* rs = sub("rssi", "Take an RSSI measurement");
  rs->add_option("P0", a1, "Parameter byte 0")->required();
  rs->add_option("P1", a2, "Parameter byte 1")->required();
  rs->add_option("P2", a3, "Parameter byte 2")->required();
  rs->add_option("PBYTE", a4, "The parameter byte")->required();
  rs->add_option("--size", rssiSize, "Bytes of the 2-byte result to take (the library refuses above 2)")
      ->capture_default_str()
      ->check(CLI::Range(0, 16));
  CLI::App* cal = sub("cal", "Calibrate");
  cal->add_option("BYTE", a1, "Calibration byte (0-255)")->required();
  CLI::App* cfg = sub("config", "Set the configuration (0 to 3 bytes; the library refuses more)");
  cfg->add_option("BYTES", list, "Configuration bytes (0-255 each)");
  sub("list", "List the devices the platform layer sees (index, ID, backend, description)");
  sub("demo", "Walk through every hub operation and show what each returns");

  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<vantro::emu::PtyServer> server;
  Report report;
  bool ok = false;
  try {
    HubOp op;
    if (cmdName == "version") {
      op = OpVersion;
    } else if (cmdName == "data") {
      op = OpData(dataSize);
    } else if (cmdName == "read-reg") {
      op = OpReadReg(static_cast<std::uint16_t>(Number("ADDR", a1, 0xFFFF)));
    } else if (cmdName == "write-reg") {
      op = OpWriteReg(static_cast<std::uint16_t>(Number("ADDR", a1, 0xFFFF)),
                      static_cast<std::uint8_t>(Number("VALUE", a2, 0xFF)));
    } else if (cmdName == "rssi") {
      op = OpRssi({static_cast<std::uint8_t>(Number("P0", a1, 0xFF)), static_cast<std::uint8_t>(Number("P1", a2, 0xFF)),
                   static_cast<std::uint8_t>(Number("P2", a3, 0xFF))},
                  static_cast<std::uint8_t>(Number("PBYTE", a4, 0xFF)), rssiSize);
    } else if (cmdName == "cal") {
      op = OpCal(static_cast<std::uint8_t>(Number("BYTE", a1, 0xFF)));
    } else if (cmdName == "config") {
      std::vector<std::uint8_t> bytes;
      for (const auto& b : list) bytes.push_back(static_cast<std::uint8_t>(Number("BYTES", b, 0xFF)));
      op = OpConfig(std::move(bytes));
    }
    std::vector<vantro::emu::Fault> faults;
    for (const auto& f : emuFaults) {
      std::string why;
      auto fault = vantro::emu::ParseFault(f, &why);
      if (!fault) throw UsageError{"--emu-fault " + f + ": " + why};
      faults.push_back(*fault);
    }

    if (emulate) {
      vantro::emu::HubEmulatorOptions opts;
      opts.version = emuVersion;
      opts.eepromInitialised = !emuUninit;
      opts.sampleData = true;
      server = std::make_unique<vantro::emu::PtyServer>(opts);
      for (const auto& f : faults) server->WithEmulator([&](vantro::emu::HubEmulator& e) { e.AddFault(f); });
      if (emuTrace)
        server->SetTrace([](const std::string& l) { std::fprintf(stderr, "hub %s\n", l.c_str()); });
      std::string why;
      if (!server->Start(&why)) {
        std::fprintf(stderr, "vantro-hub: cannot start the emulated hub: %s\n", why.c_str());
        return 1;
      }
      const std::string ports = server->SlavePath() + "|3A170C42|QX4031X Hub";
      setenv("VANTRO_BACKENDS", "serial", 1);
      setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    }

    if (op) {
      ok = RunOnHub(op, report);
    } else if (cmdName == "demo") {
      ok = RunDemo(server.get(), json, report);
    } else if (cmdName == "list") {
      ok = RunList(report);
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vantro-hub %s: %s\n", cmdName.c_str(), e.what.c_str());
    return 2;
  } catch (const std::exception& e) {
    report.failure = Failure{"vantro-hub", e.what(), ""};
    ok = false;
  }

  if (json) {
    std::string o = "{\"command\":" + JsonStr(cmdName) + ",\"ok\":" + (ok ? "true" : "false");
    for (const auto& [k, v] : report.fields) o += "," + JsonStr(k) + ":" + v;
    if (!ok && report.failure) o += ",\"error\":" + FailureJson(*report.failure);
    std::printf("%s}\n", o.c_str());
  } else {
    if (cmdName != "demo")
      for (const auto& l : report.lines) std::printf("%s\n", l.c_str());
    if (!ok && report.failure)
      std::fprintf(stderr, "vantro-hub %s: %s: %s\n", cmdName.c_str(), report.failure->id.c_str(),
                   report.failure->message.c_str());
  }
  std::fflush(stdout);
  if (server) server->Stop();
  return ok ? 0 : 1;
}
