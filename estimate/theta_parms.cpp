// PARMS values and PARMSDATA= sets: every candidate point of the covariance parameters is
// evaluated (-2 restricted log likelihood) and the best becomes the starting point; with the
// BLUP option the first point is taken as it is.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "mme/equations.h"
#include "mme/solve.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgUnprofiledOrder = 1482;
constexpr const char* kParmsData = "PARMSDATA=";

// The group is skipped with a BY statement, and the step's code says that a group went unfitted;
// without one the step ends.
int skipGroup(QrvContext* ctx) {
  if (ctx->nBy == 0) xexit(1012);
  raiseRc(ctx, 4);
  return 1;
}

std::string dataSetText(const DataSetName* name) {
  return name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
}

// A numeric variable of the PARMSDATA= data set, 0 when absent; a character one ends the step.
std::int32_t numericVariable(DataSet* ds, const char* name) {
  std::int32_t number = 0;
  xvfind(ds, name, static_cast<int>(std::char_traits<char>::length(name)), &number, 0);
  if (number == 0) return 0;
  VarDescriptor* var = nullptr;
  if (xvname(ds, number, &var) == 0 && var && var->type != kNumericVar) {
    xpmlog(kCatalog, 90, std::string(var->nameView()), kParmsData);
    xexit(1012);
  }
  return number;
}

// The open PARMSDATA= data set, closed on every way out (also when a message ends the step).
struct OpenDataSet {
  DataSet* ds;
  ~OpenDataSet() {
    if (ds) xoclose(ds, 0);
  }
};

// The rows of PARMSDATA= that belong to the current BY group, as parameter sets. 0, or 1 when
// the group is skipped.
int readParmsData(QrvContext* ctx, std::vector<std::vector<double>>& sets) {
  const std::int64_t k = ctx->nCovParms;
  const OpenDataSet open{xdsopen(dataSetText(ctx->parms->parmsData))};
  DataSet* ds = open.ds;
  if (ds == nullptr) xexit(1012);
  std::vector<std::int32_t> numbers;
  std::int32_t estimate = numericVariable(ds, "Estimate");
  if (estimate == 0) estimate = numericVariable(ds, "Est");
  const bool longForm = estimate != 0;
  if (longForm) {
    numbers.push_back(estimate);
  } else {
    for (std::int64_t i = 1; i <= k; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", static_cast<int>(i));
      const std::int32_t number = numericVariable(ds, name);
      if (number == 0) {
        xpmlog(kCatalog, 91, k);
        xexit(1012);
      }
      numbers.push_back(number);
    }
  }
  if (ctx->nBy > 0 && xbylist(ctx->dataSet, ds) != 0) {
    xpmlog(kCatalog, 92, kParmsData);
    xexit(1012);
  }
  std::vector<double> rows;  // long form: one value per row; wide form: k per row
  const auto readRow = [&] {
    for (std::int32_t n : numbers) {
      double v = missingValue();
      xvget1f(ds, n, &v);
      rows.push_back(v);
    }
  };
  if (ctx->nBy > 0) {
    // The group's first observation of DATA= carries its BY values.
    xbyrwnd(ctx->dataSet, 66);
    if (xybyget(ctx->dataSet) == 1 && xbysync(ds, ctx->dataSet) == 0)
      while (xybyget(ds) == 1) readRow();
  } else {
    xopnt(ds, 0);
    while (xoget(ds, 0) == 0) readRow();
  }

  const std::int64_t width = k;  // long form: k rows of one value; wide: one row of k
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t complete = count / width, partial = count % width;
  if (partial != 0) {
    const std::int64_t missingRows = width - partial;
    if (missingRows == 1) xpmlog(kCatalog, 95, kParmsData);
    else if (complete > 0) xpmlog(kCatalog, 96, missingRows, partial);
    else xpmlog(kCatalog, 101, missingRows);
    return skipGroup(ctx);
  }
  std::int64_t withMissing = 0;
  for (std::int64_t s = 0; s < complete; ++s) {
    sets.emplace_back(rows.begin() + s * width, rows.begin() + (s + 1) * width);
    for (double v : sets.back())
      if (isMissing(v)) {
        ++withMissing;
        break;
      }
  }
  if (ctx->blup && complete > 0 && withMissing == complete) {
    xpmlog(kCatalog, 97, kParmsData);
    return skipGroup(ctx);
  }
  return 0;
}

// The ParmSearch table: one column per parameter and the objective.
class ParmSearchTable {
 public:
  ParmSearchTable(QrvContext* ctx, bool on) : tc_(on ? ctx->tables : nullptr), cells_(ctx->nCovParms + 1, 0.0) {
    if (!tc_) return;
    QrvSetUpTable(tc_, "ParmSearch", nullptr, 255, -1);
    for (std::int64_t i = 0; i < ctx->nCovParms; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "CovP%ld", static_cast<long>(i + 1));
      QrvAddColumnDG(tc_, name, &cells_[i], nullptr, 256, i + 1, "CovP");
    }
    QrvAddColumnD(tc_, "Objective", &cells_.back(), 476);
    wobmth(tc_->table, nullptr, kYdlEndColumns, 0, nullptr);
    QrvOutputTable(tc_, "Stat.Quorvel.ParmSearch");
  }
  void row(const std::vector<double>& point, double objective) {
    if (!tc_) return;
    std::copy(point.begin(), point.end(), cells_.begin());
    cells_.back() = objective;
    wobmth(tc_->table, nullptr, kYdlEmitRow, 0, nullptr);
  }
  void close() {
    if (tc_) QrvCloseTable(tc_);
  }

 private:
  TableContext* tc_;
  std::vector<double> cells_;
};

// How far below zero the rounding of printed values can take a pivot of a semidefinite matrix,
// as a fraction of its diagonal: a correlation of -1 printed to four digits can read -1.0001.
constexpr double kRoundingPivot = 1e-3;

// Factors a UN block given as a covariance (packed lower by rows, within the band) into its
// Cholesky root in place. A block that is positive semidefinite within the rounding of the values
// given is taken, the program's own estimates at a singular G among them: a pivot within rounding
// of zero gives a zero column of the root (which the bounds then raise to its floor). False when
// the block is not semidefinite.
bool factorUnBlock(double* block, std::int64_t n, std::int64_t band, double tolerance) {
  std::vector<double> a(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) { a[i * (i + 1) / 2 + j] = block[at]; });
  const auto at = [&](std::int64_t i, std::int64_t j) -> double& { return a[static_cast<std::size_t>(i * (i + 1) / 2 + j)]; };
  std::vector<double> diagonal(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    diagonal[k] = at(k, k);
    if (!(diagonal[k] >= 0.0) || !std::isfinite(diagonal[k])) return false;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    double h = at(k, k);
    for (std::int64_t j = 0; j < k; ++j) h -= at(k, j) * at(k, j);
    if (!std::isfinite(h) || h < -kRoundingPivot * diagonal[k]) return false;
    if (h <= tolerance * diagonal[k]) {
      // A zero pivot of a semidefinite matrix has zeros below it, within rounding.
      for (std::int64_t m = k + 1; m < n; ++m) {
        double rest = at(m, k);
        for (std::int64_t j = 0; j < k; ++j) rest -= at(m, j) * at(k, j);
        if (rest * rest > kRoundingPivot * diagonal[m] * diagonal[k]) return false;
        at(m, k) = 0.0;
      }
      at(k, k) = 0.0;
      continue;
    }
    const double root = std::sqrt(h);
    at(k, k) = root;
    for (std::int64_t m = k + 1; m < n; ++m) {
      double rest = at(m, k);
      for (std::int64_t j = 0; j < k; ++j) rest -= at(m, j) * at(k, j);
      at(m, k) = rest / root;
    }
  }
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t pos) { block[pos] = at(i, j); });
  return true;
}

// The inverse of factorUnBlock for display: a root block (within its band) replaced by L L',
// written back only to the entries the band stores.
void unBlockAsCovariance(double* block, std::int64_t n, std::int64_t band) {
  std::vector<double> root(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) { root[i * (i + 1) / 2 + j] = block[at]; });
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
    double sum = 0;
    for (std::int64_t k = 0; k <= j; ++k) sum += root[i * (i + 1) / 2 + k] * root[j * (j + 1) / 2 + k];
    block[at] = sum;
  });
}

// A valid point as the ParmSearch row shows it: every UN block in covariance form.
std::vector<double> shownPoint(const QrvContext* ctx, std::vector<double> point) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovUN) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      unBlockAsCovariance(point.data() + r.firstParm + g * r.blockParmCount, r.blockOrder, r.band);
  }
  if (const RepeatedSpec* rep = ctx->repeated; rep && rep->type == kCovUN)
    for (std::int64_t g = 0; g < rep->groupCount; ++g)
      unBlockAsCovariance(point.data() + rep->firstParm + g * rep->blockParmCount, rep->blockOrder, rep->band);
  return point;
}

class GridSearch {
 public:
  explicit GridSearch(QrvContext* ctx) : ctx_(ctx), k_(ctx->nCovParms) {}

  // The point prepared from the given values: UN blocks as roots, VC variances floored, bounds
  // nudged. False when invalid.
  bool prepare(const std::vector<double>& given, std::vector<double>& point) const;
  // -2 l_R at the prepared point, or missing when it cannot be evaluated.
  double evaluate(const std::vector<double>& point);

 private:
  bool unBlocksFactored(std::vector<double>& point) const;
  bool gBlocksFullRank() const;

  QrvContext* ctx_;
  std::int64_t k_;
};

bool GridSearch::unBlocksFactored(std::vector<double>& point) const {
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    if (r.type != kCovUN) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      if (!factorUnBlock(point.data() + r.firstParm + g * r.blockParmCount, r.blockOrder, r.band, ctx_->singRes))
        return false;
  }
  if (const RepeatedSpec* rep = ctx_->repeated; rep && rep->type == kCovUN)
    for (std::int64_t g = 0; g < rep->groupCount; ++g)
      if (!factorUnBlock(point.data() + rep->firstParm + g * rep->blockParmCount, rep->blockOrder, rep->band,
                         ctx_->singRes))
        return false;
  return true;
}

bool GridSearch::prepare(const std::vector<double>& given, std::vector<double>& point) const {
  point = given;
  for (double v : point)
    if (isMissing(v)) return false;
  if (!unBlocksFactored(point)) return false;
  if (ctx_->residualParmIndex < 0 || ctx_->residualParmIndex >= k_) return false;
  const double sigma2 = point[ctx_->residualParmIndex];
  if (!(sigma2 >= residualFloor(ctx_))) return false;
  // The values are on the natural scale; the bounds on the optimizer's, which divides the RANDOM
  // parameters by the residual variance while it is profiled.
  const auto natural = [&](std::int64_t i) { return ctx_->noProfile ? 1.0 : ratioScaleFactor(ctx_, i, sigma2); };
  if (!ctx_->blup)
    for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
      const RandomSpec& r = ctx_->randomSpecs[s];
      if (r.type != kCovVC) continue;
      for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
        if (point[i] <= 0.0) point[i] = kGivenVarianceFloor * ctx_->singRes * parameterScale(ctx_, i) * natural(i);
    }
  const OptimStatus& status = *ctx_->optimStatus;
  for (std::int64_t i = 0; i < k_; ++i) {
    // The BLUP option solves with the values as given: a VC variance of 0 leaves its columns out
    // of the equations, as a variance estimated at 0 does.
    if (ctx_->blup && point[i] == 0.0 && parameterRole(ctx_, i) == ParmRole::variance) {
      const RandomSpec* r = randomStructureOf(ctx_, i);
      if (r && r->type == kCovVC) continue;
    }
    const double f = natural(i), scale = parameterScale(ctx_, i) * f;
    const double lower = std::fabs(status.lower[i]) < DBL_MAX ? status.lower[i] * f : status.lower[i];
    const double upper = std::fabs(status.upper[i]) < DBL_MAX ? status.upper[i] * f : status.upper[i];
    // A zero (or a value within rounding of it) on the diagonal of a root stands at the floor
    // that the equations need: the singular block given is approached as the fit approaches one.
    const bool userLower = ctx_->lowerB && i < ctx_->nLowerB && !isMissing(ctx_->lowerB[i]);
    if (parameterRole(ctx_, i) == ParmRole::rootDiagonal && point[i] >= 0.0 && point[i] < lower && !userLower) {
      point[i] = lower;
      continue;
    }
    const double tol = ctx_->ssZero * std::max(scale, std::fabs(point[i]));
    if (point[i] < lower) {
      if (lower - point[i] > tol) return false;
      point[i] = lower;
    } else if (point[i] > upper) {
      if (point[i] - upper > tol) return false;
      point[i] = upper;
    }
  }
  return true;
}

// A G block of less than full rank cannot be a covariance of the model: the point is rejected
// rather than ending the step.
bool GridSearch::gBlocksFullRank() const {
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      if (r.blockObjects && r.blockObjects[g] && r.blockObjects[g]->rank < r.blockObjects[g]->order) return false;
  }
  return true;
}

double GridSearch::evaluate(const std::vector<double>& point) {
  const double sigma2 = point[ctx_->residualParmIndex];
  std::copy(point.begin(), point.end(), ctx_->theta);
  ctx_->sigma2 = sigma2;
  if (!ctx_->noProfile)
    for (std::int64_t i = 0; i < ctx_->nGParms; ++i) ctx_->theta[i] /= ratioScaleFactor(ctx_, i, sigma2);
  int rc = 0;
  // A REPEATED VC structure of one block in a model without random effects is the residual
  // variance itself: the equations are those of the fixed effects on the unit-residual scale.
  if (ctx_->repeated && ctx_->covKind != 0) rc = QrvSetUpMMEq(ctx_, kMmeRSide);
  else if (ctx_->mmeMatrix) {
    rc = QrvBuildGinv(ctx_, 0);
    if (rc == 0) rc = QrvUpdateMMEq(ctx_);
  }
  if (rc != 0 || !gBlocksFullRank()) return missingValue();
  QrvSolve(ctx_);
  if (!ctx_->noProfile) {
    const double df = static_cast<double>(ctx_->nUsed - ctx_->rankX);
    ctx_->sigma2 = df > 0 ? ctx_->yPy / df : 0.0;
    ctx_->theta[ctx_->residualParmIndex] = ctx_->sigma2;
  }
  if (QrvM2LogLike(ctx_) != 0) return missingValue();
  return ctx_->m2LogLike;
}

}  // namespace

int QrvThetaUpdate(std::int64_t last, double* theta, std::int64_t* positions, const std::int64_t* ends,
                   const double* values) {
  for (std::int64_t i = last; i >= 0; --i) {
    const std::int64_t start = i == 0 ? 0 : ends[i - 1];
    if (++positions[i] < ends[i]) {
      theta[i] = values[positions[i]];
      return 1;
    }
    if (i == 0) return 0;
    positions[i] = start;
    theta[i] = values[start];
  }
  return 0;
}

namespace {

// A REPEATED AR(1) structure lays its parameters out as (AR(1), Residual) while the residual
// variance is profiled and as (Variance, AR(1)) when it is not: the order the PARMS values are
// read in is said once a step, the first time it is the second.
void noteUnprofiledOrder(QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  if (ctx->parmsOrderNoted || !ctx->noProfile || !rep || rep->type != kCovAR || rep->blockParmCount < 2) return;
  ctx->parmsOrderNoted = 1;
  std::string order;
  for (std::int64_t i = 0; i < ctx->nCovParms; ++i) order += (i ? ", " : "") + parameterName(ctx, i);
  xpmlog(kCatalog, kMsgUnprofiledOrder, std::string_view(order));
}

}  // namespace

int QrvThetaParms(QrvContext* ctx) {
  const ParmsSpec* parms = ctx->parms;
  if (parms == nullptr || (parms->nValues == 0 && parms->parmsData == nullptr)) return 0;
  const std::int64_t k = ctx->nCovParms;
  noteUnprofiledOrder(ctx);

  std::vector<std::vector<double>> sets;  // PARMSDATA= sets
  std::vector<std::int64_t> ends, positions;
  std::vector<double> current;
  if (parms->parmsData) {
    if (readParmsData(ctx, sets) != 0) return 1;
  } else {
    if (parms->nParms != k) {
      xpmlog(kCatalog, 93, k, parms->nParms);
      xexit(1012);
    }
    std::int64_t end = 0;
    for (std::int64_t i = 0; i < k; ++i) {
      const std::int64_t size = parms->singleGroup ? 1 : static_cast<std::int64_t>(parms->groupSizes[i]);
      if (size < 1) {
        xpmlog(kCatalog, 94, i + 1);
        xexit(1012);
      }
      positions.push_back(end);
      current.push_back(parms->values[end]);
      end += size;
      ends.push_back(end);
    }
  }

  const bool blup = ctx->blup != 0;
  ParmSearchTable table(ctx, !blup && !ctx->noPrint);
  GridSearch search(ctx);
  OptimStatus& status = *ctx->optimStatus;
  double best = DBL_MAX;
  bool found = false;
  std::vector<double> bestPoint, point;
  ctx->gridSearchActive = 1;
  for (std::size_t next = 0;;) {
    if (parms->parmsData && next >= sets.size()) break;
    const std::vector<double>& given = parms->parmsData ? sets[next] : current;
    const bool valid = search.prepare(given, point);
    if (blup) {
      // The first point is the answer; its values stay as given (after factoring).
      if (valid) {
        std::copy(point.begin(), point.end(), ctx->theta);
        bestPoint = point;
        found = true;
      }
      break;
    }
    const double objective = valid ? search.evaluate(point) : missingValue();
    status.objective = objective;
    if (!isMissing(objective) && objective < best) {
      best = objective;
      bestPoint = point;
      found = true;
    }
    table.row(valid ? shownPoint(ctx, point) : given, objective);
    if (parms->parmsData) {
      if (++next >= sets.size()) break;
    } else if (QrvThetaUpdate(k - 1, current.data(), positions.data(), ends.data(), parms->values) == 0) {
      break;
    }
  }
  if (!blup) table.close();
  ctx->gridSearchActive = 0;
  if (!found) {
    xpmlog(kCatalog, 89);
    return skipGroup(ctx);
  }
  std::copy(bestPoint.begin(), bestPoint.end(), ctx->theta);
  ctx->sigma2 = bestPoint[ctx->residualParmIndex];
  if (!blup) {
    if (!ctx->noProfile)
      for (std::int64_t i = 0; i < ctx->nGParms; ++i) ctx->theta[i] /= ratioScaleFactor(ctx, i, ctx->sigma2);
    ctx->m2LogLike = best;
  }
  return 0;
}

}  // namespace qrv
