// Observed margins: LS-means rows averaged over the other effects with the weights of the
// group's observations instead of equal weights (by hand: B has 1 observation at u and 2 at v).
#include <gtest/gtest.h>

#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/lsmeans_rows.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv::testing {
namespace {

class ObservedMargins : public LevFixture {};

TEST_F(ObservedMargins, OtherEffectsAreWeightedByTheirObservations) {
  writeFile("m.csv", "y,a,b,x\n1,p,u,2\n2,p,v,4\n3,q,v,6\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}, {{}, {1}, {}}, {{0}, {}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    ASSERT_EQ(d->nColumns, 6);
    const std::vector<double> multipliers{1, 1, 1, 4};
    LsmCoef* rows = zlevlsm(run, 1, stepPool(), multipliers.data(), ds, 1, 0);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->nRows, 2);
    // Intercept, A (p, q), B (u, v), x held at its mean.
    const std::vector<double> expected{1, 1, 0, 1.0 / 3, 2.0 / 3, 4, 1, 0, 1, 1.0 / 3, 2.0 / 3, 4};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(rows->rows[k], expected[k], 1e-15) << k;
    // Equal weights without margins.
    rows = zlevlsm(run, 1, stepPool(), multipliers.data(), nullptr, 1, 0);
    EXPECT_NEAR(rows->rows[3], 0.5, 1e-15);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv::testing
