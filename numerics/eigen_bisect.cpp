#include <algorithm>
#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

// Rows are counted from 1 here: d(i) is t.d[i - 1], e(i) and e2(i) couple rows i - 1 and i.

std::int32_t sturm(const SturmBlock& block, double x) {
  const Tridiagonal& t = block.t;
  double u = 1.0;
  std::int32_t count = block.p - 1;
  for (std::int32_t i = block.p; i <= block.q; ++i) {
    const double v = u == 0.0 ? std::fabs(t.e[i - 1]) / kEps : t.e2[i - 1] / u;
    u = t.d[i - 1] - (v + x);
    if (u < 0.0) ++count;
  }
  return count;
}

void gersch(const SturmBlock& block, double* lower, double* upper, Count32 n) {
  const Tridiagonal& t = block.t;
  *lower = *upper = t.d[block.p - 1];
  double previous = 0.0;
  for (std::int32_t i = block.p; i <= block.q; ++i) {
    const double next = i == n ? 0.0 : std::fabs(t.e[i]);
    *lower = std::min(*lower, t.d[i - 1] - (previous + next));
    *upper = std::max(*upper, t.d[i - 1] + previous + next);
    previous = next;
  }
}

double cut(SturmBlock& block, std::int32_t k, double lo, double hi) {
  if (k == -1) return lo;
  for (;;) {
    const double x = (lo + hi) / 2.0;
    const std::int32_t s = sturm(block, x);
    if (lo >= x || hi <= x) {
      block.collapsedCount = s;
      return x;
    }
    if (s < k) lo = x;
    if (s > k) hi = x;
    if (s == k) return x;
  }
}

std::int32_t zbisect(Count32 n, std::int32_t m, Tridiagonal t, double* w, std::int32_t* ind, double* rv, double eps1) {
  auto D = [&](std::int32_t i) { return t.d[i - 1]; };
  auto E = [&](std::int32_t i) { return t.e[i - 1]; };
  auto E2 = [&](std::int32_t i) -> double& { return t.e2[i - 1]; };
  const std::int32_t nn = n;
  // Bounds of the eigenvalues by index i = 1 .. n: rv4(i) lower, rv5(i) upper.
  auto rv4 = [&](std::int32_t i) -> double& { return rv[i - 1]; };
  auto rv5 = [&](std::int32_t i) -> double& { return rv[nn + i - 1]; };
  if (nn < 1) return 0;

  // 1. Index range and negligible off-diagonal elements.
  std::int32_t m11 = m > 0 ? nn - m + 1 : 1;
  std::int32_t m22 = m11 + std::abs(m) - 1;
  E2(1) = 0.0;
  for (std::int32_t i = 2; i <= nn; ++i)
    if (std::fabs(E(i)) <= kEps * (std::fabs(D(i - 1)) + std::fabs(D(i)))) E2(i) = 0.0;

  // 2. Gerschgorin interval of the whole matrix, widened.
  SturmBlock whole{1, nn, -1, t};
  double t1 = 0.0, t2 = 0.0;
  gersch(whole, &t1, &t2, n);
  const double f = nn * kEps * std::max(std::fabs(t1), std::fabs(t2));
  t1 -= f;
  t2 += f;

  // 3. Narrow to the requested index range; a cluster straddling an end is taken whole.
  if (m11 >= 2) {
    whole.collapsedCount = -1;
    const double x = cut(whole, m11 - 1, t1, t2);
    t1 = x;
    if (whole.collapsedCount != -1) {
      t1 = x - f;
      m11 = sturm(whole, x - f) + 1;
    }
  }
  if (m22 < nn) {
    whole.collapsedCount = -1;
    const double x = cut(whole, m22, t1, t2);
    t2 = x;
    if (whole.collapsedCount != -1) {
      t2 = x + f;
      m22 = sturm(whole, x + f);
    }
  }
  const std::int32_t count = m22 - m11 + 1;
  if (count < 1) return 0;

  // 5. Blocks in order; each stores its eigenvalues in range, merged into the ascending w.
  std::int32_t stored = 0, q = 0, tag = 0;
  auto merge = [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t k = first; k <= last; ++k) {
      const double value = rv5(k);
      std::int32_t pos = stored;
      while (pos > 0 && w[pos - 1] > value) {
        w[pos] = w[pos - 1];
        ind[pos] = ind[pos - 1];
        --pos;
      }
      w[pos] = value;
      ind[pos] = tag;
      ++stored;
    }
  };
  while (stored < count && q < nn) {
    const std::int32_t p = q + 1;
    q = p;
    while (q < nn && E2(q + 1) != 0.0) ++q;
    ++tag;
    if (p == q) {
      if (t1 <= D(p) && D(p) <= t2) {
        rv5(p) = D(p);
        merge(p, p);
      }
      continue;
    }
    SturmBlock block{p, q, -1, t};
    double xu = 0.0, x0 = 0.0;
    gersch(block, &xu, &x0, n);
    double delta = kEps * std::max(std::fabs(xu), std::fabs(x0));
    const double tolerance = eps1 > 0.0 ? eps1 : delta;
    delta *= q - p + 1;
    const double lb = std::max(t1, xu - delta);
    const double ub = std::min(t2, x0 + delta);
    const std::int32_t m1 = sturm(block, lb) + 1;
    const std::int32_t m2 = sturm(block, ub);
    if (m1 > m2) continue;
    for (std::int32_t i = m1; i <= m2; ++i) {
      rv4(i) = lb;
      rv5(i) = ub;
    }
    x0 = ub;
    for (std::int32_t k = m2; k >= m1; --k) {
      xu = lb;
      for (std::int32_t i = k; i >= m1; --i)
        if (rv4(i) > lb) {
          xu = rv4(i);
          break;
        }
      x0 = std::min(x0, rv5(k));
      double x1 = 0.0;
      for (;;) {
        x1 = (xu + x0) * 0.5;
        if (x0 - xu <= 2.220446049250314e-16 * (std::fabs(xu) + std::fabs(x0)) + std::fabs(tolerance)) break;
        const std::int32_t s = sturm(block, x1);
        if (s >= k) {
          x0 = x1;
        } else if (s < m1) {
          xu = x1;
          rv4(m1) = x1;
        } else {
          xu = x1;
          rv4(s + 1) = x1;
          rv5(s) = std::min(rv5(s), x1);
        }
      }
      // An interval that still holds 0 gives an exact zero eigenvalue. Its lower end counts: the
      // Sturm count is of eigenvalues strictly below a point, so an end at exactly 0 (where a
      // symmetric interval is first halved) leaves the eigenvalue in [0, x0).
      rv5(k) = xu <= 0.0 && 0.0 < x0 ? 0.0 : x1;
    }
    merge(m1, m2);
  }

  // 6. The m largest are returned in descending order.
  if (m > 0) {
    std::reverse(w, w + stored);
    std::reverse(ind, ind + stored);
    E2(1) = 2.0;
  }
  return stored;
}

}  // namespace qrv
