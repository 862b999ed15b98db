// Subjects and GROUP levels of an effect with continuous variables are the runs of equal values
// in data order. The BY-group set-up counts the runs and the data pass numbers them; both take
// part with the same observations (those without a missing value in the RANDOM, SUBJECT= and
// GROUP= designs) and this one rule, so that every number stays below the count.
#pragma once

#include <cmath>
#include <cstdint>

namespace qrv {

struct DataOrderRuns {
  std::int64_t runs = 0;  // runs seen so far: the count once every observation has been offered
  std::int64_t column = 0;
  double value = 0.0;

  // Offers the effect's (level column, value) pair of the next observation; returns the number
  // of its run, from 0. A new run starts at another level column, or at a value further than
  // `tolerance` (SINGULAR=) from the previous observation's.
  std::int64_t next(std::int64_t levelColumn, double v, double tolerance) {
    if (runs == 0 || levelColumn != column || std::fabs(v - value) > tolerance) ++runs;
    column = levelColumn;
    value = v;
    return runs - 1;
  }
};

}  // namespace qrv
