// The first solve of a BY group: X'X built and factored, rank(X), the Hermite form, the
// estimability of the requests' rows, X'X released, the equations solved once at the starting
// covariance parameters, and the residual and per-effect denominator degrees of freedom.
#pragma once

#include <cstdint>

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
  double anomTotal = 0;               // c: missing when the ANOM weights cannot be formed
};
// Differences: kDiffAll pairs a < b; kDiffAnom row_i - w; kDiffControl/U/L the other levels
// against `control` (CONTROLL: control minus level). `variances` are the ANOM variances
// l'(X'X)^- l (may be null without ANOM); `weights` (p doubles) receives w. `scratch`: p doubles.
LsmEstimability lsmeansEstimability(const GroupFit& fit, const LsmCoef& rows, std::int32_t diffKind, bool anom,
                                    std::int32_t control, double* variances, double singular, double* weights,
                                    double* scratch);

}  // namespace qrv
