// Option records, the open scan, configuration, and close.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::ftdi::FT_IO_ERROR;
using vantro::testing::PacketResponder;

TEST(PComSpecs, RecordSizeEndsAfterDefTimeout) {
  EXPECT_EQ(vantro::pcom::kSpecsSize, offsetof(PCOM_SPECS, defTimeout) + 4);
  if (sizeof(void*) == 8) {
    EXPECT_EQ(vantro::pcom::kSpecsSize, 32u);
  }
}

TEST(PComSpecs, InitSpecs) {
  constexpr std::size_t own = vantro::pcom::kSpecsSize;
  PCOM_SPECS d;
  std::memset(&d, 0xAB, sizeof d);
  PComInitSpecs(&d, own);
  EXPECT_EQ(d.magic, PCOM_SPECS_MAGIC);
  EXPECT_EQ(d.usbId, 0u);
  EXPECT_EQ(d.devType, nullptr);
  EXPECT_EQ(d.devName, nullptr);
  EXPECT_EQ(d.devNum, 1u);
  EXPECT_EQ(d.defTimeout, 5000u);

  for (std::uint32_t size : {0u, 1u, 3u, 4u, 13u, static_cast<std::uint32_t>(own) - 1, static_cast<std::uint32_t>(own),
                             static_cast<std::uint32_t>(own) + 1, 64u}) {
    SCOPED_TRACE(size);
    unsigned char mem[80];
    std::memset(mem, 0xCD, sizeof mem);
    PComInitSpecs(reinterpret_cast<PCOM_SPECS*>(mem), size);
    for (std::size_t i = 0; i < sizeof mem; ++i) {
      unsigned char want = 0xCD;
      if (i < size) want = i < own ? reinterpret_cast<const unsigned char*>(&d)[i] : 0;
      ASSERT_EQ(mem[i], want) << "byte " << i;
    }
  }
  PComInitSpecs(nullptr, 32);  // refused quietly
}

class Open : public Base {
 protected:
  void TearDown() override {
    EXPECT_EQ(backend.OpenPorts(), 0);
    EXPECT_EQ(vantro::pcom::g_connections.OpenCount(), 0u);
    Base::TearDown();
  }
  int AddDev(const char* desc = kDevType, std::uint32_t id = kUsbId) { return backend.AddDevice({id, desc}); }
  // A device at address 2 that answers the name query with `name`, the
  // type and version queries as any device does, and nothing else.
  void Names(int d, std::string name) {
    backend.SetModel(d, std::make_shared<PacketResponder>(
                            [name](std::uint8_t addr, std::uint8_t cmd, const Bytes&, Bytes& reply) {
                              if (addr != 2 || cmd < 121 || cmd > 123) return;
                              const std::string text = cmd == 122 ? name : cmd == 121 ? "T" : "1.0";
                              const Bytes r = TestBackend::Reply(0, text + '\0');
                              reply.insert(reply.end(), r.begin(), r.end());
                            }));
  }
  PCOM_ID OpenWith(const PCOM_SPECS& s) { return PComOpen(&s, sizeof s, ei); }
};

TEST_F(Open, RefusedOptionRecords) {
  AddDev();
  const char kInvalidSpecs[] =
      "PComLibErr.InvalidSpecs: Invalid PCOM_SPECS structure passed to PComOpen() - it appears it was not "
      "initialized by calling PComInitSpecs(), or is too big.";
  const char kNoUsbId[] =
      "PComLibErr.NoDevTypeSpecified: No device USB ID specified in PCOM_SPECS structure passed to PComOpen().";
  const char kNoType[] =
      "PComLibErr.NoDevTypeSpecified: No device type specified in PCOM_SPECS structure passed to PComOpen().";
  PCOM_SPECS good = Specs();
  PCOM_SPECS badMagic = good;
  badMagic.magic = 0x50434F4E;
  PCOM_SPECS noType = good;
  noType.devType = nullptr;
  struct Case {
    const char* name;
    const PCOM_SPECS* specs;
    std::uint32_t size;
    const char* id;
  };
  const Case cases[] = {
      {"NullSpecs", nullptr, 0, kNoUsbId},
      {"SizeZero", &good, 0, kNoUsbId},
      {"SizeFour", &good, 4, kNoUsbId},
      {"OneByteTooBig", &good, vantro::pcom::kSpecsSize + 1, kInvalidSpecs},
      {"BadMagic", &badMagic, sizeof badMagic, kInvalidSpecs},
      {"BadMagicSizeZero", &badMagic, 0, kInvalidSpecs},
      {"NullDevType", &noType, sizeof noType, kNoType},
      {"DevTypeCutOff", &good, static_cast<std::uint32_t>(offsetof(PCOM_SPECS, devType)), kNoType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PComOpen(c.specs, c.size, ei), nullptr);
    ExpectErr(c.id);
  }
  EXPECT_EQ(backend.TotalCount(), 0u);
}

TEST_F(Open, TakesTheDeviceAndConfiguresIt) {
  AddDev("Other", kUsbId);
  AddDev(kDevType, kUsbId + 1);
  const int d = AddDev();
  const PCOM_SPECS s = Specs(kDevType, nullptr, 1, 1234);
  PCOM_ID com = OpenWith(s);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EXPECT_TRUE(backend.IsOpen(d));
  EXPECT_EQ(backend.OpenPorts(), 1);
  EXPECT_EQ(backend.ReadTimeout(d), 1234u);
  EXPECT_EQ(backend.WriteTimeout(d), 1234u);
  EXPECT_EQ(backend.Latency(d), 2);
  EXPECT_EQ(backend.Flow(d), 0x0100);
  const auto flow = backend.Calls(Call::SetFlowControl);
  ASSERT_EQ(flow.size(), 1u);
  EXPECT_EQ(flow[0].a, 0x0100u);
  EXPECT_EQ(flow[0].b, 0u);
  EXPECT_EQ(flow[0].c, 0u);
  const auto sets = backend.Calls(Call::SetTimeouts);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].a, 2000u);  // probing
  EXPECT_EQ(sets[1].a, 1234u);
  EXPECT_EQ(backend.Count(Call::Write), 0u);  // no name given: no command sent
  EXPECT_EQ(backend.Count(Call::Open), 1u);   // the others fail the ID and description tests
  EXPECT_TRUE(LockFree(com));
  EXPECT_EQ(PComClose(com, ei), 0);
  EXPECT_FALSE(backend.IsOpen(d));
}

// The scan over a table of device sets: which device is taken (or the
// not-found error), how many candidates were opened.
struct ScanRow {
  const char* name;
  std::vector<std::string> devices;  // descriptions; "!" prefix: FT_Open fails; "=name": answers with that name
  const char* devName;
  std::uint32_t devNum;
  int taken;  // index, or -1
  std::uint64_t opens;
};

std::vector<ScanRow> ScanRows() {
  return {
      {"NoDevices", {}, nullptr, 1, -1, 0},
      {"NoDevicesNamed", {}, "hub", 1, -1, 0},
      {"CaseDiffers", {"qx4031x hub"}, nullptr, 1, -1, 0},
      {"TrailingChars", {"QX4031X Hub2", "QX4031X Hu"}, nullptr, 1, -1, 0},
      {"DevNumZeroOpensEveryCandidate", {"QX4031X Hub", "QX4031X Hub"}, nullptr, 0, -1, 2},
      {"DevNumTooLarge", {"QX4031X Hub", "QX4031X Hub"}, nullptr, 3, -1, 2},
      {"DevNumTwo", {"QX4031X Hub", "x", "QX4031X Hub"}, nullptr, 2, 2, 2},
      {"FirstFailsOpen", {"!QX4031X Hub", "QX4031X Hub"}, nullptr, 1, 1, 2},
      {"SilentCandidateSkipped", {"QX4031X Hub", "QX4031X Hub=hub"}, "hub", 1, 1, 2},
      {"WrongNameSkipped", {"QX4031X Hub=Hub", "QX4031X Hub=hubx", "QX4031X Hub=hub"}, "hub", 1, 2, 3},
      {"NoNameMatches", {"QX4031X Hub", "QX4031X Hub=other"}, "hub", 1, -1, 2},
  };
}

void PrintTo(const ScanRow& r, std::ostream* os) { *os << r.name; }

class Scan : public Open, public testing::WithParamInterface<ScanRow> {};

TEST_P(Scan, PicksTheRightDevice) {
  const ScanRow& row = GetParam();
  std::vector<int> devs;
  for (std::string desc : row.devices) {
    const bool failOpen = !desc.empty() && desc[0] == '!';
    if (failOpen) desc.erase(0, 1);
    std::string name;
    bool answers = false;
    if (auto eq = desc.find('='); eq != std::string::npos) {
      name = desc.substr(eq + 1);
      desc.erase(eq);
      answers = true;
    }
    const int d = AddDev(desc.c_str());
    if (failOpen) backend.Fail(Call::Open, vantro::ftdi::FT_DEVICE_NOT_OPENED, d);
    if (answers) Names(d, name);
    devs.push_back(d);
  }
  const PCOM_SPECS s = Specs(kDevType, row.devName, row.devNum);
  PCOM_ID com = OpenWith(s);
  EXPECT_EQ(backend.Count(Call::Open), row.opens);
  if (row.devName == nullptr) {
    EXPECT_EQ(backend.Count(Call::Write), 0u);
  }
  if (row.taken < 0) {
    EXPECT_EQ(com, nullptr);
    if (row.devName != nullptr) {
      ExpectErr("PComLibErr.CouldNotFindNamedDev: Could not find device type \"{0}\" named \"{1}\".",
                "QX4031X Hub\fhub");
    } else {
      ExpectErr("PComLibErr.CouldNotFindDev: Could not find device type \"{0}\".", "QX4031X Hub");
    }
    EXPECT_EQ(backend.OpenPorts(), 0);
    return;
  }
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EXPECT_EQ(backend.OpenPorts(), 1);
  EXPECT_TRUE(backend.IsOpen(devs[static_cast<std::size_t>(row.taken)]));
  if (row.devName != nullptr) {
    // Name queries went to device address 2 only, each riding on the burst
    // that learns the device's answers (the link starts out of step).
    const Bytes probe = {0x12, 121, 0, 0, 0x12, 122, 0, 0, 0x12, 123, 0, 0, 0x12, 123, 0, 0,
                         0x12, 122, 0, 0, 0x12, 121, 0, 0, 0x12, 122, 0, 0};
    for (const auto& w : backend.Calls(Call::Write)) EXPECT_EQ(w.bytes, probe);
  }
  EXPECT_EQ(backend.ReadTimeout(devs[static_cast<std::size_t>(row.taken)]), kDef);
  EXPECT_EQ(PComClose(com, ei), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, Scan, testing::ValuesIn(ScanRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Open, SkippedCandidateLeavesItsErrorAfterASuccessfulOpen) {
  backend.ClearIdentity(AddDev());  // silent
  Names(AddDev(), "hub");
  const PCOM_SPECS s = Specs(kDevType, "hub");
  PCOM_ID com = OpenWith(s);
  ASSERT_NE(com, nullptr);
  ExpectErr("PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.");
  EXPECT_EQ(PComClose(com, ei), 0);
}

TEST_F(Open, NameLongerThanTheProbeBufferIsSkipped) {
  Names(AddDev(), std::string(127, 'n'));  // 128 bytes with its NUL: fits
  Names(AddDev(), std::string(128, 'n'));  // 129: too big for the buffer
  const std::string want(127, 'n');
  PCOM_SPECS s = Specs(kDevType, want.c_str(), 2);
  EXPECT_EQ(OpenWith(s), nullptr);
  s.devNum = 1;
  PCOM_ID com = OpenWith(s);
  ASSERT_NE(com, nullptr);
  EXPECT_TRUE(backend.IsOpen(0));
  EXPECT_EQ(PComClose(com, ei), 0);
}

TEST_F(Open, DeviceOpenInThisProcessIsNotACandidate) {
  AddDev();
  AddDev();
  const PCOM_SPECS s = Specs();
  PCOM_ID first = OpenWith(s);
  PCOM_ID second = OpenWith(s);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(backend.OpenPorts(), 2);
  EXPECT_EQ(OpenWith(s), nullptr);
  ExpectErr("PComLibErr.CouldNotFindDev: Could not find device type \"{0}\".", "QX4031X Hub");
  EXPECT_EQ(PComClose(first, ei), 0);
  EXPECT_EQ(PComClose(second, ei), 0);
}

// Failures after the device-list lock is held: the error, no device left
// open, no connection left behind.
struct OpenFailRow {
  const char* name;
  std::function<void(TestBackend&, int)> arrange;
  const char* id;
  const char* args;
};

void PrintTo(const OpenFailRow& r, std::ostream* os) { *os << r.name; }

class OpenFails : public Open, public testing::WithParamInterface<OpenFailRow> {};

TEST_P(OpenFails, ClosesEverything) {
  const OpenFailRow& row = GetParam();
  const int d = AddDev();
  row.arrange(backend, d);
  const PCOM_SPECS s = Specs();
  EXPECT_EQ(OpenWith(s), nullptr);
  ExpectErr(row.id, row.args);
  EXPECT_FALSE(backend.IsOpen(d));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFails,
    testing::Values(
        OpenFailRow{"ListFails", [](TestBackend& b, int) { b.Fail(Call::List, FT_IO_ERROR); },
                    "PComLibErr.FailedFtCreateDevInfoList: FT_CreateDeviceInfoList() returned error status {0}.", "4"},
        OpenFailRow{"ProbeTimeoutFails", [](TestBackend& b, int d) { b.Fail(Call::SetTimeouts, FT_IO_ERROR, d, 1); },
                    "PComLibErr.CouldNotFindDev: Could not find device type \"{0}\".", "QX4031X Hub"},
        OpenFailRow{"DefTimeoutFails", [](TestBackend& b, int d) { b.Fail(Call::SetTimeouts, 17, d, 2); },
                    "PComLibErr.FailedFtSetTimeouts: FT_SetTimeouts() returned error status {0}.", "17"},
        OpenFailRow{"LatencyFails", [](TestBackend& b, int d) { b.Fail(Call::SetLatencyTimer, FT_IO_ERROR, d); },
                    "PComLibErr.FailedFtSetLatencyTimer: FT_SetLatencyTimer() returned error status {0}.", "4"},
        OpenFailRow{"FlowControlFails", [](TestBackend& b, int d) { b.Fail(Call::SetFlowControl, 18, d); },
                    "PComLibErr.FailedFtSetFlowControl: FT_SetFlowControl() returned error status {0}.", "18"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Open, Close) {
  AddDev();
  const PCOM_SPECS s = Specs();
  PCOM_ID com = OpenWith(s);
  ASSERT_NE(com, nullptr);
  backend.Fail(Call::Close, FT_IO_ERROR);
  EiSet(ei, "Other.Err: x", nullptr);
  EXPECT_EQ(PComClose(com, ei), 0);  // a failing FT_Close still closes
  EXPECT_STREQ(EiGetId(ei), "Other.Err: x");
  EXPECT_EQ(PComClose(com, ei), -1);
  ExpectErr(kInvalidPComId);
  EiSet(ei, "Other.Err: x", nullptr);
  EXPECT_EQ(PComClose(nullptr, ei), -1);
  ExpectErr(kInvalidPComId);

  // A closed handle stays invalid after its slot is used again.
  PCOM_ID again = OpenWith(s);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, com);
  EXPECT_EQ(PComSetDefTimeout(com, 10, ei), -1);
  ExpectErr(kInvalidPComId);
  EXPECT_EQ(PComClose(again, ei), 0);
}

TEST_F(Open, NamedLockRoutines) {
  EXPECT_EQ(vantro::pcom::PComOpenNamedLock("bad/name", ei), nullptr);
  ExpectErr("PComLibErr.FailedToCreateSem: Failed to create a semaphore.");

  const char* name = "VantroPComTestLock";
  VDEV_NAMED_LOCK a = vantro::pcom::PComOpenNamedLock(name, ei);
  VDEV_NAMED_LOCK b = vantro::pcom::PComOpenNamedLock(name, ei);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(vantro::pcom::PComWaitNamedLock(a, 100, ei), 0);
  EXPECT_EQ(vantro::pcom::PComWaitNamedLock(b, 20, ei), -1);
  ExpectErr(kFailedToWaitForSem);
  EXPECT_EQ(VDevNamedLockRelease(a), 1);
  EXPECT_EQ(vantro::pcom::PComWaitNamedLock(b, 100, ei), 0);
  VDevNamedLockClose(b);
  VDevNamedLockClose(a);
}

}  // namespace
}  // namespace pcomtest
