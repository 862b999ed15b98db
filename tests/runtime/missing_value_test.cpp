/*
 * Checks that missing values are recognised by their bit patterns, yield their letter back, and
 * sort in a fixed order before numbers. An arithmetic NaN and infinity must not pass for missing.
 */
#include "runtime/missing_value.h"

#include <gtest/gtest.h>

#include <limits>

namespace qrv {
namespace {

TEST(MissingValue, BitsAndKinds) {
  EXPECT_EQ(doubleBits(missingValue()), kOrdinaryMissingBits);
  EXPECT_TRUE(isMissing(missingValue()));
  EXPECT_TRUE(isMissing(specialMissing('A')));
  EXPECT_EQ(missingLetter(specialMissing('Z')), 'Z');
  EXPECT_EQ(missingLetter(specialMissing('_')), '_');
  EXPECT_EQ(missingLetter(missingValue()), '.');
  // A NaN from arithmetic is not a missing value until it is stored.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(isMissing(nan));
  EXPECT_EQ(doubleBits(storedValue(nan)), kOrdinaryMissingBits);
  EXPECT_FALSE(isMissing(std::numeric_limits<double>::infinity()));
}

TEST(MissingValue, OrderPutsSpecialUnderscoreFirstAndAllMissingBeforeNumbers) {
  // Together these lines fix one chain: underscore, ordinary missing, A, B, then numbers, with
  // even -1e300 after the missing values. Two ordinary missing values compare as equal.
  EXPECT_EQ(compareWithMissing(missingValue(), -1e300), -1);
  EXPECT_EQ(compareWithMissing(specialMissing('_'), missingValue()), -1);
  EXPECT_EQ(compareWithMissing(missingValue(), specialMissing('A')), -1);
  EXPECT_EQ(compareWithMissing(specialMissing('A'), specialMissing('B')), -1);
  EXPECT_EQ(compareWithMissing(missingValue(), missingValue()), 0);
  EXPECT_EQ(compareWithMissing(2.0, 1.0), 1);
}

}  // namespace
}  // namespace qrv
