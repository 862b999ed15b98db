// Covariance parameters the data do not identify, found by the rank of the information at the end
// of the fit whatever the statements' spelling, profiled or not and on every kernel; and weakly
// but truly identified fits, which end certified at the peers' optimum. Data and the R script of
// the references: tests/data/identification (README.md).
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class Identification : public test::ProgramRun {
 protected:
  // A data set of tests/data/identification, or the file `path` of tests/data, as `name`.
  void fixture(const std::string& name, const std::string& path = "") {
    const std::string file = path.empty() ? "identification/" + name + ".csv" : path;
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + file);
    ASSERT_TRUE(in) << file;
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // An end the data do not identify: status 1 with its reason naming `names` (saysNotIdentified),
  // no fit statistics and no estimates.
  void expectNotIdentified(const nlohmann::json& t, const std::string& names) {
    ASSERT_TRUE(t.contains("ConvergenceStatus")) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 1);
    const std::string reason = text(t["ConvergenceStatus"][0], 0, "Reason");
    EXPECT_TRUE(saysNotIdentified(reason, names)) << reason << "\n" << names << "\n" << log();
    EXPECT_FALSE(t.contains("FitStatistics")) << listing();
    if (t.contains("CovParms")) {
      for (std::size_t r = 0; r < t["CovParms"][0]["rows"].size(); ++r) EXPECT_TRUE(std::isnan(cell(t["CovParms"][0], r, "Estimate")));
    }
  }
  // A certified end (status 0, exit 0, as run() expects) at the reference optimum's -2 l_R.
  void expectCertifiedAt(const nlohmann::json& t, double optimum) {
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(m2LogLike(t), optimum, 1e-6);
  }
};

struct Spelling {
  const char* data;
  const char* statements;
  const char* names;  // the parameters the reason names, as printed
};

// Orthodont's distances at ages 8-14 (agec: the age as a CLASS variable, one row per level and
// subject; male constant within subject; twin a renamed copy of Subject), the rats' weights at 11
// times, ergoStool's four stools per subject, Machines' three machines per worker with 3 rows each.
// The first six are the models of the not-identified cases as they were written.
const Spelling kNotIdentified[] = {
    {"orthodont", "class Subject Sex; model distance = age Sex; random intercept male / subject=Subject type=un;",
     "UN(2,1) and UN(2,2)"},
    {"bodyweight", "class Rat Diet; model weight = Diet t10; random Diet / subject=Rat type=un;", "UN(2,1), UN(3,1) and UN(3,2)"},
    {"machines", "class Worker Machine; model score = Machine; random intercept Machine / subject=Worker type=un;",
     "UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec Sex; model distance = age Sex; random age / subject=Subject; repeated agec / subject=Subject type=un;",
     "age, UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont", "class Subject agec Sex; model distance = Sex age; random Subject; repeated agec / subject=Subject type=un;",
     "Subject, UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"ergostool", "class Subject Type; model effort = Type; random Type / subject=Subject type=toep(1);", "Variance and Residual"},
    // A structure over a within-subject CLASS effect of one row per level adds what the residual adds.
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject type=toep(1);", "Variance and Residual"},
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject type=un;",
     "UN(1,1), UN(2,2), UN(3,3), UN(4,4) and Residual"},
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject type=chol;",
     "CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3), CHOL(4,1), CHOL(4,2), CHOL(4,3), CHOL(4,4) and Residual"},
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject type=cs;", "Variance and Residual"},
    // UC's correlation runs to its limit along the line its variance and the residual trade on.
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject type=uc;", "Variance, UC and Residual"},
    {"bodyweight", "class Rat week; model weight = Time; random week / subject=Rat type=uc;", "Variance, UC and Residual"},
    {"orthodont", "class Subject agec; model distance = age; random agec / subject=Subject;", "agec and Residual"},
    {"orthodont", "class Subject agec; model distance = age; random agec*Subject;", "Subject*agec and Residual"},
    {"orthodont", "class Subject agec Sex; model distance = age; random agec / subject=Subject type=toep(1) group=Sex;",
     "Variance (GROUP level 1), Variance (GROUP level 2) and Residual"},
    {"ergostool", "class Subject Type; model effort = Type; random Subject*Type;", "Subject*Type and Residual"},
    {"ergostool", "class Subject Type; model effort = Type; random Type / subject=Subject type=cs;", "Variance and Residual"},
    // Beside REPEATED UN or CHOL over times every subject shares: a constant, a slope, TOEP(1), AR(1),
    // CS, another UN.
    {"orthodont", "class Subject agec; model distance = age; random intercept / subject=Subject; repeated agec / subject=Subject type=un;",
     "Intercept, UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec; model distance = age; random intercept / subject=Subject; repeated agec / subject=Subject type=chol;",
     "Intercept, CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3), CHOL(4,1), CHOL(4,2), CHOL(4,3) and CHOL(4,4)"},
    {"orthodont", "class Subject agec; model distance = age; random age / subject=Subject; repeated agec / subject=Subject type=chol;",
     "age, CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3), CHOL(4,1), CHOL(4,2), CHOL(4,3) and CHOL(4,4)"},
    {"orthodont",
     "class Subject agec; model distance = age; random agec / subject=Subject type=toep(1); repeated agec / subject=Subject type=un;",
     "Variance, UN(1,1), UN(2,2), UN(3,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec; model distance = age; random agec / subject=Subject type=ar(1); repeated agec / subject=Subject type=un;",
     "Variance, AR(1), UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec; model distance = age; random agec / subject=Subject type=cs; repeated agec / subject=Subject type=chol;",
     "Variance, CS, CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3), CHOL(4,1), CHOL(4,2), CHOL(4,3) and CHOL(4,4)"},
    {"orthodont",
     "class Subject agec; model distance = age; random intercept age / subject=Subject type=un; repeated agec / subject=Subject type=un;",
     "UN(1,1), UN(2,1), UN(2,2), UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    // ... an intercept on a renamed copy of the REPEATED subject, or on a finer spelling of it.
    {"orthodont", "class Subject agec twin; model distance = age; random intercept / subject=twin; repeated agec / subject=Subject type=un;",
     "Intercept, UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec Sex; model distance = age; random intercept / subject=Subject*Sex; repeated agec / subject=Subject type=un;",
     "Intercept, UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec Sex; model distance = age; random intercept / subject=Subject group=Sex; repeated agec / subject=Subject type=un;",
     "Intercept (GROUP level 1), Intercept (GROUP level 2), UN(1,1), UN(2,1), UN(2,2), UN(3,1), UN(3,2), UN(3,3), UN(4,1), UN(4,2), "
     "UN(4,3) and UN(4,4)"},
    {"orthodont",
     "class Subject agec Sex; model distance = age; random intercept / subject=Subject; repeated agec / subject=Subject type=un group=Sex;",
     "Intercept, UN(1,1) (GROUP level 1), UN(2,1) (GROUP level 1), UN(2,2) (GROUP level 1), UN(3,1) (GROUP level 1), "
     "UN(3,2) (GROUP level 1), UN(3,3) (GROUP level 1), UN(4,1) (GROUP level 1), UN(4,2) (GROUP level 1), UN(4,3) "
     "(GROUP level 1), UN(4,4) (GROUP level 1), UN(1,1) (GROUP level 2), UN(2,1) (GROUP level 2), UN(2,2) (GROUP "
     "level 2), UN(3,1) (GROUP level 2), UN(3,2) (GROUP level 2), UN(3,3) (GROUP level 2), UN(4,1) (GROUP level 2), "
     "UN(4,2) (GROUP level 2), UN(4,3) (GROUP level 2) and UN(4,4) (GROUP level 2)"},
    // A slope on a covariate constant within subject, of two values: its covariance and variance
    // are seen only through one sum.
    {"orthodont", "class Subject; model distance = age; random intercept male / subject=Subject type=chol;",
     "CHOL(2,1) and CHOL(2,2)"},
    // An effect that varies only between subjects: its covariances are in no subject's block.
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=un;", "UN(2,1)"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=chol;", "CHOL(2,1) and CHOL(2,2)"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=cs;", "Variance and CS"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=uc;", "UC"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=csh;", "CSH"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=uch;", "UC"},
    {"orthodont", "class Subject Sex; model distance = age; random Sex / subject=Subject type=ar(1);", "AR(1)"},
    // A block of one column: CS adds Variance + CS; a correlation has nothing to act on.
    {"orthodont", "class Subject; model distance = age; random intercept / subject=Subject type=cs;", "Variance and CS"},
    {"orthodont", "class Subject; model distance = age; random intercept / subject=Subject type=uc;", "UC"},
    {"orthodont", "class Subject; model distance = age; random intercept / subject=Subject type=csh;", "CSH"},
    {"orthodont", "class Subject; model distance = age; random intercept / subject=Subject type=ar(1);", "AR(1)"},
    // The same effect under two names, and statements that add into one block.
    {"orthodont", "class Subject twin; model distance = age; random Subject twin;", "Subject and twin"},
    {"orthodont", "class Subject twin; model distance = age; random intercept / subject=Subject; random intercept / subject=twin;",
     "Intercept (Intercept / SUBJECT=Subject) and Intercept (Intercept / SUBJECT=twin)"},
    {"orthodont", "class Subject; model distance = age; random Subject; random intercept / subject=Subject;",
     "Subject (Subject) and Intercept (Intercept / SUBJECT=Subject)"},
    {"orthodont", "class Subject; model distance = age; random intercept / subject=Subject; random intercept age / subject=Subject type=un;",
     "Intercept (Intercept / SUBJECT=Subject) and UN(1,1) (Intercept age / SUBJECT=Subject)"},
    {"orthodont", "class Subject; model distance = age; random age / subject=Subject type=chol; random age / subject=Subject;",
     "CHOL(1,1) (age / SUBJECT=Subject) and age (age / SUBJECT=Subject)"},
    // An intercept and a CLASS effect in one block: 4 columns of rank 3.
    {"machines", "class Worker Machine; model score = Machine; random intercept Machine / subject=Worker type=chol;",
     "CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3), CHOL(4,1), CHOL(4,2), CHOL(4,3) and CHOL(4,4)"},
    // The same lines where a parameter on them ends at its bound, and the line leads from it into
    // the region: a variance at 0 (15 rows of TOEP(1), flat from Variance 0 to 0.72), CHOL(3,3) at
    // its root floor (G + uI beside the residual less u), one GROUP's REPEATED variance at its floor
    // beside a random intercept of single-row subjects.
    {"toep1_at_bound", "class s t; model y = x; random t / subject=s type=toep(1);", "Variance and Residual"},
    {"one_row_per_time", "class s t; model y = x; random t / subject=s type=chol;",
     "CHOL(1,1), CHOL(2,1), CHOL(2,2), CHOL(3,1), CHOL(3,2), CHOL(3,3) and Residual"},
    {"one_row_per_time", "class s t; model y = x; random t / subject=s type=un;", "UN(1,1), UN(2,2), UN(3,3) and Residual"},
    {"single_rows", "class s t g; model y = x; random intercept / subject=s; repeated t / subject=s group=g;",
     "Intercept, t (GROUP level 1) and t (GROUP level 2)"},
};

// Every spelling ends with status 1 naming its parameters, profiled and under NOPROFILE, on the
// kernel the suite runs on and on Nehalem's.
TEST_F(Identification, SpellingsTheDataDoNotIdentifyEndWithoutEstimates) {
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const Spelling& c : kNotIdentified)
      for (const char* option : {"", " noprofile"}) {
        SCOPED_TRACE(std::string(kernel) + " " + c.data + option + ": " + c.statements);
        environment_ = kernel;
        fixture(c.data);
        const auto t = run(std::string("quorvel data=") + c.data + option + "; " + c.statements + " run;", true, 1);
        expectNotIdentified(t, c.names);
      }
}

struct Fit {
  const char* data;
  const char* path;  // the file under tests/data, or null for tests/data/identification/<data>.csv
  const char* statements;
  double optimum;  // -2 Res Log Like at the REML optimum (tests/data/identification/references.R)
};

// Weakly identified fits: small eigenvalues of the information, none null. lme4's REMLcrit (the
// lowest of bobyqa, Nelder_Mead and nloptwrap), nlme's REML -2 logLik where an AR(1) or UN
// residual is fitted, a dense REML criterion where neither fits the structure.
const Fit kWeaklyIdentified[] = {
    // Few subjects, few levels.
    {"orthodont4", nullptr, "class Subject; model distance = age; random intercept age / subject=Subject type=un;", 48.8920296838},
    {"sim_three", nullptr, "class g; model y = x; random intercept x / subject=g type=un;", 116.7363614102},
    {"sim_crossed_few", nullptr, "class a b; model y = ; random a b;", 40.6268389702},
    {"dyestuff", "reference-fits/Dyestuff.csv", "class Batch; model Yield = ; random Batch;", 319.6542768423},
    {"penicillin", "reference-fits/Penicillin.csv", "class plate sample; model diameter = ; random plate sample;", 330.8605889911},
    {"pastes", "reference-fits/Pastes.csv", "class batch sample; model strength = ; random batch sample;", 246.9907458535},
    {"ergostool", nullptr, "class Subject Type; model effort = Type; random intercept / subject=Subject;", 121.1307887020},
    {"orange", "r-exports/orange.csv", "class Tree; model circumference = age; random Tree;", 303.1668787557},
    {"relaxin", "r-exports/relaxin.csv", "class Run; model cAMP = lconc; random intercept / subject=Run;", 1668.6154187958},
    {"machines", nullptr, "class Worker Machine; model score = Machine; random Machine / subject=Worker type=un;", 208.3112183164},
    // Three machines as random intercepts beside CS over them by worker: (1|Machine) + (1|Worker) +
    // (1|Worker:Machine).
    {"machines", nullptr, "class Worker Machine; model score = ; random intercept / subject=Machine; random Machine / subject=Worker type=cs;",
     230.2356448970},
    // CS and VC over the intercept and the machines, 4 columns of rank 3, are (1|Worker) +
    // (1|Worker:Machine): identified where UN is not.
    {"machines", nullptr, "class Worker Machine; model score = Machine; random intercept Machine / subject=Worker type=cs;", 215.6875680082},
    {"machines", nullptr, "class Worker Machine; model score = Machine; random Machine / subject=Worker type=cs;", 215.6875680082},
    {"machines", nullptr, "class Worker Machine; model score = Machine; random intercept Machine / subject=Worker;", 215.6875680082},
    // A variance at or near 0.
    {"dyestuff2", "reference-fits/Dyestuff2.csv", "class Batch; model Yield = ; random Batch;", 161.8282778123},
    {"sim_small_variance", nullptr, "class g; model y = x; random intercept / subject=g;", 937.2806365159},
    // Slopes and intercepts nearly collinear: a covariate far from its origin (the optimum is that of
    // the covariate about it: shifted, or 2 ln 1000 below it for Oxboys' 1000 + age / 1000), nearly
    // constant within subject, correlations near +-1, two slopes on covariates correlated at 0.999.
    {"sleepstudy", nullptr, "class Subject; model Reaction = far; random intercept far / subject=Subject type=un;", 1743.6282719585},
    {"sleepstudy", nullptr, "class Subject; model Reaction = far; random intercept far / subject=Subject type=chol;", 1743.6282719585},
    {"oxboys", nullptr, "class Subject; model height = far; random intercept far / subject=Subject type=un;",
     724.0909505640 - 2 * std::log(1000.0)},
    {"sim_far", nullptr, "class g; model y = x; random intercept x / subject=g type=un;", 617.1910411386},
    {"sim_near_constant", nullptr, "class g; model y = x; random intercept x / subject=g type=un;", 734.6315113632},
    {"sim_near_one", nullptr, "class g; model y = x; random intercept x / subject=g type=un;", 1261.4036053579},
    {"sim_collinear", nullptr, "class g; model y = x1; random x1 x2 / subject=g;", 1496.9462097493},
    {"orthodont", nullptr, "class Subject; model distance = age; random intercept age / subject=Subject type=un;", 442.6366858841},
    {"orthodont", nullptr, "class Subject; model distance = age; random intercept age / subject=Subject type=chol;", 442.6366858841},
    {"orange", "r-exports/orange.csv", "class Tree; model circumference = age; random intercept age / subject=Tree type=un;", 279.8121397689},
    {"igf", "r-exports/igf.csv", "class Lot; model conc = age; random intercept age / subject=Lot type=un;", 594.3661753109},
    {"oxboys", nullptr, "class Subject; model height = age; random intercept age / subject=Subject type=un;", 724.0909505640},
    {"chickweight", "r-exports/chickweight.csv", "class Chick; model weight = Time; random intercept Time / subject=Chick type=un;",
     4827.4994725793},
    {"bodyweight", nullptr, "class Rat; model weight = Time; random intercept Time / subject=Rat type=un;", 1208.4464421685},
    // An AR(1) residual beside a random intercept.
    {"oxboys", nullptr, "class Subject occ; model height = age; random intercept / subject=Subject; repeated occ / subject=Subject type=ar(1);",
     680.6380127354},
    {"sleepstudy", nullptr,
     "class Subject day; model Reaction = Days; random intercept / subject=Subject; repeated day / subject=Subject type=ar(1);",
     1736.1910635599},
    {"orthodont", nullptr,
     "class Subject agec; model distance = age; random intercept / subject=Subject; repeated agec / subject=Subject type=ar(1);",
     446.9255057093},
    {"sim_ar1_beside_intercept", nullptr, "class s time; model y = t; random intercept / subject=s; repeated time / subject=s type=ar(1);",
     1111.2427596960},
    // UN over four times with the third missing in 20 of 27 subjects.
    {"orthodont_gaps", nullptr, "class Subject agec; model distance = age; repeated agec / subject=Subject type=un;", 353.9274218015},
};

TEST_F(Identification, WeaklyIdentifiedFitsAreCertifiedAtTheOptimum) {
  for (const Fit& c : kWeaklyIdentified)
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(c.data) + option + ": " + c.statements);
      if (c.path)
        fixture(c.data, c.path);
      else
        fixture(c.data);
      const auto t = run(std::string("quorvel data=") + c.data + option + "; " + c.statements + " run;", true);
      expectCertifiedAt(t, c.optimum);
    }
}

// Fits once called not identified: inside LOWERB= and UPPERB= boxes of +-0.1 % about the optimum
// (on the root of G and the residual, as UN and CHOL read their bounds), a G-side AR(1) whose
// residual's optimum is 0 (nlme's corAR1 alone; corExp with a nugget ends no lower), UCH beside an
// intercept (a dense REML: the intercept's variance at 0, Var 16.9, 70.9, 19.9, UC 0.736). Each is
// certified at its optimum, profiled and not, on both kernels.
TEST_F(Identification, FormerFalseAlarmsAreCertifiedAtTheOptimum) {
  const char* box = " parms / lowerb=24.71570714 0.3878155297 5.903486544 654.2861 "
                    "upperb=24.76518804 0.3885919371 5.915305336 655.5959817;";
  const Fit cases[] = {
      {"sleepstudy", nullptr, "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;", 1743.6282719585},
      {"sleepstudy", nullptr, "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=chol;", 1743.6282719585},
      {"sim_ar1_residual_zero", nullptr, "class s time; model y = t; random time / subject=s type=ar(1);", 630.0801514966},
      {"machines", nullptr,
       "class Worker Machine; model score = Machine; random intercept / subject=Worker; random Machine / subject=Worker type=uch;",
       209.2204423144},
  };
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (std::size_t k = 0; k < std::size(cases); ++k)
      for (const char* option : {"", " noprofile"}) {
        const Fit& c = cases[k];
        SCOPED_TRACE(std::string(kernel) + " " + c.data + option + ": " + c.statements);
        environment_ = kernel;
        fixture(c.data);
        const auto t = run(std::string("quorvel data=") + c.data + option + "; " + c.statements + (k < 2 ? box : "") + " run;", true);
        expectCertifiedAt(t, c.optimum);
      }
}

// Designs at a bound or weakly identified that the rank test once called not identified or
// certified off their optimum, each certified at the dense REML optimum (references.R), profiled
// and NOPROFILE, on both kernels: an AR(1) G block beside a residual, the same model written as a
// nugget beside REPEATED AR(1) (profiled, its start at a correlation of 0 is a saddle along which
// the nugget and the AR(1) variance trade), CSH beside a residual, random slopes on x1 and on
// x2 = x1 + N(0, 0.001^2), and a G-side AR(1) over sleepstudy's days under SINGRES= of 1e-6 and
// 1e-4 (at 1e-4 its block lost pivots near a correlation of 1 and read -2 Res Log Like 590.47).
TEST_F(Identification, DesignsAtABoundAreCertifiedAtTheOptimum) {
  struct Case {
    const char* data;
    const char* options;
    const char* statements;
    double optimum;
  };
  const Case cases[] = {
      {"small_times3", "", "class s t; model y = x; random t / subject=s type=ar(1);", 62.6203962303},
      {"small_times3", "", "class s t; model y = x; random t / subject=s; repeated t / subject=s type=ar(1);", 62.6203962303},
      {"small_times4", "", "class s t; model y = x; random t / subject=s type=csh;", 65.2293575883},
      {"sim_collinear_slopes", "", "class g; model y = x1; random intercept x1 x2 / subject=g type=un;", 440.6745603108},
      {"sleepstudy", " singres=1e-6", "class Subject day; model Reaction = Days; random day / subject=Subject type=ar(1);", 1734.1864679415},
      {"sleepstudy", " singres=1e-4", "class Subject day; model Reaction = Days; random day / subject=Subject type=ar(1);", 1734.1864679415},
  };
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const Case& c : cases)
      for (const char* option : {"", " noprofile"}) {
        SCOPED_TRACE(std::string(kernel) + " " + c.data + c.options + option + ": " + c.statements);
        environment_ = kernel;
        fixture(c.data);
        const auto t = run(std::string("quorvel data=") + c.data + c.options + option + "; " + c.statements + " run;", true);
        expectCertifiedAt(t, c.optimum);
      }
}

// An AR(1) or CSH G block beside a residual whose optimum is 0 was refused under NOPROFILE as not
// identified on eigenvalues down to -1.9e-4 (R^-1 near 1e12 swamped the information): certified at
// the dense optimum on both kernels. (The profiled fits stop with the residual near 1e-4, 6e-7 to
// 1.2e-6 above it.)
TEST_F(Identification, AResidualAtZeroBesideAGBlockIsCertifiedUnderNoprofile) {
  const Fit cases[] = {
      {"small_times5", nullptr, "class s t; model y = x; random t / subject=s type=ar(1);", 61.2927970695},
      {"small_times9", nullptr, "class s t; model y = x; random t / subject=s type=csh;", 65.8899229723},
  };
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const Fit& c : cases) {
      SCOPED_TRACE(std::string(kernel) + " " + c.data + ": " + c.statements);
      environment_ = kernel;
      fixture(c.data);
      expectCertifiedAt(run(std::string("quorvel data=") + c.data + " noprofile; " + c.statements + " run;", true), c.optimum);
    }
}

// A response in units of 1e-90: CSH of the intercept and Days by three groups of subjects was
// called not identified there (a correlation's derivative, a product of two variances near 1e-178,
// underflowed to 0); certified at the optimum of units of 1, moved by 2 (n - p) log 1e-90 (dense).
// Under NOPROFILE the end is never called not identified.
TEST_F(Identification, ACshBlockInUnitsOf1em90IsIdentified) {
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"}) {
    SCOPED_TRACE(kernel);
    environment_ = kernel;
    fixture("sleepstudy_tiny");
    const std::string statements =
        "; class Subject g3; model Reaction = Days; random intercept Days / subject=Subject type=csh group=g3; run;";
    expectCertifiedAt(run("quorvel data=sleepstudy_tiny" + statements, true), -72033.5744834665);
    const auto t = run("quorvel data=sleepstudy_tiny noprofile" + statements, true, -1);
    const std::vector<qrv::MsgArg> none = {qrv::MsgArg(""), qrv::MsgArg("")};
    const std::string said = qrv::formatCatalogMessage(856, 1703, none);
    EXPECT_NE(text(t["ConvergenceStatus"][0], 0, "Reason").substr(0, 24), said.substr(0, 24)) << log();
  }
}

// A GROUP= level of one subject whose random intercept is the MODEL's column g=2: -2 Res Log Like
// does not depend on that level's variance, which is set to 0 with the warning, and the fixed
// effects' standard errors are those of the fit at 0 (lme4 with the intercept of group 1 alone:
// g=1 1.114624417, SE 0.4939703478), profiled and NOPROFILE, on both kernels.
TEST_F(Identification, AGroupLevelThatTheFixedEffectsSpanIsSetToZero) {
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(kernel) + option);
      environment_ = kernel;
      fixture("group_one_subject");
      const auto t = run(std::string("quorvel data=group_one_subject") + option +
                             "; class s tc g; model y = g x / solution; random intercept / subject=s group=g; run;",
                         true, 1);
      EXPECT_TRUE(logged(856, 1485, {qrv::MsgArg("Intercept (GROUP level 2)"), qrv::MsgArg("Intercept")})) << log();
      expectCertifiedAt(t, 110.6086203583);
      EXPECT_EQ(cell(t["CovParms"][0], 1, "Estimate"), 0.0);
      const auto& fixed = t["ParameterEstimates"][0];
      EXPECT_NEAR(cell(fixed, 1, "Estimate"), 1.114624417, 1e-6);
      EXPECT_NEAR(cell(fixed, 1, "StdErr"), 0.4939703478, 1e-6);
    }
}

// An AR(1) block of the second GROUP level whose variance ends at 0 leaves its correlation with
// nothing to act on: the end is certified at the dense optimum and a note says the data do not
// determine that correlation there.
TEST_F(Identification, ACorrelationBesideAVarianceAtZeroIsSaidUndetermined) {
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(kernel) + option);
      environment_ = kernel;
      fixture("ar1_group_zero");
      const auto t = run(std::string("quorvel data=ar1_group_zero") + option +
                             "; class s t g; model y = x; random t / subject=s type=ar(1) group=g; run;",
                         true);
      expectCertifiedAt(t, 251.5971630665);
      EXPECT_TRUE(logged(856, 1704, {qrv::MsgArg("AR(1) (GROUP level 2)")})) << log();
      EXPECT_FALSE(logged(856, 1704, {qrv::MsgArg("AR(1) (GROUP level 1)")})) << log();
    }
}

// Prior weights of 0 beside CS blocks by three groups of subjects: four whole subjects and 25
// scattered rows weigh 0 (they drop out). The profiled fit once took group 1's block to its
// limit, read -2 Res Log Like 1107.25 there, 10.8 under the optimum, and called that group's
// parameters not identified. Certified at the dense optimum (references.R; group 2's Variance at
// 0), with no iteration below it, profiled and NOPROFILE, on both kernels.
TEST_F(Identification, CsBlocksBesideWeightsOfZeroAreReadAtTheirCriterion) {
  const double optimum = 1118.0774316377;
  for (const char* kernel : {"", "OPENBLAS_CORETYPE=Nehalem"})
    for (const char* option : {"", " noprofile"}) {
      SCOPED_TRACE(std::string(kernel) + option);
      environment_ = kernel;
      fixture("sleepstudy_weights");
      const auto t = run(std::string("quorvel data=sleepstudy_weights") + option +
                             "; class Subject g3; model Reaction = Days; random intercept Days / subject=Subject type=cs group=g3;"
                             " weight w; run;",
                         true);
      expectCertifiedAt(t, optimum);
      const auto& history = t["IterHistory"][0];
      for (std::size_t r = 0; r < history["rows"].size(); ++r) EXPECT_GE(cell(history, r, "Objective"), optimum - 1e-7) << r;
    }
}

}  // namespace
