#include "mme/covariate_centering.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "levelize/design.h"
#include "mme/cov_blocks.h"
#include "mme/pattern_inverse.h"
#include "platform/matrix_service.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

bool isIntercept(const EffectRec& e) { return e.nColumns == 1 && e.nCont == 0 && e.nAllClass == 0 && e.nParts == 0; }

// The block column of the statement's intercept, -1 without one.
std::int64_t interceptColumn(const RandomSpec& r) {
  if (!r.firstEffectRec) return -1;
  std::int64_t column = 0;
  for (std::int32_t e = 0; e < r.nEffects; ++e) {
    if (isIntercept(r.firstEffectRec[e])) return column;
    column += r.firstEffectRec[e].nColumns;
  }
  return -1;
}

// Entry (i, j), i >= j, of a root packed lower by rows, and the row and column of entry `local`.
std::size_t rootAt(std::int64_t i, std::int64_t j) { return static_cast<std::size_t>(i * (i + 1) / 2 + j); }
std::pair<std::int64_t, std::int64_t> rootPlace(std::int64_t local) {
  std::int64_t row = 0;
  while ((row + 1) * (row + 2) / 2 <= local) ++row;
  return {row, local - row * (row + 1) / 2};
}

// Lower-triangular L (packed by rows, non-negative diagonal) with L L' = M M' for the dense
// n x n matrix M (by rows): Householder reflections from the right turn M into L. With `q`, the
// orthogonal Q (n x n by rows) with M Q = L.
void lowerRoot(std::vector<double>& m, std::int64_t n, double* packed, std::vector<double>* q = nullptr) {
  const auto at = [&](std::int64_t i, std::int64_t j) -> double& { return m[static_cast<std::size_t>(i * n + j)]; };
  if (q) {
    q->assign(static_cast<std::size_t>(n * n), 0.0);
    for (std::int64_t i = 0; i < n; ++i) (*q)[static_cast<std::size_t>(i * n + i)] = 1.0;
  }
  std::vector<double> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    // Reflect columns k..n-1 so that row k has zeros right of its diagonal.
    double norm = 0;
    for (std::int64_t j = k; j < n; ++j) norm = std::hypot(norm, at(k, j));
    if (norm == 0) continue;
    const double alpha = at(k, k) > 0 ? -norm : norm;
    double vv = 0;
    for (std::int64_t j = k; j < n; ++j) {
      v[static_cast<std::size_t>(j)] = at(k, j) - (j == k ? alpha : 0.0);
      vv += v[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>(j)];
    }
    if (vv == 0) continue;
    for (std::int64_t i = k; i < n; ++i) {
      double s = 0;
      for (std::int64_t j = k; j < n; ++j) s += at(i, j) * v[static_cast<std::size_t>(j)];
      s *= 2.0 / vv;
      for (std::int64_t j = k; j < n; ++j) at(i, j) -= s * v[static_cast<std::size_t>(j)];
    }
    for (std::int64_t i = 0; q && i < n; ++i) {
      double* row = q->data() + i * n;
      double s = 0;
      for (std::int64_t j = k; j < n; ++j) s += row[j] * v[static_cast<std::size_t>(j)];
      s *= 2.0 / vv;
      for (std::int64_t j = k; j < n; ++j) row[j] -= s * v[static_cast<std::size_t>(j)];
    }
  }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = at(i, j);
  // A column of L and its negative give the same L L'.
  for (std::int64_t k = 0; k < n; ++k)
    if (packed[k * (k + 1) / 2 + k] < 0) {
      for (std::int64_t i = k; i < n; ++i) packed[i * (i + 1) / 2 + k] = -packed[i * (i + 1) / 2 + k];
      for (std::int64_t i = 0; q && i < n; ++i) (*q)[static_cast<std::size_t>(i * n + k)] = -(*q)[static_cast<std::size_t>(i * n + k)];
    }
}

// A sum of products of doubles carried in two doubles: each product exact (fma), each addition's
// rounding kept, so that terms far larger than their sum cancel without costing its digits.
class ExactSum {
 public:
  void add(double x) {
    const double s = hi_ + x, b = s - hi_;
    lo_ += (hi_ - (s - b)) + (x - b);
    hi_ = s;
  }
  void add(double a, double b) {
    const double p = a * b;
    add(p);
    add(std::fma(a, b, -p));
  }
  void add(double a, double b, double c) {
    const double p = a * b;
    add(p, c);
    add(std::fma(a, b, -p), c);
  }
  double value() const { return hi_ + lo_; }

 private:
  double hi_ = 0, lo_ = 0;
};

}  // namespace

bool qrvCentrableEffect(const EffectRec& effect) {
  return effect.nColumns == 1 && effect.nCont > 0 && effect.nAllClass == 0 && effect.nParts == 0;
}

namespace {

bool isShapeType(std::int32_t type) { return type == kCovCSH || type == kCovUCH; }

// A CSH or UCH block of two columns spans every 2x2 covariance matrix, as UN does.
bool isShapePair(const RandomSpec& r) { return isShapeType(r.type) && r.blockOrder == 2 && r.blockParmCount == 3; }

}  // namespace

bool qrvCentrableStatement(const QrvContext* ctx, const RandomSpec& r) {
  if (ctx->method != 1) return false;
  if (isShapeType(r.type)) {
    // Without bounds its variances and correlation need not make a covariance matrix, which the
    // centred coordinates could not carry back.
    if (!isShapePair(r) || ctx->noBound) return false;
  } else if (r.type != kCovUN && r.type != kCovCHOL) {
    return false;
  } else if (r.band < r.blockOrder) {
    return false;
  }
  if (r.pedigreeEffect || !r.subjectEffectRec) return false;
  return interceptColumn(r) >= 0;
}

RootAsRead qrvRootAsRead(const QrvContext* ctx, const RandomSpec& r, std::int32_t* carrier) {
  const auto given = [](const double* values, std::int32_t count, std::int64_t i) {
    return values && i < count && !isMissing(values[i]);
  };
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r), count = r.blockParmCount;
  if (!r.columnCentre || i0 < 0) return RootAsRead::none;
  if (isShapeType(r.type)) {
    // The covariate's variance is the same about its mean; the intercept's variance and the
    // correlation are not, so a bound on either, or a hold of some parameters that takes either,
    // leaves the block as read.
    const std::int16_t* held = ctx->heldFlags;
    const bool allHeld = held && std::all_of(held + r.firstParm, held + r.firstParm + r.parmCount, [](std::int16_t h) { return h != 0; });
    for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i) {
      if ((i - r.firstParm) % count == 1 - i0) continue;
      const bool bounded = given(ctx->lowerB, ctx->nLowerB, i) || given(ctx->upperB, ctx->nUpperB, i);
      if (bounded || (held && held[i] && !allHeld)) return RootAsRead::uncentred;
    }
    return RootAsRead::none;
  }
  if (count != n * (n + 1) / 2) return RootAsRead::none;
  // Entries (over every GROUP level) that a bound or a hold keeps as read.
  std::vector<char> kept(static_cast<std::size_t>(count), 0);
  std::int64_t held = 0;
  bool bound = false;
  for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i) {
    const bool fixed = ctx->heldFlags && ctx->heldFlags[i];
    const bool bounded = given(ctx->lowerB, ctx->nLowerB, i) || given(ctx->upperB, ctx->nUpperB, i);
    held += fixed ? 1 : 0;
    bound = bound || bounded;
    if (fixed || bounded) kept[static_cast<std::size_t>((i - r.firstParm) % count)] = 1;
  }
  if (!bound && (held == 0 || held == r.parmCount)) return RootAsRead::none;
  for (std::int64_t j = 0; j < n; ++j) {
    carrier[j] = -1;
    // A column whose intercept's entry no centred covariate moves needs no carrier.
    bool shifted = false;
    for (std::int64_t c = j; c < n && j <= i0; ++c) shifted = shifted || (c != i0 && r.columnCentre[c] != 0.0);
    if (!shifted) continue;
    // A carried diagonal leaves its column's sign free (L with a column negated gives the same
    // G), which a bound or hold on another entry of the column would then not say.
    bool columnKept = false;
    for (std::int64_t c = j + 1; c < n; ++c) columnKept = columnKept || kept[rootAt(c, j)];
    if (!kept[rootAt(i0, j)] && !(j == i0 && columnKept)) {
      carrier[j] = static_cast<std::int32_t>(i0);
      continue;
    }
    // Else a free covariate entry below the diagonal carries it, the one farthest from its origin.
    double farthest = 0;
    for (std::int64_t c = j + 1; c < n; ++c) {
      if (c == i0 || kept[rootAt(c, j)] || r.columnCentre[c] == 0.0) continue;
      const double far = std::fabs(r.columnCentre[c]) / qrvColumnSpread(r, c);
      if (far > farthest) farthest = far, carrier[j] = static_cast<std::int32_t>(c);
    }
    // One that needs a carrier and has none would leave the optimizer the conditioning of the
    // covariates as read.
    if (carrier[j] < 0) return RootAsRead::uncentred;
  }
  return RootAsRead::carried;
}

bool qrvCentredRowEntry(const RandomSpec& r, std::int64_t local) {
  if (!r.rootAsRead) return false;
  const auto [row, j] = rootPlace(local);
  return j <= interceptColumn(r) && r.centredRowCarrier[j] == row;
}

double qrvRootAsReadSpread(const RandomSpec& r, std::int64_t local) {
  const auto [row, j] = rootPlace(local);
  const std::int64_t i0 = interceptColumn(r), n = r.blockOrder;
  const double* m = r.columnCentre;
  // The centred intercept's row: the intercept's own spread.
  if (qrvCentredRowEntry(r, local)) return 1.0;
  // The intercept's entry as read is the centred one less the column's covariate entries times
  // their distances from the origin.
  if (row == i0) {
    double far = 0;
    for (std::int64_t c = j; c < n; ++c)
      if (c != i0) far = std::max(far, std::fabs(m[c]) / qrvColumnSpread(r, c));
    return 1.0 / std::hypot(1.0, far);
  }
  // A covariate's entries: its spread as read, its root mean square about the origin.
  return std::hypot(qrvColumnSpread(r, row), m[row]);
}

bool qrvInterceptEffect(const EffectRec& effect) { return isIntercept(effect); }

bool qrvLocatedStatement(const RandomSpec& r) {
  return r.type == kCovVC && r.subjectEffectRec && !r.pedigreeEffect && interceptColumn(r) >= 0;
}

bool qrvAnyCentredColumn(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].columnCentre) return true;
  return false;
}

void qrvCentreRandomEntries(const QrvContext* ctx, std::int64_t n, const std::int64_t* index, double* value) {
  const std::int64_t p = ctx->nFixedColumns;
  std::int32_t s = 0;
  // Entries come in increasing columns, and statements in increasing column ranges.
  for (std::int64_t k = index[n]; k < n && s < ctx->nRandom; ++k) {
    const std::int64_t col = index[k] - p;
    while (s < ctx->nRandom && col >= ctx->randomSpecs[s].firstRandomColumn + ctx->randomSpecs[s].statementColumns) ++s;
    if (s == ctx->nRandom) break;
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.columnCentre || col < r.firstRandomColumn) continue;
    value[k] -= r.columnCentre[(col - r.firstRandomColumn) % r.blockOrder];
  }
}

void qrvUserRoot(const RandomSpec& r, double* root) {
  if (!r.columnCentre) return;
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
  if (std::any_of(root, root + r.blockParmCount, [](double v) { return isMissing(v); })) return;
  std::vector<double> m(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) m[static_cast<std::size_t>(i * n + j)] = root[i * (i + 1) / 2 + j];
  // Row i0 of A L*: the intercept's row less each covariate's row times its mean.
  for (std::int64_t c = 0; c < n; ++c) {
    const double mc = r.columnCentre[c];
    if (mc == 0.0) continue;
    for (std::int64_t j = 0; j < n; ++j)
      m[static_cast<std::size_t>(i0 * n + j)] -= mc * m[static_cast<std::size_t>(c * n + j)];
  }
  lowerRoot(m, n, root);
}

namespace {

// The intercept's row entry (i0, j) of A^-1 L for the root as read: L_i0j + sum_c m_c L_cj,
// summed without rounding.
double centredRowEntry(const RandomSpec& r, const double* root, std::int64_t j) {
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
  ExactSum sum;
  if (j <= i0) sum.add(root[rootAt(i0, j)]);
  for (std::int64_t c = j; c < n; ++c)
    if (c != i0 && r.columnCentre[c] != 0.0) sum.add(r.columnCentre[c], root[rootAt(c, j)]);
  return sum.value();
}

// The carried entry of column j as read, from the fit's parameters: the intercept's, where its
// row carries the centred one (L_i0j = theta_i0j - sum_c m_c L_cj), else the carrying
// covariate k's (m_k L_kj = theta_kj - L_i0j - sum_{c != k} m_c L_cj).
double carriedEntry(const RandomSpec& r, const double* theta, std::int64_t j) {
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r), k = r.centredRowCarrier[j];
  const double* m = r.columnCentre;
  ExactSum sum;
  sum.add(theta[rootAt(k, j)]);
  if (k != i0) sum.add(-theta[rootAt(i0, j)]);
  for (std::int64_t c = j; c < n; ++c)
    if (c != i0 && c != k && m[c] != 0.0) sum.add(-m[c], theta[rootAt(c, j)]);
  return k == i0 ? sum.value() : sum.value() / m[k];
}

}  // namespace

namespace {

// The parameters of a CSH or UCH pair (v_0, v_1, rho) for B G B', B = I + s e_i0 e_c' with c the
// covariate's column: into the centred coordinates s = m, back s = -m. With a = sqrt(v_i0) and
// b = sqrt(v_c), (B G B')_i0i0 = (a + rho s b)^2 + (s b)^2 (1 - rho)(1 + rho) and
// (B G B')_i0c = b (rho a + s b): the terms that cancel are summed without rounding, so that a
// correlation of -1 or 1 stays one, and a block far from the origin keeps the digits its values
// carry.
void shiftShapePair(const RandomSpec& r, double* parms, double s) {
  const std::int64_t i0 = interceptColumn(r), c = 1 - i0;
  if (s == 0.0 || !(parms[0] >= 0.0) || !(parms[1] >= 0.0) || !(std::fabs(parms[2]) <= 1.0)) return;
  const double a = std::sqrt(parms[i0]), b = std::sqrt(parms[c]), rho = parms[2];
  ExactSum along, across;
  along.add(a);
  along.add(rho, s, b);
  across.add(rho, a);
  across.add(s, b);
  const double d = along.value(), sb = s * b;
  const double v = d * d + sb * sb * ((1.0 - rho) * (1.0 + rho));
  parms[i0] = v;
  // With no variance at the intercept the correlation is any; it keeps its value.
  if (v > 0.0) parms[2] = std::clamp(across.value() / std::sqrt(v), -1.0, 1.0);
}

}  // namespace

void qrvUserCovParms(const QrvContext* ctx, double* theta) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.columnCentre) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      double* root = theta + r.firstParm + g * r.blockParmCount;
      if (std::any_of(root, root + r.blockParmCount, [](double v) { return isMissing(v); })) continue;
      if (isShapeType(r.type)) shiftShapePair(r, root, -r.columnCentre[1 - interceptColumn(r)]);
      else if (r.rootAsRead) qrvRootAsReadUser(r, root);
      else qrvUserRoot(r, root);
    }
  }
}

void qrvRootAsReadUser(const RandomSpec& r, double* root) {
  if (!r.rootAsRead) return;
  const std::int64_t i0 = interceptColumn(r);
  const std::vector<double> theta(root, root + r.blockParmCount);
  for (std::int64_t j = 0; j <= i0; ++j) {
    const std::int64_t k = r.centredRowCarrier[j];
    if (k >= 0) root[rootAt(k, j)] = carriedEntry(r, theta.data(), j);
  }
}

void qrvRootAsReadParms(const RandomSpec& r, double* root, bool centred) {
  if (!r.columnCentre || !r.rootAsRead) return;
  if (centred) qrvUserRoot(r, root);
  const std::int64_t i0 = interceptColumn(r);
  const std::vector<double> read(root, root + r.blockParmCount);
  for (std::int64_t j = 0; j <= i0; ++j) {
    const std::int64_t k = r.centredRowCarrier[j];
    if (k >= 0) root[rootAt(k, j)] = centredRowEntry(r, read.data(), j);
  }
}

namespace {

// M = A^-1 L (n x n by rows) for the block's parameters: the intercept's row summed without
// rounding where it is no parameter, a carrying covariate's entry as read.
std::vector<double> centredFactor(const RandomSpec& r, const double* theta) {
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
  std::vector<double> rows(static_cast<std::size_t>(n * n), 0.0);
  const auto m = [&](std::int64_t i, std::int64_t j) -> double& { return rows[static_cast<std::size_t>(i * n + j)]; };
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) m(i, j) = theta[rootAt(i, j)];
  if (!r.columnCentre) return rows;
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t k = r.rootAsRead && j <= i0 ? r.centredRowCarrier[j] : -1;
    if (k == i0) continue;
    if (k >= 0) {
      m(i0, j) = theta[rootAt(k, j)];
      m(k, j) = carriedEntry(r, theta, j);
      continue;
    }
    m(i0, j) = centredRowEntry(r, theta, j);
  }
  return rows;
}

}  // namespace

void qrvCentredRoot(const RandomSpec& r, const double* root, double* centred) {
  std::vector<double> rows = centredFactor(r, root);
  lowerRoot(rows, r.blockOrder, centred);
}

namespace {

// The derivatives in the block's parameters (`out`, packed lower by rows) from D = dF/dM, M the
// centred factor A^-1 L of the parameters.
void carrierChain(const RandomSpec& r, const std::vector<double>& d, double* out) {
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
  const double* m = r.columnCentre;
  const auto dm = [&](std::int64_t a, std::int64_t b) { return d[static_cast<std::size_t>(a * n + b)]; };
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t k = r.rootAsRead && j <= i0 ? r.centredRowCarrier[j] : -1;
    for (std::int64_t i = j; i < n; ++i) {
      double x = dm(i, j);
      if (k == i0) {
        // M_i0j is the parameter itself; every other entry of the column is its own.
      } else if (k >= 0) {
        // M_i0j is theta_kj; M_kj = (theta_kj - theta_i0j - sum_{c != k} m_c theta_cj) / m_k.
        const double dk = dm(k, j) / m[k];
        if (i == k) x = dm(i0, j) + dk;
        else if (i == i0) x = -dk;
        else x -= m[i] * dk;
      } else if (i != i0) {
        x += m[i] * dm(i0, j);  // M_i0j = L_i0j + sum_c m_c L_cj
      }
      out[rootAt(i, j)] = x;
    }
  }
}

}  // namespace

void qrvRootAsReadGradient(const RandomSpec& r, const double* root, const double* g, double* out) {
  const std::int64_t n = r.blockOrder;
  const auto at = [](std::int64_t i, std::int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  const std::vector<double> f = centredFactor(r, root);
  // D = dF/dM = 2 S M, S the symmetric dF/dG* (an off-diagonal packed entry stands for both places).
  std::vector<double> d(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t a = 0; a < n; ++a)
    for (std::int64_t b = 0; b < n; ++b) {
      double x = 0;
      for (std::int64_t k = 0; k < n; ++k) x += (a == k ? 1.0 : 0.5) * g[at(a, k)] * f[static_cast<std::size_t>(k * n + b)];
      d[static_cast<std::size_t>(a * n + b)] = 2.0 * x;
    }
  carrierChain(r, d, out);
}

void qrvRootAsReadRootGradient(const RandomSpec& r, const double* root, const double* t, double* out) {
  const std::int64_t n = r.blockOrder;
  std::vector<double> f = centredFactor(r, root), q;
  std::vector<double> packed(static_cast<std::size_t>(n * (n + 1) / 2));
  lowerRoot(f, n, packed.data(), &q);
  // The equations' root is L* = M Q: dF/dM = (dF/dL*) Q'.
  std::vector<double> d(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t a = 0; a < n; ++a)
    for (std::int64_t b = 0; b < n; ++b) {
      double x = 0;
      for (std::int64_t k = 0; k < n; ++k) x += t[a * n + k] * q[static_cast<std::size_t>(b * n + k)];
      d[static_cast<std::size_t>(a * n + b)] = x;
    }
  carrierChain(r, d, out);
}

void qrvCentreGivenBlock(const RandomSpec& r, double* block, double* rounding) {
  if (!r.columnCentre) return;
  if (isShapeType(r.type)) {
    shiftShapePair(r, block, r.columnCentre[1 - interceptColumn(r)]);
    return;
  }
  if (r.type == kCovCHOL) {
    const std::vector<double> given(block, block + r.blockOrder * (r.blockOrder + 1) / 2);
    qrvCentredRoot(r, given.data(), block);
    return;
  }
  qrvCentreSymmetric(r, block, rounding);
}

void qrvCentreSymmetric(const RandomSpec& r, double* block, double* rounding) {
  if (!r.columnCentre) return;
  const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
  const double* m = r.columnCentre;
  const auto at = [n](std::int64_t i, std::int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  const std::vector<double> given(block, block + n * (n + 1) / 2);
  // S* = (I + e_i0 m') S (I + m e_i0'): only the intercept's row and column change.
  std::vector<double> r0(rounding ? std::vector<double>(rounding, rounding + n * (n + 1) / 2) : std::vector<double>());
  for (std::int64_t j = 0; j < n; ++j) {
    ExactSum sum;
    double round = rounding ? r0[at(i0, j)] : 0.0;
    sum.add(given[at(i0, j)]);
    for (std::int64_t c = 0; c < n; ++c) {
      if (m[c] == 0.0) continue;
      sum.add(m[c], given[at(c, j)]);
      if (rounding) round += std::fabs(m[c]) * r0[at(c, j)];
      if (j != i0) continue;
      sum.add(m[c], given[at(i0, c)]);
      if (rounding) round += std::fabs(m[c]) * r0[at(i0, c)];
      for (std::int64_t d = 0; d < n; ++d) {
        if (m[d] == 0.0) continue;
        sum.add(m[c], m[d], given[at(c, d)]);
        if (rounding) round += std::fabs(m[c] * m[d]) * r0[at(c, d)];
      }
    }
    block[at(i0, j)] = sum.value();
    if (rounding) rounding[at(i0, j)] = round;
  }
}

void qrvUserRandomSolution(QrvContext* ctx, const RandomSpec& r, std::vector<double>& estimate,
                           std::vector<double>& variance) {
  const std::int64_t first = ctx->nFixedColumns + r.firstRandomColumn, n = r.blockOrder;
  estimate.assign(static_cast<std::size_t>(r.statementColumns), missingValue());
  variance.assign(static_cast<std::size_t>(r.statementColumns), missingValue());
  if (!ctx->solution) return;
  const double* c = r.columnCentre;
  const std::int64_t i0 = interceptColumn(r);
  std::optional<PatternInverse> inverse;
  if (c && ctx->mmeMatrix) inverse.emplace(ctx->mmeMatrix, std::nothrow);
  for (std::int64_t b = 0; b + n <= r.statementColumns; b += n) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t col = first + b + k;
      double& est = estimate[static_cast<std::size_t>(b + k)];
      double& var = variance[static_cast<std::size_t>(b + k)];
      est = ctx->solution[col];
      if (ctx->cInvDiag) var = ctx->cInvDiag[col];
      if (!c || k != i0) continue;
      // The intercept's row of A: 1 at the intercept, -m_j at each centred column j.
      double q = ctx->cInvDiag ? ctx->cInvDiag[col] : 0.0;
      bool known = inverse && inverse->usable() && ctx->cInvDiag;
      for (std::int64_t j = 0; j < n; ++j) {
        if (c[j] == 0.0) continue;
        const std::int64_t cj = first + b + j;
        est -= c[j] * ctx->solution[cj];
        if (!known) continue;
        double v = 0;
        known = inverse->find(col, cj, &v);
        q -= 2.0 * c[j] * v;
        for (std::int64_t l = 0; l < n && known; ++l) {
          if (c[l] == 0.0) continue;
          double w = 0;
          known = inverse->find(cj, first + b + l, &w);
          q += c[j] * c[l] * w;
        }
      }
      var = known ? std::max(q, 0.0) : missingValue();
    }
  }
}

void qrvCentreRandomCoefficients(const QrvContext* ctx, double* random) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.columnCentre) continue;
    const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
    for (std::int64_t b = 0; b + n <= r.statementColumns; b += n) {
      double* block = random + r.firstRandomColumn + b;
      for (std::int64_t c = 0; c < n; ++c) block[c] -= r.columnCentre[c] * block[i0];
    }
  }
}

void qrvUserEquations(const QrvContext* ctx, double* packed) {
  const std::int64_t order = ctx->mmeOrder + 1, p = ctx->nFixedColumns;
  const auto at = [packed](std::int64_t i, std::int64_t j) -> double& {
    return i >= j ? packed[i * (i + 1) / 2 + j] : packed[j * (j + 1) / 2 + i];
  };
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.columnCentre) continue;
    const std::int64_t n = r.blockOrder, i0 = interceptColumn(r);
    for (std::int64_t b = 0; b + n <= r.statementColumns; b += n) {
      const std::int64_t first = p + r.firstRandomColumn + b;
      for (std::int64_t c = 0; c < n; ++c) {
        const double m = r.columnCentre[c];
        if (m == 0.0) continue;
        // (I + m e_c e_i0') M (I + m e_i0 e_c'), one covariate at a time.
        const std::int64_t ci = first + c, ii = first + i0;
        at(ci, ci) += 2.0 * m * at(ci, ii) + m * m * at(ii, ii);
        for (std::int64_t j = 0; j < order; ++j)
          if (j != ci) at(ci, j) += m * at(ii, j);
      }
    }
  }
}

}  // namespace qrv

namespace qrv {

namespace {

// The means the fit's fixed columns are taken about, and e (X e = 1), while it takes them so.
const double* fixedCentre(const QrvContext* ctx) {
  const ResponseShift& s = ctx->yShift;
  return s.centring && s.columnCentre && s.centreConstant ? s.columnCentre : nullptr;
}

// The column whose indicator carries centred column j's centre, -1 for e.
std::int64_t carrierOf(const ResponseShift& s, std::int64_t j) { return s.centreCarrier ? s.centreCarrier[j] : -1; }

// Calls visit(column, coefficient) for each term of the c that carrier k stands for: e_k, or the
// kept columns whose combination its dropped indicator is.
template <class Visit>
void forEachTerm(const ResponseShift& s, std::int64_t k, Visit&& visit) {
  if (s.carrierFirst && s.carrierFirst[k] < s.carrierFirst[k + 1]) {
    for (std::int64_t t = s.carrierFirst[k]; t < s.carrierFirst[k + 1]; ++t) visit(s.carrierTerm[t], s.carrierCoefficient[t]);
  } else {
    visit(k, 1.0);
  }
}

// Entry i of c_j for centred column j: of e, or of its carrier's c.
double carrierEntry(const ResponseShift& s, std::int64_t j, std::int64_t i) {
  const std::int64_t k = carrierOf(s, j);
  if (k < 0) return s.centreConstant[i];
  double entry = 0;
  forEachTerm(s, k, [&](std::int64_t t, double c) { if (t == i) entry = c; });
  return entry;
}

// b += sign sum_j m_j c_j b_j: A^-1 b (sign 1), or A b (sign -1) for A = I - sum_j m_j c_j e_j'.
// The carriers are never centred, so the order of the terms does not matter.
void carryFixedVector(const QrvContext* ctx, double* b, double sign) {
  const double* m = fixedCentre(ctx);
  if (!m) return;
  const ResponseShift& s = ctx->yShift;
  const std::int64_t p = ctx->nFixedColumns;
  ExactSum mb;
  for (std::int64_t j = 0; j < p; ++j) {
    if (m[j] == 0.0) continue;
    if (isMissing(b[j])) return;
    if (carrierOf(s, j) < 0) mb.add(m[j], b[j]);
  }
  const double shift = mb.value();
  for (std::int64_t k = 0; k < p; ++k)
    if (s.centreConstant[k] != 0.0 && !isMissing(b[k])) b[k] += sign * s.centreConstant[k] * shift;
  for (std::int64_t j = 0; j < p; ++j) {
    const std::int64_t k = carrierOf(s, j);
    if (m[j] == 0.0 || k < 0) continue;
    const double carried = sign * m[j] * b[j];
    forEachTerm(s, k, [&](std::int64_t t, double c) {
      if (!isMissing(b[t])) b[t] += c * carried;
    });
  }
}

}  // namespace

bool qrvFixedCentringUsable(const QrvContext* ctx) {
  const ResponseShift& s = ctx->yShift;
  if (!s.columnCentre || !s.centreConstant || !s.constant) return false;
  // e and the carriers lie on columns that are not centred (so that A^-1 = I + sum_j m_j c_j e_j'),
  // and X'X keeps every column of e: the solution keeps 0 where the factor drops a column.
  for (std::int64_t j = 0; j < ctx->nFixedColumns; ++j) {
    if ((s.columnCentre[j] != 0.0 && s.centreConstant[j] != 0.0) || (s.centreConstant[j] != 0.0 && s.constant[j] == 0.0))
      return false;
    if (const std::int64_t k = carrierOf(s, j); s.columnCentre[j] != 0.0 && k >= 0 && s.columnCentre[k] != 0.0) return false;
  }
  return true;
}

bool qrvFixedCentringKept(QrvContext* ctx) {
  ResponseShift& s = ctx->yShift;
  const std::int64_t p = ctx->nFixedColumns;
  s.carrierFirst = s.carrierTerm = nullptr;
  s.carrierCoefficient = nullptr;
  MatrixObject* xx = ctx->xxMatrix;
  if (!xx || !s.centreConstant || !s.columnCentre) return false;
  // The g-inverse's diagonal is 0 exactly at a dropped column. A carrier dropped with its column
  // kept would leave a dropped column an estimate: its indicator is carried by the kept columns
  // it depends on instead.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(p, 1));
  std::vector<double> diagonal(n);
  if (xx->inverseDiagonal(diagonal.data()) != kMatrixOk) return false;
  const auto dropped = [&](std::int64_t j) { return diagonal[static_cast<std::size_t>(j)] == 0.0; };
  std::vector<char> expressed(n, 0);
  bool any = false;
  for (std::int64_t j = 0; j < p; ++j) {
    if (s.centreConstant[j] != 0.0 && dropped(j)) return false;
    if (const std::int64_t k = carrierOf(s, j); s.columnCentre[j] != 0.0 && k >= 0 && dropped(k) && !dropped(j))
      expressed[static_cast<std::size_t>(k)] = 1, any = true;
  }
  if (!any) return true;
  // X d = x_k for d = (X'X)^- X'X e_k, 0 at every dropped column. A term below the rounding of
  // the rank decision (its sum of squares within SINGULAR= of the carrier's) is none; a term on
  // a centred column would make A^-1 more than I + sum_j m_j c_j e_j', and the columns stay as
  // read.
  std::vector<double> squares(n), column(n), d(n);
  for (std::int64_t i = 0; i < p; ++i)
    if (xx->get(i, i, &squares[static_cast<std::size_t>(i)]) != kMatrixOk) return false;
  std::vector<std::int64_t> first(n + 1, 0), terms;
  std::vector<double> coefficients;
  for (std::int64_t k = 0; k < p; ++k) {
    first[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(terms.size());
    if (!expressed[static_cast<std::size_t>(k)]) continue;
    for (std::int64_t i = 0; i < p; ++i)
      if (xx->get(i, k, &column[static_cast<std::size_t>(i)]) != kMatrixOk) return false;
    if (xx->solve(column.data(), d.data(), 1) != kMatrixOk) return false;
    const double floor = ctx->singular * squares[static_cast<std::size_t>(k)];
    const std::size_t before = terms.size();
    for (std::int64_t i = 0; i < p; ++i) {
      const double c = d[static_cast<std::size_t>(i)];
      if (!std::isfinite(c)) return false;
      if (c == 0.0 || c * c * squares[static_cast<std::size_t>(i)] <= floor) continue;
      if (s.columnCentre[i] != 0.0) return false;
      terms.push_back(i);
      coefficients.push_back(c);
    }
    if (terms.size() == before) return false;
  }
  first[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(terms.size());
  s.carrierFirst = poolArray<std::int64_t>(ctx->byPool, static_cast<std::size_t>(p) + 1, 0x3006 | kPoolNoFail);
  s.carrierTerm = poolArray<std::int64_t>(ctx->byPool, terms.size(), 0x3006 | kPoolNoFail);
  s.carrierCoefficient = poolArray<double>(ctx->byPool, terms.size(), 0x3006 | kPoolNoFail);
  std::copy(first.begin(), first.begin() + p + 1, s.carrierFirst);
  std::copy(terms.begin(), terms.end(), s.carrierTerm);
  std::copy(coefficients.begin(), coefficients.end(), s.carrierCoefficient);
  return true;
}

void qrvUserFixedVector(const QrvContext* ctx, double* b) { carryFixedVector(ctx, b, -1.0); }

void qrvFitFixedVector(const QrvContext* ctx, double* b) { carryFixedVector(ctx, b, 1.0); }

namespace {

// fixed_j += sign m_j (fixed' c_j): L A^-1 (sign 1) or L A (sign -1).
void shiftFixedCoefficients(const QrvContext* ctx, double* fixed, double sign) {
  const double* m = fixedCentre(ctx);
  if (!m) return;
  const ResponseShift& s = ctx->yShift;
  const double* e = s.centreConstant;
  double le = 0;
  for (std::int64_t k = 0; k < ctx->nFixedColumns; ++k) le += fixed[k] * e[k];
  for (std::int64_t j = 0; j < ctx->nFixedColumns; ++j) {
    if (m[j] == 0.0) continue;
    const std::int64_t k = carrierOf(s, j);
    const double carried = k < 0 ? le : fixed[k];
    if (carried != 0.0) fixed[j] += sign * carried * m[j];
  }
}

}  // namespace

void qrvCentreFixedCoefficients(const QrvContext* ctx, double* fixed) { shiftFixedCoefficients(ctx, fixed, -1.0); }

void qrvUserFixedCoefficients(const QrvContext* ctx, double* fixed) { shiftFixedCoefficients(ctx, fixed, 1.0); }

void qrvUserFixedSolution(QrvContext* ctx) {
  const double* m = fixedCentre(ctx);
  double* b = ctx->solution;
  if (!m || !b) return;
  const ResponseShift& s = ctx->yShift;
  const std::int64_t p = ctx->nFixedColumns;
  const double* e = s.centreConstant;
  // Variances first, from the fit's C: the row of A at each column of e and each carrier.
  if (ctx->cInvDiag && ctx->mmeMatrix) {
    if (ctx->byPool) {
      ResponseShift& shift = ctx->yShift;
      shift.centredDiagonal = poolArray<double>(ctx->byPool, static_cast<std::size_t>(std::max<std::int64_t>(p, 1)), 0x3006 | kPoolNoFail);
      std::copy(ctx->cInvDiag, ctx->cInvDiag + p, shift.centredDiagonal);
    }
    std::vector<char> carries(static_cast<std::size_t>(p), 0);
    for (std::int64_t j = 0; j < p; ++j)
      if (const std::int64_t k = carrierOf(s, j); m[j] != 0.0 && k >= 0)
        forEachTerm(s, k, [&](std::int64_t t, double) { carries[static_cast<std::size_t>(t)] = 1; });
    std::vector<double> row(static_cast<std::size_t>(ctx->mmeOrder), 0.0);
    for (std::int64_t k = 0; k < p; ++k) {
      if ((e[k] == 0.0 && !carries[static_cast<std::size_t>(k)]) || isMissing(ctx->cInvDiag[k])) continue;
      for (std::int64_t j = 0; j < p; ++j) {
        if (m[j] == 0.0) continue;
        row[static_cast<std::size_t>(j)] = -carrierEntry(s, j, k) * m[j];
      }
      row[static_cast<std::size_t>(k)] = 1.0;
      double v = 0;
      ctx->cInvDiag[k] = ctx->mmeMatrix->inverseQuadraticForm(row.data(), &v, 1, 22) == 0 ? std::max(v, 0.0) : missingValue();
      std::fill(row.begin(), row.begin() + p, 0.0);
    }
  }
  qrvUserFixedVector(ctx, b);
}

void qrvUserFixedEquations(const QrvContext* ctx, double* packed) {
  const double* m = fixedCentre(ctx);
  if (!m) return;
  const ResponseShift& s = ctx->yShift;
  const std::int64_t order = ctx->mmeOrder + 1, p = ctx->nFixedColumns;
  const double* e = s.centreConstant;
  const auto at = [packed](std::int64_t i, std::int64_t j) -> double& {
    return i >= j ? packed[i * (i + 1) / 2 + j] : packed[j * (j + 1) / 2 + i];
  };
  // T' M T with T = A^-1 = I + sum_j m_j c_j e_j': entry (i, j) gains m_j (M c_j)_i + m_i (M c_i)_j
  // + m_i m_j c_i' M c_j, all from M as the fit holds it: v = M e, s = e'M e and the carriers'
  // columns of M, taken before any entry changes.
  std::vector<double> v(static_cast<std::size_t>(order), 0.0);
  for (std::int64_t i = 0; i < order; ++i)
    for (std::int64_t k = 0; k < p; ++k)
      if (e[k] != 0.0) v[static_cast<std::size_t>(i)] += at(i, k) * e[k];
  double ses = 0;
  for (std::int64_t k = 0; k < p; ++k) ses += e[k] * v[static_cast<std::size_t>(k)];
  std::vector<std::int64_t> slot(static_cast<std::size_t>(p), -1);
  std::vector<std::vector<double>> columns;
  for (std::int64_t j = 0; j < p; ++j) {
    const std::int64_t k = carrierOf(s, j);
    if (m[j] == 0.0 || k < 0 || slot[static_cast<std::size_t>(k)] >= 0) continue;
    slot[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(columns.size());
    std::vector<double>& c = columns.emplace_back(static_cast<std::size_t>(order));
    for (std::int64_t i = 0; i < order; ++i) c[static_cast<std::size_t>(i)] = at(i, k);
  }
  // (M c_j)_i, and c_i' M c_j.
  const auto carried = [&](std::int64_t j, std::int64_t i) {
    const std::int64_t k = carrierOf(s, j);
    return k < 0 ? v[static_cast<std::size_t>(i)] : columns[static_cast<std::size_t>(slot[static_cast<std::size_t>(k)])][static_cast<std::size_t>(i)];
  };
  const auto between = [&](std::int64_t i, std::int64_t j) {
    const std::int64_t k = carrierOf(s, i);
    return k < 0 ? (carrierOf(s, j) < 0 ? ses : v[static_cast<std::size_t>(carrierOf(s, j))]) : carried(j, k);
  };
  const auto mean = [&](std::int64_t i) { return i < p ? m[i] : 0.0; };
  for (std::int64_t i = 0; i < order; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      const double mi = mean(i), mj = mean(j);
      if (mi == 0.0 && mj == 0.0) continue;
      double add = 0;
      if (mj != 0.0) add += mj * carried(j, i);
      if (mi != 0.0) add += mi * carried(i, j);
      if (mi != 0.0 && mj != 0.0) add += mi * mj * between(i, j);
      at(i, j) += add;
    }
}

}  // namespace qrv
