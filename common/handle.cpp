#include "handle.hpp"

#include <new>
#include <thread>

namespace vantro {

static_assert(sizeof(std::uintptr_t) == 8, "tokens pack a 32-bit generation beside the family and slot index");

namespace {

constexpr unsigned kIndexBits = 24;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr std::uint32_t kLastGeneration = 0xFFFFFFFFu;
static_assert(HandleTable::kSlotsPerChunk * HandleTable::kMaxChunks < kIndexMask, "slot index must fit its field");

constexpr std::uint32_t Generation(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }

// The one aligned allocation of the tables (no std::aligned_alloc on every
// platform; the aligned operator new is everywhere).
constexpr std::align_val_t kSlotAlign{64};
void* AllocateChunk(std::size_t bytes) noexcept { return ::operator new(bytes, kSlotAlign, std::nothrow); }
void FreeChunk(void* p) noexcept { ::operator delete(p, kSlotAlign); }

// Tables that hold chunks, given back when the library is unloaded (a
// function-local static's destructor runs at dlclose, or at exit for a
// program linked with the static copy). Registered on first allocation,
// so loading runs nothing.
constexpr std::size_t kMaxTables = 16;
constinit std::atomic<HandleTable*> g_tables[kMaxTables] = {};

struct Unloader {
  ~Unloader() {
    for (auto& t : g_tables) {
      if (HandleTable* table = t.load(std::memory_order_acquire)) table->FreeIfEmpty();
    }
  }
};

void RegisterForUnload(HandleTable* table) noexcept {
  static Unloader unloader;
  (void)unloader;
  for (auto& t : g_tables) {
    HandleTable* expected = nullptr;
    if (t.compare_exchange_strong(expected, table, std::memory_order_acq_rel) || expected == table) return;
  }
}

}  // namespace

// Only tables that hold chunks are registered, and only they have state a
// fork could copy half-changed. Only the tables locked before the fork are
// unlocked after it: one registered meanwhile is held by its own inserter.
namespace {
constinit std::uint32_t g_lockedForFork = 0;  // written by the forking thread alone
static_assert(kMaxTables <= 32);
}  // namespace

void LockTablesForFork() noexcept {
  std::uint32_t locked = 0;
  for (std::size_t i = 0; i < kMaxTables; ++i) {
    if (HandleTable* table = g_tables[i].load(std::memory_order_acquire)) {
      table->lock_.lock();
      locked |= 1u << i;
    }
  }
  g_lockedForFork = locked;
}

void UnlockTablesAfterFork() noexcept {
  for (std::size_t i = 0; i < kMaxTables; ++i) {
    if ((g_lockedForFork & (1u << i)) != 0) g_tables[i].load(std::memory_order_acquire)->lock_.unlock();
  }
  g_lockedForFork = 0;
}

void SpinLock::lock() noexcept {
  // Held for a few stores at a time: yielding is enough, and needs no
  // platform's pause instruction.
  while (word_.exchange(1, std::memory_order_acquire) != 0) {
    while (word_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
  }
}

HandleTable::Slot* HandleTable::SlotOf(std::uintptr_t token, std::uint32_t* generation) noexcept {
  const auto low = static_cast<std::uint32_t>(token & 0xFFFFFFFFu);
  if ((low >> kIndexBits) != static_cast<std::uint32_t>(family_)) return nullptr;
  const std::uint32_t slotNo = low & kIndexMask;
  if (slotNo == 0) return nullptr;
  const std::uint32_t index = slotNo - 1;
  const std::size_t chunk = index / kSlotsPerChunk;
  if (chunk >= kMaxChunks) return nullptr;
  Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  *generation = static_cast<std::uint32_t>(token >> 32);
  return &slots[index % kSlotsPerChunk];
}

std::uintptr_t HandleTable::Insert(void* record) noexcept {
  SpinGuard guard(lock_);
  if (freeHead_ == kNoSlot) {
    if (chunkCount_ >= kMaxChunks) return 0;
    if (!registered_) {
      RegisterForUnload(this);
      registered_ = true;
    }
    auto* slots = static_cast<Slot*>(AllocateChunk(kSlotsPerChunk * sizeof(Slot)));
    if (slots == nullptr) return 0;
    const std::uint32_t base = chunkCount_ * static_cast<std::uint32_t>(kSlotsPerChunk);
    for (std::size_t i = 0; i < kSlotsPerChunk; ++i) {
      new (&slots[i]) Slot{};  // a closed slot of generation 0
      slots[i].nextFree = (i + 1 < kSlotsPerChunk) ? base + static_cast<std::uint32_t>(i) + 1 : kNoSlot;
    }
    chunks_[chunkCount_].store(slots, std::memory_order_release);
    ++chunkCount_;
    freeHead_ = base;
  }
  const std::uint32_t index = freeHead_;
  Slot& slot = chunks_[index / kSlotsPerChunk].load(std::memory_order_relaxed)[index % kSlotsPerChunk];
  freeHead_ = slot.nextFree;
  slot.nextFree = kNoSlot;
  const std::uint64_t gen = Generation(slot.state.load(std::memory_order_relaxed));
  slot.record.store(record, std::memory_order_relaxed);
  slot.state.store((gen << 32) | kOpen, std::memory_order_release);
  ++openCount_;
  const std::uint64_t low = (static_cast<std::uint64_t>(family_) << kIndexBits) | (std::uint64_t{index} + 1);
  return static_cast<std::uintptr_t>((gen << 32) | low);
}

void* HandleTable::Acquire(std::uintptr_t token) noexcept {
  std::uint32_t gen = 0;
  Slot* slot = SlotOf(token, &gen);
  if (slot == nullptr) return nullptr;
  std::uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (Generation(state) != gen || (state & kOpen) == 0) return nullptr;
    if ((state & kRefMask) == kRefMask) return nullptr;  // absurd fan-in: refuse rather than overflow
    if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
      return slot->record.load(std::memory_order_relaxed);
    }
  }
}

void HandleTable::Release(std::uintptr_t token) noexcept {
  std::uint32_t gen = 0;
  Slot* slot = SlotOf(token, &gen);
  if (slot == nullptr) return;
  const std::uint64_t old = slot->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((old & kRefMask) == 1 && (old & kOpen) == 0) {
    Destroy(slot, (static_cast<std::uint32_t>(token) & kIndexMask) - 1, old - 1);
  }
}

bool HandleTable::Retire(std::uintptr_t token) noexcept {
  std::uint32_t gen = 0;
  Slot* slot = SlotOf(token, &gen);
  if (slot == nullptr) return false;
  std::uint64_t state = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (Generation(state) != gen || (state & kOpen) == 0) return false;
    if (slot->state.compare_exchange_weak(state, state & ~kOpen, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      break;
    }
  }
  if ((state & kRefMask) == 0) {
    Destroy(slot, (static_cast<std::uint32_t>(token) & kIndexMask) - 1, state & ~kOpen);
  }
  return true;
}

void HandleTable::Destroy(Slot* slot, std::uint32_t index, std::uint64_t state) noexcept {
  void* record = slot->record.exchange(nullptr, std::memory_order_acq_rel);
  if (record != nullptr && deleter_ != nullptr) deleter_(record);
  SpinGuard guard(lock_);
  --openCount_;
  const std::uint32_t gen = Generation(state);
  // The last generation has been handed out: the slot is retired for good,
  // so that no token of it can ever match again.
  if (gen == kLastGeneration) return;
  // A new generation before the slot can be handed out again.
  slot->state.store(static_cast<std::uint64_t>(gen + 1u) << 32, std::memory_order_release);
  slot->nextFree = freeHead_;
  freeHead_ = index;
}

std::size_t HandleTable::OpenCount() noexcept {
  SpinGuard guard(lock_);
  return openCount_;
}

void HandleTable::FreeIfEmpty() noexcept {
  SpinGuard guard(lock_);
  if (openCount_ != 0) return;
  for (std::uint32_t c = 0; c < chunkCount_; ++c) {
    FreeChunk(chunks_[c].exchange(nullptr, std::memory_order_acq_rel));
  }
  chunkCount_ = 0;
  freeHead_ = kNoSlot;
}

bool HandleTable::SetGenerationForTesting(std::uintptr_t token, std::uint32_t generation) noexcept {
  std::uint32_t ignored = 0;
  Slot* slot = SlotOf(token, &ignored);
  if (slot == nullptr) return false;
  SpinGuard guard(lock_);
  const std::uint64_t state = slot->state.load(std::memory_order_acquire);
  if ((state & (kOpen | kRefMask)) != 0) return false;
  slot->state.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
  return true;
}

}  // namespace vantro
