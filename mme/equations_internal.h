// What the builders of the equations share.
#pragma once

#include <cstdint>
#include <functional>

#include "shell/requests.h"

namespace qrv {

struct QrvContext;
class UtilFile;

// UTDATA rewound to its first row; a missing file or a failed rewind ends the step.
UtilFile* rewindUtData(QrvContext* ctx);

// One int16 per random column (from the manager's allocator, freed by the caller with
// freeActiveColumns): 1 when the column's structure takes part in the equations. With
// gPositiveDefinite every column does; otherwise VC and TOEP(1) columns need a positive variance
// and the other listed structures always take part.
std::int16_t* markActiveColumns(QrvContext* ctx, bool allActive);
void freeActiveColumns(QrvContext* ctx, std::int16_t* active);

// out (count vectors of the equations' order) += G^- v, v likewise, with the inverted G blocks as
// the equations were last updated with them.
void qrvAddGInverseProducts(QrvContext* ctx, double* out, const double* v, std::int64_t count);

// TYPEs whose inverse G block enters the equations as a dense block.
constexpr bool isDenseGType(std::int32_t type, std::int32_t band) {
  switch (type) {
    case kCovCS:
    case kCovUN:
    case kCovAR:
    case kCovCSH:
    case kCovCHOL:
    case kCovUC:
    case kCovUCH:
      return true;
    case kCovTOEP:
      return band != 1;
    default:
      return false;
  }
}

// One REPEATED subject's rows of one GROUP level, as qrvForEachRBlock hands them over: row a's
// entries at index/values + a * width (counts[a] of them, the response after them, the weight
// and the position next), its weight and root weight, and R^-1 of the rows' positions in the rows'
// order (packed lower by rows, without the weights) with its rank and log-determinant.
struct RBlockRows {
  std::int64_t group = 0;  // the GROUP level
  std::int64_t rows = 0, width = 0;
  const std::int64_t* index = nullptr;
  const double* values = nullptr;
  const std::int64_t* counts = nullptr;
  const double* weights = nullptr;
  const double* sqrtWeights = nullptr;
  const double* rInverse = nullptr;
  std::int64_t rank = 0;
  double logDet = 0;
};
// Reads UTDATA from its first row and calls visit for every subject block of the R side built
// from the current parameters. False, having visited some, where a block is not positive
// semidefinite.
bool qrvForEachRBlock(QrvContext* ctx, const std::function<void(const RBlockRows&)>& visit);

}  // namespace qrv
