// Net backend: a remote port served over TCP (ser2net, for one), as raw
// bytes or as telnet with the COM-PORT option. Entries come from
// VANTRO_SERIAL_PORTS; nothing is found by itself, and nothing listens.
//
// No call waits without a bound: the open's name resolution, connect and
// negotiation share one deadline, and name resolution runs in this thread
// (c-ares, driven by poll), since the library starts no threads.
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>  // SIOCOUTQ
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device/backend_table.hpp"
#include "device/os/deadline.hpp"
#include "device/backends/net/net_detail.hpp"
#include "device/backends/net/telnet.hpp"
#include "device/open_budget.hpp"
#include "device/settings.hpp"

namespace vantro::ftdi {
namespace net {
namespace {

struct TestServers {
  std::mutex mutex;
  std::string csv;
};

TestServers& Servers() {
  static TestServers servers;
  return servers;
}

}  // namespace

void SetNameServersForTesting(std::string csv) {
  TestServers& s = Servers();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.csv = std::move(csv);
}

}  // namespace net

namespace {

using settings::RemotePort;
using settings::Transport;

constexpr std::size_t kMaxAddresses = 16;

using namespace telnet;  // commands and options

// ---- name resolution ------------------------------------------------------

struct Address {
  sockaddr_storage storage;
  socklen_t length;
};

bool AresReady() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

struct Lookup {
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<Address>* out;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) noexcept {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (ares_addrinfo_node* n = result->nodes; n != nullptr && lookup->out->size() < kMaxAddresses;
         n = n->ai_next) {
      if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addr == nullptr ||
          n->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      Address a{};
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.length = static_cast<socklen_t>(n->ai_addrlen);
      lookup->out->push_back(a);  // room reserved by the caller
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

struct ChannelGuard {
  ares_channel channel = nullptr;
  ~ChannelGuard() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// Resolves a name within the deadline: c-ares's sockets are polled here, and
// the lookup is cancelled when the deadline passes.
FT_STATUS Resolve(const RemotePort& remote, const Deadline& deadline, std::vector<Address>& out) {
  if (!AresReady()) return FT_DEVICE_NOT_OPENED;
  ares_options options{};
  options.timeout = 500;  // per try, ms; the deadline bounds the whole
  options.tries = 2;
  ChannelGuard guard;
  if (ares_init_options(&guard.channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    return FT_DEVICE_NOT_OPENED;
  }
  {
    net::TestServers& s = net::Servers();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.csv.empty() && ares_set_servers_ports_csv(guard.channel, s.csv.c_str()) != ARES_SUCCESS) {
      return FT_DEVICE_NOT_OPENED;
    }
  }
  out.reserve(kMaxAddresses);
  Lookup lookup;
  lookup.out = &out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(remote.port);
  ares_getaddrinfo(guard.channel, remote.host.c_str(), port.c_str(), &hints, &OnAddrInfo, &lookup);
  while (!lookup.done) {
    const int leftMs = deadline.PollMs();
    if (leftMs == 0) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(guard.channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) pfds[n++] = pollfd{socks[i], events, 0};
    }
    timeval max{leftMs / 1000, (leftMs % 1000) * 1000};
    timeval tv{};
    const timeval* next = ares_timeout(guard.channel, &max, &tv);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int r = ::poll(pfds, n, waitMs);
    if (r < 0 && errno != EINTR) break;
    bool any = false;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      any = true;
      const bool readable = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (pfds[i].revents & POLLOUT) != 0;
      ares_process_fd(guard.channel, readable ? pfds[i].fd : ARES_SOCKET_BAD,
                      writable ? pfds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(guard.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
  if (!lookup.done) return FT_DEVICE_NOT_OPENED;  // the guard cancels it
  if (lookup.status != ARES_SUCCESS || out.empty()) return FT_DEVICE_NOT_FOUND;
  return FT_OK;
}

FT_STATUS NumericAddress(const RemotePort& remote, std::vector<Address>& out) {
  Address a{};
  if (remote.host.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(remote.port);
    if (::inet_pton(AF_INET6, remote.host.c_str(), &sa->sin6_addr) != 1) return FT_DEVICE_NOT_FOUND;
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(remote.port);
    if (::inet_pton(AF_INET, remote.host.c_str(), &sa->sin_addr) != 1) return FT_DEVICE_NOT_FOUND;
    a.length = sizeof(sockaddr_in);
  }
  out.push_back(a);
  return FT_OK;
}

// ---- connect --------------------------------------------------------------

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// A connected, non-blocking socket, or -1 when this address refuses, is
// unreachable or does not answer before the deadline (*why: the errno,
// ETIMEDOUT for no answer).
int Connect(const Address& a, const Deadline& deadline, int* why = nullptr) {
  int ignored = 0;
  int& err = why != nullptr ? *why : ignored;
  FdGuard s{::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return err = errno, -1;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return err = errno, -1;
    for (;;) {
      const int leftMs = deadline.PollMs();
      if (leftMs == 0) return err = ETIMEDOUT, -1;
      pollfd p{s.fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, leftMs);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return err = errno, -1;
    }
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return err = errno, -1;
    if (err != 0) return -1;
  }
  const int one = 1;
  // Packets are small and wait for their answer: no coalescing delay.
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server machine that vanished without closing shows at last.
  ::setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return s.Release();
}

// ---- the port -------------------------------------------------------------

class NetPort final : public Port, private ReplySink {
 public:
  // `budget`: the listing's, which the first SetFlowControl's wait for the
  // server's answer is charged to (the last step of an open).
  NetPort(int fd, Transport transport, std::shared_ptr<OpenBudget> budget) noexcept
      : fd_(fd), telnet_(transport == Transport::kRfc2217), budget_(std::move(budget)) {}
  ~NetPort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  NetPort(const NetPort&) = delete;
  NetPort& operator=(const NetPort&) = delete;

  // Telnet open: our options offered, the server's COM-PORT agreement, and a
  // purge of both directions answered. Everything that arrives before that
  // answer is from before this open and is dropped.
  FT_STATUS Negotiate(const Deadline& deadline) {
    decoder_.Offer(*this);  // the queue is empty: it fits
    bool purgeSent = false;
    while (!purgeSent || decoder_.PurgesOwed() != 0) {
      if (decoder_.ComPortRefused()) return FT_DEVICE_NOT_OPENED;
      if (decoder_.ComPortAgreed() && !purgeSent && Control({kIac, kSb, kOptComPort, kPurgeData, 3, kIac, kSe})) {
        inPos_ = inLen_ = 0;
        owedSince_ = Deadline::Clock::now();
        decoder_.PurgeSent();
        purgeSent = true;
      }
      const int waitMs = deadline.PollMs();
      if (waitMs == 0) return FT_DEVICE_NOT_OPENED;
      // A protocol error here fails the open; the next open starts afresh.
      if (FlushControl(waitMs) != FT_OK || Pump(outLen_ == 0 ? waitMs : 0) != FT_OK) return FT_DEVICE_NOT_OPENED;
    }
    purgeAnswered_ = true;
    return FT_OK;
  }

  // As after Negotiate, for tests and the fuzzer that script the server.
  void AssumeNegotiated() noexcept {
    decoder_.AssumeNegotiated();
    purgeAnswered_ = true;
  }
  void SetControlWaitForTesting(DWORD ms) noexcept { controlWaitMs_ = ms; }
  void SetAnswerExpiryForTesting(DWORD ms) noexcept { answerExpiryMs_ = ms; }

  FT_STATUS Read(void* buffer, DWORD count, DWORD* done) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    auto* p = static_cast<std::uint8_t*>(buffer);
    return TransferUntil(readMs_, count, done, [&](DWORD off, int waitMs) -> StepResult {
      if (const DWORD took = Take(p + off, count - off); took != 0) return {FT_OK, took};
      if (const FT_STATUS s = Pump(waitMs); s != FT_OK) return {s, 0};
      return {FT_OK, Take(p + off, count - off)};
    });
  }

  FT_STATUS Write(const void* buffer, DWORD count, DWORD* done) noexcept override {
    return WriteOne(static_cast<const std::uint8_t*>(buffer), count, false, writeMs_, done);
  }

  // Every piece but the last waits in the kernel for the next (MSG_MORE):
  // a command's header and payload leave in one segment.
  FT_STATUS WritePieces(const Piece* pieces, unsigned n, DWORD* done) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    *done = 0;
    const Deadline deadline(writeMs_);
    for (unsigned i = 0; i < n; ++i) {
      DWORD moved = 0;
      const DWORD left = static_cast<DWORD>(deadline.RemainingMs() > 0xFFFFFFFFu ? 0xFFFFFFFFu : deadline.RemainingMs());
      const FT_STATUS s = WriteOne(static_cast<const std::uint8_t*>(pieces[i].data), pieces[i].size, i + 1 < n,
                                   i == 0 ? writeMs_ : left, &moved);
      *done += moved;
      if (s != FT_OK || moved < pieces[i].size) return s;
    }
    return FT_OK;
  }

  DWORD Buffered() const noexcept override { return static_cast<DWORD>(inLen_ - inPos_); }
  int WaitDescriptor() const noexcept override { return fd_; }

  FT_STATUS WriteOne(const std::uint8_t* p, DWORD count, bool more, DWORD ms, DWORD* done) noexcept {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    return TransferUntil(ms, count, done, [&](DWORD off, int waitMs) -> StepResult {
      if (outLen_ != 0) {
        // Owed bytes (an escape's second half, answers to the server) go first.
        if (const FT_STATUS s = FlushControl(waitMs); s != FT_OK) return {s, 0};
        if (outLen_ != 0) return {FT_OK, 0};
      }
      return SendData(p + off, count - off, more, waitMs);
    });
  }

  FT_STATUS SetTimeouts(DWORD readMs, DWORD writeMs) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    readMs_ = readMs;
    writeMs_ = writeMs;
    return FT_OK;
  }

  // Drops what has arrived. With telnet the server purges its buffers too,
  // and data still on its way from before the purge is dropped until the
  // server's answer comes (it follows that data in the stream).
  FT_STATUS Purge(DWORD mask) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    const bool in = (mask & FT_PURGE_RX) != 0, out = (mask & FT_PURGE_TX) != 0;
    if (in) {
      for (int i = 0; i < 64; ++i) {  // at most 256 KiB, so a flooding server cannot hold us here
        inPos_ = inLen_ = 0;
        DWORD before = 0;
        const FT_STATUS s = PumpOnce(&before);
        if (s != FT_OK) return s;
        if (before == 0) break;
      }
      inPos_ = inLen_ = 0;
    }
    if (telnet_ && (in || out)) {
      // Only a request that is queued is answered. The queue goes out ahead
      // of every later byte, so from here data is stale until the answer.
      // A request that finds the queue full (a server that stopped reading)
      // is not sent and nothing is owed for it.
      if (Control({kIac, kSb, kOptComPort, kPurgeData, static_cast<std::uint8_t>(in && out ? 3 : in ? 1 : 2), kIac,
                   kSe}) &&
          in && purgeAnswered_) {
        if (decoder_.PurgesOwed() == 0) owedSince_ = Deadline::Clock::now();
        decoder_.PurgeSent();
      }
      return FlushControl(0);
    }
    return FT_OK;
  }

  // The line's timing is the server's; nothing to set here.
  FT_STATUS SetLatencyTimer(std::uint8_t) noexcept override { return fd_ < 0 ? FT_INVALID_HANDLE : FT_OK; }

  FT_STATUS SetFlowControl(std::uint16_t flow, std::uint8_t, std::uint8_t) noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    std::uint8_t value;
    switch (flow) {
      case FT_FLOW_NONE:
        value = 1;
        break;
      case FT_FLOW_XON_XOFF:
        value = 2;
        break;
      case FT_FLOW_RTS_CTS:
        value = 3;
        break;
      case FT_FLOW_DTR_DSR:
        return telnet_ ? FT_NOT_SUPPORTED : FT_OK;
      default:
        return FT_INVALID_PARAMETER;
    }
    if (!telnet_) return FT_OK;  // a raw port's line is set in the server's configuration
    // At open the wait is the listing's open budget's (what is left of it);
    // later calls wait controlWaitMs_.
    std::shared_ptr<OpenBudget> budget = std::move(budget_);
    if (!Control({kIac, kSb, kOptComPort, kSetControl, value, kIac, kSe})) return FT_OTHER_ERROR;  // no room
    decoder_.ControlSent();
    auto wait = [&](DWORD ms) -> FT_STATUS {
      const Deadline deadline(ms < controlWaitMs_ ? ms : controlWaitMs_);
      for (;;) {  // one round even at 0: an answer that is here already counts
        const int waitMs = deadline.PollMs();
        if (inLen_ == sizeof in_) return FT_OK;  // unread data blocks the answer; it was sent
        if (const FT_STATUS s = FlushControl(waitMs); s != FT_OK) return s;
        if (const FT_STATUS s = Pump(outLen_ == 0 ? waitMs : 0); s != FT_OK) return s;
        if (const int answer = decoder_.ControlAnswer(); answer >= 0) {
          return answer == value ? FT_OK : FT_NOT_SUPPORTED;
        }
        if (waitMs == 0) return FT_OTHER_ERROR;  // the server never answered
      }
    };
    if (budget == nullptr) return wait(controlWaitMs_);
    const OpenBudget::Spend spend(*budget, OpenBudget::Share::kRest);
    return wait(spend.Ms());
  }

  // The server gets our end of the stream and a short while to close its
  // own: it lets the device go first, so that an open right after this one
  // finds the port free.
  // The socket is the parent's too: no shutdown, nothing sent.
  void Forget() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  FT_STATUS Close() noexcept override {
    if (fd_ < 0) return FT_INVALID_HANDLE;
    FlushControl(0);
    if (::shutdown(fd_, SHUT_WR) == 0) {
      const Deadline deadline(kCloseWaitMs);
      for (;;) {
        const int waitMs = deadline.PollMs();
        if (waitMs == 0) break;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd_, raw_, sizeof raw_, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    ::close(fd_);
    fd_ = -1;
    return FT_OK;
  }

 private:
  DWORD Take(std::uint8_t* dst, DWORD want) noexcept {
    const std::size_t have = inLen_ - inPos_;
    const std::size_t n = want < have ? want : have;
    if (n != 0) std::memcpy(dst, in_ + inPos_, n);
    inPos_ += n;
    if (inPos_ == inLen_) inPos_ = inLen_ = 0;
    return static_cast<DWORD>(n);
  }

  // One receive without waiting: decoded into in_ (only as much as fits).
  // `*got` is the number of bytes received; the connection closed or reset
  // is FT_IO_ERROR.
  FT_STATUS PumpOnce(DWORD* got) {
    *got = 0;
    if (inPos_ != 0) {
      std::memmove(in_, in_ + inPos_, inLen_ - inPos_);
      inLen_ -= inPos_;
      inPos_ = 0;
    }
    const std::size_t room = sizeof in_ - inLen_;
    if (room == 0) return FT_OK;
    std::uint8_t* dst = telnet_ ? raw_ : in_ + inLen_;  // decoding never grows the data
    if (telnet_) (void)WaitForAnswers(0);  // bytes that come after the answers were given up are taken
    for (;;) {
      const ssize_t n = ::recv(fd_, dst, room, 0);
      if (n > 0) {
        // ACK at once: a server that sends with Nagle's rule (ser2net does)
        // holds a reply back until its last small send, such as the answer
        // to a purge, is acknowledged, and a delayed ACK costs 40 ms there.
        // The kernel leaves this mode by itself, so it is set again.
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &kOne, sizeof kOne);
        *got = static_cast<DWORD>(n);
        if (!telnet_) {
          inLen_ += static_cast<std::size_t>(n);
          return FT_OK;
        }
        const Decoder::Result r = decoder_.Decode(raw_, static_cast<std::size_t>(n), in_ + inLen_, *this);
        inLen_ += r.data;
        if (r.error != Error::kNone) {
          // The stream cannot be read on from here: what is buffered and
          // the rest of this receive go, the decoder has started afresh,
          // and this call fails (the link is out of step above us).
          inPos_ = inLen_ = 0;
          lastError_ = r.error;
          return FT_IO_ERROR;
        }
        return FlushControl(0);  // answers to what the server asked
      }
      if (n == 0) return FT_IO_ERROR;  // closed by the server
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? FT_OK : FT_IO_ERROR;
    }
  }

  // Waits at most waitMs for input and takes one receive of it.
  FT_STATUS Pump(int waitMs) {
    DWORD got = 0;
    if (const FT_STATUS s = PumpOnce(&got); s != FT_OK || got != 0) return s;
    const int capped = WaitForAnswers(waitMs);
    if (waitMs == 0 || inLen_ == sizeof in_) return FT_OK;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, capped);
    if (r < 0) return errno == EINTR ? FT_OK : FT_IO_ERROR;
    if (r == 0) return FT_OK;
    return PumpOnce(&got);
  }

  // Purge answers that are owed but will not come (lost in a garbled
  // stream, or never sent by a server that drops requests it gets while
  // busy, as ser2net does after a stall) would drop every later byte. So
  // answers owed without a break for answerExpiryMs are forgotten once all
  // we sent has left (nothing queued here or in the kernel): a server that
  // stopped reading keeps our bytes queued, and its answers stay owed. What
  // comes after may be stale; the link above is out of step by then, since
  // the call that waited has timed out. Returns `waitMs` capped so that the
  // wait ends at the expiry.
  int WaitForAnswers(int waitMs) noexcept {
    if (decoder_.PurgesOwed() == 0) return waitMs;
    const auto now = Deadline::Clock::now();
    if (outLen_ != 0 || KernelQueued()) return waitMs;
    const auto expiry = owedSince_ + std::chrono::milliseconds(answerExpiryMs_);
    if (now >= expiry) {
      decoder_.ForgetPurges();
      return waitMs;
    }
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(expiry - now).count();
    return leftMs < waitMs ? static_cast<int>(leftMs) : waitMs;
  }

  bool KernelQueued() const noexcept {
#ifdef SIOCOUTQ
    int queued = 0;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0;
#else
    return false;
#endif
  }

  StepResult SendData(const std::uint8_t* p, DWORD left, bool more, int waitMs) {
    std::uint8_t escaped[4096];
    const std::uint8_t* src = p;
    std::size_t len = left;
    DWORD users = 0;
    if (telnet_) {
      std::size_t e = 0;
      while (users < left && e + 2 <= sizeof escaped) {
        escaped[e++] = p[users];
        if (p[users] == kIac) escaped[e++] = kIac;
        ++users;
      }
      src = escaped;
      len = e;
    }
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
      const ssize_t n = ::send(fd_, src, len, flags);
      if (n > 0) {
        if (!telnet_) return {FT_OK, static_cast<DWORD>(n)};
        return {FT_OK, SentUserBytes(p, users, static_cast<std::size_t>(n))};
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return {FT_IO_ERROR, 0};
      if (waitMs == 0) return {FT_OK, 0};
      pollfd pfd{fd_, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, waitMs);
      if (r < 0) return {errno == EINTR ? FT_OK : FT_IO_ERROR, 0};
      if (r == 0) return {FT_OK, 0};
      if ((pfd.revents & POLLOUT) == 0) return {FT_IO_ERROR, 0};
      waitMs = 0;
    }
  }

  // How many of `users` data bytes the first `sent` escaped bytes carry. A
  // 0xFF whose escape was cut in half counts as sent: its second half is
  // owed and goes out before anything else.
  DWORD SentUserBytes(const std::uint8_t* p, DWORD users, std::size_t sent) {
    std::size_t pos = 0;
    DWORD n = 0;
    while (n < users && pos < sent) {
      pos += p[n] == kIac ? 2 : 1;
      ++n;
    }
    if (pos > sent) {  // nothing else is owed here: Write sent that first
      std::memmove(out_ + 1, out_, outLen_);
      out_[0] = kIac;
      ++outLen_;
    }
    return n;
  }

  // Queues bytes for the server, all or nothing: false when there is no
  // room (a server that stopped reading, or one that floods us with
  // requests). One byte is kept for an owed escape.
  bool Queue(const std::uint8_t* bytes, std::size_t n) noexcept override {
    if (outLen_ + n + 1 > sizeof out_) return false;
    std::memcpy(out_ + outLen_, bytes, n);
    outLen_ += n;
    return true;
  }
  bool Control(std::initializer_list<std::uint8_t> bytes) noexcept { return Queue(bytes.begin(), bytes.size()); }

  // Sends what is owed, waiting at most waitMs for room.
  FT_STATUS FlushControl(int waitMs) {
    while (outLen_ != 0) {
      const ssize_t n = ::send(fd_, out_, outLen_, MSG_NOSIGNAL);
      if (n > 0) {
        outLen_ -= static_cast<std::size_t>(n);
        std::memmove(out_, out_ + n, outLen_);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return FT_IO_ERROR;
      if (waitMs == 0) return FT_OK;
      pollfd pfd{fd_, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, waitMs);
      if (r < 0 && errno != EINTR) return FT_IO_ERROR;
      if (r == 0) return FT_OK;
      waitMs = 0;
    }
    return FT_OK;
  }

  static constexpr DWORD kControlTimeoutMs = 2000;
  // A server answers a purge within a round trip; one second without it,
  // after it has had all we sent, means the answer was lost.
  static constexpr DWORD kAnswerExpiryMs = 1000;
  static constexpr DWORD kCloseWaitMs = 250;
  static constexpr int kOne = 1;

  int fd_;
  bool telnet_;
  DWORD readMs_ = kFreshPortTimeoutMs;
  DWORD writeMs_ = kFreshPortTimeoutMs;
  std::uint8_t in_[4096];  // data that arrived and no Read took yet
  std::size_t inPos_ = 0, inLen_ = 0;
  std::uint8_t raw_[4096];  // one receive, before telnet decoding
  std::uint8_t out_[1024];  // owed to the server ahead of any data
  std::size_t outLen_ = 0;

  std::shared_ptr<OpenBudget> budget_;  // until the open's SetFlowControl
  DWORD controlWaitMs_ = kControlTimeoutMs;
  DWORD answerExpiryMs_ = kAnswerExpiryMs;
  Deadline::Clock::time_point owedSince_{};  // answers owed without a break since
  Decoder decoder_;
  Error lastError_ = Error::kNone;  // the last protocol error, for a debugger
  bool purgeAnswered_ = false;      // the server answers purges (seen at open)
};

class NetBackendImpl final : public Backend {
 public:
  const char* Name() const noexcept override { return "net"; }

  FT_STATUS List(std::vector<DeviceEntry>& out) noexcept override {
    return Guarded([&] { return ListRemote(out); });
  }

  FT_STATUS Open(const DeviceEntry& entry, std::unique_ptr<Port>& port) noexcept override {
    return Guarded([&] { return OpenRemote(entry, port); });
  }

 private:
  static FT_STATUS ListRemote(std::vector<DeviceEntry>& out) {
    const char* named = std::getenv("VANTRO_SERIAL_PORTS");
    if (named == nullptr) return FT_OK;
    std::vector<DeviceEntry> entries;
    if (FT_STATUS s = settings::ParseSerialPorts(named, entries); s != FT_OK) return s;
    std::erase_if(entries, [](const DeviceEntry& e) { return !settings::IsRemote(e.location); });
    // The remote entries of one listing share one bound for all their opens.
    const auto budget = std::make_shared<OpenBudget>(net::kOpenBudgetMs, static_cast<unsigned>(entries.size()));
    for (DeviceEntry& e : entries) {
      e.openBudget = budget;
      out.push_back(std::move(e));
    }
    return FT_OK;
  }

  static FT_STATUS OpenRemote(const DeviceEntry& entry, std::unique_ptr<Port>& port) {
    RemotePort remote;
    if (!settings::ParseRemote(entry.location, remote)) return FT_DEVICE_NOT_FOUND;
    std::shared_ptr<OpenBudget> budget = entry.openBudget;
    if (budget == nullptr) budget = std::make_shared<OpenBudget>(net::kOpenBudgetMs, 1);
    // This open's share of the listing's budget bounds everything it waits
    // for; what it does not use is left to the entries after it.
    const OpenBudget::Spend spend(*budget, OpenBudget::Share::kEntry);
    const Deadline deadline(spend.Ms());
    std::vector<Address> addresses;
    const FT_STATUS found = remote.numeric ? NumericAddress(remote, addresses) : Resolve(remote, deadline, addresses);
    if (found != FT_OK) return found;
    FdGuard fd;
    // Each address gets its share of the time left, so that one that never
    // answers does not use up the next one's.
    for (std::size_t i = 0; i < addresses.size() && fd.fd < 0; ++i) {
      const auto share = deadline.RemainingMs() / (addresses.size() - i);
      fd.fd = Connect(addresses[i], Deadline(static_cast<DWORD>(share)));
    }
    if (fd.fd < 0) return FT_DEVICE_NOT_OPENED;
    auto* np = new (std::nothrow) NetPort(fd.Release(), remote.transport, std::move(budget));
    if (np == nullptr) return FT_INSUFFICIENT_RESOURCES;
    std::unique_ptr<Port> owned(np);
    if (remote.transport == Transport::kRfc2217) {
      if (const FT_STATUS s = np->Negotiate(deadline); s != FT_OK) return s;
    }
    port = std::move(owned);
    return FT_OK;
  }
};

}  // namespace

namespace net {

namespace {

// Replies to the server's options are not sent: the probe only listens.
class DropReplies final : public ReplySink {
 public:
  bool Queue(const std::uint8_t*, std::size_t) noexcept override { return true; }
};

}  // namespace

Probe ProbeServer(const RemotePort& remote, DWORD connectMs, DWORD readMs) noexcept {
  Probe probe;
  Guarded([&]() -> FT_STATUS {
    const Deadline connectBy(connectMs);
    std::vector<Address> addresses;
    const FT_STATUS found = remote.numeric ? NumericAddress(remote, addresses) : Resolve(remote, connectBy, addresses);
    if (found != FT_OK) {
      probe.connect = found == FT_DEVICE_NOT_FOUND ? Probe::Connect::kUnresolved : Probe::Connect::kTimedOut;
      return FT_OK;
    }
    FdGuard fd;
    int err = 0;
    for (std::size_t i = 0; i < addresses.size() && fd.fd < 0; ++i) {
      const auto share = connectBy.RemainingMs() / (addresses.size() - i);
      fd.fd = Connect(addresses[i], Deadline(static_cast<DWORD>(share)), &err);
    }
    if (fd.fd < 0 && (err == ECONNRESET || err == ECONNABORTED || err == EPIPE)) {
      // A reset only comes once the connection was made: the server took
      // it and dropped it before the connect was seen to finish.
      probe.connect = Probe::Connect::kAccepted;
      probe.closed = true;
      return FT_OK;
    }
    if (fd.fd < 0) {
      probe.error = err;
      probe.connect = err == ECONNREFUSED ? Probe::Connect::kRefused
                      : err == ETIMEDOUT  ? Probe::Connect::kTimedOut
                      : err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM
                          ? Probe::Connect::kNoSocket
                          : Probe::Connect::kUnreachable;
      return FT_OK;
    }
    probe.connect = Probe::Connect::kAccepted;
    // Past kMaxSaid the bytes are only counted, to see whether a close
    // follows; at most 64 KiB, so a server that floods ends the look early.
    constexpr std::size_t kMaxLook = 64 * 1024;
    std::size_t looked = 0;
    Decoder decoder;
    DropReplies drop;
    bool garbled = false;
    const Deadline readBy(readMs);
    while (looked < kMaxLook) {
      const int waitMs = readBy.PollMs();
      pollfd p{fd.fd, POLLIN, 0};
      const int r = ::poll(&p, 1, waitMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::uint8_t raw[1024], data[1024];
      const ssize_t n = ::recv(fd.fd, raw, sizeof raw, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        probe.closed = true;  // closed (0) or reset
        break;
      }
      looked += static_cast<std::size_t>(n);
      const std::uint8_t* text = raw;
      std::size_t len = static_cast<std::size_t>(n);
      if (remote.transport == Transport::kRfc2217 && !garbled) {
        // Not a telnet stream we can read: the rest is shown as it came.
        const Decoder::Result d = decoder.Decode(raw, len, data, drop);
        garbled = d.error != Error::kNone;
        std::memmove(data + d.data, raw + d.used, len - d.used);
        text = data;
        len = d.data + (len - d.used);
      }
      const std::size_t room = kMaxSaid - probe.said.size();
      probe.said.append(reinterpret_cast<const char*>(text), len < room ? len : room);
      probe.cut = probe.cut || len > room;
      if (waitMs == 0) break;
    }
    return FT_OK;
  });
  return probe;
}

void SetAnswerExpiryForTesting(Port& port, DWORD ms) { static_cast<NetPort&>(port).SetAnswerExpiryForTesting(ms); }

std::unique_ptr<Port> PortOnSocketForTesting(int fd, Transport transport, bool negotiated, DWORD controlWaitMs) {
  auto port = std::make_unique<NetPort>(fd, transport, nullptr);
  if (negotiated) port->AssumeNegotiated();
  port->SetControlWaitForTesting(controlWaitMs);
  return port;
}

}  // namespace net

Backend* NetBackend() {
  static NetBackendImpl backend;
  return &backend;
}

}  // namespace vantro::ftdi
