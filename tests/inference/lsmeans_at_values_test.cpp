// LS-mean rows at given covariate values over a spline or polynomial crossed with CLASS effects,
// on a design made by the statement pass: each column takes its basis value at the given x within
// the row's own level (the hat functions on the knots 0, 3 and 8 at x = 2 are 1/3 and 2/3).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/lsmeans_rows.h"
#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::testing {
namespace {

class AtValues : public stmttest::StatementPass {
 protected:
  // The LS-mean rows of the model's second effect over sx.csv at x, after the data pass's
  // averages (made first; the values then replace them).
  std::vector<double> rowsAt(const std::string& program, double x) {
    std::vector<double> rows;
    const int code = run(program, {}, [&](QrvContext& ctx) {
      ASSERT_TRUE(xbynext(ctx.dataSet));
      LevRunContext* run = &ctx.levRun;
      run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      xytexit([run] { zlevtrm(run, -1); });
      ASSERT_EQ(zlevrgi(run), kLevOk);
      zlevLevelsAll(run, 0, nullptr);  // the column level tables, as the program makes them
      LevContext* d = run->design;
      std::vector<double> sums(static_cast<std::size_t>(d->nColumns), 0.0), means(static_cast<std::size_t>(d->nEffects), 0.0);
      zlevEfMeans(run, sums.data(), means.data(), nullptr, 1.0);
      zlevlsmEftAtVars(run, &x);
      const std::vector<double> multipliers(static_cast<std::size_t>(d->nEffects), 1.0);
      LsmCoef* c = zlevlsm(run, 1, stepPool(), multipliers.data(), nullptr, 1, 0);
      ASSERT_NE(c, nullptr);
      rows.assign(c->rows, c->rows + static_cast<std::ptrdiff_t>(c->nRows) * d->nColumns);
    });
    EXPECT_EQ(code, 0);
    return rows;
  }
  static void expectRows(const std::vector<double>& rows, const std::vector<double>& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-12) << k;
  }
};

TEST_F(AtValues, ARowTakesTheSplineBasisAtTheValueWithinItsLevel) {
  writeFile("sx.csv", "y,a,x\n1,p,0\n2,q,1\n3,p,4\n4,q,8\n5,p,8\n6,q,0\n");
  // Intercept, a (p, q), a*sp (spline column 1 at p and q, column 2, column 3).
  expectRows(rowsAt("quorvel data=sx; class a; effect sp = spline(x / degree=1 knotmethod=list(3)); model y = a a*sp;", 2),
             {1, 1, 0, 1.0 / 3, 0, 2.0 / 3, 0, 0, 0,  //
              1, 0, 1, 0, 1.0 / 3, 0, 2.0 / 3, 0, 0});
}

// An unseparated polynomial crossed with two CLASS variables: a row of a takes x and x^2 at the
// value, spread evenly over the levels of b within its own level of a.
TEST_F(AtValues, ARowTakesAnUnseparatedPolynomialAtTheValueOverTheOtherLevels) {
  writeFile("sx.csv", "y,a,b,x\n1,p,u,0\n2,q,v,1\n3,p,v,4\n4,q,u,8\n5,p,u,8\n6,q,v,0\n");
  // Intercept, a (p, q), a*b*p (x at pu, pv, qu, qv, then x^2 at the same).
  expectRows(rowsAt("quorvel data=sx; class a b; effect p = poly(x / degree=2 noseparate); model y = a a*b*p;", 2),
             {1, 1, 0, 1, 1, 0, 0, 2, 2, 0, 0,  //
              1, 0, 1, 0, 0, 1, 1, 0, 0, 2, 2});
}

}  // namespace
}  // namespace qrv::testing
