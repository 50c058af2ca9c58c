// vantro-hub trace in front of a remote port: vantro-hubsim behind ser2net
// (raw TCP, and telnet with COM-PORT), the trace on its tcp:// or
// rfc2217:// URL through the net backend, the client through the trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/net/ser2net_rig.hpp"
#include "tests/tools/trace_fixture.hpp"

namespace {

using nlohmann::json;
using vantro::testing::RunResult;

class TraceNet : public ::testing::TestWithParam<bool> {};

TEST_P(TraceNet, ClientThroughTheTraceOfARemotePort) {
  const std::string exe = vantro::testing::FindSer2net();
  if (exe.empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
  const bool telnet = GetParam();
  vantro::testing::ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  vantro::testing::Ser2net ser2net;
  std::string why;
  vantro::testing::TraceSession session(dir.path, {}, {"--format", "jsonl"}, [&](const std::string& pty) {
    const int port = vantro::testing::FreePort();
    if (!ser2net.Start(exe, {{pty, telnet, port}}, &why)) return std::string();
    return std::string(telnet ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(port);
  });
  ASSERT_TRUE(session.ok()) << why;

  const RunResult version = session.Client({"version"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  // 0xff goes through telnet's escape both ways.
  const RunResult write = session.Client({"write-reg", "0x1ff", "0xff"});
  ASSERT_EQ(write.exitCode, 0) << write.err;
  const RunResult read = session.Client({"read-reg", "0x1ff"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, "register 0x01ff = 255 (0xff)\n");

  const RunResult stopped = session.Stop();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  std::vector<json> commands, replies;
  for (const json& r : vantro::testing::JsonLines(stopped.out)) {
    ASSERT_TRUE(r.is_object()) << stopped.out;
    EXPECT_EQ(r["flags"], json::array()) << r.dump();
    (r["kind"] == "command" ? commands : replies).push_back(r);
  }
  ASSERT_EQ(replies.size(), commands.size()) << stopped.out;
  // Every command answered; the clients' own commands among their opens'.
  const std::string shown = version.out.substr(0, version.out.find('\n'));
  bool versionSeen = false;
  std::vector<json> own;
  for (const json& r : replies) versionSeen = versionSeen || r.value("text", "") == shown;
  for (const json& c : commands)
    if (c["command"] == "write-reg" || c["command"] == "read-reg") own.push_back(c);
  EXPECT_TRUE(versionSeen) << shown << "\n" << stopped.out;
  ASSERT_EQ(own.size(), 2u) << stopped.out;
  EXPECT_EQ(own[0]["command"], "write-reg");
  EXPECT_EQ(own[0]["register"], 0x1ff);
  EXPECT_EQ(own[0]["value"], 0xff);
  EXPECT_EQ(own[1]["register"], 0x1ff);
  for (const json& r : replies) {
    if (r["answers"] == own[1]["seq"]) {
      EXPECT_EQ(r["value"], 0xff) << r.dump();
    }
  }
  EXPECT_EQ(replies.back()["answers"], own[1]["seq"]);
}

INSTANTIATE_TEST_SUITE_P(Transports, TraceNet, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Telnet" : "Raw"; });

}  // namespace
