// THREADS and CPUCOUNT bound every pool of threads the program starts: the CSV reader, the Type 3
// tests' puddle and the levelization workers. The test reads which pool a run starts from its
// notes and counts the running program's threads, as a process monitor would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/program_run.h"

extern char** environ;

namespace {

class ThreadBounds : public test::ProgramRun {
 protected:
  struct Sampled {
    int mostThreads = 0;
    int status = -1;
  };

  // Runs the program with `options` on `program` over the test's data, counting its threads
  // until it ends.
  Sampled runSampled(const std::vector<std::string>& options, const std::string& program) {
    std::ofstream(dir_ / "p.qrv") << program;
    std::vector<std::string> args = {QRV_PROGRAM};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& a : {(dir_ / "p.qrv").string(), std::string("--data-dir"), dir_.string()}) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Sampled s;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return s;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    int raw = 0;
    for (;;) {
      std::error_code ec;
      int n = 0;
      for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) ++n;
      s.mostThreads = std::max(s.mostThreads, n);
      if (::waitpid(pid, &raw, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return s;
  }
};

// A file of 16 MB that the reader takes in four pieces or more where the settings allow; a
// model of 322 columns whose Type 3 test runs on a puddle where they allow.
TEST_F(ThreadBounds, NoPoolOutgrowsTheSettings) {
  std::mt19937_64 gen(55);
  std::string big = "s,d,f,x,y\n";
  for (int i = 0; i < 650000; ++i)
    big += std::to_string(i % 5000) + ',' + std::to_string(i % 97) + ',' + std::to_string(i % 4) + ",0." +
           std::to_string(gen() % 1000000) + ',' + std::to_string(gen() % 100000) + ".5\n";
  ASSERT_GT(big.size(), std::size_t{16} << 20);
  data("big", big);
  std::string wide = "a,b,x,y\n";
  for (int i = 0; i < 960; ++i)
    wide += std::to_string(i % 320) + ',' + std::to_string(i % 7) + ",0." + std::to_string(gen() % 1000) + ',' +
            std::to_string(gen() % 1000) + '\n';
  data("wide", wide);
  const std::string read = "quorvel data=big noinfo nofit; model y = x; run;";
  const std::string type3 = "quorvel data=wide; class a b; model y = a x; random b; test a; run;";
  // The pool a run starts is read from its DEBUG=THREADS notes, which do not depend on timing;
  // the threads counted while it runs can only fall short of those at once, so they bound it
  // from above.
  struct Case {
    std::vector<std::string> options;
    const std::string& program;
    std::string pool;  // the note of the threaded path taken, or "" for none
    int size;          // its count
    int most;          // threads at once, the main one and one helper included
  };
  const std::vector<Case> cases = {
      {{"--threads", "1", "--cpucount", "1"}, read, "", 0, 2},
      {{"--threads", "0", "--cpucount", "8"}, read, "", 0, 2},
      {{"--cpucount", "4"}, read, "CSV reader pieces", 4, 5},
      {{"--threads", "1", "--cpucount", "1"}, type3, "", 0, 2},
      {{"--cpucount", "3"}, type3, "puddle threads", 3, 5},
      // Levelization forced onto workers: two for each CPU, none with THREADS off.
      {{"--cpucount", "1", "--macro", "_testthread=1"}, type3, "kernel threads running", 2, 4},
      {{"--threads", "0", "--macro", "_testthread=1"}, type3, "", 0, 2},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& o : c.options) what += o + " ";
    SCOPED_TRACE(what + (&c.program == &read ? "reading" : "Type 3"));
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--option", "DEBUG=THREADS"});
    const Sampled s = runSampled(options, c.program);
    ASSERT_EQ(s.status, 0) << log();
    std::ifstream in(dir_ / "log");
    const std::string notes((std::istreambuf_iterator<char>(in)), {});
    int largest = 0;
    bool any = false;
    for (std::size_t at = 0; (at = notes.find("DEBUG: threads: ", at)) != std::string::npos; ++at) {
      const std::size_t end = notes.find('\n', at);
      const std::string line = notes.substr(at + 16, end - at - 16);
      if (line.rfind("puddle work items", 0) == 0) continue;
      any = true;
      if (!c.pool.empty() && line.rfind(c.pool + ": ", 0) == 0) largest = std::max(largest, std::stoi(line.substr(c.pool.size() + 2)));
    }
    if (c.pool.empty()) EXPECT_FALSE(any) << notes;
    else EXPECT_EQ(largest, c.size) << notes;
    EXPECT_LE(s.mostThreads, c.most);
  }
}

}  // namespace
