#include "host/jzesm/sparse_ldl.h"

#include <algorithm>
#include <cmath>

#include <amd.h>

namespace qrv::jzesm {

namespace {

// The tail is factored densely when at least this share of its lower triangle is filled.
constexpr double kDenseTailFill = 0.9;
// Largest dense tail (its square is held twice: factor and inverse).
constexpr std::int64_t kMaxDenseTail = 6000;

}  // namespace

void SparseLdl::analyze(const UpperCsr& a, std::int64_t fixedColumns) {
  n_ = a.n;
  const std::int64_t n = n_;
  const std::int64_t p = fixedColumns < 0 ? n : std::min(fixedColumns, n);
  const std::int64_t q = n - p;
  q_ = q;

  // Order: AMD over the random block, then the fixed columns in natural order.
  perm_.resize(n);
  pinv_.resize(n);
  for (std::int64_t k = 0; k < n; ++k) perm_[k] = k;
  if (q > 0) {
    // Random columns first (AMD when there is anything to order), fixed columns after them.
    std::vector<SuiteSparse_long> order(q);
    for (std::int64_t k = 0; k < q; ++k) order[k] = k;
    if (q > 1) {
      std::vector<SuiteSparse_long> bp(q + 1, 0), bi;
      for (std::int64_t r = p; r < n; ++r) {
        for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e)
          if (a.colIdx[e] != r) bi.push_back(a.colIdx[e] - p);
        bp[r - p + 1] = static_cast<SuiteSparse_long>(bi.size());
      }
      if (bi.empty()) bi.push_back(0);  // AMD wants a non-null array
      const SuiteSparse_long st = amd_l_order(q, bp.data(), bi.data(), order.data(), nullptr, nullptr);
      if (st != AMD_OK && st != AMD_OK_BUT_JUMBLED)
        for (std::int64_t k = 0; k < q; ++k) order[k] = k;
    }
    for (std::int64_t k = 0; k < q; ++k) perm_[k] = p + order[k];
    for (std::int64_t f = 0; f < p; ++f) perm_[q + f] = f;
  }
  for (std::int64_t k = 0; k < n; ++k) pinv_[perm_[k]] = k;

  // Permuted upper triangle by columns.
  const std::int64_t nz = n > 0 ? a.rowStarts[n] : 0;
  ap_.assign(n + 1, 0);
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e)
      ap_[std::max(pinv_[r], pinv_[a.colIdx[e]]) + 1] += 1;
  for (std::int64_t k = 0; k < n; ++k) ap_[k + 1] += ap_[k];
  ai_.resize(nz);
  ax_.assign(nz, 0.0);
  valueSlot_.resize(nz);
  {
    std::vector<std::int64_t> next(ap_.begin(), ap_.end() - (n > 0 ? 1 : 0));
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e) {
        const std::int64_t x = pinv_[r], y = pinv_[a.colIdx[e]];
        const std::int64_t slot = next[std::max(x, y)]++;
        ai_[slot] = std::min(x, y);
        valueSlot_[e] = slot;
      }
  }

  // Elimination tree and column counts of L (strictly below the diagonal).
  parent_.assign(n, -1);
  lnz_.assign(n, 0);
  std::vector<std::int64_t> flag(n);
  for (std::int64_t k = 0; k < n; ++k) {
    flag[k] = k;
    for (std::int64_t e = ap_[k]; e < ap_[k + 1]; ++e)
      for (std::int64_t i = ai_[e]; i < k && flag[i] != k; i = parent_[i]) {
        if (parent_[i] == -1) parent_[i] = k;
        lnz_[i] += 1;
        flag[i] = k;
      }
  }

  // The largest trailing block that is filled enough is factored densely.
  t_ = 0;
  double filled = 0.0;
  for (std::int64_t t = 1; t <= std::min(n, kMaxDenseTail); ++t) {
    filled += static_cast<double>(lnz_[n - t]);
    const double full = 0.5 * static_cast<double>(t) * static_cast<double>(t - 1);
    if (filled >= kDenseTailFill * full) t_ = t;
  }
  s_ = n - t_;
  lp_.assign(s_ + 1, 0);
  for (std::int64_t j = 0; j < s_; ++j) lp_[j + 1] = lp_[j] + lnz_[j];
  li_.assign(lp_[s_], 0);
  lx_.assign(lp_[s_], 0.0);
}

void SparseLdl::factor(const double* values, const PivotRule& rule) {
  const std::int64_t n = n_;
  const std::int64_t nz = static_cast<std::int64_t>(ai_.size());
  for (std::int64_t e = 0; e < nz; ++e) ax_[valueSlot_[e]] = values[e];
  scale_.assign(n, 0.0);
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t e = ap_[k]; e < ap_[k + 1]; ++e)
      if (ai_[e] == k) scale_[k] += ax_[e];
  for (auto& v : scale_) v = std::fabs(v);
  forced_.assign(n, 0);
  factorOnce(rule);
  // Each pass settles at least one fixed column or stops; a pass refactors. A matrix already
  // found not PSD is left as it is: a forced drop could hide what showed it.
  if (tally_.notPsd || tally_.nonFinite) return;
  for (std::int64_t pass = 0; pass <= n - q_ && resolveSpannedFixed(rule); ++pass) factorOnce(rule);
}

void SparseLdl::factorOnce(const PivotRule& rule) {
  const std::int64_t n = n_, s = s_, t = t_;
  tally_ = PivotTally{};
  raw_.assign(n, 0.0);

  d_.assign(s, 0.0);
  dense_.assign(static_cast<std::size_t>(t * t), 0.0);
  dt_.assign(t, 0.0);
  std::vector<double> y(n, 0.0);
  std::vector<std::int64_t> flag(n, -1), pattern(n), filledNz(s, 0);

  for (std::int64_t k = 0; k < n; ++k) {
    flag[k] = k;
    std::int64_t top = n;
    for (std::int64_t e = ap_[k]; e < ap_[k + 1]; ++e) {
      std::int64_t i = ai_[e];
      y[i] += ax_[e];
      std::int64_t len = 0;
      for (; i < s && flag[i] != k; i = parent_[i]) {
        pattern[len++] = i;
        flag[i] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    double dk = y[k];
    y[k] = 0.0;
    for (; top < n; ++top) {
      const std::int64_t j = pattern[top];
      const double yj = y[j];
      y[j] = 0.0;
      const std::int64_t p0 = lp_[j], p1 = p0 + filledNz[j];
      if (yj != 0.0)
        for (std::int64_t e = p0; e < p1; ++e) y[li_[e]] -= lx_[e] * yj;
      // yj is entry (k, j) of the Schur complement at step j: below a dropped pivot it must be small.
      if (d_[j] == 0.0 && forced_[j] != kForceDrop && yj != 0.0 &&
          belowDroppedPivotBreaksPsd(yj, scale_[j], scale_[k], rule))
        tally_.notPsd = true;
      const double lkj = d_[j] == 0.0 ? 0.0 : yj / d_[j];
      dk -= lkj * yj;
      li_[p1] = k;
      lx_[p1] = lkj;
      filledNz[j] += 1;
    }
    if (k < s) {
      raw_[k] = dk;
      Pivot outcome = judgePivot(dk, scale_[k], rule);
      if (forced_[k] == kForceDrop && outcome == Pivot::kept) outcome = Pivot::dropped;
      if (forced_[k] == kForceKeep && outcome == Pivot::dropped && dk > 0.0) outcome = Pivot::kept;
      d_[k] = tallyPivot(dk, outcome, tally_);
    } else {
      // Row k of the Schur complement of the sparse part: the dense tail's input.
      const std::int64_t kk = k - s;
      dense_[kk + kk * t] = dk;
      for (std::int64_t i = s; i < k; ++i) {
        dense_[kk + (i - s) * t] = y[i];
        y[i] = 0.0;
      }
    }
  }
  if (t > 0) denseLdl(dense_.data(), t, t, &scale_[s], rule, dt_.data(), tally_, &forced_[s], &raw_[s]);
}

// Drop flags of a natural-order factorization of the fixed block alone (original fixed order).
std::vector<char> SparseLdl::fixedBlockDrops(const PivotRule& rule) const {
  const std::int64_t p = n_ - q_;
  std::vector<std::vector<std::pair<std::int64_t, double>>> rows(p);
  for (std::int64_t k = q_; k < n_; ++k)
    for (std::int64_t e = ap_[k]; e < ap_[k + 1]; ++e)
      if (ai_[e] >= q_) rows[ai_[e] - q_].emplace_back(k - q_, ax_[e]);
  std::vector<std::int64_t> rs(p + 1, 0), ci;
  std::vector<double> vals;
  for (std::int64_t r = 0; r < p; ++r) {
    std::sort(rows[r].begin(), rows[r].end());
    for (const auto& [c, v] : rows[r]) ci.push_back(c), vals.push_back(v);
    rs[r + 1] = static_cast<std::int64_t>(ci.size());
  }
  SparseLdl xtx;
  xtx.analyze(UpperCsr{p, rs.data(), ci.data(), vals.data()}, -1);
  xtx.factor(vals.data(), rule);
  std::vector<char> drops(p);
  for (std::int64_t f = 0; f < p; ++f) drops[f] = xtx.dropped(f) ? 1 : 0;
  return drops;
}

// v = L'^-1 e_k: v'Cv is the pivot of k, and v (with v_k = 1) the combination of earlier
// columns that column k nearly equals.
std::vector<double> SparseLdl::unitBackSolve(std::int64_t k) const {
  std::vector<double> w(n_, 0.0);
  w[k] = 1.0;
  for (std::int64_t j = t_ - 1; j >= 0; --j) {
    double sum = w[s_ + j];
    for (std::int64_t r = j + 1; r < t_; ++r) sum -= dense_[r + j * t_] * w[s_ + r];
    w[s_ + j] = sum;
  }
  for (std::int64_t j = s_ - 1; j >= 0; --j) {
    double sum = w[j];
    for (std::int64_t e = lp_[j]; e < lp_[j + 1]; ++e) sum -= lx_[e] * w[li_[e]];
    w[j] = sum;
  }
  return w;
}

// A fixed column whose pivot was dropped although the fixed block alone keeps it is spanned by
// random columns (the intercept beside a random factor when G^-1 is tiny or absent). Of the
// random columns in that dependency the last one is dropped instead, as a fixed-first
// elimination would; when that elimination would keep it (its pivot, about the fixed pivot over
// v_r^2, is above the tolerance), the small fixed pivot is kept. Returns whether anything changed.
bool SparseLdl::resolveSpannedFixed(const PivotRule& rule) {
  if (q_ <= 0 || q_ >= n_) return false;
  std::vector<char> fixedDrops;
  std::vector<char> taken(q_, 0);
  bool changed = false;
  for (std::int64_t f = 0; f < n_ - q_; ++f) {
    const std::int64_t k = q_ + f;  // fixed columns keep their natural order at the end
    if (pivot(k) != 0.0 || forced_[k] != 0 || judgePivot(raw_[k], scale_[k], rule) != Pivot::dropped) continue;
    if (fixedDrops.empty()) fixedDrops = fixedBlockDrops(rule);
    if (fixedDrops[f]) continue;
    const std::vector<double> v = unitBackSolve(k);
    double big = 0.0;
    for (std::int64_t j = 0; j < q_; ++j)
      if (pivot(j) != 0.0) big = std::max(big, std::fabs(v[j]) * std::sqrt(scale_[j]));
    std::int64_t r = -1;
    for (std::int64_t j = 0; j < q_; ++j)
      if (pivot(j) != 0.0 && !taken[j] && std::fabs(v[j]) * std::sqrt(scale_[j]) >= 1e-3 * big && big > 0.0 &&
          (r < 0 || perm_[j] > perm_[r]))
        r = j;
    if (r < 0) continue;
    if (raw_[k] > 0.0 && raw_[k] / (v[r] * v[r]) > rule.dropTolerance * scale_[r]) {
      forced_[k] = kForceKeep;
    } else {
      forced_[r] = kForceDrop;
      taken[r] = 1;
    }
    changed = true;
  }
  return changed;
}

void SparseLdl::solve(double* b, std::int64_t nrhs) const {
  const std::int64_t n = n_, s = s_, t = t_;
  if (n == 0 || nrhs <= 0) return;
  std::vector<double> w(static_cast<std::size_t>(n * nrhs));
  for (std::int64_t c = 0; c < nrhs; ++c) {
    double* wc = &w[c * n];
    const double* bc = b + c * n;
    for (std::int64_t k = 0; k < n; ++k) wc[k] = bc[perm_[k]];
    for (std::int64_t j = 0; j < s; ++j) {
      const double wj = wc[j];
      if (wj == 0.0) continue;
      for (std::int64_t e = lp_[j]; e < lp_[j + 1]; ++e) wc[li_[e]] -= lx_[e] * wj;
    }
    for (std::int64_t j = 0; j < s; ++j) wc[j] = d_[j] == 0.0 ? 0.0 : wc[j] / d_[j];
  }
  if (t > 0) denseLdlSolve(dense_.data(), t, t, dt_.data(), &w[s], nrhs, n);
  for (std::int64_t c = 0; c < nrhs; ++c) {
    double* wc = &w[c * n];
    for (std::int64_t j = s - 1; j >= 0; --j) {
      if (d_[j] == 0.0) {
        wc[j] = 0.0;
        continue;
      }
      double sum = wc[j];
      for (std::int64_t e = lp_[j]; e < lp_[j + 1]; ++e) sum -= lx_[e] * wc[li_[e]];
      wc[j] = sum;
    }
    double* bc = b + c * n;
    for (std::int64_t k = 0; k < n; ++k) bc[perm_[k]] = wc[k];
  }
}

void SparseLdl::selectedInverse() {
  const std::int64_t s = s_, t = t_;
  zdense_ = dense_;
  if (t > 0) denseLdlInverse(zdense_.data(), t, t, dt_.data());
  zx_.assign(li_.size(), 0.0);
  zd_.assign(s, 0.0);
  std::vector<std::int64_t> pos(n_, -1);
  std::vector<double> acc;
  for (std::int64_t j = s - 1; j >= 0; --j) {
    if (d_[j] == 0.0) continue;  // its row and column of the inverse are zero
    const std::int64_t p0 = lp_[j], c = lp_[j + 1] - p0;
    acc.assign(c, 0.0);
    std::int64_t firstTail = c;
    for (std::int64_t a = 0; a < c; ++a) {
      pos[li_[p0 + a]] = a;
      if (li_[p0 + a] >= s && firstTail == c) firstTail = a;
    }
    // Z(:, j) = -Z(struct, struct) L(struct, j); each pair whose lower index is sparse is found
    // by walking that column of Z, pairs inside the tail come from the dense inverse.
    for (std::int64_t b = 0; b < firstTail; ++b) {
      const std::int64_t rb = li_[p0 + b];
      const double lb = lx_[p0 + b];
      acc[b] += zd_[rb] * lb;
      for (std::int64_t e = lp_[rb]; e < lp_[rb + 1]; ++e) {
        const std::int64_t a = pos[li_[e]];
        if (a < 0) continue;
        acc[a] += zx_[e] * lb;
        acc[b] += zx_[e] * lx_[p0 + a];
      }
    }
    for (std::int64_t b = firstTail; b < c; ++b) {
      const double lb = lx_[p0 + b];
      if (lb == 0.0) continue;
      const std::int64_t cb = li_[p0 + b] - s;
      for (std::int64_t a = firstTail; a < c; ++a) {
        const std::int64_t ca = li_[p0 + a] - s;
        acc[a] += zdense_[std::max(ca, cb) + std::min(ca, cb) * t] * lb;
      }
    }
    double diag = 1.0 / d_[j];
    for (std::int64_t a = 0; a < c; ++a) {
      zx_[p0 + a] = -acc[a];
      diag += lx_[p0 + a] * acc[a];
      pos[li_[p0 + a]] = -1;
    }
    zd_[j] = diag;
  }
}

void SparseLdl::releaseInverse() {
  std::vector<double>().swap(zx_);
  std::vector<double>().swap(zd_);
  std::vector<double>().swap(zdense_);
}

double SparseLdl::zAt(std::int64_t hi, std::int64_t lo) const {
  if (lo >= s_) return zdense_[(hi - s_) + (lo - s_) * t_];
  if (hi == lo) return zd_[lo];
  const auto first = li_.begin() + lp_[lo], last = li_.begin() + lp_[lo + 1];
  const auto it = std::lower_bound(first, last, hi);
  return (it != last && *it == hi) ? zx_[it - li_.begin()] : 0.0;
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
