#include "host/voknlobr/dense.h"

#include <algorithm>
#include <cmath>

#include "host/blas_threads.h"

extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info);

namespace qrv::nlo {

double dot(const Vec& a, const Vec& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double norm2(const Vec& a) { return std::sqrt(dot(a, a)); }

double normInf(const Vec& a) {
  double m = 0.0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

Vec unpackLower(const double* packed, int n) {
  Vec a(static_cast<size_t>(n) * n);
  for (int i = 0, k = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j, ++k) a[i * n + j] = a[j * n + i] = packed[k];
  return a;
}

bool cholesky(Vec& a, int n, double tol) {
  for (int j = 0; j < n; ++j) {
    double orig = a[j * n + j];
    double d = orig;
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // A pivot is judged against its own diagonal entry, so that scale differences between
    // parameters do not read as singularity.
    if (!(d > tol * orig) || !(d > 1e-300)) return false;
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / d;
    }
    for (int i = 0; i < j; ++i) a[i * n + j] = 0.0;
  }
  return true;
}

void choleskySolve(const Vec& l, int n, Vec& b) {
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[i * n + k] * b[k];
    b[i] = s / l[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= l[k * n + i] * b[k];
    b[i] = s / l[i * n + i];
  }
}

double ridgedCholesky(const Vec& a, int n, double tol, Vec& l) {
  double dmax = 0.0, amax = 0.0;
  for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(a[i * n + i]));
  for (double v : a) amax = std::max(amax, std::fabs(v));
  double mu = 0.0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    l = a;
    for (int i = 0; i < n; ++i) l[i * n + i] += mu;
    if (cholesky(l, n, tol)) return mu;
    mu = mu == 0.0 ? std::max(1e-3 * std::max(dmax, amax), 1e-10) : 4.0 * mu;
  }
  // Unusable matrix (non-finite entries): the identity keeps the caller on a gradient step.
  l.assign(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) l[i * n + i] = 1.0;
  return mu;
}

bool symmetricEigen(const Vec& a, int n, Vec& values, Vec& vectors) {
  if (!qrv::blasBufferReady()) return false;  // the BLAS would wait for its buffer for ever
  // LAPACK works column-major; a symmetric matrix is its own transpose.
  vectors = a;
  values.assign(n, 0.0);
  int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "U", &n, vectors.data(), &n, values.data(), &query, &lwork, &info);
  lwork = std::max(1, static_cast<int>(query));
  Vec work(lwork);
  dsyev_("V", "U", &n, vectors.data(), &n, values.data(), work.data(), &lwork, &info);
  if (info != 0) return false;
  // Column-major eigenvectors: element (i, k) of V is vectors[k*n + i]; return row-major.
  Vec v(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) v[i * n + k] = vectors[k * n + i];
  vectors.swap(v);
  return true;
}

}  // namespace qrv::nlo
