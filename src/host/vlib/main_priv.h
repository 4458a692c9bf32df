// Private state of the vlib dispatch core, shared by its source files.
// Nothing outside src/host/vlib includes this header.
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/infra/spinlock.h"
#include "host/vlib/host.h"
#include "host/vlib/node.h"

struct fq_ring_t;  // a frame queue's ring between two threads (frame_queue.cc)

// A counter with one writer thread and any number of readers: relaxed
// loads and stores (no locked instruction on the packet path), race-free.
struct vlib_counter_t {
  std::atomic<u64> v{0};
  void add(u64 n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  u64 get() const { return v.load(std::memory_order_relaxed); }
  void clear() { v.store(0, std::memory_order_relaxed); }
};

// Storage in whole cache lines of its own: per-thread tables that the main
// thread allocates for every thread in turn would otherwise share lines
// with another thread's, and each write would pull the line across cores.
template <typename T>
struct vlib_line_allocator {
  using value_type = T;
  vlib_line_allocator() = default;
  template <typename U>
  vlib_line_allocator(const vlib_line_allocator<U> &) {}
  T *allocate(size_t n) {
    size_t bytes =
        (n * sizeof(T) + CLIB_CACHE_LINE_BYTES - 1) & ~(size_t)(CLIB_CACHE_LINE_BYTES - 1);
    return (T *)::operator new(bytes, std::align_val_t(CLIB_CACHE_LINE_BYTES));
  }
  void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(CLIB_CACHE_LINE_BYTES)); }
  friend bool operator==(const vlib_line_allocator &, const vlib_line_allocator &) { return true; }
};

// The open frame of one (node runtime, next slot) pair.
struct vlib_next_frame_t {
  vlib_frame_t *frame;
  u32 node_index;  // target node, ~0 while the arc is unresolved
};

// Frame flag private to the dispatcher: the frame sits on the pending list.
#define VLIB_FRAME_PENDING (1 << 15)

struct vlib_pending_frame_t {
  vlib_frame_t *frame;
  u32 node_index;  // node that will receive it
  u32 from_node;   // runtime whose next frame it is, ~0 for frames to a node
  u32 next_slot;
};

// Cache-line aligned: a node's runtimes for the different threads are
// allocated one after the other when it is registered at run time.
struct alignas(CLIB_CACHE_LINE_BYTES) vlib_node_runtime_priv_t {
  vlib_node_runtime_t rt;  // what node functions receive
  std::vector<vlib_next_frame_t, vlib_line_allocator<vlib_next_frame_t>> next_frames;  // by slot
  vlib_counter_t calls, vectors, clocks, suspends;
  u32 trace_count = 0;  // buffers still to mark here (`trace add`)
  vlib_node_type_t type = VLIB_NODE_TYPE_INTERNAL;
};

struct vlib_trace_record_t {
  f64 time;
  u32 node_index;  // ~0: the handoff pseudo record (from_thread in the data)
  u32 n_bytes;
  std::unique_ptr<u64[]> data;
};

struct vlib_trace_packet_t {
  std::vector<vlib_trace_record_t> records;
};

struct vlib_trace_main_t {
  std::vector<vlib_trace_packet_t> packets;
  u32 generation = 0;        // bumped by `clear trace`: stale handles start afresh
  std::vector<u64> scratch;  // records for buffers that are not traced
};

// Per-thread state (vlib_main_t::internal), on lines of its own.
struct alignas(CLIB_CACHE_LINE_BYTES) vlib_main_internal_t {
  u32 thread_index = 0;
  std::string name;  // v2uzur_main, v2uzur_wk_0, ...

  // Graph runtime of this thread.
  std::vector<vlib_node_runtime_priv_t *> runtimes;  // by node index
  std::vector<u32> pre_input_nodes, input_nodes;
  std::vector<vlib_pending_frame_t> pending;
  std::vector<vlib_frame_t *> free_frames;
  bool dispatching = false;
  u64 n_vectors_done = 0;  // frames' vectors dispatched here: "did work" detection

  // Buffer cache in front of the global free list.
  std::vector<u32> buffer_cache;
  std::atomic<u32> n_cached{0};
  // During one free call, per owner thread: where the next index for its
  // return ring goes and the end of the room known to be free there.
  struct return_dest_t {
    u64 next = 0, end = 0;
    bool open = false;
  };
  std::vector<return_dest_t> return_open;
  std::vector<u32> return_touched;  // owners with an open return_dest_t, n_return_touched of them
  u32 n_return_touched = 0;

  // Error counters by global counter index (single writer: this thread).
  std::unique_ptr<std::atomic<u64>[]> error_counters;
  u32 n_error_counters = 0;

  vlib_trace_main_t trace;

  // Frame-queue sender scratch, per target thread, during one call: where
  // the next index goes and the end of the stretch of free slots it is in
  // (both null before the first), the ring (null between calls) and the
  // ring position of the stretch's start.
  struct fq_dest_t {
    u32 *next, *end;
    u32 *start;
    fq_ring_t *ring;
    u64 start_pos;
    u32 n_dropped;
    bool congested;  // no room: the rest of the call drops for this thread
  };
  std::vector<fq_dest_t> fq_open;

  // Identity and loop status for `show threads` and quiescence checks,
  // read by the main thread: apart from what only the owner reads.
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<int> lwp{0}, cpu{-1};
  std::atomic<int> pinned_cpu{-1};  // the one CPU it may run on, -1 when not pinned
  std::atomic<u64> n_loops{0}, n_busy_loops{0};
  // Parked at the barrier: a sync that waits too long names who is not.
  std::atomic<bool> at_barrier{false};
  // The quiescent epoch this worker read at the top of its last loop turn.
  std::atomic<u64> quiescent_seen{0};
};

always_inline vlib_main_internal_t *vlib_internal(vlib_main_t *vm) {
  return vm->internal;
}
always_inline vlib_node_runtime_priv_t *vlib_runtime_priv(vlib_main_t *vm, u32 node_index) {
  return vm->internal->runtimes[node_index];
}

// Process-wide host state. Allocated once and never destroyed, so that a
// test that ends without stopping its workers does not crash at exit.
struct vlib_host_t {
  vlib_host_config_t cfg;
  bool started = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_workers{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<u32> n_workers_running{0};
  std::vector<std::thread> workers;
  // The mains again: vlib_mains is an ordinary global destroyed at exit,
  // this copy keeps them reachable to the leak checker after that.
  std::vector<vlib_main_t *> mains;

  // Graph.
  vlib_node_registration_t *registrations = nullptr;
  std::vector<vlib_node_t *> nodes;
  std::unordered_map<std::string, u32> node_by_name;
  bool graph_final = false;  // next names resolved; later arcs must resolve at once
  bool tracing = false;

  // Error counter heap: index -> (node, code); index 0 means "no error".
  std::vector<std::pair<u32, u32>> error_owner;
  u32 error_drop_node = ~0u, error_punt_node = ~0u;

  // Main loop hooks.
  std::vector<std::pair<vlib_main_loop_hook_t *, void *>> hooks;
  std::vector<std::pair<vlib_main_loop_hook_t *, void *>> stop_hooks;
  bool in_hook = false;
};

vlib_host_t &vlib_host();

// Thread identity (main.cc).
void vlib_thread_set_identity(u32 thread_index, vlib_main_t *vm);
void vlib_time_init(bool manual);
void vlib_time_set_manual(f64 t);
f64 vlib_time_now_raw(void);
bool vlib_barrier_requested(void);
void vlib_worker_barrier_check(vlib_main_internal_t *im);
// Worker side, at the top of its loop: it holds nothing found in shared tables.
void vlib_worker_quiescent_point(vlib_main_internal_t *im);

// Buffers (buffer.cc).
clib_error_t *vlib_buffer_main_init(u32 n_buffers, u32 data_size, u32 header_bytes);
void vlib_buffer_thread_init(vlib_main_t *vm);
// Takes back into the calling thread's cache what other threads freed of
// its buffers (done anyway when its cache runs short).
void vlib_buffer_take_returns(vlib_main_t *vm);

// Graph (node.cc).
clib_error_t *vlib_node_register_all(vlib_main_t *vm);
clib_error_t *vlib_node_resolve_all(bool final);
void vlib_node_runtimes_init_thread(vlib_main_t *vm);
u32 vlib_error_heap_size(void);
void vlib_error_count(vlib_main_t *vm, u32 heap_index, u64 n);
u64 vlib_error_get(u32 heap_index);

// Dispatch (dispatch.cc).
vlib_frame_t *vlib_frame_alloc(vlib_main_internal_t *im);
void vlib_frame_free(vlib_main_internal_t *im, vlib_frame_t *f);
u32 vlib_poll_input_nodes(vlib_main_t *vm);
const char *vlib_node_state_name(vlib_main_t *vm, u32 node_index);

// Frame queues (frame_queue.cc).
u32 vlib_frame_queue_poll(vlib_main_t *vm);
bool vlib_frame_queue_pending_to(u32 thread_index);
void vlib_frame_queue_free_all(vlib_main_t *vm);

// Processes (process.cc).
void vlib_process_create(vlib_main_t *vm, u32 node_index);
void vlib_process_start_all(vlib_main_t *vm);
u32 vlib_process_run_ready(vlib_main_t *vm);
f64 vlib_process_next_timer(void);
bool vlib_process_signals_pending(void);
// The per-worker signal rings, before the workers start.
void vlib_process_signal_rings_init(u32 n_threads);
void vlib_process_stop_all(void);
const char *vlib_process_state_name(u32 node_index);

// Trace (trace.cc).
void vlib_trace_handoff(vlib_main_t *vm, vlib_buffer_t *b, u32 from_thread);
void vlib_trace_mark_frame(vlib_main_t *vm, vlib_node_runtime_priv_t *rt, vlib_frame_t *f);
std::string vlib_format_time_hms(f64 t);

// The drop nodes (errors.cc): count every buffer under its error (error 0
// under the dropping node's own first counter), trace, free.
uword vlib_error_drop_frame(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame);
std::string format_vlib_error_trace(std::string s, va_list *args);
