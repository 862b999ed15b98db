// Gradient of the -2 restricted log likelihood with respect to the parameters of the REPEATED
// structure: T1 - T3 - T2 per free parameter, subject by subject over the utility rows.
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "estimate/gradient.h"
#include "estimate/gradient_internal.h"
#include "mme/cov_blocks.h"
#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/util_rows.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kServiceFailureCode = 1012;

// C^-(i, j) for the pairs of columns of one subject's rows. C stores a pair where a row holds
// both, a G block joins them or R^-1 joins their rows; where R^-1 has a 0 between two rows (an
// AR(1) block at a correlation of 0 is diagonal) C does not, though C^- is not 0 there and dR
// joins the rows: such an entry comes from column i of C^-, solved once. Asked only for columns
// of rows, so the equations have some.
class SubjectCInverse {
 public:
  SubjectCInverse(QrvContext* ctx, const PatternInverse& pattern) : ctx_(ctx), pattern_(pattern) {}
  double at(std::int64_t i, std::int64_t j) {
    double value = 0.0;
    if (pattern_.findStored(i, j, &value)) return value;
    std::vector<double>& column = columns_[i];
    if (column.empty()) {
      const std::int64_t m = ctx_->mmeOrder;
      std::vector<double> unit(static_cast<std::size_t>(m), 0.0);
      unit[static_cast<std::size_t>(i)] = 1.0;
      column.assign(static_cast<std::size_t>(m), 0.0);
      qrvMatrixCheck(qrvMatrixObject(ctx_->mmeMatrix).solve(unit.data(), column.data(), 1));
    }
    return column[static_cast<std::size_t>(j)];
  }

 private:
  QrvContext* ctx_;
  const PatternInverse& pattern_;
  std::unordered_map<std::int64_t, std::vector<double>> columns_;
};

}  // namespace

void qrvInvertRBlock(QrvContext* ctx, std::int64_t b, double* copy) {
  MatrixObject& block = qrvMatrixObject(ctx->repeated->blockObjects[b]);
  const std::int64_t len = block.order * (block.order + 1) / 2;
  std::copy(block.packedData, block.packedData + len, copy);
  qrvMatrixCheck(block.invert(1, ctx->singRes));
}

PresentRInverse::PresentRInverse(QrvContext* ctx) : ctx_(ctx), manager_(ctx->matrixManager) {
  qrvMatrixCheck(manager_->createDense(&sub_, 0));
}

PresentRInverse::~PresentRInverse() { manager_->releaseObject(&sub_); }

const double* PresentRInverse::of(const double* full, const std::int64_t* pos, std::int64_t k) {
  qrvMatrixCheck(sub_->resize(k));
  for (std::int64_t x = 0; x < k; ++x)
    for (std::int64_t y = 0; y <= x; ++y) sub_->packedData[x * (x + 1) / 2 + y] = full[packedIndex(pos[x], pos[y])];
  qrvMatrixCheck(sub_->invert(1, ctx_->singRes));
  return sub_->packedData;
}

int QrvRGradientRi(QrvContext* ctx, const double* d, std::int64_t b, double* out) {
  RepeatedSpec& rep = *ctx->repeated;
  const std::int64_t n = rep.blockOrder, width = ctx->maxRowNonzeros + 2;
  guardPacked(n, kServiceFailureCode);
  guardElements(static_cast<double>(width) * static_cast<double>(n), kServiceFailureCode);
  const std::int64_t m = n * (n + 1) / 2;
  AllocatorScratch<double> copy(ctx, m), subD(ctx, m), a(ctx, n), e(ctx, n), sqrtW(ctx, n), rinvD(ctx, n * n);
  AllocatorScratch<double> rowVal(ctx, n * width);
  AllocatorScratch<std::int64_t> rowIdx(ctx, n * width), counts(ctx, n), pos(ctx, n);
  // Each row of the block as the equations meet it (its columns, their entries and their count):
  // through D' in root form, as read otherwise.
  std::vector<const std::int64_t*> cols(static_cast<std::size_t>(n));
  std::vector<const double*> vals(static_cast<std::size_t>(n));
  std::vector<std::int64_t> widths(static_cast<std::size_t>(n));
  if (rep.groupCount == 1) {
    QrvBuildRmat(ctx, 1);
    qrvInvertRBlock(ctx, 0, copy.get());
  }
  PresentRInverse present(ctx);

  // tr(C^- M) from C^- on C's pattern, which holds every pair of columns of one subject's rows.
  const PatternInverse pattern(ctx);
  SubjectCInverse cInv(ctx, pattern);
  // Equations in root form meet each row through D' (its block columns times the block's root):
  // the fit x'b + z'u is the row so taken times the solution, whose block columns hold b.
  std::optional<RootFormLayout> rootForm;
  if (ctx->rootFormApplied) rootForm.emplace(ctx, kRootFormActive);
  std::vector<std::vector<std::int64_t>> rootCols(rootForm ? static_cast<std::size_t>(n) : 0);
  std::vector<std::vector<double>> rootValues(rootForm ? static_cast<std::size_t>(n) : 0);
  UtilFile* file = rewindUtData(ctx);
  const bool weighted = ctx->hasWeight != 0;
  double t1 = 0.0, t2 = 0.0, t3 = 0.0;
  for (std::int64_t s = 0; s < rep.subjectCount; ++s) {
    bool refilled = false;
    for (std::int64_t g = 0; g < rep.groupCount; ++g) {
      const std::int64_t k = rep.blockRows[s * rep.groupCount + g];
      if (k <= 0) continue;
      if (rep.groupCount > 1 && g == b) {
        if (!refilled) QrvBuildRmat(ctx, 1);
        refilled = true;
        qrvInvertRBlock(ctx, b, copy.get());
      }
      bool complete = k == n;
      for (std::int64_t r = 0; r < k; ++r) {
        std::int64_t* idx = rowIdx.get() + r * width;
        double* val = rowVal.get() + r * width;
        std::int64_t cnt = 0;
        QrvReadData(file, fitOrigin(ctx), &cnt, idx, val);
        counts[r] = cnt;
        pos[r] = idx[cnt + 1];
        if (pos[r] != r) complete = false;
        if (g != b) continue;
        if (rootForm) {
          rootForm->rowToEquations(idx, val, static_cast<std::size_t>(cnt), rootCols[r], rootValues[r]);
          cols[r] = rootCols[r].data(), vals[r] = rootValues[r].data(), widths[r] = static_cast<std::int64_t>(rootCols[r].size());
        } else {
          cols[r] = idx, vals[r] = val, widths[r] = cnt;
        }
        double fit = 0.0;
        for (std::int64_t j = 0; j < widths[r]; ++j) fit += vals[r][j] * ctx->solution[cols[r][j]];
        sqrtW[r] = weighted ? std::sqrt(val[cnt + 1]) : 1.0;
        e[r] = (val[cnt] - fit) * sqrtW[r];
      }
      if (g != b) continue;
      const double* rinv = qrvMatrixObject(rep.blockObjects[b]).packedData;
      const double* di = d;
      if (!complete) {
        for (std::int64_t x = 0; x < k; ++x)
          for (std::int64_t y = 0; y <= x; ++y) subD[x * (x + 1) / 2 + y] = d[packedIndex(pos[x], pos[y])];
        rinv = present.of(copy.get(), pos.get(), k);
        di = subD.get();
      }
      // R^-1 D (full), its trace, a = R^-1 e and a'Da.
      for (std::int64_t x = 0; x < k; ++x) {
        double ax = 0.0;
        for (std::int64_t y = 0; y < k; ++y) {
          double v = 0.0;
          for (std::int64_t z = 0; z < k; ++z) v += rinv[packedIndex(x, z)] * di[packedIndex(z, y)];
          rinvD[x * k + y] = v;
          ax += rinv[packedIndex(x, y)] * e[y];
        }
        a[x] = ax;
        t1 += rinvD[x * k + x];
      }
      for (std::int64_t x = 0; x < k; ++x)
        for (std::int64_t y = 0; y < k; ++y) t2 += a[x] * di[packedIndex(x, y)] * a[y];
      // A = R^-1 D R^-1 between rows, and the pairs of their design entries.
      for (std::int64_t x = 0; x < k; ++x) {
        const std::int64_t* ix = cols[x];
        const double* vx = vals[x];
        const std::int64_t nx = widths[x];
        for (std::int64_t y = 0; y < k; ++y) {
          double axy = 0.0;
          for (std::int64_t z = 0; z < k; ++z) axy += rinvD[x * k + z] * rinv[packedIndex(z, y)];
          axy *= sqrtW[x] * sqrtW[y];
          if (axy == 0.0) continue;
          const std::int64_t* iy = cols[y];
          const double* vy = vals[y];
          const std::int64_t ny = widths[y];
          for (std::int64_t j = 0; j < nx; ++j)
            for (std::int64_t l = 0; l < ny; ++l) t3 += vx[j] * axy * vy[l] * cInv.at(ix[j], iy[l]);
        }
      }
    }
  }
  // Equations on the scale of sigma2 (profiled, or an R side on the data's scale): a = R^-1 e is
  // sigma2 times its own, and the derivatives are those of R / sigma2.
  if (ctx->unitResidual) t2 /= ctx->sigma2;
  *out = t1 - t3 - t2;
  return 0;
}

void qrvRootEntryDerivative(const double* l, std::int64_t n, std::int64_t i, std::int64_t j, double* d) {
  std::fill(d, d + n * (n + 1) / 2, 0.0);
  for (std::int64_t k = j; k < n; ++k) d[packedIndex(i, k)] = k == i ? 2.0 * l[i * (i + 1) / 2 + j] : l[k * (k + 1) / 2 + j];
}

void qrvForEachRDerivative(QrvContext* ctx, const std::function<void(std::int64_t block, const double* d)>& use) {
  RepeatedSpec* rep = ctx->repeated;
  if (rep == nullptr) return;
  const std::int64_t n = rep->blockOrder;
  guardPacked(n, kServiceFailureCode);
  AllocatorScratch<double> d(ctx, n * (n + 1) / 2);
  // The form of the equations divides the block's own variances by sigma2 (cov_blocks.h).
  const double form = ctx->noProfile && ctx->unitResidual ? 1.0 / ctx->sigma2 : 1.0;
  const auto deliver = [&](std::int64_t b) {
    if (form != 1.0)
      for (std::int64_t e = 0; e < n * (n + 1) / 2; ++e) d[e] *= form;
    use(b, d.get());
  };
  auto free = [ctx](std::int64_t parm) { return ctx->heldFlags == nullptr || !ctx->heldFlags[parm]; };
  for (std::int64_t b = 0; b < rep->groupCount; ++b) {
    const std::int64_t first = rep->firstParm + b * rep->blockParmCount;
    const double* v = ctx->theta + first;
    switch (rep->type) {
      case kCovVC:
        if (!ctx->noProfile || !free(first)) break;
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j <= i; ++j) d[i * (i + 1) / 2 + j] = i == j ? 1.0 : 0.0;
        deliver(b);
        break;
      case kCovUN:
      case kCovCHOL: {
        // The parameters are the entries of the root L within its band, by rows.
        std::vector<double> l(static_cast<std::size_t>(n * (n + 1) / 2));
        qrvExpandBandedRoot(v, n, rep->band, l.data());
        std::int64_t at = 0;
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j <= i; ++j) {
            if (i - j >= rep->band) continue;
            if (!free(first + at++)) continue;
            qrvRootEntryDerivative(l.data(), n, i, j, d.get());
            deliver(b);
          }
        break;
      }
      case kCovAR: {
        const bool withVariance = ctx->noProfile != 0;
        const double parms[2] = {withVariance ? v[0] : 1.0, withVariance ? v[1] : v[0]};
        const std::int64_t rhoParm = withVariance ? first + 1 : first;
        for (int which = withVariance ? 0 : 1; which < 2; ++which) {
          if (!free(which == 0 ? first : rhoParm)) continue;
          qrvCovarianceDerivative(kCovAR, n, 2, parms, which, d.get());
          deliver(b);
        }
        break;
      }
      default:
        break;
    }
  }
}

int QrvRGradient(QrvContext* ctx, std::int64_t r) {
  double* grad = ctx->gradientStore->gradient;
  int rc = 0;
  qrvForEachRDerivative(ctx, [&](std::int64_t b, const double* d) {
    double x = 0.0;
    rc = QrvRGradientRi(ctx, d, b, &x);
    grad[r++] = x;
  });
  return rc;
}

}  // namespace qrv
