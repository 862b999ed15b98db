// Products, traces, quadratic and bilinear forms of packed symmetric matrices, mixed with
// row-major rectangular and full square operands.
//
// Operand letters: S, A, B symmetric packed; L lower-triangular packed (L' its transpose);
// R, P, Q (rectangular), X row-major; W full row-major result; x, y vectors. A result written to
// a packed matrix fills its lower triangle. Results must not overlap operands unless marked
// "in place". Sizes <= 0 empty the loops they govern.
#pragma once

#include <cstdint>

#include "numerics/kernels.h"

namespace qrv {

// How a routine with a factor k stores its result: k = 0 stores the product, any other k adds
// k times the product to what the result holds.
struct Accum {
  std::int32_t k;
  constexpr explicit Accum(std::int32_t factor) : k(factor) {}
  static constexpr Accum store() { return Accum{0}; }
};

// tr(A*B) for packed symmetric A, B of order n.
double zmxins(const double* a, const double* b, Count32 n);
// x'*S*x, x strided by s.
double zmxq1(const double* x, const double* s, Count32 n, Stride sx);
// W (m x n) = P (m x a) * Q (a x n).
void zmxrr(const double* p, const double* q, double* w, Count32 m, Count32 a, Count32 n);
// Q (packed m x m) += R*R', R m x n.
void zmxrrt(const double* r, Count32 m, Count32 n, double* q);
// Q (packed m x m) = R*S*R' (or += k*R*S*R'), R m x n, S of order n.
void zmxrsr(const double* r, const double* s, double* q, Count32 m, Count32 n, Accum k);
// Q (packed n x n) = R'*S*R (or += k*R'*S*R), R m x n, S of order m; w: m doubles scratch.
void zmxrts(const double* r, const double* s, double* q, Count32 m, Count32 n, double* w, Accum k);
// W (full n x n) = S1*S2.
void zmxss(const double* s1, const double* s2, double* w, Count32 n);
// B = A*B*A in place; W: n x n scratch; A and B distinct.
void zmxsss(const double* a, double* b, Count32 n, double* w);

// Trace of packed A.
double zmxtr(const double* a, Count32 n);
// S = L*S*L' in place; W: n x n scratch.
void zmxlsu(const double* l, double* s, Count32 n, double* w);
// As zmxlsu for an L whose row i is non-zero only in columns i-b[i]+1 .. i.
void zmxls1(const double* l, double* s, Count32 n, double* w, const std::int32_t* band);
// S = L'*S*L in place; W: n x n scratch.
void zmxusl(const double* l, double* s, Count32 n, double* w);
// As zmxusl with the row profile of zmxls1.
void zmxus1(const double* l, double* s, Count32 n, double* w, const std::int32_t* band);
// L = L*L' in place (result symmetric packed).
void zmxllt(double* l, Count32 n);
// L = L'*L in place.
void zmxltl(double* l, Count32 n);
// W (m x n) = R (m x n) * L (n x n lower triangular).
void zmxrl(const double* r, const double* l, double* w, Count32 m, Count32 n);
// y = S*x, x strided by s, y contiguous.
void zmxvs(const double* x, const double* s, double* y, Stride sx, Count32 n);
// x'*A*x for a full n x n row-major A, x strided by s.
double zmxq2(const double* x, const double* a, Count32 n, Stride sx);
// tr(X'*S*X) for X n x m row-major.
double zmxtq(const double* x, const double* s, Count32 n, Count32 m);
// sum x[i*s]*y[i*s].
double zmxin1(const double* x, const double* y, Count32 n, Stride s);
// sum x[i*sx]*y[i*sy].
double zmxin2(const double* x, const double* y, Count32 n, Stride sx, Stride sy);
// Q (packed n x n) += R'*R, R m x n.
void zmxrtr(const double* r, Count32 m, Count32 n, double* q);
// Splits packed position p into its row and column.
void zmxun(std::int64_t p, std::int32_t* column, std::int32_t* row);
// Q (packed) = S*S.
void zmxs2(const double* s, double* q, Count32 n);
// Q (packed) = S1*S2 + S2*S1.
void zmxss1(const double* s1, const double* s2, double* q, Count32 n);
// x'*S*y; rows with x_i = 0 are skipped.
double zmxbi(const double* x, const double* y, const double* s, Count32 n);
// A += w*x*x' (rows with x_i = 0 skipped); w = 0 returns 0 and changes nothing; else 1.
std::int32_t zmxscp(const double* x, Count32 n, double* a, Real w);
// A += x*x'; returns 1.
std::int32_t zmxsc1(const double* x, Count32 n, double* a);
// W (m x n) += x*y'; rows with x_i = 0 skipped.
void zmxout(const double* x, const double* y, double* w, Count32 m, Count32 n);
// W (full n x n) = S*L.
void zmxsl(const double* s, const double* l, double* w, Count32 n);

// Quadratic forms in packed A of order n of k vectors stored one after another in X:
// k = 1 gives out[0] = x'Ax; k >= 2 the packed k x k matrix of x_c'*A*x_d. With add the results
// are added to out. w: n doubles scratch.
void zqform(const double* a, Count32 n, const double* x, Count32 k, double* out, double* w, bool add);

}  // namespace qrv
