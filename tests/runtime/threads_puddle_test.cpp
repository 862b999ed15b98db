// Thread puddles: batches of work items, reuse, and the failure modes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/kernel.h"
#include "runtime/puddle.h"

namespace qrv {
namespace {

// Drives a puddle through its life, zpudi to create, zpudenq per item, zpudwt for the batch and
// zpudt to end, and checks the results and failures along the way. The worker routine receives
// item pointers, so items stay owned by the test and must live until the wait returns. Failures
// are forced by registering a substitute extension under "jzepdl", a process-wide name that has to
// be unregistered again before the next case. Without kPuddleFatal a creation failure comes back
// as a result code; with it a failure ends the step with 1012 and a diagnostic.
struct Item {
  int runs = 0;  // owned by the item: only the worker that runs it writes here
  double value = 0.0;
};

// Squaring in place makes a second run visible: 3 becomes 9, then 81. For 0 and 1 the value would
// not change, so runs is counted as well.
void square(void*, void* item) {
  auto* it = static_cast<Item*>(item);
  it->runs += 1;
  it->value = it->value * it->value;
}

bool hasPuddleDiagnostic(const LogCapture& log, const std::string& text) {
  for (const LogRecord& r : log.records())
    if (r.kind == LogRecord::Kind::Diagnostic && r.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(PuddleBatches, EveryItemRunsExactlyOncePerBatchAndThePuddleIsReused) {
  for (int threads : {1, 2, 4, 7}) {
    Puddle p;
    ASSERT_EQ(zpudi(&p, threads, kPuddleFatal, square), 0);
    ASSERT_NE(p.puddle, nullptr);
    // The empty batch checks that a wait with nothing enqueued returns, and the batches after it
    // that the puddle still accepts work.
    for (int batch : {1000, 0, 37, 1}) {
      std::vector<Item> items(static_cast<std::size_t>(batch));
      // All values are set before the first enqueue, because a worker may start on an item at
      // once.
      for (int i = 0; i < batch; ++i) items[i].value = i;
      for (Item& it : items) EXPECT_EQ(zpudenq(&p, &it), 0);
      // Workers hold pointers into items, so the wait must finish before the results are read and
      // before the vector dies at the end of this pass.
      zpudwt(&p);
      for (int i = 0; i < batch; ++i) {
        ASSERT_EQ(items[i].runs, 1) << "threads " << threads << " item " << i;
        ASSERT_EQ(items[i].value, static_cast<double>(i) * i);
      }
    }
    zpudt(&p);
    EXPECT_EQ(p.puddle, nullptr);
    EXPECT_EQ(p.extension, nullptr);
    zpudt(&p);  // a second end does nothing
  }
}

TEST(PuddleFailures, NonFatalModeReportsThroughTheResult) {
  // A factory that yields null makes the extension load fail, which is result 1. A puddle refused
  // by a loaded extension is result 2.
  registerExtension("jzepdl", [] { return std::unique_ptr<JzExtension>(); });
  Puddle missing;
  EXPECT_EQ(zpudi(&missing, 2, 0, square), 1);
  EXPECT_EQ(missing.puddle, nullptr);
  // Without this the next zpudi would meet the null factory again and return 1 instead of 2.
  unregisterExtension("jzepdl");

  Puddle refused;
  EXPECT_EQ(zpudi(&refused, 0, 0, square), 2);  // no threads: the extension refuses
  EXPECT_EQ(refused.puddle, nullptr);
  // The extension stays attached after a refusal, so the handle still goes through zpudt.
  EXPECT_NE(refused.extension, nullptr);
  zpudt(&refused);
  Puddle noRoutine;
  EXPECT_EQ(zpudi(&noRoutine, 2, 0, nullptr), 2);
  zpudt(&noRoutine);
}

// A puddle extension whose puddles refuse work, for the failure paths of enqueue and wait.
struct RefusingPuddle final : JzPuddle {
  StatusCode enqueue(void*, int, int, int) override { return kStatusPuddleStopped; }
  StatusCode signalWhenIdle(JzEvent*) override { return kStatusPuddleBusy; }
  StatusCode reset() override { return kStatusOk; }
  StatusCode stop(int, int, int) override { return kStatusOk; }
  // Matches the plain new in createPuddle; the object must not be touched after this call.
  void destroy() override { delete this; }
};
struct RefusingExtension final : JzPuddleExtension {
  JzPuddle* createPuddle(const PuddleCreateRecord& record) override {
    // The first two words carry the thread count, so a case that uses this extension has to ask
    // for 3 threads.
    EXPECT_EQ(record.word[0], 3u);
    EXPECT_EQ(record.word[1], 3u);
    EXPECT_EQ(record.word[2], 1u);
    EXPECT_EQ(record.word[6], 0x80000000u);
    return new RefusingPuddle;
  }
};

TEST(PuddleFailures, FatalModeEndsTheStepWith1012AndTheDiagnostic) {
  struct Case {
    const char* name;
    const char* diagnostic;
    void (*body)();
    bool refusing;
  };
  // The bodies capture nothing, since they are stored as plain function pointers; each therefore
  // declares its own puddle.
  const Case cases[] = {
      {"missing extension", "jzExtensionLoad failed in zpudi", [] { Puddle p; zpudi(&p, 2, kPuddleFatal, square); }, false},
      {"refused puddle", "tpdlCreate failed in zpudi", [] { Puddle p; zpudi(&p, 0, kPuddleFatal, square); }, false},
      {"enqueue", "puddleEnque failed",
       [] {
         Puddle p;
         zpudi(&p, 3, kPuddleFatal, square);
         Item it;
         zpudenq(&p, &it);
       },
       true},
      {"wait", "zpudlwt failed",
       [] {
         Puddle p;
         zpudi(&p, 3, kPuddleFatal, square);
         zpudwt(&p);
       },
       true},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "missing extension") registerExtension("jzepdl", [] { return std::unique_ptr<JzExtension>(); });
    if (c.refusing) registerExtension("jzepdl", [] { return std::make_unique<RefusingExtension>(); });
    LogCapture log;
    EXPECT_EQ(runStep([&] {
                c.body();
                recordStepCode(1);  // not reached
              }),
              1012)
        << c.name;
    EXPECT_TRUE(hasPuddleDiagnostic(log, c.diagnostic)) << c.name;
    // Runs for rows that registered nothing too, so no row starts with the extension of the one
    // before.
    unregisterExtension("jzepdl");
  }
}

}  // namespace
}  // namespace qrv
