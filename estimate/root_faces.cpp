#include "estimate/root_faces.h"

#include <algorithm>
#include <cmath>

#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

// A turned row keeps this part of its length on its diagonal (a correlation of 0.995): with the
// small diagonal above it, a diagonal at its floor would leave G too near singular to evaluate.
constexpr double kTurnedDiagonalShare = 0.1;
// A row taken the rest of the way onto a face keeps its diagonal this many floors off its floor,
// inside the optimizer's bounds.
constexpr double kTurnedDiagonalFloors = 2.0;

}  // namespace

std::vector<FaceTurn> faceTurns(const QrvContext* ctx, const std::vector<char>& tried) {
  std::vector<FaceTurn> out;
  const std::int16_t* held = ctx->heldFlags;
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
      for (std::int64_t j = 0; j + 1 < n; ++j) {
        const std::int64_t d = index(j, j);
        if (held[d] || !(std::fabs(ctx->theta[d]) <= kRestartRoot * parameterScale(ctx, d))) continue;
        for (std::int64_t i = j + 1; i < n; ++i) {
          const std::int64_t e = index(i, j);
          if (e < 0 || tried[e]) continue;
          double rest = 0;
          bool free = !held[e];
          for (std::int64_t k = j + 1; k <= i && free; ++k) {
            const std::int64_t c = index(i, k);
            if (c < 0) continue;
            free = !held[c];
            rest += ctx->theta[c] * ctx->theta[c];
          }
          const double own = ctx->theta[e] * ctx->theta[e];
          if (!free || !(rest > own)) continue;
          const double length = std::sqrt(own + rest);
          const std::int64_t diagonal = index(i, i);
          const double kept = std::max(kTurnedDiagonalShare * length, 2.0 * rootDiagonalFloor(ctx, diagonal));
          if (!(kept < length)) continue;
          for (const double sign : {1.0, -1.0}) {
            FaceTurn turn{e, e, sign, std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
            for (std::int64_t k = j + 1; k < i; ++k)
              if (const std::int64_t c = index(i, k); c >= 0) turn.theta[c] = 0.0;
            turn.theta[e] = sign * std::sqrt(length * length - kept * kept);
            turn.theta[diagonal] = std::copysign(kept, ctx->theta[diagonal]);
            out.push_back(std::move(turn));
          }
        }
      }
      // Rows already nearly on a face: the rest of the way, G_ii kept.
      for (std::int64_t i = 1; i < n; ++i) {
        const std::int64_t d = index(i, i);
        if (held[d] || tried[d]) continue;
        const double floor = rootDiagonalFloor(ctx, d), own = ctx->theta[d];
        double rest = 0, largest = 0;
        std::int64_t widest = -1;
        bool free = true;
        for (std::int64_t k = 0; k < i && free; ++k) {
          const std::int64_t c = index(i, k);
          if (c < 0) continue;
          free = !held[c];
          rest += ctx->theta[c] * ctx->theta[c];
          if (std::fabs(ctx->theta[c]) > largest) largest = std::fabs(ctx->theta[c]), widest = c;
        }
        const double length = std::sqrt(rest + own * own);
        if (!free || widest < 0 || !(std::fabs(own) > kSingularRootFloors * floor) ||
            !(std::fabs(own) <= kTurnedDiagonalShare * length))
          continue;
        // Nearest the face first: where G's other small diagonals leave that too near singular to
        // evaluate (a rejected point costs no factorization), a hundredth and a tenth of the way.
        for (const double kept : {kTurnedDiagonalFloors * floor, 1e-2 * std::fabs(own), 1e-1 * std::fabs(own)}) {
          if (kept < kTurnedDiagonalFloors * floor) continue;
          FaceTurn turn{d, widest, std::copysign(1.0, ctx->theta[widest]),
                        std::vector<double>(ctx->theta, ctx->theta + ctx->nCovParms)};
          const double stretch = std::sqrt((length * length - kept * kept) / rest);
          for (std::int64_t k = 0; k < i; ++k)
            if (const std::int64_t c = index(i, k); c >= 0) turn.theta[c] *= stretch;
          turn.theta[d] = std::copysign(kept, own);
          out.push_back(std::move(turn));
        }
      }
    }
  }
  return out;
}

}  // namespace qrv
