#include "device/os/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

using namespace vantro::ftdi;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Deadline, ZeroHasPassedAndLargestValueIsALongBound) {
  const Deadline now(0);
  EXPECT_TRUE(now.Passed());
  EXPECT_EQ(now.RemainingMs(), 0u);
  EXPECT_EQ(now.PollMs(), 0);

  const Deadline longest(0xFFFFFFFFu);
  EXPECT_FALSE(longest.Passed());
  EXPECT_GT(longest.RemainingMs(), 0xFFFFFFFFull - 1000);
  EXPECT_LE(longest.RemainingMs(), 0xFFFFFFFFull);
  EXPECT_EQ(longest.PollMs(), INT_MAX);  // poll cannot take more: several waits
}

TEST(Deadline, RemainingRoundsUpAndRunsOut) {
  const Deadline d(40);
  const auto left = d.RemainingMs();
  EXPECT_GT(left, 0u);
  EXPECT_LE(left, 40u);
  std::this_thread::sleep_for(milliseconds(45));
  EXPECT_TRUE(d.Passed());
  EXPECT_EQ(d.PollMs(), 0);
}

// A scripted step: each call hands out the next piece; past the script it
// "waits" by sleeping for the wait it was given and moves nothing.
struct ScriptedStep {
  explicit ScriptedStep(std::vector<StepResult> s = {}) : script(std::move(s)) {}
  std::vector<StepResult> script;
  std::size_t next = 0;
  std::vector<int> waits;
  StepResult operator()(DWORD, int waitMs) {
    waits.push_back(waitMs);
    if (next < script.size()) return script[next++];
    std::this_thread::sleep_for(milliseconds(waitMs));
    return {FT_OK, 0};
  }
};

TEST(TransferUntil, CompletesTheCountFromPieces) {
  ScriptedStep step({{FT_OK, 3}, {FT_OK, 0}, {FT_OK, 4}, {FT_OK, 3}});
  DWORD done = 99;
  EXPECT_EQ(TransferUntil(5000, 10, &done, step), FT_OK);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(step.next, 4u);  // a step that moved nothing early is simply retried
}

TEST(TransferUntil, StopsAtTheDeadlineWithTheCountDone) {
  ScriptedStep step({{FT_OK, 2}});
  DWORD done = 0;
  const auto start = Clock::now();
  EXPECT_EQ(TransferUntil(120, 10, &done, step), FT_OK);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(done, 2u);
  EXPECT_GE(elapsed, milliseconds(115));
  EXPECT_LT(elapsed, milliseconds(5000));
  EXPECT_EQ(step.waits.back(), 0);  // one last try without waiting, then out
}

TEST(TransferUntil, ZeroTimeoutTakesWhatIsThereAtOnce) {
  ScriptedStep step({{FT_OK, 2}, {FT_OK, 1}});
  DWORD done = 0;
  const auto start = Clock::now();
  EXPECT_EQ(TransferUntil(0, 10, &done, step), FT_OK);
  EXPECT_EQ(done, 3u);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  for (int w : step.waits) EXPECT_EQ(w, 0);
}

TEST(TransferUntil, ErrorEndsWithItsStatusAndTheCountDone) {
  ScriptedStep step({{FT_OK, 4}, {FT_IO_ERROR, 1}, {FT_OK, 5}});
  DWORD done = 0;
  EXPECT_EQ(TransferUntil(5000, 10, &done, step), FT_IO_ERROR);
  EXPECT_EQ(done, 5u);
}

TEST(TransferUntil, NothingAskedIsDoneAtOnceAndAStepNeverOverfills) {
  ScriptedStep none;
  DWORD done = 7;
  EXPECT_EQ(TransferUntil(5000, 0, &done, none), FT_OK);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(none.waits.empty());

  ScriptedStep greedy({{FT_OK, 50}});
  EXPECT_EQ(TransferUntil(5000, 10, &done, greedy), FT_OK);
  EXPECT_EQ(done, 10u);
}
