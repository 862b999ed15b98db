// Spline knots for a BY group's data range, and the basis values they give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "effects/basis.h"
#include "effects/spline.h"
#include "host/log.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv::efttest {
namespace {

// The gap between the data range and the outer boundaries that the tests expect for 0 to 10 at
// degrees 3 and 11.
constexpr double kMargin = 1.110223024625157e-13;

// One spline variable "x" whose values run from lo to hi, and a spline record over it.
struct OneVariable {
  // The records point at one another and at the members below, so an object must stay where it was
  // built: a copy would still point into the original.
  VarDescriptor var{};
  ContVarRec cont{};
  LevContext design{};
  EftSplineRec spline{};
  EftRec record{};
  std::int32_t contPos = 0;
  std::int32_t knotCount = 0;
  double* knots = nullptr;
  std::int32_t scale = 0;
  std::vector<double> list;

  OneVariable(double lo, double hi) {
    std::strcpy(var.name, "x");
    var.nameLength = 1;
    cont.var = &var;
    // lo and hi reach the spline code as midpoint and half range: 0 to 10 becomes 5 and 5, and a
    // constant variable has half range 0.
    cont.midpoint = (lo + hi) / 2;
    cont.halfRange = (hi - lo) / 2;
    design.nCont = 1;
    design.contVars = &cont;
    spline.degree = 3;
    spline.basis = kBasisBSpline;
    spline.knotMethod = kKnotEqual;
    spline.nKnots = 3;
    spline.powerColumns = kPowersAndIntercept;
    // A missing bound means that no KNOTMIN or KNOTMAX was given, which leaves the exterior knots
    // to the knot method.
    spline.knotMin = spline.knotMax = missingValue();
    spline.knotCounts = &knotCount;
    spline.knots = &knots;
    record.kind = 3;
    record.nCont = 1;
    record.contPos = &contPos;
    record.spline = &spline;
  }
  void useList(std::uint8_t method, std::vector<double> values) {
    // The record keeps a bare pointer, so the values move into the member first; a pointer into
    // the parameter would dangle on return.
    list = std::move(values);
    spline.knotMethod = method;
    spline.knotList = list.data();
    spline.nKnots = static_cast<std::int32_t>(list.size());
  }
  std::vector<double> vector() const { return std::vector<double>(knots, knots + knotCount); }
};

// Places the knots from the current step's pool (inside a step), or in a step of its own.
std::vector<double> bsplineKnots(OneVariable& v, int* result = nullptr, int* rc = nullptr, bool inStep = false) {
  int r = -1;
  std::vector<double> knots;
  auto place = [&] {
    r = zlevBSplineKnots(&v.record, &v.design, stepPool(), nullptr);
    // The copy is made before the step ends, because the knot array comes from the step's pool. A
    // failed set-up leaves the returned vector empty.
    if (r == 0) knots = v.vector();
  };
  if (inStep) place();
  else runStep(place);
  if (result) *result = r;
  if (rc) *rc = v.design.rc;
  return knots;
}

void bsplineValues();

TEST(SplineKnots, BSplineKnotVectorsOnZeroToTen) {
  double loB = 0, hiB = 0;
  // The degree 0 and degree 1 rows below reuse these degree 3 boundaries, so they also require the
  // margin to be the same at those degrees.
  splineBoundaries(0, 10, 3, &loB, &hiB);
  EXPECT_EQ(loB, -kMargin);
  EXPECT_EQ(hiB, 10 + kMargin);
  struct Case {
    const char* what;
    std::function<void(OneVariable&)> set;
    std::vector<double> knots;
    int columns;
  };
  // Columns are interior knots plus degree plus 1: EQUAL(3) at degree 3 gives 3 + 3 + 1 = 7. The
  // vector holds as many knots as the degree on both sides of the interior ones, 9 in that row,
  // except at degree 0, which keeps hiB. EQUAL steps by 10/4 = 2.5 and carries the step on past
  // the boundaries, while DATABOUNDARY, LIST and RANGEFRACTIONS repeat the boundary instead.
  const Case cases[] = {
      {"EQUAL(3)", [](OneVariable&) {}, {-5, -2.5, loB, 2.5, 5, 7.5, hiB, 12.5, 15}, 7},
      {"DATABOUNDARY", [](OneVariable& v) { v.spline.dataBoundary = 1; },
       {loB, loB, loB, 2.5, 5, 7.5, hiB, hiB, hiB}, 7},
      {"KNOTMIN=-20", [](OneVariable& v) { v.spline.knotMin = -20; },
       {-20, -20 + (loB + 20) / 2, loB, 2.5, 5, 7.5, hiB, 12.5, 15}, 7},
      {"KNOTMAX=30", [](OneVariable& v) { v.spline.knotMax = 30; },
       {-5, -2.5, loB, 2.5, 5, 7.5, hiB, hiB + (30 - hiB) / 2, 30}, 7},
      {"degree 0", [](OneVariable& v) { v.spline.degree = 0; }, {2.5, 5, 7.5, hiB}, 4},
      {"degree 1, KNOTMAX=30", [](OneVariable& v) {
         // Degree 1 has a single knot on each side, so 30 takes the place of hiB; at degree 3 it
         // is the outermost of three.
         v.spline.degree = 1;
         v.spline.knotMax = 30;
       },
       {loB, 2.5, 5, 7.5, 30}, 5},
      {"LIST(0 10)", [](OneVariable& v) { v.useList(kKnotList, {0, 10}); }, {loB, loB, loB, 0, 10, hiB, hiB, hiB}, 6},
      {"RANGEFRACTIONS(0.1 0.5)", [](OneVariable& v) { v.useList(kKnotRangeFractions, {0.1, 0.5}); },
       {loB, loB, loB, 1, 5, hiB, hiB, hiB}, 6},
      {"MULTISCALE scale 2", [](OneVariable& v) {
         // Scale 2 gives four interior knots, 10/5 = 2 apart. The nKnots of 3 set by the
         // constructor does not decide the count here.
         v.spline.knotMethod = kKnotMultiscale;
         v.scale = 2;
         v.spline.scale = &v.scale;
       },
       {-4, -2, loB, 2, 4, 6, 8, hiB, 12, 14}, 8},
      {"LISTWITHBOUNDARY", [](OneVariable& v) { v.useList(kKnotListWithBoundary, {-1, -1, -1, 0, 4, 8, 10, 11, 11, 11}); },
       {-1, -1, -1, 0, 4, 8, 10, 11, 11, 11}, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new object for each row, because the setters change the records and would otherwise carry
    // over into the next case.
    OneVariable v(0, 10);
    k.set(v);
    const std::vector<double> got = bsplineKnots(v);
    ASSERT_EQ(got.size(), k.knots.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], k.knots[i]) << i;
    EXPECT_EQ(v.spline.colsPerVar, k.columns);
    EXPECT_EQ(v.record.nColumns, k.columns);
    EXPECT_EQ(v.spline.totalKnots, static_cast<int>(k.knots.size()));
  }
}

TEST(SplineKnots, BoundariesSitOneUnitInTheLastPlaceOutside) {
  double loB, hiB;
  // Doubles near 1e6 lie about 1.16e-10 apart, so adding kMargin would round back to 1e6 and leave
  // the boundary on the data value. The neighbouring double is expected instead.
  splineBoundaries(1e6, 1e6, 3, &loB, &hiB);
  EXPECT_EQ(loB, std::nextafter(1e6, -1e300));
  EXPECT_EQ(hiB, std::nextafter(1e6, 1e300));
  // From degree 12 on the margin grows so that its 2d-th power does not underflow.
  splineBoundaries(0, 10, 12, &loB, &hiB);
  // At degree 12 the plain margin to the 24th power is about 1e-311, below the smallest normal
  // double of 2.2e-308; a hundred times the margin gives about 1e-263. Degree 11 needs the 22nd
  // power, about 1e-285, and keeps the plain margin.
  EXPECT_EQ(loB, -kMargin * 100);
  splineBoundaries(0, 10, 11, &loB, &hiB);
  EXPECT_EQ(loB, -kMargin);
  // A constant variable: every EQUAL knot but the boundaries is its value.
  OneVariable v(4, 4);
  v.spline.degree = 1;
  const std::vector<double> knots = bsplineKnots(v);
  // Computed again for this variable, since loB and hiB still hold the values for 0 to 10.
  splineBoundaries(4, 4, 1, &loB, &hiB);
  EXPECT_EQ(knots, (std::vector<double>{loB, 4, 4, 4, hiB}));
}

TEST(SplineKnots, ListKnotsOutsideTheDataAreRefused) {
  LogCapture log;
  int result = 0, rc = 0;
  OneVariable v(0, 10);
  // -1 lies below the data minimum of 0. The knots 0 and 10 in the table above are accepted, so
  // the ends of the range count as inside.
  v.useList(kKnotList, {-1, 5});
  bsplineKnots(v, &result, &rc);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rc, 112);
  EXPECT_EQ(log.find(174, 63).inserts, std::vector<std::string>{"x"});

  OneVariable w(0, 10);
  // The three values at each end are boundary knots and may lie outside the data, as -1 and 11 do.
  // 10.5 is an interior knot beyond the maximum of 10, and it is reported under a different
  // message number than for LIST.
  w.useList(kKnotListWithBoundary, {-1, -1, -1, 0, 4, 8, 10.5, 11, 11, 11});
  bsplineKnots(w, &result, &rc);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rc, 112);
  EXPECT_TRUE(log.has(174, 91));

  OneVariable t(0, 10);
  t.spline.basis = kBasisTPF;
  t.useList(kKnotList, {2, 11});
  // Called directly, because bsplineKnots goes through the B-spline routine whatever the basis
  // field says.
  runStep([&] { result = zlevTPFSplineKnots(&t.record, &t.design, stepPool(), nullptr); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(t.design.rc, 112);
  // One message from the B-spline list on v and one from this list; the refusal of w was logged as
  // 91.
  EXPECT_EQ(log.count(174, 63), 2);
}

TEST(SplineKnots, TruncatedPowerAndNaturalCubicColumns) {
  struct Case {
    const char* what;
    bool natural;
    int K;
    std::uint8_t powers;
    int columns;
  };
  // Truncated power columns are K plus the power columns: 4 + 4 = 8 at degree 3, one less without
  // the intercept, and K alone without powers. A natural spline has K columns, namely the
  // intercept, x and K - 2 others, so without powers 4 knots leave 2 columns and 3 knots leave 1.
  const Case cases[] = {
      {"EQUAL(4) degree 3", false, 4, kPowersAndIntercept, 8},
      {"EQUAL(4) NOINT", false, 4, kPowersOnly, 7},
      {"EQUAL(4) NOPOWERS", false, 4, kPowersNone, 4},
      {"EQUAL(0)", false, 0, kPowersAndIntercept, 4},
      {"natural EQUAL(4)", true, 4, kPowersAndIntercept, 4},
      {"natural EQUAL(4) NOPOWERS", true, 4, kPowersNone, 2},
      {"natural EQUAL(3) NOPOWERS", true, 3, kPowersNone, 1},
      {"natural EQUAL(2)", true, 2, kPowersAndIntercept, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OneVariable v(0, 10);
    v.spline.basis = kBasisTPF;
    v.spline.naturalCubic = k.natural;
    v.spline.nKnots = k.K;
    v.spline.powerColumns = k.powers;
    int result = -1;
    std::vector<double> knots;
    runStep([&] {
      result = zlevTPFSplineKnots(&v.record, &v.design, stepPool(), nullptr);
      knots = v.vector();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(v.record.nColumns, k.columns);
    if (k.K == 4) {
      // The step is 10/5 = 2. Unlike the B-spline vector, this one holds interior knots and no
      // boundaries.
      EXPECT_EQ(knots, (std::vector<double>{2, 4, 6, 8}));
    }
  }
  // Equal neighbouring knots of a natural cubic spline fail the set-up without a return code.
  LogCapture log;
  OneVariable v(0, 10);
  v.spline.basis = kBasisTPF;
  v.spline.naturalCubic = 1;
  v.useList(kKnotList, {1, 3, 3, 5});
  int result = -1;
  runStep([&] { result = zlevTPFSplineKnots(&v.record, &v.design, stepPool(), nullptr); });
  EXPECT_EQ(result, 1);
  // The failure shows in the result and the message but not in rc, so a caller that looks at rc
  // alone would miss it.
  EXPECT_EQ(v.design.rc, 0);
  EXPECT_TRUE(log.has(174, 89));
}

TEST(SplineBasis, GuardedPower) {
  struct Case {
    double b, p, value;
    int status;
  };
  const double miss = missingValue();
  // Status 1 is overflow, 2 a negative base whose exponent is fractional or too large to treat as
  // an integer, and 3 zero to a negative power; these three give a missing value. Underflow is no
  // error: 10^-400 gives 0 with status 0.
  const Case cases[] = {
      {2, 10, 1024, 0},  {-2, 3, -8, 0},     {-2, 0.5, miss, 2},  {0, -1, miss, 3},   {0, 2, 0, 0},
      {5, 0, 1, 0},      {-1, 4, 1, 0},      {-1, 3, -1, 0},      {1, 1e300, 1, 0},   {-1, 1e300, miss, 2},
      {10, 400, miss, 1}, {10, -400, 0, 0},  {2, -2, 0.25, 0},    {3, 1, 3, 0},       {2, 0.5, std::sqrt(2.0), 0},
      {0.5, 1e200, 0, 0}, {2, 1e200, miss, 1}, {-3, 5, -243, 0},  {1.5, 2.5, std::pow(1.5, 2.5), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.b) + " ^ " + std::to_string(k.p));
    // No case expects -1, so a status that zpower leaves unset fails the comparison.
    std::int32_t status = -1;
    const double v = zpower(&status, k.b, k.p);
    EXPECT_EQ(status, k.status);
    if (isMissing(k.value)) EXPECT_TRUE(isMissing(v));
    else EXPECT_DOUBLE_EQ(v, k.value);
  }
}

TEST(SplineBasis, BSplineValuesAgreeWithTheCoxDeBoorRecurrence) {
  // The whole body runs in one step because GetBSplineVals receives just the spline record and
  // reaches the knots through it, and those knots live in the step's pool.
  EXPECT_EQ(runStep([] { bsplineValues(); }), 0);
}

void bsplineValues() {
  // Reference values: the Cox-de Boor recurrence over the same knots, computed independently.
  OneVariable v(0, 10);
  bsplineKnots(v, nullptr, nullptr, true);
  struct Point {
    double x;
    std::vector<double> values;
  };
  // At most degree + 1 = 4 columns are nonzero. For x = 1 the position within the interval is u =
  // 1/2.5 = 0.4, so the first column is 0.6^3/6 = 0.036 and the fourth 0.4^3/6 = 0.0107. x = 5
  // falls on a knot, where three columns remain.
  const Point points[] = {
      {0.0, {0.16666666666665925, 0.6666666666666666, 0.16666666666667407, 0, 0, 0, 0}},
      {1.0, {0.0359999999999984, 0.5386666666666579, 0.4146666666666744, 0.010666666666669352, 0, 0, 0}},
      {3.7, {0, 0.023434666666666135, 0.49156266666666004, 0.466570666666674, 0.018431999999999733, 0, 0}},
      {5.0, {0, 0, 0.1666666666666642, 0.6666666666666716, 0.1666666666666642, 0, 0}},
      {9.99, {0, 0, 0, 1.0666666667023224e-08, 0.16867463466667418, 0.6666506986666665, 0.16467465599999265}},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.x);
    std::vector<double> out(7, 0.0);
    GetBSplineVals(&v.spline, 0, out.data(), p.x);
    double sum = 0;
    for (int c = 0; c < 7; ++c) {
      EXPECT_NEAR(out[static_cast<std::size_t>(c)], p.values[static_cast<std::size_t>(c)], 1e-12) << c;
      sum += out[static_cast<std::size_t>(c)];
    }
    // B-spline columns add up to 1 inside the boundaries.
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // A doubled knot of a quadratic spline: the basis interpolates there.
  OneVariable q(0, 10);
  q.spline.degree = 2;
  q.useList(kKnotList, {2, 2, 6});
  bsplineKnots(q, nullptr, nullptr, true);
  // At x = 4.5, between the knots 2 and 6, the third column is (1.5/4)^2 = 0.140625 and the fifth
  // 2.5^2/(4 * 8) = 0.1953125.
  const Point quadratic[] = {{1.0, {0.25, 0.5, 0.25, 0, 0, 0}},
                             {2.0, {0, 0, 1, 0, 0, 0}},
                             {4.5, {0, 0, 0.140625, 0.6640625, 0.1953125, 0}}};
  for (const Point& p : quadratic) {
    std::vector<double> out(6, 0.0);
    GetBSplineVals(&q.spline, 0, out.data(), p.x);
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(out[static_cast<std::size_t>(c)], p.values[static_cast<std::size_t>(c)], 1e-12) << p.x;
  }
  // Degree 0: a single 1 in the column of the interval that holds x.
  OneVariable z(0, 10);
  z.spline.degree = 0;
  bsplineKnots(z, nullptr, nullptr, true);
  // Intervals include their left end, so 2.5 already belongs to column 1. The maximum 10 still
  // falls in the last column because hiB lies just above it.
  for (auto [x, column] : std::vector<std::pair<double, int>>{{1, 0}, {2.5, 1}, {6, 2}, {9, 3}, {10, 3}}) {
    std::vector<double> out(4, 0.0);
    GetBSplineVals(&z.spline, 0, out.data(), x);
    std::vector<double> expected(4, 0.0);
    expected[static_cast<std::size_t>(column)] = 1;
    EXPECT_EQ(out, expected) << x;
  }
}

TEST(SplineBasis, TruncatedPowerAndNaturalCubicValues) {
  EftSplineRec s{};
  std::vector<double> knots{1, 1, 2};
  double* knotArray = knots.data();
  std::int32_t count = 3;
  s.degree = 3;
  s.powerColumns = kPowersAndIntercept;
  s.knots = &knotArray;
  s.knotCounts = &count;
  // Filled with -1, which no expected column equals, so a column left unwritten is noticed.
  std::vector<double> out(7, -1.0);
  GetTPFSplineVals(&s, 0, out.data(), 3);
  // After the powers 1, 3, 9, 27 come the knot columns. The first is (3 - 1)^3 = 8; the repeated
  // knot 1 drops one power, (3 - 1)^2 = 4; the knot 2 gives (3 - 2)^3 = 1.
  EXPECT_EQ(out, (std::vector<double>{1, 3, 9, 27, 8, 4, 1}));
  GetTPFSplineVals(&s, 0, out.data(), 1);
  EXPECT_EQ(out, (std::vector<double>{1, 1, 1, 1, 0, 0, 0}));
  s.powerColumns = kPowersNone;
  GetTPFSplineVals(&s, 0, out.data(), 3);
  // Without powers the knot columns move to the front. The rest of the buffer is not part of this
  // result, so three values are compared.
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 3), (std::vector<double>{8, 4, 1}));

  // Natural cubic, knots 0 1 2 3. At 0.5: P = Q = 0, columns 0.125/3 and 0. At 2.5 the column
  // is (T - P)/(t_K - t_j) - (Q - P)/(t_K - t_(K-1)), written out by hand.
  std::vector<double> nk{0, 1, 2, 3};
  double* nkArray = nk.data();
  std::int32_t nCount = 4;
  s.knots = &nkArray;
  s.knotCounts = &nCount;
  s.powerColumns = kPowersAndIntercept;
  std::vector<double> nc(4, -1.0);
  GetTPFSplineNaturalCubicVals(&s, 0, nc.data(), 0.5);
  EXPECT_EQ(nc[0], 1);
  EXPECT_EQ(nc[1], 0.5);
  EXPECT_DOUBLE_EQ(nc[2], 0.125 / 3);
  EXPECT_EQ(nc[3], 0);
  GetTPFSplineNaturalCubicVals(&s, 0, nc.data(), 2.5);
  // Q is (2.5 - 2)^3 and its divisor is t_K - t_(K-1) = 3 - 2 = 1; P is 0 because 2.5 lies below
  // the last knot.
  const double Q = 0.125, A = Q / 1;
  EXPECT_DOUBLE_EQ(nc[2], 2.5 * 2.5 * 2.5 / 3 - A);
  EXPECT_DOUBLE_EQ(nc[3], 1.5 * 1.5 * 1.5 / 2 - A);
  // Beyond the last knot the columns are linear in x: equal second differences vanish.
  std::vector<double> a(4), b(4), c(4);
  GetTPFSplineNaturalCubicVals(&s, 0, a.data(), 4);
  GetTPFSplineNaturalCubicVals(&s, 0, b.data(), 5);
  GetTPFSplineNaturalCubicVals(&s, 0, c.data(), 6);
  // For the knot 0 the values at 4, 5 and 6 are 14, 20 and 26, and 26 - 2 * 20 + 14 = 0. The
  // tolerance covers rounding in the cubes.
  for (int j = 2; j < 4; ++j) EXPECT_NEAR(c[static_cast<std::size_t>(j)] - 2 * b[static_cast<std::size_t>(j)] + a[static_cast<std::size_t>(j)], 0.0, 1e-9);
}

}  // namespace
}  // namespace qrv::efttest
