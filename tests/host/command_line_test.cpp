/*
 * Runs argument lists through applyCommandLine and checks both results: the CommandLine it fills
 * and the settings it leaves behind for the platform calls that read them. Those settings live
 * outside the CommandLine object, so the tests read them back through calls such as xoptcgt,
 * zquerythreads and xyrngef, and the fixture resets them after each test. Rejected lists are
 * judged by the returned false and by pieces of the error text, not by its full wording. Within
 * one test the settings carry over from one call to the next, which makes the order of calls
 * matter.
 */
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

// Gives each test a data directory, dir_, and puts the host settings back afterwards, since they
// would otherwise reach the next test in the same process.
class CommandLineTest : public testing::DataDir {
 protected:
  void TearDown() override {
    resetHostSettings();
    DataDir::TearDown();
  }
};

// Both spellings of an option, "--name value" and "--name=value", are mixed in one list, with the
// program file ahead of them.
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
  // The count comes back as 3, the --cpucount value, although --threads gave 4; it is both the
  // return value and cpus.
  EXPECT_EQ(zquerythreads(&on, &cpus), 3);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(cpus, 3);
  EXPECT_EQ(xoptcgt("VALIDVARNAME"), "ANY");
  EXPECT_EQ(ztestthread("", 0), 1);
  // The same sleep.csv is reached in two ways: the plain name through --data-dir, and the mine.
  // prefix through --lib. Both stay open together until the closes below, which are guarded
  // because EXPECT_NE lets the test go on after a null.
  DataSet* one = xdsopen("sleep");
  DataSet* two = xdsopen("mine.sleep");
  EXPECT_NE(one, nullptr);
  EXPECT_NE(two, nullptr);
  if (one) xoclose(one, 0);
  if (two) xoclose(two, 0);

  // A lone "-" is taken as the program, not as an unknown option. This second call runs on top of
  // the settings of the first, so on has to change from 1 to 0.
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
      // A sign is no part of a count, also where the number it gives would do.
      {{"a.qrv", "--threads", "-0"}, "\"-0\""},
      {{"a.qrv", "--threads=+2"}, "\"+2\""},
      {{"a.qrv", "--cpucount", "-0"}, "\"-0\""},
      {{"a.qrv", "--option", "THREADS=-0"}, "\"-0\""},
      // A short option is an unknown option, never a second program file.
      {{"a.qrv", "-x"}, "unknown option \"-x\""},
      {{"-x", "a.qrv"}, "unknown option \"-x\""},
      {{"a.qrv", "--option", "FOO=1"}, "FOO"},
      {{"a.qrv", "--option", "DEBUG"}, "NAME=VALUE"},
      {{"a.qrv", "--macro", "=1"}, "--macro"},
      {{"a.qrv", "--lib", "nolib"}, "LIB=DIR"},
      {{"a.qrv", "--lib", "x=/no/such/dir"}, "/no/such/dir"},
      {{"a.qrv", "--data-dir", "/no/such/dir"}, "/no/such/dir"},
      {{"a.qrv", "--verbose", "1"}, "--verbose"},
      {{"a.qrv", "--json"}, "--json needs a value"},
  };
  // The named text has to occur somewhere in the message. Where the expected text includes the
  // quotes, as in "-0", the argument must be quoted exactly as it was typed, sign included.
  for (const Case& c : cases) {
    CommandLine cl;
    std::string error;
    EXPECT_FALSE(applyCommandLine(c.args, &cl, &error)) << c.named;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

// MEMSIZE is held in bytes, whatever the spelling: a suffix K, M, G or T in either case is a
// power of 1024.
TEST_F(CommandLineTest, MemsizeIsHeldInBytes) {
  // 1024 * 1024 bytes. The largest case, 8192t, is 8192 * 1024^4 = 2^53 bytes, the same as
  // 8589934592 * kMi; all these products are exact in a double, so the test can compare with
  // EXPECT_EQ.
  constexpr double kMi = 1048576.0;
  const struct {
    const char* value;
    double bytes;
  } cases[] = {
      {"64M", 64 * kMi},    {"64m", 64 * kMi},           {"67108864", 64 * kMi}, {"65536K", 64 * kMi},
      {"1024k", kMi},       {"1048576", kMi},            {"3G", 3072 * kMi},     {"3g", 3072 * kMi},
      {"2T", 2097152 * kMi}, {"8192t", 8589934592 * kMi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CommandLine cl;
    std::string error;
    ASSERT_TRUE(applyCommandLine({"a.qrv", "--option", std::string("memsize=") + c.value}, &cl, &error)) << error;
    // Starts at 0, which no case expects, so a call that stored nothing would fail the comparison.
    double bytes = 0;
    EXPECT_EQ(xyrngef("MEMSIZE", bytes), 0);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// A value a system option cannot use is refused with the option, the value and what the option
// takes, and is not set; every value the program reads is accepted.
TEST_F(CommandLineTest, ASystemOptionValueThatCannotBeUsedIsRefused) {
  // The size limits are tried just outside: 1023K is one K short of 1M, 8193T one T above 8192T,
  // and 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit integer. After
  // --option the message gives the option's name in capitals, even for "memsize=1".
  const struct {
    std::vector<std::string> args;
    const char* option;   // as the message names it
    const char* value;    // as given
    const char* expects;  // part of what the message says the option takes
  } refused[] = {
      {{"--option", "MEMSIZE=bogus"}, "--option MEMSIZE", "\"bogus\"", "K, M, G or T"},
      {{"--option", "memsize=1"}, "--option MEMSIZE", "\"1\"", "K, M, G or T"},
      {{"--option", "MEMSIZE=-5"}, "--option MEMSIZE", "\"-5\"", "K, M, G or T"},
      {{"--option", "MEMSIZE=0"}, "--option MEMSIZE", "\"0\"", "K, M, G or T"},
      {{"--option", "MEMSIZE=1023K"}, "--option MEMSIZE", "\"1023K\"", "from 1M"},
      {{"--option", "MEMSIZE=8193T"}, "--option MEMSIZE", "\"8193T\"", "to 8192T"},
      {{"--option", "MEMSIZE=18446744073709551616"}, "--option MEMSIZE", "\"18446744073709551616\"", "to 8192T"},
      {{"--option", "MEMSIZE=64MB"}, "--option MEMSIZE", "\"64MB\"", "K, M, G or T"},
      {{"--option", "MEMSIZE=1.5G"}, "--option MEMSIZE", "\"1.5G\"", "K, M, G or T"},
      {{"--option", "MEMSIZE=M"}, "--option MEMSIZE", "\"M\"", "K, M, G or T"},
      {{"--option", "MEMSIZE="}, "--option MEMSIZE", "\"\"", "K, M, G or T"},
      {{"--option", "THREADS=x"}, "--option THREADS", "\"x\"", "0 or more"},
      {{"--option", "threads=-1"}, "--option THREADS", "\"-1\"", "0 or more"},
      {{"--threads", "abc"}, "--threads", "\"abc\"", "0 or more"},
      {{"--option", "CPUCOUNT=0"}, "--option CPUCOUNT", "\"0\"", "1 or more"},
      {{"--cpucount", "2.5"}, "--cpucount", "\"2.5\"", "1 or more"},
      {{"--option", "VALIDVARNAME=bogus"}, "--option VALIDVARNAME", "\"bogus\"", "V7, UPCASE or ANY"},
      {{"--option", "VALIDVARNAME=anything"}, "--option VALIDVARNAME", "\"anything\"", "V7, UPCASE or ANY"},
      {{"--option", "VALIDVARNAME="}, "--option VALIDVARNAME", "\"\"", "V7, UPCASE or ANY"},
      {{"--option", "DEBUG=bogus"}, "--option DEBUG", "\"bogus\"", "SYN, SEM or THREADS"},
      {{"--option", "DEBUG=syn,parse"}, "--option DEBUG", "\"syn,parse\"", "SYN, SEM or THREADS"},
      {{"--option", "NOSUCH=1"}, "--option", "\"NOSUCH\"", "MEMSIZE"},
      {{"--option", "MEMSIZE"}, "--option", "\"MEMSIZE\"", "NAME=VALUE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    // The program file is supplied so that the option is the only thing wrong with the list.
    args.push_back("a.qrv");
    CommandLine cl;
    std::string error;
    EXPECT_FALSE(applyCommandLine(args, &cl, &error));
    for (const char* part : {c.option, c.value, c.expects}) EXPECT_NE(error.find(part), std::string::npos) << error;
    // Nothing resets the settings between cases, so these are the values of options never set:
    // empty text, except THREADS, which reads "1". A refused value that was stored after all would
    // show here.
    EXPECT_EQ(xoptcgt("MEMSIZE"), "");
    EXPECT_EQ(xoptcgt("THREADS"), "1");
    EXPECT_EQ(xoptcgt("VALIDVARNAME"), "");
    EXPECT_EQ(xoptcgt("DEBUG"), "");
  }

  // Has to follow the refused cases, because these values are stored and would break the checks
  // for unset options above. Both ends of the MEMSIZE range are included, names match in either
  // case, and DEBUG takes a list separated by commas or blanks, or nothing at all, whereas an
  // empty VALIDVARNAME is refused.
  for (const char* accepted : {"MEMSIZE=1M", "MEMSIZE=8192T", "THREADS=0", "CPUCOUNT=1", "VALIDVARNAME=v7",
                               "VALIDVARNAME=Upcase", "VALIDVARNAME=any", "DEBUG=", "DEBUG= ", "DEBUG=syn,sem",
                               "DEBUG=SYN SEM threads"}) {
    CommandLine cl;
    std::string error;
    EXPECT_TRUE(applyCommandLine({"a.qrv", "--option", accepted}, &cl, &error)) << accepted << ": " << error;
  }
}

}  // namespace
}  // namespace qrv
