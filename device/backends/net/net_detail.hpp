// Pieces of the net backend that tests drive on their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "device/backend.hpp"
#include "device/ftd2xx.hpp"
#include "device/settings.hpp"

namespace vantro::ftdi::net {

// The bound of all the remote opens from one listing together: name
// resolution, connect and, with telnet, the server's agreement, its answer
// to the first purge and its answer to the flow-control request. Each open
// gets a share of what is left, whatever the number of entries.
constexpr DWORD kOpenBudgetMs = 3000;

// What a server does with one connection of ours, seen from outside (for
// the open diagnosis): whether it takes it, and what it writes and whether
// it closes within the wait. Nothing is sent; telnet commands are left out
// of `said`, which is the server's bytes as they came, cut at kMaxSaid.
struct Probe {
  enum class Connect { kAccepted, kRefused, kUnreachable, kTimedOut, kUnresolved, kNoSocket };
  Connect connect = Connect::kUnreachable;
  int error = 0;         // the connect's errno, when it failed on one
  bool closed = false;   // closed or reset by the server within the wait
  std::string said;      // at most kMaxSaid bytes, not text-checked
  bool cut = false;      // more came than `said` holds
};
constexpr std::size_t kMaxSaid = 160;

// Connects within connectMs (names resolved within it too) and then reads
// for at most readMs, or until the server closes.
Probe ProbeServer(const settings::RemotePort& remote, DWORD connectMs, DWORD readMs) noexcept;

// Name servers ("127.0.0.1:5300", as c-ares takes them) in place of the
// system's, for tests; empty restores the system's.
void SetNameServersForTesting(std::string csv);

// A port on the connected socket `fd` (taken over), for tests and the
// fuzzer that script the server on the other end. `negotiated`: telnet as
// an open leaves it (COM-PORT agreed, purges answered), without the
// exchange. `controlWaitMs`: how long SetFlowControl waits for the answer.
std::unique_ptr<Port> PortOnSocketForTesting(int fd, settings::Transport transport, bool negotiated,
                                             DWORD controlWaitMs = 2000);
// How long owed purge answers are waited for (a port of the function above).
void SetAnswerExpiryForTesting(Port& port, DWORD ms);

}  // namespace vantro::ftdi::net
