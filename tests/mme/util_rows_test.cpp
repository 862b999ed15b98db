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

std::vector<std::int64_t> rawWords(UtilFile* f) {
  EXPECT_EQ(xcpntd(f, 0.0), 0);
  std::vector<std::int64_t> words;
  std::int64_t w;
  while (xcread(f, &w, 8) == 0) words.push_back(w);
  return words;
}

std::int64_t bitsOf(double v) {
  std::int64_t w;
  std::memcpy(&w, &v, 8);
  return w;
}

std::string field(const char* p, std::size_t n) { return std::string(p, n); }

TEST(UtilRows, RowsAreWrittenWordForWordAndReadBack) {
  LogCapture log;
  std::vector<std::int64_t> words, chained;
  std::vector<UtilRow> back;
  std::vector<std::vector<std::int64_t>> backIndex;
  std::vector<std::vector<double>> backValue;
  UtilRequest request{};
  const int code = runStep([&] {
    UtilFileSet files{};
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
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
      UtilRow row{0, 0, index.data(), value.data()};
      readUtilRow(nullptr, files.data, row);
      back.push_back(row);
      backIndex.push_back(index);
      backValue.push_back(value);
    }
    // One read a row, each with the next row's header: the rows as the file holds them.
    ASSERT_EQ(xcpntd(files.data, 0.0), 0);
    std::int64_t header[2];
    readUtilRowHeader(files.data, header);
    std::vector<char> bytes;
    std::vector<std::int32_t> types;
    for (int r = 0; r < 3; ++r) types.push_back(readUtilRowChained(files.data, header, r == 2, bytes));
    EXPECT_EQ(types, (std::vector<std::int32_t>{kRowUsed, kRowHeaderOnly, kRowOutputOnly}));
    chained.resize(bytes.size() / 8);
    std::memcpy(chained.data(), bytes.data(), bytes.size());
    // Emptied and written again from the first row.
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
    writeUtilRow(files.data, {kRowHeaderOnly, 0, nullptr, nullptr});
    EXPECT_EQ(rawWords(files.data), (std::vector<std::int64_t>{9, 0}));
    xexit(0);
  });
  ASSERT_EQ(code, 0);
  const std::vector<std::int64_t> expected = {
      0, 3, 0, 2, 5, 2, 1, bitsOf(1.0), bitsOf(0.5), bitsOf(1.0), bitsOf(3.25), bitsOf(1.0),
      9, 0,
      11, 1, 0, 1, -1, bitsOf(1.0), bitsOf(4.0), bitsOf(missingValue())};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(chained, expected);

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

TEST(UtilRows, ReadingPastTheLastRowEndsTheStep) {
  LogCapture log;
  const int code = runStep([&] {
    UtilFileSet files{};
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Out), 0);
    std::int64_t index[2] = {0, -1};
    double value[2] = {2.0, 1.0};
    writeUtilRow(files.out, {kRowResponseMissing, 0, index, value});
    ASSERT_EQ(xcpntd(files.out, 0.0), 0);
    std::int64_t n = -5;
    EXPECT_EQ(QrvReadData(nullptr, files.out, &n, index, value), kRowResponseMissing);
    EXPECT_EQ(n, 0);
    QrvReadData(nullptr, files.out, &n, index, value);
    ADD_FAILURE() << "read past the end";
  });
  EXPECT_EQ(code, 1012);
  EXPECT_TRUE(log.has(856, 1313));
}

}  // namespace
}  // namespace qrv
