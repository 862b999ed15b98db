#include "inference/lsmeans_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "effects/basis.h"
#include "inference/effect_containment.h"
#include "levelize/design.h"
#include "levelize/levelize.h"
#include "levelize/run_context.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

constexpr std::int32_t kMultimember = 1, kCollection = 2, kSpline = 3, kPoly = 4, kLag = 5;

template <class F>
void registered(F routine, F* slot) {
  if (vir2g(routine, slot) != 0) xexit(1012);
}

std::int64_t EfNumberOf(const LsmEffectSlot* slot, std::int32_t what) {
  if (what == 0) return slot->effect->nColumns;
  if (what == 1) return slot->effect->firstColumn;
  return -1;
}

std::int64_t ModNumberOf(const LsmRowSource* src, std::int32_t what) {
  if (what == 0) return src->design->nEffects;
  if (what == 1) return src->design->nColumns;
  return -1;
}

std::int32_t ModOption(const LsmRowSource* src, std::int32_t option) {
  return option == 2 ? (src->design->flags.noIntercept ? 1 : 0) : -1;
}

// Levels of the nested variables of column c (behind the constructed-part entries of a level
// table, or in the level combinations).
const std::int32_t* nestedLevels(const EffectRec* e, std::int64_t c) {
  const std::int32_t* row = effectLevelRow(e, c);
  return row ? row + e->nCrossed : nullptr;
}

bool sameNested(const EffectRec* e, std::int64_t a, std::int64_t b) {
  const std::int32_t *x = nestedLevels(e, a), *y = nestedLevels(e, b);
  if (!x || !y) return true;
  for (std::int32_t k = 0; k < e->nNested; ++k)
    if (x[k] != y[k]) return false;
  return true;
}

std::int32_t NextNestGroup(const LsmEffectSlot* slot, std::int32_t a) {
  const EffectRec* e = slot->effect;
  const std::int32_t n = e->nColumns;
  if (e->nParts > 0) {
    const EftRec* first = &slot->design->efts[e->parts[0]];
    if (first->kind == kCollection) {
      const std::int32_t width = e->nAllClass > 0 && e->nClassCols > 0 ? e->nClassCols : 1;
      const std::int32_t c = first->nCont;
      if (a < c * width) return std::min(a + width, n);
      // The block of the member that has a level at the first such column from a on.
      for (std::int32_t col = a; col < n; ++col) {
        const std::int64_t partCol = e->nAllClass > 0 && e->nClassCols > 0 ? col / e->nClassCols : col;
        for (std::int32_t h = 0; h < first->nClass; ++h) {
          if (zlevEftClassLevel(first, partCol, h, 0) < 0) continue;
          std::int32_t levels = 0;
          for (std::int32_t m = 0; m <= h; ++m) {
            const std::int32_t v = first->classPos[m];
            levels += slot->design->classVars ? slot->design->classVars[v].nLevels : 0;
          }
          return std::clamp(width * (c + levels), a + 1, n);
        }
      }
      return n;
    }
  }
  if (e->nNested == 0) return n;
  const std::int32_t count = e->nParts > 0 ? n : (e->nCombos > 0 ? std::min(e->nCombos, n) : n);
  std::int32_t o = a + 1;
  while (o < count && sameNested(e, a, o)) ++o;
  return o;
}

std::int32_t ScaleCoeffs(const LsmEffectSlot* slot, double* block, std::int32_t length, std::int32_t groups) {
  const EffectRec* e = slot->effect;
  if (!e->columnMeans) return 1;
  const double g = std::max(1, groups);
  const std::int32_t n = std::min(e->nColumns, length);
  for (std::int32_t j = 0; j < n; ++j) block[j] *= e->columnMeans[j] / g;
  return 0;
}

int Compatible(const LsmEffectSlot* a, std::int64_t i, const LsmEffectSlot* b, std::int64_t j) {
  return effectsCompatible(a->effect, i, b->effect, j);
}

std::string_view nameOf(const EffectRec& e) {
  const char* n = e.displayName ? e.displayName : e.name;
  return n ? std::string_view(n) : std::string_view();
}

// Observed margins: the weighted sum of the design rows of the group's used observations, with
// every continuous value taken as 1 (a covariate column then counts its observations). Only the
// data set that the run reads is supported: reading another one would need its variables bound
// to the design, which nothing here asks for. 0, or 1 when the margins cannot be formed.
int observedMargins(LevRunContext* run, DataSet* margins, std::vector<double>& out, double& total) {
  LevContext* d = run->design;
  if (!run->data || margins != run->data->dataSet) return 1;
  if (!run->access.getInit || !run->access.getNext) {
    run->access.getInit = runGetInit;
    run->access.getNext = runGetNext;
  }
  const std::size_t p = static_cast<std::size_t>(d->nColumns);
  out.assign(p, 0.0);
  std::vector<double> row(p), ones(static_cast<std::size_t>(std::max(d->nCont, 1)), 1.0);
  const std::int32_t responses = run->nResponse;
  run->nResponse = 0;
  total = 0;
  std::int64_t counted = 0;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    double w = 1, f = 1;
    const std::uint32_t status = zlevrgd(run, nullptr, &w, &f);
    if ((status & ~std::uint32_t{0x08 | 0x40}) != 0) continue;
    const double weight = std::floor(f) * w;
    total += weight;
    ++counted;
    std::fill(row.begin(), row.end(), 0.0);
    zlevrgx(run, ones.data(), run->levelIndex, row.data());
    for (std::size_t j = 0; j < p; ++j) out[j] += row[j] * weight;
  }
  run->nResponse = responses;
  if (counted == 0) {
    xpmlog(183, 182);
    xexit(1012);
  }
  return 0;
}

}  // namespace

std::int32_t zlsmean(double* rows, const LsmRowSource* src, std::int32_t s, const double* multipliers,
                     const double* margins, LsmCompatible compatible) {
  const LsmEffectSlot* ls = &src->slots[s];
  const std::int64_t r = ls->efNumberOf(ls, 0);
  const std::int64_t p = src->modNumberOf(src, 1);
  const std::int64_t nEffects = src->modNumberOf(src, 0);
  const bool noInt = src->modOption(src, 2) == 1;
  std::fill(rows, rows + r * p, 0.0);
  for (std::int64_t i = 0; i < r; ++i) {
    double* row = rows + i * p;
    std::int64_t k = 0;
    if (!noInt) {
      row[0] = 1;
      k = 1;
    }
    for (; k < nEffects; ++k) {
      const LsmEffectSlot* slot = &src->slots[k];
      const std::int64_t l = slot->efNumberOf(slot, 1), n = slot->efNumberOf(slot, 0);
      double* block = row + l;
      for (std::int64_t j = 0; j < n; ++j)
        block[j] = compatible(ls, i, slot, j) ? (margins ? margins[l + j] : 1.0) : 0.0;
      std::int32_t groups = 0;
      for (std::int32_t m = 0; m < n;) {
        std::int32_t o = slot->nextNestGroup(slot, m);
        if (o <= m || o > n) o = static_cast<std::int32_t>(n);
        double t = 0;
        for (std::int32_t j = m; j < o; ++j) t += block[j];
        if (t != 0) {
          ++groups;
          if (margins || !slot->hold)
            for (std::int32_t j = m; j < o; ++j) block[j] /= t;
        }
        m = o;
      }
      if (slot->scaleCoeffs && slot->scaleCoeffs(slot, block, static_cast<std::int32_t>(n), groups) == 0) continue;
      const double f = multipliers[k] / std::max(1, groups);
      for (std::int64_t j = 0; j < n; ++j) block[j] *= f;
    }
  }
  return static_cast<std::int32_t>(r);
}

int zlevlsc(const LevContext* d, int quiet, int skip) {
  if (skip || !d || !d->efts) return 0;
  auto refuse = [quiet](int catalog, int number) {
    if (!quiet) xpmlog(catalog, number);
    return 1;
  };
  for (std::int32_t k = 0; k < d->nEffects; ++k) {
    const EffectRec& ef = d->effects[k];
    if (ef.nParts == 0) continue;
    if (ef.nParts > 1) {
      for (std::int32_t p = 0; p < ef.nParts; ++p) {
        const std::int32_t kind = d->efts[ef.parts[p]].kind;
        if (kind != kSpline && kind != kPoly) return refuse(839, 793);
      }
      continue;
    }
    const EftRec& part = d->efts[ef.parts[0]];
    const bool alone = ef.nCont == 0 && ef.nAllClass == 0;
    switch (part.kind) {
      case kMultimember:
        if (part.noEffect && !alone) return refuse(839, 795);
        break;
      case kLag:
        if (!alone) return refuse(839, 794);
        break;
      case kCollection:
      case kSpline:
      case kPoly: break;
      default: return refuse(174, 40);
    }
  }
  return 0;
}

int zlevlsmInvalidEftVar(const LevContext* d, std::int32_t position, std::int32_t) {
  if (position < 0 || position >= d->nEffects) return 1;
  const EffectRec& ef = d->effects[position];
  if (ef.nCont > 0 || ef.nParts > 1) return 1;
  if (ef.nParts == 0) return 0;
  const EftRec& part = d->efts[ef.parts[0]];
  if (part.kind == kSpline || part.kind == kPoly) return 1;
  if ((part.kind == kMultimember || part.kind == kCollection) && part.nCont > 0) return 1;
  return 0;
}

LsmCoef* zlevlsm(LevRunContext* run, std::int32_t position, MemPool* pool, const double* multipliers,
                 DataSet* margins, std::int32_t, std::int32_t averaging) {
  const LevContext* d = run->design;
  if (!averaging && zlevlsc(d, 0, 0) != 0) return nullptr;
  if (position < 0 || position >= d->nEffects) return nullptr;
  const EffectRec& lsEffect = d->effects[position];
  if (lsEffect.nParts > 0 && zlevlsmInvalidEftVar(d, position, 0) != 0) {
    const std::string_view name = nameOf(lsEffect);
    xpmlog(839, 792, static_cast<std::int64_t>(name.size()), name);
    return nullptr;
  }
  std::vector<double> columnMargins;
  double totalWeight = 0;
  if (margins && observedMargins(run, margins, columnMargins, totalWeight) != 0) return nullptr;

  const std::int64_t p = d->nColumns, r = lsEffect.nColumns;
  auto* coef = poolRecord<LsmCoef>(pool, 0x3006 | kPoolNoFail);
  coef->nRows = static_cast<std::int32_t>(r);
  coef->rows = poolArray<double>(pool, static_cast<std::size_t>(std::max<std::int64_t>(r * p, 1)), 0x3006 | kPoolNoFail);

  MemPool* step = stepPool();
  const bool constructed = d->nEft > 0 && d->efts;
  LsmRowSource src;
  src.design = d;
  registered(ModNumberOf, &src.modNumberOf);
  registered(ModOption, &src.modOption);
  src.slots = poolArray<LsmEffectSlot>(step, static_cast<std::size_t>(d->nEffects) + 1, 0x3006 | kPoolNoFail);
  for (std::int32_t k = 0; k < d->nEffects; ++k) {
    LsmEffectSlot& slot = src.slots[k];
    slot = LsmEffectSlot{};
    registered(EfNumberOf, &slot.efNumberOf);
    registered(NextNestGroup, &slot.nextNestGroup);
    if (constructed) registered(ScaleCoeffs, &slot.scaleCoeffs);
    slot.effect = &d->effects[k];
    slot.design = d;
  }
  const double* mult = multipliers;
  double* own = nullptr;
  if (constructed) {
    own = poolArray<double>(step, static_cast<std::size_t>(d->nEffects) + 1, 0x3004 | kPoolNoFail);
    std::copy(multipliers, multipliers + d->nEffects, own);
    for (std::int32_t k = 0; k < d->nEffects; ++k) {
      const EffectRec& ef = d->effects[k];
      for (std::int32_t j = 0; j < ef.nParts; ++j) {
        const EftRec& part = d->efts[ef.parts[j]];
        if (part.kind == kSpline || (part.kind == kPoly && !(part.nSiblings > 1))) {
          src.slots[k].hold = 1;
          break;
        }
        if (margins && k != position && part.kind == kMultimember && part.noEffect && totalWeight > 0) {
          // The effect's share of the observed margins.
          double share = 0;
          for (std::int32_t c = 0; c < ef.nColumns; ++c) share += columnMargins[static_cast<std::size_t>(ef.firstColumn + c)];
          own[k] *= share / totalWeight;
        }
        if (part.kind == kLag && part.lag && part.lag->nPeriods > 1) {
          const std::int32_t c = zlevefc(&ef, &lsEffect);
          if (c == 0 || c == 1) {
            const double P = part.lag->nPeriods;
            own[k] /= (P - 1) / P;
          }
        }
      }
    }
    mult = own;
  }
  zlsmean(coef->rows, &src, position, mult, margins ? columnMargins.data() : nullptr, Compatible);
  if (own) vmfree_handler(step, own, -1, kPoolSizeUnknown);
  vmfree_handler(step, src.slots, -1, kPoolSizeUnknown);
  return coef;
}

const LevContext* zlevlsmEftAtVars(LevRunContext* run, const double* values) {
  LevContext* d = run->design;
  for (std::int32_t k = 0; k < d->nEft; ++k) d->efts[k].computed = 0;
  std::vector<double> part;
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    if (ef.nParts == 0 || !ef.columnMeans) continue;
    double* avg = ef.columnMeans;
    std::fill(avg, avg + ef.nColumns, 1.0);
    const std::int64_t block = ef.nAllClass > 0 && ef.nClassCols > 0 ? ef.nClassCols : 1;
    bool averaged = false;
    std::int64_t faster = block;  // columns that vary faster than part k
    for (std::int32_t k = ef.nParts - 1; k >= 0; --k) {
      EftRec& x = d->efts[ef.parts[k]];
      const std::int64_t c = std::max(x.nColumns, 1);
      part.assign(static_cast<std::size_t>(c), 0.0);
      bool used = true;
      if (x.kind == kCollection) {
        // Continuous members' values, CLASS columns 1, times the number of members.
        std::fill(part.begin(), part.end(), 1.0);
        for (std::int32_t m = 0; m < x.nCont && m < c; ++m) part[static_cast<std::size_t>(m)] = values[x.contPos[m]];
        for (double& v : part) v *= x.nCont + x.nClass;
      } else if (x.kind == kSpline && x.spline) {
        for (std::int32_t v = 0; v < x.nCont; ++v) {
          double* out = part.data() + static_cast<std::ptrdiff_t>(v) * x.spline->colsPerVar;
          const double value = values[x.contPos[v]];
          if (x.spline->basis == kBasisBSpline) GetBSplineVals(x.spline, v, out, value);
          else if (x.spline->naturalCubic) GetTPFSplineNaturalCubicVals(x.spline, v, out, value);
          else GetTPFSplineVals(x.spline, v, out, value);
        }
      } else if (x.kind == kPoly && x.poly) {
        GetPolyVals(x.poly, x.poly->nVars, x.contPos, values, part.data());
      } else {
        used = false;
      }
      if (used) {
        averaged = true;
        for (std::int64_t a = 0; a < ef.nColumns; ++a) avg[a] *= part[static_cast<std::size_t>((a / faster) % c)];
      }
      faster *= c;
    }
    if (averaged)
      for (std::int32_t v = 0; v < ef.nCont; ++v)
        for (std::int64_t a = 0; a < ef.nColumns; ++a) avg[a] *= values[ef.contList[v]];
  }
  return d;
}

}  // namespace qrv
