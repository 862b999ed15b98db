#include "host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_fixture.h"
#include "host/settings.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

class CommandLineTest : public testing::DataDir {
 protected:
  void TearDown() override {
    resetHostSettings();
    DataDir::TearDown();
  }
};

TEST_F(CommandLineTest, SettingsReachTheServicesThatReadThem) {
  writeFile("sleep.csv", "x\n1\n");
  CommandLine cl;
  std::string error;
  ASSERT_TRUE(applyCommandLine({"prog.qrv", "--threads", "4", "--cpucount=3", "--option", "validvarname=ANY", "--macro",
                                "_testthread=1", "--json", "out.json", "--data-dir", dir_, "--lib", "mine=" + dir_},
                               &cl, &error))
      << error;
  EXPECT_EQ(cl.program, "prog.qrv");
  EXPECT_EQ(cl.jsonFile, "out.json");
  std::uint8_t on = 0;
  std::int32_t cpus = 0;
  EXPECT_EQ(zquerythreads(&on, &cpus), 3);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(cpus, 3);
  EXPECT_EQ(xoptcgt("VALIDVARNAME"), "ANY");
  EXPECT_EQ(ztestthread("", 0), 1);
  DataSet* one = xdsopen("sleep");
  DataSet* two = xdsopen("mine.sleep");
  EXPECT_NE(one, nullptr);
  EXPECT_NE(two, nullptr);
  if (one) xoclose(one, 0);
  if (two) xoclose(two, 0);

  CommandLine fromStdin;
  ASSERT_TRUE(applyCommandLine({"--threads=0", "-"}, &fromStdin, &error)) << error;
  EXPECT_EQ(fromStdin.program, "-");
  zquerythreads(&on, &cpus);
  EXPECT_EQ(on, 0);
}

TEST_F(CommandLineTest, AFaultyArgumentIsNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{}, "no program file"},
      {{"a.qrv", "b.qrv"}, "b.qrv"},
      {{"a.qrv", "--threads", "-1"}, "--threads"},
      {{"a.qrv", "--threads", "two"}, "two"},
      {{"a.qrv", "--cpucount", "0"}, "--cpucount"},
      {{"a.qrv", "--option", "FOO=1"}, "FOO"},
      {{"a.qrv", "--option", "DEBUG"}, "NAME=VALUE"},
      {{"a.qrv", "--macro", "=1"}, "--macro"},
      {{"a.qrv", "--lib", "nolib"}, "LIB=DIR"},
      {{"a.qrv", "--lib", "x=/no/such/dir"}, "/no/such/dir"},
      {{"a.qrv", "--data-dir", "/no/such/dir"}, "/no/such/dir"},
      {{"a.qrv", "--verbose", "1"}, "--verbose"},
      {{"a.qrv", "--json"}, "--json needs a value"},
  };
  for (const Case& c : cases) {
    CommandLine cl;
    std::string error;
    EXPECT_FALSE(applyCommandLine(c.args, &cl, &error)) << c.named;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qrv
