#include "host/infra/bihash_16_8.h"

#include <gtest/gtest.h>

#include <barrier>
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

// Keys whose hashes agree in the bucket and page bits cannot be separated by
// splitting; the bucket must still hold them all.
TEST_F(Bihash, CollidingKeysShareALinearBucket) {
  clib_bihash_init_16_8(&h, "collide", 1, 4 << 20);
  std::vector<u64> same;  // keys whose hashes agree in their low 8 bits
  auto zero = kv(0, 0);
  u64 want = clib_bihash_hash_16_8(&zero) & 0xff;
  for (u64 k = 0; same.size() < 40; k++) {
    auto e = kv(k, 0);
    if ((clib_bihash_hash_16_8(&e) & 0xff) == want) same.push_back(k);
  }
  for (u64 k : same) ASSERT_EQ(add(k, 0, k + 1), 0);
  for (u64 k : same) EXPECT_EQ(find(k, 0), (i64)k + 1);
  for (size_t i = 0; i < same.size(); i += 2) ASSERT_EQ(del(same[i], 0), 0);
  for (size_t i = 0; i < same.size(); i++)
    EXPECT_EQ(find(same[i], 0), i % 2 ? (i64)same[i] + 1 : -1);
  std::string text = format(std::string(), "%U", format_bihash_16_8, &h, 0);
  EXPECT_NE(text.find("20 active elements, 1 active buckets of 1"), std::string::npos) << text;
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
  EXPECT_GT(stored.size(), 500u);  // about 600 pages fit: few are wasted
  EXPECT_EQ(find(failed_key * 0x9e3779b97f4a7c15ULL, failed_key), -1);
  for (u64 k : stored) ASSERT_EQ(find(k * 0x9e3779b97f4a7c15ULL, k), (i64)k);
  // Overwriting needs no memory even when full.
  EXPECT_EQ(add(stored[0] * 0x9e3779b97f4a7c15ULL, stored[0], 777), 0);
  EXPECT_EQ(find(stored[0] * 0x9e3779b97f4a7c15ULL, stored[0]), 777);

  for (u64 k : stored) ASSERT_EQ(del(k * 0x9e3779b97f4a7c15ULL, k), 0);
  EXPECT_EQ(stats().n_entries, 0u);
  uword used = stats().memory_used;
  EXPECT_EQ(add(failed_key * 0x9e3779b97f4a7c15ULL, failed_key, 1), 0);
  // Refilling runs on the freed pages: no new memory is carved for a while.
  size_t refilled = 0;
  for (u64 k : stored) {
    if (add(k * 0x9e3779b97f4a7c15ULL, k, k) != 0) break;
    refilled++;
  }
  EXPECT_GT(refilled, stored.size() * 9 / 10);
  EXPECT_LE(stats().memory_used, budget);
  EXPECT_GE(stats().memory_used, used);
}

TEST_F(Bihash, BudgetSmallerThanTheBucketArray) {
  clib_bihash_init_16_8(&h, "tiny", 1 << 16, 4096);
  EXPECT_EQ(stats().memory_size, (uword)(1 << 16) * 8);  // raised to hold the buckets
  EXPECT_EQ(add(1, 1, 1), -1);
  EXPECT_EQ(stats().n_add_failures, 1u);
  EXPECT_EQ(find(1, 1), -1);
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

}  // namespace
