// Handle tables: the one place that decides whether a handle is still open.
//
// What a handle is. A handle given out (EI_ID, PCOM_ID, HUB_ID, FT_HANDLE) is
// a token, never the record's address:
//
//   bits 63..32  generation of the slot when the handle was issued
//   bits 31..24  family: which table issued it (one per handle type)
//   bits 23..0   slot index + 1 (never 0, so no token is null)
//
// Each family has its own table and tag, so a handle of one family is
// refused by every other family's table before any slot is read.
//
// When a handle is invalid. Closing a handle (Retire) clears the slot's open
// bit; the generation moves on before the slot is handed out again, so a
// closed token never matches again. A slot whose generation would wrap is
// retired for good instead of being reused: no token value is ever valid
// twice in one load of the library.
//
// What a reference guarantees. Acquire returns the record and a reference;
// until the matching Release the record is not destroyed, even if another
// thread closes the handle meanwhile (it then sees the handle closed, and
// its own checks of the record's magic fail). A record is destroyed by
// whoever drops the last reference of a closed handle: Retire itself when no
// call is inside, otherwise the last Release. The deleter runs outside the
// table's lock.
//
// Memory. A table has static storage duration (it is registered for the
// unload below and never unregistered). Slots come in chunks allocated on
// demand. The first chunk
// registers the table to be given back at unload: when the library is
// unloaded (or the program ends) with none of its handles open, every chunk
// is freed. Nothing runs at load: the tables are constant-initialised.
//
// Hot path: Acquire and Release are one atomic read-modify-write each on the
// handle's own slot; unrelated handles never contend. Only Insert, the final
// destruction and the unload take the table's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace vantro {

// A lock of one atomic word for short critical sections; constant-
// initialisable everywhere (a std::mutex is not under every toolchain).
class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;
  void lock() noexcept;
  void unlock() noexcept { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> word_{0};
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

// One tag per handle type; no two tables share one.
enum class HandleFamily : std::uint8_t {
  kErrInfo = 0xE1,
  kConnection = 0xC0,
  kHub = 0xB0,
  kDevice = 0xD0,
  kDeviceList = 0xA0,
};

class HandleTable {
 public:
  using Deleter = void (*)(void* record) noexcept;

  constexpr HandleTable(HandleFamily family, Deleter deleter) noexcept : family_(family), deleter_(deleter) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Registers an open record. Returns its token (never 0), or 0 when no slot
  // could be had (memory short or the table full); the record is then not
  // owned by the table.
  std::uintptr_t Insert(void* record) noexcept;

  // Takes a reference. Returns the record, or nullptr when the token is not
  // an open handle of this table (null, closed, of another family, or never
  // issued). Reads no slot for a token of another family.
  void* Acquire(std::uintptr_t token) noexcept;

  // Drops a reference taken by a successful Acquire.
  void Release(std::uintptr_t token) noexcept;

  // Closes the handle: every later Acquire fails. The record is destroyed
  // once the last reference is dropped (at once when there is none).
  // Returns false when the token was not open.
  bool Retire(std::uintptr_t token) noexcept;

  // Number of handles open now, closing ones included (for tests).
  std::size_t OpenCount() noexcept;

  // Frees every chunk when no handle is open; runs at unload.
  void FreeIfEmpty() noexcept;

  // Test-only: sets the generation of the closed slot that `token` named,
  // so that a test can reach the end of a slot's generations. False when
  // the slot is open or the token names no slot.
  bool SetGenerationForTesting(std::uintptr_t token, std::uint32_t generation) noexcept;

  static constexpr std::size_t kSlotsPerChunk = 256;
  static constexpr std::size_t kMaxChunks = 4096;  // about a million handles per family

 private:
  // One cache line a slot: handles used on different threads never share one.
  struct alignas(64) Slot {
    // generation << 32 | kOpen | reference count
    std::atomic<std::uint64_t> state;
    std::atomic<void*> record;
    std::uint32_t nextFree;  // guarded by lock_
  };
  static constexpr std::uint64_t kOpen = 1ull << 31;
  static constexpr std::uint64_t kRefMask = kOpen - 1;
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

  Slot* SlotOf(std::uintptr_t token, std::uint32_t* generation) noexcept;
  void Destroy(Slot* slot, std::uint32_t index, std::uint64_t state) noexcept;

  const HandleFamily family_;
  const Deleter deleter_;
  friend void LockTablesForFork() noexcept;
  friend void UnlockTablesAfterFork() noexcept;
  SpinLock lock_;
  bool registered_ = false;           // guarded by lock_: given back at unload
  std::uint32_t freeHead_ = kNoSlot;  // guarded by lock_
  std::uint32_t chunkCount_ = 0;      // guarded by lock_ (readers use chunks_)
  std::size_t openCount_ = 0;         // guarded by lock_
  std::atomic<Slot*> chunks_[kMaxChunks] = {};
};

// A reference to an open record for the length of one call.
template <class Record>
class HandleRef {
 public:
  HandleRef(HandleTable& table, const void* handle) noexcept
      : table_(table), token_(reinterpret_cast<std::uintptr_t>(handle)),
        record_(static_cast<Record*>(table.Acquire(token_))) {}
  ~HandleRef() {
    if (record_ != nullptr) table_.Release(token_);
  }
  HandleRef(const HandleRef&) = delete;
  HandleRef& operator=(const HandleRef&) = delete;

  explicit operator bool() const noexcept { return record_ != nullptr; }
  Record* get() const noexcept { return record_; }
  Record* operator->() const noexcept { return record_; }
  std::uintptr_t token() const noexcept { return token_; }

 private:
  HandleTable& table_;
  std::uintptr_t token_;
  Record* record_;
};

// Around a fork (common/fork.cpp): every table's lock taken, in one order,
// and given up again in the parent and in the child.
void LockTablesForFork() noexcept;
void UnlockTablesAfterFork() noexcept;

template <class Handle>
inline Handle HandleFromToken(std::uintptr_t token) noexcept {
  return reinterpret_cast<Handle>(token);
}

// The deleter of a table whose records come from CreateRecord.
template <class Record>
void DeleteRecord(void* record) noexcept {
  delete static_cast<Record*>(record);
}

// The one way a record of an open call comes to be: allocated value-
// initialised (zero-filled), made ready by `setUp`, registered in `table`.
// The token, or 0 with nothing left behind (memory short, or the table
// full). From then on the record goes only through Retire.
template <class Record, class SetUp>
std::uintptr_t CreateRecord(HandleTable& table, SetUp&& setUp) noexcept {
  Record* record = new (std::nothrow) Record();
  if (record == nullptr) return 0;
  setUp(*record);
  const std::uintptr_t token = table.Insert(record);
  if (token == 0) delete record;
  return token;
}

}  // namespace vantro
