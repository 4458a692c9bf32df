// Bounded-index extensible hash with 16-byte keys and 8-byte values.
//
// Sized once: a power-of-two bucket array and a fixed memory budget from
// which each bucket gets a block just large enough for its entries (24 bytes
// for a key alone in its bucket). An insertion that needs more memory than the
// budget has left fails (returns -1) and changes nothing. Lookups take no lock
// and never write; writers (add/delete) must not run concurrently with
// readers on other threads; the host runs them only with the workers stopped
// at the barrier.
#pragma once

#include <string>

#include "host/infra/format.h"
#include "host/infra/types.h"

struct clib_bihash_kv_16_8_t {
  u64 key[2];
  u64 value;
};
static_assert(sizeof(clib_bihash_kv_16_8_t) == 24);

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

// A table larger than this asks the kernel for transparent huge pages.
#define CLIB_BIHASH_HUGE_PAGE_MIN_BYTES (4u << 20)

void clib_bihash_init_16_8(clib_bihash_16_8_t *h, const char *name, u32 nbuckets,
                           uword memory_size);
void clib_bihash_free_16_8(clib_bihash_16_8_t *h);
// is_add 1: insert or overwrite the value of an existing key; 0: delete.
// Returns 0 on success, -1 when the key is missing (delete) or memory is
// exhausted (add), -2 when the table was never initialised.
int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, clib_bihash_kv_16_8_t *add_v, int is_add);

// Each word is multiplied by an odd constant into 128 bits and folded (high
// half xor low half); the two products are independent and overlap in the
// pipeline. Keys that differ only in their middle bytes (MAC addresses
// counting up in bytes 4 and 5) barely move the low bits of the fold, so its
// upper half is folded onto them as well; the low (bucket) and next (page)
// bits then spread such keys as evenly as random ones.
always_inline u64 clib_bihash_fold_mul_16_8(u64 a, u64 b) {
  unsigned __int128 p = (unsigned __int128)a * b;
  return (u64)p ^ (u64)(p >> 64);
}

always_inline u64 clib_bihash_hash_key_16_8(u64 k0, u64 k1) {
  u64 h = clib_bihash_fold_mul_16_8(k0 ^ 0x243f6a8885a308d3ULL, 0x9e3779b97f4a7c15ULL) ^
          clib_bihash_fold_mul_16_8(k1 ^ 0x13198a2e03707344ULL, 0xc2b2ae3d27d4eb4fULL);
  return h ^ (h >> 32);
}

always_inline u64 clib_bihash_hash_16_8(const clib_bihash_kv_16_8_t *v) {
  return clib_bihash_hash_key_16_8(v->key[0], v->key[1]);
}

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
    if (((v->key[0] ^ k0) | (v->key[1] ^ k1)) == 0 &&
        PREDICT_TRUE((v->key[0] & v->value) != ~0ULL))
      break;
    if (++i == n) return -1;
  }
  *return_v = *v;
  return 0;
}

always_inline int clib_bihash_search_16_8(const clib_bihash_16_8_t *h,
                                          const clib_bihash_kv_16_8_t *search_v,
                                          clib_bihash_kv_16_8_t *return_v) {
  return clib_bihash_search_with_hash_16_8(h, clib_bihash_hash_16_8(search_v), search_v,
                                           return_v);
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
