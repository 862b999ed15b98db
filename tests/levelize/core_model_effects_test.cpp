/*
 * Checks the setup work around a model: expanding and matching effects that name constructed
 * statements, adding variables supplied by a callback, searching an option's name list, and
 * running a sort through caller exits. The effect tests build parsed effects by hand, pass them to
 * zlevmod and read the resulting effect and variable lists from the LevContext. The sort test
 * keeps its input, output and counters in static members of Exits, which its exits share, so they
 * have to be reset between two sorts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "levelize/model_effects.h"
#include "levelize/order_tree.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

using testing::Node;
using testing::Parsed;

class CoreModelEffects : public testing::LevFixture {};

TEST_F(CoreModelEffects, EffectsOfSeparatedStatementsAreExpanded) {
  writeFile("m.csv", "c,x\na,1\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    xytexit([ds] { xoclose(ds, 0); });
    std::vector<std::int32_t> cls{var(ds, "c")->number};
    // x*S*T*c with statements S (3 records) and T (2 records).
    Parsed e({}, {kEffectStatementCode - 0, kEffectStatementCode - 1, 0}, {}, "S*T*c");
    Node model(nullptr, &cls, {&e});
    LevContext d{};
    d.levelWidth = -1;
    d.eftDone = 1;
    // Each range is the first record and the number of records: S owns records 0 to 2 and T owns 3
    // and 4 of the efts array below.
    EftStmtRange ranges[2]{{0, 3}, {3, 2}};
    d.nEftStmts = 2;
    d.eftStmts = ranges;
    const char* names[5] = {"S1", "S2", "S3", "T1", "T2"};
    EftRec efts[5]{};
    for (int k = 0; k < 5; ++k) {
      efts[k].name = names[k];
      efts[k].nameLen = 2;
    }
    d.nEft = 5;
    d.efts = efts;
    ASSERT_EQ(zlevmod(&d, ds, &model.node, -1, 2, &model.node, 5, 0, 0), 0);
    // Seven effects are the intercept at index 0 and the 3 * 2 = 6 pairs of one S record with one
    // T record. The expansion entry of the single model effect holds that 6.
    ASSERT_EQ(d.nEffects, 7);
    ASSERT_EQ(d.expansion[0], 6);
    std::vector<std::string> got;
    for (int k = 1; k < 7; ++k) {
      const EffectRec& ef = d.effects[k];
      got.emplace_back(ef.name);
      EXPECT_EQ(ef.expanded, k > 1 ? 1 : 0);
      // This compares pointers, not texts: the six expanded effects share one display name, while
      // each has a name of its own.
      EXPECT_EQ(ef.displayName, d.effects[1].displayName);
      EXPECT_EQ(ef.parsed, &e.p);
      EXPECT_EQ(ef.nParts, 2);
      EXPECT_EQ(ef.nCrossed, 1);
      EXPECT_EQ(ef.allClass[0], 0);
      EXPECT_EQ(ef.eftArea, &d.nEft);
    }
    // The second statement's record changes fastest.
    EXPECT_EQ(got, (std::vector<std::string>{"S1*T1*c", "S1*T2*c", "S2*T1*c", "S2*T2*c", "S3*T1*c", "S3*T2*c"}));
    EXPECT_STREQ(d.effects[1].displayName, "S*T*c");
    std::int32_t pos, count;
    ASSERT_EQ(zlevMatchKVTEfToEf(&e.p, &d, nullptr, &pos, &count), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(count, 6);
    std::vector<std::int32_t> marks(7, 0);
    // Marks are indexed by effect number. A mark on effect 4 (S2*T2*c) ends the run that starts at
    // effect 1, so the count drops from 6 to 3.
    marks[4] = 1;
    zlevMatchKVTEfToEf(&e.p, &d, marks.data(), &pos, &count);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(count, 3);

    // Added later from a pool: the constructed part resolved the same way.
    MemPool* pool = xmpoolc(0, 1024, 0x1006);
    EffectRec later{};
    zlevkvtAddLater(&d, &later, &e.p, pool);
    EXPECT_EQ(later.design, &d);
    ASSERT_EQ(later.nParts, 2);
    // A later effect is not expanded: it takes the first record of each statement, 0 for S and 3
    // for T, which gives the name S1*T1*c below.
    EXPECT_EQ(later.parts[0], 0);
    EXPECT_EQ(later.parts[1], 3);
    EXPECT_EQ(later.nAllClass, 1);
    later.name = nullptr;
    // zlevEffectNames works on the design's own effect list, so that list is swapped for the
    // single later effect and put back afterwards.
    EffectRec* saved = d.effects;
    const int savedCount = d.nEffects;
    d.effects = &later;
    d.nEffects = 1;
    zlevEffectNames(&d);
    EXPECT_STREQ(later.name, "S1*T1*c");
    d.effects = saved;
    d.nEffects = savedCount;
    // The pool was handed over for the later effect's storage, so it is deleted only after the
    // last use of that effect.
    xmpoold(pool);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(CoreModelEffects, ExtraVariablesJoinTheListsAfterTheStatementsOwn) {
  writeFile("m.csv", "c,x,z,k\na,1,2,b\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("m");
    xytexit([ds] { xoclose(ds, 0); });
    struct Supply {
      DataSet* ds;
      std::vector<std::int32_t> numbers;
    };
    Supply conts{ds, {var(ds, "z")->number}}, classes{ds, {var(ds, "k")->number}};
    LevExtraVars extra{};
    extra.nExtraCont = 1;
    extra.nExtraClass = 1;
    extra.contData = &conts;
    extra.classData = &classes;
    // The state is a cursor into numbers: a call uses one entry and steps on. Each Supply holds a
    // single number, so the cursor has to be 0 when each list starts, or the lookup would run past
    // the end.
    extra.fill = [](void* data, DataSet* set, void* record, std::int32_t* state) {
      auto* s = static_cast<Supply*>(data);
      // Continuous and CLASS records share the descriptor as their first member.
      xvname(set, s->numbers[static_cast<std::size_t>((*state)++)], static_cast<VarDescriptor**>(record));
    };
    std::vector<std::int32_t> cont{var(ds, "x")->number}, cls{var(ds, "c")->number};
    // x*z, where z is the first name that is no variable of the statement's lists (code -2).
    Parsed e({0, -2}, {}, {}, "x*z");
    Node model(&cont, &cls, {&e});
    LevContext d{};
    d.levelWidth = -1;
    d.extraVars = &extra;
    ASSERT_EQ(zlevmod(&d, ds, &model.node, 1, 2, &model.node, 5, 0, 0), 0);
    ASSERT_EQ(d.nCont, 2);
    EXPECT_EQ(d.contVars[1].var->nameView(), "z");
    ASSERT_EQ(d.nClass, 2);
    EXPECT_EQ(d.classVars[1].var->nameView(), "k");
    // The texts of the CLASS variables lie one after the other, so the added variable starts where
    // the first one ends.
    EXPECT_EQ(d.classVars[1].offset, d.classVars[0].width);
    ASSERT_EQ(d.nEffects, 2);
    // The code -2 has been resolved to position 1, where z was appended behind x.
    EXPECT_EQ(std::vector<int>(d.effects[1].contList, d.effects[1].contList + 2), (std::vector<int>{0, 1}));
  });
  EXPECT_EQ(code, 0);
}

TEST(CoreLists, NameListMembership) {
  // One name-list block holding "ab", "c" and "AB".
  std::vector<std::uint64_t> storage(8, 0);
  auto* block = reinterpret_cast<NameListBlock*>(storage.data());
  // The block stores the index of its last name, 2 for three names. Each name is a length byte
  // followed by its characters, with no terminator.
  block->lastIndex = 2;
  const unsigned char names[] = {2, 'a', 'b', 1, 'c', 2, 'A', 'B'};
  std::memcpy(block->names, names, sizeof names);
  OptionSlot slot{};
  slot.present = 1;
  slot.itemType = kItemNameList;
  slot.value.list.count = 3;
  slot.items = block;
  // The result is a zero-based position, and the number of names (3) stands for not found. The
  // name "a" is not found although "ab" begins with it.
  EXPECT_EQ(zlstmel(&slot, 3, "c", 1), 1);
  EXPECT_EQ(zlstmel(&slot, 3, "AB", 2), 2);  // exact bytes: case counts
  EXPECT_EQ(zlstmel(&slot, 3, "a", 1), 3);
}

// The sort's exits, counting their calls.
struct Exits {
  static inline int inits = 0, terms = 0, gets = 0, puts = 0;
  static inline std::vector<double> in, out;
  static inline SortBlock* block = nullptr;
  // Starts as true, so a false value after the sort proves that init ran and saw no callable get
  // exit.
  static inline bool getCallableDuringInit = true;
  static int init(SortRequest*, void*, int) {
    ++inits;
    // The further exits become callable only after the caller's initialization.
    getCallableDuringInit = block->callableExits[kSortGetExit] != nullptr;
    return 0;
  }
  static int term(SortRequest*, void*, int status) {
    ++terms;
    return status;
  }
  static int get(SortRequest*, void* record, int) {
    // The count of records delivered is also the read position, and reaching the end of the input
    // is reported by the return code, not by a record.
    if (gets >= static_cast<int>(in.size())) return kUtilEnd;
    std::memcpy(record, &in[static_cast<std::size_t>(gets++)], 8);
    return 0;
  }
  static int put(SortRequest*, void* record, int) {
    double v;
    // The record arrives as untyped bytes, so it is copied into a double, not read through a cast
    // pointer.
    std::memcpy(&v, record, 8);
    out.push_back(v);
    ++puts;
    return 0;
  }
};

TEST(CoreSortBridge, ExitsAreCallableOnlyWhileTheSortRuns) {
  int code = runStep([] {
    SortBlock b;
    Exits::block = &b;
    Exits::in = {3, 1, 2};
    b.initExit = Exits::init;
    b.termExit = Exits::term;
    b.exits[kSortGetExit] = Exits::get;
    b.exits[kSortPutExit] = Exits::put;
    b.request.recordLength = 8;
    b.request.keyCount = 1;
    EXPECT_EQ(zsort(&b), 3);
    EXPECT_EQ(Exits::inits, 1);
    EXPECT_EQ(Exits::terms, 1);
    EXPECT_FALSE(Exits::getCallableDuringInit);
    EXPECT_EQ(Exits::out, (std::vector<double>{1, 2, 3}));
    // Once the sort has returned, no callable exit may remain set, even though the block itself
    // can be used again.
    for (SortExit e : b.callableExits) EXPECT_EQ(e, nullptr);
    // A block without an initialization exit sorts as well.
    b.initExit = nullptr;
    Exits::in = {5, 4};
    // The read position still stands at 3 from the first sort. Left there, get would report the
    // end at once for the two new values.
    Exits::gets = 0;
    Exits::out.clear();
    EXPECT_EQ(zsort(&b), 2);
    EXPECT_EQ(Exits::out, (std::vector<double>{4, 5}));
    EXPECT_EQ(Exits::inits, 1);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
