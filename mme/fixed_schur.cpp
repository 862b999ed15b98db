// Eliminating the random columns from the equations leaves, for T = [X y],
//   S = T'WT - T'WZ (Z'WZ + G^-)^-1 Z'WT:
// the fixed columns' Schur complement, whose pivots give log|C| beyond log|Z'WZ + G^-|, and y'Py
// as the response's pivot after them. Where a fixed column or the response lies nearly in Z's
// column space and G^- is small beside Z'WZ (a random intercept whose variance is 1e12 times the
// residual's), each difference keeps few digits: the intercept's pivot, 1e-12 of its diagonal,
// is mostly rounding. S is also the penalised residual sum of the regression of T on Z,
//   S = (T - ZY)'W(T - ZY) + Y'G^-Y,   Y = (Z'WZ + G^-)^-1 Z'WT,
// which is stationary in Y, so the solve's rounding enters it only to second order, and whose
// residuals are formed row by row from the data: no term of it is a difference of large numbers.
// With a REPEATED statement W is W^1/2 R^-1 W^1/2, block by block over the subjects.
#include "mme/fixed_schur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mme/equations_internal.h"
#include "mme/root_form.h"
#include "mme/util_rows.h"
#include "mme/work_bounds.h"
#include "platform/matrix_service.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// Y and G^-Y hold (fixed columns + 1) x (order of the equations) doubles each; beyond this many
// the digits are left as the factor gives them rather than spend that memory on them.
constexpr double kMaxEntries = 4e6;

bool eligible(const QrvContext* ctx) {
  if (ctx->mmeMatrix == nullptr || ctx->nRandomColumns == 0 || ctx->nUsed == 0) return false;
  if (ctx->mmeMatrix->kind() != MatrixKind::sparse || ctx->mmeMatrix->rowStarts == nullptr) return false;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].rootForm == kRootFormActive) return false;
  return !isMissing(ctx->logDetC);
}

// Cholesky of the kept columns' block of s (order m, row-major, the response last), in extended
// precision: its log determinant, y'Py as the response's pivot, and the kept columns' solution
// (the generalized least squares estimate) into beta. False where a kept pivot is not positive.
bool keptPivots(const std::vector<long double>& s, std::int64_t m, const std::vector<std::int64_t>& kept,
                double* logDet, double* yPy, std::vector<long double>& beta) {
  const std::int64_t k = static_cast<std::int64_t>(kept.size()), t = k + 1;
  std::vector<long double> a(static_cast<std::size_t>(t * t));
  auto at = [&](std::int64_t i) { return i < k ? kept[static_cast<std::size_t>(i)] : m - 1; };
  for (std::int64_t i = 0; i < t; ++i)
    for (std::int64_t j = 0; j < t; ++j) a[i * t + j] = s[at(i) * m + at(j)];
  long double sum = 0;
  for (std::int64_t j = 0; j < t; ++j) {
    long double d = a[j * t + j];
    for (std::int64_t r = 0; r < j; ++r) d -= a[j * t + r] * a[j * t + r];
    if (j == k) {
      *yPy = static_cast<double>(d);
      break;
    }
    if (!(d > 0)) return false;
    const long double root = std::sqrt(d);
    sum += std::log(d);
    a[j * t + j] = root;
    for (std::int64_t i = j + 1; i < t; ++i) {
      long double v = a[i * t + j];
      for (std::int64_t r = 0; r < j; ++r) v -= a[i * t + r] * a[j * t + r];
      a[i * t + j] = v / root;
    }
  }
  *logDet = static_cast<double>(sum);
  beta.assign(static_cast<std::size_t>(k), 0.0L);
  for (std::int64_t j = k - 1; j >= 0; --j) {
    long double v = a[k * t + j];
    for (std::int64_t r = j + 1; r < k; ++r) v -= a[r * t + j] * beta[static_cast<std::size_t>(r)];
    beta[static_cast<std::size_t>(j)] = v / a[j * t + j];
  }
  return true;
}

}  // namespace

bool QrvFixedSchurCovers(const QrvContext* ctx) {
  const double rows = static_cast<double>(ctx->nFixedColumns + 1), columns = static_cast<double>(ctx->mmeOrder);
  return ctx->repeated == nullptr && ctx->blup == 0 && ctx->nRandomColumns > 0 && rows * columns <= kMaxEntries;
}

bool QrvRefineFixedSchur(QrvContext* ctx) {
  if (!eligible(ctx)) return false;
  MatrixObject& c = *ctx->mmeMatrix;
  const std::int64_t p = ctx->nFixedColumns, n = ctx->mmeOrder, m = p + 1;
  if (c.fixedColumns != p) return false;
  // Every evaluation asks this much: the rest only where digits were lost.
  if (!(ctx->yPy < kResponseLoss * ctx->yy)) {
    double pivotRatio = 1.0;
    if (c.fixedPivotRatio(&pivotRatio) != kMatrixOk || !(pivotRatio < kFixedPivotLoss)) return false;
  }
  double randomLogDet = 0.0;
  std::int64_t randomRank = 0;
  std::vector<std::int8_t> fixedKept(static_cast<std::size_t>(p));
  if (c.randomBlockFactor(&randomLogDet, &randomRank, fixedKept.data()) != kMatrixOk) return false;
  // Every random column must take part, but for those the equations leave out (a variance of 0):
  // a zero diagonal of a semidefinite C is a zero row and column. Any other dropped one has no
  // G^- to stand for it.
  std::int64_t absent = 0;
  for (std::int64_t j = p; j < n; ++j) {
    const std::int64_t e = c.rowStarts[j];
    if (e == c.rowStarts[j + 1] || c.colIdx[e] != j || c.values[e] == 0.0) ++absent;
  }
  if (randomRank != n - p - absent || static_cast<double>(m) * static_cast<double>(n) > kMaxEntries) return false;
  // Y and G^-Y, Y'G^-Y and its factor in extended precision, the Schur complement: beside what the
  // group holds, or the digits stay as the factor gives them.
  const double rows = static_cast<double>(m), columns = static_cast<double>(n);
  if (!QrvWorkFits(ctx, 2 * 8 * rows * columns + (2 * sizeof(long double) + 8) * rows * rows)) return false;

  // Y, column by column: Z'W x_j from the equations' fixed rows, Z'Wy from the right-hand side.
  std::vector<double> y(static_cast<std::size_t>(m * n), 0.0);
  for (std::int64_t j = 0; j < p; ++j)
    for (std::int64_t e = c.rowStarts[j]; e < c.rowStarts[j + 1]; ++e)
      if (c.colIdx[e] >= p) y[static_cast<std::size_t>(j * n + c.colIdx[e])] = c.values[e];
  for (std::int64_t i = p; i < n; ++i) y[static_cast<std::size_t>(p * n + i)] = ctx->rhs[i];
  if (c.randomBlockSolve(y.data(), y.data(), m) != kMatrixOk) return false;

  // Y'G^-Y.
  std::vector<long double> s(static_cast<std::size_t>(m * m), 0.0L);
  {
    std::vector<double> gy(static_cast<std::size_t>(m * n), 0.0);
    qrvAddGInverseProducts(ctx, gy.data(), y.data(), m);
    for (std::int64_t a = 0; a < m; ++a)
      for (std::int64_t b = a; b < m; ++b) {
        long double sum = 0;
        for (std::int64_t i = p; i < n; ++i)
          sum += static_cast<long double>(y[static_cast<std::size_t>(a * n + i)]) * gy[static_cast<std::size_t>(b * n + i)];
        s[a * m + b] = sum;
      }
  }

  // (T - ZY)'W(T - ZY), row by row (W the weights over the residual variance, or W^1/2 R^-1 W^1/2
  // subject by subject).
  const auto rowResidual = [&](const std::int64_t* index, const double* value, std::int64_t count, double response,
                               double* residual) {
    std::fill(residual, residual + m, 0.0);
    residual[p] = response;
    for (std::int64_t e = 0; e < count; ++e) {
      const std::int64_t col = index[e];
      const double v = value[e];
      if (col < p) {
        residual[col] += v;
      } else {
        for (std::int64_t a = 0; a < m; ++a) residual[a] -= v * y[static_cast<std::size_t>(a * n + col)];
      }
    }
  };
  const auto addOuter = [&](const long double* left, const double* right) {
    for (std::int64_t a = 0; a < m; ++a) {
      if (left[a] == 0) continue;
      for (std::int64_t b = a; b < m; ++b) s[a * m + b] += left[a] * right[b];
    }
  };
  std::vector<double> residual(static_cast<std::size_t>(m));
  std::vector<long double> weighted(static_cast<std::size_t>(m));
  if (ctx->repeated != nullptr) {
    std::vector<double> block;
    const bool usable = qrvForEachRBlock(ctx, [&](const RBlockRows& rows) {
      const std::int64_t k = rows.rows;
      block.resize(static_cast<std::size_t>(k * m));
      for (std::int64_t r = 0; r < k; ++r) {
        const std::int64_t count = rows.counts[r];
        rowResidual(rows.index + r * rows.width, rows.values + r * rows.width, count,
                    rows.values[r * rows.width + count], block.data() + r * m);
      }
      for (std::int64_t r = 0; r < k; ++r) {
        std::fill(weighted.begin(), weighted.end(), 0.0L);
        for (std::int64_t c = 0; c < k; ++c) {
          const std::int64_t hi = std::max(r, c), lo = std::min(r, c);
          const long double w = static_cast<long double>(rows.rInverse[hi * (hi + 1) / 2 + lo]) * rows.sqrtWeights[r] * rows.sqrtWeights[c];
          if (w == 0) continue;
          for (std::int64_t b = 0; b < m; ++b) weighted[static_cast<std::size_t>(b)] += w * block[static_cast<std::size_t>(c * m + b)];
        }
        addOuter(weighted.data(), block.data() + r * m);
      }
    });
    if (!usable) return false;
  } else {
    const double scale = ctx->unitResidual ? 1.0 : ctx->sigma2;
    const bool weightGiven = ctx->hasWeight != 0;
    UtilRowReader reader(rewindUtData(ctx), ctx->nUtilRows, fitOrigin(ctx));
    for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
      for (const UtilRow& row : *rows) {
        if (row.type != kRowUsed) continue;
        rowResidual(row.index, row.value, row.n, row.response(), residual.data());
        const long double o = (weightGiven ? row.weight() : 1.0) / scale;
        for (std::int64_t a = 0; a < m; ++a) weighted[static_cast<std::size_t>(a)] = o * residual[static_cast<std::size_t>(a)];
        addOuter(weighted.data(), residual.data());
      }
  }
  for (std::int64_t a = 0; a < m; ++a)
    for (std::int64_t b = 0; b < a; ++b) s[a * m + b] = s[b * m + a];

  // The fixed columns the factor kept, as it kept them.
  std::vector<std::int64_t> kept;
  for (std::int64_t j = 0; j < p; ++j)
    if (fixedKept[static_cast<std::size_t>(j)]) kept.push_back(j);
  if (randomRank + static_cast<std::int64_t>(kept.size()) != ctx->rankC) return false;
  double fixedLogDet = 0.0, yPy = 0.0;
  std::vector<long double> beta;
  if (!keptPivots(s, m, kept, &fixedLogDet, &yPy, beta) || !(yPy >= 0.0)) return false;
  ctx->logDetC = randomLogDet + fixedLogDet;
  ctx->yPy = yPy;

  // The solution lost the same digits: beta as above and u = Y_y - Y_X beta. The factor takes
  // the fixed block too, so that its inverse (standard errors, the gradient) keeps them as well;
  // where it cannot, its inverse stays as it was.
  double* solution = ctx->solution;
  std::fill(solution, solution + p, 0.0);
  for (std::size_t j = 0; j < kept.size(); ++j) solution[kept[j]] = static_cast<double>(beta[j]);
  for (std::int64_t i = p; i < n; ++i) {
    long double u = y[static_cast<std::size_t>(p * n + i)];
    for (std::size_t j = 0; j < kept.size(); ++j) u -= beta[j] * y[static_cast<std::size_t>(kept[j] * n + i)];
    solution[i] = static_cast<double>(u);
  }
  long double sr = 0;
  for (std::int64_t i = 0; i < n; ++i) sr += static_cast<long double>(solution[i]) * ctx->rhs[i];
  ctx->bXy = static_cast<double>(sr);
  std::vector<double> schur(static_cast<std::size_t>(p * p));
  for (std::int64_t a = 0; a < p; ++a)
    for (std::int64_t b = 0; b < p; ++b) schur[static_cast<std::size_t>(a * p + b)] = static_cast<double>(s[a * m + b]);
  c.replaceFixedBlock(schur.data());
  return true;
}

}  // namespace qrv
