// Parameter names and the widths of a BY group, over designs levelized through the real statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/line.h"
#include "levelize/design.h"
#include "output/effect_names.h"
#include "runtime/missing_value.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv {
namespace {

// a is numeric (levels 1, 10), b character (levels lo, mid), s a continuous subject.
constexpr const char* kNamesData =
    "y,a,b,x,s\n"
    "1,1,lo,0.5,1\n2,10,mid,1.5,1\n3,1,mid,2.5,2\n4,10,lo,3.5,2\n5,1,lo,4.5,3\n";

// Writes the data file after the base set-up and gives both design tests one way to read a CLASS
// variable's current level text.
class EffectNames : public mmetest::ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", kNamesData);
  }
  // The slots' text of CLASS variable v.
  static std::string slot(const QrvContext& ctx, int v) {
    // Each CLASS variable owns a stretch of maxClassWidth bytes, and classLevelLengths holds how
    // many are in use. A length of 0 gives an empty string, which is how a variable outside the
    // current effect shows up.
    return std::string(ctx.levelTextBuffer + v * ctx.maxClassWidth, static_cast<std::size_t>(ctx.classLevelLengths[v]));
  }
};

TEST_F(EffectNames, ParametersInColumnOrderWithTheirLevels) {
  struct Parameter {
    std::string name, a, b;
  };
  std::vector<Parameter> seen;
  std::vector<double> rawA;
  // No correct run leaves -1, so a callback that never ran fails the width check.
  std::int32_t nameWidth = -1;
  std::vector<std::int32_t> widths;
  EXPECT_EQ(runGroups("quorvel data=d; class a b; model y = a a*b x;",
                      [&](QrvContext& ctx, int, int result) {
                        // A failed ASSERT leaves only this lambda; the size check after the run
                        // then stops the test.
                        ASSERT_EQ(result, 0);
                        const LevContext* design = nullptr;
                        const EffectRec* effect = nullptr;
                        std::int64_t counter = 0, position = 0, columns = 0;
                        // The first call passes 0 to start the walk and later calls pass 1 to go
                        // on. The design, effect and three counters carry the position from call
                        // to call, so they live outside the loop. A returned length of 0 ends it.
                        for (std::int32_t more = 0;; more = 1) {
                          const std::int32_t n = ParName(&ctx, more, &design, &effect, &counter, &position, &columns);
                          if (n == 0) break;
                          // The text is copied at once because the next round reads its name from
                          // the same buffer.
                          seen.push_back({std::string(ctx.textBuffer, static_cast<std::size_t>(n)), slot(ctx, 0), slot(ctx, 1)});
                          rawA.push_back(ctx.classLevelValues[0]);
                        }
                        nameWidth = MaxName(&ctx);
                        widths.assign(ctx.classLevelWidths, ctx.classLevelWidths + 2);
                      }),
            0);
  // One entry per column: 1 intercept + 2 levels of a + 4 combinations + 1 for x = 8. Within a*b
  // the levels of b change fastest.
  const std::vector<Parameter> expected = {
      {"Intercept", "", ""}, {"a", "1", ""},      {"a", "10", ""},      {"a*b", "1", "lo"},
      {"a*b", "1", "mid"},   {"a*b", "10", "lo"}, {"a*b", "10", "mid"}, {"x", "", ""},
  };
  // Must be an ASSERT, since the loop indexes both lists with one counter.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, expected[i].name) << i;
    EXPECT_EQ(seen[i].a, expected[i].a) << i;
    EXPECT_EQ(seen[i].b, expected[i].b) << i;
  }
  // The numeric variable keeps its raw value; none for the intercept.
  EXPECT_TRUE(isMissing(rawA[0]));
  // Index 2 is the second level of a, after the intercept and level 1.
  EXPECT_EQ(rawA[2], 10);
  EXPECT_EQ(nameWidth, 9);  // "Intercept"
  // Longest level texts: "10" has 2 characters, "mid" has 3.
  EXPECT_EQ(widths, (std::vector<std::int32_t>{2, 3}));
}

TEST_F(EffectNames, OneLineTextsAndSubjectWidths) {
  std::vector<std::string> texts;
  std::int32_t subjectWidth = -1, groupWidth = -1;
  EXPECT_EQ(runGroups("quorvel data=d; class a b; model y = x; random intercept / subject=s group=a*b;",
                      [&](QrvContext& ctx, int, int result) {
                        ASSERT_EQ(result, 0);
                        const LevContext* g = ctx.groupDesign;
                        ASSERT_NE(g, nullptr);
                        std::vector<char> text(static_cast<std::size_t>(g->sumWidth + 300));
                        // Each combination number k of the group effect yields one line, in the
                        // same order as the columns of a*b above.
                        for (std::int64_t k = 0; k < g->effects[0].nCombos; ++k) {
                          const std::int32_t n = EffectName(text.data(), g, &g->effects[0], k, 0);
                          texts.emplace_back(text.data(), static_cast<std::size_t>(n));
                        }
                        // Called for the widths it leaves in the context, so it must precede the
                        // two reads; its result is not needed here.
                        MaxName(&ctx);
                        subjectWidth = ctx.subjectWidth;
                        groupWidth = ctx.groupWidth;
                      }),
            0);
  EXPECT_EQ(texts, (std::vector<std::string>{"a*b 1 lo", "a*b 1 mid", "a*b 10 lo", "a*b 10 mid"}));
  EXPECT_EQ(subjectWidth, 7);  // a continuous subject is shown by its number
  // The longest text, "a*b 10 mid", takes 3 + 1 + 2 + 1 + 3 = 10 characters.
  EXPECT_EQ(groupWidth, 10);
}

TEST(LineReset, EveryStatisticBecomesMissingAndTheFlagsSayWhichExtrasToo) {
  LineRec line;
  // Everything starts at 1, so a field the reset skips is still 1 afterwards and can be told from
  // a missing one.
  line.estimate = line.stdErr = line.stat = line.p = line.lower = line.upper = 1;
  line.numDf = line.ddf = line.alpha = line.density = line.chiSq = line.chiSqP = line.chiSqDensity = 1;
  line.atsStat = 1;
  EXPECT_EQ(SetHLMissing(&line), 0);
  for (double v : {line.estimate, line.stdErr, line.stat, line.p, line.lower, line.upper, line.numDf, line.ddf,
                   line.alpha, line.density})
    EXPECT_TRUE(isMissing(v));
  EXPECT_EQ(line.chiSq, 1);  // no chi-square flag
  EXPECT_EQ(line.atsStat, 1);
  line.chiSqFlag = 1;
  line.ats = 1;
  // With both flags set the same call returns 1 instead of 0 and also reaches the fields the first
  // call left at 1.
  EXPECT_EQ(SetHLMissing(&line), 1);
  EXPECT_TRUE(isMissing(line.chiSq) && isMissing(line.chiSqP) && isMissing(line.chiSqDensity));
  EXPECT_TRUE(isMissing(line.atsStat));
}

}  // namespace
}  // namespace qrv
