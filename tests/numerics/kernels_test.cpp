/*
 * Compares the vector kernels and the walks over packed symmetric rows with plain loops written
 * out in the tests. A packed matrix stores its lower triangle row by row, so row k starts at
 * k(k+1)/2 and its elements right of the diagonal are found further down, in column k. Sums may
 * differ from the loops by rounding, while maxima and elementwise updates must agree exactly.
 * Argument mix-ups are caught at compile time, and one precondition is tested by a run that has to
 * abort.
 */
#include "numerics/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "numerics/dense_reference.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using test::randomVector;
using test::unpackSym;

// Arguments in another order (factor first, count and factor exchanged, stride as count) must not
// compile.
static_assert(std::is_invocable_v<decltype(zvscl11), double*, const double*, int, double>);
// C++ converts silently between int and double, so with plain parameter types a swapped count and
// factor would compile and give wrong numbers.
static_assert(!std::is_invocable_v<decltype(zvscl11), double, double*, const double*, int>);
static_assert(!std::is_invocable_v<decltype(zvscl11), double*, const double*, double, int>);
static_assert(!std::is_invocable_v<decltype(zvscl11), double*, const double*, int, int>);
static_assert(std::is_invocable_v<decltype(zvaxpy), double*, const double*, const double*, int, double>);
static_assert(!std::is_invocable_v<decltype(zvaxpy), double, double*, const double*, const double*, int>);
static_assert(!std::is_invocable_v<decltype(zvaxpy), double*, const double*, const double*, double, int>);
static_assert(!std::is_invocable_v<decltype(zvsca11), double, const double*, double*, int>);
// A stride has to be spelled as Stride, so it cannot trade places with the count unnoticed.
static_assert(!std::is_invocable_v<decltype(zvdotj1), const double*, int, const double*, int>);
static_assert(std::is_invocable_v<decltype(zvdotj1), const double*, Stride, const double*, int>);

TEST(Kernels, PackedPositions) {
  // Row 3 starts at 3 * 4 / 2 = 6, so column 1 is at 7; the arguments may come in either order
  // because the matrix is symmetric.
  EXPECT_EQ(zisub(3, 1), 7);
  EXPECT_EQ(zisub(1, 3), 7);
  EXPECT_EQ(zisub(0, 0), 0);
  // i(i+1) exceeds 32 bits.
  std::int64_t i = 70000;
  // The position is 2450104999, beyond a signed 32-bit integer, and i is 64 bits wide so that the
  // expected value does not overflow either.
  EXPECT_EQ(zisub(70000, 69999), i * (i + 1) / 2 + 69999);
  EXPECT_EQ(packedDiag(5), zisub(5, 5));
}

TEST(Kernels, InnerProductsMatchNaiveLoops) {
  std::mt19937_64 g(11);
  for (int n : {0, 1, 2, 7, 13}) {
    SCOPED_TRACE(n);
    // Long enough for the stride of 3, and never empty, so data() points at an element even for n
    // = 0.
    auto x = randomVector(g, 3 * n + 1), y = randomVector(g, 3 * n + 1);
    double dot = 0, dotj = 0, sum = 0, amx = 0, amxj = 0, ss = 0;
    for (int i = 0; i < n; ++i) {
      dot += x[i] * y[i];
      dotj += x[3 * i] * y[i];
      sum += x[i];
      amx = std::max(amx, std::fabs(x[i]));
      amxj = std::max(amxj, std::fabs(x[3 * i]));
      ss += x[2 * i] * x[2 * i];
    }
    EXPECT_NEAR(zinner(x.data(), y.data(), n), dot, 1e-14);
    EXPECT_NEAR(zvdot11(x.data(), y.data(), n), dot, 1e-14);
    EXPECT_NEAR(zvdotj1(x.data(), Stride{3}, y.data(), n), dotj, 1e-14);
    EXPECT_NEAR(zvsum(x.data(), n), sum, 1e-14);
    EXPECT_EQ(zvamx(x.data(), n), amx);
    // The strided maximum is only exercised with at least one element, unlike the other kernels
    // here.
    if (n >= 1) {
      EXPECT_EQ(zvamxj(x.data(), Stride{3}, n), amxj);
    }
    EXPECT_NEAR(zvenorm(n, Stride{2}, x.data()), std::sqrt(ss), 1e-14);
  }
  double neg = -2.5;
  EXPECT_EQ(zvamxj(&neg, Stride{7}, 1), 2.5);
  // A count below zero must return before either pointer is read.
  EXPECT_EQ(zvdot11(nullptr, nullptr, -3), 0.0);
}

TEST(Kernels, PackedRowWalksMatchDense) {
  std::mt19937_64 g(12);
  const int n = 9;
  auto p = randomVector(g, n * (n + 1) / 2);
  auto q = randomVector(g, n * (n + 1) / 2);
  auto a = unpackSym(p, n), b = unpackSym(q, n);
  auto y = randomVector(g, 2 * n);
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const double* row = p.data() + k * (k + 1) / 2;
    // These lengths end before, at and just past the diagonal, where the walk changes from the
    // stored row to the column below it.
    for (int len : {0, 1, k, k + 1, n}) {
      double rowDot = 0, rowDotS = 0, colDot = 0;
      for (int j = 0; j < len; ++j) {
        rowDot += a[k][j] * y[j];
        rowDotS += a[k][j] * y[2 * j];
      }
      for (int i = k; i < len; ++i) colDot += a[i][k] * y[i];
      EXPECT_NEAR(zvdotsj(row, k, y.data(), Stride{2}, len), rowDotS, 1e-14);
      // These two kernels are called only when the length reaches past the diagonal; the strided
      // one above also takes shorter lengths.
      if (len > k) {
        // k(k+3)/2 is the position of the diagonal element, for example 5 for k = 2, and the walk
        // goes down the column from there.
        EXPECT_NEAR(zvdott1(p.data() + k * (k + 3) / 2, k, y.data(), len), colDot, 1e-14);
        EXPECT_NEAR(zvdots1(row, k, y.data(), len), rowDot, 1e-14);
      }
      // Steps of 3 put the starting column on either side of the diagonal.
      for (int j0 = 0; j0 < len; j0 += 3) {
        double part = 0;
        for (int m = j0; m < len; ++m) part += a[k][m] * y[m];
        EXPECT_NEAR(zvdotsl(row, k, y.data(), j0, len), part, 1e-14);
      }
    }
    for (int kb = 0; kb < n; ++kb) {
      double cross = 0;
      for (int m = 0; m < n; ++m) cross += a[k][m] * b[kb][m];
      const double* rowB = q.data() + kb * (kb + 1) / 2;
      EXPECT_NEAR(zvdotss(row, k, rowB, kb, n), cross, 1e-14);
      // The same pairing within one matrix, where both walks read the same array and, for kb == k,
      // the same elements.
      double self = 0;
      for (int m = 0; m < n; ++m) self += a[k][m] * a[kb][m];
      EXPECT_NEAR(zvdotss(row, k, p.data() + kb * (kb + 1) / 2, kb, n), self, 1e-14);
    }
  }
  // k >= n - 1 takes the contiguous last row.
  const int last = n - 1;
  double plain = 0;
  for (int j = 0; j < n; ++j) plain += p[last * (last + 1) / 2 + j] * y[j];
  EXPECT_NEAR(zvdots1(p.data() + last * (last + 1) / 2, last + 5, y.data(), n), plain, 1e-14);
}

TEST(Kernels, ScaledNorm) {
  double v34[] = {3.0, 4.0};
  EXPECT_DOUBLE_EQ(zvenorm(2, Stride{1}, v34), 5.0);
  // The squares would overflow to infinity, so the norm has to be scaled before squaring; the tiny
  // values below would underflow to zero in the same way.
  double huge[] = {1e300, 1e300};
  EXPECT_DOUBLE_EQ(zvenorm(2, Stride{1}, huge), std::sqrt(2.0) * 1e300);
  double tiny[] = {1e-300, 1e-300};
  EXPECT_DOUBLE_EQ(zvenorm(2, Stride{1}, tiny), std::sqrt(2.0) * 1e-300);
  double zero[] = {0.0, 0.0, 0.0};
  EXPECT_EQ(zvenorm(3, Stride{1}, zero), 0.0);
  EXPECT_EQ(zvenorm(0, Stride{5}, zero), 0.0);
  double mixed[] = {1e10, 1e-10};
  // The small element adds only 1e-40 relative to the square of the large one, which is lost in
  // rounding, so the result is exact.
  EXPECT_EQ(zvenorm(2, Stride{1}, mixed), 1e10);
}

TEST(Kernels, UpdatesMatchNaiveLoops) {
  std::mt19937_64 g(13);
  const int n = 11;
  auto x = randomVector(g, n), y = randomVector(g, n);
  // Filled with 7 so that an element the kernel fails to write stands out.
  std::vector<double> z(n, 7.0), expect(n);

  zvscl11(z.data(), x.data(), n, 2.5);
  for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], 2.5 * x[i]);
  zvscl11(z.data(), z.data(), n, -2.0);  // in place
  // Doubling is exact in binary, so doing it in two steps gives the same bits as one product with
  // -5.
  for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], -5.0 * x[i]);

  zvsca11(z.data(), x.data(), n, 0.5);
  for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], x[i] + 0.5);
  zvsca11(z.data(), z.data(), n, -0.5);  // in place
  // The reference repeats both additions because x + 0.5 may round, and then taking 0.5 away does
  // not return x.
  for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], (x[i] + 0.5) - 0.5);

  zvaxpy(z.data(), y.data(), x.data(), n, 3.0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], y[i] + 3.0 * x[i]);

  auto w = y;
  zvxay11(w.data(), x.data(), n, -1.5);
  for (int i = 0; i < n; ++i) EXPECT_EQ(w[i], y[i] + -1.5 * x[i]);
  w = y;
  zvxay11(w.data(), w.data(), n, 1.0);  // doubles y
  for (int i = 0; i < n; ++i) EXPECT_EQ(w[i], 2.0 * y[i]);
  w = y;
  zvxay11(w.data(), x.data(), n, 0.0);
  EXPECT_EQ(w, y);

  // Nothing is written for an empty count.
  std::vector<double> untouched(3, 9.0);
  zvscl11(untouched.data(), x.data(), 0, 1.0);
  zvsca11(untouched.data(), x.data(), -1, 1.0);
  zvaxpy(untouched.data(), y.data(), x.data(), 0, 1.0);
  zvxay11(untouched.data(), x.data(), 0, 1.0);
  EXPECT_EQ(untouched, std::vector<double>(3, 9.0));
}

TEST(Kernels, AxpyZeroFactorCopiesOrKeeps) {
  const double inf = std::numeric_limits<double>::infinity();
  double x[] = {inf, std::nan(""), 1.0};
  double y[] = {1.0, 2.0, 3.0};
  double z[] = {0.0, 0.0, 0.0};
  // Infinity or NaN times zero is NaN, so a zero factor must copy y without reading x into the
  // sum.
  zvaxpy(z, y, x, 3, 0.0);
  EXPECT_EQ(z[0], 1.0);
  EXPECT_EQ(z[1], 2.0);
  EXPECT_EQ(z[2], 3.0);
  zvaxpy(y, y, x, 3, 0.0);  // z is y: no-op
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 2.0);
  double x2[] = {1.0, 2.0, 3.0};
  zvaxpy(y, y, x2, 3, 2.0);
  EXPECT_EQ(y[2], 9.0);
}

TEST(Kernels, RankOneUpdateOfPackedMatrix) {
  const int n = 4;
  double x[] = {1.0, 0.0, -2.0, 0.5};
  std::vector<double> a(n * (n + 1) / 2, 1.0), start = a;
  ASSERT_EQ(zscp(x, n, a.data(), 2.0), 1);
  // With weight 2, element (2, 0) becomes 1 + 2 * -2 * 1 = -3.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(a[zisub(i, j)], 1.0 + 2.0 * x[i] * x[j]);

  struct Case {
    const char* what;
    double x0, x1, w;
    int result;
  };
  // A missing value or a zero weight is reported with 0, while a zero vector counts as a
  // successful update; the matrix stays unchanged in every case.
  for (const Case& c : {Case{"missing in x", 1.0, missingValue(), 1.0, 0},
                        Case{"special missing in x", specialMissing('A'), 1.0, 1.0, 0},
                        Case{"missing weight", 1.0, 1.0, missingValue(), 0}, Case{"zero weight", 1.0, 1.0, 0.0, 0},
                        Case{"all zero x", 0.0, 0.0, 1.0, 1}}) {
    SCOPED_TRACE(c.what);
    double xs[] = {c.x0, c.x1};
    std::vector<double> b(3, 5.0);
    EXPECT_EQ(zscp(xs, 2, b.data(), c.w), c.result);
    EXPECT_EQ(b, std::vector<double>(3, 5.0));
  }
  std::vector<double> none(1, 3.0);
  EXPECT_EQ(zscp(x, 0, none.data(), 1.0), 1);
}

// The build CI runs checks the code's own invariants: a broken precondition ends the run there
// instead of passing unseen.
TEST(KernelsDeathTest, TheSanitizedBuildChecksPreconditions) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "assertions are checked in the sanitized build";
#else
  const double p[6] = {1, 2, 3, 4, 5, 6}, y[3] = {1, 1, 1};
  // k = 3 with a length of 3 breaks the condition, and the pattern must appear in the error output
  // of the aborted process.
  EXPECT_DEATH(zvdott1(p, 3, y, 3), "k < n");
#endif
}

}  // namespace
}  // namespace qrv
