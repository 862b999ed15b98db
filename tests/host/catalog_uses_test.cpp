// Every message a source folder writes (listed in <folder>/catalog_uses.txt) is in its catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/log.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;

TEST(Catalogs, EveryListedMessageIsInItsCatalog) {
  fs::path root = QRV_SOURCE_DIR;
  int files = 0;
  // Misses are collected and reported after the walk, so one run lists each of them instead of
  // stopping at the first.
  std::vector<std::string> absent;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory() && (name.starts_with(".") || name.starts_with("build"))) {
      // A bare continue would skip only the directory's own entry and the iterator would still
      // descend into it; this call keeps copies of the lists under hidden or build directories out
      // of the count.
      it.disable_recursion_pending();
      continue;
    }
    if (name != "catalog_uses.txt") continue;
    ++files;
    std::ifstream in(p);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      int catalog = 0, number = 0;
      if (!(fields >> catalog >> number)) {
        absent.push_back(p.string() + ":" + std::to_string(lineNo) + ": unreadable line");
        continue;
      }
      if (!catalogHasMessage(catalog, number))
        absent.push_back(fs::relative(p, root).string() + ": " + std::to_string(catalog) + " " + std::to_string(number));
    }
  }
  // With no list found, absent stays empty and the test would pass without having checked
  // anything.
  EXPECT_GE(files, 1);
  for (const auto& a : absent) ADD_FAILURE() << "message not in its catalog: " << a;
}

TEST(Catalogs, CatalogFilesAreSortedAndWellFormed) {
  fs::path dir = fs::path(QRV_SOURCE_DIR) / "host" / "catalogs";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::string line;
    // Starts anew for each catalog; the comparison is strict, so a repeated number fails as well
    // as a descending one, while 0 may come first.
    int previous = -1;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      int number = -1;
      std::string severity;
      // A line without a leading number leaves severity empty, so the severity check below fails
      // for it.
      fields >> number >> severity;
      EXPECT_GT(number, previous) << entry.path() << ": " << line;
      EXPECT_TRUE(severity == "NOTE" || severity == "WARNING" || severity == "ERROR") << entry.path() << ": " << line;
      previous = number;
    }
  }
}

}  // namespace
}  // namespace qrv
