// Raw values met again take the level they had: under a format that maps several raw values to one
// text, and not across a change of the data set or format the values are read through.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host/step.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

class LevelCaches : public testing::LevFixture {
 protected:
  struct Seen {
    std::vector<std::int32_t> level;
    std::vector<std::string> text;
    std::vector<std::uint32_t> status;
  };

  // zlevrgd over every observation: the level and text of CLASS variable 0 and the status.
  static Seen pass(LevRunContext* run) {
    Seen out;
    const ClassVarRec& c = run->design->classVars[0];
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      out.status.push_back(zlevrgd(run, nullptr, nullptr, nullptr));
      out.level.push_back(run->levelIndex[0]);
      out.text.emplace_back(run->classText[0], static_cast<std::size_t>(trimmedLength(run->classText[0], c.width)));
    }
    return out;
  }

  // The level state of CLASS variable 0 after the level collection of `design`: per level in text
  // order, its first 3 text bytes, frequency, first appearance and internal value.
  template <class Raw>
  static std::vector<std::tuple<std::string, long, long, Raw>> stateLevels(DataSet* ds, LevContext* design,
                                                                          Raw (*raw)(const LevelNode*)) {
    LevState* s = zlevini(ds, design);
    zlevadd(ds, s, design);
    ztrelst(&s->levelTree[0]);
    std::vector<std::tuple<std::string, long, long, Raw>> nodes;
    for (TreeNode* t = s->levelTree[0]; t; t = t->left) {
      const LevelNode* n = asLevel(t);
      nodes.emplace_back(std::string(n->text, 3), static_cast<long>(n->freq), static_cast<long>(n->firstSeen), raw(n));
    }
    xmpoold(s->pool);
    return nodes;
  }
};

TEST_F(LevelCaches, RawValuesFormattedAlikeShareTheirLevel) {
  // Under 3.0, 1.2 and 0.8 are both "1".
  writeFile("c.csv", "g,n\n1,1.2\n1,0.8\n1,1.6\n1,1.2\n1,.\n1,0.8\n");
  const int code = runStep([&] {
    DataSet* ds = xdsopen("c");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    var(ds, "n")->format = FormatSpec{FormatKind::kFixed, 3, 0};

    // The level state: every repeat counts, and the level keeps the smallest raw value.
    LevContext* alone = makeDesign(ds, {"n"}, {}, {{{}, {0}, {}}});
    EXPECT_EQ(stateLevels<double>(ds, alone, [](const LevelNode* n) { return n->raw.number; }),
              (std::vector<std::tuple<std::string, long, long, double>>{{"  1", 4, 0, 0.8}, {"  2", 1, 1, 1.6}}));

    // The observation look-up, twice over the same levels.
    LevContext* d = makeDesign(ds, {"n"}, {}, {{{}, {0}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(d->classVars[0].rawValues[0].number, 0.8);
    for (int round = 0; round < 2; ++round) {
      const Seen seen = pass(run);
      EXPECT_EQ(seen.level, (std::vector<std::int32_t>{0, 0, 1, 0, -1, 0}));
      EXPECT_EQ(seen.text, (std::vector<std::string>{"1", "1", "2", "1", ".", "1"}));
      EXPECT_EQ(seen.status, (std::vector<std::uint32_t>{0, 0, 0, 0, kDesignMissing | kLevelNotFound | kNotInDesign, 0}));
    }
  });
  EXPECT_EQ(code, 0);
}

TEST_F(LevelCaches, CharacterRawValuesJustifiedAlikeShareTheirLevel) {
  // " ab" and "ab" are one level; the level keeps the lower raw bytes, " ab".
  writeFile("t.csv", "g,t\n1,ab\n1,\" ab\"\n1,abc\n1,ab\n1,\n1,\" ab\"\n");
  const int code = runStep([&] {
    DataSet* ds = xdsopen("t");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));

    LevContext* alone = makeDesign(ds, {"t"}, {}, {{{}, {0}, {}}});
    EXPECT_EQ(stateLevels<std::string>(ds, alone,
                                       [](const LevelNode* n) { return std::string(n->raw.bytes, static_cast<std::size_t>(n->raw.length)); }),
              (std::vector<std::tuple<std::string, long, long, std::string>>{{"ab ", 4, 0, " ab"}, {"abc", 1, 1, "abc"}}));

    LevContext* d = makeDesign(ds, {"t"}, {}, {{{}, {0}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"ab", "abc"}));
    for (int round = 0; round < 2; ++round) {
      const Seen seen = pass(run);
      EXPECT_EQ(seen.level, (std::vector<std::int32_t>{0, 0, 1, 0, -1, 0}));
      EXPECT_EQ(seen.text, (std::vector<std::string>{"ab", "ab", "abc", "ab", "", "ab"}));
    }
  });
  EXPECT_EQ(code, 0);
}

TEST_F(LevelCaches, AnotherDataSetOrFormatReadsTheValuesAfresh) {
  writeFile("c.csv", "g,n\n1,1.2\n1,1.6\n1,1.2\n");
  writeFile("m.csv", "g,n\n1,1.2\n1,1\n1,2\n");
  const int code = runStep([&] {
    DataSet* ds = xdsopen("c");
    DataSet* other = xdsopen("m");
    xytexit([ds, other] {
      xoclose(ds, 0);
      xoclose(other, 0);
    });
    ASSERT_TRUE(xbynext(ds));
    ASSERT_TRUE(xbynext(other));
    VarDescriptor* n = var(ds, "n");
    n->format = FormatSpec{FormatKind::kFixed, 3, 0};
    LevContext* d = makeDesign(ds, {"n"}, {}, {{{}, {0}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    EXPECT_EQ(pass(run).level, (std::vector<std::int32_t>{0, 1, 0}));

    // The same levels read from another data set, as the LS-means margins are: 1.2 shows as itself
    // there and is no level.
    LevDataRec* own = run->data;
    LevDataRec margins{};
    margins.dataSet = other;
    margins.levelPool = own->levelPool;
    run->data = &margins;
    d->classVars[0].var = var(other, "n");
    Seen seen = pass(run);
    EXPECT_EQ(seen.level, (std::vector<std::int32_t>{-1, 0, 1}));
    EXPECT_EQ(seen.text, (std::vector<std::string>{"1.2", "1", "2"}));
    releaseReadVectors(&margins);
    run->data = own;
    d->classVars[0].var = n;
    EXPECT_EQ(pass(run).level, (std::vector<std::int32_t>{0, 1, 0}));

    // A new format of the variable: 1.6 is "1.6" under 3.1, 1.2 is "1.2"; neither is a level.
    n->format = FormatSpec{FormatKind::kFixed, 3, 1};
    seen = pass(run);
    EXPECT_EQ(seen.level, (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(seen.text, (std::vector<std::string>{"1.2", "1.6", "1.2"}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
