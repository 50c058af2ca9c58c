#include "emulator/pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace vantro::emu {
namespace {

constexpr int kPollBoundMs = 20;
// Replies nobody reads pile up in our buffer at most this far.
constexpr std::size_t kMaxPendingOut = 1 << 20;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PtyServer::PtyServer(HubEmulatorOptions options) : emulator_(std::move(options)) {}

PtyServer::~PtyServer() { Stop(); }

void PtyServer::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> guard(mutex_);
  emulator_.SetTrace(std::move(trace));
}

bool PtyServer::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    CloseFd(slave_);
    CloseFd(master_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    return false;
  };
  if (thread_.joinable()) return fail("already started");
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return fail(Errno("posix_openpt"));
  if (::grantpt(master_) != 0) return fail(Errno("grantpt"));
  if (::unlockpt(master_) != 0) return fail(Errno("unlockpt"));
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) return fail(Errno("ptsname_r"));
  slavePath_ = name;
  // Raw on the slave before any host opens it: the line discipline must not
  // echo, translate CR/LF or hold bytes for a line.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return fail(Errno("open slave"));
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) return fail(Errno("tcgetattr"));
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) return fail(Errno("tcsetattr"));
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Errno("fcntl"));
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(Errno("pipe2"));
  stop_ = false;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::exception& e) {
    return fail(std::string("thread: ") + e.what());
  }
  return true;
}

void PtyServer::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    const char c = 0;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  CloseFd(slave_);
  CloseFd(master_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void PtyServer::Loop() {
  using Clock = std::chrono::steady_clock;
  const auto epoch = Clock::now();
  auto now = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count());
  };
  std::vector<std::uint8_t> pending;  // bytes for the host not yet written
  std::vector<std::uint8_t> buf(4096);
  while (!stop_) {
    // In microseconds: a paced byte at 9600 baud is due every 1042 us.
    std::uint64_t timeoutUs = kPollBoundMs * 1000;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (auto due = emulator_.NextDueUs()) {
        const std::uint64_t t = now();
        timeoutUs = *due <= t ? 0 : std::min<std::uint64_t>(*due - t, timeoutUs);
      }
    }
    const timespec ts = {static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000 * 1000)};
    pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {wake_[0], POLLIN, 0}};
    const int r = ::ppoll(fds, 2, &ts, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (stop_) break;
    bool idleError = false;
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        const ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n > 0) {
          std::lock_guard<std::mutex> guard(mutex_);
          emulator_.ReceiveUs(buf.data(), static_cast<std::size_t>(n), now());
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: drained. EIO/0: no host on the slave side right now.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) idleError = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      emulator_.PollUs(now(), pending);
    }
    if (pending.size() > kMaxPendingOut) pending.erase(pending.begin(), pending.end() - kMaxPendingOut);
    while (!pending.empty()) {
      const ssize_t n = ::write(master_, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(pending.begin(), pending.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN: the slave's input queue is full; wait for POLLOUT
    }
    if (idleError) {
      // Avoid spinning on a master that keeps reporting an error.
      pollfd w = {wake_[0], POLLIN, 0};
      ::poll(&w, 1, kPollBoundMs);
    }
  }
}

}  // namespace vantro::emu
