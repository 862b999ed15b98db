// LSMEANS through the quorvel program, read back from its JSON tables.
//
// Reference values:
// - One-way layout a1 {1, 3}, a2 {4, 6, 8}, a3 {10}: sigma2 = 10/3 on 3 DF; the LS-means are the
//   cell means with Var = sigma2 / n_i; t(3) p-values by hand. ANOM weights 1/Var make the average
//   the grand mean 32/6, and Var(mean_i - grand mean) = sigma2 (1/n_i - 1/N).
// - Unbalanced 2x2 (a1,b1) {1, 2}, (a1,b2) {4}, (a2,b1) {5, 7, 6}, (a2,b2) {9, 11}: sigma2 = 1.125
//   on 4 DF; the A margins 2.75 and 8; a slice F is (difference of two cell means)^2 over
//   sigma2 (1/n + 1/n').
// - Machines and Orthodont at the covariance parameters of the reference REML fits: L b and
//   sqrt(L (X'V^-1 X)^-1 L') computed outside the program with dense GLS (full-rank treatment
//   coding; LS-means are estimable functions, so the coding does not matter).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

class LSMeans : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qrv_lsm_" + std::to_string(::getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    write("one.csv", "y,a\n1,a1\n3,a1\n4,a2\n6,a2\n8,a2\n10,a3\n");
    write("two.csv", "y,a,b\n1,a1,b1\n2,a1,b1\n4,a1,b2\n5,a2,b1\n7,a2,b1\n6,a2,b1\n9,a2,b2\n11,a2,b2\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Runs the program; the tables of the run in order, and the log in log_.
  std::vector<nlohmann::json> run(const std::string& program, const std::string& dataDir = "",
                                  int expectedStatus = 0) {
    write("p.qrv", program);
    const std::string data = dataDir.empty() ? dir_.string() : dataDir;
    const std::string command = "'" QRV_PROGRAM "' '" + (dir_ / "p.qrv").string() + "' --data-dir '" + data +
                                "' --json '" + (dir_ / "t.json").string() + "' >'" + (dir_ / "out").string() +
                                "' 2>'" + (dir_ / "log").string() + "'";
    const int raw = std::system(command.c_str());
    std::ifstream logIn(dir_ / "log");
    log_.assign(std::istreambuf_iterator<char>(logIn), {});
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == expectedStatus) << log_;
    std::vector<nlohmann::json> tables;
    std::ifstream in(dir_ / "t.json");
    if (!in) return tables;
    const nlohmann::json all = nlohmann::json::parse(in);
    for (const auto& t : all["tables"]) tables.push_back(t);
    return tables;
  }
  static std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& tables, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& t : tables)
      if (t["name"] == name) out.push_back(t);
    return out;
  }
  static std::size_t column(const nlohmann::json& table, const std::string& name) {
    const auto& columns = table["columns"];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c]["name"] == name) return c;
    ADD_FAILURE() << "no column " << name << " in " << table["name"];
    return 0;
  }
  static bool has(const nlohmann::json& table, const std::string& name) {
    for (const auto& c : table["columns"])
      if (c["name"] == name) return true;
    return false;
  }
  // A number cell; NaN for a missing value.
  static double num(const nlohmann::json& table, std::size_t row, const std::string& name) {
    const auto& v = table["rows"][row][column(table, name)];
    return v.is_number() ? v.get<double>() : NAN;
  }
  static std::string text(const nlohmann::json& table, std::size_t row, const std::string& name) {
    const auto& v = table["rows"][row][column(table, name)];
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  fs::path dir_;
  std::string log_;
};

constexpr double kLsmTol = 5e-7;

TEST_F(LSMeans, OneWayMeansDifferencesControlAndCovariances) {
  const auto t = run(
      "quorvel data=one; class a; model y = a;"
      "  lsmeans a / diff cov corr cl;"
      "  lsmeans a / diff=controlu('a1');");
  const auto means = named(t, "LSMeans");
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(means.size(), 2u);
  ASSERT_EQ(diffs.size(), 2u);
  const auto& m = means[0];
  const double est[] = {2, 6, 10}, se[] = {1.290994, 1.054093, 1.825742};
  const double t3[] = {1.549193, 5.692100, 5.477226}, p[] = {0.219102, 0.010749, 0.011967};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(m, i, "a"), "a" + std::to_string(i + 1));
    EXPECT_NEAR(num(m, i, "Estimate"), est[i], 1e-9);
    EXPECT_NEAR(num(m, i, "StdErr"), se[i], kLsmTol);
    EXPECT_NEAR(num(m, i, "DF"), 3, 0);
    EXPECT_NEAR(num(m, i, "tValue"), t3[i], kLsmTol);
    EXPECT_NEAR(num(m, i, "Probt"), p[i], kLsmTol);
    EXPECT_NEAR(num(m, i, "Alpha"), 0.05, 0);
  }
  // t(0.975, 3) = 3.182446.
  EXPECT_NEAR(num(m, 0, "Lower"), 2 - 3.182446 * 1.290994, 1e-5);
  // Independent cell means: Var = sigma2 / n on the diagonal, 0 elsewhere; correlation 1 and 0.
  EXPECT_NEAR(num(m, 0, "Cov1"), 10.0 / 6, 1e-9);
  EXPECT_NEAR(num(m, 1, "Cov2"), 10.0 / 9, 1e-9);
  EXPECT_NEAR(num(m, 0, "Cov2"), 0, 1e-9);
  EXPECT_NEAR(num(m, 2, "Corr3"), 1, 1e-12);
  EXPECT_NEAR(num(m, 1, "Corr3"), 0, 1e-9);
  EXPECT_FALSE(has(means[1], "Cov1"));

  const auto& all = diffs[0];
  ASSERT_EQ(all["rows"].size(), 3u);
  EXPECT_EQ(text(all, 0, "a"), "a1");
  EXPECT_EQ(text(all, 0, "_a"), "a2");
  EXPECT_NEAR(num(all, 0, "Estimate"), -4, 1e-9);
  EXPECT_NEAR(num(all, 0, "StdErr"), 1.666667, kLsmTol);
  EXPECT_NEAR(num(all, 0, "tValue"), -2.4, 1e-9);
  EXPECT_NEAR(num(all, 0, "Probt"), 0.095874, kLsmTol);
  EXPECT_NEAR(num(all, 1, "StdErr"), 2.236068, kLsmTol);
  EXPECT_NEAR(num(all, 1, "tValue"), -3.577709, kLsmTol);
  EXPECT_NEAR(num(all, 1, "Probt"), 0.037347, kLsmTol);
  // Both kinds of sidedness in one step: the Tails column in every Diffs table.
  EXPECT_EQ(text(all, 0, "Tails"), "Both");

  const auto& upper = diffs[1];
  ASSERT_EQ(upper["rows"].size(), 2u);
  EXPECT_EQ(text(upper, 0, "a"), "a2");
  EXPECT_EQ(text(upper, 0, "_a"), "a1");
  EXPECT_NEAR(num(upper, 0, "Estimate"), 4, 1e-9);
  EXPECT_NEAR(num(upper, 0, "tValue"), 2.4, 1e-9);
  EXPECT_NEAR(num(upper, 0, "Probt"), 0.047937, kLsmTol);
  EXPECT_EQ(text(upper, 0, "Tails"), "Upper");
  EXPECT_EQ(upper["columns"][column(upper, "Probt")]["label"], "One-Sided Pr");
}

TEST_F(LSMeans, AnalysisOfMeansAgainstTheWeightedAverage) {
  const auto t = run("quorvel data=one; class a; model y = a; lsmeans a / diff=anom;");
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  const auto& d = diffs[0];
  ASSERT_EQ(d["rows"].size(), 3u);
  const double grand = 32.0 / 6, n[] = {2, 3, 1}, mean[] = {2, 6, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(d, i, "_a"), "Avg");
    EXPECT_EQ(text(d, i, "AnomDiff"), "Yes");
    EXPECT_NEAR(num(d, i, "Estimate"), mean[i] - grand, 1e-9);
    const double se = std::sqrt(10.0 / 3 * (1 / n[i] - 1.0 / 6));
    EXPECT_NEAR(num(d, i, "StdErr"), se, 1e-9);
    EXPECT_NEAR(num(d, i, "tValue"), (mean[i] - grand) / se, 1e-9);
  }
}

TEST_F(LSMeans, TwoByTwoMarginsControlPerEffectAndSlices) {
  const auto t = run(
      "quorvel data=two; class a b; model y = a b a*b;"
      "  lsmeans a b / diff=control('a2')('b2');"
      "  lsmeans a*b / slice=a slice=b;");
  const auto means = named(t, "LSMeans");
  ASSERT_EQ(means.size(), 3u);
  EXPECT_NEAR(num(means[0], 0, "Estimate"), 2.75, 1e-9);
  EXPECT_NEAR(num(means[0], 0, "StdErr"), 0.649519, kLsmTol);
  EXPECT_NEAR(num(means[0], 1, "Estimate"), 8, 1e-9);
  EXPECT_NEAR(num(means[0], 1, "StdErr"), 0.484123, kLsmTol);
  // Each effect compares with its own control level.
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(text(diffs[0], 0, "_a"), "a2");
  EXPECT_NEAR(num(diffs[0], 0, "Estimate"), 2.75 - 8, 1e-9);
  EXPECT_EQ(text(diffs[1], 0, "b"), "b1");
  EXPECT_EQ(text(diffs[1], 0, "_b"), "b2");
  EXPECT_NEAR(num(diffs[1], 0, "Estimate"), 3.75 - 7, 1e-9);

  const auto slices = named(t, "Slices");
  ASSERT_EQ(slices.size(), 2u);
  const double F[2][2] = {{6.25 / 1.6875, 16 / 0.9375}, {20.25 / 0.9375, 36 / 1.6875}};
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(num(slices[s], j, "NumDF"), 1, 0);
      EXPECT_NEAR(num(slices[s], j, "DenDF"), 4, 0);
      EXPECT_NEAR(num(slices[s], j, "FValue"), F[s][j], 1e-9);
    }
  EXPECT_EQ(text(slices[0], 1, "a"), "a2");
  // The same labels as the Tests and Contrasts tables.
  EXPECT_EQ(slices[0]["columns"][column(slices[0], "NumDF")]["label"], "Num DF");
  EXPECT_EQ(slices[0]["columns"][column(slices[0], "DenDF")]["label"], "Den DF");
}

TEST_F(LSMeans, TheEOptionShowsTheCoefficientRowsFirst) {
  const auto t = run("quorvel data=two; class a b; model y = a b a*b; lsmeans a / e; lsmeans b / e;");
  std::vector<std::string> order;
  for (const auto& table : t)
    if (table["name"] == "Coef" || table["name"] == "LSMeans") order.push_back(table["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Coef", "LSMeans", "Coef", "LSMeans"}));
  const auto coef = named(t, "Coef");
  ASSERT_EQ(coef.size(), 2u);
  ASSERT_EQ(coef[0]["rows"].size(), 9u);
  // Intercept, A (a1, a2), B (b1, b2), A*B: the row of a1 averages B and the a1 cells of A*B.
  const double row1[] = {1, 1, 0, 0.5, 0.5, 0.5, 0.5, 0, 0};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(num(coef[0], k, "Row1"), row1[k]) << k;
  EXPECT_EQ(num(coef[1], 0, "LMatrix"), 2);
}

TEST_F(LSMeans, ASliceLevelWithOneEstimableLevelHasNoTest) {
  // Cell (a1, b2) is empty: LS-means of a*b exist for three cells; slice a1 covers one of them.
  write("gap.csv", "y,a,b\n1,a1,b1\n2,a1,b1\n5,a2,b1\n7,a2,b1\n9,a2,b2\n11,a2,b2\n");
  const auto t = run("quorvel data=gap; class a b; model y = a*b; lsmeans a*b / slice=a;");
  const auto slices = named(t, "Slices");
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(num(slices[0], 0, "NumDF"), 0);
  EXPECT_TRUE(std::isnan(num(slices[0], 0, "DenDF")));
  EXPECT_TRUE(std::isnan(num(slices[0], 0, "FValue")));
  EXPECT_TRUE(std::isnan(num(slices[0], 0, "ProbF")));
  EXPECT_NEAR(num(slices[0], 1, "NumDF"), 1, 0);
  EXPECT_NEAR(num(slices[0], 1, "FValue"), 16 / 1.5, 1e-9);
}

TEST_F(LSMeans, ANonEstimableLevelIsAMissingRow) {
  // Cell (a1, b2) is empty: the A margin of a1 is not estimable under A*B.
  write("gap.csv", "y,a,b\n1,a1,b1\n2,a1,b1\n5,a2,b1\n7,a2,b1\n9,a2,b2\n11,a2,b2\n");
  const auto t = run("quorvel data=gap; class a b; model y = a b a*b; lsmeans a / diff cov corr;");
  const auto means = named(t, "LSMeans");
  ASSERT_EQ(means.size(), 1u);
  for (const char* c : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Cov1", "Cov2", "Corr2"})
    EXPECT_TRUE(std::isnan(num(means[0], 0, c))) << c;
  EXPECT_NEAR(num(means[0], 1, "Estimate"), 8, 1e-9);
  EXPECT_TRUE(std::isnan(num(means[0], 1, "Cov1")));
  EXPECT_NEAR(num(means[0], 1, "Cov2"), 1.5 * (0.5 + 0.5) / 4, 1e-9);
  EXPECT_NEAR(num(means[0], 1, "Corr2"), 1, 1e-12);
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_TRUE(std::isnan(num(diffs[0], 0, "Estimate")));
  EXPECT_TRUE(std::isnan(num(diffs[0], 0, "StdErr")));
}

TEST_F(LSMeans, AControlMissingInOneByGroupIsLookedUpAgainInTheNext) {
  write("by.csv", "g,y,a\n1,1,a1\n1,3,a1\n1,4,a2\n1,6,a2\n2,1,a1\n2,3,a1\n2,4,a2\n2,6,a2\n2,10,a3\n2,12,a3\n");
  const auto t = run("quorvel data=by; by g; class a; model y = a; lsmeans a / diff=control('a3');", "", 1);
  EXPECT_NE(log_.find("a3"), std::string::npos) << log_;
  EXPECT_EQ(named(t, "LSMeans").size(), 2u);
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  ASSERT_EQ(diffs[0]["rows"].size(), 2u);
  EXPECT_NEAR(num(diffs[0], 0, "Estimate"), 2 - 11, 1e-9);
  EXPECT_NEAR(num(diffs[0], 1, "Estimate"), 5 - 11, 1e-9);
}

TEST_F(LSMeans, WithoutAResidualVarianceOnlyTheEstimateIsShown) {
  // One observation per level: no error degrees of freedom, sigma2 is missing.
  write("sat.csv", "y,a\n1,a1\n4,a2\n");
  const auto t = run("quorvel data=sat; class a; model y = a; lsmeans a / diff cl;", "", 1);  // the WARNING of 695
  const auto means = named(t, "LSMeans");
  ASSERT_EQ(means.size(), 1u);
  EXPECT_NEAR(num(means[0], 1, "Estimate"), 4, 1e-9);
  for (const char* c : {"StdErr", "tValue", "Probt", "Lower", "Upper"}) EXPECT_TRUE(std::isnan(num(means[0], 1, c))) << c;
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_NEAR(num(diffs[0], 0, "Estimate"), -3, 1e-9);
  EXPECT_TRUE(std::isnan(num(diffs[0], 0, "StdErr")));
}

TEST_F(LSMeans, AConstructedEffectShowsItsLevelsInBothLevelColumns) {
  write("mm.csv", "y,a,b\n1,p,q\n2,p,r\n3,q,r\n5,r,p\n4,q,p\n6,r,q\n7,p,p\n");
  const auto t = run("quorvel data=mm; class a b; effect m = mm(a b); model y = m; lsmeans m / diff;");
  const auto means = named(t, "LSMeans");
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(means.size(), 1u);
  ASSERT_EQ(diffs.size(), 1u);
  ASSERT_EQ(means[0]["rows"].size(), 3u);
  EXPECT_EQ(text(means[0], 2, "m"), "r");
  ASSERT_EQ(diffs[0]["rows"].size(), 3u);
  EXPECT_EQ(text(diffs[0], 1, "m"), "p");
  EXPECT_EQ(text(diffs[0], 1, "_m"), "r");
  EXPECT_NEAR(num(diffs[0], 1, "Estimate"), num(means[0], 0, "Estimate") - num(means[0], 2, "Estimate"), 1e-9);
}

// A spline or polynomial effect beside the LS-means effect is held at the average of its basis
// rows over the data, so an LS-mean is the average of the group's marginal predictions; an
// ESTIMATE that gives the effect one value evaluates its basis there. Data: sleepstudy with group
// A for the first nine subjects, B for the others. References from lme4 (REML, bobyqa with
// rhoend 1e-12) on Reaction ~ group + bs(Days, knots = c(2.25, 4.5, 6.75), Boundary.knots =
// c(0, 9)) + (1 | Subject), and on Days + I(Days^2) in place of the spline: the mean of
// predict(re.form = NA) over the data with every row set to the group, and the prediction at
// Days = 4.5, the mean of Days (what emmeans reports).
TEST_F(LSMeans, SplineAndPolynomialEffectsAreAveragedOverTheData) {
  std::ifstream in(fs::path(QRV_SOURCE_DIR) / "tests/data/reference-fits/sleepstudy.csv");
  std::ofstream out(dir_ / "ssg.csv");
  std::string line;
  std::getline(in, line);
  out << line << ",group\n";
  std::vector<std::string> subjects;
  while (std::getline(in, line)) {
    const std::string subject = line.substr(line.rfind(',') + 1);
    if (std::find(subjects.begin(), subjects.end(), subject) == subjects.end()) subjects.push_back(subject);
    out << line << (subjects.size() <= 9 ? ",A\n" : ",B\n");
  }
  out.close();
  const struct {
    const char* effect;
    double lsmean[2], atMean[2];
  } cases[] = {
      {"spline(Days)", {285.53978000000313, 311.47600333333241}, {287.64437028369184, 313.58059361702112}},
      {"poly(Days / degree=2)", {285.53977999999893, 311.47600333333509}, {282.75934579860967, 308.69556913194589}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    const auto t = run(std::string("quorvel data=ssg; class Subject group; effect s = ") + c.effect +
                       "; model Reaction = group s; random intercept / subject=Subject; lsmeans group;"
                       "estimate 'A' intercept 1 group 1 0 s 4.5, 'B' intercept 1 group 0 1 s 4.5;"
                       "nloptions absgconv=1e-9 gconv=1e-15;");
    const auto means = named(t, "LSMeans"), estimates = named(t, "Estimates");
    ASSERT_EQ(means.size(), 1u);
    ASSERT_EQ(estimates.size(), 1u);
    for (std::size_t g = 0; g < 2; ++g) {
      EXPECT_NEAR(num(means[0], g, "Estimate"), c.lsmean[g], 1e-8);
      EXPECT_NEAR(num(estimates[0], g, "Estimate"), c.atMean[g], 1e-8);
    }
  }
}

TEST_F(LSMeans, ReferenceFitsAtTheirCovarianceParameters) {
  const std::string data = std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits";
  const auto t = run(
      "quorvel data=machines; class worker machine; model score = machine;"
      "  random worker worker*machine;"
      "  parms (22.858444447991907) (13.90945679407433) (0.9246296295362344) / noiter;"
      "  lsmeans machine / diff;"
      "run;"
      "quorvel data=orthodont; class subject sex; model distance = age sex age*sex;"
      "  random intercept / subject=subject;"
      "  parms (3.2986340253858026) (1.9220548044956474) / noiter;"
      "  lsmeans sex / diff;",
      data);
  const auto means = named(t, "LSMeans");
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(means.size(), 2u);
  ASSERT_EQ(diffs.size(), 2u);
  auto rel = [](double a, double b) { return std::fabs(a / b - 1); };
  const double machines[3][2] = {{52.35555555555554, 2.4858302140525312},
                                 {60.32222222222222, 2.485830214052537},
                                 {66.27222222222224, 2.4858302140525286}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(rel(num(means[0], i, "Estimate"), machines[i][0]), 1e-6) << i;
    EXPECT_LT(rel(num(means[0], i, "StdErr"), machines[i][1]), 1e-6) << i;
  }
  EXPECT_LT(rel(num(diffs[0], 0, "Estimate"), -7.966666666666686), 1e-6);
  EXPECT_LT(rel(num(diffs[0], 0, "StdErr"), 2.1769754760972413), 1e-6);
  const double orthodont[2][2] = {{22.647727272727394, 0.5861389632400815}, {24.968750000000096, 0.4860007540188156}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(rel(num(means[1], i, "Estimate"), orthodont[i][0]), 1e-6) << i;
    EXPECT_LT(rel(num(means[1], i, "StdErr"), orthodont[i][1]), 1e-6) << i;
  }
  EXPECT_LT(rel(num(diffs[1], 0, "Estimate"), -2.3210227272727018), 1e-6);
  EXPECT_LT(rel(num(diffs[1], 0, "StdErr"), 0.7614168484706747), 1e-6);
}

TEST_F(LSMeans, TheExampleProgramPrintsItsLSMeansAndDifferences) {
  const std::string examples = std::string(QRV_SOURCE_DIR) + "/examples";
  std::ifstream in(examples + "/orthodont_requests.qrv");
  const std::string program(std::istreambuf_iterator<char>(in), {});
  const auto t = run(program, examples);
  const auto means = named(t, "LSMeans");
  ASSERT_EQ(means.size(), 1u);
  EXPECT_EQ(text(means[0], 0, "Sex"), "Female");
  EXPECT_EQ(text(means[0], 1, "Sex"), "Male");
  const auto diffs = named(t, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_TRUE(has(diffs[0], "Lower"));
  std::ifstream listing(dir_ / "out");
  const std::string out(std::istreambuf_iterator<char>(listing), {});
  EXPECT_NE(out.find("Least Squares Means of Sex"), std::string::npos);
  EXPECT_NE(out.find("Differences of Least Squares Means of Sex"), std::string::npos);
}

}  // namespace
