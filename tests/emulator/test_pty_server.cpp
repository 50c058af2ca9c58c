// The emulated hub served on a pseudo-terminal, reached like a serial port.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "emulator/pty_server.hpp"

namespace vantro::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads exactly n bytes or gives up at the deadline.
Bytes ReadN(int fd, std::size_t n, int timeoutMs) {
  Bytes out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[256];
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.insert(out.end(), buf, buf + r);
  }
  return out;
}

void WriteAll(int fd, const Bytes& b) {
  ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

class PtyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetTrace([this](const std::string&) { ++traced_; });
    std::string why;
    ASSERT_TRUE(server_.Start(&why)) << why;
    fd_ = ::open(server_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PtyServer server_;
  int fd_ = -1;
  std::atomic<int> traced_{0};
};

TEST_F(PtyServerTest, CarriesEveryByteValueUnchanged) {
  // CR, LF, ^C, ^D, ^S and 0xFF in both directions: no line discipline.
  WriteAll(fd_, {0x12, 0x03, 0x04, 0x00, 0x0D, 0x0A, 0x0D, 0x00});
  EXPECT_EQ(ReadN(fd_, 4, 2000), (Bytes{0x21, 0x00, 0x00, 0x00}));
  WriteAll(fd_, {0x12, 0x03, 0x04, 0x00, 0x03, 0x04, 0x13, 0xFF});
  EXPECT_EQ(ReadN(fd_, 4, 2000), (Bytes{0x21, 0x00, 0x00, 0x00}));
  WriteAll(fd_, {0x12, 0x02, 0x02, 0x00, 0x0D, 0x0A});
  EXPECT_EQ(ReadN(fd_, 5, 2000), (Bytes{0x21, 0x00, 0x01, 0x00, 0x0D}));
  WriteAll(fd_, {0x12, 0x02, 0x02, 0x00, 0x03, 0x04});
  EXPECT_EQ(ReadN(fd_, 5, 2000), (Bytes{0x21, 0x00, 0x01, 0x00, 0x13}));
  EXPECT_EQ(server_.WithEmulator([](HubEmulator& e) { return e.Register(0x0A0D); }), 0x0D);
  EXPECT_GT(traced_.load(), 0);
}

TEST_F(PtyServerTest, ReceiveTimeOutRunsOnTheServerClock) {
  WriteAll(fd_, {0x12, 0x02, 0x02, 0x00, 0x01});
  const Bytes r = ReadN(fd_, 4, 2000);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], 0x01);
  const Bytes body = ReadN(fd_, r[2] | (r[3] << 8), 2000);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 21), "HubHostInterfaceErr.1");
}

TEST_F(PtyServerTest, DelayedReplyArrivesLateAndFaultsChangeWhileRunning) {
  server_.WithEmulator([](HubEmulator& e) { e.AddFault(*ParseFault("delay=150")); });
  const auto t0 = Clock::now();
  WriteAll(fd_, {0x12, 122, 0x00, 0x00});
  EXPECT_EQ(ReadN(fd_, 8, 3000), (Bytes{0x21, 0x00, 0x04, 0x00, 'H', 'u', 'b', 0}));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140));
}

TEST_F(PtyServerTest, ServesAHostThatReopensThePort) {
  ::close(fd_);
  fd_ = ::open(server_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd_, 0);
  WriteAll(fd_, {0x12, 121, 0x00, 0x00});
  EXPECT_EQ(ReadN(fd_, 12, 2000), (Bytes{0x21, 0x00, 0x08, 0x00, 'Q', 'X', '4', '0', '3', '1', 'X', 0}));
}

TEST(PtyServer, StopIsPromptAndIdempotent) {
  PtyServer s;
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.SlavePath().rfind("/dev/pts/", 0), 0u);
  const auto t0 = Clock::now();
  s.Stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  s.Stop();
}

}  // namespace
}  // namespace vantro::emu
