// The buffer pool: allocation state, chains, reference counts, copies,
// appending with allocation, accounting and double-free detection.
#include <numeric>

#include "host/vlib/buffer.h"
#include "host/vlib/test_host.h"

namespace {

// Runs the buffer calls against a host started with a 64-buffer pool, small enough that tests can
// empty it and work out exact free counts. Each test takes buffers singly, in bulk or as a linked
// chain, changes or copies them, then checks header fields, hex contents and the free count. Tests
// give back what they took before calling test_host_finish, so expected counts are 64 minus the
// buffers held at that point. The fixture's vm is set once the host has started and is used by all
// helpers.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_options o;
    o.buffers = 64;
    test_host_start(o);
    vm = vlib_get_main();
  }
  u32 alloc_one() {
    u32 bi = ~0u;
    EXPECT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    return bi;
  }
  // A chain of segments holding the given lengths, filled with a counting byte pattern.
  u32 chain(std::vector<u16> lengths) {
    // ~0u is the invalid index, so prev still holding it marks the first segment, which becomes
    // the head instead of being linked.
    u32 head = ~0u, prev = ~0u;
    // The counter runs on across segments and wraps after 255, so the bytes of a later segment
    // continue the pattern of the one before.
    u8 v = 0;
    for (u16 len : lengths) {
      u32 bi = alloc_one();
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      u8 *p = (u8 *)vlib_buffer_put_uninit(b, len);
      for (u16 i = 0; i < len; i++) p[i] = v++;
      if (prev == ~0u) {
        head = bi;
      } else {
        vlib_buffer_t *pb = vlib_get_buffer(vm, prev);
        // Linking leaves VLIB_BUFFER_TOTAL_LENGTH_VALID clear, so the first length query on a
        // chain of two or more segments has to walk it.
        pb->next_buffer = bi;
        pb->flags |= VLIB_BUFFER_NEXT_PRESENT;
      }
      prev = bi;
    }
    return head;
  }
  std::string bytes(u32 bi) {
    // The hex covers the whole chain, so two chains can be compared by payload with one string
    // comparison.
    return format(std::string(), "%U", format_vlib_buffer_contents, vm, vlib_get_buffer(vm, bi));
  }
  vlib_main_t *vm = nullptr;
};

TEST_F(BufferTest, AllocatedBuffersComeBackReset) {
  u32 bi = alloc_one();
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  EXPECT_EQ(vlib_get_buffer_index(vm, b), bi);
  // Dirties fields in both metadata cache lines, so a reset that covered only the first would be
  // caught.
  b->current_data = -20;
  b->current_length = 99;
  b->flags = VLIB_BUFFER_IS_TRACED;
  b->error = 7;
  b->opaque[3] = 0xdead;
  b->opaque2[5] = 0xbeef;
  b->trace_handle = 12;
  vlib_buffer_free_one(vm, bi);
  // The cache is last in, first out: the same buffer comes back.
  u32 again = alloc_one();
  // The checks below read through b, which describes the new allocation only if the same index
  // came back.
  ASSERT_EQ(again, bi);
  EXPECT_EQ(b->current_data, 0);
  EXPECT_EQ(b->current_length, 0);
  EXPECT_EQ(b->flags, 0u);
  EXPECT_EQ(b->ref_count, 1);
  EXPECT_EQ(b->error, 0);
  EXPECT_EQ(b->opaque[3], 0u);
  EXPECT_EQ(b->opaque2[5], 0u);
  EXPECT_EQ(b->trace_handle, 0u);
  vlib_buffer_free_one(vm, again);
  test_host_finish();
}

TEST_F(BufferTest, AllocStopsAtPoolSizeAndCountsAreKept) {
  EXPECT_EQ(vlib_buffer_n_total(), 64u);
  std::vector<u32> bis(80, ~0u);
  EXPECT_EQ(vlib_buffer_alloc(vm, bis.data(), 80), 64u);
  EXPECT_EQ(vlib_buffer_n_free(), 0u);
  // adjacent_find sees only neighbouring duplicates, so the indices are sorted first. Only the
  // first 64 entries were filled; the other 16 still hold ~0u.
  std::sort(bis.begin(), bis.begin() + 64);
  EXPECT_EQ(std::adjacent_find(bis.begin(), bis.begin() + 64), bis.begin() + 64) << "all distinct";
  u32 more;
  EXPECT_EQ(vlib_buffer_alloc(vm, &more, 1), 0u);
  std::string out = test_cli_ok("show buffers");
  EXPECT_NE(out.find("Used"), std::string::npos);
  EXPECT_NE(out.find("default-numa-0"), std::string::npos);
  vlib_buffer_free(vm, bis.data(), 64);
  EXPECT_EQ(vlib_buffer_n_free(), 64u);
  test_host_finish();
}

TEST_F(BufferTest, AdvancePushPutMoveTheCurrentData) {
  u32 bi = alloc_one();
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  u8 *p = (u8 *)vlib_buffer_put_uninit(b, 100);
  EXPECT_EQ(p, b->data);
  EXPECT_EQ(b->current_length, 100);
  vlib_buffer_advance(b, 14);
  EXPECT_EQ(b->current_data, 14);
  EXPECT_EQ(b->current_length, 86);
  u8 *h = (u8 *)vlib_buffer_push_uninit(b, 40);  // into the pre-data area
  // 14 - 40 = -26, and the length grows from 86 to 126. The 128 bytes of pre_data lie directly
  // before data, so the header still lands inside the buffer.
  EXPECT_EQ(b->current_data, -26);
  EXPECT_EQ(b->current_length, 126);
  EXPECT_EQ(h, b->data - 26);
  EXPECT_GE(h, b->pre_data);
  // A negative advance moves back and lengthens the segment: -26 - 10 = -36 and 126 + 10 = 136.
  vlib_buffer_advance(b, -10);
  EXPECT_EQ(b->current_data, -36);
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, b), 136u);
  vlib_buffer_free_one(vm, bi);
  test_host_finish();
}

TEST_F(BufferTest, LengthInChainWalksOnceThenUsesTheTotal) {
  u32 head = chain({100, 200, 300});
  vlib_buffer_t *b = vlib_get_buffer(vm, head);
  EXPECT_FALSE(b->flags & VLIB_BUFFER_TOTAL_LENGTH_VALID);
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, b), 600u);
  EXPECT_TRUE(b->flags & VLIB_BUFFER_TOTAL_LENGTH_VALID);
  // The stored total is 200 + 300, without the head's 100, so advancing or pushing on the head
  // does not make it stale.
  EXPECT_EQ(b->total_length_not_including_first_buffer, 500u);
  EXPECT_EQ(vlib_buffer_n_free(), 61u);
  vlib_buffer_free_one(vm, head);
  EXPECT_EQ(vlib_buffer_n_free(), 64u) << "the whole chain is freed";
  test_host_finish();
}

TEST_F(BufferTest, FreeNoNextKeepsTheTail) {
  u32 head = chain({10, 20});
  // The tail's index is read while the head is still allocated, since the link lives in the head's
  // header.
  u32 tail = vlib_get_buffer(vm, head)->next_buffer;
  vlib_buffer_free_no_next(vm, &head, 1);
  EXPECT_EQ(vlib_buffer_n_free(), 63u);
  EXPECT_EQ(vlib_get_buffer(vm, tail)->current_length, 20);
  vlib_buffer_free_one(vm, tail);
  test_host_finish();
}

TEST_F(BufferTest, SharedBufferIsOnlyDecremented) {
  u32 bi = alloc_one();
  vlib_buffer_t *b = vlib_get_buffer(vm, bi);
  // Stands in for three chains sharing the buffer: two frees take the count from 3 to 1 with the
  // buffer still out of the pool, and the third returns it.
  b->ref_count = 3;
  vlib_buffer_free_one(vm, bi);
  vlib_buffer_free_one(vm, bi);
  EXPECT_EQ(b->ref_count, 1);
  EXPECT_EQ(vlib_buffer_n_free(), 63u);
  vlib_buffer_free_one(vm, bi);
  EXPECT_EQ(vlib_buffer_n_free(), 64u);
  test_host_finish();
}

TEST_F(BufferTest, CopyIsADeepIndependentChain) {
  u32 head = chain({60, 2048, 5});
  vlib_buffer_t *s = vlib_get_buffer(vm, head);
  s->current_data = 0;
  // Leaves 56 of the head's 60 bytes, so the copy must keep a non-zero data offset as well as the
  // contents.
  vlib_buffer_advance(s, 4);
  s->error = 9;
  s->opaque[0] = 0x11;
  s->opaque2[0] = 0x22;
  vlib_buffer_t *d = vlib_buffer_copy(vm, s);
  ASSERT_NE(d, nullptr);
  u32 di = vlib_get_buffer_index(vm, d);
  EXPECT_EQ(bytes(di), bytes(head));
  EXPECT_EQ(d->current_data, 4);
  EXPECT_EQ(d->error, 9);
  EXPECT_EQ(d->opaque[0], 0x11u);
  EXPECT_EQ(d->opaque2[0], 0x22u);
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, d), 56u + 2048 + 5);
  // Steps to the next segment before checking, so it covers the segments after the head; a count
  // above 1 would mean the copy shares them.
  for (vlib_buffer_t *x = d; x->flags & VLIB_BUFFER_NEXT_PRESENT;) {
    x = vlib_get_buffer(vm, x->next_buffer);
    EXPECT_EQ(x->ref_count, 1);
  }
  *(u8 *)vlib_buffer_get_current(d) ^= 0xff;
  EXPECT_NE(bytes(di), bytes(head));
  vlib_buffer_free_one(vm, head);
  vlib_buffer_free_one(vm, di);
  test_host_finish();
}

TEST_F(BufferTest, CopyFailsWholeWhenThePoolRunsOut) {
  u32 head = chain({10, 10, 10});
  std::vector<u32> hold(61);
  ASSERT_EQ(vlib_buffer_alloc(vm, hold.data(), 59), 59u);  // 2 left: too few for 3 segments
  EXPECT_EQ(vlib_buffer_copy(vm, vlib_get_buffer(vm, head)), nullptr);
  // 64 - 3 - 59 = 2, the same count as before the attempt.
  EXPECT_EQ(vlib_buffer_n_free(), 2u) << "a failed copy gives its segments back";
  vlib_buffer_free(vm, hold.data(), 59);
  vlib_buffer_free_one(vm, head);
  test_host_finish();
}

TEST_F(BufferTest, ChainAppendAllocatesSegments) {
  std::vector<u8> data(5000);
  std::iota(data.begin(), data.end(), 0);
  u32 head = alloc_one();
  vlib_buffer_t *first = vlib_get_buffer(vm, head), *last = first;
  memcpy(vlib_buffer_put_uninit(first, 100), data.data(), 100);
  EXPECT_EQ(vlib_buffer_chain_append_data_with_alloc(vm, first, &last, data.data() + 100, 4900),
            4900u);
  EXPECT_NE(last, first);
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, first), 5000u);
  // The head is filled up before a segment is added: 100 + 1948 = 2048, then 2048 and 904 make
  // 5000 in three buffers.
  EXPECT_EQ(first->current_length, 2048);
  EXPECT_EQ(vlib_buffer_n_free(), 61u) << "2048 + 2048 + 904";
  std::string want;
  for (u8 c : data) want += format(std::string(), "%02x", c);
  EXPECT_EQ(bytes(head), want);

  // With the pool empty the append stops where the room ends.
  std::vector<u32> hold(61);
  ASSERT_EQ(vlib_buffer_alloc(vm, hold.data(), 61), 61u);
  // The last segment holds 904 bytes, so room is 2048 - 904 = 1144; of the 4000 bytes offered only
  // those are copied, for a chain of 6144.
  u32 room = 2048 - last->current_length;
  EXPECT_EQ(vlib_buffer_chain_append_data_with_alloc(vm, first, &last, data.data(), 4000), room);
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, first), 5000u + room);
  vlib_buffer_free(vm, hold.data(), 61);
  vlib_buffer_free_one(vm, head);
  test_host_finish();
}

TEST_F(BufferTest, FormatShowsLengthsFlagsAndLinks) {
  u32 head = chain({30, 40});
  vlib_buffer_t *b = vlib_get_buffer(vm, head);
  // Called for its side effect: it stores the total and sets its valid flag, which the totlen-nifb
  // check below relies on.
  vlib_buffer_length_in_chain(vm, b);
  std::string s = format(std::string(), "%U", format_vlib_buffer, b);
  EXPECT_NE(s.find("current data 0, length 30"), std::string::npos) << s;
  EXPECT_NE(s.find("ref-count 1"), std::string::npos) << s;
  EXPECT_NE(s.find("next-present"), std::string::npos) << s;
  EXPECT_NE(s.find("totlen-nifb 40"), std::string::npos) << s;
  EXPECT_NE(s.find("next-buffer " + std::to_string(b->next_buffer)), std::string::npos) << s;
  vlib_buffer_free_one(vm, head);
  test_host_finish();
}

using BufferDeathTest = BufferTest;

TEST_F(BufferDeathTest, DoubleFreeAborts) {
  u32 bi = alloc_one();
  vlib_buffer_free_one(vm, bi);
  // The death check runs the statement in a child process, so the abort leaves this process and
  // its pool as they were.
  EXPECT_DEATH(vlib_buffer_free_one(vm, bi), "double free of buffer");
  // The chain walk checks every segment, not only the head.
  u32 head = chain({10, 10});
  u32 tail = vlib_get_buffer(vm, head)->next_buffer;
  vlib_buffer_free_one(vm, tail);
  EXPECT_DEATH(vlib_buffer_free_one(vm, head), "double free of buffer");
  // The tail is already back in the pool, so the head is freed without following its link; a chain
  // free would abort here too.
  vlib_buffer_free_no_next(vm, &head, 1);
  test_host_finish();
}

}  // namespace
