// The quorvel program run as a user runs it: arguments, program files, exit status, listing on
// standard output and log on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the quorvel program through the shell on small programs written for each test and checks
// three things a user sees: exit status, standard output and standard error. The fixture gives
// each test its own folder, which is also the working directory of the run, so data sets and
// programs are named without a path. A run leaves its streams in files there and returns them as
// one result. The tests then look for pieces of messages and for output data sets, whose presence
// or absence shows whether a step ran.
struct Result {
  // No normal exit gives -1, since WEXITSTATUS yields 0 to 255, so a run that did not exit
  // normally cannot match an expected status.
  int status = -1;
  std::string out;
  std::string err;
};

class Program : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several run at once, in one process
    // or in many.
    dir_ = fs::temp_directory_path() / ("qrv_app_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Six complete rows: a has three levels of two rows each, so it can serve as a class variable
    // or a number, and x varies within each level.
    write("d.csv", "y,a,x\n1,1,1\n2,1,2\n3,2,1\n5,2,3\n4,3,2\n6,3,4\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Runs the program with `args` pasted unquoted into the command, so the shell splits them into
  // words and a name with a space would need its own quotes. Each call overwrites the stream files
  // of the one before; what an earlier run wrote survives only in its Result.
  Result run(const std::string& args, const std::string& input = "") {
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    // Written even when `input` is empty, because the command redirects from this file and the
    // shell would fail without it.
    write("stdin", input);
    const std::string command = "cd '" + dir_.string() + "' && '" QRV_PROGRAM "' " + args + " <stdin >'" + out +
                                "' 2>'" + err + "'";
    Result r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read(out);
    r.err = read(err);
    return r;
  }
  // A file that cannot be opened reads as an empty string, not as a failure.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(Program, HelpListsTheOptionsAndBadArgumentsAreRefused) {
  Result help = run("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--data-dir", "--lib", "--json", "--threads", "--cpucount", "--option", "--macro"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  Result none = run("");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no program file"), std::string::npos);
  Result bad = run("--threads x p.qrv");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--threads"), std::string::npos);
}

// A system option value the program cannot use ends the run before any step, with the option,
// the value and what the option takes; the same value spelled as it should be runs.
TEST_F(Program, ASystemOptionValueThatCannotBeUsedEndsTheRunBeforeAnyStep) {
  // The OUTPUT statement makes pred.csv the visible trace of a step that ran.
  write("fit.qrv", "quorvel data=d; model y = x; output out=pred pred; run;\n");
  const struct {
    const char* args;
    std::vector<std::string> inErr;
  } cases[] = {
      {"--option MEMSIZE=bogus", {"MEMSIZE", "\"bogus\"", "K, M, G or T"}},
      {"--option MEMSIZE=1", {"MEMSIZE", "\"1\"", "K, M, G or T"}},
      {"--option MEMSIZE=-5", {"MEMSIZE", "\"-5\"", "K, M, G or T"}},
      {"--option THREADS=x", {"THREADS", "\"x\"", "0 or more"}},
      {"--option CPUCOUNT=0", {"CPUCOUNT", "\"0\"", "1 or more"}},
      {"--option VALIDVARNAME=bogus", {"VALIDVARNAME", "\"bogus\"", "V7, UPCASE or ANY"}},
      {"--option DEBUG=bogus", {"DEBUG", "\"bogus\"", "SYN, SEM or THREADS"}},
  };
  // The cases share one folder, so a pred.csv left by any of them would fail the later ones too.
  // The accepted run therefore comes after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(std::string(c.args) + " fit.qrv");
    EXPECT_EQ(r.status, 2);
    for (const std::string& text : c.inErr) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("of fit.qrv ended with code"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "pred.csv"));
  }
  // The lower-case validvarname=upcase must be accepted as well. This run also shows that fit.qrv
  // itself is sound, so the refusals above come from the options.
  Result good = run("--option MEMSIZE=64M --option validvarname=upcase --option DEBUG= fit.qrv");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(fs::exists(dir_ / "pred.csv"));
}

TEST_F(Program, BadInputEndsWithOneClearErrorAndANonZeroStatus) {
  // Line and column count from 1: in the third line, two blanks and `model y = x / ` fill columns
  // 1 to 16, so `bogus` starts at 17.
  write("syntax.qrv", "quorvel data=d;\n  class a;\n  model y = x / bogus;\n");
  write("path.qrv", "quorvel data='../d';\n  model y = x;\n");
  write("stray.qrv", "quorvel data=d; model y = x; run;\nproc print;\n");
  write("ragged.csv", "y,a\n1,2\n3\n");
  write("ragged.qrv", "quorvel data=ragged; model y = a;\n");
  // A directory with a program's name exists as a path but holds no text to run, so the message
  // has to say what it is.
  fs::create_directories(dir_ / "folder.qrv");
  struct Case {
    const char* args;
    std::vector<std::string> inErr;
  } cases[] = {
      {"missing.qrv", {"missing.qrv"}},
      {"syntax.qrv", {"bogus", "line 3", "column 17", "syntax.qrv"}},
      {"path.qrv", {"../d"}},
      {"stray.qrv", {"proc", "stray.qrv", "line 2"}},
      {"ragged.qrv", {"ragged", "line 3"}},
      {"folder.qrv", {"folder.qrv", "directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
    for (const std::string& text : c.inErr) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
}

TEST_F(Program, StepsOfAProgramRunInOrderFromAFileOrStandardInput) {
  // The second step has no RUN statement and ends with the text. Each step fills one line, hence
  // the ranges 1-1 and 2-2 in the log.
  const std::string program = "quorvel data=d; class a; model y = x; run;\nquorvel data=d; model y = x;\n";
  write("two.qrv", program);
  Result fromFile = run("two.qrv");
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_NE(fromFile.err.find("lines 1-1 of two.qrv ended with code 0"), std::string::npos) << fromFile.err;
  EXPECT_NE(fromFile.err.find("lines 2-2 of two.qrv ended with code 0"), std::string::npos) << fromFile.err;
  Result fromInput = run("-", program);
  EXPECT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_NE(fromInput.err.find("of standard input ended with code 0"), std::string::npos) << fromInput.err;
}

// cmake --install puts the program where the prefix says, and it runs there by name: its
// catalogs are built in and its run path finds the BLAS it was linked with.
TEST_F(Program, TheInstalledProgramRunsByName) {
  // Two steps up from the program give the build folder, as x/y/quorvel gives x; cmake --install
  // needs that folder, so the program must sit exactly one level below it.
  const fs::path build = fs::path(QRV_PROGRAM).parent_path().parent_path();
  const fs::path prefix = dir_ / "prefix";
  const std::string install = "cmake --install '" + build.string() + "' --prefix '" + prefix.string() + "' >'" +
                              (dir_ / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << read((dir_ / "install.log").string());
  ASSERT_TRUE(fs::exists(prefix / "bin" / "quorvel"));
  // The same BLAS as the build's, not the one the system would pick for the name.
  auto blas = [&](const fs::path& program) {
    const std::string out = (dir_ / "ldd").string();
    std::system(("ldd '" + program.string() + "' >'" + out + "' 2>&1").c_str());
    const std::string text = read(out);
    // Keeps the library's name and resolved path and stops before " (", where ldd prints the load
    // address, which can differ from one run to the next.
    const std::size_t at = text.find("libopenblas");
    return at == std::string::npos ? std::string() : text.substr(at, text.find(" (", at) - at);
  };
  EXPECT_EQ(blas(prefix / "bin" / "quorvel"), blas(QRV_PROGRAM));
  write("fit.qrv", "quorvel data=d; model y = x;\n");
  // Calls the shell directly because run() names the built program by its path. The prefix goes
  // first in PATH, so the installed program is found before any other of that name.
  const std::string command = "cd '" + dir_.string() + "' && PATH='" + (prefix / "bin").string() +
                              "':\"$PATH\" quorvel fit.qrv >stdout 2>stderr";
  const int raw = std::system(command.c_str());
  const std::string err = read((dir_ / "stderr").string());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
  EXPECT_NE(err.find("ended with code 0"), std::string::npos) << err;
  EXPECT_NE(read((dir_ / "stdout").string()).find("Model Information"), std::string::npos);
}

// A step without DATA= reads the data set the run created last (here the OUTPUT data set of the
// step before); before any was created it has no data set, and says so.
TEST_F(Program, AStepWithoutDataReadsTheDataSetCreatedLast) {
  // Only the first step's output has the variable pred, so the second step can fit its model only
  // if it reads that data set and not d.
  write("chain.qrv",
        "quorvel data=d; class a; model y = x; output out=work.p pred; run;\n"
        "quorvel; model y = pred; output out=q resid; run;\n");
  Result chain = run("chain.qrv");
  EXPECT_EQ(chain.status, 0) << chain.err;
  EXPECT_NE(chain.err.find("lines 2-2 of chain.qrv ended with code 0"), std::string::npos) << chain.err;
  // The header is 16 characters long and shows the chain: the columns of d, then Pred from the
  // first step, then Resid from the second.
  EXPECT_EQ(read((dir_ / "q.csv").string()).substr(0, 16), "y,a,x,Pred,Resid") << chain.err;

  // d.csv lies in the folder here too, but no step of this run created it, so it does not count as
  // the last data set.
  write("none.qrv", "quorvel; model y = x; run;\n");
  Result none = run("none.qrv");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("ERROR"), std::string::npos) << none.err;
  // The step's code appears in the log only; a process status holds 0 to 255, and the program ends
  // with 2.
  EXPECT_NE(none.err.find("ended with code 1008"), std::string::npos) << none.err;
}

}  // namespace
