// Constants and helpers shared by the eigen decomposition sources.
#pragma once

#include <cstdint>
#include <new>

namespace qrv::eigen_detail {

inline constexpr double kEps = 1.110223024625157e-16;
inline constexpr double kTiny = 2.225073858507202e-308;
inline constexpr double kSqrtTiny = 1.491668147e-154;
inline constexpr double kTieMargin = 1.053671212772351e-08;

// Starts the lifetime of count 32-bit integers in the given double scratch (which must hold at
// least count / 2 + 1 doubles), so the integers may be used without aliasing the doubles.
inline std::int32_t* intScratch(double* at, std::int64_t count) {
  auto* p = reinterpret_cast<std::int32_t*>(at);
  for (std::int64_t i = 0; i < count; ++i) new (p + i) std::int32_t(0);
  return std::launder(p);
}

}  // namespace qrv::eigen_detail
