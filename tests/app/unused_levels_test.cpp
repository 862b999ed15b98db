// Levels and effects that leave nothing to estimate: a GROUP= level without a used observation is
// left out of the covariance structures as a level absent from the data is, with a note naming
// it; a RANDOM effect whose columns the fixed effects span has its part of G set to 0 with a
// warning, with or without SUBJECT= and whatever its TYPE. References: tests/data/unused-levels.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class UnusedLevels : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/unused-levels/" + name + ".csv");
    std::stringstream s;
    s << in.rdbuf();
    data(name, s.str());
  }
  static std::vector<std::string> groups(const nlohmann::json& t) {
    std::vector<std::string> out;
    const auto& table = t["CovParms"][0];
    for (std::size_t r = 0; r < table["rows"].size(); ++r) out.push_back(text(table, r, "Group"));
    return out;
  }
  static double dimension(const nlohmann::json& t, const std::string& label) {
    const auto& table = t["Dimensions"][0];
    for (std::size_t r = 0; r < table["rows"].size(); ++r)
      if (text(table, r, "Descr") == label) return cell(table, r, "Value");
    ADD_FAILURE() << "no row " << label;
    return -1;
  }
};

// Level C of g has no response: its block had no data and printed its starting values. It is left
// out of G and of R alike; the fit is that of the levels with data (lme4: y ~ x + (0 + A | s) +
// (0 + B | s); nlme: gls(y ~ x, weights = varIdent(~1 | g))), and PARMS counts the parameters
// without it.
TEST_F(UnusedLevels, AGroupLevelWithoutAUsedObservationIsLeftOut) {
  fixture("grp");
  auto t = run("quorvel data=grp; class s g; model y = x; random intercept / subject=s group=g; run;", true);
  EXPECT_TRUE(logged(856, 1720, {MsgArg("g C")})) << log();
  ASSERT_TRUE(t.contains("CovParms")) << log();
  EXPECT_EQ(groups(t), (std::vector<std::string>{"g A", "g B", ""}));
  EXPECT_EQ(dimension(t, "Covariance Parameters in G"), 2);
  EXPECT_NEAR(m2LogLike(t), 156.819105576, 1e-6);
  std::vector<double> e = estimates(t), reference = {3.2940720707, 1.9226342890, 0.7488988856};
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], reference[i], 1e-3 * reference[i]) << i;

  t = run("quorvel data=grp; class s g t; model y = x; repeated t / subject=s group=g; run;", true);
  EXPECT_TRUE(logged(856, 1720, {MsgArg("g C")})) << log();
  EXPECT_EQ(groups(t), (std::vector<std::string>{"g A", "g B"}));
  EXPECT_NEAR(m2LogLike(t), 199.2026459399, 1e-6);
  e = estimates(t);
  reference = {3.9497149864, 2.4435464381};
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], reference[i], 1e-4 * reference[i]) << i;

  // PARMS values for the levels with data start the fit; values for every level read are too many.
  const std::string step = "quorvel data=grp; class s g; model y = x; random intercept / subject=s group=g;";
  t = run(step + " parms (3) (2) (0.7); run;", true);
  EXPECT_NEAR(m2LogLike(t), 156.819105576, 1e-6);
  run(step + " parms (3) (2) (1) (0.7); run;", true, 2);
  EXPECT_TRUE(logged(856, 93, {MsgArg(std::int64_t{3}), MsgArg(std::int64_t{4})})) << log();
}

}  // namespace
