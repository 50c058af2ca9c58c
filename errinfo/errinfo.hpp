// Error information records: layout and internal routines shared by the
// record calls and message expansion. Not part of the public surface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VantroDll.h"

namespace vantro {

inline constexpr std::uint32_t kEiMagic = EI_SPECS_MAGIC;
inline constexpr std::size_t kEiTextSize = 512;  // id and args: 511 bytes and a NUL
inline constexpr std::size_t kEiMsgSize = 1024;  // msg: 1023 bytes and a NUL

inline constexpr char kEiNotInitialized[] = "[No error information is available (not initialized).]";
inline constexpr char kEiNotSet[] = "[No error information is available (not set).]";
inline constexpr char kEiNoArgument[] = "[NoArgumentWasAvailableToInsert]";

// Heap record behind an EI_ID token. Zero-filled by EiOpen; every text
// lives in these fixed buffers, so storing an error never allocates.
struct EiRecord {
  std::uint32_t magic;
  char id[kEiTextSize];    // identifier-and-template as stored
  char args[kEiTextSize];  // arguments separated by '\f'
  std::uint32_t groupLen;  // group at the start of id ("PComLibErr")
  std::uint32_t errLen;    // identifier at the start of id: position of the first ':'
  const char* msgTemplate; // into id: after the colon and the spaces behind it
  char msg[kEiMsgSize];    // last EiGetMsg result
};

// Builds the message for `tmpl` into `out` (kEiMsgSize bytes, always
// NUL-terminated). `args` may be null: every placeholder is then missing.
void EiExpandMsg(char* out, const char* tmpl, const char* args) noexcept;

// What one EiSet parsed, for tests. False for an invalid handle.
struct EiParseView {
  std::uint32_t errLen;
  std::uint32_t groupLen;
  std::size_t templateOffset;  // msgTemplate - id
};
bool EiPeekForTesting(EI_ID ei, EiParseView* view) noexcept;

}  // namespace vantro
