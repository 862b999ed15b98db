/*
 * Scans, fills and compares raw arrays and record members. Missing values are recognised by their
 * top 16 bits, so a NaN without that pattern is not counted as missing.
 */
#include "runtime/numbers.h"

#include <cstring>

#include "runtime/missing_value.h"

namespace qrv {

int wzmis(double v) { return isMissing(v) ? 1 : 0; }

int wzmisn(const double* values, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (isMissing(values[i])) return 1;
  return 0;
}

int wzbcoff(const void* a, const void* b, int length, int offset) {
  const auto* pa = static_cast<const unsigned char*>(a) + offset;
  const auto* pb = static_cast<const unsigned char*>(b) + offset;
  if (length > 0) {
    int c = std::memcmp(pa, pb, static_cast<std::size_t>(length));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (length == 0) {
    // memcpy is used because a member at an arbitrary offset need not be aligned for its type.
    // Comparing rather than subtracting keeps the sign right where the difference would overflow,
    // as with INT32_MIN and 1.
    std::int32_t x, y;
    std::memcpy(&x, pa, sizeof x);
    std::memcpy(&y, pb, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x, y;
  std::memcpy(&x, pa, sizeof x);
  std::memcpy(&y, pb, sizeof y);
  return compareWithMissing(x, y);
}

void vzfdl(double* values, std::int64_t n, double value) {
  for (std::int64_t i = 0; i < n; ++i) values[i] = value;
}

int vzatl(std::uint8_t value, const void* buffer, std::int64_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  for (std::int64_t i = 0; i < n; ++i)
    if (p[i] != value) return 0;
  return 1;
}

}  // namespace qrv
