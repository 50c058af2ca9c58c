// --serial SN and --index N: one hub among those listed, pinned for this
// run as --port pins a path, so that the library's open can only take it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "VantroDev.h"
#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"

namespace vantro::tools {

struct ListedHub {
  std::uint32_t index = 0;  // as `vantro-hub list` numbers it
  std::string backend, place, serialNumber;
};

// The listed devices that are hubs (the USB ID and description the
// library's open looks for). False with the reason when listing fails.
inline bool ListHubs(std::vector<ListedHub>* hubs, std::string* why) {
  VDEV_LIST list = nullptr;
  std::uint32_t n = 0;
  if (const VDEV_STATUS s = VDevListCreate(&list, &n); s != VDEV_OK) {
    *why = "listing the devices failed with status " + std::to_string(s) +
           " (check VANTRO_BACKENDS and VANTRO_SERIAL_PORTS)";
    return false;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    VDEV_INFO d;
    if (VDevListGetInfo(list, i, &d, sizeof d) != VDEV_OK) continue;
    if (d.id != protocol::kHubUsbId || std::string(d.description) != protocol::kHubDescription) continue;
    hubs->push_back(ListedHub{i, d.backend, d.place, d.serialNumber});
  }
  VDevListFree(list);
  return true;
}

// Pins the chosen hub for this run (VANTRO_BACKENDS, VANTRO_SERIAL_PORTS).
// Exactly one of `serial` (non-empty) and `index` is given. False with the
// reason when no listed hub, or more than one, answers to it, or the hub
// cannot be pinned.
inline bool ChooseHub(const std::string& serial, std::optional<std::uint64_t> index, std::string* why) {
  std::vector<ListedHub> hubs;
  if (!ListHubs(&hubs, why)) return false;
  std::vector<const ListedHub*> match;
  for (const ListedHub& h : hubs)
    if (index ? h.index == *index : h.serialNumber == serial) match.push_back(&h);
  if (match.size() != 1) {
    std::string listed;
    for (const ListedHub& h : hubs)
      listed += (listed.empty() ? "" : ", ") + std::to_string(h.index) + " (" +
                (h.serialNumber.empty() ? std::string("no serial number") : "serial " + h.serialNumber) + ")";
    const std::string asked = index ? "index " + std::to_string(*index) : "serial number '" + serial + "'";
    *why = (match.empty() ? "no listed hub has " : "more than one listed hub has ") + asked +
           "; the hubs listed: " + (listed.empty() ? std::string("none") : listed);
    return false;
  }
  const ListedHub h = *match.front();
  // Only its backend, and its entry named, alone (the usb backend has no
  // setting for one device).
  setenv("VANTRO_BACKENDS", h.backend.c_str(), 1);
  if (h.backend != "usb") {
    if (!FitsPortsSetting(h.place)) {
      *why = "hub " + std::to_string(h.index) + "'s place '" + h.place + "' cannot be named in VANTRO_SERIAL_PORTS";
      return false;
    }
    setenv("VANTRO_SERIAL_PORTS",
           (h.place + "|" + protocol::kHubUsbIdHex + "|" + protocol::kHubDescription).c_str(), 1);
    setenv("VANTRO_SERIAL_SCAN", "0", 1);
  }
  // The library's open takes the first hub it lists: that must now be this
  // one, or it cannot be chosen.
  std::vector<ListedHub> pinned;
  if (!ListHubs(&pinned, why)) return false;
  if (pinned.empty() || pinned.front().place != h.place || pinned.front().backend != h.backend) {
    *why = "hub " + std::to_string(h.index) + " (" + h.backend + " " + h.place + ") cannot be told apart from " +
           (pinned.empty() ? std::string("nothing") : pinned.front().backend + " " + pinned.front().place) +
           ", which the library's open takes first: name its port with --port, or unplug the other";
    return false;
  }
  return true;
}

}  // namespace vantro::tools
