/*
 * Writes small CSV data sets and checks how CLASS levels are collected, merged, counted, ordered
 * and coded. The eachGroup helper drives the cycle for BY data: it resets the run with zlevtrm,
 * sees that a level pool exists, calls zlevrgi and hands the design to the test's callback. Two
 * tests go one layer lower, calling zlevini and zlevadd themselves and flattening the tree with
 * ztrelst before they read it, and one calls ShellSort on plain vectors. Levelized results are
 * checked or copied inside the runStep lambda, and the step's return code is compared after it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

using testing::EffectSpec;

class Levels : public testing::LevFixture {
 protected:
  // Levelizes `classes`/`conts` with one main effect per CLASS variable, BY g, and hands each group
  // to `check`.
  template <class Check>
  int eachGroup(const char* data, std::vector<const char*> classes, std::vector<const char*> conts, Check check,
                const char* freq = nullptr, int levelWidth = -1, char order = 'M') {
    // An ASSERT inside this lambda returns from the lambda alone, and one inside check returns
    // from check alone, so the loop over groups goes on after it. The step code is returned for
    // the caller to compare separately.
    return runStep([&] {
      DataSet* ds = xdsopen(data);
      ASSERT_NE(ds, nullptr);
      xytexit([ds] { xoclose(ds, 0); });
      ByVariable by{var(ds, "g")->number, false};
      ASSERT_EQ(xbyset(ds, &by, 1, false), 0);
      std::vector<EffectSpec> effects;
      // Effect i holds just CLASS position i in its middle list: two classes give {{}, {0}, {}}
      // and {{}, {1}, {}}.
      for (int i = 0; i < static_cast<int>(classes.size()); ++i) effects.push_back({{}, {i}, {}});
      LevContext* d = makeDesign(ds, classes, conts, effects, false, levelWidth);
      d->orderLetter = order;
      LevRunContext* run = makeRun(ds, d);
      if (freq) {
        run->freq = poolRecord<ClassVarRec>(stepPool());
        run->freq->var = var(ds, freq);
      }
      int group = 0;
      while (xbynext(ds)) {
        // The order matters: the reset with -17 comes first, then a pool is made if the run has
        // none, and only then does zlevrgi run. The reset also precedes the first group.
        zlevtrm(run, -17);
        if (!run->data->levelPool) run->data->levelPool = xmpoolc(0, 1024, 0x1006);
        int rc = zlevrgi(run);
        // The next pass resets the run, so the callback has to copy whatever the test compares
        // after the loop. The group number counts from 0 and advances even when rc reports a group
        // without levels.
        check(group++, rc, d);
      }
      zlevtrm(run, -1);
    });
  }
};

// In group 1 the frequencies 0.5, -1 and missing do not remove their rows: level a exists although
// neither of its rows has a frequency of 1 or more. A missing x does remove the row, and with it
// level c and the value 7 of n.
TEST_F(Levels, FrequenciesFirstSeenAndRawValuesPerByGroup) {
  writeFile("f.csv",
            "g,a,x,fr,n\n"
            "1,b,1.5,2.9,2.00000000000001\n"
            "1,a,2,0.5,5\n"
            "1,b,3,-1,2\n"
            "1,c,,1,7\n"
            "1,a,4,.,5\n"
            "2,z,1,1,1\n");
  std::vector<std::vector<std::string>> seen;
  int code = eachGroup(
      "f", {"a", "n"}, {"x"},
      [&](int group, int rc, LevContext* d) {
        ASSERT_EQ(rc, kLevOk);
        seen.push_back(testing::LevFixture::levels(d->classVars[0]));
        if (group == 0) {
          // c is skipped: its x is missing.
          EXPECT_EQ(d->classVars[1].nLevels, 2);
          // 2.00000000000001 and 2 format alike: one level with the smaller raw value.
          EXPECT_EQ(d->classVars[1].rawValues[0].number, 2.0);
          // The range of x in group 1 runs from 1.5 to 4, so the midpoint is (1.5 + 4) / 2 = 2.75
          // and the half range (4 - 1.5) / 2 = 1.25. The 4 comes from the row whose frequency is
          // missing.
          EXPECT_EQ(d->contVars[0].rangeStatus, 2);
          EXPECT_DOUBLE_EQ(d->contVars[0].midpoint, 2.75);
          EXPECT_DOUBLE_EQ(d->contVars[0].halfRange, 1.25);
        } else {
          EXPECT_EQ(seen.back(), (std::vector<std::string>{"z"}));
          // Group 2 has the single x value 1, and the status is 1 instead of the 2 seen for a
          // range with two ends.
          EXPECT_EQ(d->contVars[0].rangeStatus, 1);
        }
      },
      "fr", -1, 'D');
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), 2u);
  // ORDER=DATA: b appeared first.
  EXPECT_EQ(seen[0], (std::vector<std::string>{"b", "a"}));
}

TEST_F(Levels, FrequencyIncrementsAndFirstSeenInTheLevelState) {
  writeFile("f.csv", "g,a,fr\n1,b,2.9\n1,a,0.5\n1,b,-1\n1,a,.\n1,c,3\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("f");
    xytexit([ds] { xoclose(ds, 0); });
    // No BY variable is set here, so this one call covers the whole file; level c from the last
    // row is among the results.
    xbynext(ds);
    LevContext* d = makeDesign(ds, {"a"}, {}, {{{}, {0}, {}}});
    ClassVarRec fr{};
    fr.var = var(ds, "fr");
    d->freqVar = &fr;
    LevState* s = zlevini(ds, d);
    zlevadd(ds, s, d);
    ASSERT_EQ(s->levelCount[0], 3);
    // ztrelst turns the tree into a list in level order, linked through left. The loop below
    // relies on that and would miss nodes in a real tree.
    ztrelst(&s->levelTree[0]);
    std::vector<std::tuple<char, long, long>> got;
    for (TreeNode* t = s->levelTree[0]; t; t = t->left)
      got.emplace_back(asLevel(t)->text[0], static_cast<long>(asLevel(t)->freq), static_cast<long>(asLevel(t)->firstSeen));
    // Frequencies are cut to whole numbers, and those below 1 or missing add 0: b gets 2 from 2.9
    // and nothing from -1, a gets 0 from 0.5 and a missing value. firstSeen numbers the levels and
    // not the rows, so c has 2 although it stands in the fifth row.
    EXPECT_EQ(got, (std::vector<std::tuple<char, long, long>>{{'a', 0, 1}, {'b', 2, 0}, {'c', 3, 2}}));
    xmpoold(s->pool);
  });
  EXPECT_EQ(code, 0);
}

// Numeric values of every kind the level collection keeps apart: small whole numbers (an array
// indexed by the value), one beyond the array met before it grew to reach it (kept in the hash
// table), fractions, negatives and large values. Every level gets the count of its rows.
TEST_F(Levels, FrequenciesOfSmallCodesFractionsAndLargeValues) {
  std::string text = "g,a\n";
  std::map<std::string, long> expected;
  // Builds the file and the expected counts together, so they cannot drift apart when values are
  // added.
  auto row = [&](const std::string& a) {
    text += "1," + a + "\n";
    ++expected[a];
  };
  // These values come before the small codes, so 5000 is met while the array is still too short
  // for it. It occurs three times in the file, as does 7.
  for (const char* a : {"5000", "2.5", "-3", "1000000000", "7"}) row(a);
  for (int k = 0; k < 1200; ++k) row(std::to_string(k));
  // 4100 widens the array past 5000, which stays in the table.
  for (const char* a : {"4100", "5000", "2.5", "-3", "1000000000", "7", "1199", "5000"}) row(a);
  writeFile("codes.csv", text);
  int code = runStep([&] {
    DataSet* ds = xdsopen("codes");
    xytexit([ds] { xoclose(ds, 0); });
    xbynext(ds);
    LevContext* d = makeDesign(ds, {"a"}, {}, {{{}, {0}, {}}});
    LevState* s = zlevini(ds, d);
    zlevadd(ds, s, d);
    ztrelst(&s->levelTree[0]);
    std::map<std::string, long> got;
    for (TreeNode* t = s->levelTree[0]; t; t = t->left) {
      // The text is taken by width and not up to a terminator, then stripped of blanks on both
      // sides so that it matches the keys of expected.
      std::string level(asLevel(t)->text, static_cast<std::size_t>(d->classVars[0].width));
      level.erase(level.find_last_not_of(' ') + 1);
      level.erase(0, level.find_first_not_of(' '));
      got[level] = static_cast<long>(asLevel(t)->freq);
    }
    // A value split between the array and the hash table would appear as two levels; the later one
    // would overwrite the earlier count, and the partial sum would fail here.
    EXPECT_EQ(got, expected);
    xmpoold(s->pool);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Levels, TruncationMergesLevelsAndWarnsOnce) {
  writeFile("t.csv", "g,a\n1,abcdX\n1,abcdY\n1,abcE\n2,abcdZ\n");
  LogCapture log;
  int code = eachGroup(
      "t", {"a"}, {},
      [&](int, int rc, LevContext* d) {
        ASSERT_EQ(rc, kLevOk);
        const ClassVarRec& c = d->classVars[0];
        // Only group 1 has two levels. Cut to 4 characters, abcdX and abcdY become abcd, while
        // abcE stays; abcE comes first because capital E has a lower byte value than d. Group 2
        // has abcd alone.
        if (c.nLevels == 2) {
          EXPECT_EQ(testing::LevFixture::levels(c), (std::vector<std::string>{"abcE", "abcd"}));
          EXPECT_EQ(std::string(c.rawValues[1].bytes, 5), "abcdX");
        }
      },
      nullptr, 4);
  EXPECT_EQ(code, 0);
  int warned = 0;
  for (const auto& m : log.messages()) warned += m.catalog == 172 && m.number == 14;
  // The count covers both BY groups, so the message must not be repeated for group 2, whose value
  // abcdZ is cut as well.
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(log.find(172, 14).inserts[0], "a");
}

// The file has five rows of gamma, five of beta and three of alpha; the last row, with both
// variables missing, adds no level. Since n is numeric, its sorted order is 2, 9, 10, where text
// order would put 10 first.
TEST_F(Levels, OrderOptions) {
  // Levels: beta x5, alpha x3, gamma x5, delta x3 ... with numbers n and first-seen order.
  writeFile("o.csv",
            "g,c,n\n"
            "1,gamma,10\n1,beta,2\n1,gamma,10\n1,alpha,9\n1,beta,2\n1,gamma,10\n1,beta,2\n1,alpha,9\n"
            "1,gamma,10\n1,beta,2\n1,gamma,10\n1,beta,2\n1,alpha,9\n1,,.\n");
  struct Case {
    char order;
    std::vector<std::string> c, n;
  };
  std::vector<Case> cases{
      {'M', {"alpha", "beta", "gamma"}, {"2", "9", "10"}},
      {'D', {"gamma", "beta", "alpha"}, {"10", "2", "9"}},
      // FREQ: gamma and beta tie at 5; the Shell sort from alpha, beta, gamma keeps beta first.
      {'F', {"beta", "gamma", "alpha"}, {"2", "10", "9"}},
      {'I', {"alpha", "beta", "gamma"}, {"2", "9", "10"}},
  };
  for (const Case& k : cases) {
    int code = eachGroup(
        "o", {"c", "n"}, {},
        [&](int, int rc, LevContext* d) {
          ASSERT_EQ(rc, kLevOk);
          EXPECT_EQ(testing::LevFixture::levels(d->classVars[0]), k.c) << k.order;
          EXPECT_EQ(testing::LevFixture::levels(d->classVars[1]), k.n) << k.order;
          // Look-ups go through the byte-sorted copy to the list index.
          for (int j = 0; j < 3; ++j) {
            char text[16];
            std::memcpy(text, d->classVars[0].levels[j], static_cast<std::size_t>(d->classVars[0].width));
            // The result must be the position in the chosen order and not in byte order: under 'D'
            // the list is gamma, beta, alpha, so gamma has to give 0 although it sorts last.
            EXPECT_EQ(zlevlwh(nullptr, &d->classVars[0], text), j);
          }
        },
        nullptr, -1, k.order);
    EXPECT_EQ(code, 0);
  }
}

TEST_F(Levels, FreqTiesFollowTheExactShellSortOrder) {
  // Records in ascending text order a..h with frequencies; ties resolved by the gap sequence 4, 2, 1.
  std::vector<std::int64_t> freq{1, 2, 1, 2, 1, 2, 1, 2};
  std::vector<std::int64_t> perm{0, 1, 2, 3, 4, 5, 6, 7};
  // The perm vector is carried along with the keys, so afterwards it tells where each record came
  // from. The key type "-L" gives descending order here.
  ShellSort(freq.data(), 8, perm.data(), "-L", "", 8, 8);
  // Gaps 4 and 2 compare positions of the same parity, which hold equal keys, so nothing moves
  // until gap 1. There the 2s pass the 1s, and equal keys keep their order.
  EXPECT_EQ(freq, (std::vector<std::int64_t>{2, 2, 2, 2, 1, 1, 1, 1}));
  // Hand-traced: gap 4 does nothing; gap 2 swaps (0,1)? no: out of order when compare == -1.
  EXPECT_EQ(perm, (std::vector<std::int64_t>{1, 3, 5, 7, 0, 2, 4, 6}));
  // Missing values sort first under "D" and are equal to one another.
  std::vector<double> v{3.0, missingValue(), 1.0, specialMissing('A')};
  std::vector<std::int64_t> p2{0, 1, 2, 3};
  ShellSort(v.data(), 4, p2.data(), "D", "", 8, 8);
  // The two missing values count as equal, so the test does not ask which of them comes first.
  EXPECT_TRUE(isMissing(v[0]) && isMissing(v[1]));
  EXPECT_EQ(v[2], 1.0);
  EXPECT_EQ(v[3], 3.0);
}

TEST_F(Levels, ReferenceLevels) {
  writeFile("r.csv", "g,c\n1,beta\n1,alpha\n1,gamma\n2,alpha\n2,beta\n");
  struct Case {
    std::int32_t ref;
    const char* text;
    std::vector<std::string> want;
    int secondGroupRef;  // levels alpha, beta: the sorted position of the reference level
  };
  // The reference level moves to the end while the others keep their sorted order: with alpha as
  // reference, alpha, beta, gamma becomes beta, gamma, alpha. The quoted text matches despite its
  // leading blanks.
  std::vector<Case> cases{
      {kRefFirst, nullptr, {"beta", "gamma", "alpha"}, 0},
      {kRefLast, nullptr, {"alpha", "beta", "gamma"}, 1},
      {kRefQuoted, "  beta", {"alpha", "gamma", "beta"}, 1},
  };
  for (const Case& k : cases) {
    int code = runStep([&] {
      DataSet* ds = xdsopen("r");
      xytexit([ds] { xoclose(ds, 0); });
      ByVariable by{var(ds, "g")->number, false};
      xbyset(ds, &by, 1, false);
      LevContext* d = makeDesign(ds, {"c"}, {}, {{{}, {0}, {}}});
      d->classVars[0].refIndex = k.ref;
      d->classVars[0].refText = const_cast<char*>(k.text);
      LevRunContext* run = makeRun(ds, d);
      ASSERT_TRUE(xbynext(ds));
      ASSERT_EQ(zlevrgi(run), kLevOk);
      EXPECT_EQ(levels(d->classVars[0]), k.want);
      // The code given is restored for the next group.
      zlevtrm(run, -17);
      run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      ASSERT_TRUE(xbynext(ds));
      ASSERT_EQ(zlevrgi(run), kLevOk);
      // zlevrgi replaces the code in refIndex by a position within the group's sorted levels.
      // Without the reset, group 2 would start from group 1's position instead of kRefLast or the
      // like; for kRefLast the answer changes because group 2 has two levels and not three.
      EXPECT_EQ(d->classVars[0].refIndex, k.secondGroupRef);
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(Levels, MissingReferenceLevelIsReported) {
  writeFile("r.csv", "g,c\n1,beta\n1,alpha\n");
  LogCapture log;
  int code = runStep([&] {
    DataSet* ds = xdsopen("r");
    xytexit([ds] { xoclose(ds, 0); });
    xbynext(ds);
    LevContext* d = makeDesign(ds, {"c"}, {}, {{{}, {0}, {}}});
    d->classVars[0].refIndex = kRefQuoted;
    d->classVars[0].refText = const_cast<char*>("delta");
    LevRunContext* run = makeRun(ds, d);
    EXPECT_EQ(zlevrgi(run), kLevRefMissing);
    EXPECT_GE(d->rc, 112);
    // The step's result is 3000 only if the lambda gets as far as this call, so the comparison
    // below also shows that zlevrgi returned to its caller.
    xexit(3000);
  });
  EXPECT_EQ(code, 3000);
  ASSERT_TRUE(log.has(172, 394));
  EXPECT_EQ(log.find(172, 394).inserts[0], "c");
}

// Group 1 has only missing values of c, so zlevrgi returns kLevNoData. That must not end the run:
// the loop goes on and group 2 is levelized normally.
TEST_F(Levels, GroupWithoutLevelsIsSkipped) {
  writeFile("e.csv", "g,c,y\n1,,1\n1,,2\n2,a,3\n");
  std::vector<int> rcs;
  int code = eachGroup("e", {"c"}, {}, [&](int, int rc, LevContext*) { rcs.push_back(rc); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rcs, (std::vector<int>{kLevNoData, kLevOk}));
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Four levels give three columns, stored row by row, so level i and column j are at m[i * 3 + j].
// A column such as 1, 1, -1, -1 would pass: its sum is 0 and its sum of squares is 4, the number
// of levels.
TEST_F(Levels, CodingMatricesHaveCentredColumnsOfSumOfSquaresN) {
  writeFile("c.csv", "g,c\n1,a\n1,b\n1,c\n1,d\n");
  for (int code : {1, 3, 5, 8, 10}) {
    int rc = runStep([&] {
      DataSet* ds = xdsopen("c");
      xytexit([ds] { xoclose(ds, 0); });
      xbynext(ds);
      LevContext* d = makeDesign(ds, {"c"}, {}, {{{}, {0}, {}}});
      d->classVars[0].paramCode = code;
      LevRunContext* run = makeRun(ds, d);
      ASSERT_EQ(zlevrgi(run), kLevOk);
      const double* m = d->classVars[0].coding;
      ASSERT_NE(m, nullptr) << code;
      for (int j = 0; j < 3; ++j) {
        double sum = 0, ss = 0;
        for (int i = 0; i < 4; ++i) {
          sum += m[i * 3 + j];
          ss += m[i * 3 + j] * m[i * 3 + j];
        }
        EXPECT_NEAR(sum, 0.0, 1e-12) << code;
        EXPECT_NEAR(ss, 4.0, 1e-12) << code;
      }
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(Levels, LeadingBlanksOfCharacterValuesMakeNoSecondLevel) {
  // The quotes keep the two blanks in front of the first a, so the file really holds two different
  // spellings of that level.
  writeFile("b.csv", "g,c,k\n1,\"  a\",1\n1,a,2\n1,b,3\n");
  int code = eachGroup("b", {"c"}, {}, [&](int, int rc, LevContext* d) {
    ASSERT_EQ(rc, kLevOk);
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"a", "b"}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
