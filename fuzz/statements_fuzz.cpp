// Feeds arbitrary text as a step program through the parser, every statement routine and the
// levelization of each BY group (fuzz/statement_pipeline.h).
#include <cstdint>
#include <string_view>

#include "fuzz/statement_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qrv::fuzzing::runStatementPipeline(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
