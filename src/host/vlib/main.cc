// Thread mains and identity, host time, the worker barrier, `show threads`.
#include "host/vlib/main.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/infra/error.h"
#include "host/vlib/cli.h"
#include "host/vlib/main_priv.h"

// Indexed by thread index: entry 0 is the main thread, workers follow from 1.
std::vector<vlib_main_t *> vlib_mains;

// Built on first use, so it can be called from static initializers in other source files whatever
// their order.
vlib_host_t &vlib_host() {
  static vlib_host_t *h = new vlib_host_t;
  return *h;
}

static vlib_thread_main_t thread_main;
// A thread that has not set its identity reads as index 0 with no main of its own, so
// vlib_get_main falls back to the first main there.
static thread_local u32 tl_thread_index = 0;
static thread_local vlib_main_t *tl_vm = nullptr;

// Affects the calling thread only, so each thread has to call it for itself before asking for its
// index or main.
void vlib_thread_set_identity(u32 thread_index, vlib_main_t *vm) {
  tl_thread_index = thread_index;
  tl_vm = vm;
}

// Recomputes both counts from vlib_mains on each call and returns the same static record, so a
// kept pointer shows old counts until the next call. Three mains give two workers; no mains give
// zero, not a wrapped-around u32.
vlib_thread_main_t *vlib_get_thread_main(void) {
  thread_main.n_vlib_mains = (u32)vlib_mains.size();
  thread_main.n_workers = thread_main.n_vlib_mains ? thread_main.n_vlib_mains - 1 : 0;
  return &thread_main;
}
u32 vlib_get_n_threads(void) {
  return (u32)vlib_mains.size();
}
u32 vlib_num_workers(void) {
  return vlib_mains.empty() ? 0 : (u32)vlib_mains.size() - 1;
}
u32 vlib_get_thread_index(void) {
  return tl_thread_index;
}
vlib_main_t *vlib_get_main(void) {
  if (tl_vm) return tl_vm;
  return vlib_mains.empty() ? nullptr : vlib_mains[0];
}
vlib_main_t *vlib_get_main_by_index(u32 thread_index) {
  return thread_index < vlib_mains.size() ? vlib_mains[thread_index] : nullptr;
}
vlib_main_t *vlib_get_first_main(void) {
  return vlib_mains.empty() ? nullptr : vlib_mains[0];
}

// ---------------------------------------------------------------------------
// Time. The manual clock is a number only the main thread moves; workers
// read it with relaxed atomic loads.

static bool time_manual = false;
static std::chrono::steady_clock::time_point time_start = std::chrono::steady_clock::now();
static std::atomic<f64> time_offset{0};

// time_manual and time_start are plain variables, so this must run before other threads read the
// time.
void vlib_time_init(bool manual) {
  time_manual = manual;
  time_start = std::chrono::steady_clock::now();
  time_offset.store(0, std::memory_order_relaxed);
}

// The offset is the whole time on the manual clock and an addition to elapsed time otherwise.
// After an advance of 5, the manual clock reads 5.0, while a real clock two seconds after init
// reads 7.0.
f64 vlib_time_now_raw(void) {
  f64 t = time_offset.load(std::memory_order_relaxed);
  if (time_manual) return t;
  return t + std::chrono::duration<f64>(std::chrono::steady_clock::now() - time_start).count();
}

// `vm` is not used: all threads share one clock.
f64 vlib_time_now(vlib_main_t *vm) {
  return vlib_time_now_raw();
}

void vlib_time_advance(f64 seconds) {
  // Written as a negation so that NaN is refused along with zero and negative steps.
  if (!(seconds > 0)) return;
  f64 t = time_offset.load(std::memory_order_relaxed);
  // A separate load and store suffice because a single thread moves the offset; two writers could
  // lose an advance.
  time_offset.store(t + seconds, std::memory_order_relaxed);
}

// Jumps the manual clock to t (never backwards).
void vlib_time_set_manual(f64 t) {
  if (!time_manual) return;
  if (t > time_offset.load(std::memory_order_relaxed))
    time_offset.store(t, std::memory_order_relaxed);
}

bool vlib_time_is_manual(void) {
  return time_manual;
}

// ---------------------------------------------------------------------------
// The barrier. The main thread raises `request` and waits until every
// running worker has counted itself into `parked` at the top of its loop;
// release lowers `request` and waits until they have all left, so that a
// quick sync after a release never counts a worker that is about to run.

static std::atomic<u32> barrier_request{0};
static std::atomic<u32> barrier_parked{0};
static std::atomic<u32> barrier_depth{0};
// Holds the caller's pointer, not a copy. The same pointer goes into barrier_holds, so the name
// must live on after the release, as a `__func__` string does.
static std::atomic<const char *> barrier_holder{nullptr};

static std::atomic<f64> barrier_report_after{1.0};
// Main thread only (the barrier's owner).
static u64 barrier_n_syncs;
static f64 barrier_held_seconds;
static std::chrono::steady_clock::time_point barrier_taken_at;

static constexpr u32 barrier_n_callers = 16;
// The first barrier_n_holds entries are valid, in the order their callers first released the
// barrier.
static vlib_barrier_holds_t barrier_holds[barrier_n_callers];
static u32 barrier_n_holds;

static void barrier_note_hold(const char *caller, f64 held) {
  u32 i = 0;
  // Comparing pointers first settles the usual case cheaply; strcmp catches equal names stored at
  // different addresses.
  while (i < barrier_n_holds && barrier_holds[i].caller != caller &&
         strcmp(barrier_holds[i].caller, caller) != 0)
    i++;
  // A new name takes the next free entry. With all 16 taken, a 17th name is counted in entry 15,
  // which keeps the name it already had.
  if (i == barrier_n_holds) {
    if (barrier_n_holds < barrier_n_callers)
      barrier_holds[barrier_n_holds++] = {caller, 0, 0};
    else
      i = barrier_n_callers - 1;
  }
  vlib_barrier_holds_t &h = barrier_holds[i];
  h.n_syncs++;
  if (held > h.longest_seconds) h.longest_seconds = held;
}

u32 vlib_worker_thread_barrier_holds(vlib_barrier_holds_t *out, u32 max) {
  u32 n = clib_min(max, barrier_n_holds);
  for (u32 i = 0; i < n; i++) out[i] = barrier_holds[i];
  return n;
}

void vlib_worker_thread_barrier_holds_reset(void) {
  // Dropping the count is enough, since an entry is zeroed when it is next handed out.
  barrier_n_holds = 0;
}

// Nanoseconds; workers raise it with a compare-and-swap after each stop.
static std::atomic<u64> barrier_longest_stop_ns{0};

f64 vlib_worker_barrier_longest_stop_seconds(void) {
  return (f64)barrier_longest_stop_ns.load(std::memory_order_relaxed) * 1e-9;
}
void vlib_worker_barrier_longest_stop_reset(void) {
  barrier_longest_stop_ns.store(0, std::memory_order_relaxed);
}

u64 vlib_worker_thread_barrier_n_syncs(void) {
  return barrier_n_syncs;
}
f64 vlib_worker_thread_barrier_held_seconds(void) {
  return barrier_held_seconds;
}

void vlib_worker_thread_barrier_set_report_after(f64 seconds) {
  // Zero, negative and NaN values leave the old limit in place. A sync reads the limit once, so a
  // change applies from the next outermost sync that has workers to wait for.
  if (seconds > 0) barrier_report_after.store(seconds, std::memory_order_relaxed);
}

// A worker that never comes back to the top of its loop (a node that spins,
// a blocking call) would hang the main thread without a word.
static void barrier_report_stragglers(const char *caller, f64 waited) {
  // Starts at 1 because the main thread is the one waiting.
  for (size_t t = 1; t < vlib_mains.size(); t++) {
    vlib_main_internal_t *im = vlib_mains[t]->internal;
    if (im->at_barrier.load(std::memory_order_acquire)) continue;
    clib_warning("barrier sync for %s: worker thread %u (%s) has not stopped after %.1f s", caller,
                 (u32)t, im->name.c_str(), waited);
  }
}

namespace {
// Spin briefly, then yield, then sleep: a held barrier costs no CPU for long.
struct backoff_t {
  u32 n = 0;
  // The first 2000 calls spin, the next 100 yield and later ones sleep 10 microseconds each. Use a
  // fresh object for each wait, or it starts out in the sleeping stage.
  void pause() {
    if (n < 2000)
      __builtin_ia32_pause();
    else if (n < 2100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    n++;
  }
};
}  // namespace

bool vlib_barrier_requested(void) {
  return barrier_request.load(std::memory_order_acquire);
}

// Aborts instead of returning an error: a worker waiting here for all workers to park would be
// waiting for itself.
static void barrier_check_main(const char *what) {
  if (tl_thread_index != 0) {
    fprintf(stderr, "%s: called on worker thread %u; the barrier belongs to the main thread\n",
            what, tl_thread_index);
    abort();
  }
}

// Only the outermost call does the work: it records holder and start time, raises the request and
// waits for the running workers to park. Nested calls just add to the depth, so each sync needs
// its own release.
void vlib_worker_thread_barrier_sync_int(vlib_main_t *vm, const char *func_name) {
  barrier_check_main("vlib_worker_thread_barrier_sync");
  u32 depth = barrier_depth.load(std::memory_order_relaxed);
  barrier_depth.store(depth + 1, std::memory_order_relaxed);
  if (depth > 0) return;
  barrier_holder.store(func_name ? func_name : "?", std::memory_order_relaxed);
  barrier_n_syncs++;
  // Taken before the wait, so the recorded hold includes the time the workers needed to stop.
  barrier_taken_at = std::chrono::steady_clock::now();
  u32 n = vlib_host().n_workers_running.load(std::memory_order_acquire);
  // With no workers running the request stays down, which is how the release knows it has nobody
  // to wait for. The sync and its hold are still counted.
  if (n == 0) return;
  barrier_request.store(1, std::memory_order_seq_cst);
  backoff_t b;
  auto start = std::chrono::steady_clock::now();
  f64 report_at = barrier_report_after.load(std::memory_order_relaxed);
  for (u32 i = 0; barrier_parked.load(std::memory_order_acquire) < n; i++) {
    b.pause();
    // Reads the clock only on every 1024th round to keep the spin cheap.
    if (i % 1024 != 1023) continue;
    f64 waited = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    if (waited < report_at) continue;
    barrier_report_stragglers(func_name ? func_name : "?", waited);
    // With the default limit of 1 s, warnings come after about 1, 2 and 4 seconds.
    report_at *= 2;
  }
}

void vlib_worker_thread_barrier_release(vlib_main_t *vm) {
  barrier_check_main("vlib_worker_thread_barrier_release");
  u32 depth = barrier_depth.load(std::memory_order_relaxed);
  if (depth == 0) {
    fprintf(stderr, "vlib_worker_thread_barrier_release: barrier not held\n");
    abort();
  }
  barrier_depth.store(depth - 1, std::memory_order_relaxed);
  // An inner release ends here; the workers stay parked until the depth returns to zero.
  if (depth > 1) return;
  f64 held =
      std::chrono::duration<f64>(std::chrono::steady_clock::now() - barrier_taken_at).count();
  barrier_held_seconds += held;
  // Must come before the holder is cleared on the next line, as the name is read from there.
  barrier_note_hold(barrier_holder.load(std::memory_order_relaxed), held);
  barrier_holder.store(nullptr, std::memory_order_relaxed);
  if (!barrier_request.load(std::memory_order_relaxed)) return;
  barrier_request.store(0, std::memory_order_release);
  backoff_t b;
  while (barrier_parked.load(std::memory_order_acquire) != 0) b.pause();
}

u32 vlib_worker_thread_barrier_depth(void) {
  return barrier_depth.load(std::memory_order_relaxed);
}

const char *vlib_worker_thread_barrier_holder(void) {
  const char *h = barrier_holder.load(std::memory_order_relaxed);
  return h ? h : "";
}

// Worker side, at the top of its loop only.
void vlib_worker_barrier_check(vlib_main_internal_t *im) {
  if (PREDICT_TRUE(!barrier_request.load(std::memory_order_acquire))) return;
  im->at_barrier.store(true, std::memory_order_release);
  auto parked_at = std::chrono::steady_clock::now();
  barrier_parked.fetch_add(1, std::memory_order_acq_rel);
  backoff_t b;
  vlib_host_t &h = vlib_host();
  while (barrier_request.load(std::memory_order_acquire) &&
         !h.stop_workers.load(std::memory_order_relaxed))
    b.pause();
  u64 stopped = (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - parked_at)
                    .count();
  for (u64 was = barrier_longest_stop_ns.load(std::memory_order_relaxed);
       stopped > was && !barrier_longest_stop_ns.compare_exchange_weak(
                            was, stopped, std::memory_order_relaxed);) {
  }
  im->at_barrier.store(false, std::memory_order_release);
  barrier_parked.fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Quiescent points. A worker that read epoch e at the top of a loop turn has
// seen everything the main thread did before raising the epoch to e.

static std::atomic<u64> quiescent_epoch{1};

void vlib_worker_quiescent_point(vlib_main_internal_t *im) {
  im->quiescent_seen.store(quiescent_epoch.load(std::memory_order_acquire),
                           std::memory_order_release);
}

u64 vlib_quiescent_ticket(void) {
  barrier_check_main("vlib_quiescent_ticket");
  return quiescent_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool vlib_quiescent_passed(u64 ticket) {
  if (vlib_host().n_workers_running.load(std::memory_order_acquire) == 0) return true;
  for (size_t t = 1; t < vlib_mains.size(); t++) {
    vlib_main_internal_t *im = vlib_mains[t]->internal;
    // Parked: it resumes only after the holder (this thread) releases.
    if (im->at_barrier.load(std::memory_order_acquire)) continue;
    if (im->quiescent_seen.load(std::memory_order_acquire) < ticket) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

static clib_error_t *show_threads_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  char line[160];
  snprintf(line, sizeof line, "%-7s%-20s%-12s%-10s%-7s%s", "ID", "Name", "Type", "LWP", "Core",
           "Pinned");
  vlib_cli_output(vm, "%s", line);
  auto cpu_text = [](int cpu, char (&buf)[16]) {
    if (cpu >= 0)
      snprintf(buf, sizeof buf, "%d", cpu);
    else
      snprintf(buf, sizeof buf, "-");
    return buf;
  };
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    char core[16], pinned[16];
    // Core: where the thread was last seen running; Pinned: the one CPU it may use.
    snprintf(line, sizeof line, "%-7u%-20s%-12s%-10d%-7s%s", m->thread_index, im->name.c_str(),
             m->thread_index == 0 ? "main" : "workers", im->lwp.load(std::memory_order_relaxed),
             cpu_text(im->cpu.load(std::memory_order_relaxed), core),
             cpu_text(im->pinned_cpu.load(std::memory_order_relaxed), pinned));
    vlib_cli_output(vm, "%s", line);
  }
  return 0;
}

static clib_error_t *show_threads_barrier_fn(vlib_main_t *vm, unformat_input_t *input,
                                             vlib_cli_command_t *cmd) {
  // As large as the table itself, so the copy below cannot cut off any caller.
  vlib_barrier_holds_t holds[barrier_n_callers];
  u32 n = vlib_worker_thread_barrier_holds(holds, barrier_n_callers);
  if (!n) {
    vlib_cli_output(vm, "No barrier holds recorded");
    return 0;
  }
  vlib_cli_output(vm, "%-32s%-12s%s", "Barrier holder", "Syncs", "Longest hold");
  for (u32 i = 0; i < n; i++)
    vlib_cli_output(vm, "%-32s%-12llu%.3f ms", holds[i].caller,
                    (unsigned long long)holds[i].n_syncs, holds[i].longest_seconds * 1e3);
  return 0;
}

static clib_error_t *clear_threads_fn(vlib_main_t *vm, unformat_input_t *input,
                                      vlib_cli_command_t *cmd) {
  // Clears the per-caller table only; the running totals of syncs and held seconds carry on.
  vlib_worker_thread_barrier_holds_reset();
  return 0;
}

// mp-safe: reads only identities the threads publish atomically.
VLIB_CLI_COMMAND(vlib_show_threads_command) = {
    .path = "show threads",
    .short_help = "show threads",
    .long_help = nullptr,
    .function = show_threads_fn,
    .is_mp_safe = 1,
};

// Barrier holds by caller since the start or the last `clear threads barrier`.
VLIB_CLI_COMMAND(vlib_show_threads_barrier_command) = {
    .path = "show threads barrier",
    .short_help = "show threads barrier",
    .long_help = nullptr,
    .function = show_threads_barrier_fn,
    .is_mp_safe = 1,
};

// Starts the barrier holds of `show threads barrier` afresh.
VLIB_CLI_COMMAND(vlib_clear_threads_command) = {
    .path = "clear threads barrier",
    .short_help = "clear threads barrier",
    .long_help = nullptr,
    .function = clear_threads_fn,
    .is_mp_safe = 1,
};
