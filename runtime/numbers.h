// Small helpers on missing values, records and integers.
#pragma once

#include <cstdint>

namespace qrv {

// 1 when the value is missing, else 0.
int wzmis(double v);
// 1 when any of n values is missing; 0 for n <= 0.
int wzmisn(const double* values, std::int64_t n);
// Compares the members at `offset` of two records: length > 0 compares that many bytes
// (unsigned), 0 signed 32-bit integers, < 0 doubles in the missing-value order (all missing
// values before all numbers; unordered numbers compare equal). Returns -1, 0 or 1.
int wzbcoff(const void* a, const void* b, int length, int offset);
// Fills n doubles with the value; nothing for n <= 0.
void vzfdl(double* values, std::int64_t n, double value);
// 1 when all n bytes equal the value (1 for n <= 0), else 0.
int vzatl(std::uint8_t value, const void* buffer, std::int64_t n);
inline int max(int a, int b) { return a > b ? a : b; }
inline std::int64_t lmax(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::int64_t lmin(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

}  // namespace qrv
