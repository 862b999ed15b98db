// The average information in the printed covariance parameters against y'P V_k P V_l P y formed
// densely from the rows: V written out from the printed values by each TYPE's definition, its
// derivatives by central differences, P from V and X alone; nothing of the equations.
#include "estimate/information.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "estimate/gradient.h"
#include "mme/equations.h"
#include "mme/root_form.h"
#include "tests/estimate/dense_information.h"
#include "tests/estimate/solved_point.h"

namespace qrv::test {
namespace {

class Information : public SolvedPoint {
 protected:
  // Layout, rows and the free parameters, with the model's kind and residual form as the layout
  // of a BY group gives them.
  void setUp(const std::vector<StatementDef>& stmts, const std::vector<double>& parms, bool noProfile,
             const RepeatedDef* rep, bool weighted, std::int64_t rows, std::uint32_t seed) {
    fresh();
    ctx->noProfile = noProfile;
    ctx->unitResidual = rep == nullptr || !noProfile;
    layout(2, stmts, parms, rep);
    ctx->covKind = rep == nullptr ? 2 : ctx->nRandomColumns > 0 ? 4 : 3;
    makeRows(rep ? 0 : rows, seed, weighted);
  }

  // The values as printed: a profiled fit's RANDOM variances and covariances times sigma2, its
  // roots times its root, UN blocks of full order as covariances, the residual sigma2.
  std::vector<double> printedParms() const {
    std::vector<double> phi = theta;
    const double s2 = ctx->noProfile ? 1.0 : theta.back();
    for (const RandomSpec& r : specs) {
      const std::int64_t n = r.blockOrder;
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        double* b = phi.data() + r.firstParm + g * r.blockParmCount;
        std::int64_t scaled = 1;
        if (r.type == kCovVC || r.type == kCovTOEP || r.type == kCovCS) scaled = r.blockParmCount;
        if (r.type == kCovCSH || r.type == kCovUCH) scaled = n;
        if (r.type == kCovUN || r.type == kCovCHOL) {
          for (std::int64_t k = 0; k < r.blockParmCount; ++k) b[k] *= std::sqrt(s2);
          if (r.type == kCovUN && r.band >= n) toCovariances(b, n);
          continue;
        }
        for (std::int64_t k = 0; k < scaled; ++k) b[k] *= s2;
      }
    }
    if (ctx->repeated && repDef.type == kCovUN && repDef.band >= repDef.order)
      for (std::int64_t g = 0; g < repDef.groups; ++g)
        toCovariances(phi.data() + repeated.firstParm + g * repeated.blockParmCount, repDef.order);
    return phi;
  }

  static void toCovariances(double* b, std::int64_t n) {
    const Matrix l = bandedRoot(b, n, n);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) {
        double s = 0;
        for (std::int64_t t = 0; t <= j; ++t) s += l[i][t] * l[j][t];
        b[i * (i + 1) / 2 + j] = s;
      }
  }

  static Matrix fromCovariances(const double* b, std::int64_t n) {
    Matrix g = zeros(n);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j <= i; ++j) g[i][j] = g[j][i] = b[i * (i + 1) / 2 + j];
    return g;
  }

  // R of REPEATED block g at the printed values.
  Matrix printedR(const std::vector<double>& phi, std::int64_t g) const {
    const std::int64_t d = repDef.order;
    const double* t = phi.data() + repeated.firstParm + g * repeated.blockParmCount;
    if (repDef.type == kCovUN && repDef.band >= d) return fromCovariances(t, d);
    Matrix r = zeros(d);
    for (std::int64_t i = 0; i < d; ++i)
      for (std::int64_t j = 0; j < d; ++j) {
        const auto lag = static_cast<double>(i > j ? i - j : j - i);
        switch (repDef.type) {
          case kCovVC: r[i][j] = i == j ? (ctx->noProfile ? t[0] : phi.back()) : 0.0; break;
          case kCovAR: r[i][j] = ctx->noProfile ? t[0] * std::pow(t[1], lag) : phi.back() * std::pow(t[0], lag); break;
          default: {
            const Matrix l = bandedRoot(t, d, repDef.band);
            for (std::int64_t k = 0; k <= std::min(i, j); ++k) r[i][j] += l[i][k] * l[j][k];
          }
        }
      }
    return r;
  }

  // V = Z G Z' + R of the rows at the printed values phi.
  Matrix printedV(const std::vector<double>& phi) const {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns;
    Matrix g = zeros(ctx->nRandomColumns);
    for (std::size_t s = 0; s < defs.size(); ++s) {
      const RandomSpec& r = specs[s];
      for (std::int64_t subj = 0; subj < r.subjectCount; ++subj)
        for (std::int64_t b = 0; b < r.groupCount; ++b) {
          const double* t = phi.data() + r.firstParm + b * r.blockParmCount;
          const Matrix gb = r.type == kCovUN && r.band >= r.blockOrder
                                ? fromCovariances(t, r.blockOrder)
                                : gBlock(r.type, r.band, r.blockOrder, defs[s].effectColumns, t);
          const std::int64_t c0 = column(s, subj, b, 0, 0) - p;
          for (std::int64_t i = 0; i < r.blockOrder; ++i)
            for (std::int64_t j = 0; j < r.blockOrder; ++j) g[c0 + i][c0 + j] = gb[i][j];
        }
    }
    Matrix v = randomPart(g);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const Obs &oa = obs[i], &ob = obs[j];
        if (ctx->repeated == nullptr)
          v[i][j] += i == j ? phi.back() / oa.w : 0.0;
        else if (oa.subject == ob.subject && oa.group == ob.group)
          v[i][j] += printedR(phi, oa.group)[oa.position][ob.position] / std::sqrt(oa.w * ob.w);
      }
    return v;
  }

  // y'P V_k P V_l P y over the parameters `parms`.
  Matrix reference(const std::vector<double>& phi, const std::vector<std::int64_t>& parms) const {
    std::vector<double> y;
    for (const Obs& o : obs) y.push_back(o.y);
    return averageInformation([&](const std::vector<double>& t) { return printedV(t); }, projector(printedV(phi)), y,
                              phi, parms);
  }

  // The matrix at the point theta holds, its equations built and solved as an evaluation does.
  PrintedInformation atThePoint(bool includeHeld = true) {
    PrintedInformation info;
    EXPECT_EQ(withRows([&] {
                ASSERT_NO_FATAL_FAILURE(solvePoint());
                info = compute(includeHeld);
              }),
              0);
    return info;
  }

  PrintedInformation compute(bool includeHeld = true, RootFormSolution form = RootFormSolution::effects) {
    InformationRequest request;
    request.includeHeld = includeHeld;
    request.rootFormSolution = form;
    PrintedInformation out;
    EXPECT_EQ(qrvPrintedInformation(ctx.get(), request, &out), 0);
    return out;
  }

  // The matrix against the reference at its own parameters, each entry to 1e-7 of the geometric
  // mean of its diagonal entries; the values against the printed ones.
  void expectReference(const PrintedInformation& got) const {
    const std::vector<double> phi = printedParms();
    ASSERT_EQ(got.values.size(), got.parms.size());
    for (std::size_t a = 0; a < got.parms.size(); ++a)
      EXPECT_NEAR(got.values[a], phi[got.parms[a]], 1e-12 * (1 + std::fabs(phi[got.parms[a]]))) << "value " << a;
    const Matrix want = reference(phi, got.parms);
    const std::size_t m = got.parms.size();
    ASSERT_EQ(got.matrix.size(), m * (m + 1) / 2);
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const double tol = 1e-7 * std::sqrt(want[a][a] * want[b][b]) + 1e-12;
        EXPECT_NEAR(got.matrix[a * (a + 1) / 2 + b], want[a][b], tol) << "(" << got.parms[a] << "," << got.parms[b] << ")";
      }
  }

  // The smallest eigenvalue at unit diagonal and its vector.
  static std::pair<double, std::vector<double>> least(const PrintedInformation& info) {
    const auto n = static_cast<std::int64_t>(info.parms.size());
    const ScaledEigen e = qrvScaledEigen(info.matrix, n);
    EXPECT_EQ(e.code, 0);
    return {e.values.back(), std::vector<double>(e.vectors.end() - n, e.vectors.end())};
  }
};

struct InformationCase {
  std::string name;
  std::vector<StatementDef> stmts;
  std::vector<double> parms;  // working: the structures', the R side's, then the residual variance
  bool noProfile, weighted;
  const RepeatedDef* rep = nullptr;
};

const RepeatedDef kRepVcGroups{kCovVC, 3, 4, 2};
const RepeatedDef kRepAr{kCovAR, 3, 4, 1};
const RepeatedDef kRepUn{kCovUN, 3, 4, 1};
const RepeatedDef kRepCholGroups{kCovCHOL, 2, 4, 2};
const RepeatedDef kRepBanded{kCovUN, 3, 4, 1, 2};
const RepeatedDef kRepVc{kCovVC, 3, 4, 1};

TEST_F(Information, EqualsTheDenseAverageInformationForEveryType) {
  const std::vector<InformationCase> cases{
      {"VC with subjects and GROUP=", {{kCovVC, 1, {2, 1}, 2, 2}}, {0.8, 1.6, 0.5, 1.1, 1.0}, false, false},
      {"VC NOPROFILE, WEIGHT", {{kCovVC, 1, {2, 1}, 2, 2}}, {0.8, 1.6, 0.5, 1.1, 1.3}, true, true},
      {"CS", {{kCovCS, 1, {3}, 2, 1}}, {1.5, 0.4, 1.0}, false, false},
      {"CS NOPROFILE with GROUP=", {{kCovCS, 1, {3}, 2, 2}}, {1.5, 0.4, 0.9, -0.2, 1.7}, true, true},
      {"UN", {{kCovUN, kBandFull, {3}, 2, 1}}, {1.1, 0.3, 0.9, -0.2, 0.4, 0.8, 1.0}, false, false},
      {"UN NOPROFILE with GROUP=, WEIGHT", {{kCovUN, kBandFull, {1, 1}, 3, 2}}, {0.9, 0.5, 1.2, 1.1, -0.3, 0.7, 1.3},
       true, true},
      {"UN(2) of order 3", {{kCovUN, 2, {3}, 2, 1}}, {1.1, 0.3, 0.9, -0.4, 0.8, 1.0}, false, false},
      {"CHOL", {{kCovCHOL, kBandFull, {3}, 2, 1}}, {1.1, -0.2, 0.7, 0.4, 0.1, 0.9, 1.0}, false, true},
      {"CHOL NOPROFILE", {{kCovCHOL, kBandFull, {3}, 2, 1}}, {1.1, -0.2, 0.7, 0.4, 0.1, 0.9, 1.3}, true, false},
      {"AR(1) with GROUP=", {{kCovAR, 1, {3}, 2, 2}}, {2.0, 0.6, 1.0, -0.3, 1.0}, false, false},
      {"AR(1) NOPROFILE", {{kCovAR, 1, {3}, 2, 1}}, {2.0, 0.6, 1.4}, true, true},
      {"TOEP(1)", {{kCovTOEP, 1, {3}, 2, 1}}, {0.8, 1.0}, false, false},
      {"TOEP(1) NOPROFILE with GROUP=", {{kCovTOEP, 1, {3}, 2, 2}}, {0.8, 1.9, 1.2}, true, false},
      {"CSH", {{kCovCSH, 1, {3}, 2, 1}}, {1.0, 2.0, 0.5, 0.3, 1.0}, false, false},
      {"CSH NOPROFILE, WEIGHT", {{kCovCSH, 1, {3}, 2, 1}}, {1.0, 2.0, 0.5, 0.3, 1.4}, true, true},
      {"UCH", {{kCovUCH, 1, {3}, 2, 1}}, {0.6, 1.4, 0.9, 0.45, 1.0}, false, false},
      {"UC NOPROFILE", {{kCovUC, 1, {3}, 2, 1}}, {1.7, -0.2, 1.3}, true, false},
      {"a crossed VC, UN and CS", {{kCovVC, 1, {4}, 1, 1}, {kCovUN, kBandFull, {1, 1}, 3, 1}, {kCovCS, 1, {2}, 2, 1}},
       {0.7, 1.2, -0.6, 0.9, 0.8, 0.3, 1.0}, false, true},
      {"REPEATED VC NOPROFILE with GROUP= beside CS", {{kCovCS, 1, {2}, 4, 1}}, {1.2, 0.3, 1.5, 0.6}, true, true,
       &kRepVcGroups},
      {"REPEATED VC profiled beside VC", {{kCovVC, 1, {2}, 4, 1}}, {0.7, 1.0}, false, true, &kRepVc},
      {"REPEATED AR(1) beside an intercept", {{kCovVC, 1, {1}, 4, 1}}, {0.6, 0.55, 1.0}, false, true, &kRepAr},
      {"REPEATED AR(1) NOPROFILE beside UN", {{kCovUN, kBandFull, {1, 1}, 4, 1}}, {0.9, 0.2, 0.7, 2.0, 0.5}, true,
       false, &kRepAr},
      {"REPEATED AR(1) alone", {}, {0.45, 1.0}, false, true, &kRepAr},
      {"REPEATED UN beside CS", {{kCovCS, 1, {2}, 4, 1}}, {1.2, 0.3, 1.0, 0.3, 1.2, -0.2, 0.4, 0.8}, true, true,
       &kRepUn},
      {"REPEATED CHOL with GROUP= beside two variances", {{kCovVC, 1, {2, 1}, 3, 1}},
       {0.6, 0.9, 1.0, 0.3, 1.2, 0.7, -0.2, 0.5}, true, false, &kRepCholGroups},
      {"REPEATED UN(2) of order 3", {{kCovVC, 1, {1}, 4, 1}}, {0.6, 1.0, 0.3, 1.2, 0.4, 0.8}, true, true, &kRepBanded},
  };
  for (const InformationCase& c : cases) {
    SCOPED_TRACE(c.name);
    setUp(c.stmts, c.parms, c.noProfile, c.rep, c.weighted, 36, 21);
    prepare();
    const PrintedInformation got = atThePoint();
    EXPECT_EQ(got.parms.size(), theta.size());
    expectReference(got);
  }
}

// Held parameters have their rows unless left out; the rest of the matrix is the same.
TEST_F(Information, HeldParametersAreIncludedOrLeftOut) {
  setUp({{kCovCS, 1, {2}, 2, 1}, {kCovUN, kBandFull, {1, 1}, 3, 1}}, {1.2, 0.3, 0.9, 0.4, 1.1, 1.4}, true, nullptr,
        false, 30, 8);
  prepare({1, 0, 0, 1, 0, 0});
  const PrintedInformation all = atThePoint(true), free = atThePoint(false);
  EXPECT_EQ(all.parms, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(free.parms, (std::vector<std::int64_t>{1, 2, 4, 5}));
  expectReference(all);
  expectReference(free);
}

// At a singular G: a UN block of rank 1 in root form (its solution as coordinates or effects), a
// CS block whose variance is at the floor the equations take, a VC variance of 0 whose columns
// have left the equations. The printed parameters keep their derivatives there.
TEST_F(Information, StandsAtASingularG) {
  struct Case {
    std::string name;
    std::vector<StatementDef> stmts;
    std::vector<double> parms;
    bool noProfile;
    bool rootForm;
  };
  const std::vector<Case> cases{
      {"UN of rank 1 in root form", {{kCovUN, kBandFull, {1, 1, 1}, 3, 1}}, {1.1, 0.3, 0.0, -0.4, 0.0, 0.0, 1.0},
       false, true},
      {"UN of rank 1 in root form, NOPROFILE, a CLASS effect",
       {{kCovVC, 1, {4}, 1, 1}, {kCovUN, kBandFull, {3}, 3, 1}}, {0.7, 1.1, 0.3, 0.0, -0.4, 0.0, 0.0, 1.3}, true, true},
      {"CS at its floor", {{kCovCS, 1, {3}, 2, 1}}, {1.5e-8, 1.5, 1.0}, false, false},
      {"a VC variance of 0", {{kCovVC, 1, {3}, 2, 1}, {kCovVC, 1, {2}, 1, 1}}, {0.0, 0.9, 1.3}, true, false},
      {"a VC variance of 0, profiled", {{kCovVC, 1, {3}, 2, 1}, {kCovVC, 1, {2}, 1, 1}}, {0.0, 0.9, 1.0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUp(c.stmts, c.parms, c.noProfile, nullptr, true, 36, 5);
    prepare();
    PrintedInformation coordinates, effects;
    ASSERT_EQ(withRows([&] {
                if (!c.rootForm) {
                  ASSERT_NO_FATAL_FAILURE(solvePoint());
                  effects = compute();
                  return;
                }
                ASSERT_NO_FATAL_FAILURE(solveRootForm());
                coordinates = compute(true, RootFormSolution::coordinates);
                qrvRootFormResults(ctx.get());
                effects = compute(true, RootFormSolution::effects);
              }),
              0);
    expectReference(effects);
    if (c.rootForm) {
      EXPECT_EQ(coordinates.matrix, effects.matrix);
    }
  }
}

// Rows whose random effect adds to V what another parameter adds: the information has that null
// direction at the level of rounding, and every other eigenvalue well above it; with a second row
// per level the same model is identified.
TEST_F(Information, IsSingularExactlyWhereTheDataDoNotTellParametersApart) {
  // TOEP(1) over one row per level and subject beside the residual.
  const auto toepRows = [&](std::int64_t perLevel) {
    obs.clear();
    std::uint32_t seed = 3;
    for (std::int64_t s = 0; s < 6; ++s)
      for (std::int64_t l = 0; l < 3; ++l)
        for (std::int64_t r = 0; r < perLevel; ++r) {
          Obs o;
          seed = seed * 1103515245u + 12345u;
          o.entries = {{0, 1.0}, {1, static_cast<double>(l) + 0.1 * s}, {column(0, s, 0, 0, l), 1.0}};
          o.y = 10.0 + static_cast<double>((seed >> 8) % 1000) / 250.0;
          obs.push_back(o);
        }
  };
  for (const bool noProfile : {false, true})
    for (const std::int64_t perLevel : {1, 2}) {
      SCOPED_TRACE(std::string(noProfile ? "NOPROFILE" : "profiled") + (perLevel == 1 ? ", one row a level" : ", two"));
      setUp({{kCovTOEP, 1, {3}, 6, 1}}, {0.8, 1.2}, noProfile, nullptr, false, 0, 1);
      toepRows(perLevel);
      prepare();
      const PrintedInformation info = atThePoint();
      expectReference(info);
      const auto [value, vector] = least(info);
      if (perLevel == 1) {
        EXPECT_LT(std::fabs(value), 1e-13);
        // Along it the TOEP variance and the residual move together, each by its scale.
        EXPECT_NEAR(std::fabs(vector[0]), std::sqrt(0.5), 1e-8);
        EXPECT_NEAR(vector[0], -vector[1], 1e-8);
      } else {
        EXPECT_GT(value, 1e-2);
      }
    }

  // A random intercept of the REPEATED subjects beside their UN block: J adds what UN adds.
  setUp({{kCovVC, 1, {1}, 4, 1}}, {0.7, 1.0, 0.3, 1.2, -0.2, 0.4, 0.8}, true, &kRepUn, false, 0, 23);
  for (Obs& o : obs) {
    for (auto& [c, v] : o.entries)
      if (c >= ctx->nFixedColumns) c = column(0, o.subject, 0, 0, 0), v = 1.0;
    std::sort(o.entries.begin(), o.entries.end());
  }
  prepare();
  const PrintedInformation info = atThePoint();
  expectReference(info);
  const ScaledEigen e = qrvScaledEigen(info.matrix, static_cast<std::int64_t>(info.parms.size()));
  EXPECT_LT(std::fabs(e.values.back()), 1e-13);
  EXPECT_GT(e.values[e.values.size() - 2], 1e-3);
}

// A CSH variance of 0 beside a correlation has covariances whose derivative in it is unbounded;
// the animal effect of a pedigree has no variate here.
TEST_F(Information, SaysWhereItHasNoMatrix) {
  setUp({{kCovCSH, 1, {3}, 2, 1}}, {1.0, 0.0, 0.5, 0.3, 1.0}, false, nullptr, false, 36, 21);
  prepare();
  InformationRequest request;
  PrintedInformation info;
  ASSERT_EQ(withRows([&] {
              ASSERT_NO_FATAL_FAILURE(solvePoint());
              EXPECT_EQ(qrvPrintedInformation(ctx.get(), request, &info), kInformationUnbounded);
            }),
            0);
  EXPECT_TRUE(info.parms.empty() && info.matrix.empty());
  setUp({{kCovVC, 1, {14}, 1, 1, kInbredPedigree}}, {1.4, 0.7}, true, nullptr, false, 30, 4);
  prepare();
  ASSERT_EQ(withRows([&] {
              ASSERT_NO_FATAL_FAILURE(solvePoint());
              EXPECT_EQ(qrvPrintedInformation(ctx.get(), request, &info), kInformationUnavailable);
            }),
            0);
}

TEST_F(Information, ScaledEigenTakesAZeroDiagonalAsNoInformation) {
  // [[4, 2, 0], [2, 9, 0], [0, 0, 0]]: correlation 1/3, and a parameter without information.
  const ScaledEigen e = qrvScaledEigen({4.0, 2.0, 9.0, 0.0, 0.0, 0.0}, 3);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.scale, (std::vector<double>{2.0, 3.0, 0.0}));
  EXPECT_NEAR(e.values[0], 4.0 / 3.0, 1e-15);
  EXPECT_NEAR(e.values[1], 2.0 / 3.0, 1e-15);
  EXPECT_EQ(e.values[2], 0.0);
  EXPECT_NEAR(std::fabs(e.vectors[8]), 1.0, 1e-15);
}

}  // namespace
}  // namespace qrv::test
