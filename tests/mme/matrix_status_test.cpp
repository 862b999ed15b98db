/*
 * Runs matrix calls inside steps and checks how a failed status ends a step, by its return code
 * and its message number in catalog 856. One dense matrix of order 2, created outside the steps,
 * serves the cases that need an object and the closing successful call.
 */
#include "mme/matrix_status.h"

#include <gtest/gtest.h>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

TEST(MatrixStatus, MissingObjectOrOperationAndFailuresEndTheStep) {
  auto* service = jzKernel().loadExtensionAs<MatrixService>("jzesm");
  ASSERT_NE(service, nullptr);
  MatrixManager* manager = service->createManager();
  MatrixObject* dense = nullptr;
  ASSERT_EQ(manager->createDense(&dense, 2), kMatrixOk);

  struct Case {
    const char* name;
    std::function<void()> body;
    int message;
    // Cases that omit the code expect 1012; only the no-memory case overrides it, with 1016.
    int code = 1012;
  };
  const std::vector<Case> cases{
      {"missing object", [] { qrvMatrixObject(nullptr).factor(0); }, 1100},
      {"missing operation", [&] { qrvMatrixCheck(qrvMatrixObject(dense).factor(0)); }, 1100},
      {"bad argument", [&] { qrvMatrixCheck(qrvMatrixObject(dense).add(0, 5, 1, 1.0)); }, 1101},
      // Out of memory in the service is out of memory of the step.
      {"no memory", [] { qrvMatrixCheck(kMatrixNoMemory); }, 1102, 1016},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const int code = runStep([&] {
      c.body();
      // Reached only when the body returns: the step then yields 0, which no case expects, so an
      // undetected failure shows.
      xexit(0);
    });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_TRUE(log.has(856, c.message)) << c.name;
  }
  LogCapture log;
  EXPECT_EQ(runStep([&] {
              qrvMatrixCheck(qrvMatrixObject(dense).add(0, 1, 1, 1.0));
              xexit(0);
            }),
            0);
  EXPECT_FALSE(log.has(856, 1100));
  // The manager is destroyed before the service that created it is released.
  manager->destroy(&manager);
  jzKernel().releaseExtension(service);
}

}  // namespace
}  // namespace qrv
