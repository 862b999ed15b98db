// TEST statements: Type 3 tests of MODEL effects.
#include <string_view>

#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

constexpr int kSlotEffects = 1, kSlotDf = 2;
constexpr int kBitE = 1, kBitE3 = 2, kBitChisq = 3;

// The name alone does not decide: the crossed, nested and continuous counts must be zero as well,
// and the comparison is case-sensitive.
bool isIntercept(const ParsedEffect* e) {
  return e->nCrossed == 0 && e->nNested == 0 && e->nCont == 0 && e->name &&
         std::string_view(e->name, static_cast<std::size_t>(e->nameLen)) == "Intercept";
}

}  // namespace

// Turns each TEST statement into one TestSpec, in statement order. With no such statement
// ctx->tests is left untouched, and QrvYDLTables calls its tests routine only when that pointer is
// set.
int ParseTest(QrvContext* ctx) {
  const StmtList nodes = statementNodes("TEST");
  if (nodes.count == 0) return 0;
  ctx->tests = stepRecords<TestSpec>(nodes.count);
  for (int i = 0; i < nodes.count; ++i) {
    const StmtNode* node = nodes.nodes[i];
    TestSpec& t = ctx->tests[i];
    t.effects = stmt::list<ParsedEffect*>(node, kSlotEffects, &t.nEffects);
    for (int k = 0; k < t.nEffects; ++k)
      if (ctx->noInt && isIntercept(t.effects[k])) refuseStatement(174, 2, 3000, std::string_view("TEST"));
    // HTYPE= is accepted but every TEST request is a Type 3 test.
    t.htype1 = 0;
    t.htype2 = 0;
    t.htype3 = 1;
    t.switch1 = 0;
    t.switch2 = 0;
    // Either bit is enough to ask for the coefficients.
    t.printCoef = static_cast<std::int16_t>(node->bit(kBitE) || node->bit(kBitE3));
    // A statement without a DF value passes the missing value through checkedDf as its default.
    t.df = checkedDf(ctx, node, kSlotDf, "TEST", "DF", stmt::number(node, kSlotDf, missingValue()));
    t.chisq = node->bit(kBitChisq);
  }
  ctx->nTest = nodes.count;
  return 0;
}

}  // namespace qrv
