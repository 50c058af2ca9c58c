// vantro-hub watch against the emulated hub: formats, count, failed reads
// as records, a stop by signal with nothing lost, an unplug (the simulator
// stopped) with and without --reopen.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubsim_fixture.hpp"

namespace {

using vantro::testing::Child;
using vantro::testing::Contains;
using vantro::testing::RunResult;
using vantro::testing::ScratchDir;
using vantro::testing::SimProcess;
using nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

RunResult Watch(std::vector<std::string> args) {
  args.insert(args.begin(), {VANTRO_HUB_PATH, "--emulate", "watch"});
  return vantro::testing::Run(args, 30000);
}

struct FormatCase {
  const char* format;
  const char* header;  // regex of a first line, or nullptr
  const char* record;  // regex every record matches
};

TEST(Watch, FormatsAndCount) {
  const std::string time = "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z";
  const std::vector<FormatCase> cases = {
      {"text", nullptr, "^TIME \\+[0-9]+\\.[0-9]{3} register 0x0010 = 0 \\(0x00\\)$"},
      {"jsonl", nullptr,
       "^\\{\"time\":\"TIME\",\"elapsed\":[0-9.]+,\"seq\":[123],\"command\":\"read-reg\",\"ok\":true,"
       "\"address\":16,\"value\":0\\}$"},
      {"csv", "^time,elapsed,seq,ok,address,value,error,message$", "^TIME,[0-9]+\\.[0-9]{3},[123],true,16,0,,$"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    const RunResult r = Watch({"--count", "3", "--interval", "20", "--format", c.format, "read-reg", "0x10"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    if (c.header) {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(Contains(lines.front(), c.header)) << lines.front();
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::string pattern = c.record;
    pattern.replace(pattern.find("TIME"), 4, time);
    for (const auto& l : lines) EXPECT_TRUE(Contains(l, pattern)) << l;
  }
}

// "010" is ten, as every number of the client (CLI11 alone read it as eight).
TEST(Watch, CountWithALeadingZeroIsDecimal) {
  const RunResult r = Watch({"--count", "010", "--interval", "0", "--format", "jsonl", "rssi", "1", "2", "3", "4"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  const auto last = json::parse(lines.back());
  EXPECT_EQ(last["seq"], 10);
  EXPECT_EQ(last["bytes"].size(), 2u);
}

TEST(Watch, AFailedReadIsARecordAndTheWatchGoesOn) {
  // Replies 1-7 answer the open (six bring the link in step, then the
  // version); reply 9 is the second read.
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--emulate", "--emu-fault",
                                            "error=HubHostInterfaceErr.2: Tx timeout.,at=9", "watch", "--count", "3",
                                            "--interval", "10", "--format", "jsonl", "read-reg", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(json::parse(lines[0])["ok"], true);
  const auto failed = json::parse(lines[1]);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["id"], "HubHostInterfaceErr.2");
  EXPECT_EQ(json::parse(lines[2])["ok"], true);
}

// A data buffer too small for the hub's reading: each read is an error
// record of its own, and the sequence has no gap.
TEST(Watch, ATooSmallDataBufferIsAnErrorRecordNotAGap) {
  const RunResult r = vantro::testing::Run({VANTRO_HUB_PATH, "--emulate", "watch", "--count", "3", "--interval", "10",
                                            "--format", "jsonl", "data", "--size", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto rec = json::parse(lines[i]);
    EXPECT_EQ(rec["seq"], i + 1);
    EXPECT_EQ(rec["ok"], false);
    EXPECT_EQ(rec["error"]["id"], "PComLibErr.ReplyTooBigForBuf");
  }
}

// Reads stdout lines of a running watch until `want` have come or the
// deadline passes.
std::vector<std::string> ReadRecords(Child& c, std::size_t want, int timeoutMs) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    if (c.ReadLine(line, 200)) got.push_back(line);
  }
  return got;
}

TEST(Watch, StopBySignalLosesNothing) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    const std::string file = dir.path + "/records.jsonl";
    Child c({VANTRO_HUB_PATH, "--emulate", "watch", "--interval", "20", "--format", "jsonl", "--output", file,
             "read-reg", "1"});
    auto shown = ReadRecords(c, 5, 10000);
    ASSERT_EQ(shown.size(), 5u);
    ::kill(c.pid(), sig);
    const RunResult r = c.Wait(10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const auto& l : Lines(r.out)) shown.push_back(l);
    const auto kept = Lines(ReadFile(file));
    EXPECT_EQ(kept, shown);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(json::parse(kept[i])["seq"], i + 1);
  }
}

// A second run goes on where the file ends: one header, the sequence
// continued. A file of another read is refused and left as it was.
TEST(Watch, OutputFileIsAppendedToAndTheCsvHeaderWrittenOnce) {
  ScratchDir dir;
  const std::string file = dir.path + "/log.csv";
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(Watch({"--count", "2", "--interval", "0", "--format", "csv", "--output", file, "data"}).exitCode, 0);
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "time,elapsed,seq,ok,length,data,error,message");
  EXPECT_TRUE(Contains(lines[4], ",4,true,8,[0-9a-f]{16},,$")) << lines[4];

  const std::string before = ReadFile(file);
  const RunResult other = Watch({"--count", "1", "--format", "csv", "--output", file, "read-reg", "1"});
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_TRUE(Contains(other.err, "header is 'time,elapsed,seq,ok,length,data,error,message', not this read's "
                                  "'time,elapsed,seq,ok,address,value,error,message'"))
      << other.err;
  EXPECT_EQ(ReadFile(file), before);

  const std::string jsonl = dir.path + "/log.jsonl";
  ASSERT_EQ(Watch({"--count", "2", "--interval", "0", "--format", "jsonl", "--output", jsonl, "data"}).exitCode, 0);
  ASSERT_EQ(Watch({"--count", "1", "--format", "jsonl", "--output", jsonl, "data"}).exitCode, 0);
  const auto records = Lines(ReadFile(jsonl));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(json::parse(records[2]).value("seq", 0), 3);
  EXPECT_EQ(Watch({"--count", "1", "--format", "jsonl", "--output", jsonl, "read-reg", "1"}).exitCode, 2);
}

// With --json, a watch that cannot start says why in one JSON object on
// stdout, as every command does.
TEST(Watch, JsonReportsAFailureBeforeTheFirstRecord) {
  ScratchDir dir;
  const std::string csv = dir.path + "/data.csv";
  ASSERT_EQ(Watch({"--count", "1", "--format", "csv", "--output", csv, "data"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* errorId;
  };
  const Case cases[] = {
      {{"--port", dir.path + "/no-hub", "watch", "--count", "1", "read-reg", "1"}, 1, nullptr},
      {{"--emulate", "watch", "--output", dir.path + "/no-dir/x.jsonl", "data"}, 1, "vantro-hub.OutputError"},
      {{"--emulate", "watch", "--format", "csv", "--output", csv, "read-reg", "1"}, 2, "vantro-hub.OutputError"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {VANTRO_HUB_PATH, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = vantro::testing::Run(args, 30000);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const auto j = json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j.value("command", ""), "watch");
    EXPECT_EQ(j.value("ok", true), false);
    ASSERT_TRUE(j.contains("error")) << r.out;
    if (c.errorId) EXPECT_EQ(j["error"].value("id", ""), c.errorId) << r.out;
    else EXPECT_FALSE(j["error"].value("id", "").empty()) << r.out;
  }
}

// The simulator stopped is the kit unplugged: the read fails at once, and
// with --reopen the watch takes the hub again when a simulator is back on
// the same link.
TEST(Watch, UnplugAndReplugWithReopen) {
  ScratchDir dir;
  const std::string link = dir.path + "/hub", file = dir.path + "/records.jsonl";
  auto sim = std::make_unique<SimProcess>(link);
  ASSERT_FALSE(sim->pty().empty());
  Child c({VANTRO_HUB_PATH, "--port", link, "watch", "--reopen", "--interval", "50", "--format", "jsonl", "--output",
           file, "read-reg", "1"});
  auto shown = ReadRecords(c, 3, 10000);
  ASSERT_EQ(shown.size(), 3u);
  sim->Stop();
  // Failed records while the hub is away.
  auto away = ReadRecords(c, 3, 10000);
  ASSERT_EQ(away.size(), 3u);
  sim = std::make_unique<SimProcess>(link);
  ASSERT_FALSE(sim->pty().empty());
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    auto more = ReadRecords(c, 1, 500);
    for (const auto& l : more) {
      away.push_back(l);
      back = json::parse(l)["ok"] == true;
    }
  }
  ::kill(c.pid(), SIGINT);
  const RunResult r = c.Wait(10000);
  EXPECT_EQ(r.exitCode, 1);  // some reads failed
  ASSERT_TRUE(back) << "no read succeeded after the replug";
  shown.insert(shown.end(), away.begin(), away.end());
  for (const auto& l : Lines(r.out)) shown.push_back(l);
  EXPECT_EQ(Lines(ReadFile(file)), shown);

  const auto first = json::parse(away.front());
  EXPECT_EQ(first["ok"], false);
  EXPECT_TRUE(Contains(first["error"]["id"].get<std::string>(), "^PComLibErr\\.FailedFt(Read|Write)$")) << away.front();
  // Later ones are failed opens until the hub is back.
  EXPECT_EQ(json::parse(away[1])["error"]["id"], "PComLibErr.CouldNotFindDev") << away[1];
}

TEST(Watch, UnplugWithoutReopenEndsTheWatch) {
  ScratchDir dir;
  const std::string link = dir.path + "/hub";
  SimProcess sim(link);
  ASSERT_FALSE(sim.pty().empty());
  Child c({VANTRO_HUB_PATH, "--port", link, "watch", "--interval", "50", "--format", "jsonl", "read-reg", "1"});
  ASSERT_EQ(ReadRecords(c, 2, 10000).size(), 2u);
  sim.Stop();
  const RunResult r = c.Wait(15000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Contains(json::parse(lines.back())["error"]["id"].get<std::string>(),
                       "^PComLibErr\\.FailedFt(Read|Write)$"))
      << r.out;
}

}  // namespace
