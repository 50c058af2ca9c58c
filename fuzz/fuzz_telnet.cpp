// The net backend's telnet port (decoder, answers, escapes, purge and
// flow-control bookkeeping) against a scripted server on the other end of
// a socketpair with small buffers, so that sends stall and resume.
//
// Input: a flag byte, then steps (an op byte and its arguments): the
// server sends hostile bytes, the server reads what the client sent (and
// answers its purge and set-control requests, as a server does), the
// client reads, writes, purges or sets flow control, all without waiting.
//
// Checked: reads return FT_OK or FT_IO_ERROR (a protocol error) and never
// more than asked; writes never fail; what the client sends is well-formed
// telnet whose data is exactly what its writes reported sent. And the port
// is never stuck: after any script, a burst of plain bytes, every request
// answered and then a marker, a read returns the marker at the end of its
// data. (A purge counted as owed though it never went out would drop the
// marker for good.) After hostile bytes, which may swallow an answer, owed
// answers are given up once the server has read everything.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/backend.hpp"
#include "device/backends/net/net_detail.hpp"
#include "device/backends/net/telnet.hpp"
#include "fuzz_common.hpp"

namespace {

namespace ft = vantro::ftdi;
namespace tn = vantro::ftdi::telnet;
using Bytes = std::vector<std::uint8_t>;

// The server's view of what the client sent: its data, and the answers
// owed to its requests.
class ServerSide {
 public:
  explicit ServerSide(int fd) : fd_(fd) {}

  // Reads everything that has come and answers each purge and set-control
  // request (queued in `pending`, sent by Flush).
  void Drain() {
    std::uint8_t buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) Parse(buf[i]);
    }
  }

  void Queue(const Bytes& b) { pending_.insert(pending_.end(), b.begin(), b.end()); }

  // Sends what fits now; true when nothing is left.
  bool Flush() {
    while (!pending_.empty()) {
      const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      pending_.erase(pending_.begin(), pending_.begin() + n);
    }
    return true;
  }

  // Hostile bytes go out as they are, ahead of nothing queued: only what fits.
  void SendRaw(const Bytes& b) {
    if (!pending_.empty() && !Flush()) return;
    if (!b.empty()) (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }

  const Bytes& Data() const { return data_; }
  std::size_t Received() const { return received_; }

 private:
  void Parse(std::uint8_t b) {
    ++received_;
    switch (state_) {
      case 0:  // data
        if (b == tn::kIac) {
          state_ = 1;
        } else {
          data_.push_back(b);
        }
        return;
      case 1:  // after IAC: the client sends nothing else
        FUZZ_CHECK(b == tn::kIac || b == tn::kSb || (b >= tn::kWill && b <= tn::kDont));
        if (b == tn::kIac) {
          data_.push_back(b);
          state_ = 0;
        } else {
          state_ = b == tn::kSb ? 3 : 2;
          sb_.clear();
        }
        return;
      case 2:  // option byte
        state_ = 0;
        return;
      case 3:  // subnegotiation
        if (b == tn::kIac) {
          state_ = 4;
        } else {
          FUZZ_CHECK(sb_.size() < 16);  // ours are short
          sb_.push_back(b);
        }
        return;
      default:  // IAC in a subnegotiation: SE ends it
        FUZZ_CHECK(b == tn::kSe);
        state_ = 0;
        FUZZ_CHECK(sb_.size() == 3 && sb_[0] == tn::kOptComPort);
        FUZZ_CHECK(sb_[1] == tn::kPurgeData || sb_[1] == tn::kSetControl);
        Queue({tn::kIac, tn::kSb, tn::kOptComPort, static_cast<std::uint8_t>(sb_[1] + tn::kAnswer), sb_[2], tn::kIac,
               tn::kSe});
        return;
    }
  }

  int fd_;
  int state_ = 0;
  Bytes sb_;
  Bytes data_;
  Bytes pending_;
  std::size_t received_ = 0;
};

struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
    const int small = 4096;  // the system's least: sends stall soon
    for (const int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    server = fds[0];
    client = fds[1];
  }
  ~Pair() {
    if (server >= 0) ::close(server);
  }
  int server = -1, client = -1;  // the port owns `client`
};

ft::DWORD Read(ft::Port& port, std::uint8_t* buf, ft::DWORD count, Bytes* into) {
  ft::DWORD done = 0;
  const ft::FT_STATUS s = port.Read(buf, count, &done);
  FUZZ_CHECK(s == ft::FT_OK || s == ft::FT_IO_ERROR);
  FUZZ_CHECK(done <= count);
  if (into != nullptr) into->insert(into->end(), buf, buf + done);
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  Pair pair;
  FUZZ_CHECK(pair.server >= 0);
  std::unique_ptr<ft::Port> port = ft::net::PortOnSocketForTesting(pair.client, ft::settings::Transport::kRfc2217,
                                                                   (flags & 1) != 0, 0);
  FUZZ_CHECK(port->SetTimeouts(0, 0) == ft::FT_OK);
  // Owed purge answers are never given up during the script (no clock in
  // the outcome); see the end.
  ft::net::SetAnswerExpiryForTesting(*port, 0xFFFFFFFFu);
  bool hostile = false;
  ServerSide server(pair.server);
  Bytes written;  // what the client's writes reported sent
  std::uint8_t buf[256];

  for (int steps = 0; in.Left() != 0 && steps < 256; ++steps) {
    switch (in.U8() % 6) {
      case 0:
        server.SendRaw(in.Take(1 + in.U8() % 128));
        hostile = true;
        break;
      case 1:
        server.Drain();
        server.Flush();
        break;
      case 2:
        Read(*port, buf, 1 + in.U8() % sizeof buf, nullptr);
        break;
      case 3: {  // a write, or the same bytes as two pieces (a header and its payload)
        const std::uint8_t how = in.U8();
        const Bytes out = in.Take(how % 200);
        ft::DWORD done = 0;
        if ((how & 0x80) != 0) {
          const std::size_t cut = out.size() / 2;
          const ft::Port::Piece pieces[2] = {{out.data(), static_cast<ft::DWORD>(cut)},
                                             {out.data() + cut, static_cast<ft::DWORD>(out.size() - cut)}};
          FUZZ_CHECK(port->WritePieces(pieces, 2, &done) == ft::FT_OK);
        } else {
          FUZZ_CHECK(port->Write(out.data(), static_cast<ft::DWORD>(out.size()), &done) == ft::FT_OK);
        }
        FUZZ_CHECK(done <= out.size());
        written.insert(written.end(), out.begin(), out.begin() + done);
        break;
      }
      case 4: {
        const ft::FT_STATUS s = port->Purge(1 + in.U8() % 3);
        FUZZ_CHECK(s == ft::FT_OK || s == ft::FT_IO_ERROR);
        break;
      }
      default: {
        static constexpr std::uint16_t kFlows[] = {ft::FT_FLOW_NONE, ft::FT_FLOW_XON_XOFF, ft::FT_FLOW_RTS_CTS,
                                                   ft::FT_FLOW_DTR_DSR, 0x7777};
        (void)port->SetFlowControl(kFlows[in.U8() % 5], 0x11, 0x13);
        break;
      }
    }
  }

  // Back to plain data whatever state the script left (a command cut
  // short, a subnegotiation open), and every owed request answered. Each
  // round sends a NOP so that the client reads and sends what it queued.
  // Hostile bytes may have swallowed an answer (a lone IAC before it): then
  // the port must give the answer up once all it sent has been read, here
  // at once. Without them every answer comes, and nothing is given up.
  if (hostile) ft::net::SetAnswerExpiryForTesting(*port, 0);
  server.SendRaw(Bytes(tn::kMaxSubnegotiation + 8, 'z'));
  std::size_t quiet = 0;
  for (int round = 0; round < 2000 && quiet < 3; ++round) {
    const std::size_t before = server.Received();
    server.Drain();
    const bool flushed = server.Flush();
    server.SendRaw({tn::kIac, tn::kNop});
    while (Read(*port, buf, sizeof buf, nullptr) != 0) {
    }
    quiet = (flushed && server.Received() == before) ? quiet + 1 : 0;
  }
  FUZZ_CHECK(quiet >= 3);
  FUZZ_CHECK(server.Data() == written);

  const Bytes marker = {1, 'M', 'A', 'R', 'K', tn::kIac, tn::kIac, 2};
  const Bytes want = {1, 'M', 'A', 'R', 'K', 0xFF, 2};
  server.Queue(marker);
  Bytes got;
  for (int round = 0; round < 2000; ++round) {
    server.Flush();
    Read(*port, buf, sizeof buf, &got);
    if (got.size() >= want.size() && Bytes(got.end() - static_cast<std::ptrdiff_t>(want.size()), got.end()) == want) {
      break;
    }
  }
  FUZZ_CHECK(got.size() >= want.size());
  FUZZ_CHECK(Bytes(got.end() - static_cast<std::ptrdiff_t>(want.size()), got.end()) == want);
  return 0;
}
