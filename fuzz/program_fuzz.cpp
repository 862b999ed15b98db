// Feeds a whole program and a small data set to the quorvel program's step runner. The input is
// the program text, a line "----", then the CSV text of data set D in the run's data library.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "platform/datasets.h"
#include "platform/procedures.h"
#include "shell/module_image.h"

using namespace qrv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qrv_program_fuzz_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    setDataDirectory(made);
    registerProcedureImage("vokquorv", &mcn_main);
    return std::string(made);
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find("\n----\n");
  std::string_view program = input.substr(0, cut);
  std::string_view csv = cut == std::string_view::npos ? std::string_view("y,a,x\n1,1,1\n2,2,3\n3,1,2\n") : input.substr(cut + 6);
  {
    std::ofstream f(dir + "/d.csv", std::ios::binary | std::ios::trunc);
    f.write(csv.data(), static_cast<std::streamsize>(csv.size()));
  }
  LogCapture quiet;
  host::OutputService service;
  host::OutputService::Install use(service);
  runProgram(program, "fuzz", "");
  return 0;
}
