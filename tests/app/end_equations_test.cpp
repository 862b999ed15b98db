// Every number printed after a fit comes from the point whose end was judged: the -2 Res Log
// Likelihood of Fit Statistics, the fixed and random solutions and their standard errors, the
// OUTPUT data set. A UN or CHOL block per subject beside a crossed variance that ends at 0 once
// printed another -2 Res Log Like than its history's end and a fixed slope of -4e12 (the equations
// rebuilt after the end with the block's zero root diagonal as G's inverse). References: R lme4's
// lowest REML criterion from three optimizers, and dense mixed-model algebra in R at lme4's
// estimates (tests/data/end-equations/README.md).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class EndEquations : public test::ProgramRun {
 protected:
  void fixture(const std::string& name) {
    std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/end-equations/" + name + ".csv",
                               dir_ / (name + ".csv"));
  }
  // The fixed effects' estimates and standard errors, in the table's order.
  static std::vector<double> column(const nlohmann::json& table, const std::string& name) {
    std::vector<double> v;
    for (std::size_t r = 0; r < table["rows"].size(); ++r) v.push_back(cell(table, r, name));
    return v;
  }
};

struct LmeFit {
  const char* data;
  const char* crossed;  // the second RANDOM statement
  double m2ll;
  std::vector<double> estimate, stdErr;
};

// lme4: y ~ x (+ x2) + (1 + x (+ x2) | s) + (1 | c) or (0 + x | c). Most end with G of rank below
// its order, several with the crossed variance at 0.
const LmeFit kFits[] = {
    {"un_crossed_zero", "c", 226.478897344449, {1.31197147348, 1.03193523463}, {0.247650649653, 0.152075675483}},
    {"g01", "c", 234.846649929933, {1.04221668683, 0.802732001291}, {0.349734098541, 0.0714208434196}},
    {"g01", "x / subject=c", 233.900015460324, {1.04170608895, 0.80152816223}, {0.339793639233, 0.0879862784581}},
    {"g02", "c", 309.647184301133, {1.20414387326, 0.798349033608}, {0.285481842634, 0.0927389560603}},
    {"g02", "x / subject=c", 309.647184301133, {1.20414387358, 0.79834903338}, {0.285481834279, 0.0927389586281}},
    {"g03", "c", 317.898615406895, {1.1442061315, 0.809684137509}, {0.246300494444, 0.0737584227097}},
    {"g03", "x / subject=c", 317.744110387440, {1.15814933589, 0.803672659684}, {0.224712652637, 0.0834049520723}},
    {"g04", "c", 208.257050014214, {1.24822737356, 0.512869677962, 0.32638759942},
     {0.349585296579, 0.263900947132, 0.237239319367}},
    {"g04", "x / subject=c", 210.224866083547, {1.22978112514, 0.528835611875, 0.317792634109},
     {0.29434386455, 0.281590133881, 0.252647652366}},
    {"g05", "c", 324.148070014968, {0.991958961153, 0.74503308456, -0.0943935659018},
     {0.253159622096, 0.23490481785, 0.216233766869}},
    {"g05", "x / subject=c", 324.169882568415, {0.995917543519, 0.736247974825, -0.0837809720457},
     {0.250008741006, 0.23429840472, 0.215711816543}},
    {"g06", "c", 394.865493808099, {1.2057633635, 0.790099504679, 0.0836935932352},
     {0.341069815291, 0.202657467944, 0.198794292974}},
    {"g06", "x / subject=c", 394.865493808098, {1.20576336931, 0.790099499535, 0.0836935974111},
     {0.341069811017, 0.202657445967, 0.198794272487}},
};

TEST_F(EndEquations, AnUnOrCholBlockBesideACrossedVarianceAtZeroPrintsItsOwnEnd) {
  for (const LmeFit& f : kFits) {
    if (!std::filesystem::exists(dir_ / (std::string(f.data) + ".csv"))) fixture(f.data);
    const bool three = f.estimate.size() == 3;
    for (const char* type : {"un", "chol"}) {
      const std::string program = std::string("quorvel data=") + f.data + "; class s c; model y = x" + (three ? " x2" : "") +
                                  " / solution; random intercept x" + (three ? " x2" : "") + " / subject=s type=" + type +
                                  "; random " + f.crossed + "; run;";
      SCOPED_TRACE(program);
      const auto t = run(program, true);
      ASSERT_TRUE(t.contains("FitStatistics") && t.contains("ParameterEstimates")) << log();
      EXPECT_NEAR(m2LogLike(t), f.m2ll, 1e-6);
      const std::vector<double> b = column(t["ParameterEstimates"][0], "Estimate"), se = column(t["ParameterEstimates"][0], "StdErr");
      ASSERT_EQ(b.size(), f.estimate.size());
      for (std::size_t k = 0; k < b.size(); ++k) {
        EXPECT_NEAR(b[k], f.estimate[k], 1e-6) << k;
        EXPECT_NEAR(se[k], f.stdErr[k], 1e-6) << k;
      }
    }
  }
}

// At that end (the slope's root diagonal 0 in root form, c's variance read as 0) the random
// solutions and the OUTPUT data set's predictions are those of the end: R, dense, at lme4's
// estimates. The printed estimates held with PARMS give the end's -2 Res Log Likelihood again (it
// was 143.85, the held singular block taken as G's inverse).
TEST_F(EndEquations, SolutionsPredictionsAndHeldEstimatesOfAnEndAtASingularG) {
  fixture("un_crossed_zero");
  const std::string model = "quorvel data=un_crossed_zero; class s c; model y = x / solution;"
                            " random intercept x / subject=s type=un solution; random c; ";
  const auto t = run(model + "output out=o pred stderr; run;", true);
  ASSERT_TRUE(t.contains("SolutionR")) << log();
  const auto& blups = t["SolutionR"][0];
  // Subjects 0 and 1: intercept, slope.
  const double u[] = {0.289771745415, -0.00713105378888, -0.463191958004, 0.011398788251};
  const double pev[] = {0.410306704601, 0.0100973239363, 0.412071844392, 0.0101407626325};
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_NEAR(cell(blups, r, "Estimate"), u[r], 1e-6) << r;
    EXPECT_NEAR(cell(blups, r, "StdErrPred"), pev[r], 1e-6) << r;
  }
  const auto rows = dataSet("o");
  ASSERT_EQ(rows.size(), 73u);
  const struct {
    std::size_t row;
    double pred, se;
  } outputs[] = {{1, 0.0690910511185, 0.416455777105}, {2, 0.77114336169, 0.380411301791},
                 {40, 2.87771846223, 0.387310920245}, {72, 0.189348025771, 0.409492447375}};
  for (const auto& o : outputs) {
    EXPECT_NEAR(std::stod(rows[o.row][4]), o.pred, 1e-6) << o.row;
    EXPECT_NEAR(std::stod(rows[o.row][5]), o.se, 1e-6) << o.row;
  }

  // The equations of that point hold G's root: there are none with its inverse to print.
  const auto m = run("quorvel data=un_crossed_zero mmeq; class s c; model y = x; random intercept x / subject=s type=un;"
                     " random c; run;", true);
  EXPECT_FALSE(m.contains("MMEq"));
  EXPECT_TRUE(logged(856, 1701)) << log();

  const std::vector<double> e = estimates(t);
  ASSERT_EQ(e.size(), 5u);
  char held[400];
  std::snprintf(held, sizeof held, "parms (%.17g) (%.17g) (%.17g) (%.17g) (%.17g) / hold; run;", e[0], e[1], e[2], e[3], e[4]);
  const auto h = run(model + held, true);
  ASSERT_TRUE(h.contains("FitStatistics")) << log();
  EXPECT_NEAR(m2LogLike(h), 226.478897344449, 1e-6);
  EXPECT_NEAR(cell(h["ParameterEstimates"][0], 1, "Estimate"), 1.03193523463, 1e-6);
}

// A REPEATED structure without fixed effects is a model like any other (REML is ML there): its
// optimum by dense evaluation (numpy). It ended in SIGSEGV.
TEST_F(EndEquations, ARepeatedStructureWithoutFixedEffectsFits) {
  const struct {
    const char* type;
    double m2ll;
  } cases[] = {{"ar(1)", 618.6244137397356}, {"un", 562.098253709354}, {"chol", 562.098253709354}, {"vc", 994.7371373936719}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto t = run(std::string("quorvel data=Orthodont; class Subject age; model distance = / noint;"
                                   " repeated age / subject=Subject type=") + c.type + "; run;");
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), c.m2ll, 1e-6);
  }
}

// A variance near 0 beside a REPEATED side is tried at 0 with its columns out of the equations:
// kept in them without a penalty, -2 Res Log Like there was 71.41, below what the fixed effects
// alone give (nlme's gls), and that trial's equations are now those the results are read from. Boy
// 1's last row comes back at the end, so that his two runs are two subjects (a warning).
TEST_F(EndEquations, AVarianceAtZeroBesideARepeatedSideLeavesItsColumnsOut) {
  data("h", "subject,occasion,age,height\n1,1,-1,140.0\n1,2,0,141.7\n2,1,-1,145.3\n2,2,0,146.6\n2,3,1,148.4\n"
            "3,1,-1,150.1\n3,2,0,151.9\n3,3,1,153.0\n4,1,-1,137.8\n4,2,0,139.1\n4,3,1,140.9\n"
            "5,1,-1,155.2\n5,2,0,156.4\n5,3,1,158.1\n1,3,1,143.1\n");
  const auto t = run("quorvel data=h; class occasion; model height = age; random age / subject=subject;"
                     " repeated occasion / subject=subject; run;", true, 1);
  ASSERT_TRUE(t.contains("FitStatistics")) << log();
  EXPECT_NEAR(m2LogLike(t), 91.864178780875, 1e-6);
}

}  // namespace
