// Many threads on one HUB_ID: every command is one transaction, so replies
// never cross between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "emulator/hub_emulator.hpp"
#include "test_backend.hpp"

namespace {

TEST(HubThreads, CommandsOnOneHubNeverInterleave) {
  vantro::testing::TestBackend backend;
  vantro::emu::HubEmulator emu;
  vantro::testing::DeviceSpec spec;
  spec.id = 0x3A170C42;
  spec.description = "QX4031X Hub";
  const int dev = backend.AddDevice(spec);
  backend.SetModel(dev, std::make_shared<vantro::testing::PollingModel<vantro::emu::HubEmulator>>(emu));
  backend.SetRecording(false);
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID ei = EiOpen(nullptr, 0);
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  ASSERT_NE(hub, nullptr) << EiGetId(ei);

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EI_ID mine = EiOpen(nullptr, 0);  // an EI_ID serves one thread
      for (int i = 0; i < kRounds; ++i) {
        const auto reg = static_cast<std::uint16_t>(t * 1000 + i);
        const auto value = static_cast<std::uint8_t>((t * 31 + i) & 0xFF);
        if (HubWriteReg(hub, reg, value, mine) != 0 || HubReadReg(hub, reg, mine) != value) failures++;
      }
      EiClose(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(HubClose(hub, ei), 0);
  EiClose(ei);
  vantro::ftdi::SetBackendsForTesting({});
}

}  // namespace
