// What users' files and machines do to data sets: failing disks, planted links, killed writers,
// odd headers and directories where files belong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "host/data/run_temporaries.h"
#include "host/log.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using DataUserFiles = testing::DataDir;

// Recurses until the stack runs out; the frames cannot be folded away.
volatile bool gStopRecursion = false;
[[gnu::noinline]] int overflowTheStack(int depth) {
  if (gStopRecursion) return 0;
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return overflowTheStack(depth + 1) + frame[0];
}

// Writes `rows` observations of one numeric variable to `name`; the status of the first failed
// xoput (kDataOk when none), and xoclose's status unless `leaveOpen` (then the step completes it).
struct WriteResult {
  int put = kDataOk;
  int close = kDataOk;
};
WriteResult writeRows(const char* name, int rows, bool leaveOpen) {
  WriteResult r;
  DataSet* out = xdscreate(name);
  if (out == nullptr) return {kDataBadArgument, kDataBadArgument};
  OutputDefs* defs = nullptr;
  xvputi(out, 1, kPutPlain, &defs, 1);
  double cell = 0;
  VarDescriptor d;
  xvnamei(&d);
  std::strcpy(d.name, "value");
  xvputd(defs, &d, &cell);
  r.put = xvpute(defs);
  for (int i = 0; i < rows; ++i) {
    cell = 1000000.125 + i;
    const int rc = xoput(defs);
    if (r.put == kDataOk) r.put = rc;
  }
  if (!leaveOpen) r.close = xoclose(out, 0);
  return r;
}

// A failed write, flush or rename fails the step once, with the system's reason, and leaves
// neither the data set nor a temporary file. A file-size limit stands in for a full disk: it is
// set in a child process, which reports through its exit code.
TEST_F(DataUserFiles, FailedOutputFailsTheStepOnceWithTheReason) {
  struct Case {
    const char* what;
    rlim_t limit;  // 0: no limit
    int rows;
    bool leaveOpen;
    bool putFails;  // an xoput reports the failure (a full buffer was written)
    int reason;     // errno of the reason given
  };
  const std::vector<Case> cases = {
      {"last flush", 64, 20, false, false, EFBIG},
      {"write of a full buffer, completed by the step", 64 << 10, 200000, true, true, EFBIG},
      {"rename over a directory", 0, 3, false, false, EISDIR},
  };
  fs::create_directory(fs::path(dir_) / "out.csv");
  for (const Case& c : cases) {
    auto body = [&] {
      if (c.limit != 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{c.limit, c.limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      LogCapture log;
      WriteResult r;
      const int code = runStep([&] { r = writeRows("out", c.rows, c.leaveOpen); });
      const LogRecord m = log.find(903, 8);
      std::vector<std::string> faults;
      if (code < 1012) faults.push_back("step code " + std::to_string(code));
      if ((r.put != kDataOk) != c.putFails) faults.push_back("xoput status " + std::to_string(r.put));
      if (!c.leaveOpen && r.close != kDataWriteFailed) faults.push_back("xoclose status " + std::to_string(r.close));
      if (log.count(903, 8) != 1) faults.push_back(std::to_string(log.count(903, 8)) + " messages 903/8");
      if (m.inserts.size() != 3 || m.inserts[0] != "out" || m.inserts[1] != std::strerror(c.reason))
        faults.push_back("message inserts " + (m.inserts.size() > 1 ? m.inserts[1] : std::string()));
      if (log.has(903, 12)) faults.push_back("reported as written");
      if (fileCount() != 0 || !fs::is_directory(fs::path(dir_) / "out.csv")) faults.push_back("files left");
      for (const auto& f : faults) std::cerr << c.what << ": " << f << "\n";
      return faults.empty();
    };
    if (c.limit == 0) {
      EXPECT_TRUE(body()) << c.what;
    } else {
      EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "") << c.what;
    }
  }
}

// The rows go to no name that could be planted beforehand; a replaced data set keeps its
// permissions; a killed writer leaves nothing.
TEST_F(DataUserFiles, TemporaryFileCannotBeRedirectedOrLeftBehind) {
  LogCapture log;
  std::string victimDir = (fs::temp_directory_path() / "qrv-victim-XXXXXX").string();
  ASSERT_NE(::mkdtemp(victimDir.data()), nullptr);
  const std::string victim = victimDir + "/victim.txt";
  std::ofstream(victim) << "precious\n";
  // Links at names a writer might pick: its process number and a count.
  for (int n = 0; n < 1000; ++n) {
    fs::create_symlink(victim, fs::path(dir_) / (".keep.csv.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  }
  writeFile("keep.csv", "value\n1\n");
  ASSERT_EQ(::chmod((fs::path(dir_) / "keep.csv").c_str(), 0604), 0);
  EXPECT_EQ(runStep([&] { EXPECT_EQ(writeRows("keep", 2, false).close, kDataOk); }), 0);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  EXPECT_EQ(readFile("keep.csv"), "value\n1000000.125\n1000001.125\n");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir_) / "keep.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  fs::remove_all(victimDir);
  for (auto& e : fs::directory_iterator(dir_)) {
    if (e.is_symlink()) fs::remove(e.path());
  }

  // Killed while writing: no file is left in the library.
  EXPECT_EXIT(
      {
        runStep([&] {
          writeRows("killed", 200000, true);
          ::raise(SIGKILL);
        });
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep.csv"});
}

TEST_F(DataUserFiles, DirectoryWhereADataSetIsExpected) {
  fs::create_directory(fs::path(dir_) / "d.csv");
  LogCapture log;
  int status = 0;
  EXPECT_EQ(xdsopen("D", &status), nullptr);
  EXPECT_EQ(status, kDataReadFailed);
  const LogRecord r = log.find(903, 5);
  ASSERT_EQ(r.inserts.size(), 3u);
  EXPECT_NE(r.inserts[1].find("directory"), std::string::npos) << r.inserts[1];
  EXPECT_FALSE(log.has(903, 3));
}

// A FIFO or a device where a data set's file should be is called what it is, and never read:
// it could wait, or go on, without end. As an output data set's file it takes the rows in place.
TEST_F(DataUserFiles, FifosAndDevicesNamedAsDataSets) {
  ASSERT_EQ(::mkfifo((fs::path(dir_) / "pipe.csv").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", fs::path(dir_) / "Null.csv");
  LogCapture log;
  struct Case {
    const char* name;
    const char* file;
    const char* kind;
  } cases[] = {{"pipe", "pipe.csv", "FIFO (named pipe)"}, {"null", "Null.csv", "character device"}};
  for (const Case& c : cases) {
    log.clear();
    int status = 0;
    EXPECT_EQ(xdsopen(c.name, &status), nullptr) << c.name;
    EXPECT_EQ(status, kDataReadFailed);
    EXPECT_EQ(log.find(903, 52).inserts,
              (std::vector<std::string>{c.name, (fs::path(dir_) / c.file).string(), c.kind}));
    EXPECT_FALSE(log.has(903, 3));
  }
  EXPECT_EQ(runStep([&] { EXPECT_EQ(writeRows("null", 3, false).close, kDataOk); }), 0);
  EXPECT_TRUE(fs::is_symlink(fs::path(dir_) / "Null.csv"));
  EXPECT_EQ(fileCount(), 0u);
}

// NA and NaN in numeric columns are read as missing values, and a note counts them.
TEST_F(DataUserFiles, NotAvailableFieldsAreCounted) {
  writeFile("r.csv", "\"y\",\"x\",\"g\"\n1.5,1,\"a\"\nNA,2,\"NA\"\nNaN,NA,\"b\"\n");
  LogCapture log;
  DataSet* ds = xdsopen("r");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(log.find(903, 53).inserts, (std::vector<std::string>{"r", "3"}));
  std::int32_t y = 0;
  xvfind(ds, "y", 1, &y, 0);
  VarDescriptor* d = nullptr;
  ASSERT_EQ(xvname(ds, y, &d), kDataOk);
  EXPECT_EQ(d->type, kNumericVar);
  xoclose(ds, 0);
  // Read once while open: the second open shares the values and says nothing again.
  log.clear();
  ds = xdsopen("r");
  DataSet* again = xdsopen("r");
  EXPECT_EQ(log.count(903, 53), 1);
  xoclose(again, 0);
  xoclose(ds, 0);
}

// A signal that ends the process removes the registered temporaries (a directory with what it
// holds, and named files, however many) and nothing else; the process ends by that signal.
TEST_F(DataUserFiles, ASignalRemovesTheRunsTemporaries) {
  const fs::path tree = fs::path(dir_) / "run-tmp";
  const fs::path named = fs::path(dir_) / ".out.csv.x.tmp";
  const fs::path kept = fs::path(dir_) / "kept.csv";
  constexpr int kMany = 200;  // more than fit the first table of slots
  auto many = [&](int k) { return fs::path(dir_) / (".many" + std::to_string(k) + ".tmp"); };
  EXPECT_EXIT(
      {
        fs::create_directories(tree / "sub" / "deeper");
        for (const fs::path& f : {tree / "ut-1", tree / "sub" / "a.csv", tree / "sub" / "deeper" / "b"})
          std::ofstream(f) << "x";
        std::ofstream(named) << "rows";
        std::ofstream(kept) << "y\n1\n";
        // A child of this process: what the test program registered (its own run directory)
        // is not the child's to remove.
        for (int slot = 0; slot < 4096; ++slot) forgetTemporary(slot);
        registerTemporary(tree.string(), true);
        forgetTemporary(registerTemporary(kept.string(), false));
        for (int k = 0; k < kMany; ++k) {
          std::ofstream(many(k)) << k;
          if (registerTemporary(many(k).string(), false) < 0) std::_Exit(3);
        }
        registerTemporary(named.string(), false);
        installSignalCleanup();
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "SIGTERM");
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(fs::exists(kept));
  for (int k = 0; k < kMany; ++k) EXPECT_FALSE(fs::exists(many(k))) << k;
}

// A crash removes them too, a stack overflow among them (the handler has a stack of its own);
// the crash then goes on to the action it had before (in a sanitized build, the sanitizer's).
TEST_F(DataUserFiles, ACrashRemovesTheRunsTemporaries) {
  const fs::path tree = fs::path(dir_) / "run-tmp";
  EXPECT_EXIT(
      {
        fs::create_directories(tree);
        std::ofstream(tree / "ut-1") << "x";
        for (int slot = 0; slot < 4096; ++slot) forgetTemporary(slot);
        registerTemporary(tree.string(), true);
        installSignalCleanup();
        std::cerr << "overflowing\n";
        overflowTheStack(0);
        std::_Exit(0);
      },
      [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }, "overflowing");
  EXPECT_FALSE(fs::exists(tree));
}

// A non-ASCII character of a header becomes one underscore, however many bytes it takes; a wide
// header is checked for clashing names as a whole.
TEST_F(DataUserFiles, HeadersOfUsersFiles) {
  writeFile("h.csv", "na\xC3\xAFve,gr\xC3\xB6\xC3\x9F" "e,\xE2\x82\xAC" "1\n1,2,3\n");
  LogCapture log;
  DataSet* ds = xdsopen("h");
  ASSERT_NE(ds, nullptr);
  VarDescriptor* d = nullptr;
  std::vector<std::string> names;
  for (std::int32_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(xvname(ds, k, &d), kDataOk);
    names.emplace_back(d->nameView());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"na_ve", "gr__e", "_1"}));
  xoclose(ds, 0);
  char text[] = "\xC3\xA9t\xC3\xA9 ";
  zname(0, text, 6);
  EXPECT_STREQ(text, "_t_   ");

  constexpr int kColumns = 50000;
  std::string header, row;
  for (int k = 1; k <= kColumns; ++k) {
    header += (k > 1 ? ",c" : "c") + std::to_string(k);
    row += (k > 1 ? ",1" : "1");
  }
  writeFile("wide.csv", header + "\n" + row + "\n");
  writeFile("clash.csv", header + ",C17\n" + row + ",2\n");
  ds = xdsopen("wide");
  ASSERT_NE(ds, nullptr);
  std::int32_t n = 0;
  xvfind(ds, "c50000", 6, &n, 0);
  EXPECT_EQ(n, kColumns);
  xoclose(ds, 0);
  EXPECT_EQ(xdsopen("clash"), nullptr);
  EXPECT_NE(log.find(903, 5).inserts[1].find("C17 appears twice"), std::string::npos);
}

}  // namespace
}  // namespace qrv
