// RANDOM effects whose columns lie wholly in the column space of the fixed effects. The REML
// likelihood sees the data only through the residual of the fixed-effects projection, which such
// columns do not reach: -2 l_R does not depend on their variance at all, and an optimizer left
// to it wanders off along the flat direction. The check runs per GROUP level and effect of each
// RANDOM statement. The X'X pass collects X'z for every effect that could be so spanned (no more
// columns over all its subjects than X has); the residuals of its columns are then formed from the
// data (mme/fixed_residuals.h).
//
// An effect of more columns than X has can still be spanned where few of them hold any value: a
// GROUP= level of a few subjects (one subject's intercept that a fixed effect carries) leaves the
// other subjects' columns of the level empty. Such a candidate is sparse: the X'X pass only counts
// its columns that hold a value (each gets a slot), and where they are no more than X's, the
// residuals' pass forms their X'z and judges them.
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
  std::int64_t columns = 0;  // q: the effect's columns over every subject; of a sparse one, its slots
  double* xz = nullptr;      // null for a sparse candidate until its slots are known
  bool sparse = false;
  bool weighted = false;     // X'z summed with the rows' weights, as X'X was
};

// The candidates of the BY group's RANDOM statements, with zeroed sums (null when none); X'X is
// summed with the rows' weights where `weighted`.
void qrvSpanSumsStart(QrvContext* ctx, bool weighted);
// Adds one used row (its n design entries, fixed columns first, weight w) to the sums.
void qrvSpanSumsAdd(QrvContext* ctx, const std::int64_t* index, const double* value, std::int64_t n, double w);
// The candidate's own column (0 to q - 1; of a sparse one its slot) that random column `column`
// (counted from the first random column) is, or -1.
std::int64_t qrvSpanLocal(const QrvContext* ctx, const SpanSums& sums, std::int64_t column);
// The candidate (index into DataUnits::spanSums) that random column `column` belongs to, and its
// own column there (as qrvSpanLocal); -1 where none.
std::int32_t qrvSpanEntry(const QrvContext* ctx, std::int64_t column, std::int64_t* local);
// Sets RandomSpec::spannedByFixed for the candidate: every column of it lies in the fixed
// effects' column space.
void qrvMarkSpanned(QrvContext* ctx, const SpanSums& sums);

}  // namespace qrv
