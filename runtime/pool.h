// Module-side access to supervisor pools: every block comes from a pool and goes back to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pools.h"
#include "runtime/checked_size.h"

namespace qrv {

// Flags as passed on the call (sign-extended 32-bit). See platform/pools.h for their meaning.
inline void* vmalcp_handler(MemPool* pool, std::size_t size, std::int32_t flags) {
  return pool->allocate(size, flags);
}
inline void* vmalloc_handler(MemPool* pool, std::size_t size, std::int32_t flags) {
  return pool->allocate(size, flags);
}
// `size` -1 with flags 4 when the caller does not know the size; the size with flags 0 otherwise.
inline void vmfree_handler(MemPool* pool, void* block, std::int64_t size, std::int32_t flags) {
  pool->free(block, size, flags);
}

// Typed helpers: n objects of T (T must be trivially constructible) from a pool. A size that
// overflows is refused as the pool refuses any request it cannot meet.
template <class T>
T* poolArray(MemPool* pool, std::size_t n, std::int32_t flags = 0x3006) {
  return static_cast<T*>(vmalcp_handler(pool, checkedSize(n, sizeof(T)), flags));
}
template <class T>
T* poolRecord(MemPool* pool, std::int32_t flags = 0x3006) {
  return poolArray<T>(pool, 1, flags);
}

}  // namespace qrv
