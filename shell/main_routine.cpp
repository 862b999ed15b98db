#include "shell/main_routine.h"

#include <cstring>
#include <string>

#include "effects/constructed.h"
#include "estimate/estimation.h"
#include "estimate/optim_status.h"
#include "inference/ddf.h"
#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "mme/data_pass.h"
#include "mme/util_rows.h"
#include "output/descriptive_tables.h"
#include "output/out_dataset.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/module_image.h"
#include "shell/parse_driver.h"
#include "shell/section_timer.h"
#include "shell/statements.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;

// The code of a group that was skipped, or whose fit failed or stopped early, after a message:
// the step did not do all it was asked to.
constexpr std::int32_t kGroupNotFitted = 4;
// The code of a step in which no BY group could be fitted.
constexpr std::int32_t kNothingFitted = 1008;

// One BY group's road; true when the group reached the fit of its model and the fit started
// (whether or not it ended well).
bool runGroup(QrvContext* ctx) {
  if (QrvLev(ctx) == 1) {
    QrvOutput(ctx, 0);
    return false;
  }
  if (!ctx->noPrint) {
    SectionTimer tables(ctx, &PerformSpec::secTables);
    if (!ctx->noInfo) QrvTableModelInfo(ctx);
    QrvTableClassLev(ctx);
    if (ctx->usesEft && ctx->tables) zlevPrintEftDetails(ctx->tables->manager, ctx->levRun.design);
  }
  if (ctx->perform && ctx->perform->levelizeOnly) return false;
  if (QrvData(ctx) != 0) {
    // The utility files could not be written: the group cannot be fitted.
    raiseRc(ctx, 1012);
    QrvOutput(ctx, 0);
    return false;
  }
  if (!ctx->noPrint) {
    SectionTimer tables(ctx, &PerformSpec::secTables);
    if (!ctx->noInfo) QrvTableNObs(ctx);
    if (ctx->nUsed >= 2) {
      if (!ctx->noInfo) QrvTableDimensions(ctx);
      QrvTableSimpleStatistics(ctx);
    }
  }
  if (ctx->nUsed < 2) {
    xpmlog(kCatalog, ctx->nUsed == 1 ? 27 : 10);
    raiseRc(ctx, kGroupNotFitted);
    if (ctx->nRead > 0) QrvOutput(ctx, 0);
    return false;
  }
  if (ctx->noFit) return false;
  {
    SectionTimer df(ctx, &PerformSpec::secDf);
    QrvMem(ctx);
  }
  const int e = QrvCore(ctx);
  if (e != 0) raiseRc(ctx, kGroupNotFitted);
  if (e == 0 && !ctx->noPrint && !ctx->blup) QrvYDLTables(ctx);
  // Only a fit that ended well gives the OUTPUT data set statistics; the rows of any other group
  // are written with missing ones, never with values that are not estimates.
  QrvOutput(ctx, e == 0 ? 1 : 0);
  // A fit that could not start estimated nothing: the group counts as one not fitted.
  return e != kFitNotStarted;
}

// An input data set without observations, and a step asked to fit in which no BY group reached
// the fit, end as a data problem, with a message that says which of the two it was.
void checkSomethingFitted(QrvContext* ctx, std::int64_t groups, std::int64_t groupsFitted) {
  if (groups == 0) {
    std::string library, member;
    xoinfo(ctx->dataSet, kInfoLibrary, &library);
    xoinfo(ctx->dataSet, kInfoMember, &member);
    xpmlog(kCatalog, 1401, library.empty() ? member : library + "." + member);
    raiseRc(ctx, kNothingFitted);
    return;
  }
  const bool fitAsked = !ctx->noFit && !(ctx->perform && ctx->perform->levelizeOnly);
  if (!fitAsked || groupsFitted > 0) return;
  xpmlog(kCatalog, 1402);
  raiseRc(ctx, kNothingFitted);
}

}  // namespace

std::int32_t QrvInit(QrvContext* ctx) {
  ctx->byPool = nullptr;
  ctx->matrixService = jzKernel().loadExtensionAs<MatrixService>("jzesm");
  if (!ctx->matrixService) {
    // Without the matrix service no model of the step can be fitted.
    xpmlog(kCatalog, 1111);
    xexit(1012);
  }
  ctx->matrixManager = nullptr;
  ctx->nAllVars = 0;
  ctx->utilFiles = poolRecord<UtilFileSet>(stepPool());
  ctx->optimStatus = poolRecord<OptimStatus>(stepPool());
  ctx->optimStatus->lastObjective = missingValue();
  ctx->ssZero = 1e-13;
  ctx->bigValue = 1.3407807929943e154;
  ctx->veryNegative = -1e20;
  ctx->contrastSingular = 1e-4;
  ctx->mmeMatrix = ctx->xxMatrix = ctx->zzMatrix = nullptr;
  if (!ctx->noPrint) QrvYDLInit(ctx);
  return 0;
}

std::int32_t QrvCleanUpUtFiles(QrvContext* ctx) {
  UtilFileSet* files = ctx->utilFiles;
  if (!files) return 0;
  if (files->data) xcclose(files->data, 1);
  if (files->out) xcclose(files->out, 1);
  std::memset(static_cast<void*>(files), 0, sizeof *files);
  return 0;
}

void QrvCleanUp(QrvContext* ctx) {
  if (ctx->cleanedUp) return;
  // Set first: a failure further down must not bring the clean-up back.
  ctx->cleanedUp = 1;
  if (ctx->nlBridgeLoaded) {
    if (ctx->nlBridge.ops && ctx->nlBridge.ops->terminate) ctx->nlBridge.ops->terminate(ctx->nlBridge);
    ctx->nlBridgeLoaded = 0;
  }
  QrvCleanUpUtFiles(ctx);
  if (ctx->levRun.data) zlevtrm(&ctx->levRun, -1);
  if (ctx->matrixManager) {
    ctx->matrixManager->hooks.iterationHistory = nullptr;
    ctx->matrixManager->destroy(&ctx->matrixManager);
  }
  if (ctx->matrixService) {
    ctx->matrixService->release();
    ctx->matrixService = nullptr;
  }
  if (ctx->dataSet) {
    xoclose(ctx->dataSet, 0);
    ctx->dataSet = nullptr;
  }
  QrvYDLCleanUp(ctx);
}

void QrvEndOfTask() {
  TaskRecord* task = currentTask();
  QrvContext* ctx = task ? task->procedureContext : nullptr;
  if (ctx && !ctx->cleanedUp) QrvCleanUp(ctx);
}

void vokquorv() {
  QrvContext ctx{};
  xytexit(&QrvEndOfTask);
  if (TaskRecord* task = currentTask()) task->procedureContext = &ctx;
  ctx.rc = 0;
  const double start = zdattim();
  xinit();
  QrvInit(&ctx);
  QrvParse(&ctx);
  // The step's start-up (the parse area, the matrix service, the table layer) counts with the parse.
  if (ctx.perform) ctx.perform->secParse = zdattim() - start;
  if (ctx.noInfo && ctx.noFit) xexit(0);
  std::int64_t groups = 0, groupsFitted = 0;
  while (xbynext(ctx.dataSet)) {
    ++groups;
    if (runGroup(&ctx)) ++groupsFitted;
  }
  checkSomethingFitted(&ctx, groups, groupsFitted);
  if (ctx.perform) {
    ctx.perform->secTotal = zdattim() - start;
    // PERFORMANCE asks for the timing whatever NOPRINT suppresses.
    if (TableRoutine timing = resultTableRoutines().timing; timing && timing(&ctx) != 0) xexit(1012);
  }
  xexit(ctx.rc);
}

}  // namespace qrv
