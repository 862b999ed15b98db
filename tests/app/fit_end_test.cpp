// The end of a fit: converged only where -2 l_R can fall no further from it within the parameter
// space. Fits whose runs once ended "converged" above the REML optimum, through the program,
// against independent optima (tests/data/cases/README.md).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/app/program_run.h"

namespace {

class FitEnd : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The data set at `path` as `name`, with `visit`, each row's number within its subject (the
  // first column), for a REPEATED side of one row per subject and visit: the residual itself.
  void withVisits(const std::string& name, const std::string& path) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/" + path);
    std::string line, out;
    std::map<std::string, int> seen;
    for (bool head = true; std::getline(in, line); head = false)
      out += line + "," + (head ? std::string("visit") : std::to_string(++seen[line.substr(0, line.find(','))])) + "\n";
    data(name, out);
  }
  // An end the data do not identify: status 1 with that reason (856/1703, or 856/1715 where the
  // names do not all fit), no estimates.
  void expectNotIdentified(const nlohmann::json& t) {
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
    const std::string reason = text(t["ConvergenceStatus"][0], 0, "Reason");
    bool said = false;
    for (const int number : {1703, 1715}) {
      const std::vector<qrv::MsgArg> marker{qrv::MsgArg("\x01")};
      const std::string expected = qrv::formatCatalogMessage(856, number, marker);
      const std::string prefix = expected.substr(0, std::min(expected.find('\x01'), expected.find(' ', 25)));
      said = said || reason.substr(0, prefix.size()) == prefix;
    }
    EXPECT_TRUE(said) << reason;
    EXPECT_FALSE(t.contains("FitStatistics")) << listing();
  }
  // A certified end (status 0) at the reference optimum's -2 l_R.
  void expectCertifiedAt(const nlohmann::json& t, double optimum) {
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), optimum, 1e-6);
  }
};

// A first run stalled by a variance near 0 ends 1.55 above the optimum: the end game still finds
// it (the turns of a row onto the face of the root).
TEST_F(FitEnd, AnEndNearAZeroVarianceStillReachesTheOptimum) {
  fixture("slope_interior");
  const auto t = run("quorvel data=slope_interior; class g; model y = x; random intercept x / subject=g type=un; run;", true);
  expectCertifiedAt(t, 6341.1242484431);
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), 0.0493054, 1e-4);
}

// EM-REML's XCONV= judges its steps, which shrink long before -2 l_R stops falling where one
// variance dominates: its end is judged as the optimizer's is, and the fit goes on from it.
TEST_F(FitEnd, EmRemlGoesOnFromAStopShortOfTheOptimum) {
  fixture("nested_dominant");
  const auto t = run("quorvel data=nested_dominant method=emreml; class a b; model y = ; random a b(a); run;", true);
  expectCertifiedAt(t, 388.2722745759);
  EXPECT_EQ(cell(t["CovParms"][0], 1, "Estimate"), 0.0);
}

// Beside a curvature orders of magnitude beyond the others' (a variance near 0 of a slope on
// x = 1000 + U(-1, 1)), the judgment of EM-REML's end still sees the intercept variance's way
// down: the fit goes on to the optimum, where EM once stopped "converged" 1.1e-4 above it with
// that variance at 10.67.
TEST_F(FitEnd, AnEndBesideAFarSteeperCurvatureIsStillJudged) {
  fixture("vc_far_slope");
  const auto t = run("quorvel data=vc_far_slope method=emreml; class g; model y = x; "
                     "random intercept x / subject=g; run;",
                     true);
  // Dense REML over the semidefinite cone: 1624.3973386 (lme4 REML: 1624.3973388).
  expectCertifiedAt(t, 1624.3973386);
  EXPECT_LT(cell(t["CovParms"][0], 0, "Estimate"), 1e-3);
}

// A VC variance at its floor (1e-12 of its scale) beside a slope on x = 1000 + 10 U(-1, 1): the
// derivative there is small and negative, and 1 - C^-_jj / v keeps none of its digits, so the
// gradient must come from the equations without G^-1. The fit goes on from the floor to the optimum.
TEST_F(FitEnd, AVarianceAtItsFloorIsJudgedOnAGradientWithItsDigits) {
  fixture("vc_far_floor");
  for (const char* options : {"", " noprofile"}) {
    SCOPED_TRACE(options);
    const auto t = run(std::string("quorvel data=vc_far_floor") + options +
                           "; class g; model y = x; random intercept x / subject=g; run;",
                       true);
    // REML in 40-digit arithmetic: 4741.1705760887 at an intercept variance of 32.087 (lme4
    // Nelder_Mead: 4741.1705760855); the floor's end lies 0.0018 above it.
    expectCertifiedAt(t, 4741.1705760887);
    EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), 32.087, 0.5);
  }
}

// Two CSH variances at 0 once hid an optimum where they are small and wholly correlated with the
// third (a fit ended "converged" 0.2 above it with both at 0).
TEST_F(FitEnd, ACshOptimumOfSmallWhollyCorrelatedVariancesIsReached) {
  fixture("csh_small_turn");
  const auto t = run("quorvel data=csh_small_turn; class g; model y = x1 x2; "
                     "random intercept x1 x2 / subject=g type=csh; run;",
                     true);
  // Dense REML over the semidefinite cone (correlation at 1): 4852.3543636.
  expectCertifiedAt(t, 4852.3543636);
  EXPECT_GT(cell(t["CovParms"][0], 3, "Estimate"), 0.999);
}

// A VC intercept beside a calendar-year slope is the variance at year 0: at the optimum it is
// 4.96e8, of the size the slope's variance gives there, and a start at the intercept's own scale
// ends in the corner with it at 0, 30.7 above. The interior start from that size finds it, after
// the optimizer and after EM-REML alike.
TEST_F(FitEnd, AVarianceAtZeroBesideAFarCovariateMeetsAStartFromItsInterior) {
  fixture("grunfeld");
  for (const char* options : {"", " noprofile", " method=emreml"}) {
    SCOPED_TRACE(options);
    const auto t = run(std::string("quorvel data=grunfeld") + options +
                           "; class firm; model inv = year; random intercept year / subject=firm; run;",
                       true);
    // Dense REML: 2622.7125093570 (the corner: 2653.4052548384).
    expectCertifiedAt(t, 2622.7125093570);
    EXPECT_NEAR(cell(t["CovParms"][0], 1, "Estimate"), 133.354, 1e-2);
  }
}

// A CSH variance whose optimum is 0: near 0, -2 l_R changes as its root (its covariances are
// sqrt(v_i v_j) rho), so at the variance's floor a fit stands the root's slope times the floor's
// root above the optimum, and the gradient there points out of the region. The fit ends at the
// zero itself, profiled or not. A zero can also be another variance's local minimum (csh_local
// under NOPROFILE: Var(2) at 0 with the correlation at 0.14, 0.42 above); a start from the interior,
// each variance at its scale and the correlation at 0, reaches the optimum from there.
TEST_F(FitEnd, ACshVarianceWhoseOptimumIsZeroEndsAtZero) {
  struct Case {
    const char* data;
    const char* model;
    double optimum;  // dense REML over the CSH parameter space, from many starts
  };
  const Case cases[] = {
      {"csh_zero_class", "class g c; model y = c; random c / subject=g type=csh;", 955.2990015957},
      {"csh_zero_slopes", "class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;", 985.1777709160},
      {"csh_local", "class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;", 13424.5130405084},
  };
  for (const Case& c : cases)
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(c.data) + option);
      fixture(c.data);
      const auto t = run(std::string("quorvel data=") + c.data + option + "; " + c.model + " run;", true);
      EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0);
      expectCertifiedAt(t, c.optimum);
      EXPECT_EQ(cell(t["CovParms"][0], 0, "Estimate"), 0.0);
    }
}

// A UN root diagonal at its floor (correlation 1): there Z'Z + G^-1 holds entries 1e8 times Z'Z,
// and -2 l_R in the G^-1 form came out below its value, below the optimum itself, where the fit
// ended "converged" (un_pair_floor, 400 subjects: 1.4e-5; un_floor_digits, 1,200 subjects: 1.4e-5,
// 7.2e-6 under NOPROFILE). Such an end runs on in root form, however little the G^-1 gradient says
// the floor costs, and that run evaluates every point in root form: when it crossed between the
// two forms at the floor, its line searches compared values of two functions and failed (status 1).
TEST_F(FitEnd, ARootDiagonalAtItsFloorEndsAtZeroOnTheLikelihoodsOwnValue) {
  // Dense REML on the Cholesky root, from many starts, with L22 at 0.
  const std::pair<const char*, double> cases[] = {{"un_pair_floor", 5023.2819789558}, {"un_floor_digits", 14819.4996279585}};
  for (const auto& [data, optimum] : cases)
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(data) + option);
      fixture(data);
      const auto t = run(std::string("quorvel data=") + data + option +
                             "; class g; model y = x; random intercept x / subject=g type=un; run;",
                         true);
      expectCertifiedAt(t, optimum);
      EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0);
    }
}

// An intercept variance whose part beside the slope's is a hundredth of it (correlation 0.995):
// -2 l_R falls as that variance alone moves to the face, every other entry of G kept, a way the
// turns of a row of the root do not take. Under NOPROFILE the run once ended "converged" 1.7e-6
// above the optimum (un_valley).
TEST_F(FitEnd, AVarianceNearlySpannedByAnotherEffectsMovesAloneToItsFace) {
  fixture("un_valley");
  const auto t = run("quorvel data=un_valley noprofile; class g; model y = x; random intercept x / subject=g type=un; run;", true);
  expectCertifiedAt(t, 14985.7309003395);
  // The judgment of the end differences the gradient along each of the four free parameters and
  // evaluates the end again: the last iteration's row counts those evaluations too.
  const auto& history = t["IterHistory"][0];
  EXPECT_GE(cell(history, history["rows"].size() - 1, "Evaluations"), 5);
}

// A calendar-year slope whose optimum has G of rank 1: the first run stalls with the slope's root
// diagonal a few floors above 0, where the G^-1 form has lost the digits to go on (it once ended
// there with status 1, 0.0142 above). It runs on in root form and reaches the optimum (lme4).
TEST_F(FitEnd, ARunStalledNearARootFloorGoesOnInRootForm) {
  fixture("calendar_slope");
  const auto t = run("quorvel data=calendar_slope; class firm; model inv = value year; "
                     "random intercept year / subject=firm type=un; run;",
                     true);
  expectCertifiedAt(t, 2056.4594477488);
}

// Beside a REPEATED side V is positive definite through R at a singular G, and the root form takes
// a variance to 0 there as without it: a CSH variance and the last root diagonal of a singular UN
// block reach the optimum (here that of the fit without the REPEATED side, which is the residual
// itself: dense REML), as does a growth curve beside AR(1) (tests/data/cases/README.md). They once
// ended at their floors with status 1.
TEST_F(FitEnd, AVarianceBesideARepeatedSideReachesZeroInRootForm) {
  withVisits("csh_zero_slopes", "tests/data/cases/csh_zero_slopes.csv");
  withVisits("poly3", "tests/data/parms-rounding/poly3.csv");
  const struct {
    const char* program;
    double optimum;
  } cases[] = {
      {"data=csh_zero_slopes{}; class g visit; model y = x1 x2; random intercept x1 x2 / subject=g type=csh; "
       "repeated visit / subject=g;",
       985.1777709160},
      {"data=poly3{}; class s visit; model y = t1; random intercept t1 t2 / subject=s type=un; repeated visit / subject=s;",
       976.2846844111},
  };
  for (const auto& c : cases)
    for (const char* options : {"", " noprofile"}) {
      std::string program = std::string("quorvel ") + c.program + " run;";
      program.replace(program.find("{}"), 2, options);
      SCOPED_TRACE(program);
      expectCertifiedAt(run(program, true), c.optimum);
    }
  // A growth curve beside AR(1) on a real panel, its G of rank 1 at the optimum.
  fixture("produc");
  expectCertifiedAt(run("quorvel data=produc; class state yr; model lgsp = lpcap lpc lemp unemp year;"
                        " random intercept year / subject=state type=un; repeated yr / subject=state type=ar(1); run;",
                        true),
                    -3810.0555980);
}

// Rows whose weights dwarf G^-1 leave the analytic gradient of a nearly singular UC block about two
// digits, and the second derivatives differenced from it none: where values refute that model
// along its own step, the end is judged on values, and every BLAS kernel ends at the optimum (a
// dense REML in 700-digit arithmetic; some kernels once certified 609.8201 at a variance of 7.45e9).
TEST_F(FitEnd, AnEndIsJudgedOnValuesWhereTheGradientLostItsDigits) {
  fixture("weighted_uc");
  const auto t = run("quorvel data=weighted_uc noprofile order=data order=internal; class s t / ref=first; "
                     "weight w; model y = z c / ddfm=residual alpha=0.1; "
                     "random intercept t / subject=s type=uc solution; repeated t / subject=s type=vc r; run;",
                     true);
  expectCertifiedAt(t, 609.7453243277);
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate") / 6.8393e9, 1.0, 1e-3);
}

// An AR(1) correlation near 1 (0.99987): -2 l_R bends on the scale of its distance to the limit
// (a curvature of 1e10), and differences a step of 1e-4 wide saw a fall of 77.8 that no point
// had: the fit at the optimum ended with status 1 and no estimates.
TEST_F(FitEnd, ACorrelationNearItsLimitIsJudgedOnItsOwnNeighbourhood) {
  fixture("ar1_near_one");
  const auto t = run("quorvel data=ar1_near_one; class subj time; model y = x; repeated time / subject=subj type=ar(1); run;",
                     true);
  expectCertifiedAt(t, -4764.5692798858);
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), 0.99986850, 1e-7);
}

// One AR(1) series whose first run goes in one step to the correlation's limit, a local minimum
// there: a start from inside, from the lowest of a few correlations, reaches the optimum (nlme).
TEST_F(FitEnd, ACorrelationAtItsLimitMeetsAStartFromInside) {
  const struct {
    const char* name;
    const char* model;
    double optimum, correlation;
  } cases[] = {
      {"ar1_lh", "class one k; model y = year; repeated k / subject=one type=ar(1);", 66.4927609914, 0.58844089},
      {"ar1_longley", "class one yr; model employed = gnp population year; repeated yr / subject=one type=ar(1);",
       33.1514106457, 0.83667068},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture(c.name);
    const auto t = run(std::string("quorvel data=") + c.name + "; " + c.model + " run;", true);
    expectCertifiedAt(t, c.optimum);
    EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), c.correlation, 1e-5);
  }
}

// Ends of UN blocks near a face of G, where the root's coordinates hide a fall that G's show (S =
// d(-2 l_R)/dG): each reaches the optimum (lme4), where the fit once ended "converged" above it.
// - int0_un: G near singular at a correlation near 1; -2 l_R falls as the intercept's variance
//   leaves the near face (S not positive semidefinite on G's null space); 0.26 above.
// - corr_near_face: the optimum lies just off the face (a correlation of -0.999787), only a small
//   share of the variance scale away; 1.06e-4 above.
// - un3_rank2: a rank-2 end of three columns where the optimum is another rank-2 matrix: G's range
//   must turn (two root diagonals at 0, the root's gradient 0, S G not); 0.34 above.
TEST_F(FitEnd, UnEndsNearAFaceOfGAreJudgedInG) {
  const struct {
    const char* data;
    const char* model;
    double optimum;
    double first;  // the first covariance parameter at the optimum (0: not checked)
  } cases[] = {
      {"int0_un", "y = x; random intercept x", 6115.0032061782, 0.01974},
      {"corr_near_face", "y = t1; random intercept t1", 960.3195139160, 0},
      {"un3_rank2", "y = t t2; random intercept t t2", 9808.82705955, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    fixture(c.data);
    const auto t = run(std::string("quorvel data=") + c.data + "; class g; model " + c.model + " / subject=g type=un; run;", true);
    expectCertifiedAt(t, c.optimum);
    if (c.first != 0) {
      EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), c.first, 1e-4);
    }
  }
}

// A VC intercept beside a slope on x = days + 1e7: -2 l_R falls by 2.3e-5 nearly linearly along a
// valley (intercept variance + 1e14 slope variance about constant) to the intercept variance's 0,
// where the optimum lies; the curvature across the valley hides that fall from a Newton step, and
// the fit once ended "converged" at its start. The step to that edge along the model follows it.
TEST_F(FitEnd, AValleyFallingLinearlyToAVariancesZeroIsFollowedToIt) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
  std::string line, csv = "Reaction,x,Subject\n";
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t a = line.find(','), b = line.find(',', a + 1);
    csv += line.substr(0, a) + "," + std::to_string(1e7 + std::stod(line.substr(a + 1, b - a - 1))) + "," +
           line.substr(b + 1) + "\n";
  }
  data("far_days", csv);
  for (const char* options : {"", " noprofile"}) {
    SCOPED_TRACE(options);
    const auto t = run(std::string("quorvel data=far_days") + options +
                           "; class Subject; model Reaction = x; random intercept x / subject=Subject; run;",
                       true);
    // Dense REML in 50-digit mpmath, minimised by Nelder-Mead: intercept variance 0, slope
    // variance 1.378e-11, residual 960.456.
    expectCertifiedAt(t, 1786.4650396838);
  }
}

// A random intercept 1e8 to 1e10 times the residual beside a REPEATED side puts its variance into
// the fixed-effects fit's residual: R-side floors taken on that stood above the optimum (both GROUP=
// variances ended at 67.86, 197.55 above it; under NOPROFILE the AR(1) residual at 2.39). They
// stand on the spread beyond every column of the model, the subjects' own: each fit reaches the
// optimum (dense REML, nlme agrees), and PARMS of it with the residual variance held gives it again.
TEST_F(FitEnd, RSideFloorsStandOnTheSpreadWithinSubjects) {
  fixture("groups_beside_intercept");
  fixture("ar1_beside_intercept");
  const std::string groups = "class g grp tc; model y = t; random intercept / subject=g; repeated tc / subject=g group=grp;";
  const std::string ar1 = "class g tc; model y = t; random intercept / subject=g; repeated tc / subject=g type=ar(1);";
  const double groupsOptimum = 806.9145102756, ar1Optimum = 562.2816246972;
  const struct {
    std::string program;
    double optimum;
    std::map<std::string, double> estimates;  // by the Cov Parm and Group columns
  } cases[] = {
      {"data=groups_beside_intercept; " + groups, groupsOptimum, {{"tc grp A", 1.14589102852}, {"tc grp B", 3.92717328427}}},
      {"data=groups_beside_intercept noprofile; " + groups, groupsOptimum,
       {{"tc grp A", 1.14589102852}, {"tc grp B", 3.92717328427}}},
      {"data=ar1_beside_intercept; " + ar1, ar1Optimum, {{"Residual ", 0.417229485226}, {"AR(1) ", 0.590283305278}}},
      {"data=ar1_beside_intercept noprofile; " + ar1, ar1Optimum, {{"Variance ", 0.417229485226}, {"AR(1) ", 0.590283305278}}},
      {"data=ar1_beside_intercept noprofile; " + ar1 + " parms (221721756.679) (0.417229485226) (0.590283305278) / hold=2;",
       ar1Optimum, {{"Variance ", 0.417229485226}, {"AR(1) ", 0.590283305278}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto t = run("quorvel " + c.program + " run;", true);
    expectCertifiedAt(t, c.optimum);
    const nlohmann::json& parms = t["CovParms"][0];
    std::size_t found = 0;
    for (std::size_t row = 0; row < parms["rows"].size(); ++row) {
      const std::string group = hasColumn(parms, "Group") ? text(parms, row, "Group") : std::string();
      const auto it = c.estimates.find(text(parms, row, "CovParm") + " " + group);
      if (it == c.estimates.end()) continue;
      ++found;
      EXPECT_NEAR(cell(parms, row, "Estimate") / it->second, 1.0, 1e-5) << it->first;
    }
    EXPECT_EQ(found, c.estimates.size()) << listing();
  }
}

// Beside an unstructured REPEATED block of the same subjects a random intercept is not identified:
// UN takes any constant it adds, and -2 l_R holds the two only through their sum. The fit warns,
// and the information at its end has a null direction: wherever it stops is no convergence and
// gives no estimates (it once printed -2 Res Log Like
// -1,436,480,532 as certified; the optimum of UN alone, the infimum over the pair, is
// 977.2453985742).
TEST_F(FitEnd, ARandomInterceptBesideRepeatedUnIsNotIdentified) {
  fixture("un_beside_intercept");
  for (const char* options : {"", " noprofile"}) {
    SCOPED_TRACE(options);
    const auto t = run(std::string("quorvel data=un_beside_intercept") + options +
                           "; class g tc; model y = t; random intercept / subject=g; repeated tc / subject=g type=un; run;",
                       true, 1);
    EXPECT_TRUE(logged(856, 1664, {"Intercept / SUBJECT=g", "tc / SUBJECT=g", "UN"})) << log();
    // Where a fit stops is no estimate.
    expectNotIdentified(t);
  }
}

// Two RANDOM statements that add into the same block of G, where one takes whatever the other adds
// (an unstructured block beside an effect of its own, or the same VC effect twice, however the
// statements write it), are not identified either: the split follows the starting values, and once
// ended "converged" at points that differed by kernel. The fit warns and ends with status 1, the
// information having a null direction; statements of different effects are no such pair.
TEST_F(FitEnd, TwoRandomStatementsOfOneBlockAreNotIdentified) {
  fixture("slope_interior");
  const struct {
    const char* statements;
    const char* inner;
    const char* outer;
    const char* type;
  } cases[] = {
      {"random intercept / subject=g; random intercept x / subject=g type=un;", "Intercept / SUBJECT=g",
       "Intercept x / SUBJECT=g", "UN"},
      {"random x / subject=g type=chol; random x / subject=g;", "x / SUBJECT=g", "x / SUBJECT=g", "CHOL"},
      {"random intercept x / subject=g; random intercept / subject=g;", "Intercept / SUBJECT=g", "Intercept x / SUBJECT=g",
       "VC"},
      // An effect of a statement without SUBJECT= is the intercept of its levels.
      {"random g; random intercept x / subject=g type=un;", "g", "Intercept x / SUBJECT=g", "UN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    const auto t = run(std::string("quorvel data=slope_interior; class g; model y = x; ") + c.statements + " run;", true, 1);
    EXPECT_TRUE(logged(856, 1666, {c.inner, c.outer, c.type})) << log();
    expectNotIdentified(t);
  }
  const auto t = run("quorvel data=slope_interior; class g; model y = x; "
                     "random intercept / subject=g; random x / subject=g; run;",
                     true);
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  // A UN, CS or UC block over a CLASS effect takes the intercept of its subjects: the effect's
  // indicators sum to it in every row. A VC block over it does not (lme4's (1|Worker) +
  // (1|Worker:Machine), tests/data/reference-fits).
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Machines.csv");
  data("machines", std::string(std::istreambuf_iterator<char>(in), {}));
  const struct {
    const char* statements;
    const char* inner;
    const char* type;
  } overLevels[] = {
      {"random intercept / subject=Worker; random Machine / subject=Worker type=un;", "Intercept / SUBJECT=Worker", "UN"},
      {"random Worker; random Machine / subject=Worker type=cs;", "Worker", "CS"},
      {"random intercept / subject=Worker; random Machine / subject=Worker type=uc;", "Intercept / SUBJECT=Worker", "UC"},
  };
  for (const auto& c : overLevels) {
    SCOPED_TRACE(c.statements);
    const auto m = run(std::string("quorvel data=machines; class Worker Machine; model score = Machine; ") + c.statements + " run;",
                       true, 1);
    EXPECT_TRUE(logged(856, 1666, {c.inner, "Machine / SUBJECT=Worker", c.type})) << log();
    EXPECT_EQ(cell(m["ConvergenceStatus"][0], 0, "Status"), 1);
  }
  const auto vc = run("quorvel data=machines; class Worker Machine; model score = Machine;"
                      " random intercept / subject=Worker; random Machine / subject=Worker; run;",
                      true);
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  expectCertifiedAt(vc, 215.6875680082);
}

// Parameters that -2 l_R holds only through a combination are not identified, whatever statements
// give them: a CS block over a CLASS effect with one row per level and subject adds to V what the
// residual adds (sleepstudy with its days as a CLASS variable too; the rats' body weights with
// their times), and the same effect under two names gives two VC variances of one sum. The split
// follows the starting values, so the end is not certified: status 1, the parameters with a share
// in a null direction of the information named as printed (a profiled residual among them), no
// estimates. An AR(1) block beside a random intercept is identified.
TEST_F(FitEnd, ParametersHeldOnlyThroughACombinationAreNotIdentified) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
  std::string line, csv;
  for (bool head = true; std::getline(in, line); head = false) {
    const std::size_t a = line.find(','), b = line.find(',', a + 1);
    csv += line + "," + (head ? std::string("day,twin") : line.substr(a + 1, b - a - 1) + ",s" + line.substr(b + 1)) + "\n";
  }
  data("sleep", csv);
  const struct {
    const char* statements;
    const char* parameters;
  } cases[] = {
      {"random day / subject=Subject type=cs;", "Variance and Residual"},
      {"random intercept / subject=Subject; random day / subject=Subject type=cs; parms (1000) (100) (0) (500) / hold=3;",
       "Variance (day / SUBJECT=Subject) and Residual"},
      {"random Subject twin;", "Subject and twin"},
      // Three null directions: each parameter with a share in one of them is named.
      {"random Subject twin; random day / subject=Subject type=cs;",
       "Subject (Subject twin), twin (Subject twin), Variance (day / SUBJECT=Subject), CS (day / SUBJECT=Subject) and Residual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    const auto t = run(std::string("quorvel data=sleep; class Subject day twin; model Reaction = Days; ") + c.statements + " run;",
                       true, 1);
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
    const std::string reason = text(t["ConvergenceStatus"][0], 0, "Reason");
    EXPECT_TRUE(saysNotIdentified(reason, c.parameters)) << reason << log();
    EXPECT_FALSE(t.contains("FitStatistics")) << listing();
  }
  // The rats' weights, one a week at 11 times: a flat line that second derivatives differenced at
  // the end miss by 1e-3.
  std::ifstream weights(std::string(QRV_SOURCE_DIR) + "/tests/data/r-exports/bodyweight.csv");
  csv.clear();
  for (bool head = true; std::getline(weights, line); head = false) {
    const std::size_t a = line.find(','), b = line.find(',', a + 1);
    csv += line + "," + (head ? std::string("week") : line.substr(a + 1, b - a - 1)) + "\n";
  }
  data("rats", csv);
  const auto rats = run("quorvel data=rats; class Rat Diet week; model weight = Diet Time;"
                        " random week / subject=Rat type=cs; run;",
                        true, 1);
  EXPECT_TRUE(saysNotIdentified(text(rats["ConvergenceStatus"][0], 0, "Reason"), "Variance and Residual")) << log();
  const auto t = run("quorvel data=sleep; class Subject day; model Reaction = Days;"
                     " random intercept / subject=Subject; random day / subject=Subject type=ar(1); run;",
                     true);
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
}

// Starts far beyond the data's scale (variances of 1e200 under NOPROFILE): -2 l_R there changes by
// hundreds over a parameter's own size while its gradient, per unit of the working coordinates,
// is 1e-184 and its curvature underflows. Such an end was "certified: -2 Res Log Like can fall by
// at most 0" at 75,815 (sleepstudy, optimum 1786.47); it ends at the optimum or with status 1 and
// what the judgment found. lme4's optima.
TEST_F(FitEnd, AStartFarBeyondTheDatasScaleIsNeverCertifiedThere) {
  const struct {
    const char* program;
    double optimum;
  } cases[] = {
      {"quorvel data=sleepstudy noprofile; class Subject; model Reaction = Days; random intercept / subject=Subject;"
       " parms (1e200) (1e200); run;",
       1786.4650853949},
      {"quorvel data=sleepstudy noprofile; class Subject; model Reaction = Days; random intercept Days / subject=Subject"
       " type=un; parms (1e100) (0) (1e100) (1e200); run;",
       1743.62827196},
      {"quorvel data=Pastes noprofile; class batch cask; model strength = ; random batch cask(batch);"
       " parms (1e200) (1e200) (1e200); run;",
       246.9907458535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto t = run(c.program, false, -1);
    const double status = cell(t["ConvergenceStatus"][0], 0, "Status");
    if (status == 0) {
      EXPECT_NEAR(m2LogLike(t), c.optimum, 1e-6);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(t.contains("FitStatistics"));
    }
  }
}

// Penicillin's plates with an intercept and the six sample indicators in one UC block, beside
// AR(1) within the plate: under some BLAS kernels the fit reached a corner where the AR(1) variance
// sits at its floor and the UC block carries V, "converged" 9.3 above the optimum inside (a dense
// evaluation: Variance 0.16768, UC at its bound 0.999999, residual 0.35715, AR(1) 0.35510). From
// such a corner one more start from the interior runs, and the lower end is kept.
TEST_F(FitEnd, AnEndWithTheRepeatedVarianceAtItsFloorMeetsAStartFromTheInterior) {
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"}) {
    SCOPED_TRACE(kernel);
    environment_ = kernel;
    const auto t = run("quorvel data=Penicillin noprofile; class sample plate; model diameter = sample;"
                       " random intercept sample / subject=plate type=uc; repeated sample / subject=plate type=ar(1); run;");
    expectCertifiedAt(t, 298.97949138);
  }
}

// An AR(1) correlation held at its limit (PARMS / HOLD=) stays there: G is then a variance times
// a a' (a the ones, or alternating signs), which the fit evaluates in root form throughout. It was
// held at the bound 0.999999 instead, 2.5e-4 above. References: lme4's (1|s) and (0 + a|s).
TEST_F(FitEnd, ACorrelationHeldAtItsLimitStaysThere) {
  std::string csv = "s,day,a,y\n";
  for (int s = 0; s < 20; ++s)
    for (int d = 0; d < 6; ++d)
      csv += std::to_string(s) + "," + std::to_string(d) + "," + (d % 2 ? "-1" : "1") + "," +
             std::to_string(2 * std::sin(s + 1.0) + std::cos(7.0 * s + 3.0 * d)) + "\n";
  data("series", csv);
  const struct {
    const char* rho;
    double optimum;
  } cases[] = {{"1", 345.8230478926}, {"-1", 456.5960923891}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rho);
    const auto t = run(std::string("quorvel data=series; class s day; model y = ; random day / subject=s type=ar(1);"
                                   " parms (1) (") + c.rho + ") (1) / hold=2; run;",
                       true);
    expectCertifiedAt(t, c.optimum);
    EXPECT_EQ(cell(t["CovParms"][0], 1, "Estimate"), std::stod(c.rho));
  }
}

// Ends on a face whose certificate held only along the ways the judgment once looked
// (tests/data/cases/README.md): a 4-column UN block of rank 2 whose way off the face is a
// combination of G's two null directions, an AR(1) block whose variance sits at 0 where its
// correlation has no gradient, and a UCH block whose start from the interior took its correlation
// to the limit it had left.
TEST_F(FitEnd, EndsOnAFaceAreJudgedAlongEveryWayOffIt) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/un4_rank3.csv");
  std::string line, csv;
  for (bool head = true; std::getline(in, line); head = false) {
    if (head) {
      csv += line + ",t2,t3\n";
      continue;
    }
    const double t = std::stod(line.substr(line.rfind(',') + 1)), t2 = t * t;
    char tail[64];
    std::snprintf(tail, sizeof tail, ",%.17g,%.17g\n", t2, t2 * t);
    csv += line + tail;
  }
  data("un4", csv);
  fixture("ar1_group_corner");
  fixture("uch3_corner");
  const struct {
    const char* program;
    double optimum;
  } cases[] = {
      {"data=un4; class g; model y = t1 t2 t3; random intercept t1 t2 t3 / subject=g type=un;", 7696.8008902709},
      {"data=ar1_group_corner; class g grp tt; model y = x; random tt / subject=g type=ar(1) group=grp;", 2222.11496562},
      {"data=uch3_corner; class g; model y = t t2; random intercept t t2 / subject=g type=uch;", 907.41676348},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    expectCertifiedAt(run(std::string("quorvel ") + c.program + " run;", true), c.optimum);
  }
}

// Whatever stopped the optimizer, the end is judged before it is certified: under DUD$ (its
// gradient differenced by the optimizer) a fit once ended "converged" at the local minimum 0.42
// above the optimum, unjudged; each technique and a user's loose FCONV= reach the optimum too.
TEST_F(FitEnd, EveryWayTheOptimizerStopsIsJudged) {
  fixture("uch3_corner");
  const char* const ways[] = {
      "dud;",
      "dud; nloptions technique=nrridg;",
      "dud; nloptions technique=congra;",
      "; nloptions technique=newrap;",
      "; nloptions technique=trureg;",
      "; nloptions technique=dbldog;",
      "; nloptions technique=nmsimp;",
      "; nloptions fconv=1e-3;",
  };
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    const std::string program = std::string("quorvel data=uch3_corner ") + way +
                                " class g; model y = t t2; random intercept t t2 / subject=g type=uch; run;";
    expectCertifiedAt(run(program, true), 907.41676348);
  }
}

}  // namespace
