// The procedure, MODEL, NLOPTIONS and PERFORMANCE statements and the statement pass, from
// statement texts through the real parser to context fields, messages and step codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "levelize/design.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/effect_parser.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv {
namespace {

using stmttest::Msg;
using stmttest::StatementPass;

std::string text(const char* s) { return s ? std::string(s) : std::string("<null>"); }

// Statement texts -> step code, the messages written, and the fields they set.
struct Case {
  const char* program;
  int code;                  // the step code
  int rc;                    // the context's return code
  std::vector<Msg> msgs;     // catalog messages, in order
  std::function<void(const QrvContext&)> fields;
};

TEST_F(StatementPass, StatementTextsGiveFieldsMessagesAndCodes) {
  const std::vector<Case> cases = {
      // NOPRINT clears NLPRINT and ITDETAILS and sets NOITPRINT.
      {"quorvel data=d noprint nlprint itdetails; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.noPrint, 1);
         EXPECT_EQ(c.nlPrint, 0);
         EXPECT_EQ(c.itDetails, 0);
         EXPECT_EQ(c.noItPrint, 1);
       }},
      // NLPRINT alone keeps itself, sets NOITPRINT and clears ITDETAILS.
      {"quorvel data=d nlprint itdetails; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.nlPrint, 1);
         EXPECT_EQ(c.itDetails, 0);
         EXPECT_EQ(c.noItPrint, 1);
       }},
      // BLUP with ITPRINT=0 leaves NLPRINT in force; the default ITPRINT 10 clears it instead.
      {"quorvel data=d nlprint itdetails blup(itprint=0)=work.sol; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.blup, 1);
         EXPECT_EQ(c.nlPrint, 1);
         EXPECT_EQ(c.noItPrint, 1);
         EXPECT_EQ(c.itDetails, 0);
         EXPECT_EQ(c.blupItPrint, 0);
         ASSERT_NE(c.blupData, nullptr);
         EXPECT_STREQ(c.blupData->member, "sol");
       }},
      {"quorvel data=d nlprint itdetails blup(method=iod maxiter=7 tol=1e-6)=work.sol; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.nlPrint, 0);
         EXPECT_EQ(c.noItPrint, 0);
         EXPECT_EQ(c.itDetails, 1);
         EXPECT_EQ(c.blupItPrint, 10);
         EXPECT_EQ(c.blupMethod, 3);
         EXPECT_EQ(c.blupMaxIter, 7);
         EXPECT_EQ(c.blupTol, 1e-6);
       }},
      // Tolerances are floored at 1.110223024625157e-16; defaults when absent.
      {"quorvel data=d singular=1e-20 singchol=0.5; model y = a / zeta=0;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.singular, 1.110223024625157e-16);
         EXPECT_EQ(c.singChol, 0.5);
         EXPECT_EQ(c.singRes, 1.110223024625157e-12);
         EXPECT_EQ(c.zeta, 1.110223024625157e-16);
       }},
      // Defaults of the procedure statement.
      {"quorvel data=d; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.order, 2);
         EXPECT_EQ(c.ic, 3);
         EXPECT_EQ(c.method, 1);
         EXPECT_EQ(c.nameLen, 20);
         EXPECT_EQ(c.noClPrint, 2147483647);
         EXPECT_EQ(c.maxClPrint, 20);
         EXPECT_EQ(c.nlMaxIter, -1);
         EXPECT_EQ(c.truncate, -1);
         EXPECT_EQ(c.emXConv, 1e-6);
         EXPECT_EQ(c.emMaxIter, 200);
         EXPECT_EQ(c.singChol, 1.110223024625157e-10);
         EXPECT_EQ(c.alpha, 0.05);
         EXPECT_EQ(c.cl, 0);
         EXPECT_EQ(c.ddfm, 2);  // unset, then RESIDUAL by the post-parse set-up
         EXPECT_EQ(c.nlTechnique, -1);
         EXPECT_EQ(c.perform, nullptr);
         EXPECT_EQ(c.blup, 0);
         EXPECT_EQ(c.hasWeight, 0);
         EXPECT_EQ(c.noClassInModel, 1);
       }},
      // Options read into the context.
      {"quorvel data=d order=data ic=pq method=emreml(maxiter=50 xconv=1e-4 absfconv=2) noclprint=3 "
       "maxclprint=7 logNote ranks nofit noprofile noinfo mmeq simple sparsity hessfidi dud namelen=40; "
       "class a b / truncate=4; id s t; weight w; model y = a x / noint solution ddfm=none;",
       0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.order, 1);
         EXPECT_EQ(c.ic, 2);
         EXPECT_EQ(c.method, 3);
         EXPECT_EQ(c.emMaxIter, 50);
         EXPECT_EQ(c.emXConv, 1e-4);
         EXPECT_EQ(c.emAbsFConv, 2);
         EXPECT_EQ(c.noClPrint, 3);
         EXPECT_EQ(c.maxClPrint, 7);
         EXPECT_EQ(c.logNote + c.ranks + c.noFit + c.noProfile + c.noInfo + c.hessFiDi + c.dud, 7);
         EXPECT_EQ(c.printFlags.mmeq + c.printFlags.simple + c.printFlags.sparsity, 3);
         EXPECT_EQ(c.nameLen, 40);
         EXPECT_EQ(c.nClass, 2);
         EXPECT_EQ(c.truncate, 4);
         EXPECT_EQ(c.nId, 2);
         EXPECT_EQ(c.hasWeight, 1);
         EXPECT_EQ(c.noInt, 1);
         EXPECT_EQ(c.printFlags.solution, 1);
         EXPECT_EQ(c.ddfm, 3);
         EXPECT_EQ(c.noClassInModel, 0);
       }},
      // BY keeps its DESCENDING flags; CLASS TRUNCATE without a value is 0.
      {"quorvel data=d; by descending s t; class a / truncate; model y = a;", 0, 0, {},
       [](const QrvContext& c) {
         ASSERT_EQ(c.nBy, 2);
         EXPECT_EQ(c.byVars[0], kByDescendingFlag | 7);
         EXPECT_EQ(c.byVars[1], 8);
         EXPECT_EQ(c.truncate, 0);
         EXPECT_EQ(c.levRun.design->levelWidth, 0);
         EXPECT_EQ(c.nId, 0);
         EXPECT_EQ(c.idVars, nullptr);
       }},
      // A MODEL design that cannot be built ends the step with 1012; one with a constructed effect
      // is built, and the model uses it.
      {"quorvel data=d; class a b; effect e = collection(a c); model y = e;", 1012, 0, {}, {}},
      {"quorvel data=d; class a b; effect e = collection(a b); model y = e;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.levRun.design->nEft, 1);
         EXPECT_EQ(c.modelUsesEft, 1);
       }},
      // MODEL DDF= with values that are not positive: those become missing (the default), each
      // with a warning and its place.
      {"quorvel data=d; model y = a / ddf=-1 3 . -0.5 0;", 4, 4, {{856, 759}, {856, 1500}, {856, 759}, {856, 1500}, {856, 759}, {856, 1500}},
       [](const QrvContext& c) {
         ASSERT_EQ(c.nDdf, 5);
         EXPECT_TRUE(isMissing(c.ddfValues[0]));
         EXPECT_EQ(c.ddfValues[1], 3);
         EXPECT_TRUE(isMissing(c.ddfValues[2]));
         EXPECT_TRUE(isMissing(c.ddfValues[3]));
         EXPECT_TRUE(isMissing(c.ddfValues[4]));
       }},
      // MODEL ALPHA=: CL and the solution table on; a value outside (0, 1) is replaced with a warning.
      {"quorvel data=d; model y = a / alpha=0.1;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.alpha, 0.1);
         EXPECT_EQ(c.cl, 1);
         EXPECT_EQ(c.printFlags.solution, 1);
       }},
      {"quorvel data=d; model y = a / alpha=0;", 4, 4, {{856, 757}, {856, 1500}},
       [](const QrvContext& c) {
         EXPECT_EQ(c.alpha, 0.05);
         EXPECT_EQ(c.cl, 1);
         EXPECT_EQ(c.printFlags.solution, 1);
       }},
      {"quorvel data=d; model y = a / cl;", 0, 0, {},
       [](const QrvContext& c) { EXPECT_EQ(c.printFlags.solution, 1); }},
      // Accepted NLOPTIONS techniques keep their codes; the node goes to the optimizer.
      {"quorvel data=d; model y = a; nloptions tech=nrridg maxiter=5;", 0, 0, {},
       [](const QrvContext& c) {
         EXPECT_EQ(c.nlTechnique, 4);
         EXPECT_EQ(c.bookkeeping.nNlOptions, 1);
         EXPECT_NE(c.bookkeeping.nlOptionsNode, nullptr);
       }},
      // PERFORMANCE switches and the parse time.
      {"quorvel data=d; model y = a; performance details threadlevelize levelizeonly;", 0, 0, {},
       [](const QrvContext& c) {
         ASSERT_NE(c.perform, nullptr);
         EXPECT_EQ(c.perform->details + c.perform->threadLevelize + c.perform->levelizeOnly, 3);
         EXPECT_GE(c.perform->secParse, 0.0);
       }},
      // Failures.
      {"quorvel data=d;", 2000, 0, {{856, 4}}, {}},
      // CLASS, BY, ID and WEIGHT write into the procedure statement's block, but the step has them:
      // what it lacks is the MODEL statement.
      {"quorvel data=d; class a; weight w;", 3000, 0, {{856, 2}}, {}},
      {"quorvel data=d; by a;", 3000, 0, {{856, 2}}, {}},
      {"quorvel data=d; class a; performance;", 3000, 0, {{856, 2}}, {}},
      {"quorvel data=d; model y = a; model y = b;", 3000, 0, {{856, 12}}, {}},
      {"quorvel data=d; model y = a; nloptions; nloptions;", 3000, 0, {{856, 12}}, {}},
      {"quorvel data=d; model y = a; performance; performance details;", 3000, 0, {{856, 12}}, {}},
      {"quorvel data=d; class a; random a; model y = a;", 2000, 0, {{856, 125}, {856, 1500}}, {}},
      {"quorvel data=d; class a; lsmeans a; model y = a;", 2000, 0, {{856, 125}, {856, 1500}}, {}},
      {"quorvel data=d; contrast 'c' a 1 -1; model y = a;", 2000, 0, {{856, 125}, {856, 1500}}, {}},
      {"quorvel data=d; model c = a;", 2000, 0, {{856, 5}}, {}},
      {"quorvel data=d; weight cy; model y = a;", 2000, 0, {{856, 15}}, {}},
      {"quorvel data=d blup(maxiter=1e16)=work.sol; model y = a;", 2000, 0, {{856, 85}, {856, 1500}}, {}},
      // The BLUP sub-options are read before the missing data set is reported.
      {"quorvel data=d blup(maxiter=1e16); model y = a;", 2000, 0, {{856, 85}, {856, 1500}}, {}},
      {"quorvel data=d blup; model y = a;", 4, 4, {{856, 127}},
       [](const QrvContext& c) {
         EXPECT_EQ(c.blup, 1);
         EXPECT_EQ(c.blupData, nullptr);
         EXPECT_EQ(c.nlPrint, 0);
       }},
      // A syntax error ends the step with the parser's status before any routine runs.
      {"quorvel data=d; model y = a / nosuchoption;", 2000, 0, {},
       [](const QrvContext& c) { EXPECT_EQ(c.dataSet, nullptr); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    int code = run(k.program, [&](QrvContext& c) {
      if (k.fields) k.fields(c);
    });
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(ctx_.rc, k.rc);
    std::vector<Msg> got;
    for (const Msg& m : messages())
      if (m.catalog == 856) got.push_back(m);
    EXPECT_EQ(got, k.msgs);
  }
}

// A statement whose ";" is missing: the next statement's keyword is read as an effect name, and the
// effect-list parser's message has no place; the parser adds the place and the likely cause.
TEST_F(StatementPass, AMissingSemicolonBeforeAStatementIsPointedAt) {
  EXPECT_EQ(run("quorvel data=d; class a;\nmodel y = a\nrandom a;"), 2000);
  EXPECT_EQ(messages(), (std::vector<Msg>{{174, 6}, {901, 21}, {901, 22}}));
  EXPECT_EQ(log_.find(901, 21).inserts, (std::vector<std::string>{"MODEL", "random", "3", "1"}));
  EXPECT_EQ(log_.find(901, 22).inserts, (std::vector<std::string>{"random", "3", "1"}));
}

TEST_F(StatementPass, MessageInsertsNameTheStatementAndValue) {
  EXPECT_EQ(run("quorvel data=d; class a; random a; model y = a;"), 2000);
  EXPECT_EQ(log_.find(856, 125).inserts, std::vector<std::string>{"RANDOM"});
  EXPECT_EQ(run("quorvel data=d; model y = a; model y = b;"), 3000);
  EXPECT_EQ(log_.find(856, 12).inserts, std::vector<std::string>{"MODEL"});
  EXPECT_EQ(run("quorvel data=d; model c = a;"), 2000);
  EXPECT_EQ(log_.find(856, 5).inserts, std::vector<std::string>{"c"});
  EXPECT_EQ(run("quorvel data=d; weight cy; model y = a;"), 2000);
  EXPECT_EQ(log_.find(856, 15).inserts, (std::vector<std::string>{"WEIGHT", "cy"}));
  EXPECT_EQ(run("quorvel data=d blup(maxiter=1e16)=work.sol; model y = a;"), 2000);
  EXPECT_EQ(log_.find(856, 85).inserts, std::vector<std::string>{"9007199254740992"});
  EXPECT_EQ(run("quorvel data=d; model y = a / alpha=1;"), 4);  // the WARNING
  EXPECT_EQ(log_.find(856, 757).inserts, std::vector<std::string>{"MODEL"});
}

TEST_F(StatementPass, RefusedAndAcceptedTechniques) {
  const std::vector<std::pair<const char*, int>> accepted = {
      {"none", 1}, {"trureg", 2}, {"newrap", 3}, {"nrridg", 4}, {"dbldog", 9},
      {"quanew", 10}, {"congra", 13}, {"nmsimp", 14}, {"qn", 10}, {"nra", 3}};
  for (auto [name, code] : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(std::string("quorvel data=d; model y = a; nloptions technique=") + name + ";"), 0);
    EXPECT_EQ(ctx_.nlTechnique, code);
    EXPECT_FALSE(log_.has(856, 900));
  }
  for (const char* name : {"oldrap", "levmar", "marquardt", "hyquan", "nmsim2", "quadas", "licomp", "vmcwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(std::string("quorvel data=d; model y = a; nloptions tech=") + name + ";"), 3000);
    EXPECT_EQ(log_.count(856, 900), 1);
  }
}

TEST_F(StatementPass, StepsWithoutStatementsOrWithoutData) {
  // No statement at all: the step ends with 0 before any statement routine runs.
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(ctx_.dataSet, nullptr);
  EXPECT_TRUE(messages().empty());
  // No DATA= and no data set created before (the parser cannot look up a MODEL's variables then).
  EXPECT_EQ(run("quorvel;"), 1008);
  EXPECT_EQ(messages(), (std::vector<Msg>{{856, 1}}));
}

TEST_F(StatementPass, ModelDesignResponsesAndStatistics) {
  int code = run("quorvel data=d order=freq; class a b; weight w; model y = a x b*x;", [](QrvContext& c) {
    ASSERT_EQ(c.levRun.nResponse, 1);
    EXPECT_EQ(c.levRun.responses[0].var->nameView(), "y");
    ASSERT_NE(c.levRun.weights, nullptr);
    EXPECT_EQ(c.levRun.weights->var->nameView(), "w");
    ASSERT_NE(c.levRun.data, nullptr);
    EXPECT_EQ(c.levRun.data->dataSet, c.dataSet);
    const LevContext* d = c.levRun.design;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->nClass, 2);
    EXPECT_EQ(d->nCont, 1);
    ASSERT_EQ(d->nEffects, 4);  // the intercept first
    EXPECT_STREQ(d->effects[0].name, "Intercept");
    EXPECT_EQ(d->orderLetter, 'F');
    EXPECT_TRUE(d->flags.noStandardize);
    EXPECT_TRUE(d->flags.noNames);  // no BLUP= data set
    EXPECT_EQ(d->levelWidth, -1);
    EXPECT_NE(c.varStats, nullptr);  // x and the weight
    EXPECT_NE(c.responseValues, nullptr);
    EXPECT_EQ(c.maxClassWidth, 12);  // unformatted numbers show 12 wide
    EXPECT_EQ(c.usesEft, 0);
    EXPECT_EQ(c.bookkeeping.procNode, currentParseArea()->firstStmt);
  });
  EXPECT_EQ(code, 0);
  code = run("quorvel data=d blup=work.sol; class a; model y = a;", [](QrvContext& c) {
    EXPECT_FALSE(c.levRun.design->flags.noNames);
    EXPECT_EQ(c.varStats, nullptr);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StatementPass, ClassReferenceLevels) {
  auto refs = [&](const char* program) {
    std::vector<std::string> out;
    EXPECT_EQ(run(program, [&](QrvContext& c) {
      const LevContext* d = c.levRun.design;
      for (int i = 0; i < d->nClass; ++i) {
        const ClassVarRec& v = d->classVars[i];
        out.push_back(v.refIndex == kRefFirst ? "FIRST" : v.refIndex == kRefLast ? "LAST"
                      : v.refIndex == kRefQuoted ? "'" + text(v.refText) + "'" : std::to_string(v.refIndex));
      }
    }), 0);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(refs("quorvel data=d; class a b c (ref='x') / ref=last; model y = a;"), (V{"LAST", "LAST", "'x'"}));
  EXPECT_EQ(refs("quorvel data=d; class a (ref=first) b c / ref=first ref=last; model y = a;"),
            (V{"FIRST", "LAST", "LAST"}));
  EXPECT_EQ(refs("quorvel data=d; class a / ref=first; model y = a;"), (V{"FIRST"}));
  // Quoted levels are taken in order, left-justified.
  EXPECT_EQ(refs("quorvel data=d; class a (ref=' 2') b (ref=first) c (ref='q'); model y = a;"),
            (V{"'2 '", "FIRST", "'q'"}));
  // A range takes one quoted level for all its variables; nothing is read past the levels given.
  EXPECT_EQ(refs("quorvel data=d; class v1-v3 (ref='2'); model y = v1;"), (V{"'2'", "'2'", "'2'"}));
  EXPECT_EQ(refs("quorvel data=d; class v1-v2 (ref='x') a (ref='y'); model y = v1;"), (V{"'x'", "'x'", "'y'"}));
}

TEST_F(StatementPass, NameLengthOfEffects) {
  auto names = [&](const char* program) {
    std::vector<std::string> out;
    EXPECT_EQ(run(program, [&](QrvContext&) {
      StmtNode* model = nullptr;
      FindStmt("MODEL", &model);
      const OptionSlot* s = model->slot(5);
      for (int i = 0; i < s->count(); ++i) out.emplace_back(static_cast<ParsedEffect**>(s->items)[i]->name);
    }), 0);
    return out;
  };
  const std::string full = "longvariablename_one*longvariablename_two";
  EXPECT_EQ(names("quorvel data=d namelen=200; model y = longvariablename_one*longvariablename_two;"),
            std::vector<std::string>{full});
  EXPECT_EQ(ctx_.nameLen, 200);
  std::vector<std::string> cut = names("quorvel data=d; model y = longvariablename_one*longvariablename_two;");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(cut[0].size(), 20u);
  EXPECT_NE(cut[0], full);
}

TEST_F(StatementPass, ACallbackEndsTheStepWithTheRecordedParseStatus) {
  for (int status : {1012, 2000}) {
    for (auto* callback : {&QrvBeforeRoutine, &QrvAfterRoutine}) {
      int code = runStep([&] {
        xinit();
        currentParseArea()->parseStatus = static_cast<std::int16_t>(status);
        callback();
      });
      EXPECT_EQ(code, status);
    }
  }
}

TEST_F(StatementPass, SortedSubjectLists) {
  auto sorted = [&](const char* options, std::vector<int> before = {}) {
    std::vector<int> out;
    std::string program = std::string("quorvel data=d; class s t; model y = x; repeated t / subject=s ") + options + ";";
    int code = run(program, {}, [&](QrvContext&) {
      StmtNode* node = nullptr;
      FindStmt("REPEATED", &node);
      std::int32_t* list = nullptr;
      if (!before.empty()) {
        list = poolArray<std::int32_t>(stepPool(), before.size() + 1);
        list[0] = static_cast<int>(before.size());
        std::copy(before.begin(), before.end(), list + 1);
      }
      QrvSortList(node, 5, &list);
      out.assign(list, list + list[0] + 1);
    });
    EXPECT_EQ(code, 0);
    return out;
  };
  using V = std::vector<int>;
  EXPECT_EQ(sorted("r=3 1 3"), (V{3, 0, 2, 2}));
  EXPECT_EQ(sorted("r"), (V{1, 0}));
  EXPECT_EQ(sorted("r=2 5", {0, 3}), (V{4, 0, 1, 3, 4}));
  EXPECT_EQ(sorted("r", {2}), (V{2, 0, 2}));
  EXPECT_EQ(sorted("r=3e12"), (V{1, 2147483646}));
  // Positions before the first subject or between subjects are refused.
  for (const char* bad : {"r=0", "r=2 -1", "r=1.5", "r=."}) {
    SCOPED_TRACE(bad);
    int code = run(std::string("quorvel data=d; class s t; model y = x; repeated t / subject=s ") + bad + ";", {},
                   [](QrvContext&) {
                     StmtNode* node = nullptr;
                     FindStmt("REPEATED", &node);
                     std::int32_t* list = nullptr;
                     QrvSortList(node, 5, &list);
                   });
    EXPECT_EQ(code, 3000);
    EXPECT_EQ(log_.find(856, 26).inserts.at(0), "REPEATED");
  }
}

}  // namespace
}  // namespace qrv
