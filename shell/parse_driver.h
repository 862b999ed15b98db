// The module's side of statement parsing: print and trace set-up, the parse driver that hands the
// grammar to the supervisor's parser, and the readers of the parse result.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/parser.h"
#include "shell/grammar.h"

namespace qrv {

// Print and log set-up and the DEBUG trace switches; makes the step's parse area.
void xinit();

// Hands the grammar and the statement callbacks to the supervisor's parser.
int xsparse(ParseControlBlock* block, ParseOptionBlock* options);

// Store a supervisor routine as the block's token or semantic routine, or its parse anchor.
void xsctok(ParseControlBlock* block, int (*routine)());
void xscsem(ParseControlBlock* block, int (*routine)());
void xsctrak(ParseControlBlock* block, TokenAnchor* anchor);

// Counts the statements whose name begins with `keyword`; the last match goes to *node (left
// alone when none matches).
int FindStmt(std::string_view keyword, StmtNode** node);

// The i-th name (from 0) of a name list: 0, or 1 when the list ends before it (outputs untouched).
int zgetnmr(const OptionSlot* list, std::int64_t i, const char** text, int* length);
int zgetnmr(const NameListBlock* list, std::int64_t i, const char** text, int* length);

}  // namespace qrv
