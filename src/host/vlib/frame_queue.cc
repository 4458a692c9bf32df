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
//
// Cost. The sender copies each run of indices bound for one thread in one
// go and publishes once per element (256 indices), with no atomic per
// packet; what the receiver needs to know about an element's buffers (are
// any traced) travels in the element, so the receiver copies indices into a
// frame without touching a buffer header.
//
// Progress. A sender that waits for room moves what other threads hand to
// it into frames while it waits: two threads (or a cycle of them) each
// waiting on the other's full ring would otherwise spin forever.
#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/infra/time.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"

namespace {

enum : u32 { FQ_ELT_TRACED = 1 << 0 };  // some of the element's buffers are traced

}  // namespace

// Outside the unnamed namespace: the senders' scratch in main_priv.h points at one.
struct fq_elt_t {
  u32 n_buffers;
  u32 flags;  // FQ_ELT_*
  u32 buffers[VLIB_FRAME_SIZE];
};

namespace {

struct fq_ring_t {
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> tail{0};  // written by the sender
  u64 head_seen = 0;                                        // sender's copy of head
  vlib_counter_t enqueued, dropped, wait_clocks;            // sender's counters
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> head{0};  // written by the receiver
  u64 tail_seen = 0;                                        // receiver's copy of tail
  vlib_counter_t received, receive_clocks;                  // receiver's counters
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
    e->flags = 0;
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
        stats->received += r->received.get();
        stats->send_wait_clocks += r->wait_clocks.get();
        stats->receive_clocks += r->receive_clocks.get();
      }
  }
}

// Marks e when any of the n buffers is traced (only looked at while tracing is on).
static void fq_note_traced(vlib_main_t *vm, fq_elt_t *e, const u32 *bis, u32 n) {
  for (u32 k = 0; k < n; k++)
    if (vlib_get_buffer(vm, bis[k])->flags & VLIB_BUFFER_IS_TRACED) {
      e->flags |= FQ_ELT_TRACED;
      return;
    }
}

// Waits for room in r. Returns null when the wait must give up: the barrier
// is requested or the host stops (the receiver may be parked, and this
// thread cannot park inside a node).
static fq_elt_t *fq_wait_for_room(vlib_main_t *vm, fq_ring_t *r) {
  fq_elt_t *e;
  u32 spins = 0;
  u64 t0 = clib_cpu_time_now();
  vlib_host_t &h = vlib_host();
  while (!(e = r->reserve())) {
    if (vlib_barrier_requested() || h.stop_workers.load(std::memory_order_relaxed)) break;
    // The receiver may itself be waiting for room in a ring to this thread.
    if (vlib_frame_queue_poll(vm)) {
      spins = 0;
      continue;
    }
    if (++spins < 1000)
      __builtin_ia32_pause();
    else
      std::this_thread::yield();
  }
  r->wait_clocks.add(clib_cpu_time_now() - t0);
  return e;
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
  u32 n_threads = fq->n_threads;
  using dest_t = vlib_main_internal_t::fq_dest_t;
  if (PREDICT_FALSE(im->fq_open.size() < n_threads)) im->fq_open.resize(n_threads, dest_t{});
  dest_t *dest = im->fq_open.data();
  bool tracing = vlib_host().tracing;
  // A destination whose ring had no room: the rest of the call drops for it.
  u32 *const congested = (u32 *)&dest[0];

  vlib_frame_t *local = nullptr;
  u32 n_local = 0, n_dropped = 0;
  u32 drops[VLIB_FRAME_SIZE];
  u32 n_drops = 0;
  auto drop = [&](u32 bi) {
    drops[n_drops++] = bi;
    n_dropped++;
    if (n_drops == VLIB_FRAME_SIZE) {
      vlib_buffer_free(vm, drops, n_drops);
      n_drops = 0;
    }
  };

  // Each index is stored at its destination's next free place in the open
  // element: no branch depends on how destinations alternate, and the rare
  // cases (no open element, a full one, this thread, a bad index) leave the
  // loop's predicted path.
  for (u32 i = 0; i < n_packets; i++) {
    u32 bi = buffer_indices[i];
    u32 t = thread_indices[i];
    if (PREDICT_TRUE(t < n_threads)) {
      dest_t *d = &dest[t];
      if (PREDICT_TRUE(d->next != nullptr)) {
        // Eight in a row for the same thread are stored at once.
        if (i + 8 <= n_packets && d->end - d->next >= 8 &&
            _mm_movemask_epi8(_mm_cmpeq_epi16(
                _mm_loadu_si128((const __m128i *)(thread_indices + i)),
                _mm_set1_epi16((short)t))) == 0xffff) {
          memcpy(d->next, buffer_indices + i, 8 * sizeof(u32));
          if (PREDICT_FALSE(tracing)) fq_note_traced(vm, d->elt, d->next, 8);
          d->next += 8;
          i += 7;
        } else {
          *d->next++ = bi;
          if (PREDICT_FALSE(tracing)) fq_note_traced(vm, d->elt, &bi, 1);
        }
        if (PREDICT_FALSE(d->next == d->end)) {
          // Full: published now, counted once per element (the counter
          // shares its line with the tail the receiver polls).
          fq_elt_t *e = d->elt;
          fq_ring_t *r = fq->ring(me, t);
          e->n_buffers = VLIB_FRAME_SIZE;
          r->enqueued.add(VLIB_FRAME_SIZE);
          r->publish();
          *d = dest_t{nullptr, nullptr, nullptr, d->n_dropped};
        }
        continue;
      }
      if (t == me) {
        if (!local) local = vlib_get_frame_to_node(vm, fq->node_index);
        local->buffers[local->n_vectors++] = bi;
        n_local++;
        if (local->n_vectors == VLIB_FRAME_SIZE) {
          vlib_put_frame_to_node(vm, fq->node_index, local);
          local = nullptr;
        }
        continue;
      }
      fq_ring_t *r = fq->ring(me, t);
      if (d->end != congested) {
        fq_elt_t *e = r->reserve();
        if (!e && !drop_on_congestion) e = fq_wait_for_room(vm, r);
        if (e) {
          e->buffers[0] = bi;
          if (PREDICT_FALSE(tracing)) fq_note_traced(vm, e, &bi, 1);
          *d = dest_t{e, e->buffers + 1, e->buffers + VLIB_FRAME_SIZE, d->n_dropped};
          continue;
        }
        d->end = congested;
      }
      d->n_dropped++;
      drop(bi);
      continue;
    }
    fq->bad_thread_drops[me]->add(1);
    drop(bi);
  }
  for (u32 t = 0; t < n_threads; t++) {
    dest_t *d = &dest[t];
    if (d->next) {
      fq_elt_t *e = d->elt;
      fq_ring_t *r = fq->ring(me, t);
      e->n_buffers = (u32)(d->next - e->buffers);
      r->enqueued.add(e->n_buffers);
      r->publish();
    }
    if (d->n_dropped) fq->ring(me, t)->dropped.add(d->n_dropped);
    *d = dest_t{};
  }
  if (local) vlib_put_frame_to_node(vm, fq->node_index, local);
  if (n_local) fq->local_enqueued[me]->add(n_local);
  if (n_drops) vlib_buffer_free(vm, drops, n_drops);
  return n_packets - n_dropped;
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
      fq_elt_t *e = r->peek();
      if (!e) continue;
      u64 t0 = clib_cpu_time_now();
      u32 n_ring = 0;
      // At most one ring's worth per poll, so one busy sender cannot starve the loop.
      for (u32 k = 0; k < fq->nelts && e; k++, e = r->peek()) {
        if (PREDICT_FALSE(tracing && (e->flags & FQ_ELT_TRACED)))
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
        n_ring += e->n_buffers;
        r->pop();
      }
      n_taken += n_ring;
      r->received.add(n_ring);
      r->receive_clocks.add(clib_cpu_time_now() - t0);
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
