// The control level of LS-means differences from quoted values: blanks around a value do not
// matter, letter case does; combinations that do not occur name nothing; a constructed part varies
// slowest (multimember level 2 and CLASS level 1 of three: 2 x 3 + 1 = 7).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/control_levels.h"
#include "levelize/design.h"
#include "platform/parser.h"

namespace qrv {
namespace {

struct Fixture {
  // CLASS variables A (a1 a2 a3), B (b1 b2), C (c0 c1 c2); levels two characters wide.
  std::vector<std::vector<std::string>> levelTexts{{"a1", "a2", "a3"}, {"b1", "b2"}, {"c0", "c1", "c2"}};
  // These arrays, like the other pointers set up here, refer to the fixture's own members, so a
  // copied Fixture would still point into the original.
  std::vector<std::vector<char*>> levelPtrs;
  std::vector<ClassVarRec> classVars;
  std::vector<std::string> memberNames{"m0", "m1", "m2", "m3"};
  std::vector<char*> memberPtrs;
  std::vector<std::int32_t> memberLens{2, 2, 2, 2};
  EftRec eft{};
  std::vector<std::int32_t> aList{0}, abList{0, 1}, cList{2}, parts{0};
  // abCombos lists pairs: a1b1, a1b2, a2b1, a3b2. The combinations a2b2 and a3b1 are left out on
  // purpose for the tests, and a position in this list is the level number returned for A*B.
  std::vector<std::int32_t> aCombos{0, 1, 2}, abCombos{0, 0, 0, 1, 1, 0, 2, 1}, cCombos{0, 1, 2};
  EffectRec a{}, ab{}, mc{};
  LevContext design{};

  Fixture() {
    for (auto& texts : levelTexts) {
      levelPtrs.emplace_back();
      for (auto& t : texts) levelPtrs.back().push_back(t.data());
    }
    classVars.resize(3);
    for (std::size_t v = 0; v < 3; ++v) {
      classVars[v] = ClassVarRec{};
      classVars[v].nLevels = static_cast<std::int32_t>(levelTexts[v].size());
      classVars[v].levels = levelPtrs[v].data();
      classVars[v].width = 2;
    }
    for (auto& n : memberNames) memberPtrs.push_back(n.data());
    eft.kind = 1;
    eft.nColumns = 4;
    eft.levelNames = memberPtrs.data();
    eft.levelNameLens = memberLens.data();
    design.nClass = 3;
    design.classVars = classVars.data();
    design.nEft = 1;
    design.efts = &eft;
    // Derives the number of combinations from the flat list, so A*B with 8 numbers over 2
    // variables gets 4. Each effect has one column per combination until the constructed part is
    // added below.
    auto set = [&](EffectRec& e, const char* name, std::vector<std::int32_t>& cls, std::vector<std::int32_t>& combos) {
      e.name = const_cast<char*>(name);
      e.nAllClass = static_cast<std::int32_t>(cls.size());
      e.allClass = cls.data();
      e.combos = combos.data();
      e.nCombos = static_cast<std::int32_t>(combos.size() / cls.size());
      e.nColumns = e.nCombos;
      e.design = &design;
    };
    set(a, "A", aList, aCombos);
    set(ab, "A*B", abList, abCombos);
    set(mc, "M*C", cList, cCombos);
    // Has to follow set(), which gave M*C only the 3 columns of its CLASS part; the 4 members
    // times 3 levels make 12.
    mc.nParts = 1;
    mc.parts = parts.data();
    mc.nClassCols = 3;
    mc.nColumns = 12;
  }
};

struct Values {
  std::vector<std::string> texts;
  std::vector<TextItem> items;
  OptionSlot slot;
  explicit Values(std::vector<std::string> t) : texts(std::move(t)) {
    // The items point at the characters in texts, so texts must not change after this loop.
    for (auto& s : texts) items.push_back({static_cast<std::int32_t>(s.size()), s.data()});
    slot.present = 1;
    slot.itemType = kItemTextList;
    slot.value.list.count = static_cast<std::int32_t>(items.size());
    // Taken only once the list is complete, since push_back may move the array.
    slot.items = items.data();
  }
};

// The result is a level number counted from 0, or -1 when the values name no level. With n = 0 the
// values are not looked at: "a2" gives 0 there, not its own number 1. One value too many is
// reported as 177, yet the first two still give level 2.
TEST(ControlLevels, ValuesNameOneLevelOfTheEffect) {
  Fixture f;
  struct Case {
    const EffectRec* effect;
    std::vector<std::string> values;
    std::int32_t n, expected;
    int message;          // 183/message, 0 none
    std::string insert;   // the value shown by 183/100
  } cases[] = {
      {&f.a, {"a2"}, 0, 0, 0, ""},
      {&f.a, {"  a2 "}, 1, 1, 0, ""},
      {&f.a, {"A2"}, 1, -1, 100, "A2"},
      {&f.a, {" "}, 1, -1, 100, "' '"},
      {&f.ab, {"a3", "b2"}, 2, 3, 0, ""},
      {&f.ab, {"a3", "b1"}, 2, -1, 178, ""},
      {&f.ab, {"a3"}, 1, -1, 176, ""},
      {&f.ab, {"a2", "b1", "x"}, 3, 2, 177, ""},
      {&f.mc, {"m2", "c1"}, 2, 7, 0, ""},
      // A value of any length is copied whole.
      {&f.a, {std::string(1000, 'z')}, 1, -1, 100, std::string(1000, 'z')},
  };
  for (const auto& c : cases) {
    Values v(c.values);
    // No case expects -2, so it shows up if the call ends without returning a level.
    std::int32_t got = -2;
    LogCapture log;
    // The step's code follows the log and not the result: the surplus value returns a valid level
    // and still raises the code.
    EXPECT_EQ(runStep([&] { got = zmccntl(c.n, &v.slot, 0, &f.design, c.effect); }),
              c.message == 0 ? 0 : kLoggedTroubleCode);
    EXPECT_EQ(got, c.expected) << c.values[0];
    if (c.message != 0) {
      EXPECT_TRUE(log.has(183, c.message)) << c.values[0];
      if (!c.insert.empty()) {
        // The value is the second insert of the message; a blank one is expected in quotes so that
        // it can be seen.
        EXPECT_EQ(log.find(183, 100).inserts.at(1), c.insert);
      }
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.values[0];
    }
  }
}

}  // namespace
}  // namespace qrv
