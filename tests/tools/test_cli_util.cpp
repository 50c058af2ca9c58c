// The tools' text helpers: the one number parser, and text made safe for a
// terminal and for JSON.
#include <gtest/gtest.h>

#include <string>

#include "tools/cli_util.hpp"

namespace {

using namespace vantro::tools;

TEST(CliUtil, ParseNumber) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 255, 0},          {"255", 255, 255},     {"256", 255, std::nullopt}, {"0xff", 255, 255},
      {"0XFF", 255, 255},     {"0x100", 255, {}},    {"010", 255, 10},           {"09", 255, 9},
      {"", 255, {}},          {"0x", 255, {}},       {"-1", 255, {}},            {"+1", 255, {}},
      {" 1", 255, {}},        {"1 ", 255, {}},       {"1e3", 65535, {}},         {"0b1", 255, {}},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},                          {"18446744073709551616", UINT64_MAX, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text, c.max), c.want) << '"' << c.text << '"';
}

TEST(CliUtil, TextForJsonAndTerminal) {
  struct Case {
    std::string in, json, terminal;
  };
  const Case cases[] = {
      {"plain 1.0", "plain 1.0", "plain 1.0"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c"},
      // Controls: kept for JSON (its writer escapes them), escaped for a terminal.
      {"\x1b]0;t\x07\x1b[2J\r\n\t\x7f", "\x1b]0;t\x07\x1b[2J\r\n\t\x7f", "\\x1b]0;t\\x07\\x1b[2J\\r\\n\\t\\x7f"},
      {"a\\b", "a\\b", "a\\\\b"},
      // C1 controls and bidirectional overrides.
      {"\xc2\x9b" "31m \xe2\x80\xae", "\xc2\x9b" "31m \xe2\x80\xae", "\\u009b31m \\u202e"},
      // Not UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form, a surrogate, a code point above U+10FFFF.
      {"\x80", "\\x80", "\\x80"},
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8OrEscaped(c.in), c.json) << c.terminal;
    EXPECT_EQ(ForTerminal(c.in), c.terminal);
  }
}

TEST(CliUtil, FitsPortsSetting) {
  EXPECT_TRUE(FitsPortsSetting("/tmp/it's a hub"));
  for (const char* bad : {"", "/a|b", "/a;b", "/a\nb", "/a\x7f"}) EXPECT_FALSE(FitsPortsSetting(bad)) << bad;
}

}  // namespace
