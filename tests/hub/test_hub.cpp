// The hub layer through the test backend: a scripted device for exact bytes
// and reply shapes, and the emulated hub for state.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "test_backend.hpp"

namespace {

using vantro::testing::Call;
using vantro::testing::TestBackend;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kHubUsbId = 0x3A170C42;
const char* const kApiVer = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)";
const std::string kGoodVer = std::string(kApiVer) + "; CBX200";

vantro::testing::DeviceSpec Dev(std::uint32_t id, const char* description) {
  vantro::testing::DeviceSpec spec;
  spec.id = id;
  spec.description = description;
  return spec;
}

std::string Id(EI_ID ei) {
  const std::string s = EiGetId(ei);
  return s.substr(0, s.find(':'));
}

Bytes TextReply(const std::string& text) {
  Bytes body(text.begin(), text.end());
  body.push_back(0);
  return TestBackend::Reply(0, body);
}

Bytes ErrorReply(const std::string& idAndTemplate, const std::string& args) {
  Bytes body(idAndTemplate.begin(), idAndTemplate.end());
  body.push_back(0);
  body.insert(body.end(), args.begin(), args.end());
  body.push_back(0);
  return TestBackend::Reply(1, body);
}

// A hub that answers the version command with `version`, the type and name
// queries as the hub does, and every other command with the next scripted
// reply (none left: no answer).
struct ScriptedHub {
  std::string version = kGoodVer;
  std::deque<Bytes> replies;
  std::shared_ptr<vantro::testing::PacketResponder> Model() {
    return std::make_shared<vantro::testing::PacketResponder>(
        [this](std::uint8_t, std::uint8_t cmd, const Bytes&, Bytes& reply) {
          Bytes r;
          if (cmd == 123) {
            r = TextReply(version);
          } else if (cmd == 121 || cmd == 122) {
            r = TextReply(cmd == 121 ? "QX4031X" : "Hub");
          } else if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
          }
          reply.insert(reply.end(), r.begin(), r.end());
        });
  }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = backend_.AddDevice({kHubUsbId, "QX4031X Hub", "S1", "hub0"});
    backend_.SetModel(dev_, script_.Model());
    vantro::ftdi::SetBackendsForTesting({&backend_});
    ei_ = EiOpen(nullptr, 0);
    ASSERT_NE(ei_, nullptr);
  }
  void TearDown() override {
    if (hub_ != nullptr) HubClose(hub_, nullptr);
    EiClose(ei_);
    vantro::ftdi::SetBackendsForTesting({});
  }
  HUB_ID Open() {
    hub_ = HubOpen(nullptr, 0, ei_);
    backend_.ClearCalls();
    return hub_;
  }
  Bytes Written() { return backend_.Written(dev_); }

  TestBackend backend_;
  ScriptedHub script_;
  int dev_ = -1;
  EI_ID ei_ = nullptr;
  HUB_ID hub_ = nullptr;
};

TEST(HubSpecs, InitSpecsWritesOnlyWhatItIsAskedTo) {
  struct Case {
    std::uint32_t size;
    Bytes expected;  // the first 16 bytes afterwards, from 0xEE filler
  };
  const Bytes magic = {0x20, 0x42, 0x55, 0x48};  // 0x48554220 little-endian
  const Case cases[] = {
      {0, Bytes(16, 0xEE)},
      {2, {0x20, 0x42}},
      {4, magic},
      {16, {0x20, 0x42, 0x55, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    HubInitSpecs(reinterpret_cast<HUB_SPECS*>(buf), c.size);
    Bytes want = c.expected;
    want.resize(16, 0xEE);
    EXPECT_EQ(Bytes(buf, buf + 16), want) << "size " << c.size;
  }
  HubInitSpecs(nullptr, 4);  // nothing to write: no crash
}

TEST_F(HubTest, OpenValidatesSpecsBeforeTouchingAnyDevice) {
  HUB_SPECS specs;
  HubInitSpecs(&specs, sizeof specs);
  EXPECT_EQ(HubOpen(&specs, 5, ei_), nullptr);
  EXPECT_EQ(Id(ei_), "HubLibErr.InvalidSpecs");
  EXPECT_STREQ(EiGetId(ei_),
               "HubLibErr.InvalidSpecs: Invalid HUB_SPECS structure (it appears it was not initialized by calling "
               "HubInitSpecs(), or is too big).");
  specs.magic = 0x12345678;
  for (std::uint32_t size : {0u, 2u, 4u}) {
    EXPECT_EQ(HubOpen(&specs, size, ei_), nullptr) << size;
    EXPECT_EQ(Id(ei_), "HubLibErr.InvalidSpecs");
  }
  EXPECT_EQ(backend_.Count(Call::Open), 0u);
  HubInitSpecs(&specs, sizeof specs);
  for (std::uint32_t size = 0; size <= 4; ++size) {
    HUB_ID hub = HubOpen(&specs, size, ei_);
    ASSERT_NE(hub, nullptr) << size << ": " << EiGetId(ei_);
    EXPECT_EQ(HubClose(hub, ei_), 0);
  }
}

TEST_F(HubTest, OpenReadsVersionAndCloseReleasesTheBridge) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  EXPECT_TRUE(backend_.IsOpen(dev_));
  char buf[256];
  ASSERT_EQ(HubGetVer(hub_, buf, sizeof buf, ei_), 0);
  EXPECT_EQ(std::string(buf), kGoodVer);
  EXPECT_EQ(Written(), (Bytes{0x12, 123, 0, 0}));
  EXPECT_EQ(backend_.Count(Call::SetTimeouts), 0u) << "commands run at the default time-out";
  // The hub's connection keeps 5000 ms.
  EXPECT_EQ(backend_.ReadTimeout(dev_), 5000u);
  EXPECT_EQ(backend_.Latency(dev_), 2u);
  EXPECT_EQ(backend_.Flow(dev_), 0x0100u);

  EXPECT_EQ(HubClose(hub_, ei_), 0);
  EXPECT_FALSE(backend_.IsOpen(dev_));
  EXPECT_EQ(HubClose(hub_, ei_), -1);
  EXPECT_EQ(Id(ei_), "HubLibErr.InvalidHubId");
  hub_ = nullptr;
  EXPECT_EQ(HubClose(nullptr, ei_), -1);
  EXPECT_EQ(Id(ei_), "HubLibErr.InvalidHubId");
}

TEST_F(HubTest, VersionAcceptanceAndRefusal) {
  const std::string name = "QX40317 WSN Evaluation Kit ";
  struct Case {
    std::string version;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {kGoodVer, nullptr},
      {name + "1.0.0 (Build 0100.0003.0000); CBX200", nullptr},
      {name + "1.0.0 (Build 0100.0000.0009); CBX200", nullptr},
      {"CBX200 board; " + std::string(kApiVer), nullptr},
      {name + "1.0.0 (Build 0101.0000.0000); CBX200", "HubLibErr.IncompatibleHubVer"},
      {name + "1.0.0; CBX200", "HubLibErr.IncompatibleHubVer"},
      {"QX40317 WSN Evaluation Kit1.0.0 (Build 0100.0000.0000); CBX200", "HubLibErr.IncompatibleHubVer"},
      {kApiVer, "HubLibErr.IncompatibleBoardModel"},
      {std::string(kApiVer) + "; cbx200", "HubLibErr.IncompatibleBoardModel"},
      {"CBX", "HubLibErr.IncompatibleBoardModel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    script_.version = c.version;
    HUB_ID hub = HubOpen(nullptr, 0, ei_);
    if (c.error == nullptr) {
      ASSERT_NE(hub, nullptr) << EiGetId(ei_);
      EXPECT_EQ(HubClose(hub, ei_), 0);
      continue;
    }
    EXPECT_EQ(hub, nullptr);
    EXPECT_EQ(Id(ei_), c.error);
    if (std::string(c.error) == "HubLibErr.IncompatibleBoardModel") {
      EXPECT_EQ(std::string(EiGetArgs(ei_)), c.version);
      EXPECT_EQ(std::string(EiGetMsg(ei_)),
                "The hub version (" + c.version + ") does not contain a board model supported by the hub library.");
    } else {
      EXPECT_EQ(std::string(EiGetArgs(ei_)), c.version + "\f" + kApiVer);
      EXPECT_EQ(std::string(EiGetMsg(ei_)), "The hub version (" + c.version +
                                                ") is not compatible with the version required by the hub library (" +
                                                kApiVer + ").");
    }
    // Refused: the bridge is closed again, so that the next open can take it.
    EXPECT_FALSE(backend_.IsOpen(dev_));
  }
  script_.version = kGoodVer;
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
}

TEST_F(HubTest, OpenFailuresLeaveTheirErrorAndNothingOpen) {
  // An empty version reply (to every command: answers not distinct, so the
  // link is brought in step by a quiet line).
  backend_.SetModel(dev_, std::make_shared<vantro::testing::PacketResponder>(
                              [](std::uint8_t, std::uint8_t, const Bytes&, Bytes& reply) {
                                const Bytes r = TestBackend::Reply(0, Bytes{});
                                reply.insert(reply.end(), r.begin(), r.end());
                              }));
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(Id(ei_), "PComLibErr.ReplyTooShort");
  EXPECT_STREQ(EiGetArgs(ei_), "2\f123");
  EXPECT_FALSE(backend_.IsOpen(dev_));

  // A version longer than the 256-byte buffer.
  script_.version = kGoodVer + std::string(300, 'x');
  backend_.SetModel(dev_, script_.Model());
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_EQ(Id(ei_), "PComLibErr.ReplyTooBigForBuf");
  EXPECT_FALSE(backend_.IsOpen(dev_));

  // A hub error reply to the version command is translated.
  backend_.SetModel(dev_, std::make_shared<vantro::testing::PacketResponder>(
                              [](std::uint8_t, std::uint8_t, const Bytes&, Bytes& reply) {
                                const Bytes r = ErrorReply("HubHostInterfaceErr.2: tx", "");
                                reply.insert(reply.end(), r.begin(), r.end());
                              }));
  EXPECT_EQ(HubOpen(nullptr, 0, ei_), nullptr);
  EXPECT_STREQ(EiGetId(ei_),
               "HubHostInterfaceErr.2: The hub's host interface timed out while transmitting data to the host.");
  EXPECT_FALSE(backend_.IsOpen(dev_));
  EXPECT_EQ(HubOpen(nullptr, 0, nullptr), nullptr);  // null ei: just null
}

TEST(HubDiscovery, NoBridgeAndTwoBridges) {
  TestBackend backend;
  ScriptedHub script;
  const int other = backend.AddDevice(Dev(kHubUsbId, "QX4031X Hub2"));
  const int wrongId = backend.AddDevice(Dev(0x04036001, "QX4031X Hub"));
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  EXPECT_EQ(HubOpen(nullptr, 0, ei), nullptr);
  EXPECT_EQ(Id(ei), "PComLibErr.CouldNotFindDev");
  EXPECT_STREQ(EiGetArgs(ei), "QX4031X Hub");
  EXPECT_FALSE(backend.IsOpen(other));
  EXPECT_FALSE(backend.IsOpen(wrongId));

  const int first = backend.AddDevice(Dev(kHubUsbId, "QX4031X Hub"));
  const int second = backend.AddDevice(Dev(kHubUsbId, "QX4031X Hub"));
  backend.SetModel(first, script.Model());
  backend.SetModel(second, script.Model());
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  ASSERT_NE(hub, nullptr) << EiGetId(ei);
  EXPECT_TRUE(backend.IsOpen(first));
  EXPECT_FALSE(backend.IsOpen(second));
  EXPECT_EQ(backend.Calls(Call::Write, second).size(), 0u) << "no name query: nothing sent to the second";
  EXPECT_EQ(HubClose(hub, ei), 0);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
}

TEST_F(HubTest, CommandsSendTheirExactBytes) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  const std::uint8_t cfg[3] = {0xC0, 0xC1, 0xC2};
  const std::uint8_t params[3] = {0x01, 0x02, 0x03};
  std::uint8_t data[8];
  std::uint8_t rssi[2];
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    Bytes reply;
    Bytes wire;
    int32_t result;
  };
  const Case cases[] = {
      {"read-reg", [&] { return HubReadReg(hub_, 0x123, ei_); }, TestBackend::Reply(0, Bytes{0x7F}),
       {0x12, 0x02, 0x02, 0x00, 0x23, 0x01}, 127},
      {"read-reg 0", [&] { return HubReadReg(hub_, 0, ei_); }, TestBackend::Reply(0, Bytes{0x00}),
       {0x12, 0x02, 0x02, 0x00, 0x00, 0x00}, 0},
      {"read-reg ff", [&] { return HubReadReg(hub_, 0xFFFF, ei_); }, TestBackend::Reply(0, Bytes{0xFF}),
       {0x12, 0x02, 0x02, 0x00, 0xFF, 0xFF}, 255},
      {"write-reg", [&] { return HubWriteReg(hub_, 0x123, 0xAB, ei_); }, TestBackend::Reply(0, Bytes{}),
       {0x12, 0x03, 0x04, 0x00, 0x23, 0x01, 0xAB, 0x00}, 0},
      {"cal", [&] { return HubCal(hub_, 0x05, ei_); }, TestBackend::Reply(0, Bytes{}),
       {0x12, 0x05, 0x01, 0x00, 0x05}, 0},
      {"config 3", [&] { return HubSetConfig(hub_, cfg, 3, ei_); }, TestBackend::Reply(0, Bytes{}),
       {0x12, 0x06, 0x03, 0x00, 0xC0, 0xC1, 0xC2}, 0},
      {"config 0", [&] { return HubSetConfig(hub_, nullptr, 0, ei_); }, TestBackend::Reply(0, Bytes{}),
       {0x12, 0x06, 0x00, 0x00}, 0},
      {"rssi", [&] { return HubRssi(hub_, params, 0x04, rssi, 2, ei_); }, TestBackend::Reply(0, Bytes{0xB5, 0x40}),
       {0x12, 0x04, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}, 0},
      {"data", [&] { return HubGetData(hub_, data, sizeof data, ei_); }, TestBackend::Reply(0, Bytes{1, 2, 3}),
       {0x12, 0x01, 0x00, 0x00}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.replies.push_back(c.reply);
    backend_.ClearCalls();
    EXPECT_EQ(c.call(), c.result) << EiGetId(ei_);
    EXPECT_EQ(Written(), c.wire);
    EXPECT_EQ(backend_.Count(Call::SetTimeouts), 0u);
  }
  EXPECT_EQ(Bytes(rssi, rssi + 2), (Bytes{0xB5, 0x40}));
  EXPECT_EQ(Bytes(data, data + 3), (Bytes{1, 2, 3}));
}

TEST_F(HubTest, ReplyLengthRules) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t data[4];
  std::uint8_t rssi[2];
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    Bytes reply;
    int32_t result;
    const char* error;
    const char* args;
  };
  const Case cases[] = {
      {"read-reg empty", [&] { return HubReadReg(hub_, 1, ei_); }, TestBackend::Reply(0, Bytes{}), -1,
       "PComLibErr.ReplyTooShort", "2\f2"},
      {"read-reg 2 bytes", [&] { return HubReadReg(hub_, 1, ei_); }, TestBackend::Reply(0, Bytes{1, 2}), -1,
       "PComLibErr.ReplyTooBigForBuf", ""},
      {"rssi 1 byte", [&] { return HubRssi(hub_, params, 4, rssi, 2, ei_); }, TestBackend::Reply(0, Bytes{1}), -1,
       "PComLibErr.ReplyTooShort", "2\f4"},
      {"rssi 3 bytes", [&] { return HubRssi(hub_, params, 4, rssi, 2, ei_); }, TestBackend::Reply(0, Bytes{1, 2, 3}),
       -1, "PComLibErr.ReplyTooBigForBuf", ""},
      {"data empty", [&] { return HubGetData(hub_, data, sizeof data, ei_); }, TestBackend::Reply(0, Bytes{}), 0,
       nullptr, nullptr},
      {"data exact", [&] { return HubGetData(hub_, data, sizeof data, ei_); }, TestBackend::Reply(0, Bytes{9, 9, 9, 9}),
       4, nullptr, nullptr},
      {"data one too many", [&] { return HubGetData(hub_, data, sizeof data, ei_); },
       TestBackend::Reply(0, Bytes{7, 7, 7, 7, 7}), -1, "PComLibErr.ReplyTooBigForBuf", ""},
      {"data no buffer, empty", [&] { return HubGetData(hub_, nullptr, 0, ei_); }, TestBackend::Reply(0, Bytes{}), 0,
       nullptr, nullptr},
      {"data no buffer, body", [&] { return HubGetData(hub_, nullptr, 0, ei_); }, TestBackend::Reply(0, Bytes{1}), -1,
       "PComLibErr.NoBufForReply", ""},
      {"write-reg with a body", [&] { return HubWriteReg(hub_, 1, 2, ei_); }, TestBackend::Reply(0, Bytes{1}), -1,
       "PComLibErr.NoBufForReply", ""},
      {"cal with a body", [&] { return HubCal(hub_, 1, ei_); }, TestBackend::Reply(0, Bytes{1}), -1,
       "PComLibErr.NoBufForReply", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(data, 0x55, sizeof data);
    script_.replies.push_back(c.reply);
    EiSet(ei_, "Test.Clear: x", nullptr);
    EXPECT_EQ(c.call(), c.result);
    if (c.error != nullptr) {
      EXPECT_EQ(Id(ei_), c.error);
      EXPECT_STREQ(EiGetArgs(ei_), c.args);
    } else {
      EXPECT_EQ(Id(ei_), "Test.Clear") << "success leaves the last error in place";
    }
    if (std::string(c.what) == "data one too many") {
      EXPECT_EQ(Bytes(data, data + 4), Bytes(4, 0x55));
    }
    // The link stays usable: the next command works.
    script_.replies.push_back(TestBackend::Reply(0, Bytes{0x42}));
    EXPECT_EQ(HubReadReg(hub_, 7, ei_), 0x42);
  }
}

TEST_F(HubTest, RssiResultSizesAndConfigSizeLimit) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  const std::uint8_t params[3] = {1, 2, 3};
  for (std::uint32_t size : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(size);
    std::uint8_t result[3] = {0xEE, 0xEE, 0xEE};
    script_.replies.push_back(TestBackend::Reply(0, Bytes{0xA1, 0xA2}));
    backend_.ClearCalls();
    const int32_t r = HubRssi(hub_, params, 4, result, size, ei_);
    EXPECT_EQ(backend_.Calls(Call::Write).size(), 2u) << "the hub is asked whatever the size";
    const Bytes got(result, result + 3);
    if (size <= 2) {
      EXPECT_EQ(r, 0);
      Bytes want = {0xA1, 0xA2};
      want.resize(size);
      want.resize(3, 0xEE);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_STREQ(EiGetId(ei_), "HubLibErr.InvalidStructSize: Specified structure was the wrong size.");
      EXPECT_EQ(got, Bytes(3, 0xEE));
    }
  }
  backend_.ClearCalls();
  const std::uint8_t cfg[4] = {1, 2, 3, 4};
  EXPECT_EQ(HubSetConfig(hub_, cfg, 4, ei_), -1);
  EXPECT_EQ(Id(ei_), "HubLibErr.InvalidStructSize");
  EXPECT_EQ(backend_.Count(Call::Write), 0u);
}

TEST_F(HubTest, NullCallerPointersAreRefusedBeforeSending) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t result[2];
  char ver[8];
  const std::function<int32_t()> calls[] = {
      [&] { return HubRssi(hub_, nullptr, 4, result, 2, ei_); },
      [&] { return HubRssi(hub_, params, 4, nullptr, 1, ei_); },
      [&] { return HubSetConfig(hub_, nullptr, 2, ei_); },
      [&] { return HubGetData(hub_, nullptr, 5, ei_); },
      [&] { return HubGetVer(hub_, nullptr, sizeof ver, ei_); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), -1);
    EXPECT_STREQ(EiGetId(ei_), "HubLibErr.NullPointer: Specified record or buffer pointer was null.");
  }
  EXPECT_EQ(backend_.Count(Call::Write), 0u);
}

TEST_F(HubTest, HubErrorsGetTheLibraryTextAndKeepTheirArguments) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  struct Case {
    std::string hubId;
    std::string args;
    std::string storedId;  // what ei holds afterwards
    std::string message;
  };
  const Case cases[] = {
      {"HubHostInterfaceErr.4: Bad cmd type {0}.", "200",
       "HubHostInterfaceErr.4: The hub's host interface received a packet with an invalid command type ({0}).",
       "The hub's host interface received a packet with an invalid command type (200)."},
      {"HubHostInterfaceErr.2: tx", "",
       "HubHostInterfaceErr.2: The hub's host interface timed out while transmitting data to the host.",
       "The hub's host interface timed out while transmitting data to the host."},
      {"HubHostInterfaceErr.1: rx", "",
       "HubHostInterfaceErr.1: The hub's host interface timed out while receiving data from the host.",
       "The hub's host interface timed out while receiving data from the host."},
      {"EePromLibErr.1: no specs", "",
       "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.",
       "The user-defined specifications in the EEPROM are not initialized."},
      {"EePromLibErr.2: bad {0}", "7",
       "EePromLibErr.2: The user-defined specifications in the EEPROM contain an invalid version number ({0}).",
       "The user-defined specifications in the EEPROM contain an invalid version number (7)."},
      // Unknown names and groups pass through with the hub's own text.
      {"HubHostInterfaceErr.9: Other {0}.", "x", "HubHostInterfaceErr.9: Other {0}.", "Other x."},
      {"HubHostInterfaceErr.12: Twelve.", "", "HubHostInterfaceErr.12: Twelve.", "Twelve."},
      {"HubHostInterfaceErrX.1: Lookalike.", "", "HubHostInterfaceErrX.1: Lookalike.", "Lookalike."},
      {"RadioErr.3: Radio {0} {1}.", "a\fb", "RadioErr.3: Radio {0} {1}.", "Radio a b."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hubId);
    script_.replies.push_back(ErrorReply(c.hubId, c.args));
    EXPECT_EQ(HubReadReg(hub_, 1, ei_), -1);
    EXPECT_EQ(std::string(EiGetId(ei_)), c.storedId);
    EXPECT_EQ(std::string(EiGetArgs(ei_)), c.args);
    EXPECT_EQ(std::string(EiGetMsg(ei_)), c.message);
    const std::string id = c.hubId.substr(0, c.hubId.find(':'));
    EXPECT_EQ(EiErrIs(ei_, id.c_str()), 1);
    EXPECT_EQ(EiGroupIs(ei_, id.substr(0, id.rfind('.')).c_str()), 1);
  }
}

TEST_F(HubTest, EveryCommandFailsCleanlyWithANullEi) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t buf[4];
  char ver[64];
  const std::function<int32_t()> calls[] = {
      [&] { return HubGetData(hub_, buf, sizeof buf, nullptr); },
      [&] { return HubReadReg(hub_, 1, nullptr); },
      [&] { return HubWriteReg(hub_, 1, 2, nullptr); },
      [&] { return HubRssi(hub_, params, 4, buf, 2, nullptr); },
      [&] { return HubCal(hub_, 1, nullptr); },
      [&] { return HubSetConfig(hub_, params, 3, nullptr); },
      [&] { return HubGetVer(hub_, ver, sizeof ver, nullptr); },
  };
  // Every command (the version read included) is answered with a hub error.
  backend_.SetModel(dev_, std::make_shared<vantro::testing::PacketResponder>(
                              [](std::uint8_t, std::uint8_t, const Bytes&, Bytes& reply) {
                                reply = ErrorReply("HubHostInterfaceErr.5: len", "");
                              }));
  for (const auto& call : calls) EXPECT_EQ(call(), -1);
}

TEST_F(HubTest, ClosedHandlesAreInvalidEvenAfterReuse) {
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);
  HUB_ID stale = hub_;
  ASSERT_EQ(HubClose(stale, ei_), 0);
  hub_ = nullptr;
  ASSERT_NE(Open(), nullptr) << EiGetId(ei_);  // likely the same memory, another handle
  EXPECT_NE(hub_, stale);
  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t buf[4];
  char ver[64];
  const std::function<int32_t(HUB_ID)> calls[] = {
      [&](HUB_ID h) { return HubGetData(h, buf, sizeof buf, ei_); },
      [&](HUB_ID h) { return HubReadReg(h, 1, ei_); },
      [&](HUB_ID h) { return HubWriteReg(h, 1, 2, ei_); },
      [&](HUB_ID h) { return HubRssi(h, params, 4, buf, 2, ei_); },
      [&](HUB_ID h) { return HubCal(h, 1, ei_); },
      [&](HUB_ID h) { return HubSetConfig(h, params, 3, ei_); },
      [&](HUB_ID h) { return HubGetVer(h, ver, sizeof ver, ei_); },
      [&](HUB_ID h) { return HubClose(h, ei_); },
  };
  backend_.ClearCalls();
  for (const auto& call : calls) {
    for (HUB_ID h : {stale, static_cast<HUB_ID>(nullptr)}) {
      EXPECT_EQ(call(h), -1);
      EXPECT_STREQ(EiGetId(ei_),
                   "HubLibErr.InvalidHubId: Specified HUB_ID was invalid (it may have been closed - make sure "
                   "nothing tries to use a HUB_ID after it is closed).");
    }
  }
  EXPECT_EQ(backend_.TotalCount(), 0u) << "nothing reached the device";
  // The new handle still works.
  script_.replies.push_back(TestBackend::Reply(0, Bytes{5}));
  EXPECT_EQ(HubReadReg(hub_, 1, ei_), 5);
}

// The emulated hub, for commands with state.
class EmulatedHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = backend_.AddDevice(Dev(kHubUsbId, "QX4031X Hub"));
    backend_.SetModel(dev_, std::make_shared<vantro::testing::PollingModel<vantro::emu::HubEmulator>>(emu_));
    vantro::ftdi::SetBackendsForTesting({&backend_});
    ei_ = EiOpen(nullptr, 0);
    hub_ = HubOpen(nullptr, 0, ei_);
    ASSERT_NE(hub_, nullptr) << EiGetId(ei_);
  }
  void TearDown() override {
    EXPECT_EQ(HubClose(hub_, ei_), 0);
    EiClose(ei_);
    vantro::ftdi::SetBackendsForTesting({});
  }
  TestBackend backend_;
  vantro::emu::HubEmulator emu_;
  int dev_ = -1;
  EI_ID ei_ = nullptr;
  HUB_ID hub_ = nullptr;
};

TEST_F(EmulatedHubTest, RegistersDataCalibrationAndConfiguration) {
  EXPECT_EQ(HubWriteReg(hub_, 0x1234, 0x5A, ei_), 0) << EiGetId(ei_);
  EXPECT_EQ(HubReadReg(hub_, 0x1234, ei_), 0x5A);
  EXPECT_EQ(emu_.Register(0x1234), 0x5A);
  EXPECT_EQ(HubReadReg(hub_, 0x1235, ei_), 0);

  const std::uint8_t queued[5] = {1, 2, 3, 4, 5};
  emu_.EnqueueData(queued, sizeof queued);
  std::uint8_t buf[16];
  EXPECT_EQ(HubGetData(hub_, buf, sizeof buf, ei_), 5);
  EXPECT_EQ(Bytes(buf, buf + 5), Bytes(queued, queued + 5));
  EXPECT_EQ(HubGetData(hub_, buf, sizeof buf, ei_), 0);

  EXPECT_EQ(HubCal(hub_, 0x33, ei_), 0);
  EXPECT_EQ(emu_.CalByte(), std::optional<std::uint8_t>(0x33));
  const std::uint8_t cfg[3] = {7, 8, 9};
  EXPECT_EQ(HubSetConfig(hub_, cfg, 3, ei_), 0);
  EXPECT_EQ(emu_.Config(), Bytes(cfg, cfg + 3));

  const std::uint8_t params[3] = {1, 2, 3};
  std::uint8_t r1[2], r2[2];
  ASSERT_EQ(HubRssi(hub_, params, 4, r1, 2, ei_), 0);
  ASSERT_EQ(HubRssi(hub_, params, 4, r2, 2, ei_), 0);
  EXPECT_EQ(Bytes(r1, r1 + 2), Bytes(r2, r2 + 2)) << "deterministic in its parameters";

  emu_.SetEepromInitialised(false);
  EXPECT_EQ(HubCal(hub_, 1, ei_), -1);
  EXPECT_STREQ(EiGetId(ei_), "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.");
  EXPECT_EQ(HubSetConfig(hub_, cfg, 1, ei_), -1);
  EXPECT_EQ(EiErrIs(ei_, "EePromLibErr.1"), 1);
}

}  // namespace
