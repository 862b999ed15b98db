// The multiple-comparison extension "jzmclsm": adjusted p-values of comparisons of LS-means.
//
// What the block's pass-through values mean here:
//   value A  adjustment: 0 the family's own (Tukey-Kramer for all pairs, Dunnett for comparisons
//            with a control), 1 Bonferroni, 2 Sidak, 3 Scheffe, 4 GT-2, 5 none;
//   value B  the family of a simulated comparison (requested method -5): -1 all pairs, -2 to -4
//            with a control (two-sided, upper, lower), -5 with the average; 0 means -1;
//   value C  seed of the simulation (0: a fixed seed);
//   value H  denominator degrees of freedom (missing, infinite or not above 0: infinitely many).
// Requested method 0 or -1 compares all pairs, -2 to -4 compare with the control, -5 simulates.
// The grid record is read only to count workers; the simulation runs in this process.
#include "host/ext_mclsm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "numerics/prob_central.h"
#include "numerics/prob_normal.h"
#include "numerics/prob_range.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace {

// Computes adjusted p-values for a family of comparisons of LS-means, in closed form or by
// simulating the family's largest statistic. The Instance holds the state shared between calls:
// firstPhase has to run first, because it picks the family and fills the contrasts, t statistics
// and standard deviations that the later phases read. phaseA applies the closed form chosen by
// value A and falls back on simulate when the family's own method has none; phaseB goes straight
// to simulate. A failed check leaves a negative status that stops both later phases. Callers reach
// the functions through kOps, and query returns results from the Instance.
constexpr int kAdjOwn = 0, kAdjBonferroni = 1, kAdjSidak = 2, kAdjScheffe = 3, kAdjGt2 = 4, kAdjNone = 5;
constexpr double kDefaultAccuracy = 0.005;
constexpr double kDefaultGamma = 0.01;
constexpr double kMaxSamples = 1e7;

// Reads a symmetric matrix stored as its lower triangle by rows. The swap lets callers pass the
// indices in either order: (1,2) and (2,1) both read element 2*3/2 + 1 = 4. The product is taken
// in 64 bits so that a large row number cannot overflow.
double packedAt(const double* v, int i, int j) {
  if (j > i) std::swap(i, j);
  return v[static_cast<std::int64_t>(i) * (i + 1) / 2 + j];
}

std::u32string wide(const std::string& s) { return std::u32string(s.begin(), s.end()); }

// State of one analysis. The block is borrowed from the caller, while the journal and the result
// vectors belong to the instance. The vectors contrasts, t, sd and adjusted run in parallel, one
// element per comparison in the order firstPhase adds them.
struct Instance : McInstance {
  McParmBlock* block = nullptr;
  std::unique_ptr<JzJournal> ownJournal;
  McCallbacks slots;

  int family = kMcAllPairs;
  char side = 'B';
  double df = 0.0;  // +inf for infinitely many
  // A status of -1 marks a failed first phase. Severity is 4 after an error and at least 3 after a
  // warning, and warning is 1 once the method was replaced or the sample count was cut.
  std::int32_t status = 0, exact = 0, severity = 0, warning = 0;
  std::vector<std::vector<double>> contrasts;  // K entries per comparison
  std::vector<double> t;                       // oriented: larger is more significant
  std::vector<double> sd;                      // sqrt(c'Vc), units of the scale
  // The vector statistics has one element per simulated sample, the largest oriented t of that
  // sample, and is left sorted in ascending order.
  std::vector<double> statistics, adjusted;
  double samples = 0.0;
  McSimResults sim{};
  // Storage behind sim.entries, so that pointer is good only until this vector is next changed or
  // the instance is destroyed.
  std::vector<McSimEntry> entries;


  void note(const std::string& text, int level = 1) { journal->writeLine(wide(text), level); }
  // Only records the failure; the caller must still return kMcPhaseFailed itself.
  void fail(const std::string& text) {
    note("ERROR: " + text, 3);
    status = -1;
    severity = 4;
  }
  bool twoSided() const { return side == 'B'; }
  int comparisons() const { return static_cast<int>(t.size()); }
};

Instance* self(McInstance* i) { return static_cast<Instance*>(i); }

// Uses that the square of a t statistic follows F with 1 and df degrees of freedom, which gives
// the two-sided p. One-sided tests halve it on the significant side and take the complement on the
// other: a two-sided 0.05 becomes 0.025 for t > 0 and 0.975 for t < 0.
double tailT(double t, double df, bool twoSided) {
  const double two = zprbf(t * t, 1.0, df);
  if (twoSided) return two;
  return t > 0 ? 0.5 * two : 1.0 - 0.5 * two;
}

// Weights of the average that each LS-mean is compared with, scaled to sum to 1. Weights given in
// the block come first, then equal weights if asked for, otherwise the inverse variances:
// variances 1 and 4 give 1 and 0.25, scaled to 0.8 and 0.2.
std::vector<double> weightsOfAverage(const McParmBlock* b) {
  std::vector<double> w(b->K, 1.0);
  double W = 0.0;
  bool ok = true;
  for (int k = 0; k < b->K; ++k) {
    if (b->weights) w[k] = b->weights[k];
    else if (!b->equalWeights) {
      const double v = packedAt(b->V, k, k);
      if (v == 0.0) ok = false;
      else w[k] = 1.0 / v;
    }
    W += w[k];
  }
  // A zero variance has no inverse and a zero sum cannot be scaled, so both cases fall back to 1/K
  // for every mean.
  if (!ok || W == 0.0) std::fill(w.begin(), w.end(), 1.0 / b->K);
  else
    for (double& x : w) x /= W;
  return w;
}

// Comparisons, their t statistics and standard deviations.
std::uint32_t firstPhase(McInstance* mi) {
  Instance* in = self(mi);
  const McParmBlock* b = in->block;
  const int K = b->K;
  // When simulation is requested, the method number says nothing about the family, so value B
  // supplies it. Otherwise the requested method is itself the family, with 0 standing for all
  // pairs.
  if (b->requestedMethod == kMcAverage) in->family = b->valueB == 0 ? kMcAllPairs : b->valueB;
  else in->family = b->requestedMethod == 0 ? kMcAllPairs : b->requestedMethod;
  // This range test, and the later ones for control families, rely on the family codes being
  // consecutive from -5 up to -1.
  if (in->family < kMcAverage || in->family > kMcAllPairs) {
    in->fail("the comparison method " + std::to_string(in->family) + " is not known.");
    return kMcPhaseFailed;
  }
  if (K < 2 || !b->V || !b->estimates || !(b->sigma > 0.0) || isMissing(b->sigma)) {
    in->fail("the comparison needs at least two LS-means, their covariance, their estimates and a positive scale.");
    return kMcPhaseFailed;
  }
  // The control is a zero-based index, and the message adds 1 to show it counted from 1. Without
  // this test the loop over control comparisons would write outside the contrast vector.
  if (in->family <= kMcControl && in->family >= kMcControlLower && (b->control < 0 || b->control >= K)) {
    in->fail("the control LS-mean " + std::to_string(b->control + 1) + " is not one of the " + std::to_string(K) + ".");
    return kMcPhaseFailed;
  }
  in->side = in->family == kMcControlUpper ? 'U' : in->family == kMcControlLower ? 'L' : 'B';
  in->df = (isMissing(b->valueH) || !(b->valueH > 0.0)) ? INFINITY : b->valueH;
  // Appends one comparison c: its estimate is c'b and its variance the quadratic form c'Vc. V is
  // free of the scale, so sigma enters only in the t statistic and sd stays in units of the scale,
  // as simulate needs it.
  auto add = [&](std::vector<double> c) {
    double est = 0.0, var = 0.0;
    for (int i = 0; i < K; ++i) {
      est += c[i] * b->estimates[i];
      for (int j = 0; j < K; ++j) var += c[i] * c[j] * packedAt(b->V, i, j);
    }
    const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
    double t = sd > 0.0 ? est / (sd * b->sigma) : missingValue();
    // Orients t so that larger is more significant for every side: absolute value for two-sided,
    // sign turned for the lower side. Later code can then test all families with one upper tail.
    if (!isMissing(t)) t = in->side == 'B' ? std::fabs(t) : in->side == 'L' ? -t : t;
    in->contrasts.push_back(std::move(c));
    in->sd.push_back(sd);
    in->t.push_back(t);
  };
  if (in->family == kMcAllPairs) {
    for (int a = 0; a < K; ++a)
      for (int c = a + 1; c < K; ++c) {
        std::vector<double> v(K, 0.0);
        v[a] = 1.0;
        v[c] = -1.0;
        add(v);
      }
  } else if (in->family == kMcAverage) {
    const std::vector<double> w = weightsOfAverage(b);
    for (int i = 0; i < K; ++i) {
      std::vector<double> v(K);
      // The contrast is mean i minus the weighted average, and mean i is itself part of that
      // average. With weights 0.8 and 0.2 the first contrast is (0.2, -0.2), so the coefficients
      // still sum to 0.
      for (int k = 0; k < K; ++k) v[k] = -w[k];
      v[i] += 1.0;
      add(v);
    }
  } else {
    for (int i = 0; i < K; ++i) {
      if (i == b->control) continue;
      std::vector<double> v(K, 0.0);
      v[i] = 1.0;
      v[b->control] = -1.0;
      add(v);
    }
  }
  // A missing t means that the contrast has variance 0. Stopping here guarantees the positive sd
  // that simulate divides by.
  for (std::size_t j = 0; j < in->t.size(); ++j)
    if (isMissing(in->t[j])) {
      in->fail("comparison " + std::to_string(j + 1) + " has no variance.");
      return kMcPhaseFailed;
    }
  // The adjusted p-values stay missing until phaseA or simulate fills them, so an early query does
  // not read stale numbers.
  in->adjusted.assign(in->t.size(), missingValue());
  in->note("NOTE: " + std::to_string(in->t.size()) + " comparisons of " + std::to_string(K) + " LS-means.");
  return 0;
}

// Dunnett's lambda_i of comparisons with a control; empty when the LS-means are correlated (the
// correlations then need not have the product form).
std::vector<double> controlLambdas(const Instance* in) {
  const McParmBlock* b = in->block;
  for (int i = 0; i < b->K; ++i)
    for (int j = 0; j < i; ++j)
      if (packedAt(b->V, i, j) != 0.0) return {};
  const double vc = packedAt(b->V, b->control, b->control);
  std::vector<double> lambda;
  // The correlation of two comparisons with the control is the product of their lambdas. Equal
  // variances give sqrt(1/2), about 0.707, hence a correlation of 0.5. Skipping the control keeps
  // the order the same as in firstPhase.
  for (int i = 0; i < b->K; ++i)
    if (i != b->control) lambda.push_back(std::sqrt(vc / (packedAt(b->V, i, i) + vc)));
  return lambda;
}

// Adjusted p of one statistic; missing when the family's own method has no closed form here.
double adjustedP(const Instance* in, int adjustment, double t, const std::vector<double>& lambda) {
  const int m = in->comparisons();
  const bool two = in->twoSided();
  const double raw = tailT(t, in->df, two);
  switch (adjustment) {
    case kAdjNone: return raw;
    case kAdjBonferroni: return std::min(1.0, m * raw);
    // With 3 comparisons and a raw p of 0.01 this gives 1 - 0.99^3 = 0.029701, slightly below
    // Bonferroni's 0.03.
    case kAdjSidak: return 1.0 - std::pow(1.0 - raw, m);
    case kAdjScheffe: {
      // Scheffe covers every contrast among K means, which span K - 1 dimensions, so t squared is
      // divided by r and referred to F with r and df degrees of freedom. For K = 4 and t = 3 the F
      // value is 9 / 3 = 3. An oriented t of 0 or less is no evidence at all and gets p = 1.
      const double r = in->block->K - 1;
      return t > 0.0 ? zprbf(t * t / r, r, in->df) : 1.0;
    }
    case kAdjGt2: {
      // GT-2 treats the m statistics as uncorrelated, which zero lambdas express in the same
      // maximum-t function that serves Dunnett.
      const std::vector<double> zero(m, 0.0);
      return 1.0 - zpmaxt(t, zero.data(), m, in->df, two);
    }
    default:
      // The studentized range divides a difference by the standard error of one mean, while t
      // divides it by that of the difference, which is sqrt(2) times larger for equal variances.
      // The factor converts t to the range's scale.
      if (in->family == kMcAllPairs) return 1.0 - zprange(std::sqrt(2.0) * t, in->block->K, in->df);
      if (in->family != kMcAverage && !lambda.empty()) return 1.0 - zpmaxt(t, lambda.data(), m, in->df, two);
      return missingValue();
  }
}

// True when the LS-means are uncorrelated and have one common variance, the case in which the
// studentized range is exact rather than the Tukey-Kramer approximation. The comparison has no
// tolerance, so a rounding difference in V counts as unbalanced.
bool balanced(const McParmBlock* b) {
  for (int i = 0; i < b->K; ++i) {
    if (packedAt(b->V, i, i) != packedAt(b->V, 0, 0)) return false;
    for (int j = 0; j < i; ++j)
      if (packedAt(b->V, i, j) != 0.0) return false;
  }
  return true;
}

std::uint32_t simulate(Instance* in);

std::uint32_t phaseA(McInstance* mi) {
  Instance* in = self(mi);
  if (in->status < 0) return kMcPhaseFailed;
  const int adjustment = in->block->valueA;
  const std::vector<double> lambda = in->family <= kMcControl && in->family >= kMcControlLower ? controlLambdas(in)
                                                                                               : std::vector<double>{};
  // The family's own method has no closed form for comparisons with the average, nor for a control
  // when controlLambdas came back empty. Every other adjustment is computed directly whatever the
  // correlations are.
  if (adjustment == kAdjOwn && in->family != kMcAllPairs && (in->family == kMcAverage || lambda.empty())) {
    in->note("WARNING: the LS-means are correlated; the adjusted p-values are simulated.", 2);
    in->warning = 1;
    in->severity = std::max(in->severity, 3);
    return simulate(in);
  }
  for (int j = 0; j < in->comparisons(); ++j) in->adjusted[j] = adjustedP(in, adjustment, in->t[j], lambda);
  in->exact = adjustment != kAdjOwn || in->family != kMcAllPairs || balanced(in->block);
  return 0;
}

// --- Simulation ---------------------------------------------------------------------------------

// Normal and chi-square variates from one 64-bit generator, so that a seed gives the same
// samples on every platform.
struct Variates {
  std::mt19937_64 engine;
  // The polar method yields two normals at a time; the second waits here for the next call. It
  // carries over between samples, so adding or removing any draw changes all the samples that
  // follow for a given seed.
  bool haveSpare = false;
  double spare = 0.0;
  explicit Variates(std::uint64_t seed) : engine(seed) {}
  // Takes the top 53 bits, as many as a double holds. The added half keeps the result above 0, so
  // its logarithm in gamma stays finite.
  double uniform() { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; }
  double normal() {
    if (haveSpare) {
      haveSpare = false;
      return spare;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      // Points outside the unit circle are rejected to keep the direction uniform, and s = 0
      // because the factor below divides by s and takes its logarithm.
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare = v * f;
    haveSpare = true;
    return u * f;
  }
  // Gamma(shape, 1) by Marsaglia and Tsang.
  double gamma(double shape) {
    // The method needs a shape of at least 1, so a smaller one is drawn at shape + 1 and scaled by
    // a power of a uniform. This happens below 2 degrees of freedom: df = 1 asks for shape 0.5 and
    // uses gamma(1.5) times u squared.
    if (shape < 1.0) return gamma(shape + 1.0) * std::pow(uniform(), 1.0 / shape);
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = uniform();
      // The first test is a cheap bound that accepts most candidates without a logarithm; only the
      // rest need the exact test.
      if (u < 1.0 - 0.0331 * x * x * x * x || std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
    }
  }
};

// Lower Cholesky root of the packed V, dependent pivots set to 0.
std::vector<double> rootOf(const McParmBlock* b) {
  const int K = b->K;
  std::vector<double> L(static_cast<std::size_t>(K) * K, 0.0);
  for (int i = 0; i < K; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = packedAt(b->V, i, j);
      for (int k = 0; k < j; ++k) s -= L[i * K + k] * L[j * K + k];
      // Rounding can leave a dependent pivot slightly above or below 0. Setting it to 0 avoids the
      // root of a negative number, and the branch below then fills its column with zeros instead
      // of dividing by it.
      if (i == j) L[i * K + i] = s > 1e-12 * std::max(1.0, packedAt(b->V, i, i)) ? std::sqrt(s) : 0.0;
      else L[i * K + j] = L[j * K + j] > 0.0 ? s / L[j * K + j] : 0.0;
    }
  return L;
}

// Carries the arguments of adjustedP through the solver's untyped pointer. It owns nothing, so the
// instance and the lambdas must outlive the solver call.
struct CriticalArgs {
  const Instance* in;
  int adjustment;
  const std::vector<double>* lambda;
};
// Chance that the whole family stays below t under one adjustment. It rises with t, as
// solveIncreasing requires.
double coverage(double t, const void* data) {
  const auto* a = static_cast<const CriticalArgs*>(data);
  return 1.0 - adjustedP(a->in, a->adjustment, t, *a->lambda);
}

std::uint32_t simulate(Instance* in) {
  const McParmBlock* b = in->block;
  const int K = b->K, m = in->comparisons();
  const double alpha = b->alpha > 0.0 && b->alpha < 1.0 ? b->alpha : 0.05;
  const double accuracy = b->accuracy > 0.0 ? b->accuracy : kDefaultAccuracy;
  const double gamma = b->gamma > 0.0 && b->gamma < 1.0 ? b->gamma : kDefaultGamma;
  const double z = zprobit(1.0 - gamma / 2.0);
  // Enough samples for the estimated tail probability to lie within accuracy of alpha with
  // confidence 1 - gamma. The defaults alpha 0.05, accuracy 0.005 and gamma 0.01 give z of about
  // 2.576 and 0.0475 * 515.17^2, rounded up to 12607 samples.
  double n = std::ceil(alpha * (1.0 - alpha) * (z / accuracy) * (z / accuracy));
  if (n > kMaxSamples) {
    n = kMaxSamples;
    in->warning = 1;
    in->severity = std::max(in->severity, 3);
    in->note("WARNING: the accuracy asked for needs more samples than the limit; the accuracy is not reached.", 2);
  }
  in->samples = n;
  const auto N = static_cast<std::int64_t>(n);
  const std::vector<double> L = rootOf(b);
  Variates rng(b->valueC != 0 ? static_cast<std::uint64_t>(b->valueC) : 20261215u);
  std::vector<double> zs(K), y(K);
  in->statistics.resize(static_cast<std::size_t>(N));
  const auto start = std::chrono::steady_clock::now();
  auto lastReport = start;
  for (std::int64_t s = 0; s < N; ++s) {
    for (int k = 0; k < K; ++k) zs[k] = rng.normal();
    for (int i = 0; i < K; ++i) {
      double acc = 0.0;
      // L is lower triangular, so the sum stops at i. The resulting y has covariance L L' = V and
      // mean 0, which is the null hypothesis.
      for (int k = 0; k <= i; ++k) acc += L[i * K + k] * zs[k];
      y[i] = acc;
    }
    // Twice a gamma of shape df/2 is a chi-square with df degrees of freedom, so this is a random
    // estimate of the scale. One draw serves all comparisons of a sample, because the real
    // statistics share one sigma too.
    const double scale = std::isinf(in->df) ? 1.0 : std::sqrt(2.0 * rng.gamma(0.5 * in->df) / in->df);
    double best = -INFINITY;
    for (int j = 0; j < m; ++j) {
      double d = 0.0;
      for (int k = 0; k < K; ++k) d += in->contrasts[j][k] * y[k];
      double tj = d / (in->sd[j] * scale);
      tj = in->side == 'B' ? std::fabs(tj) : in->side == 'L' ? -tj : tj;
      // Keeping the largest statistic of each sample is what makes the p-values hold for the whole
      // family.
      best = std::max(best, tj);
    }
    in->statistics[static_cast<std::size_t>(s)] = best;
    const auto now = std::chrono::steady_clock::now();
    if (in->slots.progress && now - lastReport > std::chrono::seconds(10)) {
      lastReport = now;
      in->slots.progress(in, std::chrono::duration<double>(now - start).count(), static_cast<double>(s + 1));
    }
  }
  std::vector<double>& st = in->statistics;
  // The function below uses a binary search and the quantile is read by position, so both need the
  // sorted order.
  std::sort(st.begin(), st.end());
  auto below = [&](double q) {  // share of samples at or below q
    return static_cast<double>(std::upper_bound(st.begin(), st.end(), q) - st.begin()) / n;
  };
  auto entry = [&](double q) {
    McSimEntry e{};
    e.quantile = q;
    e.p = isMissing(q) ? missingValue() : below(q);
    e.variance = isMissing(q) ? missingValue() : e.p * (1.0 - e.p) / n;
    return e;
  };
  // Stepping to the next double under t makes samples equal to t count as at least as extreme. The
  // result is the share of samples at or above t.
  for (int j = 0; j < m; ++j) in->adjusted[j] = 1.0 - below(std::nextafter(in->t[j], -INFINITY));
  // Position of the 1 - alpha quantile: 12607 samples and alpha 0.05 give ceil(11976.65) - 1 =
  // 11976. The minimum keeps the index inside the vector.
  const auto qIndex = static_cast<std::size_t>(std::min<double>(n - 1, std::ceil((1.0 - alpha) * n) - 1));
  in->sim.samples = N;
  in->sim.quantile = st[qIndex];
  in->sim.p = below(in->sim.quantile);
  in->sim.variance = in->sim.p * (1.0 - in->sim.p) / n;

  const std::vector<double> lambda = in->family <= kMcControl && in->family >= kMcControlLower ? controlLambdas(in)
                                                                                               : std::vector<double>{};
  auto critical = [&](int adjustment) {
    const CriticalArgs args{in, adjustment, &lambda};
    return solveIncreasing(coverage, &args, 1.0 - alpha, 1e-6, 1e3);
  };
  in->entries.clear();
  // The order of the entries is fixed: one per comparison, then the critical values for own, none,
  // Bonferroni, Sidak, GT-2 and Scheffe, then nQuantiles missing ones.
  for (int j = 0; j < m; ++j) in->entries.push_back(entry(in->t[j]));
  in->entries.push_back(entry(critical(kAdjOwn)));
  in->entries.push_back(entry(critical(kAdjNone)));
  in->entries.push_back(entry(critical(kAdjBonferroni)));
  in->entries.push_back(entry(critical(kAdjSidak)));
  in->entries.push_back(entry(critical(kAdjGt2)));
  in->entries.push_back(entry(critical(kAdjScheffe)));
  for (int k = 0; k < b->nQuantiles; ++k) in->entries.push_back(entry(missingValue()));
  // Taken after the last push_back, since growing the vector can move its storage.
  in->sim.entries = in->entries.data();
  in->exact = 0;
  in->note("NOTE: " + std::to_string(N) + " simulated samples.");
  return 0;
}

std::uint32_t phaseB(McInstance* mi) {
  Instance* in = self(mi);
  if (in->status < 0) return kMcPhaseFailed;
  return simulate(in);
}

int query(McInstance* mi, int number, void* dest, int) {
  Instance* in = self(mi);
  McParmBlock* b = in->block;
  // The type of the argument decides how many bytes are stored, so the casts below are part of the
  // interface and dest must point to an object of exactly that type.
  auto put = [dest](auto v) { *static_cast<decltype(v)*>(dest) = v; };
  switch (number) {
    case 0: put(std::int32_t{in->status}); return 0;
    case 1: put(std::int32_t{in->exact}); return 0;
    case 2: put(static_cast<std::int32_t>(in->t.size())); return 0;
    case 3: put(std::int32_t{in->family}); return 0;
    case 4: put(std::int32_t{b->valueD}); return 0;
    case 5: put(in->side); return 0;
    case 6: put(std::int64_t{b->query6}); return 0;
    case 7: put(double{b->gamma > 0.0 ? b->gamma : kDefaultGamma}); return 0;
    case 8: put(double{b->accuracy > 0.0 ? b->accuracy : kDefaultAccuracy}); return 0;
    case 9: put(std::int64_t{b->query9}); return 0;
    case 10: put(double{in->samples}); return 0;
    case 11: put(std::int64_t{b->query11}); return 0;
    case 12: put(std::int32_t{0}); return 0;  // no control variate is used
    case 13: put(static_cast<const double*>(in->t.data())); return 0;
    case 14: put(static_cast<std::int64_t>(in->t.size())); return 0;
    case 15: put(static_cast<const double*>(in->adjusted.empty() ? nullptr : in->adjusted.data())); return 0;
    case 16: put(b); return 0;
    case 17: put(static_cast<McSimResults*>(in->samples > 0 ? &in->sim : nullptr)); return 0;
    case 18: put(static_cast<McStepResults*>(nullptr)); return 1;  // no step-down results
    case 19: put(std::int32_t{in->severity}); return 0;
    case 20: put(std::int32_t{in->warning}); return 0;
    default: return 1;
  }
}

void destroy(McInstance** mi) {
  if (!mi || !*mi) return;
  delete self(*mi);
  *mi = nullptr;
}

const McOps kOps{&query, &destroy, &phaseA, &phaseB, &firstPhase};

class MclsmExtension final : public McExtension {
 public:
  // The block is not copied and has to outlive the instance. The caller receives a raw pointer to
  // be released through the destroy entry of ops.
  McInstance* createInstance(McParmBlock* block) override {
    if (!block) return nullptr;
    auto* in = new Instance();
    in->block = block;
    in->ownJournal.reset(createJournal());
    in->journal = in->ownJournal.get();
    // Points at the instance's own slots, where a progress function can be set; simulate skips the
    // report while that slot is empty.
    in->callbacks = &in->slots;
    in->ops = &kOps;
    return in;
  }
};

}  // namespace

std::unique_ptr<JzExtension> makeMultipleComparisonExtension() { return std::make_unique<MclsmExtension>(); }

}  // namespace qrv
