// A table from the bits of a raw numeric CLASS value to what the level passes found for it: a
// format maps each raw value to one text, so a value met again has the level it had before and
// needs neither formatting nor a search among the levels.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/pools.h"
#include "runtime/pool.h"

namespace qrv {

class RawValueMap {
 public:
  // Null when the bits were not recorded.
  const void* find(double raw) const {
    if (!slots_) return nullptr;
    const std::uint64_t key = bitsOf(raw);
    for (std::uint32_t at = home(key);; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (!s.value || s.key == key) return s.value;
    }
  }

  // Records a value not recorded yet. Past the size limit nothing more is recorded: the callers
  // then take their ordinary road for the values that were not.
  void add(MemPool* pool, double raw, const void* value) {
    if (2 * (used_ + 1) > capacity()) {
      if (capacity() >= kMaxSlots) return;
      grow(pool);
    }
    const std::uint64_t key = bitsOf(raw);
    std::uint32_t at = home(key);
    while (slots_[at].value) at = (at + 1) & mask_;
    slots_[at] = Slot{key, value};
    ++used_;
  }

  // Forgets every value and gives the slots back to `pool`.
  void release(MemPool* pool) {
    if (slots_) vmfree_handler(pool, slots_, -1, kPoolSizeUnknown);
    slots_ = nullptr;
    mask_ = used_ = 0;
    shift_ = 64;
  }

 private:
  struct Slot {
    std::uint64_t key;
    const void* value;  // null: empty
  };
  static constexpr std::uint32_t kFirstSlots = 64;
  static constexpr std::uint32_t kMaxSlots = 1u << 21;

  static std::uint64_t bitsOf(double raw) {
    std::uint64_t bits;
    std::memcpy(&bits, &raw, sizeof bits);
    return bits;
  }
  std::uint32_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // The top bits of the product: the low bits of a double are often all zero (small integers).
  std::uint32_t home(std::uint64_t key) const { return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow(MemPool* pool) {
    Slot* old = slots_;
    const std::uint32_t oldCapacity = capacity();
    const std::uint32_t n = oldCapacity ? 2 * oldCapacity : kFirstSlots;
    slots_ = poolArray<Slot>(pool, n, 0x3006 | kPoolNoFail);
    mask_ = n - 1;
    shift_ = 64 - std::countr_zero(n);
    used_ = 0;
    for (std::uint32_t k = 0; k < oldCapacity; ++k)
      if (old[k].value) {
        std::uint32_t at = home(old[k].key);
        while (slots_[at].value) at = (at + 1) & mask_;
        slots_[at] = old[k];
        ++used_;
      }
    if (old) vmfree_handler(pool, old, -1, kPoolSizeUnknown);
  }

  Slot* slots_ = nullptr;
  std::uint32_t mask_ = 0;
  std::uint32_t shift_ = 64;
  std::uint32_t used_ = 0;
};

}  // namespace qrv
