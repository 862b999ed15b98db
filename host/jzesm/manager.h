// The service's manager: owns the objects and allocations of one BY group.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/matrix_service.h"

namespace qrv::jzesm {

class TrackingAllocator final : public MatrixAllocator {
 public:
  ~TrackingAllocator() override;
  void* allocate(std::size_t bytes, std::uint32_t flags) override;
  void free(void* block) override;
  void releaseAll();

 private:
  std::unordered_map<void*, std::size_t> blocks_;
};

class Service;

class Manager final : public MatrixManager {
 public:
  explicit Manager(Service* owner);
  int destroy(MatrixManager** slot) override;
  int releaseObject(MatrixObject** slot) override;
  int createSparse(MatrixObject** slot, std::int64_t order) override;
  int createDense(MatrixObject** slot, std::int64_t order) override;
  int createDiagonal(MatrixObject** slot, std::int64_t order) override;

  // The hook call of the iterative solve.
  void reportIteration(void* user, std::int64_t iteration, double change) const;

 private:
  int create(MatrixObject** slot, std::int64_t order, const std::function<std::unique_ptr<MatrixObject>()>& make);
  Service* owner_;
  TrackingAllocator allocator_;
  std::vector<std::unique_ptr<MatrixObject>> objects_;
};

// The extension object handed out by the kernel's registry.
class Service final : public MatrixService {
 public:
  MatrixManager* createManager() override;
  // Destroys every manager still alive.
  int release() override;
  void dispose(Manager* manager);

 private:
  std::vector<std::unique_ptr<Manager>> managers_;
};

std::unique_ptr<MatrixService> createMatrixService();

}  // namespace qrv::jzesm

namespace qrv {
// Factory of the built-in extension "jzesm".
std::unique_ptr<JzExtension> makeMatrixServiceExtension();
}  // namespace qrv

namespace qrv::jzesm {

}  // namespace qrv::jzesm
