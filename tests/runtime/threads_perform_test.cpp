// zperform: thread settings from the system options, the host CPU count and PERFORM statements.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/parser.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

// A statement node as the parser leaves it: name, option bits and option slots 0 and 1.
struct Stmt {
  StmtNode node;
  // The node points into bits and slots of this same object, so a Stmt must outlive the call that
  // reads its node, and a copy would still point at the arrays of its source.
  std::array<std::uint8_t, 2> bits{};
  std::array<OptionSlot, 2> slots{};

  Stmt(const char* name, std::initializer_list<int> options, std::optional<double> count = std::nullopt) {
    // The name field is blank padded and has no terminating zero, hence the fill first and the
    // copy of just the characters.
    std::memset(node.stmtName, ' ', kStmtNameWidth);
    std::memcpy(node.stmtName, name, std::strlen(name));
    // Option 0 is the high bit of the first byte. Option 10 lands in byte 1 with mask 0x80 >> 2 =
    // 0x20.
    for (int k : options) bits[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
    node.optionBits = bits.data();
    node.nOptionBits = 16;
    // Without a count the slot keeps its zeroed present flag, which is how an absent option
    // differs from a count of 0.
    if (count) {
      slots[1].present = 1;
      slots[1].itemType = kItemNumber;
      slots[1].value.number = *count;
    }
    node.options = slots.data();
    node.nOptions = 2;
  }
};

class ThreadPerform : public ::testing::Test {
 protected:
  // The CPU count option (3) and the host count (12) differ on purpose, so a result tells which
  // source it came from.
  void SetUp() override {
    setSystemOption("THREADS", "0");
    setSystemOption("CPUCOUNT", "3");
    setKernelProperty("host.cpucount", std::int64_t{12});
  }
  void TearDown() override { resetHostSettings(); }

  // Returns the settings even when the step ended early; a caller that cares about that passes
  // code and checks it.
  static ThreadSettings run(const StmtNode* first, int* code = nullptr) {
    ThreadSettings s;
    s.threadCount = -7;  // cleared first
    const int c = runStep([&] { zperform(first, &s); });
    if (code != nullptr) *code = c;
    return s;
  }
};

TEST_F(ThreadPerform, WithoutPerformTheSystemOptionsHold) {
  // These options would change the threads switch, the count and the flags on a PERFORM statement.
  // On PROC they must have no effect.
  Stmt other("PROC", {1, 3, 6});
  const ThreadSettings s = run(&other.node);
  EXPECT_EQ(s.performStmt, nullptr);
  EXPECT_EQ(s.threadsOn, 0);
  EXPECT_EQ(s.threadCount, 3);
  EXPECT_EQ(s.hostCpuCount, 12);
  for (std::uint8_t f : s.flags) EXPECT_EQ(f, 0);
  EXPECT_EQ(run(nullptr).threadCount, 3);
}

TEST_F(ThreadPerform, OptionsSetThreadsCountAndFlags) {
  struct Case {
    std::initializer_list<int> options;
    std::optional<double> count;
    std::uint8_t on;
    std::int32_t threads;
    std::array<std::uint8_t, 5> flags;
  };
  // For the thread count, option 3 beats 4, 4 beats 5, and 5 beats the number in slot 1: with 8.0
  // given, {3, 4, 5} yields 1, {4, 5} yields 1024 and {5} yields the host's 12. With none of
  // these, CPUCOUNT's 3 stands. Option 6 sets flags 0 and 2, and adding option 7 takes flag 2 away
  // again.
  const Case cases[] = {
      {{}, std::nullopt, 0, 3, {0, 0, 0, 0, 0}},
      {{1}, std::nullopt, 1, 3, {0, 0, 0, 0, 0}},
      {{1, 2}, std::nullopt, 0, 3, {0, 0, 0, 0, 0}},     // off wins over on
      {{3, 4, 5}, 8.0, 0, 1, {0, 0, 0, 0, 0}},            // one thread first
      {{4, 5}, 8.0, 0, 1024, {0, 0, 0, 0, 0}},
      {{5}, 8.0, 0, 12, {0, 0, 0, 0, 0}},                 // the host CPU count
      {{}, 8.9, 0, 8, {0, 0, 0, 0, 0}},                   // slot 1, truncated
      {{}, 1e12, 0, 2147483647, {0, 0, 0, 0, 0}},         // saturated, not wrapped
      {{6}, std::nullopt, 0, 3, {1, 0, 1, 0, 0}},
      {{6, 7}, std::nullopt, 0, 3, {1, 0, 0, 0, 0}},
      {{7, 8, 9, 10}, std::nullopt, 0, 3, {0, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Stmt perform("PERFORM", c.options, c.count);
    Stmt proc("PROC", {});
    // PERFORM is placed second so that zperform has to walk the chain past another statement to
    // find it.
    proc.node.next = &perform.node;
    const ThreadSettings s = run(&proc.node);
    std::string label;
    for (int k : c.options) label += std::to_string(k) + " ";
    EXPECT_EQ(s.performStmt, &perform.node) << label;
    EXPECT_EQ(s.threadsOn, c.on) << label;
    EXPECT_EQ(s.threadCount, c.threads) << label;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.flags[i], c.flags[static_cast<std::size_t>(i)]) << label << "flag " << i;
  }
}

TEST_F(ThreadPerform, TwoPerformStatementsWarnAndTheLastCounts) {
  Stmt second("PERFORMANCE", {4});  // the name only has to begin with PERFORM
  Stmt first("PERFORM", {3});
  first.node.next = &second.node;
  LogCapture log;
  int code = -1;
  const ThreadSettings s = run(&first.node, &code);
  EXPECT_EQ(code, kLoggedTroubleCode);  // the WARNING
  EXPECT_TRUE(log.has(210, 1300));
  EXPECT_EQ(s.performStmt, &second.node);
  // The first statement's option 3 would give 1, so 1024 can only come from the second.
  EXPECT_EQ(s.threadCount, 1024);

  LogCapture quiet;
  // Starting at the second statement leaves one PERFORM in the chain, and the warning must not
  // appear.
  run(&second.node);
  EXPECT_FALSE(quiet.has(210, 1300));
}

TEST_F(ThreadPerform, HostCpuCountFallsBackToOne) {
  // Both a zero and a text property fall back to 1. Unlike a bad CPUCOUNT option, an unreadable
  // host count does not end the step.
  for (const bool unreadable : {false, true}) {
    if (unreadable) setKernelProperty("host.cpucount", std::string_view("many"));
    else setKernelProperty("host.cpucount", std::int64_t{0});
    // Option 5 takes the thread count from the host count, so the fallback is seen in both fields.
    Stmt perform("PERFORM", {5});
    EXPECT_EQ(run(&perform.node).hostCpuCount, 1) << (unreadable ? "unreadable" : "zero");
    EXPECT_EQ(run(&perform.node).threadCount, 1);
  }
}

TEST_F(ThreadPerform, UnreadableThreadOptionEndsTheStep) {
  setSystemOption("CPUCOUNT", "lots");
  // Option 4 would set the count to 1024 by itself, yet the step still ends: the system options
  // are read whether or not PERFORM replaces them.
  Stmt perform("PERFORM", {4});
  LogCapture log;
  int code = 0;
  run(&perform.node, &code);
  EXPECT_EQ(code, 1012);
  bool diagnosed = false;
  for (const LogRecord& r : log.records())
    diagnosed |= r.kind == LogRecord::Kind::Diagnostic && r.text.find("problem with global cpucount option") != std::string::npos;
  EXPECT_TRUE(diagnosed);
}

}  // namespace
}  // namespace qrv
