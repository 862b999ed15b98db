#include <cmath>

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

TEST_F(BlockTest, PivotRuleOfDenseAndDiagonalInvert) {
  // A pivot of -1e-5 is dropped; -1e-3 means not positive semidefinite.
  MatrixObject* dense = nullptr;
  manager->createDense(&dense, 2);
  const double soft[] = {1, 1, 1 - 1e-5};
  std::copy(soft, soft + 3, dense->packedData);
  EXPECT_EQ(dense->invert(1, 1e-12), kMatrixOk);
  EXPECT_EQ(dense->rank, 1);
  EXPECT_NEAR(dense->packedData[0], 1.0, 1e-15);
  EXPECT_EQ(dense->packedData[1], 0.0);
  EXPECT_EQ(dense->packedData[2], 0.0);
  const double hard[] = {1, 1, 1 - 1e-3};
  std::copy(hard, hard + 3, dense->packedData);
  EXPECT_EQ(dense->invert(1, 1e-12), kMatrixNotPsd);

  MatrixObject* diag = nullptr;
  manager->createDiagonal(&diag, 4);
  const double d[] = {4, 0, -1e-5, 0.5};
  std::copy(d, d + 4, diag->packedData);
  ASSERT_EQ(diag->invert(1, missingValue()), kMatrixOk);
  EXPECT_EQ(diag->rank, 2);
  EXPECT_NEAR(diag->logDet, std::log(2.0), 1e-15);
  EXPECT_EQ(std::vector<double>(diag->packedData, diag->packedData + 4), (std::vector<double>{0.25, 0, 0, 2}));
  diag->packedData[1] = -1e-3;
  EXPECT_EQ(diag->invert(1, 1e-12), kMatrixNotPsd);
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
