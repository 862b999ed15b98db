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
#include "estimate/estimation.h"
#include "estimate/fit_profile.h"
#include "estimate/gradient.h"
#include "estimate/likelihood.h"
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
constexpr int kMsgEndedAtResidualFloor = 1579;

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

// The free entries of theta in order, from or into the optimizer's x, on their binary scales (a
// CS covariance as its block's other eigenvalue, OptimStatus::eigenOrder).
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
// A parameter this far below (or above the inverse of this) its scale is moved on its value's
// scale in a run after a failed search.
constexpr double kFarFromScale = 1e-2;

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

// The iteration history's last row, held until the next row or the end of the fit.
struct HeldHistoryRow {
  bool held = false;
  std::int32_t iteration = 0, evaluations = 0;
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

void emitHistoryRow(QrvContext* ctx) {
  if (!ctx->noPrint && !ctx->nlPrint && !ctx->noItPrint)
    if (TableRoutine row = resultTableRoutines().iterHistory) row(ctx);
}

// Prints the held row, through the status fields the table reads.
void printHeldRow(QrvContext* ctx) {
  OptimStatus& status = *ctx->optimStatus;
  HeldHistoryRow* h = status.heldRow;
  if (!h || !h->held) return;
  h->held = false;
  const auto exchange = [&] {
    std::swap(status.shownIteration, h->iteration);
    std::swap(status.evaluationsThisIteration, h->evaluations);
    std::swap(status.objective, h->objective);
    std::swap(status.change, h->change);
    std::swap(status.maxGradient, h->maxGradient);
    if (status.shownX) std::swap_ranges(h->x.begin(), h->x.end(), status.shownX);
    if (status.gradientCopy && h->gradient.size() == h->x.size())
      std::swap_ranges(h->gradient.begin(), h->gradient.end(), status.gradientCopy);
  };
  exchange();
  emitHistoryRow(ctx);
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
    holdEvaluations(status);
    printHeldRow(ctx_);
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

namespace {

// A statement's point moved to the nearest point the G^-1 form evaluates: each root diagonal,
// and each CSH or UCH variance, at `floors` of its floor at least, each correlation within its
// bounds.
void clampToGInverse(QrvContext* ctx, const RandomSpec& r, double floors) {
  for (std::int64_t g = 0; g < r.groupCount; ++g) {
    const std::int64_t first = r.firstParm + g * r.blockParmCount;
    if (r.type == kCovUN || r.type == kCovCHOL) {
      forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
        double& v = ctx->theta[first + at];
        const double floor = floors * rootDiagonalFloor(ctx, first + at);
        if (i == j && !qrvCentredRowEntry(r, at) && std::fabs(v) < floor) v = std::copysign(floor, v);
      });
      continue;
    }
    for (std::int64_t parm = first; parm < first + r.blockParmCount; ++parm) {
      double lower = 0, upper = 0;
      double& v = ctx->theta[parm];
      if (isCshVariance(ctx, parm)) v = std::max(v, floors * ctx->singRes * parameterScale(ctx, parm));
      else if (correlationBounds(ctx, parm, &lower, &upper)) v = std::clamp(v, lower, upper);
    }
  }
}

}  // namespace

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
  if (!qrvRootFormActive(ctx)) return;
  // The tables read the equations, their solution and inverse with G^-1: they are built again with
  // each root diagonal below its floor raised to it (10 and 100 floors where G^-1 is still out of
  // reach) and each correlation beyond its bounds brought to them, while the estimates and
  // -2 l_R stay those of the point itself.
  const std::vector<double> theta(ctx->theta, ctx->theta + ctx->nCovParms);
  const double m2LogLike = ctx->m2LogLike, sigma2 = ctx->sigma2;
  std::vector<RandomSpec*> active;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].rootForm == kRootFormActive) {
      active.push_back(&ctx->randomSpecs[s]);
      ctx->randomSpecs[s].rootForm = kRootFormEligible;
    }
  for (const double floors : {1.0, 10.0, 100.0}) {
    for (const RandomSpec* r : active) clampToGInverse(ctx, *r, floors);
    if (QrvBuildGinv(ctx, 0) == 0) break;
  }
  QrvUpdateMMEq(ctx);
  QrvSolve(ctx);
  QrvRefineFixedSchur(ctx);
  qrvMatrixCheck(ctx->mmeMatrix->inverseDiagonal(ctx->cInvDiag));
  std::copy(theta.begin(), theta.end(), ctx->theta);
  ctx->m2LogLike = m2LogLike;
  ctx->sigma2 = sigma2;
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
  if (ctx->noProfile) {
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

// -2 l_R at theta as it stands, or the rejection value.
double objectiveAt(QrvContext* ctx) {
  gather(ctx, ctx->optimStatus->x);
  QrvOptimObj(ctx, kObjValue);
  return ctx->optimStatus->objective;
}

// An iteration that lowers -2 l_R by less than kFaceStall has stalled, and a start lower by more
// than kFaceGain is worth a run from it (-2 l_R is free of units). A run is stopped for a turn only
// after kFaceStallIterations stalled iterations in a row: a run that stalls briefly and then jumps
// can be on its way to a lower optimum than the turn's.
constexpr double kFaceStall = 1e-3;
constexpr int kFaceStallIterations = 5;
// A run not yet converged after this many iterations is slow enough to be creeping along such a
// valley by larger steps: the turns are tried there once too.
constexpr int kFaceSlowIterations = 20;
constexpr double kFaceGain = 1e-6;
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
    objectiveAt(ctx);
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
    h->evaluations = status.evaluationsThisIteration;
    h->objective = status.objective;
    h->change = status.change;
    h->maxGradient = status.maxGradient;
    const std::size_t n = static_cast<std::size_t>(std::max(status.freeCount, 0));
    if (status.shownX) h->x.assign(status.shownX, status.shownX + n);
    if (status.gradientCopy) h->gradient.assign(status.gradientCopy, status.gradientCopy + n);
  } else {
    emitHistoryRow(ctx);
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

// A -2 l_R the fit can keep: neither missing, rejected nor infinite.
bool usableObjective(const QrvContext* ctx) {
  return std::isfinite(ctx->m2LogLike) && !isMissing(ctx->m2LogLike) && ctx->m2LogLike < kObjectiveInfinite;
}

// A run that ended at a usable point: converged, or stopped where its search found no better
// point (not at a limit of MAXITER=, MAXFUNC= or MAXTIME=, which leave nothing for another run).
bool endedUsable(const QrvContext* ctx, int result) {
  if (result == 0 && ctx->convergenceStatus == 0) return true;
  const std::int32_t code = ctx->optimStatus->stopCode;
  return ctx->convergenceStatus == 1 && usableObjective(ctx) &&
         (code == kOptimLineSearchFailed || code == kOptimNoProgress || code == kOptimNoDescent);
}

// The end of a run: what a second run may replace and what restores it.
struct RunEnd {
  std::vector<double> theta;
  double sigma2 = 0, m2LogLike = 0, promise = 0;
  std::int32_t status = 0;
  std::string reason;

  void save(const QrvContext* ctx) {
    theta.assign(ctx->theta, ctx->theta + ctx->nCovParms);
    sigma2 = ctx->sigma2, m2LogLike = ctx->m2LogLike;
    status = ctx->convergenceStatus;
    promise = ctx->optimStatus->measuredPromise;
    reason.assign(ctx->convergenceText ? ctx->convergenceText : "",
                  ctx->convergenceText ? static_cast<std::size_t>(std::max(ctx->convergenceTextLength, 0)) : 0);
  }
  // theta back, and the fit's state (solution, inverse diagonal, likelihood) evaluated there.
  void restore(QrvContext* ctx) const {
    std::copy(theta.begin(), theta.end(), ctx->theta);
    gather(ctx, ctx->optimStatus->x);
    QrvOptimObj(ctx, kObjGradient);
    ctx->sigma2 = sigma2;
    ctx->convergenceStatus = status;
    ctx->optimStatus->measuredPromise = promise;
    if (ctx->convergenceText) {
      const std::size_t n = std::min<std::size_t>(reason.size(), static_cast<std::size_t>(ctx->textLength));
      std::memcpy(ctx->convergenceText, reason.data(), n);
      ctx->convergenceTextLength = static_cast<std::int32_t>(n);
    }
  }
};

// The free RANDOM root diagonals that ended at (or within a few of) their floors.
std::vector<std::int64_t> rootsAtFloor(const QrvContext* ctx) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::rootDiagonal &&
        std::fabs(ctx->theta[i]) <= kSingularRootFloors * rootDiagonalFloor(ctx, i))
      out.push_back(i);
  return out;
}


// MAXITER=, MAXFUNC= and MAXTIME= bound all the runs of one fit together: a run after the first
// takes what the runs before it left of them.
class RunBudget {
 public:
  RunBudget(QrvContext* ctx, std::chrono::steady_clock::time_point start)
      : o_(*ctx->nlBridge.options), run_(*ctx->nlBridge.run), start_(start) {
    saved_[0] = o_.maxIter, saved_[1] = o_.maxFunc, saved_[2] = o_.maxTime;
    const std::int32_t technique = ctx->nlTechnique;
    iterations_ = given(o_.maxIter) ? count(o_.maxIter) : defaultMaxIterations(technique);
    calls_ = given(o_.maxFunc) ? count(o_.maxFunc) : defaultMaxFunctionCalls(technique);
    spend();
  }
  // A step that ends inside a run unwinds past here after its clean-up has released the options.
  ~RunBudget() {
    if (std::uncaught_exceptions() > unwinding_) return;
    o_.maxIter = saved_[0], o_.maxFunc = saved_[1], o_.maxTime = saved_[2];
  }
  // Sets what is left as the next run's limits, after its reset, at most `share` of what the runs
  // so far took; false when nothing is left.
  bool limit(double share = DBL_MAX) {
    const auto capped = [&](std::int64_t left, std::int64_t used) {
      return share < DBL_MAX ? std::min<double>(static_cast<double>(left), std::ceil(share * static_cast<double>(used)))
                             : static_cast<double>(left);
    };
    if (iterations_ < 1 || calls_ < 1) return false;
    o_.maxIter = capped(iterations_, usedIterations_);
    o_.maxFunc = capped(calls_, usedCalls_);
    if (given(saved_[2])) {
      const double left = saved_[2] - std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      if (!(left > 0)) return false;
      o_.maxTime = left;
    }
    return o_.maxIter >= 1 && o_.maxFunc >= 1;
  }
  void spend() {
    iterations_ -= run_.iterations, calls_ -= run_.functionCalls;
    usedIterations_ += run_.iterations, usedCalls_ += run_.functionCalls;
  }

 private:
  static bool given(double v) { return !std::isnan(v) && !isMissing(v); }
  // A limit beyond the integers is no limit.
  static std::int64_t count(double v) { return v >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(v); }
  OptimOptions& o_;
  const OptimRunRecord& run_;
  std::chrono::steady_clock::time_point start_;
  double saved_[3];
  std::int64_t iterations_ = 0, calls_ = 0, usedIterations_ = 0, usedCalls_ = 0;
  int unwinding_ = std::uncaught_exceptions();
};

// One more run of the fit from theta as it stands, within what `budget` leaves (at most `share` of
// what the runs so far took), its iterations numbered after those shown; false where none can
// start.
bool runAgain(QrvContext* ctx, RunBudget& budget, double share, int* code) {
  OptimStatus& status = *ctx->optimStatus;
  const std::int32_t shown = status.shownIteration;
  if (QrvOptimReset(ctx, ctx->method, 1) != 0 || !budget.limit(share)) return false;
  status.iterationOffset = std::max(shown, 0);
  *code = runOptimizer(ctx);
  budget.spend();
  return true;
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
constexpr double kRootFormGain = 1e-7;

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
    if (r && r->rootForm == kRootFormEligible) {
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
  for (RandomSpec* r : statements) r->rootForm = kRootFormAllowed;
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
    for (RandomSpec* r : statements) r->rootForm = kRootFormEligible;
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

// The end of a fit. A fit has converged only where its end is certified: -2 l_R can fall by no
// more than kCertifiedDecrease (and kCertifiedRelative of itself, its rounding) from there within
// the region. The judgment takes the analytic gradient at the end; a parameter at a bound counts
// only where its gradient points out of the region. On the other parameters, the free face,
// second derivatives are differenced from the gradient: a clearly negative curvature, or a Newton
// step that promises more than the tolerance, is followed by a search along it. Unstructured
// blocks are judged in G as well (root_faces.h): steps off G's near face and along its range. A
// point found lower is where the fit goes on.
constexpr double kDifferenceStep = 1e-4;   // of a parameter's own size (EndJudge::ownSize)
constexpr double kSlopeStep = 1e-3;        // of the same, for slopes from values
// A curvature below this fraction of the largest second derivative on the face is beyond the
// error of differencing.
constexpr double kClearlyNegative = 1e-3;
constexpr int kSearchHalvings = 30;
// The least curvature of -2 l_R per unit of a parameter's scale that a fit can have: a hundredth
// of what one subject gives.
constexpr double kLeastCurvature = 1e-2;
constexpr int kEndRounds = 4;
constexpr int kMsgCertifiedEnd = 1580;
constexpr int kMsgUncertifiedEnd = 1581;
constexpr int kMsgEndNotJudged = 1693;

struct EndJudgment {
  bool certified = false;
  double decrease = 0;           // what -2 l_R may still fall: promised by the model, or found
  std::int64_t parameter = -1;   // theta index of the parameter that gives most of it
  std::vector<double> lower;     // optimizer coordinates of a point lower by more than the tolerance
};

class EndJudge {
 public:
  explicit EndJudge(QrvContext* ctx)
      : ctx_(ctx), status_(*ctx->optimStatus), n_(status_.freeCount), keptGradient_(status_.gradient) {}
  ~EndJudge() {
    if (std::uncaught_exceptions() == unwinding_) status_.gradient = keptGradient_;
  }

  EndJudgment judge() {
    EndJudgment out;
    gather(ctx_, status_.x);
    x0_.assign(status_.x, status_.x + n_);
    g0_.assign(static_cast<std::size_t>(n_), 0.0);
    f0_ = gradientAt(x0_, g0_);
    if (!(f0_ < kObjectiveInfinite)) {
      out.decrease = std::nan("");
      return out;
    }
    tolerance_ = kCertifiedDecrease + kCertifiedRelative * std::fabs(f0_);
    best_ = f0_ - tolerance_;
    // Steps in G, from the equations at the end.
    const std::vector<FaceTurn> inG = stepsInG(ctx_, tolerance_);
    std::vector<char> active(static_cast<std::size_t>(n_), 0);
    for (int f = 0; f < n_; ++f) {
      const double x = x0_[f], g = g0_[f];
      active[f] = (x <= status_.scaledLower[f] && g >= 0) || (x >= status_.scaledUpper[f] && g <= 0);
    }
    belowFloors(active, out);
    face(active, out);
    if (lower_.empty()) along(inG);
    if (!lower_.empty()) {
      out.lower = lower_;
      out.decrease = f0_ - bestFound_;
      out.parameter = theta(lowerParameter_);
    }
    out.certified = out.lower.empty() && out.decrease <= tolerance_;
    // The fit's state back at its end (the last evaluation was a trial point).
    std::copy(x0_.begin(), x0_.end(), status_.x);
    gradientAt(x0_, g0_);
    return out;
  }

 private:
  // -2 l_R and its gradient at x (optimizer coordinates); the rejection value where it fails.
  double gradientAt(const std::vector<double>& x, std::vector<double>& g) {
    std::copy(x.begin(), x.end(), status_.x);
    status_.gradient = g.data();
    if (QrvOptimObj(ctx_, kObjGradient) != 0) return kObjectiveRejected;
    return status_.objective;
  }
  double valueAt(const std::vector<double>& x) {
    std::copy(x.begin(), x.end(), status_.x);
    if (QrvOptimObj(ctx_, kObjValue) != 0) return kObjectiveRejected;
    return status_.objective;
  }
  void consider(const std::vector<double>& x, int parameter) {
    const double v = valueAt(x);
    if (v < best_ && (lower_.empty() || v < bestFound_)) lower_ = x, bestFound_ = v, lowerParameter_ = parameter;
  }
  std::int64_t theta(int free) const {
    for (std::int64_t i = 0, f = 0; i < ctx_->nOptimized; ++i) {
      if (ctx_->heldFlags[i]) continue;
      if (f++ == free) return i;
    }
    return -1;
  }
  // The size of free parameter f's neighbourhood that differences measure its curvature on: its
  // value's (at least 1), and no more than its distance to the region's edge, on whose scale -2 l_R
  // bends (at a correlation of 0.99987 the curvature is 5e10, and a step of 1e-4 spans the whole
  // way to the limit). A variance bounded below by its floor: its value, which can lie far below
  // its scale.
  double ownSize(int f) const {
    const double x = x0_[f], lower = status_.scaledLower[f], upper = status_.scaledUpper[f];
    if (lower > 0) return x > lower ? x : std::max(1.0, std::fabs(x));
    const double room = std::min(x - lower, upper - x);
    return room > 0 ? std::min(std::max(1.0, std::fabs(x)), room) : std::max(1.0, std::fabs(x));
  }
  // The points of steps in G in their order (each one's theta taken into the region), up to the
  // first lower than the end by more than the tolerance.
  void along(const std::vector<FaceTurn>& steps) {
    std::vector<double> kept(ctx_->theta, ctx_->theta + ctx_->nCovParms), x(static_cast<std::size_t>(n_));
    for (const FaceTurn& step : steps) {
      std::copy(step.theta.begin(), step.theta.end(), ctx_->theta);
      gather(ctx_, x.data());
      std::copy(kept.begin(), kept.end(), ctx_->theta);
      for (int f = 0; f < n_; ++f) x[f] = std::clamp(x[f], status_.scaledLower[f], status_.scaledUpper[f]);
      consider(x, freeIndex(step.entry));
      if (!lower_.empty()) return;
    }
  }
  int freeIndex(std::int64_t index) const {
    int f = 0;
    for (std::int64_t i = 0; i < index; ++i) f += ctx_->heldFlags[i] ? 0 : 1;
    return f;
  }
  // The largest step along d from x0 that stays in the region (d zero where it may not move).
  double stepToBounds(const std::vector<double>& d) const {
    double t = DBL_MAX;
    for (int f = 0; f < n_; ++f) {
      if (d[f] > 0) t = std::min(t, (status_.scaledUpper[f] - x0_[f]) / d[f]);
      if (d[f] < 0) t = std::min(t, (status_.scaledLower[f] - x0_[f]) / d[f]);
    }
    return t;
  }
  // A CSH or UCH variance, or a root diagonal of UN or CHOL, at a floor above 0 where the root
  // form cannot take it to 0 (beside a REPEATED side): near 0, -2 l_R changes as the root, so
  // between the floor and 0 it may fall by up to about the root's slope times the root at the
  // floor (twice the variance's slope times the floor), at points the equations cannot take.
  void belowFloors(const std::vector<char>& active, EndJudgment& out) const {
    for (int f = 0; f < n_; ++f) {
      if (!active[f] || !(status_.scaledLower[f] > 0) || !(g0_[f] > 0)) continue;
      const std::int64_t i = theta(f);
      const bool shape = isCshVariance(ctx_, i);
      if (!shape && parameterRole(ctx_, i) != ParmRole::rootDiagonal) continue;
      if (ctx_->lowerB && i < ctx_->nLowerB && !isMissing(ctx_->lowerB[i])) continue;  // LOWERB='s, not a floor
      const double fall = (shape && !status_.rootVariance[f] ? 2 : 1) * x0_[f] * g0_[f];
      if (fall > out.decrease) out.decrease = fall, out.parameter = i;
    }
  }
  // Halving steps along d from min(1, the region's edge) while the model still promises more than
  // the tolerance there (slope g'd, curvature d'Hd), the lowest point kept. True where a point
  // lower by more than the tolerance was found.
  bool search(const std::vector<double>& d, double slope, double curvature, int parameter) {
    double t = std::min(1.0, stepToBounds(d));
    if (!(t > 0)) return false;
    std::vector<double> x(static_cast<std::size_t>(n_));
    for (int k = 0; k < kSearchHalvings && -(t * slope + 0.5 * t * t * curvature) > tolerance_; ++k, t *= 0.5) {
      for (int f = 0; f < n_; ++f) x[f] = std::clamp(x0_[f] + t * d[f], status_.scaledLower[f], status_.scaledUpper[f]);
      const double before = lower_.empty() ? kObjectiveInfinite : bestFound_;
      consider(x, parameter);
      if (!lower_.empty() && bestFound_ < before) return true;
    }
    return false;
  }
  // Second derivatives on the free face, differenced from the gradient; the Newton step's promise,
  // or a direction of negative curvature, and a search along it where it is not negligible.
  void face(const std::vector<char>& active, EndJudgment& out) {
    std::vector<int> free;
    for (int f = 0; f < n_; ++f)
      if (!active[f]) free.push_back(f);
    const int m = static_cast<int>(free.size());
    if (m == 0) return;
    // The run's own second derivatives at its end, where they promise no more than the tolerance
    // and no gradient on the face could give more than it on any plausible curvature, nor a
    // variance's on none before its 0 (a valley along which -2 l_R falls nearly linearly to it,
    // where a VC intercept beside a slope on x = 1e7 + days has its optimum).
    bool plausible = true;
    for (const int f : free)
      plausible = plausible && g0_[f] * g0_[f] <= 2 * leastCurvature(f) * tolerance_ &&
                  !(parameterRole(ctx_, theta(f)) == ParmRole::variance && edgeFall(g0_, f) > tolerance_);
    if (const double measured = status_.measuredPromise;
        measured >= 0 && measured <= tolerance_ && plausible) {
      out.decrease = std::max(out.decrease, measured);
      return;
    }
    std::vector<double> h(static_cast<std::size_t>(m * m)), g(static_cast<std::size_t>(n_));
    bool refuted = false;
    for (int b = 0; b < m; ++b) {
      const int f = free[b];
      // Forward, or backward where forward leaves the region or is rejected.
      double step = kDifferenceStep * ownSize(f);
      std::vector<double> x1 = x0_;
      double f1 = kObjectiveRejected;
      for (const double sign : {1.0, -1.0}) {
        x1[f] = x0_[f] + sign * step;
        if (x1[f] < status_.scaledLower[f] || x1[f] > status_.scaledUpper[f]) continue;
        if ((f1 = gradientAt(x1, g)) < kObjectiveInfinite) {
          step *= sign;
          break;
        }
      }
      if (!(f1 < kObjectiveInfinite)) {
        out.decrease = std::nan("");
        return;
      }
      for (int a = 0; a < m; ++a) h[a * m + b] = (g[free[a]] - g0_[free[a]]) / step;
      // The gradient's own account of the value over the step (the trapezoid rule): where it misses
      // by more than the tolerance, the gradient has lost its digits (rows whose weights dwarf G^-1
      // do that), or the step meets a third derivative as large as near a correlation's limit.
      refuted = refuted || std::fabs(f1 - f0_ - 0.5 * step * (g[f] + g0_[f])) > tolerance_;
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < a; ++b) h[a * m + b] = h[b * m + a] = 0.5 * (h[a * m + b] + h[b * m + a]);
    // Where values refute the gradient, the model is formed from values instead; where they give
    // none (near a correlation's limit), the gradient's model stands.
    std::vector<double> gv = g0_, hv;
    if (refuted && valueModel(free, gv, hv)) {
      if (!readings(hv, gv, free, out)) toEdges(hv, gv, free);
      return;
    }
    if (!readings(h, g0_, free, out)) toEdges(h, g0_, free);
  }

  // The fall of -2 l_R at slope g along free parameter f to the bound its gradient points to, where
  // that bound lies within the parameter's own size (a variance's 0, not a bound of UPPERB= far
  // off); 0 where none does.
  double edgeFall(const std::vector<double>& g, int f) const {
    const double edge = g[f] > 0 ? status_.scaledLower[f] : status_.scaledUpper[f];
    const double distance = std::fabs(x0_[f] - edge);
    return distance <= std::max(1.0, std::fabs(x0_[f])) ? std::fabs(g[f]) * distance : 0.0;
  }

  // A parameter whose gradient points to a bound that lies more than the tolerance away at that
  // slope (edgeFall): the point with it at the bound and the others where the model h, g puts their minimum
  // given it. Along a valley whose floor falls nearly linearly to that bound (v0 + m^2 v1 about
  // constant for a VC intercept beside a slope on x = 1e7 + days), the curvature across it hides
  // the fall from the reading's Newton step, whose least curvature is floored; the step to the
  // edge follows the valley. True where such a point lies lower by more than the tolerance.
  bool toEdges(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free) {
    const int m = static_cast<int>(free.size());
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      if (!(edgeFall(g, f) > tolerance_)) continue;
      const double edge = g[f] > 0 ? status_.scaledLower[f] : status_.scaledUpper[f], shift = edge - x0_[f];
      std::vector<double> c, r;
      for (int b = 0; b < m; ++b) {
        if (b == a) continue;
        r.push_back(-(g[free[b]] + h[b * m + a] * shift));
        for (int k = 0; k < m; ++k)
          if (k != a) c.push_back(h[b * m + k]);
      }
      if (!r.empty() && !solveSymmetric(c, r, m - 1)) continue;
      std::vector<double> x = x0_;
      x[f] = edge;
      for (int b = 0, k = 0; b < m; ++b)
        if (b != a) x[free[b]] = std::clamp(x0_[free[b]] + r[k++], status_.scaledLower[free[b]], status_.scaledUpper[free[b]]);
      const double before = lower_.empty() ? kObjectiveInfinite : bestFound_;
      consider(x, f);
      if (!lower_.empty() && bestFound_ < before) return true;
    }
    return false;
  }

  // The second derivatives are read scaled to unit diagonal: a parameter whose curvature is orders
  // of magnitude beyond the others' (a variance beside a tiny one in a CSH block, where -2 l_R
  // bends as the root of it) would otherwise set the floor of every curvature and flatten the
  // other Newton steps to nothing; so each parameter is compared with itself. The reading of h on
  // gradient g: its promise into out.decrease, and a search along its step where that exceeds the
  // tolerance. True where a lower point was found.
  bool readings(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free,
                EndJudgment& out) {
    const int m = static_cast<int>(free.size());
    std::vector<double> scaled(static_cast<std::size_t>(m));
    for (int a = 0; a < m; ++a)
      if (const double c = std::fabs(h[a * m + a]); c > 0 && std::isfinite(c)) scaled[a] = std::sqrt(c);
      else scaled[a] = 1.0;
    std::vector<double> step(static_cast<std::size_t>(m), 0.0), d(static_cast<std::size_t>(n_), 0.0);
    double promise = 0, slope = 0, curvature = 0;
    int leading = free[0];
    switch (model(h, g, scaled, free, step, &promise, &slope, &curvature, &leading)) {
      case Reading::failed:
        out.decrease = std::nan("");
        return false;
      case Reading::lower:
        return true;
      case Reading::model:
        break;
    }
    if (!std::isfinite(promise)) {
      out.decrease = std::nan("");
      return false;
    }
    double most = 0;
    for (int a = 0; a < m; ++a) {
      d[free[a]] = step[a];
      if (std::fabs(step[a] * g[free[a]]) > most) most = std::fabs(step[a] * g[free[a]]), leading = free[a];
    }
    if (promise > out.decrease) out.parameter = theta(leading), out.decrease = promise;
    return promise > tolerance_ && search(d, slope, curvature, leading);
  }

  // Slopes and second derivatives of -2 l_R on the face from values, in steps large enough to
  // stand above the objective's rounding (one-sided at a bound); false where a value is rejected
  // or a curvature is clearly negative. The curvatures stay as measured: the reading raises them
  // to rounding's in its own units. Raised here, on the coordinates as they stand, the largest
  // curvature would set every other's floor, and a parameter whose coordinate is 1e20 times
  // another's (a variance of 2e9 beside a residual whose coordinate is 5e-13) would show a floor
  // 1e40 times its own curvature, and no way down along it.
  bool valueModel(const std::vector<int>& free, std::vector<double>& g, std::vector<double>& h) {
    const int m = static_cast<int>(free.size());
    std::vector<double> step(static_cast<std::size_t>(m)), fStep(static_cast<std::size_t>(m));
    h.assign(static_cast<std::size_t>(m * m), 0.0);
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      const double size = kSlopeStep * ownSize(f);
      // Central where both sides lie in the region; else two steps to the side that does.
      const double up = std::min(x0_[f] + size, status_.scaledUpper[f]) - x0_[f];
      const double down = x0_[f] - std::max(x0_[f] - size, status_.scaledLower[f]);
      const bool central = up >= size && down >= size;
      const double t = central ? size : up >= down ? std::min(size, 0.5 * up) : -std::min(size, 0.5 * down);
      if (!(std::fabs(t) > 0)) return false;
      std::vector<double> x = x0_;
      x[f] = x0_[f] + t;
      const double f1 = valueAt(x);
      x[f] = central ? x0_[f] - t : x0_[f] + 2 * t;
      const double f2 = valueAt(x);
      if (!(f1 < kObjectiveInfinite) || !(f2 < kObjectiveInfinite)) return false;
      if (central) {
        g[f] = (f1 - f2) / (2 * t);
        h[a * m + a] = (f1 - 2 * f0_ + f2) / (t * t);
      } else {
        h[a * m + a] = (f2 - 2 * f1 + f0_) / (t * t);
        g[f] = (f1 - f0_) / t - 0.5 * t * h[a * m + a];
      }
      step[a] = t;
      fStep[a] = f1;
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < a; ++b) {
        std::vector<double> x = x0_;
        x[free[a]] += step[a];
        x[free[b]] += step[b];
        const double fab = valueAt(x);
        if (!(fab < kObjectiveInfinite)) return false;
        h[a * m + b] = h[b * m + a] = (fab - fStep[a] - fStep[b] + f0_) / (step[a] * step[b]);
      }
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(m * (m + 1) / 2));
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b];
    }
    std::vector<double> w(static_cast<std::size_t>(m)), work(static_cast<std::size_t>(9 * m + 9));
    if (zeigen2(m, packed.data(), w.data(), 0, nullptr, work.data()) > 0 || w[m - 1] < -kClearlyNegative * largest)
      return false;
    return true;
  }

  enum class Reading { failed, lower, model };
  // One reading of the face's second derivatives h (m x m over `free`) on gradient g, in units u (the Hessian
  // taken as diag(u)^-1 h diag(u)^-1): a clearly negative curvature is searched along (`lower`
  // where that found a lower point); otherwise the model's minimum within the region, on the
  // second derivatives with each curvature at least rounding's: Newton steps on the face, each to
  // the first bound it meets, which then holds. Its step, promise, slope and curvature.
  Reading model(std::vector<double> h, const std::vector<double>& g, const std::vector<double>& u,
                const std::vector<int>& free,
                std::vector<double>& step, double* promise, double* slope, double* curvature, int* leading) {
    const int m = static_cast<int>(free.size());
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(m * (m + 1) / 2));
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]) / (u[a] * u[a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b] / (u[a] * u[b]);
    }
    std::vector<double> w(static_cast<std::size_t>(m)), z(static_cast<std::size_t>(m * m)),
        work(static_cast<std::size_t>(9 * m + 9));
    if (zeigen2(m, packed.data(), w.data(), m, z.data(), work.data()) > 0) return Reading::failed;
    // Eigenvalues descending: the last is the least.
    const double* v = z.data() + static_cast<std::size_t>((m - 1) * m);
    std::vector<double> d(static_cast<std::size_t>(n_), 0.0);
    // A clearly negative curvature: downhill along it. Where that is not lower, the curvature was
    // the differencing's.
    if (w[m - 1] < -kClearlyNegative * largest) {
      double s = 0, big = 0;
      for (int a = 0; a < m; ++a) d[free[a]] = v[a] / u[a], s += d[free[a]] * g[free[a]];
      for (int a = 0; a < m; ++a)
        if (std::fabs(v[a]) > big) big = std::fabs(v[a]), *leading = free[a];
      if (s > 0) {
        for (double& e : d) e = -e;
        s = -s;
      }
      if (search(d, s, w[m - 1], *leading)) return Reading::lower;
    }
    const double shift = std::max(0.0, kClearlyNegative * largest - w[m - 1]);
    for (int a = 0; a < m; ++a) h[a * m + a] += shift * u[a] * u[a];
    std::fill(step.begin(), step.end(), 0.0);
    std::vector<char> held(static_cast<std::size_t>(m), 0);
    for (int round = 0; round <= m; ++round) {
      std::vector<int> s;
      for (int a = 0; a < m; ++a)
        if (!held[a]) s.push_back(a);
      const int k = static_cast<int>(s.size());
      if (k == 0) break;
      // Newton's step on the face's free part from `step`: H_ss p = -(g + H step)_s.
      std::vector<double> c(static_cast<std::size_t>(k * k)), p(static_cast<std::size_t>(k));
      for (int a = 0; a < k; ++a) {
        double r = g[free[s[a]]];
        for (int b = 0; b < m; ++b) r += h[s[a] * m + b] * step[b];
        p[a] = -r;
        for (int b = 0; b < k; ++b) c[a * k + b] = h[s[a] * m + s[b]];
      }
      if (!solveSymmetric(c, p, k)) break;
      double t = 1;
      int blocking = -1;
      for (int a = 0; a < k; ++a) {
        const int f = free[s[a]];
        const double at = x0_[f] + step[s[a]];
        if (p[a] > 0 && at + p[a] > status_.scaledUpper[f]) {
          const double ta = (status_.scaledUpper[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        } else if (p[a] < 0 && at + p[a] < status_.scaledLower[f]) {
          const double ta = (status_.scaledLower[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        }
      }
      for (int a = 0; a < k; ++a) step[s[a]] += std::max(t, 0.0) * p[a];
      if (blocking < 0) break;
      held[s[blocking]] = 1;
    }
    *slope = 0, *curvature = 0;
    for (int a = 0; a < m; ++a) {
      *slope += g[free[a]] * step[a];
      for (int b = 0; b < m; ++b) *curvature += step[a] * h[a * m + b] * step[b];
    }
    *promise = -(*slope + 0.5 * *curvature);
    return Reading::model;
  }

  // The least curvature of -2 l_R per unit of free parameter f's scale. In a fit of VC variances
  // alone, whose runs measure their promise on the analytic second derivatives, each level of a
  // variance's effect gives its own: a variance v units of its scale at least 1 / (1 + v)^2 of what
  // a level gives at 0.
  double leastCurvature(int f) const {
    if (ctx_->hessianUnavailable) return kLeastCurvature;
    const std::int64_t i = theta(f);
    std::int64_t local = 0;
    const RandomSpec* r = randomBlockOf(ctx_, i, &local);
    if (!r || r->type != kCovVC || r->groupCount != 1 || r->pedigreeEffect || local < 0 || local >= r->nEffects ||
        parameterRole(ctx_, i) != ParmRole::variance)
      return kLeastCurvature;
    const double levels = static_cast<double>(r->firstEffectRec[local].nColumns) * static_cast<double>(r->subjectCount);
    const double v = std::max(x0_[f], 0.0);
    return kLeastCurvature * std::max(1.0, levels / ((1 + v) * (1 + v)));
  }

  // Solves the small symmetric positive definite system c x = b in place (b becomes x); false where
  // c is not positive definite.
  static bool solveSymmetric(std::vector<double>& c, std::vector<double>& b, int k) {
    for (int j = 0; j < k; ++j) {
      double d = c[j * k + j];
      for (int l = 0; l < j; ++l) d -= c[j * k + l] * c[j * k + l];
      if (!(d > 0)) return false;
      c[j * k + j] = std::sqrt(d);
      for (int i = j + 1; i < k; ++i) {
        double v = c[i * k + j];
        for (int l = 0; l < j; ++l) v -= c[i * k + l] * c[j * k + l];
        c[i * k + j] = v / c[j * k + j];
      }
    }
    for (int i = 0; i < k; ++i) {
      for (int l = 0; l < i; ++l) b[i] -= c[i * k + l] * b[l];
      b[i] /= c[i * k + i];
    }
    for (int i = k - 1; i >= 0; --i) {
      for (int l = i + 1; l < k; ++l) b[i] -= c[l * k + i] * b[l];
      b[i] /= c[i * k + i];
    }
    return true;
  }

  QrvContext* ctx_;
  OptimStatus& status_;
  int n_;
  double* keptGradient_;
  int unwinding_ = std::uncaught_exceptions();
  std::vector<double> x0_, g0_, lower_;
  double f0_ = 0, tolerance_ = 0, best_ = 0, bestFound_ = 0;
  int lowerParameter_ = -1;
};

// The CSH/UCH variances that ended near 0 (a hundredth of their scale): which variance of such a
// block is 0 can pick between local minima, each certified where it stands. A VC variance or a
// root diagonal there needs no second start: the certificate holds along it.
bool endsWithZeroShapeVariance(const QrvContext* ctx) {
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i)
    if (!ctx->heldFlags[i] && isCshVariance(ctx, i) && ctx->theta[i] <= kRestartRoot * kRestartRoot * parameterScale(ctx, i))
      return true;
  return false;
}

// The correlations that ended at their limits: the first run can reach one in one step where -2 l_R
// falls that way near the start, and a lower optimum inside may lie beyond a rise (one AR(1)
// series of 16 points: 33.187 at the limit, 33.151 at 0.84).
std::vector<std::int64_t> correlationsAtLimit(const QrvContext* ctx) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::correlation &&
        std::fabs(ctx->theta[i]) >= kCorrelationLimit * (1 - kCorrelationLimitShare))
      out.push_back(i);
  return out;
}

// A VC block that holds the intercept beside a covariate far from 0 (RandomSpec::covariateMean):
// its intercept's variance is the variance at the covariate's origin, where a slope at its own
// scale about the mean reaches mean^2 / spread^2 times that scale. Such an intercept variance
// ending at its floor may be a corner of the space beside an optimum of that size, which no start
// at the intercept's own scale reaches. Whether a variance of such a block ended at its floor.
bool endsWithZeroBesideFarCovariate(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean) continue;
    for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
      if (!ctx->heldFlags[i] && ctx->theta[i] <= kZeroVarianceFloors * ctx->singRes * parameterScale(ctx, i)) return true;
  }
  return false;
}

// The interior of such a block: each far covariate's variance at its scale about its mean, the
// intercept's at its own scale plus what those slopes give at the origin.
void farCovariateInterior(QrvContext* ctx) {
  const double v = ctx->noProfile ? workingVariance(ctx) : 1.0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean || r.blockParmCount != r.nEffects) continue;
    double origin = 1.0;
    for (std::int32_t e = 0; e < r.nEffects; ++e)
      if (r.covariateSpread[e] > 0.0) origin += (r.covariateMean[e] / r.covariateSpread[e]) * (r.covariateMean[e] / r.covariateSpread[e]);
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t i = r.firstParm + g * r.blockParmCount + e;
        if (ctx->heldFlags[i]) continue;
        if (r.covariateSpread[e] > 0.0) ctx->theta[i] = v / (r.covariateSpread[e] * r.covariateSpread[e]);
        else if (qrvInterceptEffect(r.firstEffectRec[e])) ctx->theta[i] = v * origin;
      }
  }
}

// Goes on from an end that is not certified to a lower point and the optimizer again, within the
// fit's budget, until an end is certified or no lower point is found. Status 0 only with the
// certificate; otherwise status 1, with the parameter and the decrease that remains.
int settleEnd(QrvContext* ctx, RunBudget& budget, int result) {
  for (int round = 0;; ++round) {
    // A limit of MAXITER=, MAXFUNC= or MAXTIME=, or ABSCONV='s target, ends the fit as it stands.
    const std::int32_t code = ctx->optimStatus->stopCode;
    if ((ctx->convergenceStatus != 0 &&
         (code == kOptimIterationLimit || code == kOptimFunctionLimit || code == kOptimTimeLimit)) ||
        ctx->convergenceStatus > 1)
      return result;
    // A search that failed against the residual variance's floor stays a failure: the optimum lies
    // beyond the floor, where no point is evaluated.
    if (ctx->optimStatus->residualFloorMet && ctx->convergenceStatus != 0) return result;
    EndJudgment end;
    {
      EndJudge judge(ctx);
      end = judge.judge();
    }
    if (end.certified) {
      if (result != 0 || ctx->convergenceStatus != 0) {
        setConvergenceReason(ctx, kCatalog, kMsgCertifiedEnd, end.decrease);
        ctx->convergenceStatus = 0;
        result = 0;
      }
      return result;
    }
    if (round < kEndRounds && !end.lower.empty()) {
      RunEnd before;
      before.save(ctx);
      std::copy(end.lower.begin(), end.lower.end(), ctx->optimStatus->x);
      scatter(ctx, ctx->optimStatus->x);
      int again = 0;
      if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx)) {
        result = again;
        continue;
      }
      before.restore(ctx);
    }
    // Against the residual variance's floor, the optimum lies beyond what the fit may reach.
    if (ctx->optimStatus->residualFloorMet && result == 0 && ctx->convergenceStatus == 0 && !std::isnan(end.decrease)) {
      xpmlog(kCatalog, kMsgEndedAtResidualFloor, residualFloor(ctx), end.decrease);
      raiseRc(ctx, 4);
      return result;
    }
    ctx->convergenceStatus = 1;
    if (std::isnan(end.decrease)) {
      setConvergenceReason(ctx, kCatalog, kMsgEndNotJudged);
      return 4;
    }
    const std::int64_t p = end.parameter >= 0 ? end.parameter : 0;
    setConvergenceReason(ctx, kCatalog, kMsgUncertifiedEnd, std::string_view(parameterName(ctx, p)), end.decrease);
    return 4;
  }
}

// Where a CSH/UCH variance ended near 0, a correlation at its limit, or a variance beside a far
// covariate at its floor, the certificate speaks only of the neighbourhood of that end: one more
// run starts from the interior (each variance at its scale, each covariance and correlation at 0;
// beside a far covariate, as farCovariateInterior says), and the lower end is kept.
int interiorStart(QrvContext* ctx, RunBudget& budget, int result) {
  if (result != 0 || ctx->convergenceStatus != 0) return result;
  const std::vector<std::int64_t> atLimit = correlationsAtLimit(ctx);
  if (!(endsWithZeroShapeVariance(ctx) || endsWithZeroBesideFarCovariate(ctx) || !atLimit.empty())) return result;
  RunEnd first;
  first.save(ctx);
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i) {
    if (ctx->heldFlags[i]) continue;
    const ParmRole role = parameterRole(ctx, i);
    if (role == ParmRole::variance || role == ParmRole::rootDiagonal)
      ctx->theta[i] = std::copysign(parameterScale(ctx, i), role == ParmRole::rootDiagonal ? ctx->theta[i] : 1.0);
    else if (role == ParmRole::covariance || role == ParmRole::correlation)
      ctx->theta[i] = 0;
  }
  for (std::int64_t i = ctx->nGParms; i < ctx->nOptimized; ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::correlation) ctx->theta[i] = 0;
  farCovariateInterior(ctx);
  double start = objectiveAt(ctx);
  // A correlation that ended at its limit starts where -2 l_R is lowest among a few values inside:
  // from 0 the first step can overshoot a narrow optimum inside back to the limit (one AR(1) series
  // of 16 points: from 0 to 0.7 every start ends at the limit, from 0.8 at the optimum 0.84).
  for (const std::int64_t i : atLimit) {
    double best = ctx->theta[i];
    for (const double value : kInteriorCorrelations) {
      ctx->theta[i] = value;
      if (const double f = objectiveAt(ctx); f < start || !(start < kObjectiveInfinite)) start = f, best = value;
    }
    ctx->theta[i] = best;
  }
  if (!(objectiveAt(ctx) < kObjectiveInfinite)) {
    first.restore(ctx);
    return result;
  }
  int again = 0;
  if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx) &&
      (again == 0 || ctx->convergenceStatus == 1))
    again = settleEnd(ctx, budget, again);
  if (again == 0 && ctx->convergenceStatus == 0 && usableObjective(ctx) &&
      ctx->m2LogLike < first.m2LogLike - (kCertifiedDecrease + kCertifiedRelative * std::fabs(first.m2LogLike))) {
    return again;
  }
  first.restore(ctx);
  return result;
}

}  // namespace

int QrvREML(QrvContext* ctx) {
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
  HistoryRows rows(ctx);
  int result = runOptimizer(ctx);
  {
    RunBudget budget(ctx, start);
    result = followTurns(ctx, faces, budget, result);
    ctx->optimStatus->faces = nullptr;
    result = rescaledRun(ctx, budget, result);
    result = rootFormRun(ctx, budget, result);
    if (usableObjective(ctx) && !ctx->noIter && ctx->nlTechnique != kTechNone && !ctx->dud) {
      result = settleEnd(ctx, budget, result);
      result = interiorStart(ctx, budget, result);
    }
  }
  rows.finish();
  if (ctx->iterHistoryOpen) {
    if (ctx->tables) QrvCloseTable(ctx->tables);
    ctx->iterHistoryOpen = 0;
  }
  return result;
}

int QrvSettleEmEnd(QrvContext* ctx) {
  if (ctx->convergenceStatus != 0 || ctx->noIter || ctx->heldCount >= ctx->nCovParms) return 0;
  // EM's criteria judge its steps, which shrink where one variance dominates the others long
  // before -2 l_R stops falling: its end is judged as the optimizer's is, and the fit goes on from
  // it with the optimizer where it is not certified.
  const std::int32_t method = ctx->method, technique = ctx->nlTechnique;
  const std::int16_t noItPrint = ctx->noItPrint;
  ctx->method = 1;
  ctx->nlTechnique = -1;
  ctx->noItPrint = 1;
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
    ctx->theta[ctx->residualParmIndex] = ctx->sigma2;
  }
  ctx->method = method;
  ctx->nlTechnique = technique;
  ctx->noItPrint = noItPrint;
  return result;
}

int QrvEvaluateHeldPoint(QrvContext* ctx) {
  sizeGradientStore(ctx, 0);
  ctx->optimStatus->freeCount = 0;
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
