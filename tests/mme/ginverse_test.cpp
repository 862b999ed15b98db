#include "mme/ginverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/missing_value.h"

namespace qrv {
namespace {

using Packed = std::vector<double>;

double at(const Packed& p, std::int64_t i, std::int64_t j) {
  if (i < j) std::swap(i, j);
  return p[i * (i + 1) / 2 + j];
}

// Inverse of a small positive definite matrix by Gauss-Jordan, packed lower by rows.
Packed inverse(const Packed& a, std::int64_t n) {
  std::vector<double> m(n * 2 * n, 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < n; ++j) m[i * 2 * n + j] = at(a, i, j);
    m[i * 2 * n + n + i] = 1.0;
  }
  for (std::int64_t c = 0; c < n; ++c) {
    const double piv = m[c * 2 * n + c];
    for (std::int64_t j = 0; j < 2 * n; ++j) m[c * 2 * n + j] /= piv;
    for (std::int64_t i = 0; i < n; ++i)
      if (i != c) {
        const double f = m[i * 2 * n + c];
        for (std::int64_t j = 0; j < 2 * n; ++j) m[i * 2 * n + j] -= f * m[c * 2 * n + j];
      }
  }
  Packed out(n * (n + 1) / 2);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) out[i * (i + 1) / 2 + j] = m[i * 2 * n + n + j];
  return out;
}

void expectNear(const Packed& a, const Packed& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], b[e], tol * (1.0 + std::fabs(b[e]))) << "element " << e;
}

// 4 x 4 positive semidefinite, column 2 = column 0 + column 1, so rank 3 and the
// natural-order g-inverse inverts rows and columns {0, 1, 3}.
const Packed kSingular{4, 2, 3, 6, 5, 11, 1, -1, 0, 5};

TEST(Ginverse4, InvertsPositiveDefiniteAndReportsRankAndLogDet) {
  const Packed a{4, 2, 5, 0.4, 1, 3};
  Packed g = a;
  double ld = -1;
  std::int64_t rank = -1;
  std::int16_t pd = -1;
  ASSERT_EQ(QrvGinverse4(g.data(), 3, &ld, &rank, 0, kPackLowerByRows, 1e-12, &pd), 0);
  expectNear(g, inverse(a, 3), 1e-14);
  EXPECT_EQ(rank, 3);
  EXPECT_EQ(pd, 1);
  // det = 4*5*3 + 2*1*0.4*2 - 0.4*5*0.4 - 4*1*1 - 2*2*3 = 60 + 1.6 - 0.8 - 4 - 12
  EXPECT_NEAR(ld, std::log(44.8), 1e-14);
  Packed root = a;
  ASSERT_EQ(QrvGinverse4(root.data(), 3, nullptr, nullptr, 1, kPackLowerByRows, 1e-12, nullptr), 0);
  for (std::int64_t i = 0; i < 3; ++i)  // L L' = A
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = 0;
      for (std::int64_t k = 0; k <= j; ++k) s += root[i * (i + 1) / 2 + k] * root[j * (j + 1) / 2 + k];
      EXPECT_NEAR(s, at(a, i, j), 1e-14);
    }
}

TEST(Ginverse4, DependentColumnIsDroppedAndTheResultIsTheReflexiveGInverse) {
  Packed g = kSingular;
  double ld = 0;
  std::int64_t rank = 0;
  ASSERT_EQ(QrvGinverse4(g.data(), 4, &ld, &rank, 0, kPackLowerByRows, missingValue(), nullptr), 0);
  EXPECT_EQ(rank, 3);
  const Packed sub{4, 2, 3, 1, -1, 5};  // rows and columns 0, 1, 3
  const Packed subInv = inverse(sub, 3);
  const Packed expected{subInv[0], subInv[1], subInv[2], 0, 0, 0, subInv[3], subInv[4], 0, subInv[5]};
  expectNear(g, expected, 1e-13);
  // det(sub) = 4*3*5 + 2*(-1)*1*2 - 1*3*1 - 4*1 - 2*2*5 = 60 - 4 - 3 - 4 - 20
  EXPECT_NEAR(ld, std::log(29.0), 1e-13);
  // The missing tolerance is the default one.
  Packed h = kSingular;
  double ld2 = 0;
  std::int64_t rank2 = 0;
  QrvGinverse4(h.data(), 4, &ld2, &rank2, 0, kPackLowerByRows, kGinverseDefaultTolerance, nullptr);
  EXPECT_EQ(h, g);
  EXPECT_EQ(ld2, ld);
  EXPECT_EQ(rank2, rank);
}

TEST(Ginverse4, EdgeCases) {
  // A zero on the diagonal: rank n-1 and a zero row and column.
  Packed d{2, 0, 0, 0, 0, 8};
  double ld = 0;
  std::int64_t rank = 0;
  ASSERT_EQ(QrvGinverse4(d.data(), 3, &ld, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
  expectNear(d, Packed{0.5, 0, 0, 0, 0, 0.125}, 1e-15);
  EXPECT_EQ(d[2], 0.0);
  EXPECT_EQ(rank, 2);
  EXPECT_NEAR(ld, std::log(16.0), 1e-15);
  // A pivot of -1e-5 is dependent; -1e-3 is not positive semidefinite.
  Packed soft{1, 1, 1 - 1e-5};
  EXPECT_EQ(QrvGinverse4(soft.data(), 2, &ld, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
  EXPECT_EQ(rank, 1);
  EXPECT_NEAR(soft[0], 1.0, 1e-15);
  EXPECT_EQ(soft[1], 0.0);
  EXPECT_EQ(soft[2], 0.0);
  Packed hard{1, 1, 1 - 1e-3};
  std::int16_t pd = 1;
  EXPECT_EQ(QrvGinverse4(hard.data(), 2, &ld, &rank, 0, kPackLowerByRows, 1e-12, &pd), 103);
  EXPECT_EQ(pd, 0);
  // n = 0: nothing is touched, rank and log-determinant are 0.
  ld = 5;
  rank = 5;
  EXPECT_EQ(QrvGinverse4(nullptr, 0, &ld, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
  EXPECT_EQ(ld, 0.0);
  EXPECT_EQ(rank, 0);
}

// A NaN entry is never a kept pivot, and the log-determinant is missing, never a bare NaN.
TEST(Ginverse, NaNIsNeverAKeptPivot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double ld = 0;
  std::int64_t rank = 0;
  Packed a{4, nan, 9};
  EXPECT_EQ(QrvGinverse4(a.data(), 2, &ld, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
  EXPECT_TRUE(isMissing(ld));
  EXPECT_EQ(rank, 1);
  Packed l{2, 1, nan};
  EXPECT_EQ(QrvGinverse3(l.data(), 2, &ld, &rank, 0, kPackLowerByRows, 1e-12), 0);
  EXPECT_TRUE(isMissing(ld));
  EXPECT_EQ(rank, 1);
}

// A kept pivot is inverted whatever the scale of the other rows: a row with a diagonal of 1e14
// must not zero the entries of a well-conditioned row in the inverse.
TEST(Ginverse4, WidelyDifferentScalesKeepTheTrueInverse) {
  Packed a{1e14, 1e7, 2};  // det = 1e14
  std::int64_t rank = 0;
  ASSERT_EQ(QrvGinverse4(a.data(), 2, nullptr, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
  EXPECT_EQ(rank, 2);
  expectNear(a, Packed{2e-14, -1e-7, 1.0}, 1e-12);
}

TEST(Ginverse4, UpperPackingGivesTheSameMatrix) {
  // kSingular stored upper by rows: element (i, j), j >= i, at i*n - i(i-1)/2 + (j-i).
  Packed upper(10);
  for (std::int64_t i = 0; i < 4; ++i)
    for (std::int64_t j = i; j < 4; ++j) upper[i * 4 - i * (i - 1) / 2 + (j - i)] = at(kSingular, j, i);
  Packed lower = kSingular;
  QrvGinverse4(lower.data(), 4, nullptr, nullptr, 0, kPackLowerByRows, 1e-12, nullptr);
  QrvGinverse4(upper.data(), 4, nullptr, nullptr, 0, kPackUpperByRows, 1e-12, nullptr);
  for (std::int64_t i = 0; i < 4; ++i)
    for (std::int64_t j = i; j < 4; ++j) EXPECT_EQ(upper[i * 4 - i * (i - 1) / 2 + (j - i)], at(lower, j, i));
}

TEST(Ginverse3, InverseOfLLtFromItsRoot) {
  const Packed l{2, 1, 3, -0.5, 0.25, 1.5};
  Packed lt(6, 0.0);  // L L'
  for (std::int64_t i = 0; i < 3; ++i)
    for (std::int64_t j = 0; j <= i; ++j)
      for (std::int64_t k = 0; k <= j; ++k) lt[i * (i + 1) / 2 + j] += l[i * (i + 1) / 2 + k] * l[j * (j + 1) / 2 + k];
  Packed g = l;
  double ld = 0;
  std::int64_t rank = 0;
  ASSERT_EQ(QrvGinverse3(g.data(), 3, &ld, &rank, 0, kPackLowerByRows, 1e-12), 0);
  expectNear(g, inverse(lt, 3), 1e-14);
  EXPECT_EQ(rank, 3);
  EXPECT_NEAR(ld, std::log(std::pow(2.0 * 3.0 * 1.5, 2)), 1e-14);
  // Mode 1: the inverse root only (L X = I).
  Packed x = l;
  QrvGinverse3(x.data(), 3, nullptr, nullptr, 1, kPackLowerByRows, 1e-12);
  expectNear(x, Packed{0.5, -1.0 / 6, 1.0 / 3, 0.5 / 3 + 0.25 / (6 * 1.5) * 1 + 0.0, -0.25 / 4.5, 1 / 1.5}, 1e-14);
}

TEST(Ginverse3, EdgeCases) {
  // The root of the identity gives the identity, rank n, log-determinant 0.
  Packed id{1, 0, 1, 0, 0, 1};
  double ld = 1;
  std::int64_t rank = 0;
  ASSERT_EQ(QrvGinverse3(id.data(), 3, &ld, &rank, 0, kPackLowerByRows, missingValue()), 0);
  EXPECT_EQ(id, (Packed{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(rank, 3);
  EXPECT_EQ(ld, 0.0);
  // A zero root pivot: that row and column of the result are zero.
  Packed z{2, 0, 0, 0, 0, 4};
  ASSERT_EQ(QrvGinverse3(z.data(), 3, &ld, &rank, 0, kPackLowerByRows, 1e-12), 0);
  expectNear(z, Packed{0.25, 0, 0, 0, 0, 0.0625}, 1e-15);
  EXPECT_EQ(z[2], 0.0);
  EXPECT_EQ(rank, 2);
  ld = 3;
  EXPECT_EQ(QrvGinverse3(nullptr, 0, &ld, &rank, 0, kPackLowerByRows, 1e-12), 0);
  EXPECT_EQ(ld, 0.0);
  EXPECT_EQ(rank, 0);
  // Mode 2: only the product X'X.
  Packed x{1, 2, 3};
  QrvGinverse3(x.data(), 2, nullptr, nullptr, 2, kPackLowerByRows, 1e-12);
  EXPECT_EQ(x, (Packed{5, 6, 9}));
}

// Each row's pivot is judged by its own row's scale: a large first row must not zero the
// inverse entries of a kept second row.
TEST(Ginverse3, WidelyDifferentScalesKeepTheTrueInverse) {
  Packed l{1e7, 1, 1};  // L = [[1e7, 0], [1, 1]], L^-1 = [[1e-7, 0], [-1e-7, 1]]
  QrvGinverse3(l.data(), 2, nullptr, nullptr, 1, kPackLowerByRows, 1e-12);
  expectNear(l, Packed{1e-7, -1e-7, 1.0}, 1e-14);
}

}  // namespace
}  // namespace qrv
