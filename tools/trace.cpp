#include "tools/trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "VantroDev.h"
#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"
#include "tools/client.hpp"
#include "tools/pty_link.hpp"

namespace vantro::tools {
namespace {

using trace::Dir;
using trace::Kind;
using trace::Record;

// Bytes waiting to be forwarded, each way, before the proxy stops reading
// from the side that sends them.
constexpr std::size_t kMaxQueued = 1 << 16;
// Most body bytes a text line shows.
constexpr std::size_t kTextBodyBytes = 64;

bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf = {fd, POLLOUT, 0};
      if (::poll(&pf, 1, 1000) <= 0) return false;
      continue;
    }
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

trace::Stamp Now() {
  timespec rt{}, mt{};
  ::clock_gettime(CLOCK_REALTIME, &rt);
  ::clock_gettime(CLOCK_MONOTONIC, &mt);
  return {static_cast<std::int64_t>(rt.tv_sec) * 1000000 + rt.tv_nsec / 1000,
          static_cast<std::int64_t>(mt.tv_sec) * 1000000 + mt.tv_nsec / 1000};
}

std::string IsoTime(std::int64_t utcUs) {
  return tools::IsoTime(std::chrono::system_clock::time_point(std::chrono::microseconds(utcUs)));
}

bool IsHub(const Record& r) { return r.addr == protocol::kHubDevAddr; }

// Register commands carry the register address first, low byte first.
std::optional<unsigned> Register(const Record& r) {
  if (r.kind != Kind::kCommand || !IsHub(r) || (r.cmd != 2 && r.cmd != 3) || r.BodySize() < 2) return std::nullopt;
  return wire::GetLe16(r.Body());
}

// A text reply (the generic text queries, the version) without its terminator.
std::optional<std::string> ReplyText(const Record& r) {
  if (r.kind != Kind::kReply || r.isError || r.cmd < 0) return std::nullopt;
  const protocol::CommandInfo* c = nullptr;
  if (IsHub(r)) c = protocol::FindCommand(static_cast<std::uint32_t>(r.cmd));
  else
    for (const auto& g : protocol::kGenericQueries)
      if (g.number == r.cmd) c = &g;
  if (!c || c->reply != protocol::Reply::kText) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(r.Body() ? r.Body() : reinterpret_cast<const std::uint8_t*>("")),
                r.BodySize());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::vector<std::string> FlagNames(unsigned f) {
  std::vector<std::string> v;
  if (f & trace::kFlagLate) v.push_back("late");
  if (f & trace::kFlagNoReply) v.push_back("no-reply");
  if (f & trace::kFlagMalformed) v.push_back("malformed-header");
  if (f & trace::kFlagCut) v.push_back("cut-short");
  if (f & trace::kFlagUnasked) v.push_back("unasked");
  if (f & trace::kFlagOutside) v.push_back("outside-packet");
  return v;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCommand: return "command";
    case Kind::kReply: return "reply";
    case Kind::kStray: return "stray";
    case Kind::kNoReply: return "no-reply";
  }
  return "?";
}

std::string CommandLabel(const Record& r) {
  if (r.cmd < 0) return "(no command)";
  return std::string(r.name ? r.name : "cmd") + "(" + std::to_string(r.cmd) + ")";
}

std::string Hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
  return b;
}

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v & 0xFFFF);
  return b;
}

std::string ShownHex(const std::uint8_t* p, std::size_t n, std::size_t total) {
  std::string s = HexBytes(p, std::min(n, kTextBodyBytes));
  if (total > kTextBodyBytes) s += " ... (" + std::to_string(total) + " bytes)";
  return s;
}

std::string Ms(double ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", ms);
  return b;
}

}  // namespace

std::string TraceText(const Record& r, std::int64_t originUs) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "+%.6f", static_cast<double>(r.at.monoUs - originUs) / 1e6);
  std::string t = IsoTime(r.at.utcUs) + " " + elapsed + " ";
  const std::string addr = r.addr < 0 ? "-" : std::to_string(r.addr);
  switch (r.kind) {
    case Kind::kCommand: {
      t += "-> " + addr + " " + CommandLabel(r);
      if (auto reg = Register(r)) {
        t += " reg " + Hex4(*reg);
        if (r.cmd == 3 && r.BodySize() >= 3) t += " <- " + Hex2(r.Body()[2]);
      } else if (r.BodySize()) {
        t += " " + ShownHex(r.Body(), r.BodySize(), r.BodySize());
      }
      break;
    }
    case Kind::kReply: {
      t += "<- " + addr + " " + CommandLabel(r);
      if (r.isError && r.error) {
        t += " error " + ForTerminal(r.error->id) + ": " + ForTerminal(r.error->message);
      } else if (r.isError) {
        t += " error (body cut short)";
      } else if (auto text = ReplyText(r)) {
        t += " \"" + ForTerminal(*text) + "\"";
      } else if (r.BodySize() == 1 && IsHub(r) && r.cmd == 2) {
        t += " = " + std::to_string(r.Body()[0]) + " (" + Hex2(r.Body()[0]) + ")";
      } else if (r.BodySize()) {
        t += " " + ShownHex(r.Body(), r.BodySize(), r.BodySize());
      } else {
        t += " ok";
      }
      if (r.rttMs) t += "  " + Ms(*r.rttMs);
      break;
    }
    case Kind::kStray:
      t += std::string(r.dir == Dir::kToDevice ? "-> " : "<- ") + std::to_string(r.byteCount) +
           (r.byteCount == 1 ? " byte" : " bytes") + " outside any packet: " +
           ShownHex(r.bytes.data(), r.bytes.size(), r.byteCount);
      break;
    case Kind::kNoReply:
      t += "!! " + addr + " " + CommandLabel(r) + " no reply";
      break;
  }
  for (const auto& f : FlagNames(r.flags & ~(trace::kFlagNoReply | trace::kFlagOutside))) t += " [" + f + "]";
  return t + "\n";
}

std::string TraceJson(const Record& r, std::int64_t originUs) {
  Json j = Json::object();
  j["time"] = IsoTime(r.at.utcUs);
  j["elapsed"] = std::round(static_cast<double>(r.at.monoUs - originUs)) / 1e6;
  j["seq"] = r.seq;
  j["command"] = r.name ? Json(r.name) : Json(nullptr);
  j["ok"] = r.flags == 0 && !r.isError;
  j["kind"] = KindName(r.kind);
  j["direction"] = r.dir == Dir::kToDevice ? "to-device" : "to-host";
  if (r.addr >= 0) j["address"] = r.addr;
  if (r.cmd >= 0) j["cmd"] = r.cmd;
  if (r.kind == Kind::kReply || r.kind == Kind::kNoReply) {
    if (r.commandSeq) j["answers"] = r.commandSeq;
  }
  if (r.kind == Kind::kCommand || r.kind == Kind::kReply) j["length"] = r.length;
  if (r.kind == Kind::kCommand) {
    j["payload"] = HexBytes(r.Body() ? r.Body() : nullptr, r.BodySize(), "");
    if (auto reg = Register(r)) {
      j["register"] = *reg;
      if (r.cmd == 3 && r.BodySize() >= 3) j["value"] = r.Body()[2];
    }
  }
  if (r.kind == Kind::kReply) {
    j["reply"] = r.isError ? "error" : "normal";
    j["body"] = HexBytes(r.Body() ? r.Body() : nullptr, r.BodySize(), "");
    if (auto text = ReplyText(r)) j["text"] = JsonText(*text);
    if (!r.isError && r.BodySize() == 1 && IsHub(r) && r.cmd == 2) j["value"] = r.Body()[0];
    if (r.error) {
      Failure f{r.error->id, r.error->message, r.error->args, nullptr, {}};
      j["error"] = FailureJson(f);
      if (!r.error->deviceMessage.empty()) j["error"]["deviceMessage"] = JsonText(r.error->deviceMessage);
    }
    if (r.rttMs) j["rttMs"] = std::round(*r.rttMs * 1000) / 1000;
  }
  if (r.kind == Kind::kStray) {
    j["bytes"] = HexBytes(r.bytes.data(), r.bytes.size(), "");
    j["count"] = r.byteCount;
  }
  Json flags = Json::array();
  for (const auto& f : FlagNames(r.flags)) flags.push_back(f);
  j["flags"] = std::move(flags);
  return JsonLine(j) + "\n";
}

void AddTraceCommand(CLI::App& app, TraceCommand& tc) {
  tc.sub = app.add_subcommand(
      "trace",
      "Serve a pseudo-terminal at --link that forwards every byte to and from the real port (--port PATH, "
      "tcp://HOST:PORT or rfc2217://HOST:PORT, --serial, --index or --emulate) unchanged, and log each packet "
      "decoded");
  tc.sub->fallthrough();
  tc.sub->add_option("--link", tc.link, "The path applications open: a symbolic link to the served terminal")
      ->required()
      ->type_name("PATH");
  tc.sub->add_option("--format", tc.format, "Records as text or jsonl")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "jsonl"}))
      ->capture_default_str();
  tc.sub->add_option("--output", tc.output, "Also append the records to FILE, each one with one write")->type_name("FILE");
  tc.sub->add_option("--pcap", tc.pcap,
                     "Write every packet to FILE as pcap (link type USER0, 147; byte 0 of each record: "
                     "bit 0 direction, 1 = to the host; bit 1 bytes outside any packet)")
      ->type_name("FILE");
  tc.sub->add_option("--late-ms", tc.lateMs, "A reply after this many ms is flagged late (default 1000)")->type_name("MS");
  tc.sub->add_option("--gap-ms", tc.gapMs, "Quiet ms that end a packet cut short (default 100, the hub's)")->type_name("MS");
}

bool CheckTrace(TraceCommand& tc, bool json, std::string* why) {
  if (json && tc.format == "text") tc.format = "jsonl";
  for (const std::string* v : {&tc.lateMs, &tc.gapMs}) {
    if (!v->empty() && !ParseNumber(*v, 3600000)) {
      *why = std::string(v == &tc.lateMs ? "--late-ms" : "--gap-ms") + " '" + *v +
             "': expected 0 to 3600000, decimal or 0x hex";
      return false;
    }
  }
  if (!LinkPathUsable(tc.link, why)) {
    *why = "--link " + tc.link + ": " + *why;
    return false;
  }
  return true;
}

namespace {

// The real port, through the device library as the client's open takes it
// (so every backend serves, and its locks and restore come with it): the
// entry that the settings for this run list at `place`, set up as the
// hub library sets up a port it opens. Read and written with time-outs of
// 0, waited on through its descriptor.
class RealPort {
 public:
  ~RealPort() { Close(); }
  void Close() {
    if (handle_ != nullptr) VDevClose(handle_);
    handle_ = nullptr;
  }
  bool Open(const std::string& place, std::string* why) {
    VDEV_LIST list = nullptr;
    std::uint32_t n = 0;
    if (const VDEV_STATUS s = VDevListCreate(&list, &n); s != VDEV_OK)
      return *why = "listing the devices failed with status " + std::to_string(s), false;
    std::uint32_t index = n;
    for (std::uint32_t i = 0; i < n && index == n; ++i) {
      VDEV_INFO d;
      if (VDevListGetInfo(list, i, &d, sizeof d) != VDEV_OK) continue;
      if (place.empty() ? d.id == protocol::kHubUsbId && std::string(d.description) == protocol::kHubDescription
                        : place == d.place)
        index = i;
    }
    VDEV_STATUS s = index < n ? VDevListOpen(list, index, &handle_) : VDEV_DEVICE_NOT_FOUND;
    if (s != VDEV_OK) {
      *why = "cannot be opened (status " + std::to_string(s) + ")";
      VDEV_DIAGNOSIS d;
      if (index < n && VDevListDiagnose(list, index, &d, sizeof d) == VDEV_OK && d.problem != VDEV_PROBLEM_NONE) {
        *why = d.detail;
        if (d.fix[0] != '\0') *why += "; " + std::string(d.fix);
      } else if (index == n) {
        *why = place.empty() ? "no hub is listed" : "not listed by the device library";
      }
      VDevListFree(list);
      return false;
    }
    VDevListFree(list);
    // As the hub library's open: its latency timer, RTS/CTS, and here no waits.
    if ((s = VDevSetLatencyTimer(handle_, wire::kLatencyTimerMs)) != VDEV_OK) return *why = "latency timer: status " + std::to_string(s), false;
    if ((s = VDevSetFlowControl(handle_, VDEV_FLOW_RTS_CTS, 0, 0)) != VDEV_OK)
      return *why = "flow control: status " + std::to_string(s), false;
    if ((s = VDevSetTimeouts(handle_, 0, 0)) != VDEV_OK) return *why = "time-outs: status " + std::to_string(s), false;
    std::int32_t fd = -1;
    if (VDevGetWaitDescriptor(handle_, &fd) == VDEV_OK) fd_ = fd;
    return true;
  }
  // -1: a port without one, which is looked at every kPollUs.
  int fd() const { return fd_; }
  // What has arrived, at most `n`; false when the port failed.
  bool Read(std::uint8_t* p, std::size_t n, std::size_t* got) {
    std::uint32_t done = 0;
    const VDEV_STATUS s = VDevRead(handle_, p, static_cast<std::uint32_t>(n), &done);
    *got = done;
    return s == VDEV_OK;
  }
  bool MoreHeld() {
    std::uint32_t n = 0;
    return VDevGetBuffered(handle_, &n) == VDEV_OK && n != 0;
  }
  // What the port takes at once.
  bool Write(const std::uint8_t* p, std::size_t n, std::size_t* put) {
    std::uint32_t done = 0;
    const VDEV_STATUS s = VDevWrite(handle_, p, static_cast<std::uint32_t>(n), &done);
    *put = done;
    return s == VDEV_OK;
  }

 private:
  VDEV_HANDLE handle_ = nullptr;
  int fd_ = -1;
};

struct Pty {
  int master = -1, slave = -1;
  std::string path;
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

bool OpenPty(Pty& p, std::string* why) {
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0)
    return *why = std::string("posix_openpt: ") + std::strerror(errno), false;
  char name[128];
  if (::ptsname_r(p.master, name, sizeof name) != 0) return *why = "ptsname_r failed", false;
  p.path = name;
  // Held open, so the master never reads a hang-up between applications;
  // raw before any application opens it.
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) return *why = std::string("open ") + name + ": " + std::strerror(errno), false;
  termios tio{};
  if (::tcgetattr(p.slave, &tio) != 0) return *why = "tcgetattr failed", false;
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(p.slave, TCSANOW, &tio) != 0) return *why = "tcsetattr failed", false;
  const int flags = ::fcntl(p.master, F_GETFL);
  if (flags < 0 || ::fcntl(p.master, F_SETFL, flags | O_NONBLOCK) != 0) return *why = "fcntl failed", false;
  return true;
}

// Records for stdout go through a thread of their own, so that a terminal
// or pipe that does not keep up never holds up the link. Past kMaxPending
// bytes waiting, records are dropped from stdout (never from --output or
// --pcap) and counted.
class StdoutWriter {
 public:
  static constexpr std::size_t kMaxPending = 64u << 20;
  StdoutWriter() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::exception&) {
      // No thread: written in place.
    }
  }
  ~StdoutWriter() {
    if (!thread_.joinable()) return;
    bool idle;
    {
      std::lock_guard<std::mutex> g(mutex_);
      done_ = true;
      idle = stopped_ || (queue_.empty() && !writing_);
    }
    cv_.notify_one();
    // A thread stuck in a write is left: RunTrace ends the process first.
    if (idle) thread_.join();
    else thread_.detach();
  }
  void Push(std::string line) {
    if (!thread_.joinable()) {
      WriteAll(1, line.data(), line.size());
      return;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (bytes_ + line.size() > kMaxPending) {
      ++dropped_;
      return;
    }
    bytes_ += line.size();
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }
  // Whether the thread has ended (or there never was one).
  bool Stopped() {
    if (!thread_.joinable()) return true;
    std::lock_guard<std::mutex> g(mutex_);
    return stopped_;
  }
  // Waits at most `ms` for what is queued to be written; the number of
  // records dropped.
  std::uint64_t Finish(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_one();
    drained_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
    return dropped_ + queue_.size() + (writing_ ? 1 : 0);
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || done_; });
      if (queue_.empty()) {
        stopped_ = true;
        drained_.notify_all();
        return;
      }
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= line.size();
      writing_ = true;
      lock.unlock();
      WriteAll(1, line.data(), line.size());
      lock.lock();
      writing_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_, drained_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool done_ = false, writing_ = false, stopped_ = false;
  std::thread thread_;
};

class Log {
 public:
  Log(const TraceCommand& tc, std::int64_t originUs) : jsonl_(tc.format == "jsonl"), origin_(originUs) {}
  ~Log() {
    if (out_ >= 0) ::close(out_);
    if (pcap_ >= 0) ::close(pcap_);
  }
  bool Open(const TraceCommand& tc, std::string* why) {
    if (!tc.output.empty()) {
      out_ = ::open(tc.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (out_ < 0) return *why = "--output " + tc.output + ": " + std::strerror(errno), false;
    }
    if (!tc.pcap.empty()) {
      pcap_ = ::open(tc.pcap.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
      if (pcap_ < 0) return *why = "--pcap " + tc.pcap + ": " + std::strerror(errno), false;
      // The classic header, microsecond stamps, native byte order.
      const std::uint32_t h[6] = {0xa1b2c3d4u, 2u | (4u << 16), 0, 0, 65536 + 8, kPcapLinkType};
      if (!WriteAll(pcap_, h, sizeof h)) return *why = "--pcap " + tc.pcap + ": " + std::strerror(errno), false;
    }
    return true;
  }
  void Write(const std::vector<Record>& records) {
    for (const Record& r : records) {
      const std::string line = jsonl_ ? TraceJson(r, origin_) : TraceText(r, origin_);
      if (out_ >= 0) WriteAll(out_, line.data(), line.size());
      stdout_.Push(line);
      if (pcap_ >= 0 && r.kind != Kind::kNoReply) Pcap(r);
    }
  }

 private:
  void Pcap(const Record& r) {
    const std::uint32_t len = static_cast<std::uint32_t>(r.bytes.size() + 1);
    std::vector<std::uint8_t> rec(16 + len);
    const std::uint32_t h[4] = {static_cast<std::uint32_t>(r.at.utcUs / 1000000),
                                static_cast<std::uint32_t>(r.at.utcUs % 1000000), len,
                                static_cast<std::uint32_t>(r.kind == Kind::kStray ? r.byteCount + 1 : len)};
    std::memcpy(rec.data(), h, sizeof h);
    rec[16] = static_cast<std::uint8_t>((r.dir == Dir::kToHost ? kPcapToHost : 0) |
                                        (r.kind == Kind::kStray ? kPcapStray : 0));
    if (!r.bytes.empty()) std::memcpy(rec.data() + 17, r.bytes.data(), r.bytes.size());
    WriteAll(pcap_, rec.data(), rec.size());
  }


 public:
  std::uint64_t Finish(int ms) { return stdout_.Finish(ms); }
  bool Drained() { return stdout_.Stopped(); }

 private:
  bool jsonl_;
  std::int64_t origin_;
  int out_ = -1, pcap_ = -1;
  StdoutWriter stdout_;
};

// The decoder and the log run in a thread of their own, so that the thread
// that forwards, between a command and its reply, only stamps what it read
// and hands it over: no decoding, no formatting, no file write, and a wake
// only for the first bytes after a quiet spell (this thread then gathers
// for kGather, or until the decoder's next deadline, before it decodes).
// Past kMaxWaiting bytes waiting (files that do not keep up) the link waits,
// as when it wrote them itself.
class Tracer {
 public:
  static constexpr std::size_t kMaxWaiting = 16u << 20;
  static constexpr std::int64_t kGatherUs = 5000;

  Tracer(trace::Decoder& decoder, Log& log) : decoder_(decoder), log_(log) {}
  ~Tracer() {
    if (!thread_.joinable()) return;
    if (finished_) thread_.join();
    else thread_.detach();  // Finish gave up on it
  }
  bool Start() {
    try {
      thread_ = std::thread([this] { Loop(); });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The forwarding thread reads from `t` on, and has handed over all it read
  // before: the decoder never looks past what may still come.
  void Reading(const trace::Stamp& t) { readingSince_.store(t.monoUs); }
  void Idle() { readingSince_.store(kNever); }
  // Bytes that passed in one direction, read at `t`.
  void Hand(Dir dir, const std::uint8_t* p, std::size_t n, const trace::Stamp& t) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait_for(lock, std::chrono::seconds(10), [this] { return bytes_.size() < kMaxWaiting; });
    const bool wake = idle_ && chunks_.empty();
    chunks_.push_back({dir, t, bytes_.size(), n});
    bytes_.insert(bytes_.end(), p, p + n);
    lock.unlock();
    if (wake) cv_.notify_one();
  }
  // The end, at `end`: waits at most `ms` for every record to be written;
  // the number of bytes not decoded when it gave up (Finished() false).
  bool Finished() const { return finished_; }
  std::uint64_t Finish(const trace::Stamp& end, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    end_ = end;
    done_ = true;
    cv_.notify_one();
    finished_ = drained_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
    return finished_ ? 0 : bytes_.size();
  }

 private:
  static constexpr std::int64_t kNever = INT64_MAX;
  struct Chunk {
    Dir dir;
    trace::Stamp at;
    std::size_t offset, size;
  };
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stamps
  static Clock::time_point At(std::int64_t monoUs) { return Clock::time_point(std::chrono::microseconds(monoUs)); }

  void Loop() {
    std::vector<Chunk> chunks;
    std::vector<std::uint8_t> bytes;
    std::int64_t ticked = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const std::optional<std::int64_t> due = decoder_.NextDeadline();
      if (chunks_.empty() && !done_) {
        idle_ = true;
        auto ready = [this] { return !chunks_.empty() || done_; };
        if (due) cv_.wait_until(lock, At(*due), ready);
        else cv_.wait(lock, ready);
        idle_ = false;
        if (!chunks_.empty() && !done_) {
          std::int64_t until = Now().monoUs + kGatherUs;
          if (due && *due < until) until = *due;
          cv_.wait_until(lock, At(until), [this] { return done_ || bytes_.size() >= kMaxWaiting / 2; });
        }
      }
      chunks.swap(chunks_);
      bytes.swap(bytes_);
      const bool done = done_;
      room_.notify_all();
      lock.unlock();
      for (const Chunk& c : chunks) decoder_.Feed(c.dir, bytes.data() + c.offset, c.size, c.at);
      chunks.clear();
      bytes.clear();
      if (done) {
        decoder_.Finish(end_);
      } else {
        // Up to now, or to where the forwarding thread is reading.
        trace::Stamp t = Now();
        const std::int64_t reading = readingSince_.load();
        if (reading < t.monoUs) t = {t.utcUs - (t.monoUs - reading), reading};
        if (t.monoUs > ticked) {
          decoder_.Tick(t);
          ticked = t.monoUs;
        }
      }
      log_.Write(decoder_.Take());
      lock.lock();
      if (done) break;
    }
    stopped_ = true;
    drained_.notify_all();
  }

  trace::Decoder& decoder_;
  Log& log_;
  std::atomic<std::int64_t> readingSince_{kNever};
  std::mutex mutex_;
  std::condition_variable cv_, room_, drained_;
  std::vector<Chunk> chunks_;
  std::vector<std::uint8_t> bytes_;
  trace::Stamp end_{};
  bool idle_ = false, done_ = false, stopped_ = false, finished_ = false;
  std::thread thread_;
};

// How often a port without a descriptor is looked at.
constexpr long kPollUs = 500;

}  // namespace

int RunTrace(const TraceCommand& tc, const std::string& real) {
  const sigset_t stops = StopSignals();
  const int sigfd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  // A failure before the first record: with jsonl (--json), one JSON
  // object on stdout, as every command reports.
  auto report = [&](const std::string& what) {
    if (tc.format == "jsonl") {
      Json j = Json::object();
      j["command"] = "trace";
      j["ok"] = false;
      j["error"] = FailureJson(Failure{"vantro-hub.TraceError", what, {}, nullptr, {}});
      std::printf("%s\n", JsonLine(j).c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "vantro-hub trace: %s\n", ForTerminal(what).c_str());
    }
    return 1;
  };
  if (sigfd < 0) return report(std::string("signalfd: ") + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    ::close(sigfd);
    return report(what);
  };
  std::string why;
  RealPort realPort;
  if (!realPort.Open(real, &why)) return fail((real.empty() ? "the hub" : "--port " + real) + ": " + why);
  Pty pty;
  if (!OpenPty(pty, &why)) return fail(why);
  const trace::Stamp start = Now();
  Log log(tc, start.monoUs);
  if (!log.Open(tc, &why)) return fail(why);
  if (!MakeLink(pty.path, tc.link, &why)) return fail("--link " + tc.link + ": " + why);
  const std::string setting =
      "VANTRO_SERIAL_PORTS=" +
      ShellQuote(tc.link + "|" + protocol::kHubUsbIdHex + "|" + protocol::kHubDescription) + "\n";

  trace::DecoderOptions opts;
  if (!tc.lateMs.empty()) opts.lateMs = static_cast<std::uint32_t>(*ParseNumber(tc.lateMs, 3600000));
  if (!tc.gapMs.empty()) opts.gapMs = static_cast<std::uint32_t>(*ParseNumber(tc.gapMs, 3600000));
  trace::Decoder decoder(opts);
  Tracer tracer(decoder, log);
  if (!tracer.Start()) return fail("cannot start the trace's thread");
  WriteAll(1, setting.data(), setting.size());

  // Bytes one side has sent and the other has not taken yet.
  std::vector<std::uint8_t> toDevice, toHost;
  std::uint8_t buf[4096];
  int rc = 0;
  bool stop = false, gone = false;

  auto drop = [](std::vector<std::uint8_t>& q, std::size_t n) { q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto writeHost = [&](const std::uint8_t* p, std::size_t n) -> std::size_t {
    std::size_t put = 0;
    while (put < n) {
      const ssize_t w = ::write(pty.master, p + put, n - put);
      if (w > 0) put += static_cast<std::size_t>(w);
      else if (!(w < 0 && errno == EINTR)) break;  // full: the rest waits for POLLOUT
    }
    return put;
  };
  // False when the real port failed.
  auto writeDevice = [&](const std::uint8_t* p, std::size_t n, std::size_t* put) { return realPort.Write(p, n, put); };
  auto flushHost = [&] { drop(toHost, writeHost(toHost.data(), toHost.size())); };
  auto flushDevice = [&] {
    std::size_t put = 0;
    if (!writeDevice(toDevice.data(), toDevice.size(), &put)) gone = true;
    drop(toDevice, put);
  };
  // Each side's bytes are forwarded as soon as they are read, straight from
  // the read buffer when nothing waits before them, then handed to the
  // tracer: the log never delays the link.
  auto pullHost = [&] {
    while (toDevice.size() < kMaxQueued) {
      const ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing more now (EIO cannot come: the slave is held)
      const std::size_t got = static_cast<std::size_t>(n);
      const trace::Stamp t = Now();
      std::size_t put = 0;
      if (toDevice.empty() && !writeDevice(buf, got, &put)) gone = true;
      toDevice.insert(toDevice.end(), buf + put, buf + got);
      tracer.Hand(Dir::kToDevice, buf, got, t);
      if (got < sizeof buf) return;  // the terminal is empty: poll tells of more
    }
  };
  auto pullDevice = [&] {
    while (toHost.size() < kMaxQueued) {
      std::size_t got = 0;
      const bool ok = realPort.Read(buf, sizeof buf, &got);
      if (got > 0) {
        const trace::Stamp t = Now();
        const std::size_t put = toHost.empty() ? writeHost(buf, got) : 0;
        toHost.insert(toHost.end(), buf + put, buf + got);
        tracer.Hand(Dir::kToHost, buf, got, t);
      }
      if (!ok) gone = true;
      if (!ok || got < sizeof buf) return;  // a short read took all there was
    }
  };

  const int realFd = realPort.fd();
  while (!stop && !gone) {
    long timeoutUs = -1;
    // Bytes the port holds wake no descriptor; a port without one is looked at often.
    const bool held = toHost.size() < kMaxQueued && realPort.MoreHeld();
    if (held) timeoutUs = 0;
    if (realFd < 0 && (timeoutUs < 0 || timeoutUs > kPollUs)) timeoutUs = kPollUs;
    pollfd fds[3] = {
        {pty.master, static_cast<short>((toDevice.size() < kMaxQueued ? POLLIN : 0) | (toHost.empty() ? 0 : POLLOUT)), 0},
        {realFd, static_cast<short>((toHost.size() < kMaxQueued ? POLLIN : 0) | (toDevice.empty() ? 0 : POLLOUT)), 0},
        {sigfd, POLLIN, 0},
    };
    const timespec ts = {timeoutUs / 1000000, (timeoutUs % 1000000) * 1000};
    const int n = ::ppoll(fds, 3, timeoutUs < 0 ? nullptr : &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      rc = report(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (n >= 0) {
      tracer.Reading(Now());
      if (fds[0].revents & POLLIN) pullHost();
      if (realFd < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || held) pullDevice();
      if (fds[0].revents & POLLOUT) flushHost();
      if (!toDevice.empty() && (realFd < 0 || (fds[1].revents & POLLOUT))) flushDevice();
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo si;
        while (::read(sigfd, &si, sizeof si) == sizeof si) {
        }
        // What is already on its way is still forwarded and logged.
        pullHost();
        pullDevice();
        flushHost();
        if (!toDevice.empty()) flushDevice();
        stop = true;
      }
      tracer.Idle();
    }
  }
  if (gone) {
    std::fprintf(stderr, "vantro-hub trace: the real port %s went away\n", ForTerminal(real.empty() ? "of the hub" : real).c_str());
    rc = 1;
  }
  const std::uint64_t undecoded = tracer.Finish(Now(), 5000);
  RemoveLink(pty.path, tc.link);
  if (undecoded)
    std::fprintf(stderr, "vantro-hub trace: the last %llu bytes not decoded: the log did not keep up\n",
                 static_cast<unsigned long long>(undecoded));
  else if (!tracer.Finished())
    std::fprintf(stderr, "vantro-hub trace: the log did not keep up: its last records may be cut short\n");
  if (const std::uint64_t lost = log.Finish(5000))
    std::fprintf(stderr, "vantro-hub trace: %llu records not shown: stdout did not keep up%s\n",
                 static_cast<unsigned long long>(lost), tc.output.empty() ? "" : " (all are in --output)");
  ::close(sigfd);
  if (!tracer.Finished() || !log.Drained()) {
    // A thread of the log is stuck in a write (a file, FIFO or stdout that
    // takes nothing) and still uses the decoder and the log: the process
    // ends here, the real port given back, rather than unwind them under it.
    realPort.Close();
    std::fflush(stderr);
    ::_exit(rc);
  }
  return rc;
}

}  // namespace vantro::tools
