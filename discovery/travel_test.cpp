// Tests of the scan run's arithmetic.
#include "discovery/travel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/utilfunc/limits.h"

namespace sarvo::discovery {
namespace {

TEST(WorkerCountTest, IsTheCeilingAndNeverBelowOne) {
  struct Case {
    int64_t cores;
    double batch;
    int64_t want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Cases traced: 8 × 0.75 = 6; 3 × 0.75 = 2.25 rounds up to 3; 8 × 0.01 = 0.08 rounds up to 1;
  // zero, negative, NaN and infinite sizes give 1; 1e300 stops at kMaxWorkerCount; 64 × 100 = 6400
  // stays under it.
  const Case cases[] = {
      {8, 0.75, 6},    {1, 0.75, 1}, {4, 2, 8},
      {3, 0.75, 3},    {8, 1, 8},    {8, 0.01, 1},
      {8, 0, 1},       {8, -1, 1},   {8, std::nan(""), 1},
      {8, inf, 1},     {8, -inf, 1}, {8, 1e300, limits::kMaxWorkerCount},
      {64, 100, 6400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerCountFor(c.cores, c.batch), c.want) << c.cores << " x " << c.batch;
  }
}

}  // namespace
}  // namespace sarvo::discovery
