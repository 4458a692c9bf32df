#include "host/infra/bihash_16_8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

clib_bihash_kv_16_8_t kv(u64 k0, u64 k1, u64 value = 0) {
  return {{k0, k1}, value};
}

struct key_hash {
  size_t operator()(const std::pair<u64, u64> &k) const {
    return std::hash<u64>()(k.first) ^ (std::hash<u64>()(k.second) * 31);
  }
};
using oracle_t = std::unordered_map<std::pair<u64, u64>, u64, key_hash>;

class Bihash : public ::testing::Test {
 protected:
  clib_bihash_16_8_t h;
  void TearDown() override { clib_bihash_free_16_8(&h); }

  int add(u64 k0, u64 k1, u64 v) {
    auto e = kv(k0, k1, v);
    return clib_bihash_add_del_16_8(&h, &e, 1);
  }
  int del(u64 k0, u64 k1) {
    auto e = kv(k0, k1);
    return clib_bihash_add_del_16_8(&h, &e, 0);
  }
  // The stored value, or -1 on a miss.
  i64 find(u64 k0, u64 k1) const {
    auto e = kv(k0, k1, 12345), r = kv(0, 0);
    if (clib_bihash_search_16_8(&h, &e, &r) != 0) return -1;
    EXPECT_EQ(r.key[0], k0);
    EXPECT_EQ(r.key[1], k1);
    return (i64)r.value;
  }
  clib_bihash_16_8_stats_t stats() const {
    clib_bihash_16_8_stats_t s;
    clib_bihash_16_8_get_stats(&h, &s);
    return s;
  }
};

TEST_F(Bihash, AddSearchOverwriteDelete) {
  EXPECT_EQ(find(1, 2), -1);  // never initialised
  EXPECT_EQ(add(1, 2, 3), -2);
  clib_bihash_init_16_8(&h, "t", 1000, 4 << 20);
  EXPECT_EQ(stats().nbuckets, 1024u);

  EXPECT_EQ(find(1, 2), -1);
  EXPECT_EQ(add(1, 2, 10), 0);
  EXPECT_EQ(add(2, 1, 20), 0);
  EXPECT_EQ(add(~0ULL, ~0ULL, 30), 0);  // an all-ones key is storable
  EXPECT_EQ(find(1, 2), 10);
  EXPECT_EQ(find(2, 1), 20);
  EXPECT_EQ(find(~0ULL, ~0ULL), 30);
  EXPECT_EQ(find(1, 3), -1);
  EXPECT_EQ(add(1, 2, 11), 0);  // overwrite, not a second entry
  EXPECT_EQ(find(1, 2), 11);
  EXPECT_EQ(stats().n_entries, 3u);

  EXPECT_EQ(del(1, 2), 0);
  EXPECT_EQ(del(1, 2), -1);
  EXPECT_EQ(find(1, 2), -1);
  EXPECT_EQ(find(2, 1), 20);
  EXPECT_EQ(stats().n_entries, 2u);
  // A pair that looks like a free slot cannot be stored, and is never "found".
  EXPECT_EQ(add(~0ULL, 5, ~0ULL), -1);
  EXPECT_EQ(find(~0ULL, 5), -1);
  EXPECT_EQ(stats().n_add_failures, 0u);

  std::string text = format(std::string(), "%U", format_bihash_16_8, &h, 1);
  EXPECT_NE(text.find("Hash table t"), std::string::npos) << text;
  EXPECT_NE(text.find("2 active elements"), std::string::npos) << text;
  EXPECT_NE(text.find("of 4194304 bytes"), std::string::npos) << text;
}

// Many keys against std::unordered_map, with the shapes the host uses: MAC +
// VLAN in word 0 (word 1 zero), addresses in the low bytes, and random keys.
TEST_F(Bihash, MatchesUnorderedMapOverRandomOperations) {
  clib_bihash_init_16_8(&h, "oracle", 1 << 16, 64 << 20);
  oracle_t oracle;
  std::mt19937_64 rng(7);
  std::vector<std::pair<u64, u64>> keys;
  for (u64 i = 0; i < 40000; i++) keys.push_back({0x0000d00bee000000ULL + i, 0});
  for (u64 i = 0; i < 30000; i++) keys.push_back({(u64)__builtin_bswap32((u32)i), 0});
  for (u64 i = 0; i < 30000; i++) keys.push_back({rng(), rng()});

  for (auto &k : keys) {
    u64 v = rng() >> 1;
    ASSERT_EQ(add(k.first, k.second, v), 0);
    oracle[k] = v;
  }
  for (int round = 0; round < 200000; round++) {
    auto &k = keys[rng() % keys.size()];
    switch (rng() % 3) {
      case 0: {
        u64 v = rng() >> 1;
        ASSERT_EQ(add(k.first, k.second, v), 0);
        oracle[k] = v;
        break;
      }
      case 1:
        ASSERT_EQ(del(k.first, k.second), oracle.erase(k) ? 0 : -1);
        break;
      default: {
        auto it = oracle.find(k);
        ASSERT_EQ(find(k.first, k.second), it == oracle.end() ? -1 : (i64)it->second);
      }
    }
  }
  for (auto &k : keys) {
    auto it = oracle.find(k);
    ASSERT_EQ(find(k.first, k.second), it == oracle.end() ? -1 : (i64)it->second);
  }
  for (int i = 0; i < 10000; i++) ASSERT_EQ(find(rng(), rng()), -1);
  EXPECT_EQ(stats().n_entries, oracle.size());

  oracle_t visited;
  clib_bihash_foreach_key_value_pair_16_8(
      &h,
      [](const clib_bihash_kv_16_8_t *v, void *arg) {
        (*(oracle_t *)arg)[{v->key[0], v->key[1]}] = v->value;
      },
      &visited);
  EXPECT_EQ(visited, oracle);
}

// A free slot is all ones, so the all-ones key must be told apart from the
// hole a deletion leaves in front of it.
TEST_F(Bihash, AllOnesKeyBehindAFreedSlot) {
  clib_bihash_init_16_8(&h, "holes", 1, 4 << 20);
  ASSERT_EQ(add(1, 0, 1), 0);
  ASSERT_EQ(add(2, 0, 2), 0);
  ASSERT_EQ(add(3, 0, 3), 0);
  ASSERT_EQ(add(~0ULL, ~0ULL, 4), 0);
  ASSERT_EQ(del(1, 0), 0);  // three left: the block keeps its size and gets a hole
  EXPECT_EQ(find(~0ULL, ~0ULL), 4);
  EXPECT_EQ(add(~0ULL, ~0ULL, 5), 0);  // overwrites, does not fill the hole
  EXPECT_EQ(stats().n_entries, 3u);
  EXPECT_EQ(find(~0ULL, ~0ULL), 5);
  EXPECT_EQ(del(~0ULL, ~0ULL), 0);
  EXPECT_EQ(find(~0ULL, ~0ULL), -1);
  EXPECT_EQ(find(2, 0), 2);
  EXPECT_EQ(find(3, 0), 3);
}

// A bucket holds two entries in its own line and the rest in an overflow
// block that grows, shrinks and goes as entries come and go; a deletion moves
// the bucket's last entry into the hole. With one bucket every key lands there.
TEST_F(Bihash, OneBucketOverflowsDeletesAndReAdds) {
  clib_bihash_init_16_8(&h, "one", 1, 4 << 20);
  ASSERT_EQ(stats().nbuckets, 1u);
  const uword empty_used = stats().memory_used;
  constexpr u64 kKeys = 40;
  oracle_t live;
  auto check = [&] {
    for (u64 k = 0; k < kKeys; k++) {
      auto it = live.find({k, 7});
      ASSERT_EQ(find(k, 7), it == live.end() ? -1 : (i64)it->second) << k;
    }
    oracle_t visited;
    clib_bihash_foreach_key_value_pair_16_8(
        &h,
        [](const clib_bihash_kv_16_8_t *v, void *arg) {
          (*(oracle_t *)arg)[{v->key[0], v->key[1]}] = v->value;
        },
        &visited);
    ASSERT_EQ(visited, live);
    ASSERT_EQ(stats().n_entries, live.size());
  };
  for (u64 k = 0; k < kKeys; k++) {
    ASSERT_EQ(add(k, 7, k + 100), 0);
    live[{k, 7}] = k + 100;
    ASSERT_NO_FATAL_FAILURE(check());
  }
  std::string text = format(std::string(), "%U", format_bihash_16_8, &h, 1);
  EXPECT_NE(text.find("40 active elements, 1 active buckets of 1, 1 overflowed (38 elements)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("64-slot overflow blocks: 1 in use"), std::string::npos) << text;

  // Deletions from the line (the last entry moves up), from the middle and
  // the end of the block, and of a missing key; then the same keys again.
  const u64 victims[] = {0, 1, 20, 39, 38, 2, 10, 11, 12, 13};
  for (u64 k : victims) {
    ASSERT_EQ(del(k, 7), 0) << k;
    ASSERT_EQ(del(k, 7), -1) << k;
    live.erase({k, 7});
    ASSERT_NO_FATAL_FAILURE(check());
  }
  for (u64 k : victims) {
    ASSERT_EQ(add(k, 7, k + 200), 0);
    live[{k, 7}] = k + 200;
    ASSERT_NO_FATAL_FAILURE(check());
  }
  // Overwriting moves nothing and adds nothing.
  ASSERT_EQ(add(30, 7, 1), 0);
  live[{30, 7}] = 1;
  ASSERT_NO_FATAL_FAILURE(check());

  // Down to the line alone, then empty: every block comes back.
  for (u64 k = 0; k < kKeys - 2; k++) {
    ASSERT_EQ(del(k, 7), 0);
    live.erase({k, 7});
    ASSERT_NO_FATAL_FAILURE(check());
  }
  EXPECT_EQ(stats().memory_used - stats().memory_free, empty_used);
  for (u64 k = kKeys - 2; k < kKeys; k++) ASSERT_EQ(del(k, 7), 0);
  live.clear();
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(stats().memory_used - stats().memory_free, empty_used);
}

TEST_F(Bihash, BudgetExhaustionFailsCleanlyAndDeletionRecovers) {
  const uword budget = 64 << 10;
  clib_bihash_init_16_8(&h, "small", 1024, budget);
  std::vector<u64> stored;
  u64 failed_key = 0;
  for (u64 k = 1;; k++) {
    auto before = stats();
    int rv = add(k * 0x9e3779b97f4a7c15ULL, k, k);
    if (rv != 0) {
      EXPECT_EQ(rv, -1);
      auto after = stats();
      EXPECT_EQ(after.n_add_failures, 1u);
      EXPECT_EQ(after.n_entries, before.n_entries);
      EXPECT_EQ(after.memory_used, before.memory_used);
      failed_key = k;
      break;
    }
    stored.push_back(k);
    ASSERT_LE(stats().memory_used, budget);
    ASSERT_LT(k, 100000u) << "budget never ran out";
  }
  EXPECT_GT(stored.size(), 1800u);  // about 2370 slots fit: few are wasted
  EXPECT_EQ(find(failed_key * 0x9e3779b97f4a7c15ULL, failed_key), -1);
  for (u64 k : stored) ASSERT_EQ(find(k * 0x9e3779b97f4a7c15ULL, k), (i64)k);
  // Overwriting needs no memory even when full.
  EXPECT_EQ(add(stored[0] * 0x9e3779b97f4a7c15ULL, stored[0], 777), 0);
  EXPECT_EQ(find(stored[0] * 0x9e3779b97f4a7c15ULL, stored[0]), 777);

  for (u64 k : stored) ASSERT_EQ(del(k * 0x9e3779b97f4a7c15ULL, k), 0);
  EXPECT_EQ(stats().n_entries, 0u);
  uword used = stats().memory_used;
  EXPECT_EQ(add(failed_key * 0x9e3779b97f4a7c15ULL, failed_key, 1), 0);
  // Refilling runs on the freed blocks: no new memory is carved for a while.
  size_t refilled = 0;
  for (u64 k : stored) {
    if (add(k * 0x9e3779b97f4a7c15ULL, k, k) != 0) break;
    refilled++;
  }
  EXPECT_GT(refilled, stored.size() * 9 / 10);
  EXPECT_LE(stats().memory_used, budget);
  EXPECT_GE(stats().memory_used, used);
}

// A budget that cannot hold the buckets asked for (with room for overflow)
// gets fewer; one smaller than a single bucket is raised to it, and that
// bucket holds two entries and no more.
TEST_F(Bihash, BudgetSmallerThanTheBucketArray) {
  clib_bihash_init_16_8(&h, "small", 1 << 16, 4096);
  EXPECT_EQ(stats().memory_size, 4096u);
  EXPECT_EQ(stats().nbuckets, 32u);  // 2 KiB of the 4 KiB
  for (u64 k = 0; k < 64; k++) ASSERT_EQ(add(k, 1, k), 0);
  for (u64 k = 0; k < 64; k++) ASSERT_EQ(find(k, 1), (i64)k);

  clib_bihash_init_16_8(&h, "tiny", 1 << 16, 0);
  EXPECT_EQ(stats().memory_size, sizeof(clib_bihash_bucket_16_8_t));
  EXPECT_EQ(stats().nbuckets, 1u);
  EXPECT_EQ(add(1, 1, 1), 0);
  EXPECT_EQ(add(2, 1, 2), 0);
  EXPECT_EQ(add(3, 1, 3), -1);
  EXPECT_EQ(stats().n_add_failures, 1u);
  EXPECT_EQ(find(1, 1), 1);
  EXPECT_EQ(find(2, 1), 2);
  EXPECT_EQ(find(3, 1), -1);
  EXPECT_EQ(add(2, 1, 5), 0);  // overwriting needs no room
  EXPECT_EQ(find(2, 1), 5);
}

// Key shapes the plug-in stores: client MACs counting up (MAC bytes then the
// VLAN in word 0, as laid out in memory), peer IPv4 addresses counting up
// (network order in the low 4 bytes of word 0), and random keys.
enum key_pattern { kSequentialMac, kSequentialIp4, kRandom };
const char *const pattern_names[] = {"sequential_mac", "sequential_ip4", "random"};

u64 mac_word(u32 n, u16 vlan) {
  const u8 bytes[8] = {0x02,         0x00,  (u8)(n >> 24), (u8)(n >> 16),
                       (u8)(n >> 8), (u8)n, (u8)vlan,      (u8)(vlan >> 8)};
  u64 w;
  memcpy(&w, bytes, sizeof(w));
  return w;
}

u64 ip4_word(u32 n) {
  u32 addr = __builtin_bswap32(0x0a000000u + n);  // 10.0.0.0 + n, network order
  u64 w = 0;
  memcpy(&w, &addr, sizeof(addr));
  return w;
}

std::vector<std::pair<u64, u64>> pattern_keys(key_pattern p, u32 count, u32 first = 0) {
  std::vector<std::pair<u64, u64>> keys;
  keys.reserve(count);
  std::mt19937_64 rng(first + 1);
  for (u32 n = first; n < first + count; n++) {
    if (p == kSequentialMac)
      keys.push_back({mac_word(n, 0), 0});
    else if (p == kSequentialIp4)
      keys.push_back({ip4_word(n), 0});
    else
      keys.push_back({rng(), rng()});
  }
  return keys;
}

// The plug-in's sizing rule: peak entries -> buckets and budget.
struct sizing_row {
  u32 entries, nbuckets;
  uword memory_size;
};
void PrintTo(const sizing_row &r, std::ostream *os) {
  *os << r.entries << " entries, " << r.nbuckets << " buckets, " << r.memory_size << " bytes";
}
constexpr uword MiB = 1 << 20;
const sizing_row sizing_rows[] = {
    {128, 1024, 4 * MiB},       {1024, 1024, 4 * MiB},        {1025, 2048, 4 * MiB},
    {8192, 8192, 4 * MiB},      {65536, 65536, 6 * MiB},      {100000, 131072, 8 * MiB},
    {131072, 131072, 10 * MiB}, {1048576, 1048576, 72 * MiB},
};

class BihashSizing : public Bihash,
                     public ::testing::WithParamInterface<std::tuple<sizing_row, key_pattern>> {};

// A table sized by the rule holds its peak whatever the keys, with room to
// spare: key sets that hash more evenly or less evenly than random must not
// push its overflow blocks near what the budget leaves them. It gets the
// buckets asked for where the budget holds them with a sixteenth to spare.
TEST_P(BihashSizing, HoldsItsPeakForEveryKeyPattern) {
  auto [row, pattern] = GetParam();
  clib_bihash_init_16_8(&h, "sized", row.nbuckets, row.memory_size);
  auto keys = pattern_keys(pattern, row.entries);
  for (u32 i = 0; i < row.entries; i++) ASSERT_EQ(add(keys[i].first, keys[i].second, i), 0) << i;
  for (u32 i = 0; i < row.entries; i++) ASSERT_EQ(find(keys[i].first, keys[i].second), (i64)i);
  for (auto &k : pattern_keys(pattern, 1000, row.entries)) ASSERT_EQ(find(k.first, k.second), -1);
  auto st = stats();
  uword asked = (uword)row.nbuckets * sizeof(clib_bihash_bucket_16_8_t);
  EXPECT_EQ(st.nbuckets,
            asked <= row.memory_size - row.memory_size / 16 ? row.nbuckets : row.nbuckets / 2);
  EXPECT_EQ(st.n_entries, row.entries);
  EXPECT_EQ(st.n_add_failures, 0u);
  uword bucket_bytes = (uword)st.nbuckets * sizeof(clib_bihash_bucket_16_8_t);
  EXPECT_LE(st.memory_used - bucket_bytes, (st.memory_size - bucket_bytes) * 6 / 10);
}

INSTANTIATE_TEST_SUITE_P(rows, BihashSizing,
                         ::testing::Combine(::testing::ValuesIn(sizing_rows),
                                            ::testing::Values(kSequentialMac, kSequentialIp4,
                                                              kRandom)),
                         [](const ::testing::TestParamInfo<BihashSizing::ParamType> &info) {
                           return "entries" + std::to_string(std::get<0>(info.param).entries) +
                                  "_" + pattern_names[std::get<1>(info.param)];
                         });

// The plug-in's client and peer tables at their largest configuration, with
// the keys it learns from a counting peer: MACs 02:00:<n> on VLAN 1 and peers
// 10.0.0.0 + n.
TEST_F(Bihash, PlugInTablesHoldTheirMaxima) {
  struct table_case {
    u32 entries, nbuckets;
    uword memory_size;
    u64 (*key)(u32 n);
  } cases[] = {
      {1048576, 1048576, 72 * MiB, [](u32 n) { return mac_word(n, 1); }},
      {131072, 131072, 10 * MiB, [](u32 n) { return ip4_word(n); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.entries);
    clib_bihash_init_16_8(&h, "maxima", c.nbuckets, c.memory_size);
    for (u32 i = 0; i < c.entries; i++) ASSERT_EQ(add(c.key(i), 0, i), 0) << i;
    for (u32 i = 0; i < c.entries; i++) ASSERT_EQ(find(c.key(i), 0), (i64)i);
    EXPECT_EQ(stats().n_add_failures, 0u);
  }
}

// A table kept at its peak while keys come and go, the key shape changing
// from one generation to the next: deletions must shrink buckets and hand
// memory back in a form later insertions can use.
TEST_F(Bihash, ChurnAtThePeakNeverRunsOutOfMemory) {
  const sizing_row row = {131072, 131072, 10 * MiB};
  clib_bihash_init_16_8(&h, "churn", row.nbuckets, row.memory_size);
  const uword empty_used = stats().memory_used;
  oracle_t live;
  std::vector<std::pair<u64, u64>> order;  // live keys, for picking victims
  std::mt19937_64 rng(11);
  u32 next_seq = 0;
  auto fill = [&](key_pattern p, u32 count) {
    for (auto &k : pattern_keys(p, count, next_seq)) {
      u64 v = rng() >> 1;
      ASSERT_EQ(add(k.first, k.second, v), 0) << pattern_names[p] << " " << live.size();
      if (live.emplace(k, v).second) order.push_back(k);
    }
    next_seq += count;
  };
  fill(kSequentialMac, row.entries);
  const key_pattern generations[] = {kRandom, kSequentialIp4, kSequentialMac,
                                     kRandom, kSequentialIp4, kRandom};
  for (key_pattern p : generations) {
    std::shuffle(order.begin(), order.end(), rng);
    u32 gone = (u32)order.size() * 3 / 4;
    for (u32 i = 0; i < gone; i++) {
      ASSERT_EQ(del(order.back().first, order.back().second), 0);
      live.erase(order.back());
      order.pop_back();
    }
    fill(p, row.entries - (u32)live.size());
    ASSERT_EQ(stats().n_entries, row.entries);
  }
  for (auto &[k, v] : live) ASSERT_EQ(find(k.first, k.second), (i64)v);
  EXPECT_EQ(stats().n_add_failures, 0u);
  {
    // Deletions gave back what the survivors no longer need: they take the
    // memory a fresh table holding just them takes.
    clib_bihash_16_8_t fresh;
    clib_bihash_init_16_8(&fresh, "fresh", row.nbuckets, row.memory_size);
    for (auto &[k, v] : live) {
      auto e = kv(k.first, k.second, v);
      ASSERT_EQ(clib_bihash_add_del_16_8(&fresh, &e, 1), 0);
    }
    clib_bihash_16_8_stats_t want;
    clib_bihash_16_8_get_stats(&fresh, &want);
    clib_bihash_free_16_8(&fresh);
    auto got = stats();
    EXPECT_EQ(got.memory_used - got.memory_free, want.memory_used - want.memory_free);
  }

  for (auto &[k, v] : live) ASSERT_EQ(del(k.first, k.second), 0);
  auto st = stats();
  EXPECT_EQ(st.n_entries, 0u);
  EXPECT_EQ(st.memory_used - st.memory_free, empty_used);  // every block came back
}

// Readers on several threads search while no writer runs; a barrier separates
// them from the writer's turn, as the host's worker barrier does.
TEST_F(Bihash, ConcurrentReadersBetweenWriterTurns) {
  clib_bihash_init_16_8(&h, "threads", 1 << 14, 16 << 20);
  constexpr u64 kKeys = 20000;
  constexpr int kReaders = 4, kRounds = 3;
  for (u64 k = 0; k < kKeys; k++) ASSERT_EQ(add(k, 0, k * 2), 0);

  std::barrier sync(kReaders + 1);
  std::atomic<u64> errors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++)
    readers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        sync.arrive_and_wait();  // the writer's turn is over
        for (u64 i = 0; i < kKeys; i++) {
          u64 k = (i * 7919 + (u64)t) % kKeys;
          auto e = kv(k, 0), r = kv(0, 0);
          int rv = clib_bihash_search_16_8(&h, &e, &r);
          // Round n has deleted keys below n * 1000 and shifted the others' values.
          bool live = k >= (u64)round * 1000;
          if (live != (rv == 0) || (live && r.value != k * 2 + (u64)round)) errors++;
        }
        sync.arrive_and_wait();  // stopped: the writer may run
      }
    });
  for (int round = 0; round < kRounds; round++) {
    if (round) {
      for (u64 k = (round - 1) * 1000; k < (u64)round * 1000; k++) ASSERT_EQ(del(k, 0), 0);
      for (u64 k = (u64)round * 1000; k < kKeys; k++) ASSERT_EQ(add(k, 0, k * 2 + round), 0);
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  for (auto &t : readers) t.join();
  EXPECT_EQ(errors.load(), 0u);
}

// Readers search while the main thread adds, overwrites and deletes in a
// table of few buckets, so overflow blocks keep growing, shrinking and moving
// and deletions keep moving entries into holes. A reader must never see a
// pair half written or half moved: a key always present is always found, and
// whatever is found carries a value its key was given.
TEST_F(Bihash, ReadersDuringAddsDeletesAndGrowth) {
  clib_bihash_init_16_8(&h, "live", 16, 4 << 20);
  constexpr u64 kStable = 64, kChurn = 512;
  constexpr int kReaders = 3;
  auto value_of = [](u64 k, u64 gen) { return k << 32 | (gen & 1); };
  for (u64 k = 0; k < kStable; k++) ASSERT_EQ(add(k, 1, value_of(k, 0)), 0);

  std::atomic<bool> done{false};
  std::atomic<u64> errors{0}, hits{0};
  // Searches made by each reader so far. Two threads need not run at once
  // (a host of two cores runs four here): the writer starts only once every
  // reader has searched, waits for each of them to search again between
  // stretches of writes, and stops only after that, so that the searches
  // always overlap the writes, however the threads are scheduled.
  struct alignas(64) progress_t {
    std::atomic<u64> searches{0};
  };
  progress_t progress[kReaders];
  auto wait_for_readers = [&] {
    u64 seen[kReaders];
    for (int t = 0; t < kReaders; t++) seen[t] = progress[t].searches.load();
    for (int t = 0; t < kReaders; t++)
      while (progress[t].searches.load() == seen[t]) std::this_thread::yield();
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++)
    readers.emplace_back([&, t] {
      u64 local_hits = 0;
      for (u64 i = (u64)t; !done.load(std::memory_order_relaxed); i++) {
        u64 k = i % (kStable + kChurn);
        auto e = kv(k, k < kStable ? 1 : 2), r = kv(0, 0);
        int rv = clib_bihash_search_16_8(&h, &e, &r);
        if (rv == 0) {
          local_hits++;
          if (r.key[0] != e.key[0] || r.key[1] != e.key[1] || r.value >> 32 != k) errors++;
        } else if (k < kStable) {
          errors++;
        }
        progress[t].searches.fetch_add(1, std::memory_order_release);
      }
      hits += local_hits;
    });

  // No ASSERT while the readers run: they must be joined first.
  std::mt19937_64 rng(3);
  oracle_t live;
  u64 write_errors = 0;
  for (u64 round = 0; round < 60000; round++) {
    if (round % 1024 == 0) wait_for_readers();
    u64 k = kStable + rng() % kChurn;
    if (live.count({k, 2}) && rng() % 2) {
      write_errors += del(k, 2) != 0;
      live.erase({k, 2});
    } else {
      write_errors += add(k, 2, value_of(k, round)) != 0;
      live[{k, 2}] = value_of(k, round);
    }
    if (round % 16 == 0) {
      u64 s = round % kStable;
      write_errors += add(s, 1, value_of(s, round)) != 0;
    }
  }
  wait_for_readers();
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(write_errors, 0u);
  EXPECT_EQ(errors.load(), 0u);
  // Every reader's first search is of a key always present.
  EXPECT_GE(hits.load(), (u64)kReaders);
  EXPECT_EQ(stats().n_entries, kStable + live.size());
}

}  // namespace
