#include "estimate/gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "estimate/gradient_internal.h"
#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "host/log.h"
#include "mme/equations.h"
#include "mme/mme_fixture.h"
#include "mme/root_form.h"
#include "platform/supervisor.h"
#include "tests/estimate/solved_point.h"

namespace qrv::test {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// Solves the equations built at theta the way an evaluation does and keeps what the gradient
// reads; the -2 restricted log likelihood it is checked against is computed densely from the
// rows, through V = ZGZ' + R, with nothing of the equations.
class Gradient : public SolvedPoint {
 protected:
  // V = ZGZ' + R of the rows at t, in units of the residual variance where it is profiled.
  Matrix denseV(const std::vector<double>& t) {
    const std::vector<double> keep = theta;
    theta = t;
    const std::int64_t n = static_cast<std::int64_t>(obs.size());
    Matrix v = randomPart(denseG());
    const double resid = ctx->noProfile && ctx->repeated == nullptr ? theta.back() : 1.0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const Obs &a = obs[i], &b = obs[j];
        double r = 0;
        if (ctx->repeated == nullptr)
          r = i == j ? resid / a.w : 0.0;
        else if (a.subject == b.subject && a.group == b.group)
          r = rBlock(a.group)[a.position][b.position] / std::sqrt(a.w * b.w);
        v[i][j] += r;
      }
    theta = keep;
    return v;
  }

  // -2 l_R at t (profiled over the residual variance unless NOPROFILE), densely.
  double denseM2LogLike(const std::vector<double>& t) {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns;
    const Matrix x = denseX(), v = denseV(t);
    const Matrix vi = inverse(v);
    Matrix xvx = zeros(p);
    std::vector<double> xvy(p, 0.0), viy(n, 0.0);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) viy[i] += vi[i][j] * obs[j].y;
    double yvy = 0;
    for (std::int64_t i = 0; i < n; ++i) yvy += obs[i].y * viy[i];
    for (std::int64_t a = 0; a < p; ++a) {
      for (std::int64_t i = 0; i < n; ++i) xvy[a] += x[i][a] * viy[i];
      for (std::int64_t b = 0; b < p; ++b)
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j < n; ++j) xvx[a][b] += x[i][a] * vi[i][j] * x[j][b];
    }
    const Matrix xvxi = inverse(xvx);
    double yPy = yvy;
    for (std::int64_t a = 0; a < p; ++a)
      for (std::int64_t b = 0; b < p; ++b) yPy -= xvy[a] * xvxi[a][b] * xvy[b];
    const double dof = static_cast<double>(n - p);
    const double dets = logDet(v) + logDet(xvx);
    if (ctx->noProfile) return dof * kLog2Pi + dets + yPy;
    return dof * (kLog2Pi + std::log(yPy / dof) + 1.0) + dets;
  }

  // Every free parameter's analytic derivative against a central difference.
  void expectGradientMatchesDifferences() {
    const int code = withRows([&] {
      solvePoint();
      ASSERT_EQ(QrvGradient(ctx.get()), 0);
    });
    ASSERT_EQ(code, 0);
    expectDifferences();
  }

  // The gradient stored against central differences of the dense likelihood.
  void expectDifferences() {
    std::int64_t r = 0;
    for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
      if (heldStore[i]) continue;
      const double h = 1e-5 * std::max(1.0, std::fabs(theta[i]));
      std::vector<double> up = theta, down = theta;
      up[i] += h;
      down[i] -= h;
      const double fd = (denseM2LogLike(up) - denseM2LogLike(down)) / (2 * h);
      EXPECT_NEAR(gradStore[r], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << i;
      ++r;
    }
  }

  // The average information y'P V_k P V_l P y of the free parameters, from V alone, with V_k its
  // central differences (exact for V linear or quadratic in a parameter). Profiled: V = s2 H at
  // s2 = y'P_H y / (n - p) with H as denseV gives it, V_k = s2 H_k, V_s2 = H, and the Schur
  // complement of the joint matrix of (parameters, s2) on s2.
  Matrix denseAverageInformation() {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns;
    std::vector<double> y(n);
    for (std::int64_t i = 0; i < n; ++i) y[i] = obs[i].y;
    Matrix ph = projector(denseV(theta));
    // The values of V = s2 H: the parameters, then s2 in the residual's place.
    std::vector<double> values = theta;
    double s2 = 1.0;
    if (!ctx->noProfile) {
      const std::vector<double> py = times(ph, y);
      double yphy = 0;
      for (std::int64_t i = 0; i < n; ++i) yphy += y[i] * py[i];
      values.back() = s2 = yphy / static_cast<double>(n - p);
    }
    for (auto& row : ph)
      for (double& v : row) v /= s2;
    std::vector<std::int64_t> parms;
    for (std::int64_t i = 0; i < ctx->nOptimized; ++i)
      if (!heldStore[i]) parms.push_back(i);
    const auto nf = static_cast<std::int64_t>(parms.size());
    if (!ctx->noProfile) parms.push_back(static_cast<std::int64_t>(values.size()) - 1);
    const Matrix joint = averageInformation(
        [&](const std::vector<double>& t) {
          Matrix v = denseV(t);
          if (!ctx->noProfile)
            for (auto& row : v)
              for (double& x : row) x *= t.back();
          return v;
        },
        ph, y, values, parms);
    const auto nj = static_cast<std::int64_t>(parms.size());
    Matrix out = zeros(nf);
    for (std::int64_t a = 0; a < nf; ++a)
      for (std::int64_t b = 0; b < nf; ++b)
        out[a][b] = joint[a][b] - (nj > nf ? joint[a][nf] * joint[nf][b] / joint[nf][nf] : 0.0);
    return out;
  }
};

struct GCase {
  std::string name;
  StatementDef stmt;
  std::vector<double> parms;  // the structure's, then the residual variance
  bool noProfile;
};

TEST_F(Gradient, GSideEqualsCentralDifferencesForEveryType) {
  const std::vector<GCase> cases{
      {"VC", {kCovVC, 1, {2, 1}, 2, 1}, {0.8, 1.6, 1.0}, false},
      {"VC NOPROFILE", {kCovVC, 1, {2, 1}, 2, 1}, {1.4, 0.6, 2.2}, true},
      {"CS", {kCovCS, 1, {3}, 2, 1}, {1.5, 0.4, 1.0}, false},
      {"CS NOPROFILE", {kCovCS, 1, {3}, 2, 1}, {1.5, 0.4, 1.7}, true},
      {"UN", {kCovUN, kBandFull, {3}, 2, 1}, {1.1, 0.3, 0.9, -0.2, 0.4, 0.8, 1.0}, false},
      {"CHOL NOPROFILE", {kCovCHOL, kBandFull, {3}, 2, 1}, {1.1, -0.2, 0.7, 0.4, 0.1, 0.9, 1.3}, true},
      {"AR(1)", {kCovAR, 1, {3}, 2, 1}, {2.0, 0.6, 1.0}, false},
      {"TOEP(1)", {kCovTOEP, 1, {3}, 2, 1}, {0.8, 1.0}, false},
      {"TOEP(1) NOPROFILE with GROUP=", {kCovTOEP, 1, {3}, 2, 2}, {0.8, 1.9, 1.2}, true},
      {"CSH", {kCovCSH, 1, {3}, 2, 1}, {1.0, 2.0, 0.5, 0.3, 1.0}, false},
      {"UCH", {kCovUCH, 1, {3}, 2, 1}, {0.6, 1.4, 0.9, 0.45, 1.0}, false},
      {"UC", {kCovUC, 1, {3}, 2, 1}, {1.7, -0.2, 1.0}, false},
      {"AR(1) with GROUP=", {kCovAR, 1, {3}, 2, 2}, {2.0, 0.6, 1.0, -0.3, 1.0}, false},
      {"UN(2) of order 3", {kCovUN, 2, {3}, 2, 1}, {1.1, 0.3, 0.9, -0.4, 0.8, 1.0}, false},
      {"CHOL(1) NOPROFILE", {kCovCHOL, 1, {3}, 2, 1}, {1.1, 0.7, 0.9, 1.3}, true},
      {"pedigree", {kCovVC, 1, {14}, 1, 1, kInbredPedigree}, {1.3, 1.0}, false},
      {"pedigree NOPROFILE", {kCovVC, 1, {14}, 1, 1, kInbredPedigree}, {1.3, 0.9}, true},
  };
  for (const GCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = 1;
    layout(2, {c.stmt}, c.parms);
    makeRows(36, 21, true);
    prepare();
    expectGradientMatchesDifferences();
  }
}

// A variance below SINGRES= keeps its derivative, and its terms stay in the residual variance's
// (NOPROFILE): near the boundary the optimizer must see the gradient of its objective. The
// reference is the dense likelihood, differenced across 0 (V stays positive definite there).
TEST_F(Gradient, AVarianceBelowSingresKeepsItsDerivative) {
  for (const bool noProfile : {false, true}) {
    SCOPED_TRACE(noProfile ? "NOPROFILE" : "profiled");
    fresh();
    ctx->singRes = 1.110223024625157e-12;
    ctx->noProfile = noProfile;
    ctx->unitResidual = 1;
    layout(2, {{kCovVC, 1, {3}, 2, 1}, {kCovVC, 1, {2}, 1, 1}}, {4e-13, 0.9, 1.3});
    makeRows(30, 5, false);
    prepare();
    ASSERT_EQ(withRows([&] {
                solvePoint();
                ASSERT_EQ(QrvGradient(ctx.get()), 0);
              }),
              0);
    for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
      const double h = i == 0 ? 1e-7 : 1e-5;
      std::vector<double> up = theta, down = theta;
      up[i] += h;
      down[i] -= h;
      const double fd = (denseM2LogLike(up) - denseM2LogLike(down)) / (2 * h);
      EXPECT_GT(std::fabs(fd), 0.05) << i;
      // The tiny variance's derivative carries the rounding of C^-1 divided by the variance.
      EXPECT_NEAR(gradStore[i], fd, (i == 0 ? 1e-2 : 1e-5) * std::max(1.0, std::fabs(fd))) << "parameter " << i;
    }
  }
}

// Near a singular G block, n_s Q - Q S Q would multiply the rounding of C^- by Q twice: noise of
// order 1 at a condition number of 1e8. The reference differences the dense likelihood, which
// needs no G^-1 and stays defined where a step makes the block slightly indefinite.
TEST_F(Gradient, NearlySingularBlocksEqualCentralDifferences) {
  const RepeatedDef un{kCovUN, 3, 4, 1};
  struct Case {
    std::string name;
    std::vector<StatementDef> stmts;  // the last one's first block is nearly singular
    std::vector<double> parms;        // the structures', then the R side's or the residual variance
    bool noProfile;
    const RepeatedDef* rep = nullptr;
  };
  const std::vector<Case> cases{
      {"CS", {{kCovCS, 1, {3}, 2, 1}}, {1.5e-8, 1.5, 1.0}, false},
      {"CS NOPROFILE", {{kCovCS, 1, {3}, 2, 1}}, {1.2e-8, 1.2, 1.7}, true},
      {"CS NOPROFILE with an R side", {{kCovCS, 1, {3}, 4, 1}}, {1.2e-8, 1.2, 1.0, 0.3, 1.2, -0.2, 0.4, 0.8}, true,
       &un},
      {"CS after a crossed VC", {{kCovVC, 1, {4}, 1, 1}, {kCovCS, 1, {3}, 3, 1}}, {0.7, 2e-8, 1.1, 1.0}, false},
      {"UN", {{kCovUN, kBandFull, {3}, 2, 1}}, {1.1, 0.9, 1e-4, -0.4, 0.3, 0.8, 1.0}, false},
      {"CHOL NOPROFILE", {{kCovCHOL, kBandFull, {3}, 2, 1}}, {1.1, -0.2, 0.7, 0.4, -1.4, 2e-4, 1.3}, true},
      {"AR(1) with GROUP=", {{kCovAR, 1, {3}, 2, 2}}, {2.0, 0.999999, 1.0, -0.3, 1.0}, false},
      {"CSH", {{kCovCSH, 1, {3}, 2, 1}}, {1.0, 2.0, 0.5, 0.999999, 1.0}, false},
      {"UC", {{kCovUC, 1, {3}, 2, 1}}, {1.7, 0.9999999, 1.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = c.rep == nullptr || !c.noProfile;
    layout(2, c.stmts, c.parms, c.rep);
    makeRows(c.rep ? 0 : 36, 21, true);
    prepare();
    if (c.rep) ctx->nOptimized = static_cast<std::int64_t>(c.parms.size());
    ASSERT_EQ(withRows([&] {
                solvePoint();
                EXPECT_TRUE(qrvBlockIllConditioned(specs.back().blockObjects[0]->packedData, specs.back().blockOrder));
              }),
              0);
    expectGradientMatchesDifferences();
  }
}

// A UN or CHOL block whose root has a zero diagonal has no G^-1, nor has a CSH, UCH, UC or AR(1)
// block at a limit of its correlation; in root form the equations C_b = D'BD + I give -2 l_R and
// its gradient all the same. Both are checked against the dense
// likelihood, which needs no G^-1 (central differences across the zero keep V positive definite).
TEST_F(Gradient, RootFormEqualsTheDenseLikelihoodAndItsDifferences) {
  struct Case {
    std::string name;
    std::vector<StatementDef> stmts;  // the last one is in root form
    std::vector<double> parms;
    bool noProfile;
  };
  const std::vector<Case> cases{
      {"UN of a CLASS effect, a zero diagonal", {{kCovUN, kBandFull, {3}, 3, 1}},
       {1.1, 0.3, 0.0, -0.4, 0.3, 0.8, 1.0}, false},
      {"UN of covariates NOPROFILE, two small diagonals",
       {{kCovUN, kBandFull, {1, 1, 1, 1}, 3, 1}},
       {1.1, 0.3, 1e-9, -0.4, 0.3, 0.8, 0.2, -0.5, 0.6, 0.0, 1.3},
       true},
      {"CHOL NOPROFILE", {{kCovCHOL, kBandFull, {1, 1, 1}, 3, 1}}, {1.1, -0.2, 0.7, 0.4, -1.4, 0.0, 1.3}, true},
      {"UN with GROUP=", {{kCovUN, kBandFull, {1, 1}, 3, 2}}, {0.9, 0.5, 0.0, 1.2, -0.3, 0.4, 1.0}, false},
      {"UN(2) of order 3", {{kCovUN, 2, {1, 1, 1}, 3, 1}}, {1.1, 0.3, 0.0, -0.4, 0.8, 1.0}, false},
      {"UN after a crossed VC", {{kCovVC, 1, {4}, 1, 1}, {kCovUN, kBandFull, {1, 1}, 3, 1}},
       {0.7, 1.2, -0.6, 0.0, 1.0}, false},
      {"CSH at a correlation of -1", {{kCovCSH, 1, {1, 1}, 3, 1}}, {1.2, 0.7, -1.0, 1.0}, false},
      {"CSH of 3 columns at -1/2, NOPROFILE", {{kCovCSH, 1, {1, 1, 1}, 3, 1}}, {1.2, 0.7, 0.9, -0.5, 1.3}, true},
      {"AR(1) at 1", {{kCovAR, 1, {1, 1, 1}, 3, 1}}, {0.8, 1.0, 1.0}, false},
      {"UC at 1, NOPROFILE", {{kCovUC, 1, {1, 1}, 3, 1}}, {0.8, 1.0, 1.4}, true},
      {"UCH inside its limits", {{kCovUCH, 1, {1, 1}, 3, 1}}, {0.8, 1.6, 0.3, 1.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = 1;
    layout(2, c.stmts, c.parms);
    makeRows(36, 21, true);
    prepare();
    double m2 = 0;
    ASSERT_EQ(withRows([&] {
                ASSERT_NO_FATAL_FAILURE(solveRootForm());
                m2 = ctx->m2LogLike;
                ASSERT_EQ(QrvGradient(ctx.get()), 0);
              }),
              0);
    EXPECT_NEAR(m2, denseM2LogLike(theta), 1e-9 * std::fabs(m2));
    expectDifferences();
  }
}

struct RCase {
  std::string name;
  RepeatedDef rep;
  bool noProfile;
  std::vector<double> rParms;
};

TEST_F(Gradient, RSideEqualsCentralDifferencesWithWeightAndAMissingPosition) {
  const std::vector<RCase> cases{
      {"VC NOPROFILE", {kCovVC, 3, 4, 1}, true, {1.5}},
      {"AR(1) profiled", {kCovAR, 3, 4, 1}, false, {0.55}},
      {"AR(1) NOPROFILE", {kCovAR, 3, 4, 1}, true, {2.0, 0.5}},
      {"UN", {kCovUN, 3, 4, 1}, true, {1.0, 0.3, 1.2, -0.2, 0.4, 0.8}},
      {"CHOL with GROUP=", {kCovCHOL, 2, 4, 2}, true, {1.0, 0.3, 1.2, 0.7, -0.2, 0.5}},
      {"UN(2) of order 3", {kCovUN, 3, 4, 1, 2}, true, {1.0, 0.3, 1.2, 0.4, 0.8}},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = !c.noProfile;
    std::vector<double> t{1.2, 0.3};  // a CS statement
    t.insert(t.end(), c.rParms.begin(), c.rParms.end());
    if (!c.noProfile) t.push_back(1.0);
    layout(2, {{kCovCS, 1, {2}, 4, 1}}, t, &c.rep);
    makeRows(0, 17, true);
    prepare();
    if (c.noProfile) ctx->nOptimized = static_cast<std::int64_t>(t.size());
    expectGradientMatchesDifferences();
  }
}

TEST_F(Gradient, HeldParametersWriteNothingAndNonPositiveVariancesFail) {
  // CS held entirely, VC's second variance held: the gradient holds VC's first and the residual.
  ctx->noProfile = 1;
  ctx->unitResidual = 1;
  layout(2, {{kCovCS, 1, {2}, 2, 1}, {kCovVC, 1, {1, 2}, 2, 1}}, {1.2, 0.3, 0.9, 1.4, 1.1});
  makeRows(30, 8, false);
  prepare({1, 1, 0, 1, 0});
  expectGradientMatchesDifferences();
  EXPECT_EQ(gradStore[2], 0.0);  // nothing past the two free entries

  // A held VC variance at 0 fails too (12); a free TOEP(1) variance at 0 likewise.
  theta[3] = 0.0;
  EXPECT_EQ(withRows([&] { EXPECT_EQ(QrvGradient(ctx.get()), kGradientNonPositiveVariance); }), 0);
  fresh();
  layout(2, {{kCovTOEP, 1, {2}, 2, 1}}, {0.0, 1.0});
  makeRows(20, 3, false);
  prepare();
  EXPECT_EQ(withRows([&] { EXPECT_EQ(QrvGradient(ctx.get()), kGradientNonPositiveVariance); }), 0);
  // Held, the same TOEP(1) variance is passed over.
  prepare({1, 0});
  EXPECT_EQ(withRows([&] { EXPECT_EQ(QrvGradient(ctx.get()), 0); }), 0);
}


// The average-information matrix of VC models against (h'Wh - X'H) / sigma^2 formed densely:
// predictions from the dense equations, working variates per row, X = C^-1 H.
TEST_F(Gradient, InformationEqualsDenseAverageInformationForVcModels) {
  struct Case {
    std::string name;
    bool noProfile, weighted;
    std::vector<StatementDef> stmts;
    std::vector<double> parms;
  };
  const std::vector<StatementDef> vc{{kCovVC, 1, {2, 1}, 2, 2}, {kCovVC, 1, {3}, 1, 1}};
  const std::vector<StatementDef> animal{{kCovVC, 1, {14}, 1, 1, kInbredPedigree}, {kCovVC, 1, {3}, 1, 1}};
  for (const Case& c : std::vector<Case>{{"profiled", false, false, vc, {0.8, 1.6, 0.5, 1.1, 0.7, 1.3}},
                                         {"NOPROFILE with WEIGHT", true, true, vc, {0.8, 1.6, 0.5, 1.1, 0.7, 1.3}},
                                         {"pedigree NOPROFILE", true, false, animal, {1.4, 0.7, 1.3}},
                                         // Below SINGRES= a variance keeps its working variate.
                                         {"a variance below SINGRES", true, false, vc,
                                          {4e-13, 1.6, 0.5, 1.1, 0.7, 1.3}}}) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->singRes = 1.110223024625157e-12;
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = 1;
    layout(2, c.stmts, c.parms);
    makeRows(40, 9, c.weighted);
    prepare();
    ASSERT_EQ(withRows([&] {
                solvePoint();
                ASSERT_EQ(QrvHessian(ctx.get()), 0);
              }),
              0);
    const std::int64_t p = ctx->nFixedColumns, m = ctx->mmeOrder, nf = ctx->nOptimized;
    // The variance parameter of every random column.
    std::vector<std::int64_t> parmOf(m, -1);
    for (std::size_t s = 0; s < defs.size(); ++s)
      for (std::int64_t subj = 0; subj < defs[s].subjects; ++subj)
        for (std::int64_t g = 0; g < defs[s].groups; ++g)
          for (std::int32_t e = 0; e < static_cast<std::int32_t>(defs[s].effectColumns.size()); ++e)
            for (std::int64_t k = 0; k < defs[s].effectColumns[e]; ++k)
              parmOf[column(s, subj, g, e, k)] = specs[s].firstParm + g * specs[s].nEffects + e;
    const Matrix profiledAi = c.noProfile ? Matrix{} : denseAverageInformation();
    const Reference ref = reference(c.noProfile ? ctx->sigma2 : 1.0);
    const Matrix ci = inverse(ref.m);
    std::vector<double> sol(m, 0.0);
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < m; ++j) sol[i] += ci[i][j] * ref.rhs[j];
    Matrix h(obs.size(), std::vector<double>(nf, 0.0));
    std::vector<std::vector<double>> hh(nf, std::vector<double>(m, 0.0));
    Matrix ai = zeros(nf);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const Obs& o = obs[i];
      double e = o.y;
      for (auto [col, v] : o.entries) {
        e -= v * sol[col];
        if (col >= p) h[i][parmOf[col]] += v * sol[col] / theta[parmOf[col]];
      }
      if (c.noProfile) h[i][nf - 1] = e / ctx->sigma2;
      for (auto [col, v] : o.entries)
        for (std::int64_t k = 0; k < nf; ++k) hh[k][col] += o.w * h[i][k] * v;
      for (std::int64_t k = 0; k < nf; ++k)
        for (std::int64_t l = 0; l < nf; ++l) ai[k][l] += o.w * h[i][k] * h[i][l];
    }
    for (std::int64_t k = 0; k < nf; ++k)
      for (std::int64_t l = 0; l <= k; ++l) {
        double xh = 0;
        for (std::int64_t a = 0; a < m; ++a)
          for (std::int64_t b = 0; b < m; ++b) xh += ci[a][b] * hh[k][b] * hh[l][a];
        double want = (ai[k][l] - xh) / ctx->sigma2;
        if (!c.noProfile) want = profiledAi[k][l];
        EXPECT_NEAR(infoStore[k * (k + 1) / 2 + l], want, 1e-9 * (1 + std::fabs(want))) << k << "," << l;
      }
  }
}

// Beside VC variances, the parameters of an R side take variates D R^-1 e over each block's rows,
// whose positions may be missing or out of order, with weights, under GROUP= and profiled.
TEST_F(Gradient, InformationEqualsDenseAverageInformationWithAnRSide) {
  struct Case {
    std::string name;
    RepeatedDef rep;
    bool noProfile;
    std::vector<StatementDef> stmts;
    std::vector<double> parms;  // the G side's, the R side's, then a profiled residual variance
    std::vector<std::int16_t> held;
  };
  const std::vector<StatementDef> intercept{{kCovVC, 1, {1}, 4, 1}};
  const std::vector<StatementDef> two{{kCovVC, 1, {2, 1}, 3, 1}};
  const std::vector<Case> cases{
      {"UN beside a random intercept", {kCovUN, 3, 4, 1}, true, intercept, {0.7, 1.0, 0.3, 1.2, -0.2, 0.4, 0.8}, {}},
      {"UN(2) of order 3 beside two variances", {kCovUN, 3, 4, 1, 2}, true, two, {0.6, 0.9, 1.0, 0.3, 1.2, 0.4, 0.8}, {}},
      {"AR(1) profiled", {kCovAR, 3, 4, 1}, false, intercept, {0.6, 0.55, 1.0}, {}},
      {"AR(1) NOPROFILE", {kCovAR, 3, 4, 1}, true, intercept, {0.7, 2.0, 0.5}, {}},
      {"AR(1) NOPROFILE, the variance held", {kCovAR, 3, 4, 1}, true, intercept, {0.7, 2.0, -0.4}, {0, 1}},
      {"VC with GROUP=", {kCovVC, 3, 4, 2}, true, intercept, {0.7, 1.5, 0.6}, {}},
      {"CHOL with GROUP=", {kCovCHOL, 2, 4, 2}, true, two, {0.6, 0.9, 1.0, 0.3, 1.2, 0.7, -0.2, 0.5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = !c.noProfile;
    layout(2, c.stmts, c.parms, &c.rep);
    makeRows(0, 23, true);
    prepare(c.held);
    if (c.noProfile) ctx->nOptimized = static_cast<std::int64_t>(c.parms.size());
    ASSERT_EQ(withRows([&] {
                solvePoint();
                ASSERT_EQ(QrvHessian(ctx.get()), 0);
              }),
              0);
    const Matrix want = denseAverageInformation();
    const auto nf = static_cast<std::int64_t>(want.size());
    for (std::int64_t k = 0; k < nf; ++k)
      for (std::int64_t l = 0; l <= k; ++l)
        EXPECT_NEAR(infoStore[k * (k + 1) / 2 + l], want[k][l], 1e-7 * (1 + std::fabs(want[k][l]))) << k << "," << l;
  }
}

TEST_F(Gradient, InformationFailsOnANonPositiveFreeVarianceAndIsZeroWithoutRows) {
  ctx->noProfile = 1;
  ctx->unitResidual = 1;
  layout(2, {{kCovVC, 1, {2}, 2, 1}}, {0.9, 1.2});
  makeRows(20, 4, false);
  prepare();
  ASSERT_EQ(withRows([&] {
              solvePoint();
              theta[0] = -0.1;
              EXPECT_EQ(QrvHessian(ctx.get()), kHessianNonPositiveVariance);
              // Held, the variance has no variate; without rows the matrix is zero.
              heldStore[0] = 1;
              ctx->nUtilRows = 0;
              infoStore.assign(infoStore.size(), 7.0);
              EXPECT_EQ(QrvHessian(ctx.get()), 0);
            }),
            0);
  EXPECT_EQ(infoStore[0], 0.0);
}

TEST_F(Gradient, TraceNotesNameTheIterationOnlyWhileTheOptimizerRuns) {
  ctx->logNote = 1;
  ctx->noProfile = 1;
  ctx->unitResidual = 1;
  layout(2, {{kCovVC, 1, {2}, 2, 1}}, {0.9, 1.2});
  makeRows(12, 2, false);
  prepare();
  OptimStatus status;
  status.iteration = 6;
  LogCapture log;
  ASSERT_EQ(withRows([&] {
              solvePoint();
              QrvGradient(ctx.get());
              QrvHessian(ctx.get());
              EXPECT_TRUE(log.has(856, 824));
              EXPECT_FALSE(log.has(856, 823));
              ctx->optimStatus = &status;
              status.running = 1;
              QrvGradient(ctx.get());
              QrvHessian(ctx.get());
            }),
            0);
  EXPECT_EQ(log.find(856, 807).inserts, (std::vector<std::string>{"7"}));
  EXPECT_EQ(log.find(856, 823).inserts, (std::vector<std::string>{"7"}));
  // Without UTDATA the information matrix ends the step.
  ctx->utilFiles = nullptr;
  EXPECT_EQ(runStep([&] { QrvHessian(ctx.get()); }), 1012);
  EXPECT_TRUE(log.has(856, 6));
}

}  // namespace
}  // namespace qrv::test
