// The judgment of a fit's end where nothing in the fits of fit_end_test.cpp puts it to the test:
// its tolerance on -2 l_R of any size, a promise of its second derivatives only a few times that
// tolerance, and the order of its steps in G. Through the program, against lme4
// (tests/data/cases/README.md).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class EndJudgment : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // tests/data/PATH as `as`, its response (the last column, or the first) times `units`.
  void scaled(const std::string& path, const std::string& as, double units, bool first = false) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + path);
    ASSERT_TRUE(in) << path;
    std::string line, csv;
    std::getline(in, line);
    csv = line + "\n";
    char value[32];
    while (std::getline(in, line)) {
      const std::size_t from = first ? 0 : line.rfind(',') + 1, to = first ? line.find(',') : line.size();
      std::snprintf(value, sizeof value, "%.17g", std::stod(line.substr(from, to - from)) * units);
      csv += line.substr(0, from) + value + line.substr(to) + "\n";
    }
    data(as, csv);
  }
};

// The response in other units: every variance times units^2, -2 l_R plus (n - p) ln units^2, and
// the end certified as in the data's own. At 1e12 and 1e-12 -2 l_R lies beyond 1e5 either way,
// where what the certificate may allow is its rounding at that size, not a fixed amount.
// slope_interior (2,003 rows), random x / subject=g; lme4 (0 + x | g): REMLcrit 6342.7290045542,
// the slope's variance 0.116168567202, the residual 0.988057889832.
TEST_F(EndJudgment, AFitInOtherUnitsOfTheResponseIsCertifiedAtTheSameOptimum) {
  for (const double units : {1.0, 1e12, 1e-12}) {
    SCOPED_TRACE(units);
    scaled("cases/slope_interior.csv", "units", units);
    const auto t = run("quorvel data=units; class g; model y = x; random x / subject=g; run;", true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(m2LogLike(t), 6342.7290045542 + 2001 * std::log(units * units), 1e-6);
    const std::vector<double> v = estimates(t);
    EXPECT_NEAR(v[0] / (units * units), 0.116168567202, 1e-7);
    EXPECT_NEAR(v[1] / (units * units), 0.988057889832, 1e-7);
  }
}

// A 4-column UN of rank 2 in truth (un4_search): the run ends 2.9e-6 above the optimum, where the
// second derivatives promise a fall of about that much along UN(4,4). Their step is searched along
// though the promise is only a few times the tolerance: the point found lower takes the fit on to
// the optimum, certified (lme4's deviance function from many starts; nlme 1.4e-6 above it).
TEST_F(EndJudgment, AStepPromisingAFewTimesTheToleranceIsSearchedAlong) {
  fixture("un4_search");
  const auto t = run("quorvel data=un4_search; class g; model y = t1 t2 t3; random intercept t1 t2 t3 / subject=g type=un; run;", true);
  ASSERT_TRUE(t.contains("FitStatistics")) << log();
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_NEAR(m2LogLike(t), 1536.67890249, 1e-6);
}

// All of edge_sim's k_un4 seed 17 (un4_face; t2 = t1 t1, t3 = t2 t1 formed here): the optimum has
// G of rank 3, the first run ends on a face of rank 2. The steps in G are tried in their order, off
// the face first, and the fit goes on from the first point lower than the end: going on from a
// later one instead leads to another end of rank 2, 0.147 above the optimum, and certified there.
// lme4 on these digits: nloptwrap, polished by bobyqa.
TEST_F(EndJudgment, TheFitGoesOnFromTheFirstStepInGLowerThanTheEnd) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/un4_face.csv");
  std::string line, csv = "g,y,t1,t2,t3\n";
  std::getline(in, line);
  char powers[64];
  while (std::getline(in, line)) {
    const double t1 = std::stod(line.substr(line.rfind(',') + 1)), t2 = t1 * t1;
    std::snprintf(powers, sizeof powers, ",%.17g,%.17g\n", t2, t2 * t1);
    csv += line + powers;
  }
  data("un4_face", csv);
  const auto t = run("quorvel data=un4_face; class g; model y = t1 t2 t3; random intercept t1 t2 t3 / subject=g type=un; run;", true);
  ASSERT_TRUE(t.contains("FitStatistics")) << log();
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_NEAR(m2LogLike(t), 16194.2218758773, 1e-6);
}

// Identification in other units: the information of a variance falls with the square of the
// response's units squared, and the residual variance's cube that the equations' scale divides by
// overflowed beyond 1e51 (a response near 1e60 has variances near 1e120): every fit of sleepstudy in
// units of 1e60 or more ended "not identified". Its null directions do not depend on the units, so
// each is certified at the same optimum, -2 l_R plus (n - p) ln units^2. lme4: UN 1743.6282719585,
// VC 1743.6692935813; nlme, an intercept beside REPEATED AR(1) over the days, 1774.3361373220 (its
// stop, 2.5e-7 above this program's).
TEST_F(EndJudgment, ParametersAreIdentifiedWhateverTheUnitsOfTheResponse) {
  const struct {
    const char* statements;
    double optimum;
    int rank;  // of X
    bool judgedTinyNoProfile;  // under NOPROFILE in units of 1e-100 (else status 1: its end cannot be judged there)
  } fits[] = {
      {"class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;", 1743.6282719585, 2, true},
      {"class Subject; model Reaction = Days; random intercept Days / subject=Subject;", 1743.6692935813, 2, true},
      {"class Subject Days; model Reaction = ; random intercept / subject=Subject; repeated Days / subject=Subject type=ar(1);",
       1774.3361373220, 1, false},
  };
  for (const double units : {1e60, 1e130, 1e-60, 1e-100})
    for (const auto& fit : fits)
      for (const char* option : {"", " noprofile"}) {
        if (*option && units < 1e-80 && !fit.judgedTinyNoProfile) continue;
        SCOPED_TRACE(std::to_string(units) + option + ": " + fit.statements);
        scaled("identification/sleepstudy.csv", "units", units, true);
        const auto t = run(std::string("quorvel data=units") + option + "; " + fit.statements + " run;", true);
        ASSERT_TRUE(t.contains("FitStatistics")) << log();
        EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
        const double shift = (180 - fit.rank) * 2 * std::log(units), expected = fit.optimum + shift;
        EXPECT_NEAR(m2LogLike(t), expected, 1e-6 + 2e-11 * std::fabs(expected));
      }
}

// A failure is a status, never a value. A test switch (the macro variable _testfitfault) makes the
// gradient at each of the judgment's trial points NaN (1), the factorization of its Newton model
// fail (2), or the judged end keep the value its last trial point left (3). Before, a NaN gradient
// gave NaN curvatures whose decomposition read as a success and a failed factorization a promised
// fall of 0: both certified the end. Each now ends with status 1 and its reason, the first naming
// the parameter the trial point lay along; an end without a value is an ERROR of its own, never a
// disagreement of 1.8e308 with the equations (856/1700). sleepstudy under CONGRA, whose end the
// judgment reads on differenced second derivatives; lme4 (Days | Subject): 1743.6282719585.
TEST_F(EndJudgment, AFailureInTheJudgmentIsNeverAPromise) {
  const std::string program =
      "quorvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;"
      " nloptions technique=congra; run;";
  const struct {
    int fault;
    int number;  // the reason's message
    std::vector<qrv::MsgArg> inserts;
  } cases[] = {{1, 1776, {qrv::MsgArg("UN(1,1)")}}, {2, 1777, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    options_ = "--macro _testfitfault=" + std::to_string(c.fault);
    const auto t = run(program, false, 1);
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
    EXPECT_EQ(text(t["ConvergenceStatus"][0], 0, "Reason"), qrv::formatCatalogMessage(856, c.number, c.inserts));
    EXPECT_FALSE(t.contains("FitStatistics"));
  }
  options_ = "--macro _testfitfault=3";
  const auto t = run(program, false, 2);
  EXPECT_TRUE(logged(856, 1772)) << log();
  EXPECT_FALSE(logged(856, 1700, {}, true)) << log();
  EXPECT_FALSE(t.contains("FitStatistics"));
  options_.clear();
  const auto fit = run(program);
  EXPECT_EQ(cell(fit["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_NEAR(m2LogLike(fit), 1743.6282719585, 1e-6);
}

// A CS block whose other eigenvalue v + 4 c ends at its floor (cs_end_refused): the run in that
// eigenvalue gathered the end again a rounding below its bound, where no value is evaluated, and
// the judged end carried the rejection's 1.8e308 into the check of the equations, which refused a
// fit that had reached its optimum (ERROR 856/1700, exit 2, on every kernel). The end is judged and
// kept where it was evaluated. A dense REML over v, c and the residual with v + 4 c >= 0 (numpy,
// tests/data/cases/README.md): 907.9821516.
TEST_F(EndJudgment, ACsBlockAtItsBoundIsJudgedWhereItWasEvaluated) {
  fixture("cs_end_refused");
  for (const char* kernel : {"OPENBLAS_CORETYPE=Haswell", "OPENBLAS_CORETYPE=Nehalem"}) {
    SCOPED_TRACE(kernel);
    environment_ = kernel;
    const auto t = run("quorvel data=cs_end_refused; class g c; model y = c; random c / subject=g type=cs; run;", true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(m2LogLike(t), 907.9821516, 1e-6);
  }
}

// An end at the residual variance's floor (SINGRES=0.97 lifts it near the optimum's residual)
// where the judgment finds a lower point that the fit cannot go on to (MAXITER=2 spent): status 1
// with that reason, never status 0 beside a warning.
TEST_F(EndJudgment, AnEndAtTheResidualFloorSaysSoInItsStatus) {
  const auto t = run("quorvel data=Orthodont singres=0.97; class Subject Sex; model distance = age Sex;"
                     " random intercept age / subject=Subject type=un; nloptions maxiter=2; run;",
                     false, 1);
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
  const std::vector<qrv::MsgArg> marker{qrv::MsgArg("\x01")};
  const std::string expected = qrv::formatCatalogMessage(856, 1579, marker);
  const std::string prefix = expected.substr(0, expected.find("of \x01"));
  EXPECT_EQ(text(t["ConvergenceStatus"][0], 0, "Reason").substr(0, prefix.size()), prefix);
  EXPECT_FALSE(t.contains("FitStatistics"));
}

}  // namespace
