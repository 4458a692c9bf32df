// Frame queues: buffer handoff between threads.
//
// A queue leads to one node. It holds one single-producer single-consumer
// ring per (sending thread, receiving thread) pair; a ring is an array of
// buffer indices. The sender writes indices at its ring's tail and
// publishes them with one release store of the tail per call; the receiver
// takes everything up to the tail it loaded with acquire and hands the
// slots back with a release store of the head. No lock, and no slot has
// more than one writer at a time. Buffers for the sending thread itself
// skip the ring and go straight into a frame to the node.
//
// Room is counted in buffers, not in calls: a sender that hands over a few
// buffers per call (a lightly loaded input) fills the ring no faster than
// one that hands over whole frames, so a ring of N frames absorbs N * 256
// buffers of backlog while its receiver is off its CPU. The receiver takes
// what several calls queued into full frames.
//
// Cost. The sender stores each run of indices bound for one thread in one
// go and publishes once per call, with no atomic per packet; whether a
// buffer is traced travels in its slot (the index's top bit, indices being
// below 2^31), so the receiver copies indices into a frame without touching
// a buffer header. As it copies them it asks for the header and the first
// data line of each buffer: they are in the sender's cache, and the node
// behind the queue reads both at once.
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
#include "host/vlib/buffer.h"
#include "host/vlib/main_priv.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"

// Outside the unnamed namespace: the senders' scratch in main_priv.h points at one.
struct fq_ring_t {
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> tail{0};  // written by the sender
  u64 head_seen = 0;                                        // sender's copy of head
  vlib_counter_t enqueued, dropped, wait_clocks;            // sender's counters
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> head{0};  // written by the receiver
  u64 tail_seen = 0;                                        // receiver's copy of tail
  vlib_counter_t received, receive_clocks;                  // receiver's counters
  alignas(CLIB_CACHE_LINE_BYTES) u32 mask = 0;              // slots - 1
  std::unique_ptr<u32[]> slots;

  // The sender's end of the room it may write, reloading head when what it
  // knew of is used up.
  u64 room_end(u64 t) {
    if (t - head_seen > mask) head_seen = head.load(std::memory_order_acquire);
    return head_seen + mask + 1;
  }
  bool empty_now() const {
    return head.load(std::memory_order_acquire) == tail.load(std::memory_order_acquire);
  }
};

namespace {

constexpr u32 FQ_TRACED = 1u << 31;  // in a slot: the buffer is traced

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

u32 vlib_frame_queue_default_nelts(u32 n_threads, u32 n_buffers) {
  // Half the pool over the rings that lead to one thread: a stalled
  // receiver backs up every sender at once, and the other threads must
  // still find buffers.
  u32 senders = n_threads > 1 ? n_threads - 1 : 1;
  u64 frames = (u64)n_buffers / 2 / senders / VLIB_FRAME_SIZE;
  u32 n = VLIB_FRAME_QUEUE_MIN_DEFAULT_NELTS;
  while (n * 2 <= frames && n < VLIB_FRAME_QUEUE_MAX_DEFAULT_NELTS) n *= 2;
  return n;
}

u32 vlib_frame_queue_main_init(u32 node_index, u32 frame_queue_nelts) {
  vlib_host_t &h = vlib_host();
  u32 n = n_frame_queues.load(std::memory_order_relaxed);
  if (n >= MAX_FRAME_QUEUES || node_index >= h.nodes.size() || vlib_mains.empty()) {
    fprintf(stderr, "vlib_frame_queue_main_init: cannot create a queue to node %u\n", node_index);
    return ~0u;
  }
  u32 nelts = frame_queue_nelts ? frame_queue_nelts : h.cfg.frame_queue_default_nelts;
  if (nelts == 0)
    nelts = vlib_frame_queue_default_nelts((u32)vlib_mains.size(), h.cfg.buffers_per_numa);
  nelts = (u32)max_pow2(clib_min(nelts, (u32)VLIB_FRAME_QUEUE_MAX_NELTS));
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
      r->mask = nelts * VLIB_FRAME_SIZE - 1;
      r->slots.reset(new u32[(size_t)nelts * VLIB_FRAME_SIZE]);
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

// Waits until r has room past position t. Returns the new end of the room,
// or t when the wait must give up: the barrier is requested or the host
// stops (the receiver may be parked, and this thread cannot park inside a
// node).
static u64 fq_wait_for_room(vlib_main_t *vm, fq_ring_t *r, u64 t) {
  u32 spins = 0;
  u64 t0 = clib_cpu_time_now();
  vlib_host_t &h = vlib_host();
  u64 end;
  while ((end = r->room_end(t)) == t) {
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
  return end;
}

// The ring position after the last index d wrote.
always_inline u64 fq_dest_pos(const vlib_main_internal_t::fq_dest_t *d) {
  return d->start_pos + (u64)(d->next - d->start);
}

// Publishes what d wrote beyond what its ring's receiver can already see.
always_inline void fq_publish(vlib_main_internal_t::fq_dest_t *d) {
  fq_ring_t *r = d->ring;
  u64 t = r->tail.load(std::memory_order_relaxed), pos = fq_dest_pos(d);
  if (pos != t) {
    r->enqueued.add(pos - t);
    r->tail.store(pos, std::memory_order_release);
  }
}

// Points d at the next stretch of free slots of its ring, up to the end of
// the array or of the room it knows of (reloading the receiver's head when
// that is used up). False when there is none.
always_inline bool fq_dest_stretch(vlib_main_internal_t::fq_dest_t *d) {
  fq_ring_t *r = d->ring;
  u64 pos = fq_dest_pos(d);
  u64 room = r->room_end(pos) - pos;
  u32 at = (u32)pos & r->mask;
  u32 n = (u32)clib_min(room, (u64)(r->mask + 1 - at));
  d->start = d->next = &r->slots[at];
  d->end = d->next + n;
  d->start_pos = pos;
  return n > 0;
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

  // Each index is stored at its destination's next free slot: no branch
  // depends on how destinations alternate, and the rare cases (a ring not
  // open yet, the end of a stretch of free slots, this thread, a bad
  // index) leave the loop's predicted path.
  for (u32 i = 0; i < n_packets; i++) {
    u32 bi = buffer_indices[i];
    u32 t = thread_indices[i];
    if (PREDICT_TRUE(t < n_threads)) {
      dest_t *d = &dest[t];
      if (PREDICT_TRUE(d->next < d->end)) {
        // Eight in a row for the same thread are stored at once.
        if (i + 8 <= n_packets && d->end - d->next >= 8 &&
            _mm_movemask_epi8(_mm_cmpeq_epi16(
                _mm_loadu_si128((const __m128i *)(thread_indices + i)),
                _mm_set1_epi16((short)t))) == 0xffff) {
          memcpy(d->next, buffer_indices + i, 8 * sizeof(u32));
          if (PREDICT_FALSE(tracing))
            for (u32 k = 0; k < 8; k++)
              if (vlib_get_buffer(vm, d->next[k])->flags & VLIB_BUFFER_IS_TRACED)
                d->next[k] |= FQ_TRACED;
          d->next += 8;
          i += 7;
        } else {
          if (PREDICT_FALSE(tracing) && (vlib_get_buffer(vm, bi)->flags & VLIB_BUFFER_IS_TRACED))
            bi |= FQ_TRACED;
          *d->next++ = bi;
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
      if (!d->ring) {
        d->ring = fq->ring(me, t);
        d->start_pos = d->ring->tail.load(std::memory_order_relaxed);
        d->start = d->next = d->end = nullptr;
      }
      if (!d->congested) {
        bool room = fq_dest_stretch(d);
        if (!room && !drop_on_congestion) {
          // What is written so far must be seen, or the receiver could not
          // make the room this waits for.
          fq_publish(d);
          u64 pos = fq_dest_pos(d);
          room = fq_wait_for_room(vm, d->ring, pos) != pos && fq_dest_stretch(d);
        }
        if (room) {
          i--;  // stored by the loop's first case
          continue;
        }
        d->congested = true;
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
    if (d->ring) {
      fq_publish(d);
      if (d->n_dropped) d->ring->dropped.add(d->n_dropped);
    }
    *d = dest_t{};
  }
  if (local) vlib_put_frame_to_node(vm, fq->node_index, local);
  if (n_local) fq->local_enqueued[me]->add(n_local);
  if (n_drops) vlib_buffer_free(vm, drops, n_drops);
  return n_packets - n_dropped;
}

// Receiver side: moves what the rings to this thread hold into frames to
// each queue's node, asking for the header and first data line of the
// buffers of the first frame's worth as their indices are copied. Returns
// the number of buffers taken.
u32 vlib_frame_queue_poll(vlib_main_t *vm) {
  u32 me = vm->thread_index;
  u32 nq = n_frame_queues.load(std::memory_order_acquire);
  u32 n_taken = 0;
  bool tracing = vlib_host().tracing;
  for (u32 q = 0; q < nq; q++) {
    frame_queue_t *fq = frame_queues[q];
    if (me >= fq->n_threads) continue;
    vlib_frame_t *f = nullptr;
    u32 n_prefetch = VLIB_FRAME_SIZE;
    for (u32 from = 0; from < fq->n_threads; from++) {
      if (from == me) continue;
      fq_ring_t *r = fq->ring(from, me);
      u64 h = r->head.load(std::memory_order_relaxed);
      if (h == r->tail_seen) {
        r->tail_seen = r->tail.load(std::memory_order_acquire);
        if (h == r->tail_seen) continue;
      }
      u64 t0 = clib_cpu_time_now();
      // At most one ring's worth per poll, so one busy sender cannot starve the loop.
      u32 n_ring = (u32)(r->tail_seen - h);
      u32 traced_any = 0;
      for (u32 done = 0; done < n_ring;) {
        if (!f) f = vlib_get_frame_to_node(vm, fq->node_index);
        u32 at = (u32)(h + done) & r->mask;
        u32 k = clib_min(n_ring - done, (u32)(VLIB_FRAME_SIZE - f->n_vectors));
        k = clib_min(k, r->mask + 1 - at);  // up to the end of the array
        const u32 *src = &r->slots[at];
        u32 *dst = f->buffers + f->n_vectors;
        for (u32 i = 0; i < k; i++) {
          traced_any |= src[i];
          dst[i] = src[i] & ~FQ_TRACED;
        }
        for (u32 i = 0, np = clib_min(k, n_prefetch); i < np; i++) {
          u8 *b = (u8 *)vlib_get_buffer(vm, dst[i]);
          CLIB_PREFETCH(b, CLIB_CACHE_LINE_BYTES, STORE);
          CLIB_PREFETCH(b + offsetof(vlib_buffer_t, data), CLIB_CACHE_LINE_BYTES, LOAD);
        }
        n_prefetch -= clib_min(k, n_prefetch);
        if (PREDICT_FALSE(tracing && (traced_any & FQ_TRACED)))
          for (u32 i = 0; i < k; i++)
            if (src[i] & FQ_TRACED) vlib_trace_handoff(vm, vlib_get_buffer(vm, dst[i]), from);
        f->n_vectors += (u16)k;
        done += k;
        if (f->n_vectors == VLIB_FRAME_SIZE) {
          vlib_put_frame_to_node(vm, fq->node_index, f);
          f = nullptr;
        }
      }
      r->head.store(h + n_ring, std::memory_order_release);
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
        u64 h = r->head.load(std::memory_order_relaxed);
        u64 t = r->tail.load(std::memory_order_acquire);
        for (; h != t; h++) {
          u32 bi = r->slots[h & r->mask] & ~FQ_TRACED;
          vlib_buffer_free(vm, &bi, 1);
        }
        r->head.store(h, std::memory_order_release);
      }
  }
}
