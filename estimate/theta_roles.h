// What each covariance parameter is, by the TYPE of its structure and its place in the block:
// shared by the bounds, the PARMS grid and the scaling to the ratio scale.
#pragma once

#include <cstdint>
#include <string>

namespace qrv {

struct QrvContext;
struct RandomSpec;

enum class ParmRole {
  variance,          // a RANDOM variance (VC, CS, AR(1), UC, CSH, UCH, TOEP first)
  covariance,        // CS covariance, off-diagonal root entries: unbounded below
  correlation,       // AR(1), TOEP, UC, CSH, UCH, REPEATED AR(1)
  rootDiagonal,      // diagonal of a UN or CHOL root
  repeatedVariance,  // a variance of the REPEATED block
  residual,          // the profiled residual variance
  other,
};

ParmRole parameterRole(const QrvContext* ctx, std::int64_t index);
// The RANDOM statement whose block holds parameter `index`, or null.
const RandomSpec* randomStructureOf(const QrvContext* ctx, std::int64_t index);
// The parameter's name as the Covariance Parameter Estimates table gives it (UN(2,1),
// Residual, ...), with the statement's subject or GROUP level number where there are several.
std::string parameterName(const QrvContext* ctx, std::int64_t index);

// Calls f(i, j, at) for every stored entry (i, j) of a banded lower-triangular root of order n,
// by rows, `at` its place in the block's parameters.
template <class F>
void forEachRootEntry(std::int64_t n, std::int64_t band, F&& f) {
  std::int64_t at = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i - band + 1 > 0 ? i - band + 1 : 0; j <= i; ++j) f(i, j, at++);
}

// The factor by which the ratio scale divides entry `index` of a RANDOM block: sigma2, its
// square root (UN, CHOL), or 1 for entries that are not scaled.
double ratioScaleFactor(const QrvContext* ctx, std::int64_t index, double sigma2);

// What one standardized unit of a covariance parameter is in the data's own units: the
// response's spread (ctx->units) and each random effect's spread (RandomSpec::effectSpread), on
// the scale the optimizer moves the parameter (a RANDOM parameter is a ratio to the residual
// variance while that is profiled). Bounds and thresholds are written for data of unit spread
// and taken as that many units, so that a change of units moves them with the estimates.
double parameterUnit(const QrvContext* ctx, std::int64_t index);
// The variance of RANDOM effect `effect` of `r` in absolute units: s_y^2 / spread^2.
double effectVarianceUnit(const QrvContext* ctx, const RandomSpec& r, std::int32_t effect);
// The response's variance unit s_y^2: the unit of the residual variance.
double responseVarianceUnit(const QrvContext* ctx);
// The variance unit of column `column` of a block of `r` on the optimizer's scale: a ratio to
// the residual variance while that is profiled, else absolute (a root entry of that row is its
// square root). Layout-free, for the starting values.
double randomColumnUnit(const QrvContext* ctx, const RandomSpec& r, std::int64_t column);

// The floor of a UN or CHOL root diagonal (RANDOM or REPEATED) in the parameter's units: the
// equations need G^-1 and R^-1, so a zero is approached, not reached. A RANDOM diagonal at its
// floor stands for a singular G, whose -2 l_R it misses by about the floor squared:
// 1.0536712127723511e-4 of the data's scale in a block of two columns (a random intercept and
// slope), ten times that in larger blocks, where a G of rank less by two or more has entries of
// G^-1 that grow as the product of the small diagonals; a REPEATED diagonal ten times that of a
// block of two.
double rootDiagonalFloor(const QrvContext* ctx, std::int64_t index);
inline constexpr double kSingularRootFloors = 10.0;

}  // namespace qrv
