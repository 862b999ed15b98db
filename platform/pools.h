// Supervisor memory pools. A pool hands out blocks and takes them back; deleting a pool releases
// every block still in it. Module code allocates through vmalcp_handler / vmfree_handler
// (runtime/pool.h), which forward to the two operations below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

// Allocation flags. 0x2 asks for a zero-filled block; 0x1000 asks the pool to handle exhaustion
// itself (the step ends with 1016 instead of a null result). 0x2000 and 0x4 are accepted and
// have no further meaning in our pools.
inline constexpr std::int32_t kPoolZeroFill = 0x2;
inline constexpr std::int32_t kPoolNoFail = 0x1000;
inline constexpr std::int32_t kPoolStandard = 0x2000;
inline constexpr std::int32_t kPoolSizeUnknown = 0x4;  // on release: the size is not given

class MemPool {
 public:
  // Operation 0: a block of `size` bytes aligned for any object, or null (only without kPoolNoFail).
  virtual void* allocate(std::size_t size, std::int32_t flags) = 0;
  // Operation 1: gives a block back. `size` is -1 when the caller does not know it.
  virtual void free(void* block, std::int64_t size, std::int32_t flags) = 0;

 protected:
  MemPool() = default;
  ~MemPool() = default;
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;
};

// The step pool and the task pool of the running step (blocks live until the step ends).
MemPool* stepPool();
MemPool* taskPool();

// A private pool: (0, block size, creation flags). Lives until xmpoold, or until the step ends.
MemPool* xmpoolc(int reserved, std::size_t blockSize, std::int32_t flags);
// A private pool stored through `out`: (out, 0, block size, flags, parent). Deleting the parent
// deletes it too. Returns 0, or nonzero when no pool could be made (callers end the step, 1016).
int wmrpc(MemPool** out, int reserved, std::size_t blockSize, std::int32_t flags, MemPool* parent);
// Deletes a private pool with every block in it (and its child pools). Null is ignored. Asked for
// while xexit ends the step, the deletion waits until the unwind has passed the step's frames.
void xmpoold(MemPool* pool);
// Grows (or shrinks) a block of `oldSize` bytes to `newSize` bytes, keeping the common part; with
// kPoolZeroFill the new tail is zeroed. Returns the new block (null only without kPoolNoFail,
// the old block then stays valid). A null block allocates.
void* xmrealc(MemPool* pool, void* block, std::size_t oldSize, std::size_t newSize, std::int32_t flags);

}  // namespace qrv
