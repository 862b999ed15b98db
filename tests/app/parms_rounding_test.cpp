// PARMS values are judged within the rounding of their digits: a UN block is taken when some
// covariance matrix lies within half a unit of the last digit of each value (so that the printed
// estimates of any fit, a singular one among them, are valid PARMS values), and refused, with a
// message naming PARMS, the statement and the parameter, when none does. A held value is never
// changed without a note naming it and its new value; held zeros stay zero and count as G's.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class ParmsRounding : public test::ProgramRun {
 protected:
  static constexpr const char* kSleep =
      "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=un;";

  // A data set of tests/data/<folder> copied to the test's own library.
  void fixture(const std::string& name, const std::string& folder = "parms-rounding") {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + folder + "/" + name + ".csv");
    std::stringstream s;
    s << in.rdbuf();
    data(name, s.str());
  }
  // The polynomial model of degree q - 1 on data set poly<q>.
  static std::string polynomial(int q) {
    std::string effects = "intercept";
    for (int p = 1; p < q; ++p) effects += " t" + std::to_string(p);
    return "quorvel data=poly" + std::to_string(q) + "; class s; model y = t1; random " + effects +
           " / subject=s type=un;";
  }
  static std::string parms(const std::vector<std::string>& values, const std::string& options) {
    std::string out = " parms";
    for (const std::string& v : values) out += " (" + v + ")";
    return out + (options.empty() ? "" : " / " + options) + ";";
  }
  // Half a unit of the last digit of a value as written.
  static double halfLastDigit(const std::string& v) {
    const auto point = v.find('.');
    return point == std::string::npos ? 0.0 : 0.5 * std::pow(10.0, -static_cast<double>(v.size() - point - 1));
  }
  // Each estimate is the value given, to the digits given.
  void expectAsGiven(const nlohmann::json& t, const std::vector<std::string>& values) {
    const std::vector<double> e = estimates(t);
    ASSERT_EQ(e.size(), values.size());
    for (std::size_t i = 0; i < e.size(); ++i)
      EXPECT_NEAR(e[i], std::stod(values[i]), halfLastDigit(values[i]) * (1 + 1e-9)) << "parameter " << i + 1;
  }
  bool heldChangeNoted() const { return logged(856, 1504, {}, true); }
};

// Sleep data, G = [400 20; 20 0.9991] with the residual at 650: the correlation is 1.00045. Where
// 400 and 20 are exact (written without a decimal point), the largest block within the rounding of
// 0.9991 (0.99915) still has a correlation of 20 / sqrt(400 x 0.99915) = 1.000425: refused. Where
// 20 is written 20.0 it may be 19.95, and 19.95 / sqrt(400 x 0.99915) = 0.99978 is a covariance
// matrix: taken, each value within its rounding.
TEST_F(ParmsRounding, AUnBlockIndefiniteBeyondTheRoundingOfItsDigitsIsRefused) {
  struct Case {
    std::vector<std::string> values;
    bool taken;
  } cases[] = {
      {{"400", "20", "0.9991", "650"}, false},
      {{"400", "20", "0.99915", "650"}, false},  // one more digit, no nearer
      {{"400", "20", "0.9999", "650"}, false},
      {{"400", "20.0", "0.9991", "650"}, true},
      {{"400", "20", "1.0000", "650"}, true},   // singular as given
      {{"400", "20", "1", "650"}, true},
  };
  for (const Case& c : cases) {
    const std::string program = std::string(kSleep) + parms(c.values, "hold=1 2 3") + " run;";
    SCOPED_TRACE(program);
    const auto t = run(program, false, c.taken ? 0 : 2);
    EXPECT_EQ(logged(856, 1503, {MsgArg("RANDOM"), MsgArg("Intercept Days / SUBJECT=Subject"), MsgArg("UN(2,2)")}),
              !c.taken)
        << log();
    EXPECT_EQ(logged(856, 89), !c.taken);
    if (!c.taken) continue;
    ASSERT_TRUE(t.contains("CovParms") && t.contains("ConvergenceStatus")) << log();
    std::vector<std::string> held(c.values.begin(), c.values.end() - 1);
    std::vector<double> e = estimates(t);
    e.pop_back();
    for (std::size_t i = 0; i < held.size(); ++i)
      EXPECT_NEAR(e[i], std::stod(held[i]), halfLastDigit(held[i]) * (1 + 1e-9)) << i;
    EXPECT_FALSE(heldChangeNoted()) << log();
    // Singular, or made singular within the rounding: G's zero is said.
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0);
    EXPECT_TRUE(logged(856, 1487, {MsgArg("UN(2,2)")}, true)) << log();
  }
  // The same block as starting values, and from PARMSDATA=: refused alike.
  run(std::string(kSleep) + parms({"400", "20", "0.9991", "650"}, "") + " run;", false, 2);
  EXPECT_TRUE(logged(856, 1503, {MsgArg("RANDOM")}, true)) << log();
  fixture("sleepstudy", "reference-fits");
  data("p", "Estimate\n400\n20\n0.9991\n650\n");
  run(std::string(kSleep) + " parms / parmsdata=p; run;", true, 2);
  EXPECT_TRUE(logged(856, 1503, {MsgArg("RANDOM")}, true)) << log();
}

// The estimates a singular fit prints (four decimals; the Cholesky root of G has a zero) held as
// PARMS values: taken as given, though as printed they are a little indefinite, and -2 Res Log
// Likelihood is the fit's. References: R lme4 1.1-31, REML, the deviance function minimised from
// several starts (tests/data/parms-rounding/README.md).
TEST_F(ParmsRounding, ThePrintedEstimatesOfASingularFitHeldReproduceItsCriterion) {
  struct Case {
    int q;
    std::vector<std::string> printed;
    double reference;
  } cases[] = {
      // The smallest eigenvalues of the G printed: -2.2e-5, -7.1e-5 (two zero columns of the
      // root), -3.0e-5.
      {3, {"0.4116", "0.4377", "3.3767", "-0.4385", "-3.7295", "4.1248", "0.9587"}, 976.284684411},
      {4,
       {"1.5159", "-2.7914", "7.8513", "-2.4505", "4.1427", "4.0116", "-0.6843", "5.0213", "0.5935", "5.5264",
        "1.1414"},
       1144.39160685},
      {5,
       {"2.6121", "0.2359", "3.7426", "2.6750", "-23.6476", "233.8157", "-9.5148", "42.3222", "-400.8248", "752.1487",
        "1.2383", "-27.4963", "229.9214", "-433.3106", "261.5300", "0.8337"},
       1698.26204233},
  };
  for (const Case& c : cases) {
    fixture("poly" + std::to_string(c.q));
    const std::string program = polynomial(c.q) + parms(c.printed, "hold") + " run;";
    SCOPED_TRACE(program);
    const auto t = run(program, true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), c.reference, 1e-4);
    expectAsGiven(t, c.printed);
    EXPECT_FALSE(heldChangeNoted()) << log();
    EXPECT_FALSE(logged(856, 1503, {}, true));
    EXPECT_TRUE(logged(856, 1487, {}, true)) << log();
  }
  // From PARMSDATA= (no text, so the rounding of each value is that of its shortest decimal form).
  fixture("poly3");
  data("p", "Estimate\n0.4116\n0.4377\n3.3767\n-0.4385\n-3.7295\n4.1248\n0.9587\n");
  const auto t = run(polynomial(3) + " parms / parmsdata=p hold; run;", true);
  EXPECT_NEAR(m2LogLike(t), 976.284684411, 1e-4);
  EXPECT_FALSE(heldChangeNoted()) << log();
}

// A G block given as 3.0419 1.4761 0.8670 0.0311 0.0209 0.00054006 has a pivot of -1.8e-6 where
// its rounding allows +4.8e-6: taken, each value as given to its digits, on any data.
TEST_F(ParmsRounding, ABlockSingularWithinTheRoundingOfItsSmallestValueIsTaken) {
  fixture("poly3");
  const std::vector<std::string> values = {"3.0419", "1.4761", "0.8670", "0.0311", "0.0209", "0.00054006", "0.9679"};
  const auto t = run(polynomial(3) + parms(values, "hold") + " run;", true);
  ASSERT_TRUE(t.contains("FitStatistics")) << log();
  expectAsGiven(t, values);
  EXPECT_FALSE(heldChangeNoted()) << log();
  EXPECT_TRUE(logged(856, 1487, {MsgArg("UN(3,3)")}, true)) << log();
}

// A variance held at 0 keeps its row and column of G at 0, whatever else is free: the free
// covariances of its row are held with it (said), every one of them is reported as 0, and the
// criterion is that of the model without the effect's variance. References: the REML criterion at
// the held G computed by hand in R ((n - p) log 2 pi + log|V| + log|X'V^-1 X| + r'V^-1 r), and
// lme4's fit of y ~ t1 + (t1 | s).
TEST_F(ParmsRounding, AVarianceHeldAtZeroStaysZero) {
  fixture("poly3");
  struct Case {
    const char* hold;
    double reference;
    bool rowHeldWithIt;
  } cases[] = {
      {"hold", 1021.68997056, false},
      {"hold=6", 979.968503611, true},
      {"hold=4 5 6", 979.968503611, false},
  };
  for (const Case& c : cases) {
    const std::string program =
        polynomial(3) + parms({"0.4116", "0.4377", "3.3767", "0", "0", "0", "0.9587"}, c.hold) + " run;";
    SCOPED_TRACE(program);
    const auto t = run(program, true);
    ASSERT_TRUE(t.contains("CovParms")) << log();
    const std::vector<double> e = estimates(t);
    EXPECT_EQ(e[3], 0.0);
    EXPECT_EQ(e[4], 0.0);
    EXPECT_EQ(e[5], 0.0);
    EXPECT_NEAR(m2LogLike(t), c.reference, 1e-4);
    EXPECT_EQ(logged(856, 1505, {MsgArg("UN(3,1), UN(3,2)"), MsgArg("UN(3,3)")}), c.rowHeldWithIt) << log();
    EXPECT_TRUE(logged(856, 1487, {MsgArg("UN(3,3)")}, true)) << log();
    EXPECT_FALSE(heldChangeNoted()) << log();
    if (t.contains("ConvergenceStatus")) { EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0); }
  }
}

// A UN block is held as the entries of its Cholesky root: holding UN(2,2) holds the root's (2,2)
// entry, and UN(2,2) moves with the free UN(2,1); holding UN(2,1) holds the root's (2,1) entry, and
// UN(2,1) moves with the free UN(1,1), if only within the rounding of the 9.6 given. The value
// reported is named with the one given.
TEST_F(ParmsRounding, AHeldValueThatMovesIsNamedWithItsNewValue) {
  struct Case {
    const char* hold;
    std::size_t moved;
    const char* name;
  } cases[] = {{"hold=3", 2, "UN(2,2)"}, {"hold=2", 1, "UN(2,1)"}, {"hold=2 3", 1, "UN(2,1)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    const auto t = run(std::string(kSleep) + parms({"612", "9.6", "35", "655"}, c.hold) + " run;");
    ASSERT_TRUE(t.contains("CovParms")) << log();
    const double now = estimates(t)[c.moved], given = c.moved == 2 ? 35.0 : 9.6;
    EXPECT_NE(now, given);
    EXPECT_TRUE(logged(856, 1504, {MsgArg(c.name), MsgArg(now), MsgArg(given)})) << log();
  }
  // Held where nothing free moves it: no note.
  run(std::string(kSleep) + parms({"612", "9.6", "35", "655"}, "hold=1 2 3") + " run;");
  EXPECT_FALSE(heldChangeNoted()) << log();
}

// A variance held at 0.0 whose row the values give a covariance (a covariance matrix only with the
// variance moved up within its rounding): the covariance moves to 0 with it, said in a note, and
// the fit is that of the variance at 0 whatever else is held. References: lme4's fit of
// reaction ~ days + (0 + days | subject) (REML, bobyqa to 1e-12), and the criterion at the G held
// computed by hand in R.
TEST_F(ParmsRounding, ACovarianceInTheRowOfAVarianceHeldAtZeroMovesToZeroAndSaysSo) {
  struct Case {
    const char* hold;
    std::vector<double> estimates;
    double reference;
  } cases[] = {
      {"hold=1", {0, 0, 52.70801889, 842.02964465}, 1766.5250274856},
      {"hold=1 2", {0, 0, 52.70801889, 842.02964465}, 1766.5250274856},
      {"hold", {0, 0, 35, 655}, 1773.6212578640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    const auto t = run(std::string(kSleep) + parms({"0.0", "0.01", "35", "655"}, c.hold) + " run;");
    ASSERT_TRUE(t.contains("CovParms")) << log();
    EXPECT_TRUE(logged(856, 1721, {MsgArg("UN(2,1)"), MsgArg("UN(1,1)")})) << log();
    const std::vector<double> e = estimates(t);
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], c.estimates[i], 1e-4 * std::max(1.0, c.estimates[i])) << i;
    EXPECT_NEAR(m2LogLike(t), c.reference, 1e-6);
    EXPECT_FALSE(heldChangeNoted()) << log();
  }
}

// A CS block whose Variance ends at 0 (G = CS J, positive semidefinite) prints the floor it ends
// at; its printed estimates, and a Variance of 0, are valid PARMS values with HOLD= and NOITER too,
// each giving the criterion of its own point, and a Variance held there is reported as given with
// G singular. References: tests/data/parms-rounding/README.md.
TEST_F(ParmsRounding, ACsVarianceAtZeroIsTakenAsPrinted) {
  fixture("cs0");
  const std::string step = "quorvel data=cs0; class s a; model y = a; random a / subject=s type=cs;";
  const auto fit = run(step + " run;", true);
  const std::vector<double> printed = estimates(fit);
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_LT(printed[0], 1e-7);
  EXPECT_NEAR(m2LogLike(fit), 404.5328148278, 1e-6);
  const auto asText = [](double v) {
    std::ostringstream s;
    s.precision(6);
    s << v;
    return s.str();
  };
  struct Case {
    const char* options;
    double reference;
    bool held;
  } cases[] = {
      {"", 404.5328148278, false},
      {"hold=1", 404.5328148278, true},
      {"hold", 404.5328150101, true},
      {"noiter", 404.5328148445, false},
  };
  for (const std::string& variance : {std::string("0"), asText(printed[0])})
    for (const Case& c : cases) {
      const std::string program = step + parms({variance, "1.3975", "0.8595"}, c.options) + " run;";
      SCOPED_TRACE(program);
      const auto t = run(program, true);
      ASSERT_TRUE(t.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(t), c.reference, 1e-6);
      // G singular at the Variance (with nothing free there is no Convergence Status table).
      EXPECT_TRUE(logged(856, 1487, {MsgArg("Variance")}, true)) << log();
      if (t.contains("ConvergenceStatus")) { EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0); }
      if (c.held) { EXPECT_EQ(estimates(t)[0], std::stod(variance)); }
      EXPECT_FALSE(heldChangeNoted()) << log();
    }
}

// The printed estimates of a fit that ends at a singular G, given back under NOITER, evaluate the
// fit's own point: -2 Res Log Like to 1e-8, G singular, no value moved. A root diagonal of 0 and a
// CSH correlation of 1 are evaluated there, in root form, as HOLD evaluates them; they were taken
// to the floors a run keeps to, up to 2.8e-5 higher. So is a UN block of condition 3e9, whose G^-1
// had lost the digits (5.9e-6 higher, 6.7e-6 lower under NOPROFILE), and a VC variance of 0 beside
// a singular UN block stands at the floor of the fit's own zero (1.6e-8 higher at a hundred of
// them). The ends are the optima of a dense REML or lme4 (tests/data/cases/README.md), profiled
// and under NOPROFILE.
TEST_F(ParmsRounding, NoiterReproducesASingularFitFromItsPrintedEstimates) {
  const struct {
    const char* data;
    const char* model;
    double optimum;
  } cases[] = {
      {"csh_zero_class", "class g c; model y = c; random c / subject=g type=csh;", 955.2990015957},
      {"csh_zero_slopes", "class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;", 985.1777709160},
      {"un_pair_floor", "class g; model y = x; random intercept x / subject=g type=un;", 5023.2819789558},
      {"un3_rank2", "class g; model y = t t2; random intercept t t2 / subject=g type=un;", 9808.82705955},
      {"un4_search", "class g; model y = t1 t2 t3; random intercept t1 t2 t3 / subject=g type=un;", 1536.67890249},
      {"un3_rank1_growth",
       "class g item blk; model y = t t*t; random intercept t t*t / subject=g type=un; random item; random blk(g);",
       1715.23451167},
  };
  for (const auto& c : cases)
    for (const std::string option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(c.data) + option);
      fixture(c.data, "cases");
      const std::string step = std::string("quorvel data=") + c.data + option + "; " + c.model;
      const auto fit = run(step + " run;", true);
      ASSERT_TRUE(fit.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(fit), c.optimum, 1e-6);
      std::vector<std::string> printed;
      for (const double v : estimates(fit)) {
        std::ostringstream text;
        text.precision(17);
        text << v;
        printed.push_back(text.str());
      }
      const auto again = run(step + parms(printed, "noiter") + " run;", true);
      ASSERT_TRUE(again.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(again), m2LogLike(fit), 1e-8);
      EXPECT_EQ(cell(again["ConvergenceStatus"][0], 0, "pdG"), 0);
      EXPECT_FALSE(logged(856, 1771, {}, true)) << log();
    }
}

// Where the equations cannot take a value NOITER is given, the value used is named beside the one
// given, and printed: Orthodont's REPEATED UN block given with ages 10 and 12 wholly correlated
// (UN(3,2)^2 = UN(2,2) UN(3,3)) has no inverse; its root's diagonal at that row stands at its
// floor, which moves UN(3,3) a little.
TEST_F(ParmsRounding, NoiterNamesAValueItCannotTake) {
  const auto t = run("quorvel data=Orthodont; class Subject age; model distance = age;"
                     " repeated age / subject=Subject type=un;"
                     " parms (5.4) (2.7) (4.2) (2.7) (4.2) (4.2) (2.7) (3.3) (3.3) (5.0) / noiter; run;");
  ASSERT_TRUE(t.contains("CovParms")) << log();
  EXPECT_TRUE(logged(856, 1771, {MsgArg("UN(3,3)")}, true)) << log();
  EXPECT_FALSE(logged(856, 1771, {MsgArg("UN(1,1)")}, true)) << log();
  const std::vector<double> e = estimates(t);
  ASSERT_EQ(e.size(), 10u);
  EXPECT_GT(e[5], 4.2);
  EXPECT_LT(e[5], 4.2 + 1e-4);
}

}  // namespace
