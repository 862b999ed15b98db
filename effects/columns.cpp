/*
 * Computes the design columns of one constructed effect for the current observation, dispatching
 * on the record's kind. Level indexes and continuous values come from the run context, and the
 * results go into the record's own values array. Records that share values are redirected to the
 * first record of their group, which is computed once and then reused through its computed flag.
 * Collection and lag effects build their CLASS columns with a common helper, while spline and
 * polynomial effects hand the work to the basis routines.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/basis.h"
#include "effects/constructed.h"
#include "levelize/coding.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace {

// A CLASS variable's block: its averaging vector when LS-means set one, else the indicator (or
// full-rank coding) of level l; a block without a level stays 0.
void classBlock(const LevRunContext* run, std::int32_t classPos, std::int32_t l, double* out) {
  const LevContext* d = run->design;
  const ClassVarRec& c = d->classVars[classPos];
  // Full-rank coding has one column less than levels: 3 levels give 2 columns, and the reference
  // level is skipped when an averaging vector is copied.
  const int width = d->flags.fullRank && c.nLevels > 0 ? c.nLevels - 1 : c.nLevels;
  if (run->classCoefs && run->classCoefs[classPos]) {
    const double* avg = run->classCoefs[classPos];
    for (int j = 0, k = 0; j < c.nLevels && k < width; ++j) {
      if (d->flags.fullRank && j == c.refIndex) continue;
      out[k++] = avg[j];
    }
    return;
  }
  if (l < 0 || l >= c.nLevels) return;
  if (d->flags.fullRank) zlevflr(&c, out, l, width, 1.0);
  else out[l] = 1.0;
}

}  // namespace

void zlevGetEftVarCols(LevRunContext* run, EftRec* effect) {
  LevContext* d = run->design;
  EftRec* x = effect;
  if (effect->sharesValues) {
    x = &d->efts[effect->groupFirst];
    // The flag is set at the end and not cleared here, so it has to be reset before the next
    // observation or the old values would stay.
    if (x->computed) return;
  }
  const double* cont = run->contValues;
  switch (x->kind) {
    case 1: {
      std::fill(x->values, x->values + x->nValues, 0.0);
      double sum = 0.0;
      for (int m = 0; m < x->nClass; ++m) {
        const std::int32_t l = run->levelIndex[x->classPos[m]];
        // A member without a level adds neither a value nor a weight, so the standardization below
        // divides by the weights of the members present.
        if (l < 0 || !x->levelMaps || !x->levelMaps[m]) continue;
        const double v = x->nCont > m ? cont[x->contPos[m]] : 1.0;
        x->values[x->levelMaps[m][l]] += v;
        sum += v;
      }
      x->weightSum = sum;
      if (x->stdize && sum != 0.0) {
        // A sum this close to 0 would blow the values up, so they become 0 instead. Otherwise
        // weights 1 and 3 turn into 0.25 and 0.75.
        if (std::fabs(sum) <= 1.110223024625157e-12) std::fill(x->values, x->values + x->nValues, 0.0);
        else
          for (int j = 0; j < x->nValues; ++j) x->values[j] *= 1.0 / sum;
      }
      break;
    }
    case 2: {
      std::fill(x->values, x->values + x->nValues, 0.0);
      int c = 0;
      for (int m = 0; m < x->nCont; ++m) x->values[c++] = cont[x->contPos[m]];
      for (int m = 0; m < x->nClass; ++m) {
        const ClassVarRec& v = d->classVars[x->classPos[m]];
        classBlock(run, x->classPos[m], run->levelIndex[x->classPos[m]], x->values + c);
        c += d->flags.fullRank && v.nLevels > 0 ? v.nLevels - 1 : v.nLevels;
      }
      break;
    }
    case 3: {
      EftSplineRec* s = x->spline;
      std::fill(x->values, x->values + x->nValues, 0.0);
      for (int v = 0; v < x->nCont; ++v) {
        const double value = cont[x->contPos[v]];
        double* block = x->values + static_cast<std::ptrdiff_t>(v) * s->colsPerVar;
        // A missing variable leaves its own block at 0; the blocks of the other variables are
        // still filled.
        if (isMissing(value)) continue;
        if (s->basis == kBasisBSpline) GetBSplineVals(s, v, block, value);
        else if (s->naturalCubic) GetTPFSplineNaturalCubicVals(s, v, block, value);
        else GetTPFSplineVals(s, v, block, value);
      }
      break;
    }
    case 4: {
      EftPolyRec* p = x->poly;
      std::fill(x->values, x->values + p->nTerms, 0.0);
      GetPolyVals(p, p->nVars, x->contPos, cont, x->values);
      break;
    }
    case 5: {
      EftLagRec* lag = x->lag;
      std::fill(x->values, x->values + x->nValues, 0.0);
      const std::int32_t L = zlevGetEftLaggedLevel(run, lag);
      if (run->classCoefs && run->classCoefs[lag->lagVar]) {
        classBlock(run, lag->lagVar, L, x->values);
      } else if (run->levelIndex[lag->periodVar] >= lag->nLag) {
        if (L < 0) std::fill(x->values, x->values + x->nValues, missingValue());
        else classBlock(run, lag->lagVar, L, x->values);
      }
      break;
    }
    default:
      break;
  }
  if (effect->sharesValues) x->computed = 1;
}

}  // namespace qrv
