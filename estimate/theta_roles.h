// What each covariance parameter is, by the TYPE of its structure and its place in the block:
// shared by the bounds, the PARMS grid and the scaling to the ratio scale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "estimate/working_scale.h"

namespace qrv {

struct QrvContext;
struct RandomSpec;
struct RepeatedSpec;
struct EffectRec;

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
// The residual variance factored out of equations built without profiling: the residual
// parameter, or where a REPEATED structure has variances of its own, the working scale its
// equations are divided by (QrvContext::rSideScaled).
double factoredResidual(const QrvContext* ctx);
// A variance of a CSH or UCH block that has a correlation: its covariances are its root times the
// others' and the correlation.
bool isCshVariance(const QrvContext* ctx, std::int64_t index);
// The RANDOM statement whose block holds parameter `index`, or null.
const RandomSpec* randomStructureOf(const QrvContext* ctx, std::int64_t index);
// The same, with the parameter's place in its block (a GROUP level's parameters) in `local`.
const RandomSpec* randomBlockOf(const QrvContext* ctx, std::int64_t index, std::int64_t* local);
// How a profiled fit's parameter is printed: its value times the residual variance (variances and
// covariances of a RANDOM block), times its root (entries of a UN or CHOL root), or as it is.
enum class ProfiledUnit { none, root, variance };
ProfiledUnit profiledUnit(const QrvContext* ctx, std::int64_t index);
// The first `count` parameters of `theta` (ratios of a profiled fit) as printed at residual
// variance sigma2.
void profiledToPrinted(const QrvContext* ctx, double sigma2, double* theta, std::int64_t count);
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

// An effect as messages name it: its display name, else its name.
std::string_view effectLabel(const EffectRec& effect);
// A RANDOM or REPEATED statement as messages name it: its effects, and its SUBJECT= and GROUP=
// effects ("Intercept Days / SUBJECT=Subject").
std::string statementName(const RandomSpec& r);
std::string statementName(const RepeatedSpec& r);

// The name of a covariance TYPE code as the statements spell it ("UN", "AR(1)", ...).
const char* covTypeName(std::int32_t type);

// The factor by which the ratio scale divides entry `index` of a RANDOM block: sigma2, its
// square root (UN, CHOL), or 1 for entries that are not scaled.
double ratioScaleFactor(const QrvContext* ctx, std::int64_t index, double sigma2);

}  // namespace qrv
