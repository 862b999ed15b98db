// Percentile knots of spline effects: one data pass writes every percentile variable of a design
// to a utility file of its own, each file is sorted, and knots are read from the sorted files.
#pragma once

#include <cstdint>

#include "levelize/design.h"

namespace qrv {

class UtilFile;
struct LevRunContext;

struct SortControl {
  std::int32_t status;        // last utility-file or sort status, negative on failure
  std::int32_t nSlots;
  std::int32_t* slotVars;     // design index of each slot's variable, ascending
  std::int32_t* varSlots;     // slot of each continuous variable of the design
  UtilFile** input;
  UtilFile** sorted;
  double nObs;
  double freqSum;             // 0 without a frequency variable
  std::int32_t recordLength;  // 8, or 16 with a frequency
};

// Results of zlevSortForPercentiles.
inline constexpr int kPercentilesReady = 0;
// No observation of the BY group can be used, so there is nothing to take percentiles of: the
// group has no valid observations, and the design's set-up passes this on as kLevNoData, so that
// the group is skipped with the no-valid-observations message rather than ending the step.
inline constexpr int kPercentilesNoData = 1;

// Writes and sorts the values of every continuous variable of the run's design that a percentile
// spline uses. Open, write and sort failures end the step with 1020. With no observation kept the
// files are closed at once and kPercentilesNoData is returned.
int zlevSortForPercentiles(LevRunContext* run, SortControl* sort);
// Closes and deletes the files and releases the arrays; returns the recorded status (a negative
// one ends the step with 1020). Called once the knots of the design are placed.
int zlevSortForPercentilesTerm(SortControl* sort);
// The K percentile knots of design variable `var` into `knots`: PERCENTILES(K) at k/(K + 1), or
// the sorted percentile list.
void zlevPercentileKnots(SortControl* sort, const EftSplineRec* spline, std::int32_t var, int K, double* knots);

}  // namespace qrv
