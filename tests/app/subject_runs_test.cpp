// A numeric SUBJECT= variable that is not in CLASS: a new subject starts wherever its value
// changes in the data. Heights of five boys at three occasions, as Oxboys arrives sorted by
// occasion (or as two visit files appended): each boy is split into runs.
#include <cmath>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;
using L = std::int64_t;

constexpr const char* kByOccasion =
    "subject,occasion,age,height\n"
    "1,1,-1,140.0\n2,1,-1,145.3\n3,1,-1,150.1\n4,1,-1,137.8\n5,1,-1,155.2\n"
    "1,2,0,141.7\n2,2,0,146.6\n3,2,0,151.9\n4,2,0,139.1\n5,2,0,156.4\n"
    "1,3,1,143.1\n2,3,1,148.4\n3,3,1,153.0\n4,3,1,140.9\n5,3,1,158.1\n";

constexpr const char* kBySubject =
    "subject,occasion,age,height\n"
    "1,1,-1,140.0\n1,2,0,141.7\n1,3,1,143.1\n2,1,-1,145.3\n2,2,0,146.6\n2,3,1,148.4\n"
    "3,1,-1,150.1\n3,2,0,151.9\n3,3,1,153.0\n4,1,-1,137.8\n4,2,0,139.1\n4,3,1,140.9\n"
    "5,1,-1,155.2\n5,2,0,156.4\n5,3,1,158.1\n";

// Grouped but for the last row of boy 1, which comes back at the end (observation 15).
constexpr const char* kOneReturn =
    "subject,occasion,age,height\n"
    "1,1,-1,140.0\n1,2,0,141.7\n2,1,-1,145.3\n2,2,0,146.6\n2,3,1,148.4\n"
    "3,1,-1,150.1\n3,2,0,151.9\n3,3,1,153.0\n4,1,-1,137.8\n4,2,0,139.1\n4,3,1,140.9\n"
    "5,1,-1,155.2\n5,2,0,156.4\n5,3,1,158.1\n1,3,1,143.1\n";

// The boys grouped, with a numeric sex that alternates from boy to boy.
constexpr const char* kSexBySubject =
    "subject,sex,occasion,age,height\n"
    "1,1,1,-1,140.0\n1,1,2,0,141.7\n1,1,3,1,143.1\n2,2,1,-1,145.3\n2,2,2,0,146.6\n2,2,3,1,148.4\n"
    "3,1,1,-1,150.1\n3,1,2,0,151.9\n3,1,3,1,153.0\n4,2,1,-1,137.8\n4,2,2,0,139.1\n4,2,3,1,140.9\n"
    "5,1,1,-1,155.2\n5,1,2,0,156.4\n5,1,3,1,158.1\n";

class SubjectRuns : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    data("byoccasion", kByOccasion);
    data("bysubject", kBySubject);
    data("onereturn", kOneReturn);
    data("sexbysubject", kSexBySubject);
  }
  static double subjects(const nlohmann::json& t) {
    const auto& dims = t["Dimensions"][0];
    for (std::size_t r = 0; r < dims["rows"].size(); ++r)
      if (text(dims, r, "Descr") == "Subjects") return cell(dims, r, "Value");
    return NAN;
  }
  static double m2rll(const nlohmann::json& t) { return cell(t["FitStatistics"][0], 0, "Value"); }
  // How often the log holds catalog message (catalog, number) with `inserts`.
  std::size_t times(int catalog, int number, const std::vector<MsgArg>& inserts) const {
    const std::string needle = qrv::formatCatalogMessage(catalog, number, inserts, nullptr);
    std::size_t n = 0;
    const std::string text = log();
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Where a value comes back after another, the runs are the subjects all the same, and a WARNING
// says which variable, where, and how many subjects of how many values; the step ends with a
// warning code.
TEST_F(SubjectRuns, AReturningValueMakesMoreSubjectsAndSaysSo) {
  const struct {
    const char* data;
    const char* statements;
    L observation, runs, values;
  } cases[] = {
      {"byoccasion", "random intercept / subject=subject;", 6, 15, 5},
      {"onereturn", "random intercept / subject=subject;", 15, 6, 5},
      // Statements with the one SUBJECT= effect: one warning.
      {"onereturn", "random intercept / subject=subject; random age / subject=subject;", 15, 6, 5},
      {"onereturn", "random age / subject=subject; repeated occasion / subject=subject;", 15, 6, 5},
      {"onereturn", "repeated occasion / subject=subject type=ar(1);", 15, 6, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + ": " + c.statements);
    const auto t = run(std::string("quorvel data=") + c.data + "; class occasion; model height = age; " + c.statements + " run;",
                       true, 1);
    EXPECT_EQ(subjects(t), static_cast<double>(c.runs));
    EXPECT_EQ(times(856, 1600, {MsgArg("subject"), MsgArg(c.observation), MsgArg(c.runs), MsgArg(c.values)}), 1u) << log();
    EXPECT_TRUE(stepEndedWith(4)) << log();
  }
}

// A numeric GROUP= variable not in CLASS makes a new GROUP level at each change of its value, in
// RANDOM and REPEATED alike: a WARNING names it, where a value first came back, and how many GROUP
// levels its distinct values made; statements with the one GROUP= effect give one warning.
TEST_F(SubjectRuns, AReturningGroupValueMakesMoreGroupsAndSaysSo) {
  const struct {
    const char* statements;
    L observation, runs, values;
    std::size_t covParms;
  } cases[] = {
      {"random intercept / subject=subject group=sex;", 7, 5, 2, 6},
      {"repeated occasion / subject=subject group=sex;", 7, 5, 2, 5},
      {"random intercept / subject=subject group=sex; repeated occasion / subject=subject group=sex;", 7, 5, 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    const auto t = run(std::string("quorvel data=sexbysubject; class subject occasion; model height = age; ") + c.statements + " run;",
                       true, 1);
    EXPECT_EQ(times(856, 1601, {MsgArg("sex"), MsgArg(c.observation), MsgArg(c.runs), MsgArg(c.values)}), 1u) << log();
    EXPECT_EQ(t["CovParms"][0]["rows"].size(), c.covParms);
    EXPECT_TRUE(stepEndedWith(4)) << log();
  }
}

// With the variable in CLASS, or the data grouped by it, nothing is said and the fit is that of
// the five boys.
TEST_F(SubjectRuns, ClassOrGroupedDataGiveTheSubjectsSilently) {
  const auto grouped = run("quorvel data=bysubject; class subject; model height = age / solution; random intercept / subject=subject; run;",
                           true, 0);
  ASSERT_EQ(subjects(grouped), 5);
  const struct {
    const char* data;
    const char* classStatement;
  } cases[] = {{"byoccasion", "class subject;"}, {"onereturn", "class subject;"}, {"bysubject", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.classStatement);
    const auto t = run(std::string("quorvel data=") + c.data + "; " + c.classStatement +
                           " model height = age / solution; random intercept / subject=subject; run;",
                       true, 0);
    EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
    EXPECT_EQ(subjects(t), 5);
    EXPECT_NEAR(m2rll(t), m2rll(grouped), 1e-9 * std::fabs(m2rll(grouped)));
    for (std::size_t r = 0; r < 2; ++r)
      EXPECT_NEAR(cell(t["ParameterEstimates"][0], r, "Estimate"), cell(grouped["ParameterEstimates"][0], r, "Estimate"), 1e-8);
  }
}

}  // namespace
