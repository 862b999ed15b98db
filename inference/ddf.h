// The degrees-of-freedom record of a BY group: per model effect the Type 3 numerator DF, the
// denominator DF and the MODEL DDF= value; the residual DF; the sweep flags of the equations.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct GroupFit;

struct DdfRec {
  double* numDf = nullptr;     // per model effect
  double* denDf = nullptr;     // per model effect
  double* ddfValue = nullptr;  // per model effect; missing when DDF= sets none
  double residualDf = 0;       // N - rank(X); missing under DDFM=NONE
  char* sweepFlags = nullptr;  // p + q + 1 bytes
};

// Makes the group's record from its pool: DDF= values placed from the first effect after the
// intercept, and the sweep-flag string. Allocation failures end the step with 1016.
DdfRec* QrvMem(QrvContext* ctx, const GroupFit& fit);
// The record of the context's BY group, kept in the context.
std::int32_t QrvMem(QrvContext* ctx);

}  // namespace qrv
