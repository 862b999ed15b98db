// Feeds arbitrary text to the statement parser as a step program.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/log.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/parser.h"
#include "shell/effect_parser.h"
#include "shell/grammar.h"
#include "shell/parse_driver.h"

using namespace qrv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    setVariableSourceOpener([](const DataSetName&, std::string&) {
      return makeListVariables({{"y", true}, {"a", true}, {"b", true}, {"c", false}, {"x1", true}, {"x2", true}});
    });
    DataSetName d{};
    std::strcpy(d.member, "d");
    setDefaultDataSet(&d);
    return true;
  }();
  (void)ready;
  LogCapture quiet;
  runStep([&] {
    xinit();
    zefprsi(20, 1);  // the effect-list parser, as after the procedure statement
    setStepProgram(std::string_view(reinterpret_cast<const char*>(data), size));
    ParseOptionBlock none{};
    xsparse(quorvelg(), &none);
  });
  return 0;
}
