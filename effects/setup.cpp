/*
 * Sizes the constructed effects of a design for the current BY group and gives them what depends
 * on the group's data: union columns, spline knots, polynomial centres and scales, and lag
 * designs. zlevefti drives it. The percentile files and the moment sums come from passes over the
 * data and must be complete before the loop over the effects, which reads them. Effects that share
 * values point into the array of the spline before them, so the order of the records matters.
 * Group arrays come from the level pool.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "effects/constructed.h"
#include "effects/percentiles.h"
#include "effects/spline.h"
#include "levelize/levelize.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {

namespace {

constexpr std::int32_t kZeroed = 0x3006 | kPoolNoFail;

template <class T>
T* groupArray(LevRunContext* run, std::int64_t n) {
  return n > 0 ? poolArray<T>(run->data->levelPool, static_cast<std::size_t>(n), kZeroed) : nullptr;
}

// Levels of a CLASS variable in a constructed effect's columns.
int blockLevels(const LevContext* d, std::int32_t classPos) {
  // Full-rank coding drops one column, so three levels give two; a variable without levels stays
  // at zero.
  const int n = d->classVars[classPos].nLevels;
  return d->flags.fullRank && n > 0 ? n - 1 : n;
}

// The union of the members' formatted levels: one column per distinct text, in byte order of the
// texts padded to the widest member; equal texts of different members share a column.
void multimemberUnion(LevRunContext* run, EftRec& x) {
  const LevContext* d = run->design;
  int width = 0;
  for (int m = 0; m < x.nClass; ++m) width = std::max(width, d->classVars[x.classPos[m]].width);
  auto key = [&](int m, int l) {
    const ClassVarRec& c = d->classVars[x.classPos[m]];
    std::string k(c.levels[l], static_cast<std::size_t>(c.width));
    // Padding to the common width makes the same text from a narrow and a wide member one key.
    k.resize(static_cast<std::size_t>(width), ' ');
    return k;
  };
  std::map<std::string, std::int32_t> columns;  // byte order: char_traits compares unsigned
  x.levelMaps = groupArray<std::int32_t*>(run, x.nClass);
  for (int m = 0; m < x.nClass; ++m) {
    const int L = d->classVars[x.classPos[m]].nLevels;
    x.levelMaps[m] = groupArray<std::int32_t>(run, L);
    // The zero is only a placeholder: a column number is the rank of the text among all members'
    // texts, so it can't be known until every text is in.
    for (int l = 0; l < L; ++l) columns.emplace(key(m, l), 0);
  }
  x.nColumns = x.nValues = static_cast<std::int32_t>(columns.size());
  x.levelNames = groupArray<char*>(run, x.nColumns);
  x.levelNameLens = groupArray<std::int32_t>(run, x.nColumns);
  x.maxLevelNameLen = 0;
  std::int32_t column = 0;
  // Members with levels A, B and B, C give columns A = 0, B = 1 and C = 2, so the second member's
  // map becomes 1, 2.
  for (auto& [text, col] : columns) {
    col = column;
    const int length = wzstrip(text.data(), width);
    x.levelNameLens[column] = length;
    if (length > 0) {
      x.levelNames[column] = groupArray<char>(run, length);
      std::memcpy(x.levelNames[column], text.data(), static_cast<std::size_t>(length));
    }
    x.maxLevelNameLen = std::max(x.maxLevelNameLen, length);
    ++column;
  }
  for (int m = 0; m < x.nClass; ++m)
    for (int l = 0; l < d->classVars[x.classPos[m]].nLevels; ++l) x.levelMaps[m][l] = columns[key(m, l)];
  x.values = groupArray<double>(run, x.nColumns);
}

// Centres and scales of one polynomial: from the design ranges, or from the moment sums.
int polyStandardization(LevRunContext* run, EftRec& x) {
  const LevContext* d = run->design;
  EftPolyRec* p = x.poly;
  if (!p || p->standardize == kStdNone) return kEftSetupOk;
  const EftMomentSums* sums = p->method == kStdMoments ? d->momentsAcc : p->method == kStdWMoments ? d->wMomentsAcc : nullptr;
  for (int k = 0; k < p->nVars; ++k) {
    const std::int32_t v = x.contPos[k];
    const ContVarRec& c = d->contVars[v];
    if (p->method == kStdRange) {
      // Midpoint and half range carry a range of 2 to 8, with centre 5 and scale 3, onto -1 to 1.
      // A constant variable gets scale 1 to avoid a division by zero.
      if (p->centers) p->centers[k] = c.midpoint;
      if (p->scales) p->scales[k] = c.halfRange == 0.0 ? 1.0 : c.halfRange;
      continue;
    }
    if (!sums) continue;
    if (p->centers) {
      if (sums->weightSum == 0.0) {
        xpmlog(174, 70, eftStatementName(x));
        return kEftSetupMoments;
      }
      // The sums hold deviations from the midpoint, so it is added back: a sum of 6 over weight 3
      // with midpoint 10 gives 12.
      p->centers[k] = sums->sums[v] / sums->weightSum + c.midpoint;
    }
    if (p->scales) {
      // The variance divides by the frequency sum less one, so at least two observations are
      // needed.
      if (sums->freqSum < 2.0) {
        xpmlog(174, 71, eftStatementName(x));
        return kEftSetupMoments;
      }
      // The corrected sum of squares does not change when all values are shifted, so the midpoint
      // needs no correction here. Weighted moments also divide by the frequency sum less one, not
      // by the weight sum.
      const double s = std::sqrt((sums->squares[v] - sums->sums[v] * sums->sums[v] / sums->weightSum) / (sums->freqSum - 1.0));
      p->scales[k] = s == 0.0 ? 1.0 : s;
    }
  }
  return kEftSetupOk;
}

}  // namespace

// The passes of the set-up read values as the data hold them, whatever the design's own scaling.
struct RawValues {
  explicit RawValues(LevContext* d) : d_(d), saved_(d->flags.noStandardize) { d->flags.noStandardize = true; }
  ~RawValues() { d_->flags.noStandardize = saved_; }
  LevContext* d_;
  bool saved_;
};

void zlevStddizeForPolynomials(LevRunContext* run) {
  LevContext* d = run->design;
  RawValues raw(d);
  for (EftMomentSums* m : {d->momentsAcc, d->wMomentsAcc}) {
    if (!m) continue;
    // Only the entries of used variables are cleared, the same ones the pass adds to; leftovers
    // from an earlier group would otherwise enter the moments.
    for (int k = 0; k < m->nUsed; ++k) m->sums[m->used[k]] = m->squares[m->used[k]] = 0.0;
    m->freqSum = m->nObs = m->weightSum = 0.0;
  }
  std::vector<double> y(static_cast<std::size_t>(std::max(run->nResponse, 1)));
  const bool weighted = run->nWeight > 0 && run->weights;
  double w = 1.0, f = 1.0;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    w = f = 1.0;
    const std::uint32_t status = zlevrgd(run, y.data(), weighted ? &w : nullptr, run->freq ? &f : nullptr);
    // The negated comparisons also drop NaN weights and frequencies. A frequency below 1 drops the
    // observation, and a larger one is cut to its whole part, so 2.7 counts as 2.
    if (status != 0 || (weighted && !(w > 0.0)) || (run->freq && !(f >= 1.0))) continue;
    f = std::floor(f);
    for (EftMomentSums* m : {d->momentsAcc, d->wMomentsAcc}) {
      if (!m) continue;
      const double c = m == d->wMomentsAcc ? f * w : f;
      m->nObs += 1.0;
      m->freqSum += f;
      m->weightSum += c;
      for (int k = 0; k < m->nUsed; ++k) {
        const std::int32_t v = m->used[k];
        // Summing deviations from the midpoint, not raw values, limits cancellation when values
        // are large compared with their spread.
        const double dx = run->contValues[v] - d->contVars[v].midpoint;
        m->sums[v] += c * dx;
        m->squares[v] += c * dx * dx;
      }
    }
  }
}

int zlevefti(LevRunContext* run) {
  LevContext* d = run->design;
  RawValues raw(d);
  SortControl sort{};
  switch (zlevSortForPercentiles(run, &sort)) {
    case kPercentilesReady: break;
    case kPercentilesNoData: return kEftSetupNoData;
    default: return kEftSetupKnots;
  }
  if (d->momentsAcc || d->wMomentsAcc) zlevStddizeForPolynomials(run);
  zlevLevelizeLagWithin(run, d->nLagDesigns, d->lagDesigns);
  d->hasLag = 0;
  bool lagBuilt = false;
  EftRec* head = nullptr;
  int counter = 0;
  int rc = kEftSetupOk;
  // A failure ends the loop through rc instead of returning, so that the percentile files are
  // still closed and deleted below.
  for (int k = 0; k < d->nEft && rc == kEftSetupOk; ++k) {
    EftRec& x = d->efts[k];
    switch (x.kind) {
      case 1:
        multimemberUnion(run, x);
        break;
      case 2: {
        int columns = x.nCont;
        for (int m = 0; m < x.nClass; ++m) columns += blockLevels(d, x.classPos[m]);
        x.nColumns = x.nValues = columns;
        x.values = groupArray<double>(run, columns);
        break;
      }
      case 3:
        if (!x.sharesValues) {
          const int failed = x.spline->basis == kBasisBSpline ? zlevBSplineKnots(&x, d, run->data->levelPool, &sort)
                                                             : zlevTPFSplineKnots(&x, d, run->data->levelPool, &sort);
          if (failed) {
            rc = kEftSetupKnots;
            break;
          }
          x.nValues = x.nColumns;
          x.values = groupArray<double>(run, x.nValues);
          // Later records with shared values take their place from this head, in record order.
          head = &x;
          counter = 0;
          // A split head shows one column, but nValues keeps the full count, which bounds the
          // records that follow.
          if (x.spline->split) x.nColumns = 1;
        } else if (head) {
          // The second record after the head gets values + 2. Records beyond the head's values,
          // possible because the record count is fixed before the knots are placed, end up with no
          // column.
          ++counter;
          x.nColumns = 1;
          x.nValues = 0;
          x.values = counter < head->nValues ? head->values + counter : nullptr;
          if (!x.values) x.nColumns = 0;
        }
        break;
      case 4:
        if (!x.sharesValues) rc = polyStandardization(run, x);
        break;
      case 5: {
        EftLagRec* lag = x.lag;
        x.nColumns = x.nValues = blockLevels(d, lag->lagVar);
        x.values = groupArray<double>(run, x.nColumns);
        lag->nPeriods = d->classVars[lag->periodVar].nLevels;
        if (!d->flags.acrossBy) {
          if (zlevLagDesignCreate(run, lag, &x) != 0) rc = kEftSetupLag;
          else lagBuilt = true;
        }
        break;
      }
      default:
        break;
    }
  }
  zlevSortForPercentilesTerm(&sort);
  // Lag tables are read only once every lag design of the design exists.
  if (rc == kEftSetupOk && lagBuilt) d->hasLag = 1;
  return rc;
}

}  // namespace qrv
