// The D2XX calls, written once above the backends: the device list, which
// devices this process has open, and handle checks.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "device/backend.hpp"
#include "device/backend_table.hpp"
#include "device/list_internal.hpp"
#include "common/fork.hpp"
#include "common/handle.hpp"

namespace vantro::ftdi {
namespace {

struct OpenDevice {
  std::unique_ptr<Port> port;
  std::uint32_t forkGeneration = 0;  // the parent's, in a child forked since
  std::string backend;
  std::string location;
};

void DeleteOpenDevice(void* p) noexcept { delete static_cast<OpenDevice*>(p); }

// FT_HANDLEs are tokens of this table: a closed handle never reaches a port.
constinit HandleTable g_handles(HandleFamily::kDevice, &DeleteOpenDevice);

struct ListState {
  std::mutex mutex;
  std::vector<Backend*> testBackends;  // replaces the built-in ones when not empty
  std::vector<DeviceEntry> last;
  std::vector<Backend*> lastBackends;  // the backend that listed each entry of `last`
  struct Opened {
    std::string backend, location;
    std::uintptr_t token;
  };
  std::vector<Opened> opened;
};

ListState& State() {
  static ListState state;  // created on first use
  return state;
}

// The list's mutex is taken before a fork, so that a child never inherits
// it held by a thread that does not exist there.
void LockListForFork() noexcept { State().mutex.lock(); }
void UnlockListAfterFork() noexcept { State().mutex.unlock(); }

// In a child, every port open at the fork is its parent's: the child's
// copies of their descriptors go at once, so that a child that never calls
// the library again does not keep the parent's port or bridge locked (a
// flock lives as long as any copy of its descriptor).
void ForgetParentsPortsInChild() noexcept;

ListState& WatchedState() noexcept {
  fork::Watch();
  static const bool added = (fork::AddLock(&LockListForFork, &UnlockListAfterFork),
                             fork::AddChildHook(&ForgetParentsPortsInChild), true);
  (void)added;
  return State();
}

FT_STATUS EnabledBackends(ListState& st, std::vector<Backend*>& out) {
  if (!st.testBackends.empty()) {
    out = st.testBackends;
    return FT_OK;
  }
  const char* env = std::getenv("VANTRO_BACKENDS");
  const bool byDefault = env == nullptr || *env == '\0';
  // Named backends take part in the table's order whatever order the
  // setting lists them in; an unknown or unbuilt name is an error.
  bool wanted[std::size(kBackendTable)] = {};
  if (!byDefault) {
    std::string_view rest(env);
    while (true) {
      const auto comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      bool found = false;
      for (std::size_t i = 0; i < std::size(kBackendTable); ++i) {
        if ((kBackendTable[i].systems & kThisSystem) != 0 && name == kBackendTable[i].name) {
          wanted[i] = true;
          found = true;
        }
      }
      if (!found) return FT_INVALID_PARAMETER;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  out.clear();
  for (std::size_t i = 0; i < std::size(kBackendTable); ++i) {
    const BackendInfo& b = kBackendTable[i];
    if ((b.systems & kThisSystem) == 0 || !(byDefault ? b.onByDefault : wanted[i])) continue;
    if (Backend* made = b.factory()) out.push_back(made);
  }
  return FT_OK;
}

// One bridge, one entry: a bridge two backends can reach (its ttyUSB port
// and the USB device itself) carries the same bus and address as locId in
// both; the entry of the backend listed first stays, since opening the
// other would take the bridge from it. Entries of one backend all stay (the
// ports of a multi-port bridge share a locId).
void OneEntryPerBridge(std::vector<DeviceEntry>& list, std::vector<Backend*>& listedBy) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bool twin = false;
    for (std::size_t k = 0; k < kept && list[i].locId != 0; ++k) {
      if (listedBy[k] != listedBy[i] && list[k].locId == list[i].locId) twin = true;
    }
    if (twin) continue;
    if (kept != i) {
      list[kept] = std::move(list[i]);
      listedBy[kept] = listedBy[i];
    }
    ++kept;
  }
  list.resize(kept);
  listedBy.resize(kept);
}

void ForgetParentsPortsInChild() noexcept {
  ListState& st = State();
  std::lock_guard<std::mutex> guard(st.mutex);
  for (const ListState::Opened& o : st.opened) {
    HandleRef<OpenDevice> ref(g_handles, reinterpret_cast<FT_HANDLE>(o.token));
    if (ref && ref->forkGeneration != fork::Generation() && ref->port) ref->port->Forget();
  }
}

// A device opened before a fork belongs to the parent: refused here.
Port* PortOf(HandleRef<OpenDevice>& ref) {
  return ref && ref->forkGeneration == fork::Generation() ? ref->port.get() : nullptr;
}

void CopyText(char* dst, std::size_t cap, const std::string& src) {
  const std::size_t n = std::min(cap - 1, src.size());
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, cap - n);
}

}  // namespace

static thread_local ListingFacts* t_listing = nullptr;

ListingScope::ListingScope() noexcept : outer_(t_listing) { t_listing = &facts_; }
ListingScope::~ListingScope() { t_listing = outer_; }
ListingFacts* CurrentListing() noexcept { return t_listing; }

void SetBackendsForTesting(std::vector<Backend*> backends) {
  ListState& st = State();
  std::lock_guard<std::mutex> guard(st.mutex);
  st.testBackends = std::move(backends);
  st.last.clear();
  st.lastBackends.clear();
}

std::vector<DeviceEntry> LastDeviceList() {
  ListState& st = State();
  std::lock_guard<std::mutex> guard(st.mutex);
  return st.last;
}

namespace {

FT_STATUS BuildListLocked(ListState& st, std::vector<DeviceEntry>& list, std::vector<Backend*>& listedBy) noexcept {
  const ListingScope scope;
  try {
    std::vector<Backend*> backends;
    if (FT_STATUS s = EnabledBackends(st, backends); s != FT_OK) return s;
    for (Backend* b : backends) {
      const std::size_t before = list.size();
      if (FT_STATUS s = b->List(list); s != FT_OK) return s;
      for (std::size_t i = before; i < list.size(); ++i) list[i].backend = b->Name();
      listedBy.resize(list.size(), b);
    }
    OneEntryPerBridge(list, listedBy);
  } catch (const std::bad_alloc&) {
    return FT_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return FT_OTHER_ERROR;
  }
  return FT_OK;
}

void FillNode(const ListState& st, const DeviceEntry& e, FT_DEVICE_LIST_INFO_NODE& node) noexcept {
  node.Flags = 0;
  node.Type = e.type;
  node.ID = e.id;
  node.LocId = e.locId;
  CopyText(node.SerialNumber, sizeof node.SerialNumber, e.serialNumber);
  CopyText(node.Description, sizeof node.Description, e.description);
  node.ftHandle = nullptr;
  for (const auto& o : st.opened) {
    if (o.backend == e.backend && o.location == e.location) {
      node.Flags |= FT_FLAGS_OPENED;
      node.ftHandle = reinterpret_cast<FT_HANDLE>(o.token);
    }
  }
}

// The backend that listed the entry opens it, whatever the settings say
// now: they choose what the next listing shows.
FT_STATUS OpenEntryLocked(ListState& st, const DeviceEntry& e, Backend* backend, FT_HANDLE* handle) noexcept {
  for (const auto& o : st.opened) {
    if (o.backend == e.backend && o.location == e.location) return FT_DEVICE_NOT_OPENED;
  }
  try {
    auto dev = std::make_unique<OpenDevice>();
    dev->backend = e.backend;
    dev->location = e.location;
    dev->forkGeneration = fork::Generation();
    // Nothing may throw once the device is open: the entry is made and room
    // for it reserved before.
    ListState::Opened opened{e.backend, e.location, 0};
    st.opened.reserve(st.opened.size() + 1);
    if (FT_STATUS s = backend->Open(e, dev->port); s != FT_OK) return s;
    if (!dev->port) return FT_DEVICE_NOT_OPENED;
    const std::uintptr_t token = g_handles.Insert(dev.get());
    if (token == 0) {
      dev->port->Close();
      return FT_INSUFFICIENT_RESOURCES;
    }
    opened.token = token;
    st.opened.push_back(std::move(opened));
    dev.release();
    *handle = reinterpret_cast<FT_HANDLE>(token);
    return FT_OK;
  } catch (const std::bad_alloc&) {
    return FT_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return FT_OTHER_ERROR;
  }
}

}  // namespace

FT_STATUS CreateSnapshot(Snapshot& out) noexcept {
  ListState& st = WatchedState();
  std::lock_guard<std::mutex> guard(st.mutex);
  out.entries.clear();
  out.backends.clear();
  return BuildListLocked(st, out.entries, out.backends);
}

void SnapshotNode(const Snapshot& snap, DWORD index, FT_DEVICE_LIST_INFO_NODE& node) noexcept {
  ListState& st = State();
  std::lock_guard<std::mutex> guard(st.mutex);
  FillNode(st, snap.entries[index], node);
}

FT_STATUS OpenFromSnapshot(const Snapshot& snap, DWORD index, FT_HANDLE* handle) noexcept {
  if (handle == nullptr) return FT_INVALID_PARAMETER;
  if (index >= snap.entries.size()) return FT_DEVICE_NOT_FOUND;
  ListState& st = WatchedState();
  std::lock_guard<std::mutex> guard(st.mutex);
  return OpenEntryLocked(st, snap.entries[index], snap.backends[index], handle);
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* numDevs) noexcept {
  if (numDevs == nullptr) return FT_INVALID_PARAMETER;
  ListState& st = WatchedState();
  std::lock_guard<std::mutex> guard(st.mutex);
  std::vector<DeviceEntry> list;
  std::vector<Backend*> listedBy;
  if (FT_STATUS s = BuildListLocked(st, list, listedBy); s != FT_OK) return s;
  st.last = std::move(list);
  st.lastBackends = std::move(listedBy);
  *numDevs = static_cast<DWORD>(st.last.size());
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* numDevs) noexcept {
  // An empty array may well be a null pointer: with a count of 0 it is fine.
  if (numDevs == nullptr || (list == nullptr && *numDevs != 0)) return FT_INVALID_PARAMETER;
  ListState& st = State();
  std::lock_guard<std::mutex> guard(st.mutex);
  const DWORD n = std::min<DWORD>(*numDevs, static_cast<DWORD>(st.last.size()));
  for (DWORD i = 0; i < n; ++i) FillNode(st, st.last[i], list[i]);
  *numDevs = n;
  return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) noexcept {
  if (handle == nullptr) return FT_INVALID_PARAMETER;
  ListState& st = WatchedState();
  std::lock_guard<std::mutex> guard(st.mutex);
  if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= st.last.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  const auto i = static_cast<std::size_t>(deviceNumber);
  return OpenEntryLocked(st, st.last[i], st.lastBackends[i], handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) noexcept {
  const auto token = reinterpret_cast<std::uintptr_t>(handle);
  FT_STATUS status = FT_OK;
  {
    HandleRef<OpenDevice> ref(g_handles, handle);
    if (!ref) return FT_INVALID_HANDLE;
    ListState& st = State();
    std::lock_guard<std::mutex> guard(st.mutex);
    if (!g_handles.Retire(token)) return FT_INVALID_HANDLE;  // closed by another thread meanwhile
    std::erase_if(st.opened, [&](const ListState::Opened& o) { return o.token == token; });
    if (ref->forkGeneration != fork::Generation()) {
      ref->port->Forget();  // the parent's device: only this process's copies go
    } else {
      status = ref->port->Close();
    }
  }
  return status;
}

namespace {

// The checks and the port call of FT_Read, FT_Write, FT_SetTimeouts and
// FT_Purge, for a port found by either way in.
FT_STATUS ReadOn(Port* port, void* buffer, DWORD bytesToRead, DWORD* bytesReturned) noexcept {
  if (port == nullptr) return FT_INVALID_HANDLE;
  if (bytesReturned == nullptr || (buffer == nullptr && bytesToRead != 0)) return FT_INVALID_PARAMETER;
  *bytesReturned = 0;
  return port->Read(buffer, bytesToRead, bytesReturned);
}

FT_STATUS WriteOn(Port* port, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) noexcept {
  if (port == nullptr) return FT_INVALID_HANDLE;
  if (bytesWritten == nullptr || (buffer == nullptr && bytesToWrite != 0)) return FT_INVALID_PARAMETER;
  *bytesWritten = 0;
  return port->Write(buffer, bytesToWrite, bytesWritten);
}

FT_STATUS SetTimeoutsOn(Port* port, DWORD readTimeout, DWORD writeTimeout) noexcept {
  return port == nullptr ? FT_INVALID_HANDLE : port->SetTimeouts(readTimeout, writeTimeout);
}

FT_STATUS WritePiecesOn(Port* port, const Port::Piece* pieces, unsigned n, DWORD* done) noexcept {
  if (port == nullptr) return FT_INVALID_HANDLE;
  if (done == nullptr || (pieces == nullptr && n != 0)) return FT_INVALID_PARAMETER;
  for (unsigned i = 0; i < n; ++i) {
    if (pieces[i].data == nullptr && pieces[i].size != 0) return FT_INVALID_PARAMETER;
  }
  *done = 0;
  return port->WritePieces(pieces, n, done);
}

FT_STATUS PurgeOn(Port* port, DWORD mask) noexcept {
  if (port == nullptr) return FT_INVALID_HANDLE;
  if ((mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) return FT_INVALID_PARAMETER;
  return port->Purge(mask);
}

Port* PortOfRecord(void* record) noexcept {
  return record != nullptr ? static_cast<OpenDevice*>(record)->port.get() : nullptr;
}

}  // namespace

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesReturned) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  return ReadOn(PortOf(ref), buffer, bytesToRead, bytesReturned);
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  return WriteOn(PortOf(ref), buffer, bytesToWrite, bytesWritten);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeout, DWORD writeTimeout) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  return SetTimeoutsOn(PortOf(ref), readTimeout, writeTimeout);
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  return PurgeOn(PortOf(ref), mask);
}

FT_STATUS FT_WritePieces(FT_HANDLE handle, const Port::Piece* pieces, unsigned n, DWORD* done) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  return WritePiecesOn(PortOf(ref), pieces, n, done);
}

FT_STATUS FT_GetBuffered(FT_HANDLE handle, DWORD* bytes) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  Port* port = PortOf(ref);
  if (port == nullptr) return FT_INVALID_HANDLE;
  if (bytes == nullptr) return FT_INVALID_PARAMETER;
  *bytes = port->Buffered();
  return FT_OK;
}

FT_STATUS FT_GetWaitDescriptor(FT_HANDLE handle, int* fd) noexcept {
  if (fd == nullptr) return FT_INVALID_PARAMETER;
  *fd = -1;
  HandleRef<OpenDevice> ref(g_handles, handle);
  Port* port = PortOf(ref);
  if (port == nullptr) return FT_INVALID_HANDLE;
  *fd = port->WaitDescriptor();
  return *fd >= 0 ? FT_OK : FT_NOT_SUPPORTED;
}

void Device::Attach(FT_HANDLE handle) noexcept {
  if (record_ != nullptr) g_handles.Release(token_);
  token_ = reinterpret_cast<std::uintptr_t>(handle);
  record_ = token_ != 0 ? g_handles.Acquire(token_) : nullptr;
}

FT_STATUS Device::Read(void* buffer, DWORD bytesToRead, DWORD* bytesReturned) noexcept {
  return ReadOn(PortOfRecord(record_), buffer, bytesToRead, bytesReturned);
}

FT_STATUS Device::Write(const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) noexcept {
  return WriteOn(PortOfRecord(record_), buffer, bytesToWrite, bytesWritten);
}

FT_STATUS Device::SetTimeouts(DWORD readTimeout, DWORD writeTimeout) noexcept {
  return SetTimeoutsOn(PortOfRecord(record_), readTimeout, writeTimeout);
}

FT_STATUS Device::Purge(DWORD mask) noexcept { return PurgeOn(PortOfRecord(record_), mask); }

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  Port* port = PortOf(ref);
  return port == nullptr ? FT_INVALID_HANDLE : port->SetLatencyTimer(latencyMs);
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xon, std::uint8_t xoff) noexcept {
  HandleRef<OpenDevice> ref(g_handles, handle);
  Port* port = PortOf(ref);
  return port == nullptr ? FT_INVALID_HANDLE : port->SetFlowControl(flowControl, xon, xoff);
}

}  // namespace vantro::ftdi
