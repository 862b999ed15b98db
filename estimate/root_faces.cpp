#include "estimate/root_faces.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "estimate/gradient.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "mme/ginverse.h"
#include "numerics/eigen.h"
#include "numerics/qr_bspline.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

// G = L L' of a block of stored root entries, packed by rows as the block's parameters are.
std::vector<double> blockG(const double* theta, std::int64_t n) {
  std::vector<double> g(static_cast<std::size_t>(packedSize(n)));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double sum = 0;
      for (std::int64_t k = 0; k <= j; ++k) sum += theta[packedRow(i) + k] * theta[packedRow(j) + k];
      g[packedRow(i) + j] = sum;
    }
  return g;
}

// The root of packed a with a positive diagonal; empty where a is not positive definite.
std::vector<double> positiveRoot(std::vector<double> a, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k)
    if (!(zchol(static_cast<std::int32_t>(k), a.data(), 0.0) > 0)) return std::vector<double>();
  return a;
}

// Whether a block's every entry is a free, stored root entry of G = L L'.
bool wholeFreeRoot(const QrvContext* ctx, const RandomSpec& r, std::int64_t base) {
  if (r.rootAsRead || r.blockParmCount != packedSize(r.blockOrder) || base + r.blockParmCount > ctx->nOptimized) return false;
  for (std::int64_t k = 0; k < r.blockParmCount; ++k)
    if (ctx->heldFlags[base + k]) return false;
  return true;
}

// An effect whose variance given the others' is a small part of its own lies near the face where
// it is wholly theirs, and -2 l_R can fall along that way with every other entry of G kept. Only
// its variance moves, but on the root every entry of its row and of the rows below it turns: a
// curved valley to the optimizer, and no turn of one row. Such an effect's conditional variance
// is tried shrunk by the squares of kTurnedShrinks, each a turn on its own (key: its diagonal).
// Only blocks whose every entry is a free, stored root entry of G = L L'.
void conditionalTurns(const QrvContext* ctx, const RandomSpec& r, std::int64_t base, const std::vector<char>& tried,
                      std::vector<FaceTurn>& out) {
  const std::int64_t n = r.blockOrder;
  if (!wholeFreeRoot(ctx, r, base)) return;
  const std::vector<double> g = blockG(ctx->theta + base, n);
  const auto entry = [&](std::int64_t i, std::int64_t j) { return g[packedRow(std::max(i, j)) + std::min(i, j)]; };
  const auto root = [n](std::vector<double> a) { return positiveRoot(std::move(a), n); };
  std::vector<double> inverse = root(g);
  std::int64_t rank = 0;
  if (inverse.empty()) return;
  QrvGinverse3(inverse.data(), n, nullptr, &rank, 0, kPackLowerByRows, 0.0);
  if (rank < n) return;
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t d = base + packedDiag(j);
    const double conditional = 1.0 / inverse[packedDiag(j)];  // its variance given the others
    if (tried[d] || !(conditional <= kNearFaceShare * kNearFaceShare * entry(j, j))) continue;
    // The entry that names it: its largest correlation.
    std::int64_t partner = -1;
    double largest = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double c = std::fabs(entry(i, j)) / std::sqrt(entry(i, i) * entry(j, j));
      if (i != j && c > largest) largest = c, partner = i;
    }
    if (partner < 0) continue;
    for (const double shrink : kTurnedShrinks) {
      if (shrink >= 1) continue;
      std::vector<double> moved = g;
      moved[packedDiag(j)] -= (1 - shrink * shrink) * conditional;
      const std::vector<double> turned = root(std::move(moved));
      if (turned.empty()) continue;
      FaceTurn turn{d, base + packedRow(std::max(j, partner)) + std::min(j, partner), std::copysign(1.0, entry(partner, j)),
                    -1, true, std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
      std::copy(turned.begin(), turned.end(), turn.theta.begin() + base);
      out.push_back(std::move(turn));
    }
  }
}

// The root of packed positive semidefinite a, with a zero diagonal (and the column below it) where
// the pivot is at most kSemidefinitePivot of the largest diagonal.
std::vector<double> semidefiniteRoot(std::vector<double> a, std::int64_t n) {
  double largest = 0;
  for (std::int64_t k = 0; k < n; ++k) largest = std::max(largest, a[packedDiag(k)]);
  for (std::int64_t k = 0; k < n; ++k) zchol(static_cast<std::int32_t>(k), a.data(), kSemidefinitePivot * largest);
  return a;
}

// The nearest positive semidefinite matrix to packed symmetric g: its negative eigenvalues taken
// to 0. Empty where the eigen decomposition fails.
std::vector<double> onCone(std::vector<double> g, std::int64_t n) {
  std::vector<double> a = g, w(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n * n)),
      work(static_cast<std::size_t>(9 * n + 9));
  if (zeigen2(static_cast<std::int32_t>(n), a.data(), w.data(), static_cast<std::int32_t>(n), z.data(), work.data()) > 0)
    return std::vector<double>();
  if (w[n - 1] >= 0) return g;
  std::fill(g.begin(), g.end(), 0.0);
  for (std::int64_t e = 0; e < n; ++e) {
    if (!(w[e] > 0)) continue;
    const double* u = z.data() + e * n;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) g[packedRow(i) + j] += w[e] * u[i] * u[j];
  }
  return g;
}

// Symmetric n x n from packed lower by rows.
std::vector<double> unpacked(const std::vector<double>& p, std::int64_t n) {
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = p[packedRow(i) + j];
  return a;
}

// Calls f(r, group, base) for every GROUP block of a UN or CHOL statement of two or more columns
// whose every entry is a free, stored root entry.
template <typename F>
void forEachWholeRoot(const QrvContext* ctx, const F& f) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if ((r.type != kCovUN && r.type != kCovCHOL) || r.blockOrder < 2) continue;
    for (std::int64_t grp = 0; grp < r.groupCount; ++grp) {
      const std::int64_t base = r.firstParm + grp * r.blockParmCount;
      if (wholeFreeRoot(ctx, r, base)) f(r, grp, base);
    }
  }
}

// S = d(-2 l_R)/dG of a GROUP block, n x n, from the equations as they stand; empty where the
// gradient fails.
std::vector<double> gradientInG(QrvContext* ctx, const RandomSpec& r, std::int64_t group) {
  const std::int64_t n = r.blockOrder;
  std::vector<double> packed(static_cast<std::size_t>(packedSize(n)));
  double traceSum = 0, quadSum = 0;
  if (QrvGGradientUn(ctx, r, group, packed.data(), &traceSum, &quadSum) != 0) return std::vector<double>();
  // Off-diagonal entries of the gradient stand for both G_ij and G_ji.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < i; ++j) packed[packedRow(i) + j] *= 0.5;
  return unpacked(packed, n);
}

// A block near a face in its own scale (root_faces.h): G~, its eigenvalues w (descending) and
// eigenvectors z (by rows), S~ (n x n), and D's root by column. False where the block is not
// near a face; `failed` where S or a decomposition is not finite.
struct ScaledBlock {
  std::int64_t n = 0;
  std::vector<double> g, w, z, s, scale;
};
bool scaledBlock(QrvContext* ctx, const RandomSpec& r, std::int64_t grp, std::int64_t base, ScaledBlock& b, bool& failed) {
  const std::int64_t n = b.n = r.blockOrder;
  b.scale.resize(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) b.scale[j] = parameterScale(ctx, base + packedDiag(j));
  b.g = blockG(ctx->theta + base, n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) b.g[packedRow(i) + j] /= b.scale[i] * b.scale[j];
  if (!std::all_of(b.g.begin(), b.g.end(), [](double v) { return std::isfinite(v); })) return failed = true, false;
  std::vector<double> a = b.g, work(static_cast<std::size_t>(9 * n + 9));
  b.w.resize(static_cast<std::size_t>(n));
  b.z.resize(static_cast<std::size_t>(n * n));
  if (zeigen2(static_cast<std::int32_t>(n), a.data(), b.w.data(), static_cast<std::int32_t>(n), b.z.data(), work.data()) > 0 ||
      !std::all_of(b.w.begin(), b.w.end(), [](double v) { return std::isfinite(v); }))
    return failed = true, false;
  if (!(b.w[0] > 0) || b.w[n - 1] > kNearFaceShare * kNearFaceShare * b.w[0]) return false;
  b.s = gradientInG(ctx, r, grp);
  if (b.s.empty() || !std::all_of(b.s.begin(), b.s.end(), [](double v) { return std::isfinite(v); }))
    return failed = true, false;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) b.s[i * n + j] *= b.scale[i] * b.scale[j];
  return true;
}

// theta with the block at `base` the root of G~ = packed g (scale: D's root by column): the root
// of G~ semidefinite, each row then times its column's scale, each column's diagonal with the sign
// it has in theta (L with a column negated gives the same G).
std::vector<double> rootedAt(std::vector<double> theta, std::int64_t base, std::int64_t n, std::vector<double> g,
                             const std::vector<double>& scale) {
  const std::vector<double> root = semidefiniteRoot(std::move(g), n);
  for (std::int64_t j = 0; j < n; ++j) {
    const double sign = theta[base + packedDiag(j)] < 0 ? -1.0 : 1.0;
    for (std::int64_t i = j; i < n; ++i) theta[base + packedRow(i) + j] = sign * root[packedRow(i) + j] * scale[i];
  }
  return theta;
}

// Steps along the range (judgeInG) of a block near a face.
void rangeSteps(const QrvContext* ctx, std::int64_t base, const ScaledBlock& b, double tolerance, std::vector<FaceTurn>& out) {
  const std::int64_t n = b.n;
  const std::vector<double> gm = unpacked(b.g, n);
  const std::vector<double>& sm = b.s;
  std::vector<double> d(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t k = 0; k < n; ++k) d[i * n + j] -= 0.5 * (sm[i * n + k] * gm[k * n + j] + gm[i * n + k] * sm[k * n + j]);
  double rate = 0, dNorm = 0, gNorm = 0;  // -2 l_R falls by t tr(S G S) = -t tr(S D) at first order
  for (std::int64_t e = 0; e < n * n; ++e) rate -= sm[e] * d[e], dNorm += d[e] * d[e], gNorm += gm[e] * gm[e];
  if (!(dNorm > 0) || !(gNorm > 0)) return;
  std::int64_t lean = 0;
  for (std::int64_t j = 1; j < n; ++j)
    if (std::fabs(d[j * n + j]) > std::fabs(d[lean * n + lean])) lean = j;
  double t = std::sqrt(gNorm / dNorm);
  for (int k = 0; k < kRangeHalvings && rate * t > tolerance; ++k, t *= 0.5) {
    std::vector<double> moved = b.g;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) moved[packedRow(i) + j] += t * d[i * n + j];
    moved = onCone(std::move(moved), n);
    if (moved.empty()) continue;
    out.push_back(FaceTurn{base + packedDiag(lean), base + packedDiag(lean), 1.0, -1, false,
                           rootedAt(std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms), base, n, std::move(moved), b.scale)});
  }
}

// Steps the rest of the way onto the face. Where G~ has near-null eigenvalues lambda that are not
// 0 and S~ is positive on their eigenvectors v, -2 l_R falls at first order by lambda v'S~v as
// each is taken to 0; in the root's coordinates that way is a curved valley along which the
// optimizer creeps a few 1e-6 a run, and the root's Newton model sees little of it (a 4-column
// CHOL certified 4.6e-5 above its optimum, the third eigenvalue 3.3e-3 of G~'s largest 8.6 where
// the optimum has it near 0). G~ less s lambda v v' over those, s halving while the fall it
// promises exceeds `tolerance`; the first step stops short of the face by what leaves half the
// tolerance to fall, so that a run from it can still see its way off the face where the optimum
// lies just off it (on the face, the root is blind to that way).
void ontoFaceSteps(const QrvContext* ctx, std::int64_t base, const ScaledBlock& b, double tolerance, std::vector<FaceTurn>& out) {
  const std::int64_t n = b.n;
  std::vector<double> removed(static_cast<std::size_t>(packedSize(n)), 0.0);
  double fall = 0;
  for (std::int64_t k = 1; k < n; ++k) {
    if (!(b.w[k] <= kNearFaceShare * kNearFaceShare * b.w[0]) || !(b.w[k] > 0)) continue;
    const double* v = b.z.data() + k * n;
    double rate = 0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) rate += v[i] * b.s[i * n + j] * v[j];
    if (!(rate > 0)) continue;
    fall += rate * b.w[k];
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) removed[packedRow(i) + j] += b.w[k] * v[i] * v[j];
  }
  if (!(fall > tolerance)) return;
  std::int64_t lean = 0;
  for (std::int64_t j = 1; j < n; ++j)
    if (removed[packedDiag(j)] > removed[packedDiag(lean)]) lean = j;
  for (double s = 1 - 0.5 * tolerance / fall; s * fall > tolerance; s *= 0.5) {
    std::vector<double> moved = b.g;
    for (std::size_t e = 0; e < moved.size(); ++e) moved[e] -= s * removed[e];
    moved = onCone(std::move(moved), n);
    if (moved.empty()) continue;
    out.push_back(FaceTurn{base + packedDiag(lean), base + packedDiag(lean), 1.0, -1, false,
                           rootedAt(std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms), base, n, std::move(moved), b.scale),
                           s * fall});
  }
}

}  // namespace

bool judgeInG(QrvContext* ctx, double tolerance, std::vector<ConeDescent>& descents, std::vector<FaceTurn>& steps) {
  bool failed = false;
  forEachWholeRoot(ctx, [&](const RandomSpec& r, std::int64_t grp, std::int64_t base) {
    ScaledBlock b;
    if (failed || !scaledBlock(ctx, r, grp, base, b, failed)) return;
    ontoFaceSteps(ctx, base, b, tolerance, steps);
    rangeSteps(ctx, base, b, tolerance, steps);
    const std::int64_t n = b.n;
    std::vector<const double*> null;
    for (std::int64_t k = 1; k < n; ++k)
      if (b.w[k] <= kNearFaceShare * kNearFaceShare * b.w[0]) null.push_back(b.z.data() + k * n);
    const std::int64_t m = static_cast<std::int64_t>(null.size());
    // U'S~U over the near-null eigenvectors U, and its least eigenvalue's vector.
    std::vector<double> sn(static_cast<std::size_t>(packedSize(m))), wn(static_cast<std::size_t>(m)),
        zn(static_cast<std::size_t>(m * m)), work(static_cast<std::size_t>(9 * m + 9));
    for (std::int64_t a = 0; a < m; ++a)
      for (std::int64_t c = 0; c <= a; ++c) {
        double v = 0;
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j < n; ++j) v += null[a][i] * b.s[i * n + j] * null[c][j];
        sn[packedRow(a) + c] = v;
      }
    if (zeigen2(static_cast<std::int32_t>(m), sn.data(), wn.data(), static_cast<std::int32_t>(m), zn.data(), work.data()) > 0 ||
        !std::all_of(wn.begin(), wn.end(), [](double v) { return std::isfinite(v); })) {
      failed = true;
      return;
    }
    if (!(wn[m - 1] < 0)) return;
    ConeDescent d;
    d.base = base, d.n = n, d.rate = -wn[m - 1];
    d.u.assign(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t a = 0; a < m; ++a)
      for (std::int64_t i = 0; i < n; ++i) d.u[i] += zn[(m - 1) * m + a] * null[a][i];
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) d.nearness += d.u[i] * b.g[packedRow(std::max(i, j)) + std::min(i, j)] * d.u[j];
    d.nearness = std::max(d.nearness, 0.0);
    // A root diagonal at its floor leaves G~ an eigenvalue of about the floor's square.
    for (std::int64_t j = 0; j < n; ++j) {
      const double floor = rootDiagonalBound(ctx, base + packedDiag(j)) / b.scale[j];
      d.floor = std::max(d.floor, floor * floor);
    }
    d.g = std::move(b.g);
    d.scale = std::move(b.scale);
    d.theta.assign(ctx->theta, ctx->theta + ctx->nCovParms);
    descents.push_back(std::move(d));
  });
  std::sort(descents.begin(), descents.end(), [](const ConeDescent& a, const ConeDescent& b) { return a.rate > b.rate; });
  return !failed;
}

std::vector<double> alongDescent(const ConeDescent& d, double t) {
  std::vector<double> moved = d.g;
  for (std::int64_t i = 0; i < d.n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) moved[packedRow(i) + j] += t * d.u[i] * d.u[j];
  return rootedAt(d.theta, d.base, d.n, std::move(moved), d.scale);
}

std::vector<FaceTurn> cornerSteps(QrvContext* ctx, double tolerance) {
  std::vector<FaceTurn> out;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if ((r.type != kCovAR && r.type != kCovUC) || r.blockParmCount != 2 || r.blockOrder < 2) continue;
    const std::int64_t n = r.blockOrder;
    for (std::int64_t grp = 0; grp < r.groupCount; ++grp) {
      const std::int64_t v = r.firstParm + grp * 2, c = v + 1;
      if (c >= ctx->nOptimized || ctx->heldFlags[v] || ctx->heldFlags[c]) continue;
      const double scale = parameterScale(ctx, v);
      double lower = 0, upper = 0;
      if (!(ctx->theta[v] <= kSingularRootFloors * ctx->singRes * scale) || !correlationBounds(ctx, c, &lower, &upper))
        continue;
      const std::vector<double> sm = gradientInG(ctx, r, grp);
      if (sm.empty()) continue;
      // tr(S A(rho)), A the block at unit variance: AR(1) rho^|i-j|, UC rho off the diagonal.
      const auto slope = [&](double rho) {
        double x = 0;
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j < n; ++j)
            x += sm[i * n + j] * (i == j ? 1.0 : r.type == kCovUC ? rho : std::pow(rho, static_cast<double>(std::abs(i - j))));
        return x;
      };
      double best = lower, least = slope(lower);
      for (int k = 1; k <= kCornerPoints; ++k) {
        const double rho = lower + (upper - lower) * k / kCornerPoints;
        if (const double x = slope(rho); x < least) least = x, best = rho;
      }
      // -2 l_R falls by t (-least) at first order along G = t A(best).
      double t = kConeStep * scale;
      for (int h = 0; h < kRangeHalvings && -least * t > tolerance && t > ctx->theta[v]; ++h, t *= 0.5) {
        FaceTurn turn{v, c, 1.0, -1, false, std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
        turn.theta[v] = t;
        turn.theta[c] = best;
        out.push_back(std::move(turn));
      }
    }
  }
  return out;
}

std::vector<FaceTurn> faceTurns(const QrvContext* ctx, const std::vector<char>& tried) {
  std::vector<FaceTurn> out;
  const std::int16_t* held = ctx->heldFlags;
  std::int32_t group = 0;
  // Turns of one row nearest the face first, `set` giving the row `kept` on its diagonal.
  const auto ladder = [&](std::int64_t key, std::int64_t entry, double sign, std::int64_t diagonal, double length,
                          const auto& set) {
    const double floor = rootDiagonalFloor(ctx, diagonal);
    const double kept[3] = {kKeptFloors * floor, kKeptShares[0] * length, kKeptShares[1] * length};
    ++group;
    for (const double k : kept) {
      if (k < kKeptFloors * floor || !(k < length)) continue;
      FaceTurn turn{key, entry, sign, group, false, std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
      set(turn.theta, k);
      out.push_back(std::move(turn));
    }
  };
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if ((r.type != kCovUN && r.type != kCovCHOL) || r.blockOrder < 2 || r.blockParmCount < 1) continue;
    const std::int64_t n = r.blockOrder;
    std::vector<std::int64_t> at(static_cast<std::size_t>(n * n), -1);  // (i, j) -> place in the block
    forEachRootEntry(n, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t k) { at[i * n + j] = k; });
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      const std::int64_t base = r.firstParm + g * r.blockParmCount;
      if (base + r.blockParmCount > ctx->nOptimized) continue;
      const auto index = [&](std::int64_t i, std::int64_t j) { return at[i * n + j] < 0 ? -1 : base + at[i * n + j]; };
      const auto value = [&](std::int64_t i, std::int64_t j) {
        return index(i, j) < 0 ? 0.0 : ctx->theta[index(i, j)];
      };
      const auto rowFree = [&](std::int64_t i) {
        for (std::int64_t k = 0; k <= i; ++k)
          if (index(i, k) >= 0 && held[index(i, k)]) return false;
        return true;
      };
      // Rows below a small diagonal j turned into column j, with either sign. Along that face
      // -2 l_R is about quadratic in L_jj with its minimum often well below where the run
      // stalled, so L_jj is also tried halved, down to a sixteenth of itself.
      for (std::int64_t j = 0; j + 1 < n; ++j) {
        const std::int64_t d = index(j, j);
        if (held[d] || !(std::fabs(ctx->theta[d]) <= kRestartRoot * parameterScale(ctx, d))) continue;
        for (std::int64_t i = j + 1; i < n; ++i) {
          const std::int64_t e = index(i, j), diagonal = index(i, i);
          if (e < 0 || tried[e] || !rowFree(i)) continue;
          double rest = 0;
          for (std::int64_t k = j + 1; k <= i; ++k) rest += value(i, k) * value(i, k);
          const double own = value(i, j) * value(i, j), length = std::sqrt(own + rest);
          const double kept = std::max(kTurnedShare * length, kKeptFloors * rootDiagonalFloor(ctx, diagonal));
          if (!(rest > own) || !(kept < length)) continue;
          for (const double sign : {1.0, -1.0}) {
            for (const double shrink : kTurnedShrinks) {
              const double small = ctx->theta[d] * shrink;
              if (shrink < 1 && std::fabs(small) < kKeptFloors * rootDiagonalFloor(ctx, d)) break;
              FaceTurn turn{e, e, sign, -1, false, std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
              for (std::int64_t k = j + 1; k < i; ++k)
                if (const std::int64_t c = index(i, k); c >= 0) turn.theta[c] = 0.0;
              turn.theta[e] = sign * std::sqrt(length * length - kept * kept);
              turn.theta[diagonal] = std::copysign(kept, value(i, i));
              turn.theta[d] = small;
              out.push_back(std::move(turn));
            }
          }
        }
      }
      // Rows already nearly on a face: the rest of the way.
      for (std::int64_t i = 1; i < n; ++i) {
        const std::int64_t d = index(i, i);
        if (held[d] || tried[d] || !rowFree(i)) continue;
        const double own = value(i, i);
        double rest = 0, largest = 0;
        std::int64_t widest = -1;
        for (std::int64_t k = 0; k < i; ++k) {
          rest += value(i, k) * value(i, k);
          if (std::fabs(value(i, k)) > largest) largest = std::fabs(value(i, k)), widest = index(i, k);
        }
        const double length = std::sqrt(rest + own * own);
        if (widest < 0 || !(std::fabs(own) > kSingularRootFloors * rootDiagonalFloor(ctx, d)) ||
            !(std::fabs(own) <= kNearFaceShare * length))
          continue;
        ladder(d, widest, std::copysign(1.0, ctx->theta[widest]), d, std::fabs(own),
               [&](std::vector<double>& theta, double kept) {
                 const double stretch = std::sqrt((length * length - kept * kept) / rest);
                 for (std::int64_t k = 0; k < i; ++k)
                   if (const std::int64_t c = index(i, k); c >= 0) theta[c] *= stretch;
                 theta[d] = std::copysign(kept, own);
               });
      }
      conditionalTurns(ctx, r, base, tried, out);
    }
  }
  return out;
}

}  // namespace qrv
