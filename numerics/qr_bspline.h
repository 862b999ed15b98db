// Row-wise Cholesky factor, modified Gram-Schmidt QR and B-spline basis values.
#pragma once

#include <cstdint>

#include "numerics/kernels.h"

namespace qrv {

// Replaces row k of the packed lower triangle l (rows 0..k-1 already hold the factor, row k the
// matrix row) by row k of the Cholesky factor. An element whose divisor is 0 becomes 0; the
// diagonal becomes 0 when its remainder is not above tol. Returns that remainder before its
// square root. k < 0 changes nothing.
double zchol(Index32 k, double* l, double tol);

// A = Q*R by modified Gram-Schmidt for the m x n row-major A. Q (m x n row-major) receives
// orthonormal columns, r (n(n+1)/2 doubles) the triangular factor transposed: stored element
// (k, j), j <= k, is R(j, k). A dependent column gives a zero column of Q and a zero row of R.
// Returns the number of dependent columns.
std::int32_t zgsorth(Count32 m, Count32 n, const double* a, double* q, double* r);

// Values b[0..d] of the d + 1 B-splines of degree d that are non-zero on the knot interval found
// for x, by de Boor's recurrence. t holds nk non-decreasing knots; pos (start it at d) is advanced
// while t[pos] <= x, never past nk - max(d, 1), and the basis belongs to columns pos - d .. pos.
// dr and dl are d doubles of scratch each. Returns -1 when x lies left of t[d-1] (evaluated
// there), 1 when it lies right of the last reachable knot (evaluated there), 0 otherwise. With
// fewer knots than one interval of degree d needs (2d, at least 1) the values are all 0.
std::int32_t zmaopb(Count32 d, Count32 nk, std::int32_t* pos, const double* t, double* b, double* dr, double x,
                    double* dl);

}  // namespace qrv
