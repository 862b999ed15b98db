// The text listing of a finished table: title, a header from the column labels, right-aligned
// numbers and left-aligned texts; a table wider than the line is cut into panels that repeat its
// leading text columns.
#pragma once

#include <string>

#include "host/output/output_table.h"

namespace qrv::host {

inline constexpr int kDefaultLineSize = 100;

// `text` with its control bytes (C0 and DEL) written as the JSON writes them (\t, \n, \u001b,
// ...), so that no label or value can move the cursor or restyle a terminal. With keepNewlines a
// line feed stays one.
std::string escapeControls(const std::string& text, bool keepNewlines = false);

// The table's lines, starting with a blank line and ending with a newline.
std::string renderListing(const FinishedTable& table, int lineSize = kDefaultLineSize);

}  // namespace qrv::host
