// Hostile VANTRO_SERIAL_PORTS values through the settings parser, and
// hostile remote locations through ParseRemote.
//
// A refused value appends nothing. An accepted one appends at most 256
// entries, each with a place that is a valid local path or remote port,
// an ID, and a description of at most 63 bytes without '|' or control
// characters; written out again, the entries parse to the same list. An
// accepted remote location, written out again, parses to the same port.
//
// Input: the value, as it would stand in the environment.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "device/settings.hpp"

namespace {

using vantro::ftdi::DeviceEntry;
using vantro::ftdi::FT_OK;
namespace settings = vantro::ftdi::settings;

bool Control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

void CheckRemote(std::string_view location) {
  settings::RemotePort port;
  if (!settings::ParseRemote(location, port)) return;
  FUZZ_CHECK(settings::IsRemote(location));
  FUZZ_CHECK(!port.host.empty() && port.host.size() <= settings::kMaxHostBytes);
  FUZZ_CHECK(port.port != 0);
  const bool v6 = port.host.find(':') != std::string::npos;
  std::string again = port.transport == settings::Transport::kRawTcp ? "tcp://" : "rfc2217://";
  again += v6 ? "[" + port.host + "]" : port.host;
  again += ":" + std::to_string(port.port);
  settings::RemotePort back;
  FUZZ_CHECK(settings::ParseRemote(again, back));
  FUZZ_CHECK(back.transport == port.transport && back.host == port.host && back.port == port.port &&
             back.numeric == port.numeric);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy: AddressSanitizer sees any read past the value.
  const std::vector<char> copy(data, data + size);
  const std::string_view value(copy.data(), copy.size());

  std::vector<DeviceEntry> out(1);
  out[0].location = "sentinel";
  const auto status = settings::ParseSerialPorts(value, out);
  FUZZ_CHECK(!out.empty() && out[0].location == "sentinel");
  if (status != FT_OK) {
    FUZZ_CHECK(out.size() == 1);
  } else {
    const std::size_t n = out.size() - 1;
    FUZZ_CHECK(n <= settings::kMaxEntries);
    FUZZ_CHECK(value.empty() == (n == 0));
    std::string again;
    for (std::size_t i = 1; i < out.size(); ++i) {
      const DeviceEntry& e = out[i];
      FUZZ_CHECK(!e.location.empty());
      FUZZ_CHECK(e.location.find_first_of("|;") == std::string::npos);
      if (settings::IsRemote(e.location)) {
        settings::RemotePort port;
        FUZZ_CHECK(settings::ParseRemote(e.location, port));
      } else {
        FUZZ_CHECK(e.location.front() == '/' && e.location.size() <= settings::kMaxPathBytes);
        for (const char c : e.location) FUZZ_CHECK(!Control(c));
      }
      FUZZ_CHECK(e.description.size() <= settings::kMaxDescriptionBytes);
      for (const char c : e.description) FUZZ_CHECK(c != '|' && !Control(c));
      char id[16];
      std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(e.id));
      if (!again.empty()) again += ';';
      again += e.location + "|" + id + "|" + e.description;
    }
    std::vector<DeviceEntry> back;
    FUZZ_CHECK(settings::ParseSerialPorts(again, back) == FT_OK);
    FUZZ_CHECK(back.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(back[i].location == out[i + 1].location && back[i].id == out[i + 1].id &&
                 back[i].description == out[i + 1].description);
    }
  }
  CheckRemote(value);
  return 0;
}
