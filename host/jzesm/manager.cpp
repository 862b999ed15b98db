#include "host/jzesm/manager.h"

#include <algorithm>
#include <cstdlib>

#include "host/jzesm/objects.h"

namespace qrv::jzesm {

TrackingAllocator::~TrackingAllocator() { releaseAll(); }

void* TrackingAllocator::allocate(std::size_t bytes, std::uint32_t) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block != nullptr) blocks_.emplace(block, bytes);
  return block;
}

void TrackingAllocator::free(void* block) {
  if (block == nullptr) return;
  // Only blocks of this allocator are freed; anything else is ignored rather than corrupted.
  if (blocks_.erase(block) > 0) std::free(block);
}

void TrackingAllocator::releaseAll() {
  for (auto& [block, bytes] : blocks_) std::free(block);
  blocks_.clear();
}

Manager::Manager(Service* owner) : owner_(owner) { allocator = &allocator_; }

int Manager::destroy(MatrixManager** slot) {
  if (slot != nullptr && *slot == this) *slot = nullptr;
  objects_.clear();
  allocator_.releaseAll();
  if (owner_ != nullptr) owner_->dispose(this);  // deletes this manager
  return kMatrixOk;
}

int Manager::releaseObject(MatrixObject** slot) {
  if (slot == nullptr || *slot == nullptr) return kMatrixOk;
  const auto it = std::find_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.get() == *slot; });
  if (it == objects_.end()) return kMatrixBadArgument;
  objects_.erase(it);
  *slot = nullptr;
  return kMatrixOk;
}

int Manager::adopt(MatrixObject** slot, std::unique_ptr<MatrixObject> object) {
  if (slot == nullptr) return kMatrixBadArgument;
  *slot = object.get();
  objects_.push_back(std::move(object));
  return kMatrixOk;
}

int Manager::createSparse(MatrixObject** slot, std::int64_t order) {
  if (order < 0 || order >= (std::int64_t{1} << 31)) return kMatrixBadArgument;
  return adopt(slot, std::make_unique<SparseObject>(*this, order));
}

int Manager::createDense(MatrixObject** slot, std::int64_t order) {
  if (order < 0 || order > (std::int64_t{1} << 24)) return kMatrixBadArgument;
  return adopt(slot, std::make_unique<BlockObject>(*this, MatrixKind::dense, order));
}

int Manager::createDiagonal(MatrixObject** slot, std::int64_t order) {
  if (order < 0 || order > (std::int64_t{1} << 24)) return kMatrixBadArgument;
  return adopt(slot, std::make_unique<BlockObject>(*this, MatrixKind::diagonal, order));
}

void Manager::reportIteration(void* user, std::int64_t iteration, double change) const {
  if (hooks.iterationHistory != nullptr) hooks.iterationHistory(user, iteration, change);
}

MatrixManager* Service::createManager() {
  managers_.push_back(std::make_unique<Manager>(this));
  return managers_.back().get();
}

int Service::release() {
  managers_.clear();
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
