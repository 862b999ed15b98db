/*
 * Turns the current observation's CLASS levels and effect values into cells of a design row and
 * accumulates weighted cross-products of such rows. zlevEffectBlock refreshes the constructed
 * parts, lets zlevpar write the effect's own part, and expands the block in place by one part
 * after another. zlevpar prefers averaging when a CLASS variable of the effect has per-level
 * coefficients, then full-rank coding, then a single cell. Both coded paths get their rows from
 * zlevflr through the run's one scratch vector, so a row must be used up before the next is
 * requested.
 */
#include "levelize/coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effects/constructed.h"
#include "levelize/levelize.h"
#include "numerics/kernels.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// A missing factor wins even over 0, so a column already zeroed by one variable becomes missing
// again if a later coefficient is missing.
double product(double a, double b) { return isMissing(a) || isMissing(b) ? missingValue() : a * b; }

// The first crossed variable of the first effect of a design without intercept keeps all its
// levels: it stands in for the intercept.
bool keepsAllLevels(const LevContext* d, int e, int m) { return m == 0 && e == 0 && d->flags.noIntercept; }

// Unscaled coded row of level l in the run's scratch vector, cleared first.
const double* scratchRow(LevRunContext* run, const ClassVarRec& c, int l, int K) {
  // zlevflr clears K entries at most, so the whole vector is cleared first. averagedPart reads
  // entry l, which for the last level lies just past K = nLevels - 1 and must then be 0.
  if (run->maxLevels > 0) std::memset(run->levelScratch, 0, sizeof(double) * static_cast<std::size_t>(run->maxLevels));
  zlevflr(&c, run->levelScratch, l, std::min(K, run->maxLevels), 1.0);
  return run->levelScratch;
}

// Row c of the effect's level table, from its first CLASS entry.
const std::int32_t* classLevels(const EffectRec& ef, std::int64_t c) {
  // The CLASS entries sit at the end of a table row. With rowLen 5 and nAllClass 2, row 3 is read
  // from 3*5 + 3 = 18.
  if (ef.levelTable) return ef.levelTable + c * ef.rowLen + (ef.rowLen - ef.nAllClass);
  return ef.combos ? ef.combos + c * ef.nAllClass : nullptr;
}

// The columns all start at the effect's value, and each CLASS variable then scales or zeroes them.
// With value 1 and coefficients 0.25 and 0.75 on a two-level variable, the columns become 0.25 and
// 0.75 whatever the observation's own level.
std::int32_t averagedPart(LevRunContext* run, int e, double* block) {
  LevContext* d = run->design;
  EffectRec& ef = d->effects[e];
  const double value = d->effectValues[e].value;
  for (int c = 0; c < ef.nColumns; ++c) block[c] = value;
  if (ef.nAllClass > 0 && !ef.levelTable) zlevLevelsAll(run, 1, &e);
  auto t = [&ef](int c, int pos) {
    const std::int32_t* row = classLevels(ef, c);
    return row ? row[pos] : -1;
  };
  for (int m = ef.nNested - 1; m >= 0; --m) {
    const int v = ef.nested[m];
    const double* coef = run->classCoefs[v];
    for (int c = 0; c < ef.nColumns; ++c) {
      // Nested variables follow the crossed ones in a table row, hence the shift by nCrossed.
      const int level = t(c, ef.nCrossed + m);
      if (coef) block[c] = level >= 0 ? product(block[c], coef[level]) : missingValue();
      else if (level != run->levelIndex[v]) block[c] = 0.0;
    }
  }
  if (ef.nCrossed == 0) return 1;
  for (int m = 0; m < ef.nCrossed; ++m) {
    const int v = ef.crossed[m];
    const ClassVarRec& cv = d->classVars[v];
    const double* coef = run->classCoefs[v];
    const int l = run->levelIndex[v];
    const double* coded = nullptr;
    if (!coef && l >= 0) coded = scratchRow(run, cv, l, keepsAllLevels(d, e, m) ? cv.nLevels : cv.nLevels - 1);
    for (int c = 0; c < ef.nColumns; ++c) {
      const int level = t(c, m);
      if (coef) {
        block[c] = level >= 0 ? product(block[c], coef[level]) : missingValue();
      } else if (l < 0) {
        block[c] = missingValue();
      } else if (level != l) {
        block[c] = 0.0;
      } else {
        block[c] = l < run->maxLevels ? product(block[c], coded[l]) : missingValue();
      }
    }
  }
  return 1;
}

// The nested levels select one sub-block and the crossed variables' coded product fills it. The
// other sub-blocks are not written, so the block must arrive zeroed.
std::int32_t fullRankPart(LevRunContext* run, int e, double* block) {
  LevContext* d = run->design;
  const EffectRec& ef = d->effects[e];
  const double value = d->effectValues[e].value;
  std::int64_t offset = 0;
  for (int m = 0; m < ef.nNested; ++m) {
    const int l = run->levelIndex[ef.nested[m]];
    if (l < 0) return 0;  // no level: the status bits exclude the observation
    // Mixed-radix index of the nested combination, the last variable running fastest: level 2 of 3
    // and level 1 of 4 give 2*4 + 1 = 9.
    offset = offset * d->classVars[ef.nested[m]].nLevels + l;
  }
  if (ef.nCrossed == 0) {
    block[offset] = value;
    return 1;
  }
  std::int64_t width = 1;
  for (int m = 0; m < ef.nCrossed; ++m) {
    const int levels = d->classVars[ef.crossed[m]].nLevels;
    width *= keepsAllLevels(d, e, m) ? levels : levels - 1;
  }
  if (width <= 0) return 0;
  // Levels are checked before the first write, so a missing level leaves the block untouched.
  for (int m = 0; m < ef.nCrossed; ++m)
    if (run->levelIndex[ef.crossed[m]] < 0) return 0;
  double* dest = block + offset * width;
  const ClassVarRec& first = d->classVars[ef.crossed[0]];
  const int l0 = run->levelIndex[ef.crossed[0]];
  std::int64_t L;
  if (keepsAllLevels(d, e, 0)) {
    dest[l0] = value;
    L = first.nLevels;
  } else {
    L = first.nLevels - 1;
    if (L > 0) zlevflr(&first, dest, l0, static_cast<int>(L), value);
  }
  for (int m = 1; m < ef.nCrossed; ++m) {
    const ClassVarRec& c = d->classVars[ef.crossed[m]];
    const int K = c.nLevels - 1;
    if (K > 0) {
      const double* row = scratchRow(run, c, run->levelIndex[ef.crossed[m]], K);
      if (L > 0) zlevCrossMultiply(dest, L, row, K);
    }
    // L tracks the columns filled so far: variables of 3 and 4 levels without the all-levels case
    // give 2, then 2*3 = 6.
    L *= K;
  }
  return static_cast<std::int32_t>(L);
}

}  // namespace

void zlevflr(const ClassVarRec* c, double* buf, int l, int K, double s) {
  if (K <= 0) return;
  std::fill(buf, buf + K, 0.0);
  if (l < 0) return;
  const int r = c->refIndex;
  switch (c->paramCode) {
    case 0:
    case 2:
      // The reference level has no column, so levels above it move down by one. With three levels
      // and reference 1, level 0 gives (s,0) and level 2 gives (0,s); level 1 gives (-s,-s) for
      // code 0 and zeros for code 2.
      if (l < r) {
        if (l < K) buf[l] = s;
      } else if (l == r) {
        if (c->paramCode == 0) std::fill(buf, buf + K, -s);
      } else if (l - 1 < K) {
        buf[l - 1] = s;
      }
      break;
    case 4: {
      // The entries are successive powers of the numeric level value, or of l + 1 when there is
      // none. A value of 3 with K = 2 and s = 1 gives 3 and 9.
      const double x = c->var && c->var->type == kNumericVar && c->rawValues ? c->rawValues[l].number : l + 1.0;
      if (x != 0.0)
        for (int k = 0; k < K; ++k) buf[k] = std::pow(x, k + 1) * s;
      break;
    }
    case 7:
      // Level l fills its first l entries, so level 0 stays zero and level 2 with K = 3 gives
      // (s,s,0).
      for (int k = 0; k < l && k < K; ++k) buf[k] = s;
      break;
    case 9: {
      const double d = K + 1.0;
      // For K = 2 and s = 1, d is 3 and t = sqrt(4.5/8) = 0.75, so level 1 gives (0.75,-0.75).
      const double t = std::sqrt(1.5 * d / (d * d - 1.0)) * s;
      for (int k = 0; k < K; ++k) buf[k] = k < l ? t : -t;
      break;
    }
    default: {
      // The coding matrix has nLevels - 1 entries per level whatever K the caller asks for.
      const int stride = c->nLevels - 1;
      if (!c->coding || l >= c->nLevels) break;
      for (int k = 0; k < K && k < stride; ++k) buf[k] = s * c->coding[static_cast<std::int64_t>(l) * stride + k];
      break;
    }
  }
}

void zlevCrossMultiply(double* block, std::int64_t L, const double* vec, std::int64_t K) {
  if (L <= 0 || K <= 0) return;
  // Running backwards keeps the unread values intact, since targets j*K + m never lie below j.
  // Values (2,3) by (1,10) become 2, 20, 3, 30.
  for (std::int64_t j = L - 1; j >= 0; --j) {
    const double b = block[j];
    for (std::int64_t m = K - 1; m >= 0; --m) block[j * K + m] = b * vec[m];
  }
}

void zlevEffCrossMultiply(double* block, std::int64_t L, const double* vec, std::int64_t n) {
  if (L <= 0 || n <= 0) return;
  // The source values occupy the copy for c = 0, so that copy must be written last. Values (2,3)
  // by (1,10) become 2, 3, 20, 30.
  for (std::int64_t c = n - 1; c >= 0; --c)
    for (std::int64_t j = L - 1; j >= 0; --j) block[c * L + j] = vec[c] * block[j];
}

std::int32_t zlevpar(LevRunContext* run, int e, double* block) {
  LevContext* d = run->design;
  const EffectRec& ef = d->effects[e];
  if (run->classCoefs)
    for (int m = 0; m < ef.nAllClass; ++m)
      if (run->classCoefs[ef.allClass[m]]) return averagedPart(run, e, block);
  if (d->flags.fullRank) return fullRankPart(run, e, block);
  const std::int64_t column = d->effectValues[e].column;
  if (column < 0 || column >= ef.nClassCols) return 0;
  block[column] = d->effectValues[e].value;
  return 1;
}

std::int64_t zlevEffectBlock(LevRunContext* run, int e, double* block) {
  LevContext* d = run->design;
  const EffectRec& ef = d->effects[e];
  if (ef.nColumns == 0) return 0;
  for (int q = 0; q < ef.nParts; ++q) zlevGetEftVarCols(run, &d->efts[ef.parts[q]]);
  int p = ef.nParts - 1;
  std::int64_t len;
  // An effect made purely of constructed parts has no own part; its last part then seeds the block
  // and is skipped in the crossing loop.
  if (ef.nCont > 0 || ef.nAllClass > 0 || ef.nParts == 0) {
    zlevpar(run, e, block);
    // The length is the full own width even when zlevpar writes fewer cells or none, so later
    // parts are placed at fixed positions.
    len = ef.nClassCols;
  } else {
    const EftRec& last = d->efts[ef.parts[p--]];
    len = last.nColumns;
    if (len > 0) std::memcpy(block, last.values, sizeof(double) * static_cast<std::size_t>(len));
  }
  for (; p >= 0; --p) {
    const EftRec& part = d->efts[ef.parts[p]];
    if (part.nColumns <= 0 || len <= 0) {
      // A part without columns empties the block.
      if (len > 0) std::memset(block, 0, sizeof(double) * static_cast<std::size_t>(len));
      return 0;
    }
    zlevEffCrossMultiply(block, len, part.values, part.nColumns);
    len *= part.nColumns;
  }
  return len;
}

std::int32_t zlevscp(LevRunContext* run, double* packed, int n, const double* extra, double w) {
  LevContext* d = run->design;
  bool crossedParts = false;
  for (int e = 0; e < d->nEffects; ++e) crossedParts |= d->effects[e].nParts > 0;
  // Effects crossed with constructed parts, and averaged CLASS columns, hold several cells: those
  // rows are accumulated whole.
  if (d->flags.fullRank || crossedParts || run->classCoefs) {
    const std::int64_t total = static_cast<std::int64_t>(d->nColumns) + n;
    auto* z = poolArray<double>(stepPool(), static_cast<std::size_t>(total > 0 ? total : 1), 0x3004 | kPoolNoFail);
    zlevrgx(run, nullptr, nullptr, z);
    for (int k = 0; k < n; ++k) z[d->nColumns + k] = extra[k];
    const std::int32_t rc = zscp(z, static_cast<std::int32_t>(total), packed, Real(w));
    vmfree_handler(stepPool(), z, -1, kPoolSizeUnknown);
    return rc;
  }
  // One cell per effect: touch only those cells and the extra values. A missing weight or value
  // adds nothing, as on the full-row path.
  if (isMissing(w) || w == 0.0) return 0;
  std::vector<std::int64_t> pos;
  std::vector<double> val;
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    const EffectCell& cell = d->effectValues[e];
    if (cell.column < 0 || cell.column >= ef.nClassCols || ef.nColumns == 0) continue;
    // Missing values are looked for before the first update, so packed is never left with part of
    // an observation.
    if (isMissing(cell.value)) return 0;
    pos.push_back(ef.firstColumn + cell.column);
    val.push_back(cell.value);
  }
  for (int k = 0; k < n; ++k)
    if (isMissing(extra[k])) return 0;
  auto at = [packed](std::int64_t i, std::int64_t j) -> double& { return packed[i * (i + 1) / 2 + j]; };
  // `at` does not swap its indices, so the positions must ascend, which needs firstColumn to rise
  // with the effect number. With w = 2 and unit cells in columns 0 and 3, packed entries 0, 6 and
  // 9 each gain 2.
  for (std::size_t i = 0; i < pos.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) at(pos[i], pos[j]) += w * val[i] * val[j];
  for (int k = 0; k < n; ++k) {
    const std::int64_t R = static_cast<std::int64_t>(d->nColumns) + k;
    for (std::size_t l = 0; l < pos.size(); ++l) at(R, pos[l]) += w * extra[k] * val[l];
    for (int c = 0; c <= k; ++c) at(R, d->nColumns + c) += w * extra[k] * extra[c];
  }
  return 1;
}

}  // namespace qrv
