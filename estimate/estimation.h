// Estimation of the covariance parameters of a BY group: the objective the optimizer minimises
// (the -2 restricted log likelihood of the free parameters), the optimizer run and its outcome,
// the finishing of a successful fit, and the driver that chooses among them.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct QrvContext;
struct OptimBridge;
struct RandomSpec;

// Objective values the optimizer treats as rejected points.
inline constexpr double kObjectiveRejected = 1.7976931348623157e308;   // invalid parameters
inline constexpr double kObjectiveInfinite = 1.3407807929943e154;      // likelihood or derivatives failed

// Modes of QrvOptimObj.
inline constexpr std::int32_t kObjValue = 1;
inline constexpr std::int32_t kObjGradient = 2;
inline constexpr std::int32_t kObjHessian = 3;

// Loads the optimizer on first use, resets the optimization status, gathers the free parameters
// into x and prepares options, callbacks and printing. 0 ready; 1 the optimizer could not be
// loaded or refused the NLOPTIONS statement; 2 no free parameter; 6 the options were refused.
int QrvOptimReset(QrvContext* ctx, std::int32_t method, std::int32_t reuse);

// Evaluates the objective at the free parameters in x (gradient and average-information
// Hessian by mode). 0, 1 or 5 (point rejected), -32 (residual variance at or below SINGRES=),
// 11/12/13 (likelihood, gradient or Hessian failed), or the code of the G-block inversion.
int QrvOptimObj(QrvContext* ctx, std::int32_t mode);

// The optimizer's callbacks.
void QrvOptimFunction(OptimBridge& area);
void QrvOptimGradientAndFunction(OptimBridge& area);
void QrvOptimHessianGradientAndFunction(OptimBridge& area);
int QrvIterCallBack(OptimBridge& area);

// 5 when some x[k] lies outside [lower[k], upper[k]], else 0.
int QrvBoundsViolation(const double* x, const double* lower, const double* upper, std::int64_t n);

// The fit's iteration history: a row of the optimization status as it stands (where the history is
// shown), its start, and its end, where a last row shows the end the fit keeps when the last row
// shown is of another point (an earlier run's end, EM's end taken on by the optimizer), and the
// table closes.
void QrvHistoryRow(QrvContext* ctx);
void QrvHistoryStart(QrvContext* ctx);
void QrvHistoryEnd(QrvContext* ctx);
// Runs the optimizer once. 0 converged, 4 failed (reason and status set), -32 infinite likelihood.
int QrvREML(QrvContext* ctx);
// EM-REML's end judged as the optimizer's is, and the fit gone on from it with the optimizer where
// it is not certified. 0, or 4 with status 1 where it ends uncertified.
int QrvSettleEmEnd(QrvContext* ctx);
// A statement that the run lets take the root form (mme/root_form.h) takes it where a root
// diagonal lies below the floor that G^-1 needs; elsewhere its points are evaluated with G^-1 as
// always.
void QrvChooseRootForm(QrvContext* ctx);
// The statements that the point last evaluated had in root form (mme/root_form.h) leave it; the
// equations of the point are built again with G^-1 by QrvEquationsAtEnd.
void QrvLeaveRootForm(QrvContext* ctx);
// What the equations in place are: the evaluations of the group forgotten (at its start), the
// equations of theta as it stands (built outside an optimizer's evaluation), or of no point kept.
void QrvResetEvaluations(QrvContext* ctx);
void QrvNoteEquationsAtTheta(QrvContext* ctx);
void QrvForgetEquations(QrvContext* ctx);
// Whether the equations in place (factor, solution, inverse diagonal) are those of `theta`, with
// the RANDOM statements `rootForm` marks (null: none) in root form.
bool QrvEquationsAt(const QrvContext* ctx, const double* theta, const char* rootForm);
// The fit where every parameter is held but the profiled residual variance: one evaluation at
// theta, whose residual variance it takes. 0, or -32 when the point is not usable.
int QrvEvaluateHeldPoint(QrvContext* ctx);
// The reason text, convergence status and result of an optimizer run that returned `code`.
int QrvCheckFailCode(OptimBridge& area, std::int32_t code);
// Removes a leading "NOTE: ", "ERROR: " or "WARNING: " from text[0..*length).
void StripString(char* text, std::int32_t* length);

// Judges the estimates of a successful fit where the Convergence Status table can report it:
// near-zero VC variances set to 0 where -2 l_R keeps its digits there, a root diagonal at its floor or a variance at its bound taken
// as a singular G (gPositiveDefinite 0), parameters on a bound counted, and a bound that the
// equations need and that binds named in the log. True when a variance was set to 0.
bool QrvBoundaryEstimates(QrvContext* ctx);
// The end of a fit as judged: its parameters, residual variance and -2 l_R, and the RANDOM
// statements evaluated there in root form (mme/root_form.h).
struct JudgedEnd {
  std::vector<double> theta;
  std::vector<char> rootForm;
  double sigma2 = 0, m2LogLike = 0;
};
// The end as it stands: where the equations in place are not of it, a statement takes the root
// form where the G^-1 form cannot take its point.
JudgedEnd QrvJudgedEnd(const QrvContext* ctx);
// The equations every number after a fit is computed from (solutions, their inverse, tests,
// LS-means, data sets) are those of the point whose end was judged: the end itself, or the
// estimates as printed where a variance read as 0 was judged there (theta, the residual variance
// and -2 l_R as they stand). They are built again where the equations in place are of another
// point, and stay in root form where the end was judged so; their -2 l_R must be the judged one
// (qrvEquationsAgree). Where it is not, or the end has no value, an ERROR says so and the group
// keeps no results: 0, kEquationsApart or kEndWithoutValue.
int QrvEquationsAtEnd(QrvContext* ctx, const JudgedEnd& end);
// Whether statement r holds a parameter at a limit of its G that only the root form evaluates (a
// root diagonal or a CSH or UCH variance of 0, a correlation beyond the bounds G^-1 needs) in
// `values` (theta's layout), or under NOITER has one there: such a fit runs with the statement in
// root form.
bool qrvHeldAtLimit(const QrvContext* ctx, const RandomSpec& r, const double* values);
// Whether -2 l_R of the equations agrees with the judged one to kEquationsAgreement of its size.
bool qrvEquationsAgree(double judged, double equations);
inline constexpr int kEquationsApart = 6;
// What QrvEquationsAtEnd returns where the end has no value of -2 l_R (an ERROR says so).
inline constexpr int kEndWithoutValue = 7;
// Finishes a fit that QrvBoundaryEstimates has judged: the G note, the equations of its end
// (QrvEquationsAtEnd), the profiled parameters returned to their natural scale. 0, or what stops
// the group.
int QrvPostOptim(QrvContext* ctx, const JudgedEnd& end);

// What QrvCore returns for a fit that could not start: the objective is not usable at the
// starting values (a constant response, values that overflow), so no estimate exists at all.
inline constexpr int kFitNotStarted = 5;

// The fit of one BY group after its data pass. 0 complete; kFitNotStarted; otherwise the code of
// the step that stopped it, or -32 when the residual variance ends missing.
int QrvCore(QrvContext* ctx);
// Warns (code 4) of a random effect with a level for every used observation beside a residual
// that is a multiple of the identity, and of a random intercept beside an unstructured R block of
// the same subjects: the split of their covariance parameters cannot be estimated.
void QrvCheckResidualConfounding(QrvContext* ctx);
// The BLUP option: the equations solved at the PARMS values and written out.
int QrvBLUPOnly(QrvContext* ctx);

}  // namespace qrv
