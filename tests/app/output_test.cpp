// The OUTPUT data set through the program: small fits checked by hand, and the sleep study
// against lme4's fit (tests/data/reference-fits).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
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
  // A character value without the quotes a value with blanks at its ends is written in.
  static std::string text(const Row& r, const std::string& v) {
    std::string t = r.at(v);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  }
  // The step twice: OUT=a as it stands and OUT=n with NOMISS; `step` has a %s for the data set's
  // name and one for the options.
  static std::string plainAndNomiss(const std::string& step) {
    char program[1024];
    std::snprintf(program, sizeof program, step.c_str(), "a", "");
    std::string both = program;
    std::snprintf(program, sizeof program, step.c_str(), "n", "/ nomiss");
    return both + program;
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
  ASSERT_EQ(run(plainAndNomiss("quorvel data=d; by g; class b; model y = x; random b; parms (1) (1) / noiter;"
                                " output out=%s pred resid resid(noblup) pred(noblup)=m %s;\nrun;\n")),
            1)  // group 1 is not fitted: a warning
      << log();
  const auto all = out("a");
  ASSERT_EQ(all.size(), 8u);
  // Group 1: every statistic missing.
  for (int i : {0, 1}) EXPECT_TRUE(std::isnan(num(all[i], "m")) && std::isnan(num(all[i], "Pred")));
  // The RANDOM level is missing: the marginal statistics stay (x'b on the line through the
  // other rows' x'b), the conditional ones are missing.
  for (const char* v : {"Pred", "Resid"}) EXPECT_TRUE(std::isnan(num(all[6], v))) << v;
  EXPECT_NEAR(num(all[6], "m"), num(all[2], "m") + 4 * (num(all[3], "m") - num(all[2], "m")), 1e-9);
  EXPECT_NEAR(num(all[6], "ResidPA") + num(all[6], "m"), 10, 1e-12);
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

// Every row type the data pass writes, with the statistics each one keeps: 0 used; 2 response
// missing; 4 and 6 the same with a weight of 0; 11 a RANDOM level missing (also with a missing
// weight); 9 a MODEL value missing.
TEST_F(OutputDataSet, RowTypeTable) {
  data("t", "b,x,y,w\n1,1,2,1\n1,2,3,2\n2,3,5,1\n2,4,4,1\n3,5,7,1\n3,6,8,1\n2,7,,1\n,8,9,1\n,9,,1\n"
            "1,10,11,0\n1,11,,0\n,12,10,\n1,,5,1\n");
  ASSERT_EQ(run(plainAndNomiss("quorvel data=t; class b; model y = x; random b; weight w; parms (1) (1) / noiter;"
                                " output out=%s pred pred(noblup) stderr stderr(noblup) resid resid(noblup)"
                                " variance variance(noblup) student student(noblup) %s;\nrun;\n")),
            0)
      << log();
  const std::vector<std::string> names = {"Pred", "PredPA", "StdErr", "StdErrPA", "Resid", "ResidPA",
                                          "Variance", "VariancePA", "Student", "StudentPA"};
  // One letter per statistic in the order above: x present, . missing.
  const char* used = "xxxxxxxxxx";
  const std::vector<std::string> expected = {
      used, used, used, used, used, used,
      "xxxx..xx..",  // 2: no response
      ".x.x.x....",  // 11: marginal statistics only; V needs the random part
      ".x.x......",  // 11 without a response
      "xxxxxx....",  // 4: no variance under a weight of 0
      "xxxx......",  // 6
      ".x.x.x....",  // 11 with a missing weight
      "..........",  // 9
  };
  const auto rows = out("a");
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t k = 0; k < names.size(); ++k)
      EXPECT_EQ(std::isnan(num(rows[i], names[k])), expected[i][k] == '.') << "row " << i + 1 << " " << names[k];
  // The marginal prediction of a row of type 11 is x'b: on the line through the used rows' x'b.
  const double slope = num(rows[1], "PredPA") - num(rows[0], "PredPA");
  EXPECT_NEAR(num(rows[7], "PredPA"), num(rows[0], "PredPA") + 7 * slope, 1e-9);
  EXPECT_NEAR(num(rows[7], "ResidPA"), 9 - num(rows[7], "PredPA"), 1e-12);
  // NOMISS keeps the rows of types 0 and 4: their statistics can be formed.
  const auto kept = out("n");
  ASSERT_EQ(kept.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(kept[i].at("x"), rows[i].at("x"));
  EXPECT_EQ(kept[6].at("x"), "10");
}

// R(s, s) of the REPEATED block and V = R(s, s) + z'Gz, against a dense computation of the mixed
// model equations (numpy) with G = 1.5 and R = [[2, 0.5], [0.5, 3]] per subject.
TEST_F(OutputDataSet, RepeatedStructureStatisticsAgreeWithADenseReference) {
  data("r", "id,t,x,y\n1,1,1,3\n1,2,2,5\n2,1,3,4\n2,2,4,8\n3,1,5,7\n3,2,6,\n4,1,7,9\n4,2,8,13\n");
  ASSERT_EQ(run("quorvel data=r; class id t; model y = x; random int / subject=id; repeated t / subject=id type=un;"
                " parms (1.5) (2) (0.5) (3) / noiter; output out=o pred pred(noblup) stderr stderr(noblup)"
                " variance variance(noblup) student student(noblup) pearson pearson(noblup) lcl lcl(noblup);\nrun;\n"),
            0)
      << log();
  const auto rows = out("o");
  ASSERT_EQ(rows.size(), 8u);
  const std::map<std::string, double> first = {
      {"Pred", 2.778760735659}, {"PredPA", 2.292673020687}, {"StdErr", 1.162726856863},
      {"StdErrPA", 1.486996417301}, {"LCL", -0.210123802401}, {"LCLPA", -1.529772959284},
      {"Student", 0.274822636161}, {"StudentPA", 0.623046472599}, {"Pearson", 0.15643978408},
      {"PearsonPA", 0.378082173859}};
  for (const auto& [name, value] : first) EXPECT_NEAR(num(rows[0], name), value, 1e-9) << name;
  // No response at the second time of subject 3.
  const std::map<std::string, double> sixth = {{"Pred", 8.738411133976},     {"PredPA", 9.03140907614},
                                               {"StdErr", 1.177247614684},   {"StdErrPA", 1.087900032678},
                                               {"LCL", 5.712199799623},      {"LCLPA", 6.23487301315}};
  for (const auto& [name, value] : sixth) EXPECT_NEAR(num(rows[5], name), value, 1e-9) << name;
  EXPECT_TRUE(std::isnan(num(rows[5], "Student")) && std::isnan(num(rows[5], "PearsonPA")));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool second = rows[i].at("t") == "2";
    EXPECT_NEAR(num(rows[i], "Variance"), second ? 3 : 2, 1e-12);
    EXPECT_NEAR(num(rows[i], "VariancePA"), second ? 4.5 : 3.5, 1e-12);
  }
}

// A row whose fixed level and subject never meet in the used rows (A with subject 2, C with
// subject 1, both without a response) has a pair of columns the equations do not hold: its
// variances cannot come from the inverse on their pattern and are solved for. numpy at the given
// parameters (NOPROFILE keeps the residual variance as given): C = [X Z]'[X Z] / 0.5 +
// diag(0, I / 0.8), l' pinv(C) l.
TEST_F(OutputDataSet, RowsWhoseColumnsNeverMeetInTheEquationsAgreeWithADenseReference) {
  data("f", "y,t,s\n1.2,A,1\n2.3,A,1\n3.1,B,2\n2.2,B,2\n4.0,B,3\n3.3,C,3\n,A,2\n,C,1\n2.8,C,4\n3.9,B,4\n");
  ASSERT_EQ(run("quorvel data=f noprofile; class t s; model y = t; random int / subject=s; parms (0.8) (0.5) / noiter;"
                " output out=o pred stderr stderr(noblup);\nrun;\n"),
            0)
      << log();
  const auto rows = out("o");
  ASSERT_EQ(rows.size(), 10u);
  const struct {
    std::size_t row;
    double pred, stdErr, stdErrPA;
  } expected[] = {
      {0, 1.7500000000000022, 0.5000000000000002, 1.02469507659596},
      {2, 2.841176470588239, 0.4617740725913996, 0.633617067506309},
      {5, 3.1642857142857177, 0.5875696513930031, 0.745575182621563},
      {6, 1.1382352941176461, 1.2138901975733665, 1.02469507659596},  // A, subject 2: solved
      {7, 2.7441176470588307, 1.1644236140430921, 0.745575182621563},  // C, subject 1: solved
      {9, 3.644537815126055, 0.5554038074732136, 0.633617067506309},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.row);
    EXPECT_NEAR(num(rows[e.row], "Pred"), e.pred, 1e-9);
    EXPECT_NEAR(num(rows[e.row], "StdErr"), e.stdErr, 1e-9);
    EXPECT_NEAR(num(rows[e.row], "StdErrPA"), e.stdErrPA, 1e-9);
  }
}

// Weighted least squares by hand (numpy): b = (1.18918919, 0.96396396), sigma^2 = 0.48048048 on
// 3 DF; the residual variance of a row is sigma^2 / w.
TEST_F(OutputDataSet, WeightedStatisticsAgreeWithADenseReference) {
  data("w", "x,y,w\n1,2,1\n2,3,2\n3,5,1\n4,4,0.5\n5,6,1\n6,,1\n7,8,0\n");
  ASSERT_EQ(run("quorvel data=w; model y = x; weight w;"
                " output out=o pred stderr resid variance student pearson lcl ucl;\nrun;\n"),
            0)
      << log();
  const auto rows = out("o");
  ASSERT_EQ(rows.size(), 7u);
  struct Expected {
    double pred, stdErr, lcl, variance, pearson, student;
  };
  const Expected e[] = {
      {2.153153153153158, 0.4789766255225682, 0.6288357609413366, 0.480480480480481, -0.22094697908677205, -0.30565785469694157},
      {3.1171171171171212, 0.3354772382887436, 2.049478819618141, 0.2402402402402405, -0.23894475218049582, -0.32774266465825846},
      {5.045045045045049, 0.40557220459181126, 3.7543332810158456, 0.960960960960962, -1.0660612020360243, -1.1709806369765134},
  };
  const std::size_t at[] = {0, 1, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    const Row& r = rows[at[k]];
    EXPECT_NEAR(num(r, "Pred"), e[k].pred, 1e-9);
    EXPECT_NEAR(num(r, "StdErr"), e[k].stdErr, 1e-9);
    EXPECT_NEAR(num(r, "LCL"), e[k].lcl, 1e-9);
    EXPECT_NEAR(num(r, "Variance"), e[k].variance, 1e-9);
    EXPECT_NEAR(num(r, "Pearson"), e[k].pearson, 1e-9);
    EXPECT_NEAR(num(r, "Student"), e[k].student, 1e-9);
  }
  // A weight of 0 keeps the prediction and its limits, not the residual variance.
  EXPECT_NEAR(num(rows[6], "Pred"), 7.936936936936938, 1e-9);
  EXPECT_NEAR(num(rows[6], "UCL"), 11.049610713842483, 1e-9);
  EXPECT_NEAR(num(rows[6], "Resid"), 8 - 7.936936936936938, 1e-9);
  for (const char* v : {"Variance", "Pearson", "Student"}) EXPECT_TRUE(std::isnan(num(rows[6], v))) << v;
}

// What the fit cannot supply stays missing: every variance without a residual variance (two
// observations on a line), the variances without C under the BLUP option's iteration on data, and
// the limits under the BLUP option, which has no residual DF.
TEST_F(OutputDataSet, VariancesAndLimitsTheFitCannotSupplyStayMissing) {
  data("two", "x,y\n1,2\n2,5\n3,\n");
  data("r", "id,x,y\n1,1,3\n1,2,5\n2,3,4\n2,4,8\n3,5,7\n3,6,\n4,7,9\n4,8,13\n");
  const std::string random = "class id; model y = x; random int / subject=id; parms (1.5) (2.5);";
  ASSERT_EQ(run("quorvel data=two; model y = x; output out=s pred stderr variance student pearson lcl resid;\nrun;\n"
                "quorvel data=r blup(method=iod)=bi; " + random +
                " output out=i pred stderr stderr(noblup) variance variance(noblup) lcl pearson;\nrun;\n"
                "quorvel data=r blup(method=direct)=bd; " + random + " output out=d pred stderr stderr(noblup) lcl ucl(noblup);\nrun;\n"),
            1)  // the first step has no residual variance: a warning
      << log();
  const auto s = out("s");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NEAR(num(s[2], "Pred"), 8, 1e-9);
  for (const Row& r : s)
    for (const char* v : {"StdErr", "Variance", "Student", "Pearson", "LCL"}) EXPECT_TRUE(std::isnan(num(r, v))) << v;
  // sigma^2 = 2.5 and G = 1.5 given: predictions and V by the dense equations (numpy).
  const auto iod = out("i"), direct = out("d");
  ASSERT_EQ(iod.size(), 8u);
  ASSERT_EQ(direct.size(), 8u);
  EXPECT_NEAR(num(iod[0], "Pred"), 1.2595776031434376 + 1.3281761624099504 + 0.40808626540452697, 1e-6);
  EXPECT_NEAR(num(iod[0], "Variance"), 2.5, 1e-12);
  EXPECT_NEAR(num(iod[0], "VariancePA"), 4, 1e-12);
  EXPECT_NEAR(num(iod[0], "Pearson"), (3 - num(iod[0], "Pred")) / std::sqrt(2.5), 1e-12);
  for (const char* v : {"StdErr", "StdErrPA", "LCL"}) EXPECT_TRUE(std::isnan(num(iod[0], v))) << v;
  EXPECT_NEAR(num(direct[0], "StdErr"), 1.1216142585480402, 1e-9);
  EXPECT_NEAR(num(direct[0], "StdErrPA"), 1.487119991027783, 1e-9);
  for (const char* v : {"LCL", "UCLPA"}) EXPECT_TRUE(std::isnan(num(direct[0], v))) << v;
  // The BLUE/BLUP data set of the direct solve: the same dense solution.
  const auto blup = out("bd");
  ASSERT_EQ(blup.size(), 6u);
  const double solution[] = {1.2595776031434376, 1.3281761624099504, 0.40808626540452697,
                             0.050075906411853666, -0.3376719056974453, -0.1204902661189422};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(num(blup[i], "Solution"), solution[i], 1e-9) << i;
  EXPECT_EQ(out("bi").size(), 6u);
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

// The BLUE/BLUP data set at lme4's covariance parameters: the solutions are lme4's fixed effects
// and BLUPs; the predictions and their standard errors come from the same equations (numpy: their
// inverse reproduces lme4's prediction standard errors of the BLUPs, 13.1002 and 2.6392).
TEST_F(OutputDataSet, SleepStudyBlupDataSetAgreesWithTheReferenceFit) {
  const std::string library = std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits";
  ASSERT_EQ(run("quorvel data=sleepstudy blup(method=direct)=res.b; class subject; model reaction = days;"
                " random intercept days / subject=subject type=un;"
                " parms (612.0899372575384) (9.60433415982347) (35.07166044316824) (654.9410272028431);"
                " output out=res.o pred stderr;\nrun;\n",
                "--lib res='" + dir_.string() + "'", library),
            0)
      << log();
  const auto b = out("b");
  ASSERT_EQ(b.size(), 2u + 36u);
  EXPECT_EQ(b[0].at("ParameterType"), "BLUE");
  EXPECT_EQ(b[0].at("Effect"), "Intercept");
  EXPECT_EQ(b[1].at("Effect"), "Days");
  EXPECT_NEAR(num(b[0], "Solution"), 251.4051048484842, 1e-6);
  EXPECT_NEAR(num(b[1], "Solution"), 10.46728595959564, 1e-7);
  // Subject CLASS variable only in SUBJECT=: no variable of its own.
  EXPECT_EQ(b[0].count("Subject"), 1u);
  const struct {
    const char* subject;
    double intercept, days;
  } blups[] = {{"308", 2.258565616204158, 9.198971868501756},
               {"309", -40.398580221063774, -8.619702664946404},
               {"310", -38.96024900208625, -5.448879419813511},
               {"330", 23.690500399683362, -4.814331582863032},
               {"331", 22.260204534384656, -3.0698948603714573}};
  for (std::size_t k = 0; k < 5; ++k) {
    const Row& i = b[2 + 2 * k];
    const Row& d = b[3 + 2 * k];
    SCOPED_TRACE(blups[k].subject);
    EXPECT_EQ(i.at("ParameterType"), "BLUP");
    EXPECT_EQ(i.at("Effect"), "Intercept");
    EXPECT_EQ(d.at("Effect"), "Days");
    EXPECT_EQ(i.at("Subject"), std::string("Subject ") + blups[k].subject);
    EXPECT_EQ(d.at("Subject"), i.at("Subject"));
    EXPECT_NEAR(num(i, "Solution"), blups[k].intercept, 1e-6);
    EXPECT_NEAR(num(d, "Solution"), blups[k].days, 1e-7);
  }
  const auto o = out("o");
  ASSERT_EQ(o.size(), 180u);
  const double stdErr[] = {12.254792964367663, 7.720686338086061, 13.85689843640138};
  const double pred[] = {253.66367046468415, 332.32870177707514, 430.65999091756385};
  const std::size_t day[] = {0, 4, 9};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(num(o[day[k]], "Pred"), pred[k], 1e-6);
    EXPECT_NEAR(num(o[day[k]], "StdErr"), stdErr[k], 1e-7);
  }
}

// Iteration on the data with an R side (AR(1) within a child beside a random intercept) solves
// the same equations as the direct solve: every BLUE and BLUP agree, and the direct ones are the
// GLS estimate and BLUP at V = 3 J + 4 AR(1; 0.5) per child (R, by dense matrices). The
// response's location (the distances lie near 24) must leave the R-side rows as it leaves the
// others, or the intercept moves by it.
TEST_F(OutputDataSet, IterationOnDataWithARepeatedStructureAgreesWithTheDirectSolve) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Orthodont.csv");
  std::string csv;
  for (std::string line; std::getline(in, line);) {
    const std::size_t age = line.find(',') + 1;  // distance,age,Subject,Sex: age again as agec
    csv += line + "," + (csv.empty() ? std::string("agec") : line.substr(age, line.find(',', age) - age)) + "\n";
  }
  data("orthodont", csv);
  std::string program;
  for (const char* method : {"iod tol=1e-12", "direct"})
    program += std::string("quorvel data=orthodont blup(method=") + method + ")=" + method[0] +
               "; class subject agec; model distance = age; random intercept / subject=subject;"
               " repeated agec / subject=subject type=ar(1); parms (3) (4) (0.5) / noiter;\nrun;\n";
  ASSERT_EQ(run(program), 0) << log();
  const auto iod = out("i"), direct = out("d");
  ASSERT_EQ(direct.size(), 2u + 27u);
  ASSERT_EQ(iod.size(), direct.size());
  EXPECT_EQ(direct[0].at("Effect"), "Intercept");
  EXPECT_NEAR(num(direct[0], "Solution"), 16.866387893269764, 1e-9);
  EXPECT_NEAR(num(direct[1], "Solution"), 0.654121863799271, 1e-11);
  EXPECT_EQ(direct[2 + 11].at("Subject"), "Subject M01");
  EXPECT_NEAR(num(direct[2 + 11], "Solution"), 2.362962962962954, 1e-9);
  for (std::size_t k = 0; k < direct.size(); ++k) {
    SCOPED_TRACE(direct[k].at("Effect") + " " + direct[k].at("Subject"));
    EXPECT_EQ(iod[k].at("Subject"), direct[k].at("Subject"));
    const double d = num(direct[k], "Solution");
    EXPECT_NEAR(num(iod[k], "Solution"), d, 1e-8 * std::max(1.0, std::fabs(d)));
  }
}

// BY groups with long values, a character SUBJECT=, a continuous SUBJECT= (numbered), GROUP=,
// and a RANDOM statement without SUBJECT= (blank Subject); character and numeric CLASS levels.
TEST_F(OutputDataSet, BlupDataSetWithByGroupsSubjectsAndGroups) {
  const std::string longBy(60, 'q');
  std::string csv = "g,c,s,k,grp,u,y\n";
  const char* rows[] = {"A-1,alpha,1,x,10,3", "B-2,alpha,1,z,20,4", "A-1,bravo,1,x,20,6", "B-2,bravo,1,z,10,5",
                        "A-1,alpha,2,z,20,4", "B-2,bravo,2,x,10,7", "A-1,alpha,2,x,10,2", "B-2,bravo,2,z,20,9"};
  for (const char* by : {"g1", "g2"})
    for (const char* r : rows) csv += (std::string(by) == "g1" ? std::string("a") : longBy) + "," + r + "\n";
  data("d", csv);
  ASSERT_EQ(run("quorvel data=d blup(method=direct)=b; by g; class c s grp u; model y = c;"
                " random int / subject=s group=grp; random int / subject=k; random u;"
                " parms (1) (1) (1) (1) (1);\nrun;\n"),
            0)
      << log();
  const auto b = out("b");
  // Per group: intercept and two levels of c; 2 subjects x 2 groups; 2 numbered subjects; 2 levels of u.
  ASSERT_EQ(b.size(), 2u * (3 + 4 + 2 + 2));
  for (std::size_t group = 0; group < 2; ++group) {
    const Row* r = &b[group * 11];
    const std::string by = group == 0 ? "a" : longBy;
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(text(r[i], "g"), by) << i;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r[i].at("ParameterType"), "BLUE");
      EXPECT_EQ(text(r[i], "Subject"), "");
      EXPECT_EQ(text(r[i], "Group"), "");
    }
    EXPECT_EQ(text(r[0], "Effect"), "Intercept");
    EXPECT_EQ(r[1].at("c"), "A-1");
    EXPECT_EQ(r[2].at("c"), "B-2");
    // The raw numeric level of u; missing where the parameter is not one of u.
    EXPECT_TRUE(std::isnan(num(r[0], "u")));
    const char* subject[] = {"s alpha", "s alpha", "s bravo", "s bravo"};
    const char* grp[] = {"grp x", "grp z", "grp x", "grp z"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r[3 + i].at("ParameterType"), "BLUP");
      EXPECT_EQ(text(r[3 + i], "Subject"), subject[i]) << i;
      EXPECT_EQ(text(r[3 + i], "Group"), grp[i]) << i;
    }
    // A continuous SUBJECT= effect numbers its subjects, right-aligned; no GROUP=: blank.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string number = text(r[7 + i], "Subject");
      EXPECT_EQ(number.substr(number.find_first_not_of(' ')), std::to_string(i + 1));
      EXPECT_EQ(number.size(), 7u);
      EXPECT_EQ(text(r[7 + i], "Group"), "");
    }
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r[9 + i].at("Effect"), "u");
      EXPECT_EQ(text(r[9 + i], "Subject"), "");
      EXPECT_NEAR(num(r[9 + i], "u"), 10.0 * static_cast<double>(i + 1), 1e-12);
    }
  }
  // k is no CLASS variable: no variable of its own.
  EXPECT_EQ(b[0].count("k"), 0u);
}

// A constructed effect of the MODEL has a variable of its own with the parameter's level text.
TEST_F(OutputDataSet, BlupDataSetCarriesConstructedEffectLevels) {
  data("r", "id,x,y\n1,1,3\n1,2,5\n2,3,4\n2,4,8\n3,5,7\n3,6,\n4,7,9\n4,8,13\n");
  ASSERT_EQ(run("quorvel data=r blup(method=direct)=b; class id; effect sp = spline(x / knotmethod=equal(1) degree=1);"
                " model y = sp; random int / subject=id; parms (1) (1);\nrun;\n"),
            0)
      << log();
  const auto b = out("b");
  ASSERT_EQ(b.size(), 4u + 4u);
  const char* levels[] = {"", "1", "2", "3"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(text(b[i], "sp"), levels[i]) << i;
  EXPECT_EQ(b[1].at("Effect"), "sp");
  EXPECT_EQ(text(b[4], "sp"), "");
}

TEST_F(OutputDataSet, BlupDataSetRefusesClashingNamesAndALostFile) {
  data("reg", "effect,x,y\na,1,2\nb,2,3\na,3,5\nb,4,4\n");
  // A CLASS variable named like a variable of the data set is refused, not renamed.
  EXPECT_NE(run("quorvel data=reg blup(method=direct)=c; class effect; model y = x; random effect; parms (1) (1);\nrun;\n"), 0);
  EXPECT_NE(log().find("variable effect is defined twice"), std::string::npos) << log();
  EXPECT_NE(log().find("code 1012"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(dir_ / "c.csv"));
  // The data set's file is taken by a directory: the completed data set cannot be put in place.
  data("reg2", "c,x,y\na,1,2\nb,2,3\na,3,5\nb,4,4\n");
  fs::create_directories(dir_ / "lib" / "b.csv");
  EXPECT_NE(run("quorvel data=reg2 blup(method=direct)=bad.b; class c; model y = x; random c; parms (1) (1);\nrun;\n",
                "--lib bad='" + (dir_ / "lib").string() + "'"),
            0);
  EXPECT_NE(log().find("BAD.b cannot be written"), std::string::npos) << log();
  EXPECT_NE(log().find("code 1012"), std::string::npos) << log();
  for (const auto& e : fs::directory_iterator(dir_ / "lib")) EXPECT_EQ(e.path().filename(), "b.csv");
  EXPECT_TRUE(fs::is_directory(dir_ / "lib" / "b.csv"));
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
