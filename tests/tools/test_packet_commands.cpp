// vantro-hub raw, query and --timeout against vantro-hubsim over --port:
// output, --json, exit status (1 refused, 2 usage).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "hubsim_fixture.hpp"

namespace {

using nlohmann::json;
using vantro::testing::Contains;
using vantro::testing::RunResult;
using vantro::testing::ScratchDir;
using vantro::testing::SimProcess;

class PacketCommands : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> simArgs = {}) {
    ASSERT_FALSE(dir_.path.empty());
    link_ = dir_.path + "/hub";
    sim_ = std::make_unique<SimProcess>(link_, std::move(simArgs));
    ASSERT_FALSE(sim_->pty().empty());
  }
  RunResult Hub(std::vector<std::string> args) {
    args.insert(args.begin(), {VANTRO_HUB_PATH, "--port", link_});
    return vantro::testing::Run(args, 30000);
  }
  json Json(std::vector<std::string> args, int exitCode) {
    args.insert(args.begin(), "--json");
    const RunResult r = Hub(args);
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return json::parse(r.out, nullptr, false);
  }
  ScratchDir dir_;
  std::string link_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(PacketCommands, QueriesByName) {
  Start({"--hub-type", "QX4031X", "--hub-name", "Hub \xc3\xa9\x1b[2J"});
  struct Case {
    const char* what;
    const char* text;    // on stdout
    const char* jsonText;
  };
  for (const Case& c : {Case{"type", "QX4031X\n", "QX4031X"},
                        Case{"name", "Hub \xc3\xa9\\x1b[2J\n", "Hub \xc3\xa9\x1b[2J"},
                        Case{"version", "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200\n",
                             "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200"}}) {
    SCOPED_TRACE(c.what);
    const RunResult r = Hub({"query", c.what});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.text);
    const json j = Json({"query", c.what}, 0);
    EXPECT_EQ(j["command"], "query");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["query"], c.what);
    EXPECT_EQ(j["address"], 2);
    EXPECT_EQ(j["text"], c.jsonText);
  }
}

// An error reply is the library's refusal (exit 1); the device then holds
// that error, and `query error` reads it back (exit 0).
TEST_F(PacketCommands, ErrorReplyAndTheHeldError) {
  Start();
  const json fresh = Json({"query", "error"}, 0);
  EXPECT_TRUE(fresh["deviceError"].is_null()) << fresh;

  const RunResult refused = Hub({"query", "type", "--addr", "5"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("vantro-hub query: HubHostInterfaceErr.3: Bad src/dest."), std::string::npos)
      << refused.err;
  const json j = Json({"query", "name", "--addr", "5"}, 1);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"]["id"], "HubHostInterfaceErr.3");

  const RunResult held = Hub({"query", "error"});
  EXPECT_EQ(held.exitCode, 0) << held.err;
  EXPECT_EQ(held.out, "HubHostInterfaceErr.3: Bad src/dest.\n");
  const json h = Json({"query", "error"}, 0);
  EXPECT_EQ(h["deviceError"]["id"], "HubHostInterfaceErr.3");
  EXPECT_EQ(h["deviceError"]["message"], "Bad src/dest.");
}

TEST_F(PacketCommands, RawPacket) {
  Start({"--eeprom-uninitialised"});
  // The version: hex and ASCII, 16 bytes a line.
  const RunResult v = Hub({"raw", "2", "123"});
  EXPECT_EQ(v.exitCode, 0) << v.err;
  EXPECT_TRUE(Contains(v.out, "^reply: 64 bytes\n0000  51 58 34 30 33 31 37 20  57 53 4e 20 45 76 61 6c  "
                              "\\|QX40317 WSN Eval\\|\n"))
      << v.out;
  EXPECT_TRUE(Contains(v.out, "0030  33 2e 30 30 30 30 29 3b  20 43 42 58 32 30 30 00  \\|3\\.0000\\); CBX200\\.\\|\n$"))
      << v.out;

  // Write then read a register, payload in the forms HEX takes.
  EXPECT_EQ(Json({"raw", "2", "3", "0x1000", "5a", "00"}, 0)["length"], 0);
  const json read = Json({"raw", "0x2", "2", "10:00"}, 0);
  EXPECT_EQ(read, json::parse(R"({"command":"raw","ok":true,"address":2,"cmd":2,"payload":"1000","length":1,"reply":"5a"})"));

  // Refusals: by the hub (its own words: no hub layer here), by the library.
  const RunResult cal = Hub({"raw", "2", "5", "01"});
  EXPECT_EQ(cal.exitCode, 1);
  EXPECT_EQ(cal.err, "vantro-hub raw: EePromLibErr.1: User specs not initialised.\n");
  EXPECT_EQ(Json({"raw", "16", "2"}, 1)["error"]["id"], "PComLibErr.DevAddrExceededMax");
  EXPECT_EQ(Json({"raw", "2", "125"}, 1)["error"]["id"], "PComLibErr.CmdTypeExceededMax");
  EXPECT_EQ(Json({"raw", "2", "123", "--reply-size", "0"}, 1)["error"]["id"], "PComLibErr.NoBufForReply");
  EXPECT_EQ(Json({"raw", "2", "123", "--reply-size", "10"}, 1)["error"]["id"], "PComLibErr.ReplyTooBigForBuf");
  // The link is still in step after the refusals.
  EXPECT_EQ(Json({"raw", "2", "2", "1000"}, 0)["reply"], "5a");
}

TEST_F(PacketCommands, UsageErrors) {
  Start();
  const std::vector<std::vector<std::string>> cases = {
      {"raw", "2", "2", "zz"},
      {"raw", "2", "2", "123"},          // odd number of hex digits
      {"raw", "2"},
      {"raw", "2", "2", "--reply-size", "65536"},
      {"raw", "4294967296", "2"},
      {"query", "bogus"},
      {"query"},
      {"query", "type", "--addr", "x"},
      {"--timeout", "100", "read-reg", "1"},  // the hub's calls take none
      {"--timeout", "-1", "query", "type"},
      {"trace"},                                                  // no --link
      {"trace", "--link", "/tmp/x", "--late-ms", "zz"},
      {"trace", "--link", "/tmp/x", "--format", "csv"},
      {"--timeout", "100", "trace", "--link", "/tmp/x"},
      {"trace", "--link", "/tmp/a|b"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const RunResult t = Hub(args);
    EXPECT_EQ(t.exitCode, 2) << t.out << t.err;
    EXPECT_EQ(t.out, "");
    const json j = Json(args, 2);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["id"], "vantro-hub.UsageError");
  }
}

// Every reply 1500 ms late: a time-out of 3000 ms waits for it, one of
// 500 ms gives up. A fresh connection's first call also brings the link in
// step (one burst of queries, answered 1500 ms late too) within its own
// time-out: a generic query rides in that burst, another command follows it.
TEST_F(PacketCommands, TimeoutPerCall) {
  Start({"--fault", "delay=1500,every=1"});
  const json query = Json({"--timeout", "3000", "query", "type"}, 0);
  EXPECT_EQ(query["text"], "QX4031X") << query;
  const json raw = Json({"--timeout", "4500", "raw", "2", "2", "1000"}, 0);
  EXPECT_EQ(raw["length"], 1) << raw;
  const json gaveUp = Json({"--timeout", "500", "raw", "2", "123"}, 1);
  EXPECT_EQ(gaveUp["error"]["id"], "PComLibErr.ReceiveTimeout");
}

}  // namespace
