// Statements as a user writes them, run through the quorvel program: every syntax error of a step
// reported with its place, messages that point at the fix, a program file saved with a byte-order
// mark, OUTPUT statistics written after a name, and --version.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/log.h"

namespace {

struct StepRun {
  int status = -1;
  std::string out;
  std::string err;
};

class StatementErrors : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qrv_stmterr_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    put("d.csv", "y,a,x\n1,1,1\n2,1,2\n3,2,1\n5,2,3\n4,3,2\n6,3,4\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  StepRun quorvel(const std::string& args) {
    const std::string command = "cd '" + dir_.string() + "' && '" QRV_PROGRAM "' " + args + " >out 2>err </dev/null";
    StepRun r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = get("out");
    r.err = get("err");
    return r;
  }
  StepRun program(const std::string& text) {
    put("p.qrv", text);
    return quorvel("p.qrv");
  }
  // Whether `text` holds catalog message (catalog, number) with `inserts`.
  static bool logged(const std::string& text, int catalog, int number, const std::vector<qrv::MsgArg>& inserts) {
    qrv::Severity severity = qrv::Severity::Note;
    const std::string message = qrv::formatCatalogMessage(catalog, number, inserts, &severity);
    return text.find(message) != std::string::npos;
  }
  static void expectIn(const std::string& text, const std::vector<std::string>& parts) {
    for (const auto& p : parts) EXPECT_NE(text.find(p), std::string::npos) << "no " << p << " in\n" << text;
  }

  std::filesystem::path dir_;
};

TEST_F(StatementErrors, EverySyntaxErrorOfAStepIsReportedWithItsPlace) {
  const StepRun r = program(
      "quorvel data=d bogus1;\n"
      "  class a;\n"
      "  model y = a / bogus2;\n"
      "  random a / bogus3;\n"
      "run;\n");
  EXPECT_EQ(r.status, 2);
  expectIn(r.err, {"\"bogus1\" (line 1, column 16)", "\"bogus2\" (line 3, column 17)", "\"bogus3\" (line 4, column 14)",
                   "ended with code 2000"});
  // Nothing is fitted after a syntax error.
  EXPECT_EQ(r.out.find("Covariance"), std::string::npos) << r.out;
}

TEST_F(StatementErrors, MessagesPointAtTheFix) {
  struct Case {
    const char* program;
    std::vector<std::string> inErr;
  };
  const Case cases[] = {
      // The ";" after RANDOM's effects is missing: the place, and the statement that follows.
      {"quorvel data=d;\n  class a;\n  model y = x;\n  random a\nrun;\n", {"RUN", "\"run\" (line 5, column 1)", "\";\""}},
      // A character that starts nothing is named.
      {"quorvel data=d;\n  class a;\n  model y ~ x;\n", {"\"~\"", "line 3, column 11"}},
      // An option that is not one: the statement's options are listed.
      {"quorvel data=d;\n  model y = x / solutoin;\n",
       {"\"solutoin\"", "ALPHA, CL, DDF, DDFM, DF, NOINT, SOLUTION, ZETA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const StepRun r = program(c.program);
    EXPECT_EQ(r.status, 2);
    expectIn(r.err, c.inErr);
  }
}

// An effect with a continuous variable where only CLASS effects may stand: the refusal is followed
// by the variable and the statement (for REPEATED, with what to do instead) and by the item's place.
TEST_F(StatementErrors, AContinuousEffectWhereClassEffectsBelongIsNamedWithItsPlace) {
  using qrv::MsgArg;
  const struct {
    const char* statement;
    int hint;
    std::vector<MsgArg> hintInserts;
    const char* item;
    std::int64_t column;
  } cases[] = {
      {"repeated x / subject=a type=ar(1);", 1411, {MsgArg("x")}, "x", 46},
      {"repeated a*x / subject=a;", 1411, {MsgArg("x")}, "a*x", 46},
      {"lsmeans x;", 1410, {MsgArg("x"), MsgArg("LSMEANS")}, "x", 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const StepRun r = program(std::string("quorvel data=d; class a; model y=x; ") + c.statement + "\nrun;\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(logged(r.err, 174, 3, {})) << r.err;
    EXPECT_TRUE(logged(r.err, 856, c.hint, c.hintInserts)) << r.err;
    const std::string keyword = c.hint == 1411 ? "REPEATED" : "LSMEANS";
    EXPECT_TRUE(logged(r.err, 901, 21, {MsgArg(keyword), MsgArg(c.item), MsgArg(std::int64_t{1}), MsgArg(c.column)}))
        << r.err;
  }
}

// Names as another program writes them get a hint with the name to write: a CSV file's name for
// its data set, an R column name whose dot the CSV header turned into "_"; a REPEATED effect that
// the EFFECT-statement check lets through is refused with its variable, the remedy and its place.
TEST_F(StatementErrors, NamesFromOtherProgramsGetTheNameToWrite) {
  using qrv::MsgArg;
  using L = std::int64_t;
  put("r.csv", "y,IQ.verb,a\n1,3,1\n2,5,1\n4,4,2\n3,7,2\n6,6,3\n5,8,3\n");
  put("oxboys.csv", "y,a\n1,1\n2,2\n");
  struct Message {
    int catalog, number;
    std::vector<MsgArg> inserts;
  };
  const struct {
    const char* program;
    std::vector<Message> logged;
  } cases[] = {
      {"quorvel data=oxboys.csv;\nmodel y = ;\nrun;\n", {{903, 2, {MsgArg("OXBOYS"), MsgArg("OXBOYS.csv")}},
                                                          {903, 1600, {MsgArg("OXBOYS"), MsgArg("OXBOYS.csv")}}}},
      {"quorvel data=d.CSV;\nmodel y = ;\nrun;\n", {{903, 1600, {MsgArg("D"), MsgArg("D.CSV")}}}},
      // A file's name whose library part is too long for a library: the parser refuses the name,
      // with the same hint, or that the file needs a name where no data set can take its own.
      {"quorvel data=ricefarms.csv;\nmodel y = ;\nrun;\n",
       {{901, 10, {MsgArg("ricefarms.csv"), MsgArg(L{1}), MsgArg(L{14})}},
        {903, 1600, {MsgArg("RICEFARMS"), MsgArg("RICEFARMS.csv")}}}},
      {"quorvel data=a_farm_survey_of_the_rice_growing_regions.csv;\nmodel y = ;\nrun;\n",
       {{903, 1601, {MsgArg("A_FARM_SURVEY_OF_THE_RICE_GROWING_REGIONS"),
                     MsgArg("A_FARM_SURVEY_OF_THE_RICE_GROWING_REGIONS.csv")}}}},
      {"quorvel data=r;\nclass a;\nmodel y = a IQ.verb;\nrun;\n",
       {{901, 1601, {MsgArg("IQ.verb"), MsgArg("IQ_verb"), MsgArg(L{3}), MsgArg(L{13})}}}},
      {"quorvel data=r;\nclass IQ.verb;\nmodel y = a;\nrun;\n",
       {{901, 1601, {MsgArg("IQ.verb"), MsgArg("IQ_verb"), MsgArg(L{2}), MsgArg(L{7})}}}},
      {"quorvel data=d;\neffect p = poly(x / degree=2);\nclass a;\nmodel y = p;\n  repeated x / subject=a;\nrun;\n",
       {{856, 541, {}}, {856, 1411, {MsgArg("x")}}, {856, 1500, {MsgArg("REPEATED"), MsgArg(L{5}), MsgArg(L{12})}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const StepRun r = program(c.program);
    EXPECT_EQ(r.status, 2);
    for (const Message& m : c.logged) EXPECT_TRUE(logged(r.err, m.catalog, m.number, m.inserts)) << m.number << "\n" << r.err;
  }
  // A dotted name that the data set has in no form is the syntax error alone.
  const StepRun r = program("quorvel data=r;\nmodel y = IQ.perf;\nrun;\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("IQ_perf"), std::string::npos) << r.err;
}

// A REPEATED statement without an effect before its options is one ERROR that says so and shows
// the statement as it is meant, not a cascade of syntax errors; the step ends as a syntax error.
TEST_F(StatementErrors, ARepeatedStatementWithoutAnEffectIsOneMessage) {
  const StepRun r = program("quorvel data=d; class a;\nmodel y = x;\n  repeated / subject=a type=ar(1);\nrun;\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(logged(r.err, 901, 24, {qrv::MsgArg(std::int64_t{3}), qrv::MsgArg(std::int64_t{12})})) << r.err;
  std::size_t errors = 0;
  for (std::size_t at = r.err.find("ERROR"); at != std::string::npos; at = r.err.find("ERROR", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << r.err;
}

// Messages about a statement's values say where they stand: the statement and the line (with the
// column, or the label of a CONTRAST or ESTIMATE row).
TEST_F(StatementErrors, MessagesAboutValuesNameTheirStatementAndPlace) {
  using qrv::MsgArg;
  using L = std::int64_t;
  struct Message {
    int catalog, number;
    std::vector<MsgArg> inserts;
  };
  const struct {
    const char* program;
    int status;
    std::vector<Message> logged;
  } cases[] = {
      // Extra coefficients: the row's statement, line and label, after the warning.
      {"quorvel data=d;\nclass a; model y = a;\n estimate 'one' a 1 -1, 'two' a 1 0 0 -1 5;",
       1,
       {{172, 236, {MsgArg("a")}}, {856, 1502, {MsgArg("ESTIMATE"), MsgArg(L{3}), MsgArg("two")}}}},
      {"quorvel data=d;\nclass a; model y = a;\n\n contrast 'c' a 1 -1 0 2;",
       1,
       {{172, 236, {MsgArg("a")}}, {856, 1502, {MsgArg("CONTRAST"), MsgArg(L{4}), MsgArg("c")}}}},
      {"quorvel data=d;\nclass a; random a;\n model y = a;",
       2,
       {{856, 125, {MsgArg("RANDOM")}}, {856, 1500, {MsgArg("RANDOM"), MsgArg(L{2}), MsgArg(L{10})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n random a / type=ar(2);",
       2,
       {{856, 20, {MsgArg("RANDOM")}}, {856, 1500, {MsgArg("RANDOM"), MsgArg(L{3}), MsgArg(L{21})}}}},
      {"quorvel data=d;\nclass a; model y = a; random a / type=toep;",
       2,
       {{856, 16, {}}, {856, 1500, {MsgArg("RANDOM"), MsgArg(L{2}), MsgArg(L{39})}}}},
      {"quorvel data=d;\nclass a; model y = a / alpha=1;",
       1,
       {{856, 757, {MsgArg("MODEL")}}, {856, 1500, {MsgArg("MODEL"), MsgArg(L{2}), MsgArg(L{30})}}}},
      {"quorvel data=d;\nclass a; model y = a / alpha=2;",
       2,
       {{901, 3, {MsgArg(2.0), MsgArg("ALPHA"), MsgArg("MODEL"), MsgArg("from 0 to 1"), MsgArg(L{2}), MsgArg(L{30})}}}},
      // Every ALPHA= that cannot be used gets the same treatment in every statement: 0 and 1 a
      // warning with its place (0.05 is used), a value beyond them an error with its place.
      {"quorvel data=d;\nclass a; model y = a;\n output out=o pred / alpha=0;",
       1,
       {{856, 757, {MsgArg("OUTPUT")}}, {856, 1500, {MsgArg("OUTPUT"), MsgArg(L{3}), MsgArg(L{28})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n output out=o pred / alpha=2;",
       2,
       {{901, 3, {MsgArg(2.0), MsgArg("ALPHA"), MsgArg("OUTPUT"), MsgArg("from 0 to 1"), MsgArg(L{3}), MsgArg(L{28})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n estimate 'e' a 1 -1 / alpha=1;",
       1,
       {{856, 757, {MsgArg("ESTIMATE")}}, {856, 1500, {MsgArg("ESTIMATE"), MsgArg(L{3}), MsgArg(L{30})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n lsmeans a / alpha=2;",
       2,
       {{901, 3, {MsgArg(2.0), MsgArg("ALPHA"), MsgArg("LSMEANS"), MsgArg("from 0 to 1"), MsgArg(L{3}), MsgArg(L{20})}}}},
      // Degrees of freedom that are not positive: a warning with the place, and the default is
      // used; a negative DF= of the other statements is out of range.
      {"quorvel data=d;\nclass a; model y = a / ddf=-1 2;",
       1,
       {{856, 759, {MsgArg("MODEL"), MsgArg("DDF"), MsgArg(-1.0)}}, {856, 1500, {MsgArg("MODEL"), MsgArg(L{2}), MsgArg(L{29})}}}},
      {"quorvel data=d;\nclass a; model y = a / ddf=0;",
       1,
       {{856, 759, {MsgArg("MODEL"), MsgArg("DDF"), MsgArg(0.0)}}, {856, 1500, {MsgArg("MODEL"), MsgArg(L{2}), MsgArg(L{28})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n contrast 'c' a 1 -1 / df=0;",
       1,
       {{856, 759, {MsgArg("CONTRAST"), MsgArg("DF"), MsgArg(0.0)}}, {856, 1500, {MsgArg("CONTRAST"), MsgArg(L{3}), MsgArg(L{27})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n contrast 'c' a 1 -1 / df=-3;",
       2,
       {{901, 3, {MsgArg(-3.0), MsgArg("DF"), MsgArg("CONTRAST"), MsgArg("at least 0"), MsgArg(L{3}), MsgArg(L{28})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n estimate 'e' a 1 -1 / df=0;",
       1,
       {{856, 759, {MsgArg("ESTIMATE"), MsgArg("DF"), MsgArg(0.0)}}, {856, 1500, {MsgArg("ESTIMATE"), MsgArg(L{3}), MsgArg(L{27})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n lsmeans a / df=0;",
       1,
       {{856, 759, {MsgArg("LSMEANS"), MsgArg("DF"), MsgArg(0.0)}}, {856, 1500, {MsgArg("LSMEANS"), MsgArg(L{3}), MsgArg(L{17})}}}},
      {"quorvel data=d;\nclass a; model y = a;\n test a / df=0;",
       1,
       {{856, 759, {MsgArg("TEST"), MsgArg("DF"), MsgArg(0.0)}}, {856, 1500, {MsgArg("TEST"), MsgArg(L{3}), MsgArg(L{14})}}}},
      // A CLASS or EFFECT statement after the effects that would use it is named with its place.
      {"quorvel data=d;\nclass a; model y = a;\n effect p = poly(x / degree=2);",
       2,
       {{174, 5, {MsgArg("EFFECT")}}, {901, 21, {MsgArg("EFFECT"), MsgArg("effect"), MsgArg(L{3}), MsgArg(L{2})}}}},
      {"quorvel data=d;\nmodel y = a;\n  class a;",
       2,
       {{174, 5, {MsgArg("CLASS")}}, {901, 21, {MsgArg("CLASS"), MsgArg("class"), MsgArg(L{3}), MsgArg(L{3})}}}},
      // A parenthesis where a name belongs is a syntax error, not an unknown name.
      {"quorvel data=d;\nclass a; model y = a*(x;",
       2,
       {{901, 2, {MsgArg("MODEL"), MsgArg("\"(\""), MsgArg(L{2}), MsgArg(L{22}), MsgArg("a name")}}}},
      // A METHOD= that is not one lists both that are.
      {"quorvel data=d method=ml;\nclass a; model y = a;",
       2,
       {{901, 2, {MsgArg("QUORVEL"), MsgArg("\"ml\""), MsgArg(L{1}), MsgArg(L{23}), MsgArg("EMREML or REML")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const StepRun r = program(std::string(c.program) + "\nrun;\n");
    EXPECT_EQ(r.status, c.status);
    for (const Message& m : c.logged)
      EXPECT_TRUE(logged(r.err, m.catalog, m.number, m.inserts)) << m.catalog << "/" << m.number << "\n" << r.err;
    EXPECT_FALSE(logged(r.err, 174, 6, {MsgArg("(")})) << r.err;
  }
}

// A lexical error is a syntax error of its step: reported with its place, what cannot be a token
// skipped and the rest of the step checked; the steps after it run, and no step's lines run past
// the end of the file.
TEST_F(StatementErrors, ALexicalErrorFailsItsStepAndTheNextStepsRun) {
  using qrv::MsgArg;
  const struct {
    const char* statement;  // the third line of step 1
    int message;
    std::vector<MsgArg> inserts;
  } cases[] = {
      {"  model y = a / x # ;", 11, {MsgArg(std::int64_t{3}), MsgArg(std::int64_t{19}), MsgArg("\"#\"")}},
      {"  model y = a;  estimate 'open a 1 -1;", 4, {MsgArg(std::int64_t{3}), MsgArg(std::int64_t{26})}},
      {"  model y = a / alpha=1e999;", 17, {MsgArg(std::int64_t{3}), MsgArg(std::int64_t{23})}},
      {"  model y = a / alpha='31feb2020'd;", 12, {MsgArg(std::int64_t{3}), MsgArg(std::int64_t{23})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const StepRun r = program(std::string("quorvel data=d;\n  class a;\n") + c.statement +
                              "\n  random a / bogus;\nrun;\nquorvel data=d;\n  class a;\n  model y = ;\n  random a;\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(logged(r.err, 901, c.message, c.inserts)) << r.err;
    // The rest of step 1 is still checked.
    expectIn(r.err, {"\"bogus\" (line 4, column 14)", "lines 1-4 of p.qrv ended with code 2000", "lines 6-9 of p.qrv ended with code 0"});
    EXPECT_NE(r.out.find("Covariance Parameter Estimates"), std::string::npos) << r.out;
  }
}

TEST_F(StatementErrors, AProgramSavedWithAByteOrderMarkRuns) {
  const StepRun r = program("\xEF\xBB\xBFquorvel data=d;\n  class a;\n  model y = x;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.err;
  expectIn(r.err, {"ended with code 0"});
}

// OUTPUT statistic[=name] ...: a statistic keyword after a name starts the next statistic. The
// fixture is a simple regression y = b0 + b1 x; the values are its least-squares fit by hand:
// b1 = Sxy / Sxx = 57/41, b0 = mean(y) - b1 mean(x), s^2 = RSS / 4, the standard error of a
// prediction sqrt(s^2 (1/6 + (x - mean(x))^2 / Sxx)), the limits with t(0.975, 4) = 2.7764451051977987.
TEST_F(StatementErrors, OutputStatisticsAfterANameAreTheirOwnColumns) {
  const StepRun r = program(
      "quorvel data=d; model y = x; output out=o1 pred=p stderr resid;\n"
      "quorvel data=d; model y = x; output out=o2 pred=p lcl ucl;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> pred = {1.878048780487805, 3.2682926829268295, 1.878048780487805,
                                    4.658536585365853, 3.2682926829268295, 6.048780487804878};
  const std::vector<double> stdErr = {0.6265967111543965, 0.4280470432874206, 0.6265967111543965,
                                      0.5365853658536586, 0.4280470432874206, 0.8406677043714189};
  const std::vector<double> y = {1, 2, 3, 5, 4, 6};
  const double t = 2.7764451051977987;
  auto rows = [&](const std::string& name) {
    std::istringstream in(get(name + ".csv"));
    std::string line;
    std::vector<std::vector<std::string>> out;
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, ',');) cells.push_back(c);
      out.push_back(cells);
    }
    return out;
  };
  const auto o1 = rows("o1");
  ASSERT_EQ(o1.size(), 7u);
  EXPECT_EQ(o1[0], (std::vector<std::string>{"y", "a", "x", "p", "StdErr", "Resid"}));
  const auto o2 = rows("o2");
  ASSERT_EQ(o2.size(), 7u);
  EXPECT_EQ(o2[0], (std::vector<std::string>{"y", "a", "x", "p", "LCL", "UCL"}));
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(std::stod(o1[i + 1][3]), pred[i], 1e-12);
    EXPECT_NEAR(std::stod(o1[i + 1][4]), stdErr[i], 1e-12);
    EXPECT_NEAR(std::stod(o1[i + 1][5]), y[i] - pred[i], 1e-12);
    EXPECT_NEAR(std::stod(o2[i + 1][3]), pred[i], 1e-12);
    EXPECT_NEAR(std::stod(o2[i + 1][4]), pred[i] - t * stdErr[i], 1e-9);
    EXPECT_NEAR(std::stod(o2[i + 1][5]), pred[i] + t * stdErr[i], 1e-9);
  }
}

// Degrees of freedom of 0 are replaced by the default ones: the contrast is tested on the
// residual degrees of freedom, 6 observations less 3 levels.
TEST_F(StatementErrors, DegreesOfFreedomOfZeroKeepTheDefault) {
  put("p.qrv", "quorvel data=d; class a; model y = a; contrast 'c' a 1 -1 / df=0; contrast 'd' a 1 -1; run;");
  const StepRun r = quorvel("p.qrv --json t.json");
  ASSERT_EQ(r.status, 1) << r.err;
  const nlohmann::json all = nlohmann::json::parse(get("t.json"));
  int seen = 0;
  for (const auto& t : all["tables"]) {
    if (t["name"] != "Contrasts") continue;
    ASSERT_EQ(t["rows"].size(), 2u);
    ASSERT_EQ(t["columns"][2]["name"], "DenDF");
    for (const auto& row : t["rows"]) EXPECT_EQ(row[2].get<double>(), 3) << row;
    ++seen;
  }
  EXPECT_EQ(seen, 1);
}

// A count with a sign is refused, and a word that starts with "-" is an option: neither is taken
// for a setting or a program file.
TEST_F(StatementErrors, ASignedCountOrAShortOptionIsRefused) {
  put("p.qrv", "quorvel data=d; model y = x; run;");
  const struct {
    const char* args;
    const char* named;
  } cases[] = {
      {"p.qrv --threads -0", "--threads needs a whole number of 0 or more, not \"-0\""},
      {"p.qrv --cpucount=+2", "--cpucount needs a whole number of 1 or more, not \"+2\""},
      {"-x p.qrv", "unknown option \"-x\""},
      {"p.qrv -x", "unknown option \"-x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const StepRun r = quorvel(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("more than one program file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StatementErrors, VersionIsPrinted) {
  const StepRun r = quorvel("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("quorvel 1.0", 0), 0u) << r.out;
}

}  // namespace
