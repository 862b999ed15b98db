// The statement parser: an LL(1) driver over the generated tables of the control block. It reads
// the step one statement at a time, performs the semantic routines the productions name (they fill
// the option blocks and pass effect-list actions to the module), and repairs a syntax error by the
// cheapest insertion or deletion the cost tables allow, so that every error of a step is reported.
// After the first error the routines and statement callbacks stop; the parse goes on for syntax.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/data/dataset.h"
#include "host/parser/lexer.h"
#include "host/parser/variables.h"
#include "platform/parse_tables.h"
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
  kMsgVariable = 6,
  kMsgProcFirst = 7,
  kMsgWholeNumber = 8,
  kMsgNameTooLong = 9,
  kMsgDataSetName = 10,
  kMsgNoDataSet = 13,
  kMsgDataSetOptions = 14,
  kMsgTooManyValues = 15,
  kMsgRepeatedClassVariable = 18,
  kMsgRepaired = 19,
  kMsgTooManyErrors = 20,
  kMsgEffectErrorPlace = 21,
  kMsgMissingSemicolon = 22,
  kMsgClassLater = 23,
  kMsgRepeatedWithoutEffect = 24,
  kMsgTurnedName = 1601,
  kMsgRunFile = 1620,
};

// Effect-list actions that frame an item: two before it, one after it.
inline constexpr int kEffectItemEnd = 6;
inline constexpr int kEffectItemChainMode = 7;
inline constexpr int kEffectItemNeedsStatement = 8;
// Effect-list actions at the start of the CLASS and of an EFFECT statement.
inline constexpr int kEffectClassStart = 11;
inline constexpr int kEffectStatementStart = 14;

inline constexpr int kParseError = 2000;
inline constexpr std::size_t kMaxValueListLength = 1000000;
// Repairs per step before the rest of the step is left unchecked.
inline constexpr int kMaxRepairs = 50;
// Tokens a repair may delete before it gives up the rest of the statement.
inline constexpr int kMaxDeletions = 64;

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

// A semantic routine found an error (already written to the log).
struct SemanticError {
  int status;
};

std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool isValueToken(int code) {
  return code == kTokInt || code == kTokNumber || code == kTokMissing || code == kTokDate || code == kTokTime ||
         code == kTokDateTime;
}

// Keyword codes by the word as typed (upper case, without the "$" of further spellings): an
// open-addressed table, since every name of the program is looked up.
class KeywordIndex {
 public:
  explicit KeywordIndex(const ParseControlBlock& b) : slots_(1024) {
    for (int i = kTokenClassTerminals; i < kTerminalCount; ++i) {
      const unsigned char* entry = b.symtbl + b.symndx[i];
      std::string_view text(reinterpret_cast<const char*>(entry + 1), *entry);
      if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) continue;
      if (text.back() == '$') text.remove_suffix(1);
      std::size_t h = hash(text) & (slots_.size() - 1);
      while (slots_[h].code != 0) h = (h + 1) & (slots_.size() - 1);
      slots_[h] = {std::string(text), static_cast<std::int16_t>(b.symmap[i])};
    }
  }
  int find(std::string_view word) const {
    if (word.size() > kLongest) return 0;
    char buf[kLongest];
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view key(buf, word.size());
    for (std::size_t h = hash(key) & (slots_.size() - 1);; h = (h + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[h];
      if (slot.code == 0) return 0;
      if (slot.text == key) return slot.code;
    }
  }

 private:
  static constexpr std::size_t kLongest = 32;
  static std::size_t hash(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }
  struct Slot {
    std::string text;
    std::int16_t code = 0;
  };
  std::vector<Slot> slots_;
};

// The parse stack: symbols as prdlst codes them, the top last. Right-hand sides are stored in the
// order they are pushed, so a production goes on in one copy.
class SymbolStack {
 public:
  bool empty() const { return n_ == 0; }
  int back() const { return v_[n_ - 1]; }
  void pop_back() { --n_; }
  void clear() { n_ = 0; }
  void push_back(int s) {
    if (n_ == v_.size()) v_.resize(2 * n_ + 64);
    v_[n_++] = static_cast<std::int16_t>(s);
  }
  void push(const std::int16_t* symbols, int count) {
    if (n_ + static_cast<std::size_t>(count) > v_.size()) v_.resize(2 * (n_ + static_cast<std::size_t>(count)));
    std::int16_t* top = v_.data() + n_;
    for (int i = 0; i < count; ++i) top[i] = symbols[i];
    n_ += static_cast<std::size_t>(count);
  }
  auto rbegin() const { return std::make_reverse_iterator(v_.cbegin() + static_cast<std::ptrdiff_t>(n_)); }
  auto rend() const { return v_.crend(); }

 private:
  std::vector<std::int16_t> v_ = std::vector<std::int16_t>(256);
  std::size_t n_ = 0;
};

struct Session {
  ParseControlBlock* block;
  ParseArea* area;
  int mode;
  ParseOptionBlock* callbacks;
  const KeywordIndex& keywords;
  Lexer lexer;
  std::vector<std::int16_t> keywordOf;  // per token: its keyword code, 0 for none
  StmtNode* last = nullptr;
  StmtNode* node = nullptr;
  StmtNode* procNode = nullptr;
  std::unique_ptr<ParseVariables> vars;
  ParserRecord parserRecord{};

  // The statement being parsed.
  std::size_t pos = 0;       // lookahead token
  std::size_t stmtStart = 0;
  std::size_t stmtEnd = 0;   // one past its ";" (or the end-of-program token)
  std::string stmtKeyword;
  bool stmtIsProc = false;
  SymbolStack stack;
  std::size_t classifiedPos = static_cast<std::size_t>(-1);
  int lookCode = 0;  // terminal code of the lookahead as the parser reads it

  // Errors.
  bool failed = false;  // routines and callbacks stop after the first error
  int status = 0;
  int repairs = 0;
  bool givenUp = false;  // too many errors: the rest of the step is not checked
  std::vector<LexError> lexErrors;
  std::size_t nextLexError = 0;

  // Registers of the semantic routines.
  const Token* lastToken = nullptr;   // the token shifted last
  std::size_t effectItemStart = 0;    // the first token of the current effect-list item
  const Token* lastKeyword = nullptr; // the last option keyword read
  int toCode = 0, byCode = 0;         // TO and BY, which are no option keywords
  int procCode = 0;                   // QUORVEL
  double number = 0;                  // the number shifted last, with its sign
  double digit = 0;                   // the place value of its last digit (lastDigitPlace)
  double sign = 1;
  bool hasBounds = false;
  double low = 0, high = 0;
  bool hasHigh = false, whole = false, openLow = false;
  int listSlot = -1;
  std::vector<std::int32_t> marks;   // per slot: its count when its list started
  std::vector<std::int32_t> digitCapacity;  // per slot: the length of its lastDigits array
  std::size_t variableToken = 0;     // the token that starts the variable item
  std::int32_t itemStart = 0;        // count of the current list when the item started
  std::vector<int> classNamed;       // CLASS positions the last item names
  int variant = 0;
  std::string variantText;
  double valueStart = 0, valueTo = 0, valueBy = 1;
  double digitStart = 0, digitBy = 0;  // the last digits of a TO range's start and BY step
  bool valueHasTo = false;
  bool descending = false;
  bool notSorted = false;
  const Token* dataSetToken = nullptr;

  Session(ParseControlBlock* b, ParseArea* a, int m, ParseOptionBlock* cb, const KeywordIndex& k)
      : block(b), area(a), mode(m), callbacks(cb), keywords(k) {}

  bool traceSyntax() const { return (mode & 2) != 0; }
  bool traceSemantics() const { return (mode & 1) != 0; }

  // ---- tokens -----------------------------------------------------------------------------
  const Token& tokenAt(std::size_t i) const { return lexer.tokens[std::min(i, lexer.tokens.size() - 1)]; }
  const Token& look() const { return tokenAt(pos); }
  // Terminal code of token i without context: a keyword's spelling counts as a name.
  int rawCode(std::size_t i) const { return i >= stmtEnd ? static_cast<int>(kTokEof) : lexer.tokens[i].code; }

  // ---- tables -------------------------------------------------------------------------------
  // The cell of nonterminal k at terminal t: p + 1, -(p + 1) for an empty production, 0 for none.
  int cell(int k, int t) const {
    const int i = block->prsndx[k] + t;
    if (i < 0 || i >= block->parseListEntries) return 0;
    const int v = block->prslst[i];
    if (v == 0 || block->lhstbl[std::abs(v) - 1] != k) return 0;
    return v;
  }
  bool isNonterminal(int s) const { return s >= block->firstNonterminal; }
  // Whether the parser, as its stack stands, can read terminal t next.
  bool accepts(int t) const {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const int s = *it;
      if (s < 0) continue;
      if (!isNonterminal(s)) return s == t;
      const int v = cell(s - block->firstNonterminal, t);
      if (v > 0) return true;
      if (v == 0) return false;
    }
    return false;
  }
  // A name spelled like a keyword is the keyword where the parser can read one, else a name.
  int classify() {
    if (classifiedPos == pos) return lookCode;
    classifiedPos = pos;
    if (nextLexError < lexErrors.size()) reportLexErrors(pos);
    lookCode = rawCode(pos);
    if (lookCode == kTokName && keywordOf[pos] != 0 && accepts(keywordOf[pos])) lookCode = keywordOf[pos];
    return lookCode;
  }

  void shift() {
    const Token& t = look();
    if (traceSyntax()) xpslog("SYN: token \"%*s\" code %d line %d column %d", std::string_view(t.text), lookCode, t.line, t.column);
    lastToken = &t;
    if (isValueToken(t.code)) {
      number = t.code == kTokMissing ? t.number : sign * t.number;
      digit = t.code == kTokNumber ? lastDigitPlace(t.text) : 0.0;
      sign = 1;
    }
    if (lookCode > kTokAt && lookCode < kTokBar && lookCode != toCode && lookCode != byCode) lastKeyword = &t;
    if (pos < stmtEnd) ++pos;
    tlsCurrentToken = &look();
  }

  // ---- messages -----------------------------------------------------------------------------
  static std::string shown(const Token& t, int code) {
    if (code == kTokEnd) return "\";\"";
    if (code == kTokEof) return "the end of the program";
    return "\"" + (t.code == kTokString ? "'" + t.text + "'" : t.text) + "\"";
  }
  std::string terminalText(int t) const {
    const unsigned char* entry = block->symtbl + block->symndx[t - 1];
    return std::string(reinterpret_cast<const char*>(entry + 1), *entry);
  }
  // Whether keyword t is the first spelling of a keyword of the grammar (EMREML$ is; AUTOREG$,
  // written beside AR, is not): the "$" marks the keyword table's spelling either way. The tables
  // do not say it, the grammar's data does.
  static bool ownSpelling(const ParseControlBlock& b, int t) {
    static const std::vector<bool> own = [&b] {
      std::vector<bool> v(kTerminalCount + 1, false);
      auto first = [&](std::string_view spellings) {
        const std::string_view text = spellings.substr(0, spellings.find('|'));
        for (int i = 0; i < kTerminalCount; ++i) {
          const unsigned char* entry = b.symtbl + b.symndx[i];
          if (std::string_view(reinterpret_cast<const char*>(entry + 1), *entry) == text) v[b.symmap[i]] = true;
        }
      };
      auto options = [&](auto&& self, std::span<const grammar::Option> list) -> void {
        for (const grammar::Option& o : list) {
          first(o.spellings);
          for (const grammar::Choice& c : o.choices) first(c.spellings);
          self(self, o.subOptions);
        }
      };
      const grammar::Grammar& g = grammar::quorvelGrammar();
      for (const grammar::Statement& st : g.statements) {
        first(st.spellings);
        options(options, st.options);
      }
      for (const grammar::EffectKind& k : g.effectKinds) {
        first(k.spellings);
        options(options, k.options);
      }
      return v;
    }();
    return own[static_cast<std::size_t>(t)];
  }
  // What the parser could read next, for the error message.
  std::string expected() const {
    std::vector<bool> can(kTerminalCount + 1, false);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const int s = *it;
      if (s < 0) continue;
      if (!isNonterminal(s)) {
        can[s] = true;
        break;
      }
      const int k = s - block->firstNonterminal;
      bool nullable = false;
      for (int t = 1; t <= kTerminalCount; ++t) {
        const int v = cell(k, t);
        if (v > 0) can[t] = true;
        if (v < 0) nullable = true;
      }
      if (!nullable) break;
    }
    std::vector<std::string> items;
    auto add = [&](bool present, std::string text) {
      if (present) items.push_back(std::move(text));
    };
    add(can[kTokName] || can[kTokNameLiteral], "a name");
    add(can[kTokCompound] && !can[kTokName], "a two-level name");
    add(can[kTokString], "a quoted string");
    add(can[kTokInt] && !can[kTokNumber], "a whole number");
    add(can[kTokNumber], "a number");
    for (int t = kTokAt + 1; t < kTokBar; ++t) {
      if (!can[t]) continue;
      std::string text = terminalText(t);
      if (text.back() == '$') {
        // A further spelling is left out; a keyword's only spelling is shown as it is typed.
        if (!ownSpelling(*block, t)) continue;
        text.pop_back();
      }
      if (grammar::keywordRefused(stmtKeyword, text)) continue;
      items.push_back(std::move(text));
    }
    for (int t = kTokLParen; t <= kTokAt; ++t)
      if (can[t]) items.push_back("\"" + terminalText(t) + "\"");
    add(can[kTokBar], "\"|\"");
    add(can[kTokEnd], "\";\"");
    if (items.empty()) return "the end of the statement";
    if (items.size() == 1) return items[0];
    if (items.size() == 2) return items[0] + " or " + items[1];
    std::string out = "one of ";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
  }
  // A word that starts a statement, found where a statement goes on: the ";" before it may be
  // missing.
  void suggestSemicolon(const Token& t) {
    if (t.code != kTokName) return;
    const std::size_t i = static_cast<std::size_t>(&t - lexer.tokens.data());
    if (i == 0 || i >= lexer.tokens.size() || lexer.tokens[i - 1].line >= t.line) return;
    const std::string word = upper(t.text);
    const int code = keywordOf[i];
    const bool statementWord = word == "RUN" || word == "QUIT" ||
                               (code != 0 && cell(tables::kStatementNonterminal, code) > 0);
    if (statementWord) xpmlog(kParserCatalog, kMsgMissingSemicolon, std::string_view(t.text), t.line, t.column);
  }

  // A CLASS statement after the statement at fault: its variables are no CLASS variables yet,
  // which is the likely cause of an effect refused here.
  void noteLaterClass() {
    if (stmtKeyword.starts_with("CLASS")) return;
    const std::vector<Token>& t = lexer.tokens;
    for (std::size_t i = stmtEnd; i < t.size(); ++i) {
      if (t[i - 1].code != kTokEnd || t[i].code != kTokName) continue;
      const std::string word = upper(t[i].text);
      if (word != "CLASS" && word != "CLASSES") continue;
      xpmlog(kParserCatalog, kMsgClassLater, std::string_view(stmtKeyword), t[i].line, t[i].column);
      return;
    }
  }

  // A dotted name where a variable goes (R's IQ.verb): the data set read that header as IQ_verb,
  // since a variable name holds no dot; say so when the data set has the turned name.
  void suggestTurnedName(const Token& t) {
    if (t.code != kTokCompound || !vars) return;
    std::string turned = t.text;
    std::replace(turned.begin(), turned.end(), '.', '_');
    if (vars->find(turned) > 0)
      xpmlog(kParserCatalog, kMsgTurnedName, std::string_view(t.text), std::string_view(turned), t.line, t.column);
  }

  void fail(int message, std::initializer_list<MsgArg> inserts, int code = kParseError) {
    xpmlogv(kParserCatalog, message, MsgArgs(inserts.begin(), inserts.size()));
    throw SemanticError{code};
  }
  void noteFailure(int code) {
    failed = true;
    status = std::max(status, code);
  }

  // ---- option blocks ------------------------------------------------------------------------
  void trace(int routine, const std::int16_t* args, int n) {
    if (!traceSemantics()) return;
    std::string text = "SEM: routine " + std::to_string(routine);
    for (int i = 0; i < n; ++i) text += (i ? ", " : " (") + std::to_string(args[i]) + (i + 1 == n ? ")" : "");
    xpslog("%*s", std::string_view(text));
  }

  template <class T>
  T* allocate(std::size_t n) {
    return static_cast<T*>(vmalcp_handler(taskPool(), sizeof(T) * std::max<std::size_t>(n, 1), 0x3006));
  }

  // The node, its option block, the last digits of its number lists, the places of its values and
  // its bit array come in one zeroed block of the task pool.
  StmtNode* newNode(std::string_view keyword, int slots, int bits) {
    const std::size_t slotBytes = sizeof(OptionSlot) * static_cast<std::size_t>(slots);
    const std::size_t digitBytes = sizeof(double*) * static_cast<std::size_t>(slots);
    const std::size_t placeBytes = 2 * sizeof(std::int32_t) * static_cast<std::size_t>(slots);
    const std::size_t bitBytes = static_cast<std::size_t>(bits + 7) / 8;
    auto* memory = allocate<unsigned char>(sizeof(StmtNode) + slotBytes + digitBytes + placeBytes + bitBytes);
    auto* n = new (memory) StmtNode();
    std::memset(n->stmtName, ' ', sizeof n->stmtName);
    std::memcpy(n->stmtName, keyword.data(), std::min(keyword.size(), sizeof n->stmtName));
    n->nOptions = slots;
    n->options = new (memory + sizeof(StmtNode)) OptionSlot[static_cast<std::size_t>(slots)];
    n->lastDigits = reinterpret_cast<double**>(memory + sizeof(StmtNode) + slotBytes);
    n->places = reinterpret_cast<std::int32_t*>(memory + sizeof(StmtNode) + slotBytes + digitBytes);
    n->nOptionBits = bits;
    n->optionBits = memory + sizeof(StmtNode) + slotBytes + digitBytes + placeBytes;
    n->line = tokenAt(stmtStart).line;
    if (last) last->next = n;
    else area->firstStmt = n;
    last = n;
    if (marks.size() < static_cast<std::size_t>(slots)) marks.resize(static_cast<std::size_t>(slots));
    digitCapacity.assign(static_cast<std::size_t>(slots), 0);
    return n;
  }

  OptionSlot& slot(int k) {
    if (!node || k < 0 || k >= node->nOptions) throw SemanticError{1012};  // grammar data error
    return node->options[k];
  }
  std::int32_t count(int k) { return slot(k).count(); }
  // Slot k about to receive a value: its place is that of the token read last (a list keeps the
  // place of its first value).
  OptionSlot& written(int k, bool startsList) {
    OptionSlot& s = slot(k);
    if (lastToken && node->places && (startsList || !s.present)) {
      node->places[2 * k] = lastToken->line;
      node->places[2 * k + 1] = lastToken->column;
    }
    return s;
  }
  void setBit(int k) {
    if (!node || k < 0 || k >= node->nOptionBits) throw SemanticError{1012};
    node->optionBits[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
  }
  void setNumber(int k, double v, std::uint8_t present = 1) {
    OptionSlot& s = written(k, true);
    s.present = present;
    s.itemType = kItemNumber;
    s.value.number = v;
    s.items = nullptr;
  }
  // Grows a list slot of element type T by one element.
  template <class T>
  T& appendItem(int k, std::uint8_t itemType) {
    OptionSlot& s = written(k, slot(k).itemType != itemType);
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
  // `last` is the place value of the number's last digit as written (0: exact).
  void appendNumber(int k, double v, double last = 0.0) {
    if (slot(k).present && slot(k).value.list.count >= static_cast<std::int32_t>(kMaxValueListLength))
      fail(kMsgTooManyValues, {std::string_view(stmtKeyword), kMaxValueListLength});
    appendItem<double>(k, kItemNumberList) = v;
    // The last digits grow with the list, to its capacity.
    const OptionSlot& s = slot(k);
    double*& digits = node->lastDigits[k];
    std::int32_t& capacity = digitCapacity[static_cast<std::size_t>(k)];
    const std::int32_t at = s.value.list.count - 1;
    if (capacity < s.value.list.capacity) {
      // Every number of the list came through here, so the old array holds the ones before it.
      auto* grown = allocate<double>(static_cast<std::size_t>(s.value.list.capacity));
      if (digits && at > 0) std::memcpy(grown, digits, sizeof(double) * static_cast<std::size_t>(at));
      digits = grown;
      capacity = s.value.list.capacity;
    }
    digits[at] = last;
  }
  void appendInt(int k, std::int32_t v) { appendItem<std::int32_t>(k, kItemIntList) = v; }
  const char* copyText(std::string_view text) {
    auto* p = allocate<char>(text.size() + 1);
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
  }
  void appendText(int k, std::string_view text) {
    appendItem<TextItem>(k, kItemTextList) = TextItem{static_cast<std::int32_t>(text.size()), copyText(text)};
  }
  void setText(int k, std::string_view text) {
    OptionSlot& s = written(k, true);
    s.present = 1;
    s.itemType = kItemText;
    s.value.list = {static_cast<std::int32_t>(text.size() + 1), static_cast<std::int32_t>(text.size() + 1)};
    s.items = const_cast<char*>(copyText(text));
  }
  void appendName(int k, std::string_view name) {
    OptionSlot& s = written(k, slot(k).itemType != kItemNameList);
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
    auto* d = allocate<DataSetName>(1);
    *d = name;
    OptionSlot& s = written(k, true);
    s.present = 1;
    s.itemType = kItemDataSet;
    s.value.handle = d;
    s.items = nullptr;
  }
  void setNotSorted() {
    notSorted = true;
    OptionSlot& s = slot(0);
    if (!s.present) return;
    auto* v = static_cast<std::int32_t*>(s.items);
    for (int i = 0; i < s.value.list.count; ++i) v[i] |= kByNotSortedFlag;
  }

  // ---- effect-list actions (routine 39) --------------------------------------------------
  void effectAction(int code, int argument) {
    if (area->parseStatus != 0 || area->effectCallback == nullptr) return;
    const Token& token = look();
    if (code == kEffectItemChainMode || code == kEffectItemNeedsStatement) effectItemStart = pos;
    ActionRecord a{{0, 0, static_cast<std::int16_t>(code), static_cast<std::int16_t>(argument)}};
    parserRecord.lexer = &lexer;
    area->effectCallback(&parserRecord, &token, &a);
    if (area->parseStatus == 0) return;
    // The effect-list parser's messages name no place: give it, and a likely cause. An item
    // refused whole at its end is named whole.
    if (code == 1 || code == 2) {
      xpmlog(kParserCatalog, kMsgEffectErrorPlace, std::string_view(stmtKeyword), std::string_view(token.text), token.line,
             token.column);
      suggestSemicolon(token);
      noteLaterClass();
    } else if (code == kEffectClassStart || code == kEffectStatementStart) {
      // A CLASS or EFFECT statement after the effects that would use it: the statement is at fault.
      const Token& kw = tokenAt(stmtStart);
      xpmlog(kParserCatalog, kMsgEffectErrorPlace, std::string_view(stmtKeyword), std::string_view(kw.text), kw.line, kw.column);
    } else if (code == kEffectItemEnd && effectItemStart < pos) {
      std::string item;
      for (std::size_t i = effectItemStart; i < pos; ++i) item += tokenAt(i).text;
      const Token& first = tokenAt(effectItemStart);
      xpmlog(kParserCatalog, kMsgEffectErrorPlace, std::string_view(stmtKeyword), std::string_view(item), first.line,
             first.column);
      noteLaterClass();
    }
    throw SemanticError{area->parseStatus};
  }
  void startEffectList(int k) {
    OptionSlot& s = slot(k);
    if (!s.present) {
      // The list's place is that of its first effect, which is still to be read.
      if (node->places) {
        node->places[2 * k] = look().line;
        node->places[2 * k + 1] = look().column;
      }
      s.present = 1;
      s.itemType = kItemEffectList;
      s.value.list = {0, 0};
      s.items = nullptr;
    }
    area->currentStmt = node;
    area->effectSlot = static_cast<std::int16_t>(k);
  }

  // ---- values ------------------------------------------------------------------------------
  static std::string fmtNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  std::string optionName() const { return lastKeyword ? upper(lastKeyword->text) : stmtKeyword; }
  void checkValue(double v) {
    if (isMissing(v)) return;
    if (hasBounds && (v < low || (openLow && v == low) || (hasHigh && v > high))) {
      std::string range = openLow ? "above " + fmtNumber(low) + (hasHigh ? " and at most " + fmtNumber(high) : "")
                          : !hasHigh  ? "at least " + fmtNumber(low)
                          : low == high ? fmtNumber(low)
                                        : "from " + fmtNumber(low) + " to " + fmtNumber(high);
      fail(kMsgOutOfRange, {v, optionName(), std::string_view(stmtKeyword), std::string_view(range), valueLine(),
                             valueColumn()});
    }
    if (whole && v != std::floor(v))
      fail(kMsgWholeNumber, {optionName(), std::string_view(stmtKeyword), v, valueLine(), valueColumn()});
  }
  void clearBounds() { hasBounds = hasHigh = whole = openLow = false; }
  // The place of the value just read (a TO range: its last number).
  std::int64_t valueLine() const { return lastToken ? lastToken->line : look().line; }
  std::int64_t valueColumn() const { return lastToken ? lastToken->column : look().column; }

  // n [TO m [BY s]] into the current list.
  void endValueItem() {
    if (!valueHasTo) {
      appendNumber(listSlot, valueStart, digitStart);
      return;
    }
    valueHasTo = false;
    const double v = valueStart, to = valueTo, by = valueBy;
    if (isMissing(v) || isMissing(to) || isMissing(by) || by == 0 || ((to - v) / by) < 0 ||
        (to - v) / by >= static_cast<double>(kMaxValueListLength))
      fail(kMsgSyntax, {std::string_view(stmtKeyword), std::string_view("TO"), look().line, look().column,
                        std::string_view("a TO range with a BY step that reaches its end")});
    std::size_t steps = static_cast<std::size_t>(std::floor((to - v) / by + 1e-9));
    for (std::size_t i = 0; i <= steps; ++i) {
      double x = v + static_cast<double>(i) * by;
      checkValue(x);
      // Each value of the range is given to the digits of its start and its step.
      appendNumber(listSlot, x, std::max(digitStart, digitBy));
    }
  }

  // ---- variables -------------------------------------------------------------------------
  std::string nameText(const Token& t) {
    if (t.text.size() > 32) fail(kMsgNameTooLong, {std::string_view(t.text), t.line, t.column});
    return t.text;
  }
  void addVariables(int k, int kind, const Token& t1, const Token* t2) {
    if (!vars)
      fail(kMsgNoDataSet,
           {std::string_view(stmtKeyword), "no DATA= is given and the run has created no data set to take variables from",
            t1.line, t1.column},
           1008);
    std::vector<int> numbers;
    std::string error;
    std::string n1 = nameText(t1), n2 = t2 ? nameText(*t2) : std::string();
    if (!expandVariableList(*vars, kind, n1, n2, numbers, error))
      fail(kMsgVariable, {std::string_view(stmtKeyword), std::string_view(error), t1.line, t1.column});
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

  // ---- data sets -----------------------------------------------------------------------------
  DataSetName dataSetName(const Token& t) {
    DataSetName d{};
    std::string lib, mem;
    if (t.code == kTokCompound) {
      auto dot = t.text.find('.');
      lib = t.text.substr(0, dot);
      mem = t.text.substr(dot + 1);
    } else {
      mem = t.text;
    }
    if (lib.size() > 8 || mem.size() > 32) {
      xpmlog(kParserCatalog, kMsgDataSetName, std::string_view(t.text), t.line, t.column);
      // data=ricefarms.csv: a file's name, whatever its length.
      if (t.code == kTokCompound) hintFileExtension(upper(lib), mem);
      throw SemanticError{kParseError};
    }
    std::snprintf(d.library, sizeof d.library, "%s", upper(lib).c_str());
    std::snprintf(d.member, sizeof d.member, "%s", mem.c_str());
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
  void openInput() {
    const OptionSlot& s = node->options[11];
    if (!s.present) return;  // the statement routine reports the missing data set
    std::string error;
    vars = openParseVariables(*static_cast<const DataSetName*>(s.value.handle), error);
    const Token& kw = tokenAt(stmtStart);
    if (!vars) fail(kMsgNoDataSet, {std::string_view(stmtKeyword), std::string_view(error), kw.line, kw.column}, 1008);
    area->varSource = vars->handle();
  }

  // ---- semantic routines -------------------------------------------------------------------
  static constexpr std::int16_t kNoArguments[4] = {};
  // Routine `routine` with its n arguments (argtbl's list after its count).
  void perform(int routine, const std::int16_t* args, int n) {
    if (mode & 1) trace(routine, args, n);
    auto arg = [&](int i, int otherwise = 0) { return i < n ? static_cast<int>(args[i]) : otherwise; };
    using namespace tables;
    switch (routine) {
      case kProcStart:
      case kDataSetStart:
      case kLookupIn:
        break;
      case kSharedBlock:
        node = procNode;
        area->currentStmt = node;
        break;
      case kOpenBlock:
        node = newNode(stmtKeyword, arg(0), 2 * arg(0));
        if (stmtIsProc) procNode = node;
        area->currentStmt = node;
        break;
      case kCloseBlock:
        if (stmtIsProc) openInput();
        break;
      case kSetBit:
        setBit(arg(0));
        break;
      case kStore:
        switch (arg(1, 1)) {
          case 2:
            setNumber(arg(0), number, 2);
            break;
          case 5:
            setText(arg(0), lastToken->text);
            break;
          case 8:
            appendName(arg(0), lastToken->text);
            break;
          default:
            checkValue(number);
            clearBounds();
            setNumber(arg(0), number);
            break;
        }
        break;
      case kAppend:
        if (arg(1) == 5) appendText(arg(0), lastToken->text);
        else appendNumber(arg(0), number);
        break;
      case kStartList:
        listSlot = arg(0);
        marks[static_cast<std::size_t>(listSlot)] = count(listSlot);
        if (n > 2) marks[static_cast<std::size_t>(arg(2))] = count(arg(2));
        clearBounds();
        if (arg(1) == 15) startEffectList(listSlot);
        break;
      case kVariableStart:
        variableToken = pos;
        itemStart = count(listSlot);
        break;
      case kVariableItem: {
        const int kind = arg(0);
        addVariables(listSlot, kind, lexer.tokens[variableToken], kind >= 2 && kind <= 5 ? lastToken : nullptr);
        break;
      }
      case kDataSet: {
        dataSetToken = lastToken;
        const DataSetName name = dataSetName(*lastToken);
        // A data set whose file the run's JSON file would replace, or be replaced by: refused
        // before the step reads or writes anything.
        if (const std::string file = reservedFileOf(lastToken->text); !file.empty())
          fail(kMsgRunFile, {std::string_view(stmtKeyword), std::string_view(lastToken->text), std::string_view(file),
                             lastToken->line, lastToken->column});
        setDataSet(arg(0), name);
        break;
      }
      case kDataSetOptions:
        if (arg(0) == 1)
          fail(kMsgDataSetOptions, {std::string_view(stmtKeyword), dataSetToken->line, dataSetToken->column});
        break;
      case kDefaultDataSet:
        if (slot(arg(0)).present) break;
        if (arg(1) == 2) {
          setDataSet(arg(0), nextOutputName());
        } else if (const DataSetName* d = defaultDataSet()) {
          DataSetName copy = *d;
          copy.isDefault = true;
          setDataSet(arg(0), copy);
        }
        break;
      case kValueItem:
        switch (arg(0)) {
          case 1:
            valueStart = number;
            digitStart = digit;
            valueHasTo = false;
            valueBy = 1;
            digitBy = 0;
            checkValue(number);
            break;
          case 2:
            valueTo = number;
            valueHasTo = true;
            break;
          case 3:
            valueBy = number;
            digitBy = digit;
            break;
          case 5:
            checkValue(number);
            appendNumber(listSlot, number, digit);
            break;
          default:
            endValueItem();
            break;
        }
        break;
      case kBounds:
      case kOpenBounds:
        hasBounds = true;
        openLow = routine == kOpenBounds;
        low = arg(0);
        hasHigh = n > 1;
        high = arg(1);
        break;
      case kWholeNumber:
        whole = true;
        break;
      case kMinus:
        sign = -1;
        break;
      case kVariant:
        variant = arg(0);
        if (lastToken && lastToken->code == kTokString) variantText = lastToken->text;
        if (n > 1) appendInt(arg(1), -variant);
        break;
      case kOutputName:
        appendName(arg(0), nameText(*lastToken));
        break;
      case kByItem:
        switch (arg(0)) {
          case 0:
            if (notSorted) setNotSorted();
            break;
          case 1:
            if (descending) {
              auto* v = static_cast<std::int32_t*>(slot(listSlot).items);
              for (int i = itemStart; i < count(listSlot); ++i) v[i] |= kByDescendingFlag;
            }
            descending = false;
            break;
          case 2:
            descending = true;
            break;
          default:
            setNotSorted();
            break;
        }
        break;
      case kSubList: {
        const int a = arg(0), b = arg(1);
        switch (arg(2)) {
          case 1:
            appendInt(a, count(b));
            break;
          case 2:
            appendNumber(a, count(b) - marks[static_cast<std::size_t>(b)]);
            break;
          case 3:
            // Every variable of the item takes the reference; a quoted level is stored once per
            // variable, since the statement routine consumes one text per quoted-level entry.
            for (int p : classNamed) {
              appendInt(53, p);
              appendInt(54, -variant);
              if (variant == 3) appendText(55, variantText);
            }
            break;
          default:
            appendInt(a, count(b) - marks[static_cast<std::size_t>(b)]);
            break;
        }
        break;
      }
      case kChoice:
        setNumber(arg(0), arg(1));
        break;
      case kEffectAction:
        effectAction(arg(0), arg(1));
        break;
      case kClassItem:
        classNamed = dropRepeatedClassVariables(itemStart);
        break;
      case kAppendEmptyText:
        appendText(arg(0), "");
        break;
      case kAppendInteger:
        appendInt(arg(0), arg(1));
        break;
      case kAppendMissing:
        appendNumber(arg(0), missingValue());
        break;
      case kBitWhenSecond:
        if (count(arg(1)) >= 2) setBit(arg(0));
        break;
      case kCapValues: {
        OptionSlot& s = slot(arg(0));
        auto* v = static_cast<double*>(s.items);
        for (int i = 0; i < s.value.list.count; ++i) v[i] = std::min(v[i], 2147483647.0);
        break;
      }
      case kMissingWord:
        if (upper(lastToken->text) != "MISSING")
          fail(kMsgSyntax, {std::string_view(stmtKeyword), shown(*lastToken, lastToken->code), lastToken->line,
                            lastToken->column, std::string_view("a number or MISSING")});
        setNumber(arg(0), missingValue());
        break;
      default:
        throw SemanticError{1012};  // a routine the tables name but the parser does not know
    }
  }

  // ---- error repair ----------------------------------------------------------------------------
  int deletionCost(std::size_t i) const {
    if (i >= stmtEnd) return kNoRepairCost;
    const int code = rawCode(i);
    const int kw = keywordOf[i];
    return kw ? std::min(block->delcost[code - 1], block->delcost[kw - 1]) : block->delcost[code - 1];
  }
  // Cost of inserting symbols from the top of the stack until terminal t can be read; the number
  // of stack entries that go; -1 when t cannot be reached.
  int insertionCost(int t, std::size_t& popped) const {
    int cost = 0;
    popped = 0;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it, ++popped) {
      const int s = *it;
      if (s < 0) continue;
      if (!isNonterminal(s)) {
        if (s == t) return cost;
        cost += block->inscost[s - 1];
      } else {
        const int v = cell(s - block->firstNonterminal, t);
        if (v > 0) return cost;
        if (v == 0) cost += block->inscost[s - 1];
      }
      if (cost >= kNoRepairCost) return -1;
    }
    return -1;
  }

  // Reports the syntax error at the lookahead and repairs it; false when the step is given up.
  // Counts an error of the step; false (with a message) once there are too many to go on.
  bool countError() {
    noteFailure(kParseError);
    if (++repairs <= kMaxRepairs) return true;
    xpmlog(kParserCatalog, kMsgTooManyErrors, kMaxRepairs);
    return false;
  }

  bool repair() {
    const Token& at = look();
    if (!countError()) return false;
    // `repeated / subject=id`: no effect before the options. One message says so, and the rest
    // of the statement is passed over rather than repaired token by token.
    if (pos == stmtStart + 1 && at.code == kTokSlash && grammar::matches("REPEATED", stmtKeyword)) {
      xpmlog(kParserCatalog, kMsgRepeatedWithoutEffect, at.line, at.column);
      skipStatement();
      return true;
    }
    xpmlog(kParserCatalog, kMsgSyntax, std::string_view(stmtKeyword), shown(at, lookCode), at.line, at.column, expected());
    suggestSemicolon(at);
    suggestTurnedName(at);

    // The cheapest of: delete d tokens, then insert what the stack needs before the next one.
    int best = -1;
    std::size_t bestDeleted = 0, bestPopped = 0;
    int deleted = 0;
    for (std::size_t d = 0; d <= static_cast<std::size_t>(kMaxDeletions); ++d) {
      const std::size_t i = pos + d;
      if (best >= 0 && deleted >= best) break;
      const int raw = rawCode(i);
      for (int t : {raw, i < stmtEnd ? static_cast<int>(keywordOf[i]) : 0}) {
        if (t == 0) continue;
        std::size_t popped = 0;
        const int cost = insertionCost(t, popped);
        if (cost < 0) continue;
        if (best < 0 || deleted + cost < best) {
          best = deleted + cost;
          bestDeleted = d;
          bestPopped = popped;
        }
      }
      if (i >= stmtEnd) break;
      deleted += deletionCost(i);
      if (deleted >= kNoRepairCost) break;
    }

    std::string how;
    // A repair that changes nothing would meet the same error again: give up the statement.
    if (best >= 0 && bestDeleted == 0 && bestPopped == 0) best = -1;
    if (best < 0) {
      // Nothing within the costs: the rest of the statement is skipped.
      skipStatement();
      how = "the rest of it were not there";
    } else {
      for (std::size_t d = 0; d < bestDeleted; ++d) {
        how += (how.empty() ? "\"" : " ") + lexer.tokens[pos + d].text;
      }
      if (!how.empty()) how += "\" were not there";
      std::string inserted;
      for (std::size_t k = 0; k < bestPopped; ++k) {
        const int s = stack.back();
        stack.pop_back();
        if (s < 0) continue;
        if (!isNonterminal(s)) {
          inserted += (inserted.empty() ? "" : " ") + describeInserted(s);
          continue;
        }
        const int kk = s - block->firstNonterminal;
        const std::int16_t* str = block->instbl + block->insndx[kk];
        for (int j = 1; j <= str[0]; ++j) inserted += (inserted.empty() ? "" : " ") + describeInserted(str[j]);
      }
      pos += bestDeleted;
      if (!inserted.empty()) how += (how.empty() ? "" : " and ") + inserted + " stood before " + shown(look(), rawCode(pos));
    }
    classifiedPos = static_cast<std::size_t>(-1);
    tlsCurrentToken = &look();
    if (!how.empty()) xpmlog(kParserCatalog, kMsgRepaired, std::string_view(stmtKeyword), std::string_view(how));
    return true;
  }
  // Parses on from the statement's ";" (or its end), the rest of it passed over.
  void skipStatement() {
    stack.clear();
    stack.push_back(kTokEof);
    if (stmtEnd > stmtStart && lexer.tokens[stmtEnd - 1].code == kTokEnd) {
      stack.push_back(kTokEnd);
      pos = stmtEnd - 1;
    } else {
      pos = stmtEnd;
    }
    classifiedPos = static_cast<std::size_t>(-1);
    tlsCurrentToken = &look();
  }
  std::string describeInserted(int t) const {
    switch (t) {
      case kTokName: return "a name";
      case kTokString: return "a quoted string";
      case kTokInt:
      case kTokNumber: return "a number";
      case kTokEnd: return "\";\"";
      default: return t >= kTokLParen && t <= kTokAt ? "\"" + terminalText(t) + "\"" : terminalText(t);
    }
  }

  // ---- driver ------------------------------------------------------------------------------
  int run() {
    auto& program = stepProgram();
    tokenize(program.text, program.firstLine, lexer.tokens, lexErrors);
    splitDoubleMinus();
    keywordOf.resize(lexer.tokens.size());
    for (std::size_t i = 0; i < lexer.tokens.size(); ++i)
      keywordOf[i] = lexer.tokens[i].code == kTokName ? static_cast<std::int16_t>(keywords.find(lexer.tokens[i].text)) : 0;
    toCode = keywords.find("TO");
    byCode = keywords.find("BY");
    procCode = keywords.find("QUORVEL");
    tlsCurrentToken = &lexer.tokens[0];
    while (lexer.tokens[pos].code != kTokEof) {
      if (lexer.tokens[pos].code == kTokEnd) {  // empty statement
        ++pos;
        continue;
      }
      if (!statement()) break;
    }
    if (!givenUp) reportLexErrors(lexer.tokens.size());
    if (failed) area->parseStatus = static_cast<std::int16_t>(status);
    return area->parseStatus;
  }

  // "--" is read as two "-" (a--b, a-NUMERIC-b).
  void splitDoubleMinus() {
    auto& v = lexer.tokens;
    bool any = false;
    for (const auto& t : v) any = any || (t.code == kTokMinus && t.text == "--");
    if (!any) return;
    std::vector<Token> out;
    out.reserve(v.size() + 8);
    std::size_t nextError = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (; nextError < lexErrors.size() && lexErrors[nextError].token == i; ++nextError)
        lexErrors[nextError].token = out.size();
      Token& t = v[i];
      if (t.code == kTokMinus && t.text == "--") {
        t.text = "-";
        Token second = t;
        ++second.column;
        out.push_back(std::move(t));
        out.push_back(std::move(second));
      } else {
        out.push_back(std::move(t));
      }
    }
    v = std::move(out);
  }

  // Lexical errors are reported as the parse reaches their place, among the syntax errors, and
  // count with them; what could not be a token is already skipped.
  void reportLexErrors(std::size_t upTo) {
    for (; nextLexError < lexErrors.size() && lexErrors[nextLexError].token <= upTo; ++nextLexError) {
      if (!countError()) {
        givenUp = true;
        return;
      }
      const LexError& e = lexErrors[nextLexError];
      if (e.message == 11)
        xpmlog(kParserCatalog, e.message, e.line, e.column, std::string_view(e.text));
      else
        xpmlog(kParserCatalog, e.message, e.line, e.column);
    }
  }

  // One statement; false when the step is given up.
  bool statement() {
    reportLexErrors(pos);
    if (givenUp) return false;
    stmtStart = pos;
    stmtEnd = pos;
    while (lexer.tokens[stmtEnd].code != kTokEnd && lexer.tokens[stmtEnd].code != kTokEof) ++stmtEnd;
    if (lexer.tokens[stmtEnd].code == kTokEnd) ++stmtEnd;
    const Token& kw = lexer.tokens[pos];
    stmtKeyword = upper(kw.text);
    const int code = keywordOf[pos];
    if (code == 0 || cell(tables::kStatementNonterminal, code) <= 0) {
      if (!countError()) return false;
      xpmlog(kParserCatalog, kMsgUnknownStatement, std::string_view(kw.text), kw.line, kw.column);
      reportLexErrors(stmtEnd - 1);
      pos = stmtEnd;
      return !givenUp;
    }
    stmtIsProc = code == procCode;
    if ((procNode == nullptr) != stmtIsProc && !failed) {
      xpmlog(kParserCatalog, kMsgProcFirst, std::string_view(stmtKeyword), kw.line, kw.column);
      noteFailure(kParseError);
    }
    if (!failed && callbacks && callbacks->beforeStatement) {
      tlsCurrentToken = &kw;
      callbacks->beforeStatement();
    }
    tlsCurrentToken = &kw;
    lastKeyword = nullptr;
    sign = 1;
    clearBounds();
    valueHasTo = false;
    descending = false;
    stack.clear();
    stack.push_back(static_cast<std::int16_t>(block->firstNonterminal + tables::kStartNonterminal));
    classifiedPos = static_cast<std::size_t>(-1);
    // The tables in locals: the stack's stores could otherwise alias them for the compiler.
    const std::int16_t* const prsndx = block->prsndx;
    const std::int16_t* const prslst = block->prslst;
    const std::int16_t* const lhstbl = block->lhstbl;
    const std::int16_t* const prdlst = block->prdlst;
    const std::int16_t* const prdndx = block->prdndx;
    const std::int16_t* const actmap = block->actmap;
    const std::int16_t* const argndx = block->argndx;
    const std::int16_t* const argtbl = block->argtbl;
    const int firstNonterminal = block->firstNonterminal;
    const int entries = block->parseListEntries;
    const bool traceActions = (mode & 1) != 0;
    int t = classify();
    while (!stack.empty()) {
      if (givenUp) return false;
      const int s = stack.back();
      if (s < 0) {
        stack.pop_back();
        if (failed) continue;
        try {
          const int a = -s - 1;
          const int routine = actmap[a];
          const int index = argndx[a];
          const std::int16_t* args = index >= 0 ? argtbl + index + 1 : kNoArguments;
          const int n = index >= 0 ? argtbl[index] : 0;
          if (routine == tables::kEffectAction) {
            // The effect-list parser reads the lookahead as the item: where the grammar cannot
            // read it, the syntax error that follows is the one to report.
            if (!accepts(t)) continue;
            // Effect-list actions are the most frequent; they go straight to the effect parser.
            if (!traceActions) {
              effectAction(args[0], n > 1 ? args[1] : 0);
              continue;
            }
          }
          perform(routine, args, n);
        } catch (const SemanticError& e) {
          noteFailure(e.status);
        }
        continue;
      }
      if (s < firstNonterminal) {
        if (s == t) {
          stack.pop_back();
          if (s == kTokEof) break;
          shift();
          t = classify();
          continue;
        }
        if (!repair()) return false;
        t = classify();
        continue;
      }
      const int k = s - firstNonterminal;
      const int i = prsndx[k] + t;
      int v = i >= 0 && i < entries ? prslst[i] : 0;
      if (v != 0 && lhstbl[std::abs(v) - 1] != k) v = 0;
      if (v == 0) {
        if (!repair()) return false;
        t = classify();
        continue;
      }
      stack.pop_back();
      const std::int16_t* entry = prdlst + prdndx[std::abs(v) - 1];
      stack.push(entry + 1, entry[0]);
    }
    pos = stmtEnd;
    if (!failed && callbacks && callbacks->afterStatement) callbacks->afterStatement();
    return true;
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
  static const KeywordIndex keywords(*block);
  auto session = std::make_unique<Session>(block, area, mode, options, keywords);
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
