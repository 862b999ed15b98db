// The NLOPTIONS and PERFORMANCE statements.
#include <string_view>

#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Reads the NLOPTIONS and PERFORMANCE statements, each allowed at most once; a repeat ends the
// step. NLOPTIONS leaves its node and technique code in the context, and PERFORMANCE creates the
// record whose presence turns section timing on.
constexpr int kSlotTechnique = 41;

// Techniques the optimizer does not offer for this procedure.
bool refusedTechnique(int code) {
  // The -1 that stands for "no technique given" falls to the default and is accepted.
  switch (code) {
    case 6: case 8: case 12: case 15: case 16: case 20: case 21:
      return true;
    default:
      return false;
  }
}

enum : int { kBitDetails = 1, kBitThreadLevelize = 2, kBitLevelizeOnly = 3 };

}  // namespace

int ParseNLOptions(QrvContext* ctx) {
  StmtNode* node = nullptr;
  const int count = FindStmt("NLOPTIONS", &node);
  if (count == 0) {
    ctx->bookkeeping.nlOptionsNode = nullptr;
    // The same -1 results when the statement is there without a technique, so only nlOptionsNode
    // tells the two cases apart.
    ctx->nlTechnique = -1;
    return 0;
  }
  if (count > 1) {
    xpmlog(856, 12, std::string_view("NLOPTIONS"));
    xexit(3000);
  }
  // The optimizer bridge reads every other option from the node itself.
  ctx->bookkeeping.nlOptionsNode = node;
  ctx->bookkeeping.nNlOptions = 1;
  ctx->nlTechnique = static_cast<std::int32_t>(stmt::number(node, kSlotTechnique, -1));
  if (refusedTechnique(ctx->nlTechnique)) {
    xpmlog(856, 900);
    xexit(3000);
  }
  return 0;
}

int ParsePerform(QrvContext* ctx) {
  StmtNode* node = nullptr;
  const int count = FindStmt("PERFORMANCE", &node);
  // No record is made here, and a SectionTimer that finds ctx->perform null reads no clock.
  if (count == 0) return 0;
  if (count > 1) {
    xpmlog(856, 12, std::string_view("PERFORMANCE"));
    xexit(3000);
  }
  ctx->perform = poolRecord<PerformSpec>(stepPool(), 0x3006);
  ctx->perform->details = node->bit(kBitDetails);
  ctx->perform->threadLevelize = node->bit(kBitThreadLevelize);
  ctx->perform->levelizeOnly = node->bit(kBitLevelizeOnly);
  return 0;
}

}  // namespace qrv
