/*
 * Checks a row-by-row Cholesky factorisation, a Gram-Schmidt QR and a local B-spline evaluator
 * against hand-worked numbers, dense products and an independent recurrence. Triangles are stored
 * packed by lower rows, with element (i, j), j <= i, at zisub(i, j). Cholesky rows have to be
 * processed in ascending order, since each one is reduced by the rows already factored. The spline
 * tests build knots with equalKnots, start pos at the degree, and use the returned pos to tell
 * which basis columns the d + 1 values belong to.
 */
#include "numerics/qr_bspline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "numerics/dense_reference.h"

namespace qrv {
namespace {

using namespace qrv::test;

TEST(CholeskyRow, FactorsRowByRow) {
  // Packed form of [[4, 2], [2, 10]]. Row 0 gives √4 = 2; row 1 gives 2 / 2 = 1 and leaves 10 - 1
  // = 9, whose root is 3. The return value is the remaining diagonal before the root is taken.
  std::vector<double> l = {4, 2, 10};
  EXPECT_EQ(zchol(0, l.data(), 1e-12), 4.0);
  EXPECT_EQ(zchol(1, l.data(), 1e-12), 9.0);
  EXPECT_EQ(l, (std::vector<double>{2, 1, 3}));

  std::vector<double> ident = {1, 0, 1, 0, 0, 1};
  for (int k = 0; k < 3; ++k) zchol(k, ident.data(), 1e-12);
  EXPECT_EQ(ident, (std::vector<double>{1, 0, 1, 0, 0, 1}));

  // A negative row index must leave the matrix alone.
  std::vector<double> untouched = {5};
  zchol(-1, untouched.data(), 0.0);
  EXPECT_EQ(untouched[0], 5.0);
}

TEST(CholeskyRow, MatchesDenseFactorAndZeroesDependentColumns) {
  std::mt19937_64 g(41);
  const int n = 6;
  auto p = randomSpd(g, n);
  Dense a = unpackSym(p, n);
  auto l = p;
  for (int k = 0; k < n; ++k) zchol(k, l.data(), 1e-12);
  Dense L = unpackLower(l, n);
  EXPECT_LE(maxAbsDiff(multiply(L, transpose(L)), a), 1e-12 * maxAbs(a));

  // Row 2 = row 0 + row 1 of X, so column 2 of X'X is dependent.
  Dense x = {{1, 0, 1, 2}, {0, 1, 1, 0}, {1, 1, 2, 1}, {2, 0, 2, 5}, {1, 3, 4, 1}};
  Dense xtx = multiply(transpose(x), x);
  auto f = packLower(xtx);
  double remainder = 0;
  for (int k = 0; k < 4; ++k) {
    // For the dependent column the earlier rows use up the whole diagonal, so the returned
    // remainder is only rounding error, below the tolerance.
    double c = zchol(k, f.data(), 1e-10);
    if (k == 2) remainder = c;
  }
  EXPECT_NEAR(remainder, 0.0, 1e-12);
  // A rejected pivot stores exact zeros on its diagonal and below it, so the later independent
  // column 3 still factors with a positive diagonal.
  EXPECT_EQ(f[zisub(2, 2)], 0.0);
  EXPECT_EQ(f[zisub(3, 2)], 0.0);
  EXPECT_GT(f[zisub(3, 3)], 0.0);
}

TEST(GramSchmidt, FactorsIndependentColumns) {
  std::mt19937_64 g(42);
  const int m = 7, n = 4;
  auto a = randomVector(g, m * n);
  std::vector<double> q(m * n), r(n * (n + 1) / 2);
  EXPECT_EQ(zgsorth(m, n, a.data(), q.data(), r.data()), 0);
  // Row k of R is kept as column k of the packed lower triangle, so unpacking yields R transposed
  // and has to be flipped back.
  Dense Q = fromRowMajor(q, m, n), R = transpose(unpackLower(r, n));  // upper triangular
  EXPECT_LE(maxAbsDiff(multiply(Q, R), fromRowMajor(a, m, n)), 1e-14);
  Dense qtq = multiply(transpose(Q), Q);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(qtq[i][j], i == j ? 1.0 : 0.0, 1e-14);
}

TEST(GramSchmidt, CountsZeroAndRepeatedColumns) {
  // Columns: c0, zero, c0 again, c3.
  Dense a = {{1, 0, 1, 2}, {2, 0, 2, -1}, {0, 0, 0, 1}};
  std::vector<double> flat;
  for (auto& row : a) flat.insert(flat.end(), row.begin(), row.end());
  // r starts at 9 so that the zeros checked below must have been written by the call.
  std::vector<double> q(12), r(10, 9.0);
  // The zero column and the repeat of c0 each leave nothing after projection, giving a count of 2.
  EXPECT_EQ(zgsorth(3, 4, flat.data(), q.data(), r.data()), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q[i * 4 + 1], 0.0);
    EXPECT_EQ(q[i * 4 + 2], 0.0);
  }
  for (int k : {1, 2})  // zero rows of R: stored elements (k..n-1, k)
    for (int j = k; j < 4; ++j) EXPECT_EQ(r[zisub(j, k)], 0.0);
  // The product still reproduces the input: the repeated column is rebuilt from the first column
  // of Q through R(0, 2).
  Dense Q = fromRowMajor(q, 3, 4), R = transpose(unpackLower(r, 4));
  EXPECT_LE(maxAbsDiff(multiply(Q, R), a), 1e-14);
}

TEST(GramSchmidt, OrthogonalMatrixComesBackUnchanged) {
  const double c = std::cos(0.3), s = std::sin(0.3);
  // The columns are already orthonormal and R gets a positive diagonal, so Q equals the input and
  // R is the identity.
  std::vector<double> a = {c, -s, s, c}, q(4), r(3);
  EXPECT_EQ(zgsorth(2, 2, a.data(), q.data(), r.data()), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], a[i], 1e-15);
  EXPECT_NEAR(r[0], 1.0, 1e-15);
  EXPECT_NEAR(r[1], 0.0, 1e-15);
  EXPECT_NEAR(r[2], 1.0, 1e-15);
}

// B-spline c of degree d over knots tau (tau[c] .. tau[c+d+1]) by the Cox-de Boor recurrence.
double coxDeBoor(const std::vector<double>& tau, int c, int d, double x) {
  // Half-open intervals make neighbouring pieces meet without overlap, so a knot value belongs to
  // the interval on its right.
  if (d == 0) return tau[c] <= x && x < tau[c + 1] ? 1.0 : 0.0;
  double left = 0, right = 0;
  // A term whose knot span has zero width counts as 0. The layout with repeated boundary knots
  // depends on this, as the division would otherwise be 0 / 0.
  if (tau[c + d] > tau[c]) left = (x - tau[c]) / (tau[c + d] - tau[c]) * coxDeBoor(tau, c, d - 1, x);
  if (tau[c + d + 1] > tau[c + 1])
    right = (tau[c + d + 1] - x) / (tau[c + d + 1] - tau[c + 1]) * coxDeBoor(tau, c + 1, d - 1, x);
  return left + right;
}

// The knot layout of a spline effect on data lo..hi with `interior` equally spaced knots: d left
// knots, the interior knots and max(d, 1) right knots, the boundary ones replaced by loB and hiB.
std::vector<double> equalKnots(double lo, double hi, int d, int interior, bool dataBoundary) {
  // Widening both ends slightly puts data equal to lo or hi strictly inside the boundary knots, so
  // x = 10 is still in range.
  const double e = 1.110223024625157e-13;
  double loB = lo - e, hiB = hi + e;
  const double g = (hi - lo) / (interior + 1);
  const int r = std::max(d, 1);
  std::vector<double> t;
  // For 0..10 with d = 3 and three interior knots, g = 2.5 and the list becomes -5, -2.5, loB,
  // 2.5, 5, 7.5, hiB, 12.5, 15.
  for (int i = d - 1; i >= 0; --i) t.push_back(dataBoundary ? loB : lo - i * g);
  if (d >= 1) t[d - 1] = loB;
  for (int k = 1; k <= interior; ++k) t.push_back(lo + k * g);
  for (int k = 1; k <= r; ++k) t.push_back(dataBoundary ? hiB : lo + (interior + k) * g);
  // Index d + interior is the first right knot. It exists even for degree 0, because r is at least
  // 1.
  t[d + interior] = hiB;
  return t;
}

TEST(BSpline, ExampleLayoutValues) {
  auto t = equalKnots(0, 10, 3, 3, false);
  ASSERT_EQ(t.size(), 9u);
  double b[4], dr[3], dl[3];
  // pos goes in as the degree and comes back as the index of the first knot above x; it is reset
  // before further calls because the call overwrites it.
  std::int32_t pos = 3;
  EXPECT_EQ(zmaopb(3, 9, &pos, t.data(), b, dr, 1.0, dl), 0);
  EXPECT_EQ(pos, 3);
  // x = 1 is u = 0.4 of the way through the first interval, so the outer values are 0.6³ / 6 =
  // 0.036 and 0.4³ / 6 = 0.010667.
  const double want[] = {0.036, 0.5386666666666667, 0.4146666666666667, 0.010666666666666666};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], want[i], 1e-12);
  pos = 3;
  EXPECT_EQ(zmaopb(3, 9, &pos, t.data(), b, dr, 10.0, dl), 0);
  EXPECT_EQ(pos, 6);
  // x = 10 is practically the end of the last interval, where the first of its four cubics has
  // fallen to 0.
  const double end[] = {0.0, 1.0 / 6, 2.0 / 3, 1.0 / 6};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], end[i], 1e-12);
}

TEST(BSpline, MatchesCoxDeBoorAndSumsToOne) {
  struct Layout {
    int d, interior;
    bool dataBoundary;
  };
  for (Layout lay : {Layout{1, 2, false}, Layout{2, 4, false}, Layout{3, 3, false}, Layout{3, 3, true},
                     Layout{4, 5, false}, Layout{3, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << "d=" << lay.d << " K=" << lay.interior << " db=" << lay.dataBoundary);
    const int d = lay.d;
    auto t = equalKnots(0, 10, d, lay.interior, lay.dataBoundary);
    // Nine knots of degree 3 give 7 columns, which is d + interior + 1.
    const int nk = static_cast<int>(t.size()), columns = nk - d + 1;
    // Cox-de Boor over t with one extra knot at each end; column c uses t[c-1 .. c+d].
    std::vector<double> tau = {t.front() - 1.0};
    tau.insert(tau.end(), t.begin(), t.end());
    tau.push_back(t.back() + 1.0);
    std::vector<double> b(d + 1), dr(d), dl(d);
    for (double x = 0.05; x < 10.0; x += 0.37) {
      std::int32_t pos = d;
      ASSERT_EQ(zmaopb(d, nk, &pos, t.data(), b.data(), dr.data(), x, dl.data()), 0) << x;
      double sum = 0;
      for (int c = 0; c < columns; ++c) {
        // Only columns pos - d to pos can be nonzero. With d = 3 and pos = 5, b[0] is column 2 and
        // b[3] is column 5.
        int r = c - (pos - d);
        double got = r >= 0 && r <= d ? b[r] : 0.0;
        EXPECT_NEAR(got, coxDeBoor(tau, c, d, x), 1e-13) << "x=" << x << " column " << c;
        sum += got;
        EXPECT_GE(got, 0.0);
      }
      EXPECT_NEAR(sum, 1.0, 1e-14);
    }
  }
}

TEST(BSpline, BoundaryStatusesAndDegreeZero) {
  auto t = equalKnots(0, 10, 3, 3, false);
  double b[4], dr[3], dl[3], atB[4];
  std::int32_t pos = 3;
  // Outside the boundary knots the status gives the side, -1 or 1, and the values are those at the
  // nearer boundary, t[2] or t[6].
  EXPECT_EQ(zmaopb(3, 9, &pos, t.data(), b, dr, -3.0, dl), -1);
  pos = 3;
  zmaopb(3, 9, &pos, t.data(), atB, dr, t[2], dl);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], atB[i]);
  pos = 3;
  EXPECT_EQ(zmaopb(3, 9, &pos, t.data(), b, dr, 11.0, dl), 1);
  EXPECT_EQ(pos, 6);
  pos = 3;
  zmaopb(3, 9, &pos, t.data(), atB, dr, t[6], dl);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], atB[i], 1e-15);

  auto t0 = equalKnots(0, 10, 0, 3, false);  // 2.5, 5, 7.5, hiB
  ASSERT_EQ(t0.size(), 4u);
  for (double x : {-1.0, 3.0, 9.0, 12.0}) {
    std::int32_t p0 = 0;
    // Degree 0 has a single value and needs no work arrays, hence the null pointers. It is 1 even
    // for x outside the knots.
    double one = -1;
    zmaopb(0, 4, &p0, t0.data(), &one, nullptr, x, nullptr);
    EXPECT_EQ(one, 1.0) << x;
  }
  std::int32_t p0 = 0;
  double one = -1;
  EXPECT_EQ(zmaopb(0, 4, &p0, t0.data(), &one, nullptr, 12.0, nullptr), 1);
  EXPECT_EQ(p0, 3);
}

TEST(BSpline, TooFewKnotsGiveZeroValues) {
  double b[4] = {9, 9, 9, 9}, dr[3], dl[3];
  const double t[] = {0.0, 1.0, 2.0, 3.0, 4.0};
  std::int32_t pos = 3;
  // The status is 0 here too, so a caller sees the shortage only through the zero values.
  EXPECT_EQ(zmaopb(3, 5, &pos, t, b, dr, 1.5, dl), 0);  // degree 3 needs 6 knots
  for (double v : b) EXPECT_EQ(v, 0.0);
  double b0 = 9;
  pos = 0;
  EXPECT_EQ(zmaopb(0, 0, &pos, t, &b0, nullptr, 1.5, nullptr), 0);
  EXPECT_EQ(b0, 0.0);
}

}  // namespace
}  // namespace qrv
