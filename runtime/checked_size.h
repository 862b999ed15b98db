// Sizes of allocations computed as products. A product that does not fit a size_t (or has a
// negative factor) becomes kUnsatisfiableSize, a request no allocator can meet, so an overflow
// takes the allocator's own out-of-memory path instead of returning a small block that the
// caller then overruns.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

namespace qrv {

inline constexpr std::size_t kUnsatisfiableSize = std::numeric_limits<std::size_t>::max();

// The product of the factors (counts, element sizes), or kUnsatisfiableSize.
template <class... T>
constexpr std::size_t checkedSize(T... factors) noexcept {
  static_assert((std::is_integral_v<T> && ...), "sizes are integers");
  std::size_t product = 1;
  bool fits = true;
  auto take = [&](auto factor) {
    if constexpr (std::is_signed_v<decltype(factor)>) {
      if (factor < 0) {
        fits = false;
        return;
      }
    }
    fits = fits && !__builtin_mul_overflow(product, static_cast<std::size_t>(factor), &product);
  };
  (take(factors), ...);
  return fits ? product : kUnsatisfiableSize;
}

}  // namespace qrv
