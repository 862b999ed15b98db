// CLASS ... / TRUNCATE=n: a level is the first n characters of the formatted value, counted in
// UTF-8 characters (never a part of one), on the main thread and on the level workers alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class ClassTruncate : public test::ProgramRun {
 protected:
  // The level pass on the main thread, and on two workers (the test switch makes the request
  // start them; the DEBUG note shows they ran).
  struct Pass {
    const char* name;
    const char* options;
    const char* statement;
  };
  static constexpr Pass kPasses[] = {
      {"serial", "", ""},
      {"threaded", "--threads 2 --cpucount 2 --macro _testthreadzlev=1 --option DEBUG=threads", " performance threadlevelize;"},
  };
  nlohmann::json runPass(const Pass& pass, const std::string& statements) {
    options_ = pass.options;
    const auto tables = run("quorvel data=d; " + statements + pass.statement + " run;", true);
    if (*pass.options) {
      EXPECT_NE(log().find("DEBUG: threads: kernel threads running"), std::string::npos) << log();
    }
    return tables;
  }
  // A level text; an empty one is written to the JSON as a missing (null) cell.
  static std::string levelText(const nlohmann::json& table, std::size_t row, const std::string& name) {
    const auto& v = table["rows"][row][column(table, name)];
    return v.is_null() ? std::string() : v.get<std::string>();
  }
  std::vector<std::string> levelTexts(const nlohmann::json& estimates) const {
    std::vector<std::string> texts;
    for (std::size_t r = 0; r < estimates["rows"].size(); ++r)
      if (text(estimates, r, "Effect") == "lev") texts.push_back(levelText(estimates, r, "lev"));
    return texts;
  }
};

// The levels: éa éb ée give é and 日本 日曜 give 日, two levels whose effect stays in the
// model. By hand: the means are 7.6 / 4 = 1.9 and 11.9 / 3, the sums of squares about them 0.74
// and 47.95 - 11.9^2 / 3 = 2.24 / 3, on 5 residual degrees of freedom.
TEST_F(ClassTruncate, FirstCharacterOfTwoAndThreeByteLevels) {
  data("d",
       "y,lev\n1.2,éa\n2.3,éb\n1.9,ée\n4.1,日本\n3.3,日曜\n2.2,éa\n4.5,日本\n");
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    const auto t = runPass(pass, "class lev / truncate=1; model y = lev / solution;");
    const auto& levels = t["ClassLevels"][0];
    EXPECT_EQ(cell(levels, 0, "Levels"), 2);
    EXPECT_EQ(text(levels, 0, "Values"), "é 日");
    EXPECT_TRUE(logged(172, 14, {MsgArg("lev"), MsgArg(std::int64_t{1})})) << log();
    const auto& fixed = t["ParameterEstimates"][0];
    ASSERT_EQ(fixed["rows"].size(), 3u);
    EXPECT_NEAR(cell(fixed, 0, "Estimate"), 11.9 / 3, 1e-12);
    EXPECT_NEAR(cell(fixed, 1, "Estimate"), 1.9 - 11.9 / 3, 1e-12);
    EXPECT_EQ(cell(fixed, 1, "DF"), 5);
    EXPECT_EQ(cell(fixed, 2, "Estimate"), 0);
    EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), (0.74 + 2.24 / 3) / 5, 1e-12);
  }
}

// Characters of one to four bytes, cut to one and two characters and to more than any value has.
// A level holds every value that agrees in its first n characters; with n at least the width of
// the values nothing is cut and no note is written.
TEST_F(ClassTruncate, WholeCharactersOfOneToFourBytes) {
  std::string csv = "y,lev\n";
  const char* values[] = {"ab", "ac", "éa", "éb", "日本", "日曜", "😀x", "😀y"};
  for (int k = 0; k < 16; ++k) csv += std::to_string(k % 5 + 0.5 * k) + "," + values[k % 8] + "\n";
  data("d", csv);
  struct Case {
    int n;
    std::vector<std::string> levels;  // in level order
    bool noted;
  };
  const std::vector<std::string> all = {"ab", "ac", "éa", "éb", "日曜", "日本", "😀x", "😀y"};
  const Case cases[] = {
      {1, {"a", "é", "日", "😀"}, true},
      {2, all, true},
      {9, all, false},
  };
  for (const Pass& pass : kPasses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pass.name) + " truncate=" + std::to_string(c.n));
      const auto t = runPass(pass, "class lev / truncate=" + std::to_string(c.n) + "; model y = lev / solution;");
      std::string values;
      for (const std::string& l : c.levels) values += (values.empty() ? "" : " ") + l;
      const auto& levels = t["ClassLevels"][0];
      EXPECT_EQ(cell(levels, 0, "Levels"), static_cast<double>(c.levels.size()));
      EXPECT_EQ(text(levels, 0, "Values"), values);
      EXPECT_EQ(levelTexts(t["ParameterEstimates"][0]).size(), c.levels.size());
      EXPECT_EQ(logged(172, 14, {MsgArg("lev"), MsgArg(std::int64_t{c.n})}), c.noted) << log();
    }
  }
}

// A value whose first character is a blank keeps only that blank under TRUNCATE=1: its level text
// is empty. It prints as empty wherever a level text goes (the level list, the one-line subject
// texts, the parameter rows), and the sanitized run is clean.
TEST_F(ClassTruncate, AnEmptyLevelTextPrintsAsEmpty) {
  data("d", "y,lev,x\n1.2, z,1\n2.3, q,2\n1.9,éa,3\n4.1,éb,4\n3.3,日本,5\n2.2, z,6\n4.5,日曜,7\n3.1,éa,8\n");
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    auto t = runPass(pass, "class lev / truncate=1; model y = lev x / solution; lsmeans lev / diff;");
    EXPECT_EQ(text(t["ClassLevels"][0], 0, "Values"), " é 日");
    EXPECT_EQ(levelTexts(t["ParameterEstimates"][0]).size(), 3u);
    EXPECT_EQ(levelTexts(t["ParameterEstimates"][0]), (std::vector<std::string>{"", "é", "日"}));
    EXPECT_EQ(t["LSMeans"][0]["rows"].size(), 3u);
    EXPECT_EQ(t["Diffs"][0]["rows"].size(), 3u);
    t = runPass(pass, "class lev / truncate=1; model y = x; random intercept / subject=lev solution;");
    const auto& blups = t["SolutionR"][0];
    ASSERT_EQ(blups["rows"].size(), 3u);
    EXPECT_EQ(text(blups, 0, "Subject"), "lev");
    EXPECT_EQ(text(blups, 1, "Subject"), "lev é");
    EXPECT_EQ(text(blups, 2, "Subject"), "lev 日");
  }
}

// A value cut to blanks (" xy" under TRUNCATE=1) is a level of its own, and a missing value never
// joins it: the two rows with g missing are not used and get no prediction. By hand: the means of
// the levels are 8 (blank), 1.5 (a) and 4 (b, the reference), the residual sum of squares
// 2 + 0.5 + 2 on 6 - 3 degrees of freedom.
TEST_F(ClassTruncate, AMissingValueNeverJoinsALevelCutToBlanks) {
  data("d", "g,y\na,1\na,2\nb,3\nb,5\n,40\n,50\n\" xy\",7\n\" xy\",9\n");
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    const auto t = runPass(pass, "class g / truncate=1; model y = g / solution; output out=o pred;");
    EXPECT_EQ(text(t["ClassLevels"][0], 0, "Values"), " a b");
    EXPECT_EQ(cell(t["NObs"][0], 0, "NobsRead"), 8);
    EXPECT_EQ(cell(t["NObs"][0], 0, "NobsUsed"), 6);
    const auto& fixed = t["ParameterEstimates"][0];
    ASSERT_EQ(fixed["rows"].size(), 4u);
    EXPECT_NEAR(cell(fixed, 0, "Estimate"), 4, 1e-12);
    EXPECT_EQ(levelText(fixed, 1, "g"), "");
    EXPECT_NEAR(cell(fixed, 1, "Estimate"), 4, 1e-12);
    EXPECT_EQ(text(fixed, 2, "g"), "a");
    EXPECT_NEAR(cell(fixed, 2, "Estimate"), -2.5, 1e-12);
    EXPECT_EQ(cell(fixed, 1, "DF"), 3);
    EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate"), 4.5 / 3, 1e-12);
    const auto rows = dataSet("o");
    ASSERT_EQ(rows.size(), 9u);
    const std::vector<std::string> predicted = {"1.5", "1.5", "4", "4", "", "", "8", "8"};
    for (std::size_t r = 0; r < predicted.size(); ++r) EXPECT_EQ(rows[r + 1].back(), predicted[r]) << r;
  }
}

// The same for a SUBJECT= effect: the rows whose subject is missing are not used, and the blank
// subject keeps its own two rows.
TEST_F(ClassTruncate, AMissingSubjectNeverJoinsASubjectCutToBlanks) {
  data("d", "s,y\np1,1\np2,2.5\nq1,10\nq2,11\n\" z\",20\n\" w\",21.5\n,5\n,6\n");
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    const auto t = runPass(pass, "class s / truncate=1; model y = ; random intercept / subject=s;");
    EXPECT_EQ(cell(t["NObs"][0], 0, "NobsUsed"), 6);
    const auto& dims = t["Dimensions"][0];
    bool counted = false;
    for (std::size_t r = 0; r < dims["rows"].size(); ++r)
      if (text(dims, r, "Descr") == "Subjects") counted = cell(dims, r, "Value") == 3;
    EXPECT_TRUE(counted);
  }
}

// A quoted REF= level is cut as the levels are: 'éa' and 'éz' name the level é under TRUNCATE=1,
// which then comes last with the estimate 0; a text whose cut form is no level is refused.
TEST_F(ClassTruncate, AReferenceLevelIsCutAsTheLevelsAre) {
  data("d", "g,y\néa,1\néb,2\nfa,3\nfb,5\n");
  for (const char* ref : {"éa", "é", "éz"}) {
    SCOPED_TRACE(ref);
    const auto t = run(std::string("quorvel data=d; class g(ref='") + ref + "') / truncate=1; model y = g / solution; run;", true);
    const auto& fixed = t["ParameterEstimates"][0];
    ASSERT_EQ(fixed["rows"].size(), 3u);
    EXPECT_EQ(text(fixed, 1, "g"), "f");
    EXPECT_NEAR(cell(fixed, 1, "Estimate"), 2.5, 1e-12);
    EXPECT_EQ(text(fixed, 2, "g"), "é");
    EXPECT_EQ(cell(fixed, 2, "Estimate"), 0);
  }
  run("quorvel data=d; class g(ref='x') / truncate=1; model y = g; run;", true, 2);
  EXPECT_TRUE(logged(172, 394, {MsgArg("g")})) << log();
}

// Tables that name levels name them by their cut text, as the level list does, never by the
// first full value of the level.
TEST_F(ClassTruncate, TablesNameALevelByItsCutText) {
  data("d", "g,y\nab,1\nac,2\nbx,3\nby,5\n");
  const auto t = run("quorvel data=d; class g / truncate=1; model y = g / solution; lsmeans g / diff; run;", true);
  EXPECT_EQ(text(t["ClassLevels"][0], 0, "Values"), "a b");
  EXPECT_EQ(text(t["ParameterEstimates"][0], 1, "g"), "a");
  EXPECT_EQ(text(t["ParameterEstimates"][0], 2, "g"), "b");
  EXPECT_EQ(text(t["LSMeans"][0], 0, "g"), "a");
  EXPECT_EQ(text(t["LSMeans"][0], 1, "g"), "b");
  EXPECT_EQ(text(t["Diffs"][0], 0, "g"), "a");
  EXPECT_EQ(text(t["Diffs"][0], 0, "_g"), "b");
}

// TRUNCATE alone and TRUNCATE=0 keep 16 characters; characters are code points, so a letter
// written with a combining accent (e and U+0301) is two of them.
TEST_F(ClassTruncate, SixteenCharactersByDefaultAndCodePointsAsCharacters) {
  data("d", "g,y\nabcdefghijklmnopX,1\nabcdefghijklmnopY,2\nb,3\nb,5\n");
  for (const char* option : {"truncate", "truncate=0"}) {
    SCOPED_TRACE(option);
    const auto t = run(std::string("quorvel data=d; class g / ") + option + "; model y = g; run;", true);
    EXPECT_EQ(text(t["ClassLevels"][0], 0, "Values"), "abcdefghijklmnop b");
  }
  data("d", "g,y\ne\xcc\x81x,1\ne\xcc\x81y,2\nec,3\nec,5\n");
  const struct {
    int n;
    const char* values;
  } cases[] = {{1, "e"}, {2, "ec e\xcc\x81"}, {3, "ec e\xcc\x81x e\xcc\x81y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto t = run("quorvel data=d; class g / truncate=" + std::to_string(c.n) + "; model y = ; run;", true);
    EXPECT_EQ(text(t["ClassLevels"][0], 0, "Values"), c.values);
  }
}

}  // namespace
