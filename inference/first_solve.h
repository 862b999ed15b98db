// The first solve of a BY group: X'X built and factored, rank(X), the Hermite form, the
// estimability of the requests' rows, X'X released, the equations solved once at the starting
// covariance parameters, and the residual and per-effect denominator degrees of freedom.
#pragma once

#include <cstdint>
#include <functional>

#include "inference/hermite.h"

namespace qrv {

struct QrvContext;
struct GroupFit;

// Routines of the equations and of the request rows that the first solve calls in its fixed
// order. A routine that is absent is skipped: X'X and the equations are then taken as built.
struct FirstSolveRoutines {
  std::int32_t (*buildXX)(QrvContext* ctx) = nullptr;   // 0 or a code that QrvDF returns
  std::int32_t (*buildXWX)(QrvContext* ctx) = nullptr;
  void (*setUpMME)(QrvContext* ctx, std::int32_t mode) = nullptr;
  // LS-means rows of every LSMEANS request and their ANOM variances, while X'X is factored.
  void (*lsmeansRows)(QrvContext* ctx) = nullptr;
  // Rows of the ESTIMATE, CONTRAST and LSMEANS requests tested for estimability.
  std::int32_t (*requestEstimability)(QrvContext* ctx) = nullptr;
};
FirstSolveRoutines& firstSolveRoutines();

// 0, 1 when X'X is not positive semidefinite (856/1103; the fit of the group stops), or the code
// of the X'X builder.
std::int32_t QrvDF(QrvContext* ctx);

// Builds the context's Hermite form from its X'X.
void QrvHermite(QrvContext* ctx);

// Flags (1 = not estimable) the count rows of length p: against the Hermite form when the group
// has one, else by the matrix service on the factored X'X. Returns the number flagged.
std::int32_t estimabilityTest(const GroupFit& fit, const double* rows, std::int32_t count, std::int32_t* flags,
                              double tolerance);

// The estimability of one LS-means effect's k rows and of its difference rows.
struct LsmEstimability {
  std::int32_t* rowFlags = nullptr;   // k
  std::int32_t* diffFlags = nullptr;  // one per difference row
  std::int32_t nDiffs = 0;
  std::int32_t nonEstimable = 0;      // among the k rows
  double anomTotal = 0;               // c, the sum of the ANOM weights; missing when they cannot be formed
  bool anomOff = false;               // ANOM and the differences are switched off (856/796, code 4)
};

// Calls visit with each difference row of an effect's k LS-means rows (length p), formed in
// scratch: kDiffAll the pairs a < b as row_a - row_b; kDiffAnom row_i - w; kDiffControl and
// kDiffControlU row_c - row_control for every other level c, kDiffControlL row_control - row_c.
// Returns the number of rows.
std::int32_t forEachDifference(const LsmCoef& rows, std::int64_t p, std::int32_t kind, std::int32_t control,
                               const double* weights, double* scratch,
                               const std::function<void(const double* row)>& visit);

// Flags of an effect's rows and of its difference rows. With ANOM the weights w (p doubles) are
// formed from the variances l'(X'X)^- l of the rows; when they cannot be, 856/796 is written, the
// step's code rises to 4 and no differences are tested. scratch: p doubles.
LsmEstimability lsmeansEstimability(QrvContext* ctx, const GroupFit& fit, const LsmCoef& rows,
                                    std::int32_t diffKind, bool anom, std::int32_t control, double* variances,
                                    double singular, double* weights, double* scratch);

}  // namespace qrv
