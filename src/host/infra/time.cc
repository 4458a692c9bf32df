/*
 * Reads the system clocks as seconds in a double, sleeps, and works out the cycle-counter rate by
 * timing short sleeps with both the monotonic clock and the counter. The rate is measured on first
 * request and kept, so that first call takes about 30 ms.
 */
#include "host/infra/time.h"

#include <cerrno>
#include <ctime>

namespace {

f64 clock_seconds(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// Cycle-counter rate against the monotonic clock over ~10 ms, best of three
// (the shortest bracket is the least disturbed by preemption).
f64 calibrate_cpu_clocks(void) {
  f64 best = 0;
  f64 best_bracket = 1e9;
  for (int i = 0; i < 3; i++) {
    f64 t0 = clib_monotonic_now();
    u64 c0 = clib_cpu_time_now();
    f64 t0b = clib_monotonic_now();
    clib_sleep(0.01);
    f64 t1 = clib_monotonic_now();
    u64 c1 = clib_cpu_time_now();
    f64 t1b = clib_monotonic_now();
    f64 bracket = (t0b - t0) + (t1b - t1);
    // Distance between the midpoints of the two brackets, each of which encloses one counter read.
    f64 dt = ((t1 + t1b) - (t0 + t0b)) / 2;
    if (dt > 0 && bracket < best_bracket) {
      best_bracket = bracket;
      best = (f64)(c1 - c0) / dt;
    }
  }
  return best > 0 ? best : 1e9;
}

}  // namespace

f64 unix_time_now(void) {
  return clock_seconds(CLOCK_REALTIME);
}

f64 clib_monotonic_now(void) {
  return clock_seconds(CLOCK_MONOTONIC);
}

f64 clib_cpu_clocks_per_second(void) {
  static const f64 clocks_per_second = calibrate_cpu_clocks();
  return clocks_per_second;
}

void clib_sleep(f64 seconds) {
  // Written so that NaN returns here too.
  if (!(seconds > 0)) return;
  if (seconds > 1e9) seconds = 1e9;
  struct timespec req;
  req.tv_sec = (time_t)seconds;
  req.tv_nsec = (long)((seconds - (f64)req.tv_sec) * 1e9);
  if (req.tv_nsec >= 1000000000L) req.tv_nsec = 999999999L;
  // A signal cuts nanosleep short; the loop then resumes with the time that remains.
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
