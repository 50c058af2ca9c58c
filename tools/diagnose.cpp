#include "tools/diagnose.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VantroDev.h"
#include "protocol/hub.hpp"
#include "tools/cli_util.hpp"

namespace vantro::tools {
namespace {

constexpr const char* kRuleHint =
    "install the udev rule 60-vantro-hub.rules that ships with the tools (udev/ in the source tree, "
    "/usr/lib/udev/rules.d in the package), then replug the kit";

}  // namespace

bool OpenFailureIsAboutPorts(EI_ID ei) {
  for (const char* id : {"PComLibErr.CouldNotFindDev", "PComLibErr.CouldNotFindNamedDev",
                         "PComLibErr.FailedFtSetLatencyTimer", "PComLibErr.FailedFtSetFlowControl",
                         "PComLibErr.FailedFtSetTimeouts", "PComLibErr.FailedFtCreateDevInfoList"})
    if (EiErrIs(ei, id) == 1) return true;
  return false;
}

void DiagnoseOpenFailure(EI_ID ei, Failure& fail) {
  if (OpenFailureIsAboutPorts(ei)) {
    DiagnosePorts(fail);
  } else if (EiGroupIs(ei, "PComLibErr") == 1) {
    // A remote server that takes the connection and then writes why it
    // will not serve it (busy, say) reaches the link as the hub's bytes, so
    // the open fails on the link; only a look at the server tells why.
    DiagnosePorts(fail, true);
  }
}

void DiagnosePorts(Failure& fail, bool remoteOnly) {
  fail.ports = Json::array();
  VDEV_LIST list = nullptr;
  std::uint32_t n = 0;
  const VDEV_STATUS s = VDevListCreate(&list, &n);
  const char* backends = std::getenv("VANTRO_BACKENDS");
  const std::string backendsText = backends && *backends ? ForTerminal(backends) : "unset: the system's defaults";
  if (s != VDEV_OK) {
    fail.advice.push_back("the device listing itself fails (status " + std::to_string(s) +
                          "): check VANTRO_BACKENDS (" + backendsText + ") and VANTRO_SERIAL_PORTS");
    return;
  }
  std::size_t others = 0, found = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    VDEV_INFO info;
    if (VDevListGetInfo(list, i, &info, sizeof info) != VDEV_OK) continue;
    if (info.id != protocol::kHubUsbId) {
      ++others;
      continue;
    }
    if (remoteOnly && std::string(info.backend) != "net") continue;
    ++found;
    VDEV_DIAGNOSIS d;
    if (VDevListDiagnose(list, i, &d, sizeof d) != VDEV_OK) continue;
    std::string problem = d.problemName, detail = d.detail, fix = d.fix;
    if (std::string(info.description) != protocol::kHubDescription) {
      problem = "other-description";
      detail = "its description is \"" + ForTerminal(info.description) + "\", not \"" + protocol::kHubDescription + "\"";
      fix = "name it with --port PATH if it is the hub";
    } else if (d.problem == VDEV_PROBLEM_PERMISSION || d.problem == VDEV_PROBLEM_LATENCY) {
      if (fix.empty()) fix = kRuleHint;
    }
    Json j = Json::object();
    j["path"] = JsonText(info.place);
    j["backend"] = JsonText(info.backend);
    j["problem"] = problem;
    j["detail"] = JsonText(detail);
    if (d.problem == VDEV_PROBLEM_BUSY && d.holderPid > 0) {
      j["holderPid"] = d.holderPid;
      j["holderProgram"] = JsonText(d.holderProgram);
    }
    if (d.serverSaid[0] != '\0') j["serverSaid"] = JsonText(d.serverSaid);
    if (!fix.empty()) j["fix"] = JsonText(fix);
    fail.ports.push_back(std::move(j));
    fail.advice.push_back(ForTerminal(info.place) + " (" + ForTerminal(info.backend) + "): " + detail);
    if (!fix.empty()) fail.advice.push_back("  fix: " + fix);
  }
  VDevListFree(list);
  if (remoteOnly) {
    if (found == 0) fail.ports = nullptr;
    return;
  }
  if (found == 0) {
    fail.advice.push_back("no device with USB ID " + std::string(protocol::kHubUsbIdHex) + " is listed (" +
                          std::to_string(others) + " other device(s); VANTRO_BACKENDS " + backendsText + ")");
    fail.advice.push_back("fix: plug the kit in and see `vantro-hub list`; name a port with --port PATH; "
                          "for the kernel's driver see the README (ftdi_sio new_id) or " +
                          std::string(kRuleHint));
  }
}

}  // namespace vantro::tools
