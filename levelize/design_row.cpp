#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "levelize/coding.h"
#include "levelize/level_cache.h"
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
  const LevContext* d = ef->design;
  for (int m = 0; m < ef->nNested; ++m) {
    const std::int32_t v = ef->nested[m];
    std::int32_t x = zlevOrderKey(d, v, row[ef->nCrossed + m]), y = zlevOrderKey(d, v, levels[v]);
    if (x != y) return x < y ? -1 : 1;
  }
  for (int m = 0; m < ef->nCrossed; ++m) {
    const std::int32_t v = ef->crossed[m];
    std::int32_t x = zlevOrderKey(d, v, row[m]), y = zlevOrderKey(d, v, levels[v]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The position of the observation's combination in the effect's list, as zlevwel finds it. When
// every combination of the effect's levels occurs, the sorted list holds them all in order and the
// combination's rank among them is its position: one comparison confirms it.
std::int64_t combinationColumn(const LevContext* d, const EffectRec& ef, const std::int32_t* levels) {
  if (ef.nAllClass > 0 && ef.combos) {
    std::int64_t rank = 0, all = 1;  // `all` stops growing past nCombos: then not all occur
    auto place = [&](std::int32_t i) {
      const std::int32_t n = d->classVars[i].nLevels;
      const std::int32_t k = zlevOrderKey(d, i, levels[i]);
      if (all > ef.nCombos) return;
      all *= n;
      rank = k >= 0 && k < n && rank >= 0 ? rank * n + k : -1;
    };
    for (int m = 0; m < ef.nNested; ++m) place(ef.nested[m]);
    for (int m = 0; m < ef.nCrossed; ++m) place(ef.crossed[m]);
    if (all == ef.nCombos && rank >= 0 && rank < ef.nCombos && compareRow(&ef, static_cast<int>(rank), levels) == 0)
      return rank;
  }
  return zlevwel(&ef, levels);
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

namespace {

// Masked entries are skipped only under an active mask.
const VarMask* activeMask(const LevContext* d) { return d->varMask && d->varMask->active == '1' ? d->varMask : nullptr; }
bool masked(const VarMask* m, const char* on, int k) { return m && on && on[k] == '0'; }

// Whether constructed part `x` of effect `ef` can be formed for the current observation; an empty
// multimember part kept under NOEFFECT marks the effect and the status.
bool partFormed(const LevRunContext* run, const LevContext* d, EffectRec& ef, const EftRec& x, std::uint32_t& status) {
  const double* cont = run->contValues;
  switch (x.kind) {
    case 1: {
      const bool weighted = x.nCont > 0;
      bool anyKnown = false;
      double weightSum = 0.0;
      for (int m = 0; m < x.nClass; ++m) {
        if (run->levelIndex[x.classPos[m]] < 0) continue;
        anyKnown = true;
        if (!weighted || m >= x.nCont) continue;
        const double v = cont[x.contPos[m]];
        if (isMissing(v)) return false;
        weightSum += v;
      }
      if (!anyKnown) {
        if (!x.noEffect) return false;
        ef.keptMissing = 1;
        status |= kKeptEmpty;
        return true;
      }
      return !(x.stdize && weighted && weightSum == 0.0);
    }
    case 2:
      for (int m = 0; m < x.nClass; ++m)
        if (run->levelIndex[x.classPos[m]] == -1) return false;
      for (int m = 0; m < x.nCont; ++m)
        if (isMissing(cont[x.contPos[m]])) return false;
      return true;
    case 3:
    case 4:
      for (int m = 0; m < x.nCont; ++m)
        if (isMissing(cont[x.contPos[m]])) return false;
      return true;
    case 5:
      return !(d->hasLag && x.lag && x.lag->lagLevel == -1);
    default:
      return true;
  }
}

// Runs the part test over the effect's parts; false at the first part that cannot be formed.
bool partsFormed(const LevRunContext* run, const LevContext* d, EffectRec& ef, std::uint32_t& status) {
  ef.keptMissing = 0;
  for (int p = 0; p < ef.nParts; ++p)
    if (!partFormed(run, d, ef, d->efts[ef.parts[p]], status)) return false;
  return true;
}

// The levels of the CLASS variables by their formatted values, which `getVals` has just read
// (with the raw values when `rawRead`, so that a missing value finds no level).
void searchLevels(LevRunContext* run, const VarMask* mask, bool rawRead) {
  LevContext* d = run->design;
  for (int i = 0, nNum = 0, nChar = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    if (!c.var) continue;
    const bool numeric = c.var->type == kNumericVar;
    const int slot = numeric ? nNum++ : nChar++;
    if (masked(mask, mask ? mask->classOn : nullptr, i)) continue;
    const bool absent = rawRead && (numeric ? levelAbsent(c, run->numRaw[slot], nullptr, 0)
                                            : levelAbsent(c, 0.0, run->charRaw[slot].buffer, run->charRaw[slot].length));
    // The search also puts the text in the form of the level texts, a missing value's too.
    const std::int32_t level = c.nLevels > 0 ? zlevlwh(nullptr, &c, run->classText[i]) : -1;
    run->levelIndex[i] = absent ? -1 : level;
  }
}

// Whether the default data access can hand over the raw CLASS values with the formatted ones.
bool readsRawValues(const LevRunContext* run) {
  const LevContext* d = run->design;
  if (run->access.getVals != runGetVals || !run->numRaw) return false;
  for (int i = 0; i < d->nClass; ++i)
    if (d->classVars[i].var && d->classVars[i].var->type != kNumericVar && !run->charRaw) return false;
  return true;
}

// Whether the levels can be taken from the level caches: the run reads through the default data
// access, which yields the raw values whose bits key them.
bool cachesLevels(const LevRunContext* run) {
  return run->access.getVals == runGetVals && run->numRaw && run->data && run->data->dataSet && run->data->levelPool;
}

// Copies a level text of `n` bytes; level texts are mostly short, so without a library call.
void copyText(char* to, const char* from, int n) {
  if (n < 8 || n > 16) {
    std::memcpy(to, from, static_cast<std::size_t>(n));
    return;
  }
  std::uint64_t head, tail;
  std::memcpy(&head, from, 8);
  std::memcpy(&tail, from + n - 8, 8);
  std::memcpy(to, &head, 8);
  std::memcpy(to + n - 8, &tail, 8);
}

// The level and text of CLASS variable i from its cache record.
void takeCached(LevRunContext* run, const ClassVarRec& c, int i, const void* hit) {
  const char* record = static_cast<const char*>(hit);
  std::memcpy(&run->levelIndex[i], record, sizeof(std::int32_t));
  copyText(run->classText[i], record + sizeof(std::int32_t), c.width);
}

// Records the level of a raw value in the variable's cache (made to hold for the current levels
// when `k` does not).
void cacheLevel(MemPool* pool, ClassVarRec& c, const void* dataSet, LevelCache* k, bool numeric, double raw,
                const char* bytes, std::int32_t level) {
  if (!k) k = renewLevelCache(pool, c, dataSet);
  const char* record = k->records + static_cast<std::ptrdiff_t>(level) * k->recordSize;
  if (!numeric) {
    k->texts.add(pool, bytes, record, level);
    return;
  }
  if (!k->levels.add(pool, raw, record, level)) return;
  if (k->denseLevels)
    if (const std::int32_t at = denseIndex(raw, k->nDense); at >= 0) k->denseLevels[at] = level;
}

// The cache record of a numeric raw value, or null.
const void* cachedNumber(const LevelCache* k, double raw) {
  const std::int32_t level = denseLevel(k, raw);
  if (level >= 0) return k->records + static_cast<std::ptrdiff_t>(level) * k->recordSize;
  return k->levels.find(raw);
}

// The levels of the CLASS variables by their raw values, which runGetRawVals has just read. When
// every raw value was met before, its cached level and text serve; otherwise the formatted values
// are read and searched as `searchLevels` does, and what is found is cached. Either way the level
// indexes and the texts left in classText are those of the search.
void lookUpLevels(LevRunContext* run, const VarMask* mask) {
  LevContext* d = run->design;
  const void* dataSet = run->data->dataSet;
  int i = 0;
  for (int nNum = 0, nChar = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    if (!c.var) continue;
    const bool numeric = c.var->type == kNumericVar;
    if (c.nLevels <= 0 || masked(mask, mask ? mask->classOn : nullptr, i) || (!numeric && !run->charRaw)) break;
    const double raw = numeric ? run->numRaw[nNum++] : 0.0;
    const CharRaw* bytes = numeric ? nullptr : &run->charRaw[nChar++];
    // A missing value has no level; its formatted text comes with the search below.
    if (numeric ? levelAbsent(c, raw, nullptr, 0) : levelAbsent(c, 0.0, bytes->buffer, bytes->length)) break;
    const LevelCache* k = currentLevelCache(c, dataSet);
    if (!k) break;
    const void* hit = numeric ? cachedNumber(k, raw) : k->texts.find(bytes->buffer);
    if (!hit) break;
    takeCached(run, c, i, hit);
  }
  if (i == d->nClass) return;

  ValueRequest text;
  text.classText = run->classText;
  run->access.getVals(run, text);
  MemPool* pool = run->data->levelPool;
  for (int j = 0, nNum = 0, nChar = 0; j < d->nClass; ++j) {
    ClassVarRec& c = d->classVars[j];
    if (!c.var) continue;
    const bool numeric = c.var->type == kNumericVar;
    const double raw = numeric ? run->numRaw[nNum++] : 0.0;
    const char* bytes = !numeric && run->charRaw ? run->charRaw[nChar].buffer : nullptr;
    if (!numeric) ++nChar;
    if (masked(mask, mask ? mask->classOn : nullptr, j)) continue;
    if (c.nLevels <= 0) {
      run->levelIndex[j] = -1;
      continue;
    }
    if (numeric ? levelAbsent(c, raw, nullptr, 0) : bytes && levelAbsent(c, 0.0, bytes, run->charRaw[nChar - 1].length)) {
      levelPosition(&c, run->classText[j]);  // the text in the form of the level texts
      run->levelIndex[j] = -1;
      continue;
    }
    if (!numeric && !bytes) {
      run->levelIndex[j] = zlevlwh(nullptr, &c, run->classText[j]);
      continue;
    }
    LevelCache* k = currentLevelCache(c, dataSet);
    if (const void* hit = !k ? nullptr : numeric ? cachedNumber(k, raw) : k->texts.find(bytes)) {
      takeCached(run, c, j, hit);
      continue;
    }
    const std::int32_t at = levelPosition(&c, run->classText[j]);
    if (at >= 0) cacheLevel(pool, c, dataSet, k, numeric, raw, bytes, c.sortedIndex[at]);
    run->levelIndex[j] = at < 0 ? -1 : c.sortedIndex[at];
  }
}

}  // namespace

bool zlevRawLevelsUsable(const LevRunContext* run) {
  const LevContext* d = run->design;
  if (!cachesLevels(run)) return false;
  for (int i = 0; i < d->nClass; ++i)
    if (!d->classVars[i].var || (d->classVars[i].var->type != kNumericVar && !run->charRaw)) return false;
  return true;
}

bool zlevRawLevels(LevRunContext* run) {
  LevContext* d = run->design;
  const void* dataSet = run->data->dataSet;
  bool textsRead = false;
  for (int i = 0, nNum = 0, nChar = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    const bool numeric = c.var->type == kNumericVar;
    const double raw = numeric ? run->numRaw[nNum++] : 0.0;
    const char* bytes = numeric ? nullptr : run->charRaw[nChar++].buffer;
    if (c.nLevels <= 0) return false;
    if (numeric ? levelAbsent(c, raw, nullptr, 0) : levelAbsent(c, 0.0, bytes, run->charRaw[nChar - 1].length)) {
      run->levelIndex[i] = -1;
      return false;
    }
    LevelCache* k = currentLevelCache(c, dataSet);
    if (k) {
      std::int32_t level = -1;  // the caches hold levels only
      if (numeric) {
        level = denseLevel(k, raw);
        if (level < 0)
          if (const auto* hit = k->levels.slot(raw)) level = hit->tally;
      } else if (const auto* hit = k->texts.slot(bytes)) {
        level = hit->tally;
      }
      if (level >= 0) {
        run->levelIndex[i] = level;
        continue;
      }
    }
    if (!textsRead) {
      ValueRequest text;
      text.classText = run->classText;
      run->access.getVals(run, text);
      textsRead = true;
    }
    const std::int32_t at = levelPosition(&c, run->classText[i]);
    if (at < 0) {
      run->levelIndex[i] = -1;
      return false;
    }
    cacheLevel(run->data->levelPool, c, dataSet, k, numeric, raw, bytes, c.sortedIndex[at]);
    run->levelIndex[i] = c.sortedIndex[at];
  }
  return true;
}

bool zlevBadWeight(const LevContext* d, double v) { return isMissing(v) || (d->flags.zeroWeightOk ? v < 0.0 : v <= 0.0); }

std::uint32_t zlevValueStatus(const LevRunContext* run, const double* y, const double* w, const double* f) {
  const LevContext* d = run->design;
  if (y)
    for (int k = 0; k < run->nResponse; ++k)
      if (isMissing(y[k])) return kResponseMissing;
  if ((run->extraResp1 && isMissing(run->extraResp1->value)) || (run->extraResp2 && isMissing(run->extraResp2->value)))
    return kResponseMissing;
  if (w && run->weights && run->nWeight > 0 && zlevBadWeight(d, *w)) return kBadWeight;
  if (f && run->freq && zlevBadWeight(d, *f)) return kBadWeight;
  for (int j = 0; j < d->nCont; ++j)
    if (d->contVars[j].var && isMissing(run->contValues[j])) return kDesignMissing;
  if (run->extraDesign && isMissing(run->extraDesign->value)) return kDesignMissing;
  return 0;
}

LevelCache* renewLevelCache(MemPool* pool, ClassVarRec& c, const void* dataSet) {
  LevelCache* k = c.levelCache;
  // A cache made for the same levels lives in their pool; one of other levels may not.
  if (k && k->sortedLevels == c.sortedLevels && k->nLevels == c.nLevels) {
    k->levels.release(pool);
    k->texts.release(pool);
    if (k->records) vmfree_handler(pool, k->records, -1, kPoolSizeUnknown);
    if (k->denseLevels) vmfree_handler(pool, k->denseLevels, -1, kPoolSizeUnknown);
  } else {
    k = poolRecord<LevelCache>(pool, 0x3006 | kPoolNoFail);
    new (&k->levels) BasicRawValueMap<std::int32_t>();
  }
  new (&k->texts) BasicRawTextMap<std::int32_t>(c.var->type == kNumericVar ? 0 : c.var->length);
  // Records 4-byte aligned, the text behind the index.
  k->recordSize = static_cast<std::int32_t>(sizeof(std::int32_t)) + (c.width + 3) / 4 * 4;
  k->records = poolArray<char>(pool, static_cast<std::size_t>(c.nLevels) * static_cast<std::size_t>(k->recordSize),
                               0x3004 | kPoolNoFail);
  for (std::int32_t at = 0; at < c.nLevels; ++at) {
    char* record = k->records + static_cast<std::ptrdiff_t>(c.sortedIndex[at]) * k->recordSize;
    std::memcpy(record, &c.sortedIndex[at], sizeof(std::int32_t));
    std::memcpy(record + sizeof(std::int32_t), c.sortedLevels[at], static_cast<std::size_t>(c.width));
  }
  // Room for codes up to four times the number of levels: 16 bytes a level at most.
  k->nDense = 0;
  k->denseLevels = nullptr;
  if (c.var->type == kNumericVar) {
    const std::int32_t n = c.nLevels < (1 << 22) ? 4 * c.nLevels + 64 : 0;
    if (n > 0) k->denseLevels = poolArray<std::int32_t>(pool, static_cast<std::size_t>(n), 0x3004);
    if (k->denseLevels) {
      k->nDense = n;
      std::fill(k->denseLevels, k->denseLevels + n, -1);
    }
  }
  k->dataSet = dataSet;
  k->var = c.var;
  k->number = c.var->number;
  k->format = c.var->format;
  k->width = c.width;
  k->sortedLevels = c.sortedLevels;
  k->nLevels = c.nLevels;
  c.levelCache = k;
  return k;
}

// The lagged level of the current observation: -1 none, -2 within the first nLag periods.
std::int32_t zlevLaggedLevelOf(const LevRunContext* run, const EftLagRec& lag) {
  if (lag.noLagDesign) return -1;
  const LagDesignTable* t = &lag.lagDesign;
  if (lag.designOverride) {
    t = lag.designOverride;
  } else if (lag.roleZeroDesign && lag.roleVar >= 0) {
    const double role = run->contValues[lag.roleVar];
    if (isMissing(role)) return -1;
    if (role == 0.0) t = lag.roleZeroDesign;
  }
  std::int32_t group;
  if (t->groupTree) {
    // A find, never an insert: the shared probe must not enter the tree.
    constexpr int keyOffset = static_cast<int>(offsetof(LagGroupNode, key));
    std::vector<char> scratch;
    char* probe = reinterpret_cast<char*>(lag.probe);
    if (!probe) {
      scratch.resize(static_cast<std::size_t>(keyOffset) + 4u * static_cast<std::size_t>(lag.nWithin));
      probe = scratch.data();
    }
    for (int m = 0; m < lag.nWithin; ++m) {
      const std::int32_t level = run->levelIndex[lag.within[m]];
      if (level < 0) return -1;
      std::memcpy(probe + keyOffset + 4 * m, &level, 4);
    }
    TreeNode* root = t->groupTree;
    const auto* node = reinterpret_cast<const LagGroupNode*>(ztrefdf(&root, probe, 4 * lag.nWithin, keyOffset, levelKeyCompare));
    if (!node) return -1;
    group = node->ordinal;
  } else {
    group = lag.nWithin > 0 ? run->levelIndex[lag.within[0]] : -1;
  }
  const std::int32_t period = run->levelIndex[lag.periodVar];
  if (group < 0 || period < 0) return -1;
  if (period < lag.nLag) return -2;
  const std::int64_t column = period - lag.nLag;
  if (!t->table || group >= t->nGroups || column >= lag.nPeriods) return -1;
  return t->table[column + static_cast<std::int64_t>(group) * lag.nPeriods] - 1;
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
  const bool current = run->valuesCurrent && !y && !w && !f;
  const bool cached = !current && d->nClass > 0 && cachesLevels(run);
  if (cached) {
    // Both read vectors come into being as for a formatted read, whose messages they may write.
    SetupXV(run, 1);
    r.classText = nullptr;
    r.numRaw = run->numRaw;
    r.charRaw = run->charRaw;
    runGetRawVals(run, r);
  } else if (!current) {
    if (d->nClass > 0 && readsRawValues(run)) {
      r.numRaw = run->numRaw;
      r.charRaw = run->charRaw;
    }
    run->access.getVals(run, r);
  }
  std::uint32_t status = 0;
  const VarMask* mask = activeMask(d);
  bool modelVarWithoutLevel = false;  // full rank only

  std::int32_t* hookFlags = nullptr;
  if (d->nClass > 0) {
    if (run->access.levelIndexHook) {
      hookFlags = poolArray<std::int32_t>(run->data->levelPool, static_cast<std::size_t>(d->nClass), 0x3006 | kPoolNoFail);
      run->access.levelIndexHook(hookFlags, d->hookData);
    }
    if (cached) lookUpLevels(run, mask);
    else if (!current) searchLevels(run, mask, r.numRaw != nullptr);
    for (int i = 0; i < d->nClass; ++i) {
      const ClassVarRec& c = d->classVars[i];
      if (!c.var || masked(mask, mask ? mask->classOn : nullptr, i)) continue;
      if (run->levelIndex[i] >= 0 || (hookFlags && !hookFlags[i])) continue;
      bool response = false;
      for (int k = 0; k < run->nResponse; ++k) response |= run->respClassMap && run->respClassMap[k] == &run->levelIndex[i];
      if (response) {
        status |= kResponseMissing;
        continue;
      }
      status |= kDesignMissing | kLevelNotFound;
      if (d->flags.fullRank) {
        const VarMask* inModel = SetInmodel(run);
        if (inModel->classOn && inModel->classOn[i] == '1') modelVarWithoutLevel = true;
      }
    }
  }

  if (d->hasLag) {
    for (int k = 0; k < d->nEft; ++k) {
      EftRec& x = d->efts[k];
      if (x.kind != 5 || !x.lag || masked(mask, mask ? mask->eftOn : nullptr, k)) continue;
      x.lag->lagLevel = zlevLaggedLevelOf(run, *x.lag);
      if (x.lag->lagLevel == -1) status |= kDesignMissing;
    }
  }

  // A missing value that only concerns what can still be formed (one member of a multimember
  // part, say) does not exclude the observation.
  if ((status & kDesignMissing) && d->nEft > 0) {
    bool keep = false;
    for (int e = 0; e < d->nEffects && !keep; ++e) {
      if (masked(mask, mask ? mask->effectOn : nullptr, e)) continue;
      EffectRec& ef = d->effects[e];
      if (ef.nParts > 0 && !partsFormed(run, d, ef, status)) {
        status |= kDesignMissing | kNotInDesign;
        keep = true;
        break;
      }
      for (int m = 0; m < ef.nAllClass && !keep; ++m) keep = run->levelIndex[ef.allClass[m]] == -1;
    }
    if (!keep) {
      status &= ~kDesignMissing;
      modelVarWithoutLevel = false;
    }
  }

  for (int j = 0; j < d->nCont; ++j) {
    const ContVarRec& c = d->contVars[j];
    if (!c.var || masked(mask, mask ? mask->contOn : nullptr, j)) continue;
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
  if (w && run->nWeight > 0 && run->weights && zlevBadWeight(d, *w)) status |= kBadWeight;
  if (f && run->freq && zlevBadWeight(d, *f)) status |= kBadWeight;

  for (int e = 0; e < d->nEffects; ++e) {
    if (masked(mask, mask ? mask->effectOn : nullptr, e)) continue;
    EffectRec& ef = d->effects[e];
    if (ef.nParts > 0 && !(status & kNotInDesign) && !partsFormed(run, d, ef, status)) status |= kDesignMissing | kNotInDesign;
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
      if (masked(mask, mask ? mask->effectOn : nullptr, e)) continue;
      const EffectRec& ef = d->effects[e];
      EffectCell& cell = d->effectValues[e];
      cell.column = ef.nColumns == 0 ? -1 : combinationColumn(d, ef, run->levelIndex);
      if (ef.nColumns != 0 && cell.column >= ef.nCombos) status |= kDesignMissing | kNotInDesign;
    }
  } else if (modelVarWithoutLevel) {
    status |= kNotInDesign;
  }
  if (hookFlags) vmfree_handler(run->data->levelPool, hookFlags, -1, 4);
  return status;
}

void zlevrgx(LevRunContext* run, const double* values, const std::int32_t* levels, double* row) {
  LevContext* d = run->design;
  if (values && values != run->contValues && d->nCont > 0)
    std::memcpy(run->contValues, values, sizeof(double) * static_cast<std::size_t>(d->nCont));
  if (levels && levels != run->levelIndex && d->nClass > 0)
    std::memcpy(run->levelIndex, levels, sizeof(std::int32_t) * static_cast<std::size_t>(d->nClass));
  // The constructed-effect code fills each record's values for the observation afresh.
  for (int k = 0; k < d->nEft; ++k) d->efts[k].computed = 0;
  if (run->access.rowHook) run->access.rowHook(run);
  if (d->nColumns > 0) std::memset(row, 0, sizeof(double) * static_cast<std::size_t>(d->nColumns));
  const VarMask* mask = activeMask(d);
  for (int e = 0; e < d->nEffects; ++e) {
    if (masked(mask, mask ? mask->effectOn : nullptr, e)) continue;
    zlevEffectBlock(run, e, row + d->effects[e].firstColumn);
  }
}

VarMask* SetInmodel(LevRunContext* run) {
  LevContext* d = run->design;
  if (d->varMask) return d->varMask;
  MemPool* pool = run->data->levelPool;
  auto* m = poolRecord<VarMask>(pool, 0x3006 | kPoolNoFail);
  auto chars = [pool](int n) {
    char* a = n > 0 ? poolArray<char>(pool, static_cast<std::size_t>(n), 0x3004 | kPoolNoFail) : nullptr;
    if (a) std::memset(a, '0', static_cast<std::size_t>(n));
    return a;
  };
  m->active = '0';
  m->effectOn = chars(d->nEffects);
  m->eftOn = chars(d->nEft);
  m->contOn = chars(d->nCont);
  m->classOn = chars(d->nClass);
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    m->effectOn[e] = '1';
    for (int k = 0; k < ef.nCont; ++k) m->contOn[ef.contList[k]] = '1';
    for (int k = 0; k < ef.nAllClass; ++k) m->classOn[ef.allClass[k]] = '1';
    for (int p = 0; p < ef.nParts; ++p) {
      const EftRec& x = d->efts[ef.parts[p]];
      m->eftOn[ef.parts[p]] = '1';
      for (int k = 0; k < x.nClass; ++k) m->classOn[x.classPos[k]] = '1';
      for (int k = 0; k < x.nCont; ++k) m->contOn[x.contPos[k]] = '1';
      if (x.lag) {
        for (int k = 0; k < x.lag->nWithin; ++k) m->classOn[x.lag->within[k]] = '1';
        m->classOn[x.lag->periodVar] = '1';
      }
    }
  }
  for (int k = 0; k < run->nResponse; ++k)
    for (int i = 0; i < d->nClass; ++i)
      if (run->responses[k].var && d->classVars[i].var && d->classVars[i].var->number == run->responses[k].var->number)
        m->classOn[i] = '1';
  d->varMask = m;
  return m;
}

int eCompare(const EffectRec* effect, int r, const std::int32_t* levels) { return compareRow(effect, r, levels); }

int EqIntList(const std::int32_t* values, const std::int32_t* levels, int n, const std::int32_t* positions) {
  for (int i = 0; i < n; ++i)
    if (values[i] != levels[positions[i]]) return 0;
  return 1;
}

int FitGetY(LevRunContext* run, double* y) {
  return (zlevrgd(run, y, nullptr, nullptr) & (kBadWeight | kDesignMissing | kResponseMissing | kNotInDesign)) == 0;
}

int FitGetW(LevRunContext* run, double* w) {
  return (zlevrgd(run, nullptr, w, nullptr) & (kBadWeight | kDesignMissing | kResponseMissing | kNotInDesign)) == 0;
}

}  // namespace qrv
