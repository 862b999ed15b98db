// The average information of -2 l_R in the covariance parameters as the Covariance Parameter
// Estimates table prints them, at the equations of a fit; and its eigen decomposition at unit
// diagonal, whose null directions are the parameters the data do not identify.
//
// AI_kl = y'P V_k P V_l P y = w_k'P w_l with one working variate per parameter, w_k = V_k P y
// (V_k the derivative of V in the printed parameter k): Z (dG/dtheta_k) Z'P y on the G side,
// (dR/dtheta_k) P y on the R side, P y itself for a residual variance. P y = R^-1 e with the
// residuals e = y - X b - Z u of the solution, so no G^-1 enters: the matrix stands at a singular
// G as anywhere. Its expectation is the expected information tr(P V_k P V_l) of -2 l_R, and where
// V_k P y are dependent (sum c_k V_k = 0, a model the data cannot tell apart) it has the null
// vector c exactly.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct QrvContext;

// How the solution holds the columns of RANDOM statements in root form (mme/root_form.h): as the
// equations' coordinates b, as an evaluation leaves them, or as the effects u = L b, as
// qrvRootFormResults (so QrvEquationsAtEnd) leaves them.
enum class RootFormSolution { coordinates, effects };

struct InformationRequest {
  // Held parameters have their rows and columns too (a held value has its derivative all the
  // same); false leaves them out.
  bool includeHeld = true;
  RootFormSolution rootFormSolution = RootFormSolution::effects;
  // The parameters of a block whose covariates the fit takes about their means
  // (mme/covariate_centering.h) as printed, for the covariates as read; false takes them about the
  // means, as the fit does (the intercept's variance and covariances at the means, the centred
  // root of CHOL). Both have the same null directions, but as read the matrix carries the
  // covariates' distance from their origin: at 1e6 a slope's parameters and the intercept's are
  // nearly collinear, and its smallest eigenvalue at unit diagonal falls by orders of magnitude
  // that a change of origin would not take from the data.
  bool asRead = true;
  // Each parameter's derivative scaled to entries of at most 1 and the whole divided by the
  // residual variance once rather than cubed, so that the entries stand near 1 whatever the
  // response's units: the matrix then has the information's null directions and its eigen
  // decomposition at unit diagonal, not its values (a response in units of 1e60 has variances
  // near 1e120, their information near 1e-240 and the cube of the residual variance beyond the
  // largest number).
  bool unitFree = false;
};

struct PrintedInformation {
  // Each row's parameter: its index in theta, which is its row of the Covariance Parameter
  // Estimates table (a profiled residual variance is the last, "Residual").
  std::vector<std::int64_t> parms;
  std::vector<double> values;  // each parameter's value: as the table prints it (asRead), or about the means
  std::vector<double> matrix;  // packed lower by rows, of order parms.size()
  // Each parameter's v'R^-1 v before the equations' part H'C^-H is taken off its diagonal: the
  // size of the terms whose difference the diagonal is, which sets the matrix's rounding.
  std::vector<double> gross;
  // What each row's derivative was divided by where unitFree: the row is of the parameter times it.
  std::vector<double> units;
};

// Outcomes besides 0.
// No factored equations, a pedigree, no residual variance, an R block not positive semidefinite.
inline constexpr int kInformationUnavailable = 1;
inline constexpr int kInformationUnbounded = 2;    // a CSH or UCH variance at 0 beside a correlation

// The matrix at the equations in place: built and solved at ctx->theta (the fit's working
// parameters: ratios where the residual variance is profiled) with ctx->sigma2 its residual
// variance, the solution's fixed part on the fit's working scale, mmeMatrix factored. One pass over
// the utility rows forms Z'R^-1 e, a second the variates and their sums, and one solve of the
// equations takes all of them. Nothing of the context changes but scratch (the R blocks are left
// inverted, as an evaluation leaves them). 0, or an outcome above (`out` then empty).
int qrvPrintedInformation(QrvContext* ctx, const InformationRequest& request, PrintedInformation* out);

// The covariance parameters at ctx->theta (and ctx->sigma2 where the residual variance is
// profiled) as PrintedInformation::values holds them: as printed (asRead), or about the means.
std::vector<double> qrvPrintedParameters(const QrvContext* ctx, bool asRead);

// Whether a block of TYPE `type` (order n, band, `count` parameters) is a UN block printed as its
// covariances.
bool qrvFullUnBlock(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count);

// Whether the derivative of a RANDOM block of TYPE `type` (order n, band, `count` parameters printed
// as `block`, as PrintedInformation::values holds them about the means) in its parameter `local` is
// 0: a correlation of a block whose variances at 0 leave it nothing to act on.
bool qrvPrintedDerivativeZero(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count, const double* block,
                              std::int64_t local);

// The eigen decomposition of a packed symmetric matrix of order n scaled to unit diagonal,
// D^-1/2 A D^-1/2: `scale` holds the roots of the diagonal (0 for a diagonal at or below 0, whose
// row and column are taken as 0: a parameter without information), `values` the eigenvalues in
// descending order, `vectors` the eigenvectors (vector k at k * n). `code` is zeigen2's.
struct ScaledEigen {
  std::vector<double> scale, values, vectors;
  std::int32_t code = 0;
};
ScaledEigen qrvScaledEigen(const std::vector<double>& packed, std::int64_t n);

}  // namespace qrv
