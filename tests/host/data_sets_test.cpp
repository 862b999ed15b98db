/*
 * Runs the data-set service end to end on small CSV files, which each test writes to its own
 * scratch directory. Reading goes from xdsopen through xbynext, which enters a group, and xybyget,
 * which fetches an observation, to the xvget calls and xoclose. Writing announces its variables
 * with xvputi, defines them, ends the definitions with xvpute and then calls xoput once per
 * observation. Code that may end early runs inside runStep, whose result is the step's exit code.
 * LogCapture collects the messages, which the tests look up by number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using DataSets = testing::DataDir;

// An absent name is not an error: xvfind still returns kDataOk and sets the number to 0. The -1
// would show that nothing was stored.
std::int32_t varNumber(DataSet* ds, const char* name) {
  std::int32_t n = -1;
  EXPECT_EQ(xvfind(ds, name, static_cast<int>(std::strlen(name)), &n, 0), kDataOk);
  return n;
}

std::string formatted(DataSet* ds, std::int32_t var, int width) {
  std::string s(static_cast<std::size_t>(width), '?');
  EXPECT_EQ(xvget1v(ds, var, width, s.data()), kDataOk);
  return s;
}

TEST_F(DataSets, VariablesAndDescriptors) {
  writeFile("mixed.csv", "x1,x2,name,x3,Flag\n1,2,alpha,3,y\n4,5,be,6,n\n");
  LogCapture log;
  DataSet* ds = xdsopen("Mixed");  // names are case-insensitive
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(varNumber(ds, "NAME"), 3);
  EXPECT_EQ(varNumber(ds, "flag  "), 5);  // blank-padded names match
  EXPECT_EQ(varNumber(ds, "nope"), 0);
  VarDescriptor* d = nullptr;
  ASSERT_EQ(xvname(ds, 3, &d), kDataOk);
  EXPECT_EQ(d->nameView(), "name");
  EXPECT_EQ(d->type, kCharVar);
  // The longest value, "alpha", sets the length for the whole column.
  EXPECT_EQ(d->length, 5);
  EXPECT_EQ(d->format.kind, FormatKind::kChar);
  EXPECT_EQ(d->formattedWidth(), 5);
  ASSERT_EQ(xvname(ds, 1, &d), kDataOk);
  EXPECT_EQ(d->type, kNumericVar);
  EXPECT_FALSE(d->hasFormat());
  // A numeric variable without a format is shown in 12 columns, whereas a character variable gets
  // a format as wide as its length.
  EXPECT_EQ(d->formattedWidth(), 12);
  EXPECT_NE(xvname(ds, 6, &d), kDataOk);
  // A failed lookup also clears the pointer, so the descriptor from the previous call cannot be
  // used by mistake.
  EXPECT_EQ(d, nullptr);
  std::int32_t count = 0;
  const std::int32_t* all = nullptr;
  ASSERT_EQ(xvallvr(ds, &count, &all), kDataOk);
  ASSERT_EQ(count, 5);
  // The array is indexed from 0 but holds variable numbers, which start at 1.
  EXPECT_EQ(all[4], 5);
  std::int64_t nobs = 0;
  ASSERT_EQ(xoinfo(ds, kInfoObsCount, &nobs), kDataOk);
  EXPECT_EQ(nobs, 2);
  std::string member;
  ASSERT_EQ(xoinfo(ds, kInfoMember, &member), kDataOk);
  // The member name is reported in upper case, whatever case was used to open it.
  EXPECT_EQ(member, "MIXED");
  xoclose(ds, 0);
}

TEST_F(DataSets, UnsafeNamesAreRefusedAndNothingOutsideIsRead) {
  writeFile("ok.csv", "a\n1\n");
  std::filesystem::create_directory(std::filesystem::path(dir_) / "sub");
  // This file exists, so refusing "sub/inner" below must come from the name and not from a missing
  // file.
  writeFile("sub/inner.csv", "a\n1\n");
  LogCapture log;
  for (const char* name : {"../ok", "sub/inner", "sub\\inner", "..", "/etc/passwd", "a.b.c", "", "1abc",
                           "abcdefghijabcdefghijabcdefghijabc", "ok.", ".ok", "o k", "\xC3\xA9t\xC3\xA9"}) {
    int status = 0;
    EXPECT_EQ(xdsopen(name, &status), nullptr) << name;
    EXPECT_EQ(status, kDataBadName) << name;
    EXPECT_EQ(xdscreate(name, &status), nullptr) << name;
  }
  // Thirteen names, each tried once for reading and once for writing, log 26 messages.
  EXPECT_EQ(log.count(903, 1), 26);
  EXPECT_EQ(log.find(903, 1).inserts[0], "../ok");
  // A 32-character name is fine; an unassigned library and an absent member are reported.
  int status = 0;
  EXPECT_EQ(xdsopen("abcdefghijabcdefghijabcdefghijab", &status), nullptr);
  EXPECT_EQ(status, kDataNotFound);
  EXPECT_TRUE(log.has(903, 3));
  EXPECT_EQ(xdsopen("mylib.ok", &status), nullptr);
  EXPECT_TRUE(log.has(903, 2));
  // The library points at the same directory, so MYLIB.ok finds ok.csv, and library names ignore
  // case too.
  ASSERT_EQ(addLibrary("mylib", dir_), kDataOk);
  DataSet* ds = xdsopen("MYLIB.ok", &status);
  ASSERT_NE(ds, nullptr);
  xoclose(ds, 0);
  EXPECT_NE(addLibrary("../x", dir_), kDataOk);
  // A library name must pass the name check, and "work" cannot be reassigned even though it is a
  // valid name.
  EXPECT_NE(addLibrary("work", dir_), kDataOk);
}

TEST_F(DataSets, MalformedFileEndsWithFileAndLine) {
  // The last row has one field where the header has two.
  writeFile("bad.csv", "a,b\n1,2\n3\n");
  LogCapture log;
  int status = 0;
  EXPECT_EQ(xdsopen("bad", &status), nullptr);
  EXPECT_EQ(status, kDataReadFailed);
  LogRecord r = log.find(903, 4);
  ASSERT_EQ(r.inserts.size(), 4u);
  EXPECT_EQ(r.inserts[0], "bad");
  EXPECT_NE(r.inserts[2].find("bad.csv"), std::string::npos);
  EXPECT_EQ(r.inserts[3], "3");
  // Header names that clash once made valid are refused too.
  writeFile("dup.csv", "a b,a_b\n1,2\n");
  EXPECT_EQ(xdsopen("dup", &status), nullptr);
  // The blank in "a b" turns into an underscore, which makes it equal to the second name.
  EXPECT_NE(log.find(903, 5).inserts[1].find("twice"), std::string::npos);
}

TEST_F(DataSets, HeaderNamesFollowValidVarName) {
  writeFile("h.csv", "my var,2nd,ok\n1,2,3\n");
  LogCapture log;
  DataSet* ds = xdsopen("h");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(varNumber(ds, "my_var"), 1);
  // A header name that starts with a digit gets an underscore in front, so no character is lost.
  EXPECT_EQ(varNumber(ds, "_2nd"), 2);
  xoclose(ds, 0);
  // The option is global and is read when a data set is opened, so the same file now keeps its
  // header names. It is cleared below so that later tests see the default.
  setSystemOption("VALIDVARNAME", "any");
  ds = xdsopen("h");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(varNumber(ds, "my var"), 1);
  xoclose(ds, 0);
  char name[] = "a-b 1  ";
  zname(0, name, 7);
  EXPECT_STREQ(name, "a-b 1  ");  // ANY leaves names alone
  clearSystemOption("VALIDVARNAME");
  // zname edits the seven bytes in place. The inner blank and the hyphen become underscores, but
  // trailing blanks count as padding and stay.
  zname(0, name, 7);
  EXPECT_STREQ(name, "a_b_1  ");
  char digit[] = "1x";
  zname(0, digit, 2);
  // The field cannot grow here, so the leading digit is replaced, unlike the header name 2nd,
  // which became _2nd.
  EXPECT_STREQ(digit, "_x");
}

TEST_F(DataSets, ByGroupsInOrderDescendingAndNotSorted) {
  writeFile("g.csv", "g,h,y\n1,b,10\n1,b,11\n1,a,12\n2,z,13\n.,z,14\n");
  LogCapture log;
  // Returns the y values of each group in reading order, so callers can check both the number of
  // groups and their contents.
  auto groups = [&](std::vector<ByVariable> by, bool notSorted) {
    std::vector<std::vector<double>> out;
    int code = runStep([&] {
      DataSet* ds = xdsopen("g");
      // A failed ASSERT leaves only the inner lambda. The step then ends normally and the caller
      // sees too few groups.
      ASSERT_NE(ds, nullptr);
      ASSERT_EQ(xbyset(ds, by.data(), static_cast<int>(by.size()), notSorted), kDataOk);
      // The handler closes the data set when the step ends, even if an error leaves it early. It
      // captures ds by value because the lambda's own variables may be gone by then.
      xytexit([ds] { xoclose(ds, 0); });
      while (xbynext(ds)) {
        std::vector<double> ys;
        while (xybyget(ds) == 1) {
          double y;
          xvget1f(ds, 3, &y);
          ys.push_back(y);
        }
        // Rewinding replays the group.
        ASSERT_EQ(xbyrwnd(ds, 66), kDataOk);
        // Only one observation is read again, so the next xbynext must skip the rest of the group
        // instead of returning it once more.
        ASSERT_EQ(xybyget(ds), 1);
        double first;
        xvget1f(ds, 3, &first);
        EXPECT_EQ(first, ys.front());
        out.push_back(ys);
      }
    });
    EXPECT_EQ(code, 0);
    return out;
  };
  // Without BY variables the data set is one group.
  EXPECT_EQ(groups({}, false).size(), 1u);
  // NOTSORTED: runs of equal values.
  auto ns = groups({{1, false}}, true);
  // The runs of g are three 1s, one 2 and one missing value. The missing value after 2 is no
  // error, because order is not checked here.
  ASSERT_EQ(ns.size(), 3u);
  EXPECT_EQ(ns[0], (std::vector<double>{10, 11, 12}));
  // g then h DESCENDING: 1 b, 1 a, 2 z, then . z is out of order (missing sorts first).
  log.clear();
  int code = runStep([&] {
    DataSet* ds = xdsopen("g");
    ByVariable by[] = {{1, false}, {2, true}};
    xbyset(ds, by, 2, false);
    xytexit([ds] { xoclose(ds, 0); });
    // xbynext does not return when the data are out of order; it ends the step with code 1008. The
    // first group, 1 b, is itself in order, yet the fault at observation 5 stops the step before
    // any group is delivered.
    bool any = xbynext(ds);
    ADD_FAILURE() << "a group was read: " << any;
  });
  EXPECT_EQ(code, 1008);
  LogRecord r = log.find(903, 7);
  ASSERT_EQ(r.inserts.size(), 6u);
  EXPECT_EQ(r.inserts[1], "5");  // observation 5
  EXPECT_EQ(r.inserts[2], "g");
  // The message gives the offending value as it is displayed, so a missing value appears as a
  // period.
  EXPECT_EQ(r.inserts[3], ".");
  // Sorted data: g ascending, h descending.
  writeFile("s.csv", "g,h,y\n1,b,1\n1,a,2\n1,a,3\n2,c,4\n");
  code = runStep([&] {
    DataSet* ds = xdsopen("s");
    ByVariable by[] = {{1, false}, {2, true}};
    xbyset(ds, by, 2, false);
    int n = 0;
    while (xbynext(ds)) ++n;
    // The groups are 1 b, 1 a with two observations, and 2 c. The loop never calls xybyget, so
    // xbynext must pass over unread observations by itself.
    EXPECT_EQ(n, 3);
    // Asking again after the last group stays false and does not start over.
    EXPECT_FALSE(xbynext(ds));
    xoclose(ds, 0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DataSets, FormattedValuesAndRawReads) {
  writeFile("f.csv", "x,c\n3.14159,alphabet\n2,b\n");
  LogCapture log;
  DataSet* ds = xdsopen("f");
  ASSERT_NE(ds, nullptr);
  // Without xbyset the whole file is one group, which is entered before its observations are read.
  ASSERT_TRUE(xbynext(ds));
  ASSERT_EQ(xybyget(ds), 1);
  EXPECT_EQ(formatted(ds, 1, 12), "     3.14159");
  EXPECT_EQ(formatted(ds, 1, 4), "3.14");
  EXPECT_EQ(formatted(ds, 2, 8), "alphabet");
  EXPECT_EQ(formatted(ds, 2, 3), "alp");  // truncation to a given width
  EXPECT_EQ(formatted(ds, 2, 10), "alphabet  ");
  VarDescriptor* d;
  xvname(ds, 1, &d);
  // The pointer leads to the data set's own descriptor, so a change to it affects every later
  // formatted read of that variable.
  d->format = FormatSpec{FormatKind::kFixed, 8, 2};
  EXPECT_EQ(formatted(ds, 1, 8), "    3.14");
  xvname(ds, 2, &d);
  d->format.width = 4;  // $4. on an 8-byte variable
  // The format limits the value to four characters, and the requested width of 8 then adds blanks.
  EXPECT_EQ(formatted(ds, 2, 8), "alph    ");
  char raw[10];
  ASSERT_EQ(xvget1c(ds, 2, 10, raw), kDataOk);
  // A raw read ignores the $4. format set above and returns the full value, padded to the
  // requested ten bytes.
  EXPECT_EQ(std::string(raw, 10), "alphabet  ");
  double v;
  EXPECT_NE(xvget1f(ds, 2, &v), kDataOk);  // not numeric
  EXPECT_NE(xvget1v(ds, 1, 0, raw), kDataOk);
  // Read vectors fetch raw and formatted values into one buffer.
  ReadVector* vec = nullptr;
  // Three items are announced. They fill 17 bytes: the double at 0 to 7, its formatted text at 8
  // to 13 and the character value at 14 to 16.
  ASSERT_EQ(xvgeti(ds, 3, &vec), kDataOk);
  ASSERT_EQ(xvgetd(vec, 1, 0, 8, kValueRaw), kDataOk);
  ASSERT_EQ(xvgetd(vec, 1, 8, 6, kValueFormatted), kDataOk);
  ASSERT_EQ(xvgetd(vec, 2, 14, 3, kValueRaw), kDataOk);
  // The refused fourth item does no harm to the first three, and the vector can still be
  // completed.
  EXPECT_NE(xvgetd(vec, 2, 20, 3, kValueRaw), kDataOk);  // more than announced
  ASSERT_EQ(xvgete(vec), kDataOk);
  ASSERT_EQ(xybyget(ds), 1);
  char buf[17];
  ASSERT_EQ(xyvget(vec, buf), kDataOk);
  // The buffer is a plain char array with no alignment for a double, so the value is copied out.
  std::memcpy(&v, buf, 8);
  EXPECT_EQ(v, 2.0);
  // The 8.2 format set earlier still applies, now at the six columns the vector asked for.
  EXPECT_EQ(std::string(buf + 8, 6), "  2.00");
  EXPECT_EQ(std::string(buf + 14, 3), "b  ");
  xvgett(vec);
  EXPECT_EQ(xybyget(ds), 0);
  xoclose(ds, 0);
}

TEST_F(DataSets, OutputRoundTripKeepsEveryValue) {
  writeFile("in.csv", "id,grp\n1,aa\n2,b\n");
  LogCapture log;
  // These are values that a careless trip through text would change: a negative zero, the smallest
  // positive double, a fraction without an exact decimal form, and two different missing values.
  const std::vector<double> values = {0.1, -0.0, 5e-324, 1.0 / 3.0, missingValue(), specialMissing('C'), 1e300};
  int code = runStep([&] {
    DataSet* in = xdsopen("in");
    DataSet* out = xdscreate("out");
    ASSERT_NE(out, nullptr);
    OutputDefs* defs = nullptr;
    // The four announced variables are the two copied from in and the two defined with xvputd.
    ASSERT_EQ(xvputi(out, 4, kPutUniqueNames, &defs, 1), kDataOk);
    ASSERT_EQ(xvputcv(defs, in, nullptr, 0, 0), kDataOk);
    double cell = 0;
    char text[6];
    VarDescriptor d;
    xvnamei(&d);
    std::strcpy(d.name, "id");  // clashes with the copied id: becomes id1
    // Each xoput reads cell and text through these addresses, so both must stay alive while
    // observations are written. The descriptor is different: d is reset for the next variable
    // right after the call.
    ASSERT_EQ(xvputd(defs, &d, &cell), kDataOk);
    xvnamei(&d);
    std::strcpy(d.name, "label");
    d.type = kCharVar;
    d.length = 6;
    ASSERT_EQ(xvputd(defs, &d, text), kDataOk);
    EXPECT_NE(xvputd(defs, &d, text), kDataOk);  // a fifth variable: more than announced
    ASSERT_EQ(xvpute(defs), kDataOk);
    EXPECT_EQ(outputVariableName(defs, 3), "id1");
    ASSERT_TRUE(xbynext(in));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The input has two observations. Rewinding and then reading one or two of them makes the
      // copied row alternate: even i gives id 1, odd i gives id 2.
      xbyrwnd(in, 66);
      xybyget(in);
      if (i % 2 == 1) xybyget(in);
      // Moves the current values of in to the output's copied variables, so it has to follow the
      // read and come before xoput.
      ASSERT_EQ(xyvput(defs), kDataOk);
      cell = values[i];
      std::memset(text, ' ', sizeof text);
      // The comma and the quote in this value must be escaped in the file to come back unchanged.
      std::memcpy(text, i == 0 ? "ab" : "x,\"y", i == 0 ? 2 : 4);
      ASSERT_EQ(xoput(defs), kDataOk);
    }
    EXPECT_FALSE(exists("out.csv"));  // only the temporary file so far
    xoclose(in, 0);
    ASSERT_EQ(xoclose(out, 0), kDataOk);
  });
  ASSERT_EQ(code, kLoggedTroubleCode);  // the refused fifth variable was logged
  // These are in.csv and out.csv; closing the output has left no temporary file behind.
  EXPECT_EQ(fileCount(), 2u);
  EXPECT_EQ(defaultDataSetName(), "out");
  DataSet* back = xdsopen("out");
  ASSERT_NE(back, nullptr);
  VarDescriptor* d;
  xvname(back, 2, &d);
  EXPECT_EQ(d->length, 2);  // copied width kept
  xvname(back, 4, &d);
  EXPECT_EQ(d->length, 4);  // values are written as held: the longest one gives the width
  ASSERT_TRUE(xbynext(back));
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(xybyget(back), 1);
    double v;
    xvget1f(back, 3, &v);
    // Bits are compared because == would accept 0.0 in place of -0.0.
    EXPECT_EQ(doubleBits(v), doubleBits(values[i])) << i;
    xvget1f(back, 1, &v);
    EXPECT_EQ(v, i % 2 == 1 ? 2.0 : 1.0);
    char t[6];
    xvget1c(back, 4, 6, t);
    EXPECT_EQ(std::string(t, 6), i == 0 ? "ab    " : "x,\"y  ");
    xvget1c(back, 2, 2, t);
    EXPECT_EQ(std::string(t, 2), i % 2 == 1 ? "b " : "aa");
  }
  xoclose(back, 0);
}

TEST_F(DataSets, FailedStepLeavesNoOutput) {
  writeFile("in.csv", "a\n1\n");
  LogCapture log;
  int code = runStep([&] {
    DataSet* out = xdscreate("half");
    OutputDefs* defs = nullptr;
    xvputi(out, 1, kPutPlain, &defs, 1);
    double cell = 1;
    VarDescriptor d;
    std::strcpy(d.name, "a");
    xvputd(defs, &d, &cell);
    xvpute(defs);
    xoput(defs);
    // The step ends here with the output still open and one observation already put.
    xexit(1012);
  });
  EXPECT_EQ(code, 1012);
  EXPECT_FALSE(exists("half.csv"));
  EXPECT_EQ(fileCount(), 1u);  // in.csv only: no temporary file either
  // A step that succeeds completes the outputs it left open.
  code = runStep([&] {
    DataSet* out = xdscreate("whole");
    OutputDefs* defs = nullptr;
    xvputi(out, 1, kPutPlain, &defs, 1);
    double cell = 7;
    VarDescriptor d;
    std::strcpy(d.name, "a");
    xvputd(defs, &d, &cell);
    EXPECT_NE(xvputd(defs, &d, &cell), kDataOk);  // a second "a" without unique names
    xvpute(defs);
    xoput(defs);
  });
  EXPECT_EQ(code, kLoggedTroubleCode);  // the refused "a" was logged
  // The logged trouble changes the step's code but does not discard the output.
  EXPECT_EQ(readFile("whole.csv"), "a\n7\n");
}

TEST_F(DataSets, WorkLibraryAndSyncOfByGroups) {
  writeFile("main.csv", "g,x\n1,10\n2,20\n3,30\n");
  writeFile("parms.csv", "g,p\n2,0.5\n3,0.7\n");
  LogCapture log;
  DataSet* in = xdsopen("main");
  DataSet* parms = xdsopen("parms");
  ByVariable by{1, false};
  xbyset(in, &by, 1, false);
  // Hands the BY variables of in to parms, which has no xbyset call of its own.
  EXPECT_EQ(xbylist(in, parms), 0);
  int code = runStep([&] {
    std::vector<double> found;
    while (xbynext(in)) {
      xybyget(in);
      // For g = 1 parms has no group, so the sync fails and -1 is recorded. That failure must not
      // use up the group for 2, which the next turn still needs.
      if (xbysync(parms, in) == kDataOk) {
        ASSERT_EQ(xybyget(parms), 1);
        double p;
        xvget1f(parms, 2, &p);
        found.push_back(p);
      } else {
        found.push_back(-1);
      }
    }
    EXPECT_EQ(found, (std::vector<double>{-1, 0.5, 0.7}));
  });
  EXPECT_EQ(code, 0);
  xoclose(in, 0);
  xoclose(parms, 0);
  const std::string& work = runTemporaryDirectory();
  ASSERT_FALSE(work.empty());
  EXPECT_TRUE(std::filesystem::is_directory(work));
}

// A data set opened again while it is open (the statement parser's view, then the procedure's)
// has the values read from the file, not the descriptors as the first user changed them; a file
// that was replaced is read afresh.
TEST_F(DataSets, OpenedAgainWhileOpen) {
  writeFile("s.csv", "x,name\n1.5,ab\n,c\n3,d\n");
  auto values = [](DataSet* ds) {
    std::vector<std::string> out;
    EXPECT_TRUE(xbynext(ds));
    while (xybyget(ds) == 1) {
      double x = 0;
      char t[2];
      xvget1f(ds, 1, &x);
      xvget1c(ds, 2, 2, t);
      // to_string writes six decimals, so 1.5 becomes "1.500000" whatever format the descriptor
      // holds.
      out.push_back((isMissing(x) ? std::string(".") : std::to_string(x)) + "|" + std::string(t, 2));
    }
    return out;
  };
  DataSet* first = xdsopen("s");
  ASSERT_NE(first, nullptr);
  VarDescriptor* d = nullptr;
  xvname(first, 1, &d);
  d->format = FormatSpec{FormatKind::kFixed, 8, 2};
  const std::vector<std::string> read = values(first);
  EXPECT_EQ(read, (std::vector<std::string>{"1.500000|ab", ".|c ", "3.000000|d "}));
  DataSet* again = xdsopen("s");
  ASSERT_NE(again, nullptr);
  // The first handle has already been read to its end, yet the second starts at the first
  // observation.
  EXPECT_EQ(values(again), read);
  xvname(again, 1, &d);
  // The 8.2 format was set on the first handle's descriptor only.
  EXPECT_FALSE(d->hasFormat());
  xvname(again, 2, &d);
  EXPECT_EQ(d->length, 2);
  // Replaced while both are open.
  writeFile("t.csv", "x,name\n7,zzz\n");
  // Renaming puts a different file under the same path instead of rewriting the old one, while
  // both earlier handles stay open.
  std::filesystem::rename(std::filesystem::path(dir_) / "t.csv", std::filesystem::path(dir_) / "s.csv");
  DataSet* replaced = xdsopen("s");
  ASSERT_NE(replaced, nullptr);
  // The helper reads two bytes of name, so "zzz" is cut here, although the descriptor gives the
  // new length of 3.
  EXPECT_EQ(values(replaced), (std::vector<std::string>{"7.000000|zz"}));
  xvname(replaced, 2, &d);
  EXPECT_EQ(d->length, 3);
  // Each open returned a handle that is closed separately, even though all three used the same
  // name.
  for (DataSet* ds : {first, again, replaced}) xoclose(ds, 0);
}

}  // namespace
}  // namespace qrv
