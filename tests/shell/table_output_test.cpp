/*
 * Checks the routines that turn results into output tables, from method lookup up to the finished
 * listing. The lower parts use objects whose methods note their calls, so a test can compare which
 * method ran on which object and with which arguments. The middle part replaces the result table
 * routines to see which of them the dispatcher runs, in what order and how a failure ends the
 * step. The last part runs the layer over the host's output service and compares the listing with
 * the JSON. A table is set up, given its columns, has them ended, gets rows, and is bound to a
 * template before it is closed. The recorders work through file-level or static variables, so each
 * test resets or reinstalls them before its calls.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/step.h"
#include "levelize/design.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

// What the most recent recorded call received. The field id holds the argument count of that call,
// not a method number.
struct Calls {
  int id = 0;
  std::int32_t word = 0;
  void* data = nullptr;
};

// The test clears this before each lookup, so values left by the previous case cannot pass for
// those of a call that never reached record.
Calls last;

// The return value 7 differs from the 1 of bogus and from the negative unknown-method status, so
// the result alone shows that this function was reached.
std::int32_t record(YdlObject*, void* data, std::int32_t word, std::int32_t argc, MethodArg*) {
  last = {argc, word, data};
  return 7;
}

// A class with methods spread over buckets, the same id in parent and child, and a collision chain.
struct TwoLevelClasses {
  // The two recording descriptors differ in their last field, which arrives as the word argument.
  // Word 3 therefore means that the parent's entry was chosen and word 5 the child's.
  YdlDescriptor recordWord3{record, nullptr, 3};
  YdlDescriptor recordWord5{record, nullptr, 5};
  YdlDescriptor bogusDesc{bogus, nullptr, 0};
  int parentData = 1, childData = 2;
  // An entry holds the next entry of its bucket, the data pointer handed to the method, the
  // descriptor and the method number. The entries and buckets point at members of this same
  // object, so a copy would still refer to the original.
  YdlMethodEntry parent316{nullptr, &parentData, &recordWord3, 316};
  YdlMethodEntry parent164{&parent316, &parentData, &bogusDesc, 164};  // 164 & 7 == 316 & 7 == 4
  YdlMethodEntry child338{nullptr, &childData, &recordWord5, 338};
  YdlMethodEntry child316{nullptr, &childData, &recordWord5, 316};
  YdlMethodEntry* parentBuckets[8] = {};
  YdlMethodEntry* childBuckets[8] = {};
  YdlClass parent, child;

  TwoLevelClasses() {
    // The head of this bucket is 164 and 316 hangs behind it, so finding 316 in the parent means
    // stepping past an entry with another number.
    parentBuckets[316 & 7] = &parent164;
    childBuckets[338 & 7] = &child338;
    childBuckets[316 & 7] = &child316;
    parent.buckets = parentBuckets;
    // The mask is the bucket count less one: with 8 buckets, 338 & 7 = 2 selects the child's
    // bucket for 338.
    parent.mask = 7;
    child.parent = &parent;
    child.buckets = childBuckets;
    child.mask = 7;
  }
};

TEST(TableOutputDispatch, LooksUpTheClassChain) {
  TwoLevelClasses c;
  YdlObject obj{&c.child};
  struct Case {
    const YdlClass* cls;
    std::int32_t method;
    std::int32_t want;
    void* data;
    std::int32_t word;
  } cases[] = {
      {nullptr, 338, 7, &c.childData, 5},         // own class
      {nullptr, 316, 7, &c.childData, 5},         // the child's entry hides the parent's
      {&c.parent, 316, 7, &c.parentData, 3},      // a given class starts the search there
      {nullptr, 164, 1, nullptr, 0},              // found in the parent, behind a chain link
      {nullptr, 299, kYdlUnknownMethod, nullptr, 0},
      {&c.parent, 338, kYdlUnknownMethod, nullptr, 0},
  };
  for (const auto& k : cases) {
    last = {};
    // The count 2 goes with a null argument array, which works because neither record nor bogus
    // reads the arguments.
    EXPECT_EQ(wobmth(&obj, k.cls, k.method, 2, nullptr), k.want) << k.method;
    // Rows that expect another result reach no recorder, so their data and word columns are
    // placeholders and are not compared.
    if (k.want == 7) {
      EXPECT_EQ(last.data, k.data) << k.method;
      EXPECT_EQ(last.word, k.word) << k.method;
      EXPECT_EQ(last.id, 2) << "the argument count is passed on";
    }
  }
  // The top bit is set, so the value is negative as a signed number and falls under the same
  // negative-status check as a method's own failure.
  EXPECT_EQ(kYdlUnknownMethod, static_cast<std::int32_t>(0x80008001u));
  EXPECT_LT(kYdlUnknownMethod, 0);
}

TEST(TableOutputDispatch, BogusDoesNothingAndReturnsOne) {
  EXPECT_EQ(bogus(nullptr, nullptr, 0, 0, nullptr), 1);
}


// ---- the layer against a recording output service ----

struct Recorded {
  YdlObject* obj;
  std::int32_t method;  // -1: setAttributes, -4: end
  std::int32_t word;
  // A copy of the argument array, which outlives the caller's. Pointers inside the arguments still
  // lead to the caller's storage.
  std::vector<MethodArg> args;

  // Keys keep the order of the call and their repeats, so comparing them checks the order of the
  // arguments as well.
  std::vector<std::int16_t> keys() const {
    std::vector<std::int16_t> k;
    for (const auto& a : args) k.push_back(a.key);
    return k;
  }
  // Counts from zero among the arguments with this key: nth is decremented on a key match and on
  // no other argument. With two dynamic values, find(key, 1) gives the second. Null means there
  // are fewer matches.
  const MethodArg* find(std::int16_t key, int nth = 0) const {
    for (const auto& a : args)
      if (a.key == key && nth-- == 0) return &a;
    return nullptr;
  }
};

// Objects whose methods record every call. A method returns the status queued for it (0 by
// default); creating methods fill the slot they are given.
struct RecordingOutput {
  // The methods are plain functions with no pointer to the recorder, so they find it here. The
  // constructor sets it and the destructor clears it, so use one recorder at a time and keep it
  // alive while methods run.
  static inline RecordingOutput* active = nullptr;
  std::vector<Recorded> calls;
  std::map<std::int32_t, std::int32_t> statusOf;
  YdlObject root, manager, table, output;
  // Each method number has its own heap allocation, so the address stored in an entry stays valid
  // while this vector grows.
  std::vector<std::unique_ptr<std::int32_t>> ids;
  std::vector<std::unique_ptr<YdlMethodEntry>> entries;
  // Within this class, record means the static member below, not the free function that returns 7.
  // The word 1 of attrDesc lets a test recognize a setAttributes call.
  YdlDescriptor desc{record, nullptr, 0}, attrDesc{record, nullptr, 1}, endDesc{record, nullptr, 0};
  // The direct operations are not looked up by number, so they get negative ids that cannot
  // collide with the method numbers.
  std::int32_t attrId = -1, endId = -4;
  YdlMethodEntry* buckets[1] = {};
  YdlMethodEntry* noBuckets[1] = {};
  YdlClass cls, tableCls;
  TableContext tc;

  // A test passes a shorter list to make a method unknown to the objects.
  explicit RecordingOutput(std::vector<std::int32_t> methods = {147, 164, 298, 299, 300, 316, 329, 338, 358, 422, 428, 439}) {
    for (std::int32_t m : methods) {
      ids.push_back(std::make_unique<std::int32_t>(m));
      // The new entry takes the present head as its next and then becomes the head, so the chain
      // runs in the reverse order of the list.
      entries.push_back(std::make_unique<YdlMethodEntry>(YdlMethodEntry{buckets[0], ids.back().get(), &desc, m}));
      buckets[0] = entries.back().get();
    }
    // Tables find their methods in the parent class; the table class only has its direct operations.
    cls.buckets = buckets;
    // With mask 0 any method number lands in bucket 0, where the one chain holds the entries.
    cls.mask = 0;
    cls.destroy = {&endDesc, &endId};
    tableCls.parent = &cls;
    tableCls.buckets = noBuckets;
    tableCls.setAttributes = {&attrDesc, &attrId};
    tableCls.destroy = {&endDesc, &endId};
    root.cls = manager.cls = output.cls = &cls;
    table.cls = &tableCls;
    // The table pointer is not set here. A test that skips QrvSetUpTable must set tc.table before
    // it adds columns.
    tc.root = &root;
    tc.manager = &manager;
    active = this;
  }
  ~RecordingOutput() { active = nullptr; }

  static std::int32_t record(YdlObject* obj, void* data, std::int32_t word, std::int32_t argc, MethodArg* args) {
    auto* self = active;
    // The entries share one descriptor, so the method number comes from the data pointer, which
    // leads to the entry's own id.
    std::int32_t method = *static_cast<std::int32_t*>(data);
    self->calls.push_back({obj, method, word, std::vector<MethodArg>(args, args + argc)});
    // An object argument whose word3 is 1 is taken as a slot to fill: word2 holds the address of
    // the caller's pointer. Binding a template yields the output object; otherwise the root yields
    // the manager and another object yields the table.
    for (int i = 0; i < argc; ++i)
      if (args[i].type == kArgObject && args[i].word3 == 1) {
        auto** slot = static_cast<YdlObject**>(args[i].word2.p);
        *slot = method == kYdlBindTemplate ? &self->output : (obj == &self->root ? &self->manager : &self->table);
      }
    // The status is looked up after the call is recorded and the slot filled, so a call that is
    // made to fail still appears in calls.
    auto it = self->statusOf.find(method);
    return it == self->statusOf.end() ? 0 : it->second;
  }

  std::vector<std::int32_t> methods() const {
    std::vector<std::int32_t> m;
    for (const auto& c : calls) m.push_back(c.method);
    return m;
  }
};

// An integer argument sits in word3 for the type kArgInt32W3 and in word2 otherwise. The pointer
// must not be null, so a key that may be absent has to be tested first.
std::int64_t intOf(const MethodArg* a) { return a->type == kArgInt32W3 ? a->word3 : a->word2.i; }
// Texts are compared as handles: the expected side asks for the same text again and relies on
// getting the same handle.
TextHandle textOf(const MethodArg* a) { return static_cast<TextHandle>(a->word2.cp); }

TEST(TableOutputLayer, SetUpTableLabelsTitlesAndRowHints) {
  struct Case {
    const char* text;
    // With a text this is the length to use: 14 cuts "Fit Statistics here" to "Fit Statistics".
    // Without a text it is a message number, and a negative one gives the label but drops the
    // title call.
    std::int32_t lengthOrMessage, rows;
    TextHandle label;
    bool title;
    std::vector<std::int16_t> attributes;  // keys of the row-hint call, none when empty
  } cases[] = {
      {"Fit Statistics here", 14, 0, ydltxt("Fit Statistics", -1), true, {}},
      {nullptr, 458, -1, ydlmsg(0, 458), true, {kKeyStreaming}},
      {nullptr, -458, 5, ydlmsg(0, 458), false, {kKeyRowHint, kKeyRowCount}},
  };
  for (const auto& c : cases) {
    RecordingOutput out;
    QrvContext ctx;
    EXPECT_EQ(QrvSetUpTable(&out.tc, "FitStatistics", c.text, c.lengthOrMessage, c.rows), 0);
    EXPECT_EQ(out.tc.table, &out.table);
    const Recorded& create = out.calls.at(0);
    EXPECT_EQ(create.method, kYdlCreate);
    EXPECT_EQ(create.obj, &out.manager);
    EXPECT_EQ(create.keys(), (std::vector<std::int16_t>{kKeyFamily, kKeyKind, kKeyCreated, kKeyParent, kKeyName, kKeyLabel}));
    EXPECT_EQ(intOf(create.find(kKeyParent)), -1);
    EXPECT_EQ(textOf(create.find(kKeyName)), ydltxt("FitStatistics", -1));
    EXPECT_EQ(textOf(create.find(kKeyLabel)), c.label);
    // Index of the next expected call. The title call is optional, so the row-hint call comes at 1
    // or at 2.
    std::size_t next = 1;
    if (c.title) {
      const Recorded& title = out.calls.at(next++);
      EXPECT_EQ(title.method, kYdlSetDynamics);
      EXPECT_EQ(textOf(title.find(kKeyDynamicName)), ydltxt("Title", -1));
      EXPECT_EQ(textOf(title.find(kKeyDynamicValue)), c.label);
    }
    if (c.attributes.empty()) {
      EXPECT_EQ(out.calls.size(), next) << c.rows;
    } else {
      // Rows 5 is passed on as a count of 5, rows -1 asks for streaming with the value 1, and rows
      // 0 makes no such call at all.
      const Recorded& hint = out.calls.at(next);
      EXPECT_EQ(hint.method, -1);
      EXPECT_EQ(hint.word, 1);
      EXPECT_EQ(hint.keys(), c.attributes);
      EXPECT_EQ(intOf(&hint.args.back()), c.rows > 0 ? c.rows : 1);
    }
  }
}

TEST(TableOutputLayer, ColumnAddersPassTheirArguments) {
  RecordingOutput out;
  out.tc.table = &out.table;
  // The cells stay uninitialized because a column takes the address of its cell, and no row is
  // emitted in this test.
  char text[8];
  double d;
  std::int32_t i;
  std::int64_t l;
  OutputVariable num{"x", "", true, 8, "", 0, 0}, chr{"grp", "", false, 4, "$", 4, 0};
  // Message number 0 means no label, so this call lacks the label key that the next one, with
  // message 5, has.
  QrvAddColumnI(&out.tc, "Iteration", &i, 0);
  QrvAddColumnI(&out.tc, "Iteration", &i, 5);
  QrvAddColumnS(&out.tc, "Effect", text, 8, 236);
  QrvAddColumnD(&out.tc, "Estimate", &d, 237);
  QrvAddColumnL(&out.tc, "Count", &l, 0);
  // Without a text the label is message 468 with the insert 1. The next call gives a text, of
  // which length 6 keeps "Second".
  QrvAddColumnDG(&out.tc, "Row1", &d, nullptr, 468, 1, "Row");
  QrvAddColumnDG(&out.tc, "Row2", &d, "Second row", 6, 0, "Row");
  QrvAddColumnV(&out.tc, 0, &num, &d, 6, "NumVar", 0);
  QrvAddColumnV(&out.tc, 0, &chr, text, 4, "Var", 1);
  using K = std::vector<std::int16_t>;
  // Row k lists the keys of call k in order. The last row repeats the dynamic name and value
  // because a character variable also passes its width.
  std::vector<K> want = {
      {kKeyDataType, kKeyCell, kKeyFormatWidth, kKeyFormatName, kKeyName},
      {kKeyDataType, kKeyCell, kKeyLabel, kKeyFormatWidth, kKeyFormatName, kKeyName},
      {kKeyDataType, kKeyName, kKeyCell, kKeyLength, kKeyLabel},
      {kKeyDataType, kKeyCell, kKeyLabel, kKeyName},
      {kKeyDataType, kKeyCell, kKeyLabel, kKeyFormatWidth, kKeyFormatName, kKeyName},
      {kKeyDataType, kKeyCell, kKeyLabel, kKeyName, kKeyTemplate},
      {kKeyDataType, kKeyCell, kKeyLabel, kKeyName, kKeyTemplate},
      {kKeyCell, kKeyLabel, kKeyVarNumeric, kKeyVariable, kKeyFormatWidth, kKeyTemplate, kKeyDynamicName, kKeyDynamicValue},
      {kKeyCell, kKeyLabel, kKeyVariable, kKeyLength, kKeyFormatWidth, kKeyTemplate, kKeyDynamicName, kKeyDynamicValue,
       kKeyDynamicName, kKeyDynamicValue},
  };
  ASSERT_EQ(out.calls.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(out.calls[k].method, kYdlAddColumn);
    EXPECT_EQ(out.calls[k].obj, &out.table);
    EXPECT_EQ(out.calls[k].keys(), want[k]) << "column " << k;
  }
  EXPECT_EQ(intOf(out.calls[0].find(kKeyDataType)), kColInt32);
  EXPECT_EQ(intOf(out.calls[0].find(kKeyFormatWidth)), 8);
  EXPECT_EQ(textOf(out.calls[0].find(kKeyFormatName)), ydltxt("BEST", -1));
  EXPECT_EQ(out.calls[2].find(kKeyCell)->word2.cp, text);
  EXPECT_EQ(intOf(out.calls[2].find(kKeyLength)), 8);
  EXPECT_EQ(intOf(out.calls[4].find(kKeyDataType)), kColInt64);
  EXPECT_EQ(textOf(out.calls[5].find(kKeyLabel)), ydlmsgs(0, 468, 1));
  EXPECT_EQ(textOf(out.calls[6].find(kKeyLabel)), ydltxt("Second", -1));
  // The variable carries no label of its own, so its name serves as the column label.
  EXPECT_EQ(textOf(out.calls[7].find(kKeyLabel)), ydltxt("x", -1));
  EXPECT_EQ(intOf(out.calls[7].find(kKeyVarNumeric)), 99);
  EXPECT_EQ(intOf(out.calls[7].find(kKeyDynamicValue)), 0) << "prt is print > 0";
  EXPECT_EQ(intOf(out.calls[8].find(kKeyDynamicValue)), 1);
  // The index 1 picks the second dynamic pair: the first is the print switch, the second the width
  // 4.
  EXPECT_EQ(textOf(out.calls[8].find(kKeyDynamicName, 1)), ydltxt("width", -1));
  EXPECT_EQ(intOf(out.calls[8].find(kKeyDynamicValue, 1)), 4);
}

// A design record with CLASS variables and constructed effects, as the column adders read it.
VarDescriptor variable(const char* name, bool numeric, std::int32_t length) {
  VarDescriptor v;
  // The name must be shorter than kMaxNameLength: strncpy cuts a longer one without a terminator,
  // while nameLength below would still count the full text.
  std::strncpy(v.name, name, kMaxNameLength);
  v.nameLength = static_cast<std::int16_t>(std::strlen(name));
  v.type = numeric ? kNumericVar : kCharVar;
  v.length = length;
  // Just character variables get a format here, as wide as the variable. A numeric one keeps the
  // default.
  if (!numeric) {
    v.format.kind = FormatKind::kChar;
    v.format.width = length;
  }
  return v;
}

// Owns the vectors that design points into, so it must outlive a context that uses design and must
// not be copied, since a copy's design would still point into the original.
struct DesignRecord {
  struct Effect {
    const char* name;
    std::int32_t longestLevel;
  };
  DesignRecord(std::vector<VarDescriptor> vars, const std::vector<Effect>& effects) : vars_(std::move(vars)) {
    classVars_.resize(vars_.size());
    // The addresses stay valid because vars_ has its final size by now and is not changed
    // afterwards.
    for (std::size_t i = 0; i < vars_.size(); ++i) classVars_[i].var = &vars_[i];
    efts_.resize(effects.size());
    for (std::size_t j = 0; j < effects.size(); ++j) {
      efts_[j].name = effects[j].name;
      efts_[j].nameLen = static_cast<std::int32_t>(std::strlen(effects[j].name));
      efts_[j].maxLevelNameLen = effects[j].longestLevel;
    }
    design.nClass = static_cast<std::int32_t>(vars_.size());
    design.classVars = classVars_.data();
    design.nEft = static_cast<std::int32_t>(efts_.size());
    design.efts = efts_.data();
  }
  LevContext design{};

 private:
  std::vector<VarDescriptor> vars_;
  std::vector<ClassVarRec> classVars_;
  std::vector<EftRec> efts_;
};

TEST(TableOutputLayer, ClassAndEffectColumnsFollowTheDesign) {
  RecordingOutput out;
  out.tc.table = &out.table;
  DesignRecord design({variable("a", false, 3), variable("b", true, 8), variable("c", false, 5)},
                      {{"spl", 7}, {"a_very_long_effect_name", 30}, {"mm", 2}});
  // One slot for each CLASS variable or effect of the design, including those that get no column:
  // three of width 6 and three of width 16, matching the widths set in the context.
  char levels[3 * 6];
  double values[3];
  char eft[3 * 16];
  QrvContext ctx;
  ctx.levRun.design = &design.design;
  ctx.maxClassWidth = 6;
  ctx.eftLevelTexts = eft;
  ctx.eftLevelWidth = 16;
  ctx.nameLen = 10;
  // Both arrays are indexed by CLASS variable. Width 0 leaves out c, so its print value of 1 has
  // no effect.
  std::int32_t widths[] = {3, 8, 0}, print[] = {1, 0, 1};
  QrvAddColClass(&out.tc, &ctx, widths, levels, values);
  QrvAddColClassPrt(&out.tc, &ctx, widths, print, levels, values);
  std::int32_t switches[] = {0, 1, 1}, eftPrint[] = {0, 0, 1};
  QrvAddColEft(&out.tc, &ctx, switches);
  QrvAddColEftPrt(&out.tc, &ctx, switches, eftPrint);
  ASSERT_EQ(out.calls.size(), 8u);
  // CLASS: a (character, slot 0) and b (numeric, value 1); c has width 0.
  for (int pass = 0; pass < 2; ++pass) {
    // Calls 0 and 1 come from the adder without a print array, calls 2 and 3 from the one with it.
    // Both must yield the same cells and labels.
    const Recorded& ca = out.calls[2 * pass];
    const Recorded& cb = out.calls[2 * pass + 1];
    EXPECT_EQ(ca.find(kKeyCell)->word2.cp, levels);
    EXPECT_EQ(textOf(ca.find(kKeyLabel)), ydltxt("a", -1));
    EXPECT_EQ(textOf(ca.find(kKeyTemplate)), ydltxt("Var", -1));
    // The index is the variable's place among the CLASS variables, not among the numeric ones, so
    // b uses values[1] although it is the first numeric column.
    EXPECT_EQ(cb.find(kKeyCell)->word2.cp, &values[1]);
    EXPECT_EQ(textOf(cb.find(kKeyTemplate)), ydltxt("NumVar", -1));
    // Without a print array the column is printed. With one, print[1] = 0 turns b off.
    EXPECT_EQ(intOf(cb.find(kKeyDynamicValue)), pass == 0 ? 1 : 0);
  }
  // Effects: the second and third; names cut to NAMELEN, lengths min(NAMELEN, longest level).
  const Recorded& e1 = out.calls[4];
  // The first effect is switched off, yet the second keeps its own slot at 1 * 16. The slot
  // follows the effect's position, not the number of columns added.
  EXPECT_EQ(e1.find(kKeyCell)->word2.cp, eft + 16);
  EXPECT_EQ(textOf(e1.find(kKeyName)), ydltxt("a_very_lon", -1));
  EXPECT_EQ(textOf(e1.find(kKeyLabel)), ydltxt("a_very_lon", -1));
  // The level length is min(10, 30) = 10 here and min(10, 2) = 2 for the next effect.
  EXPECT_EQ(intOf(e1.find(kKeyLength)), 10);
  EXPECT_EQ(e1.find(kKeyDynamicName), nullptr);
  const Recorded& e2 = out.calls[5];
  EXPECT_EQ(e2.find(kKeyCell)->word2.cp, eft + 32);
  EXPECT_EQ(intOf(e2.find(kKeyLength)), 2);
  EXPECT_EQ(intOf(out.calls[6].find(kKeyDynamicValue)), 0);
  EXPECT_EQ(intOf(out.calls[7].find(kKeyDynamicValue)), 1);
}

TEST(TableOutputLayer, OutputCloseAndNotes) {
  LogCapture log;
  RecordingOutput out;
  out.tc.table = &out.table;
  EXPECT_EQ(QrvOutputTable(&out.tc, "Stat.Quorvel.Tests3"), 0);
  EXPECT_EQ(out.tc.output, &out.output);
  EXPECT_EQ(QrvCloseTable(&out.tc), 0);
  // QrvOutputTable makes the bind call; QrvCloseTable then closes the table and finishes the
  // output object, in that order.
  ASSERT_EQ(out.methods(), (std::vector<std::int32_t>{kYdlBindTemplate, kYdlClose, kYdlFinishOutput}));
  const Recorded& bind = out.calls[0];
  EXPECT_EQ(bind.obj, &out.manager);
  EXPECT_EQ(bind.keys(), (std::vector<std::int16_t>{kKeyObject, kKeyObject, kKeyTemplate}));
  // The first object argument is the slot that receives the output object, so the table being
  // bound is the second.
  EXPECT_EQ(bind.args[1].word2.p, &out.table);
  EXPECT_EQ(textOf(bind.find(kKeyTemplate)), ydltxt("Stat.Quorvel.Tests3", -1));
  EXPECT_EQ(out.calls[1].obj, &out.table);
  EXPECT_TRUE(out.calls[1].args.empty());
  EXPECT_EQ(out.calls[2].args.at(0).word2.p, &out.output);

  struct Case {
    const char* text;
    // Length 25 drops the trailing blank of the text. Log mode 1 writes the text as it is, -1
    // indents it by three blanks, 0 writes nothing, and 2 logs the message itself under its
    // number.
    std::int32_t lengthOrMessage, logMode;
    const char* logLine;  // null: nothing in the log
    bool message;
  } cases[] = {
      {"Convergence criteria met. ", 25, 1, "Convergence criteria met.", false},
      {"Convergence criteria met. ", 25, -1, "   Convergence criteria met.", false},
      {"Convergence criteria met. ", 25, 0, nullptr, false},
      {nullptr, 458, 0, nullptr, false},
      {nullptr, 458, 2, nullptr, true},
  };
  for (const auto& c : cases) {
    out.calls.clear();
    log.clear();
    // The note goes to the output service in each mode; the mode decides just what the log gets in
    // addition.
    EXPECT_EQ(QrvPrintNote(&out.tc, c.lengthOrMessage, c.text, 99, c.logMode), 0);
    ASSERT_EQ(out.calls.size(), 1u);
    const Recorded& note = out.calls[0];
    EXPECT_EQ(note.method, kYdlNote);
    EXPECT_EQ(note.keys(), (std::vector<std::int16_t>{kKeyNoteFlag, kKeyNoteSwitch, kKeyText}));
    EXPECT_EQ(intOf(note.find(kKeyNoteSwitch)), 99);
    EXPECT_EQ(textOf(note.find(kKeyText)),
              c.text ? ydltxts("%*s", 3, c.lengthOrMessage, c.text) : ydlmsg(0, c.lengthOrMessage));
    auto lines = log.lines();
    if (c.logLine) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.logLine);
    } else if (c.message) {
      EXPECT_TRUE(log.has(856, 458));
    } else {
      EXPECT_TRUE(lines.empty()) << c.logMode;
    }
  }
}

TEST(TableOutputLayer, FailingMethodsEndTheStepWith120) {
  // A negative status anywhere, an unknown method included, ends the step with 120, never with
  // the negative number.
  struct Case {
    const char* what;
    // The second row also leaves out 338, so adding a column finds no method. The third fails with
    // the status that clean-up tolerates, which is still fatal when an output is finished.
    std::vector<std::int32_t> methods;
    std::map<std::int32_t, std::int32_t> statusOf;
  } cases[] = {
      {"column refused", {147, 298, 299, 316, 329, 338, 358, 422, 428, 439}, {{kYdlAddColumn, kYdlBadArgument}}},
      {"column method unknown", {147, 298, 299, 316, 329, 358, 422, 428, 439}, {}},
      {"finish refused", {147, 298, 299, 316, 329, 338, 358, 422, 428, 439}, {{kYdlFinishOutput, kYdlAlreadyEnded}}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Stays false when the step ends inside one of the calls, which shows that control did not
    // return to the caller after the failure.
    bool after = false;
    int code = runStep([&] {
      RecordingOutput out(c.methods);
      out.statusOf = c.statusOf;
      out.tc.table = &out.table;
      double d;
      QrvAddColumnD(&out.tc, "Estimate", &d, 237);
      QrvOutputTable(&out.tc, "Stat.Quorvel.X");
      QrvCloseTable(&out.tc);
      after = true;
    });
    EXPECT_EQ(code, 120) << c.what;
    EXPECT_FALSE(after) << c.what;
    EXPECT_FALSE(log.lines().empty()) << c.what << ": the status is logged";
  }
}

TEST(TableOutputLayer, CleanUpToleratesAnObjectAlreadyEnded) {
  struct Case {
    std::int32_t endStatus;
    int stepCode;
    std::int32_t result;
  } cases[] = {
      {0, 0, 0},
      {kYdlAlreadyEnded, kLoggedTroubleCode, 53},  // tolerated, but its status is logged as a failure
      {kYdlBadState, 120, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::int32_t result = -1;
    int ends = 0;
    int code = runStep([&] {
      RecordingOutput out;
      out.statusOf[-4] = c.endStatus;
      QrvContext ctx;
      ctx.tables = &out.tc;
      // The manager is ended through its class's direct destroy operation, recorded as -4. The
      // second call below must find nothing left to end, so the call count stays at 1.
      result = QrvYDLCleanUp(&ctx);
      ends = static_cast<int>(out.calls.size());
      EXPECT_EQ(out.calls.at(0).method, -4);
      EXPECT_EQ(out.calls.at(0).obj, &out.manager);
      EXPECT_EQ(out.calls.at(0).word, kYdlEndCode);
      EXPECT_EQ(QrvYDLCleanUp(&ctx), 0) << "the manager is ended once";
      ends = static_cast<int>(out.calls.size());
    });
    EXPECT_EQ(code, c.stepCode) << c.endStatus;
    // When the step ends with 120, the first clean-up does not return and neither result nor ends
    // is assigned, so they are not compared.
    if (c.stepCode != 120) {
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(ends, 1);
    }
    EXPECT_EQ(log.lines().empty(), c.endStatus == 0) << c.endStatus;
  }
  // A context whose tables were not set up has nothing to end, and clean-up returns 0.
  QrvContext none;
  EXPECT_EQ(QrvYDLCleanUp(&none), 0);
}

// ---- the dispatcher ----

std::vector<std::string> ran;
// Name of the table routine that is to return 1. The constructor of Routines clears it, so a test
// sets it after creating that object.
std::string failing;

template <const char* Name>
std::int32_t table(QrvContext*) {
  ran.push_back(Name);
  return failing == Name ? 1 : 0;
}
// Has its own function because it takes a print argument. A value other than 1 is recorded under a
// different name, so the order check also catches a wrong argument.
std::int32_t covParms(QrvContext*, std::int32_t print) {
  ran.push_back(print == 1 ? "CovParms" : "CovParms?");
  return 0;
}
// These are named arrays because a string literal cannot be a template argument.
constexpr char kMaxName[] = "MaxName", kAnova[] = "OverallANOVA", kR[] = "R", kFit[] = "FitStatistics",
               kRanks[] = "Ranks", kMMEq[] = "MMEq", kPE[] = "ParameterEstimates", kSolR[] = "SolutionR",
               kTests[] = "Tests", kEst[] = "Estimates", kCon[] = "Contrasts", kLsm[] = "LSMeans",
               kSparse[] = "MMEqSparsity";

// Swaps the global routine table for recording routines and puts the saved one back on
// destruction, so that later tests see the real routines even when an assertion leaves the test
// early.
struct Routines {
  ResultTableRoutines saved = resultTableRoutines();
  Routines() {
    // Filled by position, so the order must match the members of ResultTableRoutines.
    resultTableRoutines() = {table<kMaxName>, table<kAnova>, table<kR>,     covParms,      table<kFit>,
                             table<kRanks>,   table<kMMEq>,  table<kPE>,    table<kSolR>,  table<kTests>,
                             table<kEst>,     table<kCon>,   table<kLsm>,   table<kSparse>};
    ran.clear();
    failing.clear();
  }
  ~Routines() { resultTableRoutines() = saved; }
};

TEST(TableOutputLayer, DispatcherRunsTheResultTablesInOrder) {
  Routines r;
  QrvContext all;
  all.nCovParms = 2;
  all.ranks = 1;
  all.printFlags.rAny = all.printFlags.mmeq = all.printFlags.solution = 1;
  all.printFlags.randomSolution = all.printFlags.sparsity = 1;
  TestSpec test{};
  ContrastSpec estimates{}, contrasts{};
  LSMeansSpec lsmeans{};
  all.nTest = all.bookkeeping.nEstimate = all.bookkeeping.nContrast = all.bookkeeping.nLsmeans = 1;
  all.tests = &test;
  all.estimates = &estimates;
  all.contrasts = &contrasts;
  all.lsmeans = &lsmeans;
  PerformSpec timing;
  all.perform = &timing;
  EXPECT_EQ(QrvYDLTables(&all), 0);
  EXPECT_EQ(ran, (std::vector<std::string>{"MaxName", "OverallANOVA", "R", "CovParms", "FitStatistics", "Ranks",
                                           "MMEq", "ParameterEstimates", "SolutionR", "Tests", "Estimates",
                                           "Contrasts", "LSMeans", "MMEqSparsity"}));
  EXPECT_GE(timing.secTables, 0.0);

  ran.clear();
  QrvContext none;
  // An otherwise default context still runs MaxName, OverallANOVA and FitStatistics, as the next
  // test shows. These three settings together turn them off.
  none.namesMeasured = 1;
  none.covKind = 2;
  none.ic = 1;
  EXPECT_EQ(QrvYDLTables(&none), 0);
  EXPECT_TRUE(ran.empty());

  // Statements whose every entry was refused leave counts but no records: no tables.
  ran.clear();
  // A count without records and, for LSMEANS, records without a count: neither alone is enough to
  // run the table.
  none.bookkeeping.nEstimate = none.bookkeeping.nContrast = 2;
  none.bookkeeping.nLsmeans = 0;
  none.lsmeans = &lsmeans;  // every LSMEANS statement skipped
  EXPECT_EQ(QrvYDLTables(&none), 0);
  EXPECT_TRUE(ran.empty());
}

TEST(TableOutputLayer, DispatcherEndsTheStepWith1012AndSetsInfiniteDdf) {
  Routines r;
  failing = "FitStatistics";
  // Declared outside the step and finite at first, so the infinity found afterwards must have been
  // stored before the step ended.
  double residual = 12;
  int code = runStep([&] {
    QrvContext ctx;
    ctx.ddfm = 3;
    ctx.residualDdf = &residual;
    QrvYDLTables(&ctx);
  });
  EXPECT_EQ(code, 1012);
  // FitStatistics fails by returning 1, which becomes step code 1012, and no later routine runs.
  EXPECT_EQ(ran, (std::vector<std::string>{"MaxName", "OverallANOVA", "FitStatistics"}));
  EXPECT_TRUE(std::isinf(residual) && residual > 0);
  EXPECT_EQ(residual, globalControlBlock().constants->positiveInfinity);
}

// ---- the layer over the host's output service ----

std::vector<std::string> words(const std::string& line) {
  // Splits at white space, so a cell with an inner blank would count as two words. The row texts
  // in the test avoid blanks for this reason.
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::string jsonCellText(const nlohmann::json& cell, const host::TableColumn& column) {
  if (cell.is_null()) return ".";
  if (cell.is_string()) {
    std::string s = cell;
    // A two-character string such as ".A" in a double column is a special missing value, which the
    // listing shows as "A".
    return column.kind == host::ValueKind::kDouble && s.size() == 2 && s[0] == '.' ? s.substr(1) : s;
  }
  if (cell.is_number_integer()) return host::formatCell(cell.get<std::int64_t>(), column.format);
  return host::formatCell(cell.get<double>(), column.format);
}

TEST(TableOutputLayer, EveryColumnKindReachesListingAndJsonAlike) {
  std::ostringstream listing;
  host::OutputService service;
  // The service is installed for the rest of the test. The listing stream is declared before it
  // because the service keeps its address.
  host::OutputService::Install install(service);
  service.setListing(&listing);
  service.setKeepTables(true);
  LogCapture log;

  OutputVariable x{"x", "", true, 8, "", 0, 0};
  DesignRecord design({variable("a", false, 4), variable("x", true, 8)}, {{"mm", 5}});
  // The columns hold the addresses of these variables and each emitted row reads what they contain
  // at that moment, so they must stay in place while the table is open.
  char effect[12], levels[2 * 4], eft[8];
  double estimate, stdErr, classValues[2], xValue;
  std::int32_t count;
  std::int64_t total;
  std::int32_t widths[] = {4, 8}, eftOn[] = {1};

  int code = runStep([&] {
    QrvContext ctx;
    ctx.levRun.design = &design.design;
    ctx.maxClassWidth = 4;
    ctx.eftLevelTexts = eft;
    ctx.eftLevelWidth = 8;
    EXPECT_EQ(QrvYDLInit(&ctx), 0);
    TableContext* tc = ctx.tables;
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->ctx, &ctx);
    QrvSetUpTable(tc, "Estimates", nullptr, 458, -1);
    QrvAddColumnS(tc, "Effect", effect, 12, 236);
    QrvAddColEft(tc, &ctx, eftOn);
    QrvAddColClass(tc, &ctx, widths, levels, classValues);
    QrvAddColumnV(tc, 0, &x, &xValue, 6, "NumVar", 1);
    QrvAddColumnD(tc, "Estimate", &estimate, 237);
    QrvAddColumnDG(tc, "StdErr", &stdErr, nullptr, 238, 0, "StdErr");
    QrvAddColumnI(tc, "Count", &count, 0);
    QrvAddColumnL(tc, "Total", &total, 239);
    // The columns have to be ended before the first row is emitted.
    ASSERT_EQ(wobmth(tc->table, nullptr, kYdlEndColumns, 0, nullptr), 0);
    auto row = [&](const char* e, const char* m, const char* lev, double cv, double xv, double est, double se,
                   std::int32_t n, std::int64_t t) {
      // Cells are padded with blanks and carry no terminator. The texts must fit their slots:
      // "high" fills the 4 bytes of the first level slot exactly, and a longer one would run into
      // the next.
      std::memset(effect, ' ', sizeof effect);
      std::memcpy(effect, e, std::strlen(e));
      std::memset(eft, ' ', sizeof eft);
      std::memcpy(eft, m, std::strlen(m));
      std::memset(levels, ' ', sizeof levels);
      std::memcpy(levels, lev, std::strlen(lev));
      // The CLASS variable x is second in the design, hence index 1. The output variable of the
      // same name has its own cell, xValue.
      classValues[1] = cv;
      xValue = xv;
      estimate = est;
      stdErr = se;
      count = n;
      total = t;
      ASSERT_EQ(wobmth(tc->table, nullptr, kYdlEmitRow, 0, nullptr), 0);
    };
    // The total 40000000000 does not fit in 32 bits, so it would come out wrong if the column were
    // handled as a 32-bit integer.
    row("a*x", "m1", "lo", 1, 0.5, 1.23456, 0.1, 3, 40000000000LL);
    // A second table context on the same manager prints a table while the first is open and not
    // yet bound.
    TableContext inner = *tc;
    // The copied context shares the manager but gets its own table pointer, so the outer table
    // stays open in tc.
    QrvSetUpTable(&inner, "Coef", "Coefficients", 12, 0);
    double coef = 0.25;
    QrvAddColumnDG(&inner, "Row1", &coef, nullptr, 468, 1, "Row");
    ASSERT_EQ(wobmth(inner.table, nullptr, kYdlEndColumns, 0, nullptr), 0);
    // Here the template is bound before the row is emitted, while the outer table is bound after
    // both of its rows. Both orders have to work.
    QrvOutputTable(&inner, "Stat.Quorvel.Coef");
    ASSERT_EQ(wobmth(inner.table, nullptr, kYdlEmitRow, 0, nullptr), 0);
    QrvCloseTable(&inner);
    // The missing values must come out as null in the JSON and as a period in the listing.
    row("x", "m2", "high", 2, missingValue(), -2.5, missingValue(), -1, 0);
    QrvOutputTable(tc, "Stat.Quorvel.Estimates");
    QrvCloseTable(tc);
    QrvPrintNote(tc, 458, nullptr, 0, 0);
    EXPECT_EQ(QrvYDLCleanUp(&ctx), 0);
  });
  ASSERT_EQ(code, 0);
  // The streamed text is evaluated just when the check fails, and then there is a first message to
  // show.
  EXPECT_TRUE(log.messages().empty()) << log.messages()[0].text;

  const auto& tables = service.tables();
  // Tables are kept in the order in which they are closed, so the inner one comes first although
  // it was set up second.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].title, "Coefficients");
  EXPECT_EQ(tables[0].columns[0].label, "Row 1");
  const host::FinishedTable& t = tables[1];
  EXPECT_EQ(t.title, "Estimates");
  EXPECT_EQ(t.templateName, "Stat.Quorvel.Estimates");
  std::vector<std::string> names, labels;
  for (const auto& c : t.columns) {
    names.push_back(c.name);
    labels.push_back(c.label);
  }
  // The two columns named x are the CLASS variable and the output variable. Equal names are kept
  // as they are.
  EXPECT_EQ(names, (std::vector<std::string>{"Effect", "mm", "a", "x", "x", "Estimate", "StdErr", "Count", "Total"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Effect", "mm", "a", "x", "x", "Estimate", "Standard Error", "", "DF"}));

  // The listing: heading once, then the Coef table, then Estimates, then the note.
  std::string text = listing.str();
  EXPECT_EQ(text.find("The QUORVEL Procedure"), 0u);
  EXPECT_EQ(text.find("The QUORVEL Procedure", 1), std::string::npos);
  EXPECT_LT(text.find("Coefficients"), text.find("Estimates"));
  // The note is the last thing in the listing: a newline, the 9 letters of "Estimates" and a
  // newline make 11 characters.
  EXPECT_EQ(text.substr(text.size() - 11), "\nEstimates\n");

  // Each listing row holds exactly the JSON row's cells, formatted.
  nlohmann::json j = service.json()["tables"][1];
  std::vector<std::string> lines;
  // The match starts at the newline before the first row, so lines[0] is empty and row r is found
  // at lines[1 + r].
  std::istringstream in(text.substr(text.find("\na*x")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t r = 0; r < 2; ++r) {
    std::vector<std::string> want;
    for (std::size_t c = 0; c < t.columns.size(); ++c) want.push_back(jsonCellText(j["rows"][r][c], t.columns[c]));
    EXPECT_EQ(words(lines[1 + r]), want) << lines[1 + r];
  }
  // The JSON keeps the full value 1.23456, while the listing comparison above runs it through the
  // column's format first.
  EXPECT_EQ(j["rows"][0], nlohmann::json::parse(R"(["a*x", "m1", "lo", 1.0, 0.5, 1.23456, 0.1, 3, 40000000000])"));
  EXPECT_EQ(j["rows"][1], nlohmann::json::parse(R"(["x", "m2", "high", 2.0, null, -2.5, null, -1, 0])"));
}

}  // namespace
}  // namespace qrv
