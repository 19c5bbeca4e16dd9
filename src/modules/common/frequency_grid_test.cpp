#include "modules/common/frequency_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both grids end exactly on their bounds and step evenly; the step is taken once,
// so the last point does not carry a sum of rounded steps.
TEST(FrequencyGrid, EndsOnTheBoundsWithEvenSteps) {
  const std::vector<double> linear = linearGrid(-1.0, 4.0, 6);
  EXPECT_THAT(linear, ElementsAre(-1.0, 0.0, 1.0, 2.0, 3.0, 4.0));
  const std::vector<double> log = logGrid(std::log10(0.1), std::log10(200000.0), 250);
  ASSERT_EQ(log.size(), 250u);
  EXPECT_DOUBLE_EQ(log.front(), 0.1);
  EXPECT_DOUBLE_EQ(log.back(), 200000.0);
  const double ratio = log[1] / log[0];
  for (size_t i = 1; i < log.size(); ++i) EXPECT_NEAR(log[i] / log[i - 1], ratio, 1e-12) << i;
  // Descending bounds give a descending grid.
  EXPECT_THAT(logGrid(2.0, 0.0, 3), ElementsAre(100.0, 10.0, 1.0));
}

// One point is the first bound (no division by a zero point count), none is empty.
TEST(FrequencyGrid, OneAndNoPoints) {
  EXPECT_THAT(linearGrid(3.0, 7.0, 1), ElementsAre(3.0));
  EXPECT_THAT(logGrid(2.0, 5.0, 1), ElementsAre(100.0));
  EXPECT_THAT(linearGrid(3.0, 7.0, 0), IsEmpty());
  EXPECT_THAT(logGrid(3.0, 7.0, 0), IsEmpty());
}

}  // namespace
}  // namespace vorlix
