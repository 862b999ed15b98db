#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "host/jzesm/manager.h"
#include "host/log.h"
#include "host/step.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"

namespace qrv::test {
namespace {

// The procedure's clean-up, run by xexit, destroys the group's manager and releases the service
// while frames below still hold scratch of the manager's allocator and objects of the manager:
// both stay usable until those frames are gone.
TEST(ManagerLifetime, AManagerTheExitsDestroyOutlivesTheFramesXexitUnwinds) {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  int releasedAtUnwind = -1;
  LogCapture log;
  const int code = runStep([&] {
    MatrixManager* manager = service->createManager();
    xytexit([&] {
      manager->destroy(&manager);
      service->release();
    });
    struct Held {
      MatrixManager* manager;
      MatrixAllocator* alloc;
      double* scratch;
      MatrixObject* object;
      int* released;
      ~Held() {
        scratch[0] = 1.0;
        alloc->free(scratch);
        *released = manager->releaseObject(&object);
      }
    } held{manager, manager->allocator, static_cast<double*>(manager->allocator->allocate(64, kMatrixAllocFlag)),
           nullptr, &releasedAtUnwind};
    ASSERT_EQ(manager->createDense(&held.object, 3), kMatrixOk);
    xexit(1012);
  });
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(releasedAtUnwind, kMatrixOk);
}

}  // namespace
}  // namespace qrv::test
