// The command/reply transaction: wire format, failures, time-outs, drains,
// error bodies, and the fixed-length variants.
#include <cstring>
#include <functional>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::ftdi::FT_IO_ERROR;

class Transaction : public Connected {};

TEST_F(Transaction, CommandAndReplyOnTheWire) {
  const Bytes payload = {0xA1, 0xB2, 0xC3};
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{7, 8, 9, 10, 11}));
  std::uint8_t buf[8] = {};
  EXPECT_EQ(PComCmdAndVarReply(com, 15, 124, payload.data(), 3, buf, sizeof buf, ei), 5);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{7, 8, 9, 10, 11}));
  EXPECT_EQ(buf[5], 0);

  const auto writes = backend.Calls(Call::Write);
  ASSERT_EQ(writes.size(), 2u);  // header and payload: two writes
  EXPECT_EQ(writes[0].bytes, (Bytes{0x1F, 124, 3, 0}));
  EXPECT_EQ(writes[1].bytes, payload);
  const auto reads = backend.Calls(Call::Read);
  ASSERT_EQ(reads.size(), 2u);  // header, then the body in one read
  EXPECT_EQ(reads[0].asked, 4u);
  EXPECT_EQ(reads[1].asked, 5u);
  EXPECT_EQ(backend.Count(Call::Purge), 0u);  // a link in step needs none
  EXPECT_EQ(backend.TotalCount(), 4u);
  ExpectIdle();
}

// Bytes that arrived before the command (a reply that came after its call
// gave up) are dropped, so every call gets its own reply.
TEST_F(Transaction, InputQueuedBeforeTheCommandIsNeverItsReply) {
  backend.QueueArrived(dev, TestBackend::Reply(0, Bytes{9}));
  backend.QueueArrived(dev, {0x21, 0});  // and a stray half header
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{5}));
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, &b, 1, ei), 1) << EiGetId(ei);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(backend.PurgedBytes(dev), 7u);
  const auto calls = backend.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().call, Call::Purge);
  EXPECT_EQ(calls.front().a, vantro::ftdi::FT_PURGE_RX);
  ExpectIdle();
}

TEST_F(Transaction, CallCountsAtTheDefaultTimeout) {
  struct Case {
    std::uint32_t cmdLen;
    std::size_t bodyLen;
    std::uint64_t calls;
  };
  const Case cases[] = {{0, 0, 2}, {2, 0, 3}, {0, 3, 3}, {2, 3, 4}};
  const std::uint8_t cmd[2] = {1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cmdLen " << c.cmdLen << " body " << c.bodyLen);
    backend.ClearCalls();
    backend.QueueReply(dev, TestBackend::Reply(0, Bytes(c.bodyLen, 0x55)));
    std::uint8_t buf[4];
    EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, c.cmdLen ? cmd : nullptr, c.cmdLen, buf, sizeof buf, kDef, ei),
              static_cast<std::int32_t>(c.bodyLen));
    EXPECT_EQ(backend.TotalCount(), c.calls);
    EXPECT_EQ(backend.Count(Call::SetTimeouts), 0u);
  }
}

TEST_F(Transaction, LengthLimitsOnTheWire) {
  Bytes big(65535, 0x42);
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReply(com, 0, 0, big.data(), 65535, nullptr, 0, ei), 0);
  const auto writes = backend.Calls(Call::Write);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, (Bytes{0x10, 0, 0xFF, 0xFF}));
  EXPECT_EQ(writes[1].bytes.size(), 65535u);

  // A command of length 0 is the header alone; its data pointer is not used.
  backend.ClearCalls();
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  const std::uint8_t* bogus = reinterpret_cast<const std::uint8_t*>(alignof(std::max_align_t));
  EXPECT_EQ(PComCmdAndVarReply(com, 3, 9, bogus, 0, nullptr, 0, ei), 0);
  EXPECT_EQ(backend.Written(dev), (Bytes{0x13, 9, 0, 0}));
}

// One failure row: what the device does, what the call asks, what it leaves.
struct FailRow {
  const char* name;
  std::function<void(TestBackend&, int)> arrange;
  std::uint32_t devAddr = 2, cmdType = 7, cmdLen = 3, replySize = 16;
  const char* id;
  const char* args;
  std::size_t writes;  // Write calls that reach the device
  bool outOfStep;      // bytes of a reply may still be on their way
  bool ownTimeoutOnly = false;
};

void PrintTo(const FailRow& r, std::ostream* os) { *os << r.name; }

const char kDevErr[] = "HubHostInterfaceErr.BadCmd: Command {0} was bad at {1}.";

std::vector<FailRow> FailRows() {
  auto reply = [](Bytes p) { return [p](TestBackend& b, int d) { b.QueueReply(d, p); }; };
  Bytes devErrBody = B(std::string(kDevErr) + '\0' + "7\fhere" + '\0');
  return {
      {"DevAddr16", nullptr, 16, 7, 3, 16, "PComLibErr.DevAddrExceededMax: Specified device address {0} > maximum.",
       "16", 0, false},
      {"AllOutOfRange", nullptr, 16, 125, 65536, 16,
       "PComLibErr.DevAddrExceededMax: Specified device address {0} > maximum.", "16", 0, false},
      {"NegativeAddr", nullptr, 0xFFFFFFFFu, 7, 3, 16,
       "PComLibErr.DevAddrExceededMax: Specified device address {0} > maximum.", "-1", 0, false},
      {"CmdType125", nullptr, 2, 125, 3, 16, "PComLibErr.CmdTypeExceededMax: Specified command type {0} > maximum.",
       "125", 0, false},
      {"CmdLen65536", nullptr, 2, 7, 65536, 16,
       "PComLibErr.CmdLenExceededMax: Specified command length {0} > maximum.", "65536", 0, false},
      {"HeaderWriteFails", [](TestBackend& b, int d) { b.Fail(Call::Write, FT_IO_ERROR, d, 1); }, 2, 7, 3, 16,
       "PComLibErr.FailedFtWrite: FT_Write() returned error status {0}.", "4", 1, true},
      {"HeaderWriteShort", [](TestBackend& b, int d) { b.ShortCount(Call::Write, 3, d, 1); }, 2, 7, 3, 16,
       "PComLibErr.SendTimeout: Timed out sending data to device.", "", 1, true},
      {"PayloadWriteFails", [](TestBackend& b, int d) { b.Fail(Call::Write, 10, d, 2); }, 2, 7, 3, 16,
       "PComLibErr.FailedFtWrite: FT_Write() returned error status {0}.", "10", 2, true},
      {"PayloadWriteShort", [](TestBackend& b, int d) { b.ShortCount(Call::Write, 2, d, 2); }, 2, 7, 3, 16,
       "PComLibErr.SendTimeout: Timed out sending data to device.", "", 2, true},
      {"HeaderReadFails", [](TestBackend& b, int d) { b.Fail(Call::Read, FT_IO_ERROR, d, 1); }, 2, 7, 3, 16,
       "PComLibErr.FailedFtRead: FT_Read() returned error status {0}.", "4", 2, true},
      {"HeaderCutShort", reply({0x21, 0, 2}), 2, 7, 3, 16,
       "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.", "", 2, true},
      {"NoReplyAtAll", nullptr, 2, 7, 3, 16,
       "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.", "", 2, true},
      {"BodyReadFails",
       [](TestBackend& b, int d) {
         b.QueueReply(d, TestBackend::Reply(0, Bytes{1, 2}));
         b.Fail(Call::Read, 0xFFFFFFFFu, d, 2);
       },
       2, 7, 3, 16, "PComLibErr.FailedFtRead: FT_Read() returned error status {0}.", "-1", 2, true},
      {"BodyCutShort", reply({0x21, 0, 5, 0, 1, 2, 3}), 2, 7, 3, 16,
       "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.", "", 2, true},
      {"BodyWithoutBuffer", reply(TestBackend::Reply(0, Bytes{1})), 2, 7, 3, 0,
       "PComLibErr.NoBufForReply: No buffer was specified for a reply, but the reply required one.", "", 2, false},
      {"BodyTooBig", reply(TestBackend::Reply(0, Bytes(17, 1))), 2, 7, 3, 16,
       "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.", "", 2, false},
      {"ErrorReply", reply(TestBackend::Reply(1, devErrBody)), 2, 7, 3, 16, kDevErr, "7\fhere", 2, false},
      {"ErrorReplyWithoutBuffer", reply(TestBackend::Reply(0x80, devErrBody)), 2, 7, 3, 0, kDevErr, "7\fhere", 2, false},
      {"ErrorBody257", reply(TestBackend::Reply(1, Bytes(257, 'x'))), 2, 7, 3, 300,
       "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.", "", 2, false},
      {"ErrorBodyCutShort", reply({0x21, 1, 9, 0, 'A', '.', 'B'}), 2, 7, 3, 16,
       "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.", "", 2, true},
      {"SetTimeoutsFails", [](TestBackend& b, int d) { b.Fail(Call::SetTimeouts, FT_IO_ERROR, d, 1); }, 2, 7, 3, 16,
       "PComLibErr.FailedFtSetTimeouts: FT_SetTimeouts() returned error status {0}.", "4", 0, false, true},
  };
}

class TransactionFails : public Connected, public testing::WithParamInterface<std::tuple<FailRow, bool>> {};

// Every row at the default time-out and at another one: the error stored,
// nothing beyond what the row allows reaching the device, the caller's
// buffer untouched unless a normal body arrived, time-outs set before the
// command and restored after it whatever failed, the lock free.
TEST_P(TransactionFails, StoresTheErrorAndLeavesTheConnectionIdle) {
  const auto& [row, own] = GetParam();
  if (row.arrange) row.arrange(backend, dev);
  const std::uint32_t timeout = own ? 777 : kDef;
  std::vector<std::uint8_t> cmd(row.cmdLen <= 65535 ? row.cmdLen : 0, 0x33);
  std::vector<std::uint8_t> buf(row.replySize + 1, 0xEE);
  EXPECT_EQ(PComCmdAndVarReplyT(com, row.devAddr, row.cmdType, cmd.data(), row.cmdLen, buf.data(), row.replySize,
                                timeout, ei),
            -1);
  ExpectErr(row.id, row.args);
  EXPECT_EQ(backend.Count(Call::Write), row.writes);
  EXPECT_EQ(backend.Count(Call::Purge), 0u);  // the link was in step
  const bool bodyArrived = std::string(row.name) == "BodyCutShort";
  if (!bodyArrived) {
    EXPECT_EQ(buf, std::vector<std::uint8_t>(buf.size(), 0xEE));
  }

  const auto calls = backend.Calls();
  const auto sets = backend.Calls(Call::SetTimeouts);
  if (own) {
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(calls.front().call, Call::SetTimeouts);
    EXPECT_EQ(calls.back().call, Call::SetTimeouts);
    EXPECT_EQ(sets[0].a, 777u);
    EXPECT_EQ(sets[0].b, 777u);
    EXPECT_EQ(sets[1].a, kDef);
    EXPECT_EQ(sets[1].b, kDef);
  } else {
    EXPECT_TRUE(sets.empty());
  }
  ExpectIdle();

  // The next call gets its own reply; it brings the link back in step first
  // (a purge, then the marker query) exactly when the row left it out.
  backend.ClearFaults();
  backend.ClearCalls();
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{0x5A}));
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 7, nullptr, 0, &b, 1, ei), 1) << EiGetId(ei);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(backend.Count(Call::Purge) != 0, row.outOfStep);
  ExpectIdle();
}

std::vector<std::tuple<FailRow, bool>> FailCases() {
  std::vector<std::tuple<FailRow, bool>> out;
  for (const FailRow& r : FailRows()) {
    if (!r.ownTimeoutOnly) out.emplace_back(r, false);
    out.emplace_back(r, true);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, TransactionFails, testing::ValuesIn(FailCases()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_OwnTimeout" : "_DefTimeout");
                         });

TEST_F(Transaction, OversizedBodyIsDrainedInPiecesAndTheLinkStaysUsable) {
  struct Case {
    std::uint8_t flag;
    std::size_t body;
    std::uint32_t capacity;
    std::vector<std::uint32_t> reads;
  };
  std::vector<std::uint32_t> three00 = {4, 32, 32, 32, 32, 32, 32, 32, 32, 32, 12};
  const Case cases[] = {{0, 300, 256, three00}, {1, 300, 16, three00}, {0, 65535, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "body " << c.body);
    backend.ClearCalls();
    backend.QueueReply(dev, TestBackend::Reply(c.flag, Bytes(c.body, 'z')));
    backend.QueueReply(dev, TestBackend::Reply(0, Bytes{42}));
    std::vector<std::uint8_t> buf(c.capacity + 1, 0xEE);
    EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, buf.data(), c.capacity, ei), -1);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(buf.size(), 0xEE));
    std::vector<std::uint32_t> asked;
    for (const auto& r : backend.Calls(Call::Read)) asked.push_back(r.asked);
    if (!c.reads.empty()) {
      EXPECT_EQ(asked, c.reads);
    }
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_LE(asked[i], 32u);
    EXPECT_EQ(backend.QueuedBytes(dev), 5u);  // only the next reply is left
    std::uint8_t one = 0;
    EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, &one, 1, ei), 1);
    EXPECT_EQ(one, 42);
  }
}

TEST_F(Transaction, DrainStopsAtAShortRead) {
  Bytes cut = {0x21, 0, 100, 0};
  cut.insert(cut.end(), 40, 1);
  backend.QueueReply(dev, cut);
  std::uint8_t buf[8];
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, buf, sizeof buf, ei), -1);
  ExpectErr("PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.");
  std::vector<std::uint32_t> asked;
  for (const auto& r : backend.Calls(Call::Read)) asked.push_back(r.asked);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{4, 32, 32}));
}

// An error body and what it leaves in the EI: through an error reply of a
// transaction, and as the normal reply to PComGetDevErr.
struct BodyRow {
  const char* name;
  std::string body;
  std::string id;
  std::string args;
};

std::vector<BodyRow> BodyRows() {
  const std::string t = "EePromLibErr.ReadFailed: Read of {0} failed ({1}).";
  const std::string noNul256(256, 'q');
  std::string nulLast256(255, 'r');
  nulLast256 += '\0';
  return {
      {"IdNulTwoArgsNul", t + '\0' + "12\fbusy" + '\0', t, "12\fbusy"},
      {"EndsWithFirstNul", t + '\0', t, ""},
      {"ArgsWithoutNul", t + '\0' + "12\fbusy", t, "12\fbusy"},
      {"StopsAtSecondNul", t + '\0' + "a" + '\0' + "junk", t, "a"},
      {"NoNul", t, t, ""},
      {"NoNul256", noNul256, noNul256, ""},
      {"NulLast256", nulLast256, nulLast256.substr(0, 255), ""},
      {"SingleNul", std::string(1, '\0'), kNotSet, ""},
  };
}

void PrintTo(const BodyRow& r, std::ostream* os) { *os << r.name; }

class ErrorBodies : public Connected, public testing::WithParamInterface<BodyRow> {};

TEST_P(ErrorBodies, StoredAsTheDeviceSentThem) {
  const BodyRow& row = GetParam();
  backend.QueueReply(dev, TestBackend::Reply(1, B(row.body)));
  std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 5, nullptr, 0, buf, sizeof buf, ei), -1);
  ExpectErr(row.id.c_str(), row.args.c_str());
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0xEE));
  ExpectIdle();

  EiSet(ei, "Other.Err: x", nullptr);
  backend.ClearCalls();
  backend.QueueReply(dev, TestBackend::Reply(0, B(row.body)));
  EXPECT_EQ(PComGetDevErr(com, 4, ei), 0);
  ExpectErr(row.id.c_str(), row.args.c_str());
  EXPECT_EQ(backend.Written(dev), (Bytes{0x14, 124, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorBodies, testing::ValuesIn(BodyRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transaction, EmptyErrorBodyFailsAndStoresNoError) {
  backend.QueueReply(dev, TestBackend::Reply(1, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 5, nullptr, 0, nullptr, 0, ei), -1);
  EXPECT_STREQ(EiGetId(ei), kNotSet);
  ExpectIdle();
}

TEST_F(Transaction, FixedLengthVariants) {
  struct Case {
    std::size_t body;
    std::uint32_t expected;
    std::int32_t result;
  };
  const Case cases[] = {{4, 4, 0}, {0, 0, 0}, {3, 4, -1}, {0, 2, -1}};
  for (bool withT : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "T " << withT << " body " << c.body << " expected " << c.expected);
      EiSet(ei, "Other.Err: x", nullptr);
      backend.QueueReply(dev, TestBackend::Reply(0, c.body == 4 ? Bytes{1, 2, 3, 4} : Bytes(c.body, 9)));
      std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      const std::int32_t r = withT ? PComCmdAndReplyT(com, 3, 77, nullptr, 0, buf, c.expected, 900, ei)
                                   : PComCmdAndReply(com, 3, 77, nullptr, 0, buf, c.expected, ei);
      EXPECT_EQ(r, c.result);
      if (c.result == 0) {
        EXPECT_STREQ(EiGetId(ei), "Other.Err: x");  // success leaves the last error
      } else {
        ExpectErr("PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.",
                  "3\f77");
      }
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(buf[i], i < c.body ? (c.body == 4 ? i + 1 : 9) : 0xEE);
      ExpectIdle();
    }
  }
  // A longer body is refused by the transaction itself.
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes(5, 1)));
  std::uint8_t buf[4];
  EXPECT_EQ(PComCmdAndReply(com, 3, 77, nullptr, 0, buf, 4, ei), -1);
  ExpectErr("PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.");
}

TEST_F(Transaction, EmptyNormalReplyLeavesTheBufferUntouched) {
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, nullptr, 0, buf, 4, 100, ei), 0);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0xEE));
  ExpectIdle();
}

TEST_F(Transaction, OwnTimeoutIsSetBeforeTheCommandAndRestoredAfter) {
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{1}));
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, nullptr, 0, &b, 1, 250, ei), 1);
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].call, Call::SetTimeouts);
  EXPECT_EQ(calls[0].a, 250u);
  EXPECT_EQ(calls[1].call, Call::Write);
  EXPECT_EQ(calls[4].call, Call::SetTimeouts);
  EXPECT_EQ(calls[4].a, kDef);
  ExpectIdle();
}

TEST_F(Transaction, SetDefTimeout) {
  EXPECT_EQ(PComSetDefTimeout(com, 1234, ei), 0);
  const auto sets = backend.Calls(Call::SetTimeouts);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].a, 1234u);
  EXPECT_EQ(sets[0].b, 1234u);
  ExpectIdle(1234);

  // The variants without a time-out now run at 1234 and set nothing.
  backend.ClearCalls();
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, nullptr, 0, ei), 0);
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, nullptr, 0, nullptr, 0, 1234, ei), -1);  // no reply queued
  EXPECT_EQ(backend.Count(Call::SetTimeouts), 0u);
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, nullptr, 0, ei), 0);  // back in step

  // A failure keeps the old default: a call at 1234 still sets nothing.
  backend.ClearCalls();
  backend.Fail(Call::SetTimeouts, FT_IO_ERROR, dev, 1);
  EXPECT_EQ(PComSetDefTimeout(com, 99, ei), -1);
  ExpectErr("PComLibErr.FailedFtSetTimeouts: FT_SetTimeouts() returned error status {0}.", "4");
  EXPECT_TRUE(LockFree(com));
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 1, nullptr, 0, nullptr, 0, 1234, ei), 0);
  EXPECT_EQ(backend.Count(Call::SetTimeouts), 1u);
  ASSERT_EQ(PComSetDefTimeout(com, kDef, ei), 0);
}

// Caller mistakes: never a write through a null pointer, never a link out
// of step.
TEST_F(Transaction, NullBuffersAreRefusedSafely) {
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 3, nullptr, 0, ei), -1);
  ExpectErr("PComLibErr.FailedFtWrite: FT_Write() returned error status {0}.", "6");
  EXPECT_EQ(backend.Count(Call::Write), 0u);

  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{1, 2}));
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, nullptr, 8, ei), -1);
  ExpectErr("PComLibErr.NoBufForReply: No buffer was specified for a reply, but the reply required one.");
  EXPECT_EQ(backend.QueuedBytes(dev), 0u);

  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, nullptr, 8, ei), 0);
  ExpectIdle();
}

TEST_F(Transaction, ConnectionStaysOpenAfterEveryFailure) {
  backend.Fail(Call::Read, FT_IO_ERROR, dev, 1);
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, nullptr, 0, ei), -1);
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{5}));
  std::uint8_t b = 0;
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, nullptr, 0, &b, 1, ei), 1);
  EXPECT_EQ(b, 5);
}

// Every operation on a null, closed or made-up handle: InvalidPComId and
// nothing reaching the device.
TEST_F(Transaction, InvalidHandles) {
  PCOM_ID closed = com;
  ASSERT_EQ(PComClose(com, ei), 0);
  com = nullptr;
  backend.ClearCalls();
  std::uint8_t buf[4];
  char text[8];
  const std::vector<std::pair<const char*, std::function<std::int32_t(PCOM_ID)>>> ops = {
      {"VarReplyT", [&](PCOM_ID c) { return PComCmdAndVarReplyT(c, 2, 1, nullptr, 0, buf, 4, 100, ei); }},
      {"VarReply", [&](PCOM_ID c) { return PComCmdAndVarReply(c, 2, 1, nullptr, 0, buf, 4, ei); }},
      {"ReplyT", [&](PCOM_ID c) { return PComCmdAndReplyT(c, 2, 1, nullptr, 0, buf, 4, 100, ei); }},
      {"Reply", [&](PCOM_ID c) { return PComCmdAndReply(c, 2, 1, nullptr, 0, buf, 4, ei); }},
      {"SetDefTimeout", [&](PCOM_ID c) { return PComSetDefTimeout(c, 100, ei); }},
      {"Close", [&](PCOM_ID c) { return PComClose(c, ei); }},
      {"GetDevType", [&](PCOM_ID c) { return PComGetDevType(c, 2, text, sizeof text, ei); }},
      {"GetDevName", [&](PCOM_ID c) { return PComGetDevName(c, 2, text, sizeof text, ei); }},
      {"GetDevVer", [&](PCOM_ID c) { return PComGetDevVer(c, 2, text, sizeof text, ei); }},
      {"GetDevErr", [&](PCOM_ID c) { return PComGetDevErr(c, 2, ei); }},
  };
  int local = 0;
  const PCOM_ID handles[] = {nullptr, closed, reinterpret_cast<PCOM_ID>(&local),
                             reinterpret_cast<PCOM_ID>(std::uintptr_t{0x12345678})};
  for (const auto& [name, op] : ops) {
    for (PCOM_ID h : handles) {
      SCOPED_TRACE(testing::Message() << name << " " << h);
      EiSet(ei, "Other.Err: x", nullptr);
      EXPECT_EQ(op(h), -1);
      ExpectErr(kInvalidPComId);
    }
  }
  EXPECT_EQ(backend.TotalCount(), 0u);
}

}  // namespace
}  // namespace pcomtest
