// Small pieces the result tables share: message lengths, text cells in the context's scratch
// buffer or a pool, integer template dynamics and the row and column calls of the output service.
#pragma once

#include <cstdint>
#include <string_view>

namespace qrv {

struct QrvContext;
struct TableContext;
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
// The text without its trailing blanks.
std::string_view trimRight(const char* text, std::int32_t width);

}  // namespace tables
}  // namespace qrv
