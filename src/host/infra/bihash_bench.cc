// Lookup cost of the bihash beside std::unordered_map on the same keys, at a
// cache-resident and at a large table size, with random MAC + VLAN keys and
// with MACs counting up (the shape that spreads over the most buckets); and
// batched lookups as a node does them (hash the vector, prefetch buckets,
// then data, then search) beside one-at-a-time lookups of the same keys.
// "clocks/lookup" is rdtsc cycles per lookup. The vector loops run on the
// current layout and, as their baseline, on the previous one (old_layout, a
// copy kept for the benchmark alone) with the same keys, buckets and budget.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "host/infra/bihash_16_8.h"
#include "host/infra/bihash_bench_old_layout.h"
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

// The two layouts behind one set of calls.
struct current_layout {
  using table_t = ::clib_bihash_16_8_t;
  static void init(table_t *h, u32 nbuckets, uword mem) {
    ::clib_bihash_init_16_8(h, "bench", nbuckets, mem);
  }
  static void free(table_t *h) { ::clib_bihash_free_16_8(h); }
  static int add(table_t *h, clib_bihash_kv_16_8_t *kv) {
    return ::clib_bihash_add_del_16_8(h, kv, 1);
  }
  static int search(const table_t *h, const clib_bihash_kv_16_8_t *kv, clib_bihash_kv_16_8_t *r) {
    return ::clib_bihash_search_16_8(h, kv, r);
  }
  static int search_with_hash(const table_t *h, u64 hash, const clib_bihash_kv_16_8_t *kv,
                              clib_bihash_kv_16_8_t *r) {
    return ::clib_bihash_search_with_hash_16_8(h, hash, kv, r);
  }
  static void prefetch_bucket(const table_t *h, u64 hash) {
    ::clib_bihash_prefetch_bucket_16_8(h, hash);
  }
  static void prefetch_data(const table_t *h, u64 hash) {
    ::clib_bihash_prefetch_data_16_8(h, hash);
  }
};

struct previous_layout {
  using table_t = old_layout::clib_bihash_16_8_t;
  static void init(table_t *h, u32 nbuckets, uword mem) {
    old_layout::clib_bihash_init_16_8(h, "bench", nbuckets, mem);
  }
  static void free(table_t *h) { old_layout::clib_bihash_free_16_8(h); }
  static int add(table_t *h, clib_bihash_kv_16_8_t *kv) {
    return old_layout::clib_bihash_add_del_16_8(h, kv, 1);
  }
  static int search(const table_t *h, const clib_bihash_kv_16_8_t *kv, clib_bihash_kv_16_8_t *r) {
    return old_layout::clib_bihash_search_16_8(h, kv, r);
  }
  static int search_with_hash(const table_t *h, u64 hash, const clib_bihash_kv_16_8_t *kv,
                              clib_bihash_kv_16_8_t *r) {
    return old_layout::clib_bihash_search_with_hash_16_8(h, hash, kv, r);
  }
  static void prefetch_bucket(const table_t *h, u64 hash) {
    old_layout::clib_bihash_prefetch_bucket_16_8(h, hash);
  }
  static void prefetch_data(const table_t *h, u64 hash) {
    old_layout::clib_bihash_prefetch_data_16_8(h, hash);
  }
};

// The process's transparently huge-page-backed anonymous memory, in MiB.
double anon_huge_mib() {
  FILE *f = fopen("/proc/self/smaps_rollup", "r");
  if (!f) return -1;
  char line[256];
  double kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "AnonHugePages: %lf kB", &kib) == 1) break;
  fclose(f);
  return kib / 1024;
}

template <class L>
struct fixture {
  typename L::table_t h;
  std::unordered_map<key_t, u64, key_hash> map;
  std::vector<key_t> hits, misses;

  fixture(u32 n, bool sequential) {
    u32 nbuckets = (u32)max_pow2(n < 1024 ? 1024 : n);
    uword mem = (uword)n * 72;
    mem = (mem + (2 << 20) - 1) / (2 << 20) * (2 << 20);
    L::init(&h, nbuckets, mem < (4 << 20) ? 4 << 20 : mem);
    std::mt19937_64 rng(1);
    for (u32 i = 0; i < n; i++) {
      // MAC + VLAN shaped keys, as the client table holds.
      key_t k = {sequential ? mac_word(i) : rng() & 0x0fffffffffffffffULL, 0};
      clib_bihash_kv_16_8_t kv = {{k.k0, k.k1}, i};
      if (L::add(&h, &kv) == 0) {
        map[k] = i;
        hits.push_back(k);
      }
    }
    for (u32 i = 0; i < n; i++) misses.push_back({rng() | 0xf000000000000000ULL, 0});
    std::shuffle(hits.begin(), hits.end(), rng);
  }
  ~fixture() { L::free(&h); }
};

template <class L = current_layout>
fixture<L> &get_fixture(u32 n, bool sequential) {
  static std::unordered_map<u64, fixture<L> *> all;
  auto &f = all[(u64)n << 1 | sequential];
  if (!f) f = new fixture<L>(n, sequential);
  return *f;
}

void BM_bihash(benchmark::State &state, bool hit, bool sequential) {
  auto &f = get_fixture((u32)state.range(0), sequential);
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
template <class L>
void BM_bihash_vector_one_at_a_time(benchmark::State &state) {
  auto &f = get_fixture<L>((u32)state.range(0), false);
  size_t at = 0, found = 0;
  u64 clocks = 0, lookups = 0;
  for (auto _ : state) {
    if (at + BATCH > f.hits.size()) at = 0;
    const key_t *k = &f.hits[at];
    at += BATCH;
    u64 t0 = clib_cpu_time_now();
    for (u32 i = 0; i < BATCH; i++) {
      clib_bihash_kv_16_8_t kv = {{k[i].k0, k[i].k1}, 0}, r;
      found += L::search(&f.h, &kv, &r) == 0;
      benchmark::DoNotOptimize(r);
    }
    clocks += clib_cpu_time_now() - t0;
    lookups += BATCH;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed((int64_t)lookups);
  state.counters["clocks/lookup"] = (double)clocks / (double)lookups;
  state.counters["found"] = (double)found / (double)lookups;
  state.counters["AnonHugePages MiB"] = anon_huge_mib();
}

// The vector hashed first, every bucket prefetched, then each key's data line
// prefetched a few keys ahead of its search.
template <class L>
void BM_bihash_vector_batched(benchmark::State &state) {
  auto &f = get_fixture<L>((u32)state.range(0), false);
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
      L::prefetch_bucket(&f.h, hash[i]);
    }
    for (u32 i = 0; i < AHEAD; i++) L::prefetch_data(&f.h, hash[i]);
    for (u32 i = 0; i < BATCH; i++) {
      if (i + AHEAD < BATCH) L::prefetch_data(&f.h, hash[i + AHEAD]);
      clib_bihash_kv_16_8_t r;
      found += L::search_with_hash(&f.h, hash[i], &kv[i], &r) == 0;
      benchmark::DoNotOptimize(r);
    }
    clocks += clib_cpu_time_now() - t0;
    lookups += BATCH;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed((int64_t)lookups);
  state.counters["clocks/lookup"] = (double)clocks / (double)lookups;
  state.counters["found"] = (double)found / (double)lookups;
  state.counters["AnonHugePages MiB"] = anon_huge_mib();
}

void BM_unordered_map(benchmark::State &state, bool hit, bool sequential) {
  auto &f = get_fixture((u32)state.range(0), sequential);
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

BENCHMARK_TEMPLATE(BM_bihash_vector_one_at_a_time, current_layout)->Arg(8192)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_bihash_vector_one_at_a_time, previous_layout)->Arg(8192)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_bihash_vector_batched, current_layout)->Arg(8192)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_bihash_vector_batched, previous_layout)->Arg(8192)->Arg(1 << 20);

BENCHMARK_MAIN();
