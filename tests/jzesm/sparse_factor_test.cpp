#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "jzesm/service_fixture.h"
#include "runtime/missing_value.h"

namespace qrv::test {
namespace {

using FactorTest = ServiceTest;

std::vector<double> column(const Dense& g, std::int64_t j) {
  std::vector<double> c(g.n);
  for (std::int64_t i = 0; i < g.n; ++i) c[i] = g(i, j);
  return c;
}

struct Case {
  const char* name;
  std::uint32_t seed;
  std::int64_t rows, levelsA, levelsB;
  double lambda;
};

// Random PSD equations with planted dependencies among the fixed columns; the random block is
// positive definite (lambda > 0), so the kept columns are those of a natural-order elimination.
class PlantedDependencies : public FactorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PlantedDependencies, MatchTheDenseNaturalOrderGInverse) {
  const Case& c = GetParam();
  const Mme mme = makeMme(c.seed, c.rows, c.levelsA, c.levelsB, c.lambda);
  const std::int64_t n = mme.m.n;
  double refLogDet = 0.0;
  const std::vector<bool> kept = naturalKept(mme.m, 1e-9, &refLogDet);
  const Dense g = keptInverse(mme.m, kept);
  std::int64_t refRank = 0;
  for (bool k : kept) refRank += k;
  ASSERT_FALSE(kept[3]);  // the later column of each planted dependency
  ASSERT_FALSE(kept[5]);

  MatrixObject* obj = sparseFrom(mme.m, mme.p);
  ASSERT_EQ(obj->factor(0), kMatrixOk);
  EXPECT_EQ(obj->rank, refRank);
  EXPECT_NEAR(obj->logDet, refLogDet, 1e-10 * std::fabs(refLogDet) + 1e-10);
  EXPECT_EQ(obj->stateWord, kMatrixStateFactored);

  // Three right-hand sides at once: consistent ones (M v) and a unit vector.
  std::vector<double> b(3 * n, 0.0), x(3 * n, 0.0);
  std::vector<double> v1(n), v2(n);
  for (std::int64_t i = 0; i < n; ++i) {
    v1[i] = std::sin(1.0 + i);
    v2[i] = std::cos(2.0 * i);
  }
  const auto b1 = multiply(mme.m, v1), b2 = multiply(mme.m, v2);
  std::copy(b1.begin(), b1.end(), b.begin());
  std::copy(b2.begin(), b2.end(), b.begin() + n);
  b[2 * n + 7] = 1.0;
  ASSERT_EQ(obj->solve(b.data(), x.data(), 3), kMatrixOk);
  for (int r = 0; r < 3; ++r) {
    const std::vector<double> br(b.begin() + r * n, b.begin() + (r + 1) * n);
    const auto ref = multiply(g, br);
    for (std::int64_t i = 0; i < n; ++i) {
      if (!kept[i]) {
        EXPECT_EQ(x[r * n + i], 0.0);  // exactly
        continue;
      }
      EXPECT_NEAR(x[r * n + i], ref[i], 1e-9 * (1.0 + std::fabs(ref[i]))) << c.name << " rhs " << r << " i " << i;
    }
  }
  // M x = b on the kept rows of a consistent system.
  const std::vector<double> x1(x.begin(), x.begin() + n);
  const auto mx = multiply(mme.m, x1);
  for (std::int64_t i = 0; i < n; ++i)
    if (kept[i]) { EXPECT_NEAR(mx[i], b1[i], 1e-8 * (1.0 + std::fabs(b1[i]))); }

  std::vector<double> diag(n);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(diag[i], g(i, i), 1e-10 * (1.0 + std::fabs(g(i, i))));
  EXPECT_EQ(diag[3], 0.0);
  EXPECT_EQ(diag[5], 0.0);
  std::vector<double> onPattern(obj->nnz);
  ASSERT_EQ(obj->inverseOnPattern(onPattern.data()), kMatrixOk);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t e = obj->rowStarts[i]; e < obj->rowStarts[i + 1]; ++e) {
      const double ref = g(i, obj->colIdx[e]);
      EXPECT_NEAR(onPattern[e], ref, 1e-10 * (1.0 + std::fabs(ref)));
    }

  // Quadratic forms: stored u'Mu over a row range, and R M^- R' (mode 22).
  std::vector<double> u(n);
  for (std::int64_t i = 0; i < n; ++i) u[i] = 0.5 - 0.1 * static_cast<double>(i % 7);
  double qf = 0.0, ref = 0.0;
  const std::int64_t first = 2, last = n - 3;
  ASSERT_EQ(obj->quadraticForm(u.data() + first, &qf, 1, first, last), kMatrixOk);
  for (std::int64_t i = first; i <= last; ++i)
    for (std::int64_t j = first; j <= last; ++j) ref += u[i] * mme.m(i, j) * u[j];
  EXPECT_NEAR(qf, ref, 1e-10 * std::fabs(ref));
  const std::int64_t rowsL = 3;
  std::vector<double> l(rowsL * n, 0.0), packed(rowsL * (rowsL + 1) / 2);
  for (std::int64_t i = 0; i < n; ++i) {
    l[i] = u[i];
    l[n + i] = i % 5 == 0 ? 1.0 : 0.0;
    l[2 * n + i] = std::cos(0.3 * i);
  }
  ASSERT_EQ(obj->inverseQuadraticForm(l.data(), packed.data(), rowsL, 22), kMatrixOk);
  for (std::int64_t i = 0; i < rowsL; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t bb = 0; bb < n; ++bb) s += l[i * n + a] * g(a, bb) * l[j * n + bb];
      EXPECT_NEAR(packed[i * (i + 1) / 2 + j], s, 1e-9 * (1.0 + std::fabs(s)));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PlantedDependencies,
                         ::testing::Values(Case{"one factor", 11, 200, 40, 0, 0.7},
                                           Case{"two crossed factors", 12, 300, 25, 15, 1.3},
                                           Case{"many levels", 13, 900, 150, 60, 0.4},
                                           Case{"first levels then a full rest", 14, 1200, 200, 12, 0.9}),
                         [](const auto& info) { return std::string("seed") + std::to_string(info.param.seed); });

// Without G^-1 the random block itself is singular (crossed factors share the intercept's
// span). Which random columns go may differ from natural order; the g-inverse must still be
// the reflexive one of its own kept set, and the rank must agree.
TEST_F(FactorTest, SingularRandomBlockKeepsAConsistentGInverse) {
  const Mme mme = makeMme(21, 120, 12, 7, 0.0);
  const std::int64_t n = mme.m.n;
  const std::vector<bool> natural = naturalKept(mme.m, 1e-9, nullptr);
  std::int64_t refRank = 0;
  for (bool k : natural) refRank += k;
  MatrixObject* obj = sparseFrom(mme.m, mme.p);
  std::vector<double> diag(n);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  ASSERT_EQ(obj->rank, refRank);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  std::vector<bool> kept(n);
  for (std::int64_t k = 0; k < n; ++k) kept[k] = !ldl.dropped(k);
  EXPECT_FALSE(kept[3]);
  EXPECT_FALSE(kept[5]);
  double keptLogDet = 0.0;
  const Dense g = keptInverse(mme.m, kept, &keptLogDet);
  EXPECT_NEAR(obj->logDet, keptLogDet, 1e-9 * std::fabs(keptLogDet));
  for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(diag[i], g(i, i), 1e-8 * (1.0 + std::fabs(g(i, i))));
  // M G M = M: g is a g-inverse, so the kept set was a basis.
  for (std::int64_t j = 0; j < n; j += 5) {
    const auto mg = multiply(mme.m, multiply(g, column(mme.m, j)));
    for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(mg[i], mme.m(i, j), 1e-7 * (1.0 + std::fabs(mme.m(i, j))));
  }
}

// Independent singular blocks [[1,1,0],[1,2,1],[0,1,1]] (third column = second - first): the
// factor stays sparse, and every block drops its third column, in the sparse columns and in
// the dense tail alike. By hand: the kept 2 x 2 block has determinant 1 and inverse
// [[2,-1],[-1,1]].
TEST_F(FactorTest, DroppedColumnsInSparseColumnsAndDenseTail) {
  const std::int64_t blocks = 30, n = 3 * blocks;
  Dense d(n);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t o = 3 * b;
    d(o, o) = 1; d(o + 1, o + 1) = 2; d(o + 2, o + 2) = 1;
    d(o, o + 1) = d(o + 1, o) = 1;
    d(o + 1, o + 2) = d(o + 2, o + 1) = 1;
  }
  MatrixObject* obj = sparseFrom(d, -1);
  std::vector<double> diag(n);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  EXPECT_EQ(obj->rank, 2 * blocks);
  EXPECT_NEAR(obj->logDet, 0.0, 1e-13);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  EXPECT_GT(ldl.denseOrder(), 0);
  EXPECT_LT(ldl.denseOrder(), n / 2);
  for (std::int64_t b = 0; b < blocks; ++b) {
    EXPECT_NEAR(diag[3 * b], 2.0, 1e-13);
    EXPECT_NEAR(diag[3 * b + 1], 1.0, 1e-13);
    EXPECT_EQ(diag[3 * b + 2], 0.0);
    EXPECT_TRUE(ldl.dropped(3 * b + 2));
  }
  std::vector<double> off(obj->nnz);
  ASSERT_EQ(obj->inverseOnPattern(off.data()), kMatrixOk);
  double v = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t e = obj->rowStarts[i]; e < obj->rowStarts[i + 1]; ++e) {
      const std::int64_t j = obj->colIdx[e];
      v = (i % 3 == 0 && j == i + 1) ? -1.0 : (i == j ? (i % 3 == 0 ? 2.0 : i % 3 == 1 ? 1.0 : 0.0) : 0.0);
      EXPECT_NEAR(off[e], v, 1e-13) << i << "," << j;
    }
}

// Of the intercept and a random column equal to it, the random column is dropped: a fixed
// column goes only when the fixed block itself depends. In natural order (the default) the later
// column goes too.
TEST_F(FactorTest, ARandomColumnEqualToTheInterceptIsTheOneDropped) {
  Dense d(2);
  d(0, 0) = d(0, 1) = d(1, 0) = d(1, 1) = 3.0;
  for (std::int64_t fixed : {1, -1}) {
    MatrixObject* obj = sparseFrom(d, fixed);
    ASSERT_EQ(obj->factor(0), kMatrixOk);
    const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
    EXPECT_FALSE(ldl.dropped(0)) << fixed;
    EXPECT_TRUE(ldl.dropped(1)) << fixed;
    EXPECT_EQ(obj->rank, 1);
    EXPECT_NEAR(obj->logDet, std::log(3.0), 1e-15);
  }
}

// Equations [X'X X'Z; Z'X Z'Z + lambda I] of a small design: its fixed rows, the random columns
// (one level of each random factor) and the response of each observation.
struct Design {
  const char* name;
  std::int64_t p, q;
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::int64_t>> level;
  std::vector<double> y;
};

void equations(const Design& d, double lambda, Dense& m, std::vector<double>& rhs) {
  const std::int64_t n = d.p + d.q;
  m = Dense(n);
  rhs.assign(n, 0.0);
  std::vector<std::pair<std::int64_t, double>> t;  // an observation's columns that are not 0
  for (size_t o = 0; o < d.y.size(); ++o) {
    t.clear();
    for (std::int64_t j = 0; j < d.p; ++j)
      if (d.x[o][j] != 0.0) t.emplace_back(j, d.x[o][j]);
    for (std::int64_t c : d.level[o]) t.emplace_back(d.p + c, 1.0);
    for (const auto& [i, ti] : t) {
      rhs[i] += ti * d.y[o];
      for (const auto& [j, tj] : t) m(i, j) += ti * tj;
    }
  }
  for (std::int64_t k = d.p; k < n; ++k) m(k, k) += lambda;
}

// One-way: intercept and a covariate, 5 random groups of sizes 3, 5, 4, 6, 2.
Design oneWay() {
  Design d{"intercept and covariate beside a random factor", 2, 5, {}, {}, {}};
  const int sizes[] = {3, 5, 4, 6, 2};
  int o = 0;
  for (int g = 0; g < 5; ++g)
    for (int i = 0; i < sizes[g]; ++i, ++o) {
      d.x.push_back({1.0, 0.25 * ((o * 7) % 11) - 1.0});
      d.level.push_back({g});
      d.y.push_back(10.0 + 2.0 * g + 0.5 * std::sin(1.0 + o) + 0.3 * d.x.back()[1]);
    }
  return d;
}

// Intercept and a 3-level fixed factor A (whose last level depends on the others), with random
// B nested in A (two levels each): the intercept and every A level are spanned by B.
Design nested() {
  Design d{"fixed factor with a random factor nested in it", 4, 6, {}, {}, {}};
  int o = 0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < 2 + (a + b) % 3; ++i, ++o) {
        std::vector<double> row = {1.0, 0.0, 0.0, 0.0};
        row[1 + a] = 1.0;
        d.x.push_back(row);
        d.level.push_back({2 * a + b});
        d.y.push_back(5.0 + a - 0.7 * b + 0.4 * std::cos(2.0 * o));
      }
  return d;
}

// Intercept and service (two levels, the second the reference), with random A (6 levels) crossed
// with B (5 levels) and C, B's department (b mod 3) by service: the intercept is spanned by A, by
// B and by C, service by C, and the random factors span each other's sums.
Design crossed() {
  Design d{"two crossed random factors and a department by service factor", 2, 17, {}, {}, {}};
  int o = 0;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 5; ++b) {
      if ((a + 2 * b) % 7 == 0) continue;
      const int service = (a + b) % 2;
      for (int i = 0; i <= (a * b) % 2; ++i, ++o) {
        d.x.push_back({1.0, service == 0 ? 1.0 : 0.0});
        d.level.push_back({a, 6 + b, 11 + 2 * (b % 3) + service});
        d.y.push_back(3.0 + 0.5 * a - 0.3 * b + service + 0.2 * std::sin(3.0 * o));
      }
    }
  return d;
}

// Where random columns span a fixed column (G^-1 tiny against Z'Z, or absent in the first
// build), the fixed estimates, rank and log-determinant are those of a dense fixed-first
// natural-order elimination: the intercept is never the column dropped. Ratios down to 1e-12
// keep the small pivot; at 1e-14 and without G^-1 a random column goes. The equations are
// ill-conditioned (about 1/ratio), and so is the agreement.
TEST_F(FactorTest, FixedColumnsSpannedByRandomColumnsAreKept) {
  const double tol = 1.110223024625157e-12;
  for (const Design& design : {oneWay(), nested(), crossed()})
    for (double ratio : {1e-6, 1e-8, 1e-10, 1e-12, 1e-14, 0.0}) {
      SCOPED_TRACE(::testing::Message() << design.name << " ratio " << ratio);
      Dense m;
      std::vector<double> rhs;
      equations(design, 4.0 * ratio, m, rhs);
      double refLogDet = 0.0;
      const std::vector<bool> kept = naturalKept(m, tol, &refLogDet);
      const auto ref = multiply(keptInverse(m, kept), rhs);
      std::int64_t refRank = 0;
      for (bool k : kept) refRank += k;
      EXPECT_TRUE(kept[0]);  // the intercept

      MatrixObject* obj = sparseFrom(m, design.p);
      std::vector<double> sol(m.n);
      ASSERT_EQ(obj->solve(rhs.data(), sol.data(), 1), kMatrixOk);
      EXPECT_EQ(obj->rank, refRank);
      const double agree = std::max(1e-9, 1e-14 / std::max(ratio, 1e-20) * (ratio >= 1e-12 ? 1.0 : 0.0));
      EXPECT_NEAR(obj->logDet, refLogDet, agree * std::fabs(refLogDet) + 1e-9);
      for (std::int64_t j = 0; j < design.p; ++j)
        EXPECT_NEAR(sol[j], ref[j], agree * (1.0 + std::fabs(ref[j]))) << "fixed column " << j;
      const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
      for (std::int64_t j = 0; j < design.p; ++j) EXPECT_EQ(ldl.dropped(j), !kept[j]) << "fixed column " << j;
    }
}

// Intercept and a covariate without G^-1 (the first equations), random A (200 levels) and B
// nested in it (two levels each): each A column is the sum of its B columns, and the intercept is
// the sum of either factor's. Settling the intercept is one choice of the random column to drop,
// however many levels: a few factorizations, and the fixed estimates, rank and log-determinant
// of a dense fixed-first natural-order elimination.
TEST_F(FactorTest, AnInterceptSpannedByNestedFactorsIsSettledInAFewFactorizations) {
  const int groups = 200;
  Design d{"random factor with another nested in it", 2, 3 * groups, {}, {}, {}};
  int o = 0;
  for (int a = 0; a < groups; ++a)
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i <= (a + b) % 3; ++i, ++o) {
        d.x.push_back({1.0, 0.25 * ((o * 7) % 11) - 1.0});
        d.level.push_back({a, groups + 2 * a + b});
        d.y.push_back(2.0 + 0.5 * d.x.back()[1] + 0.3 * std::sin(1.0 + a) - 0.2 * b + 0.4 * std::cos(2.0 * o));
      }
  Dense m;
  std::vector<double> rhs;
  equations(d, 0.0, m, rhs);
  double refLogDet = 0.0;
  const std::vector<bool> kept = naturalKept(m, 1.110223024625157e-12, &refLogDet);
  const auto ref = multiply(keptInverse(m, kept), rhs);
  ASSERT_TRUE(kept[0] && kept[1]);
  std::int64_t refRank = 0;
  for (bool k : kept) refRank += k;

  MatrixObject* obj = sparseFrom(m, d.p);
  std::vector<double> sol(m.n);
  const jzesm::FactorCounts before = jzesm::factorCounts();
  ASSERT_EQ(obj->solve(rhs.data(), sol.data(), 1), kMatrixOk);
  const jzesm::FactorCounts after = jzesm::factorCounts();
  EXPECT_LE(after.whole - before.whole, 3u);
  EXPECT_LE(after.rootOnly - before.rootOnly, 3u);
  EXPECT_EQ(obj->rank, refRank);
  EXPECT_NEAR(obj->logDet, refLogDet, 1e-9 * std::fabs(refLogDet));
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  for (std::int64_t j = 0; j < d.p; ++j) {
    EXPECT_FALSE(ldl.dropped(j)) << "fixed column " << j;
    EXPECT_NEAR(sol[j], ref[j], 1e-9 * (1.0 + std::fabs(ref[j]))) << "fixed column " << j;
  }
}

// Random A (30 levels) with B nested in it (4 levels each) under 20 fixed columns (intercept and
// covariates, the last the sum of the second and third): each A level and its B levels make one
// block, and the fixed root (20 columns) takes their updates as they are factored, gathered into
// symmetric products. Rank, log-determinant, solve and inverse diagonal against the dense
// reference (the random block is positive definite: the kept columns are a natural order's).
TEST_F(FactorTest, NestedLevelsShareTheirParentsBlockUnderAWideFixedRoot) {
  const std::int64_t p = 20, levelsA = 30, perA = 4, n = p + levelsA + levelsA * perA;
  std::mt19937 gen(21);
  std::uniform_int_distribution<int> dyadic(1, 8);  // positive: no sum of products cancels
  Dense m(n);
  std::vector<double> t(n);
  for (int r = 0; r < 600; ++r) {
    std::fill(t.begin(), t.end(), 0.0);
    t[0] = 1.0;
    for (std::int64_t c = 1; c < p - 1; ++c) t[c] = dyadic(gen) / 4.0;
    t[p - 1] = t[1] + t[2];
    const std::int64_t cell = r < levelsA * perA ? r : gen() % (levelsA * perA);  // every cell occurs
    const std::int64_t a = cell / perA, b = cell % perA;
    t[p + a] = 1.0;
    t[p + levelsA + a * perA + b] = 1.0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) m(i, j) += t[i] * t[j];
  }
  for (std::int64_t k = p; k < n; ++k) m(k, k) += 0.8;
  double refLogDet = 0.0;
  const std::vector<bool> kept = naturalKept(m, 1e-9, &refLogDet);
  ASSERT_FALSE(kept[p - 1]);
  const Dense g = keptInverse(m, kept);

  MatrixObject* obj = sparseFrom(m, p);
  ASSERT_EQ(obj->factor(0), kMatrixOk);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  for (std::int64_t a = 0; a < levelsA; ++a)
    for (std::int64_t b = 0; b < perA; ++b)
      EXPECT_EQ(ldl.supernodeOf(p + levelsA + a * perA + b), ldl.supernodeOf(p + a)) << a << " " << b;
  EXPECT_LE(ldl.supernodes(), levelsA + 1);  // the last block may join the root
  EXPECT_EQ(obj->rank, n - 1);
  EXPECT_NEAR(obj->logDet, refLogDet, 1e-10 * std::fabs(refLogDet));

  std::vector<double> v(n), x(n), diag(n);
  for (std::int64_t i = 0; i < n; ++i) v[i] = std::cos(0.3 * i);
  const auto b = multiply(m, v), ref = multiply(g, b);
  ASSERT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  EXPECT_EQ(x[p - 1], 0.0);
  EXPECT_EQ(diag[p - 1], 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(x[i], ref[i], 1e-9 * (1.0 + std::fabs(ref[i]))) << i;
    EXPECT_NEAR(diag[i], g(i, i), 1e-10 * (1.0 + std::fabs(g(i, i)))) << i;
  }
}

TEST_F(FactorTest, ValuesChangedInPlaceAreRefactored) {
  const Mme mme = makeMme(31, 150, 20, 0, 1.0);
  MatrixObject* obj = sparseFrom(mme.m, mme.p);
  const std::int64_t n = mme.m.n;
  std::vector<double> b(n, 1.0), x(n);
  ASSERT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);
  // Double every random diagonal through the row arrays, as a refresh of G^-1 does.
  Dense changed = mme.m;
  for (std::int64_t k = mme.p; k < n; ++k) {
    obj->values[obj->rowStarts[k]] += 1.0;
    changed(k, k) += 1.0;
  }
  obj->stateWord = kMatrixStateChangedInPlace;
  ASSERT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);
  const Dense g = keptInverse(changed, naturalKept(changed, 1e-9, nullptr));
  const auto ref = multiply(g, b);
  for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-9 * (1.0 + std::fabs(ref[i])));
  // Through the API the same happens without touching the state word.
  obj->add(mme.p, mme.p, 1, 5.0);
  changed(mme.p, mme.p) += 5.0;
  std::vector<double> diag(n);
  obj->inverseDiagonal(diag.data());
  const Dense g2 = keptInverse(changed, naturalKept(changed, 1e-9, nullptr));
  EXPECT_NEAR(diag[mme.p], g2(mme.p, mme.p), 1e-12);
}

// Sizeable crossed designs: narrow blocks (plain loops) and wide ones (BLAS), and with many
// levels of both factors the fill makes blocks whose rows cover a later block's rows in part,
// updated through a buffer or spread over the later block's rows.
TEST_F(FactorTest, LargerCrossedDesignSolvesConsistently) {
  struct Shape {
    std::int64_t levelsA, levelsB, rows;
  };
  for (const Shape& shape : {Shape{800, 90, 6000}, Shape{100, 150, 30000}}) {
    SCOPED_TRACE(shape.levelsB);
    const std::int64_t p = 4, na = shape.levelsA, nb = shape.levelsB, n = p + na + nb;
    std::mt19937 gen(5);
    MatrixObject* obj = nullptr;
    ASSERT_EQ(manager->createSparse(&obj, n), kMatrixOk);
    for (std::int64_t r = 0; r < shape.rows; ++r) {
      const std::int64_t a = p + gen() % na, bcol = p + na + gen() % nb, lev = 1 + gen() % 3;
      const std::int64_t cols[] = {0, lev, a, bcol};
      for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j) obj->add(std::min(cols[i], cols[j]), std::max(cols[i], cols[j]), 1, 1.0);
    }
    for (std::int64_t k = p; k < n; ++k) obj->add(k, k, 1, 0.5);
    obj->finish(0.0);
    obj->fixedColumns = p;
    std::vector<double> v(n), b(n), x(n);
    for (std::int64_t i = 0; i < n; ++i) v[i] = std::sin(0.1 * i);
    dynamic_cast<jzesm::SparseObject*>(obj)->multiply(v.data(), b.data());
    ASSERT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);
    EXPECT_EQ(obj->rank, n - 1);  // the three level dummies sum to the intercept
    std::vector<double> mx(n);
    dynamic_cast<jzesm::SparseObject*>(obj)->multiply(x.data(), mx.data());
    for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(mx[i], b[i], 1e-8 * (1.0 + std::fabs(b[i])));
    EXPECT_EQ(x[3], 0.0);
    EXPECT_GT(dynamic_cast<jzesm::SparseObject*>(obj)->factorization().denseOrder(), 16);
    // Selected inversion agrees with solves on unit vectors.
    std::vector<double> diag(n), e(n, 0.0), col(n);
    obj->inverseDiagonal(diag.data());
    for (std::int64_t k : {std::int64_t{0}, std::int64_t{5}, na / 2, p + na + nb / 3, n - 2}) {
      std::fill(e.begin(), e.end(), 0.0);
      e[k] = 1.0;
      obj->solve(e.data(), col.data(), 1);
      EXPECT_NEAR(diag[k], col[k], 1e-10 * (1.0 + std::fabs(col[k])));
    }
  }
}

// Groups of 8 columns, each coupled to its own third of 120 shared columns: every group's block
// updates the shared block on rows spread thinly over it (through a buffer), and the shared
// block, filled in, is factored as one. Against the dense inverse.
TEST_F(FactorTest, UpdatesOnRowsSpreadOverALaterBlock) {
  const std::int64_t groups = 20, width = 8, hubs = 120, n = groups * width + hubs;
  std::mt19937 gen(23);
  std::uniform_int_distribution<int> dyadic(-8, 8);
  Dense m(n);
  std::vector<std::int64_t> touched;
  std::vector<double> t(n);
  for (std::int64_t g = 0; g < groups; ++g) {
    std::vector<std::int64_t> hub(hubs);
    for (std::int64_t h = 0; h < hubs; ++h) hub[h] = groups * width + h;
    std::shuffle(hub.begin(), hub.end(), gen);
    hub.resize(hubs / 3);
    for (std::int64_t r = 0; r < 3 * width; ++r) {
      touched = hub;
      for (std::int64_t j = 0; j < width; ++j) touched.push_back(g * width + j);
      for (std::int64_t i : touched) t[i] = dyadic(gen) / 4.0;
      for (std::int64_t i : touched)
        for (std::int64_t j : touched) m(i, j) += t[i] * t[j];
    }
  }
  for (std::int64_t k = 0; k < n; ++k) m(k, k) += 1.0;
  MatrixObject* obj = sparseFrom(m, 0);
  std::vector<double> diag(n), x(n), v(n);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  EXPECT_EQ(obj->rank, n);
  EXPECT_GE(dynamic_cast<jzesm::SparseObject*>(obj)->factorization().denseOrder(), hubs / 2);
  double refLogDet = 0.0;
  const Dense g = keptInverse(m, std::vector<bool>(n, true), &refLogDet);
  EXPECT_NEAR(obj->logDet, refLogDet, 1e-10 * std::fabs(refLogDet));
  for (std::int64_t i = 0; i < n; ++i) v[i] = std::cos(0.3 * i);
  ASSERT_EQ(obj->solve(v.data(), x.data(), 1), kMatrixOk);
  const auto ref = multiply(g, v);
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(x[i], ref[i], 1e-10 * (1.0 + std::fabs(ref[i]))) << i;
    EXPECT_NEAR(diag[i], g(i, i), 1e-10 * (1.0 + std::fabs(g(i, i)))) << i;
  }
}

// Narrow groups (2, 3 and 4 columns) each coupled to about half of 90 shared columns: their blocks are
// too narrow for a product to pay and read the shared block of the inverse by loops, several of
// their columns at a time. Against the dense inverse, on the diagonal and on the pattern.
TEST_F(FactorTest, NarrowBlocksUnderAWideOneReadItsInverseInPlace) {
  const std::vector<std::int64_t> widths{2, 3, 4, 3, 2, 4};
  const std::int64_t hubs = 90, first = std::accumulate(widths.begin(), widths.end(), std::int64_t{0}), n = first + hubs;
  std::mt19937 gen(29);
  std::uniform_int_distribution<int> dyadic(-8, 8);
  Dense m(n);
  std::vector<double> t(n);
  for (std::int64_t g = 0, o = 0; g < static_cast<std::int64_t>(widths.size()); o += widths[g++]) {
    std::vector<std::int64_t> hub(hubs);
    for (std::int64_t h = 0; h < hubs; ++h) hub[h] = first + h;
    std::shuffle(hub.begin(), hub.end(), gen);
    hub.resize(50 - 2 * widths[g]);  // wider groups first in the elimination order
    for (std::int64_t j = 0; j < widths[g]; ++j) hub.push_back(o + j);
    for (std::int64_t r = 0; r < hubs; ++r) {
      for (std::int64_t i : hub) t[i] = dyadic(gen) / 4.0;
      for (std::int64_t i : hub)
        for (std::int64_t j : hub) m(i, j) += t[i] * t[j];
    }
  }
  for (std::int64_t i = first; i < n; ++i)  // the shared columns coupled to each other, as fixed ones are
    for (std::int64_t j = first; j < n; ++j) m(i, j) += 0.25;
  for (std::int64_t k = 0; k < n; ++k) m(k, k) += 1.0;
  MatrixObject* obj = sparseFrom(m, 0);
  std::vector<double> diag(n), onPattern(obj->nnz);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  ASSERT_EQ(obj->inverseOnPattern(onPattern.data()), kMatrixOk);
  EXPECT_EQ(obj->rank, n);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  for (std::int64_t g = 0, o = 0; g < static_cast<std::int64_t>(widths.size()); o += widths[g++])
    for (std::int64_t j = 1; j < widths[g]; ++j) EXPECT_EQ(ldl.supernodeOf(o + j), ldl.supernodeOf(o)) << o;
  const Dense g = keptInverse(m, std::vector<bool>(n, true));
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(diag[i], g(i, i), 1e-10 * (1.0 + std::fabs(g(i, i)))) << i;
    for (std::int64_t e = obj->rowStarts[i]; e < obj->rowStarts[i + 1]; ++e)
      EXPECT_NEAR(onPattern[e], g(i, obj->colIdx[e]), 1e-10 * (1.0 + std::fabs(g(i, obj->colIdx[e]))));
  }
}

TEST_F(FactorTest, NotPositiveSemidefiniteMakesTheLogDeterminantMissing) {
  Dense d(3);
  d(0, 0) = 1; d(0, 1) = d(1, 0) = 2; d(1, 1) = 1; d(2, 2) = 3;  // pivot 1 - 4 = -3
  MatrixObject* obj = sparseFrom(d, -1);
  EXPECT_EQ(obj->factor(0), kMatrixNotPsd);
  EXPECT_TRUE(isMissing(obj->logDet));
  std::vector<double> b{1, 1, 1}, x(3);
  EXPECT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);  // reported through logDet only
  EXPECT_TRUE(isMissing(obj->logDet));
  // Ordinary rank deficiency is not 103.
  Dense s(2);
  s(0, 0) = s(0, 1) = s(1, 0) = s(1, 1) = 2.0;
  MatrixObject* singular = sparseFrom(s, -1);
  EXPECT_EQ(singular->factor(0), kMatrixOk);
  EXPECT_EQ(singular->rank, 1);
  EXPECT_NEAR(singular->logDet, std::log(2.0), 1e-15);
}

// A dense block wider than the dense factor's panels: a dependent column late in the block is
// dropped exactly as a natural-order elimination drops it, and a zero diagonal whose only entry
// lies in a later panel (reached through the triangular solve below the panel) is reported as
// not positive semidefinite.
TEST_F(FactorTest, WideDenseBlocksKeepThePivotRuleAcrossPanels) {
  const std::int64_t n = 300, rows = 420;
  std::mt19937 gen(17);
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(rows * n));
  for (double& v : x) v = normal(gen);
  for (std::int64_t r = 0; r < rows; ++r) x[r * n + 250] = x[r * n + 3] - 2.0 * x[r * n + 140];
  Dense m(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::int64_t r = 0; r < rows; ++r) sum += x[r * n + i] * x[r * n + j];
      m(i, j) = sum;
    }
  double refLogDet = 0.0;
  const std::vector<bool> kept = naturalKept(m, 1e-9, &refLogDet);
  ASSERT_FALSE(kept[250]);
  MatrixObject* obj = sparseFrom(m, -1);
  std::vector<double> diag(n);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  EXPECT_EQ(obj->rank, n - 1);
  EXPECT_NEAR(obj->logDet, refLogDet, 1e-10 * std::fabs(refLogDet));
  EXPECT_GT(dynamic_cast<jzesm::SparseObject*>(obj)->factorization().denseOrder(), 256);
  const Dense g = keptInverse(m, kept);
  for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(diag[i], g(i, i), 1e-9 * (1.0 + std::fabs(g(i, i)))) << i;
  EXPECT_EQ(diag[250], 0.0);

  Dense bad = m;
  for (std::int64_t j = 0; j < n; ++j) bad(10, j) = bad(j, 10) = 0.0;
  bad(10, 200) = bad(200, 10) = 1.0;
  MatrixObject* notPsd = sparseFrom(bad, -1);
  EXPECT_EQ(notPsd->factor(0), kMatrixNotPsd);
  EXPECT_TRUE(isMissing(notPsd->logDet));
}

// Equations X'X of a design whose rows each touch one group of `width` random columns (a clique
// of the pattern: one supernode) and the shared columns after the groups (the root supernode).
// Columns: intercept, covariate, the groups (an indicator, then dyadic values), three shared
// columns, an empty column. Planted exact dependencies: in each group its last column is the sum
// of its second and third (inside a supernode) and its fourth repeats its second (an exactly zero
// pivot); the third shared column is the sum of every group's second column and the intercept
// the sum of the indicators (across supernodes); the empty column has a zero diagonal.
struct BlockCase {
  const char* name;
  std::int64_t groups, width, fixed;  // fixed: the leading columns eliminated last (0: none)
};

Dense blockEquations(const BlockCase& c) {
  const std::int64_t p = 2, shared = p + c.groups * c.width, n = shared + 4;
  std::mt19937 gen(static_cast<std::uint32_t>(c.groups * 1000 + c.width));
  std::uniform_int_distribution<int> dyadic(-8, 8);
  Dense m(n);
  std::vector<double> t(n);
  std::vector<std::int64_t> touched;
  for (std::int64_t g = 0; g < c.groups; ++g)
    for (std::int64_t r = 0; r < c.width + 8; ++r) {
      std::fill(t.begin(), t.end(), 0.0);
      const std::int64_t o = p + g * c.width;
      t[0] = 1.0;
      t[1] = dyadic(gen) / 4.0;
      t[o] = 1.0;
      for (std::int64_t j = 1; j < c.width; ++j) t[o + j] = dyadic(gen) / 4.0;
      t[o + c.width - 1] = t[o + 1] + t[o + 2];
      t[o + 3] = t[o + 1];
      t[shared] = dyadic(gen) / 4.0;
      t[shared + 1] = dyadic(gen) / 4.0;
      t[shared + 2] = t[o + 1];
      touched = {0, 1, shared, shared + 1, shared + 2};
      for (std::int64_t j = 0; j < c.width; ++j) touched.push_back(o + j);
      for (std::int64_t i : touched)
        for (std::int64_t j : touched) m(i, j) += t[i] * t[j];
    }
  return m;
}

class BlockDependencies : public FactorTest, public ::testing::WithParamInterface<BlockCase> {};

// The supernodal factor keeps the pivot rule column by column: with nothing fixed, rank, kept set,
// log-determinant, solve and selected inverse equal those of a dense elimination in the factor's
// own order; with the two leading columns fixed (and so last), the fixed columns are kept as a
// natural-order elimination keeps them, and the random column dropped instead leaves a kept set
// whose principal block gives the same rank, log-determinant and inverse.
TEST_P(BlockDependencies, MatchADenseEliminationInTheFactorsOrder) {
  const BlockCase& c = GetParam();
  const Dense m = blockEquations(c);
  const std::int64_t n = m.n, shared = 2 + c.groups * c.width;
  const double tol = 1.110223024625157e-12;
  MatrixObject* obj = sparseFrom(m, c.fixed);
  ASSERT_EQ(obj->factor(0), kMatrixOk);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  const auto& perm = ldl.permutation();
  std::vector<bool> kept(n);
  for (std::int64_t k = 0; k < n; ++k) kept[k] = !ldl.dropped(k);

  // Dense reference in elimination order, or natural order for the fixed-last rule.
  Dense ordered(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) ordered(i, j) = m(perm[i], perm[j]);
  double refLogDet = 0.0;
  const std::vector<bool> refOrdered = naturalKept(c.fixed > 0 ? m : ordered, tol, &refLogDet);
  std::vector<bool> ref(n);
  for (std::int64_t k = 0; k < n; ++k) ref[c.fixed > 0 ? k : perm[k]] = refOrdered[k];
  std::int64_t refRank = 0;
  for (bool k : ref) refRank += k;
  EXPECT_EQ(obj->rank, refRank);
  // Each group loses two columns, the shared sum and the empty column go; with the intercept
  // spanned by the indicators one more column goes.
  EXPECT_EQ(obj->rank, n - 2 * c.groups - 3);
  for (std::int64_t k = 0; k < n; ++k)
    if (c.fixed == 0 || k < c.fixed) { EXPECT_EQ(kept[k], ref[k]) << c.name << " column " << k; }
  if (c.fixed > 0) { EXPECT_TRUE(kept[0]); }
  EXPECT_FALSE(kept[shared + 3]);

  // Each group lies in one supernode (small ones may be merged), so its two dependencies are decided inside it; the shared sum
  // and the intercept depend on columns of every group's supernode.
  std::set<std::int64_t> groupNodes;
  for (std::int64_t o = 2; o < shared; o += c.width) {
    for (std::int64_t j = 1; j < c.width; ++j) EXPECT_EQ(ldl.supernodeOf(o + j), ldl.supernodeOf(o)) << c.name;
    groupNodes.insert(ldl.supernodeOf(o));
  }
  EXPECT_GT(groupNodes.size(), 1u) << c.name;
  EXPECT_GE(ldl.denseOrder(), c.width) << c.name;

  double keptLogDet = 0.0;
  const Dense g = keptInverse(m, kept, &keptLogDet);
  if (c.fixed == 0) { EXPECT_NEAR(obj->logDet, refLogDet, 1e-9 * std::fabs(refLogDet)); }
  EXPECT_NEAR(obj->logDet, keptLogDet, 1e-9 * std::fabs(keptLogDet));

  std::vector<double> v(n), x(n);
  for (std::int64_t i = 0; i < n; ++i) v[i] = std::sin(0.7 * i);
  const auto b = multiply(m, v);
  ASSERT_EQ(obj->solve(b.data(), x.data(), 1), kMatrixOk);
  const auto xr = multiply(g, b);
  for (std::int64_t i = 0; i < n; ++i) {
    if (!kept[i]) { EXPECT_EQ(x[i], 0.0); }
    EXPECT_NEAR(x[i], xr[i], 1e-8 * (1.0 + std::fabs(xr[i]))) << c.name << " " << i;
  }
  std::vector<double> diag(n), onPattern(obj->nnz);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  ASSERT_EQ(obj->inverseOnPattern(onPattern.data()), kMatrixOk);
  for (std::int64_t i = 0; i < n; ++i) {
    if (!kept[i]) { EXPECT_EQ(diag[i], 0.0); }
    EXPECT_NEAR(diag[i], g(i, i), 1e-9 * (1.0 + std::fabs(g(i, i)))) << c.name << " " << i;
    for (std::int64_t e = obj->rowStarts[i]; e < obj->rowStarts[i + 1]; ++e)
      EXPECT_NEAR(onPattern[e], g(i, obj->colIdx[e]), 1e-9 * (1.0 + std::fabs(g(i, obj->colIdx[e]))));
  }
}

// Widths through the plain loops (5), BLAS and blocked inversion (40) and more than one panel of
// the dense factor (150).
INSTANTIATE_TEST_SUITE_P(Widths, BlockDependencies,
                         ::testing::Values(BlockCase{"narrow", 12, 5, 0}, BlockCase{"narrow fixed last", 12, 5, 2},
                                           BlockCase{"medium", 5, 40, 0}, BlockCase{"medium fixed last", 5, 40, 2},
                                           BlockCase{"wide", 2, 150, 0}, BlockCase{"wide fixed last", 2, 150, 2}),
                         [](const auto& info) { return std::to_string(info.index); });

// The equations of a one-way random model with 6 groups of 5 (intercept first, fixed) at the
// variance ratio of a REML fit: in closed form, with a = 5 + 1/ratio and the intercept's Schur
// complement s = 30 - 150/a, log|C| = 6 log a + log s, C^-1(0,0) = 1/s and C^-1(j,j) =
// 1/a + 25/(a^2 s). Condition number about 30: the factor agrees to a few rounding units of it.
TEST_F(FactorTest, OneWayEquationsAgreeWithTheClosedFormToRounding) {
  const long double ratio = 1764.0499999570945L / 2451.250000009298L;
  const long double a = 5 + 1 / ratio, s = 30 - 150 / a;
  Dense m(7);
  m(0, 0) = 30;
  for (std::int64_t j = 1; j < 7; ++j) {
    m(0, j) = m(j, 0) = 5;
    m(j, j) = static_cast<double>(a);
  }
  MatrixObject* obj = sparseFrom(m, 1);
  std::vector<double> diag(7);
  ASSERT_EQ(obj->inverseDiagonal(diag.data()), kMatrixOk);
  const double bound = 8 * 30 * 2.220446049250313e-16;
  const long double logDet = 6 * std::log(a) + std::log(s);
  EXPECT_LE(std::fabs(obj->logDet - static_cast<double>(logDet)), bound * static_cast<double>(logDet));
  EXPECT_LE(std::fabs(diag[0] * s - 1), bound);
  for (std::int64_t j = 1; j < 7; ++j) {
    const long double ref = 1 / a + 25 / (a * a * s);
    EXPECT_LE(std::fabs(static_cast<double>((diag[j] - ref) / ref)), bound) << j;
  }
}

TEST_F(FactorTest, EstimabilityFlagsExactlyTheNonEstimableRows) {
  const Mme mme = makeMme(41, 80, 0, 0, 0.0);  // X'X alone: p = 6, rank 4
  MatrixObject* xx = sparseFrom(mme.m, -1);
  ASSERT_EQ(xx->factor(0), kMatrixOk);
  ASSERT_EQ(xx->rank, 4);
  // Columns: 0 intercept, 1-3 level dummies, 4 covariate, 5 = covariate + dummy 1.
  // Null vectors of X: (1,-1,-1,-1,0,0) and (0,1,0,0,1,-1).
  const std::vector<std::vector<double>> rows{
      {1, 1, 0, 0, 0, 1},   // level 1 mean at covariate 0
      {0, 1, -1, 0, 0, 1},  // a level difference
      {0, 1, 0, 0, 0, 0},   // a level effect alone
      {0, 0, 0, 0, 1, 0},   // the covariate alone (aliased with column 5)
      {0, 0, 0, 0, 1, 1},
      {0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0},
  };
  const std::vector<std::int32_t> expected{0, 0, 1, 1, 0, 1, 0};
  std::vector<double> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  std::vector<std::int32_t> flags(rows.size(), -1);
  std::int64_t bad = -1;
  ASSERT_EQ(xx->estimability(flat.data(), static_cast<std::int64_t>(rows.size()), &bad, flags.data(), 'A', 1e-8),
            kMatrixOk);
  EXPECT_EQ(flags, expected);
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(xx->estimability(flat.data(), 1, &bad, nullptr, 'H', 1e-8), kMatrixBadArgument);
}

TEST_F(FactorTest, IterativeSolveCallsTheHookAndStopsAtItsLimit) {
  const Mme mme = makeMme(51, 200, 30, 10, 2.0);
  // The random block alone: positive definite, so conjugate gradients converge.
  const std::int64_t q = mme.q;
  Dense zz(q);
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = 0; j < q; ++j) zz(i, j) = mme.m(mme.p + i, mme.p + j);
  MatrixObject* obj = sparseFrom(zz, 0);
  struct Seen {
    std::int64_t calls = 0, last = 0;
    double change = 0;
  } seen;
  manager->hooks.iterationHistory = [](void* user, std::int64_t it, double change) {
    auto* s = static_cast<Seen*>(user);
    s->calls += 1;
    s->last = it;
    s->change = change;
    return 0;
  };
  obj->userPointer = &seen;
  std::vector<double> b(q), x(q, 0.0);
  for (std::int64_t i = 0; i < q; ++i) b[i] = 1.0 + 0.1 * i;
  std::int64_t iters = 0;
  double change = 0;
  ASSERT_EQ(obj->iterativeSolve(b.data(), x.data(), 1, 500, &iters, 1e-10, &change), kMatrixOk);
  EXPECT_EQ(seen.calls, iters);
  EXPECT_EQ(seen.last, iters);
  EXPECT_EQ(seen.change, change);
  const auto ref = multiply(keptInverse(zz, std::vector<bool>(q, true)), b);
  for (std::int64_t i = 0; i < q; ++i) EXPECT_NEAR(x[i], ref[i], 1e-7 * (1.0 + std::fabs(ref[i])));

  std::vector<double> y(q, 0.0);
  ASSERT_EQ(obj->iterativeSolve(b.data(), y.data(), 1, 3, &iters, 1e-12, &change), kMatrixIterationLimit);
  EXPECT_EQ(iters, 3);
  double err0 = 0, err3 = 0;
  for (std::int64_t i = 0; i < q; ++i) {
    err0 += ref[i] * ref[i];
    err3 += (y[i] - ref[i]) * (y[i] - ref[i]);
  }
  EXPECT_LT(err3, err0);  // a usable, improved iterate
}

// Success is never reported with a wrong x: a matrix in small units (every diagonal below the
// absolute SINGULAR=) is solved; a zero row against a non-zero right-hand side, an indefinite
// matrix (d'Md < 0) and a limit below 1 are failures of their own, not "limit reached".
TEST_F(FactorTest, IterativeSolveReportsSuccessOnlyForATrueSolution) {
  Dense small(3);  // 1e-13 * [[4,1,0],[1,3,1],[0,1,2]]
  const double base[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) small(i, j) = 1e-13 * base[i][j];
  Dense zeroRow(2);
  zeroRow(1, 1) = 1.0;
  Dense indefinite(2);
  indefinite(0, 0) = indefinite(1, 1) = 1.0;
  indefinite(0, 1) = indefinite(1, 0) = 2.0;
  struct Case {
    const char* name;
    Dense m;
    std::vector<double> b;
    std::int64_t limit;
    int status;
  };
  const Case cases[] = {
      {"small units", small, {1e-13, 2e-13, 3e-13}, 50, kMatrixOk},
      {"zero row, non-zero right-hand side", zeroRow, {1, 1}, 50, kMatrixSolveBreakdown},
      {"indefinite", indefinite, {1, 0}, 50, kMatrixSolveBreakdown},
      {"limit 0", small, {1e-13, 2e-13, 3e-13}, 0, kMatrixBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixObject* obj = sparseFrom(c.m, -1);
    std::vector<double> x(c.m.n, 0.0);
    std::int64_t iters = 0;
    double change = 0;
    EXPECT_EQ(obj->iterativeSolve(c.b.data(), x.data(), 1, c.limit, &iters, 1e-10, &change), c.status);
    if (c.status != kMatrixOk) continue;
    // By hand: [[4,1,0],[1,3,1],[0,1,2]] x = (1,2,3) gives x = (2, 1, 13) / 9.
    const double ref[] = {2.0 / 9, 1.0 / 9, 13.0 / 9};
    for (std::int64_t i = 0; i < c.m.n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-9);
  }
}

TEST_F(FactorTest, MissingOperationsGiveStatus100) {
  MatrixObject* sparse = nullptr;
  MatrixObject* dense = nullptr;
  MatrixObject* diag = nullptr;
  manager->createSparse(&sparse, 2);
  manager->createDense(&dense, 2);
  manager->createDiagonal(&diag, 2);
  double v = 0;
  EXPECT_EQ(sparse->invert(1, 1e-12), kMatrixMissingOperation);
  EXPECT_EQ(dense->solve(&v, &v, 1), kMatrixMissingOperation);
  EXPECT_EQ(diag->iterativeSolve(&v, &v, 1, 1, nullptr, 1e-8, nullptr), kMatrixMissingOperation);
  EXPECT_EQ(dense->estimability(&v, 1, nullptr, nullptr, 'A', 1e-8), kMatrixMissingOperation);
  MatrixObject* none = nullptr;
  EXPECT_EQ(manager->createSparse(&none, -1), kMatrixBadArgument);
  EXPECT_EQ(manager->createDense(&none, std::int64_t{1} << 40), kMatrixBadArgument);
  EXPECT_EQ(none, nullptr);
  // Release clears the slot; releasing an empty slot does nothing.
  EXPECT_EQ(manager->releaseObject(&dense), kMatrixOk);
  EXPECT_EQ(dense, nullptr);
  EXPECT_EQ(manager->releaseObject(&dense), kMatrixOk);
  void* block = manager->allocator->allocate(64, kMatrixAllocFlag);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(block)[i], 0);
  // destroy frees what is left, including allocations, and clears the slot.
  EXPECT_EQ(manager->destroy(&manager), kMatrixOk);
  EXPECT_EQ(manager, nullptr);
}

// A fixed column that depends on earlier fixed columns is dropped at every parameter point. In the
// whole equations its pivot is rounding gathered over the random columns; with a fine SINGULAR=
// that rounding lands above the tolerance at some points of a modest design, as it does at the
// default tolerance with 100,000 random levels. Kept, the aliased level would get an estimate
// with a huge standard error and log|C| would step between neighbouring points.
TEST_F(FactorTest, AliasedFixedColumnsStayDroppedAcrossParameterPoints) {
  const std::int64_t p = 4, na = 3000, nb = 200, n = p + na + nb;
  manager->tolerances.singular = 1e-15;
  std::mt19937 gen(11);
  std::vector<std::array<std::int64_t, 4>> rows(30000);  // intercept, a 3-level factor, two random
  for (auto& r : rows)
    r = {0, 1 + static_cast<std::int64_t>(gen() % 3), p + static_cast<std::int64_t>(gen() % na),
         p + na + static_cast<std::int64_t>(gen() % nb)};
  for (int step = 0; step < 30; ++step) {
    const double lambda = 1e-3 * std::pow(1.17, step);
    SCOPED_TRACE(::testing::Message() << "G^-1 diagonal " << lambda);
    MatrixObject* obj = nullptr;
    ASSERT_EQ(manager->createSparse(&obj, n), kMatrixOk);
    for (const auto& cols : rows)
      for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j) obj->add(std::min(cols[i], cols[j]), std::max(cols[i], cols[j]), 1, 1.0);
    for (std::int64_t k = p; k < n; ++k) obj->add(k, k, 1, lambda);
    obj->finish(0.0);
    obj->fixedColumns = p;
    ASSERT_EQ(obj->factor(0), kMatrixOk);
    EXPECT_TRUE(dynamic_cast<jzesm::SparseObject*>(obj)->factorization().dropped(3));
    EXPECT_EQ(obj->rank, n - 1);
    manager->releaseObject(&obj);
  }
}

struct SmallColumnCase {
  const char* name;
  std::int64_t k, rows, q;  // q random columns beside the fixed ones (0: X'X alone)
  double smallScale;  // of the last column, before the rows are normalized
};

void PrintTo(const SmallColumnCase& c, std::ostream* os) { *os << c.name; }

class SmallDependentColumn : public FactorTest, public ::testing::WithParamInterface<SmallColumnCase> {};

// The last column equals the intercept minus the others, exactly but for the rounding of X'X.
// Small beside the columns it is made of, that rounding leaves it a pivot far above SINGULAR=
// times its own diagonal (about 1e-4 of it here, of either sign): kept, the rank came out one
// too high, and a negative one made X'X look not positive semidefinite. (Smaller still, the column
// before it would fall within the rounding of X'X too: the equations cannot tell which of the two
// depends on the other.) It is dropped, the rank is k, and
// the solution is the g-inverse one of the other columns. The random columns of the equations
// (a factor with its G^-1) leave the decision to the fixed block.
TEST_P(SmallDependentColumn, IsDroppedWhateverRoundingLeavesOfItsPivot) {
  const SmallColumnCase& c = GetParam();
  const std::int64_t p = c.k + 1, n = p + c.q;
  const auto x = partitionRows(3, c.rows, c.k, c.smallScale);
  Dense m(n);
  std::mt19937 gen(5);
  for (const auto& row : x) {
    std::vector<double> t(row);
    t.resize(static_cast<std::size_t>(n), 0.0);
    if (c.q > 0) t[static_cast<std::size_t>(p + static_cast<std::int64_t>(gen() % c.q))] = 1.0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) m(i, j) += t[i] * t[j];
  }
  for (std::int64_t j = p; j < n; ++j) m(j, j) += 0.5;
  MatrixObject* obj = sparseFrom(m, c.q > 0 ? p : -1);
  ASSERT_EQ(obj->factor(0), kMatrixOk);
  EXPECT_FALSE(isMissing(obj->logDet));
  EXPECT_EQ(obj->rank, c.k + c.q);
  const auto& ldl = dynamic_cast<jzesm::SparseObject*>(obj)->factorization();
  for (std::int64_t j = 0; j < p; ++j) EXPECT_EQ(ldl.dropped(j), j == c.k) << j;
  // A consistent right-hand side M v is solved on the kept rows.
  std::vector<double> v(n), sol(n);
  for (std::int64_t i = 0; i < n; ++i) v[i] = std::cos(0.7 * i);
  const auto b = multiply(m, v);
  ASSERT_EQ(obj->solve(b.data(), sol.data(), 1), kMatrixOk);
  EXPECT_EQ(sol[c.k], 0.0);
  const auto back = multiply(m, sol);
  for (std::int64_t i = 0; i < n; ++i)
    if (i != c.k) { EXPECT_NEAR(back[i], b[i], 1e-7 * (1.0 + std::fabs(b[i]))) << i; }
}

INSTANTIATE_TEST_SUITE_P(Designs, SmallDependentColumn,
                         ::testing::Values(SmallColumnCase{"k20", 20, 400, 0, 3e-5},
                                           SmallColumnCase{"k300", 300, 400, 0, 1e-4},
                                           SmallColumnCase{"mixed", 60, 400, 15, 3e-5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Designs of full rank by construction keep every column, whatever their scales and however nearly
// some of them depend on the others, as long as their pivots stand clear of the rounding of X'X.
TEST_F(FactorTest, WellPosedDesignsKeepEveryColumn) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> x;
  };
  std::vector<Case> cases;
  std::mt19937 gen(23);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0.0, 10.0);
  {
    Case c{"covariates on scales 1e-8 to 1e8", {}};
    for (int r = 0; r < 200; ++r) {
      std::vector<double> row{1.0};
      for (int j = 0; j < 9; ++j) row.push_back(normal(gen) * std::pow(10.0, 2 * j - 8));
      c.x.push_back(row);
    }
    cases.push_back(c);
  }
  {
    Case c{"a covariate near 1e5, and one near 1000 with its square (pivot 1e-10 of its diagonal)", {}};
    for (int r = 0; r < 200; ++r) {
      const double z = 1000.0 + u(gen);
      c.x.push_back({1.0, 1e5 + normal(gen), z, z * z});
    }
    cases.push_back(c);
  }
  {
    Case c{"unbalanced one-hot levels beside the intercept", {}};
    for (int r = 0; r < 500; ++r) {
      std::vector<double> row(9, 0.0);
      row[0] = 1.0;
      const int level = r < 490 ? r % 4 : 4 + r % 4;  // four levels of 2 or 3 rows
      row[1 + level] = 1.0;
      c.x.push_back(row);
    }
    for (auto& row : c.x) row.pop_back();  // the last level is the reference
    cases.push_back(c);
  }
  // The columns of a partition of unity without the intercept: the small column is independent.
  cases.push_back({"a partition of unity without its sum", partitionRows(3, 400, 20, 1e-4, false)});
  // With the intercept and 300 columns, the last but one keeps a pivot of about 1e-9 of its
  // diagonal (only 70 times the rounding it carries): it is data, not rounding.
  auto nearlyDependent = partitionRows(3, 400, 300, 1e-4);
  for (auto& row : nearlyDependent) row.pop_back();
  cases.push_back({"300 columns nearly summing to the intercept", nearlyDependent});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense m = crossProducts(c.x);
    MatrixObject* obj = sparseFrom(m, -1);
    ASSERT_EQ(obj->factor(0), kMatrixOk);
    EXPECT_EQ(obj->rank, m.n);
    manager->releaseObject(&obj);
  }
}

// The intercept and x = c + z, z = -1, 1 alternating (10 rows): the pivot of x is 10 (z's sum of
// squares) and its dependency is x - c, so sum |v_i| sqrt(a_ii) = sqrt(10) (c + sqrt(c^2 + 1)) and
// the pivot stands log10(1 / (u (c + sqrt(c^2 + 1))^2)) digits above rounding, u = 2^-53: 3.66
// at c = 7e5, 5.35 at 1e5; at 1000 (9.35) it is not watched. An exactly dependent column is dropped
// and never named.
TEST_F(FactorTest, TheWeakestKeptPivotCountsItsDigitsAboveRounding) {
  const double u = std::ldexp(1.0, -53);
  for (double c : {7e5, 1e5, 1e3}) {
    SCOPED_TRACE(c);
    std::vector<std::vector<double>> x;
    for (int r = 0; r < 10; ++r) x.push_back({1.0, c + (r % 2 ? 1.0 : -1.0), 2.0});
    MatrixObject* obj = sparseFrom(crossProducts(x), -1);
    ASSERT_EQ(obj->factor(0), kMatrixOk);
    EXPECT_EQ(obj->rank, 2);
    const double digits = -std::log10(u * (c + std::sqrt(c * c + 1.0)) * (c + std::sqrt(c * c + 1.0)));
    if (digits < kPivotDigitsWatched) {
      EXPECT_EQ(obj->weakestColumn, 1);
      EXPECT_NEAR(obj->weakestPivotDigits, digits, 1e-3);
    } else {
      EXPECT_EQ(obj->weakestColumn, -1);
    }
    manager->releaseObject(&obj);
  }
}

}  // namespace
}  // namespace qrv::test
