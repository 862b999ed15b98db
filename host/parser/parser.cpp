// The statement parser: reads the step's tokens one statement at a time, drives the grammar the
// module hands over, fills the option blocks and passes effect-list actions to the module.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/parser/lexer.h"
#include "host/parser/variables.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/grammar.h"

namespace qrv {

// Host parser messages (catalog 901).
inline constexpr int kParserCatalog = 901;
enum ParserMessage {
  kMsgUnknownStatement = 1,
  kMsgSyntax = 2,
  kMsgOutOfRange = 3,
  kMsgUnterminatedString = 4,
  kMsgUnterminatedComment = 5,
  kMsgVariable = 6,
  kMsgProcFirst = 7,
  kMsgWholeNumber = 8,
  kMsgNameTooLong = 9,
  kMsgDataSetName = 10,
  kMsgBadCharacter = 11,
  kMsgBadLiteral = 12,
  kMsgNoDataSet = 13,
  kMsgDataSetOptions = 14,
  kMsgTooManyValues = 15,
  kMsgRepeatedClassVariable = 18,
};

inline constexpr int kParseError = 2000;
inline constexpr std::size_t kMaxValueListLength = 1000000;

struct Lexer {
  std::vector<Token> tokens;
};

struct TokenAnchor {
  std::vector<std::string> registered;
};

namespace {

struct StepProgram {
  std::string text;
  int firstLine = 1;
};

StepProgram& stepProgram() {
  static thread_local StepProgram p;
  return p;
}

// The parse in progress on this thread (token services and callbacks reach it here).
struct Session;
thread_local Session* tlsSession = nullptr;
thread_local const Token* tlsCurrentToken = nullptr;

struct SyntaxError {
  int status;
};

std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

const char* describe(const Token& t) {
  switch (t.code) {
    case kTokEnd: return "\";\"";
    case kTokEof: return "the end of the program";
    default: return nullptr;
  }
}

struct Session {
  ParseControlBlock* block;
  ParseArea* area;
  int mode;
  ParseOptionBlock* callbacks;
  const grammar::Grammar& g;
  Lexer lexer;
  std::size_t pos = 0;
  StmtNode* last = nullptr;
  StmtNode* node = nullptr;
  StmtNode* procNode = nullptr;
  std::string stmtKeyword;
  std::unique_ptr<ParseVariables> vars;
  ParserRecord parserRecord{};

  Session(ParseControlBlock* b, ParseArea* a, int m, ParseOptionBlock* cb)
      : block(b), area(a), mode(m), callbacks(cb), g(*b->grammar) {}

  bool traceSyntax() const { return (mode & 2) != 0; }
  bool traceSemantics() const { return (mode & 1) != 0; }

  // ---- tokens -----------------------------------------------------------------------------
  const Token& cur() const { return lexer.tokens[pos]; }
  const Token& ahead(std::size_t k = 1) const {
    return lexer.tokens[std::min(pos + k, lexer.tokens.size() - 1)];
  }
  const Token& take() {
    const Token& t = lexer.tokens[pos];
    if (traceSyntax()) xpslog("SYN: token \"%*s\" code %d line %d column %d", std::string_view(t.text), t.code, t.line, t.column);
    if (pos + 1 < lexer.tokens.size()) ++pos;
    tlsCurrentToken = &lexer.tokens[pos];
    return t;
  }
  bool isWord(const Token& t, std::string_view spellings) const {
    return t.code == kTokName && grammar::matches(spellings, t.text);
  }
  bool atWord(std::string_view spellings) const { return isWord(cur(), spellings); }
  bool at(int code) const { return cur().code == code; }
  bool atStatementEnd() const { return at(kTokEnd) || at(kTokEof); }
  bool atNumberStart() const {
    int c = cur().code;
    if (c == kTokInt || c == kTokNumber || c == kTokMissing || c == kTokDate || c == kTokTime || c == kTokDateTime)
      return true;
    return (c == kTokMinus || c == kTokPlus) && cur().text.size() == 1 &&
           (ahead().code == kTokInt || ahead().code == kTokNumber);
  }

  [[noreturn]] void fail(std::string_view expected) {
    const Token& t = cur();
    const char* what = describe(t);
    std::string shown = what ? std::string(what) : "\"" + (t.code == kTokString ? "'" + t.text + "'" : t.text) + "\"";
    xpmlog(kParserCatalog, kMsgSyntax, std::string_view(stmtKeyword), std::string_view(shown), t.line, t.column,
           expected);
    throw SyntaxError{kParseError};
  }
  [[noreturn]] void failWith(int message, std::initializer_list<MsgArg> inserts, int status = kParseError) {
    xpmlogv(kParserCatalog, message, MsgArgs(inserts.begin(), inserts.size()));
    throw SyntaxError{status};
  }
  void expect(int code, std::string_view what) {
    if (!at(code)) fail(what);
    take();
  }

  // ---- semantic routines: option blocks --------------------------------------------------
  void trace(int routine, int a = -1, int b = -1) {
    if (!traceSemantics()) return;
    if (b >= 0) xpslog("SEM: routine %d (%d, %d)", routine, a, b);
    else if (a >= 0) xpslog("SEM: routine %d (%d)", routine, a);
    else xpslog("SEM: routine %d", routine);
  }

  template <class T>
  T* allocate(std::size_t n) {
    return static_cast<T*>(vmalcp_handler(taskPool(), sizeof(T) * std::max<std::size_t>(n, 1), 0x3006));
  }

  StmtNode* newNode(std::string_view keyword, int slots, int bits) {
    auto* n = allocate<StmtNode>(1);
    std::memset(n->stmtName, ' ', sizeof n->stmtName);
    std::string u = upper(keyword);
    std::memcpy(n->stmtName, u.data(), std::min(u.size(), sizeof n->stmtName));
    n->nOptions = slots;
    n->options = allocate<OptionSlot>(static_cast<std::size_t>(slots));
    n->nOptionBits = bits;
    n->optionBits = allocate<std::uint8_t>(static_cast<std::size_t>(bits + 7) / 8);
    n->line = cur().line;
    if (last) last->next = n;
    else area->firstStmt = n;
    last = n;
    return n;
  }

  OptionSlot& slot(int k) {
    if (k < 0 || k >= node->nOptions) throw SyntaxError{1012};  // grammar data error
    return node->options[k];
  }
  void setBit(int k) {
    trace(5, k);
    if (k < 0 || k >= node->nOptionBits) throw SyntaxError{1012};
    node->optionBits[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
  }
  void setNumber(int k, double v, std::uint8_t present = 1) {
    trace(6, k);
    OptionSlot& s = slot(k);
    s.present = present;
    s.itemType = kItemNumber;
    s.value.number = v;
    s.items = nullptr;
  }
  // Grows a list slot of element type T by one element.
  template <class T>
  T& appendItem(int k, std::uint8_t itemType) {
    OptionSlot& s = slot(k);
    if (!s.present || s.itemType != itemType) {
      s.present = 1;
      s.itemType = itemType;
      s.value.list = {0, 0};
      s.items = nullptr;
    }
    if (s.value.list.count == s.value.list.capacity) {
      std::int32_t cap = s.value.list.capacity ? s.value.list.capacity * 2 : 8;
      s.items = xmrealc(taskPool(), s.items, sizeof(T) * static_cast<std::size_t>(s.value.list.capacity),
                        sizeof(T) * static_cast<std::size_t>(cap), 0x3006);
      s.value.list.capacity = cap;
    }
    return static_cast<T*>(s.items)[s.value.list.count++];
  }
  void appendNumber(int k, double v) {
    trace(7, k, 1);
    if (slot(k).present && slot(k).value.list.count >= static_cast<std::int32_t>(kMaxValueListLength))
      failWith(kMsgTooManyValues, {std::string_view(stmtKeyword), kMaxValueListLength});
    appendItem<double>(k, kItemNumberList) = v;
  }
  void appendInt(int k, std::int32_t v) { appendItem<std::int32_t>(k, kItemIntList) = v; }
  const char* copyText(std::string_view text) {
    auto* p = allocate<char>(text.size() + 1);
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
  }
  void appendText(int k, std::string_view text) {
    trace(7, k, 5);
    appendItem<TextItem>(k, kItemTextList) = TextItem{static_cast<std::int32_t>(text.size()), copyText(text)};
  }
  void setText(int k, std::string_view text) {
    trace(6, k, 5);
    OptionSlot& s = slot(k);
    s.present = 1;
    s.itemType = kItemText;
    s.value.list = {static_cast<std::int32_t>(text.size() + 1), static_cast<std::int32_t>(text.size() + 1)};
    s.items = const_cast<char*>(copyText(text));
  }
  void appendName(int k, std::string_view name) {
    OptionSlot& s = slot(k);
    auto newBlock = [&](std::int64_t index) {
      constexpr std::size_t kPayload = 512;
      auto* b = static_cast<NameListBlock*>(vmalcp_handler(taskPool(), sizeof(NameListBlock) + kPayload, 0x3006));
      b->lastIndex = index - 1;
      b->reserved0 = kPayload;  // bytes of name room
      b->reserved2 = 0;         // bytes used
      return b;
    };
    if (!s.present || s.itemType != kItemNameList) {
      s.present = 1;
      s.itemType = kItemNameList;
      s.value.list = {0, 0};
      s.items = newBlock(0);
    }
    auto* b = static_cast<NameListBlock*>(s.items);
    while (b->next) b = b->next;
    std::size_t need = 1 + name.size();
    if (b->reserved2 + need > b->reserved0) {
      b->next = newBlock(s.value.list.count);
      b = b->next;
    }
    b->names[b->reserved2] = static_cast<unsigned char>(name.size());
    std::memcpy(&b->names[b->reserved2 + 1], name.data(), name.size());
    b->reserved2 += need;
    b->lastIndex = s.value.list.count;
    ++s.value.list.count;
  }
  void setDataSet(int k, const DataSetName& name) {
    trace(17, k);
    auto* d = allocate<DataSetName>(1);
    *d = name;
    OptionSlot& s = slot(k);
    s.present = 1;
    s.itemType = kItemDataSet;
    s.value.handle = d;
    s.items = nullptr;
  }

  // ---- effect-list actions (routine 39) --------------------------------------------------
  void action(int code, int argument, const Token* token) {
    trace(39, code, argument);
    if (area->parseStatus != 0) return;
    if (area->effectCallback == nullptr) return;
    ActionRecord a{{0, 0, static_cast<std::int16_t>(code), static_cast<std::int16_t>(argument)}};
    parserRecord.lexer = &lexer;
    area->effectCallback(&parserRecord, token, &a);
    if (area->parseStatus != 0) throw SyntaxError{area->parseStatus};
  }

  bool atEffectName() const {
    return (at(kTokName) || at(kTokNameLiteral)) && !(at(kTokName) && cur().text == "_" );
  }
  bool isSpecialItem() const {
    return atWord("_NUMERIC_") || atWord("_CHARACTER_|_CHAR_") || at(kTokColon);
  }

  // One effect: its crossed names and an optional nested list.
  void effect(const Token& first) {
    action(0, 0, &first);
    while (true) {
      if (!(at(kTokName) || at(kTokNameLiteral))) fail("a variable name");
      const Token& name = take();
      action(1, 0, &name);
      if (!at(kTokStar)) break;
      take();
    }
    if (at(kTokLParen)) {
      take();
      if (at(kTokRParen)) fail("a nested variable name");
      while (!at(kTokRParen)) {
        if (at(kTokStar)) {
          take();
          continue;
        }
        if (!(at(kTokName) || at(kTokNameLiteral))) fail("a nested variable name or \")\"");
        const Token& name = take();
        action(2, 0, &name);
      }
      take();
    }
  }

  // One item of an effect list, with the mode of its option.
  void effectItem(const grammar::EffectListMode& m) {
    const Token& first = cur();
    action(8, m.needEffectStmt, &first);
    action(7, m.chainMode, &first);
    if (m.interceptAllowed && atWord("INTERCEPT|INT$")) {
      const Token& t = take();
      action(0, 0, &t);
      action(4, 0, &t);
      return;
    }
    if (m.singleEffects) {
      effect(first);
      action(4, 0, &first);
      return;
    }
    if (isSpecialItem()) {
      const Token& t = take();
      action(10, t.code == kTokColon ? 5 : (isWord(t, "_NUMERIC_") ? 6 : 7), &t);
      action(6, 0, &t);
      return;
    }
    if (!atEffectName()) fail("an effect");
    effect(first);
    action(5, 0, &first);
    while (true) {
      const Token& t = cur();
      if (at(kTokColon)) {
        take();
        action(10, 5, &t);
      } else if (at(kTokBar)) {
        take();
        action(10, 0, &t);
        effect(cur());
        action(5, 0, &t);
      } else if (at(kTokMinus)) {
        int op = t.text == "--" ? 2 : 1;
        take();
        if (op == 1 && (atWord("NUMERIC") || atWord("CHARACTER")) && ahead().code == kTokMinus &&
            ahead().text == "-") {
          op = atWord("NUMERIC") ? 3 : 4;
          take();
          take();
        }
        action(10, op, &t);
        effect(cur());
        action(5, 0, &t);
      } else if (at(kTokAt)) {
        take();
        if (!at(kTokInt)) fail("a whole number after \"@\"");
        const Token& n = take();
        action(12, 0, &n);
      } else {
        break;
      }
    }
    action(6, 0, &t_last());
  }
  const Token& t_last() const { return lexer.tokens[pos > 0 ? pos - 1 : 0]; }

  // Items until a token that cannot start one.
  // Routine 8 for an effect list: the slot is present with no effects until the effect parser appends.
  void startEffectList(int k) {
    trace(8, k, 15);
    OptionSlot& s = slot(k);
    if (!s.present) {
      s.present = 1;
      s.itemType = kItemEffectList;
      s.value.list = {0, 0};
      s.items = nullptr;
    }
    area->currentStmt = node;
    area->effectSlot = static_cast<std::int16_t>(k);
  }

  void effectList(int slotNumber, const grammar::EffectListMode& m, bool allowEmpty = true) {
    startEffectList(slotNumber);
    int n = 0;
    while (atEffectName() || isSpecialItem()) {
      effectItem(m);
      ++n;
    }
    if (n == 0 && !allowEmpty) fail("an effect");
  }

  // ---- values ------------------------------------------------------------------------------
  double signedNumber(std::string_view option) {
    double sign = 1;
    if ((at(kTokMinus) || at(kTokPlus)) && cur().text.size() == 1) {
      if (at(kTokMinus)) {
        trace(21);
        sign = -1;
      }
      take();
    }
    int c = cur().code;
    if (c == kTokMissing) return take().number;
    if (c != kTokInt && c != kTokNumber && c != kTokDate && c != kTokTime && c != kTokDateTime)
      fail(std::string("a number for ") + std::string(option));
    return sign * take().number;
  }
  void checkValue(const grammar::Option& o, double v, std::string_view name) {
    trace(20);
    if (isMissing(v)) return;
    const auto& b = o.bounds;
    if ((b.hasLow && v < b.low) || (b.hasHigh && v > b.high)) {
      std::string range = b.hasHigh ? fmtRange(b.low, b.high) : "at least " + fmtNumber(b.low);
      failWith(kMsgOutOfRange, {v, name, std::string_view(stmtKeyword), std::string_view(range)});
    }
    if (o.integer && v != std::floor(v)) failWith(kMsgWholeNumber, {name, std::string_view(stmtKeyword), v});
  }
  static std::string fmtNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  static std::string fmtRange(double lo, double hi) { return "from " + fmtNumber(lo) + " to " + fmtNumber(hi); }

  // Value-list items: n [TO m [BY s]], missing values and date or time literals.
  void valueList(int k, std::string_view option, const grammar::Option* bounds = nullptr) {
    trace(8, k, 4);
    int n = 0;
    while (atNumberStart()) {
      trace(19, 1);
      double v = signedNumber(option);
      if (bounds) checkValue(*bounds, v, option);
      if (atWord("TO")) {
        trace(19, 2);
        take();
        double to = signedNumber(option);
        double by = 1;
        if (atWord("BY")) {
          trace(19, 3);
          take();
          by = signedNumber(option);
        }
        if (isMissing(v) || isMissing(to) || isMissing(by) || by == 0 || ((to - v) / by) < 0 ||
            (to - v) / by >= static_cast<double>(kMaxValueListLength))
          failWith(kMsgSyntax, {std::string_view(stmtKeyword), std::string_view("TO"), cur().line, cur().column,
                                std::string_view("a TO range with a BY step that reaches its end")});
        std::size_t steps = static_cast<std::size_t>(std::floor((to - v) / by + 1e-9));
        for (std::size_t i = 0; i <= steps; ++i) {
          double x = v + static_cast<double>(i) * by;
          if (bounds) checkValue(*bounds, x, option);
          appendNumber(k, x);
        }
      } else {
        appendNumber(k, v);
      }
      trace(19, 4);
      ++n;
    }
    if (n == 0) fail(std::string("one or more numbers for ") + std::string(option));
  }

  // ---- variables -------------------------------------------------------------------------
  std::string nameText(const Token& t) {
    if (t.text.size() > 32) failWith(kMsgNameTooLong, {std::string_view(t.text), t.line, t.column});
    return t.text;
  }
  void requireVariables(const Token& at) {
    if (!vars) failWith(kMsgNoDataSet, {std::string_view(stmtKeyword), at.line, at.column});
  }
  void addVariables(int k, int kind, const Token& t1, const Token* t2) {
    requireVariables(t1);
    trace(10, kind);
    std::vector<int> numbers;
    std::string error;
    std::string n1 = nameText(t1), n2 = t2 ? nameText(*t2) : std::string();
    if (!expandVariableList(*vars, kind, n1, n2, numbers, error))
      failWith(kMsgVariable, {std::string_view(stmtKeyword), std::string_view(error), t1.line, t1.column});
    for (int v : numbers) appendInt(k, v);
  }
  // A variable listed again in CLASS stays one CLASS variable: the entries the last item added
  // from `before` on lose their repeats (with a note). Returns the 1-based CLASS positions the
  // item names, repeats at their first place, for its REF=.
  std::vector<int> dropRepeatedClassVariables(int before) {
    OptionSlot& s = slot(2);
    auto* v = static_cast<std::int32_t*>(s.items);
    std::vector<int> named;
    int kept = before;
    for (int i = before; i < s.value.list.count; ++i) {
      const std::int32_t number = v[i];
      const auto first = std::find(v, v + kept, number);
      if (first != v + kept) {
        xpmlog(kParserCatalog, kMsgRepeatedClassVariable, vars->name(number));
        named.push_back(static_cast<int>(first - v) + 1);
        continue;
      }
      v[kept++] = number;
      named.push_back(kept);
    }
    s.value.list.count = kept;
    return named;
  }

  // One variable-list item; false when the current token starts none.
  bool variableItem(int k) {
    if (atWord("_ALL_") || atWord("_NUMERIC_") || atWord("_CHARACTER_|_CHAR_")) {
      const Token& t = take();
      addVariables(k, isWord(t, "_ALL_") ? 9 : isWord(t, "_NUMERIC_") ? 7 : 8, t, nullptr);
      return true;
    }
    if (!(at(kTokName) || at(kTokNameLiteral))) return false;
    trace(9);
    const Token& a = take();
    if (at(kTokColon)) {
      take();
      addVariables(k, 6, a, nullptr);
    } else if (at(kTokMinus)) {
      const Token& op = take();
      int kind = op.text == "--" ? 3 : 2;
      if (kind == 2 && (atWord("NUMERIC") || atWord("CHARACTER")) && ahead().code == kTokMinus) {
        kind = atWord("NUMERIC") ? 4 : 5;
        take();
        take();
      }
      if (!(at(kTokName) || at(kTokNameLiteral))) fail("the variable that ends the range");
      const Token& b = take();
      addVariables(k, kind, a, &b);
    } else {
      addVariables(k, 1, a, nullptr);
    }
    return true;
  }
  int variableList(int k, bool required = true) {
    trace(8, k, 3);
    int n = 0;
    while (variableItem(k)) ++n;
    if (n == 0 && required) fail("a variable name");
    return n;
  }

  // ---- data sets -----------------------------------------------------------------------------
  DataSetName dataSetName() {
    trace(11);
    DataSetName d{};
    const Token& t = cur();
    std::string lib, mem;
    if (at(kTokCompound)) {
      auto dot = t.text.find('.');
      lib = t.text.substr(0, dot);
      mem = t.text.substr(dot + 1);
    } else if (at(kTokName)) {
      mem = t.text;
    } else {
      fail("a data-set name");
    }
    if (lib.size() > 8 || mem.size() > 32)
      failWith(kMsgDataSetName, {std::string_view(t.text), t.line, t.column});
    take();
    std::snprintf(d.library, sizeof d.library, "%s", upper(lib).c_str());
    std::snprintf(d.member, sizeof d.member, "%s", mem.c_str());
    if (at(kTokLParen)) failWith(kMsgDataSetOptions, {std::string_view(stmtKeyword), t.line, t.column});
    return d;
  }
  DataSetName nextOutputName() {
    static thread_local int counter = 0;
    DataSetName d{};
    std::snprintf(d.library, sizeof d.library, "WORK");
    std::snprintf(d.member, sizeof d.member, "DATA%d", ++counter);
    d.isDefault = true;
    return d;
  }

  // ---- options -----------------------------------------------------------------------------
  const grammar::Option* findOption(std::span<const grammar::Option> options, const Token& t) {
    if (t.code != kTokName) return nullptr;
    for (const auto& o : options)
      if (grammar::matches(o.spellings, t.text)) return &o;
    return nullptr;
  }
  std::string optionName(const grammar::Option& o) {
    std::string_view s = o.spellings.substr(0, o.spellings.find('|'));
    if (!s.empty() && s.back() == '$') s.remove_suffix(1);
    return std::string(s);
  }
  double choiceCode(const grammar::Option& o) {
    if (!at(kTokName)) fail("one of the values of " + optionName(o));
    for (const auto& c : o.choices)
      if (grammar::matches(c.spellings, cur().text)) {
        take();
        return c.code;
      }
    std::string allowed;
    for (const auto& c : o.choices) {
      std::string_view s = c.spellings.substr(0, c.spellings.find('|'));
      if (!s.empty() && s.back() == '$') s.remove_suffix(1);
      allowed += (allowed.empty() ? "" : ", ") + std::string(s);
    }
    fail(allowed + " for " + optionName(o));
  }
  void equals(const grammar::Option& o) {
    if (!at(kTokEquals)) fail("\"=\" after " + optionName(o));
    take();
  }
  double numberValue(const grammar::Option& o) {
    std::string name = optionName(o);
    double v = signedNumber(name);
    checkValue(o, v, name);
    return v;
  }
  // An optional second integer after a value ("MAXSTEP=r n").
  void secondInteger(const grammar::Option& o) {
    if (o.slot2 >= 0 && at(kTokInt)) setNumber(o.slot2, take().number);
  }

  // Parses options until one that is not in the table, or the statement end.
  void options(std::span<const grammar::Option> table, bool untilParen = false) {
    while (!atStatementEnd() && !(untilParen && at(kTokRParen))) {
      const Token& t = cur();
      const grammar::Option* o = findOption(table, t);
      if (!o) fail(untilParen ? "an option or \")\"" : "an option or \";\"");
      take();
      option(*o);
    }
  }

  void option(const grammar::Option& o) {
    using grammar::Kind;
    switch (o.kind) {
      case Kind::Flag:
        setBit(o.bit);
        break;
      case Kind::Number:
        equals(o);
        if (o.bit >= 0) setBit(o.bit);
        setNumber(o.slot, numberValue(o));
        secondInteger(o);
        break;
      case Kind::OptionalNumber:
        if (at(kTokEquals)) {
          take();
          setNumber(o.slot, numberValue(o));
        } else {
          setNumber(o.slot, 0);
        }
        break;
      case Kind::FlagNumber:
        setBit(o.bit);
        if (at(kTokEquals)) {
          take();
          setNumber(o.slot, numberValue(o));
        }
        break;
      case Kind::FlagNumberList:
        setBit(o.bit);
        if (at(kTokEquals)) {
          take();
          valueList(o.slot, optionName(o), &o);
        }
        break;
      case Kind::NumberList:
        equals(o);
        valueList(o.slot, optionName(o), &o);
        break;
      case Kind::Choice:
        equals(o);
        trace(33, o.slot);
        setNumber(o.slot, choiceCode(o));
        break;
      case Kind::ChoiceList:
        equals(o);
        trace(22);
        appendInt(o.slot, -static_cast<std::int32_t>(choiceCode(o)));
        break;
      case Kind::DataSet:
        equals(o);
        setDataSet(o.slot, dataSetName());
        break;
      case Kind::Effects:
        equals(o);
        effectOption(o.slot, o.slot == 19 ? g.sliceEffects : g.subjectEffects);
        break;
      case Kind::Text:
        equals(o);
        if (!at(kTokString)) fail("a quoted text for " + optionName(o));
        setText(o.slot, take().text);
        break;
      case Kind::Name:
        equals(o);
        if (!(at(kTokName) || at(kTokString))) fail("a name for " + optionName(o));
        trace(6, o.slot, 8);
        appendName(o.slot, take().text);
        break;
      case Kind::Variables:
        equals(o);
        if (at(kTokLParen)) {
          take();
          variableList(o.slot);
          expect(kTokRParen, "\")\"");
        } else if (!variableItem(o.slot)) {
          fail("a variable name for " + optionName(o));
        }
        break;
      case Kind::Special:
        specialOption(o);
        break;
    }
  }

  // KEYWORD=effect or KEYWORD=(effects).
  void effectOption(int k, const grammar::EffectListMode& m) {
    if (at(kTokLParen)) {
      take();
      effectList(k, m, false);
      expect(kTokRParen, "\")\" after the effects");
    } else {
      startEffectList(k);
      if (!(atEffectName() || isSpecialItem())) fail("an effect");
      effectItem(m);
    }
  }

  void subOptions(const grammar::Option& o) {
    if (!at(kTokLParen)) return;
    take();
    options(o.subOptions, true);
    expect(kTokRParen, "\")\"");
  }

  void specialOption(const grammar::Option& o) {
    using grammar::SpecialOption;
    switch (o.special) {
      case SpecialOption::EmremlMethod: {
        equals(o);
        double code = choiceCode(o);
        setNumber(o.slot, code);
        subOptions(o);
        break;
      }
      case SpecialOption::Blup:
        setBit(o.bit);
        subOptions(o);
        if (at(kTokEquals)) {
          take();
          setDataSet(o.slot, dataSetName());
        }
        break;
      case SpecialOption::CovType: {
        equals(o);
        double code = choiceCode(o);
        setNumber(o.slot, code);
        bool orderAllowed = code == 4 || code == 6;
        if (at(kTokLParen)) {
          if (!orderAllowed) fail("\"/\" or an option (only AR and TOEP take an order in parentheses)");
          take();
          if (!at(kTokInt)) fail("a whole number for the order of TYPE=");
          setNumber(o.slot2, take().number);
          expect(kTokRParen, "\")\"");
        } else if (code == 3 || code == 27 || code == 6) {
          setNumber(o.slot2, -999);
        }
        break;
      }
      case SpecialOption::LsmDiff:
        setBit(o.bit);
        if (at(kTokEquals)) {
          take();
          trace(22);
          double code = choiceCode(o);
          appendInt(o.slot, -static_cast<std::int32_t>(code));
          while (at(kTokLParen)) {
            take();
            int n = 0;
            while (!at(kTokRParen)) {
              if (at(kTokString) || at(kTokName) || at(kTokInt) || at(kTokNumber)) {
                appendText(o.slot2, take().text);
                ++n;
              } else {
                fail("a CONTROL value or \")\"");
              }
            }
            take();
            trace(31, 11, o.slot2);
            appendInt(11, n);
          }
        }
        break;
      case SpecialOption::Hold:
        setBit(o.bit);
        if (at(kTokEquals)) {
          take();
          if (atWord("ALL")) {
            take();
            setBit(o.slot2);
          } else {
            valueList(o.slot, optionName(o));
            OptionSlot& s = slot(o.slot);
            auto* v = static_cast<double*>(s.items);
            for (int i = 0; i < s.value.list.count; ++i) v[i] = std::min(v[i], 2147483647.0);
          }
        }
        break;
      case SpecialOption::SubjectCoefs:
      case SpecialOption::GroupCoefs: {
        if (at(kTokEquals)) take();
        int before = slot(o.slot).present ? slot(o.slot).value.list.count : 0;
        valueList(o.slot, optionName(o));
        trace(31, o.slot2, o.slot);
        appendNumber(o.slot2, slot(o.slot).value.list.count - before);
        break;
      }
      case SpecialOption::MaxIter:
        equals(o);
        if (atWord("MISSING")) {
          take();
          setNumber(o.slot, missingValue());
        } else {
          setNumber(o.slot, numberValue(o));
        }
        secondInteger(o);
        break;
      case SpecialOption::Standardize:
        setBit(o.bit);
        if (at(kTokLParen)) {
          take();
          while (!at(kTokRParen)) {
            if (atWord("PREFIX")) {
              take();
              if (!at(kTokEquals)) fail("\"=\" after PREFIX");
              take();
              if (atWord("NONE")) {
                take();
                setBit(22);
              } else if (at(kTokString)) {
                setText(o.slot2, take().text);
              } else {
                fail("NONE or a quoted prefix");
              }
            } else if (const auto* sub = findOption(o.subOptions, cur())) {
              take();
              option(*sub);
            } else {
              fail("PREFIX=, METHOD= or \")\"");
            }
          }
          take();
        }
        if (at(kTokEquals)) {
          take();
          int n = 0;
          while (at(kTokName)) {
            bool known = false;
            for (const auto& c : o.choices) known = known || grammar::matches(c.spellings, cur().text);
            if (!known) break;
            setNumber(o.slot, choiceCode(o));
            ++n;
          }
          if (n == 0) fail("NONE, CENTER, SCALE or CENTERSCALE");
        }
        break;
      case SpecialOption::LabelStyle: {
        equals(o);
        bool paren = at(kTokLParen);
        if (paren) take();
        int n = 0;
        while (at(kTokName)) {
          if (atWord("EXPONENT")) {
            take();
            setBit(23);
            if (at(kTokEquals)) {
              take();
              if (!at(kTokString)) fail("a quoted exponent symbol");
              setText(o.slot, take().text);
            }
          } else if (atWord("EXPAND")) {
            take();
            setBit(24);
          } else if (atWord("INCLUDENAME")) {
            take();
            setBit(25);
          } else if (atWord("PRODUCTSYMBOL")) {
            take();
            if (!at(kTokEquals)) fail("\"=\" after PRODUCTSYMBOL");
            take();
            if (atWord("NONE")) {
              take();
              setBit(26);
            } else if (at(kTokString)) {
              setText(o.slot2, take().text);
            } else {
              fail("NONE or a quoted product symbol");
            }
          } else {
            break;
          }
          ++n;
          if (!paren) break;
        }
        if (n == 0) fail("EXPONENT, EXPAND, INCLUDENAME or PRODUCTSYMBOL=");
        if (paren) expect(kTokRParen, "\")\"");
        break;
      }
      case SpecialOption::KnotMethod: {
        equals(o);
        if (!at(kTokName)) fail("a knot method");
        std::string method = upper(cur().text);
        double code = choiceCode(o);
        setNumber(o.slot, code);
        auto numbersInParens = [&](int k, double lo, double hi) {
          expect(kTokLParen, "\"(\" and the values of " + method);
          grammar::Option bounds{"", grammar::Kind::NumberList, -1, -1, -1,
                                 grammar::Bounds{lo > -1e300, lo, hi < 1e300, hi}};
          valueList(k, method, &bounds);
          expect(kTokRParen, "\")\"");
        };
        if (method == "EQUAL") {
          if (at(kTokLParen)) {
            take();
            if (!at(kTokInt)) fail("a whole number of knots");
            setNumber(8, take().number);
            expect(kTokRParen, "\")\"");
          }
        } else if (method == "MULTISCALE") {
          subOptions(o);
        } else if (method == "PERCENTILES") {
          expect(kTokLParen, "\"(\" and the number of percentiles");
          if (!at(kTokInt)) fail("a whole number of percentiles");
          setNumber(8, take().number, 2);
          expect(kTokRParen, "\")\"");
        } else if (method == "PERCENTILELIST") {
          numbersInParens(8, 0, 100);
        } else if (method == "RANGEFRACTIONS") {
          numbersInParens(9, 0, 1);
        } else {
          numbersInParens(9, -1e308, 1e308);
        }
        break;
      }
      case SpecialOption::Basis: {
        equals(o);
        double code = choiceCode(o);
        setNumber(o.slot, code);
        if (code == 2 && at(kTokLParen)) {
          take();
          while (!at(kTokRParen)) {
            if (atWord("NOINT")) setBit(5);
            else if (atWord("NOPOWERS")) setBit(6);
            else fail("NOINT, NOPOWERS or \")\"");
            take();
          }
          take();
        }
        break;
      }
      case SpecialOption::Details:
        setBit(o.bit);
        if (at(kTokLParen)) {
          take();
          if (!atWord("LEVELS")) fail("LEVELS");
          take();
          setBit(1);
          expect(kTokRParen, "\")\"");
        }
        break;
      case SpecialOption::None:
        break;
    }
  }

  // ---- statements ----------------------------------------------------------------------------
  const grammar::Statement* findStatement(const Token& t) {
    if (t.code != kTokName) return nullptr;
    for (const auto& s : g.statements)
      if (grammar::matches(s.spellings, t.text)) return &s;
    return nullptr;
  }

  void slashOptions(std::span<const grammar::Option> table) {
    if (at(kTokSlash)) {
      take();
      options(table);
    }
    if (!atStatementEnd()) fail(table.empty() ? "\";\"" : "\"/\" or \";\"");
  }

  void parseStatement(const grammar::Statement& st) {
    using grammar::Shape;
    switch (st.shape) {
      case Shape::Options:
        options(st.options);
        break;
      case Shape::By: {
        trace(29, 0);
        bool descending = false;
        std::vector<std::int32_t*> items;
        while (!atStatementEnd()) {
          if (atWord("DESCENDING")) {
            take();
            trace(29, 2);
            descending = true;
            continue;
          }
          if (atWord("NOTSORTED")) {
            take();
            trace(29, 3);
            setNotSorted();
            continue;
          }
          OptionSlot& s = slot(st.effectSlot);
          int before = s.present ? s.value.list.count : 0;
          if (!variableItem(st.effectSlot)) fail("a variable name, DESCENDING or NOTSORTED");
          trace(29, 1);
          if (descending) {
            auto* v = static_cast<std::int32_t*>(slot(st.effectSlot).items);
            for (int i = before; i < slot(st.effectSlot).value.list.count; ++i) v[i] |= kByDescendingFlag;
          }
          descending = false;
        }
        if (descending) fail("the variable that DESCENDING applies to");
        if (!slot(st.effectSlot).present) fail("a BY variable");
        if (notSorted_) setNotSorted();
        break;
      }
      case Shape::Class: {
        action(11, 0, &t_last());
        trace(8, 2, 3);
        int position = slot(2).present ? slot(2).value.list.count : 0;
        while (true) {
          int before = slot(2).present ? slot(2).value.list.count : 0;
          if (!variableItem(2)) break;
          const std::vector<int> named = dropRepeatedClassVariables(before);
          position = slot(2).value.list.count;
          if (at(kTokLParen)) {
            take();
            if (!atWord("REF|REFERENCE")) fail("REF=");
            take();
            if (!at(kTokEquals)) fail("\"=\" after REF");
            take();
            int code;
            std::string level;
            if (at(kTokString)) {
              level = take().text;
              code = 3;
            } else {
              if (atWord("FIRST")) code = 1;
              else if (atWord("LAST")) code = 2;
              else fail("FIRST, LAST or a quoted level");
              take();
            }
            expect(kTokRParen, "\")\"");
            // Every variable of the item takes the reference; a quoted level is stored once per
            // variable, since the statement routine consumes one text per quoted-level entry.
            for (int p : named) {
              trace(31, 53, 2);
              appendInt(53, p);
              trace(22, code);
              appendInt(54, -code);
              if (code == 3) appendText(55, level);
            }
          }
        }
        if (position == 0) fail("a CLASS variable");
        slashOptions(st.options);
        break;
      }
      case Shape::Variables: {
        trace(32, 11);
        variableList(st.effectSlot);
        if (!atStatementEnd()) fail("a variable name or \";\"");
        break;
      }
      case Shape::Model: {
        variableList(2, false);
        if (!at(kTokEquals)) fail("\"=\" after the response variables");
        take();
        effectList(st.effectSlot, st.effectMode);
        slashOptions(st.options);
        break;
      }
      case Shape::Effects:
        effectList(st.effectSlot, st.effectMode, st.effectMode.needEffectStmt == 0 && st.effectMode.chainMode == 0);
        slashOptions(st.options);
        break;
      case Shape::Parms:
        parmsValues();
        slashOptions(st.options);
        break;
      case Shape::Contrast:
      case Shape::Estimate:
        coefficientRows(st.shape == Shape::Estimate);
        slashOptions(st.options);
        break;
      case Shape::Output:
        outputStatistics();
        slashOptions(st.options);
        break;
      case Shape::Effect:
        effectStatement();
        break;
    }
  }
  bool notSorted_ = false;
  void setNotSorted() {
    notSorted_ = true;
    OptionSlot& s = slot(0);
    if (!s.present) return;
    auto* v = static_cast<std::int32_t*>(s.items);
    for (int i = 0; i < s.value.list.count; ++i) v[i] |= kByNotSortedFlag;
  }

  void parmsValues() {
    int groups = 0;
    auto groupDone = [&](int n) {
      trace(31, 2, 1);
      appendNumber(2, n);
      if (++groups >= 2) setBit(1);
    };
    if (atNumberStart()) {
      int before = slot(1).present ? slot(1).value.list.count : 0;
      valueList(1, "PARMS");
      groupDone(slot(1).value.list.count - before);
    }
    while (at(kTokLParen)) {
      take();
      int before = slot(1).present ? slot(1).value.list.count : 0;
      valueList(1, "PARMS");
      expect(kTokRParen, "\")\" after the values");
      groupDone(slot(1).value.list.count - before);
    }
    if (groups == 0) fail("covariance-parameter values");
  }

  // CONTRAST and ESTIMATE rows: 'label' effect values ... [| effect values ...] [(DIVISOR=n)], ...
  void coefficientRows(bool estimate) {
    bool first = true;
    while (true) {
      if (estimate) {
        if (at(kTokString)) {
          appendText(25, take().text);
          appendInt(26, 1);
        } else if (first) {
          fail("a quoted label");
        } else {
          appendText(25, "");
          appendInt(26, 0);
        }
      } else if (first) {
        if (!at(kTokString)) fail("a quoted label");
        setText(5, take().text);
      }
      first = false;
      int fixedEffects = coefficientPart(1, 2, 3, g.contrastFixed);
      int randomEffects = 0;
      if (at(kTokBar)) {
        take();
        setBit(2);
        setNumber(10, 1);
        randomEffects = coefficientPart(11, 12, 13, g.contrastRandom);
      }
      if (fixedEffects + randomEffects == 0) fail("an effect and its coefficients");
      trace(31, 4, 3);
      appendInt(4, fixedEffects);
      trace(31, 14, 13);
      appendInt(14, randomEffects);
      if (estimate) {
        double divisor = missingValue();
        if (at(kTokLParen)) {
          take();
          if (!atWord("DIVISOR")) fail("DIVISOR=");
          take();
          if (!at(kTokEquals)) fail("\"=\" after DIVISOR");
          take();
          divisor = signedNumber("DIVISOR");
          while (atNumberStart()) signedNumber("DIVISOR");  // further values of the row are not used
          expect(kTokRParen, "\")\"");
        }
        appendNumber(22, divisor);
      }
      if (!at(kTokComma)) break;
      take();
      if (!estimate && at(kTokString)) fail("an effect (a CONTRAST has one label)");
    }
  }
  // effect numbers ... until a token that starts neither; returns the number of effects.
  int coefficientPart(int effectSlot, int coefSlot, int countSlot, const grammar::EffectListMode& m) {
    int effects = 0;
    while (atEffectName()) {
      startEffectList(effectSlot);
      effectItem(m);
      int n = 0;
      while (atNumberStart()) {
        appendNumber(coefSlot, signedNumber("the coefficients"));
        ++n;
      }
      trace(31, countSlot, coefSlot);
      appendInt(countSlot, n);
      ++effects;
    }
    return effects;
  }

  void outputStatistics() {
    static constexpr std::string_view kStats[] = {"PRED|PREDICTED|P", "STD|STDERR", "RESID|RESIDUAL", "LCL",
                                                  "UCL", "STUDENT", "PEARSON", "VAR|VARIANCE"};
    while (!atStatementEnd() && !at(kTokSlash)) {
      if (atWord("OUT|DATA")) {
        take();
        if (!at(kTokEquals)) fail("\"=\" and the output data set");
        take();
        setDataSet(33, dataSetName());
        continue;
      }
      int t = 0;
      for (int i = 0; i < 8 && t == 0; ++i)
        if (atWord(kStats[i])) t = i + 1;
      if (t == 0) fail("OUT=, a statistic keyword, \"/\" or \";\"");
      take();
      setBit(t);
      if (at(kTokLParen)) {
        take();
        int n = 0;
        while (!at(kTokRParen)) {
          trace(22);
          if (atWord("BLUP")) appendInt(4 * t - 2, -1);
          else if (atWord("NOBLUP")) appendInt(4 * t - 2, -2);
          else fail("BLUP, NOBLUP or \")\"");
          take();
          ++n;
        }
        if (n == 0) fail("BLUP or NOBLUP");
        take();
      }
      if (at(kTokEquals)) {
        take();
        int n = 0;
        while (at(kTokName) && !isStatisticKeyword(kStats) && !atWord("OUT|DATA")) {
          trace(25, 1);
          appendName(4 * t - 3, nameText(take()));
          ++n;
        }
        if (n == 0) fail("a variable name for the statistic");
      }
      trace(31, 4 * t - 1, 4 * t - 2);
      appendInt(4 * t - 1, slot(4 * t - 2).count());
      trace(31, 4 * t, 4 * t - 3);
      appendInt(4 * t, slot(4 * t - 3).count());
    }
  }
  bool isStatisticKeyword(std::span<const std::string_view> stats) const {
    if (ahead().code != kTokEquals && ahead().code != kTokLParen) return false;
    for (auto s : stats)
      if (atWord(s)) return true;
    return false;
  }

  void effectStatement() {
    action(14, 0, &t_last());
    if (!at(kTokName)) fail("the name of the constructed effect");
    trace(6, 1, 8);
    appendName(1, nameText(take()));
    if (!at(kTokEquals)) fail("\"=\" after the effect name");
    take();
    const grammar::EffectKind* kind = nullptr;
    if (at(kTokName))
      for (const auto& k : g.effectKinds)
        if (grammar::matches(k.spellings, cur().text)) kind = &k;
    if (!kind) fail("MULTIMEMBER, COLLECTION, SPLINE, POLY or LAG");
    take();
    setNumber(2, kind->code);
    expect(kTokLParen, "\"(\" and the variables");
    variableList(3);
    if (at(kTokSlash)) {
      take();
      options(kind->options, true);
    }
    expect(kTokRParen, "\")\"");
    if (!atStatementEnd()) fail("\";\"");
  }

  // ---- driver ------------------------------------------------------------------------------
  int run() {
    auto& program = stepProgram();
    LexError lexError{};
    if (!tokenize(program.text, program.firstLine, lexer.tokens, lexError)) {
      xpmlog(kParserCatalog, lexError.message, lexError.line, lexError.column);
      return kParseError;
    }
    tlsCurrentToken = &lexer.tokens[0];
    try {
      while (!at(kTokEof)) {
        if (at(kTokEnd)) {  // empty statement
          take();
          continue;
        }
        statement();
      }
    } catch (const SyntaxError& e) {
      area->parseStatus = static_cast<std::int16_t>(e.status);
      return e.status;
    }
    return area->parseStatus;
  }

  void statement() {
    const Token& kw = cur();
    const grammar::Statement* st = findStatement(kw);
    stmtKeyword = upper(kw.text);
    if (!st) failWith(kMsgUnknownStatement, {std::string_view(kw.text), kw.line, kw.column});
    bool isProc = &g.statements[0] == st;
    if ((procNode == nullptr) != isProc) failWith(kMsgProcFirst, {std::string_view(stmtKeyword), kw.line, kw.column});
    if (callbacks && callbacks->beforeStatement) {
      tlsCurrentToken = &kw;
      callbacks->beforeStatement();
    }
    take();
    if (isProc) {
      trace(1);
      trace(3, st->blockSize);
      node = newNode(stmtKeyword, st->blockSize, st->blockSize * 2);
      procNode = node;
    } else if (st->blockSize == 0) {
      trace(2);
      node = procNode;
    } else {
      trace(3, st->blockSize);
      node = newNode(stmtKeyword, st->blockSize, st->blockSize * 2);
    }
    area->currentStmt = node;
    parseStatement(*st);
    if (st->defaultDataSetSlot >= 0 && !slot(st->defaultDataSetSlot).present) {
      trace(18, st->defaultDataSetSlot);
      if (st->defaultDataSetSlot == g.outputOut.slot) setDataSet(st->defaultDataSetSlot, nextOutputName());
      else if (const DataSetName* d = defaultDataSet()) {
        DataSetName copy = *d;
        copy.isDefault = true;
        setDataSet(st->defaultDataSetSlot, copy);
      }
    }
    if (isProc) openInput(kw);
    trace(4);
    take();  // ";"
    if (callbacks && callbacks->afterStatement) callbacks->afterStatement();
  }

  void openInput(const Token& kw) {
    const OptionSlot& s = node->options[g.procData.slot];
    if (!s.present) return;  // the statement routine reports the missing data set
    std::string error;
    vars = openParseVariables(*static_cast<const DataSetName*>(s.value.handle), error);
    if (!vars) failWith(kMsgNoDataSet, {std::string_view(error), kw.line, kw.column}, 1008);
    area->varSource = vars->handle();
  }
};

}  // namespace

// ---- supervisor entry points -------------------------------------------------------------------

void setStepProgram(std::string_view text, int firstLine) {
  stepProgram().text.assign(text);
  stepProgram().firstLine = firstLine;
}

ParseArea* currentParseArea() {
  TaskRecord* task = currentTask();
  return task ? task->parseArea : nullptr;
}

void setCurrentParseArea(ParseArea* area) {
  if (TaskRecord* task = currentTask()) task->parseArea = area;
}

int xsproc(ParseControlBlock* block, ParseArea* area, int mode, ParseOptionBlock* options, void*, void*) {
  auto session = std::make_unique<Session>(block, area, mode, options);
  Session* outer = tlsSession;
  tlsSession = session.get();
  struct Restore {
    Session* outer;
    ~Restore() {
      tlsSession = outer;
      tlsCurrentToken = nullptr;
    }
  } restore{outer};
  int rc = session->run();
  // The variable source stays valid for the statement routines of the step.
  static thread_local std::unique_ptr<ParseVariables> kept;
  kept = std::move(session->vars);
  return rc;
}

TokenAnchor* xtanch() {
  auto* a = static_cast<TokenAnchor*>(vmalcp_handler(stepPool(), sizeof(TokenAnchor), 0x3006));
  new (a) TokenAnchor();
  xytexit([a] { a->~TokenAnchor(); });
  return a;
}

void xttkid(TokenAnchor* anchor, std::string_view text) {
  if (anchor) anchor->registered.emplace_back(text);
}

const Token* xttkcur(TokenAnchor*) { return tlsCurrentToken; }

int xtoknam(const Token* token, char* buffer, int size, int mode) {
  if (!token || !buffer || size <= 0) return 0;
  std::string_view text = token->text;
  bool cut = false;
  std::size_t n = text.size();
  if (n > 32) {
    n = 32;
    cut = true;
  }
  n = std::min(n, static_cast<std::size_t>(size - 1));
  for (std::size_t i = 0; i < n; ++i)
    buffer[i] = mode == 102 ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))) : text[i];
  buffer[n] = '\0';
  return cut ? -1 : static_cast<int>(n);
}

int xtoknum(const Token* token, double* value) {
  if (!token || !value) return 1;
  switch (token->code) {
    case kTokInt:
    case kTokNumber:
    case kTokMissing:
    case kTokDate:
    case kTokTime:
    case kTokDateTime:
      *value = token->number;
      return 0;
    default:
      return 1;
  }
}

const Token* yttkpk(Lexer* lexer, const Token* token, ParserRecord*) {
  if (!lexer || !token || lexer->tokens.empty()) return nullptr;
  const Token* first = lexer->tokens.data();
  const Token* end = first + lexer->tokens.size();
  if (token < first || token >= end) return nullptr;
  const Token* next = token + 1;
  if (next >= end || token->code == kTokEnd) return nullptr;
  return next;
}

const Token* ytokrla(Lexer*, const Token* token) { return token; }

int tokenCode(const Token* token) { return token ? token->code : 0; }
int tokenLine(const Token* token) { return token ? token->line : 0; }
int tokenColumn(const Token* token) { return token ? token->column : 0; }
std::string_view tokenText(const Token* token) { return token ? std::string_view(token->text) : std::string_view(); }

int xsfixsym(int, int, int, ParseControlBlock**) { return 0; }

const char* zparm(const OptionSlot* list, int position, int* length) {
  if (!list || !list->present || position < 0 || position >= list->value.list.count) return nullptr;
  if (list->itemType == kItemTextList) {
    const TextItem& t = static_cast<const TextItem*>(list->items)[position];
    if (length) *length = t.length;
    return t.text;
  }
  return nullptr;
}

}  // namespace qrv
