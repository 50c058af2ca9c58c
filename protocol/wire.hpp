// The wire format of the link: the one home of the packet layout for every
// place that makes or reads a packet (the packet layer, the emulator, the
// test backend, stress tests, benchmarks, fuzzers). Header-only, with no
// dependency on the rest of the library.
//
//   command (host to device): [source << 4 | destination] [command type] [length lo] [length hi] payload
//   reply (device to host):   [source << 4 | destination] [error flag] [length lo] [length hi] body
//   error body:               identifier-and-template NUL argument list [NUL]
//
// The host ignores the first byte of a reply; devices put their own
// address as source and the host's as destination there. Any error flag
// but 0 marks an error reply. Lengths count the bytes after the header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantro::wire {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::uint8_t kHostAddress = 1;  // the source field of every command
inline constexpr std::uint32_t kMaxDevAddr = 15;
inline constexpr std::uint32_t kMaxCmdType = 124;
inline constexpr std::uint32_t kMaxLength = 65535;
// The most of an error body the host takes; a longer one is drained.
inline constexpr std::uint32_t kMaxErrBody = 256;
// The bridge's latency timer on an open link, in ms (with RTS/CTS flow
// control): what the packet layer's open sets, and the trace proxy's too.
inline constexpr std::uint8_t kLatencyTimerMs = 2;

// The generic command types that every device answers.
inline constexpr std::uint8_t kCmdGetDevType = 121;
inline constexpr std::uint8_t kCmdGetDevName = 122;
inline constexpr std::uint8_t kCmdGetDevVer = 123;
inline constexpr std::uint8_t kCmdGetDevErr = 124;

constexpr std::uint16_t GetLe16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr void PutLe16(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xFFu);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
}

// Host side. `devAddr`, `cmdType` and `length` within the limits above
// (the packet layer refuses others before anything is made).
constexpr void EncodeCommand(std::uint8_t* out, std::uint32_t devAddr, std::uint32_t cmdType,
                             std::uint32_t length) noexcept {
  out[0] = static_cast<std::uint8_t>((kHostAddress << 4) | (devAddr & 0x0Fu));
  out[1] = static_cast<std::uint8_t>(cmdType);
  PutLe16(out + 2, length);
}

struct ReplyHeader {
  bool isError;
  std::uint32_t length;
};

constexpr ReplyHeader DecodeReply(const std::uint8_t* header) noexcept {
  return {header[1] != 0, GetLe16(header + 2)};
}

// Device side.
struct CommandHeader {
  std::uint8_t source;   // kHostAddress in every well-formed command
  std::uint8_t devAddr;  // destination
  std::uint8_t cmdType;
  std::uint32_t length;
};

constexpr CommandHeader DecodeCommand(const std::uint8_t* header) noexcept {
  return {static_cast<std::uint8_t>(header[0] >> 4), static_cast<std::uint8_t>(header[0] & 0x0Fu), header[1],
          GetLe16(header + 2)};
}

constexpr void EncodeReply(std::uint8_t* out, std::uint32_t fromAddr, bool isError, std::uint32_t length) noexcept {
  out[0] = static_cast<std::uint8_t>(((fromAddr & 0x0Fu) << 4) | kHostAddress);
  out[1] = isError ? 1 : 0;
  PutLe16(out + 2, length);
}

}  // namespace vantro::wire
