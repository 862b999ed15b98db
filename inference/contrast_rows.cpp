/*
 * Turns the parsed effects and numbers of a CONTRAST or ESTIMATE entry into dense coefficient rows
 * over the columns of a design. The two entry points, one for the fixed part and one for the
 * random part, build a request, resolve its effects to model positions with zlevcnx and then let
 * zlevcon fill the rows; resolution has to come first, because zlevcon refuses a request with
 * unresolved effects. Constructed effects may be evaluated at given variable values, which borrows
 * the run's value buffers and puts them back afterwards. Fixed rows also get coefficients for
 * unnamed effects that contain a named one. Random rows are then widened by SubGrpZL from one
 * block per statement to a block per subject and group.
 */
#include "inference/contrast_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "inference/hyp_rows.h"
#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "levelize/model_effects.h"
#include "levelize/order_tree.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// Values of EftRec::kind. They decide which variables a part takes values for, so assignValues and
// zlevconCountCoefs have to treat each kind alike.
constexpr std::int32_t kMultimember = 1, kCollection = 2, kSpline = 3, kPoly = 4, kLag = 5;

// Prefers the display name and falls back to the plain one. An effect with neither gives an empty
// view, so messages can use the result without a test.
std::string_view nameOf(const EffectRec& ef) {
  const char* n = ef.displayName ? ef.displayName : ef.name;
  return n ? std::string_view(n) : std::string_view();
}

// ef.parts holds indexes into the design's efts, not pointers. There is no range check: k must be
// below ef.nParts.
const EftRec& partOf(const LevContext* d, const EffectRec& ef, std::int32_t k) { return d->efts[ef.parts[k]]; }

// t contains s (t is not s).
bool contains(const LevContext* d, std::int32_t s, std::int32_t t) { return effectContainment()(d, s, t) == -1; }

// The CLASS variables that identify an effect's levels: with constructed parts the list that
// includes the parts' members.
std::int32_t classCount(const EffectRec& ef) { return ef.nParts > 0 ? ef.nLevVars : ef.nAllClass; }
// Goes with classCount: both pick by nParts > 0, so the length and the list belong together.
const std::int32_t* classList(const EffectRec& ef) { return ef.nParts > 0 ? ef.levVars : ef.allClass; }

// Number of CLASS variables two effects have in common, 0 when either has none. zlevcon compares
// it with a source's own count to find out whether another source lies closer to a target.
std::int32_t sharedClass(const EffectRec& a, const EffectRec& b) {
  const bool parts = a.nParts > 0 || b.nParts > 0;
  const std::int32_t na = parts ? classCount(a) : a.nAllClass, nb = parts ? classCount(b) : b.nAllClass;
  const std::int32_t* la = parts ? classList(a) : a.allClass;
  const std::int32_t* lb = parts ? classList(b) : b.allClass;
  if (na <= 0 || nb <= 0 || !la || !lb) return 0;
  return zlstjn(la, na, nullptr, lb, nb, nullptr, 4);
}

// Level combination c of an effect: its CLASS levels.
const std::int32_t* levelsOf(const EffectRec& ef, std::int64_t c) {
  // A table row holds the part levels first and the CLASS levels last, hence the offset from the
  // row's end. With rowLen 3 and nAllClass 2, combination 4 starts at entry 4*3 + 1 = 13. Without
  // a table the plain combination list is used; with neither the result is null, which callers
  // test.
  if (ef.levelTable && ef.rowLen > 0) return ef.levelTable + c * ef.rowLen + (ef.rowLen - ef.nAllClass);
  return ef.combos ? ef.combos + c * ef.nAllClass : nullptr;
}

// Coefficients a term of the effect takes (columns, times the terms of separate parts).
std::int32_t coefCount(const LevContext* d, const EffectRec& ef, const std::int32_t* selection, std::int32_t e) {
  // Without a selection list the repeat passed is 0, which makes GetNpar count the records of
  // separate parts itself.
  return GetNpar(d, ef, selection ? selection[e] : 0);
}

// The keys of an effect's level table: its constructed parts (part p as -1 - p), then its CLASS
// variables.
std::vector<std::int32_t> tableKeys(const EffectRec& ef) {
  // Part 0 becomes -1 and part 2 becomes -3, so a part can't be mistaken for a CLASS variable,
  // whose index is zero or more. The order has to follow the layout of a level table row, since
  // Fillin uses positions in this list as positions in the row.
  std::vector<std::int32_t> keys;
  for (std::int32_t m = 0; m < ef.nParts; ++m) keys.push_back(-1 - ef.parts[m]);
  for (std::int32_t m = 0; m < ef.nAllClass; ++m) keys.push_back(ef.allClass[m]);
  return keys;
}

// Also true for an effect without parts.
bool allCollection(const LevContext* d, const EffectRec& ef) {
  for (std::int32_t m = 0; m < ef.nParts; ++m)
    if (partOf(d, ef, m).kind != kCollection) return false;
  return true;
}

bool partsHaveCont(const LevContext* d, const EffectRec& ef) {
  for (std::int32_t m = 0; m < ef.nParts; ++m)
    if (partOf(d, ef, m).nCont > 0) return true;
  return false;
}

// Adds to what the columns already hold, so several sources can fill one effect. A value of 1 over
// 4 levels adds 0.25 to each.
void spread(double* row, const EffectRec& t, std::int32_t nLevels, double v) {
  if (nLevels <= 0) return;
  const double share = v / nLevels;
  for (std::int32_t c = 0; c < nLevels && c < t.nColumns; ++c) row[t.firstColumn + c] += share;
}

// The run's values as a constructed effect is evaluated at given values; restored on destruction.
class EvaluationState {
 public:
  // Buffer sizes come from the design being evaluated, so run->design is switched here before
  // anything is computed. classCoefs stays null while the object lives. The values are copied
  // because the evaluation overwrites the buffers in place.
  EvaluationState(LevRunContext* run, LevContext* design) : run_(run), design_(design) {
    saved_ = run->design;
    run->design = design;
    coefs_ = run->classCoefs;
    run->classCoefs = nullptr;
    if (run->contValues) cont_.assign(run->contValues, run->contValues + design->nCont);
    if (run->levelIndex) levels_.assign(run->levelIndex, run->levelIndex + design->nClass);
    if (design->effectValues) cells_.assign(design->effectValues, design->effectValues + design->nEffects);
  }
  // Runs on each way out of an evaluation, including a rejected level, so callers need no clean-up
  // of their own.
  ~EvaluationState() {
    // An ending step's clean-up may have released the run's buffers by now.
    if (!cont_.empty() && run_->contValues) std::copy(cont_.begin(), cont_.end(), run_->contValues);
    if (!levels_.empty() && run_->levelIndex) std::copy(levels_.begin(), levels_.end(), run_->levelIndex);
    if (!cells_.empty()) std::copy(cells_.begin(), cells_.end(), design_->effectValues);
    run_->classCoefs = coefs_;
    run_->design = saved_;
  }
  // Missing and -1 stand for "not set", and addColumnsAt turns such variables of the effect down.
  // Clearing before each level set keeps a value of the previous set from leaking into the next.
  void clear() {
    if (run_->contValues) std::fill_n(run_->contValues, design_->nCont, missingValue());
    if (run_->levelIndex) std::fill_n(run_->levelIndex, design_->nClass, -1);
  }

 private:
  LevRunContext* run_;
  LevContext* design_;
  LevContext* saved_;
  double** coefs_;
  std::vector<double> cont_;
  std::vector<std::int32_t> levels_;
  std::vector<EffectCell> cells_;
};

// Assigns the values of one level set (or the single value of a one-variable effect) to the
// effect's variables: its continuous ones, its CLASS ones as level numbers, then its parts'
// variables. With `firstOnly` the one value goes to the first variable of that order. False when
// a level number is not valid.
bool assignValues(LevRunContext* run, const LevContext* d, const EffectRec& ef, const double* values,
                  std::int32_t n, bool firstOnly, bool quiet) {
  // k is the read position in values. contSet makes a continuous variable that appears both in the
  // effect and in one of its parts take a single value: the second appearance reads nothing and
  // moves nothing.
  std::int32_t k = 0;
  std::vector<char> contSet(static_cast<std::size_t>(std::max(d->nCont, 1)), 0);
  auto cont = [&](std::int32_t pos) {
    if (k >= n || contSet[static_cast<std::size_t>(pos)]) return;
    run->contValues[pos] = values[k++];
    contSet[static_cast<std::size_t>(pos)] = 1;
  };
  // Running out of values is not an error here; the level simply stays at -1. A value that is not
  // a valid level ends the assignment.
  auto level = [&](std::int32_t v) {
    if (k >= n) return true;
    std::int32_t l = -1;
    if (!IsLevelValid(d, values[k++], v, quiet, &l)) return false;
    run->levelIndex[v] = l;
    return true;
  };
  for (std::int32_t i = 0; i < ef.nCont; ++i) cont(ef.contList[i]);
  for (std::int32_t i = 0; i < ef.nAllClass; ++i)
    if (!level(ef.allClass[i])) return false;
  // With an own variable served, the single value is used up. The parts are reached in this mode
  // only when the effect has no variables of its own.
  if (firstOnly && k > 0) return true;
  for (std::int32_t m = 0; m < ef.nParts; ++m) {
    const EftRec& x = partOf(d, ef, m);
    // A lag part takes its within variables, then the period, then the lag, and nothing else.
    // zlevconCountCoefs counts the same ones as nWithin + 2.
    if (x.kind == kLag && x.lag) {
      for (std::int32_t i = 0; i < x.lag->nWithin; ++i)
        if (!level(x.lag->within[i])) return false;
      if (!level(x.lag->periodVar) || !level(x.lag->lagVar)) return false;
      continue;
    }
    for (std::int32_t i = 0; i < x.nCont; ++i) cont(x.contPos[i]);
    if (x.kind == kMultimember || x.kind == kCollection)
      for (std::int32_t i = 0; i < x.nClass; ++i)
        if (!level(x.classPos[i])) return false;
  }
  return true;
}

// The effect's design columns at the run's current values, added into row times w. False when
// the effect's own continuous product is missing or its level combination does not occur.
bool addColumnsAt(LevRunContext* run, LevContext* d, std::int32_t e, double* row, double w) {
  // Works in two steps: the effect's own product and level combination are stored in its cell,
  // then the column routines expand the effect into a scratch row, which is added in times w.
  const EffectRec& ef = d->effects[e];
  if (ef.nCont > 0 || ef.nAllClass > 0) {
    double product = 1.0;
    for (std::int32_t i = 0; i < ef.nCont; ++i) {
      const double v = run->contValues[ef.contList[i]];
      // A missing factor makes the whole product missing, whatever the order of the factors. An
      // effect without continuous variables keeps the product 1.
      product = isMissing(v) || isMissing(product) ? missingValue() : product * v;
    }
    if (isMissing(product)) return false;
    std::int64_t column = 0;
    if (ef.nAllClass > 0) {
      for (std::int32_t i = 0; i < ef.nAllClass; ++i)
        if (run->levelIndex[ef.allClass[i]] < 0) return false;
      // The levels were checked for -1 just above, so the lookup sees a full set. A result outside
      // the known combinations means that this one does not occur in the design.
      column = zlevwel(&ef, run->levelIndex);
      if (column < 0 || column >= std::max(ef.nCombos, 1)) return false;
    }
    // The column routines below receive only the run and the effect number, so the product and
    // combination have to be in place before they are called. EvaluationState later restores the
    // cell.
    d->effectValues[e] = EffectCell{product, column};
  }
  bool separate = false;
  for (std::int32_t m = 0; m < ef.nParts; ++m) separate = separate || partOf(d, ef, m).separated;
  // As wide as the whole design, because the columns are read back at the effect's own position,
  // firstColumn + c. A separate buffer also keeps the earlier contents of row intact, so weighted
  // sets can add up.
  std::vector<double> scratch(static_cast<std::size_t>(d->nColumns), 0.0);
  std::int32_t n = ef.nColumns;
  // With a separated part the number of columns comes from the routine and replaces nColumns.
  if (separate) n = zlevGetEfNosepCols(run, e, 0, scratch.data());
  else zlevGetEfCols(run, e, scratch.data());
  for (std::int32_t c = 0; c < n && ef.firstColumn + c < d->nColumns; ++c) {
    const double v = scratch[static_cast<std::size_t>(ef.firstColumn + c)];
    if (!isMissing(v)) row[ef.firstColumn + c] += w * v;
  }
  return true;
}

}  // namespace

// An ESTIMATE carries its own row count. A CONTRAST takes the longer of its two parts: 2 fixed and
// 3 random rows give 3, and the missing fixed part stays zero.
std::int32_t contrastRowCount(const ContrastEntry& e) {
  return e.kind == 'e' ? e.nRows : std::max(e.nFixedRowCounts, e.nRandomRowCounts);
}

// A positive repeat replaces the record counts of the parts. With 4 columns and one separated part
// of 3 records the result is 12; with repeat 2 it is 8. Effects without parts ignore repeat.
std::int32_t GetNpar(const LevContext* d, const EffectRec& ef, std::int32_t repeat) {
  if (ef.nParts == 0) return ef.nColumns;
  if (repeat > 0) return ef.nColumns * repeat;
  std::int32_t n = ef.nColumns;
  for (std::int32_t m = 0; m < ef.nParts; ++m) {
    const EftRec& x = partOf(d, ef, m);
    if (x.separated) n *= std::max(x.nStmtRecords, 1);
  }
  return n;
}

// The width of one level set, that is, how many values a set must supply. For a lag part with one
// within variable it is 1 + 2 = 3. A change here needs the same change in assignValues, which
// consumes the values.
std::int32_t zlevconCountCoefs(const LevContext* d, const EffectRec& ef) {
  std::int32_t v = ef.nAllClass + ef.nCont;
  for (std::int32_t m = 0; m < ef.nParts; ++m) {
    const EftRec& x = partOf(d, ef, m);
    switch (x.kind) {
      case kMultimember: v += x.nClass; break;
      case kCollection: v += x.nClass + x.nCont; break;
      case kSpline: v += x.nCont; break;
      case kPoly: v += x.poly ? x.poly->nVars : x.nCont; break;
      case kLag: v += (x.lag ? x.lag->nWithin : 0) + 2; break;
      default: break;
    }
  }
  return v;
}

// Levels are given from 1 and returned from 0. With 3 levels, 2.5 or -1 gets the first message, 0
// or 4 the second, and 3 gives level 2. The upper limit in the first test keeps the value within a
// 32-bit integer. On failure level is left untouched.
std::int32_t IsLevelValid(const LevContext* d, double value, std::int32_t v, bool quiet, std::int32_t* level) {
  if (isMissing(value) || value < 0 || value > 2147483647.0 || value != std::floor(value)) {
    if (!quiet) xpmlog(174, 41, value);
    return 0;
  }
  const ClassVarRec& c = d->classVars[v];
  if (value < 1 || value > c.nLevels) {
    if (!quiet) xpmlog(174, 39, value, c.var ? c.var->nameView() : std::string_view(), c.nLevels);
    return 0;
  }
  *level = static_cast<std::int32_t>(value) - 1;
  return 1;
}

// Reads the numbers in one of three ways: as weighted sets of variable values, as the single value
// of a one-variable effect, or as plain coefficients. Returns 1 when they were placed and 0 on
// failure, which may leave the row partly filled; zlevcon then drops all rows.
std::int32_t zlevconGetEftCoefs(LevRunContext* run, std::int32_t e, const double* values, std::int32_t nValues,
                                const double* weights, std::int32_t nSets, std::int32_t nVars, double* row,
                                const std::int32_t* selectionCounts, bool quiet) {
  LevContext* d = run ? run->design : nullptr;
  if (!d) return 0;
  const EffectRec& ef = d->effects[e];
  // Values are evaluated in the run's value buffers; without them only coefficients can be placed.
  const bool canEvaluate = (run->contValues || d->nCont == 0) && (run->levelIndex || d->nClass == 0) &&
                           (d->effectValues || (ef.nCont == 0 && ef.nAllClass == 0));
  // Level-value form: every set evaluated and added with its weight.
  if (weights && nSets > 0) {
    if (!canEvaluate) return 0;
    EvaluationState state(run, d);
    // Sets add up in the row: two sets weighted 1 and -1 leave the difference between the columns
    // at the two points.
    for (std::int32_t k = 0; k < nSets; ++k) {
      state.clear();
      if (!assignValues(run, d, ef, values + k * nVars, nVars, false, quiet)) return 0;
      if (!addColumnsAt(run, d, e, row, nSets == 1 && weights[k] == 1.0 ? 1.0 : weights[k])) return 0;
    }
    return 1;
  }
  const EftRec* only = ef.nParts == 1 ? &partOf(d, ef, 0) : nullptr;
  const bool oneVariable = only && only->nClass == 0 && (only->nCont == 1 || ef.expanded);
  const std::int32_t own = ef.nCont + ef.nAllClass;
  // The effect's own variables decide the count if there are any; otherwise the variables of its
  // part do.
  if (oneVariable && (own > 0 ? own : zlevconCountCoefs(d, ef)) == 1) {
    // One number for a one-variable effect is a point, not a coefficient: 3.5 for a spline in x
    // places the spline's columns at x = 3.5.
    if (nValues == 1) {
      if (!canEvaluate) return 0;
      EvaluationState state(run, d);
      state.clear();
      if (!assignValues(run, d, ef, values, 1, true, quiet)) return 0;
      return addColumnsAt(run, d, e, row, 1.0) ? 1 : 0;
    }
    // Several numbers can't be one point, so after the message they are taken as coefficients
    // below.
    if (nValues > 1 && !quiet) xpmlog(174, 38, nameOf(ef));
  }
  const std::int32_t n = std::min(nValues, coefCount(d, ef, selectionCounts, e));
  // Assigns rather than adds, unlike the evaluated forms. Values beyond what the effect takes, or
  // past the design's last column, are dropped.
  for (std::int32_t c = 0; c < n && ef.firstColumn + c < d->nColumns; ++c) row[ef.firstColumn + c] = values[c];
  return 1;
}

// Distributes the coefficients of effect s over the columns of effect t, which contains it.
// Returns 0 when the pair could be handled and 1 when there is no rule for it; zlevcon counts the
// latter and reports them once.
std::int32_t Fillin(const LevContext* design, double* row, std::int32_t t, std::int32_t s) {
  const EffectRec& src = design->effects[s];
  const EffectRec& tgt = design->effects[t];
  if (src.nColumns <= 0 || tgt.nColumns <= 0) return 0;
  if (src.nParts == 0 && tgt.nParts == 0) {
    const std::int32_t nLevels = tgt.nCombos > 0 ? tgt.nCombos : tgt.nColumns;
    // A source with a single column and no CLASS variables, such as an intercept, has nothing to
    // match, so its coefficient goes evenly to the levels: 1 over 3 levels gives 1/3 each.
    if (src.nAllClass == 0 && std::max(src.nCombos, 1) == 1) {
      spread(row, tgt, nLevels, row[src.firstColumn]);
      return 0;
    }
    // Position in t of each CLASS variable of s.
    std::vector<std::int32_t> at(static_cast<std::size_t>(src.nAllClass), -1);
    for (std::int32_t i = 0; i < src.nAllClass; ++i)
      for (std::int32_t j = 0; j < tgt.nAllClass; ++j)
        if (src.allClass[i] == tgt.allClass[j]) at[static_cast<std::size_t>(i)] = j;
    // Each non-zero coefficient is shared among the target combinations that agree with its level
    // on the source's CLASS variables. A variable absent from the target (position -1) matches
    // nothing.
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
      // Divides by the combinations that occur, not by the full crossing. A coefficient 1 on a
      // level of a gives 0.5 to each of two a*b cells, but the whole 1 where just one cell exists.
      // With no match the loop doesn't run, so there is no division by zero.
      for (std::int32_t c : match) row[tgt.firstColumn + c] += v / static_cast<double>(match.size());
    }
    return 0;
  }
  const std::int32_t nLevels = tgt.nParts == 0 && tgt.nCombos > 0 ? tgt.nCombos : tgt.nColumns;
  if (src.levelTable && src.rowLen > 0) {
    const std::vector<std::int32_t> sk = tableKeys(src), tk = tableKeys(tgt);
    // Parts and CLASS variables are matched alike through their keys. Unlike the plain case above,
    // source keys that the target lacks are left out of the comparison; having none in common is a
    // failure.
    std::vector<std::pair<std::int32_t, std::int32_t>> common;  // (position in s, position in t)
    for (std::size_t i = 0; i < sk.size(); ++i)
      for (std::size_t j = 0; j < tk.size(); ++j)
        if (sk[i] == tk[j]) common.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
    if (common.empty() || !tgt.levelTable || tgt.rowLen <= 0) return 1;
    for (std::int32_t j = 0; j < src.nColumns; ++j) {
      const double v = row[src.firstColumn + j];
      if (v == 0) continue;
      const std::int32_t* sr = src.levelTable + static_cast<std::int64_t>(j) * src.rowLen;
      std::vector<std::int32_t> match;
      for (std::int32_t c = 0; c < nLevels; ++c) {
        const std::int32_t* tr = tgt.levelTable + static_cast<std::int64_t>(c) * tgt.rowLen;
        bool same = true;
        for (const auto& [a, b] : common) same = same && sr[a] == tr[b];
        if (same) match.push_back(c);
      }
      for (std::int32_t c : match) row[tgt.firstColumn + c] += v / static_cast<double>(match.size());
    }
    return 0;
  }
  // Without a level table, a continuous source can be spread only over a target with the same
  // continuous variables whose parts are collections without continuous members; the target's
  // columns then differ by level alone.
  if (src.nCont > 0) {
    if (tgt.nCont > 0 && allCollection(design, tgt) && !partsHaveCont(design, tgt) &&
        zlstcmpMul(src.contList, src.nCont, tgt.contList, tgt.nCont, 4) == 0) {
      spread(row, tgt, nLevels, row[src.firstColumn]);
      return 0;
    }
    return 1;
  }
  if (src.nAllClass == 0 && src.nParts == 0 && !partsHaveCont(design, tgt) && tgt.nCont == 0) {
    spread(row, tgt, nLevels, row[src.firstColumn]);
    return 0;
  }
  return 1;
}

// Entries start at -1 and keep it when no model effect matches, which is how the callers recognise
// an unknown effect.
void zlevcnx(ConCoefRequest& r, ParsedEffect* const* effects) {
  r.modelEffects.assign(static_cast<std::size_t>(std::max(r.nEffects, 0)), -1);
  for (std::int32_t k = 0; k < r.nEffects; ++k) {
    std::int32_t position = -1, count = 0;
    zlevMatchKVTEfToEf(effects[k], r.design, r.selectionCounts, &position, &count);
    r.modelEffects[static_cast<std::size_t>(k)] = position;
  }
}

// Builds nRows by nColumns coefficients, stored row after row. On false, rows is empty. A fill-in
// that could not be done is no failure: it gives a message and true, with the named coefficients
// in place.
bool zlevcon(ConCoefRequest& r, std::vector<double>& rows) {
  LevContext* d = r.design;
  rows.clear();
  if (!d) return false;
  // Checks all effects before the first row is touched; the loops below index d->effects by these
  // positions without testing again.
  for (std::int32_t k = 0; k < r.nEffects; ++k) {
    const std::int32_t m = k < static_cast<std::int32_t>(r.modelEffects.size()) ? r.modelEffects[static_cast<std::size_t>(k)] : -1;
    if (m < 0 || m >= d->nEffects || d->effects[m].nColumns <= 0) return false;
  }
  const std::int64_t P = d->nColumns;
  rows.assign(static_cast<std::size_t>(std::max(r.nRows, 0) * P), 0.0);
  // Constructed effects are evaluated over the request's design.
  struct DesignGuard {
    LevRunContext* run;
    LevContext* before;
    ~DesignGuard() {
      if (run) run->design = before;
    }
  } guard{r.run, r.run ? r.run->design : nullptr};
  if (r.run) r.run->design = d;
  // These positions run on across rows and are not reset, since the request keeps its effects,
  // values and weights in flat lists. If row 0 has two effects with 1 and 3 values, row 1 starts
  // at effect 2 and value 4.
  std::int32_t spec = 0, failures = 0;
  std::int64_t from = 0, setFrom = 0;
  std::vector<char> given(static_cast<std::size_t>(d->nEffects), 0);
  std::vector<std::int32_t> sources;
  for (std::int32_t rr = 0; rr < r.nRows; ++rr) {
    double* row = rows.data() + rr * P;
    const std::int32_t nSpec = std::min(r.effectsPerRow ? std::max(r.effectsPerRow[rr], 0) : 0, r.nEffects - spec);
    const std::int32_t first = spec, end = spec + nSpec;
    std::fill(given.begin(), given.end(), 0);
    for (; spec < end; ++spec) {
      const std::int32_t e = r.modelEffects[static_cast<std::size_t>(spec)];
      const EffectRec& ef = d->effects[e];
      const std::int32_t nGiven = r.valueCounts ? r.valueCounts[spec] : 0;
      const double* values = r.values + from;
      // Moves past all the values given, surplus included, so that the next effect still starts at
      // its own first value.
      from += nGiven;
      // Marks the effect as named in this row, so that the fill-in leaves it alone.
      given[static_cast<std::size_t>(e)] = 1;
      const std::int32_t nSets = r.levelSetCounts && r.levelSetWeights ? r.levelSetCounts[spec] : 0;
      if (nSets > 0) {
        const std::int32_t v = zlevconCountCoefs(d, ef);
        // With 2 sets of 3 variables, 6 values are expected: 7 give a message and the last is
        // ignored, while 5 end the whole request.
        const std::int32_t expected = nSets * v;
        std::int32_t used = nGiven;
        if (nGiven > expected) {
          if (!r.quiet) xpmlog(174, 37, nameOf(ef));
          used = expected;
        } else if (nGiven < expected) {
          // With exactly one lag part the message can name its period and lag variables; otherwise
          // it states the number of values per set.
          const EftRec* lag = nullptr;
          std::int32_t lags = 0;
          for (std::int32_t m = 0; m < ef.nParts; ++m)
            if (partOf(d, ef, m).kind == kLag) lag = &partOf(d, ef, m), ++lags;
          if (!r.quiet) {
            if (lags == 1 && lag->lag) {
              const auto varName = [d](std::int32_t v) {
                const ClassVarRec& c = d->classVars[v];
                return c.var ? c.var->nameView() : std::string_view();
              };
              xpmlog(174, 80, nameOf(ef), varName(lag->lag->periodVar), varName(lag->lag->lagVar));
            } else {
              xpmlog(174, 36, nameOf(ef), v);
            }
          }
          rows.clear();
          return false;
        }
        (void)used;
        if (!zlevconGetEftCoefs(r.run, e, values, used, r.levelSetWeights + setFrom, nSets, v, row,
                                r.selectionCounts, r.quiet != 0)) {
          rows.clear();
          return false;
        }
        setFrom += nSets;
        continue;
      }
      const std::int32_t takes = coefCount(d, ef, r.selectionCounts, e);
      std::int32_t n = nGiven;
      // Surplus coefficients are reported and cut off, not refused. onSurplus lets the caller tell
      // which statement and row the message is about.
      if (n > takes) {
        if (!r.quiet) {
          xpmlog(172, 236, nameOf(ef));
          if (r.onSurplus) r.onSurplus(rr);
        }
        n = takes;
      }
      if (ef.nParts == 0) {
        // An effect named without values (CONTRAST 'c' a;) places nothing.
        if (const std::int32_t placed = std::min(n, ef.nColumns); placed > 0 && values)
          std::memcpy(row + ef.firstColumn, values, sizeof(double) * static_cast<std::size_t>(placed));
        continue;
      }
      if (!zlevconGetEftCoefs(r.run, e, values, n, nullptr, 0, 0, row, r.selectionCounts, r.quiet != 0)) {
        rows.clear();
        return false;
      }
      // A MULTISCALE spline statement's later records are the following effects: given too.
      const EftRec& x = partOf(d, ef, 0);
      if (ef.nParts == 1 && x.kind == kSpline && x.spline && x.spline->scale && x.nStmtRecords > 1 &&
          ef.nCont == 0 && ef.nAllClass == 0) {
        // Without a selection, 3 records starting at effect 5 mark effects 6 and 7.
        std::int32_t more = x.nStmtRecords - 1;
        if (r.selectionCounts && r.selectionCounts[e] > 0) more = std::min(more, r.selectionCounts[e]);
        for (std::int32_t k = 1; k <= more && e + k < d->nEffects; ++k) given[static_cast<std::size_t>(e + k)] = 1;
      }
    }
    if (!r.fillIn) continue;

    // Sources of the fill-in: a split spline or polynomial statement stands for all its records;
    // every other effect of the row for itself (the intercept named beside such a spline still
    // fills the CLASS effects).
    std::int32_t total = 0;
    std::vector<std::int32_t> split(static_cast<std::size_t>(nSpec), 1);
    for (std::int32_t k = first; k < end; ++k) {
      const std::int32_t e = r.modelEffects[static_cast<std::size_t>(k)];
      const EffectRec& ef = d->effects[e];
      ++total;
      if (ef.nParts != 1 || ef.nCont != 0 || ef.nAllClass != 0 || !r.valueCounts || r.valueCounts[k] < 1) continue;
      const EftRec& x = partOf(d, ef, 0);
      if ((x.kind != kSpline && x.kind != kPoly) || !x.stmtFirst || x.nCont != 1 || x.nClass != 0) continue;
      const std::int32_t n = std::max(r.selectionCounts && r.selectionCounts[e] > 0 ? r.selectionCounts[e] : x.nStmtRecords, 1);
      // A statement of 3 records counts as 3 sources, which raises total by 2 and so makes total
      // exceed nSpec below.
      split[static_cast<std::size_t>(k - first)] = n;
      total += n - 1;
    }
    sources.clear();
    if (total > nSpec) {
      // A split entry adds its model position and the ones right after it: split 3 at position 4
      // gives 4, 5 and 6.
      for (std::int32_t k = first; k < end; ++k)
        for (std::int32_t j = 0; j < split[static_cast<std::size_t>(k - first)]; ++j)
          if (r.modelEffects[static_cast<std::size_t>(k)] + j < d->nEffects)
            sources.push_back(r.modelEffects[static_cast<std::size_t>(k)] + j);
    } else {
      for (std::int32_t k = first; k < end; ++k) sources.push_back(r.modelEffects[static_cast<std::size_t>(k)]);
    }
    // Each source is offered to each effect that contains it and was not named in this row.
    // Contributions add up, so with a and b both named, a*b receives from both.
    for (const std::int32_t s : sources) {
      const EffectRec& se = d->effects[s];
      const std::int32_t k = se.nParts > 0 ? se.nLevVars : se.nAllClass;
      for (std::int32_t t = 0; t < d->nEffects; ++t) {
        if (given[static_cast<std::size_t>(t)] || !contains(d, s, t)) continue;
        const EffectRec& te = d->effects[t];
        if (se.nCont == 0 && se.nAllClass == 0 && te.nCont > 0) continue;
        // Leaves a target to a closer source, to avoid counting a coefficient twice. With a and
        // a*b named and a*b*c to fill, a has k = 1 while a*b shares 2 variables with the target,
        // so a is skipped and a*b fills it.
        bool closer = false;
        for (std::size_t b = 0; b < sources.size() && !closer; ++b) {
          const std::int32_t u = sources[b];
          if (contains(d, s, u) && sharedClass(te, d->effects[u]) > k) closer = true;
        }
        if (closer) continue;
        if (Fillin(d, row, t, s) == 1) ++failures;
        // Closes the target once such a source has been offered to it, so the following records of
        // the same statement don't fill it again in this row.
        if (se.nParts == 1 && (partOf(d, se, 0).kind == kSpline || partOf(d, se, 0).kind == kPoly))
          given[static_cast<std::size_t>(t)] = 1;
      }
    }
  }
  if (failures > 0 && !r.quiet) xpmlog(183, 300);
  return true;
}

namespace {

// Which CONTRAST or ESTIMATE a row belongs to: the statement, its line and the row's label.
void notePlaceOfRow(const ContrastEntry& e, std::int32_t row) {
  // An ESTIMATE has a label for each row, a CONTRAST one for the whole statement. The length is
  // passed along because the label is not assumed to end in a null character.
  const bool estimate = e.kind == 'e';
  const char* label = estimate ? (e.labels && row < e.nRows ? e.labels[row] : nullptr) : e.label;
  const std::int32_t length = estimate ? (e.labelLens && row < e.nRows ? e.labelLens[row] : 0) : e.labelLen;
  xpmlog(856, 1502, std::string_view(estimate ? "ESTIMATE" : "CONTRAST"), e.line,
         std::string_view(label ? label : "", static_cast<std::size_t>(std::max(length, 0))));
}

}  // namespace

// The fixed part, with fill-in. False means that an effect could not be resolved or its values
// could not be placed, and rows is then empty.
bool contrastFixedRows(QrvContext* ctx, LevContext* design, const ContrastEntry& e, bool quiet,
                       std::vector<double>& rows) {
  ConCoefRequest r;
  r.nRows = contrastRowCount(e);
  r.design = design;
  r.nEffects = e.nFixedEffects;
  r.valueCounts = e.fixedCoefCounts;
  r.values = e.fixedCoefs;
  // Rows past the last one with a fixed part name no fixed effect.
  std::vector<std::int32_t> perRow(static_cast<std::size_t>(std::max(r.nRows, 0)), 0);
  for (std::int32_t k = 0; k < r.nRows && k < e.nFixedRowCounts; ++k) perRow[static_cast<std::size_t>(k)] = e.fixedRowCounts[k];
  // The request keeps a bare pointer, so perRow has to live until zlevcon returns.
  r.effectsPerRow = perRow.data();
  r.fillIn = 1;
  r.quiet = quiet ? 1 : 0;
  // Without a context, effects with constructed parts fail in zlevconGetEftCoefs, while plain
  // effects still get their coefficients.
  r.run = ctx ? &ctx->levRun : nullptr;
  r.onSurplus = [&e](std::int32_t row) { notePlaceOfRow(e, row); };
  zlevcnx(r, e.fixedEffects);
  return zlevcon(r, rows);
}

// The random part: no fill-in, so effects not named keep zero coefficients. The rows span the
// columns of the random design; SubGrpZL widens them to the random-effect columns.
bool QrvConZLr(QrvContext* ctx, const ContrastEntry& e, std::vector<double>& rows) {
  const std::string_view kind = e.kind == 'c' ? "CONTRAST" : "ESTIMATE";
  ConCoefRequest r;
  r.nRows = contrastRowCount(e);
  r.design = ctx->randomDesign;
  r.nEffects = e.nRandomEffects;
  r.valueCounts = e.randomCoefCounts;
  r.values = e.randomCoefs;
  r.fillIn = 0;
  r.run = &ctx->levRun;
  r.onSurplus = [&e](std::int32_t row) { notePlaceOfRow(e, row); };
  if (!r.design) {
    xpmlog(856, 501, kind);
    return false;
  }
  zlevcnx(r, e.randomEffects);
  // zlevcon would refuse these effects too, but without a message; the test here can report which
  // entry failed and the position it got.
  for (std::int32_t k = 0; k < r.nEffects; ++k) {
    const std::int32_t m = r.modelEffects[static_cast<std::size_t>(k)];
    if (m < 0 || m >= r.design->nEffects) {
      xpmlog(856, 502, kind, r.design->nEffects, k, m);
      return false;
    }
  }
  std::vector<std::int32_t> perRow(static_cast<std::size_t>(std::max(r.nRows, 0)), 0);
  for (std::int32_t k = 0; k < r.nRows && k < e.nRandomRowCounts; ++k) perRow[static_cast<std::size_t>(k)] = e.randomRowCounts[k];
  r.effectsPerRow = perRow.data();
  const bool ok = zlevcon(r, rows);
  if (!ok) xpmlog(856, 501, kind);
  return ok;
}

// Replaces rows of randomDesign->nColumns values by rows of nRandomColumns values, repeating each
// statement's block for its subjects and groups with a weight. It needs a random design and rows
// built on it. Without lists and without subject or group designs the rows already fit and stay as
// they are.
void SubGrpZL(const QrvContext* ctx, const ContrastEntry& e, std::vector<double>& rows) {
  const bool lists = e.nSubjectRows > 0 || e.nGroupRows > 0;
  if (!lists && !ctx->subjectDesign && !ctx->groupDesign) return;
  const LevContext* rd = ctx->randomDesign;
  const std::int64_t P = rd->nColumns, q = ctx->nRandomColumns;
  const std::int32_t nRows = contrastRowCount(e);
  std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(nRows * q, 0)), 0.0);

  // The values of each SUBJECT (GROUP) list: where it starts and how many it has.
  auto listStarts = [](const double* counts, std::int32_t n) {
    std::vector<std::int64_t> starts(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t k = 0; k < n; ++k) starts[static_cast<std::size_t>(k) + 1] = starts[static_cast<std::size_t>(k)] + static_cast<std::int64_t>(counts[k]);
    return starts;
  };
  const std::vector<std::int64_t> sStart = listStarts(e.subjectRowCounts, e.nSubjectRows);
  const std::vector<std::int64_t> gStart = listStarts(e.groupRowCounts, e.nGroupRows);
  const bool subjects = e.nSubjectRows > 0, groups = e.nGroupRows > 0;
  std::int32_t ks = 0, kg = 0;
  for (std::int32_t r = 0; r < nRows; ++r) {
    // A row without a random part stays zero and, since the step at the loop's end is skipped,
    // uses up no SUBJECT or GROUP list.
    if (lists && (r >= e.nRandomRowCounts || e.randomRowCounts[r] == 0)) continue;
    const double* src = rows.data() + r * P;
    double* dst = out.data() + r * q;
    const std::int64_t nS = subjects ? sStart[static_cast<std::size_t>(ks) + 1] - sStart[static_cast<std::size_t>(ks)] : -1;
    const std::int64_t nG = groups ? gStart[static_cast<std::size_t>(kg) + 1] - gStart[static_cast<std::size_t>(kg)] : -1;
    const double* sValues = subjects ? e.subjectCoefs + sStart[static_cast<std::size_t>(ks)] : nullptr;
    const double* gValues = groups ? e.groupCoefs + gStart[static_cast<std::size_t>(kg)] : nullptr;
    std::int64_t column = 0;
    for (std::int32_t i = 0; i < ctx->nRandom; ++i) {
      const RandomSpec& s = ctx->randomSpecs[i];
      const std::int64_t n = s.blockOrder, F = s.subjectCount, G = s.groupCount;
      const double* block = src + (s.firstEffectRec ? s.firstEffectRec->firstColumn : 0);
      // A statement without subjects or groups in this BY group has no columns.
      if (F <= 0 || G <= 0 || column + F * G * n > q) continue;
      // With one subject and one group the block is copied unweighted, so list values don't apply
      // to such a statement.
      if (F == 1 && G == 1) {
        std::copy(block, block + n, dst + column);
        column += n;
        continue;
      }
      // The statement's subjects and groups begin at these places within the value lists, which
      // follow the columns of the subject and group designs.
      const std::int64_t oS = s.subjectEffectRec ? s.subjectEffectRec->firstColumn : 0;
      const std::int64_t oG = s.groupEffectRec ? s.groupEffectRec->firstColumn : 0;
      for (std::int64_t m = 0; m < F; ++m) {
        // A dimension without a list is averaged over. With no lists, F = 2 and G = 3 weigh each
        // block by 1/6; with subject values 1 and -1 and G = 2, the blocks get 0.5, 0.5, -0.5,
        // -0.5.
        double v;
        if (subjects) {
          const double w = oS + m < nS ? sValues[oS + m] : 0.0;
          v = groups ? w : w / static_cast<double>(G);
        } else if (groups) {
          v = 1.0 / static_cast<double>(F);
        } else {
          v = 1.0 / static_cast<double>(F * G);
        }
        // Groups vary faster than subjects, and the block's own columns fastest. With G = 3 and n
        // = 2, subject 1 and group 2, counted from 0, start (1*3 + 2)*2 = 10 columns into the
        // statement.
        for (std::int64_t g = 0; g < G; ++g, column += n) {
          // Values missing at the end of a list count as 0. Without a GROUP list the factor is 1,
          // because v already holds the share of the group.
          const double a = groups ? (oG + g < nG ? gValues[oG + g] : 0.0) : 1.0;
          for (std::int64_t c = 0; c < n; ++c) dst[column + c] = block[c] * v * a;
        }
      }
    }
    if (lists) {
      // The lists are reused in turn when there are fewer of them than random rows: 2 lists over 3
      // such rows serve as 0, 1, 0.
      if (subjects) ks = (ks + 1) % e.nSubjectRows;
      if (groups) kg = (kg + 1) % e.nGroupRows;
    }
  }
  rows.swap(out);
}

}  // namespace qrv
