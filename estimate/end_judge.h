// The judgment of a fit's end (estimate/end_judge.cpp), which settleEnd (estimate/fit_end.cpp)
// acts on.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct QrvContext;

// What the judgment established of an end.
enum class EndVerdict {
  certified,      // -2 l_R can fall by at most `decrease` (within the tolerance) in the region
  lower,          // a point lower by `decrease` (beyond the tolerance) was found: `lower`
  uncertified,    // the second derivatives there promise `decrease` beyond the tolerance, which no
                  // point tried reached
  notIdentified,  // the information at the end has null directions, which move `flat`
  notJudged,      // a value, derivative or decomposition the judgment needs failed: `failure`
  // G of a UN or CHOL block is singular (or nearly so) and S = d(-2 l_R)/dG is negative on its
  // null space beyond the tolerance: not an optimum. `lower` is where the fit goes on, on the
  // face of one rank more; `decrease` the rate of the fall per unit of the block's scale.
  coneDescent,
};

// What the judgment could not read.
enum class JudgeFailure {
  none,
  end,            // -2 l_R or its gradient at the end itself is not finite
  trialValue,     // no point on either side of the end along `parameter` has a value
  trialGradient,  // the gradient at a point near the end (along `parameter`) is not finite
  factorization,  // the second derivatives could not be factored or decomposed
};

struct EndJudgment {
  EndVerdict verdict = EndVerdict::notJudged;
  JudgeFailure failure = JudgeFailure::none;
  double decrease = 0;
  std::int64_t parameter = -1;      // theta index of the parameter that gives most of `decrease`
  std::vector<double> lower;        // optimizer coordinates of the lower point
  std::vector<std::int64_t> flat;   // printed parameters the data do not identify (theta indices)
  double nullInformation = 0;       // the least eigenvalue of the information at unit diagonal
  // Parameters without information beside one of their statement's at its bound: the data do not
  // determine them there (theta indices).
  std::vector<std::int64_t> undetermined;
  // Where the information's rounding swamped it at a certified end, so that whether the data
  // identify the parameters could not be judged: its eigenvalue and that rounding.
  bool informationNotJudged = false;
  double informationRounding = 0;
};

// Judges the end where the fit stands, on the very state that is then printed: the fit's state is
// left evaluated there (its solution, inverse diagonal and -2 l_R). Every derivative is read on each
// parameter's own size (its value, or its scale where that is larger), so that neither the working
// coordinates' scale nor a value far from the optimum (a start at 1e200) hides a fall.
EndJudgment judgeEnd(QrvContext* ctx);

}  // namespace qrv
