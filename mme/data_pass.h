// The data pass of a BY group: one read of its observations that writes a utility row for each
// (mme/util_rows.h), counts what was read, used and not used, and keeps the response sums, the
// SIMPLE statistics, the design-column means of LS-means and the rows of every REPEATED block.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Reasons an observation is not used, each with its counter in notUsedCounts. An observation
// counts once, under the first reason in this order that applies to it, so that the counts add
// up to the observations not used; the note lists them in the same order.
enum NotUsedReason : int {
  kNotUsedResponseMissing = 0,
  kNotUsedWeightMissing,
  kNotUsedWeightNotPositive,
  kNotUsedContinuousMissing,  // a continuous variable
  kNotUsedClassValue,         // a CLASS value missing or not among the group's levels
  kNotUsedModelLevels,        // no column in a MODEL effect: a level combination not among the
                              // design's, or a constructed effect without a member
  kNotUsedRandomLevels,
  kNotUsedSubjectLevels,
  kNotUsedGroupLevels,
  kNotUsedRepeatedLevel,      // REPEATED value missing or not among its levels
  kNotUsedOtherMissing,       // a value of a RANDOM, SUBJECT= or GROUP= variable
  kNotUsedReasons
};

// The catalog-856 message of each reason's piece of the note, with the count as its insert.
int notUsedMessage(int reason);

// The pass. 0 after a complete pass (also when nothing is usable: the caller decides from nUsed);
// 7 when a utility file cannot be opened or emptied, and then the group must not be fitted. A
// failed write, subjects that do not fit the counts of the set-up, an overfull REPEATED block or
// an allocation failure end the step.
std::int32_t QrvData(QrvContext* ctx);

// Whether the observation just read (with the MODEL design current) enters the fit, as the pass
// decides it: every design has its levels and values, the response is there and the weight usable.
// The further designs' per-observation values are those of the observation afterwards.
bool QrvObservationUsed(QrvContext* ctx);

// Logs the observations not used, by reason, when some were not.
void DataReport(QrvContext* ctx);

// The note itself: the count not used, then one piece per positive counter, wrapped before a
// piece that would make a line longer than `lineLength`; every line ends with a period.
void writeNotUsedReport(std::int64_t notUsed, const std::int64_t* counts, int lineLength);

}  // namespace qrv
