// Type 1, 2 and 3 rows of y = x A x*A (a covariate, a CLASS effect and their interaction), each
// against a direct least-squares computation of the same hypothesis: the F statistic equals the
// difference of residual sums of squares of two nested fits, computed here by Gram-Schmidt.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "inference/hyp_rows.h"
#include "inference/line_adjust.h"
#include "inference/line.h"
#include "platform/pools.h"
#include "shell/context.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using Column = std::vector<double>;

// Residual sum of squares of y on the columns (dependent columns dropped).
double rss(const std::vector<Column>& cols, const Column& y) {
  std::vector<Column> basis;
  for (Column c : cols) {
    const double original = std::inner_product(c.begin(), c.end(), c.begin(), 0.0);
    for (const Column& q : basis) {
      const double f = std::inner_product(c.begin(), c.end(), q.begin(), 0.0);
      for (std::size_t i = 0; i < c.size(); ++i) c[i] -= f * q[i];
    }
    const double n2 = std::inner_product(c.begin(), c.end(), c.begin(), 0.0);
    if (n2 <= 1e-10 * original) continue;
    for (double& v : c) v /= std::sqrt(n2);
    basis.push_back(c);
  }
  Column r = y;
  for (const Column& q : basis) {
    const double f = std::inner_product(r.begin(), r.end(), q.begin(), 0.0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= f * q[i];
  }
  return std::inner_product(r.begin(), r.end(), r.begin(), 0.0);
}

double fOf(const GroupFit& fit, const LsmCoef& rows) {
  const test::FTest f = test::fTestOf(fit, rows, rows.nRows, 6);
  EXPECT_EQ(f.numDf, rows.nRows);
  return f.F;
}

using test::InferenceTest;

TEST_F(InferenceTest, TypesOneTwoThreeAgainstNestedLeastSquares) {
  test::Design m({{"Intercept", {}, {}, 1}, {"x", {}, {0}, 1}, {"A", {0}, {}, 3}, {"x*A", {0}, {0}, 3}}, false);
  const double xs[] = {0.5, 1.0, 2.0, 3.5, 1.5, 2.5, 4.0, 0.2, 3.0, 2.2, 1.1, 5.0};
  const double ys[] = {3.1, 2.0, 5.2, 7.9, 2.2, 6.3, 9.8, 1.9, 4.4, 6.0, 2.9, 8.1};
  test::Data d;
  Column one, x, a[3], ax[3], sA[2], sAx[2], y;
  for (int i = 0; i < 12; ++i) {
    const int level = i % 3;
    std::vector<double> row = {1, xs[i], 0, 0, 0, 0, 0, 0};
    row[2 + level] = 1;
    row[5 + level] = xs[i];
    d.x.push_back(row);
    d.y.push_back(ys[i]);
    one.push_back(1);
    x.push_back(xs[i]);
    y.push_back(ys[i]);
    for (int l = 0; l < 3; ++l) {
      a[l].push_back(level == l);
      ax[l].push_back(level == l ? xs[i] : 0.0);
    }
    // Sum-to-zero coding: level l against the last level.
    for (int l = 0; l < 2; ++l) {
      const double code = level == l ? 1 : level == 2 ? -1 : 0;
      sA[l].push_back(code);
      sAx[l].push_back(code * xs[i]);
    }
  }
  auto cat = [](std::initializer_list<std::vector<Column>> parts) {
    std::vector<Column> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Column> I{one}, X{x}, A{a[0], a[1], a[2]}, AX{ax[0], ax[1], ax[2]}, SA{sA[0], sA[1]},
      SAX{sAx[0], sAx[1]};
  const double full = rss(cat({I, X, A, AX}), y);
  const double s2 = full / 6;  // N 12 - rank 6
  auto F = [&](const std::vector<Column>& reduced, const std::vector<Column>& larger, double df) {
    return (rss(reduced, y) - rss(larger, y)) / df / s2;
  };
  const struct {
    std::int32_t type, effect;
    double expected;
  } cases[] = {
      {1, 1, F(I, cat({I, X}), 1)},
      {1, 2, F(cat({I, X}), cat({I, X, A}), 2)},
      {1, 3, F(cat({I, X, A}), cat({I, X, A, AX}), 2)},
      // x*A contains x; nothing contains A or x*A.
      {2, 1, F(cat({I, A}), cat({I, A, X}), 1)},
      {2, 2, F(cat({I, X, AX}), cat({I, X, A, AX}), 2)},
      {2, 3, F(cat({I, X, A}), cat({I, X, A, AX}), 2)},
      {3, 1, F(cat({I, SA, SAX}), cat({I, X, SA, SAX}), 1)},
      {3, 2, F(cat({I, X, SAX}), cat({I, X, SA, SAX}), 2)},
      {3, 3, F(cat({I, X, SA}), cat({I, X, SA, SAX}), 2)},
  };
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    ASSERT_EQ(fit.xpx->rank, 6);
    EXPECT_NEAR(fit.sigma2, s2, 1e-10 * s2);
    fit.ddf = QrvMem(&ctx, fit);
    fit.hermite = QrvHermite(fit);
    // Type 2 through its request: X'X swept on its independent columns.
    std::vector<double> xpx(36), state(24), work(8);
    std::vector<char> flags(9);
    HypRequest type2;
    type2.design = &m.design;
    type2.tolerance = 1e-8;
    type2.xpx = xpx.data();
    type2.state = state.data();
    type2.sweepFlags = flags.data();
    type2.work = work.data();
    // Prepared once: each effect's sweeps start from the state the previous effect left.
    ASSERT_EQ(fit.xpx->packedCopy(xpx.data(), 1), kMatrixOk);
    zlevss(2, -1, &type2, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " effect " << c.effect);
      LsmCoef rows;
      if (c.type == 2) {
        rows = zlevss(2, c.effect, &type2, stepPool());
      } else {
        ASSERT_EQ(QrvTest(fit, c.type, c.effect, &rows), 0);
      }
      EXPECT_NEAR(fOf(fit, rows), c.expected, 1e-8 * c.expected);
    }
    // The procedure's own driver, with its own row callbacks, gives the same Type 2 and 3 rows.
    ASSERT_EQ(fit.xpx->packedCopy(xpx.data(), 1), kMatrixOk);
    Qrvzlevss(2, -1, &type2, nullptr);
    const std::size_t p = static_cast<std::size_t>(fit.p);
    for (const auto& c : cases) {
      if (c.type == 1) continue;
      SCOPED_TRACE(testing::Message() << "own driver, type " << c.type << " effect " << c.effect);
      std::vector<double> h(fit.hermite->H, fit.hermite->H + p * p);
      std::vector<std::int32_t> active(fit.hermite->colFlags, fit.hermite->colFlags + p);
      HypRequest type3;
      type3.design = &m.design;
      type3.tolerance = fit.zeta;
      type3.H = h.data();
      type3.colFlags = active.data();
      const LsmCoef rows = Qrvzlevss(c.type, c.effect, c.type == 2 ? &type2 : &type3, stepPool());
      EXPECT_NEAR(fOf(fit, rows), c.expected, 1e-8 * c.expected);
    }
    // QrvTest makes no Type 2 rows: only the request above does.
    LsmCoef none;
    EXPECT_EQ(QrvTest(fit, 2, 2, &none), 0);
    EXPECT_EQ(none.nRows, 0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
