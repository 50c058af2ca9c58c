// vantro-hub trace at a terminal, as a person sees it (tmux): the records
// appear as the traffic passes, device text cannot act on the terminal,
// Ctrl-C ends it with status 0.
#include <gtest/gtest.h>

#include <string>

#include "hubsim_fixture.hpp"
#include "tmux_screen.hpp"

namespace {

using vantro::testing::RunResult;
using vantro::testing::ScratchDir;
using vantro::testing::Screen;
using vantro::testing::SimProcess;

TEST(TraceScreen, LiveRecordsEscapedUntilCtrlC) {
  const std::string tmux = vantro::testing::Tmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (scripts/deps.sh --tests installs it)";
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  SimProcess sim(dir.path + "/hub", {"--hub-name", "Hub\x1b[2J\x1b]0;owned\x07"});
  ASSERT_FALSE(sim.pty().empty());
  const std::string proxy = dir.path + "/proxy";
  Screen s(tmux, dir.path,
           std::string("'") + VANTRO_HUB_PATH + "' --port '" + dir.path + "/hub' trace --link '" + proxy +
               "'; echo EXIT=$?; sleep 60",
           // Each client's open shows fourteen packets (six queries that
           // bring the link in step, its own, their replies): room for all.
           80);
  ASSERT_TRUE(s.ok());
  std::string screen;
  ASSERT_TRUE(s.WaitFor("VANTRO_SERIAL_PORTS='" + proxy + "\\|3A170C42\\|QX4031X Hub'", 10000, &screen)) << screen;

  const RunResult reg = vantro::testing::Run({VANTRO_HUB_PATH, "--port", proxy, "read-reg", "0x10"});
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  const std::string time = "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z \\+[0-9]+\\.[0-9]{6}";
  EXPECT_TRUE(s.WaitFor(time + " -> 2 read-reg\\(2\\) reg 0x0010\n" + time + " <- 2 read-reg\\(2\\) = 0 \\(0x00\\)  [0-9]+\\.[0-9]{3} ms",
                        10000, &screen))
      << screen;

  const RunResult name = vantro::testing::Run({VANTRO_HUB_PATH, "--port", proxy, "query", "name"});
  EXPECT_EQ(name.exitCode, 0) << name.err;
  EXPECT_TRUE(s.WaitFor("<- 2 name\\(122\\) \"Hub\\\\x1b\\[2J\\\\x1b\\]0;owned\\\\x07\"", 10000, &screen)) << screen;
  // Nothing was cleared: the first line is still there.
  EXPECT_TRUE(vantro::testing::Contains(screen, "^VANTRO_SERIAL_PORTS=")) << screen;

  s.Keys("C-c");
  EXPECT_TRUE(s.WaitFor("EXIT=0", 10000, &screen)) << screen;
}

}  // namespace
