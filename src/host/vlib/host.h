// Host lifecycle: bring the runtime up, run its main loop, stop it.
// Used by the daemon and by tests (each test builds its own host).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/vlib/main.h"

struct vlib_host_config_t {
  u32 n_workers = 0;
  u32 buffers_per_numa = 16384;
  u32 buffer_data_size = 2048;
  // Bytes kept in front of every buffer for a driver's own packet header
  // (whole cache lines): a poll-mode driver's descriptor of the same memory.
  u32 buffer_header_bytes = 0;
  // Host time moves only through vlib_time_advance() and the main loop's
  // waits (which jump the clock to the next timer): deterministic tests.
  bool manual_clock = false;
  // Directory scanned for plug-ins (*.so); empty: none are loaded.
  std::string plugin_path;
  // Per-plug-in overrides by file name ("v2uzur_plugin.so"): 1 enable, 0 disable.
  std::vector<std::pair<std::string, int>> plugin_config;
  // Frames' worth of buffers each ring of a frame queue created with size 0
  // holds; 0: vlib_frame_queue_default_nelts of the thread count and pool.
  u32 frame_queue_default_nelts = 0;
  // CPUs the workers are pinned to, worker i on worker_cpus[i] (a worker past
  // the end of the list, or a negative entry, is left to the scheduler).
  std::vector<int> worker_cpus;
  // CPU the main thread is pinned to (-1: left to the scheduler). Workers
  // that are not pinned keep the CPUs the process had before.
  int main_cpu = -1;
  u32 log_ring_size = 4096;
};

// Creates the thread mains and buffer pool, registers the static nodes and
// classes, loads plug-ins, runs init and API init functions, builds the graph,
// starts the workers and the process nodes. Call on the thread that will be
// the main thread; returns an error (and leaves no workers running) on failure.
clib_error_t *vlib_host_start(const vlib_host_config_t &cfg);

// Runs the main loop for `seconds` of host time (manual clock: the clock is
// moved forward as the loop waits). Main thread only.
void vlib_host_run_for(f64 seconds);
// Runs one iteration of the main loop (poll inputs, dispatch, timers, hooks).
void vlib_host_run_once(void);
// Runs until vlib_host_request_stop() (async-signal-safe) is called.
void vlib_host_run_until_stopped(void);
void vlib_host_request_stop(void);
// Stops and joins the workers. The host cannot be restarted in-process.
void vlib_host_stop(void);
// True when no frame queue holds buffers. Exact with the workers at the
// barrier (they hold no frames there), a snapshot otherwise. Main thread.
bool vlib_frame_queues_empty(void);
bool vlib_host_is_running(void);

// Callbacks run by the main thread once per main-loop iteration (CLI and API
// socket servers). They must not block.
typedef void(vlib_main_loop_hook_t)(vlib_main_t *vm, void *arg);
void vlib_main_loop_add_hook(vlib_main_loop_hook_t *f, void *arg);
// Run by vlib_host_stop on the main thread once the workers have ended, and
// by vlib_host_release_held: buffers a module still holds (packets waiting
// for something) go back to the pool.
void vlib_host_add_stop_hook(vlib_main_loop_hook_t *f, void *arg);
// Main thread, no worker running packets (fuzz targets, tests): runs those
// hooks now, so that every buffer is accounted for.
void vlib_host_release_held(void);
