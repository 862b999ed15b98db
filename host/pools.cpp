// Host memory pools: every block is tracked so that deleting a pool releases all of them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_internal.h"
#include "host/step.h"
#include "platform/pools.h"

namespace qrv {
namespace {

// Blocks that the caller did not ask to be zeroed get this pattern, so that code relying on
// zeroed memory without asking for it fails visibly.
constexpr unsigned char kFreshPattern = 0xCD;
// Requests above this size fail (a size computed from garbage must not exhaust the machine).
constexpr std::size_t kLargestBlock = std::size_t{1} << 40;

class HostPool final : public MemPool {
 public:
  explicit HostPool(HostPool* parent) : parent_(parent) {}
  ~HostPool() { releaseAll(); }

  void* allocate(std::size_t size, std::int32_t flags) override {
    void* block = nullptr;
    if (size <= kLargestBlock) block = std::malloc(std::max<std::size_t>(size, 1));
    if (!block) {
      if (flags & kPoolNoFail) {
        // As text: a size no allocator meets (an overflowed product) shows as the unsigned number.
        xpmlog(hostcore::kHostCatalog, 1, std::to_string(size));
        hostcore::noteFailedAllocation(0, nullptr);  // said: no earlier request is named for it
        xexit(1016);
      }
      hostcore::noteFailedAllocation(size, "a memory pool");
      return nullptr;
    }
    std::memset(block, (flags & kPoolZeroFill) ? 0 : kFreshPattern, size);
    std::lock_guard lock(mutex_);
    blocks_.emplace(block, size);
    return block;
  }

  void free(void* block, std::int64_t size, std::int32_t) override {
    if (!block) return;
    {
      std::lock_guard lock(mutex_);
      auto it = blocks_.find(block);
      if (it == blocks_.end()) {
        xebug("pool: block %p is not in pool %p", block, static_cast<const void*>(this));
        return;
      }
      blocks_.erase(it);
    }
    std::free(block);
  }

  std::size_t blockCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }

  void releaseAll() {
    std::lock_guard lock(mutex_);
    for (auto& [block, size] : blocks_) std::free(block);
    blocks_.clear();
  }

  HostPool* parent() const { return parent_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<void*, std::size_t> blocks_;
  HostPool* parent_;
};

// Every pool that exists, with the step that owns it (0 = the process).
struct PoolRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::unique_ptr<HostPool>, bool>> pools;  // (pool, owned by the step)
  HostPool* processStepPool = nullptr;
  HostPool* processTaskPool = nullptr;
  HostPool* stepPool = nullptr;
  HostPool* taskPool = nullptr;
};

PoolRegistry& registry() {
  static PoolRegistry r;
  return r;
}

HostPool* makePool(HostPool* parent, bool forStep) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pools.emplace_back(std::make_unique<HostPool>(parent), forStep);
  return r.pools.back().first.get();
}

// Deletes `pool` and, first, every pool whose parent it is. Caller holds the registry lock.
void deleteLocked(PoolRegistry& r, HostPool* pool) {
  std::vector<HostPool*> children;
  for (auto& [p, owned] : r.pools)
    if (p->parent() == pool) children.push_back(p.get());
  for (HostPool* c : children) deleteLocked(r, c);
  auto it = std::find_if(r.pools.begin(), r.pools.end(), [&](auto& e) { return e.first.get() == pool; });
  if (it != r.pools.end()) r.pools.erase(it);
}

HostPool* asHostPool(MemPool* pool) { return static_cast<HostPool*>(pool); }

}  // namespace

MemPool* stepPool() {
  auto& r = registry();
  if (r.stepPool) return r.stepPool;
  if (!r.processStepPool) r.processStepPool = makePool(nullptr, false);
  return r.processStepPool;
}

MemPool* taskPool() {
  auto& r = registry();
  if (r.taskPool) return r.taskPool;
  if (!r.processTaskPool) r.processTaskPool = makePool(nullptr, false);
  return r.processTaskPool;
}

MemPool* xmpoolc(int, std::size_t, std::int32_t) { return makePool(nullptr, stepActive()); }

int wmrpc(MemPool** out, int, std::size_t, std::int32_t, MemPool* parent) {
  if (!out) return 1;
  *out = makePool(asHostPool(parent), stepActive());
  return 0;
}

void xmpoold(MemPool* pool) {
  if (!pool) return;
  // A frame that xexit is unwinding may still return blocks of the pool.
  hostcore::releaseAfterUnwind([pool] {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (pool == r.stepPool || pool == r.taskPool || pool == r.processStepPool || pool == r.processTaskPool) {
      asHostPool(pool)->releaseAll();  // the supervisor's own pools stay; their blocks go
      return;
    }
    deleteLocked(r, asHostPool(pool));
  });
}

void* xmrealc(MemPool* pool, void* block, std::size_t oldSize, std::size_t newSize, std::int32_t flags) {
  void* grown = pool->allocate(newSize, flags);
  if (!grown) return nullptr;
  if (block) {
    std::memcpy(grown, block, std::min(oldSize, newSize));
    pool->free(block, static_cast<std::int64_t>(oldSize), 0);
  }
  return grown;
}

namespace hostcore {

void beginStepPools() {
  auto& r = registry();
  HostPool* s = makePool(nullptr, true);
  HostPool* t = makePool(nullptr, true);
  std::lock_guard lock(r.mutex);
  r.stepPool = s;
  r.taskPool = t;
}

void releaseStepPools() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stepPool = nullptr;
  r.taskPool = nullptr;
  std::erase_if(r.pools, [](auto& e) { return e.second; });
}

std::size_t poolBlockCount(MemPool* pool) { return asHostPool(pool)->blockCount(); }

std::size_t livePoolCount() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.pools.size();
}

}  // namespace hostcore
}  // namespace qrv
