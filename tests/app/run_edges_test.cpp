// The edges of a run as a user meets them: option values out of range, limits given as huge
// numbers, steps that fit nothing, held values outside their bounds, PARMSDATA= sets of another
// model, and statements in the wrong order.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/app/program_run.h"

namespace test {
namespace {

class RunEdges : public ProgramRun {};

// Programs of one line: the log states the code of the step at line 1.
constexpr char kDyestuffFit[] = "quorvel data=Dyestuff; class Batch; model Yield = ; random Batch;";

// A value out of range in NLOPTIONS is an error of the statement, with the option and the place
// of the value, as in any other statement; so is a count that is not a whole number.
TEST_F(RunEdges, NlOptionsValuesOutOfRangeAreStatementErrors) {
  struct Case {
    std::string option;
    double value;
    std::string name, range;  // an empty range: a whole number is needed
  } cases[] = {
      {"maxiter=-1", -1, "MAXITER", "at least 0"},
      {"miniter=-2", -2, "MINITER", "at least 0"},
      {"maxfunc=-1", -1, "MAXFUNC", "at least 0"},
      {"instep=0", 0, "INSTEP", "above 0"},
      {"maxstep=0", 0, "MAXSTEP", "above 0"},
      {"lsprecision=0", 0, "LSPRECISION", "above 0"},
      {"singular=0", 0, "SINGULAR", "above 0 and at most 1"},
      {"gconv=1e-8 0", 0, "GCONV", "at least 1"},
      {"maxstep=2 0", 0, "MAXSTEP", "at least 1"},
      {"maxiter=1.5", 1.5, "MAXITER", ""},
      {"maxfunc=10.5", 10.5, "MAXFUNC", ""},
      {"miniter=2.5", 2.5, "MINITER", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string statement = std::string(kDyestuffFit) + " nloptions ";
    // The place of the value's last token (a minus sign is a token of its own).
    const std::int64_t column = static_cast<std::int64_t>(statement.size() + c.option.find_last_of("=- ") + 2);
    run(statement + c.option + "; run;", false, 2);
    if (c.range.empty())
      EXPECT_TRUE(logged(901, 8, {c.name, std::string("NLOPTIONS"), c.value, std::int64_t{1}, column}))
          << log();
    else
      EXPECT_TRUE(logged(901, 3, {c.value, c.name, std::string("NLOPTIONS"), c.range, std::int64_t{1}, column}))
          << log();
    EXPECT_FALSE(logged(722, 1, {}, true)) << log();
    EXPECT_TRUE(stepEndedWith(2000)) << log();
  }
}

// Options that do not go together are an error of the statement too, which the log places.
TEST_F(RunEdges, AnUpdateOfAnotherTechniqueIsAStatementError) {
  run(std::string(kDyestuffFit) + " nloptions tech=qn update=pb; run;", false, 2);
  // The technique by the keyword a statement writes, never by its code.
  EXPECT_TRUE(logged(722, 2, {std::string("PB"), std::string("QUANEW")})) << log();
  EXPECT_TRUE(logged(856, 1501, {std::string("NLOPTIONS"), std::int64_t{1}})) << log();
  EXPECT_TRUE(stepEndedWith(3000)) << log();
}

// A limit beyond any run is no limit: the fit ends at its criterion, at lme4's optimum
// (tests/data/reference-fits/Dyestuff__ri_batch.json: -2 REML log likelihood 319.6542768).
TEST_F(RunEdges, HugeLimitsMeanNoLimit) {
  for (const char* option : {"maxiter=1e30", "maxfunc=1e30", "maxiter=1e30 maxfunc=1e300 restart=1e30"}) {
    SCOPED_TRACE(option);
    const nlohmann::json t = run(std::string(kDyestuffFit) + " nloptions " + option + "; run;");
    EXPECT_TRUE(stepEndedWith(0)) << log();
    EXPECT_NEAR(m2LogLike(t), 319.6542768, 1e-6);
  }
}

// A step that fitted no model ends as a data problem (1008, exit status 2), with BY groups or
// without, whether every group's PARMS point lies outside the bounds or EM-REML loses the
// residual variance; no warning speaks of a limit that was not reached.
TEST_F(RunEdges, AStepThatFittedNoModelEndsWith1008) {
  data("flat", "g,y\na,5\na,5\nb,5\nb,5\nc,5\nc,5\n");
  data("ortho", [] {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Orthodont.csv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  const std::string uch =
      " class Subject; model distance = age; random intercept age / subject=Subject type=uch;"
      " parms (1) (1) (6) (1); run;";
  const std::string cases[] = {
      "quorvel data=ortho; by descending Sex;" + uch,
      "quorvel data=ortho;" + uch,
      "quorvel data=flat method=emreml; class g; model y = ; random g; run;",
  };
  qrv::Severity severity;
  const std::string limitReached = qrv::formatCatalogMessage(856, 104, {}, &severity);
  for (const std::string& program : cases) {
    SCOPED_TRACE(program);
    run(program, true, 2);
    EXPECT_TRUE(stepEndedWith(1008)) << log();
    EXPECT_TRUE(logged(856, 1402)) << log();
    EXPECT_EQ(log().find(limitReached), std::string::npos) << log();
  }
}

// A held value outside its parameter's bounds is named; no point holds it, so nothing is fitted.
TEST_F(RunEdges, AHeldValueOutsideItsBoundsIsAnError) {
  run(std::string(kDyestuffFit) + " parms (-1) (2000) / hold=1; run;", false, 2);
  EXPECT_TRUE(logged(856, 1690, {std::string("Batch"), -1.0, 0.0})) << log();
  EXPECT_TRUE(stepEndedWith(1008)) << log();
}

// PARMSDATA= columns for more parameters than the model has are refused, as a PARMS statement
// with too many values is, whatever their number: the next ones, or one far beyond (a number
// beyond any integer type too), named.
TEST_F(RunEdges, ParmsDataOfAnotherModelIsAnError) {
  data("d", "g,y\na,1\na,2\nb,4\nb,6\nc,3\nc,2\n");
  struct Case {
    const char* csv;
    int number;
    std::vector<qrv::MsgArg> inserts;
  } cases[] = {
      {"CovP1,CovP2,CovP3\n1,2,3\n", 1692, {std::int64_t{2}, std::int64_t{3}}},
      {"CovP1,CovP2,CovP5\n1,2,3\n", 1752, {std::int64_t{2}, "CovP5"}},
      {"CovP1,CovP2,covp4294967297\n1,2,3\n", 1752, {std::int64_t{2}, "covp4294967297"}},
      {"CovP99999999999999999999999,CovP1,CovP2\n3,1,2\n", 1752, {std::int64_t{2}, "CovP99999999999999999999999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    data("pd", c.csv);
    run("quorvel data=d; class g; model y = ; random g; parms / parmsdata=pd;\nrun;\n", true, 2);
    EXPECT_TRUE(logged(856, c.number, c.inserts)) << log();
  }
}

// LOWERB= and UPPERB= at one value pin the parameter there: a NOTE says it is not estimated, and
// it keeps the value. Bounds apart leave it free, without the NOTE.
TEST_F(RunEdges, BoundsThatPinAParameterAreNoted) {
  const auto t = run(std::string(kDyestuffFit) + " parms (1000) (2000) / lowerb=1000 . upperb=1000 .; run;", false, 0);
  EXPECT_TRUE(logged(856, 1753, {std::int64_t{1}, "Batch", 1000.0})) << log();
  EXPECT_EQ(estimates(t)[0], 1000.0);
  run(std::string(kDyestuffFit) + " parms (1000) (2000) / lowerb=900 . upperb=1000 .; run;", false, 0);
  EXPECT_FALSE(logged(856, 1753, {}, true)) << log();
}

// METHOD=EMREML takes a REPEATED statement of TYPE=VC without GROUP=, the one residual variance:
// the fit is the one without it (the sleep study's random intercepts: 1278.337756 and 1958.865177,
// -2 REML log likelihood 1904.326517, in lme4's lmer(Reaction ~ 1 + (1 | Subject))). A VC
// structure with GROUP= is refused.
TEST_F(RunEdges, EmRemlTakesTheVcRepeatedStatementOfOneResidualVariance) {
  const std::string model = "quorvel data=sleepstudy method=emreml; class Subject Days; model Reaction = ;"
                            " random intercept / subject=Subject;";
  const auto with = run(model + " repeated Days / subject=Subject; run;", false, 0);
  const auto without = run(model + " run;", false, 0);
  ASSERT_EQ(estimates(with).size(), 2u);
  EXPECT_NEAR(estimates(with)[0], 1278.34, 0.01);
  EXPECT_NEAR(estimates(with)[1], 1958.87, 0.01);
  EXPECT_NEAR(m2LogLike(with), 1904.326517, 1e-5);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(estimates(with)[i], estimates(without)[i], 1e-9 * estimates(without)[i]);
  EXPECT_NEAR(m2LogLike(with), m2LogLike(without), 1e-9 * m2LogLike(without));
  data("d", "y,s,t,g\n1,1,1,1\n2,1,2,1\n3,2,1,2\n5,2,2,2\n4,3,1,1\n7,3,2,1\n");
  run("quorvel data=d method=emreml; class s t g; model y = ; random intercept / subject=s;"
      " repeated t / subject=s group=g; run;", true, 2);
  EXPECT_TRUE(logged(856, 109, {"REPEATED", "VC"})) << log();
}

// An effect refused because the CLASS statement comes after the statement that uses it: the
// log says the order is at fault and where CLASS stands.
TEST_F(RunEdges, ClassAfterModelIsNamedAsTheFault) {
  data("d", "g,y\na,1\na,2\nb,4\nb,6\n");
  run("quorvel data=d;\n  model y = g;\n  class g;\nrun;\n", true, 2);
  EXPECT_TRUE(logged(901, 23, {std::string("MODEL"), std::int64_t{3}, std::int64_t{3}})) << log();
}

}  // namespace
}  // namespace test
