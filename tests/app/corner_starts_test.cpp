// Local optima of structured blocks: a fit whose CSH, UCH or AR(1) blocks by GROUP= level can end
// in more than one local minimum also runs from the corners of those blocks and keeps the lowest
// end, through the program, against dense REML optima computed outside the repository
// (tests/data/cases/README.md).
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class CornerStarts : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + name + ".csv");
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The start whose end the fit keeps: the Start column of the history's last row.
  static int keptStart(const nlohmann::json& t) {
    const auto& history = t["IterHistory"][0];
    return static_cast<int>(cell(history, history["rows"].size() - 1, "Start"));
  }
};

// Each fit's own start ends certified at a local minimum above the optimum: a CSH over 3 times
// with all variances positive (76.669; the optimum has Var(1) 0 and the correlation 1), a CSH by
// GROUP= level (283.697; the optimum has group 2's Var(2) 0 and its correlation 1), six
// heterogeneous AR(1) series (-259.239 with two correlations near 1; the optimum has them near
// 0.57), a CSH by GROUP= level whose level 1 ends at 0 (261.975 with its correlation -0.011; the
// optimum has small variances there and the correlation at its limit -1/3), a UCH by three GROUP=
// levels (657.614; two levels move to other optima together, each alone ends higher) and a CSH by
// GROUP= level (353.661; the optimum has level 2's Var(3) 0). A start from a corner reaches the
// optimum, under either technique, profiled or not, on two BLAS kernels; the history and the log
// name the start that gave the end.
TEST_F(CornerStarts, ALocalMinimumOfAStructuredBlockMeetsTheStartsFromItsCorners) {
  struct Case {
    const char* data;
    const char* statements;
    double optimum;  // dense REML from many starts
    std::vector<std::pair<int, double>> estimates = {};  // by position in CovParms, of the same optimum
  };
  const char* const groupCsh = "class s tc g; model y = g; random tc / subject=s group=g type=csh;";
  const Case cases[] = {
      {"csh_corner", "class s t; model y = x; random t / subject=s type=csh;", 75.0302598369064},
      {"group_csh_corner", groupCsh, 282.4157605622763},
      {"natural_gas", "class state year; model lc = ; repeated year / subject=state type=ar(1) group=state;", -266.9961363033},
      {"group_csh_zero_level", groupCsh, 261.9624344243, {{0, 0.00032}, {1, 0}, {3, 0.04123}, {4, -1.0 / 3}, {9, 0.55645}}},
      {"group_uch_levels", "class s tc g; model y = g; random tc / subject=s group=g type=uch;", 657.5144375690,
       {{6, 0}, {11, 0.79206}, {13, 0}, {16, 0}, {17, 1}}},
      {"group_csh_congra", groupCsh, 353.0333036564, {{5, 1}, {8, 0}, {11, 0.47054}}},
  };
  struct Run {
    const char* option;
    const char* technique;
    const char* kernel;
  };
  const Run runs[] = {{"", "", ""}, {"", "nloptions technique=congra;", ""}, {" noprofile", "", ""}, {"", "", "OPENBLAS_CORETYPE=Nehalem"}};
  for (const Case& c : cases)
    for (const Run& r : runs) {
      // CONGRA does not converge on the AR(1) series within its iterations from any start.
      if (std::string(c.data) == "natural_gas" && (*r.technique || *r.option)) continue;
      SCOPED_TRACE(std::string(c.data) + r.option + " " + r.technique + " " + r.kernel);
      fixture(c.data);
      environment_ = r.kernel;
      const auto t = run(std::string("quorvel data=") + c.data + r.option + "; " + c.statements + " " + r.technique + " run;", true);
      EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0) << log();
      EXPECT_NEAR(m2LogLike(t), c.optimum, 1e-6);
      const std::vector<double> at = estimates(t);
      for (const auto& [i, value] : c.estimates) EXPECT_NEAR(at.at(i), value, 1e-3) << i;
      // The default technique's own start ends at the local minimum (CONGRA's reaches the optimum
      // of the CSH by GROUP= level by itself).
      const int kept = keptStart(t);
      if (!*r.technique) {
        EXPECT_GT(kept, 1);
      }
      EXPECT_TRUE(logged(856, 1761, {qrv::MsgArg(std::int64_t{kept})}, true)) << log();
    }
}

// The corners that found those optima, named in the log: the levels of the UCH statement near 0
// together (each level's block grows out of 0 afresh, the residual variance holding the rest), and
// the block of GROUP= level 1, which ended at 0, near 0 again with its correlation near a limit.
TEST_F(CornerStarts, TheLevelsOfAStatementAndABlockThatEndedAtZeroStartNearZero) {
  fixture("group_uch_levels");
  auto t = run("quorvel data=group_uch_levels; class s tc g; model y = g; random tc / subject=s group=g type=uch; run;", true);
  EXPECT_EQ(keptStart(t), 2);
  EXPECT_TRUE(logged(856, 1764, {qrv::MsgArg(std::int64_t{2}), qrv::MsgArg("tc / SUBJECT=s GROUP=g"), qrv::MsgArg(0.99)}, true)) << log();
  fixture("group_csh_zero_level");
  t = run("quorvel data=group_csh_zero_level; class s tc g; model y = g; random tc / subject=s group=g type=csh; run;", true);
  const int kept = keptStart(t);
  EXPECT_TRUE(logged(856, 1760, {qrv::MsgArg(std::int64_t{kept}), qrv::MsgArg("Var(1) (GROUP level 1)"), qrv::MsgArg("CSH (GROUP level 1)")}, true))
      << log();
}

// Fits without such blocks run as before: no start from a corner and no Start column. VC and UN
// blocks, a CSH of two columns (every 2 x 2 covariance matrix, as UN), a CSH whose correlation is
// held, a REPEATED AR(1) without GROUP=.
TEST_F(CornerStarts, OtherFitsMakeNoStartsFromCorners) {
  fixture("csh_corner");
  fixture("natural_gas");
  const char* programs[] = {
      "quorvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un; run;",
      "quorvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject; run;",
      "quorvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject type=csh; run;",
      "quorvel data=csh_corner; class s t; model y = x; random t / subject=s type=csh; "
      "parms (1) (1) (1) (0.107) (1) / hold=4; run;",
      "quorvel data=natural_gas; class state year; model lc = ; repeated year / subject=state type=ar(1); run;",
  };
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
  data("sleepstudy", std::string(std::istreambuf_iterator<char>(in), {}));
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    const auto t = run(program, true, -1);
    EXPECT_FALSE(hasColumn(t["IterHistory"][0], "Start"));
    EXPECT_FALSE(logged(856, 1761, {}, true));
    EXPECT_FALSE(logged(856, 1764, {}, true));
  }
}

}  // namespace
