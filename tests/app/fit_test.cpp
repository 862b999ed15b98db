// Whole fits through the quorvel program, read back from its JSON tables and compared with REML
// fits of the same models by R's lme4 (tests/data/reference-fits).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"

namespace {

namespace fs = std::filesystem;

class WholeFit : public test::ProgramRun {};

constexpr const char* kFitTight = "nloptions absgconv=1e-9 gconv=1e-15;";

TEST_F(WholeFit, SleepStudyWithAnUnstructuredRandomInterceptAndSlope) {
  const auto t = run(std::string("quorvel data=sleepstudy; class subject; model reaction = days / solution;"
                                 "random intercept days / subject=subject type=un;") + kFitTight);
  const auto& cov = t["CovParms"][0];
  const double expected[] = {612.0899372575384, 9.60433415982347, 35.07166044316824, 654.9410272028431};
  for (std::size_t k : {0, 2, 3}) EXPECT_NEAR(cell(cov, k, "Estimate") / expected[k], 1, 1e-6) << k;
  // The covariance on the scale of its variances (a correlation to 1e-6).
  EXPECT_NEAR(cell(cov, 1, "Estimate"), expected[1], 1e-6 * std::sqrt(expected[0] * expected[2]));
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 1743.628271958491, 1e-6);
  const auto& fixed = t["ParameterEstimates"][0];
  EXPECT_NEAR(cell(fixed, 0, "Estimate") / 251.4051048484842, 1, 1e-7);
  EXPECT_NEAR(cell(fixed, 0, "StdErr") / 6.82455652653394, 1, 1e-6);
  EXPECT_NEAR(cell(fixed, 1, "Estimate") / 10.46728595959564, 1, 1e-7);
  EXPECT_NEAR(cell(fixed, 1, "StdErr") / 1.5457888953321273, 1, 1e-6);
}

// The same fit at the default criteria: the stop is checked on second derivatives and ends with
// the steps they promise, so the estimates agree with lme4's to 1e-7 (the secant model's own last
// step left UN(1,1) 3.1e-7 off, the point where GCONV= is met 4e-5).
TEST_F(WholeFit, SleepStudyAtTheDefaultCriteria) {
  const auto t = run("quorvel data=sleepstudy; class subject; model reaction = days;"
                     "random intercept days / subject=subject type=un;");
  const auto& cov = t["CovParms"][0];
  const double expected[] = {612.0899372575384, 9.60433415982347, 35.07166044316824, 654.9410272028431};
  for (std::size_t k : {0, 2, 3}) EXPECT_NEAR(cell(cov, k, "Estimate") / expected[k], 1, 1e-7) << k;
  EXPECT_NEAR(cell(cov, 1, "Estimate"), expected[1], 1e-7 * std::sqrt(expected[0] * expected[2]));
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 1743.628271958491, 1e-8);
}

TEST_F(WholeFit, DyestuffAndABoundaryVarianceAcrossTwoSteps) {
  const auto t = run(std::string("quorvel data=dyestuff; class batch; model yield = / solution; random batch;") +
                     kFitTight + "run; quorvel data=dyestuff2; class batch; model yield = ; random batch;" + kFitTight);
  ASSERT_EQ(t["CovParms"].size(), 2u);
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate") / 1764.0499999570945, 1, 1e-6);
  EXPECT_NEAR(cell(t["CovParms"][0], 1, "Estimate") / 2451.250000009298, 1, 1e-6);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 319.65427684225745, 1e-6);
  EXPECT_NEAR(cell(t["ParameterEstimates"][0], 0, "StdErr") / 19.383412152142512, 1, 1e-6);
  // Dyestuff2: the batch variance is exactly 0 on its boundary.
  EXPECT_EQ(cell(t["CovParms"][1], 0, "Estimate"), 0);
  EXPECT_NEAR(cell(t["FitStatistics"][1], 0, "Value"), 161.82827781228843, 1e-6);
}


// The tables of how a fit ran, against the Dyestuff reference: the optimization set-up, the
// iteration history with the parameter and gradient columns, the convergence status and the
// sections of the Timing table with and without DETAILS.
TEST_F(WholeFit, RunTablesOfTheDyestuffFit) {
  auto texts = [](const nlohmann::json& table, const std::string& column) {
    std::vector<std::string> out;
    const auto& columns = table["columns"];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c]["name"] == column)
        for (const auto& row : table["rows"]) {
          std::string s = row[c].is_string() ? row[c].get<std::string>() : row[c].dump();
          s.erase(s.find_last_not_of(' ') + 1);
          out.push_back(s);
        }
    return out;
  };
  struct Case {
    const char* options;
    std::vector<std::string> optInfo;
    std::vector<std::string> timing;
  };
  const std::vector<std::string> brief = {"Parse", "Fit", "Total"};
  const std::vector<std::string> details = {"Parse", "Levelization", "Data Pass",
                                            "Degrees of Freedom and First Solve", "Starting Values", "Fit", "Tables",
                                            "Total"};
  const std::vector<std::string> profiled = {"Optimization Technique", "Parameters in Optimization",
                                             "Lower Boundaries", "Upper Boundaries", "Profiled Parameters"};
  const Case cases[] = {
      {"itdetails", profiled, brief},
      {"itdetails noprofile", {"Optimization Technique", "Parameters in Optimization", "Lower Boundaries",
                               "Upper Boundaries"}, details},
      {"itdetails; parms (1000) (2000)",
       {"Optimization Technique", "Parameters in Optimization", "Lower Boundaries", "Upper Boundaries",
        "Profiled Parameters", "Starting From"},
       brief},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const bool withDetails = c.timing.size() > 3;
    const auto t = run(std::string("quorvel data=dyestuff ") + c.options +
                       "; class batch; model yield = ; random batch; performance" + (withDetails ? " details" : "") +
                       ";" + kFitTight);
    EXPECT_EQ(texts(t["OptInfo"][0], "Descr"), c.optInfo);
    EXPECT_EQ(texts(t["OptInfo"][0], "Value")[0], "Quasi-Newton");
    const auto& history = t["IterHistory"][0];
    const std::size_t last = history["rows"].size() - 1;
    // The last iterate is the reference fit: the objective and, profiled, the variance ratio.
    EXPECT_NEAR(cell(history, last, "Objective"), 319.65427684225745, 1e-6);
    // Profiled, the one free parameter is the variance ratio; without profiling the residual
    // variance is the second.
    const bool noProfile = std::string(c.options).find("noprofile") != std::string::npos;
    EXPECT_EQ(texts(t["OptInfo"][0], "Value")[1], noProfile ? "2" : "1");
    if (noProfile) {
      EXPECT_NEAR(cell(history, last, "Parm1") / 1764.0499999570945, 1, 1e-5);
      EXPECT_NEAR(cell(history, last, "Parm2") / 2451.250000009298, 1, 1e-5);
    } else {
      EXPECT_NEAR(cell(history, last, "Parm1"), 1764.0499999570945 / 2451.250000009298, 1e-6);
      EXPECT_TRUE(texts(history, "Parm2").empty());
    }
    EXPECT_LT(std::fabs(cell(history, last, "Gradient1")), 1e-3);
    const auto& status = t["ConvergenceStatus"][0];
    EXPECT_EQ(cell(status, 0, "Status"), 0);
    EXPECT_EQ(cell(status, 0, "pdG"), 1);
    // The log repeats the reason as a note of its own.
    EXPECT_NE(("\n" + log()).find("\nNOTE: " + texts(status, "Reason")[0] + "\n"), std::string::npos) << log();
    EXPECT_EQ(texts(t["Timing"][0], "CodeSection"), c.timing);
    EXPECT_EQ(texts(t["Timing"][0], "Control").back(), "-");
    for (std::size_t r = 0; r < c.timing.size(); ++r) EXPECT_GE(cell(t["Timing"][0], r, "Time"), 0);
  }
}

// The convergence note names the criterion that stopped the run and its threshold, so that the
// value it prints can be read: at most that threshold. The default GCONV=; with GCONV=1e-12 the
// gradient's ABSGCONV=1e-5 comes first; XCONV= where the gradient criteria are off; the simplex's
// FCONV2=. The log and the Convergence Status table say the same.
TEST_F(WholeFit, TheConvergenceNoteNamesTheCriterionThatWasMet) {
  struct Case {
    const char* nloptions;
    const char* criterion;
    double threshold;
  };
  const Case cases[] = {{"", "GCONV", 1e-8},
                        {"gconv=1e-12", "ABSGCONV", 1e-5},
                        {"gconv=0 absgconv=0 fconv=0 xconv=1e-4", "XCONV", 1e-4},
                        {"tech=nmsimp", "FCONV2", 1e-10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nloptions);
    const auto t = run(std::string("quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample;") +
                       (*c.nloptions ? std::string(" nloptions ") + c.nloptions + ";" : ""));
    EXPECT_TRUE(logged(722, 7, {qrv::MsgArg(c.criterion), qrv::MsgArg(c.threshold)}, true)) << log();
    const std::string reason = text(t["ConvergenceStatus"][0], 0, "Reason");
    const std::vector<qrv::MsgArg> inserts = {qrv::MsgArg(c.criterion), qrv::MsgArg(c.threshold), qrv::MsgArg("\x01")};
    std::string named = qrv::formatCatalogMessage(722, 7, inserts);
    const std::size_t cut = named.find('\x01');
    ASSERT_NE(cut, std::string::npos) << named;
    named.resize(cut);
    ASSERT_EQ(reason.rfind(named, 0), 0u) << reason;
    const double value = std::stod(reason.substr(named.size()));
    EXPECT_GE(value, 0);
    EXPECT_LE(value, c.threshold);
  }
}

// NOPRINT suppresses the result tables, not the timing a PERFORMANCE statement asks for.
TEST_F(WholeFit, NoPrintKeepsTheTimingTable) {
  for (const char* details : {"", " details"}) {
    SCOPED_TRACE(details);
    const auto t = run(std::string("quorvel data=dyestuff noprint; class batch; model yield = ; random batch; performance") +
                       details + ";");
    EXPECT_EQ(t[""], nlohmann::json::parse(R"(["Timing"])"));
    EXPECT_EQ(t["Timing"][0]["rows"].size(), *details ? 8u : 3u);
  }
}

// A PARMS grid over an unstructured G is searched on its Cholesky root but shown as covariances:
// the rows repeat the given values, and no point lies below the reference REML minimum.
TEST_F(WholeFit, ParmSearchShowsUnstructuredBlocksAsCovariances) {
  const auto t = run("quorvel data=sleepstudy; class subject; model reaction = days;"
                     "random intercept days / subject=subject type=un; parms (612) (9.6) (35) (600 700);");
  const auto& search = t["ParmSearch"][0];
  ASSERT_EQ(search["rows"].size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_NEAR(cell(search, r, "CovP1"), 612, 1e-9);
    EXPECT_NEAR(cell(search, r, "CovP2"), 9.6, 1e-9);
    EXPECT_NEAR(cell(search, r, "CovP3"), 35, 1e-9);
    EXPECT_EQ(cell(search, r, "CovP4"), r == 0 ? 600 : 700);
    EXPECT_GT(cell(search, r, "Objective"), 1743.628271958491);
  }
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 1743.628271958491, 1e-4);
}

// Oats (yield of three varieties at four nitro levels in six blocks; nitro a CLASS variable): the
// G block over a block's four nitro levels is singular at the REML optimum. Peer fits, lme4 1.1
// REML (nlme 3.1 stops a little above them): lmer(yield ~ Variety*nitro + (1|Block)), which is CS
// with its variance 0, gives -2 l_R 536.689966695908, CS 243.403030364, residual 254.219191914;
// lmer(yield ~ Variety*nitro + (0 + nitro|Block)) gives 536.446661195471 with the G below (rank
// 1) and residual 253.000121015. The CS variance keeps its floor (at least 1.0536712e-8 residual
// variances); lme4's deviance function minimised under that bound gives 536.689966947715, which
// the CS fits must reach to 1e-9. UN and CHOL end at the singular G itself (a root diagonal of
// 0, evaluated in root form), lme4's 536.446661195471, to 1e-9. Each model runs with the default
// criteria and with GCONV=1e-12 (for the parameters). Tighter criteria than that meet the
// objective's own rounding, about 1e-7 here, where the line searches end.
TEST_F(WholeFit, OatsReachesTheOptimumWhereStructuredGBlocksAreNearlySingular) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/examples/oats.csv");
  data("oats", std::string(std::istreambuf_iterator<char>(in), {}));
  const std::vector<std::string> types = {"cs", "un", "chol"};
  std::string program;
  for (const char* options : {"", "nloptions gconv=1e-12;"})
    for (const std::string& type : types)
      program += "quorvel data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;"
                 "random nitro / subject=Block type=" + type + ";" + options + " run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["ConvergenceStatus"].size(), 6u) << log();
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(cell(t["ConvergenceStatus"][k], 0, "Status"), 0) << k;
  // A failed fit prints no fit statistics.
  ASSERT_EQ(t["FitStatistics"].size(), 6u);
  const double peer[] = {536.689966695908, 536.446661195471, 536.446661195471};
  const double reached[] = {536.689966947715, 536.446661195471, 536.446661195471};
  const double g[4][4] = {{211.137982230, 226.430507141, 218.086581699, 251.364888511},
                          {226.430507141, 242.830655209, 233.882387116, 269.571010304},
                          {218.086581699, 233.882387116, 225.263861171, 259.637364701},
                          {251.364888511, 269.571010304, 259.637364701, 299.255996051}};
  for (std::size_t k = 0; k < 6; ++k) {
    const std::size_t model = k % 3;
    SCOPED_TRACE(types[model] + (k < 3 ? " default" : " GCONV=1e-12"));
    const double m2 = cell(t["FitStatistics"][k], 0, "Value");
    EXPECT_NEAR(m2 / peer[model], 1, 1e-6);
    EXPECT_NEAR(m2 / reached[model], 1, 1e-9);
    if (k < 3) continue;
    const auto& cov = t["CovParms"][k];
    if (model == 0) {
      const double residual = cell(cov, 2, "Estimate");
      EXPECT_NEAR(cell(cov, 0, "Estimate") / residual, 1.053671212772351e-08, 1e-14);
      EXPECT_NEAR(cell(cov, 1, "Estimate") / 243.403030364, 1, 1e-4);
      EXPECT_NEAR(residual / 254.219191914, 1, 1e-4);
      continue;
    }
    // UN lists G by rows of its lower triangle; CHOL its root L, G = LL'.
    double l[4][4] = {};
    for (std::size_t i = 0, at = 0; i < 4; ++i)
      for (std::size_t j = 0; j <= i; ++j) l[i][j] = cell(cov, at++, "Estimate");
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double gij = l[i][j];
        if (model == 2) {
          gij = 0;
          for (std::size_t r = 0; r <= j; ++r) gij += l[i][r] * l[j][r];
        }
        EXPECT_NEAR(gij / g[i][j], 1, 1e-4) << i << "," << j;
      }
    EXPECT_NEAR(cell(cov, 10, "Estimate") / 253.000121015, 1, 1e-4);
  }
}

// A REPEATED AR(1) structure holds (Variance, AR(1)) where the residual variance is not profiled
// and (AR(1), Residual) where it is: PARMS values read in the first order say so, once a step.
TEST_F(WholeFit, UnprofiledAr1ParmsSayTheirOrder) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Orthodont.csv");
  std::string line, csv = "distance,age,subject,sex,agef\n";
  std::getline(in, line);
  while (std::getline(in, line)) csv += line + "," + line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1) + "\n";
  data("o", csv);
  const std::string model = "quorvel data=o; class subject agef; model distance = age; repeated agef / subject=subject type=ar(1);";
  run(model + " parms (0.3) (4); run;", true);
  EXPECT_FALSE(logged(856, 1482)) << log();
  run(model + " parms (4) (0.3) / hold=1; run;" + model + " parms (4) (0.3) / hold=2; run;", true);
  EXPECT_TRUE(logged(856, 1482, {qrv::MsgArg("Variance, AR(1)")})) << log();
  // Once in each of the two steps.
  const std::string text = log(), note = "NOTE: The PARMS values are read in the order";
  std::size_t count = 0;
  for (std::size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

}  // namespace
