// CONTRAST, ESTIMATE and LSMEANS statements through the statement pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levelize/design.h"
#include "platform/parser.h"
#include "shell/statements.h"
#include "runtime/missing_value.h"
#include "tests/shell/stmt_b_support.h"

namespace qrv::stmttest {
namespace {

// Requests on the fitted model are checked here for how they are stored, defaulted, and dropped. A
// faulty request of the kinds tested here draws a warning and step code 4 but does not end the
// step, so the tests look at two separate places: the bookkeeping counts and the entries that are
// left. A pointer to the entries can be null although the statement was there. Most programs go
// through the pass as written; the test of constructed effects changes the parsed MODEL design
// inside the callback and calls ParseLSMeans again.
class RequestStatements : public RequestPass {};

// Divisors of ESTIMATE rows: the statement's values fill the rows (the last repeats, values past
// the last row are not used), a row's own divisor multiplies, a zero divisor refuses the request.
TEST_F(RequestStatements, EstimateDivisors) {
  struct Case {
    const char* statement;
    int code;
    Messages messages;
    std::vector<double> divisors;  // empty: none
    bool valid;
  };
  // Some rows traced: a row divisor 2 under a statement divisor 3 gives 6; the values 2 5 over
  // three rows give 2, 5, 5; of 2 4 8 16 two rows use 2 and 4. A row with no divisor beside one
  // that has 4 gets 1, and a missing divisor also counts as 1. A value as small as 1e-20 is
  // treated like zero. The message number tells a zero in the statement's list, 856/566, from one
  // in a row, 856/567.
  const Case cases[] = {
      {"estimate 'a' a 1 -1;", 0, {}, {}, true},
      {"estimate 'a' a 1 -1 / divisor=3;", 0, {}, {3}, true},
      {"estimate 'a' a 1 -1, 'b' a 1 0 / divisor=3;", 0, {}, {3, 3}, true},
      {"estimate 'a' a 1 -1 (divisor=2) / divisor=3;", 0, {}, {6}, true},
      {"estimate 'a' a 1 -1, 'b' a 0 1 (divisor=4);", 0, {}, {1, 4}, true},
      {"estimate 'a' a 1 -1, 'b' a 1 0, 'c' a 0 1 / divisor=2 5;", 0, {}, {2, 5, 5}, true},
      {"estimate 'a' a 1 -1, 'b' a 0 1 / divisor=2 4 8 16;", 0, {}, {2, 4}, true},
      {"estimate 'a' a 1 -1 / divisor=.;", 0, {}, {1}, true},
      {"estimate 'a' a 1 -1 / divisor=0;", 4, {"856/566"}, {}, false},
      {"estimate 'a' a 1 -1, a 0 1 (divisor=0);", 4, {"856/567"}, {}, false},
      {"estimate 'a' a 1 -1, 'b' a 0 1 / divisor=2 1e-20;", 4, {"856/566"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(run(withModel(c.statement), [&](QrvContext& ctx) {
                // The statement is counted even when its request is refused, so this number does
                // not say how many entries are usable.
                EXPECT_EQ(ctx.bookkeeping.nEstimate, 1);
                if (!c.valid) {
                  // The refused request was the only one, so the whole set is gone and the
                  // callback must not look for an entry.
                  EXPECT_EQ(ctx.estimates, nullptr);
                  return;
                }
                ASSERT_NE(ctx.estimates, nullptr);
                const ContrastEntry& e = ctx.estimates->entries[0];
                EXPECT_EQ(e.valid, 1);
                EXPECT_EQ(e.kind, 'e');
                // No divisor at all is stored as a null pointer, not as an array of ones, so users
                // of the entry have to test it.
                if (c.divisors.empty()) {
                  EXPECT_EQ(e.divisors, nullptr);
                } else {
                  ASSERT_EQ(e.nRows, static_cast<int>(c.divisors.size()));
                  EXPECT_EQ(std::vector<double>(e.divisors, e.divisors + e.nRows), c.divisors);
                }
              }),
              c.code);
    EXPECT_EQ(messages(), c.messages);
  }
  // The table compares message numbers only. This run checks that the insert is the label of the
  // row.
  run(withModel("estimate 'first row' a 1 -1 / divisor=0;"));
  EXPECT_EQ(inserts(856, 566), (std::vector<std::string>{"first row"}));
}

TEST_F(RequestStatements, EstimateRowsLabelsAndOptions) {
  EXPECT_EQ(run(withModel("estimate 'a1' a 1 -1, 'second' x 1 / cl df=3 singular=0.01 e; "
                          "estimate 'b' a 1 / alpha=0.1;"),
                [](QrvContext& ctx) {
                  ASSERT_NE(ctx.estimates, nullptr);
                  EXPECT_EQ(ctx.estimates->nEntries, 2);
                  // The longest label is taken over the rows too: "second" has 6 characters, and
                  // it is the label of a second row and not of an entry.
                  EXPECT_EQ(ctx.estimates->maxLabelLen, 6);
                  const ContrastEntry& e = ctx.estimates->entries[0];
                  EXPECT_EQ(e.nRows, 2);
                  EXPECT_STREQ(e.labels[1], "second");
                  EXPECT_EQ(e.labelLens[0], 2);
                  // CL without ALPHA= uses 0.05. The next statement shows the reverse: ALPHA=
                  // alone turns the limits on.
                  EXPECT_EQ(e.cl, 1);
                  EXPECT_EQ(e.alpha, 0.05);
                  EXPECT_EQ(e.df, 3);
                  EXPECT_EQ(e.singular, 0.01);
                  EXPECT_EQ(e.printCoef, 1);
                  EXPECT_EQ(e.nFixedEffects, 2);
                  // The coefficients are described by effect: a and x have one row each, with two
                  // coefficients for a and one for x. The counts are needed to cut the coefficient
                  // list into effects again.
                  EXPECT_EQ(std::vector<int>(e.fixedRowCounts, e.fixedRowCounts + e.nFixedRowCounts),
                            (std::vector<int>{1, 1}));
                  EXPECT_EQ(std::vector<int>(e.fixedCoefCounts, e.fixedCoefCounts + e.nFixedCoefCounts),
                            (std::vector<int>{2, 1}));
                  const ContrastEntry& f = ctx.estimates->entries[1];
                  EXPECT_EQ(f.cl, 1);
                  EXPECT_EQ(f.alpha, 0.1);
                  EXPECT_TRUE(isMissing(f.df));
                  // Without SINGULAR= the tolerance is 1e-4, and without DF= the value is missing.
                  EXPECT_EQ(f.singular, 1e-4);
                }),
            0);
  // Zero is outside the range just as 1 is. The default replaces it, the limits stay requested,
  // and the warning makes the code 4.
  EXPECT_EQ(run(withModel("estimate 'a' a 1 -1 / alpha=0;"), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.estimates->entries[0].alpha, 0.05);
              EXPECT_EQ(ctx.estimates->entries[0].cl, 1);
            }),
            4);
  EXPECT_EQ(inserts(856, 757), (std::vector<std::string>{"ESTIMATE"}));
}

// A random-effect part needs a RANDOM statement; a request whose entries are all refused is removed.
TEST_F(RequestStatements, ContrastWithRandomPart) {
  // There is no RANDOM statement for the part after the bar. The statement has been counted, but
  // its single entry is refused and the set is removed.
  EXPECT_EQ(run(withModel("contrast 'c' a 1 -1 | b 1;"), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.bookkeeping.nContrast, 1);
              EXPECT_EQ(ctx.contrasts, nullptr);
            }),
            4);
  EXPECT_EQ(messages(), Messages{"856/501"});
  EXPECT_EQ(inserts(856, 501), (std::vector<std::string>{"CONTRAST"}));

  EXPECT_EQ(run(withModel("contrast 'c' a 1 -1 | b 1; contrast 'long label' a 1 -1 / chisq e df=2;"),
                [](QrvContext& ctx) {
                  ASSERT_NE(ctx.contrasts, nullptr);
                  // When another entry is good, the refused one keeps its slot and is marked as
                  // not valid. Positions therefore still follow the statements, and users of the
                  // list have to test valid before they read an entry.
                  EXPECT_EQ(ctx.contrasts->entries[0].valid, 0);
                  const ContrastEntry& e = ctx.contrasts->entries[1];
                  EXPECT_EQ(e.valid, 1);
                  EXPECT_EQ(e.kind, 'c');
                  EXPECT_STREQ(e.label, "long label");
                  EXPECT_EQ(e.labelLen, 10);
                  // The longest label is "long label" with 10 characters.
                  EXPECT_EQ(ctx.contrasts->maxLabelLen, 10);
                  EXPECT_EQ(e.chisq, 1);
                  EXPECT_EQ(e.printCoef, 1);
                  EXPECT_EQ(e.df, 2);
                }),
            4);

  // With b as a random effect the same kind of request is accepted, and the coefficients after the
  // bar are kept apart from the fixed ones.
  EXPECT_EQ(run(withModel("random b; contrast 'c' a 1 -1 | b 1 -1;"), [](QrvContext& ctx) {
              ASSERT_NE(ctx.contrasts, nullptr);
              const ContrastEntry& e = ctx.contrasts->entries[0];
              EXPECT_EQ(e.valid, 1);
              EXPECT_EQ(e.hasRandomPart, 1);
              EXPECT_EQ(e.nRandomEffects, 1);
              EXPECT_EQ(std::vector<double>(e.randomCoefs, e.randomCoefs + 2), (std::vector<double>{1, -1}));
            }),
            0);
  EXPECT_EQ(messages(), Messages{});
  // ESTIMATE follows the same rule and reports the same number, with its own name as insert.
  EXPECT_EQ(run(withModel("estimate 'e' a 1 -1 | b 1;"), [](QrvContext& ctx) { EXPECT_EQ(ctx.estimates, nullptr); }), 4);
  EXPECT_EQ(inserts(856, 501), (std::vector<std::string>{"ESTIMATE"}));
}

// SUBJECT= and GROUP= coefficients need exactly one such effect in the step.
TEST_F(RequestStatements, SubjectAndGroupCoefficients) {
  EXPECT_EQ(run(withModel("random b / subject=s; contrast 'c' a 1 -1 / subject 1 0;"), [](QrvContext& ctx) {
              const ContrastEntry& e = ctx.contrasts->entries[0];
              EXPECT_EQ(e.valid, 1);
              EXPECT_EQ(e.nSubjectRows, 1);
              EXPECT_EQ(std::vector<double>(e.subjectCoefs, e.subjectCoefs + 2), (std::vector<double>{1, 0}));
            }),
            0);
  // With no SUBJECT= or GROUP= effect in the step the coefficients are dropped without a message,
  // and the contrast itself stays valid. Both pointers are null, so a reader must not expect them
  // just because the option was written.
  EXPECT_EQ(run(withModel("contrast 'c' a 1 -1 / subject 1 0 group 1;"), [](QrvContext& ctx) {
              const ContrastEntry& e = ctx.contrasts->entries[0];
              EXPECT_EQ(e.valid, 1);
              EXPECT_EQ(e.nSubjectRows, 0);
              EXPECT_EQ(e.subjectCoefs, nullptr);
              EXPECT_EQ(e.groupCoefs, nullptr);
            }),
            0);
  // Two different SUBJECT= effects, s and g, leave it open which one the coefficients belong to,
  // so the request is refused.
  EXPECT_EQ(run(withModel("random b / subject=s; random a / subject=g; estimate 'e' a 1 -1 / subject 1 0;"),
                [](QrvContext& ctx) { EXPECT_EQ(ctx.estimates, nullptr); }),
            4);
  EXPECT_EQ(messages(), Messages{"856/504"});
  EXPECT_EQ(inserts(856, 504), (std::vector<std::string>{"ESTIMATE"}));
  // The GROUP= effects are counted over RANDOM and REPEATED together: s from one and g from the
  // other make two, which is refused with a number of its own.
  EXPECT_EQ(run(withModel("random b / group=s; repeated t / subject=s group=g; contrast 'c' a 1 -1 / group 1 0;")), 4);
  EXPECT_EQ(messages(), Messages{"856/505"});
}

TEST_F(RequestStatements, LSMeansDifferences) {
  EXPECT_EQ(run("quorvel data=d; class a b; model y = a b; lsmeans a / diff=controlu('1'); lsmeans b / diff;",
                [](QrvContext& ctx) {
                  ASSERT_NE(ctx.lsmeans, nullptr);
                  const LSMeansSpec& l = *ctx.lsmeans;
                  EXPECT_EQ(ctx.bookkeeping.nLsmeans, 2);
                  EXPECT_EQ(ctx.printFlags.lsmeans, 1);
                  // The upper-tailed CONTROLU comparison stands beside an all-pairs comparison,
                  // which is two-sided, so the tails are mixed.
                  EXPECT_EQ(l.mixedTails, 1);
                  EXPECT_EQ(l.anyDiff, 1);
                  EXPECT_EQ(l.entries[0].diffKind, kDiffControlU);
                  EXPECT_EQ(l.entries[0].control, 1);
                  EXPECT_EQ(l.entries[0].nControlValues, 1);
                  EXPECT_EQ(l.entries[0].controlCounts[0], 1);
                  int length = 0;
                  // Control levels are kept as text in a parameter list, and zparm fetches one by
                  // its position.
                  EXPECT_STREQ(zparm(l.entries[0].controlValues, 0, &length), "1");
                  EXPECT_EQ(l.entries[1].diffKind, kDiffAll);
                  EXPECT_EQ(l.entries[1].control, 0);
                  EXPECT_EQ(l.entries[1].lsmMethod, 10);
                  EXPECT_EQ(l.nEffectsTotal, 2);
                }),
            0);
  struct Case {
    const char* statements;
    int mixedTails, anyAnom, anyDiff;
  };
  // The tails count as mixed when one-sided and two-sided comparisons meet. CONTROL with ALL is
  // two-sided throughout and CONTROLL with CONTROLU one-sided throughout, so both give 0, while
  // ANOM or plain DIFF beside CONTROLL gives 1. An LSMEANS statement without differences has no
  // say in it.
  const Case cases[] = {
      {"lsmeans a / diff=control('1'); lsmeans b / pdiff=all;", 0, 0, 1},
      {"lsmeans a / diff=controll('1'); lsmeans b / diffs=controlu('2');", 0, 0, 1},
      {"lsmeans a / diff=anom; lsmeans b / diff=controll('1');", 1, 1, 1},
      {"lsmeans a; lsmeans b / diff=controll('1'); lsmeans a b / diff;", 1, 0, 1},
      {"lsmeans a b;", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(run(std::string("quorvel data=d; class a b; model y = a b; ") + c.statements, [&](QrvContext& ctx) {
                EXPECT_EQ(ctx.lsmeans->mixedTails, c.mixedTails);
                EXPECT_EQ(ctx.lsmeans->anyAnom, c.anyAnom);
                EXPECT_EQ(ctx.lsmeans->anyDiff, c.anyDiff);
              }),
              0);
  }
}

// LSMEANS statements are skipped, each with a warning, when the MODEL's constructed effects do
// not allow LS-means.
TEST_F(RequestStatements, LSMeansAndConstructedModelEffects) {
  struct Case {
    std::vector<std::int32_t> kinds;  // constructed parts of the MODEL effect a (1 multimember .. 5 lag)
    bool noEffect;
    bool alone;  // the effect has no variables besides its parts
    bool allowed;
  };
  // A kind 1 part with noEffect is refused while the effect has other variables and accepted when
  // it stands alone, and kind 5 behaves the same way even without noEffect. Kinds 3 and 2 together
  // are refused although the effect has nothing else, while a single part of kind 2 or 3 passes
  // beside other variables.
  const Case cases[] = {
      {{3}, false, false, true},      {{4, 3}, false, false, true}, {{3, 2}, false, true, false},
      {{1}, false, false, true},      {{1}, true, false, false},    {{1}, true, true, true},
      {{5}, false, false, false},     {{5}, false, true, true},     {{2}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kinds) + (c.noEffect ? " noeffect" : "") + (c.alone ? " alone" : ""));
    EXPECT_EQ(run("quorvel data=d; class a b; model y = a b; lsmeans a; lsmeans b;", [&](QrvContext& ctx) {
                // The program has no constructed effects, so the pass has already accepted both
                // statements. The callback now puts parts into the MODEL design by hand, which
                // allows combinations of kinds without writing an EFFECT statement for each.
                LevContext* d = ctx.levRun.design;
                const int n = static_cast<int>(c.kinds.size());
                d->efts = stepRecords<EftRec>(n);
                // Position 0 is the intercept, so a is effect 1.
                EffectRec& ef = d->effects[1];
                ef.nParts = n;
                ef.parts = stepRecords<std::int32_t>(n);
                for (int p = 0; p < n; ++p) {
                  d->efts[p].kind = c.kinds[static_cast<std::size_t>(p)];
                  d->efts[p].noEffect = c.noEffect;
                  // The effect refers to its parts by their position in efts, here one after
                  // another.
                  ef.parts[p] = p;
                }
                // With no class entries left, the effect consists of its parts alone.
                if (c.alone) ef.nAllClass = 0;
                // The code is cleared before ParseLSMeans runs again, so the value checked below
                // comes from this call.
                ctx.rc = 0;
                ParseLSMeans(&ctx);
                EXPECT_EQ(ctx.bookkeeping.nLsmeans, c.allowed ? 2 : 0);
                EXPECT_EQ(ctx.rc, c.allowed ? 0 : 4);
              }),
              c.allowed ? 0 : 4);  // the warnings raise the step's code too
    // There are two warnings because there are two statements: the one for b is skipped too,
    // although only a was changed. The first pass leaves no messages of its own.
    EXPECT_EQ(messages(), c.allowed ? Messages{} : (Messages{"856/787", "856/787"}));
  }
}

TEST_F(RequestStatements, LSMeansOptions) {
  EXPECT_EQ(run("quorvel data=d; class a b; model y = a b a*b; "
                "lsmeans a*b / cl cov corr e singular=0.001 df=5 slice=a; lsmeans b / alpha=0.2;",
                [](QrvContext& ctx) {
                  const LSMeansSpec& l = *ctx.lsmeans;
                  const LSMeansEntry& e = l.entries[0];
                  EXPECT_EQ(e.cl, 1);
                  EXPECT_EQ(e.cov, 1);
                  EXPECT_EQ(e.corr, 1);
                  EXPECT_EQ(e.printCoef, 1);
                  EXPECT_EQ(e.singular, 0.001);
                  EXPECT_EQ(e.df, 5);
                  EXPECT_EQ(e.nSlice, 1);
                  // SLICE= does not ask for differences, so diff stays 0 although the slice is
                  // counted.
                  EXPECT_EQ(e.diff, 0);
                  // The switches for the whole set are on when one entry asks for the item; the
                  // second entry here asks for none of them.
                  EXPECT_EQ(l.anySlice, 1);
                  EXPECT_EQ(l.anyCov, 1);
                  EXPECT_EQ(l.anyCorr, 1);
                  const LSMeansEntry& f = l.entries[1];
                  // As with ESTIMATE, ALPHA= alone requests limits.
                  EXPECT_EQ(f.cl, 1);
                  EXPECT_EQ(f.alpha, 0.2);
                  EXPECT_EQ(f.singular, 1e-4);
                  EXPECT_TRUE(isMissing(f.df));
                }),
            0);
  EXPECT_EQ(run("quorvel data=d; class a; model y = a; lsmeans a / alpha=0;", [](QrvContext& ctx) {
              EXPECT_EQ(ctx.lsmeans->entries[0].alpha, 0.05);
              EXPECT_EQ(ctx.lsmeans->entries[0].cl, 1);
            }),
            4);
  EXPECT_EQ(messages(), (Messages{"856/757", "856/1500"}));
  // The insert is LSMEAN, without the final S, so a search of the log for the statement's full
  // name would miss it.
  EXPECT_EQ(inserts(856, 757), (std::vector<std::string>{"LSMEAN"}));
  // Without an LSMEANS statement no spec is built, and the pointer is null along with the print
  // switch being 0.
  EXPECT_EQ(run(withModel(""), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.lsmeans, nullptr);
              EXPECT_EQ(ctx.printFlags.lsmeans, 0);
            }),
            0);
}

}  // namespace
}  // namespace qrv::stmttest
