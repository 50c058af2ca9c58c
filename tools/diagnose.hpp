// When the hub cannot be opened, the library says only that no device was
// found (its callers test for that error). This finds out, port by port,
// what refused it and what would fix it.
#pragma once

#include "tools/client.hpp"

namespace vantro::tools {

// True for the open errors that a look at the ports can explain.
bool OpenFailureIsAboutPorts(EI_ID ei);

// Fills f.ports (JSON) and f.advice (lines for people).
void DiagnosePorts(Failure& f);

}  // namespace vantro::tools
