// Small pieces the result tables share: message lengths, text cells in the context's scratch
// buffer or a pool, integer template dynamics and the row and column calls of the output service.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/context.h"
#include "shell/table_output.h"

namespace qrv {

class MemPool;

namespace tables {

inline constexpr int kCatalog = 856;

// Length of a catalog-856 message text; a failed read ends the step with its status.
std::int32_t messageLength(int number);

// An integer template dynamic of the table being defined.
void setIntegerDynamic(TableContext* tc, const char* name, std::int32_t value);
void endColumns(TableContext* tc);
void emitRow(TableContext* tc);

// Character cells of a table: the context's scratch buffer when it holds them all (and may be
// used), otherwise a block of `pool` that is returned when the cells go.
class Cells {
 public:
  Cells(QrvContext* ctx, std::int64_t size, MemPool* pool, bool mayUseScratch = true);
  ~Cells();
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;
  char* at(std::int64_t offset) { return data_ + offset; }

 private:
  std::int64_t size_;
  char* data_ = nullptr;
  MemPool* pool_ = nullptr;
};

// The group's pool, or the step pool before a group exists.
MemPool* groupPool(const QrvContext* ctx);

void blank(char* cell, std::int32_t width);
void putMessage(char* cell, std::int32_t width, int number);
void putText(char* cell, std::int32_t width, std::string_view text);
// The number right-aligned in `width`, the way subjects and groups of continuous effects show.
void putNumber(char* cell, std::int32_t width, std::int64_t number);
// The text without its trailing blanks.
std::string_view trimRight(const char* text, std::int32_t width);

// A table of message texts (column "Descr") and one value each (column "Value").
template <class Value>
struct DescrValueTable {
  std::vector<std::pair<int, Value>> rows;
  void add(int message, Value v) { rows.push_back({message, v}); }

  void print(QrvContext* ctx, const char* name, int label, const char* templateName) {
    std::int32_t width = 0;
    for (const auto& r : rows) width = std::max(width, messageLength(r.first));
    Cells cells(ctx, width, groupPool(ctx));
    char* descr = cells.at(0);
    Value value{};
    TableContext* tc = ctx->tables;
    QrvSetUpTable(tc, name, nullptr, -label, 0);
    QrvAddColumnS(tc, "Descr", descr, width, 181);
    if constexpr (std::is_same_v<Value, double>)
      QrvAddColumnD(tc, "Value", &value, 182);
    else
      QrvAddColumnL(tc, "Value", &value, 182);
    endColumns(tc);
    QrvOutputTable(tc, templateName);
    for (const auto& r : rows) {
      putMessage(descr, width, r.first);
      value = r.second;
      emitRow(tc);
    }
    QrvCloseTable(tc);
  }
};

}  // namespace tables
}  // namespace qrv
