/*
 * Checks the mixed model equations, the G and R block inverses, their log determinants and ranks,
 * and the fixed cross-products against values worked out densely or by hand. A test sets the
 * context flags, calls layout for the statements and theta, then makeRows for the observations,
 * and makes the calls inside withRows or runStep, whose result is the step's exit code. The
 * routines leave their results in the shared ctx, specs, parmMap and blocks, which the
 * expectations then read. Loops over covariance types call fresh before the next layout, so one
 * case does not build on another. Two kinds of failure are told apart: a step ended with code
 * 1012, and a returned kQrvPointRejected that lets the step go on.
 */
#include "mme/equations.h"

#include <gtest/gtest.h>

#include <string>

#include "host/log.h"
#include "host/step.h"
#include "estimate/optim_status.h"
#include "mme/mme_fixture.h"
#include "platform/supervisor.h"

namespace qrv::test {
namespace {

// The parameters of GROUP level 0 only; thetaOf derives level 1 and the entries that follow.
struct TypeCase {
  std::string name;
  StatementDef stmt;
  std::vector<double> parms;  // one block's parameters; GROUP level 1 scales the variances
};

// Two GROUP levels, three subjects, WEIGHT. Level 1 takes other parameters than level 0.
std::vector<TypeCase> typeCases() {
  // After the type and band come the columns per effect, the subjects and the GROUP levels. The
  // parameter count must fit the type: VC takes one per effect, CSH and UCH one per column plus a
  // correlation, UN and CHOL n(n+1)/2, so 6 for the three columns of CHOL.
  return {
      {"VC", {kCovVC, 1, {2, 1}, 3, 2}, {2.0, 0.5}},
      {"CS", {kCovCS, 1, {3}, 3, 2}, {1.5, 0.4}},
      {"UN", {kCovUN, kBandFull, {2}, 3, 2}, {1.2, 0.3, 0.9}},
      {"AR(1)", {kCovAR, 1, {3}, 3, 2}, {2.0, 0.6}},
      {"TOEP(1)", {kCovTOEP, 1, {2}, 3, 2}, {0.8}},
      {"CSH", {kCovCSH, 1, {3}, 3, 2}, {1.0, 2.0, 0.5, 0.3}},
      {"CHOL", {kCovCHOL, kBandFull, {3}, 3, 2}, {1.1, -0.2, 0.7, 0.4, 0.1, 0.9}},
      {"UC", {kCovUC, 1, {3}, 3, 2}, {1.7, -0.2}},
      {"UCH", {kCovUCH, 1, {2}, 3, 2}, {0.6, 1.4, 0.45}},
      // One column: one parameter per block, so level 1 reads its own variance.
      {"CSH of one column", {kCovCSH, 1, {1}, 3, 2}, {1.3}},
  };
}

// theta for the case: level 0 as given, level 1 with variances doubled (root entries scaled by
// sqrt 2, correlations kept), then a second VC statement and the residual.
std::vector<double> thetaOf(const TypeCase& c) {
  std::vector<double> t = c.parms;
  std::vector<double> second = c.parms;
  const std::int32_t type = c.stmt.type;
  for (std::size_t i = 0; i < second.size(); ++i) {
    // The correlation is the second parameter of AR and UC but the last of CSH and UCH. The test i
    // > 0 matters for one column, where the last parameter is also the first and is a variance:
    // {1.3} becomes {2.6}, while {1, 2, 0.5, 0.3} becomes {2, 4, 1, 0.3}.
    const bool correlation = (type == kCovAR || type == kCovUC) ? i == 1
                             : (type == kCovCSH || type == kCovUCH) ? i > 0 && i + 1 == second.size()
                                                                      : false;
    // These parameters are entries of a root L with G = L L', so a factor of sqrt 2 on L doubles
    // G. Doubling L itself would multiply G by 4.
    if (type == kCovUN || type == kCovCHOL)
      second[i] *= std::sqrt(2.0);
    else if (!correlation)
      second[i] *= 2.0;
  }
  // The order is that of the statements, with the residual last. For the first case theta is {2,
  // 0.5, 4, 1, 0.7, 1}.
  t.insert(t.end(), second.begin(), second.end());
  t.push_back(0.7);  // a VC statement of one effect
  t.push_back(1.0);  // residual
  return t;
}

class Equations : public MmeFixture {};

TEST_F(Equations, ActiveColumnBuildEqualsDenseEquationsForEveryRandomType) {
  for (const TypeCase& c : typeCases()) {
    SCOPED_TRACE(c.name);
    fresh();
    layout(3, {c.stmt, {kCovVC, 1, {4}, 1, 1}}, thetaOf(c));
    makeRows(40, 11, true);
    // A fatal assertion in the lambda leaves only the lambda, so the exit code is kept and
    // asserted outside it.
    const int code = withRows([&] {
      ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeActiveColumns), 0);
      expectEquations(reference());
      // With every block of full rank the full-rank build is the same.
      ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeFullRankG), 0);
    });
    ASSERT_EQ(code, 0);
    // This comparison covers the full-rank build, the last one made in the step.
    expectEquations(reference());
    double sumLog = 0;
    for (const Obs& o : obs) sumLog += std::log(o.w);
    EXPECT_NEAR(ctx->sumLogWeights, sumLog, 1e-12);
    // log|G| and rank: every block once per subject.
    const Matrix g = denseG();
    EXPECT_NEAR(ctx->logDetG, logDet(g), 1e-10);
    // Full rank means one per random column. In the first case the statement has 3 columns x 2
    // levels x 3 subjects = 18, and the second statement brings the total to 22.
    EXPECT_EQ(ctx->rankG, ctx->nRandomColumns);
    EXPECT_EQ(specs[0].statementRankG, specs[0].statementColumns);
  }
}

TEST_F(Equations, PatternBuildThenUpdateEqualsFreshBuildAndIsIdempotent) {
  for (const TypeCase& c : typeCases()) {
    SCOPED_TRACE(c.name);
    fresh();
    layout(3, {c.stmt, {kCovVC, 1, {4}, 1, 1}}, thetaOf(c));
    makeRows(40, 5, true);
    const int code = withRows([&] {
      ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmePattern), 0);
      const std::int64_t pattern = ctx->mmeMatrix->nnz;
      // The pattern is built once; a refresh then needs the G inverse first and the update after
      // it. The second round with unchanged theta would show any term that was added twice instead
      // of replaced.
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(QrvBuildGinv(ctx.get(), 1), 0);
        ASSERT_EQ(QrvUpdateMMEq(ctx.get()), 0);
        EXPECT_EQ(ctx->mmeMatrix->stateWord, kMatrixStateChangedInPlace);
        EXPECT_EQ(ctx->mmeMatrix->nnz, pattern);
        expectEquations(reference());
      }
    });
    ASSERT_EQ(code, 0);
    // The VC columns map to their variance, restarting for every subject.
    const RandomSpec& vc = specs[1];
    // In the first case firstParm is 4, behind two levels of two variances.
    for (std::int64_t k = 0; k < vc.statementColumns; ++k) EXPECT_EQ(parmMap[vc.firstRandomColumn + k], vc.firstParm);
  }
}

// The animal effect: the equations carry A^-1 / variance on the pedigree's positions, in the
// active build and in the in-place refresh of the pattern build alike, and log|G| holds log|A|.
TEST_F(Equations, PedigreeEffectAddsTheScaledRelationshipInverse) {
  // One column per animal, so the effect's width must equal the pedigree's length.
  const std::int64_t animals = static_cast<std::int64_t>(kInbredPedigree.size());
  layout(3, {{kCovVC, 1, {static_cast<std::int32_t>(animals)}, 1, 1, kInbredPedigree}, {kCovVC, 1, {4}, 1, 1}},
         {1.7, 0.7, 1.0});
  makeRows(40, 11, true);
  const int code = withRows([&] {
    ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeActiveColumns), 0);
    expectEquations(reference());
    EXPECT_NEAR(ctx->logDetG, logDet(denseG()), 1e-10);
    ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmePattern), 0);
    const std::int64_t pattern = ctx->mmeMatrix->nnz;
    // Only theta[0] changes between refreshes, and the pattern must stay the same size. The
    // repeated 2.5 checks that a refresh at the same point changes nothing.
    for (double variance : {0.6, 2.5, 2.5}) {
      theta[0] = variance;
      ASSERT_EQ(QrvBuildGinv(ctx.get(), 1), 0);
      ASSERT_EQ(QrvUpdateMMEq(ctx.get()), 0);
      EXPECT_EQ(ctx->mmeMatrix->nnz, pattern);
      expectEquations(reference());
    }
  });
  ASSERT_EQ(code, 0);
  // theta[0] is still 2.5, the last value of the loop, so this log determinant differs from the
  // one checked after the first build.
  EXPECT_NEAR(ctx->logDetG, logDet(denseG()), 1e-10);
  EXPECT_EQ(ctx->rankG, ctx->nRandomColumns);
  // Every animal's column maps to the variance (the information matrix reads it).
  for (std::int64_t k = 0; k < animals; ++k) EXPECT_EQ(parmMap[k], 0);
  EXPECT_EQ(parmMap[animals], 1);
}

TEST_F(Equations, VcColumnsMapToTheirVarianceForEverySubjectAndLevel) {
  // Two levels of two effects give four variances, then the residual. Effect 0 of level 1 is
  // parameter 2, so its two columns both map to 2.
  layout(1, {{kCovVC, 1, {2, 1}, 2, 2}}, {1, 2, 3, 4, 1});
  makeRows(10, 3, false);
  ASSERT_EQ(withRows([&] {
              QrvSetUpMMEq(ctx.get(), kMmePattern);
            }),
            0);
  // Per subject: level 0 effect 0 (2 columns), effect 1; level 1 likewise.
  EXPECT_EQ(parmMap, (std::vector<std::int64_t>{0, 0, 1, 2, 2, 3, 0, 0, 1, 2, 2, 3}));
}

TEST_F(Equations, ZeroVarianceLeavesItsColumnsOutOfTheActiveBuild) {
  layout(2, {{kCovVC, 1, {3}, 2, 1}, {kCovVC, 1, {2}, 1, 1}}, {0.0, 1.5, 1.0});
  makeRows(30, 9, true);
  ASSERT_EQ(withRows([&] {
              ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeActiveColumns), 0);
            }),
            0);
  const std::int64_t p = 2;
  // The first statement has 3 columns x 2 subjects, which puts it in columns 2 to 7, right after
  // the two fixed ones. With variance 0 there is no 1/variance to add, so these rows and
  // right-hand sides are zero.
  for (std::int64_t c = p; c < p + 6; ++c) {
    EXPECT_EQ(ctx->rhs[c], 0.0);
    for (std::int64_t j = 0; j < ctx->mmeOrder; ++j) {
      // Starts at -1 so that a get that stored nothing would fail the comparison with 0.
      double v = -1;
      ctx->mmeMatrix->get(c, j, &v);
      EXPECT_EQ(v, 0.0) << c << "," << j;
    }
  }
  // Only the two columns of the second statement count.
  EXPECT_EQ(ctx->rankG, 2);
  // The active statement keeps its Z'WZ + 1/variance.
  double zwz = 0.0;
  // Column p + 6 = 8 is the first one of the second statement.
  for (const Obs& o : obs)
    for (auto [c, x] : o.entries)
      if (c == p + 6) zwz += o.w * x * x;
  double v = 0;
  ctx->mmeMatrix->get(p + 6, p + 6, &v);
  EXPECT_NEAR(v, zwz + 1.0 / 1.5, 1e-10);
}

TEST_F(Equations, FixedCrossProductsWeightedAndNot) {
  layout(4, {{kCovVC, 1, {3}, 1, 1}}, {1.0, 1.0});
  makeRows(25, 21, true);
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    ASSERT_EQ(withRows([&] {
                ASSERT_EQ((weighted ? QrvBuildXWX : QrvBuildXX)(ctx.get()), 0);
              }),
              0);
    Matrix xx = zeros(4);
    for (const Obs& o : obs)
      for (auto [i, vi] : o.entries)
        for (auto [j, vj] : o.entries)
          if (i < 4 && j < 4) xx[i][j] += (weighted ? o.w : 1.0) * vi * vj;
    // Only the upper triangle is read from the stored matrix.
    for (std::int64_t i = 0; i < 4; ++i)
      for (std::int64_t j = i; j < 4; ++j) {
        double v = 0;
        ctx->xxMatrix->get(i, j, &v);
        EXPECT_NEAR(v, xx[i][j], 1e-12);
      }
    // Both rounds use the same xxMatrix, so it is reset to order 4 before the weighted build.
    ctx->xxMatrix->reset(4, 4);
  }
}

TEST_F(Equations, NoprofileWithUnitResidualScalesTheGInverseBySigma2) {
  ctx->noProfile = 1;
  ctx->unitResidual = 1;
  // Equals the last entry of theta. With R = sigma2 I, multiplying the equations by sigma2 leaves
  // the cross-products unscaled and turns the G inverse into 2.5 times itself, the factor handed
  // to reference below.
  ctx->sigma2 = 2.5;
  layout(2, {{kCovCS, 1, {3}, 2, 1}}, {1.0, 0.3, 2.5});
  makeRows(20, 4, false);
  ASSERT_EQ(withRows([&] {
              ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeActiveColumns), 0);
            }),
            0);
  expectEquations(reference(2.5));
}

// rParms leaves out a profiled residual variance: AR(1) lists only its correlation, AR(1) with
// NOPROFILE a variance and a correlation per GROUP level.
struct RCase {
  std::string name;
  RepeatedDef rep;
  bool noProfile;
  std::vector<double> rParms;
};

TEST_F(Equations, RSideBuildEqualsDenseEquationsForEveryRepeatedType) {
  // The repeated definition gives the type, the positions per block, the subjects and the GROUP
  // levels. UN with 3 positions therefore has 6 parameters, and CHOL with 2 positions has 3 for
  // each of two levels.
  const std::vector<RCase> cases{
      {"VC", {kCovVC, 3, 4, 1}, false, {}},
      {"VC with GROUP= NOPROFILE", {kCovVC, 3, 4, 2}, true, {1.5, 0.5}},
      {"AR(1)", {kCovAR, 3, 4, 1}, false, {0.55}},
      {"AR(1) NOPROFILE with GROUP=", {kCovAR, 3, 4, 2}, true, {2.0, 0.5, 1.0, -0.3}},
      {"UN", {kCovUN, 3, 4, 1}, true, {1.0, 0.3, 1.2, -0.2, 0.4, 0.8}},
      {"CHOL with GROUP=", {kCovCHOL, 2, 4, 2}, true, {1.0, 0.3, 1.2, 0.7, -0.2, 0.5}},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = !c.noProfile;
    ctx->gPositiveDefinite = 1;
    std::vector<double> t{1.2, 0.3};  // CS statement
    t.insert(t.end(), c.rParms.begin(), c.rParms.end());
    // Without NOPROFILE theta ends with the residual, so AR(1) gives {1.2, 0.3, 0.55, 1.0}. With
    // NOPROFILE the R parameters already hold the variances and nothing follows them.
    if (!c.noProfile) t.push_back(1.0);
    layout(2, {{kCovCS, 1, {2}, 4, 1}}, t, &c.rep);
    makeRows(0, 17, true);
    ASSERT_EQ(withRows([&] {
                ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmeRSide), 0);
              }),
              0);
    const Reference ref = reference();
    expectEquations(ref);
    EXPECT_NEAR(ctx->yy, ref.yRy, 1e-9 * ref.yRy);
    EXPECT_NEAR(ctx->logDetR, ref.logDetR, 1e-10);
    // The subject with a missing position contributes the rank of its (d-1)-order block.
    EXPECT_EQ(ctx->rankR, ref.rankR);
    // The R blocks have full rank, so an observation adds exactly one.
    EXPECT_EQ(ctx->rankR, static_cast<std::int64_t>(obs.size()));
    EXPECT_EQ(ctx->rSideBuilt, 1);
  }
}

TEST_F(Equations, RepeatedPositionWithinABlockEndsTheStep) {
  ctx->noProfile = 0;
  ctx->unitResidual = 1;
  ctx->gPositiveDefinite = 1;
  const RepeatedDef rep{kCovVC, 3, 2, 1};
  layout(1, {}, {1.0}, &rep);
  makeRows(0, 1, false);
  // Must stand between makeRows, which fills obs, and withRows, which runs the step on them.
  obs[1].position = obs[0].position;  // subject 0 has positions 0, 0, 2
  LogCapture log;
  EXPECT_EQ(withRows([&] {
              QrvSetUpWRWG(ctx.get());
            }),
            1012);
  EXPECT_TRUE(log.has(856, 62));
}

TEST_F(Equations, SingularGWithTheFlagEndsTheStepWithoutItTheRankDrops) {
  // The zero variance belongs to the first effect, two columns in each of four subjects.
  layout(1, {{kCovVC, 1, {2, 3}, 4, 1}}, {0.0, 2.0, 1.0});
  makeRows(10, 2, false);
  {
    LogCapture log;
    // With flag 1 the singular block ends the step inside the call, so xexit(0) is not reached and
    // the code is 1012.
    EXPECT_EQ(runStep([&] {
                QrvBuildGinv(ctx.get(), 1);
                xexit(0);
              }),
              1012);
    EXPECT_TRUE(log.has(856, 106));
  }
  LogCapture log;
  ASSERT_EQ(runStep([&] {
              EXPECT_EQ(QrvBuildGinv(ctx.get(), 0), 0);
              xexit(0);
            }),
            0);
  EXPECT_FALSE(log.has(856, 106));
  // Of 20 columns the 8 with variance 0 drop out. The other 12 have variance 2, so log|G| is 12
  // log 2, about 8.32.
  EXPECT_EQ(ctx->rankG, 4 * 3);
  EXPECT_NEAR(ctx->logDetG, 4 * 3 * std::log(2.0), 1e-12);
  EXPECT_EQ(specs[0].statementRankG, 12);
}

TEST_F(Equations, IndefiniteBlocksRejectThePointInsteadOfEndingTheStep) {
  struct Case {
    std::string name;
    StatementDef stmt;
    std::vector<double> parms;
  };
  // Unlike TypeCase, parms is the whole theta with the residual last. The CS block has the
  // eigenvalue 1 + 3 (-0.5) = -0.5, and AR(1) has 1 - 1.02^2 < 0, so neither is a covariance
  // matrix.
  const std::vector<Case> cases{
      {"negative VC variance", {kCovVC, 1, {2}, 2, 1}, {-0.5, 1.0}},
      {"CS covariance below -variance/n", {kCovCS, 1, {3}, 2, 1}, {1.0, -0.5, 1.0}},
      {"AR(1) correlation above 1", {kCovAR, 1, {3}, 2, 1}, {1.0, 1.02, 1.0}},
      {"CSH negative variance", {kCovCSH, 1, {2}, 2, 1}, {-1.0, 1.0, 0.2, 1.0}},
      {"UN root that is not a number", {kCovUN, kBandFull, {2}, 2, 1}, {1.0, missingValue(), 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    layout(1, {c.stmt}, c.parms);
    makeRows(10, 2, false);
    LogCapture log;
    ASSERT_EQ(runStep([&] {
                EXPECT_EQ(QrvBuildGinv(ctx.get(), 1), kQrvPointRejected);
                // The G inverse needs no rows, but the equations do. runStep is used directly
                // here, so the rows are written by hand before the build.
                writeRows();
                EXPECT_EQ(QrvSetUpMMEq(ctx.get(), kMmeActiveColumns), kQrvPointRejected);
                xexit(0);
              }),
              0);
    // A rejected point leaves the log determinant missing and writes no message, while the step
    // itself still ends with 0.
    EXPECT_TRUE(isMissing(ctx->logDetG));
    EXPECT_TRUE(log.messages().empty());
  }
  // An R block with a correlation out of range likewise.
  fresh();
  ctx->noProfile = 1;
  ctx->gPositiveDefinite = 1;
  const RepeatedDef rep{kCovAR, 3, 2, 1};
  // NOPROFILE, so theta is just variance and correlation with no residual; 1 - 1.05^2 is negative.
  layout(1, {}, {1.0, -1.05}, &rep);
  makeRows(0, 1, false);
  ASSERT_EQ(withRows([&] {
              EXPECT_EQ(QrvSetUpWRWG(ctx.get()), kQrvPointRejected);
            }),
            0);
  EXPECT_TRUE(isMissing(ctx->logDetR));
}

// A root with negative entries, read as a symmetric matrix indefinite, still gives G = L L'.
TEST_F(Equations, AnyRootGivesASemidefiniteG) {
  // L = [[-1, 0], [2, 3]] gives G = [[1, -2], [-2, 13]] with determinant 9. The same numbers read
  // as the symmetric [[-1, 2], [2, 3]] have determinant -7.
  layout(1, {{kCovUN, kBandFull, {2}, 3, 1}}, {-1.0, 2.0, 3.0, 1.0});
  ASSERT_EQ(runStep([&] {
              EXPECT_EQ(QrvBuildGinv(ctx.get(), 1), 0);
              xexit(0);
            }),
            0);
  // |L L'| = (L00 L11)^2 = 9 per subject.
  EXPECT_NEAR(ctx->logDetG, 3 * std::log(9.0), 1e-12);
  EXPECT_EQ(ctx->rankG, 6);
  // The first stored block holds the inverse of G, here [[13, 2], [2, 1]] / 9.
  const Matrix ginv = inverse(gBlock(kCovUN, kBandFull, 2, {2}, theta.data()));
  for (std::int64_t i = 0; i < 2; ++i)
    for (std::int64_t j = 0; j < 2; ++j) {
      double v = 0;
      blocks[0][0]->get(i, j, &v);
      EXPECT_NEAR(v, ginv[i][j], 1e-12);
    }
}

TEST_F(Equations, RBlockInversesSumOverSubjects) {
  ctx->noProfile = 1;
  const RepeatedDef rep{kCovAR, 3, 5, 2};
  layout(1, {}, {2.0, 0.5, 1.0, 0.2}, &rep);
  ASSERT_EQ(runStep([&] {
              ASSERT_EQ(QrvBuildRinv(ctx.get()), 0);
              xexit(0);
            }),
            0);
  // No rows are made in this test: the rank follows from the layout, 5 subjects x 2 levels x 3
  // positions = 30.
  EXPECT_EQ(ctx->rankR, 5 * 2 * 3);
  // By the AR(1) determinant v^3 (1 - r^2)^2 the blocks give 8 x 0.75^2 = 4.5 and 0.96^2 = 0.9216.
  EXPECT_NEAR(ctx->logDetR, 5 * (logDet(rBlock(0)) + logDet(rBlock(1))), 1e-12);
}

TEST_F(Equations, TraceNotesAndAMissingUtilityFile) {
  ctx->logNote = 1;
  layout(2, {{kCovCS, 1, {2}, 2, 1}}, {1.0, 0.2, 1.0});
  makeRows(6, 1, false);
  OptimStatus status;
  status.running = 1;
  status.iteration = 4;
  LogCapture log;
  ASSERT_EQ(withRows([&] {
              QrvSetUpMMEq(ctx.get(), kMmePattern);
              QrvBuildGinv(ctx.get(), 1);
              QrvUpdateMMEq(ctx.get());
              // The first update ran without a status and this one runs with it, so both paths are
              // taken. The status must outlive the calls, as ctx keeps only its address.
              ctx->optimStatus = &status;
              QrvUpdateMMEq(ctx.get());
            }),
            0);
  EXPECT_TRUE(log.has(856, 805));
  EXPECT_TRUE(log.has(856, 822));
  // The note shows the stored iteration plus one, 4 + 1.
  EXPECT_EQ(log.find(856, 821).inserts, (std::vector<std::string>{"5"}));

  ctx->utilFiles = nullptr;
  // No xexit here: the call itself ends the step with 1012 when there are fixed columns to read
  // but no utility files.
  EXPECT_EQ(runStep([&] { QrvBuildXX(ctx.get()); }), 1012);
  EXPECT_TRUE(log.has(856, 6));
  // Without fixed columns there is nothing to read.
  ctx->nFixedColumns = 0;
  // utilFiles is still null, so a result of 0 shows that the column count is looked at before the
  // files are needed.
  EXPECT_EQ(runStep([&] {
              EXPECT_EQ(QrvBuildXX(ctx.get()), 0);
              xexit(0);
            }),
            0);
}

}  // namespace
}  // namespace qrv::test
