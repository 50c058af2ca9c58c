// Pieces of the net backend that tests drive on their own.
#pragma once

#include <string>

#include "device/ftd2xx.hpp"

namespace vantro::ftdi::net {

// The bound of a remote port's open: name resolution, connect and, with
// telnet, the server's agreement and its answer to the first purge.
constexpr DWORD kOpenTimeoutMs = 2000;

// Name servers ("127.0.0.1:5300", as c-ares takes them) in place of the
// system's, for tests; empty restores the system's.
void SetNameServersForTesting(std::string csv);

}  // namespace vantro::ftdi::net
