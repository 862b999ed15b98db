// A scratch data library for the data-service tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/datasets.h"

namespace qrv::testing {

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrv-data-XXXXXX").string();
    // mkdtemp overwrites the X's in pattern with a unique suffix, so dir_ takes its value only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setDataDirectory(dir_);
  }
  void TearDown() override {
    setDataDirectory(".");
    // With an error_code, remove_all reports a failed deletion there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void writeFile(const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // next call opens it.
    std::ofstream(std::filesystem::path(dir_) / name, std::ios::binary) << text;
  }
  std::string readFile(const std::string& name) {
    std::ifstream in(std::filesystem::path(dir_) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) { return std::filesystem::exists(std::filesystem::path(dir_) / name); }
  std::size_t fileCount() {
    std::size_t n = 0;
    // Subdirectories and their contents are not counted, but a temporary file left beside the data
    // sets is.
    for (auto& e : std::filesystem::directory_iterator(dir_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string dir_;
};

}  // namespace qrv::testing
