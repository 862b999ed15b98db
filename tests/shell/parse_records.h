// The parse records: what the parser and the statement pass make of correct programs (every
// statement node, option bit and slot, the effects the effect-list parser built and the actions it
// received, the messages and the step code), as text, for the bundled examples and the corpus of
// every statement and option in tests/data/parse_records. The test compares them with the file;
// tools/parse_records rewrites the file after a change that is meant to alter them.
#pragma once

#include <filesystem>
#include <string>

namespace qrv::stmttest {

// The records of programs.qrv, over the data library `dataDir` that holds its data set d
// (kStatementData), then of every example program over examples/; `source` is the repository
// root. The data library is `dataDir` afterwards.
std::string parseRecords(const std::filesystem::path& source, const std::string& dataDir);

// The file the records are kept in.
inline std::filesystem::path parseRecordsFile(const std::filesystem::path& source) {
  return source / "tests/data/parse_records/records.txt";
}

}  // namespace qrv::stmttest
