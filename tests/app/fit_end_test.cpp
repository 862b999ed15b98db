// The end of a fit: converged only where -2 l_R can fall no further from it within the parameter
// space. Fits whose runs once ended "converged" above the REML optimum, through the program,
// against independent optima (tests/data/cases/README.md).
#include <fstream>
#include <iterator>

#include "tests/app/program_run.h"

namespace {

class FitEnd : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

// Where a variance ends near 0, its end says nothing of the interior: one more start from there
// finds the optimum that the first run, stalled by the zero, missed by 1.55.
TEST_F(FitEnd, AnEndNearAZeroVarianceMeetsAStartFromTheInterior) {
  fixture("slope_interior");
  const auto t = run("quorvel data=slope_interior; class g; model y = x; random intercept x / subject=g type=un; run;", true);
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 6341.1242484431, 1e-6);
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), 0.0493054, 1e-4);
}

// EM-REML's XCONV= judges its steps, which shrink long before -2 l_R stops falling where one
// variance dominates: its end is judged as the optimizer's is, and the fit goes on from it.
TEST_F(FitEnd, EmRemlGoesOnFromAStopShortOfTheOptimum) {
  fixture("nested_dominant");
  const auto t = run("quorvel data=nested_dominant method=emreml; class a b; model y = ; random a b(a); run;", true);
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 388.2722745759, 1e-6);
  EXPECT_EQ(cell(t["CovParms"][0], 1, "Estimate"), 0.0);
}

}  // namespace
