#include "host/jzesm/dense_ldl.h"

#include <algorithm>
#include <cmath>

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
}

namespace qrv::jzesm {

namespace {
constexpr std::int64_t kPanel = 128;

// Below this order the recursions below hand over to LAPACK's own routines.
constexpr int kRecursionLeaf = 64;

// Inverse of the unit lower triangle of a, in place. By halves, X21 = -X22 L21 X11: two triangular
// products of half the order, which run near the matrix-product rate, where LAPACK's blocked loop
// spends much of its time in narrow panels.
void invertUnitLower(double* a, int n, int lda) {
  if (n <= kRecursionLeaf) {
    int info = 0;
    dtrtri_("L", "U", &n, a, &lda, &info);
    return;
  }
  const int n1 = n / 2, n2 = n - n1;
  const double one = 1.0, minusOne = -1.0;
  double* a21 = a + n1;
  double* a22 = a21 + static_cast<std::int64_t>(n1) * lda;
  invertUnitLower(a, n1, lda);
  dtrmm_("R", "L", "N", "U", &n2, &n1, &minusOne, a, &lda, a21, &lda);
  invertUnitLower(a22, n2, lda);
  dtrmm_("L", "L", "N", "U", &n2, &n1, &one, a22, &lda, a21, &lda);
}

// W'W in place of the lower triangle W, by halves: Z11 = W11'W11 + W21'W21, Z21 = W22'W21,
// Z22 = W22'W22.
void lowerTransposeTimesSelf(double* a, int n, int lda) {
  if (n <= kRecursionLeaf) {
    int info = 0;
    dlauum_("L", &n, a, &lda, &info);
    return;
  }
  const int n1 = n / 2, n2 = n - n1;
  const double one = 1.0;
  double* a21 = a + n1;
  double* a22 = a21 + static_cast<std::int64_t>(n1) * lda;
  lowerTransposeTimesSelf(a, n1, lda);
  dsyrk_("L", "T", &n1, &n2, &one, a21, &lda, &one, a, &lda);
  dtrmm_("L", "L", "T", "N", &n2, &n1, &one, a22, &lda, a21, &lda);
  lowerTransposeTimesSelf(a22, n2, lda);
}

// Columns factored by plain loops at the foot of the recursion over a panel's diagonal block.
constexpr std::int64_t kLdlLeaf = 16;

// One dense L D L' in progress: columns are judged one at a time, in order, whatever the blocking.
struct DenseLdl {
  double* a;
  std::int64_t n, lda;
  const double* scale;
  const PivotRule& rule;
  double* d;
  PivotTally& tally;
  const char* forced;
  double* raw;
  double* excess;
  const double* dropScale;
  std::vector<double> w;

  double& at(std::int64_t i, std::int64_t j) const { return a[i + j * lda]; }

  // Columns c..e-1 on rows c..e-1, unblocked and left-looking; earlier columns were applied.
  void factorLeaf(std::int64_t c, std::int64_t e) {
    for (std::int64_t j = c; j < e; ++j) {
      for (std::int64_t i = c; i < j; ++i) {
        if (d[i] == 0.0) continue;
        const double f = at(j, i) * d[i];
        if (f == 0.0) continue;
        double* col = &at(0, j);
        const double* li = &at(0, i);
        for (std::int64_t r = j; r < e; ++r) col[r] -= f * li[r];
      }
      const double h = at(j, j);
      if (raw) raw[j] = h;
      const char force = forced ? forced[j] : 0;
      Pivot outcome = judgePivot(h, dropScale ? dropScale[j] : scale[j], rule);
      if (outcome == Pivot::negative && !pivotNegative(h, scale[j], rule)) outcome = Pivot::dropped;
      if (force == kForceDrop && outcome == Pivot::kept) outcome = Pivot::dropped;
      if (force == kForceZero && outcome != Pivot::nonFinite) outcome = Pivot::dropped;
      if (force == kForceKeep && outcome == Pivot::dropped && h > 0.0) outcome = Pivot::kept;
      if (outcome == Pivot::dropped && checkedBelow(force)) {
        bool breaks = false;
        for (std::int64_t r = j + 1; r < e && !(breaks && excess == nullptr); ++r)
          if (belowDroppedPivotBreaksPsd(at(r, j), scale[j], scale[r], rule)) {
            breaks = true;
            if (excess) excess[j] = std::max(excess[j], belowExcess(at(r, j), scale[r]));
          }
        if (breaks) outcome = Pivot::negative;
      }
      d[j] = tallyPivot(h, outcome, tally);
      if (d[j] == 0.0) {
        for (std::int64_t r = j + 1; r < e; ++r) at(r, j) = 0.0;
      } else {
        const double inv = 1.0 / h;
        for (std::int64_t r = j + 1; r < e; ++r) at(r, j) *= inv;
      }
    }
  }

  // Columns c..e-1 on rows c..e-1 by halves, so that most of the work is in the products below.
  void factorDiagonal(std::int64_t c, std::int64_t e) {
    if (e - c <= kLdlLeaf) {
      factorLeaf(c, e);
      return;
    }
    const std::int64_t mid = c + (e - c) / 2;
    factorDiagonal(c, mid);
    applyBelow(c, mid, e);
    factorDiagonal(mid, e);
  }

  // With columns c..e-1 factored on their diagonal block: their rows e..end-1 of L, and the update
  // of rows and columns e..end-1 from them.
  void applyBelow(std::int64_t c, std::int64_t e, std::int64_t end) {
    const std::int64_t rest = end - e;
    if (rest <= 0) return;
    // A21 L11'^-1 are the entries below each pivot when it was judged (a dropped pivot's must be
    // small), then L21 = that times D1^-1.
    const std::int64_t k = e - c;
    const int nn = static_cast<int>(rest), kk = static_cast<int>(k), la = static_cast<int>(lda);
    const double one = 1.0;
    dtrsm_("R", "L", "T", "U", &nn, &kk, &one, &at(c, c), &la, &at(e, c), &la);
    if (w.size() < static_cast<std::size_t>(rest * k)) w.resize(static_cast<std::size_t>(rest * k));
    for (std::int64_t j = 0; j < k; ++j) {
      double* col = &at(e, c + j);
      const double dj = d[c + j];
      if (dj == 0.0) {
        const bool checked = forced == nullptr || checkedBelow(forced[c + j]);
        bool breaks = false;
        for (std::int64_t r = 0; r < rest && checked && !(breaks && excess == nullptr); ++r)
          if (col[r] != 0.0 && belowDroppedPivotBreaksPsd(col[r], scale[c + j], scale[e + r], rule)) {
            breaks = true;
            if (excess) excess[c + j] = std::max(excess[c + j], belowExcess(col[r], scale[e + r]));
          }
        if (breaks) tally.notPsd = true;
        std::fill(col, col + rest, 0.0);
        std::fill(&w[j * rest], &w[j * rest] + rest, 0.0);
        continue;
      }
      // A22 -= L21 D1 L21' as one symmetric rank-k product of W = L21 sqrt(D1).
      const double inv = 1.0 / dj, root = std::sqrt(dj);
      double* wj = &w[j * rest];
      for (std::int64_t r = 0; r < rest; ++r) {
        col[r] *= inv;
        wj[r] = col[r] * root;
      }
    }
    const int ldw = static_cast<int>(rest);
    const double alpha = -1.0, beta = 1.0;
    dsyrk_("L", "N", &nn, &kk, &alpha, w.data(), &ldw, &beta, &at(e, e), &la);
  }
};

}  // namespace

// Right-looking by panels (the trailing update one symmetric product per panel), each panel's
// diagonal block by halves.
void denseLdl(double* a, std::int64_t n, std::int64_t lda, const double* scale, const PivotRule& rule,
              double* d, PivotTally& tally, const char* forced, double* raw, double* excess,
              const double* dropScale) {
  DenseLdl f{a, n, lda, scale, rule, d, tally, forced, raw, excess, dropScale, {}};
  for (std::int64_t c = 0; c < n; c += kPanel) {
    const std::int64_t e = std::min(n, c + kPanel);
    f.factorDiagonal(c, e);
    f.applyBelow(c, e, n);
  }
}

void denseLdlSolve(const double* l, std::int64_t n, std::int64_t lda, const double* d, double* b,
                   std::int64_t nrhs, std::int64_t ldb) {
  if (n <= 0 || nrhs <= 0) return;
  const int nn = static_cast<int>(n), mm = static_cast<int>(nrhs);
  const int la = static_cast<int>(lda), lb = static_cast<int>(ldb);
  const double one = 1.0;
  dtrsm_("L", "L", "N", "U", &nn, &mm, &one, l, &la, b, &lb);
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t r = 0; r < n; ++r) b[r + c * ldb] = d[r] == 0.0 ? 0.0 : b[r + c * ldb] / d[r];
  dtrsm_("L", "L", "T", "U", &nn, &mm, &one, l, &la, b, &lb);
  // A dropped column's entry is exactly zero, whatever rounding left behind.
  for (std::int64_t c = 0; c < nrhs; ++c)
    for (std::int64_t r = 0; r < n; ++r)
      if (d[r] == 0.0) b[r + c * ldb] = 0.0;
}

void denseLdlInverse(double* l, std::int64_t n, std::int64_t lda, const double* d) {
  if (n <= 0) return;
  // X = L^-1 (unit lower), then W = sqrt(D+) X stays lower, and W'W = L'^-1 D+ L^-1.
  const int nn = static_cast<int>(n), la = static_cast<int>(lda);
  invertUnitLower(l, nn, la);
  std::vector<double> root(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) root[i] = d[i] > 0.0 ? std::sqrt(1.0 / d[i]) : 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    double* col = l + j * lda;
    col[j] = 1.0;
    for (std::int64_t i = j; i < n; ++i) col[i] *= root[i];
  }
  lowerTransposeTimesSelf(l, nn, la);
}

void unpackLower(const double* packed, std::int64_t n, double* full) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) full[i + j * n] = packed[i * (i + 1) / 2 + j];
}

void packLower(const double* full, std::int64_t n, double* packed) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = full[i + j * n];
}

}  // namespace qrv::jzesm
