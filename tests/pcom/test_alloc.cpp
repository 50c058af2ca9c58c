// Heap use of the packet layer, with this program's own operator new: a
// transaction allocates nothing; failed allocations in PComOpen are reported.
#include <atomic>
#include <cstdlib>
#include <new>

#include "pcom_fixture.hpp"
#include "protocol/codec.hpp"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocs = 0;
std::atomic<std::size_t> g_failNothrowSize{0};  // the next nothrow allocation of this size fails

void* Allocate(std::size_t n) {
  if (t_counting) ++t_allocs;
  return std::malloc(n == 0 ? 1 : n);
}

void* AllocateAligned(std::size_t n, std::align_val_t al) {
  if (t_counting) ++t_allocs;
  const std::size_t a = static_cast<std::size_t>(al);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

bool FailNow(std::size_t n) {
  std::size_t want = n;
  return n != 0 && g_failNothrowSize.compare_exchange_strong(want, 0);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return FailNow(n) ? nullptr : Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return FailNow(n) ? nullptr : Allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  if (void* p = AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
  if (void* p = AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, al);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace pcomtest {
namespace {

class Allocation : public Connected {};

// Runs `op` n times with this thread's allocations counted.
template <class Op>
std::size_t AllocsOf(int n, Op op) {
  t_allocs = 0;
  t_counting = true;
  for (int i = 0; i < n; ++i) op(i);
  t_counting = false;
  return t_allocs;
}

TEST_F(Allocation, TransactionsAllocateNothing) {
  constexpr int kN = 500;
  backend.SetRecording(false);
  const Bytes reply8 = TestBackend::Reply(0, Bytes(8, 0x61));
  const std::uint8_t cmd[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t buf[300];
  std::int32_t bad = 0;
  struct Case {
    const char* name;
    Bytes reply;
    std::function<std::int32_t()> op;
    std::int32_t want;
    std::uint64_t calls;  // device-layer calls per transaction (a link in step: no purge)
    int forCmd = -1;      // the command type the reply answers; -1: any but a text query
  };
  const Bytes errBody = vantro::protocol::EncodeErrorBody("HubHostInterfaceErr.X: y {0}", "3");
  const Case cases[] = {
      {"NoPayloadNoBody", TestBackend::Reply(0, Bytes{}),
       [&] { return PComCmdAndVarReply(com, 2, 1, nullptr, 0, buf, 8, ei); }, 0, 2},
      {"PayloadAndBody", reply8, [&] { return PComCmdAndVarReply(com, 2, 1, cmd, 8, buf, 8, ei); }, 8, 4},
      {"FixedLength", reply8, [&] { return PComCmdAndReply(com, 2, 1, cmd, 8, buf, 8, ei); }, 0, 4},
      {"OwnTimeout", reply8, [&] { return PComCmdAndReplyT(com, 2, 1, cmd, 8, buf, 8, 750, ei); }, 0, 6},
      {"GetDevName", reply8, [&] { return PComGetDevName(com, 2, reinterpret_cast<char*>(buf), 8, ei); }, 0, 3, 122},
      {"GetDevErr", TestBackend::Reply(0, errBody), [&] { return PComGetDevErr(com, 2, ei); }, 0, 3},
      {"ErrorReply", TestBackend::Reply(1, errBody), [&] { return PComCmdAndVarReply(com, 2, 1, cmd, 8, buf, 8, ei); },
       -1, 4},
      {"Drained", TestBackend::Reply(0, Bytes(300, 1)),
       [&] { return PComCmdAndVarReply(com, 2, 1, nullptr, 0, buf, 256, ei); }, -1, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kN; ++i) {
      if (c.forCmd < 0) {
        backend.QueueReply(dev, c.reply);
      } else {
        backend.QueueReplyFor(dev, static_cast<std::uint8_t>(c.forCmd), c.reply);
      }
    }
    backend.ClearCalls();
    bad = 0;
    const std::size_t allocs = AllocsOf(kN, [&](int) { bad += c.op() != c.want; });
    EXPECT_EQ(allocs, 0u);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(backend.TotalCount(), c.calls * kN);
    EXPECT_EQ(backend.QueuedBytes(dev), 0u);
    std::printf("[ measure  ] %s: %zu allocations in %d transactions, %llu device calls each\n", c.name, allocs,
                kN, static_cast<unsigned long long>(backend.TotalCount() / kN));
  }
  ExpectIdle();
}

class AllocationFails : public Base {
 protected:
  void TearDown() override {
    g_failNothrowSize = 0;
    EXPECT_EQ(backend.OpenPorts(), 0);
    EXPECT_EQ(vantro::pcom::g_connections.OpenCount(), 0u);
    Base::TearDown();
  }
};

TEST_F(AllocationFails, ConnectionRecord) {
  backend.AddDevice({kUsbId, kDevType});
  const PCOM_SPECS s = Specs();
  g_failNothrowSize = sizeof(vantro::pcom::PComRec);
  EXPECT_EQ(PComOpen(&s, sizeof s, ei), nullptr);
  ExpectErr("PComLibErr.FailedToAllocateMem: Failed to allocate {0} bytes of memory.",
            std::to_string(sizeof(vantro::pcom::PComRec)).c_str());
  EXPECT_EQ(backend.TotalCount(), 0u);
}

TEST_F(AllocationFails, NodeArray) {
  for (int i = 0; i < 3; ++i) backend.AddDevice({kUsbId, kDevType});
  const PCOM_SPECS s = Specs();
  const std::size_t bytes = 3 * sizeof(vantro::ftdi::FT_DEVICE_LIST_INFO_NODE);
  g_failNothrowSize = bytes;
  EXPECT_EQ(PComOpen(&s, sizeof s, ei), nullptr);
  ExpectErr("PComLibErr.FailedToAllocateMem: Failed to allocate {0} bytes of memory.",
            std::to_string(bytes).c_str());
  EXPECT_EQ(backend.Count(Call::Open), 0u);
  // The device-list lock was given back: the next open works.
  PCOM_ID com = PComOpen(&s, sizeof s, ei);
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(PComClose(com, ei), 0);
}

}  // namespace
}  // namespace pcomtest
