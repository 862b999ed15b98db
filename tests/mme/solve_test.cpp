// The direct solve and the -2 restricted log likelihood of steps that went through the parser,
// the BY-group set-up and the data pass, against values computed independently: by hand, by a
// dense evaluation of the likelihood, and the REML fits of other packages at their estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "host/jzesm/manager.h"
#include "mme/data_pass.h"
#include "mme/equations.h"
#include "mme/solve.h"
#include "runtime/missing_value.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

constexpr const char* kOneWay =
    "y,g\n"
    "1,1\n2,1\n3,1\n"
    "4,2\n5,2\n6,2\n"
    "2,3\n3,3\n4,3\n"
    "6,4\n7,4\n8,4\n";

// What the tests read of a group after its step has ended.
struct Seen {
  double sse, yPy, errorDF, modelSS, modelDF, sigma2, m2LogLike;
  std::int64_t rankC;
  static Seen of(const QrvContext& c) { return {c.sse, c.yPy, c.errorDF, c.modelSS, c.modelDF, c.sigma2, c.m2LogLike, c.rankC}; }
};

class DirectSolve : public ByGroupSetUp {
 protected:
  // Builds the equations of the step's one BY group with the G parameters (on the scale of the
  // equations) and the residual variance, solves them with QrvBLUP and hands the context to
  // `check`.
  int solveGroup(const std::string& program, const std::vector<double>& gParms, double sigma2, std::int64_t rankX,
                 const std::function<void(QrvContext&)>& check, std::int32_t heldCount = 0) {
    return runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      for (std::size_t i = 0; i < gParms.size(); ++i) ctx.theta[i] = gParms[i];
      ctx.sigma2 = sigma2;
      ctx.rankX = rankX;
      ctx.heldCount = heldCount;
      ASSERT_EQ(QrvSetUpMMEq(&ctx, ctx.repeated ? kMmeRSide : kMmeActiveColumns), 0);
      ASSERT_EQ(QrvBLUP(&ctx), 0);
      // As the fit's end does: the solution for the response as read.
      QrvUnshiftSolution(&ctx);
      check(ctx);
    });
  }
};

// The balanced one-way layout at sigma2_a = 13.75/3, sigma2_e = 1, and the same ratio at
// sigma2_e = 2: profiled (G of ratios, sigma2 put back) and NOPROFILE (G absolute, G^- scaled by
// sigma2) give the dense value (n-p) log 2 pi + log|V| + log|X'V^-1X| + r'V^-1 r.
TEST_F(DirectSolve, OneWayLikelihoodProfiledAndNoProfile) {
  writeFile("f.csv", kOneWay);
  const double ratio = 13.75 / 3.0;
  struct Case {
    const char* options;
    double scale;  // sigma2_e
    bool absolute;
    double want;
  } cases[] = {
      {"", 1.0, false, 41.775283628648296},
      {"noprofile", 1.0, true, 41.775283628648296},
      {"", 2.0, false, 43.8999026148077},
      {"noprofile", 2.0, true, 43.8999026148077},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " sigma2 " + std::to_string(c.scale));
    double m2 = 0, yPy = 0;
    std::vector<double> solution;
    EXPECT_EQ(solveGroup(std::string("quorvel data=f ") + c.options + "; class g; model y = ; random g;",
                         {c.absolute ? ratio * c.scale : ratio}, c.scale, 1,
                         [&](QrvContext& ctx) {
                           EXPECT_EQ(ctx.noProfile, c.absolute ? 1 : 0);
                           EXPECT_EQ(ctx.rankC, 5);
                           EXPECT_EQ(ctx.rankG, 4);
                           EXPECT_EQ(ctx.rankR, 12);
                           m2 = ctx.m2LogLike;
                           yPy = ctx.yPy;
                           solution.assign(ctx.solution, ctx.solution + ctx.mmeOrder);
                         }),
              0);
    EXPECT_NEAR(m2, c.want, 1e-9);
    // BLUE: the grand mean 4.25; BLUP: shrunken group deviations (mean - 4.25) 3 ratio / (3 ratio + 1).
    ASSERT_EQ(solution.size(), 5u);
    EXPECT_NEAR(solution[0], 4.25, 1e-12);
    const double shrink = 3 * ratio / (3 * ratio + 1);
    const double means[] = {2, 5, 3, 7};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(solution[1 + k], (means[k] - 4.25) * shrink, 1e-12);
    // y'Py on the unit-residual scale: sum (y - ybar_g)^2 + sum 3 (ybar_g - mu)^2 / (1 + 3 ratio).
    EXPECT_NEAR(yPy, 8.0 + 44.25 / (1 + 3 * ratio), 1e-11);
  }
}

// Intercept only, y = 1, 2, 3, 4: sse = 5, sigma2 = 5/3 and
// -2 l_R = 3 (log 2 pi + 1 + log 5/3) + log 4. With WEIGHT (1, 2, 1, 2) the weighted sums take
// over and the log weights enter log|R|; under NOINT the uncorrected total is the model's.
TEST_F(DirectSolve, FixedEffectsOnly) {
  writeFile("h.csv", "y,w,one\n1,1,1\n2,2,1\n3,1,1\n4,2,1\n");
  const double twoPi = 2 * std::numbers::pi;
  const double wSse = 50.0 - 16.0 * 16.0 / 6.0;  // sum w y^2 - (sum w y)^2 / sum w
  struct Case {
    const char* program;
    double sse, modelSS, modelDF, xxInverse, m2;
  } cases[] = {
      {"quorvel data=h; model y = ;", 5.0, 0.0, 0.0, 0.25, 11.432402431645897},
      {"quorvel data=h; model y = one / noint;", 5.0, 25.0, 1.0, 0.25, 11.432402431645897},
      {"quorvel data=h; weight w; model y = ;", wSse, 0.0, 0.0, 1.0 / 6.0,
       3 * std::log(twoPi) + 4 * std::log(wSse / 3) - 2 * std::log(2.0) + std::log(6.0 / (wSse / 3)) + 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Seen seen;
    double theta = 0, cInv = 0;
    // PARMS holding the residual leaves it to be computed here.
    EXPECT_EQ(solveGroup(c.program, {}, missingValue(), 1,
                         [&](QrvContext& ctx) {
                           seen = Seen::of(ctx);
                           theta = ctx.theta[ctx.residualParmIndex];
                           cInv = ctx.cInvDiag[0];
                         },
                         1),
              0);
    EXPECT_NEAR(seen.sse, c.sse, 1e-12);
    EXPECT_EQ(seen.yPy, seen.sse);
    EXPECT_EQ(seen.errorDF, 3.0);
    EXPECT_NEAR(seen.modelSS, c.modelSS, 1e-12);
    EXPECT_EQ(seen.modelDF, c.modelDF);
    EXPECT_NEAR(seen.sigma2, c.sse / 3, 1e-14);
    EXPECT_EQ(theta, seen.sigma2);
    EXPECT_NEAR(cInv, c.xxInverse * c.sse / 3, 1e-14);  // (X'WX)^-1 on the scale of the data
    EXPECT_NEAR(seen.m2LogLike, c.m2, 1e-12);
  }
}

// As many observations as the rank of X: no error degrees of freedom, a missing residual
// variance and likelihood; the inverse diagonal stays on the unit scale, an aliased column at 0.
TEST_F(DirectSolve, NoErrorDegreesOfFreedom) {
  writeFile("e.csv", "y,a\n1,1\n3,2\n");
  Seen seen;
  std::vector<double> cInv;
  EXPECT_EQ(solveGroup("quorvel data=e; class a; model y = a;", {}, missingValue(), 2,
                       [&](QrvContext& ctx) {
                         seen = Seen::of(ctx);
                         cInv.assign(ctx.cInvDiag, ctx.cInvDiag + ctx.mmeOrder);
                       },
                       1),
            0);
  EXPECT_EQ(seen.errorDF, 0.0);
  EXPECT_TRUE(isMissing(seen.sigma2));
  EXPECT_TRUE(isMissing(seen.m2LogLike));
  EXPECT_EQ(seen.rankC, 2);
  EXPECT_EQ(seen.sse, 0.0);
  EXPECT_EQ(seen.modelDF, 1.0);
  EXPECT_NEAR(seen.modelSS, 2.0, 1e-12);
  // Columns: intercept, a=1, a=2 (dependent, dropped): X'X^- diagonal (1, 2, 0).
  ASSERT_EQ(cInv.size(), 3u);
  EXPECT_NEAR(cInv[0], 1.0, 1e-14);
  EXPECT_NEAR(cInv[1], 2.0, 1e-14);
  EXPECT_EQ(cInv[2], 0.0);
}

// A REML fit of another package, evaluated at its estimates.
struct ReferenceFit {
  const char* name;
  const char* dataSet;
  const char* statements;
  std::int64_t rankX;
  std::vector<double> g;  // G parameters on the natural scale, in layout order
  bool unstructured;      // g holds UN(1,1), UN(2,1), UN(2,2)
  double residual;
  double m2LogLike;
  std::vector<double> fixed;                             // by column, the last level of a CLASS effect dropped
  std::vector<std::pair<std::int64_t, double>> blups;    // by random column
};

// Copied from the fits in tests/data/reference-fits (R lme4 1.1-31 / nlme 3.1-162 REML fits).
const ReferenceFit kReferenceFits[] = {
    {"Dyestuff__ri_batch", "Dyestuff", "class batch; model yield = ; random batch;", 1, {1764.0499999570945}, false, 2451.250000009298, 319.65427684225745,
     {1527.5000000000007},
     {{0, -17.606851350644913}, {1, 0.39126336334699713}, {2, 28.562225524377926}, {3, -23.08453843751187}, {4, 56.73318768540867}}},
    {"Dyestuff2__ri_batch", "Dyestuff2", "class batch; model yield = ; random batch;", 1, {0.0}, false, 13.806309627586206, 161.82827781228843,
     {5.665600000000001},
     {{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}}},
    {"Penicillin__crossed_plate_sample", "Penicillin", "class plate sample; model diameter = ; random plate sample;", 1, {0.7169082126636126, 3.7309178532555145}, false, 0.3024154590024474, 330.860588991087,
     {22.972222222223497},
     {{0, 0.8045470444172099}, {1, 0.8045470444172099}, {2, 0.18167191325539803}, {3, 0.3373906960458538}, {4, 0.02595313046495064}, {24, 2.1870579673853885}, {25, -1.0104761494898464}, {26, 1.9378994647717378}, {27, -0.09689497323977964}, {28, -0.013842139035224292}}},
    {"Pastes__nested_batch_cask", "Pastes", "class batch cask; model strength = ; random batch cask(batch);", 1, {1.657308637942097, 8.433666669803518}, false, 0.6779999999719444, 246.9907458534861,
     {60.05333333333367},
     {{10, 1.7746870031028308}, {11, 0.3326511340927954}, {12, 1.9669584523041743}, {13, 0.8836556518252571}, {14, -2.481094709198162}, {0, 0.8006442743927342}, {1, -0.2725084427904358}, {2, 0.7222679523514073}, {3, -0.12781369440628412}, {4, -1.5024138040567434}}},
    {"sleepstudy__un_intercept_slope", "sleepstudy", "class subject; model reaction = days; random intercept days / subject=subject type=un;", 2, {612.0899372575384, 9.60433415982347, 35.07166044316824}, true, 654.9410272028431, 1743.628271958491,
     {251.4051048484842, 10.46728595959564},
     {{0, 2.258565616204158}, {1, 9.198971868501756}, {2, -40.398580221063774}, {3, -8.619702664946404}, {4, -38.96024900208625}, {5, -5.448879419813511}, {6, 23.690500399683362}, {7, -4.814331582863032}, {8, 22.260204534384656}, {9, -3.0698948603714573}}},
    {"sleepstudy__vc_intercept_slope", "sleepstudy", "class subject; model reaction = days; random intercept days / subject=subject;", 2, {627.5690595612749, 35.85819873487382}, false, 653.5838153725829, 1743.669293581312,
     {251.405104848485, 10.467285959595563},
     {{0, 1.5126965426143908}, {1, 9.323489227288775}, {2, -40.373897782601084}, {3, -8.599169181123067}, {4, -39.181041989371096}, {5, -5.387790546332883}, {6, 24.518904637264313}, {7, -4.9686456695057135}, {8, 22.914433530574254}, {9, -3.193934721483032}}},
    {"Machines__machine_worker_interaction", "Machines", "class worker machine; model score = machine; random worker worker*machine;", 3, {22.858444447991907, 13.90945679407433}, false, 0.9246296295362344, 215.68756800822078,
     {66.27222222221462, -13.916666666665796, -5.949999999998313, 0.0},
     {{6, -0.7501464692822566}, {7, 1.4999942442088892}, {8, -0.11423713721152798}, {9, 1.5525649440125677}, {10, 0.6068536296429001}, {0, 1.0445462154217613}, {1, -1.3758560282322239}, {2, 5.360776832431149}, {3, -0.059819827310005035}, {4, 2.5446434234651005}}},
    {"Orthodont__ri_subject_age_by_sex", "Orthodont", "class subject sex; model distance = age sex age*sex; random intercept / subject=subject;", 4, {3.2986340253858026}, false, 1.9220548044956474, 433.7572492011361,
     {16.340624999999733, 0.7843750000000225, 1.032102272727433, 0.0, -0.3048295454545619, 0.0},
     {{0, -1.1109016610821478}, {1, 0.307481709763876}, {2, 0.962120188615881}, {3, 1.944077906893895}, {4, -0.019837529662133084}}},
};

std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// G on the scale of the profiled equations: ratios to the residual variance, or for UN the rows
// of the Cholesky root of G / sigma2.
std::vector<double> profiledG(const ReferenceFit& fit) {
  std::vector<double> g;
  for (double v : fit.g) g.push_back(v / fit.residual);
  if (!fit.unstructured) return g;
  const double l11 = std::sqrt(g[0]), l21 = g[1] / l11;
  return {l11, l21, std::sqrt(g[2] - l21 * l21)};
}

// Each fit at its own estimates: the likelihood to 1e-8 absolute, BLUE and BLUP to 1e-7 relative.
TEST_F(DirectSolve, ReferenceFitsAtTheirEstimates) {
  for (const ReferenceFit& fit : kReferenceFits) {
    SCOPED_TRACE(fit.name);
    writeFile(std::string(fit.dataSet) + ".csv", readSourceFile(std::string("tests/data/reference-fits/") + fit.dataSet + ".csv"));
    double m2 = 0;
    std::vector<double> solution;
    std::int64_t p = 0;
    EXPECT_EQ(solveGroup(std::string("quorvel data=") + fit.dataSet + "; " + fit.statements, profiledG(fit),
                         fit.residual, fit.rankX,
                         [&](QrvContext& ctx) {
                           m2 = ctx.m2LogLike;
                           p = ctx.nFixedColumns;
                           solution.assign(ctx.solution, ctx.solution + ctx.mmeOrder);
                         }),
              0);
    EXPECT_NEAR(m2, fit.m2LogLike, 1e-8);
    ASSERT_EQ(p, static_cast<std::int64_t>(fit.fixed.size()));
    for (std::size_t i = 0; i < fit.fixed.size(); ++i)
      EXPECT_NEAR(solution[i], fit.fixed[i], 1e-7 * std::fabs(fit.fixed[i]) + 1e-12) << "BLUE " << i;
    for (auto [column, value] : fit.blups)
      EXPECT_NEAR(solution[p + column], value, 1e-7 * std::fabs(value) + 1e-12) << "BLUP " << column;
  }
}

// Iteration on data and the direct solve agree on estimable functions of the BLUE (cell means
// of a model whose X is not of full rank) and on every BLUP. In the balanced one-way layout the
// Jacobi start about the response's mean solves the equations already: no iteration is made.
TEST_F(DirectSolve, IterationOnDataAgreesWithTheDirectSolve) {
  struct Agreement {
    const ReferenceFit* fit;
    std::vector<std::vector<double>> estimable;  // coefficients over the fixed columns
    bool solvedAtTheStart = false;
  } cases[] = {
      {&kReferenceFits[6], {{1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}}},
      {&kReferenceFits[7], {{1, 0, 1, 0, 0, 0}, {1, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1}}},
      {&kReferenceFits[4], {{1, 0}, {0, 1}}},
      {&kReferenceFits[0], {{1}}, true},
  };
  for (const Agreement& c : cases) {
    const ReferenceFit& fit = *c.fit;
    SCOPED_TRACE(fit.name);
    writeFile(std::string(fit.dataSet) + ".csv", readSourceFile(std::string("tests/data/reference-fits/") + fit.dataSet + ".csv"));
    std::vector<double> direct, iterated;
    std::int64_t p = 0, iterations = -1;
    int result = -1;
    EXPECT_EQ(solveGroup(std::string("quorvel data=") + fit.dataSet + "; " + fit.statements, profiledG(fit),
                         fit.residual, fit.rankX,
                         [&](QrvContext& ctx) {
                           p = ctx.nFixedColumns;
                           direct.assign(ctx.solution, ctx.solution + ctx.mmeOrder);
                           std::fill(ctx.rhs, ctx.rhs + ctx.mmeOrder, 0.0);
                           std::fill(ctx.solution, ctx.solution + ctx.mmeOrder, 0.0);
                           result = QrvSolveIOD(&ctx, 100000, &iterations, 1e-13);
                           QrvUnshiftSolution(&ctx);
                           iterated.assign(ctx.solution, ctx.solution + ctx.mmeOrder);
                         }),
              0);
    EXPECT_EQ(result, kIodConverged);
    if (c.solvedAtTheStart) {
      EXPECT_EQ(iterations, 0);
    }
    ASSERT_EQ(direct.size(), iterated.size());
    for (const std::vector<double>& l : c.estimable) {
      double a = 0, b = 0;
      for (std::int64_t j = 0; j < p; ++j) a += l[j] * direct[j], b += l[j] * iterated[j];
      EXPECT_NEAR(b, a, 1e-8 * std::fabs(a));
    }
    for (std::size_t j = p; j < direct.size(); ++j) EXPECT_NEAR(iterated[j], direct[j], 1e-8 * (1 + std::fabs(direct[j])));
  }
}

// Without used observations nothing changes; without equations y'Py is y'R^-1y.
TEST(DirectSolveState, NothingToSolve) {
  QrvContext ctx;
  ctx.yy = 7.0;
  ctx.bXy = 3.0;
  ctx.yPy = 1.0;
  ctx.m2LogLike = 2.0;
  EXPECT_EQ(QrvSolve(&ctx), 0);
  EXPECT_EQ(QrvBLUP(&ctx), 0);
  EXPECT_EQ(ctx.bXy, 3.0);
  EXPECT_EQ(ctx.yPy, 1.0);
  EXPECT_EQ(ctx.m2LogLike, 2.0);
  ctx.nUsed = 4;
  EXPECT_EQ(QrvBLUP(&ctx), 0);
  EXPECT_EQ(ctx.yPy, 1.0);
  EXPECT_EQ(QrvSolve(&ctx), 0);
  EXPECT_EQ(ctx.bXy, 0.0);
  EXPECT_EQ(ctx.yPy, 7.0);
}

// Sums of squares at the rounding of y'Wy: an sse of 5e-14 beside y'Wy = 1 counts as 0 (the model
// takes the whole total), and a total below the sse leaves a model sum of squares of 0.
TEST(DirectSolveState, SumsOfSquaresAtTheRowTolerance) {
  struct Case {
    double sumWYY, correctedSS, sse, modelSS;
  } cases[] = {{1.0 + 5e-14, 3.0, 0.0, 3.0}, {3.0, 1.0, 2.0, 0.0}};
  for (const Case& c : cases) {
    std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
    MatrixManager* mgr = service->createManager();
    QrvContext ctx;
    ASSERT_EQ(mgr->createSparse(&ctx.mmeMatrix, 1), kMatrixOk);
    ctx.mmeMatrix->add(0, 0, 1, 1.0);
    ctx.mmeMatrix->finish(missingValue());
    double rhs = 1.0, solution = 0.0, cInv = 0.0;
    ctx.rhs = &rhs;
    ctx.solution = &solution;
    ctx.cInvDiag = &cInv;
    ctx.mmeOrder = ctx.nFixedColumns = 1;
    ctx.nUsed = 4;
    ctx.rankX = 1;
    ctx.sumWYY = ctx.yy = c.sumWYY;
    ctx.correctedSS = c.correctedSS;
    ctx.heldCount = 1;
    EXPECT_EQ(QrvBLUP(&ctx), 0);
    EXPECT_EQ(ctx.sse, c.sse);
    EXPECT_NEAR(ctx.modelSS, c.modelSS, 1e-15);
    EXPECT_EQ(ctx.sigma2, c.sse / 3);
    mgr->destroy(&mgr);
    service->release();
  }
}

}  // namespace
}  // namespace qrv::mmetest
