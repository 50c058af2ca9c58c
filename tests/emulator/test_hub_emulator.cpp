// The emulated hub's protocol handling, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/hub_emulator.hpp"

namespace vantro::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Ok(const Bytes& body) {
  Bytes r = {0x21, 0x00, static_cast<std::uint8_t>(body.size() & 0xFF),
             static_cast<std::uint8_t>(body.size() >> 8)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes Err(const std::string& id, const std::string& args = "") {
  Bytes body = Text(id);
  Bytes a = Text(args);
  body.insert(body.end(), a.begin(), a.end());
  Bytes r = Ok(body);
  r[1] = 0x01;
  return r;
}

// The body of an error reply, as command 124 returns it.
Bytes ErrBody(const std::string& id, const std::string& args = "") {
  const Bytes r = Err(id, args);
  return Bytes(r.begin() + 4, r.end());
}

Bytes Send(HubEmulator& e, const Bytes& in, std::uint64_t now = 0) {
  e.Receive(in.data(), in.size(), now);
  Bytes out;
  e.Poll(now, out);
  return out;
}

struct ExchangeCase {
  const char* name;
  Bytes in;
  Bytes out;
};

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, RepliesByteExact) {
  HubEmulator e;
  EXPECT_EQ(Send(e, GetParam().in), GetParam().out);
}

const std::string kVer = kDefaultVersion;

INSTANTIATE_TEST_SUITE_P(
    Commands, Exchange,
    ::testing::Values(
        ExchangeCase{"ReadReg", {0x12, 0x02, 0x02, 0x00, 0x23, 0x01}, Ok({0x00})},
        ExchangeCase{"WriteReg", {0x12, 0x03, 0x04, 0x00, 0x23, 0x01, 0xAB, 0x00}, Ok({})},
        ExchangeCase{"DataEmpty", {0x12, 0x01, 0x00, 0x00}, Ok({})},
        ExchangeCase{"Cal", {0x12, 0x05, 0x01, 0x00, 0x05}, Ok({})},
        ExchangeCase{"Config0", {0x12, 0x06, 0x00, 0x00}, Ok({})},
        ExchangeCase{"Config3", {0x12, 0x06, 0x03, 0x00, 1, 2, 3}, Ok({})},
        ExchangeCase{"Type", {0x12, 121, 0x00, 0x00}, Ok(Text("QX4031X"))},
        ExchangeCase{"Name", {0x12, 122, 0x00, 0x00}, Ok(Text("Hub"))},
        ExchangeCase{"Version", {0x12, 123, 0x00, 0x00}, Ok(Text(kVer))},
        ExchangeCase{"NoErrorYet", {0x12, 124, 0x00, 0x00}, Ok({0x00})},
        // Source or destination wrong: the declared payload is swallowed first.
        ExchangeCase{"BadSource", {0x22, 0x02, 0x02, 0x00, 0x23, 0x01}, Err(kErrBadAddress)},
        ExchangeCase{"BadDest", {0x13, 0x02, 0x02, 0x00, 0x23, 0x01}, Err(kErrBadAddress)},
        ExchangeCase{"BadDestBeforeType", {0x1F, 0x07, 0x00, 0x00}, Err(kErrBadAddress)},
        ExchangeCase{"UnknownType0", {0x12, 0x00, 0x00, 0x00}, Err(kErrBadCmdType, "0")},
        ExchangeCase{"UnknownType7", {0x12, 0x07, 0x00, 0x00}, Err(kErrBadCmdType, "7")},
        ExchangeCase{"UnknownType200", {0x12, 200, 0x01, 0x00, 0x09}, Err(kErrBadCmdType, "200")},
        ExchangeCase{"TypeBeforeLength", {0x12, 120, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                     Err(kErrBadCmdType, "120")},
        ExchangeCase{"ReadRegLen3", {0x12, 0x02, 0x03, 0x00, 1, 2, 3}, Err(kErrBadLength)},
        ExchangeCase{"WriteRegLen3", {0x12, 0x03, 0x03, 0x00, 1, 2, 3}, Err(kErrBadLength)},
        ExchangeCase{"DataLen1", {0x12, 0x01, 0x01, 0x00, 0}, Err(kErrBadLength)},
        ExchangeCase{"CalLen0", {0x12, 0x05, 0x00, 0x00}, Err(kErrBadLength)},
        ExchangeCase{"ConfigLen4", {0x12, 0x06, 0x04, 0x00, 1, 2, 3, 4}, Err(kErrBadLength)},
        ExchangeCase{"VersionLen1", {0x12, 123, 0x01, 0x00, 0}, Err(kErrBadLength)},
        ExchangeCase{"LengthHighByte", {0x12, 0x02, 0x02, 0x01}, Bytes{}}),  // 258 to discard
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubEmulator, RegistersKeepWrites) {
  HubEmulator e;
  EXPECT_EQ(Send(e, {0x12, 0x03, 0x04, 0x00, 0x23, 0x01, 0xAB, 0x00}), Ok({}));
  EXPECT_EQ(Send(e, {0x12, 0x03, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0x55}), Ok({}));  // pad ignored
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0x23, 0x01}), Ok({0xAB}));
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0xFF, 0xFF}), Ok({0xFF}));
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0x01, 0x23}), Ok({0x00}));  // byte order matters
  EXPECT_EQ(e.Register(0x0123), 0xAB);
}

TEST(HubEmulator, CalibrationAndConfigurationAreStored) {
  HubEmulator e;
  EXPECT_FALSE(e.CalByte().has_value());
  Send(e, {0x12, 0x05, 0x01, 0x00, 0x07});
  EXPECT_EQ(e.CalByte(), 0x07);
  Send(e, {0x12, 0x06, 0x02, 0x00, 0xA1, 0xA2});
  EXPECT_EQ(e.Config(), (Bytes{0xA1, 0xA2}));
  Send(e, {0x12, 0x06, 0x00, 0x00});
  EXPECT_TRUE(e.ConfigSet());
  EXPECT_TRUE(e.Config().empty());
}

TEST(HubEmulator, EepromUninitialisedRefusesCalAndConfigOnly) {
  HubEmulatorOptions o;
  o.eepromInitialised = false;
  HubEmulator e(o);
  EXPECT_EQ(Send(e, {0x12, 0x05, 0x01, 0x00, 0x07}), Err(kErrEepromUninit));
  EXPECT_EQ(Send(e, {0x12, 0x06, 0x01, 0x00, 0x07}), Err(kErrEepromUninit));
  EXPECT_FALSE(e.CalByte().has_value());
  EXPECT_FALSE(e.ConfigSet());
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0x00, 0x00}), Ok({0x00}));
  // The last error raised stays readable with command 124.
  EXPECT_EQ(Send(e, {0x12, 124, 0x00, 0x00}), Ok(ErrBody(kErrEepromUninit)));
}

TEST(HubEmulator, LastErrorKeepsArguments) {
  HubEmulator e;
  Send(e, {0x12, 0x50, 0x00, 0x00});
  EXPECT_EQ(Send(e, {0x12, 124, 0x00, 0x00}), Ok(ErrBody(kErrBadCmdType, "80")));
  EXPECT_EQ(e.LastErrorId(), kErrBadCmdType);
  EXPECT_EQ(e.LastErrorArgs(), "80");
}

TEST(HubEmulator, DataComesInChunksAndEmpties) {
  HubEmulator e;
  Bytes data(150);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(e.EnqueueData(data.data(), data.size()), 150u);
  const Bytes cmd = {0x12, 0x01, 0x00, 0x00};
  EXPECT_EQ(Send(e, cmd), Ok(Bytes(data.begin(), data.begin() + 64)));
  EXPECT_EQ(Send(e, cmd), Ok(Bytes(data.begin() + 64, data.begin() + 128)));
  EXPECT_EQ(Send(e, cmd), Ok(Bytes(data.begin() + 128, data.end())));
  EXPECT_EQ(Send(e, cmd), Ok({}));
}

TEST(HubEmulator, DataQueueIsBounded) {
  HubEmulator e;
  Bytes big(HubEmulator::kMaxQueuedData + 10, 0x11);
  EXPECT_EQ(e.EnqueueData(big.data(), big.size()), HubEmulator::kMaxQueuedData);
  EXPECT_EQ(e.EnqueueData(big.data(), 1), 0u);
}

TEST(HubEmulator, SampleReadingsAreDeterministicAndChecksummed) {
  HubEmulatorOptions o;
  o.sampleData = true;
  HubEmulator a(o), b(o);
  for (int i = 0; i < 3; ++i) {
    const Bytes ra = Send(a, {0x12, 0x01, 0x00, 0x00});
    ASSERT_EQ(ra, Send(b, {0x12, 0x01, 0x00, 0x00}));
    ASSERT_EQ(ra.size(), 4u + 8u);
    EXPECT_EQ(ra[5] | (ra[6] << 8), i);  // sequence
    unsigned sum = 0;
    for (int k = 4; k < 11; ++k) sum += ra[k];
    EXPECT_EQ(ra[11], sum & 0xFF);
    EXPECT_EQ(ra[4], i % 4 + 1);
  }
}

TEST(HubEmulator, RssiDependsOnEveryParameter) {
  HubEmulator e;
  const Bytes base = Send(e, {0x12, 0x04, 0x04, 0x00, 1, 2, 3, 4});
  ASSERT_EQ(base.size(), 6u);
  EXPECT_EQ(Bytes(base.begin(), base.begin() + 4), (Bytes{0x21, 0x00, 0x02, 0x00}));
  EXPECT_EQ(Send(e, {0x12, 0x04, 0x04, 0x00, 1, 2, 3, 4}), base);
  const int dbm = static_cast<std::int8_t>(base[4]);
  EXPECT_LE(dbm, -30);
  EXPECT_GE(dbm, -100);
  for (int i = 0; i < 4; ++i) {
    Bytes cmd = {0x12, 0x04, 0x04, 0x00, 1, 2, 3, 4};
    cmd[4 + i] ^= 0x80;
    EXPECT_NE(Send(e, cmd), base) << "parameter " << i;
  }
}

TEST(HubEmulator, TextRepliesFollowOptionsAndEndWithNul) {
  HubEmulatorOptions o;
  o.type = "T";
  o.name = "";
  o.version = "QX40317 WSN Evaluation Kit 2.0.0";
  HubEmulator e(o);
  EXPECT_EQ(Send(e, {0x12, 121, 0, 0}), Ok(Text("T")));
  EXPECT_EQ(Send(e, {0x12, 122, 0, 0}), Ok(Text("")));
  EXPECT_EQ(Send(e, {0x12, 123, 0, 0}), Ok(Text(o.version)));
  e.SetVersion("x");
  EXPECT_EQ(Send(e, {0x12, 123, 0, 0}), Ok(Text("x")));
}

TEST(HubEmulator, OtherDeviceAddress) {
  HubEmulatorOptions o;
  o.address = 5;
  HubEmulator e(o);
  Bytes ok = Ok({0x00});
  ok[0] = 0x51;
  EXPECT_EQ(Send(e, {0x15, 0x02, 0x02, 0x00, 0, 0}), ok);
  Bytes bad = Err(kErrBadAddress);
  bad[0] = 0x51;
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0, 0}), bad);
}

// ---- framing, time-outs, resynchronisation ----

TEST(HubEmulator, PacketMayArriveInPiecesWithinTheTimeOut) {
  HubEmulator e;
  const Bytes cmd = {0x12, 0x03, 0x04, 0x00, 0x10, 0x00, 0x42, 0x00};
  Bytes out;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    e.Receive(&cmd[i], 1, i * 99);
    e.Poll(i * 99, out);
  }
  EXPECT_EQ(out, Ok({}));
  EXPECT_EQ(e.Register(0x10), 0x42);
}

TEST(HubEmulator, StalledPayloadTimesOut) {
  HubEmulator e;
  const Bytes head = {0x12, 0x02, 0x02, 0x00, 0x23};
  e.Receive(head.data(), head.size(), 1000);
  ASSERT_EQ(e.NextDueMs(), 1100u);
  Bytes out;
  e.Poll(1099, out);
  EXPECT_TRUE(out.empty());
  e.Poll(1100, out);
  EXPECT_EQ(out, Err(kErrRxTimeout));
  EXPECT_FALSE(e.NextDueMs().has_value());
  // The receiver starts afresh.
  EXPECT_EQ(Send(e, {0x12, 0x02, 0x02, 0x00, 0x00, 0x00}, 1200), Ok({0x00}));
}

TEST(HubEmulator, StalledHeaderTimesOut) {
  HubEmulator e;
  const Bytes head = {0x12, 0x02};
  e.Receive(head.data(), head.size(), 0);
  // A late byte after the time-out starts a new packet, it does not finish the old one.
  const Bytes rest = {0x12, 0x02, 0x02, 0x00, 0x00, 0x00};
  e.Receive(rest.data(), rest.size(), 150);
  Bytes out;
  e.Poll(150, out);
  Bytes want = Err(kErrRxTimeout);
  Bytes ok = Ok({0x00});
  want.insert(want.end(), ok.begin(), ok.end());
  EXPECT_EQ(out, want);
}

TEST(HubEmulator, TimeOutIsConfigurable) {
  HubEmulatorOptions o;
  o.rxTimeoutMs = 500;
  HubEmulator e(o);
  const Bytes head = {0x12, 0x02, 0x02, 0x00};
  e.Receive(head.data(), head.size(), 0);
  Bytes out;
  e.Poll(499, out);
  EXPECT_TRUE(out.empty());
  e.Poll(500, out);
  EXPECT_EQ(out, Err(kErrRxTimeout));
}

TEST(HubEmulator, GarbageHeaderResynchronisesWhenTheLineGoesQuiet) {
  HubEmulator e;
  // A header that declares 65535 bytes of payload: the discard stops once
  // the line is quiet, and the next command is served.
  const Bytes junk = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
  e.Receive(junk.data(), junk.size(), 0);
  Bytes out;
  e.Poll(99, out);
  EXPECT_TRUE(out.empty());
  e.Poll(100, out);
  EXPECT_EQ(out, Err(kErrBadAddress));
  EXPECT_EQ(Send(e, {0x12, 122, 0, 0}, 101), Ok(Text("Hub")));
}

TEST(HubEmulator, BadPacketsBackToBackEachGetOneError) {
  HubEmulator e;
  Bytes in = {0x13, 0x02, 0x02, 0x00, 0xAA, 0xBB,   // bad destination
              0x12, 0x02, 0x05, 0x00, 1, 2, 3, 4, 5,  // bad length
              0x12, 0x02, 0x02, 0x00, 0x00, 0x00};   // good
  Bytes want = Err(kErrBadAddress);
  for (const Bytes& b : {Err(kErrBadLength), Ok({0x00})}) want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(Send(e, in), want);
  EXPECT_EQ(e.RepliesSent(), 3u);
}

// ---- fault injection ----

struct FaultCase {
  const char* spec;
  // Replies to three write-reg commands (value 1, 2, 3 to register 9).
  std::vector<Bytes> replies;
  std::uint8_t finalValue;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

const Bytes kInjected = Err("HubHostInterfaceErr.2: Injected {0}.", "x\fy");

TEST_P(Faults, ApplyOnTheScheduledReplies) {
  HubEmulator e;
  auto f = ParseFault(GetParam().spec);
  ASSERT_TRUE(f.has_value());
  e.AddFault(*f);
  for (std::uint8_t v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Send(e, {0x12, 0x03, 0x04, 0x00, 0x09, 0x00, v, 0x00}), GetParam().replies[v - 1]);
  }
  EXPECT_EQ(e.Register(9), GetParam().finalValue);
}

const Bytes kOk = Ok({});

INSTANTIATE_TEST_SUITE_P(
    Schedules, Faults,
    ::testing::Values(
        FaultCase{"drop", {{}, kOk, kOk}, 3},
        FaultCase{"drop,at=2", {kOk, {}, kOk}, 3},
        FaultCase{"drop,every=2", {kOk, {}, kOk}, 3},
        FaultCase{"cut=2", {{0x21, 0x00}, kOk, kOk}, 3},
        FaultCase{"cut=0,every=1", {{}, {}, {}}, 3},
        FaultCase{"cut=99", {kOk, kOk, kOk}, 3},
        // Refused commands are not carried out.
        FaultCase{"error=HubHostInterfaceErr.2: Injected {0}.|x|y,at=3", {kOk, kOk, kInjected}, 2},
        FaultCase{"error=HubHostInterfaceErr.2: Injected {0}.|x|y,every=1",
                  {kInjected, kInjected, kInjected}, 0}));

TEST(HubEmulatorFaults, GarbageReplacesTheReplyDeterministically) {
  HubEmulator a, b;
  for (HubEmulator* e : {&a, &b}) e->AddFault(*ParseFault("garbage=5"));
  const Bytes cmd = {0x12, 122, 0, 0};
  const Bytes ga = Send(a, cmd);
  EXPECT_EQ(ga.size(), 5u);
  EXPECT_EQ(ga, Send(b, cmd));
  EXPECT_EQ(Send(a, cmd), Ok(Text("Hub")));
}

TEST(HubEmulatorFaults, DelayHoldsTheReplyAndThoseBehindIt) {
  HubEmulator e;
  e.AddFault(*ParseFault("delay=300"));
  const Bytes name = {0x12, 122, 0, 0};
  EXPECT_TRUE(Send(e, name, 1000).empty());
  EXPECT_EQ(e.NextDueMs(), 1300u);
  EXPECT_TRUE(Send(e, name, 1010).empty());  // not delayed itself, but queued behind
  Bytes out;
  e.Poll(1300, out);
  Bytes want = Ok(Text("Hub"));
  want.insert(want.end(), want.begin(), want.end());
  EXPECT_EQ(out, want);
}

TEST(HubEmulatorFaults, ScheduleCountsFromWhenTheFaultIsAdded) {
  HubEmulator e;
  const Bytes name = {0x12, 122, 0, 0};
  Send(e, name);
  Send(e, name);
  e.AddFault(*ParseFault("drop,at=1"));
  EXPECT_TRUE(Send(e, name).empty());
  EXPECT_EQ(Send(e, name), Ok(Text("Hub")));
  e.AddFault(*ParseFault("drop,every=1"));
  EXPECT_TRUE(Send(e, name).empty());
  e.ClearFaults();
  EXPECT_EQ(Send(e, name), Ok(Text("Hub")));
}

TEST(HubEmulatorFaults, ARegisterFaultHitsEveryReadOfThatRegisterAndNothingElse) {
  HubEmulator e;
  e.SetRegister(0x7777, 0x42);
  e.SetRegister(0x0010, 0x10);
  ASSERT_FALSE(ParseFault("drop,reg=0x10000").has_value());
  e.AddFault(*ParseFault("drop,reg=0x7777"));
  const Bytes readHot = {0x12, 0x02, 0x02, 0x00, 0x77, 0x77}, readCold = {0x12, 0x02, 0x02, 0x00, 0x10, 0x00};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Send(e, readHot).empty());
    EXPECT_EQ(Send(e, readCold), Ok({0x10}));
  }
  EXPECT_EQ(Send(e, {0x12, 0x03, 0x04, 0x00, 0x77, 0x77, 0x01, 0x00}), Ok({})) << "a write to it is not hit";
}

TEST(HubEmulatorFaults, ErrorFaultBecomesTheLastError) {
  HubEmulator e;
  e.AddFault(*ParseFault("error=EePromLibErr.2: Bad specs version {0}.|7"));
  EXPECT_EQ(Send(e, {0x12, 122, 0, 0}), Err("EePromLibErr.2: Bad specs version {0}.", "7"));
  EXPECT_EQ(Send(e, {0x12, 124, 0, 0}), Ok(ErrBody("EePromLibErr.2: Bad specs version {0}.", "7")));
}

// ---- timing: time per command and paced reply bytes (clock in us) ----

// Steps a fake clock one microsecond at a time from `from` to `to` and notes
// when each reply byte becomes available.
struct Timeline {
  Bytes bytes;
  std::vector<std::uint64_t> at;
};

Timeline Watch(HubEmulator& e, std::uint64_t from, std::uint64_t to) {
  Timeline t;
  for (std::uint64_t now = from; now <= to; ++now) {
    const std::size_t before = t.bytes.size();
    e.PollUs(now, t.bytes);
    t.at.insert(t.at.end(), t.bytes.size() - before, now);
  }
  return t;
}

void Feed(HubEmulator& e, const Bytes& in, std::uint64_t nowUs) { e.ReceiveUs(in.data(), in.size(), nowUs); }

HubEmulator Timed(std::uint32_t delayUs, std::uint32_t baud) {
  HubEmulatorOptions o;
  o.replyDelayUs = delayUs;
  o.baud = baud;
  return HubEmulator(o);
}

// When byte i of a reply leaves after its first, at 9600 baud (10 bits a
// byte: 1041.67 us each).
constexpr std::uint64_t kAt9600[] = {0, 1041, 2083, 3125, 4166, 5208, 6250, 7291, 8333, 9375, 10416, 11458, 12500, 13541};

// Replies as the test expects them: first byte at `start`, `n` bytes at 9600 baud.
std::vector<std::uint64_t> Paced(std::initializer_list<std::pair<std::uint64_t, std::size_t>> replies) {
  std::vector<std::uint64_t> at;
  for (const auto& [start, n] : replies)
    for (std::size_t i = 0; i < n; ++i) at.push_back(start + kAt9600[i]);
  return at;
}

const Bytes kReadReg9 = {0x12, 0x02, 0x02, 0x00, 0x09, 0x00};

TEST(HubEmulatorTiming, EachReplyFallsDueTheDelayAfterItsPacketIsComplete) {
  for (std::uint32_t delay : {0u, 1u, 300u, 2500u}) {
    SCOPED_TRACE(delay);
    HubEmulator e = Timed(delay, 0);
    e.SetRegister(9, 0x5A);
    // In two pieces: the delay runs from the last byte.
    Feed(e, Bytes(kReadReg9.begin(), kReadReg9.begin() + 3), 700);
    Feed(e, Bytes(kReadReg9.begin() + 3, kReadReg9.end()), 1000);
    EXPECT_EQ(e.NextDueUs(), 1000u + delay);
    EXPECT_EQ(e.NextDueMs(), (1000u + delay + 999) / 1000);  // rounded up for the ms caller
    const Timeline t = Watch(e, 1000, 5000);
    EXPECT_EQ(t.bytes, Ok({0x5A}));
    EXPECT_EQ(t.at, std::vector<std::uint64_t>(5, 1000u + delay));  // all at once without a baud rate
    EXPECT_FALSE(e.NextDueUs().has_value());
  }
}

TEST(HubEmulatorTiming, BytesArePacedAtTheBaudRate) {
  struct Case {
    std::uint32_t baud;
    std::vector<std::uint64_t> at;  // the reply to a register read, 5 bytes
  };
  for (const Case& c : {Case{9600, {500, 1541, 2583, 3625, 4666}}, Case{115200, {500, 586, 673, 760, 847}},
                        Case{50, {500, 200500, 400500, 600500, 800500}}}) {
    SCOPED_TRACE(c.baud);
    HubEmulator e = Timed(0, c.baud);
    Feed(e, kReadReg9, 500);
    EXPECT_EQ(e.NextDueUs(), 500u);
    const Timeline t = Watch(e, 500, 900000);
    EXPECT_EQ(t.bytes, Ok({0x00}));
    EXPECT_EQ(t.at, c.at);
  }
}

TEST(HubEmulatorTiming, AReplyQueuesBehindASlowOne) {
  HubEmulator e = Timed(300, 9600);
  const Bytes version = {0x12, 123, 0, 0};  // a long reply
  const std::size_t longLen = Ok(Text(kDefaultVersion)).size();
  Feed(e, version, 0);
  Feed(e, kReadReg9, 1000);  // due at 1300, but the line is busy until the version's last byte has gone
  const Timeline t = Watch(e, 0, 200000);
  ASSERT_EQ(t.at.size(), longLen + 5);
  EXPECT_EQ(t.at[0], 300u);
  const std::uint64_t lineFree = 300 + longLen * 10000000 / 9600;
  EXPECT_EQ(std::vector<std::uint64_t>(t.at.begin() + static_cast<std::ptrdiff_t>(longLen), t.at.end()),
            Paced({{lineFree, 5}}));
  EXPECT_EQ(Bytes(t.bytes.begin() + static_cast<std::ptrdiff_t>(longLen), t.bytes.end()), Ok({0x00}));
  // Then an idle line: the next reply is due its own delay after its command.
  Feed(e, kReadReg9, 300000);
  EXPECT_EQ(Watch(e, 300000, 310000).at, Paced({{300300, 5}}));
}

TEST(HubEmulatorTiming, FaultsKeepWorkingWithTimingOn) {
  // Two register reads complete at 0 and 10 us; 300 us per command, 9600 baud.
  struct Case {
    const char* fault;  // on the first reply
    std::vector<std::uint64_t> at;
    Bytes firstReply;
  };
  const Bytes ok = Ok({0x00});
  const Bytes err = Err("X.1: E.");
  const Case cases[] = {
      {"delay=2", Paced({{2300, 5}, {2300 + 5208, 5}}), ok},
      {"drop", Paced({{310, 5}}), {}},
      {"cut=2", Paced({{300, 2}, {300 + 2083, 5}}), {0x21, 0x00}},
      {"garbage=3", Paced({{300, 3}, {300 + 3125, 5}}), {}},
      {"error=X.1: E.", Paced({{300, err.size()}, {300 + 13541, 5}}), err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    HubEmulator e = Timed(300, 9600);
    e.AddFault(*ParseFault(c.fault));
    Feed(e, kReadReg9, 0);
    Feed(e, kReadReg9, 10);
    const Timeline t = Watch(e, 0, 40000);
    EXPECT_EQ(t.at, c.at);
    ASSERT_GE(t.bytes.size(), 5u);
    EXPECT_EQ(Bytes(t.bytes.end() - 5, t.bytes.end()), ok);  // the second reply is whole
    if (!c.firstReply.empty()) {
      EXPECT_EQ(Bytes(t.bytes.begin(), t.bytes.end() - 5), c.firstReply);
    }
  }
}

TEST(HubEmulatorTiming, ReceiveTimeOutStaysInMillisecondsAndItsErrorIsPacedToo) {
  HubEmulator e = Timed(300, 9600);
  Feed(e, {0x12, 0x02}, 1000);
  EXPECT_EQ(e.NextDueUs(), 101000u);
  // Noticed late, the error is still answered as of the time-out: the bytes
  // due by now come at once, the rest keep their pace.
  Bytes out;
  e.PollUs(120000, out);
  EXPECT_EQ(out.size(), 18u);  // 101300 + 17 * 1041.67 <= 120000
  const Timeline t = Watch(e, 120001, 200000);
  out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  EXPECT_EQ(out, Err(kErrRxTimeout));
  EXPECT_EQ(t.at.front(), 101300u + 18750u);
  EXPECT_EQ(t.at.back(), 101300u + (out.size() - 1) * 10000000 / 9600);
}

TEST(ParseFault, RefusesMalformedTexts) {
  for (const char* bad : {"", "explode", "drop=1", "delay", "delay=x", "delay=-1", "cut=", "garbage=1k",
                          "drop,at=0", "drop,every=0", "drop,at=", "error=", "error=|x",
                          "delay=3600001"}) {
    std::string why;
    EXPECT_FALSE(ParseFault(bad, &why).has_value()) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(ParseFault, ReadsKindsArgumentsAndSchedules) {
  auto f = ParseFault("delay=0x20,every=3");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Fault::Kind::Delay);
  EXPECT_EQ(f->delayMs, 32u);
  EXPECT_EQ(f->every, 3u);
  // A comma inside the template is not mistaken for a schedule.
  f = ParseFault("error=X.1: a, b {0}.|1,2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->errorId, "X.1: a, b {0}.");
  EXPECT_EQ(f->errorArgs, "1,2");
  EXPECT_EQ(f->at, 1u);
}

TEST(HubEmulator, TraceShowsPacketsBothWays) {
  HubEmulator e;
  std::vector<std::string> lines;
  e.SetTrace([&](const std::string& l) { lines.push_back(l); });
  e.AddFault(*ParseFault("drop,at=2"));
  Send(e, {0x12, 0x02, 0x02, 0x00, 0x23, 0x01});
  Send(e, {0x12, 0x02, 0x02, 0x00, 0x23, 0x01});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "<- 12 02 02 00 23 01");
  EXPECT_EQ(lines[1], "-> 21 00 01 00 00");
  EXPECT_NE(lines[3].find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace vantro::emu
