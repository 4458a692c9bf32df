// Lookup cost of the bihash beside std::unordered_map on the same keys, at a
// cache-resident and at a large table size.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "host/infra/bihash_16_8.h"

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

struct fixture {
  clib_bihash_16_8_t h;
  std::unordered_map<key_t, u64, key_hash> map;
  std::vector<key_t> hits, misses;

  explicit fixture(u32 n) {
    u32 nbuckets = (u32)max_pow2(n < 1024 ? 1024 : n);
    uword mem = (uword)n * 72;
    mem = (mem + (2 << 20) - 1) / (2 << 20) * (2 << 20);
    clib_bihash_init_16_8(&h, "bench", nbuckets, mem < (4 << 20) ? 4 << 20 : mem);
    std::mt19937_64 rng(1);
    for (u32 i = 0; i < n; i++) {
      // MAC + VLAN shaped keys, as the client table holds.
      key_t k = {rng() & 0x0fffffffffffffffULL, 0};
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

fixture &get_fixture(u32 n) {
  static std::unordered_map<u32, fixture *> all;
  auto &f = all[n];
  if (!f) f = new fixture(n);
  return *f;
}

void BM_bihash(benchmark::State &state, bool hit) {
  fixture &f = get_fixture((u32)state.range(0));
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
}

void BM_unordered_map(benchmark::State &state, bool hit) {
  fixture &f = get_fixture((u32)state.range(0));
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

BENCHMARK_CAPTURE(BM_bihash, hit, true)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map, hit_baseline, true)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_bihash, miss, false)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map, miss_baseline, false)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
