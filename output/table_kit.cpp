/*
 * Wraps the message catalogue and the table object for the table writers, and fills fixed-width,
 * blank-padded cells. A writer binds its columns, calls endColumns, then alternates between
 * changing the bound cells and calling emitRow. A negative status from the table calls goes to
 * xexit, so callers get no status to check.
 */
#include "output/table_kit.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/table_output.h"

namespace qrv::tables {

// The text is read only for its length; a negative length counts as 0.
std::int32_t messageLength(int number) {
  std::string text;
  int length = 0;
  const StatusCode status = wkread(kCatalog, number, text, length);
  if (static_cast<std::int32_t>(status) < 0) {
    xprrlog(0, status);
    xexit(static_cast<std::int32_t>(status));
  }
  return std::max(length, 0);
}

void setIntegerDynamic(TableContext* tc, const char* name, std::int32_t value) {
  MethodArg args[] = {argText(kKeyDynamicName, ydltxt(name, -1)), argInt(kKeyDynamicValue, value)};
  const std::int32_t status = wobmth(tc->table, nullptr, kYdlSetDynamics, 2, args);
  if (status < 0) xexit(status);
}

void endColumns(TableContext* tc) {
  const std::int32_t status = wobmth(tc->table, nullptr, kYdlEndColumns, 0, nullptr);
  if (status < 0) xexit(status);
}

void emitRow(TableContext* tc) {
  const std::int32_t status = wobmth(tc->table, nullptr, kYdlEmitRow, 0, nullptr);
  if (status < 0) xexit(status);
}

// A borrowed scratch buffer has one user at a time: two live Cells that both took it would
// overwrite each other.
Cells::Cells(QrvContext* ctx, std::int64_t size, MemPool* pool, bool mayUseScratch)
    : size_(std::max<std::int64_t>(size, 1)) {
  if (mayUseScratch && ctx->textBuffer && ctx->textLength >= size_) {
    data_ = ctx->textBuffer;
  } else {
    pool_ = pool;
    data_ = poolArray<char>(pool, static_cast<std::size_t>(size_), 0x3006);
    if (!data_) xexit(1016);
  }
}

Cells::~Cells() {
  // The pool is set only for an allocated block, so the borrowed text buffer is not freed.
  if (pool_) vmfree_handler(pool_, data_, size_, 0);
}

MemPool* groupPool(const QrvContext* ctx) { return ctx->byPool ? ctx->byPool : stepPool(); }

void blank(char* cell, std::int32_t width) { std::memset(cell, ' ', static_cast<std::size_t>(std::max(width, 0))); }

void putMessage(char* cell, std::int32_t width, int number) {
  // Blanking first clears what a longer text of the previous row left behind.
  blank(cell, width);
  xpmstr(std::span<char>(cell, static_cast<std::size_t>(std::max(width, 0))), kCatalog, number);
}

void putText(char* cell, std::int32_t width, std::string_view text) {
  blank(cell, width);
  if (!text.empty())
    std::memcpy(cell, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::max(width, 0))));
}

void putNumber(char* cell, std::int32_t width, std::int64_t number) {
  blank(cell, width);
  const std::string text = std::to_string(number);
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::max(width, 0)));
  // Right-aligned: 42 in a width of 5 is three blanks and then the digits.
  std::memcpy(cell + (width - static_cast<std::int32_t>(n)), text.data(), n);
}

std::string_view trimRight(const char* text, std::int32_t width) {
  std::string_view s(text, static_cast<std::size_t>(std::max(width, 0)));
  const auto end = s.find_last_not_of(' ');
  // The view points into the caller's text, and an all-blank cell gives an empty one.
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace qrv::tables
