// The quorvel program: runs every QUORVEL step of a program file.
#include <iostream>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "platform/messages.h"
#include "platform/procedures.h"
#include "shell/module_image.h"

namespace {

constexpr char kUsage[] =
    "usage: quorvel [options] PROGRAM\n"
    "Runs every QUORVEL step of the program file PROGRAM (\"-\" reads standard input). Tables go to\n"
    "standard output, the log to standard error, which states the code each step ended with.\n"
    "\n"
    "exit status:\n"
    "  0  every step ended with code 0\n"
    "  1  the highest step code is a warning code below 1000: a BY group not fitted, a fit that\n"
    "     stopped before convergence, an optional output not written; every WARNING or ERROR in\n"
    "     the log raises its step's code to at least 4\n"
    "  2  a step ended with code 1000 or more, or the program could not be run\n"
    "\n"
    "options:\n"
    "  --data-dir DIR          the library of one-level data-set names (default: the current directory)\n"
    "  --lib NAME=DIR          assigns library NAME, for two-level names NAME.member\n"
    "  --json FILE             also writes every table of the run to FILE as JSON\n"
    "  --threads N             the THREADS system option (worker threads; 0 or 1: none)\n"
    "  --cpucount N            the CPUCOUNT system option (default: the machine's processors)\n"
    "  --option NAME=VALUE     a system option: DEBUG, VALIDVARNAME, MEMSIZE, THREADS, CPUCOUNT\n"
    "  --macro NAME=VALUE      a macro variable\n"
    "  --help                  prints this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  qrv::CommandLine commandLine;
  std::string error;
  if (!qrv::applyCommandLine(args, &commandLine, &error)) {
    std::cerr << "quorvel: " << error << "\n" << kUsage;
    return 2;
  }
  if (commandLine.program.empty()) {
    std::cerr << "quorvel: no program file\n" << kUsage;
    return 2;
  }
  std::string program;
  if (!qrv::readProgramFile(commandLine.program, &program, &error)) {
    qrv::xpmlog(904, 2, commandLine.program, error);
    return 2;
  }
  qrv::registerProcedureImage("vokquorv", &qrv::mcn_main);
  qrv::host::OutputService::current().setListing(&std::cout);
  return qrv::runProgram(program, commandLine.program == "-" ? "standard input" : commandLine.program, commandLine.jsonFile).exitStatus;
}
