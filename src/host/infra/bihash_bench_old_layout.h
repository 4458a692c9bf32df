// The table's previous layout (8-byte buckets pointing at blocks of slots:
// two dependent misses per lookup at a size the caches do not hold), kept
// only so the benchmark can measure the current layout beside it in the same
// run. Not built into the library.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/infra/bihash_16_8.h"

namespace old_layout {

// Bounded-index extensible hash with 16-byte keys and 8-byte values.
//
// Sized once: a power-of-two bucket array and a fixed memory budget from
// which each bucket gets a block just large enough for its entries (24 bytes
// for a key alone in its bucket). An insertion that needs more memory than the
// budget has left fails (returns -1) and changes nothing. Lookups take no lock
// and never write; writers (add/delete) must not run concurrently with
// readers on other threads; the host runs them only with the workers stopped
// at the barrier.

using ::clib_bihash_kv_16_8_t;

struct clib_bihash_16_8_impl;  // private: the writers' state

// A bucket: its block's first slot, the log2 of its pages (hash bits above
// the bucket index choose one), the log2 of the slots a lookup compares, and
// its live entries (0: empty).
struct clib_bihash_bucket_16_8_t {
  u32 offset;
  u8 log2_pages;
  u8 log2_page_slots;
  u16 refcnt;
};
static_assert(sizeof(clib_bihash_bucket_16_8_t) == 8);

// Stands for the bucket array of a table that was never initialised (or
// failed to map): every lookup misses without a test of its own.
inline constexpr clib_bihash_bucket_16_8_t clib_bihash_16_8_no_bucket{};

struct clib_bihash_16_8_t {
  // What a lookup reads; fixed from init to free (one mapping that never moves).
  const clib_bihash_bucket_16_8_t *buckets = &clib_bihash_16_8_no_bucket;
  const clib_bihash_kv_16_8_t *slots = nullptr;
  u32 bucket_mask = 0;
  u32 log2_nbuckets = 0;
  clib_bihash_16_8_impl *impl = nullptr;
  std::string name;
};

void clib_bihash_init_16_8(clib_bihash_16_8_t *h, const char *name, u32 nbuckets,
                           uword memory_size);
void clib_bihash_free_16_8(clib_bihash_16_8_t *h);
// is_add 1: insert or overwrite the value of an existing key; 0: delete.
// Returns 0 on success, -1 when the key is missing (delete) or memory is
// exhausted (add), -2 when the table was never initialised.
int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, clib_bihash_kv_16_8_t *add_v, int is_add);

// The hash is the current one (::clib_bihash_hash_16_8), unchanged.

// The first slot a lookup of `hash` compares in bucket b (which holds entries).
always_inline const clib_bihash_kv_16_8_t *clib_bihash_page_16_8(const clib_bihash_16_8_t *h,
                                                                 clib_bihash_bucket_16_8_t b,
                                                                 u64 hash) {
  u32 page = (u32)(hash >> h->log2_nbuckets) & ((1u << b.log2_pages) - 1);
  return &h->slots[b.offset + (page << b.log2_page_slots)];
}

// Batched lookups: hash the whole vector first, prefetch each key's bucket,
// then its data line, then search with the hash already computed.
always_inline void clib_bihash_prefetch_bucket_16_8(const clib_bihash_16_8_t *h, u64 hash) {
  __builtin_prefetch(&h->buckets[hash & h->bucket_mask], 0, 3);
}

always_inline void clib_bihash_prefetch_data_16_8(const clib_bihash_16_8_t *h, u64 hash) {
  clib_bihash_bucket_16_8_t b = h->buckets[hash & h->bucket_mask];
  if (!b.refcnt) return;
  __builtin_prefetch(clib_bihash_page_16_8(h, b, hash), 0, 3);
}

// Returns 0 and fills *return_v on a hit, -1 on a miss (or an uninitialised table).
always_inline int clib_bihash_search_with_hash_16_8(const clib_bihash_16_8_t *h, u64 hash,
                                                    const clib_bihash_kv_16_8_t *search_v,
                                                    clib_bihash_kv_16_8_t *return_v) {
  u64 k0 = search_v->key[0], k1 = search_v->key[1];
  clib_bihash_bucket_16_8_t b = h->buckets[hash & h->bucket_mask];
  if (!b.refcnt) return -1;
  const clib_bihash_kv_16_8_t *v = clib_bihash_page_16_8(h, b, hash);
  u32 n = 1u << b.log2_page_slots;
  // Most buckets hold one or two keys, so a hit is usually in the first slot.
  // A free slot is all ones (key[0] and value): the all-ones key may sit behind one.
  for (u32 i = 0;; v++) {
    if (((v->key[0] ^ k0) | (v->key[1] ^ k1)) == 0 && PREDICT_TRUE((v->key[0] & v->value) != ~0ULL))
      break;
    if (++i == n) return -1;
  }
  *return_v = *v;
  return 0;
}

always_inline int clib_bihash_search_16_8(const clib_bihash_16_8_t *h,
                                          const clib_bihash_kv_16_8_t *search_v,
                                          clib_bihash_kv_16_8_t *return_v) {
  return clib_bihash_search_with_hash_16_8(h, clib_bihash_hash_16_8(search_v), search_v, return_v);
}

// Visits every stored pair: f(const clib_bihash_kv_16_8_t *).
void clib_bihash_foreach_key_value_pair_16_8(const clib_bihash_16_8_t *h,
                                             void (*f)(const clib_bihash_kv_16_8_t *, void *),
                                             void *arg);

struct clib_bihash_16_8_stats_t {
  u32 nbuckets;
  uword memory_size;  // the budget
  uword memory_used;  // carved from the budget so far
  uword memory_free;  // of that, freed blocks waiting for reuse
  u64 n_entries;
  u64 n_add_failures;  // insertions refused for lack of memory
};
void clib_bihash_16_8_get_stats(const clib_bihash_16_8_t *h, clib_bihash_16_8_stats_t *stats);
// (clib_bihash_16_8_t *h, int verbose)
format_function_t format_bihash_16_8;

// Bounded-index extensible hash, 16-byte keys, 8-byte values.
//
// Layout. One anonymous mapping of the whole budget (backed lazily by the
// kernel) holds the bucket array, then a bitmap of free blocks, then the slot
// area: 24-byte key/value slots handed out in blocks of 2^order slots by a
// buddy allocator. A bucket is 8 bytes: its block's first slot, two log2
// sizes and the number of live entries. Up to 4 entries sit in a block of 1,
// 2 or 4 slots that a lookup scans whole; a larger bucket is 2^n pages of 4
// slots, its page chosen by the hash bits above the bucket index. A lookup
// thus reads one bucket word and compares at most 4 slots (96 bytes, never
// more than two cache lines: a block starts at a multiple of its own size),
// unless the bucket is linear (below).
//
// Size. A bucket's block follows from the entries it holds: 1, 2 or 4 slots
// for up to 4 entries; beyond that the first of 1, 2, 4 or 8 times the pages
// the entries would fill in which every page has room. It grows when the
// key's page is full and, once deletions leave at least half of it unused,
// shrinks to what the rest needs.
// Keys that collide even at the largest of those (equal hash bits) make the
// bucket linear: every slot is compared. A key alone in its bucket thus costs
// one slot, 24 bytes, and buckets of 2 or 4 entries no more per entry; 3
// entries cost 32 bytes each.
//
// Memory. The budget covers the bucket array, the bitmap and every block
// carved (a budget smaller than the bucket array is raised to it); blocks are
// carved by a bump pointer, and memory_used is that pointer. Freed blocks
// merge with their free buddies and go on a free list per order; an
// allocation takes the smallest free block that holds it, splitting it,
// before it carves new memory. An add that cannot get its block fails with -1
// and leaves the table as it was. A free slot is all ones, so a pair whose
// key[0] and value are both ~0 cannot be stored (such an add returns -1).

namespace detail {

using kv_t = clib_bihash_kv_16_8_t;

constexpr u32 kLog2PageSlots = 2;  // a page: 4 slots, 96 bytes
constexpr u32 kPageSlots = 1u << kLog2PageSlots;
constexpr u32 kMaxOrder = 14;  // 16384 slots: keeps refcnt within u16
constexpr u32 kSplitTries = 3;
constexpr u32 kNone = ~0u;

// log2_page_slots is 0..2, more in a linear bucket.
using bucket_t = clib_bihash_bucket_16_8_t;
always_inline u32 order_of(bucket_t b) {
  return (u32)b.log2_pages + b.log2_page_slots;
}

struct layout_t {
  u8 log2_pages, log2_page_slots;
  u32 order() const { return (u32)log2_pages + log2_page_slots; }
};

always_inline bool kv_is_free(const kv_t *v) {
  return v->key[0] == ~0ULL && v->value == ~0ULL;
}

always_inline bool kv_key_is(const kv_t *v, u64 k0, u64 k1) {
  return ((v->key[0] ^ k0) | (v->key[1] ^ k1)) == 0;
}

u32 ceil_log2(u32 n) {
  return n <= 1 ? 0 : 32 - (u32)__builtin_clz(n - 1);
}

}  // namespace detail
using namespace detail;

struct clib_bihash_16_8_impl {
  u8 *base = nullptr;
  uword budget = 0;      // bytes of the mapping
  uword head_bytes = 0;  // bucket array and bitmap
  bucket_t *buckets = nullptr;
  u32 nbuckets = 0;
  u32 log2_nbuckets = 0;
  kv_t *slots = nullptr;
  u64 *free_heads = nullptr;  // bit per slot: a free block starts there
  u32 n_slots = 0;            // slots the budget holds
  u32 bump = 0;               // slots carved so far
  u64 free_slots = 0;         // slots on the free lists
  u64 n_entries = 0;
  u64 n_add_failures = 0;
  u32 free_lists[kMaxOrder + 1];
  // Writers' scratch space for rebuilding a bucket (writers never run concurrently).
  std::vector<kv_t> rebuild_kvs;
  std::vector<u32> rebuild_hash;  // hash bits above the bucket index
  std::vector<u8> rebuild_fill;

  clib_bihash_16_8_impl() {
    for (u32 &f : free_lists) f = kNone;
  }

  uword used_bytes() const { return head_bytes + (uword)bump * sizeof(kv_t); }

  // A free block keeps its list links and order in its first slot.
  u32 next_free(u32 off) const { return (u32)slots[off].key[0]; }
  u32 prev_free(u32 off) const { return (u32)(slots[off].key[0] >> 32); }
  u32 free_order(u32 off) const { return (u32)slots[off].key[1]; }
  void set_links(u32 off, u32 next, u32 prev) { slots[off].key[0] = (u64)next | (u64)prev << 32; }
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
  slots[off].key[1] = order;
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

// Returns the block's first slot with every slot free, or kNone when the budget has no room.
u32 clib_bihash_16_8_impl::alloc_block(u32 order) {
  u32 size = 1u << order;
  u32 off = kNone, o = order;
  while (o <= kMaxOrder && free_lists[o] == kNone) o++;
  if (o <= kMaxOrder) {
    off = free_lists[o];
    unlink_free(off, o);
    while (o > order) {  // keep the first half, shelve the second
      o--;
      push_free(off + (1u << o), o);
    }
  } else {
    u64 at = ((u64)bump + size - 1) & ~(u64)(size - 1);
    if (at + size > n_slots) return kNone;
    // The slots skipped to align the block become free blocks of their own.
    for (u32 b = bump; b < at;) {
      u32 o = (u32)__builtin_ctz(b | (1u << kMaxOrder));
      while (b + (1u << o) > at) o--;
      free_block(b, o);
      b += 1u << o;
    }
    off = (u32)at;
    bump = (u32)at + size;
  }
  memset((void *)&slots[off], 0xff, (uword)size * sizeof(kv_t));
  return off;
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

namespace detail {

always_inline u64 hash_kv(const kv_t *v) {
  return clib_bihash_hash_16_8(v);
}

}  // namespace detail
using namespace detail;

void clib_bihash_init_16_8(clib_bihash_16_8_t *h, const char *name, u32 nbuckets,
                           uword memory_size) {
  clib_bihash_free_16_8(h);
  h->name = name ? name : "";
  auto *t = new clib_bihash_16_8_impl;
  if (nbuckets < 1) nbuckets = 1;
  if (nbuckets > (1u << 31)) nbuckets = 1u << 31;
  t->nbuckets = (u32)max_pow2(nbuckets);
  t->log2_nbuckets = (u32)__builtin_ctz(t->nbuckets);

  // The bucket array always fits: a budget smaller than it is raised to it
  // (and no slot can then be carved). Slot numbers are 32-bit.
  uword bucket_bytes = ((uword)t->nbuckets * sizeof(bucket_t) + 63) & ~(uword)63;
  uword budget = memory_size < bucket_bytes ? bucket_bytes : memory_size;
  uword max_budget = bucket_bytes + ((uword)1 << 32) * (sizeof(kv_t) + 1);
  if (budget > max_budget) budget = max_budget;
  budget &= ~(uword)63;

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
  // Buckets and slots of a large table are touched at random: huge pages
  // spare a TLB miss per lookup. Advice only; the kernel may decline.
  if (budget >= CLIB_BIHASH_HUGE_PAGE_MIN_BYTES) madvise(m, budget, MADV_HUGEPAGE);
  h->impl = t;
  h->buckets = t->buckets;
  h->slots = t->slots;
  h->bucket_mask = t->nbuckets - 1;
  h->log2_nbuckets = t->log2_nbuckets;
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

namespace detail {

// Slots of `b` where `hash` may live: its page, or every slot of a small or linear block.
kv_t *candidate_slots(const clib_bihash_16_8_impl *t, bucket_t b, u64 hash, u32 *n) {
  u32 page = (u32)(hash >> t->log2_nbuckets) & ((1u << b.log2_pages) - 1);
  *n = 1u << b.log2_page_slots;
  return &t->slots[b.offset + (page << b.log2_page_slots)];
}

// Copies the live entries of `b` into the scratch space; returns their count.
u32 gather(clib_bihash_16_8_impl *t, bucket_t b, u32 extra) {
  u32 n_slots = 1u << order_of(b);
  t->rebuild_kvs.resize(n_slots + extra);
  kv_t *kvs = t->rebuild_kvs.data();
  const kv_t *v = &t->slots[b.offset];
  u32 n = 0;
  for (u32 i = 0; i < n_slots; i++)
    if (!kv_is_free(&v[i])) kvs[n++] = v[i];
  return n;
}

// Whether the n scratch entries fit in 2^log2_pages pages, one page per hash value.
bool pages_fit(clib_bihash_16_8_impl *t, u32 n, u32 log2_pages) {
  u32 mask = (1u << log2_pages) - 1;
  t->rebuild_fill.assign(mask + 1, 0);
  u8 *fill = t->rebuild_fill.data();
  const u32 *hash = t->rebuild_hash.data();
  for (u32 i = 0; i < n; i++)
    if (++fill[hash[i] & mask] > kPageSlots) return false;
  return true;
}

// The smallest block for the n scratch entries; false when none is allowed.
bool choose_layout(clib_bihash_16_8_impl *t, u32 n, layout_t *lo) {
  u32 min_order = ceil_log2(n);
  if (n <= kPageSlots) {
    *lo = layout_t{0, (u8)min_order};
    return true;
  }
  if (min_order > kMaxOrder) return false;
  t->rebuild_hash.resize(n);
  for (u32 i = 0; i < n; i++)
    t->rebuild_hash[i] = (u32)(hash_kv(&t->rebuild_kvs[i]) >> t->log2_nbuckets);
  u32 last = clib_min(min_order + kSplitTries, kMaxOrder);
  for (u32 order = min_order; order <= last; order++) {
    if (pages_fit(t, n, order - kLog2PageSlots)) {
      *lo = layout_t{(u8)(order - kLog2PageSlots), (u8)kLog2PageSlots};
      return true;
    }
  }
  // Collisions no page split separates: compare every slot.
  *lo = layout_t{0, (u8)min_order};
  return true;
}

// Writes the n scratch entries into the block at `off` laid out as `lo`.
void place(clib_bihash_16_8_impl *t, u32 off, layout_t lo, u32 n) {
  kv_t *blk = &t->slots[off];
  const kv_t *kvs = t->rebuild_kvs.data();
  memset((void *)blk, 0xff, ((uword)1 << lo.order()) * sizeof(kv_t));
  if (!lo.log2_pages) {
    memcpy((void *)blk, kvs, n * sizeof(kv_t));
    return;
  }
  u32 mask = (1u << lo.log2_pages) - 1;
  t->rebuild_fill.assign(mask + 1, 0);
  u8 *fill = t->rebuild_fill.data();
  const u32 *hash = t->rebuild_hash.data();
  for (u32 i = 0; i < n; i++) {
    u32 page = hash[i] & mask;
    blk[page * kPageSlots + fill[page]++] = kvs[i];
  }
}

// Rebuilds `*bp` from the n scratch entries inside its own block, which is
// at least as large as `lo` needs, and frees the part no longer used.
void rebuild_in_place(clib_bihash_16_8_impl *t, bucket_t *bp, layout_t lo, u32 n) {
  u32 off = bp->offset, old_order = order_of(*bp);
  place(t, off, lo, n);
  for (u32 o = lo.order(); o < old_order; o++) t->free_block(off + (1u << o), o);
  *bp = bucket_t{off, lo.log2_pages, lo.log2_page_slots, (u16)n};
}

int add_kv(clib_bihash_16_8_impl *t, const kv_t *kv) {
  u64 hash = hash_kv(kv);
  bucket_t *bp = &t->buckets[hash & (t->nbuckets - 1)];
  bucket_t b = *bp;

  if (!b.refcnt) {
    u32 off = t->alloc_block(0);
    if (off == kNone) goto no_memory;
    t->slots[off] = *kv;
    *bp = bucket_t{off, 0, 0, 1};
    t->n_entries++;
    return 0;
  }

  {
    u32 n;
    kv_t *v = candidate_slots(t, b, hash, &n);
    for (u32 i = 0; i < n; i++) {
      if (kv_key_is(&v[i], kv->key[0], kv->key[1]) && !kv_is_free(&v[i])) {
        v[i].value = kv->value;
        return 0;
      }
    }
    for (u32 i = 0; i < n; i++) {
      if (kv_is_free(&v[i])) {
        v[i] = *kv;
        bp->refcnt++;
        t->n_entries++;
        return 0;
      }
    }
  }

  {
    // The key's page (or the whole small or linear block) is full: rebuild.
    u32 n = gather(t, b, 1);
    t->rebuild_kvs[n++] = *kv;
    layout_t lo;
    if (!choose_layout(t, n, &lo)) goto no_memory;
    if (lo.order() <= order_of(b)) {
      rebuild_in_place(t, bp, lo, n);
    } else {
      u32 off = t->alloc_block(lo.order());
      if (off == kNone) goto no_memory;
      place(t, off, lo, n);
      *bp = bucket_t{off, lo.log2_pages, lo.log2_page_slots, (u16)n};
      t->free_block(b.offset, order_of(b));
    }
    t->n_entries++;
    return 0;
  }

no_memory:
  t->n_add_failures++;
  return -1;
}

int del_kv(clib_bihash_16_8_impl *t, const kv_t *kv) {
  u64 hash = hash_kv(kv);
  bucket_t *bp = &t->buckets[hash & (t->nbuckets - 1)];
  if (!bp->refcnt) return -1;
  u32 n;
  kv_t *v = candidate_slots(t, *bp, hash, &n);
  for (u32 i = 0; i < n; i++) {
    if (!kv_key_is(&v[i], kv->key[0], kv->key[1]) || kv_is_free(&v[i])) continue;
    memset((void *)&v[i], 0xff, sizeof(v[i]));
    t->n_entries--;
    if (--bp->refcnt == 0) {
      t->free_block(bp->offset, order_of(*bp));
      *bp = bucket_t{};
    } else if (bp->refcnt <= (1u << order_of(*bp)) / 2) {
      // Give back what the remaining entries no longer need.
      u32 left = gather(t, *bp, 0);
      layout_t lo;
      if (choose_layout(t, left, &lo) && lo.order() < order_of(*bp))
        rebuild_in_place(t, bp, lo, left);
    }
    return 0;
  }
  return -1;
}

}  // namespace detail
using namespace detail;

int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, kv_t *add_v, int is_add) {
  clib_bihash_16_8_impl *t = h->impl;
  if (!t) return -2;
  if (!is_add) return del_kv(t, add_v);
  if (kv_is_free(add_v)) return -1;
  return add_kv(t, add_v);
}

void clib_bihash_foreach_key_value_pair_16_8(const clib_bihash_16_8_t *h,
                                             void (*f)(const kv_t *, void *), void *arg) {
  const clib_bihash_16_8_impl *t = h->impl;
  if (!t) return;
  for (u32 i = 0; i < t->nbuckets; i++) {
    bucket_t b = t->buckets[i];
    if (!b.refcnt) continue;
    const kv_t *v = &t->slots[b.offset];
    for (u32 j = 0; j < (1u << order_of(b)); j++)
      if (!kv_is_free(&v[j])) f(&v[j], arg);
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

  u64 active = 0, linear = 0;
  u64 by_order[kMaxOrder + 1] = {};
  for (u32 i = 0; i < t->nbuckets; i++) {
    bucket_t b = t->buckets[i];
    if (!b.refcnt) continue;
    active++;
    linear += b.log2_page_slots > kLog2PageSlots;
    by_order[order_of(b)]++;
  }
  u64 free_blocks[kMaxOrder + 1] = {};
  for (u32 o = 0; o <= kMaxOrder; o++)
    for (u32 off = t->free_lists[o]; off != kNone; off = t->next_free(off)) free_blocks[o]++;

  s = format(std::move(s), "\n    %llu active elements, %llu active buckets of %u, %llu linear\n",
             (unsigned long long)t->n_entries, (unsigned long long)active, t->nbuckets,
             (unsigned long long)linear);
  s = format(
      std::move(s), "    memory used %llu of %llu bytes (%llu in free lists), %llu add failures",
      (unsigned long long)t->used_bytes(), (unsigned long long)t->budget,
      (unsigned long long)(t->free_slots * sizeof(kv_t)), (unsigned long long)t->n_add_failures);
  if (verbose) {
    for (u32 o = 0; o <= kMaxOrder; o++) {
      if (!by_order[o] && !free_blocks[o]) continue;
      s = format(std::move(s), "\n    %u slots: %llu buckets, %llu free blocks", 1u << o,
                 (unsigned long long)by_order[o], (unsigned long long)free_blocks[o]);
    }
  }
  return s;
}

}  // namespace old_layout
