// The subject lists of the R-matrix tables merged into one ascending list.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/step.h"
#include "output/r_tables.h"

namespace qrv {
namespace {

TEST(RTableLists, MergedAscendingWithEqualSubjectsKept) {
  std::vector<std::int32_t> got;
  const int code = runStep([&] {
    const std::int32_t r[] = {2, 1, 4}, rc[] = {3, 0, 1, 5}, none[] = {0};
    std::int32_t* merged = nullptr;
    QrvMergeList(nullptr, &merged);
    EXPECT_EQ(merged, nullptr);
    QrvMergeList(r, &merged);
    QrvMergeList(rc, &merged);
    QrvMergeList(none, &merged);
    got.assign(merged, merged + merged[0] + 1);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, (std::vector<std::int32_t>{5, 0, 1, 1, 4, 5}));
}

}  // namespace
}  // namespace qrv
