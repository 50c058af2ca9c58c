#include "common/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_deleted{0};
void CountingDelete(void* p) {
  delete static_cast<int*>(p);
  g_deleted.fetch_add(1);
}

TEST(HandleTable, ClosedTokenStaysInvalidAfterSlotReuse) {
  static vantro::HandleTable table(&CountingDelete);  // static: its chunks stay reachable
  g_deleted = 0;
  const auto first = table.Insert(new int(1));
  ASSERT_NE(first, 0u);
  EXPECT_NE(table.Acquire(first), nullptr);
  table.Release(first);
  EXPECT_TRUE(table.Retire(first));
  EXPECT_EQ(g_deleted.load(), 1);
  // The freed slot is handed out again at once; the old token must not see it.
  const auto second = table.Insert(new int(2));
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(table.Acquire(first), nullptr);
  EXPECT_FALSE(table.Retire(first));
  int* rec = static_cast<int*>(table.Acquire(second));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*rec, 2);
  table.Release(second);
  EXPECT_TRUE(table.Retire(second));
  EXPECT_EQ(table.OpenCount(), 0u);
}

TEST(HandleTable, ForeignAndNullTokensAreRefused) {
  static vantro::HandleTable table(&CountingDelete);  // static: its chunks stay reachable
  EXPECT_EQ(table.Acquire(0), nullptr);
  EXPECT_EQ(table.Acquire(12345), nullptr);
  EXPECT_EQ(table.Acquire(~std::uintptr_t{0}), nullptr);
  EXPECT_FALSE(table.Retire(0));
  int local = 0;
  EXPECT_EQ(table.Acquire(reinterpret_cast<std::uintptr_t>(&local)), nullptr);
}

TEST(HandleTable, RecordOutlivesReferencesTakenBeforeRetire) {
  static vantro::HandleTable table(&CountingDelete);  // static: its chunks stay reachable
  g_deleted = 0;
  const auto token = table.Insert(new int(7));
  ASSERT_NE(table.Acquire(token), nullptr);
  EXPECT_TRUE(table.Retire(token));
  EXPECT_EQ(g_deleted.load(), 0) << "deleted while a call still held it";
  EXPECT_EQ(table.Acquire(token), nullptr);
  table.Release(token);
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST(HandleTable, ManyHandlesGrowTheTable) {
  static vantro::HandleTable table(&CountingDelete);  // static: its chunks stay reachable
  std::vector<std::uintptr_t> tokens;
  for (int i = 0; i < 1000; ++i) tokens.push_back(table.Insert(new int(i)));
  for (int i = 0; i < 1000; ++i) {
    int* rec = static_cast<int*>(table.Acquire(tokens[i]));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*rec, i);
    table.Release(tokens[i]);
  }
  for (auto t : tokens) EXPECT_TRUE(table.Retire(t));
  EXPECT_EQ(table.OpenCount(), 0u);
}

TEST(HandleTable, ConcurrentUseAndRetireDeleteExactlyOnce) {
  static vantro::HandleTable table(&CountingDelete);  // static: its chunks stay reachable
  g_deleted = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const auto token = table.Insert(new int(round));
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
      users.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if (int* rec = static_cast<int*>(table.Acquire(token))) {
            EXPECT_EQ(*rec, round);
            table.Release(token);
          }
        }
      });
    }
    go = true;
    table.Retire(token);
    for (auto& u : users) u.join();
  }
  EXPECT_EQ(g_deleted.load(), kRounds);
  EXPECT_EQ(table.OpenCount(), 0u);
}

}  // namespace
