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

// Block is a fixed effect, so a random intercept of each block lies in X: -2 Res Log Like does not
// depend on its G, which is set to 0 with a warning for every TYPE, from any start, as `random
// block` is; the criterion is that of the fixed effects alone (nlme gls, REML). With a random slope
// on x beside it in one UN block, the intercept's row and column of G are 0 and the slope's
// variance is estimated (lme4: y ~ block + trt + x + (0 + x | block)).
TEST_F(UnusedLevels, ARandomEffectInTheFixedEffectsIsSetToZeroWithOrWithoutSubject) {
  fixture("blk");
  struct Case {
    const char* random;
    const char* parms;
    int message;
  } cases[] = {
      {"random block;", "", 1485},
      {"random intercept / subject=block;", "parms (5) (1);", 1485},
      {"random intercept / subject=block type=un;", "", 1722},
      {"random intercept / subject=block type=un;", "parms (5) (1);", 1722},
      {"random intercept / subject=block type=chol;", "parms (5) (1);", 1722},
      {"random intercept / subject=block type=toep(1);", "parms (5) (1);", 1722},
      {"random intercept / subject=block type=cs;", "", 1722},
      {"random intercept / subject=block type=ar(1);", "", 1722},
      {"random intercept / subject=block type=csh;", "", 1722},
  };
  for (const Case& c : cases) {
    const std::string program =
        std::string("quorvel data=blk; class block trt; model y = block trt x; ") + c.random + " " + c.parms + " run;";
    SCOPED_TRACE(program);
    const auto t = run(program, true, 1);
    EXPECT_TRUE(logged(856, c.message, {}, true)) << log();
    ASSERT_TRUE(t.contains("CovParms")) << log();
    const std::vector<double> e = estimates(t);
    for (std::size_t i = 0; i + 1 < e.size(); ++i) EXPECT_EQ(e[i], 0.0) << i;
    EXPECT_NEAR(e.back(), 2.3880250765, 1e-6);
    EXPECT_NEAR(m2LogLike(t), 163.6167601568, 1e-6);
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0);
  }
  const auto t = run("quorvel data=blk; class block trt; model y = block trt x; random intercept x / subject=block type=un; run;",
                     true, 1);
  EXPECT_TRUE(logged(856, 1722, {MsgArg("UN(1,1), UN(2,1)"), MsgArg("Intercept"), MsgArg("UN")})) << log();
  const std::vector<double> e = estimates(t);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(e[1], 0.0);
  EXPECT_NEAR(e[2], 1.2370579533, 1e-4);
  EXPECT_NEAR(e[3], 0.9013490676, 1e-4);
  EXPECT_NEAR(m2LogLike(t), 139.7725575230, 1e-6);
}

}  // namespace
