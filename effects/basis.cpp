// Basis and term values of constructed effects, and the guarded power they use.
#include "effects/basis.h"

#include <algorithm>
#include <cmath>

#include "numerics/qr_bspline.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

constexpr double kTwo53 = 9007199254740992.0;

double fail(std::int32_t* status, std::int32_t code) {
  *status = code;
  return missingValue();
}

// Powers of a truncated-power knot: the degree, one less for each repeat of the knot before.
template <class F>
void forKnotPowers(const double* t, int n, int degree, F&& f) {
  int power = degree;
  for (int j = 0; j < n; ++j) {
    // Equal knots must be adjacent for the repeat to be seen. Knots 1, 1, 1, 4 with degree 3 get
    // the powers 3, 2, 1, 3, and the power never drops below 0.
    power = (j > 0 && t[j] == t[j - 1]) ? std::max(power - 1, 0) : degree;
    f(j, power);
  }
}

}  // namespace

// Settles the exact and invalid cases first, then bounds the size of the result through its
// logarithm, so that neither the multiplication loop nor pow runs on a result out of range.
double zpower(std::int32_t* status, double b, double p) {
  *status = 0;
  if (p > 0) {
    if (b == 0) return 0.0;
    if (p == 1) return b;
  } else {
    if (b == 0) return fail(status, 3);
    if (p == 0) return 1.0;
  }
  const double q = std::fabs(p);
  bool whole;
  if (b < 0) {
    // From 2^53 on, a negative base is refused even though such a double is whole.
    if (q >= kTwo53 || q != std::floor(q)) return fail(status, 2);
    whole = true;
    if (b == -1) return std::fmod(q, 2.0) == 1.0 ? -1.0 : 1.0;
  } else {
    if (b == 1) return 1.0;
    whole = q < kTwo53 && q == std::floor(q);
  }
  const bool odd = whole && std::fmod(q, 2.0) == 1.0;
  const double a = std::fabs(b);
  // The base is not 0, 1 or -1 here, so a huge power either grows past the range or shrinks to 0:
  // it grows when a > 1 with p > 0, or a < 1 with p < 0.
  if (q >= 1.3407807929943e154) {
    if ((a > 1) != (p > 0)) return 0.0;
    return fail(status, 1);
  }
  const double c = std::log(a) * (1.0000000000000007 * p);
  if (c >= 709.782712893384) return fail(status, 1);
  if (c <= -708.3964185) return 0.0;
  double e;
  if (whole && std::fabs(c) < 72.0873067782343) {
    e = 1.0;
    double square = a;
    // Squares the base once per bit of q and multiplies in the set bits: q = 5 (binary 101) gives
    // a * a^4. A negative p is inverted afterwards.
    for (auto bits = static_cast<std::uint64_t>(q); bits != 0; bits >>= 1) {
      if (bits & 1u) e *= square;
      square *= square;
    }
    if (p <= 0) e = 1.0 / e;
  } else {
    e = std::pow(a, p);
  }
  return (b < 0 && odd) ? -e : e;
}

void GetBSplineVals(EftSplineRec* s, int v, double* out, double x) {
  const int d = s->degree;
  std::int32_t left = d;
  double* dr = s->bsplineScratch;
  zmaopb(d, s->knotCounts[v], &left, s->knots[v], s->basisScratch, dr, x, dr ? dr + d : nullptr);
  // The d + 1 values end at column `left`, which zmaopb sets: with d = 3 and left = 5 they fill
  // columns 2 to 5.
  for (int i = 0; i <= d; ++i) out[left - d + i] = s->basisScratch[i];
}

// Writes the power columns first, then one column per knot from c on. Degree 3 with intercept and
// powers gives 1, x, x^2, x^3, and the first knot lands in column 4.
void GetTPFSplineVals(EftSplineRec* s, int v, double* out, double x) {
  const int d = s->degree;
  int c = 0;
  if (s->powerColumns == kPowersAndIntercept) out[c++] = 1.0;
  if (s->powerColumns >= kPowersOnly && d >= 1) {
    double power = 1.0;
    for (int k = 1; k <= d; ++k) out[c++] = power *= x;
  }
  const double* t = s->knots[v];
  forKnotPowers(t, s->knotCounts[v], d, [&](int j, int p) {
    std::int32_t status = 0;
    // The strict test keeps a zero base away from zpower, which would reject it for power 0; at
    // the knot itself the column is 0.
    out[c + j] = x - t[j] > 0 ? zpower(&status, x - t[j], p) : 0.0;
  });
}

void GetTPFSplineNaturalCubicVals(EftSplineRec* s, int v, double* out, double x) {
  int c = 0;
  if (s->powerColumns == kPowersAndIntercept) out[c++] = 1.0;
  if (s->powerColumns >= kPowersOnly) out[c++] = x;
  const int K = s->knotCounts[v];
  if (K < 3) return;
  const double* t = s->knots[v];
  const double tK = t[K - 1], tK1 = t[K - 2];
  const double P = x > tK ? (x - tK) * (x - tK) * (x - tK) : 0.0;
  const double Q = x > tK1 ? (x - tK1) * (x - tK1) * (x - tK1) : 0.0;
  const double A = (Q - P) / (tK - tK1);
  forKnotPowers(t, K - 2, 3, [&](int j, int p) {
    std::int32_t status = 0;
    const double T = x > t[j] ? zpower(&status, x - t[j], p) : 0.0;
    // With distinct knots, the cubic and quadratic parts cancel beyond the last knot, which leaves
    // the column linear there. K knots give K - 2 such columns, so fewer than 3 knots give none.
    out[c + j] = (T - P) / (tK - t[j]) - A;
  });
}

// The first n outputs are the standardized variables; a missing value skips standardization and
// makes each product it enters missing.
void GetPolyVals(EftPolyRec* p, int n, const std::int32_t* vars, const double* values, double* out) {
  double* z = p->stdValues ? p->stdValues : out;
  for (int k = 0; k < n; ++k) {
    double x = values[vars[k]];
    if (!isMissing(x)) {
      switch (p->standardize) {
        case kStdCenter: x -= p->centers[k]; break;
        case kStdScale: x /= p->scales[k]; break;
        case kStdCenterScale: x = (x - p->centers[k]) / p->scales[k]; break;
        default: break;
      }
    }
    z[k] = x;
  }
  if (z != out)
    for (int k = 0; k < n; ++k) out[k] = z[k];
  int next = n;
  for (int d = 2; d <= p->degree; ++d) {
    for (int k = 0; k < n; ++k) {
      const double zk = out[k];
      // Terms of degree d multiply variable k by a range of terms of degree d - 1, already in
      // `out`. For n = 2, first factors 0 and 1 with end 2 give x0*x0, x0*x1, x1*x1, each product
      // once.
      for (int j = p->firstFactors[(d - 2) * n + k]; j < p->degreeEnds[d - 1]; ++j)
        out[next++] = (isMissing(zk) || isMissing(out[j])) ? missingValue() : zk * out[j];
    }
  }
}

}  // namespace qrv
