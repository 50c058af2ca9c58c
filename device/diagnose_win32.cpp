// On Windows the COM and D2XX layers say why they refuse a port in their
// own status; nothing more is looked at here yet.
#include <cstring>

#include "device/diagnose.hpp"

namespace vantro::ftdi {

FT_STATUS Diagnose(const DeviceEntry&, VDEV_DIAGNOSIS& out) noexcept {
  out = VDEV_DIAGNOSIS{};
  std::strcpy(out.problemName, "none-found");
  std::strcpy(out.detail, "no diagnosis on this system: see the open's own error");
  return FT_OK;
}

}  // namespace vantro::ftdi
