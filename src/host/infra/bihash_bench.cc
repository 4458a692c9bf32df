// Lookup cost of the bihash beside std::unordered_map on the same keys, at a
// cache-resident and at a large table size, with random MAC + VLAN keys and
// with MACs counting up (the shape that spreads over the most buckets); and
// batched lookups as a node does them (hash the vector, prefetch buckets,
// then data, then search) beside one-at-a-time lookups of the same keys.
// "clocks/lookup" is rdtsc cycles per lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "host/infra/bihash_16_8.h"
#include "host/infra/time.h"

namespace {

struct key_t {
  u64 k0, k1;
  bool operator==(const key_t &o) const { return k0 == o.k0 && k1 == o.k1; }
};
struct key_hash {
  size_t operator()(const key_t &k) const {
    clib_bihash_kv_16_8_t kv = {{k.k0, k.k1}, 0};
    return clib_bihash_hash_16_8(&kv);
  }
};

// 02:00:<i> on VLAN 0, laid out as the client table keys them.
u64 mac_word(u32 i) {
  const u8 bytes[8] = {0x02, 0x00, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i, 0, 0};
  u64 w;
  memcpy(&w, bytes, sizeof(w));
  return w;
}

struct fixture {
  clib_bihash_16_8_t h;
  std::unordered_map<key_t, u64, key_hash> map;
  std::vector<key_t> hits, misses;

  fixture(u32 n, bool sequential) {
    u32 nbuckets = (u32)max_pow2(n < 1024 ? 1024 : n);
    uword mem = (uword)n * 72;
    mem = (mem + (2 << 20) - 1) / (2 << 20) * (2 << 20);
    clib_bihash_init_16_8(&h, "bench", nbuckets, mem < (4 << 20) ? 4 << 20 : mem);
    std::mt19937_64 rng(1);
    for (u32 i = 0; i < n; i++) {
      // MAC + VLAN shaped keys, as the client table holds.
      key_t k = {sequential ? mac_word(i) : rng() & 0x0fffffffffffffffULL, 0};
      clib_bihash_kv_16_8_t kv = {{k.k0, k.k1}, i};
      if (clib_bihash_add_del_16_8(&h, &kv, 1) == 0) {
        map[k] = i;
        hits.push_back(k);
      }
    }
    for (u32 i = 0; i < n; i++) misses.push_back({rng() | 0xf000000000000000ULL, 0});
    std::shuffle(hits.begin(), hits.end(), rng);
  }
  ~fixture() { clib_bihash_free_16_8(&h); }
};

fixture &get_fixture(u32 n, bool sequential) {
  static std::unordered_map<u64, fixture *> all;
  auto &f = all[(u64)n << 1 | sequential];
  if (!f) f = new fixture(n, sequential);
  return *f;
}

void BM_bihash(benchmark::State &state, bool hit, bool sequential) {
  fixture &f = get_fixture((u32)state.range(0), sequential);
  const auto &keys = hit ? f.hits : f.misses;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const key_t &k = keys[i];
    if (++i == keys.size()) i = 0;
    clib_bihash_kv_16_8_t kv = {{k.k0, k.k1}, 0}, r;
    found += clib_bihash_search_16_8(&f.h, &kv, &r) == 0;
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = (double)f.hits.size();  // keys the budget held
}

enum { BATCH = 256 };

// One vector of keys at a time, each looked up on its own: the baseline of the batched loop.
void BM_bihash_vector_one_at_a_time(benchmark::State &state) {
  fixture &f = get_fixture((u32)state.range(0), false);
  size_t at = 0, found = 0;
  u64 clocks = 0, lookups = 0;
  for (auto _ : state) {
    if (at + BATCH > f.hits.size()) at = 0;
    const key_t *k = &f.hits[at];
    at += BATCH;
    u64 t0 = clib_cpu_time_now();
    for (u32 i = 0; i < BATCH; i++) {
      clib_bihash_kv_16_8_t kv = {{k[i].k0, k[i].k1}, 0}, r;
      found += clib_bihash_search_16_8(&f.h, &kv, &r) == 0;
      benchmark::DoNotOptimize(r);
    }
    clocks += clib_cpu_time_now() - t0;
    lookups += BATCH;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed((int64_t)lookups);
  state.counters["clocks/lookup"] = (double)clocks / (double)lookups;
}

// The vector hashed first, every bucket prefetched, then each key's data line
// prefetched a few keys ahead of its search.
void BM_bihash_vector_batched(benchmark::State &state) {
  fixture &f = get_fixture((u32)state.range(0), false);
  enum { AHEAD = 16 };  // measured best of 4..256 at 1M entries
  size_t at = 0, found = 0;
  u64 clocks = 0, lookups = 0;
  u64 hash[BATCH];
  clib_bihash_kv_16_8_t kv[BATCH];
  for (auto _ : state) {
    if (at + BATCH > f.hits.size()) at = 0;
    const key_t *k = &f.hits[at];
    at += BATCH;
    u64 t0 = clib_cpu_time_now();
    for (u32 i = 0; i < BATCH; i++) {
      kv[i] = {{k[i].k0, k[i].k1}, 0};
      hash[i] = clib_bihash_hash_16_8(&kv[i]);
      clib_bihash_prefetch_bucket_16_8(&f.h, hash[i]);
    }
    for (u32 i = 0; i < AHEAD; i++) clib_bihash_prefetch_data_16_8(&f.h, hash[i]);
    for (u32 i = 0; i < BATCH; i++) {
      if (i + AHEAD < BATCH) clib_bihash_prefetch_data_16_8(&f.h, hash[i + AHEAD]);
      clib_bihash_kv_16_8_t r;
      found += clib_bihash_search_with_hash_16_8(&f.h, hash[i], &kv[i], &r) == 0;
      benchmark::DoNotOptimize(r);
    }
    clocks += clib_cpu_time_now() - t0;
    lookups += BATCH;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed((int64_t)lookups);
  state.counters["clocks/lookup"] = (double)clocks / (double)lookups;
}

void BM_unordered_map(benchmark::State &state, bool hit, bool sequential) {
  fixture &f = get_fixture((u32)state.range(0), sequential);
  const auto &keys = hit ? f.hits : f.misses;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const key_t &k = keys[i];
    if (++i == keys.size()) i = 0;
    auto it = f.map.find(k);
    found += it != f.map.end();
    benchmark::DoNotOptimize(it);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_bihash, hit, true, false)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map, hit_baseline, true, false)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_bihash, miss, false, false)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map, miss_baseline, false, false)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_bihash, hit_sequential_mac, true, true)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map, hit_sequential_mac_baseline, true, true)->Arg(1 << 20);

BENCHMARK(BM_bihash_vector_one_at_a_time)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_bihash_vector_batched)->Arg(8192)->Arg(1 << 20);

BENCHMARK_MAIN();
