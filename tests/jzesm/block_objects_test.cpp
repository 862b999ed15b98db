#include <cmath>
#include <limits>

#include "jzesm/service_fixture.h"
#include "mme/ginverse.h"
#include "runtime/missing_value.h"

namespace qrv::test {
namespace {

using BlockTest = ServiceTest;

// The dense invert follows the dense packed g-inverse's pivot rule: same result, rank and
// log-determinant on matrices with and without dependencies.
TEST_F(BlockTest, DenseInvertEqualsTheDenseGInverse) {
  struct Case {
    std::int64_t n;
    std::vector<double> packed;
  };
  const std::vector<Case> cases{
      {3, {4, 2, 5, 0.4, 1, 3}},
      {3, {1, 1, 1, 2, 2, 4}},           // rows 0 and 1 equal: rank 2
      {4, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0}},  // zeros on the diagonal
      {1, {0.0}},
  };
  for (const auto& c : cases) {
    MatrixObject* obj = nullptr;
    ASSERT_EQ(manager->createDense(&obj, c.n), kMatrixOk);
    std::copy(c.packed.begin(), c.packed.end(), obj->packedData);
    ASSERT_EQ(obj->invert(1, 1e-12), kMatrixOk);
    std::vector<double> ref = c.packed;
    double ld = 0;
    std::int64_t rank = 0;
    ASSERT_EQ(QrvGinverse4(ref.data(), c.n, &ld, &rank, 0, kPackLowerByRows, 1e-12, nullptr), 0);
    EXPECT_EQ(obj->rank, rank);
    EXPECT_NEAR(obj->logDet, ld, 1e-14);
    for (std::size_t e = 0; e < ref.size(); ++e) EXPECT_NEAR(obj->packedData[e], ref[e], 1e-14 * (1 + std::fabs(ref[e])));
  }
}

// The pivot rule of the sparse factor, at any scale: a pivot of -1e-5 times its diagonal is
// dropped, -1e-3 times it means not PSD, in units of 1 and of 1e-6 alike; a dropped pivot with a
// non-zero entry below it is not PSD either; NaN gives 104. Values stay as they were on failure.
TEST_F(BlockTest, PivotRuleOfDenseAndDiagonalInvert) {
  struct Case {
    const char* name;
    MatrixKind kind;
    std::vector<double> packed;
    int status;
    std::int64_t rank;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"dense, pivot -1e-5", MatrixKind::dense, {1, 1, 1 - 1e-5}, kMatrixOk, 1},
      {"dense, pivot -1e-3", MatrixKind::dense, {1, 1, 1 - 1e-3}, kMatrixNotPsd, 0},
      {"dense in units of 1e-6, pivot -1e-5", MatrixKind::dense, {1e-6, 1e-6, 1e-6 * (1 - 1e-5)}, kMatrixOk, 1},
      {"dense in units of 1e-6, pivot -1e-3", MatrixKind::dense, {1e-6, 1e-6, 1e-6 * (1 - 1e-3)}, kMatrixNotPsd, 0},
      {"dense in units of 1e-6, indefinite", MatrixKind::dense, {1e-6, 2e-6, 1e-6}, kMatrixNotPsd, 0},
      {"dense, zero pivot with a non-zero column", MatrixKind::dense, {1, 1, 1, 0, 1, 1}, kMatrixNotPsd, 0},
      {"dense, zero diagonal beside a non-zero", MatrixKind::dense, {0, 1, 0}, kMatrixNotPsd, 0},
      {"dense, NaN", MatrixKind::dense, {1, nan, 1}, kMatrixNotFinite, 0},
      {"diagonal, zero", MatrixKind::diagonal, {4, 0, 0.5}, kMatrixOk, 2},
      {"diagonal in units of 1e-6, negative", MatrixKind::diagonal, {1e-6, -1e-8}, kMatrixNotPsd, 0},
      {"diagonal, NaN", MatrixKind::diagonal, {1, nan}, kMatrixNotFinite, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixObject* obj = nullptr;
    const auto n = static_cast<std::int64_t>(
        c.kind == MatrixKind::diagonal ? c.packed.size() : (std::sqrt(8.0 * c.packed.size() + 1) - 1) / 2);
    ASSERT_EQ(c.kind == MatrixKind::dense ? manager->createDense(&obj, n) : manager->createDiagonal(&obj, n), kMatrixOk);
    std::copy(c.packed.begin(), c.packed.end(), obj->packedData);
    EXPECT_EQ(obj->invert(1, 1e-12), c.status);
    if (c.status != kMatrixOk) {
      EXPECT_TRUE(isMissing(obj->logDet));
      for (size_t e = 0; e < c.packed.size(); ++e)
        if (!std::isnan(c.packed[e])) { EXPECT_EQ(obj->packedData[e], c.packed[e]); }
      continue;
    }
    EXPECT_EQ(obj->rank, c.rank);
  }
  // The kept values by hand: 1 / 1 with a zero row and column; 1/4, 0, 2.
  MatrixObject* diag = nullptr;
  manager->createDiagonal(&diag, 3);
  const double d[] = {4, 0, 0.5};
  std::copy(d, d + 3, diag->packedData);
  ASSERT_EQ(diag->invert(1, 1e-12), kMatrixOk);
  EXPECT_NEAR(diag->logDet, std::log(2.0), 1e-15);
  EXPECT_EQ(std::vector<double>(diag->packedData, diag->packedData + 3), (std::vector<double>{0.25, 0, 2}));
}

// A missing tolerance means the manager's SINGCHOL=: a pivot of 1e-5 times its diagonal is kept
// at the default 1.1e-10 and dropped at SINGCHOL=1e-3; a tolerance given still wins.
TEST_F(BlockTest, MissingToleranceOfInvertIsSingChol) {
  const double a[] = {1, 1, 1 + 1e-5};
  auto rankWith = [&](double singChol, double tolerance) {
    manager->tolerances.singChol = singChol;
    MatrixObject* obj = nullptr;
    manager->createDense(&obj, 2);
    std::copy(a, a + 3, obj->packedData);
    EXPECT_EQ(obj->invert(1, tolerance), kMatrixOk);
    return obj->rank;
  };
  EXPECT_EQ(rankWith(1.110223024625157e-10, missingValue()), 2);
  EXPECT_EQ(rankWith(1e-3, missingValue()), 1);
  EXPECT_EQ(rankWith(1e-3, 1e-12), 2);
}

// NaN in the sparse equations: the factorization fails (104) with a missing log-determinant and
// no NaN counted as a kept pivot; solutions and inverses are refused. An exactly zero pivot with
// a non-zero entry below it is not PSD (103).
TEST_F(BlockTest, SparseNaNAndZeroPivotWithAColumnBelow) {
  Dense d(3);
  d(0, 0) = 2;
  d(1, 1) = std::numeric_limits<double>::quiet_NaN();
  d(2, 2) = 3;
  MatrixObject* bad = sparseFrom(d, -1);
  EXPECT_EQ(bad->factor(0), kMatrixNotFinite);
  EXPECT_TRUE(isMissing(bad->logDet));
  EXPECT_LE(bad->rank, 2);
  std::vector<double> b(3, 1.0), x(3), diag(3);
  EXPECT_EQ(bad->solve(b.data(), x.data(), 1), kMatrixNotFinite);
  EXPECT_EQ(bad->inverseDiagonal(diag.data()), kMatrixNotFinite);

  Dense z(3);  // [[1,1,0],[1,1,1],[0,1,1]]: the second pivot is 0 with 1 below it
  z(0, 0) = z(1, 1) = z(2, 2) = 1;
  z(0, 1) = z(1, 0) = z(1, 2) = z(2, 1) = 1;
  for (std::int64_t fixed : {-1, 1}) {
    MatrixObject* obj = sparseFrom(z, fixed);
    EXPECT_EQ(obj->factor(0), kMatrixNotPsd) << fixed;
    EXPECT_TRUE(isMissing(obj->logDet));
  }
}

TEST_F(BlockTest, ElementAccessQuadraticFormAndPackedCopy) {
  MatrixObject* g = nullptr;
  manager->createDense(&g, 3);
  g->add(0, 0, 1, 2.0);
  g->add(2, 1, 1, 0.5);  // either order of the indices
  g->add(1, 2, 1, 0.25);
  g->add(2, 2, 1, 3.0);
  double v = 0;
  g->get(1, 2, &v);
  EXPECT_EQ(v, 0.75);
  EXPECT_EQ(g->packedData[4], 0.75);  // element (2, 1) of the lower triangle by rows
  const double u[] = {1, 2, -1};
  double q = 0;
  ASSERT_EQ(g->quadraticForm(u, &q, 1, 0, 2), kMatrixOk);
  EXPECT_DOUBLE_EQ(q, 2.0 + 2 * 0.75 * 2 * -1 + 3.0);
  ASSERT_EQ(g->quadraticForm(u, &q, 1, 1, 2), kMatrixOk);  // u indexed from the first row
  EXPECT_DOUBLE_EQ(q, 2 * 0.75 * 1 * 2 + 3.0 * 4);
  std::vector<double> copy(6, -1);
  ASSERT_EQ(g->packedCopy(copy.data(), 1), kMatrixOk);
  EXPECT_EQ(copy, (std::vector<double>{2, 0, 0, 0, 0.75, 3}));
  g->scale(2.0);
  EXPECT_EQ(g->packedData[5], 6.0);
  EXPECT_EQ(g->get(3, 0, &v), kMatrixBadArgument);
  ASSERT_EQ(g->resize(5), kMatrixOk);
  EXPECT_EQ(g->packedLength, 15.0);

  MatrixObject* d = nullptr;
  manager->createDiagonal(&d, 2);
  EXPECT_EQ(d->add(0, 1, 1, 1.0), kMatrixBadArgument);  // no off-diagonal storage
  EXPECT_EQ(d->add(1, 1, 1, 3.0), kMatrixOk);
  d->get(0, 1, &v);
  EXPECT_EQ(v, 0.0);
  d->fill(2.0);
  EXPECT_EQ(d->packedData[0], 2.0);
}

}  // namespace
}  // namespace qrv::test
