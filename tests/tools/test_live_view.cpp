// The client at a terminal, as a person sees it: run in tmux, the screen
// read with capture-pane, Ctrl-C sent with send-keys.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hubsim_fixture.hpp"
#include "tmux_screen.hpp"

namespace {

using vantro::testing::Contains;
using vantro::testing::Run;
using vantro::testing::ScratchDir;
using vantro::testing::Screen;
using vantro::testing::Tmux;

std::string Shell(const std::string& args) {
  // The pane stays open after the client ends, so its last screen can be read.
  return std::string("'") + VANTRO_HUB_PATH + "' " + args + "; echo EXIT=$?; sleep 60";
}

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = Tmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed (scripts/deps.sh installs it)";
    ASSERT_FALSE(dir_.path.empty());
  }
  std::string tmux_;
  ScratchDir dir_;
};

TEST_F(LiveView, StatusLineAndChartUntilCtrlC) {
  Screen s(tmux_, dir_.path, Shell("--emulate watch --interval 50 rssi 1 2 3 4"));
  ASSERT_TRUE(s.ok());
  std::string screen;
  ASSERT_TRUE(s.WaitFor("reads [1-9][0-9]*  errors 0  last -85 dBm, lqi 168  rate [0-9.]+/s  \\(Ctrl-C stops\\)", 10000,
                        &screen))
      << screen;
  // One chart per rssi byte, the records scrolling above.
  EXPECT_TRUE(Contains(screen, "\ndBm +-85\\.\\.-85 +[^ ]+\n")) << screen;
  EXPECT_TRUE(Contains(screen, "\nlqi +168\\.\\.168 +[^ ]+\n")) << screen;
  EXPECT_TRUE(Contains(screen, "Z \\+[0-9.]+ rssi result: ab a8\n")) << screen;

  s.Keys("C-c");
  ASSERT_TRUE(s.WaitFor("EXIT=0", 10000, &screen)) << screen;
  // The final status stays, drawn once, without the hint.
  EXPECT_TRUE(Contains(screen, "\nreads [1-9][0-9]*  errors 0  last -85 dBm, lqi 168  rate [0-9.]+/s\n")) << screen;
  std::size_t n = 0;
  for (std::size_t p = screen.find("reads "); p != std::string::npos; p = screen.find("reads ", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << screen;
  EXPECT_EQ(screen.find("Ctrl-C stops"), std::string::npos) << screen;
}

TEST_F(LiveView, NoLiveViewWhenAsked) {
  Screen s(tmux_, dir_.path, Shell("--emulate watch --no-live --count 3 --interval 10 read-reg 1"));
  ASSERT_TRUE(s.ok());
  std::string screen;
  ASSERT_TRUE(s.WaitFor("EXIT=0", 10000, &screen)) << screen;
  EXPECT_EQ(screen.find("reads "), std::string::npos) << screen;
}

// A wait longer than half a second is announced on the terminal, and the
// note is gone once the reply is in: for one command, and for a watch
// without its live view.
TEST_F(LiveView, LongWaitIsAnnounced) {
  const struct {
    const char* args;
    const char* result;
  } cases[] = {
      {"--emulate --emu-fault delay=2500,at=8 read-reg 1", "(^|\n)register 0x0001 = 0 \\(0x00\\)\n"},
      {"--emulate --emu-fault delay=2500,at=8 watch --no-live --count 1 read-reg 1",
       "Z \\+[0-9.]+ register 0x0001 = 0 \\(0x00\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Screen s(tmux_, dir_.path, Shell(c.args));
    ASSERT_TRUE(s.ok());
    std::string screen;
    EXPECT_TRUE(s.WaitFor("vantro-hub: waiting for the hub's reply [0-9]+\\.[0-9] s", 5000, &screen)) << screen;
    ASSERT_TRUE(s.WaitFor("EXIT=0", 10000, &screen)) << screen;
    EXPECT_TRUE(Contains(screen, c.result)) << screen;
    EXPECT_EQ(screen.find("waiting for"), std::string::npos) << screen;
  }
}

}  // namespace
