// Graph nodes, frames and dispatch.
//
// A node is a registration record linked into the host's list at load time.
// The graph is built when the host starts: every registered node gets an
// index, init functions run, then next arcs are resolved by name.
#pragma once

#include <string>
#include <vector>

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/buffer.h"
#include "host/vlib/main.h"

#define VLIB_FRAME_SIZE 256
#define VLIB_NODE_MAX_NEXT_NAMES 32
#define VLIB_INVALID_NODE_INDEX 0xffffffff

struct vlib_node_runtime_t;
struct vlib_frame_t;

typedef uword(vlib_node_function_t)(vlib_main_t *vm, vlib_node_runtime_t *node,
                                    vlib_frame_t *frame);

enum vlib_node_type_t : u8 {
  VLIB_NODE_TYPE_INTERNAL,
  VLIB_NODE_TYPE_INPUT,
  VLIB_NODE_TYPE_PRE_INPUT,
  VLIB_NODE_TYPE_PROCESS,
  VLIB_N_NODE_TYPE,
};

enum vlib_node_state_t : u8 {
  VLIB_NODE_STATE_POLLING,
  VLIB_NODE_STATE_INTERRUPT,
  VLIB_NODE_STATE_DISABLED,
};

#define VLIB_NODE_FLAG_TRACE (1 << 0)            // runtime: tracing is on for this node
#define VLIB_NODE_FLAG_TRACE_SUPPORTED (1 << 1)  // registration: has a trace formatter

// The registration record. It is a constant-initialised aggregate: initialise
// its members in declaration order with designated initialisers, next node
// names positionally in slot order (`.next_nodes = {"error-drop", ...}`).
struct vlib_node_registration_t {
  vlib_node_function_t *function;
  const char *name;
  u16 vector_size;  // sizeof (u32)
  format_function_t *format_buffer;
  unformat_function_t *unformat_buffer;
  format_function_t *format_trace;
  vlib_node_type_t type;
  vlib_node_state_t state;  // input nodes: initial state on every thread
  u16 flags;
  u16 n_errors;
  const char *const *error_strings;
  u16 n_next_nodes;  // 0: count the non-null names
  const char *next_nodes[VLIB_NODE_MAX_NEXT_NAMES];
  u16 runtime_data_bytes;
  u32 process_log2_n_stack_bytes;
  // Filled by the host.
  u32 index;
  vlib_node_registration_t *next_registration;
};

// Links r into the host's node list (head insertion) / unlinks it (no-op when
// absent). Called by the load-time constructor and unload-time destructor.
void vlib_node_registration_add(vlib_node_registration_t *r);
void vlib_node_registration_remove(vlib_node_registration_t *r);

#define VLIB_REGISTER_NODE(x)                                                          \
  extern vlib_node_registration_t x;                                                   \
  static void __vlib_add_node_registration_##x(void) __attribute__((__constructor__)); \
  static void __vlib_add_node_registration_##x(void) { vlib_node_registration_add(&x); } \
  static void __vlib_rm_node_registration_##x(void) __attribute__((__destructor__));   \
  static void __vlib_rm_node_registration_##x(void) { vlib_node_registration_remove(&x); } \
  constinit vlib_node_registration_t x

// The host's record of a node (one per process, shared by every thread).
struct vlib_node_t {
  vlib_node_function_t *function;
  std::string name;
  u32 index;
  vlib_node_type_t type;
  u16 flags;
  format_function_t *format_buffer;
  format_function_t *format_trace;
  std::vector<std::string> error_strings;
  u32 error_heap_index;  // global counter index of error 0 of this node
  std::vector<std::string> next_node_names;  // by slot
  std::vector<u32> next_nodes;               // by slot: node index, ~0 unresolved
  vlib_node_registration_t *registration;    // null for nodes created at run time
};

// Per-thread runtime of a node: what the node function receives.
struct vlib_node_runtime_t {
  vlib_node_function_t *function;
  u32 node_index;
  u32 cached_next_index;
  u16 thread_index;
  u16 flags;  // VLIB_NODE_FLAG_TRACE
  u32 n_next_nodes;
  vlib_node_state_t state;
  u32 error_base;  // global counter index of the node's error 0
  u32 n_errors;
  alignas(8) u8 runtime_data[CLIB_CACHE_LINE_BYTES];
};

struct vlib_frame_t {
  u16 n_vectors;
  u16 frame_flags;
  u32 pad;
  u32 buffers[VLIB_FRAME_SIZE];
};

always_inline u32 *vlib_frame_vector_args(vlib_frame_t *f) { return f->buffers; }

vlib_node_t *vlib_get_node(vlib_main_t *vm, u32 node_index);
// Null when no node has that name.
vlib_node_t *vlib_get_node_by_name(vlib_main_t *vm, const char *name);
u32 vlib_get_n_nodes(void);
vlib_node_runtime_t *vlib_node_get_runtime(vlib_main_t *vm, u32 node_index);

// Adds an arc node -> next_node (on every thread) and returns its slot; an
// existing arc returns its existing slot. Main thread, under the barrier
// once workers run.
uword vlib_node_add_next(vlib_main_t *vm, uword node, uword next_node);
uword vlib_node_add_named_next(vlib_main_t *vm, uword node, const char *name);
// Slot of next_node among node's arcs, or ~0.
uword vlib_node_get_next(vlib_main_t *vm, uword node, uword next_node);

// Registers a node at run time (main thread, under the barrier); returns its index.
u32 vlib_register_node(vlib_main_t *vm, vlib_node_registration_t *r);
// Input nodes: polled on threads where their state is POLLING. The state is
// per thread (vm's); set another thread's from the main thread under the barrier.
void vlib_node_set_state(vlib_main_t *vm, u32 node_index, vlib_node_state_t state);
vlib_node_state_t vlib_node_get_state(vlib_main_t *vm, u32 node_index);

// Node error counters, per thread; `show errors` sums them.
void vlib_node_increment_counter(vlib_main_t *vm, u32 node_index, u32 counter_index,
                                 u64 increment);
// Sum over all threads of one node's error counter.
u64 vlib_node_get_counter(u32 node_index, u32 counter_index);
// vlib_error_t value for a buffer dropped with this node's error `code`;
// a code the node never registered counts as a plain drop.
always_inline vlib_error_t vlib_node_error(vlib_node_runtime_t *node, u32 code) {
  return PREDICT_TRUE(code < node->n_errors) ? (vlib_error_t)(node->error_base + code) : 0;
}

// Next frames. vectors / n_vectors_left are set to the free part of the open
// frame for (node, next_index); vlib_put_next_frame closes it after the
// caller has written (n_left_at_get - n_vectors_left) indices.
void vlib_get_next_frame(vlib_main_t *vm, vlib_node_runtime_t *node, u32 next_index,
                         u32 *&vectors, u32 &n_vectors_left);
void vlib_put_next_frame(vlib_main_t *vm, vlib_node_runtime_t *node, u32 next_index,
                         u32 n_vectors_left);
void vlib_buffer_enqueue_to_next(vlib_main_t *vm, vlib_node_runtime_t *node, u32 *buffers,
                                 u16 *nexts, uword count);
void vlib_buffer_enqueue_to_single_next(vlib_main_t *vm, vlib_node_runtime_t *node,
                                        u32 *buffers, u16 next_index, u32 count);

// What the per-packet loop below prefetches of the buffer two packets ahead:
// nothing, or its header line and the line at its current data, for reading
// or (nodes that write the packet) for writing.
enum vlib_node_prefetch_t {
  VLIB_NODE_PREFETCH_NONE,
  VLIB_NODE_PREFETCH_LOAD,
  VLIB_NODE_PREFETCH_STORE,
};

// The loop of a node that sends every buffer of its frame on to a next slot
// decided one buffer at a time: one(b) returns the slot of buffer b, then
// trace(b, next) records a traced buffer, and the frame goes out by slot.
// one and trace are lambdas; both are inlined into the node function.
template <vlib_node_prefetch_t prefetch, typename One, typename Trace>
always_inline uword vlib_node_foreach_buffer(vlib_main_t *vm, vlib_node_runtime_t *node,
                                             vlib_frame_t *frame, One &&one, Trace &&trace) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  vlib_get_buffers(vm, from, bufs, n);
  for (u32 i = 0; i < n; i++) {
    if constexpr (prefetch == VLIB_NODE_PREFETCH_LOAD) {
      if (i + 2 < n) vlib_prefetch_buffer_header_and_data(bufs[i + 2], LOAD);
    } else if constexpr (prefetch == VLIB_NODE_PREFETCH_STORE) {
      if (i + 2 < n) vlib_prefetch_buffer_header_and_data(bufs[i + 2], STORE);
    }
    vlib_buffer_t *b = bufs[i];
    nexts[i] = one(b);
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) trace(b, nexts[i]);
  }
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  return n;
}

// A frame to a node by index (no arc needed), e.g. from input nodes and tests.
vlib_frame_t *vlib_get_frame_to_node(vlib_main_t *vm, u32 to_node_index);
void vlib_put_frame_to_node(vlib_main_t *vm, u32 to_node_index, vlib_frame_t *f);

// Runs pending frames on the calling thread until none are left.
void vlib_dispatch_pending(vlib_main_t *vm);

// Per-node runtime figures (summed over threads) for `show runtime`.
struct vlib_node_stats_t {
  u64 calls, vectors, clocks, suspends;
};
void vlib_node_get_stats(u32 node_index, vlib_node_stats_t *stats);
void vlib_node_clear_stats(void);
