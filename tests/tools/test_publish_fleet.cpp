// Many hubs (a vantro-hubsim each) on one publisher, the broker restarted
// while they publish: a subscriber counts every hub's records and finds
// none missing (duplicates, which QoS 1 allows, are counted and shown).
// The default run is short; the full one is
//   VANTRO_PUBLISH_HUBS=16 VANTRO_PUBLISH_SECONDS=60 ctest --test-dir build -R PublishFleet
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mqtt_rig.hpp"

namespace {

using namespace vantro::testing;

int Setting(const char* name, int def, int lo, int hi) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : def;
  return n < lo ? lo : n > hi ? hi : n;
}

TEST(PublishFleet, BrokerRestartsLoseNothing) {
  if (!HaveMosquitto()) GTEST_SKIP() << "mosquitto, mosquitto_sub or mosquitto_pub missing (scripts/deps.sh)";
  const int hubs = Setting("VANTRO_PUBLISH_HUBS", 4, 1, 64);
  const int seconds = Setting("VANTRO_PUBLISH_SECONDS", 10, 4, 3600);
  const int restarts = seconds >= 30 ? 2 : 1;
  const int intervalMs = 50;
  const int count = seconds * 1000 / intervalMs;

  ScratchDir dir;
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::string> args = {VANTRO_HUB_PATH, "publish", "--topic-prefix", "fleet", "--interval",
                                   std::to_string(intervalMs), "--count", std::to_string(count),
                                   "--spool", dir.path + "/spool", "--flush-timeout", "60"};
  for (int i = 0; i < hubs; ++i) {
    const std::string link = dir.path + "/hub" + std::to_string(i);
    sims.push_back(std::make_unique<SimProcess>(link));
    ASSERT_FALSE(sims.back()->pty().empty()) << "simulator " << i << " did not come up";
    args.insert(args.end(), {"--port", link});
  }
  Broker broker(dir.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker, dir.path + "/sub.txt", "fleet/#", "fleet");
  ASSERT_TRUE(sub.Ready());
  args.insert(args.end(), {"--broker", broker.url(), "read-reg", "0x10"});

  Child pub(args);
  ASSERT_GT(pub.pid(), 0);
  for (int r = 1; r <= restarts; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / (restarts + 1)));
    ASSERT_TRUE(broker.Restart(1000)) << "restart " << r;
  }
  const RunResult result = pub.Wait((seconds + 90) * 1000);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(result.err, "not reachable")) << "the restarts were seen: " << result.err;

  // Every hub's stream, complete.
  auto complete = [&] {
    const auto topics = ByTopic(sub.Text());
    int done = 0;
    for (const auto& [t, payloads] : topics)
      if (t.size() > 9 && t.compare(t.size() - 9, 9, "/read-reg") == 0 && Readings(payloads).Complete(count)) ++done;
    return done == hubs;
  };
  WaitFor(30000, complete);
  const auto topics = ByTopic(sub.Text());
  int streams = 0;
  std::uint64_t total = 0, duplicates = 0;
  for (const auto& [t, payloads] : topics) {
    if (t.size() <= 9 || t.compare(t.size() - 9, 9, "/read-reg") != 0) continue;
    ++streams;
    const Stream s = Readings(payloads);
    EXPECT_TRUE(s.Complete(count)) << t << ": " << std::set<std::uint64_t>(s.seqs.begin(), s.seqs.end()).size()
                                   << " of " << count;
    EXPECT_TRUE(s.gaps.empty()) << t;
    total += s.seqs.size();
    duplicates += s.duplicates();
  }
  EXPECT_EQ(streams, hubs);
  std::printf("fleet: %d hubs, %d records each, %d broker restarts: %llu received, %llu duplicates\n", hubs, count,
              restarts, static_cast<unsigned long long>(total), static_cast<unsigned long long>(duplicates));
  for (auto& s : sims) s->Stop();
}

}  // namespace
