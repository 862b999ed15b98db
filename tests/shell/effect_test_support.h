// Test support for the effect-list parser: a step whose statements are parsed through the real
// statement parser with statement callbacks that keep the effect parser in step, as the
// procedure's statement pass does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/log.h"
#include "platform/parser.h"
#include "shell/effect_parser.h"

namespace qrv::efftest {

// Variables of the test data set, in data-set order (numbers from 1).
const std::vector<std::pair<std::string, bool>>& testVariables();

// Installs the variable source of the test data set for the parser; undone on destruction.
class TestDataSet {
 public:
  TestDataSet();
  ~TestDataSet();
};

// Parses `program` in a step; `check` runs on the parse area before the step ends (also after an
// effect-parser error). Returns the step code.
int parseStep(std::string_view program, const std::function<void(ParseArea&)>& check = {});

// Names of the effects in option slot `slot` of the last statement whose keyword begins with `keyword`.
std::vector<std::string> effectNames(std::string_view keyword, int slot);
std::vector<ParsedEffect*> effects(std::string_view keyword, int slot);

// Numbers of the catalog-174 messages in the log, in order.
std::vector<int> parserMessages(const LogCapture& log);

}  // namespace qrv::efftest
