// The post-parse set-up: SUBJECT= and GROUP= designs, the covariance kind, profiling, TEST
// effects; and the small tools that the statement routines share.
#include <algorithm>
#include <string_view>

#include "inference/effect_containment.h"
#include "levelize/design.h"
#include "levelize/model_effects.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/parse_driver.h"
#include "shell/requests.h"
#include "shell/statements.h"

namespace qrv {

// ---- tools of the statement routines ------------------------------------------------------------

StmtList statementNodes(std::string_view keyword) {
  StmtList list{0, nullptr};
  const int n = FindStmt(keyword, nullptr);
  if (n == 0) return list;
  list.nodes = stepRecords<StmtNode*>(n);
  const std::size_t letters = std::min(keyword.size(), sizeof(StmtNode::stmtName));
  for (StmtNode* s = currentParseArea()->firstStmt; s && list.count < n; s = s->next)
    if (std::string_view(s->stmtName, letters) == keyword.substr(0, letters)) list.nodes[list.count++] = s;
  return list;
}

double checkedAlpha(QrvContext* ctx, const StmtNode* node, int slot, std::string_view keyword) {
  const double value = stmt::number(node, slot, 0.05);
  if (value > 0 && value < 1) return value;
  xpmlog(856, 757, keyword);
  stmt::notePlace(node, slot);
  raiseRc(ctx, kWarningCode);
  return 0.05;
}

double checkedDf(QrvContext* ctx, const StmtNode* node, int slot, std::string_view keyword, std::string_view option, double value) {
  if (isMissing(value) || value > 0) return value;
  xpmlog(856, 759, keyword, option, value);
  stmt::notePlace(node, slot);
  raiseRc(ctx, kWarningCode);
  return missingValue();
}

LevContext* newRequestDesign(QrvContext* ctx, int nEffects) {
  const LevContext* model = ctx->levRun.design;
  auto* d = stepRecords<LevContext>(1);
  d->flags.noNames = true;
  d->flags.noStandardize = true;
  // REF= chooses the reference of the fixed-effects coding only: the levels of RANDOM, REPEATED,
  // SUBJECT= and GROUP= effects, and so the positions of their covariance structures, keep the
  // variables' own order.
  d->flags.ownLevelOrder = true;
  d->nClass = model->nClass;
  d->classVars = model->classVars;
  d->nCont = model->nCont;
  d->contVars = model->contVars;
  d->levelWidth = model->levelWidth;
  d->maxWidth = model->maxWidth;
  d->sumWidth = model->sumWidth;
  d->nameLenLimit = model->nameLenLimit;
  d->orderLetter = model->orderLetter;
  d->refDefault = model->refDefault;
  d->levelSeparator = model->levelSeparator;
  d->eftDone = model->eftDone;
  d->nEft = model->nEft;
  d->efts = model->efts;
  d->nEftStmts = model->nEftStmts;
  d->eftStmts = model->eftStmts;
  d->nEffects = nEffects;
  d->effects = stepRecords<EffectRec>(nEffects);
  d->effectValues = stepRecords<EffectCell>(nEffects);
  return d;
}

void finishRequestDesign(LevContext* design) { zlevPrepLevList(design); }

ContrastSpec* keepValidEntries(ContrastSpec* spec) {
  if (spec == nullptr) return nullptr;
  bool any = false;
  spec->maxLabelLen = 0;
  for (int i = 0; i < spec->nEntries; ++i) {
    const ContrastEntry& e = spec->entries[i];
    if (!e.valid) continue;
    any = true;
    spec->maxLabelLen = std::max(spec->maxLabelLen, e.labelLen);
    for (int r = 0; r < e.nRows; ++r) spec->maxLabelLen = std::max(spec->maxLabelLen, e.labelLens[r]);
  }
  return any ? spec : nullptr;
}

// ---- the post-parse set-up ----------------------------------------------------------------------

namespace {

// One RANDOM or REPEATED statement's SUBJECT= or GROUP= effect and where its place goes.
struct EffectRef {
  ParsedEffect* parsed;
  EffectRec** record;
  std::int32_t* index;
};

// The design of the distinct effects among `refs`, or null when there are none.
LevContext* distinctEffects(QrvContext* ctx, const EffectRef* refs, int nRefs, std::string_view keyword) {
  if (nRefs == 0) return nullptr;
  LevContext* d = newRequestDesign(ctx, nRefs);
  int n = 0;
  for (int i = 0; i < nRefs; ++i) {
    EffectRec scratch{};
    zlevkvt(&scratch, refs[i].parsed);
    if (CheckEft(&scratch, 0) != 0) refuseStatement(856, 783, 3000, keyword, scratch.nParts);
    int j = 0;
    while (j < n && zlevefc(&d->effects[j], &scratch) != 0) ++j;
    if (j == n) {
      d->effects[n] = scratch;
      d->effects[n].design = d;
      ++n;
    }
    *refs[i].record = &d->effects[j];
    *refs[i].index = j;
  }
  d->nEffects = n;
  finishRequestDesign(d);
  return d;
}

// SUBJECT= (subjects true) or GROUP= effects of the RANDOM statements in order, then REPEATED.
int gatherRefs(QrvContext* ctx, bool subjects, EffectRef* refs) {
  int n = 0;
  for (int i = 0; i < ctx->nRandom; ++i) {
    RandomSpec& r = ctx->randomSpecs[i];
    ParsedEffect* e = subjects ? r.subjectEffect : r.groupEffect;
    if (e) refs[n++] = {e, subjects ? &r.subjectEffectRec : &r.groupEffectRec, subjects ? &r.subjectIndex : &r.groupIndex};
  }
  if (RepeatedSpec* rep = ctx->repeated) {
    ParsedEffect* e = subjects ? rep->subjectEffect : rep->groupEffect;
    if (e)
      refs[n++] = {e, subjects ? &rep->subjectEffectRec : &rep->groupEffectRec,
                   subjects ? &rep->subjectIndex : &rep->groupIndex};
  }
  return n;
}

// SUBJECT= and GROUP= coefficients need their effect: without one they are dropped; with several
// distinct effects it is not known which one they mean, and the entry is refused.
void checkCoefficientParts(QrvContext* ctx, ContrastSpec*& spec, std::string_view keyword) {
  if (spec == nullptr) return;
  for (int i = 0; i < spec->nEntries; ++i) {
    ContrastEntry& e = spec->entries[i];
    if (ctx->subjectDesign == nullptr) {
      e.subjectRowCounts = e.subjectCoefs = nullptr;
      e.nSubjectRows = 0;
    }
    if (ctx->groupDesign == nullptr) {
      e.groupRowCounts = e.groupCoefs = nullptr;
      e.nGroupRows = 0;
    }
    if (!e.valid) continue;
    if (e.nSubjectRows > 0 && ctx->nSubjectEffects > 1) {
      xpmlog(856, 504, keyword);
      e.valid = 0;
      raiseRc(ctx, kWarningCode);
    } else if (e.nGroupRows > 0 && ctx->nGroupEffects > 1) {
      xpmlog(856, 505, keyword);
      e.valid = 0;
      raiseRc(ctx, kWarningCode);
    }
  }
  spec = keepValidEntries(spec);
}

bool sameName(const char* a, const ParsedEffect* b) {
  return a && b->name && std::string_view(a) == std::string_view(b->name, static_cast<std::size_t>(b->nameLen));
}

// The MODEL effects a TEST statement names.
void matchTestEffects(const LevContext* model, TestSpec& t) {
  t.modelEffects = stepRecords<std::int32_t>(model->nEffects * std::max(t.nEffects, 1));
  int n = 0;
  for (int k = 0; k < t.nEffects; ++k) {
    const ParsedEffect* wanted = t.effects[k];
    for (int e = 0; e < model->nEffects; ++e) {
      const EffectRec& ef = model->effects[e];
      if (ef.parsed == nullptr) {
        if (sameName(ef.name, wanted)) {
          t.modelEffects[n++] = e;
          break;
        }
      } else if (ef.parsed == wanted) {
        t.modelEffects[n++] = e;
      }
    }
  }
  t.nEffects = n;
}

constexpr std::int32_t kMethodEmReml = 3;
constexpr int kMsgOutputBesideRepeatedGroup = 326;
constexpr std::int32_t kDdfmUnset = -1, kDdfmResidual = 2;

}  // namespace

int PostParseInit(QrvContext* ctx) {
  // The OUTPUT data set cannot be written beside a REPEATED GROUP= structure: said before any BY
  // group is fitted, not after every fit has run.
  if (const OutputSpec* out = ctx->output;
      out && ctx->bookkeeping.nOutput != 0 && out->outData && ctx->repeated && ctx->repeated->groupEffect) {
    xpmlog(856, kMsgOutputBesideRepeatedGroup);
    xexit(1012);
  }
  // BLUP solves with the parameters as given, with or without a PARMS statement.
  if (ctx->blup) ctx->noProfile = 1;

  const int nRefs = ctx->nRandom + 1;
  EffectRef* refs = stepRecords<EffectRef>(nRefs);
  int n = gatherRefs(ctx, true, refs);
  ctx->subjectDesign = distinctEffects(ctx, refs, n, "SUBJECT=");
  ctx->nSubjectEffects = ctx->subjectDesign ? ctx->subjectDesign->nEffects : 0;
  n = gatherRefs(ctx, false, refs);
  ctx->groupDesign = distinctEffects(ctx, refs, n, "GROUP=");
  ctx->nGroupEffects = ctx->groupDesign ? ctx->groupDesign->nEffects : 0;

  xvsele(ctx->dataSet);

  checkCoefficientParts(ctx, ctx->estimates, "ESTIMATE");
  checkCoefficientParts(ctx, ctx->contrasts, "CONTRAST");

  // Covariance kind and the DDFM default. Profiling is only ever switched on here: a NOPROFILE
  // that the statements forced (NOPROFILE, PARMS HOLD, HOLDALL, bounds, BLUP) stays.
  const bool random = ctx->nRandomEffects > 0;
  const bool repeated = ctx->repeated != nullptr;
  if (random) {
    ctx->covKind = repeated ? 4 : 2;
    if (ctx->ddfm == kDdfmUnset) ctx->ddfm = kDdfmResidual;
    if (ctx->method == kMethodEmReml) ctx->noProfile = 1;
  } else if (repeated) {
    ctx->covKind = 3;
    if (ctx->ddfm == kDdfmUnset) ctx->ddfm = kDdfmResidual;
  } else {
    ctx->covKind = 0;
    if (ctx->ddfm == kDdfmUnset || ctx->ddfm >= 4) ctx->ddfm = kDdfmResidual;
  }
  if (repeated && (ctx->repeated->groupEffect || ctx->repeated->type == kCovUN || ctx->repeated->type == kCovCHOL)) {
    ctx->noProfile = 1;
    ctx->profileResidual = 0;
  }

  for (int i = 0; i < ctx->nTest; ++i) matchTestEffects(ctx->levRun.design, ctx->tests[i]);

  if (ctx->blupData && ctx->output) {
    ctx->output->allStats = 0;
    ctx->output->needLimits = 0;
  }
  return 0;
}

}  // namespace qrv
