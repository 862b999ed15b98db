// Failures through the program: a run that fails, skips a group or stops early says so with a
// WARNING or an ERROR, a raised step code and a non-zero exit status, and prints nothing as an
// estimate that is not one; requests larger than the model still compute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class Failures : public test::ProgramRun {
 protected:
  static std::string reference(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/" + name + ".csv");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool allMissing(const nlohmann::json& table, const std::string& columnName) {
    for (const auto& row : table["rows"])
      if (!row[column(table, columnName)].is_null()) return false;
    return true;
  }
};

// All fifteen pairwise differences of the six samples, given three times over (45 rows, more than
// the equations have columns): the joint test is the F test of the samples. Hand sums of squares
// of Penicillin: one-way F = 88.14123222748847 on 5 and 138 DF; with plates random (a balanced
// two-way layout, where REML's residual variance is the two-way mean square error) F =
// 297.08945686901245.
TEST_F(Failures, AContrastWithMoreRowsThanColumnsIsTestedWhole) {
  std::string rows;
  for (int copy = 0; copy < 3; ++copy)
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) {
        std::string coef;
        for (int k = 0; k < 6; ++k) coef += k == i ? " 1" : k == j ? " -1" : " 0";
        rows += std::string(rows.empty() ? "" : ", ") + "sample" + coef;
      }
  const struct {
    const char* random;
    double f;
  } cases[] = {{"", 88.14123222748847}, {"random plate;", 297.08945686901245}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    const auto t = run(std::string("quorvel data=Penicillin; class plate sample; model diameter = sample;") + c.random +
                       "contrast 'pairs' " + rows + "; run;");
    const auto& contrast = t["Contrasts"][0];
    EXPECT_EQ(cell(contrast, 0, "NumDF"), 5);
    EXPECT_EQ(cell(contrast, 0, "DenDF"), 138);
    EXPECT_NEAR(cell(contrast, 0, "FValue") / c.f, 1, 1e-6);
  }
}

// A step in which no BY group reaches the fit ends with 1008 and says why; a group that cannot
// be fitted beside one that can costs the step only a warning code.
TEST_F(Failures, AStepThatFitsNothingEndsWith1008AndSaysWhy) {
  data("noresponse", "y,a\n.,1\n,2\n.,1\n");
  data("noclass", "y,a\n1,\n2,\n3,\n");
  data("header", "y,a\n");
  data("onegroup", "g,y,a\n1,1,1\n1,2,1\n1,4,2\n1,6,2\n1,3,3\n2,,1\n2,,2\n");
  struct Case {
    const char* data;
    const char* by;
    int status, code;
    std::vector<std::pair<int, std::vector<MsgArg>>> messages;
  } cases[] = {
      {"noresponse", "", 2, 1008, {{10, {}}, {1402, {}}}},
      {"noclass", "", 2, 1008, {{10, {}}, {1402, {}}}},
      {"header", "", 2, 1008, {{1401, {MsgArg("HEADER")}}}},
      {"onegroup", "by g;", 1, 4, {{10, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto t = run(std::string("quorvel data=") + c.data + "; " + c.by + " class a; model y = a; run;", true, c.status);
    EXPECT_TRUE(stepEndedWith(c.code)) << log();
    for (const auto& [number, inserts] : c.messages) EXPECT_TRUE(logged(856, number, inserts)) << number << log();
    EXPECT_EQ(logged(856, 1402), c.code == 1008 && std::string(c.data) != "header");
    EXPECT_EQ(t.contains("FitStatistics"), std::string(c.data) == "onegroup");
  }
}

// A fit that fails or stops before convergence: a WARNING with its convergence status, code 4,
// exit status 1, the parameters listed without values and no fit or solution tables.
TEST_F(Failures, AFitThatFailsOrStopsEarlyShowsNoEstimates) {
  std::string huge = reference("Dyestuff"), constant = "Batch,Yield\n";
  huge.replace(huge.find("1545"), 4, "1e300");
  for (const char* batch : {"A", "B", "C", "D", "E", "F"})
    for (int i = 0; i < 5; ++i) constant += std::string(batch) + ",5\n";
  data("huge", huge);
  data("constant", constant);
  data("sleep", reference("sleepstudy"));
  data("dye", reference("Dyestuff"));
  // A fit that cannot start estimates nothing: a step that fits nothing else ends as one without
  // usable data (1008, exit status 2); one that stops early ends with a warning code.
  data("wide", "y,a\n1,1\n2,2\n3,3\n4,4\n");
  const struct {
    const char* program;
    int code;
  } cases[] = {
      {"quorvel data=huge; class Batch; model Yield = / solution; random Batch; run;", 1008},
      {"quorvel data=constant; class Batch; model Yield = / solution; random Batch; run;", 1008},
      {"quorvel data=sleep; class Subject; model Reaction = Days / solution;"
       " random intercept Days / subject=Subject type=un; nloptions maxiter=2; run;", 4},
      {"quorvel data=sleep; class Subject; model Reaction = Days / solution;"
       " random intercept Days / subject=Subject type=un; nloptions maxfunc=3; run;", 4},
      {"quorvel data=sleep; class Subject; model Reaction = Days / solution;"
       " random intercept Days / subject=Subject type=un; nloptions maxtime=0; run;", 4},
      {"quorvel data=dye method=emreml(maxiter=2); class Batch; model Yield = / solution; random Batch; run;", 4},
      // A held residual so large that the derivatives at the end are not finite: no judgment of
      // the end can be made (856/1773, at the estimates themselves), and none is claimed.
      {"quorvel data=sleep; class Subject; model Reaction = Days / solution;"
       " random intercept Days / subject=Subject type=un; parms (600) (10) (35) (1e200) / hold=4; run;", 4},
  };
  for (const auto& [program, code] : cases) {
    SCOPED_TRACE(program);
    const auto t = run(program, true, code == 4 ? 1 : 2);
    EXPECT_TRUE(stepEndedWith(code)) << log();
    EXPECT_EQ(logged(856, 1402), code == 1008) << log();
    EXPECT_TRUE(logged(856, 1400, {MsgArg(std::int64_t{1})})) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
    ASSERT_TRUE(t.contains("CovParms"));
    EXPECT_TRUE(allMissing(t["CovParms"][0], "Estimate"));
    for (const char* table : {"FitStatistics", "SolutionF", "Tests3"}) EXPECT_FALSE(t.contains(table)) << table;
    if (std::string(program).find("hold=4") != std::string::npos) {
      qrv::Severity severity = qrv::Severity::Note;
      EXPECT_EQ(text(t["ConvergenceStatus"][0], 0, "Reason"), qrv::formatCatalogMessage(856, 1773, {}, &severity));
    }
  }
  // A step that ends inside the judgment of EM-REML's end (the equations at PARMS values 1e300 times
  // the data's variance have no finite entries) unwinds past the judgment after its clean-up: the
  // sanitized build sees any write to what the clean-up released.
  std::string tiny = "Reaction,Days,Subject\n";
  {
    std::istringstream in(reference("sleepstudy"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::size_t comma = line.find(',');
      char value[32];
      std::snprintf(value, sizeof value, "%.17g", std::stod(line.substr(0, comma)) * 1e-150);
      tiny += value + line.substr(comma) + "\n";
    }
  }
  data("tiny", tiny);
  run("quorvel data=tiny method=emreml; class Subject; model Reaction = Days / solution;"
      " random intercept Days / subject=Subject; parms (1) (1) (1); run;",
      true, 2);
  EXPECT_TRUE(stepEndedWith(1012)) << log();
  // As many fixed columns as observations leave nothing to estimate the variances from: refused
  // before the fit, with exit status 2.
  run("quorvel data=wide; class a; model y = a / solution; random intercept; run;", true, 2);
  EXPECT_TRUE(stepEndedWith(1012)) << log();
  EXPECT_TRUE(logged(856, 1572, {MsgArg(std::int64_t{2}), MsgArg(std::int64_t{0})})) << log();
  // Beside a group that is fitted, a group whose fit cannot start costs the step a warning code.
  std::string groups = "g,Batch,Yield\n";
  for (int g = 1; g <= 2; ++g)
    for (const char* batch : {"A", "B", "C", "D", "E", "F"})
      for (int i = 0; i < 5; ++i)
        groups += std::to_string(g) + "," + batch + "," + (g == 1 ? "5" : std::to_string(1500 + 7 * i + 3 * (batch[0] - 'A') * (batch[0] - 'A'))) + "\n";
  data("groups", groups);
  const auto t = run("quorvel data=groups; by g; class Batch; model Yield = ; random Batch; run;", true, 1);
  EXPECT_TRUE(stepEndedWith(4)) << log();
  EXPECT_FALSE(logged(856, 1402)) << log();
  EXPECT_EQ(t["FitStatistics"].size(), 1u);
}

// A BY group whose PARMSDATA= set ends early is skipped after its ERROR: the step's code and exit
// status say so, the other group is fitted, and the skipped group's OUTPUT rows have no
// predictions.
TEST_F(Failures, AByGroupSkippedAfterAnErrorRaisesTheCode) {
  data("bd", "g,y,a\n1,1,1\n1,2,1\n1,4,2\n1,6,2\n1,3,3\n1,5,3\n2,2,1\n2,3,1\n2,7,2\n2,9,2\n2,4,3\n2,5,3\n");
  data("pd", "g,Estimate\n1,1\n1,1\n2,1\n");
  const auto t = run("quorvel data=bd; by g; class a; model y = ; random a; parms / parmsdata=pd;"
                     " output out=o pred; run;",
                     true, 1);
  EXPECT_TRUE(logged(856, 95, {MsgArg("PARMSDATA=")})) << log();
  EXPECT_TRUE(stepEndedWith(4)) << log();
  EXPECT_EQ(t["CovParms"].size(), 1u);
  const auto rows = dataSet("o");
  ASSERT_EQ(rows.size(), 13u);
  const auto pred = std::find(rows[0].begin(), rows[0].end(), "Pred") - rows[0].begin();
  ASSERT_LT(static_cast<std::size_t>(pred), rows[0].size());
  for (std::size_t r = 1; r < rows.size(); ++r) EXPECT_EQ(rows[r][pred].empty(), r > 6) << r;
}

// The BLUP option's solve statuses: each is shown in its table, and a solve that stops at its
// limit (or is given none) is a WARNING. At the REML estimates of Pastes (lme4) the converged
// intercept is 60.0533 and the prediction of batch A lme4's 0.80064427439. (Balanced Dyestuff
// would not do: the iterations' start about the response's mean solves it already.)
TEST_F(Failures, BlupStatusesAreShownAndALimitIsAWarning) {
  const struct {
    const char* method;
    int status;   // of the ConvergenceStatus table
    bool written;  // the BLUE/BLUP data set
    bool converged;
  } cases[] = {
      {"direct", 0, true, true},           {"ioc", 0, true, true},
      {"iod", 0, true, true},              {"iod maxiter=1", 1, true, false},
      {"ioc maxiter=1", 1, true, false},   {"iod maxiter=0", 1, true, false},
      {"ioc maxiter=0", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::filesystem::remove(dir_ / "b.csv");
    data("pastes", reference("Pastes"));
    const auto t = run(std::string("quorvel data=pastes blup(method=") + c.method +
                           ")=b; class batch cask; model strength = ; random batch batch*cask;"
                           " parms (1.657308637942097) (8.433666669803518) (0.6779999999719444); run;",
                       true, c.status == 0 ? 0 : 1);
    ASSERT_TRUE(t.contains("ConvergenceStatus"));
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), c.status);
    EXPECT_EQ(logged(856, 1400, {MsgArg(std::int64_t{1})}), c.status != 0);
    EXPECT_EQ(std::filesystem::exists(dir_ / "b.csv"), c.written);
    if (!c.written) continue;
    const auto rows = dataSet("b");
    ASSERT_GE(rows.size(), 3u);
    const auto solution = std::find(rows[0].begin(), rows[0].end(), "Solution") - rows[0].begin();
    // A solve stopped before convergence has no solutions: every row is written, each with a
    // missing one, as a REML fit stopped early leaves its OUTPUT rows.
    EXPECT_EQ(logged(856, 1577), !c.converged);
    EXPECT_EQ(rows.size(), 1u + 1u + 10u + 30u);  // the header, the intercept, the batches and casks
    for (std::size_t r = 1; r < rows.size(); ++r) {
      ASSERT_LT(static_cast<std::size_t>(solution), rows[r].size());
      EXPECT_EQ(rows[r][solution].empty(), !c.converged) << r;
    }
    if (c.converged) {
      EXPECT_NEAR(std::stod(rows[1][solution]), 60.05333333333367, 1e-9);
      EXPECT_NEAR(std::stod(rows[2][solution]), 0.8006442743927342, 1e-6);
    }
  }
}

// N equal to the rank of X leaves the residual variance, and so the likelihood, undefined: every
// fit statistic built on it is missing, not minus infinity.
TEST_F(Failures, AMissingLikelihoodPrintsMissingCriteria) {
  data("exact", "y,a\n1,1\n2,2\n4,3\n");
  const auto t = run("quorvel data=exact; class a; model y = a; run;", true, 1);
  EXPECT_TRUE(logged(856, 695)) << log();
  const auto& fit = t["FitStatistics"][0];
  ASSERT_GE(fit["rows"].size(), 6u);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_TRUE(fit["rows"][r][column(fit, "Value")].is_null()) << r;
}

// A response that the model fits exactly leaves no residual variance: a WARNING says so, the
// likelihood, every criterion built on it and the overall F test are missing (not the value that
// keeps an optimizer off such points, nor an infinite F). A large response fitted exactly leaves
// the sums of squares a few units in their last place apart, which is no residual variance either.
TEST_F(Failures, APerfectFitHasNoLikelihoodAndNoFTest) {
  std::string exact = "x,y\n", large = "x,y\n";
  for (int i = 1; i <= 6; ++i) {
    exact += std::to_string(i) + "," + std::to_string(i) + "\n";
    char row[64];
    std::snprintf(row, sizeof row, "%d,%.17g\n", i, i * 1234567.891);
    large += row;
  }
  data("exact", exact);
  data("large", large);
  for (const char* name : {"exact", "large"}) {
    SCOPED_TRACE(name);
    const auto t = run(std::string("quorvel data=") + name + "; model y = x; run;", true, 1);
    EXPECT_TRUE(logged(856, 695)) << log();
    EXPECT_TRUE(stepEndedWith(4)) << log();
    EXPECT_EQ(cell(t["CovParms"][0], 0, "Estimate"), 0);
    const auto& fit = t["FitStatistics"][0];
    ASSERT_GE(fit["rows"].size(), 6u);
    for (std::size_t r = 0; r < 6; ++r) EXPECT_TRUE(fit["rows"][r][column(fit, "Value")].is_null()) << r;
    const auto& anova = t["OverallANOVA"][0];
    EXPECT_EQ(cell(anova, 1, "SS"), 0);
    for (const char* c : {"FValue", "ProbF"}) EXPECT_TRUE(anova["rows"][0][column(anova, c)].is_null()) << c;
  }
}

// EM-REML's iteration history counts its iterations from 0, one evaluation each.
TEST_F(Failures, EmRemlHistoryCountsItsIterations) {
  const auto t = run("quorvel data=Dyestuff method=emreml; class Batch; model Yield = ; random Batch; run;");
  const auto& history = t["IterHistory"][0];
  ASSERT_GE(history["rows"].size(), 3u);
  for (std::size_t r = 0; r < history["rows"].size(); ++r) {
    EXPECT_EQ(cell(history, r, "Iteration"), static_cast<double>(r));
    EXPECT_EQ(cell(history, r, "Evaluations"), 1);
  }
}

// Each observation not used counts once, under its first reason: the pieces add up to the total.
// The last four rows: a missing response (x missing too), a missing CLASS value, a missing
// covariate, a missing subject (a CLASS value too).
TEST_F(Failures, ObservationsNotUsedCountOnceUnderTheirFirstReason) {
  data("nu", "y,a,x,s\n1.2,1,1,1\n2.3,1,2,1\n3.1,2,1,2\n5.4,2,3,2\n4.2,3,2,3\n6.9,3,4,1\n2.2,1,3,2\n3.8,2,2,3\n"
             "5.1,3,1,1\n2.9,1,4,3\n4.4,2,4,1\n6.1,3,3,2\n,1,,1\n7,,2,1\n8,2,,2\n9,1,3,\n");
  run("quorvel data=nu; class a s; model y = a x; random intercept / subject=s; run;", true);
  auto piece = [](int number, std::int64_t count) {
    return qrv::formatCatalogMessage(856, number, std::vector<MsgArg>{MsgArg(count)});
  };
  const std::string note = "NOTE: " + piece(511, 4) + " " + piece(514, 1) + ", " + piece(1403, 1) + ", " + piece(1406, 2) + ".";
  EXPECT_NE(log().find(note), std::string::npos) << log();
}

// ESTIMATE's LOWER and UPPER make its test and limits one-sided: the p-value is the two-sided one
// halved on the side asked for (one minus it on the other), and the one-sided limit at ALPHA= is
// the two-sided limit at twice ALPHA=; with both, the test stays two-sided and a WARNING says so.
TEST_F(Failures, EstimateLowerAndUpperAreOneSided) {
  data("ow", "y,a\n1,1\n2,1\n3,1\n5,2\n6,2\n8,2\n");
  const auto t = run("quorvel data=ow; class a; model y = a;"
                     " estimate 'two' a -1 1 / cl alpha=0.1; estimate 'upper' a -1 1 / upper cl;"
                     " estimate 'lower' a -1 1 / lower cl; estimate 'both' a -1 1 / lower upper cl alpha=0.1; run;",
                     true, 1);
  EXPECT_TRUE(logged(856, 1405)) << log();
  const auto& e = t["Estimates"][0];
  const double p = cell(e, 0, "Probt");
  ASSERT_GT(cell(e, 0, "tValue"), 0);
  EXPECT_NEAR(cell(e, 1, "Probt"), p / 2, 1e-12);
  EXPECT_NEAR(cell(e, 2, "Probt"), 1 - p / 2, 1e-12);
  EXPECT_NEAR(cell(e, 1, "Lower"), cell(e, 0, "Lower"), 1e-9);
  EXPECT_TRUE(std::isnan(cell(e, 1, "Upper")));
  EXPECT_NEAR(cell(e, 2, "Upper"), cell(e, 0, "Upper"), 1e-9);
  EXPECT_TRUE(std::isnan(cell(e, 2, "Lower")));
  for (const char* c : {"Probt", "Lower", "Upper"}) EXPECT_EQ(cell(e, 3, c), cell(e, 0, c)) << c;
  // The p-value's label names the side tested; with several sides in one table, so does a column.
  const auto label = [](const nlohmann::json& table) { return table["columns"][column(table, "Probt")]["label"]; };
  EXPECT_EQ(label(e), "Pr by Tails");
  const char* tails[] = {"Both", "Upper", "Lower", "Both"};
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(text(e, r, "Tails"), tails[r]) << r;
  const struct {
    const char* options;
    const char* label;
  } sides[] = {{"", "Pr > |t|"}, {"upper", "Pr > t"}, {"lower", "Pr < t"}, {"lower upper", "Pr > |t|"}};
  for (const auto& c : sides) {
    const auto one = run(std::string("quorvel data=ow; class a; model y = a; estimate 'e' a -1 1 / ") + c.options +
                             "; estimate 'f' a 1 -1 / " + c.options + "; run;",
                         true, std::string(c.options) == "lower upper" ? 1 : 0)["Estimates"][0];
    EXPECT_EQ(label(one), c.label) << c.options;
    EXPECT_FALSE(hasColumn(one, "Tails")) << c.options;
  }
}

// A DEGREE= above 64 is refused by the statement check with the bound: any polynomial basis of a
// higher degree has columns that a double cannot tell apart. Knot and term counts too large for
// the memory the step may use are refused before anything is allocated.
TEST_F(Failures, ConstructedEffectsBeyondAnyDesignAreRefusedWithTheirBound) {
  data("d", "y,a,b,c,d,e,f\n1,1,2,3,4,5,6\n2,2,3,4,5,6,1\n4,3,4,5,6,1,2\n3,4,5,6,1,2,3\n5,5,6,1,2,3,4\n");
  const struct {
    const char* effect;
    int catalog, number;
    std::vector<MsgArg> inserts;
  } cases[] = {
      {"spline(a / degree=65)", 901, 3, {65.0, "DEGREE", "EFFECT", "from 0 to 64"}},
      {"spline(a / basis=tpf degree=1000000000)", 901, 3, {1e9, "DEGREE", "EFFECT", "from 0 to 64"}},
      {"poly(a / degree=65)", 901, 3, {65.0, "DEGREE", "EFFECT", "from 1 to 64"}},
      {"spline(a / knotmethod=equal(1000000000))", 174, 5600, {"s", std::int64_t{1000000004}}},
      {"spline(a b / knotmethod=percentiles(1000000000))", 174, 5600, {"s", std::int64_t{2000000008}}},
      // C(6 + 64, 64) - 1 terms.
      {"poly(a b c d e f / degree=64)", 174, 5600, {"s", std::int64_t{131115984}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    run(std::string("quorvel data=d; effect s = ") + c.effect + "; model y = s; run;", true, 2);
    EXPECT_TRUE(logged(c.catalog, c.number, c.inserts, true)) << log();
  }
  // The bound itself is a degree a design can use (68 columns for five rows leave no residual
  // variance, which is warned of).
  run("quorvel data=d; effect s = spline(a / degree=64); model y = s; run;", true, 1);
  EXPECT_FALSE(logged(901, 3)) << log();
}

// With MEMSIZE= at 4 MB: a fixed CLASS effect whose dense matrices (about 16 p^2 bytes) pass the
// limit is refused before the data pass, one below it is fitted; an unstructured G block of 600
// levels (180,300 parameters) is refused before its blocks and parameters are made; more
// covariance parameters than residual degrees of freedom are refused before the estimation.
TEST_F(Failures, WorkTheDataCannotSupportIsRefusedBeforeItIsAllocated) {
  options_ = "--option MEMSIZE=4194304";
  for (const int levels : {400, 600}) {
    SCOPED_TRACE(levels);
    std::string csv = "y,c\n";
    for (int i = 0; i < 2 * levels; ++i) csv += std::to_string((i * 37) % 11) + "," + std::to_string(i % levels) + "\n";
    data("many", csv);
    const bool refused = levels == 600;
    run("quorvel data=many; class c; model y = c; run;", true, refused ? 2 : 0);
    EXPECT_EQ(logged(856, 1570, {std::int64_t{levels + 1}}, true), refused) << log();
  }
  run("quorvel data=many; class c; model y = ; random c / type=un; run;", true, 2);
  EXPECT_TRUE(logged(856, 1571, {std::int64_t{180300}, std::int64_t{600}}, true)) << log();

  options_.clear();
  data("sleep", reference("sleepstudy"));
  // 18 x 19 / 2 = 171 UN parameters and the residual, from 180 - 10 residual degrees of freedom.
  run("quorvel data=sleep; class Subject Days; model Reaction = Days; random Subject / type=un; run;", true, 2);
  EXPECT_TRUE(logged(856, 1572, {std::int64_t{172}, std::int64_t{170}})) << log();
}

// MEMSIZE=64M is 64 MiB, the same limit as in bytes: 1638 fixed levels and the intercept need
// 25 x 1639^2 = 67,158,025 bytes, just more (1637 levels fit). The refusal gives the need in the
// unit the limit was given in, rounded up so that it reads above the limit, the limit as given,
// and the MEMSIZE that would do.
TEST_F(Failures, AMemsizeWithAUnitIsTheSameLimitAsInBytes) {
  const auto levels = [&](int n) {
    std::string csv = "y,c\n";
    for (int i = 0; i < 2 * n; ++i) csv += std::to_string((i * 37) % 11) + "," + std::to_string(i % n) + "\n";
    data("many", csv);
  };
  levels(1638);
  const struct {
    const char* limit;
    const char* given;  // as the refusal names it
    const char* need;
    const char* memsize;
  } cases[] = {{"64M", "64M", "64.1M", "65M"},
               {"65536k", "65536K", "65585K", "65585K"},
               {"67108864", "67108864", "67158025 bytes", "67158025"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    options_ = std::string("--option MEMSIZE=") + c.limit;
    run("quorvel data=many; class c; model y = c; run;", true, 2);
    EXPECT_TRUE(logged(856, 1570, {std::int64_t{1639}, c.need, std::string("MEMSIZE=") + c.given, c.memsize}))
        << log();
  }
  levels(1637);
  options_ = "--option MEMSIZE=64M";
  run("quorvel data=many; class c; model y = c; run;", true, 0);
}

// One observation per level of a random effect beside a residual sigma^2 I: only the sum of the
// two variances is in the likelihood (lme4 refuses such a model). The fit goes on with a WARNING
// that raises the code; a held variance fixes the split and needs none.
TEST_F(Failures, ARandomEffectThatCannotBeToldFromTheResidualIsAWarning) {
  data("sleep", reference("sleepstudy"));
  const struct {
    const char* statements;
    const char* effect;  // warned of, or null
  } cases[] = {
      {"random Subject*Days;", "Subject*Days"},
      {"random intercept / subject=Subject*Days;", "Intercept"},
      {"random Subject*Days; parms (1) (1000) / hold=1;", nullptr},
      {"random Subject*Days; parms (1) (1000) / hold=2;", nullptr},
      {"random Subject;", nullptr},
      {"random Subject Subject*Days; repeated Days / subject=Subject type=ar(1);", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    run(std::string("quorvel data=sleep; class Subject Days; model Reaction = Days; ") + c.statements + " run;", true,
        c.effect ? 1 : 0);
    EXPECT_EQ(logged(856, 1575, {c.effect ? c.effect : "", std::int64_t{180}}), c.effect != nullptr) << log();
    if (!c.effect) {
      EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    }
  }
}

// NOFIT stops every group before the fit that OUTPUT statistics come from: the data set is not
// written, and the log says why.
// The rows of a REPEATED subject must follow each other: Orthodont ordered by age (each child's
// four rows apart) is refused with the subjects named as the fault, code 1008. A RANDOM
// statement's SUBJECT= has no such need: the same rows give the fit of the sorted data.
TEST_F(Failures, RepeatedSubjectsMustBeTogetherWhereRandomSubjectsNeedNot) {
  std::vector<std::string> lines;
  std::stringstream in(reference("Orthodont"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::stable_sort(lines.begin() + 1, lines.end(), [](const std::string& a, const std::string& b) {
    auto age = [](const std::string& l) { return std::stoi(l.substr(l.find(',') + 1)); };
    return age(a) < age(b);
  });
  std::string byAge;
  for (const std::string& l : lines) byAge += l + "\n";
  data("sorted", reference("Orthodont"));
  data("byage", byAge);
  run("quorvel data=byage; class subject sex age; model distance = sex age; repeated age / subject=subject type=ar(1);",
      true, 2);
  // Sorted by age (as data stacked from wide columns are), the 27 subjects each have one row of
  // age 8 first; observation 28 goes back to the first subject, M01, and begins a 28th run.
  EXPECT_TRUE(logged(856, 1757, {qrv::MsgArg("M01"), qrv::MsgArg("Subject"), qrv::MsgArg(std::int64_t{28}),
                                 qrv::MsgArg(std::int64_t{28}), qrv::MsgArg(std::int64_t{27})}))
      << log();
  EXPECT_TRUE(stepEndedWith(1008)) << log();
  double m2[2];
  for (int k = 0; k < 2; ++k) {
    const auto t = run(std::string("quorvel data=") + (k ? "byage" : "sorted") +
                           "; class subject sex; model distance = sex age; random intercept / subject=subject;"
                           " nloptions gconv=1e-12;",
                       true, 0);
    m2[k] = cell(t["FitStatistics"][0], 0, "Value");
  }
  EXPECT_NEAR(m2[1], m2[0], 1e-8 * m2[0]);
}

// An OUTPUT statement with a REPEATED statement that has GROUP= is refused before anything is
// fitted, with code 1012 and no data set; without GROUP=, or with GROUP= on RANDOM, the rows are
// written.
TEST_F(Failures, OutputWithARepeatedGroupIsRefused) {
  data("o", reference("Orthodont"));
  struct Case {
    const char* statement;
    bool refused;
  };
  const Case cases[] = {{"repeated age / subject=subject group=sex;", true},
                        {"repeated age / subject=subject;", false},
                        {"random intercept / subject=subject group=sex;", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::filesystem::remove(dir_ / "pred.csv");
    const auto t = run(std::string("quorvel data=o; class subject sex age; model distance = sex age; ") + c.statement +
                           " output out=pred pred;",
                       true, c.refused ? 2 : 0);
    EXPECT_EQ(logged(856, 326), c.refused) << log();
    EXPECT_TRUE(stepEndedWith(c.refused ? 1012 : 0)) << log();
    EXPECT_EQ(t.contains("CovParms"), !c.refused);
    EXPECT_EQ(std::filesystem::exists(dir_ / "pred.csv"), !c.refused);
  }
}

TEST_F(Failures, NofitSaysTheOutputDataSetIsNotWritten) {
  data("dye", reference("Dyestuff"));
  run("quorvel data=dye nofit; class Batch; model Yield = ; random Batch; output out=pred pred; run;", true, 0);
  EXPECT_TRUE(logged(856, 1578, {"pred"})) << log();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pred.csv"));
}

// A value whose square overflows would reach the equations as an infinite value: the step ends
// before, naming the effect that holds it and the observation, in the fixed and the random part.
TEST_F(Failures, AnOverflowingValueIsNamedWithItsEffectAndObservation) {
  data("d", "g,x,y\na,1,1\na,2,2\nb,3,3\nb,1e200,5\nc,5,4\nc,2,4\n");
  const struct {
    const char* statements;
    const char* effect;
  } cases[] = {
      {"class g; model y = g x;", "x"},
      {"class g; model y = g x*g;", "x*g"},
      {"class g; model y = g; random x;", "x"},
      {"class g; model y = ; random x / subject=g;", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    run(std::string("quorvel data=d; ") + c.statements + " run;", true, 2);
    EXPECT_TRUE(logged(856, 1112, {qrv::MsgArg(c.effect), qrv::MsgArg(std::int64_t{4})})) << log();
    EXPECT_FALSE(logged(856, 1104)) << log();
    EXPECT_TRUE(stepEndedWith(1012)) << log();
  }
}

// Units do not change a fit: a covariate whose sum of squares underflows (Days x 1e-200, or
// denormal values) would lose its column in the equations, so the step ends naming it, as for an
// overflow, in the fixed and the random part; Days x 1e-100 is fitted as Days is, its slope 1e100
// times as large (lme4's lmer(Reaction ~ Days + (1 | Subject)) slope: 10.4672859596).
TEST_F(Failures, AVanishingCovariateIsRefusedByNameWhereAFitWouldDropIt) {
  std::string csv = "Reaction,Days,Subject,t100,t200,den\n";
  std::istringstream in(reference("sleepstudy"));
  std::string line;
  std::getline(in, line);
  char buffer[160];
  while (std::getline(in, line)) {
    const double days = std::stod(line.substr(line.find(',') + 1));
    std::snprintf(buffer, sizeof buffer, ",%.17g,%.17g,%.17g\n", days * 1e-100, days * 1e-200, days * 5e-324);
    csv += line + buffer;
  }
  data("d", csv);
  const std::string random = " random intercept / subject=Subject; run;";
  const auto t = run("quorvel data=d; class Subject; model Reaction = t100 / solution;" + random, true, 0);
  EXPECT_NEAR(cell(t["ParameterEstimates"][0], 1, "Estimate") / 1e100, 10.4672859596, 1e-6);
  const struct {
    const char* statements;
    const char* effect;
  } cases[] = {
      {"model Reaction = t200;", "t200"},
      {"model Reaction = den;", "den"},
      {"model Reaction = t200*Subject;", "t200*Subject"},
      {"model Reaction = ; random t200 / subject=Subject;", "t200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    run(std::string("quorvel data=d; class Subject; ") + c.statements + " run;", true, 2);
    EXPECT_TRUE(logged(856, 1751, {qrv::MsgArg(c.effect)}, true)) << log();
    EXPECT_FALSE(logged(856, 1661, {}, true)) << log();
    EXPECT_TRUE(stepEndedWith(1012)) << log();
  }
}

// Messages a newcomer can act on: a column of numbers with decimal commas is called so (beside
// the error that it is not numeric), and a TYPE= that REPEATED cannot read lists only the types
// REPEATED takes.
TEST_F(Failures, MessagesNameWhatTheUserMustChange) {
  data("d", "y,s,t\n\"1,5\",a,1\n\"2,25\",a,2\n\"1.003,1\",b,1\n4,b,2\n\"-5,5\",c,1\n\"6,2\",c,2\n");
  run("quorvel data=d; class s t; model y = t; run;", true, 2);
  EXPECT_TRUE(logged(856, 5, {"y"})) << log();
  EXPECT_TRUE(logged(903, 65, {"y", "d", "1,5", "2"}, true)) << log();
  data("e", "y,s,t\n1,a,1\n2,a,2\n3,b,1\n4,b,2\n");
  run("quorvel data=e; class s t; model y = ; repeated t / subject=s type=ar1; run;", true, 2);
  EXPECT_TRUE(logged(901, 2, {"REPEATED", "\"ar1\"", std::int64_t{1}, std::int64_t{68}, "one of AR, CHOL, SIMPLE, UN, VC"}))
      << log();
}

}  // namespace
