// Frame queues: buffer handoff between threads.
//
// A queue leads to one node. It holds one single-producer single-consumer
// ring per (sending thread, receiving thread) pair; an element of a ring is
// a batch of up to VLIB_FRAME_SIZE buffer indices. The sender fills the
// element at its ring's tail and publishes it with a release store of the
// tail; the receiver reads elements up to the tail it loaded with acquire
// and hands them back with a release store of the head. No lock, and no
// ring has more than one writer per index. Buffers for the sending thread
// itself skip the ring and go straight into a frame to the node.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/vlib/main_priv.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"

namespace {

struct fq_elt_t {
  u32 n_buffers;
  u32 buffers[VLIB_FRAME_SIZE];
};

struct fq_ring_t {
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> tail{0};  // written by the sender
  u64 head_seen = 0;                                        // sender's copy of head
  vlib_counter_t enqueued, dropped;                         // sender's counters
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> head{0};  // written by the receiver
  u64 tail_seen = 0;                                        // receiver's copy of tail
  alignas(CLIB_CACHE_LINE_BYTES) u32 mask = 0;
  std::unique_ptr<fq_elt_t[]> elts;

  fq_elt_t *reserve() {
    u64 t = tail.load(std::memory_order_relaxed);
    if (t - head_seen > mask) {
      head_seen = head.load(std::memory_order_acquire);
      if (t - head_seen > mask) return nullptr;
    }
    fq_elt_t *e = &elts[t & mask];
    e->n_buffers = 0;
    return e;
  }
  void publish() {
    tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  fq_elt_t *peek() {
    u64 h = head.load(std::memory_order_relaxed);
    if (h == tail_seen) {
      tail_seen = tail.load(std::memory_order_acquire);
      if (h == tail_seen) return nullptr;
    }
    return &elts[h & mask];
  }
  void pop() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  bool empty_now() const {
    return head.load(std::memory_order_acquire) == tail.load(std::memory_order_acquire);
  }
};

struct frame_queue_t {
  u32 node_index;
  u32 nelts;
  u32 n_threads;
  std::vector<std::unique_ptr<fq_ring_t>> rings;  // [from * n_threads + to], none for from == to
  std::vector<std::unique_ptr<vlib_counter_t>> local_enqueued;  // per thread, to itself
  std::vector<std::unique_ptr<vlib_counter_t>> bad_thread_drops;
  fq_ring_t *ring(u32 from, u32 to) { return rings[from * n_threads + to].get(); }
};

enum { MAX_FRAME_QUEUES = 64 };
frame_queue_t *frame_queues[MAX_FRAME_QUEUES];
std::atomic<u32> n_frame_queues{0};

}  // namespace

u32 vlib_frame_queue_main_init(u32 node_index, u32 frame_queue_nelts) {
  vlib_host_t &h = vlib_host();
  u32 n = n_frame_queues.load(std::memory_order_relaxed);
  if (n >= MAX_FRAME_QUEUES || node_index >= h.nodes.size() || vlib_mains.empty()) {
    fprintf(stderr, "vlib_frame_queue_main_init: cannot create a queue to node %u\n", node_index);
    return ~0u;
  }
  u32 nelts = frame_queue_nelts ? frame_queue_nelts : h.cfg.frame_queue_default_nelts;
  if (nelts < 2) nelts = 2;
  nelts = (u32)max_pow2(nelts);
  frame_queue_t *fq = new frame_queue_t;
  fq->node_index = node_index;
  fq->nelts = nelts;
  fq->n_threads = (u32)vlib_mains.size();
  fq->rings.resize((size_t)fq->n_threads * fq->n_threads);
  for (u32 from = 0; from < fq->n_threads; from++) {
    fq->local_enqueued.emplace_back(new vlib_counter_t);
    fq->bad_thread_drops.emplace_back(new vlib_counter_t);
    for (u32 to = 0; to < fq->n_threads; to++) {
      if (from == to) continue;
      fq_ring_t *r = new fq_ring_t;
      r->mask = nelts - 1;
      r->elts.reset(new fq_elt_t[nelts]);
      fq->rings[from * fq->n_threads + to].reset(r);
    }
  }
  frame_queues[n] = fq;
  // Published last: a polling worker sees only complete queues.
  n_frame_queues.store(n + 1, std::memory_order_release);
  return n;
}

u32 vlib_frame_queue_count(void) {
  return n_frame_queues.load(std::memory_order_acquire);
}

void vlib_frame_queue_get_stats(u32 frame_queue_index, vlib_frame_queue_stats_t *stats) {
  *stats = {};
  if (frame_queue_index >= vlib_frame_queue_count()) return;
  frame_queue_t *fq = frame_queues[frame_queue_index];
  stats->node_index = fq->node_index;
  stats->nelts = fq->nelts;
  for (u32 from = 0; from < fq->n_threads; from++) {
    stats->enqueued += fq->local_enqueued[from]->get();
    stats->dropped += fq->bad_thread_drops[from]->get();
    for (u32 to = 0; to < fq->n_threads; to++)
      if (fq_ring_t *r = fq->ring(from, to)) {
        stats->enqueued += r->enqueued.get();
        stats->dropped += r->dropped.get();
      }
  }
}

u32 vlib_buffer_enqueue_to_thread(vlib_main_t *vm, vlib_node_runtime_t *node, u32 frame_queue_index,
                                  u32 *buffer_indices, u16 *thread_indices, u32 n_packets,
                                  int drop_on_congestion) {
  vlib_main_internal_t *im = vm->internal;
  if (PREDICT_FALSE(frame_queue_index >= vlib_frame_queue_count())) {
    fprintf(stderr, "vlib_buffer_enqueue_to_thread: no frame queue %u\n", frame_queue_index);
    vlib_buffer_free(vm, buffer_indices, n_packets);
    return 0;
  }
  frame_queue_t *fq = frame_queues[frame_queue_index];
  u32 me = vm->thread_index;
  std::vector<void *> &open = im->fq_open;
  open.assign(fq->n_threads, nullptr);

  vlib_frame_t *local = nullptr;
  u32 n_local = 0;
  u32 drops[VLIB_FRAME_SIZE];
  u32 n_drops = 0, n_dropped_total = 0;
  auto drop = [&](u32 bi) {
    drops[n_drops++] = bi;
    n_dropped_total++;
    if (n_drops == VLIB_FRAME_SIZE) {
      vlib_buffer_free(vm, drops, n_drops);
      n_drops = 0;
    }
  };

  // Buffers come in runs bound for one thread: each run is copied in bulk.
  for (u32 i = 0; i < n_packets;) {
    u32 t = thread_indices[i];
    u32 run = 1;
    while (i + run < n_packets && thread_indices[i + run] == t) run++;
    u32 *bis = buffer_indices + i;
    i += run;
    if (t == me) {
      n_local += run;
      while (run > 0) {
        if (!local) local = vlib_get_frame_to_node(vm, fq->node_index);
        u32 k = clib_min(run, (u32)(VLIB_FRAME_SIZE - local->n_vectors));
        memcpy(local->buffers + local->n_vectors, bis, k * sizeof(u32));
        local->n_vectors += (u16)k;
        bis += k;
        run -= k;
        if (local->n_vectors == VLIB_FRAME_SIZE) {
          vlib_put_frame_to_node(vm, fq->node_index, local);
          local = nullptr;
        }
      }
      continue;
    }
    if (PREDICT_FALSE(t >= fq->n_threads)) {
      fq->bad_thread_drops[me]->add(run);
      for (u32 k = 0; k < run; k++) drop(bis[k]);
      continue;
    }
    fq_ring_t *r = fq->ring(me, t);
    fq_elt_t *e = (fq_elt_t *)open[t];
    while (run > 0) {
      if (!e) {
        e = r->reserve();
        if (!e && !drop_on_congestion) {
          // Wait for room, but never through a barrier request or a stop: the
          // receiver may be parked, and this thread cannot park inside a node.
          u32 spins = 0;
          while (!(e = r->reserve())) {
            if (vlib_barrier_requested() ||
                vlib_host().stop_workers.load(std::memory_order_relaxed))
              break;
            if (++spins < 1000)
              __builtin_ia32_pause();
            else
              std::this_thread::yield();
          }
        }
        if (!e) {
          // Dropped one at a time: room may appear for the next buffer.
          r->dropped.add(1);
          drop(*bis++);
          run--;
          continue;
        }
      }
      u32 k = clib_min(run, VLIB_FRAME_SIZE - e->n_buffers);
      memcpy(e->buffers + e->n_buffers, bis, k * sizeof(u32));
      e->n_buffers += k;
      bis += k;
      run -= k;
      // Counted once per element: the counter shares its line with the tail
      // the receiver polls.
      if (e->n_buffers == VLIB_FRAME_SIZE) {
        r->enqueued.add(VLIB_FRAME_SIZE);
        r->publish();
        e = nullptr;
      }
    }
    open[t] = e;
  }
  for (u32 t = 0; t < fq->n_threads; t++)
    if (open[t]) {
      fq_ring_t *r = fq->ring(me, t);
      r->enqueued.add(((fq_elt_t *)open[t])->n_buffers);
      r->publish();
    }
  if (local) vlib_put_frame_to_node(vm, fq->node_index, local);
  if (n_local) fq->local_enqueued[me]->add(n_local);
  if (n_drops) vlib_buffer_free(vm, drops, n_drops);
  return n_packets - n_dropped_total;
}

// Receiver side: moves what the rings to this thread hold into frames to
// each queue's node. Returns the number of buffers taken.
u32 vlib_frame_queue_poll(vlib_main_t *vm) {
  u32 me = vm->thread_index;
  u32 nq = n_frame_queues.load(std::memory_order_acquire);
  u32 n_taken = 0;
  bool tracing = vlib_host().tracing;
  for (u32 q = 0; q < nq; q++) {
    frame_queue_t *fq = frame_queues[q];
    if (me >= fq->n_threads) continue;
    vlib_frame_t *f = nullptr;
    for (u32 from = 0; from < fq->n_threads; from++) {
      if (from == me) continue;
      fq_ring_t *r = fq->ring(from, me);
      // At most one ring's worth per poll, so one busy sender cannot starve the loop.
      for (u32 k = 0; k < fq->nelts; k++) {
        fq_elt_t *e = r->peek();
        if (!e) break;
        // The headers are only read when tracing: the node will fetch them anyway.
        if (PREDICT_FALSE(tracing))
          for (u32 i = 0; i < e->n_buffers; i++) {
            vlib_buffer_t *b = vlib_get_buffer(vm, e->buffers[i]);
            if (b->flags & VLIB_BUFFER_IS_TRACED) vlib_trace_handoff(vm, b, from);
          }
        for (u32 i = 0; i < e->n_buffers;) {
          if (!f) f = vlib_get_frame_to_node(vm, fq->node_index);
          u32 k = clib_min(e->n_buffers - i, (u32)(VLIB_FRAME_SIZE - f->n_vectors));
          memcpy(f->buffers + f->n_vectors, e->buffers + i, k * sizeof(u32));
          f->n_vectors += (u16)k;
          i += k;
          if (f->n_vectors == VLIB_FRAME_SIZE) {
            vlib_put_frame_to_node(vm, fq->node_index, f);
            f = nullptr;
          }
        }
        n_taken += e->n_buffers;
        r->pop();
      }
    }
    if (f) vlib_put_frame_to_node(vm, fq->node_index, f);
  }
  return n_taken;
}

bool vlib_frame_queue_pending_to(u32 thread_index) {
  u32 nq = n_frame_queues.load(std::memory_order_acquire);
  for (u32 q = 0; q < nq; q++) {
    frame_queue_t *fq = frame_queues[q];
    for (u32 from = 0; from < fq->n_threads; from++)
      if (from != thread_index && thread_index < fq->n_threads &&
          !fq->ring(from, thread_index)->empty_now())
        return true;
  }
  return false;
}

// After the workers have stopped: buffers still in flight go back to the pool.
void vlib_frame_queue_free_all(vlib_main_t *vm) {
  u32 nq = n_frame_queues.load(std::memory_order_acquire);
  for (u32 q = 0; q < nq; q++) {
    frame_queue_t *fq = frame_queues[q];
    for (u32 from = 0; from < fq->n_threads; from++)
      for (u32 to = 0; to < fq->n_threads; to++) {
        fq_ring_t *r = fq->ring(from, to);
        if (!r) continue;
        while (fq_elt_t *e = r->peek()) {
          vlib_buffer_free(vm, e->buffers, e->n_buffers);
          r->pop();
        }
      }
  }
}
