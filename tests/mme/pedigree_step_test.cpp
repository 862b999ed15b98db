// The pedigree of a step's request carried to the animal effect of its RANDOM statement: A^-1 in
// the order of the effect's columns, and every way the two can fail to meet named in the log.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

// Adds a search of the log to the by-group set-up, so that a test can check the reason a step gave
// as well as its return code.
class PedigreeStep : public ByGroupSetUp {
 protected:
  // The text may stand anywhere inside a line, so whatever the log puts before or after it does
  // not matter. Lines are searched one at a time: a text that runs over two of them is not found.
  bool logged(const std::string& text) const {
    for (const auto& line : log_.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// 10 and 20 are founders with empty parent fields. The rows run 10, 20, 5, 7 while the sorted
// levels run 5, 7, 10, 20, so a matrix left in row order would fail the comparison below.
constexpr const char* kPedigree = "individual,sire,dam\n10,,\n20,,\n5,10,20\n7,10,5\n";

TEST_F(PedigreeStep, TheAnimalEffectTakesAInverseInTheOrderOfItsLevels) {
  writeFile("ped.csv", kPedigree);
  // Animal 10 has no record of its own: a missing response still gives it its column.
  writeFile("a.csv", "individual,y\n10,\n20,1.5\n5,2.0\n7,3.5\n7,2.5\n");
  PedigreeRequest request("ped");
  const int code = runGroups("quorvel data=a; class individual; model y = ; random individual;",
                             [&](QrvContext& ctx, int, int result) {
                               // A fatal assertion here leaves only the lambda; the check of the
                               // step's code after runGroups still runs.
                               ASSERT_EQ(result, 0);
                               EXPECT_EQ(ctx.randomSpecs[0].pedigreeEffect, 1);
                               EXPECT_EQ(ctx.pedigree->nIndividuals, 4);
                               // Henderson's rules by hand; 7 (of 10 and 5) is inbred, its
                               // parents are not. Columns: 5, 7, 10, 20.
                               const double want[4][4] = {{2.5, -1, -0.5, -1},
                                                          {-1, 2, -1, 0},
                                                          {-0.5, -1, 2, 0.5},
                                                          {-1, 0, 0.5, 1.5}};
                               ASSERT_NE(ctx.aInverse, nullptr);
                               // Only i <= j is read, the upper triangle. With two known parents
                               // that are not inbred, d is 0.5, so an animal adds 1/d = 2 to its
                               // own diagonal, -1 against each parent and 0.5 to each entry among
                               // the parents. Animal 5 thus has 2 of its own and 0.5 as a parent
                               // of 7, in all 2.5; its entry with 10 is -1 as offspring plus 0.5
                               // as mate, in all -0.5.
                               for (int i = 0; i < 4; ++i)
                                 for (int j = i; j < 4; ++j) {
                                   double v = 0;
                                   ctx.aInverse->get(i, j, &v);
                                   EXPECT_DOUBLE_EQ(v, want[i][j]) << i << "," << j;
                                 }
                               // log|A| is the sum of log d. Founders have d = 1 and add nothing,
                               // while 5 and 7 add log 0.5 each; the inbreeding of 7 itself does
                               // not enter its d, only that of its parents would.
                               EXPECT_NEAR(ctx.pedigree->logDetA, -2 * std::log(2.0), 1e-15);
                             },
                             request.before());
  EXPECT_EQ(code, 0);
}

TEST_F(PedigreeStep, AnimalsAndStatementsThatDoNotMeetEndTheStepWithTheirReason) {
  struct Case {
    const char* what;
    const char* pedigree;
    const char* data;
    const char* program;
    const char* text;
  };
  // Holds a row for each of the four pedigree animals, so the cases that use it with kPedigree
  // fail on their statements and not on a missing level.
  const char* animals = "individual,g,y\n10,1,\n20,2,1.5\n5,1,2.0\n7,2,3.5\n";
  // The last three cases test the match of identifiers in both directions. 7.5 and 99 are added to
  // rows that already cover the whole pedigree, so only the extra row can end the step.
  const std::vector<Case> cases{
      {"no dam variable", "individual,sire\n5,10\n", animals,
       "quorvel data=a; class individual; model y = ; random individual;",
       "the pedigree data set needs the variables individual, sire and dam"},
      {"no individual CLASS variable", kPedigree, animals, "quorvel data=a; class g; model y = ; random g;",
       "NO individual class in data"},
      {"a character individual", kPedigree, "individual,y\na,1\nb,2\n",
       "quorvel data=a; class individual; model y = ; random individual;",
       "NO individual class in data must be NUMERIC"},
      {"no RANDOM statement of the animal", kPedigree, animals,
       "quorvel data=a; class individual g; model y = ; random g;",
       "no RANDOM statement has the effect individual of the pedigree"},
      {"the animal beside another effect", kPedigree, animals,
       "quorvel data=a; class individual g; model y = ; random individual g;",
       "must stand alone in a RANDOM statement"},
      {"a pedigree animal without a row", kPedigree, "individual,y\n20,1.5\n5,2.0\n7,3.5\n",
       "quorvel data=a; class individual; model y = ; random individual;",
       "pedigree animal 10 is not a level of individual in the data"},
      {"an individual that is not an integer", kPedigree, "individual,y\n10,1\n20,1.5\n5,2.0\n7,3.5\n7.5,1\n",
       "quorvel data=a; class individual; model y = ; random individual;",
       "individual 7.5 of the data is not an integer identifier"},
      {"an animal of the data not in the pedigree", kPedigree, "individual,y\n10,1\n20,1.5\n5,2.0\n7,3.5\n99,1\n",
       "quorvel data=a; class individual; model y = ; random individual;",
       "individual 99 of the data is not in the pedigree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("ped.csv", c.pedigree);
    writeFile("a.csv", c.data);
    PedigreeRequest request("ped");
    // The callback must not be reached: the step has to stop before a group's result is handed
    // over.
    const int code =
        runGroups(c.program, [](QrvContext&, int, int) { ADD_FAILURE() << "the group went on"; }, request.before());
    EXPECT_EQ(code, 1012);
    EXPECT_TRUE(logged(c.text));
  }
}

}  // namespace
}  // namespace qrv::mmetest
