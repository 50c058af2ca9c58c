// vantro-hub watch: one read repeated at an interval on a hub kept open,
// each result (failures too) a timestamped record, written with one write()
// each so that a stop or an unplug loses nothing already taken.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "tools/cli_util.hpp"
#include "tools/client.hpp"

namespace vantro::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Values kept for the chart.
constexpr std::size_t kChartHistory = 256;

bool WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string CsvValue(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return CsvCell(v.get<std::string>());
  return CsvCell(JsonLine(v));
}

struct Record {
  std::string time;
  double elapsed = 0;
  std::uint64_t seq = 0;
  bool ok = false;
  Report report;
};

std::string Format(const WatchSettings& s, const Record& r) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", r.elapsed);
  if (s.format == "jsonl") return JsonLine(RecordJson(s.command, r.time, r.elapsed, r.seq, r.ok, r.report)) + "\n";
  if (s.format == "csv") {
    std::string line = r.time + "," + elapsed + "," + std::to_string(r.seq) + "," + (r.ok ? "true" : "false");
    for (const auto& f : s.csvFields) line += "," + CsvValue(r.report.fields.contains(f) ? r.report.fields[f] : Json());
    const Failure* fail = !r.ok && r.report.failure ? &*r.report.failure : nullptr;
    line += "," + (fail ? CsvCell(Utf8OrEscaped(fail->id)) : "") + "," +
            (fail ? CsvCell(Utf8OrEscaped(fail->message)) : "");
    return line + "\n";
  }
  std::string text = r.time + " +" + elapsed + " ";
  if (r.ok) {
    text += r.report.lines.empty() ? "ok" : ForTerminal(r.report.lines.front());
  } else if (r.report.failure) {
    text += "error " + ForTerminal(r.report.failure->id) + ": " + ForTerminal(r.report.failure->message);
  }
  return text + "\n";
}

std::string CsvHeader(const WatchSettings& s) {
  std::string h = "time,elapsed,seq,ok";
  for (const auto& f : s.csvFields) h += "," + f;
  return h + ",error,message\n";
}

// The numbers a record carries for the chart: register value, rssi bytes.
std::vector<double> Numbers(const WatchSettings& s, const Record& r) {
  if (!r.ok) return {};
  if (s.command == "read-reg" && r.report.fields.contains("value")) return {r.report.fields["value"].get<double>()};
  if (s.command == "rssi" && r.report.fields.contains("bytes")) {
    std::vector<double> v;
    const auto& b = r.report.fields["bytes"];
    // Byte 0 is a signed dBm value.
    for (std::size_t i = 0; i < b.size(); ++i) {
      const int x = b[i].get<int>();
      v.push_back(i == 0 ? static_cast<double>(static_cast<std::int8_t>(x)) : x);
    }
    return v;
  }
  return {};
}

// The status line and chart at the bottom of a terminal, redrawn in place
// under the records that scroll above it.
class LiveView {
 public:
  explicit LiveView(const WatchSettings& s) : s_(s) {
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    utf8_ = cs && std::strcmp(cs, "UTF-8") == 0;
  }

  void Add(const Record& r) {
    ++reads_;
    if (!r.ok) ++errors_;
    elapsed_ = r.elapsed;
    const auto nums = Numbers(s_, r);
    if (series_.size() < nums.size()) series_.resize(nums.size());
    for (std::size_t i = 0; i < series_.size(); ++i) {
      series_[i].push_back(i < nums.size() ? nums[i] : NAN);
      if (series_[i].size() > kChartHistory) series_[i].pop_front();
    }
    if (r.ok) last_ = r.report.lines.empty() ? "ok" : Last(r);
    else if (r.report.failure) last_ = "error " + ForTerminal(r.report.failure->id);
  }

  // Clears what was drawn, so that a record can take its place.
  std::string Erase() {
    if (drawn_ == 0) return "";
    std::string e = "\r";
    if (drawn_ > 1) e += "\033[" + std::to_string(drawn_ - 1) + "A";
    drawn_ = 0;
    return e + "\033[J";
  }

  std::string Draw(bool final) {
    const int cols = Columns();
    std::string out;
    int lines = 0;
    for (std::size_t i = 0; i < series_.size(); ++i) {
      const std::string label = s_.command == "rssi" ? (i == 0 ? "dBm  " : "lqi  ") : "value";
      out += Chart(label, series_[i], cols) + "\n";
      ++lines;
    }
    char status[256];
    const double rate = elapsed_ > 0 ? (reads_ - 1) / elapsed_ : 0;
    std::snprintf(status, sizeof status, "reads %llu  errors %llu  last %s  rate %.1f/s%s",
                  static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(errors_), last_.c_str(),
                  rate, final ? "" : "  (Ctrl-C stops)");
    std::string st = status;
    if (cols > 0 && static_cast<int>(st.size()) > cols - 1) st.resize(static_cast<std::size_t>(cols - 1));
    out += st;
    ++lines;
    drawn_ = lines;
    if (final) {
      out += "\n";
      drawn_ = 0;
    }
    return out;
  }

 private:
  std::string Last(const Record& r) const {
    const Json& f = r.report.fields;
    if (s_.command == "read-reg") {
      char b[32];
      const unsigned v = f["value"].get<unsigned>();
      std::snprintf(b, sizeof b, "%u (0x%02x)", v, v);
      return b;
    }
    if (s_.command == "data") return std::to_string(f["length"].get<unsigned>()) + " bytes";
    if (s_.command == "rssi" && f.contains("bytes") && !f["bytes"].empty()) {
      const auto& b = f["bytes"];
      std::string t = std::to_string(static_cast<std::int8_t>(b[0].get<int>())) + " dBm";
      if (b.size() > 1) t += ", lqi " + std::to_string(b[1].get<int>());
      return t;
    }
    return ForTerminal(r.report.lines.front());
  }

  static int Columns() {
    winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  std::string Chart(const std::string& label, const std::deque<double>& v, int cols) const {
    static const char* blocks[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char* ascii[] = {"_", ".", "-", "~", "=", "+", "*", "#"};
    double lo = INFINITY, hi = -INFINITY;
    for (double x : v)
      if (!std::isnan(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    char head[64];
    if (std::isinf(lo)) std::snprintf(head, sizeof head, "%s (no values) ", label.c_str());
    else std::snprintf(head, sizeof head, "%s %4.0f..%-4.0f ", label.c_str(), lo, hi);
    std::string out = head;
    const int width = std::max(8, std::min(cols - 1 - static_cast<int>(out.size()), static_cast<int>(kChartHistory)));
    const std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(width));
    for (std::size_t i = v.size() - n; i < v.size(); ++i) {
      const double x = v[i];
      if (std::isnan(x)) {
        out += "!";
        continue;
      }
      long level = hi > lo ? std::lround((x - lo) / (hi - lo) * 7) : 3;
      if (level < 0) level = 0;
      if (level > 7) level = 7;
      out += (utf8_ ? blocks : ascii)[level];
    }
    return out;
  }

  const WatchSettings& s_;
  bool utf8_ = false;
  std::uint64_t reads_ = 0, errors_ = 0;
  double elapsed_ = 0;
  std::string last_ = "-";
  std::vector<std::deque<double>> series_;
  int drawn_ = 0;
};

bool DeviceGone(EI_ID ei) {
  return EiErrIs(ei, "PComLibErr.FailedFtRead") == 1 || EiErrIs(ei, "PComLibErr.FailedFtWrite") == 1;
}

// A failure before the first record: one JSON object on stdout with --json
// (or jsonl records), as every command reports, else text on stderr.
int Fail(const WatchSettings& s, const Failure& f, int status = 1) {
  if (s.json || s.format == "jsonl") {
    Json j = Json::object();
    j["command"] = "watch";
    j["read"] = s.command;
    j["ok"] = false;
    j["error"] = FailureJson(f);
    WriteAll(1, JsonLine(j) + "\n");
  } else {
    std::fprintf(stderr, "vantro-hub watch: %s: %s\n", ForTerminal(f.id).c_str(), ForTerminal(f.message).c_str());
    for (const auto& a : f.advice) std::fprintf(stderr, "  %s\n", a.c_str());
  }
  return status;
}

Failure OutputFailure(const WatchSettings& s, const std::string& what) {
  return Failure{"vantro-hub.OutputError", "--output " + s.output + ": " + what, {}, nullptr, {}};
}

// The first line and the last complete line of a file, each read within a
// bound (a longer line is taken as not a record).
constexpr std::size_t kLineBound = 64 * 1024;
void FirstAndLastLine(int fd, off_t size, std::string* first, std::string* last) {
  std::string head(static_cast<std::size_t>(std::min<off_t>(size, static_cast<off_t>(kLineBound))), '\0');
  const ssize_t h = ::pread(fd, head.data(), head.size(), 0);
  head.resize(h > 0 ? static_cast<std::size_t>(h) : 0);
  *first = head.substr(0, head.find('\n'));
  const off_t from = size > static_cast<off_t>(kLineBound) ? size - static_cast<off_t>(kLineBound) : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  const ssize_t t = ::pread(fd, tail.data(), tail.size(), from);
  tail.resize(t > 0 ? static_cast<std::size_t>(t) : 0);
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  const std::size_t nl = tail.rfind('\n');
  *last = nl == std::string::npos ? (from == 0 ? tail : std::string()) : tail.substr(nl + 1);
}

// An --output file that holds records already: they must be of this read
// and format (a CSV file's header names its columns), and the sequence goes
// on from the last of them. False, with the reason, when they are not.
bool Resume(const WatchSettings& s, int fd, std::uint64_t* seq, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  std::string first, last;
  FirstAndLastLine(fd, st.st_size, &first, &last);
  if (s.format == "csv") {
    std::string header = CsvHeader(s);
    header.pop_back();
    if (first != header) {
      *why = "the file's header is '" + first + "', not this read's '" + header +
             "': give a file of its own to each read";
      return false;
    }
    // time,elapsed,seq,...: the sequence is the third column.
    std::size_t a = last.find(','), b = a == std::string::npos ? a : last.find(',', a + 1);
    std::size_t c = b == std::string::npos ? b : last.find(',', b + 1);
    if (c != std::string::npos)
      if (auto v = ParseNumber(last.substr(b + 1, c - b - 1), UINT64_MAX)) *seq = *v;
    return true;
  }
  if (s.format == "jsonl") {
    const Json j = Json::parse(last, nullptr, false);
    if (j.is_object() && j.contains("command") && j["command"] != s.command) {
      *why = "the file holds records of " + j["command"].dump() + ", not of " + s.command +
             ": give a file of its own to each read";
      return false;
    }
    if (j.is_object() && j.contains("seq") && j["seq"].is_number_unsigned()) *seq = j["seq"].get<std::uint64_t>();
  }
  return true;
}

}  // namespace

Json RecordJson(const std::string& command, const std::string& time, double elapsed, std::uint64_t seq, bool ok,
                const Report& report) {
  Json j = Json::object();
  j["time"] = time;
  j["elapsed"] = std::round(elapsed * 1000) / 1000;
  j["seq"] = seq;
  j["command"] = command;
  j["ok"] = ok;
  for (const auto& [k, v] : report.fields.items()) j[k] = v;
  if (!ok && report.failure) j["error"] = FailureJson(*report.failure);
  return j;
}

int RunWatch(const WatchSettings& s) {
  // The stop signals were blocked in every thread before any started; they
  // are read here between reads, so that a read under way always ends in a
  // record.
  const sigset_t stops = StopSignals();
  const int sigfd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return Fail(s, Failure{"vantro-hub.SignalError", std::string("signalfd: ") + std::strerror(errno),
                                         {}, nullptr, {}});
  int outFd = -1;
  std::uint64_t seq = 0;
  if (!s.output.empty()) {
    outFd = ::open(s.output.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (outFd < 0) {
      const int e = errno;
      ::close(sigfd);
      return Fail(s, OutputFailure(s, std::strerror(e)));
    }
    std::string why;
    if (!Resume(s, outFd, &seq, &why)) {
      ::close(outFd);
      ::close(sigfd);
      return Fail(s, OutputFailure(s, why), 2);
    }
    struct stat st;
    if (s.format == "csv" && ::fstat(outFd, &st) == 0 && st.st_size == 0) WriteAll(outFd, CsvHeader(s));
  }
  const bool tty = ::isatty(1) == 1;
  std::unique_ptr<LiveView> live = s.live && tty ? std::make_unique<LiveView>(s) : nullptr;
  // Long waits are noted on stderr, except under the live view, which the
  // note would overwrite.
  WaitNote::Enable(!live);
  if (s.format == "csv") WriteAll(1, CsvHeader(s));

  Ei ei;
  const auto start = Clock::now();
  HUB_ID hub = nullptr;
  {
    Failure f;
    hub = OpenHub(ei.id, &f);
    if (!hub && !s.reopen) {
      if (outFd >= 0) ::close(outFd);
      ::close(sigfd);
      return Fail(s, f);
    }
  }

  bool anyFailed = false, stopped = false;
  std::uint64_t taken = 0;
  auto next = start;
  while (!stopped && (s.count == 0 || taken < s.count)) {
    // Wait for the tick, or a stop.
    for (;;) {
      const auto now = Clock::now();
      const int waitMs =
          now >= next ? 0
                      : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
      pollfd p = {sigfd, POLLIN, 0};
      const int r = ::poll(&p, 1, waitMs);
      if (r > 0) {
        signalfd_siginfo si;
        while (::read(sigfd, &si, sizeof si) == sizeof si) {
        }
        stopped = true;
        break;
      }
      if (Clock::now() >= next) break;
    }
    if (stopped) break;

    Record rec;
    rec.seq = ++seq;
    ++taken;
    const auto takenAt = std::chrono::system_clock::now();
    const auto mono = Clock::now();
    if (!hub) hub = OpenHub(ei.id, nullptr);
    if (!hub) {
      rec.ok = false;
      rec.report.failure = FromEi(ei.id);
    } else {
      {
        WaitNote note("waiting for the hub's reply");
        rec.ok = s.op(hub, ei.id, rec.report);
      }
      if (!rec.ok) {
        rec.report.failure = FromEi(ei.id);
        if (DeviceGone(ei.id)) {
          HubClose(hub, ei.id);
          hub = nullptr;
        }
      }
    }
    rec.time = IsoTime(takenAt);
    rec.elapsed = std::chrono::duration<double>(mono - start).count();
    anyFailed = anyFailed || !rec.ok;

    const std::string line = Format(s, rec);
    if (outFd >= 0 && !WriteAll(outFd, line)) {
      std::fprintf(stderr, "vantro-hub watch: --output %s: %s\n", ForTerminal(s.output).c_str(), std::strerror(errno));
      stopped = true;
    }
    if (live) {
      live->Add(rec);
      std::string screen = live->Erase();  // before Draw, which sets what the next Erase clears
      screen += line;
      screen += live->Draw(false);
      WriteAll(1, screen);
    } else {
      WriteAll(1, line);
    }
    if (!hub && !s.reopen) break;  // the hub is gone and no reopen was asked for

    // Fixed rate: the next tick is one interval after the last one, or now
    // when a read took longer than the interval.
    next += std::chrono::milliseconds(s.intervalMs);
    if (next < Clock::now()) next = Clock::now();
  }
  if (live) {
    std::string screen = live->Erase();
    screen += live->Draw(true);
    WriteAll(1, screen);
  }
  if (hub) HubClose(hub, ei.id);
  if (outFd >= 0) ::close(outFd);
  ::close(sigfd);
  return anyFailed ? 1 : 0;
}

}  // namespace vantro::tools
