/*
 * Runs a test program through the statement parser inside a step and hands the parse area to a
 * check before the step ends. The two statement callbacks share one pass state, cleared for each
 * run: the first statement fixes the name limit, MODEL leaves its effect parser and variable
 * source there, RANDOM gets a new parser on that source, and TEST, LSMEANS, CONTRAST and ESTIMATE
 * go back to MODEL's parser. The readers of effects search the current parse, so they belong
 * inside the check.
 */
#include "tests/shell/effect_test_support.h"

#include <cstring>

#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/supervisor.h"
#include "shell/grammar.h"
#include "shell/parse_driver.h"

namespace qrv::efftest {
namespace {

// The statement pass's state: the name-length limit and the MODEL statement's parser.
struct PassState {
  // Zero until the first statement has ended; afterStatement uses that to read the limit once.
  int nameLimit = 0;
  EffectParseControl* modelParser = nullptr;
  void* modelVarSource = nullptr;
};
PassState gPass;

int beforeStatement() {
  ParseArea* area = currentParseArea();
  // An error left by the effect parser ends the step here, before the next statement can file
  // anything.
  if (area->parseStatus) xexit(2000);
  std::string keyword(tokenText(xttkcur(nullptr)));
  for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto starts = [&](std::string_view p) { return keyword.rfind(p, 0) == 0; };
  if (starts("MODEL")) {
    zefprsi(gPass.nameLimit, 1);
    gPass.modelParser = area->effectParser;
    gPass.modelVarSource = area->varSource;
  } else if (starts("RANDOM")) {
    if (!gPass.modelParser) xexit(2000);
    // The source is put in place before the new parser is made, so a variable used in both
    // statements has one position.
    area->varSource = gPass.modelVarSource;
    EffectParseControl* c = zefprsi(gPass.nameLimit, 1);
    c->randomMode = 1;
  } else if (starts("CON") || starts("EST") || starts("TEST") || starts("LSM")) {
    if (!gPass.modelParser) xexit(2000);
    area->effectParser = gPass.modelParser;
  }
  return 0;
}

int afterStatement() {
  ParseArea* area = currentParseArea();
  if (area->parseStatus) xexit(2000);
  if (gPass.nameLimit == 0) {
    const OptionSlot* s = area->firstStmt ? area->firstStmt->slot(12) : nullptr;
    // Slot 12 holds NAMELEN=; without it the limit is 20.
    gPass.nameLimit = s && s->present ? static_cast<int>(s->value.number) : 20;
    zefprsi(gPass.nameLimit, 1);
  }
  return 0;
}

}  // namespace

// The place in this list is the variable number: y is 1, x1 is 6, v1 is 20.
const std::vector<std::pair<std::string, bool>>& testVariables() {
  static const std::vector<std::pair<std::string, bool>> vars = [] {
    std::vector<std::pair<std::string, bool>> v = {
        {"y", true},  {"A", true},     {"B", true},     {"D", true},  {"x", true},
        {"x1", true}, {"x2", true},    {"x3", true},    {"abc1", true}, {"abc2", true},
        {"ch", false}, {"s", true},    {"t", true},     {"longnameabcd", true}, {"longnameabcdef", true},
        {"verylongvariablename1", true}, {"verylongvariablename2", true}, {"c2", false}, {"z", true}};
    for (int i = 1; i <= 17; ++i) v.emplace_back("v" + std::to_string(i), true);
    return v;
  }();
  return vars;
}

TestDataSet::TestDataSet() {
  setVariableSourceOpener([](const DataSetName&, std::string&) -> std::unique_ptr<ParseVariables> {
    return makeListVariables(testVariables());
  });
  DataSetName d{};
  std::strcpy(d.member, "d");
  setDefaultDataSet(&d);
}
TestDataSet::~TestDataSet() {
  setVariableSourceOpener({});
  setDefaultDataSet(nullptr);
}

int parseStep(std::string_view program, const std::function<void(ParseArea&)>& check) {
  gPass = PassState{};
  return runStep([&] {
    // The check is registered as an exit routine, so it also runs when a callback leaves through
    // xexit(2000).
    xytexit([&] {
      if (check && currentParseArea()) check(*currentParseArea());
    });
    xinit();
    setStepProgram(program);
    ParseOptionBlock block{};
    block.beforeStatement = &beforeStatement;
    block.afterStatement = &afterStatement;
    int status = xsparse(quorvelg(), &block);
    if (status) xexit(status);
    xexit(0);
  });
}

std::vector<ParsedEffect*> effects(std::string_view keyword, int slot) {
  StmtNode* node = nullptr;
  FindStmt(keyword, &node);
  std::vector<ParsedEffect*> out;
  const OptionSlot* s = node ? node->slot(slot) : nullptr;
  // A missing statement, an absent slot and a slot of another type all give an empty list.
  if (!s || !s->present || s->itemType != kItemEffectList) return out;
  auto** items = static_cast<ParsedEffect**>(s->items);
  for (int i = 0; i < s->value.list.count; ++i) out.push_back(items[i]);
  return out;
}

std::vector<std::string> effectNames(std::string_view keyword, int slot) {
  std::vector<std::string> out;
  for (ParsedEffect* e : effects(keyword, slot))
    out.emplace_back(e->name ? std::string(e->name, static_cast<std::size_t>(e->nameLen)) : "<unnamed>");
  return out;
}

std::vector<int> parserMessages(const LogCapture& log) {
  std::vector<int> out;
  for (const auto& m : log.messages())
    if (m.catalog == 174) out.push_back(m.number);
  return out;
}

}  // namespace qrv::efftest
