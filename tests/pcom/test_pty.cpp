// End to end over a pseudo-terminal through the serial backend: a thread
// plays the device on the master side.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pcom_fixture.hpp"

namespace pcomtest {
namespace {

using vantro::testing::PacketResponder;

class PtyDevice {
 public:
  explicit PtyDevice(PacketResponder::Handler handler) : responder_(std::move(handler)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name != nullptr) path_ = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
  }
  const std::string& Path() const { return path_; }
  // Bytes sent whenever the test says, outside any command.
  void Send(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    WriteAll(bytes);
  }

 private:
  void Run() {
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      const int r = ::poll(&p, 1, 10);
      if (r <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no slave open now
        continue;
      }
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard<std::mutex> g(mutex_);
      responder_.OnHostBytes(buf, static_cast<std::size_t>(n));
      Bytes out;
      responder_.TakeDeviceBytes(out);
      WriteAll(out);
    }
  }
  void WriteAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  int master_ = -1;
  std::string path_;
  std::mutex mutex_;
  PacketResponder responder_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Set when command 54 has been answered with the header of a long body; the
// test then drips the body.
std::atomic<bool> g_longBodyAsked{false};

void Answer(std::uint8_t, std::uint8_t cmd, const Bytes& payload, Bytes& reply) {
  Bytes r;
  switch (cmd) {
    case 122: r = TestBackend::Reply(0, std::string("Hub") + '\0'); break;
    case 123: r = TestBackend::Reply(0, std::string("Pty device 1.2") + '\0'); break;
    case 1: r = TestBackend::Reply(0, payload); break;
    case 50: r = TestBackend::Reply(0, Bytes(300, 0x77)); break;
    case 51: break;  // silent
    case 52: r = {0x21, 0, 4}; break;  // a header cut short
    case 54:
      r = TestBackend::Header(0, 0xFFFF);
      g_longBodyAsked = true;
      break;
    case 53: r = TestBackend::ErrorReply("HubHostInterfaceErr.4: Bad cmd type {0}.", "53"); break;
    default: r = TestBackend::Reply(0, Bytes{}); break;
  }
  reply.insert(reply.end(), r.begin(), r.end());
}

class OverPty : public SerialConnection {
 protected:
  void SetUp() override {
    ASSERT_FALSE(device.Path().empty());
    OpenOver({device.Path()}, Specs(kDevType, "Hub", 1, 1000));
    ASSERT_NE(com, nullptr) << EiGetId(ei) << " " << EiGetArgs(ei);
  }

  PtyDevice device{&Answer};
};

TEST_F(OverPty, TransactionsAndQueries) {
  char ver[64];
  ASSERT_EQ(PComGetDevVer(com, 2, ver, sizeof ver, ei), 0) << EiGetId(ei);
  EXPECT_STREQ(ver, "Pty device 1.2");
  Bytes payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes back(1000);
  EXPECT_EQ(PComCmdAndReplyT(com, 2, 1, payload.data(), 1000, back.data(), 1000, 2000, ei), 0) << EiGetId(ei);
  EXPECT_EQ(back, payload);
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 53, nullptr, 0, nullptr, 0, ei), -1);
  EXPECT_STREQ(EiGetId(ei), "HubHostInterfaceErr.4: Bad cmd type {0}.");
  EXPECT_STREQ(EiGetArgs(ei), "53");
}

TEST_F(OverPty, OversizedReplyIsDrainedAndTheLinkStaysInStep) {
  std::uint8_t buf[256];
  EXPECT_EQ(PComCmdAndVarReply(com, 2, 50, nullptr, 0, buf, sizeof buf, ei), -1);
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.");
  std::uint8_t in[2] = {1, 2}, out[2] = {};
  EXPECT_EQ(PComCmdAndReply(com, 2, 1, in, 2, out, 2, ei), 0) << EiGetId(ei);
  EXPECT_EQ(out[1], 2);
}

TEST_F(OverPty, TimeoutsAndLateBytes) {
  const char kTimeout[] = "PComLibErr.ReceiveTimeout: Timed out waiting to receive data from device.";
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 52, nullptr, 0, nullptr, 0, 100, ei), -1);
  EXPECT_STREQ(EiGetId(ei), kTimeout);

  // No answer within the call's time-out; the reply that comes later is
  // dropped before the next command, and every later call gets its own
  // reply: no chain of misdelivered replies.
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 51, nullptr, 0, nullptr, 0, 100, ei), -1);
  EXPECT_STREQ(EiGetId(ei), kTimeout);
  device.Send(TestBackend::Reply(0, Bytes{9, 8}));
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const std::uint8_t in[2] = {i, static_cast<std::uint8_t>(i + 100)};
    std::uint8_t out[4] = {};
    EXPECT_EQ(PComCmdAndVarReply(com, 2, 1, in, 2, out, sizeof out, ei), 2) << EiGetId(ei);
    EXPECT_EQ(out[0], i);
    EXPECT_EQ(out[1], i + 100);
  }
}

// A device that declares a long body and sends it 32 bytes every 15 ms: the
// drain gives up once the call's time-out has passed, instead of holding the
// call and the lock for the whole body; the rest is dropped before the next
// command.
TEST_F(OverPty, DrainOfADrippingBodyEndsWithTheCallsTimeout) {
  g_longBodyAsked = false;
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (g_longBodyAsked) device.Send(Bytes(32, 0x66));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  std::uint8_t buf[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PComCmdAndVarReplyT(com, 2, 54, nullptr, 0, buf, sizeof buf, 20, ei), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  drip.join();
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.ReplyTooBigForBuf: A reply was too big for the specified buffer.");
  EXPECT_LT(took, std::chrono::seconds(1)) << "the drain outlived the call's time-out of 20 ms";
  std::printf("[ measure  ] dripping 65535-byte body, 20 ms time-out: call took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::uint8_t in[1] = {42};
  std::uint8_t out[1] = {};
  EXPECT_EQ(PComCmdAndReply(com, 2, 1, in, 1, out, 1, ei), 0) << EiGetId(ei);
  EXPECT_EQ(out[0], 42);
}

TEST_F(OverPty, SecondOpenOfTheSameDeviceFindsNone) {
  const PCOM_SPECS s = Specs(kDevType, "Hub", 1, 1000);
  EXPECT_EQ(PComOpen(&s, sizeof s, ei), nullptr);
  EXPECT_STREQ(EiGetId(ei), "PComLibErr.CouldNotFindNamedDev: Could not find device type \"{0}\" named \"{1}\".");
}

}  // namespace
}  // namespace pcomtest
