#include <gtest/gtest.h>

#include <string>

#include "errinfo/errinfo.hpp"

namespace {

constexpr const char* kMissing = "[NoArgumentWasAvailableToInsert]";

class EiMsg : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ei_ = EiOpen(nullptr, 0), nullptr); }
  void TearDown() override { EXPECT_EQ(EiClose(ei_), 0); }
  std::string Msg(const std::string& stored, const std::string& args) {
    EiSet(ei_, stored.c_str(), "%s", args.c_str());
    return EiGetMsg(ei_);
  }
  EI_ID ei_ = nullptr;
};

TEST_F(EiMsg, TemplateSyntax) {
  const std::string m = kMissing;
  struct Case {
    const char* tmpl;
    const char* args;
    std::string msg;
  } cases[] = {
      {"The reply from the device at address {0} for command {1} was too short.", "2\f123",
       "The reply from the device at address 2 for command 123 was too short."},
      {"The reply from the device at address {0} for command {1} was too short.", "2",
       "The reply from the device at address 2 for command " + m + " was too short."},
      {"Failed to allocate {0} bytes of memory.", "", "Failed to allocate " + m + " bytes of memory."},
      {"{{0}}", "x", "{0}"},
      {"{{0}", "x", "{0}"},
      {"}}}", "x", "}}"},
      {"a}b", "x", "a}b"},
      {"{1{x}}", "a\fb", "b"},
      {"{ 1}", "a\fb", "b"},
      {"{1 and more}", "a\fb", "b"},
      {"{+1}", "a\fb", "b"},
      {"{x}", "a\fb", "a"},
      {"{}", "a\fb", "a"},
      {"{-1}", "a\fb", m},
      {"{2}{0}", "a\fb", m + "a"},
      {"{1}", "x\f\fy", ""},
      {"{1}", "a\f", m},
      {"{0}", "\fb", ""},
      {"ab{0", "a", "ab"},
      {"ab{", "a", "ab"},
      {"ab{0{}", "a", "ab"},  // nesting leaves it unterminated
      {"{0}{0}", "\xff\x01", "\xff\x01\xff\x01"},  // bytes copied as they are
      // Indexes beyond int32 saturate; they never wrap to a small index.
      {"{4294967296}", "a\fb", m},
      {"{99999999999999999999999}", "a\fb", m},
      {"{-4294967296}", "a\fb", m},
      {"{00000000000000000000001}", "a\fb", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Msg(c.tmpl, c.args), c.msg);  // no colon: all template
  }
}

TEST_F(EiMsg, MessageIsTheTemplateOnly) {
  EXPECT_EQ(Msg("G.N: {0} and {1}", "a\fb"), "a and b");
  EXPECT_EQ(Msg("G.N:", "a"), "");
  EXPECT_EQ(Msg("G.N:   ", "a"), "");
  EXPECT_EQ(Msg("G.N: a: {0}", "b"), "a: b");
}

TEST_F(EiMsg, NoInformationTexts) {
  EXPECT_STREQ(EiGetMsg(nullptr), "[No error information is available (not initialized).]");
  EXPECT_STREQ(EiGetMsg(ei_), "[No error information is available (not set).]");
}

TEST_F(EiMsg, OutputIsCutAt1023Bytes) {
  const std::string arg(500, 'a');
  const std::string msg = Msg("{0}{0}{0}", arg);
  EXPECT_EQ(msg, arg + arg + std::string(23, 'a'));
  // Literal text and the missing-argument text are bounded the same way.
  EXPECT_EQ(Msg(std::string(511, 'z'), "").size(), 511u);
  std::string many, expected;
  for (int i = 0; i < 40; ++i) {
    many += "{9}";
    expected += kMissing;
  }
  EXPECT_EQ(Msg(many, "a"), expected.substr(0, 1023));
}

TEST_F(EiMsg, PlaceholderCutByTheStorageLimit) {
  // 5 + 504 + "{0}" = 512 bytes: the stored text ends in "{0".
  EXPECT_EQ(Msg("G.N: " + std::string(504, 'x') + "{0}", "a"), std::string(504, 'x'));
}

TEST_F(EiMsg, MessageIsRebuiltOnlyByGetMsg) {
  const char* first = (EiSet(ei_, "G.N: one {0}", "%d", 1), EiGetMsg(ei_));
  EXPECT_STREQ(first, "one 1");
  EiSet(ei_, "G.N: two {0}", "%d", 2);
  EXPECT_STREQ(first, "one 1");  // EiSet leaves msg alone
  EXPECT_STREQ(EiGetMsg(ei_), "two 2");
  EXPECT_STREQ(first, "two 2");  // same buffer
  EXPECT_STREQ(EiGetMsg(ei_), "two 2");
}

TEST(EiExpandMsg, LongInputsAndNoArgumentList) {
  char out[vantro::kEiMsgSize];
  vantro::EiExpandMsg(out, "{0} and {1}", nullptr);
  EXPECT_EQ(std::string(out), std::string(kMissing) + " and " + kMissing);
  const std::string longTmpl(5000, 'q');
  vantro::EiExpandMsg(out, longTmpl.c_str(), "");
  EXPECT_EQ(std::string(out), std::string(1023, 'q'));
  const std::string longArg(5000, 'r');
  vantro::EiExpandMsg(out, "{0}", longArg.c_str());
  EXPECT_EQ(std::string(out), std::string(1023, 'r'));
  const std::string deep = "{0" + std::string(3000, '{') + std::string(3000, '}') + "}";
  vantro::EiExpandMsg(out, deep.c_str(), "d");
  EXPECT_EQ(std::string(out), "d");
}

}  // namespace
