/*
 * Computes denominator DF and rescalings for a LineRec whose rows and covariance inputs are
 * already filled in, and writes them back into the same record. The DDF routines compare a
 * variance with its own sampling variance, g'Wg, built from the derivatives D_k, then bound the
 * result by the residual DF. The ANOVA-type statistic instead projects onto the row space of L and
 * works with traces against V. The rest prints a record, supplies callbacks for forming hypothesis
 * rows and sweeps a single pivot with an optional dependency record.
 */
#include "inference/line_adjust.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "inference/hyp_engine.h"
#include "levelize/design.h"
#include "mme/printers.h"
#include "numerics/eigen.h"
#include "numerics/packed.h"
#include "numerics/prob_central.h"
#include "numerics/sweep.h"
#include "platform/messages.h"
#include "platform/sweep.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {



// The cap is tested first, so a cap below 1 is returned as it stands. Callers pass 0 when they
// have no usable value, which comes out as 1: with a cap of 20, 0 gives 1 and 35 gives 20.
double bounded(const LineRec* l, double ddf) {
  if (ddf > l->ddfCap) return l->ddfCap;
  return std::max(ddf, 1.0);
}

const double* derivative(const LineRec* l, std::int32_t k) { return l->derivatives[k]; }

// g'Wg with g_k = x'D_k x for the p-vector x.
double derivativeVariance(const LineRec* l, const double* x, std::vector<double>& g) {
  // Without covariance parameters the result is 0, which callers must test before dividing by it.
  // The vector g is scratch that a caller can reuse over several rows.
  const std::int32_t K = l->nCovParms;
  g.resize(static_cast<std::size_t>(std::max(K, 1)));
  for (std::int32_t k = 0; k < K; ++k) g[k] = zmxq1(x, derivative(l, k), l->nCols, Stride{1});
  return K > 0 ? zmxq1(g.data(), l->W, K, Stride{1}) : 0.0;
}

// Sweeps packed q (order m) over every pivot; returns the rank.
std::int32_t sweepAll(const LineRec* l, double* q, std::int32_t m) {
  // The one work vector serves as two separate areas of m doubles each. The sweep overwrites q, so
  // callers pass a copy or a matrix they built themselves.
  std::vector<char> flags(static_cast<std::size_t>(m) + 1);
  std::vector<double> work(2 * static_cast<std::size_t>(m));
  return zsweepr(q, 0, m - 1, m, flags.data(), work.data(), l->tolerance, work.data() + m, nullptr, "zd0",
                 nullptr, 0);
}

}  // namespace

double KenwardRoger(LineRec* l) {
  const std::int32_t m = l->nRows, p = l->nCols, K = l->nCovParms;
  const double* phi = l->adjustedCov ? l->adjustedCov : l->V;
  std::vector<double> a(packedSize(m));
  zmxrsr(l->L, phi, a.data(), m, p, Accum::store());
  std::vector<double> g;
  if (m == 1) {
    const double v = derivativeVariance(l, l->L, g);
    // With one row the DDF is twice the squared variance over the variance of that variance: a[0]
    // = 3 and v = 2 give 2*9/2 = 9. The multiplier of 0 set below means that t is not rescaled.
    l->ddf = bounded(l, v == 0 ? 0.0 : 2 * a[0] * a[0] / v);
    l->multiplier = 0;
    return l->ddf;
  }
  // After the sweep a serves as the generalized inverse of L Phi L', so mm becomes the p x p
  // matrix L'(L Phi L')^-L on which the traces below rest.
  sweepAll(l, a.data(), m);
  std::vector<double> mm(packedSize(p)), w(static_cast<std::size_t>(m));
  zmxrts(l->L, a.data(), mm.data(), m, p, w.data(), Accum::store());
  std::vector<double> gj(packedSize(p)), full(static_cast<std::size_t>(p) * p), t(std::max(K, 1));
  double a1 = 0, a2 = 0;
  for (std::int32_t j = 0; j < K; ++j) t[j] = zmxins(mm.data(), derivative(l, j), p);
  for (std::int32_t j = 0; j < K; ++j) {
    // The product is formed in place, so gj starts as a copy and the record's derivative stays
    // intact.
    std::copy(derivative(l, j), derivative(l, j) + packedSize(p), gj.begin());
    zmxsss(mm.data(), gj.data(), p, full.data());
    for (std::int32_t k = 0; k <= j; ++k) {
      // Element (j,k) of the packed lower triangle; j = 2, k = 1 is element 3 + 1 = 4. Only k <= j
      // is visited, so the off-diagonal terms below count twice.
      const double wt = l->W[packedSize(j) + k];
      if (k == j) {
        a1 += wt * t[j] * t[j];
        a2 += wt * zmxins(gj.data(), derivative(l, j), p);
      } else {
        a1 += 2 * wt * t[k] * t[j];
        a2 += 2 * wt * zmxins(gj.data(), derivative(l, k), p);
      }
    }
  }
  const double md = m, tol = l->tolerance;
  // Worked case with m = 2, a1 = 0.2, a2 = 0.1: b = 0.2, gg = 0, d = 8, c1 = 0, c2 = 0.25, c3 =
  // 0.5. Then e = 1/0.95 and rho = 0.5556, so the DDF is 4 + 4/0.1111 = 40 if the cap allows, and
  // the multiplier is 40/(38/0.95) = 1.
  const double b = (a1 + 6 * a2) / (2 * md);
  const double gg = a2 == 0 ? -3 / (md + 2) : ((md + 1) * a1 - (md + 4) * a2) / ((md + 2) * a2);
  const double d = 3 * md + 2 * (1 - gg);
  const double c1 = gg / d, c2 = (md - gg) / d, c3 = (md + 2 - gg) / d;
  double e, rho;
  // Here 1/(1 - a2/md) would divide by about zero. Setting e to 0 also makes the multiplier 0
  // further down, so F is not rescaled.
  if (std::fabs(1 - a2 / md) < tol) {
    e = 0;
    rho = std::fabs(1 - c2 * b) < tol ? (std::fabs(1 - c3 * b) < tol ? 1e20 : (1 + c1 * b) / md / (1 - c3 * b)) : 0;
  } else {
    e = 1 / (1 - a2 / md);
    if (std::fabs(1 - c2 * b) < tol || std::fabs(1 - c3 * b) < tol) {
      // 1e20 stands for an unbounded ratio; the DDF formula then comes to 4 before the cap.
      rho = 1e20;
    } else {
      const double v = (2 / md) * (1 + c1 * b) / ((1 - c2 * b) * (1 - c2 * b) * (1 - c3 * b));
      rho = v / 2 / (e * e);
    }
  }
  const double ddf = bounded(l, std::fabs(md * rho - 1) >= tol ? 4 + (md + 2) / (md * rho - 1) : 0.0);
  l->ddf = ddf;
  // Uses the DDF after bounding. The factor needs a DDF above 2, since ddf - 2 is a divisor;
  // otherwise 0 leaves F as it is.
  l->multiplier = (ddf - 2 >= tol && e >= tol) ? ddf / (e * (ddf - 2)) : 0;
  return ddf;
}

double Satterthwaite(LineRec* l) {
  const std::int32_t m = l->nRows, p = l->nCols;
  std::vector<double> g;
  if (m == 1) {
    const double v = derivativeVariance(l, l->L, g);
    // Reads L'CL from the record, so lcl must be filled before this is called.
    return l->ddf = bounded(l, v == 0 ? 0.0 : 2 * l->lcl[0] * l->lcl[0] / v);
  }
  // The eigen routine works on a copy, which keeps the record's L'CL for its other users.
  std::vector<double> a(l->lcl, l->lcl + packedSize(m)), e(m), z(static_cast<std::size_t>(m) * m),
      work(static_cast<std::size_t>(m) * std::max(9, p)), u(p);
  zeigen2(m, a.data(), e.data(), m, z.data(), work.data());
  double s = 0;
  for (std::int32_t i = 0; i < m; ++i) {
    for (std::int32_t c = 0; c < p; ++c) {
      double v = 0;
      // Row i of z is eigenvector i, so u is the combination of the rows of L whose variance is
      // e[i]; the several-row problem falls apart into single-row ones.
      for (std::int32_t r = 0; r < m; ++r) v += z[static_cast<std::size_t>(i) * m + r] * l->L[static_cast<std::size_t>(r) * p + c];
      u[c] = v;
    }
    const double v = derivativeVariance(l, u.data(), g);
    const double nu = v == 0 ? 0.0 : 2 * e[i] * e[i] / v;
    // The mean of an F with nu denominator DF is nu/(nu - 2) and exists only above 2, so smaller
    // ones add nothing to s.
    if (nu > 2) s += nu / (nu - 2);
  }
  // Picks the DDF whose F mean matches the sum: two rows with nu = 10 each give s = 2.5 and
  // 2*2.5/0.5 = 10. When s does not exceed m there is no solution and the bound yields 1.
  return l->ddf = bounded(l, s > m ? 2 * s / (s - m) : 0.0);
}

void QrvLineDdf(LineRec* l) {
  // Without the covariance-parameter input there is nothing to approximate from.
  if (!l->W || !l->derivatives || (!l->V && !l->adjustedCov && l->ddfMethod == 1)) return;
  // Both routines store the DDF themselves, so their return values are dropped; other method codes
  // leave the record's DDF alone.
  if (l->ddfMethod == 1) KenwardRoger(l);
  else if (l->ddfMethod == 2) Satterthwaite(l);
}

void Hotelling(LineRec* l) {
  const double t1 = l->multivariateK - 1.0, n = l->multivariateN;
  const double r = t1 == 0 ? 0 : l->numDf / t1, h = n - 1 - t1;
  double u, ddf;
  // With K = 3, N = 20 and numDf = 4: t1 = 2, r = 2, h = 17, so u = 2, the DDF is 36 and F is
  // multiplied by 36/20/2 = 0.9.
  if (l->multivariateMin) {
    u = std::min(t1, r);
    ddf = u * h + 2;
  } else {
    // h must exceed 2 to keep the divisor positive. Otherwise v = 0 leads to a DDF and a statistic
    // of 0.
    const double v = h > 2 ? (t1 + h) * (r + h) / ((h - 2) * (h + 1)) : 0;
    if (v > 1) {
      ddf = (l->numDf + 2) / (v - 1) + 4;
      u = (ddf - 2) / h;
    } else {
      ddf = u = 0;
    }
  }
  l->ddf = ddf;
  if (n == 0 || u == 0) {
    l->stat = 0;
    return;
  }
  // A t is the signed root of an F with one numerator DF, so it takes the root of the factor.
  l->stat *= l->tFlag ? std::sqrt(ddf / n / u) : ddf / n / u;
}

void QrvLineAts(LineRec* l) {
  const std::int32_t m = l->nRows, p = l->nCols, K = l->nCovParms;
  const double miss = missingValue();
  std::vector<double> q(packedSize(m), 0.0);
  zmxrrt(l->L, m, p, q.data());
  // The sweep in this condition does real work: it turns q from LL' into its generalized inverse,
  // used just below. The test of m comes first so that an empty set is never swept.
  if (m == 0 || sweepAll(l, q.data(), m) == 0 || !l->V) {
    l->atsP = l->atsStat = l->atsDenDf = l->atsNumDf = miss;
    return;
  }
  std::vector<double> pm(packedSize(p)), w(m), pv(static_cast<std::size_t>(p) * p);
  zmxrts(l->L, q.data(), pm.data(), m, p, w.data(), Accum::store());
  zmxss(pm.data(), l->V, pv.data(), p);
  double t = 0;
  for (std::int32_t i = 0; i < p; ++i) t += pv[static_cast<std::size_t>(i) * p + i];
  if (p <= 0 || t == 0) {
    l->atsChiSqP = l->atsP = l->atsStat = l->atsDenDf = l->atsNumDf = miss;
    return;
  }
  l->bPb = zmxq1(l->b, pm.data(), p, Stride{1});
  l->atsStat = l->bPb / t;
  double t2 = 0;
  for (std::int32_t j = 0; j < p; ++j)
    for (std::int32_t i = 0; i < p; ++i) t2 += pv[static_cast<std::size_t>(i) * p + j] * pv[static_cast<std::size_t>(j) * p + i];
  // The squared trace over the trace of the squared matrix: if PV is diagonal with 3 and 1, this
  // is 16/10 = 1.6.
  l->atsNumDf = t * t / t2;
  std::vector<double> mk(std::max(K, 1));
  for (std::int32_t k = 0; k < K; ++k) mk[k] = zmxins(pm.data(), derivative(l, k), p);
  const double s = K > 0 ? zmxq1(mk.data(), l->W, K, Stride{1}) : 0.0;
  l->atsDenDf = s == 0 ? 1.0 : 2 * t * t / s;
  const double pr = zprbf(l->atsStat, l->atsNumDf, l->atsDenDf);
  // A negative probability is treated as a failed computation and stored as missing.
  l->atsP = (isMissing(pr) || pr < 0) ? miss : pr;
  if (l->chiSqFlag) l->atsChiSqP = zpgx2(static_cast<std::int64_t>(l->atsNumDf), l->atsStat);
}

void QrvLinePrint(const LineRec* l) {
  const int previous = xpselec(0, -1);
  if (l->lb) qrvpvd("L'(b u)", l->lb, l->nRows);
  if (l->lcl) qrvpsym("L'CL", l->lcl, l->nRows);
  if (l->tFlag) {
    xps(" t = %7.3f ", l->stat);
    xps(" std = %7.3f ", l->stdErr);
    xps(" df = %7.3f ", l->ddf);
  } else {
    xps(" F = %7.3f ", l->stat);
    xps(" ndf = %7.3f ", l->numDf);
    xps(" ddf = %7.3f ", l->ddf);
  }
  xps(" p = %7.6f ", l->p);
  if (l->chiSqFlag) {
    xps(" chisq = %7.3f ", l->chiSq);
    xps(" p = %7.6f ", l->chiSqP);
  }
  xps("%n");
  // Flushed before the earlier output selection is restored.
  xpoflsh();
  xpselec(0, previous);
}

namespace {

// The procedure's own row-source callbacks, with the contracts of the shared driver's.
std::int32_t* QrvHActive(const HypRowSource* src) { return static_cast<HypRequest*>(src->request)->colFlags; }
double QrvHZeta(const HypRowSource* src) { return static_cast<HypRequest*>(src->request)->tolerance; }
std::int64_t QrvEfNumberOf(const HypEffectEntry* e, std::int32_t which) {
  return which == 1 ? e->effect->firstColumn : which == 0 ? e->effect->nColumns : 0;
}
const char* QrvEfName(const HypEffectEntry* e) { return e->effect->name; }
std::int64_t QrvModNumberOf(const HypRowSource* src, std::int32_t which) {
  return which == 1 ? src->design->nColumns : which == 0 ? src->design->nEffects : 0;
}
std::int32_t QrvModOption(const HypRowSource* src, std::int32_t option) {
  return option == 2 && src->design->flags.noIntercept ? 1 : 0;
}
std::int32_t QrvModEffCompare(const HypRowSource* src, std::int32_t i, std::int32_t j) {
  return effectContainment()(src->design, i, j);
}

// Initialized by position, so the order must follow the members of HypCallbacks.
constexpr HypCallbacks kQrvCallbacks{QrvHActive,     QrvHZeta,     QrvEfNumberOf,   QrvEfName,
                                     QrvModNumberOf, QrvModOption, QrvModEffCompare};

}  // namespace

LsmCoef Qrvzlevss(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool) {
  return zlevssWith(type, effect, request, pool, kQrvCallbacks);
}

std::int32_t Qrvzlevswp(double* a, std::int32_t k, std::int32_t n, char* flags, double* work, QrvSweepSave* save,
                        double tol) {
  zsweep(a, k, n, flags, work, tol);
  // Packed row k starts at k(k+1)/2; row 2 starts at element 3.
  double* rowK = a + packedSize(k);
  if (flags[k] == '1') {
    if (save) save->m[static_cast<std::int64_t>(k) * save->rowLength + k] = 1.0;
    return 1;
  }
  if (save && k > 0)
    for (std::int32_t i = 0; i < k; ++i) {
      // Pivots rejected earlier were zeroed, diagonal included, so this test skips them and avoids
      // a division by zero.
      const double aii = a[packedSize(i) + i];
      if (aii != 0 && rowK[i] * rowK[i] / aii > tol) save->m[static_cast<std::int64_t>(i) * save->rowLength + k] = rowK[i];
    }
  // Must follow the recording above, which still reads row k. The max and min fold column k below
  // the diagonal into the stored triangle.
  for (std::int32_t i = 0; i < n; ++i) a[packedSize(std::max(i, k)) + std::min(i, k)] = 0;
  return 0;
}

}  // namespace qrv
