#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/step.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// A design built by hand over observations given as texts: CLASS variables m1, m2 (members of
// a multimember part MM with weights w1, w2), t (period), s (subject) and l (lagged variable);
// effects Intercept, MM and LAG(l / WITHIN=s PERIOD=t).
struct Observation {
  const char* texts[5];  // m1 m2 t s l; "" is not a level
  double w1, w2;
};

struct PartsDesign {
  VarDescriptor vars[5]{};
  ClassVarRec classes[5]{};
  ContVarRec conts[2]{};
  std::vector<std::vector<std::string>> levelTexts{{"a", "b"}, {"a", "b"}, {"1", "2", "3"}, {"x", "y"}, {"u", "v"}};
  std::vector<std::vector<char*>> levelPtrs;
  std::vector<std::vector<std::int32_t>> identity;
  std::int32_t mmClass[2]{0, 1}, mmCont[2]{0, 1}, lagClass[1]{4}, within[1]{3};
  double mmValues[2]{}, lagValues[2]{};
  // Subject x has l = u at times 1 and 2; subject y has l = v at time 1 only.
  std::int32_t table[6]{1, 1, 0, 2, 0, 0};
  EftLagRec lag{};
  EftRec efts[2]{};
  std::int32_t partMM[1]{0}, partLag[1]{1};
  EffectRec effects[3]{};
  EffectCell cells[3]{};
  LevContext d{};
  LevDataRec data{};
  LevRunContext run{};
  std::int32_t levelIndex[5]{};
  double contValues[2]{};
  char textBuf[5][1]{};
  char* classText[5];
  const Observation* current = nullptr;

  static int getVals(LevRunContext* run, const ValueRequest& r) {
    auto* self = static_cast<PartsDesign*>(run->design->hookData);
    for (int i = 0; i < 5; ++i)
      if (r.classText) r.classText[i][0] = self->current->texts[i][0] ? self->current->texts[i][0] : ' ';
    if (r.cont) {
      r.cont[0] = self->current->w1;
      r.cont[1] = self->current->w2;
    }
    return 1;
  }

  PartsDesign() {
    levelPtrs.resize(5);
    identity.resize(5);
    for (int i = 0; i < 5; ++i) {
      ClassVarRec& c = classes[i];
      c.var = &vars[i];
      c.width = 1;
      c.nLevels = static_cast<int>(levelTexts[static_cast<std::size_t>(i)].size());
      for (auto& t : levelTexts[static_cast<std::size_t>(i)]) levelPtrs[static_cast<std::size_t>(i)].push_back(t.data());
      for (int k = 0; k < c.nLevels; ++k) identity[static_cast<std::size_t>(i)].push_back(k);
      c.levels = c.sortedLevels = levelPtrs[static_cast<std::size_t>(i)].data();
      c.sortedIndex = identity[static_cast<std::size_t>(i)].data();
      classText[i] = textBuf[i];
    }
    conts[0].var = &vars[0];
    conts[1].var = &vars[1];
    efts[0].kind = 1;
    efts[0].nClass = 2;
    efts[0].classPos = mmClass;
    efts[0].nCont = 2;
    efts[0].contPos = mmCont;
    efts[0].nColumns = 2;
    efts[0].values = mmValues;
    lag.nLag = 1;
    lag.nWithin = 1;
    lag.within = within;
    lag.lagVar = 4;
    lag.periodVar = 2;
    lag.nPeriods = 3;
    lag.roleVar = -1;
    lag.lagDesign = {2, table, nullptr};
    efts[1].kind = 5;
    efts[1].nClass = 1;
    efts[1].classPos = lagClass;
    efts[1].nColumns = 2;
    efts[1].values = lagValues;
    efts[1].lag = &lag;
    effects[1].nParts = effects[2].nParts = 1;
    effects[1].parts = partMM;
    effects[2].parts = partLag;
    for (int e = 0; e < 3; ++e) {
      EffectRec& ef = effects[e];
      ef.nCombos = ef.nClassCols = 1;
      ef.nColumns = ef.nParts ? 2 : 1;
      ef.firstColumn = e == 0 ? 0 : 1 + 2 * (e - 1);
    }
    d.nClass = 5;
    d.classVars = classes;
    d.nCont = 2;
    d.contVars = conts;
    d.nEft = 2;
    d.efts = efts;
    d.nEffects = 3;
    d.effects = effects;
    d.effectValues = cells;
    d.nColumns = 5;
    d.hasLag = 1;
    d.flags.noStandardize = true;
    d.hookData = this;
    run.design = &d;
    run.data = &data;
    run.levelIndex = levelIndex;
    run.contValues = contValues;
    run.classText = classText;
    run.access.getVals = getVals;
  }

  std::uint32_t status(const Observation& o) {
    current = &o;
    return zlevrgd(&run, nullptr, nullptr, nullptr);
  }
};

TEST(ConstructedParts, StatusOfMultimemberAndLagParts) {
  PartsDesign h;
  struct Case {
    Observation obs;
    bool noEffect;
    std::uint32_t status;
    std::int32_t lagLevel;
  };
  std::vector<Case> cases{
      {{{"a", "b", "1", "x", "u"}, 1, 1}, false, 0, -2},          // within the first NLAG periods
      {{{"a", "b", "2", "x", "u"}, 1, 1}, false, 0, 0},           // x had u at time 1
      {{{"a", "b", "2", "y", "u"}, 1, 1}, false, 0, 1},           // y had v at time 1
      {{{"a", "b", "3", "y", "u"}, 1, 1}, false, 0x22, -1},       // y has no time 2
      {{{"a", "b", "2", "", "u"}, 1, 1}, false, 0x2A, -1},        // no subject level
      {{{"", "b", "1", "x", "u"}, 1, 1}, false, 0x08, -2},        // one member missing: usable
      {{{"", "", "1", "x", "u"}, 1, 1}, false, 0x2A, -2},         // every member missing
      {{{"", "", "1", "x", "u"}, 1, 1}, true, 0x48, -2},          // ... kept empty under NOEFFECT
      {{{"a", "b", "1", "x", "u"}, missingValue(), 1}, false, 0x32, -2},  // a known member's weight
      {{{"", "b", "1", "x", "u"}, missingValue(), 1}, false, 0x1A, -2},   // an unknown member's weight
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    h.efts[0].noEffect = c.noEffect;
    EXPECT_EQ(h.status(c.obs), c.status) << k;
    EXPECT_EQ(h.lag.lagLevel, c.lagLevel) << k;
    EXPECT_EQ(h.effects[1].keptMissing, c.noEffect ? 1 : 0) << k;
  }
  // A kept-empty part contributes a zero block.
  h.efts[0].noEffect = 1;
  h.mmValues[0] = h.mmValues[1] = 0.0;
  h.lagValues[0] = 1.0;
  std::vector<double> row(5, -1.0);
  h.status(cases[7].obs);
  zlevrgx(&h.run, nullptr, nullptr, row.data());
  EXPECT_EQ(row, (std::vector<double>{1, 0, 0, 1, 0}));
  EXPECT_EQ(h.efts[0].computed, 0);

  // STDIZE: the weights of the known members must not sum to zero.
  h.efts[0].noEffect = 0;
  h.efts[0].stdize = 1;
  EXPECT_EQ(h.status({{"a", "b", "1", "x", "u"}, 1, -1}), 0x22u);
  EXPECT_EQ(h.status({{"a", "", "1", "x", "u"}, 1, -1}), 0x08u);
  h.efts[0].stdize = 0;
  // Without a lag design for the group the LAG part is not tested.
  h.d.hasLag = 0;
  EXPECT_EQ(h.status({{"a", "b", "3", "y", "u"}, 1, 1}), 0u);
}

TEST(ConstructedParts, LagGroupsThroughTheGroupTreeAndDesignRoles) {
  PartsDesign h;
  // Groups by tree: only subject y is known, as group 0; its row of the table holds v at time 1.
  struct Group {
    LagGroupNode node;
    std::int32_t more;
  } y{};
  y.node.key[0] = 1;
  y.node.ordinal = 0;
  TreeNode* root = nullptr;
  const int keyOffset = static_cast<int>(offsetof(LagGroupNode, key));
  ztrebdf(&root, &y.node.link, 4, keyOffset, levelKeyCompare);
  std::int32_t treeTable[3]{2, 0, 0};
  h.lag.lagDesign = {1, treeTable, root};
  h.status({{"a", "b", "2", "y", "u"}, 1, 1});
  EXPECT_EQ(h.lag.lagLevel, 1);
  EXPECT_EQ(h.status({{"a", "b", "2", "x", "u"}, 1, 1}), 0x22u);  // x is no group of the tree
  EXPECT_EQ(h.lag.lagLevel, -1);
  EXPECT_EQ(root, &y.node.link);  // looked up, never inserted
  EXPECT_EQ(root->left, nullptr);

  // DESIGNROLE (continuous w2): 0 reads the role-0 design, missing reads none.
  std::int32_t roleTable[6]{0, 0, 0, 1, 0, 0};
  LagDesignTable roleZero{2, roleTable, nullptr};
  h.lag.lagDesign = {2, h.table, nullptr};
  h.lag.roleZeroDesign = &roleZero;
  h.lag.roleVar = 1;
  h.efts[0].nCont = 0;  // the MM part without weights, so w2 only steers the role
  h.status({{"a", "b", "2", "y", "u"}, 1, 0.0});
  EXPECT_EQ(h.lag.lagLevel, 0);
  h.status({{"a", "b", "2", "y", "u"}, 1, 5.0});
  EXPECT_EQ(h.lag.lagLevel, 1);
  EXPECT_EQ(h.status({{"a", "b", "2", "y", "u"}, 1, missingValue()}) & 0x22u, 0x22u);
  EXPECT_EQ(h.lag.lagLevel, -1);
  h.lag.roleZeroDesign = nullptr;
  h.lag.roleVar = -1;
  h.lag.noLagDesign = 1;
  h.status({{"a", "b", "2", "x", "u"}, 1, 1});
  EXPECT_EQ(h.lag.lagLevel, -1);
}

TEST(ConstructedParts, VariableMaskAndFullRankMark) {
  int code = runStep([] {
    PartsDesign h;
    h.data.levelPool = xmpoolc(0, 1024, 0x1006);
    VarMask* m = SetInmodel(&h.run);
    ASSERT_EQ(m, SetInmodel(&h.run));  // built once
    EXPECT_EQ(m->active, '0');
    EXPECT_EQ(std::string(m->effectOn, 3), "111");
    EXPECT_EQ(std::string(m->eftOn, 2), "11");
    EXPECT_EQ(std::string(m->classOn, 5), "11111");
    EXPECT_EQ(std::string(m->contOn, 2), "11");
    // An active mask that leaves the MM effect out: its empty part no longer excludes.
    EXPECT_EQ(h.status({{"", "", "1", "x", "u"}, 1, 1}), 0x2Au);
    m->active = '1';
    m->effectOn[1] = '0';
    EXPECT_EQ(h.status({{"", "", "1", "x", "u"}, 1, 1}), 0x08u);
    m->active = '0';

    // Full rank: a CLASS variable without level excludes only when the model uses it.
    h.d.flags.fullRank = true;
    h.d.varMask = nullptr;
    h.d.nEft = 0;
    h.d.hasLag = 0;
    h.effects[1].nParts = h.effects[2].nParts = 0;
    std::int32_t aOnly[2]{0, 0};
    h.effects[1].nCrossed = h.effects[1].nAllClass = 1;
    h.effects[1].allClass = h.effects[1].crossed = aOnly;
    EXPECT_EQ(h.status({{"", "b", "1", "x", "u"}, 1, 1}), 0x2Au);
    EXPECT_EQ(h.status({{"a", "", "1", "x", "u"}, 1, 1}), 0x0Au);
    xmpoold(h.data.levelPool);
  });
  EXPECT_EQ(code, 0);
}

TEST(ConstructedParts, RowComparisonsAndIntegerLists) {
  // A*B(C): rows (a, b, c) sorted by c, then (a, b).
  std::int32_t allClass[6]{0, 1, 2};
  std::int32_t rows[]{0, 0, 0, 1, 1, 0, 0, 1, 1};
  EffectRec ef{};
  ef.nCrossed = 2;
  ef.nNested = 1;
  ef.nAllClass = 3;
  ef.allClass = ef.crossed = allClass;
  ef.nested = allClass + 2;
  ef.combos = rows;
  ef.nCombos = 3;
  std::int32_t key[3]{1, 1, 0};
  EXPECT_EQ(eCompare(&ef, 0, key), -1);
  EXPECT_EQ(eCompare(&ef, 1, key), 0);
  EXPECT_EQ(eCompare(&ef, 2, key), 1);  // the nested level decides first
  std::int32_t values[2]{5, 7}, levels[4]{7, 0, 5, 0}, positions[2]{2, 0};
  EXPECT_EQ(EqIntList(values, levels, 2, positions), 1);
  levels[0] = 6;
  EXPECT_EQ(EqIntList(values, levels, 2, positions), 0);
  EXPECT_EQ(EqIntList(values, levels, 0, positions), 1);
}

}  // namespace
}  // namespace qrv
