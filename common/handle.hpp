// Handle tables: the one place that decides whether a handle is still open.
//
// A handle given to the application is a token (slot index and generation),
// never the record's address. Closing a handle retires its slot; the
// generation moves on when the slot is reused, so a stale token can never
// reach a later record, even when the allocator hands out the same address.
// Every call takes a reference on the slot for as long as it uses the
// record, so a record (and the lock inside it) outlives every call that is
// still inside, and is destroyed by whoever drops the last reference.
//
// Hot path: Acquire and Release are one atomic read-modify-write each on the
// handle's own slot; unrelated handles never contend. Only Insert and the
// final destruction take the table's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vantro {

class HandleTable {
 public:
  using Deleter = void (*)(void* record);

  constexpr explicit HandleTable(Deleter deleter) noexcept : deleter_(deleter) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Registers an open record. Returns its token (never 0), or 0 when no slot
  // could be had (memory short or the table full); the record is then not
  // owned by the table.
  std::uintptr_t Insert(void* record) noexcept;

  // Takes a reference. Returns the record, or nullptr when the token is not
  // an open handle of this table (null, closed, or never issued).
  void* Acquire(std::uintptr_t token) noexcept;

  // Drops a reference taken by a successful Acquire.
  void Release(std::uintptr_t token) noexcept;

  // Closes the handle: every later Acquire fails. The record is destroyed
  // once the last reference is dropped (at once when there is none).
  // Returns false when the token was not open.
  bool Retire(std::uintptr_t token) noexcept;

  // Number of handles open now (for tests).
  std::size_t OpenCount() noexcept;

  static constexpr std::size_t kSlotsPerChunk = 256;
  static constexpr std::size_t kMaxChunks = 4096;  // about a million handles per family

 private:
  // One cache line a slot: handles used on different threads never share one.
  struct alignas(64) Slot {
    // generation << 32 | kOpen | reference count
    std::atomic<std::uint64_t> state;
    std::atomic<void*> record;
    std::uint32_t nextFree;  // guarded by mutex_
  };
  static constexpr std::uint64_t kOpen = 1ull << 31;
  static constexpr std::uint64_t kRefMask = kOpen - 1;
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

  Slot* SlotOf(std::uintptr_t token, std::uint32_t* generation) noexcept;
  void Destroy(Slot* slot, std::uint32_t index, std::uint64_t state) noexcept;

  Deleter deleter_;
  std::mutex mutex_;
  std::uint32_t freeHead_ = kNoSlot;  // guarded by mutex_
  std::uint32_t chunkCount_ = 0;      // guarded by mutex_ (readers use chunks_)
  std::size_t openCount_ = 0;         // guarded by mutex_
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

template <class Handle>
inline Handle HandleFromToken(std::uintptr_t token) noexcept {
  return reinterpret_cast<Handle>(token);
}

}  // namespace vantro
