// An array of plain values in an anonymous mapping of its own. It grows and shrinks by remapping,
// so a growing array is never copied and never held twice (a vector's growth briefly needs the
// old and the new block, three times the data), and pages not yet written take no memory.
// The assembly of sparse matrices relies on both: its entry buffer becomes the finished rows.
// Arrays under two huge pages live on the heap instead, whose pages are used again from one array
// to the next: on virtual machines the first touch of a fresh 4 KB page costs more than copying
// it, and such arrays are cheap to copy.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace qrv::jzesm {

template <class T>
class PagedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PagedArray() = default;
  PagedArray(const PagedArray&) = delete;
  PagedArray& operator=(const PagedArray&) = delete;
  PagedArray(PagedArray&& o) noexcept { swap(o); }
  PagedArray& operator=(PagedArray&& o) noexcept {
    PagedArray(std::move(o)).swap(*this);
    return *this;
  }
  ~PagedArray() { release(); }

  void swap(PagedArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(bytes_, o.bytes_);
    std::swap(mapped_, o.mapped_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t k) { return data_[k]; }
  const T& operator[](std::size_t k) const { return data_[k]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Elements beyond the old size are zero when their pages are fresh, otherwise unspecified; a
  // smaller size keeps the pages. Throws std::bad_alloc, leaving the array as it was.
  void resize(std::size_t n) {
    if (n > capacity()) remap(std::max(n, 2 * capacity()));
    size_ = n;
  }
  // Room for n elements without remapping (pages are taken only when written).
  void reserve(std::size_t n) {
    if (n > capacity()) remap(n);
  }
  void push_back(T v) {
    if (size_ == capacity()) remap(std::max<std::size_t>(2 * capacity(), 1));
    data_[size_++] = v;
  }
  // Drops the elements from n on and returns their whole pages to the system.
  void shrink(std::size_t n) {
    size_ = std::min(n, size_);
    if (data_ == nullptr) return;
    if (size_ == 0) return release();
    const std::size_t keep = pageRound(size_ * sizeof(T));
    if (keep >= bytes_) return;
    if (!mapped_) {
      if (void* p = std::realloc(data_, keep)) {  // a smaller block: a failure keeps the larger one
        data_ = static_cast<T*>(p);
        bytes_ = keep;
      }
      return;
    }
    void* p = ::mremap(data_, bytes_, keep, 0);  // shrinking in place always succeeds
    if (p != MAP_FAILED) bytes_ = keep;
  }
  void clear() { release(); }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static std::size_t pageRound(std::size_t bytes) {
    const std::size_t unit = bytes >= 2 * kHugePage ? kHugePage : kPage;
    return (bytes + unit - 1) & ~(unit - 1);
  }
  std::size_t capacity() const { return bytes_ / sizeof(T); }

  void remap(std::size_t count) {
    if (count > (~std::size_t{0} - 2 * kHugePage) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = pageRound(count * sizeof(T));
    if (bytes < 2 * kHugePage) {
      void* p = nullptr;
      if (!mapped_) {
        p = std::realloc(data_, bytes);
        if (p == nullptr) throw std::bad_alloc();
      } else {
        p = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
      }
      data_ = static_cast<T*>(p);
      bytes_ = bytes;
      return;
    }
    // A large array goes to an address on a huge-page boundary, marked for huge pages: on virtual
    // machines the first touch of every 4 KB page costs more than the work done on it. The pages
    // already written move there without a copy (from the heap, the few there are copied).
    void* area = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(area);
    char* const aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) &
                                                  ~std::uintptr_t{kHugePage - 1});
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (start + kHugePage > aligned) ::munmap(aligned + bytes, static_cast<std::size_t>(start + kHugePage - aligned));
    if (data_ != nullptr && mapped_ &&
        ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, aligned) == MAP_FAILED) {
      ::munmap(aligned, bytes);
      throw std::bad_alloc();
    }
    ::madvise(aligned, bytes, MADV_HUGEPAGE);  // advice only: the array is usable without it
    if (data_ != nullptr && !mapped_) {
      std::memcpy(aligned, data_, size_ * sizeof(T));
      std::free(data_);
    }
    data_ = reinterpret_cast<T*>(aligned);
    bytes_ = bytes;
    mapped_ = true;
  }
  void release() noexcept {
    if (data_ != nullptr) {
      if (mapped_)
        ::munmap(data_, bytes_);
      else
        std::free(data_);
    }
    data_ = nullptr;
    size_ = bytes_ = 0;
    mapped_ = false;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
  bool mapped_ = false;  // in a mapping of its own, else on the heap
};

}  // namespace qrv::jzesm
