// The first routine of every BY group: what the previous group left is released, the group's pool
// and matrix manager are made, every design is levelized, subjects and GROUP levels are counted,
// and the layout and the matrix objects follow.
#include "mme/by_group.h"
#include "shell/main_routine.h"

#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "estimate/optim_status.h"
#include "inference/effect_containment.h"
#include "levelize/levelize.h"
#include "levelize/threaded_set.h"
#include "mme/group_memory.h"
#include "mme/work_bounds.h"
#include "mme/matrix_status.h"
#include "mme/pedigree.h"
#include "mme/repeated_positions.h"
#include "mme/row_buffers.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/section_timer.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kSkipGroup = 1;
// Every release except the read vectors, which the next group reads through again.
constexpr int kReleaseGroup = kTrmColumns | kTrmBuffers | kTrmCallbacks | kTrmFit | kTrmLevelPool | kTrmThreads;

void resetGroupState(QrvContext* ctx) {
  ctx->nUsed = 0;
  ctx->nFixedColumns = ctx->nRandomColumns = ctx->mmeOrder = ctx->mmeOrder2 = 0;
  ctx->nModelColumns = ctx->nColumnsPerSubject = ctx->nOptimized = ctx->nCovParms = 0;
  ctx->onBoundCount = 0;
  ctx->rSideBuilt = 0;
  ctx->ddfRec = nullptr;
  ctx->lMatrixCount = 0;
  ctx->eftLevelWidth = 0;
  ctx->eftLevelTexts = nullptr;
  ctx->eftLevelWidths = ctx->eftLevelWidthsFixed = ctx->eftLevelWidthsRandom = nullptr;
  ctx->heldFlags = nullptr;
  ctx->theta = ctx->thetaStart = nullptr;
  ctx->parmsGiven = ctx->parmsRounding = ctx->parmsRoot = nullptr;
  ctx->parmMarksA = ctx->parmMarksB = ctx->undeterminedMarks = nullptr;
  ctx->informationUnjudged = 0;
  ctx->sigma2 = missingValue();
  ctx->rSideScaled = 0;
  ctx->rSideScale = 1.0;
  ctx->aInverse = nullptr;  // the previous group's manager owned it
}

// The step's records that hold per-group vectors; the step's initialisation normally makes them.
void ensureStepRecords(QrvContext* ctx) {
  if (!ctx->optimStatus) ctx->optimStatus = poolArray<OptimStatus>(stepPool(), 1, 0x3006 | kPoolNoFail);
  if (!ctx->rowBuffers) ctx->rowBuffers = poolArray<RowBuffers>(stepPool(), 1, 0x3006 | kPoolNoFail);
}

void replaceMatrixManager(QrvContext* ctx) {
  if (MatrixManager* old = ctx->matrixManager) {
    old->hooks.iterationHistory = nullptr;
    old->destroy(&ctx->matrixManager);
    ctx->matrixManager = nullptr;
  }
  if (!ctx->matrixService) {
    xpmlog(856, 1000 + kMatrixMissingOperation);
    xexit(1012);
  }
  MatrixManager* manager = ctx->matrixService->createManager();
  if (!manager) qrvMatrixCheck(kMatrixNoMemory);
  manager->tolerances.singular = ctx->singular;
  manager->tolerances.singChol = ctx->singChol;
  manager->hooks.iterationHistory = QrvCallBackSolveIterHistory;
  ctx->matrixManager = manager;
}

void makeTextBuffers(QrvContext* ctx, const LevContext* fixed) {
  ctx->textLength = fixed->sumWidth + 300;
  ctx->textBuffer = groupArray<char>(ctx, ctx->textLength);
  ctx->convergenceText = groupArray<char>(ctx, ctx->textLength);
  const std::int64_t c = fixed->nClass;
  std::int32_t* widths = groupArray<std::int32_t>(ctx, 4 * c);
  ctx->classLevelLengths = widths;
  ctx->classLevelWidths = widths ? widths + c : nullptr;
  ctx->classLevelWidthsFixed = widths ? widths + 2 * c : nullptr;
  ctx->classLevelWidthsRandom = widths ? widths + 3 * c : nullptr;
  ctx->classLevelValues = groupArray<double>(ctx, c);
  ctx->levelTextBufferLength = static_cast<std::int32_t>(checkedSum(checkedProduct(c, ctx->maxClassWidth), 1));
  ctx->levelTextBuffer = groupArray<char>(ctx, ctx->levelTextBufferLength);
  ctx->subjectText = ctx->subjectDesign ? groupArray<char>(ctx, ctx->textLength) : nullptr;
  ctx->groupText = ctx->groupDesign ? groupArray<char>(ctx, ctx->textLength) : nullptr;
}

// Raises the step code by a design's own result code; a reference level that was not found is a
// failure of the step only when there are no BY groups to go on with.
void foldDesignCode(QrvContext* ctx, const LevContext* design) {
  std::int32_t code = design->rc;
  if (code == 112 && ctx->nBy == 0) code = 1012;
  raiseRc(ctx, code);
}

int skipGroup(QrvContext* ctx) {
  xpmlog(856, 10);
  raiseRc(ctx, ctx->nBy > 0 ? 108 : 1008);
  return kSkipGroup;
}

bool randomEffectWithoutColumns(const QrvContext* ctx) {
  for (int i = 0; i < ctx->nRandom; ++i) {
    const RandomSpec& r = ctx->randomSpecs[i];
    for (int e = 0; e < r.nEffects; ++e)
      if (r.firstEffectRec[e].nColumns <= 0) return true;
  }
  return false;
}

// Levelizes the further designs in order; kSkipGroup when one has no usable level. A design
// whose levelization fails otherwise ends the step as the fixed design's would: the group never
// goes on with a half-levelized design.
int levelizeFurtherDesigns(QrvContext* ctx, LevContext* fixed) {
  LevRunContext* run = &ctx->levRun;
  struct Further {
    LevContext* design;
    bool foldCode;
  };
  const Further designs[] = {{ctx->randomDesign, true}, {ctx->repeatedDesign, true},
                             {ctx->subjectDesign, false}, {ctx->groupDesign, true}};
  for (const Further& f : designs) {
    LevContext* d = f.design;
    if (!d) continue;
    d->hookData = ctx;
    zlevtrm(run, kTrmBuffers);
    run->design = d;
    if (!ctx->noFullZ) d->flags.secondary = true;
    if (d == ctx->randomDesign && ctx->pedigree) d->flags.keepMissingClass = true;
    const int rc = zlevrgi(run);
    if (rc == kLevNoData) {
      run->design = fixed;
      return skipGroup(ctx);
    }
    if (f.foldCode) foldDesignCode(ctx, d);
    if (rc != kLevOk) {
      run->design = fixed;
      xexit(3000);
    }
    if (d == ctx->randomDesign && randomEffectWithoutColumns(ctx)) {
      run->design = fixed;
      return skipGroup(ctx);
    }
  }
  run->design = fixed;
  return 0;
}

// --- subjects and GROUP levels -------------------------------------------------------------

// The distinct values of a SUBJECT= or GROUP= effect counted by runs, and the first observation
// at which a value comes back after another: from there on the runs make more subjects or GROUP
// levels than it has values.
struct ReturningValues {
  std::set<std::pair<std::int64_t, double>> seen;  // (column, value), one entry per value within the tolerance
  std::int64_t firstReturn = 0;                    // observation number; 0 while none returned

  // Files the value of a run that begins at `observation`.
  void begin(const EffectCell& cell, double tolerance, std::int64_t observation) {
    auto near = seen.lower_bound({cell.column, cell.value - tolerance});
    if (near != seen.end() && near->first == cell.column && near->second <= cell.value + tolerance) {
      if (firstReturn == 0) firstReturn = observation;
      return;
    }
    seen.insert({cell.column, cell.value});
  }
};

// The count of one SUBJECT= or GROUP= effect kept by runs of its values in data order.
struct RunCounter {
  const LevContext* design = nullptr;
  std::int32_t effect = -1;
  std::int64_t* count = nullptr;
  EffectRun run;
  ReturningValues* values = nullptr;  // one counter of each effect files its values

  void observe(double tolerance, std::int64_t observation) {
    const EffectCell& cell = design->effectValues[effect];
    const bool first = !run.seen;
    const std::int64_t before = run.number;
    *count = run.next(cell, tolerance) + 1;
    if (values && (first || run.number != before)) values->begin(cell, tolerance, observation);
  }
};

// The count of one SUBJECT= or GROUP= effect: its level combinations when it has only CLASS
// variables; 1 without the effect. Returns whether the data must be read to count it.
bool countFromLevels(const LevContext* design, std::int32_t index, std::int64_t* count) {
  *count = 1;
  if (!design || index < 0) return false;
  const EffectRec& ef = design->effects[index];
  if (ef.nCont > 0) return true;
  *count = ef.nColumns;
  return false;
}

// The SUBJECT= effects (or the GROUP= effects) counted by runs, by position in their design.
using Watched = std::map<std::int32_t, ReturningValues>;

// A SUBJECT= or GROUP= effect whose value came back after another: the subjects or GROUP levels
// are the runs of its values all the same, and the log says so, where and how many.
void reportReturningValues(QrvContext* ctx, const Watched& watched, bool group) {
  for (const auto& [index, values] : watched) {
    if (values.firstReturn == 0) continue;
    std::int64_t runs = 0;
    auto take = [&](std::int32_t subjectIndex, std::int32_t groupIndex, std::int64_t subjects, std::int64_t groups) {
      if ((group ? groupIndex : subjectIndex) == index) runs = group ? groups : subjects;
    };
    for (int i = 0; i < ctx->nRandom; ++i) {
      const RandomSpec& r = ctx->randomSpecs[i];
      take(r.subjectIndex, r.groupIndex, r.subjectCount, r.groupCount);
    }
    if (const RepeatedSpec* rep = ctx->repeated) take(rep->subjectIndex, rep->groupIndex, rep->subjectCount, rep->groupCount);
    const EffectRec& ef = (group ? ctx->groupDesign : ctx->subjectDesign)->effects[index];
    xpmlog(856, group ? 1601 : 1600, std::string_view(ef.name ? ef.name : ""), values.firstReturn, runs,
           static_cast<std::int64_t>(values.seen.size()));
    raiseRc(ctx, 4);
  }
}

void countSubjectsAndGroups(QrvContext* ctx, LevContext* fixed) {
  std::vector<RunCounter> counters;
  Watched subjects, groups;
  auto plan = [&](const LevContext* design, const EffectRec* rec, std::int32_t index, std::int64_t* count, Watched& watched) {
    if (countFromLevels(rec ? design : nullptr, index, count)) {
      *count = 1;
      RunCounter c;
      c.design = design;
      c.effect = index;
      c.count = count;
      // Statements that share the effect share its runs: one of them files the values.
      if (!watched.contains(index)) c.values = &watched[index];
      counters.push_back(c);
    }
  };
  for (int i = 0; i < ctx->nRandom; ++i) {
    RandomSpec& r = ctx->randomSpecs[i];
    plan(ctx->subjectDesign, r.subjectEffectRec, r.subjectIndex, &r.subjectCount, subjects);
    plan(ctx->groupDesign, r.groupEffectRec, r.groupIndex, &r.groupCount, groups);
  }
  if (RepeatedSpec* rep = ctx->repeated) {
    plan(ctx->subjectDesign, rep->subjectEffectRec, rep->subjectIndex, &rep->subjectCount, subjects);
    plan(ctx->groupDesign, rep->groupEffectRec, rep->groupIndex, &rep->groupCount, groups);
  }
  if (counters.empty()) return;

  LevRunContext* run = &ctx->levRun;
  LevContext* asked[] = {ctx->randomDesign, ctx->subjectDesign, ctx->groupDesign};
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    bool skip = false;
    for (LevContext* d : asked) {
      if (!d || skip) continue;
      run->design = d;
      skip = (zlevrgd(run, nullptr, nullptr, nullptr) & kDesignMissing) != 0;
    }
    if (skip) continue;
    const std::int64_t observation = currentObservation(run->data->dataSet);
    for (RunCounter& c : counters) c.observe(ctx->singular, observation);
  }
  run->design = fixed;
  reportReturningValues(ctx, subjects, false);
  reportReturningValues(ctx, groups, true);
}

// The pedigree of the request into A^-1 of the group. Every fault of the pedigree ends the step:
// a fit without the relationship matrix would be another model than the one asked for.
void readPedigree(QrvContext* ctx, Pedigree* pedigree) {
  const std::int32_t rc = QrvPedLev(ctx, pedigree);
  if (rc == 1) {
    xpslog("the pedigree data set needs the variables individual, sire and dam");
    xexit(1012);
  }
  if (rc != 0) xexit(rc);
}

}  // namespace

std::int64_t EffectRun::next(const EffectCell& cell, double tolerance) {
  if (seen && (cell.column != column || std::fabs(cell.value - value) > tolerance)) ++number;
  seen = true;
  value = cell.value;
  column = cell.column;
  return number;
}

int QrvLev(QrvContext* ctx) {
  SectionTimer timer(ctx, &PerformSpec::secLevelize);
  LevRunContext* run = &ctx->levRun;
  LevContext* fixed = run->design;
  ensureStepRecords(ctx);
  if (ctx->byPool) {
    // The containment record of the last group lives in its pool: let it go while the pool stands.
    if (fixed && fixed->nEft > 0) zleveft(fixed);
    QrvCleanUpUtFiles(ctx);
    zlevtrm(run, kReleaseGroup);
    ctx->byPool = nullptr;
  }
  resetGroupState(ctx);
  if (wmrpc(&ctx->byPool, 0, 1024, 0x5004, stepPool()) != 0 || !ctx->byPool) xexit(1016);
  run->threaded = ctx->perform ? ctx->perform->threadLevelize : 0;
  replaceMatrixManager(ctx);
  makeTextBuffers(ctx, fixed);

  ctx->namesMeasured = 0;
  ctx->covParmNameWidth = 8;
  run->data->levelPool = ctx->byPool;
  run->levelIndex = nullptr;
  run->contValues = nullptr;
  run->classText = nullptr;
  run->levelScratch = nullptr;
  run->respClassMap = nullptr;
  fixed->hookData = ctx;
  if (ctx->logNote) xpmlog(856, 800);

  LevThreadSet* threads = run->threads;
  if (threads && ctx->nRandomEffects != 0) threads->retain = 1;
  fixed->flags.secondary = false;
  if (ctx->pedigree) fixed->flags.keepMissingClass = true;

  auto finish = [&](int result) {
    if (run->threads && run->threads->retain) zlevtrm(run, kTrmThreads);
    return result;
  };
  const int rc = zlevrgi(run);
  foldDesignCode(ctx, fixed);
  if (rc == kLevNoData) return finish(skipGroup(ctx));
  if (rc != kLevOk) xexit(3000);
  ctx->nFixedColumns = ctx->nModelColumns = fixed->nColumns;
  Pedigree pedigree;
  readPedigree(ctx, &pedigree);
  if (levelizeFurtherDesigns(ctx, fixed) == kSkipGroup) return finish(kSkipGroup);
  if (ctx->pedigree)
    if (const std::int32_t code = QrvPedigreeEffect(ctx, pedigree); code != 0) xexit(code);

  if (ctx->usesEft) EffectStmtNamesLevels(ctx);

  QrvDropUnusedGroupLevels(ctx);
  countSubjectsAndGroups(ctx, fixed);
  if (QrvCheckGroupWork(ctx) != 0) return finish(kSkipGroup);
  QrvLayoutCovParms(ctx);
  QrvNoteRepeatedPositions(ctx);
  QrvCreateGroupObjects(ctx);
  return finish(0);
}

int QrvCallBackSolveIterHistory(void* user, std::int64_t iteration, double change) {
  auto* ctx = static_cast<QrvContext*>(user);
  return QrvSolveIterHistory(ctx, iteration, ctx->blupItPrint, change);
}

int QrvSolveIterHistory(QrvContext* ctx, std::int64_t iteration, std::int64_t every, double change) {
  if (ctx->noPrint || every == 0 || !ctx->iterHistoryOpen) return 0;
  ctx->solverIteration = iteration;
  ctx->solverChange = change;
  if (iteration % every == 0)
    if (TableRoutine row = resultTableRoutines().iterHistory) row(ctx);
  return 0;
}

}  // namespace qrv
