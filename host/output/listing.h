// The text listing of a finished table: title, a header from the column labels, right-aligned
// numbers and left-aligned texts; a table wider than the line is cut into panels that repeat its
// leading text columns.
#pragma once

#include <string>

#include "host/output/output_table.h"

namespace qrv::host {

inline constexpr int kDefaultLineSize = 100;

// The table's lines, starting with a blank line and ending with a newline.
std::string renderListing(const FinishedTable& table, int lineSize = kDefaultLineSize);

}  // namespace qrv::host
