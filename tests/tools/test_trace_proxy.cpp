// vantro-hub trace with vantro-hubsim behind it and the client in front:
// every byte forwarded, every packet logged and decoded, the flags, a stop
// by SIGTERM with nothing lost.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "trace_fixture.hpp"

namespace {

using nlohmann::json;
using vantro::testing::JsonLines;
using vantro::testing::ReadFile;
using vantro::testing::RunResult;
using vantro::testing::ScratchDir;
using vantro::testing::TraceSession;

class TraceProxy : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> simArgs, std::vector<std::string> traceArgs = {}) {
    ASSERT_FALSE(dir_.path.empty());
    log_ = dir_.path + "/trace.jsonl";
    pcap_ = dir_.path + "/trace.pcap";
    traceArgs.insert(traceArgs.begin(), {"--format", "jsonl", "--output", log_, "--pcap", pcap_});
    session_ = std::make_unique<TraceSession>(dir_.path, std::move(simArgs), std::move(traceArgs));
    ASSERT_TRUE(session_->ok());
  }
  // Stops the trace; its records, the same on stdout and in --output.
  std::vector<json> Stop() {
    const RunResult r = session_->Stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(log_));
    auto records = JsonLines(r.out);
    for (const auto& j : records) EXPECT_TRUE(j.is_object());
    return records;
  }
  static std::vector<json> Of(const std::vector<json>& records, const std::string& kind) {
    std::vector<json> v;
    for (const auto& j : records)
      if (j["kind"] == kind) v.push_back(j);
    return v;
  }
  ScratchDir dir_;
  std::string log_, pcap_;
  std::unique_ptr<TraceSession> session_;
};

TEST_F(TraceProxy, EveryCommandForwardedAndDecoded) {
  Start({"--no-sample-data", "--data", "0102030405"});
  const std::vector<std::vector<std::string>> calls = {
      {"version"},          {"write-reg", "0x10", "0x5a"}, {"read-reg", "0x10"}, {"rssi", "1", "2", "3", "4"},
      {"cal", "5"},         {"config", "1", "2", "3"},     {"data"},             {"query", "type"},
      {"query", "name"},    {"query", "error"},            {"raw", "2", "2", "1000"},
  };
  std::vector<std::string> outs;
  for (const auto& c : calls) {
    const RunResult r = session_->Client(c);
    ASSERT_EQ(r.exitCode, 0) << c[0] << ": " << r.err;
    outs.push_back(r.out);
  }
  // The bytes went through unchanged: the register kept what was written.
  EXPECT_EQ(outs[2], "register 0x0010 = 90 (0x5a)\n");
  EXPECT_EQ(outs[6], "5 bytes: 01 02 03 04 05\n");
  EXPECT_EQ(outs[7], "QX4031X\n");

  const auto records = Stop();
  const auto commands = Of(records, "command"), replies = Of(records, "reply");
  ASSERT_EQ(commands.size(), replies.size());
  std::set<std::string> seen;
  std::map<std::uint64_t, json> bySeq;
  for (const auto& c : commands) bySeq[c["seq"].get<std::uint64_t>()] = c;
  for (const auto& r : replies) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["flags"], json::array());
    EXPECT_EQ(r["direction"], "to-host");
    EXPECT_EQ(r["reply"], "normal");
    ASSERT_TRUE(bySeq.count(r["answers"].get<std::uint64_t>()));
    const json& c = bySeq[r["answers"].get<std::uint64_t>()];
    EXPECT_EQ(c["direction"], "to-device");
    EXPECT_EQ(c["cmd"], r["cmd"]);
    EXPECT_EQ(c["command"], r["command"]);
    EXPECT_GE(r["rttMs"].get<double>(), 0.0);
    EXPECT_LT(c["seq"], r["seq"]);
    seen.insert(r["command"].get<std::string>());
  }
  for (const char* name : {"version", "data", "read-reg", "write-reg", "rssi", "cal", "config", "type", "name", "error"})
    EXPECT_TRUE(seen.count(name)) << name;

  // Fields of the register commands and of text replies.
  bool wrote = false, read = false, text = false;
  for (const auto& c : commands)
    if (c["command"] == "write-reg" && c["register"] == 16 && c["value"] == 90 && c["payload"] == "10005a00")
      wrote = true;
  for (const auto& r : replies) {
    if (r["command"] == "read-reg" && r["value"] == 90 && r["body"] == "5a") read = true;
    if (r["command"] == "name" && r["text"] == "Hub") text = true;
  }
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(read);
  EXPECT_TRUE(text);
  // Watch's field names, in watch's order first.
  const auto first = nlohmann::ordered_json::parse(vantro::testing::Lines(ReadFile(log_)).front());
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"time", "elapsed", "seq", "command", "ok"}));
  EXPECT_TRUE(vantro::testing::Contains(first["time"].get<std::string>(),
                                        "^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z$"));

  // The pcap: its header, then one record per packet with its direction.
  const std::string pcap = ReadFile(pcap_);
  ASSERT_GE(pcap.size(), 24u);
  std::uint32_t h[6];
  std::memcpy(h, pcap.data(), sizeof h);
  EXPECT_EQ(h[0], 0xa1b2c3d4u);
  EXPECT_EQ(h[5], 147u);
  std::size_t off = 24, n = 0, toHost = 0;
  while (off + 16 <= pcap.size()) {
    std::uint32_t rh[4];
    std::memcpy(rh, pcap.data() + off, sizeof rh);
    ASSERT_LE(off + 16 + rh[2], pcap.size());
    if (pcap[off + 16] & 1) ++toHost;
    off += 16 + rh[2];
    ++n;
  }
  EXPECT_EQ(off, pcap.size());
  EXPECT_EQ(n, commands.size() + replies.size());
  EXPECT_EQ(toHost, replies.size());
}

// An error reply: identifier, arguments and the library's message, the same
// as the client, through the library, reports it.
TEST_F(TraceProxy, ErrorReplyInTheLibrarysWords) {
  // Each client's open takes seven replies (six bring the link in step,
  // then the version): cal gets reply 8, read-reg reply 16.
  Start({"--eeprom-uninitialised", "--fault", "error=HubHostInterfaceErr.4: Bad cmd type {0}.|200,at=16"});
  const RunResult cal = session_->Client({"--json", "cal", "5"});
  const RunResult reg = session_->Client({"--json", "read-reg", "1"});
  ASSERT_EQ(cal.exitCode, 1) << cal.out;
  ASSERT_EQ(reg.exitCode, 1) << reg.out;
  const auto records = Stop();
  std::vector<json> errors;
  for (const auto& r : Of(records, "reply"))
    if (r["reply"] == "error") errors.push_back(r);
  ASSERT_EQ(errors.size(), 2u);
  const json seen[] = {json::parse(cal.out)["error"], json::parse(reg.out)["error"]};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(errors[i].dump());
    EXPECT_EQ(errors[i]["ok"], false);
    EXPECT_EQ(errors[i]["error"]["id"], seen[i]["id"]);
    EXPECT_EQ(errors[i]["error"]["message"], seen[i]["message"]);
    EXPECT_EQ(errors[i]["error"]["args"], seen[i]["args"]);
  }
  EXPECT_EQ(errors[0]["command"], "cal");
  EXPECT_EQ(errors[0]["error"]["deviceMessage"], "User specs not initialised.");
  EXPECT_EQ(errors[1]["command"], "read-reg");
}

// A reply 500 ms late, under a late bound of 200 ms: first the missing
// reply is flagged, then the reply itself, matched to its command.
TEST_F(TraceProxy, LateReplyFlagged) {
  // Replies 1-7 answer the open (six bring the link in step, then the
  // version); reply 8 is the read's.
  Start({"--fault", "delay=500,at=8"}, {"--late-ms", "200"});
  const RunResult r = session_->Client({"read-reg", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto records = Stop();
  std::size_t at = 0;
  while (at < records.size() && records[at]["command"] != "read-reg") ++at;
  ASSERT_GE(records.size(), at + 3);
  const json& cmd = records[at];
  EXPECT_EQ(cmd["kind"], "command");
  EXPECT_EQ(records[at + 1]["kind"], "no-reply");
  EXPECT_EQ(records[at + 1]["answers"], cmd["seq"]);
  EXPECT_EQ(records[at + 1]["flags"], json::array({"no-reply"}));
  const json& reply = records[at + 2];
  EXPECT_EQ(reply["kind"], "reply");
  EXPECT_EQ(reply["answers"], cmd["seq"]);
  EXPECT_EQ(reply["flags"], json::array({"late"}));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_GE(reply["rttMs"].get<double>(), 450.0);
}

// Garbage from the device in place of a reply, and from the host a write
// that is no packet: both flagged, and the link goes on.
TEST_F(TraceProxy, GarbageFlagged) {
  Start({"--fault", "garbage=7,at=1"}, {"--late-ms", "200"});
  const RunResult r = session_->Client({"--timeout", "300", "raw", "2", "2", "1000"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  {
    const int fd = ::open(session_->proxy().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "hello\n", 6), 6);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the hub's answer to it, after its gap
  const RunResult after = session_->Client({"read-reg", "1"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  const auto records = Stop();
  const auto stray = Of(records, "stray");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0]["direction"], "to-host");
  EXPECT_EQ(stray[0]["count"], 7);
  EXPECT_EQ(stray[0]["flags"], json::array({"outside-packet"}));
  bool malformed = false, answered = false;
  for (const auto& c : Of(records, "command")) {
    if (c["payload"].get<std::string>().rfind("6f0a", 0) == 0 && c["flags"] == json::array({"malformed-header", "cut-short"}))
      malformed = true;
  }
  for (const auto& rep : Of(records, "reply"))
    if (rep["reply"] == "error" && rep["error"]["id"] == "HubHostInterfaceErr.3") answered = true;
  EXPECT_TRUE(malformed);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(Of(records, "no-reply").empty());  // the raw command got none
}

// SIGTERM while a watch reads through the proxy: every reply the client
// took is in the log, and the log ends with a whole line.
TEST_F(TraceProxy, SigtermLosesNothing) {
  Start({});
  vantro::testing::Child watch({VANTRO_HUB_PATH, "--port", session_->proxy(), "watch", "--interval", "0",
                                "--count", "100000", "--format", "jsonl", "read-reg", "1"});
  ASSERT_GT(watch.pid(), 0);
  std::string line;
  int seen = 0;
  while (seen < 200 && watch.ReadLine(line, 10000)) ++seen;
  ASSERT_EQ(seen, 200);
  const auto records = Stop();
  const RunResult w = watch.Wait(30000);
  EXPECT_FALSE(w.timedOut);
  std::size_t clientOk = 200;
  for (const auto& j : JsonLines(w.out))
    if (j.is_object() && j["ok"] == true) ++clientOk;
  std::size_t logged = 0;
  for (const auto& r : Of(records, "reply"))
    if (r["command"] == "read-reg" && r["ok"] == true) ++logged;
  EXPECT_GE(logged, clientOk);
  EXPECT_LE(logged, clientOk + 1);
}

// A log that takes nothing (an --output FIFO that nobody reads) holds up
// neither the link nor the end: trace waits its 5 s for the log, says so,
// and ends.
TEST(TraceStuckLog, AnOutputThatTakesNothingEndsTheTraceInBoundedTime) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string fifo = dir.path + "/stuck.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // held open, never read
  ASSERT_GE(reader, 0);
  TraceSession session(dir.path, {}, {"--format", "jsonl", "--output", fifo});
  ASSERT_TRUE(session.ok());
  // Many more records than the FIFO holds.
  const RunResult w = session.Client({"watch", "--interval", "0", "--count", "2000", "--format", "jsonl", "read-reg", "1"}, 60000);
  EXPECT_EQ(w.exitCode, 0) << w.err;
  int queued = 0;
  ASSERT_EQ(::ioctl(reader, FIONREAD, &queued), 0);
  EXPECT_GT(queued, 60000) << "the FIFO should be full, the log's thread stuck in a write";
  const RunResult r = session.Stop();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("the log did not keep up"), std::string::npos) << r.err;
  ::close(reader);
}

}  // namespace

namespace {

std::string Tshark() {
  for (const char* p : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// The session's pcap read by Debian's tshark with the kit's dissector: the
// decoded fields match what the session did.
TEST_F(TraceProxy, TsharkDecodesThePcap) {
  const std::string tshark = Tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh --tests installs it)";
  Start({"--eeprom-uninitialised"});
  for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
           {"version"}, {"write-reg", "0x10", "0x5a"}, {"read-reg", "0x10"}, {"cal", "5"}, {"query", "name"}}) {
    const RunResult r = session_->Client(c);
    ASSERT_EQ(r.exitCode, c[0] == "cal" ? 1 : 0) << r.err;
  }
  const auto records = Stop();
  // HOME of its own: tshark keeps its settings there.
  const RunResult t = vantro::testing::Run(
      {"/usr/bin/env", "HOME=" + dir_.path, tshark, "-n", "-r", pcap_, "-X", std::string("lua_script:") + VANTRO_DISSECTOR,
       "-T", "fields", "-E", "separator=|", "-e", "vantro.direction", "-e", "vantro.addr", "-e", "vantro.cmd", "-e",
       "vantro.cmd_name", "-e", "vantro.len", "-e", "vantro.reg", "-e", "vantro.value", "-e", "vantro.error", "-e",
       "vantro.err_id", "-e", "vantro.text"},
      60000);
  ASSERT_EQ(t.exitCode, 0) << t.err;
  const auto rows = vantro::testing::Lines(t.out);
  EXPECT_EQ(rows.size(), Of(records, "command").size() + Of(records, "reply").size()) << t.out;
  const std::string version = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200";
  for (const std::string& want : std::vector<std::string>{
           "0|2|123|version|0|||||",
           "1|2|123|version|64|||0||" + version,
           "0|2|3|write-reg|4|0x0010|0x5a|||",
           "1|2|3|write-reg|0|||0||",
           "0|2|2|read-reg|2|0x0010||||",
           "1|2|2|read-reg|1||0x5a|0||",
           "0|2|5|cal|1|||||",
           "0|2|122|name|0|||||",
           "1|2|122|name|4|||0||Hub",
       }) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), want), rows.end()) << want << "\n" << t.out;
  }
  bool error = false;
  for (const auto& r : rows)
    if (vantro::testing::Contains(r, "^1\\|2\\|5\\|cal\\|[1-9][0-9]*\\|\\|\\|1\\|EePromLibErr\\.1\\|$")) error = true;
  EXPECT_TRUE(error) << t.out;
}

}  // namespace

namespace {

// A capture of a ser2net raw TCP port, made here: the dissector on the port
// its preference names, a reply split over two segments put back together.
TEST(TsharkTcp, DissectorOnTheSer2netPort) {
  const std::string tshark = Tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh --tests installs it)";
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string pcap;
  auto u32 = [&](std::uint32_t v) { pcap.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0xa1b2c3d4u);
  u32(2u | (4u << 16));
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  std::uint32_t seq[2] = {1000, 5000};
  auto segment = [&](bool toDevice, const std::string& data) {
    std::string ip = {'\x45', 0, 0, 0, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    if (!toDevice) std::swap_ranges(ip.begin() + 12, ip.begin() + 16, ip.begin() + 16);
    const std::size_t len = 20 + 20 + data.size();
    ip[2] = static_cast<char>(len >> 8);
    ip[3] = static_cast<char>(len);
    const std::uint16_t client = 40000, server = 3333;
    const std::uint16_t sport = toDevice ? client : server, dport = toDevice ? server : client;
    std::uint32_t& s = seq[toDevice ? 0 : 1];
    const std::uint32_t ack = seq[toDevice ? 1 : 0];
    std::string tcp = {static_cast<char>(sport >> 8), static_cast<char>(sport), static_cast<char>(dport >> 8),
                       static_cast<char>(dport),      static_cast<char>(s >> 24), static_cast<char>(s >> 16),
                       static_cast<char>(s >> 8),     static_cast<char>(s),       static_cast<char>(ack >> 24),
                       static_cast<char>(ack >> 16),  static_cast<char>(ack >> 8), static_cast<char>(ack),
                       0x50,                          0x18,                       0x10,
                       0,                             0,                          0,
                       0,                             0};
    s += static_cast<std::uint32_t>(data.size());
    const std::string packet = ip + tcp + data;
    u32(1);
    u32(0);
    u32(static_cast<std::uint32_t>(packet.size()));
    u32(static_cast<std::uint32_t>(packet.size()));
    pcap += packet;
  };
  segment(true, std::string("\x12\x02\x02\x00\x10\x00", 6));   // read-reg 0x0010
  segment(false, std::string("\x21\x00\x01\x00", 4));          // its reply, header...
  segment(false, std::string("\x5a", 1));                      // ...and body
  segment(true, std::string("\x12\x7a\x00\x00", 4));           // name
  segment(false, std::string("\x21\x00\x04\x00Hub\0", 8));
  const std::string file = dir.path + "/tcp.pcap";
  {
    std::ofstream out(file, std::ios::binary);
    out << pcap;
  }
  const RunResult t = vantro::testing::Run(
      {"/usr/bin/env", "HOME=" + dir.path, tshark, "-n", "-r", file, "-X", std::string("lua_script:") + VANTRO_DISSECTOR,
       "-o", "vantro.tcp_port:3333", "-Y", "vantro", "-T", "fields", "-E", "separator=|", "-e", "vantro.direction",
       "-e", "vantro.addr", "-e", "vantro.cmd", "-e", "vantro.cmd_name", "-e", "vantro.len", "-e", "vantro.reg", "-e",
       "vantro.value", "-e", "vantro.text"},
      60000);
  ASSERT_EQ(t.exitCode, 0) << t.err;
  EXPECT_EQ(t.out,
            "0|2|2|read-reg|2|0x0010||\n"
            "1|2|2|read-reg|1||0x5a|\n"
            "0|2|122|name|0|||\n"
            "1|2|122|name|4|||Hub\n")
      << t.err;
}

}  // namespace

namespace {

// Another application through the proxy, unchanged: the Python package.
TEST_F(TraceProxy, PythonPackageThroughIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized library loads only into a program built with the sanitizer.
  GTEST_SKIP() << "the library is built with a sanitizer: Python cannot load it";
#endif
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 (scripts/deps.sh --tests)";
  Start({});
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import vantro\n"
      "with vantro.Hub(port=sys.argv[2], library=sys.argv[3]) as hub:\n"
      "    hub.write_reg(0x20, 0x33)\n"
      "    print(hub.read_reg(0x20))\n";
  const RunResult py = vantro::testing::Run(
      {"/usr/bin/python3", "-c", script, VANTRO_PYTHON_SRC, session_->proxy(), VANTRO_LIBRARY_PATH}, 60000);
  EXPECT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out, "51\n");
  const auto records = Stop();
  bool wrote = false, read = false;
  for (const auto& r : records) {
    if (r["kind"] == "command" && r["command"] == "write-reg" && r["register"] == 0x20 && r["value"] == 0x33) wrote = true;
    if (r["kind"] == "reply" && r["command"] == "read-reg" && r["value"] == 0x33) read = true;
  }
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(read);
}

}  // namespace

namespace {

// The real port is the proxy's alone while it runs: a second trace and the
// client straight to it are refused (exit 1, with the reason); a port that
// is not there is refused too.
TEST_F(TraceProxy, RealPortHeldOnce) {
  Start({});
  const std::string hub = dir_.path + "/hub";
  const RunResult second = vantro::testing::Run({VANTRO_HUB_PATH, "--port", hub, "trace", "--link", dir_.path + "/p2"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("busy: another program of this library has it open (flock), pid " +
                            std::to_string(session_->tracePid())),
            std::string::npos)
      << second.err;
  const RunResult direct = vantro::testing::Run({VANTRO_HUB_PATH, "--port", hub, "read-reg", "1"});
  EXPECT_EQ(direct.exitCode, 1);
  EXPECT_NE(direct.err.find("busy"), std::string::npos) << direct.err;
  const RunResult gone =
      vantro::testing::Run({VANTRO_HUB_PATH, "--port", dir_.path + "/none", "trace", "--link", dir_.path + "/p3"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("No such file or directory"), std::string::npos) << gone.err;
  EXPECT_EQ(session_->Client({"read-reg", "1"}).exitCode, 0);
  Stop();
}

}  // namespace
