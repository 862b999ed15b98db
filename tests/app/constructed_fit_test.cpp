// Whole fits with constructed effects against the same fits with their columns built by hand as
// ordinary covariates: the constructed columns must span the same space (a spline) or be the same
// columns (a multimember effect).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::string>;

Fields split(const std::string& line) {
  Fields out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, ',');) out.push_back(f);
  return out;
}

std::vector<Fields> readCsv(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Fields> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(split(line));
  return rows;
}

class ConstructedFit : public test::ProgramRun {
 protected:
  void writeCsv(const std::string& name, const std::vector<Fields>& rows) {
    std::ofstream out(dir_ / (name + ".csv"));
    for (const Fields& r : rows) {
      for (std::size_t k = 0; k < r.size(); ++k) out << (k ? "," : "") << r[k];
      out << '\n';
    }
  }
  static std::vector<double> values(const nlohmann::json& table, const std::string& name) {
    std::vector<double> out;
    for (std::size_t r = 0; r < table["rows"].size(); ++r) out.push_back(cell(table, r, name));
    return out;
  }
  // The last variable of an output data set.
  std::vector<double> lastVariable(const std::string& name) {
    std::vector<double> out;
    const auto rows = readCsv(dir_ / (name + ".csv"));
    for (std::size_t r = 1; r < rows.size(); ++r) out.push_back(std::stod(rows[r].back()));
    return out;
  }
  static void expectSame(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tolerance * std::max(1.0, std::fabs(b[k]))) << k;
  }
};

constexpr const char* kTight = " nloptions absgconv=1e-9 gconv=1e-15;";

// A cubic B-spline in days with three equally spaced interior knots on 0..9 (2.25, 4.5, 6.75) spans
// the cubic polynomials plus one truncated cube per knot: the covariance parameters and the
// marginal predictions are those of the fit on 1, d, d², d³, (d − k)₊³.
TEST_F(ConstructedFit, SplineEffectEqualsItsTruncatedPowerColumns) {
  std::vector<Fields> rows = readCsv(fs::path(QRV_SOURCE_DIR) / "tests/data/reference-fits/sleepstudy.csv");
  rows[0].insert(rows[0].end(), {"d2", "d3", "t1", "t2", "t3"});
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const double d = std::stod(rows[r][1]);
    auto cube = [](double v) { return std::to_string(v > 0 ? v * v * v : 0.0); };
    rows[r].insert(rows[r].end(), {std::to_string(d * d), std::to_string(d * d * d), cube(d - 2.25), cube(d - 4.5),
                                   cube(d - 6.75)});
  }
  writeCsv("ss", rows);
  const auto t = run(std::string("quorvel data=ss; class subject; effect s = spline(days); model reaction = s / noint;"
                                 "random intercept / subject=subject; output out=p1 pred(noblup)=m;") +
                     kTight +
                     "quorvel data=ss; class subject; model reaction = days d2 d3 t1 t2 t3;"
                     "random intercept / subject=subject; output out=p2 pred(noblup)=m;" + kTight, true);
  ASSERT_EQ(t["CovParms"].size(), 2u);
  expectSame(values(t["CovParms"][0], "Estimate"), values(t["CovParms"][1], "Estimate"), 1e-6);
  expectSame(lastVariable("p1"), lastVariable("p2"), 1e-9);
}

// The spline detail tables as a script reads them: every column has a label, and the basis
// table's knot columns are named alike.
TEST_F(ConstructedFit, SplineDetailTablesLabelEveryColumn) {
  const auto t = run("quorvel data=sleepstudy; class subject;"
                     "effect b = spline(days / details knotmethod=multiscale(endscale=1));"
                     "effect p = spline(days / details basis=tpf);"
                     "model reaction = b p; random intercept / subject=subject;", false, 0);
  for (const char* name : {"SplineKnots", "BSplineDetails", "TPFSplineDetails"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(t[name].empty());
    for (const auto& table : t[name])
      for (const auto& c : table["columns"]) EXPECT_TRUE(c["label"].is_string()) << c["name"];
  }
  const auto& basis = t["BSplineDetails"][0];
  EXPECT_TRUE(hasColumn(basis, "Scale") && hasColumn(basis, "StartKnot") && hasColumn(basis, "EndKnot"));
}

// A random multimember effect over two CLASS variables is the same fit as one variance over the
// member counts c_l = [a = l] + [b = l] given as covariates.
TEST_F(ConstructedFit, RandomMultimemberEffectEqualsItsMemberColumns) {
  std::vector<Fields> rows = readCsv(fs::path(QRV_SOURCE_DIR) / "tests/data/constructed/multimember.csv");
  const Fields levels = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (std::size_t l = 0; l < levels.size(); ++l) rows[0].push_back("c" + std::to_string(l + 1));
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const Fields members(rows[r].begin(), rows[r].begin() + 2);
    for (const std::string& level : levels)
      rows[r].push_back(std::to_string(std::count(members.begin(), members.end(), level)));
  }
  writeCsv("mm", rows);
  const auto t = run(std::string("quorvel data=mm; class a b; effect m = mm(a b); model y = x / solution; random m;"
                                 "output out=p1 pred=m;") +
                     kTight +
                     "quorvel data=mm; model y = x / solution; random c1-c6 / type=toep(1); output out=p2 pred=m;" +
                     kTight,
                     true);
  ASSERT_EQ(t["CovParms"].size(), 2u);
  expectSame(values(t["CovParms"][0], "Estimate"), values(t["CovParms"][1], "Estimate"), 1e-6);
  expectSame(values(t["FitStatistics"][0], "Value"), values(t["FitStatistics"][1], "Value"), 1e-9);
  expectSame(values(t["ParameterEstimates"][0], "Estimate"), values(t["ParameterEstimates"][1], "Estimate"), 1e-7);
  expectSame(values(t["ParameterEstimates"][0], "StdErr"), values(t["ParameterEstimates"][1], "StdErr"), 1e-6);
  // A step without a CLASS statement still names its effects.
  EXPECT_EQ(text(t["ParameterEstimates"][1], 0, "Effect").substr(0, 9), "Intercept");
  EXPECT_EQ(text(t["ParameterEstimates"][1], 1, "Effect").substr(0, 1), "x");
  // The conditional predictions carry the same BLUPs.
  expectSame(lastVariable("p1"), lastVariable("p2"), 1e-7);
}

}  // namespace
