/*
 * Exercises the host's services as a running program meets them: messages and formatted lines, the
 * print file, options and macro variables, the supervisor's constants and callbacks, and
 * extensions and modules loaded by name. Tests that look at output declare a LogCapture before the
 * first write, then read its records or lines back. Settings and the registries outlive a single
 * call, so tests that change them reset or unregister what they set. Extensions also depend on the
 * step: one still loaded when runStep returns is released there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/kernel_threads.h"
#include "platform/nls.h"
#include "platform/output.h"
#include "platform/status.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

TEST(Messages, CatalogMessageIsLoggedWithTypedInserts) {
  LogCapture log;
  xpmlog(900, 1, std::uint64_t{12345});
  auto r = log.find(900, 1);
  EXPECT_EQ(r.number, 1);
  EXPECT_EQ(r.severity, Severity::Error);
  ASSERT_EQ(r.inserts.size(), 1u);
  EXPECT_EQ(r.inserts[0], "12345");
  EXPECT_NE(r.text.find("12345"), std::string::npos);
  EXPECT_FALSE(r.missingFromCatalog);
}

TEST(Messages, MissingMessageNamesCatalogNumberAndInserts) {
  LogCapture log;
  // The inserts differ in type on purpose: with no catalog text to fill, the fallback line shows
  // the text insert in quotes and the numbers bare.
  xpmlog(856, 99999, "MODEL", 3, 0.5);
  auto r = log.find(856, 99999);
  EXPECT_TRUE(r.missingFromCatalog);
  for (const char* part : {"99999", "856", "\"MODEL\"", "3", "0.5"}) EXPECT_NE(r.text.find(part), std::string::npos) << part;
  std::string text;
  // Starts at -1 so that the 0 expected below can only have been written by the failing wkread.
  int length = -1;
  EXPECT_EQ(wkread(856, 99999, text, length), kStatusNoMessage);
  EXPECT_EQ(length, 0);
}

TEST(Messages, CatalogTextsIntoBuffers) {
  std::string text;
  int length = 0;
  ASSERT_EQ(wkread(900, 5, text, length), kStatusOk);
  EXPECT_EQ(length, static_cast<int>(text.size()));
  EXPECT_NE(text.find("%1"), std::string::npos);  // inserts are not filled in

  char buf[80];
  // xpmstr returns the count of characters it wrote and adds no terminator, so the string is built
  // from that count. The rest of the 80 bytes is blank-filled, which the loop checks.
  int n = xpmstr(buf, 900, 5, "oops");
  std::string filled(buf, static_cast<std::size_t>(n));
  EXPECT_NE(filled.find("oops"), std::string::npos);
  for (std::size_t i = static_cast<std::size_t>(n); i < sizeof buf; ++i) EXPECT_EQ(buf[i], ' ');
  // With a buffer shorter than the message, the count returned is the 5 characters that fit, not
  // the full length, so it can still serve as the length of the buffer's content.
  char tiny[5];
  EXPECT_EQ(xpmstr(tiny, 900, 5, "oops"), 5);
}

// Every status the host's services return is logged with what failed, never as a bare number;
// only a status the host does not know stays one.
TEST(Messages, StatusesOfTheHostsServicesSayWhatFailed) {
  // The list is kept by hand: a status added to a service is covered here only once it is entered.
  // The casts bring the data, utility-file and ydl codes to the one type xprrlog is given.
  const StatusCode known[] = {
      kStatusIntegerTooWide, kStatusBadTranslateTable, kStatusNoWaitable, kStatusEventNotSet,
      kStatusUnknownMethod, kStatusNoMessage, kStatusNoProperty, kStatusPropertyKind,
      kStatusNoModule, kStatusNoEntry, kStatusOptionNotNumeric, kStatusNotCallable,
      kStatusJournalFull, kStatusWaitTimedOut, kStatusPuddleStopped, kStatusPuddleBusy,
      kStatusNlsTruncated, kStatusNlsUnmappable, kStatusNlsBadEncoding,
      static_cast<StatusCode>(kDataBadArgument), static_cast<StatusCode>(kDataReadFailed),
      static_cast<StatusCode>(kDataWriteFailed), static_cast<StatusCode>(kDataBadName),
      static_cast<StatusCode>(kDataNotSorted), static_cast<StatusCode>(kDataNotFound),
      static_cast<StatusCode>(kUtilBadRequest), static_cast<StatusCode>(kUtilCreateFailed),
      static_cast<StatusCode>(kUtilSeekFailed), static_cast<StatusCode>(kUtilWriteFailed),
      static_cast<StatusCode>(kUtilReadFailed), static_cast<StatusCode>(kUtilShortRead),
      static_cast<StatusCode>(kYdlBadArgument), static_cast<StatusCode>(kYdlBadState),
      static_cast<StatusCode>(kYdlWriteFailed), static_cast<StatusCode>(kYdlAlreadyEnded)};
  for (StatusCode s : known) {
    LogCapture log;
    xprrlog(0, s);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].find("Status 0x"), std::string::npos) << log.lines()[0];
  }
  LogCapture log;
  // The counterpart of the loop: an unknown status does print "Status 0x", which proves that the
  // text searched for above is the real form of a bare number.
  xprrlog(0, makeFailure(99, 9));
  EXPECT_NE(log.lines().at(0).find("Status 0x"), std::string::npos);
}

TEST(Formats, TypedConversionsAndTheHostsOwnForms) {
  struct Case {
    std::string got, want;
  };
  std::string name = "abcdef";
  // The forms that differ from printf: %*s takes a count that limits the text, so 4 and "zlevXX"
  // give "zlev" and -1 gives nothing, while a string view alone brings its own length. %3z writes
  // three blanks and %n ends a line instead of storing a count. A value is converted by its own
  // type, so 2.6 under %.3d is rounded to 3 and padded to "003", and a missing argument prints as
  // nothing. The oversized width is held to 4096, which with the two brackets makes 4098.
  const Case cases[] = {
      {formatValues("%d|%5d|%-4d|%x", MsgArgs({MsgArg(-5), MsgArg(42), MsgArg(7), MsgArg(255)})), "-5|   42|7   |ff"},
      {formatValues("%g %.3f %e", MsgArgs({MsgArg(0.5), MsgArg(1.0 / 3), MsgArg(1e-8)})), "0.5 0.333 1.000000e-08"},
      {formatValues("_testthread%*s", MsgArgs({MsgArg(4), MsgArg("zlevXX")})), "_testthreadzlev"},
      {formatValues("[%*s]", MsgArgs({MsgArg(-1), MsgArg(name)})), "[]"},
      {formatValues("[%*s]", MsgArgs({MsgArg(std::string_view(name).substr(0, 3))})), "[abc]"},
      {formatValues("%3z%s.", MsgArgs({MsgArg("x")})), "   x."},
      {formatValues("%c%c %s %%", MsgArgs({MsgArg('o'), MsgArg(107), MsgArg("y")})), "ok y %"},
      {formatValues("%s=%d", MsgArgs({MsgArg('D'), MsgArg('D')})), "D=68"},
      {formatValues("a%nb", MsgArgs()), "a\nb"},
      {formatValues("%d %s", MsgArgs({MsgArg("text"), MsgArg(3)})), "text 3"},  // mismatches never crash
      {formatValues("%d %d", MsgArgs({MsgArg(1)})), "1 "},
      {std::to_string(formatValues("[%99999999999999999999d]", MsgArgs({MsgArg(1)})).size()), "4098"},  // capped
      {formatValues("[%*d]", MsgArgs({MsgArg(-3), MsgArg(7)})), "[7]"},
      {formatValues("%.3d|%d", MsgArgs({MsgArg(2.6), MsgArg(std::nan(""))})), "003|nan"},
      {formatValues("%#.2c|%#d|%+x", MsgArgs({MsgArg('q'), MsgArg(5), MsgArg(10)})), "q|5|a"},  // undefined flags dropped
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // Filled with '#' so that a write past the four bytes of the span would show. 123456 is cut to
  // "1234" and the count returned is 4.
  char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(xpsstr(std::span<char>(buf, 4), "%d", 123456), 4);
  EXPECT_EQ(std::string(buf, 8), "1234####");  // no terminator
}

TEST(Formats, LogLinesSplitAtLineEnds) {
  LogCapture log;
  xpslog("%3z%*s.", std::string_view("continued"));
  // One call makes two lines, so the three calls here give four lines in all.
  xpslog("one%ntwo");
  xebug("problem with global threads option");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "   continued.");
  EXPECT_EQ(lines[1], "one");
  EXPECT_EQ(lines[2], "two");
  EXPECT_NE(lines[3].find("problem with global threads option"), std::string::npos);
  EXPECT_EQ(log.records()[3].kind, LogRecord::Kind::Diagnostic);
}

TEST(Print, PiecesBuildLinesUntilFlushAndSelectionPicksTheDestination) {
  LogCapture log;
  xpopen();
  char lineBuffer[256];
  EXPECT_EQ(xpoutl(lineBuffer), 0);
  EXPECT_EQ(xpselec(0, -2), -2);
  // The text and the number wait in one pending line until xpsn ends it. The dashes have no line
  // end of their own, so xpoflsh must push them out before the destination changes.
  xpfmtc("Effect ");
  xpfmti(12);
  xpsn();
  xpfmtcr('-', 3);
  xpoflsh();
  xpselec(0, -1);
  xps("to the log%n");
  xpselec(0, -2);
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].text, "Effect 12");
  EXPECT_EQ(recs[0].kind, LogRecord::Kind::Print);
  EXPECT_EQ(recs[1].text, "---");
  EXPECT_EQ(recs[2].kind, LogRecord::Kind::Line);
  EXPECT_GT(xpprnl(0), 0);
  EXPECT_GT(xplogl(0), 0);
  EXPECT_GT(xpmsgl(0), 0);
}

TEST(Settings, OptionsMacrosAndCpuCount) {
  // Clears what an earlier test may have set, since the defaults are checked first.
  resetHostSettings();
  double v = 0;
  EXPECT_EQ(xyrngef("THREADS", v), 0);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(xoptcgt("debug"), "");
  // Set in upper case and read in lower case: option names match whatever their case.
  setSystemOption("DEBUG", "syn,sem");
  EXPECT_EQ(xoptcgt("debug"), "syn,sem");
  EXPECT_NE(xyrngef("DEBUG", v), 0);  // not a number

  // One setting seen two ways: as the CPUCOUNT option and as the kernel property host.cpucount.
  // The property has a numeric kind, so reading it into a string is refused, not converted.
  setCpuCount(3);
  EXPECT_EQ(xyrngef("CPUCOUNT", v), 0);
  EXPECT_EQ(v, 3.0);
  std::int64_t cpus = 0;
  EXPECT_EQ(globalControlBlock().kernel->readProperty(toKernelName("host.cpucount"), cpus), kStatusOk);
  EXPECT_EQ(cpus, 3);
  std::string text;
  EXPECT_EQ(jzKernel().readProperty("host.cpucount", text), kStatusPropertyKind);
  EXPECT_EQ(jzKernel().readProperty("no.such", cpus), kStatusNoProperty);

  MacroAnchor* anchor = xalanch();
  // A negative result means no usable number: the variable is undefined here, and further down it
  // holds "yes". A lone "." succeeds and yields a missing value, so callers must test for that
  // separately from the return code.
  EXPECT_LT(xjsymgn(anchor, "_testthread", v, 78, 0), 0);
  setMacroVariable("_TESTTHREAD", "0");
  EXPECT_EQ(xjsymgn(anchor, "_testthread", v), 0);
  EXPECT_EQ(v, 0.0);
  setMacroVariable("_testthreadzlev", ".");
  EXPECT_EQ(xjsymgn(anchor, "_testthreadzlev", v), 0);
  EXPECT_TRUE(isMissing(v));
  setMacroVariable("_testthreadzlev", "yes");
  EXPECT_LT(xjsymgn(anchor, "_testthreadzlev", v), 0);
  resetHostSettings();
  EXPECT_LT(xjsymgn(anchor, "_testthread", v), 0);
  EXPECT_EQ(xoptcgt("DEBUG"), "");
}

TEST(Supervisor, ConstantsClockAndCallbacks) {
  const ConstantsBlock& k = *globalControlBlock().constants;
  EXPECT_TRUE(std::isinf(k.positiveInfinity) && k.positiveInfinity > 0);
  EXPECT_TRUE(std::isinf(k.negativeInfinity) && k.negativeInfinity < 0);
  EXPECT_TRUE(isNotApplicable(k.notApplicable));
  // Not-applicable and missing are separate values: neither test accepts the other's.
  EXPECT_FALSE(isMissing(k.notApplicable));
  EXPECT_FALSE(isNotApplicable(missingValue()));
  double t0 = zdattim();
  EXPECT_GT(t0, 1.6e9);
  // Equality is allowed because two calls can fall within the same tick of the clock.
  EXPECT_GE(zdattim(), t0);

  using Routine = int (*)(int);
  Routine handle = nullptr;
  Routine twice = [](int x) { return 2 * x; };
  ASSERT_EQ(vir2g(twice, &handle), 0);
  EXPECT_EQ(handle(4), 8);
  setCallbackRegistrationFails(true);
  // Cleared because the successful call above left a routine in it; otherwise the null check below
  // would see that old value.
  handle = nullptr;
  EXPECT_NE(vir2g(twice, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  resetHostSettings();
  // The leading digit, the blank and the hyphen each become an underscore, while the later 9
  // stays. The length 8 leaves out the terminator, which the comparison as a string relies on.
  char name[] = "1a b-c_9";
  zname(0, name, 8);
  EXPECT_EQ(std::string(name), "_a_b_c_9");
  EXPECT_EQ(zvnamlen(), 32);
  const auto& upper = *globalControlBlock().upperCase;
  EXPECT_EQ(upper['a'], 'A');
  EXPECT_EQ((*globalControlBlock().translation)[3]['Q'], 'q');
}

// Counts its living instances through the pointer, so the test can see exactly when the kernel
// destroys one.
struct FakeService : JzExtension {
  explicit FakeService(int* alive) : alive_(alive) { ++*alive_; }
  ~FakeService() override { --*alive_; }
  int answer() const { return 7; }
  int* alive_;
};

TEST(Kernel, ExtensionsLoadByNameAndGoWithTheStep) {
  // Static so that the factory, which captures nothing, can still name it.
  static int alive = 0;
  registerExtension("jzfake", [] { return std::make_unique<FakeService>(&alive); });
  JzHandle& kernel = *globalControlBlock().kernel;
  EXPECT_EQ(kernel.loadExtension("jznone"), nullptr);
  auto* svc = dynamic_cast<FakeService*>(kernel.loadExtension(toKernelName("jzfake")));
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->answer(), 7);
  EXPECT_EQ(alive, 1);
  // The kernel owns the extension: releasing it destroys it at once, and svc must not be used
  // afterwards.
  kernel.releaseExtension(svc);
  EXPECT_EQ(alive, 0);

  runStep([&] {
    // Loaded in upper case though registered in lower case, and deliberately not released, so that
    // only the end of the step can bring the count back to 0.
    ASSERT_NE(kernel.loadExtensionAs<FakeService>("JZFAKE"), nullptr);
    EXPECT_EQ(alive, 1);
  });
  EXPECT_EQ(alive, 0);  // left loaded by the step, released with it
  unregisterExtension("jzfake");
  EXPECT_EQ(kernel.loadExtension("jzfake"), nullptr);
}

TEST(Kernel, ModulesLoadByNameOnlyFromThoseRegistered) {
  registerModule("vokfake", [](void* area, void*) {
    *static_cast<int*>(area) = 5;
    return 0;
  });
  ModuleHandle* handle = nullptr;
  // Loading takes two calls: wiloadv finds the module by name and gives a handle, then viidb2g
  // turns the handle into an entry that can be called.
  ASSERT_EQ(wiloadv(&handle, "vokfake", 3, 1, 0, 1), 0);
  ModuleEntry entry = nullptr;
  ASSERT_EQ(viidb2g(handle, &entry), 0);
  int area = 0;
  EXPECT_EQ(entry(&area, nullptr), 0);
  EXPECT_EQ(area, 5);
  unregisterModule("vokfake");
  // The handle still holds the module loaded above, so the null checked next shows that a failed
  // load overwrites it.
  EXPECT_NE(wiloadv(&handle, "vokfake"), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(wiloadv(&handle, "/tmp/evil.so"), 0);
}

}  // namespace
}  // namespace qrv
