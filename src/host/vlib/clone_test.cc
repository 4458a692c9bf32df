// vlib_buffer_clone: whole copies of short buffers, private heads over a
// shared reference-counted tail for long ones, early stops when the pool
// runs out, more than 255 copies, and that every buffer comes back.
#include "host/vlib/buffer.h"
#include "host/vlib/test_host.h"

namespace {

// Each test builds a source buffer with make, records its contents through bytes, clones it and
// compares the copies with that record and with exact reference counts. SetUp starts a host whose
// pool is set to 1024 buffers, small enough for leave_free to park nearly all of them in held. The
// source has to be made before leave_free, since make takes a buffer too, and release_held must
// run before the next leave_free overwrites the list. Freeing goes through the returned indices,
// because a successful clone passes the source on to them.
class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_options o;
    o.buffers = 1024;
    test_host_start(o);
    vm = vlib_get_main();
  }
  // A buffer of `len` bytes at offset `at`, byte i = (i * 7 + seed) & 0xff.
  u32 make(u16 len, i16 at = 0, u8 seed = 1) {
    u32 bi;
    EXPECT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    // Set before the bytes are put, so that they start at this offset; -24 starts them in the
    // headroom.
    b->current_data = at;
    u8 *p = (u8 *)vlib_buffer_put_uninit(b, len);
    // Seed 1 gives 1, 8, 15 and so on; the chained test gives its second segment seed 9, so the
    // two differ.
    for (u32 i = 0; i < len; i++) p[i] = (u8)(i * 7 + seed);
    // The short and long tests look for this value in every copy, which shows that header fields
    // travel along.
    b->opaque[1] = 0x1234;
    b->error = 3;
    return bi;
  }
  std::string bytes(u32 bi) {
    return format(std::string(), "%U", format_vlib_buffer_contents, vm, vlib_get_buffer(vm, bi));
  }
  // Holds all but n free buffers.
  void leave_free(u32 n) {
    // n must not exceed the free count, or the unsigned difference wraps. With 1023 free,
    // leave_free(2) holds 1021.
    u32 have = vlib_buffer_n_free();
    held.resize(have - n);
    ASSERT_EQ(vlib_buffer_alloc(vm, held.data(), (u32)held.size()), held.size());
  }
  void release_held() {
    vlib_buffer_free(vm, held.data(), (u32)held.size());
    held.clear();
  }
  vlib_main_t *vm = nullptr;
  std::vector<u32> held;
};

TEST_F(CloneTest, ShortBuffersAreCopiedWhole) {
  // Whole copies up to head_end_offset + 256 bytes, inclusive.
  struct {
    u16 len, head_end;
  } cases[] = {{60, 256}, {400, 256}, {512, 256}, {320, 64}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " head_end " << c.head_end);
    u32 src = make(c.len, 24);
    std::string want = bytes(src);
    u32 out[4];
    ASSERT_EQ(vlib_buffer_clone(vm, src, out, 4, c.head_end), 4);
    EXPECT_EQ(out[0], src);
    for (u32 i = 0; i < 4; i++) {
      vlib_buffer_t *d = vlib_get_buffer(vm, out[i]);
      EXPECT_EQ(bytes(out[i]), want);
      EXPECT_EQ(d->ref_count, 1);
      EXPECT_EQ(d->current_data, 24);
      EXPECT_FALSE(d->flags & VLIB_BUFFER_NEXT_PRESENT);
      EXPECT_EQ(d->opaque[1], 0x1234u);
      // A repeated index would be freed twice below.
      for (u32 j = 0; j < i; j++) EXPECT_NE(out[i], out[j]);
    }
    vlib_buffer_free(vm, out, 4);
  }
  test_host_finish();
}

TEST_F(CloneTest, LongBuffersShareTheirTail) {
  u32 src = make(1500, -24);
  std::string want = bytes(src);
  u32 out[5];
  ASSERT_EQ(vlib_buffer_clone(vm, src, out, 5, 256), 5);
  vlib_buffer_t *s = vlib_get_buffer(vm, src);
  // One reference per head and none for the caller: the source is no longer freed by its own
  // index.
  EXPECT_EQ(s->ref_count, 5);
  EXPECT_EQ(s->current_data, -24 + 256) << "the source starts after the heads";
  EXPECT_EQ(s->current_length, 1500 - 256);
  for (u32 i = 0; i < 5; i++) {
    vlib_buffer_t *d = vlib_get_buffer(vm, out[i]);
    // Unlike a whole copy, the source is not among the results, as it has become the tail: 256
    // bytes in each head plus 1244 shared make 1500.
    EXPECT_NE(out[i], src);
    EXPECT_EQ(d->current_data, -24);
    EXPECT_EQ(d->current_length, 256);
    EXPECT_EQ(d->next_buffer, src);
    EXPECT_TRUE(d->flags & VLIB_BUFFER_NEXT_PRESENT);
    EXPECT_EQ(vlib_buffer_length_in_chain(vm, d), 1500u);
    EXPECT_EQ(bytes(out[i]), want);
    EXPECT_EQ(d->opaque[1], 0x1234u);
    EXPECT_EQ(d->ref_count, 1);
  }
  // Heads are private: writing one leaves the others alone.
  *(u8 *)vlib_buffer_get_current(vlib_get_buffer(vm, out[2])) ^= 0xff;
  EXPECT_EQ(bytes(out[1]), want);
  EXPECT_NE(bytes(out[2]), want);

  u32 before = vlib_buffer_n_free();
  vlib_buffer_free(vm, out, 4);
  EXPECT_EQ(s->ref_count, 1);
  EXPECT_EQ(vlib_buffer_n_free(), before + 4) << "the shared tail stays while a head holds it";
  // The last head takes the tail with it, so two buffers return here after the four above: six in
  // all.
  vlib_buffer_free_one(vm, out[4]);
  EXPECT_EQ(vlib_buffer_n_free(), before + 6);
  test_host_finish();
}

TEST_F(CloneTest, OneByteOverTheSlackIsShared) {
  // One byte past the limits that still copy whole: 256 + 256 + 1 = 513 and 64 + 256 + 1 = 321.
  for (auto [len, head_end] : {std::pair<u16, u16>{513, 256}, {321, 64}}) {
    u32 src = make(len);
    u32 out[2];
    ASSERT_EQ(vlib_buffer_clone(vm, src, out, 2, head_end), 2);
    EXPECT_EQ(vlib_get_buffer(vm, out[0])->next_buffer, src) << len;
    EXPECT_EQ(vlib_get_buffer(vm, src)->ref_count, 2) << len;
    vlib_buffer_free(vm, out, 2);
  }
  test_host_finish();
}

TEST_F(CloneTest, OneCopyOfALongBufferIsTheSourceItself) {
  u32 src = make(1000);
  u32 out[1];
  ASSERT_EQ(vlib_buffer_clone(vm, src, out, 1, 256), 1);
  // 1000 bytes is over the 512 limit, yet a single copy has nobody to share with, so no head is
  // split off and the length stays whole.
  EXPECT_EQ(out[0], src);
  vlib_buffer_t *s = vlib_get_buffer(vm, src);
  EXPECT_EQ(s->current_length, 1000);
  EXPECT_EQ(s->ref_count, 1);
  vlib_buffer_free_one(vm, src);
  test_host_finish();
}

TEST_F(CloneTest, ChainedSourceSharesEverySegment) {
  u32 src = make(1200);
  u32 tail = make(700, 0, 9);
  vlib_buffer_t *s = vlib_get_buffer(vm, src);
  s->next_buffer = tail;
  s->flags |= VLIB_BUFFER_NEXT_PRESENT;
  std::string want = bytes(src);
  u32 out[3];
  ASSERT_EQ(vlib_buffer_clone(vm, src, out, 3, 128), 3);
  // Three chains run through the second segment as well, so it needs its own count of 3; a count
  // on the first segment alone would not protect it.
  EXPECT_EQ(vlib_get_buffer(vm, tail)->ref_count, 3);
  for (u32 bi : out) {
    EXPECT_EQ(vlib_buffer_length_in_chain(vm, vlib_get_buffer(vm, bi)), 1900u);
    EXPECT_EQ(bytes(bi), want);
  }
  vlib_buffer_free(vm, out, 3);
  test_host_finish();
}

TEST_F(CloneTest, PoolExhaustionStopsEarly) {
  // Short: whole copies until the pool is empty; the source is copy 0.
  u32 src = make(100);
  leave_free(2);
  u32 out[6];
  // Two free buffers plus the source give three copies; only the first three entries of out may be
  // freed.
  EXPECT_EQ(vlib_buffer_clone(vm, src, out, 6, 256), 3);
  EXPECT_EQ(out[0], src);
  vlib_buffer_free(vm, out, 3);
  release_held();

  // Long: as many heads as there are buffers.
  src = make(1500);
  leave_free(2);
  // Here the source serves as tail and not as a copy, so two free buffers give two heads, and its
  // count follows the heads made, not the six asked for.
  EXPECT_EQ(vlib_buffer_clone(vm, src, out, 6, 256), 2);
  EXPECT_EQ(vlib_get_buffer(vm, src)->ref_count, 2);
  vlib_buffer_free(vm, out, 2);
  release_held();

  // Long with no buffer at all: nothing made, the source untouched and still ours.
  src = make(1500);
  std::string want = bytes(src);
  leave_free(0);
  // out still holds indices from the earlier rounds, so after a return of 0 the source is freed by
  // its own index.
  EXPECT_EQ(vlib_buffer_clone(vm, src, out, 6, 256), 0);
  vlib_buffer_t *s = vlib_get_buffer(vm, src);
  EXPECT_EQ(s->ref_count, 1);
  EXPECT_EQ(s->current_length, 1500);
  EXPECT_EQ(bytes(src), want);
  release_held();
  vlib_buffer_free_one(vm, src);
  test_host_finish();
}

TEST_F(CloneTest, MoreThan255CopiesSpreadOverSharedCopies) {
  u32 src = make(1500);
  std::string want = bytes(src);
  std::vector<u32> out(600);
  ASSERT_EQ(vlib_buffer_clone(vm, src, out.data(), 600, 256), 600);
  std::map<u32, u32> heads_per_tail;
  for (u32 bi : out) {
    vlib_buffer_t *d = vlib_get_buffer(vm, bi);
    ASSERT_TRUE(d->flags & VLIB_BUFFER_NEXT_PRESENT);
    heads_per_tail[d->next_buffer]++;
    EXPECT_EQ(bytes(bi), want);
  }
  // At most 255 heads share a tail, so 600 need three: the source with 255 and two copies of it
  // for the other 345.
  EXPECT_EQ(heads_per_tail.size(), 3u);
  EXPECT_EQ(heads_per_tail[src], 255u) << "the source takes the first 255";
  for (auto [tail, n] : heads_per_tail) EXPECT_EQ(vlib_get_buffer(vm, tail)->ref_count, n);
  vlib_buffer_free(vm, out.data(), 600);
  test_host_finish();
}

TEST_F(CloneTest, ExhaustionWithMoreThan255CopiesReturnsEverything) {
  u32 src = make(1500);
  leave_free(300);  // two shared copies and 298 heads
  std::vector<u32> out(600);
  u16 n = vlib_buffer_clone(vm, src, out.data(), 600, 256);
  // With 255 heads on the source, 43 remain, which fit on one shared copy. The other can end up
  // without a head, and then no returned index leads to it.
  EXPECT_EQ(n, 298);
  vlib_buffer_free(vm, out.data(), n);
  release_held();
  test_host_finish();
}

TEST_F(CloneTest, CloneOfACloneKeepsCountsRight) {
  u32 src = make(1500);
  u32 first[2];
  ASSERT_EQ(vlib_buffer_clone(vm, src, first, 2, 600), 2);
  // first[0] is a 600-byte head over the shared source: long for a 64-byte head end.
  u32 second[3];
  ASSERT_EQ(vlib_buffer_clone(vm, first[0], second, 3, 64), 3);
  // first[0] has itself become a shared tail, so each second chain is 64 + 536 + 900 = 1500 bytes
  // and ends in src.
  EXPECT_EQ(vlib_get_buffer(vm, src)->ref_count, 4) << "first[1] plus three second heads";
  for (u32 bi : second) EXPECT_EQ(vlib_buffer_length_in_chain(vm, vlib_get_buffer(vm, bi)), 1500u);
  vlib_buffer_free(vm, second, 3);
  // Only first[1] is left to free: first[0] went with the last of the second heads.
  vlib_buffer_free(vm, first + 1, 1);
  test_host_finish();
}

}  // namespace
