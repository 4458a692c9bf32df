// Per-thread main records, thread identity, time and the worker barrier.
#pragma once

#include <vector>

#include "host/infra/error.h"
#include "host/infra/types.h"

struct vlib_main_internal_t;  // private to vlib
struct vlib_buffer_main_t;

// One per host thread: thread 0 is the main thread, workers are 1..W.
struct alignas(CLIB_CACHE_LINE_BYTES) vlib_main_t {
  u32 thread_index;
  // Buffer memory of the process-wide pool (copied here for the fast path).
  u8 *buffer_mem_start;
  u32 buffer_stride;
  vlib_buffer_main_t *buffer_main;
  vlib_main_internal_t *internal;
};

struct vlib_thread_main_t {
  u32 n_vlib_mains;  // main thread included
  u32 n_workers;
};

extern std::vector<vlib_main_t *> vlib_mains;

vlib_thread_main_t *vlib_get_thread_main(void);
u32 vlib_get_n_threads(void);
u32 vlib_num_workers(void);

// Thread-local reads.
u32 vlib_get_thread_index(void);
vlib_main_t *vlib_get_main(void);
vlib_main_t *vlib_get_main_by_index(u32 thread_index);
vlib_main_t *vlib_get_first_main(void);

// Seconds since the host started (plus any advance of the manual clock).
f64 vlib_time_now(vlib_main_t *vm);
// Manual clock only: moves host time forward for every thread.
void vlib_time_advance(f64 seconds);
bool vlib_time_is_manual(void);

// The worker barrier. Main thread only; recursive (a holder may sync again,
// and only the outermost release lets the workers go). Workers stop only at
// the top of their loop, never inside a node.
void vlib_worker_thread_barrier_sync_int(vlib_main_t *vm, const char *func_name);
#define vlib_worker_thread_barrier_sync(X) vlib_worker_thread_barrier_sync_int(X, __func__)
void vlib_worker_thread_barrier_release(vlib_main_t *vm);
// Nesting depth of the barrier on the main thread (0: workers run).
u32 vlib_worker_thread_barrier_depth(void);
// Caller name of the outermost sync in force (empty when not held); kept for
// `show threads` and tests.
const char *vlib_worker_thread_barrier_holder(void);
// A sync still waiting after this many seconds warns, naming the workers that
// have not stopped, and warns again each time the wait doubles (default 1 s).
void vlib_worker_thread_barrier_set_report_after(f64 seconds);
// Outermost syncs so far and the seconds the workers spent stopped by them.
u64 vlib_worker_thread_barrier_n_syncs(void);
f64 vlib_worker_thread_barrier_held_seconds(void);
// Per caller name: outermost syncs and the longest of their holds since the
// last reset (the first 16 names; any further ones share the last entry).
struct vlib_barrier_holds_t {
  const char *caller;
  u64 n_syncs;
  f64 longest_seconds;
};
u32 vlib_worker_thread_barrier_holds(vlib_barrier_holds_t *out, u32 max);
// The longest any worker stood parked at the barrier (from parking to
// leaving) since the last reset, whoever held it; any thread.
f64 vlib_worker_barrier_longest_stop_seconds(void);
void vlib_worker_barrier_longest_stop_reset(void);

// Quiescent points: every worker announces one at the top of each loop turn,
// where it holds nothing it found in shared tables. To free a record without
// stopping the workers, the main thread unlinks it (so that no new lookup
// finds it), takes a ticket, and frees it once vlib_quiescent_passed(ticket):
// every running worker has since announced a point or is parked at the
// barrier. Main thread only.
u64 vlib_quiescent_ticket(void);
bool vlib_quiescent_passed(u64 ticket);
// Main thread.
void vlib_worker_thread_barrier_holds_reset(void);
