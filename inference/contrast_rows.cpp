#include "inference/contrast_rows.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "inference/hyp_rows.h"
#include "levelize/design.h"
#include "levelize/order_tree.h"
#include "platform/supervisor.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"

namespace qrv {

namespace {

const std::int32_t* levelsOf(const EffectRec& ef, std::int64_t c) {
  if (ef.levelTable) return ef.levelTable + c * ef.rowLen + (ef.rowLen - ef.nAllClass);
  return ef.combos ? ef.combos + c * ef.nAllClass : nullptr;
}

std::int32_t modelEffectOf(const LevContext* d, const ParsedEffect* wanted) {
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    if (ef.parsed == wanted) return e;
    if (ef.parsed == nullptr && ef.name && wanted->name &&
        std::string_view(ef.name) == std::string_view(wanted->name, static_cast<std::size_t>(wanted->nameLen)))
      return e;
  }
  return -1;
}

// t contains s (t is not s).
bool contains(const LevContext* d, std::int32_t s, std::int32_t t) { return effectContainment()(d, s, t) == -1; }

std::int32_t sharedClass(const EffectRec& a, const EffectRec& b) {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < a.nAllClass; ++i)
    for (std::int32_t j = 0; j < b.nAllClass; ++j) n += a.allClass[i] == b.allClass[j] ? 1 : 0;
  return n;
}

}  // namespace

std::int32_t Fillin(const LevContext* design, double* row, std::int32_t t, std::int32_t s) {
  const EffectRec& src = design->effects[s];
  const EffectRec& tgt = design->effects[t];
  if (src.nColumns <= 0 || tgt.nColumns <= 0) return 0;
  if (src.nParts > 0 || tgt.nParts > 0) return 1;  // constructed effects are filled by their own rules
  const std::int32_t nLevels = tgt.nCombos > 0 ? tgt.nCombos : tgt.nColumns;
  if (src.nAllClass == 0) {
    const double v = row[src.firstColumn] / nLevels;
    for (std::int32_t c = 0; c < nLevels; ++c) row[tgt.firstColumn + c] += v;
    return 0;
  }
  // Position in t of each CLASS variable of s.
  std::vector<std::int32_t> at(static_cast<std::size_t>(src.nAllClass), -1);
  for (std::int32_t i = 0; i < src.nAllClass; ++i)
    for (std::int32_t j = 0; j < tgt.nAllClass; ++j)
      if (src.allClass[i] == tgt.allClass[j]) at[static_cast<std::size_t>(i)] = j;
  for (std::int32_t j = 0; j < src.nColumns; ++j) {
    const double v = row[src.firstColumn + j];
    const std::int32_t* sl = levelsOf(src, j);
    if (v == 0 || sl == nullptr) continue;
    std::vector<std::int32_t> match;
    for (std::int32_t c = 0; c < nLevels; ++c) {
      const std::int32_t* tl = levelsOf(tgt, c);
      if (tl == nullptr) return 1;
      bool same = true;
      for (std::int32_t i = 0; i < src.nAllClass && same; ++i) {
        const std::int32_t k = at[static_cast<std::size_t>(i)];
        same = k >= 0 && tl[k] == sl[i];
      }
      if (same) match.push_back(c);
    }
    for (std::int32_t c : match) row[tgt.firstColumn + c] += v / static_cast<double>(match.size());
  }
  return 0;
}

std::int32_t contrastRowCount(const ContrastEntry& e) {
  return e.kind == 'e' ? e.nRows : std::max(e.nFixedRowCounts, e.nRandomRowCounts);
}

bool contrastFixedRows(const LevContext* d, const ContrastEntry& e, bool quiet, std::vector<double>& rows) {
  const std::int64_t p = d->nColumns;
  const std::int32_t nRows = contrastRowCount(e);
  rows.assign(static_cast<std::size_t>(std::max(nRows, 0) * p), 0.0);
  std::vector<std::int32_t> model(static_cast<std::size_t>(e.nFixedEffects));
  for (std::int32_t k = 0; k < e.nFixedEffects; ++k) {
    model[static_cast<std::size_t>(k)] = modelEffectOf(d, e.fixedEffects[k]);
    const std::int32_t m = model[static_cast<std::size_t>(k)];
    if (m < 0 || d->effects[m].nColumns <= 0) return false;
  }
  std::int32_t spec = 0, from = 0, failures = 0;
  for (std::int32_t r = 0; r < nRows; ++r) {
    double* row = rows.data() + r * p;
    const std::int32_t end = std::min(e.nFixedEffects, spec + (r < e.nFixedRowCounts ? e.fixedRowCounts[r] : 0));
    std::vector<char> isGiven(static_cast<std::size_t>(d->nEffects), 0);
    const std::int32_t first = spec;
    for (; spec < end; ++spec) {
      const EffectRec& ef = d->effects[model[static_cast<std::size_t>(spec)]];
      const std::int32_t given = e.fixedCoefCounts[spec];
      std::int32_t n = given;
      if (n > ef.nColumns) {
        if (!quiet) xpmlog(172, 236, std::string_view(ef.displayName ? ef.displayName : ef.name));
        n = ef.nColumns;
      }
      isGiven[static_cast<std::size_t>(model[static_cast<std::size_t>(spec)])] = 1;
      std::memcpy(row + ef.firstColumn, e.fixedCoefs + from, sizeof(double) * static_cast<std::size_t>(n));
      from += given;
    }
    for (std::int32_t a = first; a < end; ++a) {
      const std::int32_t s = model[static_cast<std::size_t>(a)];
      const EffectRec& se = d->effects[s];
      for (std::int32_t t = 0; t < d->nEffects; ++t) {
        if (isGiven[static_cast<std::size_t>(t)] || !contains(d, s, t)) continue;
        const EffectRec& te = d->effects[t];
        if (se.nCont == 0 && se.nAllClass == 0 && te.nCont > 0) continue;
        bool closer = false;
        for (std::int32_t b = first; b < end && !closer; ++b) {
          const std::int32_t u = model[static_cast<std::size_t>(b)];
          if (contains(d, s, u) && sharedClass(te, d->effects[u]) > se.nAllClass) closer = true;
        }
        if (!closer && Fillin(d, row, t, s) == 1) ++failures;
      }
    }
  }
  if (failures > 0 && !quiet) xpmlog(183, 300);
  return true;
}

}  // namespace qrv
