/*
 * Prepares the parse of a step's statements, passes it to the supervisor's parser and reads back
 * the result. xinit must run before xsparse, which takes its trace switches from the parse area
 * made there. quorvelg makes the control block over the static grammar tables; the setters may
 * then replace its routines and anchor, and xsparse fills in those still null. FindStmt walks the
 * statement list of the current parse area, and zgetnmr picks single names out of a name list.
 */
#include "shell/parse_driver.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/grammar_tables.h"

namespace qrv {
namespace {

int tokenRoutine() { return 0; }
int semanticRoutine() { return 0; }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Terminal texts read back from the keyword table.
std::vector<std::string_view> readTerminalTexts() {
  std::vector<std::string_view> texts;
  for (int i = 0; i < kTerminalCount; ++i) {
    // Each table entry is a length byte followed by that many characters, so the views point into
    // the table itself and need no copy.
    const unsigned char* entry = tables::symtbl + tables::symndx[i];
    texts.emplace_back(reinterpret_cast<const char*>(entry + 1), *entry);
  }
  return texts;
}

}  // namespace

std::span<const std::string_view> terminalTexts() {
  static const std::vector<std::string_view> texts = readTerminalTexts();
  return texts;
}

int terminalCode(std::string_view text) {
  const auto texts = terminalTexts();
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<int>(i + 1);
  return 0;
}

ParseControlBlock* quorvelg() {
  auto* block = static_cast<ParseControlBlock*>(vmalcp_handler(taskPool(), sizeof(ParseControlBlock), 0x2004));
  if (block == nullptr) xexit(1016);
  *block = ParseControlBlock{};
  block->parseListEntries = tables::counts.prslst;
  block->insertionEntries = tables::counts.instbl;
  block->prdlst = tables::prdlst;
  block->prdndx = tables::prdndx;
  block->lhstbl = tables::lhstbl;
  block->prslst = tables::prslst;
  block->prsndx = tables::prsndx;
  block->actmap = tables::actmap;
  block->argndx = tables::argndx;
  block->argtbl = tables::argtbl;
  block->symtbl = tables::symtbl;
  block->symndx = tables::symndx;
  block->symmap = tables::symmap;
  block->delcost = tables::delcost;
  block->inscost = tables::inscost;
  block->insndx = tables::insndx;
  block->instbl = tables::instbl;
  if (wztxdotr() != 0) xsfixsym(kTokenClassTerminals, kTerminalCount, kKeywordTableBytes, &block);
  return block;
}

void xinit() {
  auto* area = poolRecord<ParseArea>(taskPool(), 0x3006);
  *area = ParseArea{};
  setCurrentParseArea(area);

  xpopen();
  area->printLineSize = xpprnl(0);
  area->logLineSize = xplogl(0);
  area->messageLineSize = xpmsgl(0);
  // One byte more than the line width, with a width below 1 taken as 1: 132 gives 133 bytes, 0
  // gives 2.
  const std::size_t lineBytes = static_cast<std::size_t>(std::max(area->printLineSize, 1)) + 1;
  area->printLine = poolArray<char>(taskPool(), lineBytes, 0x3006);
  xpoutl(std::span<char>(area->printLine, lineBytes));
  xpselec(0, -2);

  std::string debug = xoptcgt("DEBUG");
  if (std::all_of(debug.begin(), debug.end(), [](char c) { return c == ' '; })) return;
  for (auto& c : debug) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  area->traceSyntax = contains(debug, "SYN") ? 1 : 0;
  area->traceSemantics = contains(debug, "SEM") ? 1 : 0;
}

int xsparse(ParseControlBlock* block, ParseOptionBlock* options) {
  ParseArea* area = currentParseArea();
  // A routine stored earlier by xsctok is kept; the default, which just returns 0, is converted
  // only when the field is null.
  if (block->tokenRoutine == nullptr && vir2g(&tokenRoutine, &block->tokenRoutine) != 0) {
    xpmlog(129, 54);
    xexit(1012);
  }
  if (block->semanticRoutine == nullptr && vir2g(&semanticRoutine, &block->semanticRoutine) != 0) {
    xpmlog(129, 54);
    xexit(1012);
  }
  if (block->anchor == nullptr) block->anchor = xtanch();
  // Syntax tracing adds 2 and semantic tracing 1, so both together give mode 3.
  int mode = (area->traceSyntax ? 2 : 0) + (area->traceSemantics ? 1 : 0);
  return xsproc(block, area, mode, options, nullptr, nullptr);
}

void xsctok(ParseControlBlock* block, int (*routine)()) {
  if (vir2g(routine, &block->tokenRoutine) != 0) {
    xpmlog(129, 54);
    xexit(1012);
  }
}

void xscsem(ParseControlBlock* block, int (*routine)()) {
  if (vir2g(routine, &block->semanticRoutine) != 0) {
    xpmlog(129, 54);
    xexit(1012);
  }
}

void xsctrak(ParseControlBlock* block, TokenAnchor* anchor) { block->anchor = anchor; }

int FindStmt(std::string_view keyword, StmtNode** node) {
  ParseArea* area = currentParseArea();
  int count = 0;
  // Only the keyword's own letters are compared, so it matches as a prefix; the cap keeps memcmp
  // inside the name field, and an empty keyword matches every statement.
  std::size_t n = std::min(keyword.size(), sizeof(StmtNode::stmtName));
  for (StmtNode* s = area ? area->firstStmt : nullptr; s; s = s->next) {
    if (std::memcmp(s->stmtName, keyword.data(), n) != 0) continue;
    ++count;
    if (node) *node = s;
  }
  return count;
}

int zgetnmr(const NameListBlock* list, std::int64_t i, const char** text, int* length) {
  const NameListBlock* b = list;
  std::int64_t first = 0;
  // Skips whole blocks by their last index: with last indexes 2 and 5, name 4 lies in the second
  // block, where first becomes 3, so the walk below steps over one name.
  while (b && i > b->lastIndex) {
    first = b->lastIndex + 1;
    b = b->next;
  }
  if (!b || i < first) return 1;
  const unsigned char* p = b->names;
  for (std::int64_t k = first; k < i; ++k) p += 1 + *p;
  if (text) *text = reinterpret_cast<const char*>(p + 1);
  if (length) *length = *p;
  return 0;
}

int zgetnmr(const OptionSlot* list, std::int64_t i, const char** text, int* length) {
  // The item type is checked before the cast, because items is read as a name list only for that
  // type.
  if (!list || !list->present || list->itemType != kItemNameList) return 1;
  return zgetnmr(static_cast<const NameListBlock*>(list->items), i, text, length);
}

}  // namespace qrv
