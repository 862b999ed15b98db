#include "host/data/csv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "runtime/missing_value.h"

namespace qrv::csv {

namespace {

constexpr std::int64_t kMaxWidth = 32767;
constexpr std::size_t kWriteBlock = 1 << 20;

// Offset of the first byte that is not valid UTF-8, or npos.
std::size_t firstInvalidUtf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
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

// Lines of a text, counting a last one without a line end.
std::size_t countLines(std::string_view text) {
  std::size_t lines = 1;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++lines;
  return lines;
}

std::int64_t lineOf(std::string_view text, std::size_t offset) {
  return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
}

enum class NumberKind { kNumber, kMissing, kText };

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Classifies an unquoted field.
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
  const char* p = b;
  if (*p == '+') ++p;
  if (p == e) return NumberKind::kText;
  const char* q = (*p == '-') ? p + 1 : p;
  if (q == e) return NumberKind::kText;
  char c = *q;
  // from_chars also reads "nan": a NaN is never data.
  if (!((c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I')) return NumberKind::kText;
  double v;
  auto r = std::from_chars(p, e, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != e || std::isnan(v)) return NumberKind::kText;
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
        line_ += std::count(p_, q, '\n');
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

struct RowStart {
  std::size_t offset;
  std::int64_t line;
};

// Asks for large pages under a big block that is about to be filled: far fewer page faults.
void adviseLargePages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t kLarge = 2 << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Records where (0: nowhere in particular) and why the file is refused; false, for the caller's return.
bool refuse(Error& error, std::int64_t line, std::string reason) {
  error.line = line;
  error.reason = std::move(reason);
  return false;
}

}  // namespace

bool parse(std::string_view text, Table& table, Error& error) {
  table = Table{};
  error = Error{};
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  std::size_t bad = firstInvalidUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (bad != std::string_view::npos) return refuse(error, lineOf(text, bad), "the file is not valid UTF-8");
  Scanner sc(text);
  if (sc.atEnd() || sc.skipEmptyLine()) return refuse(error, 1, "the header row is missing");
  // Header.
  Field f;
  for (;;) {
    FieldEnd end = sc.next(f);
    if (end == FieldEnd::kError) return refuse(error, sc.line(), sc.error());
    Column col;
    std::string name = fieldText(f);
    std::size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    col.name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    table.columns.push_back(std::move(col));
    if (end != FieldEnd::kComma) break;
  }
  const std::size_t ncols = table.columns.size();
  // Every line holds at most one row: the columns grow without being copied.
  const std::size_t lines = countLines(text.substr(sc.offset()));
  for (Column& col : table.columns) {
    col.numbers.reserve(lines);
    adviseLargePages(col.numbers.data(), lines * sizeof(double));
  }
  std::vector<std::int64_t> maxLen(ncols, 0);
  std::vector<RowStart> rows;
  rows.reserve(lines);
  adviseLargePages(rows.data(), lines * sizeof(RowStart));
  std::int64_t nrows = 0;
  bool anyText = false;

  // Pass 1: split every row, parse numbers, find the widths.
  while (!sc.atEnd()) {
    if (ncols > 1 && sc.skipEmptyLine()) continue;
    RowStart rs{sc.offset(), sc.line()};
    std::size_t c = 0;
    for (;;) {
      FieldEnd end = sc.next(f);
      if (end == FieldEnd::kError) return refuse(error, sc.line(), sc.error());
      if (c >= ncols) {
        return refuse(error, rs.line, "the row has more fields than the header (" + std::to_string(ncols) + ")");
      }
      Column& col = table.columns[c];
      maxLen[c] = std::max(maxLen[c], f.length());
      if (col.numeric) {
        double v = 0;
        NumberKind kind = f.quoted ? NumberKind::kText : parseNumber(f.begin, f.end, v);
        if (kind == NumberKind::kText) {
          col.numeric = false;
          anyText = true;
          std::vector<double>().swap(col.numbers);
        } else {
          col.numbers.push_back(v);
        }
      }
      ++c;
      if (end != FieldEnd::kComma) break;
    }
    if (c != ncols) {
      return refuse(error, rs.line, "the row has " + std::to_string(c) + " fields, the header " + std::to_string(ncols));
    }
    rows.push_back(rs);
    ++nrows;
  }
  table.rows = nrows;

  for (std::size_t c = 0; c < ncols; ++c) {
    Column& col = table.columns[c];
    if (col.numeric) {
      col.width = 8;
      continue;
    }
    if (maxLen[c] > kMaxWidth) {
      return refuse(error, 0, "a value of column " + col.name + " is longer than " + std::to_string(kMaxWidth) + " bytes");
    }
    col.width = static_cast<std::int32_t>(std::max<std::int64_t>(maxLen[c], 1));
    col.text.assign(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(col.width), ' ');
  }
  if (!anyText) return true;

  // Pass 2: copy the character columns.
  for (std::int64_t r = 0; r < nrows; ++r) {
    sc.seek(rows[static_cast<std::size_t>(r)].offset, rows[static_cast<std::size_t>(r)].line);
    for (std::size_t c = 0; c < ncols; ++c) {
      sc.next(f);
      Column& col = table.columns[c];
      if (col.numeric) continue;
      copyField(f, col.text.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(col.width));
    }
  }
  return true;
}

bool read(const std::string& path, Table& table, Error& error) {
  error = Error{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(error, 0, std::string("the file cannot be opened: ") + std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // A regular file is mapped with its pages loaded in one go: no copy, no fault per page.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      const bool ok = parse(std::string_view(static_cast<const char*>(map), size), table, error);
      ::munmap(map, size);
      return ok;
    }
  }
  // Anything else (a pipe, a file that cannot be mapped) is read in growing blocks.
  std::size_t capacity = 8 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t have = 0;
  for (;;) {
    if (have == capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity);
      std::memcpy(larger.get(), buffer.get(), have);
      buffer = std::move(larger);
      capacity *= 2;
    }
    const ssize_t got = ::read(fd, buffer.get() + have, capacity - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(error, 0, "the file cannot be read");
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return parse(std::string_view(buffer.get(), have), table, error);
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

Writer::~Writer() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Writer::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  failed_ = file_ == nullptr;
  buffer_.reserve(kWriteBlock + 4096);
  firstField_ = true;
  return !failed_;
}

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
  flushIfFull();
}

void Writer::flushIfFull() {
  if (buffer_.size() < kWriteBlock || file_ == nullptr) return;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
  buffer_.clear();
}

bool Writer::close() {
  if (file_ == nullptr) return false;
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
    failed_ = true;
  buffer_.clear();
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace qrv::csv
