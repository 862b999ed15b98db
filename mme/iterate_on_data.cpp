// Iteration on data: the mixed model equations solved by preconditioned conjugate gradients
// without ever storing K. Every product K v is one pass over the used rows of UTDATA plus the
// inverted G blocks, so memory grows with the number of equations, not with the observations.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "mme/cov_blocks.h"
#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/by_group.h"
#include "mme/row_buffers.h"
#include "mme/solve.h"
#include "mme/util_rows.h"
#include "numerics/kernels.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgIterationNote = 819;
constexpr int kMsgDuplicatePosition = 62;
constexpr int kServiceFailureCode = 1012;
constexpr std::int64_t kResidualRefresh = 50;
constexpr std::int32_t kScratchFlags = 0x3004;  // the pool ends the step itself when exhausted

// Scratch vector of the step pool, returned when the solve ends.
class StepVector {
 public:
  explicit StepVector(std::int64_t n) : bytes_(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)) * sizeof(double)) {
    checkElementCount(static_cast<double>(n));
    data_ = static_cast<double*>(vmalcp_handler(stepPool(), bytes_, kScratchFlags));
  }
  ~StepVector() { vmfree_handler(stepPool(), data_, static_cast<std::int64_t>(bytes_), 0); }
  StepVector(const StepVector&) = delete;
  StepVector& operator=(const StepVector&) = delete;
  double* get() const { return data_; }
  operator double*() const { return data_; }  // NOLINT(google-explicit-constructor)

 private:
  std::size_t bytes_;
  double* data_;
};

// The scale of the data part: the equations are on the residual scale unless the residual
// variance was factored out.
double dataScale(const QrvContext* ctx) { return ctx->unitResidual ? 1.0 : ctx->sigma2; }

bool diagonalGType(const RandomSpec& r) { return r.type == kCovVC || (r.type == kCovTOEP && r.band == 1); }

// Every G block built and inverted for the current parameters. A G that is not positive
// semidefinite cannot be iterated on.
void invertGBlocks(QrvContext* ctx) {
  if (QrvBuildGinv(ctx, 1) == kQrvPointRejected) qrvMatrixCheck(kMatrixNotPsd);
}

// Walks the inverted G blocks in column order: visit(block, first column, random spec).
template <class Visit>
void forEachGBlock(QrvContext* ctx, Visit visit) {
  std::int64_t position = ctx->nFixedColumns;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    for (std::int64_t subject = 0; subject < r.subjectCount; ++subject)
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        MatrixObject* block = r.blockObjects ? r.blockObjects[g] : nullptr;
        if (block != nullptr) visit(*block, position, r);
        position += r.blockOrder;
      }
  }
}

void addGDiagonal(QrvContext* ctx, double* m) {
  invertGBlocks(ctx);
  forEachGBlock(ctx, [&](const MatrixObject& block, std::int64_t at, const RandomSpec& r) {
    const double* g = block.packedData;
    if (r.pedigreeEffect) {  // A^-1 / variance: the first stored entry of a row is its diagonal
      const MatrixObject& a = qrvMatrixObject(ctx->aInverse);
      for (std::int64_t i = 0; i < a.order; ++i) m[at + i] += g[0] * a.values[a.rowStarts[i]];
    } else if (r.type == kCovVC) {
      for (std::int64_t i = 0; i < r.blockOrder; ++i) m[at + i] += g[i];
    } else if (diagonalGType(r)) {
      for (std::int64_t i = 0; i < r.blockOrder; ++i) m[at + i] += g[0];
    } else if (isDenseGType(r.type, r.band)) {
      for (std::int64_t j = 0; j < r.blockOrder; ++j) m[at + j] += g[packedDiag(j)];
    }
  });
}

void applyGInverse(QrvContext* ctx, double* out, const double* v) {
  forEachGBlock(ctx, [&](const MatrixObject& block, std::int64_t at, const RandomSpec& r) {
    const double* g = block.packedData;
    if (r.pedigreeEffect) {
      const MatrixObject& a = qrvMatrixObject(ctx->aInverse);
      for (std::int64_t i = 0; i < a.order; ++i)
        for (std::int64_t e = a.rowStarts[i]; e < a.rowStarts[i + 1]; ++e) {
          const std::int64_t j = a.colIdx[e];
          out[at + i] += g[0] * a.values[e] * v[at + j];
          if (j != i) out[at + j] += g[0] * a.values[e] * v[at + i];
        }
    } else if (r.type == kCovVC) {
      for (std::int64_t i = 0; i < r.blockOrder; ++i) out[at + i] += g[i] * v[at + i];
    } else if (diagonalGType(r)) {
      for (std::int64_t i = 0; i < r.blockOrder; ++i) out[at + i] += g[0] * v[at + i];
    } else if (isDenseGType(r.type, r.band)) {
      for (std::int64_t k = 0; k < r.blockOrder; ++k) {
        const double* row = g + packedRow(k);
        for (std::int64_t j = 0; j < k; ++j) {
          out[at + j] += row[j] * v[at + k];
          out[at + k] += row[j] * v[at + j];
        }
        out[at + k] += row[k] * v[at + k];
      }
    }
  });
}

void addGProduct(QrvContext* ctx, double* out, const double* v) {
  invertGBlocks(ctx);
  applyGInverse(ctx, out, v);
}

// The rows of one subject and GROUP level, held together for the R-side passes.
class SubjectBlock {
 public:
  explicit SubjectBlock(QrvContext* ctx)
      : ctx_(ctx),
        manager_(ctx->matrixManager),
        t_(ctx->repeated->blockOrder),
        width_(ctx->maxRowNonzeros + 2),
        index_(ctx, checkedProduct(t_, width_)),
        value_(ctx, t_ * width_),
        count_(ctx, t_),
        copy_(ctx, packedSize(t_)),
        seen_(ctx, t_) {
    qrvMatrixCheck(manager_->createDense(&scratch_, 0));
  }
  // The manager is kept: an ending step clears the context's while the block is on the stack.
  ~SubjectBlock() { manager_->releaseObject(&scratch_); }
  SubjectBlock(const SubjectBlock&) = delete;
  SubjectBlock& operator=(const SubjectBlock&) = delete;

  // The inverse of the R block of level g, its values first kept for sub-matrices.
  void invertLevel(std::int64_t g) {
    MatrixObject& block = qrvMatrixObject(ctx_->repeated->blockObjects[g]);
    std::copy(block.packedData, block.packedData + packedSize(t_), copy_.get());
    qrvMatrixCheck(block.invert(1, ctx_->singRes));
  }

  // Reads the next k rows of level g and returns R^- of their positions, packed lower by rows.
  const double* read(UtilFile* file, std::int64_t g, std::int64_t k) {
    rows_ = k;
    bool inOrder = k == t_;
    std::fill(seen_.get(), seen_.get() + t_, std::int16_t{0});
    for (std::int64_t a = 0; a < k; ++a) {
      std::int64_t n = 0;
      QrvReadData(file, fitOrigin(ctx_), &n, index(a), value(a));
      count_[a] = n;
      const std::int64_t pos = index(a)[n + 1];
      // A position outside the block would address past the R block; a repeated one makes the
      // subject's R singular, and the solve would answer for an arbitrary g-inverse of it.
      if (pos < 0 || pos >= t_ || seen_[pos]) {
        xpmlog(kCatalog, kMsgDuplicatePosition);
        xexit(kServiceFailureCode);
      }
      seen_[pos] = 1;
      if (pos != a) inOrder = false;
    }
    if (inOrder) return ctx_->repeated->blockObjects[g]->packedData;
    scratch_->reset(k, k);
    for (std::int64_t a = 0; a < k; ++a)
      for (std::int64_t c = 0; c <= a; ++c) {
        std::int64_t pa = position(a), pc = position(c);
        if (pa < pc) std::swap(pa, pc);
        scratch_->packedData[packedRow(a) + c] = copy_[packedRow(pa) + pc];
      }
    qrvMatrixCheck(scratch_->invert(1, ctx_->singRes));
    return scratch_->packedData;
  }

  std::int64_t rows() const { return rows_; }
  std::int64_t count(std::int64_t a) const { return count_[a]; }
  std::int64_t* index(std::int64_t a) const { return index_.get() + a * width_; }
  double* value(std::int64_t a) const { return value_.get() + a * width_; }
  std::int64_t position(std::int64_t a) const { return index(a)[count_[a] + 1]; }
  double weightRoot(std::int64_t a) const { return ctx_->hasWeight ? std::sqrt(value(a)[count_[a] + 1]) : 1.0; }

 private:
  QrvContext* ctx_;
  MatrixManager* manager_;
  std::int64_t t_, width_, rows_ = 0;
  AllocatorScratch<std::int64_t> index_;
  AllocatorScratch<double> value_;
  AllocatorScratch<std::int64_t> count_;
  AllocatorScratch<double> copy_;
  AllocatorScratch<std::int16_t> seen_;
  MatrixObject* scratch_ = nullptr;
};

// Runs visit(rows, R^- packed) for every subject and GROUP level with rows, in the order the
// data pass wrote them.
template <class Visit>
void forEachSubjectBlock(QrvContext* ctx, Visit visit) {
  const RepeatedSpec& rep = *ctx->repeated;
  checkElementCount(static_cast<double>(packedSize(rep.blockOrder)));
  SubjectBlock rows(ctx);
  UtilFile* file = rewindUtData(ctx);
  if (rep.groupCount == 1) {
    QrvBuildRmat(ctx, 1);
    rows.invertLevel(0);
  }
  for (std::int64_t s = 0; s < rep.subjectCount; ++s) {
    // The previous subject left each level's block inverted in place.
    if (rep.groupCount > 1) QrvBuildRmat(ctx, 1);
    for (std::int64_t g = 0; g < rep.groupCount; ++g) {
      const std::int64_t k = rep.blockRows[s * rep.groupCount + g];
      if (k <= 0) continue;
      // Each level is inverted just before its rows, so that the kept copy is its own.
      if (rep.groupCount > 1) rows.invertLevel(g);
      const double* rinv = rows.read(file, g, k);
      visit(rows, rinv);
    }
  }
}

double packedAt(const double* p, std::int64_t i, std::int64_t j) {
  return i >= j ? p[packedRow(i) + j] : p[packedRow(j) + i];
}

// visit(k, j, a_k R^-(k, j) b_j) for every ordered pair of rows of the block whose weight is not
// 0, a and b the roots of the rows' weights.
template <class Visit>
void forEachRowPair(const SubjectBlock& rows, const double* rinv, Visit visit) {
  for (std::int64_t k = 0; k < rows.rows(); ++k) {
    const double ak = rows.weightRoot(k);
    for (std::int64_t j = 0; j < rows.rows(); ++j) {
      const double rho = ak * packedAt(rinv, k, j) * rows.weightRoot(j);
      if (rho != 0.0) visit(k, j, rho);
    }
  }
}

}  // namespace

void QrvPCCGConditioning(double* out, const double* a, const double* b, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

int QrvIODGetConditioner2(QrvContext* ctx, double* m) {
  double* rhs = ctx->rhs;
  forEachSubjectBlock(ctx, [&](const SubjectBlock& rows, const double* rinv) {
    forEachRowPair(rows, rinv, [&](std::int64_t k, std::int64_t j, double rho) {
      const std::int64_t* ik = rows.index(k);
      const double* xk = rows.value(k);
      const std::int64_t nj = rows.count(j);
      const std::int64_t* ij = rows.index(j);
      const double* xj = rows.value(j);
      for (std::int64_t i = 0; i < rows.count(k); ++i) {
        const std::int64_t c = ik[i];
        const double g = rho * xk[i];
        double same = 0.0;
        for (std::int64_t l = (j == k ? i : 0); l < nj; ++l)
          if (ij[l] == c) same += xj[l];
        m[c] += g * same;
        rhs[c] += g * xj[nj];
      }
    });
  });
  return 0;
}

int QrvIODAxV2(double* out, QrvContext* ctx, const double* v) {
  checkElementCount(static_cast<double>(ctx->repeated->blockOrder) * static_cast<double>(ctx->maxRowNonzeros + 2));
  forEachSubjectBlock(ctx, [&](const SubjectBlock& rows, const double* rinv) {
    forEachRowPair(rows, rinv, [&](std::int64_t k, std::int64_t j, double rho) {
      const std::int64_t* ik = rows.index(k);
      const double* xk = rows.value(k);
      const std::int64_t nj = rows.count(j);
      const std::int64_t* ij = rows.index(j);
      const double* xj = rows.value(j);
      for (std::int64_t i = 0; i < rows.count(k); ++i) {
        const std::int64_t c = ik[i];
        const double g = rho * xk[i];
        // Each unordered pair of columns once: the pair (c', c) with c' < c comes from the
        // other row order.
        for (std::int64_t l = (j == k ? i : 0); l < nj; ++l) {
          const std::int64_t cc = ij[l];
          if (cc < c) continue;
          const double f = g * xj[l];
          out[c] += f * v[cc];
          if (cc != c) out[cc] += f * v[c];
        }
      }
    });
  });
  return 0;
}

int QrvIODGetConditioner(QrvContext* ctx, double* m) {
  const std::int64_t n = ctx->mmeOrder;
  std::fill(m, m + n, 0.0);
  const double scale = dataScale(ctx);
  if (ctx->repeated != nullptr) {
    QrvIODGetConditioner2(ctx, m);
  } else {
    UtilFile* file = rewindUtData(ctx);
    std::int64_t* idx = ctx->rowBuffers->rowIndexBuffer;
    double* val = ctx->rowValueBuffer;
    const bool weighted = ctx->hasWeight != 0;
    const ResponseOrigin origin = fitOrigin(ctx);
    for (std::int64_t row = 0; row < ctx->nUtilRows; ++row) {
      std::int64_t count = 0;
      if (QrvReadData(file, origin, &count, idx, val) > 0) continue;
      const double y = val[count];
      const double o = (weighted ? val[count + 1] : 1.0) / scale;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t c = idx[i];
        double same = 0.0;
        for (std::int64_t j = i; j < count; ++j)
          if (idx[j] == c) same += val[j];
        m[c] += o * val[i] * same;
        ctx->rhs[c] += o * val[i] * y;
      }
    }
  }
  if (ctx->nRandomEffects != 0) addGDiagonal(ctx, m);
  for (std::int64_t i = 0; i < n; ++i) m[i] = m[i] < ctx->singular ? 0.0 : 1.0 / m[i];
  return 0;
}

void qrvAddGInverseProducts(QrvContext* ctx, double* out, const double* v, std::int64_t count) {
  for (std::int64_t c = 0; c < count; ++c) applyGInverse(ctx, out + c * ctx->mmeOrder, v + c * ctx->mmeOrder);
}

int QrvIODAxV(double* out, QrvContext* ctx, const double* v) {
  std::fill(out, out + ctx->mmeOrder, 0.0);
  const double scale = dataScale(ctx);
  if (ctx->repeated != nullptr) {
    QrvIODAxV2(out, ctx, v);
  } else {
    UtilFile* file = rewindUtData(ctx);
    std::int64_t* idx = ctx->rowBuffers->rowIndexBuffer;
    double* val = ctx->rowValueBuffer;
    const bool weighted = ctx->hasWeight != 0;
    const ResponseOrigin origin = fitOrigin(ctx);
    for (std::int64_t row = 0; row < ctx->nUtilRows; ++row) {
      std::int64_t count = 0;
      if (QrvReadData(file, origin, &count, idx, val) > 0) continue;
      const double o = (weighted ? val[count + 1] : 1.0) / scale;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t ci = idx[i];
        const double oxi = o * val[i];
        // Two positions of one column add their cross product once, as the stored equations do.
        for (std::int64_t j = i; j < count; ++j) {
          const std::int64_t cj = idx[j];
          const double g = oxi * val[j];
          out[ci] += g * v[cj];
          if (cj != ci) out[cj] += g * v[ci];
        }
      }
    }
  }
  if (ctx->nRandomEffects != 0) addGProduct(ctx, out, v);
  return 0;
}

int QrvSolveIOD(QrvContext* ctx, std::int64_t limit, std::int64_t* iterations, double tolerance) {
  *iterations = 0;
  if (limit < 1) return kIodConverged;
  const std::int64_t n = ctx->mmeOrder;
  double* s = ctx->solution;
  ctx->solutionScale = SolutionScale::working;
  double* rhs = ctx->rhs;
  std::int64_t l = 0;
  double rho = 0.0, tau = 0.0;
  {
    StepVector r(n), d(n), q(n), m(n);
    QrvIODGetConditioner(ctx, m);
    QrvPCCGConditioning(s, m, rhs, n);
    QrvIODAxV(q, ctx, s);
    for (std::int64_t i = 0; i < n; ++i) r[i] = rhs[i] - q[i];
    QrvPCCGConditioning(d, m, r, n);
    rho = zvdot11(r, d, n);
    // Relative to the start's residual, or to the right-hand side's where the start is already
    // far closer than 0 is: a start that solves the equations to their rounding (the Jacobi
    // start of a balanced design) could otherwise never meet a criterion relative to itself.
    double rhsScale = 0.0;
    for (std::int64_t i = 0; i < n; ++i) rhsScale += rhs[i] * m[i] * rhs[i];
    tau = std::max(rho, rhsScale) * tolerance * tolerance;

    const bool history = !ctx->noPrint && ctx->blupItPrint != 0;
    TableRoutine table = resultTableRoutines().iterHistory;
    if (history && table != nullptr) table(ctx);

    std::int64_t refresh = 0;
    while (rho > tau) {
      if (ctx->logNote) xpmlog(kCatalog, kMsgIterationNote, l);
      QrvIODAxV(q, ctx, d);
      const double alpha = rho / zvdot11(d, q, n);
      zvxay11(s, d, n, alpha);
      if (refresh != 0) {
        zvxay11(r, q, n, -alpha);
      } else {
        // The recursive residual drifts; it is recomputed from the iterate every 50 iterations.
        QrvIODAxV(q, ctx, s);
        for (std::int64_t i = 0; i < n; ++i) r[i] = rhs[i] - q[i];
      }
      QrvPCCGConditioning(q, m, r, n);
      const double next = zvdot11(r, q, n);
      for (std::int64_t i = 0; i < n; ++i) d[i] = q[i] + (next / rho) * d[i];
      rho = next;
      ++l;
      refresh = (refresh + 1) % kResidualRefresh;
      if (history && ctx->iterHistoryOpen) QrvSolveIterHistory(ctx, l, ctx->blupItPrint, rho);
      if (l >= limit) break;
    }
  }
  if (ctx->iterHistoryOpen) {
    if (l > ctx->lastHistoryIteration && !ctx->noPrint) {
      ctx->solverIteration = l;
      ctx->solverChange = rho;
      if (TableRoutine table = resultTableRoutines().iterHistory) table(ctx);
    }
    QrvCloseTable(ctx->tables);
    ctx->iterHistoryOpen = 0;
  }
  *iterations = l;
  return rho > tau ? kIodIterationLimit : kIodConverged;
}

}  // namespace qrv
