/*
 * Checks two settings of a design: the limit for effect names that zlevmod takes over from the
 * current effect parser, and the column count that zlevedf works out and stores in an effect.
 */
#include <gtest/gtest.h>

#include <vector>

#include "levelize/levelize.h"
#include "host/step.h"
#include "levelize/model_effects.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "shell/effect_parser.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

class ReviewModelDesign : public testing::LevFixture {};

// The fixed design takes the effect parser's NAMELEN= as its effect-name limit.
TEST_F(ReviewModelDesign, NameLimitComesFromTheEffectParser) {
  writeFile("m.csv", "x\n1\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    // Registers the close with the step, so no close is needed at the end of the block.
    xytexit([ds] { xoclose(ds, 0); });
    ParseArea area{};
    EffectParseControl parser{};
    parser.nameLenLimit = 32;
    area.effectParser = &parser;
    // The parse area is global state and the new one lives on the stack, so the old one is put
    // back right after the call.
    ParseArea* saved = currentParseArea();
    setCurrentParseArea(&area);
    LevContext d{};
    d.levelWidth = -1;
    const int rc = zlevmod(&d, ds, nullptr, -1, -1, nullptr, -1, 0, 0);
    setCurrentParseArea(saved);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d.nameLenLimit, 32);

    LevContext none{};
    none.levelWidth = -1;
    EXPECT_EQ(zlevmod(&none, ds, nullptr, -1, -1, nullptr, -1, 0, 0), 0);
    // With the earlier parse area current again, the limit is 20.
    EXPECT_EQ(none.nameLenLimit, 20);
  });
  EXPECT_EQ(code, 0);
}

// zlevedf keeps the CLASS part of the count in the effect's nClassCols.
TEST(ReviewEffectColumns, ColumnCountKeepsClassPart) {
  ClassVarRec cls[2]{};
  cls[0].nLevels = 4;
  cls[1].nLevels = 3;
  std::int32_t all[4]{0, 1, 0, 0};
  EffectRec ef{};
  ef.nCrossed = 1;
  ef.nNested = 1;
  ef.nAllClass = 2;
  ef.allClass = all;
  ef.crossed = all;
  ef.nested = all + 1;
  // Five of the 4 * 3 = 12 possible level combinations count as present, and that is the column
  // count without full rank.
  ef.nCombos = 5;
  LevContext d{};
  d.nClass = 2;
  d.classVars = cls;
  d.nEffects = 1;
  d.effects = &ef;
  EXPECT_EQ(zlevedf(&d, 0), 5);
  EXPECT_EQ(ef.nClassCols, 5);
  d.flags.fullRank = true;
  EXPECT_EQ(zlevedf(&d, 0), 9);  // (4 - 1) crossed levels times 3 nesting levels
  // The second call replaces the stored 5, so nClassCols follows the flag that was in force at the
  // latest call.
  EXPECT_EQ(ef.nClassCols, 9);
}

}  // namespace
}  // namespace qrv
