// The effect-list parser driven by action sequences through its own interface, including the
// modes this procedure's grammar never selects.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/parser/lexer.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/effect_parser.h"
#include "shell/parse_driver.h"
#include "tests/shell/effect_test_support.h"

namespace qrv {
namespace {

using Names = std::vector<std::string>;
using efftest::parserMessages;

// A name list as the parser stores one: one block, each name a length byte and its characters.
struct NameList {
  // Held as 64-bit words so that the block laid over it is suitably aligned.
  std::vector<std::uint64_t> storage;
  explicit NameList(const Names& names) {
    std::size_t bytes = sizeof(NameListBlock) + 64;
    for (const auto& n : names) bytes += n.size() + 1;
    storage.assign(bytes / 8 + 1, 0);
    auto* b = reinterpret_cast<NameListBlock*>(storage.data());
    // Holds the last index, not the count: three names give 2 and an empty list gives -1.
    b->lastIndex = static_cast<std::int64_t>(names.size()) - 1;
    unsigned char* p = b->names;
    for (const auto& n : names) {
      *p++ = static_cast<unsigned char>(n.size());
      std::memcpy(p, n.data(), n.size());
      p += n.size();
    }
  }
  // The slot borrows the storage, so the NameList must outlive the parser's use of that slot.
  void into(OptionSlot& s) {
    s.present = 1;
    s.itemType = kItemNameList;
    s.items = storage.data();
  }
};

// One step's parse area with a procedure statement and the statement being parsed; actions are
// given as "code[/argument][:token]" items.
class Driver {
 public:
  explicit Driver(const char* statement, int effectSlot, const Names& classVars, int defaultList = 1,
                  bool withSource = true)
      : procSlots_(57), stmtSlots_(27) {
    // Must come first: it sets up the parse area that the next line fetches and the rest of the
    // constructor fills.
    xinit();
    area_ = currentParseArea();
    init(proc_, "QUORVEL", procSlots_);
    init(stmt_, statement, stmtSlots_);
    proc_.next = &stmt_;
    area_->firstStmt = &proc_;
    area_->currentStmt = &stmt_;
    area_->effectSlot = static_cast<std::int16_t>(effectSlot);
    vars_ = makeListVariables(efftest::testVariables());
    // Without this handle names cannot be looked up through the area, though classVars are still
    // resolved by vars_ directly.
    if (withSource) area_->varSource = vars_->handle();
    for (const auto& v : classVars) {
      // zaddlst adds one 4-byte entry and returns its index. The items pointer is read after the
      // call because the list does not exist before the first one.
      int i = zaddlst(&procSlots_[2], 4);
      procSlots_[2].present = 1;
      procSlots_[2].itemType = kItemIntList;
      static_cast<std::int32_t*>(procSlots_[2].items)[i] = vars_->find(v);
    }
    // Comes last, when the statements, the CLASS list and the variable source are in place.
    // defaultList selects the mode: 1 in most tests, 2 for DIRECT.
    control_ = zefprsi(20, defaultList);
  }

  // Splits "10/1:x" into code 10, argument 1 and text x. A missing argument is 0 and a missing
  // token gives an empty name. Parser state carries over between calls, so a test can continue a
  // statement with another run.
  void run(std::string_view script) {
    std::istringstream in{std::string(script)};
    std::string item;
    while (in >> item) {
      std::string text;
      // The token is cut off first, so a slash inside its text is not taken for an argument.
      if (auto colon = item.find(':'); colon != std::string::npos) {
        text = item.substr(colon + 1);
        item = item.substr(0, colon);
      }
      int argument = 0;
      if (auto slash = item.find('/'); slash != std::string::npos) {
        argument = std::stoi(item.substr(slash + 1));
        item = item.substr(0, slash);
      }
      // A deque keeps earlier tokens at their addresses when it grows, so pointers to them stay
      // valid through the statement.
      Token& t = tokens_.emplace_back();
      // The first character decides: "12:1" gives an integer token with number 1, "1:x1" a name.
      // Empty text is treated as a name because indexing its first character would yield no
      // letter.
      t.code = std::isdigit(static_cast<unsigned char>(text.empty() ? 'a' : text[0])) ? kTokInt : kTokName;
      t.text = text;
      if (t.code == kTokInt) t.number = std::stod(text);
      ActionRecord a{{0, 0, static_cast<std::int16_t>(std::stoi(item)), static_cast<std::int16_t>(argument)}};
      // Goes through the callback installed in the area instead of naming the parser routine, so
      // the installation is tested too.
      area_->effectCallback(&record_, &t, &a);
    }
  }

  // Reads the filed effects from the statement slot named by effectSlot. A slot that was not
  // marked present yields an empty list, and its items are not touched.
  std::vector<ParsedEffect*> effects() const {
    const OptionSlot& s = stmtSlots_[static_cast<std::size_t>(area_->effectSlot)];
    std::vector<ParsedEffect*> out;
    if (!s.present) return out;
    for (int i = 0; i < s.value.list.count; ++i) out.push_back(static_cast<ParsedEffect**>(s.items)[i]);
    return out;
  }
  Names names() const {
    Names out;
    for (auto* e : effects()) out.emplace_back(e->name ? e->name : "<unnamed>");
    return out;
  }

  ParseArea* area() { return area_; }
  EffectParseControl* control() { return control_; }
  OptionSlot& procSlot(int k) { return procSlots_[static_cast<std::size_t>(k)]; }
  OptionSlot& stmtSlot(int k) { return stmtSlots_[static_cast<std::size_t>(k)]; }
  StmtNode& stmt() { return stmt_; }
  // The integer list in slot 1 of the procedure statement, in stored order; the tree test compares
  // it between the two modes.
  std::vector<int> modelVariables() {
    const OptionSlot& s = procSlots_[1];
    std::vector<int> out;
    for (int i = 0; s.present && i < s.value.list.count; ++i) out.push_back(static_cast<std::int32_t*>(s.items)[i]);
    return out;
  }

 private:
  static void init(StmtNode& node, const char* name, std::vector<OptionSlot>& slots) {
    std::memset(node.stmtName, ' ', sizeof node.stmtName);
    std::memcpy(node.stmtName, name, std::strlen(name));
    node.options = slots.data();
    node.nOptions = static_cast<std::int32_t>(slots.size());
  }
  // The nodes keep raw pointers to the slot data, so these vectors are sized in the constructor
  // and must not be resized.
  std::vector<OptionSlot> procSlots_, stmtSlots_;
  StmtNode proc_{}, stmt_{};
  ParseArea* area_ = nullptr;
  std::unique_ptr<ParseVariables> vars_;
  std::deque<Token> tokens_;
  ParserRecord record_{nullptr};
  EffectParseControl* control_ = nullptr;
};

// Runs `body` in a step; returns the step code.
template <class F>
int inStep(F body) {
  return runStep([&] { body(); });
}

TEST(EffectActions, SequencesFileEffects) {
  struct Case {
    const char* statement;
    const char* script;
    Names names;
    std::vector<int> messages;
    int status;
  };
  // In the scripts 0 opens an effect, 1 crosses a name in, 2 nests one, 4 files a single effect,
  // and 5 closes a bar member. Each further member is crossed with all before it: A, B and D give
  // seven effects, and 12:1 cuts them to order 1. A(B) barred with B yields no product, since B is
  // already nested. The second x1 after the x1 to x3 range is not filed twice.
  const Case cases[] = {
      {"MODEL", "8 7 0 1:A 5 10 0 1:B 5 10 0 1:D 5 6", {"A", "B", "A*B", "D", "A*D", "B*D", "A*B*D"}, {}, 0},
      {"MODEL", "8 7 0 1:A 5 10 0 1:B 5 10 0 1:D 5 12:1 6", {"A", "B", "D"}, {}, 0},
      {"MODEL", "8 7 0 1:A 2:B 5 10 0 1:B 5 6", {"A(B)", "B"}, {}, 0},
      {"MODEL", "8 7 0 1:x 5 10/1 0 1:A 5 10/0 0 1:B 5 6", {}, {4}, 2000},
      {"MODEL", "8 7 0 1:x1 5 10/1 0 1:x3 5 6 8 7 0 1:x1 5 6", {"x1", "x2", "x3"}, {}, 0},
      {"MODEL", "8 7 10/6 6", {"y", "A", "B", "D", "x"}, {}, 0},
      {"MODEL", "8 7 10/7 6", {"ch", "c2"}, {8}, 2000},
      {"MODEL", "8 7 10/5 6", {}, {93}, 2000},
      {"TEST", "8 7/1 0 4 8 7/1 0 1:A 4", {"Intercept"}, {2}, 2000},
      {"MODEL", "8/1 7 0 1:x 5 6", {}, {3}, 2000},
      {"MODEL", "0 1:A 2:e 4", {}, {6}, 2000},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Names got;
    int status = -1;
    // Names and status are copied out within the step, since the Driver is gone when the lambda
    // ends.
    inStep([&] {
      Driver d(c.statement, 1, {"A", "B", "D"});
      d.run(c.script);
      got = d.names();
      status = d.area()->parseStatus;
    });
    // _NUMERIC_ lists every numeric variable: its first ones are checked.
    if (std::string_view(c.script) == "8 7 10/6 6") got.resize(std::min(got.size(), c.names.size()));
    EXPECT_EQ(got, c.names) << c.script;
    EXPECT_EQ(parserMessages(log), c.messages) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(EffectActions, NoVariableSourceForARange) {
  LogCapture log;
  int status = 0;
  inStep([&] {
    Driver d("MODEL", 5, {"A"}, 1, false);
    // The name is compared in upper case although the script writes x1. X1 maps to 6 and
    // everything else to 8, the number of x3.
    d.control()->findVarHook = [](const char* name, int length, std::int32_t* number) {
      *number = std::string_view(name, static_cast<std::size_t>(length)) == "X1" ? 6 : 8;
      return 0;
    };
    d.control()->varInfoHook = [](std::int32_t number, EffectVarInfo* info) {
      static const char* names[] = {"x1", "x2", "x3"};
      // Numbers 6 to 8 become indexes 0 to 2, so x2 at 7 could be named as well.
      info->name = names[number - 6];
      info->nameLength = 2;
      info->type = 1;
      return 0;
    };
    d.run("8 7 0 1:x1 5 10/1 0 1:x3 5 6");
    status = d.area()->parseStatus;
  });
  // Both ends of the range resolve through the hooks, but finding what lies between them needs the
  // variable source, and its absence ends with status 1012.
  EXPECT_EQ(parserMessages(log), std::vector<int>{94});
  EXPECT_EQ(status, 1012);
}

TEST(EffectActions, FactorsMode) {
  LogCapture log;
  inStep([&] {
    Driver d("MODEL", 5, {});
    NameList factors({"F1", "F2", "F3"});
    factors.into(d.procSlot(40));
    // Action 13/40 makes the names in procedure slot 40 the factors, so no CLASS variable is
    // needed. Lookup ignores case, and the crossing of F3 with F2 is named in list order, F2*F3.
    d.run("13/40 8 7 0 1:f1 5 10/2 0 1:F3 5 6 8 7 0 1:F3 1:F2 5 6");
    EXPECT_EQ(d.names(), (Names{"F1", "F2", "F3", "F2*F3"}));
    // Codes are zero-based positions in the factor list, so F2 is 1.
    EXPECT_EQ(d.effects()[3]->crossed[0], 1);
    // A range that runs backwards, F3 to F1, is refused with message 17.
    d.run("8 7 0 1:F3 5 10/2 0 1:F1 5 6");
    EXPECT_EQ(parserMessages(log), std::vector<int>{17});
  });
  log.clear();
  inStep([&] {
    Driver d("MODEL", 5, {});
    NameList factors({"F1"});
    factors.into(d.procSlot(40));
    // A name missing from the factor list gives message 18; it is not looked up among the data
    // variables instead.
    d.run("13/40 8 7 0 1:G 5 6");
    EXPECT_EQ(parserMessages(log), std::vector<int>{18});
    EXPECT_EQ(d.area()->parseStatus, 2000);
  });
}

TEST(EffectActions, ValueNesting) {
  LogCapture log;
  inStep([&] {
    Driver d("MODEL", 5, {"A", "B", "D"});
    // Action 3 reads its value from this slot and ties it to the nested variable named just
    // before, so the slot has to be set before the script runs.
    d.stmtSlot(9).present = 1;
    d.stmtSlot(9).itemType = kItemNumber;
    d.stmtSlot(9).value.number = 1;
    // B takes the value 1 and D stays plain. The name lists plain nested variables before valued
    // ones, hence A(D B=1).
    d.run("0 1:A 2:B 3 2:D 4");
    d.stmtSlot(9).value.number = 2.5;
    // The same effect is filed twice here, but the expected list holds it once: equal values make
    // equal effects.
    d.run("0 1:A 2:B 3 4 0 1:A 2:B 3 4");
    EXPECT_EQ(d.names(), (Names{"A(D B=1)", "A(B=2.5)"}));
    ParsedEffect* e = d.effects()[0];
    EXPECT_EQ(e->nNested, 1);
    EXPECT_EQ(e->nValueNested, 1);
    // The value is kept as text, left aligned and blank padded to the full width, without a
    // terminating zero.
    EXPECT_EQ(std::string(e->nestValue(0), kNestValueWidth), "1               ");
    EXPECT_EQ(e->order(), 2);  // value-nested entries do not count
    d.stmtSlot(9).value.number = 3;
    // Leaves the effect open with B=3 and B named again; the value 4 given next contradicts the
    // first and raises message 9.
    d.run("0 1:A 2:B 3 2:B");
    d.stmtSlot(9).value.number = 4;
    d.run("3");
    EXPECT_EQ(parserMessages(log), std::vector<int>{9});
  });
}

TEST(EffectActions, RepeatedFactors) {
  LogCapture log;
  inStep([&] {
    Driver d("REPEATED", 5, {"A", "B"});
    NameList factors({"time", "trt"});
    factors.into(d.stmtSlot(1));
    // The factor names come from slot 1 of this statement. The effect takes their order and
    // spelling, so "trt TIME" becomes time*trt.
    d.run("0 9/3 1:trt 1:TIME 4");
    ASSERT_EQ(d.names(), (Names{"time*trt"}));
    EXPECT_EQ(d.effects()[0]->type, kEffectRepeated);
    d.run("0 9/3 1:zz 4");
    EXPECT_EQ(parserMessages(log), std::vector<int>{12});
  });
  log.clear();
  inStep([&] {
    Driver d("REPEATED", 5, {"A", "B"});
    // Without a factor list the name is looked up among the variables. B is in the CLASS list and
    // is accepted, while x below is not and gives message 11.
    d.run("0 9/3 1:B 4");
    EXPECT_EQ(d.names(), (Names{"B"}));
    // The position is also listed in slot 4 of the statement.
    EXPECT_EQ(d.stmtSlot(4).value.list.count, 1);
    d.run("0 9/3 1:x 4");
    EXPECT_EQ(parserMessages(log), std::vector<int>{11});
  });
}

TEST(EffectActions, UnlistedNames) {
  LogCapture log;
  inStep([&] {
    Driver d("MODEL", 5, {"A"});
    d.control()->acceptUnlisted = 1;
    // Unlisted names get negative codes from -2 downwards and are stored in upper case, and a
    // repeated name finds its old code, so FOO*A holds -2 again. In the range both ends are
    // numbered before the middle: q1 is -4, q3 is -5 and q2 is -6.
    d.run("8 7 0 1:foo 4 0 1:bar 4 0 1:FOO 1:A 4 8 7 0 1:q1 5 10/1 0 1:q3 5 6");
    EXPECT_EQ(d.names(), (Names{"FOO", "BAR", "FOO*A", "Q1", "Q2", "Q3"}));
    auto e = d.effects();
    EXPECT_EQ(e[0]->contList[0], -2);
    EXPECT_EQ(e[1]->contList[0], -3);
    EXPECT_EQ(e[2]->contList[0], -2);
    EXPECT_EQ(e[3]->contList[0], -4);
    EXPECT_EQ(e[4]->contList[0], -6);
    EXPECT_EQ(e[5]->contList[0], -5);
    EXPECT_TRUE(parserMessages(log).empty());
  });
}

TEST(EffectActions, TreeModeFilesAsTheLinearMode) {
  // The scripts mix class and continuous variables, bars, ranges and repeated effects, so a
  // difference in filing order or duplicate handling would show up.
  for (const char* script : {"8 7 0 1:A 5 10 0 1:B 5 10 0 1:x 5 6 8 7 0 1:x1 5 10/1 0 1:x3 5 6",
                             "8 7 0 1:x3 4 8 7 0 1:x1 5 10/1 0 1:x3 5 6 8 7 0 1:B 1:A 4 0 1:x2 4 0 1:z 4"}) {
    Names linear, tree;
    std::vector<int> linearVars, treeVars;
    inStep([&] {
      Driver d("MODEL", 5, {"A", "B"});
      d.run(script);
      linear = d.names();
      linearVars = d.modelVariables();
    });
    inStep([&] {
      Driver d("MODEL", 5, {"A", "B"});
      // Action 16 turns the tree mode on and has to come before the first effect; 17 ends it and
      // must leave treePool null.
      d.run(std::string("16 ") + script);
      tree = d.names();
      treeVars = d.modelVariables();
      d.run("17");
      EXPECT_EQ(d.control()->treePool, nullptr);
    });
    EXPECT_EQ(tree, linear) << script;
    EXPECT_EQ(treeVars, linearVars) << script;
  }
  // In tree mode the slot tree keeps one entry per effect, TEST statements included.
  inStep([&] {
    // The linear mode keeps a repeated effect in a TEST statement, so A appears twice; the tree
    // run below keeps one.
    Driver d("TEST", 1, {"A"});
    d.run("0 1:A 4 0 1:A 4");
    EXPECT_EQ(d.names(), (Names{"A", "A"}));
  });
  inStep([&] {
    Driver d("TEST", 1, {"A"});
    d.run("16 0 1:A 4 0 1:A 4");
    EXPECT_EQ(d.names(), (Names{"A"}));
  });
}

TEST(EffectActions, DirectModeMarksModelEffects) {
  inStep([&] {
    Driver d("MODEL", 4, {"A", "B"}, 2);
    // With CLASS A and B, A*B holds both variables and gets kModelClassMark, while A alone gets
    // kModelPartialMark.
    d.run("0 1:A 1:B 4 0 1:A 4 0 1:x 4");
    auto e = d.effects();
    // Stops here on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0]->mark, kModelClassMark);
    EXPECT_EQ(e[1]->mark, kModelPartialMark);
    // DIRECT mode appends new variables to the CLASS list.
    EXPECT_EQ(d.procSlot(2).value.list.count, 3);
    // x follows A and B in the CLASS list, so its zero-based code is 2.
    EXPECT_EQ(e[2]->crossed[0], 2);
  });
}

TEST(EffectActions, EffectsAboveTheOrderLimitAreNotFiled) {
  // A single effect above a standing order limit: nothing is filed and nothing breaks.
  LogCapture log;
  inStep([&] {
    Driver d("MODEL", 5, {"A", "B"});
    // A*B is of order 2, just above this limit. It must leave neither an entry in the slot nor a
    // record on the chain.
    d.control()->maxOrder = 1;
    d.run("0 1:A 1:B 4");
    EXPECT_TRUE(d.effects().empty());
    EXPECT_EQ(d.control()->chainHead, nullptr);
  });
}

TEST(EffectActions, OverlongNameTokenIsNoName) {
  LogCapture log;
  int status = 0;
  inStep([&] {
    Driver d("MODEL", 5, {"A"});
    // The name has 40 characters. It gives message 6, like an unknown name, and is not cut to a
    // shorter one that might match.
    d.run("0 1:abcdefghijabcdefghijabcdefghijabcdefghij 4");
    status = d.area()->parseStatus;
    EXPECT_TRUE(d.effects().empty());
  });
  EXPECT_EQ(parserMessages(log), std::vector<int>{6});
  EXPECT_EQ(status, 2000);
}

TEST(EffectActions, EmptyBarGroupIsAnInternalError) {
  LogCapture log;
  inStep([&] {
    Driver d("MODEL", 5, {});
    // Called with no bar group opened. The Driver is there just to provide the parse area; the
    // result is -1 and a diagnostic, not a dereference of the null head.
    EXPECT_EQ(AddBarEffects(), -1);
  });
  bool diagnostic = false;
  for (const auto& r : log.records())
    diagnostic = diagnostic || r.text.find("AddBarEffects: barhead is null") != std::string::npos;
  EXPECT_TRUE(diagnostic);
}

std::vector<int> codes(const std::int32_t* a, int n) { return std::vector<int>(a, a + n); }

TEST(EffectLists, InsertKeepsListOrder) {
  inStep([] {
    Driver d("MODEL", 5, {});
    ParsedEffect* e = poolRecord<ParsedEffect>(stepPool());
    // List 2 is the crossed list. It drops the second 2 and puts negative codes first, from -2
    // downwards, followed by the others in ascending order: -2, -3, 1, 2, 3.
    for (int c : {3, 1, 2, 2, -2, -3}) InsertElemInList(c, e, 2, nullptr);
    EXPECT_EQ(codes(e->crossed, e->nCrossed), (std::vector<int>{-2, -3, 1, 2, 3}));
    // List 1 is the continuous list, where a repeat is kept, because x*x is a different effect
    // from x.
    for (int c : {5, 5, -1}) InsertElemInList(c, e, 1, nullptr);
    EXPECT_EQ(codes(e->contList, e->nCont), (std::vector<int>{-1, 5, 5}));
    // List number 6 also ends up in the crossed list, so the count goes from 5 to 7 with both
    // equal codes kept.
    for (int c : {-10000001, -10000001}) InsertElemInList(c, e, 6, nullptr);
    EXPECT_EQ(e->nCrossed, 7);  // EFFECT-statement codes may repeat
    // Enough entries to test that the list makes room for all of them and that nestedCap keeps up
    // with the count.
    for (int i = 0; i < 25; ++i) InsertElemInList(i, e, 3, nullptr);
    EXPECT_EQ(e->nNested, 25);
    EXPECT_GE(e->nestedCap, 25);
  });
}

TEST(EffectLists, CrossingAndComparison) {
  inStep([] {
    Driver d("MODEL", 5, {});
    // Builds an effect from its continuous, crossed and nested codes, in that order, through the
    // same insertion routine the parser uses.
    auto make = [](std::vector<int> cont, std::vector<int> cross, std::vector<int> nest) {
      ParsedEffect* e = poolRecord<ParsedEffect>(stepPool());
      for (int c : cont) InsertElemInList(c, e, 1, nullptr);
      for (int c : cross) InsertElemInList(c, e, 2, nullptr);
      for (int c : nest) InsertElemInList(c, e, 3, nullptr);
      return e;
    };
    EXPECT_EQ(CrossEffects(make({}, {0}, {1}), make({}, {1}, {})), nullptr);  // A(B) with B
    // Crossing merges list by list: continuous 0 and 0 are both kept, crossed 1 and 0 come out
    // sorted, and nested 2 is carried over.
    ParsedEffect* c = CrossEffects(make({0}, {1}, {}), make({0}, {0}, {2}));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(codes(c->contList, c->nCont), (std::vector<int>{0, 0}));
    EXPECT_EQ(codes(c->crossed, c->nCrossed), (std::vector<int>{0, 1}));
    EXPECT_EQ(codes(c->nested, c->nNested), (std::vector<int>{2}));
    // Two variables given different values cannot be crossed.
    ParsedEffect* v1 = make({}, {0}, {});
    ParsedEffect* v2 = make({}, {2}, {});
    char one[kNestValueWidth], two[kNestValueWidth];
    std::memset(one, ' ', sizeof one);
    std::memset(two, ' ', sizeof two);
    one[0] = '1';
    two[0] = '2';
    // List 4 stores a variable together with its fixed-width value: variable 1 is "1" in v1 and
    // "2" in v2.
    InsertElemInList(1, v1, 4, one);
    InsertElemInList(1, v2, 4, two);
    EXPECT_EQ(CrossEffects(v1, v2), nullptr);
    // Order of filing does not matter; one more nested variable does.
    EXPECT_EQ(CompareEffects(make({}, {1, 0}, {}), make({}, {0, 1}, {}), 0), 0);
    EXPECT_NE(CompareEffects(make({}, {0}, {1}), make({}, {0}, {1, 2}), 0), 0);
    // In a CONTRAST an existing repeated-factor effect equals a new one of any type.
    ParsedEffect* rep = make({}, {0}, {});
    rep->type = kEffectRepeated;
    // The filed effect is the second argument and the last argument 1 stands for CONTRAST. With 0
    // the differing type is enough to make the two unequal.
    EXPECT_EQ(CompareEffects(make({}, {0}, {}), rep, 1), 0);
    EXPECT_NE(CompareEffects(make({}, {0}, {}), rep, 0), 0);
    ParsedEffect* marked = make({}, {0}, {});
    marked->mark = kModelClassMark;
    // The CONTRAST exception covers the type alone; a different mark still separates two effects.
    EXPECT_NE(CompareEffects(make({}, {0}, {}), marked, 1), 0);
    // The effect tree finds by the same comparison.
    AvlNode* root = nullptr;
    // Sized at once, so the node addresses linked into the tree stay valid.
    std::vector<EffectPtrNode> nodes(3);
    nodes[0].effect = make({}, {0}, {});
    nodes[1].effect = make({}, {1}, {});
    nodes[2].effect = make({}, {0}, {});
    EXPECT_EQ(zeff_add_ef(&root, &nodes[0], 0, 0), &nodes[0]);
    EXPECT_EQ(zeff_add_ef(&root, &nodes[1], 0, 0), &nodes[1]);
    // An equal effect is already in the tree, so the add returns the existing node and the
    // caller's node is not linked in.
    EXPECT_EQ(zeff_add_ef(&root, &nodes[2], 0, 0), &nodes[0]);
    EXPECT_EQ(zeff_find_ef(root, &nodes[2], 0, 0), &nodes[0]);
  });
}

TEST(EffectLists, SpecialNames) {
  inStep([] {
    Driver d("MODEL", 5, {"A", "D"});
    // The name is taken with its stored length instead of relying on a terminator.
    auto named = [](ParsedEffect* e) {
      FillEffName(e);
      return std::string(e->name, static_cast<std::size_t>(e->nameLen));
    };
    ParsedEffect* e = poolRecord<ParsedEffect>(stepPool());
    // A fresh record with empty lists is the intercept.
    EXPECT_EQ(named(e), "Intercept");
    // This type overrides the lists: the name is ALL_PARM although A is crossed in.
    e->type = kEffectAllParms;
    InsertElemInList(0, e, 2, nullptr);
    EXPECT_EQ(named(e), "ALL_PARM");
    ParsedEffect* r = poolRecord<ParsedEffect>(stepPool());
    // Here the lists still count, and _RESPONSE_ is appended to the name built from them, giving
    // A*_RESPONSE_.
    r->type = kEffectResponse;
    InsertElemInList(0, r, 2, nullptr);
    EXPECT_EQ(named(r), "A*_RESPONSE_");
  });
}

TEST(EffectLists, SmallListSearches) {
  inStep([] {
    Driver d("MODEL", 5, {});
    NameList names({"alpha", "Beta"});
    OptionSlot s{};
    names.into(s);
    // Case and the trailing blank within the given length are ignored, so "BETA " finds Beta at
    // index 1. A miss returns the number of names, here 2.
    EXPECT_EQ(zlstmev(&s, 2, "BETA ", 5), 1);
    EXPECT_EQ(zlstmev(&s, 2, "gamma", 5), 2);
    const std::int32_t items[] = {4, 7, 9};
    const std::int32_t key = 9, absent = 5;
    // The last argument is the item size in bytes. As with names, a miss returns the item count,
    // so a caller must compare the result with the count before using it as an index.
    EXPECT_EQ(zlstmem(items, 3, &key, 4), 2);
    EXPECT_EQ(zlstmem(items, 3, &absent, 4), 3);
    EXPECT_EQ(SupportColon(), 1);
    EffectParseControl own{};
    // Sets up a control block owned by the caller. An empty chain has its tail pointing at the
    // block's own head field, so the block must not be copied afterwards, and it does not become
    // the area's current parser.
    zefprss(30, 2, &own);
    EXPECT_EQ(own.nameLenLimit, 30);
    EXPECT_EQ(own.chainTail, &own.chainHead);
    EXPECT_NE(currentParseArea()->effectParser, &own);
    // Cleared first, so that finding zeffect there afterwards proves that zefprsf installed it.
    currentParseArea()->effectCallback = nullptr;
    EXPECT_EQ(zefprsf(currentParseArea()), 0);
    EXPECT_EQ(currentParseArea()->effectCallback, &zeffect);
  });
}

}  // namespace
}  // namespace qrv
