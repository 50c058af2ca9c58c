// The hub's commands on the link: their types, the hub's device address and
// the payload each takes. Shared by the hub layer and the emulated hub; the
// packet layout itself is pcom/wire.hpp.
#pragma once

#include <cstdint>

#include "pcom/wire.hpp"

namespace vantro::hub {

inline constexpr std::uint8_t kDevAddr = 2;

enum Command : std::uint8_t {
  kCmdGetData = 1,     // no payload; reply: the data waiting, up to the buffer
  kCmdReadReg = 2,     // register address (16 bits, low byte first); reply: 1 byte
  kCmdWriteReg = 3,    // register address, value, a pad byte; no reply body
  kCmdRssi = 4,        // 3 parameter bytes and the parameter byte; reply: 2 bytes
  kCmdCal = 5,         // the calibration byte; no reply body
  kCmdSetConfig = 6,   // 0 to kConfigSize bytes; no reply body
  kCmdGetVer = wire::kCmdGetDevVer,
};

inline constexpr std::uint32_t kReadRegPayload = 2;
inline constexpr std::uint32_t kWriteRegPayload = 4;
inline constexpr std::uint32_t kRssiPayload = 4;
inline constexpr std::uint32_t kCalPayload = 1;
inline constexpr std::uint32_t kConfigSize = 3;
inline constexpr std::uint32_t kRssiResultSize = 2;

}  // namespace vantro::hub
