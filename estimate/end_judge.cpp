// The judgment of a fit's end. An end is certified only where -2 l_R can fall by no more than
// kCertifiedDecrease (and kCertifiedRelative of itself, its rounding) from there within the region.
// The judgment takes the analytic gradient at the end; a parameter at a bound counts only where its
// gradient points out of the region. On the other parameters, the free face, second derivatives
// are differenced from the gradient: a clearly negative curvature, or a Newton step that promises
// more than the tolerance, is followed by a search along it. Unstructured blocks are judged in G as
// well (root_faces.h), in each block's own scale: first the cone's first-order condition on G's
// null space, which no end that fails it passes, then steps onto its face and along G's range,
// tried also where the face's second derivatives found a lower point. A point found lower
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
#include "mme/root_form.h"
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

// A way out of the region that a direction of the information's null space must not take, read in
// the rows of the rank test at unit diagonal: a linear form in the printed parameters that may not
// fall (a parameter at its bound; a CS block's other eigenvalue v + n c at its floor), or, over a UN
// block whose G is singular, W' dG W on G's null vectors W, which must stay positive semidefinite.
struct NullBound {
  std::int64_t order = 1;                  // 1: a linear form; r: an r x r block
  std::vector<std::int64_t> rows;          // the rows of the test it reads
  std::vector<std::vector<double>> forms;  // per row: its coefficient, or its r x r block by rows
};

// The value of bound b along d (at unit diagonal, `scale` each row's root of its diagonal): the
// least eigenvalue of its block (its form itself for order 1), and the size below which that is
// the rounding of the direction's components under kNullPart of its largest.
struct BoundReading {
  double value = 0, tolerance = 0;
};
BoundReading readBound(const NullBound& b, const std::vector<double>& d, const std::vector<double>& scale) {
  double largest = 0;
  for (const double x : d) largest = std::max(largest, std::fabs(x));
  const std::int64_t r = b.order;
  std::vector<double> m(static_cast<std::size_t>(r * r), 0.0);
  double size = 0;
  for (std::size_t t = 0; t < b.rows.size(); ++t) {
    const double s = scale[static_cast<std::size_t>(b.rows[t])] > 0 ? scale[static_cast<std::size_t>(b.rows[t])] : 1.0;
    const double along = d[static_cast<std::size_t>(b.rows[t])] / s;
    double form = 0;
    for (std::int64_t k = 0; k < r * r; ++k) {
      m[static_cast<std::size_t>(k)] += along * b.forms[t][static_cast<std::size_t>(k)];
      form = std::max(form, std::fabs(b.forms[t][static_cast<std::size_t>(k)]));
    }
    size += form / s;
  }
  BoundReading out;
  out.tolerance = kNullPart * largest * size;
  if (r == 1) {
    out.value = m[0];
    return out;
  }
  std::vector<double> packed(static_cast<std::size_t>(packedSize(r))), w;
  for (std::int64_t i = 0; i < r; ++i)
    for (std::int64_t j = 0; j <= i; ++j) packed[static_cast<std::size_t>(packedRow(i) + j)] = m[static_cast<std::size_t>(i * r + j)];
  out.value = eigen(packed, static_cast<int>(r), w, nullptr) ? w[static_cast<std::size_t>(r - 1)] : -DBL_MAX;
  return out;
}

// Whether d leads from every bound it moves into the region.
bool intoRegion(const std::vector<double>& d, const std::vector<NullBound>& bounds, const std::vector<double>& scale) {
  return std::all_of(bounds.begin(), bounds.end(), [&](const NullBound& b) {
    const BoundReading reading = readBound(b, d, scale);
    return reading.value >= -reading.tolerance;
  });
}

// Whether d (or -d, which then replaces it) leads from every bound it moves into the region.
bool leadsIn(std::vector<double>& d, const std::vector<NullBound>& bounds, const std::vector<double>& scale) {
  if (intoRegion(d, bounds, scale)) return true;
  for (double& x : d) x = -x;
  return intoRegion(d, bounds, scale);
}

// The directions of the null space spanned by the columns `null` of `vectors` (m rows) that lead
// into the region from every bound they move: a line of optima runs along each. A null space of
// one direction is that direction or none. In a larger one the directions that do form a cone,
// whose edges lie where all but one of the bounds' forms (a block's by its diagonal) vanish
// together: each such edge is tried, as are the directions that move no bound and the null
// space's own basis. None found: every null direction leaves the region, the end is a corner that
// the bounds make unique.
std::vector<std::vector<double>> linesOfOptima(const std::vector<double>& vectors, std::int64_t m,
                                               const std::vector<std::int64_t>& null, const std::vector<NullBound>& bounds,
                                               const std::vector<double>& scale) {
  const std::int64_t k = static_cast<std::int64_t>(null.size());
  std::vector<std::vector<double>> out;
  const auto direction = [&](const std::vector<double>& c) {
    std::vector<double> d(static_cast<std::size_t>(m), 0.0);
    for (std::int64_t i = 0; i < k; ++i)
      for (std::int64_t a = 0; a < m; ++a) d[static_cast<std::size_t>(a)] += c[static_cast<std::size_t>(i)] * vectors[static_cast<std::size_t>(null[i] * m + a)];
    return d;
  };
  const auto tryDirection = [&](const std::vector<double>& c) {
    std::vector<double> d = direction(c);
    if (leadsIn(d, bounds, scale)) out.push_back(std::move(d));
  };
  for (std::int64_t i = 0; i < k; ++i) {
    std::vector<double> c(static_cast<std::size_t>(k), 0.0);
    c[static_cast<std::size_t>(i)] = 1.0;
    tryDirection(c);
  }
  if (k < 2) return out;
  // The bounds' forms on the null space's coordinates, each of unit length; a form that no null
  // direction moves beyond rounding constrains none.
  std::vector<std::vector<double>> forms;
  for (const NullBound& b : bounds)
    for (std::int64_t p = 0; p < b.order; ++p) {
      std::vector<double> a(static_cast<std::size_t>(k), 0.0);
      double size = 0;
      for (std::size_t t = 0; t < b.rows.size(); ++t) {
        const double s = scale[static_cast<std::size_t>(b.rows[t])] > 0 ? scale[static_cast<std::size_t>(b.rows[t])] : 1.0;
        const double form = b.forms[t][static_cast<std::size_t>(p * b.order + p)] / s;
        size += std::fabs(form);
        for (std::int64_t i = 0; i < k; ++i) a[static_cast<std::size_t>(i)] += form * vectors[static_cast<std::size_t>(null[i] * m + b.rows[t])];
      }
      double length = 0;
      for (const double x : a) length += x * x;
      length = std::sqrt(length);
      if (!(length > kNullPart * size)) continue;
      for (double& x : a) x /= length;
      forms.push_back(std::move(a));
    }
  // The directions where the forms of `chosen` vanish: the eigenvectors of sum a a' at eigenvalues
  // within rounding of 0, where they span exactly `want` dimensions (any where `want` is 0).
  const auto vanishing = [&](const std::vector<std::size_t>& chosen, std::int64_t want) {
    std::vector<double> packed(static_cast<std::size_t>(packedSize(k)), 0.0), w, z;
    for (const std::size_t f : chosen)
      for (std::int64_t i = 0; i < k; ++i)
        for (std::int64_t j = 0; j <= i; ++j) packed[static_cast<std::size_t>(packedRow(i) + j)] += forms[f][static_cast<std::size_t>(i)] * forms[f][static_cast<std::size_t>(j)];
    std::vector<std::vector<double>> found;
    if (!eigen(packed, static_cast<int>(k), w, &z)) return found;
    const double level = kNullPart * kNullPart * std::max(1.0, w[0]);
    std::int64_t zero = 0;
    while (zero < k && w[static_cast<std::size_t>(k - 1 - zero)] <= level) ++zero;
    if (want > 0 && zero != want) return found;
    for (std::int64_t q = k - zero; q < k; ++q) found.emplace_back(z.begin() + q * k, z.begin() + (q + 1) * k);
    return found;
  };
  std::vector<std::size_t> all(forms.size());
  for (std::size_t f = 0; f < forms.size(); ++f) all[f] = f;
  for (const std::vector<double>& c : vanishing(all, 0)) tryDirection(c);
  // Each choice of k - 1 forms, while they are few enough to go through.
  const std::size_t choose = static_cast<std::size_t>(k - 1);
  if (forms.size() < choose) return out;
  double choices = 1;
  for (std::size_t i = 0; i < choose; ++i) choices = choices * static_cast<double>(forms.size() - i) / static_cast<double>(i + 1);
  if (choices > kNullEdges) return out;
  std::vector<std::size_t> chosen(choose);
  for (std::size_t i = 0; i < choose; ++i) chosen[i] = i;
  for (;;) {
    for (const std::vector<double>& c : vanishing(chosen, 1)) tryDirection(c);
    std::size_t i = choose;
    while (i > 0 && chosen[i - 1] == forms.size() - choose + i - 1) --i;
    if (i == 0) break;
    ++chosen[i - 1];
    for (std::size_t j = i; j < choose; ++j) chosen[j] = chosen[j - 1] + 1;
  }
  return out;
}

class EndJudge {
 public:
  explicit EndJudge(QrvContext* ctx, bool probe = false)
      : probe_(probe),
        ctx_(ctx), status_(*ctx->optimStatus), n_(status_.freeCount), keptGradient_(status_.gradient), fault_(fitFault()) {}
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
      if (failure_ == JudgeFailure::none) along(inG);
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
    if ((out.verdict == EndVerdict::certified || out.verdict == EndVerdict::uncertified) && !probe_) identify(out);
    return out;
  }

 private:
  // Parameters the data do not identify, by the rank of the information at the end in the printed
  // parameters (estimate/information.h): a null direction at the level of its rounding, at unit
  // diagonal, whatever statements give the parameters. Parameters at a bound stay in it: a null
  // direction that leads into the region from every bound it moves (or whose negative does) is a
  // line of optima, the split along it arbitrary; one that leaves the region both ways (both copies
  // of one variance at 0) is a corner the bounds make unique. A parameter whose statement holds
  // another at a bound where it has nothing left to act on (the correlation of a variance of 0) is
  // left out: the data do not determine it there (said). Held parameters are not estimated.
  void identify(EndJudgment& out) {
    if (identifiedOnTheFace()) return;
    const InformationRequest request = informationRequest();
    PrintedInformation info;
    if (qrvPrintedInformation(ctx_, request, &info) != 0) return;
    const std::int64_t n = static_cast<std::int64_t>(info.parms.size());
    std::vector<std::int64_t> rowOf(static_cast<std::size_t>(ctx_->nCovParms), -1);
    for (std::int64_t a = 0; a < n; ++a) rowOf[static_cast<std::size_t>(info.parms[a])] = a;
    const auto held = [&](std::int64_t i) { return i < ctx_->nOptimized && ctx_->heldFlags[i]; };
    std::vector<int> side(static_cast<std::size_t>(n), 0);
    std::vector<char> tested(static_cast<std::size_t>(n), 0);
    for (std::int64_t a = 0; a < n; ++a) {
      tested[a] = !held(info.parms[a]);
      side[a] = tested[a] ? boundSide(info.parms[a]) : 0;
    }
    // An R-side correlation at its limit leaves R singular: the information degenerates there
    // with R (a REPEATED AR(1) at 1 beside an intercept sees sigma^2 (1 - rho) alone, to first
    // order), with no line of optima beyond the limit's neighbourhood. It is judged as any
    // parameter at a bound.
    for (std::int64_t a = 0; a < n; ++a)
      if (side[a] != 0 && randomStructureOf(ctx_, info.parms[a]) == nullptr && parameterRole(ctx_, info.parms[a]) == ParmRole::correlation)
        tested[a] = 0;
    undetermined(info, rowOf, side, tested);
    std::vector<std::int64_t> rows, place(static_cast<std::size_t>(n), -1);
    for (std::int64_t a = 0; a < n; ++a)
      if (tested[a]) place[a] = static_cast<std::int64_t>(rows.size()), rows.push_back(a);
    const std::int64_t m = static_cast<std::int64_t>(rows.size());
    out.undetermined = undetermined_;
    if (m == 0) return;
    NullReading reading = readNull(info, rows);
    // R^-1 of an R-side variance near 0 dwarfs the information: it is read again with those
    // variances lifted to kRestartRoot^2 of their scale, where a dependence among the derivatives of
    // V stands as it does at the end (the residual and the other parameters' derivatives do not
    // change with them).
    if (!reading.judged && reading.failed == 0) {
      std::vector<std::int64_t> lifted;
      for (const std::int64_t a : rows) {
        const std::int64_t i = info.parms[a];
        const ParmRole role = parameterRole(ctx_, i);
        if (i < ctx_->nOptimized && randomStructureOf(ctx_, i) == nullptr &&
            (role == ParmRole::repeatedVariance || role == ParmRole::residual) &&
            ctx_->theta[i] < kRestartRoot * kRestartRoot * parameterScale(ctx_, i))
          lifted.push_back(i);
      }
      PrintedInformation again;
      if (!lifted.empty() && informationLifted(lifted, request, again)) reading = readNull(again, rows);
    }
    if (reading.failed != 0) return;
    if (!reading.judged) {
      out.informationNotJudged = true;
      out.nullInformation = reading.value;
      out.informationRounding = reading.rounding;
      return;
    }
    const std::vector<std::int64_t>& null = reading.null;
    const ScaledEigen& e = reading.eigen;
    const double least = reading.value;
    if (null.empty()) return;
    const std::vector<NullBound> edges = bounds(info, rowOf, side, place);
    std::vector<std::vector<double>> lines = linesOfOptima(e.vectors, m, null, edges, e.scale);
    if (followLines(lines, info, reading.units, rows, e.scale, edges, out) || lines.empty()) return;
    std::vector<char> named(static_cast<std::size_t>(m), 0);
    for (const std::vector<double>& d : lines) {
      double largest = 0;
      for (const double x : d) largest = std::max(largest, std::fabs(x));
      for (std::int64_t a = 0; a < m; ++a)
        if (std::fabs(d[static_cast<std::size_t>(a)]) >= kNullPart * largest) named[a] = 1;
    }
    // A verdict only at an end that passed the judgment: an uncertified one is gone on from where
    // a line leads to a lower point, or stays uncertified.
    if (out.verdict != EndVerdict::certified) return;
    for (std::int64_t a = 0; a < m; ++a)
      if (named[a]) out.flat.push_back(info.parms[rows[a]]);
    if (out.flat.empty()) return;
    out.nullInformation = least;
    out.verdict = EndVerdict::notIdentified;
  }

  // Whether the end's own second derivatives show every parameter identified, so that the
  // information need not be formed: every parameter free and held by no bound, each at least
  // kIdentifiedRoom of its own size from the region's edges (a root diagonal from G's zero, a
  // correlation from its limit: the coordinates then move V at full rank, and a dependence among
  // V's derivatives, the profiled residual's included, is a null direction of the second
  // derivatives), each curvature at least the least plausible per unit of its scale, and the
  // least eigenvalue of the face's second derivatives at unit diagonal kIdentifiedCurvature or
  // more, beyond what differencing can err by (a curvature that far below the largest is read as
  // negative). The information's null directions lie at its rounding, 1e-10 at the most. Where
  // the screen cannot decide, the information decides.
  bool identifiedOnTheFace() const {
    if (faceModel_.empty() || static_cast<int>(faceModel_.size()) != n_ * n_ || n_ == 0) return false;
    for (std::int64_t i = 0; i < ctx_->nOptimized; ++i)
      if (ctx_->heldFlags[i] || boundSide(i) != 0) return false;
    for (int f = 0; f < n_; ++f)
      if (!(lo_[f] <= -kIdentifiedRoom) || !(hi_[f] >= kIdentifiedRoom)) return false;
    std::vector<double> packed(static_cast<std::size_t>(packedSize(n_))), w;
    for (int a = 0; a < n_; ++a) {
      // Unit diagonal hides a curvature at the differencing's noise (a variance that trades with
      // the profiled residual has none): each is at least the least a parameter can have.
      const double caa = faceModel_[static_cast<std::size_t>(a * n_ + a)], perScale = scaleOf(a) / u_[a];
      if (!(caa * perScale * perScale >= leastCurvature(a)) || !std::isfinite(caa)) return false;
      for (int b = 0; b <= a; ++b)
        packed[static_cast<std::size_t>(packedRow(a) + b)] =
            faceModel_[static_cast<std::size_t>(a * n_ + b)] / std::sqrt(caa * faceModel_[static_cast<std::size_t>(b * n_ + b)]);
    }
    return eigen(packed, n_, w, nullptr) && w[static_cast<std::size_t>(n_ - 1)] >= kIdentifiedCurvature;
  }

  // The null directions of the information over `rows` (rows of info) at unit diagonal, each
  // eigenvalue read with its rounding (kNullRoundings): `judged` false where one lies clearly below
  // 0, or a null one's rounding exceeds kNullRoundingLimit (`value` and `rounding` then that
  // eigenvalue's); else the null ones and the least of them in `value`. `failed` where the
  // decomposition fails.
  struct NullReading {
    bool judged = true;
    int failed = 0;
    ScaledEigen eigen;
    std::vector<double> units;  // PrintedInformation::units of the information read
    std::vector<std::int64_t> null;
    double value = DBL_MAX, rounding = 0;
  };
  NullReading readNull(const PrintedInformation& info, const std::vector<std::int64_t>& rows) const {
    NullReading out;
    out.units = info.units;
    const std::int64_t m = static_cast<std::int64_t>(rows.size());
    std::vector<double> packed(static_cast<std::size_t>(packedSize(m)));
    for (std::int64_t a = 0; a < m; ++a)
      for (std::int64_t b = 0; b <= a; ++b)
        packed[static_cast<std::size_t>(packedRow(a) + b)] = info.matrix[static_cast<std::size_t>(packedRow(rows[a]) + rows[b])];
    out.eigen = qrvScaledEigen(packed, m);
    if (out.eigen.code > 0 || !std::all_of(out.eigen.values.begin(), out.eigen.values.end(), [](double v) { return std::isfinite(v); })) {
      out.failed = 1;
      return out;
    }
    // Each row's root of its v'R^-1 v over its diagonal: the size of the terms it is the
    // difference of, relative to it.
    std::vector<double> rooted(static_cast<std::size_t>(m), 1.0);
    for (std::int64_t a = 0; a < m; ++a) {
      const double diagonal = info.matrix[static_cast<std::size_t>(packedDiag(rows[a]))], gross = info.gross[static_cast<std::size_t>(rows[a])];
      if (diagonal > 0 && gross > diagonal) rooted[a] = std::sqrt(gross / diagonal);
    }
    for (std::int64_t k = 0; k < m; ++k) {
      double along = 0;
      for (std::int64_t a = 0; a < m; ++a) along += std::fabs(out.eigen.vectors[static_cast<std::size_t>(k * m + a)]) * rooted[a];
      const double rounding = kNullRoundings * DBL_EPSILON * (along * along + static_cast<double>(m));
      const double value = out.eigen.values[k];
      if (value > rounding) continue;
      if (value < -rounding || rounding > kNullRoundingLimit) {
        out.judged = false;
        out.value = value;
        out.rounding = rounding;
        out.null.clear();
        return out;
      }
      out.null.push_back(k);
      out.value = std::min(out.value, value);
    }
    return out;
  }

  // The information with the parameters `lifted` (R-side variances at their floors) at
  // kRestartRoot^2 of their scale; the fit's state back at its end after. False where the point
  // has no information.
  bool informationLifted(const std::vector<std::int64_t>& lifted, const InformationRequest& request, PrintedInformation& info) {
    const std::vector<double> kept(ctx_->theta, ctx_->theta + ctx_->nCovParms);
    for (const std::int64_t i : lifted) ctx_->theta[i] = std::max(ctx_->theta[i], kRestartRoot * kRestartRoot * parameterScale(ctx_, i));
    std::vector<double> x(static_cast<std::size_t>(n_)), z(static_cast<std::size_t>(n_));
    gather(ctx_, x.data());
    std::copy(kept.begin(), kept.end(), ctx_->theta);
    for (int f = 0; f < n_; ++f) z[f] = (x[f] - x0_[f]) / u_[f];
    const bool read = valueAt(z) < kObjectiveInfinite && qrvPrintedInformation(ctx_, request, &info) == 0;
    restoreEnd();
    return read;
  }

  // A null direction of the information is a line of optima where the parameters' derivatives of
  // V depend on each other wherever they stand, so that V, and -2 l_R with it, does not change
  // along it. Not every null direction is one: a root diagonal at 0 (G changes as its square), or
  // an R-side correlation at its limit, leaves the information without a direction at the bound
  // alone. So each line is followed in the printed parameters until the first parameter it moves
  // has changed by half its size (or its scale) or the region's edge is met: halfway, the
  // information has the null direction still, or the direction was none (left out of `lines`).
  // A dependence may also hold only where a parameter off the line takes one value (a nugget
  // beside REPEATED AR(1) at a correlation of 0, where the two variances trade): the information
  // loses it where those parameters move a little, and along such a line the end can be a saddle,
  // -2 l_R bending down across it further on; the judgment is taken halfway and at the far point.
  // A point lower by more than the tolerance on the way, or beside it as that judgment finds, is
  // where the fit goes on (`out` lower, true). A line the printed parameters cannot be set along
  // (a block whose root is bounded as read) stands.
  bool followLines(std::vector<std::vector<double>>& lines, const PrintedInformation& info, const std::vector<double>& units,
                   const std::vector<std::int64_t>& rows, const std::vector<double>& scale, const std::vector<NullBound>& edges,
                   EndJudgment& out) {
    const std::int64_t m = static_cast<std::int64_t>(rows.size());
    std::vector<std::vector<double>> kept;
    // The information at the printed point `target`: whether it still has a null direction
    // (true where it cannot be read), and the point's -2 l_R (a lower one ends the search).
    const auto nullAt = [&](const std::vector<double>& target, double& value, std::vector<double>& z) {
      value = kObjectiveRejected;
      const bool point = pointOf(info, target, z);
      if (point) value = valueAt(z);
      if (!point || !(value < kObjectiveInfinite)) return true;
      PrintedInformation there;
      if (value < best_ || qrvPrintedInformation(ctx_, informationRequest(), &there) != 0) return true;
      const NullReading reading = readNull(there, rows);
      return reading.failed != 0 || !reading.judged || !reading.null.empty();
    };
    const auto lower = [&](const std::vector<double>& z, double value) {
      int leading = 0;
      for (int f = 0; f < n_; ++f)
        if (std::fabs(z[f]) > std::fabs(z[leading])) leading = f;
      out.verdict = EndVerdict::lower;
      out.lower = xAt(z);
      out.decrease = f0_ - value;
      out.parameter = theta(leading);
      restoreEnd();
      return true;
    };
    for (const std::vector<double>& d : lines) {
      std::vector<double> printed(static_cast<std::size_t>(m), 0.0);
      double largest = 0;
      for (std::int64_t a = 0; a < m; ++a) {
        largest = std::max(largest, std::fabs(d[static_cast<std::size_t>(a)]));
        // A row without information has no unit of its own: its parameter's.
        const double own = scale[static_cast<std::size_t>(a)] > 0 ? scale[static_cast<std::size_t>(a)] : 1.0;
        printed[a] = d[static_cast<std::size_t>(a)] / (own * units[static_cast<std::size_t>(rows[a])]);
      }
      std::vector<double> back(d);
      for (double& x : back) x = -x;
      std::vector<double> signs = {1.0};
      if (intoRegion(back, edges, scale)) signs.push_back(-1.0);
      const auto pointAlong = [&](double sign, double part) {
        std::vector<double> target(info.values);
        const double reach = lineReach(info, rows, printed, sign);
        for (std::int64_t a = 0; a < m; ++a) target[static_cast<std::size_t>(rows[a])] += sign * part * reach * printed[a];
        return target;
      };
      // A line in parameters that V is linear in (variances, covariances as printed) is straight:
      // -2 l_R stays within the tolerance all along it.
      bool straight = true;
      for (std::int64_t a = 0; a < m; ++a)
        if (std::fabs(d[static_cast<std::size_t>(a)]) >= kNullPart * largest) straight = straight && linearParameter(info.parms[static_cast<std::size_t>(rows[a])]);
      double value = 0;
      std::vector<double> z;
      const std::vector<double> halfway = pointAlong(1.0, 0.5);
      const bool line = nullAt(halfway, value, z) && !(straight && value > f0_ + tolerance_ && value < kObjectiveInfinite);
      if (value < best_) return lower(z, value);
      // The parameters off the line a tenth of their size (or scale) further into the region.
      std::vector<double> moved(halfway);
      bool off = false;
      for (std::int64_t a = 0; a < m && line; ++a) {
        if (std::fabs(d[static_cast<std::size_t>(a)]) >= kNullPart * largest) continue;
        const std::int64_t i = info.parms[static_cast<std::size_t>(rows[a])];
        double& p = moved[static_cast<std::size_t>(rows[a])];
        double lo = -1, hi = 1;
        if (correlationLimits(ctx_, i, &lo, &hi)) p += kOffLine * (p <= 0.5 * (lo + hi) ? hi - p : lo - p);
        else p += kOffLine * lineReach(info, {rows[a]}, {1.0}, 1.0) / 0.5;
        off = true;
      }
      double movedValue = kObjectiveRejected;
      const bool special = line && off && !nullAt(moved, movedValue, z);
      if (movedValue < best_) return lower(z, movedValue);
      for (const double sign : signs)
        for (const double part : {0.5, 1.0}) {
          if (!special || !pointOf(info, pointAlong(sign, part), z)) continue;
          value = valueAt(z);
          if (value < best_) return lower(z, value);
          if (!(value <= f0_ + tolerance_)) continue;
          EndJudge beside(ctx_, true);
          const EndJudgment found = beside.judge();
          if (found.verdict == EndVerdict::lower && value - found.decrease < best_) {
            out.verdict = EndVerdict::lower;
            out.lower = found.lower;
            out.decrease = f0_ - (value - found.decrease);
            out.parameter = found.parameter;
            restoreEnd();
            return true;
          }
        }
      restoreEnd();
      if (line) kept.push_back(d);
    }
    lines = std::move(kept);
    return false;
  }

  // The information the identification reads: every parameter (the held ones left out of the
  // test), at the equations' own coordinates and the means the fit takes, free of units.
  static InformationRequest informationRequest() {
    InformationRequest request;
    request.includeHeld = true;
    request.rootFormSolution = RootFormSolution::coordinates;
    request.asRead = false;
    request.unitFree = true;
    return request;
  }

  // Whether V is linear in printed parameter i, the others fixed: a variance, a covariance as
  // printed (not an entry of a root), a REPEATED or residual variance.
  bool linearParameter(std::int64_t i) const {
    if (inFullUnBlock(i)) return true;
    switch (parameterRole(ctx_, i)) {
      case ParmRole::variance:
      case ParmRole::repeatedVariance:
      case ParmRole::residual:
        return true;
      case ParmRole::covariance: {
        const RandomSpec* r = randomStructureOf(ctx_, i);
        return r && r->type == kCovCS;
      }
      default:
        return false;
    }
  }

  // How far along `way` (printed units over `rows`, times `sign`) the printed parameters go before
  // the first that it moves has changed by half its size or its scale, or one reaches the
  // region's edge (a variance or root diagonal 0, a correlation its limit).
  double lineReach(const PrintedInformation& info, const std::vector<std::int64_t>& rows, const std::vector<double>& way, double sign) const {
    double reach = DBL_MAX;
    const double sigma2 = ctx_->noProfile ? 1.0 : ctx_->sigma2;
    for (std::size_t a = 0; a < rows.size(); ++a) {
      const double d = sign * way[a];
      if (d == 0) continue;
      const std::int64_t i = info.parms[static_cast<std::size_t>(rows[a])];
      const double p = info.values[static_cast<std::size_t>(rows[a])];
      const double size = std::max(std::fabs(p), parameterScale(ctx_, i) * (i < ctx_->nGParms ? ratioScaleFactor(ctx_, i, sigma2) : 1.0));
      reach = std::min(reach, 0.5 * size / std::fabs(d));
      switch (parameterRole(ctx_, i)) {
        case ParmRole::variance:
        case ParmRole::repeatedVariance:
        case ParmRole::residual:
        case ParmRole::rootDiagonal:
          if (d < 0 && !inFullUnBlock(i)) reach = std::min(reach, std::max(p, 0.0) / -d);
          break;
        case ParmRole::correlation: {
          double lo = -1, hi = 1;
          if (correlationLimits(ctx_, i, &lo, &hi)) reach = std::min(reach, d > 0 ? (hi - p) / d : (lo - p) / d);
          break;
        }
        default:
          break;
      }
    }
    return reach < DBL_MAX ? reach : 0.0;
  }

  // The point z where the covariance parameters take the printed values `target` (as
  // PrintedInformation::values holds them: about the means, full UN blocks as covariances, a
  // profiled fit's RANDOM parameters at the residual variance `target` gives); false where no
  // point of the optimizer's coordinates gives them (a UN block not positive semidefinite, a
  // block whose root is bounded as read).
  bool pointOf(const PrintedInformation& info, const std::vector<double>& target, std::vector<double>& z) {
    const std::int64_t k = ctx_->nCovParms;
    const double sigma2 = ctx_->noProfile ? ctx_->sigma2 : target[static_cast<std::size_t>(k - 1)];
    if (!(sigma2 > 0)) return false;
    std::vector<double> theta(target);
    const auto rooted = [&](std::int64_t first, std::int64_t order, std::int64_t groups, std::int64_t count) {
      for (std::int64_t g = 0; g < groups; ++g)
        if (!qrvRootFormFactor(theta.data() + first + g * count, order)) return false;
      return true;
    };
    for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
      const RandomSpec& r = ctx_->randomSpecs[s];
      if (r.columnCentre && r.rootAsRead) return false;
      if (qrvFullUnBlock(r.type, r.band, r.blockOrder, r.blockParmCount) && !rooted(r.firstParm, r.blockOrder, r.groupCount, r.blockParmCount))
        return false;
    }
    if (const RepeatedSpec* rep = ctx_->repeated;
        rep && qrvFullUnBlock(rep->type, rep->band, rep->blockOrder, rep->blockParmCount) &&
        !rooted(rep->firstParm, rep->blockOrder, rep->groupCount, rep->blockParmCount))
      return false;
    if (!ctx_->noProfile)
      for (std::int64_t i = 0; i < ctx_->nGParms; ++i) theta[static_cast<std::size_t>(i)] /= ratioScaleFactor(ctx_, i, sigma2);
    // The printed parameters of that point are the target, or the way back was not this one.
    const std::vector<double> kept(ctx_->theta, ctx_->theta + k);
    const double keptSigma2 = ctx_->sigma2;
    std::copy(theta.begin(), theta.end(), ctx_->theta);
    ctx_->sigma2 = sigma2;
    const std::vector<double> back = qrvPrintedParameters(ctx_, false);
    std::vector<double> x(static_cast<std::size_t>(n_));
    gather(ctx_, x.data());
    std::copy(kept.begin(), kept.end(), ctx_->theta);
    ctx_->sigma2 = keptSigma2;
    for (std::int64_t i = 0; i < k; ++i) {
      const double want = target[static_cast<std::size_t>(i)], size = std::max(std::fabs(want), std::fabs(info.values[static_cast<std::size_t>(i)]));
      if (!(std::fabs(back[static_cast<std::size_t>(i)] - want) <= kPointAgreement * size)) return false;
    }
    z.assign(static_cast<std::size_t>(n_), 0.0);
    for (int f = 0; f < n_; ++f) z[f] = (x[f] - x0_[f]) / u_[f];
    return true;
  }

  // The bound parameter i (a theta index) stands at, as the region meets its printed row: +1 its
  // lower, -1 its upper, 0 neither, or where the bound is not its own row's (a full UN block's, in
  // G's cone; a CS block's other eigenvalue). At a bound counts a parameter within rounding of it,
  // and one the fit reads as its bound: a VC variance read as 0, a root diagonal at G's zero, a
  // correlation at its limit.
  int boundSide(std::int64_t i) const {
    if (i >= ctx_->nOptimized || ctx_->heldFlags[i]) return 0;
    const int f = freeIndex(i);
    if (status_.eigenOrder[f] > 0 || inFullUnBlock(i)) return 0;
    const double x = x0_[f], lower = status_.scaledLower[f], upper = status_.scaledUpper[f];
    if (x - lower <= kOnBoundWidth * std::max(std::fabs(lower), u_[f])) return 1;
    if (upper - x <= kOnBoundWidth * std::max(std::fabs(upper), u_[f])) return -1;
    const double v = ctx_->theta[i];
    const RandomSpec* r = randomStructureOf(ctx_, i);
    switch (parameterRole(ctx_, i)) {
      case ParmRole::rootDiagonal:
        return v >= 0 && v <= kSingularRootFloors * rootDiagonalFloor(ctx_, i) ? 1 : 0;
      case ParmRole::variance:
        return r && (r->type == kCovVC || (r->type == kCovTOEP && r->band == 1)) &&
                       v <= kZeroVarianceFloors * ctx_->singRes * parameterScale(ctx_, i)
                   ? 1
                   : 0;
      case ParmRole::correlation: {
        double lo = -1, hi = 1;
        if (!correlationLimits(ctx_, i, &lo, &hi)) return 0;
        const double near = 1 - kCorrelationLimit * (1 - kCorrelationLimitShare);
        return v >= hi - near ? -1 : v <= lo + near ? 1 : 0;
      }
      default:
        return 0;
    }
  }

  // Whether parameter i belongs to a UN block printed as its covariances (RANDOM or REPEATED).
  bool inFullUnBlock(std::int64_t i) const {
    std::int64_t local = 0;
    if (const RandomSpec* r = randomBlockOf(ctx_, i, &local))
      return qrvFullUnBlock(r->type, r->band, r->blockOrder, r->blockParmCount);
    const RepeatedSpec* rep = ctx_->repeated;
    return rep && i >= rep->firstParm && i < rep->firstParm + rep->parmCount &&
           qrvFullUnBlock(rep->type, rep->band, rep->blockOrder, rep->blockParmCount);
  }

  // Leaves out of the test (and says) the parameters of a RANDOM block that have nothing to act on
  // where others of the block stand at their bounds: their derivative of G with the variances at
  // a bound taken at 0 is 0 (the correlation of a variance of 0), an entry of a CHOL root in a
  // column whose diagonal is G's zero, or a parameter with no information at all beside a bound.
  void undetermined(const PrintedInformation& info, const std::vector<std::int64_t>& rowOf, const std::vector<int>& side,
                    std::vector<char>& tested) {
    for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
      const RandomSpec& r = ctx_->randomSpecs[s];
      const std::int64_t count = r.blockParmCount;
      if (count == 0 || r.pedigreeEffect) continue;
      const bool diagonal = r.type == kCovVC || (r.type == kCovTOEP && r.band == 1);
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        const std::int64_t first = r.firstParm + g * count;
        std::vector<double> block(static_cast<std::size_t>(count));
        bool bounded = false, complete = true;
        for (std::int64_t t = 0; t < count; ++t) {
          const std::int64_t a = rowOf[static_cast<std::size_t>(first + t)];
          if (a < 0) {
            complete = false;
            continue;
          }
          block[t] = info.values[a];
          const bool zero = parameterRole(ctx_, first + t) == ParmRole::variance &&
                            (side[a] == 1 || ((first + t) < ctx_->nOptimized && ctx_->heldFlags[first + t] && block[t] == 0));
          if (zero) block[t] = 0;
          bounded = bounded || side[a] != 0 || zero;
        }
        if (!bounded) continue;
        for (std::int64_t t = 0; t < count; ++t) {
          const std::int64_t a = rowOf[static_cast<std::size_t>(first + t)];
          if (a < 0 || !tested[a] || side[a] != 0 || block[t] == 0) continue;
          const double own = info.matrix[static_cast<std::size_t>(packedDiag(a))];
          const bool none = !(own > 0) || (parameterRole(ctx_, first + t) != ParmRole::rootDiagonal && inZeroRootColumn(first + t)) ||
                            (!diagonal && complete && qrvPrintedDerivativeZero(r.type, r.band, r.blockOrder, count, block.data(), t));
          if (!none) continue;
          tested[a] = 0;
          undetermined_.push_back(first + t);
        }
      }
    }
  }

  // The bounds that the null directions of the test (rows `place` of the information's, -1 for
  // those left out) may meet: each row at its bound, each CS block's other eigenvalue at its floor,
  // and G's cone at each singular block of a UN statement printed as covariances.
  std::vector<NullBound> bounds(const PrintedInformation& info, const std::vector<std::int64_t>& rowOf, const std::vector<int>& side,
                                const std::vector<std::int64_t>& place) const {
    std::vector<NullBound> out;
    const std::int64_t n = static_cast<std::int64_t>(info.parms.size());
    const auto tested = [&](std::int64_t i) {
      const std::int64_t a = i >= 0 && i < ctx_->nCovParms ? rowOf[static_cast<std::size_t>(i)] : -1;
      return a >= 0 ? place[a] : -1;
    };
    for (std::int64_t a = 0; a < n; ++a)
      if (side[a] != 0 && place[a] >= 0) out.push_back({1, {place[a]}, {{static_cast<double>(side[a])}}});
    for (int f = 0; f < n_; ++f) {
      if (!(status_.eigenOrder[f] > 0)) continue;
      const double x = x0_[f], lower = status_.scaledLower[f];
      if (x - lower > kOnBoundWidth * std::max(std::fabs(lower), u_[f])) continue;
      const std::int64_t i = theta(f), v = tested(i - 1), c = tested(i);
      if (v >= 0 && c >= 0) out.push_back({1, {v, c}, {{1.0}, {status_.eigenOrder[f]}}});
    }
    // G's zeros are read on each column's root scale, where a root diagonal at G's zero stands
    // within kSingularRootFloors of its floor: the eigenvalues of D^-1 G D^-1 at or below that
    // floor squared (D the root scales, printed), their eigenvectors D^-1 w spanning G's null space.
    const double printedUnit = ctx_->noProfile ? 1.0 : std::sqrt(ctx_->sigma2);
    const auto cone = [&](std::int64_t first, std::int64_t order, std::int64_t groups, std::int64_t count) {
      for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t start = first + g * count;
        std::vector<double> packed(static_cast<std::size_t>(count)), root(static_cast<std::size_t>(order)), w, z;
        bool complete = true;
        double zero = 0;
        forEachRootEntry(order, order, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
          const std::int64_t a = rowOf[static_cast<std::size_t>(start + at)];
          complete = complete && a >= 0;
          if (a >= 0) packed[static_cast<std::size_t>(at)] = info.values[a];
          if (i != j) return;
          root[static_cast<std::size_t>(i)] = parameterScale(ctx_, start + at) * printedUnit;
          zero = std::max(zero, kSingularRootFloors * rootDiagonalFloor(ctx_, start + at) / parameterScale(ctx_, start + at));
        });
        if (!complete) continue;
        forEachRootEntry(order, order, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
          packed[static_cast<std::size_t>(at)] /= root[static_cast<std::size_t>(i)] * root[static_cast<std::size_t>(j)];
        });
        if (!eigen(packed, static_cast<int>(order), w, &z)) continue;
        std::int64_t zeros = 0;
        while (zeros < order && w[static_cast<std::size_t>(order - 1 - zeros)] <= zero * zero) ++zeros;
        if (zeros == 0) continue;
        // G's null vectors, D^-1 times those of D^-1 G D^-1 at its least eigenvalues.
        std::vector<std::vector<double>> nullVectors;
        for (std::int64_t p = 0; p < zeros; ++p) {
          std::vector<double> v(z.begin() + (order - 1 - p) * order, z.begin() + (order - p) * order);
          double length = 0;
          for (std::int64_t i = 0; i < order; ++i) v[static_cast<std::size_t>(i)] /= root[static_cast<std::size_t>(i)], length += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
          for (double& x : v) x /= std::sqrt(length);
          nullVectors.push_back(std::move(v));
        }
        NullBound b;
        b.order = zeros;
        forEachRootEntry(order, order, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
          const std::int64_t row = tested(start + at);
          if (row < 0) return;
          std::vector<double> form(static_cast<std::size_t>(zeros * zeros));
          for (std::int64_t p = 0; p < zeros; ++p)
            for (std::int64_t q = 0; q < zeros; ++q) {
              const std::vector<double>& wp = nullVectors[static_cast<std::size_t>(p)];
              const std::vector<double>& wq = nullVectors[static_cast<std::size_t>(q)];
              form[static_cast<std::size_t>(p * zeros + q)] = i == j ? wp[i] * wq[i] : wp[i] * wq[j] + wp[j] * wq[i];
            }
          b.rows.push_back(row);
          b.forms.push_back(std::move(form));
        });
        if (!b.rows.empty()) out.push_back(std::move(b));
      }
    };
    for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
      const RandomSpec& r = ctx_->randomSpecs[s];
      if (qrvFullUnBlock(r.type, r.band, r.blockOrder, r.blockParmCount)) cone(r.firstParm, r.blockOrder, r.groupCount, r.blockParmCount);
    }
    if (const RepeatedSpec* rep = ctx_->repeated; rep && qrvFullUnBlock(rep->type, rep->band, rep->blockOrder, rep->blockParmCount))
      cone(rep->firstParm, rep->blockOrder, rep->groupCount, rep->blockParmCount);
    return out;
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
  // than the end by more than the tolerance, and lower by that again than a point the face's model
  // found: that model, in the root's coordinates, can see a few 1e-4 of a fall that turning G's
  // range towards its null space makes 1.9 (a 4-column UN of rank 2, covariates x10), and the fit
  // going on from such a point gains as little each round.
  // Steps onto a face come as halvings of one step: where the parabola through the end, the fall
  // promised at first order and the first of them shows no shorter step falling by the tolerance
  // (the optimum inside the cone), the rest of them are not tried.
  void along(const std::vector<FaceTurn>& steps) {
    std::int64_t passed = -1;
    for (const FaceTurn& step : steps) {
      if (step.promise > 0 && step.key == passed) continue;
      const std::vector<double> z = zOf(step.theta);
      const double v = valueAt(z);
      if (v < (lower_.empty() ? best_ : bestFound_ - tolerance_)) {
        lower_ = z, bestFound_ = v, lowerParameter_ = freeIndex(step.entry);
        return;
      }
      if (const double bend = v - f0_ + step.promise; step.promise > 0 && !(step.promise * step.promise < 4 * bend * tolerance_))
        continue;
      if (step.promise > 0) passed = step.key;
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
    // then underflows in its working coordinates, says the run's model is no model there. Where
    // the run measured its curvature at this end and it stands above that floor, it is the
    // curvature the gradient meets: a REPEATED UN of 3,000 subjects ends with gradients that the
    // least plausible curvature would read as a fall, on curvatures a million times larger.
    const std::vector<double> hRun = runModel(free);
    bool plausible = true;
    for (int a = 0; a < m && plausible; ++a) {
      const int f = free[a];
      const bool variance = parameterRole(ctx_, theta(f)) == ParmRole::variance;
      const double perScale = scaleOf(f) / u_[f];
      const double g = g0_[f] * perScale;  // per unit of its scale
      const bool sound = !hRun.empty() && hRun[a * m + a] >= kLeastCurvature;
      const double curvature = std::max(leastCurvature(f), sound ? hRun[a * m + a] * perScale * perScale : 0.0);
      plausible = g * g <= 2 * curvature * tolerance_ && (hRun.empty() || sound) &&
                  !(variance && (hRun.empty() ? edgeFall(g0_, f) : profileFall(hRun, g0_, free, a)) > tolerance_);
    }
    if (const double measured = status_.measuredPromise; measured >= 0 && measured <= tolerance_ && plausible) {
      promise(measured, free[0]);
      if (m == n_) faceModel_ = hRun;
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
    if (m == n_ && !refuted) faceModel_ = h;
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

  // A judgment of a point along a line of optima (saddle): whether a lower point lies beside it.
  bool probe_ = false;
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
  // The second derivatives the face was judged on, per unit of z, where every parameter was on it
  // and they were read from the gradient (the run's or the judgment's own): empty otherwise.
  std::vector<double> faceModel_;
};

}  // namespace

EndJudgment judgeEnd(QrvContext* ctx) {
  EndJudge judge(ctx);
  return judge.judge();
}

}  // namespace qrv
