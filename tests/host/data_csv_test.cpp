#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/data/csv.h"
#include "runtime/missing_value.h"

namespace qrv::csv {
namespace {

std::string cell(const Column& c, std::int64_t row) {
  std::string s(static_cast<std::size_t>(c.width), '?');
  c.text.copyPadded(row, s.data(), s.size());
  return s;
}

// A private directory, removed with what it holds.
struct ScratchDir {
  explicit ScratchDir(const char* prefix) {
    path = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// A literal with the NUL bytes inside it.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

TEST(DataCsv, TypesWidthsAndMissingValues) {
  Table t;
  Error e;
  ASSERT_TRUE(parse("id,y,name,note\r\n1,2.5,ab,\"x, \"\"y\"\"\"\n2,,abcde, . \n3,.B,.,\"multi\nline\"\n", t, e)) << e.reason;
  ASSERT_EQ(t.rows, 3);
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_TRUE(t.columns[0].numeric);
  EXPECT_TRUE(t.columns[1].numeric);
  EXPECT_EQ(t.columns[1].numbers[0], 2.5);
  EXPECT_EQ(doubleBits(t.columns[1].numbers[1]), kOrdinaryMissingBits);
  EXPECT_EQ(missingLetter(t.columns[1].numbers[2]), 'B');
  const Column& name = t.columns[2];
  ASSERT_FALSE(name.numeric);
  EXPECT_EQ(name.width, 5);
  EXPECT_EQ(cell(name, 0), "ab   ");
  EXPECT_EQ(cell(name, 2), "     ");  // "." is missing in a character column too: blanks
  const Column& note = t.columns[3];
  ASSERT_FALSE(note.numeric);
  EXPECT_EQ(note.width, 10);
  EXPECT_EQ(cell(note, 0), "x, \"y\"    ");
  EXPECT_EQ(cell(note, 1), "          ");
  EXPECT_EQ(cell(note, 2), "multi\nline");
}

TEST(DataCsv, NumbersAndTextTellApart) {
  struct Case {
    const char* field;
    bool numeric;
  };
  const std::vector<Case> cases = {
      {"1e5", true},   {" -3.25 ", true}, {"+4", true},   {".5", true},     {"NA", true},
      {"-nan", false}, {"nan", true},     {"1e", false},  {"0x10", false},  {"1,5", false},
      {"--1", false},  {".AB", false},    {"1 2", false}, {"._", true},     {"+-5", false},
      {"-+5", false},  {"1e-400", true},  // quoted fields are typed by their text too
      {"\"7\"", true},  {"\" 8 \"", true}, {"\".C\"", true}, {"\"7\"\"\"", false},
  };
  for (const Case& c : cases) {
    Table t;
    Error e;
    std::string text = std::string("v\n") + c.field + "\n";
    if (std::string(c.field) == "1,5") text = "v\n\"1,5\"\n";
    ASSERT_TRUE(parse(text, t, e)) << c.field << ": " << e.reason;
    EXPECT_EQ(t.columns[0].numeric, c.numeric) << c.field;
  }
}

// Exporters that quote every field: the quotes decide nothing, a quoted empty field is missing.
TEST(DataCsv, FilesThatQuoteEveryField) {
  Table t;
  Error e;
  ASSERT_TRUE(parse("\"id\",\"y\",\"name\"\r\n\"1\",\"2.5\",\"ab\"\r\n\"2\",\"\",\"7\"\r\n", t, e)) << e.reason;
  ASSERT_EQ(t.rows, 2);
  EXPECT_TRUE(t.columns[0].numeric);
  ASSERT_TRUE(t.columns[1].numeric);
  EXPECT_EQ(t.columns[1].numbers[0], 2.5);
  EXPECT_EQ(doubleBits(t.columns[1].numbers[1]), kOrdinaryMissingBits);
  ASSERT_FALSE(t.columns[2].numeric);
  EXPECT_EQ(cell(t.columns[2], 1), "7 ");
}

// Too large for a double, and an infinity, are refused where they stand (in a numeric column);
// too small reads as 0.
TEST(DataCsv, NumbersBeyondTheRangeOfADouble) {
  struct Case {
    const char* text;
    std::int64_t line;  // 0: read
    double first;       // the first value of column v when read
    const char* reason = "range";
  };
  const std::vector<Case> cases = {
      {"v\n1\n1e309\n", 3, 0},
      {"id,v\n1,2\n2,-1e309\n3,1e400\n", 3, 0},
      {"v\n1e-400\n", 0, 0.0},
      {"v\n-1e-400\n", 0, -0.0},
      {"v\n1e309\nabc\n", 0, 0},  // a character column: the text stands
      {"v\n1\ninf\n", 3, 0, "infinite"},
      {"id,v\n1,2\n2,-Infinity\n3,1e400\n", 3, 0, "infinite"},
      {"id,v\n1,2\n2,1e400\n3,+INF\n", 3, 0, "range"},
      {"v\n-inf\n", 2, 0, "infinite"},
      {"v\ninf\nabc\n", 0, 0},
  };
  for (const Case& c : cases) {
    Table t;
    Error e;
    const bool ok = parse(c.text, t, e);
    EXPECT_EQ(ok, c.line == 0) << c.text;
    if (!ok) {
      EXPECT_EQ(e.line, c.line) << c.text;
      EXPECT_NE(e.reason.find("(v)"), std::string::npos) << e.reason;
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.reason;
    } else if (t.columns.back().numeric) {
      EXPECT_EQ(doubleBits(t.columns.back().numbers[0]), doubleBits(c.first)) << c.text;
    } else {
      EXPECT_EQ(cell(t.columns.back(), 0).substr(0, 3), std::string(c.text + 2, 3));
    }
  }
}

// NA and NaN, as R, pandas and others write a missing number, are missing values in a numeric
// column, and counted; in a character column an unquoted NA is R's missing string, and counted,
// while a quoted "NA", NaN and NA in other cases are text. A text NA is written quoted.
TEST(DataCsv, NotAvailableIsMissing) {
  Table t;
  Error e;
  ASSERT_TRUE(parse("y,all,name,code\nNA,NA,NA, NA \n1.5,nan,Na,a\nnan,\"NA\",NaN,b\nNaN,Na,\"NA\",c\n,,x,\n", t, e))
      << e.reason;
  ASSERT_EQ(t.rows, 5);
  ASSERT_TRUE(t.columns[0].numeric);
  ASSERT_TRUE(t.columns[1].numeric);
  for (std::int64_t r : {0, 2, 3, 4}) EXPECT_EQ(doubleBits(t.columns[0].numbers[r]), kOrdinaryMissingBits) << r;
  EXPECT_EQ(t.columns[0].numbers[1], 1.5);
  for (std::int64_t r = 0; r < 5; ++r) EXPECT_EQ(doubleBits(t.columns[1].numbers[r]), kOrdinaryMissingBits) << r;
  const Column& name = t.columns[2];
  ASSERT_FALSE(name.numeric);
  EXPECT_EQ(name.width, 3);
  const char* held[] = {"   ", "Na ", "NaN", "NA ", "x  "};
  for (std::int64_t r = 0; r < 5; ++r) EXPECT_EQ(cell(name, r), held[r]) << r;
  ASSERT_FALSE(t.columns[3].numeric);
  EXPECT_EQ(t.columns[3].text.value(0), "");
  EXPECT_EQ(t.notAvailable, 3 + 4 + 1 + 1);  // the empty fields are not counted
  std::string text;
  appendText(text, "NA");
  EXPECT_EQ(text, "\"NA\"");
}

// A character column whose values are numbers but for a few keeps what made it character: the
// first value that is not a number and its line, found wherever the blocks of rows meet.
TEST(DataCsv, ColumnOfNumbersWithAFewTexts) {
  std::string late = "n,d\n";
  for (int i = 0; i < 3000; ++i)
    late += std::to_string(i) + (i == 1800 ? ",three\n" : i == 2250 ? ",n/a\n" : i % 7 == 0 ? ",NA\n" : ",4\n");
  std::string hundred = "d\n";  // then texts: one in ten at most, or ten, are a few
  for (int i = 0; i < 100; ++i) hundred += "1\n";
  std::string tenTexts;
  for (int i = 0; i < 10; ++i) tenTexts += "x\n";
  struct Case {
    std::string what, text;
    std::size_t column;
    std::int64_t line;  // 0: no such column
    std::string first;
    std::int64_t numbers, texts;
  };
  const std::vector<Case> cases = {
      {"a word", "d\n1\n2\nthree\n4\n", 0, 4, "three", 3, 1},
      {"a decimal comma, quoted", "r,x\n1.5,a\n\"414,69\",b\n2.5,c\n", 0, 3, "414,69", 2, 1},
      {"missing values count for neither", "d\n.\nNA\n\n5\n\"n/a\"\n7\n", 0, 6, "n/a", 2, 1},
      {"late in a long file", late, 1, 1802, "three", 2569, 2},
      {"a text first", "g\na\n1\n2\n", 0, 2, "a", 2, 1},
      {"as many texts as numbers", "c\n1\na\n2\nb\n", 0, 0, "", 0, 0},
      {"ten texts, 100 numbers", hundred + tenTexts, 0, 102, "x", 100, 10},
      {"eleven texts, 100 numbers", hundred + tenTexts + "y\n", 0, 0, "", 0, 0},
      {"a numeric column", "x,y\n1,2\n", 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::int64_t notAvailable = 0;  // as one block counts them
    for (int threads : {1, 3, 8}) {
      Table t;
      Error e;
      ASSERT_TRUE(parse(c.text, t, e, threads)) << c.what << ": " << e.reason;
      if (threads == 1) notAvailable = t.notAvailable;
      EXPECT_EQ(t.notAvailable, notAvailable) << c.what << " on " << threads;
      const MostlyNumbers& m = t.columns[c.column].mostlyNumbers;
      EXPECT_EQ(m.line, c.line) << c.what << " on " << threads;
      EXPECT_EQ(m.first, c.first) << c.what << " on " << threads;
      EXPECT_EQ(m.numbers, c.numbers) << c.what << " on " << threads;
      EXPECT_EQ(m.texts, c.texts) << c.what << " on " << threads;
    }
  }
}

// The columns are sized by the rows found: blank lines and the lines of quoted fields take no
// room, whatever the blocks.
TEST(DataCsv, ColumnsTakeMemoryByRowsNotLines) {
  std::string header;
  std::string row;
  for (int c = 0; c < 1000; ++c) {
    header += (c ? ",c" : "c") + std::to_string(c);
    row += (c ? "," : "") + std::to_string(c);
  }
  std::string lines;  // 300,000 lines in 20 quoted fields, each within the longest value
  for (int i = 0; i < 15000; ++i) lines += "x\n";
  std::string quoted;
  for (int c = 0; c < 1000; ++c) quoted += (c ? "," : "") + (c < 20 ? "\"" + lines + "\"" : std::to_string(c));
  struct Case {
    std::string what, text;
    std::int64_t rows;
  };
  const std::vector<Case> cases = {
      {"blank lines", header + "\n" + std::string(300000, '\n') + row + "\n", 1},
      {"blank CR LF lines", header + "\r\n" + row + "\r\n" + std::string(100000, '\r') + "\r\n" + row, 2},
      {"quoted fields of many lines", header + "\n" + row + "\n" + quoted + "\n", 2},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 8}) {
      Table t;
      Error e;
      ASSERT_TRUE(parse(c.text, t, e, threads)) << c.what << ": " << e.reason;
      ASSERT_EQ(t.rows, c.rows) << c.what;
      EXPECT_EQ(t.columns[999].numbers[static_cast<std::size_t>(c.rows) - 1], 999.0) << c.what;
      // A row more for each block at most, where a block's last row may run past it.
      for (const Column& col : t.columns)
        ASSERT_LE(col.numbers.capacity(), static_cast<std::size_t>(c.rows + threads)) << c.what << " on " << threads;
    }
  }
}

// Two columns, where the bound of a row a byte a column (and of the commas) is loose: only the
// rule that a row ends at a line end after something else keeps the blank lines out of the size.
TEST(DataCsv, TwoColumnsWithABlankLineAfterEveryRowAreSizedByRows) {
  constexpr int kRows = 20000;
  for (const char* end : {"\n", "\r\n", "\r"}) {
    std::string text = std::string("a,b") + end;
    for (int i = 0; i < kRows; ++i) text += std::to_string(i) + ",1" + end + end;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, line end " + (end[0] == '\n' ? "LF" : end[1] ? "CR LF" : "CR"));
      Table t;
      Error e;
      ASSERT_TRUE(parse(text, t, e, threads)) << e.reason;
      ASSERT_EQ(t.rows, kRows);
      EXPECT_EQ(t.columns[0].numbers[kRows - 1], kRows - 1);
      for (const Column& col : t.columns)
        EXPECT_LE(col.numbers.capacity(), static_cast<std::size_t>(kRows + threads));
    }
  }
}

TEST(DataCsv, MalformedFilesNameTheLine) {
  struct Case {
    std::string text;
    std::int64_t line;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"", 1, "header"},
      {"\n1,2\n", 1, "header"},
      {"a,b\n1,2\n3\n", 3, "fields"},
      {"a,b\n1,2\n3,4,5\n", 3, "more fields"},
      {"a,b\n1,\"open\n2,3\n", 2, "not closed"},
      {"a,b\n1,\"x\"y\n", 2, "closing quote"},
      {"a,b\n1,2\n3,\xC3\x28\n", 3, "UTF-8"},
      {"a,b\n1,\xED\xA0\x80\n", 2, "UTF-8"},  // a surrogate
      {"a,b\r1,2\r3,\xC3\x28\r", 3, "UTF-8"},  // lines ended by CR alone
      {"a,b\r1,\"x\ry\"\r3\r", 4, "fields"},
      {"a,b\n1,x\n2,\"" + std::string(32768, 'x') + "\"\n3,y\n", 3, "(b) is longer than 32767"},
      // A NUL byte cannot be written back: refused with its line and column.
      {bytes("a,b\n1,x\0y\n"), 2, "column 2 (b) holds a NUL"},
      {bytes("a,b\n1,\"p\nq\"\n\"\0\",2\n"), 4, "column 1 (a) holds a NUL"},
      {bytes("a,b\0\n1,2\n"), 1, "header of column 2 holds a NUL"},
      // Separated by something else: named, not read as one column.
      {"a;b\n1;2\n", 1, "not comma-separated: its header is one column that holds semicolons (;)"},
      {"\"a\";\"b\"\n1;2\n", 1, "not comma-separated: its header is one column that holds semicolons (;)"},
      {"a\tb\n1\t2\n", 1, "not comma-separated: its header is one column that holds tabs"},
  };
  for (const Case& c : cases) {
    Table t;
    Error e;
    EXPECT_FALSE(parse(c.text, t, e)) << c.text.substr(0, 40);
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.reason;
  }
}

TEST(DataCsv, ByteOrderMarkAndBlankLines) {
  Table t;
  Error e;
  ASSERT_TRUE(parse("\xEF\xBB\xBF" "a,b\n1,2\n\n3,4", t, e)) << e.reason;
  EXPECT_EQ(t.columns[0].name, "a");
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.columns[1].numbers[1], 4);
  // With one column a blank line is a missing value, but blank lines that end the file are none.
  ASSERT_TRUE(parse("x\n1\n\n2\n\n\r\n", t, e)) << e.reason;
  ASSERT_EQ(t.rows, 3);
  EXPECT_EQ(doubleBits(t.columns[0].numbers[1]), kOrdinaryMissingBits);
}

// A long value in one row takes its own length, not its length in every row.
TEST(DataCsv, CharacterValuesTakeTheMemoryOfTheirText) {
  constexpr int kRows = 20000;
  std::string text = "id,note\n1," + std::string(2000, 'w') + "\n";
  for (int i = 2; i <= kRows; ++i) text += std::to_string(i) + ",a\n";
  Table t;
  Error e;
  ASSERT_TRUE(parse(text, t, e)) << e.reason;
  const Column& note = t.columns[1];
  ASSERT_EQ(note.width, 2000);
  EXPECT_LT(note.text.storedBytes(), std::size_t{1} << 20);  // padded rows would take 40 MB
  EXPECT_EQ(cell(note, 0), std::string(2000, 'w'));
  EXPECT_EQ(cell(note, kRows - 1), "a" + std::string(1999, ' '));
}

TEST(DataCsv, NumbersRoundTripBitForBit) {
  std::mt19937_64 gen(12345);
  std::vector<double> values = {0.0, -0.0, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                -123456789.125, 0.1, 1e21, 1e-7, missingValue(), specialMissing('A'),
                                specialMissing('Z'), specialMissing('_')};
  for (int i = 0; i < 2000; ++i) {
    double v;
    do {
      v = std::bit_cast<double>(gen());
    } while (std::isnan(v) || std::isinf(v));
    values.push_back(v);
  }
  std::string text = "x\n";
  for (double v : values) {
    appendNumber(text, v);
    text += "\n";
  }
  Table t;
  Error e;
  ASSERT_TRUE(parse(text, t, e)) << e.reason;
  ASSERT_TRUE(t.columns[0].numeric);
  ASSERT_EQ(t.columns[0].numbers.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(doubleBits(t.columns[0].numbers[i]), doubleBits(values[i])) << i;
  }
}

TEST(DataCsv, TextThatLooksLikeANumberStaysText) {
  std::string text = "c\n";
  for (const char* v : {"12", ".", "", ".A", "a,b", "q\"q", " lead"}) {
    appendText(text, v);
    text += "\n";
  }
  Table t;
  Error e;
  ASSERT_TRUE(parse(text, t, e)) << e.reason;
  ASSERT_FALSE(t.columns[0].numeric);
  EXPECT_EQ(cell(t.columns[0], 0), "12   ");
  EXPECT_EQ(cell(t.columns[0], 1), ".    ");
  EXPECT_EQ(cell(t.columns[0], 2), "     ");
  EXPECT_EQ(cell(t.columns[0], 4), "a,b  ");
  EXPECT_EQ(cell(t.columns[0], 5), "q\"q  ");
  EXPECT_EQ(cell(t.columns[0], 6), " lead");
}


// A pipe, whose size is not known ahead, is read in growing blocks; one larger than the first too.
TEST(DataCsv, PipeIsReadWholeInGrowingBlocks) {
  ScratchDir dir("qrv-csvpipe");
  ASSERT_FALSE(dir.path.empty());
  const std::string fifo = dir.path + "/rows.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr int kRows = 450000;  // about 9.5 MB
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << "big,tag\n";
    for (int i = 0; i < kRows; ++i) out << 100000000000000000LL + i << ",t\n";
  });
  Table t;
  Error e;
  const bool ok = read(fifo, t, e);
  writer.join();
  ASSERT_TRUE(ok) << e.reason;
  ASSERT_EQ(t.rows, kRows);
  EXPECT_EQ(t.columns[0].numbers.front(), 1e17);
  EXPECT_EQ(t.columns[0].numbers.back(), 100000000000000000.0 + (kRows - 1));
  EXPECT_EQ(t.columns[1].width, 1);
}


// A file cut short and written again while it is read is an error or a whole read, never a
// signal. Run in a child process so that a signal shows as the child's death.
TEST(DataCsv, FileRewrittenWhileReadIsNeverASignal) {
  ScratchDir dir("qrv-csvshrink");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/rows.csv";
  std::string text = "x,y\n";
  constexpr int kRows = 100000;
  for (int i = 0; i < kRows; ++i) text += std::to_string(i) + ",1.5\n";
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EXIT(
      {
        std::atomic<bool> done{false};
        std::thread rewriter([&] {
          while (!done) {
            ::truncate(path.c_str(), 0);
            std::ofstream(path, std::ios::binary) << text;
          }
        });
        bool sound = true;
        for (int k = 0; k < 100 && sound; ++k) {
          Table t;
          Error e;
          sound = read(path, t, e) ? t.rows <= kRows : !e.reason.empty();
        }
        done = true;
        rewriter.join();
        std::_Exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}


// Blocks of rows are parsed on several threads: the table, or the error and its line, is the
// same at every thread count, whatever stands where the blocks meet.
TEST(DataCsv, SameTableAtEveryThreadCount) {
  std::mt19937_64 gen(7);
  std::string mixed = "id,y,name,note\r\n";
  for (int i = 0; i < 20000; ++i) {
    mixed += std::to_string(i) + ",";
    appendNumber(mixed, i % 97 == 0 ? specialMissing('B') : std::bit_cast<double>(gen() >> 2));
    mixed += i % 13 == 0 ? ",\"\"" : ",n" + std::to_string(gen() % 1000);
    mixed += i % 11 == 0 ? ",\"two\r\nlines, \"\"quoted\"\"\"\r\n" : ",plain\r\n";
    if (i % 5000 == 0) mixed += "\r\n\n";  // blank lines are not rows
  }
  // A quote inside unquoted fields misleads a guess of where quoted fields end.
  std::string stray = "a,b\n";
  for (int i = 0; i < 2000; ++i)
    stray += "x\"y" + std::to_string(i) + ",\"" + std::string(200, 'p') + "\n" + std::string(200, 'q') + "\"\n";
  std::string column = "x\n";
  for (int i = 0; i < 20000; ++i) column += i % 7 == 3 ? "\n" : std::to_string(i) + "\n";
  column += "\n\n";
  // Characters of two, three and four bytes everywhere: pieces of the text are checked apart.
  std::string wide = "n,w\n";
  for (int i = 0; i < 20000; ++i) wide += std::to_string(i) + (i % 3 == 0 ? ",\xC3\xA9" : i % 3 == 1 ? ",\xE2\x82\xAC" : ",\xF0\x9D\x84\x9E") + "\n";
  struct Case {
    std::string what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"mixed", mixed},
      {"one column with blank lines", column},
      {"a ragged row late", mixed + "1,2\r\n" + mixed.substr(16)},
      {"a number too large late", mixed + "1,1e999,a,b\r\n"},
      {"quotes inside unquoted fields", stray},
      {"wide characters", wide},
      {"a stray continuation byte late", wide + "1,\x80\n" + wide.substr(4)},
      {"a cut character late", wide + "1,\xE2\x82\n" + wide.substr(4)},
      {"a NUL byte late", wide + bytes("1,a\0b\n") + wide.substr(4)},
  };
  for (const Case& c : cases) {
    Table one;
    Error oneError;
    const bool ok = parse(c.text, one, oneError, 1);
    for (int threads : {2, 3, 8}) {
      Table t;
      Error e;
      ASSERT_EQ(parse(c.text, t, e, threads), ok) << c.what << " on " << threads;
      EXPECT_EQ(e.line, oneError.line) << c.what << " on " << threads;
      EXPECT_EQ(e.reason, oneError.reason) << c.what << " on " << threads;
      if (!ok) continue;
      ASSERT_EQ(t.rows, one.rows) << c.what;
      ASSERT_EQ(t.columns.size(), one.columns.size());
      for (std::size_t k = 0; k < t.columns.size(); ++k) {
        const Column& a = one.columns[k];
        const Column& b = t.columns[k];
        ASSERT_EQ(b.numeric, a.numeric) << c.what << " column " << k;
        ASSERT_EQ(b.width, a.width) << c.what << " column " << k;
        ASSERT_EQ(b.numbers.size(), a.numbers.size());
        for (std::size_t r = 0; r < a.numbers.size(); ++r) {
          ASSERT_EQ(doubleBits(b.numbers[r]), doubleBits(a.numbers[r])) << c.what << " column " << k << " row " << r;
        }
        for (std::int64_t r = 0; r < (a.numeric ? 0 : t.rows); ++r) {
          ASSERT_EQ(b.text.value(r), a.text.value(r)) << c.what << " column " << k << " row " << r;
        }
      }
    }
  }
  // The single-thread reading itself, where blocks could go wrong.
  Table t;
  Error e;
  ASSERT_TRUE(parse(wide, t, e, 1));
  EXPECT_EQ(t.columns[1].text.value(19999), "\xE2\x82\xAC");
  ASSERT_FALSE(parse(wide + "1,\xE2\x82\n", t, e, 1));
  EXPECT_EQ(e.line, 20002);
  ASSERT_TRUE(parse(mixed, t, e, 1));
  EXPECT_EQ(t.rows, 20000);
  EXPECT_EQ(t.columns[3].text.value(11), "two\r\nlines, \"quoted\"");
  EXPECT_EQ(t.columns[2].text.value(13), "");
  ASSERT_TRUE(parse(column, t, e, 1));
  EXPECT_EQ(t.rows, 20000);
  ASSERT_FALSE(parse(mixed + "1,2\r\n" + mixed.substr(16), t, e, 1));
  EXPECT_EQ(e.line, 1 + 20000 + 1819 + 8 + 1);  // header, rows, second lines of 1819 notes, blank lines
  // A file is read in pieces at once, as many as the threads.
  ScratchDir dir("qrv-csvpieces");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/wide.csv";
  std::ofstream(path, std::ios::binary) << wide;
  for (int threads : {1, 5}) {
    ASSERT_TRUE(read(path, t, e, threads)) << e.reason;
    EXPECT_EQ(t.rows, 20000);
    EXPECT_EQ(t.columns[0].numbers[19999], 19999.0);
    EXPECT_EQ(t.columns[1].text.value(19999), "\xE2\x82\xAC");
  }
}

}  // namespace
}  // namespace qrv::csv
