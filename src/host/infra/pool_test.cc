/*
 * Exercises the pool through its macro spellings: reuse order, stable addresses within a
 * reservation, iteration while records are put, alignment and double puts. Each test builds its
 * own pool, so indices start at 0 and the expected numbers follow from the order of gets and puts
 * alone. Tests that compare pointers across gets rely on a reservation, or on the first block
 * having room.
 */
#include "host/infra/pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct rec_t {
  u64 a;
  u32 b;
};

struct alignas(64) line_t {
  u8 bytes[64];
};

std::vector<u32> live_indices(clib_pool<rec_t> &p) {
  std::vector<u32> v;
  p.foreach_index([&](u32 i) { v.push_back(i); });
  return v;
}

TEST(Pool, FreedIndicesAreReusedLastFreedFirst) {
  clib_pool<rec_t> p;
  rec_t *e;
  for (u32 i = 0; i < 10; i++) {
    pool_get(p, e);
    EXPECT_EQ(p.index_of(e), i);
    e->a = i;
  }
  pool_put_index(p, 3);
  pool_put(p, pool_elt_at_index(p, 7));
  pool_put_index(p, 5);
  EXPECT_TRUE(pool_is_free_index(p, 3));
  // The lookup checks only against len(), so the address of a freed slot can still be taken.
  EXPECT_TRUE(pool_is_free(p, pool_elt_at_index(p, 7)));
  EXPECT_FALSE(pool_is_free_index(p, 4));
  EXPECT_TRUE(pool_is_free_index(p, 10));  // never handed out
  EXPECT_EQ(pool_elts(p), 7u);
  EXPECT_EQ(pool_len(p), 10u);
  EXPECT_EQ(live_indices(p), (std::vector<u32>{0, 1, 2, 4, 6, 8, 9}));

  u32 order[4];
  for (u32 &i : order) {
    pool_get_zero(p, e);
    EXPECT_EQ(e->a, 0u);
    i = p.index_of(e);
  }
  EXPECT_EQ(order[0], 5u);
  EXPECT_EQ(order[1], 7u);
  EXPECT_EQ(order[2], 3u);
  EXPECT_EQ(order[3], 10u);  // free list empty: the pool grows
  EXPECT_FALSE(pool_is_free_index(p, 5));
  EXPECT_EQ(pool_elts(p), 11u);
}

TEST(Pool, ReservationKeepsRecordsInPlace) {
  clib_pool<rec_t> p;
  rec_t *e;
  pool_get(p, e);
  e->a = 42;
  pool_alloc(p, 1000);
  // One live record plus 1000 reserved: the loop below fills the capacity exactly, so no get in it
  // reallocates.
  EXPECT_GE(p.capacity(), 1001u);
  rec_t *first = pool_elt_at_index(p, 0);
  EXPECT_EQ(first->a, 42u);  // moved by the reservation, intact
  std::vector<rec_t *> ptrs;
  for (u32 i = 0; i < 1000; i++) {
    pool_get(p, e);
    e->a = i;
    ptrs.push_back(e);
  }
  EXPECT_EQ(pool_elt_at_index(p, 0), first);
  for (u32 i = 0; i < 1000; i++) {
    EXPECT_EQ(pool_elt_at_index(p, i + 1), ptrs[i]);
    EXPECT_EQ(ptrs[i]->a, i);
  }
  // Growth past the reservation moves records but keeps their contents.
  pool_get(p, e);
  // The get above found 1001 of 1001 slots used and doubled the capacity to 2002; this one fits in
  // it.
  pool_get(p, e);
  for (u32 i = 0; i < 1000; i++) EXPECT_EQ(pool_elt_at_index(p, i + 1)->a, i);
}

TEST(Pool, ForeachVisitsLiveRecordsInOrderAndToleratesPuts) {
  clib_pool<rec_t> p;
  rec_t *e;
  for (u32 i = 0; i < 200; i++) {
    pool_get(p, e);
    e->b = i;
  }
  for (u32 i = 0; i < 200; i += 3) pool_put_index(p, i);
  std::vector<u32> seen;
  pool_foreach(r, p) {
    seen.push_back(r->b);
    // The iterator tests the free bit only when it advances, so index 2, put while visiting 1, is
    // skipped.
    if (r->b % 3 == 1 && r->b + 1 < 200) pool_put(p, r + 1);  // free the next one while iterating
  }
  std::vector<u32> want;
  for (u32 i = 0; i < 200; i++)
    if (i % 3 == 1) want.push_back(i);
  EXPECT_EQ(seen, want);
  // 200 less the 67 put before the loop and the 66 put during it leaves 67.
  EXPECT_EQ(pool_elts(p), (u32)want.size());

  pool_free(p);
  EXPECT_EQ(pool_len(p), 0u);
  EXPECT_TRUE(p.empty());
  pool_foreach(r, p) ADD_FAILURE() << r->b;
  pool_get(p, e);  // usable again after pool_free
  EXPECT_EQ(p.index_of(e), 0u);
}

TEST(Pool, OverAlignedRecords) {
  clib_pool<line_t> p;
  line_t *e;
  for (int i = 0; i < 100; i++) {
    pool_get(p, e);
    EXPECT_EQ((uintptr_t)e % 64, 0u);
  }
}

TEST(PoolDeathTest, DoublePutIsCaught) {
  clib_pool<rec_t> p;
  rec_t *a, *b;
  pool_get(p, a);
  pool_get(p, b);
  pool_put_index(p, 0);
  // Debug builds stop at the assertion; release builds ignore the second put
  // instead of handing index 0 out twice.
  EXPECT_DEBUG_DEATH(pool_put_index(p, 0), "");
  // Index 9 is past len(), which is_free_index counts as free.
  EXPECT_DEBUG_DEATH(pool_put_index(p, 9), "");
  EXPECT_EQ(pool_elts(p), 1u);
  pool_get(p, a);
  pool_get(p, b);
  EXPECT_NE(a, b);
}

}  // namespace
