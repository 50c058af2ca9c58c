// The telnet decoder on its own (every case also cut at every byte), and a
// hostile telnet server in front of the emulated hub: a protocol error
// fails that call with FailedFtRead at once, not at its time-out, and the
// calls after it work on the same connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VantroDll.h"
#include "device/backends/net/telnet.hpp"
#include "emulator/hub_emulator.hpp"

namespace {

using namespace vantro::ftdi::telnet;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Sink final : ReplySink {
  bool Queue(const std::uint8_t* bytes, std::size_t n) noexcept override {
    out.insert(out.end(), bytes, bytes + n);
    return true;
  }
  Bytes out;
};

struct Case {
  const char* name;
  Bytes in;
  Bytes data;            // decoded data
  Error error;           // at the last byte of `in`
  Bytes replies = {};    // what the decoder answers
  int controlAnswer = -1;
  unsigned purgesOwed = 0;  // one purge request went out first
};

Bytes Sb(std::size_t len) {
  Bytes b = {kIac, kSb, kOptComPort};
  b.resize(3 + len - 1, 'x');  // the option byte counts
  return b;
}

std::vector<Case> Cases() {
  std::vector<Case> c = {
      {"data and escapes", {'A', kIac, kIac, 'B', kIac, kNop, kIac, 249, 'C'}, {'A', 0xFF, 'B', 'C'}, Error::kNone},
      {"options refused once", {kIac, kDo, 1, kIac, kWill, 1, kIac, kDo, 1}, {}, Error::kNone,
       {kIac, kWont, 1, kIac, kDont, 1}},
      {"options taken", {kIac, kDo, kOptComPort, kIac, kWill, kOptBinary}, {}, Error::kNone,
       {kIac, kWill, kOptComPort, kIac, kDo, kOptBinary}},
      {"set-control answer with an escape", {kIac, kSb, kOptComPort, 105, kIac, kIac, kIac, kSe, 'z'}, {'z'},
       Error::kNone, {}, 0xFF},
      {"data before the purge answer dropped", {'o', kIac, kSb, kOptComPort, 112, 1, kIac, kSe, 'n'}, {'n'},
       Error::kNone, {}, -1, 1},
      {"bare IAC in data", {'a', kIac, 'x'}, {'a'}, Error::kBareIac},
      {"bare IAC in a subnegotiation", {kIac, kSb, kOptComPort, 'q', kIac, 7}, {}, Error::kBareIac},
      {"IAC SB without SE past the bound", Sb(kMaxSubnegotiation + 1), {}, Error::kLongSubnegotiation},
  };
  Bytes longest = Sb(kMaxSubnegotiation);
  longest.insert(longest.end(), {kIac, kSe, 'k'});
  c.push_back({"longest subnegotiation taken", longest, {'k'}, Error::kNone});
  return c;
}

// Fed whole and in two pieces cut at every byte: the same data, replies,
// answers and error; and after an error the decoder starts afresh.
TEST(TelnetDecoder, CasesCutAnywhere) {
  for (const Case& c : Cases()) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      Decoder d;
      if (c.purgesOwed != 0) d.PurgeSent();
      Sink sink;
      Bytes data(c.in.size() + 8);
      std::size_t got = 0;
      Error error = Error::kNone;
      std::size_t usedTotal = 0;
      for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, c.in.size()}}) {
        if (error != Error::kNone) break;
        const Decoder::Result r = d.Decode(c.in.data() + from, to - from, data.data() + got, sink);
        got += r.data;
        usedTotal += r.used;
        error = r.error;
      }
      EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got)), c.data);
      EXPECT_EQ(error, c.error) << ErrorName(error);
      EXPECT_EQ(usedTotal, c.in.size());  // the error is the last byte of each case
      EXPECT_EQ(sink.out, c.replies);
      EXPECT_EQ(d.ControlAnswer(), c.controlAnswer);
      EXPECT_EQ(d.PurgesOwed(), 0u);
      // Decodes cleanly from here (after an error too).
      const Bytes next = {'o', 'k', kIac, kIac};
      std::uint8_t out[8];
      const Decoder::Result r = d.Decode(next.data(), next.size(), out, sink);
      EXPECT_EQ(r.error, Error::kNone);
      EXPECT_EQ(Bytes(out, out + r.data), (Bytes{'o', 'k', 0xFF}));
    }
  }
}

// ---- a hostile telnet server in front of the emulated hub ----

// Serves one connection: answers the telnet negotiation, purges and
// set-control as a COM-PORT server does, passes data to the emulator and
// its replies back, escaped. Before the reply that follows Arm(), it sends
// the armed bytes.
class TelnetHub {
 public:
  TelnetHub() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0) {
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TelnetHub() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  TelnetHub(const TelnetHub&) = delete;
  TelnetHub& operator=(const TelnetHub&) = delete;

  int Port() const { return port_; }
  void Arm(Bytes b) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = std::move(b);
  }

 private:
  static std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }

  void Serve() {
    const auto end = Clock::now() + std::chrono::seconds(60);  // bound for a test that went wrong
    int c = -1;
    while (!stop_ && c < 0 && Clock::now() < end) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) c = ::accept(listen_, nullptr, nullptr);
    }
    if (c < 0) return;
    Send(c, {kIac, kDo, kOptComPort, kIac, kWill, kOptBinary, kIac, kWill, kOptSga});
    vantro::emu::HubEmulator hub;
    int state = 0;
    Bytes sb;
    while (!stop_ && Clock::now() < end) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        std::uint8_t buf[1024];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        Bytes data;
        for (ssize_t i = 0; i < n; ++i) {
          const std::uint8_t b = buf[i];
          if (state == 0) {
            if (b == kIac) {
              state = 1;
            } else {
              data.push_back(b);
            }
          } else if (state == 1) {
            state = b == kIac ? 0 : b == kSb ? 3 : 2;
            if (b == kIac) data.push_back(b);
            sb.clear();
          } else if (state == 2) {
            state = 0;  // an option: we have offered what we want
          } else if (state == 3) {
            if (b == kIac) {
              state = 4;
            } else {
              sb.push_back(b);
            }
          } else {
            state = 0;
            if (b == kSe && sb.size() >= 3) {
              Send(c, {kIac, kSb, kOptComPort, static_cast<std::uint8_t>(sb[1] + kAnswer), sb[2], kIac, kSe});
            }
          }
        }
        if (!data.empty()) hub.Receive(data.data(), data.size(), NowMs());
      }
      std::vector<std::uint8_t> out;
      hub.Poll(NowMs(), out);
      if (out.empty()) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_.empty()) Send(c, armed_);
        armed_.clear();
      }
      Bytes escaped;
      for (const std::uint8_t b : out) {
        escaped.push_back(b);
        if (b == kIac) escaped.push_back(b);
      }
      Send(c, escaped);
    }
    ::close(c);
  }

  static void Send(int fd, const Bytes& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Bytes armed_;
  std::thread thread_;
};

// Each protocol error fails the call that meets it with FailedFtRead (an
// I/O error, 4) well before its time-out; the next calls on the same
// connection get their own replies.
TEST(TelnetHostilePeer, ProtocolErrorFailsTheCallAndTheLinkRecovers) {
  struct Hostile {
    const char* name;
    Bytes bytes;
  };
  Bytes longSb = {kIac, kSb, kOptComPort};
  longSb.resize(200, 'x');
  const std::vector<Hostile> cases = {
      {"bare IAC", {'j', kIac, 'k'}},
      {"bare IAC in a subnegotiation", {kIac, kSb, kOptComPort, 1, kIac, 'k'}},
      {"IAC SB with no SE", longSb},
  };
  TelnetHub peer;
  ASSERT_NE(peer.Port(), 0);
  setenv("VANTRO_BACKENDS", "net", 1);
  const std::string entry = "rfc2217://127.0.0.1:" + std::to_string(peer.Port()) + "|3A170C42|QX4031X Hub";
  setenv("VANTRO_SERIAL_PORTS", entry.c_str(), 1);
  EI_ID ei = EiOpen(nullptr, 0);
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  PCOM_ID com = PComOpen(&specs, sizeof specs, ei);
  ASSERT_NE(com, nullptr) << EiGetMsg(ei);
  const std::uint8_t write[4] = {0x34, 0x12, 0xAB, 0};  // address, value, pad
  ASSERT_EQ(PComCmdAndReplyT(com, 2, 3, write, sizeof write, nullptr, 0, 1000, ei), 0) << EiGetMsg(ei);
  const std::uint8_t reg[2] = {0x34, 0x12};
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    peer.Arm(h.bytes);
    std::uint8_t value = 0;
    const auto start = Clock::now();
    EXPECT_EQ(PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 3000, ei), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(EiErrIs(ei, "PComLibErr.FailedFtRead"), 1) << EiGetMsg(ei);
    EXPECT_STREQ(EiGetArgs(ei), "4");
    for (int i = 0; i < 3; ++i) {
      value = 0;
      ASSERT_EQ(PComCmdAndReplyT(com, 2, 2, reg, sizeof reg, &value, 1, 1000, ei), 0) << EiGetMsg(ei);
      EXPECT_EQ(value, 0xAB);
    }
  }
  EXPECT_EQ(PComClose(com, ei), 0);
  EiClose(ei);
  unsetenv("VANTRO_SERIAL_PORTS");
  unsetenv("VANTRO_BACKENDS");
}

}  // namespace
