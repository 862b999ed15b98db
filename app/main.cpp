// The quorvel program: runs every QUORVEL step of a program file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/data/run_temporaries.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "platform/messages.h"
#include "platform/procedures.h"
#include "shell/module_image.h"

namespace {

// Takes the command line through one program run to an exit status. Before anything can open a
// file, main makes sure descriptors 0 to 2 are taken; it then answers --help or --version, parses
// the options and reads the program text. The JSON target is checked, and the procedure image,
// signal handling and listing stream are set up, before runProgram gets the text. A failure on the
// way there returns 2; after the run, its own status is returned, raised where the listing could
// not be written.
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
    "  --json FILE             also writes every table of the run to FILE as JSON (\"-\": to standard\n"
    "                          output, in place of the listing)\n"
    "  --threads N             the THREADS system option: 0 keeps all the work on the main thread;\n"
    "                          any other number (the default is 1) lets work use CPUCOUNT threads\n"
    "  --cpucount N            the CPUCOUNT system option (default: the machine's processors): the\n"
    "                          CSV reader runs on at most N threads, the main one included; Type 3\n"
    "                          tests on N while the main one waits; threaded levelization starts\n"
    "                          2N workers\n"
    "  --option NAME=VALUE     a system option: THREADS and CPUCOUNT as above; MEMSIZE, the memory a\n"
    "                          step may plan to use, in bytes with an optional K, M, G or T (powers\n"
    "                          of 1024: 64M is 67108864 bytes), from 1M to 8192T; VALIDVARNAME: V7,\n"
    "                          UPCASE or ANY; DEBUG: SYN, SEM, THREADS. A value that cannot be used\n"
    "                          is refused before the run\n"
    "  --macro NAME=VALUE      a macro variable\n"
    "  --help                  prints this text\n"
    "  --version               prints the version of the program\n";

// A blank- or zero-padded field of the image record, without its padding.
std::string field(const char* text, std::size_t size) {
  std::string s(text, size);
  // The set is built with an explicit length of 2, because a plain " \0" literal would end at its
  // NUL and leave zero padding in place. For the six bytes "1.2", two blanks and a NUL, the last
  // kept index is 2 and the erase starts at 3. If all is padding, npos + 1 wraps to 0 and the
  // result is empty.
  s.erase(s.find_last_not_of(std::string(" \0", 2)) + 1);
  return s;
}

// Keeps descriptors 0, 1 and 2 taken, so that no file the run opens becomes its standard output
// or error: one that was closed is held by /dev/null opened the other way, where reading or
// writing fails as it would have.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD succeeds on an open descriptor; a failure other than EBADF does not show that it is
    // closed, so it is left alone too.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number, and the ascending loop has already dealt with the lower
    // ones, so held normally equals fd at once. The dup2 below covers the case where a lower one
    // could not be filled.
    const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  // This scan comes before the options are parsed, so help is printed even beside an invalid
  // option, and it wins over --version.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  for (const std::string& a : args)
    if (a == "--version") {
      std::cout << "quorvel " << field(qrv::vi_mcn.release, sizeof qrv::vi_mcn.release) << " ("
                << field(qrv::vi_mcn.stamp, sizeof qrv::vi_mcn.stamp) << ", built "
                << field(qrv::vi_mcn.buildDate, sizeof qrv::vi_mcn.buildDate) << ")\n";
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
  // The arguments were well formed by this point, so the failure goes to the log without the usage
  // text.
  if (!qrv::readProgramFile(commandLine.program, &program, &error)) {
    qrv::xpmlog(904, 2, commandLine.program, error);
    return 2;
  }
  if (!qrv::jsonFileUsable(commandLine.jsonFile, commandLine.program)) return 2;
  qrv::registerProcedureImage("vokquorv", &qrv::mcn_main);
  qrv::installSignalCleanup();
  // A reader that goes away is a listing that cannot be written: reported, and the run still
  // completes its JSON file and output data sets.
  std::signal(SIGPIPE, SIG_IGN);
  qrv::host::OutputService& out = qrv::host::OutputService::current();
  // With JSON on standard output the listing gets no stream, so the two cannot mix there.
  out.setListing(commandLine.jsonFile == "-" ? nullptr : &std::cout);
  const int status = qrv::runProgram(program, commandLine.program == "-" ? "standard input" : commandLine.program,
                                     commandLine.jsonFile)
                         .exitStatus;
  // A failed listing lifts 0 to 1 but leaves a 2 from the run as it is.
  return out.listingFailed() ? std::max(status, 1) : status;
}
