/*
 * Tests sizes in floating point before the integer arithmetic that could overflow.
 */
#include "mme/group_memory.h"

#include "platform/messages.h"

namespace qrv {

void checkElementCount(double elements, double elementBytes) {
  // A NaN fails this test too, and ends the step.
  if (elements <= kMaxElements && elements * elementBytes <= kMaxBytes) return;
  xpmlog(856, 349);
  xexit(1012);
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
  // 2^32 times 2^32 overflows int64, but as doubles gives 2^64, above kMaxElements.
  checkElementCount(static_cast<double>(a) * static_cast<double>(b));
  return a * b;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
  checkElementCount(static_cast<double>(a) + static_cast<double>(b));
  return a + b;
}

}  // namespace qrv
