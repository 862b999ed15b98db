#include "inference/lsmeans_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "effects/basis.h"
#include "inference/effect_containment.h"
#include "inference/lsmeans_margins.h"
#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "levelize/run_context.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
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

// A held spline or unseparated polynomial crossed with CLASS variables: the data pass gives each
// column an average that stands for its whole group of columns (those with the same spline or
// polynomial columns, one per CLASS level): a spline's group shares it (the group size holds its
// sum), an unseparated polynomial's group repeats it (divided by the number of CLASS variables
// when there are several). A row gives that sum back evenly over the nest groups that it takes
// within the group, and within each evenly over the columns it takes, as a covariate crossed with
// the same CLASS variables is averaged; the scaling's division by all nest groups taken (g) is
// undone. 1 where every column of a spline's group is taken and nothing is nested.
std::vector<double> heldShares(const LsmEffectSlot* slot, const double* block, std::int32_t n, double g) {
  std::vector<double> share(static_cast<std::size_t>(n), 1.0);
  const EffectRec* e = slot->effect;
  if (!slot->hold || e->nAllClass == 0 || !slot->design->efts) return share;
  std::vector<std::int32_t> splineParts;
  std::int32_t split = 0, unseparated = 0;
  for (std::int32_t p = 0; p < e->nParts; ++p) {
    const EftRec& x = slot->design->efts[e->parts[p]];
    unseparated += x.kind == kPoly && !x.separated;
    if (x.kind != kSpline) continue;
    splineParts.push_back(p);
    split += x.spline && x.spline->split;
  }
  const bool spline = !splineParts.empty();
  if (spline ? split == static_cast<std::int32_t>(splineParts.size()) : unseparated == 0) return share;
  const std::int32_t width = std::max(e->nClassCols, 1);
  std::vector<std::int32_t> nest(static_cast<std::size_t>(n));
  for (std::int32_t m = 0, r = 0; m < n; ++r) {
    std::int32_t o = slot->nextNestGroup(slot, m);
    if (o <= m || o > n) o = n;
    std::fill(nest.begin() + m, nest.begin() + o, r);
    m = o;
  }
  std::map<std::vector<std::int32_t>, std::map<std::int32_t, std::vector<std::int32_t>>> groups;
  for (std::int32_t c = 0; c < n; ++c) {
    std::vector<std::int32_t> key;
    if (spline && e->levelTable)
      for (std::int32_t p : splineParts) key.push_back(e->levelTable[static_cast<std::int64_t>(c) * e->rowLen + p]);
    else
      key.push_back(c / width);
    groups[key][nest[static_cast<std::size_t>(c)]].push_back(c);
  }
  std::vector<double> marks;
  for (const auto& [key, runs] : groups) {
    double size = 0, taken = 0;  // columns of the group, nest groups it takes
    marks.clear();
    for (const auto& [r, columns] : runs) {
      size += static_cast<double>(columns.size());
      double t = 0;
      for (std::int32_t c : columns) t += block[c];
      marks.push_back(t);
      taken += t != 0;
    }
    const double sum = spline ? size : e->nAllClass > 1 ? e->nAllClass : 1;
    std::size_t k = 0;
    for (const auto& [r, columns] : runs) {
      const double t = marks[k++];
      if (t != 0)
        for (std::int32_t c : columns) share[static_cast<std::size_t>(c)] = sum * g / (t * taken);
    }
  }
  return share;
}

std::int32_t ScaleCoeffs(const LsmEffectSlot* slot, double* block, std::int32_t length, std::int32_t groups) {
  const EffectRec* e = slot->effect;
  if (!e->columnMeans) return 1;
  const double g = std::max(1, groups);
  const std::int32_t n = std::min(e->nColumns, length);
  const std::vector<double> share = heldShares(slot, block, n, g);
  for (std::int32_t j = 0; j < n; ++j) block[j] *= e->columnMeans[j] * share[static_cast<std::size_t>(j)] / g;
  return 0;
}

int Compatible(const LsmEffectSlot* a, std::int64_t i, const LsmEffectSlot* b, std::int64_t j) {
  return effectsCompatible(a->effect, i, b->effect, j);
}

std::string_view nameOf(const EffectRec& e) {
  const char* n = e.displayName ? e.displayName : e.name;
  return n ? std::string_view(n) : std::string_view();
}

// What a pass over a margins data set gives: margins mode, the weighted column sums of the design
// rows; averaging mode, per level of the LS-means effect its weight and weighted row sum.
struct MarginsPass {
  std::vector<double> columns;
  std::vector<double> rows;
  std::vector<double> totals;
  double total = 0;
};

// Positions another margins data set on the BY group of the run's data set. False when it has no
// such group; a data set that cannot be matched ends the step.
bool prepareMargins(LevRunContext* run, DataSet* margins) {
  DataSet* current = run->data ? run->data->dataSet : nullptr;
  std::int32_t count = 0;
  const std::int32_t* numbers = nullptr;
  int rc = current ? xvallvr(margins, &count, &numbers) : kDataBadArgument;
  if (rc == kDataOk) rc = xvsele(margins);
  // The BY values are those of the current observation: make the group's first one current.
  if (rc == kDataOk) rc = xbyrwnd(current, 66);
  if (rc == kDataOk && !xybyget(current)) rc = kDataBadArgument;
  if (rc == kDataOk) rc = xbysync(margins, current);
  if (rc < 0) {
    xpmlog(183, 109);
    xexit(1012);
  }
  return rc == kDataOk;
}

// The columns of the LS-means effect that the current observation takes.
void observedLevels(LevRunContext* run, const EffectRec& ls, std::vector<std::int32_t>& out) {
  out.clear();
  const std::int32_t classical = ls.nAllClass > 0 ? zlevwel(&ls, run->levelIndex) : 0;
  if (classical < 0 || (ls.nAllClass > 0 && classical >= ls.nCombos)) return;
  if (ls.nParts == 0) {
    if (classical < ls.nColumns) out.push_back(classical);
    return;
  }
  const EftRec& x = run->design->efts[ls.parts[0]];
  std::vector<std::int32_t> positions(static_cast<std::size_t>(std::max(x.nClass, 1)) + 1);
  std::vector<char> seen(static_cast<std::size_t>(std::max(x.nColumns, 1)));
  const int n = zlevLSMBylevel(run, &x, positions.data(), seen.data());
  const std::int32_t width = ls.nAllClass > 0 && ls.nClassCols > 0 ? ls.nClassCols : 1;
  for (int k = 0; k < n; ++k) {
    const std::int64_t col = static_cast<std::int64_t>(positions[static_cast<std::size_t>(k)]) * width + classical;
    if (col >= 0 && col < ls.nColumns) out.push_back(static_cast<std::int32_t>(col));
  }
}

// One pass over the group's observations in `margins`: the run's own data set, or another one
// whose variables are bound to the design for the pass (the run record is restored after it).
// Margins mode takes every continuous value as 1, so a covariate column counts its observations.
// 0, or 1 when the other data set's variables cannot be bound.
int marginsPass(LevRunContext* run, std::int32_t position, DataSet* margins, std::int32_t first, bool averaging,
                MarginsPass& out) {
  LevContext* d = run->design;
  const EffectRec& ls = d->effects[position];
  const bool own = run->data && margins == run->data->dataSet;
  const LsmDataSave saved = SaveData(run);
  const std::size_t p = static_cast<std::size_t>(d->nColumns);
  std::vector<double> ones(static_cast<std::size_t>(std::max(d->nCont, 1)), 1.0);
  bool positioned = true;
  LevDataRec* record = nullptr;
  if (!own) {
    if (first) positioned = prepareMargins(run, margins);
    record = poolRecord<LevDataRec>(stepPool(), 0x3006 | kPoolNoFail);
    record->dataSet = margins;
    record->levelPool = saved.data ? saved.data->levelPool : nullptr;
    run->data = record;
    run->access.getInit = runGetInit;
    run->access.getNext = runGetNext;
    run->access.getVals = runGetVals;
    if (!averaging) {
      if (run->contValues) std::fill(run->contValues, run->contValues + d->nCont, 1.0);
      if (!saved.access.resetHook) d->nCont = 0;
    }
  } else if (!run->access.getInit || !run->access.getNext) {
    run->access.getInit = runGetInit;
    run->access.getNext = runGetNext;
  }
  const std::vector<std::int32_t> leftOut = run->nResponse > 0 ? zlevlsmFindYOnClass(run) : std::vector<std::int32_t>{};
  for (std::int32_t i : leftOut) d->classVars[i].var = nullptr;
  run->nResponse = 0;
  auto restore = [&] {
    if (own) run->nResponse = saved.nResponse;
    else ResetData(run, saved);
    for (std::int32_t i : leftOut) d->classVars[i].var = saved.classBinding[static_cast<std::size_t>(i)];
    if (record) vmfree_handler(stepPool(), record, -1, kPoolSizeUnknown);
  };
  if (!own) {
    bool bound = true;
    if (saved.access.resetHook) saved.access.resetHook(run);
    else bound = CheckData(run, margins) == 0;
    if (!bound) {
      restore();
      return 1;
    }
  }

  out = MarginsPass{};
  if (averaging) {
    out.rows.assign(static_cast<std::size_t>(ls.nColumns) * p, 0.0);
    out.totals.assign(static_cast<std::size_t>(ls.nColumns), 0.0);
  } else {
    out.columns.assign(p, 0.0);
  }
  // Margins mode on the own data set reads the covariates and replaces them; another data set
  // holds 1 for each already.
  const double* values = averaging || !own ? nullptr : ones.data();
  std::vector<double> row(std::max<std::size_t>(p, 1));
  std::vector<std::int32_t> levels;
  std::int64_t counted = 0;
  if (positioned) {
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      double w = 1, f = 1;
      const std::uint32_t status = zlevrgd(run, nullptr, &w, &f);
      if ((status & ~std::uint32_t{kLevelNotFound | kKeptEmpty}) != 0) continue;
      const double weight = std::floor(f) * w;
      out.total += weight;
      ++counted;
      zlevrgx(run, values, run->levelIndex, row.data());
      if (!averaging) {
        for (std::size_t j = 0; j < p; ++j) out.columns[j] += row[j] * weight;
        continue;
      }
      observedLevels(run, ls, levels);
      for (std::int32_t c : levels) {
        out.totals[static_cast<std::size_t>(c)] += weight;
        double* to = out.rows.data() + static_cast<std::size_t>(c) * p;
        for (std::size_t j = 0; j < p; ++j) to[j] += row[j] * weight;
      }
    }
  }
  restore();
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
                 DataSet* margins, std::int32_t first, std::int32_t averaging) {
  const LevContext* d = run->design;
  if (!averaging && zlevlsc(d, 0, 0) != 0) return nullptr;
  if (position < 0 || position >= d->nEffects) return nullptr;
  const EffectRec& lsEffect = d->effects[position];
  if (lsEffect.nParts > 0 && zlevlsmInvalidEftVar(d, position, 0) != 0) {
    const std::string_view name = nameOf(lsEffect);
    xpmlog(839, 792, static_cast<std::int64_t>(name.size()), name);
    return nullptr;
  }
  MarginsPass pass;
  if (margins && marginsPass(run, position, margins, first, averaging != 0, pass) != 0) return nullptr;
  const std::vector<double>& columnMargins = pass.columns;
  const double totalWeight = pass.total;

  const std::int64_t p = d->nColumns, r = lsEffect.nColumns;
  auto* coef = poolRecord<LsmCoef>(pool, 0x3006 | kPoolNoFail);
  coef->nRows = static_cast<std::int32_t>(r);
  coef->rows = poolArray<double>(pool, static_cast<std::size_t>(std::max<std::int64_t>(r * p, 1)), 0x3006 | kPoolNoFail);
  if (margins && averaging) {
    // The observed averages of the design rows per level; a level no observation takes has none.
    for (std::int64_t i = 0; i < r; ++i) {
      const double t = pass.totals[static_cast<std::size_t>(i)];
      for (std::int64_t j = 0; j < p; ++j)
        coef->rows[i * p + j] = t != 0 ? pass.rows[static_cast<std::size_t>(i * p + j)] / t : missingValue();
    }
    return coef;
  }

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
        // A spline's or polynomial's columns are held together; a record of a split spline or a
        // term of a separated polynomial is a covariate of its own, averaged like one.
        if ((part.kind == kSpline && !(part.spline && part.spline->split)) || (part.kind == kPoly && !part.separated)) {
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
    bool averaged = false, unsplit = false, spline = false, unseparated = false;
    std::int64_t faster = block;  // columns that vary faster than part k
    std::int64_t splineColumns = 1;
    for (std::int32_t k = ef.nParts - 1; k >= 0; --k) {
      EftRec& x = d->efts[ef.parts[k]];
      const std::int64_t c = std::max(x.nColumns, 1);
      if (x.kind == kSpline) {
        spline = true;
        splineColumns *= c;
        unsplit |= !(x.spline && x.spline->split);
      }
      unseparated |= x.kind == kPoly && !x.separated;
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
    // A spline column's value is shared by its columns at the effect's CLASS levels, as the data
    // pass's averages are (the LS-mean rows give a row's taken levels their share back).
    if (unsplit && ef.nAllClass > 0 && ef.nColumns > splineColumns) {
      const double shared = static_cast<double>(ef.nColumns / splineColumns);
      for (std::int64_t a = 0; a < ef.nColumns; ++a) avg[a] /= shared;
    }
    // An unseparated polynomial's value is split among several CLASS variables, as the data pass's
    // averages are (the LS-mean rows give it back).
    if (!spline && unseparated && ef.nAllClass > 1)
      for (std::int64_t a = 0; a < ef.nColumns; ++a) avg[a] /= ef.nAllClass;
  }
  return d;
}

}  // namespace qrv
