// The files and listings of a run as a pipeline reads them: output data sets, the JSON file, BY
// labels, interrupted runs, the files users bring, and a standard output that cannot be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/log.h"

extern char** environ;

namespace files_test {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qrv_files_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log() const { return read("log"); }
  // Whether the log holds catalog message (catalog, number) with these inserts.
  bool logged(int catalog, int number, const std::vector<qrv::MsgArg>& inserts) const {
    qrv::Severity severity = qrv::Severity::Note;
    const std::string text = qrv::formatCatalogMessage(catalog, number, inserts, &severity);
    return log().find((severity == qrv::Severity::Error ? "ERROR: " : "NOTE: ") + text) != std::string::npos;
  }

  // Runs the program p.qrv in the test's folder with `args`; standard output goes where
  // `redirect` says (the file "out" by default). The exit status, -1 for a signal.
  int run(const std::string& program, const std::string& args = "", const std::string& redirect = ">out") const {
    write("p.qrv", program);
    const std::string command = "cd '" + dir_.string() + "' && '" QRV_PROGRAM "' p.qrv --data-dir . " + args + " " +
                                redirect + " 2>log";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // The fields of the lines of a CSV file that holds no quoted commas.
  std::vector<std::vector<std::string>> csvLines(const std::string& name) const {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(read(name));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t at = 0;
      for (;;) {
        const std::size_t comma = line.find(',', at);
        fields.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      lines.push_back(fields);
    }
    return lines;
  }

  fs::path dir_;
};

// Character values are written as held: the first row is not padded to the variable's width,
// where other programs would read "ab  " as a level of its own.
TEST_F(Files, OutputDataSetsWriteCharacterValuesAsHeld) {
  write("d.csv", "treatment_long,x,y\nab,1,2\nabcd,2,3\nab,3,5\nabcd,4,4\nab,5,7\nabcd,6,6\n");
  ASSERT_EQ(run("quorvel data=d; class treatment_long; model y = x treatment_long; output out=o pred;\nrun;\n"
                "quorvel data=d blup(method=direct)=b; class treatment_long; model y = x; random treatment_long;"
                " parms (1) (1);\nrun;\n"),
            0)
      << log();
  const auto o = csvLines("o.csv");
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0], (std::vector<std::string>{"treatment_long", "x", "y", "Pred"}));
  EXPECT_EQ(o[1][0], "ab");
  EXPECT_EQ(o[2][0], "abcd");
  // BLUE rows: the intercept (Effect is as wide as "treatment_long"), then x; then the BLUP rows.
  // A blank character value is written as an empty quoted field.
  const auto b = csvLines("b.csv");
  ASSERT_EQ(b.size(), 1u + 2u + 2u);
  EXPECT_EQ(b[0], (std::vector<std::string>{"ParameterType", "Effect", "treatment_long", "Solution"}));
  EXPECT_EQ((std::vector<std::string>{b[1][0], b[1][1], b[1][2]}), (std::vector<std::string>{"BLUE", "Intercept", "\"\""}));
  EXPECT_EQ((std::vector<std::string>{b[3][0], b[3][1], b[3][2]}),
            (std::vector<std::string>{"BLUP", "treatment_long", "ab"}));
  for (const auto* file : {&o, &b})
    for (const auto& line : *file)
      for (const auto& field : line) EXPECT_TRUE(field.empty() || field.back() != ' ') << "'" << field << "'";
}

// The JSON file goes through no name that can be planted, keeps the permissions of the file it
// replaces, is written in place into a FIFO (or a link to one) and to standard output for "-".
TEST_F(Files, JsonFileTargets) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  const std::string program = "quorvel data=d; model y = x;\nrun;\n";
  fs::create_directories(dir_ / "elsewhere");
  write("elsewhere/victim", "precious\n");
  fs::create_symlink(dir_ / "elsewhere" / "victim", dir_ / "planted.json.tmp");
  write("private.json", "old\n");
  fs::permissions(dir_ / "private.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe2").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "pipe2", dir_ / "linked.json");

  auto tablesOf = [](const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() || !j.contains("tables") ? std::size_t{0} : j["tables"].size();
  };
  for (const char* target : {"planted.json", "private.json"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(run(program, std::string("--json ") + target), 0) << log();
    EXPECT_GT(tablesOf(read(target)), 5u);
  }
  EXPECT_EQ(read("elsewhere/victim"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "planted.json.tmp"));
  EXPECT_EQ(fs::status(dir_ / "private.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A reader holds each FIFO open, so the run neither waits nor outgrows the pipe's buffer.
  for (const char* target : {"pipe.json", "linked.json"}) {
    SCOPED_TRACE(target);
    const int reader = ::open((dir_ / target).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int status = run(program, std::string("--json ") + target);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(status, 0) << log();
    EXPECT_GT(tablesOf(got), 5u);
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked.json"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe2"));

  ASSERT_EQ(run(program, "--json -"), 0) << log();
  EXPECT_GT(tablesOf(read("out")), 5u);
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  // Nothing else was left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d.csv", "elsewhere", "linked.json", "log", "out", "p.qrv", "pipe.json",
                                             "pipe2", "planted.json", "planted.json.tmp", "private.json"}));
}

// Each BY group's tables are headed by its values in the listing and carry them in the JSON;
// tables outside the groups (the timing table, a step without BY) carry none.
TEST_F(Files, ByGroupsAreLabelled) {
  write("d.csv", "g,k,x,y\nFemale,1,1,2\nFemale,1,2,3\nFemale,1,3,5\nMale,2.5,1,4\nMale,2.5,2,4\nMale,2.5,3,7\n");
  ASSERT_EQ(run("quorvel data=d; by g k; model y = x; performance;\nrun;\nquorvel data=d; model y = x;\nrun;\n",
                "--json t.json"),
            0)
      << log();
  const std::string listing = read("out");
  const std::size_t first = listing.find("\ng=Female, k=1\n");
  const std::size_t second = listing.find("\ng=Male, k=2.5\n");
  ASSERT_NE(first, std::string::npos) << listing;
  ASSERT_NE(second, std::string::npos) << listing;
  EXPECT_LT(first, second);
  // Each label stands once, right before its group's first table.
  EXPECT_EQ(listing.find("g=Female", first + 2), std::string::npos);
  EXPECT_EQ(listing.find("g=Male", second + 2), std::string::npos);
  EXPECT_LT(listing.find("Model Information", first), second);

  const nlohmann::json tables = nlohmann::json::parse(read("t.json"))["tables"];
  const nlohmann::json female = nlohmann::json::parse(R"([{"name": "g", "value": "Female"}, {"name": "k", "value": 1}])");
  const nlohmann::json male = nlohmann::json::parse(R"([{"name": "g", "value": "Male"}, {"name": "k", "value": 2.5}])");
  std::vector<std::string> seen;  // the BY group of each table in order: F, M or -
  for (const auto& t : tables) seen.push_back(!t.contains("by") ? "-" : t["by"] == female ? "F" : t["by"] == male ? "M" : "?");
  ASSERT_GT(seen.size(), 6u);
  std::string pattern;
  for (const auto& s : seen)
    if (pattern.empty() || pattern.back() != s[0]) pattern += s;
  // Female's tables, Male's, the timing table of the first step, then the second step's.
  EXPECT_EQ(pattern, "FM-") << tables.dump().substr(0, 400);
  std::size_t timing = 0;
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (tables[i]["name"] == "Timing") timing = i;
  ASSERT_GT(timing, 0u);
  EXPECT_EQ(seen[timing], "-");
  EXPECT_EQ(seen[timing - 1], "M");
}

// The JSON file may not be the file of a data set the program names, an output one or an input
// one, under any name that reaches it (a path through another folder, a link): the step that
// names it is refused before it reads or writes anything, and the file keeps what it held, as
// does every data set. An earlier step runs as usual; the run's JSON file is not written.
TEST_F(Files, TheJsonFileCannotBeADataSetsFile) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  fs::create_directories(dir_ / "res");
  fs::create_directories(dir_ / "sub");
  const std::string fit = "quorvel data=d; model y = x; output out=first pred; run;\n";
  struct Case {
    std::string program, json, statement, dataSet;
    int line, column;
  } cases[] = {
      {"quorvel data=d; model y = x; output out=o pred; run;\n", "o.csv", "OUTPUT", "o", 1, 41},
      {"quorvel data=d; model y = x; output out=res.o pred; run;\n", "sub/../res/o.csv", "OUTPUT", "res.o", 1, 41},
      {fit + "quorvel data=d blup=res.o; model y = x; run;\n", "link.json", "QUORVEL", "res.o", 2, 21},
      {"quorvel data=d; model y = x; run;\n", "./d.csv", "QUORVEL", "d", 1, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " --json " + c.json);
    write("o.csv", "kept\n");
    write("res/o.csv", "kept too\n");
    fs::remove(dir_ / "link.json");
    fs::create_symlink(dir_ / "res" / "o.csv", dir_ / "link.json");
    fs::remove(dir_ / "first.csv");
    const std::string before = read("d.csv");
    EXPECT_EQ(run(c.program, "--lib res=res --json " + c.json), 2) << log();
    EXPECT_TRUE(logged(901, 1620, {c.statement, c.dataSet, c.json, std::int64_t{c.line}, std::int64_t{c.column}})) << log();
    EXPECT_EQ(read("d.csv"), before);
    EXPECT_EQ(read("o.csv"), "kept\n");
    EXPECT_EQ(read("res/o.csv"), "kept too\n");
    EXPECT_EQ(fs::exists(dir_ / "first.csv"), c.line == 2);
  }
}

// The JSON file may not be the program file, under any name, nor a link to nothing, which would
// be replaced by the file or followed to a place the user did not name: the run is refused
// before any step, and the files and links stay as they were.
TEST_F(Files, TheJsonFileCannotBeTheProgramOrALinkToNothing) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  const std::string program = "quorvel data=d; model y = x; output out=o pred; run;\n";
  fs::create_symlink("p.qrv", dir_ / "program.json");
  fs::create_symlink("gone/t.json", dir_ / "dangling.json");
  struct Case {
    std::string json;
    int message;
    std::string target;
  } cases[] = {{"p.qrv", 8, "p.qrv"}, {"program.json", 8, "p.qrv"}, {"dangling.json", 9, "gone/t.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(run(program, "--json " + c.json), 2) << log();
    EXPECT_TRUE(logged(904, c.message, {c.json, c.target})) << log();
    EXPECT_EQ(read("p.qrv"), program);
    EXPECT_FALSE(fs::exists(dir_ / "o.csv"));
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "program.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// A JSON file that cannot be written, in a folder that does not exist, where a folder stands or
// with a name longer than the file system takes (300 characters; 255 is the most), is refused
// before any step runs: the output data sets are not written only to be lost with it. A name of
// 250 characters is written, though the file's temporary name beside it is longer.
TEST_F(Files, AJsonFileThatCannotBeWrittenIsRefusedBeforeAnyStep) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  const std::string program = "quorvel data=d; model y = x; output out=o pred; run;\n";
  fs::create_directories(dir_ / "folder.json");
  const std::string longest = std::string(245, 'n') + ".json";
  ASSERT_EQ(run(program, "--json " + longest), 0) << log();
  EXPECT_TRUE(fs::is_regular_file(dir_ / longest));
  fs::remove(dir_ / longest);
  fs::remove(dir_ / "o.csv");
  struct Case {
    std::string json, reason;
  } cases[] = {{"missing/t.json", std::strerror(ENOENT)},
               {"folder.json", "it is a folder"},
               {std::string(295, 'n') + ".json", std::strerror(ENAMETOOLONG)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(run(program, "--json " + c.json), 2) << log();
    EXPECT_TRUE(logged(904, 20, {c.json, c.reason})) << log();
    EXPECT_EQ(log().find("ended with code"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(dir_ / "o.csv"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.json"));
}

// An output data set that fails while its rows are written is reported in words, with the file
// and the reason, never with the data service's status number.
TEST_F(Files, AFailedWriteIsReportedWithoutAStatusNumber) {
  std::string csv = "y,x\n";
  for (int i = 0; i < 50000; ++i) csv += std::to_string(i % 13) + "," + std::to_string(i % 17) + "\n";
  write("d.csv", csv);
  fs::create_symlink("/dev/full", dir_ / "o.csv");
  EXPECT_EQ(run("quorvel data=d; model y = x; output out=o pred; run;\n"), 2) << log();
  EXPECT_TRUE(logged(903, 8, {"o", std::strerror(ENOSPC), "./o.csv"})) << log();
  EXPECT_EQ(log().find("status -"), std::string::npos) << log();
  EXPECT_EQ(log().find("-2147"), std::string::npos) << log();
}

// A scratch (utility) file of the fit that cannot be written ends the step with 1012, as a failed
// computation does, never with the code of a table that could not be written (120). A file-size
// limit, with its signal ignored, makes the write fail; the log goes through a pipe, which the
// limit does not bound.
TEST_F(Files, AUtilityFileThatCannotBeWrittenEndsTheStepWith1012) {
  std::string csv = "g,x,y\n";
  for (int i = 0; i < 20000; ++i)
    csv += std::to_string(i % 50) + "," + std::to_string(i % 7) + "," + std::to_string((i * 37) % 101) + "\n";
  write("big.csv", csv);
  write("p.qrv", "quorvel data=big; class g; model y = x; random g; run;\n");
  const std::string command = "cd '" + dir_.string() + "' && (trap '' XFSZ; ulimit -f 128; exec '" QRV_PROGRAM
                              "' p.qrv --data-dir . 2>&1 >/dev/null) | cat >log";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(logged(904, 1, {std::int64_t{1}, std::int64_t{1}, "p.qrv", std::int64_t{1012}})) << log();
}

// A run ended by a signal, a crash or an abort among them, removes its private temporary
// directory and output temporaries and ends by that signal. The run is held mid-step by a
// standard output nobody reads any more: its second BY group's listing outgrows the pipe.
TEST_F(Files, SignalsRemoveTheRunsTemporaries) {
  std::string csv = "g,id,x,y\n";
  for (const char* g : {"first", "second"})
    for (int id = 0; id < 4000; ++id)
      for (int x = 0; x < 2; ++x) csv += std::string(g) + "," + std::to_string(id) + "," + std::to_string(x) + "," +
                                         std::to_string((id * 7 + x * 3) % 11) + "\n";
  write("d.csv", csv);
  write("p.qrv",
        "quorvel data=d; by g; class id; model y = x; random int / subject=id solution; output out=res.o pred;\nrun;\n");
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(dir_ / "res");
  // The environments and arguments, made before fork: the child only calls what is safe there.
  // In a sanitized build the sanitizer's own handling of crashes is switched off, so that the
  // crash ends the run as it does in a user's build; one more case keeps it (below).
  std::vector<std::string> env;
  std::string asanOptions;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asanOptions = *e + 13;
    else if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + (dir_ / "tmp").string());
  std::vector<std::string> sanitizerEnv = env;
  sanitizerEnv.push_back("ASAN_OPTIONS=" + asanOptions);
  env.push_back("ASAN_OPTIONS=" + asanOptions + (asanOptions.empty() ? "" : ":") +
                "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:handle_sigtrap=0");
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& e : strings) p.push_back(e.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> envp = pointers(env), sanitizerEnvp = pointers(sanitizerEnv);
  std::vector<std::string> args = {QRV_PROGRAM, (dir_ / "p.qrv").string(), "--data-dir", dir_.string(),
                                   "--lib",     "res=" + (dir_ / "res").string(), "--json",
                                   (dir_ / "res" / "t.json").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = (dir_ / "log").string();

  struct Case {
    int signal;
    const char* name;
    bool sanitizerHandles = false;  // the sanitizer reports the crash, after the clean-up
  };
  // Every signal whose default action ends a process and that can be caught (SIGPIPE the
  // program ignores): those that end it, then the crashes.
  std::vector<Case> cases = {
      {SIGTERM, "SIGTERM"},     {SIGINT, "SIGINT"},     {SIGHUP, "SIGHUP"},       {SIGXFSZ, "SIGXFSZ"},
      {SIGQUIT, "SIGQUIT"},     {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGXCPU, "SIGXCPU"},     {SIGIO, "SIGIO"},
      {SIGPWR, "SIGPWR"},       {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, "SIGRTMIN+0"}, {SIGRTMAX, "SIGRTMIN+"},
      {SIGSEGV, "SIGSEGV"},     {SIGBUS, "SIGBUS"},     {SIGABRT, "SIGABRT"},     {SIGILL, "SIGILL"},
      {SIGFPE, "SIGFPE"},       {SIGTRAP, "SIGTRAP"},   {SIGSYS, "SIGSYS"}};
#if defined(__SANITIZE_ADDRESS__)
  cases.push_back({SIGSEGV, "SIGSEGV", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.sanitizerHandles ? " (sanitizer)" : ""));
    // SIGXFSZ comes from a file-size limit the utility files outgrow; the others from here.
    const bool limit = c.signal == SIGXFSZ;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const rlimit core{0, 0};
      ::setrlimit(RLIMIT_CORE, &core);
      if (limit) {
        const rlimit size{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &size);
      }
      ::execve(argv[0], argv.data(), c.sanitizerHandles ? sanitizerEnvp.data() : envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    // Read until the second group has begun; then stop reading.
    while (limit || listing.find("g=second") == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      listing.append(buffer, static_cast<std::size_t>(n));
    }
    if (!limit) {
      EXPECT_NE(listing.find("g=second"), std::string::npos);
      // The run has its temporary directory: the first group's data pass made it.
      EXPECT_FALSE(fs::is_empty(dir_ / "tmp"));
      ::kill(pid, c.signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    if (c.sanitizerHandles) {
      EXPECT_NE(read("log").find("AddressSanitizer"), std::string::npos) << read("log");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << "\n" << read("log");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::directory_iterator(dir_ / "tmp")->path();
    EXPECT_TRUE(fs::is_empty(dir_ / "res"));
    EXPECT_NE(read("log").find(c.name), std::string::npos) << read("log");
    fs::remove_all(dir_ / "tmp");
    fs::create_directories(dir_ / "tmp");
  }
}

// A TMPDIR that cannot hold the run's private folder fails the run, naming the folder and the
// reason; no other folder, of a name others could guess, takes its place.
TEST_F(Files, ATemporaryFolderThatCannotBeMadeIsAnError) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  write("plain-file", "not a folder\n");
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  struct Case {
    fs::path tmpdir;
    int error;
  } cases[] = {{dir_ / "no-such-folder", ENOENT}, {dir_ / "plain-file", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.string());
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const int status = run("quorvel data=d; model y = x;\nrun;\n");
    EXPECT_EQ(status, 2) << log();
    EXPECT_TRUE(logged(903, 80, {qrv::MsgArg(c.tmpdir.string()), qrv::MsgArg(std::strerror(c.error))})) << log();
  }
  if (before != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

// A JSON file or an output data set whose target is a block device (or a link to one) is
// refused: writing it would overwrite a disk. The node stays as it was.
TEST_F(Files, ABlockDeviceTargetIsRefused) {
  write("d.csv", "y,x\n1,1\n2,2\n3,4\n5,3\n");
  // Device 0:0 has no driver: even a write that got through would change nothing.
  for (const char* name : {"disk.json", "o.csv"})
    if (::mknod((dir_ / name).c_str(), S_IFBLK | 0600, makedev(0, 0)) != 0)
      GTEST_SKIP() << "no block device can be made here: " << std::strerror(errno);
  fs::create_symlink(dir_ / "disk.json", dir_ / "linked.json");
  const std::string reason = "the target is a block device, which is never written";
  const std::string program = "quorvel data=d; model y = x; output out=o pred;\nrun;\n";
  // The JSON file is checked before any step runs.
  for (const char* target : {"disk.json", "linked.json"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(run(program, std::string("--json ") + target), 2) << log();
    EXPECT_TRUE(logged(904, 20, {qrv::MsgArg(target), qrv::MsgArg(reason)})) << log();
    EXPECT_EQ(log().find("ended with code"), std::string::npos) << log();
  }
  EXPECT_EQ(run(program), 2) << log();
  EXPECT_TRUE(logged(903, 8, {qrv::MsgArg("o"), qrv::MsgArg(reason), qrv::MsgArg((fs::path(".") / "o.csv").string())}))
      << log();
  EXPECT_TRUE(fs::is_block_file(dir_ / "disk.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked.json"));
  EXPECT_TRUE(fs::is_block_file(dir_ / "o.csv"));
}

// What R and other programs write: NA and NaN in a numeric column are missing values; an
// infinity is refused with file, line and column; a file separated by semicolons or tabs, and a
// FIFO named as a data set, are called what they are.
TEST_F(Files, FilesUsersBring) {
  // As R's write.csv(row.names = FALSE) writes a column with missing values, and a "." for a
  // missing character value, which leaves its observation out as a missing CLASS value.
  write("r.csv", "\"y\",\"x\",\"g\"\n1.5,1,\"a\"\nNA,2,\"a\"\n2.5,3,\"b\"\nNaN,4,\"b\"\n3.1,5,\"a\"\n4.2,6,\"b\"\n"
                 "5.3,7,.\n");
  ASSERT_EQ(run("quorvel data=r; class g; model y = x g;\nrun;\n", "--json t.json"), 0) << log();
  const nlohmann::json tables = nlohmann::json::parse(read("t.json"))["tables"];
  bool found = false;
  for (const auto& t : tables) {
    if (t["name"] != "NObs") continue;
    found = true;
    EXPECT_EQ(t["rows"][0][1], 7) << t.dump();
    EXPECT_EQ(t["rows"][1][1], 4) << t.dump();
  }
  EXPECT_TRUE(found);

  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> inLog;
  } cases[] = {
      {"inf.csv", "y,x\n1,2\n2,-inf\n", {"inf.csv", "line 3", "column 2 (x)"}},
      {"big.csv", "y,x\n1,2\n2,Infinity\n", {"big.csv", "line 3", "column 2 (x)"}},
      {"semi.csv", "\"y\";\"x\"\n1;2\n2;3\n", {"semi.csv", "(;)"}},
      {"tab.csv", "y\tx\n1\t2\n2\t3\n", {"tab.csv", "tab"}},
      {"fifo.csv", nullptr, {"fifo.csv", "FIFO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.text) write(c.file, c.text);
    const std::string member = std::string(c.file).substr(0, std::string(c.file).find('.'));
    EXPECT_NE(run("quorvel data=" + member + "; model y = x;\nrun;\n"), 0);
    EXPECT_NE(log().find("ERROR"), std::string::npos) << log();
    for (const std::string& text : c.inLog) EXPECT_NE(log().find(text), std::string::npos) << log();
    EXPECT_EQ(log().find("does not exist"), std::string::npos) << log();
  }
}

// A standard output that is full or closed loses the listing, and says so; the run still
// completes the JSON file and the output data set, and ends with a non-zero status. The full
// output is a full device made in the test's own folder.
TEST_F(Files, AStandardOutputThatCannotBeWritten) {
  write("d.csv", "g,x,y\na,1,2\na,2,3\na,3,5\nb,1,4\nb,2,4\nb,3,7\n");
  const std::string program = "quorvel data=d; by g; model y = x; output out=o pred;\nrun;\n";
  ASSERT_EQ(run(program, "--json all.json"), 0) << log();
  const std::size_t all = nlohmann::json::parse(read("all.json"))["tables"].size();
  ASSERT_GT(all, 10u);
  struct Case {
    const char* redirect;
    std::string reason;
  };
  std::vector<Case> cases = {{">&-", std::strerror(EBADF)}};
  const bool full = ::mknod((dir_ / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
  const int fullError = full ? 0 : errno;
  if (full) cases.push_back({">full", std::strerror(ENOSPC)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    fs::remove(dir_ / "o.csv");
    EXPECT_NE(run(program, "--json t.json", c.redirect), 0);
    EXPECT_NE(log().find("ERROR"), std::string::npos) << log();
    EXPECT_NE(log().find(c.reason), std::string::npos) << log();
    EXPECT_NE(log().find("code 120"), std::string::npos) << log();
    EXPECT_EQ(nlohmann::json::parse(read("t.json"))["tables"].size(), all);
    EXPECT_EQ(csvLines("o.csv").size(), 7u);
  }
  if (!full) GTEST_SKIP() << "no full device can be made here (" << std::strerror(fullError) << ")";
}

}  // namespace files_test
