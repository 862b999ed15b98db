// The journal-to-log bridge and the grid environment record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/mclsm_services.h"
#include "host/settings.h"
#include "host/step.h"
#include "inference/mc_grid.h"
#include "inference/mc_journal.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// Keeps the records of one kind in the order they were logged, so tests can check them by index.
std::vector<LogRecord> printed(const LogCapture& log, LogRecord::Kind kind) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : log.records())
    if (r.kind == kind) out.push_back(r);
  return out;
}

TEST(McJournal, CopiesLinesWithPrefixesChunksAndPageEjects) {
  // All blocks share this journal, so each must leave it empty for the next, while each has its
  // own LogCapture and counts from zero.
  std::unique_ptr<JzJournal> j(createJournal());
  {  // nothing to give: nothing written
    LogCapture log;
    EXPECT_EQ(jnltolog(nullptr, j.get(), kJnlPrefixes), kStatusOk);
    EXPECT_TRUE(log.records().empty());
  }
  {
    LogCapture log;
    // With kJnlPrefixes, the prefix up to the colon is replaced by blanks when the second argument
    // is 2, and kept when it is 1, as the next call shows with the same text.
    j->writeLine(U"WARNING: the sample is small.", 2);
    j->writeLine(U"WARNING: the sample is small.", 1);
    j->writeLine(U"ERROR:", 3);  // nothing remains after the prefix: nothing is written
    j->writeLine(U"Note without colon", 4);
    j->writeLine(std::u32string(10000, U'x'), 1);
    ASSERT_EQ(jnltolog(nullptr, j.get(), kJnlPrefixes), kStatusOk);
    const std::vector<LogRecord> lines = printed(log, LogRecord::Kind::Line);
    // Five lines went in: the bare "ERROR:" is dropped and the long one becomes two, 8180 + 1820 =
    // 10000 characters, so five come out.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "   the sample is small.");
    EXPECT_EQ(lines[1].text, "WARNING: the sample is small.");
    EXPECT_EQ(lines[2].text, "Note without colon");
    EXPECT_EQ(lines[3].text.size(), 8180u);
    EXPECT_EQ(lines[4].text.size(), 1820u);
    EXPECT_FALSE(j->hasContent());
  }
  {  // raw mode: eight 0x05 bytes at the end eject a page; print mode writes to the print file
    LogCapture log;
    j->writeLine(U"page\x05\x05\x05\x05\x05\x05\x05\x05", 1);
    j->writeLine(U"\u00e9t\u00e9", 1);
    j->writeBytes("raw bytes");
    ASSERT_EQ(jnltolog(nullptr, j.get(), kJnlRaw | kJnlPrint), kStatusOk);
    const std::vector<LogRecord> lines = printed(log, LogRecord::Kind::Print);
    ASSERT_EQ(lines.size(), 3u);
    // The whole line turns into a form feed; the word "page" before the marker bytes is not
    // printed.
    EXPECT_EQ(lines[0].text, "\f");
    EXPECT_EQ(lines[1].text, "\xc3\xa9t\xc3\xa9");  // through the session's transcoder (UTF-8)
    EXPECT_EQ(lines[2].text, "raw bytes");
  }
}

// It claims to have content because an empty journal returns kStatusOk with nothing written; the
// refusal in attach is what the test is after.
class RefusingJournal final : public JzJournal {
 public:
  bool hasContent() const override { return true; }
  StatusCode attach(JournalAppender*, std::uint32_t) override { return kStatusJournalFull; }
  void flush() override {}
  StatusCode detach(std::uint32_t, JournalAppender*) override { return kStatusOk; }
  void writeLine(std::u32string_view, int) override {}
  void writeBytes(std::string_view) override {}
};

TEST(McJournal, AppenderThatCannotAttach) {
  RefusingJournal j;
  // The journal's own kStatusJournalFull is not passed through; the caller sees
  // kStatusJournalAttach instead.
  EXPECT_EQ(jnltolog(nullptr, &j, 0), kStatusJournalAttach);
}

// Widens byte by byte without decoding, so it suits ASCII text only; the same holds for narrow,
// which cuts each code down to one char.
std::u32string wide(const std::string& s) { return std::u32string(s.begin(), s.end()); }
std::string narrow(const std::int32_t* t, std::int64_t n) {
  std::string s;
  for (std::int64_t k = 0; k < n; ++k) s += static_cast<char>(t[k]);
  return s;
}

TEST(McGrid, NumbersFromText) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // Without the 0x prefix the base stays 10 even for the digit A, so "1A" is 1 * 10 + 10 = 20. A
  // comma ends the number and keeps its value, but a G or a leading blank makes the result 0.
  for (const Case& c : {Case{"12", 12}, Case{"0X1F", 31}, Case{"0x1f", 31}, Case{"1A", 20}, Case{"12G", 0}, Case{" 12", 0},
                        Case{"8080,", 8080}}) {
    std::u32string t = wide(c.text);
    std::vector<JzChar> text(t.begin(), t.end());
    EXPECT_EQ(str2Uint(text.data(), static_cast<std::int64_t>(text.size())), c.value) << c.text;
  }
}

TEST(McGrid, TextConversions) {
  LogCapture log;
  ASSERT_EQ(runStep([] {
    JzChar* out = nullptr;
    std::int64_t n = 0;
    // The length going in counts bytes and the one coming out counts characters: three UTF-8 bytes
    // become two.
    ASSERT_EQ(copyDuxToJzStr(stepPool(), "h\xc3\xa9", 3, &out, &n), kStatusOk);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(copyDuxToJzStr(stepPool(), "", 0, &out, &n), kStatusGridConvert);
    const std::u32string text = U"grid h\u00e9";
    // The star takes a 64-bit count of characters, not bytes, and comes before the text pointer.
    logJzStrMsg("%*s!", static_cast<std::int64_t>(text.size()), reinterpret_cast<const JzChar*>(text.data()));
  }), 0);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(), "grid h\xc3\xa9!");
}

class McGridRecord : public ::testing::Test {
 protected:
  // Settings and the remote link are global. RemoteLink registers the address of a local object,
  // which must not stay registered for a later test.
  void TearDown() override {
    resetHostSettings();
    setRemoteLink(nullptr);
  }
  // Only the numbers in the returned record may be used: its texts lie in the step's pool, which
  // is gone by then. Tests that need text call zgridinf in their own step and copy it there.
  GridRec fill(StatusCode expected = kStatusOk) {
    GridRec g{};
    // A failure is logged as one, which raises the step's code.
    EXPECT_EQ(runStep([&] { EXPECT_EQ(zgridinf(currentTask(), stepPool(), &g), expected); }),
              expected == kStatusOk ? 0 : kLoggedTroubleCode);
    return g;
  }
};

TEST_F(McGridRecord, SettingsAreHeldAsDataOnly) {
  setSystemOption("THREADS", "1");
  setSystemOption("CPUCOUNT", "6");
  // Without a coordinating host nothing else is read.
  setKernelProperty("OSENV.GRIDPORT", "9");
  GridRec g = fill();
  EXPECT_EQ(g.size, 192);
  EXPECT_EQ(g.port, 0u);
  EXPECT_EQ(g.hosts, 0);
  EXPECT_EQ(g.threads, 6);

  // Naming a host is what makes the other grid properties count. The port is 0x1F90 = 4096 + 3840
  // + 144 = 8080, and GRIDPORT, still 9, does not override it.
  setKernelProperty("OSENV.GRIDHOST", "node1");
  setKernelProperty("OSENV.GRIDMASTERPORT", "0x1F90");
  setKernelProperty("OSENV.GRIDRSHCOMMAND", "rsh -n; touch /tmp/never");
  setKernelProperty("OSENV.GRIDINSTALLLOC", "/opt/unused");
  setKernelProperty("OSENV.GRIDPROCESSES", "4");
  setKernelProperty("OSENV.GRIDTHREADS", "2");
  std::string host, command, location;
  GridRec h{};
  ASSERT_EQ(runStep([&] {
    ASSERT_EQ(zgridinf(currentTask(), stepPool(), &h), kStatusOk);
    host = narrow(h.host, h.hostLength);
    command = narrow(h.command, h.commandLength);
    location = narrow(h.installLocation, h.installLength);
  }), 0);
  EXPECT_EQ(host, "node1");
  EXPECT_EQ(h.port, 8080u);
  EXPECT_EQ(command, "rsh -n; touch /tmp/never");  // kept as text; nothing runs it
  EXPECT_EQ(location, "/opt/unused");
  EXPECT_EQ(h.hosts, 4);
  EXPECT_EQ(h.threads, 2);

  // GRIDTHREADS is still 2 and CPUCOUNT still 6, yet with THREADS off and no processes the count
  // is 0.
  setSystemOption("THREADS", "0");
  setKernelProperty("OSENV.GRIDPROCESSES", "0");
  EXPECT_EQ(fill().threads, 0);
}

TEST_F(McGridRecord, RemoteLink) {
  setSystemOption("THREADS", "1");
  setSystemOption("CPUCOUNT", "5");
  setMacroVariable("GRIDVAL", "abc");
  RemoteLink link;
  link.text1 = "first";
  link.text1Length = 5;
  link.macro1 = "GRIDVAL";
  link.macro1Length = 7;
  link.hosts = 0;
  // This differs from CPUCOUNT on purpose, so the thread count checked below shows which source
  // was used.
  link.threads = 9;
  setRemoteLink(&link);
  std::string text, macro;
  GridRec g{};
  ASSERT_EQ(runStep([&] {
    ASSERT_EQ(zgridinf(currentTask(), stepPool(), &g), kStatusOk);
    text = narrow(g.linkText1, g.linkText1Length);
    macro = narrow(g.macroValue1, g.macroValue1Length);
  }), 0);
  EXPECT_EQ(text, "first");
  EXPECT_EQ(macro, "abc");
  EXPECT_EQ(g.threads, 5);  // no hosts: the link's count gives way to the system options

  // The link is held by address, so this change reaches zgridinf without another setRemoteLink.
  // NOSUCH was never set, and an unknown macro variable is an error, not an empty value.
  link.macro2 = "NOSUCH";
  link.macro2Length = 6;
  LogCapture log;
  fill(kStatusGridMacro);
  EXPECT_TRUE(log.has(261, 407));
}

}  // namespace
}  // namespace qrv
