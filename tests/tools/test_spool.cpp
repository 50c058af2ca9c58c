// The publisher's spool on its own: order across segments, the bound with
// the oldest dropped and counted, records in flight never counted as
// dropped, and what a later run finds on disk (torn or hostile files too).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/spool.hpp"

namespace {

using vantro::tools::Spool;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/vantro-spool-XXXXXX";
    if (::mkdtemp(t)) path = t;
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string path;
};

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find(".seg") != std::string::npos) out.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Payload(std::uint64_t seq) { return "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(60, 'x') + "\"}"; }

// Every mode: in memory, and on disk.
std::vector<bool> Modes() { return {false, true}; }

TEST(Spool, OrderAcrossSegmentsAndNothingLeftOnceReleased) {
  for (bool disk : Modes()) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TempDir dir;
    Spool s(disk ? dir.path + "/q" : "", 1 << 20);
    ASSERT_TRUE(s.Open(nullptr));
    for (std::uint64_t i = 1; i <= 3000; ++i) ASSERT_TRUE(s.Append(i, Payload(i)));
    std::uint64_t want = 1;
    while (auto item = s.Next()) {
      ASSERT_EQ(item->seq, want);
      ASSERT_EQ(item->payload, Payload(want));
      // Released in batches, as acknowledgements come.
      if (want % 50 == 0) s.Release(item->index);
      ++want;
      // More arrive while the old ones go out.
      if (want == 1500) {
        for (std::uint64_t i = 3001; i <= 3500; ++i) ASSERT_TRUE(s.Append(i, Payload(i)));
      }
    }
    EXPECT_EQ(want, 3501u);
    EXPECT_FALSE(s.TakeGap());
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.bytes(), 0u);
    if (disk) {
      EXPECT_TRUE(Segments(dir.path + "/q").empty());
    }
  }
}

TEST(Spool, FullDropsTheOldestAndCountsThem) {
  for (bool disk : Modes()) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TempDir dir;
    Spool s(disk ? dir.path + "/q" : "", Spool::kMinBytes);
    ASSERT_TRUE(s.Open(nullptr));
    // Ten handed out (in flight at the broker) before the flood.
    for (std::uint64_t i = 1; i <= 10; ++i) s.Append(i, Payload(i));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.Next());
    for (std::uint64_t i = 11; i <= 2000; ++i) s.Append(i, Payload(i));
    EXPECT_LE(s.bytes(), Spool::kMinBytes);
    auto gap = s.TakeGap();
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->firstSeq, 11u) << "records in flight are not dropped";
    EXPECT_FALSE(s.TakeGap()) << "a gap is reported once";
    // What is left runs without a hole from the gap's end to the newest.
    auto first = s.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, gap->lastSeq + 1);
    std::uint64_t last = first->seq, n = 1;
    while (auto item = s.Next()) {
      ASSERT_EQ(item->seq, last + 1);
      last = item->seq;
      ++n;
    }
    EXPECT_EQ(last, 2000u);
    EXPECT_EQ(gap->dropped + n + 10, 2000u);
    EXPECT_EQ(s.droppedTotal(), gap->dropped);
    EXPECT_GT(n, 50u);
  }
}

TEST(Spool, RecordTooLargeIsCountedNotStored) {
  Spool s("", Spool::kMinBytes);
  ASSERT_TRUE(s.Open(nullptr));
  EXPECT_TRUE(s.Append(1, "a"));
  EXPECT_FALSE(s.Append(2, std::string(Spool::kMinBytes, 'x')));
  EXPECT_TRUE(s.Append(3, "c"));
  auto gap = s.TakeGap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->dropped, 1u);
  EXPECT_EQ(gap->firstSeq, 2u);
  EXPECT_EQ(s.Next()->seq, 1u);
  EXPECT_EQ(s.Next()->seq, 3u);
}

TEST(Spool, RewindHandsOutTheUnreleasedAgain) {
  Spool s("", 1 << 20);
  ASSERT_TRUE(s.Open(nullptr));
  for (std::uint64_t i = 1; i <= 500; ++i) s.Append(i, Payload(i));
  std::uint64_t releasedUpTo = 0;
  for (int i = 0; i < 300; ++i) {
    auto item = s.Next();
    if (i == 199) releasedUpTo = item->index;
  }
  s.Release(releasedUpTo);
  s.Rewind();
  EXPECT_EQ(s.Next()->seq, 201u);
  EXPECT_EQ(s.pending(), 300u);
}

TEST(Spool, ALaterRunFindsWhatWasNotReleased) {
  TempDir dir;
  const std::string q = dir.path + "/q";
  std::uint64_t lastReleased = 0;
  {
    Spool s(q, 64 * 1024);
    ASSERT_TRUE(s.Open(nullptr));
    for (std::uint64_t i = 1; i <= 1000; ++i) ASSERT_TRUE(s.Append(i, Payload(i)));
    Spool::Item item;
    for (int i = 0; i < 400; ++i) item = *s.Next();
    s.Release(item.index);
    lastReleased = item.seq;
  }
  {
    Spool s(q, 64 * 1024);
    ASSERT_TRUE(s.Open(nullptr));
    // The flood of 1000 overflowed 64 KiB: the gap survives the restart.
    auto gap = s.TakeGap();
    ASSERT_TRUE(gap);
    auto item = s.Next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->seq, lastReleased + 1);
    EXPECT_EQ(lastReleased, gap->lastSeq + 400);
    std::uint64_t last = item->seq;
    while (auto next = s.Next()) last = next->seq;
    EXPECT_EQ(last, 1000u);
    // New records go behind the old ones.
    s.Append(1001, Payload(1001));
    EXPECT_EQ(s.Next()->seq, 1001u);
  }
}

TEST(Spool, TornAndHostileSegmentsAreCutNotRead) {
  const std::vector<std::string> tails = {
      "R 99 500\n{\"short\"",           // the writer stopped mid-record
      "R 99 99999999999999999999\nx\n",  // a length past any bound
      "R 99 3\nabcX",                     // no newline after the payload
      "garbage\n",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    TempDir dir;
    const std::string q = dir.path + "/q";
    {
      Spool s(q, 1 << 20);
      ASSERT_TRUE(s.Open(nullptr));
      for (std::uint64_t i = 1; i <= 5; ++i) s.Append(i, Payload(i));
    }
    const auto segs = Segments(q);
    ASSERT_EQ(segs.size(), 1u);
    {
      std::ofstream f(segs[0], std::ios::app | std::ios::binary);
      f << tail;
    }
    Spool s(q, 1 << 20);
    ASSERT_TRUE(s.Open(nullptr));
    EXPECT_EQ(s.pending(), 5u);
    std::uint64_t n = 0;
    while (auto item = s.Next()) EXPECT_EQ(item->seq, ++n);
    EXPECT_EQ(n, 5u);
    s.Append(6, Payload(6));
    EXPECT_EQ(s.Next()->seq, 6u);
  }
}

TEST(Spool, UnusableDirectoryIsReported) {
  TempDir dir;
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  Spool s(file, 1 << 20);
  std::string why;
  EXPECT_FALSE(s.Open(&why));
  EXPECT_NE(why.find(file), std::string::npos) << why;
}

}  // namespace
