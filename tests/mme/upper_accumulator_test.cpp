// The sums of the dense rows among themselves (X'X) keep their rounding beside them: many small
// contributions after a large one are not lost, as they are in a plain running sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <memory>
#include <utility>

#include "host/jzesm/manager.h"
#include "mme/upper_accumulator.h"
#include "platform/matrix_service.h"

namespace qrv::test {
namespace {

class UpperAccumulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { manager = service->createManager(); }
  void TearDown() override { manager->destroy(&manager); }
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  MatrixManager* manager = nullptr;
};

// One row (1, 1, 1), then 2^20 rows (2^-30, 2^-30, 1) of order 3 with two dense rows: the exact
// sums over the two dense columns are 1 + 2^20 * 2^-60 = 1 + 2^-40 (a plain sum stays at 1, each
// addition below half a unit of the last place), whether entries come one by one or by rows. The
// entries with the third column are summed as before: (0, 2) is 1 + 2^-10 and (2, 2) is 2^20 + 1.
TEST_F(UpperAccumulatorTest, DenseSquareSumsKeepTheirRounding) {
  const double tiny = std::ldexp(1.0, -30);
  const std::int64_t count = std::int64_t{1} << 20;
  for (bool byRows : {false, true}) {
    SCOPED_TRACE(byRows ? "by rows" : "by entries");
    MatrixObject* obj = nullptr;
    ASSERT_EQ(manager->createSparse(&obj, 3), kMatrixOk);
    UpperAccumulator sums(obj, 2);
    const std::int64_t cols[] = {0, 1, 2};
    auto row = [&](const double* x) {
      if (byRows) {
        sums.addRow(cols, x, 3, 1.0);
        return;
      }
      for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) sums.add(i, j, x[i] * x[j]);
    };
    const double first[] = {1.0, 1.0, 1.0};
    row(first);
    const double small[] = {tiny, tiny, 1.0};
    for (std::int64_t r = 0; r < count; ++r) row(small);
    ASSERT_EQ(sums.flush(), kMatrixOk);
    ASSERT_EQ(obj->finish(0.0), kMatrixOk);
    const double exact = 1.0 + std::ldexp(1.0, -40);
    double v = 0.0;
    for (auto [i, j] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
      ASSERT_EQ(obj->get(i, j, &v), kMatrixOk);
      EXPECT_EQ(v, exact) << i << "," << j;
    }
    ASSERT_EQ(obj->get(0, 2, &v), kMatrixOk);
    EXPECT_EQ(v, 1.0 + std::ldexp(1.0, -10));
    ASSERT_EQ(obj->get(2, 2, &v), kMatrixOk);
    EXPECT_EQ(v, static_cast<double>(count + 1));
    manager->releaseObject(&obj);
  }
}

}  // namespace
}  // namespace qrv::test
