#include "errinfo/errinfo.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kNotInit = "[No error information is available (not initialized).]";
constexpr const char* kNotSet = "[No error information is available (not set).]";
constexpr const char* kSendTimeout = "PComLibErr.SendTimeout: Timed out sending data to device.";

class Ei : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ei_ = EiOpen(nullptr, 0), nullptr); }
  void TearDown() override { EXPECT_EQ(EiClose(ei_), 0); }
  vantro::EiParseView Parse() {
    vantro::EiParseView v{};
    EXPECT_TRUE(vantro::EiPeekForTesting(ei_, &v));
    return v;
  }
  EI_ID ei_ = nullptr;
};

TEST_F(Ei, ParsesIdentifierGroupAndTemplateOnce) {
  struct Case {
    const char* stored;
    uint32_t errLen, groupLen;
    const char* tmpl;
  } cases[] = {
      {kSendTimeout, 22, 10, "Timed out sending data to device."},
      {"HubHostInterfaceErr.4: The hub's host interface received a packet with an invalid command type ({0}).",
       21, 19, "The hub's host interface received a packet with an invalid command type ({0})."},
      {"A.B.C: x.y: z", 5, 3, "x.y: z"},  // group up to the last point; later colons/points are text
      {"G.N:    many", 3, 1, "many"},
      {"G.N: \tx", 3, 1, "\tx"},          // only spaces are skipped
      {"no colon {0}.", 0, 0, "no colon {0}."},
      {":first", 0, 0, "first"},
      {".N: x", 2, 0, "x"},               // a point at position 0 gives no group
      {"NoPoint: x", 7, 0, "x"},
      {"G.N:", 3, 1, ""},
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EiSet(ei_, c.stored, nullptr);
    const auto v = Parse();
    EXPECT_EQ(v.errLen, c.errLen);
    EXPECT_EQ(v.groupLen, c.groupLen);
    EXPECT_STREQ(EiGetId(ei_) + v.templateOffset, c.stored[0] ? c.tmpl : kNotSet);
    EXPECT_STREQ(EiGetId(ei_), c.stored[0] ? c.stored : kNotSet);
    EXPECT_STREQ(EiGetArgs(ei_), "");
  }
}

TEST_F(Ei, ErrIsAndGroupIsMatchWholeNames) {
  struct Case {
    const char* stored;
    bool group;  // EiGroupIs rather than EiErrIs
    const char* arg;
    int32_t expected;
  } cases[] = {
      {kSendTimeout, false, "PComLibErr.SendTimeout", 1},
      {kSendTimeout, false, "PComLibErr.SendTimeout: any other template", 1},
      {kSendTimeout, false, "PComLibErr.Send", 0},
      {kSendTimeout, false, "PComLibErr.SendTimeoutX", 0},
      {kSendTimeout, false, "PComLibErr.SendTimeout.x", 0},
      {kSendTimeout, false, "pcomliberr.sendtimeout", 0},
      {kSendTimeout, false, "", 0},
      {kSendTimeout, true, "PComLibErr", 1},
      {kSendTimeout, true, "PComLibErr.SendTimeout", 1},
      {kSendTimeout, true, "PCom", 0},
      {kSendTimeout, true, "PComLibErrX", 0},
      {kSendTimeout, true, "PComLibErr:", 0},
      {kSendTimeout, true, "", 0},
      {"PComLibErr.NoDevTypeSpecified: No device USB ID specified in PCOM_SPECS structure passed to PComOpen().",
       false,
       "PComLibErr.NoDevTypeSpecified: No device type specified in PCOM_SPECS structure passed to PComOpen().", 1},
      {"HubHostInterfaceErr.1: x", false, "HubHostInterfaceErr.12", 0},
      {"HubHostInterfaceErr.1: x", false, "HubHostInterfaceErr.1", 1},
      {"A.B.C: x", true, "A.B", 1},
      {"A.B.C: x", true, "A", 0},
      // No identifier (no colon, colon first, nothing stored): prefix test.
      {"abc def", false, "abc", 1},
      {"abc def", false, "", 1},
      {"abc def", false, "abd", 0},
      {"abc def", false, "abc def ghi", 0},
      {"abc def", true, "abc d", 1},
      {":x", false, ":", 1},
      {"NoPoint: x", true, "No", 1},
      {"", false, "", 1},
      {"", false, "x", 0},
      {"", true, "", 1},
      {"", true, "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.group ? " group " : " err ") + c.arg);
    EiSet(ei_, c.stored, nullptr);
    EXPECT_EQ(c.group ? EiGroupIs(ei_, c.arg) : EiErrIs(ei_, c.arg), c.expected);
  }
}

TEST_F(Ei, FreshRecordHasNoError) {
  EXPECT_STREQ(EiGetId(ei_), kNotSet);
  EXPECT_STREQ(EiGetArgs(ei_), "");
  EXPECT_STREQ(EiGetMsg(ei_), kNotSet);
  EXPECT_EQ(EiErrIs(ei_, "x"), 0);
  EXPECT_EQ(EiErrIs(ei_, ""), 1);
}

TEST_F(Ei, FormatsArgumentsWithFormFeeds) {
  EiSet(ei_, "PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} was too short.",
        "%d\f%d", 2, 123);
  EXPECT_STREQ(EiGetArgs(ei_), "2\f123");
  EiSet(ei_, "G.N: x", "%s\f%s", "a", "b");
  EXPECT_STREQ(EiGetArgs(ei_), "a\fb");
  EiSet(ei_, "G.N: x", nullptr, 5);  // values without a format are ignored
  EXPECT_STREQ(EiGetArgs(ei_), "");
}

void SetVa(EI_ID ei, const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  EiSetVa(ei, id, fmt, ap);
  va_end(ap);
}

TEST_F(Ei, SetVaActsAsSet) {
  SetVa(ei_, kSendTimeout, "%s\f%d", "dev", 7);
  EXPECT_STREQ(EiGetId(ei_), kSendTimeout);
  EXPECT_STREQ(EiGetArgs(ei_), "dev\f7");
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.SendTimeout"), 1);
}

TEST_F(Ei, TextsAreCutAt511Bytes) {
  for (size_t len : {510u, 511u, 512u, 600u}) {
    SCOPED_TRACE(len);
    const std::string text = "G.N: " + std::string(len - 5, 'x');
    const std::string args(len, 'a');
    EiSet(ei_, text.c_str(), "%s", args.c_str());
    EXPECT_EQ(std::string(EiGetId(ei_)), text.substr(0, 511));
    EXPECT_EQ(std::string(EiGetArgs(ei_)), args.substr(0, 511));
    EXPECT_EQ(EiErrIs(ei_, "G.N"), 1);
  }
  // A colon beyond the cut is not seen.
  const std::string late = std::string(520, 'y') + ": x";
  EiSet(ei_, late.c_str(), nullptr);
  EXPECT_EQ(Parse().errLen, 0u);
}

TEST_F(Ei, OwnTextsMayBePassedBack) {
  EiSet(ei_, "HubHostInterfaceErr.4: raw ({0}).", "%s", "7\f8");
  // The hub layer's rewrite: new identifier, the arguments kept.
  EiSet(ei_, "HubLibErr.InvalidCmd: Invalid command {0}.", "%s", EiGetArgs(ei_));
  EXPECT_STREQ(EiGetArgs(ei_), "7\f8");
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.InvalidCmd"), 1);
  EXPECT_EQ(EiGroupIs(ei_, "HubLibErr"), 1);
  // The stored identifier as the new one, and as a value: both read first.
  const std::string before = EiGetId(ei_);
  EiSet(ei_, EiGetId(ei_), "%s|%s", EiGetId(ei_), EiGetArgs(ei_));
  EXPECT_EQ(EiGetId(ei_), before);
  EXPECT_EQ(std::string(EiGetArgs(ei_)), before + "|7\f8");
  EXPECT_EQ(EiErrIs(ei_, "HubLibErr.InvalidCmd"), 1);
  // A suffix of the stored text (overlapping copy).
  EiSet(ei_, EiGetId(ei_) + 10, nullptr);
  EXPECT_EQ(EiGetId(ei_), before.substr(10));
}

TEST_F(Ei, EmptyIdentifierClearsButStoresArguments) {
  EiSet(ei_, kSendTimeout, "%d", 1);
  EiSet(ei_, "", "%d", 42);
  EXPECT_STREQ(EiGetId(ei_), kNotSet);
  EXPECT_STREQ(EiGetMsg(ei_), kNotSet);
  EXPECT_STREQ(EiGetArgs(ei_), "42");
  EXPECT_EQ(EiErrIs(ei_, "PComLibErr.SendTimeout"), 0);
}

TEST_F(Ei, NullArgumentsAreHarmless) {
  EiSet(nullptr, kSendTimeout, "%d\f%s", 1, "x");
  SetVa(nullptr, kSendTimeout, "%d", 1);
  EiSet(ei_, kSendTimeout, "%d", 3);
  EiSet(ei_, nullptr, "%d", 4);  // a null identifier changes nothing
  EXPECT_STREQ(EiGetId(ei_), kSendTimeout);
  EXPECT_STREQ(EiGetArgs(ei_), "3");
  EXPECT_EQ(EiErrIs(ei_, nullptr), 0);
  EXPECT_EQ(EiGroupIs(ei_, nullptr), 0);
}

void ExpectInvalid(EI_ID ei) {
  EXPECT_EQ(EiErrIs(ei, ""), 0);
  EXPECT_EQ(EiGroupIs(ei, ""), 0);
  EXPECT_STREQ(EiGetId(ei), kNotInit);
  EXPECT_STREQ(EiGetArgs(ei), "");
  EXPECT_STREQ(EiGetMsg(ei), kNotInit);
  EiSet(ei, kSendTimeout, "%d", 1);
  EXPECT_EQ(EiClose(ei), -1);
}

TEST(EiHandles, NullAndForeignHandlesAreInvalid) {
  ExpectInvalid(nullptr);
  int notARecord = 0;
  ExpectInvalid(reinterpret_cast<EI_ID>(&notARecord));
  ExpectInvalid(reinterpret_cast<EI_ID>(static_cast<uintptr_t>(0xFFFFFFFFFFFFull)));
}

TEST(EiHandles, ClosedHandleStaysInvalidAfterReuse) {
  EI_ID previous = nullptr;
  for (int round = 0; round < 50; ++round) {
    EI_ID ei = EiOpen(nullptr, 0);
    ASSERT_NE(ei, nullptr);
    EXPECT_NE(ei, previous);
    EiSet(ei, kSendTimeout, "%d", round);
    if (previous != nullptr) {
      ExpectInvalid(previous);  // also tries EiSet on it: must not reach `ei`
      EXPECT_STREQ(EiGetArgs(ei), std::to_string(round).c_str());
    }
    EXPECT_EQ(EiClose(ei), 0);
    ExpectInvalid(ei);
    previous = ei;
  }
}

TEST(EiHandles, ManyOpenRecordsAreIndependent) {
  std::vector<EI_ID> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(EiOpen(nullptr, 0));
    ASSERT_NE(ids.back(), nullptr);
    EiSet(ids.back(), "G.N: {0}", "%d", i);
  }
  for (int i = 0; i < 300; ++i) {
    EXPECT_STREQ(EiGetMsg(ids[i]), std::to_string(i).c_str());
    EXPECT_EQ(EiClose(ids[i]), 0);
  }
}

TEST(EiSpecs, InitWritesOnlySizeBytes) {
  const uint32_t magic = EI_SPECS_MAGIC;
  unsigned char buf[12];
  for (uint32_t size : {0u, 2u, 4u, 8u}) {
    SCOPED_TRACE(size);
    std::memset(buf, 0xAA, sizeof buf);
    EiInitSpecs(reinterpret_cast<EI_SPECS*>(buf), size);
    for (uint32_t i = 0; i < sizeof buf; ++i) {
      unsigned char want = 0xAA;
      if (i < size) want = i < 4 ? reinterpret_cast<const unsigned char*>(&magic)[i] : 0;
      EXPECT_EQ(buf[i], want) << "byte " << i;
    }
  }
  EiInitSpecs(nullptr, 8);  // does nothing
}

TEST(EiSpecs, OpenChecksMagicThenSize) {
  EI_SPECS specs;
  EiInitSpecs(&specs, sizeof specs);
  struct Case {
    const EI_SPECS* specs;
    uint32_t size;
    bool opens;
  } cases[] = {
      {nullptr, 0, true}, {nullptr, 1000, true}, {&specs, 4, true},
      {&specs, 0, true},  {&specs, 5, false},
  };
  for (const auto& c : cases) {
    EI_ID ei = EiOpen(c.specs, c.size);
    EXPECT_EQ(ei != nullptr, c.opens) << c.size;
    if (ei != nullptr) {
      EXPECT_STREQ(EiGetId(ei), kNotSet);
      EXPECT_EQ(EiClose(ei), 0);
    }
  }
  EI_SPECS wrong = {0x12345678u};
  EXPECT_EQ(EiOpen(&wrong, 4), nullptr);
  EXPECT_EQ(EiOpen(&wrong, 0), nullptr);
}

}  // namespace
