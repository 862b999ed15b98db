// LSMEANS, ESTIMATE and CONTRAST rows over models with constructed effects, through the quorvel
// program, against values computed outside it and against the same fits with ordinary effects.
//
// Reference values (numpy, on the fixture below):
// - y = a x c d a*x a*c a*d by least squares with the overparameterized coding: L b and
//   sqrt(s2 L (X'X)^+ L') for the LS-mean rows of a (intercept 1, a at its level, x at its mean
//   3.8472222222222223, c a half and d a third each, the interactions at the row's level of a),
//   s2 on 21 DF.
// - LS-means of a over a x t1 a*x a*t1 (t1 = (x - 3)+), the same way: each level's own fit at
//   the means of x and t1, with s2 on 27 DF.
// - tests/data/constructed/multimember.csv with g alternating g1, g2: y = g x m, m = mm(a b),
//   fitted on the member counts [a = l] + [b = l] as covariates; LS-means of g take m a third
//   of a level each (two members over six levels), those of a level of m take it twice.
// - The estimate "intercept 1 and a spline of x at 2" over the model a spline a*spline is the
//   mean over the levels of a of each level's own least-squares fit at x = 2 on the piecewise
//   linear functions with the spline's interior knots: 3 (LIST), or 8/3, 4 and 16/3 (MULTISCALE
//   scales 0 and 1 on 0..8); over the spline alone, the one fit of all observations at 2.
// - LS-means over polynomials and splines crossed with CLASS effects: L b and its standard error
//   as above, over the same model with x, x^2 and t1 as covariates crossed with those effects, the
//   terms held at their means and averaged over the crossed levels as for ordinary covariates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

// 36 observations: a, c, d crossed completely in pairs, x from 0 to 8, six subjects s.
constexpr const char* kData =
    "y,a,c,d,x,s\n0.788,a1,c1,d1,0,1\n3.089,a2,c1,d1,2.5,1\n4.297,a3,c1,d1,5,1\n2.993,a1,c2,d1,7.5,1\n"
    "2.036,a2,c2,d1,1.5,1\n3.867,a3,c2,d1,4,1\n2.339,a1,c1,d2,6.5,2\n1.799,a2,c1,d2,0.5,2\n2.142,a3,c1,d2,3,2\n"
    "1.554,a1,c2,d2,5.5,2\n3.303,a2,c2,d2,8,2\n2.787,a3,c2,d2,2,2\n3.617,a1,c1,d3,4.5,3\n4.091,a2,c1,d3,7,3\n"
    "2.849,a3,c1,d3,1,3\n2.813,a1,c2,d3,3.5,3\n4.985,a2,c2,d3,6,3\n2.556,a3,c2,d3,0,3\n1.008,a1,c1,d1,2.5,4\n"
    "1.731,a2,c1,d1,5,4\n3.098,a3,c1,d1,7.5,4\n1.273,a1,c2,d1,1.5,4\n2.228,a2,c2,d1,4,4\n3.119,a3,c2,d1,6.5,4\n"
    "1.287,a1,c1,d2,0.5,5\n2.996,a2,c1,d2,3,5\n3.948,a3,c1,d2,5.5,5\n2.955,a1,c2,d2,8,5\n1.555,a2,c2,d2,2,5\n"
    "3.851,a3,c2,d2,4.5,5\n1.390,a1,c1,d3,7,6\n1.314,a2,c1,d3,1,6\n2.013,a3,c1,d3,3.5,6\n2.201,a1,c2,d3,6,6\n"
    "0.811,a2,c2,d3,0,6\n2.807,a3,c2,d3,2.5,6\n";

// The fixture's x, for the hand computations.
std::vector<double> xValues() {
  std::vector<double> x;
  for (int i = 0; i < 36; ++i) x.push_back(((i * 5) % 17) / 2.0);
  return x;
}

// The means over the fixture of the linear B-spline's hat functions on the knots 0, 3 and 8.
std::vector<double> hatMeans() {
  std::vector<double> hat(3, 0.0);
  for (double x : xValues()) {
    const double first = x < 3 ? (3 - x) / 3 : 0, last = x > 3 ? (x - 3) / 5 : 0;
    hat[0] += first / 36, hat[1] += (1 - first - last) / 36, hat[2] += last / 36;
  }
  return hat;
}

class ConstructedRequests : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    data("f", kData);
  }
  // The fixture with the columns of a linear spline with the interior knot 3 and of x^2 added.
  void dataWithBasis() {
    std::string csv = "y,a,c,d,x,s,t1,x2\n";
    std::string rest = kData;
    rest = rest.substr(rest.find('\n') + 1);
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t end = rest.find('\n', at);
      const std::string line = rest.substr(at, end - at);
      const double x = std::stod(line.substr(line.rfind(',', line.rfind(',') - 1) + 1));
      csv += line + "," + std::to_string(std::max(x - 3, 0.0)) + "," + std::to_string(x * x) + "\n";
      at = end + 1;
    }
    data("g", csv);
  }
  static void expectSameColumn(const nlohmann::json& a, const nlohmann::json& b, const std::string& name, double tol) {
    ASSERT_EQ(a["rows"].size(), b["rows"].size());
    for (std::size_t r = 0; r < a["rows"].size(); ++r)
      EXPECT_NEAR(cell(a, r, name), cell(b, r, name), tol * std::max(1.0, std::fabs(cell(b, r, name)))) << name << r;
  }
  // An LS-means table against numpy's (estimate, standard error) rows and against its twin over
  // ordinary effects.
  static void expectLSMeans(const nlohmann::json& table, const std::vector<std::array<double, 2>>& expected,
                            const nlohmann::json& twin, double tol) {
    ASSERT_EQ(table["rows"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(cell(table, i, "Estimate"), expected[i][0], tol) << i;
      EXPECT_NEAR(cell(table, i, "StdErr"), expected[i][1], tol) << i;
    }
    expectSameColumn(table, twin, "Estimate", tol);
    expectSameColumn(table, twin, "StdErr", tol);
  }
};

constexpr double kTol = 1e-9;

// A collection of x, c and d crossed with a: its LS-mean rows average the collection's members as
// the separate effects would be (x at its mean, c and d over their levels, within the row's level
// of a in the crossed block), and the LS-means are those of a x c d a*x a*c a*d.
TEST_F(ConstructedRequests, CollectionNestGroupsGiveTheLSMeansOfItsMembers) {
  const auto t = run("quorvel data=f; class a c d; effect co = collection(x c d); model y = a co a*co;"
                     "  lsmeans a / e;"
                     "quorvel data=f; class a c d; model y = a x c d a*x a*c a*d; lsmeans a;",
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 2u);
  const auto& coef = t["Coef"][0];
  // Intercept, a (3), co (x, c1, c2, d1, d2, d3), co*a (the same six, each at a1, a2, a3).
  ASSERT_EQ(coef["rows"].size(), 1u + 3 + 6 + 18);
  double meanX = 0;
  for (double x : xValues()) meanX += x / 36;
  const double member[] = {meanX, 0.5, 0.5, 1.0 / 3, 1.0 / 3, 1.0 / 3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string row = "Row" + std::to_string(i + 1);
    EXPECT_EQ(cell(coef, 0, row), 1);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(cell(coef, 1 + j, row), i == j ? 1 : 0);
    for (int m = 0; m < 6; ++m) {
      EXPECT_NEAR(cell(coef, 4 + m, row), member[m], 1e-12) << m;
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(cell(coef, 10 + 3 * m + j, row), i == j ? member[m] : 0, 1e-12) << m << j;
    }
  }
  const double estimate[] = {1.9320222241339757, 2.659773250460405, 3.1133574074074084};
  const double stdErr[] = {0.2556715098238632, 0.2521895211304054, 0.2485795700079586};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "Estimate"), estimate[i], kTol);
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "StdErr"), stdErr[i], kTol);
    EXPECT_EQ(cell(t["LSMeans"][0], i, "DF"), 21);
  }
  expectSameColumn(t["LSMeans"][0], t["LSMeans"][1], "Estimate", kTol);
  expectSameColumn(t["LSMeans"][0], t["LSMeans"][1], "StdErr", kTol);
}

// A spline or polynomial effect beside a CLASS effect in a mixed model: the LS-means of the CLASS
// effect hold the constructed columns at their means, so they are those of the same fit with the
// basis given as ordinary covariates (the B-spline and the truncated line span the same space
// with the intercept).
TEST_F(ConstructedRequests, LSMeansBesideSplineAndPolynomialEffectsEqualThoseOverCovariates) {
  dataWithBasis();
  const std::string tail = " random intercept / subject=s; lsmeans a / e; nloptions absgconv=1e-9 gconv=1e-15;";
  const auto t = run("quorvel data=g; class a s; effect sp = spline(x / degree=1 knotmethod=list(3)); model y = a sp;" +
                         tail +
                         "quorvel data=g; class a s; effect sp = spline(x / degree=1 knotmethod=list(3) split);"
                         "model y = a sp;" + tail +
                         "quorvel data=g; class a s; model y = a x t1;" + tail +
                         "quorvel data=g; class a s; effect p = poly(x / degree=2); model y = a p;" + tail +
                         "quorvel data=g; class a s; model y = a x x2;" + tail,
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 5u);
  for (std::size_t k : {0u, 1u}) {
    SCOPED_TRACE(k);
    expectSameColumn(t["LSMeans"][k], t["LSMeans"][2], "Estimate", 1e-6);
    expectSameColumn(t["LSMeans"][k], t["LSMeans"][2], "StdErr", 1e-6);
  }
  expectSameColumn(t["LSMeans"][3], t["LSMeans"][4], "Estimate", 1e-6);
  expectSameColumn(t["LSMeans"][3], t["LSMeans"][4], "StdErr", 1e-6);
  // The spline's columns are held at the means of its hat functions on the knots 0, 3 and 8;
  // split, each record is an effect of its own held at its mean.
  const std::vector<double> hat = hatMeans();
  for (std::size_t k : {0u, 1u})
    for (std::size_t j = 0; j < 3; ++j)
      for (const char* row : {"Row1", "Row3"}) EXPECT_NEAR(cell(t["Coef"][k], 4 + j, row), hat[j], 1e-9) << k << j;
}

// The spline crossed with a: an LS-mean of a holds the spline at its means within its own level
// of a (each level's own fit at the means of the basis), and an LS-mean of another effect
// averages the crossed spline over the levels of a, as with the basis given as covariates.
TEST_F(ConstructedRequests, LSMeansBesideASplineCrossedWithTheirEffect) {
  dataWithBasis();
  const std::string spline = "effect sp = spline(x / degree=1 knotmethod=list(3));";
  const auto t = run("quorvel data=g; class a c;" + spline + "model y = a sp a*sp; lsmeans a / e;" +
                         "quorvel data=g; class a c; model y = a x t1 a*x a*t1; lsmeans a;"
                         "quorvel data=g; class a c;" + spline + "model y = c a sp a*sp; lsmeans c;" +
                         "quorvel data=g; class a c; model y = c a x t1 a*x a*t1; lsmeans c;",
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 4u);
  const double estimate[] = {1.9590016861545014, 2.667801369863036, 3.1408830600687914};
  const double stdErr[] = {0.2398625380302063, 0.23225281429454186, 0.23850330709072065};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "Estimate"), estimate[i], kTol);
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "StdErr"), stdErr[i], kTol);
  }
  for (std::size_t k : {0u, 2u}) {
    SCOPED_TRACE(k);
    expectSameColumn(t["LSMeans"][k], t["LSMeans"][k + 1], "Estimate", kTol);
    expectSameColumn(t["LSMeans"][k], t["LSMeans"][k + 1], "StdErr", kTol);
  }
  // The row of a1 takes each spline column's whole mean at a1 only.
  const std::vector<double> hat = hatMeans();
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t l = 0; l < 3; ++l) EXPECT_NEAR(cell(t["Coef"][0], 7 + 3 * j + l, "Row1"), l == 0 ? hat[j] : 0, 1e-9);
}

// A NOSEPARATE polynomial crossed with CLASS variables: an LS-mean holds each term at its mean,
// spread evenly over the crossed levels that the row takes, as x and x^2 crossed with the same
// variables are; an LS-mean of another effect averages the crossed terms over those levels.
TEST_F(ConstructedRequests, LSMeansOverAnUnseparatedPolynomialCrossedWithClassEffects) {
  dataWithBasis();
  const std::string poly = "effect p = poly(x / degree=2 noseparate);";
  const auto t = run("quorvel data=g; class a c;" + poly + "model y = c a p a*p; lsmeans c a / e;" +
                         "quorvel data=g; class a c; model y = c a x x2 a*x a*x2; lsmeans c a;"
                         "quorvel data=g; class a c;" + poly + "model y = a c a*c p a*c*p; lsmeans a c a*c / e;" +
                         "quorvel data=g; class a c; model y = a c a*c x x2 a*c*x a*c*x2; lsmeans a c a*c;",
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 10u);
  // numpy: s2 on 26 and 18 DF.
  const std::vector<std::vector<std::array<double, 2>>> expected{
      {{2.508826924124117, 0.19473080897857242}, {2.6262989582111276, 0.19940557706129494}},
      {{1.9423760491830526, 0.24189835515893773},
       {2.6740591721841747, 0.23711344756480304},
       {3.0862536021356393, 0.24544401616499797}},
      {{1.9664835616627743, 0.302132302288859},
       {2.6882788627674774, 0.27455501644161096},
       {3.0465837320008093, 0.29804142853569016}},
      {{2.523828296000743, 0.2293400802807091}, {2.6104024749532986, 0.24689189295100844}},
      {{1.9141782059541366, 0.3837396493417271},
       {2.0187889173714124, 0.4667757425879766},
       {2.7047437241725802, 0.3930387031647367},
       {2.671814001362374, 0.38346108802275497},
       {2.952562957875511, 0.4142901291922504},
       {3.140604506126107, 0.4285772524857628}}};
  const std::size_t constructed[] = {0, 1, 4, 5, 6}, ordinary[] = {2, 3, 7, 8, 9};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    expectLSMeans(t["LSMeans"][constructed[k]], expected[k], t["LSMeans"][ordinary[k]], kTol);
  }
  // The row of c1 over c a p a*p: the terms at their means, a third to each level of a.
  double meanX = 0, meanX2 = 0;
  for (double x : xValues()) meanX += x / 36, meanX2 += x * x / 36;
  const auto& coef = t["Coef"][0];
  ASSERT_EQ(coef["rows"].size(), 1u + 2 + 3 + 2 + 6);
  for (std::size_t l = 0; l < 3; ++l) {
    EXPECT_NEAR(cell(coef, 8 + l, "Row1"), meanX / 3, 1e-12) << l;
    EXPECT_NEAR(cell(coef, 11 + l, "Row1"), meanX2 / 3, 1e-12) << l;
  }
}

// A spline and an unseparated polynomial crossed with c(a): an LS-mean averages their columns over
// the levels of c within each level of a it takes, and over those levels of a, as x and t1 (x^2)
// crossed with c(a) are averaged.
TEST_F(ConstructedRequests, LSMeansOverHeldEffectsCrossedWithANestedEffect) {
  dataWithBasis();
  const std::string tail = "; lsmeans d a;";
  const auto t = run("quorvel data=g; class a c d; effect sp = spline(x / degree=1 knotmethod=list(3));"
                     "  model y = d a c(a) sp*c(a)" + tail +
                         "quorvel data=g; class a c d; model y = d a c(a) x*c(a) t1*c(a)" + tail +
                         "quorvel data=g; class a c d; effect p = poly(x / degree=2 noseparate);"
                         "  model y = d a c(a) p*c(a)" + tail +
                         "quorvel data=g; class a c d; model y = d a c(a) x*c(a) x2*c(a)" + tail,
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 8u);
  // numpy, as above, on 16 DF: the LS-means of d, then of a.
  const std::vector<std::vector<std::array<double, 2>>> expected{{{2.3460182043573434, 0.33100873999988056},
                                                                  {2.537966983274784, 0.32331512559614595},
                                                                  {2.8567741358053778, 0.3573220304468258}},
                                                                 {{1.9408677325655928, 0.3251132515998889},
                                                                  {2.6499964742953686, 0.2891172628017267},
                                                                  {3.1498951165765443, 0.3077269734015853}},
                                                                 {{2.325756066708761, 0.32579509007765645},
                                                                  {2.511379106604554, 0.3174805677278837},
                                                                  {2.874357446997888, 0.33608371169019347}},
                                                                 {{1.9843195164002694, 0.31205021917680553},
                                                                  {2.6806813161805785, 0.2817115736658942},
                                                                  {3.046491787730355, 0.3075044690926641}}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    const std::size_t at = 4 * (k / 2) + k % 2;
    expectLSMeans(t["LSMeans"][at], expected[k], t["LSMeans"][at + 2], kTol);
  }
}

// A polynomial of one term (degree 1) and a split spline crossed with a: each record is a
// covariate of its own, so an LS-mean of c averages the crossed columns over the levels of a as
// with x (and t1) crossed with a.
TEST_F(ConstructedRequests, LSMeansBesideOneTermPolynomialsAndSplitSplinesCrossedWithClass) {
  dataWithBasis();
  const auto t = run("quorvel data=g; class a c; effect q = poly(x); model y = c a q a*q; lsmeans c / e;"
                     "quorvel data=g; class a c; model y = c a x a*x; lsmeans c;"
                     "quorvel data=g; class a c; effect sp = spline(x / degree=1 knotmethod=list(3) split);"
                     "  model y = c a sp a*sp; lsmeans c;"
                     "quorvel data=g; class a c; model y = c a x t1 a*x a*t1; lsmeans c;",
                     true);
  ASSERT_EQ(t["LSMeans"].size(), 4u);
  // numpy, as above, on 29 and 26 DF.
  const std::vector<std::vector<std::array<double, 2>>> expected{
      {{2.5126125681312166, 0.18609947789003586}, {2.616715212835548, 0.1905120032759104}},
      {{2.53628840509872, 0.1958240884004857}, {2.6432880374442, 0.19788909025598334}}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    expectLSMeans(t["LSMeans"][2 * k], expected[k], t["LSMeans"][2 * k + 1], kTol);
  }
  double meanX = 0;
  for (double x : xValues()) meanX += x / 36;
  for (std::size_t l = 0; l < 3; ++l) EXPECT_NEAR(cell(t["Coef"][0], 7 + l, "Row1"), meanX / 3, 1e-12) << l;
}

// "intercept 1 and the spline at 2" over a spline a*spline: the spline's columns hold its basis
// at 2, a gets the intercept spread a third to each level, and the interaction the spline's
// columns a third to each level. Split into one effect per column, the statement still stands
// for all its records and the intercept still fills a; under MULTISCALE the later scale is given
// too (not filled from the intercept) and fills its own interaction.
TEST_F(ConstructedRequests, SplitAndMultiscaleSplinesInAnEstimate) {
  const std::string request = " estimate 'e' intercept 1 sp 2 / e; lsmeans a;";
  const auto t = run("quorvel data=f; class a; effect sp = spline(x / degree=1 knotmethod=list(3)); model y = a sp a*sp;" +
                         request +
                         "quorvel data=f; class a; effect sp = spline(x / degree=1 knotmethod=list(3) split);"
                         "model y = a sp a*sp;" + request +
                         "quorvel data=f; class a;"
                         "effect sp = spline(x / degree=1 knotmethod=multiscale(startscale=0 endscale=1));"
                         "model y = a sp a*sp; estimate 'e' intercept 1 sp 2 / e;",
                     true, 1);  // the WARNING of the effects not filled in
  ASSERT_EQ(t["Estimates"].size(), 3u);
  ASSERT_EQ(t["Coef"].size(), 3u);
  // Knots 0, 3, 8: the hat functions at 2.
  const std::vector<double> list{1.0 / 3, 2.0 / 3, 0};
  for (std::size_t k : {0u, 1u}) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(cell(t["Estimates"][k], 0, "Estimate"), 2.2154963934442926, kTol);
    const auto& coef = t["Coef"][k];
    ASSERT_EQ(coef["rows"].size(), 1u + 3 + 3 + 9);
    EXPECT_EQ(cell(coef, 0, "Row1"), 1);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(cell(coef, 1 + j, "Row1"), 1.0 / 3, 1e-15);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(cell(coef, 4 + j, "Row1"), list[j], 1e-12);
      for (std::size_t l = 0; l < 3; ++l) EXPECT_NEAR(cell(coef, 7 + 3 * j + l, "Row1"), list[j] / 3, 1e-12);
    }
  }
  expectSameColumn(t["Estimates"][0], t["Estimates"][1], "StdErr", 1e-12);
  expectSameColumn(t["LSMeans"][0], t["LSMeans"][1], "Estimate", 1e-12);
  expectSameColumn(t["LSMeans"][0], t["LSMeans"][1], "StdErr", 1e-12);

  // MULTISCALE scales 0 (knots 0, 4, 8) and 1 (0, 8/3, 16/3, 8) at 2.
  EXPECT_NEAR(cell(t["Estimates"][2], 0, "Estimate"), 1.9662427611149564, kTol);
  const auto& coef = t["Coef"][2];
  ASSERT_EQ(coef["rows"].size(), 1u + 3 + 3 + 4 + 9 + 12);
  const std::vector<double> scales{0.5, 0.5, 0, 0.25, 0.75, 0, 0};
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(cell(coef, 1 + j, "Row1"), 1.0 / 3, 1e-15);
  for (std::size_t j = 0; j < scales.size(); ++j) {
    EXPECT_NEAR(cell(coef, 4 + j, "Row1"), scales[j], 1e-12) << j;
    for (std::size_t l = 0; l < 3; ++l) EXPECT_NEAR(cell(coef, 11 + 3 * j + l, "Row1"), scales[j] / 3, 1e-12) << j << l;
  }

  // Over the spline alone every record is given: nothing is left that the intercept fails to fill
  // (numpy: the least-squares fit on those piecewise linear functions at 2).
  const auto alone = run("quorvel data=f; effect sp = spline(x / degree=1 knotmethod=multiscale(startscale=0 endscale=1));"
                         "model y = sp; estimate 'e' intercept 1 sp 2;",
                         true);
  EXPECT_NEAR(cell(alone["Estimates"][0], 0, "Estimate"), 2.0804145204990743, kTol);
  EXPECT_EQ(log().find("could not be filled in"), std::string::npos) << log();
}

// LS-means beside and of a multimember effect: its columns weigh the members per observation.
TEST_F(ConstructedRequests, LSMeansBesideAndOfAMultimemberEffect) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/constructed/multimember.csv");
  std::string csv, line;
  for (int k = 0; std::getline(in, line); ++k) csv += line + (k == 0 ? ",g\n" : k % 2 ? ",g1\n" : ",g2\n");
  data("mg", csv);
  const auto t = run("quorvel data=mg; class a b g; effect m = mm(a b); model y = g x m; lsmeans g m / e;", true);
  ASSERT_EQ(t["LSMeans"].size(), 2u);
  ASSERT_EQ(t["Coef"].size(), 2u);
  const double g[][2] = {{9.768357164411029, 0.2957786643572685}, {10.36162723718519, 0.29416432988760866}};
  const double m[][2] = {{15.66315378918167, 0.8483502096013946},    {-0.12063061864511226, 0.7544244172694565},
                         {11.545508303101807, 0.719280690671237},    {7.102727438836487, 0.8192585738535313},
                         {10.95292156864206, 0.7259997677480752},    {15.246272723671739, 0.8149213507214592}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "Estimate"), g[i][0], kTol);
    EXPECT_NEAR(cell(t["LSMeans"][0], i, "StdErr"), g[i][1], kTol);
    for (std::size_t l = 0; l < 6; ++l) EXPECT_NEAR(cell(t["Coef"][0], 4 + l, "Row" + std::to_string(i + 1)), 1.0 / 3, 1e-15);
  }
  for (std::size_t l = 0; l < 6; ++l) {
    EXPECT_NEAR(cell(t["LSMeans"][1], l, "Estimate"), m[l][0], kTol);
    EXPECT_NEAR(cell(t["LSMeans"][1], l, "StdErr"), m[l][1], kTol);
    EXPECT_EQ(cell(t["Coef"][1], 4 + l, "Row" + std::to_string(l + 1)), 2);
  }
}

}  // namespace
