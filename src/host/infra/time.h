// Clocks: CPU cycle counter for per-node cost, wall and monotonic time.
#pragma once

#include "host/infra/types.h"

always_inline u64 clib_cpu_time_now(void) { return __builtin_ia32_rdtsc(); }

f64 unix_time_now(void);       // seconds since the epoch
f64 clib_monotonic_now(void);  // seconds since an arbitrary start, monotonic
// Cycles per second of clib_cpu_time_now(), measured once and cached.
f64 clib_cpu_clocks_per_second(void);
void clib_sleep(f64 seconds);
