// Bounded-index extensible hash, 16-byte keys, 8-byte values.
//
// Layout. One anonymous mapping of the whole budget (backed lazily by the
// kernel) holds the bucket array first, then pages carved by a bump pointer.
// A page is 4 key/value slots (96 bytes, always within two cache lines). A
// bucket is 8 bytes: the offset of its block of 2^log2_pages pages, the page
// count, a linear-search flag and the number of live entries. A key's bucket
// comes from the low hash bits, its page inside the bucket from the next ones,
// so a lookup reads one bucket word and compares at most 4 slots.
//
// Growth. When a key's page is full, the bucket is rebuilt with 2, 4 or 8
// times its pages (one to three more page-index bits): the first size at which
// every entry's page has room. Keys that collide even then (identical hash
// bits) make the bucket linear: every slot is scanned, and a linear bucket
// doubles when it is full.
//
// Memory. The budget covers the bucket array and every page carved (a budget
// smaller than the bucket array is raised to it); memory_used is the bump
// pointer. Freed blocks go on a free list per size and are reused
// before new memory is carved; a larger free block is split when no block of
// the right size is left. An add that cannot get its block fails with -1 and
// leaves the table as it was. A free slot is all ones, so a pair whose key[0]
// and value are both ~0 cannot be stored (such an add returns -1).
#include "host/infra/bihash_16_8.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

constexpr u32 kSlotsPerPage = 4;
struct page_t {
  clib_bihash_kv_16_8_t kv[kSlotsPerPage];
};
static_assert(sizeof(page_t) == 96);

constexpr uword kOffsetUnit = 32;  // page blocks start on 32-byte boundaries
constexpr u32 kMaxLog2Pages = 12;  // 16384 slots: keeps refcnt within u16
constexpr u32 kSplitTries = 3;

struct bucket_t {
  u32 offset;  // in kOffsetUnit from the arena base; 0: empty bucket
  u8 log2_pages;
  u8 linear;
  u16 refcnt;  // live entries
};
static_assert(sizeof(bucket_t) == 8);

always_inline bool kv_is_free(const clib_bihash_kv_16_8_t *v) {
  return v->key[0] == ~0ULL && v->value == ~0ULL;
}

}  // namespace

struct clib_bihash_16_8_impl {
  u8 *base = nullptr;
  uword budget = 0;  // bytes of the mapping, all of which may be carved
  uword used = 0;    // bump pointer: bytes carved so far, bucket array included
  bucket_t *buckets = nullptr;
  u32 nbuckets = 0;
  u32 log2_nbuckets = 0;
  u64 n_entries = 0;
  u64 n_add_failures = 0;
  u32 free_lists[kMaxLog2Pages + 1] = {};  // block offsets, linked through the block
  // Writers' scratch space for rebuilding a bucket (writers never run concurrently).
  std::vector<clib_bihash_kv_16_8_t> rebuild_kvs;
  std::vector<u8> rebuild_fill;

  page_t *block(u32 offset) const { return (page_t *)(base + (uword)offset * kOffsetUnit); }
  u32 &next_free(u32 offset) const { return *(u32 *)block(offset); }

  u32 alloc_block(u32 log2_pages);
  void free_block(u32 offset, u32 log2_pages);
};

// Returns the block's offset with every slot free, or 0 when the budget has no room.
u32 clib_bihash_16_8_impl::alloc_block(u32 log2_pages) {
  uword bytes = sizeof(page_t) << log2_pages;
  u32 off = free_lists[log2_pages];
  if (off) {
    free_lists[log2_pages] = next_free(off);
  } else if (used + bytes <= budget) {
    off = (u32)(used / kOffsetUnit);
    used += bytes;
  } else {
    for (u32 larger = log2_pages + 1; larger <= kMaxLog2Pages && !off; larger++) {
      u32 big = free_lists[larger];
      if (!big) continue;
      free_lists[larger] = next_free(big);
      // Keep the first piece, shelve the others at the requested size.
      u32 n = 1u << (larger - log2_pages);
      for (u32 i = n - 1; i >= 1; i--) free_block(big + (u32)(i * bytes / kOffsetUnit), log2_pages);
      off = big;
    }
    if (!off) return 0;
  }
  memset((void *)block(off), 0xff, bytes);
  return off;
}

void clib_bihash_16_8_impl::free_block(u32 offset, u32 log2_pages) {
  next_free(offset) = free_lists[log2_pages];
  free_lists[log2_pages] = offset;
}

namespace {

// Each word is multiplied by an odd constant into 128 bits and folded (high
// half xor low half), so every input bit reaches the low (bucket) and next
// (page) bits; the two products are independent and overlap in the pipeline.
always_inline u64 fold_mul(u64 a, u64 b) {
  unsigned __int128 p = (unsigned __int128)a * b;
  return (u64)p ^ (u64)(p >> 64);
}

always_inline u64 hash_key(u64 k0, u64 k1) {
  return fold_mul(k0 ^ 0x243f6a8885a308d3ULL, 0x9e3779b97f4a7c15ULL) ^
         fold_mul(k1 ^ 0x13198a2e03707344ULL, 0xc2b2ae3d27d4eb4fULL);
}

always_inline u64 hash_kv(const clib_bihash_kv_16_8_t *v) {
  return hash_key(v->key[0], v->key[1]);
}

}  // namespace

u64 clib_bihash_hash_16_8(const clib_bihash_kv_16_8_t *v) {
  return hash_kv(v);
}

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
  // (and no page can then be carved). Offsets are 32-bit in 32-byte units.
  uword bucket_bytes = ((uword)t->nbuckets * sizeof(bucket_t) + 63) & ~(uword)63;
  uword budget = memory_size < bucket_bytes ? bucket_bytes : memory_size;
  uword max_budget = (uword)0xffffffffULL * kOffsetUnit;
  if (budget > max_budget) budget = max_budget;
  budget &= ~(kOffsetUnit - 1);

  void *m = mmap(nullptr, budget, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    delete t;
    return;  // stays uninitialised: adds return -2, searches miss
  }
  t->base = (u8 *)m;
  t->budget = budget;
  t->buckets = (bucket_t *)m;  // zero pages: every bucket empty
  t->used = bucket_bytes;
  h->impl = t;
}

void clib_bihash_free_16_8(clib_bihash_16_8_t *h) {
  if (!h->impl) return;
  munmap(h->impl->base, h->impl->budget);
  delete h->impl;
  h->impl = nullptr;
}

int clib_bihash_search_16_8(const clib_bihash_16_8_t *h, const clib_bihash_kv_16_8_t *search_v,
                            clib_bihash_kv_16_8_t *return_v) {
  const clib_bihash_16_8_impl *t = h->impl;
  if (PREDICT_FALSE(!t)) return -1;
  u64 k0 = search_v->key[0], k1 = search_v->key[1];
  u64 hash = hash_key(k0, k1);
  bucket_t b = t->buckets[hash & (t->nbuckets - 1)];
  if (!b.offset) return -1;
  const clib_bihash_kv_16_8_t *v = t->block(b.offset)->kv;
  if (PREDICT_TRUE(!b.linear)) {
    v += ((hash >> t->log2_nbuckets) & ((1u << b.log2_pages) - 1)) * kSlotsPerPage;
    // Most buckets hold one or two keys, so a hit is usually in slot 0: test
    // it alone, then the other three without a branch each.
    static_assert(kSlotsPerPage == 4);
    if (((v[0].key[0] ^ k0) | (v[0].key[1] ^ k1)) != 0) {
      u32 match = (u32)(((v[1].key[0] ^ k0) | (v[1].key[1] ^ k1)) == 0) |
                  (u32)(((v[2].key[0] ^ k0) | (v[2].key[1] ^ k1)) == 0) << 1 |
                  (u32)(((v[3].key[0] ^ k0) | (v[3].key[1] ^ k1)) == 0) << 2;
      if (!match) return -1;
      v += 1 + __builtin_ctz(match);
    }
    if (PREDICT_FALSE(kv_is_free(v))) return -1;
    *return_v = *v;
    return 0;
  }
  for (u32 i = 0; i < (kSlotsPerPage << b.log2_pages); i++) {
    if (((v[i].key[0] ^ k0) | (v[i].key[1] ^ k1)) == 0) {
      if (PREDICT_FALSE(kv_is_free(&v[i]))) return -1;
      *return_v = v[i];
      return 0;
    }
  }
  return -1;
}

namespace {

// Slots of `b` where `hash` may live: its page, or all pages when linear.
clib_bihash_kv_16_8_t *candidate_slots(const clib_bihash_16_8_impl *t, bucket_t b, u64 hash,
                                       u32 *n) {
  clib_bihash_kv_16_8_t *v = t->block(b.offset)->kv;
  if (b.linear) {
    *n = kSlotsPerPage << b.log2_pages;
    return v;
  }
  *n = kSlotsPerPage;
  return v + ((hash >> t->log2_nbuckets) & ((1u << b.log2_pages) - 1)) * kSlotsPerPage;
}

// Whether all of `kvs` fit at 2^log2_pages pages, one page per hash value.
bool rehash_fits(clib_bihash_16_8_impl *t, const clib_bihash_kv_16_8_t *kvs, u32 n,
                 u32 log2_pages) {
  u32 mask = (1u << log2_pages) - 1;
  t->rebuild_fill.assign(mask + 1, 0);
  u8 *fill = t->rebuild_fill.data();
  for (u32 i = 0; i < n; i++) {
    u32 page = (u32)(hash_kv(&kvs[i]) >> t->log2_nbuckets) & mask;
    if (++fill[page] > kSlotsPerPage) return false;
  }
  return true;
}

int add_kv(clib_bihash_16_8_impl *t, const clib_bihash_kv_16_8_t *kv) {
  u64 hash = hash_kv(kv);
  bucket_t *bp = &t->buckets[hash & (t->nbuckets - 1)];
  bucket_t b = *bp;

  if (!b.offset) {
    u32 off = t->alloc_block(0);
    if (!off) goto no_memory;
    t->block(off)->kv[0] = *kv;
    *bp = bucket_t{off, 0, 0, 1};
    t->n_entries++;
    return 0;
  }

  {
    u32 n;
    clib_bihash_kv_16_8_t *v = candidate_slots(t, b, hash, &n);
    for (u32 i = 0; i < n; i++) {
      if (v[i].key[0] == kv->key[0] && v[i].key[1] == kv->key[1] && !kv_is_free(&v[i])) {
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
    // The key's page (or the whole linear bucket) is full: rebuild larger.
    u32 old_slots = kSlotsPerPage << b.log2_pages;
    u32 n_kvs = 0;
    t->rebuild_kvs.resize(old_slots + 1);
    clib_bihash_kv_16_8_t *kvs = t->rebuild_kvs.data();
    const clib_bihash_kv_16_8_t *old = t->block(b.offset)->kv;
    for (u32 i = 0; i < old_slots; i++)
      if (!kv_is_free(&old[i])) kvs[n_kvs++] = old[i];
    kvs[n_kvs++] = *kv;

    u32 new_log2 = 0;
    bool linear = b.linear;
    if (!linear) {
      u32 last = clib_min(b.log2_pages + kSplitTries, kMaxLog2Pages);
      for (u32 l = b.log2_pages + 1; l <= last && !new_log2; l++)
        if (rehash_fits(t, kvs, n_kvs, l)) new_log2 = l;
      if (!new_log2) {
        // Collisions no page split separates: scan the bucket linearly, in
        // place when it still has a free slot.
        linear = true;
        if (n_kvs <= old_slots) {
          clib_bihash_kv_16_8_t *v = t->block(b.offset)->kv;
          for (u32 i = 0; i < old_slots; i++) {
            if (kv_is_free(&v[i])) {
              v[i] = *kv;
              break;
            }
          }
          bp->linear = 1;
          bp->refcnt++;
          t->n_entries++;
          return 0;
        }
      }
    }
    if (linear) {
      new_log2 = b.log2_pages + 1;
      while ((kSlotsPerPage << new_log2) < n_kvs) new_log2++;
    }
    if (new_log2 > kMaxLog2Pages) goto no_memory;

    u32 off = t->alloc_block(new_log2);
    if (!off) goto no_memory;
    page_t *pages = t->block(off);
    if (linear) {
      memcpy((void *)pages->kv, kvs, n_kvs * sizeof(kvs[0]));
    } else {
      u32 mask = (1u << new_log2) - 1;
      for (u32 i = 0; i < n_kvs; i++) {
        u32 pg = (u32)(hash_kv(&kvs[i]) >> t->log2_nbuckets) & mask;
        clib_bihash_kv_16_8_t *slot = pages[pg].kv;
        while (!kv_is_free(slot)) slot++;
        *slot = kvs[i];
      }
    }
    *bp = bucket_t{off, (u8)new_log2, (u8)linear, (u16)n_kvs};
    t->free_block(b.offset, b.log2_pages);
    t->n_entries++;
    return 0;
  }

no_memory:
  t->n_add_failures++;
  return -1;
}

int del_kv(clib_bihash_16_8_impl *t, const clib_bihash_kv_16_8_t *kv) {
  u64 hash = hash_kv(kv);
  bucket_t *bp = &t->buckets[hash & (t->nbuckets - 1)];
  if (!bp->offset) return -1;
  u32 n;
  clib_bihash_kv_16_8_t *v = candidate_slots(t, *bp, hash, &n);
  for (u32 i = 0; i < n; i++) {
    if (v[i].key[0] == kv->key[0] && v[i].key[1] == kv->key[1] && !kv_is_free(&v[i])) {
      memset((void *)&v[i], 0xff, sizeof(v[i]));
      t->n_entries--;
      if (--bp->refcnt == 0) {
        t->free_block(bp->offset, bp->log2_pages);
        *bp = bucket_t{};
      }
      return 0;
    }
  }
  return -1;
}

}  // namespace

int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, clib_bihash_kv_16_8_t *add_v, int is_add) {
  clib_bihash_16_8_impl *t = h->impl;
  if (!t) return -2;
  if (!is_add) return del_kv(t, add_v);
  if (kv_is_free(add_v)) return -1;
  return add_kv(t, add_v);
}

void clib_bihash_foreach_key_value_pair_16_8(const clib_bihash_16_8_t *h,
                                             void (*f)(const clib_bihash_kv_16_8_t *, void *),
                                             void *arg) {
  const clib_bihash_16_8_impl *t = h->impl;
  if (!t) return;
  for (u32 i = 0; i < t->nbuckets; i++) {
    bucket_t b = t->buckets[i];
    if (!b.offset) continue;
    const clib_bihash_kv_16_8_t *v = t->block(b.offset)->kv;
    for (u32 j = 0; j < (kSlotsPerPage << b.log2_pages); j++)
      if (!kv_is_free(&v[j])) f(&v[j], arg);
  }
}

void clib_bihash_16_8_get_stats(const clib_bihash_16_8_t *h, clib_bihash_16_8_stats_t *stats) {
  *stats = clib_bihash_16_8_stats_t{};
  const clib_bihash_16_8_impl *t = h->impl;
  if (!t) return;
  stats->nbuckets = t->nbuckets;
  stats->memory_size = t->budget;
  stats->memory_used = t->used;
  stats->n_entries = t->n_entries;
  stats->n_add_failures = t->n_add_failures;
}

std::string format_bihash_16_8(std::string s, va_list *va) {
  const clib_bihash_16_8_t *h = va_arg(*va, const clib_bihash_16_8_t *);
  int verbose = va_arg(*va, int);
  if (!h) return s;
  const clib_bihash_16_8_impl *t = h->impl;
  s = format(std::move(s), "Hash table %v", &h->name);
  if (!t) return s + " (not initialised)";

  u64 active = 0, linear = 0;
  u64 by_size[kMaxLog2Pages + 1] = {};
  for (u32 i = 0; i < t->nbuckets; i++) {
    bucket_t b = t->buckets[i];
    if (!b.offset) continue;
    active++;
    linear += b.linear;
    by_size[b.log2_pages]++;
  }
  uword free_bytes = 0;
  u64 free_blocks[kMaxLog2Pages + 1] = {};
  for (u32 l = 0; l <= kMaxLog2Pages; l++)
    for (u32 off = t->free_lists[l]; off; off = t->next_free(off)) {
      free_blocks[l]++;
      free_bytes += sizeof(page_t) << l;
    }

  s = format(std::move(s), "\n    %llu active elements, %llu active buckets of %u, %llu linear\n",
             (unsigned long long)t->n_entries, (unsigned long long)active, t->nbuckets,
             (unsigned long long)linear);
  s = format(std::move(s),
             "    memory used %llu of %llu bytes (%llu in free lists), %llu add failures",
             (unsigned long long)t->used, (unsigned long long)t->budget,
             (unsigned long long)free_bytes, (unsigned long long)t->n_add_failures);
  if (verbose) {
    for (u32 l = 0; l <= kMaxLog2Pages; l++) {
      if (!by_size[l] && !free_blocks[l]) continue;
      s = format(std::move(s), "\n    %u pages: %llu buckets, %llu free blocks", 1u << l,
                 (unsigned long long)by_size[l], (unsigned long long)free_blocks[l]);
    }
  }
  return s;
}
