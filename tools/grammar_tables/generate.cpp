// Writes the LL(1) parse tables of the statement grammar as a C++ source file.
//
//   grammar_tables OUTPUT.cpp
//
// The productions are built from the grammar data of shell/grammar.cpp (statements, their shapes,
// option tables, choices and bounds) with the semantic actions that fill the option blocks. The
// program fails, naming the cells, when the grammar is not LL(1) outside the nonterminals marked
// greedy (where the nonempty alternative wins, as an optional part that is followed by what could
// start it).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "shell/grammar.h"
#include "shell/grammar_tables.h"

namespace {

using namespace qrv;
using namespace qrv::tables;
namespace gm = qrv::grammar;

constexpr int kEnd = 1;     // ENDJB
constexpr int kName = 2;    // NAMEX
constexpr int kString = 3;  // QS
constexpr int kInt = 4;
constexpr int kNumber = 5;
constexpr int kCompound = 6;
constexpr int kDate = 8, kTime = 9, kDateTime = 10, kMissing = 11, kNameLiteral = 12;
constexpr int kNoRepair = 127;

// ---- terminals -------------------------------------------------------------------------------

std::vector<std::string> gTerminals;  // index = code - 1

void collectOptions(std::span<const gm::Option> options, std::vector<std::string>& out) {
  for (const auto& o : options) {
    gm::forEachSpelling(o.spellings, [&](std::string_view s) { out.emplace_back(s); });
    for (const auto& c : o.choices) gm::forEachSpelling(c.spellings, [&](std::string_view s) { out.emplace_back(s); });
    collectOptions(o.subOptions, out);
  }
}

void buildTerminals() {
  const auto& g = gm::quorvelGrammar();
  std::vector<std::string> keywords;
  for (const auto& st : g.statements) {
    gm::forEachSpelling(st.spellings, [&](std::string_view s) { keywords.emplace_back(s); });
    collectOptions(st.options, keywords);
  }
  for (const auto& k : g.effectKinds) {
    gm::forEachSpelling(k.spellings, [&](std::string_view s) { keywords.emplace_back(s); });
    collectOptions(k.options, keywords);
  }
  gm::forEachSpelling(g.otherKeywords, [&](std::string_view s) { keywords.emplace_back(s); });
  std::sort(keywords.begin(), keywords.end());
  keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
  for (const char* s : {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME", "MISSING",
                        "VLITERAL", "CATNAME", "VOKDS", "RESERVED1", "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5"})
    gTerminals.emplace_back(s);
  for (const char* s : {"(", ")", "*", "+", ",", "-", "/", ":", "=", "@"}) gTerminals.emplace_back(s);
  for (auto& k : keywords) gTerminals.push_back(k);
  gTerminals.emplace_back("|");
  gTerminals.emplace_back("$$$");
}

int T(std::string_view text) {
  for (std::size_t i = 0; i < gTerminals.size(); ++i)
    if (gTerminals[i] == text) return static_cast<int>(i) + 1;
  std::cerr << "grammar_tables: no terminal " << text << "\n";
  std::exit(1);
}
int terminalCount() { return static_cast<int>(gTerminals.size()); }
int firstNonterminal() { return terminalCount() + 1; }

// ---- productions ---------------------------------------------------------------------------

struct Production {
  int lhs;
  std::vector<int> rhs;  // left to right; terminal code, firstNonterminal() + k, or -a - 1
};

std::vector<std::string> gNames;  // nonterminal names
std::vector<bool> gGreedy;
std::vector<Production> gProductions;
std::vector<std::pair<int, std::vector<int>>> gActions;  // routine, arguments
std::map<std::pair<int, std::vector<int>>, int> gActionIndex;
std::map<std::string, int> gNamed;  // nonterminals built once by name

int newNt(const std::string& name, bool greedy = false) {
  gNames.push_back(name);
  gGreedy.push_back(greedy);
  return firstNonterminal() + static_cast<int>(gNames.size()) - 1;
}
// The nonterminal of that name, and whether it was just made (its productions still to add).
std::pair<int, bool> named(const std::string& name, bool greedy = false) {
  auto it = gNamed.find(name);
  if (it != gNamed.end()) return {it->second, false};
  const int nt = newNt(name, greedy);
  gNamed[name] = nt;
  return {nt, true};
}
void rule(int lhs, std::vector<int> rhs) { gProductions.push_back({lhs - firstNonterminal(), std::move(rhs)}); }

int A(int routine, std::vector<int> args = {}) {
  auto key = std::make_pair(routine, args);
  auto it = gActionIndex.find(key);
  if (it != gActionIndex.end()) return -it->second - 1;
  const int a = static_cast<int>(gActions.size());
  gActions.push_back(key);
  gActionIndex[key] = a;
  return -a - 1;
}

// Each spelling of "A|B$|C" as a terminal.
std::vector<int> spellings(std::string_view s) {
  std::vector<int> out;
  gm::forEachSpelling(s, [&](std::string_view w) { out.push_back(T(w)); });
  return out;
}
// lhs -> KW tail for every spelling KW.
void keywordRules(int lhs, std::string_view words, const std::vector<int>& tail) {
  for (int t : spellings(words)) {
    std::vector<int> rhs{t};
    rhs.insert(rhs.end(), tail.begin(), tail.end());
    rule(lhs, rhs);
  }
}
// A nonterminal for the sequence (so that several spellings share it).
int seq(const std::string& name, std::vector<int> rhs) {
  const int nt = newNt(name);
  rule(nt, std::move(rhs));
  return nt;
}
// x*: lhs -> x lhs | empty.
int star(const std::string& name, int x, bool greedy = false) {
  auto [nt, fresh] = named(name, greedy);
  if (fresh) {
    rule(nt, {x, nt});
    rule(nt, {});
  }
  return nt;
}
int opt(const std::string& name, std::vector<int> rhs, bool greedy = false) {
  const int nt = newNt(name, greedy);
  rule(nt, std::move(rhs));
  rule(nt, {});
  return nt;
}

// ---- common pieces ---------------------------------------------------------------------------

// A number: INT, NBR, date and time literals, missing values, with an optional sign. (The
// alternatives are spelled out: numbers are frequent, and each level costs the parser a step.)
constexpr int kValueTokens[] = {kInt, kNumber, kDate, kTime, kDateTime, kMissing};
int number() {
  auto [nt, fresh] = named("number");
  if (fresh) {
    auto [bare, f2] = named("unsigned-number");
    for (int t : kValueTokens) {
      rule(bare, {t});
      rule(nt, {t});
    }
    rule(nt, {T("-"), A(kMinus), bare});
    rule(nt, {T("+"), bare});
  }
  return nt;
}

// n [TO m [BY s]] ..., at least one item, into the current list.
int valueList() {
  auto [nt, fresh] = named("value-list");
  if (fresh) {
    const int byPart = opt("value-by", {T("BY"), number(), A(kValueItem, {3})});
    const int rest = newNt("value-rest");
    rule(rest, {A(kValueItem, {1}), T("TO"), number(), A(kValueItem, {2}), byPart, A(kValueItem, {4})});
    rule(rest, {A(kValueItem, {5})});
    const int item = seq("value-item", {number(), rest});
    rule(nt, {item, star("value-items", item)});
  }
  return nt;
}

// The tokens of a name: a name, or a name literal.
constexpr int kNameTokens[] = {kName, kNameLiteral};

int nameToken() {
  auto [nt, fresh] = named("name");
  if (fresh)
    for (int t : kNameTokens) rule(nt, {t});
  return nt;
}

// lhs -> prefix NAME suffix for both name tokens (prefix: actions only, so that the alternatives
// stay apart by their first token).
void nameRules(int lhs, const std::vector<int>& prefix, const std::vector<int>& suffix) {
  for (int t : kNameTokens) {
    std::vector<int> rhs = prefix;
    rhs.push_back(t);
    rhs.insert(rhs.end(), suffix.begin(), suffix.end());
    rule(lhs, rhs);
  }
}

// One variable-list item into the current list.
int variableItem() {
  auto [nt, fresh] = named("variable-item");
  if (fresh) {
    const int range = newNt("variable-range");
    rule(range, {T("NUMERIC"), T("-"), nameToken(), A(kVariableItem, {4})});
    rule(range, {T("CHARACTER"), T("-"), nameToken(), A(kVariableItem, {5})});
    rule(range, {T("-"), nameToken(), A(kVariableItem, {3})});
    nameRules(range, {}, {A(kVariableItem, {2})});
    const int tail = newNt("variable-tail");
    rule(tail, {T(":"), A(kVariableItem, {6})});
    rule(tail, {T("-"), range});
    rule(tail, {A(kVariableItem, {1})});
    rule(nt, {A(kVariableStart), T("_ALL_"), A(kVariableItem, {9})});
    rule(nt, {A(kVariableStart), T("_NUMERIC_"), A(kVariableItem, {7})});
    rule(nt, {A(kVariableStart), T("_CHARACTER_"), A(kVariableItem, {8})});
    rule(nt, {A(kVariableStart), T("_CHAR_"), A(kVariableItem, {8})});
    nameRules(nt, {A(kVariableStart)}, {tail});
  }
  return nt;
}
int variableList() {
  auto [nt, fresh] = named("variable-list");
  if (fresh) rule(nt, {variableItem(), star("variable-items", variableItem())});
  return nt;
}

// Tokens of data-set options, parentheses nested; they are refused after being read.
int anyTokens() {
  auto [nt, fresh] = named("any-tokens");
  if (fresh) {
    rule(nt, {T("("), nt, T(")"), nt});
    for (int t = 2; t <= terminalCount() - 1; ++t)
      if (t != T("(") && t != T(")")) rule(nt, {t, nt});
    rule(nt, {});
  }
  return nt;
}

std::vector<int> codesOf(const gm::DataSetCodes& c) {
  std::vector<int> v{c.slot};
  v.insert(v.end(), std::begin(c.codes), std::end(c.codes));
  return v;
}

int dataSetName(const gm::DataSetCodes& codes) {
  auto [nt, fresh] = named("data-set-" + std::to_string(codes.slot) + "-" + std::to_string(codes.codes[0]));
  if (fresh) {
    const int options = opt("data-set-options", {T("("), A(kDataSetOptions, {1}), anyTokens(), T(")"), A(kDataSetOptions, {2})});
    rule(nt, {A(kDataSetStart), kName, A(kDataSet, codesOf(codes)), options});
    rule(nt, {A(kDataSetStart), kCompound, A(kDataSet, codesOf(codes)), options});
  }
  return nt;
}

// ---- effect lists ------------------------------------------------------------------------------

std::string modeName(const gm::EffectListMode& m) {
  return std::to_string(m.needEffectStmt) + "." + std::to_string(m.chainMode) + "." + std::to_string(m.interceptAllowed) +
         "." + std::to_string(m.singleEffects);
}

int effectAction(int code, int value = 0) { return A(kEffectAction, {code, value}); }

// One effect: crossed names and an optional nested list.
int effect() {
  auto [nt, fresh] = named("effect");
  if (fresh) {
    const int crossedNext = seq("crossed-next", {T("*"), effectAction(1), nameToken()});
    const int crossed = star("crossed-more", crossedNext);
    const int nestedElement = newNt("nested-element");
    rule(nestedElement, {T("*")});
    nameRules(nestedElement, {effectAction(2)}, {});
    const int nested = opt("nested", {T("("), nestedElement, star("nested-more", nestedElement), T(")")}, true);
    nameRules(nt, {effectAction(0), effectAction(1)}, {crossed, nested});
  }
  return nt;
}

// One item of an effect list of the given mode.
int effectItem(const gm::EffectListMode& m) {
  const auto made = named("effect-item-" + modeName(m));
  const int nt = made.first;  // a plain variable: the lambda below captures it
  if (!made.second) return nt;
  const std::vector<int> head{effectAction(8, m.needEffectStmt), effectAction(7, m.chainMode)};
  auto with = [&](std::vector<int> body) {
    std::vector<int> rhs = head;
    rhs.insert(rhs.end(), body.begin(), body.end());
    rule(nt, rhs);
  };
  if (m.interceptAllowed)
    for (int t : spellings("INTERCEPT|INT$")) with({effectAction(0), effectAction(4), t});
  if (m.singleEffects) {
    with({effect(), effectAction(4)});
    return nt;
  }
  with({effectAction(10, 6), T("_NUMERIC_"), effectAction(6)});
  with({effectAction(10, 7), T("_CHARACTER_"), effectAction(6)});
  with({effectAction(10, 7), T("_CHAR_"), effectAction(6)});
  with({effectAction(10, 5), T(":"), effectAction(6)});
  auto [ops, freshOps] = named("effect-operators", true);
  if (freshOps) {
    const int range = newNt("effect-range");
    rule(range, {T("NUMERIC"), T("-"), effectAction(10, 3), effect(), effectAction(5)});
    rule(range, {T("CHARACTER"), T("-"), effectAction(10, 4), effect(), effectAction(5)});
    rule(range, {T("-"), effectAction(10, 2), effect(), effectAction(5)});
    rule(range, {effectAction(10, 1), effect(), effectAction(5)});
    rule(ops, {effectAction(10, 5), T(":"), ops});
    rule(ops, {effectAction(10, 0), T("|"), effect(), effectAction(5), ops});
    rule(ops, {T("-"), range, ops});
    rule(ops, {T("@"), effectAction(12), kInt, ops});
    rule(ops, {});
  }
  with({effect(), effectAction(5), ops, effectAction(6)});
  return nt;
}

// Items of an effect list into slot k.
std::vector<int> effectList(int k, const gm::EffectListMode& m, bool allowEmpty) {
  const int item = effectItem(m);
  const int more = star("effect-items-" + modeName(m), item);
  if (allowEmpty) return {A(kStartList, {k, 15}), more};
  return {A(kStartList, {k, 15}), item, more};
}

// KEYWORD=effect or KEYWORD=(effects)
int effectOption(int k, const gm::EffectListMode& m) {
  const int nt = newNt("effect-option-" + std::to_string(k));
  std::vector<int> paren{T("(")};
  for (int s : effectList(k, m, false)) paren.push_back(s);
  paren.push_back(T(")"));
  rule(nt, paren);
  rule(nt, {A(kStartList, {k, 15}), effectItem(m)});
  return nt;
}

// ---- options ---------------------------------------------------------------------------------

std::vector<int> boundsOf(const gm::Option& o) {
  std::vector<int> out;
  if (o.bounds.hasLow) {
    std::vector<int> args{static_cast<int>(o.bounds.low)};
    if (o.bounds.hasHigh) args.push_back(static_cast<int>(o.bounds.high));
    out.push_back(A(o.bounds.openLow ? kOpenBounds : kBounds, args));
  }
  if (o.integer) out.push_back(A(kWholeNumber));
  return out;
}
std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string optionName(const gm::Option& o) {
  std::string_view s = o.spellings.substr(0, o.spellings.find('|'));
  return std::string(s);
}

int optionsNt(const std::string& name, std::span<const gm::Option> options);

// The choices of an option: CHOICE {store}.
int choiceNt(const gm::Option& o, const std::function<std::vector<int>(double)>& store) {
  const int nt = newNt("choice-" + optionName(o));
  for (const auto& c : o.choices)
    for (int t : spellings(c.spellings)) rule(nt, cat({{t}, store(c.code)}));
  return nt;
}

// The tail of one option after its keyword.
std::vector<int> optionTail(const gm::Option& o) {
  using gm::Kind;
  using gm::SpecialOption;
  const std::string name = optionName(o);
  const int eq = T("=");
  auto storeNumber = [&](int slot) { return cat({boundsOf(o), {number(), A(kStore, {slot, 1})}}); };
  auto secondInteger = [&]() -> std::vector<int> {
    if (o.slot2 < 0) return {};
    // How many successive iterations: at least one.
    return {opt("second-" + name, {kInt, A(kBounds, {1}), A(kStore, {o.slot2, 1})})};
  };
  switch (o.kind) {
    case Kind::Flag:
      return {A(kSetBit, {o.bit})};
    case Kind::Number: {
      std::vector<int> v{eq};
      if (o.bit >= 0) v.push_back(A(kSetBit, {o.bit}));
      return cat({v, storeNumber(o.slot), secondInteger()});
    }
    case Kind::OptionalNumber: {
      const int value = newNt("value-" + name);
      rule(value, cat({{eq}, storeNumber(o.slot)}));
      rule(value, {A(kChoice, {o.slot, 0})});
      return {value};
    }
    case Kind::FlagNumber:
      return {A(kSetBit, {o.bit}), opt("value-" + name, cat({{eq}, storeNumber(o.slot)}))};
    case Kind::FlagNumberList:
      return {A(kSetBit, {o.bit}), opt("values-" + name, cat({{eq, A(kStartList, {o.slot, 4})}, boundsOf(o), {valueList()}}))};
    case Kind::NumberList:
      return cat({{eq, A(kStartList, {o.slot, 4})}, boundsOf(o), {valueList()}});
    case Kind::Choice:
      return {eq, choiceNt(o, [&](double c) { return std::vector<int>{A(kChoice, {o.slot, static_cast<int>(c)})}; })};
    case Kind::ChoiceList:
      return {eq, choiceNt(o, [&](double c) { return std::vector<int>{A(kVariant, {static_cast<int>(c), o.slot})}; })};
    case Kind::DataSet: {
      const auto& g = gm::quorvelGrammar();
      const gm::DataSetCodes& codes = o.slot == g.parmsData.slot && name == "PARMSDATA" ? g.parmsData : g.procData;
      return {eq, dataSetName(codes)};
    }
    case Kind::Effects: {
      const auto& g = gm::quorvelGrammar();
      return {eq, effectOption(o.slot, o.slot == 19 ? g.sliceEffects : g.subjectEffects)};
    }
    case Kind::Text:
      return {eq, kString, A(kStore, {o.slot, 5})};
    case Kind::Name: {
      const int value = newNt("name-" + name);
      rule(value, {kName, A(kStore, {o.slot, 8})});
      rule(value, {kString, A(kStore, {o.slot, 8})});
      return {eq, value};
    }
    case Kind::Variables: {
      const int value = newNt("variables-" + name);
      rule(value, {T("("), A(kStartList, {o.slot, 3}), variableList(), T(")")});
      rule(value, {A(kStartList, {o.slot, 3}), variableItem()});
      return {eq, value};
    }
    case Kind::Special:
      break;
  }
  auto subOptions = [&]() {
    return opt("sub-options-" + name, {T("("), optionsNt("sub-" + name, o.subOptions), T(")")});
  };
  switch (o.special) {
    case SpecialOption::EmremlMethod:
      return {eq, choiceNt(o, [&](double c) { return std::vector<int>{A(kChoice, {o.slot, static_cast<int>(c)})}; }),
              subOptions()};
    case SpecialOption::Blup: {
      const auto& g = gm::quorvelGrammar();
      return {A(kSetBit, {o.bit}), subOptions(), opt("blup-data", {eq, dataSetName(g.procBlup)})};
    }
    case SpecialOption::CovType: {
      const int nt = newNt("covariance-type");
      const int order = seq("type-order", {T("("), kInt, A(kStore, {o.slot2, 1}), T(")")});
      for (const auto& c : o.choices) {
        const int code = static_cast<int>(c.code);
        std::vector<int> tail{A(kChoice, {o.slot, code})};
        if (code == 4) {  // AR(n)
          tail.push_back(opt("ar-order", {order}));
        } else if (code == 6) {  // TOEP(n); without it the full band
          const int toep = newNt("toep-order");
          rule(toep, {order});
          rule(toep, {A(kChoice, {o.slot2, -999})});
          tail.push_back(toep);
        } else if (code == 3 || code == 27) {
          tail.push_back(A(kChoice, {o.slot2, -999}));
        }
        for (int t : spellings(c.spellings)) rule(nt, cat({{t}, tail}));
      }
      return {eq, nt};
    }
    case SpecialOption::LsmDiff: {
      const int value = newNt("diff-value");
      rule(value, {kString, A(kAppend, {o.slot2, 5})});
      rule(value, {kName, A(kAppend, {o.slot2, 5})});
      rule(value, {kInt, A(kAppend, {o.slot2, 5})});
      rule(value, {kNumber, A(kAppend, {o.slot2, 5})});
      const int group = seq("diff-group", {T("("), A(kStartList, {o.slot2, 5}), star("diff-values", value), T(")"),
                                           A(kSubList, {11, o.slot2, 0})});
      const int kinds = choiceNt(o, [&](double c) { return std::vector<int>{A(kVariant, {static_cast<int>(c), o.slot})}; });
      return {A(kSetBit, {o.bit}), opt("diff-kind", {eq, kinds, star("diff-groups", group)})};
    }
    case SpecialOption::Hold: {
      const int value = newNt("hold-value");
      rule(value, {T("ALL"), A(kSetBit, {o.slot2})});
      rule(value, {A(kStartList, {o.slot, 4}), valueList(), A(kCapValues, {o.slot})});
      return {A(kSetBit, {o.bit}), opt("hold", {eq, value})};
    }
    case SpecialOption::SubjectCoefs:
    case SpecialOption::GroupCoefs:
      return {opt("optional-equals", {eq}), A(kStartList, {o.slot, 4}), valueList(), A(kSubList, {o.slot2, o.slot, 2})};
    case SpecialOption::MaxIter: {
      const int value = newNt("maxiter-value");
      rule(value, cat({boundsOf(o), {number(), A(kStore, {o.slot, 1})}}));
      rule(value, {kName, A(kMissingWord, {o.slot})});
      return cat({{eq, value}, secondInteger()});
    }
    case SpecialOption::Standardize: {
      const int prefix = newNt("prefix-value");
      rule(prefix, {T("NONE"), A(kSetBit, {22})});
      rule(prefix, {kString, A(kStore, {o.slot2, 5})});
      const int sub = newNt("standardize-sub");
      rule(sub, {T("PREFIX"), eq, prefix});
      for (const auto& s : o.subOptions) keywordRules(sub, s.spellings, optionTail(s));
      const int paren = opt("standardize-options", {T("("), star("standardize-subs", sub), T(")")});
      const int kinds = choiceNt(o, [&](double c) { return std::vector<int>{A(kChoice, {o.slot, static_cast<int>(c)})}; });
      const int more = star("standardize-kinds", kinds);
      return {A(kSetBit, {o.bit}), paren, opt("standardize-kind", {eq, kinds, more})};
    }
    case SpecialOption::LabelStyle: {
      const int item = newNt("label-style");
      rule(item, {T("EXPONENT"), A(kSetBit, {23}), opt("exponent", {eq, kString, A(kStore, {o.slot, 5})})});
      rule(item, {T("EXPAND"), A(kSetBit, {24})});
      rule(item, {T("INCLUDENAME"), A(kSetBit, {25})});
      const int symbol = newNt("product-symbol");
      rule(symbol, {T("NONE"), A(kSetBit, {26})});
      rule(symbol, {kString, A(kStore, {o.slot2, 5})});
      rule(item, {T("PRODUCTSYMBOL"), eq, symbol});
      const int value = newNt("label-styles");
      rule(value, {T("("), item, star("label-style-more", item), T(")")});
      rule(value, {item});
      return {eq, value};
    }
    case SpecialOption::KnotMethod: {
      const int nt = newNt("knot-method");
      auto list = [&](int k, std::vector<int> bounds) {
        std::vector<int> v{T("("), A(kStartList, {k, 4})};
        if (!bounds.empty()) v.push_back(A(kBounds, bounds));
        v.push_back(valueList());
        v.push_back(T(")"));
        return v;
      };
      for (const auto& c : o.choices) {
        const std::string method(c.spellings);
        std::vector<int> tail{A(kChoice, {o.slot, static_cast<int>(c.code)})};
        if (method == "EQUAL") {
          tail.push_back(opt("equal-knots", {T("("), kInt, A(kStore, {8, 1}), T(")")}));
        } else if (method == "MULTISCALE") {
          tail.push_back(subOptions());
        } else if (method == "PERCENTILES") {
          tail = cat({tail, {T("("), kInt, A(kStore, {8, 2}), T(")")}});
        } else if (method == "PERCENTILELIST") {
          tail = cat({tail, list(8, {0, 100})});
        } else if (method == "RANGEFRACTIONS") {
          tail = cat({tail, list(9, {0, 1})});
        } else {
          tail = cat({tail, list(9, {})});
        }
        rule(nt, cat({{T(method)}, tail}));
      }
      return {eq, nt};
    }
    case SpecialOption::Basis: {
      const int item = newNt("tpf-option");
      rule(item, {T("NOINT"), A(kSetBit, {5})});
      rule(item, {T("NOPOWERS"), A(kSetBit, {6})});
      const int nt = newNt("basis");
      rule(nt, {T("BSPLINE"), A(kChoice, {o.slot, 1})});
      rule(nt, {T("TPF"), A(kChoice, {o.slot, 2}), opt("tpf-options", {T("("), star("tpf-more", item), T(")")})});
      return {eq, nt};
    }
    case SpecialOption::Details:
      if (o.slot2 < 0) return {A(kSetBit, {o.bit})};
      return {A(kSetBit, {o.bit}), opt("details-levels", {T("("), T("LEVELS"), A(kSetBit, {o.slot2}), T(")")})};
    case SpecialOption::None:
      break;
  }
  std::cerr << "grammar_tables: option " << name << " has no form\n";
  std::exit(1);
}

// option* of a table.
int optionsNt(const std::string& name, std::span<const gm::Option> options) {
  const int one = newNt("option-" + name);
  for (const auto& o : options) {
    const auto tail = optionTail(o);
    const auto words = spellings(o.spellings);
    const int shared = words.size() > 1 ? seq("tail-" + optionName(o), tail) : 0;
    for (int t : words) rule(one, shared ? std::vector<int>{t, shared} : cat({{t}, tail}));
  }
  return star("options-" + name, one);
}

std::vector<int> slashOptions(const std::string& name, std::span<const gm::Option> options) {
  if (options.empty()) return {};
  return {opt("slash-" + name, {T("/"), optionsNt(name, options)})};
}

// ---- statements --------------------------------------------------------------------------------

void statements(int stmt) {
  const auto& g = gm::quorvelGrammar();
  for (const auto& st : g.statements) {
    const std::string name(st.spellings.substr(0, st.spellings.find('|')));
    std::vector<int> pre, body;
    std::vector<int> open = st.blockSize > 0 ? std::vector<int>{A(kOpenBlock, {st.blockSize})} : std::vector<int>{A(kSharedBlock)};
    using gm::Shape;
    switch (st.shape) {
      case Shape::Options:
        body = {optionsNt(name, st.options)};
        break;
      case Shape::By: {
        const int ns = seq("notsorted", {T("NOTSORTED"), A(kByItem, {3})});
        auto [byVar, fresh] = named("by-variable");
        rule(byVar, {T("DESCENDING"), A(kByItem, {2}), byVar});
        rule(byVar, {variableItem(), A(kByItem, {1})});
        const int rest = newNt("by-rest");
        rule(rest, {ns, rest});
        rule(rest, {byVar, rest});
        rule(rest, {});
        body = {A(kStartList, {st.effectSlot, 3}), star("notsorted-first", ns), byVar, rest, A(kByItem, {0})};
        break;
      }
      case Shape::Class: {
        const int ref = newNt("class-ref");
        rule(ref, {T("FIRST"), A(kVariant, {1})});
        rule(ref, {T("LAST"), A(kVariant, {2})});
        rule(ref, {kString, A(kVariant, {3})});
        const int refWord = newNt("ref");
        for (int t : spellings("REF|REFERENCE")) rule(refWord, {t});
        const int itemRef = opt("class-item-ref", {T("("), refWord, T("="), ref, T(")"), A(kSubList, {53, 2, 3})});
        const int item = seq("class-item", {variableItem(), A(kClassItem), itemRef});
        pre = {effectAction(11)};
        body = cat({{A(kStartList, {2, 3}), item, star("class-items", item)}, slashOptions(name, st.options)});
        break;
      }
      case Shape::Variables:
        body = {A(kLookupIn, {11}), A(kStartList, {st.effectSlot, 3}), variableList()};
        break;
      case Shape::Model:
        body = cat({{A(kStartList, {2, 3}), star("responses", variableItem()), T("=")},
                    effectList(st.effectSlot, st.effectMode, true), slashOptions(name, st.options)});
        break;
      case Shape::Effects:
        body = cat({effectList(st.effectSlot, st.effectMode,
                               st.effectMode.needEffectStmt == 0 && st.effectMode.chainMode == 0),
                    slashOptions(name, st.options)});
        break;
      case Shape::Parms: {
        const int groupEnd = seq("parms-group-end", {A(kSubList, {2, 1, 2}), A(kBitWhenSecond, {1, 2})});
        const int group = seq("parms-group", {T("("), A(kStartList, {1, 4}), valueList(), T(")"), groupEnd});
        const int groups = star("parms-groups", group);
        const auto slash = slashOptions(name, st.options);
        const int head = newNt("parms-values");
        rule(head, cat({{A(kStartList, {1, 4}), valueList(), groupEnd, groups}, slash}));
        rule(head, cat({{group, groups}, slash}));
        rule(head, {T("/"), optionsNt(name, st.options)});
        body = {head};
        break;
      }
      case Shape::Contrast:
      case Shape::Estimate: {
        const bool estimate = st.shape == Shape::Estimate;
        const std::string s = estimate ? "estimate" : "contrast";
        auto part = [&](int effectSlot, int coefSlot, int countSlot, const gm::EffectListMode& m) {
          const int coefficient = seq(s + "-coefficient", {number(), A(kAppend, {coefSlot, 1})});
          const int one = seq(s + "-effect-" + std::to_string(effectSlot),
                              {A(kStartList, {effectSlot, 15, coefSlot}), effectItem(m),
                               star(s + "-coefficients-" + std::to_string(coefSlot), coefficient),
                               A(kSubList, {countSlot, coefSlot, 0})});
          return std::make_pair(one, star(s + "-effects-" + std::to_string(effectSlot), one));
        };
        auto [fixedOne, fixedMore] = part(1, 2, 3, g.contrastFixed);
        auto [randomOne, randomMore] = part(11, 12, 13, g.contrastRandom);
        const std::vector<int> bar{T("|"), A(kSetBit, {2}), A(kChoice, {10, 1})};
        const int barPart = opt(s + "-random-part", cat({bar, {randomMore}}));
        const int rowBody = newNt(s + "-row-body");
        rule(rowBody, {fixedOne, fixedMore, barPart});
        rule(rowBody, cat({bar, {randomOne, randomMore}}));
        std::vector<int> row{A(kStartList, {3, 11, 13}), rowBody, A(kSubList, {4, 3, 0}),
                             A(kSubList, {14, 13, 0})};
        if (estimate) {
          const int ignored = seq("divisor-more", {number()});
          const int divisor = newNt("divisor");
          rule(divisor, {T("("), T("DIVISOR"), T("="), number(), A(kAppend, {22, 1}), star("divisor-rest", ignored), T(")")});
          rule(divisor, {A(kAppendMissing, {22})});
          row.push_back(divisor);
        }
        const int rowNt = seq(s + "-row", row);
        const std::vector<int> label{kString, A(kAppend, {25, 5}), A(kAppendInteger, {26, 1})};
        const int next = newNt(s + "-next-row");
        if (estimate) {
          const int rowLabel = newNt("estimate-label");
          rule(rowLabel, label);
          rule(rowLabel, {A(kAppendEmptyText, {25}), A(kAppendInteger, {26, 0})});
          rule(next, {T(","), rowLabel, rowNt});
          body = cat({label, {rowNt, star("estimate-rows", next)}, slashOptions(name, st.options)});
        } else {
          rule(next, {T(","), rowNt});
          body = cat({{kString, A(kStore, {5, 5}), rowNt, star("contrast-rows", next)}, slashOptions(name, st.options)});
        }
        break;
      }
      case Shape::Output: {
        static constexpr std::string_view kStats[] = {"PRED|PREDICTED|P", "STD|STDERR", "RESID|RESIDUAL", "LCL",
                                                      "UCL", "STUDENT", "PEARSON", "VAR|VARIANCE"};
        const int item = newNt("output-item");
        for (int t : spellings("OUT|DATA")) rule(item, {t, T("="), dataSetName(g.outputOut)});
        for (int s = 1; s <= 8; ++s) {
          const std::string n = std::to_string(s);
          const int form = newNt("form-" + n);
          rule(form, {T("BLUP"), A(kVariant, {1, 4 * s - 2})});
          rule(form, {T("NOBLUP"), A(kVariant, {2, 4 * s - 2})});
          const int forms = opt("forms-" + n, {T("("), form, star("forms-more-" + n, form), T(")")});
          const int outName = seq("output-name-" + n, {kName, A(kOutputName, {4 * s - 3})});
          const int names = opt("names-" + n, {T("="), outName, star("names-more-" + n, outName)});
          keywordRules(item, kStats[s - 1],
                       {A(kSetBit, {s}), forms, names, A(kSubList, {4 * s - 1, 4 * s - 2, 1}),
                        A(kSubList, {4 * s, 4 * s - 3, 1})});
        }
        body = cat({{star("output-items", item)}, slashOptions(name, st.options),
                    {A(kDefaultDataSet, codesOf(g.outputOut))}});
        break;
      }
      case Shape::Effect: {
        pre = {effectAction(14)};
        const int kind = newNt("effect-kind");
        for (const auto& k : g.effectKinds) {
          const std::string kn(k.spellings.substr(0, k.spellings.find('|')));
          const int tail = seq("effect-" + kn,
                               cat({{A(kChoice, {2, k.code}), T("("), A(kStartList, {3, 3}), variableList()},
                                    slashOptions("effect-" + kn, k.options), {T(")")}}));
          keywordRules(kind, k.spellings, {tail});
        }
        body = {kName, A(kOutputName, {1}), T("="), kind};
        break;
      }
    }
    if (st.shape == Shape::Options && st.defaultDataSetSlot >= 0) body.push_back(A(kDefaultDataSet, codesOf(g.procData)));
    if (&st == &g.statements[0]) open.insert(open.begin(), A(kProcStart));
    const std::vector<int> tail = cat({open, body, {A(kCloseBlock)}});
    const int shared = seq("statement-" + name, tail);
    for (int t : spellings(st.spellings)) rule(stmt, cat({pre, {t, shared}}));
  }
}

// ---- analysis ----------------------------------------------------------------------------------

struct Analysis {
  int nT, nN;
  std::vector<bool> nullable;
  std::vector<std::set<int>> first, follow;
};

bool isTerminal(int s) { return s > 0 && s <= terminalCount(); }
bool isNonterminal(int s) { return s >= firstNonterminal(); }
int ntIndex(int s) { return s - firstNonterminal(); }

std::set<int> firstOfSequence(const Analysis& a, const std::vector<int>& rhs, std::size_t from, bool& nullable) {
  std::set<int> out;
  for (std::size_t i = from; i < rhs.size(); ++i) {
    const int s = rhs[i];
    if (s < 0) continue;
    if (isTerminal(s)) {
      out.insert(s);
      nullable = false;
      return out;
    }
    const auto& f = a.first[ntIndex(s)];
    out.insert(f.begin(), f.end());
    if (!a.nullable[ntIndex(s)]) {
      nullable = false;
      return out;
    }
  }
  nullable = true;
  return out;
}

Analysis analyse() {
  Analysis a;
  a.nT = terminalCount();
  a.nN = static_cast<int>(gNames.size());
  a.nullable.assign(a.nN, false);
  a.first.assign(a.nN, {});
  a.follow.assign(a.nN, {});
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : gProductions) {
      bool nullable = false;
      auto f = firstOfSequence(a, p.rhs, 0, nullable);
      auto& target = a.first[p.lhs];
      const std::size_t before = target.size();
      target.insert(f.begin(), f.end());
      if (target.size() != before) changed = true;
      if (nullable && !a.nullable[p.lhs]) {
        a.nullable[p.lhs] = true;
        changed = true;
      }
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : gProductions)
      for (std::size_t i = 0; i < p.rhs.size(); ++i) {
        if (!isNonterminal(p.rhs[i])) continue;
        bool nullable = false;
        auto f = firstOfSequence(a, p.rhs, i + 1, nullable);
        if (nullable) f.insert(a.follow[p.lhs].begin(), a.follow[p.lhs].end());
        auto& target = a.follow[ntIndex(p.rhs[i])];
        const std::size_t before = target.size();
        target.insert(f.begin(), f.end());
        if (target.size() != before) changed = true;
      }
  }
  return a;
}

// ---- output ------------------------------------------------------------------------------------

template <class T>
void writeArray(std::ostream& out, const char* type, const char* name, const std::vector<T>& v) {
  out << "const " << type << ' ' << name << "[] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << ' ' << static_cast<long>(v[i]) << ',';
  }
  out << "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grammar_tables OUTPUT.cpp\n";
    return 2;
  }
  buildTerminals();
  const int start = newNt("start");
  const int stmt = newNt("statement");
  rule(start, {stmt, kEnd, T("$$$")});
  statements(stmt);
  if (ntIndex(start) != kStartNonterminal || ntIndex(stmt) != kStatementNonterminal) return 1;

  const Analysis a = analyse();
  const int nT = a.nT, nN = a.nN, nP = static_cast<int>(gProductions.size());

  // Parse-table rows.
  std::vector<std::map<int, int>> rows(nN);  // terminal -> cell value
  bool conflicts = false;
  for (int p = 0; p < nP; ++p) {
    const auto& prod = gProductions[p];
    bool nullable = false;
    auto f = firstOfSequence(a, prod.rhs, 0, nullable);
    std::vector<std::pair<int, int>> cells;
    for (int t : f) cells.emplace_back(t, p + 1);
    if (nullable)
      for (int t : a.follow[prod.lhs]) cells.emplace_back(t, -(p + 1));
    for (auto [t, v] : cells) {
      auto& row = rows[prod.lhs];
      auto it = row.find(t);
      if (it == row.end()) {
        row[t] = v;
        continue;
      }
      if (it->second == v) continue;
      // An empty alternative loses to a nonempty one in a greedy nonterminal.
      if (gGreedy[prod.lhs] && (it->second < 0) != (v < 0)) {
        if (v > 0) it->second = v;
        continue;
      }
      std::cerr << "grammar_tables: conflict in " << gNames[prod.lhs] << " on " << gTerminals[t - 1] << " (productions "
                << std::abs(it->second) - 1 << " and " << p << ")\n";
      conflicts = true;
    }
  }
  if (conflicts) return 1;

  // Overlay the rows in one vector, first fit.
  std::vector<std::int16_t> prslst;
  std::vector<std::int16_t> prsndx(nN);
  std::vector<int> order(nN);
  for (int k = 0; k < nN; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return rows[x].size() > rows[y].size(); });
  for (int k : order) {
    const auto& row = rows[k];
    if (row.empty()) {
      prsndx[k] = 0;
      continue;
    }
    const int lo = row.begin()->first;
    for (int base = -lo;; ++base) {
      bool fits = true;
      for (auto [t, v] : row) {
        const int i = base + t;
        if (i < static_cast<int>(prslst.size()) && prslst[i] != 0) {
          fits = false;
          break;
        }
      }
      if (!fits) continue;
      for (auto [t, v] : row) {
        const int i = base + t;
        if (i >= static_cast<int>(prslst.size())) prslst.resize(i + 1, 0);
        prslst[i] = static_cast<std::int16_t>(v);
      }
      prsndx[k] = static_cast<std::int16_t>(base);
      break;
    }
  }

  // Productions.
  std::vector<std::int16_t> prdlst, prdndx, lhstbl;
  for (const auto& p : gProductions) {
    prdndx.push_back(static_cast<std::int16_t>(prdlst.size()));
    lhstbl.push_back(static_cast<std::int16_t>(p.lhs));
    prdlst.push_back(static_cast<std::int16_t>(p.rhs.size()));
    for (auto it = p.rhs.rbegin(); it != p.rhs.rend(); ++it) prdlst.push_back(static_cast<std::int16_t>(*it));
  }

  // Actions.
  std::vector<std::int16_t> actmap, argndx, argtbl;
  for (const auto& [routine, args] : gActions) {
    actmap.push_back(static_cast<std::int16_t>(routine));
    if (args.empty()) {
      argndx.push_back(-1);
      continue;
    }
    argndx.push_back(static_cast<std::int16_t>(argtbl.size()));
    argtbl.push_back(static_cast<std::int16_t>(args.size()));
    for (int v : args) argtbl.push_back(static_cast<std::int16_t>(v));
  }

  // Keyword tables and costs.
  std::vector<unsigned char> symtbl, delcost, inscost;
  std::vector<std::int16_t> symndx, symmap;
  for (int i = 0; i < nT; ++i) {
    const auto& s = gTerminals[i];
    symndx.push_back(static_cast<std::int16_t>(symtbl.size()));
    symmap.push_back(static_cast<std::int16_t>(i + 1));
    symtbl.push_back(static_cast<unsigned char>(s.size()));
    symtbl.insert(symtbl.end(), s.begin(), s.end());
    const int code = i + 1;
    delcost.push_back(code == nT ? kNoRepair : (code >= kName && code <= kMissing) ? 50 : 10);
  }
  std::vector<int> termCost(nT + 1, 10);
  termCost[kName] = 1;
  termCost[kString] = 2;
  termCost[kInt] = 2;
  termCost[kNumber] = 4;
  termCost[kCompound] = 5;
  termCost[7] = 3;
  for (int t : {kDate, kTime, kDateTime, kMissing}) termCost[t] = 50;
  termCost[nT] = kNoRepair;
  // Cheapest terminal string of every nonterminal (fixpoint over the productions).
  constexpr int kInf = 1 << 28;
  std::vector<int> ntCost(nN, kInf);
  std::vector<std::vector<int>> ntString(nN);
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& p : gProductions) {
      int cost = 0;
      std::vector<int> str;
      for (int s : p.rhs) {
        if (s < 0) continue;
        if (isTerminal(s)) {
          cost += termCost[s];
          str.push_back(s);
        } else {
          const int c = ntCost[ntIndex(s)];
          if (c >= kInf) {
            cost = kInf;
            break;
          }
          cost += c;
          str.insert(str.end(), ntString[ntIndex(s)].begin(), ntString[ntIndex(s)].end());
        }
      }
      if (cost < ntCost[p.lhs]) {
        ntCost[p.lhs] = cost;
        ntString[p.lhs] = std::move(str);
        changed = true;
      }
    }
  }
  for (int t = 1; t <= nT; ++t) inscost.push_back(static_cast<unsigned char>(termCost[t]));
  std::vector<std::int16_t> insndx, instbl;
  for (int k = 0; k < nN; ++k) {
    const bool insertable = k != kStartNonterminal && ntCost[k] < kNoRepair;
    inscost.push_back(static_cast<unsigned char>(insertable ? ntCost[k] : kNoRepair));
    insndx.push_back(static_cast<std::int16_t>(instbl.size()));
    const auto& str = insertable ? ntString[k] : std::vector<int>{};
    instbl.push_back(static_cast<std::int16_t>(str.size()));
    for (int t : str) instbl.push_back(static_cast<std::int16_t>(t));
  }

  std::ostringstream out;
  out << "// Generated by tools/grammar_tables from the grammar in shell/grammar.cpp; do not edit.\n"
      << "#include \"shell/grammar_tables.h\"\n\nnamespace qrv::tables {\n\n";
  out << "const Counts counts = {" << nP << ", " << prdlst.size() << ", " << prslst.size() << ", " << nN << ", "
      << actmap.size() << ", " << argtbl.size() << ", " << instbl.size() << ", " << symtbl.size() << "};\n\n";
  writeArray(out, "std::int16_t", "prdlst", prdlst);
  writeArray(out, "std::int16_t", "prdndx", prdndx);
  writeArray(out, "std::int16_t", "lhstbl", lhstbl);
  writeArray(out, "std::int16_t", "prslst", prslst);
  writeArray(out, "std::int16_t", "prsndx", prsndx);
  writeArray(out, "std::int16_t", "actmap", actmap);
  writeArray(out, "std::int16_t", "argndx", argndx);
  writeArray(out, "std::int16_t", "argtbl", argtbl);
  writeArray(out, "unsigned char", "symtbl", symtbl);
  writeArray(out, "std::int16_t", "symndx", symndx);
  writeArray(out, "std::int16_t", "symmap", symmap);
  writeArray(out, "unsigned char", "delcost", delcost);
  writeArray(out, "unsigned char", "inscost", inscost);
  writeArray(out, "std::int16_t", "insndx", insndx);
  writeArray(out, "std::int16_t", "instbl", instbl);
  out << "}  // namespace qrv::tables\n";

  // Rewrite only when the text changed, so that an unchanged grammar rebuilds nothing.
  {
    std::ifstream old(argv[1], std::ios::binary);
    const std::string previous((std::istreambuf_iterator<char>(old)), {});
    if (previous == out.str()) return 0;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
