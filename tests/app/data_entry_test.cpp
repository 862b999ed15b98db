// Data as other programs and everyday typing leave it: R's write.csv with missing factor values,
// and a column of numbers with a word or a decimal comma in it, which the log traces to its line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class DataEntry : public test::ProgramRun {
 protected:
  static std::string file(const std::string& path) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Where the log holds catalog message (catalog, number) with `inserts` (npos: nowhere).
  std::size_t logAt(int catalog, int number, const std::vector<MsgArg>& inserts) const {
    return log().find(qrv::formatCatalogMessage(catalog, number, inserts));
  }
};

// lme4's sleepstudy with a between-subject group (A for the even subjects), Subject missing in
// rows 3, 40 and 77 and group in rows 120 and 160, as R writes it (row names under an empty
// header, every string quoted, a missing one as NA):
//   d <- sleepstudy; d$group <- ifelse(as.integer(d$Subject) %% 2 == 0, "A", "B")
//   d$Subject[c(3, 40, 77)] <- NA; d$group[c(120, 160)] <- NA; write.csv(d, "sleepstudy_na.csv")
// lme4 on the file read back (read.csv, Subject and group as factors) uses 175 rows:
//   lmer(Reaction ~ Days + group + (Days|Subject), REML = TRUE), at tight tolerances, gives
//   -2 REML log likelihood 1688.4159071583, Days 10.24732986994, groupB -3.01798059223.
TEST_F(DataEntry, RsMissingStringsAreMissingValues) {
  data("sleep_na", file("r-exports/sleepstudy_na.csv"));
  const auto t = run(
      "quorvel data=sleep_na; class Subject group; model Reaction = Days group / solution;"
      "random intercept Days / subject=Subject type=un; run;",
      true);
  const auto& nobs = t["NObs"][0];
  EXPECT_EQ(cell(nobs, 0, "N"), 180);
  EXPECT_EQ(cell(nobs, 1, "N"), 175);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 1688.4159071583, 1e-7);
  const auto& fixed = t["ParameterEstimates"][0];
  EXPECT_NEAR(cell(fixed, 1, "Estimate") / 10.24732986994, 1, 1e-7);
  // The last level is the reference: A's estimate is A - B.
  EXPECT_EQ(text(fixed, 2, "group"), "A");
  // 0.2 standard errors from 0: to 1e-6 of its standard error (14.144), as the default criteria
  // give the estimates.
  EXPECT_NEAR(cell(fixed, 2, "Estimate"), 3.01798059223, 1e-6 * 14.144);
  EXPECT_EQ(text(t["ClassLevels"][0], 1, "Values"), "A B");
  // Three NA in the numeric column Subject, two in the character column group.
  EXPECT_NE(logAt(903, 53, {MsgArg("sleep_na"), MsgArg(std::int64_t{5})}), std::string::npos) << log();
}

// One value that is not a number makes a column character. The note written when the data set
// is read names the column, the value, its line and the file; the error about the variable that
// follows points at it again.
TEST_F(DataEntry, ATextInAColumnOfNumbersIsNamedWithItsLine) {
  const std::string sleep = file("reference-fits/sleepstudy.csv");
  // The field of `column` (0 Reaction, 1 Days) on `line` of the file becomes `value`.
  auto withValue = [&](int line, int column, const std::string& value) {
    std::vector<std::string> lines;
    std::stringstream in(sleep);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string& l = lines[static_cast<std::size_t>(line - 1)];
    const std::size_t begin = column == 0 ? 0 : l.find(',') + 1;
    l.replace(begin, l.find(',', begin) - begin, value);
    std::string out;
    for (const std::string& k : lines) out += k + "\n";
    return out;
  };
  struct Case {
    const char* variable;
    int line, column;
    const char* field;  // as written in the file
    const char* value;  // as the note shows it
    const char* program;
    int catalog, number;
    std::vector<MsgArg> error;
  };
  const std::vector<Case> cases = {
      {"Days", 38, 1, "three", "three", "class Subject; model Reaction = Days; random intercept / subject=Subject;", 174,
       8, {MsgArg("Days")}},
      {"Reaction", 11, 0, "\"414,69\"", "414,69", "class Subject; model Reaction = Days;", 856, 5, {MsgArg("Reaction")}},
      {"Days", 5, 1, "n/a", "n/a", "class Subject; model Reaction = ; weight Days;", 856, 15,
       {MsgArg("WEIGHT"), MsgArg("Days")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + std::string(" ") + c.field);
    data("slip", withValue(c.line, c.column, c.field));
    run(std::string("quorvel data=slip; ") + c.program + " run;", true, 2);
    const std::string path = (dir_ / "slip.csv").string();
    EXPECT_NE(logAt(903, 60,
                    {MsgArg("slip"), MsgArg(c.variable), MsgArg(std::int64_t{179}), MsgArg(std::int64_t{180}),
                     MsgArg(c.value), MsgArg(std::int64_t{c.line}), MsgArg(path)}),
              std::string::npos)
        << log();
    const std::size_t error = logAt(c.catalog, c.number, c.error);
    ASSERT_NE(error, std::string::npos) << log();
    const std::size_t again =
        logAt(903, 61, {MsgArg(c.variable), MsgArg("slip"), MsgArg(c.value), MsgArg(std::int64_t{c.line}), MsgArg(path)});
    ASSERT_NE(again, std::string::npos) << log();
    EXPECT_GT(again, error);
  }
}

}  // namespace
