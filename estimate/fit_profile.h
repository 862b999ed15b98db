// Where the time of the covariance-parameter estimation goes: wall seconds and calls of each phase
// of an objective evaluation, summed over the process. Benchmarks read and clear it; the fit
// itself never looks at it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qrv {

enum class FitPhase : int {
  kAssembly,         // G^-1 blocks and the refresh of the mixed model equations
  kFactorization,    // the factorization of C and the solve for the solution vector
  kSelectedInverse,  // the diagonal (and pattern) of C^-
  kGradient,
  kInformation,      // the average-information matrix
  kStartFactorization,    // the same two phases of the EM-REML steps of the starting values
  kStartSelectedInverse,  // and of METHOD=EMREML
  kCount
};

struct FitProfile {
  std::atomic<std::int64_t> nanoseconds[static_cast<int>(FitPhase::kCount)] = {};
  std::atomic<std::int64_t> calls[static_cast<int>(FitPhase::kCount)] = {};
  std::atomic<std::int64_t> evaluations{0};  // objective evaluations by the optimizer and EM-REML
  std::atomic<std::int64_t> iterations{0};   // optimizer iterations

  double seconds(FitPhase p) const { return 1e-9 * static_cast<double>(nanoseconds[static_cast<int>(p)].load()); }
  std::int64_t count(FitPhase p) const { return calls[static_cast<int>(p)].load(); }
  void clear() {
    for (auto& n : nanoseconds) n = 0;
    for (auto& c : calls) c = 0;
    evaluations = iterations = 0;
  }
};

FitProfile& fitProfile();

// Adds the lifetime of the object to a phase.
class FitPhaseTimer {
 public:
  explicit FitPhaseTimer(FitPhase phase) : phase_(static_cast<int>(phase)), start_(std::chrono::steady_clock::now()) {}
  ~FitPhaseTimer() {
    FitProfile& p = fitProfile();
    p.nanoseconds[phase_] +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    ++p.calls[phase_];
  }
  FitPhaseTimer(const FitPhaseTimer&) = delete;
  FitPhaseTimer& operator=(const FitPhaseTimer&) = delete;

 private:
  int phase_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qrv
