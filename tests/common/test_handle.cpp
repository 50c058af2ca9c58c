#include "common/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr auto kFamily = vantro::HandleFamily::kErrInfo;
std::atomic<int> g_deleted{0};
void CountingDelete(void* p) noexcept {
  delete static_cast<int*>(p);
  g_deleted.fetch_add(1);
}

TEST(HandleTable, ClosedTokenStaysInvalidAfterSlotReuse) {
  static vantro::HandleTable table(kFamily, &CountingDelete);  // tables have static storage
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
  static vantro::HandleTable table(kFamily, &CountingDelete);  // tables have static storage
  EXPECT_EQ(table.Acquire(0), nullptr);
  EXPECT_EQ(table.Acquire(12345), nullptr);
  EXPECT_EQ(table.Acquire(~std::uintptr_t{0}), nullptr);
  EXPECT_FALSE(table.Retire(0));
  int local = 0;
  EXPECT_EQ(table.Acquire(reinterpret_cast<std::uintptr_t>(&local)), nullptr);
}

TEST(HandleTable, RecordOutlivesReferencesTakenBeforeRetire) {
  static vantro::HandleTable table(kFamily, &CountingDelete);  // tables have static storage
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
  static vantro::HandleTable table(kFamily, &CountingDelete);  // tables have static storage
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

TEST(HandleTable, TokenOfAnotherFamilyIsRefusedAndTouchesNothing) {
  static vantro::HandleTable ours(vantro::HandleFamily::kConnection, &CountingDelete);
  static vantro::HandleTable theirs(vantro::HandleFamily::kHub, &CountingDelete);
  g_deleted = 0;
  // Both tables' first handles lie in slot 0 of generation 0.
  const auto mine = ours.Insert(new int(1));
  const auto other = theirs.Insert(new int(2));
  ASSERT_NE(mine, 0u);
  ASSERT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(ours.Acquire(other), nullptr);
  EXPECT_FALSE(ours.Retire(other));
  EXPECT_EQ(theirs.Acquire(mine), nullptr);
  EXPECT_FALSE(theirs.Retire(mine));
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(ours.OpenCount(), 1u);
  EXPECT_EQ(theirs.OpenCount(), 1u);
  EXPECT_TRUE(ours.Retire(mine));
  EXPECT_TRUE(theirs.Retire(other));
}

// A slot whose generation would wrap is never handed out again, so a token
// of generation 0 cannot come back after 2^32 opens and closes.
TEST(HandleTable, SlotIsRetiredBeforeItsGenerationWraps) {
  static vantro::HandleTable table(kFamily, &CountingDelete);
  const auto first = table.Insert(new int(0));
  ASSERT_TRUE(table.Retire(first));
  ASSERT_TRUE(table.SetGenerationForTesting(first, 0xFFFFFFFEu));
  std::vector<std::uintptr_t> closed{first};
  for (int i = 0; i < 3; ++i) {
    const auto t = table.Insert(new int(i));
    ASSERT_NE(t, 0u);
    for (auto old : closed) EXPECT_NE(t, old);
    ASSERT_TRUE(table.Retire(t));
    closed.push_back(t);
  }
  for (auto old : closed) EXPECT_EQ(table.Acquire(old), nullptr) << std::hex << old;
  // The slot's last two generations were issued once each, then it retired.
  EXPECT_EQ(closed[1] >> 32, 0xFFFFFFFEu);
  EXPECT_EQ(closed[2] >> 32, 0xFFFFFFFFu);
  EXPECT_NE(closed[3] & 0xFFFFFFu, first & 0xFFFFFFu) << "the retired slot was reused";
}

TEST(HandleTable, UnloadFreesOnlyATableWithNoHandleOpen) {
  static vantro::HandleTable table(kFamily, &CountingDelete);
  const auto open = table.Insert(new int(5));
  table.FreeIfEmpty();
  int* rec = static_cast<int*>(table.Acquire(open));
  ASSERT_NE(rec, nullptr) << "chunks freed under an open handle";
  EXPECT_EQ(*rec, 5);
  table.Release(open);
  ASSERT_TRUE(table.Retire(open));
  table.FreeIfEmpty();
  EXPECT_EQ(table.Acquire(open), nullptr);
  const auto again = table.Insert(new int(6));
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(table.Retire(again));
}

TEST(HandleTable, ConcurrentUseAndRetireDeleteExactlyOnce) {
  static vantro::HandleTable table(kFamily, &CountingDelete);  // tables have static storage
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
