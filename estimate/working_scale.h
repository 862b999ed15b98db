// The working scale of the covariance-parameter fit, and every floor and threshold of REML,
// EM-REML, PARMS and the boundary judgment as a named multiple of it.
//
// Why floors at all: the equations need G^-1 and R^-1, so a variance (or a root diagonal) of 0 has
// no objective value; zero is approached, not reached, and a parameter at its floor stands for a
// zero (a singular G). A floor must sit far below any optimum and far above where the rounding of
// the equations decides -2 l_R, whatever the units of the data and wherever the data sit. So each
// floor is written for data of unit scale and taken as that many scales of its parameter.
//
// The words, one a basis:
// - scale: a size in the data's own units. The working variance s^2 is the residual variance of
//   the fixed-effects fit, SSE / (n - rank X), its residuals formed row by row from the data
//   (mme/fixed_residuals.h; the response's spread about its shift, said in a note, where that fit
//   leaves nothing but rounding): the total spread would let fixed effects that dominate the
//   response lift every floor above the optimum. A RANDOM effect's variance scale is s^2 over the
//   mean square of its column values (RandomSpec::effectSpread; of their part beyond the fixed
//   effects where that is smaller), so that a change of units of a random covariate moves it with
//   the estimates.
// - residual basis: the spread within the subjects, the working variance or the residual
//   variance beyond every column of the equations where that is smaller (residualBasis). The R
//   side's floors (the residual variance's, the REPEATED variances' and roots') stand on it, never
//   on a spread that random effects inflate.
// - ratio: a RANDOM parameter while the residual variance is profiled is a ratio to it, so its
//   scale has no s^2 in it (parameterScale says which basis a parameter is on); an absolute VC
//   variance or UN/CHOL root (NOPROFILE, EM-REML) is on the residual basis, the residual floor
//   over SINGRES=.
// - binary scale: the power of two nearest below a parameter's scale, by which the optimizer's
//   coordinates are divided (OptimStatus::binaryScale), exact both ways.
//
// | name                     | multiple          | of                                        |
// |--------------------------|-------------------|-------------------------------------------|
// | residual floor           | SINGRES=          | the working variance, or the residual     |
// |                          |                   | variance beyond every column of the       |
// |                          |                   | equations where that is smaller           |
// | RANDOM variance floor    | SINGRES=          | the parameter's scale                     |
// | CS variance floor        | kCsVarianceFloor  | the parameter's scale                     |
// | UN/CHOL root diagonal    | kRootFloorPair (2 columns), kRootFloorLarge (more) | root scale   |
// | REPEATED variance floor  | kRepeatedVarianceFloor x SINGRES= | the residual basis        |
// | REPEATED root diagonal   | kRepeatedRootFloor | the residual basis' root                 |
// | LOWERB= of a variance    | raised to kGivenVarianceFloor x SINGRES=, REPEATED          |
// |                          | kGivenRepeatedVarianceFloor x SINGRES=, of the parameter's scale |
// | starting value floor     | SINGRES= + kStartOffset | the parameter's scale               |
// | fill below a root diagonal | kRootFill       | the root's scale                          |
// | VC variance read as 0    | kZeroVarianceFloors x SINGRES= | the parameter's scale        |
// |                          | and -2 l_R at 0 within kCertifiedDecrease (+ relative) of the end |
// | root diagonal read as 0  | kSingularRootFloors root floors                               |
// | on a bound               | kOnBoundWidth     | max(|bound|, the parameter's scale)       |
// | equations after the fit  | kEquationsAgreement | -2 l_R as judged (at least 1)           |
// | second run off a floor   | kRestartRoot      | the root's scale                          |
// | EM-REML zero             | SINGRES=          | the variance's scale; the residual floor  |
// | EM-REML XCONV=           | change / max(|value|, its scale)                              |
//
// Judgments of rank, span and digits, each free of where a column sits:
//
// | judgment                 | threshold         | of                                        |
// |--------------------------|-------------------|-------------------------------------------|
// | fixed column dropped     | SINGULAR=         | its sum of squares about its mean where X |
// |                          |                   | spans the constant, else its diagonal     |
// |                          | + rounding floor  | platform/matrix_service.h                 |
// | residual is nothing (no scale; RANDOM effect spanned) | kResidualRoundings units of rounding | |
// | effect of more columns than X formed again from the data | kSpanScreen | z'z of each column |
// | residual beyond every column is nothing | kBeyondColumnsRoundings | rounding of y'Wy       |
// | digits left to a kept fixed column or a RANDOM effect's part beyond the fixed effects, warned | kWarnedPivotDigits | rounding |
// | the same where the fixed pivots are taken again from the data | kRefinedPivotDigits | rounding |
// | a RANDOM column's size in the rank judgment of the equations | its part beyond the fixed effects | |
// | response dominated: work about the fixed fit | kDominatedResidual | y'y about the shift  |
// | fixed pivots, y'Py taken again | kFixedPivotLoss, kResponseLoss | diagonal, y'Wy          |
// | G block usable           | kMaxGCondition    | condition on the data's scale             |
// | G-gradient without G^-1  | kGBlockConditionLimit | condition of the block                |
// | VC trace term from B C^- | kDiagonalTraceLoss | n_k, the columns of the effect            |
// | covariate centred (a random one of UN or CHOL, a fixed one after the constant) | kCentreBeyondSpreads | its spread about its mean |
// | turned rows of a root    | kTurnedShare, kKeptFloors, kNearFaceShare, kKeptShares | row length |
// | the cone at G's face     | kConeProbe, kConeStep, kConeProbeReach | -2 l_R, the block's columns' scales |
// | steps along G's range    | kRangeHalvings    | G's size in its columns' scales           |
// | a zero AR(1) or UC block | kCornerPoints     | the correlation's range                   |
// | the end's differences    | kDifferenceStep, kSlopeStep | a parameter's own size           |
// | the end's curvatures     | kClearlyNegative  | the largest on the face                   |
// |                          | kLeastCurvature   | a parameter's scale                       |
// | the end's searches       | kSearchHalvings, kEndRounds | the step, the rounds              |
// | not identified           | kNullRoundings    | the information's rounding at unit        |
// |                          |                   | diagonal (each row's v'R^-1 v over its    |
// |                          |                   | diagonal)                                 |
// |                          | kNullRoundingLimit | the information at unit diagonal         |
// |                          | kNullPart         | the largest component of a null direction |
// |                          | kNullEdges        | the edges of the cone of lines tried      |
// | identified without it    | kIdentifiedCurvature | the end's second derivatives at unit   |
// |                          |                   | diagonal                                  |
// |                          | kIdentifiedRoom   | a parameter's own size                    |
// | stalled run, start worth a run, run in root form | kFaceStall, kFaceGain, kRootFormGain | -2 l_R |
// | a parameter moved on its value's scale | kFarFromScale | its scale                      |
// | corners of structured blocks | kCornerVariance, kCornerCorrelation, kCornerReached | a variance's scale, 1 |
// | runs from corners        | kCornerMisses, kCornerGain, kCornerShare | runs, -2 l_R, the own start's iterations |
// | a singular G's root      | kSemidefinitePivot | G's largest diagonal                     |
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct RandomSpec;

// A CS variance's floor: the equations need its block's inverse, and CS blocks lose it well
// before a VC variance would.
inline constexpr double kCsVarianceFloor = 1.053671212772351e-08;
// A UN or CHOL root diagonal at its floor misses -2 l_R at the singular G by about the floor
// squared: 1.05e-4 in a block of two columns; in larger blocks G^-1 grows as the product of the
// small diagonals, so ten times that.
inline constexpr double kRootFloorPair = 1.0536712127723511e-4;
inline constexpr double kRootFloorLarge = 1.0536712127723511e-3;
inline constexpr double kRepeatedRootFloor = 1.0536712127723511e-3;
inline constexpr double kRepeatedVarianceFloor = 1e4;  // x SINGRES=
// LOWERB=/UPPERB= values are raised to these many SINGRES= (variances, REPEATED variances).
inline constexpr double kGivenVarianceFloor = 100.0;
inline constexpr double kGivenRepeatedVarianceFloor = 1e5;
// Starting values at or below SINGRES= start this far above it; entries below a root's diagonal
// start at this fill.
inline constexpr double kStartOffset = 1e-6;
inline constexpr double kRootFill = 1e-6;
// A VC variance at or below this many SINGRES= is a zero: its columns leave the equations.
inline constexpr double kZeroVarianceFloors = 1e4;
// A root diagonal within this many floors of its floor is G's zero.
inline constexpr double kSingularRootFloors = 10.0;
inline constexpr double kOnBoundWidth = 1.110223024625157e-12;
// The digits of -2 l_R a fit keeps: kCertifiedDecrease, and kCertifiedRelative of itself (its
// rounding). An end is certified where -2 l_R can fall by no more within the parameter space, and
// an estimate reported in place of the end's (a variance read as 0) must give -2 l_R within them.
inline constexpr double kCertifiedDecrease = 1e-6;
inline constexpr double kCertifiedRelative = 1e-11;
// The equations every number after a fit is computed from give -2 l_R within this part of the
// judged value (of 1 where that is smaller): a G^-1 built with a singular block's roots at their
// floors stands that near its point.
inline constexpr double kEquationsAgreement = 1e-9;
// Standardized size of a root diagonal from which a second run starts: away from the floor's flat
// neighbourhood, small beside the residual.
inline constexpr double kRestartRoot = 0.1;

// The fixed-effects fit's residual (mme/fixed_residuals.h) is nothing, a perfect fit or a column
// the fixed effects span, where its root mean square lies within this many units of rounding of
// the terms that formed it.
inline constexpr double kResidualRoundings = 1e3;
// A RANDOM effect of more columns than X, judged by those that hold a value: its columns are
// formed again from the data only where X'z leaves no more than this part of z'z to each (that
// difference carries the rounding of z'z itself).
inline constexpr double kSpanScreen = 1e-4;
// The residual beyond every column of the equations (DataUnits::beyondColumns) scales the
// residual floor where it stands this many units of the rounding of y'Wy above 0: a floor needs
// its size, not its digits.
inline constexpr double kBeyondColumnsRoundings = 16.0;
// A kept column of X whose pivot in X'X, or a RANDOM effect whose columns' part beyond the fixed
// effects, stands fewer digits than this above the rounding it carries leaves estimates, standard
// errors and the likelihood that precise at best: a warning.
inline constexpr double kWarnedPivotDigits = 4.0;
// Where each evaluation takes the fixed columns' Schur complement again from the data
// (mme/fixed_schur.h), a RANDOM effect's part beyond the fixed effects costs -2 l_R no digits as
// long as the equations keep the sign of the pivots it leaves: more digits than this.
inline constexpr double kRefinedPivotDigits = 0.0;
// Where the fixed effects leave less than this fraction of y'y about the response's shift, the fit
// works about their own fit: y'y less the part they explain would keep few digits of y'Py.
inline constexpr double kDominatedResidual = 1e-4;

// The largest condition of a G block, on the data's scale (each column by its effect's spread),
// whose inverse the equations can still use (mme/cov_build.cpp): near a singular G the entries of
// G^-1 grow as the inverse of the product of the small root diagonals, and beyond this the
// rounding of C's factorization, not the data, decides -2 l_R.
inline constexpr double kMaxGCondition = 1e12;
// A VC or TOEP(1) variance's trace term n_k - tr(G^-1 C^kk) is taken from B C^- (B the equations
// without G^-1, estimate/gradient.cpp) where the difference keeps less than this part of n_k: the
// rest of its digits are rounding.
inline constexpr double kDiagonalTraceLoss = 1e-4;
// The gradient's terms (estimate/gradient_internal.h): above this condition number of a G block, n_s Q - Q S Q loses more than eight digits to the
// rounding of C^- (it grows as the square of the condition number).
inline constexpr double kGBlockConditionLimit = 1e4;
// The fixed columns' pivots and y'Py are taken again from the data (mme/fixed_schur.h) where a
// kept fixed pivot is below kFixedPivotLoss of its diagonal, or y'Py below kResponseLoss of y'Wy.
inline constexpr double kFixedPivotLoss = 1e-8;
inline constexpr double kResponseLoss = 1e-6;
// A covariate the fit may centre (a random one of a UN or CHOL block, a fixed one after the effect
// that carries the constant) is centred where its mean lies beyond this
// many of its spreads about the mean from 0 (mme/covariate_centering.h).
inline constexpr double kCentreBeyondSpreads = 2.0;
// Turned rows of a UN or CHOL root (estimate/root_faces.h). The diagonal a row keeps when it is turned into a small column: a tenth of its length (a
// correlation of 0.995). Nearer the face, with the small diagonal above it, G is too near singular
// for the optimizer to find its way along the face.
inline constexpr double kTurnedShare = 1e-1;
inline constexpr double kTurnedShrinks[] = {1.0, 0.5, 0.25, 0.125, 0.0625};
// The diagonal a row nearly on a face keeps when it is taken the rest of the way, nearest the face
// first: just off its floor (inside the optimizer's bounds), then a hundredth and a tenth of what
// it was. Other small diagonals of G can leave the nearer ones too near singular to evaluate; a
// rejected point costs no factorization.
inline constexpr double kKeptFloors = 2.0;
// A row is nearly on a face where its diagonal is at most this part of its length: a correlation
// (or multiple correlation with the effects before it) of 0.97 or more.
inline constexpr double kNearFaceShare = 0.25;
inline constexpr double kKeptShares[] = {1e-2, 1e-1};
// The cone's first-order condition at a UN or CHOL block's face (root_faces.h judgeInG): the
// curvature along a descent into the cone is measured at the step where the first-order fall is
// kConeProbe, at most kConeStep units of the block's scale (a zero AR(1) or UC block's steps
// halve from kConeStep of its variance's scale). The steps along the range of G halve from the
// step that moves G by its own size while the fall S promises exceeds the tolerance.
// Where the least of the quadratic lies below 1 / (2 kConeProbeReach) of the probe, the probe moves to
// kConeProbeReach times it, at most kConeProbes probes in all.
inline constexpr double kConeStep = 1.0;
inline constexpr double kConeProbe = 1.0;
inline constexpr double kConeProbeReach = 2.0;
inline constexpr int kConeProbes = 8;
// The correlations at which a zero AR(1) or UC block is judged (root_faces.h cornerSteps): its
// range in this many equal steps.
inline constexpr int kCornerPoints = 40;
inline constexpr int kRangeHalvings = 16;

// The judgment of a fit's end (estimate/fit_end.cpp). Second derivatives are differenced in steps
// of kDifferenceStep of a parameter's own size (its value, no more than its distance to the
// region's edge), slopes from values in steps of kSlopeStep of it. A curvature below
// kClearlyNegative of the largest on the face is beyond the error of differencing. A search along a
// step halves it up to kSearchHalvings times. The least curvature of -2 l_R per unit of a
// parameter's scale that a fit can have is kLeastCurvature: a hundredth of what one subject gives.
// The fit goes on from a lower point for at most kEndRounds rounds.
inline constexpr double kDifferenceStep = 1e-4;
inline constexpr double kSlopeStep = 1e-3;
inline constexpr double kClearlyNegative = 1e-3;
inline constexpr int kSearchHalvings = 30;
inline constexpr double kLeastCurvature = 1e-2;
inline constexpr int kEndRounds = 4;
// A parameter is named along a null direction of the information where its component is at least
// kNullPart of the largest: every parameter that moves along it, where a direction's components
// off the null space are of the order of the information's rounding over its smallest eigenvalue
// that is not null.
inline constexpr double kNullPart = 1e-3;
// The information at the end in the printed parameters (estimate/information.h), scaled to unit
// diagonal, is a difference of sums, v'R^-1 v less the equations' part H'C^-H, and its entries
// keep the rounding of the larger terms: along a unit direction d, about eps (sum |d_a| r_a)^2
// with r_a the root of row a's v'R^-1 v over its diagonal. An eigenvalue within kNullRoundings of
// that (and of the decomposition's own, eps times the order) is zero information: a null
// direction. One below it is no information matrix at all (which is positive semidefinite): its
// rounding swamped it, and the data's identification could not be judged there; so too where a
// null direction's rounding exceeds kNullRoundingLimit, at which a direction the data do identify
// could lie within it (a residual variance near 0 beside a G-side AR(1), whose R^-1 dwarfs the
// information by 1e12). Null directions of the models the tests hold lie within 1.6 of their
// rounding; identified ones (two random slopes on covariates correlated at 0.999999) at 20 and
// more.
inline constexpr double kNullRoundings = 32.0;
inline constexpr double kNullRoundingLimit = 1e-10;
// The end's second derivatives show every parameter identified without the information where,
// at unit diagonal, their least eigenvalue is at least kIdentifiedCurvature (kClearlyNegative,
// beyond the error of differencing; a three-column UN on t and t^2 in (0, 1) has 1.7e-3 there, the
// fits of the benchmarks' other shapes 0.24 to 1) and every parameter lies at least
// kIdentifiedRoom of its own size from the region's edges.
inline constexpr double kIdentifiedCurvature = kClearlyNegative;
inline constexpr double kIdentifiedRoom = 1e-2;
// The cone of null directions that lead into the region from the bounds they move is tried along
// its edges while there are no more than this many of them to try.
inline constexpr double kNullEdges = 4096.0;
// A point set from printed values (along a line of optima) gives them back to this part of their
// size, or it is not the point they name.
inline constexpr double kPointAgreement = 1e-8;
// A line of optima whose dependence may hold at one value of the parameters off it alone is told
// by moving those this part of their size (or scale), a correlation this part of the way to its
// limit.
inline constexpr double kOffLine = 0.1;

// The runs of a fit (estimate/optim.cpp). An iteration that lowers -2 l_R by less than kFaceStall
// has stalled, and a start lower by more than kFaceGain is worth a run from it (-2 l_R is free of
// units). A run is stopped for a turn of a root's rows only after kFaceStallIterations stalled
// iterations in a row: a run that stalls briefly and then jumps can be on its way to a lower
// optimum than the turn's. A run not yet converged after kFaceSlowIterations is slow enough to be
// creeping along a valley by larger steps: the turns are tried there once too. A run in root form
// keeps its end where it lies kRootFormGain lower.
inline constexpr double kFaceStall = 1e-3;
inline constexpr int kFaceStallIterations = 5;
inline constexpr int kFaceSlowIterations = 20;
inline constexpr double kFaceGain = 1e-6;
inline constexpr double kRootFormGain = 1e-7;
// A parameter this far below its scale (or above the inverse of this) is moved on its value's
// scale in a run after a failed search.
inline constexpr double kFarFromScale = 1e-2;
// The corners of structured blocks (estimate/corner_starts.h): a variance near 0 starts at
// kCornerVariance of its scale (its root a tenth of the root's scale: off the floor's flat
// neighbourhood, where a run can still see which way -2 l_R falls), a correlation near 1 at
// kCornerCorrelation and near its lower limit (-1/(n-1) or -1) 1 - kCornerCorrelation inside it,
// at most -kCornerCorrelation. The runs from corners stop after kCornerMisses in a row that end no lower
// (no more than the blocks with corners, and the residual variance's corner, number);
// one that ends lower by more than kCornerGain found another optimum, and the corners are taken
// again from it (less is the same optimum reached more closely). Without MAXITER= and MAXFUNC=
// each run takes at most kCornerShare times the iterations of the fit's own start.
inline constexpr double kCornerVariance = 1e-2;
inline constexpr double kCornerCorrelation = 0.99;
// The end lies in a corner already where the variance the corner takes near 0 is at most
// kCornerReached of its scale (and the correlation nearest the corner's).
inline constexpr double kCornerReached = 0.1;
inline constexpr int kCornerMisses = 3;
inline constexpr double kCornerGain = 1e-3;
inline constexpr double kCornerShare = 2.0;
// The root of a singular G (estimate/root_faces.cpp) has a zero column where the pivot is at most
// this share of the largest diagonal.
inline constexpr double kSemidefinitePivot = 1e-12;

// The correlation of an AR(1), CSH, UCH or UC G block leaves G singular at its limits (+-1, and
// -1/(n-1) below where n columns share it): the bounds keep it kCorrelationMargin inside them
// while the equations need G^-1; a run in root form (mme/root_form.h) takes the limits themselves.
inline constexpr double kCorrelationMargin = 1e-6;
inline constexpr double kCorrelationLimit = 0.999999;
// A correlation within this share of kCorrelationLimit ended at it.
inline constexpr double kCorrelationLimitShare = 1e-9;
// The values inside the limits from which a start from the interior takes such a correlation: the
// lowest -2 l_R among them (values outside a structure's bounds are rejected points).
inline constexpr double kInteriorCorrelations[] = {-0.9, -0.5, 0.5, 0.75, 0.9, 0.95, 0.99};
// Those within this of a structure's limit are not inside it (-0.5 is the limit of a correlation
// shared by three columns).
inline constexpr double kInteriorMargin = 1e-3;
// The limits of parameter `index`, a correlation of such a block; false for any other parameter.
bool correlationLimits(const QrvContext* ctx, std::int64_t index, double* lower, double* upper);
// The bounds that keep it inside them: -kCorrelationLimit where the limit is -1, else the limit
// plus kCorrelationMargin, and kCorrelationLimit.
bool correlationBounds(const QrvContext* ctx, std::int64_t index, double* lower, double* upper);

// The working variance s^2 (absolute): the residual variance of the fixed-effects fit, or the
// response's mean square about its shift where that fit leaves none.
double workingVariance(const QrvContext* ctx);
// The residual variance's floor: SINGRES= working variances, or SINGRES= times the residual
// variance beyond every column of the equations (DataUnits::beyondColumns) where that is smaller:
// a random effect that dominates the response lifts the working variance far above the residual
// variance, and a floor there would stand above the optimum. Every test of a residual variance
// (profiled, NOPROFILE, PARMS, EM-REML, fixed effects only) is against this one value.
double residualFloor(const QrvContext* ctx);
// The residual variance's floor without SINGRES=: the working variance, or the residual variance
// beyond every column of the equations where that is smaller. An absolute VC variance (NOPROFILE,
// EM-REML) is measured against it, as a profiled one is a ratio to the residual variance: against
// the working variance, a random effect that dominates the response would lift the floors of the
// others far above their optima.
double residualBasis(const QrvContext* ctx);
// The scale an R side with variances of its own divides its equations by (QrvContext::rSideScale):
// the even power of two nearest the residual basis, so that R / scale and its root are exact; 1
// (the equations of R itself, as they have always been taken) where that power lies within
// 2^kRSideScaleExponent of 1. Beyond it, in units far from 1 (a response in 1e-80 or 1e150), R^-1
// and the products of its entries in C, the gradient and the information leave the range of a
// double.
inline constexpr int kRSideScaleExponent = 64;
double rSideWorkingScale(const QrvContext* ctx);
// The variance scale of RANDOM effect `effect` of `r`, absolute: s^2 / spread^2.
double effectVarianceScale(const QrvContext* ctx, const RandomSpec& r, std::int32_t effect);
// The variance scale of column `column` of a block of `r` on the optimizer's basis: a ratio
// while the residual variance is profiled, else absolute (a root entry of that row is its square
// root). Layout-free, for the starting values.
double randomColumnScale(const QrvContext* ctx, const RandomSpec& r, std::int64_t column);
// The scale of covariance parameter `index` on the basis the optimizer moves it (a RANDOM
// parameter is a ratio while the residual variance is profiled): one standardized unit of it.
double parameterScale(const QrvContext* ctx, std::int64_t index);
// The floor of a UN or CHOL root diagonal (RANDOM or REPEATED), on the parameter's basis.
double rootDiagonalFloor(const QrvContext* ctx, std::int64_t index);
// The bound of a free root diagonal's size: 0 while a run lets its statement be evaluated in root
// form (mme/root_form.h), which needs no floor, else the floor.
double rootDiagonalBound(const QrvContext* ctx, std::int64_t index);

}  // namespace qrv
