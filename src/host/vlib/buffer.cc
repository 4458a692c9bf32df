// The buffer pool: one contiguous block of fixed-size buffers addressed by
// index, a global free list under a spin lock and a cache per thread in
// front of it, reference-counted sharing for clones, `show buffers`.
//
// A buffer is reset when its last reference is freed (its first header line
// is in the cache then: the free has just read it) and is in the pool while
// its reference count is 0. Allocation sets the count to 1, checking it was
// 0: that is how allocation of a buffer in use and double frees are caught,
// on any thread, with no line beside the header's first to touch (the
// allocating thread writes that line next anyway).
//
// Every buffer has an owner: the thread whose cache took it from the global
// list. A thread frees into its own cache what it will allocate again; a
// buffer another thread owns, freed while the freeing thread's cache is
// already well stocked (a thread that frees more than it allocates, such as
// the receiver of handed-off packets), is reset there (its first line is in
// that thread's cache) and its index goes back to the owner through a
// return ring of that (freeing thread, owner) pair, published once per free
// call. The owner takes the indices into its cache when it runs short or
// has nothing else to do, touching no buffer. So buffers circulate between
// the threads that use them without the global list and its lock, and the
// thread that receives for the others (one receive queue) does not do their
// resets. A full return ring makes the freeing thread keep the buffer.
#include "host/vlib/buffer.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "host/vlib/cli.h"
#include "host/vlib/main_priv.h"

// Indices freed on one thread for buffers another thread owns, on their
// way back (single producer: the freeing thread; single consumer: the owner).
struct return_ring_t {
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> tail{0};  // written by the freeing thread
  u64 head_seen = 0;
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u64> head{0};  // written by the owner
  u64 tail_seen = 0;
  alignas(CLIB_CACHE_LINE_BYTES) u32 slots[4096];
  static constexpr u32 mask = 4095;
};

struct vlib_buffer_main_t {
  u8 *mem = nullptr;        // the first buffer (after its driver header)
  u8 *block = nullptr;      // the whole allocation
  uword block_bytes = 0;
  u32 header_bytes = 0;     // a driver's own header in front of each buffer
  u32 n_buffers = 0;
  u32 stride = 0;
  u32 data_size = 0;
  clib_spinlock_s lock_obj;
  clib_spinlock_t lock = &lock_obj;
  std::vector<u32> free_list;  // under lock
  std::atomic<u32> n_global_free{0};
  // By index: the thread whose cache took the buffer from the global list.
  // Written when it does (rarely once buffers circulate), read by every free.
  std::atomic<u16> *owner = nullptr;
  u32 n_threads = 0;
  return_ring_t **returns = nullptr;  // [from * n_threads + owner], none for from == owner
  return_ring_t *return_ring(u32 from, u32 to) { return returns[from * n_threads + to]; }
};

static vlib_buffer_main_t buffer_main;

// A thread's cache is refilled in batches and flushed down to half when it
// grows past the high mark, so the lock is taken once per batch, not per buffer.
// It is a fixed array (buffer_cache, CACHE_CAP entries) holding n_cached
// indices: the owner keeps the count in a local while it works, as stores to
// buffer headers would otherwise make it reload a vector's bounds per buffer.
enum : u32 { CACHE_BATCH = 256, CACHE_HIGH = 1024, CACHE_LOW = 512, CACHE_CAP = 2048 };

clib_error_t *vlib_buffer_main_init(u32 n_buffers, u32 data_size, u32 header_bytes) {
  vlib_buffer_main_t &bm = buffer_main;
  if (n_buffers == 0) return clib_error_return(0, "buffers: at least one buffer is needed");
  if (data_size < 128 || data_size > 65535 - VLIB_BUFFER_PRE_DATA_SIZE)
    return clib_error_return(0, "buffers: data size %u out of range (128..%u)", data_size,
                             65535 - VLIB_BUFFER_PRE_DATA_SIZE);
  if (header_bytes % CLIB_CACHE_LINE_BYTES || header_bytes > 4096)
    return clib_error_return(0, "buffers: driver header of %u bytes is not whole cache lines",
                             header_bytes);
  bm.header_bytes = header_bytes;
  bm.stride = (u32)((header_bytes + sizeof(vlib_buffer_t) + data_size + CLIB_CACHE_LINE_BYTES - 1) &
                    ~(uword)(CLIB_CACHE_LINE_BYTES - 1));
  bm.data_size = data_size;
  // Page-aligned and whole pages, so a driver can register the block with
  // the kernel or a device as it stands. A large pool is aligned to huge
  // pages and asks for them (before the first touch): every packet touches
  // a buffer, and with 4 KiB pages a worker's working set of buffers alone
  // outgrows the first-level TLB.
  uword page = (uword)n_buffers * bm.stride >= (4u << 20) ? (2u << 20) : 4096;
  uword bytes = ((uword)n_buffers * bm.stride + page - 1) & ~(page - 1);
  bm.block = (u8 *)std::aligned_alloc(page, bytes);
  if (!bm.block)
    return clib_error_return(0, "buffers: cannot allocate %lu bytes", (unsigned long)bytes);
  if (page > 4096) madvise(bm.block, bytes, MADV_HUGEPAGE);
  memset(bm.block, 0, bytes);
  bm.block_bytes = bytes;
  bm.mem = bm.block + header_bytes;
  bm.owner = new std::atomic<u16>[n_buffers]();
  bm.n_buffers = n_buffers;
  bm.free_list.reserve(n_buffers);
  // Lowest indices on top, so the first allocations are 0, 1, 2...
  for (u32 i = n_buffers; i-- > 0;) bm.free_list.push_back(i);
  bm.n_global_free.store(n_buffers, std::memory_order_relaxed);
  return 0;
}

void vlib_buffer_thread_init(vlib_main_t *vm) {
  vlib_buffer_main_t &bm = buffer_main;
  if (!bm.returns) {
    // Every thread's main exists by now.
    bm.n_threads = (u32)vlib_mains.size();
    bm.returns = new return_ring_t *[(size_t)bm.n_threads * bm.n_threads]();
    for (u32 from = 0; from < bm.n_threads; from++)
      for (u32 to = 0; to < bm.n_threads; to++)
        if (from != to) bm.returns[from * bm.n_threads + to] = new return_ring_t;
  }
  vm->internal->return_open.resize(bm.n_threads);
  vm->internal->return_touched.resize(bm.n_threads);
  vm->buffer_mem_start = buffer_main.mem;
  vm->buffer_stride = buffer_main.stride;
  vm->buffer_main = &buffer_main;
  vm->internal->buffer_cache.resize(CACHE_CAP);
}

u32 vlib_buffer_get_default_data_size(vlib_main_t *vm) {
  return buffer_main.data_size;
}

vlib_buffer_memory_t vlib_buffer_memory(void) {
  vlib_buffer_main_t &bm = buffer_main;
  return {bm.block, bm.block_bytes, bm.header_bytes, bm.stride, bm.n_buffers};
}

u32 vlib_buffer_n_total(void) {
  return buffer_main.n_buffers;
}

// Buffers on their way back to their owners.
static u32 n_returning(void) {
  vlib_buffer_main_t &bm = buffer_main;
  u32 n = 0;
  for (u32 i = 0; bm.returns && i < bm.n_threads * bm.n_threads; i++)
    if (return_ring_t *r = bm.returns[i])
      n += (u32)(r->tail.load(std::memory_order_acquire) - r->head.load(std::memory_order_acquire));
  return n;
}

u32 vlib_buffer_n_free(void) {
  u32 n = buffer_main.n_global_free.load(std::memory_order_relaxed);
  for (vlib_main_t *vm : vlib_mains) n += vm->internal->n_cached.load(std::memory_order_relaxed);
  return n + n_returning();
}

// Both take and return the cache's count (the caller's local copy).
static u32 cache_refill(vlib_main_internal_t *im, u32 count, u32 want) {
  vlib_buffer_main_t &bm = buffer_main;
  u32 *cache = im->buffer_cache.data();
  clib_spinlock_lock(&bm.lock);
  u32 n = (u32)clib_min(clib_min((uword)want, bm.free_list.size()), (uword)(CACHE_CAP - count));
  u32 first = count;
  for (u32 i = 0; i < n; i++) {
    cache[count++] = bm.free_list.back();
    bm.free_list.pop_back();
  }
  bm.n_global_free.store((u32)bm.free_list.size(), std::memory_order_relaxed);
  clib_spinlock_unlock(&bm.lock);
  u16 me = (u16)im->thread_index;
  for (u32 i = first; i < count; i++)
    if (bm.owner[cache[i]].load(std::memory_order_relaxed) != me)
      bm.owner[cache[i]].store(me, std::memory_order_relaxed);
  return count;
}

static u32 cache_flush(vlib_main_internal_t *im, u32 count, u32 keep) {
  vlib_buffer_main_t &bm = buffer_main;
  u32 *cache = im->buffer_cache.data();
  clib_spinlock_lock(&bm.lock);
  while (count > keep) bm.free_list.push_back(cache[--count]);
  bm.n_global_free.store((u32)bm.free_list.size(), std::memory_order_relaxed);
  clib_spinlock_unlock(&bm.lock);
  return count;
}

[[noreturn]] static void buffer_fatal(const char *what, u32 bi) {
  fprintf(stderr, "vlib buffer: %s of buffer %u\n", what, bi);
  abort();
}

// Takes back what other threads freed (and reset) of this thread's buffers
// into the cache (down to half of it when it grows past the high mark).
// Returns the cache's new count.
static u32 cache_take_returns(vlib_main_t *vm, vlib_main_internal_t *im, u32 count) {
  vlib_buffer_main_t &bm = buffer_main;
  u32 me = im->thread_index;
  u32 *cache = im->buffer_cache.data();
  for (u32 from = 0; from < bm.n_threads; from++) {
    if (from == me) continue;
    return_ring_t *r = bm.return_ring(from, me);
    u64 h = r->head.load(std::memory_order_relaxed);
    if (h == r->tail_seen) {
      r->tail_seen = r->tail.load(std::memory_order_acquire);
      if (h == r->tail_seen) continue;
    }
    u64 t = r->tail_seen;
    for (; h < t; h++) {
      if (PREDICT_FALSE(count == CACHE_CAP)) count = cache_flush(im, count, CACHE_LOW);
      cache[count++] = r->slots[h & r->mask];
    }
    r->head.store(h, std::memory_order_release);
    if (count > CACHE_HIGH) count = cache_flush(im, count, CACHE_LOW);
  }
  return count;
}

void vlib_buffer_take_returns(vlib_main_t *vm) {
  vlib_main_internal_t *im = vm->internal;
  u32 count = im->n_cached.load(std::memory_order_relaxed);
  im->n_cached.store(cache_take_returns(vm, im, count), std::memory_order_relaxed);
}

u32 vlib_buffer_alloc(vlib_main_t *vm, u32 *buffers, u32 n_buffers) {
  vlib_main_internal_t *im = vm->internal;
  u32 *cache = im->buffer_cache.data();
  u32 count = im->n_cached.load(std::memory_order_relaxed);
  u32 n = 0;
  while (n < n_buffers) {
    u32 want = n_buffers - n;
    if (count < want) count = cache_take_returns(vm, im, count);
    if (count < want) count = cache_refill(im, count, want - count + CACHE_BATCH);
    u32 take = clib_min(want, count);
    if (take == 0) break;
    for (u32 k = 1; k <= 4 && k <= take; k++)
      CLIB_PREFETCH(vlib_get_buffer(vm, cache[count - k]), CLIB_CACHE_LINE_BYTES, STORE);
    for (u32 end = n + take; n < end; n++) {
      u32 bi = cache[--count];
      if (n + 4 < end)
        CLIB_PREFETCH(vlib_get_buffer(vm, cache[count - 4]), CLIB_CACHE_LINE_BYTES, STORE);
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      if (PREDICT_FALSE(__atomic_load_n(&b->ref_count, __ATOMIC_RELAXED) != 0))
        buffer_fatal("allocation of a buffer in use (pool corrupted)", bi);
      __atomic_store_n(&b->ref_count, 1, __ATOMIC_RELAXED);
      buffers[n] = bi;
    }
  }
  im->n_cached.store(count, std::memory_order_relaxed);
  return n;
}

// The state a buffer waits in: metadata lines zero (pre-data and data left
// as they are), no reference (allocation gives it one). Aligned vector stores, kept apart
// so the compiler does not merge them into a memset: at this size that
// becomes `rep stos`, which costs more than the rest of the free.
always_inline void buffer_reset(vlib_buffer_t *b) {
  static_assert(offsetof(vlib_buffer_t, pre_data) == 128);
  __m128i *m = (__m128i *)b;
  for (int k = 0; k < 8; k++) {
    _mm_store_si128(m + k, _mm_setzero_si128());
    asm volatile("" : : "r"(m + k) : "memory");
  }
}

// Resets b, whose last reference this thread released, and queues it for
// its owner; false (b untouched) when the return ring has no room and the
// caller keeps it.
always_inline bool return_to_owner(vlib_main_internal_t *im, vlib_buffer_t *b, u32 bi, u32 owner) {
  vlib_main_internal_t::return_dest_t *d = &im->return_open[owner];
  if (PREDICT_FALSE(d->next == d->end)) {
    vlib_buffer_main_t &bm = buffer_main;
    return_ring_t *r = bm.return_ring(im->thread_index, owner);
    if (!d->open) {
      d->open = true;
      d->next = r->tail.load(std::memory_order_relaxed);
      im->return_touched[im->n_return_touched++] = owner;
    }
    if (d->next - r->head_seen > r->mask) r->head_seen = r->head.load(std::memory_order_acquire);
    d->end = r->head_seen + r->mask + 1;
    if (d->next == d->end) return false;
  }
  buffer_reset(b);
  buffer_main.return_ring(im->thread_index, owner)->slots[d->next++ & return_ring_t::mask] = bi;
  return true;
}

// Publishes what this free call queued for other threads' buffers.
static void returns_publish(vlib_main_internal_t *im) {
  vlib_buffer_main_t &bm = buffer_main;
  for (u32 i = 0; i < im->n_return_touched; i++) {
    u32 owner = im->return_touched[i];
    vlib_main_internal_t::return_dest_t *d = &im->return_open[owner];
    bm.return_ring(im->thread_index, owner)->tail.store(d->next, std::memory_order_release);
    *d = {};
  }
  im->n_return_touched = 0;
}

// Releases one reference to each buffer of the chain starting at bi (only bi
// itself when !follow); a buffer is reset and goes back to the pool with its
// last reference.
always_inline u32 buffer_release_chain(vlib_main_t *vm, vlib_main_internal_t *im, u32 *cache,
                                       u32 count, u32 bi, bool follow) {
  vlib_buffer_main_t &bm = buffer_main;
  while (true) {
    if (bi >= bm.n_buffers) buffer_fatal("free of an invalid index", bi);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    // Read the link first: once our reference is gone another thread may reuse b.
    u32 flags = b->flags;
    u32 next = b->next_buffer;
    u8 refs = __atomic_load_n(&b->ref_count, __ATOMIC_ACQUIRE);
    if (PREDICT_FALSE(refs == 0)) buffer_fatal("double free", bi);
    if (refs == 1 || __atomic_sub_fetch(&b->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
      // A cache stocked for this thread's own allocations: another
      // thread's buffer goes home.
      if (count >= CACHE_LOW) {
        u32 owner = bm.owner[bi].load(std::memory_order_relaxed);
        if (owner != im->thread_index && return_to_owner(im, b, bi, owner)) {
          if (!follow || !(flags & VLIB_BUFFER_NEXT_PRESENT)) break;
          bi = next;
          continue;
        }
      }
      buffer_reset(b);
      // Only a long chain fills the cache between two checks of the caller.
      if (PREDICT_FALSE(count == CACHE_CAP)) count = cache_flush(im, count, CACHE_LOW);
      cache[count++] = bi;
    }
    if (!follow || !(flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    bi = next;
  }
  return count;
}

static void buffer_free_inline(vlib_main_t *vm, u32 *buffers, u32 n_buffers, bool follow) {
  vlib_main_internal_t *im = vm->internal;
  u32 *cache = im->buffer_cache.data();
  u32 count = im->n_cached.load(std::memory_order_relaxed);
  vlib_buffer_main_t &bm = buffer_main;
  for (u32 i = 0; i < n_buffers; i++) {
    // The two metadata lines the reset writes, a few buffers ahead: the
    // second is often cold (few nodes touch it).
    if (i + 4 < n_buffers && buffers[i + 4] < bm.n_buffers)
      CLIB_PREFETCH(vlib_get_buffer(vm, buffers[i + 4]), 2 * CLIB_CACHE_LINE_BYTES, STORE);
    count = buffer_release_chain(vm, im, cache, count, buffers[i], follow);
    if (PREDICT_FALSE(count > CACHE_HIGH)) count = cache_flush(im, count, CACHE_LOW);
  }
  im->n_cached.store(count, std::memory_order_relaxed);
  if (im->n_return_touched) returns_publish(im);
}

void vlib_buffer_free(vlib_main_t *vm, u32 *buffers, u32 n_buffers) {
  buffer_free_inline(vm, buffers, n_buffers, true);
}

void vlib_buffer_free_one(vlib_main_t *vm, u32 buffer_index) {
  buffer_free_inline(vm, &buffer_index, 1, true);
}

void vlib_buffer_free_no_next(vlib_main_t *vm, u32 *buffers, u32 n_buffers) {
  buffer_free_inline(vm, buffers, n_buffers, false);
}

uword vlib_buffer_length_in_chain_slow_path(vlib_main_t *vm, vlib_buffer_t *b_first) {
  uword rest = 0;
  vlib_buffer_t *b = b_first;
  while (b->flags & VLIB_BUFFER_NEXT_PRESENT) {
    b = vlib_get_buffer(vm, b->next_buffer);
    rest += b->current_length;
  }
  b_first->total_length_not_including_first_buffer = (u32)rest;
  b_first->flags |= VLIB_BUFFER_TOTAL_LENGTH_VALID;
  return b_first->current_length + rest;
}

// Copies the metadata a copy or clone head carries over from its source.
always_inline void buffer_copy_metadata(vlib_buffer_t *d, const vlib_buffer_t *s) {
  d->flow_id = s->flow_id;
  d->error = s->error;
  d->punt_reason = s->punt_reason;
  memcpy(d->opaque, s->opaque, sizeof d->opaque);
  d->trace_handle = s->trace_handle;
  memcpy(d->opaque2, s->opaque2, sizeof d->opaque2);
}

vlib_buffer_t *vlib_buffer_copy(vlib_main_t *vm, vlib_buffer_t *b) {
  u32 n_segs = 1;
  for (vlib_buffer_t *s = b; s->flags & VLIB_BUFFER_NEXT_PRESENT;
       s = vlib_get_buffer(vm, s->next_buffer))
    n_segs++;
  u32 local[16];
  std::vector<u32> big;
  u32 *bis = local;
  if (n_segs > ARRAY_LEN(local)) {
    big.resize(n_segs);
    bis = big.data();
  }
  u32 got = vlib_buffer_alloc(vm, bis, n_segs);
  if (got != n_segs) {
    vlib_buffer_free_no_next(vm, bis, got);
    return nullptr;
  }
  vlib_buffer_t *s = b;
  for (u32 i = 0; i < n_segs; i++) {
    vlib_buffer_t *d = vlib_get_buffer(vm, bis[i]);
    if (i == 0) {
      buffer_copy_metadata(d, s);
      d->total_length_not_including_first_buffer = s->total_length_not_including_first_buffer;
      d->flags = s->flags & ~VLIB_BUFFER_NEXT_PRESENT;
    }
    d->current_data = s->current_data;
    d->current_length = s->current_length;
    memcpy(vlib_buffer_get_current(d), vlib_buffer_get_current(s), s->current_length);
    if (i + 1 < n_segs) {
      d->flags |= VLIB_BUFFER_NEXT_PRESENT;
      d->next_buffer = bis[i + 1];
      s = vlib_get_buffer(vm, s->next_buffer);
    }
  }
  return vlib_get_buffer(vm, bis[0]);
}

// Makes up to n heads for src (n <= 255), each with a private copy of the
// first head_end_offset bytes and chained to src, which becomes shared.
// Returns 0 (src untouched) when no head could be allocated.
static u16 clone_heads(vlib_main_t *vm, u32 src, u32 *heads, u16 n, u16 head_end_offset) {
  vlib_buffer_t *s = vlib_get_buffer(vm, src);
  u32 got = vlib_buffer_alloc(vm, heads, n);
  if (got == 0) return 0;
  u32 tail_length = (u32)(vlib_buffer_length_in_chain(vm, s) - head_end_offset);
  for (u32 i = 0; i < got; i++) {
    vlib_buffer_t *d = vlib_get_buffer(vm, heads[i]);
    buffer_copy_metadata(d, s);
    d->current_data = s->current_data;
    d->current_length = head_end_offset;
    d->flags = (s->flags & VLIB_BUFFER_COPY_CLONE_FLAGS_MASK) | VLIB_BUFFER_NEXT_PRESENT |
               VLIB_BUFFER_TOTAL_LENGTH_VALID;
    d->total_length_not_including_first_buffer = tail_length;
    d->next_buffer = src;
    memcpy(vlib_buffer_get_current(d), vlib_buffer_get_current(s), head_end_offset);
  }
  vlib_buffer_advance(s, head_end_offset);
  // The caller's one reference becomes `got` references, along the whole chain.
  __atomic_store_n(&s->ref_count, (u8)got, __ATOMIC_RELEASE);
  for (vlib_buffer_t *t = s; t->flags & VLIB_BUFFER_NEXT_PRESENT;) {
    t = vlib_get_buffer(vm, t->next_buffer);
    __atomic_add_fetch(&t->ref_count, (u8)(got - 1), __ATOMIC_ACQ_REL);
  }
  return (u16)got;
}

// True when the chain can take `extra` more references and its head is private.
static bool chain_can_share(vlib_main_t *vm, vlib_buffer_t *s, u32 extra) {
  if (__atomic_load_n(&s->ref_count, __ATOMIC_ACQUIRE) != 1) return false;
  for (vlib_buffer_t *t = s; t->flags & VLIB_BUFFER_NEXT_PRESENT;) {
    t = vlib_get_buffer(vm, t->next_buffer);
    if (__atomic_load_n(&t->ref_count, __ATOMIC_ACQUIRE) + extra > 255) return false;
  }
  return true;
}

u16 vlib_buffer_clone(vlib_main_t *vm, u32 src_buffer, u32 *buffers, u16 n_buffers,
                      u16 head_end_offset) {
  if (n_buffers == 0) return 0;
  vlib_buffer_t *s = vlib_get_buffer(vm, src_buffer);

  if (s->current_length <= head_end_offset + VLIB_BUFFER_CLONE_COPY_SLACK) {
    buffers[0] = src_buffer;
    u16 i;
    for (i = 1; i < n_buffers; i++) {
      vlib_buffer_t *d = vlib_buffer_copy(vm, s);
      if (!d) break;
      buffers[i] = vlib_get_buffer_index(vm, d);
    }
    return i;
  }
  if (n_buffers == 1) {
    buffers[0] = src_buffer;
    return 1;
  }

  // A reference count is one byte: more than 255 heads are spread over
  // private copies of the source, each shared by at most 255 heads. The
  // copies are taken first, while the source is still whole.
  u32 n_sources = (n_buffers + 254) / 255;
  u16 first_chunk = (u16)clib_min(n_buffers, 255);
  std::vector<u32> sources(n_sources);
  u32 own = src_buffer;  // what the first chunk shares
  bool src_replaced = false;
  if (!chain_can_share(vm, s, first_chunk - 1)) {
    // The source's tail is already shared too widely (or its head is not
    // private): share a private copy instead.
    vlib_buffer_t *c = vlib_buffer_copy(vm, s);
    if (!c) return 0;
    own = vlib_get_buffer_index(vm, c);
    src_replaced = true;
  }
  sources[0] = own;
  u32 n_have = 1;
  for (; n_have < n_sources; n_have++) {
    vlib_buffer_t *c = vlib_buffer_copy(vm, vlib_get_buffer(vm, own));
    if (!c) break;
    sources[n_have] = vlib_get_buffer_index(vm, c);
  }

  u32 made = 0;
  u32 used = 0;
  while (used < n_have && made < n_buffers) {
    u16 want = (u16)clib_min((u32)n_buffers - made, 255u);
    u16 got = clone_heads(vm, sources[used], buffers + made, want, head_end_offset);
    if (got == 0) break;
    used++;
    made += got;
    if (got < want) break;
  }
  // Sources no head refers to go back; so does the caller's source when a
  // copy of it was shared in its place.
  for (u32 i = used; i < n_have; i++)
    if (sources[i] != src_buffer) vlib_buffer_free_one(vm, sources[i]);
  if (src_replaced && made > 0) vlib_buffer_free_one(vm, src_buffer);
  return (u16)made;
}

u32 vlib_buffer_chain_append_data_with_alloc(vlib_main_t *vm, vlib_buffer_t *first,
                                             vlib_buffer_t **last, void *data, u32 n_data_bytes) {
  u32 data_size = buffer_main.data_size;
  if (!(first->flags & VLIB_BUFFER_NEXT_PRESENT)) {
    first->total_length_not_including_first_buffer = 0;
    first->flags |= VLIB_BUFFER_TOTAL_LENGTH_VALID;
  } else if (!(first->flags & VLIB_BUFFER_TOTAL_LENGTH_VALID)) {
    vlib_buffer_length_in_chain_slow_path(vm, first);
  }
  vlib_buffer_t *l = *last;
  u32 copied = 0;
  while (copied < n_data_bytes) {
    i32 end = (i32)l->current_data + l->current_length;
    u32 space = end < (i32)data_size ? (u32)((i32)data_size - end) : 0;
    if (space == 0) {
      u32 bi;
      if (vlib_buffer_alloc(vm, &bi, 1) != 1) break;
      l->next_buffer = bi;
      l->flags |= VLIB_BUFFER_NEXT_PRESENT;
      l = vlib_get_buffer(vm, bi);
      continue;
    }
    u32 n = clib_min(space, n_data_bytes - copied);
    memcpy((u8 *)vlib_buffer_get_current(l) + l->current_length, (u8 *)data + copied, n);
    l->current_length += (u16)n;
    if (l != first) first->total_length_not_including_first_buffer += n;
    copied += n;
  }
  *last = l;
  return copied;
}

// ---------------------------------------------------------------------------

std::string format_vlib_buffer(std::string s, va_list *args) {
  vlib_buffer_t *b = va_arg(*args, vlib_buffer_t *);
  char line[256];
  snprintf(line, sizeof line,
           "current data %d, length %u, buffer-pool %u, ref-count %u, trace handle 0x%x",
           b->current_data, b->current_length, b->buffer_pool_index, b->ref_count, b->trace_handle);
  s += line;
  static const char *const names[] = {"is-traced", "next-present", "totlen-valid", "ext-hdr-valid"};
  u32 f = b->flags & VLIB_BUFFER_FLAGS_ALL;
  if (b->flags) {
    s += ", flags:";
    for (u32 i = 0; i < ARRAY_LEN(names); i++)
      if (f & (1u << i)) {
        s += ' ';
        s += names[i];
      }
    if (b->flags & ~(u32)VLIB_BUFFER_FLAGS_ALL) {
      snprintf(line, sizeof line, " 0x%x", b->flags & ~(u32)VLIB_BUFFER_FLAGS_ALL);
      s += line;
    }
  }
  if (b->flags & VLIB_BUFFER_TOTAL_LENGTH_VALID) {
    snprintf(line, sizeof line, "\n  totlen-nifb %u", b->total_length_not_including_first_buffer);
    s += line;
  }
  if (b->flags & VLIB_BUFFER_NEXT_PRESENT) {
    snprintf(line, sizeof line, "\n  next-buffer %u", b->next_buffer);
    s += line;
  }
  return s;
}

std::string format_vlib_buffer_contents(std::string s, va_list *args) {
  vlib_main_t *vm = va_arg(*args, vlib_main_t *);
  vlib_buffer_t *b = va_arg(*args, vlib_buffer_t *);
  static const char hex[] = "0123456789abcdef";
  while (true) {
    const u8 *p = (const u8 *)vlib_buffer_get_current(b);
    for (u32 i = 0; i < b->current_length; i++) {
      s += hex[p[i] >> 4];
      s += hex[p[i] & 15];
    }
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    b = vlib_get_buffer(vm, b->next_buffer);
  }
  return s;
}

static clib_error_t *show_buffers_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  vlib_buffer_main_t &bm = buffer_main;
  u32 avail = bm.n_global_free.load(std::memory_order_relaxed);
  u32 cached = 0;
  for (vlib_main_t *m : vlib_mains) cached += m->internal->n_cached.load(std::memory_order_relaxed);
  // The two figures are read apart: keep their sum within the pool.
  if (avail + cached > bm.n_buffers) cached = bm.n_buffers - avail;
  cached += n_returning();
  u32 used = bm.n_buffers - avail - cached;
  char line[160];
  snprintf(line, sizeof line, "%-20s%6s%6s%7s%11s%9s%9s%9s%9s", "Pool Name", "Index", "NUMA",
           "Size", "Data Size", "Total", "Avail", "Cached", "Used");
  vlib_cli_output(vm, "%s", line);
  snprintf(line, sizeof line, "%-20s%6u%6u%7u%11u%9u%9u%9u%9u", "default-numa-0", 0, 0, bm.stride,
           bm.data_size, bm.n_buffers, avail, cached, used);
  vlib_cli_output(vm, "%s", line);
  return 0;
}

// mp-safe: the figures are atomics, a consistent snapshot is not needed.
VLIB_CLI_COMMAND(vlib_show_buffers_command) = {
    .path = "show buffers",
    .short_help = "show buffers",
    .long_help = nullptr,
    .function = show_buffers_fn,
    .is_mp_safe = 1,
};
