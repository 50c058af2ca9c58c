// vantro-hub publish: watch's repeated read on one hub or several, each
// record sent to an MQTT broker, kept in a spool while the broker cannot
// be reached.
#pragma once

#include <string>
#include <vector>

#include "tools/client.hpp"

namespace CLI {
class App;
}

namespace vantro::tools {

struct PublishSettings {
  // The read, as watch's.
  std::string command;
  HubOp op;
  std::string interval, count;  // as given; checked by RunPublish
  bool reopen = false;
  // Hubs: one per port; none means the one hub the library finds.
  std::vector<std::string> ports;
  // The broker.
  std::string broker;
  std::string topicPrefix = "vantro";
  std::string qos = "1";
  std::string clientId;
  std::string username, passwordFile;
  std::string cafile, certfile, keyfile;
  std::string spool, spoolMax;
  std::string flushTimeout;
  bool json = false;  // --json: a failed run ends with one JSON object on stdout
};

// The options of the publish subcommand (the read is added as for watch).
void AddPublishOptions(CLI::App* publish, PublishSettings& s);

// Runs until the count, a stop signal or a refusal by the broker; returns
// the exit status. The stop signals must be blocked in every thread.
int RunPublish(const PublishSettings& s);

}  // namespace vantro::tools
