// The fit-object methods of a run record: cross products read through the record's data access,
// their Cholesky root, coefficients, residual and raw sums of squares, and tests of coefficient
// rows, each taking what it needs from the result cache.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/hermite.h"
#include "levelize/fit_cache.h"
#include "levelize/levelize.h"
#include "numerics/kernels.h"
#include "numerics/packed.h"
#include "numerics/qr_bspline.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "platform/sweep.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kPivotScale = 1.110223024625157e-09;

MemPool* poolOf(LevRunContext* run) { return run->data->levelPool; }
std::int64_t at(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }
std::int64_t fitPacked(std::int64_t n) { return n * (n + 1) / 2; }

void guard(std::int64_t m) {
  if (!fitOrderAllowed(m)) {
    xpmlog(172, 405);
    xexit(1012);
  }
}

// The observations are added into this block without clearing it first, so it has to come zeroed
// from the pool. At least one element is requested, even for order 0.
double* packedBlock(LevRunContext* run, std::int64_t n) {
  return poolArray<double>(poolOf(run), static_cast<std::size_t>(std::max<std::int64_t>(fitPacked(n), 1)),
                           0x3006 | kPoolNoFail);
}

void XpX1Nonsing(LevRunContext* run, FitArea* fit, LevContext* d, double* row, double* X, double w) {
  zlevrgx(run, nullptr, nullptr, row);
  // The responses follow the design columns in the row, so one call covers the products within the
  // design, between design and responses, and within the responses.
  for (int a = 0; a < run->nResponse; ++a) row[d->nColumns + a] = fit->fitY[a];
  fit->accumulated += zscp(row, d->nColumns + run->nResponse, X, w);
}

// One observation from its (value, level column) entry per effect; `map` (optional) gives each
// design column's row, negative to leave it out.
void addSparse(LevRunContext* run, FitArea* fit, LevContext* d, const std::int32_t* map, double* X, double w) {
  const std::int64_t p = fit->designRows;
  std::vector<std::int64_t> rows(static_cast<std::size_t>(d->nEffects), -1);
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectCell& cell = d->effectValues[e];
    // Such an effect keeps row -1 and adds nothing, as does a column that the map leaves out.
    if (cell.column < 0 || d->effects[e].nColumns == 0) continue;
    const std::int64_t c = d->effects[e].firstColumn + cell.column;
    rows[e] = map ? map[c] : c;
  }
  for (int i = 0; i < d->nEffects; ++i) {
    if (rows[i] < 0) continue;
    const double vi = d->effectValues[i].value;
    for (int j = 0; j <= i; ++j) {
      if (rows[j] < 0) continue;
      // The map may reverse the order of two columns, while the packed triangle holds just the
      // entries with row >= column.
      const std::int64_t a = std::max(rows[i], rows[j]), b = std::min(rows[i], rows[j]);
      // Two effects on one row (a column map that merges them) add once per ordered pair.
      const double times = (i != j && a == b) ? 2.0 : 1.0;
      // Values 1 and 3 merged on one row add 1, 9 and 2 * 1 * 3, together 16, the square of their
      // sum.
      X[at(a, b)] += times * w * vi * d->effectValues[j].value;
    }
  }
  for (int a = 0; a < run->nResponse; ++a) {
    const double ya = fit->fitY[a];
    for (int j = 0; j < d->nEffects; ++j)
      if (rows[j] >= 0) X[at(p + a, rows[j])] += w * ya * d->effectValues[j].value;
    for (int b = 0; b <= a; ++b) X[at(p + a, p + b)] += w * ya * fit->fitY[b];
  }
  ++fit->accumulated;
}

}  // namespace

void XpX1Noperm(LevRunContext* run, FitArea* fit, LevContext* d, double* X, double w) {
  addSparse(run, fit, d, nullptr, X, w);
}
void XpX1Perm(LevRunContext* run, FitArea* fit, LevContext* d, double* X, double w) {
  addSparse(run, fit, d, fit->permutation, X, w);
}

double* GetXpX(LevRunContext* run) {
  FitArea* fit = &run->fit;
  LevContext* d = run->design;
  std::int64_t p = d->nColumns;
  if (fit->permutation) {
    // The responses follow the last mapped row, so p is one past the largest map entry.
    p = 0;
    for (int c = 0; c < fit->nPermuted && c < d->nColumns; ++c) p = std::max<std::int64_t>(p, fit->permutation[c] + 1);
  }
  // The cache and the other methods read designRows, so it has to be set before they use the
  // matrix. A map of 0, -1, 1 gives 2 design rows.
  fit->designRows = static_cast<std::int32_t>(p);
  const std::int64_t m = p + run->nResponse;
  guard(m);
  double* X = packedBlock(run, m);
  const bool dense = d->flags.fullRank || d->nEft > 0;
  double* row = dense ? poolArray<double>(stepPool(), static_cast<std::size_t>(d->nColumns + run->nResponse) + 1,
                                          0x3006 | kPoolNoFail)
                      : nullptr;
  fit->accumulated = 0;
  double w = 1.0;
  if (!fit->fitY) fit->fitY = poolArray<double>(poolOf(run), static_cast<std::size_t>(run->nResponse) + 1);
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    // A zero return from getW or getY drops the observation entirely. Without getW the weight
    // starts at 1.
    if (fit->getW && !fit->getW(run, &w)) continue;
    // A weight at or below the floor becomes 0 and the observation goes on: it adds nothing to the
    // sums, but the sparse path still counts it in accumulated.
    if (w <= fit->weightFloor) w = 0.0;
    if (fit->getY && !fit->getY(run, fit->fitY)) continue;
    if (dense) XpX1Nonsing(run, fit, d, row, X, w);
    else if (fit->permutation) XpX1Perm(run, fit, d, X, w);
    else XpX1Noperm(run, fit, d, X, w);
  }
  if (row) vmfree_handler(stepPool(), row, -1, 4);
  return X;
}

double* GetR(LevRunContext* run) {
  auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
  if (!X) return nullptr;
  const std::int64_t m = static_cast<std::int64_t>(run->fit.designRows) + run->nResponse;
  guard(m);
  double* R = packedBlock(run, m);
  std::copy_n(X, fitPacked(m), R);
  // The tolerance is 1.11e-9 times the original diagonal, so 100 gives 1.11e-7. It is read from X
  // because R changes as the factoring goes on. Unlike in the sweep there is no cap, and the
  // response rows are factored too.
  for (std::int64_t j = 0; j < m; ++j) zchol(static_cast<Index32>(j), R, X[at(j, j)] * 1e7 * kEps);
  return R;
}

double* GetBeta(LevRunContext* run) {
  auto* S = static_cast<double*>(zlevfit(run, kFitSwept));
  if (!S) return nullptr;
  const std::int64_t p = run->fit.designRows, r = run->nResponse;
  auto* beta = poolArray<double>(poolOf(run), static_cast<std::size_t>(std::max<std::int64_t>(p * r, 1)), 0x3006 | kPoolNoFail);
  // Row p + a of the swept matrix holds the coefficients of response a in its first p entries.
  // With p = 3 and a = 1, elements 10 to 12 go to beta[3] to beta[5].
  for (std::int64_t a = 0; a < r; ++a) std::copy_n(S + at(p + a, 0), p, beta + a * p);
  return beta;
}

namespace {
// Copies the lower right triangle: with p = 3 and r = 2, elements 9, 13 and 14 become 0, 1 and 2.
// In the swept matrix this block is what the design leaves of the responses, in the unswept one
// their raw sums, hence its use by both GetSSE and GetSST.
double* responseBlock(LevRunContext* run, const double* S) {
  const std::int64_t p = run->fit.designRows, r = run->nResponse;
  double* out = packedBlock(run, r);
  for (std::int64_t a = 0; a < r; ++a)
    for (std::int64_t b = 0; b <= a; ++b) out[at(a, b)] = S[at(p + a, p + b)];
  return out;
}
}  // namespace

double* GetSSE(LevRunContext* run) {
  auto* S = static_cast<double*>(zlevfit(run, kFitSwept));
  return S ? responseBlock(run, S) : nullptr;
}

double* GetSST(LevRunContext* run) {
  auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
  return X ? responseBlock(run, X) : nullptr;
}

// Works on M = L G L', where G is the design part of the swept matrix. M itself gives the
// covariance; sweeping it gives the rank and the inverse needed for the sums of squares.
FitTestResult* Test(LevRunContext* run, const LsmCoef* L, std::int32_t k, const char* letters) {
  auto* S = static_cast<double*>(zlevfit(run, kFitSwept));
  if (!S || !L) return nullptr;
  MemPool* pool = poolOf(run);
  auto* res = poolRecord<FitTestResult>(pool, 0x3006 | kPoolNoFail);
  const std::int64_t n = L->nRows, q = k < 0 ? run->nResponse : 1;
  const std::int64_t ncol = run->design->nColumns;
  double* M = packedBlock(run, n);
  std::vector<double> work(static_cast<std::size_t>(std::max<std::int64_t>({ncol, n, 1})));
  zqform(S, static_cast<Count32>(ncol), L->rows, static_cast<Count32>(n), M, work.data(), false);
  const std::string_view ask = letters ? letters : "";
  // The covariance has to be copied in this first pass over the letters, because the sweep below
  // overwrites M. Letters that need the rank or the estimates are served in a second pass.
  for (char c : ask) {
    if (c == 'e') res->count = n * q;
    if (c == 'v') {
      res->count = n * q;
      res->covariance = packedBlock(run, n * q);
      std::copy_n(M, fitPacked(n), res->covariance);
    }
  }
  std::vector<char> flags(static_cast<std::size_t>(n) + 1, '0');
  std::vector<double> diagonal(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  for (std::int64_t i = 0; i < n; ++i) diagonal[i] = M[at(i, i)];
  for (std::int64_t i = 0; i < n; ++i)
    zsweep(M, static_cast<std::int32_t>(i), static_cast<std::int32_t>(n), flags.data(), work.data(),
           std::min(diagonal[i] * kPivotScale, 1e-4));
  std::int64_t rank = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (flags[i] == '1') {
      ++rank;
      continue;
    }
    // A row that depends on earlier ones, such as twice the first row, was not swept. Zeroing its
    // row and column keeps it out of the quadratic form below.
    for (std::int64_t j = 0; j < n; ++j) M[at(std::max(i, j), std::min(i, j))] = 0.0;
  }
  std::vector<double> E(static_cast<std::size_t>(std::max<std::int64_t>(n * q, 1)));
  for (std::int64_t a = 0; a < q; ++a) {
    const auto* beta = static_cast<const double*>(zlevfit(run, kFitBeta, k < 0 ? a : k));
    for (std::int64_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::int64_t c = 0; c < ncol && beta; ++c) s += L->rows[i * ncol + c] * beta[c];
      // A response index beyond the responses has no coefficients, so its estimates are missing
      // values.
      E[a * n + i] = beta ? s : missingValue();
    }
  }
  for (char c : ask) {
    if (c == 'd') res->rank = rank;
    if (c == 'e') {
      res->count = n;
      res->estimates = poolArray<double>(pool, static_cast<std::size_t>(std::max<std::int64_t>(n * q, 1)), 0x3006 | kPoolNoFail);
      std::copy(E.begin(), E.begin() + n * q, res->estimates);
    }
    if (c == 's') {
      // With one row, one response, M = 0.5 before its sweep and an estimate of 3, the sum of
      // squares is 3 * 3 / 0.5 = 18.
      res->hypothesis = packedBlock(run, q);
      std::vector<double> w2(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
      zqform(M, static_cast<Count32>(n), E.data(), static_cast<Count32>(q), res->hypothesis, w2.data(), false);
    }
  }
  vmfree_handler(pool, M, -1, 4);
  return res;
}

namespace {
void* slotXpX(LevRunContext* run, const FitTestArgs*) { return GetXpX(run); }
void* slotR(LevRunContext* run, const FitTestArgs*) { return GetR(run); }
void* slotBeta(LevRunContext* run, const FitTestArgs*) { return GetBeta(run); }
void* slotSSE(LevRunContext* run, const FitTestArgs*) { return GetSSE(run); }
void* slotSST(LevRunContext* run, const FitTestArgs*) { return GetSST(run); }
void* slotTest(LevRunContext* run, const FitTestArgs* a) {
  return a ? Test(run, a->rows, a->response, a->letters) : nullptr;
}
}  // namespace

int zlevfx(FitArea* fit) {
  // The order is fixed by fit_cache.cpp, which calls the slots by number: 0 to 4 for types 0, 4,
  // 2, 6 and 7, and 5 for the test.
  const FitMethod routines[6] = {slotXpX, slotR, slotBeta, slotSSE, slotSST, slotTest};
  for (int s = 0; s < 6; ++s) vir2g(routines[s], &fit->methods[s]);
  return 0;
}

}  // namespace qrv
