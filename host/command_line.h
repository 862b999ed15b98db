// The quorvel program's command line: the program file and the run's settings (data library,
// user libraries, JSON output, system options, macro variables, CPU count).
#pragma once

#include <string>
#include <vector>

namespace qrv {

struct CommandLine {
  std::string program;   // the program file; "-" reads standard input
  std::string jsonFile;  // --json FILE: every table of the run also as JSON ("" none)
};

// Reads the arguments after the program name and applies the settings as it goes. False with
// `error` naming the argument at fault; nothing after that argument is applied.
bool applyCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error);

}  // namespace qrv
