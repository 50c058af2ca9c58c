#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/os/locks.hpp"

using vantro::os::TimedLock;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TimedLock, BoundedWaitFailsWhileAnotherThreadHoldsIt) {
  TimedLock lock;
  ASSERT_TRUE(lock.Wait(0));
  std::atomic<bool> got{true};
  Clock::duration waited{};
  std::thread other([&] {
    const auto start = Clock::now();
    got = lock.Wait(100);
    waited = Clock::now() - start;
    EXPECT_FALSE(lock.Release());  // not its lock
  });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_GE(waited, milliseconds(95));
  EXPECT_TRUE(lock.Release());

  std::thread taker([&] {
    got = lock.Wait(2000);
    if (got) lock.Release();
  });
  taker.join();
  EXPECT_TRUE(got);
}

TEST(TimedLock, HolderCannotTakeItTwiceNorReleaseWhatItDoesNotHold) {
  TimedLock lock;
  EXPECT_FALSE(lock.Release());
  ASSERT_TRUE(lock.Wait(1000));
  EXPECT_FALSE(lock.Wait(0));
  EXPECT_FALSE(lock.Wait(50));
  EXPECT_TRUE(lock.Release());
  EXPECT_FALSE(lock.Release());
  EXPECT_TRUE(lock.Wait(0xFFFFFFFFu));
  EXPECT_TRUE(lock.Release());
}

TEST(TimedLock, ThreadsTakeTurns) {
  TimedLock lock;
  int counter = 0;  // guarded by lock: TSan checks that it is
  std::atomic<int> failures{0};
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 500; ++i) {
        if (!lock.Wait(5000)) {
          ++failures;
          continue;
        }
        ++counter;
        lock.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(counter, 2000);
}

// Threads that take the lock in a loop and hold it a while: served in turn,
// each waits for the others' turns at most, far below its 200 ms bound. A
// lock that let the releasing thread take it straight back starved the
// sleeping waiters until their waits ran out.
TEST(TimedLock, BusyThreadsNeverStarveAWaiter) {
  TimedLock lock;
  std::atomic<int> failures{0};
  const auto end = Clock::now() + milliseconds(1000);
  std::thread threads[8];
  for (auto& t : threads) {
    t = std::thread([&] {
      while (Clock::now() < end) {
        if (!lock.Wait(200)) {
          ++failures;
          continue;
        }
        const auto until = Clock::now() + std::chrono::microseconds(200);
        while (Clock::now() < until) {
        }
        lock.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}
