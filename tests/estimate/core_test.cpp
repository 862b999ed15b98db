// The estimation driver end to end on variance-components models: REML estimates, the -2
// restricted log likelihood and the fixed effects against R lme4/nlme fits (copied from the
// reference fits), a fit that ends on the boundary, and the outcomes of the optimizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/fit_profile.h"
#include "estimate/optim_status.h"
#include "runtime/missing_value.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

struct Fit {
  int result = -1;
  std::vector<double> theta;
  double m2 = 0, sigma2 = 0;
  std::vector<double> fixed, fixedSe;
  std::string reason;
  std::int32_t status = -1;
  std::int16_t pdG = -1;
  std::int32_t iterations = -1;
};

class Core : public EstimationStep {
 protected:
  Fit fit(const std::string& program, std::int64_t nFixed = 1,
          const std::function<void(QrvContext&, int)>& before = {}) {
    Fit out;
    runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      out.result = QrvCore(&ctx);
      out.theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
      out.m2 = ctx.m2LogLike;
      out.sigma2 = ctx.sigma2;
      for (std::int64_t i = 0; i < nFixed && ctx.solution && ctx.cInvDiag; ++i) {
        out.fixed.push_back(ctx.solution[i]);
        out.fixedSe.push_back(std::sqrt(ctx.cInvDiag[i] * (ctx.unitResidual ? ctx.sigma2 : 1.0)));
      }
      out.reason.assign(ctx.convergenceText, ctx.convergenceTextLength);
      out.status = ctx.convergenceStatus;
      out.pdG = ctx.gPositiveDefinite;
      out.iterations = ctx.optimStatus ? ctx.optimStatus->iteration : -1;
      if (ctx.nlBridgeLoaded) {
        ctx.nlBridge.ops->terminate(ctx.nlBridge);
        ctx.nlBridgeLoaded = 0;
      }
    }, before);
    return out;
  }
};

// R lme4 REML fits (tight tolerances, checked against nlme): covariance parameters in the order
// of the RANDOM statements, then the residual. Every technique, and EM-REML on the variance
// components models, reaches them at tight criteria; the techniques with second derivatives (the
// average-information matrix) reach them at their default criteria too, since the step whose
// promise met GCONV= is still taken. On sleepstudy's two variances that step, on an information
// matrix further from the Hessian, leaves them within 1e-5.
TEST_F(Core, RemlFitsEqualTheReferencesWithEveryTechnique) {
  for (const char* name : {"Dyestuff", "Dyestuff2", "Penicillin", "Pastes", "sleepstudy", "Machines", "Orthodont"})
    useReferenceData(name);
  struct Case {
    const char* program;
    std::vector<double> theta;
    double m2, intercept, se;  // NaN: the model's first column is not R's intercept
    double atDefaults = 1e-6;  // relative tolerance of the covariance parameters at default criteria
  } cases[] = {
      {"quorvel data=Dyestuff; class batch; model yield = ; random batch;", {1764.0499999570945, 2451.250000009298},
       319.65427684225745, 1527.5000000000007, 19.383412152142512},
      {"quorvel data=Dyestuff2; class batch; model yield = ; random batch;", {0.0, 13.806309627586206},
       161.82827781228843, 5.665600000000001, 0.6783880312325241},
      {"quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample;",
       {0.7169082126636126, 3.7309178532555145, 0.3024154590024474}, 330.860588991087, 22.972222222223497,
       0.8085733888093927},
      {"quorvel data=Pastes; class batch cask; model strength = ; random batch batch*cask;",
       {1.657308637942097, 8.433666669803518, 0.6779999999719444}, 246.9907458534861, 60.05333333333367,
       0.6768700659066971},
      {"quorvel data=sleepstudy; class subject; model reaction = days; random subject days*subject;",
       {627.5690595612749, 35.85819873487382, 653.5838153725829}, 1743.669293581312, 251.405104848485,
       6.885381291052885, 1e-5},
      {"quorvel data=sleepstudy; class subject; model reaction = days; random int days / subject=subject type=un;",
       {612.0899372575384, 9.60433415982347, 35.07166044316824, 654.9410272028431}, 1743.628271958491,
       251.4051048484842, 6.82455652653394},
      {"quorvel data=Machines; class worker machine; model score = machine; random worker worker*machine;",
       {22.858444447991907, 13.90945679407433, 0.9246296295362344}, 215.68756800822078, NAN, NAN},
      {"quorvel data=Orthodont; class subject sex; model distance = age sex age*sex; random subject;",
       {3.2986340253858026, 1.9220548044956474}, 433.7572492011361, NAN, NAN},
  };
  const char* tight = " absgconv=1e-9 gconv=1e-15;";
  const std::string techniques[] = {"quanew", "newrap", "nrridg", "trureg", "dbldog", "congra", "nmsimp", "emreml"};
  for (const Case& c : cases)
    for (const std::string& tech : techniques)
      for (const bool defaults : {false, true}) {
      const bool un = std::string(c.program).find("type=un") != std::string::npos;
      if (tech == "emreml" && un) continue;  // EM-REML estimates variance components only
      if (defaults && tech != "quanew" && tech != "newrap" && tech != "nrridg" && tech != "trureg") continue;
      // The simplex has no gradient: its criteria are on the vertices. EM-REML has its own.
      std::string program = std::string(c.program) + " nloptions tech=" + tech +
                            (defaults ? ";" : tech == "nmsimp" ? " xconv=1e-13 fconv2=1e-18;" : tight);
      if (tech == "emreml") {
        program = c.program;
        program.replace(program.find(';'), 1, " method=emreml(xconv=1e-13 maxiter=1000000);");
      }
      SCOPED_TRACE(program);
      Fit f = fit(program);
      EXPECT_EQ(f.result, 0) << f.reason;
      EXPECT_EQ(f.status, 0) << f.reason;
      EXPECT_GE(f.iterations, 1);
      if (un && f.theta.size() == 4) {
        // The 2 x 2 block is held as its root L (packed by rows); compare L L'.
        const double l11 = f.theta[0], l21 = f.theta[1], l22 = f.theta[2];
        f.theta[0] = l11 * l11;
        f.theta[1] = l21 * l11;
        f.theta[2] = l21 * l21 + l22 * l22;
      }
      ASSERT_EQ(f.theta.size(), c.theta.size());
      for (std::size_t i = 0; i < c.theta.size(); ++i) {
        // A covariance is compared on the scale of its two variances (a correlation to 1e-6).
        const double scale = un && i == 1 ? std::sqrt(c.theta[0] * c.theta[2]) : std::max(c.theta[i], 1e-3);
        EXPECT_NEAR(f.theta[i], c.theta[i], (defaults ? c.atDefaults : 1e-6) * scale) << i;
      }
      EXPECT_NEAR(f.m2, c.m2, 1e-6);
      if (!std::isnan(c.intercept)) {
        EXPECT_NEAR(f.fixed[0], c.intercept, 1e-6 * std::fabs(c.intercept));
        EXPECT_NEAR(f.fixedSe[0], c.se, (defaults ? c.atDefaults : 1e-6) * c.se);
      }
      // A variance that ends at zero is reported as 0 with G not positive definite.
      EXPECT_EQ(f.pdG, c.theta[0] == 0 ? 0 : 1);
      if (c.theta[0] == 0) {
        EXPECT_EQ(f.theta[0], 0.0);
      }
    }
}

// At their default criteria the techniques stop where GCONV= (1e-8 of the objective) is met, and
// those with a model of the objective take the step it promised: they reach the closed form of the
// balanced one-way layout (sigma2_batch = 1764.05, sigma2_e = 2451.25), and so does EM-REML.
TEST_F(Core, EveryTechniqueReachesTheOptimum) {
  useReferenceData("Dyestuff");
  const std::string model = "class batch; model yield = ; random batch; ";
  struct Case {
    const char* tail;
    double tolerance;  // relative
  } cases[] = {
      {"nloptions tech=quanew;", 1e-6},
      {"nloptions tech=congra;", 1e-6},
      {"nloptions tech=nmsimp;", 2e-6},
      {"nloptions tech=newrap;", 1e-6},
      {"nloptions tech=nrridg;", 1e-6},
      {"nloptions tech=trureg;", 1e-6},
      {"nloptions tech=dbldog;", 1e-6},
  };
  for (const Case& c : cases) {
    const std::string tail = c.tail;
    SCOPED_TRACE(tail);
    const Fit f = fit("quorvel data=Dyestuff; " + model + tail);
    EXPECT_EQ(f.result, 0) << f.reason;
    EXPECT_EQ(f.status, 0) << f.reason;
    ASSERT_EQ(f.theta.size(), 2u);
    EXPECT_NEAR(f.theta[0], 1764.05, c.tolerance * 1764.05);
    EXPECT_NEAR(f.theta[1], 2451.25, c.tolerance * 2451.25);
    EXPECT_NEAR(f.m2, 319.65427684225745, c.tolerance * 10);
  }
  const Fit em = fit("quorvel data=Dyestuff method=emreml(xconv=1e-12 maxiter=100000); " + model);
  EXPECT_EQ(em.result, 0) << em.reason;
  EXPECT_NEAR(em.theta[0], 1764.05, 1e-6 * 1764.05);
  EXPECT_NEAR(em.theta[1], 2451.25, 1e-6 * 2451.25);
}

// Dyestuff2 from a PARMS point with NOBOUND: the batch variance's REML estimate would be negative
// (-2 l_R 161.209 at -1.32, a dense evaluation of V), which a VC variance cannot take. The fit
// reaches the bounded optimum of lme4 (above) and says in a warning that NOBOUND could not take
// the variance below 0; with or without profiling, from a start whose batch variance is 2.
TEST_F(Core, NoboundStopsAVarianceComponentAtZeroAndSaysSo) {
  useReferenceData("Dyestuff2");
  for (const char* options : {"noprofile", ""}) {
    SCOPED_TRACE(options);
    const Fit f = fit(std::string("quorvel data=Dyestuff2 ") + options +
                      "; class batch; model yield = ; random batch; parms (2) (14.9459) / nobound;");
    EXPECT_EQ(f.result, 0) << f.reason;
    EXPECT_EQ(f.status, 0) << f.reason;
    ASSERT_EQ(f.theta.size(), 2u);
    EXPECT_EQ(f.theta[0], 0.0);
    EXPECT_NEAR(f.theta[1], 13.806309627586206, 1e-4 * 13.806309627586206);
    EXPECT_NEAR(f.m2, 161.82827781228843, 1e-6 * 161.82827781228843);
    EXPECT_EQ(f.pdG, 0);
    EXPECT_TRUE(logged(1470));
  }
}

// A run that meets a loose criterion short of the optimum is no end: its end is judged on the
// gradient and second derivatives, and the fit goes on from it to lme4's minimum (sleepstudy,
// unstructured G; FCONV=, since a GCONV= stop is checked on second derivatives already).
TEST_F(Core, AFitThatMeetsALooseCriterionGoesOnToTheOptimum) {
  useReferenceData("sleepstudy");
  const std::string model =
      "quorvel data=sleepstudy; class subject; model reaction = days; random int days / subject=subject type=un;";
  const double reference = 1743.628271958491;
  for (const char* criteria : {" nloptions fconv=1e-4 gconv=1e-30;", " nloptions fconv=1e-2 gconv=1e-30 maxiter=100;", ""}) {
    SCOPED_TRACE(criteria);
    const Fit f = fit(model + criteria, 1, {});
    EXPECT_EQ(f.result, 0) << f.reason;
    EXPECT_EQ(f.status, 0) << f.reason;
    EXPECT_LT(std::fabs(f.m2 - reference), 1e-6);
  }
}

// LOWERB= on an unstructured block bounds its Cholesky root, the parameter it is estimated in:
// L(1,1) >= 30 makes UN(1,1) = 30^2 = 900 where sleepstudy's REML estimate is 612 (so the fit
// ends on the bound, above lme4's unbounded minimum), and a PARMS value of UN(1,1) below 700^2
// lies outside LOWERB=700: no PARMS point is valid (856/89).
TEST_F(Core, BoundsOfAnUnstructuredBlockBoundItsRoot) {
  useReferenceData("sleepstudy");
  const std::string model =
      "quorvel data=sleepstudy; class subject; model reaction = days; random int days / subject=subject type=un;";
  const Fit f = fit(model + " parms / lowerb=30 . . .;");
  EXPECT_EQ(f.result, 0) << f.reason;
  ASSERT_EQ(f.theta.size(), 4u);
  EXPECT_EQ(f.theta[0], 30.0);
  EXPECT_GT(f.m2, 1743.628271958491 + 0.1);
  int core = -1;
  const int code = runGroups(model + " parms (612) (9.6) (35) (655) / lowerb=700 . . .;",
                             [&](QrvContext& ctx, int, int result) {
                               ASSERT_EQ(result, 0);
                               ASSERT_EQ(QrvData(&ctx), 0);
                               core = QrvCore(&ctx);
                             });
  // No point within the bounds: the group is not fitted, and the fit never started.
  EXPECT_EQ(code, 4);
  EXPECT_EQ(core, kFitNotStarted);
  EXPECT_TRUE(logged(89));
}

// The outcomes of the driver besides a converged fit.
TEST_F(Core, OutcomesBesidesConvergence) {
  useReferenceData("Dyestuff");
  useReferenceData("Penicillin");
  // An iteration limit is a failure, never convergence (every criterion is off).
  Fit f = fit("quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample; nloptions maxiter=1 absgconv=0 gconv=0 fconv=0;");
  EXPECT_EQ(f.result, 4);
  EXPECT_EQ(f.status, 1);
  EXPECT_FALSE(f.reason.empty());
  // What a failed fit leaves is on the natural scale (the ratios would be 2.4 and 12.3).
  ASSERT_EQ(f.theta.size(), 3u);
  EXPECT_NEAR(f.theta[0], 0.717, 0.05);
  EXPECT_NEAR(f.theta[1], 3.73, 0.2);
  // TECHNIQUE=NONE evaluates the starting values only.
  f = fit("quorvel data=Dyestuff; class batch; model yield = ; random batch; nloptions tech=none;");
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(logged(694) || f.reason.find("No iterations") != std::string::npos) << f.reason;
  // Without RANDOM: the residual variance is the sample variance (3971.98...), with its -2 l_R
  // (n-1) log 2 pi + n log s2 + log(n/s2) + (n-1), computed independently.
  f = fit("quorvel data=Dyestuff; class batch; model yield = ;");
  EXPECT_EQ(f.result, 0);
  EXPECT_NEAR(f.sigma2, 3971.9827586206898, 1e-9 * 3971.98);
  EXPECT_NEAR(f.m2, 326.02323215587865, 1e-8);
  // Every parameter held: post-optimisation only, the given values stay.
  f = fit("quorvel data=Dyestuff; class batch; model yield = ; random batch; parms (1764.05) (2451.25) / hold=1 2;");
  EXPECT_EQ(f.result, 0);
  ASSERT_EQ(f.theta.size(), 2u);
  EXPECT_DOUBLE_EQ(f.theta[0], 1764.05);
  EXPECT_DOUBLE_EQ(f.theta[1], 2451.25);
}

// The optimizer's outcomes that are not convergence, as the convergence status reads them: its
// reason, the status (1 failed, 2 infinite likelihood, 3 stopped at a marked point) and the
// driver's result. ABSCONV= is met end to end; the other codes are given to the status directly,
// since no run of the optimizer on a sound objective ends with them.
TEST_F(Core, FailureCodesGiveTheirReasonAndStatus) {
  useReferenceData("Dyestuff");
  Fit f = fit("quorvel data=Dyestuff; class batch; model yield = ; random batch; nloptions absconv=1000;");
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.status, 3);
  EXPECT_NE(f.reason.find("marked point"), std::string::npos) << f.reason;

  struct Case {
    std::int32_t code;
    bool infinite;  // the objective at the last point
    const char* reason;
    std::int32_t status, result;
  } cases[] = {
      {-32, false, "residual variance", 1, 4},
      {-10000000, false, "starting values", 1, 4},
      {-20, false, "iteration limit", 1, 4},
      {0, true, "infinite", 2, -32},
      {kOptimStoppedByCaller, false, "marked point", 3, 0},
  };
  runGroups("quorvel data=Dyestuff; class batch; model yield = ; random batch; nloptions tech=none;",
            [&](QrvContext& ctx, int, int result) {
              ASSERT_EQ(result, 0);
              ASSERT_EQ(QrvData(&ctx), 0);
              ASSERT_EQ(QrvCore(&ctx), 0);
              OptimBridge& area = ctx.nlBridge;
              ctx.nlTechnique = kTechQuasiNewton;
              area.run->code = 0;
              for (const Case& c : cases) {
                SCOPED_TRACE(c.code);
                area.print->convergence = nullptr;
                area.print->statusTextLength = 0;
                area.print->noteCount = 0;
                ctx.optimStatus->objective = c.infinite ? kObjectiveInfinite : 319.65;
                EXPECT_EQ(QrvCheckFailCode(area, c.code), c.result);
                const std::string reason(ctx.convergenceText, ctx.convergenceTextLength);
                EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
                EXPECT_EQ(ctx.convergenceStatus, c.status);
              }
              area.ops->terminate(area);
              ctx.nlBridgeLoaded = 0;
            });
}

// METHOD=EMREML estimates variance components: another TYPE, on RANDOM or REPEATED, ends the step
// with a message that names the statement and the TYPE, before anything is estimated.
TEST_F(Core, EmRemlRefusesStructuresOtherThanVarianceComponents) {
  useReferenceData("sleepstudy");
  for (const char* program :
       {"quorvel data=sleepstudy method=emreml; class subject; model reaction = days; random int days / subject=subject type=un;",
        "quorvel data=sleepstudy method=emreml; class subject days; model reaction = ; repeated days / subject=subject type=ar(1);",
        "quorvel data=sleepstudy method=emreml; class subject; model reaction = days; random int / subject=subject type=toep(1);"}) {
    SCOPED_TRACE(program);
    int core = -1;
    const int code = runGroups(program,
                               [&](QrvContext& ctx, int, int result) {
                                 ASSERT_EQ(result, 0);
                                 ASSERT_EQ(QrvData(&ctx), 0);
                                 core = QrvCore(&ctx);
                               });
    EXPECT_EQ(code, 1012);
    EXPECT_EQ(core, -1);  // never returned
    EXPECT_TRUE(logged(109));
  }
  // Variance components with PARMS as starting values are estimated.
  const Fit f = fit("quorvel data=sleepstudy method=emreml(xconv=1e-12 maxiter=100000); class subject; "
                    "model reaction = days; random subject days*subject; parms (600) (30) (600);");
  EXPECT_EQ(f.result, 0) << f.reason;
  ASSERT_EQ(f.theta.size(), 3u);
  EXPECT_NEAR(f.theta[0], 627.5690595612749, 1e-6 * 627.57);
  EXPECT_NEAR(f.theta[1], 35.85819873487382, 1e-6 * 35.86);
  EXPECT_NEAR(f.theta[2], 653.5838153725829, 1e-6 * 653.58);
}

// LOGNOTE traces of the starting values (816), the estimation (817) and the BLUP-only solve (818);
// nothing to estimate with N = rank X leaves the residual variance missing (695).
TEST_F(Core, TraceNotesAndAMissingResidualVariance) {
  useReferenceData("Dyestuff");
  Fit f = fit("quorvel data=Dyestuff lognote; class batch; model yield = ; random batch;");
  EXPECT_EQ(f.result, 0);
  EXPECT_TRUE(logged(816));
  EXPECT_TRUE(logged(817));
  EXPECT_FALSE(logged(818));
  f = fit("quorvel data=Dyestuff lognote blup; class batch; model yield = ; random batch; parms (1764.05) (2451.25);");
  EXPECT_EQ(f.result, 0);
  EXPECT_TRUE(logged(818));
  writeFile("one.csv", "y\n3.5\n");
  f = fit("quorvel data=one; model y = ;");
  EXPECT_EQ(f.result, 0);
  EXPECT_TRUE(isMissing(f.sigma2));
  EXPECT_TRUE(logged(695));
}

// A rejected trial point gives the optimizer a huge objective, never 0, and x stays as it was.
TEST_F(Core, RejectedPointsAreHugeAndLeaveX) {
  useReferenceData("Dyestuff");
  runGroups("quorvel data=Dyestuff; class batch; model yield = ; random batch; nloptions tech=none;",
            [&](QrvContext& ctx, int, int result) {
              ASSERT_EQ(result, 0);
              ASSERT_EQ(QrvData(&ctx), 0);
              ASSERT_EQ(QrvCore(&ctx), 0);
              OptimStatus& status = *ctx.optimStatus;
              ctx.noBound = 1;
              status.lower[0] = -1e300;
              for (double trial : {-1.0, 0.0}) {
                status.x[0] = trial;
                EXPECT_EQ(QrvOptimObj(&ctx, kObjValue), 5);
                EXPECT_GE(status.objective, 1e150);
                EXPECT_EQ(status.x[0], trial);
              }
              status.lower[0] = 0;
              status.x[0] = -1.0;
              EXPECT_EQ(QrvOptimObj(&ctx, kObjValue), 5);  // outside its bounds
              EXPECT_GE(status.objective, 1e150);
              EXPECT_EQ(status.x[0], -1.0);
              ctx.nlBridge.ops->terminate(ctx.nlBridge);
              ctx.nlBridgeLoaded = 0;
            });
}

// A call at the point just evaluated (NEWRAP's Hessian after its line search, the trust regions'
// gradient and Hessian after the value) factors and inverts nothing again: fewer factorizations
// than optimizer calls, and the fits still equal the references (the technique table above).
TEST_F(Core, ACallAtThePointJustEvaluatedReusesIt) {
  useReferenceData("Penicillin");
  for (const char* tech : {"newrap", "trureg"}) {
    SCOPED_TRACE(tech);
    FitProfile& profile = fitProfile();
    profile.clear();
    std::int64_t calls = 0, hessians = 0;
    runGroups(std::string("quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample; "
                          "nloptions absgconv=1e-9 gconv=1e-15 tech=") + tech + ";",
              [&](QrvContext& ctx, int, int result) {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(QrvData(&ctx), 0);
                ASSERT_EQ(QrvCore(&ctx), 0);
                calls = ctx.nlBridge.run->functionCalls;
                hessians = ctx.nlBridge.run->hessianCalls;
                ctx.nlBridge.ops->terminate(ctx.nlBridge);
                ctx.nlBridgeLoaded = 0;
              });
    const std::int64_t factored = profile.count(FitPhase::kFactorization);
    EXPECT_GE(hessians, 2);
    EXPECT_EQ(profile.count(FitPhase::kInformation), hessians);
    EXPECT_LE(factored + hessians, calls) << factored << " " << hessians << " " << calls;
  }
}

TEST_F(Core, StripStringRemovesOneLeadingPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"NOTE: done", "done"}, {"NOTE: ", "NOTE: "}, {"ERROR: x", "x"}, {"WARNING: y", "y"}, {"plain", "plain"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    std::int32_t length = static_cast<std::int32_t>(text.size());
    StripString(text.data(), &length);
    EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(length)), c.out);
  }
}

// An animal model over a pedigree with inbreeding (tests/data/pedigree): REML and EM-REML
// estimates and -2 l_R against the dense computation of reference.py there (V = s2a Z A Z' +
// s2e I, A by the tabular method, the score equations solved). Two animals have no record; their
// rows with a missing response give them their columns. Newton-Raphson on the average
// information stops on the gradient alone.
TEST_F(Core, AnimalModelOverAnInbredPedigreeEqualsTheDenseReference) {
  writeFile("animals.csv", readSourceFile("tests/data/pedigree/animals.csv"));
  writeFile("ped.csv", readSourceFile("tests/data/pedigree/ped.csv"));
  const std::string model = "class individual sex; model y = sex; random individual;";
  const double s2a = 0.368224609084865, s2e = 0.510122003811691, m2l = 38.5670020559968;
  for (const std::string& program :
       {"quorvel data=animals; " + model + "nloptions technique=newrap absgconv=1e-8 gconv=0;",
        "quorvel data=animals method=emreml(xconv=1e-12 fconv=1e-15); " + model}) {
    SCOPED_TRACE(program);
    mmetest::PedigreeRequest request("ped");
    const Fit f = fit(program, 2, request.before());
    ASSERT_EQ(f.result, 0);
    ASSERT_EQ(f.theta.size(), 2u);
    EXPECT_NEAR(f.theta[0] / s2a, 1, 1e-6);
    EXPECT_NEAR(f.theta[1] / s2e, 1, 1e-6);
    EXPECT_NEAR(f.m2, m2l, 1e-6);
    EXPECT_EQ(f.status, 0);
  }
}

}  // namespace
}  // namespace qrv::esttest
