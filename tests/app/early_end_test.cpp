// A step that ends early, deep inside a fit, ends with its ERROR and exit status 2: the clean-up
// that the early end runs frees nothing that the frames it unwinds still use (under the
// sanitizers a use after free aborts the program, and the status is not 2).
#include <gtest/gtest.h>

#include <string>

#include "tests/app/program_run.h"

namespace {

class EarlyEnd : public test::ProgramRun {};

// Subject 2 has time 1 twice. Each program meets the repeated level where the fit holds scratch
// over the group's matrix manager: building the R side for REML and for the BLUP option's direct
// solve, and iterating on the data.
TEST_F(EarlyEnd, ARepeatedLevelTwiceInASubjectEndsTheStepWithItsError) {
  data("rep", "subject,time,y\n1,1,2.1\n1,2,2.9\n1,3,4.2\n2,1,1.8\n2,1,2.5\n2,3,3.9\n3,1,2.4\n3,2,3.1\n3,3,4.6\n");
  const char* cases[] = {
      "quorvel data=rep; class subject time; model y = time; repeated time / subject=subject type=ar(1); run;",
      // Every subject's rows share the one level of the REPEATED effect.
      "quorvel data=rep; class subject; model y = time; repeated subject / subject=subject type=ar(1); run;",
      "quorvel data=rep blup(method=direct)=b; class subject time; model y = time;"
      " repeated time / subject=subject type=ar(1); parms (4) (0.5); run;",
      "quorvel data=rep blup(method=iod)=b; class subject time; model y = time;"
      " repeated time / subject=subject type=ar(1); parms (4) (0.5); run;",
  };
  for (const char* program : cases) {
    SCOPED_TRACE(program);
    run(program, true, 2);
    EXPECT_TRUE(logged(856, 62)) << log();
    EXPECT_TRUE(stepEndedWith(1012)) << log();
    EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
  }
}

}  // namespace
