// Splitting a program file into procedure steps. A step starts with the procedure statement
// (QUORVEL) and ends at the next procedure statement, a RUN or QUIT statement, or the end of the
// program. Comments are skipped by the tokenizer, so a keyword inside a comment or a quoted string
// never starts or ends a step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qrv {

struct ProgramStep {
  std::string text;  // from the start of the step's first line; earlier text on that line is blanked
  int firstLine = 1;
  int lastLine = 1;
};

struct ProgramError {
  int message = 0;  // catalog 904 number; 0 when the program split cleanly
  std::string keyword;
  int line = 0;
  int column = 0;
};

// The steps of `program`, in order. A statement outside any step (other than RUN or QUIT) is an
// error: the steps before it are returned and `error` names the statement; so is text outside
// any step that cannot be read (message 4, with its place). Text the tokenizer cannot read inside
// a step stays in that step, for the parser to report with its line and column, and the steps
// after it are split as usual.
std::vector<ProgramStep> splitProgram(std::string_view program, ProgramError* error);

}  // namespace qrv
