// A service, a manager and helpers that load dense test matrices into matrix objects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/jzesm/objects.h"
#include "jzesm/reference.h"
#include "platform/matrix_service.h"

namespace qrv::test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = jzesm::createMatrixService();
    manager = service->createManager();
  }
  void TearDown() override {
    if (manager) manager->destroy(&manager);
    service->release();
  }

  // Adds the upper triangle of d (entries that are not 0) in a shuffled order, some split in two.
  MatrixObject* sparseFrom(const Dense& d, std::int64_t fixedColumns, std::uint32_t seed = 7) {
    MatrixObject* obj = nullptr;
    EXPECT_EQ(manager->createSparse(&obj, d.n), kMatrixOk);
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> entries;
    for (std::int64_t i = 0; i < d.n; ++i)
      for (std::int64_t j = i; j < d.n; ++j)
        if (d(i, j) != 0.0) {
          if ((i + j) % 3 == 0) {
            entries.emplace_back(i, j, d(i, j) * 0.25);
            entries.emplace_back(i, j, d(i, j) * 0.75);
          } else {
            entries.emplace_back(i, j, d(i, j));
          }
        }
    std::mt19937 gen(seed);
    std::shuffle(entries.begin(), entries.end(), gen);
    for (auto& [i, j, v] : entries) EXPECT_EQ(obj->add(i, j, 1, v), kMatrixOk);
    EXPECT_EQ(obj->finish(0.0), kMatrixOk);
    obj->fixedColumns = fixedColumns;
    return obj;
  }

  std::unique_ptr<MatrixService> service;
  MatrixManager* manager = nullptr;
};

}  // namespace qrv::test
