// Statement texts through the parser, the statement routines and levelization: BY groups, option
// values at their limits, repeated variables, the random part of CONTRAST and ESTIMATE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "platform/pools.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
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

}  // namespace
}  // namespace qrv
