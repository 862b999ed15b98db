#include "mme/root_form.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mme/block_columns.h"
#include "mme/cov_blocks.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/pattern_inverse.h"
#include "platform/matrix_service.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

bool rootType(const RandomSpec& r) { return r.type == kCovUN || r.type == kCovCHOL; }

// The dense TYPEs whose correlation has a limit at which G is singular.
bool correlationType(const RandomSpec& r) {
  return r.type == kCovAR || r.type == kCovCSH || r.type == kCovUCH || r.type == kCovUC;
}

double rootAt(const double* l, std::int64_t i, std::int64_t j) { return i >= j ? l[i * (i + 1) / 2 + j] : 0.0; }

// v (n values, one row across a block's columns) times L, in place.
void timesRoot(double* v, std::int64_t n, const double* l) {
  for (std::int64_t k = 0; k < n; ++k) {
    double x = 0.0;
    for (std::int64_t a = k; a < n; ++a) x += v[a] * rootAt(l, a, k);
    v[k] = x;
  }
}

// Whether every row holds each block of the layout as one full run of its columns, and the rows
// of a block hold their diagonal block's upper triangle and the same columns beyond it.
bool closedPattern(const MatrixObject& c, const RootFormLayout& layout) {
  const std::int64_t m = c.order;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t s = c.rowStarts[i], end = c.rowStarts[i + 1];
    std::int64_t e = s;
    const RootFormLayout::Block own = layout.at(i);
    if (own.n > 0) {
      const std::int64_t a = i - own.first;
      for (std::int64_t k = a; k < own.n; ++k, ++e)
        if (e >= end || c.colIdx[e] != own.first + k) return false;
      if (a > 0) {
        // The same columns beyond the diagonal block as the block's first row.
        const std::int64_t f = c.rowStarts[own.first] + own.n;
        if (end - e != c.rowStarts[own.first + 1] - f) return false;
        for (std::int64_t t = 0; e + t < end; ++t)
          if (c.colIdx[e + t] != c.colIdx[f + t]) return false;
      }
    } else {
      if (e >= end || c.colIdx[e] != i) return false;
      ++e;
    }
    while (e < end) {
      const RootFormLayout::Block other = layout.at(c.colIdx[e]);
      if (other.n == 0) {
        ++e;
        continue;
      }
      for (std::int64_t k = 0; k < other.n; ++k, ++e)
        if (e >= end || c.colIdx[e] != other.first + k) return false;
    }
  }
  return true;
}

// Marks the statements the root form could serve, whatever the pattern; whether there are any.
bool markCandidates(QrvContext* ctx, bool equations) {
  bool any = false;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    r.rootForm = equations && (rootType(r) || correlationType(r)) && !r.pedigreeEffect &&
                         r.blockObjects &&
                         r.blockOrder > 0 && r.subjectColumns == r.blockOrder * r.groupCount
                     ? kRootFormEligible
                     : kRootFormNever;
    any = any || r.rootForm == kRootFormEligible;
  }
  return any;
}

}  // namespace

RootFormLayout::RootFormLayout(const QrvContext* ctx, std::int16_t level) {
  // In the equations of a noprofiled fit with a unit residual, the G blocks are G / sigma2.
  const double c = ctx->noProfile && ctx->unitResidual ? 1.0 / std::sqrt(ctx->sigma2) : 1.0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm < level) continue;
    Statement st;
    st.n = r.blockOrder;
    st.width = r.subjectColumns;
    st.first = ctx->nFixedColumns + r.firstRandomColumn;
    st.end = st.first + r.statementColumns;
    const std::int64_t packed = st.n * (st.n + 1) / 2;
    if (level == kRootFormActive) {
      st.roots.resize(static_cast<std::size_t>(packed * r.groupCount));
      for (std::int64_t b = 0; b < r.groupCount; ++b)
        for (std::int64_t e = 0; e < packed; ++e) st.roots[b * packed + e] = c * r.blockObjects[b]->packedData[e];
    }
    statements_.push_back(std::move(st));
  }
}

RootFormLayout::Block RootFormLayout::at(std::int64_t col) const {
  for (const Statement& st : statements_) {
    if (col < st.first || col >= st.end) continue;
    const std::int64_t within = (col - st.first) % st.width;
    const std::int64_t group = within / st.n;
    const double* l = st.roots.empty() ? nullptr : st.roots.data() + group * (st.n * (st.n + 1) / 2);
    return {col - within % st.n, st.n, l};
  }
  return {};
}

void RootFormLayout::applyToRow(const std::int64_t* cols, double* values, std::size_t count) const {
  for (std::size_t t = 0; t < count;) {
    const Block blk = at(cols[t]);
    if (blk.n == 0) {
      ++t;
      continue;
    }
    timesRoot(values + t, blk.n, blk.l);
    t += static_cast<std::size_t>(blk.n);
  }
}

void RootFormLayout::rowToEquations(const std::int64_t* cols, const double* values, std::size_t count,
                                    std::vector<std::int64_t>& outCols, std::vector<double>& outValues) const {
  outCols.clear();
  outValues.clear();
  // Each block the row meets: where its run starts in the output, and its root.
  std::vector<std::pair<std::size_t, Block>> runs;
  for (std::size_t t = 0; t < count; ++t) {
    const Block blk = at(cols[t]);
    if (blk.n == 0) {
      outCols.push_back(cols[t]);
      outValues.push_back(values[t]);
      continue;
    }
    auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.second.first == blk.first; });
    if (run == runs.end()) {
      runs.emplace_back(outValues.size(), blk);
      for (std::int64_t k = 0; k < blk.n; ++k) {
        outCols.push_back(blk.first + k);
        outValues.push_back(0.0);
      }
      run = runs.end() - 1;
    }
    outValues[run->first + static_cast<std::size_t>(cols[t] - blk.first)] += values[t];
  }
  for (const auto& [start, blk] : runs) timesRoot(outValues.data() + start, blk.n, blk.l);
}

bool qrvRootFormFactor(double* g, std::int64_t n) {
  // Cholesky by rows; a pivot within the rounding of its diagonal is a zero of G, and its column
  // below stays 0 (the rows below then owe it nothing, or G is indefinite).
  double largest = 0.0;
  for (std::int64_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(g[i * (i + 1) / 2 + i]));
  const double tiny = 64.0 * 2.220446049250313e-16 * largest * static_cast<double>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    double* row = g + i * (i + 1) / 2;
    for (std::int64_t j = 0; j <= i; ++j) {
      const double* other = g + j * (j + 1) / 2;
      double x = row[j];
      for (std::int64_t k = 0; k < j; ++k) x -= row[k] * other[k];
      if (j < i) {
        if (other[j] > 0.0) {
          row[j] = x / other[j];
        } else {
          if (std::fabs(x) > tiny) return false;
          row[j] = 0.0;
        }
      } else {
        if (x < -tiny) return false;
        row[i] = x > tiny ? std::sqrt(x) : 0.0;
      }
    }
  }
  return true;
}

namespace {

// Explicit zeros that close the pattern of the equations for the statements at or above `level`.
void closePattern(QrvContext* ctx, std::int16_t level) {
  MatrixObject* c = ctx->mmeMatrix;
  if (c == nullptr || c->rowStarts == nullptr) return;
  const RootFormLayout layout(ctx, level);
  if (layout.empty()) return;
  // Every pair of blocks that meet (a column outside every block is a block of its own) gets its
  // whole rectangle, upper triangle only where the pair is one block.
  struct Span {
    std::int64_t first, n;
  };
  auto spanOf = [&](std::int64_t col) {
    const RootFormLayout::Block b = layout.at(col);
    return b.n > 0 ? Span{b.first, b.n} : Span{col, 1};
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (std::int64_t i = 0; i < c->order; ++i) {
    const Span row = spanOf(i);
    for (std::int64_t e = c->rowStarts[i]; e < c->rowStarts[i + 1]; ++e) {
      const Span col = spanOf(c->colIdx[e]);
      if (row.n > 1 || col.n > 1) pairs.emplace_back(row.first, col.first);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  for (const auto& [rowFirst, colFirst] : pairs) {
    const Span row = spanOf(rowFirst), col = spanOf(colFirst);
    for (std::int64_t a = 0; a < row.n; ++a)
      for (std::int64_t b = 0; b < col.n; ++b)
        if (row.first + a <= col.first + b) qrvMatrixCheck(c->add(row.first + a, col.first + b, 1, 0.0));
  }
}

}  // namespace

void qrvRootFormClosePattern(QrvContext* ctx) {
  if (markCandidates(ctx, ctx->mmeMatrix != nullptr && ctx->mmeMatrix->rowStarts != nullptr))
    closePattern(ctx, kRootFormEligible);
}

void qrvRootFormCloseActive(QrvContext* ctx) { closePattern(ctx, kRootFormActive); }

void qrvRootFormSetUp(QrvContext* ctx) {
  ctx->rootFormValues = nullptr;
  ctx->rootFormRhs = nullptr;
  ctx->rootFormValueCount = 0;
  ctx->rootFormApplied = 0;
  const MatrixObject* c = ctx->mmeMatrix;
  const bool equations = c != nullptr && c->rowStarts != nullptr && c->colIdx != nullptr && c->order == ctx->mmeOrder;
  if (!markCandidates(ctx, equations)) return;
  // Beside a REPEATED side every build of the equations closes their pattern for the statements in
  // root form (qrvRootFormCloseActive).
  if (ctx->repeated) return;
  const RootFormLayout layout(ctx, kRootFormEligible);
  if (closedPattern(*c, layout)) return;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) ctx->randomSpecs[s].rootForm = kRootFormNever;
}

bool qrvRootFormActive(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].rootForm == kRootFormActive) return true;
  return false;
}

void qrvRootFormRestore(QrvContext* ctx) {
  if (!ctx->rootFormApplied) return;
  MatrixObject& c = *ctx->mmeMatrix;
  std::memcpy(c.values, ctx->rootFormValues, static_cast<std::size_t>(ctx->rootFormValueCount) * sizeof(double));
  std::memcpy(ctx->rhs, ctx->rootFormRhs, static_cast<std::size_t>(ctx->mmeOrder) * sizeof(double));
  c.stateWord = kMatrixStateChangedInPlace;
  ctx->rootFormApplied = 0;
}

void qrvRootFormApply(QrvContext* ctx) {
  const RootFormLayout layout(ctx, kRootFormActive);
  if (layout.empty()) return;
  MatrixObject& c = *ctx->mmeMatrix;
  const std::int64_t m = c.order, nnz = c.rowStarts[m];
  if (ctx->rootFormValues == nullptr || ctx->rootFormValueCount != nnz) {
    // Only fits that reach a floor pay for the copy.
    if (ctx->rootFormValues) ctx->matrixManager->allocator->free(ctx->rootFormValues);
    if (ctx->rootFormRhs) ctx->matrixManager->allocator->free(ctx->rootFormRhs);
    ctx->rootFormValues = allocatorArray<double>(ctx, std::max<std::int64_t>(nnz, 1));
    ctx->rootFormRhs = allocatorArray<double>(ctx, std::max<std::int64_t>(m, 1));
    ctx->rootFormValueCount = nnz;
  }
  std::memcpy(ctx->rootFormValues, c.values, static_cast<std::size_t>(nnz) * sizeof(double));
  std::memcpy(ctx->rootFormRhs, ctx->rhs, static_cast<std::size_t>(m) * sizeof(double));
  ctx->rootFormApplied = 1;

  double* v = c.values;
  std::vector<double> run, square;
  // The column side: each run of a block's columns in a row times its root.
  for (std::int64_t i = 0; i < m; ++i) {
    const RootFormLayout::Block own = layout.at(i);
    std::int64_t e = c.rowStarts[i] + (own.n > 0 ? own.n - (i - own.first) : 1);
    while (e < c.rowStarts[i + 1]) {
      const RootFormLayout::Block other = layout.at(c.colIdx[e]);
      if (other.n == 0) {
        ++e;
        continue;
      }
      timesRoot(v + e, other.n, other.l);
      e += other.n;
    }
  }
  // The row side of each block's rows, and its diagonal block L' B L + I.
  for (const RootFormLayout::Statement& st : layout.statements())
    for (std::int64_t first = st.first; first < st.end; first += st.n) {
      const RootFormLayout::Block blk = layout.at(first);
      const std::int64_t n = blk.n;
      square.assign(static_cast<std::size_t>(n * n), 0.0);
      for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t k = a; k < n; ++k)
          square[a * n + k] = square[k * n + a] = v[c.rowStarts[first + a] + (k - a)];
      for (std::int64_t a = 0; a < n; ++a) timesRoot(square.data() + a * n, n, blk.l);
      run.resize(static_cast<std::size_t>(n));
      for (std::int64_t k = 0; k < n; ++k) {
        for (std::int64_t a = 0; a < n; ++a) run[a] = square[a * n + k];
        timesRoot(run.data(), n, blk.l);
        for (std::int64_t a = k; a < n; ++a) v[c.rowStarts[first + k] + (a - k)] = run[a] + (a == k ? 1.0 : 0.0);
      }
      // Beyond the diagonal block every row of the block holds the same columns.
      const std::int64_t beyond = c.rowStarts[first + 1] - c.rowStarts[first] - n;
      for (std::int64_t t = 0; t < beyond; ++t) {
        for (std::int64_t a = 0; a < n; ++a) run[a] = v[c.rowStarts[first + a] + (n - a) + t];
        timesRoot(run.data(), n, blk.l);
        for (std::int64_t a = 0; a < n; ++a) v[c.rowStarts[first + a] + (n - a) + t] = run[a];
      }
      timesRoot(ctx->rhs + first, n, blk.l);
    }
  c.stateWord = kMatrixStateChangedInPlace;
}

void qrvRootFormResults(QrvContext* ctx) {
  const RootFormLayout layout(ctx, kRootFormActive);
  if (layout.empty() || !ctx->mmeMatrix) return;
  const PatternInverse cInv(ctx);
  std::vector<double> u;
  for (const RootFormLayout::Statement& st : layout.statements())
    for (std::int64_t first = st.first; first < st.end; first += st.n) {
      const RootFormLayout::Block blk = layout.at(first);
      const std::int64_t n = blk.n;
      u.assign(static_cast<std::size_t>(n), 0.0);
      for (std::int64_t a = 0; a < n; ++a) {
        double diagonal = 0.0;
        for (std::int64_t j = 0; j <= a; ++j) {
          u[a] += rootAt(blk.l, a, j) * ctx->solution[first + j];
          for (std::int64_t k = 0; k <= a; ++k)
            diagonal += rootAt(blk.l, a, j) * cInv.at(first + j, first + k) * rootAt(blk.l, a, k);
        }
        ctx->cInvDiag[first + a] = diagonal;
      }
      std::copy(u.begin(), u.end(), ctx->solution + first);
    }
}

void qrvRootFormBlockTerms(QrvContext* ctx, const RandomSpec& r, std::int64_t group, const PatternInverse& cInv,
                           double* traceL, double* outerL) {
  const RootFormLayout layout(ctx, kRootFormActive);
  const MatrixObject& c = *ctx->mmeMatrix;
  const double* b0 = ctx->rootFormValues;
  const std::int64_t n = r.blockOrder, width = r.subjectColumns;
  const BlockColumnsAbove above(ctx, r, group, b0);
  const std::int64_t base = above.base();
  const double* l = layout.at(base).l;
  std::vector<std::int64_t> cols;
  std::vector<double> row, q(static_cast<std::size_t>(n)), lq(static_cast<std::size_t>(n));
  for (std::int64_t subj = 0; subj < r.subjectCount; ++subj) {
    const std::int64_t first = base + subj * width;
    for (std::int64_t a = 0; a < n; ++a) {
      // Row a of B across every column, ascending, then D applied to its columns.
      cols.clear();
      row.clear();
      const std::int64_t sl = subj * n + a;
      for (std::int64_t at = above.begin(sl); at < above.end(sl); ++at) {
        cols.push_back(above.row(at));
        row.push_back(above.value(at));
      }
      for (std::int64_t e = c.rowStarts[first + a]; e < c.rowStarts[first + a + 1]; ++e) {
        cols.push_back(c.colIdx[e]);
        row.push_back(b0[e]);
      }
      layout.applyToRow(cols.data(), row.data(), cols.size());
      double x = ctx->rootFormRhs[first + a];
      for (std::size_t t = 0; t < cols.size(); ++t) x -= row[t] * ctx->solution[cols[t]];
      q[a] = x;
      for (std::int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::size_t t = 0; t < cols.size(); ++t) s += row[t] * cInv.at(cols[t], first + j);
        traceL[a * n + j] += s;
      }
    }
    for (std::int64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::int64_t a = j; a < n; ++a) s += rootAt(l, a, j) * q[a];
      lq[j] = s;
    }
    for (std::int64_t a = 0; a < n; ++a)
      for (std::int64_t j = 0; j < n; ++j) outerL[a * n + j] += q[a] * lq[j];
  }
}

}  // namespace qrv
