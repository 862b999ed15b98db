// t tests of single LS-means, of pairwise differences and of differences from the weighted
// average, on an McRequest with or without its coefficient form.
#include <algorithm>
#include <cmath>
#include <utility>

#include "inference/mc_request.h"
#include "numerics/packed.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

// Estimates whose magnitude is below this are stored as 0 (the t statistic keeps them).
constexpr double kStoredZero = 1.110223024625157e-13;
constexpr double kDefaultEstimTol = 1e-4;

MemPool* scratchPoolOf(const McRequest* r) { return r->scratchPool ? r->scratchPool : stepPool(); }
double* scratchRow(const McRequest* r, std::size_t n) { return poolArray<double>(scratchPoolOf(r), n ? n : 1); }
void releaseRow(const McRequest* r, double* row) {
  if (row) vmfree_handler(scratchPoolOf(r), row, -1, 4);
}

// The triangle is stored by rows, so the swap makes i the larger index and either argument order
// reads the same cell. For (1,2), i becomes 2 and j becomes 1, which gives index 2*3/2 + 1 = 4.
double packedAt(const double* v, int i, int j) {
  if (j > i) std::swap(i, j);
  return v[static_cast<std::int64_t>(i) * (i + 1) / 2 + j];
}

double estimateOf(const McRequest* r, int i) {
  return r->estimates ? r->estimates[i] : missingValue();
}

// Variance of LS-mean i minus j on the LS-mean scale; 0 without a covariance.
double diffVariance(const McRequest* r, int i, int j) {
  if (!r->V) return 0.0;
  return packedAt(r->V, i, i) + packedAt(r->V, j, j) - 2.0 * packedAt(r->V, i, j);
}

// Analysis-of-means weights w_k / W into `share`; false when W is missing (equal shares 1/K).
bool averageShares(const McRequest* r, double* share) {
  const int K = r->K;
  double W = 0.0;
  bool missing = false;
  for (int k = 0; k < K && !missing; ++k) {
    double w;
    if (r->weights) w = r->weights[k];
    else if (r->equalWeights) w = 1.0;
    else {
      const double v = r->V ? packedAt(r->V, k, k) : 0.0;
      // A zero or missing variance, or no V at all, makes the weight missing, and one missing
      // weight is enough to drop the whole set to equal shares.
      w = (v == 0.0 || isMissing(v)) ? missingValue() : 1.0 / v;
    }
    if (isMissing(w)) missing = true;
    share[k] = w;
    W += w;
  }
  // This also covers a zero total, which could not be divided by. Shares already written by the
  // stopped loop are overwritten here.
  if (missing || isMissing(W) || W == 0.0) {
    for (int k = 0; k < K; ++k) share[k] = 1.0 / K;
    return false;
  }
  // Variances 1 and 4 give weights 1 and 0.25 with W = 1.25, hence shares 0.8 and 0.2.
  for (int k = 0; k < K; ++k) share[k] /= W;
  return true;
}

// Estimate and variance of the contrast c (K entries) on the LS-mean scale.
void contrastOnMeans(const McRequest* r, const double* c, double& estimate, double& q) {
  estimate = 0.0;
  for (int k = 0; k < r->K; ++k) {
    const double e = estimateOf(r, k);
    // One missing LS-mean makes the whole contrast missing, even where its coefficient is 0. The
    // variance below is still computed.
    if (isMissing(e)) {
      estimate = missingValue();
      break;
    }
    estimate += c[k] * e;
  }
  q = 0.0;
  if (r->V) {
    double* scratch = scratchRow(r, static_cast<std::size_t>(r->K));
    zqform(r->V, r->K, c, 1, &q, scratch, false);
    releaseRow(r, scratch);
  }
}

// w'b over the kept coefficients.
double workTimesB(const McCoefSet* cs) {
  double s = 0.0;
  std::int64_t kept = 0;
  for (std::int64_t k = 0; k < cs->n; ++k) {
    // b holds the kept coefficients without gaps while work spans all n, so `kept` advances only
    // on kept entries. Flags 1,0,1 give work[0]*b[0] + work[2]*b[1].
    if (cs->keptFlags && cs->keptFlags[k] == 0) continue;
    s += cs->work[k] * cs->b[kept++];
  }
  return s;
}

// w'Mw in units of the scale, M the covariance of b in the set's layout.
double workVariance(const McRequest* r, McCoefSet* cs) {
  // In this layout covB covers just the kept coefficients, so the work row is first squeezed to
  // the same order. Otherwise covB is used at the full order n.
  if (cs->layout == 1) {
    const std::int64_t n = cs->keptFlags ? cs->nKept : cs->n;
    double* w = scratchRow(r, static_cast<std::size_t>(n));
    std::int64_t m = 0;
    for (std::int64_t k = 0; k < cs->n && m < n; ++k)
      if (!cs->keptFlags || cs->keptFlags[k] != 0) w[m++] = cs->work[k];
    double q = 0.0;
    const double* row = cs->covB;  // row i holds (i,i), (i,i+1), ...
    for (std::int64_t i = 0; i < n; ++i) {
      // The triangle holds an off-diagonal pair once, hence the factor 2. Rows (2,1) and (3) with
      // w = (1,-1) contribute 0 from i = 0 and 3 from i = 1, so q = 3.
      double s = w[i] * row[0];
      for (std::int64_t j = i + 1; j < n; ++j) s += 2.0 * row[j - i] * w[j];
      q += w[i] * s;
      row += n - i;
    }
    releaseRow(r, w);
    return q;
  }
  double q = 0.0;
  double* scratch = scratchRow(r, static_cast<std::size_t>(cs->n));
  zqform(cs->covB, static_cast<Count32>(cs->n), cs->work, 1, &q, scratch, false);
  releaseRow(r, scratch);
  return q;
}

// Result record and t statistic. `plainValid`: the valid flag follows the stored values (no
// coefficient set, and for differences no estimability marker either).
double finish(McRequest* r, double estimate, double q, bool plainValid) {
  McTestResult* res = r->result;
  if (res) {
    res->estimate = estimate;
    // The valid flag must be read before it may be rewritten below. A non-estimable contrast loses
    // its t statistic here, yet its estimate stays in the record.
    if ((r->coefs || r->estimabilityMarker) && !res->valid) estimate = missingValue();
    if (!isMissing(res->estimate) && std::fabs(res->estimate) < kStoredZero) res->estimate = 0.0;
    res->stdErr = (q > 0.0 && !isMissing(r->sigma)) ? std::sqrt(q) * r->sigma : missingValue();
    if (plainValid) res->valid = !isMissing(res->estimate) && !isMissing(res->stdErr);
  }
  // Without a positive variance and a positive, nonmissing sigma there is no t statistic. An
  // estimate of 3 with q = 4 and sigma = 0.5 gives t = 3; side 'U' turns it into -3.
  if (q <= 0.0 || isMissing(r->sigma) || r->sigma <= 0.0 || isMissing(estimate)) return missingValue();
  double t = estimate / (std::sqrt(q) * r->sigma);
  if (r->side == 'U') t = -t;
  else if (r->side == 'B') t = std::fabs(t);
  return t;
}

// With `all` false the stored estimate and standard error keep their earlier values until finish
// replaces them. The valid flag is not touched in either case.
void resetResult(McRequest* r, bool all) {
  if (!r->result) return;
  r->result->reset = missingValue();
  if (all) r->result->estimate = r->result->stdErr = missingValue();
}

// The estimability test of the work row when the set carries H; false ends the routine.
bool passesEstimability(McRequest* r) {
  McCoefSet* cs = r->coefs;
  // Without H no test is made and the valid flag stays as the caller left it; finish then reads
  // that flag when a coefficient set is present.
  if (!cs || !cs->H) return true;
  const bool ok = CheckEstimability(r).notEstimable == 0;
  if (r->result) r->result->valid = ok ? 1 : 0;
  return ok;
}

void buildAverageRow(McRequest* r) {
  McCoefSet* cs = r->coefs;
  const auto n = static_cast<std::size_t>(cs->n);
  double* share = scratchRow(r, static_cast<std::size_t>(r->K));
  averageShares(r, share);
  // The row outlives this function: it belongs to the coefficient set until zlsmtda releases it to
  // the same pool.
  cs->averageRow = scratchRow(r, n);
  for (int k = 0; k < r->K; ++k)
    for (std::size_t c = 0; c < n; ++c) cs->averageRow[c] += share[k] * cs->L[k * n + c];
  releaseRow(r, share);
}

}  // namespace

// A row w is taken as estimable when wH reproduces w within a bound. A set without a work row or H
// counts as not estimable.
McEstimability CheckEstimability(McRequest* r) {
  McCoefSet* cs = r->coefs;
  if (!cs || !cs->work || !cs->H) return {1, 0.0};
  const std::int64_t n = cs->n;
  double m = 0.0;
  for (std::int64_t k = 0; k < n; ++k) m = std::max(m, std::fabs(cs->work[k]));
  // The bound scales with the largest coefficient, so rescaling a row does not change the verdict;
  // a zero row uses 1 instead. With a largest coefficient of 2 and the default tolerance, the
  // bound is 2e-4.
  if (n == 0 || m == 0.0) m = 1.0;
  if (cs->tolerance == 0.0) cs->tolerance = kDefaultEstimTol;
  const double bound = m * cs->tolerance;
  if (cs->layout != 0 && cs->layout != 1) return {0, 0.0};
  double deviation = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double wh = 0.0;
    // Stopping at k = i reads H as upper triangular; entries below its diagonal are never used.
    for (std::int64_t k = 0; k <= i; ++k) {
      if (cs->layout == 0) {
        wh += cs->work[k] * static_cast<const double*>(cs->H)[k * n + i];
      } else {
        const double* row = static_cast<const double* const*>(cs->H)[k];
        // In this layout H is an array of row pointers, and a null row counts as zeros.
        if (row) wh += cs->work[k] * row[i];
      }
    }
    deviation = std::fabs(cs->work[i] - wh);
    // The first failing column ends the test, so the returned deviation is that column's and not
    // the largest. On success it is the last column's.
    if (deviation > bound) return {1, deviation};
  }
  return {0, deviation};
}

double zlsmt(McRequest* r, int i) {
  resetResult(r, true);
  McCoefSet* cs = r->coefs;
  double estimate = estimateOf(r, i);
  double q = r->V ? packedAt(r->V, i, i) : 0.0;
  if (cs) {
    if (cs->work) std::copy_n(cs->L + i * cs->n, cs->n, cs->work);
    if (!passesEstimability(r)) return missingValue();
    if (cs->b && cs->work) estimate = workTimesB(cs);
    // With a coefficient set the variance taken from V is dropped: without covB or a work row q
    // becomes 0 and no t statistic results. zlsmtd keeps its V-based value in that case.
    q = (cs->covB && cs->work) ? workVariance(r, cs) : 0.0;
  }
  return finish(r, estimate, q, cs == nullptr);
}

double zlsmtd(McRequest* r, int i, int j) {
  resetResult(r, false);
  McCoefSet* cs = r->coefs;
  const double ei = estimateOf(r, i), ej = estimateOf(r, j);
  double estimate = (isMissing(ei) || isMissing(ej)) ? missingValue() : ei - ej;
  double q = diffVariance(r, i, j);
  if (cs) {
    if (cs->work)
      for (std::int64_t c = 0; c < cs->n; ++c) cs->work[c] = cs->L[i * cs->n + c] - cs->L[j * cs->n + c];
    if (!passesEstimability(r)) return missingValue();
    if (cs->b && cs->work) estimate = workTimesB(cs);
    if (cs->covB && cs->work) q = workVariance(r, cs);
  }
  return finish(r, estimate, q, cs == nullptr && r->estimabilityMarker == nullptr);
}

// Meant to be called for i = 0 to K - 1 in order. Index 0 discards an average row left from an
// earlier pass, the row is then built once and shared, and index K - 1 releases it.
double zlsmtda(McRequest* r, int i) {
  resetResult(r, true);
  McCoefSet* cs = r->coefs;
  if (cs && i == 0 && cs->averageRow) {
    releaseRow(r, cs->averageRow);
    cs->averageRow = nullptr;
  }
  if (cs && !cs->averageRow) buildAverageRow(r);
  auto releaseAverage = [&] {
    if (cs && i == r->K - 1) {
      releaseRow(r, cs->averageRow);
      cs->averageRow = nullptr;
    }
  };
  if (cs && cs->work)
    for (std::int64_t c = 0; c < cs->n; ++c) cs->work[c] = cs->L[i * cs->n + c] - cs->averageRow[c];
  if (!passesEstimability(r)) {
    releaseAverage();
    return missingValue();
  }
  double estimate, q;
  if (cs && cs->b && cs->covB && cs->work) {
    estimate = workTimesB(cs);
    q = workVariance(r, cs);
  } else {
    double* c = scratchRow(r, static_cast<std::size_t>(r->K));
    averageShares(r, c);
    for (int k = 0; k < r->K; ++k) c[k] = -c[k];
    // The contrast is the unit vector of i minus the shares. With K = 3, equal shares and i = 0 it
    // is (2/3, -1/3, -1/3).
    c[i] += 1.0;
    contrastOnMeans(r, c, estimate, q);
    releaseRow(r, c);
  }
  releaseAverage();
  return finish(r, estimate, q, cs == nullptr);
}

}  // namespace qrv
