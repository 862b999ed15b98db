// How the statement parser sees the variables of the procedure's input data set: names are
// looked up and variable lists expanded while statements are parsed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/parser.h"
#include "platform/parse_variables.h"

namespace qrv {

class ParseVariables : public VariableSource {
 public:
  virtual ~ParseVariables() = default;
  // The handle the variable services take (the parse area's varSource): a VariableSource.
  virtual void* handle() { return static_cast<VariableSource*>(this); }
};

// Opens the variables of a data set named in a statement; null with `error` set when it cannot.
using VariableSourceOpener =
    std::function<std::unique_ptr<ParseVariables>(const DataSetName& name, std::string& error)>;

// Installs the opener the parser uses (the data-set layer, or a test's fake); returns the old one.
VariableSourceOpener setVariableSourceOpener(VariableSourceOpener opener);

// Makes the parser open the input data set through the data services (xdsopen); the data set
// stays open while its variable source lives.
void useDataSetVariables();
// Opens a data set's variables through the installed opener; null with `error` set.
std::unique_ptr<ParseVariables> openParseVariables(const DataSetName& name, std::string& error);

// A variable source over a fixed list of (name, numeric) pairs: for tests and in-memory steps.
std::unique_ptr<ParseVariables> makeListVariables(std::vector<std::pair<std::string, bool>> vars);

// The data set a one-level DATA= that is not given stands for (the last one created in the run),
// and the next default output data set name; settable by the host's run.
void setDefaultDataSet(const DataSetName* name);
const DataSetName* defaultDataSet();

// Variable-list expansion as the statement parser does it. kind: 1 name, 2 numbered range a1-a3,
// 3 positional range a--b, 4 -NUMERIC- range, 5 -CHARACTER- range, 6 prefix a:, 7 _NUMERIC_,
// 8 _CHARACTER_, 9 _ALL_. Returns false with `error` naming what is wrong.
// zadverr's message: statement, line, what is wrong.
inline constexpr int kVariableListCatalog = 901;
inline constexpr int kVariableListMessage = 16;

bool expandVariableList(const VariableSource& vars, int kind, std::string_view first, std::string_view second,
                        std::vector<int>& out, std::string& error);

}  // namespace qrv
