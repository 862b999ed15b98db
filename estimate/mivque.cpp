/*
 * Evaluates single elements of structured covariance blocks from their parameter vectors, and uses
 * them to repair the starting values of the RANDOM statements in place. qrvrps walks the groups of
 * each statement; for an unstructured block it asks ridgit for a ridge, and ridgit fills the block
 * through qrvcov, reduces it to tridiagonal form once and shifts that form until its Cholesky
 * pivots pass. chodect2 offers the same pivot test to callers.
 */
#include "estimate/mivque.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "numerics/eigen.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

// Absolute, not relative to the block: one whose variances all lie below it fails the test and
// receives a ridge, however well conditioned it is.
constexpr double kPivotFloor = 1.053671212772351e-08;
// Bounds the search in ridgit: a block with NaN entries fails at every shift and would otherwise
// loop forever.
constexpr double kRidgeLimit = 8.988465674311578e307;

// Lower triangle by rows, the same slot for (i, j) and (j, i): (2, 1) and (1, 2) both give 2 * 3 /
// 2 + 1 = 4.
std::int64_t packedAt(std::int64_t i, std::int64_t j) {
  const std::int64_t hi = std::max(i, j), lo = std::min(i, j);
  return hi * (hi + 1) / 2 + lo;
}

// rho^d, 0 for a negligible rho, alternating in sign for a negative one.
double power(double rho, double d, double singular) {
  // Written as a negated comparison so that a NaN rho gives 0 too; it also keeps log away from 0.
  if (!(std::fabs(rho) > singular)) return 0;
  double v = std::exp(d * std::log(std::fabs(rho)));
  // At whole d the cosine is the sign, (-0.5)^3 = -0.125; at fractional distances it passes
  // smoothly between, about 0 at d = 0.5.
  if (rho < 0) v *= std::cos(std::numbers::pi * d);
  return v;
}

double distanceElement(const CovBlockSpec& s, const double* t, std::int64_t i, std::int64_t j) {
  const int f = s.ownVariance ? 1 : 0;
  const double scale = f ? t[0] : 1.0;
  const double* ci = s.coordinates + i * s.nCoordinates;
  const double* cj = s.coordinates + j * s.nCoordinates;
  if (s.band == 8 || s.band == 9) {
    double v = s.band == 8 ? 1.0 : 0.0;
    for (int k = 0; k < s.nCoordinates; ++k) {
      const double dk = std::fabs(ci[k] - cj[k]);
      // Equal coordinates must leave the product alone: power returns 0 for a negligible rho even
      // at exponent 0.
      if (dk == 0) continue;
      if (s.band == 8) v *= power(t[f + k], dk, s.singular);
      else v += t[f + k] * std::pow(dk, t[f + s.nCoordinates + k]);
    }
    return scale * (s.band == 8 ? v : std::exp(-v));
  }
  double d2 = 0;
  for (int k = 0; k < s.nCoordinates; ++k) d2 += (ci[k] - cj[k]) * (ci[k] - cj[k]);
  const double d = std::sqrt(d2);
  if (d == 0) return scale;
  const double rho = t[f];
  if (s.band == 1) return scale * power(rho, d, s.singular);
  // Also keeps the division below from a zero or negative range.
  if (!(rho > s.singular)) return 0;
  const double x = d / rho;
  switch (s.band) {
    case 2:
      if (x > 1) return 0;
      if (x < 1.110223024625157e-16) return 1;
      return 1 - (3 - x * x) * x / 2;
    case 3: return scale * std::exp(-x);
    case 4: return scale * std::exp(-x * x);
    case 5: return scale * std::max(1 - rho * d, 0.0);
    case 6: return scale * std::max(1 - rho * std::log(d), 0.0);
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

// Tridiagonal Cholesky pivots all above the floor.
bool tridiagonalPd(std::int64_t n, const double* d, const double* e, double* rootInv, double* mult) {
  // The caller ensures n >= 1. With d = {4, 5} and e[1] = 2 the pivots are 4 and 5 - (2 / 2)^2 =
  // 4.
  double p = d[0];
  for (std::int64_t i = 0;; ++i) {
    if (!(p > kPivotFloor)) return false;
    if (rootInv) rootInv[i] = 1 / std::sqrt(p);
    if (i + 1 == n) return true;
    const double l = e[i + 1] / std::sqrt(p);
    if (mult) mult[i + 1] = l;
    p = d[i + 1] - l * l;
  }
}

}  // namespace

std::int32_t QrvMivque() { return 0; }

double qrvcov(const CovBlockSpec& s, const double* t, std::int64_t i, std::int64_t j) {
  const std::int64_t n = s.blockOrder;
  const int f = s.ownVariance ? 1 : 0;
  const std::int64_t d = std::abs(i - j);
  const std::int64_t lo = std::min(i, j), hi = std::max(i, j);
  // A lambda because t[i] is a variance only in some codes; in others t may be too short to index
  // by row.
  auto root = [&] { return std::sqrt(std::fabs(t[i] * t[j])); };  // codes with per-row variances
  std::int32_t code = s.typeCode;
  if (s.cholAsUn && (code == 27 || (code == 14 && n == s.band))) code = 3;
  switch (code) {
    case 1: case 25: case 28: return i == j ? t[0] : 0;
    case 2: return i == j ? t[f] + (f ? t[0] : 0) : t[f];
    case 3: return (i == j || d < s.band) ? t[packedAt(i, j)] : 0;
    case 4: return i == j ? t[0] : t[0] * power(t[1], static_cast<double>(d), s.singular);
    case 5: return i == j ? t[i] : root() * power(t[n], static_cast<double>(d), s.singular);
    case 6:
      if (i == j) return f ? t[0] : 1;
      return d < s.band ? t[f - 1 + d] : 0;
    case 7: return distanceElement(s, t, i, j);
    case 13: {
      if (i == j) return f ? t[0] : 1;
      // Lag 1 bypasses power, which would return 0 rather than 1 for a negligible t[f] and lose
      // the first off-diagonal.
      const double v = t[f + 1] * (d == 1 ? 1.0 : power(t[f], static_cast<double>(d - 1), s.singular));
      return f ? t[0] * v : v;
    }
    case 14: {
      // Loadings: n rows of `band` values by rows, then n specific variances.
      double v = 0;
      for (std::int64_t k = 0; k < s.band; ++k) v += t[i * s.band + k] * t[j * s.band + k];
      return i == j ? v + t[n * s.band + i] : v;
    }
    case 15: {
      double v = 0;
      for (std::int64_t k = 0; k < s.band; ++k) v += t[k] * s.given[k][i * n + j];
      return v;
    }
    case 16: return i == j ? t[i] : (t[i] + t[j]) / 2 - t[n];
    case 17: return i == j ? t[i] : t[n] * root();
    case 18: return i == j ? t[i] : d < s.band ? root() * t[n - 1 + d] : 0;
    case 20: {
      if (i == j) return t[i];
      double v = root();
      for (std::int64_t k = lo; k < hi; ++k) v *= t[n + k];
      return v;
    }
    // The correlations follow the n variances as a strict lower triangle by rows: (2, 1) is at n +
    // 1 + 1.
    case 21: return i == j ? t[i] : d < s.band ? root() * t[n + hi * (hi - 1) / 2 + lo] : 0;
    // A Kronecker product: with n = 6 and m = 2, row 5 is level 2 of the first factor and level 1
    // of the second, whose parameters start at 3 * 4 / 2 = 6.
    case 22: case 23: case 24: {
      const std::int64_t m = s.secondOrder, ai = i / m, bi = i % m, aj = j / m, bj = j % m;
      const std::int64_t first = (n / m) * (n / m + 1) / 2;
      const double u = t[packedAt(ai, aj)];
      double v = 1;
      if (bi != bj) {
        const double db = static_cast<double>(std::abs(bi - bj));
        if (code == 22) v = power(t[first], db, s.singular);
        else if (code == 23) v = t[first];
        else v = t[first + packedAt(bi, bj)];
      } else if (code == 24) {
        v = t[first + packedAt(bi, bj)];
      }
      return u * v;
    }
    case 27: {
      double v = 0;
      // Row i of the root L is 0 beyond column i, so the sum of LL' stops at the smaller index.
      for (std::int64_t k = 0; k <= lo; ++k) v += t[packedAt(i, k)] * t[packedAt(j, k)];
      return v;
    }
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

std::int32_t chodect2(std::int64_t n, const double* d, const double* e, double* rootInv, double* mult) {
  if (n <= 0) return 0;
  return tridiagonalPd(n, d, e, rootInv, mult) ? 0 : 1;
}

double ridgit(const CovBlockSpec& spec, const double* theta, double eps, bool verbose) {
  const std::int64_t n = spec.blockOrder;
  if (n <= 0) return 0;
  std::vector<double> a(static_cast<std::size_t>(n * (n + 1) / 2 + 4 * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) a[packedAt(i, j)] = qrvcov(spec, theta, i, j);
  double* work = a.data() + n * (n + 1) / 2;
  // One reduction serves every trial: adding k to the tridiagonal's diagonal is the same as adding
  // it to the block's, since the transformation is orthogonal.
  ztred3(static_cast<Count32>(n), a.data(), work);
  double* d = work;
  const double* e = work + n;
  if (tridiagonalPd(n, d, e, nullptr, nullptr)) return 0;
  double k = eps / 4, sum = 0;
  do {
    // Shifts accumulate in d. For a 1 x 1 block at 0 with eps 1e-8, the first leaves 1e-8, under
    // the floor, the second 5e-8, which passes; the ridge is 1.05 * 5e-8 = 5.25e-8.
    k *= 4;
    for (std::int64_t i = 0; i < n; ++i) d[i] += k;
    sum += k;
  } while (!tridiagonalPd(n, d, e, nullptr, nullptr) && k < kRidgeLimit);
  const double ridge = 1.05 * sum;
  if (verbose) xpslog("%nRidge value is %12.85f%n", ridge);
  return ridge;
}

std::int32_t qrvrps(QrvContext* ctx) {
  std::int32_t visited = 0;
  for (std::int32_t r = 0; r < ctx->nRandom; ++r, ++visited) {
    RandomSpec& spec = ctx->randomSpecs[r];
    for (std::int64_t g = 0; g < spec.groupCount; ++g) {
      double* t = spec.parmValues + g * spec.blockParmCount;
      switch (spec.type) {
        case kCovVC:
          for (std::int64_t k = 0; k < spec.blockParmCount; ++k)
            if (t[k] < ctx->singRes) t[k] = 0;
          break;
        case kCovCS:
          // Without its variance the covariance cannot stand, so both go to 0 together.
          if (t[0] < ctx->singRes) t[0] = t[1] = 0;
          break;
        case kCovUN: {
          CovBlockSpec block;
          block.typeCode = kCovUN;
          block.blockOrder = spec.blockOrder;
          block.band = spec.band;
          block.singular = ctx->singular;
          const double ridge = ridgit(block, t, 1e-08, ctx->ridgeTrace == 3);
          // Only the diagonal slots change; the covariances keep their starting values.
          if (ridge != 0)
            for (std::int64_t i = 0; i < spec.blockOrder; ++i) t[packedAt(i, i)] += ridge;
          break;
        }
        default: break;
      }
    }
  }
  return visited;
}

}  // namespace qrv
