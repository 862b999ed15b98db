// ESTIMATE and CONTRAST through the program: predictions over subjects of the sleep study against
// L [beta; u] and sqrt(L C^- L') computed with numpy from the reference fit's covariance
// parameters, a polynomial effect evaluated at a value against a least-squares fit, one-way
// requests against their hand values, and the Coef tables of the E option.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class Requests : public test::ProgramRun {};

constexpr const char* kEstimateTight = "nloptions absgconv=1e-9 gconv=1e-15;";

// Two BY groups of three levels of a with four values of x each.
constexpr const char* kTwo =
       "g,a,x,y\n1,1,1.0,3.399\n1,1,2.0,3.838\n1,1,3.0,4.676\n1,1,4.0,4.91\n1,2,2.0,5.768\n1,2,3.0,5.555\n"
       "1,2,4.0,5.124\n1,2,5.0,4.508\n1,3,3.0,6.574\n1,3,4.0,6.917\n1,3,5.0,5.736\n1,3,6.0,4.083\n"
       "2,1,1.5,3.721\n2,1,2.5,5.5\n2,1,3.5,4.901\n2,1,4.5,3.634\n2,2,2.5,5.358\n2,2,3.5,4.918\n"
       "2,2,4.5,4.885\n2,2,5.5,4.256\n2,3,3.5,5.843\n2,3,4.5,6.177\n2,3,5.5,5.168\n2,3,6.5,3.805\n";

// numpy at the reference covariance parameters (G = [[612.0899, 9.6043], [9.6043, 35.0717]],
// sigma2 = 654.9410): the mixed model equations C = [X'X, X'Z; Z'X, Z'Z + sigma2 G^-1] / sigma2
// over the 18 subjects in sorted order, solved for [beta; u] and inverted.
TEST_F(Requests, PredictionsOverSubjectsOfTheSleepStudy) {
  const auto t = run(std::string("quorvel data=sleepstudy; class subject; model reaction = days;"
                                 "random intercept days / subject=subject type=un;"
                                 "estimate 'subject 308 day 5' intercept 1 days 5 | intercept 1 days 5 / subject 1 e;"
                                 "estimate 'mean subject day 5' intercept 1 days 5 | intercept 1 days 5;"
                                 "estimate '308 - 309' | intercept 1 days 5 / subject 1 -1;"
                                 "contrast 'joint' intercept 1 days 5 | intercept 1 days 5, days 1 | days 1"
                                 " / subject 1 0 1 e;") + kEstimateTight);
  const auto& est = t["Estimates"][0];
  const struct {
    double estimate, stdErr;
  } expected[] = {{351.9949596051754, 8.016057921843897},    // subject 308 only: SUBJECT value 1
                  {303.7415346464647, 1.9361871537707882},   // equal shares 1/18
                  {131.7505185045087, 11.319688991854893}};  // weights 1 and -1, no fixed part
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(cell(est, r, "Estimate") / expected[r].estimate, 1, 1e-6) << r;
    EXPECT_NEAR(cell(est, r, "StdErr") / expected[r].stdErr, 1, 1e-6) << r;
    EXPECT_EQ(cell(est, r, "DF"), 178);
  }
  // Both contrast rows use the one SUBJECT list (subjects 308 and 310).
  EXPECT_NEAR(cell(t["Contrasts"][0], 0, "FValue") / 207.0173594723101, 1, 1e-6);
  EXPECT_EQ(cell(t["Contrasts"][0], 0, "NumDF"), 2);

  // The Coef tables come before the table of their statement and are numbered in the BY group.
  std::vector<std::string> order;
  for (const auto& name : t[""])
    if (name == "Coef" || name == "Estimates" || name == "Contrasts") order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Coef", "Estimates", "Coef", "Contrasts"}));
  const auto& coef = t["Coef"][0];
  ASSERT_EQ(coef["rows"].size(), 2u + 36u);
  EXPECT_EQ(cell(coef, 0, "LMatrix"), 1);
  EXPECT_EQ(cell(t["Coef"][1], 0, "LMatrix"), 2);
  EXPECT_EQ(text(coef, 2, "Subject"), "Subject 308");
  EXPECT_EQ(text(coef, 3, "Effect"), "Days");
  const double row1[] = {1, 5, 1, 5, 0, 0};
  for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(cell(coef, r, "Row1"), row1[r]) << r;
  const auto& joint = t["Coef"][1];
  EXPECT_TRUE(hasColumn(joint, "Row2"));
  EXPECT_EQ(cell(joint, 6, "Row1"), 1);  // subject 310, intercept
  EXPECT_EQ(cell(joint, 7, "Row2"), 1);  // subject 310, days
  EXPECT_EQ(cell(joint, 5, "Row2"), 0);  // subject 309
}

// Per BY group: y on a quadratic in x evaluated at x = 3 (numpy least squares: 5.5561420996818685
// with SE 0.3326259200741209, and 5.140754109225881 with 0.2859421576037797), and the one-way
// model's requests: the intercept filled into a gives the mean of the three level means, the
// level-1 mean is that level's average with SE sqrt(s2 / 4), and a 1 -1 0, a 0 1 -1 is the
// one-way F test; a without the intercept is not estimable.
TEST_F(Requests, ConstructedEffectsFillInAndNonEstimableRowsPerGroup) {
  data("two", kTwo);
  const auto t = run("quorvel data=two; by g; effect p = poly(x / degree=2); model y = p;"
                     "estimate 'at 3' intercept 1 p 3 / e; run;"
                     "quorvel data=two; by g; class a; model y = a; estimate 'mean' intercept 1 / e;"
                     "estimate 'a1' a 1 0 0, 'a1 int' intercept 1 a 1 0 0 / cl;"
                     "contrast 'ne' a 1 0 0, a 1 -1 0; contrast 'ok' a 1 -1 0, a 0 1 -1 / e; run;"
                     "quorvel data=two; by g; class a; model y = a; estimate 'third' intercept 3 a 1 1 1 / divisor=3 e;"
                     "estimate 'tiny' intercept 1 a 1 1e-9 1e-7 / e; run;",
                     true, 1);  // the WARNING of the contrast that is not estimable
  ASSERT_EQ(t["Estimates"].size(), 6u);
  ASSERT_EQ(t["Coef"].size(), 10u);
  const double poly[][2] = {{5.5561420996818685, 0.3326259200741209}, {5.140754109225881, 0.2859421576037797}};
  const double oneWay[][5] = {{5.0906666666666665, 0.25867175861253905, 4.20575, 0.44803262840011, 3.357514599427255},
                              {4.847166666666666, 0.24390924048217727, 4.439, 0.42246319695066664, 0.9175452060670436}};
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const auto& at = t["Estimates"][g];
    EXPECT_NEAR(cell(at, 0, "Estimate"), poly[g][0], 1e-9);
    EXPECT_NEAR(cell(at, 0, "StdErr"), poly[g][1], 1e-9);
    // The value 3 evaluates the polynomial's columns: x = 3, x^2 = 9.
    const auto& coef = t["Coef"][g];
    EXPECT_EQ(cell(coef, 0, "LMatrix"), 1);
    EXPECT_EQ(text(coef, 0, "Effect"), "Intercept");  // named also without CLASS variables
    EXPECT_EQ(cell(coef, 1, "Row1"), 3);
    EXPECT_EQ(cell(coef, 2, "Row1"), 9);

    const auto& est = t["Estimates"][2 + g];
    EXPECT_NEAR(cell(est, 0, "Estimate"), oneWay[g][0], 1e-9);
    EXPECT_NEAR(cell(est, 0, "StdErr"), oneWay[g][1], 1e-9);
    for (const char* column : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"})
      EXPECT_TRUE(std::isnan(cell(est, 1, column))) << column;
    EXPECT_NEAR(cell(est, 2, "Estimate"), oneWay[g][2], 1e-9);
    EXPECT_NEAR(cell(est, 2, "StdErr"), oneWay[g][3], 1e-9);
    EXPECT_EQ(cell(est, 2, "Alpha"), 0.05);
    EXPECT_TRUE(std::isnan(cell(est, 0, "Alpha")));  // the statement without CL
    const auto& con = t["Contrasts"][g];
    for (const char* column : {"NumDF", "DenDF", "FValue", "ProbF"}) EXPECT_TRUE(std::isnan(cell(con, 0, column)));
    EXPECT_NEAR(cell(con, 1, "FValue"), oneWay[g][4], 1e-9);

    // The mean's Coef table shows the intercept spread over a; the contrast's is the second.
    const auto& mean = t["Coef"][2 + 2 * g];
    EXPECT_EQ(cell(mean, 0, "LMatrix"), 1);
    for (std::size_t r = 1; r <= 3; ++r) EXPECT_NEAR(cell(mean, r, "Row1"), 1.0 / 3, 1e-15);
    EXPECT_EQ(cell(t["Coef"][3 + 2 * g], 0, "LMatrix"), 2);

    // DIVISOR=3 divides the row the Coef table shows; coefficients below ZETA= show as 0.
    EXPECT_NEAR(cell(t["Estimates"][4 + g], 0, "Estimate"), oneWay[g][0], 1e-9);
    const auto& third = t["Coef"][6 + 2 * g];
    EXPECT_EQ(cell(third, 0, "Row1"), 1);
    EXPECT_NEAR(cell(third, 1, "Row1"), 1.0 / 3, 1e-15);
    const auto& tiny = t["Coef"][7 + 2 * g];
    EXPECT_EQ(cell(tiny, 2, "Row1"), 0);
    EXPECT_EQ(cell(tiny, 3, "Row1"), 1e-7);
  }
  EXPECT_NE(log().find("The CONTRAST ne is not estimable."), std::string::npos);
}

// A linear B-spline with the interior knot 3.5 at x = 4: the hat functions of 3.5 and of the largest
// x give (6 - 4) / 2.5 and (4 - 3.5) / 2.5 in group 1 (x from 1 to 6), 2.5 / 3 and 0.5 / 3 in
// group 2 (1.5 to 6.5); s*a is filled from s, a third to each level of a, and a from the
// intercept. The estimate is the mean over a of each level's own least-squares spline at x = 4
// (numpy: 5.678205555555553 and 5.092683333333333).
TEST_F(Requests, ASplineEvaluatedAtAValueAndFilledIntoItsInteraction) {
  data("two", kTwo);
  const auto t = run("quorvel data=two; by g; class a; effect s = spline(x / degree=1 knotmethod=list(3.5));"
                     "model y = a s a*s; estimate 's at 4' intercept 1 s 4 / e; run;",
                     true, 1);  // the WARNING of the effects not filled in
  const double basis[][2] = {{0.8, 0.2}, {2.5 / 3, 0.5 / 3}}, expected[] = {5.678205555555553, 5.092683333333333};
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    EXPECT_NEAR(cell(t["Estimates"][g], 0, "Estimate"), expected[g], 1e-9);
    const auto& coef = t["Coef"][g];
    EXPECT_NEAR(cell(coef, 1, "Row1"), 1.0 / 3, 1e-15);
    EXPECT_EQ(cell(coef, 4, "Row1"), 0);
    EXPECT_EQ(text(coef, 5, "s"), "2");  // the constructed effect's level column
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(cell(coef, 5 + k, "Row1"), basis[g][k], 1e-12);
      for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(cell(coef, 10 + 3 * k + a, "Row1"), basis[g][k] / 3, 1e-12);
    }
  }
}

// A degree-7 B-spline (knots every 2.5 from -17.5 to 27.5) at x = 8: the last of its eight
// non-zero basis values is 0.2^7 / 7! = 2.5396825396825397e-09. The estimate keeps it: the exact
// least-squares fit (Python fractions, Cox-de Boor recurrence) gives 4.317923974748239 with the
// whole row and 4.318364902061395 without that value. The Coef table shows a coefficient below
// ZETA= (1e-8) as 0, and shows this one with ZETA=1e-12.
TEST_F(Requests, ADegreeSevenSplineRowKeepsItsSmallestBasisValue) {
  std::string csv = "x,y\n";
  for (int i = 0; i <= 20; ++i) csv += std::to_string(i / 2.0) + "," + std::to_string((i * i) % 7 + i / 8.0) + "\n";
  data("sp", csv);
  auto step = [](const std::string& zeta) {
    return "quorvel data=sp; effect s = spline(x / degree=7); model y = s / noint" + zeta +
           "; estimate 'x=8' s 8 / e; run;";
  };
  const auto t = run(step("") + step(" zeta=1e-12"), true);
  const double smallest = 2.5396825396825397e-09;
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(cell(t["Estimates"][k], 0, "Estimate"), 4.317923974748239, 1e-9);
    const auto& coef = t["Coef"][k];
    ASSERT_EQ(coef["rows"].size(), 11u);
    EXPECT_NEAR(cell(coef, 3, "Row1"), 4.161015873015873e-05, 1e-15);
    if (k == 0) EXPECT_EQ(cell(coef, 10, "Row1"), 0);
    else EXPECT_NEAR(cell(coef, 10, "Row1"), smallest, 1e-20);
  }
}

// Labels are user text of any length: the cells and the Coef titles hold them whole.
TEST_F(Requests, LabelsOfAnyLengthAreKeptWhole) {
  data("two", kTwo);
  const std::string label(700, 'L');
  const auto t = run("quorvel data=two; by g; class a; model y = a; estimate '" + label + "' intercept 1 / e;"
                     "contrast '" + label + "' a 1 -1 0 / e; run;",
                     true);
  EXPECT_EQ(text(t["Estimates"][1], 0, "Label"), label);
  EXPECT_EQ(text(t["Contrasts"][1], 0, "Label"), label);
  EXPECT_NE(t["Coef"][3]["title"].get<std::string>().find(label), std::string::npos);
}

// A CONTRAST that names an effect without values has an empty row: no test, never a read of the
// values it does not have.
TEST_F(Requests, AContrastOfAnEffectWithoutValuesHasNoTest) {
  data("two", kTwo);
  const auto t = run("quorvel data=two; by g; class a; model y = a; contrast 'empty' a; contrast 'a' a 1 -1 0;",
                     true);
  const auto& c = t["Contrasts"][0];
  EXPECT_TRUE(std::isnan(cell(c, 0, "NumDF")));
  EXPECT_TRUE(std::isnan(cell(c, 0, "FValue")));
  EXPECT_EQ(cell(c, 1, "NumDF"), 1);
}

// TEST / E prints the Type 3 rows over the fixed columns; the tables of a BY group count on. The
// Tests and Contrasts tables label their DF columns alike.
TEST_F(Requests, TheTypeThreeRowsOfATestStatement) {
  data("two", kTwo);
  const auto t = run("quorvel data=two; by g; class a; model y = a; test a / e; estimate 'm' intercept 1 / e;"
                     "contrast 'c' a 1 -1 0; run;",
                     true);
  for (const char* name : {"NumDF", "DenDF"})
    EXPECT_EQ(t["Tests3"][0]["columns"][column(t["Tests3"][0], name)]["label"],
              t["Contrasts"][0]["columns"][column(t["Contrasts"][0], name)]["label"]);
  ASSERT_EQ(t["Coef"].size(), 4u);
  const auto& rows = t["Coef"][0];
  EXPECT_EQ(rows["title"], "Type III Coefficients for a");
  EXPECT_FALSE(hasColumn(rows, "Subject"));
  // Two rows of contrasts among the levels of a: nothing on the intercept, a-coefficients summing to 0.
  EXPECT_FALSE(hasColumn(rows, "Row3"));
  for (const char* row : {"Row1", "Row2"}) {
    EXPECT_EQ(cell(rows, 0, row), 0);
    EXPECT_NEAR(cell(rows, 1, row) + cell(rows, 2, row) + cell(rows, 3, row), 0, 1e-12);
  }
  EXPECT_EQ(cell(t["Coef"][1], 0, "LMatrix"), 2);
  EXPECT_EQ(cell(t["Coef"][2], 0, "LMatrix"), 1);
}

// A SUBJECT= effect of a continuous variable numbers its subjects; LOGNOTE tells each phase.
TEST_F(Requests, ContinuousSubjectsAreNumberedAndLognoteTellsThePhases) {
  // p numbers the rows two by two: each pair of observations is a subject. (Every observation a
  // subject of its own would leave the random intercept indistinguishable from the residual: a
  // fit the data do not identify, with no estimates.)
  std::string pairs;
  std::istringstream rows(kTwo);
  int row = -1;
  for (std::string line; std::getline(rows, line); ++row) pairs += line + "," + (row < 0 ? "p" : std::to_string(row / 2 + 1)) + "\n";
  data("two", pairs);
  const auto t = run("quorvel data=two lognote; by g; class a; model y = a; random intercept / subject=p;"
                     "estimate 'r' intercept 1 | intercept 1 / subject 0 1 e; contrast 'c' a 1 -1 0; run;",
                     true);
  const auto& coef = t["Coef"][0];
  EXPECT_EQ(text(coef, 4, "Subject"), "      1");  // right-aligned in the subject width
  EXPECT_EQ(text(coef, 5, "Subject"), "      2");
  EXPECT_EQ(cell(coef, 4, "Row1"), 0);
  EXPECT_EQ(cell(coef, 5, "Row1"), 1);
  for (const char* note : {"Checking the estimability of the ESTIMATE requests.",
                           "Checking the estimability of the CONTRAST requests.", "Computing the estimates.",
                           "Computing the contrasts."})
    EXPECT_NE(log().find(note), std::string::npos) << note;
}

}  // namespace
