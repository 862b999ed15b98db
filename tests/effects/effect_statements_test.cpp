// EFFECT statements into constructed-effect records of the fixed design, through the parser.
#include <gtest/gtest.h>

#include <cstring>

#include "host/step.h"
#include "levelize/effect_statements.h"
#include "tests/effects/effect_fixture.h"

namespace qrv::efttest {
namespace {

// Runs short EFFECT programs and checks the constructed-effect records they leave in the fixed
// design. A callback reads the design at the end of the step, even one that ended early; the step
// code and the messages are compared after run() returns. The records lie in one flat array, efts,
// with eftStmts giving the range each statement made, while class and continuous positions index
// classVars and contVars. One test bypasses the parser and hands the statement pass a hand-built
// node.
class EffectStatements : public EffectSteps {};

TEST_F(EffectStatements, ModelsUseEveryKindOfConstructedEffect) {
  // A model naming a constructed effect is built; a repeated variable is used once.
  const int code = run(
      "quorvel data=d; class a b s t; effect mm = mm(a b / weight=(w z) stdize);"
      "effect co = collection(x a x); effect lg = lag(a / within=s period=t nlag=2 details(levels));"
      "model y = mm co lg;",
      [&](LevContext& d) {
        ASSERT_EQ(d.nEft, 3);
        EXPECT_EQ(d.nEffects, 4);  // intercept, mm, co, lg
        // The intercept is effects[0], so mm is effects[1] and lg effects[3]. A part holds an
        // index into efts: 0 for mm, 2 for lg.
        EXPECT_EQ(d.effects[1].nParts, 1);
        EXPECT_EQ(d.effects[1].parts[0], 0);
        EXPECT_EQ(d.effects[3].parts[0], 2);
        const EftRec& mm = d.efts[0];
        EXPECT_EQ(mm.kind, 1);
        EXPECT_EQ(name(mm), "mm");
        EXPECT_EQ(mm.stdize, 1);
        EXPECT_EQ(mm.noEffect, 0);
        ASSERT_EQ(mm.nClass, 2);
        // Positions follow the CLASS order a b s t, here 0 to 3, so members a and b are 0 and 1.
        // s, at 2, is no member and keeps mmMember 0.
        EXPECT_EQ(mm.classPos[0], 0);
        EXPECT_EQ(mm.classPos[1], 1);
        EXPECT_EQ(d.classVars[0].mmMember, 1);
        EXPECT_EQ(d.classVars[2].mmMember, 0);
        // The WEIGHT= variables are held as the effect's continuous variables, in the order of its
        // members.
        ASSERT_EQ(mm.nCont, 2);
        EXPECT_EQ(contName(d, mm.contPos[0]), "w");
        EXPECT_EQ(contName(d, mm.contPos[1]), "z");
        const EftRec& co = d.efts[1];
        EXPECT_EQ(co.kind, 2);
        EXPECT_EQ(co.nClass, 1);
        ASSERT_EQ(co.nCont, 1);
        EXPECT_EQ(contName(d, co.contPos[0]), "x");
        const EftRec& lg = d.efts[2];
        ASSERT_NE(lg.lag, nullptr);
        EXPECT_EQ(lg.lag->nLag, 2);
        EXPECT_EQ(lg.lag->detailsLevels, 1);
        // a is at position 0 and t at 3 in classVars; -1 stands for a lag without DESIGNROLE=.
        EXPECT_EQ(lg.lag->lagVar, 0);
        EXPECT_EQ(lg.lag->periodVar, 3);
        EXPECT_EQ(lg.lag->roleVar, -1);
        EXPECT_EQ(d.nLagDesigns, 0);
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(d.efts[k].stmtFirst, 1);
          EXPECT_EQ(d.efts[k].nStmtRecords, 1);
          // This compares addresses, not texts: the label points at the name's own storage.
          EXPECT_EQ(d.efts[k].label, d.efts[k].name);
          EXPECT_EQ(d.eftStmts[k].first, k);
          EXPECT_EQ(d.eftStmts[k].count, 1);
        }
        EXPECT_EQ(d.eftDone, 1);
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(EffectStatements, SeparatedPolynomialsAndSplinesMakeOneRecordPerTermScaleOrColumn) {
  // POLY(x z / DEGREE=2): x, z, x^2, x*z, z^2; NOSEPARATE keeps one record of 5 columns.
  run("quorvel data=d; effect p = poly(x z / degree=2); effect q = poly(x z / degree=2 noseparate); model y = p q;",
      [&](LevContext& d) {
        ASSERT_EQ(d.nEft, 6);
        const char* names[] = {"x", "z", "x^2", "x*z", "z^2"};
        for (int t = 0; t < 5; ++t) {
          const EftRec& x = d.efts[t];
          EXPECT_EQ(name(x), names[t]);
          EXPECT_EQ(x.separated, 1);
          // The five terms form one group starting at record 0, and only that record is marked as
          // the statement's first.
          EXPECT_EQ(x.groupFirst, 0);
          EXPECT_EQ(x.nSiblings, 5);
          EXPECT_EQ(x.stmtFirst, t == 0);
          EXPECT_EQ(x.sharesValues, t > 0);
          // One block of values serves the whole group, each record pointing at its own term. x^2
          // is record 2 and reads from values + 2, so only record 0 does not share.
          EXPECT_EQ(x.values, d.efts[0].values + t);
          EXPECT_EQ(std::string(x.label, static_cast<std::size_t>(x.labelLen)), "p");
        }
        // Record 3 is x*z, the one term here that needs both variables.
        EXPECT_EQ(d.efts[3].nCont, 2);
        EXPECT_EQ(d.eftStmts[0].count, 5);
        // The first statement made records 0 to 4, so q follows at 5. Its terms become columns in
        // the same order, which puts x*z at index 3 again.
        const EftRec& q = d.efts[5];
        EXPECT_EQ(name(q), "q");
        EXPECT_EQ(q.nColumns, 5);
        EXPECT_EQ(q.nValues, 5);
        EXPECT_EQ(std::string(q.levelNames[3], static_cast<std::size_t>(q.levelNameLens[3])), "x*z");
        EXPECT_NE(q.label, q.name);  // a POLY statement's label is a copy of its own
        // The intercept, one effect for each of p's five records, and one for q.
        EXPECT_EQ(d.nEffects, 1 + 5 + 1);
      });

  // SPLIT over two variables: 7 columns each, named after the variable and the column.
  run("quorvel data=d; effect sp = spline(x z / split); model y = sp;", [&](LevContext& d) {
    // Seven columns fit a B-spline of degree 3 with three interior knots, 3 + 3 + 1, and two
    // variables make 14 records.
    ASSERT_EQ(d.nEft, 14);
    EXPECT_EQ(name(d.efts[0]), "sp_x:1");
    EXPECT_EQ(name(d.efts[6]), "sp_x:7");
    EXPECT_EQ(name(d.efts[7]), "sp_z:1");
    // With SPLIT the group is the variable, not the statement: z's columns are records 7 to 13, so
    // record 9 has first record 7. Record 7 owns z's values, yet it does not start the statement.
    EXPECT_EQ(d.efts[9].groupFirst, 7);
    EXPECT_EQ(d.efts[9].sharesValues, 1);
    EXPECT_EQ(d.efts[7].sharesValues, 0);
    EXPECT_EQ(d.efts[7].stmtFirst, 0);
    EXPECT_EQ(d.efts[0].nVars, 2);
    // contPos points into the statement's list of positions, so z's records point one entry past
    // x's.
    EXPECT_EQ(d.efts[9].contPos, d.efts[0].contPos + 1);
    EXPECT_NE(d.efts[9].spline, d.efts[0].spline);
    EXPECT_EQ(d.efts[9].spline->degree, 3);
    // nSiblings counts the records of the whole statement, 14, not the 7 of one variable.
    EXPECT_EQ(d.efts[13].nSiblings, 14);
  });

  // MULTISCALE from scale 3 to 12: one record per scale, named exactly "_S3" .. "_S12".
  run("quorvel data=d; effect ms = spline(x / knotmethod=multiscale(startlevel=3 endscale=12)); model y = ms;",
      [&](LevContext& d) {
        // Both end scales are included: 12 - 3 + 1 = 10.
        ASSERT_EQ(d.nEft, 10);
        for (int k = 0; k < 10; ++k) {
          // name() reads exactly nameLen characters, so a length that ignores the second digit of
          // scales 10 to 12 would show here.
          EXPECT_EQ(name(d.efts[k]), "ms_S" + std::to_string(3 + k));
          ASSERT_NE(d.efts[k].spline->scale, nullptr);
          EXPECT_EQ(*d.efts[k].spline->scale, 3 + k);
          // Unlike the columns of a split spline, each scale is a group of its own.
          EXPECT_EQ(d.efts[k].groupFirst, k);
        }
      });

  // Counting may count more records than are made (MDEGREE drops terms): nEft is what was made.
  run("quorvel data=d; effect p = poly(x z / degree=2 mdegree=1); effect e = collection(a); class a; model y = p e;",
      [&](LevContext& d) {
        // MDEGREE=1 drops x^2 and z^2, leaving x, z and x*z, and the collection makes the fourth
        // record. x*z moves from index 3 to 2, and the second statement starts at 3, not at 5.
        ASSERT_EQ(d.nEft, 4);
        EXPECT_EQ(name(d.efts[2]), "x*z");
        EXPECT_EQ(d.eftStmts[1].first, 3);
        EXPECT_EQ(d.efts[3].kind, 2);
      });
}

TEST_F(EffectStatements, StatementFailuresAndTheirCodes) {
  struct Case {
    const char* effect;
    std::vector<std::string> msgs;
    int rc;
    std::vector<std::string> inserts;  // of the first message of the last number
  };
  // The model never names e, so each failure comes from processing the statement and not from
  // using the effect. Two messages of the same number mean one for each refused variable, as for x
  // and z in the second case.
  const Case cases[] = {
      {"effect e = mm(a b / weight=(w));", {"174/23"}, 1012, {"e"}},
      {"effect e = mm(a x z);", {"174/24", "174/24"}, 1012, {"x", "e"}},
      {"effect e = collection(a c);", {"174/25"}, 1012, {"c", "e"}},
      {"effect e = poly(x a);", {"174/69"}, 1012, {"e"}},
      {"effect e = lag(a / within=s);", {"174/76"}, 1012, {"e"}},
      {"effect e = lag(a / period=t);", {"174/75"}, 1012, {"e"}},
      {"effect e = lag(x / within=s period=t);", {"174/74"}, 1012, {"x", "e"}},
      {"effect e = spline(x / naturalcubic knotmethod=equal(2) basis=tpf(nopowers));", {"174/86", "174/73"}, 1012, {"e"}},
      {"effect e = spline(x / knotmethod=multiscale(startlevel=5 endscale=3));", {"174/81"}, 1012, {"5", "3", "e"}},
      {"effect e = spline(x / basis=bspline knotmethod=listwithboundary(1 2 3 4 5));", {"174/61"}, 1012, {"3", "6"}},
      // Non-numeric variables of the kinds that need numbers are refused by name.
      {"effect e = spline(c);", {"174/98"}, 1012, {"c", "e"}},
      {"effect e = poly(x c);", {"174/98"}, 1012, {"c", "e"}},
      {"effect e = mm(a b / weight=(w c));", {"174/98"}, 1012, {"c", "e"}},
      {"effect e = lag(a / within=s period=t designrole=c);", {"174/98"}, 1012, {"c", "e"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.effect);
    const int code = run(std::string("quorvel data=d; class a b s; ") + k.effect + " model y = a;",
                         [&](LevContext& d) {
                           EXPECT_EQ(d.rc, k.rc);
                           EXPECT_EQ(d.eftDone, 0);
                         });
    EXPECT_EQ(code, 1012);
    EXPECT_EQ(messages(), k.msgs);
    // substr(4) strips the "174/" prefix, so "174/23" gives 23. Of several messages, only the
    // inserts of the last number are compared.
    EXPECT_EQ(inserts(174, std::stoi(k.msgs.back().substr(4))), k.inserts);
  }
}

TEST_F(EffectStatements, NonNumericVariablesLeaveNoRecord) {
  run("quorvel data=d; class a; effect e = poly(x c); model y = a;", [&](LevContext& d) {
    // x is numeric and comes before c, so a count of 0 shows that the whole list is refused, not
    // just the part from c on.
    EXPECT_EQ(d.nCont, 0);  // neither x nor c was added
    EXPECT_EQ(d.nEft, 0);
  });
}

TEST_F(EffectStatements, EmptyVariableListEndsTheStep) {
  // The parser lets no empty list through; a node without variables is still refused.
  const int code = runStep([&] {
    OptionSlot slots[4]{};
    slots[2].present = 1;
    slots[2].itemType = kItemNumber;
    slots[2].value.number = 2;
    slots[3].present = 1;
    slots[3].itemType = kItemIntList;
    StmtNode node;
    // The statement name is a blank-padded field of fixed width, copied without relying on a
    // terminator.
    std::memcpy(node.stmtName, "EFFECT          ", kStmtNameWidth);
    node.options = slots;
    node.nOptions = 4;
    ParseArea area;
    area.firstStmt = &node;
    // The parse area, node and slots are locals of this lambda, so the pointer set here must be
    // cleared before they go out of scope. The checks in between are EXPECTs for that reason: a
    // failing ASSERT would return before the reset.
    setCurrentParseArea(&area);
    LevContext d{};
    EXPECT_EQ(zlevProcessEffectStatements(&d, nullptr, &d.eftStmts), 1);
    EXPECT_EQ(d.rc, 3000);
    EXPECT_EQ(d.eftDone, 0);
    setCurrentParseArea(nullptr);
  });
  EXPECT_EQ(code, kLoggedTroubleCode);  // the ERROR in the log
  EXPECT_EQ(messages(), std::vector<std::string>{"174/67"});
}

TEST_F(EffectStatements, LagAppendsItsClassVariablesAndDelimiters) {
  // The callback is skipped when there is no design, and a failing ASSERT leaves only the lambda.
  // The flag proves that the checks ran to their end.
  bool checked = false;
  const int code = run("quorvel data=d; class a; effect lg = lag(a / within=(s b) period=t designrole=z details delimiter='--');"
      "effect e = collection(a / details delimiter='');effect f = collection(a / delimiter='');model y = a;",
      [&](LevContext& d) {
        ASSERT_EQ(d.nClass, 4);  // t, s and b appended with the reference coding
        EXPECT_EQ(d.classVars[1].var->nameView(), "t");
        EXPECT_EQ(d.classVars[2].var->nameView(), "s");
        EXPECT_EQ(d.classVars[3].var->nameView(), "b");
        EXPECT_EQ(d.classVars[1].paramCode, 2);
        EXPECT_EQ(d.classVars[0].paramCode, 0);
        // Appended variables are laid out one after another: b starts where s ends.
        EXPECT_EQ(d.classVars[3].offset, d.classVars[2].offset + d.classVars[2].width);
        const EftLagRec& lag = *d.efts[0].lag;
        EXPECT_EQ(lag.periodVar, 1);
        ASSERT_EQ(lag.nWithin, 2);
        EXPECT_EQ(lag.within[0], 2);
        EXPECT_EQ(lag.within[1], 3);
        // roleVar indexes contVars, while periodVar and within index classVars.
        EXPECT_EQ(contName(d, lag.roleVar), "z");
        EXPECT_NE(lag.roleZeroDesign, nullptr);
        ASSERT_EQ(d.nLagDesigns, 1);
        // The list holds the address of the effect's own lag record, not a copy.
        EXPECT_EQ(d.lagDesigns[0], &lag);
        // Of the two-character delimiter only the first character is kept.
        EXPECT_EQ(d.efts[0].delimiter, '-');
        EXPECT_EQ(d.efts[1].delimiter, ' ');
        EXPECT_EQ(d.efts[2].delimiter, ' ');
        checked = true;
      });
  EXPECT_EQ(code, kLoggedTroubleCode);
  EXPECT_TRUE(checked);
  // Delimiter messages only with DETAILS; they change no design's return code, only the step's,
  // as every WARNING in the log does.
  EXPECT_EQ(messages(), (std::vector<std::string>{"174/64", "174/65"}));
  EXPECT_EQ(inserts(174, 64), std::vector<std::string>{"lg"});
  EXPECT_EQ(inserts(174, 65), std::vector<std::string>{"e"});
  EXPECT_EQ(ctx_.rc, 0);
}

TEST_F(EffectStatements, MomentAccumulatorsHoldTheUsedContinuousPositions) {
  run("quorvel data=d; effect sp = spline(z); effect p = poly(x w / standardize(method=moments)); model y = x p;",
      [&](LevContext& d) {
        ASSERT_NE(d.momentsAcc, nullptr);
        EXPECT_EQ(d.wMomentsAcc, nullptr);
        // x is the MODEL's own covariate (position 0); z, then w follow.
        ASSERT_EQ(d.momentsAcc->nUsed, 3);
        // used holds positions in contVars, one entry per variable: x serves both the model and p
        // but appears once. z is there although the model does not name sp.
        EXPECT_EQ(contName(d, d.momentsAcc->used[0]), "x");
        EXPECT_EQ(contName(d, d.momentsAcc->used[1]), "z");
        EXPECT_EQ(contName(d, d.momentsAcc->used[2]), "w");
      });
}

}  // namespace
}  // namespace qrv::efttest

namespace qrv::efttest {
namespace {

TEST_F(EffectStatements, LevelsOfDetailsBelongToLagAlone) {
  // Bit 1 is a spline's NATURALCUBIC and a lag's DETAILS(LEVELS): a spline cannot set it through
  // DETAILS.
  EXPECT_NE(run("quorvel data=d; effect sp = spline(x / details(levels)); model y = sp;"), 0);
  run("quorvel data=d; class a s t; effect sp = spline(x / details); effect lg = lag(a / within=s period=t details);"
      "model y = sp;",
      [&](LevContext& d) {
        // The model names only sp, yet lg still has its record at efts[1]. Plain DETAILS sets the
        // general flag and leaves naturalCubic, basis and detailsLevels as they were.
        EXPECT_EQ(d.efts[0].details, 1);
        EXPECT_EQ(d.efts[0].spline->naturalCubic, 0);
        EXPECT_EQ(d.efts[0].spline->basis, kBasisBSpline);
        EXPECT_EQ(d.efts[1].lag->detailsLevels, 0);
      });
  EXPECT_EQ(ctx_.rc, 0);
}

}  // namespace
}  // namespace qrv::efttest
