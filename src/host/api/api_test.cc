// The message table, dispatch, refusal of malformed frames, the core
// messages and the table-driven JSON functions, through in-process clients.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include "host/api/api.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <fstream>

#include "host/api/api_desc.h"
#include "host/api/api_priv.h"
#include "host/api/client.h"
#include "host/api/memclnt.h"
#include "host/vlib/test_host.h"
#include "host/vnet/api_types.h"

namespace {

// Packed, so the offsets the tests use by hand hold: id at 0, client_index at 2, context at 6 and
// n at 10, 14 bytes in all. A field added here must be added to req() too.
struct __attribute__((packed)) t_req_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u32 n;
};

// Read back by offset in the ordering test: context at 2, retval at 6, barrier_depth at 10,
// client_index_seen at 14, n at 18, 22 bytes in all.
struct __attribute__((packed)) t_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 barrier_depth;
  u32 client_index_seen;
  u32 n;
};

// 0xffff doubles as the mark for "not registered yet". Once set, this is the first of three
// consecutive ids, in host order.
u16 t_base = 0xffff;  // t_req, t_req_mp, t_reply

// Serves both t_req and t_req_mp. It reports the barrier depth it sees while running, so the test
// can tell from the reply how the message was dispatched.
void t_handler(void *msg) {
  auto *mp = (t_req_t *)msg;
  vl_api_registration_t *rp = vl_api_client_index_to_registration(mp->client_index);
  // The lookup comes before the allocation, so leaving early has nothing to release.
  if (!rp) return;
  auto *r = (t_reply_t *)vl_msg_api_alloc(sizeof(t_reply_t));
  r->_vl_msg_id = clib_host_to_net_u16(t_base + 2);
  // Echoed without a swap: context and n arrive in network order and go back in it. The client
  // index is echoed raw as well, because it is an opaque handle and not a number on the wire.
  r->context = mp->context;
  r->barrier_depth = clib_host_to_net_u32(vlib_worker_thread_barrier_depth());
  r->client_index_seen = mp->client_index;
  r->n = mp->n;
  vl_api_send_msg(rp, (u8 *)r);
}

void register_test_messages() {
  // The message table belongs to the process and outlives a single test, while SetUp runs before
  // each one. Only the first call may reserve and name the ids.
  if (t_base != 0xffff) return;
  api_main_t *am = vlibapi_get_main();
  t_base = vl_msg_api_get_msg_ids("t_test_00000001", 3);
  vl_msg_api_add_msg_name_crc(am, "t_req_11111111", t_base);
  vl_msg_api_add_msg_name_crc(am, "t_req_mp_22222222", t_base + 1);
  vl_msg_api_add_msg_name_crc(am, "t_reply_33333333", t_base + 2);
  // Both ids get the same handler and size and differ in is_mp_safe alone (0 for t_req, 1 for
  // t_req_mp), so a difference in barrier depth can come only from that flag.
  for (int i = 0; i < 2; i++) {
    vl_msg_api_msg_config_t c{};
    c.id = t_base + i;
    c.name = i ? "t_req_mp" : "t_req";
    c.handler = t_handler;
    c.size = sizeof(t_req_t);
    c.is_mp_safe = (u8)i;
    vl_msg_api_config(&c);
  }
  // The reply gets a name but no handler, since it travels from the host to the client.
  vl_msg_api_msg_config_t c{};
  c.id = t_base + 2;
  c.name = "t_reply";
  vl_msg_api_config(&c);
}

// The id, context and n are written in network order. The client index is copied as raw bytes,
// which lets a test plant a false handle and see whether it survives.
std::string req(u16 id, u32 context, u32 client_index = 0, u32 n = 0) {
  std::string m(sizeof(t_req_t), '\0');
  vl_api_put_u16(&m, 0, id);
  memcpy(&m[2], &client_index, 4);
  vl_api_put_u32(&m, 6, context);
  vl_api_put_u32(&m, 10, n);
  return m;
}

// The client index at offset 2 stays zero. The sender's own handle counts, not the one in the
// bytes.
std::string ping(u32 context) {
  std::string m(sizeof(vl_api_control_ping_t), '\0');
  vl_api_put_u16(&m, 0, VL_API_CONTROL_PING);
  vl_api_put_u32(&m, 6, context);
  return m;
}

std::string framed(const std::string &msg) {
  return vl_api_frame(msg.data(), (u32)msg.size());
}

// The bytes need not line up with frames: part of a frame, or several in a row, may go in at once.
// False means that the stream was refused and the client is finished.
bool feed(vl_api_registration_t *rp, const std::string &bytes) {
  return vl_api_client_stream_input(rp, (const u8 *)bytes.data(), bytes.size());
}

// A memory client's answer to one framed request.
std::vector<std::string> roundtrip(vl_api_registration_t *rp, const std::string &msg) {
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(feed(rp, framed(msg)));
  return vl_api_memory_client_take_messages(rp);
}

class ApiTest : public ::testing::Test {
 protected:
  // t_base has to be valid before a test body builds a request from it.
  void SetUp() override { register_test_messages(); }
};

TEST_F(ApiTest, MessageIdsNamesAndLookups) {
  // The core table comes first, so its ids are fixed.
  EXPECT_EQ(vl_msg_api_get_msg_index("sockclnt_create_bbd45eb4"), VL_API_SOCKCLNT_CREATE);
  EXPECT_EQ(vl_msg_api_get_msg_index("control_ping_d727b934"), VL_API_CONTROL_PING);
  // The core table starts at 1, which leaves id 0 without a message. The checks on entry 0 below
  // and on the "id 0" frame further down rely on that.
  EXPECT_EQ(vl_msg_api_get_first_msg_id(VL_API_MEMCLNT_TABLE), 1);

  // Blocks are handed out back to back: if a were 40, its two ids would be 40 and 41, and b would
  // be 42.
  u16 a = vl_msg_api_get_msg_ids("lookup_a_0000000a", 2);
  u16 b = vl_msg_api_get_msg_ids("lookup_b_0000000b", 1);
  // Reserving a known name again yields its first block and does not use up new ids.
  EXPECT_EQ(vl_msg_api_get_msg_ids("lookup_a_0000000a", 2), a);
  EXPECT_EQ(b, a + 2);
  EXPECT_EQ(vl_msg_api_get_first_msg_id("lookup_b_0000000b"), b);
  // A failed search for a block gives 0xffff, as block ids are 16 bits wide. The searches for a
  // message further down fail with ~0u instead.
  EXPECT_EQ(vl_msg_api_get_first_msg_id("lookup_c_0000000c"), 0xffff);

  api_main_t *am = vlibapi_get_main();
  vl_msg_api_add_msg_name_crc(am, "la_dump_aaaaaaaa", a);
  vl_msg_api_add_msg_name_crc(am, "la_details_bbbbbbbb", a + 1);
  // A name_crc already known keeps its id.
  vl_msg_api_add_msg_name_crc(am, "la_dump_aaaaaaaa", b);
  EXPECT_EQ(vl_msg_api_get_msg_index("la_dump_aaaaaaaa"), a);
  EXPECT_EQ(vl_msg_api_get_msg_index("la_details_bbbbbbbb"), a + 1u);
  // A search by bare name leaves the checksum out, so "la_details" finds la_details_bbbbbbbb.
  EXPECT_EQ(vl_msg_api_get_msg_index_by_name("la_details"), a + 1u);
  // The right name with another checksum must not match: the two sides would disagree about the
  // layout of the message.
  EXPECT_EQ(vl_msg_api_get_msg_index("la_dump_00000000"), ~0u);
  EXPECT_EQ(vl_msg_api_get_msg_index_by_name("nonesuch"), ~0u);
  // Ids never reserved have no entry; names on them are refused.
  EXPECT_EQ(vl_api_get_msg_data(0), nullptr);
  EXPECT_EQ(vl_api_get_msg_data(0xfff0), nullptr);
  vl_msg_api_add_msg_name_crc(am, "stray_cccccccc", 0xfff0);
  EXPECT_EQ(vl_msg_api_get_msg_index("stray_cccccccc"), ~0u);

  bool listed = false;
  // The pair must match in both parts. An entry carrying b would show that the second registration
  // had replaced the first.
  for (const auto &[name, id] : vl_msg_api_message_table())
    if (name == "la_dump_aaaaaaaa" && id == a) listed = true;
  EXPECT_TRUE(listed);
}

// Checks three promises through one stream: replies come in request order, a handler sees its
// sender's true handle, and the barrier is held for t_req but not for t_req_mp.
TEST_F(ApiTest, HandlersRunInOrderUnderTheBarrierUnlessMpSafe) {
  test_host_options o;
  // Two workers, so that the barrier has threads to hold back.
  o.workers = 2;
  o.manual_clock = false;
  test_host_start(o);
  vl_api_registration_t *rp = vl_api_memory_client_create("t");
  // One stream, three requests: the replies keep their order. The client
  // index in the request is ignored in favour of the sender's own.
  std::string in =
      framed(req(t_base, 7, 0xdeadbeef, 1)) + framed(req(t_base + 1, 8, 0, 2)) + framed(ping(9));
  // The three frames go in with one call, so the order of the replies is decided by dispatch and
  // not by the timing of separate feeds.
  ASSERT_TRUE(feed(rp, in));
  std::vector<std::string> out = vl_api_memory_client_take_messages(rp);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(out[i].size(), sizeof(t_reply_t));
    EXPECT_EQ(vl_api_get_u16(out[i], 0), t_base + 2);
    // The requests carried contexts 7 and 8 and n values 1 and 2, hence 7 + i here and 1 + i
    // below.
    EXPECT_EQ(vl_api_get_u32(out[i], 2), 7u + i);
    u32 seen;
    // Copied raw, because the handler echoes the handle without a swap. One request carried
    // 0xdeadbeef and the other 0, yet both must come back as the sender's handle.
    memcpy(&seen, &out[i][14], 4);
    EXPECT_EQ(seen, rp->client_index);
    EXPECT_EQ(vl_api_get_u32(out[i], 18), 1u + i);
  }
  EXPECT_GT(vl_api_get_u32(out[0], 10), 0u) << "t_req ran without the barrier";
  EXPECT_EQ(vl_api_get_u32(out[1], 10), 0u) << "t_req_mp took the barrier";
  EXPECT_EQ(vl_api_get_u16(out[2], 0), VL_API_CONTROL_PING_REPLY);
  EXPECT_EQ(vl_api_get_u32(out[2], 2), 9u);
  // The barrier must be released again once the input has been worked off, or the workers would
  // stay stopped.
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);
  vl_api_memory_client_delete(rp);
  test_host_finish();
}

// A handle kept past its client's deletion must find nobody, even after another client has been
// created.
TEST_F(ApiTest, HandlesOfDeletedClientsStayDead) {
  vl_api_registration_t *a = vl_api_memory_client_create("a");
  u32 ha = a->client_index;
  EXPECT_EQ(vl_api_client_index_to_registration(ha), a);
  vl_api_memory_client_delete(a);
  EXPECT_EQ(vl_api_client_index_to_registration(ha), nullptr);
  // The new client may take over the place of the old one. Its handle must differ all the same, or
  // a late reply meant for a would reach b.
  vl_api_registration_t *b = vl_api_memory_client_create("b");
  EXPECT_NE(b->client_index, ha);
  EXPECT_EQ(vl_api_client_index_to_registration(ha), nullptr);
  EXPECT_EQ(vl_api_client_index_to_registration(b->client_index), b);
  EXPECT_EQ(vl_api_client_index_to_registration(~0u), nullptr);
  // A message to nobody is only freed.
  vl_api_send_msg(nullptr, (u8 *)vl_msg_api_alloc(10));
  vl_api_memory_client_delete(b);
}

// One row of the table below. The pointer to member names the counter that this kind of frame must
// raise.
struct bad_frame_t {
  const char *what;
  std::string bytes;
  u64 vl_api_counters_t::*counter;
};

// A 16-byte header with the length at offset 8 and no body. This allows lengths that no real
// message here has, such as zero or one above the limit.
std::string header_only(u32 len) {
  std::string f(16, '\0');
  vl_api_put_u32(&f, 8, len);
  return f;
}

// Each case feeds a good ping, the bad frame and another ping to a client of its own. It then
// checks the counter, the single answer, the dead handle and that a second client still works.
TEST_F(ApiTest, MalformedFramesEndOnlyTheirOwnClient) {
  test_host_start();
  // The fixed part is complete, so the frame passes the minimum size for its id. Only the length
  // at offset 10 shows that the tail is absent.
  std::string json_truncated(sizeof(vl_api_api_json_encode_t), '\0');
  vl_api_put_u16(&json_truncated, 0, VL_API_API_JSON_ENCODE);
  vl_api_put_u32(&json_truncated, 10, 100);  // 100 bytes announced, none there
  // The id is known but has no handler, which is counted apart from an unknown id.
  std::string reply_id(sizeof(vl_api_control_ping_reply_t), '\0');
  vl_api_put_u16(&reply_id, 0, VL_API_CONTROL_PING_REPLY);
  // Order of the checks, as the rows show it: one byte cannot hold the two-byte id, and six bytes
  // of a ping hold the id but less than the message needs. In the garbage row the length reads
  // 0xffffffff, so it counts as oversized before its content matters.
  const bad_frame_t cases[] = {
      {"oversized length", header_only(VL_API_MAX_MSG_BYTES + 1),
       &vl_api_counters_t::refused_oversized},
      {"no room for an id", framed(std::string(1, '\x01')), &vl_api_counters_t::refused_short},
      {"empty message", header_only(0), &vl_api_counters_t::refused_short},
      {"below the message size", framed(ping(1).substr(0, 6)), &vl_api_counters_t::refused_short},
      {"unknown id", framed(req(0x7fff, 1)), &vl_api_counters_t::refused_unknown_id},
      {"id 0", framed(req(0, 1)), &vl_api_counters_t::refused_unknown_id},
      {"a reply", framed(reply_id), &vl_api_counters_t::refused_no_handler},
      {"shorter than it says", framed(json_truncated), &vl_api_counters_t::refused_truncated},
      {"garbage", std::string(64, '\xff'), &vl_api_counters_t::refused_oversized},
  };
  // Lives through the whole table, so damage done by one bad client would show in the next round
  // trip.
  vl_api_registration_t *good = vl_api_memory_client_create("good");
  for (const bad_frame_t &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh client for each row, because a refusal ends the one it hits.
    vl_api_registration_t *bad = vl_api_memory_client_create("bad");
    u32 handle = bad->client_index;
    // The counters add up over the life of the process and three rows share refused_short, so the
    // test compares with the value from just before the feed.
    u64 before = vl_api_get_counters().*c.counter;
    // The ping before the bad frame is still answered; nothing after it is.
    EXPECT_FALSE(feed(bad, framed(ping(5)) + c.bytes + framed(ping(6))));
    // Exactly one more: the ping behind the bad frame is dropped and not counted as a further
    // refusal.
    EXPECT_EQ(vl_api_get_counters().*c.counter, before + 1);
    std::vector<std::string> out = vl_api_memory_client_take_messages(bad);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(vl_api_get_u32(out[0], 2), 5u);
    // The handle is dead, but the registration object remains until it is deleted below. That is
    // why its answers could still be taken and why further input can be offered and refused.
    EXPECT_EQ(vl_api_client_index_to_registration(handle), nullptr);
    EXPECT_FALSE(feed(bad, framed(ping(7))));
    vl_api_memory_client_delete(bad);

    out = roundtrip(good, ping(42));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(vl_api_get_u32(out[0], 2), 42u);
  }

  // A client gone in the middle of a frame is counted and harms nobody.
  vl_api_registration_t *partial = vl_api_memory_client_create("partial");
  u64 partial_before = vl_api_get_counters().partial_at_close;
  // 20 bytes are the 16 of the header and 4 of the message. The length is known but the message is
  // incomplete, which is no error yet, so the feed still returns true.
  EXPECT_TRUE(feed(partial, framed(ping(1)).substr(0, 20)));
  vl_api_memory_client_delete(partial);
  EXPECT_EQ(vl_api_get_counters().partial_at_close, partial_before + 1);
  EXPECT_EQ(roundtrip(good, ping(43)).size(), 1u);
  vl_api_memory_client_delete(good);
  test_host_finish();
}

// The stream may break anywhere, inside the header, inside the length or between two frames,
// without changing the result.
TEST_F(ApiTest, FrameSplitAcrossReadsIsReassembled) {
  test_host_start();
  vl_api_registration_t *rp = vl_api_memory_client_create("split");
  std::string f = framed(ping(3)) + framed(ping(4));
  // One byte per call covers every possible break. Each call must return true, since an unfinished
  // frame is not a malformed one.
  for (char ch : f) ASSERT_TRUE(feed(rp, std::string(1, ch)));
  std::vector<std::string> out = vl_api_memory_client_take_messages(rp);
  ASSERT_EQ(out.size(), 2u);
  // Context 4 belongs to the second ping, so the end of the first frame was found at the right
  // byte.
  EXPECT_EQ(vl_api_get_u32(out[1], 2), 4u);
  vl_api_memory_client_delete(rp);
  test_host_finish();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define V2UZUR_SANITIZED 1
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the macros above. Clang answers through __has_feature, which needs an #if of its
// own: a preprocessor without it could not parse the call, even behind a defined() on the same
// line.
#define API_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define API_TEST_SANITIZED 1
#endif
#endif

#ifndef API_TEST_SANITIZED
// No memory for the copy a handler gets: the frame is refused, nothing is
// copied, the process lives on (exit status 0).
[[noreturn]] void allocation_failure_child() {
  // Large blocks always come from fresh mappings, never from freed heap.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  test_host_start();
  vl_api_registration_t *rp = vl_api_memory_client_create("oom");
  // A ping with a megabyte of trailing bytes: its copy is a megabyte.
  std::string f = framed(ping(5) + std::string(VL_API_MAX_MSG_BYTES - 10, 'x'));
  // All but the last byte arrive while memory is plentiful, into room for all.
  rp->transport->rx.reserve(f.size());
  // With one byte short the frame is incomplete, so no copy has been made for a handler yet.
  feed(rp, f.substr(0, f.size() - 1));
  std::string last = f.substr(f.size() - 1);
  long vm_kb = 0;
  std::ifstream st("/proc/self/status");
  // The line reads "VmSize:", blanks and a number of kilobytes. The offset 7 skips the label, and
  // atol skips the blanks.
  for (std::string l; std::getline(st, l);)
    if (l.rfind("VmSize:", 0) == 0) vm_kb = atol(l.c_str() + 7);
  struct rlimit rl;
  // The present size plus 256 KB: with VmSize at 200000 the limit is 200256 * 1024 = 205062144
  // bytes. Small allocations still fit, a copy of about a megabyte does not.
  rl.rlim_cur = (rlim_t)(vm_kb + 256) * 1024;
  // The hard limit stays open, so that the soft one can be lifted again after the feed.
  rl.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &rl);
  bool ok = feed(rp, last);
  rl.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &rl);
  // _exit skips exit handlers and static destructors, which must not run in this child while its
  // host is still up. Status 0 needs both signs: the feed was refused, and it was counted once as
  // a lack of memory.
  _exit(!ok && vl_api_get_counters().refused_no_memory == 1 ? 0 : 1);
}
#endif

TEST_F(ApiTest, MessageBufferAllocationFailureRefusesTheFrame) {
#ifdef API_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  // The death test runs the function in a child process, so neither the address space limit nor
  // the malloc setting reaches the other tests.
  EXPECT_EXIT(allocation_failure_child(), ::testing::ExitedWithCode(0), "");
#endif
}

// Walks through a client's life on the wire: it introduces itself and gets the message table,
// looks up ids, and says goodbye.
TEST_F(ApiTest, CoreMessagesAnswerLookups) {
  test_host_start();
  vl_api_registration_t *rp = vl_api_memory_client_create("");
  vl_api_sockclnt_create_t cr{};
  cr._vl_msg_id = clib_host_to_net_u16(VL_API_SOCKCLNT_CREATE);
  cr.context = clib_host_to_net_u32(77);
  strcpy(cr.name, "tester");
  std::vector<std::string> out = roundtrip(rp, std::string((const char *)&cr, sizeof cr));
  ASSERT_EQ(out.size(), 1u);
  const std::string &r = out[0];
  // The fixed part must be there before the fields at 6, 14 and 18 are read, as the getters return
  // 0 beyond the end and would blur the cause of a failure.
  ASSERT_GE(r.size(), sizeof(vl_api_sockclnt_create_reply_t));
  EXPECT_EQ(vl_api_get_u16(r, 0), VL_API_SOCKCLNT_CREATE_REPLY);
  EXPECT_EQ(vl_api_get_u32(r, 6), 77u);
  EXPECT_EQ(vl_api_get_u32(r, 14), rp->client_index);
  EXPECT_EQ(rp->name, "tester");
  u16 count = vl_api_get_u16(r, 18);
  // An entry takes 66 bytes, a two-byte id and a 64-byte name. With 100 entries the reply would be
  // 6600 bytes longer than its fixed part. Equality also rules out stray bytes at the end.
  ASSERT_EQ(r.size(), sizeof(vl_api_sockclnt_create_reply_t) + count * 66u);
  std::map<std::string, u16> table;
  for (u16 i = 0; i < count; i++) {
    const char *name = r.data() + 20 + i * 66 + 2;
    // A name that fills its 64 bytes has no terminator, so the search for one is bounded.
    table[std::string(name, strnlen(name, 64))] = vl_api_get_u16(r, 20 + i * 66);
  }
  // at() throws for an absent key, so a message left out of the table fails the test instead of
  // reading as id 0.
  EXPECT_EQ(table.at("t_req_mp_22222222"), t_base + 1);
  EXPECT_EQ(table.at("control_ping_reply_820d97aa"), VL_API_CONTROL_PING_REPLY);

  // Both lookups share one request layout, with the name at offset 10. The rows pair a hit with a
  // miss: a table name with another checksum, and a message name without its checksum, which this
  // lookup does not accept.
  struct lookup_t {
    u16 id;
    const char *name;
    i32 retval;
    u16 answer;
  } lookups[] = {
      {VL_API_GET_FIRST_MSG_ID, "t_test_00000001", 0, t_base},
      {VL_API_GET_FIRST_MSG_ID, "t_test_ffffffff", VL_API_RV_NO_SUCH_ENTRY, 0xffff},
      {VL_API_GET_MSG_INDEX, "t_reply_33333333", 0, (u16)(t_base + 2)},
      {VL_API_GET_MSG_INDEX, "t_reply", VL_API_RV_NO_SUCH_ENTRY, 0xffff},
  };
  for (const lookup_t &l : lookups) {
    SCOPED_TRACE(l.name);
    std::string m(sizeof(vl_api_get_msg_index_t), '\0');
    vl_api_put_u16(&m, 0, l.id);
    vl_api_put_u32(&m, 6, 5);
    // The terminator is not copied. It is there already, because the string was filled with zeros.
    memcpy(&m[10], l.name, strlen(l.name));
    out = roundtrip(rp, m);
    ASSERT_EQ(out.size(), 1u);
    // In these pairs the reply has the id right after its request.
    EXPECT_EQ(vl_api_get_u16(out[0], 0), l.id + 1);
    EXPECT_EQ((i32)vl_api_get_u32(out[0], 6), l.retval);
    EXPECT_EQ(vl_api_get_u16(out[0], 10), l.answer);
  }

  // sockclnt_delete answers, then the client is gone.
  u32 handle = rp->client_index;
  std::string del(sizeof(vl_api_sockclnt_delete_t), '\0');
  vl_api_put_u16(&del, 0, VL_API_SOCKCLNT_DELETE);
  vl_api_put_u32(&del, 6, 9);
  // True, unlike for a malformed frame: leaving by message is an orderly end, and its answer can
  // still be collected.
  EXPECT_TRUE(feed(rp, framed(del)));
  out = vl_api_memory_client_take_messages(rp);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(vl_api_get_u16(out[0], 0), VL_API_SOCKCLNT_DELETE_REPLY);
  EXPECT_EQ(vl_api_client_index_to_registration(handle), nullptr);
  // The message ended the handle. The registration object is still the test's to delete.
  vl_api_memory_client_delete(rp);
  test_host_finish();
}

// ---------------------------------------------------------------------------
// Table-driven JSON

struct __attribute__((packed)) j_inner_t {
  u16 port;
  u8 mac[6];
};

// Covers many field kinds in one message. Being packed, it puts big at the odd offset 13 (2 + 4 +
// 4 + 1 + 2), so the converters are also tried on unaligned fields.
struct __attribute__((packed)) j_msg_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u8 small;
  i16 delta;
  u64 big;
  bool flag;
  char name[8];
  u8 key[4];
  vl_api_address_t addr;
  vl_api_ip4_address_t ip4;
  j_inner_t inner;
};

// MAC and BYTES are different kinds: this field reads as "02:00:00:00:00:0a", while key in the
// outer message reads as plain hexadecimal digits.
const vl_api_field_t j_inner_fields[] = {
    VL_API_FIELD(j_inner_t, port, VL_API_FIELD_U16, 0),
    VL_API_FIELD(j_inner_t, mac, VL_API_FIELD_MAC, 0),
};
// NO_JSON hides a field from the JSON output and makes it an unknown field on input. NO_SWAP
// leaves its bytes alone when the byte order changes, as an opaque handle needs.
const vl_api_field_t j_fields[] = {
    VL_API_FIELD(j_msg_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
    VL_API_FIELD(j_msg_t, client_index, VL_API_FIELD_U32,
                 VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON),
    VL_API_FIELD(j_msg_t, context, VL_API_FIELD_U32, 0),
    VL_API_FIELD(j_msg_t, small, VL_API_FIELD_U8, 0),
    VL_API_FIELD(j_msg_t, delta, VL_API_FIELD_I16, 0),
    VL_API_FIELD(j_msg_t, big, VL_API_FIELD_U64, 0),
    VL_API_FIELD(j_msg_t, flag, VL_API_FIELD_BOOL, 0),
    VL_API_FIELD(j_msg_t, name, VL_API_FIELD_STRING, 0),
    VL_API_FIELD(j_msg_t, key, VL_API_FIELD_BYTES, 0),
    VL_API_FIELD(j_msg_t, addr, VL_API_FIELD_ADDRESS, 0),
    VL_API_FIELD(j_msg_t, ip4, VL_API_FIELD_IP4, 0),
    VL_API_FIELD_NESTED(j_msg_t, inner, j_inner_fields, 0),
};
// The name and the checksum given here come back as _msgname and _crc in the JSON output.
const vl_api_msg_desc_t j_desc = VL_API_MSG_DESC(j_msg_t, "j_msg", "01234567", j_fields);

// Takes one message from JSON to a struct and back, then through network order and into text, and
// checks the values at each stage.
TEST(ApiDesc, JsonRoundTripAndByteOrder) {
  // An integer may be given as text, in hexadecimal too, as big shows. It comes back as a number.
  // The key gives two of its four bytes; the others are zero, so it returns as "a0b10000".
  const char *json =
      R"({"_msgname":"j_msg","context":7,"small":255,"delta":-2,"big":"0x1122334455667788",)"
      R"("flag":true,"name":"abc","key":"a0b1","addr":"2001:db8::1","ip4":"10.1.2.3",)"
      R"("inner":{"port":8080,"mac":"02:00:00:00:00:0a"}})";
  int len = 0;
  std::string err;
  // The fields are in host order here, and the message comes from the message allocator, so it is
  // released with vl_msg_api_free at the end.
  auto *m = (j_msg_t *)vl_api_desc_fromjson(&j_desc, json, &len, &err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(len, (int)sizeof(j_msg_t));
  EXPECT_EQ(m->big, 0x1122334455667788ull);
  EXPECT_EQ(m->delta, -2);
  EXPECT_EQ(m->addr.af, ADDRESS_IP6);
  EXPECT_EQ(m->key[1], 0xb1);
  EXPECT_EQ(m->inner.mac[5], 0x0a);

  // Parsed and not compared as text, so the order of the keys does not matter.
  nlohmann::json back = nlohmann::json::parse(vl_api_desc_tojson(&j_desc, m));
  EXPECT_EQ(back["_msgname"], "j_msg");
  EXPECT_EQ(back["_crc"], "01234567");
  EXPECT_FALSE(back.contains("client_index"));
  EXPECT_EQ(back["big"], 0x1122334455667788ull);
  EXPECT_EQ(back["addr"], "2001:db8::1");
  EXPECT_EQ(back["ip4"], "10.1.2.3");
  EXPECT_EQ(back["inner"]["port"], 8080);
  EXPECT_EQ(back["inner"]["mac"], "02:00:00:00:00:0a");
  EXPECT_EQ(back["key"], "a0b10000");

  // Network order: every multi-byte field swapped except client_index.
  m->client_index = 0x01020304;
  vl_api_desc_endian(&j_desc, m, true);
  EXPECT_EQ(m->client_index, 0x01020304u);
  EXPECT_EQ(m->context, clib_host_to_net_u32(7));
  EXPECT_EQ(m->inner.port, clib_host_to_net_u16(8080));
  EXPECT_EQ(m->big, clib_host_to_net_u64(0x1122334455667788ull));
  // The way back is needed for the formatter below, which expects host order: it must print port
  // 8080.
  vl_api_desc_endian(&j_desc, m, false);
  EXPECT_EQ(m->context, 7u);

  std::string text = vl_api_desc_format(std::string(), &j_desc, m);
  // rfind with position 0 tests for a prefix. The id appears in this text although JSON hides it,
  // so NO_JSON has no effect on the formatter.
  EXPECT_EQ(text.rfind("vl_api_j_msg_t:\n  _vl_msg_id: 0\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  inner:\n    port: 8080\n"), std::string::npos) << text;
  vl_msg_api_free(m);
}

// Wrong input must yield no message and an exact text that names the field, with its path if it is
// nested, as in inner.nope.
TEST(ApiDesc, JsonErrorsNameTheField) {
  // Values just past an edge: 256 is one above what a u8 holds, 40000 exceeds the 32767 of an i16,
  // and eight characters leave no room for the terminator in name[8]. A negative number for an
  // unsigned field is reported as no integer, not as out of range.
  struct {
    const char *json, *error;
  } cases[] = {
      {R"([1])", "expected a JSON object"},
      {R"({"bogus":1})", "unknown field `bogus'"},
      {R"({"client_index":1})", "unknown field `client_index'"},
      {R"({"small":256})", "field `small': value out of range"},
      {R"({"small":-1})", "field `small': expected an integer"},
      {R"({"delta":40000})", "field `delta': value out of range"},
      {R"({"small":"12x"})", "field `small': expected an integer"},
      {R"({"small":1.5})", "field `small': expected an integer"},
      {R"({"name":"12345678"})", "field `name': longer than 7 bytes"},
      {R"({"key":"abc"})", "field `key': expected at most 4 bytes in hexadecimal"},
      {R"({"addr":"10.0.0.300"})", "field `addr': expected an address"},
      {R"({"ip4":"::1"})", "field `ip4': expected an IPv4 address"},
      {R"({"flag":2})", "field `flag': expected true or false"},
      {R"({"inner":{"port":1,"nope":2}})", "unknown field `inner.nope'"},
      {R"({"inner":{"mac":"02:00"}})", "field `inner.mac': expected a MAC address"},
      // An embedded NUL would hide the rest of the text from the handler.
      {R"({"name":"a\u0000b"})", "field `name': contains a NUL character"},
      {R"({"small":"1\u0000x"})", "field `small': contains a NUL character"},
      {R"({"addr":"10.0.0.1\u0000x"})", "field `addr': contains a NUL character"},
      {R"({"inner":{"mac":"02:00:00:00:00:0a\u0000"}})",
       "field `inner.mac': contains a NUL character"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    std::string err;
    int len = 0;
    // Null on failure, so there is nothing to free.
    EXPECT_EQ(vl_api_desc_fromjson(&j_desc, c.json, &len, &err), nullptr);
    EXPECT_EQ(err, c.error);
  }
}

TEST_F(ApiTest, JsonServiceEncodesAndDecodesByName) {
  test_host_start();
  vl_api_registration_t *rp = vl_api_memory_client_create("json");
  // Sends a payload behind the 14-byte fixed part, with its length at offset 10, and returns the
  // text or bytes behind the 14-byte fixed part of the reply. Encode and decode share this layout,
  // so one struct serves for both.
  auto call = [&](u16 id, const std::string &payload, i32 *retval) {
    std::string m(sizeof(vl_api_api_json_encode_t), '\0');
    vl_api_put_u16(&m, 0, id);
    vl_api_put_u32(&m, 10, (u32)payload.size());
    m += payload;
    std::vector<std::string> out = roundtrip(rp, m);
    EXPECT_EQ(out.size(), 1u);
    // Without a reply *retval keeps its old value. rv starts as 1, so the first call cannot pass
    // for a success in that case.
    if (out.empty()) return std::string();
    *retval = (i32)vl_api_get_u32(out[0], 6);
    return out[0].substr(14);
  };
  i32 rv = 1;
  std::string bin = call(VL_API_API_JSON_ENCODE, R"({"_msgname":"control_ping","context":5})", &rv);
  ASSERT_EQ(rv, 0) << bin;
  // The encoder's output is the message as it goes on the wire, in network order, so it can be
  // compared with a ping built by hand.
  EXPECT_EQ(bin, ping(5));

  std::string pr(sizeof(vl_api_control_ping_reply_t), '\0');
  vl_api_put_u16(&pr, 0, VL_API_CONTROL_PING_REPLY);
  vl_api_put_u32(&pr, 2, 12);
  vl_api_put_u32(&pr, 14, 4321);
  std::string json = call(VL_API_API_JSON_DECODE, pr, &rv);
  ASSERT_EQ(rv, 0) << json;
  EXPECT_EQ(json, R"({"_msgname":"control_ping_reply","_crc":"820d97aa","context":12,)"
                  R"("retval":0,"vpe_pid":4321})");

  // On failure the reply carries the reason where the result would be. 0x7fff is 32767. The first
  // 8 bytes of the ping reply still hold its id, so the error can name the message. t_req is
  // refused because it was registered without JSON functions.
  struct {
    u16 id;
    std::string payload, error;
  } errors[] = {
      {VL_API_API_JSON_ENCODE, "nope", "expected a JSON object"},
      {VL_API_API_JSON_ENCODE, R"({"context":1})", "the object names no message (_msgname)"},
      {VL_API_API_JSON_ENCODE, R"({"_msgname":"nonesuch"})", "unknown message `nonesuch'"},
      {VL_API_API_JSON_ENCODE, R"({"_msgname":"t_req"})", "message `t_req' has no JSON converter"},
      {VL_API_API_JSON_ENCODE, R"({"_msgname":"control_ping","x":1})", "unknown field `x'"},
      {VL_API_API_JSON_DECODE, "", "no message"},
      {VL_API_API_JSON_DECODE, std::string("\x7f\xff", 2), "unknown message id 32767"},
      {VL_API_API_JSON_DECODE, pr.substr(0, 8), "message `control_ping_reply' is truncated"},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.payload);
    std::string text = call(e.id, e.payload, &rv);
    EXPECT_EQ(rv, VL_API_RV_ERROR);
    EXPECT_EQ(text, e.error);
  }
  vl_api_memory_client_delete(rp);
  test_host_finish();
}

}  // namespace
