// Small linear models for the inference tests: a hand-made MODEL design (effects with their
// columns, CLASS and continuous variables), dense X and y, and the group's fit built through the
// matrix service: X'X, its factor, the solution and the residual variance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/step.h"
#include "inference/ddf.h"
#include "inference/group_fit.h"
#include "inference/hermite.h"
#include "inference/hyp_rows.h"
#include "inference/line.h"
#include "shell/context.h"
#include "levelize/design.h"
#include "platform/matrix_service.h"
#include "platform/pools.h"
#include "runtime/missing_value.h"
#include "tests/jzesm/service_fixture.h"

namespace qrv::test {

struct EffectSpec {
  std::string name;
  std::vector<std::int32_t> classVars;  // CLASS variable positions
  std::vector<std::int32_t> contVars;   // continuous variable positions
  std::int32_t nColumns;
};

// A MODEL design over effects laid out one after another.
struct Design {
  std::vector<EffectSpec> specs;
  std::vector<EffectRec> effects;
  std::vector<std::vector<char>> names;
  LevContext design{};

  Design(std::vector<EffectSpec> s, bool noInt) : specs(std::move(s)) {
    effects.resize(specs.size());
    names.resize(specs.size());
    std::int32_t col = 0;
    for (std::size_t e = 0; e < specs.size(); ++e) {
      EffectRec& r = effects[e];
      r = EffectRec{};
      names[e].assign(specs[e].name.begin(), specs[e].name.end());
      names[e].push_back('\0');
      r.name = names[e].data();
      r.firstColumn = col;
      r.nColumns = specs[e].nColumns;
      r.nAllClass = static_cast<std::int32_t>(specs[e].classVars.size());
      r.allClass = specs[e].classVars.data();
      r.nCont = static_cast<std::int32_t>(specs[e].contVars.size());
      r.contList = specs[e].contVars.data();
      col += r.nColumns;
    }
    design.nColumns = col;
    design.flags.noIntercept = noInt;
    design.nEffects = static_cast<std::int32_t>(effects.size());
    design.effects = effects.data();
  }
};

// y and the rows of X (p columns each).
struct Data {
  std::vector<double> y;
  std::vector<std::vector<double>> x;
};

class InferenceTest : public ServiceTest {
 protected:
  // Cross products of X (and of X with y) into a new sparse object of order p.
  MatrixObject* crossProducts(const Data& d, std::int64_t p) {
    MatrixObject* obj = nullptr;
    EXPECT_EQ(manager->createSparse(&obj, p), kMatrixOk);
    for (std::int64_t i = 0; i < p; ++i)
      for (std::int64_t j = i; j < p; ++j) {
        double s = 0;
        for (const auto& row : d.x) s += row[i] * row[j];
        if (s != 0 || i == j) { EXPECT_EQ(obj->add(i, j, 1, s), kMatrixOk); }
      }
    EXPECT_EQ(obj->finish(0.0), kMatrixOk);
    return obj;
  }

  // A context over the equations of a model without random effects, within a running step:
  // X'X and C = X'X as they stand before the first solve, X'y, and zeroed solution and inverse
  // diagonal (the vectors live in the caller).
  void bindFixedEquations(QrvContext& ctx, Design& m, const Data& d, std::int64_t p, std::vector<double>& rhs,
                          std::vector<double>& sol, std::vector<double>& diag) {
    ctx.nFixedColumns = p;
    ctx.mmeOrder = p;
    ctx.nUsed = static_cast<std::int64_t>(d.y.size());
    ctx.levRun.design = &m.design;
    ctx.matrixManager = manager;
    ctx.byPool = stepPool();
    ctx.xxMatrix = crossProducts(d, p);
    ctx.mmeMatrix = crossProducts(d, p);
    rhs.assign(static_cast<std::size_t>(p), 0.0);
    for (std::size_t r = 0; r < d.y.size(); ++r)
      for (std::int64_t j = 0; j < p; ++j) rhs[static_cast<std::size_t>(j)] += d.x[r][j] * d.y[r];
    sol.assign(static_cast<std::size_t>(p), 0.0);
    diag.assign(static_cast<std::size_t>(p), 0.0);
    ctx.rhs = rhs.data();
    ctx.solution = sol.data();
    ctx.cInvDiag = diag.data();
  }

  // The fit of a model without random effects, within a running step: C = X'X, unit residual.
  GroupFit fixedFit(Design& m, const Data& d) {
    const std::int64_t p = m.design.nColumns;
    GroupFit fit;
    fit.p = p;
    fit.nUsed = static_cast<std::int64_t>(d.y.size());
    fit.design = &m.design;
    fit.manager = manager;
    fit.byPool = stepPool();
    fit.xpx = crossProducts(d, p);
    EXPECT_EQ(fit.xpx->factor(0), kMatrixOk);
    fit.mme = fit.xpx;
    xy.assign(static_cast<std::size_t>(p), 0.0);
    for (std::size_t r = 0; r < d.y.size(); ++r)
      for (std::int64_t j = 0; j < p; ++j) xy[j] += d.x[r][j] * d.y[r];
    solution.assign(static_cast<std::size_t>(p), 0.0);
    EXPECT_EQ(fit.xpx->solve(xy.data(), solution.data(), 1), kMatrixOk);
    fit.solution = solution.data();
    fit.rhs = xy.data();
    double sse = 0;
    for (std::size_t r = 0; r < d.y.size(); ++r) {
      double e = d.y[r];
      for (std::int64_t j = 0; j < p; ++j) e -= d.x[r][j] * solution[j];
      sse += e * e;
    }
    fit.sigma2 = sse / static_cast<double>(fit.nUsed - fit.xpx->rank);
    fit.unitResidual = true;
    return fit;
  }

  std::vector<double> xy, solution;
};

// Rows of X for a one-way CLASS layout with an intercept: level l of k levels.
inline std::vector<double> oneWayRow(int level, int k) {
  std::vector<double> r(static_cast<std::size_t>(k) + 1, 0.0);
  r[0] = 1;
  r[static_cast<std::size_t>(level) + 1] = 1;
  return r;
}

// 1 + A(2) + B(2) + A*B(4) for cell (a, b).
inline std::vector<double> twoWayRow(int a, int b) {
  std::vector<double> r(9, 0.0);
  r[0] = 1;
  r[1 + a] = 1;
  r[3 + b] = 1;
  r[5 + 2 * a + b] = 1;
  return r;
}

// The F test of a set of rows.
struct FTest {
  double numDf, denDf, F, p;
};

// The F test of rows over the p fixed columns, widened with zeros over the random columns, at the
// fit's residual variance.
inline FTest fTestOf(const GroupFit& fit, const LsmCoef& rows, double numDf, double ddf) {
  const std::int64_t p = fit.p, m = fit.p + fit.q;
  std::vector<double> wide(static_cast<std::size_t>(rows.nRows * m), 0.0);
  for (std::int32_t r = 0; r < rows.nRows; ++r)
    std::copy(rows.rows + r * p, rows.rows + (r + 1) * p, wide.begin() + r * m);
  std::vector<double> lb(8), lcl(36), work(16);
  LineRec line;
  QrvLineInit(fit, &line);
  line.nRows = rows.nRows;
  line.nCols = static_cast<std::int32_t>(m);
  line.L = wide.data();
  line.numDf = numDf;
  line.ddf = ddf;
  line.lb = lb.data();
  line.lcl = lcl.data();
  line.work = work.data();
  QrvLineFill(&line, fit.scale());
  return {line.numDf, line.ddf, line.stat, line.p};
}

// The Type 3 rows of `effect` and their F test on N - rank(X) denominator DF.
inline FTest type3(const GroupFit& fit, std::int32_t effect) {
  LsmCoef rows;
  EXPECT_EQ(QrvTest(fit, 3, effect, &rows), 0);
  return fTestOf(fit, rows, fit.ddf->numDf[effect], static_cast<double>(fit.nUsed - fit.xpx->rank));
}

// Makes the DDF record and the Hermite form of a fit inside a step.
inline void prepare(GroupFit& fit, QrvContext& ctx) {
  fit.ddf = QrvMem(&ctx, fit);
  fit.hermite = QrvHermite(fit);
}

}  // namespace qrv::test
