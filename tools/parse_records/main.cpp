// Rewrites tests/data/parse_records/records.txt from what the parser and the statement pass now
// make of the recorded programs. Run it only after a change that is meant to alter the records,
// and review the diff: `cmake --build build --target parse_records`.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/parser/variables.h"
#include "platform/datasets.h"
#include "tests/shell/parse_records.h"
#include "tests/shell/statement_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path source = argv[1];
  std::string dir = (fs::temp_directory_path() / "qrv-parse-records-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::ofstream(fs::path(dir) / "d.csv", std::ios::binary) << qrv::stmttest::kStatementData;
  qrv::setDataDirectory(dir);
  qrv::useDataSetVariables();
  const std::string records = qrv::stmttest::parseRecords(source, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  const fs::path file = qrv::stmttest::parseRecordsFile(source);
  std::ofstream out(file, std::ios::binary);
  out << records;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot be written\n", file.c_str());
    return 1;
  }
  std::printf("%s written\n", file.c_str());
  return 0;
}
