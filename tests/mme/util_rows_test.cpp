/*
 * Writes rows to utility files inside a step, reads them back as raw words, row by row and in
 * blocks, and compares the results. A row on file is its type and count, followed by n + 2 index
 * words and n + 2 value words when the type has arrays. After writing, xcpntd takes the file back
 * to its start before a reading pass. The last test reads beyond the rows written and expects the
 * step to end.
 */
#include "mme/util_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Repositions to the start and reads 8 bytes at a time until a read fails, so the file is left at
// its end and the caller must reposition before reading rows.
std::vector<std::int64_t> rawWords(UtilFile* f) {
  EXPECT_EQ(xcpntd(f, 0.0), 0);
  std::vector<std::int64_t> words;
  std::int64_t w;
  while (xcread(f, &w, 8) == 0) words.push_back(w);
  return words;
}

// Doubles are compared by their bits, so a missing value has to come back with the same pattern
// and not just as some missing value.
std::int64_t bitsOf(double v) {
  std::int64_t w;
  std::memcpy(&w, &v, 8);
  return w;
}

std::string field(const char* p, std::size_t n) { return std::string(p, n); }

// The row's words as the file holds them.
void appendWords(std::vector<std::int64_t>& words, const UtilRow& row) {
  words.push_back(row.type);
  // A row without arrays stores a count of 0 whatever its n: a header-only row given n = 7 becomes
  // the words 9, 0.
  words.push_back(rowHasArrays(row.type) ? row.n : 0);
  if (!rowHasArrays(row.type)) return;
  words.insert(words.end(), row.index, row.index + row.n + 2);
  for (std::int64_t j = 0; j < row.n + 2; ++j) words.push_back(bitsOf(row.value[j]));
}

TEST(UtilRows, RowsAreWrittenWordForWordAndReadBack) {
  LogCapture log;
  std::vector<std::int64_t> words, blocked;
  std::vector<UtilRow> back;
  std::vector<std::vector<std::int64_t>> backIndex;
  std::vector<std::vector<double>> backValue;
  UtilRequest request{};
  const int code = runStep([&] {
    UtilFileSet files{};
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
    // Copied out because files ends with the step body and the request is checked after it.
    request = files.request;
    // A used row with two fixed and one random entry at position 1; a header-only row; a row
    // kept for OUTPUT with a missing weight.
    std::int64_t i0[] = {0, 2, 5, 2, 1};
    double v0[] = {1.0, 0.5, 1.0, 3.25, 1.0};
    std::int64_t i11[] = {0, 1, -1};
    double v11[] = {1.0, 4.0, missingValue()};
    writeUtilRow(files.data, {kRowUsed, 3, i0, v0});
    writeUtilRow(files.data, {kRowHeaderOnly, 7, nullptr, nullptr});
    writeUtilRow(files.data, {kRowOutputOnly, 1, i11, v11});
    words = rawWords(files.data);

    ASSERT_EQ(xcpntd(files.data, 0.0), 0);
    std::vector<std::int64_t> index(8);
    std::vector<double> value(8);
    for (int r = 0; r < 3; ++r) {
      // Every pass reuses the same two buffers, so the arrays are copied below; the pointers kept
      // in back do not preserve a row's own entries.
      UtilRow row{0, 0, index.data(), value.data()};
      readUtilRow(files.data, asRead, row);
      back.push_back(row);
      backIndex.push_back(index);
      backValue.push_back(value);
    }
    // In blocks, handed out where they lie.
    ASSERT_EQ(xcpntd(files.data, 0.0), 0);
    UtilRowReader reader(files.data, 3, asRead);
    for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
      for (const UtilRow& row : *rows) appendWords(blocked, row);
    // Emptied and written again from the first row.
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
    writeUtilRow(files.data, {kRowHeaderOnly, 0, nullptr, nullptr});
    EXPECT_EQ(rawWords(files.data), (std::vector<std::int64_t>{9, 0}));
    xexit(0);
  });
  ASSERT_EQ(code, 0);
  // The first row takes 2 + 2 * (3 + 2) = 12 words, the second 2, the third 2 + 2 * (1 + 2) = 8.
  const std::vector<std::int64_t> expected = {
      0, 3, 0, 2, 5, 2, 1, bitsOf(1.0), bitsOf(0.5), bitsOf(1.0), bitsOf(3.25), bitsOf(1.0),
      9, 0,
      11, 1, 0, 1, -1, bitsOf(1.0), bitsOf(4.0), bitsOf(missingValue())};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(blocked, expected);

  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].type, kRowUsed);
  EXPECT_EQ(back[0].n, 3);
  EXPECT_EQ(std::vector<std::int64_t>(backIndex[0].begin(), backIndex[0].begin() + 5), (std::vector<std::int64_t>{0, 2, 5, 2, 1}));
  EXPECT_EQ(backValue[0][3], 3.25);
  EXPECT_EQ(back[1].type, kRowHeaderOnly);
  EXPECT_EQ(back[1].n, 0);
  EXPECT_EQ(back[2].type, kRowOutputOnly);
  EXPECT_EQ(backIndex[2][2], -1);
  EXPECT_TRUE(isMissing(backValue[2][2]));

  EXPECT_EQ(field(request.library, 8), "WORK    ");
  EXPECT_EQ(request.fileNumber, 7);
  EXPECT_EQ(field(request.member, 8), "UTDATA  ");
  EXPECT_EQ(field(request.memberType, 8), "UTILITY ");
  EXPECT_EQ(static_cast<std::uint32_t>(request.attributes), 0x82000008u);
  EXPECT_EQ(request.version, 1);
}

// Rows of every size, one longer than a block, split anywhere by the blocks; the reader reads no
// further than the rows it was asked for (the row after them is still read whole).
TEST(UtilRows, ReaderHandsOutEveryRowAcrossBlocks) {
  LogCapture log;
  const int code = runStep([&] {
    UtilFileSet files{};
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
    // Room for the largest row, 50000 entries and the two that follow them.
    std::vector<std::int64_t> index(50002);
    std::vector<double> value(50002);
    std::vector<std::int64_t> written;
    const std::int64_t rows = 30001;
    {
      UtilRowWriter writer(files.data);
      // One row more than the reader will be asked for is written, at r = rows, and left out of
      // the expected words; it is read separately at the end.
      for (std::int64_t r = 0; r <= rows; ++r) {
        const std::int64_t n = r == 7777 ? 50000 : (r * 7) % 13;
        const std::int64_t type = r % 11 == 3 ? kRowHeaderOnly : r % 5;
        for (std::int64_t j = 0; j < n + 2; ++j) {
          index[j] = j < n ? 3 * j + r % 3 : (j == n ? n / 2 : r % 4 - 1);
          value[j] = 0.25 * static_cast<double>(r) + static_cast<double>(j);
        }
        const UtilRow row{type, n, index.data(), value.data()};
        writer.add(row);
        if (r < rows) appendWords(written, row);
      }
      // Flushed before the file is repositioned, so that rows still held by the writer are on file
      // when reading starts.
      writer.flush();
    }
    ASSERT_EQ(xcpntd(files.data, 0.0), 0);
    std::vector<std::int64_t> read;
    std::size_t calls = 0;
    UtilRowReader reader(files.data, rows, asRead);
    for (const std::vector<UtilRow>* got; !(got = &reader.next())->empty(); ++calls)
      for (const UtilRow& row : *got) appendWords(read, row);
    EXPECT_EQ(read, written);
    EXPECT_GT(calls, 10u);
    EXPECT_TRUE(reader.next().empty());
    std::int64_t n = 0;
    // Row 30001 has type 30001 % 5 = 1, since 30001 % 11 is 4 and not 3, and (30001 * 7) % 13 = 5
    // entries. Getting these values shows that the file stands at the first word of that row.
    EXPECT_EQ(QrvReadData(files.data, asRead, &n, index.data(), value.data()), rows % 5);
    EXPECT_EQ(n, (rows * 7) % 13);
    EXPECT_EQ(value[0], 0.25 * static_cast<double>(rows));
    xexit(0);
  });
  EXPECT_EQ(code, 0);
}

// Row by row the step ends with the message that says so; in blocks with the file's failure to
// give the bytes the rows would take.
TEST(UtilRows, ReadingPastTheLastRowEndsTheStep) {
  for (const bool blocks : {false, true}) {
    LogCapture log;
    const int code = runStep([&] {
      UtilFileSet files{};
      ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Out), 0);
      std::int64_t index[2] = {0, -1};
      double value[2] = {2.0, 1.0};
      writeUtilRow(files.out, {kRowResponseMissing, 0, index, value});
      ASSERT_EQ(xcpntd(files.out, 0.0), 0);
      if (blocks) {
        // Two rows are asked for and the file holds one, so the step has to end in one of the two
        // calls.
        UtilRowReader reader(files.out, 2, asRead);
        reader.next();
        reader.next();
      } else {
        // Starts at a value no row has, so that n == 0 below proves the call stored it.
        std::int64_t n = -5;
        EXPECT_EQ(QrvReadData(files.out, asRead, &n, index, value), kRowResponseMissing);
        EXPECT_EQ(n, 0);
        QrvReadData(files.out, asRead, &n, index, value);
      }
      ADD_FAILURE() << "read past the end";
    });
    EXPECT_NE(code, 0) << blocks;
    if (!blocks) {
      EXPECT_EQ(code, 1012);
      EXPECT_TRUE(log.has(856, 1313));
    }
  }
}

}  // namespace
}  // namespace qrv
