// Listing snapshots, behind the C interface's VDevList* calls.
#pragma once

#include <vector>

#include "device/backend.hpp"

namespace vantro::ftdi {

struct Snapshot {
  std::vector<DeviceEntry> entries;
  std::vector<Backend*> backends;  // the backend that listed each entry
};

// Lists the enabled backends afresh into `out`.
FT_STATUS CreateSnapshot(Snapshot& out) noexcept;
// Node `index` (in range) as it stands now: opened flags are this moment's.
void SnapshotNode(const Snapshot& snap, DWORD index, FT_DEVICE_LIST_INFO_NODE& node) noexcept;
FT_STATUS OpenFromSnapshot(const Snapshot& snap, DWORD index, FT_HANDLE* handle) noexcept;

// Bytes the port holds, its wait descriptor, and the gather write, for a handle.
FT_STATUS FT_GetBuffered(FT_HANDLE handle, DWORD* bytes) noexcept;
FT_STATUS FT_GetWaitDescriptor(FT_HANDLE handle, int* fd) noexcept;
FT_STATUS FT_WritePieces(FT_HANDLE handle, const Port::Piece* pieces, unsigned n, DWORD* done) noexcept;

}  // namespace vantro::ftdi
