// The NOTEs on positions of a REPEATED effect's levels that part from the levels' numbers or from
// the order the levels come in within the subjects.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qrv {

struct QrvContext;

// Under AR(1) or TOEP: a NOTE where the positions of the REPEATED effect's levels, by which the
// lags are counted, part from the numbers the levels hold (text levels that sort apart from their
// numbers, numeric levels with unequal gaps). The positions stay as they are.
void QrvNoteRepeatedPositions(const QrvContext* ctx);

// The order in which the levels of the REPEATED effect come within the subjects, watched where
// AR(1) or TOEP count lags by the sorted texts of its levels. note() says where the subjects give
// the levels one order and it is not the positions' (months sorted as text: Apr, Aug, Dec, ...):
// a NOTE names the effect, the first levels by position, two levels a subject takes the other way
// round, and ORDER=DATA. The positions stay as they are.
class RepeatedOrder {
 public:
  RepeatedOrder() = default;
  explicit RepeatedOrder(const QrvContext* ctx);
  // The position of a used row of the data pass; subjectBegins where the row starts its subject.
  void add(bool subjectBegins, std::int64_t position);
  void note(const QrvContext* ctx) const;

 private:
  std::int64_t order_ = 0;  // positions; 0 where nothing is watched
  std::int64_t previous_ = -1;
  // Each pair of positions that follow each other in a subject, once.
  std::vector<bool> table_;
  std::unordered_set<std::int64_t> pairs_;
  std::vector<std::pair<std::int64_t, std::int64_t>> edges_;
  std::pair<std::int64_t, std::int64_t> firstBackward_{-1, -1};
};

}  // namespace qrv
