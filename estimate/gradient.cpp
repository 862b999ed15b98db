// Gradient of the -2 restricted log likelihood: the G side, and the residual variance when it is
// an explicit parameter.
#include "estimate/gradient.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "estimate/gradient_internal.h"
#include "estimate/optim_status.h"
#include "estimate/theta_roles.h"
#include "mme/block_columns.h"
#include "mme/covariate_centering.h"
#include "mme/cov_blocks.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/row_buffers.h"
#include "numerics/eigen.h"
#include "numerics/kernels.h"
#include "platform/messages.h"
#include "runtime/numbers.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgTooLarge = 349;
constexpr int kMsgGradientIteration = 807;
constexpr int kMsgGradient = 824;
constexpr int kMsgRGradientIteration = 820;
constexpr int kMsgRGradient = 825;
constexpr int kServiceFailureCode = 1012;

bool isFree(const QrvContext* ctx, std::int64_t parm) { return ctx->heldFlags == nullptr || !ctx->heldFlags[parm]; }

void traceNote(const QrvContext* ctx, int withIteration, int without) {
  if (!ctx->logNote) return;
  const std::int64_t it = runningIteration(ctx);
  if (it >= 0)
    xpmlog(kCatalog, withIteration, it);
  else
    xpmlog(kCatalog, without);
}

}  // namespace

void qrvCovarianceDerivative(std::int32_t type, std::int64_t n, std::int64_t parmCount, const double* v,
                             std::int64_t which, double* d) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      const std::int64_t lag = i - j;
      double x = 0.0;
      switch (type) {
        case kCovCS:
          x = which == 0 ? (lag == 0 ? 1.0 : 0.0) : 1.0;
          break;
        case kCovAR: {
          const double rho = v[1];
          if (which == 0)
            x = lag == 0 ? 1.0 : std::pow(rho, static_cast<double>(lag));
          else
            x = lag == 0 ? 0.0 : lag == 1 ? v[0] : v[0] * static_cast<double>(lag) * std::pow(rho, lag - 1.0);
          break;
        }
        case kCovTOEP:
          x = lag == which ? 1.0 : 0.0;
          break;
        case kCovCSH:
        case kCovUCH: {
          // One column has no correlation parameter: the block's count holds the variance alone.
          const double rho = parmCount > n ? v[n] : 0.0;
          if (which < n) {
            if (lag == 0)
              x = i == which ? 1.0 : 0.0;
            else if (i == which || j == which) {
              const std::int64_t other = i == which ? j : i;
              x = rho * std::sqrt(v[other]) / (2.0 * std::sqrt(v[which]));
            }
          } else {
            x = lag == 0 ? 0.0 : std::sqrt(v[i] * v[j]);
          }
          break;
        }
        case kCovUC:
          x = which == 0 ? (lag == 0 ? 1.0 : v[1]) : (lag == 0 ? 0.0 : v[0]);
          break;
        default:
          break;
      }
      d[i * (i + 1) / 2 + j] = x;
    }
}

namespace {

// The derivative of a CSH or UCH block with respect to the root s_i = sqrt(v_i) of its variance
// `which` (OptimStatus::rootVariance): 2 s_i at (i, i), s_j rho at (i, j); defined at s_i = 0.
void rootVarianceDerivative(const RandomSpec& spec, const double* v, std::int64_t which, double* d) {
  const std::int64_t n = spec.blockOrder;
  const double rho = v[n];
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double x = 0.0;
      if (i == j) x = i == which ? 2.0 * std::sqrt(v[which]) : 0.0;
      else if (i == which || j == which) x = rho * std::sqrt(v[i == which ? j : i]);
      d[i * (i + 1) / 2 + j] = x;
    }
}

}  // namespace

// The entries of C^- on A^-1's positions come from one selected inversion (every build puts
// A^-1's positions into C), in place of a solve for every animal.
void qrvPedigreeTerms(QrvContext* ctx, std::int64_t col, double* tr, double* uu) {
  const MatrixObject& a = qrvMatrixObject(ctx->aInverse);
  const PatternInverse cInv(ctx);
  double sum = 0.0;
  for (std::int64_t i = 0; i < a.order; ++i)
    for (std::int64_t e = a.rowStarts[i]; e < a.rowStarts[i + 1]; ++e) {
      const std::int64_t j = a.colIdx[e];
      const double t = a.values[e] * cInv.at(col + i, col + j);
      sum += j == i ? t : 2.0 * t;
    }
  *tr = sum;
  qrvMatrixCheck(qrvMatrixObject(ctx->aInverse).quadraticForm(ctx->solution + col, uu, 1, 0, a.order - 1));
}

namespace {

// n_k - tr(G_k^-1 C^kk) over columns [col, col + nk) of GROUP block `b`, as the sum of (B C^-)_jj,
// B the equations without G^-1 (C C^- = I): each term is read off C's pattern, and B's diagonal
// comes from Z'Z itself, never as C_jj - 1/v. Where a variance is small beside what its columns
// carry, 1 - C^-_jj / v is rounding alone (at a floor, 1e-12 of the scale, every digit of it).
// Only where C's diagonal is Z'Z's plus G^-1's as stored (the equations an evaluation updates);
// NaN otherwise (an R side, or equations built another way), and the caller keeps its difference.
class DiagonalTerms {
 public:
  DiagonalTerms(QrvContext* ctx, const RandomSpec& spec) : ctx_(ctx), spec_(spec) {}
  double beyondGInverse(std::int64_t b, std::int64_t col, std::int64_t nk) {
    if (ctx_->repeated != nullptr || ctx_->zzMatrix == nullptr || ctx_->mmeMatrix == nullptr || spec_.blockObjects == nullptr)
      return std::nan("");
    const MatrixObject& c = qrvMatrixObject(ctx_->mmeMatrix);
    const MatrixObject& zz = qrvMatrixObject(ctx_->zzMatrix);
    const double* g = qrvMatrixObject(spec_.blockObjects[b]).packedData;
    const std::int64_t p = ctx_->nFixedColumns;
    if (above_.empty()) above_.resize(static_cast<std::size_t>(spec_.groupCount));
    auto& above = above_[static_cast<std::size_t>(b)];
    if (!above) above = std::make_unique<BlockColumnsAbove>(ctx_, spec_, b, c.values);
    for (std::int64_t j = col; j < col + nk; ++j) {
      const std::int64_t sl = above->slot(j), z = j - p;
      if (sl < 0 || g == nullptr || z >= zz.order || c.colIdx[c.rowStarts[j]] != j || zz.rowStarts[z] == zz.rowStarts[z + 1] ||
          zz.colIdx[zz.rowStarts[z]] != z || c.values[c.rowStarts[j]] != zz.values[zz.rowStarts[z]] + g[sl % spec_.blockOrder])
        return std::nan("");
    }
    if (!inverse_) inverse_ = std::make_unique<PatternInverse>(ctx_);
    double sum = 0.0;
    for (std::int64_t j = col; j < col + nk; ++j) {
      const std::int64_t sl = above->slot(j);
      double t = 0.0;
      for (std::int64_t at = above->begin(sl); at < above->end(sl); ++at)
        t += above->value(at) * inverse_->at(above->row(at), j);
      for (std::int64_t e = c.rowStarts[j]; e < c.rowStarts[j + 1]; ++e) {
        const std::int64_t k = c.colIdx[e];
        t += (k == j ? zz.values[zz.rowStarts[j - p]] : c.values[e]) * inverse_->at(k, j);
      }
      sum += t;
    }
    return sum;
  }

 private:
  QrvContext* ctx_;
  const RandomSpec& spec_;
  std::unique_ptr<PatternInverse> inverse_;
  std::vector<std::unique_ptr<BlockColumnsAbove>> above_;
};

// VC and TOEP(1): the closed form from the inverse diagonal and the predictions.
int diagonalGradient(QrvContext* ctx, const RandomSpec& spec, std::int64_t& r, double s, double thetaRes,
                     double& a1, double& a2) {
  const std::int64_t p = ctx->nFixedColumns;
  const bool vc = spec.type == kCovVC;
  const std::int64_t start = r;
  double* grad = ctx->gradientStore->gradient;
  DiagonalTerms terms(ctx, spec);
  std::int64_t col = p + spec.firstRandomColumn;
  for (std::int64_t subj = 0; subj < spec.subjectCount; ++subj) {
    r = start;
    for (std::int64_t b = 0; b < spec.groupCount; ++b) {
      const std::int32_t nEff = vc ? spec.nEffects : 1;
      for (std::int32_t k = 0; k < nEff; ++k) {
        const std::int64_t nk = vc ? spec.firstEffectRec[k].nColumns : spec.blockOrder;
        const std::int64_t parm = spec.firstParm + b * spec.blockParmCount + k;
        const bool free = isFree(ctx, parm);
        double tr = 0.0, uu = 0.0;
        if (spec.pedigreeEffect) {
          qrvPedigreeTerms(ctx, col, &tr, &uu);
        } else {
          for (std::int64_t c = 0; c < nk; ++c) tr += ctx->cInvDiag[col + c];
          uu = zvdot11(ctx->solution + col, ctx->solution + col, nk);
        }
        const std::int64_t first = col;
        col += nk;
        const double v = ctx->theta[parm];
        // A tiny positive variance still has its derivative: leaving it out would also drop its
        // terms from the residual variance's derivative below, and a fit near the boundary would
        // stop where the gradient it is shown is not the gradient of its objective.
        if (v <= 0.0) {
          if (vc || free) return kGradientNonPositiveVariance;
          continue;
        }
        if (ctx->noProfile) {
          const double c = (ctx->unitResidual ? thetaRes : 1.0) / v;
          tr *= c;
          a1 += tr;
          a2 += c * uu;
        } else {
          tr /= v;
        }
        if (!free) continue;
        const double nkd = static_cast<double>(nk);
        double beyond = nkd - tr;
        if (!spec.pedigreeEffect && std::fabs(beyond) < kDiagonalTraceLoss * nkd)
          if (const double exact = terms.beyondGInverse(b, first, nk); !std::isnan(exact)) beyond = exact;
        grad[r++] += (beyond - uu / (s * v)) / v;
      }
    }
  }
  return 0;
}

// Under NOPROFILE, the residual variance's terms of a GROUP block in root form:
// tr(C^-_ss Q) = tr C_b^-(s, s) and u'Qu = b'b, summed over subjects.
void rootFormResidualTerms(const QrvContext* ctx, const RandomSpec& spec, std::int64_t group,
                           const PatternInverse& cInv, double* trace, double* quad) {
  const std::int64_t n = spec.blockOrder, base = ctx->nFixedColumns + spec.firstRandomColumn + group * n;
  for (std::int64_t subj = 0; subj < spec.subjectCount; ++subj)
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t col = base + subj * spec.subjectColumns + j;
      *trace += cInv.at(col, col);
      *quad += ctx->solution[col] * ctx->solution[col];
    }
}

// A UN or CHOL statement evaluated in root form (mme/root_form.h): d/dL = 2 (dF/dG) L, taken as
// (B_s - B_s C^- B_s) L and q (L'q)' straight from the transformed equations, with no G^-1.
void rootFormGradient(QrvContext* ctx, const RandomSpec& spec, std::int64_t& r, double& a1, double& a2) {
  const std::int64_t n = spec.blockOrder;
  const double thetaRes = factoredResidual(ctx);
  const bool both = ctx->noProfile && ctx->unitResidual;
  // dF/dG on the parameters' scale from the terms on C's, as in the G^-1 form; the root on C's
  // scale is L / sigma where the equations carry a unit residual.
  const double scale = both ? 1.0 / thetaRes : 1.0;
  const double outerScale = ctx->noProfile && !ctx->unitResidual ? 1.0 : 1.0 / thetaRes;
  const double rootScale = both ? 1.0 / std::sqrt(thetaRes) : 1.0;
  const PatternInverse cInv(ctx);
  std::vector<double> traceL(static_cast<std::size_t>(n * n)), outerL(static_cast<std::size_t>(n * n));
  double* grad = ctx->gradientStore->gradient;
  for (std::int64_t b = 0; b < spec.groupCount; ++b) {
    std::fill(traceL.begin(), traceL.end(), 0.0);
    std::fill(outerL.begin(), outerL.end(), 0.0);
    qrvRootFormBlockTerms(ctx, spec, b, cInv, traceL.data(), outerL.data());
    if (ctx->noProfile) rootFormResidualTerms(ctx, spec, b, cInv, &a1, &a2);
    const std::int64_t first = spec.firstParm + b * spec.blockParmCount;
    if (spec.rootAsRead) {
      // The equations' root is the centred one: every entry of its derivative, then the chain.
      std::vector<double> t(static_cast<std::size_t>(n * n)), d(static_cast<std::size_t>(spec.blockParmCount));
      for (std::int64_t e = 0; e < n * n; ++e) t[e] = 2.0 * scale / rootScale * (traceL[e] - outerScale * outerL[e]);
      qrvRootAsReadRootGradient(spec, ctx->theta + first, t.data(), d.data());
      for (std::int64_t at = 0; at < spec.blockParmCount; ++at)
        if (isFree(ctx, first + at)) grad[r++] = d[at];
      continue;
    }
    forEachRootEntry(n, spec.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if (!isFree(ctx, first + at)) return;
      grad[r++] = 2.0 * scale / rootScale * (traceL[i * n + j] - outerScale * outerL[i * n + j]);
    });
  }
}

// Every other TYPE: the elementwise gradient of each GROUP block and the chain rule.
void chainGradient(QrvContext* ctx, const RandomSpec& spec, std::int64_t& r, double& a1, double& a2) {
  if (spec.rootForm == kRootFormActive && (spec.type == kCovUN || spec.type == kCovCHOL)) {
    rootFormGradient(ctx, spec, r, a1, a2);
    return;
  }
  const std::int64_t n = spec.blockOrder, m = n * (n + 1) / 2;
  AllocatorScratch<double> g(ctx, m), d(ctx, m);
  double* grad = ctx->gradientStore->gradient;
  for (std::int64_t b = 0; b < spec.groupCount; ++b) {
    double traceSum = 0.0, quadSum = 0.0;
    QrvGGradientUn(ctx, spec, b, g.get(), &traceSum, &quadSum);
    if (ctx->noProfile) {
      a1 += traceSum;
      a2 += quadSum;
    }
    const std::int64_t first = spec.firstParm + b * spec.blockParmCount;
    const double* v = ctx->theta + first;
    if (spec.rootAsRead) {
      qrvRootAsReadGradient(spec, v, g.get(), d.get());
      for (std::int64_t at = 0; at < spec.blockParmCount; ++at)
        if (isFree(ctx, first + at)) grad[r++] = d[at];
      continue;
    }
    if (spec.type == kCovUN || spec.type == kCovCHOL) {
      // G = LL': dG_ab/dL_ij = [a = i] L_bj + [b = i] L_aj; the parameters are the entries of L
      // within its band, by rows.
      qrvExpandBandedRoot(v, n, spec.band, d.get());
      const double* l = d.get();
      std::int64_t at = 0;
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j <= i; ++j) {
          if (i - j >= spec.band) continue;
          if (!isFree(ctx, first + at++)) continue;
          double x = l[i * (i + 1) / 2 + j] * g[i * (i + 1) / 2 + i];
          for (std::int64_t k = j; k < n; ++k) x += l[k * (k + 1) / 2 + j] * g[packedIndex(k, i)];
          grad[r++] = x;
        }
      continue;
    }
    const char* onRoot = ctx->optimStatus ? ctx->optimStatus->rootVariance : nullptr;
    for (std::int64_t which = 0; which < spec.blockParmCount; ++which) {
      if (!isFree(ctx, first + which)) continue;
      if (onRoot && onRoot[r]) rootVarianceDerivative(spec, v, which, d.get());
      else qrvCovarianceDerivative(spec.type, spec.blockOrder, spec.blockParmCount, v, which, d.get());
      grad[r++] = zvdot11(g.get(), d.get(), m);
    }
  }
}

}  // namespace

std::int64_t runningIteration(const QrvContext* ctx) {
  const OptimStatus* os = ctx->optimStatus;
  return os != nullptr && os->running == 1 ? static_cast<std::int64_t>(os->iteration) + 1 : -1;
}

void guardElements(double elements, int code) {
  if (elements > kMaxElements || 8.0 * elements > kMaxBytes) {
    xpmlog(kCatalog, kMsgTooLarge);
    xexit(code);
  }
}

void guardPacked(std::int64_t n, int code) {
  const double dn = static_cast<double>(n);
  guardElements((dn + 1.0) * (dn / 2.0), code);
}

bool qrvBlockIllConditioned(const double* q, std::int64_t n) {
  if (n < 2) return false;
  std::vector<double> a(q, q + n * (n + 1) / 2), w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(9 * n));
  zeigen2(Count32(static_cast<std::int32_t>(n)), a.data(), w.data(), Count32(0), nullptr, work.data());
  // A g-inverse with a dropped pivot is singular, not ill-conditioned: its block keeps q S q.
  return w.back() > 0.0 && w.front() > kGBlockConditionLimit * w.back();
}

void qrvBlockTermsWithoutGInverse(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, const double* q,
                                  const PatternInverse& cInv, double* trace, double* outer) {
  MatrixObject& c = qrvMatrixObject(ctx->mmeMatrix);
  const std::int64_t n = spec.blockOrder, mo = ctx->mmeOrder, p = ctx->nFixedColumns;
  // In root form B is the untransformed equations kept beside C, whose columns D takes to C's.
  const bool rootForm = q == nullptr;
  const double* values = rootForm ? ctx->rootFormValues : c.values;
  const double* rhs = rootForm ? ctx->rootFormRhs : ctx->rhs;
  std::optional<RootFormLayout> layout;
  if (rootForm) layout.emplace(ctx, kRootFormActive);
  const BlockColumnsAbove above(ctx, spec, block, values);
  const std::int64_t width = spec.subjectColumns, base = above.base();
  const std::int64_t slots = spec.subjectCount * n;

  // The columns that the block's rows of B meet, over all subjects: 1 + their index, 0 elsewhere.
  AllocatorScratch<std::int64_t> metIndex(ctx, mo);
  std::int64_t nMet = 0;
  auto meet = [&](std::int64_t k) {
    if (metIndex[k] == 0) metIndex[k] = ++nMet;
  };
  for (std::int64_t at = 0; at < above.size(); ++at) meet(above.row(at));
  for (std::int64_t sl = 0; sl < slots; ++sl) {
    const std::int64_t j = base + (sl / n) * width + sl % n;
    for (std::int64_t e = c.rowStarts[j]; e < c.rowStarts[j + 1]; ++e) meet(c.colIdx[e]);
  }
  // C^- between those columns: a fixed column's row from a solve (when there are fewer fixed
  // columns than block columns in all), the rest from one selected inversion where C stores the
  // pair. A subject meeting a pair that neither holds takes C^- B for its block by n solves.
  const bool fixedBySolves = p <= slots;
  AllocatorScratch<double> fixedInv(ctx, fixedBySolves ? p * nMet : 0);
  if (fixedBySolves && p > 0) {
    const std::int64_t batch = std::min<std::int64_t>(p, 64);
    AllocatorScratch<double> unit(ctx, batch * mo), x(ctx, batch * mo);
    for (std::int64_t f0 = 0; f0 < p; f0 += batch) {
      const std::int64_t count = std::min(batch, p - f0);
      std::fill(unit.get(), unit.get() + batch * mo, 0.0);
      for (std::int64_t f = 0; f < count; ++f) unit[f * mo + f0 + f] = 1.0;
      qrvMatrixCheck(c.solve(unit.get(), x.get(), count));
      for (std::int64_t f = 0; f < count; ++f)
        for (std::int64_t k = 0; k < mo; ++k)
          if (metIndex[k] > 0) fixedInv[(f0 + f) * nMet + metIndex[k] - 1] = x[f * mo + k];
    }
  }
  auto inverseAt = [&](std::int64_t i, std::int64_t j, double* value) {
    if (fixedBySolves && (i < p || j < p)) {
      *value = i < p ? fixedInv[i * nMet + metIndex[j] - 1] : fixedInv[j * nMet + metIndex[i] - 1];
      return true;
    }
    return cInv.find(i, j, value);
  };
  std::unique_ptr<AllocatorScratch<double>> dense, solved;  // the n solves of a subject, when needed
  AllocatorScratch<double> bcb(ctx, n * n), qu(ctx, n);
  AllocatorScratch<std::int64_t> local(ctx, mo);  // 1 + position in `met`, 0 when not met
  std::vector<std::vector<std::pair<std::int64_t, double>>> rows(static_cast<std::size_t>(n));
  std::vector<std::int64_t> met, rowCols;
  std::vector<double> inv, bk, rowValues, bss(static_cast<std::size_t>(n * n));
  for (std::int64_t subj = 0; subj < spec.subjectCount; ++subj) {
    const std::int64_t col = base + subj * width;
    met.clear();
    for (std::int64_t a = 0; a < n; ++a) {
      auto& row = rows[a];
      row.clear();
      const std::int64_t sl = subj * n + a;
      for (std::int64_t at = above.begin(sl); at < above.end(sl); ++at) row.emplace_back(above.row(at), above.value(at));
      for (std::int64_t k = c.rowStarts[col + a]; k < c.rowStarts[col + a + 1]; ++k)
        row.emplace_back(c.colIdx[k], values[k]);
      // B = C without this subject's block of G^-1, or in root form B D.
      for (auto& [k, v] : row)
        if (k >= col && k < col + n) {
          if (!rootForm) v -= q[packedIndex(a, k - col)];
          bss[a * n + (k - col)] = v;
        }
      if (rootForm) {
        rowCols.clear();
        rowValues.clear();
        for (const auto& [k, v] : row) rowCols.push_back(k), rowValues.push_back(v);
        layout->applyToRow(rowCols.data(), rowValues.data(), rowCols.size());
        for (std::size_t t = 0; t < row.size(); ++t) row[t].second = rowValues[t];
      }
      double x = rhs[col + a];
      for (const auto& [k, v] : row) {
        // q u = Z'R^-1 e: the random rows of the equations, rhs - B solution.
        x -= v * ctx->solution[k];
        if (local[k] == 0) {
          met.push_back(k);
          local[k] = static_cast<std::int64_t>(met.size());
        }
      }
      qu[a] = x;
    }
    // B_s. C^- B_.s over the columns met.
    const std::size_t km = met.size();
    inv.assign(km * km, 0.0);
    bool complete = true;
    for (std::size_t i = 0; i < km && complete; ++i)
      for (std::size_t j = 0; j <= i && complete; ++j) {
        complete = inverseAt(met[i], met[j], &inv[i * km + j]);
        inv[j * km + i] = inv[i * km + j];
      }
    if (complete) {
      bk.assign(static_cast<std::size_t>(n) * km, 0.0);
      for (std::int64_t a = 0; a < n; ++a)
        for (const auto& [k, v] : rows[a]) {
          const double* ik = inv.data() + (local[k] - 1) * km;
          for (std::size_t j = 0; j < km; ++j) bk[a * km + j] += v * ik[j];
        }
      for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b <= a; ++b) {
          double x = 0.0;
          for (const auto& [k, v] : rows[b]) x += bk[a * km + (local[k] - 1)] * v;
          bcb[a * n + b] = x;
        }
    } else {
      if (!dense) {
        dense = std::make_unique<AllocatorScratch<double>>(ctx, n * mo);
        solved = std::make_unique<AllocatorScratch<double>>(ctx, n * mo);
      }
      double* d = dense->get();
      for (std::int64_t a = 0; a < n; ++a)
        for (const auto& [k, v] : rows[a]) d[a * mo + k] = v;
      qrvMatrixCheck(c.solve(d, solved->get(), n));
      for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b <= a; ++b) {
          double x = 0.0;
          for (const auto& [k, v] : rows[a]) x += v * (*solved)[b * mo + k];
          bcb[a * n + b] = x;
        }
      for (std::int64_t a = 0; a < n; ++a)
        for (const auto& [k, v] : rows[a]) d[a * mo + k] = 0.0;
    }
    for (std::int64_t a = 0; a < n; ++a)
      for (std::int64_t b = 0; b <= a; ++b) {
        // B_ab, the entry of row a at column col + b.
        trace[a * (a + 1) / 2 + b] += bss[a * n + b] - bcb[a * n + b];
        outer[a * (a + 1) / 2 + b] += qu[a] * qu[b];
      }
    for (const std::int64_t k : met) local[k] = 0;
  }
}

namespace {

// The elementwise gradient of G block `block` (off-diagonal entries doubled) on the parameters'
// scale, from the terms without G^-1 (q null in root form).
void gradientWithoutGInverse(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, const double* q,
                             const PatternInverse& cInv, double* out) {
  const std::int64_t n = spec.blockOrder, m = n * (n + 1) / 2;
  const double thetaRes = factoredResidual(ctx);
  AllocatorScratch<double> trace(ctx, m), outer(ctx, m);
  qrvBlockTermsWithoutGInverse(ctx, spec, block, q, cInv, trace.get(), outer.get());
  const double outerScale = ctx->noProfile && !ctx->unitResidual ? 1.0 : 1.0 / thetaRes;
  const double scale = ctx->noProfile && ctx->unitResidual ? 1.0 / thetaRes : 1.0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      const std::int64_t e = i * (i + 1) / 2 + j;
      const double x = scale * (trace[e] - outerScale * outer[e]);
      out[e] = i == j ? x : 2.0 * x;
    }
}

// The elementwise gradient of a G block of another TYPE in root form (mme/root_form.h), from B and
// C_b without G^-1, as for a nearly singular block: its root may be singular.
int rootFormBlockGradient(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, double* out, double* traceSum,
                          double* quadSum) {
  const PatternInverse cInv(ctx);
  gradientWithoutGInverse(ctx, spec, block, nullptr, cInv, out);
  if (ctx->noProfile) {
    *traceSum = *quadSum = 0.0;
    rootFormResidualTerms(ctx, spec, block, cInv, traceSum, quadSum);
  }
  return 0;
}

}  // namespace

std::int64_t qrvFreeParmCount(const QrvContext* ctx) {
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) count += isFree(ctx, i) ? 1 : 0;
  return count;
}

int QrvGGradientUn(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, double* out, double* traceSum,
                   double* quadSum) {
  const std::int64_t n = spec.blockOrder;
  guardPacked(n, kServiceFailureCode);
  if (spec.rootForm == kRootFormActive) return rootFormBlockGradient(ctx, spec, block, out, traceSum, quadSum);
  const std::int64_t m = n * (n + 1) / 2;
  AllocatorScratch<double> o(ctx, m), t(ctx, m);
  const double thetaRes = factoredResidual(ctx);
  const double* q = qrvMatrixObject(spec.blockObjects[block]).packedData;
  const bool nearSingular = qrvBlockIllConditioned(q, n);
  // The block of C^- of every subject comes from one selected inversion, not n solves each.
  const PatternInverse cInv(ctx);
  if (!nearSingular || ctx->noProfile) {
    const std::int64_t base = ctx->nFixedColumns + spec.firstRandomColumn + block * n;
    for (std::int64_t subj = 0; subj < spec.subjectCount; ++subj) {
      const std::int64_t col = base + subj * spec.subjectColumns;
      const double* u = ctx->solution + col;
      for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t j = 0; j <= k; ++j) {
          o[k * (k + 1) / 2 + j] += cInv.at(col + k, col + j);
          t[k * (k + 1) / 2 + j] += u[j] * u[k];
        }
    }
  }
  if (ctx->noProfile && ctx->unitResidual)
    for (std::int64_t e = 0; e < m; ++e) o[e] *= thetaRes;
  else if (!ctx->noProfile)
    for (std::int64_t e = 0; e < m; ++e) t[e] /= thetaRes;

  if (ctx->noProfile) {
    double tr = 0.0, qs = 0.0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) {
        const std::int64_t e = i * (i + 1) / 2 + j;
        const double twice = i == j ? 1.0 : 2.0;
        tr += twice * o[e] * q[e];
        qs += twice * t[e] * q[e];
      }
    if (ctx->unitResidual) tr /= thetaRes;
    *traceSum = tr;
    *quadSum = qs;
  }
  const double subjects = static_cast<double>(spec.subjectCount);
  const bool both = ctx->noProfile && ctx->unitResidual;
  if (nearSingular) {
    // n_s q - q S q would multiply the rounding of C^- by q twice; the sums above multiply it
    // once, as the gradient of a VC variance does.
    gradientWithoutGInverse(ctx, spec, block, q, cInv, out);
    return 0;
  }
  // out = Q S Q with S = o + t, through the full symmetric matrices.
  std::vector<double> qs(static_cast<std::size_t>(n * n)), sq(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double x = 0.0;
      for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t e = packedIndex(k, j);
        x += q[packedIndex(i, k)] * (o[e] + t[e]);
      }
      qs[i * n + j] = x;
    }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double x = 0.0;
      for (std::int64_t k = 0; k < n; ++k) x += qs[i * n + k] * q[packedIndex(k, j)];
      const std::int64_t e = i * (i + 1) / 2 + j;
      x = both ? (subjects * q[e] - x / thetaRes) / thetaRes : subjects * q[e] - x;
      out[e] = i == j ? x : 2.0 * x;
    }
  return 0;
}

int QrvGradient(QrvContext* ctx) {
  const double s = ctx->noProfile ? 1.0 : ctx->sigma2;
  const double thetaRes = factoredResidual(ctx);
  double* grad = ctx->gradientStore->gradient;
  vzfdl(grad, qrvFreeParmCount(ctx), 0.0);
  std::int64_t r = 0;
  double a1 = 0.0, a2 = 0.0;
  if (ctx->nRandom > 0) traceNote(ctx, kMsgGradientIteration, kMsgGradient);
  for (std::int32_t st = 0; st < ctx->nRandom; ++st) {
    const RandomSpec& spec = ctx->randomSpecs[st];
    const bool diagonal = spec.type == kCovVC || (spec.type == kCovTOEP && spec.band == 1);
    if (diagonal) {
      const int rc = diagonalGradient(ctx, spec, r, s, thetaRes, a1, a2);
      if (rc != 0) return rc;
      continue;
    }
    guardPacked(spec.blockOrder, kServiceFailureCode);
    switch (spec.type) {
      case kCovCS:
      case kCovUN:
      case kCovAR:
      case kCovTOEP:
      case kCovCSH:
      case kCovCHOL:
      case kCovUC:
      case kCovUCH:
        chainGradient(ctx, spec, r, a1, a2);
        break;
      default:
        break;
    }
  }
  if (ctx->repeated != nullptr) {
    traceNote(ctx, kMsgRGradientIteration, kMsgRGradient);
    QrvRGradient(ctx, r);
  } else if (ctx->noProfile && isFree(ctx, ctx->residualParmIndex) && ctx->residualParmIndex < ctx->nOptimized) {
    // y'Py as the solve left it (yy - s'r, kept to its digits), not that difference taken again.
    grad[r] = ((static_cast<double>(ctx->nUsed - ctx->rankC) + a1) - (ctx->yPy - a2) / thetaRes) / thetaRes;
  }
  return 0;
}

}  // namespace qrv
