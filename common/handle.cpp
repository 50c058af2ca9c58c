#include "handle.hpp"

#include <cstdlib>
#include <new>

namespace vantro {

static_assert(sizeof(std::uintptr_t) == 8, "tokens pack a 32-bit generation beside the slot index");

namespace {
constexpr std::uint32_t Generation(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
}  // namespace

HandleTable::Slot* HandleTable::SlotOf(std::uintptr_t token, std::uint32_t* generation) noexcept {
  const std::uint32_t low = static_cast<std::uint32_t>(token & 0xFFFFFFFFu);
  if (low == 0) return nullptr;
  const std::uint32_t index = low - 1;
  const std::size_t chunk = index / kSlotsPerChunk;
  if (chunk >= kMaxChunks) return nullptr;
  Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  *generation = static_cast<std::uint32_t>(token >> 32);
  return &slots[index % kSlotsPerChunk];
}

std::uintptr_t HandleTable::Insert(void* record) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  if (freeHead_ == kNoSlot) {
    if (chunkCount_ >= kMaxChunks) return 0;
    auto* slots = static_cast<Slot*>(std::aligned_alloc(alignof(Slot), kSlotsPerChunk * sizeof(Slot)));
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
  return static_cast<std::uintptr_t>((gen << 32) | (static_cast<std::uint64_t>(index) + 1));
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
    Destroy(slot, static_cast<std::uint32_t>((token & 0xFFFFFFFFu) - 1), old - 1);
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
    Destroy(slot, static_cast<std::uint32_t>((token & 0xFFFFFFFFu) - 1), state & ~kOpen);
  }
  return true;
}

void HandleTable::Destroy(Slot* slot, std::uint32_t index, std::uint64_t state) noexcept {
  void* record = slot->record.exchange(nullptr, std::memory_order_acq_rel);
  if (record != nullptr && deleter_ != nullptr) deleter_(record);
  std::lock_guard<std::mutex> guard(mutex_);
  // A new generation before the slot can be handed out again.
  slot->state.store(static_cast<std::uint64_t>(Generation(state) + 1u) << 32, std::memory_order_release);
  slot->nextFree = freeHead_;
  freeHead_ = index;
  --openCount_;
}

std::size_t HandleTable::OpenCount() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  return openCount_;
}

}  // namespace vantro
