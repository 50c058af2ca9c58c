// Pieces of vantro-hub shared by its commands, the watch and the open
// diagnostics: what a command reports, the library's handles, progress notes.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VantroDev.h"
#include "VantroDll.h"

namespace vantro::tools {

// Keys stay in the order they were added, as people read them.
using Json = nlohmann::ordered_json;

// Text for a JSON value: valid UTF-8 as it is, other bytes as \xNN.
Json JsonText(std::string_view s);
// One JSON document on one line; never throws on odd text.
std::string JsonLine(const Json& j);

struct Failure {
  std::string id;       // identifier, without its template
  std::string message;  // the expanded message
  std::vector<std::string> args;
  Json ports;           // open diagnostics: one object per candidate port (or null)
  std::vector<std::string> advice;  // the same for people, lines for stderr
};

Json FailureJson(const Failure& f);
Failure FromEi(EI_ID ei);

// What a command reports: text lines for people, fields for JSON.
struct Report {
  std::vector<std::string> lines;
  Json fields = Json::object();
  std::optional<Failure> failure;

  void Line(std::string l) { lines.push_back(std::move(l)); }
};

struct Ei {
  EI_ID id = EiOpen(nullptr, 0);
  Ei() = default;
  Ei(const Ei&) = delete;
  Ei& operator=(const Ei&) = delete;
  ~Ei() {
    if (id) EiClose(id);
  }
};

// One hub operation on an open hub; false with the library's error in ei.
using HubOp = std::function<bool(HUB_ID, EI_ID, Report&)>;

// Numbers given on the command line, by argument or option name, already
// checked against their bounds.
using Values = std::map<std::string, std::vector<std::uint64_t>>;

// While alive and longer than about half a second, a note on stderr that
// the program waits and for what (only when stderr is a terminal).
class WaitNote {
 public:
  explicit WaitNote(const char* what);
  ~WaitNote();
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;
  static void Enable(bool on);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// HubOpen with the wait note; on failure the error, diagnosed for the
// errors that mean a port could not be had.
HUB_ID OpenHub(EI_ID ei, Failure* failure);

// Opens, runs op, closes.
bool RunOnHub(const HubOp& op, Report& r);

// UTC as 2026-01-02T03:04:05.678Z.
std::string IsoTime(std::chrono::system_clock::time_point t);
// A CSV cell: quoted when it holds a comma, a quote or a line break.
std::string CsvCell(const std::string& s);
// One entry of a device listing as `list --json` and the dashboard give it.
Json DeviceJson(std::uint32_t index, const VDEV_INFO& d);
// One record of a repeated read, as watch's jsonl and publish's payloads:
// time, seconds since the start, sequence number, command, ok, the read's
// fields or the error.
Json RecordJson(const std::string& command, const std::string& time, double elapsed, std::uint64_t seq, bool ok,
                const Report& report);

// The watch command; returns the exit status.
struct WatchSettings {
  std::string command;            // table name of the read
  HubOp op;
  std::vector<std::string> csvFields;
  std::uint64_t intervalMs = 1000;
  std::uint64_t count = 0;        // 0: until stopped
  std::string format = "text";    // text, jsonl, csv
  std::string output;             // file to append to, or ""
  bool reopen = false;
  bool live = true;               // the live view when stdout is a terminal
  bool json = false;              // --json: a failure before any record is a JSON object on stdout
};
int RunWatch(const WatchSettings& s);

}  // namespace vantro::tools
