// The generic device queries: type, name, version (text) and error.
#include <cstring>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

class Queries : public Connected {};

using TextQuery = std::int32_t (*)(PCOM_ID, uint32_t, char*, uint32_t, EI_ID);

struct QueryKind {
  TextQuery fn;
  std::uint8_t cmd;
};
const QueryKind kQueries[] = {{&PComGetDevType, 121}, {&PComGetDevName, 122}, {&PComGetDevVer, 123}};

TEST_F(Queries, TextRepliesAreTerminatedOverTheirLastByte) {
  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {{std::string("abcd") + '\0', "abcd"}, {"abcd", "abc"}, {"x", ""}, {std::string(1, '\0'), ""}};
  for (const QueryKind& q : kQueries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cmd " << int(q.cmd) << " reply " << c.reply);
      backend.ClearCalls();
      backend.QueueReplyFor(dev, q.cmd, TestBackend::Reply(0, c.reply));
      char buf[16];
      std::memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(q.fn(com, 9, buf, sizeof buf, ei), 0);
      EXPECT_STREQ(buf, c.text.c_str());
      EXPECT_EQ(buf[c.reply.size()], 'Z');  // nothing written past the reply
      EXPECT_EQ(backend.Written(dev), (Bytes{0x19, q.cmd, 0, 0}));
      EXPECT_EQ(backend.Count(Call::SetTimeouts), 0u);  // at the default time-out
    }
  }
}

TEST_F(Queries, TextQueryFailures) {
  const char kTooShort[] =
      "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.";
  const char kDevErr[] = "HubHostInterfaceErr.Busy: Busy.";
  struct Case {
    const char* name;
    Bytes packet;
    std::uint32_t bufSize;
    const char* id;
    std::string args;  // {cmd} is replaced by the command type
  };
  const Case cases[] = {
      {"Empty", TestBackend::Reply(0, Bytes{}), 8, kTooShort, "3\f{cmd}"},
      {"NoBuffer", TestBackend::Reply(0, B("abc")), 0,
       "PComLibErr.NoBufForReply: No buffer was specified for a reply, but the reply required one.", ""},
      {"TooBig", TestBackend::Reply(0, B("abcdefghi")), 8,
       "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.", ""},
      {"ErrorReply", TestBackend::ErrorReply(kDevErr, "1"), 8, kDevErr, "1"},
  };
  for (const QueryKind& q : kQueries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cmd " << int(q.cmd) << " " << c.name);
      backend.QueueReplyFor(dev, q.cmd, c.packet);
      char buf[9];
      std::memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(q.fn(com, 3, buf, c.bufSize, ei), -1);
      std::string args = c.args;
      if (auto at = args.find("{cmd}"); at != std::string::npos) args.replace(at, 5, std::to_string(q.cmd));
      ExpectErr(c.id, args.c_str());
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z'));
      // The next query works.
      backend.QueueReplyFor(dev, q.cmd, TestBackend::Reply(0, B("ok")));
      char next[4];
      EXPECT_EQ(q.fn(com, 3, next, sizeof next, ei), 0);
      EXPECT_STREQ(next, "o");
      ExpectIdle();
    }
  }
}

TEST_F(Queries, GetDevErr) {
  // A null EI: the command is still sent and the reply read.
  backend.QueueReply(dev, TestBackend::Reply(0, B(std::string("A.B: c") + '\0')));
  EXPECT_EQ(PComGetDevErr(com, 2, nullptr), 0);
  EXPECT_EQ(backend.Written(dev), (Bytes{0x12, 124, 0, 0}));
  EXPECT_EQ(backend.QueuedBytes(dev), 0u);

  // A reply over 256 bytes.
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes(257, 'a')));
  EXPECT_EQ(PComGetDevErr(com, 2, ei), -1);
  ExpectErr("PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.");

  // An error reply instead of the error: stored, and the result is -1.
  backend.QueueReply(dev, TestBackend::Reply(1, B(std::string("D.E: f") + '\0' + "g")));
  EXPECT_EQ(PComGetDevErr(com, 2, ei), -1);
  ExpectErr("D.E: f", "g");

  // An empty reply: 0, and no error set.
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComGetDevErr(com, 2, ei), 0);
  EXPECT_STREQ(EiGetId(ei), kNotSet);

  // Address above 15.
  EXPECT_EQ(PComGetDevErr(com, 16, ei), -1);
  ExpectErr("PComLibErr.DevAddrExceededMax: Specified device address {0} > maximum.", "16");
  ExpectIdle();
}

TEST_F(Queries, RunAtTheCurrentDefaultTimeout) {
  ASSERT_EQ(PComSetDefTimeout(com, 321, ei), 0);
  backend.ClearCalls();
  backend.QueueReplyFor(dev, 122, TestBackend::Reply(0, B("n")));
  char buf[4];
  EXPECT_EQ(PComGetDevName(com, 2, buf, sizeof buf, ei), 0);
  backend.QueueReply(dev, TestBackend::Reply(0, Bytes{}));
  EXPECT_EQ(PComGetDevErr(com, 2, ei), 0);
  EXPECT_EQ(backend.Count(Call::SetTimeouts), 0u);
  ASSERT_EQ(PComSetDefTimeout(com, kDef, ei), 0);
}

}  // namespace
}  // namespace pcomtest
