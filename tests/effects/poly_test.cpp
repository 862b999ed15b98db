// POLY statements: term order under DEGREE and MDEGREE, labels, standardization, term values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "effects/basis.h"
#include "effects/poly.h"
#include "effects/statement_options.h"
#include "runtime/missing_value.h"
#include "tests/effects/effect_fixture.h"
#include "tests/effects/option_node.h"

namespace qrv::efttest {
namespace {

using Strings = std::vector<std::string>;

// Expected term labels, independently: the multisets of size 1 .. degree of the variables in
// lexicographic order of their sorted positions, without those in which one variable occurs
// more than `mDegree` times.
Strings expectedTerms(const Strings& vars, int degree, int mDegree) {
  Strings out;
  std::vector<int> term;
  // Builds positions in non-decreasing order, so each multiset comes up once. A std::function is
  // used because the lambda calls itself.
  std::function<void(int, int)> grow = [&](int from, int left) {
    if (left == 0) {
      std::string label;
      for (std::size_t i = 0; i < term.size();) {
        std::size_t j = i;
        while (j < term.size() && term[j] == term[i]) ++j;
        // Leaves without storing the label, which drops the whole term: with mDegree 2, x^3 goes
        // and x^2*z stays.
        if (static_cast<int>(j - i) > mDegree) return;
        if (!label.empty()) label += "*";
        label += vars[static_cast<std::size_t>(term[i])];
        if (j - i > 1) label += "^" + std::to_string(j - i);
        i = j;
      }
      out.push_back(label);
      return;
    }
    for (int v = from; v < static_cast<int>(vars.size()); ++v) {
      term.push_back(v);
      // Passing v rather than v + 1 lets a variable repeat, which is how the powers arise.
      grow(v, left - 1);
      term.pop_back();
    }
  };
  // One pass per degree puts lower degrees first, with lexicographic order inside a degree.
  for (int d = 1; d <= degree; ++d) grow(0, d);
  return out;
}

class PolyEffects : public EffectSteps {
 protected:
  // Record names of the first statement ("p"), or its column level names when kept whole.
  Strings termNames(const std::string& options) {
    Strings names;
    run("quorvel data=d; effect p = poly(x z w / " + options + "); model y = p;", [&](LevContext& d) {
      const EftRec& first = d.efts[0];
      // With separate terms each term has its own record and name. Otherwise a single record holds
      // them as column levels, and the labels come from its level name arrays.
      if (!first.separated) {
        for (int t = 0; t < first.poly->nTerms; ++t)
          names.emplace_back(first.levelNames[t] ? first.levelNames[t] : "", static_cast<std::size_t>(first.levelNameLens[t]));
        return;
      }
      for (int k = 0; k < d.eftStmts[0].count; ++k) names.push_back(name(d.efts[k]));
    });
    return names;
  }
};

TEST_F(PolyEffects, TermOrderUnderDegreeAndMonomialDegree) {
  const Strings vars{"x", "z", "w"};
  const Strings cubic = termNames("degree=3");
  EXPECT_EQ(cubic, expectedTerms(vars, 3, 3));
  // The list written out also checks expectedTerms itself: 3 + 6 + 10 = 19 terms, with x^2 before
  // x*z.
  EXPECT_EQ(cubic, (Strings{"x", "z", "w", "x^2", "x*z", "x*w", "z^2", "z*w", "w^2", "x^3", "x^2*z", "x^2*w",
                            "x*z^2", "x*z*w", "x*w^2", "z^3", "z^2*w", "z*w^2", "w^3"}));
  EXPECT_EQ(termNames("degree=3 mdegree=1"), (Strings{"x", "z", "w", "x*z", "x*w", "z*w", "x*z*w"}));
  const Strings limited = termNames("degree=3 mdegree=2");
  // Three of the 19 cubic terms go, x^3, z^3 and w^3, which leaves 16.
  EXPECT_EQ(limited.size(), 16u);
  EXPECT_EQ(limited, expectedTerms(vars, 3, 2));
  EXPECT_EQ(termNames("degree=4 mdegree=2"), expectedTerms(vars, 4, 2));
  EXPECT_EQ(termNames("degree=4 mdegree=3 noseparate"), expectedTerms(vars, 4, 3));
}

TEST_F(PolyEffects, LabelStyles) {
  struct Case {
    const char* options;
    std::size_t term;  // x^2*z is term 10 of degree=3
    const char* label;
    Strings msgs;
  };
  // Term indexes start at 0, so 3 is x^2 and 4 is x*z. When exponent and expand are both given,
  // exponent wins and message 72 is logged. The includename prefix appears on separate terms but
  // not under noseparate, and the standardize prefix goes on each variable rather than on the
  // whole term.
  const Case cases[] = {
      {"degree=3 labelstyle=(exponent='**')", 10, "x**2*z", {}},
      {"degree=3 labelstyle=(expand productsymbol='.')", 10, "x.x.z", {}},
      {"degree=3 labelstyle=(exponent expand)", 10, "x^2*z", {"174/72"}},
      {"degree=3 labelstyle=(expand productsymbol=none)", 10, "xxz", {}},
      {"degree=3 labelstyle=includename", 4, "p_x*z", {}},
      {"degree=3 noseparate labelstyle=includename", 4, "x*z", {}},
      {"degree=3 standardize", 10, "s_x^2*s_z", {}},
      {"degree=3 standardize(prefix=none)=center", 10, "x^2*z", {}},
      {"degree=3 standardize(prefix='c_')", 3, "c_x^2", {}},
      {"degree=3 labelstyle=(productsymbol='')", 4, "xz", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    const Strings names = termNames(k.options);
    ASSERT_GT(names.size(), k.term);
    EXPECT_EQ(names[k.term], k.label);
    // Rows after the one that logs message 72 expect an empty list, so messages must not build up
    // from one run to the next.
    EXPECT_EQ(messages(), k.msgs);
  }
  // A power of 10 takes two digits.
  run("quorvel data=d; effect p = poly(x / degree=10); model y = p;", [&](LevContext& d) {
    ASSERT_EQ(d.nEft, 10);
    EXPECT_EQ(name(d.efts[9]), "x^10");
  });
}

TEST_F(PolyEffects, StandardizationRecord) {
  run("quorvel data=d; effect p = poly(x z / standardize(prefix=none)=center); effect q = poly(x / standardize(method=wmoments));"
      "effect r = poly(x / standardize=scale); model y = p q r;",
      [&](LevContext& d) {
        // Records of the three statements follow one another in efts. Without DEGREE, p has the
        // two linear terms x and z at 0 and 1, so q is at 2 and r at 3.
        const EftPolyRec& p = *d.efts[0].poly;
        EXPECT_EQ(p.standardize, kStdCenter);
        EXPECT_EQ(p.method, kStdRange);
        EXPECT_EQ(p.prefixLen, 0);
        EXPECT_NE(p.centers, nullptr);
        EXPECT_EQ(p.scales, nullptr);
        EXPECT_NE(p.stdValues, nullptr);
        const EftPolyRec& q = *d.efts[2].poly;
        EXPECT_EQ(q.standardize, kStdCenterScale);
        EXPECT_EQ(q.method, kStdWMoments);
        // The weighted accumulator exists because q asks for wmoments; no statement here uses
        // plain moments, so the other one stays null.
        EXPECT_NE(d.wMomentsAcc, nullptr);
        EXPECT_EQ(d.momentsAcc, nullptr);
        const EftPolyRec& r = *d.efts[3].poly;
        EXPECT_EQ(r.standardize, kStdScale);
        EXPECT_EQ(r.centers, nullptr);
        EXPECT_NE(r.scales, nullptr);
      });
  // A prefix without STANDARDIZE has no effect.
  EXPECT_EQ(termNames("degree=2 labelstyle=exponent")[3], "x^2");
}

TEST(PolyValues, TermValuesAndMissingFactors) {
  runStep([] {
    OptionNode n;
    n.number(eftopt::kSlotPolyDegree, 2);
    LevContext d{};
    EftPolyRec p{};
    const std::int32_t vars[] = {0, 1};
    zlevParsePoly(&d, &p, 2, vars, &n.node, "p", 1);
    ASSERT_EQ(p.nTerms, 5);
    std::vector<double> out(5);
    const double values[] = {2, 3};
    GetPolyVals(&p, 2, vars, values, out.data());
    // The terms are x, y, x^2, x*y and y^2 at x = 2 and y = 3.
    EXPECT_EQ(out, (std::vector<double>{2, 3, 4, 6, 9}));
    const double missingY[] = {2, missingValue()};
    GetPolyVals(&p, 2, vars, missingY, out.data());
    // A missing y spoils the terms that contain it and no others, so x and x^2 keep their values.
    EXPECT_EQ(out[0], 2);
    EXPECT_TRUE(isMissing(out[1]));
    EXPECT_EQ(out[2], 4);
    EXPECT_TRUE(isMissing(out[3]));
    EXPECT_TRUE(isMissing(out[4]));

    // Centred and scaled: z = (x - c)/s before the products.
    OptionNode m;
    m.number(eftopt::kSlotPolyDegree, 2).bit(eftopt::kBitStandardize);
    EftPolyRec q{};
    zlevParsePoly(&d, &q, 2, vars, &m.node, "q", 1);
    // Parsing supplies the arrays but sees no data, so the test fills in the centers and scales
    // itself.
    q.centers[0] = 1;
    q.centers[1] = 1;
    q.scales[0] = 2;
    q.scales[1] = 4;
    GetPolyVals(&q, 2, vars, values, out.data());
    // Both variables standardize to 0.5, from (2 - 1)/2 and (3 - 1)/4, so the three products are
    // 0.25.
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.5, 0.25, 0.25, 0.25}));
  });
}

TEST(PolyCounts, BinomialCoefficientsAndRecordCounts) {
  struct Case {
    int a, b, value;
  };
  // The result is held at 2147483647, the largest 32-bit signed integer. The coefficient for 33
  // and 16 still fits, while 34 and 17 would give 2333606220.
  const Case cases[] = {{5, 2, 10},  {6, 3, 20},   {9, 0, 1},           {9, 8, 9},  {7, 7, 1},
                        {20, 10, 184756}, {33, 16, 1166803110}, {34, 17, 2147483647}, {100, 50, 2147483647}};
  for (const Case& k : cases) EXPECT_EQ(zlevBinCoef(k.a, k.b), k.value) << k.a << " " << k.b;
  OptionNode n;
  n.number(eftopt::kSlotPolyDegree, 2);
  // The count is the binomial coefficient of variables + degree over degree, less 1 for the
  // constant term: 6 - 1 = 5 for two variables and 10 - 1 = 9 for three.
  EXPECT_EQ(zlevPolyNefts(&n.node, 2), 5);
  EXPECT_EQ(zlevPolyNefts(&n.node, 3), 9);
  n.bit(eftopt::kBitNoSeparate);
  // The same node keeps its degree of 2, but with NOSEPARATE the nine terms share one record.
  EXPECT_EQ(zlevPolyNefts(&n.node, 3), 1);
}

}  // namespace
}  // namespace qrv::efttest
