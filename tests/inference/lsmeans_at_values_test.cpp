// LS-mean rows at given covariate values over a spline crossed with a CLASS effect, on a design
// made by the statement pass: each spline column takes its basis value at the given x within the
// row's own level (the hat functions on the knots 0, 3 and 8 at x = 2 are 1/3 and 2/3).
#include <gtest/gtest.h>

#include <vector>

#include "inference/lsmeans_rows.h"
#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::testing {
namespace {

class SplineAtValues : public stmttest::StatementPass {};

TEST_F(SplineAtValues, ARowTakesTheBasisAtTheValueWithinItsLevel) {
  writeFile("sx.csv", "y,a,x\n1,p,0\n2,q,1\n3,p,4\n4,q,8\n5,p,8\n6,q,0\n");
  std::vector<double> rows;
  int code = run("quorvel data=sx; class a; effect sp = spline(x / degree=1 knotmethod=list(3)); model y = a a*sp;", {},
                 [&](QrvContext& ctx) {
                   ASSERT_TRUE(xbynext(ctx.dataSet));
                   LevRunContext* run = &ctx.levRun;
                   run->data->levelPool = xmpoolc(0, 1024, 0x1006);
                   xytexit([run] { zlevtrm(run, -1); });
                   ASSERT_EQ(zlevrgi(run), kLevOk);
                   LevContext* d = run->design;
                   ASSERT_EQ(d->nColumns, 9);
                   // The data pass's averages are made first; the values then replace them.
                   std::vector<double> sums(9, 0.0), means(3, 0.0);
                   zlevEfMeans(run, sums.data(), means.data(), nullptr, 1.0);
                   const double x = 2;
                   zlevlsmEftAtVars(run, &x);
                   const std::vector<double> multipliers{1, 1, 1};
                   LsmCoef* c = zlevlsm(run, 1, stepPool(), multipliers.data(), nullptr, 1, 0);
                   ASSERT_NE(c, nullptr);
                   rows.assign(c->rows, c->rows + 18);
                 });
  EXPECT_EQ(code, 0);
  // Intercept, a (p, q), a*sp (spline column 1 at p and q, column 2, column 3).
  const std::vector<double> expected{1, 1, 0, 1.0 / 3, 0, 2.0 / 3, 0, 0, 0,  //
                                     1, 0, 1, 0, 1.0 / 3, 0, 2.0 / 3, 0, 0};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-12) << k;
}

}  // namespace
}  // namespace qrv::testing
