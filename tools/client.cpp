#include "tools/client.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "tools/cli_util.hpp"
#include "tools/diagnose.hpp"

namespace vantro::tools {

Json JsonText(std::string_view s) { return Json(Utf8OrEscaped(s)); }

std::string JsonLine(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json FailureJson(const Failure& f) {
  Json e = Json::object();
  e["id"] = JsonText(f.id);
  e["message"] = JsonText(f.message);
  Json args = Json::array();
  for (const auto& a : f.args) args.push_back(JsonText(a));
  e["args"] = std::move(args);
  if (!f.ports.is_null()) e["ports"] = f.ports;
  return e;
}

Failure FromEi(EI_ID ei) {
  if (ei == nullptr) return {"vantro-hub", "no error record could be created", {}, nullptr, {}};
  Failure f;
  f.id = EiGetId(ei);
  if (const auto colon = f.id.find(':'); colon != std::string::npos) f.id.resize(colon);
  f.message = EiGetMsg(ei);
  const std::string args = EiGetArgs(ei);
  if (!args.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t ff = args.find('\f', start);
      f.args.push_back(args.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
      if (ff == std::string::npos) break;
      start = ff + 1;
    }
  }
  return f;
}

namespace {
std::atomic<bool> gWaitNotes{false};
}

void WaitNote::Enable(bool on) { gWaitNotes = on && ::isatty(2); }

WaitNote::WaitNote(const char* what) {
  if (!gWaitNotes) return;
  try {
    thread_ = std::thread([this, what] {
      using namespace std::chrono;
      const auto start = steady_clock::now();
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_for(lock, milliseconds(500), [this] { return done_; })) return;
      do {
        const double s = duration<double>(steady_clock::now() - start).count();
        std::fprintf(stderr, "\rvantro-hub: %s %.1f s\033[K", what, s);
        std::fflush(stderr);
      } while (!cv_.wait_for(lock, milliseconds(100), [this] { return done_; }));
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    });
  } catch (const std::exception&) {
    // No thread, no note: the wait itself goes on.
  }
}

WaitNote::~WaitNote() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    done_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

HUB_ID OpenHub(EI_ID ei, Failure* failure) {
  HUB_SPECS specs;
  HubInitSpecs(&specs, sizeof specs);
  HUB_ID hub;
  {
    WaitNote note("opening the hub (device-list lock, then the hub's reply)");
    hub = HubOpen(&specs, sizeof specs, ei);
  }
  if (hub == nullptr && failure) {
    *failure = FromEi(ei);
    DiagnoseOpenFailure(ei, *failure);
  }
  return hub;
}

bool RunOnHub(const HubOp& op, Report& r) {
  Ei ei;
  Failure f;
  HUB_ID hub = OpenHub(ei.id, &f);
  if (hub == nullptr) {
    r.failure = std::move(f);
    return false;
  }
  bool ok;
  {
    WaitNote note("waiting for the hub's reply");
    ok = op(hub, ei.id, r);
  }
  if (!ok) r.failure = FromEi(ei.id);
  if (HubClose(hub, ei.id) != 0 && ok) {
    r.failure = FromEi(ei.id);
    ok = false;
  }
  return ok;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

Json DeviceJson(std::uint32_t index, const VDEV_INFO& d) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(d.id));
  Json e = Json::object();
  e["index"] = index;
  e["id"] = id;
  e["description"] = JsonText(d.description);
  e["backend"] = JsonText(d.backend);
  e["location"] = JsonText(d.place);
  e["serialNumber"] = JsonText(d.serialNumber);
  if (d.usbBus != 0) {
    e["usbBus"] = d.usbBus;
    e["usbAddress"] = d.usbAddress;
  }
  return e;
}

}  // namespace vantro::tools
