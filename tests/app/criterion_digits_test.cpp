// The printed -2 Res Log Likelihood keeps the digits the end is certified to where fixed effects
// dominate the response (y = 7 + 1e10 x + u + e): each residual about the fixed-effects fit is
// formed without the rounding of the fit's value at 1e10 to 3e12, which cost -2 l_R 1e-6 to 1.3e-2
// (REPEATED AR(1), BY, WEIGHT, NOINT, NOPROFILE, a random intercept 1.2e10 times the residual
// variance).
// References: REML optima of a dense -2 l_R at 50 digits (tests/data/criterion_digits/README.md).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class CriterionDigits : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/criterion_digits/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

TEST_F(CriterionDigits, ADominatedResponseGivesTheCriterionAtItsOptimum) {
  struct Case {
    const char* data;
    const char* options;  // of the QUORVEL statement
    const char* model;    // the MODEL statement's effects and options
    const char* extra;    // BY or WEIGHT statement
    std::vector<double> optima;  // one a BY group
    std::vector<int> held;       // the printed estimates in PARMS order (residual variance a parameter)
  } cases[] = {
      {"dominated", "", "x", "", {362.10927991691474}, {0, 2, 1}},
      {"dominated", " noprofile", "x", "", {362.10927991691474}, {0, 1, 2}},
      {"dominated", "", "x", " by b;", {167.17788263043145, 187.19365536161813}, {}},
      {"dominated", "", "x", " weight w;", {387.38867468297685}, {0, 2, 1}},
      {"dominated", "", "x / noint", "", {409.40748514265890}, {0, 2, 1}},
      {"ratio_dominated", "", "x", "", {769.83253612663669}, {0, 2, 1}},
      {"ratio_dominated", " noprofile", "x", "", {769.83253612663669}, {0, 1, 2}},
      {"big", "", "x", "", {351.76163355240756}, {0, 2, 1}},
      {"big", " noprofile", "x", "", {351.76163355240756}, {0, 1, 2}},
      {"bigratio", "", "x", "", {746.35374961236202}, {0, 2, 1}},
      {"bigratio", " noprofile", "x", "", {746.35374961236202}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const std::string program = std::string("quorvel data=") + c.data + c.options + "; class s tc; model y = " + c.model +
                                "; random intercept / subject=s; repeated tc / subject=s type=ar(1);" + c.extra;
    SCOPED_TRACE(program);
    fixture(c.data);
    const auto fit = run(program + " run;", true);
    ASSERT_EQ(fit["FitStatistics"].size(), c.optima.size()) << log();
    for (std::size_t g = 0; g < c.optima.size(); ++g)
      EXPECT_NEAR(cell(fit["FitStatistics"][g], 0, "Value"), c.optima[g], 1e-6) << log();
    if (c.held.empty()) continue;
    // The full-precision estimates held give the printed -2 Res Log Likelihood.
    const std::vector<double> e = estimates(fit);
    std::string parms = " parms";
    for (const int i : c.held) {
      char text[48];
      std::snprintf(text, sizeof text, " (%.17g)", e[static_cast<std::size_t>(i)]);
      parms += text;
    }
    const auto held = run(program + parms + " / hold; run;", true);
    ASSERT_TRUE(held.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(held), m2LogLike(fit), 1e-8 * std::fabs(m2LogLike(fit))) << log();
    EXPECT_NEAR(m2LogLike(held), c.optima[0], 1e-6) << log();
  }
}

}  // namespace
