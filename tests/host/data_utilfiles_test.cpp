#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/utilfiles.h"

namespace qrv {
namespace {

std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with("ut-") ? 1 : 0;
  return n;
}

UtilRequest request(const char* member) {
  UtilRequest r{};
  std::memset(r.library, ' ', 8);
  std::memcpy(r.library, "WORK", 4);
  std::memset(r.member, ' ', 8);
  std::memcpy(r.member, member, std::strlen(member));
  r.fileNumber = 7;
  r.attributes = static_cast<std::int32_t>(0x82000008u);
  r.version = 1;
  return r;
}

TEST(DataUtilFiles, WriteRewindReadAndDelete) {
  LogCapture log;
  const std::string& dir = runTemporaryDirectory();
  std::size_t before = filesIn(dir);
  UtilRequest req = request("UTDATA");
  UtilFile* f = nullptr;
  ASSERT_EQ(xcopen(&f, &req), 0);
  EXPECT_EQ(filesIn(dir), before + 1);
  std::vector<double> rows(1000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.5 * static_cast<double>(i);
  for (double v : rows) ASSERT_EQ(xcwrite(f, &v, 8), 0);
  ASSERT_EQ(xcpntd(f, 0.0), 0);
  double v;
  for (double want : rows) {
    ASSERT_EQ(xcread(f, &v, 8), 0);
    ASSERT_EQ(v, want);
  }
  EXPECT_EQ(xcread(f, &v, 8), kUtilEnd);
  // Byte positions, and a read of more than is left.
  ASSERT_EQ(xcpntd(f, 8.0 * 999), 0);
  ASSERT_EQ(xcread(f, &v, 8), 0);
  EXPECT_EQ(v, rows.back());
  ASSERT_EQ(xcpntd(f, 8.0 * 999 + 4), 0);
  EXPECT_LT(xcread(f, &v, 8), 0);
  EXPECT_TRUE(log.has(903, 21));
  // -2.0: written again from the start; the old rows are gone.
  ASSERT_EQ(xcpntd(f, -2.0), 0);
  double w = 42;
  ASSERT_EQ(xcwrite(f, &w, 8), 0);
  ASSERT_EQ(xcpoint(f, 0), 0);
  ASSERT_EQ(xcread(f, &v, 8), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(xcread(f, &v, 8), kUtilEnd);
  EXPECT_LT(xcpntd(f, -1.0), 0);
  ASSERT_EQ(xcclose(f, 1), 0);
  EXPECT_EQ(filesIn(dir), before);
}

TEST(DataUtilFiles, NoneIsLeftAfterTheStep) {
  LogCapture log;
  const std::string& dir = runTemporaryDirectory();
  std::size_t before = filesIn(dir);
  int code = runStep([&] {
    UtilFile* a = nullptr;
    UtilFile* b = nullptr;
    ASSERT_EQ(xcopen(&a, nullptr), 0);
    ASSERT_EQ(xcopen(&b, nullptr), 0);
    char x = 'x';
    xcwrite(a, &x, 1);
    EXPECT_EQ(openUtilityFileCount(), 2);
    EXPECT_EQ(filesIn(dir), before + 2);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(openUtilityFileCount(), 0);
  EXPECT_EQ(filesIn(dir), before);
}

}  // namespace
}  // namespace qrv
