// Bounded-index extensible hash, 16-byte keys, 8-byte values.
//
// Layout. One anonymous mapping of the whole budget (backed lazily by the
// kernel) holds the bucket array, then a bitmap of free blocks, then the slot
// area: 24-byte key/value slots handed out in blocks of 2^order slots by a
// buddy allocator. A bucket is one cache line holding its first two entries
// and a word saying how many it holds and where its overflow block is. At one
// entry per bucket on average about nine lookups in ten end in the bucket's
// own line: one cache miss, which a batched lookup prefetches. The rest go on
// to the overflow block, whose entries are packed at its start and compared
// in turn.
//
// Size. The overflow block of a bucket holding n > 2 entries has room for the
// power of two at or above n - 2; it doubles (a new block, the entries
// copied) when an insertion finds it full and, once deletions leave at least
// half of it unused, gives back what the rest does not need. A deletion moves
// the bucket's last entry into the hole, so entries stay packed and the
// first two stay in the line.
//
// Memory. The budget covers the bucket array, the bitmap and every block
// carved; blocks are carved by a bump pointer, and memory_used is that
// pointer. Freed blocks merge with their free buddies and go on a free list
// per order; an allocation takes the smallest free block that holds it,
// splitting it, before it carves new memory. An add that cannot get its block
// fails with -1 and leaves the table as it was.
//
// Concurrency. Lookups read a bucket's sequence number, the bucket (and its
// overflow block), then the number again, and look again when it was odd or
// moved. The writer makes it odd, stores, and makes it even again; it fills
// a new block before publishing it and frees an old one only after. A reader
// that was still in a freed (and perhaps reused) block finds the sequence
// moved; the memory stays mapped until the table is freed. Every store the
// writer makes to memory readers may see is an atomic store with release
// order (plain moves on x86) and every load of it by a reader an atomic load.
#include "host/infra/bihash_16_8.h"

#include <sys/mman.h>

#include <cstring>

namespace {

using kv_t = clib_bihash_kv_16_8_t;
using bucket_t = clib_bihash_bucket_16_8_t;

constexpr u32 kInline = CLIB_BIHASH_BUCKET_INLINE_16_8;
constexpr u32 kMaxOrder = 14;  // 16384 overflow slots: entries fit the 16-bit count
constexpr u32 kNone = ~0u;

// Release order keeps each store after the one that made the bucket's
// sequence number odd (and the reader's acquire loads before its re-read).
always_inline void store_u64(u64 *p, u64 v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

always_inline void store_kv(kv_t *d, const kv_t &s) {
  store_u64(&d->key[0], s.key[0]);
  store_u64(&d->key[1], s.key[1]);
  store_u64(&d->value, s.value);
}

always_inline bool kv_key_is(const kv_t *v, u64 k0, u64 k1) {
  return ((v->key[0] ^ k0) | (v->key[1] ^ k1)) == 0;
}

// The bucket's state word.
always_inline u32 state_n(u64 state) {
  return (u32)state & 0xffff;
}
always_inline u32 state_order(u64 state) {
  return (u32)(state >> 16) & 0xff;
}
always_inline u32 state_offset(u64 state) {
  return (u32)(state >> 32);
}
always_inline u64 make_state(u32 n, u32 order, u32 offset) {
  return (u64)n | (u64)order << 16 | (u64)offset << 32;
}

u32 ceil_log2(u32 n) {
  return n <= 1 ? 0 : 32 - (u32)__builtin_clz(n - 1);
}

// The writer's side of a bucket's sequence number.
always_inline void bucket_begin(bucket_t *b) {
  __atomic_store_n(&b->seq, b->seq + 1, __ATOMIC_RELAXED);
}
always_inline void bucket_end(bucket_t *b) {
  __atomic_store_n(&b->seq, b->seq + 1, __ATOMIC_RELEASE);
}

}  // namespace

struct clib_bihash_16_8_impl {
  u8 *base = nullptr;
  uword budget = 0;      // bytes of the mapping
  uword head_bytes = 0;  // bucket array and bitmap
  bucket_t *buckets = nullptr;
  u32 nbuckets = 0;
  kv_t *slots = nullptr;
  u64 *free_heads = nullptr;  // bit per slot: a free block starts there
  u32 n_slots = 0;            // slots the budget holds
  u32 bump = 0;               // slots carved so far
  u64 free_slots = 0;         // slots on the free lists
  u64 n_entries = 0;
  u64 n_add_failures = 0;
  u32 free_lists[kMaxOrder + 1];

  clib_bihash_16_8_impl() {
    for (u32 &f : free_lists) f = kNone;
  }

  uword used_bytes() const { return head_bytes + (uword)bump * sizeof(kv_t); }

  // A free block keeps its list links and order in its first slot (a reader
  // that lost a race may still read it, hence the atomic stores).
  u32 next_free(u32 off) const { return (u32)slots[off].key[0]; }
  u32 prev_free(u32 off) const { return (u32)(slots[off].key[0] >> 32); }
  u32 free_order(u32 off) const { return (u32)slots[off].key[1]; }
  void set_links(u32 off, u32 next, u32 prev) {
    store_u64(&slots[off].key[0], (u64)next | (u64)prev << 32);
  }
  bool is_free_head(u32 off) const { return free_heads[off / 64] >> (off % 64) & 1; }
  void set_free_head(u32 off, bool on) {
    if (on)
      free_heads[off / 64] |= 1ULL << (off % 64);
    else
      free_heads[off / 64] &= ~(1ULL << (off % 64));
  }

  void push_free(u32 off, u32 order);
  void unlink_free(u32 off, u32 order);
  u32 alloc_block(u32 order);
  void free_block(u32 off, u32 order);
};

void clib_bihash_16_8_impl::push_free(u32 off, u32 order) {
  u32 head = free_lists[order];
  set_links(off, head, kNone);
  store_u64(&slots[off].key[1], order);
  if (head != kNone) set_links(head, next_free(head), off);
  free_lists[order] = off;
  set_free_head(off, true);
  free_slots += 1u << order;
}

void clib_bihash_16_8_impl::unlink_free(u32 off, u32 order) {
  u32 next = next_free(off), prev = prev_free(off);
  if (prev != kNone)
    set_links(prev, next, prev_free(prev));
  else
    free_lists[order] = next;
  if (next != kNone) set_links(next, next_free(next), prev);
  set_free_head(off, false);
  free_slots -= 1u << order;
}

// Returns the block's first slot, or kNone when the budget has no room.
u32 clib_bihash_16_8_impl::alloc_block(u32 order) {
  u32 size = 1u << order;
  u32 o = order;
  while (o <= kMaxOrder && free_lists[o] == kNone) o++;
  if (o <= kMaxOrder) {
    u32 off = free_lists[o];
    unlink_free(off, o);
    while (o > order) {  // keep the first half, shelve the second
      o--;
      push_free(off + (1u << o), o);
    }
    return off;
  }
  u64 at = ((u64)bump + size - 1) & ~(u64)(size - 1);
  if (at + size > n_slots) return kNone;
  // The slots skipped to align the block become free blocks of their own.
  for (u32 b = bump; b < at;) {
    u32 bo = (u32)__builtin_ctz(b | (1u << kMaxOrder));
    while (b + (1u << bo) > at) bo--;
    free_block(b, bo);
    b += 1u << bo;
  }
  bump = (u32)at + size;
  return (u32)at;
}

void clib_bihash_16_8_impl::free_block(u32 off, u32 order) {
  while (order < kMaxOrder) {
    u32 buddy = off ^ (1u << order);
    if (buddy >= bump || !is_free_head(buddy) || free_order(buddy) != order) break;
    unlink_free(buddy, order);
    off &= ~(1u << order);
    order++;
  }
  push_free(off, order);
}

void clib_bihash_init_16_8(clib_bihash_16_8_t *h, const char *name, u32 nbuckets,
                           uword memory_size) {
  clib_bihash_free_16_8(h);
  h->name = name ? name : "";
  auto *t = new clib_bihash_16_8_impl;
  if (nbuckets < 1) nbuckets = 1;
  if (nbuckets > (1u << 31)) nbuckets = 1u << 31;
  u64 n = max_pow2(nbuckets);

  // A budget smaller than one bucket is raised to it; otherwise the bucket
  // array takes at most fifteen sixteenths of it, the rest (at least) being
  // room for overflow blocks. Slot numbers are 32-bit.
  uword budget = memory_size < sizeof(bucket_t) ? sizeof(bucket_t) : memory_size;
  while (n > 1 && n * sizeof(bucket_t) > budget - budget / 16) n >>= 1;
  uword bucket_bytes = n * sizeof(bucket_t);
  uword max_budget = bucket_bytes + ((uword)1 << 32) * (sizeof(kv_t) + 1);
  if (budget > max_budget) budget = max_budget;
  budget &= ~(uword)63;
  t->nbuckets = (u32)n;

  // Split what is left between slots and their bitmap (one bit each); the
  // slot area starts on a cache line.
  uword rest = budget - bucket_bytes;
  uword n_slots = rest * 8 / (sizeof(kv_t) * 8 + 1);
  uword bitmap_bytes = 0;
  for (;; n_slots--) {
    bitmap_bytes = ((n_slots + 63) / 64 * 8 + 63) & ~(uword)63;
    if (n_slots == 0 || bitmap_bytes + n_slots * sizeof(kv_t) <= rest) break;
  }
  if (n_slots > 0xffffffffULL - (1u << kMaxOrder)) n_slots = 0xffffffffULL - (1u << kMaxOrder);

  void *m = mmap(nullptr, budget, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    delete t;
    return;  // stays uninitialised: adds return -2, searches miss
  }
  t->base = (u8 *)m;
  t->budget = budget;
  t->buckets = (bucket_t *)m;  // zero pages: every bucket empty, no block free
  t->free_heads = (u64 *)(t->base + bucket_bytes);
  t->head_bytes = bucket_bytes + bitmap_bytes;
  t->slots = (kv_t *)(t->base + bucket_bytes + bitmap_bytes);
  t->n_slots = (u32)n_slots;
  // Buckets of a large table are touched at random: huge pages spare a TLB
  // miss per lookup. Advice only; the kernel may decline.
  if (budget >= CLIB_BIHASH_HUGE_PAGE_MIN_BYTES) madvise(m, budget, MADV_HUGEPAGE);
  h->impl = t;
  h->buckets = t->buckets;
  h->slots = t->slots;
  h->bucket_mask = t->nbuckets - 1;
  h->log2_nbuckets = (u32)__builtin_ctz(t->nbuckets);
}

void clib_bihash_prefault_16_8(const clib_bihash_16_8_t *h) {
  if (!h->impl) return;
#ifdef MADV_POPULATE_WRITE
  madvise(h->impl->base, h->impl->budget, MADV_POPULATE_WRITE);
#endif
}

void clib_bihash_free_16_8(clib_bihash_16_8_t *h) {
  if (!h->impl) return;
  munmap(h->impl->base, h->impl->budget);
  delete h->impl;
  h->impl = nullptr;
  h->buckets = &clib_bihash_16_8_no_bucket;
  h->slots = nullptr;
  h->bucket_mask = 0;
  h->log2_nbuckets = 0;
}

namespace {

// Entry i of bucket b (packed: the line's two, then the overflow block's).
always_inline kv_t *entry(clib_bihash_16_8_impl *t, bucket_t *b, u32 i) {
  return i < kInline ? &b->kv[i] : &t->slots[state_offset(b->state) + i - kInline];
}

// Index of key (k0, k1) in b, or kNone.
u32 find_entry(clib_bihash_16_8_impl *t, bucket_t *b, u64 k0, u64 k1) {
  u32 n = state_n(b->state);
  for (u32 i = 0; i < n; i++)
    if (kv_key_is(entry(t, b, i), k0, k1)) return i;
  return kNone;
}

int add_kv(clib_bihash_16_8_impl *t, const kv_t *kv) {
  bucket_t *b = &t->buckets[clib_bihash_hash_16_8(kv) & (t->nbuckets - 1)];
  u32 i = find_entry(t, b, kv->key[0], kv->key[1]);
  if (i != kNone) {
    bucket_begin(b);
    store_u64(&entry(t, b, i)->value, kv->value);
    bucket_end(b);
    return 0;
  }
  u64 state = b->state;
  u32 n = state_n(state);
  if (n < kInline) {
    bucket_begin(b);
    store_kv(&b->kv[n], *kv);
    store_u64(&b->state, make_state(n + 1, 0, 0));
    bucket_end(b);
    t->n_entries++;
    return 0;
  }
  u32 n_over = n - kInline;  // already in the block
  if (n_over > 0 && n_over < (1u << state_order(state))) {
    bucket_begin(b);
    store_kv(&t->slots[state_offset(state) + n_over], *kv);
    store_u64(&b->state, state + 1);
    bucket_end(b);
    t->n_entries++;
    return 0;
  }
  // No block yet, or a full one: a block twice the size, filled, then published.
  u32 order = n_over ? state_order(state) + 1 : 0;
  u32 off = order <= kMaxOrder ? t->alloc_block(order) : kNone;
  if (off == kNone) {
    t->n_add_failures++;
    return -1;
  }
  for (u32 j = 0; j < n_over; j++) store_kv(&t->slots[off + j], t->slots[state_offset(state) + j]);
  store_kv(&t->slots[off + n_over], *kv);
  bucket_begin(b);
  store_u64(&b->state, make_state(n + 1, order, off));
  bucket_end(b);
  if (n_over) t->free_block(state_offset(state), state_order(state));
  t->n_entries++;
  return 0;
}

int del_kv(clib_bihash_16_8_impl *t, const kv_t *kv) {
  bucket_t *b = &t->buckets[clib_bihash_hash_16_8(kv) & (t->nbuckets - 1)];
  u32 i = find_entry(t, b, kv->key[0], kv->key[1]);
  if (i == kNone) return -1;
  u64 state = b->state;
  u32 n = state_n(state) - 1, order = state_order(state), off = state_offset(state);
  // The last entry fills the hole; the block goes once the line holds them
  // all, and gives back its second half (and more) once it is half unused.
  u64 new_state;
  u32 keep_order = order;
  if (n <= kInline) {
    new_state = make_state(n, 0, 0);
  } else {
    u32 n_over = n - kInline;
    if (n_over <= (1u << order) / 2) keep_order = ceil_log2(n_over);
    new_state = make_state(n, keep_order, off);
  }
  bucket_begin(b);
  if (i != n) store_kv(entry(t, b, i), *entry(t, b, n));
  store_u64(&b->state, new_state);
  bucket_end(b);
  if (state_n(state) > kInline) {
    if (n <= kInline)
      t->free_block(off, order);
    else
      for (u32 o = keep_order; o < order; o++) t->free_block(off + (1u << o), o);
  }
  t->n_entries--;
  return 0;
}

}  // namespace

int clib_bihash_search_again_16_8(const clib_bihash_16_8_t *h, const bucket_t *b, u64 k0, u64 k1,
                                  kv_t *return_v) {
  for (;;) {
    __builtin_ia32_pause();
    int rv = clib_bihash_search_once_16_8(h, b, k0, k1, return_v, false);
    if (rv <= 0) return rv;
  }
}

int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, kv_t *add_v, int is_add) {
  clib_bihash_16_8_impl *t = h->impl;
  if (!t) return -2;
  if (!is_add) return del_kv(t, add_v);
  if ((add_v->key[0] & add_v->value) == ~0ULL) return -1;
  return add_kv(t, add_v);
}

void clib_bihash_foreach_key_value_pair_16_8(const clib_bihash_16_8_t *h,
                                             void (*f)(const kv_t *, void *), void *arg) {
  clib_bihash_16_8_impl *t = h->impl;
  if (!t) return;
  for (u32 i = 0; i < t->nbuckets; i++) {
    bucket_t *b = &t->buckets[i];
    u32 n = state_n(b->state);
    for (u32 j = 0; j < n; j++) f(entry(t, b, j), arg);
  }
}

void clib_bihash_16_8_get_stats(const clib_bihash_16_8_t *h, clib_bihash_16_8_stats_t *stats) {
  *stats = clib_bihash_16_8_stats_t{};
  const clib_bihash_16_8_impl *t = h->impl;
  if (!t) return;
  stats->nbuckets = t->nbuckets;
  stats->memory_size = t->budget;
  stats->memory_used = t->used_bytes();
  stats->memory_free = (uword)t->free_slots * sizeof(kv_t);
  stats->n_entries = t->n_entries;
  stats->n_add_failures = t->n_add_failures;
}

std::string format_bihash_16_8(std::string s, va_list *va) {
  const clib_bihash_16_8_t *h = va_arg(*va, const clib_bihash_16_8_t *);
  int verbose = va_arg(*va, int);
  if (!h) return s;
  const clib_bihash_16_8_impl *t = h->impl;
  s = format(std::move(s), "Hash table %v", &h->name);
  if (!t) {
    s += " (not initialised)";
    return s;
  }

  u64 active = 0, overflowed = 0, in_overflow = 0;
  u64 by_order[kMaxOrder + 1] = {};
  for (u32 i = 0; i < t->nbuckets; i++) {
    u64 state = t->buckets[i].state;
    u32 n = state_n(state);
    if (!n) continue;
    active++;
    if (n <= kInline) continue;
    overflowed++;
    in_overflow += n - kInline;
    by_order[state_order(state)]++;
  }
  u64 free_blocks[kMaxOrder + 1] = {};
  for (u32 o = 0; o <= kMaxOrder; o++)
    for (u32 off = t->free_lists[o]; off != kNone; off = t->next_free(off)) free_blocks[o]++;

  s = format(std::move(s),
             "\n    %llu active elements, %llu active buckets of %u, %llu overflowed"
             " (%llu elements)\n",
             (unsigned long long)t->n_entries, (unsigned long long)active, t->nbuckets,
             (unsigned long long)overflowed, (unsigned long long)in_overflow);
  s = format(
      std::move(s), "    memory used %llu of %llu bytes (%llu in free lists), %llu add failures",
      (unsigned long long)t->used_bytes(), (unsigned long long)t->budget,
      (unsigned long long)(t->free_slots * sizeof(kv_t)), (unsigned long long)t->n_add_failures);
  if (verbose) {
    for (u32 o = 0; o <= kMaxOrder; o++) {
      if (!by_order[o] && !free_blocks[o]) continue;
      s = format(std::move(s), "\n    %u-slot overflow blocks: %llu in use, %llu free", 1u << o,
                 (unsigned long long)by_order[o], (unsigned long long)free_blocks[o]);
    }
  }
  return s;
}
