// Storage of a BY group: the group's pool and its matrix manager's allocator, and the size guard
// of everything whose size grows with the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/context.h"

namespace qrv {

inline constexpr double kMaxElements = 9007199254740992.0;  // 2^53
inline constexpr double kMaxBytes = 1.8446744073709552e19;  // 2^64

// Message 856/349 and the end of the step (1012) when `elements` doubles cannot be addressed.
void checkElementCount(double elements, double elementBytes = 8.0);
// a x b and a + b of counts, with the guard above.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b);
std::int64_t checkedSum(std::int64_t a, std::int64_t b);

// n zero-filled objects from the group's pool; none for n < 1; exhaustion ends the step (1016).
template <class T>
T* groupArray(QrvContext* ctx, std::int64_t n) {
  if (n < 1) return nullptr;
  checkElementCount(static_cast<double>(n), sizeof(T));
  void* p = vmalcp_handler(ctx->byPool, sizeof(T) * static_cast<std::size_t>(n), 0x3006);
  if (!p) xexit(1016);
  return static_cast<T*>(p);
}

// n zero-filled objects from the group's matrix allocator; none for n < 1; exhaustion ends the
// step (1016).
template <class T>
T* allocatorArray(QrvContext* ctx, std::int64_t n) {
  if (n < 1) return nullptr;
  checkElementCount(static_cast<double>(n), sizeof(T));
  void* p = ctx->matrixManager->allocator->allocate(sizeof(T) * static_cast<std::size_t>(n), kMatrixAllocFlag);
  if (!p) xexit(1016);
  return static_cast<T*>(p);
}

// At least one zero-filled object from the group's matrix allocator, returned when the scratch
// goes (a failed allocation ends the step with 1016). It keeps the allocator it came from: an
// ending step may clear the context's manager while the scratch is still on the stack.
template <class T>
class AllocatorScratch {
 public:
  AllocatorScratch(QrvContext* ctx, std::int64_t count)
      : alloc_(ctx->matrixManager->allocator), data_(allocatorArray<T>(ctx, std::max<std::int64_t>(count, 1))) {}
  ~AllocatorScratch() { alloc_->free(data_); }
  AllocatorScratch(const AllocatorScratch&) = delete;
  AllocatorScratch& operator=(const AllocatorScratch&) = delete;
  T* get() const { return data_; }
  T& operator[](std::int64_t i) const { return data_[i]; }

 private:
  MatrixAllocator* alloc_;
  T* data_;
};

}  // namespace qrv
