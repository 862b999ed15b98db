#include "host/voknlobr/minimizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>

#include "host/voknlobr/dense.h"
#include "runtime/missing_value.h"

namespace qrv::nlo {
namespace {

// Largest step to the model's stationary point, relative to x, at which ABSGCONV is believed.
constexpr double kStationaryStep = 1e-6;
// Most steps that end a run from approximate second derivatives after its first (stopStands).
constexpr int kApproximateEndSteps = 10;
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Option doubles hold NaN or the missing value for "not given".
bool given(double v) { return !isMissing(v) && !std::isnan(v); }
double orDefault(double v, double fallback) { return given(v) ? v : fallback; }
// A count limit as an integer: one beyond the integers is no limit.
int64_t countLimit(double v) {
  constexpr double kLargest = 9.2e18;
  return v >= kLargest ? INT64_MAX : static_cast<int64_t>(v);
}

// How a run ends: every exit (convergence, limits, failures) unwinds to Engine::run.
struct Stop {
  Stop(int32_t c, std::string r, std::string crit = {}, double thr = 0.0, double v = 0.0)
      : code(c), reason(std::move(r)), criterion(std::move(crit)), threshold(thr), value(v) {}
  int32_t code;
  std::string reason;
  std::string criterion;
  double threshold;
  double value;
};

struct Criterion {
  const char* name;
  double threshold;  // 0 or less: switched off
  int need;
  int run = 0;
  bool check(bool holds) {
    run = holds ? run + 1 : 0;
    return run >= need;
  }
  bool on() const { return threshold > 0.0; }
};

Criterion makeCriterion(const char* name, const OptimCriterion& c, double fallback) {
  return Criterion{name, orDefault(c.value, fallback), std::max(1, c.successive)};
}

const char* techniqueName(int t) {
  switch (t) {
    case kTechNone: return "NONE";
    case kTechTrustRegion: return "TRUREG";
    case kTechNewtonRaphson: return "NEWRAP";
    case kTechNewtonRidge: return "NRRIDG";
    case kTechDoubleDogleg: return "DBLDOG";
    case kTechQuasiNewton: return "QUANEW";
    case kTechConjugateGradient: return "CONGRA";
    case kTechNelderMead: return "NMSIMP";
    case kTechEvaluateOnly: return "evaluation only";
  }
  return "unknown";
}

// Secant update of a Hessian approximation B from the step s and the gradient change y, given
// Bs, s'y and s'Bs: BFGS, B + yy'/sy - Bs(Bs)'/sBs, or DFP, (I - ys'/sy) B (I - sy'/sy) + yy'/sy.
void updateHessian(Vec& B, int n, bool dfp, const Vec& y, const Vec& Bs, double sy, double sBs) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      B[i * n + j] += dfp ? -(y[i] * Bs[j] + Bs[i] * y[j]) / sy + y[i] * y[j] * (sBs / (sy * sy)) + y[i] * y[j] / sy
                          : y[i] * y[j] / sy - Bs[i] * Bs[j] / sBs;
}

struct LineOut {
  double alpha = 0.0;
  double f = 0.0;
  Vec x, g;
  bool haveG = false;
};

class Engine {
 public:
  Engine(const Problem& p, const OptimOptions& o);
  Result run(const double* x0);

 private:
  // Evaluations.
  void checkLimits();
  double evalF(const Vec& x);
  bool evalFG(const Vec& x, double& f, Vec& g, double knownF = kInf);
  bool fdGradient(const Vec& x, double f0, Vec& g);
  bool evalHessian(const Vec& x, Vec& h, const Vec* gradientAtX = nullptr, bool checksStop = false);
  bool measureHessian(const Vec& x, Vec& h, const Vec* gradientAtX, bool checksStop);
  Vec feasible(Vec x) const;

  // Bounds and active sets.
  std::vector<char> activeSet(const Vec& x, const Vec& g) const;
  Vec projected(const Vec& g, const std::vector<char>& active) const;
  int countActive() const;
  double alphaToBounds(const Vec& x, const Vec& d) const;
  Vec along(const Vec& x, const Vec& d, double alpha, double alphaMax) const;
  bool fixOutward(const Vec& d, std::vector<char>& active) const;

  // Reduced algebra on the free variables.
  Vec reducedSolve(const Vec& a, const std::vector<char>& active, const Vec& rhs, double* ridge) const;
  double inverseQuadratic(const Vec& a, bool isInverse, const Vec& pg, const std::vector<char>& active) const;

  // Steps.
  bool lineSearch(const Vec& d, double alpha0, double alphaMax, LineOut& out);
  bool armijo(const Vec& d, double slope, double alpha0, double alphaMax, LineOut& out);
  bool wolfe(const Vec& d, double slope, double alpha0, double alphaMax, double sigma, bool strong, LineOut& out);
  bool golden(const Vec& d, double slope, double alpha0, double alphaMax, LineOut& out);
  double initialAlpha(const Vec& d, double alphaMax, double natural) const;

  // Techniques.
  void runLineSearchTechnique();
  void runTrustTechnique();
  void runSimplex();
  Vec scaling(const Vec& h, const Vec& previous) const;

  // Iterations and criteria.
  void startIteration();
  void finishIteration(const Vec& xNew, double fNew, const Vec& gNew, double stepLength, bool truncated,
                       const Vec* hessian, bool isInverse, const Vec* gPrevious);
  void checkStartCriteria(const Vec* hessian, bool isInverse);
  void finalStep(const Vec& hessian, bool isInverse, double leastMove = 0.0);
  bool checkedOnSecondDerivatives(const Stop& stop) const;
  bool stopStands(const Stop& stop, Vec& model, bool isInverse);
  Vec negativeCurvature(const Vec& h, const std::vector<char>& active) const;
  bool leftSaddle(const Vec& h, const std::vector<char>& active);
  // A Hessian with a ridge where it is not positive definite, so that a secant update can go on
  // from it; and its inverse.
  Vec ridged(Vec h) const {
    Vec l;
    const double mu = ridgedCholesky(h, n_, singular_, l);
    for (int i = 0; i < n_; ++i) h[i * n_ + i] += mu;
    return h;
  }
  Vec ridgedInverse(const Vec& h) const {
    Vec l, inv(h.size(), 0.0);
    ridgedCholesky(h, n_, singular_, l);
    for (int j = 0; j < n_; ++j) {
      Vec e(n_, 0.0);
      e[j] = 1.0;
      choleskySolve(l, n_, e);
      for (int i = 0; i < n_; ++i) inv[i * n_ + j] = e[i];
    }
    return inv;
  }
  void keepModel(const Vec* hessian, bool isInverse) {
    if (hessian && !guessedModel_)
      finalModel_ = *hessian, finalModelInverse_ = isInverse, finalModelMeasured_ = !approximateHessian_;
  }
  // Second derivatives that the caller offers are the best start of a secant approximation too;
  // INHESSIAN= asks for them, or with a value sets a multiple of the unit matrix instead.
  bool startsFromHessian() const {
    return o_.inHessian ? !given(o_.inHessianValue) : static_cast<bool>(p_.objectiveGradientHessian);
  }
  void printHistory(double change, double maxGrad, double step);
  bool gradientPlausible(const Vec& pg, double den) const;
  bool farFromStationary(const Vec& pg, const std::vector<char>& active, const Vec* hessian, bool isInverse) const;
  Vec typicalCurvature() const;
  void stopIfAtPrecision(const Vec& hessian, bool isInverse);
  void stopIfCriteriaHold(const Vec& model, bool isInverse, bool measured);
  void stopIfFlatAlong(const Vec& d);
  void print(const std::string& line) const {
    if (p_.print && printLevel_ > 0) p_.print(line);
  }

  const Problem& p_;
  const OptimOptions& o_;
  int n_;
  int tech_;
  int update_;
  int lineSearch_;
  int version_;
  int hescal_;
  int64_t maxIter_, maxFunc_;
  double maxTime_;
  int64_t minIter_;
  double absConv_;
  Criterion absFConv_, absGConv_, absXConv_, fConv_, fConv2_, gConv_, gConv2_, xConv_;
  double fSize_, xSize_;
  double instep_, maxStep_, lsPrecision_, infStep_, derivStep_, singular_, lcEpsilon_, lcDeact_;
  int64_t restart_;
  bool approximateHessian_ = false;  // quasi-Newton, dogleg and conjugate gradients
  int printLevel_ = 0;  // 0 none, 1 summary, 2 history, 3 short, 4 long, 5 all
  bool historyParms_ = false;
  Vec lo_, hi_;

  Vec x_, g_;
  double f_ = 0.0;
  double fStart_ = 0.0;  // objective at the start: the run's own scale of f
  bool haveG_ = false;
  int64_t iter_ = 0, fcalls_ = 0, gcalls_ = 0, hcalls_ = 0;
  double lastStep_ = 0.0;
  double shortestRise_ = 0.0;  // the shortest step of the last line search whose value did not fall
  double lastDecrease_ = 0.0;
  Vec lastEvalX_;
  bool lastEvalHadGradient_ = false;
  // The model's matrix is still the typical curvature assumed at the start, not a measurement.
  bool guessedModel_ = false;
  Vec secantS_, secantY_;  // the last iteration's step and gradient change
  Vec hessianAt_, hessianThere_;  // the last Hessian measured and its point
  bool hessianChecksOnly_ = false;  // that one came from Problem::stopHessian
  Vec finalModel_;         // the last measured model (Hessian, its approximation or inverse)
  bool finalModelMeasured_ = false;  // second derivatives, analytic or differenced, not a secant update
  bool finalModelInverse_ = false;
  int verifications_ = 0;
  bool unverified_ = false;  // the run stopped on its model where no second derivatives could be had
  std::chrono::steady_clock::time_point start_;
  std::vector<std::string> notes_;
};

Engine::Engine(const Problem& p, const OptimOptions& o) : p_(p), o_(o), n_(p.n), tech_(o.technique) {
  if (tech_ < 0) tech_ = kTechQuasiNewton;
  update_ = o.update;
  if (update_ == kUpdateDefault) {
    if (tech_ == kTechQuasiNewton || tech_ == kTechDoubleDogleg) update_ = kUpdateDbfgs;
    if (tech_ == kTechConjugateGradient) update_ = kUpdatePowellBeale;
  }
  version_ = o.version > 0 ? o.version : 2;
  lineSearch_ = o.lineSearch > 0 ? o.lineSearch : 2;
  const bool simplex = tech_ == kTechNelderMead;
  const bool cg = tech_ == kTechConjugateGradient;
  hescal_ = o.hessianScaling >= 0 ? o.hessianScaling : (tech_ == kTechTrustRegion ? 1 : 0);
  maxIter_ = countLimit(orDefault(o.maxIter, static_cast<double>(defaultMaxIterations(tech_))));
  maxFunc_ = countLimit(orDefault(o.maxFunc, static_cast<double>(defaultMaxFunctionCalls(tech_))));
  maxTime_ = orDefault(o.maxTime, kInf);
  minIter_ = std::max<int64_t>(0, o.minIter);
  absConv_ = orDefault(o.absConv, -kInf);
  absFConv_ = makeCriterion("ABSFCONV", o.absFConv, 0.0);
  absGConv_ = makeCriterion("ABSGCONV", o.absGConv, simplex ? 0.0 : 1e-5);
  absXConv_ = makeCriterion("ABSXCONV", o.absXConv, 0.0);
  fConv_ = makeCriterion("FCONV", o.fConv, simplex ? 0.0 : kEps);
  fConv2_ = makeCriterion("FCONV2", o.fConv2, simplex ? 1e-10 : 0.0);
  gConv_ = makeCriterion("GCONV", o.gConv, simplex ? 0.0 : 1e-8);
  gConv2_ = makeCriterion("GCONV2", o.gConv2, 0.0);
  xConv_ = makeCriterion("XCONV", o.xConv, simplex ? 1e-8 : 0.0);
  fSize_ = std::max(0.0, o.fSize);
  xSize_ = std::max(0.0, o.xSize);
  instep_ = orDefault(o.instep, 1.0);
  maxStep_ = orDefault(o.maxStep, kInf);
  lsPrecision_ = orDefault(o.lineSearchPrecision, cg ? 0.1 : tech_ == kTechNewtonRaphson ? 0.9 : 0.4);
  infStep_ = orDefault(o.infStep, kInf);
  derivStep_ = orDefault(o.derivativeStep, std::cbrt(kEps));
  singular_ = orDefault(o.singular, 1e-8);
  if (given(o.mSingular)) singular_ = std::max(singular_, o.mSingular);
  lcEpsilon_ = orDefault(o.lcEpsilon, 1e-8);
  lcDeact_ = orDefault(o.lcDeactivate, 0.0);
  restart_ = countLimit(orDefault(o.restart, n_));
  if (restart_ < 1) restart_ = 1;

  if (o.printNone) printLevel_ = 0;
  else if (o.printAll) printLevel_ = 5;
  else if (o.printLong) printLevel_ = 4;
  else if (o.printShort) printLevel_ = 3;
  else if (o.printHistory) printLevel_ = 2;
  else if (o.printSummary) printLevel_ = 1;
  else printLevel_ = 3;
  if (!p.print) printLevel_ = 0;  // nothing is formatted when nobody reads it
  historyParms_ = o.printHistoryParms || o.printAll;

  lo_.assign(n_, -kInf);
  hi_.assign(n_, kInf);
  for (int i = 0; i < n_; ++i) {
    if (p.lower && given(p.lower[i])) lo_[i] = p.lower[i];
    if (p.upper && given(p.upper[i])) hi_[i] = p.upper[i];
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluations

// The start point is always evaluated, so that every run has a point and value to return.
void Engine::checkLimits() {
  if (fcalls_ == 0) return;
  if (fcalls_ >= maxFunc_)
    throw Stop{kOptimFunctionLimit, fmt::format("The limit of {} function calls (MAXFUNC=) was reached.", maxFunc_)};
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (elapsed > maxTime_)
    throw Stop{kOptimTimeLimit, fmt::format("The time limit of {:g} seconds (MAXTIME=) was reached.", maxTime_)};
}

Vec Engine::feasible(Vec x) const {
  for (int i = 0; i < n_; ++i) x[i] = std::clamp(x[i], lo_[i], hi_[i]);
  return x;
}

double Engine::evalF(const Vec& x) {
  checkLimits();
  Vec xc = feasible(x);
  ++fcalls_;
  double f = p_.objective(xc.data());
  lastEvalX_ = std::move(xc);
  lastEvalHadGradient_ = false;
  return acceptableObjective(f) ? f : kInf;
}

bool Engine::evalFG(const Vec& x, double& f, Vec& g, double knownF) {
  g.assign(n_, 0.0);
  if (p_.objectiveGradient) {
    checkLimits();
    Vec xc = feasible(x);
    ++fcalls_;
    ++gcalls_;
    f = p_.objectiveGradient(xc.data(), g.data());
    lastEvalX_ = std::move(xc);
    lastEvalHadGradient_ = true;
    if (!acceptableObjective(f)) {
      f = kInf;
      return false;
    }
    for (double v : g)
      if (!(std::fabs(v) < kOptimRejectedObjective)) return false;
    return true;
  }
  f = acceptableObjective(knownF) ? knownF : evalF(x);
  if (f == kInf) return false;
  return fdGradient(x, f, g);
}

// Central differences inside the box, three-point one-sided ones at a bound.
bool Engine::fdGradient(const Vec& x0, double f0, Vec& g) {
  Vec x = x0;
  for (int j = 0; j < n_; ++j) {
    if (lo_[j] == hi_[j]) {
      g[j] = 0.0;
      continue;
    }
    double h = derivStep_ * std::max(std::fabs(x0[j]), 1.0);
    double room = hi_[j] - lo_[j];
    if (room < 4.0 * h) h = room / 4.0;
    auto at = [&](double delta) {
      x[j] = x0[j] + delta;
      double v = evalF(x);
      x[j] = x0[j];
      return v;
    };
    bool up1 = x0[j] + h <= hi_[j], dn1 = x0[j] - h >= lo_[j];
    bool up2 = x0[j] + 2 * h <= hi_[j], dn2 = x0[j] - 2 * h >= lo_[j];
    double v = kInf;
    if (up1 && dn1) {
      double fp = at(h), fm = at(-h);
      if (fp < kInf && fm < kInf) v = (fp - fm) / (2 * h);
      else if (fp < kInf) v = (fp - f0) / h;
      else if (fm < kInf) v = (f0 - fm) / h;
    }
    if (v == kInf && up2) {
      double f1 = at(h), f2 = at(2 * h);
      if (f1 < kInf && f2 < kInf) v = (-3 * f0 + 4 * f1 - f2) / (2 * h);
    }
    if (v == kInf && dn2) {
      double f1 = at(-h), f2 = at(-2 * h);
      if (f1 < kInf && f2 < kInf) v = (3 * f0 - 4 * f1 + f2) / (2 * h);
    }
    if (v == kInf) return false;
    g[j] = v;
  }
  return true;
}

// The Hessian at x: analytic, or differences of gradients (or of values) around a centre moved
// inside the box just enough for the stencil. Where the analytic gradient at x itself is at hand
// (a stop to check), one-sided differences of it serve the parameters whose step is below 1e-3 of
// their distance from 0 and from their bounds, one gradient each instead of two: their error, the
// step times the third derivatives, is then below 1e-3 of the curvature even where that grows as
// 1/x, far below what a check of a criterion or one Newton step from there needs. Closer, the
// differences are central. The last Hessian measured is kept for its point: a run that starts
// from second derivatives and meets a criterion there checks it on the same ones, and another
// measurement (an analytic Hessian of a large model costs more than a factorization) would tell
// nothing new. `checksStop`: the Hessian checks a stop, and Problem::stopHessian may give it (one
// evaluation where differences take one or two per parameter); one so measured is kept for
// further checks only.
bool Engine::evalHessian(const Vec& x, Vec& h, const Vec* gradientAtX, bool checksStop) {
  if (!hessianAt_.empty() && hessianAt_ == x && (checksStop || !hessianChecksOnly_)) {
    h = hessianThere_;
    return true;
  }
  if (!measureHessian(x, h, gradientAtX, checksStop)) return false;
  hessianAt_ = x;
  hessianThere_ = h;
  hessianChecksOnly_ = checksStop && !p_.objectiveGradientHessian && p_.stopHessian;
  return true;
}

bool Engine::measureHessian(const Vec& x, Vec& h, const Vec* gradientAtX, bool checksStop) {
  h.assign(static_cast<size_t>(n_) * n_, 0.0);
  const auto& analytic = p_.objectiveGradientHessian || !checksStop ? p_.objectiveGradientHessian : p_.stopHessian;
  if (analytic) {
    checkLimits();
    Vec xc = feasible(x), g(n_), packed(static_cast<size_t>(n_) * (n_ + 1) / 2);
    ++fcalls_;
    ++gcalls_;
    ++hcalls_;
    double f = analytic(xc.data(), g.data(), packed.data());
    lastEvalX_ = std::move(xc);
    lastEvalHadGradient_ = true;
    if (!acceptableObjective(f)) return false;
    h = unpackLower(packed.data(), n_);
  } else if (p_.objectiveGradient && gradientAtX) {
    Vec gp, gm;
    double fp, fm;
    for (int j = 0; j < n_; ++j) {
      double s = std::cbrt(kEps) * std::max(std::fabs(x[j]), 1.0);
      const double up = hi_[j] - x[j], down = x[j] - lo_[j];
      if (!(up > 0 || down > 0)) continue;  // held by its bounds
      Vec xp = x, xm = x;
      if (s <= 1e-3 * std::min({std::fabs(x[j]), up, down})) {
        // One-sided, the other way where the objective rejects the point.
        xp[j] += s;
        if (!evalFG(xp, fp, gp)) {
          xp[j] = x[j] - s, s = -s;
          if (!evalFG(xp, fp, gp)) return false;
        }
        for (int i = 0; i < n_; ++i) h[i * n_ + j] = (gp[i] - (*gradientAtX)[i]) / s;
        continue;
      }
      // Near 0 or a bound, where the curvature may change within the step: central, inside the box.
      if (up + down < 4 * s) s = (up + down) / 4;
      const double c = std::clamp(x[j], lo_[j] + s, hi_[j] - s);
      xp[j] = c + s, xm[j] = c - s;
      if (!evalFG(xp, fp, gp) || !evalFG(xm, fm, gm)) return false;
      for (int i = 0; i < n_; ++i) h[i * n_ + j] = (gp[i] - gm[i]) / (2 * s);
    }
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < i; ++j) h[i * n_ + j] = h[j * n_ + i] = 0.5 * (h[i * n_ + j] + h[j * n_ + i]);
  } else {
    const bool analyticGradient = static_cast<bool>(p_.objectiveGradient);
    Vec step(n_), c = x;
    for (int j = 0; j < n_; ++j) {
      double base = analyticGradient ? std::cbrt(kEps) : std::pow(kEps, 0.25);
      double s = base * std::max(std::fabs(x[j]), 1.0);
      double room = hi_[j] - lo_[j];
      if (room <= 0) s = 0.0;
      else if (room < 4 * s) s = room / 4;
      c[j] = std::clamp(x[j], lo_[j] + s, hi_[j] - s);
      step[j] = s;
    }
    if (analyticGradient) {
      Vec gp, gm;
      double fp, fm;
      for (int j = 0; j < n_; ++j) {
        if (step[j] == 0.0) continue;
        Vec xp = c, xm = c;
        xp[j] += step[j];
        xm[j] -= step[j];
        if (!evalFG(xp, fp, gp) || !evalFG(xm, fm, gm)) return false;
        for (int i = 0; i < n_; ++i) h[i * n_ + j] = (gp[i] - gm[i]) / (2 * step[j]);
      }
      for (int i = 0; i < n_; ++i)
        for (int j = 0; j < i; ++j) h[i * n_ + j] = h[j * n_ + i] = 0.5 * (h[i * n_ + j] + h[j * n_ + i]);
    } else {
      double f0 = evalF(c);
      if (f0 == kInf) return false;
      Vec fp(n_, 0.0), fm(n_, 0.0);
      for (int j = 0; j < n_; ++j) {
        if (step[j] == 0.0) continue;
        Vec y = c;
        y[j] = c[j] + step[j];
        fp[j] = evalF(y);
        y[j] = c[j] - step[j];
        fm[j] = evalF(y);
        if (fp[j] == kInf || fm[j] == kInf) return false;
        h[j * n_ + j] = (fp[j] - 2 * f0 + fm[j]) / (step[j] * step[j]);
      }
      for (int i = 0; i < n_; ++i)
        for (int j = 0; j < i; ++j) {
          if (step[i] == 0.0 || step[j] == 0.0) continue;
          double v[4];
          int k = 0;
          for (double si : {1.0, -1.0})
            for (double sj : {1.0, -1.0}) {
              Vec y = c;
              y[i] += si * step[i];
              y[j] += sj * step[j];
              v[k++] = evalF(y);
            }
          for (double t : v)
            if (t == kInf) return false;
          h[i * n_ + j] = h[j * n_ + i] = (v[0] - v[1] - v[2] + v[3]) / (4 * step[i] * step[j]);
        }
    }
  }
  for (double v : h)
    if (!(std::fabs(v) < kOptimRejectedObjective)) return false;
  if (o_.diagonalHessian)
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j)
        if (i != j) h[i * n_ + j] = 0.0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Bounds and active sets

// A variable is held at its bound while the gradient pushes it outward (more than LCDEACT=).
std::vector<char> Engine::activeSet(const Vec& x, const Vec& g) const {
  std::vector<char> active(n_, 0);
  for (int i = 0; i < n_; ++i) {
    if (lo_[i] == hi_[i]) active[i] = 1;
    else if (x[i] <= lo_[i] && g[i] >= -lcDeact_) active[i] = 1;
    else if (x[i] >= hi_[i] && g[i] <= lcDeact_) active[i] = 1;
  }
  return active;
}

Vec Engine::projected(const Vec& g, const std::vector<char>& active) const {
  Vec pg = g;
  for (int i = 0; i < n_; ++i)
    if (active[i]) pg[i] = 0.0;
  return pg;
}

int Engine::countActive() const {
  int k = 0;
  for (int i = 0; i < n_; ++i)
    if (x_[i] <= lo_[i] || x_[i] >= hi_[i]) ++k;
  return k;
}

double Engine::alphaToBounds(const Vec& x, const Vec& d) const {
  double a = kInf;
  for (int i = 0; i < n_; ++i) {
    if (d[i] > 0) a = std::min(a, (hi_[i] - x[i]) / d[i]);
    else if (d[i] < 0) a = std::min(a, (lo_[i] - x[i]) / d[i]);
  }
  return std::max(a, 0.0);
}

// x + alpha d; at the largest feasible step the blocking variables land exactly on their bounds.
Vec Engine::along(const Vec& x, const Vec& d, double alpha, double alphaMax) const {
  Vec y(n_);
  for (int i = 0; i < n_; ++i) y[i] = x[i] + alpha * d[i];
  if (alpha >= alphaMax) {
    for (int i = 0; i < n_; ++i) {
      if (d[i] > 0 && (hi_[i] - x[i]) / d[i] <= alphaMax * (1 + 4 * kEps)) y[i] = hi_[i];
      if (d[i] < 0 && (lo_[i] - x[i]) / d[i] <= alphaMax * (1 + 4 * kEps)) y[i] = lo_[i];
    }
  }
  return feasible(y);
}

// Free variables on a bound whose step points outward are held too; true when the set grew.
bool Engine::fixOutward(const Vec& d, std::vector<char>& active) const {
  bool changed = false;
  for (int i = 0; i < n_; ++i) {
    if (active[i]) continue;
    if ((x_[i] <= lo_[i] && d[i] < 0) || (x_[i] >= hi_[i] && d[i] > 0)) {
      active[i] = 1;
      changed = true;
    }
  }
  return changed;
}

// Solves A_FF d_F = rhs_F on the free variables with a ridge when A_FF is not positive
// definite; the held entries of the result are 0.
Vec Engine::reducedSolve(const Vec& a, const std::vector<char>& active, const Vec& rhs, double* ridge) const {
  std::vector<int> idx;
  for (int i = 0; i < n_; ++i)
    if (!active[i]) idx.push_back(i);
  int m = static_cast<int>(idx.size());
  Vec r(static_cast<size_t>(m) * m), l, b(m);
  for (int i = 0; i < m; ++i) {
    b[i] = rhs[idx[i]];
    for (int j = 0; j < m; ++j) r[i * m + j] = a[idx[i] * n_ + idx[j]];
  }
  double mu = ridgedCholesky(r, m, singular_, l);
  if (ridge) *ridge = mu;
  choleskySolve(l, m, b);
  Vec out(n_, 0.0);
  for (int i = 0; i < m; ++i) out[idx[i]] = b[i];
  return out;
}

// pg' A_FF^{-1} pg (or pg' A pg when A already is an inverse).
double Engine::inverseQuadratic(const Vec& a, bool isInverse, const Vec& pg, const std::vector<char>& active) const {
  if (isInverse) {
    double s = 0.0;
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j)
        if (!active[i] && !active[j]) s += pg[i] * a[i * n_ + j] * pg[j];
    return s;
  }
  Vec d = reducedSolve(a, active, pg, nullptr);
  return dot(pg, d);
}

// ---------------------------------------------------------------------------------------------
// Line searches: every trial lies on the segment from x to its first bound.

double Engine::initialAlpha(const Vec& d, double alphaMax, double natural) const {
  double len = norm2(d), a = natural;
  if (len > 0) {
    if (iter_ == 0 && given(o_.instep)) a = std::min(a, instep_ / len);
    bool capNow = o_.maxStepIterations <= 0 || iter_ < o_.maxStepIterations;
    if (capNow && maxStep_ < kInf) a = std::min(a, maxStep_ / len);
    if (o_.dampStep && lastStep_ > 0) a = std::min(a, o_.dampStepFactor * lastStep_ / len);
    if (infStep_ < kInf) a = std::min(a, infStep_ / len);
  }
  return std::min(a, alphaMax);
}

bool Engine::lineSearch(const Vec& d, double alpha0, double alphaMax, LineOut& out) {
  double slope = dot(g_, d);
  shortestRise_ = kInf;
  if (!(slope < 0) || !(alpha0 > 0)) return false;
  bool ok;
  switch (lineSearch_) {
    case 1: case 5: case 7: case 8: ok = armijo(d, slope, alpha0, alphaMax, out); break;
    case 3: ok = wolfe(d, slope, alpha0, alphaMax, lsPrecision_, false, out); break;
    case 4: ok = golden(d, slope, alpha0, alphaMax, out); break;
    case 6: ok = wolfe(d, slope, alpha0, alphaMax, lsPrecision_ / 4, true, out); break;
    default: ok = wolfe(d, slope, alpha0, alphaMax, lsPrecision_, true, out); break;
  }
  if (ok && !out.haveG) {
    if (!evalFG(out.x, out.f, out.g, out.f)) return false;
    out.haveG = true;
  }
  return ok;
}

// Sufficient decrease by backtracking: interpolation (1), halving (5), the Goldstein pair (7),
// or interpolation followed by extrapolation while the value falls (8).
bool Engine::armijo(const Vec& d, double slope, double alpha0, double alphaMax, LineOut& out) {
  const double c1 = 1e-4, cg = 0.25;
  double a = alpha0, lowGold = 0.0, highGold = kInf;
  double bestF = f_, bestA = 0.0;
  for (int tries = 0; tries < 60; ++tries) {
    Vec xt = along(x_, d, a, alphaMax);
    double ft = evalF(xt);
    if (ft < bestF) bestF = ft, bestA = a;
    if (!(ft < f_)) shortestRise_ = std::min(shortestRise_, a);
    bool sufficient = ft <= f_ + c1 * a * slope;
    if (sufficient && lineSearch_ == 7 && ft < f_ + (1 - cg) * a * slope && a < alphaMax && highGold == kInf) {
      lowGold = a;  // Goldstein: too short, lengthen
      a = std::min(2 * a, alphaMax);
      continue;
    }
    if (sufficient) {
      if (lineSearch_ == 8) {
        while (a < alphaMax) {
          double a2 = std::min(2 * a, alphaMax);
          Vec x2 = along(x_, d, a2, alphaMax);
          double f2 = evalF(x2);
          if (!(f2 < ft)) break;
          a = a2, ft = f2, xt = std::move(x2);
        }
      }
      out = LineOut{a, ft, along(x_, d, a, alphaMax), {}, false};
      return true;
    }
    highGold = a;
    double next;
    if (ft == kInf || lineSearch_ == 5) next = ft == kInf ? 0.25 * a : 0.5 * a;
    else {
      double q = -slope * a * a / (2 * (ft - f_ - slope * a));
      next = std::clamp(q, 0.1 * a, 0.5 * a);
    }
    if (lineSearch_ == 7 && lowGold > 0) next = std::max(next, 0.5 * (lowGold + a));
    a = next;
    if (a * normInf(d) < kEps * (1 + normInf(x_))) break;
  }
  if (bestA > 0) {
    out = LineOut{bestA, bestF, along(x_, d, bestA, alphaMax), {}, false};
    return true;
  }
  return false;
}

// Wolfe conditions by bracketing and zooming with cubic interpolation; the trial step never
// passes the first bound, and the bound itself is accepted when the value still falls there.
bool Engine::wolfe(const Vec& d, double slope, double alpha0, double alphaMax, double sigma, bool strong,
                   LineOut& out) {
  const double c1 = 1e-4;
  sigma = std::clamp(sigma, 2e-4, 0.999);
  struct Pt {
    double a, f, s;
    Vec x, g;
  };
  auto trial = [&](double a, Pt& p) {
    p.a = a;
    p.x = along(x_, d, a, alphaMax);
    if (!evalFG(p.x, p.f, p.g)) {
      p.f = kInf;
      p.s = kInf;
      return;
    }
    p.s = dot(p.g, d);
    if (!(p.f < f_)) shortestRise_ = std::min(shortestRise_, a);
  };
  auto curvatureOk = [&](const Pt& p) { return strong ? std::fabs(p.s) <= -sigma * slope : p.s >= sigma * slope; };
  auto accept = [&](Pt& p) {
    out = LineOut{p.a, p.f, std::move(p.x), std::move(p.g), true};
    return true;
  };
  auto cubicMin = [](const Pt& lo, const Pt& hi) {
    double d1 = lo.s + hi.s - 3 * (lo.f - hi.f) / (lo.a - hi.a);
    double disc = d1 * d1 - lo.s * hi.s;
    if (disc >= 0 && std::isfinite(disc)) {
      double d2 = std::copysign(std::sqrt(disc), hi.a - lo.a);
      double a = hi.a - (hi.a - lo.a) * (hi.s + d2 - d1) / (hi.s - lo.s + 2 * d2);
      if (std::isfinite(a)) return a;
    }
    return 0.5 * (lo.a + hi.a);
  };

  Pt prev{0.0, f_, slope, x_, g_};
  Pt best = prev;
  double a = alpha0;
  Pt lo, hi;
  bool bracket = false;
  for (int i = 0; i < 30; ++i) {
    Pt cur;
    trial(a, cur);
    if (cur.f == kInf || cur.f > f_ + c1 * a * slope || (i > 0 && cur.f >= prev.f)) {
      lo = prev, hi = cur, bracket = true;
      break;
    }
    if (cur.f < best.f) best = cur;
    if (curvatureOk(cur)) return accept(cur);
    if (cur.s >= 0) {
      lo = cur, hi = prev, bracket = true;
      break;
    }
    if (a >= alphaMax) return accept(cur);  // the value still falls at the bound: stop there
    prev = cur;
    a = std::min(alphaMax, 4 * a);
  }
  if (bracket) {
    for (int i = 0; i < 100; ++i) {
      double amin = std::min(lo.a, hi.a), amax = std::max(lo.a, hi.a), width = amax - amin;
      // Interpolation, with every third trial a bisection so that the bracket surely shrinks.
      double t = hi.f == kInf || i % 3 == 2 ? 0.5 * (lo.a + hi.a) : cubicMin(lo, hi);
      if (!(t > amin + 0.1 * width && t < amax - 0.1 * width)) t = 0.5 * (lo.a + hi.a);
      if (width * normInf(d) < kEps * (1 + normInf(x_))) break;
      Pt cur;
      trial(t, cur);
      if (cur.f == kInf || cur.f > f_ + c1 * t * slope || cur.f >= lo.f) {
        hi = std::move(cur);
        continue;
      }
      if (cur.f < best.f) best = cur;
      if (curvatureOk(cur)) return accept(cur);
      if (cur.s * (hi.a - lo.a) >= 0) hi = lo;
      lo = std::move(cur);
    }
  }
  // No point met both conditions: a strict decrease is still progress.
  if (best.a > 0 && best.f < f_) return accept(best);
  return false;
}

// Golden-section search for the minimum along the segment (values only).
bool Engine::golden(const Vec& d, double slope, double alpha0, double alphaMax, LineOut& out) {
  auto fAt = [&](double a) { return evalF(along(x_, d, a, alphaMax)); };
  double a = 0.0, b = alpha0, fb = fAt(b);
  while (fb < f_ && b < alphaMax) {  // widen the bracket while the value falls
    double nb = std::min(2 * b, alphaMax);
    double fn = fAt(nb);
    if (!(fn < fb)) {
      b = nb;
      fb = fn;
      break;
    }
    a = b, b = nb, fb = fn;
    if (b >= alphaMax) {
      out = LineOut{b, fb, along(x_, d, b, alphaMax), {}, false};
      return true;
    }
  }
  const double r = 0.5 * (std::sqrt(5.0) - 1);
  double c = b - r * (b - a), e = a + r * (b - a);
  double fc = fAt(c), fe = fAt(e);
  for (int i = 0; i < 40 && (b - a) > 1e-4 * b; ++i) {
    if (fc < fe) b = e, e = c, fe = fc, c = b - r * (b - a), fc = fAt(c);
    else a = c, c = e, fc = fe, e = a + r * (b - a), fe = fAt(e);
  }
  double at = fc < fe ? c : e, ft = std::min(fc, fe);
  if (!(ft < f_)) return false;
  out = LineOut{at, ft, along(x_, d, at, alphaMax), {}, false};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Iterations and criteria

void Engine::startIteration() {
  if (iter_ >= maxIter_)
    throw Stop{kOptimIterationLimit,
               fmt::format("The limit of {} iterations (MAXITER=) was reached before convergence.", maxIter_)};
  checkLimits();
}

void Engine::printHistory(double change, double maxGrad, double step) {
  if (printLevel_ < 2) return;
  std::string line = fmt::format("{:>6} {:>8} {:>16.8g} {:>12.4g} {:>12.4g} {:>10.4g}", iter_, fcalls_, f_, change,
                                 maxGrad, step);
  if (historyParms_)
    for (double v : x_) line += fmt::format(" {:.8g}", v);
  print(line);
}

// An approximate Hessian can promise convergence far from a stationary point (a badly scaled
// start makes the first secant scaling wrong by orders of magnitude); the relative gradient
// must then agree before a criterion built on that approximation is believed.
bool Engine::gradientPlausible(const Vec& pg, double den) const {
  if (!approximateHessian_) return true;
  double rel = 0.0;
  for (int i = 0; i < n_; ++i) rel = std::max(rel, std::fabs(pg[i]) * std::max(std::fabs(x_[i]), 1.0));
  return den > 0 ? rel / den <= std::sqrt(gConv_.on() ? gConv_.threshold : 1e-8) : rel == 0.0;
}

// An absolute gradient threshold means nothing without the scales of x and f: parameters near
// 1e4 or 1e9 or a flat profile give gradients below 1e-5 far from the optimum. ABSGCONV is
// believed only where the step to the stationary point is small against x: the step of the model
// (Hessian or its secant approximation), or, without one, the gradient over the curvature the
// last step measured. The typical curvature assumed at the start measures nothing, so at the
// start without second derivatives only an exactly zero gradient counts.
bool Engine::farFromStationary(const Vec& pg, const std::vector<char>& active, const Vec* hessian,
                               bool isInverse) const {
  if (guessedModel_) hessian = nullptr;
  double rel = 0.0;
  if (hessian) {
    Vec step(n_, 0.0);
    if (isInverse) {
      for (int i = 0; i < n_; ++i)
        for (int j = 0; j < n_; ++j)
          if (!active[i] && !active[j]) step[i] += (*hessian)[i * n_ + j] * pg[j];
    } else {
      step = reducedSolve(*hessian, active, pg, nullptr);
    }
    for (int i = 0; i < n_; ++i)
      if (!active[i]) rel = std::max(rel, std::fabs(step[i]) / std::max(std::fabs(x_[i]), 1.0));
    return !(rel <= kStationaryStep);
  }
  if (normInf(pg) == 0.0) return false;
  if (secantS_.empty()) return true;
  const double sy = dot(secantS_, secantY_), ss = dot(secantS_, secantS_);
  if (!(sy > 0 && ss > 0)) return true;
  const double curvature = sy / ss;
  for (int i = 0; i < n_; ++i)
    if (!active[i]) rel = std::max(rel, std::fabs(pg[i]) / curvature / std::max(std::fabs(x_[i]), 1.0));
  return !(rel <= kStationaryStep);
}

// The diagonal curvature a start without second derivatives assumes: 1 / max(|x_i|, 1)^2, so that
// the first step is measured against x (a unit matrix moves parameters near 1e9 by 1e-9 and
// finds no change in f).
Vec Engine::typicalCurvature() const {
  Vec c(n_);
  for (int i = 0; i < n_; ++i) {
    const double xi = std::max(std::fabs(x_[i]), 1.0);
    c[i] = std::min(1.0, (1e3 / xi) * (1e3 / xi));
  }
  return c;
}

// When no better point can be found, a model that promises less than FCONV= of the objective
// means the point is as good as the precision of the objective allows: that is convergence.
void Engine::stopIfAtPrecision(const Vec& hessian, bool isInverse) {
  if (!haveG_ || !fConv_.on()) return;
  auto active = activeSet(x_, g_);
  Vec pg = projected(g_, active);
  double den = std::max(std::fabs(f_), fSize_);
  if (!gradientPlausible(pg, den)) return;
  double predicted = 0.5 * inverseQuadratic(hessian, isInverse, pg, active);
  double rel = den > 0 ? predicted / den : predicted;
  if (predicted >= 0 && rel <= fConv_.threshold) throw Stop{kOptimConverged, "", "FCONV", fConv_.threshold, rel};
}

// A search that finds no lower value, at the objective's rounding (which differs between BLAS
// kernels), does not decide how a run ends: the criteria do, on second derivatives. Where GCONV=
// or ABSGCONV= (with the step to the stationary point within 1e-6 of x) holds on them and they
// show no direction of negative curvature, the run has converged. `measured`: the model is
// second derivatives already (exact or differenced); else they are differenced from the analytic
// gradient, as a stop is checked.
void Engine::stopIfCriteriaHold(const Vec& model, bool isInverse, bool measured) {
  if (!haveG_) return;
  Vec h;
  if (!measured) {
    if (!p_.objectiveGradient || verifications_ >= 3) return;
    ++verifications_;
    try {
      if (!evalHessian(x_, h, &g_, true)) return;
    } catch (const Stop&) {  // a limit: the search's failure stands
      return;
    }
    finalModel_ = h;
    finalModelMeasured_ = true;
    finalModelInverse_ = false;
    guessedModel_ = false;
  }
  const Vec& m = measured ? model : h;
  const bool inverse = measured && isInverse;
  const auto active = activeSet(x_, g_);
  if (!inverse && !negativeCurvature(m, active).empty()) return;
  const Vec pg = projected(g_, active);
  const double mg = normInf(pg);
  if (absGConv_.on() && mg <= absGConv_.threshold && !farFromStationary(pg, active, &m, inverse))
    throw Stop{kOptimConverged, "", "ABSGCONV", absGConv_.threshold, mg};
  const double den = std::max(std::fabs(f_), fSize_), q = inverseQuadratic(m, inverse, pg, active);
  const double rel = den > 0 ? q / den : q;
  if (gConv_.on() && q >= 0 && rel <= gConv_.threshold) throw Stop{kOptimConverged, "", "GCONV", gConv_.threshold, rel};
}

// Without a model (conjugate gradients), a line search that found no lower value still measured
// the curvature along d: a value that does not fall at step a bounds what a quadratic along d can
// still give to a |g'd| / 4. Below FCONV= of |f| the search has met the precision of f.
void Engine::stopIfFlatAlong(const Vec& d) {
  if (!haveG_ || !fConv_.on() || !(shortestRise_ < kInf)) return;
  auto active = activeSet(x_, g_);
  double den = std::max(std::fabs(f_), fSize_);
  if (!gradientPlausible(projected(g_, active), den)) return;
  double available = 0.25 * shortestRise_ * std::fabs(dot(g_, d));
  double rel = den > 0 ? available / den : available;
  if (rel <= fConv_.threshold) throw Stop{kOptimConverged, "", "FCONV", fConv_.threshold, rel};
}

void Engine::checkStartCriteria(const Vec* hessian, bool isInverse) {
  keepModel(hessian, isInverse);
  if (f_ <= absConv_)
    throw Stop{kOptimStoppedAtTarget, "", "ABSCONV", absConv_, f_};
  fStart_ = f_;
  if (minIter_ > 0 || !haveG_) return;
  auto active = activeSet(x_, g_);
  Vec pg = projected(g_, active);
  double mg = normInf(pg);
  if (absGConv_.on() && mg <= absGConv_.threshold && !farFromStationary(pg, active, hessian, isInverse)) {
    const Stop stop{kOptimConverged, "", "ABSGCONV", absGConv_.threshold, mg};
    if (hessian && !guessedModel_ && !checkedOnSecondDerivatives(stop)) finalStep(*hessian, isInverse);
    throw stop;
  }
  if (gConv_.on() && hessian && !guessedModel_) {
    double den = std::max(std::fabs(f_), fSize_);
    double q = inverseQuadratic(*hessian, isInverse, pg, active);
    if (((den > 0 && q / den <= gConv_.threshold) || q == 0.0) && gradientPlausible(pg, den)) {
      const Stop stop{kOptimConverged, "", "GCONV", gConv_.threshold, den > 0 ? q / den : 0.0};
      if (!checkedOnSecondDerivatives(stop)) finalStep(*hessian, isInverse);
      throw stop;
    }
  }
}

void Engine::finishIteration(const Vec& xNew, double fNew, const Vec& gNew, double stepLength, bool truncated,
                             const Vec* hessian, bool isInverse, const Vec* gPrevious) {
  Vec xOld = x_;
  double fOld = f_;
  if (haveG_) {
    secantS_.assign(n_, 0.0);
    secantY_.assign(n_, 0.0);
    for (int i = 0; i < n_; ++i) secantS_[i] = xNew[i] - xOld[i], secantY_[i] = gNew[i] - g_[i];
  }
  x_ = xNew;
  f_ = fNew;
  if (haveG_) g_ = gNew;
  ++iter_;
  lastStep_ = stepLength;
  lastDecrease_ = fOld - fNew;
  auto active = haveG_ ? activeSet(x_, g_) : std::vector<char>(n_, 0);
  Vec pg = haveG_ ? projected(g_, active) : Vec(n_, 0.0);
  double mg = normInf(pg);
  printHistory(fOld - fNew, mg, stepLength);
  if (p_.onIteration) {
    IterationInfo info{iter_, f_, x_.data(), haveG_ ? g_.data() : nullptr, mg, stepLength, fcalls_, countActive()};
    if (p_.onIteration(info) != 0) throw Stop{kOptimStoppedByCaller, "", "", 0, 0};
  }
  if (f_ <= absConv_) throw Stop{kOptimStoppedAtTarget, "", "ABSCONV", absConv_, f_};
  keepModel(hessian, isInverse);
  if (iter_ < minIter_) return;

  // Every criterion is updated each iteration so that the successive counts stay true.
  double den = std::max(std::fabs(f_), fSize_);
  struct Hit {
    Criterion* c;
    double value;
  };
  std::vector<Hit> hits;
  auto test = [&](Criterion& c, double value, bool applies) {
    if (!c.on()) return;
    if (c.check(applies && value <= c.threshold)) hits.push_back({&c, value});
  };
  if (haveG_) {
    test(absGConv_, mg, mg <= absGConv_.threshold && !farFromStationary(pg, active, hessian, isInverse));
    if (hessian && !guessedModel_) {
      double q = inverseQuadratic(*hessian, isInverse, pg, active);
      test(gConv_, den > 0 ? q / den : (q == 0 ? 0.0 : kInf), gradientPlausible(pg, den));
      test(fConv2_, 0.5 * q, gradientPlausible(pg, den));
      double g2 = 0.0;
      for (int i = 0; i < n_; ++i) {
        double hii = isInverse ? 1.0 / std::max(std::fabs((*hessian)[i * n_ + i]), 1e-300)
                               : std::fabs((*hessian)[i * n_ + i]);
        if (!active[i]) g2 = std::max(g2, std::fabs(pg[i]) / std::sqrt(std::max(den * hii, 1e-300)));
      }
      test(gConv2_, g2, den > 0);
    } else if (gPrevious) {
      Vec dg(n_);
      for (int i = 0; i < n_; ++i) dg[i] = g_[i] - (*gPrevious)[i];
      double num = dot(pg, pg) * stepLength, dn = norm2(dg) * den;
      test(gConv_, dn > 0 ? num / dn : (num == 0 ? 0.0 : kInf), gradientPlausible(pg, den));
    }
  }
  double df = std::fabs(fOld - f_);
  double dxRel = 0.0, dxAbs = 0.0;
  for (int i = 0; i < n_; ++i) {
    double dx = std::fabs(x_[i] - xOld[i]);
    dxAbs += dx * dx;
    double dd = std::max({std::fabs(x_[i]), std::fabs(xOld[i]), xSize_});
    dxRel = std::max(dxRel, dd > 0 ? dx / dd : (dx == 0 ? 0.0 : kInf));
  }
  // A step cut short by a bound says nothing about convergence of values or parameters.
  test(absFConv_, df, !truncated);
  double fd = std::max(std::fabs(fOld), fSize_);
  test(fConv_, fd > 0 ? df / fd : (df == 0 ? 0.0 : kInf), !truncated);
  test(absXConv_, std::sqrt(dxAbs), !truncated);
  test(xConv_, dxRel, !truncated);
  if (!hits.empty()) {
    const Stop stop{kOptimConverged, "", hits.front().c->name, hits.front().c->threshold, hits.front().value};
    // A stop checked on second derivatives takes their step instead (stopStands).
    if (hessian && !checkedOnSecondDerivatives(stop)) finalStep(*hessian, isInverse);
    throw stop;
  }
}

// A criterion on an approximate model (GCONV, GCONV2, FCONV2, and ABSGCONV where the model
// judged the step to the stationary point) trusts that model's promise, and a secant
// approximation can promise a hundredth of the true remaining decrease (a large fit after three
// steps). With an analytic gradient the promise is checked once more against second derivatives
// differenced from it (or the caller's, where offered), at most three times a run.
bool Engine::checkedOnSecondDerivatives(const Stop& stop) const {
  if (stop.code != kOptimConverged || !approximateHessian_ || !p_.objectiveGradient || !haveG_ || verifications_ >= 3)
    return false;
  if (stop.criterion == "ABSGCONV") return !guessedModel_;  // else believed on the curvature of a step
  return stop.criterion == "GCONV" || stop.criterion == "GCONV2" || stop.criterion == "FCONV2";
}

// Where the criterion does not hold on the second derivatives (GCONV=, or the step for ABSGCONV=),
// the run goes on from them; where they show a direction of negative curvature, from a step along
// it. Where it holds, the run ends with the step they promise (taken where it does not raise the
// objective), and with one more from the gradient there where that one moves an estimate by more
// than 1e-6 of itself: along a flat direction of -2 l_R a criterion on the objective is met with
// estimates well short of the optimum (sleepstudy's unstructured G: 4e-5 relative where the
// default GCONV= is met, 2e-9 after those steps). A smaller step would cost an evaluation of the
// whole model for a change that no table shows.
bool Engine::stopStands(const Stop& stop, Vec& model, bool isInverse) {
  if (!checkedOnSecondDerivatives(stop)) return true;
  const bool absolute = stop.criterion == "ABSGCONV";
  ++verifications_;
  Vec h;
  bool measured = false;
  try {
    measured = evalHessian(x_, h, &g_, true);
  } catch (const Stop&) {  // a limit: the criterion's stop stands
  }
  if (!measured) {
    // The stop stands on its model alone, and nothing says how much -2 l_R may still fall there.
    finalStep(model, isInverse);
    unverified_ = true;
    return true;
  }
  finalModel_ = h;
  finalModelMeasured_ = true;
  finalModelInverse_ = false;
  guessedModel_ = false;
  const auto active = activeSet(x_, g_);
  const Vec pg = projected(g_, active);
  if (leftSaddle(h, active)) {
    model = isInverse ? ridgedInverse(h) : ridged(std::move(h));
    for (Criterion* c : {&absFConv_, &absGConv_, &absXConv_, &fConv_, &fConv2_, &gConv_, &gConv2_, &xConv_}) c->run = 0;
    return false;
  }
  const double q = inverseQuadratic(h, false, pg, active);
  const double den = std::max(std::fabs(f_), fSize_);
  const bool far = farFromStationary(pg, active, &h, false);
  const bool holds = absolute ? !far : !gConv_.on() || !(q > 0) || (den > 0 ? q / den : q) <= gConv_.threshold;
  if (holds) {
    // Exact or differenced second derivatives: their step, and one more from the gradient there.
    // Those of Problem::stopHessian approximate them, and their steps near the optimum only
    // linearly (an AR(1) block beside a random intercept of 20 subjects ends 1e-4 short after
    // two): each step's change of the gradient then corrects them (BFGS) for the next, until no
    // estimate moves by more than kStationaryStep of itself.
    Vec from = x_, gFrom = g_;
    finalStep(h, false);
    for (int k = 0; k < (hessianChecksOnly_ ? kApproximateEndSteps : 1) && x_ != from; ++k) {
      if (hessianChecksOnly_) {
        Vec s(n_), y(n_), Bs(n_, 0.0);
        for (int i = 0; i < n_; ++i) s[i] = x_[i] - from[i], y[i] = g_[i] - gFrom[i];
        for (int i = 0; i < n_; ++i)
          for (int j = 0; j < n_; ++j) Bs[i] += h[i * n_ + j] * s[j];
        const double sy = dot(s, y), sBs = dot(s, Bs);
        if (sy > 0 && sBs > 0) updateHessian(h, n_, false, y, Bs, sy, sBs);
      }
      from = x_, gFrom = g_;
      finalStep(h, false, kStationaryStep);
    }
    return true;
  }
  model = isInverse ? ridgedInverse(h) : ridged(std::move(h));
  for (Criterion* c : {&absFConv_, &absGConv_, &absXConv_, &fConv_, &fConv2_, &gConv_, &gConv2_, &xConv_}) c->run = 0;
  return false;
}

// A point where the second derivatives on the free parameters have a direction of clearly
// negative curvature (an eigenvalue below -1e-3 of their largest diagonal entry, far beyond the
// error of differencing) is a saddle or the flank of a ridge, not a minimum, whatever the criteria
// say; the root of a G block has such points where a diagonal nears 0. That direction, or empty.
// Whether there is one is decided by a Cholesky factor of our own, the same on every machine; only
// the direction takes an eigen decomposition.
Vec Engine::negativeCurvature(const Vec& h, const std::vector<char>& active) const {
  std::vector<int> idx;
  for (int i = 0; i < n_; ++i)
    if (!active[i]) idx.push_back(i);
  const int m = static_cast<int>(idx.size());
  double largest = 0.0;
  for (int i : idx) largest = std::max(largest, std::fabs(h[i * n_ + i]));
  Vec r(static_cast<size_t>(m) * m), values, vectors;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) r[a * m + b] = h[idx[a] * n_ + idx[b]];
  Vec shifted = r;
  for (int a = 0; a < m; ++a) shifted[a * m + a] += 1e-3 * largest;
  if (m == 0 || cholesky(shifted, m, 0.0) || !symmetricEigen(r, m, values, vectors)) return {};
  Vec d(n_, 0.0);
  for (int a = 0; a < m; ++a) d[idx[a]] = vectors[a * m];
  return d;
}

// At such a point the run goes on from the lowest point found along that direction (downhill, or
// where the gradient does not tell, towards the farther bound), backtracking from a step of
// max(|x|, 1). False where there is no such direction or no lower point along it.
bool Engine::leftSaddle(const Vec& h, const std::vector<char>& active) {
  Vec d = negativeCurvature(h, active);
  if (d.empty()) return false;
  startIteration();  // a limit ends the run here: the point is no minimum
  Vec opposite(n_);
  for (int i = 0; i < n_; ++i) opposite[i] = -d[i];
  double slope = dot(g_, d);
  if (slope > 0 || (slope == 0 && alphaToBounds(x_, d) < alphaToBounds(x_, opposite))) d.swap(opposite), slope = -slope;
  const double alphaMax = alphaToBounds(x_, d);
  LineOut out;
  if (!(alphaMax > 0) || !armijo(d, slope, std::min(alphaMax, std::max(normInf(x_), 1.0)), alphaMax, out) ||
      !(out.f < f_))
    return false;
  Vec g;
  double f;
  if (!evalFG(out.x, f, g, out.f)) return false;
  secantS_.assign(n_, 0.0);
  secantY_.assign(n_, 0.0);
  for (int i = 0; i < n_; ++i) secantS_[i] = out.x[i] - x_[i], secantY_[i] = g[i] - g_[i];
  const double change = f_ - f;
  x_ = std::move(out.x);
  f_ = f;
  g_ = std::move(g);
  ++iter_;
  lastStep_ = norm2(secantS_);
  lastDecrease_ = change;
  const double mg = normInf(projected(g_, activeSet(x_, g_)));
  printHistory(change, mg, lastStep_);
  if (p_.onIteration) {
    IterationInfo info{iter_, f_, x_.data(), g_.data(), mg, lastStep_, fcalls_, countActive()};
    if (p_.onIteration(info) != 0) throw Stop{kOptimStoppedByCaller, "", "", 0, 0};
  }
  return true;
}

// The criteria judge the step that the model at x proposes (g'H^-1 g is twice the decrease it
// promises), so that step is still taken, as the last iteration, when it does not raise the
// objective: the point returned is then the model's minimum rather than the point the step starts
// from, which on a flat objective can lie well short of the optimum. It is skipped where it would
// pass MAXITER= or MAXFUNC=, or move no estimate by more than `leastMove` of itself.
void Engine::finalStep(const Vec& hessian, bool isInverse, double leastMove) {
  if (!haveG_ || iter_ >= maxIter_ || fcalls_ + 1 >= maxFunc_) return;
  auto active = activeSet(x_, g_);
  Vec pg = projected(g_, active), d(n_, 0.0);
  if (isInverse) {
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j)
        if (!active[i] && !active[j]) d[i] -= hessian[i * n_ + j] * pg[j];
  } else {
    Vec neg(n_);
    for (int i = 0; i < n_; ++i) neg[i] = -pg[i];
    d = reducedSolve(hessian, active, neg, nullptr);
  }
  if (!(dot(g_, d) < 0) || normInf(d) == 0.0) return;
  bool moves = false;
  for (int i = 0; i < n_ && !moves; ++i) moves = std::fabs(d[i]) > leastMove * std::fabs(x_[i]);
  if (!moves) return;
  const double alphaMax = alphaToBounds(x_, d);
  if (!(alphaMax > 0)) return;
  const double alpha = std::min(1.0, alphaMax);
  Vec xt = along(x_, d, alpha, alphaMax), gt;
  double ft = kInf;
  try {
    if (!evalFG(xt, ft, gt) || !(ft <= f_)) return;
  } catch (const Stop&) {  // the time limit: nothing was evaluated
    return;
  }
  double step = 0.0;
  for (int i = 0; i < n_; ++i) step += (xt[i] - x_[i]) * (xt[i] - x_[i]);
  const double change = f_ - ft;
  x_ = std::move(xt);
  f_ = ft;
  g_ = std::move(gt);
  ++iter_;
  lastStep_ = std::sqrt(step);
  const double mg = normInf(projected(g_, activeSet(x_, g_)));
  printHistory(change, mg, lastStep_);
  if (p_.onIteration) {
    IterationInfo info{iter_, f_, x_.data(), g_.data(), mg, lastStep_, fcalls_, countActive()};
    if (p_.onIteration(info) != 0) throw Stop{kOptimStoppedByCaller, "", "", 0, 0};
  }
}

// ---------------------------------------------------------------------------------------------
// Quasi-Newton, Newton-Raphson and conjugate gradients: a direction, then a line search.

void Engine::runLineSearchTechnique() {
  const bool newton = tech_ == kTechNewtonRaphson;
  const bool cg = tech_ == kTechConjugateGradient;
  const bool inverseUpdate = update_ == kUpdateBfgs || update_ == kUpdateDfp;
  const size_t nn = static_cast<size_t>(n_) * n_;
  approximateHessian_ = !newton;

  if (!evalFG(x_, f_, g_)) throw Stop{kOptimBadStart, "The objective or its gradient is not usable at the starting point."};
  haveG_ = true;

  // B: Hessian (or inverse Hessian) approximation; Newton recomputes it every iteration.
  Vec B(nn, 0.0);
  auto identity = [&](double s) {
    std::fill(B.begin(), B.end(), 0.0);
    for (int i = 0; i < n_; ++i) B[i * n_ + i] = s;
  };
  // The typical curvature times c, as B (or its inverse for the inverse updates).
  const Vec unit = typicalCurvature();
  auto typical = [&](double c) {
    std::fill(B.begin(), B.end(), 0.0);
    for (int i = 0; i < n_; ++i) B[i * n_ + i] = inverseUpdate ? 1.0 / (c * unit[i]) : c * unit[i];
    guessedModel_ = c == 1.0 && !newton;
  };
  bool scaleAfterFirst = true;
  typical(1.0);
  if (newton || (startsFromHessian() && !cg)) {
    Vec h;
    if (evalHessian(x_, h)) {
      B = h;
      scaleAfterFirst = false;
      guessedModel_ = false;
      if (inverseUpdate && !newton) B = ridgedInverse(h);
    } else if (newton) {
      throw Stop{kOptimBadDerivatives, "The Hessian is not usable at the starting point."};
    }
  } else if (o_.inHessian && given(o_.inHessianValue) && o_.inHessianValue > 0) {
    identity(inverseUpdate ? 1.0 / o_.inHessianValue : o_.inHessianValue);
    scaleAfterFirst = false;
    guessedModel_ = false;
  }
  try {
    checkStartCriteria(cg ? nullptr : &B, inverseUpdate && !newton);
  } catch (const Stop& stop) {
    if (cg || stopStands(stop, B, inverseUpdate && !newton)) throw;
    scaleAfterFirst = false;
  }

  Vec dPrev(n_, 0.0), gPrev, dRestart, yRestart;
  int64_t sinceRestart = 0;
  std::vector<char> activePrev;
  bool retried = false;
  for (;;) {
    startIteration();
    auto active = activeSet(x_, g_);
    Vec d(n_, 0.0);
    auto direction = [&]() {
      Vec pg = projected(g_, active);
      if (cg) {
        bool restart = sinceRestart == 0 || sinceRestart >= restart_ || active != activePrev || gPrev.empty();
        Vec pgPrev = gPrev.empty() ? Vec(n_, 0.0) : projected(gPrev, active);
        double gg = dot(pg, pg);
        if (!restart && update_ == kUpdatePowellBeale && std::fabs(dot(pg, pgPrev)) >= 0.2 * gg) restart = true;
        if (restart) {
          for (int i = 0; i < n_; ++i) d[i] = -pg[i];
          sinceRestart = 0;
          dRestart.clear();
          return;
        }
        Vec y(n_);
        for (int i = 0; i < n_; ++i) y[i] = pg[i] - pgPrev[i];
        double gpgp = dot(pgPrev, pgPrev), dy = dot(dPrev, y), beta = 0.0, gamma = 0.0;
        switch (update_) {
          case kUpdateFletcherReeves: beta = gpgp > 0 ? gg / gpgp : 0.0; break;
          case kUpdatePolakRibiere: beta = gpgp > 0 ? std::max(0.0, dot(pg, y) / gpgp) : 0.0; break;
          case kUpdateConjugateDescent: beta = dot(dPrev, pgPrev) < 0 ? -gg / dot(dPrev, pgPrev) : 0.0; break;
          default:  // Powell-Beale: three terms after a restart direction is on record
            beta = dy != 0 ? dot(pg, y) / dy : 0.0;
            if (!dRestart.empty() && sinceRestart > 1) {
              double dty = dot(dRestart, yRestart);
              gamma = dty != 0 ? dot(pg, yRestart) / dty : 0.0;
            }
        }
        for (int i = 0; i < n_; ++i) d[i] = active[i] ? 0.0 : -pg[i] + beta * dPrev[i] + gamma * (dRestart.empty() ? 0.0 : dRestart[i]);
        double dg = dot(d, pg);
        if (!(dg < 0) || (update_ == kUpdatePowellBeale && (dg > -0.8 * gg || dg < -1.2 * gg) && sinceRestart > 1)) {
          for (int i = 0; i < n_; ++i) d[i] = -pg[i];
          sinceRestart = 0;
          dRestart.clear();
        }
        return;
      }
      if (inverseUpdate && !newton) {
        for (int i = 0; i < n_; ++i) {
          if (active[i]) continue;
          double s = 0.0;
          for (int j = 0; j < n_; ++j)
            if (!active[j]) s += B[i * n_ + j] * pg[j];
          d[i] = -s;
        }
        return;
      }
      Vec neg(n_);
      for (int i = 0; i < n_; ++i) neg[i] = -pg[i];
      d = reducedSolve(B, active, neg, nullptr);
    };
    direction();
    for (int k = 0; k < n_ && fixOutward(d, active); ++k) direction();
    if (!(dot(g_, d) < 0)) {
      if (normInf(projected(g_, active)) == 0.0)
        throw Stop{kOptimConverged, "", "ABSGCONV", absGConv_.threshold, 0.0};
      throw Stop{kOptimNoDescent, "No descent direction could be formed."};
    }
    double alphaBound = alphaToBounds(x_, d);
    if (!(alphaBound > 0)) throw Stop{kOptimNoDescent, "No feasible descent direction could be formed."};
    // MAXSTEP= and INFSTEP= bound the whole search, not only its first trial.
    double alphaMax = alphaBound, len = norm2(d);
    bool capNow = o_.maxStepIterations <= 0 || iter_ < o_.maxStepIterations;
    if (capNow && maxStep_ < kInf && len > 0) alphaMax = std::min(alphaMax, maxStep_ / len);
    if (infStep_ < kInf && len > 0) alphaMax = std::min(alphaMax, infStep_ / len);
    double natural = 1.0;
    if (cg) {  // no natural step length: expect the last decrease again
      double gg = 0.0, gcg = 0.0;
      for (int i = 0; i < n_; ++i) gg += d[i] * d[i], gcg += d[i] * d[i] * unit[i];
      natural = iter_ == 0 ? std::min(gcg > 0 ? gg / gcg : 1.0,
                                      instep_ * std::max(normInf(x_), 1.0) / std::max(norm2(d), kEps))
                           : std::min(1.0, 2.02 * lastDecrease_ / -dot(g_, d));
      if (!(natural > 0)) natural = 1.0;
    }
    LineOut ls;
    if (!lineSearch(d, initialAlpha(d, alphaMax, natural), alphaMax, ls)) {
      if (!retried && !newton) {  // a stale approximation: start over from a gradient step
        retried = true;
        typical(1.0);
        scaleAfterFirst = true;
        sinceRestart = 0;
        continue;
      }
      stopIfCriteriaHold(B, inverseUpdate && !newton, newton);
      if (!cg) stopIfAtPrecision(B, inverseUpdate && !newton);
      else stopIfFlatAlong(d);
      throw Stop{kOptimLineSearchFailed, "The line search failed to find a better point."};
    }
    retried = false;
    Vec s(n_), y(n_);
    for (int i = 0; i < n_; ++i) s[i] = ls.x[i] - x_[i], y[i] = ls.g[i] - g_[i];
    bool truncated = ls.alpha >= alphaBound;
    Vec gOld = g_;

    if (newton) {
      // The criteria at the new point are judged with its own Hessian, not the last one; a limit
      // met on the way still keeps the iteration.
      Vec h;
      bool usable = false;
      std::optional<Stop> limit;
      try {
        usable = evalHessian(ls.x, h);
      } catch (const Stop& stop) {
        limit = stop;
      }
      if (usable) B = h;
      finishIteration(ls.x, ls.f, ls.g, norm2(s), truncated, &B, false, nullptr);
      if (limit) throw *limit;
      if (!usable) throw Stop{kOptimBadDerivatives, "The Hessian is not usable at the current point."};
      continue;
    }
    if (cg) {
      if (sinceRestart == 0) {
        dRestart = d;
        yRestart.assign(n_, 0.0);
        for (int i = 0; i < n_; ++i) yRestart[i] = ls.g[i] - g_[i];
      }
      dPrev = d;
      gPrev = g_;
      activePrev = active;
      ++sinceRestart;
      finishIteration(ls.x, ls.f, ls.g, norm2(s), truncated, nullptr, false, &gOld);
      continue;
    }

    // Quasi-Newton update of B (Hessian for DBFGS/DDFP, inverse for BFGS/DFP).
    double sy = dot(s, y);
    if (scaleAfterFirst && sy > 0) {  // the typical curvature, rescaled to the secant's size
      double yy = 0.0;
      for (int i = 0; i < n_; ++i) yy += y[i] * y[i] / unit[i];
      typical(yy / sy);
      scaleAfterFirst = false;
    }
    Vec Bs(n_, 0.0), By(n_, 0.0);
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) Bs[i] += B[i * n_ + j] * s[j], By[i] += B[i * n_ + j] * y[j];
    if (!inverseUpdate) {
      double sBs = dot(s, Bs);
      bool curvature = sy > kEps * std::max(sBs, 1e-300);
      if (!curvature && version_ == 2 && sBs > 0) {  // Powell's damping keeps B positive definite
        double theta = 0.8 * sBs / (sBs - sy);
        for (int i = 0; i < n_; ++i) y[i] = theta * y[i] + (1 - theta) * Bs[i];
        sy = dot(s, y);
        curvature = sy > 0;
        for (int i = 0; i < n_; ++i) {
          By[i] = 0.0;
          for (int j = 0; j < n_; ++j) By[i] += B[i * n_ + j] * y[j];
        }
      }
      if (!curvature && version_ == 3) {
        typical(1.0);
        scaleAfterFirst = true;
      } else if (curvature && sBs > 0) {
        updateHessian(B, n_, update_ == kUpdateDdfp, y, Bs, sy, sBs);
      }
    } else if (sy > kEps * norm2(s) * norm2(y)) {
      double yHy = dot(y, By);
      if (update_ == kUpdateDfp) {
        for (int i = 0; i < n_; ++i)
          for (int j = 0; j < n_; ++j) B[i * n_ + j] += s[i] * s[j] / sy - By[i] * By[j] / yHy;
      } else {
        // H+ = H - (s Hy' + Hy s')/sy + (1 + yHy/sy) s s'/sy
        for (int i = 0; i < n_; ++i)
          for (int j = 0; j < n_; ++j)
            B[i * n_ + j] += -(s[i] * By[j] + By[i] * s[j]) / sy + (1 + yHy / sy) * s[i] * s[j] / sy;
      }
    } else if (version_ == 3) {
      typical(1.0);
      scaleAfterFirst = true;
    }
    if (!scaleAfterFirst) guessedModel_ = false;
    try {
      finishIteration(ls.x, ls.f, ls.g, norm2(s), truncated, &B, inverseUpdate, nullptr);
    } catch (const Stop& stop) {
      if (stopStands(stop, B, inverseUpdate)) throw;
      scaleAfterFirst = false;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Trust region, Newton-Raphson with ridging, double dogleg: a step inside a region, accepted
// when the value falls enough against the model's promise.

Vec Engine::scaling(const Vec& h, const Vec& previous) const {
  Vec d(n_, 1.0);
  for (int i = 0; i < n_; ++i) {
    double hii = std::sqrt(std::fabs(h[i * n_ + i]));
    switch (hescal_) {
      case 1: d[i] = std::max(previous.empty() ? 0.0 : previous[i], std::max(hii, 1e-8)); break;
      case 2: d[i] = std::max(hii, 1e-8); break;
      case 3: d[i] = 1.0 / std::max(std::fabs(x_[i]), 1.0); break;
      default: d[i] = 1.0;
    }
  }
  return d;
}

void Engine::runTrustTechnique() {
  const bool dogleg = tech_ == kTechDoubleDogleg, ridge = tech_ == kTechNewtonRidge;
  const size_t nn = static_cast<size_t>(n_) * n_;
  approximateHessian_ = dogleg;
  if (!evalFG(x_, f_, g_)) throw Stop{kOptimBadStart, "The objective or its gradient is not usable at the starting point."};
  haveG_ = true;
  Vec H(nn, 0.0), typicalStart(n_, 1.0);
  bool scaleAfterFirst = false;
  if (!dogleg || startsFromHessian()) {
    if (!evalHessian(x_, H)) throw Stop{kOptimBadDerivatives, "The Hessian is not usable at the starting point."};
  } else {
    const bool givenValue = o_.inHessian && given(o_.inHessianValue) && o_.inHessianValue > 0;
    const Vec unit = typicalCurvature();
    for (int i = 0; i < n_; ++i) H[i * n_ + i] = givenValue ? o_.inHessianValue : unit[i];
    typicalStart = unit;
    scaleAfterFirst = !o_.inHessian;
    guessedModel_ = !givenValue;
  }
  try {
    checkStartCriteria(&H, false);
  } catch (const Stop& stop) {
    if (!stopStands(stop, H, false)) scaleAfterFirst = false;
    else throw;
  }
  Vec D = scaling(H, {});
  auto scaledNorm = [&](const Vec& p) {
    double s = 0.0;
    for (int i = 0; i < n_; ++i) s += D[i] * D[i] * p[i] * p[i];
    return std::sqrt(s);
  };
  double radius = instep_ * std::max(scaledNorm(x_), 1.0);
  if (given(o_.maxStep)) radius = std::min(radius, maxStep_);
  double lambda = 0.0;  // ridge of NRRIDG
  // The ridge is measured against the Hessian: an absolute floor would swamp the curvature of
  // parameters in large units and leave only negligible steps.
  auto growRidge = [&] {
    const double h = normInf(H);
    lambda = lambda == 0.0 ? 1e-4 * (h > 0 ? h : 1.0) : 4 * lambda;
  };

  for (;;) {
    startIteration();
    bool accepted = false;
    for (int tries = 0; tries < 60 && !accepted; ++tries) {
      auto active = activeSet(x_, g_);
      Vec p(n_, 0.0);
      auto step = [&]() {
        std::vector<int> idx;
        for (int i = 0; i < n_; ++i)
          if (!active[i]) idx.push_back(i);
        int m = static_cast<int>(idx.size());
        // Scaled reduced problem: gs = D^-1 g, Hs = D^-1 H D^-1.
        Vec gs(m), Hs(static_cast<size_t>(m) * m);
        for (int a = 0; a < m; ++a) {
          gs[a] = g_[idx[a]] / D[idx[a]];
          for (int b = 0; b < m; ++b) Hs[a * m + b] = H[idx[a] * n_ + idx[b]] / (D[idx[a]] * D[idx[b]]);
        }
        Vec q(m, 0.0);
        if (ridge) {
          Vec A = Hs, l;
          for (int a = 0; a < m; ++a) A[a * m + a] += lambda;
          double extra = ridgedCholesky(A, m, singular_, l);
          lambda += extra;
          for (int a = 0; a < m; ++a) q[a] = -gs[a];
          choleskySolve(l, m, q);
        } else if (dogleg) {
          Vec l;
          ridgedCholesky(Hs, m, singular_, l);
          Vec pn(m);
          for (int a = 0; a < m; ++a) pn[a] = -gs[a];
          choleskySolve(l, m, pn);
          double gg = dot(gs, gs), gHg = 0.0;
          for (int a = 0; a < m; ++a)
            for (int b = 0; b < m; ++b) gHg += gs[a] * Hs[a * m + b] * gs[b];
          double nn2 = norm2(pn);
          if (nn2 <= radius) q = pn;
          else {
            double gHinvg = -dot(gs, pn);
            double gamma = gHg > 0 && gHinvg > 0 ? gg * gg / (gHg * gHinvg) : 1.0;
            double eta = 0.2 + 0.8 * gamma;
            Vec pc(m);
            double tc = gHg > 0 ? gg / gHg : radius / std::sqrt(gg);
            for (int a = 0; a < m; ++a) pc[a] = -tc * gs[a];
            if (eta * nn2 <= radius) {
              for (int a = 0; a < m; ++a) q[a] = pn[a] * radius / nn2;
            } else if (norm2(pc) >= radius) {
              double gn = std::sqrt(gg);
              for (int a = 0; a < m; ++a) q[a] = -gs[a] * radius / gn;
            } else {
              Vec diff(m);
              for (int a = 0; a < m; ++a) diff[a] = eta * pn[a] - pc[a];
              double aa = dot(diff, diff), bb = 2 * dot(pc, diff), cc = dot(pc, pc) - radius * radius;
              double t = (-bb + std::sqrt(std::max(bb * bb - 4 * aa * cc, 0.0))) / (2 * aa);
              for (int a = 0; a < m; ++a) q[a] = pc[a] + t * diff[a];
            }
          }
        } else {
          // Exact trust-region step from the eigen decomposition of Hs.
          Vec ev, V;
          if (!symmetricEigen(Hs, m, ev, V)) throw Stop{kOptimBadDerivatives, "The Hessian could not be decomposed."};
          Vec c(m, 0.0);  // g in the eigenbasis
          for (int k = 0; k < m; ++k)
            for (int a = 0; a < m; ++a) c[k] += V[a * m + k] * gs[a];
          auto stepNorm = [&](double lam) {
            double s = 0.0;
            for (int k = 0; k < m; ++k) {
              double den = ev[k] + lam;
              s += den != 0 ? c[k] * c[k] / (den * den) : kInf;
            }
            return std::sqrt(s);
          };
          double lmin = m ? ev[0] : 0.0, lam = 0.0;
          if (lmin <= 0 || stepNorm(0.0) > radius) {
            double lo = std::max(0.0, -lmin) + 1e-14 * std::max(1.0, std::fabs(lmin)), hi = lo + 1.0;
            while (stepNorm(hi) > radius && hi < 1e300) hi *= 4;
            if (stepNorm(lo) <= radius) lam = lo;  // hard case: the step is shorter than the radius
            else
              for (int it = 0; it < 200 && hi - lo > 1e-14 * hi; ++it) {
                double mid = 0.5 * (lo + hi);
                (stepNorm(mid) > radius ? lo : hi) = mid;
                lam = hi;
              }
          }
          Vec z(m);
          for (int k = 0; k < m; ++k) z[k] = ev[k] + lam != 0 ? -c[k] / (ev[k] + lam) : 0.0;
          for (int a = 0; a < m; ++a)
            for (int k = 0; k < m; ++k) q[a] += V[a * m + k] * z[k];
          double qn = norm2(q);
          if (lmin < 0 && qn < radius * (1 - 1e-8)) {  // hard case: move along the lowest curvature
            double add = std::sqrt(radius * radius - qn * qn);
            for (int a = 0; a < m; ++a) q[a] += add * V[a * m + 0];
          }
        }
        p.assign(n_, 0.0);
        for (int a = 0; a < m; ++a) p[idx[a]] = q[a] / D[idx[a]];
      };
      step();
      for (int k = 0; k < n_ && fixOutward(p, active); ++k) step();
      double alphaMax = alphaToBounds(x_, p);
      double alpha = std::min(1.0, alphaMax);
      bool truncated = alphaMax <= 1.0;
      for (int i = 0; i < n_; ++i) p[i] *= alpha;
      double gp = dot(g_, p), pHp = 0.0;
      for (int i = 0; i < n_; ++i)
        for (int j = 0; j < n_; ++j) pHp += p[i] * H[i * n_ + j] * p[j];
      double pred = -(gp + 0.5 * pHp);
      if (!(pred > 0) || normInf(p) == 0.0) {
        if (normInf(projected(g_, active)) == 0.0)
          throw Stop{kOptimConverged, "", "ABSGCONV", absGConv_.threshold, 0.0};
        if (pred <= 0 && pred > -kEps * std::fabs(f_) && normInf(p) < kEps * (1 + normInf(x_))) {
          stopIfCriteriaHold(H, false, !dogleg);
          stopIfAtPrecision(H, false);
          throw Stop{kOptimNoProgress, "The step became too small to make progress."};
        }
        radius *= 0.25;
        growRidge();
        if (radius < 1e-300) break;
        continue;
      }
      Vec xt = along(x_, p, 1.0, truncated ? 1.0 : kInf);
      double ft = evalF(xt);
      double rho = ft < kInf ? (f_ - ft) / pred : -1.0;
      double pn = scaledNorm(p);
      if (rho < 0.25) {
        radius = 0.25 * std::min(radius, pn);
        growRidge();
      } else if (rho > 0.75 && pn >= 0.99 * radius) {
        radius *= 2;
      }
      if (given(o_.maxStep)) radius = std::min(radius, maxStep_);
      if (!(rho > 1e-4 && ft < f_)) continue;
      Vec gt;
      double fcheck;
      if (!evalFG(xt, fcheck, gt, ft)) {  // a point whose gradient is unusable is rejected too
        radius = 0.25 * std::min(radius, pn);
        growRidge();
        continue;
      }
      // The ridge relaxes only once the point is accepted: relaxed before the gradient check, a
      // rejection would undo the growth and the same point would be tried again.
      if (!ridge && rho > 0.75) lambda = 0.0;
      if (ridge && rho > 0.75) lambda *= 0.25;
      if (ridge && lambda < 1e-12 * normInf(H)) lambda = 0.0;
      accepted = true;
      Vec s(n_), y(n_);
      for (int i = 0; i < n_; ++i) s[i] = xt[i] - x_[i], y[i] = gt[i] - g_[i];
      if (dogleg) {
        double sy = dot(s, y);
        if (scaleAfterFirst && sy > 0) {
          double yy = 0.0;
          for (int i = 0; i < n_; ++i) yy += y[i] * y[i] / typicalStart[i];
          std::fill(H.begin(), H.end(), 0.0);
          for (int i = 0; i < n_; ++i) H[i * n_ + i] = typicalStart[i] * yy / sy;
          scaleAfterFirst = false;
        }
        Vec Hs(n_, 0.0);
        for (int i = 0; i < n_; ++i)
          for (int j = 0; j < n_; ++j) Hs[i] += H[i * n_ + j] * s[j];
        double sHs = dot(s, Hs);
        if (sy > kEps * std::max(sHs, 1e-300) && sHs > 0) {
          updateHessian(H, n_, update_ == kUpdateDdfp, y, Hs, sy, sHs);
        }
        if (!scaleAfterFirst) guessedModel_ = false;
      } else {
        if (!evalHessian(xt, H)) throw Stop{kOptimBadDerivatives, "The Hessian is not usable at the current point."};
        D = scaling(H, D);
      }
      try {
        finishIteration(xt, ft, gt, norm2(s), truncated, &H, false, nullptr);
      } catch (const Stop& stop) {
        if (stopStands(stop, H, false)) throw;
        scaleAfterFirst = false;
      }
    }
    if (!accepted) {
      stopIfCriteriaHold(H, false, !dogleg);
      stopIfAtPrecision(H, false);
      throw Stop{kOptimNoProgress, "No better point could be found within the trust region."};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Nelder-Mead simplex on the variables that are not fixed, every vertex kept inside the box,
// restarted around the best vertex until a restart brings no further improvement.

void Engine::runSimplex() {
  std::vector<int> idx;
  for (int i = 0; i < n_; ++i)
    if (lo_[i] < hi_[i]) idx.push_back(i);
  const int m = static_cast<int>(idx.size());
  f_ = evalF(x_);
  if (f_ == kInf) throw Stop{kOptimBadStart, "The objective is not usable at the starting point."};
  if (f_ <= absConv_) throw Stop{kOptimStoppedAtTarget, "", "ABSCONV", absConv_, f_};
  if (m == 0) throw Stop{kOptimConverged, "", "XCONV", xConv_.threshold, 0.0};
  const double alpha = 1.0, gamma = 1.0 + 2.0 / m, rho = 0.75 - 0.5 / m, shrink = 1.0 - 1.0 / m;
  const int maxRestarts = o_.maxIterSecond > 0 ? o_.maxIterSecond : 10;

  std::vector<Vec> v(m + 1);
  Vec fv(m + 1);
  auto build = [&](double scale) {
    v[0] = x_;
    fv[0] = f_;
    for (int k = 0; k < m; ++k) {
      int i = idx[k];
      double h = scale * instep_ * std::max(std::fabs(x_[i]), 1.0);
      Vec y = x_;
      for (int attempt = 0; attempt < 40; ++attempt, h *= 0.5) {
        double up = x_[i] + h, dn = x_[i] - h;
        y[i] = up <= hi_[i] ? up : dn >= lo_[i] ? dn : (hi_[i] - x_[i] > x_[i] - lo_[i] ? hi_[i] : lo_[i]);
        fv[k + 1] = evalF(y);
        if (fv[k + 1] < kInf) break;
      }
      v[k + 1] = y;
    }
  };
  auto order = [&]() {
    std::vector<int> perm(m + 1);
    for (int k = 0; k <= m; ++k) perm[k] = k;
    std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return fv[a] < fv[b]; });
    std::vector<Vec> v2(m + 1);
    Vec f2(m + 1);
    for (int k = 0; k <= m; ++k) v2[k] = v[perm[k]], f2[k] = fv[perm[k]];
    v.swap(v2);
    fv.swap(f2);
  };
  auto combine = [&](const Vec& c, const Vec& w, double t) {  // c + t (c - w), inside the box
    Vec y(n_);
    for (int i = 0; i < n_; ++i) y[i] = c[i] + t * (c[i] - w[i]);
    return feasible(y);
  };

  double scale = 0.1;
  for (int restart = 0;; ++restart) {
    build(scale);
    order();
    double phaseStart = fv[0];
    bool phaseDone = false;
    while (!phaseDone) {
      startIteration();
      Vec c(n_, 0.0);
      for (int k = 0; k < m; ++k)
        for (int i = 0; i < n_; ++i) c[i] += v[k][i] / m;
      Vec xr = combine(c, v[m], alpha);
      double fr = evalF(xr);
      if (fr < fv[0]) {
        Vec xe = combine(c, v[m], alpha * gamma);
        double fe = evalF(xe);
        if (fe < fr) v[m] = xe, fv[m] = fe;
        else v[m] = xr, fv[m] = fr;
      } else if (fr < fv[m - 1]) {
        v[m] = xr, fv[m] = fr;
      } else {
        bool outside = fr < fv[m];
        Vec xc = outside ? combine(c, v[m], alpha * rho) : combine(c, v[m], -rho);
        double fc = evalF(xc);
        if (fc < (outside ? fr : fv[m])) {
          v[m] = xc, fv[m] = fc;
        } else {
          for (int k = 1; k <= m; ++k) {
            for (int i = 0; i < n_; ++i) v[k][i] = v[0][i] + shrink * (v[k][i] - v[0][i]);
            fv[k] = evalF(v[k]);
          }
        }
      }
      order();
      // Iteration bookkeeping on the best vertex.
      double fOld = f_;
      x_ = v[0];
      f_ = fv[0];
      ++iter_;
      double mean = 0.0, var = 0.0, size = 0.0, sizeAbs = 0.0;
      for (double fk : fv) mean += fk / (m + 1);
      for (double fk : fv) var += (fk - mean) * (fk - mean) / (m + 1);
      double sd = std::isfinite(var) ? std::sqrt(var) : kInf;
      for (int k = 1; k <= m; ++k) {
        double dk = 0.0;
        for (int i = 0; i < n_; ++i) dk = std::max(dk, std::fabs(v[k][i] - v[0][i]));
        sizeAbs = std::max(sizeAbs, dk);
      }
      size = sizeAbs / std::max({normInf(v[0]), xSize_, 1e-300});
      printHistory(fOld - f_, 0.0, sizeAbs);
      if (p_.onIteration) {
        IterationInfo info{iter_, f_, x_.data(), nullptr, 0.0, sizeAbs, fcalls_, countActive()};
        if (p_.onIteration(info) != 0) throw Stop{kOptimStoppedByCaller, "", "", 0, 0};
      }
      if (f_ <= absConv_) throw Stop{kOptimStoppedAtTarget, "", "ABSCONV", absConv_, f_};
      if (iter_ < minIter_) continue;
      const char* name = nullptr;
      double thr = 0.0, val = 0.0;
      auto hit = [&](Criterion& c, double value) {
        if (c.on() && c.check(value <= c.threshold) && !name) name = c.name, thr = c.threshold, val = value;
      };
      hit(fConv2_, sd);
      hit(xConv_, size);
      hit(absXConv_, sizeAbs);
      hit(absFConv_, fv[m] - fv[0]);
      double fd = std::max(std::fabs(fOld), fSize_);
      if (fConv_.on()) hit(fConv_, fd > 0 ? std::fabs(fOld - f_) / fd : 0.0);
      if (name) {
        bool improved = phaseStart - f_ > std::max(1e-12 * std::fabs(f_), 1e-300);
        if (restart >= maxRestarts || (restart > 0 && !improved)) throw Stop{kOptimConverged, "", name, thr, val};
        phaseDone = true;
        scale = std::max(10 * size, 1e-3);
        for (Criterion* c : {&fConv2_, &xConv_, &absXConv_, &absFConv_, &fConv_}) c->run = 0;
      }
    }
  }
}

Result Engine::run(const double* x0) {
  start_ = std::chrono::steady_clock::now();
  Result r;
  x_.assign(x0, x0 + n_);
  // A start outside the box is moved onto it: the objective is never asked outside.
  Vec inside = feasible(x_);
  if (inside != x_) notes_.push_back("The starting point was moved inside the bounds.");
  x_ = inside;
  print(fmt::format("Optimization start: technique {}, {} parameters", techniqueName(tech_), n_));
  if (printLevel_ >= 4)
    for (int i = 0; i < n_; ++i) print(fmt::format("  start x[{}] = {:.10g}  bounds [{:g}, {:g}]", i + 1, x_[i], lo_[i], hi_[i]));
  if (printLevel_ >= 2 && printLevel_ != 1 && tech_ != kTechNone && tech_ != kTechEvaluateOnly)
    print(fmt::format("{:>6} {:>8} {:>16} {:>12} {:>12} {:>10}", "Iter", "Calls", "Objective", "Change", "MaxGrad", "Step"));
  try {
    switch (tech_) {
      case kTechNone:
      case kTechEvaluateOnly: {
        r.optimized = false;
        if (p_.objectiveGradient) haveG_ = evalFG(x_, f_, g_);
        else f_ = evalF(x_);
        if (f_ == kInf) throw Stop{kOptimBadStart, "The objective is not usable at the starting point."};
        throw Stop{kOptimConverged, "", "", 0, 0};
      }
      case kTechQuasiNewton:
      case kTechNewtonRaphson:
      case kTechConjugateGradient: runLineSearchTechnique(); break;
      case kTechTrustRegion:
      case kTechNewtonRidge:
      case kTechDoubleDogleg: runTrustTechnique(); break;
      case kTechNelderMead: runSimplex(); break;
      default: throw Stop{kOptimBadOptions, fmt::format("TECHNIQUE={} is not offered.", tech_)};
    }
  } catch (const Stop& s) {
    r.code = s.code;
    r.reason = s.reason;
    r.criterion = s.criterion;
    r.criterionThreshold = s.threshold;
    r.criterionValue = s.value;
  }
  // The caller's state follows the last evaluation: make it the point returned.
  if (fcalls_ > 0 && lastEvalX_ != x_) {
    if (p_.objectiveGradient) {
      Vec g(n_);
      ++fcalls_, ++gcalls_;
      double f = p_.objectiveGradient(x_.data(), g.data());
      if (acceptableObjective(f) && r.code != kOptimBadStart) f_ = f, g_ = g, haveG_ = true;
    } else {
      ++fcalls_;
      double f = p_.objective(x_.data());
      if (acceptableObjective(f)) f_ = f;
    }
  }
  r.x = x_;
  r.objective = f_;
  r.remainingDecrease = std::numeric_limits<double>::quiet_NaN();
  if (haveG_) {
    r.gradient = g_;
    const auto active = activeSet(x_, g_);
    const Vec pg = projected(g_, active);
    r.maxGradient = normInf(pg);
    if (!unverified_ && finalModel_.size() == static_cast<size_t>(n_) * n_)
      r.remainingDecrease = 0.5 * inverseQuadratic(finalModel_, finalModelInverse_, pg, active);
    r.measuredModel = finalModelMeasured_ && !std::isnan(r.remainingDecrease);
    if (r.measuredModel && !finalModelInverse_) r.measuredHessian = finalModel_;
  }
  r.iterations = iter_;
  r.functionCalls = fcalls_;
  r.gradientCalls = gcalls_;
  r.hessianCalls = hcalls_;
  r.activeBounds = countActive();
  if (r.activeBounds > 0) notes_.push_back(fmt::format("{} parameter(s) ended on a bound.", r.activeBounds));
  r.notes = notes_;
  if (printLevel_ == 1 || printLevel_ >= 3) {
    if (r.code == kOptimConverged && r.optimized)
      print(fmt::format("Convergence: {} criterion satisfied ({:.6g} <= {:g}).", r.criterion, r.criterionValue,
                        r.criterionThreshold));
    else if (!r.reason.empty()) print(r.reason);
    print(fmt::format("Result: objective {:.10g} after {} iterations and {} function calls.", r.objective, r.iterations,
                      r.functionCalls));
    if (printLevel_ >= 4)
      for (int i = 0; i < n_; ++i)
        print(fmt::format("  x[{}] = {:.10g}{}", i + 1, x_[i], haveG_ ? fmt::format("  gradient {:.4g}", g_[i]) : ""));
    for (const auto& note : notes_) print(note);
  }
  return r;
}

}  // namespace

Result minimize(const Problem& problem, const OptimOptions& options, const double* x0) {
  Engine engine(problem, options);
  return engine.run(x0);
}

}  // namespace qrv::nlo
