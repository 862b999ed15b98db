#include "inference/line.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "inference/ddf.h"
#include "inference/line_adjust.h"
#include "inference/group_fit.h"
#include "mme/covariate_centering.h"
#include "mme/matrix_status.h"
#include "numerics/kernels.h"
#include "numerics/packed.h"
#include "numerics/prob_central.h"
#include "numerics/prob_lgamma.h"
#include "numerics/prob_normal.h"
#include "numerics/sweep.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"

namespace qrv {
namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;

double posInf() { return globalControlBlock().constants->positiveInfinity; }

bool infiniteDf(double df) { return !isMissing(df) && std::isinf(df) && df > 0; }
// DDF that means "no denominator": missing, or +infinity (DDFM=NONE).
bool limitingDf(double df) { return isMissing(df) || infiniteDf(df); }

// A probability of the distribution routines: negative codes and NaN are stored as missing.
double storedP(double p) {
  if (isMissing(p) || std::isnan(p) || p < 0) return missingValue();
  return p;
}

double tDensity(double t, double df) {
  if (infiniteDf(df)) return std::exp(-0.5 * t * t) * kInvSqrt2Pi;
  return std::exp(-0.5 * std::log(df) - zlbeta(df / 2.0, 0.5) - 0.5 * (df + 1.0) * std::log1p(t * t / df));
}

double oneSided(double p, double stat, std::int32_t side) {
  if (isMissing(p) || side == 0) return p;
  bool small = side < 0 ? stat < 0 : stat > 0;
  return small ? p / 2.0 : 1.0 - p / 2.0;
}

// Upper-tail p of t² on (1, DDF) or of the normal.
double singleRowP(const LineRec* l) {
  double t2 = l->stat * l->stat;
  if (l->tFlag) {
    if (!isMissing(l->ddf) && l->ddf == 0) return missingValue();
    if (limitingDf(l->ddf)) return storedP(zpgx2(1, t2));
    return storedP(zprbf(t2, 1.0, l->ddf));
  }
  double p = storedP(zpgx2(1, t2));
  if (!isMissing(p) && l->ddfMethod != 0) p /= 2.0;
  return p;
}

// Chi-square limits nu*L'b/c of a variance-like estimate, each missing when its quantile fails or it
// falls on the wrong side of the estimate.
void chiSquareLimits(LineRec* l, double q, double estimate) {
  double nu = (!isMissing(l->ddf) && l->ddf != 0) ? l->ddf : 2.0 * l->chiSq;
  double c;
  l->lower = (zqc(&c, q, nu) == 0 && c != 0) ? nu * estimate / c : missingValue();
  if (!isMissing(l->lower) && l->lower > estimate) l->lower = missingValue();
  l->upper = (zqc(&c, 1.0 - q, nu) == 0 && c != 0) ? nu * estimate / c : missingValue();
  if (!isMissing(l->upper) && l->upper < estimate) l->upper = missingValue();
}

// Critical value at level q of the t (DDF), or the normal distribution; missing on failure.
double criticalValue(const LineRec* l, double q) {
  if (l->tFlag && !limitingDf(l->ddf)) {
    double c;
    return zqt(&c, q, l->ddf) == 0 ? c : missingValue();
  }
  return zprobit(q);
}

void limits(LineRec* l, std::int32_t side, bool estFill) {
  if (!l->clFlag || isMissing(l->alpha)) {
    l->lower = l->upper = missingValue();
    return;
  }
  if (!(l->alpha > 0 && l->alpha < 1)) l->alpha = 0.05;
  double q = side != 0 ? 1.0 - l->alpha : 1.0 - l->alpha / 2.0;
  if (!l->tFlag && l->ddfMethod == 2) {
    chiSquareLimits(l, q, l->estimate);
    if (estFill) {
      if (side == 1) l->lower = missingValue();
      if (side == -1) l->upper = missingValue();
    }
    return;
  }
  double c = criticalValue(l, q);
  if (isMissing(c)) {
    l->lower = l->upper = missingValue();
    return;
  }
  double hw = c * l->stdErr;
  l->lower = l->estimate - hw;
  l->upper = l->estimate + hw;
  if (!estFill) {
    if (side == -1) l->lower = missingValue();
    if (side == 1) l->upper = missingValue();
  }
}

void adjustDdf(LineRec* l) {
  if (auto* f = lineAdjusters().ddf) f(l);
}

// The covariance of the estimates when C is not used.
const double* covariance(const LineRec* l) {
  return (l->multivariate && l->ddfMethod == 1 && l->adjustedCov) ? l->adjustedCov : l->V;
}

// What rounding leaves of a zero is relative to the terms a result is summed from: a computed L'CL
// lies within a few units in the last place of (sum_j |L_j| sqrt(c_jj))^2, c the diagonal of C's
// inverse (or of V), and a computed L'b within a few of sum_j |L_j b_j|. Both sizes change with
// the units of the response and of every column exactly as L'CL and L'b do, so a variance or an
// estimate judged zero against them is judged alike in any units. Without the diagonal, L'CL is
// its own size: only a variance that is not positive is zero.
struct Sizes {
  double variance = 0;
  double estimate = 0;
};

Sizes rowSizes(const LineRec* l, const double* row, double scale) {
  const double* v = l->C ? nullptr : covariance(l);
  const double* diag = l->C ? l->cDiag : nullptr;
  Sizes s;
  double root = 0;
  bool diagonal = !l->C || diag;
  // L'CL is formed from the row as C takes it: sized so, with C's own diagonal.
  std::vector<double> centred;
  const double* centredDiagonal = nullptr;
  std::int64_t p = 0;
  if (diag && l->fixedCentring && l->fixedCentring->yShift.centredDiagonal) {
    centredDiagonal = l->fixedCentring->yShift.centredDiagonal;
    p = std::min<std::int64_t>(l->fixedCentring->nFixedColumns, l->nCols);
    centred.assign(row, row + l->nCols);
    qrvCentreFixedCoefficients(l->fixedCentring, centred.data());
  }
  for (std::int32_t j = 0; j < l->nCols; ++j) {
    if (row[j] != 0 && l->b) s.estimate += std::fabs(row[j] * l->b[j]);
    const double x = j < p ? centred[static_cast<std::size_t>(j)] : row[j];
    if (x == 0 || !diagonal) continue;
    const double c = v ? v[zisub(j, j)] : j < p ? centredDiagonal[j] : diag[j];
    if (c > 0) root += std::fabs(x) * std::sqrt(c);  // a dropped column adds nothing to L'CL
  }
  s.variance = !diagonal ? missingValue() : root * root * (l->C && !isMissing(scale) ? scale : 1.0);
  if (!l->b) s.estimate = std::fabs(l->estimate);
  return s;
}

bool zeroAgainst(double value, double size, double tolerance) {
  return isMissing(size) ? !(value > 0) : !(std::fabs(value) > tolerance * size);
}

// The single-row rules when the variance v = L'CL is not usable; sizes as above.
void missRow(LineRec* l, double estimateSize) {
  const double miss = missingValue();
  const double v = l->lcl[0];
  if (isMissing(v) || v < 0) {
    l->p = l->stat = l->stdErr = l->chiSq = miss;
  } else if (isMissing(l->estimate) || isMissing(l->ddf) || zeroAgainst(l->estimate, estimateSize, l->tolerance)) {
    l->p = l->stat = l->stdErr = l->chiSq = l->ddf = miss;
  } else {
    // No usable variance: the standard error is 0 and no statistic can be formed from it.
    l->stdErr = 0;
    l->p = l->stat = l->chiSq = miss;
    if (v == 0 && l->estimate == 0) l->ddf = miss;
  }
  l->lower = l->upper = l->alpha = l->chiSqP = l->density = miss;
}

// Single-row statistics once estimate and L'CL are known; estFill marks QrvLineEstFill.
void singleRow(LineRec* l, double v, Sizes sizes, bool estFill) {
  l->lcl[0] = v;
  if (isMissing(v) || v <= 0 || zeroAgainst(v, sizes.variance, l->tolerance)) {
    missRow(l, sizes.estimate);
    return;
  }
  l->stdErr = std::sqrt(v);
  l->stat = l->estimate / l->stdErr;
  if (!l->multivariate && l->ddfMethod != 0 && (!estFill || l->tFlag)) {
    adjustDdf(l);
    if (estFill && l->ddfMethod == 2 && !isMissing(l->ddf)) {
      if (l->ddf > l->ddfCap) l->ddf = l->ddfCap;
      if (l->ddf <= 1) l->ddf = 1;
    }
  }
  if (l->multivariate) {
    if (estFill) l->numDf = 1;
    if (auto* f = lineAdjusters().hotelling) f(l);
  }
  if (l->multiplier != 0) l->stat *= l->multiplier;
  l->chiSq = l->stat * l->stat;
  l->p = oneSided(singleRowP(l), l->stat, l->side);
  if (l->densityFlag) {
    if (l->tFlag) {
      l->density = (isMissing(l->ddf) || l->ddf == 0) ? missingValue() : tDensity(l->stat, l->ddf);
    } else {
      l->density = std::exp(-0.5 * l->stat * l->stat) * kInvSqrt2Pi;
      if (estFill) l->density /= l->stdErr;
    }
  }
  limits(l, estFill ? l->clSide : l->side, estFill);
}

void chiSquareTail(LineRec* l) {
  if (!l->chiSqFlag) {
    l->chiSq = l->chiSqP = l->chiSqDensity = missingValue();
    return;
  }
  if (isMissing(l->numDf) || isMissing(l->chiSq)) {
    l->chiSqP = missingValue();
    return;
  }
  const double k = std::trunc(l->numDf);
  if (!l->densityFlag) l->chiSqDensity = missingValue();
  if (std::isinf(l->chiSq)) {
    l->chiSqP = 0;
    return;
  }
  l->chiSqP = storedP(zpgx2(static_cast<std::int64_t>(k), l->chiSq));
  if (l->densityFlag) {
    const double x = l->chiSq;
    l->chiSqDensity = std::exp((k / 2.0 - 1.0) * std::log(x) - x / 2.0 - (k / 2.0) * std::log(2.0) - zlgamma(k / 2.0));
  }
}

// L C L' (scaled) or L V L' into the L'CL buffer.
void quadraticForms(LineRec* l, double scale) {
  const std::int32_t m = l->nRows;
  if (l->C) {
    // The rows are for the columns as read; C may be for fixed covariates about their means.
    std::vector<double> centred;
    const double* rows = l->L;
    if (l->fixedCentring && m > 0) {
      centred.assign(l->L, l->L + static_cast<std::size_t>(m) * static_cast<std::size_t>(l->nCols));
      for (std::int32_t r = 0; r < m; ++r) qrvCentreFixedCoefficients(l->fixedCentring, centred.data() + static_cast<std::size_t>(r) * l->nCols);
      rows = centred.data();
    }
    qrvMatrixCheck(l->C->inverseQuadraticForm(rows, l->lcl, m, 22));
    if (!isMissing(scale)) {
      const std::int64_t n = static_cast<std::int64_t>(m) * (m + 1) / 2;
      for (std::int64_t i = 0; i < n; ++i) l->lcl[i] *= scale;
    }
    return;
  }
  const double* v = covariance(l);
  if (m == 1) {
    l->lcl[0] = zmxq1(l->L, v, l->nCols, Stride{1});
  } else {
    zmxrsr(l->L, v, l->lcl, m, l->nCols, Accum::store());
  }
}

void severalRows(LineRec* l) {
  const std::int32_t m = l->nRows;
  for (std::int32_t i = 0; i < m; ++i)
    l->lb[i] = zinner(l->L + static_cast<std::int64_t>(i) * l->nCols, l->b, l->nCols);
  if (!l->multivariate && l->ddfMethod != 0 && l->numDf != 0) adjustDdf(l);
  // A request may have more rows than the equations have columns: the group's flag string then
  // cannot hold them.
  std::vector<char> localFlags;
  char* flags = l->sweepFlags;
  if (!flags || l->sweepFlagsSize < m) {
    localFlags.resize(static_cast<std::size_t>(m) + 1);
    flags = localFlags.data();
  }
  const std::int32_t r =
      zsweepr(l->lcl, 0, m - 1, m, flags, l->work, l->tolerance, l->work + m, nullptr, "zd0", nullptr, 0);
  double chi = 0;
  for (std::int32_t i = 0; i < m; ++i)
    for (std::int32_t j = 0; j < m; ++j) chi += l->lb[i] * l->lcl[zisub(i, j)] * l->lb[j];
  l->chiSq = chi;
  const double miss = missingValue();
  if (r == 0) {
    l->density = l->p = l->stat = l->chiSq = l->ddf = l->numDf = miss;
    return;
  }
  l->numDf = r;
  if (chi < 0) {
    bool tiny = false;
    for (std::int32_t i = 0; i < m; ++i) {
      const double* row = l->L + static_cast<std::int64_t>(i) * l->nCols;
      double size = 0;
      for (std::int32_t j = 0; j < l->nCols; ++j) size += std::fabs(row[j] * l->b[j]);
      tiny |= zeroAgainst(l->lb[i], size, l->tolerance);
    }
    l->density = miss;
    if (tiny) {
      l->p = l->stat = l->chiSq = miss;
    } else if (isMissing(l->ddf) || l->ddf == 0) {
      l->stat = l->chiSq = l->p = miss;
    } else {
      l->stat = l->chiSq = posInf();
      l->p = 0;
    }
    return;
  }
  l->stat = chi / r;
  if (l->multivariate)
    if (auto* f = lineAdjusters().hotelling) f(l);
  if (l->multiplier != 0) l->stat *= l->multiplier;
  if (limitingDf(l->ddf)) {
    // No denominator: numDf·F is chi-square on numDf.
    l->p = storedP(zpgx2(static_cast<std::int64_t>(l->numDf), l->stat * l->numDf));
    l->density = miss;
    return;
  }
  if (l->ddf == 0) {
    l->p = l->density = miss;
    return;
  }
  l->p = storedP(zprbf(l->stat, l->numDf, l->ddf));
  if (l->densityFlag) {
    const double a = l->numDf / 2.0, b = l->ddf / 2.0;
    l->density = std::exp(a * std::log(l->numDf) + b * std::log(l->ddf) + (a - 1.0) * std::log(l->stat) -
                          zlbeta(a, b) - (a + b) * std::log(l->numDf * l->stat + l->ddf));
  }
}

}  // namespace

LineAdjusters& lineAdjusters() {
  static LineAdjusters adjusters{&QrvLineDdf, &Hotelling, &QrvLineAts};
  return adjusters;
}

std::int32_t QrvLineInit(const GroupFit& fit, LineRec* line) {
  *line = LineRec{};
  line->nCols = static_cast<std::int32_t>(fit.p);
  line->covOrder = line->nCols;
  line->C = fit.mme;
  line->b = fit.solution;
  line->ddfMethod = fit.ddfm == 5 ? 1 : fit.ddfm == 4 ? 2 : 0;
  if (fit.ddf) {
    line->ddfCap = fit.ddf->residualDf;
    line->sweepFlags = fit.ddf->sweepFlags;
    line->sweepFlagsSize = fit.ddf->sweepFlags ? fit.p + fit.q + 1 : 0;
  }
  line->tolerance = fit.singRes;
  line->cDiag = fit.cInvDiag;
  line->fixedCentring = fit.fixedCentring;
  return 0;
}

std::int32_t QrvLineInit(QrvContext* ctx, LineRec* line) { return QrvLineInit(groupFit(ctx), line); }

void QrvLineFill(LineRec* l, double scale) {
  if (l->nRows == 0) {
    double none = 0;
    if (!l->lcl) l->lcl = &none;
    l->lcl[0] = 0;
    l->estimate = 0;
    MissQrvLine(l);
    if (l->lcl == &none) l->lcl = nullptr;
    chiSquareTail(l);
    return;
  }
  if (l->tFlag || l->zFlag) {
    l->estimate = zinner(l->L, l->b, l->nCols);
    l->lb[0] = l->estimate;
    quadraticForms(l, scale);
    singleRow(l, l->lcl[0], rowSizes(l, l->L, scale), false);
  } else {
    quadraticForms(l, scale);
    severalRows(l);
  }
  chiSquareTail(l);
  if (l->ats)
    if (auto* f = lineAdjusters().ats) f(l);
}

void QrvLineEstFill(LineRec* l, std::int64_t i) {
  if (l->b) {
    l->estimate = l->b[i];
    l->lb[0] = l->estimate;
  } else {
    l->estimate = l->lb[0];
  }
  double v = l->lcl[0];
  if (l->V) v = covariance(l)[zisub(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i))];
  // One element, or a variance the caller formed: each is its own size.
  singleRow(l, v, Sizes{missingValue(), std::fabs(l->estimate)}, true);
}

void MissQrvLine(LineRec* l) { missRow(l, std::fabs(l->estimate)); }

}  // namespace qrv
