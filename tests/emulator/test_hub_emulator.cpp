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

TEST(HubEmulatorFaults, ErrorFaultBecomesTheLastError) {
  HubEmulator e;
  e.AddFault(*ParseFault("error=EePromLibErr.2: Bad specs version {0}.|7"));
  EXPECT_EQ(Send(e, {0x12, 122, 0, 0}), Err("EePromLibErr.2: Bad specs version {0}.", "7"));
  EXPECT_EQ(Send(e, {0x12, 124, 0, 0}), Ok(ErrBody("EePromLibErr.2: Bad specs version {0}.", "7")));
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
