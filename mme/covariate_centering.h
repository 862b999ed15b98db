// Random covariates taken about their mean inside the fit.
//
// A UN or CHOL block whose effects include the intercept spans the same model whatever the
// origin of its covariates: with z* = z A, A unit upper triangular (1 on the diagonal, -m_c in the
// intercept's row at covariate column c), Z*gamma* = Z gamma for gamma = A gamma*, and
// G = A G* A'. The fit works with each covariate column of such a block less its mean over the
// used rows, so that a covariate far from zero (a calendar year, a time stamp) costs the
// optimizer neither digits nor a nearly singular G; what it reports (covariance parameters,
// random-effect solutions and their prediction errors, the random part of ESTIMATE rows) is
// mapped back to the covariates as read. The fit's own state (theta, G blocks, the solution,
// the equations and their inverse) stays centred: conditional predictions and their variances
// read the rows as the fit does and need no mapping.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct EffectRec;
struct QrvContext;
struct RandomSpec;

// Whether the fit may centre the covariates of `r`: a REML fit of a full UN or CHOL block with
// SUBJECT= that holds the intercept. PARMS values and the BLUP option's are mapped into the
// centred coordinates; a LOWERB= or UPPERB= value on one of the block's parameters, or HOLD= of
// some of them but not all, bounds the covariates as read, which no box in the centred ones is.
bool qrvCentrableStatement(const QrvContext* ctx, const RandomSpec& r);

// Whether the data pass keeps the location of the covariates of `r` (RandomSpec::covariateMean): a
// VC block with SUBJECT= that holds the intercept, whose intercept variance is the variance at
// the covariates' origin.
bool qrvLocatedStatement(const RandomSpec& r);

// Whether an effect is the intercept: one column of no variable.
bool qrvInterceptEffect(const EffectRec& effect);

// Whether an effect of such a block is a covariate the fit centres: one column of continuous
// variables, no CLASS variable.
bool qrvCentrableEffect(const EffectRec& effect);

// Whether some statement of the group has a centred column (RandomSpec::columnCentre set).
bool qrvAnyCentredColumn(const QrvContext* ctx);

// The random entries of a design row (those from index[n], the fixed count, to n) as the fit
// uses them: each centred column less its mean. Every row that holds a block holds its intercept
// at 1, so the intercept's value never enters.
void qrvCentreRandomEntries(const QrvContext* ctx, std::int64_t n, const std::int64_t* index, double* value);

// Maps the covariance parameters `theta` (the group's vector, or a copy) of every centred block
// from the fit's parameterization to the covariates as read: the root L* becomes the
// lower-triangular root of A L* L*' A' with a non-negative diagonal.
void qrvUserCovParms(const QrvContext* ctx, double* theta);

// Maps a block of covariance parameters given for the covariates as read (`block`: UN covariances,
// or CHOL root entries, packed lower by rows) into the fit's centred coordinates: G* = A^-1 G A^-T,
// formed without rounding before the result's own, so that a block far from the origin keeps the
// digits its values carry. `rounding` (the half-units of the values' last digits, UN only) becomes
// the rounding of the entries of G* that those admit. Nothing changes where `r` is not centred.
void qrvCentreGivenBlock(const RandomSpec& r, double* block, double* rounding);

// The random-effect solutions (A gamma*) and their prediction-error variances (diagonal of
// A C* A', on C's scale: times sigma2 where the equations carry a unit residual) of the
// statement's columns, for the covariates as read; `estimate` and `variance` get
// statementColumns entries. A variance that the inverse of the equations cannot give is missing.
void qrvUserRandomSolution(QrvContext* ctx, const RandomSpec& r, std::vector<double>& estimate,
                           std::vector<double>& variance);

// Maps the mixed model equations bordered by their right-hand side (packed lower by rows, order
// mmeOrder + 1, the right-hand side last) from the fit's columns to the covariates as read:
// T M T' with T = diag(I, A^-T), each covariate's row and column plus its mean times the
// intercept's.
void qrvUserEquations(const QrvContext* ctx, double* packed);

// Rewrites the random coefficients of a row (random[j] for random column j) from the covariates
// as read to the fit's columns: L_gamma A.
void qrvCentreRandomCoefficients(const QrvContext* ctx, double* random);

// Fixed covariates taken about their means (ResponseShift::columnCentre): the fit's rows hold
// X* = X (I - e m') with X e = 1, its solution beta* = (I + e m') beta and its C is for beta*.
// X'X, the rank decision and the hypothesis rows judged on it are of the columns as read.

// Whether the means may be taken: m'e = 0, so that the map is I - e m' and its inverse I + e m'.
bool qrvFixedCentringUsable(const QrvContext* ctx);

// Rewrites the fixed coefficients (first nFixedColumns entries) of a row for the columns as
// read into the fit's: L (I - e m'). Nothing changes where the fit takes no column about its mean.
void qrvCentreFixedCoefficients(const QrvContext* ctx, double* fixed);

// The reverse, for a row formed from the fit's equations: L* (I + e m').
void qrvUserFixedCoefficients(const QrvContext* ctx, double* fixed);

// The fixed solution, and the diagonal of the inverse at the columns of e, for the columns as
// read: beta = (I - e m') beta*, var = diag of (I - e m') C (I - m e').
void qrvUserFixedSolution(QrvContext* ctx);

// Maps the bordered equations (as qrvUserEquations) from the fit's fixed columns to the columns
// as read: (I + m e') M (I + e m').
void qrvUserFixedEquations(const QrvContext* ctx, double* packed);

}  // namespace qrv
