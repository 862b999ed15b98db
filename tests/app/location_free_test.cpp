// Fits whose judgments of rank and span, and whose working scale, do not depend on where the data
// sit: a random slope on a covariate far from zero, fixed effects that dominate the response, and
// a fixed covariate far from zero.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "tests/app/program_run.h"

namespace {

class LocationFree : public test::ProgramRun {
 protected:
  // The test's data sets (tests/data/location) in its own library.
  void useData(const char* folder, const char* file, const char* name) {
    std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/" + folder + "/" + file,
                               dir_ / (std::string(name) + ".csv"));
  }
  static double cell(const nlohmann::json& table, std::size_t row, const char* column) {
    const auto& cols = table["columns"];
    for (std::size_t c = 0; c < cols.size(); ++c)
      if (cols[c]["name"] == column) return table["rows"][row][c].get<double>();
    ADD_FAILURE() << "no column " << column;
    return NAN;
  }
  static double m2(const nlohmann::json& t, std::size_t k) { return cell(t["FitStatistics"][k], 0, "Value"); }
};

// model y = a; random t / subject=a, with t = c + days: c times a's indicator lies in the fixed
// effects' span, so the model, -2 l_R and the slope variance are the same at every c. lme4 at
// c = 0: y ~ a + (0 + t | a), REML 235.0088492659, slope variance 0.3050546726 (1e3 gives the
// same). The slope's residual on the fixed effects is days about each group's mean, however far t
// sits from zero: it is not spanned (856/1485 would hold it at 0).
TEST_F(LocationFree, ARandomSlopeOnAFarCovariateIsNotSpanned) {
  useData("location", "slope_far.csv", "slope");
  std::string program;
  for (const char* t : {"t0", "t3", "t5", "t7"})
    program += std::string("quorvel data=slope; class a; model y = a; random ") + t + " / subject=a; run;";
  const auto tables = run(program, true);
  ASSERT_EQ(tables["FitStatistics"].size(), 4u) << log();
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(m2(tables, k), 235.0088492659, 1e-6) << k;
    EXPECT_NEAR(cell(tables["CovParms"][k], 0, "Estimate"), 0.3050546726, 1e-5) << k;
  }
  EXPECT_EQ(log().find("1485"), std::string::npos) << log();
}

// y = 5 + beta x + e with a random intercept: the same fit for every beta, since x is a fixed
// column (the responses are exact in binary). lme4 of y0 ~ x + (1 | s): 276.1843996854; of
// y0 ~ 0 + c + (1 | s): 273.1173426434. Taken as y'y - b'X'y the residual is rounding from
// beta = 1e7 on, and the floors stood on the response's spread (1e9 times the noise).
TEST_F(LocationFree, FixedEffectsThatDominateTheResponse) {
  useData("location", "dominated.csv", "dom");
  const struct {
    const char* model;
    double reference;
  } cases[] = {
      {"class s; model y0 = x", 276.1843996854},
      {"class s; model y7 = x", 276.1843996854},
      {"class s; model y9 = x", 276.1843996854},
      {"class s c; model yc = c / noint", 273.1173426434},
  };
  std::string program;
  for (const auto& c : cases) program += std::string("quorvel data=dom; ") + c.model + "; random intercept / subject=s; run;";
  const auto tables = run(program, true);
  ASSERT_EQ(tables["FitStatistics"].size(), std::size(cases)) << log();
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_NEAR(m2(tables, k), cases[k].reference, 1e-6) << cases[k].model;
}

}  // namespace
