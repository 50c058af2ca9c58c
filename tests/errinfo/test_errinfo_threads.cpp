// Records of different threads are independent; the handle table they share
// must not mix them up while others open and close.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"

namespace {

TEST(EiThreads, EachThreadOwnsItsRecords) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        EI_ID ei = EiOpen(nullptr, 0);
        if (ei == nullptr) {
          ++failures[t];
          continue;
        }
        EiSet(ei, "T.N: {0}/{1}", "%d\f%d", t, r);
        const std::string want = std::to_string(t) + "/" + std::to_string(r);
        if (want != EiGetMsg(ei) || EiClose(ei) != 0 || EiClose(ei) != -1) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
