#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "VantroDll.h"

namespace {

constexpr const char* kApi = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)";

struct Parsed {
  uint32_t nameLen = 0xDEAD, major = 0xDEAD, minor = 0xDEAD, third = 0xDEAD, restLen = 0xDEAD;
  const char* rest = reinterpret_cast<const char*>(1);
  const char* next = nullptr;
  std::string name(const char* s) const { return std::string(s, nameLen); }
  std::string restText() const { return std::string(rest, restLen); }
};

Parsed Parse(const char* s) {
  Parsed p;
  p.next = VerParse(s, &p.nameLen, &p.major, &p.minor, &p.third, &p.rest, &p.restLen);
  return p;
}

TEST(VerParse, Entries) {
  struct Case {
    const char* text;
    const char* name;
    uint32_t major, minor, third;
    const char* rest;
    long restAt;  // offset of rest in text
    const char* next;  // nullptr: returns null
  } cases[] = {
      {kApi, "QX40317 WSN Evaluation Kit ", 100, 0, 0, "(Build 0100.0000.0000)", 33, nullptr},
      {"1.2", "", 1, 2, 0, "", 3, nullptr},
      {"ver2.10.3 beta;next", "ver", 2, 10, 3, "beta", 10, "next"},
      {"Hub 2.1 ; Kit 3.4", "Hub ", 2, 1, 0, "", 8, "Kit 3.4"},
      {"AB12.5", "AB", 12, 5, 0, "", 6, nullptr},
      {"Kit 1.0.5 (Build 2.3)", "Kit ", 2, 3, 0, "(Build 2.3)", 10, nullptr},
      {"Kit 1.0 Build x", "Kit ", 1, 0, 0, "Build x", 8, nullptr},
      {"Kit Build 7.8", "Kit Build ", 7, 8, 0, "", 13, nullptr},
      {"No version here", "No version here", 0, 0, 0, "", 15, nullptr},
      {"x.5;y", "x.5", 0, 0, 0, "", 3, "y"},
      {";A 1.0", ";A ", 1, 0, 0, "", 6, nullptr},
      {"A 1.0;", "A ", 1, 0, 0, "", 5, ""},
      {"A 1.0;  \t\n", "A ", 1, 0, 0, "", 5, ""},
      {"1.2x", "", 1, 2, 0, "x", 3, nullptr},
      {".5 1.2", ".5 ", 1, 2, 0, "", 6, nullptr},
      {"A 1.2.", "A ", 1, 2, 0, "", 6, nullptr},
      {"A 1.2.x y", "A ", 1, 2, 0, "x y", 6, nullptr},
      // Build texts: only within the entry; the last of a chain that holds a version counts.
      {"A 1.0 Build 2.3 Build 4.5.6 Build none", "A ", 4, 5, 6, "Build 2.3 Build 4.5.6 Build none", 6, nullptr},
      {"A 1.0 x;B Build 2.3", "A ", 1, 0, 0, "x", 6, "B Build 2.3"},
      {"A 1.0 Build 2.3;Build 4.5", "A ", 2, 3, 0, "Build 2.3", 6, "Build 4.5"},
      {"A 1.0 Build;Build 2.3", "A ", 1, 0, 0, "Build", 6, "Build 2.3"},
      // Numbers saturate as strtol does instead of wrapping.
      {"A 99999999999.5", "A ", 2147483647u, 5, 0, "", 15, nullptr},
      {"A 1.4294967296", "A ", 1, 2147483647u, 0, "", 14, nullptr},
      {"A 1.2.-5 z", "A ", 1, 2, static_cast<uint32_t>(-5), "-5 z", 6, nullptr},
      {"A 1.2.-99999999999", "A ", 1, 2, 0x80000000u, "-99999999999", 6, nullptr},
      {"A 1.2.99999999999", "A ", 1, 2, 2147483647u, "", 17, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.name(c.text), c.name);
    EXPECT_EQ(p.major, c.major);
    EXPECT_EQ(p.minor, c.minor);
    EXPECT_EQ(p.third, c.third);
    EXPECT_EQ(p.restText(), c.rest);
    EXPECT_EQ(p.rest - c.text, c.restAt);
    if (c.next == nullptr) {
      EXPECT_EQ(p.next, nullptr);
    } else {
      ASSERT_NE(p.next, nullptr);
      EXPECT_STREQ(p.next, c.next);
    }
  }
}

TEST(VerParse, NullAndEmpty) {
  const char* empty = "";
  for (const char* s : {static_cast<const char*>(nullptr), empty}) {
    const Parsed p = Parse(s);
    EXPECT_EQ(p.next, nullptr);
    EXPECT_EQ(p.rest, s);
    EXPECT_EQ(p.nameLen | p.major | p.minor | p.third | p.restLen, 0u);
  }
  // Null outputs are skipped rather than written.
  EXPECT_STREQ(VerParse("A 1.0;B", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), "B");
}

TEST(VerParse, WalksAStringOfManyEntries) {
  std::string s;
  const int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) s += "E" + std::to_string(i) + " 1." + std::to_string(i) + "; ";
  s += "Build 9.9";  // a build text in the last entry only
  int count = 0;
  const char* p = s.c_str();
  Parsed last;
  while (p != nullptr) {
    last = Parse(p);
    if (count < kEntries) {
      EXPECT_EQ(last.minor, static_cast<uint32_t>(count));
    }
    ++count;
    p = last.next;
  }
  EXPECT_EQ(count, kEntries + 1);
  EXPECT_EQ(last.major, 9u);
}

TEST(VerParse, LongBuildChainDoesNotExhaustTheStack) {
  std::string s = "A 1.0 ";
  for (int i = 0; i < 300000; ++i) s += "Build 2.3 ";
  s += "Build 7.8.9";
  const Parsed p = Parse(s.c_str());
  EXPECT_EQ(p.major, 7u);
  EXPECT_EQ(p.minor, 8u);
  EXPECT_EQ(p.third, 9u);
  EXPECT_EQ(p.nameLen, 2u);
  EXPECT_EQ(p.rest, s.c_str() + 6);
  EXPECT_EQ(VerIsCompat(s.c_str(), "A 7.8"), 1);
}

TEST(VerIsCompat, AgainstTheApiVersion) {
  const std::string name = "QX40317 WSN Evaluation Kit ";
  struct Case {
    std::string avail;
    int32_t expected;
  } cases[] = {
      {kApi, 1},
      {name + "1.0.0 (Build 0100.0002.0000)", 1},
      {name + "1.0.0 (Build 0101.0000.0000)", 0},
      {name + "1.0.0 (Build 0100.0000.0009)", 1},
      {name + "1.0.0", 0},
      {"QX40317 WSN Evaluation Kit1.0.0 (Build 0100.0000.0000)", 0},
      {std::string("CBX200 Hub 2.4;") + kApi, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerIsCompat(c.avail.c_str(), kApi), c.expected) << c.avail;
  }
  EXPECT_EQ(VerIsCompat(nullptr, kApi), 0);
  EXPECT_EQ(VerIsCompat(WsnGetApiVer(), WsnGetApiVer()), 1);
}

TEST(VerIsCompat, Pairs) {
  struct Case {
    const char* avail;
    const char* req;
    int32_t expected;
  } cases[] = {
      {"A 1.5", "A 1.5", 1},          {"A 1.4", "A 1.5", 0},        {"A 1.10", "A 1.5", 1},
      {"B 3.9;A 1.5", "A 1.2;B 3.4", 1}, {"A 1.5", "A 1.2;B 3.4", 0}, {"a 1.5", "A 1.5", 0},
      {"A 1.0", "", 0},               {"", "", 1},                  {"A 1.0", "A 1.0;", 0},
      {"A 1.0;", "A 1.0;", 1},        {"A 1.0; ", "A 1.0;", 1},     {"A 2.0", "A 1.0", 0},
      {"A 1.9", "A 1.2;A 1.9", 1},    {nullptr, nullptr, 1},        {"x", nullptr, 1},
      {nullptr, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerIsCompat(c.avail, c.req), c.expected)
        << (c.avail ? c.avail : "(null)") << " / " << (c.req ? c.req : "(null)");
  }
}

TEST(WsnGetApiVer, IsTheConstant) {
  EXPECT_STREQ(WsnGetApiVer(), kApi);
  EXPECT_EQ(WsnGetApiVer(), WsnGetApiVer());
}

}  // namespace
