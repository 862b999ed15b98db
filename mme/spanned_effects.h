// RANDOM effects whose columns lie wholly in the column space of the fixed effects. The REML
// likelihood sees the data only through the residual of the fixed-effects projection, which such
// columns do not reach: -2 l_R does not depend on their variance at all, and an optimizer left
// to it wanders off along the flat direction. The X'X pass collects X'z for every effect that
// could be so spanned (no more columns over all its subjects than X has); the residuals of its
// columns are then formed from the data (mme/fixed_residuals.h).
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct MatrixObject;

// The sums of one candidate effect: X'z (p x q, by column of z) over the used rows.
struct SpanSums {
  std::int32_t structure = 0;
  std::int64_t group = 0;
  std::int32_t effect = 0;
  std::int64_t columns = 0;  // q: the effect's columns over every subject
  double* xz = nullptr;
};

// The candidates of the BY group's RANDOM statements, with zeroed sums (null when none).
void qrvSpanSumsStart(QrvContext* ctx);
// Adds one used row (its n design entries, fixed columns first, weight w) to the sums.
void qrvSpanSumsAdd(QrvContext* ctx, const std::int64_t* index, const double* value, std::int64_t n, double w);
// The candidate's own column (0 to q - 1) that random column `column` (counted from the first
// random column) is, or -1.
std::int64_t qrvSpanLocal(const QrvContext* ctx, const SpanSums& sums, std::int64_t column);
// Sets RandomSpec::spannedByFixed for the candidate: every column of it lies in the fixed
// effects' column space.
void qrvMarkSpanned(QrvContext* ctx, const SpanSums& sums);

}  // namespace qrv
