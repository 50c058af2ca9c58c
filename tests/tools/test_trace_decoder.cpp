// The trace's packet decoder, driven directly with byte streams and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/trace_decoder.hpp"

namespace {

using namespace vantro::trace;
using Bytes = std::vector<std::uint8_t>;

Stamp At(std::int64_t ms) { return {1'800'000'000'000'000 + ms * 1000, ms * 1000}; }

Bytes ErrorReply(const std::string& id, const std::string& args) {
  const std::string body = id + '\0' + args + '\0';
  const std::string packet = std::string{'\x21', '\x01', static_cast<char>(body.size()),
                                         static_cast<char>(body.size() >> 8)} + body;
  return Bytes(packet.begin(), packet.end());
}

class DecoderTest : public ::testing::Test {
 protected:
  void Host(const Bytes& b, std::int64_t ms) { d.Feed(Dir::kToDevice, b.data(), b.size(), At(ms)); }
  void Device(const Bytes& b, std::int64_t ms) { d.Feed(Dir::kToHost, b.data(), b.size(), At(ms)); }
  std::vector<Record> Take() { return d.Take(); }
  Decoder d{DecoderOptions{1000, 100}};
};

const Bytes kReadReg = {0x12, 0x02, 0x02, 0x00, 0x10, 0x00};
const Bytes kReadRegReply = {0x21, 0x00, 0x01, 0x00, 0x5a};

TEST_F(DecoderTest, CommandAndReplyInPieces) {
  // The command in two writes, the reply a byte at a time.
  Host({0x12, 0x02, 0x02, 0x00}, 0);
  EXPECT_TRUE(Take().empty());
  Host({0x10, 0x00}, 1);
  for (std::size_t i = 0; i < kReadRegReply.size(); ++i) Device({kReadRegReply[i]}, 3);
  const auto r = Take();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, Kind::kCommand);
  EXPECT_EQ(r[0].addr, 2);
  EXPECT_EQ(r[0].cmd, 2);
  EXPECT_STREQ(r[0].name, "read-reg");
  EXPECT_EQ(r[0].bytes, kReadReg);
  EXPECT_EQ(r[0].at.monoUs, 0);
  EXPECT_EQ(r[0].done.monoUs, 1000);
  EXPECT_EQ(r[0].flags, 0u);
  EXPECT_EQ(r[1].kind, Kind::kReply);
  EXPECT_EQ(r[1].dir, Dir::kToHost);
  EXPECT_STREQ(r[1].name, "read-reg");
  EXPECT_EQ(r[1].commandSeq, r[0].seq);
  EXPECT_FALSE(r[1].isError);
  ASSERT_EQ(r[1].BodySize(), 1u);
  EXPECT_EQ(r[1].Body()[0], 0x5a);
  ASSERT_TRUE(r[1].rttMs);
  EXPECT_DOUBLE_EQ(*r[1].rttMs, 2.0);
  EXPECT_EQ(r[1].flags, 0u);
  EXPECT_FALSE(d.NextDeadline());
}

TEST_F(DecoderTest, NamesFromTheCommandTable) {
  struct Case {
    int addr, cmd;
    const char* name;
  };
  for (const Case& c : {Case{2, 1, "data"}, Case{2, 3, "write-reg"}, Case{2, 6, "config"}, Case{2, 123, "version"},
                        Case{2, 121, "type"}, Case{2, 124, "error"}, Case{5, 122, "name"}, Case{5, 2, nullptr},
                        Case{2, 7, nullptr}}) {
    SCOPED_TRACE(std::to_string(c.addr) + "/" + std::to_string(c.cmd));
    const char* n = CommandName(c.addr, c.cmd);
    if (c.name) EXPECT_STREQ(n, c.name);
    else EXPECT_EQ(n, nullptr);
  }
}

// The library's message: the hub's known errors in the library's words
// (at the hub's address), anything else expanded from its own template.
TEST_F(DecoderTest, ErrorBodiesExpanded) {
  struct Case {
    int addr;
    std::string id, args;
    const char* wantId;
    const char* message;
    std::vector<std::string> wantArgs;
    bool device;  // the device's own text differs
  };
  const std::vector<Case> cases = {
      {2, "EePromLibErr.1: User specs not initialised.", "", "EePromLibErr.1",
       "The user-defined specifications in the EEPROM are not initialized.", {}, true},
      {2, "HubHostInterfaceErr.4: Bad cmd type {0}.", "200", "HubHostInterfaceErr.4",
       "The hub's host interface received a packet with an invalid command type (200).", {"200"}, true},
      {5, "HubHostInterfaceErr.3: Bad src/dest.", "", "HubHostInterfaceErr.3", "Bad src/dest.", {}, false},
      {2, "MyGroup.Thing: {0} and {1} and {2}", "a\fb", "MyGroup.Thing",
       "a and b and [NoArgumentWasAvailableToInsert]", {"a", "b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Bytes reply = ErrorReply(c.id, c.args);
    const ErrorInfo e = DecodeErrorBody(reply.data() + 4, reply.size() - 4, c.addr);
    EXPECT_EQ(e.id, c.wantId);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.args, c.wantArgs);
    EXPECT_EQ(e.deviceMessage.empty(), !c.device) << e.deviceMessage;
  }
  // No NUL at all: the whole body is the identifier-and-template; nothing
  // past the body is read.
  const std::string raw = "Odd.One: no terminator";
  const ErrorInfo odd = DecodeErrorBody(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), 2);
  EXPECT_EQ(odd.id, "Odd.One");
  EXPECT_EQ(odd.message, "no terminator");

  Host({0x12, 0x05, 0x01, 0x00, 0x05}, 0);
  Device(ErrorReply("EePromLibErr.1: User specs not initialised.", ""), 1);
  const auto r = Take();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[1].isError);
  ASSERT_TRUE(r[1].error);
  EXPECT_EQ(r[1].error->id, "EePromLibErr.1");
  EXPECT_STREQ(r[1].name, "cal");
}

TEST_F(DecoderTest, LateReplyAndNoReply) {
  Host(kReadReg, 0);
  EXPECT_EQ(Take().size(), 1u);
  ASSERT_TRUE(d.NextDeadline());
  EXPECT_EQ(*d.NextDeadline(), 1000 * 1000 + 1);
  d.Tick(At(999));
  EXPECT_TRUE(Take().empty());
  d.Tick(At(1001));
  auto r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kNoReply);
  EXPECT_EQ(r[0].flags, kFlagNoReply);
  EXPECT_STREQ(r[0].name, "read-reg");
  // It still comes, late, and is matched.
  Device(kReadRegReply, 1500);
  r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kReply);
  EXPECT_EQ(r[0].flags, kFlagLate);
  EXPECT_DOUBLE_EQ(*r[0].rttMs, 1500.0);
}

// A command the device never answered: the next reply fits the later
// command, not the overdue one, and is taken as the later one's.
TEST_F(DecoderTest, DroppedReplyDoesNotShiftTheRest) {
  Host({0x12, 0x7b, 0x00, 0x00}, 0);  // version: a text reply
  d.Tick(At(1200));
  Host({0x12, 0x03, 0x04, 0x00, 0x10, 0x00, 0x5a, 0x00}, 1300);  // write-reg: an empty reply
  Device({0x21, 0x00, 0x00, 0x00}, 1301);
  const auto r = Take();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].kind, Kind::kNoReply);
  EXPECT_EQ(r[3].kind, Kind::kReply);
  EXPECT_STREQ(r[3].name, "write-reg");
  EXPECT_EQ(r[3].commandSeq, r[2].seq);
  EXPECT_EQ(r[3].flags, 0u);
  EXPECT_DOUBLE_EQ(*r[3].rttMs, 1.0);
}

TEST_F(DecoderTest, BytesOutsideAnyPacket) {
  // From the device: garbage before a reply, and with nothing asked.
  Host(kReadReg, 0);
  Device({0xde, 0xad, 0x77}, 1);
  Device(kReadRegReply, 2);
  auto r = Take();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].kind, Kind::kStray);
  EXPECT_EQ(r[1].flags, kFlagOutside);
  EXPECT_EQ(r[1].bytes, (Bytes{0xde, 0xad, 0x77}));
  EXPECT_EQ(r[1].byteCount, 3u);
  EXPECT_EQ(r[2].kind, Kind::kReply);
  EXPECT_EQ(r[2].flags, 0u);

  // A run that ends in a quiet line, and a header that never completes.
  Device({0xff, 0xfe, 0x21}, 10);
  EXPECT_TRUE(Take().empty());
  d.Tick(At(200));
  r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kStray);
  EXPECT_EQ(r[0].bytes, (Bytes{0xff, 0xfe, 0x21}));

  // A long run is kept short but counted whole.
  Bytes junk(Decoder::kMaxStrayRun + 10, 0xee);
  Device(junk, 300);
  d.Finish(At(301));
  r = Take();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].byteCount + r[1].byteCount, junk.size());
  EXPECT_EQ(r[0].bytes.size(), Decoder::kMaxStrayKept);
}

TEST_F(DecoderTest, UnaskedReply) {
  Device(kReadRegReply, 0);
  const auto r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kReply);
  EXPECT_EQ(r[0].flags, kFlagUnasked);
  EXPECT_EQ(r[0].cmd, -1);
  EXPECT_FALSE(r[0].rttMs);
}

// What the hub refuses: a bad source, a command type above 124; a packet
// that stops short of its length ends at the quiet gap. The hub answers
// each, so each waits for its reply.
TEST_F(DecoderTest, MalformedAndCutShort) {
  Host({'h', 'e', 'l', 'l', 'o', '\n'}, 0);
  EXPECT_TRUE(Take().empty());
  d.Tick(At(101));
  auto r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kCommand);
  EXPECT_EQ(r[0].flags, kFlagMalformed | kFlagCut);
  EXPECT_EQ(r[0].byteCount, 6u);
  Device(ErrorReply("HubHostInterfaceErr.3: Bad src/dest.", ""), 150);
  r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].commandSeq, 1u);

  Host({0x12, 200, 0x00, 0x00}, 300);
  r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].flags, kFlagMalformed);
  EXPECT_EQ(r[0].name, nullptr);

  // A cut reply: its header promised more.
  Device({0x21, 0x00, 0x05, 0x00, 0x01}, 301);
  d.Finish(At(302));
  r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, Kind::kReply);
  EXPECT_EQ(r[0].flags, kFlagCut);
}

TEST_F(DecoderTest, FinishReportsWhatIsLeft) {
  Host(kReadReg, 0);
  Host({0x12, 0x02}, 5);
  d.Finish(At(10));
  const auto r = Take();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].kind, Kind::kCommand);
  EXPECT_EQ(r[1].flags, kFlagCut);
  EXPECT_EQ(r[2].kind, Kind::kNoReply);
  EXPECT_EQ(r[3].kind, Kind::kNoReply);
  EXPECT_FALSE(d.NextDeadline());
}

}  // namespace
