// The BY-group set-up: designs levelized in order, subjects and GROUP levels counted, the group
// skipped or the step ended when a design cannot be levelized.
#include <gtest/gtest.h>

#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

class SetUp : public ByGroupSetUp {};

TEST_F(SetUp, SmokeRandomInterceptBySubject) {
  writeFile("d.csv", "y,s,a\n1,1,1\n2,1,2\n3,2,1\n4,2,2\n5,3,1\n");
  std::int64_t p = -1, q = -1, k = -1, subjects = -1;
  const int code = runGroups("quorvel data=d; class s a; model y = a; random intercept / subject=s;",
                             [&](QrvContext& ctx, int, int result) {
                               ASSERT_EQ(result, 0);
                               p = ctx.nFixedColumns;
                               q = ctx.nRandomColumns;
                               k = ctx.nCovParms;
                               subjects = ctx.nSubjects;
                             });
  EXPECT_EQ(code, 0) << ::testing::PrintToString(messages856());
  EXPECT_EQ(p, 3);
  EXPECT_EQ(q, 3);
  EXPECT_EQ(k, 2);
  EXPECT_EQ(subjects, 3);
}

}  // namespace
}  // namespace qrv::mmetest
