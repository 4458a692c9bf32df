/*
 * Checks that the clocks move forward across a sleep, that the cycle rate is cached and that a
 * negative sleep returns at once.
 */
#include "host/infra/time.h"

#include <gtest/gtest.h>

namespace {

TEST(Time, ClocksAdvance) {
  f64 cps = clib_cpu_clocks_per_second();
  EXPECT_GT(cps, 1e6);
  EXPECT_EQ(cps, clib_cpu_clocks_per_second());  // measured once
  EXPECT_GT(unix_time_now(), 1.6e9);
  f64 t0 = clib_monotonic_now();
  u64 c0 = clib_cpu_time_now();
  clib_sleep(0.02);
  clib_sleep(-1);  // ignored
  EXPECT_GE(clib_monotonic_now() - t0, 0.02);
  EXPECT_GT(clib_cpu_time_now(), c0);
}

}  // namespace
