#include "mme/fixed_residuals.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "estimate/working_scale.h"
#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "mme/equations_internal.h"
#include "mme/fixed_schur.h"
#include "mme/solve.h"
#include "mme/spanned_effects.h"
#include "mme/util_rows.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// One column whose residual on the fixed effects a pass forms: its coefficients b, and the sums
// of the pass over the used rows (weight w): r'Wr, X'Wr and the rounding of r.
struct Residual {
  std::vector<double> b;
  std::vector<double> xr;
  long double rr = 0, rounding = 0, zz = 0;
  std::int64_t stored = 0;  // rows where the column is not 0
  bool solved = false;

  explicit Residual(std::int64_t p) : b(static_cast<std::size_t>(p)), xr(static_cast<std::size_t>(p)) {}

  void add(const std::int64_t* index, const double* value, std::int64_t fixed, double z, double w) {
    double fitted = 0, size = std::fabs(z);
    for (std::int64_t j = 0; j < fixed; ++j) {
      const double term = value[j] * b[static_cast<std::size_t>(index[j])];
      fitted += term;
      size += std::fabs(term);
    }
    const double r = z - fitted;
    if (z != 0.0) ++stored;
    zz += static_cast<long double>(w) * z * z;
    rr += static_cast<long double>(w) * r * r;
    rounding += static_cast<long double>(w) * size * size;
    for (std::int64_t j = 0; j < fixed; ++j) xr[static_cast<std::size_t>(index[j])] += w * value[j] * r;
  }

  // The refined residual sum r'Wr - d'X'Wr, d = (X'WX)^- X'Wr (b moves by d); NaN where the factor
  // cannot solve.
  double refine(MatrixObject& xx) {
    std::vector<double> d(b.size());
    if (xx.solve(xr.data(), d.data(), 1) != 0) return NAN;
    long double taken = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      taken += static_cast<long double>(d[j]) * xr[j];
      b[j] += d[j];
    }
    return static_cast<double>(rr - taken);
  }

  // Whether a residual sum (refined) is nothing but the rounding that formed it.
  bool onlyRounding(double sum) const {
    const double limit = kResidualRoundings * DBL_EPSILON;
    return !(sum > limit * limit * static_cast<double>(rounding));
  }
};

// The response's residual: y'Wy about the fixed-effects fit b0, summed exactly from the data once
// b0 is the fit's origin (ResponseShift::fitted).
double workAboutFixedFit(QrvContext* ctx, const std::vector<double>& b) {
  const std::int64_t p = ctx->nFixedColumns;
  ResponseShift& shift = ctx->yShift;
  shift.fitted = poolArray<double>(ctx->byPool, static_cast<std::size_t>(p), 0x3006 | kPoolNoFail);
  std::copy(b.begin(), b.end(), shift.fitted);
  // b0 is of the columns as the fit takes them; the rows' fixed entries take it as read.
  qrvUserFixedVector(ctx, shift.fitted);
  const bool weighted = ctx->hasWeight != 0;
  long double yy = 0;
  UtilRowReader reader(rewindUtData(ctx), ctx->nUtilRows, fitOrigin(ctx));
  for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
    for (const UtilRow& row : *rows) {
      if (row.type != kRowUsed) continue;
      const double y = row.response(), w = weighted ? row.weight() : 1.0;
      yy += static_cast<long double>(w) * y * y;
    }
  ctx->yy = static_cast<double>(yy);
  return ctx->yy;
}

}  // namespace

void QrvFixedResiduals(QrvContext* ctx) {
  DataUnits& units = ctx->units;
  units.residual = 0;
  units.randomBeyondShares = nullptr;
  const std::int64_t p = ctx->nFixedColumns;
  MatrixObject* xx = ctx->xxMatrix;
  if (!xx || p == 0) return;
  const double df = static_cast<double>(ctx->nUsed - ctx->rankX);
  const bool scale = units.fixedXy && df > 0;

  // The response first, then each column of every candidate of the spanned check; a sparse
  // candidate's X'z is summed in the same pass.
  Residual response(p);
  if (scale) response.solved = xx->solve(units.fixedXy, response.b.data(), 1) == 0;
  std::vector<std::vector<Residual>> columns(static_cast<std::size_t>(units.nSpanSums));
  std::vector<std::vector<long double>> sparseZz(static_cast<std::size_t>(units.nSpanSums));
  bool sparse = false;
  for (std::int32_t c = 0; c < units.nSpanSums; ++c) {
    SpanSums& sums = units.spanSums[c];
    if (sums.sparse) {
      if (sums.columns < 1 || sums.columns > p) continue;
      sums.xz = poolArray<double>(ctx->byPool, static_cast<std::size_t>(p * sums.columns), 0x3006 | kPoolNoFail);
      sparseZz[static_cast<std::size_t>(c)].assign(static_cast<std::size_t>(sums.columns), 0.0L);
      sparse = true;
      continue;
    }
    auto& own = columns[static_cast<std::size_t>(c)];
    own.assign(static_cast<std::size_t>(sums.columns), Residual(p));
    for (std::int64_t local = 0; local < sums.columns; ++local)
      own[static_cast<std::size_t>(local)].solved = xx->solve(sums.xz + local * p, own[static_cast<std::size_t>(local)].b.data(), 1) == 0;
  }
  if (!response.solved && units.nSpanSums == 0) return;

  // Unweighted, as the X'X pass that the factor is of.
  const auto pass = [&](bool sums) {
    std::vector<std::vector<double>> z(static_cast<std::size_t>(units.nSpanSums));
    for (std::int32_t c = 0; c < units.nSpanSums; ++c) z[static_cast<std::size_t>(c)].assign(columns[static_cast<std::size_t>(c)].size(), 0.0);
    UtilRowReader reader(rewindUtData(ctx), ctx->nUtilRows, fitOrigin(ctx));
    for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
      for (const UtilRow& row : *rows) {
        if (row.type != kRowUsed) continue;
        std::int64_t fixed = 0;
        while (fixed < row.n && row.index[fixed] < p) ++fixed;
        if (sums && response.solved) response.add(row.index, row.value, fixed, row.response(), 1.0);
        for (std::int64_t k = fixed; k < row.n; ++k) {
          std::int64_t local = -1;
          const std::int32_t c = qrvSpanEntry(ctx, row.index[k] - p, &local);
          if (c < 0 || local < 0) continue;
          const SpanSums& candidate = units.spanSums[c];
          auto& own = z[static_cast<std::size_t>(c)];
          if (static_cast<std::size_t>(local) < own.size()) own[static_cast<std::size_t>(local)] = row.value[k];
          if (!sums || !candidate.sparse || !candidate.xz) continue;
          const double w = candidate.weighted ? row.weight() : 1.0, v = w * row.value[k];
          sparseZz[static_cast<std::size_t>(c)][static_cast<std::size_t>(local)] += static_cast<long double>(v) * row.value[k];
          for (std::int64_t j = 0; j < fixed; ++j) candidate.xz[local * p + row.index[j]] += v * row.value[j];
        }
        for (std::int32_t c = 0; c < units.nSpanSums; ++c) {
          auto& own = columns[static_cast<std::size_t>(c)];
          auto& values = z[static_cast<std::size_t>(c)];
          for (std::size_t local = 0; local < own.size(); ++local) {
            if (own[local].solved) own[local].add(row.index, row.value, fixed, values[local], 1.0);
            values[local] = 0.0;
          }
        }
      }
  };
  pass(true);
  // A sparse candidate whose columns' X'z leaves a clear residual (z'z - b'X'z, whose rounding is
  // of the order of z'z) is not spanned; the others are judged as the rest, in a pass of their own.
  if (sparse) {
    std::vector<std::int32_t> judged;
    for (std::int32_t c = 0; c < units.nSpanSums; ++c) {
      const SpanSums& sums = units.spanSums[c];
      if (!sums.sparse || !sums.xz) continue;
      std::vector<Residual> own(static_cast<std::size_t>(sums.columns), Residual(p));
      bool near = true;
      for (std::int64_t local = 0; local < sums.columns && near; ++local) {
        Residual& column = own[static_cast<std::size_t>(local)];
        const double* xz = sums.xz + local * p;
        column.solved = xx->solve(xz, column.b.data(), 1) == 0;
        long double taken = 0;
        for (std::int64_t j = 0; j < p; ++j) taken += static_cast<long double>(column.b[static_cast<std::size_t>(j)]) * xz[j];
        const long double zz = sparseZz[static_cast<std::size_t>(c)][static_cast<std::size_t>(local)];
        near = column.solved && zz - taken <= kSpanScreen * zz;
      }
      if (near) columns[static_cast<std::size_t>(c)] = std::move(own), judged.push_back(c);
    }
    if (!judged.empty()) {
      const bool solved = response.solved;
      response.solved = false;
      std::vector<std::vector<Residual>> kept(static_cast<std::size_t>(units.nSpanSums));
      for (std::int32_t c = 0; c < units.nSpanSums; ++c)
        if (!units.spanSums[c].sparse) std::swap(kept[static_cast<std::size_t>(c)], columns[static_cast<std::size_t>(c)]);
      pass(false);
      for (const std::int32_t c : judged) {
        bool spanned = true;
        for (Residual& column : columns[static_cast<std::size_t>(c)]) {
          const double sum = column.refine(*xx);
          spanned = spanned && std::isfinite(sum) && column.onlyRounding(sum);
        }
        if (spanned) qrvMarkSpanned(ctx, units.spanSums[c]);
      }
      for (std::int32_t c = 0; c < units.nSpanSums; ++c)
        if (!units.spanSums[c].sparse) std::swap(kept[static_cast<std::size_t>(c)], columns[static_cast<std::size_t>(c)]);
      response.solved = solved;
    }
  }

  for (std::int32_t c = 0; c < units.nSpanSums; ++c) {
    const SpanSums& sums = units.spanSums[c];
    if (sums.sparse) continue;
    bool spanned = true;
    double residual = 0, stored = 0, size = 0;
    std::vector<double> shares;
    for (Residual& column : columns[static_cast<std::size_t>(c)]) {
      const double sum = column.solved ? column.refine(*xx) : NAN;
      shares.push_back(column.zz > 0 && sum > 0 ? static_cast<double>(sum / column.zz) : 0.0);
      // A column the factor cannot solve for, or whose residual is not a number, is not judged.
      spanned = spanned && std::isfinite(sum) && column.onlyRounding(sum);
      residual += sum;
      stored += static_cast<double>(column.stored);
      size += static_cast<double>(column.zz);
    }
    if (spanned) {
      qrvMarkSpanned(ctx, sums);
      continue;
    }
    // The rank judgment of the equations takes these columns by their part beyond the fixed
    // effects: that part, not their size as read, is what a fixed-first elimination leaves them.
    const std::int64_t q = ctx->nRandomColumns;
    if (!units.randomBeyondShares && q > 0)
      units.randomBeyondShares = poolArray<double>(ctx->byPool, static_cast<std::size_t>(q), 0x3006 | kPoolNoFail);
    if (units.randomBeyondShares)
      for (std::int64_t j = 0; j < q; ++j) {
        const std::int64_t local = qrvSpanLocal(ctx, sums, j);
        if (local >= 0) units.randomBeyondShares[j] = shares[static_cast<std::size_t>(local)];
      }
    // What the effect's variance moves is its columns' part beyond the fixed effects: its spread
    // is theirs where that is smaller than the columns as read (a slope on t = 1e7 + days beside
    // a fixed intercept for each subject varies as days do).
    const RandomSpec& r = ctx->randomSpecs[sums.structure];
    // The equations hold the columns as read: their part beyond the fixed effects keeps what
    // rounding of their size leaves (a slope on t = 1e7 + days keeps about three digits), unless
    // each evaluation takes the fixed columns' Schur complement again from the data.
    const double digits = std::log10(residual / (DBL_EPSILON / 2 * size));
    const double warned = QrvFixedSchurCovers(ctx) ? kRefinedPivotDigits : kWarnedPivotDigits;
    if (std::isfinite(digits) && digits < warned) {
      const EffectRec& effect = r.firstEffectRec[sums.effect];
      raiseRc(ctx, 4);
      xpmlog(856, 1662, std::string_view(effect.displayName ? effect.displayName : effect.name),
             static_cast<std::int64_t>(std::max(0.0, std::floor(digits))));
    }
    const double spread = std::sqrt(residual / stored);
    if (r.effectSpread && spread > 0.0 && std::isfinite(spread) && spread < r.effectSpread[sums.effect])
      r.effectSpread[sums.effect] = spread;
  }

  if (!response.solved) return;
  const double sse = response.refine(*xx);
  if (!std::isfinite(sse)) return;
  if (response.onlyRounding(sse)) {
    // The fixed effects fit the response to its rounding: nothing measures the residual's size,
    // and the floors stand on the response's spread.
    xpmlog(856, 1660, units.response);
    return;
  }
  units.residual = std::sqrt(sse / df / units.meanInverseWeight);
  // Where the fixed effects explain all but this fraction of y'y about the response's shift, y'Py
  // taken as y'y less the part they explain would keep few digits: the fit works about their own
  // fit instead.
  if (sse < kDominatedResidual * units.fixedYy) workAboutFixedFit(ctx, response.b);
}

}  // namespace qrv
