// CSV files with a header row: the storage of data sets.
//
// Reading: a column is numeric when every non-empty field, quoted or not, is a number, "." or a
// special missing value (.A-.Z, ._), NA or NaN (any case); otherwise it is character with the
// width of its longest field. Empty fields ("" too) and an unquoted "." are missing, and so are NA
// and NaN (any case) in a numeric column and an unquoted NA (R's missing string) in a character
// one. In a numeric column an infinity (inf, Infinity, signed or not) or a number beyond the range
// of a double is refused (naming line and column); one too small for it reads as 0. A header read
// as one column that holds semicolons or tabs is refused: the file is not comma-separated. The
// columns take memory by the rows found, never by the lines (blank ones, or ones inside quoted
// fields). Writing keeps every value: numbers in their shortest round-trip text, missing values
// as empty fields or .A, and character values as given (a text that would read as a number or as
// missing is quoted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/data/output_file.h"
#include "runtime/large_blocks.h"

namespace qrv::csv {

// One block on large pages that several arrays are carved from: on virtual machines the first
// touch of each 4 KB page of fresh memory costs more than reading the values written there, and
// a table's columns together fill large pages where each alone would not. Carved arrays are not
// freed one by one; the block goes when the last array holding it does.
class Arena {
 public:
  explicit Arena(std::size_t bytes);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // `bytes` from the block, or null when it has no room left.
  void* take(std::size_t bytes);
  bool holds(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return c >= base_ && c < base_ + size_;
  }
  // Gives the whole pages of an array that is no longer used back to the system.
  void release(void* p, std::size_t bytes);

 private:
  char* base_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// An arena worth having for `bytes`: none when they would not fill large pages well.
std::shared_ptr<Arena> arenaFor(std::size_t bytes);

// Leaves new elements uninitialised: columns are written once, by the reader (in parallel),
// without being cleared first. Large ones sit on large pages; with an arena, they are carved from
// it while it has room.
template <class T>
struct UninitializedAllocator : std::allocator<T>, LeaveUninitialized {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  // The arena goes with the elements: a container's memory is always given back to the arena
  // it came from.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  UninitializedAllocator() = default;
  explicit UninitializedAllocator(std::shared_ptr<Arena> arena) noexcept : arena(std::move(arena)) {}
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) {
    if (arena)
      if (void* p = arena->take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena && arena->holds(p)) arena->release(p, n * sizeof(T));
    else freeLargeBlock(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const UninitializedAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  std::shared_ptr<Arena> arena;
};
using Numbers = std::vector<double, UninitializedAllocator<double>>;

// The values of a character column, each stored as read (memory grows with the text, not with
// the longest value); readers see them blank-padded to the column's width.
class TextValues {
 public:
  void reserve(std::size_t rows, std::size_t bytes = 0) {
    ends_.reserve(rows);
    bytes_.reserve(bytes);
  }
  void append(std::string_view value);
  // Room for `rows` values of `bytes` bytes in all, to be filled in place by putAt(): the
  // reader's blocks of rows each fill their own rows and bytes, at once.
  void allocate(std::size_t rows, std::size_t bytes) {
    bytes_.resize(bytes);
    ends_.resize(rows);
  }
  // Writes value `row`, `length` bytes by `fill(char*)`, at byte `at`; returns where it ends.
  template <class Fill>
  std::size_t putAt(std::size_t row, std::size_t at, std::size_t length, Fill fill) {
    if (length > 0) fill(bytes_.data() + at);
    ends_[row] = at + length;
    return at + length;
  }
  // Appends `length` bytes written by `fill(char*)`.
  template <class Fill>
  void appendWith(std::size_t length, Fill fill) {
    const std::size_t at = bytes_.size();
    if (length > 0) {
      bytes_.resize(at + length);
      fill(bytes_.data() + at);
    }
    ends_.push_back(bytes_.size());
  }
  std::int64_t size() const { return static_cast<std::int64_t>(ends_.size()); }
  std::string_view value(std::int64_t row) const {
    const std::size_t r = static_cast<std::size_t>(row);
    const std::size_t begin = r == 0 ? 0 : ends_[r - 1];
    return {bytes_.data() + begin, ends_[r] - begin};
  }
  // The value in exactly `n` bytes: cut, or padded with blanks.
  void copyPadded(std::int64_t row, char* out, std::size_t n) const;
  std::size_t textBytes() const { return bytes_.size(); }
  // Bytes held for the values and their positions.
  std::size_t storedBytes() const { return bytes_.capacity() + ends_.capacity() * sizeof(std::size_t); }

 private:
  std::vector<char, UninitializedAllocator<char>> bytes_;
  std::vector<std::size_t, UninitializedAllocator<std::size_t>> ends_;  // end of each value in bytes_
};

// Compares two values as blank-padded to a common width: <0, 0, >0.
int comparePadded(std::string_view a, std::string_view b);


// A character column whose values are numbers but for a few (fewer than the numbers, and at most
// ten or one in ten): what made it character, so that a user who meant numbers can find it.
struct MostlyNumbers {
  std::int64_t line = 0;  // of the first value that is not a number; 0: not such a column
  std::string first;      // that value
  std::int64_t numbers = 0, texts = 0;  // values that are numbers, and that are not (missing ones aside)
  // A column whose every text is a number written with a decimal comma ("414,69"), too many for a
  // few values among numbers: `line` and `first` are kept for it.
  bool decimalComma = false;
};

struct Column {
  std::string name;
  bool numeric = true;
  std::int32_t width = 0;        // character width (bytes); 8 for numbers
  Numbers numbers;               // numeric columns: one per row
  TextValues text;               // character columns: one per row
  MostlyNumbers mostlyNumbers;   // character columns
};

struct Table {
  std::vector<Column> columns;
  std::int64_t rows = 0;
  // Fields read as missing values: NA or NaN in numeric columns, unquoted NA in character ones.
  std::int64_t notAvailable = 0;
};

struct Error {
  std::int64_t line = 0;  // 1-based line of the file, 0 when not tied to a line
  std::string reason;     // names the column where one is at fault
  // Set, with no reason, when holding the file would take more than the memory limit of the read;
  // `columns` is 0 when the file alone is too large.
  double memoryNeed = 0;
  std::int64_t columns = 0;
};

// What a table holds for each column besides its values, the data set's descriptors of it
// included (about 800 bytes measured; bench/memsize_peaks.py).
inline constexpr double kBytesPerColumn = 1024;

// What tells the contents of a regular file apart: device, inode, size and the times of the last
// change of the data and of the inode. A file whose stamp is unchanged holds the bytes it held.
struct FileStamp {
  bool valid = false;  // false: not a regular file, or not known
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modified[2] = {}, changed[2] = {};  // seconds, nanoseconds
  bool operator==(const FileStamp& o) const {
    return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
           modified[0] == o.modified[0] && modified[1] == o.modified[1] && changed[0] == o.changed[0] &&
           changed[1] == o.changed[1];
  }
};

// The stamp of the file at `path` now (not valid when it cannot be had).
FileStamp stampOf(const std::string& path);

// Reads the file; false with `error` set on a malformed file or one that changes while it is
// read. Never throws on bad input; running out of memory is an error naming the column. The file
// is read and parsed in pieces on `threads` threads, or (0) on one for every few megabytes, up to
// eight and `maxThreads` (0: the processors): the caller's thread and `maxThreads` - 1 more at
// most. The table and any error are the same at every thread count. `stamp`, when given, receives
// the stamp of the contents read (not valid for a file that is not regular).
// With `memoryLimit` (bytes, 0 for none) a file whose text, columns and values would take more is
// refused before they are allocated (error.memoryNeed): once by its size and its header's columns,
// and again by the most rows its text can hold.
bool read(const std::string& path, Table& table, Error& error, int threads = 0, FileStamp* stamp = nullptr,
          int maxThreads = 0, double memoryLimit = 0);
// Parses text already in memory (same rules).
bool parse(std::string_view text, Table& table, Error& error, int threads = 0, int maxThreads = 0,
           double memoryLimit = 0);

// Appends one number as written to a file: shortest round-trip text, "" for the ordinary missing
// value, ".A" for special ones.
void appendNumber(std::string& out, double value);
// Appends a character field, quoted when it holds a comma, quote, CR or LF, or looks like a number.
void appendText(std::string& out, std::string_view value);

// Writer of one CSV file that appears, complete and synced to disk, only at commit() (see
// OutputFile: nothing planted beforehand can redirect the rows, a killed process leaves nothing
// behind, a replaced file keeps its permissions, a device or FIFO is written in place). The
// first failure is kept: later writes are dropped.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();  // discards an uncommitted file
  bool create(const std::string& target);
  // Field separators and line ends are the writer's.
  void number(double value);
  void text(std::string_view value);
  void endRow();
  // Flushes, syncs and puts the file in place of the target; false when anything failed.
  bool commit();
  void discard();
  bool active() const { return file_.active(); }
  bool failed() const { return file_.failed(); }
  // The operating system's reason for the first failure.
  std::string reason() const;

 private:
  void separate();
  void flush();
  OutputFile file_;
  std::string buffer_;
  bool firstField_ = true;
};

}  // namespace qrv::csv
