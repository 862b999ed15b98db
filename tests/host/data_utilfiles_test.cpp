/*
 * Exercises utility files through their whole life: opening, writing, positioning, reading,
 * emptying and closing, with their presence in the run's temporary directory checked alongside.
 * Counts of directory entries are taken before and after, since the directory is shared by the
 * whole run. One test leaves files open for the end of the step to remove, and the last puts
 * symbolic links at the files' names and checks that the link's target keeps its text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/utilfiles.h"

namespace qrv {
namespace {

// Counts only names beginning with "ut-", so other entries in the directory do not disturb the
// before and after comparison.
std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with("ut-") ? 1 : 0;
  return n;
}

// Both names are eight characters, padded with blanks and without a terminator. The member may
// have at most eight characters: the copy has no bound of its own.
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
  // Multiples of 0.5 are exact in binary, so the values read back can be compared with ==.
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
  // Position 7992 is where the last of the 1000 eight-byte rows begins, so one full read still
  // succeeds.
  ASSERT_EQ(xcread(f, &v, 8), 0);
  EXPECT_EQ(v, rows.back());
  // Position 7996 leaves 4 of the 8000 bytes: a read of 8 is then an error with a message, unlike
  // the plain kUtilEnd at the exact end.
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
  // Not every negative position is a command: -2.0 empties the file, but -1.0 is refused.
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
    // Neither file is closed in this step, so the counts after runStep show what the step's end
    // cleans up. An ASSERT that fails here leaves only the lambda.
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

// A utility file is a new file of its own: a link planted at its name (or put in place of an open
// one) is never followed, so nothing outside the run's folder is written or emptied.
TEST(DataUtilFiles, NoLinkIsFollowed) {
  namespace fs = std::filesystem;
  LogCapture log;
  const fs::path dir = runTemporaryDirectory();
  const fs::path victim = fs::temp_directory_path() / ("qrv_victim_" + std::to_string(::getpid()));
  std::ofstream(victim) << "precious\n";
  auto victimText = [&] {
    std::ifstream in(victim);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The names run ut-<process>-<count>-<member>.bin: the next one is known from this one.
  UtilRequest req = request("UTDATA");
  UtilFile* f = nullptr;
  ASSERT_EQ(xcopen(&f, &req), 0);
  const std::string prefix = "ut-" + std::to_string(::getpid()) + "-";
  fs::path open;
  long count = -1;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // std::stol stops at the next hyphen: after the prefix, "12-utdata.bin" gives 12. The highest
    // count belongs to the file just opened, as earlier tests may have left others.
    const long n = std::stol(name.substr(prefix.size()));
    if (n > count) count = n, open = e.path();
  }
  ASSERT_FALSE(open.empty());
  const fs::path next = dir / (prefix + std::to_string(count + 1) + "-utdata.bin");
  fs::create_symlink(victim, next);
  UtilFile* g = nullptr;
  // The name is already taken by the link, so the open must fail with EEXIST and hand back no
  // file.
  EXPECT_LT(xcopen(&g, &req), 0);
  EXPECT_EQ(g, nullptr);
  ASSERT_TRUE(log.has(903, 20));
  EXPECT_EQ(log.find(903, 20).inserts,
            (std::vector<std::string>{next.string(), "the file cannot be created", std::strerror(EEXIST)}));
  EXPECT_EQ(victimText(), "precious\n");
  fs::remove(next);

  // Emptying an open file empties that file, whatever now stands at its name.
  double v = 1.5;
  ASSERT_EQ(xcwrite(f, &v, 8), 0);
  // A rename does not detach the open file: f still refers to the file now called moved.bin, while
  // its former name leads to the victim.
  fs::rename(open, dir / "moved.bin");
  fs::create_symlink(victim, open);
  ASSERT_EQ(xcpntd(f, -2.0), 0);
  v = 2.5;
  ASSERT_EQ(xcwrite(f, &v, 8), 0);
  ASSERT_EQ(xcpntd(f, 0.0), 0);
  double w = 0;
  ASSERT_EQ(xcread(f, &w, 8), 0);
  EXPECT_EQ(w, 2.5);
  EXPECT_EQ(xcread(f, &w, 8), kUtilEnd);
  EXPECT_EQ(victimText(), "precious\n");
  // Eight bytes, not sixteen: the 1.5 was dropped by the emptying and only the 2.5 remains, in the
  // renamed file.
  EXPECT_EQ(fs::file_size(dir / "moved.bin"), 8u);
  fs::remove(open);
  fs::remove(dir / "moved.bin");
  xcclose(f, 0);
  fs::remove(victim);
}

}  // namespace
}  // namespace qrv
