// vantro-hub raw and query: one packet, or one generic query, through the
// packet layer's public calls on the hub's bridge (no hub layer between).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/client.hpp"

namespace vantro::tools {

struct PacketCommands {
  CLI::App* raw = nullptr;
  CLI::App* query = nullptr;
  // Raw text as given; checked by Run.
  std::string addr, cmd, replySize, queryAddr, what;
  std::vector<std::string> hex;

  // The one that was parsed, or null.
  const char* Chosen() const;
};

// Adds `raw` and `query` to the client.
void AddPacketCommands(CLI::App& app, PacketCommands& pc);

// Runs the chosen one, `timeoutMs` the call's time-out (unset: the default).
// A usage error returns false with `usage` set; otherwise the result is in r.
bool RunPacketCommand(const PacketCommands& pc, std::optional<std::uint32_t> timeoutMs, Report& r,
                      std::string* usage);

}  // namespace vantro::tools
