// Running a procedure step: the supervisor's side of the procedure images.
#pragma once

#include <string_view>

namespace qrv {

// Runs one step of the procedure whose module is `module` over the step program already set
// (setStepProgram) and returns the step's code. An image that is not known, or whose records are
// not valid, is reported (904/5) and the step code is 1012.
int runProcedureStep(std::string_view module);

}  // namespace qrv
