// Benchmark support on the in-process host: set-up commands that must
// succeed, and pass-through nodes for the dispatch baselines (a chain of
// them measures what the graph alone costs per packet).
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/vlib/buffer.h"
#include "host/vlib/cli.h"
#include "host/vlib/node.h"

// Runs a set-up command line; the benchmark stops when it fails.
inline void bench_cli(const std::string &line) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (!r.ok()) {
    fprintf(stderr, "%s: %s\n", line.c_str(), r.error.c_str());
    exit(1);
  }
}

// The CPUs the caller may run on (its affinity mask, as taskset set it), in
// ascending order.
inline std::vector<int> bench_allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}

// Pins the calling thread (the host's main thread) to the first CPU of the
// caller's mask and returns the CPUs for n_workers workers: the next ones of
// the mask, each its own while there are enough, then round again.
inline std::vector<int> bench_pin_main_and_workers(u32 n_workers) {
  std::vector<int> cpus = bench_allowed_cpus(), workers;
  if (cpus.empty()) return workers;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  sched_setaffinity(0, sizeof one, &one);
  for (u32 w = 0; w < n_workers; w++)
    workers.push_back(cpus.size() > 1 ? cpus[1 + w % (cpus.size() - 1)] : cpus[0]);
  return workers;
}

// Every buffer of the frame to next slot 0.
inline uword bench_pass_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_enqueue_to_single_next(vm, node, vlib_frame_vector_args(frame), 0, frame->n_vectors);
  return frame->n_vectors;
}

// A node sym, called name, passing everything to the node called next.
#define BENCH_PASS_NODE(sym, node_name, next) \
  VLIB_REGISTER_NODE(sym) = {                 \
      .function = bench_pass_fn,              \
      .name = node_name,                      \
      .vector_size = sizeof(u32),             \
      .type = VLIB_NODE_TYPE_INTERNAL,        \
      .next_nodes = {next},                   \
  };

// Four pass-through nodes sym0..sym3, called PREFIX-0 .. PREFIX-3, each
// leading to the next and the last to the node called last.
#define BENCH_PASS_CHAIN(sym, prefix, last)          \
  BENCH_PASS_NODE(sym##0, prefix "-0", prefix "-1") \
  BENCH_PASS_NODE(sym##1, prefix "-1", prefix "-2") \
  BENCH_PASS_NODE(sym##2, prefix "-2", prefix "-3") \
  BENCH_PASS_NODE(sym##3, prefix "-3", last)
