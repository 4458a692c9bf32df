// Host lifecycle and the main and worker loops.
//
// Design of the dispatch core (see also README.md in this folder):
//
// Threads. Thread 0 is the thread that called vlib_host_start; workers are
// std::threads 1..W. Each has its own vlib_main_t, reached through a
// thread-local pointer, with its own node runtimes, next frames, pending
// frame list, frame free list, buffer cache, error counters and trace
// storage. Nothing of a thread's dispatch state is touched by another
// thread except with that thread parked at the barrier.
//
// Loop. Every thread: stop at the barrier if asked (workers only), take
// what the frame queues hold for it, poll its input nodes that are in
// POLLING state, dispatch pending frames until none are left. The main
// thread then resumes due processes and runs the main-loop hooks (CLI and
// API servers). An idle worker spins a little, then sleeps 20 us per loop;
// an idle main thread sleeps up to 50 us (never past a process timer).
//
// Dispatch. A node writes into the open frame of (its runtime, next slot);
// vlib_put_next_frame puts a frame on the thread's pending list once, the
// first time it holds vectors. A full frame stays pending and the next get
// opens a new one. When a pending frame is dispatched its next-frame slot
// is detached first, so what the receiving node enqueues goes to fresh
// frames. Calls, vectors and rdtsc clocks are counted per runtime.
//
// Processes. One OS thread per process, strictly alternating with the main
// thread (mutex + condition variable); see process.cc.
//
// Time. vlib_time_now is steady-clock seconds since start plus an offset;
// on the manual clock it is the offset alone, which only the main thread
// moves: vlib_time_advance, or vlib_host_run_for jumping to the next
// process timer when the whole host is idle (main loop idle, every worker
// has completed a full idle loop since, no handoff or signal in flight).
// A host that never idles moves 10 ms per 256 busy iterations.
#include "host/vlib/host.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "host/vlib/init.h"
#include "host/vlib/log.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/plugin.h"
#include "host/vlib/process.h"

namespace {

void thread_identity_publish(vlib_main_internal_t *im) {
  im->lwp.store((int)syscall(SYS_gettid), std::memory_order_relaxed);
  im->cpu.store(sched_getcpu(), std::memory_order_relaxed);
}

// The CPUs the process could run on before the main thread was pinned:
// where a worker without a CPU of its own runs.
cpu_set_t process_cpus;
bool process_cpus_known;

// Pins the calling thread to cpu (or, with -1, lets it run on the process's
// CPUs). Records where it is pinned; warns when the kernel refuses.
void thread_pin(vlib_main_internal_t *im, int cpu) {
  if (cpu < 0) {
    if (process_cpus_known) pthread_setaffinity_np(pthread_self(), sizeof process_cpus, &process_cpus);
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
    clib_warning("%s: cannot pin to cpu %d", im->name.c_str(), cpu);
  else
    im->pinned_cpu.store(cpu, std::memory_order_relaxed);
}

vlib_main_t *main_create(u32 thread_index) {
  vlib_main_t *vm = new vlib_main_t{};
  vm->thread_index = thread_index;
  vm->internal = new vlib_main_internal_t;
  vm->internal->thread_index = thread_index;
  vm->internal->name =
      thread_index == 0 ? "v2uzur_main" : "v2uzur_wk_" + std::to_string(thread_index - 1);
  return vm;
}

// One pass over what a thread does; returns true when it did any work.
bool thread_iteration(vlib_main_t *vm) {
  vlib_main_internal_t *im = vm->internal;
  u64 before = im->n_vectors_done;
  u32 n = vlib_frame_queue_poll(vm);
  n += vlib_poll_input_nodes(vm);
  vlib_dispatch_pending(vm);
  bool busy = n > 0 || im->n_vectors_done != before;
  // Nothing to do: buffers other threads freed come home now rather than
  // wait for this thread to run short.
  if (!busy) vlib_buffer_take_returns(vm);
  return busy;
}

void worker_main(vlib_main_t *vm) {
  vlib_host_t &h = vlib_host();
  vlib_main_internal_t *im = vm->internal;
  vlib_thread_set_identity(vm->thread_index, vm);
  pthread_setname_np(pthread_self(), im->name.c_str());
  u32 w = vm->thread_index - 1;
  thread_pin(im, w < h.cfg.worker_cpus.size() ? h.cfg.worker_cpus[w] : -1);
  thread_identity_publish(im);
  u32 idle_loops = 0;
  while (!h.stop_workers.load(std::memory_order_acquire)) {
    vlib_worker_quiescent_point(im);
    vlib_worker_barrier_check(im);
    if (h.stop_workers.load(std::memory_order_acquire)) break;
    bool busy = thread_iteration(vm);
    if (busy) im->n_busy_loops.fetch_add(1, std::memory_order_relaxed);
    im->n_loops.fetch_add(1, std::memory_order_release);
    if (busy) {
      idle_loops = 0;
    } else if (++idle_loops > 64) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      if ((idle_loops & 1023) == 0) im->cpu.store(sched_getcpu(), std::memory_order_relaxed);
    }
  }
}

bool main_iteration(vlib_main_t *vm) {
  vlib_host_t &h = vlib_host();
  bool busy = thread_iteration(vm);
  if (vlib_process_run_ready(vm)) busy = true;
  // Hooks run the CLI and API servers; a command that waits (and so runs
  // this loop again) does not run them a second time.
  if (!h.in_hook && !h.hooks.empty()) {
    h.in_hook = true;
    for (size_t i = 0; i < h.hooks.size(); i++) h.hooks[i].first(vm, h.hooks[i].second);
    h.in_hook = false;
  }
  u64 before = vm->internal->n_vectors_done;
  vlib_dispatch_pending(vm);
  if (vm->internal->n_vectors_done != before) busy = true;
  return busy;
}

// True when no thread has work: checked before the manual clock jumps.
bool host_quiescent(vlib_main_t *vm) {
  vlib_host_t &h = vlib_host();
  if (vlib_process_signals_pending() || vlib_frame_queue_pending_to(0)) return false;
  u32 nw = h.n_workers_running.load(std::memory_order_acquire);
  // Parked workers cannot do anything until the barrier is released.
  if (nw == 0 || vlib_worker_thread_barrier_depth() > 0) return true;
  std::vector<u64> loops(nw + 1), busy(nw + 1);
  for (u32 w = 1; w <= nw; w++) {
    vlib_main_internal_t *im = vlib_mains[w]->internal;
    busy[w] = im->n_busy_loops.load(std::memory_order_acquire);
    loops[w] = im->n_loops.load(std::memory_order_acquire);
  }
  // Wait for each worker to complete a loop that started after the snapshot.
  for (u32 w = 1; w <= nw; w++) {
    vlib_main_internal_t *im = vlib_mains[w]->internal;
    u32 spins = 0;
    while (im->n_loops.load(std::memory_order_acquire) < loops[w] + 2) {
      if (h.stop_workers.load(std::memory_order_relaxed)) return true;
      if (++spins < 200)
        __builtin_ia32_pause();
      else
        std::this_thread::yield();
    }
  }
  for (u32 w = 1; w <= nw; w++)
    if (vlib_mains[w]->internal->n_busy_loops.load(std::memory_order_acquire) != busy[w])
      return false;
  // A loop that moved no packets may still have signalled a process or
  // handed buffers to the main thread.
  return !vlib_process_signals_pending() && !vlib_frame_queue_pending_to(0);
}

// After a main loop iteration with nothing to do: moves the manual clock to
// the next timer (bounded by `until`), or sleeps briefly on the real clock.
// Returns false when the manual clock could not move because a worker (or a
// handoff, or a signal) still has work.
bool idle_wait(vlib_main_t *vm, f64 until) {
  f64 now = vlib_time_now(vm);
  f64 next = std::min(vlib_process_next_timer(), until);
  if (vlib_time_is_manual()) {
    if (!std::isfinite(next)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      return true;
    }
    if (!host_quiescent(vm)) return false;
    vlib_time_set_manual(next);
    return true;
  }
  f64 dt = std::min(next - now, 50e-6);
  if (dt > 0) std::this_thread::sleep_for(std::chrono::duration<f64>(dt));
  return true;
}

// On the manual clock a host that never goes idle (an endless stream) still
// moves time every so many busy iterations, so that a wait always ends; the
// step never passes the next timer, which still fires at its exact time.
enum { MANUAL_BUSY_LOOPS_PER_STEP = 256 };
constexpr f64 MANUAL_BUSY_STEP = 10e-3;

void after_iteration(vlib_main_t *vm, bool busy, u32 *busy_loops, f64 until) {
  if (!busy && idle_wait(vm, until)) {
    *busy_loops = 0;
    return;
  }
  if (!vlib_time_is_manual() || ++*busy_loops < MANUAL_BUSY_LOOPS_PER_STEP) return;
  *busy_loops = 0;
  f64 now = vlib_time_now(vm);
  vlib_time_set_manual(std::min({vlib_process_next_timer(), until, now + MANUAL_BUSY_STEP}));
}

}  // namespace

clib_error_t *vlib_host_start(const vlib_host_config_t &cfg) {
  vlib_host_t &h = vlib_host();
  if (h.started) return clib_error_return(0, "the host has already been started in this process");
  h.started = true;
  h.cfg = cfg;
  if (cfg.n_workers > 254)
    return clib_error_return(0, "cpu: at most 254 workers (%u asked)", cfg.n_workers);
  vlib_time_init(cfg.manual_clock);
  vlib_log_set_ring_size(cfg.log_ring_size);

  for (u32 i = 0; i <= cfg.n_workers; i++) vlib_mains.push_back(main_create(i));
  h.mains = vlib_mains;
  vlib_main_t *vm = vlib_mains[0];
  vlib_thread_set_identity(0, vm);
  process_cpus_known = sched_getaffinity(0, sizeof process_cpus, &process_cpus) == 0;
  if (cfg.main_cpu >= 0) thread_pin(vm->internal, cfg.main_cpu);
  thread_identity_publish(vm->internal);

  if (clib_error_t *e = vlib_buffer_main_init(cfg.buffers_per_numa, cfg.buffer_data_size,
                                                 cfg.buffer_header_bytes)) return e;
  for (vlib_main_t *m : vlib_mains) vlib_buffer_thread_init(m);

  if (!cfg.plugin_path.empty())
    if (clib_error_t *e = vlib_plugins_load(cfg.plugin_path, cfg.plugin_config)) return e;

  if (clib_error_t *e = vlib_node_register_all(vm)) return e;
  if (h.error_drop_node == ~0u) return clib_error_return(0, "node 'error-drop' is not linked");
  vlib_process_signal_rings_init((u32)vlib_mains.size());
  for (vlib_node_t *n : h.nodes)
    if (n->type == VLIB_NODE_TYPE_PROCESS) vlib_process_create(vm, n->index);

  if (clib_error_t *e = vlib_call_all_init_functions(vm, VLIB_INIT_LIST_INIT)) return e;
  if (clib_error_t *e = vlib_call_all_init_functions(vm, VLIB_INIT_LIST_API_INIT)) return e;
  if (clib_error_t *e = vlib_node_resolve_all(true)) return e;

  h.running.store(true);
  h.n_workers_running.store(cfg.n_workers, std::memory_order_release);
  for (u32 i = 1; i <= cfg.n_workers; i++) h.workers.emplace_back(worker_main, vlib_mains[i]);
  vlib_process_start_all(vm);
  return 0;
}

void vlib_host_run_once(void) {
  vlib_main_t *vm = vlib_get_first_main();
  if (!vm || !vlib_host_is_running()) return;
  // A process cannot run the loop that resumes it: let the main thread do it.
  if (vlib_in_process_context(vm)) {
    vlib_process_suspend(vm, 0);
    return;
  }
  main_iteration(vm);
}

void vlib_host_run_for(f64 seconds) {
  vlib_main_t *vm = vlib_get_first_main();
  if (!vm || !vlib_host_is_running()) return;
  // Inside a process the main loop is already below us: wait like a process.
  if (vlib_in_process_context(vm)) {
    vlib_process_suspend(vm, seconds);
    return;
  }
  vlib_host_t &h = vlib_host();
  f64 end = vlib_time_now(vm) + seconds;
  u32 busy_loops = 0;
  while (true) {
    bool busy = main_iteration(vm);
    if (vlib_time_now(vm) >= end || h.stop_requested.load(std::memory_order_relaxed)) break;
    after_iteration(vm, busy, &busy_loops, end);
  }
}

void vlib_host_run_until_stopped(void) {
  vlib_main_t *vm = vlib_get_first_main();
  if (!vm || !vlib_host_is_running()) return;
  vlib_host_t &h = vlib_host();
  u32 busy_loops = 0;
  f64 forever = std::numeric_limits<f64>::infinity();
  while (!h.stop_requested.load(std::memory_order_relaxed))
    after_iteration(vm, main_iteration(vm), &busy_loops, forever);
  h.stop_requested.store(false, std::memory_order_relaxed);
}

void vlib_host_request_stop(void) {
  vlib_host().stop_requested.store(true, std::memory_order_relaxed);
}

void vlib_host_stop(void) {
  vlib_host_t &h = vlib_host();
  if (!h.running.load()) return;
  vlib_main_t *vm = vlib_get_first_main();
  if (vlib_get_thread_index() != 0 || vlib_in_process_context(vm)) {
    // Only the main thread can join the others; ask its loop to end instead.
    vlib_host_request_stop();
    return;
  }
  vlib_process_stop_all();
  h.stop_workers.store(true, std::memory_order_release);
  for (std::thread &t : h.workers) t.join();
  h.workers.clear();
  h.n_workers_running.store(0, std::memory_order_release);
  h.running.store(false);
  for (auto &[f, arg] : h.stop_hooks) f(vm, arg);
  // What was still in flight between threads, or left in frames (a stop
  // from inside a node), returns to the pool.
  vlib_frame_queue_free_all(vm);
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    for (vlib_pending_frame_t &pf : im->pending)
      vlib_buffer_free(m, pf.frame->buffers, pf.frame->n_vectors);
    im->pending.clear();
  }
}

bool vlib_host_is_running(void) {
  return vlib_host().running.load();
}

void vlib_main_loop_add_hook(vlib_main_loop_hook_t *f, void *arg) {
  vlib_host().hooks.emplace_back(f, arg);
}

void vlib_host_release_held(void) {
  vlib_main_t *vm = vlib_get_first_main();
  for (auto &[f, arg] : vlib_host().stop_hooks) f(vm, arg);
}

void vlib_host_add_stop_hook(vlib_main_loop_hook_t *f, void *arg) {
  for (auto &e : vlib_host().stop_hooks)
    if (e.first == f && e.second == arg) return;
  vlib_host().stop_hooks.emplace_back(f, arg);
}

bool vlib_frame_queues_empty(void) {
  for (u32 t = 0; t < vlib_get_n_threads(); t++)
    if (vlib_frame_queue_pending_to(t)) return false;
  return true;
}
