// The generic queries every device answers: type, name, version, error.
#include "common/cancel.hpp"
#include "pcom.hpp"

namespace vantro::pcom {
namespace {

std::int32_t TextQuery(PCOM_ID com, std::uint32_t devAddr, std::uint32_t cmdType, char* buf, std::uint32_t bufSize,
                       EI_ID ei) noexcept {
  ComRef ref(g_connections, com);
  if (!ref) {
    EiSet(ei, err::kInvalidPComId, nullptr);
    return -1;
  }
  const std::uint32_t timeout = ref->defTimeout.load(std::memory_order_relaxed);
  const std::int32_t n = PComTransact(ref, devAddr, cmdType, nullptr, 0, buf, bufSize, timeout, ei);
  if (n < 0) return -1;
  if (n == 0) {
    EiSet(ei, err::kReplyTooShort, "%d\f%d", static_cast<int>(devAddr), static_cast<int>(cmdType));
    return -1;
  }
  // The reply's last byte is its terminator, whatever the device sent there.
  buf[n - 1] = '\0';
  return 0;
}

std::int32_t GetDevErr(PCOM_ID com, std::uint32_t devAddr, EI_ID ei) noexcept {
  ComRef ref(g_connections, com);
  if (!ref) {
    EiSet(ei, err::kInvalidPComId, nullptr);
    return -1;
  }
  std::uint8_t body[kErrBufSize];
  const std::uint32_t timeout = ref->defTimeout.load(std::memory_order_relaxed);
  const std::int32_t n = PComTransact(ref, devAddr, wire::kCmdGetDevErr, nullptr, 0, body, sizeof body, timeout, ei);
  if (n < 0) return -1;
  PComStoreErrBody(ei, body, static_cast<std::uint32_t>(n));
  return 0;
}

}  // namespace
}  // namespace vantro::pcom

extern "C" {

VANTRO_API int32_t PComGetDevType(PCOM_ID com, uint32_t devAddr, char* buf, uint32_t bufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  return vantro::pcom::TextQuery(com, devAddr, vantro::wire::kCmdGetDevType, buf, bufSize, ei);
}

VANTRO_API int32_t PComGetDevName(PCOM_ID com, uint32_t devAddr, char* buf, uint32_t bufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  return vantro::pcom::TextQuery(com, devAddr, vantro::wire::kCmdGetDevName, buf, bufSize, ei);
}

VANTRO_API int32_t PComGetDevVer(PCOM_ID com, uint32_t devAddr, char* buf, uint32_t bufSize, EI_ID ei) {
  const vantro::DeferCancel defer;
  return vantro::pcom::TextQuery(com, devAddr, vantro::wire::kCmdGetDevVer, buf, bufSize, ei);
}

VANTRO_API int32_t PComGetDevErr(PCOM_ID com, uint32_t devAddr, EI_ID ei) {
  const vantro::DeferCancel defer;
  return vantro::pcom::GetDevErr(com, devAddr, ei);
}

}  // extern "C"
