// The set-up of a BY group: the previous group released, the group's pool and matrix manager,
// every design levelized, subjects and GROUP levels counted, the covariance parameters laid out
// and the matrix objects of the equations created.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct EffectCell;

// 0: the group is set up. 1: the group has no usable levels (message written); skip it.
// Every other failure ends the step.
int QrvLev(QrvContext* ctx);

// The iteration-history hook of every matrix manager: forwards to QrvSolveIterHistory with the
// ITPRINT= interval. Always 0.
int QrvCallBackSolveIterHistory(void* user, std::int64_t iteration, double change);
// Records the iteration and its change; every `every`-th iteration emits a history row. Always 0.
int QrvSolveIterHistory(QrvContext* ctx, std::int64_t iteration, std::int64_t every, double change);

// The numbering of subjects (or GROUP levels) of an effect with a continuous variable: runs of
// equal (value, column) pairs in data order, values within `tolerance` (SINGULAR=) equal. The
// set-up counts with it and the data pass numbers rows with it, so both agree.
struct EffectRun {
  bool seen = false;
  double value = 0;
  std::int64_t column = 0;
  std::int64_t number = 0;
  // The run number (from 0) of the next counted observation's cell.
  std::int64_t next(const EffectCell& cell, double tolerance);
};

// Level-name widths of constructed effects and the text slots that the tables print them in.
void EffectStmtNamesLevels(QrvContext* ctx);

// Takes out of the GROUP= design every level (of an effect of CLASS variables) that no used
// observation has, with a note naming each, so that the layout gives it no covariance
// parameters: it is then a level absent from the data. Reads the group once when some GROUP=
// effect is of CLASS variables. Runs after the designs are levelized, with the MODEL design current.
void QrvDropUnusedGroupLevels(QrvContext* ctx);

// The two halves of QrvLev after the designs are levelized and the subjects counted: the
// covariance-parameter layout (theta, names, block objects, held flags) and the matrix objects
// and vectors of the equations.
void QrvLayoutCovParms(QrvContext* ctx);
void QrvCreateGroupObjects(QrvContext* ctx);

// Parameters of one G block of a RANDOM TYPE code with order `band` (kBandFull: unlimited),
// second order `secondBand`, block order n and `effectCount` effects. The same count serves
// every GROUP level: block g starts at firstParm + g x blockParmCount.
std::int64_t randomBlockParmCount(std::int32_t type, std::int64_t band, std::int64_t secondBand, std::int64_t n,
                                  std::int64_t effectCount);
// Parameters of one R block of a REPEATED TYPE code.
std::int64_t repeatedBlockParmCount(std::int32_t type, std::int64_t band, std::int64_t n, bool noProfile);

}  // namespace qrv
