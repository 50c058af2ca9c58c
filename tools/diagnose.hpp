// When the hub cannot be opened, the library says only that no device was
// found (its callers test for that error). This finds out, port by port,
// what refused it and what would fix it.
#pragma once

#include "tools/client.hpp"

namespace vantro::tools {

// True for the open errors that a look at the ports can explain.
bool OpenFailureIsAboutPorts(EI_ID ei);

// Fills f.ports (JSON) and f.advice (lines for people); with remoteOnly,
// for the remote entries alone, and nothing when there are none.
void DiagnosePorts(Failure& f, bool remoteOnly = false);

// What an open that failed with the error in `ei` gets: the look at every
// port for an error about the ports, at the remote ones for an error of
// the link (a server's refusal text read as the hub's reply), else none.
void DiagnoseOpenFailure(EI_ID ei, Failure& f);

}  // namespace vantro::tools
