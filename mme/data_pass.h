// The data pass of a BY group: one read of its observations that writes a utility row for each
// (mme/util_rows.h), counts what was read, used and not used, and keeps the response sums, the
// SIMPLE statistics, the design-column means of LS-means and the rows of every REPEATED block.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Reasons an observation is not used, each with its counter in notUsedCounts; an observation
// may count under several.
enum NotUsedReason : int {
  kNotUsedResponseMissing = 0,
  kNotUsedModelLevels = 1,     // level combination not among the MODEL design's
  kNotUsedRandomLevels = 2,
  kNotUsedSubjectLevels = 3,
  kNotUsedGroupLevels = 4,
  kNotUsedWeightNotPositive = 5,
  kNotUsedWeightMissing = 6,
  kNotUsedAllDesignsMissing = 7,  // values missing in every design consulted
  kNotUsedRepeatedLevel = 8,      // REPEATED value missing or not among its levels
};
inline constexpr int kNotUsedReasons = 9;

// The pass. 0 after a complete pass (also when nothing is usable: the caller decides from nUsed);
// 7 when a utility file cannot be opened or emptied, and then the group must not be fitted. A
// failed write, subjects that do not fit the counts of the set-up, an overfull REPEATED block or
// an allocation failure end the step.
std::int32_t QrvData(QrvContext* ctx);

// Logs the observations not used, by reason, when some were not.
void DataReport(QrvContext* ctx);

// The note itself: the count not used, then one piece per positive counter, wrapped before a
// piece that would make a line longer than `lineLength`; every line ends with a period.
void writeNotUsedReport(std::int64_t notUsed, const std::int64_t* counts, int lineLength);

}  // namespace qrv
