// What the runs of a fit (estimate/optim.cpp) and the judgment of its end (estimate/fit_end.cpp)
// share: the optimizer's coordinates, another run from where the fit stands, and what one run
// may replace.
#pragma once

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/optim_status.h"
#include "platform/optimizer.h"
#include "runtime/missing_value.h"
#include "shell/context.h"

namespace qrv {

// The free entries of theta in order, from or into the optimizer's x, on their binary scales (a
// CS covariance as its block's other eigenvalue, OptimStatus::eigenOrder).
void gather(QrvContext* ctx, double* x);
void scatter(QrvContext* ctx, const double* x);

// -2 l_R at theta as it stands, or the rejection value.
double objectiveAt(QrvContext* ctx);

// The fit's state (solution, inverse diagonal, likelihood and the derivatives `mode` asks for)
// evaluated again at a point it stood at before, theta: its coordinates, gathered again, taken into
// the bounds where the rounding of the change of coordinates left them a hair outside, where no
// value is evaluated. QrvOptimObj's code.
int evaluateAgain(QrvContext* ctx, std::int32_t mode);

// A -2 l_R the fit can keep: neither missing, rejected nor infinite.
bool usableObjective(const QrvContext* ctx);

// A run that ended at a usable point: converged, or stopped where its search found no better
// point (not at a limit of MAXITER=, MAXFUNC= or MAXTIME=, which leave nothing for another run).
bool endedUsable(const QrvContext* ctx, int result);

// The end of a run: what a second run may replace and what restores it.
struct RunEnd {
  std::vector<double> theta;
  double sigma2 = 0, m2LogLike = 0, promise = 0;
  std::int32_t status = 0, start = 0, stopCode = 0;
  std::string reason;
  std::vector<char> undetermined;
  std::int16_t informationUnjudged = 0;
  double unjudgedInformation = 0, unjudgedRounding = 0;

  void save(const QrvContext* ctx) {
    theta.assign(ctx->theta, ctx->theta + ctx->nCovParms);
    sigma2 = ctx->sigma2, m2LogLike = ctx->m2LogLike;
    status = ctx->convergenceStatus;
    start = ctx->optimStatus->start;
    stopCode = ctx->optimStatus->stopCode;
    promise = ctx->optimStatus->measuredPromise;
    reason.assign(ctx->convergenceText ? ctx->convergenceText : "",
                  ctx->convergenceText ? static_cast<std::size_t>(std::max(ctx->convergenceTextLength, 0)) : 0);
    undetermined.assign(ctx->undeterminedMarks, ctx->undeterminedMarks ? ctx->undeterminedMarks + ctx->nCovParms : nullptr);
    informationUnjudged = ctx->informationUnjudged;
    unjudgedInformation = ctx->unjudgedInformation, unjudgedRounding = ctx->unjudgedRounding;
  }
  // theta back, and the fit's state (solution, inverse diagonal, likelihood) evaluated there
  // (evaluateAgain). How its run stopped comes back with it.
  void restore(QrvContext* ctx) const {
    std::copy(theta.begin(), theta.end(), ctx->theta);
    evaluateAgain(ctx, kObjGradient);
    ctx->sigma2 = sigma2;
    ctx->convergenceStatus = status;
    ctx->optimStatus->stopCode = stopCode;
    ctx->optimStatus->measuredPromise = promise;
    ctx->optimStatus->start = start;
    if (ctx->convergenceText) {
      const std::size_t n = std::min<std::size_t>(reason.size(), static_cast<std::size_t>(ctx->textLength));
      std::memcpy(ctx->convergenceText, reason.data(), n);
      ctx->convergenceTextLength = static_cast<std::int32_t>(n);
    }
    if (ctx->undeterminedMarks) std::copy(undetermined.begin(), undetermined.end(), ctx->undeterminedMarks);
    ctx->informationUnjudged = informationUnjudged;
    ctx->unjudgedInformation = unjudgedInformation, ctx->unjudgedRounding = unjudgedRounding;
  }
};

// MAXITER=, MAXFUNC= and MAXTIME= bound all the runs of one fit together: a run after the first
// takes what the runs before it left of them.
class RunBudget {
 public:
  RunBudget(QrvContext* ctx, std::chrono::steady_clock::time_point start)
      : o_(*ctx->nlBridge.options), run_(*ctx->nlBridge.run), start_(start) {
    saved_[0] = o_.maxIter, saved_[1] = o_.maxFunc, saved_[2] = o_.maxTime;
    technique_ = ctx->nlTechnique;
    const std::int32_t technique = technique_;
    iterations_ = given(o_.maxIter) ? count(o_.maxIter) : defaultMaxIterations(technique);
    calls_ = given(o_.maxFunc) ? count(o_.maxFunc) : defaultMaxFunctionCalls(technique);
    spend();
  }
  // A step that ends inside a run unwinds past here after its clean-up has released the options.
  ~RunBudget() {
    if (std::uncaught_exceptions() > unwinding_) return;
    o_.maxIter = saved_[0], o_.maxFunc = saved_[1], o_.maxTime = saved_[2];
  }
  // Sets what is left as the next run's limits, after its reset, at most `share` of what the runs
  // so far took; false when nothing is left.
  bool limit(double share = DBL_MAX) {
    const auto capped = [&](std::int64_t left, std::int64_t used) {
      return share < DBL_MAX ? std::min<double>(static_cast<double>(left), std::ceil(share * static_cast<double>(used)))
                             : static_cast<double>(left);
    };
    if (iterations_ < 1 || calls_ < 1) return false;
    o_.maxIter = capped(iterations_, usedIterations_);
    o_.maxFunc = capped(calls_, usedCalls_);
    if (given(saved_[2])) {
      const double left = saved_[2] - std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      if (!(left > 0)) return false;
      o_.maxTime = left;
    }
    return o_.maxIter >= 1 && o_.maxFunc >= 1;
  }
  // A start of its own (from a corner of a block) takes fresh limits where MAXITER= or MAXFUNC= is
  // not given: the defaults, and no more than `iterations` iterations. Given limits, and MAXTIME=,
  // still bound every run of the fit together.
  void freshStart(std::int64_t iterations) {
    if (!given(saved_[0])) iterations_ = std::min(defaultMaxIterations(technique_), iterations), usedIterations_ = 0;
    if (!given(saved_[1])) calls_ = defaultMaxFunctionCalls(technique_), usedCalls_ = 0;
  }
  // The iterations the runs so far took.
  std::int64_t usedIterations() const { return usedIterations_; }
  void spend() {
    iterations_ -= run_.iterations, calls_ -= run_.functionCalls;
    usedIterations_ += run_.iterations, usedCalls_ += run_.functionCalls;
  }

 private:
  static bool given(double v) { return !std::isnan(v) && !isMissing(v); }
  // A limit beyond the integers is no limit.
  static std::int64_t count(double v) { return v >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(v); }
  OptimOptions& o_;
  const OptimRunRecord& run_;
  std::chrono::steady_clock::time_point start_;
  double saved_[3];
  std::int32_t technique_ = 0;
  std::int64_t iterations_ = 0, calls_ = 0, usedIterations_ = 0, usedCalls_ = 0;
  int unwinding_ = std::uncaught_exceptions();
};

// One more run of the fit from theta as it stands, within what `budget` leaves (at most `share` of
// what the runs so far took), its iterations numbered after those shown; false where none can
// start.
bool runAgain(QrvContext* ctx, RunBudget& budget, double share, int* code);

// What a run that goes on in root form or on the values' scale changes besides theta: the free
// parameters' bounds (OptimStatus::lower, upper), CS covariances as eigenvalues, and each RANDOM
// statement's root form. restore() puts them back and scales the bounds again, before RunEnd's
// restore evaluates its point.
struct RunForms {
  std::vector<double> lower, upper;
  std::vector<std::int16_t> rootForm;
  bool eigenCs = false, residualFloorMet = false;

  void save(const QrvContext* ctx);
  void restore(QrvContext* ctx) const;
};

// A run from theta as it stands, gone on from as the fit's first run is: once more on the values'
// scale after a failed search, and in root form from an edge the floors keep it off. False where
// none can start.
bool runFromStart(QrvContext* ctx, RunBudget& budget, int* code);

// The end of a run judged (estimate/fit_end.cpp): certified, or gone on from a lower point the
// judgment found, or status 1 with how far -2 l_R may still fall. `result`: the run's code.
int settleEnd(QrvContext* ctx, RunBudget& budget, int result);

// One more start from the interior where the end is at an edge whose certificate speaks only of
// its neighbourhood (fit_end.cpp); the lower end kept.
int interiorStart(QrvContext* ctx, RunBudget& budget, int result);

// The notes of the end the fit kept (fit_end.cpp): the parameters the data do not determine beside
// a bound, and an information that could not be judged.
void sayEnd(QrvContext* ctx);

}  // namespace qrv
