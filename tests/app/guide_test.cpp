// Every program of the user's guide runs, as written, over the bundled examples: the guide cannot
// promise what the program does not do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct GuideProgram {
  int line;  // of the fence in the guide
  std::string text;
};

// The blocks fenced as ```qrv.
std::vector<GuideProgram> guidePrograms(const std::string& path) {
  std::ifstream in(path);
  std::vector<GuideProgram> programs;
  std::string line;
  bool inside = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!inside && line == "```qrv") {
      inside = true;
      programs.push_back({number, ""});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      programs.back().text += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << path << ": a qrv block is not closed";
  return programs;
}

std::string slurp(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(Guide, EveryProgramRunsCleanlyOnTheBundledData) {
  const fs::path source = QRV_SOURCE_DIR;
  const auto programs = guidePrograms((source / "docs/guide.md").string());
  ASSERT_GE(programs.size(), 10u);
  // The programs write their OUTPUT data sets into the data library: a copy, not the sources.
  const fs::path dir = fs::temp_directory_path() / ("qrv_guide_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(source / "examples"))
    if (entry.path().extension() == ".csv") fs::copy_file(entry.path(), dir / entry.path().filename());
  for (const auto& p : programs) {
    SCOPED_TRACE("docs/guide.md line " + std::to_string(p.line));
    std::ofstream(dir / "p.qrv") << p.text;
    const std::string command = "cd '" + dir.string() + "' && '" QRV_PROGRAM "' p.qrv >out 2>log";
    const int raw = std::system(command.c_str());
    const std::string log = slurp(dir / "log");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_NE(slurp(dir / "out").find("Model Information"), std::string::npos) << "no listing";
  }
  fs::remove_all(dir);
}

}  // namespace
