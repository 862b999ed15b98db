/*
 * Checks how parsed MODEL effects become the effect, CLASS and continuous lists of a design. The
 * tests build Parsed effects and a Node by hand, pass them to zlevmod and read back widths,
 * offsets, names and positions. The helpers that match effects, remove duplicates from lists and
 * extend or look up the variable lists are called directly. Data sets serve only to supply
 * variable numbers and attributes; no levels are collected here.
 */
#include "levelize/model_effects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

using testing::Node;
using testing::Parsed;

class ModelEffects : public testing::LevFixture {};

TEST_F(ModelEffects, DefaultsInterceptNamesAndWidths) {
  writeFile("m.csv", "c,n,x\nabcdefghij,1,2\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    xytexit([ds] { xoclose(ds, 0); });
    std::vector<std::int32_t> cont{var(ds, "x")->number}, cls{var(ds, "c")->number, var(ds, "n")->number};
    // Widths in bytes: $10. gives 10, an unformatted number 12; TRUNCATE gives 16. TRUNCATE=4 keeps
    // 4 characters: a number's 4 bytes, and of the character value as many bytes as 4 UTF-8
    // characters may take, at most its 10.
    for (auto [truncate, wc, wn, chars] :
         std::vector<std::tuple<int, int, int, int>>{{-1, 10, 12, 0}, {0, 16, 16, 16}, {4, 10, 4, 4}, {2, 8, 2, 2}}) {
      Parsed none({}, {}, {}, "");
      Node model(&cont, &cls, {});
      LevContext d{};
      d.levelWidth = truncate;
      ASSERT_EQ(zlevmod(&d, ds, &model.node, 1, 2, &model.node, 5, 0, 0), 0);
      // For TRUNCATE=2 the character variable takes 2 * 4 = 8 of its 10 bytes and the number takes
      // 2. The second variable then starts at offset 8, and the widths add up to 10.
      EXPECT_EQ(d.classVars[0].width, wc);
      EXPECT_EQ(d.classVars[1].width, wn);
      EXPECT_EQ(d.classVars[0].truncChars, chars);
      EXPECT_EQ(d.classVars[1].truncChars, chars);
      EXPECT_EQ(d.classVars[1].offset, wc);
      EXPECT_EQ(d.sumWidth, wc + wn);
      // No options were given, so these are the defaults: order letter 'U' and the last level as
      // reference.
      EXPECT_EQ(d.classVars[0].orderLetter, 'U');
      EXPECT_EQ(d.classVars[0].refIndex, kRefLast);
      ASSERT_EQ(d.nEffects, 1);
      EXPECT_STREQ(d.effects[0].name, "Intercept");
      EXPECT_EQ(d.effects[0].nAllClass, 0);
    }
    Node model(&cont, &cls, {});
    LevContext d{};
    d.levelWidth = -1;
    // The last but one argument suppresses the intercept, so a model without effects ends with an
    // empty list and still succeeds.
    ASSERT_EQ(zlevmod(&d, ds, &model.node, 1, 2, &model.node, 5, 1, 0), 0);
    EXPECT_EQ(d.nEffects, 0);

    // x c*n(c) INTERCEPT, names cut at NAMELEN.
    Parsed x({0}, {}, {}, "x"), cn({}, {0, 1}, {0}, "c*n(c)"), icpt({}, {}, {}, "INTERCEPT ");
    Node full(&cont, &cls, {&x, &cn, &icpt});
    LevContext f{};
    f.levelWidth = -1;
    f.nameLenLimit = 4;
    ASSERT_EQ(zlevmod(&f, ds, &full.node, 1, 2, &full.node, 5, 0, 0), 0);
    // The three written effects follow the default intercept: x is at 1, c*n(c) at 2 and the
    // written INTERCEPT at 3, where its case and trailing blank are normalized.
    ASSERT_EQ(f.nEffects, 4);
    EXPECT_STREQ(f.effects[3].name, "Intercept");
    // Crossed and nested variables are counted together without removing duplicates: c and n
    // crossed plus c nested make 3.
    EXPECT_EQ(f.effects[2].nAllClass, 3);
    EXPECT_EQ(f.effects[2].nested[0], 0);
    // This compares addresses: the two fields share one array, so a change through one of them
    // shows in the other.
    EXPECT_EQ(f.effects[2].levVars, f.effects[2].allClass);
    zlevMakeEffectName(&f, &f.effects[2]);
    EXPECT_STREQ(f.effects[2].name, "c*n(");
    f.nameLenLimit = 20;
    // The name is built afresh and not extended from the cut one, so raising the limit from 4 to
    // 20 brings back the full text.
    zlevMakeEffectName(&f, &f.effects[2]);
    EXPECT_STREQ(f.effects[2].name, "c*n(c)");
    std::int32_t pos, count;
    EXPECT_EQ(zlevMatchKVTEfToEf(&cn.p, &f, nullptr, &pos, &count), 1);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(count, 1);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ModelEffects, ConstructedEffectsAreRefused) {
  writeFile("m.csv", "c,x\na,2\n");
  LogCapture log;
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    xytexit([ds] { xoclose(ds, 0); });
    std::vector<std::int32_t> cls{var(ds, "c")->number};
    // A crossed entry equal to kEffectStatementCode marks a constructed effect instead of a CLASS
    // position.
    Parsed spl({}, {kEffectStatementCode - 0, 0}, {}, "spl*c");
    Node model(nullptr, &cls, {&spl});
    LevContext d{};
    d.levelWidth = -1;
    // The node has no continuous list, so -1 stands where the other calls pass its place. The
    // refusal comes back as 1 and leaves no effects behind, not even the intercept.
    EXPECT_EQ(zlevmod(&d, ds, &model.node, -1, 2, &model.node, 5, 0, 0), 1);
    EXPECT_EQ(d.nEffects, 0);
  });
  // The lambda ends normally; the logged error alone gives the step this return code.
  EXPECT_EQ(code, kLoggedTroubleCode);
  ASSERT_TRUE(log.has(174, 97));
  EXPECT_EQ(log.find(174, 97).inserts[0], "spl*c");
}

// Works on records in local arrays, without a step or a data set.
TEST(ModelEffectLists, MatchRunsAndListDuplicates) {
  // Six records of one expanded effect, then another effect.
  Parsed a({}, {0}, {}, "a"), b({}, {1}, {}, "b");
  EffectRec recs[7]{};
  for (int k = 0; k < 6; ++k) {
    recs[k].parsed = &a.p;
    // Record 0 starts the run, and records 1 to 5 are marked as its expansion, so the match covers
    // six records from position 0.
    recs[k].expanded = k > 0;
  }
  recs[6].parsed = &b.p;
  LevContext d{};
  d.nEffects = 7;
  d.effects = recs;
  std::int32_t pos, count;
  EXPECT_EQ(zlevMatchKVTEfToEf(&a.p, &d, nullptr, &pos, &count), 1);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(count, 6);
  // The mark at index 3 ends the run early: records 0, 1 and 2 remain, so the count falls from 6
  // to 3.
  std::int32_t marks[7]{0, 0, 0, 1, 0, 0, 0};
  zlevMatchKVTEfToEf(&a.p, &d, marks, &pos, &count);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(count, 3);
  Parsed c({}, {2}, {}, "c");
  EXPECT_EQ(zlevMatchKVTEfToEf(&c.p, &d, nullptr, &pos, &count), 0);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(zlevEqualKvtEfs(&a.p, &b.p), 0);
  EXPECT_EQ(zlevEqualKvtEfs(&a.p, &a.p), 1);
  EXPECT_EQ(zlevEqualKvtEfs(&a.p, nullptr), 0);

  std::int32_t list[]{3, 5, 3, -1, 5, 7};
  // The list is reduced in place and the new length returned: the repeated 3 and 5 and the
  // negative entry go, leaving 3, 5, 7. Only that many entries are meaningful afterwards.
  ASSERT_EQ(zlevEliminateListDups(list, 6), 3);
  EXPECT_EQ(std::vector<int>(list, list + 3), (std::vector<int>{3, 5, 7}));
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(ModelEffects, AddingContinuousVariablesAndClassLists) {
  writeFile("v.csv", "x,z,c,n\n1,2,a,3\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("v");
    xytexit([ds] { xoclose(ds, 0); });
    const std::int32_t x = var(ds, "x")->number, z = var(ds, "z")->number, c = var(ds, "c")->number,
                       n = var(ds, "n")->number;
    LevContext d{};
    d.levelWidth = -1;
    std::int32_t first[] = {x, 0, x};
    // The value -9 shows which entries the call leaves alone.
    std::int32_t pos[3] = {-9, -9, -9};
    ASSERT_EQ(zlevAddContVars(ds, &d, 3, first, pos), 0);
    EXPECT_EQ(d.nCont, 1);
    EXPECT_EQ(pos[0], 0);
    EXPECT_EQ(pos[1], -9);  // numbers of 0 or less get no position
    EXPECT_EQ(pos[2], 0);
    // A character variable among the new ones refuses the whole call and changes nothing.
    std::int32_t mixed[] = {z, c};
    EXPECT_EQ(zlevAddContVars(ds, &d, 2, mixed, pos), 1);
    EXPECT_EQ(d.nCont, 1);
    // z gets position 1 as a new variable, which also shows that the refused call had not kept it;
    // x is found again at 0.
    std::int32_t again[] = {z, x};
    ASSERT_EQ(zlevAddContVars(ds, &d, 2, again, pos), 0);
    EXPECT_EQ(d.nCont, 2);
    EXPECT_EQ(pos[0], 1);
    EXPECT_EQ(pos[1], 0);
    EXPECT_EQ(d.contVars[1].var->number, z);

    std::int32_t cls[] = {c, n, c};
    // The repeated c is added once, and n is placed directly behind c in the level text.
    EXPECT_EQ(zlevAddToClassList(ds, &d, 3, cls), 0);
    EXPECT_EQ(d.nClass, 2);
    EXPECT_EQ(d.classVars[1].offset, d.classVars[0].width);
    EXPECT_EQ(zlevPosOnClassList(&d, n), 1);
    EXPECT_EQ(zlevIsOnClassList(&d, 1, &x), 0);
    std::int32_t check[] = {n, x};
    std::int32_t where[2] = {-5, -5};
    EXPECT_EQ(zlevValidateClassList(&d, 2, check, where), 1);
    EXPECT_EQ(where[0], 1);
    // A number that is not on the CLASS list is negated in the caller's array, so the array is
    // changed by the check.
    EXPECT_EQ(check[1], -x);
    std::int32_t map[] = {c, n, z};
    // CLASS variables are replaced by their negated position, and others keep their positive
    // number: n at position 1 becomes -1, and z stays. The result, 2, is the number replaced.
    EXPECT_EQ(zlevMapClassVars(&d, 3, map), 2);
    EXPECT_EQ(map[1], -1);
    EXPECT_EQ(map[2], z);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
