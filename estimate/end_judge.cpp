// The judgment of a fit's end. An end is certified only where -2 l_R can fall by no more than
// kCertifiedDecrease (and kCertifiedRelative of itself, its rounding) from there within the region.
// The judgment takes the analytic gradient at the end; a parameter at a bound counts only where its
// gradient points out of the region. On the other parameters, the free face, second derivatives
// are differenced from the gradient: a clearly negative curvature, or a Newton step that promises
// more than the tolerance, is followed by a search along it. Unstructured blocks are judged in G as
// well (root_faces.h), in each block's own scale: first the cone's first-order condition on G's
// null space, which no end that fails it passes, then steps along G's range. A point found lower
// is where the fit goes on, and so is the start off a face where the condition fails. A value,
// gradient or decomposition that fails is the judgment's failure, said as such. Its thresholds
// are in estimate/working_scale.h.
//
// All of it works in local coordinates z: the point x0 + u z of the optimizer's coordinates x, u
// each free parameter's own size there (its value, or its scale where that is larger). Gradients
// and second derivatives are read per unit of z, so that a parameter whose working coordinate lies
// orders of magnitude from its scale (a variance at its floor after a run on the scale of its
// value, a start at 1e200) shows its slope and curvature as they are, neither underflowing nor
// hidden beside the others'.
#include "estimate/end_judge.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <iterator>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/information.h"
#include "estimate/likelihood.h"
#include "estimate/optim_internal.h"
#include "estimate/optim_status.h"
#include "estimate/root_faces.h"
#include "estimate/test_switch.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "numerics/eigen.h"
#include "numerics/kernels.h"
#include "numerics/qr_bspline.h"
#include "platform/optimizer.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

// The small symmetric positive definite system c y = b (c k x k, row-major; b becomes y) through
// the packed Cholesky factor of the numerics kernels; false where c is not positive definite.
bool choleskySolve(const std::vector<double>& c, std::vector<double>& b, int k) {
  std::vector<double> l(static_cast<std::size_t>(packedSize(k)));
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j <= i; ++j) l[packedRow(i) + j] = c[i * k + j];
    if (!(zchol(i, l.data(), 0.0) > 0)) return false;
  }
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < i; ++j) b[i] -= l[packedRow(i) + j] * b[j];
    b[i] /= l[packedDiag(i)];
  }
  for (int i = k - 1; i >= 0; --i) {
    for (int j = i + 1; j < k; ++j) b[i] -= l[packedRow(j) + i] * b[j];
    b[i] /= l[packedDiag(i)];
  }
  return true;
}

bool allFinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// The eigen decomposition of a packed symmetric matrix of order m: eigenvalues descending in w,
// eigenvector k at z[k m ...]; false where it fails or the matrix is not finite (whose
// decomposition would return NaN eigenvalues as a success).
bool eigen(std::vector<double> packed, int m, std::vector<double>& w, std::vector<double>* z) {
  if (!allFinite(packed)) return false;
  w.resize(static_cast<std::size_t>(m));
  if (z) z->resize(static_cast<std::size_t>(m * m));
  std::vector<double> work(static_cast<std::size_t>(9 * m + 9));
  return zeigen2(m, packed.data(), w.data(), z ? m : 0, z ? z->data() : nullptr, work.data()) <= 0 && allFinite(w);
}

// Marks in `named` the rows of `rows` that move along a null direction of the information over
// them (an eigenvalue at or below kNullInformation at unit diagonal): each with a component of at
// least kNullPart of the direction's largest. A direction that moves rows at a bound (`inward`, the
// way back into the region from each) counts only where it leads back from all of them at once,
// one way or the other. `least` takes the least eigenvalue that counted; false where the
// decomposition fails.
bool markNullDirections(const PrintedInformation& info, const std::vector<std::int64_t>& rows, const std::vector<int>& inward,
                        std::vector<char>& named, double& least) {
  const std::int64_t m = static_cast<std::int64_t>(rows.size());
  if (m == 0) return true;
  std::vector<double> packed(static_cast<std::size_t>(packedSize(m)));
  for (std::int64_t a = 0; a < m; ++a)
    for (std::int64_t b = 0; b <= a; ++b)
      packed[static_cast<std::size_t>(packedRow(a) + b)] =
          info.matrix[static_cast<std::size_t>(packedRow(std::max(rows[a], rows[b])) + std::min(rows[a], rows[b]))];
  const ScaledEigen eigen = qrvScaledEigen(packed, m);
  if (eigen.code > 0) return false;
  for (std::int64_t k = 0; k < m; ++k) {
    if (!(eigen.values[k] <= kNullInformation)) continue;
    const double* v = eigen.vectors.data() + k * m;
    double largest = 0;
    for (std::int64_t a = 0; a < m; ++a) largest = std::max(largest, std::fabs(v[a]));
    int way = 0;
    bool back = true;
    for (std::int64_t a = 0; a < m; ++a) {
      const int in = inward[static_cast<std::size_t>(rows[a])];
      if (in == 0 || std::fabs(v[a]) < kNullPart * largest) continue;
      const int sign = v[a] * in > 0 ? 1 : -1;
      back = back && (way == 0 || sign == way);
      way = sign;
    }
    if (!back) continue;
    least = std::min(least, eigen.values[k]);
    for (std::int64_t a = 0; a < m; ++a)
      if (std::fabs(v[a]) >= kNullPart * largest) named[static_cast<std::size_t>(rows[a])] = 1;
  }
  return true;
}

class EndJudge {
 public:
  explicit EndJudge(QrvContext* ctx)
      : ctx_(ctx), status_(*ctx->optimStatus), n_(status_.freeCount), keptGradient_(status_.gradient), fault_(fitFault()) {}
  ~EndJudge() {
    if (std::uncaught_exceptions() == unwinding_) status_.gradient = keptGradient_;
  }
  EndJudge(const EndJudge&) = delete;
  EndJudge& operator=(const EndJudge&) = delete;

  EndJudgment judge() {
    EndJudgment out;
    gather(ctx_, status_.x);
    x0_.assign(status_.x, status_.x + n_);
    u_.resize(static_cast<std::size_t>(n_));
    lo_.resize(static_cast<std::size_t>(n_));
    hi_.resize(static_cast<std::size_t>(n_));
    for (int f = 0; f < n_; ++f) {
      u_[f] = std::max(std::fabs(x0_[f]), scaleOf(f));
      lo_[f] = (status_.scaledLower[f] - x0_[f]) / u_[f];
      hi_[f] = (status_.scaledUpper[f] - x0_[f]) / u_[f];
    }
    const std::vector<double> origin(static_cast<std::size_t>(n_), 0.0);
    g0_.assign(static_cast<std::size_t>(n_), 0.0);
    f0_ = gradientAt(origin, g0_, -1);
    if (!(f0_ < kObjectiveInfinite)) {
      out.failure = JudgeFailure::end;
      restoreEnd();
      return out;
    }
    tolerance_ = kCertifiedDecrease + kCertifiedRelative * std::fabs(f0_);
    best_ = f0_ - tolerance_;
    std::vector<char> active(static_cast<std::size_t>(n_), 0);
    for (int f = 0; f < n_; ++f) active[f] = (lo_[f] >= 0 && g0_[f] >= 0) || (hi_[f] <= 0 && g0_[f] <= 0);
    // The cone's first-order condition and the steps in G, from the equations at the end.
    std::vector<ConeDescent> descents;
    std::vector<FaceTurn> inG;
    if (!judgeInG(ctx_, tolerance_, descents, inG)) fail(JudgeFailure::factorization, -1);
    for (FaceTurn& corner : cornerSteps(ctx_, tolerance_)) inG.push_back(std::move(corner));
    if (failure_ == JudgeFailure::none && !cone(descents, inG)) {
      belowFloors(active);
      face(active);
      if (lower_.empty() && failure_ == JudgeFailure::none) along(inG);
    }
    if (!lower_.empty()) {
      out.verdict = descent_ ? EndVerdict::coneDescent : EndVerdict::lower;
      out.lower = xAt(lower_);
      out.decrease = descent_ ? descentRate_ : f0_ - bestFound_;
      out.parameter = descent_ ? descentParameter_ : theta(lowerParameter_);
    } else if (failure_ != JudgeFailure::none) {
      out.verdict = EndVerdict::notJudged;
      out.failure = failure_;
      out.parameter = failedParameter_;
    } else {
      out.verdict = promise_ <= tolerance_ ? EndVerdict::certified : EndVerdict::uncertified;
      out.decrease = promise_;
      out.parameter = promiseParameter_;
    }
    restoreEnd();
    if (out.verdict == EndVerdict::certified || out.verdict == EndVerdict::uncertified) identify(active, out);
    return out;
  }

 private:
  // Parameters the data do not identify, by the rank of the information at the end in the printed
  // parameters (estimate/information.h): a null direction at the level of rounding, at unit
  // diagonal, whatever statements give the parameters. Those at a bound stand as any end at a bound
  // does, and so does a parameter whose statement holds one there and which has no information
  // beside it (the correlation of a variance at 0): the data do not determine it there (said).
  // A RANDOM block's correlation at its limit counts where a null direction leads back from it into
  // the region: V stays as regular there as the residual keeps it, so the direction is a line of
  // optima that runs into the limit (UC over one row per level and subject, its variance and the
  // residual trading along it). At other bounds the information degenerates with V or the design
  // (an R-side correlation at 1, a root entry bounded as read far from the origin) with no such line.
  void identify(const std::vector<char>& active, EndJudgment& out) {
    InformationRequest request;
    request.includeHeld = false;
    request.rootFormSolution = RootFormSolution::coordinates;
    request.asRead = false;
    request.unitFree = true;
    PrintedInformation info;
    if (qrvPrintedInformation(ctx_, request, &info) != 0) return;
    const std::int64_t n = static_cast<std::int64_t>(info.parms.size());
    // Each row's way back into the region from its bound: +1 from a lower one, -1 from an upper
    // one, 0 off its bounds.
    std::vector<int> inward(static_cast<std::size_t>(n), 0);
    for (std::int64_t a = 0; a < n; ++a) {
      const std::int64_t i = info.parms[a];
      if (i < ctx_->nOptimized && !ctx_->heldFlags[i] && active[freeIndex(i)]) inward[a] = lo_[freeIndex(i)] >= 0 ? 1 : -1;
    }
    std::vector<std::int64_t> kept, withBounds;
    for (std::int64_t a = 0; a < n; ++a) {
      const std::int64_t i = info.parms[a];
      const double diagonal = info.matrix[static_cast<std::size_t>(packedDiag(a))];
      const RandomSpec* r = randomStructureOf(ctx_, i);
      bool besideBound = inZeroRootColumn(i);
      for (std::int64_t b = 0; b < n && r && !(diagonal > 0); ++b)
        besideBound = besideBound || (b != a && inward[b] != 0 && randomStructureOf(ctx_, info.parms[b]) == r);
      if (besideBound) {
        if (inward[a] == 0) undetermined_.push_back(i);
        continue;
      }
      if (inward[a] == 0) kept.push_back(a);
      if (inward[a] == 0 || (r && parameterRole(ctx_, i) == ParmRole::correlation)) withBounds.push_back(a);
    }
    if (withBounds.empty()) return;
    std::vector<char> named(static_cast<std::size_t>(n), 0);
    double least = DBL_MAX;
    if (!markNullDirections(info, kept, inward, named, least)) return;
    if (withBounds.size() > kept.size() && !markNullDirections(info, withBounds, inward, named, least)) return;
    out.undetermined = undetermined_;
    out.nullInformation = least;
    for (std::int64_t a = 0; a < n; ++a)
      if (named[a]) out.flat.push_back(info.parms[a]);
    if (out.flat.empty()) return;
    out.verdict = EndVerdict::notIdentified;
  }

  // Whether parameter i is an entry of a CHOL root (printed as the root's entries) in a column whose
  // diagonal is G's zero: G = L L' does not change with the entries of that column at 0, whatever
  // the data hold.
  bool inZeroRootColumn(std::int64_t i) const {
    std::int64_t local = 0;
    const RandomSpec* r = randomBlockOf(ctx_, i, &local);
    if (!r || r->type != kCovCHOL) return false;
    const std::int64_t first = i - local;
    bool zero = false;
    forEachRootEntry(r->blockOrder, r->band, [&](std::int64_t row, std::int64_t column, std::int64_t at) {
      if (at != local) return;
      forEachRootEntry(r->blockOrder, r->band, [&](std::int64_t a, std::int64_t b, std::int64_t d) {
        if (a == column && b == column)
          zero = std::fabs(ctx_->theta[first + d]) <= kSingularRootFloors * rootDiagonalFloor(ctx_, first + d);
      });
    });
    return zero;
  }

  // The fit's state back at the end as judged (the last evaluation was a trial point): the point
  // whose value is f0_, taken into the region as every point here is (the end's coordinates,
  // gathered again from theta, can lie a rounding outside a bound, where no value is evaluated).
  void restoreEnd() {
    const std::vector<double> x = xAt(std::vector<double>(static_cast<std::size_t>(n_), 0.0));
    std::copy(x.begin(), x.end(), status_.x);
    std::vector<double> g(static_cast<std::size_t>(n_));
    status_.gradient = g.data();
    QrvOptimObj(ctx_, kObjGradient);
    status_.gradient = keptGradient_;
    if (fault_ == FitFault::endValueUnset) ctx_->m2LogLike = kObjectiveRejected;
  }
  // The first failure the judgment met, and the theta index of the parameter it met it along.
  void fail(JudgeFailure what, int free) {
    if (failure_ != JudgeFailure::none) return;
    failure_ = what;
    failedParameter_ = free >= 0 ? theta(free) : -1;
  }
  // The point z in the optimizer's coordinates; z at or beyond a bound is the bound itself, whatever
  // the rounding of x0 + u z: every step is taken into the region here.
  std::vector<double> xAt(const std::vector<double>& z) const {
    std::vector<double> x(static_cast<std::size_t>(n_));
    for (int f = 0; f < n_; ++f)
      x[f] = z[f] <= lo_[f] ? status_.scaledLower[f] : z[f] >= hi_[f] ? status_.scaledUpper[f] : x0_[f] + u_[f] * z[f];
    return x;
  }
  // -2 l_R and its gradient per unit of z at z, a step from the end along free parameter `along`
  // (-1: the end itself); the rejection value where the point has none. A gradient that fails or
  // is not finite where the value is finite is a failure of the judgment, never a slope.
  double gradientAt(const std::vector<double>& z, std::vector<double>& g, int along) {
    const std::vector<double> x = xAt(z);
    std::copy(x.begin(), x.end(), status_.x);
    status_.gradient = g.data();
    const int rc = QrvOptimObj(ctx_, kObjGradient);
    status_.gradient = keptGradient_;
    const double value = ctx_->m2LogLike;
    const bool valued = std::isfinite(value) && !isMissing(value) && value < kM2LogLikeFloor;
    if (rc == 12 && valued) {
      fail(along < 0 ? JudgeFailure::end : JudgeFailure::trialGradient, along);
      return kObjectiveRejected;
    }
    if (rc != 0 || !(status_.objective < kM2LogLikeFloor)) return kObjectiveRejected;
    if (fault_ == FitFault::trialGradientNotFinite && along >= 0) g[along] = std::nan("");
    for (int f = 0; f < n_; ++f) g[f] *= u_[f];
    if (!allFinite(g)) {
      fail(along < 0 ? JudgeFailure::end : JudgeFailure::trialGradient, along);
      return kObjectiveRejected;
    }
    return status_.objective;
  }
  // -2 l_R at z; the rejection value where it fails or stands for a residual variance at its floor.
  double valueAt(const std::vector<double>& z) {
    const std::vector<double> x = xAt(z);
    std::copy(x.begin(), x.end(), status_.x);
    if (QrvOptimObj(ctx_, kObjValue) != 0 || !(status_.objective < kM2LogLikeFloor)) return kObjectiveRejected;
    return status_.objective;
  }
  // The first point lower than the end by more than the tolerance ends the search for one: every
  // caller returns on it.
  void consider(const std::vector<double>& z, int parameter) {
    const double v = valueAt(z);
    if (v < best_) lower_ = z, bestFound_ = v, lowerParameter_ = parameter;
  }
  // A promise of the second derivatives at the end, kept where it is the largest.
  void promise(double decrease, int parameter) {
    if (decrease > promise_) promise_ = decrease, promiseParameter_ = theta(parameter);
  }
  std::int64_t theta(int free) const {
    for (std::int64_t i = 0, f = 0; i < ctx_->nOptimized; ++i) {
      if (ctx_->heldFlags[i]) continue;
      if (f++ == free) return i;
    }
    return -1;
  }
  int freeIndex(std::int64_t index) const {
    int f = 0;
    for (std::int64_t i = 0; i < index; ++i) f += ctx_->heldFlags[i] ? 0 : 1;
    return f;
  }
  // Free parameter f's scale in its coordinate (its binary scale may be its value's, in a run
  // after a failed search, where that lies far below the scale).
  double scaleOf(int f) const {
    const std::int64_t i = theta(f);
    const double scale = parameterScale(ctx_, status_.eigenOrder[f] > 0 ? i - 1 : i);
    return (status_.rootVariance[f] ? std::sqrt(scale) : scale) / status_.binaryScale[f];
  }
  // The size of free parameter f's neighbourhood that differences measure its curvature on, in z:
  // its value's, and no more than its distance to the region's edge, on whose scale -2 l_R bends
  // (at a correlation of 0.99987 the curvature is 5e10, and a step of 1e-4 spans the whole way to
  // the limit). A variance bounded below by its floor: its value, which can lie far below its
  // scale.
  double ownSize(int f) const {
    const double x = x0_[f], lower = status_.scaledLower[f], upper = status_.scaledUpper[f];
    double size = std::max(1.0, std::fabs(x));
    if (lower > 0) {
      if (x > lower) size = x;
    } else if (const double room = std::min(x - lower, upper - x); room > 0) {
      size = std::min(size, room);
    }
    return size / u_[f];
  }
  // z of the point theta (the fit's own theta is left as it is).
  std::vector<double> zOf(const std::vector<double>& point) {
    std::vector<double> kept(ctx_->theta, ctx_->theta + ctx_->nCovParms), x(static_cast<std::size_t>(n_)),
        z(static_cast<std::size_t>(n_));
    std::copy(point.begin(), point.end(), ctx_->theta);
    gather(ctx_, x.data());
    std::copy(kept.begin(), kept.end(), ctx_->theta);
    for (int f = 0; f < n_; ++f) z[f] = (x[f] - x0_[f]) / u_[f];
    return z;
  }
  // The first-order condition on the cone (root_faces.h judgeInG), most negative first. Where
  // -2 l_R falls into the cone faster than the tolerance per unit of the block's scale, the
  // curvature along G~ + t u u' is measured by one value, at the step where the first-order fall
  // is kConeProbe (at most kConeStep); where the least of the quadratic it gives lies farther
  // off the face than the end does (an end inside, near its optimum there, has it near t = 0; a
  // block whose root cannot go below its floors, not before that floor), the end is not an
  // optimum, however little the fall along this one ray: the fit goes on from that least, on the
  // face of one rank more with every other parameter free, but no nearer the face than a root
  // diagonal of kRestartRoot of the block's scale (G~'s new eigenvalue its square), as a start on a
  // face does: nearer, the root's coordinates leave the optimizer so flat a valley that each run
  // from there gains a few 1e-5 (a 4-column UN of rank 2 crept so 0.147 above its optimum of rank
  // 3, which a start a tenth off the face reaches). True where the end is not an optimum or the
  // condition could not be read.
  // Otherwise, an end inside along u whose quadratic promises more than the tolerance has its least
  // tried first among the `steps` in G.
  bool cone(const std::vector<ConeDescent>& descents, std::vector<FaceTurn>& steps) {
    std::vector<FaceTurn> inside;
    for (const ConeDescent& d : descents) {
      if (!(d.rate > tolerance_)) break;
      std::int64_t lean = 0;
      for (std::int64_t j = 1; j < d.n; ++j)
        if (std::fabs(d.u[j]) > std::fabs(d.u[lean])) lean = j;
      const int diagonal = freeIndex(d.base + packedDiag(lean));
      // The probe moves towards the least while it lies beyond a few times it (a ray along which
      // -2 l_R rises ever more steeply bends least near the face) and the least is worth it.
      double h = std::min(kConeStep, kConeProbe / d.rate), fh = kObjectiveRejected, t = h;
      std::vector<double> zh;
      for (int probe = 0; probe < kConeProbes; ++probe) {
        for (int k = 0; k < kSearchHalvings; ++k, h *= 0.5)
          if ((fh = valueAt(zh = zOf(alongDescent(d, h)))) < kObjectiveInfinite) break;
        if (!(fh < kObjectiveInfinite)) {
          fail(JudgeFailure::trialValue, diagonal);
          return true;
        }
        const double curvature = 2 * (fh - f0_ + d.rate * h) / (h * h);
        t = curvature > d.rate / h ? d.rate / curvature : h;
        if (2 * kConeProbeReach * t >= h || !(0.5 * d.rate * t > tolerance_)) break;
        h = kConeProbeReach * t;
      }
      if (!(t > std::max(d.nearness, d.floor))) {
        // An end inside along u: the least of the quadratic is one more step in G, tried first,
        // where it promises more than the tolerance.
        if (0.5 * d.rate * t > tolerance_)
          inside.push_back(FaceTurn{d.base + packedDiag(lean), d.base + packedDiag(lean), 1.0, -1, false, alongDescent(d, t)});
        continue;
      }
      lower_ = zOf(alongDescent(d, std::max(t, kRestartRoot * kRestartRoot)));
      descent_ = true;
      descentRate_ = d.rate;
      descentParameter_ = theta(diagonal);
      return true;
    }
    steps.insert(steps.begin(), std::make_move_iterator(inside.begin()), std::make_move_iterator(inside.end()));
    return false;
  }
  // The points of steps in G in their order (each taken into the region), up to the first lower
  // than the end by more than the tolerance.
  void along(const std::vector<FaceTurn>& steps) {
    for (const FaceTurn& step : steps) {
      consider(zOf(step.theta), freeIndex(step.entry));
      if (!lower_.empty()) return;
    }
  }
  // The largest step along d from the end that stays in the region (d zero where it may not move).
  double stepToBounds(const std::vector<double>& d) const {
    double t = DBL_MAX;
    for (int f = 0; f < n_; ++f) {
      if (d[f] > 0) t = std::min(t, hi_[f] / d[f]);
      if (d[f] < 0) t = std::min(t, lo_[f] / d[f]);
    }
    return t;
  }
  // A CSH or UCH variance, or a root diagonal of UN or CHOL, at a floor above 0 where the root
  // form cannot take it to 0 (beside a REPEATED side): near 0, -2 l_R changes as the root, so
  // between the floor and 0 it may fall by up to about the root's slope times the root at the
  // floor (twice the variance's slope times the floor), at points the equations cannot take.
  void belowFloors(const std::vector<char>& active) {
    for (int f = 0; f < n_; ++f) {
      if (!active[f] || !(status_.scaledLower[f] > 0) || !(g0_[f] > 0)) continue;
      const std::int64_t i = theta(f);
      const bool shape = isCshVariance(ctx_, i);
      if (!shape && parameterRole(ctx_, i) != ParmRole::rootDiagonal) continue;
      if (ctx_->lowerB && i < ctx_->nLowerB && !isMissing(ctx_->lowerB[i])) continue;  // LOWERB='s, not a floor
      // The way to 0 is x0 / u of z.
      promise((shape && !status_.rootVariance[f] ? 2 : 1) * (x0_[f] / u_[f]) * g0_[f], f);
    }
  }
  // Halving steps along d from min(1, the region's edge) while the model still promises more than
  // the tolerance there (slope g'd, curvature d'Hd), the lowest point kept. True where a point
  // lower by more than the tolerance was found.
  bool search(const std::vector<double>& d, double slope, double curvature, int parameter) {
    double t = std::min(1.0, stepToBounds(d));
    if (!(t > 0)) return false;
    std::vector<double> z(static_cast<std::size_t>(n_));
    for (int k = 0; k < kSearchHalvings && -(t * slope + 0.5 * t * t * curvature) > tolerance_; ++k, t *= 0.5) {
      for (int f = 0; f < n_; ++f) z[f] = t * d[f];
      consider(z, parameter);
      if (!lower_.empty()) return true;
    }
    return false;
  }
  // The run's second derivatives at the end on the free face, per unit of z; empty where the run
  // measured none there.
  std::vector<double> runModel(const std::vector<int>& free) const {
    const OptimRunRecord* run = ctx_->nlBridge.run;
    const int m = static_cast<int>(free.size());
    if (!run || !run->measuredHessian || run->objective != f0_) return {};
    std::vector<double> h(static_cast<std::size_t>(m * m));
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) h[a * m + b] = run->measuredHessian[free[a] * n_ + free[b]] * u_[free[a]] * u_[free[b]];
    return h;
  }
  // Second derivatives on the free face, differenced from the gradient; the Newton step's promise,
  // or a direction of negative curvature, and a search along it where it is not negligible.
  void face(const std::vector<char>& active) {
    std::vector<int> free;
    for (int f = 0; f < n_; ++f)
      if (!active[f]) free.push_back(f);
    const int m = static_cast<int>(free.size());
    if (m == 0) return;
    // The run's own second derivatives at its end, where they promise no more than the tolerance
    // and no gradient on the face could give more than it on any plausible curvature, nor a
    // variance's on its way to its 0 (a valley along which -2 l_R falls nearly linearly to it,
    // where a VC intercept beside a slope on x = 1e7 + days has its optimum).
    // The least plausible curvature holds per unit of a parameter's scale near an optimum; far from
    // one (a start at 1e200) the run's own curvature per unit of the parameter's own size, which
    // then underflows in its working coordinates, says the run's model is no model there.
    const std::vector<double> hRun = runModel(free);
    bool plausible = true;
    for (int a = 0; a < m && plausible; ++a) {
      const int f = free[a];
      const bool variance = parameterRole(ctx_, theta(f)) == ParmRole::variance;
      const double g = g0_[f] * scaleOf(f) / u_[f];  // per unit of its scale
      plausible = g * g <= 2 * leastCurvature(f) * tolerance_ && (hRun.empty() || hRun[a * m + a] >= kLeastCurvature) &&
                  !(variance && (hRun.empty() ? edgeFall(g0_, f) : profileFall(hRun, g0_, free, a)) > tolerance_);
    }
    if (const double measured = status_.measuredPromise; measured >= 0 && measured <= tolerance_ && plausible) {
      promise(measured, free[0]);
      return;
    }
    std::vector<double> h(static_cast<std::size_t>(m * m)), g(static_cast<std::size_t>(n_));
    bool refuted = false;
    for (int b = 0; b < m; ++b) {
      const int f = free[b];
      // Forward, or backward where forward leaves the region or is rejected.
      double step = kDifferenceStep * ownSize(f);
      std::vector<double> z(static_cast<std::size_t>(n_), 0.0);
      double f1 = kObjectiveRejected;
      for (const double sign : {1.0, -1.0}) {
        z[f] = sign * step;
        if (z[f] < lo_[f] || z[f] > hi_[f]) continue;
        if ((f1 = gradientAt(z, g, f)) < kObjectiveInfinite) {
          step *= sign;
          break;
        }
        if (failure_ != JudgeFailure::none) return;
      }
      if (!(f1 < kObjectiveInfinite)) {
        fail(JudgeFailure::trialValue, f);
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
    if (refuted) {
      // A lower point along the gradient's own reading is a point all the same, found at the cost
      // of a few values where the model from values costs m^2 / 2 of them (an end far from
      // stationary, beside a nearly singular REPEATED UN of 9 times: 1,300 evaluations a round).
      // What it promises does not stand.
      const double promised = promise_;
      const std::int64_t promisedParameter = promiseParameter_;
      const JudgeFailure failure = failure_;
      const std::int64_t failedParameter = failedParameter_;
      if (readings(h, g0_, free)) return;
      promise_ = promised, promiseParameter_ = promisedParameter, failure_ = failure, failedParameter_ = failedParameter;
    }
    if (refuted && valueModel(free, gv, hv)) {
      if (!readings(hv, gv, free)) toEdges(hv, gv, free);
      return;
    }
    if (!readings(h, g0_, free)) toEdges(h, g0_, free);
  }

  // The way from the end to the bound free parameter f's slope g points to, in z, where that bound
  // lies within the parameter's own size (a variance's 0, not a bound of UPPERB= far off); 0 where
  // none does.
  double edgeDistance(double g, int f) const {
    const double distance = g > 0 ? -lo_[f] : hi_[f];
    return distance <= 1 ? distance : 0.0;
  }
  // The fall of -2 l_R at slope g along free parameter f to that bound.
  double edgeFall(const std::vector<double>& g, int f) const { return std::fabs(g[f]) * edgeDistance(g[f], f); }
  // The same on the model g, h (h over `free`) with the other parameters at their conditional
  // minimum: the least of s t + c t^2 / 2 on the way there, s and c the model's slope and
  // curvature of free[a] given the others (c = 1 / (h^-1)_aa). Where h is not positive definite,
  // edgeFall.
  double profileFall(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free, int a) const {
    const int m = static_cast<int>(free.size()), f = free[a];
    std::vector<double> column(static_cast<std::size_t>(m), 0.0);
    column[a] = 1.0;
    if (!choleskySolve(h, column, m) || !(column[a] > 0)) return edgeFall(g, f);
    double slope = 0;
    for (int b = 0; b < m; ++b) slope += column[b] * g[free[b]];
    slope /= column[a];
    const double curvature = 1.0 / column[a], distance = edgeDistance(slope, f);
    const double t = std::min(distance, std::fabs(slope) / curvature);
    return std::fabs(slope) * t - 0.5 * curvature * t * t;
  }

  // A parameter whose gradient points to a bound that lies more than the tolerance away at that
  // slope (edgeFall): the point with it at the bound and the others where the model h, g puts
  // their minimum given it. Along a valley whose floor falls nearly linearly to that bound (v0 +
  // m^2 v1 about constant for a VC intercept beside a slope on x = 1e7 + days), the curvature
  // across it hides the fall from the reading's Newton step, whose least curvature is floored; the
  // step to the edge follows the valley. True where such a point lies lower by more than the
  // tolerance.
  bool toEdges(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free) {
    const int m = static_cast<int>(free.size());
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      if (!(edgeFall(g, f) > tolerance_)) continue;
      const double edge = g[f] > 0 ? lo_[f] : hi_[f];
      std::vector<double> c, r;
      for (int b = 0; b < m; ++b) {
        if (b == a) continue;
        r.push_back(-(g[free[b]] + h[b * m + a] * edge));
        for (int k = 0; k < m; ++k)
          if (k != a) c.push_back(h[b * m + k]);
      }
      if (!r.empty() && !choleskySolve(c, r, m - 1)) continue;
      std::vector<double> z(static_cast<std::size_t>(n_), 0.0);
      z[f] = edge;
      for (int b = 0, k = 0; b < m; ++b)
        if (b != a) z[free[b]] = r[k++];
      consider(z, f);
      if (!lower_.empty()) return true;
    }
    return false;
  }

  // The second derivatives are read scaled to unit diagonal: a parameter whose curvature is orders
  // of magnitude beyond the others' (a variance beside a tiny one in a CSH block, where -2 l_R
  // bends as the root of it) would otherwise set the floor of every curvature and flatten the
  // other Newton steps to nothing; so each parameter is compared with itself. The reading of h on
  // gradient g: its promise, and a search along its step where that exceeds the tolerance. True
  // where a lower point was found.
  bool readings(const std::vector<double>& h, const std::vector<double>& g, const std::vector<int>& free) {
    const int m = static_cast<int>(free.size());
    std::vector<double> scaled(static_cast<std::size_t>(m));
    for (int a = 0; a < m; ++a)
      if (const double c = std::fabs(h[a * m + a]); c > 0 && std::isfinite(c)) scaled[a] = std::sqrt(c);
      else scaled[a] = 1.0;
    std::vector<double> step(static_cast<std::size_t>(m), 0.0), d(static_cast<std::size_t>(n_), 0.0);
    double decrease = 0, slope = 0, curvature = 0;
    int leading = free[0];
    switch (model(h, g, scaled, free, step, &decrease, &slope, &curvature, &leading)) {
      case Reading::failed:
        fail(JudgeFailure::factorization, -1);
        return false;
      case Reading::lower:
        return true;
      case Reading::model:
        break;
    }
    if (!std::isfinite(decrease)) {
      fail(JudgeFailure::factorization, -1);
      return false;
    }
    double most = 0;
    for (int a = 0; a < m; ++a) {
      d[free[a]] = step[a];
      if (std::fabs(step[a] * g[free[a]]) > most) most = std::fabs(step[a] * g[free[a]]), leading = free[a];
    }
    promise(decrease, leading);
    return decrease > tolerance_ && search(d, slope, curvature, leading);
  }

  // Slopes and second derivatives of -2 l_R on the face from values, in steps large enough to
  // stand above the objective's rounding (one-sided at a bound); false where a value is rejected
  // or a curvature is clearly negative. The curvatures stay as measured: the reading raises them
  // to rounding's in its own units.
  bool valueModel(const std::vector<int>& free, std::vector<double>& g, std::vector<double>& h) {
    const int m = static_cast<int>(free.size());
    std::vector<double> step(static_cast<std::size_t>(m)), fStep(static_cast<std::size_t>(m));
    h.assign(static_cast<std::size_t>(m * m), 0.0);
    for (int a = 0; a < m; ++a) {
      const int f = free[a];
      const double size = kSlopeStep * ownSize(f);
      // Central where both sides lie in the region; else two steps to the side that does.
      const double up = std::min(size, hi_[f]), down = std::min(size, -lo_[f]);
      const bool central = up >= size && down >= size;
      const double t = central ? size : up >= down ? std::min(size, 0.5 * up) : -std::min(size, 0.5 * down);
      if (!(std::fabs(t) > 0)) return false;
      std::vector<double> z(static_cast<std::size_t>(n_), 0.0);
      z[f] = t;
      const double f1 = valueAt(z);
      z[f] = central ? -t : 2 * t;
      const double f2 = valueAt(z);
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
        std::vector<double> z(static_cast<std::size_t>(n_), 0.0);
        z[free[a]] = step[a];
        z[free[b]] = step[b];
        const double fab = valueAt(z);
        if (!(fab < kObjectiveInfinite)) return false;
        h[a * m + b] = h[b * m + a] = (fab - fStep[a] - fStep[b] + f0_) / (step[a] * step[b]);
      }
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(packedSize(m))), w;
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b];
    }
    return eigen(packed, m, w, nullptr) && !(w[m - 1] < -kClearlyNegative * largest);
  }

  enum class Reading { failed, lower, model };
  // One reading of the face's second derivatives h (m x m over `free`) on gradient g, in units s
  // (the Hessian taken as diag(s)^-1 h diag(s)^-1): a clearly negative curvature is searched along
  // (`lower` where that found a lower point); otherwise the model's minimum within the region, on
  // the second derivatives with each curvature at least rounding's: Newton steps on the face, each
  // to the first bound it meets, which then holds. Its step, promise, slope and curvature.
  Reading model(std::vector<double> h, const std::vector<double>& g, const std::vector<double>& s,
                const std::vector<int>& free, std::vector<double>& step, double* decrease, double* slope,
                double* curvature, int* leading) {
    const int m = static_cast<int>(free.size());
    double largest = 0;
    std::vector<double> packed(static_cast<std::size_t>(packedSize(m))), w, v;
    for (int a = 0, k = 0; a < m; ++a) {
      largest = std::max(largest, std::fabs(h[a * m + a]) / (s[a] * s[a]));
      for (int b = 0; b <= a; ++b) packed[k++] = h[a * m + b] / (s[a] * s[b]);
    }
    if (!eigen(packed, m, w, &v)) return Reading::failed;
    // Eigenvalues descending: the last is the least.
    const double* least = v.data() + static_cast<std::size_t>((m - 1) * m);
    std::vector<double> d(static_cast<std::size_t>(n_), 0.0);
    // A clearly negative curvature: downhill along it. Where that is not lower, the curvature was
    // the differencing's.
    if (w[m - 1] < -kClearlyNegative * largest) {
      double sd = 0, big = 0;
      for (int a = 0; a < m; ++a) d[free[a]] = least[a] / s[a], sd += d[free[a]] * g[free[a]];
      for (int a = 0; a < m; ++a)
        if (std::fabs(least[a]) > big) big = std::fabs(least[a]), *leading = free[a];
      if (sd > 0) {
        for (double& e : d) e = -e;
        sd = -sd;
      }
      if (search(d, sd, w[m - 1], *leading)) return Reading::lower;
    }
    const double shift = std::max(0.0, kClearlyNegative * largest - w[m - 1]);
    for (int a = 0; a < m; ++a) h[a * m + a] += shift * s[a] * s[a];
    std::fill(step.begin(), step.end(), 0.0);
    std::vector<char> held(static_cast<std::size_t>(m), 0);
    for (int round = 0; round <= m; ++round) {
      std::vector<int> open;
      for (int a = 0; a < m; ++a)
        if (!held[a]) open.push_back(a);
      const int k = static_cast<int>(open.size());
      if (k == 0) break;
      // Newton's step on the face's free part from `step`: H_oo p = -(g + H step)_o.
      std::vector<double> c(static_cast<std::size_t>(k * k)), p(static_cast<std::size_t>(k));
      for (int a = 0; a < k; ++a) {
        double r = g[free[open[a]]];
        for (int b = 0; b < m; ++b) r += h[open[a] * m + b] * step[b];
        p[a] = -r;
        for (int b = 0; b < k; ++b) c[a * k + b] = h[open[a] * m + open[b]];
      }
      // The shift leaves h positive definite: a factorization that fails there has no promise.
      if (!choleskySolve(c, p, k) || fault_ == FitFault::newtonFactorization) return Reading::failed;
      double t = 1;
      int blocking = -1;
      for (int a = 0; a < k; ++a) {
        const int f = free[open[a]];
        const double at = step[open[a]];
        if (p[a] > 0 && at + p[a] > hi_[f]) {
          const double ta = (hi_[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        } else if (p[a] < 0 && at + p[a] < lo_[f]) {
          const double ta = (lo_[f] - at) / p[a];
          if (ta < t) t = ta, blocking = a;
        }
      }
      for (int a = 0; a < k; ++a) step[open[a]] += std::max(t, 0.0) * p[a];
      if (blocking < 0) break;
      held[open[blocking]] = 1;
    }
    *slope = 0, *curvature = 0;
    for (int a = 0; a < m; ++a) {
      *slope += g[free[a]] * step[a];
      for (int b = 0; b < m; ++b) *curvature += step[a] * h[a * m + b] * step[b];
    }
    *decrease = -(*slope + 0.5 * *curvature);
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
    const double v = std::max(x0_[f], 0.0) / scaleOf(f);
    return kLeastCurvature * std::max(1.0, levels / ((1 + v) * (1 + v)));
  }

  QrvContext* ctx_;
  OptimStatus& status_;
  int n_;
  double* keptGradient_;
  FitFault fault_;
  int unwinding_ = std::uncaught_exceptions();
  // The end in the optimizer's coordinates, each free parameter's own size there, and the region's
  // bounds in z.
  std::vector<double> x0_, u_, lo_, hi_;
  std::vector<double> g0_, lower_;  // the gradient per unit of z; the lowest point found (z)
  double f0_ = 0, tolerance_ = 0, best_ = 0, bestFound_ = 0;
  int lowerParameter_ = -1;
  // What the second derivatives promise at most (and the theta index that gives it), and whether
  // a value or derivative near the end was not finite.
  double promise_ = 0;
  std::int64_t promiseParameter_ = -1;
  JudgeFailure failure_ = JudgeFailure::none;
  std::int64_t failedParameter_ = -1;
  // A descent into the cone that the fit goes on from (`lower_` its start): its rate and the theta
  // index of the block's diagonal it leans on most.
  bool descent_ = false;
  double descentRate_ = 0;
  std::int64_t descentParameter_ = -1;
  std::vector<std::int64_t> undetermined_;
};

}  // namespace

EndJudgment judgeEnd(QrvContext* ctx) {
  EndJudge judge(ctx);
  return judge.judge();
}

}  // namespace qrv
