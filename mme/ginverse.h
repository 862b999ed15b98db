// Generalized inverses of small dense symmetric blocks held packed (22: lower triangle by rows;
// 23: upper triangle by rows). A pivot that is small against the scale of its row is dropped:
// its row and column of the result are zero, so the result is a reflexive g-inverse, and rank
// and log-determinant count the kept pivots only.
#pragma once

#include <cstdint>

namespace qrv {

inline constexpr std::int16_t kPackLowerByRows = 22;
inline constexpr std::int16_t kPackUpperByRows = 23;
inline constexpr double kGinverseDefaultTolerance = 1.110223024625157e-12;

// l holds a lower-triangular root L of L L'. Mode 0: (L L')^- in place; 1: L^-1 only;
// 2 or more: the product X'X of the lower-triangular X given in place. Returns 0.
int QrvGinverse3(double* l, std::int64_t n, double* logDet, std::int64_t* rank, std::int16_t mode,
                 std::int16_t packing, double tolerance);

// a holds a symmetric matrix A. Mode 0: A^- in place; 1: its Cholesky root L only. Returns 0,
// or 103 (and *pdFlag = 0) when a pivot falls below -1e-4: A is not positive semidefinite.
int QrvGinverse4(double* a, std::int64_t n, double* logDet, std::int64_t* rank, std::int32_t mode,
                 std::int16_t packing, double tolerance, std::int16_t* pdFlag);

}  // namespace qrv
