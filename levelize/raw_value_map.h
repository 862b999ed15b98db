// Tables from a raw CLASS value to what the level passes found for it: a format maps each raw
// value to one text, so a value met again has the level it had before and needs neither formatting
// nor a search among the levels. A numeric value is keyed by its bits, a character value by its
// bytes (all of one length, the variable's storage length).
//
// Open addressing with linear probing, at most half full. Past the size limit nothing more is
// recorded: the callers then take their ordinary road for the values that were not. A table with
// a tally (`Tally` = std::int64_t) keeps a counter beside each entry in the entry itself, so that
// counting a value met again touches nothing else.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/pools.h"
#include "runtime/pool.h"

namespace qrv {

// The index of a whole number 0 <= raw < n (not -0), or -1: where small whole numbers index an
// array beside a table.
inline std::int32_t denseIndex(double raw, std::int32_t n) {
  if (!(raw >= 0.0) || !(raw < static_cast<double>(n))) return -1;
  const auto at = static_cast<std::int32_t>(raw);
  if (static_cast<double>(at) != raw || (at == 0 && std::signbit(raw))) return -1;
  return at;
}

struct NoTally {};

namespace rawmap {

// Slots of a table: a null value marks an empty one.
template <class Slot>
class Slots {
 public:
  std::uint32_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  std::uint32_t home(std::uint64_t h) const { return static_cast<std::uint32_t>((h * 0x9E3779B97F4A7C15ull) >> shift_); }
  // Room for one more entry; false at the size limit, or when the pool has no room (only when
  // `flags` lack kPoolNoFail).
  bool room(MemPool* pool) {
    if (2 * (used_ + 1) <= capacity()) return true;
    if (capacity() >= limit_) return false;
    Slot* old = slots_;
    const std::uint32_t oldCapacity = capacity();
    const std::uint32_t n = oldCapacity ? 2 * oldCapacity : kFirstSlots;
    Slot* grown = poolArray<Slot>(pool, n, flags_ | kPoolZeroFill);
    if (!grown) return false;
    slots_ = grown;
    mask_ = n - 1;
    shift_ = 64 - std::countr_zero(n);
    for (std::uint32_t k = 0; k < oldCapacity; ++k)
      if (old[k].value) slots_[freeSlot(old[k].hash())] = old[k];
    if (old) vmfree_handler(pool, old, -1, kPoolSizeUnknown);
    return true;
  }
  std::uint32_t freeSlot(std::uint64_t h) const {
    std::uint32_t at = home(h);
    while (slots_[at].value) at = (at + 1) & mask_;
    return at;
  }
  void put(const Slot& s) {
    slots_[freeSlot(s.hash())] = s;
    ++used_;
  }
  void release(MemPool* pool) {
    if (slots_) vmfree_handler(pool, slots_, -1, kPoolSizeUnknown);
    slots_ = nullptr;
    mask_ = used_ = 0;
    shift_ = 64;
  }
  template <class Visit>
  void forEach(Visit&& visit) {
    for (std::uint32_t k = 0; k < capacity(); ++k)
      if (slots_[k].value) visit(slots_[k]);
  }

  static constexpr std::uint32_t kFirstSlots = 64;
  static constexpr std::uint32_t kMaxSlots = 1u << 21;
  Slot* slots_ = nullptr;
  std::uint32_t mask_ = 0;
  std::uint32_t shift_ = 64;
  std::uint32_t used_ = 0;
  std::uint32_t limit_ = kMaxSlots;
  std::int32_t flags_ = 0x3004 | kPoolNoFail;
};

}  // namespace rawmap

template <class Tally = NoTally>
class BasicRawValueMap {
 public:
  struct Slot {
    std::uint64_t key;
    const void* value;  // null: empty
    [[no_unique_address]] Tally tally;
    std::uint64_t hash() const { return key; }
  };

  // Null when the bits were not recorded.
  const void* find(double raw) const {
    const Slot* s = slot(raw);
    return s ? s->value : nullptr;
  }
  // The entry of the value, or null.
  Slot* slot(double raw) const {
    if (!t_.slots_) return nullptr;
    const std::uint64_t key = bitsOf(raw);
    for (std::uint32_t at = t_.home(key);; at = (at + 1) & t_.mask_) {
      Slot& s = t_.slots_[at];
      if (!s.value) return nullptr;
      if (s.key == key) return &s;
    }
  }
  // Records a value not recorded yet; false when it was not.
  bool add(MemPool* pool, double raw, const void* value, Tally tally = Tally{}) {
    if (!t_.room(pool)) return false;
    t_.put(Slot{bitsOf(raw), value, tally});
    return true;
  }
  // A table that records every value while its pool has room, and asks the pool for blocks with
  // `flags` (a pool that may refuse lets add return false).
  void recordAll(std::int32_t flags) {
    t_.limit_ = 1u << 31;
    t_.flags_ = flags;
  }
  // Forgets every value and gives the slots back to `pool`.
  void release(MemPool* pool) { t_.release(pool); }
  template <class Visit>
  void forEach(Visit&& visit) {
    t_.forEach(visit);
  }

 private:
  static std::uint64_t bitsOf(double raw) {
    std::uint64_t bits;
    std::memcpy(&bits, &raw, sizeof bits);
    return bits;
  }
  rawmap::Slots<Slot> t_;
};

template <class Tally = NoTally>
class BasicRawTextMap {
 public:
  struct Slot {
    std::uint64_t h;
    const char* key;
    const void* value;  // null: empty
    [[no_unique_address]] Tally tally;
    std::uint64_t hash() const { return h; }
  };

  explicit BasicRawTextMap(std::int32_t length = 0) : length_(length) {}

  const void* find(const char* raw) const {
    const Slot* s = slot(raw);
    return s ? s->value : nullptr;
  }
  Slot* slot(const char* raw) const {
    if (!t_.slots_) return nullptr;
    const std::uint64_t h = hashOf(raw);
    for (std::uint32_t at = t_.home(h);; at = (at + 1) & t_.mask_) {
      Slot& s = t_.slots_[at];
      if (!s.value) return nullptr;
      if (s.h == h && std::memcmp(s.key, raw, static_cast<std::size_t>(length_)) == 0) return &s;
    }
  }
  // Records a value not recorded yet, its bytes copied into blocks of `pool`; false when it was
  // not.
  bool add(MemPool* pool, const char* raw, const void* value, Tally tally = Tally{}) {
    if (!t_.room(pool)) return false;
    const char* key = keep(pool, raw);
    if (!key) return false;
    t_.put(Slot{hashOf(raw), key, value, tally});
    return true;
  }
  void recordAll(std::int32_t flags) {
    t_.limit_ = 1u << 31;
    t_.flags_ = flags;
  }
  void release(MemPool* pool) {
    t_.release(pool);
    while (blocks_) {
      Block* next = blocks_->next;
      vmfree_handler(pool, blocks_, -1, kPoolSizeUnknown);
      blocks_ = next;
    }
    free_ = 0;
  }
  template <class Visit>
  void forEach(Visit&& visit) {
    t_.forEach(visit);
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kBlockBytes = 16384;

  std::uint64_t hashOf(const char* raw) const {
    std::uint64_t h = static_cast<std::uint64_t>(length_) * 0x9E3779B97F4A7C15ull;
    for (std::int32_t k = 0; k < length_; k += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, raw + k, static_cast<std::size_t>(length_ - k < 8 ? length_ - k : 8));
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }

  // A copy of the key in the current block.
  const char* keep(MemPool* pool, const char* raw) {
    const std::size_t n = static_cast<std::size_t>(length_ > 0 ? length_ : 1);
    if (free_ < n) {
      const std::size_t bytes = sizeof(Block) + (n > kBlockBytes ? n : kBlockBytes);
      auto* block = static_cast<Block*>(vmalcp_handler(pool, bytes, t_.flags_));
      if (!block) return nullptr;
      block->next = blocks_;
      blocks_ = block;
      next_ = reinterpret_cast<char*>(block + 1);
      free_ = bytes - sizeof(Block);
    }
    char* at = next_;
    std::memcpy(at, raw, static_cast<std::size_t>(length_));
    next_ += n;
    free_ -= n;
    return at;
  }

  std::int32_t length_;
  rawmap::Slots<Slot> t_;
  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

using RawValueMap = BasicRawValueMap<>;
using RawTextMap = BasicRawTextMap<>;
// The level collection's tables: beside each value's level node, the frequency it added since.
using RawValueTally = BasicRawValueMap<std::int64_t>;
using RawTextTally = BasicRawTextMap<std::int64_t>;

}  // namespace qrv
