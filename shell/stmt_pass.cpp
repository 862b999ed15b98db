// The statement pass: the parse of the step with callbacks that keep the effect-list parser in
// step with the statements, then every statement routine in a fixed order.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/effect_internal.h"
#include "shell/effect_parser.h"
#include "shell/grammar.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

constexpr int kSlotNameLen = 12;  // NAMELEN= of the procedure statement

// What the callbacks keep between statements; lives only during the parse.
struct QrvParseState {
  std::int32_t nameLimit;  // 0 until the procedure statement has ended
  TokenAnchor* tokenAnchor;
  EffectParseControl* modelEffectParser;
  void* modelVarSource;
  QrvContext* ctx;
};

QrvParseState* parseState(ParseArea* area) { return static_cast<QrvParseState*>(area->procParseState); }

// A callback after a failed statement ends the step with the status the failure recorded.
void endOnParseStatus(ParseArea* area) {
  if (area->parseStatus != 0) xexit(area->parseStatus);
}

// RANDOM, CONTRAST, ESTIMATE, TEST and LSMEANS read their effects against the MODEL's.
void requireModel(const QrvParseState* state, std::string_view keyword, const Token* token) {
  if (state->modelEffectParser) return;
  xpmlog(856, 125, keyword);
  xpmlog(856, 1500, keyword, tokenLine(token), tokenColumn(token));
  xexit(2000);
}

}  // namespace

void stmt::notePlace(const StmtNode* node, int k) {
  if (!node) return;
  if (node->placeLine(k) > 0) xpmlog(856, 1500, effparse::stmtName(node), node->placeLine(k), node->placeColumn(k));
  else xpmlog(856, 1501, effparse::stmtName(node), node->line);
}

int QrvBeforeRoutine() {
  ParseArea* area = currentParseArea();
  endOnParseStatus(area);
  QrvParseState* state = parseState(area);
  const Token* token = xttkcur(state->tokenAnchor);
  std::string keyword(tokenText(token));
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto startsWith = [&](std::string_view prefix) { return keyword.compare(0, prefix.size(), prefix) == 0; };

  if (startsWith("MODEL")) {
    zefprsi(state->nameLimit, 1);
    state->modelEffectParser = area->effectParser;
    state->modelVarSource = area->varSource;
  } else if (startsWith("RANDOM")) {
    requireModel(state, keyword, token);
    area->varSource = state->modelVarSource;
    if (EffectParseControl* c = zefprsi(state->nameLimit, 1)) c->randomMode = 1;
  } else if (startsWith("CON") || startsWith("EST") || startsWith("TEST") || startsWith("LSM")) {
    requireModel(state, keyword, token);
    area->effectParser = state->modelEffectParser;
  }
  return 0;
}

int QrvAfterRoutine() {
  ParseArea* area = currentParseArea();
  endOnParseStatus(area);
  QrvParseState* state = parseState(area);
  if (state->nameLimit == 0) {
    const StmtNode* proc = area->firstStmt;
    state->nameLimit = proc ? static_cast<std::int32_t>(stmt::integer(proc, kSlotNameLen, 20, 20, 200)) : 20;
    zefprsi(state->nameLimit, 1);
  }
  return 0;
}

int QrvParse(QrvContext* ctx) {
  const double start = zdattim();
  ParseArea* area = currentParseArea();

  auto* state = poolRecord<QrvParseState>(stepPool(), 0x3004);
  *state = QrvParseState{0, nullptr, nullptr, nullptr, ctx};
  area->procParseState = state;
  state->tokenAnchor = xtanch();
  xttkid(state->tokenAnchor, "=");

  ParseOptionBlock block{};
  block.beforeStatement = &QrvBeforeRoutine;
  block.afterStatement = &QrvAfterRoutine;
  const int status = xsparse(quorvelg(), &block);
  if (area->parseStatus != 0) xexit(area->parseStatus);
  if (status != 0) xexit(status);
  if (area->firstStmt == nullptr) xexit(0);

  area->procParseState = nullptr;
  vmfree_handler(stepPool(), state, sizeof(QrvParseState), 0);

  ParseProc(ctx);
  ParseModel(ctx);
  ParseRandom(ctx);
  ParseRepeated(ctx);
  ParseNLOptions(ctx);
  ParseContrast(ctx);
  ParseEstimate(ctx);
  ParseLSMeans(ctx);
  ParseOutput(ctx);
  ParseParms(ctx);
  ParseTest(ctx);
  ParsePerform(ctx);
  PostParseInit(ctx);

  if (ctx->perform) ctx->perform->secParse = zdattim() - start;
  return 0;
}

}  // namespace qrv
