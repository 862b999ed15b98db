// Runs a whole program file: every procedure step in order, the listing on the output service,
// the log on standard error, and the run's JSON file of tables.
#pragma once

#include <string>
#include <string_view>

namespace qrv {

struct ProgramRun {
  int steps = 0;
  int worstCode = 0;  // the largest step code (or 1012 for a program that could not be split)
  int exitStatus = 0;  // exitStatusForCode(worstCode)
};

// The process exit status of a run whose largest step code is `worstCode`: 0 when every step
// ended with code 0, 1 when the largest code is a warning code below 1000 (a group not fitted, a
// fit that stopped before convergence, a failed write of an optional output), 2 otherwise.
int exitStatusForCode(int worstCode);

// Runs `program` (the text of `fileName`, named in messages). `jsonFile` (not empty) receives
// every table of the run.
ProgramRun runProgram(std::string_view program, const std::string& fileName, const std::string& jsonFile);

// Whether `jsonFile` may receive the run's JSON: not the program file itself, and not a link to
// nothing (which would be replaced). False after an error that names it.
bool jsonFileUsable(const std::string& jsonFile, const std::string& programFile);

// Reads a program file ("-": standard input); false with the reason.
bool readProgramFile(const std::string& fileName, std::string* text, std::string* error);

}  // namespace qrv
