// vantro-hub run as a process against its built-in emulated hub: exit codes,
// output shapes, --json, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hubsim_fixture.hpp"
#include "subprocess.hpp"

namespace {

using vantro::testing::Run;
using vantro::testing::RunResult;

RunResult Hub(std::vector<std::string> args, int timeoutMs = 30000) {
  args.insert(args.begin(), VANTRO_HUB_PATH);
  return Run(args, timeoutMs);
}

// A strict little JSON checker (enough to tell a script's parser will cope).
class Json {
 public:
  static bool Valid(const std::string& s) {
    Json j{s};
    j.Ws();
    if (!j.Value(0)) return false;
    j.Ws();
    return j.p_ == s.size();
  }

 private:
  explicit Json(const std::string& s) : s_(s) {}
  bool Value(int depth) {
    if (depth > 32 || p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '{') return Container('}', depth, true);
    if (c == '[') return Container(']', depth, false);
    if (c == '"') return String();
    for (const char* lit : {"true", "false", "null"})
      if (s_.compare(p_, std::strlen(lit), lit) == 0) return p_ += std::strlen(lit), true;
    const std::size_t start = p_;
    if (s_[p_] == '-') ++p_;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.')) ++p_;
    return p_ > start;
  }
  bool Container(char close, int depth, bool object) {
    ++p_;
    Ws();
    if (p_ < s_.size() && s_[p_] == close) return ++p_, true;
    for (;;) {
      Ws();
      if (object) {
        if (!String()) return false;
        Ws();
        if (p_ >= s_.size() || s_[p_++] != ':') return false;
        Ws();
      }
      if (!Value(depth + 1)) return false;
      Ws();
      if (p_ >= s_.size()) return false;
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      return s_[p_++] == close;
    }
  }
  bool String() {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    for (++p_; p_ < s_.size(); ++p_) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') return ++p_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ >= s_.size()) return false;
        if (s_[p_] == 'u') {
          for (int i = 0; i < 4; ++i)
            if (++p_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p_]))) return false;
        } else if (!std::strchr("\"\\/bfnrt", s_[p_])) {
          return false;
        }
      }
    }
    return false;
  }
  void Ws() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  const std::string& s_;
  std::size_t p_ = 0;
};

struct ClientCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* stdoutPattern;  // regex searched in stdout
  const char* stderrPattern;  // regex searched in stderr ("" = anything)
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientCommands : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientCommands, ExitCodeAndOutput) {
  const ClientCase& c = GetParam();
  const RunResult r = Hub(c.args);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  EXPECT_TRUE(vantro::testing::Contains(r.out, c.stdoutPattern)) << r.out;
  EXPECT_TRUE(vantro::testing::Contains(r.err, c.stderrPattern)) << r.err;
}

const std::string kIncompatible = "QX40317 WSN Evaluation Kit 1.0.0; CBX200";

INSTANTIATE_TEST_SUITE_P(
    Emulated, ClientCommands,
    ::testing::Values(
        ClientCase{"Version", {"--emulate", "version"}, 0,
                   "^QX40317 WSN Evaluation Kit 1\\.0\\.0 \\(Build 0100\\.0003\\.0000\\); CBX200\n$", "^$"},
        ClientCase{"ReadReg", {"--emulate", "read-reg", "0x123"}, 0, "^register 0x0123 = 0 \\(0x00\\)\n$", "^$"},
        ClientCase{"ReadRegSlowHub", {"--emulate", "--emu-reply-delay-us", "300", "--emu-baud", "9600", "read-reg", "1"},
                   0, "^register 0x0001 = 0 \\(0x00\\)\n$", "^$"},
        ClientCase{"WriteReg", {"--emulate", "write-reg", "291", "0xAB"}, 0, "^register 0x0123 <- 171 \\(0xab\\)\n$",
                   "^$"},
        ClientCase{"Rssi", {"--emulate", "rssi", "1", "2", "3", "4"}, 0, "^rssi result: [0-9a-f]{2} [0-9a-f]{2}\n$", "^$"},
        ClientCase{"RssiOneByte", {"--emulate", "rssi", "1", "2", "3", "4", "--size", "1"}, 0,
                   "^rssi result: [0-9a-f]{2}\n$", "^$"},
        ClientCase{"Cal", {"--emulate", "cal", "5"}, 0, "^calibrated with 5 \\(0x05\\)\n$", "^$"},
        ClientCase{"ConfigEmpty", {"--emulate", "config"}, 0, "^configuration set: \\(empty\\)\n$", "^$"},
        ClientCase{"Config3", {"--emulate", "config", "1", "0x02", "255"}, 0, "^configuration set: 01 02 ff\n$", "^$"},
        ClientCase{"Data", {"--emulate", "data"}, 0, "^8 bytes: 01 00 00( [0-9a-f]{2}){5}\n$", "^$"},
        ClientCase{"DataNoBuffer", {"--emulate", "data", "--size", "0"}, 1, "^$",
                   "PComLibErr\\.NoBufForReply: No buffer was specified for a reply, but the reply required one\\."},
        // Refusals by the library, and by the hub (with the library's text).
        ClientCase{"ConfigTooLong", {"--emulate", "config", "1", "2", "3", "4"}, 1, "^$",
                   "HubLibErr\\.InvalidStructSize: Specified structure was the wrong size\\."},
        ClientCase{"RssiResultTooBig", {"--emulate", "rssi", "1", "2", "3", "4", "--size", "3"}, 1, "^$",
                   "HubLibErr\\.InvalidStructSize"},
        ClientCase{"EepromBlank", {"--emulate", "--emu-eeprom-uninitialised", "cal", "5"}, 1, "^$",
                   "EePromLibErr\\.1: The user-defined specifications in the EEPROM are not initialized\\."},
        ClientCase{"InjectedHubError",
                   {"--emulate", "--emu-fault", "error=HubHostInterfaceErr.4: Bad cmd type {0}.|200,at=8",
                    "read-reg", "1"},
                   1, "^$",
                   "HubHostInterfaceErr\\.4: The hub's host interface received a packet with an invalid "
                   "command type \\(200\\)\\."},
        ClientCase{"IncompatibleVersion", {"--emulate", "--emu-version", kIncompatible, "version"}, 1, "^$",
                   "HubLibErr\\.IncompatibleHubVer: The hub version \\(QX40317 WSN Evaluation Kit 1\\.0\\.0; "
                   "CBX200\\) is not compatible"},
        ClientCase{"NoHub", {"read-reg", "1"}, 1, "^$", "PComLibErr\\.CouldNotFindDev"},
        // Usage errors.
        ClientCase{"AddrTooBig", {"--emulate", "read-reg", "65536"}, 2, "^$", "ADDR '65536'"},
        ClientCase{"ValueNotANumber", {"--emulate", "write-reg", "1", "zz"}, 2, "^$", "VALUE 'zz'"},
        ClientCase{"BadFault", {"--emulate", "--emu-fault", "explode", "version"}, 2, "^$", "unknown fault"},
        ClientCase{"EmuDelayNotANumber", {"--emulate", "--emu-reply-delay-us", "1ms", "version"}, 2, "^$",
                   "--emu-reply-delay-us '1ms'"},
        ClientCase{"EmuBaudTooLow", {"--emulate", "--emu-baud", "10", "version"}, 2, "^$", "--emu-baud '10'"},
        ClientCase{"MissingArgument", {"--emulate", "read-reg"}, 2, "^$", "ADDR is required"},
        ClientCase{"ExtraArgument", {"--emulate", "cal", "1", "2"}, 2, "^$", ""},
        ClientCase{"UnknownSubcommand", {"--emulate", "bogus"}, 2, "^$", ""},
        ClientCase{"NoSubcommand", {}, 2, "^$", "subcommand"},
        ClientCase{"DataSizeTooBig", {"--emulate", "data", "--size", "65536"}, 2, "^$", "--size '65536'"},
        ClientCase{"RssiSizeTooBig", {"--emulate", "rssi", "1", "2", "3", "4", "--size", "17"}, 2, "^$",
                   "--size '17'"},
        ClientCase{"SizeNotOctal", {"--emulate", "data", "--size", "09"}, 0, "^8 bytes", "^$"},
        ClientCase{"PortNotAbsolute", {"--port", "dev/ttyUSB0", "version"}, 2, "^$", "absolute path"},
        ClientCase{"PortAndEmulate", {"--emulate", "--port", "/dev/ttyUSB0", "version"}, 2, "^$", "give one"},
        ClientCase{"WatchUnknownFormat", {"--emulate", "watch", "--format", "xml", "data"}, 2, "^$", "xml"},
        ClientCase{"WatchNeedsARead", {"--emulate", "watch", "write-reg", "1", "2"}, 2, "^$", ""},
        ClientCase{"ToolVersion", {"--version"}, 0,
                   "^vantro-hub [0-9]+\\.[0-9]+\\.[0-9]+\nlibrary VantroDll_1_X_X .*libVantroDll_1_X_X\\.so.*\n"
                   "library API version \"QX40317 WSN Evaluation Kit 1\\.0\\.0 \\(Build 0100\\.0000\\.0000\\)\"\n$",
                   "^$"},
        ClientCase{"HelpNamesSettingsAndExitCodes", {"--help"}, 0,
                   "VANTRO_BACKENDS.*\n.*VANTRO_SERIAL_PORTS(.|\n)*Exit status: 0 (.|\n)*2 usage error", "^$"},
        ClientCase{"HelpEverywhere", {"rssi", "--help"}, 0, "--size", "^$"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every usage error is exit 2 and, with --json, one JSON object on stdout.
TEST(ClientTool, JsonUsageErrorsAreOneObject) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "read-reg", "zz"},
      {"--json", "read-reg"},
      {"--json", "bogus"},
      {"--json", "data", "--size", "70000"},
      {"read-reg", "--json", "70000"},
      {"--json", "watch", "--count", "-1", "data"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args.back());
    const RunResult r = Hub(args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["id"], "vantro-hub.UsageError");
    EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
  }
}

// With --json, a hub that cannot be had is one JSON object on stdout for
// every command, those that stream included.
TEST(ClientTool, JsonFailureOfEveryCommandIsOneObject) {
  vantro::testing::ScratchDir dir;
  const std::string gone = dir.path + "/no-hub";
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"data"}, {"read-reg", "1"}, {"write-reg", "1", "2"}, {"rssi", "1", "2", "3", "4"},
      {"cal", "1"}, {"config"}, {"raw", "2", "1"}, {"query", "type"}, {"demo"},
      {"watch", "--count", "1", "data"}, {"trace", "--link", dir.path + "/link"},
      {"publish", "--broker", "mqtt://127.0.0.1:1", "--count", "1", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> args = {"--json", "--port", gone};
    args.insert(args.end(), c.begin(), c.end());
    const RunResult r = Hub(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j.value("command", ""), c[0]);
    EXPECT_EQ(j.value("ok", true), false);
    ASSERT_TRUE(j.contains("error") || j.contains("steps")) << r.out;
  }
}

// A misspelt command or option is named, with the one meant; a word far
// from every name gets CLI11's own refusal.
TEST(ClientTool, MisspeltNamesGetASuggestion) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"verison"}, "unknown command 'verison': did you mean version\\?"},
      {{"raed-reg", "1"}, "unknown command 'raed-reg': did you mean read-reg\\?"},
      {{"watch", "dta"}, "unknown command 'dta': did you mean data\\?"},
      {{"--jsn", "version"}, "unknown option '--jsn': did you mean --json\\?"},
      {{"watch", "--cont", "3", "data"}, "unknown option '--cont': did you mean --count\\?"},
      {{"data", "--siez=4"}, "unknown option '--siez': did you mean --size\\?"},
      {{"xyzzy"}, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = Hub(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(vantro::testing::Contains(r.err, c.says)) << r.err;
    std::vector<std::string> withJson = c.args;
    withJson.insert(withJson.begin(), "--json");
    const auto j = nlohmann::json::parse(Hub(withJson).out, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(vantro::testing::Contains(j["error"].value("message", ""), c.says)) << j.dump();
  }
}

// Text from the hub: valid UTF-8 reaches JSON as it is, other bytes as
// \xNN; on a terminal, control characters cannot act.
TEST(ClientTool, DeviceTextIsPassedHonestly) {
  const std::string version = "Hub caf\xc3\xa9 \x1b]0;owned\x07 \xff 1.0.0; CBX200";
  const RunResult j = Hub({"--json", "--emulate", "--emu-version", version, "version"});
  EXPECT_EQ(j.exitCode, 1);
  const auto doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << j.out;
  EXPECT_EQ(doc["error"]["id"], "HubLibErr.IncompatibleHubVer");
  EXPECT_EQ(doc["error"]["args"][0], "Hub caf\xc3\xa9 \x1b]0;owned\x07 \\xff 1.0.0; CBX200");

  const RunResult t = Hub({"--emulate", "--emu-version", version, "version"});
  EXPECT_EQ(t.exitCode, 1);
  EXPECT_EQ(t.err.find('\x1b'), std::string::npos) << t.err;
  EXPECT_EQ(t.err.find('\x07'), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("Hub caf\xc3\xa9 \\x1b]0;owned\\x07 \\xff 1.0.0"), std::string::npos) << t.err;
}

TEST(ClientTool, JsonOutputIsOneValidObject) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "--emulate", "version"},
      {"--json", "--emulate", "data"},
      {"--json", "--emulate", "read-reg", "7"},
      {"--emulate", "write-reg", "7", "9", "--json"},
      {"--json", "--emulate", "rssi", "1", "2", "3", "4"},
      {"--json", "--emulate", "demo"},
      {"--json", "--emulate", "--emu-version", "Hub \"quoted\"\\ 1.0; CBX200", "version"},
  };
  for (const auto& args : cases) {
    const RunResult r = Hub(args);
    SCOPED_TRACE(args.back());
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_TRUE(Json::Valid(r.out)) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    if (r.exitCode == 0) {
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
    }
  }
  const RunResult reg = Hub({"--json", "--emulate", "read-reg", "0x10"});
  EXPECT_EQ(reg.out, "{\"command\":\"read-reg\",\"ok\":true,\"address\":16,\"value\":0}\n");
}

TEST(ClientTool, JsonErrorCarriesIdMessageAndArgs) {
  // Replies 1-7 answer the open (six bring the link in step, then the version).
  const RunResult r = Hub({"--json", "--emulate", "--emu-fault",
                           "error=HubHostInterfaceErr.4: Bad cmd type {0}.|200,at=8", "cal", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Json::Valid(r.out)) << r.out;
  EXPECT_EQ(r.out,
            "{\"command\":\"cal\",\"ok\":false,\"error\":{\"id\":\"HubHostInterfaceErr.4\",\"message\":\"The hub's "
            "host interface received a packet with an invalid command type (200).\",\"args\":[\"200\"]}}\n");
}

TEST(ClientTool, DemoWalksEveryOperation) {
  const RunResult r = Hub({"--emulate", "demo"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* step : {"open", "version", "read-reg 0x0010", "write-reg 0x0010 0x5a", "rssi", "cal 0x05",
                           "config 0x01 0x02 0x03", "data", "close"}) {
    EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("register 0x0010 = 90 (0x5a)"), std::string::npos) << r.out;
  // The hub's refusal, in the library's words, and the hub's own words.
  EXPECT_NE(r.out.find("refused: EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("EePromLibErr.1: User specs not initialised."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("UNEXPECTED"), std::string::npos) << r.out;
}

TEST(ClientTool, DroppedReplyTimesOut) {
  const RunResult r = Hub({"--emulate", "--emu-fault", "drop,at=8", "read-reg", "1"}, 60000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device."),
            std::string::npos)
      << r.err;
}

TEST(ClientTool, TraceShowsPacketsOnStderr) {
  const RunResult r = Hub({"--emulate", "--emu-trace", "read-reg", "0x123"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("<- 12 02 02 00 23 01"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-> 21 00 01 00 00"), std::string::npos) << r.err;
}

TEST(ClientTool, ListShowsTheEmulatedPort) {
  const RunResult r = Hub({"--emulate", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(vantro::testing::Contains(r.out, "0  3A170C42  serial  \"QX4031X Hub\"  /dev/pts/")) << r.out;
  const RunResult j = Hub({"--json", "--emulate", "list"});
  EXPECT_TRUE(Json::Valid(j.out)) << j.out;
}

// The data buffer is the largest reply by default: a 300-byte reply comes
// whole (a 256-byte buffer lost it). Through --port, as with a real port.
TEST(ClientTool, DataTakesTheWholeReply) {
  vantro::testing::ScratchDir dir;
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += "ab";
  vantro::testing::SimProcess sim(dir.path + "/hub", {"--no-sample-data", "--max-chunk", "1000", "--data", bytes});
  ASSERT_FALSE(sim.pty().empty());
  const RunResult r = Hub({"--json", "--port", dir.path + "/hub", "data"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(j["length"], 300) << r.out;
  EXPECT_EQ(j["data"], bytes);
}

}  // namespace
