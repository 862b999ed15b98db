// The end of a fit: judged where the optimizer stopped, and gone on from there where it is not
// certified (estimate/optim_internal.h settleEnd, interiorStart).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/convergence_text.h"
#include "estimate/estimation.h"
#include "estimate/gradient.h"
#include "estimate/optim_internal.h"
#include "estimate/optim_status.h"
#include "estimate/root_faces.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "mme/covariate_centering.h"
#include "numerics/eigen.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgEndedAtResidualFloor = 1579;

// The end of a fit. A fit has converged only where its end is certified: -2 l_R can fall by no
// more than kCertifiedDecrease (and kCertifiedRelative of itself, its rounding) from there within
// the region. The judgment takes the analytic gradient at the end; a parameter at a bound counts
// only where its gradient points out of the region. On the other parameters, the free face,
// second derivatives are differenced from the gradient: a clearly negative curvature, or a Newton
// step that promises more than the tolerance, is followed by a search along it. Unstructured
// blocks are judged in G as well (root_faces.h): steps off G's near face and along its range. A
// point found lower is where the fit goes on. Its thresholds are in estimate/working_scale.h.
constexpr int kMsgCertifiedEnd = 1580;
constexpr int kMsgUncertifiedEnd = 1581;
constexpr int kMsgEndNotJudged = 1693;
constexpr int kMsgNotIdentified = 1695;

struct EndJudgment {
  bool certified = false;
  double decrease = 0;           // what -2 l_R may still fall: promised by the model, or found
  std::int64_t parameter = -1;   // theta index of the parameter that gives most of it
  std::vector<double> lower;     // optimizer coordinates of a point lower by more than the tolerance
  // Parameters that move together along a line where -2 l_R stays within the tolerance: the data
  // do not identify them (theta indices).
  std::vector<std::int64_t> flat;
  double flatWithin = 0;         // what -2 l_R changes by at most along that line
};

class EndJudge {
 public:
  explicit EndJudge(QrvContext* ctx)
      : ctx_(ctx), status_(*ctx->optimStatus), n_(status_.freeCount), keptGradient_(status_.gradient) {}
  ~EndJudge() {
    if (std::uncaught_exceptions() == unwinding_) status_.gradient = keptGradient_;
  }

  EndJudgment judge() {
    EndJudgment out;
    gather(ctx_, status_.x);
    x0_.assign(status_.x, status_.x + n_);
    g0_.assign(static_cast<std::size_t>(n_), 0.0);
    f0_ = gradientAt(x0_, g0_);
    if (!(f0_ < kObjectiveInfinite)) {
      out.decrease = std::nan("");
      return out;
    }
    tolerance_ = kCertifiedDecrease + kCertifiedRelative * std::fabs(f0_);
    best_ = f0_ - tolerance_;
    // Steps in G, from the equations at the end.
    const std::vector<FaceTurn> inG = stepsInG(ctx_, tolerance_);
    std::vector<char> active(static_cast<std::size_t>(n_), 0);
    for (int f = 0; f < n_; ++f) {
      const double x = x0_[f], g = g0_[f];
      active[f] = (x <= status_.scaledLower[f] && g >= 0) || (x >= status_.scaledUpper[f] && g <= 0);
    }
    belowFloors(active, out);
    face(active, out);
    if (lower_.empty()) along(inG);
    if (!lower_.empty()) {
      out.lower = lower_;
      out.decrease = f0_ - bestFound_;
      out.parameter = theta(lowerParameter_);
    }
    out.certified = out.lower.empty() && out.decrease <= tolerance_ && out.flat.empty();
    // The fit's state back at its end (the last evaluation was a trial point).
    std::copy(x0_.begin(), x0_.end(), status_.x);
    gradientAt(x0_, g0_);
    return out;
  }

 private:
  // -2 l_R and its gradient at x (optimizer coordinates); the rejection value where it fails.
  double gradientAt(const std::vector<double>& x, std::vector<double>& g) {
    std::copy(x.begin(), x.end(), status_.x);
    status_.gradient = g.data();
    if (QrvOptimObj(ctx_, kObjGradient) != 0) return kObjectiveRejected;
    return status_.objective;
  }
  double valueAt(const std::vector<double>& x) {
    std::copy(x.begin(), x.end(), status_.x);
    if (QrvOptimObj(ctx_, kObjValue) != 0) return kObjectiveRejected;
    return status_.objective;
  }
  void consider(const std::vector<double>& x, int parameter) {
    const double v = valueAt(x);
    if (v < best_ && (lower_.empty() || v < bestFound_)) lower_ = x, bestFound_ = v, lowerParameter_ = parameter;
  }
  // The covariance parameters as the fit prints them at the last point evaluated (theta indices; a
  // profiled fit's residual variance last).
  std::vector<double> printed() const {
    const std::int64_t k = ctx_->nOptimized + (ctx_->noProfile ? 0 : 1);
    std::vector<double> p(ctx_->theta, ctx_->theta + k);
    if (ctx_->noProfile) return p;
    profiledToPrinted(ctx_, ctx_->sigma2, p.data(), ctx_->nOptimized);
    p.back() = ctx_->sigma2;
    return p;
  }
  // A printed parameter's scale, in the units it is printed in: a profiled parameter's scale is on
  // the residual's, here the working variance (the residual variance itself may lie far below it).
  double printedScale(std::int64_t i) const {
    const double v = workingVariance(ctx_);
    if (!ctx_->noProfile && i == ctx_->nOptimized) return v;
    const double scale = parameterScale(ctx_, i);
    if (ctx_->noProfile) return scale;
    const ProfiledUnit unit = profiledUnit(ctx_, i);
    return unit == ProfiledUnit::none ? scale : scale * (unit == ProfiledUnit::root ? std::sqrt(v) : v);
  }
  std::int64_t theta(int free) const {
    for (std::int64_t i = 0, f = 0; i < ctx_->nOptimized; ++i) {
      if (ctx_->heldFlags[i]) continue;
      if (f++ == free) return i;
    }
    return -1;
  }
  // The size of free parameter f's neighbourhood that differences measure its curvature on: its
  // value's (at least 1), and no more than its distance to the region's edge, on whose scale -2 l_R
  // bends (at a correlation of 0.99987 the curvature is 5e10, and a step of 1e-4 spans the whole
  // way to the limit). A variance bounded below by its floor: its value, which can lie far below
  // its scale.
  double ownSize(int f) const {
    const double x = x0_[f], lower = status_.scaledLower[f], upper = status_.scaledUpper[f];
    if (lower > 0) return x > lower ? x : std::max(1.0, std::fabs(x));
    const double room = std::min(x - lower, upper - x);
    return room > 0 ? std::min(std::max(1.0, std::fabs(x)), room) : std::max(1.0, std::fabs(x));
  }
  // Free parameter f's scale in its coordinate (its binary scale may be its value's, in a run
  // after a failed search, where that lies far below the scale).
  double scaleOf(int f) const {
    const std::int64_t i = theta(f);
    const double scale = parameterScale(ctx_, status_.eigenOrder[f] > 0 ? i - 1 : i);
    return (status_.rootVariance[f] ? std::sqrt(scale) : scale) / status_.binaryScale[f];
  }
  // The points of steps in G in their order (each one's theta taken into the region), up to the
  // first lower than the end by more than the tolerance.
  void along(const std::vector<FaceTurn>& steps) {
    std::vector<double> kept(ctx_->theta, ctx_->theta + ctx_->nCovParms), x(static_cast<std::size_t>(n_));
    for (const FaceTurn& step : steps) {
      std::copy(step.theta.begin(), step.theta.end(), ctx_->theta);
      gather(ctx_, x.data());
      std::copy(kept.begin(), kept.end(), ctx_->theta);
      for (int f = 0; f < n_; ++f) x[f] = std::clamp(x[f], status_.scaledLower[f], status_.scaledUpper[f]);
      consider(x, freeIndex(step.entry));
      if (!lower_.empty()) return;
    }
  }
  int freeIndex(std::int64_t index) const {
    int f = 0;
    for (std::int64_t i = 0; i < index; ++i) f += ctx_->heldFlags[i] ? 0 : 1;
    return f;
  }
  // The largest step along d from x0 that stays in the region (d zero where it may not move).
  double stepToBounds(const std::vector<double>& d) const {
    double t = DBL_MAX;
    for (int f = 0; f < n_; ++f) {
      if (d[f] > 0) t = std::min(t, (status_.scaledUpper[f] - x0_[f]) / d[f]);
      if (d[f] < 0) t = std::min(t, (status_.scaledLower[f] - x0_[f]) / d[f]);
    }
    return t;
  }
  // A CSH or UCH variance, or a root diagonal of UN or CHOL, at a floor above 0 where the root
  // form cannot take it to 0 (beside a REPEATED side): near 0, -2 l_R changes as the root, so
  // between the floor and 0 it may fall by up to about the root's slope times the root at the
  // floor (twice the variance's slope times the floor), at points the equations cannot take.
  void belowFloors(const std::vector<char>& active, EndJudgment& out) const {
    for (int f = 0; f < n_; ++f) {
      if (!active[f] || !(status_.scaledLower[f] > 0) || !(g0_[f] > 0)) continue;
      const std::int64_t i = theta(f);
      const bool shape = isCshVariance(ctx_, i);
      if (!shape && parameterRole(ctx_, i) != ParmRole::rootDiagonal) continue;
      if (ctx_->lowerB && i < ctx_->nLowerB && !isMissing(ctx_->lowerB[i])) continue;  // LOWERB='s, not a floor
      const double fall = (shape && !status_.rootVariance[f] ? 2 : 1) * x0_[f] * g0_[f];
      if (fall > out.decrease) out.decrease = fall, out.parameter = i;
    }
  }
  // Halving steps along d from min(1, the region's edge) while the model still promises more than
  // the tolerance there (slope g'd, curvature d'Hd), the lowest point kept. True where a point
  // lower by more than the tolerance was found.
  bool search(const std::vector<double>& d, double slope, double curvature, int parameter) {
    double t = std::min(1.0, stepToBounds(d));
    if (!(t > 0)) return false;
    std::vector<double> x(static_cast<std::size_t>(n_));
    for (int k = 0; k < kSearchHalvings && -(t * slope + 0.5 * t * t * curvature) > tolerance_; ++k, t *= 0.5) {
      for (int f = 0; f < n_; ++f) x[f] = std::clamp(x0_[f] + t * d[f], status_.scaledLower[f], status_.scaledUpper[f]);
      const double before = lower_.empty() ? kObjectiveInfinite : bestFound_;
      consider(x, parameter);
      if (!lower_.empty() && bestFound_ < before) return true;
    }
    return false;
  }
  // Second derivatives on the free face, differenced from the gradient; the Newton step's promise,
  // or a direction of negative curvature, and a search along it where it is not negligible.
  void face(const std::vector<char>& active, EndJudgment& out) {
    std::vector<int> free;
    for (int f = 0; f < n_; ++f)
      if (!active[f]) free.push_back(f);
    const int m = static_cast<int>(free.size());
    if (m == 0) return;
    // The run's own second derivatives at its end, where they promise no more than the tolerance
    // and no gradient on the face could give more than it on any plausible curvature, nor a
    // variance's on none before its 0 (a valley along which -2 l_R falls nearly linearly to it,
    // where a VC intercept beside a slope on x = 1e7 + days has its optimum).
    bool plausible = true;
    for (const int f : free)
      plausible = plausible && g0_[f] * g0_[f] <= 2 * leastCurvature(f) * tolerance_ &&
                  !(parameterRole(ctx_, theta(f)) == ParmRole::variance && edgeFall(g0_, f) > tolerance_);
    if (const double measured = status_.measuredPromise;
        measured >= 0 && measured <= tolerance_ && plausible) {
      out.decrease = std::max(out.decrease, measured);
      // Its second derivatives, where they are of this end, show a direction the data may not
      // tell apart.
      const OptimRunRecord* run = ctx_->nlBridge.run;
      if (run && run->measuredHessian && run->objective == f0_) {
        std::vector<double> h(static_cast<std::size_t>(m * m));
        for (int a = 0; a < m; ++a)
          for (int b = 0; b < m; ++b) h[a * m + b] = run->measuredHessian[free[a] * n_ + free[b]];
        flatLine(h, free, out);
      }
      return;
    }
    std::vector<double> h(static_cast<std::size_t>(m * m)), g(static_cast<std::size_t>(n_));
    bool refuted = false;
    for (int b = 0; b < m; ++b) {
      const int f = free[b];
      // Forward, or backward where forward leaves the region or is rejected.
      double step = kDifferenceStep * ownSize(f);
      std::vector<double> x1 = x0_;
      double f1 = kObjectiveRejected;
      for (const double sign : {1.0, -1.0}) {
        x1[f] = x0_[f] + sign * step;
        if (x1[f] < status_.scaledLower[f] || x1[f] > status_.scaledUpper[f]) continue;
        if ((f1 = gradientAt(x1, g)) < kObjectiveInfinite) {
          step *= sign;
          break;
        }
      }
      if (!(f1 < kObjectiveInfinite)) {
        out.decrease = std::nan("");
        return;
      }
      for (int a = 0; a < m; ++a) h[a * m + b] = (g[free[a]] - g0_[free[a]]) / step;
      // The gradient's own account of the value over the step (the trapezoid rule): where it misses
      // by more than the tolerance, the gradient has lost its digits (rows whose weights dwarf G^-1
      // do that), or the step meets a third derivative as large as near a correlation's limit.
      refuted = refuted || std::fabs(f1 - f0_ - 0.5 * step * (g[f] + g0_[f])) > tolerance_;
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < a; ++b) h[a * m + b] = h[b * m + a] = 0.5 * (h[a * m + b] + h[b * m + a]);
    // Where values refute the gradient, the model is formed from values instead; where they give
    // none (near a correlation's limit), the gradient's model stands.
    std::vector<double> gv = g0_, hv;
    if (refuted && valueModel(free, gv, hv)) {
      if (!readings(hv, gv, free, out)) toEdges(hv, gv, free);
      return;
    }
    if (!readings(h, g0_, free, out) && !toEdges(h, g0_, free) && lower_.empty()) flatLine(h, free, out);
  }

  // A nearly singular face: the second derivatives scaled to unit diagonal (u the scales), their
  // eigenvalues w (descending) and eigenvectors z, and the curvature up to which a direction is flat.
  struct FlatFace {
    std::vector<double> u, w, z;
    double flat = 0;
  };

  // The point of least -2 l_R across a flat line from x (its value in *value): along the Newton
  // step on the eigenvectors that are not flat, from the gradient at x, its length from parabolas
  // through the values (the valley bends: half its size out, its curvature may be several times the
  // end's). Moving onto the valley's floor also takes the eigenvector's own error off the point.
  std::vector<double> acrossLine(const std::vector<double>& x, const FlatFace& face, const std::vector<int>& free,
                                 double* value) {
    const int m = static_cast<int>(free.size());
    std::vector<double> g(static_cast<std::size_t>(n_)), best = x;
    *value = gradientAt(x, g);
    if (!(*value < kObjectiveInfinite)) return best;
    std::vector<double> step(static_cast<std::size_t>(n_), 0.0);
    for (int k = 0; k < m; ++k) {
      if (!(face.w[k] > face.flat)) continue;
      double c = 0;
      for (int a = 0; a < m; ++a) c += face.z[k * m + a] * g[free[a]] / face.u[a];
      for (int a = 0; a < m; ++a) step[free[a]] -= c / face.w[k] * face.z[k * m + a] / face.u[a];
    }
    double slope = 0;
    for (int f = 0; f < n_; ++f) slope += g[f] * step[f];
    const double at = *value;
    double alpha = std::min(1.0, stepToBounds(step));
    for (int k = 0; k < kAcrossSteps && alpha > 0 && slope < 0; ++k) {
      std::vector<double> y = x;
      for (int f = 0; f < n_; ++f) y[f] += alpha * step[f];
      const double there = valueAt(y);
      if (!(there < kObjectiveInfinite)) {
        alpha *= 0.5;
        continue;
      }
      if (there < *value) *value = there, best = y;
      const double curvature = 2 * (there - at - slope * alpha) / (alpha * alpha);
      if (!(curvature > 0)) break;
      alpha = std::min(-slope / curvature, stepToBounds(step));
    }
    return best;
  }

  // The valley's floor on the side of x0 along d (zero off the free face; a unit step in the
  // scaled coordinates), up to `reach` or the region's edge, halved where a point is rejected (a CS
  // covariance beyond -v / (n - 1)): its value in *value (rejected where none).
  std::vector<double> flatSide(const std::vector<double>& d, double reach, const FlatFace& face,
                               const std::vector<int>& free, double* value) {
    const double t = std::min(reach, stepToBounds(d));
    *value = kObjectiveRejected;
    std::vector<double> x;
    for (int k = 0; k < kFlatHalvings && t > 0; ++k) {
      x = x0_;
      for (int f = 0; f < n_; ++f) x[f] += std::ldexp(t, -k) * d[f];
      *value = valueAt(x);
      if (!(*value < kObjectiveInfinite)) continue;
      // A rise beyond what a direction kAcrossError off a flat one gives is the line's own.
      const double off = kAcrossError * std::ldexp(t, -k);
      return *value - f0_ > 0.5 * face.w[0] * off * off ? x : acrossLine(x, face, free, value);
    }
    return x;
  }

  // Parameters the data do not identify: where the face's second derivatives (scaled to unit
  // diagonal) are nearly singular, the valley's floor on both sides along the least curvature's
  // direction, each parameter moved by up to kFlatReach of its size. Within the tolerance of the
  // end on both sides, the valley is flat (a CS block over a CLASS effect with one row per level
  // adds to V what the residual adds), and the split between its parameters follows the starting
  // values. Named are the printed parameters that move along one of the flat directions (a
  // profiled residual among them): between the two floors along the least, and from the end to the
  // floor along each other, so that the names do not depend on the basis the eigen solver gives.
  void flatLine(const std::vector<double>& h, const std::vector<int>& free, EndJudgment& out) {
    const int m = static_cast<int>(free.size());
    if (m < 2) return;
    FlatFace face;
    face.u.resize(static_cast<std::size_t>(m));
    std::vector<double> packed(static_cast<std::size_t>(m * (m + 1) / 2));
    for (int a = 0; a < m; ++a) {
      const double c = std::fabs(h[a * m + a]);
      if (!(c > 0) || !std::isfinite(c)) return;
      face.u[a] = std::sqrt(c);
    }
    for (int a = 0, k = 0; a < m; ++a)
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b] / (face.u[a] * face.u[b]);
    face.w.resize(static_cast<std::size_t>(m));
    face.z.resize(static_cast<std::size_t>(m * m));
    std::vector<double> work(static_cast<std::size_t>(9 * m + 9));
    if (zeigen2(m, packed.data(), face.w.data(), m, face.z.data(), work.data()) > 0 || !(face.w[m - 1] < kFlatShare * face.w[0]))
      return;
    face.flat = kFlatSpan * std::max(std::fabs(face.w[m - 1]), DBL_EPSILON * face.w[0]);
    // Direction k on the free face and its reach.
    const auto direction = [&](int k, std::vector<double>& d, double sign) {
      d.assign(static_cast<std::size_t>(n_), 0.0);
      double reach = DBL_MAX;
      for (int a = 0; a < m; ++a) {
        d[free[a]] = sign * face.z[k * m + a] / face.u[a];
        if (d[free[a]] != 0)
          reach = std::min(reach, kFlatReach * std::max(std::fabs(x0_[free[a]]), scaleOf(free[a])) / std::fabs(d[free[a]]));
      }
      return reach;
    };
    std::vector<double> d;
    const double reach = direction(m - 1, d, 1.0);
    if (!(reach > 0) || reach >= DBL_MAX) return;
    double up = 0, down = 0;
    const std::vector<double> top = flatSide(d, reach, face, free, &up);
    if (!(std::fabs(up - f0_) <= tolerance_)) return;
    direction(m - 1, d, -1.0);
    const std::vector<double> bottom = flatSide(d, reach, face, free, &down);
    if (!(std::fabs(down - f0_) <= tolerance_)) return;

    const auto printedAt = [&](const std::vector<double>& x) {
      valueAt(x);
      return printed();
    };
    const std::vector<double> p0 = printedAt(x0_);
    std::vector<double> size(p0.size());
    std::vector<char> named(p0.size(), 0);
    for (std::size_t i = 0; i < p0.size(); ++i) size[i] = printedScale(static_cast<std::int64_t>(i));
    const auto name = [&](const std::vector<double>& from, const std::vector<double>& to) {
      std::vector<double> moved(p0.size());
      for (std::size_t i = 0; i < p0.size(); ++i) moved[i] = std::fabs(to[i] - from[i]) / size[i];
      const double most = *std::max_element(moved.begin(), moved.end());
      for (std::size_t i = 0; i < p0.size(); ++i) named[i] = named[i] || (most > 0 && moved[i] >= kFlatPart * most);
    };
    name(printedAt(top), printedAt(bottom));
    for (int k = 0; k < m - 1; ++k) {
      if (!(std::fabs(face.w[k]) <= face.flat)) continue;
      // The side with more room.
      const double r = direction(k, d, 1.0);
      std::vector<double> back;
      direction(k, back, -1.0);
      if (stepToBounds(back) > stepToBounds(d)) d.swap(back);
      double value = 0;
      const std::vector<double> floor = flatSide(d, r, face, free, &value);
      if (std::fabs(value - f0_) <= tolerance_) name(p0, printedAt(floor));
    }
    for (std::size_t i = 0; i < named.size(); ++i)
      if (named[i]) out.flat.push_back(static_cast<std::int64_t>(i));
    // Where the printed parameters do not tell (no floor moved them apart), the line's own.
    if (out.flat.empty()) {
      const double* v = face.z.data() + static_cast<std::size_t>((m - 1) * m);
      double largest = 0;
      for (int a = 0; a < m; ++a) largest = std::max(largest, std::fabs(v[a]));
      for (int a = 0; a < m; ++a)
        if (std::fabs(v[a]) >= kFlatPart * largest) out.flat.push_back(theta(free[a]));
    }
    out.flatWithin = tolerance_;
  }

  // The fall of -2 l_R at slope g along free parameter f to the bound its gradient points to, where
  // that bound lies within the parameter's own size (a variance's 0, not a bound of UPPERB= far
  // off); 0 where none does.
  double edgeFall(const std::vector<double>& g, int f) const {
    const double edge = g[f] > 0 ? status_.scaledLower[f] : status_.scaledUpper[f];
    const double distance = std::fabs(x0_[f] - edge);
    return distance <= std::max(1.0, std::fabs(x0_[f])) ? std::fabs(g[f]) * distance : 0.0;
  }

  // A parameter whose gradient points to a bound that lies more than the tolerance away at that
  // slope (edgeFall): the point with it at the bound and the others where the model h, g puts their minimum
  // given it. Along a valley whose floor falls nearly linearly to that bound (v0 + m^2 v1 about
  // constant for a VC intercept beside a slope on x = 1e7 + days), the curvature across it hides
  // the fall from the reading's Newton step, whose least curvature is floored; the step to the
  // edge follows the valley. True where such a point lies lower by more than the tolerance.
  bool toEdges(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free) {
    const int m = static_cast<int>(free.size());
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      if (!(edgeFall(g, f) > tolerance_)) continue;
      const double edge = g[f] > 0 ? status_.scaledLower[f] : status_.scaledUpper[f], shift = edge - x0_[f];
      std::vector<double> c, r;
      for (int b = 0; b < m; ++b) {
        if (b == a) continue;
        r.push_back(-(g[free[b]] + h[b * m + a] * shift));
        for (int k = 0; k < m; ++k)
          if (k != a) c.push_back(h[b * m + k]);
      }
      if (!r.empty() && !solveSymmetric(c, r, m - 1)) continue;
      std::vector<double> x = x0_;
      x[f] = edge;
      for (int b = 0, k = 0; b < m; ++b)
        if (b != a) x[free[b]] = std::clamp(x0_[free[b]] + r[k++], status_.scaledLower[free[b]], status_.scaledUpper[free[b]]);
      const double before = lower_.empty() ? kObjectiveInfinite : bestFound_;
      consider(x, f);
      if (!lower_.empty() && bestFound_ < before) return true;
    }
    return false;
  }

  // The second derivatives are read scaled to unit diagonal: a parameter whose curvature is orders
  // of magnitude beyond the others' (a variance beside a tiny one in a CSH block, where -2 l_R
  // bends as the root of it) would otherwise set the floor of every curvature and flatten the
  // other Newton steps to nothing; so each parameter is compared with itself. The reading of h on
  // gradient g: its promise into out.decrease, and a search along its step where that exceeds the
  // tolerance. True where a lower point was found.
  bool readings(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free,
                EndJudgment& out) {
    const int m = static_cast<int>(free.size());
    std::vector<double> scaled(static_cast<std::size_t>(m));
    for (int a = 0; a < m; ++a)
      if (const double c = std::fabs(h[a * m + a]); c > 0 && std::isfinite(c)) scaled[a] = std::sqrt(c);
      else scaled[a] = 1.0;
    std::vector<double> step(static_cast<std::size_t>(m), 0.0), d(static_cast<std::size_t>(n_), 0.0);
    double promise = 0, slope = 0, curvature = 0;
    int leading = free[0];
    switch (model(h, g, scaled, free, step, &promise, &slope, &curvature, &leading)) {
      case Reading::failed:
        out.decrease = std::nan("");
        return false;
      case Reading::lower:
        return true;
      case Reading::model:
        break;
    }
    if (!std::isfinite(promise)) {
      out.decrease = std::nan("");
      return false;
    }
    double most = 0;
    for (int a = 0; a < m; ++a) {
      d[free[a]] = step[a];
      if (std::fabs(step[a] * g[free[a]]) > most) most = std::fabs(step[a] * g[free[a]]), leading = free[a];
    }
    if (promise > out.decrease) out.parameter = theta(leading), out.decrease = promise;
    return promise > tolerance_ && search(d, slope, curvature, leading);
  }

  // Slopes and second derivatives of -2 l_R on the face from values, in steps large enough to
  // stand above the objective's rounding (one-sided at a bound); false where a value is rejected
  // or a curvature is clearly negative. The curvatures stay as measured: the reading raises them
  // to rounding's in its own units. Raised here, on the coordinates as they stand, the largest
  // curvature would set every other's floor, and a parameter whose coordinate is 1e20 times
  // another's (a variance of 2e9 beside a residual whose coordinate is 5e-13) would show a floor
  // 1e40 times its own curvature, and no way down along it.
  bool valueModel(const std::vector<int>& free, std::vector<double>& g, std::vector<double>& h) {
    const int m = static_cast<int>(free.size());
    std::vector<double> step(static_cast<std::size_t>(m)), fStep(static_cast<std::size_t>(m));
    h.assign(static_cast<std::size_t>(m * m), 0.0);
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      const double size = kSlopeStep * ownSize(f);
      // Central where both sides lie in the region; else two steps to the side that does.
      const double up = std::min(x0_[f] + size, status_.scaledUpper[f]) - x0_[f];
      const double down = x0_[f] - std::max(x0_[f] - size, status_.scaledLower[f]);
      const bool central = up >= size && down >= size;
      const double t = central ? size : up >= down ? std::min(size, 0.5 * up) : -std::min(size, 0.5 * down);
      if (!(std::fabs(t) > 0)) return false;
      std::vector<double> x = x0_;
      x[f] = x0_[f] + t;
      const double f1 = valueAt(x);
      x[f] = central ? x0_[f] - t : x0_[f] + 2 * t;
      const double f2 = valueAt(x);
      if (!(f1 < kObjectiveInfinite) || !(f2 < kObjectiveInfinite)) return false;
      if (central) {
        g[f] = (f1 - f2) / (2 * t);
        h[a * m + a] = (f1 - 2 * f0_ + f2) / (t * t);
      } else {
        h[a * m + a] = (f2 - 2 * f1 + f0_) / (t * t);
        g[f] = (f1 - f0_) / t - 0.5 * t * h[a * m + a];
      }
      step[a] = t;
      fStep[a] = f1;
    }
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < a; ++b) {
        std::vector<double> x = x0_;
        x[free[a]] += step[a];
        x[free[b]] += step[b];
        const double fab = valueAt(x);
        if (!(fab < kObjectiveInfinite)) return false;
        h[a * m + b] = h[b * m + a] = (fab - fStep[a] - fStep[b] + f0_) / (step[a] * step[b]);
      }
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(m * (m + 1) / 2));
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b];
    }
    std::vector<double> w(static_cast<std::size_t>(m)), work(static_cast<std::size_t>(9 * m + 9));
    if (zeigen2(m, packed.data(), w.data(), 0, nullptr, work.data()) > 0 || w[m - 1] < -kClearlyNegative * largest)
      return false;
    return true;
  }

  enum class Reading { failed, lower, model };
  // One reading of the face's second derivatives h (m x m over `free`) on gradient g, in units u (the Hessian
  // taken as diag(u)^-1 h diag(u)^-1): a clearly negative curvature is searched along (`lower`
  // where that found a lower point); otherwise the model's minimum within the region, on the
  // second derivatives with each curvature at least rounding's: Newton steps on the face, each to
  // the first bound it meets, which then holds. Its step, promise, slope and curvature.
  Reading model(std::vector<double> h, const std::vector<double>& g, const std::vector<double>& u,
                const std::vector<int>& free,
                std::vector<double>& step, double* promise, double* slope, double* curvature, int* leading) {
    const int m = static_cast<int>(free.size());
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(m * (m + 1) / 2));
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]) / (u[a] * u[a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b] / (u[a] * u[b]);
    }
    std::vector<double> w(static_cast<std::size_t>(m)), z(static_cast<std::size_t>(m * m)),
        work(static_cast<std::size_t>(9 * m + 9));
    if (zeigen2(m, packed.data(), w.data(), m, z.data(), work.data()) > 0) return Reading::failed;
    // Eigenvalues descending: the last is the least.
    const double* v = z.data() + static_cast<std::size_t>((m - 1) * m);
    std::vector<double> d(static_cast<std::size_t>(n_), 0.0);
    // A clearly negative curvature: downhill along it. Where that is not lower, the curvature was
    // the differencing's.
    if (w[m - 1] < -kClearlyNegative * largest) {
      double s = 0, big = 0;
      for (int a = 0; a < m; ++a) d[free[a]] = v[a] / u[a], s += d[free[a]] * g[free[a]];
      for (int a = 0; a < m; ++a)
        if (std::fabs(v[a]) > big) big = std::fabs(v[a]), *leading = free[a];
      if (s > 0) {
        for (double& e : d) e = -e;
        s = -s;
      }
      if (search(d, s, w[m - 1], *leading)) return Reading::lower;
    }
    const double shift = std::max(0.0, kClearlyNegative * largest - w[m - 1]);
    for (int a = 0; a < m; ++a) h[a * m + a] += shift * u[a] * u[a];
    std::fill(step.begin(), step.end(), 0.0);
    std::vector<char> held(static_cast<std::size_t>(m), 0);
    for (int round = 0; round <= m; ++round) {
      std::vector<int> s;
      for (int a = 0; a < m; ++a)
        if (!held[a]) s.push_back(a);
      const int k = static_cast<int>(s.size());
      if (k == 0) break;
      // Newton's step on the face's free part from `step`: H_ss p = -(g + H step)_s.
      std::vector<double> c(static_cast<std::size_t>(k * k)), p(static_cast<std::size_t>(k));
      for (int a = 0; a < k; ++a) {
        double r = g[free[s[a]]];
        for (int b = 0; b < m; ++b) r += h[s[a] * m + b] * step[b];
        p[a] = -r;
        for (int b = 0; b < k; ++b) c[a * k + b] = h[s[a] * m + s[b]];
      }
      if (!solveSymmetric(c, p, k)) break;
      double t = 1;
      int blocking = -1;
      for (int a = 0; a < k; ++a) {
        const int f = free[s[a]];
        const double at = x0_[f] + step[s[a]];
        if (p[a] > 0 && at + p[a] > status_.scaledUpper[f]) {
          const double ta = (status_.scaledUpper[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        } else if (p[a] < 0 && at + p[a] < status_.scaledLower[f]) {
          const double ta = (status_.scaledLower[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        }
      }
      for (int a = 0; a < k; ++a) step[s[a]] += std::max(t, 0.0) * p[a];
      if (blocking < 0) break;
      held[s[blocking]] = 1;
    }
    *slope = 0, *curvature = 0;
    for (int a = 0; a < m; ++a) {
      *slope += g[free[a]] * step[a];
      for (int b = 0; b < m; ++b) *curvature += step[a] * h[a * m + b] * step[b];
    }
    *promise = -(*slope + 0.5 * *curvature);
    return Reading::model;
  }

  // The least curvature of -2 l_R per unit of free parameter f's scale. In a fit of VC variances
  // alone, whose runs measure their promise on the analytic second derivatives, each level of a
  // variance's effect gives its own: a variance v units of its scale at least 1 / (1 + v)^2 of what
  // a level gives at 0.
  double leastCurvature(int f) const {
    if (ctx_->hessianUnavailable) return kLeastCurvature;
    const std::int64_t i = theta(f);
    std::int64_t local = 0;
    const RandomSpec* r = randomBlockOf(ctx_, i, &local);
    if (!r || r->type != kCovVC || r->groupCount != 1 || r->pedigreeEffect || local < 0 || local >= r->nEffects ||
        parameterRole(ctx_, i) != ParmRole::variance)
      return kLeastCurvature;
    const double levels = static_cast<double>(r->firstEffectRec[local].nColumns) * static_cast<double>(r->subjectCount);
    const double v = std::max(x0_[f], 0.0);
    return kLeastCurvature * std::max(1.0, levels / ((1 + v) * (1 + v)));
  }

  // Solves the small symmetric positive definite system c x = b in place (b becomes x); false where
  // c is not positive definite.
  static bool solveSymmetric(std::vector<double>& c, std::vector<double>& b, int k) {
    for (int j = 0; j < k; ++j) {
      double d = c[j * k + j];
      for (int l = 0; l < j; ++l) d -= c[j * k + l] * c[j * k + l];
      if (!(d > 0)) return false;
      c[j * k + j] = std::sqrt(d);
      for (int i = j + 1; i < k; ++i) {
        double v = c[i * k + j];
        for (int l = 0; l < j; ++l) v -= c[i * k + l] * c[j * k + l];
        c[i * k + j] = v / c[j * k + j];
      }
    }
    for (int i = 0; i < k; ++i) {
      for (int l = 0; l < i; ++l) b[i] -= c[i * k + l] * b[l];
      b[i] /= c[i * k + i];
    }
    for (int i = k - 1; i >= 0; --i) {
      for (int l = i + 1; l < k; ++l) b[i] -= c[l * k + i] * b[l];
      b[i] /= c[i * k + i];
    }
    return true;
  }

  QrvContext* ctx_;
  OptimStatus& status_;
  int n_;
  double* keptGradient_;
  int unwinding_ = std::uncaught_exceptions();
  std::vector<double> x0_, g0_, lower_;
  double f0_ = 0, tolerance_ = 0, best_ = 0, bestFound_ = 0;
  int lowerParameter_ = -1;
};

// The CSH/UCH variances that ended near 0 (a hundredth of their scale): which variance of such a
// block is 0 can pick between local minima, each certified where it stands. A VC variance or a
// root diagonal there needs no second start: the certificate holds along it.
bool endsWithZeroShapeVariance(const QrvContext* ctx) {
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i)
    if (!ctx->heldFlags[i] && isCshVariance(ctx, i) && ctx->theta[i] <= kRestartRoot * kRestartRoot * parameterScale(ctx, i))
      return true;
  return false;
}

// The correlations that ended at their limits: the first run can reach one in one step where -2 l_R
// falls that way near the start, and a lower optimum inside may lie beyond a rise (one AR(1)
// series of 16 points: 33.187 at the limit, 33.151 at 0.84).
std::vector<std::int64_t> correlationsAtLimit(const QrvContext* ctx) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::correlation &&
        std::fabs(ctx->theta[i]) >= kCorrelationLimit * (1 - kCorrelationLimitShare))
      out.push_back(i);
  return out;
}

// A VC block that holds the intercept beside a covariate far from 0 (RandomSpec::covariateMean):
// its intercept's variance is the variance at the covariate's origin, where a slope at its own
// scale about the mean reaches mean^2 / spread^2 times that scale. Such an intercept variance
// ending at its floor may be a corner of the space beside an optimum of that size, which no start
// at the intercept's own scale reaches. Whether a variance of such a block ended at its floor.
bool endsWithZeroBesideFarCovariate(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean) continue;
    for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
      if (!ctx->heldFlags[i] && ctx->theta[i] <= kZeroVarianceFloors * ctx->singRes * parameterScale(ctx, i)) return true;
  }
  return false;
}

// The interior of such a block: each far covariate's variance at its scale about its mean, the
// intercept's at its own scale plus what those slopes give at the origin.
void farCovariateInterior(QrvContext* ctx) {
  const double v = ctx->noProfile ? workingVariance(ctx) : 1.0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean || r.blockParmCount != r.nEffects) continue;
    double origin = 1.0;
    for (std::int32_t e = 0; e < r.nEffects; ++e)
      if (r.covariateSpread[e] > 0.0) origin += (r.covariateMean[e] / r.covariateSpread[e]) * (r.covariateMean[e] / r.covariateSpread[e]);
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t i = r.firstParm + g * r.blockParmCount + e;
        if (ctx->heldFlags[i]) continue;
        if (r.covariateSpread[e] > 0.0) ctx->theta[i] = v / (r.covariateSpread[e] * r.covariateSpread[e]);
        else if (qrvInterceptEffect(r.firstEffectRec[e])) ctx->theta[i] = v * origin;
      }
  }
}

// Goes on from an end that is not certified to a lower point and the optimizer again, within the
// fit's budget, until an end is certified or no lower point is found. Status 0 only with the
// certificate; otherwise status 1, with the parameter and the decrease that remains.
}  // namespace

int settleEnd(QrvContext* ctx, RunBudget& budget, int result) {
  for (int round = 0;; ++round) {
    // A limit of MAXITER=, MAXFUNC= or MAXTIME=, or ABSCONV='s target, ends the fit as it stands.
    const std::int32_t code = ctx->optimStatus->stopCode;
    if ((ctx->convergenceStatus != 0 &&
         (code == kOptimIterationLimit || code == kOptimFunctionLimit || code == kOptimTimeLimit)) ||
        ctx->convergenceStatus > 1)
      return result;
    // A search that failed against the residual variance's floor stays a failure: the optimum lies
    // beyond the floor, where no point is evaluated.
    if (ctx->optimStatus->residualFloorMet && ctx->convergenceStatus != 0) return result;
    EndJudgment end;
    {
      EndJudge judge(ctx);
      end = judge.judge();
    }
    if (end.certified) {
      if (result != 0 || ctx->convergenceStatus != 0) {
        setConvergenceReason(ctx, kCatalog, kMsgCertifiedEnd, end.decrease);
        ctx->convergenceStatus = 0;
        result = 0;
      }
      return result;
    }
    if (round < kEndRounds && !end.lower.empty()) {
      RunEnd before;
      before.save(ctx);
      std::copy(end.lower.begin(), end.lower.end(), ctx->optimStatus->x);
      scatter(ctx, ctx->optimStatus->x);
      int again = 0;
      if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx)) {
        result = again;
        continue;
      }
      before.restore(ctx);
    }
    // Against the residual variance's floor, the optimum lies beyond what the fit may reach.
    if (ctx->optimStatus->residualFloorMet && result == 0 && ctx->convergenceStatus == 0 && !std::isnan(end.decrease)) {
      xpmlog(kCatalog, kMsgEndedAtResidualFloor, residualFloor(ctx), end.decrease);
      raiseRc(ctx, 4);
      return result;
    }
    ctx->convergenceStatus = 1;
    if (!end.flat.empty() && end.lower.empty()) {
      // Beside other RANDOM statements, a parameter's name says its statement: two have a Variance.
      std::string names;
      for (std::size_t k = 0; k < end.flat.size(); ++k) {
        const RandomSpec* r = ctx->nRandom > 1 ? randomStructureOf(ctx, end.flat[k]) : nullptr;
        names += (k == 0 ? "" : k + 1 == end.flat.size() ? " and " : ", ") + parameterName(ctx, end.flat[k]) +
                 (r ? " (" + statementName(*r) + ")" : "");
      }
      setConvergenceReason(ctx, kCatalog, kMsgNotIdentified, std::string_view(names), end.flatWithin);
      return 4;
    }
    if (std::isnan(end.decrease)) {
      setConvergenceReason(ctx, kCatalog, kMsgEndNotJudged);
      return 4;
    }
    const std::int64_t p = end.parameter >= 0 ? end.parameter : 0;
    setConvergenceReason(ctx, kCatalog, kMsgUncertifiedEnd, std::string_view(parameterName(ctx, p)), end.decrease);
    return 4;
  }
}

// Where a CSH/UCH variance ended near 0, a correlation at its limit, or a variance beside a far
// covariate at its floor, the certificate speaks only of the neighbourhood of that end: one more
// run starts from the interior (each variance at its scale, each covariance and correlation at 0;
// beside a far covariate, as farCovariateInterior says), and the lower end is kept.
int interiorStart(QrvContext* ctx, RunBudget& budget, int result) {
  if (result != 0 || ctx->convergenceStatus != 0) return result;
  const std::vector<std::int64_t> atLimit = correlationsAtLimit(ctx);
  if (!(endsWithZeroShapeVariance(ctx) || endsWithZeroBesideFarCovariate(ctx) || !atLimit.empty())) return result;
  RunEnd first;
  first.save(ctx);
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i) {
    if (ctx->heldFlags[i]) continue;
    const ParmRole role = parameterRole(ctx, i);
    if (role == ParmRole::variance || role == ParmRole::rootDiagonal)
      ctx->theta[i] = std::copysign(parameterScale(ctx, i), role == ParmRole::rootDiagonal ? ctx->theta[i] : 1.0);
    else if (role == ParmRole::covariance || role == ParmRole::correlation)
      ctx->theta[i] = 0;
  }
  for (std::int64_t i = ctx->nGParms; i < ctx->nOptimized; ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::correlation) ctx->theta[i] = 0;
  farCovariateInterior(ctx);
  double start = objectiveAt(ctx);
  // A correlation that ended at its limit starts where -2 l_R is lowest among a few values inside:
  // from 0 the first step can overshoot a narrow optimum inside back to the limit (one AR(1) series
  // of 16 points: from 0 to 0.7 every start ends at the limit, from 0.8 at the optimum 0.84).
  for (const std::int64_t i : atLimit) {
    double best = ctx->theta[i];
    for (const double value : kInteriorCorrelations) {
      ctx->theta[i] = value;
      if (const double f = objectiveAt(ctx); f < start || !(start < kObjectiveInfinite)) start = f, best = value;
    }
    ctx->theta[i] = best;
  }
  if (!(objectiveAt(ctx) < kObjectiveInfinite)) {
    first.restore(ctx);
    return result;
  }
  int again = 0;
  if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx) &&
      (again == 0 || ctx->convergenceStatus == 1))
    again = settleEnd(ctx, budget, again);
  if (again == 0 && ctx->convergenceStatus == 0 && usableObjective(ctx) &&
      ctx->m2LogLike < first.m2LogLike - (kCertifiedDecrease + kCertifiedRelative * std::fabs(first.m2LogLike))) {
    return again;
  }
  first.restore(ctx);
  return result;
}


}  // namespace qrv
