// PARMS values and PARMSDATA= sets: every candidate point of the covariance parameters is
// evaluated (-2 restricted log likelihood) and the best becomes the starting point; with the
// BLUP option the first point is taken as it is.
#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "mme/covariate_centering.h"
#include "mme/equations.h"
#include "mme/fixed_schur.h"
#include "mme/group_memory.h"
#include "mme/root_form.h"
#include "mme/solve.h"
#include "mme/work_bounds.h"
#include "numerics/eigen.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgUnprofiledOrder = 1482;
constexpr int kMsgNotCovariance = 1503;
constexpr int kMsgHeldChanged = 1504;
constexpr int kMsgEvaluatedElsewhere = 1771;
constexpr int kMsgZeroRowHeld = 1505;
constexpr int kMsgZeroRowMoved = 1721;
constexpr int kMsgHeldBelowBound = 1690, kMsgHeldAboveBound = 1691;
constexpr int kMsgParmsDataWidth = 1692;
constexpr int kMsgParmsDataBeyond = 1752;
// A held value reported differs from the one given beyond its rounding and this fraction of it.
constexpr double kHeldSame = 1e-9;
constexpr const char* kParmsData = "PARMSDATA=";

// A group whose PARMS values cannot start a fit estimates nothing: it counts as a group not
// fitted, and a step in which no group was fitted ends as a data problem.
int skipGroup(QrvContext* ctx) {
  raiseRc(ctx, 4);
  return kFitNotStarted;
}

std::string dataSetText(const DataSetName* name) {
  return name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
}

// A numeric variable of the PARMSDATA= data set, 0 when absent; a character one ends the step.
std::int32_t numericVariable(DataSet* ds, const char* name) {
  std::int32_t number = 0;
  xvfind(ds, name, static_cast<int>(std::char_traits<char>::length(name)), &number, 0);
  if (number == 0) return 0;
  VarDescriptor* var = nullptr;
  if (xvname(ds, number, &var) == 0 && var && var->type != kNumericVar) {
    xpmlog(kCatalog, 90, std::string(var->nameView()), kParmsData);
    xexit(1012);
  }
  return number;
}

// The number of a column CovP<n> (any case, any number of digits; saturated), else 0.
std::uint64_t covParmNumber(std::string_view name) {
  if (name.size() < 5 || !std::equal(name.begin(), name.begin() + 4, "COVP", [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
      }))
    return 0;
  std::uint64_t n = 0;
  for (const char c : name.substr(4)) {
    if (c < '0' || c > '9') return 0;
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A CovP column of a parameter the model does not have, whatever its number, is a data set of
// another model: the step ends, naming it.
void refuseParmsBeyond(DataSet* ds, std::int64_t k) {
  std::int32_t count = 0;
  const std::int32_t* numbers = nullptr;
  if (xvallvr(ds, &count, &numbers) != 0) return;
  for (std::int32_t i = 0; i < count; ++i) {
    VarDescriptor* var = nullptr;
    if (xvname(ds, numbers[i], &var) != 0 || !var) continue;
    if (covParmNumber(var->nameView()) <= static_cast<std::uint64_t>(k)) continue;
    xpmlog(kCatalog, kMsgParmsDataBeyond, k, std::string(var->nameView()));
    xexit(1012);
  }
}

// The open PARMSDATA= data set, closed on every way out (also when a message ends the step).
struct OpenDataSet {
  DataSet* ds;
  ~OpenDataSet() {
    if (ds) xoclose(ds, 0);
  }
};

// The rows of PARMSDATA= that belong to the current BY group, as parameter sets. 0, or kFitNotStarted when
// the group is skipped.
int readParmsData(QrvContext* ctx, std::vector<std::vector<double>>& sets) {
  const std::int64_t k = ctx->nCovParms;
  const OpenDataSet open{xdsopen(dataSetText(ctx->parms->parmsData))};
  DataSet* ds = open.ds;
  if (ds == nullptr) xexit(1012);
  std::vector<std::int32_t> numbers;
  std::int32_t estimate = numericVariable(ds, "Estimate");
  if (estimate == 0) estimate = numericVariable(ds, "Est");
  const bool longForm = estimate != 0;
  if (longForm) {
    numbers.push_back(estimate);
  } else {
    for (std::int64_t i = 1; i <= k; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", static_cast<int>(i));
      const std::int32_t number = numericVariable(ds, name);
      if (number == 0) {
        xpmlog(kCatalog, 91, k);
        xexit(1012);
      }
      numbers.push_back(number);
    }
    // Columns for more parameters than the model has are a data set of another model.
    std::int64_t given = k;
    for (char name[32];; ++given) {
      std::snprintf(name, sizeof name, "CovP%lld", static_cast<long long>(given + 1));
      if (numericVariable(ds, name) == 0) break;
    }
    if (given != k) {
      xpmlog(kCatalog, kMsgParmsDataWidth, k, given);
      xexit(1012);
    }
    refuseParmsBeyond(ds, k);
  }
  if (ctx->nBy > 0 && xbylist(ctx->dataSet, ds) != 0) {
    xpmlog(kCatalog, 92, kParmsData);
    xexit(1012);
  }
  std::vector<double> rows;  // long form: one value per row; wide form: k per row
  const auto readRow = [&] {
    for (std::int32_t n : numbers) {
      double v = missingValue();
      xvget1f(ds, n, &v);
      rows.push_back(v);
    }
  };
  if (ctx->nBy > 0) {
    // The group's first observation of DATA= carries its BY values.
    xbyrwnd(ctx->dataSet, 66);
    if (xybyget(ctx->dataSet) == 1 && xbysync(ds, ctx->dataSet) == 0)
      while (xybyget(ds) == 1) readRow();
  } else {
    xopnt(ds, 0);
    while (xoget(ds, 0) == 0) readRow();
  }

  const std::int64_t width = k;  // long form: k rows of one value; wide: one row of k
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t complete = count / width, partial = count % width;
  if (partial != 0) {
    const std::int64_t missingRows = width - partial;
    if (missingRows == 1) xpmlog(kCatalog, 95, kParmsData);
    else if (complete > 0) xpmlog(kCatalog, 96, missingRows, partial);
    else xpmlog(kCatalog, 101, missingRows);
    return skipGroup(ctx);
  }
  if (QrvCheckParmsSets(ctx, complete, k) != 0) return kFitNotStarted;
  std::int64_t withMissing = 0;
  for (std::int64_t s = 0; s < complete; ++s) {
    sets.emplace_back(rows.begin() + s * width, rows.begin() + (s + 1) * width);
    for (double v : sets.back())
      if (isMissing(v)) {
        ++withMissing;
        break;
      }
  }
  if (ctx->blup && complete > 0 && withMissing == complete) {
    xpmlog(kCatalog, 97, kParmsData);
    return skipGroup(ctx);
  }
  return 0;
}

// The ParmSearch table: one column per parameter and the objective.
class ParmSearchTable {
 public:
  ParmSearchTable(QrvContext* ctx, bool on) : tc_(on ? ctx->tables : nullptr), cells_(ctx->nCovParms + 1, 0.0) {
    if (!tc_) return;
    QrvSetUpTable(tc_, "ParmSearch", nullptr, 255, -1);
    for (std::int64_t i = 0; i < ctx->nCovParms; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "CovP%ld", static_cast<long>(i + 1));
      QrvAddColumnDG(tc_, name, &cells_[i], nullptr, 256, i + 1, "CovP");
    }
    QrvAddColumnD(tc_, "Objective", &cells_.back(), 476);
    wobmth(tc_->table, nullptr, kYdlEndColumns, 0, nullptr);
    QrvOutputTable(tc_, "Stat.Quorvel.ParmSearch");
  }
  void row(const std::vector<double>& point, double objective) {
    if (!tc_) return;
    std::copy(point.begin(), point.end(), cells_.begin());
    cells_.back() = objective;
    wobmth(tc_->table, nullptr, kYdlEmitRow, 0, nullptr);
  }
  void close() {
    if (tc_) QrvCloseTable(tc_);
  }

 private:
  TableContext* tc_;
  std::vector<double> cells_;
};

// The rounding of a value given: half the place value of its last digit, so that a block is
// judged by every block its values could have been rounded from.
constexpr double kHalfLastDigit = 0.5;
// The floating-point allowance of a sum the factorization forms, per column of the block, as a
// fraction of the sum of the sizes of its terms.
constexpr double kSumRounding = 8.0 * DBL_EPSILON;
// Steps of the search for the block nearest the values given, per column.
constexpr std::int64_t kNearestStepsPerColumn = 4;
// A pivot with entries b below it is raised to this many times the least pivot they need (b^2 / h,
// h the pivot of their row): each of those rows keeps three quarters of its pivot, so that the
// block taken is no nearer singular than the values make it.
constexpr double kPivotForColumn = 4.0;

// The place value of the last digit of a value that comes without its text (PARMSDATA=, or a
// statement whose digits were not kept): that of its shortest decimal form, 0 for an integer.
double lastDigitOfValue(double v) {
  if (!std::isfinite(v) || v == std::floor(v)) return 0.0;
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  if (ec != std::errc()) return 0.0;
  const std::string_view s(text, static_cast<std::size_t>(end - text));
  const std::size_t e = s.find('e'), point = s.find('.');
  const int decimals = point == std::string_view::npos ? 0 : static_cast<int>(e - point - 1);
  std::string_view digits = s.substr(e + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int exponent = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  return std::pow(10.0, exponent - decimals);
}

// A UN block given as covariances, each value with its rounding. The block is taken when some
// positive semidefinite block lies within the rounding of the values: the block as given when it
// is semidefinite itself, else the nearest such block that moving the entries within their
// rounding finds (or, failing that, the block with the pivots that are zero within rounding set to
// zero, which may lie beyond it). It is refused only on a proof that none lies within it: a
// vector x with x'Ax + |x|'R|x| < 0 (A the values, R their roundings), so that x'(A + E)x < 0 for
// every E within the rounding. The vectors tried are those the factorizations meet: the Schur
// vector of each pivot, of a pivot zero within rounding together with each entry below it, and
// the vectors along which the search for the nearest block moves. For a block of two columns the
// search ends at the best corner of the rounding, so the test is exact; a larger block indefinite
// by no more than a term of the second order in the rounding may be taken.
class RoundedBlock {
 public:
  RoundedBlock(std::int64_t n, double singRes)
      : n_(n), singRes_(singRes), a_(static_cast<std::size_t>(n * n), 0.0), r_(a_), l_(a_) {}

  void set(std::int64_t i, std::int64_t j, double value, double rounding) {
    at(a_, i, j) = at(a_, j, i) = value;
    at(r_, i, j) = at(r_, j, i) = rounding;
  }
  // True: root() holds the Cholesky root of the block taken. False: no semidefinite block lies
  // within the rounding; the proof involves entry (failedRow, failedColumn).
  bool factor();
  double root(std::int64_t i, std::int64_t j) const { return l_[static_cast<std::size_t>(i * n_ + j)]; }

  std::int64_t failedRow = 0, failedColumn = 0;

 private:
  using Matrix = std::vector<double>;  // n x n, by rows
  // x'Ay, |x|'R|y| and |x|'|A||y| for the values as given.
  struct Form {
    double value = 0, rounding = 0, size = 0;
  };
  enum class Verdict { taken, refused, undecided };

  double& at(Matrix& m, std::int64_t i, std::int64_t j) const { return m[static_cast<std::size_t>(i * n_ + j)]; }
  double at(const Matrix& m, std::int64_t i, std::int64_t j) const { return m[static_cast<std::size_t>(i * n_ + j)]; }
  Form form(const std::vector<double>& x, const std::vector<double>& y) const;
  double allowance(const Form& f) const { return kSumRounding * static_cast<double>(n_ + 1) * f.size; }
  std::vector<double> schurVector(const Matrix& l, std::int64_t row, std::int64_t columns) const;
  std::int64_t cholesky(const Matrix& m, Matrix& l) const;
  Verdict withinRounding();
  Verdict nearest(Matrix& l);
  Verdict refused(std::int64_t i, std::int64_t j) {
    failedRow = i, failedColumn = j;
    return Verdict::refused;
  }

  std::int64_t n_;
  double singRes_;
  Matrix a_, r_, l_;
};

RoundedBlock::Form RoundedBlock::form(const std::vector<double>& x, const std::vector<double>& y) const {
  Form f;
  for (std::int64_t i = 0; i < n_; ++i) {
    if (x[i] == 0.0) continue;
    for (std::int64_t j = 0; j < n_; ++j) {
      if (y[j] == 0.0) continue;
      f.value += x[i] * at(a_, i, j) * y[j];
      f.rounding += std::fabs(x[i]) * at(r_, i, j) * std::fabs(y[j]);
      f.size += std::fabs(x[i] * at(a_, i, j) * y[j]);
    }
  }
  return f;
}

// The vector x with x[row] = 1 and x[j], j < columns, such that (L'x)[j] = 0 for the root's first
// columns: x'Ax is the pivot of `row` after those columns (0 where a column of the root is zero).
std::vector<double> RoundedBlock::schurVector(const Matrix& l, std::int64_t row, std::int64_t columns) const {
  std::vector<double> x(static_cast<std::size_t>(n_), 0.0);
  x[row] = 1.0;
  for (std::int64_t j = columns - 1; j >= 0; --j) {
    if (at(l, j, j) <= 0.0) continue;
    double s = at(l, row, j);
    for (std::int64_t i = j + 1; i < columns; ++i) s += at(l, i, j) * x[i];
    x[j] = -s / at(l, j, j);
  }
  return x;
}

// The Cholesky root of m where m is positive semidefinite to floating-point rounding: a pivot
// within that rounding of 0 is a zero column of the root, and the entries below it must then be
// within rounding of 0 too. -1, or the pivot where m is not: the root's columns before it stand.
std::int64_t RoundedBlock::cholesky(const Matrix& m, Matrix& l) const {
  l.assign(m.size(), 0.0);
  for (std::int64_t k = 0; k < n_; ++k) {
    const double scale = kSumRounding * static_cast<double>(k + 1);
    double h = at(m, k, k), size = std::fabs(h);
    for (std::int64_t j = 0; j < k; ++j) h -= at(l, k, j) * at(l, k, j), size += at(l, k, j) * at(l, k, j);
    const double zero = std::max(scale * size, singRes_ * std::fabs(at(m, k, k)));
    if (!(h >= -zero)) return k;
    const bool zeroPivot = h <= zero;
    if (!zeroPivot) at(l, k, k) = std::sqrt(h);
    for (std::int64_t i = k + 1; i < n_; ++i) {
      double b = at(m, i, k), bSize = std::fabs(b), rest = at(m, i, i);
      for (std::int64_t j = 0; j < k; ++j) {
        b -= at(l, i, j) * at(l, k, j);
        bSize += std::fabs(at(l, i, j) * at(l, k, j));
        rest -= at(l, i, j) * at(l, i, j);
      }
      if (!zeroPivot) {
        at(l, i, k) = b / at(l, k, k);
      } else if (!(std::fabs(b) <= scale * bSize + std::sqrt(std::max(h, zero) * std::max(rest, 0.0)))) {
        return k;
      }
    }
  }
  return -1;
}

// The factorization with each pivot judged against its rounding: a proof that the block is
// indefinite beyond it (refused), or a root in which the pivots that are zero within rounding
// have zero columns.
RoundedBlock::Verdict RoundedBlock::withinRounding() {
  l_.assign(a_.size(), 0.0);
  for (std::int64_t k = 0; k < n_; ++k) {
    std::vector<double> unit(static_cast<std::size_t>(n_), 0.0);
    unit[k] = 1.0;
    if (const Form d = form(unit, unit); !(d.value + d.rounding >= -allowance(d))) return refused(k, k);
    const std::vector<double> x = schurVector(l_, k, k);
    const Form f = form(x, x);
    const double fx = allowance(f);
    if (!(f.value + f.rounding >= -fx)) return refused(k, k);
    double h = at(a_, k, k), size = std::fabs(h);
    for (std::int64_t j = 0; j < k; ++j) h -= at(l_, k, j) * at(l_, k, j), size += at(l_, k, j) * at(l_, k, j);
    bool zero = h <= std::max(kSumRounding * static_cast<double>(k + 1) * size, singRes_ * std::fabs(at(a_, k, k)));
    if (!zero && h <= f.rounding + fx) {
      // Zero within rounding: taken as zero where every entry below it is within rounding of zero
      // too, so that a pivot the values fix stays as given.
      zero = true;
      for (std::int64_t m = k + 1; m < n_ && zero; ++m) {
        const Form c = form(x, schurVector(l_, m, k));
        zero = std::fabs(c.value) <= c.rounding + allowance(c);
      }
    }
    if (!zero) {
      at(l_, k, k) = std::sqrt(h);
      for (std::int64_t m = k + 1; m < n_; ++m) {
        double b = at(a_, m, k);
        for (std::int64_t j = 0; j < k; ++j) b -= at(l_, m, j) * at(l_, k, j);
        at(l_, m, k) = b / at(l_, k, k);
      }
      continue;
    }
    // A zero column, unless an entry below it proves otherwise: for y = t x + z (z the Schur
    // vector of row m over the columns before k), y'Ay + |y|'R|y| is at most
    // (f.value + f.rounding) t^2 - 2 (|c.value| - c.rounding) |t| + z's own form.
    for (std::int64_t m = k + 1; m < n_; ++m) {
      const std::vector<double> z = schurVector(l_, m, k);
      const Form c = form(x, z), o = form(z, z);
      const double alpha = f.value + f.rounding + fx, beta = std::fabs(c.value) - c.rounding - allowance(c),
                   gamma = o.value + o.rounding + allowance(o);
      if (!(gamma >= 0.0)) return refused(m, m);
      if (beta > 0.0 && beta * beta > alpha * gamma) return refused(m, k);
    }
  }
  return Verdict::taken;
}

// The eigenvector of the least eigenvalue of the symmetric q x q matrix s (by rows).
std::vector<double> leastEigenvector(const std::vector<double>& s, std::int64_t q) {
  std::vector<double> packed, w(static_cast<std::size_t>(q)), z(static_cast<std::size_t>(q * q)),
      work(static_cast<std::size_t>(9 * q));
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = 0; j <= i; ++j) packed.push_back(s[static_cast<std::size_t>(i * q + j)]);
  const Count32 order(static_cast<std::int32_t>(q));
  zeigen2(order, packed.data(), w.data(), order, z.data(), work.data());
  return std::vector<double>(z.end() - q, z.end());
}

// The block nearest the values within their rounding. Where the factorization of A + E stops, x
// is the least eigenvector of the rest of the block after the columns that stood, lifted to the
// whole block (so that x'(A + E)x is that eigenvalue), and E moves every entry along the rounding
// that raises x'(A + E)x (the sign pattern of x x') just far enough, never beyond the rounding:
// to 0, or, where the first row of the rest has entries below it, so far that its pivot leaves
// the rows below three quarters of theirs.
RoundedBlock::Verdict RoundedBlock::nearest(Matrix& l) {
  Matrix e(a_.size(), 0.0), m(a_.size());
  for (std::int64_t step = 0; step < kNearestStepsPerColumn * (n_ + 1); ++step) {
    for (std::size_t i = 0; i < a_.size(); ++i) m[i] = a_[i] + e[i];
    const std::int64_t k = cholesky(m, l);
    if (k < 0) return Verdict::taken;
    const std::int64_t q = n_ - k;
    std::vector<double> rest(static_cast<std::size_t>(q * q));
    for (std::int64_t i = 0; i < q; ++i)
      for (std::int64_t j = 0; j < q; ++j) {
        double sij = at(m, k + i, k + j);
        for (std::int64_t c = 0; c < k; ++c) sij -= at(l, k + i, c) * at(l, k + j, c);
        rest[static_cast<std::size_t>(i * q + j)] = sij;
      }
    // The least pivot of the rest's first row that lets each row below it stand: b^2 / h.
    double need = 0;
    for (std::int64_t i = 1; i < q; ++i)
      if (const double h = rest[static_cast<std::size_t>(i * q + i)]; h > 0.0)
        need = std::max(need, rest[static_cast<std::size_t>(i * q)] * rest[static_cast<std::size_t>(i * q)] / h);
    const std::vector<double> v = leastEigenvector(rest, q);
    std::vector<double> x(static_cast<std::size_t>(n_), 0.0);
    std::copy(v.begin(), v.end(), x.begin() + k);
    for (std::int64_t j = k - 1; j >= 0; --j) {
      if (at(l, j, j) <= 0.0) continue;
      double s = 0;
      for (std::int64_t i = j + 1; i < n_; ++i) s += at(l, i, j) * x[i];
      x[j] = -s / at(l, j, j);
    }
    if (const Form f = form(x, x); !(f.value + f.rounding >= -allowance(f))) return refused(k, k);
    double value = 0, room = 0, size = 0;
    for (std::int64_t i = 0; i < n_; ++i)
      for (std::int64_t j = 0; j < n_; ++j) {
        const double s = (x[i] > 0) == (x[j] > 0) ? 1.0 : -1.0, w = std::fabs(x[i] * x[j]);
        value += x[i] * at(m, i, j) * x[j];
        room += w * std::max(at(r_, i, j) - s * at(e, i, j), 0.0);
        size += w * std::fabs(at(m, i, j));
      }
    if (!(room > 0.0)) return Verdict::undecided;
    const double target = (kPivotForColumn - 1.0) * need + kSumRounding * static_cast<double>(n_ + 1) * size;
    const double t = std::min(1.0, (target - value) / room);
    if (!(t > 0.0)) return Verdict::undecided;
    for (std::int64_t i = 0; i < n_; ++i)
      for (std::int64_t j = 0; j < n_; ++j) {
        if (x[i] == 0.0 || x[j] == 0.0) continue;
        const double s = (x[i] > 0) == (x[j] > 0) ? 1.0 : -1.0;
        at(e, i, j) += t * s * std::max(at(r_, i, j) - s * at(e, i, j), 0.0);
      }
  }
  return Verdict::undecided;
}

bool RoundedBlock::factor() {
  for (std::size_t i = 0; i < a_.size(); ++i)
    if (!std::isfinite(a_[i]) || !std::isfinite(r_[i])) {
      refused(static_cast<std::int64_t>(i) / n_, static_cast<std::int64_t>(i) % n_);
      return false;
    }
  if (cholesky(a_, l_) < 0) return true;
  if (withinRounding() == Verdict::refused) return false;
  Matrix l;
  switch (nearest(l)) {
    case Verdict::taken: l_ = std::move(l); return true;
    case Verdict::refused: return false;
    case Verdict::undecided: return true;
  }
  return true;
}

// Factors a UN block given as covariances (packed lower by rows, within the band), each value with
// its rounding, in place into the Cholesky root of the block taken. False when refused, with the
// place in the block of the parameter that the proof involves in `failed` (the diagonal of its row
// where the entry lies outside the band).
bool factorUnBlock(double* block, const double* rounding, std::int64_t n, std::int64_t band, double singRes,
                   std::int64_t* failed) {
  RoundedBlock b(n, singRes);
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) { b.set(i, j, block[at], rounding[at]); });
  if (!b.factor()) {
    const std::int64_t row = std::max(b.failedRow, b.failedColumn), column = std::min(b.failedRow, b.failedColumn);
    *failed = -1;
    forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if (i == row && (j == column || (j == i && *failed < 0))) *failed = at;
    });
    return false;
  }
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) { block[at] = b.root(i, j); });
  return true;
}

// The inverse of factorUnBlock for display: a root block (within its band) replaced by L L',
// written back only to the entries the band stores.
void unBlockAsCovariance(double* block, std::int64_t n, std::int64_t band) {
  std::vector<double> root(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) { root[i * (i + 1) / 2 + j] = block[at]; });
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
    double sum = 0;
    for (std::int64_t k = 0; k <= j; ++k) sum += root[i * (i + 1) / 2 + k] * root[j * (j + 1) / 2 + k];
    block[at] = sum;
  });
}

// Calls f(first, order, band) for every UN block of the parameters, RANDOM and REPEATED.
template <class F>
void forEachUnBlock(const QrvContext* ctx, F&& f) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovUN) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) f(r.firstParm + g * r.blockParmCount, r.blockOrder, r.band);
  }
  if (const RepeatedSpec* rep = ctx->repeated; rep && rep->type == kCovUN)
    for (std::int64_t g = 0; g < rep->groupCount; ++g) f(rep->firstParm + g * rep->blockParmCount, rep->blockOrder, rep->band);
}

// A valid point as the ParmSearch row shows it: for the covariates as read, every UN block in
// covariance form.
std::vector<double> shownPoint(const QrvContext* ctx, std::vector<double> point) {
  qrvUserCovParms(ctx, point.data());
  forEachUnBlock(ctx, [&](std::int64_t first, std::int64_t n, std::int64_t band) { unBlockAsCovariance(point.data() + first, n, band); });
  return point;
}

// A UN block whose values make no covariance matrix within their rounding: its structure and the
// parameter the proof involves.
struct RefusedBlock {
  const char* statement = nullptr;  // "RANDOM" or "REPEATED"
  std::string effects;
  std::int64_t parm = -1;
  // A held parameter outside its bounds: its index, its value and the bound it passes.
  std::int64_t heldOutside = -1;
  double value = 0, bound = 0;
  bool below = false;
};

// A held root diagonal of 0 stands at the floor of the fit that profiles the residual variance,
// on the natural scale: where that fit's own zero stands, so that a singular G held reproduces
// the fit's -2 l_R, whether the residual variance is held with it or not.
double heldRootFloor(const QrvContext* ctx, std::int64_t i, double sigma2) {
  const double basis = ctx->noProfile ? workingVariance(ctx) : 1.0;
  return rootDiagonalFloor(ctx, i) * std::sqrt(sigma2 / basis);
}

// The residual variance the equations of a point carry: its residual parameter, or the scale of
// an R side with variances of its own, which has none (the last of its parameters is a root's
// diagonal, in the response's units).
double residualOfPoint(const QrvContext* ctx, const double* point) {
  return ctx->rSideScaled ? ctx->rSideScale : point[ctx->residualParmIndex];
}

class GridSearch {
 public:
  explicit GridSearch(QrvContext* ctx) : ctx_(ctx), k_(ctx->nCovParms) {}

  // The point prepared from the given values and the rounding of each: UN blocks as roots (in
  // `root` too, before any floor), VC variances floored, bounds nudged. False when invalid; a UN
  // block refused is said in `refused`.
  bool prepare(const std::vector<double>& given, const std::vector<double>& rounding, std::vector<double>& root,
               std::vector<double>& point, RefusedBlock& refused) const;
  // -2 l_R at the prepared point, or missing when it cannot be evaluated.
  double evaluate(const std::vector<double>& point);
  // The same where a held block may be singular.
  double evaluateHeld(const std::vector<double>& point);

 private:
  bool unBlocksFactored(std::vector<double>& point, const std::vector<double>& rounding, RefusedBlock& refused) const;
  bool allHeld() const { return !ctx_->blup && ctx_->heldFlags && ctx_->heldCount == k_; }
  // A value that stays where it is given: held, or evaluated under NOITER.
  bool stands(std::int64_t i) const { return !ctx_->blup && (ctx_->noIter || (ctx_->heldFlags && ctx_->heldFlags[i])); }
  bool isCsVariance(std::int64_t i) const {
    const RandomSpec* r = randomStructureOf(ctx_, i);
    return r && r->type == kCovCS && parameterRole(ctx_, i) == ParmRole::variance;
  }

  QrvContext* ctx_;
  std::int64_t k_;
};

bool GridSearch::unBlocksFactored(std::vector<double>& point, const std::vector<double>& rounding,
                                  RefusedBlock& refused) const {
  const auto factor = [&](std::int64_t first, std::int64_t n, std::int64_t band) {
    std::int64_t failed = 0;
    if (factorUnBlock(point.data() + first, rounding.data() + first, n, band, ctx_->singRes, &failed)) return true;
    refused.parm = first + failed;
    return false;
  };
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    if (r.type != kCovUN) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      if (!factor(r.firstParm + g * r.blockParmCount, r.blockOrder, r.band)) {
        refused.statement = "RANDOM";
        refused.effects = statementName(r);
        return false;
      }
  }
  if (const RepeatedSpec* rep = ctx_->repeated; rep && rep->type == kCovUN)
    for (std::int64_t g = 0; g < rep->groupCount; ++g)
      if (!factor(rep->firstParm + g * rep->blockParmCount, rep->blockOrder, rep->band)) {
        refused.statement = "REPEATED";
        refused.effects = statementName(*rep);
        return false;
      }
  return true;
}


bool GridSearch::prepare(const std::vector<double>& given, const std::vector<double>& rounding,
                         std::vector<double>& root, std::vector<double>& point, RefusedBlock& refused) const {
  point = given;
  for (double v : point)
    if (isMissing(v)) return false;
  // Blocks whose covariates the fit centres are taken into its coordinates, with the rounding
  // their values admit there.
  std::vector<double> centred(rounding);
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    // A CHOL root as read is already what the fit moves.
    for (std::int64_t g = 0; r.columnCentre && !(r.rootAsRead && r.type == kCovCHOL) && g < r.groupCount; ++g) {
      const std::int64_t first = r.firstParm + g * r.blockParmCount;
      qrvCentreGivenBlock(r, point.data() + first, centred.data() + first);
    }
  }
  if (!unBlocksFactored(point, centred, refused)) return false;
  // A block whose fit moves the root as read: that root (from the centred one that kept the
  // digits of UN values), with the intercept's row centred where the fit moves it so.
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    for (std::int64_t g = 0; r.rootAsRead && g < r.groupCount; ++g)
      qrvRootAsReadParms(r, point.data() + r.firstParm + g * r.blockParmCount, r.type == kCovUN);
  }
  root = point;
  if (ctx_->residualParmIndex < 0 || ctx_->residualParmIndex >= k_) return false;
  const double sigma2 = residualOfPoint(ctx_, point.data());
  if (!(sigma2 >= residualFloor(ctx_))) return false;
  // A point outside the bounds is not used; a held value there can be in no point, which is said.
  const auto outside = [&](std::int64_t i, double value, double bound, bool below) {
    if (ctx_->heldFlags && ctx_->heldFlags[i] && !ctx_->blup) {
      refused.heldOutside = i;
      refused.value = value;
      refused.bound = bound;
      refused.below = below;
    }
    return false;
  };
  // The values are on the natural scale; the bounds on the optimizer's, which divides the RANDOM
  // parameters by the residual variance while it is profiled.
  const auto natural = [&](std::int64_t i) { return ctx_->noProfile ? 1.0 : ratioScaleFactor(ctx_, i, sigma2); };
  if (!ctx_->blup)
    for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
      const RandomSpec& r = ctx_->randomSpecs[s];
      if (r.type != kCovVC) continue;
      for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
        if (point[i] < 0.0) return outside(i, point[i], 0.0, true);
        // NOITER evaluates a variance of 0 at the floor where a fit's own zero stands: at a
        // hundred floors, -2 l_R lay up to 2e-8 above the fit's.
        else if (point[i] == 0.0)
          point[i] = (ctx_->noIter ? 1.0 : kGivenVarianceFloor) * ctx_->singRes * parameterScale(ctx_, i) * natural(i);
    }
  const OptimStatus& status = *ctx_->optimStatus;
  for (std::int64_t i = 0; i < k_; ++i) {
    // The BLUP option solves with the values as given: a VC variance of 0 leaves its columns out
    // of the equations, as a variance estimated at 0 does.
    if (ctx_->blup && point[i] == 0.0 && parameterRole(ctx_, i) == ParmRole::variance) {
      const RandomSpec* r = randomStructureOf(ctx_, i);
      if (r && r->type == kCovVC) continue;
    }
    const double f = natural(i), scale = parameterScale(ctx_, i) * f;
    const double lower = std::fabs(status.lower[i]) < DBL_MAX ? status.lower[i] * f : status.lower[i];
    const double upper = std::fabs(status.upper[i]) < DBL_MAX ? status.upper[i] * f : status.upper[i];
    // A zero (or a value within rounding of it) on the diagonal of a root stands at the floor
    // that the equations need: the singular block given is approached as the fit approaches one.
    // A held one stays where it is given above the fit's own floor, as does every one NOITER
    // evaluates.
    const bool userLower = ctx_->lowerB && i < ctx_->nLowerB && !isMissing(ctx_->lowerB[i]);
    if (parameterRole(ctx_, i) == ParmRole::rootDiagonal && point[i] >= 0.0 && !userLower) {
      if (stands(i) && randomStructureOf(ctx_, i)) {
        // A block that can take the root form is evaluated at its zero, and the fit runs so.
        if (randomStructureOf(ctx_, i)->rootForm != kRootFormEligible)
          point[i] = std::max(point[i], heldRootFloor(ctx_, i, sigma2));
        continue;
      }
      if (point[i] < lower) {
        point[i] = lower;
        continue;
      }
    }
    const double tol = ctx_->ssZero * std::max(scale, std::fabs(point[i]));
    // A CS variance of 0 leaves G the covariance times J, positive semidefinite; a fit that ends
    // there prints the floor it stopped at, which may lie below this fit's (a profiled fit's
    // floor is on the residual variance, a held one's on the working variance). Either stands at
    // the floor the equations need, as a zero on a root's diagonal does.
    if (isCsVariance(i) && !userLower && point[i] >= -tol && point[i] < lower) {
      point[i] = lower;
      root[i] = 0.0;
      continue;
    }
    // A CSH or UCH variance of 0, or a correlation at its limit, leaves G singular as a fit's own
    // end in root form does: held with every parameter in a block the root form serves, it is
    // evaluated there; otherwise it stands at the bound the equations need.
    const bool userUpper = ctx_->upperB && i < ctx_->nUpperB && !isMissing(ctx_->upperB[i]);
    double least = 0.0, most = DBL_MAX;
    const RandomSpec* block = randomStructureOf(ctx_, i);
    const bool edge = correlationLimits(ctx_, i, &least, &most) || isCshVariance(ctx_, i);
    if (edge && !userLower && !userUpper) {
      if (point[i] < least - tol || point[i] > most + tol) return false;
      point[i] = std::clamp(point[i], least, most);
      if (!(block && stands(i) && block->rootForm == kRootFormEligible))
        point[i] = std::clamp(point[i], lower, upper);
      continue;
    }
    if (point[i] < lower) {
      if (lower - point[i] > tol) return outside(i, point[i], lower, true);
      point[i] = lower;
    } else if (point[i] > upper) {
      if (point[i] - upper > tol) return outside(i, point[i], upper, false);
      point[i] = upper;
    }
  }
  return true;
}

double GridSearch::evaluate(const std::vector<double>& point) {
  QrvForgetEquations(ctx_);
  const double sigma2 = residualOfPoint(ctx_, point.data());
  std::copy(point.begin(), point.end(), ctx_->theta);
  ctx_->sigma2 = sigma2;
  if (!ctx_->noProfile)
    for (std::int64_t i = 0; i < ctx_->nGParms; ++i) ctx_->theta[i] /= ratioScaleFactor(ctx_, i, sigma2);
  int rc = 0;
  // A REPEATED VC structure of one block in a model without random effects is the residual
  // variance itself: the equations are those of the fixed effects on the unit-residual scale.
  if (ctx_->repeated && ctx_->covKind != 0) rc = QrvSetUpMMEq(ctx_, kMmeRSide);
  else if (ctx_->mmeMatrix) {
    rc = QrvBuildGinv(ctx_, 0);
    if (rc == 0) rc = QrvUpdateMMEq(ctx_);
  }
  // A G block of less than full rank cannot be a covariance of the model: the point is rejected
  // rather than ending the step.
  if (rc != 0 || !qrvGBlocksFullRank(ctx_)) return missingValue();
  QrvSolve(ctx_);
  QrvRefineFixedSchur(ctx_);
  if (!ctx_->noProfile) {
    const double df = static_cast<double>(ctx_->nUsed - ctx_->rankX);
    ctx_->sigma2 = df > 0 ? ctx_->yPy / df : 0.0;
    ctx_->theta[ctx_->residualParmIndex] = ctx_->sigma2;
  }
  if (QrvM2LogLike(ctx_) != 0) return missingValue();
  return ctx_->m2LogLike;
}

double GridSearch::evaluateHeld(const std::vector<double>& point) {
  // A singular block held (a root diagonal of 0, a correlation at its limit) is evaluated in root
  // form, at the limit itself; so is every block where nothing moves (all held, or NOITER): near
  // a singular G the G^-1 form has lost the digits of the point given (5.9e-6 in -2 l_R at a UN
  // block of condition 3e9), or has no value there at all.
  const bool nothingMoves = allHeld() || (ctx_->noIter && !ctx_->blup);
  std::vector<RandomSpec*> allowed;
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    RandomSpec& r = ctx_->randomSpecs[s];
    if (r.rootForm == kRootFormEligible && (nothingMoves || qrvHeldAtLimit(ctx_, r, point.data()))) {
      r.rootForm = kRootFormAllowed;
      allowed.push_back(&r);
    }
  }
  if (allowed.empty()) return evaluate(point);
  const double sigma2 = residualOfPoint(ctx_, point.data());
  std::copy(point.begin(), point.end(), ctx_->theta);
  ctx_->sigma2 = sigma2;
  QrvChooseRootForm(ctx_);
  const double objective = evaluate(point);
  QrvLeaveRootForm(ctx_);
  for (RandomSpec* r : allowed)
    if (r->rootForm == kRootFormAllowed) r->rootForm = kRootFormEligible;
  return objective;
}

}  // namespace

int QrvThetaUpdate(std::int64_t last, double* theta, std::int64_t* positions, const std::int64_t* ends,
                   const double* values) {
  for (std::int64_t i = last; i >= 0; --i) {
    const std::int64_t start = i == 0 ? 0 : ends[i - 1];
    if (++positions[i] < ends[i]) {
      theta[i] = values[positions[i]];
      return 1;
    }
    if (i == 0) return 0;
    positions[i] = start;
    theta[i] = values[start];
  }
  return 0;
}

namespace {

// A REPEATED AR(1) structure lays its parameters out as (AR(1), Residual) while the residual
// variance is profiled and as (Variance, AR(1)) when it is not: the order the PARMS values are
// read in is said once a step, the first time it is the second.
void noteUnprofiledOrder(QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  if (ctx->parmsOrderNoted || !ctx->noProfile || !rep || rep->type != kCovAR || rep->blockParmCount < 2) return;
  ctx->parmsOrderNoted = 1;
  std::string order;
  for (std::int64_t i = 0; i < ctx->nCovParms; ++i) order += (i ? ", " : "") + parameterName(ctx, i);
  xpmlog(kCatalog, kMsgUnprofiledOrder, std::string_view(order));
}

}  // namespace

namespace {

// The rounding of value `position` of the PARMS statement: half a unit of its last digit.
double statementRounding(const ParmsSpec& parms, std::int64_t position) {
  const double last = parms.lastDigits ? parms.lastDigits[position] : lastDigitOfValue(parms.values[position]);
  return kHalfLastDigit * last;
}

// The point the fit starts from, kept in the group's memory for the report of the values that
// stand: those held, or under NOITER every one (a profiled residual variance's for the scale of
// the others). The others are missing in parmsGiven.
void keepStartingPoint(QrvContext* ctx, const std::vector<double>& given, const std::vector<double>& rounding,
                       const std::vector<double>& root) {
  const std::int64_t k = ctx->nCovParms;
  ctx->parmsGiven = allocatorArray<double>(ctx, k);
  ctx->parmsRounding = allocatorArray<double>(ctx, k);
  ctx->parmsRoot = allocatorArray<double>(ctx, k);
  for (std::int64_t i = 0; i < k; ++i)
    ctx->parmsGiven[i] = ctx->noIter || (ctx->heldFlags && ctx->heldFlags[i]) ? given[i] : missingValue();
  std::copy_n(rounding.begin(), k, ctx->parmsRounding);
  std::copy_n(root.begin(), k, ctx->parmsRoot);
}

// A UN variance held at 0 has its whole row and column of G at 0. Where the root's entries in them
// are 0 as given, they are held at 0 with it: a free entry of its row would move the variance held
// (G(k,k) is the sum of the squares of row k of the root), and one below its diagonal, which
// stands at the fit's floor, the covariances of its column. Said once for each such variance.
// Where the block taken has covariances in them (values that are a covariance matrix only with the
// variance moved up within its rounding), those covariances move to 0 with it, the block is taken
// again with its other entries as they were, and a note names them: held at 0 where the values
// put them elsewhere. True when the point changed.
bool holdZeroRows(QrvContext* ctx) {
  bool changed = false;
  const double sigma2 = residualOfPoint(ctx, ctx->theta);
  const bool allHeld = ctx->heldCount == ctx->nCovParms;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovUN) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      const std::int64_t first = r.firstParm + g * r.blockParmCount;
      std::vector<std::int64_t> diagonal(static_cast<std::size_t>(r.blockOrder), -1);
      forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
        if (i == j) diagonal[static_cast<std::size_t>(i)] = first + at;
      });
      for (std::int64_t k = 0; k < r.blockOrder; ++k) {
        const std::int64_t d = diagonal[static_cast<std::size_t>(k)];
        if (d < 0 || !ctx->heldFlags[d] || isMissing(ctx->parmsGiven[d]) || ctx->parmsGiven[d] != 0.0) continue;
        // The entries of the root in the row and column, all 0 where the row of G given is.
        std::vector<std::int64_t> line;
        bool zero = true;
        forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
          if (i == j || (i != k && j != k)) return;
          line.push_back(first + at);
          zero = zero && ctx->parmsRoot[first + at] == 0.0;
        });
        // Covariances of the row in the block taken, and so in the point, move to 0. The fit's
        // coordinates of a block whose covariates it centres are not those of the values given.
        bool moved = false;
        if (!zero && !r.columnCentre && !r.rootAsRead) {
          std::vector<double> block(ctx->parmsRoot + first, ctx->parmsRoot + first + r.blockParmCount);
          unBlockAsCovariance(block.data(), r.blockOrder, r.band);
          forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
            if (i == k || j == k) block[static_cast<std::size_t>(at)] = 0.0;
          });
          const std::vector<double> exact(block.size(), 0.0);
          std::int64_t failed = 0;
          if (factorUnBlock(block.data(), exact.data(), r.blockOrder, r.band, ctx->singRes, &failed)) {
            const OptimStatus& status = *ctx->optimStatus;
            forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
              const std::int64_t p = first + at;
              double v = block[static_cast<std::size_t>(at)];
              ctx->parmsRoot[p] = v;
              // A zero on the diagonal stands where prepare() puts one.
              if (i == j && v == 0.0)
                v = ctx->heldFlags[p] ? (allHeld && r.rootForm == kRootFormEligible ? 0.0 : heldRootFloor(ctx, p, sigma2))
                                      : status.lower[p] * (ctx->noProfile ? 1.0 : ratioScaleFactor(ctx, p, sigma2));
              ctx->theta[p] = v;
            });
            moved = zero = changed = true;
          }
        }
        if (!zero) continue;
        std::string names;
        for (const std::int64_t p : line) {
          const bool given = !isMissing(ctx->parmsGiven[p]) && ctx->parmsGiven[p] != 0.0;
          if (ctx->heldFlags[p] && !given) continue;
          if (!ctx->heldFlags[p]) ++ctx->heldCount;
          ctx->heldFlags[p] = 1;
          ctx->parmsGiven[p] = 0.0;
          names += (names.empty() ? "" : ", ") + parameterName(ctx, p);
        }
        if (!names.empty())
          xpmlog(kCatalog, moved ? kMsgZeroRowMoved : kMsgZeroRowHeld, std::string_view(names), std::string_view(parameterName(ctx, d)));
      }
    }
  }
  return changed;
}

}  // namespace

int QrvThetaParms(QrvContext* ctx) {
  const ParmsSpec* parms = ctx->parms;
  if (parms == nullptr || (parms->nValues == 0 && parms->parmsData == nullptr)) return 0;
  const std::int64_t k = ctx->nCovParms;
  noteUnprofiledOrder(ctx);

  std::vector<std::vector<double>> sets;  // PARMSDATA= sets
  std::vector<std::int64_t> ends, positions;
  std::vector<double> current;
  if (parms->parmsData) {
    if (const int skipped = readParmsData(ctx, sets); skipped != 0) return skipped;
  } else {
    // With one covariance parameter a list of several values can only be its grid.
    const bool oneParameterGrid = k == 1 && parms->singleGroup;
    if (parms->nParms != k && !oneParameterGrid) {
      xpmlog(kCatalog, 93, k, parms->nParms);
      xexit(1012);
    }
    std::int64_t end = 0;
    for (std::int64_t i = 0; i < k; ++i) {
      const std::int64_t size = oneParameterGrid    ? parms->nValues
                                : parms->singleGroup ? 1
                                                     : static_cast<std::int64_t>(parms->groupSizes[i]);
      if (size < 1) {
        xpmlog(kCatalog, 94, i + 1);
        xexit(1012);
      }
      positions.push_back(end);
      current.push_back(parms->values[end]);
      end += size;
      ends.push_back(end);
    }
  }

  const bool blup = ctx->blup != 0;
  ParmSearchTable table(ctx, !blup && !ctx->noPrint);
  GridSearch search(ctx);
  OptimStatus& status = *ctx->optimStatus;
  double best = DBL_MAX;
  bool found = false, refusalSaid = false, heldOutsideSaid = false;
  std::vector<double> bestPoint, bestGiven, bestRounding, bestRoot, point, root, rounding(static_cast<std::size_t>(k));
  ctx->gridSearchActive = 1;
  for (std::size_t next = 0;;) {
    if (parms->parmsData && next >= sets.size()) break;
    const std::vector<double>& given = parms->parmsData ? sets[next] : current;
    for (std::int64_t i = 0; i < k; ++i)
      rounding[i] = parms->parmsData ? kHalfLastDigit * lastDigitOfValue(given[i]) : statementRounding(*parms, positions[i]);
    RefusedBlock refused;
    const bool valid = search.prepare(given, rounding, root, point, refused);
    // The first UN block refused is named; the points after it are refused as quietly as a
    // missing value makes them.
    if (refused.parm >= 0 && !refusalSaid) {
      refusalSaid = true;
      xpmlog(kCatalog, kMsgNotCovariance, std::string_view(refused.statement), std::string_view(refused.effects),
             std::string_view(parameterName(ctx, refused.parm)));
    }
    if (refused.heldOutside >= 0 && !heldOutsideSaid) {
      heldOutsideSaid = true;
      xpmlog(kCatalog, refused.below ? kMsgHeldBelowBound : kMsgHeldAboveBound,
             std::string_view(parameterName(ctx, refused.heldOutside)), refused.value, refused.bound);
    }
    if (blup) {
      // The first point is the answer; its values stay as given (after factoring).
      if (valid) {
        std::copy(point.begin(), point.end(), ctx->theta);
        bestPoint = point;
        found = true;
      }
      break;
    }
    const double objective = valid ? search.evaluateHeld(point) : missingValue();
    status.objective = objective;
    if (!isMissing(objective) && objective < best) {
      best = objective;
      bestPoint = point;
      bestGiven = given;
      bestRounding = rounding;
      bestRoot = root;
      found = true;
    }
    table.row(valid ? shownPoint(ctx, point) : given, objective);
    if (parms->parmsData) {
      if (++next >= sets.size()) break;
    } else if (QrvThetaUpdate(k - 1, current.data(), positions.data(), ends.data(), parms->values) == 0) {
      break;
    }
  }
  if (!blup) table.close();
  ctx->gridSearchActive = 0;
  if (!found) {
    xpmlog(kCatalog, 89);
    return skipGroup(ctx);
  }
  std::copy(bestPoint.begin(), bestPoint.end(), ctx->theta);
  ctx->sigma2 = residualOfPoint(ctx, bestPoint.data());
  if (!blup) {
    keepStartingPoint(ctx, bestGiven, bestRounding, bestRoot);
    if (ctx->heldFlags && holdZeroRows(ctx)) {
      // The point with those covariances at 0 is where the fit starts, and what it holds.
      std::vector<double> moved(ctx->theta, ctx->theta + k);
      best = search.evaluateHeld(moved);
      std::copy(moved.begin(), moved.end(), ctx->theta);
      ctx->sigma2 = residualOfPoint(ctx, moved.data());
    }
    if (!ctx->noProfile)
      for (std::int64_t i = 0; i < ctx->nGParms; ++i) ctx->theta[i] /= ratioScaleFactor(ctx, i, ctx->sigma2);
    ctx->m2LogLike = best;
  }
  return 0;
}

namespace {

// The values given as they stand at the residual variance used: NOITER profiles the residual
// variance and keeps the ratios of the others to it (a variance or covariance times sigma2 used
// over sigma2 given, a root entry times its root). `root` the values as roots (parmsRoot), else
// as given (a UN block's covariances).
void atResidualUsed(const QrvContext* ctx, double* values, bool root) {
  const std::int64_t r = ctx->residualParmIndex;
  if (!ctx->noIter || ctx->noProfile || r < 0 || r >= ctx->nCovParms) return;
  const double given = ctx->parmsGiven[r];
  if (!(given > 0.0) || isMissing(ctx->sigma2) || !(ctx->sigma2 > 0.0)) return;
  const double q = ctx->sigma2 / given;
  for (std::int64_t i = 0; i < ctx->nGParms; ++i) {
    const ProfiledUnit unit = profiledUnit(ctx, i);
    if (unit == ProfiledUnit::none || isMissing(values[i])) continue;
    const RandomSpec* block = randomStructureOf(ctx, i);
    const bool covariance = !root && block && block->type == kCovUN;
    values[i] *= unit == ProfiledUnit::root && !covariance ? std::sqrt(q) : q;
  }
}

}  // namespace

void QrvReportHeldValues(QrvContext* ctx) {
  if (!ctx->parmsGiven || !ctx->theta) return;
  const std::int64_t k = ctx->nCovParms;
  // The residual variance NOITER profiles is computed, not given: it stands for the scale of the
  // others alone.
  const std::int64_t profiled = ctx->noIter && !ctx->noProfile ? ctx->residualParmIndex : -1;
  atResidualUsed(ctx, ctx->parmsRoot, true);
  atResidualUsed(ctx, ctx->parmsRounding, false);
  atResidualUsed(ctx, ctx->parmsGiven, false);
  if (profiled >= 0) ctx->parmsGiven[profiled] = missingValue();
  const auto stands = [&](std::int64_t i) { return !isMissing(ctx->parmsGiven[i]); };
  // A held root diagonal of 0 stood at the fit's floor for the zero it is, which the fit reports
  // as it reports its own zero: pdG 0, and 0 here. Nothing builds G from it after this.
  for (std::int64_t i = 0; i < k; ++i)
    if (stands(i) && ctx->parmsRoot[i] == 0.0 && parameterRole(ctx, i) == ParmRole::rootDiagonal && randomStructureOf(ctx, i))
      ctx->theta[i] = 0.0;
  // So did a held variance given below its floor (0, or a fit's own end printed): nothing moves a
  // held variance of a RANDOM block but that floor, and it is reported as given.
  for (std::int64_t i = 0; i < k; ++i)
    if (stands(i) && randomStructureOf(ctx, i) && parameterRole(ctx, i) == ParmRole::variance && ctx->theta[i] > ctx->parmsGiven[i])
      ctx->theta[i] = std::max(ctx->parmsGiven[i], 0.0);
  const std::vector<double> reported = shownPoint(ctx, std::vector<double>(ctx->theta, ctx->theta + k));
  // The UN entries of the block taken from the values given: where a free entry of its block
  // moved a held one, the held one differs from it by more than arithmetic, however little that
  // is beside the rounding of the value given.
  const std::vector<double> taken = shownPoint(ctx, std::vector<double>(ctx->parmsRoot, ctx->parmsRoot + k));
  std::vector<char> movable(static_cast<std::size_t>(k), 0);
  forEachUnBlock(ctx, [&](std::int64_t first, std::int64_t n, std::int64_t band) {
    bool anyFree = false;
    forEachRootEntry(n, band, [&](std::int64_t, std::int64_t, std::int64_t at) { anyFree = anyFree || !ctx->heldFlags[first + at]; });
    forEachRootEntry(n, band, [&](std::int64_t, std::int64_t, std::int64_t at) { movable[first + at] = anyFree; });
  });
  // The size the arithmetic on a value is relative to: a covariance of a UN block is as exact as
  // the variances of its row and column are.
  std::vector<double> size(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i)
    size[i] = std::max(std::fabs(reported[i]), stands(i) ? std::fabs(ctx->parmsGiven[i]) : 0.0);
  const auto unSizes = [&](std::int64_t first, std::int64_t n, std::int64_t band) {
    std::vector<double> diagonal(static_cast<std::size_t>(n), 0.0);
    forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if (i == j) diagonal[i] = size[first + at];
    });
    forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      size[first + at] = std::max(size[first + at], std::sqrt(diagonal[i] * diagonal[j]));
    });
  };
  forEachUnBlock(ctx, unSizes);
  for (std::int64_t i = 0; i < k; ++i) {
    if (!stands(i)) continue;
    const double given = ctx->parmsGiven[i], now = reported[i];
    // Beyond the rounding of the value given (and of the arithmetic on the root's entries), or
    // moved by a free entry of its block.
    const bool beyondRounding = std::fabs(now - given) > ctx->parmsRounding[i] + kHeldSame * size[i];
    const bool moved = movable[i] && std::fabs(now - taken[i]) > kHeldSame * size[i];
    if (!beyondRounding && !moved) continue;
    xpmlog(kCatalog, ctx->noIter ? kMsgEvaluatedElsewhere : kMsgHeldChanged, std::string_view(parameterName(ctx, i)), now,
           given);
  }
}

}  // namespace qrv
