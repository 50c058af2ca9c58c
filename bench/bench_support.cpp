#include "bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/hub.hpp"

// Counting allocator: the program's own malloc family, forwarding to glibc's.
// operator new and the C++ library allocate through malloc, so this sees
// every heap allocation of the library under test.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
thread_local std::uint64_t t_allocs = 0;  // constant-initialised: no allocation of its own
}

extern "C" {
void* malloc(std::size_t n) {
  ++t_allocs;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  ++t_allocs;
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  ++t_allocs;
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t al, std::size_t n) {
  ++t_allocs;
  return __libc_memalign(al, n);
}
void* memalign(std::size_t al, std::size_t n) {
  ++t_allocs;
  return __libc_memalign(al, n);
}
int posix_memalign(void** out, std::size_t al, std::size_t n) {
  ++t_allocs;
  void* p = __libc_memalign(al, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace bench {

std::uint64_t ThreadAllocs() noexcept { return t_allocs; }

namespace {
constexpr char kType[] = "QX4031X";
constexpr char kName[] = "Hub";
constexpr char kVersion[] = "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000); CBX200";
}  // namespace

void FastDevice::OnHostBytes(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (headerLen_ < header_.size()) {
      header_[headerLen_++] = data[i];
      if (headerLen_ == header_.size()) {
        need_ = vantro::wire::DecodeCommand(header_.data()).length;
        payloadLen_ = 0;
        if (need_ == 0) Answer();
      }
      continue;
    }
    if (payloadLen_ < payload_.size()) payload_[payloadLen_] = data[i];
    ++payloadLen_;
    if (--need_ == 0) Answer();
  }
}

void FastDevice::Answer() {
  const std::uint8_t cmd = vantro::wire::DecodeCommand(header_.data()).cmdType;
  const std::uint8_t* body = payload_.data();
  std::size_t len = std::min(payloadLen_, payload_.size());
  std::uint8_t small[2] = {0, 0};
  bool isError = false;
  switch (cmd) {
    case vantro::hub::kCmdReadReg:
      small[0] = static_cast<std::uint8_t>(payload_[0] ^ payload_[1]);
      body = small;
      len = 1;
      break;
    case vantro::hub::kCmdRssi:
      small[0] = 0xC4;
      small[1] = 0x42;
      body = small;
      len = 2;
      break;
    case vantro::hub::kCmdGetData: case vantro::hub::kCmdWriteReg: case vantro::hub::kCmdCal:
    case vantro::hub::kCmdSetConfig:
      len = 0;
      break;
    case 9: {  // an error reply
      static constexpr char kErr[] = "PComLibErr.BenchErr: Refused {0}.\0arg";
      body = reinterpret_cast<const std::uint8_t*>(kErr);
      len = sizeof kErr;
      isError = true;
      break;
    }
    case 10:  // a reply longer than any buffer the benchmarks pass: drained
      std::memset(payload_.data(), 0x77, 300);
      len = 300;
      break;
    case vantro::wire::kCmdGetDevType: body = reinterpret_cast<const std::uint8_t*>(kType); len = sizeof kType; break;
    case vantro::wire::kCmdGetDevName: body = reinterpret_cast<const std::uint8_t*>(kName); len = sizeof kName; break;
    case vantro::wire::kCmdGetDevVer: body = reinterpret_cast<const std::uint8_t*>(kVersion); len = sizeof kVersion; break;
    default: break;
  }
  constexpr std::size_t kHead = vantro::wire::kHeaderSize;
  if (outLen_ + kHead + len <= out_.size()) {
    std::uint8_t* o = out_.data() + outLen_;
    vantro::wire::EncodeReply(o, vantro::hub::kDevAddr, isError, static_cast<std::uint32_t>(len));
    if (len != 0) std::memcpy(o + kHead, body, len);
    outLen_ += kHead + len;
  }
  headerLen_ = 0;
}

void FastDevice::TakeDeviceBytes(std::vector<std::uint8_t>& out) {
  if (outLen_ == 0) return;
  out.insert(out.end(), out_.data(), out_.data() + outLen_);
  outLen_ = 0;
}

}  // namespace bench

namespace bench {

PtyRig::PtyRig(int n) {
  std::string ports;
  for (int i = 0; i < n; ++i) {
    servers.push_back(std::make_unique<vantro::emu::PtyServer>());
    std::string why;
    if (!servers.back()->Start(&why)) return;
    ports += (i == 0 ? "" : ";") + servers.back()->SlavePath() + "|3A170C42|QX4031X Hub";
  }
  ::setenv("VANTRO_BACKENDS", "serial", 1);
  ::setenv("VANTRO_SERIAL_PORTS", ports.c_str(), 1);
  vantro::ftdi::SetBackendsForTesting({});
  ei = EiOpen(nullptr, 0);
  ok = true;
}

PtyRig::~PtyRig() {
  EiClose(ei);
  ::unsetenv("VANTRO_SERIAL_PORTS");
  ::unsetenv("VANTRO_BACKENDS");
  for (auto& s : servers) s->Stop();
}

HUB_ID PtyRig::OpenHub(benchmark::State& state) {
  if (!ok) {
    state.SkipWithError("no pseudo-terminal");
    return nullptr;
  }
  HUB_ID hub = HubOpen(nullptr, 0, ei);
  if (hub == nullptr) state.SkipWithError(EiGetId(ei));
  return hub;
}

int PtyRig::OpenRaw(int i) {
  if (!ok || i < 0 || static_cast<std::size_t>(i) >= servers.size()) return -1;
  const int fd = ::open(servers[static_cast<std::size_t>(i)]->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

bool RawRoundTrip(int fd, const std::uint8_t* out, std::size_t n, std::uint8_t* in, std::size_t m) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, out + done, n - done);
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  done = 0;
  while (done < m) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t r = ::read(fd, in + done, m - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace bench
