#include "host/jzesm/sparse_ldl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "host/jzesm/ordering.h"

#include "platform/matrix_service.h"

extern "C" {
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc);
void dgemv_(const char* t, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy);
void dtrsv_(const char* uplo, const char* t, const char* diag, const int* n, const double* a, const int* lda,
            double* x, const int* incx);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
}

namespace qrv::jzesm {

namespace {

// Below this many multiply-adds a block operation runs as plain loops: a BLAS call costs more
// than it saves on the many tiny blocks of a sparse factor.
constexpr double kBlasWork = 4096.0;

// Columns of an update from one supernode to another computed at a time.
constexpr std::int64_t kUpdateColumns = 256;
// Largest copy of a block spread over its parent's rows for an update in place.
constexpr std::int64_t kSpreadEntries = std::int64_t{1} << 20;
// Size of the panel of batched updates of a supernode without rows below, in entries, and its
// most columns.
constexpr std::int64_t kBatchEntries = std::int64_t{1} << 16;
constexpr std::int64_t kBatchColumnsMax = 8192;
// Largest root block (entries) that takes its updates as their sources are factored.
constexpr std::int64_t kEagerRootEntries = std::int64_t{1} << 15;
// Narrower supernodes take their updates one by one: a few multiply-adds each, which the panel
// would only add its copies to.
constexpr std::int64_t kBatchWidth = 16;

int i32(std::int64_t v) { return static_cast<int>(v); }

// Blocks up to this width read a later block of the inverse by loops, whatever their height.
constexpr std::int64_t kNarrow = 4;

// Blocks up to this width are inverted by plain loops rather than LAPACK.
constexpr std::int64_t kSmallInverse = 16;

// z (lower, leading dimension ld) = L'^-1 D+ L^-1 for the unit lower w x w block l (leading
// dimension ld): with Y = L^-1, z(i, j) = sum over k >= i of Y(k, i) D+(k) Y(k, j).
void smallLdlInverse(const double* l, double* z, std::int64_t w, std::int64_t ld, const double* d,
                     std::vector<double>& y) {
  y.assign(static_cast<std::size_t>(w * w), 0.0);
  for (std::int64_t j = 0; j < w; ++j) {
    y[j + j * w] = 1.0;
    for (std::int64_t k = j + 1; k < w; ++k) {
      double sum = 0.0;
      for (std::int64_t i = j; i < k; ++i) sum -= l[k + i * ld] * y[i + j * w];
      y[k + j * w] = sum;
    }
  }
  for (std::int64_t j = 0; j < w; ++j)
    for (std::int64_t i = j; i < w; ++i) {
      double sum = 0.0;
      for (std::int64_t k = i; k < w; ++k)
        if (d[k] != 0.0) sum += y[k + i * w] * y[k + j * w] / d[k];
      z[i + j * ld] = sum;
    }
}

// Z11 -= Lh' Z21 (lower triangle) for a block of width w and height h with m rows below, by loops.
void updateInverseDiagonalBlock(double* z, const double* lh, std::int64_t w, std::int64_t h, std::int64_t m) {
  for (std::int64_t j = 0; j < w; ++j)
    for (std::int64_t i = j; i < w; ++i) {
      double sum = 0.0;
      const double* li = lh + i * m;
      const double* zj = z + j * h + w;
      for (std::int64_t r = 0; r < m; ++r) sum += li[r] * zj[r];
      z[i + j * h] -= sum;
    }
}

// Relaxed amalgamation: a column joins the supernode before it (its only path up the tree) when
// the merged block stays small or the explicit zeros it adds stay a small share.
bool mergeColumns(double width, double zeroShare) {
  return width <= 4 || (width <= 16 && zeroShare < 0.8) || (width <= 48 && zeroShare < 0.1) || zeroShare < 0.05;
}

std::atomic<std::uint64_t> wholeFactorizations{0}, rootFactorizations{0};

}  // namespace

FactorCounts factorCounts() {
  return {wholeFactorizations.load(std::memory_order_relaxed), rootFactorizations.load(std::memory_order_relaxed)};
}

void SparseLdl::analyze(const UpperCsr& a, std::int64_t fixedColumns) {
  ++factorings_;
  n_ = a.n;
  fixedDrops_.clear();
  const std::int64_t n = n_;
  const std::int64_t p = fixedColumns < 0 ? n : std::min(fixedColumns, n);
  const std::int64_t q = n - p;
  q_ = q;
  const std::int64_t nz = n > 0 ? a.rowStarts[n] : 0;
  if (nz > static_cast<std::int64_t>(UINT32_MAX) || n > static_cast<std::int64_t>(UINT32_MAX)) throw std::bad_alloc();

  // Order: the random block's fill-reducing order, then the fixed columns in natural order.
  perm_.resize(n);
  pinv_.resize(n);
  for (std::int64_t k = 0; k < n; ++k) perm_[k] = k;
  if (q > 0) {
    const std::vector<std::int64_t> order = fillReducingOrder(adjacencyOf(a, p));
    for (std::int64_t k = 0; k < q; ++k) perm_[k] = p + order[k];
    for (std::int64_t f = 0; f < p; ++f) perm_[q + f] = f;
  }
  for (std::int64_t k = 0; k < n; ++k) pinv_[perm_[k]] = k;

  // Permuted lower triangle by columns, and the upper one (indices only) for the elimination tree.
  alp_.assign(n + 1, 0);
  std::vector<std::int64_t> up(n + 1, 0);
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e) {
      const std::int64_t x = pinv_[r], y = pinv_[a.colIdx[e]];
      alp_[std::min(x, y) + 1] += 1;
      up[std::max(x, y) + 1] += 1;
    }
  for (std::int64_t k = 0; k < n; ++k) alp_[k + 1] += alp_[k], up[k + 1] += up[k];
  ali_.resize(nz);
  asrc_.resize(nz);
  diagSrc_.assign(n, -1);
  // Rows below in 32 bits, not cleared first: every entry is written.
  std::unique_ptr<std::uint32_t[]> ui(new std::uint32_t[static_cast<std::size_t>(nz)]);
  {
    std::vector<std::int64_t> nextL(alp_.begin(), alp_.end() - (n > 0 ? 1 : 0));
    std::vector<std::int64_t> nextU(up.begin(), up.end() - (n > 0 ? 1 : 0));
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e) {
        const std::int64_t x = pinv_[r], y = pinv_[a.colIdx[e]];
        const std::int64_t lo = std::min(x, y), hi = std::max(x, y);
        const std::int64_t slot = nextL[lo]++;
        ali_[slot] = static_cast<std::uint32_t>(hi);
        asrc_[slot] = static_cast<std::uint32_t>(e);
        ui[nextU[hi]++] = static_cast<std::uint32_t>(lo);
        if (lo == hi) diagSrc_[lo] = e;
      }
  }

  // Elimination tree and column counts of L (strictly below the diagonal).
  std::vector<std::int64_t> parent(n, -1), lnz(n, 0), flag(n);
  for (std::int64_t k = 0; k < n; ++k) {
    flag[k] = k;
    for (std::int64_t e = up[k]; e < up[k + 1]; ++e)
      for (std::int64_t i = ui[e]; i < k && flag[i] != k; i = parent[i]) {
        if (parent[i] == -1) parent[i] = k;
        lnz[i] += 1;
        flag[i] = k;
      }
  }
  ui.reset();
  std::vector<std::int64_t>().swap(up);

  // Supernodes: runs of columns merged while the block stays dense enough, where the rows below
  // the run stay those of its last column: along a chain of the tree (column j-1's parent is j),
  // and after a leaf j-1 whose entries below j are among j's (the levels of a nested factor
  // under the same parent level, eliminated side by side: one block, not one each).
  std::vector<char> leaf(n, 1);
  for (std::int64_t j = 0; j < n; ++j)
    if (parent[j] >= 0) leaf[parent[j]] = 0;
  std::fill(flag.begin(), flag.end(), -1);
  auto entriesWithin = [&](std::int64_t c, std::int64_t j) {  // A(c) below j among A(j)'s rows
    for (std::int64_t e = alp_[j]; e < alp_[j + 1]; ++e) flag[ali_[e]] = j;
    for (std::int64_t e = alp_[c]; e < alp_[c + 1]; ++e)
      if (ali_[e] > j && flag[ali_[e]] != j) return false;
    return true;
  };
  first_.assign(1, 0);
  if (n > 0) {
    std::int64_t f = 0;
    double actual = static_cast<double>(lnz[0]);
    for (std::int64_t j = 1; j < n; ++j) {
      bool merge = false;
      if (parent[j - 1] == j || (leaf[j - 1] && entriesWithin(j - 1, j))) {
        const double w = static_cast<double>(j - f + 1), below = static_cast<double>(lnz[j]);
        const double full = 0.5 * w * (w - 1.0) + w * below;
        const double zeros = full - (actual + below);
        merge = zeros <= 0.0 || mergeColumns(w, zeros / (full + w));
      }
      if (merge) {
        actual += static_cast<double>(lnz[j]);
      } else {
        first_.push_back(j);
        f = j;
        actual = static_cast<double>(lnz[j]);
      }
    }
    first_.push_back(n);
  }
  const std::int64_t ns = static_cast<std::int64_t>(first_.size()) - 1;
  superOf_.resize(n);
  widest_ = 0;
  for (std::int64_t s = 0; s < ns; ++s) {
    for (std::int64_t j = first_[s]; j < first_[s + 1]; ++j) superOf_[j] = s;
    widest_ = std::max(widest_, width(s));
  }

  // Rows of each supernode: its columns, then the union of its columns' entries and its
  // children's rows below it.
  std::vector<std::int64_t> childHead(ns, -1), childNext(ns, -1);
  for (std::int64_t s = 0; s < ns; ++s) {
    const std::int64_t up1 = parent[first_[s + 1] - 1];
    if (up1 >= 0) {
      const std::int64_t t = superOf_[up1];
      childNext[s] = childHead[t];
      childHead[t] = s;
    }
  }
  // A chain's rows below it are those of its last column: their count is known beforehand.
  rowp_.assign(ns + 1, 0);
  for (std::int64_t s = 0; s < ns; ++s) rowp_[s + 1] = rowp_[s] + width(s) + lnz[first_[s + 1] - 1];
  rows_.resize(static_cast<std::size_t>(rowp_[ns]));
  std::fill(flag.begin(), flag.end(), -1);
  for (std::int64_t s = 0; s < ns; ++s) {
    const std::int64_t f = first_[s], l = first_[s + 1] - 1;
    std::int64_t* out = &rows_[rowp_[s]];
    for (std::int64_t j = f; j <= l; ++j) *out++ = j;
    std::int64_t* below = out;
    auto take = [&](std::int64_t r) {
      if (r > l && flag[r] != s) {
        flag[r] = s;
        *out++ = r;
      }
    };
    for (std::int64_t j = f; j <= l; ++j)
      for (std::int64_t e = alp_[j]; e < alp_[j + 1]; ++e) take(ali_[e]);
    for (std::int64_t c = childHead[s]; c >= 0; c = childNext[c])
      for (std::int64_t e = rowp_[c] + width(c); e < rowp_[c + 1]; ++e) take(rows_[e]);
    std::sort(below, out);
  }
  // Each entry's row becomes its place among its supernode's rows: the factor gathers A into the
  // blocks without a look-up.
  {
    std::vector<std::int64_t>& place = flag;
    for (std::int64_t s = 0; s < ns; ++s) {
      for (std::int64_t a = rowp_[s]; a < rowp_[s + 1]; ++a) place[rows_[a]] = a - rowp_[s];
      for (std::int64_t e = alp_[first_[s]]; e < alp_[first_[s + 1]]; ++e)
        ali_[e] = static_cast<std::uint32_t>(place[ali_[e]]);
    }
  }
  xp_.assign(ns + 1, 0);
  for (std::int64_t s = 0; s < ns; ++s) xp_[s + 1] = xp_[s] + height(s) * width(s);
  decltype(lx_)().swap(lx_);
  releaseInverse();
}

void SparseLdl::factor(const double* values, const PivotRule& rule, const double* dropScale,
                       const double* randomShares) {
  const std::int64_t n = n_;
  values_ = values;
  randomShares_ = randomShares;
  scale_.resize(n);
  for (std::int64_t k = 0; k < n; ++k) scale_[k] = diagSrc_[k] < 0 ? 0.0 : std::fabs(values[diagSrc_[k]]);
  dropScale_.clear();
  if (dropScale && q_ == 0) {
    dropScale_.resize(n);
    for (std::int64_t k = 0; k < n; ++k) dropScale_[k] = std::min(scale_[k], std::fabs(dropScale[perm_[k]]));
  }
  forced_.assign(n, 0);
  // A fixed column that depends on earlier fixed columns goes at every point. In the whole
  // equations its pivot is rounding gathered over every random column, which can pass the
  // tolerance at one parameter point and not at the next: kept, it would give an aliased level a
  // huge standard error and move log|C| by a step. Its pivot counts as 0 whatever rounding makes
  // of it, negative included.
  if (q_ > 0 && q_ < n) {
    const std::vector<char>& fixedDrops = fixedBlockDrops(rule, dropScale);
    for (std::int64_t f = 0; f < n - q_; ++f)
      if (fixedDrops[f]) forced_[q_ + f] = kForceZero;
  }
  factorOnce(rule);
  weakest_ = -1;
  if (q_ == 0) {
    for (std::int64_t pass = 0; pass <= n && dropRoundingPivots(rule); ++pass) factorOnce(rule);
    findWeakestPivot();
  }
  // Each pass settles the spanned fixed columns it finds (a fixed one kept or a random one
  // dropped), or first makes the random columns dropped among themselves those of the natural
  // order, and refactors: a few passes however many random factors or levels span them.
  // A matrix already found not PSD is left as it is: a forced drop could hide what showed it.
  // The fixed columns lie in the root, and so do most random columns a later pass drops on a
  // crossed design: a change that touches only the root's columns factors the root's block
  // again as it stood before its own elimination, which nothing before it depends on. That copy
  // is never larger than the selected inverse the fit allocates next.
  if (!tally_.notPsd && !tally_.nonFinite) {
    for (std::int64_t pass = 0; pass < n; ++pass) {
      const std::int64_t from = resolveSpannedFixed(rule);
      if (from < 0) break;
      if (from >= first_[supernodes() - 1] && !rootInput_.empty()) {
        factorRootAgain(rule);
      } else {
        keepRootInput_ = true;
        factorOnce(rule);
        keepRootInput_ = false;
      }
    }
  }
  decltype(rootInput_)().swap(rootInput_);
  values_ = nullptr;
  randomShares_ = nullptr;
}

// The root's dense elimination again from its block as the last factorOnce gathered it (every
// earlier supernode and every update into the root are as they were): only the root's forced
// pivots changed.
void SparseLdl::factorRootAgain(const PivotRule& rule) {
  ++factorings_;
  rootFactorizations.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t s = supernodes() - 1, f = first_[s], w = width(s);
  double* x = &lx_[xp_[s]];
  std::copy(rootInput_.begin(), rootInput_.end(), x);
  tally_ = tallyBeforeRoot_;
  std::fill(excess_.begin() + f, excess_.begin() + f + w, 0.0);
  denseLdl(x, w, w, &scale_[f], rule, &d_[f], tally_, &forced_[f], &raw_[f], &excess_[f],
           dropScale_.empty() ? nullptr : &dropScale_[f]);
}

// Left-looking: each supernode gathers its columns of A, subtracts the updates of the earlier
// supernodes with rows in its columns (linked by their next such row), then factors its block.
void SparseLdl::factorOnce(const PivotRule& rule) {
  ++factorings_;
  wholeFactorizations.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t n = n_, ns = supernodes();
  tally_ = PivotTally{};
  raw_.resize(n);
  d_.resize(n);
  excess_.assign(n, 0.0);
  // Each block is cleared just before it is gathered, while it is about to be used: clearing the
  // whole factor first would send it through the caches once more (lx_ starts uninitialized).
  lx_.resize(static_cast<std::size_t>(xp_[ns]));
  // Scratch kept between factorizations; only the list heads need a value before use.
  map_.resize(n);
  link_.resize(3 * ns);
  std::int64_t* const map = map_.data();
  std::int64_t* const head = link_.data();
  std::int64_t* const next = head + ns;
  std::int64_t* const pos = next + ns;
  std::fill(head, head + ns, -1);
  Scratch work;
  auto gather = [&](std::int64_t s) {
    const std::int64_t f = first_[s], w = width(s), h = height(s);
    double* x = &lx_[xp_[s]];
    std::fill(x, x + h * w, 0.0);
    for (std::int64_t j = f; j < f + w; ++j) {
      double* col = x + (j - f) * h;
      for (std::int64_t e = alp_[j]; e < alp_[j + 1]; ++e) col[ali_[e]] += values_[asrc_[e]];
    }
  };
  // A small root (the last supernode: no rows below) takes each update as soon as its source is
  // factored, while that block is still in the caches; read again when the root's turn came, the
  // blocks of a nested or fixed-heavy shape missed them one by one. Its entries of A come first.
  const std::int64_t root = ns - 1;
  const bool eager = ns > 1 && height(root) * width(root) <= kEagerRootEntries;
  Batch rootBatch{root, 0, {}};
  const bool rootBatching = eager && width(root) >= kBatchWidth;
  auto toRoot = [&](std::int64_t d, std::int64_t p1) {
    if (!rootBatching || !batchUpdate(d, p1, height(d), rootBatch)) updateFrom(d, p1, height(d), root, nullptr, work);
  };
  if (eager) gather(root);
  for (std::int64_t s = 0; s < ns; ++s) {
    const std::int64_t f = first_[s], w = width(s), h = height(s), m = h - w;
    const std::int64_t* rows = &rows_[rowp_[s]];
    double* x = &lx_[xp_[s]];
    if (!eager || s != root) gather(s);
    if (head[s] >= 0)  // the updates find their rows' places through the map
      for (std::int64_t a = 0; a < h; ++a) map[rows[a]] = a;
    Batch batch{s, 0, {}};
    const bool batching = m == 0 && w >= kBatchWidth;
    for (std::int64_t d = head[s]; d >= 0;) {
      const std::int64_t nextD = next[d];
      const std::int64_t* rd = &rows_[rowp_[d]];
      const std::int64_t hd = height(d), p1 = pos[d];
      std::int64_t p2 = p1;
      while (p2 < hd && rd[p2] < f + w) ++p2;
      if (!batching || !batchUpdate(d, p1, p2, batch)) updateFrom(d, p1, p2, s, map, work);
      pos[d] = p2;
      if (p2 < hd) {
        const std::int64_t t = superOf_[rd[p2]];
        if (eager && t == root) {
          toRoot(d, p2);
        } else {
          next[d] = head[t];
          head[t] = d;
        }
      }
      d = nextD;
    }
    if (s == root) flushBatch(rootBatch);
    flushBatch(batch);
    if (s == root && keepRootInput_ && m == 0) {
      rootInput_.assign(x, x + h * w);
      tallyBeforeRoot_ = tally_;
    }
    denseLdl(x, w, h, &scale_[f], rule, &d_[f], tally_, &forced_[f], &raw_[f], &excess_[f],
             dropScale_.empty() ? nullptr : &dropScale_[f]);
    if (m <= 0) continue;
    // L21 = A21 L11'^-1 D^-1; A21 L11'^-1 holds the entries below each pivot when it is judged.
    // Small blocks by loops (a single column has nothing to solve): a BLAS call costs more than
    // their work.
    if (static_cast<double>(w) * static_cast<double>(w) * static_cast<double>(m) >= kBlasWork) {
      const int mm = i32(m), ww = i32(w), hh = i32(h);
      const double one = 1.0;
      dtrsm_("R", "L", "T", "U", &mm, &ww, &one, x, &hh, x + w, &hh);
    } else {
      for (std::int64_t j = 1; j < w; ++j) {
        double* cj = x + j * h + w;
        for (std::int64_t i = 0; i < j; ++i) {
          const double lji = x[j + i * h];
          if (lji == 0.0) continue;
          const double* ci = x + i * h + w;
          for (std::int64_t r = 0; r < m; ++r) cj[r] -= ci[r] * lji;
        }
      }
    }
    for (std::int64_t j = 0; j < w; ++j) {
      double* col = x + j * h + w;
      const double dj = d_[f + j];
      if (dj == 0.0) {
        if (checkedBelow(forced_[f + j]))
          for (std::int64_t r = 0; r < m; ++r)
            if (col[r] != 0.0 && belowDroppedPivotBreaksPsd(col[r], scale_[f + j], scale_[rows[w + r]], rule)) {
              tally_.notPsd = true;
              excess_[f + j] = std::max(excess_[f + j], belowExcess(col[r], scale_[rows[w + r]]));
            }
        std::fill(col, col + m, 0.0);
      } else {
        const double inv = 1.0 / dj;
        for (std::int64_t r = 0; r < m; ++r) col[r] *= inv;
      }
    }
    pos[s] = w;
    const std::int64_t t = superOf_[rows[w]];
    if (eager && t == root) {
      toRoot(s, w);
    } else {
      next[s] = head[t];
      head[t] = s;
    }
  }
}

// A supernode without rows below (the root: the fixed columns, often with a dense tail of
// random ones) takes one small update from nearly every column before it. For a root of at
// least kBatchWidth columns, where d's rows cover half its columns or more, d's columns are
// scaled by sqrt(D) into a panel over s's columns, and the panel G goes in as one symmetric
// product, X -= G G'. Kept pivots are positive, so the roots are real.
bool SparseLdl::batchUpdate(std::int64_t d, std::int64_t p1, std::int64_t p2, Batch& batch) {
  const std::int64_t s = batch.s, w = width(s), f = first_[s];
  const std::int64_t hd = height(d), wd = width(d), k = p2 - p1;
  if (p2 != hd || 2 * k < w) return false;
  if (static_cast<double>(k) * static_cast<double>(k) * static_cast<double>(wd) >= kBlasWork) return false;
  const std::int64_t capacity = std::clamp<std::int64_t>(kBatchEntries / w, 1, kBatchColumnsMax);
  batch.panel.resize(static_cast<std::size_t>(w * capacity));
  const double* ld = &lx_[xp_[d]];
  const std::int64_t* rd = &rows_[rowp_[d]];
  const double* dd = &d_[first_[d]];
  for (std::int64_t t = 0; t < wd; ++t) {
    if (dd[t] == 0.0) continue;
    if (batch.columns == capacity) flushBatch(batch);
    double* g = &batch.panel[batch.columns * w];
    std::fill(g, g + w, 0.0);
    const double root = std::sqrt(dd[t]);
    const double* lt = ld + t * hd;
    for (std::int64_t r = p1; r < p2; ++r) g[rd[r] - f] = lt[r] * root;
    batch.columns += 1;
  }
  return true;
}

void SparseLdl::flushBatch(Batch& batch) {
  const std::int64_t w = width(batch.s), kc = batch.columns;
  if (kc == 0) return;
  double* x = &lx_[xp_[batch.s]];
  const double* g = batch.panel.data();
  if (static_cast<double>(w) * static_cast<double>(w) * static_cast<double>(kc) >= kBlasWork) {
    const int ww = i32(w), kk = i32(kc);
    const double minusOne = -1.0, one = 1.0;
    dsyrk_("L", "N", &ww, &kk, &minusOne, g, &ww, &one, x, &ww);
  } else {
    for (std::int64_t c = 0; c < kc; ++c) {
      const double* gc = g + c * w;
      for (std::int64_t j = 0; j < w; ++j) {
        if (gc[j] == 0.0) continue;
        double* col = x + j * w;
        for (std::int64_t r = j; r < w; ++r) col[r] -= gc[r] * gc[j];
      }
    }
  }
  batch.columns = 0;
}

// Subtracts from supernode s the update of supernode d through d's rows p1..p2-1 (those in s's
// columns): L_d(p1:, :) D_d L_d(p1:p2, :)'. Through BLAS it goes by blocks of columns, so that its
// buffer stays small beside the factor (a child whose rows cover a wide parent would otherwise
// need the parent's whole square): C = L_d(p1 + c0:, :) W with W = D_d L_d(p1 + c0 .. + kc, :)',
// the block's top square in full (its upper half falls on entries nothing reads).
void SparseLdl::updateFrom(std::int64_t d, std::int64_t p1, std::int64_t p2, std::int64_t s,
                           const std::int64_t* map, Scratch& work) {
  const double* ld = &lx_[xp_[d]];
  const std::int64_t hd = height(d), wd = width(d);
  const std::int64_t* rd = &rows_[rowp_[d]];
  const double* dd = &d_[first_[d]];
  const std::int64_t k = p2 - p1, m = hd - p1;
  double* x = &lx_[xp_[s]];
  const std::int64_t h = height(s), f = first_[s];
  // Rows that all fall on s's columns are placed by their number, without the map: one
  // dependent load less per entry where the writes already wait on memory (and the map, null,
  // may hold another supernode's places).
  const bool inColumns = rd[hd - 1] < f + width(s);
  auto place = [&](std::int64_t r) { return inColumns ? r - f : map[r]; };
  if (static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(wd) < kBlasWork) {
    for (std::int64_t t = 0; t < wd; ++t) {
      if (dd[t] == 0.0) continue;
      const double* lt = ld + t * hd + p1;
      const std::int64_t* rt = rd + p1;
      for (std::int64_t c = 0; c < k; ++c) {
        const double lct = lt[c] * dd[t];
        if (lct == 0.0) continue;
        double* col = x + (rt[c] - f) * h;
        if (inColumns) {
          for (std::int64_t r = c; r < m; ++r) col[rt[r] - f] -= lt[r] * lct;
        } else {
          for (std::int64_t r = c; r < m; ++r) col[map[rt[r]]] -= lt[r] * lct;
        }
      }
    }
    return;
  }
  // d's rows fall on increasing rows a0..aEnd-1 of s, the first of them on s's columns a0..kEnd-1.
  // Where they fill most of that span, d's block is spread over it (zeros between) and the
  // product lands in place; otherwise it goes through a buffer and is scattered.
  const std::int64_t a0 = place(rd[p1]), spanRows = place(rd[hd - 1]) + 1 - a0, spanCols = place(rd[p2 - 1]) + 1 - a0;
  const bool contiguous = spanRows == m;
  const bool spread = !contiguous && static_cast<double>(spanRows) * static_cast<double>(spanCols) <=
                                         2.0 * static_cast<double>(m) * static_cast<double>(k) &&
                      spanRows * wd <= kSpreadEntries;
  const bool inPlace = contiguous || spread;
  const std::int64_t cols = inPlace ? spanCols : k, rowsE = inPlace ? spanRows : m;
  const std::int64_t chunk = std::min(cols, kUpdateColumns);
  work.resize(static_cast<std::size_t>(wd * chunk + (inPlace ? 0 : m * chunk) + (spread ? spanRows * wd : 0)));
  double* wt = work.data();
  double* c = wt + wd * chunk;
  const double* e = ld + p1;
  std::int64_t lde = hd;
  if (spread) {
    double* spreadRows = wt + wd * chunk;
    std::fill(spreadRows, spreadRows + spanRows * wd, 0.0);
    for (std::int64_t t = 0; t < wd; ++t)
      for (std::int64_t r = 0; r < m; ++r) spreadRows[place(rd[p1 + r]) - a0 + t * spanRows] = ld[p1 + r + t * hd];
    e = spreadRows;
    lde = spanRows;
  }
  const int ww = i32(wd), ldE = i32(lde), ldx = i32(h);
  const double one = 1.0, minusOne = -1.0, zero = 0.0;
  for (std::int64_t c0 = 0; c0 < cols; c0 += chunk) {
    const std::int64_t kc = std::min(chunk, cols - c0), mc = rowsE - c0;
    for (std::int64_t t = 0; t < wd; ++t) {
      const double* lt = e + t * lde + c0;
      for (std::int64_t cc = 0; cc < kc; ++cc) wt[t + cc * wd] = lt[cc] * dd[t];
    }
    const int mm = i32(mc), kk = i32(kc);
    if (inPlace) {
      dgemm_("N", "N", &mm, &kk, &ww, &minusOne, e + c0, &ldE, wt, &ww, &one, x + (a0 + c0) * h + a0 + c0, &ldx);
      continue;
    }
    dgemm_("N", "N", &mm, &kk, &ww, &one, e + c0, &ldE, wt, &ww, &zero, c, &mm);
    for (std::int64_t cc = 0; cc < kc; ++cc) {
      double* col = x + (rd[p1 + c0 + cc] - f) * h;
      const double* src = c + cc * mc;
      for (std::int64_t r = cc; r < mc; ++r) col[place(rd[p1 + c0 + r])] -= src[r];
    }
  }
}

// Drop flags of a natural-order factorization of the fixed block alone (original fixed order).
// The fixed block's values rarely change between points (only with R-side parameters), so its
// decision is kept while they and the tolerance stay the same.
const std::vector<char>& SparseLdl::fixedBlockDrops(const PivotRule& rule, const double* dropScale) {
  const std::int64_t p = n_ - q_;
  std::vector<double> block;
  for (std::int64_t k = q_; k < n_; ++k)
    for (std::int64_t e = alp_[k]; e < alp_[k + 1]; ++e) block.push_back(values_[asrc_[e]]);
  if (!fixedDrops_.empty() && block == fixedValues_ && rule.dropTolerance == fixedTolerance_) return fixedDrops_;
  std::vector<std::vector<std::pair<std::int64_t, double>>> rows(p);
  std::size_t at = 0;
  for (std::int64_t k = q_; k < n_; ++k)
    for (std::int64_t e = alp_[k]; e < alp_[k + 1]; ++e)
      rows[k - q_].emplace_back(rows_[rowp_[superOf_[k]] + ali_[e]] - q_, block[at++]);
  std::vector<std::int64_t> rs(p + 1, 0), ci;
  std::vector<double> vals;
  for (std::int64_t r = 0; r < p; ++r) {
    std::sort(rows[r].begin(), rows[r].end());
    for (const auto& [c, v] : rows[r]) ci.push_back(c), vals.push_back(v);
    rs[r + 1] = static_cast<std::int64_t>(ci.size());
  }
  SparseLdl xtx;
  xtx.analyze(UpperCsr{p, rs.data(), ci.data(), vals.data()}, -1);
  xtx.factor(vals.data(), rule, dropScale);
  fixedDrops_.assign(p, 0);
  for (std::int64_t f = 0; f < p; ++f) fixedDrops_[f] = xtx.dropped(f) ? 1 : 0;
  fixedValues_ = std::move(block);
  fixedTolerance_ = rule.dropTolerance;
  return fixedDrops_;
}

// v = L'^-1 e_k (permuted order, entries 0..k; those beyond k are 0, so the back substitution
// starts at k's supernode): v'Cv is the pivot of k, and v (with v_k = 1) the combination of
// earlier columns that column k nearly equals.
std::vector<double> SparseLdl::unitBackSolve(std::int64_t k) const {
  std::vector<double> w(static_cast<std::size_t>(k + 1), 0.0);
  w[k] = 1.0;
  for (std::int64_t s = superOf_[k]; s >= 0; --s) {
    const std::int64_t f = first_[s], wd = width(s), h = height(s);
    const std::int64_t* rows = &rows_[rowp_[s]];
    const double* x = &lx_[xp_[s]];
    for (std::int64_t j = std::min(wd - 1, k - f); j >= 0; --j) {
      const double* col = x + j * h;
      double sum = w[f + j];
      for (std::int64_t r = j + 1; r < h && rows[r] <= k; ++r) sum -= col[r] * w[rows[r]];
      w[f + j] = sum;
    }
  }
  return w;
}

// sum over i of |v_i| sqrt(a_ii) for v = L'^-1 e_k: v_k = 1 and v_i, i < k, minus the
// coefficients of the earlier kept columns that column k nearly equals (0 for dropped ones).
double SparseLdl::rootDiagonalSum(std::int64_t k) const {
  const std::vector<double> w = unitBackSolve(k);
  double total = 0.0;
  for (std::int64_t i = 0; i <= k; ++i) total += std::fabs(w[i]) * std::sqrt(scale_[i]);
  return total;
}

// rootDiagonalSum bounded for every column at once: |L^-1| <= (I - |L - I|)^-1 entrywise, so one
// forward pass over L with absolute values bounds every row of L^-1 weighted by sqrt(a_ii).
std::vector<double> SparseLdl::rootDiagonalBounds() const {
  std::vector<double> bound(static_cast<std::size_t>(n_));
  for (std::int64_t k = 0; k < n_; ++k) bound[k] = std::sqrt(scale_[k]);
  for (std::int64_t s = 0; s < supernodes(); ++s) {
    const auto [f, wd, h, m, rows, x] = block(s);
    for (std::int64_t j = 0; j < wd; ++j) {
      if (d_[f + j] == 0.0) continue;
      const double b = bound[f + j];
      const double* col = x + j * h;
      for (std::int64_t r = j + 1; r < h; ++r) bound[rows[r]] += std::fabs(col[r]) * b;
    }
  }
  return bound;
}

// The kept pivot with the fewest digits above the rounding of its dependency, among those within
// kPivotDigitsWatched digits of it.
void SparseLdl::findWeakestPivot() {
  weakest_ = -1;
  weakestDigits_ = 0.0;
  if (tally_.nonFinite) return;
  const std::vector<double> bound = rootDiagonalBounds();
  const double watched = std::pow(10.0, kPivotDigitsWatched) * kUnitRoundoff;
  for (std::int64_t k = 0; k < n_; ++k) {
    if (d_[k] == 0.0 || d_[k] > watched * bound[k] * bound[k]) continue;
    const double sum = rootDiagonalSum(k);
    const double digits = std::log10(d_[k] / (kUnitRoundoff * sum * sum));
    if (digits < kPivotDigitsWatched && (weakest_ < 0 || digits < weakestDigits_)) {
      weakest_ = perm_[k];
      weakestDigits_ = digits;
    }
  }
}

// Pivots of a natural-order factorization that are rounding, not data: a kept pivot, or a dropped
// one that made the matrix look not PSD, whose size is within pivotRoundingFloor of its dependency
// is taken as 0 at the next factorization. A dropped column's entries below must be rounding too:
// each small enough beside that floor (belowExcess), where a zero diagonal beside a non-zero entry
// never is. Kept pivots are examined only where rootDiagonalBounds leaves them in doubt. Columns
// are settled in order and a pass stops at the first kept one so settled: what the later columns
// were computed from changes with it. Returns whether anything changed.
bool SparseLdl::dropRoundingPivots(const PivotRule& rule) {
  if (tally_.nonFinite) return false;
  const std::vector<double> bound = rootDiagonalBounds();
  bool changed = false;
  for (std::int64_t k = 0; k < n_; ++k) {
    if (forced_[k] != 0) continue;
    const double h = raw_[k];
    const bool kept = d_[k] != 0.0;
    const bool suspect = kept ? h <= pivotRoundingFloor(bound[k])
                              : excess_[k] > 0.0 || judgePivot(h, scale_[k], rule) == Pivot::negative;
    if (!suspect) continue;
    const double floor = pivotRoundingFloor(rootDiagonalSum(k));
    if (std::fabs(h) > floor || excess_[k] > floor) continue;
    forced_[k] = kForceZero;
    changed = true;
    if (kept) break;
  }
  return changed;
}

// The random columns of a dependency with kept columns before them in the elimination, kept
// where |v_j| sqrt(a_jj) is within 1e-3 of the largest: the circuit that v (L'^-1 e_k, from a
// dropped or spanned column k) describes.
std::vector<std::int64_t> SparseLdl::randomCircuit(const double* v, const std::int64_t* columns,
                                                   std::int64_t count) const {
  double big = 0.0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t j = columns ? columns[i] : i;
    if (j < q_ && d_[j] != 0.0) big = std::max(big, std::fabs(v[j]) * std::sqrt(scale_[j]));
  }
  std::vector<std::int64_t> circuit;
  if (big > 0.0)
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t j = columns ? columns[i] : i;
      if (j < q_ && d_[j] != 0.0 && std::fabs(v[j]) * std::sqrt(scale_[j]) >= 1e-3 * big) circuit.push_back(j);
    }
  return circuit;
}

// The random columns the elimination dropped become those a natural-order elimination of the
// random columns drops: a dropped column d whose dependency holds a kept column c later in the
// natural order than d is exchanged with the latest such c (c forced dropped, d comes back).
// Dependencies that share no column are exchanged in the same pass; a dropped column that is the
// latest of its dependency stays dropped (forced), which no exchange of the others changes, so
// that it cannot come back in the place of another's c. The dependency of d lies in the
// elimination subtree below d: L'^-1 e_d is solved over those supernodes alone. Returns the first
// position exchanged, or -1 where the drops are already those of the natural order.
std::int64_t SparseLdl::dropRandomInNaturalOrder() {
  const std::int64_t ns = supernodes();
  std::vector<std::int64_t> childHead(ns, -1), childNext(ns, -1);
  for (std::int64_t s = ns - 1; s >= 0; --s)
    if (height(s) > width(s)) {
      const std::int64_t parent = superOf_[rows_[rowp_[s] + width(s)]];
      childNext[s] = childHead[parent];
      childHead[parent] = s;
    }
  std::vector<double> w(static_cast<std::size_t>(q_), 0.0);
  std::vector<char> claimed(q_, 0);
  std::vector<std::int64_t> below, columns;
  std::int64_t changed = -1;
  for (std::int64_t k = 0; k < q_; ++k) {
    if (d_[k] != 0.0 || forced_[k] != 0) continue;
    below.assign(1, superOf_[k]);
    for (std::size_t i = 0; i < below.size(); ++i)
      for (std::int64_t c = childHead[below[i]]; c >= 0; c = childNext[c]) below.push_back(c);
    std::sort(below.begin(), below.end(), std::greater<>());
    columns.clear();
    w[k] = 1.0;
    for (const std::int64_t s : below) {
      const std::int64_t f = first_[s], wd = width(s), h = height(s);
      const std::int64_t* rows = &rows_[rowp_[s]];
      const double* x = &lx_[xp_[s]];
      for (std::int64_t j = std::min(wd - 1, k - f); j >= 0; --j) {
        if (f + j == k) continue;
        const double* col = x + j * h;
        double sum = 0.0;
        for (std::int64_t r = j + 1; r < h && rows[r] <= k; ++r) sum -= col[r] * w[rows[r]];
        w[f + j] = sum;
        columns.push_back(f + j);
      }
    }
    const std::vector<std::int64_t> circuit = randomCircuit(w.data(), columns.data(), static_cast<std::int64_t>(columns.size()));
    for (const std::int64_t j : columns) w[j] = 0.0;
    w[k] = 0.0;
    std::int64_t c = -1;
    for (const std::int64_t j : circuit)
      if (perm_[j] > perm_[k] && (c < 0 || perm_[j] > perm_[c])) c = j;
    if (c < 0) {
      forced_[k] = kForceDrop;
      continue;
    }
    if (std::any_of(circuit.begin(), circuit.end(), [&](std::int64_t j) { return claimed[j] != 0; }))
      continue;  // the next pass, against the columns this one leaves
    for (const std::int64_t j : circuit) claimed[j] = 1;
    forced_[c] = kForceDrop;
    changed = changed < 0 ? c : std::min(changed, c);
  }
  return changed;
}

// A fixed column whose pivot was dropped although the fixed block alone keeps it is spanned by
// random columns (the intercept beside a random factor when G^-1 is tiny or absent). Of the
// random columns in that dependency the last one is dropped instead, as a fixed-first
// elimination would; when that elimination would keep it (its pivot, about the fixed pivot over
// v_r^2, is above the tolerance), the small fixed pivot is kept. Where a random column is to be
// dropped, the random columns the elimination dropped among themselves are first made those of
// the natural order (dropRandomInNaturalOrder), and then stay dropped: the fixed-first
// elimination keeps the same random columns less the last of the fixed column's dependency, and
// no dropped one comes back in its place (B nested in A: A_g, the sum of its B columns, would,
// and the span with it, a level a pass). Returns the first position whose decision changed, or -1.
std::int64_t SparseLdl::resolveSpannedFixed(const PivotRule& rule) {
  if (q_ <= 0 || q_ >= n_) return -1;
  struct Decision {
    std::int64_t k, r;
    bool keep;
  };
  std::vector<Decision> decisions;
  std::vector<char> taken(q_, 0);
  bool dropsRandom = false;
  for (std::int64_t f = 0; f < n_ - q_; ++f) {
    const std::int64_t k = q_ + f;  // fixed columns keep their natural order at the end
    if (d_[k] != 0.0 || forced_[k] != 0 || judgePivot(raw_[k], scale_[k], rule) != Pivot::dropped) continue;
    const std::vector<double> v = unitBackSolve(k);
    std::int64_t r = -1;
    for (const std::int64_t j : randomCircuit(v.data(), nullptr, q_))
      if (!taken[j] && (r < 0 || perm_[j] > perm_[r])) r = j;
    if (r < 0) continue;
    // The random column's size in that elimination: its part beyond the fixed columns' span.
    double size = scale_[r];
    if (randomShares_) {
      const double share = randomShares_[perm_[r] - (n_ - q_)];
      if (share > 0.0 && share < 1.0) size *= share;
    }
    const bool keep = raw_[k] > 0.0 && (keepSpannedFixed || raw_[k] / (v[r] * v[r]) > rule.dropTolerance * size);
    if (!keep) taken[r] = 1;
    dropsRandom = dropsRandom || !keep;
    decisions.push_back({k, r, keep});
  }
  if (dropsRandom)
    if (const std::int64_t exchanged = dropRandomInNaturalOrder(); exchanged >= 0) return exchanged;
  std::int64_t changed = -1;
  for (const Decision& d : decisions) {
    const std::int64_t at = d.keep ? d.k : d.r;
    forced_[at] = d.keep ? kForceKeep : kForceDrop;
    changed = changed < 0 ? at : std::min(changed, at);
  }
  return changed;
}

// L y = b, y <- D+ y, L' x = y, supernode by supernode: loops on small blocks, BLAS on large ones
// (the rows below a block gathered into a panel).
void SparseLdl::solve(double* b, std::int64_t nrhs, bool randomOnly) const {
  const std::int64_t n = n_, ns = supernodes();
  if (n == 0 || nrhs <= 0) return;
  const std::int64_t last = randomOnly ? q_ : n;  // positions past it stay 0
  std::vector<double> w(static_cast<std::size_t>(n * nrhs)), panel;
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t k = 0; k < n; ++k) w[c * n + k] = k < last ? b[c * n + perm_[k]] : 0.0;
  const int nn = i32(n), rr = i32(nrhs), inc = 1;
  const double one = 1.0, minusOne = -1.0, zero = 0.0;
  auto large = [&](std::int64_t s) {
    return static_cast<double>(width(s)) * static_cast<double>(height(s)) * static_cast<double>(nrhs) >= kBlasWork;
  };
  for (std::int64_t s = 0; s < ns; ++s) {
    const auto [f, wd, h, m, rows, x] = block(s);
    if (!large(s)) {
      for (std::int64_t c = 0; c < nrhs; ++c) {
        double* wc = &w[c * n];
        for (std::int64_t j = 0; j < wd; ++j) {
          const double v = wc[f + j];
          if (v == 0.0) continue;
          const double* col = x + j * h;
          for (std::int64_t r = j + 1; r < h; ++r) wc[rows[r]] -= col[r] * v;
        }
      }
      continue;
    }
    const int ww = i32(wd), hh = i32(h), mm = i32(m);
    if (nrhs == 1)
      dtrsv_("L", "N", "U", &ww, x, &hh, &w[f], &inc);
    else
      dtrsm_("L", "L", "N", "U", &ww, &rr, &one, x, &hh, &w[f], &nn);
    if (m == 0) continue;
    panel.resize(static_cast<std::size_t>(m * nrhs));
    if (nrhs == 1)
      dgemv_("N", &mm, &ww, &one, x + wd, &hh, &w[f], &inc, &zero, panel.data(), &inc);
    else
      dgemm_("N", "N", &mm, &rr, &ww, &one, x + wd, &hh, &w[f], &nn, &zero, panel.data(), &mm);
    for (std::int64_t c = 0; c < nrhs; ++c)
      for (std::int64_t r = 0; r < m; ++r) w[c * n + rows[wd + r]] -= panel[c * m + r];
  }
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t k = 0; k < n; ++k) w[c * n + k] = d_[k] == 0.0 || k >= last ? 0.0 : w[c * n + k] / d_[k];
  for (std::int64_t s = ns - 1; s >= 0; --s) {
    const auto [f, wd, h, m, rows, x] = block(s);
    if (!large(s)) {
      for (std::int64_t c = 0; c < nrhs; ++c) {
        double* wc = &w[c * n];
        for (std::int64_t j = wd - 1; j >= 0; --j) {
          if (d_[f + j] == 0.0) {
            wc[f + j] = 0.0;
            continue;
          }
          const double* col = x + j * h;
          double sum = wc[f + j];
          for (std::int64_t r = j + 1; r < h; ++r) sum -= col[r] * wc[rows[r]];
          wc[f + j] = sum;
        }
      }
      continue;
    }
    const int ww = i32(wd), hh = i32(h), mm = i32(m);
    if (m > 0) {
      panel.resize(static_cast<std::size_t>(m * nrhs));
      for (std::int64_t c = 0; c < nrhs; ++c)
        for (std::int64_t r = 0; r < m; ++r) panel[c * m + r] = w[c * n + rows[wd + r]];
      if (nrhs == 1)
        dgemv_("T", &mm, &ww, &minusOne, x + wd, &hh, panel.data(), &inc, &one, &w[f], &inc);
      else
        dgemm_("T", "N", &ww, &rr, &mm, &minusOne, x + wd, &hh, panel.data(), &mm, &one, &w[f], &nn);
    }
    if (nrhs == 1)
      dtrsv_("L", "T", "U", &ww, x, &hh, &w[f], &inc);
    else
      dtrsm_("L", "L", "T", "U", &ww, &rr, &one, x, &hh, &w[f], &nn);
    // A dropped column's entry is exactly zero, whatever rounding left behind.
    for (std::int64_t c = 0; c < nrhs; ++c)
      for (std::int64_t j = 0; j < wd; ++j)
        if (d_[f + j] == 0.0) w[c * n + f + j] = 0.0;
  }
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t k = 0; k < n; ++k) b[c * n + perm_[k]] = w[c * n + k];
}

double SparseLdl::randomLogDet() const {
  double sum = 0.0;
  for (std::int64_t k = 0; k < q_; ++k)
    if (d_[k] != 0.0) sum += std::log(d_[k]);
  return sum;
}

std::int64_t SparseLdl::randomRank() const {
  std::int64_t rank = 0;
  for (std::int64_t k = 0; k < q_; ++k) rank += d_[k] != 0.0;
  return rank;
}

double SparseLdl::smallestFixedPivotRatio() const {
  double ratio = 1.0;
  for (std::int64_t k = q_; k < n_; ++k)
    if (d_[k] != 0.0 && scale_[k] > 0.0) ratio = std::min(ratio, d_[k] / scale_[k]);
  return ratio;
}

bool SparseLdl::replaceFixedSchur(const double* s) {
  ++factorings_;
  const std::int64_t p = n_ - q_;
  if (p <= 0) return true;
  // L D L' over the kept columns, in extended precision; a dropped column's L and pivot are 0.
  std::vector<long double> a(static_cast<std::size_t>(p * p));
  for (std::int64_t i = 0; i < p * p; ++i) a[i] = s[i];
  std::vector<double> d(static_cast<std::size_t>(p), 0.0);
  std::vector<double> l(static_cast<std::size_t>(p * p), 0.0);  // l[i * p + j], i > j
  for (std::int64_t j = 0; j < p; ++j) {
    if (d_[q_ + j] == 0.0) continue;
    long double h = a[j * p + j];
    for (std::int64_t r = 0; r < j; ++r) h -= static_cast<long double>(l[j * p + r]) * l[j * p + r] * d[r];
    if (!(h > 0)) return false;
    d[j] = static_cast<double>(h);
    for (std::int64_t i = j + 1; i < p; ++i) {
      if (d_[q_ + i] == 0.0) continue;
      long double v = a[i * p + j];
      for (std::int64_t r = 0; r < j; ++r) v -= static_cast<long double>(l[i * p + r]) * l[j * p + r] * d[r];
      l[i * p + j] = static_cast<double>(v / h);
    }
  }
  // Every entry of L must have its place among its supernode's rows.
  auto place = [&](std::int64_t k, std::int64_t row) -> std::int64_t {
    const std::int64_t sn = superOf_[k];
    const std::int64_t* rows = &rows_[rowp_[sn]];
    const std::int64_t* at = std::lower_bound(rows, rows + height(sn), row);
    return at != rows + height(sn) && *at == row ? at - rows : -1;
  };
  for (std::int64_t j = 0; j < p; ++j)
    for (std::int64_t i = j + 1; i < p; ++i)
      if (l[i * p + j] != 0.0 && place(q_ + j, q_ + i) < 0) return false;
  for (std::int64_t j = 0; j < p; ++j) {
    const std::int64_t k = q_ + j, sn = superOf_[k], h = height(sn), c = k - first_[sn];
    const std::int64_t* rows = &rows_[rowp_[sn]];
    double* col = &lx_[xp_[sn] + c * h];
    for (std::int64_t r = c + 1; r < h; ++r) col[r] = l[(rows[r] - q_) * p + j];
    d_[k] = raw_[k] = d[j];
  }
  tally_.logDet = 0.0;
  for (std::int64_t k = 0; k < n_; ++k)
    if (d_[k] != 0.0) tally_.logDet += std::log(d_[k]);
  return true;
}

// Supernode by supernode from the last: with Lh = L21 L11^-1 and Z22 the inverse already found
// on the rows below, Z21 = -Z22 Lh and Z11 = L11'^-1 D1+ L11^-1 - Lh' Z21. Every entry of Z22
// needed lies in the blocks of later supernodes (the factor's pattern is closed under this).
void SparseLdl::selectedInverse() {
  if (inverseOf_ == factorings_ && zx_.size() == lx_.size()) return;
  // Every entry read is written first (the blocks' strict upper triangles are never read), so
  // the storage of the last call is reused as it stands.
  zx_.resize(lx_.size());
  InverseScratch scratch;
  for (std::int64_t s = supernodes() - 1; s >= 0; --s) invertSupernode(s, scratch);
  inverseOf_ = factorings_;
}

// Small blocks read Z22 in place by loops, and so do narrow ones however tall: a product would
// first copy the whole square of Z22 they read to multiply it by a few columns.
bool SparseLdl::byLoops(std::int64_t s) const { return !blasInverse(s) || width(s) <= kNarrow; }

bool SparseLdl::blasInverse(std::int64_t s) const {
  const double w = static_cast<double>(width(s)), m = static_cast<double>(height(s) - width(s));
  return w * m * (m + w) >= kBlasWork;
}

// Z11 = L11'^-1 D1+ L11^-1 (lower triangle, in place in s's block of the inverse) and, with rows
// below, Lh = L21 L11^-1 (m x w by columns) into lh.
void SparseLdl::startInverse(std::int64_t s, double* lh, InverseScratch& scratch) {
  const std::int64_t f = first_[s], w = width(s), h = height(s), m = h - w;
  const double* x = &lx_[xp_[s]];
  double* z = &zx_[xp_[s]];
  const double* ds = &d_[f];
  if (w <= kSmallInverse) {
    smallLdlInverse(x, z, w, h, ds, scratch.inv);
  } else {
    for (std::int64_t j = 0; j < w; ++j) std::copy(x + j * h + j, x + j * h + w, z + j * h + j);
    denseLdlInverse(z, w, h, ds);
  }
  if (m <= 0) return;
  // Lh = L21 L11^-1: columns from the right.
  for (std::int64_t j = 0; j < w; ++j) std::copy(x + j * h + w, x + j * h + h, lh + j * m);
  if (blasInverse(s)) {
    const int mm = i32(m), ww = i32(w), hh = i32(h);
    const double one = 1.0;
    dtrsm_("R", "L", "N", "U", &mm, &ww, &one, x, &hh, lh, &mm);
  } else {
    for (std::int64_t j = w - 2; j >= 0; --j)
      for (std::int64_t i = j + 1; i < w; ++i) {
        const double lij = x[i + j * h];
        if (lij == 0.0) continue;
        for (std::int64_t r = 0; r < m; ++r) lh[j * m + r] -= lh[i * m + r] * lij;
      }
  }
}

// Z11 -= Lh' Z21 for a small block, and the row and column of a dropped pivot exactly zero.
void SparseLdl::finishInverse(std::int64_t s, const double* lh, bool updateZ11) {
  const std::int64_t w = width(s), h = height(s), m = h - w;
  double* z = &zx_[xp_[s]];
  if (updateZ11 && m > 0) updateInverseDiagonalBlock(z, lh, w, h, m);
  const double* ds = &d_[first_[s]];
  for (std::int64_t j = 0; j < w; ++j) {
    if (ds[j] != 0.0) continue;
    std::fill(z + j * h, z + (j + 1) * h, 0.0);
    for (std::int64_t i = 0; i < j; ++i) z[j + i * h] = 0.0;
  }
}

namespace {

// Z21 -= Z22 Lh on rows below bb0..bb1-1 of J columns at once (each entry of Z22 read once for
// them): Z22's column of the row below bb at zcol(bb), its entry on the row below a at index[a].
// B rows below are taken together so that their sums make independent chains; every sum still
// adds its terms in the order of the unblocked loop, so the results do not depend on J or B.
template <int J, int B, class Column>
void z21FromColumns(double* z, std::int64_t h, std::int64_t w, const double* lh, std::int64_t m,
                    const std::int64_t* index, std::int64_t bb0, std::int64_t bb1, Column zcol) {
  double* zj[J];
  const double* lj[J];
  for (int j = 0; j < J; ++j) zj[j] = z + j * h + w, lj[j] = lh + j * m;
  std::int64_t bb = bb0;
  for (; bb + B <= bb1; bb += B) {
    const double* zc[B];
    double lb[B][J], sum[B][J];  // sums in registers: zj[a] might alias zj[bb]
    for (int k = 0; k < B; ++k) {
      zc[k] = zcol(bb + k);
      for (int j = 0; j < J; ++j) lb[k][j] = lj[j][bb + k];
    }
    // The triangle among the B rows, in the unblocked order.
    for (int k = 0; k < B; ++k) {
      const double diag = zc[k][index[bb + k]];
      for (int j = 0; j < J; ++j) sum[k][j] = zj[j][bb + k] - diag * lb[k][j];
      for (int i = k + 1; i < B; ++i) {
        const double v = zc[k][index[bb + i]];
        for (int j = 0; j < J; ++j) {
          zj[j][bb + i] -= v * lb[k][j];
          sum[k][j] -= v * lj[j][bb + i];
        }
      }
    }
    for (std::int64_t a = bb + B; a < m; ++a) {
      double v[B];
      for (int k = 0; k < B; ++k) v[k] = zc[k][index[a]];
      for (int j = 0; j < J; ++j) {
        double t = zj[j][a];
        for (int k = 0; k < B; ++k) {
          t -= v[k] * lb[k][j];
          sum[k][j] -= v[k] * lj[j][a];
        }
        zj[j][a] = t;
      }
    }
    for (int k = 0; k < B; ++k)
      for (int j = 0; j < J; ++j) zj[j][bb + k] = sum[k][j];
  }
  if (B > 1 && bb < bb1) z21FromColumns<J, 1>(z, h, w, lh, m, index, bb, bb1, zcol);
}

template <class Column>
void z21ByColumns(double* z, std::int64_t h, std::int64_t w, const double* lh, std::int64_t m,
                  const std::int64_t* index, std::int64_t bb0, std::int64_t bb1, Column zcol) {
  for (std::int64_t j = 0; j < w; j += 4) {
    double* zj = z + j * h;
    const double* lj = lh + j * m;
    switch (std::min<std::int64_t>(4, w - j)) {
      case 1: z21FromColumns<1, 4>(zj, h, w, lj, m, index, bb0, bb1, zcol); break;
      case 2: z21FromColumns<2, 2>(zj, h, w, lj, m, index, bb0, bb1, zcol); break;
      case 3: z21FromColumns<3, 1>(zj, h, w, lj, m, index, bb0, bb1, zcol); break;
      default: z21FromColumns<4, 1>(zj, h, w, lj, m, index, bb0, bb1, zcol); break;
    }
  }
}

}  // namespace

// Z21 -= Z22 Lh on s's rows below bb0..bb1-1 (those rows' columns of Z22 and the rows after them)
// by loops, reading Z22 in place in the blocks of the supernodes that own those columns.
void SparseLdl::loopZ21(std::int64_t s, const double* lh, std::int64_t bb0, std::int64_t bb1,
                        std::vector<std::int64_t>& loc) {
  const std::int64_t w = width(s), h = height(s), m = h - w;
  const std::int64_t* below = &rows_[rowp_[s]] + w;
  double* z = &zx_[xp_[s]];
  for (std::int64_t b = bb0; b < bb1;) {
    const std::int64_t t = superOf_[below[b]];
    const std::int64_t ft = first_[t], wt = width(t), ht = height(t);
    const double* zt = &zx_[xp_[t]];
    std::int64_t bEnd = b;
    while (bEnd < bb1 && below[bEnd] < ft + wt) ++bEnd;
    if (below[m - 1] < ft + wt) {
      // Every later row on t's columns: its entry found by row number.
      z21ByColumns(z, h, w, lh, m, below, b, bEnd, [&](std::int64_t bb) { return zt + (below[bb] - ft) * ht - ft; });
    } else {
      // Positions in t's rows of s's rows from b on: one walk of t's rows.
      const std::int64_t* rt = &rows_[rowp_[t]];
      loc.resize(static_cast<std::size_t>(m));
      std::int64_t ptr = wt;
      for (std::int64_t a = b; a < m; ++a) {
        const std::int64_t r = below[a];
        if (r < ft + wt) {
          loc[a] = r - ft;
        } else {
          ptr = std::lower_bound(rt + ptr, rt + ht, r) - rt;
          loc[a] = ptr;
        }
      }
      z21ByColumns(z, h, w, lh, m, loc.data(), b, bEnd, [&](std::int64_t bb) { return zt + (below[bb] - ft) * ht; });
    }
    b = bEnd;
  }
}

void SparseLdl::invertSupernode(std::int64_t s, InverseScratch& scratch) {
  const std::int64_t w = width(s), h = height(s), m = h - w;
  const std::int64_t* rows = &rows_[rowp_[s]];
  double* z = &zx_[xp_[s]];
  Scratch& lh = lh_;
  Scratch& z22 = z22_;
  std::vector<std::int64_t>& loc = scratch.loc;
  const double one = 1.0, minusOne = -1.0, zero = 0.0;
  lh.resize(static_cast<std::size_t>(m * w));
  startInverse(s, lh.data(), scratch);
  if (m <= 0) {
    finishInverse(s, nullptr, false);
    return;
  }
  if (byLoops(s)) {
    for (std::int64_t j = 0; j < w; ++j) std::fill(z + j * h + w, z + (j + 1) * h, 0.0);
    loopZ21(s, lh.data(), 0, m, loc);
    finishInverse(s, lh.data(), true);
    return;
  }
  // Rows below that all fall in one later supernode's columns and fill most of their span:
  // Z21 = -Z22 Lh straight from that supernode's block, with Lh spread over the span.
  const std::int64_t t0 = superOf_[rows[w]], span = rows[h - 1] - rows[w] + 1;
  const bool oneBlock = rows[h - 1] < first_[t0] + width(t0);
  const double fill = static_cast<double>(m) / static_cast<double>(span);
  if (oneBlock && 2.0 * fill * fill >= 1.0 && span * w <= kSpreadEntries) {
    z22.resize(static_cast<std::size_t>(2 * span * w));
    double* spread = z22.data();
    double* out = spread + span * w;
    std::fill(spread, out, 0.0);
    for (std::int64_t j = 0; j < w; ++j)
      for (std::int64_t a = 0; a < m; ++a) spread[rows[w + a] - rows[w] + j * span] = lh[j * m + a];
    const std::int64_t ht = height(t0), a0 = rows[w] - first_[t0];
    const int sp = i32(span), ww = i32(w), hh = i32(h), ldt = i32(ht), mm = i32(m);
    dsymm_("L", "L", &sp, &ww, &minusOne, &zx_[xp_[t0]] + a0 * ht + a0, &ldt, spread, &sp, &zero, out, &sp);
    for (std::int64_t j = 0; j < w; ++j)
      for (std::int64_t a = 0; a < m; ++a) z[w + a + j * h] = out[rows[w + a] - rows[w] + j * span];
    dgemm_("T", "N", &ww, &ww, &mm, &minusOne, lh.data(), &mm, z + w, &hh, &one, z, &hh);
    finishInverse(s, lh.data(), false);
    return;
  }
  // Z22 (lower) gathered from the supernodes owning each row below; rows that fall in one
  // supernode's columns share one walk of its rows.
  z22.resize(static_cast<std::size_t>(m * m));
  loc.resize(m);
  for (std::int64_t b = 0; b < m;) {
    const std::int64_t t = superOf_[rows[w + b]];
    const std::int64_t ft = first_[t], wt = width(t), ht = height(t);
    const std::int64_t* rt = &rows_[rowp_[t]];
    const double* zt = &zx_[xp_[t]];
    std::int64_t bEnd = b;
    while (bEnd < m && rows[w + bEnd] < ft + wt) ++bEnd;
    std::int64_t ptr = wt;
    for (std::int64_t a = b; a < m; ++a) {
      const std::int64_t r = rows[w + a];
      if (r < ft + wt) {
        loc[a] = r - ft;
      } else {
        ptr = std::lower_bound(rt + ptr, rt + ht, r) - rt;
        loc[a] = ptr;
      }
    }
    for (std::int64_t bb = b; bb < bEnd; ++bb) {
      const double* colt = zt + (rows[w + bb] - ft) * ht;
      double* zc = &z22[bb * m];
      for (std::int64_t a = bb; a < m; ++a) zc[a] = colt[loc[a]];
    }
    b = bEnd;
  }
  const int mm = i32(m), ww = i32(w), hh = i32(h);
  dsymm_("L", "L", &mm, &ww, &minusOne, z22.data(), &mm, lh.data(), &mm, &zero, z + w, &hh);
  dgemm_("T", "N", &ww, &ww, &mm, &minusOne, lh.data(), &mm, z + w, &hh, &one, z, &hh);
  finishInverse(s, lh.data(), false);
}

double SparseLdl::factorNonzeros() const {
  double count = 0.0;
  for (std::int64_t s = 0; s < supernodes(); ++s)
    count += static_cast<double>(width(s)) * static_cast<double>(height(s)) -
             0.5 * static_cast<double>(width(s)) * static_cast<double>(width(s) - 1);
  return count;
}

// Per supernode of width w with m rows below: the factor takes w^3/3 for its diagonal block,
// m w^2 for the rows below and m^2 w for its (symmetric) update of later columns. Selected
// inversion takes 2w^3/3 for the diagonal block's inverse, m w^2 for Lh, 2 m^2 w for Z21 = -Z22 Lh
// (Z22 symmetric, in full) and m w^2 for the lower half of Z11's update: about twice the factor.
double SparseLdl::factorFlops() const {
  double flops = 0.0;
  for (std::int64_t s = 0; s < supernodes(); ++s) {
    const double w = static_cast<double>(width(s)), m = static_cast<double>(height(s) - width(s));
    flops += w * w * w / 3.0 + m * w * w + m * m * w;
  }
  return flops;
}

double SparseLdl::inverseFlops() const {
  double flops = 0.0;
  for (std::int64_t s = 0; s < supernodes(); ++s) {
    const double w = static_cast<double>(width(s)), m = static_cast<double>(height(s) - width(s));
    flops += 2.0 * w * w * w / 3.0 + 2.0 * m * w * w + 2.0 * m * m * w;
  }
  return flops;
}

void SparseLdl::releaseInverse() {
  inverseOf_ = ~std::uint64_t{0};
  LargeVector<double>().swap(zx_);
  Scratch().swap(z22_);
  Scratch().swap(lh_);
}

double SparseLdl::zAt(std::int64_t hi, std::int64_t lo) const {
  const std::int64_t s = superOf_[lo];
  const std::int64_t f = first_[s], w = width(s), h = height(s);
  const double* z = &zx_[xp_[s]] + (lo - f) * h;
  if (hi < f + w) return z[hi - f];
  const std::int64_t* rows = &rows_[rowp_[s]];
  const std::int64_t* it = std::lower_bound(rows + w, rows + h, hi);
  return (it != rows + h && *it == hi) ? z[it - rows] : 0.0;
}

void SparseLdl::inverseDiagonal(double* out) const {
  for (std::int64_t k = 0; k < n_; ++k) out[perm_[k]] = zAt(k, k);
}

void SparseLdl::inverseOnPattern(const UpperCsr& a, double* out) const {
  for (std::int64_t r = 0; r < a.n; ++r)
    for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e) {
      const std::int64_t x = pinv_[r], y = pinv_[a.colIdx[e]];
      out[e] = zAt(std::max(x, y), std::min(x, y));
    }
}

}  // namespace qrv::jzesm
