#include <cstring>

#include "levelize/levelize.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

int levelKeyCompare(const void* a, const void* b, int nbytes, int offset) {
  const char* pa = static_cast<const char*>(a) + offset;
  const char* pb = static_cast<const char*>(b) + offset;
  for (int k = 0; k < nbytes / 4; ++k) {
    std::int32_t x, y;
    std::memcpy(&x, pa + 4 * k, 4);
    std::memcpy(&y, pb + 4 * k, 4);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// Row r of the combinations against the key formed by `levels`: nested part first, then crossed.
int compareRow(const EffectRec* ef, int r, const std::int32_t* levels) {
  const std::int32_t* row = ef->combos + static_cast<std::ptrdiff_t>(r) * ef->nAllClass;
  for (int m = 0; m < ef->nNested; ++m) {
    std::int32_t x = row[ef->nCrossed + m], y = levels[ef->nested[m]];
    if (x != y) return x < y ? -1 : 1;
  }
  for (int m = 0; m < ef->nCrossed; ++m) {
    std::int32_t x = row[m], y = levels[ef->crossed[m]];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::int32_t zlevwel(const EffectRec* ef, const std::int32_t* levels) {
  if (ef->nAllClass == 0) return 0;
  if (!ef->combos) return -1;
  if (ef->nCombos == 0) return 0;
  std::int64_t g = ef->nCombos - 1;
  if (ef->strides) {
    std::int64_t sum = 0;
    for (int m = 0; m < ef->nAllClass; ++m) {
      sum += static_cast<std::int64_t>(ef->strides[m]) * levels[ef->allClass[m]];
      if (sum > ef->nCombos - 1) sum = ef->nCombos - 1;
    }
    g = sum < 0 ? 0 : sum;
  }
  const int gi = static_cast<int>(g);
  if (compareRow(ef, gi, levels) == 0) return gi;
  if (compareRow(ef, 0, levels) == 0) return 0;
  int lo = 0, hi = gi;
  while (hi - 1 > lo) {
    int mid = (lo + hi) / 2;
    int c = compareRow(ef, mid, levels);
    if (c == 0) return mid;
    if (c < 0) lo = mid;
    else hi = mid;
  }
  return ef->nCombos;
}

std::uint32_t zlevrgd(LevRunContext* run, double* y, double* w, double* f) {
  LevContext* d = run->design;
  if (!run->access.getVals) run->access.getVals = runGetVals;
  ValueRequest r;
  r.cont = run->contValues;
  r.classText = run->classText;
  r.y = y;
  r.w = w;
  r.f = f;
  run->access.getVals(run, r);
  std::uint32_t status = 0;

  if (d->nClass > 0) {
    std::int32_t* flags = nullptr;
    if (run->access.levelIndexHook) {
      flags = poolArray<std::int32_t>(run->data->levelPool, static_cast<std::size_t>(d->nClass), 0x3006 | kPoolNoFail);
      run->access.levelIndexHook(flags, d->hookData);
    }
    for (int i = 0; i < d->nClass; ++i) {
      const ClassVarRec& c = d->classVars[i];
      if (!c.var) continue;
      run->levelIndex[i] = c.nLevels > 0 ? zlevlwh(nullptr, &c, run->classText[i]) : -1;
      if (run->levelIndex[i] >= 0 || (flags && !flags[i])) continue;
      bool response = false;
      for (int k = 0; k < run->nResponse; ++k) response |= run->respClassMap && run->respClassMap[k] == &run->levelIndex[i];
      status |= response ? kResponseMissing : (kDesignMissing | kLevelNotFound);
      if (!response && d->flags.fullRank) status |= kNotInDesign;
    }
    if (flags) vmfree_handler(run->data->levelPool, flags, -1, 4);
  }

  for (int j = 0; j < d->nCont; ++j) {
    const ContVarRec& c = d->contVars[j];
    if (!c.var) continue;
    double& v = run->contValues[j];
    if (isMissing(v)) {
      status |= kDesignMissing | kContMissing;
    } else if (!d->flags.noStandardize) {
      v = c.halfRange > 0.0 ? (v - c.midpoint) / c.halfRange : 0.0;
    }
  }
  if (run->extraDesign && isMissing(run->extraDesign->value)) status |= kDesignMissing;
  if (run->extraResp2 && isMissing(run->extraResp2->value)) status |= kResponseMissing;
  if (y)
    for (int k = 0; k < run->nResponse; ++k)
      if (isMissing(y[k])) status |= kResponseMissing;
  if (run->extraResp1 && isMissing(run->extraResp1->value)) status |= kResponseMissing;
  auto badWeight = [d](double v) { return isMissing(v) || (d->flags.zeroWeightOk ? v < 0.0 : v <= 0.0); };
  if (w && run->nWeight > 0 && run->weights && badWeight(*w)) status |= kBadWeight;
  if (f && run->freq && badWeight(*f)) status |= kBadWeight;

  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    EffectCell& cell = d->effectValues[e];
    cell.value = 1.0;
    for (int m = 0; m < ef.nCont; ++m) {
      const ContVarRec& c = d->contVars[ef.contList[m]];
      if (!c.var) continue;
      double v = run->contValues[ef.contList[m]];
      if (isMissing(v) || isMissing(cell.value)) {
        cell.value = missingValue();
        status |= kNotInDesign;
      } else {
        cell.value *= v;
      }
    }
  }
  if (!d->flags.fullRank) {
    for (int e = 0; e < d->nEffects; ++e) {
      const EffectRec& ef = d->effects[e];
      EffectCell& cell = d->effectValues[e];
      cell.column = ef.nColumns == 0 ? -1 : zlevwel(&ef, run->levelIndex);
      if (ef.nColumns != 0 && cell.column >= ef.nCombos) status |= kDesignMissing | kNotInDesign;
    }
  }
  return status;
}

void zlevrgx(LevRunContext* run, const double* values, const std::int32_t* levels, double* row) {
  LevContext* d = run->design;
  if (values && values != run->contValues && d->nCont > 0)
    std::memcpy(run->contValues, values, sizeof(double) * static_cast<std::size_t>(d->nCont));
  if (levels && levels != run->levelIndex && d->nClass > 0)
    std::memcpy(run->levelIndex, levels, sizeof(std::int32_t) * static_cast<std::size_t>(d->nClass));
  if (d->nColumns > 0) std::memset(row, 0, sizeof(double) * static_cast<std::size_t>(d->nColumns));
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    const EffectCell& cell = d->effectValues[e];
    if (ef.nColumns == 0 || cell.column < 0 || cell.column >= ef.nClassCols) continue;
    double* block = row + ef.firstColumn;
    // The own cell goes first; each part, from the last, spreads the block built so far over
    // its columns in place (the left factor varies slowest).
    std::int64_t len = ef.nClassCols;
    block[cell.column] = cell.value;
    for (int p = ef.nParts - 1; p >= 0; --p) {
      const EftRec& part = d->efts[ef.parts[p]];
      const int n = part.nColumns;
      if (n <= 0) {
        std::memset(block, 0, sizeof(double) * static_cast<std::size_t>(len));
        break;
      }
      for (int c = n - 1; c >= 0; --c)
        for (std::int64_t j = len - 1; j >= 0; --j) block[c * len + j] = part.values[c] * block[j];
      len *= n;
    }
  }
  if (run->access.rowHook) run->access.rowHook(run);
}

int FitGetY(LevRunContext* run, double* y) {
  return (zlevrgd(run, y, nullptr, nullptr) & (kBadWeight | kDesignMissing | kResponseMissing | kNotInDesign)) == 0;
}

int FitGetW(LevRunContext* run, double* w) {
  return (zlevrgd(run, nullptr, w, nullptr) & (kBadWeight | kDesignMissing | kResponseMissing | kNotInDesign)) == 0;
}

}  // namespace qrv
