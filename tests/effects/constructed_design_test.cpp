// Designs with constructed effects levelized for a BY group: columns, design rows, column names
// the lag designs and the detail tables, over small data sets whose rows are worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/constructed.h"
#include "host/output/output_service.h"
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
    EXPECT_EQ(code, 0) << ::testing::PrintToString(messages());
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
    if (!c.names.empty()) EXPECT_EQ(got.names.at(0), c.names);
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

TEST_F(ConstructedDesign, DetailTablesUnderOneGroupPerStatement) {
  host::OutputService service;
  host::OutputService::Install install(service);
  service.setKeepTables(true);
  writeFile("d.csv", "y,a,b,s,t,x\n1,p,q,1,1,1\n2,q,r,1,2,2\n3,p,p,2,1,3\n");
  const Levelized got = levelize(
      "quorvel data=d; class a b s t; effect mm = mm(a b / details); effect co = collection(a);"
      "effect pl = poly(x / degree=2 standardize details); effect lg = lag(a / within=(s) period=t details);"
      "model y = mm co pl lg;",
      [](QrvContext& c) {
        ASSERT_EQ(QrvYDLInit(&c), 0);
        zlevPrintEftDetails(c.tables->manager, c.levRun.design);
        EXPECT_EQ(QrvYDLCleanUp(&c), 0);
      });
  ASSERT_EQ(got.rc, kLevOk);
  const auto& tables = service.tables();
  ASSERT_EQ(tables.size(), 3u);  // the collection has no DETAILS
  EXPECT_EQ(tables[0].name, "MMLevelInfo");
  EXPECT_EQ(tables[0].templateName, "Stat.KVTSELECT.LevelInfo");
  EXPECT_EQ(tables[0].groups, (std::vector<std::string>{"ConstructedEffectInfo", "mm"}));
  const nlohmann::json j = service.json()["tables"];
  EXPECT_EQ(j[0]["rows"], nlohmann::json::parse(R"([[3, "p q r"]])"));
  EXPECT_EQ(tables[1].name, "PolynomialDetails");
  EXPECT_TRUE(tables[1].factoid);
  EXPECT_EQ(tables[1].groups, (std::vector<std::string>{"ConstructedEffectInfo", "pl"}));
  // Variables, degree, terms, method RANGE and CENTERSCALE; no MDEGREE row.
  EXPECT_EQ(j[1]["rows"], nlohmann::json::parse(R"([["Number of Variables", 1], ["Degree", 2], ["Number of Terms", 2],
                                                     ["Standardization Method", "Range"], ["Standardization", "Center and Scale"]])"));
  EXPECT_EQ(tables[2].name, "LagInfo");
  EXPECT_EQ(j[2]["rows"], nlohmann::json::parse(R"([["Number of Lags", 1], ["Period Variable", "t"], ["Lagged Variable", "a"],
                                                     ["Within Variable", "s"]])"));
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
