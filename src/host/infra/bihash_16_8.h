// Bounded-index extensible hash with 16-byte keys and 8-byte values.
//
// Sized once: a power-of-two array of buckets of one cache line each, two
// key/value pairs held in the bucket itself, and a fixed memory budget from
// which a bucket holding more gets an overflow block. An insertion that needs
// more memory than the budget has left fails (returns -1) and changes nothing.
// Lookups take no lock and never write, and may run on any thread while one
// writer (add/delete) runs: each bucket carries a sequence number the writer
// makes odd while it changes the bucket, and a lookup that saw it move (or
// odd) looks again. Writers must be serialised among themselves; the host
// runs them on the main thread.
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

// A bucket is one cache line. `seq` is even while the bucket is settled and
// odd while the writer changes it. `state` packs the number of entries (bits
// 0-15), the log2 of the overflow block's slots (bits 16-23) and the block's
// first slot (bits 32-63). Entries are packed: the first two in `kv`, the
// rest at the start of the overflow block, which exists only for more than two.
struct alignas(64) clib_bihash_bucket_16_8_t {
  u32 seq;
  u32 reserved;
  u64 state;
  clib_bihash_kv_16_8_t kv[2];
};
static_assert(sizeof(clib_bihash_bucket_16_8_t) == 64);

#define CLIB_BIHASH_BUCKET_INLINE_16_8 2

// Stands for the bucket array of a table that was never initialised (or
// failed to map): every lookup misses without a test of its own.
inline constexpr clib_bihash_bucket_16_8_t clib_bihash_16_8_no_bucket{};

struct clib_bihash_16_8_t {
  // What a lookup reads; fixed from init to free (one mapping that never moves).
  const clib_bihash_bucket_16_8_t *buckets = &clib_bihash_16_8_no_bucket;
  const clib_bihash_kv_16_8_t *slots = nullptr;  // where overflow blocks are carved
  u32 bucket_mask = 0;
  u32 log2_nbuckets = 0;
  clib_bihash_16_8_impl *impl = nullptr;
  std::string name;
};

// A table larger than this asks the kernel for transparent huge pages.
#define CLIB_BIHASH_HUGE_PAGE_MIN_BYTES (4u << 20)

// nbuckets is rounded up to a power of two; a budget that cannot hold that
// many buckets with a sixteenth to spare for overflow gets fewer (halved
// until it can); a budget smaller than one bucket is raised to it.
void clib_bihash_init_16_8(clib_bihash_16_8_t *h, const char *name, u32 nbuckets,
                           uword memory_size);
void clib_bihash_free_16_8(clib_bihash_16_8_t *h);
// Has the kernel commit every page of the table's mapping now, so that the
// first insertions do not take page faults. Changes no content: lookups and
// the writer may run meanwhile.
void clib_bihash_prefault_16_8(const clib_bihash_16_8_t *h);
// is_add 1: insert or overwrite the value of an existing key; 0: delete.
// Returns 0 on success, -1 when the key is missing (delete) or memory is
// exhausted (add), -2 when the table was never initialised. A pair whose
// key[0] and value are both all ones cannot be stored (add returns -1).
int clib_bihash_add_del_16_8(clib_bihash_16_8_t *h, clib_bihash_kv_16_8_t *add_v, int is_add);

// Each word is multiplied by an odd constant into 128 bits and folded (high
// half xor low half); the two products are independent and overlap in the
// pipeline. Keys that differ only in their middle bytes (MAC addresses
// counting up in bytes 4 and 5) barely move the low bits of the fold, so its
// upper half is folded onto them as well; the low (bucket) bits then spread
// such keys as evenly as random ones.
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

// Words the writer may be storing to are read as (relaxed) atomics: plain
// loads on x86.
always_inline u64 clib_bihash_load_16_8(const u64 *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Keeps a lookup's loads of the bucket before its second read of the
// sequence number. x86 does not reorder loads with loads, so only the
// compiler must be held back there (and GCC's thread sanitizer takes no
// thread fence).
always_inline void clib_bihash_read_barrier_16_8(void) {
#if defined(__x86_64__) || defined(__i386__)
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

always_inline const clib_bihash_bucket_16_8_t *clib_bihash_bucket_at_16_8(
    const clib_bihash_16_8_t *h, u64 hash) {
  return &h->buckets[hash & h->bucket_mask];
}

// Batched lookups: hash the whole vector first, prefetch each key's bucket,
// then (once it has arrived) its overflow block if it has one, then search
// with the hash already computed.
always_inline void clib_bihash_prefetch_bucket_16_8(const clib_bihash_16_8_t *h, u64 hash) {
  __builtin_prefetch(clib_bihash_bucket_at_16_8(h, hash), 0, 3);
}

// Without a branch on the bucket, which may not have arrived yet: a bucket
// without a block has offset 0, so it prefetches the (hot) first slot line.
always_inline void clib_bihash_prefetch_overflow_16_8(const clib_bihash_16_8_t *h,
                                                      const clib_bihash_bucket_16_8_t *b) {
  const u8 *o = (const u8 *)(h->slots + (clib_bihash_load_16_8(&b->state) >> 32));
  __builtin_prefetch(o, 0, 3);
  __builtin_prefetch(o + 2 * sizeof(clib_bihash_kv_16_8_t) - 1, 0, 3);
}

always_inline void clib_bihash_prefetch_data_16_8(const clib_bihash_16_8_t *h, u64 hash) {
  clib_bihash_prefetch_overflow_16_8(h, clib_bihash_bucket_at_16_8(h, hash));
}

// One look at bucket b for key (k0, k1): 0 and *return_v filled on a hit,
// -1 on a miss, 1 when the writer changed the bucket meanwhile (nothing filled).
// select: choose between the line's two pairs without a branch. Where many
// buckets were prefetched at once (a batch), a mispredicted branch on a line
// still on its way stalls every lookup behind it; a lookup on its own does
// better with the branch, which lets the processor run on to the next one.
// Keys are unique, so at most one pair matches.
always_inline int clib_bihash_search_once_16_8(const clib_bihash_16_8_t *h,
                                               const clib_bihash_bucket_16_8_t *b, u64 k0, u64 k1,
                                               clib_bihash_kv_16_8_t *return_v, bool select) {
  u32 seq = __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE);
  u64 state = clib_bihash_load_16_8(&b->state);
  u32 n = (u32)state & 0xffff;
  const clib_bihash_kv_16_8_t *v = b->kv;
  u64 d0 = (clib_bihash_load_16_8(&v[0].key[0]) ^ k0) | (clib_bihash_load_16_8(&v[0].key[1]) ^ k1);
  u64 d1 = (clib_bihash_load_16_8(&v[1].key[0]) ^ k0) | (clib_bihash_load_16_8(&v[1].key[1]) ^ k1);
  u64 value = 0;
  int rv = -1;
  if (select) {
    u64 h0 = (u64)(d0 == 0) & (u64)(n > 0), h1 = (u64)(d1 == 0) & (u64)(n > 1);
    value = (clib_bihash_load_16_8(&v[0].value) & (0 - h0)) |
            (clib_bihash_load_16_8(&v[1].value) & (0 - h1));
    rv = (int)(h0 | h1) - 1;
  } else if (d0 == 0 && n > 0) {
    value = clib_bihash_load_16_8(&v[0].value);
    rv = 0;
  } else if (d1 == 0 && n > 1) {
    value = clib_bihash_load_16_8(&v[1].value);
    rv = 0;
  }
  if (PREDICT_FALSE(rv != 0 && n > CLIB_BIHASH_BUCKET_INLINE_16_8)) {
    const clib_bihash_kv_16_8_t *o = h->slots + (state >> 32);
    const clib_bihash_kv_16_8_t *end = o + (n - CLIB_BIHASH_BUCKET_INLINE_16_8);
    do {
      if (((clib_bihash_load_16_8(&o->key[0]) ^ k0) | (clib_bihash_load_16_8(&o->key[1]) ^ k1)) ==
          0) {
        value = clib_bihash_load_16_8(&o->value);
        rv = 0;
        break;
      }
    } while (++o != end);
  }
  clib_bihash_read_barrier_16_8();
  if (PREDICT_FALSE(__atomic_load_n(&b->seq, __ATOMIC_RELAXED) != seq || (seq & 1))) return 1;
  if (rv == 0) *return_v = clib_bihash_kv_16_8_t{{k0, k1}, value};
  return rv;
}

// Looks again until the bucket held still (out of line: rare).
int clib_bihash_search_again_16_8(const clib_bihash_16_8_t *h, const clib_bihash_bucket_16_8_t *b,
                                  u64 k0, u64 k1, clib_bihash_kv_16_8_t *return_v);

// Searches bucket b (prefetched before, as part of a batch) for key (k0, k1).
// Returns 0 and fills *return_v on a hit, -1 on a miss.
always_inline int clib_bihash_search_bucket_16_8(const clib_bihash_16_8_t *h,
                                                 const clib_bihash_bucket_16_8_t *b, u64 k0, u64 k1,
                                                 clib_bihash_kv_16_8_t *return_v) {
  int rv = clib_bihash_search_once_16_8(h, b, k0, k1, return_v, true);
  if (PREDICT_FALSE(rv > 0)) rv = clib_bihash_search_again_16_8(h, b, k0, k1, return_v);
  return rv;
}

// Returns 0 and fills *return_v on a hit, -1 on a miss (or an uninitialised
// table). For batches: the bucket was prefetched (see above).
always_inline int clib_bihash_search_with_hash_16_8(const clib_bihash_16_8_t *h, u64 hash,
                                                    const clib_bihash_kv_16_8_t *search_v,
                                                    clib_bihash_kv_16_8_t *return_v) {
  return clib_bihash_search_bucket_16_8(h, clib_bihash_bucket_at_16_8(h, hash), search_v->key[0],
                                        search_v->key[1], return_v);
}

// The same for a lookup on its own.
always_inline int clib_bihash_search_16_8(const clib_bihash_16_8_t *h,
                                          const clib_bihash_kv_16_8_t *search_v,
                                          clib_bihash_kv_16_8_t *return_v) {
  const clib_bihash_bucket_16_8_t *b =
      clib_bihash_bucket_at_16_8(h, clib_bihash_hash_16_8(search_v));
  u64 k0 = search_v->key[0], k1 = search_v->key[1];
  int rv = clib_bihash_search_once_16_8(h, b, k0, k1, return_v, false);
  if (PREDICT_FALSE(rv > 0)) rv = clib_bihash_search_again_16_8(h, b, k0, k1, return_v);
  return rv;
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
