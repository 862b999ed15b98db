// X'X, X'WX and the mixed model equations from the used utility rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "estimate/optim_status.h"
#include "levelize/design.h"
#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/fixed_schur.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/row_buffers.h"
#include "mme/spanned_effects.h"
#include "mme/upper_accumulator.h"
#include "mme/util_rows.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgNoUtData = 6;
constexpr int kMsgBuildNote = 805;
constexpr int kMsgUpdateIterationNote = 821;
constexpr int kMsgUpdateNote = 822;
constexpr int kServiceFailureCode = 1012;
// How many rows ahead of the one summed the dense rows' entries of its columns are fetched.
constexpr std::size_t kPrefetchRows = 8;

void check(int status) { qrvMatrixCheck(status); }

// X'X of the fixed entries of every used row, each product weighted when asked.
void buildFixedCrossProducts(QrvContext* ctx, bool weighted) {
  const std::int64_t p = ctx->nFixedColumns;
  if (p == 0) return;
  UtilFile* file = rewindUtData(ctx);
  std::int64_t* idx = ctx->rowBuffers->rowIndexBuffer;
  double* val = ctx->rowValueBuffer;
  MatrixObject& xx = qrvMatrixObject(ctx->xxMatrix);
  UpperAccumulator sums(&xx, p);
  // The fixed-effects fit's own sums come along: the working scale is its residual.
  DataUnits& units = ctx->units;
  units.fixedXy = ctx->byPool ? poolArray<double>(ctx->byPool, static_cast<std::size_t>(p), 0x3006 | kPoolNoFail) : nullptr;
  double yy = 0, inverseWeights = 0;
  std::int64_t used = 0;
  qrvSpanSumsStart(ctx, weighted);
  // Sums about a column's first value, so that its spread about its mean keeps its digits however
  // far from zero it sits: Σw(x - c), Σw(x - c)^2 over the rows that store it, Σw over them.
  const bool centred = ctx->yShift.columns > 0 && ctx->byPool;
  std::vector<double> first, sum1, sum2, stored;
  std::vector<char> seen;
  if (centred) {
    first.assign(static_cast<std::size_t>(p), 0.0);
    sum1 = sum2 = stored = first;
    seen.assign(static_cast<std::size_t>(p), 0);
  }
  double weights = 0;
  const ResponseOrigin origin = fitOrigin(ctx);
  for (std::int64_t r = 0; r < ctx->nUtilRows; ++r) {
    std::int64_t n = 0;
    if (QrvReadData(file, origin, &n, idx, val) != kRowUsed) continue;
    const double w = weighted ? val[n + 1] : 1.0, y = val[n];
    yy += w * y * y;
    ++used;
    weights += w;
    if (centred)
      for (std::int64_t j = 0; j < n && idx[j] < p; ++j) {
        const auto k = static_cast<std::size_t>(idx[j]);
        if (!seen[k]) first[k] = val[j], seen[k] = 1;
        const double d = val[j] - first[k];
        sum1[k] += w * d;
        sum2[k] += w * d * d;
        stored[k] += w;
      }
    qrvSpanSumsAdd(ctx, idx, val, n, w);
    if (!weighted && ctx->hasWeight && val[n + 1] > 0.0) inverseWeights += 1.0 / val[n + 1];
    for (std::int64_t j = 0; j < n && idx[j] < p; ++j) {
      const double wx = w * val[j];
      if (units.fixedXy) units.fixedXy[idx[j]] += wx * y;
      for (std::int64_t k = j; k < n && idx[k] < p; ++k) sums.add(idx[j], idx[k], wx * val[k]);
    }
  }
  units.fixedYy = yy;
  units.fixedCentredSs = nullptr;
  if (centred && weights > 0) {
    // Rows that do not store a column hold 0 there, c below its first value.
    units.fixedCentredSs = poolArray<double>(ctx->byPool, static_cast<std::size_t>(p), 0x3006 | kPoolNoFail);
    for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
      const double absent = weights - stored[k];
      const double s1 = sum1[k] - absent * first[k], s2 = sum2[k] + absent * first[k] * first[k];
      units.fixedCentredSs[k] = std::max(0.0, s2 - s1 * s1 / weights);
    }
  }
  xx.pivotScales = units.fixedCentredSs;
  // An unweighted fit's residual is sigma^2 / w on average.
  units.meanInverseWeight = inverseWeights > 0.0 && used > 0 ? inverseWeights / static_cast<double>(used) : 1.0;
  check(sums.flush());
  check(xx.finish(missingValue()));
}

}  // namespace

UtilFile* rewindUtData(QrvContext* ctx) {
  UtilFile* file = ctx->utilFiles ? ctx->utilFiles->data : nullptr;
  if (file == nullptr) {
    xpmlog(kCatalog, kMsgNoUtData);
    xexit(kServiceFailureCode);
  }
  if (const int st = xcpntd(file, 0.0); st < 0) {
    xprrlog(0, static_cast<StatusCode>(st));
    xexit(kServiceFailureCode);
  }
  return file;
}

std::int16_t* markActiveColumns(QrvContext* ctx, bool allActive) {
  const std::int64_t q = ctx->nRandomColumns;
  std::int16_t* active = allocatorArray<std::int16_t>(ctx, std::max<std::int64_t>(q, 1));
  if (allActive) {
    for (std::int64_t c = 0; c < q; ++c) active[c] = 1;
    return active;
  }
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    std::int16_t* first = active + r.firstRandomColumn;
    std::int64_t col = 0;
    for (std::int64_t b = 0; b < r.groupCount; ++b)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        std::int16_t on = 0;
        if (r.type == kCovVC)
          on = r.parmValues[b * r.nEffects + e] > 0.0;
        else if (r.type == kCovTOEP && r.band == 1)
          on = r.parmValues[b] > 0.0;
        else
          on = isDenseGType(r.type, r.band);
        for (std::int32_t c = 0; c < r.firstEffectRec[e].nColumns; ++c) first[col++] = on;
      }
    for (std::int64_t subj = 1; subj < r.subjectCount; ++subj)
      std::memcpy(first + subj * r.subjectColumns, first, static_cast<std::size_t>(r.subjectColumns) * 2);
  }
  return active;
}

void freeActiveColumns(QrvContext* ctx, std::int16_t* active) { ctx->matrixManager->allocator->free(active); }

int QrvBuildXX(QrvContext* ctx) {
  buildFixedCrossProducts(ctx, false);
  return 0;
}

int QrvBuildXWX(QrvContext* ctx) {
  buildFixedCrossProducts(ctx, ctx->hasWeight != 0);
  return 0;
}

int QrvSetUpMMEq(QrvContext* ctx, std::int32_t mode) {
  if (mode == kMmeRSide) return QrvSetUpWRWG(ctx);
  const std::int64_t p = ctx->nFixedColumns, m = ctx->mmeOrder;
  if (m == 0) return 0;
  if (ctx->logNote) xpmlog(kCatalog, kMsgBuildNote);
  const bool pattern = mode == kMmePattern || mode == kMmeFullRankG;
  std::int16_t* active = mode == kMmeActiveColumns ? markActiveColumns(ctx, false) : nullptr;
  MatrixObject& mme = qrvMatrixObject(ctx->mmeMatrix);
  // Every build starts from empty equations, so that a repeated build never accumulates.
  check(mme.reset(m, m));
  ctx->rootFormApplied = 0;
  mme.fixedColumns = p;
  mme.pivotScales = ctx->units.fixedCentredSs;
  mme.randomBeyondShares = ctx->units.randomBeyondShares;
  mme.keepSpannedFixed = mode != kMmePattern && QrvFixedSchurCovers(ctx);
  MatrixObject* zz = pattern ? ctx->zzMatrix : nullptr;
  if (zz != nullptr) check(zz->reset(ctx->nRandomColumns, ctx->nRandomColumns));
  std::fill(ctx->rhs, ctx->rhs + m, 0.0);

  ctx->sumLogWeights = 0.0;
  std::int64_t* idx = ctx->rowBuffers->rowIndexBuffer;
  double* val = ctx->rowValueBuffer;
  const bool weighted = ctx->hasWeight != 0;
  // The fixed rows, which every row touches, are summed densely before the service sees them.
  UpperAccumulator sums(&mme, p);
  UtilRowReader reader(rewindUtData(ctx), ctx->nUtilRows, fitOrigin(ctx));
  for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();) {
    const std::size_t count = rows->size();
    for (std::size_t r = 0; r < count; ++r) {
      // The dense rows' entries of a row's columns are fetched while the rows before it are summed.
      if (r + kPrefetchRows < count) {
        const UtilRow& ahead = (*rows)[r + kPrefetchRows];
        if (ahead.type == kRowUsed)
          for (std::int64_t j = 0; j < ahead.n; ++j) {
            sums.prefetch(ahead.index[j]);
            __builtin_prefetch(ctx->rhs + ahead.index[j], 1);
          }
      }
      const UtilRow& row = (*rows)[r];
      if (row.type != kRowUsed) continue;
      std::int64_t n = row.n;
      const std::int64_t* cols = row.index;
      const double* x = row.value;
      const double y = x[n];
      double w = 1.0;
      if (weighted) {
        w = x[n + 1];
        ctx->sumLogWeights += std::log(w);
      }
      // Inactive random entries take no part, as j or as k.
      if (active != nullptr) {
        std::int64_t kept = 0;
        for (std::int64_t j = 0; j < n; ++j)
          if (cols[j] < p || active[cols[j] - p]) {
            idx[kept] = cols[j];
            val[kept++] = x[j];
          }
        n = kept;
        cols = idx;
        x = val;
      }
      sums.addRow(cols, x, n, w);
      for (std::int64_t j = 0; j < n; ++j) ctx->rhs[cols[j]] += y * (w * x[j]);
    }
  }
  // Handed over before the first finish, the dense rows are put in order with the other entries
  // in one go.
  check(sums.flush());
  check(mme.finish(missingValue()));
  if (zz != nullptr) {
    // Z'Z is the random block of the equations before G^- joins them: copied from the finished
    // rows (in order, one entry a position) rather than summed from the rows a second time.
    for (std::int64_t i = p; i < m; ++i)
      for (std::int64_t e = mme.rowStarts[i]; e < mme.rowStarts[i + 1]; ++e)
        check(zz->add(i - p, mme.colIdx[e] - p, 1, mme.values[e]));
    check(zz->finish(missingValue()));
  }

  int result = 0;
  if (ctx->nRandomEffects > 0) {
    if (mode == kMmePattern) {
      qrvRootFormClosePattern(ctx);
      // Explicit zeros at every G^- position fix the pattern that later updates write into.
      for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
        const RandomSpec& r = ctx->randomSpecs[s];
        for (std::int64_t b = 0; b < r.groupCount; ++b)
          if (r.blockObjects && r.blockObjects[b]) r.blockObjects[b]->fill(0.0);
      }
    } else if (mode == kMmeFullRankG || mode == kMmeActiveColumns) {
      result = QrvBuildGinv(ctx, mode == kMmeFullRankG ? 1 : 0);
    }
    if (result == 0) QrvAddGinv(ctx);
  }
  check(mme.finish(missingValue()));
  if (active != nullptr) freeActiveColumns(ctx, active);
  return result;
}

int QrvAddGinv(QrvContext* ctx) {
  if (ctx->nRandom == 0) return 0;
  const std::int64_t p = ctx->nFixedColumns;
  std::int64_t* parmMap = ctx->rowBuffers->columnParmMap;
  if (parmMap != nullptr) std::fill(parmMap, parmMap + ctx->nRandomColumns, 0);
  std::int64_t col = p;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    const std::int64_t n = r.blockOrder;
    for (std::int64_t subj = 0; subj < r.subjectCount; ++subj) {
      // Every subject repeats the same blocks, and with them the same parameters.
      std::int64_t parm = r.firstParm;
      for (std::int64_t b = 0; b < r.groupCount; ++b) {
        const bool diagonalBlock = r.type == kCovVC || (r.type == kCovTOEP && r.band == 1);
        // A block in root form holds its root: it joins the equations through qrvRootFormApply.
        if ((!diagonalBlock && !isDenseGType(r.type, r.band)) || r.rootForm == kRootFormActive) {
          col += n;
          continue;
        }
        MatrixObject& block = qrvMatrixObject(r.blockObjects ? r.blockObjects[b] : nullptr);
        if (r.type == kCovVC && r.pedigreeEffect) {
          // The map serves the information matrix, whose working variates are the same here.
          for (std::int32_t e = 0; e < r.nEffects; ++e, ++parm)
            for (std::int64_t c = 0; c < ctx->pedigree->nIndividuals && parmMap != nullptr; ++c)
              parmMap[col - p + e * ctx->pedigree->nIndividuals + c] = parm;
          QrvAddAinv(ctx, r, col, block.packedData[0]);
          col += r.nEffects * ctx->pedigree->nIndividuals;
        } else if (r.type == kCovVC) {
          std::int64_t i = 0;
          for (std::int32_t e = 0; e < r.nEffects; ++e, ++parm)
            for (std::int32_t c = 0; c < r.firstEffectRec[e].nColumns; ++c, ++i, ++col) {
              if (parmMap != nullptr) parmMap[col - p] = parm;
              check(qrvMatrixObject(ctx->mmeMatrix).add(col, col, 1, block.packedData[i]));
            }
        } else if (diagonalBlock) {
          for (std::int64_t i = 0; i < n; ++i)
            check(qrvMatrixObject(ctx->mmeMatrix).add(col + i, col + i, 1, block.packedData[0]));
          col += n;
        } else {
          for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = i; j < n; ++j) {
              double v = 0.0;
              block.get(i, j, &v);
              check(qrvMatrixObject(ctx->mmeMatrix).add(col + i, col + j, 1, v));
            }
          col += n;
        }
      }
    }
  }
  return 0;
}

int QrvUpdateMMEq(QrvContext* ctx) {
  if (ctx->nRandomColumns == 0) return 0;
  if (ctx->logNote) {
    const OptimStatus* os = ctx->optimStatus;
    if (os != nullptr && os->running)
      xpmlog(kCatalog, kMsgUpdateIterationNote, static_cast<std::int64_t>(os->iteration) + 1);
    else
      xpmlog(kCatalog, kMsgUpdateNote);
  }
  qrvRootFormRestore(ctx);
  MatrixObject& mme = qrvMatrixObject(ctx->mmeMatrix);
  MatrixObject& zz = qrvMatrixObject(ctx->zzMatrix);
  mme.keepSpannedFixed = QrvFixedSchurCovers(ctx);
  std::int64_t c = ctx->nFixedColumns, z = 0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    const std::int64_t n = r.blockOrder;
    const bool diagonalBlock = r.type == kCovVC || (r.type == kCovTOEP && r.band == 1);
    for (std::int64_t subj = 0; subj < r.subjectCount; ++subj)
      for (std::int64_t b = 0; b < r.groupCount; ++b) {
        if (r.pedigreeEffect) {
          const double scale = qrvMatrixObject(r.blockObjects[b]).packedData[0];
          qrvMatrixCheck(mme.blockUpdate(ctx->aInverse, &zz, c, z, scale));
          c += n;
          z += n;
        } else if (diagonalBlock) {
          // The diagonal is the first stored entry of its row in both matrices.
          const double* g = qrvMatrixObject(r.blockObjects[b]).packedData;
          for (std::int64_t i = 0; i < n; ++i, ++c, ++z)
            mme.values[mme.rowStarts[c]] = zz.values[zz.rowStarts[z]] + g[i];
        } else {
          // A block in root form gets Z'Z alone: its root joins the equations after the loop.
          if (isDenseGType(r.type, r.band))
            mme.blockUpdate(r.blockObjects[b], &zz, c, z, r.rootForm == kRootFormActive ? 0.0 : missingValue());
          c += n;
          z += n;
        }
      }
  }
  mme.stateWord = kMatrixStateChangedInPlace;
  qrvRootFormApply(ctx);
  return 0;
}

int QrvAddAinv(QrvContext* ctx, const RandomSpec& spec, std::int64_t firstColumn, double scale) {
  const MatrixObject& a = qrvMatrixObject(ctx->aInverse);
  MatrixObject& mme = qrvMatrixObject(ctx->mmeMatrix);
  for (std::int32_t e = 0; e < spec.nEffects; ++e, firstColumn += a.order)
    for (std::int64_t i = 0; i < a.order; ++i)
      for (std::int64_t k = a.rowStarts[i]; k < a.rowStarts[i + 1]; ++k)
        check(mme.add(firstColumn + i, firstColumn + a.colIdx[k], 1, scale * a.values[k]));
  return 0;
}

}  // namespace qrv
