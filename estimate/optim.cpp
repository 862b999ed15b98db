// The optimizer's side of the estimation: preparing a run, evaluating the objective at its trial
// points, following its iterations, and turning its outcome into the convergence status.
#include <algorithm>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/convergence_text.h"
#include "estimate/corner_starts.h"
#include "estimate/estimation.h"
#include "estimate/fit_profile.h"
#include "estimate/gradient.h"
#include "estimate/likelihood.h"
#include "estimate/optim_internal.h"
#include "estimate/optim_status.h"
#include "estimate/root_faces.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "levelize/design.h"
#include "mme/equations.h"
#include "mme/covariate_centering.h"
#include "mme/fixed_schur.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/solve.h"
#include "numerics/eigen.h"
#include "platform/messages.h"
#include "platform/optimizer.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/stmt_internal.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgTrialPointRejected = 1407;
constexpr int kMsgStartBeyondGCondition = 1663;
constexpr double kDudStep = 1.110223024625157e-05;

QrvContext* contextOf(OptimBridge& area) { return static_cast<QrvContext*>(area.run->evaluation->context); }

// The NLOPTIONS statement as the optimizer reads it: every stored number by its slot, every bit.
NlOptionValues nlOptionValues(const StmtNode& node) {
  NlOptionValues out;
  for (int k = 0; k < NlOptionValues::kSlots; ++k) {
    if (node.bit(k)) out.setBit(k);
    const OptionSlot* slot = node.slot(k);
    if (!slot || !slot->present) continue;
    if (slot->itemType == kItemNumber) out.set(k, slot->value.number);
  }
  return out;
}

void printToListing(std::string_view line) {
  xps("%*s", line);
  xpsn();
}

int loadBridge(QrvContext* ctx) {
  ModuleHandle* handle = nullptr;
  ModuleEntry entry = nullptr;
  int scratch = 0;
  if (ctx->nlBridge.ops) xpslog("Server is already loaded: you only load once.");
  if (wiloadv(&handle, "voknlobr", 3, 1, 0, 1) != 0 || !handle || viidb2g(handle, &entry) != 0 || !entry ||
      entry(&ctx->nlBridge, &scratch) != 0) {
    xpslog("could not load %s bridge: Your installation of Vok is likely not correct.", std::string_view("voknlobr"));
    return 1;
  }
  ctx->nlBridgeLoaded = 1;
  return 0;
}

// Invalid free parameters of the RANDOM structures (the types whose validity is simple to state).
// 5 for a VC variance at or below 0, 1 for CS, UN and CHOL points outside their domain, else 0.
int invalidPoint(const QrvContext* ctx) {
  const std::int16_t* held = ctx->heldFlags;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    const double* v = ctx->theta + r.firstParm;
    const std::int16_t* h = held + r.firstParm;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      const std::int64_t base = g * r.blockParmCount;
      switch (r.type) {
        case kCovVC:
          for (std::int64_t i = 0; i < r.blockParmCount; ++i)
            if (!h[base + i] && v[base + i] <= 0) return kQrvPointRejected;
          break;
        case kCovCS:
          if (!h[base] && !h[base + 1] && v[base + 1] <= -v[base] / static_cast<double>(r.blockOrder)) return 1;
          break;
        case kCovUN:
        case kCovCHOL:
          // Under NOBOUND a root diagonal may take either sign (L and L with a column negated
          // give the same G), never a size below its floor.
          for (std::int64_t i = 0; i < r.blockOrder; ++i) {
            const std::int64_t d = base + i * (i + 1) / 2 + i;
            if (!h[d] && !qrvCentredRowEntry(r, d - base) && std::fabs(v[d]) < rootDiagonalBound(ctx, r.firstParm + d)) return 1;
          }
          break;
        default:
          break;
      }
    }
  }
  return 0;
}


// The block order of CS covariance `index` where it moves as its block's other eigenvalue: it and
// its variance free and bounded (under NOBOUND G may be indefinite, so c stays as it is).
double eigenOrderOf(const QrvContext* ctx, std::int64_t index) {
  if (ctx->noBound || index < 1 || ctx->heldFlags[index] || ctx->heldFlags[index - 1]) return 0;
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
  return r && r->type == kCovCS && local == 1 ? static_cast<double>(r->blockOrder) : 0;
}

// A free CSH or UCH variance whose block has a correlation, bounded below by 0 or more: it moves as
// its root (OptimStatus::rootVariance).
bool movesOnRoot(const QrvContext* ctx, std::int64_t index, double lower) {
  return !ctx->heldFlags[index] && lower >= 0 && isCshVariance(ctx, index);
}

// The binary scale of each free parameter (its scale as a power of two), and its bounds on it: the
// optimizer's steps, difference quotients and absolute criteria then mean the same whatever the
// units of the data, and the change of scale is exact both ways.
void setBinaryScales(QrvContext* ctx, std::int64_t nFree) {
  OptimStatus& status = *ctx->optimStatus;
  std::int64_t f = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized && f < nFree; ++i) {
    if (ctx->heldFlags[i]) continue;
    status.eigenOrder[f] = status.eigenCs ? eigenOrderOf(ctx, i) : 0;
    status.rootVariance[f] = movesOnRoot(ctx, i, status.lower ? status.lower[f] : -DBL_MAX) ? 1 : 0;
    const bool eigen = status.eigenOrder[f] > 0;
    double u = parameterScale(ctx, eigen ? i - 1 : i);
    double v = std::fabs(eigen ? ctx->theta[i - 1] + status.eigenOrder[f] * ctx->theta[i] : ctx->theta[i]);
    if (status.rootVariance[f]) u = std::sqrt(u), v = std::sqrt(v);
    if (status.scaleByValue && v > 0 && std::isfinite(v) && (v < kFarFromScale * u || v > u / kFarFromScale)) u = v;
    int e = 0;
    std::frexp(u > 0.0 && std::isfinite(u) ? u : 1.0, &e);
    status.binaryScale[f++] = std::ldexp(1.0, e - 1);
  }
  for (f = 0; f < nFree; ++f) {
    const auto scaled = [&](double b) {
      if (std::fabs(b) >= DBL_MAX) return b;
      return (status.rootVariance[f] ? std::sqrt(b) : b) / status.binaryScale[f];
    };
    status.scaledLower[f] = status.lower ? scaled(status.lower[f]) : -DBL_MAX;
    status.scaledUpper[f] = status.upper ? scaled(status.upper[f]) : DBL_MAX;
    // The other eigenvalue keeps the variance's floor; a bound given on c itself stays with c.
    if (status.eigenOrder[f] > 0 && status.scaledLower[f] <= -DBL_MAX && status.scaledUpper[f] >= DBL_MAX)
      status.scaledLower[f] = status.scaledLower[f - 1] * status.binaryScale[f - 1] / status.binaryScale[f];
  }
  // Under NOBOUND a root diagonal may take either sign but no size below its floor: a region
  // with a hole, where a search that crosses 0 finds only rejected points. A run keeps each
  // diagonal's sign (L with a column negated gives the same G), so its floor is a bound.
  if (!ctx->noBound) return;
  f = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized && f < nFree; ++i) {
    if (ctx->heldFlags[i]) continue;
    if (parameterRole(ctx, i) == ParmRole::rootDiagonal && status.scaledLower[f] <= -DBL_MAX &&
        status.scaledUpper[f] >= DBL_MAX) {
      const double floor = rootDiagonalBound(ctx, i) / status.binaryScale[f];
      if (ctx->theta[i] < 0) status.scaledUpper[f] = -floor;
      else status.scaledLower[f] = floor;
    }
    ++f;
  }
}

int rejectResidual(QrvContext* ctx, OptimStatus& status) {
  ctx->theta[ctx->residualParmIndex] = 0;
  ctx->sigma2 = 0;
  ctx->m2LogLike = status.objective = kObjectiveRejected;
  status.residualFloorMet = true;
  // Only this trial point fails: the optimizer goes on from the points it accepted. The point
  // belongs to the iteration under way, the one after the last shown in the history (-1 before
  // the first); one note for each iteration says so.
  const std::int32_t iteration = std::max(status.shownIteration, status.iterationOffset) + 1;
  if (status.rejectionNoted != iteration) {
    status.rejectionNoted = iteration;
    xpmlog(kCatalog, kMsgTrialPointRejected, std::int64_t{iteration}, residualFloor(ctx));
  }
  return -32;
}

void reasonText(QrvContext* ctx, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(ctx->textLength));
  std::memcpy(ctx->convergenceText, text.data(), n);
  ctx->convergenceTextLength = static_cast<std::int32_t>(n);
  StripString(ctx->convergenceText, &ctx->convergenceTextLength);
}

// The step's gradient store, with vectors of the group's free parameters.
void sizeGradientStore(QrvContext* ctx, std::int64_t nFree) {
  if (!ctx->gradientStore) ctx->gradientStore = poolArray<GradientStore>(stepPool(), 1, 0x3006 | kPoolNoFail);
  GradientStore& store = *ctx->gradientStore;
  const std::int64_t packed = nFree * (nFree + 1) / 2;
  store.gradient = allocatorArray<double>(ctx, std::max<std::int64_t>(nFree, 1));
  store.information = allocatorArray<double>(ctx, std::max<std::int64_t>(packed, 1));
  store.evaluatedAt = allocatorArray<double>(ctx, std::max<std::int64_t>(ctx->nOptimized, 1));
  store.evaluatedForms = allocatorArray<char>(ctx, std::max<std::int64_t>(ctx->nRandom, 1));
  store.evaluatedMode = 0;
}

// The derivatives that `mode` asks for beyond those of the last evaluation at the same point,
// copied into the optimizer's vectors.
int derivatives(QrvContext* ctx, std::int32_t mode, std::int32_t done) {
  OptimStatus& status = *ctx->optimStatus;
  GradientStore& store = *ctx->gradientStore;
  const std::int64_t nFree = status.freeCount;
  int rc = 0;
  if (mode >= kObjGradient) {
    if (done < kObjGradient) {
      FitPhaseTimer timer(FitPhase::kGradient);
      rc = QrvGradient(ctx);
    }
    if (rc == 0 && status.gradient) {
      // theta_c = (w - v) / n: d/dv at fixed w is d/dv - (d/dc) / n, d/dw is (d/dc) / n.
      for (std::int64_t f = 0; f < nFree; ++f) {
        const double n = status.eigenOrder[f];
        double g = store.gradient[f];
        if (n > 0) g /= n;
        if (f + 1 < nFree && status.eigenOrder[f + 1] > 0) g -= store.gradient[f + 1] / status.eigenOrder[f + 1];
        status.gradient[f] = g * status.binaryScale[f];
      }
    }
  }
  if (rc == 0 && mode == kObjHessian) {
    if (done < kObjHessian) {
      FitPhaseTimer timer(FitPhase::kInformation);
      rc = QrvHessian(ctx);
    }
    if (rc == 0 && status.hessian) {
      // J'HJ for the same change of variables, then the binary scales.
      std::vector<double> h(static_cast<std::size_t>(nFree * nFree));
      const auto at = [&](std::int64_t i, std::int64_t j) -> double& {
        return h[static_cast<std::size_t>(i * nFree + j)];
      };
      for (std::int64_t i = 0, k = 0; i < nFree; ++i)
        for (std::int64_t j = 0; j <= i; ++j, ++k) at(i, j) = at(j, i) = store.information[k];
      for (std::int64_t b = 1; b < nFree; ++b) {
        const double n = status.eigenOrder[b];
        if (!(n > 0)) continue;
        for (std::int64_t j = 0; j < nFree; ++j) at(b - 1, j) -= at(b, j) / n, at(b, j) /= n;
        for (std::int64_t i = 0; i < nFree; ++i) at(i, b - 1) -= at(i, b) / n, at(i, b) /= n;
      }
      for (std::int64_t i = 0, k = 0; i < nFree; ++i)
        for (std::int64_t j = 0; j <= i; ++j, ++k)
          status.hessian[k] = at(i, j) * status.binaryScale[i] * status.binaryScale[j];
    }
  }
  return rc;
}

// The code of a failed likelihood or derivative by mode.
int failure(QrvContext* ctx, int rc, std::int32_t mode) {
  ctx->optimStatus->objective = kObjectiveInfinite;
  if (rc == 14 && !ctx->gridSearchActive) return 0;
  return mode == kObjValue ? 11 : mode == kObjGradient ? 12 : 13;
}

}  // namespace

int QrvBoundsViolation(const double* x, const double* lower, const double* upper, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k)
    if (x[k] < lower[k] || x[k] > upper[k]) return kQrvPointRejected;
  return 0;
}

void StripString(char* text, std::int32_t* length) {
  static constexpr std::string_view kPrefixes[] = {"NOTE: ", "ERROR: ", "WARNING: "};
  for (std::string_view p : kPrefixes) {
    if (*length > static_cast<std::int32_t>(p.size()) && std::string_view(text, p.size()) == p) {
      std::memmove(text, text + p.size(), static_cast<std::size_t>(*length) - p.size());
      *length -= static_cast<std::int32_t>(p.size());
      return;
    }
  }
}

namespace {
void showInUserUnits(OptimStatus& status);
}  // namespace

// The iteration history's last row, held until the next row or the end of the fit.
struct HeldHistoryRow {
  bool held = false;
  std::int32_t iteration = 0, evaluations = 0, start = 0;
  double objective = 0, change = 0, maxGradient = 0;
  std::vector<double> x, gradient;
};

namespace {

// The evaluations since the last row go to the held row (made after its iteration: the end of a
// run and what judged it), and the count starts again.
void holdEvaluations(OptimStatus& status) {
  if (status.heldRow && status.heldRow->held) status.heldRow->evaluations += status.evaluationsThisIteration;
  status.evaluationsThisIteration = 0;
}

}  // namespace

void QrvHistoryRow(QrvContext* ctx) {
  if (ctx->noPrint || ctx->nlPrint || ctx->noItPrint) return;
  TableRoutine row = resultTableRoutines().iterHistory;
  if (!row) return;
  // The first call binds the table and shows no row.
  const bool open = ctx->iterHistoryOpen != 0;
  row(ctx);
  if (!open) return;
  OptimStatus& status = *ctx->optimStatus;
  status.historyIterations = std::max(status.historyIterations, status.shownIteration);
  status.historyObjective = status.objective;
  status.historyStart = status.start;
}

void QrvHistoryStart(QrvContext* ctx) {
  ctx->optimStatus->historyIterations = 0;
  ctx->optimStatus->historyObjective = std::nan("");
}

void QrvHistoryEnd(QrvContext* ctx) {
  OptimStatus& status = *ctx->optimStatus;
  // A last row for the end kept where the last row shown is not it: another value, or a later
  // start's run that ended at the same point.
  if (ctx->iterHistoryOpen && usableObjective(ctx) && !std::isnan(status.historyObjective) &&
      (status.historyObjective != ctx->m2LogLike || status.historyStart != status.start)) {
    status.shownIteration = status.historyIterations + 1;
    status.change = status.historyObjective - ctx->m2LogLike;
    status.objective = ctx->m2LogLike;
    showInUserUnits(status);
    QrvHistoryRow(ctx);
  }
  if (ctx->iterHistoryOpen) {
    if (ctx->tables) QrvCloseTable(ctx->tables);
    ctx->iterHistoryOpen = 0;
  }
}

namespace {

// Prints the held row, through the status fields the table reads.
void printHeldRow(QrvContext* ctx) {
  OptimStatus& status = *ctx->optimStatus;
  HeldHistoryRow* h = status.heldRow;
  if (!h || !h->held) return;
  h->held = false;
  const auto exchange = [&] {
    std::swap(status.shownIteration, h->iteration);
    std::swap(status.start, h->start);
    std::swap(status.evaluationsThisIteration, h->evaluations);
    std::swap(status.objective, h->objective);
    std::swap(status.change, h->change);
    std::swap(status.maxGradient, h->maxGradient);
    if (status.shownX) std::swap_ranges(h->x.begin(), h->x.end(), status.shownX);
    if (status.gradientCopy && h->gradient.size() == h->x.size())
      std::swap_ranges(h->gradient.begin(), h->gradient.end(), status.gradientCopy);
  };
  exchange();
  QrvHistoryRow(ctx);
  exchange();
}

// A fit's iteration history: rows held while it runs, the last printed with every evaluation made
// after its iteration when the fit ends.
class HistoryRows {
 public:
  explicit HistoryRows(QrvContext* ctx) : ctx_(ctx), outer_(ctx->optimStatus->heldRow) { ctx->optimStatus->heldRow = &row_; }
  ~HistoryRows() {
    if (std::uncaught_exceptions() > unwinding_) return;
    finish();
  }
  void finish() {
    OptimStatus& status = *ctx_->optimStatus;
    if (status.heldRow != &row_) return;
    // Where the fit keeps an end other than the last iteration's (an earlier run's, lower), the
    // evaluations since go to the row that shows it (QrvHistoryEnd).
    if (row_.held && usableObjective(ctx_) && row_.objective != ctx_->m2LogLike) {
      const std::int32_t after = status.evaluationsThisIteration;
      status.evaluationsThisIteration = 0;
      printHeldRow(ctx_);
      status.evaluationsThisIteration = after;
    } else {
      holdEvaluations(status);
      printHeldRow(ctx_);
    }
    status.heldRow = outer_;
  }

 private:
  QrvContext* ctx_;
  HeldHistoryRow row_;
  HeldHistoryRow* outer_;
  int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

int QrvOptimReset(QrvContext* ctx, std::int32_t method, std::int32_t reuse) {
  OptimStatus& status = *ctx->optimStatus;
  const bool fresh = !ctx->nlBridgeLoaded || reuse == 0;
  status.resetConstant = 2.0;
  holdEvaluations(status);
  status.runFlag = 1;
  status.shownIteration = status.markers[0] = status.running = -1;
  status.iterationOffset = 0;
  status.flags[2] = 1;
  status.flags[3] = 0;
  status.lastObjective = status.objective = missingValue();
  status.measuredPromise = std::nan("");
  if (fresh) {
    status.eigenCs = false;
    status.start = status.starts = 0;  // a REML fit with corner starts sets them (QrvREML)
    status.rejectionNoted = -1;  // a run again goes on numbering the fit's iterations
    status.iteration = 0;
    status.previousIteration = -1;
    status.change = missingValue();
    status.markers[1] = -1;
  }
  std::int64_t nFree = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) nFree += ctx->heldFlags[i] ? 0 : 1;
  setBinaryScales(ctx, nFree);
  gather(ctx, status.x);

  OptimBridge& area = ctx->nlBridge;
  bool reusePath = false;
  if (!ctx->nlBridgeLoaded) {
    if (loadBridge(ctx) != 0) return 1;
    reusePath = reuse != 0;
  } else if (reuse == 0) {
    area.ops->reset(area);
    area.callbacks->objectiveGradient = nullptr;
    area.callbacks->objectiveGradientHessian = nullptr;
    area.callbacks->stopHessian = nullptr;
  } else {
    area.ops->resetForReuse(area);
    reusePath = true;
  }
  if (!reusePath) {
    for (std::int64_t i = 0; i < ctx->nCovParms; ++i) ctx->parmMarksA[i] = ctx->parmMarksB[i] = '0';
    ctx->optimMethod = method;
  }
  status.freeCount = static_cast<std::int32_t>(nFree);

  std::int32_t technique = ctx->nlTechnique;
  if (method == 3) technique = kTechEvaluateOnly;
  else if (technique == -1) technique = kTechQuasiNewton;
  if (ctx->noIter && method != 3) technique = kTechNone;
  ctx->nlTechnique = technique;
  if (nFree < 1) return 2;

  OptimOptions& o = *area.options;
  if (ctx->dud) o.derivativeStep = kDudStep;
  o.nFree = nFree;
  o.x = status.x;
  o.flags &= ~1u;
  o.functionCount = o.blockCount = 1;
  o.user = ctx;
  if (status.lower && status.upper) {
    o.boundsGiven = true;
    o.lower = status.scaledLower;
    o.upper = status.scaledUpper;
  }
  sizeGradientStore(ctx, nFree);
  area.callbacks->objective = QrvOptimFunction;
  if (method == 1 && !ctx->dud) {
    area.callbacks->objectiveGradient = QrvOptimGradientAndFunction;
    if (!ctx->hessianUnavailable) area.callbacks->objectiveGradientHessian = QrvOptimHessianGradientAndFunction;
    else if (ctx->stopHessianOnly) area.callbacks->stopHessian = QrvOptimHessianGradientAndFunction;
  }
  if (const StmtNode* node = ctx->bookkeeping.nlOptionsNode) {
    // The statement's values are checked as it is read; one the optimizer still refuses is an
    // error of the statement all the same.
    if (area.ops->applyOptions(area, o, nlOptionValues(*node)) != 0) {
      stmt::notePlace(node, -1);
      xexit(3000);
    }
  }
  if (ctx->maxIterations < 0)
    ctx->maxIterations = isMissing(o.maxIter) || std::isnan(o.maxIter)
                             ? 20
                             : static_cast<std::int32_t>(std::min(o.maxIter, static_cast<double>(INT32_MAX)));
  if (technique == kTechNewtonRaphson && (isMissing(o.lineSearchPrecision) || std::isnan(o.lineSearchPrecision)))
    o.lineSearchPrecision = 0.4;
  o.technique = technique;
  if (area.ops->validate(area) != 0) {
    // Options that do not go together (UPDATE= of another technique) are the statement's error.
    if (const StmtNode* node = ctx->bookkeeping.nlOptionsNode) {
      stmt::notePlace(node, -1);
      xexit(3000);
    }
    return 6;
  }

  OptimPrintRecord& print = *area.print;
  print.outputManager = ctx->nlPrint && !ctx->noPrint && ctx->tables ? ctx->tables->manager : nullptr;
  print.printLine = printToListing;
  std::strncpy(print.templateRoot, "Stat", sizeof print.templateRoot);
  print.templateRootLength = 4;
  std::strncpy(print.procedureName, "Quorvel", sizeof print.procedureName);
  print.procedureNameLength = 7;
  // Installed whether or not the history is shown: it also watches for turns of the roots.
  area.iterationCallback = QrvIterCallBack;
  return 0;
}


// A run that lets a statement take the root form evaluates it so at every point, not only below
// the floors: near a floor the G^-1 form loses digits (-2 l_R 1.1e-5 lower at a UN root diagonal's
// floor over 1,500 subjects), and a run that crossed between the two forms would compare values
// of two different functions.
void QrvChooseRootForm(QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm >= kRootFormAllowed) r.rootForm = kRootFormActive;
  }
}

void QrvLeaveRootForm(QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].rootForm >= kRootFormAllowed) ctx->randomSpecs[s].rootForm = kRootFormEligible;
}

void QrvResetEvaluations(QrvContext* ctx) { sizeGradientStore(ctx, 0); }

void QrvNoteEquationsAtTheta(QrvContext* ctx) {
  GradientStore* store = ctx->gradientStore;
  if (!store) return;
  std::memcpy(store->evaluatedAt, ctx->theta, static_cast<std::size_t>(ctx->nOptimized) * sizeof(double));
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) store->evaluatedForms[s] = ctx->randomSpecs[s].rootForm == kRootFormActive;
  store->evaluatedMode = kObjValue;
}

void QrvForgetEquations(QrvContext* ctx) {
  if (ctx->gradientStore) ctx->gradientStore->evaluatedMode = 0;
}

bool QrvEquationsAt(const QrvContext* ctx, const double* theta, const char* rootForm) {
  const GradientStore* store = ctx->gradientStore;
  if (!store || store->evaluatedMode <= 0 ||
      std::memcmp(store->evaluatedAt, theta, static_cast<std::size_t>(ctx->nOptimized) * sizeof(double)) != 0)
    return false;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if ((store->evaluatedForms[s] != 0) != (rootForm && rootForm[s] != 0)) return false;
  return true;
}

int QrvOptimObj(QrvContext* ctx, std::int32_t mode) {
  OptimStatus& status = *ctx->optimStatus;
  GradientStore* store = ctx->gradientStore;
  const std::int64_t nFree = status.freeCount;
  ctx->gConditionStatement = -1;  // set again only where this point's G^-1 is refused for it
  // A rejected point must never look attractive to a minimiser: every rejection below leaves a
  // huge objective, and x itself is never changed here.
  if (status.lower && status.upper && QrvBoundsViolation(status.x, status.scaledLower, status.scaledUpper, nFree) != 0) {
    status.objective = ctx->m2LogLike = kObjectiveRejected;
    if (store) store->evaluatedMode = 0;
    return kQrvPointRejected;
  }
  scatter(ctx, status.x);
  // The point just evaluated, in the same form: its equations are factored and inverted already.
  // Keyed on theta, not x: a run again on other scales meets the same point at another x.
  const std::size_t thetaBytes = static_cast<std::size_t>(ctx->nOptimized) * sizeof(double);
  const auto sameForms = [&] {
    for (std::int32_t s = 0; s < ctx->nRandom; ++s)
      if (store->evaluatedForms[s] != (ctx->randomSpecs[s].rootForm >= kRootFormAllowed)) return false;
    return true;
  };
  if (store && store->evaluatedMode > 0 && std::memcmp(store->evaluatedAt, ctx->theta, thetaBytes) == 0 && sameForms()) {
    status.objective = ctx->m2LogLike;
    const int rc = derivatives(ctx, mode, store->evaluatedMode);
    if (rc != 0) {
      store->evaluatedMode = 0;
      return failure(ctx, rc, mode);
    }
    if (mode > store->evaluatedMode && !ctx->gridSearchActive) ++status.evaluationsThisIteration;
    store->evaluatedMode = std::max(store->evaluatedMode, mode);
    return 0;
  }
  if (store) store->evaluatedMode = 0;
  status.objective = kObjectiveRejected;
  if (const int bad = invalidPoint(ctx); bad != 0) {
    ctx->m2LogLike = kObjectiveRejected;
    return bad;
  }
  // The residual parameter scales the equations; an R side on the data's scale keeps its scale.
  if (ctx->noProfile && !ctx->rSideScaled) {
    ctx->sigma2 = ctx->theta[ctx->residualParmIndex];
    if (ctx->sigma2 < residualFloor(ctx)) return rejectResidual(ctx, status);
  }
  ++fitProfile().evaluations;
  if (!ctx->gridSearchActive) ++status.evaluationsThisIteration;
  int rc = 0;
  {
    FitPhaseTimer timer(FitPhase::kAssembly);
    QrvChooseRootForm(ctx);
    rc = QrvBuildGinv(ctx, 0);
    // The test PARMS takes: a G block given a generalized inverse is no point of the model.
    if (rc == 0 && !qrvGBlocksFullRank(ctx, true)) rc = kQrvPointRejected;
    if (rc == 0) rc = ctx->repeated ? QrvSetUpMMEq(ctx, kMmeRSide) : QrvUpdateMMEq(ctx);
  }
  if (rc != 0) {
    ctx->m2LogLike = kObjectiveRejected;
    return rc;
  }
  {
    FitPhaseTimer timer(FitPhase::kFactorization);
    QrvSolve(ctx);
    QrvRefineFixedSchur(ctx);
  }
  if (ctx->mmeMatrix) {
    FitPhaseTimer timer(FitPhase::kSelectedInverse);
    qrvMatrixCheck(ctx->mmeMatrix->inverseDiagonal(ctx->cInvDiag));
  }
  if (!ctx->noProfile) {
    const double df = static_cast<double>(ctx->nUsed - ctx->rankX);
    ctx->sigma2 = df < 1 ? 0.0 : ctx->yPy / df;
    ctx->theta[ctx->nOptimized] = ctx->sigma2;
    if (!(ctx->sigma2 >= residualFloor(ctx))) return rejectResidual(ctx, status);
  }
  rc = QrvM2LogLike(ctx);
  status.objective = ctx->m2LogLike;
  if (rc == 0 && isMissing(ctx->m2LogLike)) rc = 11;
  if (rc == 0) rc = derivatives(ctx, mode, 0);
  if (rc != 0) return failure(ctx, rc, mode);
  if (store) {
    std::memcpy(store->evaluatedAt, ctx->theta, thetaBytes);
    for (std::int32_t s = 0; s < ctx->nRandom; ++s) store->evaluatedForms[s] = ctx->randomSpecs[s].rootForm >= kRootFormAllowed;
    store->evaluatedMode = mode;
  }
  return 0;
}

namespace {

void deliver(OptimBridge& area, QrvContext* ctx) {
  OptimStatus& status = *ctx->optimStatus;
  if (ctx->gridSearchActive) return;
  const double value = isMissing(status.objective) ? std::nan("") : status.objective;
  *area.run->counters->objectiveCell = value;
  area.run->evaluation->objective = value;
  ++area.run->counters->evaluations;
  status.functionEvaluations = static_cast<std::int32_t>(area.run->counters->evaluations);
}

}  // namespace

void QrvOptimFunction(OptimBridge& area) {
  QrvContext* ctx = contextOf(area);
  QrvOptimObj(ctx, kObjValue);
  deliver(area, ctx);
}

void QrvOptimGradientAndFunction(OptimBridge& area) {
  QrvContext* ctx = contextOf(area);
  OptimStatus& status = *ctx->optimStatus;
  status.gradient = area.run->evaluation->gradient;
  QrvOptimObj(ctx, kObjGradient);
  deliver(area, ctx);
  ++status.gradientEvaluations;
}

void QrvOptimHessianGradientAndFunction(OptimBridge& area) {
  QrvContext* ctx = contextOf(area);
  OptimStatus& status = *ctx->optimStatus;
  status.gradient = area.run->evaluation->gradient;
  status.hessian = area.run->hessian->packed;
  QrvOptimObj(ctx, kObjHessian);
  deliver(area, ctx);
  ++status.gradientEvaluations;
  ++status.hessianEvaluations;
}

namespace {

// The iteration's parameters and gradient in the user's units, and the largest entry of the
// gradient projected on the bounds (an entry that pushes against its active bound is 0).
void showInUserUnits(OptimStatus& status) {
  status.maxGradient = 0;
  for (std::int32_t f = 0; f < status.freeCount; ++f) {
    const double u = status.binaryScale[f], x = status.x[f], n = status.eigenOrder[f];
    const bool root = status.rootVariance[f] != 0;
    status.shownX[f] = n > 0 ? (x * u - status.shownX[f - 1]) / n : root ? (x * u) * (x * u) : x * u;
    if (!status.gradient) continue;
    const double g = status.gradient[f];
    if (status.gradientCopy) {
      // Back to d/dv and d/dc for a CS pair: d/dc = n d/dw, d/dv = d/dv|w + d/dw; a variance on
      // its root s: d/dv = (d/ds) / 2s (at s = 0 its slope in s is shown).
      status.gradientCopy[f] = n > 0 ? n * g / u : root && x > 0 ? g / (2 * x * u * u) : g / u;
      if (n > 0) status.gradientCopy[f - 1] += g / u;
    }
    const bool pinned = (x <= status.scaledLower[f] && g > 0) || (x >= status.scaledUpper[f] && g < 0);
    if (!pinned) status.maxGradient = std::max(status.maxGradient, std::fabs(root && x > 0 ? g / (2 * x * u * u) : g / u));
  }
}

constexpr int kMsgTurned = 1489;

}  // namespace

// The fit's search for lower starts on other faces of its roots (estimate/root_faces.h). Each
// turn is tried at most once a fit where a run stalls and once where a run ends, so a fit with no
// small root diagonal pays nothing.
struct FaceSearch {
  explicit FaceSearch(const QrvContext* ctx) {
    for (std::vector<char>& t : tried) t.assign(static_cast<std::size_t>(ctx->nCovParms), 0);
  }
  std::vector<char> tried[2];  // where runs stalled and where they ended, by the turns' keys
  double lastObjective = std::nan("");
  int stalled = 0;     // stalled iterations in a row
  int iterations = 0;  // iterations of the run
  // A start found lower than the iterate, for which the run was stopped.
  std::vector<double> start;
  double sign = 0;
  std::int64_t entry = -1;

  // Tries every untried turn from theta as it stands, at -2 l_R `current`; keeps the lowest in
  // `start` where it gains more than kFaceGain. theta and the fit's state are left where they
  // were (at one evaluation's cost), so that a run stopped for the turn ends where it stood.
  bool findLower(QrvContext* ctx, double current, bool atEnd) {
    std::vector<char>& done = tried[atEnd ? 1 : 0];
    const std::vector<FaceTurn> turns = faceTurns(ctx, done);
    if (turns.empty()) return false;
    const std::vector<double> here(ctx->theta, ctx->theta + ctx->nCovParms);
    double best = current - kFaceGain;
    const FaceTurn* lowest = nullptr;
    std::int32_t evaluated = 0;  // the last group with a turn that could be evaluated
    for (const bool fallback : {false, true}) {
      if (lowest) break;
      for (const FaceTurn& turn : turns) {
        if (turn.fallback != fallback || (turn.group > 0 && turn.group == evaluated)) continue;
        done[static_cast<std::size_t>(turn.key)] = 1;
        std::copy(turn.theta.begin(), turn.theta.end(), ctx->theta);
        const double value = objectiveAt(ctx);
        if (value < kObjectiveInfinite) evaluated = turn.group;
        if (value < best) best = value, lowest = &turn;
      }
    }
    if (lowest) start = lowest->theta, sign = lowest->sign, entry = lowest->entry;
    std::copy(here.begin(), here.end(), ctx->theta);
    evaluateAgain(ctx, kObjValue);
    return lowest != nullptr;
  }
};

namespace {

bool stalledOnNearFace(QrvContext* ctx, FaceSearch& faces) {
  const double f = ctx->optimStatus->objective;
  const bool stalled = !std::isnan(faces.lastObjective) && faces.lastObjective - f < kFaceStall;
  faces.lastObjective = f;
  faces.stalled = stalled ? faces.stalled + 1 : 0;
  ++faces.iterations;
  return (faces.stalled >= kFaceStallIterations || faces.iterations == kFaceSlowIterations) && f < kObjectiveInfinite &&
         faces.findLower(ctx, f, false);
}

}  // namespace

int QrvIterCallBack(OptimBridge& area) {
  QrvContext* ctx = contextOf(area);
  OptimStatus& status = *ctx->optimStatus;
  status.previousIteration = status.iteration;
  status.iteration = static_cast<std::int32_t>(area.run->counters->iteration);
  status.objective = *area.run->counters->objectiveCell;
  status.change = isMissing(status.lastObjective) ? missingValue() : status.lastObjective - status.objective;
  status.lastObjective = status.objective;
  status.iteration += status.iterationOffset;
  status.shownIteration = status.iteration;
  ++fitProfile().iterations;
  showInUserUnits(status);
  if (HeldHistoryRow* h = status.heldRow) {
    printHeldRow(ctx);
    h->held = true;
    h->iteration = status.shownIteration;
    h->start = status.start;
    h->evaluations = status.evaluationsThisIteration;
    h->objective = status.objective;
    h->change = status.change;
    h->maxGradient = status.maxGradient;
    const std::size_t n = static_cast<std::size_t>(std::max(status.freeCount, 0));
    if (status.shownX) h->x.assign(status.shownX, status.shownX + n);
    if (status.gradientCopy) h->gradient.assign(status.gradientCopy, status.gradientCopy + n);
  } else {
    QrvHistoryRow(ctx);
  }
  status.evaluationsThisIteration = 0;
  status.flags[3] = 0;
  status.gradientEvaluations = status.hessianEvaluations = 0;
  return status.faces && stalledOnNearFace(ctx, *status.faces) ? 1 : 0;
}

namespace {

// One run of the optimizer from theta, its outcome in the convergence status; what it measured
// of the decrease that remains goes to OptimStatus::measuredPromise.
int runOptimizer(QrvContext* ctx) {
  OptimBridge& area = ctx->nlBridge;
  OptimStatus& status = *ctx->optimStatus;
  status.runFlag = 1;
  status.flags[1] = 1;
  status.flags[0] = 0;
  status.running = 1;
  const std::int32_t code = area.ops->run(area);
  status.running = 0;
  status.stopCode = code;
  const int result = QrvCheckFailCode(area, code);
  status.measuredPromise = area.run && area.run->measuredModel ? area.run->remainingDecrease : std::nan("");
  if (code == kOptimBadStart && result != 0) {
    // Say why, where it is G's condition: the status alone names no cause.
    if (ctx->gConditionStatement >= 0)
      xpmlog(kCatalog, kMsgStartBeyondGCondition, std::string_view(statementName(ctx->randomSpecs[ctx->gConditionStatement])),
             ctx->gCondition, kMaxGCondition);
    return kFitNotStarted;
  }
  return result;
}



// The free RANDOM root diagonals that ended at (or within a few of) their floors.
std::vector<std::int64_t> rootsAtFloor(const QrvContext* ctx) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::rootDiagonal &&
        std::fabs(ctx->theta[i]) <= kSingularRootFloors * rootDiagonalFloor(ctx, i))
      out.push_back(i);
  return out;
}



// Runs on from every lower start on another face of a root: one a run found when it stalled (and
// was stopped for), or one tried where a run ended. Each run takes what the runs before it left of
// MAXITER= and MAXFUNC=.
int followTurns(QrvContext* ctx, FaceSearch& faces, RunBudget& budget, int result) {
  for (;;) {
    if (faces.start.empty()) {
      if (!endedUsable(ctx, result) || ctx->noIter || ctx->nlTechnique == kTechNone ||
          !faces.findLower(ctx, ctx->m2LogLike, true))
        return result;
    }
    RunEnd before;
    before.save(ctx);
    std::copy(faces.start.begin(), faces.start.end(), ctx->theta);
    faces.start.clear();
    faces.lastObjective = std::nan("");
    faces.stalled = faces.iterations = 0;
    int again = 0;
    if (!runAgain(ctx, budget, DBL_MAX, &again)) {
      before.restore(ctx);
      return result;
    }
    xpmlog(kCatalog, kMsgTurned, std::string_view(parameterName(ctx, faces.entry)), faces.sign);
    if (!(again == 0 || ctx->convergenceStatus == 1) || !usableObjective(ctx)) {
      before.restore(ctx);
      return result;
    }
    result = again;
  }
}

// A run whose search failed is run once more on the scale of where it ended, where a parameter
// lies orders of magnitude from its scale (a variance near 0, whose -2 l_R curves as the inverse
// of its square there: on the parameters' own scales the curvature differs by as many orders as
// the values, beyond what the optimizer's updates can follow), and with each CS covariance moved
// as its block's other eigenvalue (a CS optimum at its correlation limit). The end is kept where
// that run converges or ends lower.
int rescaledRun(QrvContext* ctx, RunBudget& budget, int result) {
  if (ctx->convergenceStatus != 1 || !endedUsable(ctx, result) || ctx->noIter || ctx->nlTechnique == kTechNone)
    return result;
  OptimStatus& status = *ctx->optimStatus;
  RunEnd first;
  first.save(ctx);
  int again = 0;
  status.scaleByValue = status.eigenCs = true;
  const bool ran = runAgain(ctx, budget, DBL_MAX, &again);
  status.scaleByValue = false;
  if (!ran) {
    first.restore(ctx);
    return result;
  }
  if (usableObjective(ctx) && ((again == 0 && ctx->convergenceStatus == 0) || ctx->m2LogLike < first.m2LogLike)) {
    return again;
  }
  first.restore(ctx);
  return result;
}

// A fit that converged with a root diagonal or a CSH or UCH variance at its floor, or a
// correlation of AR(1), CSH, UCH or UC at its bound, stands at that edge's cost above the singular
// optimum: about its distance to the limit times the derivative, up to 1e-4 in -2 l_R in UN blocks
// of three or more columns and 1e-5 for a correlation or the root of a CSH variance. Where that
// exceeds kRootFormGain, or the edge is a root diagonal (whose G^-1 form there has lost the digits
// that would say it), and the statement can be evaluated in root form, the fit runs on from there
// with those statements' edges at their limits (0, +-1 or -1/(n-1)), for at most what the runs
// before it took, and keeps that end where it converges no higher; else a root diagonal's first
// end stays, read in root form. Runs before it keep the floors: from far off, a diagonal and the
// column below it that both reach 0 make a stationary point of -2 l_R that is not its minimum,
// which the floor keeps the search away from.
// A run whose search failed goes on in root form too where such an edge is a root diagonal or a
// CSH or UCH variance: the G^-1 form near them has lost the digits that a search needs (a
// calendar-year slope of rank-1 G stalled 0.0142 above its optimum with the slope's root diagonal
// a few floors above 0).
int rootFormRun(QrvContext* ctx, RunBudget& budget, int result) {
  if (!endedUsable(ctx, result) || ctx->noIter || ctx->nlTechnique == kTechNone) return result;
  OptimStatus& status = *ctx->optimStatus;
  // The free parameters at an edge that the G^-1 form keeps them off, and where each may go:
  // a root diagonal at (or near) its floor to 0, a correlation at its bound to its limit.
  struct Edge {
    std::int64_t parm, free;
    double limit;
  };
  std::vector<Edge> edges;
  for (std::int64_t i = 0, f = 0; i < ctx->nOptimized && f < status.freeCount; ++i) {
    if (ctx->heldFlags[i]) continue;
    const RandomSpec* r = randomStructureOf(ctx, i);
    const double v = ctx->theta[i];
    double lower = 0, upper = 0, lowerBound = 0, upperBound = 0;
    // A statement the fit already runs in root form (one that holds a limit) keeps its floors too.
    if (r && r->rootForm >= kRootFormEligible) {
      if (parameterRole(ctx, i) == ParmRole::rootDiagonal) {
        if (std::fabs(v) <= kSingularRootFloors * rootDiagonalFloor(ctx, i)) edges.push_back({i, f, 0.0});
      } else if (status.rootVariance[f]) {
        // A CSH or UCH variance at its floor, on its root: -2 l_R there lies the root's slope
        // times the floor's root above its value at 0. A bound of LOWERB= stays.
        const double floor = ctx->singRes * parameterScale(ctx, i);
        if (status.lower && status.lower[f] == floor && v <= kSingularRootFloors * floor) edges.push_back({i, f, 0.0});
      } else if (status.lower && correlationLimits(ctx, i, &lower, &upper) &&
                 correlationBounds(ctx, i, &lowerBound, &upperBound)) {
        // A bound of LOWERB= or UPPERB= stays.
        if (v <= lowerBound && status.lower[f] == lowerBound) edges.push_back({i, f, lower});
        if (v >= upperBound && status.upper[f] == upperBound) edges.push_back({i, f, upper});
      }
    }
    ++f;
  }
  if (edges.empty()) return result;
  // The gradient at a CSH or UCH variance's floor is G^-1's, whose condition there is the ratio of
  // the block's variances (1/SINGRES=) or more: it cannot say what the edges cost, nor whether a
  // search that failed there failed at the edge. Their value at the limits, in root form, does.
  const bool byValue = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return status.rootVariance[e.free] != 0; });
  const bool rootEdge = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) {
    return parameterRole(ctx, e.parm) == ParmRole::rootDiagonal;
  });
  if (!byValue && !rootEdge && (result != 0 || ctx->convergenceStatus != 0)) return result;
  // What the edges cost, to first order: each parameter's distance to where it may go times the
  // fall of -2 l_R that way.
  gather(ctx, status.x);
  QrvOptimObj(ctx, kObjGradient);
  double gain = 0;
  std::vector<RandomSpec*> statements;
  for (const Edge& e : edges) {
    const double at = status.rootVariance[e.free] ? std::sqrt(ctx->theta[e.parm]) : ctx->theta[e.parm];
    gain += std::max(0.0, ctx->gradientStore->gradient[e.free] * (at - e.limit));
    RandomSpec* r = const_cast<RandomSpec*>(randomStructureOf(ctx, e.parm));
    if (std::find(statements.begin(), statements.end(), r) == statements.end()) statements.push_back(r);
  }
  // Near a root diagonal's floor the G^-1 form has lost digits (about the subjects times the
  // rounding times G's condition: 1.5e-5 in -2 l_R over 3,000 subjects), so neither the gain nor
  // the end's value can be read there: such an end always runs on in root form.
  if (!byValue && !rootEdge && !(gain > kRootFormGain)) return result;
  RunEnd first;
  first.save(ctx);
  std::vector<std::int16_t> forms;
  for (RandomSpec* r : statements) forms.push_back(r->rootForm), r->rootForm = kRootFormAllowed;
  // Those statements' edges move to their limits (under NOBOUND a root diagonal's bound follows
  // its statement, OptimStatus's scaled bounds).
  std::vector<std::pair<double*, double>> moved;  // bound, its value
  for (std::int64_t i = 0, f = 0; i < ctx->nOptimized && f < status.freeCount; ++i) {
    if (ctx->heldFlags[i]) continue;
    const RandomSpec* r = randomStructureOf(ctx, i);
    double lower = 0, upper = 0, lowerBound = 0, upperBound = 0;
    if (status.lower && r && r->rootForm == kRootFormAllowed) {
      if ((parameterRole(ctx, i) == ParmRole::rootDiagonal && status.lower[f] == rootDiagonalFloor(ctx, i)) ||
          (status.rootVariance[f] && status.lower[f] == ctx->singRes * parameterScale(ctx, i))) {
        moved.emplace_back(&status.lower[f], status.lower[f]);
        status.lower[f] = 0;
      } else if (correlationLimits(ctx, i, &lower, &upper) && correlationBounds(ctx, i, &lowerBound, &upperBound)) {
        if (status.lower[f] == lowerBound) moved.emplace_back(&status.lower[f], lowerBound), status.lower[f] = lower;
        if (status.upper[f] == upperBound) moved.emplace_back(&status.upper[f], upperBound), status.upper[f] = upper;
      }
    }
    ++f;
  }
  const auto restoreEdges = [&] {
    for (const auto& [bound, value] : moved) *bound = value;
    for (std::size_t k = 0; k < statements.size(); ++k)
      statements[k]->rootForm = forms[k] == kRootFormEligible ? kRootFormEligible : kRootFormAllowed;
    // The run set its scaled bounds from the limits; the end judgment reads the floors again.
    setBinaryScales(ctx, status.freeCount);
    first.restore(ctx);
  };
  if (byValue) {
    // From the limits, where root form gives the gradient its digits.
    setBinaryScales(ctx, status.freeCount);
    for (const Edge& e : edges) ctx->theta[e.parm] = e.limit;
    const double value = objectiveAt(ctx);
    if (!(value < kObjectiveInfinite)) {
      if (!(gain > kRootFormGain)) {
        restoreEdges();
        return result;
      }
      std::copy(first.theta.begin(), first.theta.end(), ctx->theta);
    }
  }
  // The first end in root form, the function the run minimizes.
  double before = first.m2LogLike;
  bool readInRootForm = false;
  if (!byValue) {
    const double value = objectiveAt(ctx);
    if ((readInRootForm = value < kObjectiveInfinite)) before = value;
  }
  int again = 0;
  const bool ran = runAgain(ctx, budget, byValue ? DBL_MAX : 1.0, &again);
  if (ran && again == 0 && ctx->convergenceStatus == 0 && usableObjective(ctx) && ctx->m2LogLike <= before)
    return 0;
  if (rootEdge && readInRootForm) {
    // The first end stands, read and judged in root form.
    first.restore(ctx);
    return result;
  }
  restoreEdges();
  return result;
}

}  // namespace

// What the runs of a fit and the judgment of its end share (estimate/optim_internal.h).
void gather(QrvContext* ctx, double* x) {
  const OptimStatus& status = *ctx->optimStatus;
  std::int64_t f = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    if (ctx->heldFlags[i]) continue;
    const double n = status.eigenOrder[f];
    const double v = n > 0 ? ctx->theta[i - 1] + n * ctx->theta[i] : ctx->theta[i];
    x[f] = (status.rootVariance[f] ? std::sqrt(std::max(v, 0.0)) : v) / status.binaryScale[f];
    ++f;
  }
}

void scatter(QrvContext* ctx, const double* x) {
  const OptimStatus& status = *ctx->optimStatus;
  std::int64_t f = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    if (ctx->heldFlags[i]) continue;
    const double n = status.eigenOrder[f], s = x[f] * status.binaryScale[f];
    const double v = status.rootVariance[f] ? s * s : s;
    ctx->theta[i] = n > 0 ? (v - ctx->theta[i - 1]) / n : v;
    ++f;
  }
}

double objectiveAt(QrvContext* ctx) {
  gather(ctx, ctx->optimStatus->x);
  QrvOptimObj(ctx, kObjValue);
  return ctx->optimStatus->objective;
}

int evaluateAgain(QrvContext* ctx, std::int32_t mode) {
  OptimStatus& status = *ctx->optimStatus;
  gather(ctx, status.x);
  if (status.scaledLower && status.scaledUpper)
    for (std::int32_t f = 0; f < status.freeCount; ++f)
      status.x[f] = std::clamp(status.x[f], status.scaledLower[f], status.scaledUpper[f]);
  return QrvOptimObj(ctx, mode);
}

bool usableObjective(const QrvContext* ctx) {
  return std::isfinite(ctx->m2LogLike) && !isMissing(ctx->m2LogLike) && ctx->m2LogLike < kObjectiveInfinite;
}

bool endedUsable(const QrvContext* ctx, int result) {
  if (result == 0 && ctx->convergenceStatus == 0) return true;
  const std::int32_t code = ctx->optimStatus->stopCode;
  return ctx->convergenceStatus == 1 && usableObjective(ctx) &&
         (code == kOptimLineSearchFailed || code == kOptimNoProgress || code == kOptimNoDescent);
}

bool runAgain(QrvContext* ctx, RunBudget& budget, double share, int* code) {
  OptimStatus& status = *ctx->optimStatus;
  // After every row shown or held: the held row (the last run's last iteration) is printed later.
  const std::int32_t held = status.heldRow && status.heldRow->held ? status.heldRow->iteration : 0;
  const std::int32_t shown = std::max({status.shownIteration, status.historyIterations, held});
  if (QrvOptimReset(ctx, ctx->method, 1) != 0 || !budget.limit(share)) return false;
  status.iterationOffset = std::max(shown, 0);
  *code = runOptimizer(ctx);
  budget.spend();
  return true;
}

void RunForms::save(const QrvContext* ctx) {
  const OptimStatus& status = *ctx->optimStatus;
  const std::size_t n = static_cast<std::size_t>(std::max(status.freeCount, 0));
  lower.assign(status.lower, status.lower + (status.lower ? n : 0));
  upper.assign(status.upper, status.upper + (status.upper ? n : 0));
  rootForm.clear();
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) rootForm.push_back(ctx->randomSpecs[s].rootForm);
  eigenCs = status.eigenCs, residualFloorMet = status.residualFloorMet;
}

void RunForms::restore(QrvContext* ctx) const {
  OptimStatus& status = *ctx->optimStatus;
  std::copy(lower.begin(), lower.end(), status.lower);
  std::copy(upper.begin(), upper.end(), status.upper);
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) ctx->randomSpecs[s].rootForm = rootForm[static_cast<std::size_t>(s)];
  status.eigenCs = eigenCs, status.residualFloorMet = residualFloorMet;
  setBinaryScales(ctx, status.freeCount);
}

bool runFromStart(QrvContext* ctx, RunBudget& budget, int* code) {
  if (!runAgain(ctx, budget, DBL_MAX, code)) return false;
  *code = rescaledRun(ctx, budget, *code);
  *code = rootFormRun(ctx, budget, *code);
  return true;
}

int QrvREML(QrvContext* ctx) {
  // A fit that starts from the corners of its blocks too numbers its starts in the history.
  ctx->optimStatus->start = ctx->optimStatus->starts = hasCornerStarts(ctx) ? 1 : 0;
  if (!ctx->iterHistoryOpen && !ctx->noPrint && !ctx->nlPrint && !ctx->noItPrint)
    if (TableRoutine bind = resultTableRoutines().iterHistory) bind(ctx);
  ctx->optimStatus->residualFloorMet = false;
  FaceSearch faces(ctx);
  ctx->optimStatus->faces = &faces;
  const auto start = std::chrono::steady_clock::now();
  // A start on a face (PARMS values of a singular G) sits where -2 l_R is even in the root diagonal
  // at its floor: its gradient there says nothing of which way the optimum lies, and the run can
  // slide along the face to a corner. It starts a tenth of a unit off the floor.
  if (!ctx->noIter && ctx->nlTechnique != kTechNone) {
    for (const std::int64_t d : rootsAtFloor(ctx))
      ctx->theta[d] = std::copysign(kRestartRoot * parameterScale(ctx, d), ctx->theta[d]);
    gather(ctx, ctx->optimStatus->x);
  }
  // A statement holding a parameter at a limit of its G (PARMS / HOLD=) runs in root form
  // throughout: the G^-1 form has no value there.
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm == kRootFormEligible && qrvHeldAtLimit(ctx, r, ctx->theta)) r.rootForm = kRootFormAllowed;
  }
  HistoryRows rows(ctx);
  int result = runOptimizer(ctx);
  {
    RunBudget budget(ctx, start);
    result = followTurns(ctx, faces, budget, result);
    ctx->optimStatus->faces = nullptr;
    result = rescaledRun(ctx, budget, result);
    result = rootFormRun(ctx, budget, result);
    if (usableObjective(ctx) && !ctx->noIter && ctx->nlTechnique != kTechNone) {
      result = settleEnd(ctx, budget, result);
      result = interiorStart(ctx, budget, result);
      result = cornerStarts(ctx, budget, result);
      sayEnd(ctx);
    }
  }
  rows.finish();
  QrvHistoryEnd(ctx);
  return result;
}

int QrvSettleEmEnd(QrvContext* ctx) {
  if (ctx->convergenceStatus != 0 || ctx->noIter || ctx->heldCount >= ctx->nCovParms) return 0;
  // EM's criteria judge its steps, which shrink where one variance dominates the others long
  // before -2 l_R stops falling: its end is judged as the optimizer's is, and the fit goes on from
  // it with the optimizer where it is not certified.
  // The optimizer's iterations follow EM's in its history.
  const std::int32_t method = ctx->method, technique = ctx->nlTechnique;
  ctx->method = 1;
  ctx->nlTechnique = -1;
  int result = 0;
  const std::int32_t iterations = ctx->optimStatus->iteration;
  if (QrvOptimReset(ctx, 1, 0) == 0) {
    OptimStatus& status = *ctx->optimStatus;
    status.iteration = status.iterationOffset = status.shownIteration = iterations;
    // EM's zeros lie on the optimizer's floors.
    for (std::int32_t f = 0; f < status.freeCount; ++f)
      status.x[f] = std::clamp(status.x[f], status.scaledLower[f], status.scaledUpper[f]);
    scatter(ctx, status.x);
    RunBudget budget(ctx, std::chrono::steady_clock::now());
    result = settleEnd(ctx, budget, 0);
    result = interiorStart(ctx, budget, result);
    sayEnd(ctx);
    if (!ctx->rSideScaled) ctx->theta[ctx->residualParmIndex] = ctx->sigma2;
  }
  ctx->method = method;
  ctx->nlTechnique = technique;
  return result;
}

int QrvEvaluateHeldPoint(QrvContext* ctx) {
  sizeGradientStore(ctx, 0);
  ctx->optimStatus->freeCount = 0;
  // A statement held at a limit of its G is evaluated there, in root form, as a run would be; so
  // is every statement under NOITER, as PARMS evaluated it (the G^-1 form near a singular G has
  // lost the digits of the point).
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm == kRootFormEligible && (ctx->noIter || qrvHeldAtLimit(ctx, r, ctx->theta))) r.rootForm = kRootFormAllowed;
  }
  QrvOptimObj(ctx, kObjValue);
  if (!(ctx->optimStatus->objective < kObjectiveInfinite) || isMissing(ctx->sigma2)) {
    ctx->convergenceStatus = 2;
    setConvergenceReason(ctx, kCatalog, 696);
    return -32;
  }
  ctx->convergenceStatus = 0;
  setConvergenceReason(ctx, kCatalog, 694);
  return 0;
}

int QrvCheckFailCode(OptimBridge& area, std::int32_t code) {
  QrvContext* ctx = contextOf(area);
  const OptimStatus& status = *ctx->optimStatus;
  const OptimPrintRecord& print = *area.print;
  if (code >= 0) {
    if (print.convergence) {
      // The value alone cannot be read without the criterion it belongs to and its threshold.
      const OptimCriterionRecord& met = *print.convergence;
      setConvergenceReason(ctx, 722, 7, std::string_view(met.name, ::strnlen(met.name, sizeof met.name)), met.threshold,
                           met.value);
      ctx->convergenceStatus = 0;
      return 0;
    }
    if (print.statusTextLength >= 1) {
      reasonText(ctx, std::string_view(print.statusText, static_cast<std::size_t>(print.statusTextLength)));
      ctx->convergenceStatus = 1;
      return 4;
    }
    if (print.notes && print.noteCount > 0) {
      setConvergenceReason(ctx, kCatalog, 103);
      ctx->convergenceStatus = 0;
      return 0;
    }
    if (ctx->nlTechnique == kTechNone || area.run->code == 1) {
      setConvergenceReason(ctx, kCatalog, 694);
      ctx->convergenceStatus = 0;
      return 0;
    }
    if (status.objective >= kObjectiveInfinite || std::isnan(status.objective)) {
      setConvergenceReason(ctx, kCatalog, 696);
      ctx->convergenceStatus = 2;
      return -32;
    }
    if (code != kOptimStoppedAtTarget && code != kOptimStoppedByCaller) {
      setConvergenceReason(ctx, kCatalog, 107);
      ctx->convergenceStatus = 0;
      return 0;
    }
    setConvergenceReason(ctx, kCatalog, 697);
    ctx->convergenceStatus = 3;
    return 0;
  }
  ctx->convergenceStatus = 1;
  if (code < -11) {
    setConvergenceReason(ctx, kCatalog, code == -10000000 ? 359 : code == -32 ? 358 : 104);
  } else if (print.statusTextLength >= 1) {
    reasonText(ctx, std::string_view(print.statusText, static_cast<std::size_t>(print.statusTextLength)));
  } else {
    std::string text;
    int length = 0;
    const StatusCode rc = wkread(kCatalog, 361 - code, text, length);
    if (rc != 0) {
      xprrlog(0, rc);
      xexit(static_cast<int>(rc));
    }
    std::string failure(static_cast<std::size_t>(std::max(length, 1)) + 64, ' ');
    const int n = xpmstr(std::span<char>(failure.data(), failure.size()), kCatalog, 361 - code);
    failure.resize(static_cast<std::size_t>(n));
    std::int32_t fl = static_cast<std::int32_t>(failure.size());
    StripString(failure.data(), &fl);
    failure.resize(static_cast<std::size_t>(fl));
    if (status.shownIteration >= 0)
      setConvergenceReason(ctx, kCatalog, 360, std::int64_t{status.shownIteration}, std::string_view(failure));
    else
      setConvergenceReason(ctx, kCatalog, 361, std::string_view(failure));
  }
  return 4;
}

}  // namespace qrv
