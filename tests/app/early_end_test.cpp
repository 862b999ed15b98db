// A step that ends early, deep inside a fit, ends with its ERROR and exit status 2: the clean-up
// that the early end runs frees nothing that the frames it unwinds still use (under the
// sanitizers a use after free aborts the program, and the status is not 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class EarlyEnd : public test::ProgramRun {};

// Subject 2 has time 1 twice (observations 4 and 5). The data pass finds the repeated level
// before any fit holds scratch for the R side (REML, the BLUP option's direct solve, iteration on
// the data), and the ERROR names the subject, the level and both rows.
TEST_F(EarlyEnd, ARepeatedLevelTwiceInASubjectEndsTheStepWithItsError) {
  data("rep", "subject,time,y\n1,1,2.1\n1,2,2.9\n1,3,4.2\n2,1,1.8\n2,1,2.5\n2,3,3.9\n3,1,2.4\n3,2,3.1\n3,3,4.6\n");
  const std::vector<qrv::MsgArg> time{"2", "1", "time", std::int64_t{5}, std::int64_t{4}};
  struct Case {
    const char* program;
    std::vector<qrv::MsgArg> inserts;
  } cases[] = {
      {"quorvel data=rep; class subject time; model y = time; repeated time / subject=subject type=ar(1); run;", time},
      // Every subject's rows share the one level of the REPEATED effect.
      {"quorvel data=rep; class subject; model y = time; repeated subject / subject=subject type=ar(1); run;",
       {"1", "1", "subject", std::int64_t{2}, std::int64_t{1}}},
      {"quorvel data=rep blup(method=direct)=b; class subject time; model y = time;"
       " repeated time / subject=subject type=ar(1); parms (4) (0.5); run;",
       time},
      {"quorvel data=rep blup(method=iod)=b; class subject time; model y = time;"
       " repeated time / subject=subject type=ar(1); parms (4) (0.5); run;",
       time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    run(c.program, true, 2);
    EXPECT_TRUE(logged(856, 1756, c.inserts)) << log();
    EXPECT_TRUE(stepEndedWith(1008)) << log();
    EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
  }
}

}  // namespace
