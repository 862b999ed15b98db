// Messages of the data services (catalog 903) and the step exit they may take.
#pragma once

#include <string>
#include <vector>

namespace qrv::datalog {

inline constexpr int kDataCatalog = 903;

void write(int number, const std::vector<std::string>& inserts);
// Writes the message and ends the step with `code`.
[[noreturn]] void fatal(int code, int number, const std::vector<std::string>& inserts);

}  // namespace qrv::datalog
