// vantro-hub trace: a proxy between an application and the real port that
// forwards every byte unchanged and logs each packet decoded.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "tools/trace_decoder.hpp"

namespace vantro::tools {

struct TraceCommand {
  CLI::App* sub = nullptr;
  std::string link, format = "text", output, pcap, lateMs, gapMs;
  bool Chosen() const { return sub && sub->parsed(); }
};

void AddTraceCommand(CLI::App& app, TraceCommand& tc);

// Checks the options; false with the reason for a usage error.
bool CheckTrace(TraceCommand& tc, bool json, std::string* why);

// Serves the link until a stop signal or until the real port goes away;
// returns the exit status. The stop signals are blocked in every thread.
// `real` is the port's place in the listing that this run's settings give
// (--port's path or URL, --emulate's terminal); empty, the first hub listed
// (--serial and --index pin theirs).
int RunTrace(const TraceCommand& tc, const std::string& real);

// The pcap link-layer type of the records (LINKTYPE_USER0) and the first
// byte of each record: bit 0 the direction (0 to the device, 1 to the host),
// bit 1 set for bytes outside any packet.
inline constexpr std::uint32_t kPcapLinkType = 147;
inline constexpr std::uint8_t kPcapToHost = 1;
inline constexpr std::uint8_t kPcapStray = 2;

// One record as a text line (escaped for a terminal) or a JSON line, each
// ending in a newline. `originUs` is the monotonic time of the start.
std::string TraceText(const trace::Record& r, std::int64_t originUs);
std::string TraceJson(const trace::Record& r, std::int64_t originUs);

}  // namespace vantro::tools
