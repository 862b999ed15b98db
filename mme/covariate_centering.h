// Random covariates taken about their mean inside the fit.
//
// A UN or CHOL block whose effects include the intercept spans the same model whatever the
// origin of its covariates, and so does a CSH or UCH block of two (two variances and a
// correlation in [-1, 1] make every 2x2 covariance matrix): with z* = z A, A unit upper
// triangular (1 on the diagonal, -m_c in the intercept's row at covariate column c),
// Z*gamma* = Z gamma for gamma = A gamma*, and G = A G* A'. The fit works with each covariate
// column of such a block less its mean over the used rows, so that a covariate far from zero (a
// calendar year, a time stamp) costs the optimizer neither digits nor a nearly singular G (nor a
// CSH correlation that must sit within 1e-12 of -1); what it reports (covariance parameters,
// random-effect solutions and their prediction errors, the random part of ESTIMATE rows) is
// mapped back to the covariates as read. The fit's own state (theta, G blocks, the solution,
// the equations and their inverse) stays centred, but for the parameters of a block whose root
// is as read (qrvRootAsRead): conditional predictions and their variances read the rows as the
// fit does and need no mapping. A CSH or UCH pair's parameters are those of G* in the same
// structure: the variance of the intercept at the means, the covariate's variance, their
// correlation.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct EffectRec;
struct QrvContext;
struct RandomSpec;

// Whether the fit may centre the covariates of `r`: a REML fit of a full UN or CHOL block, or of a
// CSH or UCH block of two columns under bounds, with SUBJECT= that holds the intercept.
bool qrvCentrableStatement(const QrvContext* ctx, const RandomSpec& r);

// Whether the parameters of a centred block stay the root for its covariates as read
// (RandomSpec::rootAsRead): a LOWERB= or UPPERB= value on one of them, or HOLD= of some but not
// all, bounds or fixes that root, and no box of the centred root says the same. The optimizer
// then moves that root, and each evaluation takes it into the centred coordinates without
// rounding before the result's own (qrvCentredRoot), so that the equations keep their digits.
// The intercept's row of the root as read is nearly a multiple of the covariates' rows (the
// intercept at the far origin), and an optimizer moving it loses the digits that centring
// keeps: in each column j up to the intercept's, one parameter is the intercept's entry of the
// centred factor A^-1 L instead. That is the intercept's own entry where no bound or hold keeps
// it (nor, for its diagonal, another entry of its column), else a free covariate entry below the
// column's diagonal (its row in `carrier`, -1 where none is free). Where a column needs a carrier
// and has none (a bound or hold on each of its entries that a centred covariate moves), the
// block is better left as read: `uncentred`. A CSH or UCH pair has no such root: a bound on its
// intercept's variance or its correlation, or a hold of some parameters that takes either,
// leaves it as read; the covariate's variance is the same in both coordinates.
enum class RootAsRead { none, carried, uncentred };
RootAsRead qrvRootAsRead(const QrvContext* ctx, const RandomSpec& r, std::int32_t* carrier);

// Whether entry `local` of a block (packed lower by rows) is the intercept's row of the centred
// factor: no root diagonal, whatever its place.
bool qrvCentredRowEntry(const RandomSpec& r, std::int64_t local);

// The spread of the column that entry `local` of a root as read is measured against.
double qrvRootAsReadSpread(const RandomSpec& r, std::int64_t local);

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
// whose parameters are the fit's centred root to the covariates as read: the root L* becomes the
// lower-triangular root of A L* L*' A' with a non-negative diagonal; a root as read gets its
// carried entries as read again; a CSH or UCH pair gets those of A G* A'.
void qrvUserCovParms(const QrvContext* ctx, double* theta);

// The same for one block's centred root (packed lower by rows), whatever its rootAsRead.
void qrvUserRoot(const RandomSpec& r, double* root);

// A block's root as read (`centred` false) or centred root (true) as the parameters of a block
// whose root is as read, and back (qrvRootAsReadUser).
void qrvRootAsReadParms(const RandomSpec& r, double* root, bool centred);
void qrvRootAsReadUser(const RandomSpec& r, double* root);

// The centred root L* (lower triangular, non-negative diagonal) of A^-1 L L' A^-T for the
// parameters of a block as read (packed lower by rows): the intercept's row of A^-1 L summed
// without rounding where it is not a parameter already, so that a block far from the origin
// keeps the digits its parameters carry.
void qrvCentredRoot(const RandomSpec& r, const double* root, double* centred);

// The derivatives of -2 l_R in the parameters of a block whose root is as read (`out`, packed
// lower by rows), from those in the centred G* (`g`, packed lower by rows; an off-diagonal entry
// stands for both of its places) at the parameters `root`.
void qrvRootAsReadGradient(const RandomSpec& r, const double* root, const double* g, double* out);

// The same in root form (mme/root_form.h), from dF/dL* (`t`, n x n by rows, every entry) at the
// centred root L* that the equations take.
void qrvRootAsReadRootGradient(const RandomSpec& r, const double* root, const double* t, double* out);

// Maps a block of covariance parameters given for the covariates as read (`block`: UN covariances
// or CHOL root entries, packed lower by rows, or a CSH or UCH pair's) into the fit's centred
// coordinates: G* = A^-1 G A^-T, formed without rounding before the result's own, so that a block
// far from the origin keeps the digits its values carry. `rounding` (the half-units of the values' last digits, UN only) becomes
// the rounding of the entries of G* that those admit. Nothing changes where `r` is not centred.
void qrvCentreGivenBlock(const RandomSpec& r, double* block, double* rounding);

// A symmetric matrix over a block's columns as read (packed lower by rows: a UN block's
// covariances, a derivative of G) in the fit's centred coordinates, A^-1 S A^-T, summed as
// qrvCentreGivenBlock sums them; `rounding` likewise. Nothing changes where `r` is not centred.
void qrvCentreSymmetric(const RandomSpec& r, double* block, double* rounding);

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
// X* = X A, A = I - sum_j m_j c_j e_j' over the centred columns j, with X c_j = 1 (c_j = e) or,
// for a CLASS effect's interaction with a covariate, the indicator of the rows of j's level (c_j
// that level's column of the CLASS effect, ResponseShift::centreCarrier). With the intercept
// alone, A = I - e m'. Its solution is beta* = A^-1 beta and its C is for beta*.
// Where the factor of X'X drops such a carrier (model y = a a*t: the last level's indicator is
// the intercept less the others) and keeps the column it carries, c_j is the combination of kept
// columns that the indicator equals instead, so that the solution keeps 0 at the dropped column.
// Rows of estimable functions and the equations depend on X c_j alone, which both give: they
// take the carrier's own column, so that a row that is not estimable is judged as it is read.
// X'X, the rank decision, SINGULAR= and the Hermite form are of X* too, so that a column is
// judged on the spread the fit uses, whatever its origin; rows for the columns as read meet them
// through qrvCentreFixedCoefficients, and rows formed from them go back through
// qrvUserFixedCoefficients.

// Whether the means may be taken: neither e nor a carrier lies on a centred column, so that
// A^-1 = I + sum_j m_j c_j e_j'.
bool qrvFixedCentringUsable(const QrvContext* ctx);

// Whether the factor of X'X keeps every column of e, so that the solution keeps 0 where it drops
// one. A carrier it drops while keeping a column the carrier carries is expressed in the kept
// columns (ResponseShift::carrierFirst); false where that combination would hold a centred column.
bool qrvFixedCentringKept(QrvContext* ctx);

// Rewrites the fixed coefficients (first nFixedColumns entries) of a row for the columns as
// read into the fit's: L A. Nothing changes where the fit takes no column about its mean.
void qrvCentreFixedCoefficients(const QrvContext* ctx, double* fixed);

// The reverse, for a row formed from the fit's equations: L* A^-1.
void qrvUserFixedCoefficients(const QrvContext* ctx, double* fixed);

// A fixed coefficient vector of the fit's columns (first nFixedColumns entries) for the columns as
// read: b = A b*; and the reverse, b* = A^-1 b.
void qrvUserFixedVector(const QrvContext* ctx, double* b);
void qrvFitFixedVector(const QrvContext* ctx, double* b);

// The fixed solution, and the diagonal of the inverse at the columns of e, for the columns as
// read: beta = A beta*, var = diag of A C A'.
void qrvUserFixedSolution(QrvContext* ctx);

// Maps the bordered equations (as qrvUserEquations) from the fit's fixed columns to the columns
// as read: A^-T M A^-1.
void qrvUserFixedEquations(const QrvContext* ctx, double* packed);

}  // namespace qrv
