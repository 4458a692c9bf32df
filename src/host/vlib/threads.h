// Frame queues: hand buffers to a node on another (or the same) thread.
//
// Each queue leads to one node; it has one bounded single-producer ring per
// (sending thread, receiving thread) pair, so no lock is taken on the packet
// path. Every thread polls the queues that lead to it at the top of its loop
// and dispatches what it finds to the queue's node.
#pragma once

#include "host/vlib/main.h"
#include "host/vlib/node.h"

// Creates a queue towards node_index whose rings hold frame_queue_nelts
// frames' worth of buffers each (rounded up to a power of two, at most
// VLIB_FRAME_QUEUE_MAX_NELTS); 0 selects the host's default size
// (vlib_host_config_t::frame_queue_default_nelts). Returns the queue index.
// Main thread, init time or barrier.
u32 vlib_frame_queue_main_init(u32 node_index, u32 frame_queue_nelts);
#define VLIB_FRAME_QUEUE_MAX_NELTS 256
#define VLIB_FRAME_QUEUE_MIN_DEFAULT_NELTS 4
#define VLIB_FRAME_QUEUE_MAX_DEFAULT_NELTS 64
// The default size when the host's configuration names none: the largest
// power of two (4 to 64 frames) such that the rings leading to one thread
// together hold at most half of a pool of n_buffers.
u32 vlib_frame_queue_default_nelts(u32 n_threads, u32 n_buffers);

// Queues buffer_indices[i] to thread thread_indices[i]. When a ring is full
// and drop_on_congestion is set, the buffers that do not fit are freed (and
// counted as congestion drops of the queue); otherwise the caller waits until
// there is room, moving what other threads queue to it into frames meanwhile
// (so threads handing to each other never wait on each other for good),
// except while the barrier is requested or the host stops (the receiver may
// be parked): then it drops too. Buffers for the calling
// thread itself go straight into a frame to the node, never through a ring.
// A thread index out of range is a drop. Returns how many buffers were queued.
u32 vlib_buffer_enqueue_to_thread(vlib_main_t *vm, vlib_node_runtime_t *node,
                                  u32 frame_queue_index, u32 *buffer_indices,
                                  u16 *thread_indices, u32 n_packets, int drop_on_congestion);

struct vlib_frame_queue_stats_t {
  u32 node_index;
  u32 nelts;  // frames' worth of buffers each ring holds
  u64 enqueued, dropped;
  u64 received;        // taken off the rings by receivers (same-thread buffers skip them)
  u64 receive_clocks;  // receivers' cycles moving those into frames
  u64 send_wait_clocks;  // senders' cycles waiting for room in a full ring
};
u32 vlib_frame_queue_count(void);
void vlib_frame_queue_get_stats(u32 frame_queue_index, vlib_frame_queue_stats_t *stats);

// Holds the worker barrier for a scope: workers stay parked from
// construction to destruction. Main thread only; nests like the barrier
// itself. who names the holder (`show threads`, reports of workers slow to
// stop); by default the function that made the guard. A null vm holds nothing.
struct vlib_worker_barrier_guard_t {
  explicit vlib_worker_barrier_guard_t(vlib_main_t *m = vlib_get_main(),
                                       const char *who = __builtin_FUNCTION())
      : vm(m) {
    if (vm) vlib_worker_thread_barrier_sync_int(vm, who);
  }
  ~vlib_worker_barrier_guard_t() {
    if (vm) vlib_worker_thread_barrier_release(vm);
  }
  vlib_worker_barrier_guard_t(const vlib_worker_barrier_guard_t &) = delete;
  vlib_worker_barrier_guard_t &operator=(const vlib_worker_barrier_guard_t &) = delete;

 private:
  vlib_main_t *vm;
};
