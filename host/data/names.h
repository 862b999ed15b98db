// Names of variables read from a file header.
#pragma once

#include <string>
#include <string_view>

namespace qrv {

enum class NameRule { kV7, kUpcase, kAny };

// The rule in force (system option VALIDVARNAME).
NameRule validVarNameRule();

// A name a variable may have under the rule in force (1 to 32 bytes; under V7 and UPCASE letters,
// digits and underscores, not starting with a digit).
bool isValidVarName(std::string_view name);

// Makes a column header a variable name under the rule in force: blanks around it are dropped;
// under V7 each character other than a letter, digit or underscore becomes one underscore (a
// character of several UTF-8 bytes too) and a name starting with a digit gets a leading
// underscore. False (with the reason) for an empty name or one longer than 32 bytes.
bool columnName(std::string_view header, std::string& name, std::string& problem);

}  // namespace qrv
