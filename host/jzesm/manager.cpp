/*
 * Ownership for the matrix service: a service holds its managers, and a manager holds the matrix
 * objects and the zeroed memory blocks handed out through it. Callers get raw pointers, while
 * unique_ptrs kept in vectors decide the lifetime. Teardown of a manager or of the whole service
 * goes through hostcore::releaseAfterUnwind.
 */
#include "host/jzesm/manager.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "host/host_internal.h"
#include "host/jzesm/objects.h"

namespace qrv::jzesm {

TrackingAllocator::~TrackingAllocator() { releaseAll(); }

// A request for 0 bytes still allocates 1, so null means failure only.
void* TrackingAllocator::allocate(std::size_t bytes, std::uint32_t) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block != nullptr) blocks_.emplace(block, bytes);
  else hostcore::noteFailedAllocation(bytes, "the matrix service's allocator");
  return block;
}

void TrackingAllocator::free(void* block) {
  if (block == nullptr) return;
  // Only blocks of this allocator are freed; anything else is ignored rather than corrupted.
  if (blocks_.erase(block) > 0) std::free(block);
}

// Leaves the map empty, so the destructor running after destroy has nothing to free twice.
void TrackingAllocator::releaseAll() {
  for (auto& [block, bytes] : blocks_) std::free(block);
  blocks_.clear();
}

Manager::Manager(Service* owner) : owner_(owner) { allocator = &allocator_; }

// The caller's slot is cleared at once, the rest is handed to releaseAfterUnwind. dispose must
// stay last: it deletes the manager whose members the earlier steps use.
int Manager::destroy(MatrixManager** slot) {
  if (slot != nullptr && *slot == this) *slot = nullptr;
  // Frames that xexit is unwinding may still return scratch to the allocator or release objects.
  hostcore::releaseAfterUnwind([this] {
    objects_.clear();
    allocator_.releaseAll();
    if (owner_ != nullptr) owner_->dispose(this);  // deletes this manager
  });
  return kMatrixOk;
}

// A null slot or object counts as released; an object this manager does not own is refused and the
// slot left as it was.
int Manager::releaseObject(MatrixObject** slot) {
  if (slot == nullptr || *slot == nullptr) return kMatrixOk;
  const auto it = std::find_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.get() == *slot; });
  if (it == objects_.end()) return kMatrixBadArgument;
  objects_.erase(it);
  *slot = nullptr;
  return kMatrixOk;
}

int Manager::create(MatrixObject** slot, std::int64_t order, const std::function<std::unique_ptr<MatrixObject>()>& make) {
  if (slot == nullptr || order < 0) return kMatrixBadArgument;
  try {
    std::unique_ptr<MatrixObject> object = make();
    // The constructors drop the status of reset. A sparse object of order 500 that runs out of
    // memory ends with order 0, and the mismatch reveals it.
    if (object->order != order) return kMatrixNoMemory;  // its storage could not be had
    objects_.push_back(std::move(object));
  } catch (const std::bad_alloc&) {
    return kMatrixNoMemory;
  }
  *slot = objects_.back().get();
  return kMatrixOk;
}

int Manager::createSparse(MatrixObject** slot, std::int64_t order) {
  // The sparse limit is exclusive, the block limit inclusive, as in each reset; unchecked, an
  // excessive order would surface as kMatrixNoMemory.
  if (order >= kMaxSparseOrder) return kMatrixBadArgument;
  return create(slot, order, [&] { return std::make_unique<SparseObject>(*this, order); });
}

int Manager::createDense(MatrixObject** slot, std::int64_t order) {
  if (order > kMaxBlockOrder) return kMatrixBadArgument;
  return create(slot, order, [&] { return std::make_unique<BlockObject>(*this, MatrixKind::dense, order); });
}

int Manager::createDiagonal(MatrixObject** slot, std::int64_t order) {
  if (order > kMaxBlockOrder) return kMatrixBadArgument;
  return create(slot, order, [&] { return std::make_unique<BlockObject>(*this, MatrixKind::diagonal, order); });
}

// The solve passes the squared preconditioned residual r'Pr as change, not its root.
void Manager::reportIteration(void* user, std::int64_t iteration, double change) const {
  if (hooks.iterationHistory != nullptr) hooks.iterationHistory(user, iteration, change);
}

MatrixManager* Service::createManager() {
  managers_.push_back(std::make_unique<Manager>(this));
  return managers_.back().get();
}

int Service::release() {
  // Clearing runs the manager destructors directly, without destroy or dispose, so managers_ is
  // not altered from within.
  hostcore::releaseAfterUnwind([this] { managers_.clear(); });
  return kMatrixOk;
}

void Service::dispose(Manager* manager) {
  const auto it = std::find_if(managers_.begin(), managers_.end(), [&](const auto& m) { return m.get() == manager; });
  if (it != managers_.end()) managers_.erase(it);
}

std::unique_ptr<MatrixService> createMatrixService() { return std::make_unique<Service>(); }

}  // namespace qrv::jzesm

namespace qrv {
std::unique_ptr<JzExtension> makeMatrixServiceExtension() { return jzesm::createMatrixService(); }
}  // namespace qrv
