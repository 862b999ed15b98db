#include "host/data/csv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "host/host_internal.h"
#include "runtime/missing_value.h"

namespace qrv::csv {

namespace {

constexpr std::int64_t kMaxWidth = 32767;
constexpr std::size_t kWriteBlock = 1 << 20;

// Offset of the first byte that is not valid UTF-8 among the characters that start in
// [i, end) of the n bytes at s, or npos; `i` starts a character.
std::size_t firstInvalidUtf8(const unsigned char* s, std::size_t i, std::size_t end, std::size_t n) {
  while (i < end) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Line ends in [b, e): LF, CR LF and a lone CR each end one line.
std::int64_t countLineEnds(const char* b, const char* e) {
  std::int64_t n = 0;
  for (const char* p = b; p < e; ++p) {
    if (*p == '\n') ++n;
    else if (*p == '\r' && (p + 1 == e || p[1] != '\n')) ++n;
  }
  return n;
}

// The next `c` in [p, e), or null.
const char* findChar(const char* p, const char* e, char c) {
  return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(e - p)));
}

// Occurrences of `c` in [b, e).
std::size_t countChar(const char* b, const char* e, char c) {
  std::size_t n = 0;
  for (const char* p = b; (p = findChar(p, e, c)) != nullptr; ++p) ++n;
  return n;
}

// The most rows the text of a block can hold, so that the columns take memory by the rows found,
// not by the lines. With one column a blank line is a row: every line end counts. With more, a
// row is never empty and holds a comma for each further column, so each row but the block's last
// (which may run past it when the split missed) ends at a line end that follows something else,
// and spans commas of its own: blank lines and line ends inside quoted fields make no room.
std::size_t rowBound(std::string_view text, std::size_t ncols) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
  auto counts = [&](const char* at) { return ncols <= 1 || (at > b && !lineEnd(at[-1])); };
  std::size_t ends = 0;
  for (const char* p = b; (p = findChar(p, e, '\n')) != nullptr; ++p)
    if (counts(p > b && p[-1] == '\r' ? p - 1 : p)) ++ends;  // CR LF is one line end
  for (const char* p = b; (p = findChar(p, e, '\r')) != nullptr; ++p)
    if ((p + 1 == e || p[1] != '\n') && counts(p)) ++ends;
  // A row takes a byte a column at least; more line ends than that come from quoted fields (or a
  // file that fails), where the commas bound the rows more closely.
  if (ncols > 1 && ends > text.size() / ncols) ends = std::min(ends, countChar(b, e, ',') / (ncols - 1));
  return ends + 1;
}

std::int64_t lineOf(std::string_view text, std::size_t offset) {
  return 1 + countLineEnds(text.data(), text.data() + offset);
}

// kNotAvailable: NA or NaN, the missing value of other programs; kInfinite: inf, Infinity and
// their signed forms, which no statistic can use.
enum class NumberKind { kNumber, kMissing, kNotAvailable, kText, kOutOfRange, kInfinite };

bool isNotAvailable(const char* b, std::size_t n) {
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (n == 2) return lower(b[0]) == 'n' && lower(b[1]) == 'a';
  return n == 3 && lower(b[0]) == 'n' && lower(b[1]) == 'a' && lower(b[2]) == 'n';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Classifies a field's text (blanks around it do not count).
NumberKind parseNumber(const char* b, const char* e, double& value) {
  while (b < e && isBlank(*b)) ++b;
  while (e > b && isBlank(e[-1])) --e;
  std::size_t n = static_cast<std::size_t>(e - b);
  if (n == 0 || (n == 1 && *b == '.')) {
    value = missingValue();
    return NumberKind::kMissing;
  }
  if (n == 2 && b[0] == '.') {
    char c = b[1];
    if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      value = specialMissing(c);
      return NumberKind::kMissing;
    }
    if (c < '0' || c > '9') return NumberKind::kText;
  }
  if (isNotAvailable(b, n)) {
    value = missingValue();
    return NumberKind::kNotAvailable;
  }
  // One sign at most: from_chars reads the minus, the plus is ours to skip.
  const char* p = b;
  const char* q = b;
  if (*p == '+') q = ++p;
  else if (*p == '-') ++q;
  if (q == e) return NumberKind::kText;
  char c = *q;
  // from_chars also reads "nan": a NaN is never data.
  if (!((c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I')) return NumberKind::kText;
  double v;
  auto r = std::from_chars(p, e, v, std::chars_format::general);
  if (r.ptr != e) return NumberKind::kText;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double reads as the nearest one (0); too large is no value at all.
    std::string copy(p, e);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumberKind::kOutOfRange;
  } else if (r.ec != std::errc() || std::isnan(v)) {
    return NumberKind::kText;
  } else if (std::isinf(v)) {
    return NumberKind::kInfinite;
  }
  value = v;
  return NumberKind::kNumber;
}

// One field of a line. `text` is the field's bytes as they stand in the file (between the quotes
// for a quoted field, with doubled quotes still doubled).
struct Field {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool quoted = false;
  std::int64_t escapes = 0;  // doubled quotes inside a quoted field
  std::int64_t length() const { return (end - begin) - escapes; }
};

enum class FieldEnd { kComma, kLine, kFile, kError };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : start_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ >= end_; }
  std::int64_t line() const { return line_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - start_); }
  void seek(std::size_t offset, std::int64_t line) {
    p_ = start_ + offset;
    line_ = line;
  }
  const std::string& error() const { return error_; }

  // True when the current line is empty (and consumes it).
  bool skipEmptyLine() {
    if (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) {
      endOfLine();
      return true;
    }
    return false;
  }

  // A field that is a plain number (a digit first, or a minus and a digit, up to the field's
  // end) read in the one pass that finds its end; false, having read nothing, for any other.
  bool nextPlainNumber(Field& f, FieldEnd& end, double& value) {
    const char* q = p_ < end_ && *p_ == '-' ? p_ + 1 : p_;
    if (q >= end_ || *q < '0' || *q > '9') return false;
    const auto r = std::from_chars(p_, end_, value, std::chars_format::general);
    if (r.ec != std::errc() || (r.ptr < end_ && *r.ptr != ',' && *r.ptr != '\n' && *r.ptr != '\r')) return false;
    f = Field{};
    f.begin = p_;
    f.end = p_ = r.ptr;
    if (p_ == end_) {
      end = FieldEnd::kFile;
    } else if (*p_ == ',') {
      ++p_;
      end = FieldEnd::kComma;
    } else {
      endOfLine();
      end = FieldEnd::kLine;
    }
    return true;
  }

  FieldEnd next(Field& f) {
    f = Field{};
    if (p_ < end_ && *p_ == '"') {
      std::int64_t startLine = line_;
      const char* s = ++p_;
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
        if (q == nullptr) {
          line_ = startLine;
          error_ = "a quoted field is not closed";
          return FieldEnd::kError;
        }
        line_ += countLineEnds(p_, q);
        if (q + 1 < end_ && q[1] == '"') {
          ++f.escapes;
          p_ = q + 2;
          continue;
        }
        f.begin = s;
        f.end = q;
        f.quoted = true;
        p_ = q + 1;
        break;
      }
      if (p_ >= end_) return FieldEnd::kFile;
      if (*p_ == ',') {
        ++p_;
        return FieldEnd::kComma;
      }
      if (*p_ == '\n' || *p_ == '\r') {
        endOfLine();
        return FieldEnd::kLine;
      }
      error_ = "unexpected text after a closing quote";
      return FieldEnd::kError;
    }
    f.begin = p_;
    while (p_ < end_) {
      char c = *p_;
      if (c == ',') {
        f.end = p_++;
        return FieldEnd::kComma;
      }
      if (c == '\n' || c == '\r') {
        f.end = p_;
        endOfLine();
        return FieldEnd::kLine;
      }
      ++p_;
    }
    f.end = p_;
    return FieldEnd::kFile;
  }

 private:
  void endOfLine() {
    if (*p_ == '\r') {
      ++p_;
      if (p_ < end_ && *p_ == '\n') ++p_;
    } else {
      ++p_;
    }
    ++line_;
  }

  const char* start_;
  const char* p_;
  const char* end_;
  std::int64_t line_ = 1;
  std::string error_;
};

// An unquoted field whose text, blanks around it aside, is "." or R's NA holds the missing value,
// in a character column as in a numeric one: its length as a character value is 0. Quoted, it is
// the text, as the writer quotes it. Only NA in capitals: "Na" and "na" are text (sodium, a name).
enum class TextMissing { kNo, kDot, kNotAvailable };

TextMissing textMissing(const Field& f) {
  if (f.quoted) return TextMissing::kNo;
  const char* b = f.begin;
  const char* e = f.end;
  while (b < e && isBlank(*b)) ++b;
  while (e > b && isBlank(e[-1])) --e;
  if (e - b == 1 && *b == '.') return TextMissing::kDot;
  if (e - b == 2 && b[0] == 'N' && b[1] == 'A') return TextMissing::kNotAvailable;
  return TextMissing::kNo;
}

std::int64_t valueLength(const Field& f) { return textMissing(f) == TextMissing::kNo ? f.length() : 0; }

// Copies a field's text, undoubling quotes.
void copyField(const Field& f, char* out) {
  if (f.escapes == 0) {
    std::memcpy(out, f.begin, static_cast<std::size_t>(f.end - f.begin));
    return;
  }
  for (const char* p = f.begin; p < f.end; ++p) {
    *out++ = *p;
    if (*p == '"') ++p;  // the second quote of a pair
  }
}

std::string fieldText(const Field& f) {
  std::string s(static_cast<std::size_t>(f.length()), ' ');
  copyField(f, s.data());
  return s;
}

// Records where (0: nowhere in particular) and why the file is refused; false, for the caller's return.
bool refuse(Error& error, std::int64_t line, std::string reason) {
  error.line = line;
  error.reason = std::move(reason);
  return false;
}

// The line and the column (index; the header is line 1) of the field that holds `offset`.
std::pair<std::int64_t, std::size_t> locateField(std::string_view text, std::size_t offset) {
  Scanner sc(text);
  std::size_t column = 0;
  Field f;
  while (!sc.atEnd()) {
    const std::int64_t line = sc.line();
    const FieldEnd end = sc.next(f);
    if (end == FieldEnd::kError) break;
    if (static_cast<std::size_t>(f.end - text.data()) > offset) return {line, column};
    column = end == FieldEnd::kComma ? column + 1 : 0;
  }
  return {sc.line(), column};
}

std::string notCommaSeparated(char separator) {
  return std::string("the file is not comma-separated: its header is one column that holds ") +
         (separator == ';' ? "semicolons (;)" : "tabs") + ", which separate its names";
}

std::string columnLabel(const Table& table, std::size_t column) {
  return column < table.columns.size() ? "column " + std::to_string(column + 1) + " (" + table.columns[column].name + ")"
                                       : "column " + std::to_string(column + 1);
}

// ----- rows, parsed in blocks -----

// The rows that start in [begin, end) of the text, parsed on their own. Lines are counted from 1
// at the block's first line.
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t stoppedAt = 0;  // where its last row ended: the next block's begin, when the split was right
  std::int64_t lineEnds = 0;
  std::int64_t rows = 0;
  std::vector<char> numeric;  // per column
  std::size_t slots = 0;      // rows it may hold at most (rowBound)
  std::size_t firstSlot = 0;  // where its numbers go in the columns
  std::vector<std::int64_t> maxLen;
  std::vector<std::size_t> totalLen;    // bytes of all its values
  std::vector<std::int64_t> longLine;   // first field longer than a variable can be
  std::vector<std::int64_t> rangeLine;  // first number beyond a double
  std::vector<std::int64_t> infLine;    // first infinity
  std::vector<std::int64_t> naCount;    // fields NA or NaN, read as numbers
  std::vector<std::int64_t> textNa;     // unquoted fields NA, missing in a character column
  std::vector<std::int64_t> textLine;   // first field that is not a number
  std::vector<std::string> firstText;   // and its text
  std::size_t firstRow = 0;             // its first row's index in the table
  std::vector<std::size_t> firstByte;   // where its text goes in each character column
  bool failed = false;
  Error error;
};

class RowParser {
 public:
  RowParser(std::string_view text, std::size_t ncols) : text_(text), ncols_(ncols) {}

  // Pass 1: splits the rows, parses numbers into the block's slots of `columns`, finds the widths.
  void numbers(Block& b, const std::vector<double*>& columns) const {
    Scanner sc(text_);
    sc.seek(b.begin, 1);
    b.numeric.assign(ncols_, 1);
    b.maxLen.assign(ncols_, 0);
    b.totalLen.assign(ncols_, 0);
    b.longLine.assign(ncols_, 0);
    b.rangeLine.assign(ncols_, 0);
    b.infLine.assign(ncols_, 0);
    b.naCount.assign(ncols_, 0);
    b.textNa.assign(ncols_, 0);
    b.textLine.assign(ncols_, 0);
    b.firstText.assign(ncols_, std::string());
    const char* lastBlankRun = nullptr;
    Field f;
    {
      for (;;) {
        const RowAt at = atRow(sc, b.end, lastBlankRun);
        if (at == RowAt::kBlockEnd) break;
        if (at == RowAt::kFileEnd) {
          b.stoppedAt = b.end;  // blank lines to the end of the file: the blocks after hold no row
          return;
        }
        const std::int64_t line = sc.line();
        // Never reached (rowBound): refused rather than written past the columns.
        if (static_cast<std::size_t>(b.rows) >= b.slots) return fail(b, line, "its rows cannot be counted");
        std::size_t c = 0;
        for (;;) {
          FieldEnd end;
          double v = 0;
          const std::int64_t fieldLine = sc.line();
          const bool plain = c < ncols_ && b.numeric[c] && sc.nextPlainNumber(f, end, v);
          if (!plain) end = sc.next(f);
          if (end == FieldEnd::kError) return fail(b, sc.line(), sc.error());
          if (c >= ncols_)
            return fail(b, line, "the row has more fields than the header (" + std::to_string(ncols_) + ")");
          std::int64_t length = f.length();
          if (!plain) {
            const TextMissing missing = textMissing(f);
            if (missing != TextMissing::kNo) length = 0;
            if (missing == TextMissing::kNotAvailable) ++b.textNa[c];
          }
          b.totalLen[c] += static_cast<std::size_t>(length);
          if (length > b.maxLen[c]) {
            b.maxLen[c] = length;
            if (length > kMaxWidth && b.longLine[c] == 0) b.longLine[c] = line;
          }
          if (b.numeric[c]) {
            // Quotes do not make text; a doubled quote inside does.
            const NumberKind kind = plain            ? NumberKind::kNumber
                                    : f.escapes > 0 ? NumberKind::kText
                                                    : parseNumber(f.begin, f.end, v);
            if (kind == NumberKind::kText) {
              b.numeric[c] = 0;
              b.textLine[c] = fieldLine;
              b.firstText[c] = fieldText(f);
            } else {
              if (kind == NumberKind::kOutOfRange && b.rangeLine[c] == 0) b.rangeLine[c] = line;
              if (kind == NumberKind::kInfinite && b.infLine[c] == 0) b.infLine[c] = line;
              if (kind == NumberKind::kNotAvailable) ++b.naCount[c];
              columns[c][b.firstSlot + static_cast<std::size_t>(b.rows)] = v;
            }
          }
          ++c;
          if (end != FieldEnd::kComma) break;
        }
        if (c != ncols_)
          return fail(b, line, "the row has " + std::to_string(c) + " fields, the header " + std::to_string(ncols_));
        ++b.rows;
      }
      b.stoppedAt = sc.offset();
      b.lineEnds = sc.line() - 1;
    }
  }

  // Pass 2: copies the values of a block that parsed into their places in the character
  // columns (null for numeric ones).
  void text(Block& b, const std::vector<TextValues*>& columns) const {
    Scanner sc(text_);
    sc.seek(b.begin, 1);
    const char* lastBlankRun = nullptr;
    std::vector<std::size_t> at = b.firstByte;
    Field f;
    for (std::size_t r = b.firstRow; r < b.firstRow + static_cast<std::size_t>(b.rows); ++r) {
      atRow(sc, b.end, lastBlankRun);
      for (std::size_t c = 0; c < ncols_; ++c) {
        sc.next(f);
        if (columns[c] == nullptr) continue;
        at[c] = columns[c]->putAt(r, at[c], static_cast<std::size_t>(valueLength(f)), [&](char* out) { copyField(f, out); });
      }
    }
  }

 private:
  enum class RowAt { kRow, kBlockEnd, kFileEnd };

  // Passes the blank lines that are not rows: all of them when there are several columns; with
  // one column, where a blank line is a missing value, those that end the file (kFileEnd).
  RowAt atRow(Scanner& sc, std::size_t limit, const char*& lastBlankRun) const {
    const char* end = text_.data() + text_.size();
    for (;;) {
      if (sc.offset() >= limit) return RowAt::kBlockEnd;
      const char* at = text_.data() + sc.offset();
      if (*at != '\n' && *at != '\r') return RowAt::kRow;
      if (ncols_ > 1) {
        sc.skipEmptyLine();
        continue;
      }
      if (at >= lastBlankRun) {
        lastBlankRun = at;
        while (lastBlankRun < end && (*lastBlankRun == '\n' || *lastBlankRun == '\r')) ++lastBlankRun;
      }
      return lastBlankRun == end ? RowAt::kFileEnd : RowAt::kRow;
    }
  }

  static void fail(Block& b, std::int64_t line, std::string reason) {
    b.failed = true;
    b.error.line = line;
    b.error.reason = std::move(reason);
  }

  std::string_view text_;
  std::size_t ncols_;
};

// Runs work(0) ... work(n - 1), on n threads (on this one where no thread can be started).
template <class Work>
void onThreads(std::size_t n, const Work& work) {
  if (n > 1) hostcore::noteThreads("CSV reader pieces", static_cast<std::int64_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back([&work, k] { work(k); });
    } catch (const std::system_error&) {
      work(k);
    }
  }
  work(0);
  for (auto& t : threads) t.join();
}

// The pieces a text of `bytes` is read and parsed in: `threads`, or (0) one for every few
// megabytes, up to eight and `maxThreads` (0: the processors).
std::size_t piecesFor(std::size_t bytes, int threads, int maxThreads) {
  if (threads > 0) return static_cast<std::size_t>(threads);
  const std::size_t most =
      maxThreads > 0 ? static_cast<std::size_t>(maxThreads) : std::max(1u, std::thread::hardware_concurrency());
  return std::min({most, std::size_t{8}, bytes / (std::size_t{4} << 20) + 1});
}

// Offsets of the first byte that is not valid UTF-8 and of the first NUL (npos: none), the text
// checked in `pieces` at once. A piece starts at the first byte that no earlier character can
// hold; the piece before it checks any stray continuation bytes.
std::pair<std::size_t, std::size_t> checkBytes(std::string_view text, std::size_t pieces) {
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::vector<std::size_t> bounds(pieces + 1, n);
  bounds[0] = 0;
  for (std::size_t k = 1; k < pieces; ++k) {
    std::size_t p = std::max(bounds[k - 1], n * k / pieces);
    while (p < n && (u[p] & 0xC0) == 0x80) ++p;
    bounds[k] = p;
  }
  std::vector<std::size_t> bad(pieces), nul(pieces);
  onThreads(pieces, [&](std::size_t k) {
    bad[k] = firstInvalidUtf8(u, bounds[k], bounds[k + 1], n);
    const void* z = std::memchr(u + bounds[k], 0, bounds[k + 1] - bounds[k]);
    nul[k] = z == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const unsigned char*>(z) - u);
  });
  return {*std::min_element(bad.begin(), bad.end()), *std::min_element(nul.begin(), nul.end())};
}

// Where `blocks` blocks of rows start: after a line end near each even share of the text that
// the count of quotes before it puts outside a quoted field. A guess where quotes stand inside
// unquoted fields; the blocks then do not meet and the text is parsed again as one block.
std::vector<std::size_t> blockStarts(std::string_view text, std::size_t dataBegin, std::size_t blocks) {
  const std::size_t size = text.size();
  std::vector<std::size_t> split(blocks + 1);
  for (std::size_t k = 0; k <= blocks; ++k) split[k] = dataBegin + (size - dataBegin) * k / blocks;
  std::vector<std::size_t> quotes(blocks, 0);
  onThreads(blocks, [&](std::size_t k) {
    quotes[k] = countChar(text.data() + split[k], text.data() + split[k + 1], '"');
  });
  std::vector<std::size_t> starts(blocks + 1, size);
  starts[0] = dataBegin;
  std::size_t before = 0;
  for (std::size_t k = 1; k < blocks; ++k) {
    before += quotes[k - 1];
    bool quoted = before % 2 == 1;
    std::size_t p = split[k];
    for (; p < size; ++p) {
      const char c = text[p];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '\n' || c == '\r')) {
        ++p;
        if (c == '\r' && p < size && text[p] == '\n') ++p;
        break;
      }
    }
    starts[k] = std::max(std::min(p, size), starts[k - 1]);
  }
  return starts;
}

// A number written with a decimal comma: digits (in groups of three after points, "1.234,5"), a
// comma and digits, with a sign.
bool decimalCommaNumber(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  const std::size_t comma = v.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == v.size()) return false;
  const std::string_view whole = v.substr(0, comma), fraction = v.substr(comma + 1);
  const auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(fraction)) return false;
  if (digits(whole)) return true;
  // Thousands: 1 to 3 digits, then groups of a point and three digits.
  const std::size_t first = whole.find('.');
  if (first == 0 || first > 3 || !digits(whole.substr(0, first))) return false;
  for (std::size_t at = first; at < whole.size(); at += 4)
    if (whole[at] != '.' || at + 4 > whole.size() || !digits(whole.substr(at + 1, 3))) return false;
  return true;
}

// Keeps what made a character column character only where its values are numbers but for a few:
// fewer texts than numbers, and at most ten or one in ten; or where every text is a number
// written with a decimal comma. A text column is given up on as soon as it is neither.
void countNumbers(Column& col) {
  MostlyNumbers& m = col.mostlyNumbers;
  const std::int64_t rows = col.text.size();
  const std::int64_t few = std::max<std::int64_t>(10, rows / 10);
  bool commas = true;
  for (std::int64_t r = 0; r < rows && (m.texts <= few || commas); ++r) {
    const std::string_view v = col.text.value(r);
    double ignored;
    switch (parseNumber(v.data(), v.data() + v.size(), ignored)) {
      case NumberKind::kMissing:
      case NumberKind::kNotAvailable: break;
      case NumberKind::kText:
        ++m.texts;
        commas = commas && decimalCommaNumber(v);
        break;
      default: ++m.numbers;
    }
  }
  if (m.texts < m.numbers && m.texts <= std::max<std::int64_t>(10, m.numbers / 10)) return;
  if (commas && m.texts > 0) {
    m.decimalComma = true;
    return;
  }
  m = {};
}

// Refuses a table that would take more than `limit` bytes (none when 0).
bool overLimit(double need, std::size_t ncols, double limit, Table& table, Error& error) {
  if (limit <= 0 || need <= limit) return false;
  table = Table{};
  error = Error{};
  error.memoryNeed = need;
  error.columns = static_cast<std::int64_t>(ncols);
  return true;
}

// The fields of the header line: the commas outside quotes, and one.
std::size_t headerFields(std::string_view text) {
  std::size_t fields = 1;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == ',') ++fields;
    else if (!quoted && (c == '\n' || c == '\r')) break;
  }
  return fields;
}

// Parses the rows from `dataBegin` (on line `firstLine`) in `blockCount` blocks.
bool parseRows(std::string_view text, std::size_t dataBegin, std::int64_t firstLine, Table& table, Error& error,
               std::size_t blockCount, double memoryLimit) {
  const std::size_t ncols = table.columns.size();
  const RowParser parser(text, ncols);
  std::vector<Block> blocks(blockCount);
  const std::vector<std::size_t> starts = blockStarts(text, dataBegin, blockCount);
  for (std::size_t k = 0; k < blockCount; ++k) {
    blocks[k].begin = starts[k];
    blocks[k].end = starts[k + 1];
  }
  auto outOfMemory = [&](std::size_t column) {
    std::string what = columnLabel(table, column);
    table = Table{};
    return refuse(error, 0, "there is not enough memory to hold " + what);
  };
  // The columns are made once, at the most rows the blocks can hold, and each block writes its
  // own slots, in parallel, without copies.
  onThreads(blockCount, [&](std::size_t k) {
    blocks[k].slots = rowBound(text.substr(blocks[k].begin, blocks[k].end - blocks[k].begin), ncols);
  });
  std::size_t slots = 0;
  for (Block& b : blocks) {
    b.firstSlot = slots;
    slots += b.slots;
  }
  const double need = static_cast<double>(text.size()) + kBytesPerColumn * static_cast<double>(ncols) +
                     8.0 * static_cast<double>(slots) * static_cast<double>(ncols);
  if (overLimit(need, ncols, memoryLimit, table, error)) return false;
  std::vector<double*> columns(ncols);
  const std::shared_ptr<Arena> arena = arenaFor(slots * ncols * sizeof(double));
  try {
    for (std::size_t c = 0; c < ncols; ++c) {
      Numbers& numbers = table.columns[c].numbers;
      numbers = Numbers(UninitializedAllocator<double>(arena));
      numbers.resize(slots);
      columns[c] = numbers.data();
    }
  } catch (const std::bad_alloc&) {
    std::size_t c = 0;
    while (c < ncols && table.columns[c].numbers.capacity() >= slots) ++c;
    return outOfMemory(c);
  }
  onThreads(blockCount, [&](std::size_t k) { parser.numbers(blocks[k], columns); });
  // Errors in file order; a later block counts only when the blocks before it met it.
  std::vector<std::int64_t> lineBase(blockCount, firstLine);
  for (std::size_t k = 0; k < blockCount; ++k) {
    const Block& b = blocks[k];
    if (b.failed) return refuse(error, lineBase[k] + b.error.line - 1, b.error.reason);
    if (k + 1 < blockCount) {
      if (b.stoppedAt != blocks[k + 1].begin) {
        for (Column& col : table.columns) Numbers().swap(col.numbers);
        return parseRows(text, dataBegin, firstLine, table, error, 1, memoryLimit);
      }
      lineBase[k + 1] = lineBase[k] + b.lineEnds;
    }
  }
  // Columns: numeric when numeric in every block.
  std::vector<TextValues*> textColumns(ncols, nullptr);
  bool anyText = false;
  std::int64_t rows = 0;
  for (Block& b : blocks) {
    b.firstRow = static_cast<std::size_t>(rows);
    rows += b.rows;
  }
  table.rows = rows;
  for (std::size_t c = 0; c < ncols; ++c) {
    Column& col = table.columns[c];
    std::int64_t maxLen = 0, longLine = 0, rangeLine = 0, infLine = 0, notAvailable = 0, textNa = 0;
    for (std::size_t k = 0; k < blockCount; ++k) {
      const Block& b = blocks[k];
      col.numeric = col.numeric && b.numeric[c];
      maxLen = std::max(maxLen, b.maxLen[c]);
      if (longLine == 0 && b.longLine[c] != 0) longLine = lineBase[k] + b.longLine[c] - 1;
      if (rangeLine == 0 && b.rangeLine[c] != 0) rangeLine = lineBase[k] + b.rangeLine[c] - 1;
      if (infLine == 0 && b.infLine[c] != 0) infLine = lineBase[k] + b.infLine[c] - 1;
      if (col.mostlyNumbers.line == 0 && b.textLine[c] != 0) {
        col.mostlyNumbers.line = lineBase[k] + b.textLine[c] - 1;
        col.mostlyNumbers.first = b.firstText[c];
      }
      notAvailable += b.naCount[c];
      textNa += b.textNa[c];
    }
    if (col.numeric) {
      // The first offending line of the column, whichever kind it is.
      if (rangeLine != 0 && (infLine == 0 || rangeLine < infLine))
        return refuse(error, rangeLine, columnLabel(table, c) + " holds a number beyond the range of a double");
      if (infLine != 0)
        return refuse(error, infLine, columnLabel(table, c) + " holds an infinite value, which is not a number");
      table.notAvailable += notAvailable;
      col.width = 8;
    } else {
      if (longLine != 0) {
        return refuse(error, longLine,
                      "a value of " + columnLabel(table, c) + " is longer than " + std::to_string(kMaxWidth) + " bytes");
      }
      col.width = static_cast<std::int32_t>(std::max<std::int64_t>(maxLen, 1));
      table.notAvailable += textNa;
      anyText = true;
      Numbers().swap(col.numbers);  // before the text takes its place
      textColumns[c] = &col.text;
    }
  }
  // Each block's text values go straight to their place in the column.
  for (Block& b : blocks) b.firstByte.assign(ncols, 0);
  for (std::size_t c = 0; c < ncols; ++c) {
    if (textColumns[c] == nullptr) continue;
    std::size_t bytes = 0;
    for (Block& b : blocks) {
      b.firstByte[c] = bytes;
      bytes += b.totalLen[c];
    }
    try {
      textColumns[c]->allocate(static_cast<std::size_t>(rows), bytes);
    } catch (const std::bad_alloc&) {
      return outOfMemory(c);
    }
  }
  if (anyText) onThreads(blockCount, [&](std::size_t k) { parser.text(blocks[k], textColumns); });
  for (std::size_t c = 0; c < ncols; ++c)
    if (textColumns[c] != nullptr) countNumbers(table.columns[c]);
  // The blocks' numbers close up where blank lines left slots unused.
  for (Column& col : table.columns) {
    if (!col.numeric) continue;
    std::size_t row = 0;
    for (const Block& b : blocks) {
      const auto n = static_cast<std::size_t>(b.rows);
      double* column = col.numbers.data();
      if (row != b.firstSlot && n > 0) std::memmove(column + row, column + b.firstSlot, n * sizeof(double));
      row += n;
    }
    col.numbers.resize(row);
  }
  return true;
}

}  // namespace

Arena::Arena(std::size_t bytes) : size_(largeBlockBytes(bytes)) {
  base_ = static_cast<char*>(::operator new(size_, std::align_val_t{kLargePage}));
  ::madvise(base_, size_, MADV_HUGEPAGE);  // advice only: the block is usable without it
}

Arena::~Arena() { ::operator delete(base_, std::align_val_t{kLargePage}); }

void* Arena::take(std::size_t bytes) {
  const std::size_t at = (used_ + 63) & ~std::size_t{63};
  if (at > size_ || bytes > size_ - at) return nullptr;
  used_ = at + bytes;
  return base_ + at;
}

void Arena::release(void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::shared_ptr<Arena> arenaFor(std::size_t bytes) {
  // Half a large page at least, so that rounding up to whole ones wastes at most half the block.
  if (bytes < kLargePage / 2) return nullptr;
  try {
    return std::make_shared<Arena>(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the arrays then come one by one
  }
}

void TextValues::append(std::string_view value) {
  appendWith(value.size(), [&](char* out) { std::memcpy(out, value.data(), value.size()); });
}

void TextValues::copyPadded(std::int64_t row, char* out, std::size_t n) const {
  const std::string_view v = value(row);
  const std::size_t k = std::min(n, v.size());
  std::memcpy(out, v.data(), k);
  std::memset(out + k, ' ', n - k);
}

int comparePadded(std::string_view a, std::string_view b) {
  const std::size_t k = std::min(a.size(), b.size());
  const int c = std::memcmp(a.data(), b.data(), k);
  if (c != 0) return c < 0 ? -1 : 1;
  // The longer value against blanks.
  const std::string_view rest = a.size() > k ? a.substr(k) : b.substr(k);
  const int sign = a.size() > k ? 1 : -1;
  for (char ch : rest) {
    if (ch != ' ') return static_cast<unsigned char>(ch) < static_cast<unsigned char>(' ') ? -sign : sign;
  }
  return 0;
}

bool parse(std::string_view text, Table& table, Error& error, int threads, int maxThreads, double memoryLimit) {
  table = Table{};
  error = Error{};
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  const std::size_t blocks = piecesFor(text.size(), threads, maxThreads);
  const auto [bad, nul] = checkBytes(text, blocks);
  if (bad != std::string_view::npos) return refuse(error, lineOf(text, bad), "the file is not valid UTF-8");
  Scanner sc(text);
  if (sc.atEnd() || sc.skipEmptyLine()) return refuse(error, 1, "the header row is missing");
  // Header: a million columns take a gigabyte before any row is read.
  if (const std::size_t fields = headerFields(text.substr(sc.offset()));
      overLimit(static_cast<double>(text.size()) + kBytesPerColumn * static_cast<double>(fields), fields, memoryLimit,
                table, error))
    return false;
  Field f;
  for (;;) {
    FieldEnd end = sc.next(f);
    if (end == FieldEnd::kError) {
      // A quoted header name followed by another separator: "a";"b".
      if (sc.offset() < text.size() && (text[sc.offset()] == ';' || text[sc.offset()] == '\t'))
        return refuse(error, 1, notCommaSeparated(text[sc.offset()]));
      return refuse(error, sc.line(), sc.error());
    }
    Column col;
    std::string name = fieldText(f);
    std::size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    col.name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    table.columns.push_back(std::move(col));
    if (end != FieldEnd::kComma) break;
  }
  if (table.columns.size() == 1) {
    for (const char c : {';', '\t'})
      if (table.columns[0].name.find(c) != std::string::npos)
        return refuse(error, 1, notCommaSeparated(c));
  }
  // A NUL byte cannot be written back: refused where it stands.
  if (nul != std::string_view::npos) {
    const auto [line, column] = locateField(text, nul);
    return refuse(error, line,
                  line == 1 ? "the header of column " + std::to_string(column + 1) + " holds a NUL byte"
                            : columnLabel(table, column) + " holds a NUL byte");
  }
  return parseRows(text, sc.offset(), sc.line(), table, error, blocks, memoryLimit);
}

namespace {

FileStamp stampFrom(const struct stat& st) {
  FileStamp s;
  s.valid = S_ISREG(st.st_mode);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified[0] = st.st_mtim.tv_sec;
  s.modified[1] = st.st_mtim.tv_nsec;
  s.changed[0] = st.st_ctim.tv_sec;
  s.changed[1] = st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stampFrom(st);
}

bool read(const std::string& path, Table& table, Error& error, int threads, FileStamp* stamp, int maxThreads,
          double memoryLimit) {
  error = Error{};
  if (stamp) *stamp = FileStamp{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(error, 0, std::string("the file cannot be opened: ") + std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return refuse(error, 0, std::string("the file cannot be read: ") + std::strerror(errno));
  if (S_ISDIR(before.st_mode)) return refuse(error, 0, "it is a directory");
  // Read, not mapped: a file that shrinks while it is read must not end the process with a signal.
  const bool regular = S_ISREG(before.st_mode);
  std::size_t capacity = regular ? static_cast<std::size_t>(before.st_size) + 1 : std::size_t{8} << 20;
  if (overLimit(static_cast<double>(capacity), 0, memoryLimit, table, error)) return false;
  std::vector<char, UninitializedAllocator<char>> buffer{UninitializedAllocator<char>(arenaFor(capacity))};
  std::size_t have = 0;
  try {
    buffer.resize(capacity);
  } catch (const std::bad_alloc&) {
    return refuse(error, 0, "there is not enough memory to read the file");
  }
  if (regular) {
    // A file of known size is read in pieces at once (the copies and page faults are most of
    // the reading), each to its own place; a short piece means the file shrank.
    const std::size_t size = capacity - 1;
    const std::size_t pieces = piecesFor(size, threads, maxThreads);
    std::vector<int> failure(pieces, 0);
    onThreads(pieces, [&](std::size_t k) {
      std::size_t at = size * k / pieces;
      const std::size_t end = size * (k + 1) / pieces;
      while (at < end) {
        const ssize_t got = ::pread(fd, buffer.data() + at, end - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failure[k] = got < 0 ? errno : -1;
          return;
        }
        at += static_cast<std::size_t>(got);
      }
    });
    for (int f : failure) {
      if (f > 0) return refuse(error, 0, std::string("the file cannot be read: ") + std::strerror(f));
      if (f < 0) return refuse(error, 0, "the file changed while it was read");
    }
    have = size;
    // Nothing past the end it had.
    ssize_t got;
    do got = ::pread(fd, buffer.data() + size, 1, static_cast<off_t>(size));
    while (got < 0 && errno == EINTR);
    if (got != 0) return refuse(error, 0, "the file changed while it was read");
  }
  try {
    while (!regular) {
      if (have == capacity) {
        capacity *= 2;
        buffer.resize(capacity);
      }
      const ssize_t got = ::read(fd, buffer.data() + have, capacity - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return refuse(error, 0, std::string("the file cannot be read: ") + std::strerror(errno));
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return refuse(error, 0, "there is not enough memory to read the file");
  }
  if (regular) {
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
        static_cast<std::size_t>(before.st_size) != have || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      return refuse(error, 0, "the file changed while it was read");
    if (stamp && stampFrom(after) == stampFrom(before)) *stamp = stampFrom(before);
  }
  return parse(std::string_view(buffer.data(), have), table, error, threads, maxThreads, memoryLimit);
}
void appendNumber(std::string& out, double value) {
  if (isMissing(value)) {
    char letter = missingLetter(value);
    if (letter != '.') {
      out.push_back('.');
      out.push_back(letter);
    }
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendText(std::string& out, std::string_view value) {
  double ignored;
  bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
               parseNumber(value.data(), value.data() + value.size(), ignored) != NumberKind::kText;
  if (!quote) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
}

Writer::~Writer() { discard(); }

bool Writer::create(const std::string& target) {
  firstField_ = true;
  buffer_.clear();
  buffer_.reserve(kWriteBlock + 4096);
  return file_.create(target);
}

std::string Writer::reason() const { return file_.reason(); }

void Writer::separate() {
  if (!firstField_) buffer_.push_back(',');
  firstField_ = false;
}

void Writer::number(double value) {
  separate();
  appendNumber(buffer_, value);
}

void Writer::text(std::string_view value) {
  separate();
  appendText(buffer_, value);
}

void Writer::endRow() {
  buffer_.push_back('\n');
  firstField_ = true;
  if (buffer_.size() >= kWriteBlock) flush();
}

void Writer::flush() {
  file_.write(buffer_);
  buffer_.clear();
}

bool Writer::commit() {
  flush();
  return file_.commit();
}

void Writer::discard() {
  file_.discard();
  buffer_.clear();
}

}  // namespace qrv::csv
