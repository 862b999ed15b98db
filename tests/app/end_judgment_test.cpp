// The judgment of a fit's end where nothing in the fits of fit_end_test.cpp puts it to the test:
// its tolerance on -2 l_R of any size, a promise of its second derivatives only a few times that
// tolerance, and the order of its steps in G. Through the program, against lme4
// (tests/data/cases/README.md).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/app/program_run.h"

namespace {

class EndJudgment : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // tests/data/cases/NAME.csv as `as`, its response y (the last column) times `units`.
  void scaled(const std::string& name, const std::string& as, double units) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    std::string line, csv;
    std::getline(in, line);
    csv = line + "\n";
    char value[32];
    while (std::getline(in, line)) {
      const std::size_t at = line.rfind(',') + 1;
      std::snprintf(value, sizeof value, "%.17g", std::stod(line.substr(at)) * units);
      csv += line.substr(0, at) + value + "\n";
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
    scaled("slope_interior", "units", units);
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

}  // namespace
