// Vector kernels and packed symmetric storage.
//
// A packed symmetric (or lower-triangular) matrix of order n holds its lower triangle by rows in
// n(n+1)/2 doubles: element (i, j), j <= i, at i(i+1)/2 + j. Kernels that walk a full row k of
// such a matrix take a pointer to the first stored element of that row (position k(k+1)/2) and k.
//
// Every kernel has exactly one signature. Counts and indices are `Count`/`Count32`/`Index32`
// (integers only), strides are `Stride` (explicit), scale factors are `Real` (floating point
// only), outputs are `double*` and inputs `const double*`. Calls with the count and the factor
// exchanged, with a stride in place of a count, or with a factor in place of an array do not
// compile.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace qrv {

// An integer argument of the given width. Floating-point values are refused at compile time.
template <class Rep>
struct IntArg {
  Rep v;
  template <std::integral I>
  constexpr IntArg(I i) : v(static_cast<Rep>(i)) {  // NOLINT(google-explicit-constructor)
    assert(std::in_range<Rep>(i));
  }
  template <std::floating_point F>
  IntArg(F) = delete;
  constexpr operator Rep() const { return v; }  // NOLINT(google-explicit-constructor)
};

using Count = IntArg<std::int64_t>;    // element count (64-bit)
using Count32 = IntArg<std::int32_t>;  // element count or order (32-bit)
using Index32 = IntArg<std::int32_t>;  // row or column index (32-bit)

// A stride in doubles; always spelled out at the call (`Stride{s}`).
struct Stride {
  std::int64_t v;
  template <std::integral I>
  constexpr explicit Stride(I i) : v(static_cast<std::int64_t>(i)) {}
  template <std::floating_point F>
  Stride(F) = delete;
};

// A scale factor or added constant. Integers are refused so a count cannot slip into its place.
struct Real {
  double v;
  template <std::floating_point F>
  constexpr Real(F f) : v(static_cast<double>(f)) {}  // NOLINT(google-explicit-constructor)
  template <std::integral I>
  Real(I) = delete;
  constexpr operator double() const { return v; }  // NOLINT(google-explicit-constructor)
};

// Position of element (i, j) of a packed symmetric matrix, in 64-bit arithmetic.
std::int64_t zisub(Index32 i, Index32 j);

// Number of doubles of a packed matrix of order n.
constexpr std::int64_t packedSize(std::int64_t n) { return n > 0 ? n * (n + 1) / 2 : 0; }
// Start of row k and position of the diagonal element (k, k).
constexpr std::int64_t packedRow(std::int64_t k) { return k * (k + 1) / 2; }
constexpr std::int64_t packedDiag(std::int64_t k) { return k * (k + 3) / 2; }

// Inner products and sums; a count <= 0 gives 0.
double zinner(const double* x, const double* y, Count32 n);
double zvdot11(const double* x, const double* y, Count n);
// sum x[i*s] * y[i]
double zvdotj1(const double* x, Stride s, const double* y, Count n);
// sum A(i,k) * y[i] for i = k..n-1; p at the diagonal (k, k). Requires k < n.
double zvdott1(const double* p, Index32 k, const double* y, Count32 n);
// sum A(k,j) * y[j] for j < n; p at the start of row k; k >= n is taken as n - 1.
double zvdots1(const double* p, Index32 k, const double* y, Count32 n);
// sum A(k,j) * y[j*s] for j < n; p at the start of row k.
double zvdotsj(const double* p, Index32 k, const double* y, Stride s, Count32 n);
// sum A(ka,m) * B(kb,m) for m < n; p, q at the starts of rows ka of A and kb of B.
double zvdotss(const double* p, Index32 ka, const double* q, Index32 kb, Count32 n);
// sum A(k,m) * y[m] for m = j0..n-1; p at the start of row k. Requires j0 < n.
double zvdotsl(const double* p, Index32 k, const double* y, Index32 j0, Count32 n);
double zvsum(const double* x, Count n);
// Largest absolute value; 0 when n < 1.
double zvamx(const double* x, Count n);
// Largest absolute value of x[i*s]; requires n >= 1.
double zvamxj(const double* x, Stride s, Count n);
// Euclidean norm of x[i*s], scaled so that it neither overflows nor underflows.
double zvenorm(Count n, Stride s, const double* x);

// Updates; nothing is written for n <= 0.
// y = a*x (y may be x)
void zvscl11(double* y, const double* x, Count n, Real a);
// y = x + a (y may be x)
void zvsca11(double* y, const double* x, Count n, Real a);
// z = y + a*x; z may be y (then a = 0 does nothing); a = 0 with z != y copies y.
void zvaxpy(double* z, const double* y, const double* x, Count32 n, Real a);
// y += a*x; nothing for a = 0; x may be y.
void zvxay11(double* y, const double* x, Count n, Real a);
// A += w*x*x' (lower triangle of a packed matrix of order n). Returns 0 without change when w or
// an element of x is missing, or w = 0; otherwise 1.
std::int32_t zscp(const double* x, Count32 n, double* a, Real w);

}  // namespace qrv
