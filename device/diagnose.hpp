// Why a listed entry may not open, looked at from outside.
#pragma once

#include "VantroDev.h"
#include "device/backend.hpp"

namespace vantro::ftdi {

FT_STATUS Diagnose(const DeviceEntry& entry, VDEV_DIAGNOSIS& out) noexcept;

}  // namespace vantro::ftdi
