// The effect-list parser driven end to end by the statement parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "shell/effect_parser.h"
#include "tests/shell/effect_test_support.h"

namespace qrv {
namespace {

using efftest::effectNames;
using efftest::effects;
using efftest::parserMessages;
using efftest::parseStep;
using Names = std::vector<std::string>;

// The member installs the test data set before a test body runs and removes it after TearDown,
// which itself undoes the DEBUG option set by the trace test.
class EffectParse : public ::testing::Test {
 protected:
  efftest::TestDataSet data;
  void TearDown() override { resetHostSettings(); }
};

// One program and what its step must leave behind. An empty names list also fits a step that ended
// before the statement was reached; the message and the code tell the cases apart.
struct Case {
  const char* program;  // after "quorvel; class A B D; "
  const char* keyword;  // statement whose list is checked
  int slot;
  Names names;
  std::vector<int> messages;
  int code;
};

// The names are copied inside the check, while the parse area still exists. got stays empty when
// the statement or its list is missing.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    LogCapture log;
    Names got;
    int code = parseStep(std::string("quorvel; class A B D; ") + c.program,
                         [&](ParseArea&) { got = effectNames(c.keyword, c.slot); });
    EXPECT_EQ(code, c.code) << c.program;
    EXPECT_EQ(got, c.names) << c.program;
    EXPECT_EQ(parserMessages(log), c.messages) << c.program;
  }
}

// A bar files its new operand alone and then crossed with what stands before it: A|B|D gives A, B,
// A*B, then D, A*D, B*D, A*B*D, and @2 leaves out the last. Repeated CLASS variables collapse, so
// A*A is A, while x*x stays because a continuous power is a different effect. Factors are put in a
// fixed order, continuous ones first, so B*A becomes A*B and can be found as its duplicate.
TEST_F(EffectParse, BarsCrossingAndNesting) {
  runCases({
      {"model y = A|B|D;", "MODEL", 5, {"A", "B", "A*B", "D", "A*D", "B*D", "A*B*D"}, {}, 0},
      {"model y = A|B|D @2;", "MODEL", 5, {"A", "B", "A*B", "D", "A*D", "B*D"}, {}, 0},
      {"model y = A @2;", "MODEL", 5, {"A"}, {16}, 4},
      {"model y = A|A;", "MODEL", 5, {"A"}, {}, 0},
      {"model y = B*A;", "MODEL", 5, {"A*B"}, {}, 0},
      {"model y = A*A;", "MODEL", 5, {"A"}, {}, 0},
      {"model y = x*x;", "MODEL", 5, {"x*x"}, {}, 0},
      {"model y = A*x(B);", "MODEL", 5, {"x*A(B)"}, {}, 0},
      {"model y = A*B(D) B(A*D);", "MODEL", 5, {"A*B(D)", "B(A*D)"}, {}, 0},
      {"model y = A(B)|B;", "MODEL", 5, {"A(B)", "B"}, {}, 0},
      {"model y = A A B A*B B*A;", "MODEL", 5, {"A", "B", "A*B"}, {}, 0},
  });
}

// The names column shows how far filing got: ch is filed and then refused as a character variable,
// while zz is refused before anything is filed. Names of effects are compared without case, so e
// and E collide with message 22.
TEST_F(EffectParse, RefusedEffectsEndTheStep) {
  runCases({
      {"model y = A(x);", "MODEL", 5, {}, {1}, 2000},
      {"model y = ch;", "MODEL", 5, {"ch"}, {8}, 2000},
      {"model y = zz;", "MODEL", 5, {}, {6}, 2000},
      {"model y = A; test B;", "TEST", 1, {}, {2}, 2000},
      {"model y = A x; lsmeans x;", "LSMEANS", 1, {}, {3}, 2000},
      {"model y = A x; repeated x / subject=s;", "REPEATED", 1, {}, {3}, 2000},
      {"model y = A; class B;", "MODEL", 5, {"A"}, {5}, 2000},
      {"model y = A; effect e = collection(A B);", "MODEL", 5, {"A"}, {5}, 2000},
      {"effect e = collection(A B); model y = A(e);", "MODEL", 5, {}, {31}, 2000},
      {"effect A = collection(B D); model y = B;", "MODEL", 5, {}, {30}, 2000},
      {"effect e = collection(A B); effect E = collection(B D); model y = B;", "MODEL", 5, {}, {22}, 2000},
      {"effect e = collection(A B); model y = e-x1;", "MODEL", 5, {}, {4}, 2000},
  });
}

// Unlike MODEL, TEST keeps repeats: B*A is filed a second time under the name A*B. A CONTRAST puts
// the effects before its bar into slot 1, so A appears twice for the two rows, and the effect
// behind the bar is not in that slot.
TEST_F(EffectParse, TestAndLsmeansReadTheModelChain) {
  runCases({
      {"model y = A B A*B; test A*B A B*A;", "TEST", 1, {"A*B", "A", "A*B"}, {}, 0},
      {"model y = A; test intercept;", "TEST", 1, {"Intercept"}, {}, 0},
      {"model y = A B; lsmeans B A;", "LSMEANS", 1, {"B", "A"}, {}, 0},
      {"model y = A B; contrast 'c' B 1 -1 | A 1;", "CONTRAST", 1, {"B"}, {}, 0},
      {"model y = A B; contrast 'c' A 1 -1, A -1 1;", "CONTRAST", 1, {"A", "A"}, {}, 0},
      {"model y = A B; contrast 'c' D 1;", "CONTRAST", 1, {}, {2}, 2000},
      {"model y = A; random A*B / subject=s;", "RANDOM", 1, {"A*B"}, {}, 0},
      {"model y = A; random A*B / subject=s;", "RANDOM", 2, {"s"}, {}, 0},
  });
}

// A single dash counts up a numeric suffix, a double dash walks the data set order, and -numeric-
// skips c2 because it is a character variable. Names filed from a range keep their 21 characters
// although the limit is 20. qq: matches nothing and ends the step without a message of the counted
// catalog.
TEST_F(EffectParse, RangesAndPrefixes) {
  runCases({
      {"model y = x1-x3;", "MODEL", 5, {"x1", "x2", "x3"}, {}, 0},
      {"model y = A--D;", "MODEL", 5, {"A", "B", "D"}, {}, 0},
      {"model y = x--x2;", "MODEL", 5, {"x", "x1", "x2"}, {}, 0},
      {"model y = abc:;", "MODEL", 5, {"abc1", "abc2"}, {}, 0},
      {"model y = t-numeric-c2;", "MODEL", 5, {"t", "longnameabcd", "longnameabcdef", "verylongvariablename1",
                                              "verylongvariablename2"}, {}, 0},
      {"model y = verylongvariablename1-verylongvariablename2;", "MODEL", 5,
       {"verylongvariablename1", "verylongvariablename2"}, {}, 0},
      {"model y = A|abc:;", "MODEL", 5, {}, {93}, 2000},
      {"model y = A*abc:;", "MODEL", 5, {}, {93}, 2000},
      {"model y = x1-x2-x3;", "MODEL", 5, {}, {4}, 2000},
      {"model y = x1-x2|A;", "MODEL", 5, {}, {4}, 2000},
      {"model y = A*B-D;", "MODEL", 5, {}, {7}, 2000},
      {"model y = x1-x9;", "MODEL", 5, {}, {6}, 2000},
      {"model y = qq:;", "MODEL", 5, {}, {}, 2000},
      // Filed before the character variable is found; the step ends.
      {"model y = ch--c2;", "MODEL", 5,
       {"ch", "s", "t", "longnameabcd", "longnameabcdef", "verylongvariablename1", "verylongvariablename2", "c2"},
       {8}, 2000},
  });
}

TEST_F(EffectParse, RangesFileInDataSetOrderAndKeepTheModelVariableList) {
  // The endpoints x3 and x1 are taken off the list again, so x1-x3 files them in range order.
  parseStep("quorvel; class A; model y = x3 x1-x3 x;", [](ParseArea& area) {
    EXPECT_EQ(effectNames("MODEL", 5), (Names{"x3", "x1", "x2", "x"}));
    const OptionSlot* vars = area.firstStmt->slot(1);
    ASSERT_EQ(vars->value.list.count, 4);
    const auto* v = static_cast<const std::int32_t*>(vars->items);
    // Entries are data set positions from 1: x3 is 8, x1 is 6, x2 is 7 and x is 5.
    EXPECT_EQ((std::vector<int>{v[0], v[1], v[2], v[3]}), (std::vector<int>{8, 6, 7, 5}));
    EXPECT_EQ(vars->present, 3);
    EXPECT_EQ(vars->itemType, kItemIntList);
  });
  // A RANDOM statement never takes range endpoints off the list.
  parseStep("quorvel; class A; model y = A; random x1-x3;", [](ParseArea& area) {
    EXPECT_EQ(effectNames("RANDOM", 1), (Names{"x1", "x2", "x3"}));
    const OptionSlot* vars = area.firstStmt->slot(1);
    ASSERT_EQ(vars->value.list.count, 3);
    const auto* v = static_cast<const std::int32_t*>(vars->items);
    // The endpoints x1 and x3 entered the list as 6 and 8 before the range was expanded, so x2
    // follows as 7, although the effects are filed in range order.
    EXPECT_EQ((std::vector<int>{v[0], v[1], v[2]}), (std::vector<int>{6, 8, 7}));
  });
  // The same variable in MODEL and RANDOM has one position.
  parseStep("quorvel; class A; model y = x A; random x*A;", [](ParseArea&) {
    ParsedEffect* m = effects("MODEL", 5).at(0);
    ParsedEffect* r = effects("RANDOM", 1).at(0);
    ASSERT_EQ(r->nCont, 1);
    // This holds because the statement callback hands the MODEL's variable source on to RANDOM.
    EXPECT_EQ(r->contList[0], m->contList[0]);
    // CLASS variables are numbered from 0 here, so A is 0.
    EXPECT_EQ(r->crossed[0], 0);
  });
}

TEST_F(EffectParse, CodesOfContinuousCrossedAndNestedParts) {
  parseStep("quorvel; class A B; model y = A*x*x(B) x*A;", [](ParseArea&) {
    auto e = effects("MODEL", 5);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]->nCont, 2);
    EXPECT_EQ(e[0]->nCrossed, 1);
    EXPECT_EQ(e[0]->nNested, 1);
    // The order adds the three counts, 2 + 1 + 1, so the repeated x counts twice.
    EXPECT_EQ(e[0]->order(), 4);
    EXPECT_EQ(std::string(e[0]->name), "x*x*A(B)");
    EXPECT_EQ(std::string(e[1]->name), "x*A");
  });
}

TEST_F(EffectParse, NamesAreShortenedToTheLimit) {
  std::string many;
  for (int i = 1; i <= 17; ++i) many += (i > 1 ? "*v" : "v") + std::to_string(i);
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += (i > 1 ? "*v" : "v") + std::to_string(i);
  // The first name would take 12 + 1 + 14 = 27 characters; it is cut to 9 + 1 + 10 = 20.
  runCases({
      {"model y = longnameabcd*longnameabcdef;", "MODEL", 5, {"longnamea*longnameab"}, {}, 0},
      {"model y = verylongvariablename1;", "MODEL", 5, {"verylongvariablename"}, {}, 0},
  });
  // Seventeen variables need 16 asterisks, which leaves 4 of the 20 characters; eleven need 10 and
  // leave 10. Neither leaves one character per variable, so the fixed name and message 10 appear.
  for (const auto& [program, message] : {std::pair{"class v1-v17; model y = " + many + ";", 10},
                                          std::pair{"class v1-v11; model y = " + eleven + ";", 10}}) {
    LogCapture log;
    Names got;
    EXPECT_EQ(parseStep("quorvel; " + program, [&](ParseArea&) { got = effectNames("MODEL", 5); }), 4);  // the WARNING
    EXPECT_EQ(got, Names{"LONGNAME EFFECT"}) << program;
    EXPECT_EQ(parserMessages(log), std::vector<int>{message}) << program;
  }
  Names wide;
  parseStep("quorvel namelen=40; model y = longnameabcd*longnameabcdef;",
            [&](ParseArea&) { wide = effectNames("MODEL", 5); });
  EXPECT_EQ(wide, Names{"longnameabcd*longnameabcdef"});
}

TEST_F(EffectParse, SemanticTraceShowsTheChainSearch) {
  // The option must be set before the step begins, since xinit derives the trace switches from it.
  setSystemOption("DEBUG", "sem");
  LogCapture log;
  parseStep("quorvel; class A B D; model y = A|B D A;");
  std::vector<std::string> lines = log.lines();
  auto has = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("ADDEFF: Current effect ptr = *efa    = "));
  EXPECT_TRUE(has("ADDEFF: Head ptr           = *efhead = "));
  EXPECT_TRUE(has("ADDEFF: Tail ptr           = *eftail = "));
  EXPECT_TRUE(has("ADDEFF: Search the effect chain:"));
  EXPECT_TRUE(has("    New effect -- add it to the effect chain"));
  EXPECT_TRUE(has("Duplicate"));
  EXPECT_TRUE(has("Effect A*B: "));
  EXPECT_TRUE(has(" Cross vars:    0    1"));
}

}  // namespace
}  // namespace qrv
