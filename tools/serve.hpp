// vantro-hub serve: the dashboard in a browser (tools/serve.cpp), its API in
// tools/serve_api.cpp, its page in tools/web/.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace vantro::tools {

struct ServeSettings {
  bool chosen = false;
  std::string listen = "127.0.0.1:8731";
  std::string tokenFile;
  std::vector<std::string> hubs;  // ports, one tab each
};

// Adds the serve subcommand to the client's app.
void AddServeCommand(CLI::App& app, ServeSettings& s);

// Serves until a stop signal (blocked by the caller before any thread
// started). `port`: the client's --port, one more hub. The exit status.
int RunServe(const ServeSettings& s, const std::string& port);

}  // namespace vantro::tools
