// A link that knows whose reply it reads: learning a device's answers at
// its first use, the marker query after an abnormal end, the quiet line,
// and bytes nobody asked for. Late replies are modelled by bytes the
// device still owes (sent when the next command arrives, ahead of its
// answer), which a purge before the command cannot catch.
#include <cstring>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

constexpr std::uint8_t kCmd = 7;
const char kReceiveTimeout[] = "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.";

Bytes Text(const std::string& t) { return TestBackend::Reply(0, t + '\0'); }

using TextQuery = std::int32_t (*)(PCOM_ID, uint32_t, char*, uint32_t, EI_ID);

class Step : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    dev = backend.AddDevice({kUsbId, kDevType});
    const PCOM_SPECS s = Specs();
    com = PComOpen(&s, sizeof s, ei);  // no probe: out of step, nothing learned
    ASSERT_NE(com, nullptr) << EiGetId(ei);
    backend.ClearCalls();
  }
  void TearDown() override {
    if (com != nullptr) {
      EXPECT_EQ(PComClose(com, nullptr), 0);
    }
    Base::TearDown();
  }
  // The command `kCmd`, answered by a scripted byte: its value, or -1.
  int Call7(std::uint8_t answer, std::uint32_t timeout = kDef) {
    backend.QueueReply(dev, TestBackend::Reply(0, Bytes{answer}));
    std::uint8_t b = 0;
    const std::int32_t n = PComCmdAndVarReplyT(com, 2, kCmd, nullptr, 0, &b, 1, timeout, ei);
    return n == 1 ? b : -1;
  }
  // The command without an answer queued: it times out.
  void Unanswered(std::uint32_t timeout = 50) {
    std::uint8_t b = 0;
    EXPECT_EQ(PComCmdAndVarReplyT(com, 2, kCmd, nullptr, 0, &b, 1, timeout, ei), -1);
    ExpectErr(kReceiveTimeout);
  }
  // A text query whose reply arrives but is not read in time.
  void QueryTimesOut(TextQuery query) {
    backend.ShortCount(Call::Read, 0, dev, 1);
    char t[16];
    EXPECT_EQ(query(com, 2, t, sizeof t, ei), -1);
    ExpectErr(kReceiveTimeout);
    backend.ClearFaults();
  }
  std::uint64_t Seen(std::uint8_t type) { return backend.CommandsSeen(dev, type); }
  void ExpectIdle() {
    EXPECT_TRUE(LockFree(com));
    EXPECT_EQ(backend.ReadTimeout(dev), kDef);
  }

  int dev = -1;
  PCOM_ID com = nullptr;
};

// At open the device may still owe a previous holder's replies, whatever
// they hold: copies of its own answers make the worst case. The learning
// burst is taken only once it reads as a clean mirror.
struct StaleCase {
  const char* name;
  Bytes owed;
  std::uint64_t bursts;
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const StaleCase kStale[] = {
    {"Nothing", {}, 1},
    {"OneLikeTheType", Text("TestDev"), 2},
    {"OneLikeTheName", Text("test0"), 2},
    {"TwoLikeVersionAndName", Cat(Text("1.0.0"), Text("test0")), 2},
    {"OtherData", TestBackend::Reply(0, Bytes{1, 2, 3}), 2},
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleAtOpen : public Step, public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleAtOpen, NeverTakenForTheFirstReply) {
  const StaleCase& c = GetParam();
  if (!c.owed.empty()) backend.QueueOwed(dev, c.owed);
  char text[32];
  ASSERT_EQ(PComGetDevVer(com, 2, text, sizeof text, ei), 0) << EiGetId(ei);
  EXPECT_STREQ(text, "1.0.0");
  // The caller's query rode on each burst; the device saw every burst whole.
  EXPECT_EQ(Seen(121), 2 * c.bursts);
  EXPECT_EQ(Seen(123), 3 * c.bursts);
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleAtOpen, testing::ValuesIn(kStale),
                         [](const auto& info) { return std::string(info.param.name); });

// After a time-out the marker is a query whose type was not sent since the
// link was last in step: a late reply to the query that timed out, still on
// its way, is discarded instead of passing for the marker's answer. (The
// name query, whose answer is the shortest, would be the marker otherwise.)
TEST_F(Step, TheMarkerIsNeverAQueryStillOwed) {
  ASSERT_EQ(Call7(1), 1);  // learned, in step
  QueryTimesOut(&PComGetDevName);
  backend.QueueOwed(dev, Text("test0"));  // a second copy, late
  backend.ClearCalls();
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  EXPECT_EQ(Seen(122), 3u);  // the burst's two and the one that timed out: none as marker
  const Bytes written = backend.Written(dev);
  EXPECT_EQ(written, (Bytes{0x12, 123, 0, 0, 0x12, kCmd, 0, 0}));
  EXPECT_EQ(backend.Count(Call::Purge), 1u);
  ExpectIdle();
}

// When every learned query is owed, the marker is a run of queries in an
// order that their answers cannot have among the replies still owed.
TEST_F(Step, EveryQueryOwedTakesARunInAnOrderNotOwed) {
  ASSERT_EQ(Call7(1), 1);
  QueryTimesOut(&PComGetDevType);  // owed: 121
  backend.ClearIdentity(dev);
  Unanswered();         // marker 122 (the shortest answer) unanswered: owed 121 122
  Unanswered();         // marker 123 unanswered: owed 121 122 123
  EXPECT_EQ(Seen(122), 3u);
  EXPECT_EQ(Seen(123), 3u);
  backend.SetIdentity(dev, {"TestDev", "test0", "1.0.0"});
  backend.QueueOwed(dev, Cat(Cat(Text("TestDev"), Text("test0")), Text("1.0.0")));  // all of them, late
  backend.ClearCalls();
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  EXPECT_EQ(backend.Written(dev), (Bytes{0x12, 122, 0, 0, 0x12, 122, 0, 0, 0x12, kCmd, 0, 0}));
  ExpectIdle();
}

// A device whose answers are all alike cannot tell a marker from a late
// copy of it: it is brought in step by a quiet line alone, never a marker.
TEST_F(Step, ADeviceWithoutDistinctAnswersIsBroughtInStepByAQuietLine) {
  backend.SetIdentity(dev, {"X", "X", "X"});
  backend.QueueOwed(dev, Text("X"));
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  Unanswered();
  const std::uint64_t queries = Seen(121) + Seen(122) + Seen(123);
  // A late reply, in before the next command: the quiet line drops it.
  backend.QueueArrived(dev, TestBackend::Reply(0, Bytes{0x98}));
  EXPECT_EQ(Call7(0x43), 0x43) << EiGetId(ei);
  EXPECT_EQ(Seen(121) + Seen(122) + Seen(123), queries);  // no marker
  ExpectIdle();
}

// Bytes nobody asked for, on a link in step: left behind a reply (here the
// head of a late reply whose rest is still on its way), or found before the
// next command. Either puts the link out of step; the next call's reply is
// its own.
class Unasked : public Step, public testing::WithParamInterface<bool> {};

TEST_P(Unasked, BytesPutTheLinkOutOfStep) {
  const bool behindTheReply = GetParam();
  ASSERT_EQ(Call7(1), 1);
  const Bytes late = TestBackend::Reply(0, Bytes{0x77, 0x77});
  const Bytes head(late.begin(), late.begin() + 3), rest(late.begin() + 3, late.end());
  if (behindTheReply) {
    backend.QueueReply(dev, Cat(TestBackend::Reply(0, Bytes{2}), head));
    std::uint8_t b = 0;
    EXPECT_EQ(PComCmdAndVarReply(com, 2, kCmd, nullptr, 0, &b, 1, ei), 1);
    EXPECT_EQ(b, 2);
  } else {
    backend.QueueArrived(dev, head);
  }
  backend.QueueOwed(dev, rest);
  backend.ClearCalls();
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  EXPECT_EQ(backend.Count(Call::Purge), 1u);
  ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Where, Unasked, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "BehindAReply" : "BeforeACommand");
});

// The marker's answer not seen within the call's time-out: ReceiveTimeout,
// nothing of the caller's command sent, and the link still out of step.
class NoMarker : public Step, public testing::WithParamInterface<bool> {};

TEST_P(NoMarker, InTimeFailsWithoutSendingTheCommand) {
  const bool learned = GetParam();
  if (learned) {
    ASSERT_EQ(Call7(1), 1);
    Unanswered();
  }
  backend.ClearIdentity(dev);
  backend.ClearCalls();
  Unanswered(80);
  const Bytes burst = {0x12, 121, 0, 0, 0x12, 122, 0, 0, 0x12, 123, 0, 0,
                       0x12, 123, 0, 0, 0x12, 122, 0, 0, 0x12, 121, 0, 0};
  const Bytes marker = {0x12, 122, 0, 0};  // the shortest answer
  EXPECT_EQ(backend.Written(dev), learned ? marker : burst);
  ExpectIdle();
  backend.SetIdentity(dev, {"TestDev", "test0", "1.0.0"});
  if (!learned) {
    // The burst's replies may still come: no new burst is sent before they
    // are in (a whole stale burst would read as a perfect mirror). Here they
    // have come by the next call.
    backend.QueueArrived(dev, Cat(Cat(Cat(Text("TestDev"), Text("test0")), Cat(Text("1.0.0"), Text("1.0.0"))),
                               Cat(Text("test0"), Text("TestDev"))));
  }
  EXPECT_EQ(Call7(0x43), 0x43) << EiGetId(ei);
}

INSTANTIATE_TEST_SUITE_P(Answers, NoMarker, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Learned" : "Learning");
});

// A purge that fails while the link is brought back in step: FailedFtRead,
// nothing written. (The first burst after the open needs none: the open
// purged.)
TEST_F(Step, AFailedPurgeFailsTheCallBeforeAnythingIsWritten) {
  EXPECT_EQ(Call7(0x42), 0x42) << EiGetId(ei);
  Unanswered();
  backend.ClearCalls();
  backend.Fail(Call::Purge, vantro::ftdi::FT_IO_ERROR, dev, 1);
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReply(com, 2, kCmd, nullptr, 0, &b, 1, ei), -1);
  ExpectErr("PComLibErr.FailedFtRead: FT_Read() returned error status {0}.", "4");
  EXPECT_EQ(backend.Count(Call::Write), 0u);
  EXPECT_EQ(Call7(0x43), 0x43) << EiGetId(ei);
  ExpectIdle();
}

}  // namespace
}  // namespace pcomtest
