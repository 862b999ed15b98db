/*
 * Checks the names and labels given to design columns. Most tests describe a MODEL, levelize it
 * through withRun and compare the copied name and label pairs with the expected list. They cover
 * crossed, nested and continuous effects, the rules for characters in names, length limits,
 * suffixes for duplicates and the alternative naming modes. UniqDups is also run alone on
 * hand-made names, and the level label functions are called on a finished design.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "levelize/param_names.h"
#include "platform/supervisor.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/levelize/model_fixture.h"

namespace qrv {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

class ColumnNames : public testing::ModelFixture {
 protected:
  // Every column's name and label after levelizing the model (see withRun).
  static Columns levelize(const char* name, testing::Model& model, const std::function<void(LevRunContext*)>& adjust = {},
                          const std::function<void(LevRunContext*)>& check = {}) {
    Columns cols;
    withRun(name, model, adjust, [&](LevRunContext* run) {
      // The pairs hold copies, so the caller can compare them after the step and its pools are
      // gone. They are taken before check runs, so changes that check makes to the design do not
      // show in them.
      for (int c = 0; c < run->design->nColumns; ++c) cols.emplace_back(run->design->colNames[c], run->design->colLabels[c]);
      if (check) check(run);
    });
    return cols;
  }
};

TEST_F(ColumnNames, CrossedContinuousAndIntercept) {
  writeFile("ab.csv", "A,B,x\n1,a,0.5\n1,b,1\n2,a,1.5\n2,b,2\n");
  testing::Model m{{"A", "B"}, {"x"}, {"A", "A*B", "x", "A*x"}};
  // Within A*B the last variable changes fastest: both levels of B come under A 1 before A 2
  // starts. The continuous variable ends the name and label of a crossed column, and x alone has
  // an empty label, as the variable has none.
  EXPECT_EQ(levelize("ab", m), (Columns{{"Intercept", "Intercept"},
                                        {"A1", "A 1"},
                                        {"A2", "A 2"},
                                        {"A1Ba", "A 1 * B a"},
                                        {"A1Bb", "A 1 * B b"},
                                        {"A2Ba", "A 2 * B a"},
                                        {"A2Bb", "A 2 * B b"},
                                        {"x", ""},
                                        {"A1x", "A 1 * x"},
                                        {"A2x", "A 2 * x"}}));
}

TEST_F(ColumnNames, NestedEffectsAndNoIntercept) {
  // There is no row with A 2 and B b, and so no column for it: B(A) gets three columns and not
  // four.
  writeFile("ab.csv", "A,B,x\n1,a,0.5\n1,b,1\n2,a,1.5\n");
  testing::Model m{{"A", "B"}, {"x"}, {"B(A)", "x*B(A)"}};
  m.noint = true;
  const Columns cols = levelize("ab", m, {}, [](LevRunContext* run) {
    // The longest name is BaA1x with 5 characters, and the longest label is "B a * A 1 * x" with
    // 13.
    EXPECT_EQ(run->design->maxNameLen, 5);
    EXPECT_EQ(run->design->maxLabelLen, 13);
  });
  // Without an intercept column 0 is named like any other; nested variables give name pieces.
  EXPECT_EQ(cols, (Columns{{"BaA1", "B a * A 1"},
                           {"BbA1", "B b * A 1"},
                           {"BaA2", "B a * A 2"},
                           {"BaA1x", "B a * A 1 * x"},
                           {"BbA1x", "B b * A 1 * x"},
                           {"BaA2x", "B a * A 2 * x"}}));
}

TEST_F(ColumnNames, NumberLikeLevelsAndTheNameRules) {
  writeFile("n.csv", "A,C\n-1.5,2E-3\n2,E5\n2,1.5E3\n2,a-b\n");
  testing::Model m{{"A", "C"}, {}, {"A", "C"}};
  const Columns v7 = levelize("n", m);
  // In a level that reads as a number, the minus sign becomes N and the point D, so -1.5 gives
  // N1D5 and 2E-3 gives 2EN3. In a-b, which is no number, the minus sign becomes an underscore.
  EXPECT_EQ(v7, (Columns{{"Intercept", "Intercept"},
                         {"AN1D5", "A -1.5"},
                         {"A2", "A 2"},
                         {"C1D5E3", "C 1.5E3"},
                         {"C2EN3", "C 2E-3"},
                         {"CE5", "C E5"},
                         {"Ca_b", "C a-b"}}));
  setSystemOption("VALIDVARNAME", "any");
  // A second Model is needed because build appends to the model's number and effect lists;
  // building m again would double them.
  testing::Model any{{"A", "C"}, {}, {"A", "C"}};
  const Columns names = levelize("n", any);
  // The option outlives the step, so it is cleared before the checks and later tests see the
  // default rules again.
  clearSystemOption("VALIDVARNAME");
  EXPECT_EQ(names[1].first, "A-1.5");
  EXPECT_EQ(names[6].first, "Ca-b");
}

TEST_F(ColumnNames, LongLabelsAndLevelsFitTheirFields) {
  const std::string shortLevel(100, 'v'), longLevel(150, 'w');
  writeFile("l.csv", "L\n" + shortLevel + "\n" + longLevel + "\n");
  testing::Model m{{"L"}, {}, {"L"}};
  const Columns cols = levelize(
      "l", m,
      [](LevRunContext* run) {
        VarDescriptor* v = run->design->classVars[0].var;
        // The label is filled without a terminator; labelLength alone tells where it ends.
        std::memset(v->label, 'P', 200);
        v->labelLength = 200;
      },
      [](LevRunContext* run) {
        EXPECT_EQ(run->design->maxNameLen, 32);
        EXPECT_EQ(run->design->maxLabelLen, 256);
      });
  ASSERT_EQ(cols.size(), 3u);
  // A label has room for 256 characters. The level of 100 fits whole, leaving 256 - 100 - 1 = 155
  // for the variable's label.
  EXPECT_EQ(cols[1].second, std::string(155, 'P') + " " + shortLevel);
  // With a level of 150 both parts are cut: 128 characters of the variable's label, a blank and
  // 127 of the level make 256.
  EXPECT_EQ(cols[2].second, std::string(128, 'P') + " " + longLevel.substr(0, 127));
  // A format as wide as a name leaves no room for the variable's name.
  EXPECT_EQ(cols[1].first, shortLevel.substr(0, 32));
  EXPECT_EQ(cols[2].first, longLevel.substr(0, 32));
}

TEST_F(ColumnNames, DuplicateNamesGetSuffixesAndSingleLevelsAreReported) {
  writeFile("u.csv", "A,A1\n1,1\n11,1\n");
  testing::Model m{{"A", "A1"}, {}, {"A", "A1"}};
  LogCapture log;
  // Level 1 of variable A1 gives the name A11, which level 11 of A already has, so the later
  // column becomes A112.
  const Columns cols = levelize("u", m, {}, [](LevRunContext* run) {
    EXPECT_TRUE(run->design->flags.namesChanged);
    zlevchk(run);
  });
  EXPECT_EQ(cols, (Columns{{"Intercept", "Intercept"}, {"A1", "A 1"}, {"A11", "A 11"}, {"A112", "A1 1"}}));
  // Only A1 has a single level; A has two and is not reported.
  ASSERT_EQ(log.count(172, 398), 1);
  EXPECT_EQ(log.find(172, 398).inserts, (std::vector<std::string>{"A1", "12", "1"}));
}

TEST_F(ColumnNames, UniqueNamesByTheTreeOfEarlierNames) {
  const std::string long32(32, 'N');
  // Names made earlier count as taken too: the second A1 becomes A12, so the A12 that was given as
  // the fourth name has to change and becomes A123.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"A1", "A1", "A1", "A12"}, {"A1", "A12", "A13", "A123"}},
      {{"Ab", "AB", "ab"}, {"Ab", "AB", "ab"}},  // case matters
      {{long32, long32}, {long32, long32.substr(0, 31) + "2"}},  // no room: the digits end the name
  };
  for (const auto& [in, want] : cases) {
    int code = runStep([&] {
      auto* d = poolRecord<LevContext>(stepPool());
      // UniqDups works on the column names alone, so the run needs no data set.
      LevRunContext* run = makeRun(nullptr, d);
      d->nColumns = static_cast<int>(in.size());
      d->colNames = poolArray<char*>(stepPool(), in.size());
      for (std::size_t c = 0; c < in.size(); ++c) {
        d->colNames[c] = poolArray<char>(run->data->levelPool, in[c].size() + 1);
        std::memcpy(d->colNames[c], in[c].c_str(), in[c].size() + 1);
      }
      UniqDups(run);
      std::vector<std::string> got(d->colNames, d->colNames + d->nColumns);
      EXPECT_EQ(got, want);
      // The flag must stay off when no name was altered, as in the case with Ab, AB and ab.
      EXPECT_EQ(d->flags.namesChanged, in != want);
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(ColumnNames, AlternativeNamingAndLevelLabels) {
  writeFile("ab.csv", "A,B\n1,a\n2,b\n");
  testing::Model m{{"A", "B"}, {}, {"A*B"}};
  // One column's level label, a length that bounds it, and its true levels.
  auto levelLabels = [](LevRunContext* run) {
    LevContext* d = run->design;
    // Effect 0 is the intercept, so A*B is effect 1.
    const EffectRec& ef = d->effects[1];
    for (int c = 0; c < ef.nColumns; ++c) {
      // The level table has rowLen entries for each column, one column after the other.
      const std::int32_t* row = ef.levelTable + c * ef.rowLen;
      char out[64];
      const int n = zlevEfLevelLabel(d, &ef, out, 64, row);
      // The function returns the length, and the text is taken by that length and not up to a
      // terminator.
      EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c == 0 ? " 1 a" : " 2 b");
      EXPECT_LE(n, zlevLenLevelLabel(d, &ef, row));
      char text[2][40] = {};
      char* texts[] = {text[0], text[1]};
      double values[2] = {0, 0};
      zlevEfClassLevelTrue(d, &ef, row, texts, values);
      // Numeric levels come back through values and character levels through texts: A gives 1 and
      // 2, B gives a and b.
      EXPECT_EQ(values[0], c + 1.0);
      EXPECT_EQ(std::string(text[1], 1), c == 0 ? "a" : "b");
    }
    // The columns have been named and copied by now, so this change affects only the direct calls
    // below. It turns A's part of the label from " 2" into " OREF2", and the length bound has to
    // allow for the longer text.
    d->classVars[0].paramCode = 3;
    const std::int32_t row[] = {1, 0};
    char out[64];
    const int n = zlevEfLevelLabel(d, &ef, out, 64, row);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), " OREF2 a");
    EXPECT_LE(n, zlevLenLevelLabel(d, &ef, row));
  };
  Columns cols = levelize("ab", m, [](LevRunContext* run) { run->design->effectLabelNames = 1; }, levelLabels);
  EXPECT_EQ(cols[0], (std::pair<std::string, std::string>{"Intercept", "Intercept"}));
  EXPECT_EQ(cols[1].second, "A*B       1 a");
  EXPECT_EQ(cols[2].second, "A*B       2 b");
  // In this mode the name is made from the label, with an underscore for the asterisk and for each
  // blank, so both have 13 characters.
  EXPECT_EQ(cols[1].first, "A_B_______1_a");
  testing::Model numbered{{"A", "B"}, {}, {"A*B"}};
  cols = levelize("ab", numbered, [](LevRunContext* run) {
    run->design->effectLabelNames = 2;
    run->design->numberedNames = 1;
  });
  // The number in the name is the column's index, with the intercept at 0, and the label in this
  // mode drops the padding blanks.
  EXPECT_EQ(cols[1], (std::pair<std::string, std::string>{"_X1", "A*B 1 a"}));
  EXPECT_EQ(cols[2].first, "_X2");
}

}  // namespace
}  // namespace qrv
