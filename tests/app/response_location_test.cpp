// Fits that hold at any location and scale of the response, and continuous columns with a large
// mean, through the program against R (lme4, nlme, lm) and hand computations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class ResponseLocation : public test::ProgramRun {
 protected:
  // The sleep study with its response at a * y + b (the doubles that arithmetic gives, written
  // so that they read back unchanged), days 2000 + Days beside it, Days as a CLASS copy and a
  // weight 1 + Days mod 3.
  void sleepstudy(const std::string& name, double scale, double shift) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
    std::string line, csv = "reaction,days,subject,late,dayc,w\n";
    std::getline(in, line);
    char row[160];
    while (std::getline(in, line)) {
      double y = 0;
      int days = 0, subject = 0;
      if (std::sscanf(line.c_str(), "%lf,%d,%d", &y, &days, &subject) != 3) continue;
      std::snprintf(row, sizeof row, "%.17g,%d,%d,%d,%d,%d\n", y * scale + shift, days, subject, 2000 + days, days,
                    1 + days % 3);
      csv += row;
    }
    data(name, csv);
  }
  // The 40 points of y = a + x + d(x) at x = 0..39, d alternating -h (even x) and +h (odd x).
  void line(const std::string& name, double a, double h, double slope = 1.0) {
    std::string csv = "x,y\n";
    char row[64];
    for (int x = 0; x < 40; ++x) {
      std::snprintf(row, sizeof row, "%d,%.17g\n", x, a + slope * x + (x % 2 ? h : -h));
      csv += row;
    }
    data(name, csv);
  }
  // The numeric columns of an output data set of the test's library, by name.
  std::vector<std::vector<double>> columns(const std::string& name, const std::vector<std::string>& wanted) const {
    std::ifstream in(dir_ / (name + ".csv"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::stringstream h(line);
    for (std::string f; std::getline(h, f, ',');) header.push_back(f);
    std::vector<std::vector<double>> out(wanted.size());
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
      for (std::size_t w = 0; w < wanted.size(); ++w)
        for (std::size_t c = 0; c < header.size() && c < fields.size(); ++c)
          if (header[c] == wanted[w]) out[w].push_back(fields[c].empty() ? NAN : std::stod(fields[c]));
    }
    return out;
  }
};

constexpr const char* kTight = " nloptions absgconv=1e-9 gconv=1e-15;";

// The sleep study at shifts of 1e4 to 1e8 and scales of 1e-6 and 1e6 of its response. A shift
// costs the fit no digits: each -2 Res Log Likelihood is R's for the data as the shift rounds
// them (lme4 on (y + b) - b; nlme's gls for the AR(1) residuals). Under a scale a the likelihood
// moves by exactly 2 (n - p) log a (n - p = 178) from lme4's 1743.628271958491, the variances by
// a^2 and the fixed effects by a. Before, +1e6 gave 1743.628326 and +1e8 stopped without
// estimates.
TEST_F(ResponseLocation, SleepStudyAtAnyLocationAndScaleOfTheResponse) {
  const std::string un = "class subject; model reaction = days / solution; random intercept days / subject=subject type=un;";
  const double base = 1743.628271958491;
  const struct Case {
    std::string statements;
    double scale, shift, m2;
    std::string options = "";
  } cases[] = {
      {un, 1, 1e4, 1743.628271958490},
      {un, 1, 1e6, 1743.628271958469},
      {un, 1, 1e8, 1743.628271954205},
      {un, 1e-6, 0, base + 356 * std::log(1e-6)},
      {un, 1e6, 0, base + 356 * std::log(1e6)},
      // The weights, the R side, and under NOINT the columns of a CLASS effect carry the shift.
      {"class subject; weight w; model reaction = days; random intercept days / subject=subject type=un;", 1, 1e8,
       1733.543546458645},
      {"class subject dayc; model reaction = days; repeated dayc / subject=subject type=ar(1);", 1, 1e8,
       1739.206018514572},
      {"class subject; model reaction = subject days / noint; random days / subject=subject;", 1, 1e8,
       1578.384477936478},
      {"class subject; model reaction = subject / noint;", 1, 1e8, 1729.162153777252},
      // The CLASS effect carries the shift wherever it stands (nlme's gls for the fixed model).
      {"class subject; model reaction = days subject / noint; random days / subject=subject;", 1, 1e8,
       1578.384477936478},
      {"class subject; model reaction = days subject / noint;", 1, 1e8, 1611.300722101226},
      // The residual variance as a parameter, and EM-REML.
      {"class subject; model reaction = days; random intercept days / subject=subject type=un;", 1, 1e8,
       1743.628271954205, " noprofile"},
      {"class subject; model reaction = days; random intercept days / subject=subject;", 1, 1e8, 1743.669293577051,
       " method=emreml(xconv=1e-13 maxiter=100000)"},
      {"class subject dayc; model reaction = days; repeated dayc / subject=subject type=ar(1);", 1, 1e8,
       1739.206018514572, " noprofile"},
  };
  // lme4's estimates at the sleep study as read: G by rows of its lower triangle, the residual.
  const double cov[] = {612.0899372575384, 9.60433415982347, 35.07166044316824, 654.9410272028431};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.statements + " scale " + std::to_string(c.scale) + " shift " + std::to_string(c.shift));
    sleepstudy("s", c.scale, c.shift);
    const auto t = run("quorvel data=s" + c.options + "; " + c.statements + kTight, true);
    if (t.contains("ConvergenceStatus")) {
      ASSERT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    }
    EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), c.m2, 1e-8 * std::max(1.0, std::fabs(c.m2) / 1e3));
    if (c.statements != un) continue;
    const auto& g = t["CovParms"][0];
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(cell(g, k, "Estimate") / (cov[k] * c.scale * c.scale), 1, 1e-6) << k;
    const auto& fixed = t["ParameterEstimates"][0];
    EXPECT_NEAR(cell(fixed, 0, "Estimate") - c.shift, 251.4051048484842 * c.scale, 1e-7 * c.scale * 251.4);
    EXPECT_NEAR(cell(fixed, 1, "Estimate") / (10.46728595959564 * c.scale), 1, 1e-7);
  }
}

// Penicillin's crossed plates and samples with 1e7 added to the diameters, which stay exact:
// lme4's fit of the diameters themselves (330.860588991086) to 1e-8. lme4 itself, given the
// shifted diameters, ends 1.2e-8 away.
TEST_F(ResponseLocation, CrossedDesignShiftedBy1e7) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Penicillin.csv");
  std::string line, csv = "diameter,plate,sample\n";
  std::getline(in, line);
  while (std::getline(in, line)) csv += std::to_string(10000000 + std::stoi(line.substr(0, line.find(',')))) +
                                       line.substr(line.find(',')) + "\n";
  data("pen", csv);
  const auto t = run(std::string("quorvel data=pen; class plate sample; model diameter = / solution; random plate sample;") +
                         kTight,
                     true);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 330.860588991086, 1e-8);
  const double variances[] = {0.7169082126636126, 3.7309178532555145, 0.3024154590024474};
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(cell(t["CovParms"][0], k, "Estimate") / variances[k], 1, 1e-6) << k;
  EXPECT_NEAR(cell(t["ParameterEstimates"][0], 0, "Estimate") - 1e7, 22.972222222223497, 1e-7);
}

// A line judged against its own spread, never against the size of its values. 1e6 + x +- 0.1 at
// x = 0..39: sigma^2 = (sum d^2 - (sum (x - 19.5) d)^2 / 5330) / 38 with d the rounded offsets,
// 0.010506566599235078 computed exactly from the doubles as read (R's lm: 0.0105065665962), and
// -2 l_R = 38 (log 2 pi + 1 + log sigma^2) + log(40 * 5330); it was declared a perfect fit. The
// exact lines y = 2 + 3x and 1e8 + 3x remain perfect fits: sigma^2 0 and no likelihood.
TEST_F(ResponseLocation, ALineWithALargeMean) {
  line("near", 1e6, 0.1);
  const auto t = run("quorvel data=near; model y = x;", true);
  const double s2 = 0.010506566599235078;
  EXPECT_NEAR(cell(t["CovParms"][0], 0, "Estimate") / s2, 1, 1e-9);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 38 * (std::log(2 * std::numbers::pi) + 1 + std::log(s2)) + std::log(40 * 5330.0),
              1e-8);
  EXPECT_NEAR(cell(t["OverallANOVA"][0], 1, "SS") / (38 * s2), 1, 1e-9);
  for (const double a : {2.0, 1e8}) {
    SCOPED_TRACE(a);
    line("exact", a, 0, 3);
    const auto e = run("quorvel data=exact; model y = x;", true, 1);
    EXPECT_EQ(cell(e["CovParms"][0], 0, "Estimate"), 0);
    EXPECT_TRUE(e["FitStatistics"][0]["rows"][0][column(e["FitStatistics"][0], "Value")].is_null());
  }
}

// The OUTPUT residuals of 1e8 + x +- 0.25 (exact doubles) by hand: e = d - b (x - 19.5) with
// b = 5 / 5330, sigma^2 = (40 / 16 - 25 / 5330) / 38 and leverage h = 1/40 + (x - 19.5)^2 / 5330.
// Taken about the shift they hold to the rounding of e; a prediction near 1e8 alone is rounded
// to 1.5e-8.
TEST_F(ResponseLocation, OutputResidualsOfALargeMeanByHand) {
  line("q", 1e8, 0.25);
  run("quorvel data=q; model y = x; output out=o resid student pearson;", true);
  const auto c = columns("o", {"x", "Resid", "Student", "Pearson"});
  for (const auto& column : c) ASSERT_EQ(column.size(), 40u);
  const double b = 5 / 5330.0, s2 = (40 / 16.0 - 25 / 5330.0) / 38;
  for (std::size_t i = 0; i < 40; ++i) {
    const double x = c[0][i], e = (i % 2 ? 0.25 : -0.25) - b * (x - 19.5), h = 1 / 40.0 + (x - 19.5) * (x - 19.5) / 5330;
    EXPECT_NEAR(c[1][i], e, 1e-13) << x;
    EXPECT_NEAR(c[2][i], e / std::sqrt(s2 * (1 - h)), 1e-11) << x;
    EXPECT_NEAR(c[3][i], e / std::sqrt(s2), 1e-11) << x;
  }
}

// The shift goes back through the solution for a constant response, whichever columns the
// factor keeps: with x constant within the levels of a, `x a / noint` drops a's last column
// (it depends on x and the others), and the constant is carried by x and a's first columns. The
// model spans the cell means, so each prediction is its level's mean of y (by hand), at +1e8 too.
TEST_F(ResponseLocation, TheShiftGoesBackWhicheverColumnsTheFactorKeeps) {
  std::string csv = "y,x,a\n";
  const double y[] = {3.5, 4.25, 5.75, 10, 11.5, 12, 20.25, 21, 23.5};
  double means[3] = {};
  char row[80];
  for (int i = 0; i < 9; ++i) {
    means[i / 3] += y[i] / 3;
    std::snprintf(row, sizeof row, "%.17g,%d,a%d\n", y[i] + 1e8, 2 + 3 * (i / 3), i / 3);
    csv += row;
  }
  data("c", csv);
  const auto t = run("quorvel data=c; class a; model y = x a / noint solution; output out=o pred resid;", true);
  const auto c = columns("o", {"Pred", "Resid"});
  ASSERT_EQ(c[0].size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(c[0][i], 1e8 + means[i / 3], 3e-8) << i;
    EXPECT_NEAR(c[1][i], y[i] - means[i / 3], 1e-9) << i;
  }
  // a's last column is dropped: its estimate is 0, and x carries 1e8 / 8 of the shift.
  const auto& fixed = t["ParameterEstimates"][0];
  EXPECT_EQ(cell(fixed, 3, "Estimate"), 0.0);
  EXPECT_NEAR(cell(fixed, 0, "Estimate"), (means[2] + 1e8) / 8, 1e-6);
}

// Continuous columns with a large mean: late = 2000 + days. As a fixed column beside the random
// intercept and slope in days it reparameterizes the sleep study fit, which keeps lme4's
// -2 l_R; the intercept becomes 251.405104848484 - 2000 * 10.4672859595956. X'X is
// conditioned about (2000 / 2.9)^2 worse than with days, so the estimates keep about nine
// digits (lme4 gets -20683.1668240 against -20683.1668143). Fixed effects alone: R's lm. The
// SIMPLE standard deviation of 1e8 + days is that of days, sqrt(18 * 82.5 / 179).
TEST_F(ResponseLocation, ContinuousColumnsWithALargeMean) {
  sleepstudy("s", 1, 0);
  const auto t = run(std::string("quorvel data=s; class subject; model reaction = late / solution;"
                                 " random intercept days / subject=subject type=un;") +
                         kTight + " run; quorvel data=s; model reaction = late / solution; run;",
                     true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 1743.628271958491, 1e-8);
  const double slope = 10.46728595959564, intercept = 251.4051048484842 - 2000 * slope;
  EXPECT_NEAR(cell(t["ParameterEstimates"][0], 0, "Estimate") / intercept, 1, 1e-8);
  EXPECT_NEAR(cell(t["ParameterEstimates"][0], 1, "Estimate") / slope, 1, 1e-8);
  EXPECT_NEAR(cell(t["CovParms"][1], 0, "Estimate") / 2276.69448023, 1, 1e-10);
  EXPECT_NEAR(cell(t["FitStatistics"][1], 0, "Value"), 1893.663663472109, 1e-8);
  EXPECT_NEAR(cell(t["ParameterEstimates"][1], 0, "Estimate") / -20683.166814343884, 1, 1e-9);

  std::string csv = "y,x\n";
  for (int k = 0; k < 180; ++k) csv += std::to_string(k % 7) + "," + std::to_string(100000000 + k % 10) + "\n";
  data("big", csv);
  const auto simple = run("quorvel data=big simple; model y = x;", true);
  const auto& stats = simple["SimpleStatistics"][0];
  EXPECT_NEAR(cell(stats, 1, "StdDev"), std::sqrt(18 * 82.5 / 179), 1e-12);
  EXPECT_EQ(cell(stats, 1, "Mean"), 100000004.5);
}

}  // namespace
