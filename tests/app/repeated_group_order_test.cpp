// REPEATED with GROUP= levels that vary within a subject: each row joins the R block of its own
// GROUP= level at its own REPEATED position, whatever the order of the subject's rows in the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

// 10 subjects s at times t = 1..4, grp 1 at t = 1, 3 and grp 2 at t = 2, 4, in time order
// (drawn in R: subject intercept SD 1, residual SD 1 in grp 1 and 0.4 in grp 2, y rounded).
constexpr const char* kRows[] = {
    "1,1,1,6.58",   "1,2,2,7.76",   "1,3,1,9.83",   "1,4,2,8.3",    "2,1,1,10.63", "2,2,2,9.55",   "2,3,1,11.13",
    "2,4,2,10.16",  "3,1,1,8.9",    "3,2,2,10.13",  "3,3,1,10.9",   "3,4,2,9.89",  "4,1,1,7.62",   "4,2,2,8.14",
    "4,3,1,7.65",   "4,4,2,7.49",   "5,1,1,11.3",   "5,2,2,10.92",  "5,3,1,10.6",   "5,4,2,10.69",  "6,1,1,9.33",
    "6,2,2,9.62",   "6,3,1,8.85",   "6,4,2,10.24",  "7,1,1,11.41",  "7,2,2,9.94",  "7,3,1,12.66",  "7,4,2,10.17",
    "8,1,1,10.07",  "8,2,2,10.33",  "8,3,1,11.27",  "8,4,2,10.79",  "9,1,1,7.57",  "9,2,2,8.36",   "9,3,1,6.87",
    "9,4,2,7.84",   "10,1,1,11.68", "10,2,2,11.37", "10,3,1,11.39", "10,4,2,11.33"};
constexpr int kSubjects = 10, kTimes = 4;

// Orders of each subject's rows: the subjects stay adjacent, their rows move.
struct RowOrder {
  const char* name;
  std::array<int, kTimes> of(int subject) const {
    if (rotate) return {subject % 4, (subject + 1) % 4, (subject + 2) % 4, (subject + 3) % 4};
    return order;
  }
  std::array<int, kTimes> order;
  bool rotate = false;
};
const std::vector<RowOrder> kOrders = {
    {"levels interleaved", {0, 1, 2, 3}},
    {"level 1 first", {0, 2, 1, 3}},
    {"level 2 first, times reversed", {3, 2, 1, 0}},
    {"rotated by subject", {}, true},
};

class RepeatedGroupOrder : public test::ProgramRun {
 protected:
  void write(const RowOrder& o) {
    std::ostringstream csv;
    csv << "s,t,grp,y\n";
    for (int s = 0; s < kSubjects; ++s)
      for (const int k : o.of(s)) csv << kRows[s * kTimes + k] << '\n';
    data("rg", csv.str());
  }
  nlohmann::json fit(const std::string& statements, int status = 0) {
    return run("quorvel data=rg; class s t grp; model y = ; random intercept / subject=s; " + statements + " run;", true,
               status);
  }
};

// -2 l_R at the held values, by dense algebra in R: (n - 1) log 2 pi + log|V| + log|X'V^-1 X| +
// r'V^-1 r, with V = 0.5 ZZ' + R and R(i, j) = R_g(t_i, t_j) for rows i, j of one subject and one
// level g, 0 otherwise.
TEST_F(RepeatedGroupOrder, HeldValuesGiveTheCriterionInEveryRowOrder) {
  struct Case {
    const char* statements;
    double m2LogLike;
  };
  const std::vector<Case> cases = {
      // R_1 = I, R_2 = 0.25 I.
      {"repeated t / subject=s group=grp; parms (0.5) (1) (0.25) / noiter;", 114.3640864433},
      // R_g(i, j) = v rho^|i - j|: v = 1, rho = 0.4 and v = 0.25, rho = -0.3.
      {"repeated t / subject=s group=grp type=ar(1); parms (0.5) (1) (0.4) (0.25) (-0.3) / noiter;", 113.5328220919},
      // Two unstructured blocks, their lower triangles by rows.
      {"repeated t / subject=s group=grp type=un; parms (0.5) (2) (0.5) (1.5) (0.3) (0.4) (1.8) (0.2) (0.1) (0.6) (1.2)"
       " (0.3) (0.05) (0.2) (0.02) (0.04) (0.25) (0.01) (0.03) (-0.05) (0.15) / noiter;",
       113.8448106282},
  };
  for (const RowOrder& o : kOrders) {
    write(o);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(o.name) + ": " + c.statements);
      const auto t = fit(c.statements);
      ASSERT_TRUE(t.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(t), c.m2LogLike, 1e-7);
    }
  }
}

// The estimate in every order is nlme's lme(y ~ 1, random = ~1 | s, weights = varIdent(form =
// ~1 | grp), method = "REML"): -2 l_R 104.1234880476, variances 1.55046800 (intercept),
// 1.09297500 (grp 1) and 0.10344338 (grp 2).
TEST_F(RepeatedGroupOrder, TheFitIsTheSameInEveryRowOrder) {
  for (const RowOrder& o : kOrders) {
    SCOPED_TRACE(o.name);
    write(o);
    const auto t = fit("repeated t / subject=s group=grp;");
    ASSERT_TRUE(t.contains("ConvergenceStatus") && t.contains("CovParms") && t.contains("FitStatistics")) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(m2LogLike(t), 104.1234880476, 1e-6);
    const auto& parms = t["CovParms"][0];
    const double nlme[] = {1.55046800, 1.09297500, 0.10344338};
    ASSERT_EQ(parms["rows"].size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(cell(parms, r, "Estimate"), nlme[r], 2e-4 * nlme[r]) << r;
  }
}

// AR(1) counts lags by the positions of the REPEATED effect's levels. A NOTE says where those part
// from what the levels hold: text visits v1 ... v12 sort v1, v10, v11, v12, v2 (names the effect,
// v10 and v2, ORDER=), and numeric times with time 3 absent from every subject make 2 and 4
// neighbours (names them and the gap of 1). Levels in the order of their numbers, evenly spaced,
// and structures that count no lag, get none; the positions, and so the fit, stay as they are.
TEST_F(RepeatedGroupOrder, PositionsThatPartFromTheLevelsNumbersAreNoted) {
  std::string visits = "y,s,v,t\n", gap = visits;
  for (int s = 1; s <= 8; ++s)
    for (int t = 1; t <= 12; ++t) {
      const std::string row = std::to_string((s * 7 + t * 3) % 11 + 0.1 * t) + "," + std::to_string(s) + ",v" +
                              std::to_string(t) + "," + std::to_string(t) + "\n";
      visits += row;
      if (t != 3) gap += row;
    }
  data("visits", visits);
  data("gap", gap);
  const std::string model = "; class s v t; model y = ; repeated ";
  struct Case {
    std::string program;
    int number;  // 0: no NOTE
    std::vector<qrv::MsgArg> inserts;
  } cases[] = {
      {"quorvel data=visits" + model + "v / subject=s type=ar(1); run;", 1754, {"v", "v10", "v2", "FORMATTED"}},
      {"quorvel data=gap" + model + "t / subject=s type=ar(1); run;", 1755, {"t", "2", "4", 1.0, "FORMATTED"}},
      {"quorvel data=visits order=data" + model + "v / subject=s type=ar(1); run;", 0, {}},
      {"quorvel data=visits" + model + "t / subject=s type=ar(1); run;", 0, {}},
      {"quorvel data=gap" + model + "t / subject=s type=vc; run;", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    run(c.program, true, 0);
    if (c.number != 0) {
      EXPECT_TRUE(logged(856, c.number, c.inserts)) << log();
    }
    EXPECT_EQ(logged(856, 1754, {}, true) || logged(856, 1755, {}, true), c.number != 0) << log();
  }
  // v1, v10, v11, v12, v2, ... are the positions the fit takes, NOTE or not: the same fit as the
  // numbers in that order.
  std::string renamed = "y,s,t\n";
  {
    std::istringstream in(visits);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> sorted = {"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"};
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
      const auto at = std::find(sorted.begin(), sorted.end(), f[3]) - sorted.begin();
      renamed += f[0] + "," + f[1] + "," + std::to_string(at + 1) + "\n";
    }
  }
  data("renamed", renamed);
  const auto text = run("quorvel data=visits" + model + "v / subject=s type=ar(1); run;", true, 0);
  const auto numbers = run("quorvel data=renamed; class s t; model y = ; repeated t / subject=s type=ar(1); run;", true, 0);
  EXPECT_NEAR(m2LogLike(text), m2LogLike(numbers), 1e-9 * std::fabs(m2LogLike(numbers)));
}

// Text levels that sort otherwise than they come within the subjects (month names, short or
// long; pre, post, follow; baseline, post, followup): AR(1) counts lags in the sorted order, and a
// NOTE names the effect, the first levels by position, two levels a subject takes the other way
// round, and the order. Subjects that give the levels no one order (pre, post in one subject,
// post, pre in another), levels in the order they come, ORDER=DATA, TYPE=UN and text numbers
// (their own NOTE) get none.
TEST_F(RepeatedGroupOrder, TextLevelsSortedApartFromTheSubjectsOrderAreNoted) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* phases[] = {"pre", "post", "follow"};
  const char* quarters[] = {"January", "April", "July", "October"};
  const char* words[] = {"baseline", "post", "followup"};
  std::string monthly = "y,s,mon\n", timed = "y,s,phase\n", mixed = timed, visits = "y,s,v\n";
  std::string quarterly = "y,s,month\n", worded = "y,s,visit\n";
  for (int s = 1; s <= 8; ++s) {
    for (int m = 0; m < 12; ++m) {
      const std::string y = std::to_string((s * 7 + m * 3) % 11 + 0.1 * m) + "," + std::to_string(s) + ",";
      monthly += y + months[m] + "\n";
      visits += y + "v" + std::to_string(m + 1) + "\n";
    }
    for (int k = 0; k < 3; ++k) {
      const std::string y = std::to_string((s * 5 + k * 7) % 9 + 0.3 * k) + "," + std::to_string(s) + ",";
      timed += y + phases[k] + "\n";
      // Every other subject takes pre and post the other way round.
      mixed += y + phases[s % 2 == 0 && k < 2 ? 1 - k : k] + "\n";
      worded += y + words[k] + "\n";
    }
    for (int q = 0; q < 4; ++q)
      quarterly += std::to_string((s * 3 + q * 5) % 7 + 0.2 * q) + "," + std::to_string(s) + "," + quarters[q] + "\n";
  }
  data("monthly", monthly);
  data("timed", timed);
  data("mixed", mixed);
  data("visits", visits);
  data("quarterly", quarterly);
  data("worded", worded);
  struct Case {
    std::string program;
    std::vector<qrv::MsgArg> inserts;  // empty: no NOTE
  } cases[] = {
      {"quorvel data=monthly; class s mon; model y = ; repeated mon / subject=s type=ar(1); run;",
       {"mon", "Apr, Aug, Dec", "Jan", "Feb", "FORMATTED"}},
      {"quorvel data=timed; class s phase; model y = ; repeated phase / subject=s type=ar(1); run;",
       {"phase", "follow, post, pre", "pre", "post", "FORMATTED"}},
      {"quorvel data=quarterly; class s month; model y = ; repeated month / subject=s type=ar(1); run;",
       {"month", "April, January, July", "January", "April", "FORMATTED"}},
      {"quorvel data=worded; class s visit; model y = ; repeated visit / subject=s type=ar(1); run;",
       {"visit", "baseline, followup, post", "post", "followup", "FORMATTED"}},
      {"quorvel data=worded order=data; class s visit; model y = ; repeated visit / subject=s type=ar(1); run;", {}},
      {"quorvel data=mixed; class s phase; model y = ; repeated phase / subject=s type=ar(1); run;", {}},
      {"quorvel data=monthly order=data; class s mon; model y = ; repeated mon / subject=s type=ar(1); run;", {}},
      {"quorvel data=timed; class s phase; model y = ; repeated phase / subject=s type=un; run;", {}},
      {"quorvel data=visits; class s v; model y = ; repeated v / subject=s type=ar(1); run;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    run(c.program, true, -1);
    if (!c.inserts.empty()) {
      EXPECT_TRUE(logged(856, 1770, c.inserts)) << log();
    } else {
      EXPECT_FALSE(logged(856, 1770, {}, true)) << log();
    }
  }
}

// R's AirPassengers, log(passengers) by month within the year, under AR(1). The months sorted as
// text make Apr, Aug, Dec, ... the positions: the NOTE says so, and the fit is that of those lags
// (nlme's gls(lpassengers ~ mon, correlation = corAR1(form = ~ k | year), REML) with k the month's
// place in the text order: -321.3910176712). ORDER=DATA takes the months as the data give them:
// nlme with k the month's number, -395.7505979624 (phi 0.99582).
TEST_F(RepeatedGroupOrder, MonthNamesInOrderOfTheDataGiveTheLagsOfTime) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/r-exports/airpassengers.csv");
  data("air", std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string model = "; class year mon; model lpassengers = mon; repeated mon / subject=year type=ar(1); run;";
  const auto sorted = run("quorvel data=air" + model, true);
  EXPECT_TRUE(logged(856, 1770, {"mon", "Apr, Aug, Dec", "Jan", "Feb", "FORMATTED"})) << log();
  EXPECT_NEAR(m2LogLike(sorted), -321.3910176712, 1e-6);
  const auto inData = run("quorvel data=air order=data" + model, true);
  EXPECT_FALSE(logged(856, 1770, {}, true)) << log();
  EXPECT_NEAR(m2LogLike(inData), -395.7505979624, 1e-6);
}

}  // namespace
