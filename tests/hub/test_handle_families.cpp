// Handles of one family passed to another family's calls: each is refused
// with the calling family's invalid-handle error and touches nothing.
#include <gtest/gtest.h>

#include <memory>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "test_backend.hpp"

namespace {

using Emulated = vantro::testing::PollingModel<vantro::emu::HubEmulator>;

constexpr char kInvalidPComId[] = "PComLibErr.InvalidPComId";
constexpr char kInvalidHubId[] = "HubLibErr.InvalidHubId";

TEST(HandleFamilies, AForeignHandleIsInvalidAndTouchesNothing) {
  // Two emulated hubs: the hub takes the first, a plain connection the second.
  vantro::testing::TestBackend backend;
  vantro::emu::HubEmulator emu[2];
  for (auto& e : emu) {
    vantro::testing::DeviceSpec spec;
    spec.id = 0x3A170C42;
    spec.description = "QX4031X Hub";
    backend.SetModel(backend.AddDevice(spec), std::make_shared<Emulated>(e));
  }
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  ASSERT_NE(ei, nullptr);
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  ASSERT_NE(hub, nullptr) << EiGetId(ei);
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetId(ei);
  EiSet(ei, "Test.Marker: untouched.", nullptr);

  EI_ID errs = EiOpen(nullptr, 0);
  const void* eiH = ei;
  const void* hubH = hub;
  const void* comH = com;
  struct Case {
    const char* what;
    int (*call)(const void* h, EI_ID errs);
    const void* handle;
    const char* error;  // stored in errs; null: the family has none
  };
  const Case cases[] = {
      {"PComClose(ei)", [](const void* h, EI_ID e) { return PComClose((PCOM_ID)h, e); }, eiH, kInvalidPComId},
      {"PComClose(hub)", [](const void* h, EI_ID e) { return PComClose((PCOM_ID)h, e); }, hubH, kInvalidPComId},
      {"PComSetDefTimeout(ei)", [](const void* h, EI_ID e) { return PComSetDefTimeout((PCOM_ID)h, 1, e); }, eiH,
       kInvalidPComId},
      {"HubClose(ei)", [](const void* h, EI_ID e) { return HubClose((HUB_ID)h, e); }, eiH, kInvalidHubId},
      {"HubClose(com)", [](const void* h, EI_ID e) { return HubClose((HUB_ID)h, e); }, comH, kInvalidHubId},
      {"HubCal(com)", [](const void* h, EI_ID e) { return HubCal((HUB_ID)h, 1, e); }, comH, kInvalidHubId},
      {"EiSet(hub)",
       [](const void* h, EI_ID) {
         EiSet((EI_ID)h, "Test.Foreign: written.", nullptr);
         return -1;
       },
       hubH, nullptr},
      {"EiClose(com)", [](const void* h, EI_ID) { return EiClose((EI_ID)h); }, comH, nullptr},
      {"EiClose(hub)", [](const void* h, EI_ID) { return EiClose((EI_ID)h); }, hubH, nullptr},
  };
  for (const Case& c : cases) {
    EiSet(errs, "Test.Before: nothing.", nullptr);
    EXPECT_EQ(c.call(c.handle, errs), -1) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(EiErrIs(errs, c.error), 1) << c.what << ": " << EiGetId(errs);
    }
  }
  EXPECT_STREQ(EiGetId((EI_ID)hubH), "[No error information is available (not initialized).]");

  // Everything still open and as it was.
  EXPECT_STREQ(EiGetId(ei), "Test.Marker: untouched.");
  char ver[256];
  EXPECT_EQ(HubGetVer(hub, ver, sizeof ver, errs), 0) << EiGetId(errs);
  EXPECT_EQ(PComGetDevVer(com, 2, ver, sizeof ver, errs), 0) << EiGetId(errs);
  EXPECT_EQ(PComClose(com, errs), 0);
  EXPECT_EQ(HubClose(hub, errs), 0);
  EXPECT_EQ(EiClose(ei), 0);
  EXPECT_EQ(EiClose(errs), 0);
  EXPECT_EQ(backend.OpenPorts(), 0);
  vantro::ftdi::SetBackendsForTesting({});
}

}  // namespace
