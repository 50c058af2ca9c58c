// Error bodies and the hub's command payloads, encoded and decoded in one
// place for the library, the emulator and the tests. Decoders look at no
// byte past the length they are given and refuse a payload of the wrong
// size; encoders never write past their room.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/hub.hpp"
#include "protocol/wire.hpp"

namespace vantro::protocol {

// ---- error bodies: identifier-and-template, NUL, argument list, NUL ----

struct ErrorBody {
  std::string_view id;    // the identifier-and-template
  std::string_view args;  // the arguments, separated by form feeds
};

// What a receiver looks at of an error body at most: its error buffer.
inline constexpr std::size_t kMaxErrorBody = wire::kMaxErrBody;

// Writes the body of `id` and `args` into out[0..cap) and returns its
// length. Each text ends at its first NUL (so that the body decodes to what
// was encoded); they share the room, the identifier first, and both NULs
// always fit. Nothing is written when cap < 2.
constexpr std::size_t EncodeErrorBody(std::string_view id, std::string_view args, std::uint8_t* out,
                                      std::size_t cap) noexcept {
  if (out == nullptr || cap < 2) return 0;
  id = id.substr(0, id.find('\0'));
  args = args.substr(0, args.find('\0'));
  const std::size_t idLen = std::min(id.size(), cap - 2);
  const std::size_t argLen = std::min(args.size(), cap - 2 - idLen);
  std::size_t n = 0;
  for (std::size_t i = 0; i < idLen; ++i) out[n++] = static_cast<std::uint8_t>(id[i]);
  out[n++] = 0;
  for (std::size_t i = 0; i < argLen; ++i) out[n++] = static_cast<std::uint8_t>(args[i]);
  out[n++] = 0;
  return n;
}

// The same as a vector of at most `maxBody` bytes (a hub's error buffer by
// default; an emulator may build a longer one to test a receiver).
inline std::vector<std::uint8_t> EncodeErrorBody(std::string_view id, std::string_view args,
                                                 std::size_t maxBody = kMaxErrorBody) {
  std::vector<std::uint8_t> body(std::min(maxBody, std::min(id.size(), maxBody) + std::min(args.size(), maxBody) + 2));
  body.resize(EncodeErrorBody(id, args, body.data(), body.size()));
  return body;
}

// Reads a received body, of which at most `limit` bytes count (the host's
// error buffer; a trace may look at all of it): the identifier-and-template
// runs to the first NUL (the whole body when it holds none, and then there
// are no arguments), the arguments from there to the next NUL or the end.
// The views point into `body`.
inline ErrorBody DecodeErrorBody(const std::uint8_t* body, std::size_t len,
                                 std::size_t limit = kMaxErrorBody) noexcept {
  if (body == nullptr) return {};
  const std::string_view all(reinterpret_cast<const char*>(body), std::min(len, limit));
  const std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) return {all, {}};
  const std::string_view rest = all.substr(nul + 1);
  return {all.substr(0, nul), rest.substr(0, rest.find('\0'))};
}

// ---- the hub's command payloads, in wire order ----

// read-reg: the register address, low byte first.
constexpr std::array<std::uint8_t, hub::kReadRegPayload> EncodeReadReg(std::uint16_t addr) noexcept {
  return {static_cast<std::uint8_t>(addr & 0xFF), static_cast<std::uint8_t>(addr >> 8)};
}

constexpr std::optional<std::uint16_t> DecodeReadReg(const std::uint8_t* p, std::size_t len) noexcept {
  if (p == nullptr || len != hub::kReadRegPayload) return std::nullopt;
  return wire::GetLe16(p);
}

struct RegWrite {
  std::uint16_t addr;
  std::uint8_t value;
};

// write-reg: the address, low byte first, the value and a pad byte (0: it
// carries nothing).
constexpr std::array<std::uint8_t, hub::kWriteRegPayload> EncodeWriteReg(std::uint16_t addr,
                                                                         std::uint8_t value) noexcept {
  return {static_cast<std::uint8_t>(addr & 0xFF), static_cast<std::uint8_t>(addr >> 8), value, 0};
}

// The pad byte is not looked at.
constexpr std::optional<RegWrite> DecodeWriteReg(const std::uint8_t* p, std::size_t len) noexcept {
  if (p == nullptr || len != hub::kWriteRegPayload) return std::nullopt;
  return RegWrite{wire::GetLe16(p), p[2]};
}

struct RssiRequest {
  std::array<std::uint8_t, 3> params;
  std::uint8_t param;
};

// rssi: the three parameter bytes as they are, then the parameter byte.
constexpr std::array<std::uint8_t, hub::kRssiPayload> EncodeRssi(const std::uint8_t* params,
                                                                 std::uint8_t param) noexcept {
  return {params[0], params[1], params[2], param};
}

constexpr std::optional<RssiRequest> DecodeRssi(const std::uint8_t* p, std::size_t len) noexcept {
  if (p == nullptr || len != hub::kRssiPayload) return std::nullopt;
  return RssiRequest{{p[0], p[1], p[2]}, p[3]};
}

// cal: the calibration byte.
constexpr std::array<std::uint8_t, hub::kCalPayload> EncodeCal(std::uint8_t value) noexcept { return {value}; }

constexpr std::optional<std::uint8_t> DecodeCal(const std::uint8_t* p, std::size_t len) noexcept {
  if (p == nullptr || len != hub::kCalPayload) return std::nullopt;
  return p[0];
}

// config: the caller's record itself, 0 to kConfigSize bytes.
constexpr bool ConfigFits(std::size_t len) noexcept { return len <= hub::kConfigSize; }

constexpr std::optional<std::span<const std::uint8_t>> DecodeConfig(const std::uint8_t* p, std::size_t len) noexcept {
  if (!ConfigFits(len) || (p == nullptr && len != 0)) return std::nullopt;
  return std::span<const std::uint8_t>(p, len);
}

static_assert(EncodeReadReg(0x0123) == std::array<std::uint8_t, 2>{0x23, 0x01});
static_assert(EncodeWriteReg(0x0123, 0xAB) == std::array<std::uint8_t, 4>{0x23, 0x01, 0xAB, 0x00});

}  // namespace vantro::protocol
