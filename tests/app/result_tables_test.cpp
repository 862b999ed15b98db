// The R-matrix and mixed-model-equations tables of whole fits, checked against the matrices worked
// out by hand from the data and the fitted covariance parameters of the same run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

class ResultTables : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qrv_rt_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program` over d.csv; the tables of the run in order.
  nlohmann::json run(const std::string& csv, const std::string& program) {
    std::ofstream(dir_ / "d.csv") << csv;
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string command = "cd '" + dir_.string() + "' && '" QRV_PROGRAM "' p.qrv --json t.json >listing 2>log";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << std::ifstream(dir_ / "log").rdbuf();
    std::ifstream in(dir_ / "t.json");
    return nlohmann::json::parse(in)["tables"];
  }
  std::string listing() const {
    std::ifstream in(dir_ / "listing");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<nlohmann::json> named(const nlohmann::json& tables, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& t : tables)
      if (t["name"] == name) out.push_back(t);
    return out;
  }
  static int column(const nlohmann::json& table, const std::string& name) {
    const auto& columns = table["columns"];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c]["name"] == name) return static_cast<int>(c);
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  static double cell(const nlohmann::json& table, std::size_t row, const std::string& name) {
    const auto& v = table["rows"][row][column(table, name)];
    return v.is_null() ? NAN : v.get<double>();
  }
  // The Col1.. cells of every row.
  static Matrix values(const nlohmann::json& table) {
    Matrix m;
    const int first = column(table, "Col1");
    for (const auto& row : table["rows"]) {
      std::vector<double> r;
      for (std::size_t c = static_cast<std::size_t>(first); c < row.size(); ++c) r.push_back(row[c].is_null() ? NAN : row[c].get<double>());
      m.push_back(r);
    }
    return m;
  }
  static void expectMatrix(const Matrix& got, const Matrix& want, double tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size()) << what << " row " << i;
      for (std::size_t j = 0; j < want[i].size(); ++j)
        EXPECT_NEAR(got[i][j], want[i][j], tolerance * std::max(1.0, std::fabs(want[i][j]))) << what << " (" << i << "," << j << ")";
    }
  }
  fs::path dir_;
};

// Three subjects measured at times 1..3 (subject 2 misses time 2, subject 3 lists time 3 first).
constexpr const char* kRepeated =
    "y,s,t\n"
    "3.1,1,1\n4.0,1,2\n4.4,1,3\n"
    "2.2,2,1\n3.9,2,3\n"
    "5.0,3,3\n4.1,3,2\n3.0,3,1\n";

TEST_F(ResultTables, RMatricesOfAnAutoregressiveStructureAtItsFittedParameters) {
  const auto t = run(kRepeated,
                     "quorvel data=d; class s t; model y = t; repeated t / subject=s type=ar(1) r=1 2 3 rcorr=3 rc=1 "
                     "ri=1 rci=1;");
  const auto cov = named(t, "CovParms");
  ASSERT_EQ(cov.size(), 1u);
  const double rho = cell(cov[0], 0, "Estimate"), s2 = cell(cov[0], 1, "Estimate");
  ASSERT_TRUE(std::fabs(rho) < 1 && s2 > 0) << rho << " " << s2;
  auto ar = [&](int i, int j) { return s2 * std::pow(rho, std::abs(i - j)); };
  const Matrix full = {{ar(0, 0), ar(0, 1), ar(0, 2)}, {ar(1, 0), ar(1, 1), ar(1, 2)}, {ar(2, 0), ar(2, 1), ar(2, 2)}};

  // Tables of subject 1 in their order, then subject 2's R, then subject 3's R and RCorr.
  std::vector<std::string> order;
  const std::vector<std::string> kinds = {"R", "RCorr", "CholR", "InvR", "InvCholR"};
  for (const auto& table : t)
    if (std::find(kinds.begin(), kinds.end(), table["name"].get<std::string>()) != kinds.end()) order.push_back(table["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"R", "CholR", "InvR", "InvCholR", "R", "R", "RCorr"}));

  const auto r = named(t, "R");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["title"], "Estimated R Matrix for s 1");
  expectMatrix(values(r[0]), full, 1e-10, "R of subject 1");
  EXPECT_EQ(cell(r[0], 2, "Row"), 3);
  // Subject 2 has times 1 and 3: the rows and columns of those positions.
  expectMatrix(values(r[1]), {{ar(0, 0), ar(0, 2)}, {ar(2, 0), ar(2, 2)}}, 1e-10, "R of subject 2");
  // Subject 3's rows come in the order read: times 3, 2, 1.
  expectMatrix(values(r[2]), {{ar(2, 2), ar(2, 1), ar(2, 0)}, {ar(1, 2), ar(1, 1), ar(1, 0)}, {ar(0, 2), ar(0, 1), ar(0, 0)}},
               1e-10, "R of subject 3");
  // Each row names its level of the REPEATED effect, before Row.
  const auto times = [&](const nlohmann::json& table) {
    std::vector<double> out;
    for (std::size_t i = 0; i < table["rows"].size(); ++i) out.push_back(cell(table, i, "t"));
    return out;
  };
  EXPECT_LT(column(r[0], "t"), column(r[0], "Row"));
  EXPECT_EQ(times(r[0]), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(times(r[1]), (std::vector<double>{1, 3}));
  EXPECT_EQ(times(r[2]), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(times(named(t, "RCorr")[0]), (std::vector<double>{3, 2, 1}));
  expectMatrix(values(named(t, "RCorr")[0]),
               {{1, rho, rho * rho}, {rho, 1, rho}, {rho * rho, rho, 1}}, 1e-10, "RCorr of subject 3");

  // The Cholesky root of AR(1): first column sigma rho^i, then sigma sqrt(1 - rho^2) rho^(i - j).
  const double s = std::sqrt(s2), c = s * std::sqrt(1 - rho * rho);
  expectMatrix(values(named(t, "CholR")[0]), {{s, 0, 0}, {s * rho, c, 0}, {s * rho * rho, c * rho, c}}, 1e-9, "CholR");
  // Its inverse is bidiagonal, and R^-1 tridiagonal.
  expectMatrix(values(named(t, "InvCholR")[0]), {{1 / s, 0, 0}, {-rho / c, 1 / c, 0}, {0, -rho / c, 1 / c}}, 1e-9,
               "InvCholR");
  const double k = 1 / (s2 * (1 - rho * rho));
  expectMatrix(values(named(t, "InvR")[0]), {{k, -rho * k, 0}, {-rho * k, (1 + rho * rho) * k, -rho * k}, {0, -rho * k, k}},
               1e-9, "InvR");
}

TEST_F(ResultTables, RMatrixOfASubjectInTwoGroupsIsBlockDiagonal) {
  // Subject 1 has times 1, 2 in group A and time 3 in group B; subject 9 does not exist.
  const auto t = run("y,s,t,g\n3.1,1,1,A\n4.0,1,2,A\n4.4,1,3,B\n2.2,2,1,A\n3.9,2,2,B\n5.0,2,3,B\n"
                     "4.1,3,1,A\n3.0,3,2,A\n6.0,3,3,B\n2.5,4,1,A\n7.0,4,2,B\n6.1,4,3,B\n",
                     "quorvel data=d; class s t g; model y = ; repeated t / subject=s group=g type=vc r=1 9;");
  const auto cov = named(t, "CovParms");
  ASSERT_EQ(cov.size(), 1u);
  const double a = cell(cov[0], 0, "Estimate"), b = cell(cov[0], 1, "Estimate");
  ASSERT_NE(a, b);
  const auto r = named(t, "R");
  ASSERT_EQ(r.size(), 1u);
  expectMatrix(values(r[0]), {{a, 0, 0}, {0, a, 0}, {0, 0, b}}, 1e-10, "R of subject 1");
}

// Months as text sort April, January, July, October: UN(1,1) is April's variance. A subject whose
// rows run January, April, July, October has R's rows in that order, each named by its month, so
// that row and column of each month meet UN at that month's position: R(i, j) = UN(p_i, p_j) and
// RCorr(i, j) its correlation. A subject without April has three rows.
TEST_F(ResultTables, RowsOfTheRMatrixNameTheirLevels) {
  const char* months[] = {"January", "April", "July", "October"};
  std::string csv = "y,s,mon\n";
  for (int s = 1; s <= 12; ++s)
    for (int m = 0; m < 4; ++m) {
      if (s == 2 && m == 1) continue;
      csv += std::to_string(10 + (s * 7 + m * 5) % 13 + 0.3 * m * m + 0.1 * s) + "," + std::to_string(s) + "," + months[m] + "\n";
    }
  const auto t = run(csv, "quorvel data=d; class s mon; model y = mon; repeated mon / subject=s type=un r=1 2 rcorr=1;");
  const auto cov = named(t, "CovParms");
  ASSERT_EQ(cov.size(), 1u);
  ASSERT_EQ(cov[0]["rows"].size(), 10u);
  // UN(a, b), a >= b, at rows of the table by rows of the lower triangle; positions from 1.
  const auto un = [&](int a, int b) {
    if (a < b) std::swap(a, b);
    return cell(cov[0], static_cast<std::size_t>(a * (a - 1) / 2 + b - 1), "Estimate");
  };
  const std::vector<std::string> sorted = {"April", "January", "July", "October"};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("subject " + std::to_string(k + 1));
    const auto r = named(t, "R")[k];
    std::vector<std::string> levels;
    std::vector<int> position;
    for (const auto& row : r["rows"]) {
      levels.push_back(row[column(r, "mon")]);
      position.push_back(static_cast<int>(std::find(sorted.begin(), sorted.end(), levels.back()) - sorted.begin()) + 1);
    }
    EXPECT_EQ(levels, k == 0 ? (std::vector<std::string>{"January", "April", "July", "October"})
                             : (std::vector<std::string>{"January", "July", "October"}));
    Matrix want, correlations;
    for (int a : position) {
      want.emplace_back();
      correlations.emplace_back();
      for (int b : position) {
        want.back().push_back(un(a, b));
        correlations.back().push_back(un(a, b) / std::sqrt(un(a, a) * un(b, b)));
      }
    }
    expectMatrix(values(r), want, 1e-9, "R");
    if (k == 0) expectMatrix(values(named(t, "RCorr")[0]), correlations, 1e-9, "RCorr");
  }
}

TEST_F(ResultTables, ConstructedEffectLevelsInTheirOwnColumns) {
  // A collection of x and the CLASS variable c: its columns are named "x", "c:p", "c:q".
  const auto t = run("y,x,c\n1,0.5,p\n2,1.5,q\n4,2.5,p\n3,3.5,q\n6,4.5,p\n",
                     "quorvel data=d mmeq; class c; effect co = collection(x c); model y = co / solution;");
  for (const char* table : {"ParameterEstimates", "MMEq"}) {
    SCOPED_TRACE(table);
    const auto found = named(t, table);
    ASSERT_EQ(found.size(), 1u);
    std::vector<std::string> levels;
    for (const auto& row : found[0]["rows"]) levels.push_back(row[column(found[0], "co")]);
    EXPECT_EQ(levels, (std::vector<std::string>{"", "x", "c:p", "c:q"}));
  }
}

TEST_F(ResultTables, MixedModelEquationsOfARandomInterceptModel) {
  // Subjects a (2 observations) and b (3).
  const std::vector<double> x = {1, 2, 1, 3, 4}, y = {2.0, 3.1, 1.5, 4.2, 5.9};
  const std::vector<int> subject = {0, 0, 1, 1, 1};
  const auto t = run("y,x,s\n2.0,1,a\n3.1,2,a\n1.5,1,b\n4.2,3,b\n5.9,4,b\n",
                     "quorvel data=d mmeq; class s; model y = x; random intercept / subject=s;");
  const auto cov = named(t, "CovParms");
  ASSERT_EQ(cov.size(), 1u);
  const double g = cell(cov[0], 0, "Estimate"), s2 = cell(cov[0], 1, "Estimate");
  ASSERT_GT(g, 0);
  // [X Z]'[X Z] / sigma^2 + diag(0, 0, 1/g, 1/g) and [X Z]'y / sigma^2.
  Matrix a(4, std::vector<double>(5, 0.0));
  for (std::size_t o = 0; o < x.size(); ++o) {
    const double row[4] = {1, x[o], subject[o] == 0 ? 1.0 : 0.0, subject[o] == 1 ? 1.0 : 0.0};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) a[i][j] += row[i] * row[j] / s2;
      a[i][4] += row[i] * y[o] / s2;
    }
  }
  a[2][2] += 1 / g;
  a[3][3] += 1 / g;
  const auto mmeq = named(t, "MMEq");
  ASSERT_EQ(mmeq.size(), 1u);
  expectMatrix(values(mmeq[0]), a, 1e-9, "MMEq");
  std::vector<std::string> effects, subjects;
  for (const auto& row : mmeq[0]["rows"]) {
    effects.push_back(row[column(mmeq[0], "Effect")]);
    subjects.push_back(row[column(mmeq[0], "Subject")]);
  }
  EXPECT_EQ(effects, (std::vector<std::string>{"Intercept", "x", "Intercept", "Intercept"}));
  EXPECT_EQ(subjects, (std::vector<std::string>{"", "", "s a", "s b"}));
}

TEST_F(ResultTables, GoldenListingOfASmallProgramAndTheSameNumbersInJson) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {1.2, 2.9, 3.1, 4.8, 5.2, 7.1};
  const auto t = run("y,x,a\n1.2,1,p\n2.9,2,p\n3.1,3,q\n4.8,4,q\n5.2,5,r\n7.1,6,r\n",
                     "quorvel data=d mmeq;\n  class a;\n  model y = x a / solution;\nrun;\n");
  std::ifstream golden(std::string(QRV_SOURCE_DIR) + "/tests/app/golden_fixed_effects_listing.txt");
  EXPECT_EQ(listing(), std::string(std::istreambuf_iterator<char>(golden), {}));

  // The equations are X'X and X'y over the residual variance; the estimates solve them with the
  // last level of a dropped.
  const double s2 = cell(named(t, "CovParms")[0], 0, "Estimate");
  Matrix a(5, std::vector<double>(6, 0.0));
  for (std::size_t o = 0; o < x.size(); ++o) {
    const double row[5] = {1, x[o], o < 2 ? 1.0 : 0.0, o >= 2 && o < 4 ? 1.0 : 0.0, o >= 4 ? 1.0 : 0.0};
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) a[i][j] += row[i] * row[j] / s2;
      a[i][5] += row[i] * y[o] / s2;
    }
  }
  expectMatrix(values(named(t, "MMEq")[0]), a, 1e-9, "MMEq");
  const auto pe = named(t, "ParameterEstimates")[0];
  for (int i = 0; i < 5; ++i) {
    double lhs = 0;
    for (int j = 0; j < 5; ++j) lhs += a[i][j] * cell(pe, static_cast<std::size_t>(j), "Estimate");
    EXPECT_NEAR(lhs, a[i][5], 1e-7 * a[i][5]) << i;
  }
  EXPECT_EQ(cell(pe, 4, "Estimate"), 0);
}

// In the JSON, the cell of a CLASS variable in a row that has no level of it (the intercept, a
// continuous effect, an effect without the variable) is null for a character variable (c) as for
// a numeric one (n), in every table with level columns. The listing keeps its blank and its ".".
TEST_F(ResultTables, ACellWithoutALevelIsNullForCharacterAndNumericClassVariables) {
  const auto t = run("y,x,c,n,s\n3.1,1,p,1,a\n4.0,2,q,2,a\n5.2,3,p,2,a\n2.9,1,q,1,b\n4.4,2,p,1,b\n6.1,3,q,2,b\n"
                     "3.5,1,p,2,c\n4.9,2,q,1,c\n5.0,3,p,1,c\n2.2,1,q,2,d\n4.1,2,p,2,d\n6.3,3,q,1,d\n",
                     "quorvel data=d mmeq; class c n s; model y = x c n / solution;"
                     " random intercept c / subject=s solution; lsmeans c n / diff e; lsmeans c / diff=anom;");
  std::map<std::string, int> nulls;
  for (const char* name : {"ParameterEstimates", "SolutionR", "MMEq", "Coef", "LSMeans", "Diffs"}) {
    SCOPED_TRACE(name);
    const auto tables = named(t, name);
    ASSERT_FALSE(tables.empty());
    for (const auto& table : tables)
      for (const auto& c : table["columns"]) {
        const std::string variable = c["name"];
        if (variable != "c" && variable != "n" && variable != "_c" && variable != "_n") continue;
        for (const auto& row : table["rows"]) {
          const auto& v = row[column(table, variable)];
          EXPECT_TRUE(v.is_null() || v.is_number() || (v.is_string() && !v.get<std::string>().empty()))
              << variable << ": " << v;
          nulls[variable] += v.is_null();
        }
      }
  }
  for (const char* variable : {"c", "n", "_c", "_n"}) EXPECT_GT(nulls[variable], 0) << variable;
  const auto pe = named(t, "ParameterEstimates")[0];
  const nlohmann::json intercept = pe["rows"][0], x = pe["rows"][1], p = pe["rows"][2], n1 = pe["rows"][4];
  for (const auto& row : {intercept, x}) {
    EXPECT_TRUE(row[column(pe, "c")].is_null()) << row;
    EXPECT_TRUE(row[column(pe, "n")].is_null()) << row;
  }
  EXPECT_EQ(p[column(pe, "c")], "p");
  EXPECT_TRUE(p[column(pe, "n")].is_null());
  EXPECT_TRUE(n1[column(pe, "c")].is_null());
  EXPECT_EQ(n1[column(pe, "n")], 1.0);
  // Against the ANOM mean, the other variable's second level is null too.
  const auto anom = named(t, "Diffs").back();
  EXPECT_EQ(anom["rows"][0][column(anom, "_c")], "Avg");
  EXPECT_TRUE(anom["rows"][0][column(anom, "_n")].is_null());
  EXPECT_NE(listing().find("Intercept     .    1.5500"), std::string::npos) << listing();
}

}  // namespace
