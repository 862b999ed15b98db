// RANDOM, REPEATED, PARMS and TEST statements through the statement pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levelize/design.h"
#include "runtime/missing_value.h"
#include "shell/effect_parser.h"
#include "tests/shell/stmt_b_support.h"

namespace qrv::stmttest {
namespace {

// Programs of a few statements are run through the pass, and the tests compare the step code, the
// messages and the records that the statements leave in the context. Those records hang off
// pointers, so they are read in a callback while the step is open, whereas code and messages are
// compared after run returns. Messages and inserts are looked at before the next program runs.
// Tables of cases hold the variants of one rule, and SCOPED_TRACE names the variant that failed.
// Lists that carry their length in element 0 are turned into vectors by countPrefixed, which gives
// an empty vector for a null list.
std::vector<int> countPrefixed(const std::int32_t* list) {
  if (list == nullptr) return {};
  return std::vector<int>(list + 1, list + 1 + list[0]);
}

class CovarianceStatements : public RequestPass {};

// TYPE= and its order: what is taken, what is refused, and the band.
TEST_F(CovarianceStatements, TypeAndOrderRules) {
  // In a refused row type, band and unstructured are fillers: they are compared only when code is
  // 0.
  struct Case {
    const char* statement;
    int code;
    Messages messages;
    int type, band;
    bool unstructured;
  };
  // TOEP needs an order and takes 1 but not 2, while AR may leave the order out, so ar and ar(1)
  // give the same type 4 with band 1. UN and CHOL have no limit on the band, which is stored as
  // the largest 32-bit int, and of these two only UN sets the unstructured switch. On REPEATED,
  // TOEP without an order and CS end in 856/61, although RANDOM takes CS.
  const Case cases[] = {
      {"random a / type=toep;", 3000, {"856/16", "856/1500"}, 0, 0, false},
      {"random a / type=toep(1);", 0, {}, 6, 1, false},
      {"random a / type=toep(2);", 3000, {"856/16", "856/1500"}, 0, 0, false},
      {"random a / type=ar(2);", 3000, {"856/20", "856/1500"}, 0, 0, false},
      {"random a / type=ar(1);", 0, {}, 4, 1, false},
      {"random a / type=ar;", 0, {}, 4, 1, false},
      {"random a / type=un;", 0, {}, 3, 2147483647, true},
      {"random a / type=chol;", 0, {}, 27, 2147483647, false},
      {"random a / type=cs;", 0, {}, 2, 1, false},
      {"random a / type=csh;", 0, {}, 17, 1, false},
      {"random a / type=uch;", 0, {}, 31, 1, false},
      {"random a;", 0, {}, 1, 1, false},
      {"repeated t / subject=s type=ar(2);", 3000, {"856/20", "856/1500"}, 0, 0, false},
      {"repeated t / subject=s type=toep;", 3000, {"856/61", "856/1500"}, 0, 0, false},
      {"repeated t / subject=s type=cs;", 3000, {"856/61", "856/1500"}, 0, 0, false},
      {"repeated t / subject=s type=un;", 0, {}, 3, 2147483647, true},
      {"repeated t / subject=s type=ar(1);", 0, {}, 4, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // These live outside the callback because the context's records are read in it and compared
    // after run has returned. They start at 0 for each case, so a value from the previous row
    // cannot make the next one pass.
    int type = 0, band = 0, unstructured = 0;
    EXPECT_EQ(run(withModel(c.statement), [&](QrvContext& ctx) {
                unstructured = ctx.hasUnstructured;
                // The callback is entered for refused statements too, where the specs may be
                // incomplete, so nothing behind the pointers is touched.
                if (ctx.rc != 0) return;
                // A row has either a RANDOM or a REPEATED statement, so the pointer that is set
                // tells which spec to read.
                if (ctx.randomSpecs) {
                  type = ctx.randomSpecs[0].type;
                  band = ctx.randomSpecs[0].band;
                } else if (ctx.repeated) {
                  type = ctx.repeated->type;
                  band = ctx.repeated->band;
                }
              }),
              c.code);
    EXPECT_EQ(messages(), c.messages);
    if (c.code == 0) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(band, c.band);
      EXPECT_EQ(unstructured != 0, c.unstructured);
    }
  }
  // Both statements report a refused AR order with the same number, 856/20, and differ only in the
  // insert. The last row of the table leaves no message, so two refused programs are run again to
  // read it.
  run(withModel("random a / type=ar(2);"));
  EXPECT_EQ(inserts(856, 20), (std::vector<std::string>{"RANDOM"}));
  run(withModel("repeated t / subject=s type=ar(2);"));
  EXPECT_EQ(inserts(856, 20), (std::vector<std::string>{"REPEATED"}));
}

// Effects of separate RANDOM statements go one after another into a single design, and a spec
// finds its own by position. Here "a b" takes places 0 and 1, so the second statement's s starts
// at 2 and the design holds three effects.
TEST_F(CovarianceStatements, RandomStatementsShareOneDesign) {
  EXPECT_EQ(run(withModel("random a b / solution; random s / alpha=0.1 type=vc nofullz;"),
                [](QrvContext& ctx) {
                  ASSERT_EQ(ctx.nRandom, 2);
                  EXPECT_EQ(ctx.nRandomEffects, 3);
                  const RandomSpec& r0 = ctx.randomSpecs[0];
                  const RandomSpec& r1 = ctx.randomSpecs[1];
                  EXPECT_EQ(r0.firstEffect, 0);
                  EXPECT_EQ(r1.firstEffect, 2);
                  // The address is compared, not the content: the spec must point into the shared
                  // effects array, so that array may not move once the specs are linked to it.
                  EXPECT_EQ(r1.firstEffectRec, &ctx.randomDesign->effects[2]);
                  EXPECT_EQ(ctx.randomDesign->nEffects, 3);
                  EXPECT_STREQ(ctx.randomDesign->effects[1].name, "b");
                  // The random design uses the very same CLASS variable list as the MODEL design,
                  // so a change made through one is seen through the other.
                  EXPECT_EQ(ctx.randomDesign->classVars, ctx.levRun.design->classVars);
                  EXPECT_TRUE(ctx.randomDesign->flags.noNames && ctx.randomDesign->flags.noStandardize);
                  EXPECT_EQ(r0.solution, 1);
                  EXPECT_EQ(r0.cl, 0);
                  EXPECT_EQ(r0.alpha, 0.05);
                  // The second statement asks for neither CL nor SOLUTION; its ALPHA= switches
                  // both on. The first gives SOLUTION alone and stays without limits, at the
                  // default alpha of 0.05.
                  EXPECT_EQ(r1.cl, 1);
                  EXPECT_EQ(r1.solution, 1);
                  EXPECT_EQ(r1.alpha, 0.1);
                  EXPECT_EQ(r0.subjectIndex, -1);
                  EXPECT_EQ(r0.groupIndex, -1);
                  // From here on the fields belong to the step and not to one statement: a single
                  // RANDOM statement with limits or NOFULLZ is enough to set them.
                  EXPECT_EQ(ctx.randomCl, 1);
                  EXPECT_EQ(ctx.printFlags.randomSolution, 1);
                  EXPECT_EQ(ctx.noFullZ, 1);
                  // The kind follows from which statements are present: 0 with neither, 2 with
                  // RANDOM alone, 3 with REPEATED alone and 4 with both, as the other tests here
                  // show.
                  EXPECT_EQ(ctx.covKind, 2);
                  EXPECT_EQ(ctx.ddfm, 2);
                }),
            0);
  EXPECT_EQ(messages(), Messages{});
}

// ALPHA= outside (0, 1) is replaced; the warning raises the step code.
TEST_F(CovarianceStatements, RandomAlphaOutOfRange) {
  // The bound 1 itself is already outside the range. The statement still counts as having asked
  // for limits, so cl and solution are on, with 0.05 in place of the refused value.
  EXPECT_EQ(run(withModel("random a / alpha=1;"), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.randomSpecs[0].alpha, 0.05);
              EXPECT_EQ(ctx.randomSpecs[0].cl, 1);
              EXPECT_EQ(ctx.randomSpecs[0].solution, 1);
            }),
            4);
  EXPECT_EQ(messages(), (Messages{"856/757", "856/1500"}));
  EXPECT_EQ(inserts(856, 757), (std::vector<std::string>{"RANDOM"}));
}

TEST_F(CovarianceStatements, RandomInterceptAndADataSetVariableOfThatName) {
  EXPECT_EQ(run("quorvel data=withint; class a s; model y = a; random intercept / subject=s;"), 4);  // the WARNING
  EXPECT_EQ(messages(), Messages{"856/690"});
  EXPECT_EQ(inserts(856, 690), (std::vector<std::string>{"Intercept"}));
  // The same RANDOM statement over the other data set gives no message, so the word INTERCEPT by
  // itself is not what draws the warning.
  EXPECT_EQ(run(withModel("random intercept / subject=s;")), 0);
  EXPECT_EQ(messages(), Messages{});
}

// SUBJECT= and GROUP= counts: each statement counts once; equal effects share one design entry.
TEST_F(CovarianceStatements, SubjectAndGroupEffects) {
  // SUBJECT=s is written three times, which gives three references but one design entry, and all
  // three specs carry index 0. GROUP= is written once; the specs without it hold -1, so an index
  // must be tested before it is used to reach a design entry.
  EXPECT_EQ(run(withModel("random a / subject=s; random b / subject=s group=g; repeated t / subject=s;"),
                [](QrvContext& ctx) {
                  EXPECT_EQ(ctx.nSubjectRefs, 3);
                  EXPECT_EQ(ctx.nGroupRefs, 1);
                  EXPECT_EQ(ctx.nSubjectEffects, 1);
                  EXPECT_EQ(ctx.nGroupEffects, 1);
                  ASSERT_NE(ctx.subjectDesign, nullptr);
                  EXPECT_EQ(ctx.subjectDesign->nEffects, 1);
                  EXPECT_EQ(ctx.randomSpecs[0].subjectIndex, 0);
                  EXPECT_EQ(ctx.randomSpecs[1].subjectIndex, 0);
                  EXPECT_EQ(ctx.repeated->subjectIndex, 0);
                  EXPECT_EQ(ctx.repeated->subjectEffectRec, &ctx.subjectDesign->effects[0]);
                  EXPECT_EQ(ctx.randomSpecs[0].groupIndex, -1);
                  EXPECT_EQ(ctx.randomSpecs[1].groupIndex, 0);
                  EXPECT_EQ(ctx.repeated->groupIndex, -1);
                  EXPECT_EQ(ctx.covKind, 4);
                }),
            0);
  // The comparison is between whole effects: s and a*s share a variable and still get entries 0
  // and 1. With no GROUP= in the program the group design is not built and its pointer stays null.
  EXPECT_EQ(run(withModel("random a / subject=s; random b / subject=a*s;"), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.nSubjectEffects, 2);
              EXPECT_EQ(ctx.randomSpecs[0].subjectIndex, 0);
              EXPECT_EQ(ctx.randomSpecs[1].subjectIndex, 1);
              EXPECT_STREQ(ctx.subjectDesign->effects[1].name, "a*s");
              EXPECT_EQ(ctx.groupDesign, nullptr);
            }),
            0);
  // One option takes one effect. The inserts give the option's name and the number of effects
  // found, here 2.
  EXPECT_EQ(run(withModel("random a / subject=(s g);")), 2000);
  EXPECT_EQ(messages(), Messages{"856/13"});
  EXPECT_EQ(inserts(856, 13), (std::vector<std::string>{"SUBJECT=", "2"}));
  EXPECT_EQ(run(withModel("repeated t / subject=s group=(a b);")), 2000);
  EXPECT_EQ(inserts(856, 13), (std::vector<std::string>{"GROUP=", "2"}));
}

TEST_F(CovarianceStatements, RepeatedStatement) {
  struct Case {
    const char* statement;
    int code;
    Messages messages;
  };
  // The three refusals are REPEATED with neither SUBJECT= nor GROUP=, two effects in one
  // statement, and a second REPEATED statement. The first ends with code 2000, the others with
  // 3000.
  const Case refused[] = {
      {"repeated t / type=vc;", 2000, {"856/25"}},
      {"repeated t a / subject=s;", 3000, {"856/23"}},
      {"repeated t / subject=s; repeated a / subject=s;", 3000, {"856/12"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(run(withModel(c.statement)), c.code);
    EXPECT_EQ(messages(), c.messages);
  }
  EXPECT_EQ(run(withModel("repeated t / subject=s r=3 1 rcorr;"), [](QrvContext& ctx) {
              const RepeatedSpec& rep = *ctx.repeated;
              // Subject numbers are stored from 0 and in ascending order, so r=3 1 becomes 0, 2.
              // RCORR without numbers means the first subject and gives a list with the single
              // entry 0, whereas an option that was not written leaves a null list.
              EXPECT_EQ(countPrefixed(rep.rList), (std::vector<int>{0, 2}));
              EXPECT_EQ(countPrefixed(rep.rcorrList), (std::vector<int>{0}));
              EXPECT_EQ(rep.rcList, nullptr);
              EXPECT_EQ(ctx.printFlags.rTable, 1);
              EXPECT_EQ(ctx.printFlags.rcorrTable, 1);
              EXPECT_EQ(ctx.printFlags.rcTable, 0);
              // This switch sums up the R tables: it is on as soon as one of them is requested,
              // here two of the three.
              EXPECT_EQ(ctx.printFlags.rAny, 1);
              EXPECT_EQ(rep.band, 1);
              EXPECT_EQ(rep.groupIndex, -1);
              EXPECT_EQ(rep.effectRec, &ctx.repeatedDesign->effects[0]);
              EXPECT_STREQ(rep.effectRec->name, "t");
              EXPECT_EQ(ctx.covKind, 3);
              EXPECT_EQ(ctx.ddfm, 2);
              EXPECT_EQ(ctx.noProfile, 0);
            }),
            0);
  // GROUP=, UN and CHOL profile nothing out.
  for (const char* s : {"repeated t / subject=s group=g;", "repeated t / subject=s type=chol;"}) {
    SCOPED_TRACE(s);
    // The two programs reach the same result by different routes, one through GROUP= and one
    // through the covariance type. Both switches are checked because they must agree: noProfile on
    // and profileResidual off.
    EXPECT_EQ(run(withModel(s), [](QrvContext& ctx) {
                EXPECT_EQ(ctx.noProfile, 1);
                EXPECT_EQ(ctx.profileResidual, 0);
              }),
              0);
  }
}

// Effects that use constructed effects where the design cannot take them.
TEST_F(CovarianceStatements, ConstructedEffectsWhereTheyAreNotAllowed) {
  struct Case {
    const char* statement;
    std::vector<std::string> inserts;
  };
  const Case cases[] = {
      {"repeated sp / subject=s;", {"REPEATED", "1"}},
      {"random a / subject=sp;", {"SUBJECT=", "1"}},
      {"random a / group=sp*s;", {"GROUP=", "1"}},
      {"lsmeans a / slice=sp;", {"LSMEANS / SLICE=", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // The program is written out here because sp has to be defined by an EFFECT statement. The
    // MODEL stays plain, so the one message must come from the place where the tested statement
    // uses sp. Crossing it with a CLASS variable, as in sp*s, does not make it acceptable.
    EXPECT_EQ(run(std::string("quorvel data=d; class a s; effect sp = spline(x); model y = a; ") + c.statement), 3000);
    EXPECT_EQ(messages(), Messages{"856/783"});
    EXPECT_EQ(inserts(856, 783), c.inserts);
  }
  // The MODEL design holds the records of every EFFECT statement, so a RANDOM effect may use one
  // that the model does not.
  EXPECT_EQ(run("quorvel data=d; class a s; effect sp = spline(x); model y = a; random sp*s;"), 0);
  EXPECT_EQ(messages(), Messages{});
}

TEST_F(CovarianceStatements, ParmsValueGroupsAndHold) {
  struct Case {
    const char* statement;
    int nValues, nGroups, nParms, singleGroup, nHold;
    int noProfile, noIter;
    std::vector<double> sizes;
  };
  // With one group, parenthesized or not, the parameters are its values, so "1 2 3" has three.
  // With several groups each group is one parameter: "(1 2) (3 4 5)" has five values but two
  // parameters, of sizes 2 and 3. A hold count of -1 means all parameters. Holds and bounds switch
  // profiling off, and a hold of all parameters also overrides NOITER, whichever is written first.
  const Case cases[] = {
      {"parms (1) (2) (3);", 3, 3, 3, 0, 0, 0, 0, {1, 1, 1}},
      {"parms 1 2 3;", 3, 1, 3, 1, 0, 0, 0, {3}},
      {"parms (1 2 3);", 3, 1, 3, 1, 0, 0, 0, {3}},
      {"parms (1 2) (3 4 5);", 5, 2, 2, 0, 0, 0, 0, {2, 3}},
      {"parms 1 2 / noiter;", 2, 1, 2, 1, 0, 0, 1, {2}},
      {"parms 1 2 / noiter hold;", 2, 1, 2, 1, -1, 1, 0, {2}},
      {"parms 1 2 / hold=2;", 2, 1, 2, 1, 1, 1, 0, {2}},
      {"parms 1 2 / eqcons=1 2;", 2, 1, 2, 1, 2, 1, 0, {2}},
      {"parms 1 2 / hold=all;", 2, 1, 2, 1, -1, 1, 0, {2}},
      {"parms 1 2 / holdall noiter;", 2, 1, 2, 1, -1, 1, 0, {2}},
      {"parms 1 2 / lowerb=0 0;", 2, 1, 2, 1, 0, 1, 0, {2}},
      {"parms 1 2 / upperb=5 .;", 2, 1, 2, 1, 0, 1, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(run(withModel(c.statement), [&](QrvContext& ctx) {
                const ParmsSpec& p = *ctx.parms;
                EXPECT_EQ(p.nValues, c.nValues);
                EXPECT_EQ(p.nGroups, c.nGroups);
                EXPECT_EQ(p.nParms, c.nParms);
                EXPECT_EQ(p.singleGroup, c.singleGroup);
                EXPECT_EQ(p.nHold, c.nHold);
                EXPECT_EQ(ctx.noProfile, c.noProfile);
                EXPECT_EQ(ctx.noIter, c.noIter);
                // The sizes are read as an array of nGroups elements, without a leading count as
                // in the lists that countPrefixed reads.
                EXPECT_EQ(std::vector<double>(p.groupSizes, p.groupSizes + p.nGroups), c.sizes);
              }),
              0);
  }
  // Holding all parameters stores no numbers, so code that reads the list has to test for the
  // count -1 first and not loop over a null pointer.
  EXPECT_EQ(run(withModel("parms 1 2 / hold=all;"), [](QrvContext& ctx) { EXPECT_EQ(ctx.parms->holdList, nullptr); }), 0);
  // Bounds are matched to parameters by position. The missing value written for the first upper
  // bound is therefore stored and counted, which keeps the 4 on the second parameter.
  EXPECT_EQ(run(withModel("parms 1 2 / lowerb=0 1 upperb=. 4;"), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.nLowerB, 2);
              EXPECT_EQ(ctx.lowerB[1], 1);
              EXPECT_EQ(ctx.nUpperB, 2);
              EXPECT_TRUE(isMissing(ctx.upperB[0]));
            }),
            0);
}

// PARMS keeps the rounding each value was written to: the place value of its last digit, 0 for
// a value written without a decimal point; a TO range's values are given to the digits of its start
// and its BY step.
TEST_F(CovarianceStatements, ParmsKeepTheLastDigitOfEachValue) {
  EXPECT_EQ(run(withModel("parms (0.9991) (400 -20.0) (1.5e-5) (1 to 2 by 0.25) (.);"), [](QrvContext& ctx) {
              const ParmsSpec& p = *ctx.parms;
              ASSERT_NE(p.lastDigits, nullptr);
              // The ten entries follow the values as written: 0.9991 gives 1e-4, 400 gives 0,
              // -20.0 gives 0.1 because its trailing zero counts, and 1.5e-5 gives 1e-6. The range
              // expands to 1, 1.25, 1.5, 1.75 and 2, all with the 0.01 of the step, and the
              // missing value gives 0.
              const std::vector<double> expected = {1e-4, 0, 0.1, 1e-6, 0.01, 0.01, 0.01, 0.01, 0.01, 0};
              ASSERT_EQ(p.nValues, static_cast<int>(expected.size()));
              for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(p.lastDigits[i], expected[i]) << i;
            }),
            0);
}

// A HOLD= number names a parameter; 0, negative and fractional numbers are refused.
TEST_F(CovarianceStatements, ParmsHoldRefusesWhatNamesNoParameter) {
  // One bad number refuses the whole list, as in "2 -1", where 2 alone would be a valid parameter.
  // A missing value is refused as well.
  for (const char* s : {"parms 1 2 / hold=0;", "parms 1 2 / hold=2 -1;", "parms 1 2 / hold=1.5;", "parms 1 2 / hold=.;"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(run(withModel(s)), 2000);
    EXPECT_EQ(messages(), (Messages{"856/1311", "856/1500"}));
    // Only the first insert is compared. Using at makes the test fail with an exception, and not
    // read past the end, if there is no insert.
    EXPECT_EQ(inserts(856, 1311).at(0), "HOLD=");
  }
  EXPECT_EQ(run(withModel("parms 1; parms 2;")), 3000);
  EXPECT_EQ(messages(), Messages{"856/12"});
  EXPECT_EQ(inserts(856, 12), (std::vector<std::string>{"PARMS"}));
}

TEST_F(CovarianceStatements, ParmsDataWithoutTheByVariables) {
  // The data set lacks the BY variable a, which is worth a warning but does not drop the request:
  // the PARMSDATA= reference is still there. The second program has no BY statement and is silent.
  EXPECT_EQ(run("quorvel data=d; by a; class b; model y = b; parms 1 / parmsdata=parmsin;", [](QrvContext& ctx) {
              ASSERT_NE(ctx.parms->parmsData, nullptr);
              EXPECT_STREQ(ctx.parms->parmsData->member, "parmsin");
            }),
            4);  // the WARNING
  EXPECT_EQ(messages(), Messages{"856/758"});
  EXPECT_EQ(run("quorvel data=d; class b; model y = b; parms 1 / parmsdata=parmsin;"), 0);
  EXPECT_EQ(messages(), Messages{});
}

// NOPROFILE that the statements forced stays under METHOD=EMREML without RANDOM effects; BLUP
// forces it with or without a PARMS statement.
TEST_F(CovarianceStatements, ProfilingSwitch) {
  struct Case {
    const char* program;
    int noProfile;
  };
  // The rows differ from their neighbours by one statement or option. Under EMREML a plain model
  // leaves the switch at 0, while holds, bounds, BLUP= or a RANDOM statement turn it on. Without
  // METHOD=EMREML the same RANDOM statement leaves it at 0, and so does PARMS with nothing but a
  // value.
  const Case cases[] = {
      {"quorvel data=d method=emreml; class a; model y = a;", 0},
      {"quorvel data=d method=emreml noprofile; class a; model y = a;", 1},
      {"quorvel data=d method=emreml; class a; model y = a; parms 1 / hold=1;", 1},
      {"quorvel data=d method=emreml; class a; model y = a; parms 1 / holdall;", 1},
      {"quorvel data=d method=emreml; class a; model y = a; parms 1 / lowerb=0;", 1},
      {"quorvel data=d method=emreml blup=sol; class a; model y = a;", 1},
      {"quorvel data=d method=emreml; class a s t; model y = a; parms 1 / hold=1; repeated t / subject=s;", 1},
      {"quorvel data=d method=emreml; class a s; model y = a; random s;", 1},
      {"quorvel data=d; class a s; model y = a; random s;", 0},
      {"quorvel data=d blup=sol; class a; model y = a;", 1},
      {"quorvel data=d; class a; model y = a; parms 1;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program, [&](QrvContext& ctx) { EXPECT_EQ(ctx.noProfile, c.noProfile); }), 0);
  }
}

TEST_F(CovarianceStatements, CovarianceKindAndDdfmDefault) {
  EXPECT_EQ(run(withModel(""), [](QrvContext& ctx) {
              EXPECT_EQ(ctx.covKind, 0);
              EXPECT_EQ(ctx.ddfm, 2);
            }),
            0);
  // The explicit DDFM=NONE is kept as 3 although a RANDOM statement is present, and the covariance
  // kind is still worked out from the statements.
  EXPECT_EQ(run("quorvel data=d; class a s; model y = a / ddfm=none; random s;", [](QrvContext& ctx) {
              EXPECT_EQ(ctx.covKind, 2);
              EXPECT_EQ(ctx.ddfm, 3);
            }),
            0);
}

TEST_F(CovarianceStatements, TestStatementsMatchModelEffects) {
  EXPECT_EQ(run(withModel("test a / e chisq df=4; test intercept x a / e3 htype=3;"), [](QrvContext& ctx) {
              ASSERT_EQ(ctx.nTest, 2);
              const TestSpec& t0 = ctx.tests[0];
              EXPECT_EQ(t0.nEffects, 1);
              // Effects are stored as positions in the MODEL, where the intercept is 0, a is 1 and
              // x is 2.
              EXPECT_EQ(t0.modelEffects[0], 1);
              EXPECT_EQ(t0.printCoef, 1);
              EXPECT_EQ(t0.chisq, 1);
              EXPECT_EQ(t0.df, 4);
              // No type was requested, so the type 3 test is the one that is on.
              EXPECT_EQ(t0.htype3, 1);
              EXPECT_EQ(t0.htype1, 0);
              const TestSpec& t1 = ctx.tests[1];
              ASSERT_EQ(t1.nEffects, 3);
              // The order is that of the TEST statement, "intercept x a", and not that of the
              // model, which gives 0, 2, 1.
              EXPECT_EQ(std::vector<int>(t1.modelEffects, t1.modelEffects + 3), (std::vector<int>{0, 2, 1}));
              EXPECT_EQ(t1.printCoef, 1);
              // DF= was not written. It shows as a missing value, so that it cannot be taken for a
              // number the user gave.
              EXPECT_TRUE(isMissing(t1.df));
            }),
            0);
  // NOINT removes the intercept from the model, so the name has nothing to match and the step ends
  // with 3000.
  EXPECT_EQ(run("quorvel data=d; class a; model y = a / noint; test intercept;"), 3000);
  EXPECT_EQ(messages(), Messages{"174/2"});
  EXPECT_EQ(inserts(174, 2), (std::vector<std::string>{"TEST"}));
}

}  // namespace
}  // namespace qrv::stmttest
