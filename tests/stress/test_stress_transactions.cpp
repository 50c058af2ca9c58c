// Many threads on one connection against a device that checks every packet
// whole: each thread sends its id and a sequence number in a payload whose
// length and bytes follow from them; the device echoes it; each thread
// checks that its reply is its own. An interleaved header or payload, a lost
// reply or one delivered to the wrong thread fails.
//
// Counts: VANTRO_STRESS_THREADS (16), VANTRO_STRESS_TXNS per thread (2000 in
// the default run; the full run is VANTRO_STRESS_TXNS=100000).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "stress_util.hpp"
#include "test_backend.hpp"

namespace {

using vantro::testing::TestBackend;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCmd = 7;

// The payload of (thread, seq): 5..36 bytes, all derived from the two.
Bytes Payload(std::uint32_t thread, std::uint32_t seq) {
  const std::size_t len = 5 + (thread * 7 + seq) % 32;
  Bytes p(len);
  p[0] = static_cast<std::uint8_t>(thread);
  p[1] = static_cast<std::uint8_t>(seq);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq >> 16);
  p[4] = static_cast<std::uint8_t>(seq >> 24);
  for (std::size_t i = 5; i < len; ++i) p[i] = static_cast<std::uint8_t>(thread * 31 + seq * 17 + i);
  return p;
}

// Parses the host's byte stream packet by packet and echoes each payload
// that is whole and consistent; anything else is counted as a fault. The
// generic text queries that bring the link in step get a device's answers.
class CheckingEcho : public vantro::testing::DeviceModel {
 public:
  void OnHostBytes(const std::uint8_t* data, std::size_t n) override {
    in_.insert(in_.end(), data, data + n);
    constexpr std::size_t kHead = vantro::wire::kHeaderSize;
    std::size_t at = 0;
    while (in_.size() - at >= kHead) {
      const vantro::wire::CommandHeader h = vantro::wire::DecodeCommand(in_.data() + at);
      const std::size_t len = h.length;
      if (in_.size() - at < kHead + len) break;
      const std::uint8_t* pkt = in_.data() + at;
      if (h.cmdType >= 121 && h.cmdType <= 123 && len == 0) {
        const char text[2] = {static_cast<char>('a' + h.cmdType - 121), '\0'};
        std::uint8_t reply[kHead];
        vantro::wire::EncodeReply(reply, h.devAddr, false, sizeof text);
        out_.insert(out_.end(), reply, reply + kHead);
        out_.insert(out_.end(), text, text + sizeof text);
        at += kHead;
        continue;
      }
      const Bytes payload(pkt + kHead, pkt + kHead + len);
      const std::uint32_t thread = len >= 5 ? payload[0] : 0;
      const std::uint32_t seq = len >= 5 ? (payload[1] | payload[2] << 8 | payload[3] << 16 |
                                            static_cast<std::uint32_t>(payload[4]) << 24)
                                         : 0;
      const bool whole = h.source == vantro::wire::kHostAddress && h.devAddr == thread % 16 && h.cmdType == kCmd &&
                         len >= 5 && payload == Payload(thread, seq);
      if (whole) {
        std::uint8_t reply[kHead];
        vantro::wire::EncodeReply(reply, h.devAddr, false, static_cast<std::uint32_t>(len));
        out_.insert(out_.end(), reply, reply + kHead);
        out_.insert(out_.end(), payload.begin(), payload.end());
      } else {
        faults.fetch_add(1);
      }
      packets.fetch_add(1);
      at += kHead + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void TakeDeviceBytes(std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
  }
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> packets{0};

 private:
  Bytes in_, out_;
};

TEST(StressTransactions, ManyThreadsOneConnectionNoInterleaving) {
  const auto threads = static_cast<std::uint32_t>(stress::Count("VANTRO_STRESS_THREADS", 16));
  const auto txns = static_cast<std::uint32_t>(stress::Count("VANTRO_STRESS_TXNS", 2000));
  ASSERT_LE(threads, 256u);

  TestBackend backend;
  backend.SetRecording(false);
  const int dev = backend.AddDevice({stress::kUsbId, stress::kDevType});
  auto model = std::make_shared<CheckingEcho>();
  backend.SetModel(dev, model);
  vantro::ftdi::SetBackendsForTesting({&backend});
  EI_ID openEi = EiOpen(nullptr, 0);
  const PCOM_SPECS specs = stress::Specs();
  PCOM_ID com = PComOpen(&specs, sizeof specs, openEi);
  ASSERT_NE(com, nullptr) << EiGetId(openEi);

  struct Result {
    std::uint32_t ok = 0;
    std::uint32_t firstBad = 0xFFFFFFFF;
    std::string error;
  };
  std::atomic<bool> go{false};
  std::vector<std::future<Result>> futures;
  for (std::uint32_t t = 0; t < threads; ++t) {
    futures.push_back(std::async(std::launch::async, [&, t] {
      Result r;
      EI_ID ei = EiOpen(nullptr, 0);
      std::uint8_t reply[64];
      while (!go.load()) std::this_thread::yield();
      for (std::uint32_t s = 0; s < txns; ++s) {
        const Bytes p = Payload(t, s);
        const std::int32_t n = PComCmdAndVarReply(com, t % 16, kCmd, p.data(), static_cast<std::uint32_t>(p.size()),
                                                  reply, sizeof reply, ei);
        if (n == static_cast<std::int32_t>(p.size()) && Bytes(reply, reply + n) == p) {
          ++r.ok;
        } else if (r.firstBad == 0xFFFFFFFF) {
          r.firstBad = s;
          r.error = n < 0 ? EiGetId(ei) : "a reply that was not this thread's";
        }
      }
      EiClose(ei);
      return r;
    }));
  }
  go = true;
  std::uint64_t ok = 0;
  for (std::uint32_t t = 0; t < threads; ++t) {
    const Result r = stress::Within(futures[t], std::chrono::seconds(240));
    EXPECT_EQ(r.ok, txns) << "thread " << t << " first failed at " << r.firstBad << ": " << r.error;
    ok += r.ok;
  }
  EXPECT_EQ(ok, std::uint64_t{threads} * txns);
  EXPECT_EQ(model->faults.load(), 0u);
  EXPECT_EQ(model->packets.load(), std::uint64_t{threads} * txns);
  EXPECT_EQ(backend.QueuedBytes(dev), 0u);  // no reply left undelivered
  EXPECT_EQ(PComClose(com, openEi), 0);
  EiClose(openEi);
  vantro::ftdi::SetBackendsForTesting({});
}

}  // namespace
