// Knot vectors of spline effects for the current BY group.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "effects/percentiles.h"
#include "effects/spline.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

double* doubles(MemPool* pool, int n) { return n > 0 ? poolArray<double>(pool, static_cast<std::size_t>(n)) : nullptr; }

struct VarRange {
  double lo, hi;
  std::string_view name;
};

VarRange rangeOf(const LevContext* d, std::int32_t var) {
  const ContVarRec& c = d->contVars[var];
  // The design keeps midpoint and half range, so the data limits are rebuilt from them and may
  // differ from the true extremes by rounding.
  return {c.midpoint - c.halfRange, c.midpoint + c.halfRange, c.var ? c.var->nameView() : std::string_view()};
}

// Interior knots per variable: 2^scale under MULTISCALE.
int interiorKnots(const EftSplineRec* s) {
  // Scale 3 gives 8 knots, and a missing scale counts as 0 and gives 1. The clamp keeps the shift
  // within a 32-bit int.
  if (s->knotMethod == kKnotMultiscale) return 1 << std::clamp(s->scale ? *s->scale : 0, 0, 30);
  return s->nKnots;
}

// The interior knots of one variable by the knot method (LIST, RANGEFRACTIONS, percentiles and
// EQUAL/MULTISCALE), at `out`. LIST first checks its range: false after 174/63.
bool interior(LevContext* d, const EftSplineRec* s, std::int32_t var, const VarRange& v, int K, SortControl* sort,
              double* out) {
  switch (s->knotMethod) {
    case kKnotList:
      // The list is sorted when the statement is parsed, so checking its two ends covers every
      // knot.
      if (K > 0 && (s->knotList[0] < v.lo || s->knotList[K - 1] > v.hi)) {
        xpmlog(174, 63, v.name);
        raiseDesignRc(d, 112);
        return false;
      }
      std::copy(s->knotList, s->knotList + K, out);
      return true;
    case kKnotRangeFractions:
      // A fraction of 0.25 on the range 10 to 20 puts the knot at 12.5.
      for (int j = 0; j < K; ++j) out[j] = v.lo + s->knotList[j] * (v.hi - v.lo);
      return true;
    case kKnotPercentiles:
      zlevPercentileKnots(sort, s, var, K, out);
      return true;
    default: {
      // K knots cut the range into K + 1 equal steps: three knots on 0 to 8 have step 2 and fall
      // at 2, 4 and 6.
      const double g = (v.hi - v.lo) / (K + 1);
      double x = v.lo;
      for (int j = 0; j < K; ++j) out[j] = x += g;
      return true;
    }
  }
}

}  // namespace

void splineBoundaries(double lo, double hi, int degree, double* loB, double* hiB) {
  double e = 1.110223024625157e-13;
  // Raises the offset until its power 2 * degree is no longer below the smallest normal double.
  // The starting value is enough up to degree 11; degree 12 is the first to raise it.
  if (degree >= 1)
    while (std::log(e) < std::log(2.225073858507202e-308) / (2.0 * degree)) e *= 100;
  // Next to a large limit the offset can vanish in rounding, so it grows tenfold until the result
  // really differs. At 1e6 this takes three increases.
  for (double step = e;; step *= 10)
    if (lo - step < lo) {
      *loB = lo - step;
      break;
    }
  for (double step = e;; step *= 10)
    if (hi + step > hi) {
      *hiB = hi + step;
      break;
    }
}

int zlevBSplineKnots(EftRec* x, LevContext* d, MemPool* pool, SortControl* sort) {
  EftSplineRec* s = x->spline;
  const int deg = s->degree;
  // Even degree 0 needs one knot on the right to close the last interval.
  const int r = std::max(deg, 1);
  s->totalKnots = 0;
  int length = 0;
  for (int v = 0; v < x->nCont; ++v) {
    const std::int32_t var = x->contPos[v];
    const VarRange range = rangeOf(d, var);
    double loB, hiB;
    splineBoundaries(range.lo, range.hi, deg, &loB, &hiB);
    double* t;
    if (s->knotMethod == kKnotListWithBoundary) {
      // The list is the whole vector; only its interior ends are checked against the data.
      length = s->nKnots;
      t = s->knotList;
      // With degree 3 and nine knots, positions 3 to 5 are interior, so t[3] and t[5] are compared
      // with the data limits.
      const int lastInterior = length - 1 - r;
      if ((deg < length && t[deg] < range.lo) || (lastInterior >= 0 && lastInterior < length && t[lastInterior] > range.hi)) {
        xpmlog(174, 91, range.name);
        raiseDesignRc(d, 112);
        return 1;
      }
    } else {
      const int K = interiorKnots(s);
      // Layout is deg left knots, K interior ones, then r right ones. Degree 3 with K = 3 gives 9
      // knots and, below, 9 - 3 + 1 = 7 columns.
      length = deg + K + r;
      t = doubles(pool, length);
      if (!interior(d, s, var, range, K, sort, t + deg)) return 1;
      const bool equal = s->knotMethod == kKnotEqual || s->knotMethod == kKnotMultiscale;
      const double g = (range.hi - range.lo) / (K + 1);
      // Left knots.
      if (deg >= 1) {
        if (!isMissing(s->knotMin) && s->knotMin < loB) {
          t[0] = s->knotMin;
          // Spaces the left knots evenly from the given minimum to the boundary. Degree 1 never
          // enters the loop, so deg - 1 is not a zero divisor.
          for (int i = 1; i < deg; ++i) t[i] = s->knotMin + i * (loB - s->knotMin) / (deg - 1);
          if (deg > 1) t[deg - 1] = loB;  // exactly, not up to rounding
        } else if (equal && !s->dataBoundary) {
          // Continues the interior spacing outwards: degree 3, lower limit 0 and step 2 give -4,
          // -2 and 0, the last then replaced by the boundary just below the data.
          for (int i = 0; i < deg; ++i) t[i] = range.lo - (deg - 1 - i) * g;
          t[deg - 1] = loB;
        } else {
          std::fill(t, t + deg, loB);
        }
      }
      // Right knots.
      double* right = t + deg + K;
      if (!isMissing(s->knotMax) && s->knotMax > hiB) {
        for (int i = 0; i + 1 < r; ++i) right[i] = hiB + i * (s->knotMax - hiB) / (deg - 1);
        right[r - 1] = s->knotMax;  // exactly, not up to rounding
      } else if (equal && !s->dataBoundary) {
        // The running value is kept apart from the array, so replacing the first right knot by the
        // boundary does not shift the ones after it. Must follow the interior placement, whose
        // last knot it starts from.
        double at = K > 0 ? t[deg + K - 1] : range.lo;
        for (int i = 0; i < r; ++i) right[i] = at += g;
        right[0] = hiB;
      } else {
        std::fill(right, right + r, hiB);
      }
    }
    s->knotCounts[v] = length;
    s->knots[v] = t;
    s->totalKnots += length;
  }
  // Uses the length left by the last variable, which holds for all of them because it depends only
  // on the options.
  s->colsPerVar = deg >= 1 ? length - deg + 1 : length;
  s->basisScratch = doubles(pool, deg + 1);
  s->bsplineScratch = doubles(pool, 2 * deg);
  x->nColumns = x->nCont * s->colsPerVar;
  return 0;
}

int zlevTPFSplineKnots(EftRec* x, LevContext* d, MemPool* pool, SortControl* sort) {
  EftSplineRec* s = x->spline;
  // Unlike the B-spline vector, this one has interior knots only and no boundary knots.
  const int K = s->nKnots;
  s->totalKnots = 0;
  for (int v = 0; v < x->nCont; ++v) {
    const std::int32_t var = x->contPos[v];
    const VarRange range = rangeOf(d, var);
    double* t = nullptr;
    if (s->knotMethod == kKnotList) {
      t = s->knotList;
      if (K > 0 && (t[0] < range.lo || t[K - 1] > range.hi)) {
        xpmlog(174, 63, range.name);
        raiseDesignRc(d, 112);
        return 1;
      }
    } else if (K > 0) {
      t = doubles(pool, K);
      // The result needs no test: only the LIST method can fail, and it is handled in the branch
      // above.
      interior(d, s, var, range, K, sort, t);
    } else if (s->knotMethod == kKnotPercentiles) {
      zlevPercentileKnots(sort, s, var, 0, nullptr);  // positions the file only
    }
    s->knotCounts[v] = K;
    s->knots[v] = t;
    s->totalKnots += K;
  }
  const int powers = s->powerColumns >= kPowersOnly ? 1 : 0;
  const int intercept = s->powerColumns == kPowersAndIntercept ? 1 : 0;
  if (s->naturalCubic) {
    // A natural cubic spline has K - 2 knot columns and at most one power column, so five knots
    // with powers and intercept give 3 + 1 + 1 = 5.
    s->colsPerVar = (K >= 3 ? K - 2 : 0) + powers + intercept;
    if (K >= 3)
      for (int v = 0; v < x->nCont; ++v)
        for (int j = 1; j < K; ++j)
          if (s->knots[v][j] == s->knots[v][j - 1]) {
            // Checked on the placed knots, so ties among percentiles are caught as well as repeats
            // in a list.
            xpmlog(174, 89);
            return 1;
          }
  } else {
    // Four knots at degree 3 with powers and intercept give 4 + 3 + 1 = 8 columns.
    s->colsPerVar = K + (powers ? s->degree : 0) + intercept;
  }
  s->basisScratch = doubles(pool, s->colsPerVar);
  x->nColumns = x->nCont * s->colsPerVar;
  return 0;
}

}  // namespace qrv
