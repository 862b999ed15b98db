#include "host/program_runner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "host/data/dataset.h"
#include "host/data/output_file.h"
#include "host/output/output_service.h"
#include "host/parser/variables.h"
#include "host/procedures.h"
#include "host/program_steps.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/parser.h"

namespace qrv {
namespace {

constexpr int kCatalog = 904;
constexpr char kModule[] = "vokquorv";

// A step without DATA= reads the data set the run created last; before any, it has none.
void offerLastCreatedDataSet() {
  const std::string last = defaultDataSetName();
  if (last.empty()) {
    setDefaultDataSet(nullptr);
    return;
  }
  DataSetName d{};
  const auto dot = last.find('.');
  const std::string library = dot == std::string::npos ? std::string() : last.substr(0, dot);
  const std::string member = dot == std::string::npos ? last : last.substr(dot + 1);
  std::snprintf(d.library, sizeof d.library, "%s", library.c_str());
  std::snprintf(d.member, sizeof d.member, "%s", member.c_str());
  setDefaultDataSet(&d);
}

}  // namespace

int exitStatusForCode(int worstCode) {
  if (worstCode == 0) return 0;
  return worstCode > 0 && worstCode < 1000 ? 1 : 2;
}

bool readProgramFile(const std::string& fileName, std::string* text, std::string* error) {
  std::ostringstream buffer;
  if (fileName == "-") {
    buffer << std::cin.rdbuf();
  } else {
    // A directory opens like a file and reads as nothing: say what it is.
    std::error_code ec;
    if (std::filesystem::is_directory(fileName, ec)) {
      *error = "it is a directory, not a file";
      return false;
    }
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
      *error = "it does not exist or is not readable";
      return false;
    }
    buffer << in.rdbuf();
    if (in.bad()) {
      *error = "a read error occurred";
      return false;
    }
  }
  *text = std::move(buffer).str();
  return true;
}

bool jsonFileUsable(const std::string& jsonFile, const std::string& programFile) {
  namespace fs = std::filesystem;
  if (jsonFile.empty() || jsonFile == "-") return true;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(jsonFile, ec)) && !fs::exists(fs::status(jsonFile, ec))) {
    xpmlog(kCatalog, 9, jsonFile, fs::read_symlink(jsonFile, ec).string());
    return false;
  }
  if (programFile != "-" && fs::equivalent(jsonFile, programFile, ec) && !ec) {
    xpmlog(kCatalog, 8, jsonFile, programFile);
    return false;
  }
  // Where the file cannot be written (its folder missing or closed, the name a folder), the run
  // would find it only after every step had run and written its data sets. A temporary file is
  // made beside it and dropped; a FIFO or character device is left alone (opening a FIFO waits
  // for its reader).
  std::string why;
  const fs::file_status status = fs::status(jsonFile, ec);
  if (fs::is_directory(status)) {
    why = "it is a folder";
  } else if (!fs::is_fifo(status) && !fs::is_character_file(status)) {
    OutputFile probe;
    if (!probe.create(jsonFile)) why = probe.reason();
  }
  if (why.empty()) return true;
  xpmlog(kCatalog, 20, jsonFile, why);
  return false;
}

ProgramRun runProgram(std::string_view program, const std::string& fileName, const std::string& jsonFile) {
  ProgramRun run;
  host::OutputService& out = host::OutputService::current();
  out.setKeepTables(!jsonFile.empty());
  useDataSetVariables();
  // No data set of the program may be the JSON file: a step that names one is refused.
  reserveRunFile(jsonFile == "-" ? std::string() : jsonFile);

  ProgramError error;
  const std::vector<ProgramStep> steps = splitProgram(program, &error);
  for (const ProgramStep& step : steps) {
    setStepProgram(step.text, step.firstLine);
    offerLastCreatedDataSet();
    const int code = runProcedureStep(kModule);
    xpmlog(kCatalog, 1, step.firstLine, step.lastLine, fileName, code);
    ++run.steps;
    if (code > run.worstCode) run.worstCode = code;
  }
  if (error.message == 3) {
    xpmlog(kCatalog, 3, error.keyword, fileName, error.line, error.column);
    run.worstCode = std::max(run.worstCode, 1012);
  } else if (error.message == 4) {
    xpmlog(kCatalog, 4, fileName, error.line, error.column);
    run.worstCode = std::max(run.worstCode, 1012);
  } else if (steps.empty()) {
    xpmlog(kCatalog, 7, fileName);
    run.worstCode = std::max(run.worstCode, 4);
  }
  // A JSON file that a step named as a data set is left as it was (the step said so).
  if (!jsonFile.empty() && !reservedFileNamed()) {
    std::string why;
    if (!out.writeJson(jsonFile, &why)) {
      xpmlog(kCatalog, 6, jsonFile == "-" ? "standard output" : jsonFile, why);
      run.worstCode = std::max(run.worstCode, 1012);
    }
  }
  run.exitStatus = exitStatusForCode(run.worstCode);
  return run;
}

}  // namespace qrv
