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

struct clib_bihash_16_8_impl;  // private

struct clib_bihash_16_8_t {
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
// Returns 0 and fills *return_v on a hit, -1 on a miss (or an uninitialised table).
int clib_bihash_search_16_8(const clib_bihash_16_8_t *h, const clib_bihash_kv_16_8_t *search_v,
                            clib_bihash_kv_16_8_t *return_v);
u64 clib_bihash_hash_16_8(const clib_bihash_kv_16_8_t *v);
// Batched lookups: hash the whole vector first, prefetch each key's bucket,
// then its data line, then search with the hash already computed.
void clib_bihash_prefetch_bucket_16_8(const clib_bihash_16_8_t *h, u64 hash);
void clib_bihash_prefetch_data_16_8(const clib_bihash_16_8_t *h, u64 hash);
int clib_bihash_search_with_hash_16_8(const clib_bihash_16_8_t *h, u64 hash,
                                      const clib_bihash_kv_16_8_t *search_v,
                                      clib_bihash_kv_16_8_t *return_v);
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
