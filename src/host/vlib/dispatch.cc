// Frames, next frames and dispatch; per-node runtime figures and
// `show runtime` / `clear runtime`.
#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/infra/time.h"
#include "host/vlib/cli.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/node.h"
#include "host/vlib/trace.h"

// Moves buffer indices between graph nodes in frames and keeps the figures of each node call. A
// node opens a frame for one of its next slots, writes indices and closes it; closing puts the
// frame on the thread's pending list, which vlib_dispatch_pending walks, calling the target nodes
// while they append further frames. Used frames return to a free list in the same
// vlib_main_internal_t, so new ones are allocated only when that list is empty. Dispatched and
// polled nodes both run through node_call, whose counters the stats functions and `show runtime`
// read.
vlib_frame_t *vlib_frame_alloc(vlib_main_internal_t *im) {
  vlib_frame_t *f;
  if (!im->free_frames.empty()) {
    f = im->free_frames.back();
    im->free_frames.pop_back();
  } else {
    f = new vlib_frame_t;
  }
  // A recycled frame still holds its old indices; only the count and the flags start afresh.
  f->n_vectors = 0;
  f->frame_flags = 0;
  return f;
}

// Recycles the frame alone. The buffers it lists must already have been freed or passed on, and
// neither a next slot nor the pending list may still lead to it.
void vlib_frame_free(vlib_main_internal_t *im, vlib_frame_t *f) {
  im->free_frames.push_back(f);
}

[[noreturn]] static void bad_next(vlib_main_t *vm, vlib_node_runtime_t *node, u32 next_index) {
  vlib_node_t *n = vlib_get_node(vm, node->node_index);
  fprintf(stderr, "node '%s': next index %u out of range (%u next nodes)\n",
          n ? n->name.c_str() : "?", next_index, node->n_next_nodes);
  abort();
}

// Hands out the free part of the slot's current frame, with room for at least one index. Nothing
// written there counts until vlib_put_next_frame is called for the same slot.
void vlib_get_next_frame(vlib_main_t *vm, vlib_node_runtime_t *node, u32 next_index, u32 *&vectors,
                         u32 &n_vectors_left) {
  vlib_node_runtime_priv_t *p = vlib_runtime_priv(vm, node->node_index);
  if (PREDICT_FALSE(next_index >= p->next_frames.size())) bad_next(vm, node, next_index);
  vlib_next_frame_t *nf = &p->next_frames[next_index];
  vlib_frame_t *f = nf->frame;
  // A full frame stays pending where it is; the next one starts afresh.
  if (!f || f->n_vectors >= VLIB_FRAME_SIZE) {
    f = vlib_frame_alloc(vm->internal);
    nf->frame = f;
  }
  // With 100 of 256 entries taken, writing resumes at entry 100 with 156 left.
  vectors = f->buffers + f->n_vectors;
  n_vectors_left = VLIB_FRAME_SIZE - f->n_vectors;
}

// Takes the room left, not the number written: after ten more indices in a frame that had 156
// free, the caller passes 146 and the frame holds 110.
void vlib_put_next_frame(vlib_main_t *vm, vlib_node_runtime_t *node, u32 next_index,
                         u32 n_vectors_left) {
  vlib_node_runtime_priv_t *p = vlib_runtime_priv(vm, node->node_index);
  if (PREDICT_FALSE(next_index >= p->next_frames.size())) bad_next(vm, node, next_index);
  vlib_next_frame_t *nf = &p->next_frames[next_index];
  vlib_frame_t *f = nf->frame;
  if (PREDICT_FALSE(!f || n_vectors_left > VLIB_FRAME_SIZE)) {
    fprintf(stderr, "vlib_put_next_frame: no frame open for next %u\n", next_index);
    abort();
  }
  f->n_vectors = (u16)(VLIB_FRAME_SIZE - n_vectors_left);
  // The flag keeps a frame from being queued twice: later puts only raise the count of the frame
  // already pending. An empty frame is not queued and stays in its slot for the next get.
  if (f->n_vectors > 0 && !(f->frame_flags & VLIB_FRAME_PENDING)) {
    f->frame_flags |= VLIB_FRAME_PENDING;
    vm->internal->pending.push_back({f, nf->node_index, node->node_index, next_index});
  }
}

// Fills the open frame first and carries on in new ones: 300 indices with 156 places left go as
// 156 and then 144. The order of the buffers is kept.
void vlib_buffer_enqueue_to_single_next(vlib_main_t *vm, vlib_node_runtime_t *node, u32 *buffers,
                                        u16 next_index, u32 count) {
  while (count > 0) {
    u32 *to, n_left;
    vlib_get_next_frame(vm, node, next_index, to, n_left);
    u32 n = clib_min(n_left, count);
    memcpy(to, buffers, n * sizeof(u32));
    vlib_put_next_frame(vm, node, next_index, n_left - n);
    buffers += n;
    count -= n;
  }
}

// How many of nexts[0..count) from the first on are equal, eight at a time.
always_inline uword next_run_length(const u16 *nexts, uword count) {
  // Reads the first entry unconditionally, so count must be at least 1.
  __m128i want = _mm_set1_epi16((short)nexts[0]);
  uword run = 1;
  for (; run + 8 <= count; run += 8) {
    __m128i got = _mm_loadu_si128((const __m128i *)(nexts + run));
    u32 same = (u32)_mm_movemask_epi8(_mm_cmpeq_epi16(got, want));
    // The mask has two bits per 16-bit lane, hence the halving. If lanes 0 to 2 match and lane 3
    // does not, the lowest zero is bit 6, so 6 / 2 = 3 more entries join the run.
    if (same != 0xffff) return run + (u32)__builtin_ctz(~same) / 2;
  }
  while (run < count && nexts[run] == nexts[0]) run++;
  return run;
}

// Splits the vector into runs of equal next index, so 2 2 2 5 5 2 takes three enqueues, of 3, 2
// and 1 buffers. Each run has at least one entry, so the loop advances.
void vlib_buffer_enqueue_to_next(vlib_main_t *vm, vlib_node_runtime_t *node, u32 *buffers,
                                 u16 *nexts, uword count) {
  uword i = 0;
  while (i < count) {
    uword run = next_run_length(nexts + i, count - i);
    vlib_buffer_enqueue_to_single_next(vm, node, buffers + i, nexts[i], (u32)run);
    i += run;
  }
}

// The frame belongs to no next slot, and the target is fixed only by vlib_put_frame_to_node, which
// must also be called for a frame left empty so that it is recycled.
vlib_frame_t *vlib_get_frame_to_node(vlib_main_t *vm, u32 to_node_index) {
  return vlib_frame_alloc(vm->internal);
}

void vlib_put_frame_to_node(vlib_main_t *vm, u32 to_node_index, vlib_frame_t *f) {
  vlib_main_internal_t *im = vm->internal;
  if (PREDICT_FALSE(f->n_vectors > VLIB_FRAME_SIZE)) {
    fprintf(stderr, "vlib_put_frame_to_node: frame of %u vectors (at most %u)\n", f->n_vectors,
            VLIB_FRAME_SIZE);
    abort();
  }
  if (f->n_vectors == 0) {
    vlib_frame_free(im, f);
    return;
  }
  // An index without a runtime has no trace state to look at; the frame is queued all the same,
  // and dispatch frees its buffers.
  if (to_node_index < im->runtimes.size()) {
    vlib_node_runtime_priv_t *p = im->runtimes[to_node_index];
    if (PREDICT_FALSE(p->trace_count > 0)) vlib_trace_mark_frame(vm, p, f);
  }
  f->frame_flags |= VLIB_FRAME_PENDING;
  // ~0u as the sender tells dispatch that there is no next slot to detach; the final 0 is then not
  // read.
  im->pending.push_back({f, to_node_index, ~0u, 0});
}

// Vectors are counted from the node's return value, not from the frame, which is null for polled
// nodes. The clocks cover this node alone, since its enqueues only queue work for later.
always_inline uword node_call(vlib_main_t *vm, vlib_node_runtime_priv_t *p, vlib_frame_t *f) {
  u64 t0 = clib_cpu_time_now();
  uword n = p->rt.function(vm, &p->rt, f);
  u64 t1 = clib_cpu_time_now();
  p->calls.add(1);
  p->vectors.add(n);
  p->clocks.add(t1 - t0);
  return n;
}

void vlib_dispatch_pending(vlib_main_t *vm) {
  vlib_main_internal_t *im = vm->internal;
  if (im->dispatching) return;  // a node asked for it: the outer loop carries on
  im->dispatching = true;
  // The size is read again on each round because nodes append frames as they run; the loop ends
  // once a whole graph walk adds nothing more.
  for (size_t i = 0; i < im->pending.size(); i++) {
    // Copied, since an append during the call can move the list's storage.
    vlib_pending_frame_t pf = im->pending[i];
    vlib_frame_t *f = pf.frame;
    // From here on the frame belongs to the node it goes to.
    if (pf.from_node != ~0u) {
      vlib_next_frame_t *nf = &im->runtimes[pf.from_node]->next_frames[pf.next_slot];
      // Detaching makes the sender open another frame instead of writing into one being processed
      // or recycled. The slot may already hold a newer frame, if this one filled up, and that one
      // must stay.
      if (nf->frame == f) nf->frame = nullptr;
    }
    f->frame_flags &= ~VLIB_FRAME_PENDING;
    im->n_vectors_done += f->n_vectors;
    if (PREDICT_FALSE(pf.node_index >= im->runtimes.size())) {
      // An arc that never resolved: nothing can take these buffers.
      vlib_buffer_free(vm, f->buffers, f->n_vectors);
    } else {
      node_call(vm, im->runtimes[pf.node_index], f);
    }
    // Only after the node has returned, as it reads its indices from the frame until then.
    vlib_frame_free(im, f);
  }
  im->pending.clear();
  im->dispatching = false;
}

// Runs pre-input nodes before input nodes, skipping those not in the polling state. What they
// enqueue stays pending until vlib_dispatch_pending runs; the result is the sum of their return
// values.
u32 vlib_poll_input_nodes(vlib_main_t *vm) {
  vlib_main_internal_t *im = vm->internal;
  u64 n = 0;
  for (u32 i = 0; i < im->pre_input_nodes.size(); i++) {
    vlib_node_runtime_priv_t *p = im->runtimes[im->pre_input_nodes[i]];
    if (p->rt.state == VLIB_NODE_STATE_POLLING) n += node_call(vm, p, nullptr);
  }
  for (u32 i = 0; i < im->input_nodes.size(); i++) {
    vlib_node_runtime_priv_t *p = im->runtimes[im->input_nodes[i]];
    if (p->rt.state == VLIB_NODE_STATE_POLLING) n += node_call(vm, p, nullptr);
  }
  return (u32)n;
}

// Sums the node over all threads. A thread without a runtime for the index adds nothing, so an
// unknown index gives zeros.
void vlib_node_get_stats(u32 node_index, vlib_node_stats_t *stats) {
  *stats = {};
  for (vlib_main_t *vm : vlib_mains) {
    vlib_main_internal_t *im = vm->internal;
    if (node_index >= im->runtimes.size()) continue;
    vlib_node_runtime_priv_t *p = im->runtimes[node_index];
    stats->calls += p->calls.get();
    stats->vectors += p->vectors.get();
    stats->clocks += p->clocks.get();
    stats->suspends += p->suspends.get();
  }
}

// An unknown thread or node gives zeros, not an error.
void vlib_node_get_thread_stats(u32 thread_index, u32 node_index, vlib_node_stats_t *stats) {
  *stats = {};
  if (thread_index >= vlib_mains.size()) return;
  vlib_main_internal_t *im = vlib_mains[thread_index]->internal;
  if (node_index >= im->runtimes.size()) return;
  vlib_node_runtime_priv_t *p = im->runtimes[node_index];
  *stats = {p->calls.get(), p->vectors.get(), p->clocks.get(), p->suspends.get()};
}

void vlib_node_clear_stats(void) {
  for (vlib_main_t *vm : vlib_mains)
    for (vlib_node_runtime_priv_t *p : vm->internal->runtimes) {
      p->calls.clear();
      p->vectors.clear();
      p->clocks.clear();
      p->suspends.clear();
    }
}

// The index must have a runtime on this thread. Only input and pre-input nodes report their
// polling state; process nodes have names of their own.
const char *vlib_node_state_name(vlib_main_t *vm, u32 node_index) {
  vlib_node_runtime_priv_t *p = vlib_runtime_priv(vm, node_index);
  switch (p->type) {
    case VLIB_NODE_TYPE_PROCESS:
      return vlib_process_state_name(node_index);
    case VLIB_NODE_TYPE_INPUT:
    case VLIB_NODE_TYPE_PRE_INPUT:
      switch (p->rt.state) {
        case VLIB_NODE_STATE_POLLING:
          return "polling";
        case VLIB_NODE_STATE_INTERRUPT:
          return "interrupt wait";
        default:
          return "disabled";
      }
    default:
      return "active";
  }
}

static clib_error_t *show_runtime_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  vlib_host_t &h = vlib_host();
  char line[256];
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    // Nodes by name, like an operator scans them.
    std::vector<u32> order;
    // Nodes that were never called are left out, which also gives the per-call figures below a
    // divisor.
    for (u32 i = 0; i < im->runtimes.size(); i++)
      if (im->runtimes[i]->calls.get() > 0) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](u32 a, u32 b) { return h.nodes[a]->name < h.nodes[b]->name; });
    u64 calls = 0, vectors = 0;
    for (u32 i : order)
      if (im->runtimes[i]->type == VLIB_NODE_TYPE_INTERNAL) {
        calls += im->runtimes[i]->calls.get();
        vectors += im->runtimes[i]->vectors.get();
      }
    int cpu = im->cpu.load(std::memory_order_relaxed);
    snprintf(line, sizeof line, "Thread %u %s (lcore %d)", m->thread_index, im->name.c_str(), cpu);
    vlib_cli_output(vm, "%s", line);
    snprintf(line, sizeof line, "Time %.1f, average vectors/node %.2f", vlib_time_now(m),
             calls ? (f64)vectors / (f64)calls : 0.0);
    vlib_cli_output(vm, "%s", line);
    snprintf(line, sizeof line, "%-32s%-16s%14s%16s%12s%14s%14s", "Name", "State", "Calls",
             "Vectors", "Suspends", "Clocks", "Vectors/Call");
    vlib_cli_output(vm, "%s", line);
    for (u32 i : order) {
      vlib_node_runtime_priv_t *p = im->runtimes[i];
      u64 c = p->calls.get(), v = p->vectors.get(), s = p->suspends.get(), k = p->clocks.get();
      // Clocks per vector where there are vectors, per call otherwise.
      f64 clocks = v ? (f64)k / (f64)v : (f64)k / (f64)c;
      snprintf(line, sizeof line, "%-32s%-16s%14llu%16llu%12llu%14.2e%14.2f",
               h.nodes[i]->name.c_str(), vlib_node_state_name(m, i), (unsigned long long)c,
               (unsigned long long)v, (unsigned long long)s, clocks, (f64)v / (f64)c);
      vlib_cli_output(vm, "%s", line);
    }
    if (m->thread_index + 1 < vlib_mains.size()) vlib_cli_output(vm, "%s", "---------------");
  }
  return 0;
}

VLIB_CLI_COMMAND(vlib_show_runtime_command) = {
    .path = "show runtime",
    .short_help = "show runtime",
    .long_help = nullptr,
    .function = show_runtime_fn,
    .is_mp_safe = 0,
};

// Resets the node counters of every thread; the time shown by `show runtime` runs on.
static clib_error_t *clear_runtime_fn(vlib_main_t *vm, unformat_input_t *input,
                                      vlib_cli_command_t *cmd) {
  vlib_node_clear_stats();
  return 0;
}

VLIB_CLI_COMMAND(vlib_clear_runtime_command) = {
    .path = "clear runtime",
    .short_help = "clear runtime",
    .long_help = nullptr,
    .function = clear_runtime_fn,
    .is_mp_safe = 0,
};
