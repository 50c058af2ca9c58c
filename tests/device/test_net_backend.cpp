// The net backend against small servers of the test's own on localhost:
// listing, refusal, silence, name resolution with a bound, the telnet
// stream (negotiation, escapes and sequences cut anywhere), and the open
// diagnosis of servers that take a connection and then refuse it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "VantroDev.h"
#include "VantroDll.h"
#include "device/backend.hpp"
#include "device/ftd2xx.hpp"
#include "device/backends/net/net_detail.hpp"

namespace {

using namespace vantro::ftdi;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, SE = 240, NOP = 241;

// A socket on 127.0.0.1 (TCP listening, or UDP), port chosen by the system.
struct LocalSocket {
  explicit LocalSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LocalSocket() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Reads what the peer sent until `want` bytes have come or timeoutMs passed.
Bytes ReadFor(int fd, std::size_t want, int timeoutMs) {
  Bytes got;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// A listening socket whose queue is full: the kernel drops every further
// SYN, so a connect to it gets no answer at all (as from a machine that is
// off), yet nothing leaves this machine.
struct BlackHole {
  BlackHole() : server(SOCK_STREAM) {
    ::listen(server.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(server.port));
    for (int i = 0; i < 8 && !full; ++i) {  // the queue holds one or two
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      full = ::poll(&p, 1, 200) == 0;  // no SYN-ACK: the queue is full
    }
  }
  ~BlackHole() {
    for (const int c : fillers) ::close(c);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  LocalSocket server;
  std::vector<int> fillers;
  bool full = false;
};

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

void SendPiece(int fd, const Bytes& b) {
  ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each piece its own segment
}

class NetBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VANTRO_BACKENDS", "net", 1); }
  void TearDown() override {
    unsetenv("VANTRO_BACKENDS");
    unsetenv("VANTRO_SERIAL_PORTS");
    net::SetNameServersForTesting("");
  }
  // Lists `ports` and opens entry 0.
  FT_STATUS Open(const std::string& ports, FT_HANDLE* h) {
    setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
    DWORD n = 0;
    if (const FT_STATUS s = FT_CreateDeviceInfoList(&n); s != FT_OK) return s;
    return n == 0 ? FT_DEVICE_NOT_FOUND : FT_Open(0, h);
  }
};

TEST_F(NetBackendTest, RemoteEntriesAreListedOnlyWithNet) {
  const std::string ports = "tcp://127.0.0.1:1|1|a;/dev/null|2|b;rfc2217://[::1]:2|3|c;tcp://localhost:3|4|d";
  setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
  for (const char* backends : {"serial", ""}) {  // "" is the default
    setenv("VANTRO_BACKENDS", backends, 1);
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK) << backends;
    for (const DeviceEntry& e : LastDeviceList()) EXPECT_NE(e.backend, "net") << backends;
  }
  setenv("VANTRO_BACKENDS", "net", 1);
  DWORD n = 0;
  ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  ASSERT_EQ(n, 3u);
  const auto list = LastDeviceList();
  EXPECT_EQ(list[0].location, "tcp://127.0.0.1:1");
  EXPECT_EQ(list[1].location, "rfc2217://[::1]:2");
  EXPECT_EQ(list[2].location, "tcp://localhost:3");
  EXPECT_EQ(list[2].id, 4u);
  EXPECT_EQ(list[2].description, "d");
  EXPECT_EQ(list[2].backend, "net");

  // A malformed remote entry fails the listing for every backend.
  setenv("VANTRO_SERIAL_PORTS", "tcp://127.0.0.1:0|1|a;/dev/null|2|b", 1);
  for (const char* backends : {"net", "serial"}) {
    setenv("VANTRO_BACKENDS", backends, 1);
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_INVALID_PARAMETER) << backends;
  }
  // and so the open, with a clear error.
  EI_ID ei = EiOpen(nullptr, 0);
  EXPECT_EQ(HubOpen(nullptr, 0, ei), nullptr);
  EXPECT_STREQ(EiGetMsg(ei), "FT_CreateDeviceInfoList() returned error status 6.");
  EiClose(ei);
}

TEST_F(NetBackendTest, NobodyListeningIsRefusedAtOnce) {
  int port;
  {
    LocalSocket gone(SOCK_STREAM);
    port = gone.port;
  }
  for (const char* scheme : {"tcp://", "rfc2217://"}) {
    FT_HANDLE h = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(Open(std::string(scheme) + "127.0.0.1:" + std::to_string(port) + "|1|x", &h), FT_DEVICE_NOT_OPENED);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(net::kOpenBudgetMs));
  }
}

// A server that accepts (the kernel does, from its backlog) and never says
// a word: a raw port opens and its reads time out short; a telnet open
// gives up at its bound.
TEST_F(NetBackendTest, SilentServer) {
  LocalSocket server(SOCK_STREAM);
  const std::string where = "127.0.0.1:" + std::to_string(server.port) + "|1|x";
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open("tcp://" + where, &h), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
  std::uint8_t buf[4];
  DWORD done = 99;
  EXPECT_EQ(FT_Read(h, buf, sizeof buf, &done), FT_OK);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FT_Close(h), FT_OK);

  const auto start = Clock::now();
  EXPECT_EQ(Open("rfc2217://" + where, &h), FT_DEVICE_NOT_OPENED);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(net::kOpenBudgetMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(net::kOpenBudgetMs + 1000));
}

TEST_F(NetBackendTest, NamesResolveWithABound) {
  LocalSocket server(SOCK_STREAM);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open("tcp://localhost:" + std::to_string(server.port) + "|1|x", &h), FT_OK);  // from /etc/hosts
  EXPECT_EQ(FT_Close(h), FT_OK);

  // A name server that never answers: the open ends at its bound.
  LocalSocket dns(SOCK_DGRAM);
  net::SetNameServersForTesting("127.0.0.1:" + std::to_string(dns.port));
  const auto start = Clock::now();
  EXPECT_NE(Open("tcp://hub-7.lab.example:4000|1|x", &h), FT_OK);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(net::kOpenBudgetMs + 1000));
}

TEST_F(NetBackendTest, Ipv6Loopback) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  FT_HANDLE h = nullptr;
  const FT_STATUS opened = Open("tcp://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "|1|x", &h);
  ::close(fd);
  ASSERT_EQ(opened, FT_OK);
  EXPECT_EQ(FT_Close(h), FT_OK);
}

// The telnet stream cut at every awkward place: the client answers what it
// is asked, drops what came before the purge answer, removes escapes and
// commands from the data and escapes 0xFF in what it sends.
TEST_F(NetBackendTest, TelnetStream) {
  LocalSocket server(SOCK_STREAM);
  Bytes fromClient;
  std::thread peer([&] {
    pollfd p{server.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int c = ::accept(server.fd, nullptr, nullptr);
    SendPiece(c, {IAC, DO, 44, IAC});  // COM-PORT asked for, then a command cut in two
    SendPiece(c, {WILL, 1});           // WILL ECHO: must be refused
    fromClient = ReadFor(c, 1 << 16, 300);
    SendPiece(c, {'o', 'l', 'd', IAC, IAC});  // from before the purge: dropped
    SendPiece(c, {IAC, SB, 44, 112});         // the purge answer, in pieces
    SendPiece(c, {3, IAC});
    SendPiece(c, {SE, 'A', IAC});
    SendPiece(c, {IAC, 'B', IAC, NOP, IAC, SB});
    SendPiece(c, Bytes(40, 'z'));  // a subnegotiation we do not know, ignored
    SendPiece(c, {IAC, IAC, IAC, SE, 'C'});
    const Bytes more = ReadFor(c, 7, 2000);
    fromClient.insert(fromClient.end(), more.begin(), more.end());
    ReadFor(c, 1, 2000);  // until the client closes
    ::close(c);
  });
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open("rfc2217://127.0.0.1:" + std::to_string(server.port) + "|1|x", &h), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
  std::uint8_t buf[4] = {};
  DWORD done = 0;
  EXPECT_EQ(FT_Read(h, buf, sizeof buf, &done), FT_OK);
  EXPECT_EQ(Bytes(buf, buf + done), (Bytes{'A', 0xFF, 'B', 'C'}));
  const std::uint8_t out[3] = {0xFF, 'x', 0xFF};
  EXPECT_EQ(FT_Write(h, out, sizeof out, &done), FT_OK);
  EXPECT_EQ(done, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(FT_Close(h), FT_OK);
  peer.join();
  EXPECT_TRUE(Contains(fromClient, {IAC, WILL, 44}));
  EXPECT_TRUE(Contains(fromClient, {IAC, DONT, 1}));
  EXPECT_TRUE(Contains(fromClient, {IAC, SB, 44, 12, 3, IAC, SE}));
  EXPECT_TRUE(Contains(fromClient, {IAC, IAC, 'x', IAC, IAC}));
}

// A telnet server that agrees to COM-PORT and answers purges, but never
// answers a flow-control request.
class NoFlowAnswerPeer {
 public:
  NoFlowAnswerPeer() : server_(SOCK_STREAM) {
    thread_ = std::thread([this] {
      const auto end = Clock::now() + std::chrono::seconds(30);  // bound for a test that went wrong
      int c = -1;
      while (!stop_ && c < 0 && Clock::now() < end) {
        pollfd p{server_.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) c = ::accept(server_.fd, nullptr, nullptr);
      }
      if (c < 0) return;
      const Bytes agree = {IAC, DO, 44};
      (void)::send(c, agree.data(), agree.size(), MSG_NOSIGNAL);
      Bytes got;
      while (!stop_ && Clock::now() < end) {
        const Bytes more = ReadFor(c, 1, 20);
        got.insert(got.end(), more.begin(), more.end());
        for (const std::uint8_t mask : {1, 2, 3}) {
          const Bytes purge = {IAC, SB, 44, 12, mask, IAC, SE};
          const auto at = std::search(got.begin(), got.end(), purge.begin(), purge.end());
          if (at == got.end()) continue;
          got.erase(at, at + static_cast<std::ptrdiff_t>(purge.size()));
          const Bytes answer = {IAC, SB, 44, 112, mask, IAC, SE};
          (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    });
  }
  ~NoFlowAnswerPeer() {
    stop_ = true;
    thread_.join();
  }
  NoFlowAnswerPeer(const NoFlowAnswerPeer&) = delete;
  NoFlowAnswerPeer& operator=(const NoFlowAnswerPeer&) = delete;
  int Port() const { return server_.port; }

 private:
  LocalSocket server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Eight remote entries that never answer (four whose connect gets no reply,
// four that accept and never negotiate telnet) and, last, one that opens
// but never answers the flow-control request: one PComOpen tries them all
// within the listing's one open bound, not one bound each, so the
// device-list lock is not held for long.
TEST_F(NetBackendTest, OpenOfManyUnreachableEntriesIsBoundedAsAWhole) {
  std::vector<std::unique_ptr<BlackHole>> holes;
  std::vector<std::unique_ptr<LocalSocket>> silent;
  std::string ports;
  for (int i = 0; i < 4; ++i) {
    holes.push_back(std::make_unique<BlackHole>());
    ASSERT_TRUE(holes.back()->full) << "the kernel kept accepting connections";
    silent.push_back(std::make_unique<LocalSocket>(SOCK_STREAM));
    ports += (i % 2 == 0 ? "tcp://" : "rfc2217://") + std::string("127.0.0.1:") +
             std::to_string(holes.back()->server.port) + "|3A170C42|QX4031X Hub;";
    ports += "rfc2217://127.0.0.1:" + std::to_string(silent.back()->port) + "|3A170C42|QX4031X Hub;";
  }
  NoFlowAnswerPeer last;
  ports += "rfc2217://127.0.0.1:" + std::to_string(last.Port()) + "|3A170C42|QX4031X Hub";
  setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
  EI_ID ei = EiOpen(nullptr, 0);
  PCOM_SPECS specs;
  PComInitSpecs(&specs, sizeof specs);
  specs.usbId = 0x3A170C42;
  specs.devType = "QX4031X Hub";
  const auto start = Clock::now();
  EXPECT_EQ(PComOpen(&specs, sizeof specs, ei), nullptr);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(EiErrIs(ei, "PComLibErr.FailedFtSetFlowControl"), 1) << EiGetMsg(ei);
  EiClose(ei);
  std::printf("eight unreachable remote entries and no flow-control answer: PComOpen took %lld ms\n",
              static_cast<long long>(tookMs));
  EXPECT_LT(tookMs, net::kOpenBudgetMs + 2000);  // a loaded machine's slack
}

// A server that takes one connection, writes `says`, and then closes it
// (with a reset when `reset`), or keeps it open (and with `flood` writes
// without end) until the peer goes or 5 s pass.
class ScriptedServer {
 public:
  enum class Then { kClose, kReset, kKeepOpen, kFlood };
  ScriptedServer(Bytes says, Then then) : server_(SOCK_STREAM) {
    thread_ = std::thread([this, says = std::move(says), then] {
      pollfd p{server_.fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int c = ::accept(server_.fd, nullptr, nullptr);
      if (c < 0) return;
      if (!says.empty()) (void)::send(c, says.data(), says.size(), MSG_NOSIGNAL);
      const auto end = Clock::now() + std::chrono::seconds(5);
      const Bytes chunk(4096, 'A');
      while ((then == Then::kKeepOpen || then == Then::kFlood) && Clock::now() < end && !stop_) {
        if (then == Then::kFlood && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          break;
        }
        pollfd q{c, POLLIN, 0};
        std::uint8_t b[256];
        if (::poll(&q, 1, 10) > 0 && ::recv(c, b, sizeof b, MSG_DONTWAIT) == 0) break;  // the peer went
      }
      if (then == Then::kReset) {
        const linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(c);
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int Port() const { return server_.port; }

 private:
  LocalSocket server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The diagnosis of entry 0 of a listing of `ports`.
VDEV_DIAGNOSIS DiagnoseFirst(const std::string& ports) {
  setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
  VDEV_DIAGNOSIS d{};
  VDEV_LIST list = nullptr;
  std::uint32_t n = 0;
  EXPECT_EQ(VDevListCreate(&list, &n), VDEV_OK);
  if (n != 0) {
    EXPECT_EQ(VDevListDiagnose(list, 0, &d, sizeof d), VDEV_OK);
  }
  VDevListFree(list);
  return d;
}

// What the diagnosis makes of a server that takes the connection: its
// words are bounded, escaped and read within the diagnosis' wait, telnet
// commands are not words, and a reset is a close.
TEST_F(NetBackendTest, DiagnosisOfServersThatTakeTheConnection) {
  using Then = ScriptedServer::Then;
  const Bytes telnetBusy = [] {
    Bytes b = {IAC, WILL, 3, IAC, DO, 3, IAC, SB, 44, 105, 3, IAC, SE};
    const Bytes text = B("Port already in use\r\n");
    b.insert(b.end(), text.begin(), text.end());
    return b;
  }();
  const std::string longText(5000, 'x');
  struct Case {
    const char* name;
    const char* scheme;
    Bytes says;
    Then then;
    std::uint32_t problem;
    const char* kind;
    std::string said;     // serverSaid exactly
    const char* detail;   // in detail
  } cases[] = {
      {"closed without a word", "tcp://", {}, Then::kClose, VDEV_PROBLEM_REMOTE_CLOSED, "remote-closed", "",
       "the server closed the connection without a word"},
      {"reset without a word", "tcp://", {}, Then::kReset, VDEV_PROBLEM_REMOTE_CLOSED, "remote-closed", "",
       "without a word"},
      {"busy", "tcp://", B("Port already in use\r\n"), Then::kClose, VDEV_PROBLEM_REMOTE_BUSY, "remote-busy",
       "Port already in use", "the port is in use by another client (the server said \"Port already in use\")"},
      {"busy, after telnet commands", "rfc2217://", telnetBusy, Then::kClose, VDEV_PROBLEM_REMOTE_BUSY,
       "remote-busy", "Port already in use", "in use by another client"},
      {"another reason", "tcp://", B("Go away\n"), Then::kReset, VDEV_PROBLEM_REMOTE_REJECTED, "remote-rejected",
       "Go away", "the server took the connection and closed it (the server said \"Go away\")"},
      {"control bytes and non-ASCII", "tcp://", B("\x1b[2J\xff\xfe\"bad\0\r\n"), Then::kClose,
       VDEV_PROBLEM_REMOTE_REJECTED, "remote-rejected", "\\x1b[2J\\xff\\xfe\"bad", "\\x1b[2J"},
      {"long", "tcp://", B(longText), Then::kClose, VDEV_PROBLEM_REMOTE_REJECTED, "remote-rejected",
       std::string(120, 'x') + "...", "xxx..."},
      {"words, then open", "tcp://", B("Welcome\r\n"), Then::kKeepOpen, VDEV_PROBLEM_CANNOT_OPEN, "remote-accepts",
       "Welcome", "keeps it open (the server said \"Welcome\")"},
      {"silent, open", "rfc2217://", {IAC, WILL, 3}, Then::kKeepOpen, VDEV_PROBLEM_CANNOT_OPEN, "remote-accepts", "",
       "the port is free now"},
      {"flood", "tcp://", {}, Then::kFlood, VDEV_PROBLEM_CANNOT_OPEN, "remote-accepts",
       std::string(120, 'A') + "...", "keeps it open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.says, c.then);
    const auto start = Clock::now();
    const VDEV_DIAGNOSIS d = DiagnoseFirst(c.scheme + std::string("127.0.0.1:") + std::to_string(server.Port()) +
                                           "|3A170C42|QX4031X Hub");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));  // its wait is at most 1.5 s
    EXPECT_EQ(d.problem, c.problem) << d.detail;
    EXPECT_STREQ(d.problemName, c.kind);
    EXPECT_EQ(std::string(d.serverSaid), c.said);
    EXPECT_NE(std::string(d.detail).find(c.detail), std::string::npos) << d.detail;
    EXPECT_NE(d.fix[0], '\0');
    for (const char* text : {d.detail, d.serverSaid, d.fix})
      for (const char* p = text; *p != '\0'; ++p) EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << text;
  }
}

// No server: nothing listening is told from no answer, each within the
// diagnosis' bound.
TEST_F(NetBackendTest, DiagnosisOfServersThatDoNotTakeIt) {
  int gone;
  {
    LocalSocket s(SOCK_STREAM);
    gone = s.port;
  }
  BlackHole hole;
  ASSERT_TRUE(hole.full) << "the kernel kept accepting connections";
  const struct {
    int port;
    std::uint32_t problem;
    const char* detail;
  } cases[] = {
      {gone, VDEV_PROBLEM_REMOTE_REFUSED, "nothing listens there (connection refused)"},
      {hole.server.port, VDEV_PROBLEM_REMOTE_UNREACHABLE, "the host does not answer (no reply within 1000 ms)"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const VDEV_DIAGNOSIS d = DiagnoseFirst("tcp://127.0.0.1:" + std::to_string(c.port) + "|3A170C42|QX4031X Hub");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(d.problem, c.problem) << d.detail;
    EXPECT_STREQ(d.detail, c.detail);
    EXPECT_STREQ(d.serverSaid, "");
  }
}

}  // namespace
