/*
 * Checks the symmetric eigenproblem routines, first through the complete solver and then step by
 * step: tridiagonal reduction, bisection, inverse iteration and the choice of sign. Expected
 * eigenvalues come from a separate dense Jacobi solver, from matrices built with a chosen
 * spectrum, or from small cases solved by hand. Vectors of larger matrices are judged by residual,
 * orthonormality and sign instead of against reference vectors, because a repeated eigenvalue has
 * no unique basis. Random tests seed their own generators with fixed numbers, so a failure can be
 * repeated.
 */
#include "numerics/eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "numerics/dense_reference.h"

namespace qrv {
namespace {

using namespace qrv::test;

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, in descending order.
std::vector<double> jacobiEigenvalues(Dense a) {
  const int n = static_cast<int>(a.size());
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
    // The limit is absolute, not relative to the size of the matrix, so it suits inputs with
    // elements of moderate size.
    if (off < 1e-30) break;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        // An element that is already zero needs no rotation, and it would be a zero divisor in
        // theta.
        if (a[p][q] == 0.0) continue;
        double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        // The smaller root of t*t + 2*theta*t - 1 = 0, so |t| <= 1 and the rotation stays as small
        // as possible. For {{2, 1}, {1, 2}} theta is 0, t is 1, and the diagonal becomes 1 and 3.
        double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; ++k) {
          double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        // The rows are rotated after the columns and read the columns' new values. Both halves
        // together form J'AJ, which keeps the eigenvalues; one half alone would not.
        for (int k = 0; k < n; ++k) {
          double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
      }
  }
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = a[i][i];
  std::sort(w.begin(), w.end(), std::greater<>());
  return w;
}

// A random orthogonal matrix (Gram-Schmidt of a random matrix, twice for accuracy).
Dense randomOrthogonal(std::mt19937_64& g, int n) {
  Dense q = fromRowMajor(randomVector(g, n * n), n, n);
  for (int pass = 0; pass < 2; ++pass)
    for (int j = 0; j < n; ++j) {
      // Each projection is computed from the column as the earlier ones left it, which loses less
      // orthogonality than projecting the original column.
      for (int k = 0; k < j; ++k) {
        double s = 0;
        for (int i = 0; i < n; ++i) s += q[i][j] * q[i][k];
        for (int i = 0; i < n; ++i) q[i][j] -= s * q[i][k];
      }
      double len = 0;
      for (int i = 0; i < n; ++i) len += q[i][j] * q[i][j];
      len = std::sqrt(len);
      for (int i = 0; i < n; ++i) q[i][j] /= len;
    }
  return q;
}

// Returns Q D Q' for a random orthogonal Q. The eigenvalues may come in any order and may repeat.
Dense withEigenvalues(std::mt19937_64& g, const std::vector<double>& lambda) {
  const int n = static_cast<int>(lambda.size());
  Dense q = randomOrthogonal(g, n), d = zeros(n, n);
  for (int i = 0; i < n; ++i) d[i][i] = lambda[i];
  Dense a = multiply(q, multiply(d, transpose(q)));
  // Rounding in the two products leaves mirrored elements slightly different. Averaging makes the
  // matrix exactly symmetric, so its packed triangle and the dense form used for the residuals
  // describe the same matrix.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) a[i][j] = a[j][i] = 0.5 * (a[i][j] + a[j][i]);
  return a;
}

// w holds all n eigenvalues. z holds the requested vectors one after another, vector v starting at
// v * n.
struct Decomposition {
  int status;
  std::vector<double> w, z;
};

// Runs the solver on a packed copy, so the caller's dense matrix stays valid for checking the
// result. With m = 0 no vectors are wanted and a null pointer is passed for them.
Decomposition decompose(const Dense& a, int m) {
  const int n = static_cast<int>(a.size());
  auto packed = packLower(a);
  Decomposition out{0, std::vector<double>(n), std::vector<double>(static_cast<size_t>(m) * n)};
  std::vector<double> work(9 * n);
  out.status = zeigen2(n, packed.data(), out.w.data(), m, m ? out.z.data() : nullptr, work.data());
  return out;
}

// Checks residuals, orthonormality, descending order and the sign rule of a full decomposition.
void checkDecomposition(const Dense& a, const Decomposition& r) {
  const int n = static_cast<int>(a.size());
  // The scale never drops below 1, so for matrices with small elements the residual bound is
  // absolute.
  const double scale = std::max(1.0, maxAbs(a));
  for (int i = 1; i < n; ++i) EXPECT_GE(r.w[i - 1], r.w[i]);
  // The number of vectors follows from the size of z; without vectors only the order of the
  // eigenvalues is checked.
  const int m = static_cast<int>(r.z.size()) / n;
  for (int v = 0; v < m; ++v) {
    const double* x = r.z.data() + v * n;
    for (int i = 0; i < n; ++i) {
      double av = 0;
      for (int j = 0; j < n; ++j) av += a[i][j] * x[j];
      EXPECT_LE(std::fabs(av - r.w[v] * x[i]), 1e-12 * scale * n) << "vector " << v;
    }
    // Taking u up to v covers each pair once, and u == v checks the unit length.
    for (int u = 0; u <= v; ++u) {
      double dot = 0;
      for (int i = 0; i < n; ++i) dot += x[i] * r.z[u * n + i];
      EXPECT_NEAR(dot, u == v ? 1.0 : 0.0, 1e-12 * n) << u << "," << v;
    }
    double sum = 0, first = 0, big = 0;
    for (int i = 0; i < n; ++i) {
      sum += x[i];
      // A later element replaces the current one only if it is larger by more than the tolerance,
      // so among nearly equal magnitudes the first one decides the sign.
      if (std::fabs(x[i]) > big + 1.053671212772351e-08) big = std::fabs(x[i]), first = x[i];
    }
    EXPECT_GE(std::fabs(sum) < 1.053671212772351e-08 ? first : sum, 0.0) << "sign of vector " << v;
  }
}

TEST(Eigen, TwoByTwo) {
  auto r = decompose({{2, 1}, {1, 2}}, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.w[0], 3.0, 1e-15);
  EXPECT_NEAR(r.w[1], 1.0, 1e-15);
  // The second vector (h, -h) sums to zero, so the sign rule falls back to its first largest
  // element, which must be positive.
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(r.z[0], h, 1e-15);
  EXPECT_NEAR(r.z[1], h, 1e-15);
  EXPECT_NEAR(r.z[2], h, 1e-15);
  EXPECT_NEAR(r.z[3], -h, 1e-15);
}

TEST(Eigen, OrderOneAndDiagonal) {
  auto one = decompose({{-4.5}}, 1);
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.w[0], -4.5);
  EXPECT_EQ(one.z[0], 1.0);

  // A diagonal matrix must come through without any rounding, hence the exact comparisons.
  Dense diag = {{2, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 3}};
  auto r = decompose(diag, 4);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.w, (std::vector<double>{5, 3, 2, -1}));
  // The row where each sorted eigenvalue stood in the input: 5 was in row 2, 3 in row 3, 2 in row
  // 0 and -1 in row 1.
  const int unitAt[] = {2, 3, 0, 1};
  for (int v = 0; v < 4; ++v)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.z[v * 4 + i], i == unitAt[v] ? 1.0 : 0.0);
}

TEST(Eigen, RandomMatricesAgainstJacobi) {
  std::mt19937_64 g(51);
  for (int n : {3, 4, 6, 10, 25, 50}) {
    SCOPED_TRACE(n);
    auto v = randomVector(g, n * n);
    Dense a = zeros(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) a[i][j] = a[j][i] = v[i * n + j];
    auto r = decompose(a, n);
    EXPECT_EQ(r.status, 0);
    auto ref = jacobiEigenvalues(a);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(r.w[i], ref[i], 1e-12 * n);
    checkDecomposition(a, r);
  }
}

TEST(Eigen, RepeatedAndClusteredEigenvalues) {
  std::mt19937_64 g(52);
  struct Case {
    const char* what;
    std::vector<double> lambda;
  };
  std::vector<double> many(50);
  // Ten exact copies of 2.0 mixed with near copies: i = 1 and i = 8 both give about 0.5, only
  // 7e-10 apart.
  for (int i = 0; i < 50; ++i) many[i] = i % 5 == 0 ? 2.0 : (i % 7) * 0.5 + 1e-10 * i;
  for (const Case& c : {Case{"double", {1, 1, 2}}, Case{"triple and pair", {4, 4, 4, -1, -1, 0.5}},
                        Case{"cluster", {1, 1 + 1e-12, 1 + 2e-12, 3, -2}}, Case{"zero", {0, 0, 1, 2}},
                        Case{"mixed n = 50", many}}) {
    SCOPED_TRACE(c.what);
    Dense a = withEigenvalues(g, c.lambda);
    auto r = decompose(a, static_cast<int>(c.lambda.size()));
    EXPECT_EQ(r.status, 0);
    auto want = c.lambda;
    std::sort(want.begin(), want.end(), std::greater<>());
    // For the cluster case the bound is 5e-13, half the spacing of its close eigenvalues, so they
    // may not collapse into one value.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.w[i], want[i], 1e-13 * want.size());
    checkDecomposition(a, r);
  }
}

TEST(Eigen, EqualEigenvaluesGetCanonicalBasis) {
  std::mt19937_64 g(53);
  Dense a = withEigenvalues(g, {1, 1, 2});
  auto r = decompose(a, 3);
  ASSERT_EQ(r.status, 0);
  // The pair for eigenvalue 1 is vectors 1 and 2; the second vanishes in the pivot component of
  // the first (its largest element).
  const double* first = r.z.data() + 3;
  const double* second = r.z.data() + 6;
  int pivot = 0;
  for (int i = 1; i < 3; ++i)
    if (std::fabs(first[i]) > std::fabs(first[pivot])) pivot = i;
  // Any rotation of the two vectors within their plane would pass the residual and orthogonality
  // checks; this zero pins the pair down.
  EXPECT_NEAR(second[pivot], 0.0, 1e-14);
  checkDecomposition(a, r);
}

TEST(Eigen, EigenvaluesOnlyAndBadArguments) {
  Dense a = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
  auto r = decompose(a, 0);
  EXPECT_EQ(r.status, 0);
  auto ref = jacobiEigenvalues(a);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.w[i], ref[i], 1e-14);

  // All buffers are large enough for n = 3, so each call below is wrong in one respect: too many
  // vectors, order zero, a negative count, or a missing output array.
  std::vector<double> p(6, 1.0), w(3), z(9), work(27);
  EXPECT_EQ(zeigen2(3, p.data(), w.data(), 4, z.data(), work.data()), kEigenBadArguments);
  EXPECT_EQ(zeigen2(0, p.data(), w.data(), 0, z.data(), work.data()), kEigenBadArguments);
  EXPECT_EQ(zeigen2(3, p.data(), w.data(), -1, z.data(), work.data()), kEigenBadArguments);
  EXPECT_EQ(zeigen2(3, p.data(), w.data(), 1, nullptr, work.data()), kEigenBadArguments);
  EXPECT_EQ(zeigen2(3, p.data(), nullptr, 0, nullptr, work.data()), kEigenBadArguments);
  // A rejected call must leave the packed matrix as it was.
  EXPECT_EQ(p, std::vector<double>(6, 1.0));
}

TEST(Eigen, ReductionKeepsEigenvaluesForEveryOrder) {
  // The tridiagonal form has the eigenvalues of the matrix (the step with a single row left
  // must not touch it).
  std::mt19937_64 g(54);
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    auto v = randomVector(g, n * (n + 1) / 2);
    Dense a = unpackSym(v, n);
    std::vector<double> work(3 * n);
    // The dense copy was taken beforehand because the reduction works on the packed array itself.
    // In work, the diagonal starts at 0, the subdiagonal at n and its squares at 2 * n; entry i of
    // the last two couples rows i - 1 and i.
    ztred3(n, v.data(), work.data());
    Dense t = zeros(n, n);
    for (int i = 0; i < n; ++i) t[i][i] = work[i];
    for (int i = 1; i < n; ++i) {
      t[i][i - 1] = t[i - 1][i] = work[n + i];
      EXPECT_NEAR(work[2 * n + i], work[n + i] * work[n + i], 1e-14);
    }
    auto want = jacobiEigenvalues(a), got = jacobiEigenvalues(t);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], 1e-13);
  }
}

class Tridiagonals : public ::testing::Test {
 protected:
  // d = (1, 2, 3, 4, 5), e = (., 1, 1, 0, 1): blocks rows 1-3 and 4-5.
  std::vector<double> d{1, 2, 3, 4, 5}, e{0, 1, 1, 0, 1}, e2{0, 1, 1, 0, 1};
  // Built from pointers into the three vectors, so it has to be declared after them, and what a
  // routine writes through it shows up in them.
  Tridiagonal t{d.data(), e.data(), e2.data()};
  Dense dense() const {
    Dense a = zeros(5, 5);
    for (int i = 0; i < 5; ++i) a[i][i] = d[i];
    for (int i = 1; i < 5; ++i) a[i][i - 1] = a[i - 1][i] = e[i];
    return a;
  }
};

TEST_F(Tridiagonals, BisectionSmallestAndLargest) {
  auto ref = jacobiEigenvalues(dense());  // descending
  std::vector<double> w(5), rv(10);
  std::vector<std::int32_t> ind(5);
  // A negative count asks for the smallest eigenvalues, which arrive in ascending order; a
  // positive count gives the largest in descending order. The call also leaves a value in e2[0],
  // 0.0 here and 2.0 for the largest.
  EXPECT_EQ(zbisect(5, -2, t, w.data(), ind.data(), rv.data(), 0.0), 2);
  EXPECT_NEAR(w[0], ref[4], 1e-14);
  EXPECT_NEAR(w[1], ref[3], 1e-14);
  EXPECT_EQ(e2[0], 0.0);
  EXPECT_EQ(zbisect(5, 2, t, w.data(), ind.data(), rv.data(), 0.0), 2);
  EXPECT_NEAR(w[0], ref[0], 1e-14);
  EXPECT_NEAR(w[1], ref[1], 1e-14);
  EXPECT_EQ(e2[0], 2.0);
  EXPECT_EQ(zbisect(5, 5, t, w.data(), ind.data(), rv.data(), 0.0), 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], ref[i], 1e-14);
  // Tags: the block of rows 4-5 has eigenvalues 4.5 -+ sqrt(1.25).
  for (int i = 0; i < 5; ++i) {
    // The second block gives about 5.618 and 3.382, the first about 3.732, 2 and 0.268, so in
    // descending order the tags are 2, 1, 2, 1, 1.
    bool second = std::fabs(std::fabs(w[i] - 4.5) - std::sqrt(1.25)) < 1e-12;
    EXPECT_EQ(ind[i], second ? 2 : 1) << w[i];
  }
}

TEST_F(Tridiagonals, SingularEigenvalueIsExactlyZero) {
  // The path graph on three nodes has eigenvalues sqrt(2), 0, -sqrt(2).
  std::vector<double> dd{0, 0, 0}, ee{0, 1, 1}, ee2{0, 1, 1}, w(3), rv(6);
  std::vector<std::int32_t> ind(3);
  Tridiagonal s{dd.data(), ee.data(), ee2.data()};
  EXPECT_EQ(zbisect(3, 3, s, w.data(), ind.data(), rv.data(), 0.0), 3);
  EXPECT_NEAR(w[0], std::sqrt(2.0), 1e-15);
  EXPECT_EQ(w[1], 0.0);
  // Comparing with 0.0 also accepts negative zero, so the sign bit needs its own check.
  EXPECT_FALSE(std::signbit(w[1]));
  EXPECT_NEAR(w[2], -std::sqrt(2.0), 1e-15);
}

TEST_F(Tridiagonals, InverseIterationVectorsStayInTheirBlock) {
  std::vector<double> w(5), rv(10), z(25), scratch(25);
  std::vector<std::int32_t> ind(5);
  // Inverse iteration takes both the eigenvalues and the block tags from this call, so going on
  // after a failure would be pointless.
  ASSERT_EQ(zbisect(5, 5, t, w.data(), ind.data(), rv.data(), 0.0), 5);
  EXPECT_EQ(ztinvit(5, 5, t, w.data(), ind.data(), z.data(), scratch.data()), 0);
  Dense a = dense();
  for (int v = 0; v < 5; ++v) {
    const double* x = z.data() + v * 5;
    for (int i = 0; i < 5; ++i) {
      double av = 0;
      for (int j = 0; j < 5; ++j) av += a[i][j] * x[j];
      EXPECT_NEAR(av, w[v] * x[i], 1e-13);
      bool inBlock = ind[v] == 1 ? i < 3 : i >= 3;
      if (!inBlock) {
        // Exact zeros, not merely small values: the zero coupling between rows 3 and 4 separates
        // the blocks completely.
        EXPECT_EQ(x[i], 0.0);
      }
    }
  }
}

TEST(InverseIteration, AcceptanceLevels) {
  // [[0, 1], [1, 0]] has eigenvalue 1; shifts further from it converge ever more weakly.
  struct Case {
    double offset;
    std::int32_t status;
  };
  for (Case c : {Case{0.0, 0}, Case{1e-14, -10}, Case{1e-13, -20}, Case{0.5, -30}}) {
    SCOPED_TRACE(c.offset);
    std::vector<double> d{0, 0}, e{0, 1}, e2{0, 1}, z(2), scratch(10);
    double w = 1.0 - c.offset;
    std::int32_t ind = 1;
    EXPECT_EQ(ztinvit(2, 1, Tridiagonal{d.data(), e.data(), e2.data()}, &w, &ind, z.data(), scratch.data()),
              c.status);
    // Even the weakest acceptance level must still deliver a vector of unit length.
    EXPECT_NEAR(z[0] * z[0] + z[1] * z[1], 1.0, 1e-14);
  }
}

TEST(EigenSign, SumThenFirstLargestElement) {
  std::vector<double> z = {-0.6, 0.8, 0.0,         // sum positive: kept
                           -0.5, -0.5, 0.1,        // sum negative: negated
                           -0.7, 0.7, 1e-16,       // sum ~0: the first largest (-0.7) decides
                           0.7, -0.7 - 1e-12, 0};  // nearly equal magnitudes: the first wins
  // The vectors are not all of unit length, and the exact results below show that only signs and
  // negligible elements change. In the last one the second element is larger by just 1e-12, which
  // counts as a tie.
  zeigref(3, 4, z.data());
  EXPECT_EQ(z[0], -0.6);
  EXPECT_EQ(z[3], 0.5);
  EXPECT_EQ(z[5], -0.1);
  EXPECT_EQ(z[6], 0.7);
  EXPECT_EQ(z[8], 0.0);  // negligible element cleared
  EXPECT_EQ(z[9], 0.7);
}

}  // namespace
}  // namespace qrv
