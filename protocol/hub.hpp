// The hub's side of the protocol, in one place for the hub layer, the
// emulator, the tools, the benchmarks and the tests: its identity on the
// USB bus and the link, the board model its version must name, and its
// command table. The packet layout itself is wire.hpp.
#pragma once

#include <cstdint>

#include "protocol/wire.hpp"

namespace vantro::protocol {

// Identity: the bridge's USB ID (vendor << 16 | product) and description,
// and the hub's address on the link.
inline constexpr std::uint32_t kHubUsbId = 0x3A170C42u;
inline constexpr char kHubUsbIdHex[] = "3A170C42";
inline constexpr char kHubDescription[] = "QX4031X Hub";
inline constexpr std::uint8_t kHubDevAddr = 2;
inline constexpr char kBoardModel[] = "CBX200";
inline constexpr std::uint32_t kHubDefaultTimeoutMs = 5000;

// What a command's reply body holds.
enum class Reply : std::uint8_t {
  kNone,       // empty
  kExact,      // exactly replyLen bytes
  kUpTo,       // 0 up to the caller's buffer (at most replyLen)
  kText,       // text whose last byte is its terminator
  kErrorBody,  // an error body: identifier-and-template, NUL, arguments
};

struct CommandInfo {
  std::uint8_t number;
  const char* name;      // the client's name for it
  const char* function;  // the exported function that sends it
  std::uint32_t payloadMin, payloadMax;
  Reply reply;
  std::uint32_t replyLen;
  const char* summary;
};

// The hub's own commands, in the order people read them.
inline constexpr CommandInfo kHubCommands[] = {
    {1, "data", "HubGetData", 0, 0, Reply::kUpTo, wire::kMaxLength, "Read the hub's queued data"},
    {2, "read-reg", "HubReadReg", 2, 2, Reply::kExact, 1, "Read a register"},
    {3, "write-reg", "HubWriteReg", 4, 4, Reply::kNone, 0, "Write a register"},
    {4, "rssi", "HubRssi", 4, 4, Reply::kExact, 2, "Take an RSSI measurement"},
    {5, "cal", "HubCal", 1, 1, Reply::kNone, 0, "Calibrate"},
    {6, "config", "HubSetConfig", 0, 3, Reply::kNone, 0, "Set the configuration (0 to 3 bytes)"},
    {wire::kCmdGetDevVer, "version", "HubGetVer", 0, 0, Reply::kText, 256, "Read the hub's version string"},
};

// The generic queries every device on the link answers.
inline constexpr CommandInfo kGenericQueries[] = {
    {wire::kCmdGetDevType, "type", "PComGetDevType", 0, 0, Reply::kText, 0, "Ask a device for its type"},
    {wire::kCmdGetDevName, "name", "PComGetDevName", 0, 0, Reply::kText, 0, "Ask a device for its name"},
    {wire::kCmdGetDevVer, "version", "PComGetDevVer", 0, 0, Reply::kText, 0, "Ask a device for its version"},
    {wire::kCmdGetDevErr, "error", "PComGetDevErr", 0, 0, Reply::kErrorBody, wire::kMaxErrBody,
     "Ask a device for the error it holds"},
};

// The hub's errors that the library knows, with the library's texts, in
// the order the hub layer tests them (the trace shows them the same way).
inline constexpr const char* kHostInterfaceErrs[] = {
    "HubHostInterfaceErr.1: The hub's host interface timed out while receiving data from the host.",
    "HubHostInterfaceErr.2: The hub's host interface timed out while transmitting data to the host.",
    // One literal per entry: the table must not be mistaken for a split string.
    "HubHostInterfaceErr.3: The hub's host interface received a packet with an invalid source or destination field.",
    "HubHostInterfaceErr.4: The hub's host interface received a packet with an invalid command type ({0}).",
    "HubHostInterfaceErr.5: The hub's host interface received a command packet with an invalid length.",
};
inline constexpr const char* kEePromErrs[] = {
    "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized.",
    "EePromLibErr.2: The user-defined specifications in the EEPROM contain an invalid version number ({0}).",
};

// The entry for a command number: the hub's table first, then the generic
// queries; null for a number neither knows.
constexpr const CommandInfo* FindCommand(std::uint32_t number) noexcept {
  for (const CommandInfo& c : kHubCommands)
    if (c.number == number) return &c;
  for (const CommandInfo& c : kGenericQueries)
    if (c.number == number) return &c;
  return nullptr;
}

constexpr const CommandInfo* FindCommandByName(const char* name, bool generic) noexcept {
  auto same = [](const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
  };
  if (!generic) {
    for (const CommandInfo& c : kHubCommands)
      if (same(c.name, name)) return &c;
  } else {
    for (const CommandInfo& c : kGenericQueries)
      if (same(c.name, name)) return &c;
  }
  return nullptr;
}

}  // namespace vantro::protocol

// The hub layer's names for its commands and payload sizes.
namespace vantro::hub {

inline constexpr std::uint8_t kDevAddr = protocol::kHubDevAddr;

enum Command : std::uint8_t {
  kCmdGetData = 1,
  kCmdReadReg = 2,
  kCmdWriteReg = 3,
  kCmdRssi = 4,
  kCmdCal = 5,
  kCmdSetConfig = 6,
  kCmdGetVer = wire::kCmdGetDevVer,
};

inline constexpr std::uint32_t kReadRegPayload = 2;
inline constexpr std::uint32_t kWriteRegPayload = 4;
inline constexpr std::uint32_t kRssiPayload = 4;
inline constexpr std::uint32_t kCalPayload = 1;
inline constexpr std::uint32_t kConfigSize = 3;
inline constexpr std::uint32_t kRssiResultSize = 2;

static_assert(protocol::FindCommand(kCmdReadReg)->payloadMax == kReadRegPayload);
static_assert(protocol::FindCommand(kCmdWriteReg)->payloadMax == kWriteRegPayload);
static_assert(protocol::FindCommand(kCmdRssi)->payloadMax == kRssiPayload);
static_assert(protocol::FindCommand(kCmdCal)->payloadMax == kCalPayload);
static_assert(protocol::FindCommand(kCmdSetConfig)->payloadMax == kConfigSize);
static_assert(protocol::FindCommand(kCmdRssi)->replyLen == kRssiResultSize);

}  // namespace vantro::hub
