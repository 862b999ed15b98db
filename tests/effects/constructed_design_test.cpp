// Designs with constructed effects levelized for a BY group: columns, design rows, column names
// the lag designs and the detail tables, over small data sets whose rows are worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/constructed.h"
#include "host/output/output_service.h"
#include "host/step.h"
#include "levelize/coding.h"
#include "levelize/levelize.h"
#include "platform/datasets.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/table_output.h"
#include "tests/effects/effect_fixture.h"

namespace qrv::efttest {
namespace {

struct Levelized {
  int rc = -1;
  int nColumns = 0;
  bool hasLag = false;
  std::vector<std::uint32_t> status;
  std::vector<std::vector<double>> rows;
  std::vector<std::vector<std::string>> names;  // column level names per constructed effect
  std::vector<double> crossProducts;  // zlevscp's packed [z y]'[z y] over the usable observations
};

class ConstructedDesign : public EffectSteps {
 protected:
  // Runs the statements, levelizes the fixed design for the data set's one group, and reads every
  // observation's status and design row.
  Levelized levelize(std::string_view program, const std::function<void(QrvContext&)>& after = {}) {
    Levelized out;
    const int code = StatementPass::run(program, {}, [&](QrvContext& c) {
      LevContext* d = c.levRun.design;
      DataSet* ds = c.dataSet;
      ASSERT_TRUE(d && ds);
      ASSERT_TRUE(xbynext(ds));
      auto* run = poolRecord<LevRunContext>(stepPool());
      run->data = poolRecord<LevDataRec>(stepPool());
      run->data->dataSet = ds;
      run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      run->design = d;
      run->nResponse = 1;
      run->responses = poolArray<ClassVarRec>(stepPool(), 1);
      std::int32_t number = 0;
      ASSERT_EQ(xvfind(ds, "y", 1, &number, 0), 0);
      xvname(ds, number, &run->responses[0].var);
      xytexit([run] { zlevtrm(run, -1); });
      out.rc = zlevrgi(run);
      out.hasLag = d->hasLag != 0;
      if (out.rc != kLevOk) return;
      out.nColumns = d->nColumns;
      zlevEftVarLevNames(run, 0, nullptr);  // as the data pass names them
      for (int k = 0; k < d->nEft; ++k) {
        std::vector<std::string> n;
        for (int j = 0; j < d->efts[k].nColumns && d->efts[k].levelNameLens; ++j)
          n.emplace_back(d->efts[k].levelNames[j] ? d->efts[k].levelNames[j] : "",
                         static_cast<std::size_t>(d->efts[k].levelNameLens[j]));
        out.names.push_back(n);
      }
      std::vector<double> y(1), row(static_cast<std::size_t>(d->nColumns));
      const std::size_t order = static_cast<std::size_t>(d->nColumns) + 1;
      out.crossProducts.assign(order * (order + 1) / 2, 0.0);
      run->access.getInit(run);
      while (run->access.getNext(run)) {
        out.status.push_back(zlevrgd(run, y.data(), nullptr, nullptr));
        zlevrgx(run, nullptr, nullptr, row.data());
        out.rows.push_back(row);
        if (out.status.back() == 0) zlevscp(run, out.crossProducts.data(), 1, y.data(), 1.0);
      }
      if (after) after(c);
    });
    // A design that fails has said so in the log, which raises the step's code.
    EXPECT_EQ(code, out.rc == kLevOk ? 0 : kLoggedTroubleCode) << ::testing::PrintToString(messages());
    return out;
  }

  static void expectRows(const Levelized& got, const std::vector<std::vector<double>>& want) {
    ASSERT_EQ(got.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got.rows[i].size(), want[i].size()) << "row " << i;
      for (std::size_t j = 0; j < want[i].size(); ++j) {
        if (isMissing(want[i][j])) EXPECT_TRUE(isMissing(got.rows[i][j])) << "row " << i << " column " << j;
        else EXPECT_NEAR(got.rows[i][j], want[i][j], 1e-12) << "row " << i << " column " << j;
      }
    }
  }
};

// d.csv: (a, b, c, x) = (1, 1, p, 0.5), (2, 1, q, 1.5), (1, 2, p, 2.5).
TEST_F(ConstructedDesign, MultimemberAndCollectionRows) {
  struct Case {
    const char* options;
    std::vector<std::vector<double>> rows;  // Intercept | mm "1" "2" | co x c:p c:q
  };
  const std::vector<Case> cases = {
      // Both members at level 1 put 2 into the shared column.
      {"", {{1, 2, 0, 0.5, 1, 0}, {1, 1, 1, 1.5, 0, 1}, {1, 1, 1, 2.5, 1, 0}}},
      {" / stdize", {{1, 1, 0, 0.5, 1, 0}, {1, 0.5, 0.5, 1.5, 0, 1}, {1, 0.5, 0.5, 2.5, 1, 0}}},
      // Weights w = 1, 2, 1 and z = 2, 3, 1 for members a and b.
      {" / weight=(w z)", {{1, 3, 0, 0.5, 1, 0}, {1, 3, 2, 1.5, 0, 1}, {1, 1, 1, 2.5, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Levelized got = levelize(std::string("quorvel data=d; class a b c; effect mm = mm(a b") + c.options +
                                   "); effect co = collection(x c); model y = mm co;");
    ASSERT_EQ(got.rc, kLevOk);
    EXPECT_EQ(got.nColumns, 6);
    EXPECT_EQ(got.names, (std::vector<std::vector<std::string>>{{"1", "2"}, {"x", "c:p", "c:q"}}));
    expectRows(got, c.rows);
  }
}

// Effects crossed with constructed parts hold several columns per row: the cross products add the
// whole row, the same as the sum of the rows' outer products.
TEST_F(ConstructedDesign, CrossProductsOfRowsWithConstructedParts) {
  const Levelized got = levelize("quorvel data=d; class a b c; effect mm = mm(a b);"
                                 "effect sp = spline(x / basis=tpf knotmethod=list(1.5) degree=1); model y = c*sp mm;");
  ASSERT_EQ(got.rc, kLevOk);
  const double y[] = {1.5, 2.5, 3.0};  // d.csv's responses
  const std::size_t order = static_cast<std::size_t>(got.nColumns) + 1;
  std::vector<double> dense(order * (order + 1) / 2, 0.0);
  for (std::size_t r = 0; r < got.rows.size(); ++r) {
    std::vector<double> z = got.rows[r];
    z.push_back(y[r]);
    for (std::size_t i = 0; i < order; ++i)
      for (std::size_t j = 0; j <= i; ++j) dense[i * (i + 1) / 2 + j] += z[i] * z[j];
  }
  ASSERT_EQ(got.crossProducts.size(), dense.size());
  for (std::size_t k = 0; k < dense.size(); ++k) EXPECT_NEAR(got.crossProducts[k], dense[k], 1e-12) << k;
}

TEST_F(ConstructedDesign, MultimemberUnionFollowsTheTextsNotTheMembersLevels) {
  // Member levels 10 and 9 of character variables: "10" sorts before "9"; "k" is shared.
  writeFile("d.csv", "y,u,v\n1,10,k\n2,9,k\n3,k,9\n");
  const Levelized got = levelize("quorvel data=d; class u v; effect mm = mm(u v); model y = mm / noint;");
  ASSERT_EQ(got.rc, kLevOk);
  EXPECT_EQ(got.names, (std::vector<std::vector<std::string>>{{"10", "9", "k"}}));
  expectRows(got, {{1, 0, 1}, {0, 1, 1}, {0, 1, 1}});
}

TEST_F(ConstructedDesign, SplineAndPolynomialRows) {
  struct Case {
    const char* effect;
    int columns;
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;  // without the intercept
  };
  const std::vector<Case> cases = {
      // Truncated power of degree 1, knot 1.5: 1, x, (x - 1.5)+.
      {"spline(x / basis=tpf knotmethod=list(1.5) degree=1)", 3, {"1", "2", "3"}, {{1, 0.5, 0}, {1, 1.5, 0}, {1, 2.5, 1}}},
      // Degree 2, knot 1.5: 1, x, x^2, (x - 1.5)+^2.
      {"spline(x / basis=tpf(noint) knotmethod=list(1.5) degree=2)", 3, {"1", "2", "3"},
       {{0.5, 0.25, 0}, {1.5, 2.25, 0}, {2.5, 6.25, 1}}},
      // Split into one effect per column, and a polynomial kept as one effect per term: the same rows.
      {"spline(x / basis=tpf knotmethod=list(1.5) degree=1 split)", 3, {}, {{1, 0.5, 0}, {1, 1.5, 0}, {1, 2.5, 1}}},
      {"poly(x / degree=2)", 2, {}, {{0.5, 0.25}, {1.5, 2.25}, {2.5, 6.25}}},
      // Two variables name their columns by variable.
      {"spline(x z / basis=tpf(nopowers) knotmethod=list(1.5) degree=1)", 2, {"x:1", "z:1"}, {{0, 0.5}, {0, 1.5}, {1, 0}}},
      {"poly(x / degree=2 noseparate)", 2, {}, {{0.5, 0.25}, {1.5, 2.25}, {2.5, 6.25}}},
      // Centred at the midpoint 1.5 and scaled by the half-range 1.
      {"poly(x / degree=2 noseparate standardize)", 2, {}, {{-1, 1}, {0, 0}, {1, 1}}},
      // Moments: mean 1.5, standard deviation 1.
      {"poly(x / degree=2 noseparate standardize(method=moments))", 2, {}, {{-1, 1}, {0, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effect);
    const Levelized got = levelize(std::string("quorvel data=d; effect e = ") + c.effect + "; model y = e / noint;");
    ASSERT_EQ(got.rc, kLevOk);
    EXPECT_EQ(got.nColumns, c.columns);
    if (!c.names.empty()) { EXPECT_EQ(got.names.at(0), c.names); }
    expectRows(got, c.rows);
  }
}

TEST_F(ConstructedDesign, BSplineOfDegreeOneIsAHatAtItsKnot) {
  const Levelized got = levelize("quorvel data=d; effect e = spline(x / knotmethod=list(1.5) degree=1); model y = e / noint;");
  ASSERT_EQ(got.rc, kLevOk);
  ASSERT_EQ(got.nColumns, 3);
  expectRows(got, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
}

TEST_F(ConstructedDesign, LagRowsAndNames) {
  // Subject 1 at times 1, 2, 3; subject 2 at times 2, 3 (no time-1 row).
  writeFile("d.csv", "y,a,s,t\n1,p,1,1\n2,q,1,2\n3,p,1,3\n4,q,2,2\n5,p,2,3\n");
  const Levelized got = levelize("quorvel data=d; class a s t; effect lg = lag(a / within=s period=t); model y = lg / noint;");
  ASSERT_EQ(got.rc, kLevOk);
  EXPECT_EQ(got.names, (std::vector<std::vector<std::string>>{{"p", "q"}}));
  const double M = missingValue();
  expectRows(got, {{0, 0}, {1, 0}, {0, 1}, {M, M}, {0, 1}});
  EXPECT_EQ(got.status[0], 0u);  // the first period stays usable
  EXPECT_NE(got.status[3] & kDesignMissing, 0u);
  EXPECT_EQ(got.status[4], 0u);
}

TEST_F(ConstructedDesign, LagWithTwoWithinVariablesAndDesignRole) {
  // Groups (g, s) in any data order; the role-0 rows (response missing) form groups of their own.
  writeFile("d.csv",
            "y,a,g,s,t,r\n"
            "1,p,2,1,1,1\n"
            "2,q,1,1,1,1\n"
            "3,q,2,1,2,1\n"
            "4,p,1,1,2,1\n"
            ".,q,1,1,1,0\n"
            ".,p,1,1,2,0\n"
            "7,p,1,1,2,.\n");
  const Levelized got =
      levelize("quorvel data=d; class a g s t; effect lg = lag(a / within=(g s) period=t designrole=r); model y = lg / noint;");
  ASSERT_EQ(got.rc, kLevOk);
  const double M = missingValue();
  // Ordinary rows look up their own group's time-1 level; the role-0 row at time 2 sees the
  // role-0 time-1 level q; a missing role gives no lag.
  expectRows(got, {{0, 0}, {0, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 1}, {M, M}});
}

TEST_F(ConstructedDesign, DesignRoleVariableKeepsItsDataRange) {
  // r is the DESIGNROLE= variable and a standardized polynomial variable: its centre and scale
  // come from its values 2, 1, 0 (midpoint 1, half-range 1), not from the role.
  writeFile("d.csv", "y,a,s,t,r\n1,p,1,1,2\n2,q,1,2,1\n.,q,2,1,0\n");
  const Levelized got = levelize(
      "quorvel data=d; class a s t; effect lg = lag(a / within=s period=t designrole=r);"
      "effect pr = poly(r / noseparate standardize); model y = lg pr / noint;");
  ASSERT_EQ(got.rc, kLevOk);
  EXPECT_TRUE(got.hasLag);
  expectRows(got, {{0, 0, 1}, {1, 0, 0}, {0, 0, -1}});
}

class DetailTables : public ConstructedDesign {
 protected:
  // Levelizes `program` over d.csv and writes the design's detail tables; their JSON, in order.
  nlohmann::json details(const std::string& csv, const std::string& program) {
    service_.setKeepTables(true);
    first_ = service_.tables().size();
    writeFile("d.csv", csv);
    const Levelized got = levelize(program, [](QrvContext& c) {
      ASSERT_EQ(QrvYDLInit(&c), 0);
      zlevPrintEftDetails(c.tables->manager, c.levRun.design);
      EXPECT_EQ(QrvYDLCleanUp(&c), 0);
    });
    EXPECT_EQ(got.rc, kLevOk);
    const nlohmann::json all = service_.json()["tables"];
    return nlohmann::json(std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(first_), all.end()));
  }
  // The tables of the last details() call.
  std::vector<host::FinishedTable> tables() const {
    return {service_.tables().begin() + static_cast<std::ptrdiff_t>(first_), service_.tables().end()};
  }
  static std::vector<std::string> columns(const nlohmann::json& t) {
    std::vector<std::string> out;
    for (const auto& c : t["columns"]) out.push_back(c["name"]);
    return out;
  }
  host::OutputService service_;
  host::OutputService::Install install_{service_};
  std::size_t first_ = 0;
};

TEST_F(DetailTables, OneGroupPerStatementAndEachKindsTables) {
  const nlohmann::json j = details("y,a,b,s,t,x\n1,p,q,1,1,1\n2,q,r,1,2,2\n3,p,p,2,1,3\n",
                                   "quorvel data=d; class a b s t; effect mm = mm(a b / details); effect co = collection(a);"
                                   "effect pl = poly(x / degree=2 standardize details); effect lg = lag(a / within=(s) period=t details);"
                                   "model y = mm co pl lg;");
  const auto t = tables();
  ASSERT_EQ(t.size(), 5u);  // the collection has no DETAILS
  EXPECT_EQ(t[0].name, "MMLevelInfo");
  EXPECT_EQ(t[0].templateName, "Stat.KVTSELECT.LevelInfo");
  EXPECT_EQ(t[0].groups, (std::vector<std::string>{"ConstructedEffectInfo", "mm"}));
  EXPECT_EQ(j[0]["rows"], nlohmann::json::parse(R"([[3, "p q r"]])"));
  EXPECT_EQ(t[1].name, "PolynomialDetails");
  EXPECT_TRUE(t[1].factoid);
  EXPECT_EQ(t[1].groups, (std::vector<std::string>{"ConstructedEffectInfo", "pl"}));
  // Variables, degree, terms, method RANGE and CENTERSCALE; no MDEGREE row.
  EXPECT_EQ(j[1]["rows"], nlohmann::json::parse(R"([["Number of Variables", 1], ["Degree", 2], ["Number of Terms", 2],
                                                     ["Standardization Method", "Range"], ["Standardization", "Center and Scale"]])"));
  // x runs from 1 to 3: centre 2, half-range 1.
  EXPECT_EQ(t[2].name, "PolynomialScaling");
  EXPECT_EQ(columns(j[2]), (std::vector<std::string>{"Variable", "Minimum", "Maximum", "Center", "Scale"}));
  EXPECT_EQ(j[2]["rows"], nlohmann::json::parse(R"([["x", 1.0, 3.0, 2.0, 1.0]])"));
  EXPECT_EQ(t[3].name, "LagInfo");
  EXPECT_EQ(j[3]["rows"], nlohmann::json::parse(R"([["Number of Lags", 1], ["Period Variable", "t"], ["Lagged Variable", "a"],
                                                     ["Within Variable", "s"]])"));
  // Subject 1 has a = p, q at times 1, 2; subject 2 only p at time 1: its time 2 is a's missing
  // value, null as a numeric variable's would be.
  EXPECT_EQ(t[4].name, "LagDesign");
  EXPECT_EQ(t[4].templateName, "Stat.KVTSELECT.LagDesign");
  EXPECT_EQ(t[4].groups, (std::vector<std::string>{"ConstructedEffectInfo", "lg"}));
  EXPECT_EQ(columns(j[4]), (std::vector<std::string>{"s", "Period1", "Period2"}));
  EXPECT_EQ(t[4].columns[1].label, "1");
  EXPECT_EQ(j[4]["rows"], nlohmann::json::parse(R"([[1.0, "p", "q"], [2.0, "p", null]])"));
}

TEST_F(DetailTables, LagDesignLevelsWithADesignRolePass) {
  // Role-0 rows (response missing) form the second pass.
  const nlohmann::json j = details("y,a,s,t,r\n1,p,1,1,1\n2,q,1,2,1\n3,q,2,1,1\n.,p,2,2,0\n.,q,1,3,0\n",
                                   "quorvel data=d; class a s t; effect lg = lag(a / within=s period=t designrole=r details(levels));"
                                   "model y = lg;");
  ASSERT_EQ(tables().size(), 2u);
  EXPECT_EQ(tables()[1].name, "LagDesignLevels");
  EXPECT_EQ(columns(j[1]), (std::vector<std::string>{"Control", "Role", "s", "Period1", "Period2", "Period3"}));
  EXPECT_EQ(j[1]["rows"], nlohmann::json::parse(R"([["", 1, 1.0, 1.0, 2.0, null], ["", 1, 2.0, 2.0, null, null],
                                                    ["-", 0, 1.0, null, null, 2.0], ["", 0, 2.0, null, 1.0, null]])"));
}

TEST_F(DetailTables, SplineKnotsAndBasisColumns) {
  const std::string csv = "y,x\n1,0\n2,2\n3,5\n4,8\n5,10\n";
  {
    SCOPED_TRACE("cubic B-spline, EQUAL(3) on 0..10");
    const nlohmann::json j =
        details(csv, "quorvel data=d; effect sp = spline(x / knotmethod=equal(3) details); model y = sp;");
    ASSERT_EQ(tables().size(), 2u);
    EXPECT_EQ(tables()[0].name, "SplineKnots");
    EXPECT_EQ(tables()[0].groups, (std::vector<std::string>{"ConstructedEffectInfo", "sp"}));
    EXPECT_EQ(columns(j[0]), (std::vector<std::string>{"KnotNumber", "Boundary", "x", "Control"}));
    const std::vector<double> knots = {-5, -2.5, 0, 2.5, 5, 7.5, 10, 12.5, 15};
    ASSERT_EQ(j[0]["rows"].size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_EQ(j[0]["rows"][k][0], k + 1);
      EXPECT_EQ(j[0]["rows"][k][1], k < 3 || k >= 6 ? 1 : 0) << k;
      EXPECT_NEAR(j[0]["rows"][k][2].get<double>(), knots[k], 1e-9) << k;
    }
    EXPECT_EQ(tables()[1].name, "BSplineDetails");
    EXPECT_EQ(tables()[1].groups, (std::vector<std::string>{"ConstructedEffectInfo", "sp", "BasisDetails"}));
    EXPECT_EQ(columns(j[1]), (std::vector<std::string>{"Variable", "Column", "Left", "Right", "SupportingKnots", "StartKnot",
                                                        "EndKnot", "Control"}));
    const auto& rows = j[1]["rows"];
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], nlohmann::json::parse(R"(["x", 1, -5.0, 2.5, "1-4", 1, 4, ""])"));
    EXPECT_EQ(rows[6], nlohmann::json::parse(R"(["x", 7, 7.5, 15.0, "6-9", 6, 9, ""])"));
  }
  {
    SCOPED_TRACE("degree 0");
    const nlohmann::json j =
        details(csv, "quorvel data=d; effect sp = spline(x / knotmethod=equal(3) degree=0 details); model y = sp;");
    const auto& rows = j[1]["rows"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], nlohmann::json::parse(R"(["x", 1, 0.0, 2.5, " -1", 0, 1, ""])"));
    EXPECT_EQ(rows[3][5], 3);
  }
  {
    SCOPED_TRACE("truncated power without intercept, and without powers");
    const nlohmann::json j = details(csv,
                                     "quorvel data=d; effect sp = spline(x / basis=tpf(noint) knotmethod=list(4 4 6) degree=2 details);"
                                     "effect np = spline(x / basis=tpf(nopowers) knotmethod=list(6) details); model y = sp np;");
    ASSERT_EQ(tables().size(), 4u);
    EXPECT_EQ(tables()[1].name, "TPFSplineDetails");
    EXPECT_EQ(columns(j[1]), (std::vector<std::string>{"Variable", "Column", "Power", "BreakKnot"}));
    // A repeated knot lowers the power of its column.
    EXPECT_EQ(j[1]["rows"], nlohmann::json::parse(R"([["x", 1, 1, null], ["x", 2, 2, null], ["x", 3, 2, 4.0], ["x", 4, 1, 4.0],
                                                       ["x", 5, 2, 6.0]])"));
    EXPECT_EQ(j[3]["rows"], nlohmann::json::parse(R"([["x", 1, 3, 6.0]])"));
  }
}

TEST_F(DetailTables, PolynomialScalingByMoments) {
  const nlohmann::json j = details("y,x,z\n1,1,2\n2,2,4\n3,3,9\n",
                                   "quorvel data=d; effect p = poly(x z / standardize(method=moments) details); model y = p;");
  ASSERT_EQ(tables().size(), 2u);
  EXPECT_EQ(columns(j[1]), (std::vector<std::string>{"Variable", "Minimum", "Maximum", "nObs", "SumFreqs", "Sum", "SumSq",
                                                      "Center", "Scale"}));
  // x: sum 6, squares 14, mean 2, sd 1; z: sum 15, squares 101, mean 5, sd sqrt(13).
  const auto& rows = j[1]["rows"];
  EXPECT_EQ(rows[0][0], "x");
  const std::vector<std::vector<double>> want = {{1, 3, 3, 3, 6, 14, 2, 1}, {2, 9, 3, 3, 15, 101, 5, std::sqrt(13.0)}};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 8; ++c) EXPECT_NEAR(rows[r][c + 1].get<double>(), want[r][c], 1e-10) << r << " " << c;
}

TEST_F(ConstructedDesign, LagDesignFailures) {
  struct Case {
    const char* csv;
    const char* lag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"y,a,s,t\n1,p,1,1\n2,q,1,1\n", "lag(a / within=s period=t)", "174/77"},
      {"y,a,s,t,r\n1,p,1,1,1\n2,q,1,1,1\n", "lag(a / within=s period=t designrole=r)", "174/78"},
      {"y,a,s,t,r\n1,p,1,1,1\n.,q,1,1,0\n.,q,1,1,0\n", "lag(a / within=s period=t designrole=r)", "174/79"},
      {"y,a,s,t,r\n1,p,1,1,1\n2,q,1,2,0\n", "lag(a / within=s period=t designrole=r)", "174/92"},
      // The first of two lag designs is built, the second (used by no effect) fails: no lag table is read.
      {"y,a,s,t\n1,p,1,1\n2,q,1,1\n", "lag(s / within=a period=t); effect l2 = lag(a / within=s period=t)", "174/77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    writeFile("d.csv", c.csv);
    const Levelized got = levelize(std::string("quorvel data=d; class a s t; effect lg = ") + c.lag + "; model y = lg;");
    EXPECT_EQ(got.rc, kLevEftFailed);
    EXPECT_FALSE(got.hasLag);
    const auto m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
  }
}

}  // namespace
}  // namespace qrv::efttest
