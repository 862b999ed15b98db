// Statement texts through the parser, the statement routines and levelization: BY groups, option
// values at their limits, repeated variables, the random part of CONTRAST and ESTIMATE.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/statement_pipeline.h"
#include "levelize/levelize.h"
#include "platform/pools.h"
#include "shell/effect_parser.h"
#include "runtime/missing_value.h"
#include "shell/requests.h"
#include "shell/stmt_internal.h"
#include "tests/shell/stmt_b_support.h"

namespace qrv {
namespace {

using stmttest::RequestPass;

class StatementReview : public RequestPass {
 protected:
  // The levels of the MODEL design's first CLASS variable in each BY group the data set makes.
  static std::vector<std::vector<std::string>> levelsPerGroup(QrvContext& ctx) {
    std::vector<std::vector<std::string>> groups;
    LevRunContext* run = &ctx.levRun;
    xytexit([run] { zlevtrm(run, -1); });
    while (xbynext(ctx.dataSet)) {
      if (!groups.empty()) zlevtrm(run, -17);
      run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      EXPECT_EQ(zlevrgi(run), kLevOk);
      const ClassVarRec& c = run->design->classVars[0];
      std::vector<std::string> levels;
      for (int k = 0; k < c.nLevels; ++k) {
        std::string text(c.levels[k], static_cast<std::size_t>(c.width));
        levels.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
      }
      groups.push_back(levels);
    }
    return groups;
  }
};

TEST_F(StatementReview, ByStatementMakesTheGroupsThatAreLevelized) {
  writeFile("byd.csv", "g,a,y\n3,p,1\n3,q,2\n2,q,3\n1,p,4\n1,r,5\n");
  writeFile("byn.csv", "g,a,y\n1,p,1\n2,q,2\n2,r,3\n1,s,4\n");
  struct Case {
    const char* program;
    std::vector<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"quorvel data=byd; by descending g; class a; model y = a;", {{"p", "q"}, {"q"}, {"p", "r"}}},
      {"quorvel data=byn; by g notsorted; class a; model y = a;", {{"p"}, {"q", "r"}, {"s"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> groups;
    EXPECT_EQ(StatementPass::run(c.program, {}, [&](QrvContext& ctx) { groups = levelsPerGroup(ctx); }), 0)
        << c.program;
    EXPECT_EQ(groups, c.groups) << c.program;
  }
  // Without DESCENDING the data are out of BY order: the step ends when the groups are read.
  EXPECT_EQ(StatementPass::run("quorvel data=byd; by g; class a; model y = a;", {},
                               [&](QrvContext& ctx) { levelsPerGroup(ctx); }),
            1008);
}

// Values at and beyond the ends of what an option can mean: clamped where the meaning stays,
// refused with the option's own message where it does not; never an undefined conversion.
TEST_F(StatementReview, HugeOptionValuesAreClampedOrRefused) {
  struct Case {
    const char* statements;
    int code;
    const char* message;  // "catalog/number" or ""
  };
  const Case refused[] = {
      {"quorvel data=d; class a / truncate=1e12; model y = a;", 2000, ""},
      {"quorvel data=d; class a / truncate=200000000; model y = a;", 2000, ""},
      {"quorvel data=d; class a / truncate=2147483648; model y = a;", 2000, ""},
      {"quorvel data=d; class a b; model y = a; random b / type=toep(4294967297);", 3000, "856/16"},
      {"quorvel data=d; class a b; model y = a; random b / type=ar(4294967297);", 3000, "856/20"},
      {"quorvel data=d; class a b; model y = a; repeated b / type=ar(2147483648) subject=a;", 3000, "856/20"},
      {"quorvel data=d; class a; model y = a; estimate 'e' a 1e309;", 2000, ""},
      {"quorvel data=d; class a; model y = a / ddf=1e309;", 2000, ""},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(run(c.statements), c.code) << c.statements;
    if (*c.message) {
      // The refusal is followed by the place of the value.
      EXPECT_EQ(messages(), (std::vector<std::string>{c.message, "856/1500"})) << c.statements;
    }
  }
  // The number and the option are named: the value out of range, or the place of the number.
  run("quorvel data=d; class a / truncate=1e12; model y = a;");
  EXPECT_EQ(log_.find(901, 3).inserts.at(1), "TRUNCATE");
  run("quorvel data=d; class a; model y = a / ddf=1e309;");
  EXPECT_EQ(log_.find(901, 17).inserts, (std::vector<std::string>{"1", "44"}));

  QrvContext got;
  std::vector<double> ddf;
  EXPECT_EQ(run("quorvel data=d maxclprint=1e30 noclprint=1e30 method=emreml(maxiter=1e300) "
                "blup(itprint=1e300 maxiter=.)=b; class a / truncate=32767; model y = a / ddf=1e-400;",
                [&](QrvContext& ctx) {
                  got = ctx;
                  ddf.assign(ctx.ddfValues, ctx.ddfValues + ctx.nDdf);
                }),
            4);
  EXPECT_EQ(got.maxClPrint, 2147483647);
  EXPECT_EQ(got.noClPrint, 2147483647);
  EXPECT_EQ(got.emMaxIter, 9007199254740992);
  EXPECT_EQ(got.blupItPrint, 9007199254740992);
  EXPECT_EQ(got.blupMaxIter, -1);
  EXPECT_EQ(got.truncate, 32767);
  // DDF=1e-400 reads as 0, which is no number of degrees of freedom: the default, with a warning.
  ASSERT_EQ(ddf.size(), 1u);
  EXPECT_TRUE(isMissing(ddf[0]));
  EXPECT_EQ(log_.find(856, 759).inserts.at(1), "DDF");
}

TEST_F(StatementReview, OneWeightVariable) {
  for (const char* program : {"quorvel data=d; class a; weight x y; model y = a;",
                              "quorvel data=d; class a; weight x; weight y; model y = a;"}) {
    EXPECT_EQ(run(program), 2000) << program;
    EXPECT_EQ(messages(), std::vector<std::string>{"856/1331"}) << program;
    EXPECT_EQ(inserts(856, 1331), std::vector<std::string>{"2"}) << program;
  }
  bool weighted = false;
  EXPECT_EQ(run("quorvel data=d; class a; weight x; model y = a;", [&](QrvContext& ctx) { weighted = ctx.hasWeight; }), 0);
  EXPECT_TRUE(weighted);
}

// The part after "|" names effects of RANDOM statements and adds nothing to the MODEL: no
// variable joins the MODEL's lists, no effect joins its chain.
TEST_F(StatementReview, RandomPartOfContrastAndEstimateLeavesTheModelAlone) {
  const std::string head = "quorvel data=d; class a b; model y = a; random b; ";
  struct Seen {
    int modelVariables = -1, designCont = -1, contrastValid = -1, estimateValid = -1;
  };
  auto look = [](Seen& seen) {
    return [&seen](QrvContext& ctx) {
      seen.modelVariables = ctx.bookkeeping.procNode->slot(1)->count();
      seen.designCont = ctx.levRun.design->nCont;
      seen.contrastValid = ctx.contrasts ? ctx.contrasts->entries[0].valid : 0;
      seen.estimateValid = ctx.estimates ? ctx.estimates->entries[0].valid : 0;
    };
  };
  Seen named;
  EXPECT_EQ(run(head + "contrast 'c' a 1 -1 | b 1 -1; estimate 'e' a 1 | b 1 0 (divisor=2);", look(named)), 0);
  EXPECT_EQ(named.contrastValid, 1);
  EXPECT_EQ(named.estimateValid, 1);
  EXPECT_EQ(named.modelVariables, 0);

  // A continuous x after "|" is no RANDOM effect: refused, and x is no MODEL variable.
  Seen other;
  EXPECT_EQ(run(head + "contrast 'c' a 1 -1 | x 1; estimate 'e' a 1 | b*a 1;", look(other)), 4);
  EXPECT_EQ(messages(), (std::vector<std::string>{"856/1332", "856/1332"}));
  EXPECT_EQ(inserts(856, 1332), (std::vector<std::string>{"CONTRAST", "x"}));
  EXPECT_EQ(other.modelVariables, 0);
  EXPECT_EQ(other.designCont, 0);
  EXPECT_EQ(other.contrastValid, 0);
  EXPECT_EQ(other.estimateValid, 0);

  // b after "|" does not make b a MODEL effect for TEST and LSMEANS.
  for (const char* later : {"test b;", "lsmeans b;"}) {
    EXPECT_EQ(run(head + "contrast 'c' a 1 -1 | b 1 -1; " + later), 2000) << later;
    EXPECT_EQ(messages(), std::vector<std::string>{"174/2"}) << later;
  }
}

// The bar expansion keeps its order and results, and refuses an item that grows past its limit.
TEST_F(StatementReview, BarExpansionIsBounded) {
  std::string header = "y", row = "1";
  for (int k = 1; k <= 17; ++k) {
    header += ",v" + std::to_string(k);
    row += "," + std::to_string(k);
  }
  writeFile("wide.csv", header + "\n" + row + "\n");
  auto bars = [](int n) {
    std::string s = "v1";
    for (int k = 2; k <= n; ++k) s += "|v" + std::to_string(k);
    return s;
  };
  std::vector<std::string> names;
  auto modelNames = [&](QrvContext& ctx) {
    std::int32_t n = 0;
    auto* effects = stmt::list<ParsedEffect*>(ctx.bookkeeping.procNode->next, 5, &n);
    names.clear();
    for (int i = 0; i < n; ++i) names.emplace_back(effects[i]->name, static_cast<std::size_t>(effects[i]->nameLen));
  };
  // Repeats of the item, in any spelling, add nothing.
  EXPECT_EQ(StatementPass::run("quorvel data=wide; model y = v1|v2|v3 v3*v1 v2|v1;", modelNames), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"v1", "v2", "v1*v2", "v3", "v1*v3", "v2*v3", "v1*v2*v3"}));

  EXPECT_EQ(StatementPass::run("quorvel data=wide; model y = " + bars(17) + " @2;", modelNames), 0);
  EXPECT_EQ(names.size(), 17u + 136u);
  EXPECT_EQ(names.back(), "v16*v17");

  EXPECT_EQ(StatementPass::run("quorvel data=wide; model y = " + bars(17) + ";"), 2000);
  EXPECT_EQ(log_.count(174, 120), 1);
  EXPECT_EQ(log_.find(174, 120).inserts, std::vector<std::string>{std::to_string(kMaxBarEffects)});
}

TEST_F(StatementReview, ClassVariableListedTwiceIsOneClassVariable) {
  std::vector<std::int32_t> refs;
  int nClass = 0, designClass = 0;
  EXPECT_EQ(run("quorvel data=d; class a b a(ref=first) / ref=last; class b; model y = a*b;",
                [&](QrvContext& ctx) {
                  nClass = ctx.nClass;
                  designClass = ctx.levRun.design->nClass;
                  for (int i = 0; i < designClass; ++i) refs.push_back(ctx.levRun.design->classVars[i].refIndex);
                }),
            0);
  EXPECT_EQ(nClass, 2);
  EXPECT_EQ(designClass, 2);
  EXPECT_EQ(refs, (std::vector<std::int32_t>{kRefFirst, kRefLast}));
  ASSERT_EQ(log_.count(901, 18), 2);
  EXPECT_EQ(log_.find(901, 18).inserts, std::vector<std::string>{"a"});
}

// Every input the statements fuzz target keeps (seeds and the regressions of what it found) ends
// its step cleanly through the statement routines and the levelization of every BY group.
TEST(StatementPipeline, FuzzCorpusEndsCleanly) {
  const std::filesystem::path corpus = std::filesystem::path(QRV_SOURCE_DIR) / "fuzz/corpus/statements";
  struct Expect {
    const char* file;
    int code;
  };
  // seed-options.txt gives DDF=1e-400, which reads as 0: the default is used with a warning.
  const Expect expected[] = {{"seed-random-part.txt", 0},         {"seed-options.txt", 4},
                             {"regress-bar-repeats.txt", 4}, {"regress-truncate-width.txt", 2000},
                             {"regress-huge-numbers.txt", 2000},  {"regress-weight-random-part.txt", 2000}};
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), {});
    const int code = fuzzing::runStatementPipeline(program);
    for (const Expect& e : expected)
      if (entry.path().filename() == e.file) {
        EXPECT_EQ(code, e.code) << e.file;
      }
  }
  EXPECT_EQ(files, std::size(expected));
  setDataDirectory(".");
}

}  // namespace
}  // namespace qrv
