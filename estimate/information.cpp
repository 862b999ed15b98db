// The average information of -2 l_R in the printed covariance parameters (estimate/information.h).
//
// The equations carry V / s with s the residual variance where they have a unit residual (s = 1
// otherwise): C = T'R_e^-1 T + G_e^-1 with R = s R_e, G = s G_e, so P = P_e / s and
// P y = R_e^-1 e / s. With q = Z'R_e^-1 e (one pass over the rows), a G-side parameter's variate
// is Z D q / s and an R-side one's D R_e^-1 e / s, D the derivative of the absolute G or R block in
// the printed parameter (taken into the fit's coordinates of a centred block). Rows and
// residuals are scaled by the roots of their weights, as the equations hold them; then with v the
// variates times s, AI = (v'R_b^-1 v - H'C^- H) / s^3, H = T'R_b^-1 v over the blocks R_b of the
// rows (each row alone without an R side). In root form C^- = D_L C_b^- D_L' (mme/root_form.h):
// H goes through D_L' before the one solve.
#include "estimate/information.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "estimate/gradient_internal.h"
#include "estimate/theta_roles.h"
#include "mme/cov_blocks.h"
#include "mme/covariate_centering.h"
#include "mme/equations_internal.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "numerics/eigen.h"
#include "numerics/kernels.h"
#include "output/covparms_table.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kServiceFailureCode = 1012;

bool diagonalType(const RandomSpec& r) { return r.type == kCovVC || (r.type == kCovTOEP && r.band == 1); }

bool supportedStructures(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.blockParmCount == 0) continue;
    if (r.pedigreeEffect || (!diagonalType(r) && !isDenseGType(r.type, r.band))) return false;
  }
  const RepeatedSpec* rep = ctx->repeated;
  return rep == nullptr || rep->blockParmCount == 0 || rep->type == kCovVC || rep->type == kCovAR ||
         rep->type == kCovUN || rep->type == kCovCHOL;
}

// The derivative of a block (order n, type, band, parameters printed as `block`) in its parameter
// `local`, packed lower by rows, on the absolute scale of the block as read.
void printedDerivative(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count, const double* block,
                       std::int64_t local, double* d) {
  const std::int64_t m = n * (n + 1) / 2;
  if (qrvPrintedAsCovariances(type, band, n, count)) {
    std::fill(d, d + m, 0.0);
    d[local] = 1.0;
    return;
  }
  if (type == kCovUN || type == kCovCHOL) {
    std::vector<double> l(static_cast<std::size_t>(m));
    qrvExpandBandedRoot(block, n, band, l.data());
    forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if (at == local) qrvRootEntryDerivative(l.data(), n, i, j, d);
    });
    return;
  }
  qrvCovarianceDerivative(type, n, count, block, local, d);
}

// y = S x for a packed symmetric S of order n.
void symmetricTimes(const double* s, const double* x, std::int64_t n, double* y) {
  for (std::int64_t a = 0; a < n; ++a) {
    double v = 0.0;
    for (std::int64_t b = 0; b < n; ++b) v += s[packedIndex(a, b)] * x[b];
    y[a] = v;
  }
}

bool allFinite(const double* v, std::int64_t n) {
  return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// A derivative divided by its largest entry (left as it is where that is 0); the divisor.
double toUnitEntries(std::vector<double>& d) {
  double largest = 0.0;
  for (const double x : d) largest = std::max(largest, std::fabs(x));
  if (!(largest > 0.0)) return 1.0;
  for (double& x : d) x /= largest;
  return largest;
}

class Information {
 public:
  Information(QrvContext* ctx, const InformationRequest& request)
      : ctx_(ctx),
        request_(request),
        p_(ctx->nFixedColumns),
        mo_(ctx->mmeOrder),
        k_(ctx->nCovParms),
        rows_(*ctx->rowBuffers) {}

  int run(PrintedInformation* out);

 private:
  void choose();
  void takeSolution();
  int gEntries();
  void rDerivatives();
  bool pass(bool variates);
  void rowPass(bool variates);
  bool blockPass(bool variates);
  // Adds z to row x's variate of the matrix's parameter `at`.
  void add(std::int64_t x, std::int64_t at, double z);
  void sums(std::int64_t rows, const double* rInverse, const std::int64_t* index, const double* value,
            std::int64_t width, const std::int64_t* counts, const double* sqrtW);
  void solve(double* x);

  QrvContext* ctx_;
  const InformationRequest& request_;
  const std::int64_t p_, mo_, k_;
  RowBuffers& rows_;
  std::int64_t nf_ = 0;
  std::vector<std::int64_t> position_;  // k: the matrix's row of each parameter, -1 when left out
  std::vector<double> printed_;
  std::vector<double> units_;  // by row: what unitFree divided its derivative by
  double scale_ = 1.0;
  // A common factor of the variates: where the equations carry V itself (no unit residual), the
  // largest variance as printed, so that sums of v'R^-1 v in a response's units of 1e100 (R^-1
  // near 1e-200, each variate near 1e-100) stand near 1 rather than underflow.
  double variateScale_ = 1.0;
  const double* solution_ = nullptr;
  std::vector<double> ownSolution_;
  bool rBlocks_ = false;
  std::int64_t residual_ = -1;  // the row whose variate is the residual itself

  // Z'R_e^-1 e over the random columns, and for each random column the rows of the parameters
  // whose G derivative meets it with the entry of D q there.
  std::vector<double> zre_;
  std::vector<std::int64_t> start_, entryRow_;
  std::vector<double> entryValue_;

  struct RDerivative {
    std::int64_t group, row;
    std::vector<double> d;
  };
  std::vector<RDerivative> rDerivatives_;

  // One row's (or R block's) variates: by row of the matrix, those touched listed.
  std::vector<double> v_;
  std::vector<std::int64_t> touched_, local_;
  std::vector<double> rv_;  // R_b^-1 v of the block, by touched parameter
  std::vector<double> info_;
  double* h_ = nullptr;      // H by columns, one per parameter, for the solve
  double* hRows_ = nullptr;  // H by rows of the equations while the rows are passed
};

void Information::choose() {
  position_.assign(static_cast<std::size_t>(k_), -1);
  for (std::int64_t i = 0; i < k_; ++i)
    if (request_.includeHeld || ctx_->heldFlags == nullptr || !ctx_->heldFlags[i]) position_[i] = nf_++;
  units_.assign(static_cast<std::size_t>(nf_), 1.0);
  printed_ = qrvPrintedParameters(ctx_, request_.asRead);
  scale_ = ctx_->unitResidual ? ctx_->sigma2 : 1.0;
  if (request_.unitFree && !ctx_->unitResidual) {
    double largest = 0.0;
    for (std::int64_t i = 0; i < k_; ++i)
      if (parameterRole(ctx_, i) != ParmRole::correlation && std::isfinite(printed_[i]))
        largest = std::max(largest, std::fabs(printed_[i]));
    if (largest > 0.0) variateScale_ = largest;
  }
  const RepeatedSpec* rep = ctx_->repeated;
  rBlocks_ = rep != nullptr && ctx_->covKind != 0 && rep->blockParmCount > 0;
  // The residual variance's variate is P y itself: the last parameter where there is no R block
  // (a REPEATED VC variance of a model without covariance structures too), else the profiled one.
  if (!rBlocks_ || !ctx_->noProfile) residual_ = position_[k_ - 1];
}

void Information::takeSolution() {
  solution_ = ctx_->solution;
  const RootFormLayout layout(ctx_, kRootFormActive);
  if (layout.empty() || request_.rootFormSolution == RootFormSolution::effects) return;
  // u = L b over each block of a statement in root form.
  ownSolution_.assign(ctx_->solution, ctx_->solution + mo_);
  for (const RootFormLayout::Statement& st : layout.statements())
    for (std::int64_t first = st.first; first < st.end; first += st.n) {
      const RootFormLayout::Block blk = layout.at(first);
      for (std::int64_t a = 0; a < blk.n; ++a) {
        double u = 0.0;
        for (std::int64_t j = 0; j <= a; ++j) u += blk.l[a * (a + 1) / 2 + j] * ctx_->solution[first + j];
        ownSolution_[first + a] = u;
      }
    }
  solution_ = ownSolution_.data();
}

// The entries D q of every G-side parameter at the random columns its block covers: counted
// column by column, then filled.
int Information::gEntries() {
  const std::int64_t q = ctx_->nRandomColumns;
  std::vector<std::int64_t> count(static_cast<std::size_t>(q), 0);
  // Each statement's derivatives by GROUP level and parameter, in the fit's coordinates (none for
  // a diagonal block, whose D is the identity over its variance's columns).
  std::vector<std::vector<std::vector<double>>> derivatives(static_cast<std::size_t>(ctx_->nRandom));
  const auto rowOf = [&](const RandomSpec& r, std::int64_t g, std::int64_t at) {
    return position_[r.firstParm + g * r.blockParmCount + at];
  };
  // Calls f(random column, GROUP level, parameter of the level) for the parameter of a diagonal
  // block that covers each column, or f(column, level, -1) for each column of a dense block.
  const auto forEachColumn = [&](const RandomSpec& r, auto&& f) {
    const std::int64_t n = r.blockOrder;
    for (std::int64_t subj = 0; subj < r.subjectCount; ++subj)
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        std::int64_t col = r.firstRandomColumn + subj * r.subjectColumns + g * n;
        if (!diagonalType(r)) {
          for (std::int64_t a = 0; a < n; ++a) f(col + a, g, std::int64_t{-1});
          continue;
        }
        const std::int32_t effects = r.type == kCovVC ? r.nEffects : 1;
        for (std::int32_t e = 0; e < effects; ++e) {
          const std::int64_t columns = r.type == kCovVC ? r.firstEffectRec[e].nColumns : n;
          for (std::int64_t c = 0; c < columns; ++c) f(col++, g, std::int64_t{e});
        }
      }
  };
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    const std::int64_t n = r.blockOrder, m = n * (n + 1) / 2, parms = r.blockParmCount;
    if (parms == 0) continue;
    auto& ds = derivatives[static_cast<std::size_t>(s)];
    if (!diagonalType(r)) {
      guardPacked(n, kServiceFailureCode);
      ds.resize(static_cast<std::size_t>(r.groupCount * parms));
      const bool root = r.type == kCovUN || r.type == kCovCHOL;
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        // Free of units, the derivatives are those of the block with its variances and covariances
        // over the largest of them (G is of the first degree in them, so a correlation's derivative
        // scales with it, theirs do not): a block in units of 1e-90 would have products of two
        // variances underflow to 0 in a correlation's.
        std::vector<double> block(printed_.begin() + r.firstParm + g * parms, printed_.begin() + r.firstParm + (g + 1) * parms);
        double size = 0.0;
        const auto scaled = [&](std::int64_t at) { return parameterRole(ctx_, r.firstParm + g * parms + at) != ParmRole::correlation; };
        if (request_.unitFree && !root) {
          for (std::int64_t at = 0; at < parms; ++at)
            if (scaled(at) && std::isfinite(block[static_cast<std::size_t>(at)])) size = std::max(size, std::fabs(block[static_cast<std::size_t>(at)]));
          if (size > 0.0)
            for (std::int64_t at = 0; at < parms; ++at)
              if (scaled(at)) block[static_cast<std::size_t>(at)] /= size;
        }
        for (std::int64_t at = 0; at < parms; ++at) {
          if (rowOf(r, g, at) < 0) continue;
          std::vector<double>& d = ds[static_cast<std::size_t>(g * parms + at)];
          d.assign(static_cast<std::size_t>(m), 0.0);
          printedDerivative(r.type, r.band, n, parms, block.data(), at, d.data());
          if (!allFinite(d.data(), m)) return kInformationUnbounded;
          if (request_.asRead) qrvCentreSymmetric(r, d.data(), nullptr);
          if (request_.unitFree)
            units_[static_cast<std::size_t>(rowOf(r, g, at))] = toUnitEntries(d) * (size > 0.0 && !scaled(at) ? size : 1.0);
        }
      }
    }
    forEachColumn(r, [&](std::int64_t col, std::int64_t g, std::int64_t at) {
      if (at >= 0) {
        count[col] += rowOf(r, g, at) >= 0 ? 1 : 0;
        return;
      }
      for (std::int64_t b = 0; b < parms; ++b) count[col] += rowOf(r, g, b) >= 0 ? 1 : 0;
    });
  }
  start_.assign(static_cast<std::size_t>(q + 1), 0);
  for (std::int64_t c = 0; c < q; ++c) start_[c + 1] = start_[c] + count[c];
  entryRow_.assign(static_cast<std::size_t>(start_[q]), 0);
  entryValue_.assign(static_cast<std::size_t>(start_[q]), 0.0);
  std::vector<std::int64_t> next(start_.begin(), start_.end() - 1);
  std::vector<double> dq;
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    const std::int64_t n = r.blockOrder, parms = r.blockParmCount;
    if (parms == 0) continue;
    const auto& ds = derivatives[static_cast<std::size_t>(s)];
    dq.resize(static_cast<std::size_t>(n));
    forEachColumn(r, [&](std::int64_t col, std::int64_t g, std::int64_t at) {
      if (at >= 0) {
        if (const std::int64_t row = rowOf(r, g, at); row >= 0) {
          entryRow_[next[col]] = row;
          entryValue_[next[col]++] = zre_[col];
        }
        return;
      }
      // The first column of a block forms D q for all of its columns.
      const std::int64_t a = (col - r.firstRandomColumn) % n, first = col - a;
      if (a != 0) return;
      for (std::int64_t b = 0; b < parms; ++b) {
        const std::int64_t row = rowOf(r, g, b);
        if (row < 0) continue;
        symmetricTimes(ds[static_cast<std::size_t>(g * parms + b)].data(), zre_.data() + first, n, dq.data());
        for (std::int64_t c = 0; c < n; ++c) {
          entryRow_[next[first + c]] = row;
          entryValue_[next[first + c]++] = dq[static_cast<std::size_t>(c)];
        }
      }
    });
  }
  return 0;
}

// Each R-side parameter's derivative of the absolute R block of its GROUP level.
void Information::rDerivatives() {
  if (!rBlocks_) return;
  const RepeatedSpec& rep = *ctx_->repeated;
  const std::int64_t n = rep.blockOrder, m = n * (n + 1) / 2, count = rep.blockParmCount;
  guardPacked(n, kServiceFailureCode);
  for (std::int64_t g = 0; g < rep.groupCount; ++g)
    for (std::int64_t at = 0; at < count; ++at) {
      const std::int64_t parm = rep.firstParm + g * count + at;
      if (position_[parm] < 0) continue;
      RDerivative rd{g, position_[parm], std::vector<double>(static_cast<std::size_t>(m), 0.0)};
      const double* block = printed_.data() + rep.firstParm + g * count;
      if (rep.type == kCovVC) {
        for (std::int64_t i = 0; i < n; ++i) rd.d[static_cast<std::size_t>(i * (i + 1) / 2 + i)] = 1.0;
      } else if (rep.type == kCovAR) {
        // Profiled, R = sigma2 times the correlations of its one parameter.
        const double parms[2] = {ctx_->noProfile ? block[0] : ctx_->sigma2, ctx_->noProfile ? block[1] : block[0]};
        qrvCovarianceDerivative(kCovAR, n, 2, parms, ctx_->noProfile ? at : 1, rd.d.data());
      } else {
        printedDerivative(rep.type, rep.band, n, count, block, at, rd.d.data());
      }
      if (request_.unitFree) units_[static_cast<std::size_t>(rd.row)] = toUnitEntries(rd.d);
      rDerivatives_.push_back(std::move(rd));
    }
}

void Information::add(std::int64_t x, std::int64_t at, double z) {
  if (local_[at] < 0) {
    local_[at] = static_cast<std::int64_t>(touched_.size());
    touched_.push_back(at);
  }
  v_[x * nf_ + at] += z;
}

// The sums of one block of `rows` rows (row x's entries at index/value + x * width, its variates
// at v_[x * nf_], the parameters touched listed): v'R_b^-1 v into the matrix and T'R_b^-1 v into H
// (R_b = 1 where rInverse is null), H by rows of the equations while the rows are passed.
void Information::sums(std::int64_t rows, const double* rInverse, const std::int64_t* index, const double* value,
                       std::int64_t width, const std::int64_t* counts, const double* sqrtW) {
  const auto t = static_cast<std::int64_t>(touched_.size());
  if (static_cast<std::int64_t>(rv_.size()) < rows * t) rv_.resize(static_cast<std::size_t>(rows * t));
  double* rv = rv_.data();
  if (variateScale_ != 1.0)
    for (std::int64_t x = 0; x < rows; ++x)
      for (std::int64_t a = 0; a < t; ++a) v_[x * nf_ + touched_[a]] *= variateScale_;
  for (std::int64_t x = 0; x < rows; ++x)
    for (std::int64_t a = 0; a < t; ++a) {
      if (rInverse == nullptr) {
        rv[x * t + a] = v_[x * nf_ + touched_[a]];
        continue;
      }
      double s = 0.0;
      for (std::int64_t y = 0; y < rows; ++y) s += rInverse[packedIndex(x, y)] * v_[y * nf_ + touched_[a]];
      rv[x * t + a] = s;
    }
  for (std::int64_t a = 0; a < t; ++a) {
    const std::int64_t ta = touched_[a];
    for (std::int64_t b = 0; b <= a; ++b) {
      const std::int64_t tb = touched_[b];
      double s = 0.0;
      for (std::int64_t x = 0; x < rows; ++x) s += v_[x * nf_ + ta] * rv[x * t + b];
      info_[ta >= tb ? ta * (ta + 1) / 2 + tb : tb * (tb + 1) / 2 + ta] += s;
    }
  }
  for (std::int64_t x = 0; x < rows; ++x)
    for (std::int64_t j = 0; j < counts[x]; ++j) {
      const double z = sqrtW[x] * value[x * width + j];
      double* row = hRows_ + index[x * width + j] * nf_;
      for (std::int64_t a = 0; a < t; ++a) row[touched_[a]] += z * rv[x * t + a];
    }
}

// Without R blocks each row is one: e and q from its entries, R_b = 1.
void Information::rowPass(bool variates) {
  const bool weighted = ctx_->hasWeight != 0;
  UtilRowReader reader(rewindUtData(ctx_), ctx_->nUtilRows, fitOrigin(ctx_));
  for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
    for (const UtilRow& row : *rows) {
      if (row.type != kRowUsed) continue;
      std::int64_t n = row.n;
      const std::int64_t* idx = row.index;
      const double* val = row.value;
      const double sw = weighted ? std::sqrt(row.weight()) : 1.0;
      double fit = 0.0;
      for (std::int64_t j = 0; j < n; ++j) fit += val[j] * solution_[idx[j]];
      const double e = (val[n] - fit) * sw;
      if (!variates) {
        for (std::int64_t j = idx[n]; j < n; ++j) zre_[idx[j] - p_] += sw * val[j] * e;
        continue;
      }
      for (std::int64_t j = idx[n]; j < n; ++j) {
        const std::int64_t c = idx[j] - p_;
        for (std::int64_t at = start_[c]; at < start_[c + 1]; ++at) add(0, entryRow_[at], sw * val[j] * entryValue_[at]);
      }
      if (residual_ >= 0) add(0, residual_, e);
      sums(1, nullptr, idx, val, 0, &n, &sw);
      for (const std::int64_t at : touched_) v_[at] = 0.0, local_[at] = -1;
      touched_.clear();
    }
}

// With R blocks, subject by subject and GROUP level by level, as the equations take the rows and
// with the inverses they take. False where a block is not positive semidefinite.
bool Information::blockPass(bool variates) {
  const std::int64_t n = ctx_->repeated->blockOrder;
  guardElements(static_cast<double>(nf_) * static_cast<double>(n), kServiceFailureCode);
  std::vector<double> e(static_cast<std::size_t>(n)), a(static_cast<std::size_t>(n));
  std::vector<std::int64_t> pos(static_cast<std::size_t>(n));
  if (variates) v_.assign(static_cast<std::size_t>(n * nf_), 0.0);
  return qrvForEachRBlock(ctx_, [&](const RBlockRows& block) {
    const std::int64_t k = block.rows, width = block.width;
    const std::int64_t* index = block.index;
    const double* value = block.values;
    for (std::int64_t x = 0; x < k; ++x) {
      const std::int64_t* idx = index + x * width;
      const double* val = value + x * width;
      const std::int64_t cnt = block.counts[x];
      pos[x] = idx[cnt + 1];
      double fit = 0.0;
      for (std::int64_t j = 0; j < cnt; ++j) fit += val[j] * solution_[idx[j]];
      e[x] = (val[cnt] - fit) * block.sqrtWeights[x];
    }
    const double* rinv = block.rInverse;
    for (std::int64_t x = 0; x < k; ++x) {
      double ax = 0.0;
      for (std::int64_t y = 0; y < k; ++y) ax += rinv[packedIndex(x, y)] * e[y];
      a[x] = ax;
    }
    // A row's random entries, from the fixed count on.
    const auto forEachRandom = [&](std::int64_t x, auto&& f) {
      const std::int64_t* idx = index + x * width;
      for (std::int64_t j = idx[block.counts[x]]; j < block.counts[x]; ++j) f(idx[j] - p_, value[x * width + j]);
    };
    if (!variates) {
      for (std::int64_t x = 0; x < k; ++x)
        forEachRandom(x, [&](std::int64_t c, double z) { zre_[c] += block.sqrtWeights[x] * z * a[x]; });
      return;
    }
    for (std::int64_t x = 0; x < k; ++x) {
      forEachRandom(x, [&](std::int64_t c, double z) {
        for (std::int64_t at = start_[c]; at < start_[c + 1]; ++at) add(x, entryRow_[at], block.sqrtWeights[x] * z * entryValue_[at]);
      });
      // A profiled residual variance: R_b R_b^-1 e.
      if (residual_ >= 0) add(x, residual_, e[x]);
    }
    for (const RDerivative& rd : rDerivatives_) {
      if (rd.group != block.group) continue;
      for (std::int64_t x = 0; x < k; ++x) {
        double z = 0.0;
        for (std::int64_t y = 0; y < k; ++y) z += rd.d[static_cast<std::size_t>(packedIndex(pos[x], pos[y]))] * a[y];
        add(x, rd.row, z);
      }
    }
    sums(k, rinv, index, value, width, block.counts, block.sqrtWeights);
    for (const std::int64_t at : touched_) {
      for (std::int64_t x = 0; x < k; ++x) v_[x * nf_ + at] = 0.0;
      local_[at] = -1;
    }
    touched_.clear();
  });
}

bool Information::pass(bool variates) {
  if (variates) {
    v_.assign(static_cast<std::size_t>(nf_), 0.0);
    local_.assign(static_cast<std::size_t>(nf_), -1);
    touched_.clear();
  }
  if (rBlocks_) return blockPass(variates);
  rowPass(variates);
  return true;
}

// H'C^- H off the sums, with C^- = D_L C_b^- D_L' for statements in root form. H comes by rows in
// x, which then takes the solutions.
void Information::solve(double* x) {
  if (nf_ == 0 || mo_ == 0) return;
  for (std::int64_t c = 0; c < mo_; ++c)
    for (std::int64_t f = 0; f < nf_; ++f) h_[f * mo_ + c] = x[c * nf_ + f];
  const RootFormLayout layout(ctx_, kRootFormActive);
  if (!layout.empty()) {
    std::vector<std::int64_t> columns(static_cast<std::size_t>(mo_));
    for (std::int64_t c = 0; c < mo_; ++c) columns[static_cast<std::size_t>(c)] = c;
    for (std::int64_t f = 0; f < nf_; ++f)
      for (const RootFormLayout::Statement& st : layout.statements())
        for (std::int64_t first = st.first; first < st.end; first += st.n)
          layout.applyToRow(columns.data() + first, h_ + f * mo_ + first, static_cast<std::size_t>(st.n));
  }
  qrvMatrixCheck(qrvMatrixObject(ctx_->mmeMatrix).solve(h_, x, nf_));
  for (std::int64_t a = 0; a < nf_; ++a)
    for (std::int64_t b = 0; b <= a; ++b) info_[packedIndex(a, b)] -= zvdot11(x + a * mo_, h_ + b * mo_, mo_);
}

int Information::run(PrintedInformation* out) {
  choose();
  takeSolution();
  rDerivatives();
  zre_.assign(static_cast<std::size_t>(ctx_->nRandomColumns), 0.0);
  if (ctx_->nRandomColumns > 0 && !pass(false)) return kInformationUnavailable;
  if (const int rc = gEntries(); rc != 0) return rc;

  guardElements(static_cast<double>(nf_) * static_cast<double>(mo_), kServiceFailureCode);
  // The optimizer's blocks serve where they are large enough: they are scratch between its calls.
  const bool own = rows_.infoBlockH == nullptr || rows_.infoBlockX == nullptr || nf_ > ctx_->nOptimized;
  AllocatorScratch<double> ownH(ctx_, own ? nf_ * mo_ : 0), ownX(ctx_, own ? nf_ * mo_ : 0);
  h_ = own ? ownH.get() : rows_.infoBlockH;
  double* x = own ? ownX.get() : rows_.infoBlockX;
  hRows_ = x;
  std::fill(hRows_, hRows_ + nf_ * mo_, 0.0);
  info_.assign(static_cast<std::size_t>(nf_ * (nf_ + 1) / 2), 0.0);
  if (!pass(true)) return kInformationUnavailable;
  std::vector<double> gross(static_cast<std::size_t>(nf_));
  for (std::int64_t a = 0; a < nf_; ++a) gross[static_cast<std::size_t>(a)] = info_[packedIndex(a, a)];
  solve(x);
  h_ = hRows_ = nullptr;

  const double divisor = request_.unitFree ? scale_ : scale_ * scale_ * scale_;
  for (double& a : info_) a /= divisor;
  for (double& a : gross) a /= divisor;
  for (std::int64_t i = 0; i < k_; ++i)
    if (position_[i] >= 0) {
      out->parms.push_back(i);
      out->values.push_back(printed_[i]);
    }
  out->matrix = std::move(info_);
  out->gross = std::move(gross);
  out->units = std::move(units_);
  return 0;
}

}  // namespace

std::vector<double> qrvPrintedParameters(const QrvContext* ctx, bool asRead) {
  const std::int64_t k = ctx->nCovParms;
  std::vector<double> printed(ctx->theta, ctx->theta + k);
  if (!ctx->noProfile) {
    profiledToPrinted(ctx, ctx->sigma2, printed.data(), ctx->nGParms);
    printed[k - 1] = ctx->sigma2;
  }
  if (asRead) {
    qrvPrintedCovParms(ctx, printed.data());
    return printed;
  }
  // A root as read (RandomSpec::rootAsRead) becomes the centred root the equations take.
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.columnCentre || !r.rootAsRead) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      double* block = printed.data() + r.firstParm + g * r.blockParmCount;
      const std::vector<double> root(block, block + r.blockParmCount);
      qrvCentredRoot(r, root.data(), block);
    }
  }
  qrvRootsToCovariances(ctx, printed.data());
  return printed;
}

int qrvPrintedInformation(QrvContext* ctx, const InformationRequest& request, PrintedInformation* out) {
  *out = PrintedInformation{};
  if (ctx->nCovParms <= 0 || ctx->theta == nullptr) return 0;
  // The residual variance scales the equations, or the printed parameters of a profiled fit.
  const bool scaled = ctx->unitResidual || !ctx->noProfile;
  if ((scaled && (isMissing(ctx->sigma2) || !(ctx->sigma2 > 0.0))) ||
      (ctx->mmeOrder > 0 && (ctx->mmeMatrix == nullptr || !ctx->solution)) || ctx->rowBuffers == nullptr ||
      !supportedStructures(ctx))
    return kInformationUnavailable;
  Information information(ctx, request);
  const int rc = information.run(out);
  if (rc != 0) *out = PrintedInformation{};
  return rc;
}

bool qrvFullUnBlock(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count) {
  return qrvPrintedAsCovariances(type, band, n, count);
}

bool qrvPrintedDerivativeZero(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count, const double* block,
                              std::int64_t local) {
  std::vector<double> d(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  printedDerivative(type, band, n, count, block, local, d.data());
  return std::all_of(d.begin(), d.end(), [](double x) { return x == 0.0; });
}

ScaledEigen qrvScaledEigen(const std::vector<double>& packed, std::int64_t n) {
  ScaledEigen out;
  out.scale.assign(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = packed[static_cast<std::size_t>(i * (i + 1) / 2 + i)];
    out.scale[static_cast<std::size_t>(i)] = d > 0.0 ? std::sqrt(d) : 0.0;
  }
  std::vector<double> a(static_cast<std::size_t>(n * (n + 1) / 2));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      const double si = out.scale[static_cast<std::size_t>(i)], sj = out.scale[static_cast<std::size_t>(j)];
      const std::size_t at = static_cast<std::size_t>(i * (i + 1) / 2 + j);
      a[at] = si > 0.0 && sj > 0.0 ? packed[at] / (si * sj) : 0.0;
    }
  out.values.assign(static_cast<std::size_t>(n), 0.0);
  out.vectors.assign(static_cast<std::size_t>(n * n), 0.0);
  if (n == 0) return out;
  std::vector<double> work(static_cast<std::size_t>(9 * n));
  out.code = zeigen2(Count32(static_cast<std::int32_t>(n)), a.data(), out.values.data(),
                     Count32(static_cast<std::int32_t>(n)), out.vectors.data(), work.data());
  return out;
}

}  // namespace qrv
