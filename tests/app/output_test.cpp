// The OUTPUT data set through the program: small fits checked by hand, and the sleep study
// against lme4's fit (tests/data/reference-fits).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Row = std::map<std::string, std::string>;

class OutputDataSet : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qrv_out_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void data(const std::string& name, const std::string& csv) { std::ofstream(dir_ / (name + ".csv")) << csv; }

  // Runs `program` with the data library `library` (the test's directory by default); the exit
  // status of the program.
  int run(const std::string& program, const std::string& extra = "", std::string library = "") {
    if (library.empty()) library = dir_.string();
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string command = "'" QRV_PROGRAM "' '" + (dir_ / "p.qrv").string() + "' --data-dir '" + library +
                                "' " + extra + " >/dev/null 2>'" + (dir_ / "log").string() + "'";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string log() const {
    std::stringstream s;
    s << std::ifstream(dir_ / "log").rdbuf();
    return s.str();
  }
  std::vector<Row> read(const fs::path& file) const {
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> names;
    std::vector<Row> rows;
    auto split = [](const std::string& s) {
      std::vector<std::string> out;
      std::stringstream ss(s);
      std::string f;
      while (std::getline(ss, f, ',')) out.push_back(f);
      if (!s.empty() && s.back() == ',') out.emplace_back();
      return out;
    };
    if (!std::getline(in, line)) return rows;
    names = split(line);
    while (std::getline(in, line)) {
      const auto f = split(line);
      Row r;
      for (std::size_t i = 0; i < names.size(); ++i) r[names[i]] = i < f.size() ? f[i] : "";
      rows.push_back(r);
    }
    return rows;
  }
  std::vector<Row> out(const std::string& name) const { return read(dir_ / (name + ".csv")); }
  static double num(const Row& r, const std::string& v) {
    const auto it = r.find(v);
    if (it == r.end()) {
      ADD_FAILURE() << "no variable " << v;
      return NAN;
    }
    return it->second.empty() || it->second == "." ? NAN : std::stod(it->second);
  }
  fs::path dir_;
};

// y = 2, 3, 5, 4 at x = 1..4 (and a fifth x without a response): b = (1.5, 0.8), SSE = 1.8 on
// 2 DF, sigma^2 = 0.9, (X'X)^-1 = [[1.5, -0.5], [-0.5, 0.2]].
constexpr const char* kRegression = "x,y\n1,2\n2,3\n3,5\n4,4\n5,\n";
double regressionVariance(double x) { return (1.5 - x + 0.2 * x * x) * 0.9; }

TEST_F(OutputDataSet, RegressionStatisticsInBothFormsByHand) {
  data("reg", kRegression);
  ASSERT_EQ(run("quorvel data=reg; model y = x; output out=o pred stderr resid lcl ucl student pearson variance"
                " / allstats;\nrun;\nquorvel data=reg; model y = x / ddfm=none; output out=z lcl ucl(noblup);\nrun;\n"),
            0)
      << log();
  const auto rows = out("o");
  ASSERT_EQ(rows.size(), 5u);
  const double t = 4.302652729911275, z = 1.959963984540054;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const double x = static_cast<double>(i + 1), pred = 1.5 + 0.8 * x, v = regressionVariance(x);
    SCOPED_TRACE(x);
    // Without RANDOM both forms are equal.
    for (const char* form : {"", "PA"}) {
      const std::string f = form;
      EXPECT_NEAR(num(r, "Pred" + f), pred, 1e-12);
      EXPECT_NEAR(num(r, "StdErr" + f), std::sqrt(v), 1e-12);
      EXPECT_NEAR(num(r, "LCL" + f), pred - t * std::sqrt(v), 1e-9);
      EXPECT_NEAR(num(r, "UCL" + f), pred + t * std::sqrt(v), 1e-9);
      EXPECT_NEAR(num(r, "Variance" + f), 0.9, 1e-12);
      if (i < 4) {
        const double y = std::stod(r.at("y"));
        EXPECT_NEAR(num(r, "Resid" + f), y - pred, 1e-12);
        EXPECT_NEAR(num(r, "Pearson" + f), (y - pred) / std::sqrt(0.9), 1e-12);
        EXPECT_NEAR(num(r, "Student" + f), (y - pred) / std::sqrt(0.9 - v), 1e-9);
      } else {
        // The observation without a response keeps its prediction.
        EXPECT_TRUE(std::isnan(num(r, "Resid" + f)));
        EXPECT_TRUE(std::isnan(num(r, "Student" + f)));
      }
    }
  }
  // DDFM=NONE: the limits use the normal quantile; a statistic's labelled default names.
  const auto normal = out("z");
  ASSERT_EQ(normal.size(), 5u);
  EXPECT_NEAR(num(normal[0], "LCL"), 2.3 - z * std::sqrt(regressionVariance(1)), 1e-9);
  EXPECT_NEAR(num(normal[0], "UCLPA"), 2.3 + z * std::sqrt(regressionVariance(1)), 1e-9);
}

TEST_F(OutputDataSet, RowTypesNomissNamesAndAGroupWithOneUsedObservation) {
  // Group 1 has one used observation; in group 2 the fifth observation has no level of the
  // RANDOM effect and the sixth no response.
  data("d", "g,b,x,y\n1,1,1,2\n1,1,2,\n2,1,1,3\n2,1,2,5\n2,2,3,6\n2,2,4,9\n2,,5,10\n2,2,6,\n");
  const std::string step =
      "quorvel data=d; by g; class b; model y = x; random b; parms (1) (1) / noiter;"
      " output out=%s pred resid resid(noblup) pred(noblup)=m %s;\nrun;\n";
  char program[512];
  std::snprintf(program, sizeof program, step.c_str(), "a", "");
  std::string text = program;
  std::snprintf(program, sizeof program, step.c_str(), "n", "/ nomiss");
  text += program;
  ASSERT_EQ(run(text), 0) << log();
  const auto all = out("a");
  ASSERT_EQ(all.size(), 8u);
  // Group 1: every statistic missing.
  for (int i : {0, 1}) EXPECT_TRUE(std::isnan(num(all[i], "m")) && std::isnan(num(all[i], "Pred")));
  // A missing CLASS value makes a row of the output only: every statistic missing.
  for (const char* v : {"m", "Pred", "Resid", "ResidPA"}) EXPECT_TRUE(std::isnan(num(all[6], v))) << v;
  // A used row, checked by hand below.
  EXPECT_NEAR(num(all[2], "Resid") + num(all[2], "Pred"), 3, 1e-12);
  EXPECT_NEAR(num(all[2], "ResidPA") + num(all[2], "m"), 3, 1e-12);
  // No response: both predictions, no residual.
  EXPECT_FALSE(std::isnan(num(all[7], "Pred")));
  EXPECT_TRUE(std::isnan(num(all[7], "Resid")));
  // A user name replaces the default name.
  EXPECT_EQ(all[0].count("PredPA"), 0u);
  // NOMISS keeps only the used observations of the fitted group.
  const auto used = out("n");
  ASSERT_EQ(used.size(), 4u);
  for (const Row& r : used) EXPECT_EQ(r.at("g"), "2");
}

TEST_F(OutputDataSet, SleepStudyPredictionsAgreeWithTheReferenceFit) {
  const std::string library = std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits";
  const std::string lib = "--lib res='" + dir_.string() + "'";
  ASSERT_EQ(run("quorvel data=sleepstudy; class subject; model reaction = days;"
                "random intercept days / subject=subject type=un;"
                "nloptions absgconv=1e-9 gconv=1e-15; output out=res.o pred pred(noblup) stderr(noblup) variance variance(noblup);\nrun;\n",
                lib, library),
            0)
      << log();
  const auto rows = out("o");
  ASSERT_EQ(rows.size(), 180u);
  // lme4: fixed effects, their covariance, the BLUPs of subject 308 and sigma.
  const double b0 = 251.4051048484842, b1 = 10.46728595959564;
  const double v00 = 46.574571783857, v01 = -1.451095659412358, v11 = 2.3894633089321182;
  const double u0 = 2.258565616204158, u1 = 9.198971868501756, sigma = 25.59181562927576;
  const double g00 = 612.0899372575384, g01 = 9.60433415982347, g11 = 35.07166044316824;
  for (const Row& r : rows) {
    if (r.at("Subject") != "308") continue;
    const double d = std::stod(r.at("Days"));
    SCOPED_TRACE(d);
    EXPECT_NEAR(num(r, "PredPA"), b0 + b1 * d, 1e-5);
    EXPECT_NEAR(num(r, "Pred"), b0 + u0 + (b1 + u1) * d, 1e-4);
    EXPECT_NEAR(num(r, "StdErrPA") / std::sqrt(v00 + 2 * d * v01 + d * d * v11), 1, 1e-6);
    EXPECT_NEAR(num(r, "Variance") / (sigma * sigma), 1, 1e-6);
    // The marginal variance sigma^2 + z'Gz with z = (1, d).
    EXPECT_NEAR(num(r, "VariancePA") / (sigma * sigma + g00 + 2 * d * g01 + d * d * g11), 1, 1e-6);
  }
}

TEST_F(OutputDataSet, AStatisticNamedAfterAnInputVariable) {
  data("reg", kRegression);
  // Unique names by default; with NOUNIQUE the clash is refused and the step ends.
  EXPECT_EQ(run("quorvel data=reg; model y = x; output out=v pred=x;\nrun;\n"), 0) << log();
  ASSERT_EQ(out("v").size(), 5u);
  EXPECT_NEAR(num(out("v")[0], "x1"), 2.3, 1e-12);
  EXPECT_NE(run("quorvel data=reg; model y = x; output out=u pred=x / nounique;\nrun;\n"), 0);
  EXPECT_NE(log().find("variable x is defined twice"), std::string::npos) << log();
  EXPECT_NE(log().find("code 1012"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(dir_ / "u.csv"));
}

TEST_F(OutputDataSet, AnOutputThatCannotBeWrittenEndsTheStepWithoutAPartialFile) {
  data("reg", kRegression);
  // The data set's file is taken by a directory: the completed data set cannot be put in place.
  fs::create_directories(dir_ / "lib" / "o.csv");
  const int rc = run("quorvel data=reg; model y = x; output out=bad.o pred;\nrun;\n",
                     "--lib bad='" + (dir_ / "lib").string() + "'");
  EXPECT_NE(rc, 0);
  EXPECT_NE(log().find("BAD.o cannot be written"), std::string::npos) << log();
  EXPECT_NE(log().find("code 1012"), std::string::npos) << log();
  for (const auto& e : fs::directory_iterator(dir_ / "lib")) EXPECT_EQ(e.path().filename(), "o.csv");
  EXPECT_TRUE(fs::is_directory(dir_ / "lib" / "o.csv"));
}

}  // namespace
