// Loading and unloading the shared library with no handle left open gives
// back everything it took (the leak checker of the sanitizer run sees the
// rest). Prints the process's figures for the cycles it runs.
#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

long RssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

bool Cycle() {
  void* lib = ::dlopen(VANTRO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  using Open = void* (*)(const void*, unsigned);
  using Close = int (*)(void*);
  auto open = reinterpret_cast<Open>(::dlsym(lib, "EiOpen"));
  auto close = reinterpret_cast<Close>(::dlsym(lib, "EiClose"));
  bool ok = open != nullptr && close != nullptr;
  if (ok) {
    void* ei = open(nullptr, 0);
    ok = ei != nullptr && close(ei) == 0;
  }
  return ::dlclose(lib) == 0 && ok;
}

TEST(Unload, TwoThousandCyclesKeepNoMemory) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Cycle()) << ::dlerror();  // the run-time's first-use costs
  const long rss0 = RssKiB();
  const std::size_t heap0 = ::mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Cycle()) << ::dlerror();
  const long rss1 = RssKiB();
  const std::size_t heap1 = ::mallinfo2().uordblks;
  std::printf("2000 cycles: rss %ld -> %ld KiB, heap in use %zu -> %zu bytes\n", rss0, rss1, heap0, heap1);
  // One cycle that kept its handle table would hold 16 KiB; allow for the
  // allocator's own bookkeeping.
  EXPECT_LT(heap1, heap0 + 64 * 1024) << "the heap grew by " << (heap1 - heap0) << " bytes";
}

}  // namespace
