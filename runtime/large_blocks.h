// Blocks of several megabytes aligned on 2 MB pages and marked for transparent huge pages where the
// system allows: on virtual machines the first touch of each 4 KB page of a fresh array costs more
// than the work done on it (data-set columns, the matrix service's tables and factors).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "runtime/checked_size.h"

namespace qrv {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;
inline constexpr std::size_t kLargeBlock = 2 * kLargePage;  // smaller ones come from the heap as usual

// `bytes` rounded up to whole large pages; kUnsatisfiableSize (never a multiple of a page) when
// the rounding does not fit.
inline std::size_t largeBlockBytes(std::size_t bytes) {
  if (bytes > kUnsatisfiableSize - (kLargePage - 1)) return kUnsatisfiableSize;
  return (bytes + kLargePage - 1) & ~(kLargePage - 1);
}

// Throws std::bad_alloc like operator new.
inline void* allocateLargeBlock(std::size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes > 0 ? bytes : 1);
  const std::size_t size = largeBlockBytes(bytes);
  if (size == kUnsatisfiableSize) throw std::bad_alloc();
  void* block = ::operator new(size, std::align_val_t{kLargePage});
  ::madvise(block, size, MADV_HUGEPAGE);  // advice only: the block is usable without it
  return block;
}

inline void freeLargeBlock(void* block, std::size_t bytes) noexcept {
  if (bytes < kLargeBlock) ::operator delete(block);
  else ::operator delete(block, std::align_val_t{kLargePage});
}

template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateLargeBlock(checkedSize(n, sizeof(T)))); }
  void deallocate(T* p, std::size_t n) noexcept { freeLargeBlock(p, checkedSize(n, sizeof(T))); }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

// An allocator's construct that leaves the elements a resize adds uninitialized: for arrays whose
// every element is written before it is read, where clearing them first would cost a pass.
struct LeaveUninitialized {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Large blocks whose added elements start uninitialized.
template <class T>
struct UninitializedLargeAllocator : LargeBlockAllocator<T>, LeaveUninitialized {
  using LargeBlockAllocator<T>::LargeBlockAllocator;
  template <class U>
  struct rebind {
    using other = UninitializedLargeAllocator<U>;
  };
};

}  // namespace qrv
