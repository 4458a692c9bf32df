// Reassembly of IPv4 fragments addressed to the host: orderings that make
// a whole datagram, refused fragments and what they cost the datagram,
// timeouts on the manual clock (in the node and from the expiry process), a
// full table, an ICMP echo that arrives and leaves in fragments, the trace
// and the commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/vlib/test_host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_reass_priv.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/vnet_test.h"

namespace {

typedef std::vector<u8> bytes_t;

struct captured_t {
  bytes_t bytes;
  u32 n_segments;
  u32 first_segment_length;
  uword length_in_chain;
  bool l3_at_current;
};
std::vector<captured_t> sent, delivered;

uword capture(vlib_main_t *vm, vlib_frame_t *frame, std::vector<captured_t> &into) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    captured_t c;
    c.n_segments = 0;
    c.first_segment_length = b->current_length;
    for (vlib_buffer_t *s = b;; s = vlib_get_buffer(vm, s->next_buffer)) {
      u8 *p = (u8 *)vlib_buffer_get_current(s);
      c.bytes.insert(c.bytes.end(), p, p + s->current_length);
      c.n_segments++;
      if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    }
    c.length_in_chain = vlib_buffer_length_in_chain(vm, b);
    c.l3_at_current = vnet_buffer(b)->l3_hdr_offset == b->current_data;
    into.push_back(std::move(c));
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

uword test_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return capture(vm, frame, sent);
}
uword test_proto_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return capture(vm, frame, delivered);
}

VLIB_REGISTER_NODE(reass_test_tx_node) = {
    .function = test_tx_fn,
    .name = "reass-test-tx",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(reass_test_proto_node) = {
    .function = test_proto_fn,
    .name = "reass-test-proto",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

const u8 PROTO = 253;
const char *const PEER = "10.0.0.2";
const char *const HOST = "10.0.0.1";

bytes_t counting(u32 n, u8 seed = 1) {
  bytes_t v(n);
  for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 13 + seed);
  return v;
}

// One fragment: payload[start, end) of a datagram, MF as given.
bytes_t fragment(const bytes_t &payload, u32 start, u32 end, bool more, u16 id = 0x4242,
                 u8 proto = PROTO) {
  u16 flags = (u16)(start / 8) | (more ? IP4_HEADER_FLAG_MORE_FRAGMENTS : 0);
  return packet_builder()
      .ip4(PEER, HOST, proto, 64, id, flags)
      .raw(bytes_t(payload.begin() + start, payload.begin() + end))
      .build();
}

// The datagram the fragments stand for, as the protocol must receive it.
bytes_t whole(const bytes_t &payload, u16 id = 0x4242, u8 proto = PROTO) {
  return packet_builder().ip4(PEER, HOST, proto, 64, id, 0).raw(payload).build();
}

// Fragments cut at the given payload offsets (the last one ends the payload).
std::vector<bytes_t> cut(const bytes_t &payload, const std::vector<u32> &at, u16 id = 0x4242) {
  std::vector<bytes_t> v;
  u32 start = 0;
  for (size_t i = 0; i <= at.size(); i++) {
    u32 end = i < at.size() ? at[i] : (u32)payload.size();
    v.push_back(fragment(payload, start, end, i < at.size(), id));
    start = end;
  }
  return v;
}

class ip4_reass : public ::testing::Test {
 protected:
  vlib_main_t *vm = nullptr;
  u32 pg0 = ~0u;
  u8 mac0[6];

  void SetUp() override {
    sent.clear();
    delivered.clear();
    test_host_start();
    vm = vlib_get_main();
    vnet_main_t *vnm = vnet_get_main();
    pg0 = pg_interface_add_or_get(&pg_main, 0);
    vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm, pg0);
    memcpy(mac0, hi->hw_address, 6);
    vnet_set_interface_output_node(vnm, hi->hw_if_index, reass_test_tx_node.index);
    ASSERT_EQ(vnet_sw_interface_admin_up(vnm, pg0), nullptr);
    test_cli_ok("set interface ip address pg0 10.0.0.1/24");
    ip4_register_protocol(PROTO, reass_test_proto_node.index);
  }

  // IPv4 packets received on pg0 from the peer, in one frame to ethernet-input.
  void receive(const std::vector<bytes_t> &packets) {
    std::vector<bytes_t> frames;
    for (const bytes_t &p : packets) {
      bytes_t f = packet_builder().eth("02:00:00:00:00:01", "02:00:00:00:00:02", 0x0800).build();
      memcpy(f.data(), mac0, 6);
      f.insert(f.end(), p.begin(), p.end());
      frames.push_back(f);
    }
    vnet_test_inject(ethernet_input_node.index, pg0, frames);
  }
  void receive_each(const std::vector<bytes_t> &packets) {
    for (const bytes_t &p : packets) receive({p});
  }

  u64 counter(u32 code) { return vlib_node_get_counter(ip4_local_reassembly_node.index, code); }
  u32 entries() { return ip4_reass_table(0)->n_entries.load(); }
  u32 held() { return ip4_reass_table(0)->n_buffers.load(); }
};

}  // namespace

// Orderings that make the datagram whole: it arrives once, as the header it
// would have had unfragmented, in one chain whose lengths agree.
TEST_F(ip4_reass, orderings_deliver_the_datagram) {
  struct {
    const char *what;
    u32 payload_bytes;
    std::vector<u32> cuts;
    std::vector<u32> order;  // indices into the fragments, repeats allowed
    u32 duplicates;
    bool one_frame;
  } cases[] = {
      {"in order", 3000, {1480, 2960}, {0, 1, 2}, 0, false},
      {"reversed", 3000, {1480, 2960}, {2, 1, 0}, 0, false},
      {"middle first, one frame", 3000, {1480, 2960}, {1, 0, 2}, 0, true},
      {"last first", 1500, {1480}, {1, 0}, 0, false},
      {"duplicate first and middle", 3000, {1480, 2960}, {0, 0, 1, 1, 2}, 2, false},
      {"duplicates in one frame", 3000, {1480, 2960}, {1, 2, 1, 0}, 1, true},
      {"tiny fragments", 64, {8, 16, 24, 32, 40, 48, 56}, {7, 3, 0, 5, 1, 6, 2, 4}, 0, false},
      // Headers the protocol reads come to the first segment.
      {"tiny first fragment", 1500, {8, 16, 1480}, {3, 2, 1, 0}, 0, false},
      {"one byte at the end", 1481, {1480}, {0, 1}, 0, false},
      // Fragments that span buffers of their own: chains linked into one.
      {"chained fragments", 5000, {4000}, {1, 0}, 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    delivered.clear();
    u64 reassembled = counter(IP4_REASS_ERROR_REASSEMBLED);
    u64 duplicate = counter(IP4_REASS_ERROR_DUPLICATE);
    bytes_t payload = counting(c.payload_bytes);
    std::vector<bytes_t> f = cut(payload, c.cuts), in;
    for (u32 i : c.order) in.push_back(f[i]);
    if (c.one_frame)
      receive(in);
    else
      receive_each(in);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, whole(payload));
    EXPECT_EQ(delivered[0].length_in_chain, delivered[0].bytes.size());
    EXPECT_TRUE(delivered[0].l3_at_current);
    EXPECT_GE(delivered[0].first_segment_length,
              std::min<u32>((u32)delivered[0].bytes.size(), 20 + IP4_REASS_HEAD_BYTES));
    EXPECT_EQ(counter(IP4_REASS_ERROR_REASSEMBLED), reassembled + 1);
    EXPECT_EQ(counter(IP4_REASS_ERROR_DUPLICATE), duplicate + c.duplicates);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(held(), 0u);
  }
  test_host_finish();
}

// What a refused fragment costs: itself, or its whole datagram; each drop
// counted once under its own reason, and nothing reaches the protocol.
TEST_F(ip4_reass, refused_fragments_counted_by_reason) {
  bytes_t p = counting(3000);
  struct {
    const char *what;
    std::vector<bytes_t> in;
    ip4_reass_error_t reason;
    u64 dropped;  // under reason
    u32 entries_left;
  } cases[] = {
      {"overlap with the one before",
       {fragment(p, 0, 1480, true), fragment(p, 1472, 2960, true)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"overlap with the one after",
       {fragment(p, 1480, 2960, true), fragment(p, 8, 1488, true)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"same start, other length",
       {fragment(p, 0, 1480, true), fragment(p, 0, 1488, true)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"two different ends",
       {fragment(p, 1480, 2000, false), fragment(p, 2960, 3000, false)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"data past the end",
       {fragment(p, 1480, 2000, false), fragment(p, 2000, 2008, true)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"end before data held",
       {fragment(p, 1480, 2960, true), fragment(p, 8, 1000, false)},
       IP4_REASS_ERROR_OVERLAP,
       2,
       0},
      {"not a multiple of 8 before the end",
       {fragment(p, 0, 1484, true)},
       IP4_REASS_ERROR_MALFORMED,
       1,
       0},
      {"empty fragment, datagram kept",
       {fragment(p, 0, 1480, true), fragment(p, 1480, 1480, false)},
       IP4_REASS_ERROR_MALFORMED,
       1,
       1},
      {"past 65535 alone",
       {packet_builder().ip4(PEER, HOST, PROTO, 64, 0x4242, 8189).raw(counting(24)).build()},
       IP4_REASS_ERROR_OVERSIZE,
       1,
       0},
      {"past 65535 with its datagram",
       {fragment(p, 0, 1480, true),
        packet_builder().ip4(PEER, HOST, PROTO, 64, 0x4242, 8189).raw(counting(24)).build()},
       IP4_REASS_ERROR_OVERSIZE,
       2,
       0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    delivered.clear();
    u64 before = counter(c.reason);
    receive_each(c.in);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(counter(c.reason), before + c.dropped);
    EXPECT_EQ(entries(), c.entries_left);
    ip4_reass_clear(vm);
  }

  // The last fragment whose 20-byte header would take the datagram to
  // 65536 bytes: refused with the first fragment already held.
  u64 oversize = counter(IP4_REASS_ERROR_OVERSIZE);
  bytes_t big = counting(65520);
  receive({fragment(big, 0, 1480, true), fragment(big, 65512, 65520, false)});
  EXPECT_EQ(counter(IP4_REASS_ERROR_OVERSIZE), oversize + 2);
  // 65515 bytes after a 20-byte header is the most there is: delivered.
  receive_each({fragment(big, 0, 1480, true), fragment(big, 1480, 65515, false)});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes.size(), 65535u);
  delivered.clear();

  // More fragments than a datagram may hold: the datagram goes.
  u64 too_many = counter(IP4_REASS_ERROR_TOO_MANY_FRAGMENTS);
  std::vector<bytes_t> tiny;
  for (u32 i = 0; i < 17; i++) tiny.push_back(fragment(p, 8 * i, 8 * i + 8, true));
  receive(tiny);
  EXPECT_EQ(counter(IP4_REASS_ERROR_TOO_MANY_FRAGMENTS), too_many + 17);
  EXPECT_EQ(entries(), 0u);

  // MF clear at offset 0 is no fragment; a fragment nobody takes is not held.
  u64 reassembled = counter(IP4_REASS_ERROR_REASSEMBLED);
  receive({fragment(p, 0, 100, false)});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes, whole(bytes_t(p.begin(), p.begin() + 100)));
  EXPECT_EQ(counter(IP4_REASS_ERROR_REASSEMBLED), reassembled);
  u64 unknown = vlib_node_get_counter(ip4_local_node.index, IP4_LOCAL_ERROR_UNKNOWN_PROTOCOL);
  receive({fragment(p, 0, 1480, true, 0x4242, 254)});
  EXPECT_EQ(vlib_node_get_counter(ip4_local_node.index, IP4_LOCAL_ERROR_UNKNOWN_PROTOCOL),
            unknown + 1);
  EXPECT_EQ(entries(), 0u);
  test_host_finish();
}

// A datagram that never completes is given up at its deadline: in the node
// when the next fragment comes, or by the expiry process on an idle thread.
TEST_F(ip4_reass, missing_fragment_times_out) {
  bytes_t p = counting(3000);
  std::vector<bytes_t> f = cut(p, {1480, 2960});
  receive({f[0], f[1]});
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(held(), 2u);
  vlib_time_advance(1.9);
  receive({f[2]});  // not yet late: the datagram completes
  ASSERT_EQ(delivered.size(), 1u);
  delivered.clear();

  receive({f[0]});
  vlib_time_advance(2.0);  // the deadline, with no main loop run
  receive({f[1], f[2]});
  EXPECT_TRUE(delivered.empty()) << "the first fragment is gone";
  EXPECT_EQ(counter(IP4_REASS_ERROR_TIMEOUT), 1u);
  EXPECT_EQ(held(), 2u) << "the late ones start a datagram of their own";

  vlib_host_run_for(1.9);
  EXPECT_EQ(entries(), 1u);
  vlib_host_run_for(0.2);
  EXPECT_EQ(entries(), 0u) << "the expiry process gave it up";
  EXPECT_EQ(counter(IP4_REASS_ERROR_TIMEOUT), 3u);
  EXPECT_TRUE(delivered.empty());
  test_host_finish();
}

// A full table gives up its oldest datagram for a new one.
TEST_F(ip4_reass, full_table_gives_up_the_oldest) {
  test_cli_ok("set ip reassembly max-entries 2");
  bytes_t p = counting(2000);
  std::vector<bytes_t> a = cut(p, {1480}, 1), b = cut(p, {1480}, 2), c = cut(p, {1480}, 3);
  receive_each({a[0], b[0], c[0]});
  EXPECT_EQ(counter(IP4_REASS_ERROR_TABLE_FULL), 1u);
  EXPECT_EQ(entries(), 2u);
  receive_each({c[1], b[1]});
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].bytes, whole(p, 3));
  EXPECT_EQ(delivered[1].bytes, whole(p, 2));
  receive({a[1]});  // its first fragment was given up
  EXPECT_EQ(entries(), 1u);
  test_cli_ok("clear ip reassembly");
  EXPECT_EQ(counter(IP4_REASS_ERROR_CLEARED), 1u);
  EXPECT_EQ(entries(), 0u);
  test_host_finish();
}

// An echo request of 3000 bytes in three fragments is answered; the answer
// leaves in fragments of the interface MTU that carry the whole reply. The
// trace follows the datagram from the fragment that completed it.
TEST_F(ip4_reass, fragmented_echo_answered_and_traced) {
  test_cli_ok("set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02");
  vnet_sw_interface_set_mtu(vnet_get_main(), pg0, 1500);
  bytes_t echo = packet_builder().icmp(ICMP4_echo_request, 0, 0x77, 1).raw(counting(2972)).build();
  ASSERT_EQ(echo.size(), 2980u);
  std::vector<bytes_t> f;
  for (u32 start = 0; start < echo.size(); start += 1480) {
    u32 end = std::min<u32>(start + 1480, (u32)echo.size());
    f.push_back(fragment(echo, start, end, end < echo.size(), 0x99, IP_PROTOCOL_ICMP));
  }
  test_cli_ok("trace add ethernet-input 10");
  receive({f[2], f[0], f[1]});
  EXPECT_EQ(vlib_node_get_counter(ip4_icmp_input_node.index, IP4_ICMP_ERROR_ECHO_REPLIES_SENT), 1u);
  ASSERT_EQ(sent.size(), 3u);
  bytes_t reply;
  for (size_t i = 0; i < sent.size(); i++) {
    const bytes_t &frame = sent[i].bytes;
    ASSERT_GE(frame.size(), 34u);
    const ip4_header_t *h = (const ip4_header_t *)&frame[14];
    EXPECT_LE(frame.size() - 14, 1500u);
    EXPECT_EQ(ip4_get_fragment_offset_bytes(h), reply.size());
    EXPECT_EQ(ip4_get_fragment_more(h), i + 1 < sent.size());
    EXPECT_EQ(packet_builder::checksum(0, &frame[14], 20), 0);
    reply.insert(reply.end(), frame.begin() + 34, frame.end());
  }
  ASSERT_EQ(reply.size(), echo.size());
  EXPECT_EQ(reply[0], ICMP4_echo_reply);
  EXPECT_EQ(packet_builder::checksum(0, reply.data(), reply.size()), 0);
  EXPECT_EQ(bytes_t(reply.begin() + 4, reply.end()), bytes_t(echo.begin() + 4, echo.end()));

  std::string trace = test_cli_ok("show trace");
  EXPECT_NE(trace.find("10.0.0.2 -> 10.0.0.1 id 0x0099 ICMP fragment 2960..2980: held, 1 of the "
                       "datagram"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("fragment 1480..2960 more: reassembled from 3"), std::string::npos) << trace;
  EXPECT_NE(trace.find("ip4-icmp-input"), std::string::npos) << trace;
  test_host_finish();
}

TEST_F(ip4_reass, commands_show_state_and_refuse_bad_limits) {
  bytes_t p = counting(3000);
  receive({fragment(p, 1480, 2960, true)});
  vlib_time_advance(0.5);
  std::string out = test_cli_ok("show ip reassembly details");
  EXPECT_NE(out.find("IPv4 reassembly: max-entries 256 per thread, max-fragments 16, timeout "
                     "2000 ms\n  thread 0: 1 entries, 1 fragments held, 0 reassembled\n    "
                     "10.0.0.2 -> 10.0.0.1 "
                     "id 0x4242 unknown 253: 1 fragments, 1480 of ? bytes, expires in 1.500 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ip4 reassembly timed out"), std::string::npos) << out;

  // New limits start from an empty table; the datagram held is counted as cleared.
  test_cli_ok("set ip reassembly max-entries 8 max-fragments 4 timeout-ms 300");
  EXPECT_EQ(counter(IP4_REASS_ERROR_CLEARED), 1u);
  out = test_cli_ok("show ip reassembly");
  EXPECT_EQ(out.rfind("IPv4 reassembly: max-entries 8 per thread, max-fragments 4, timeout 300 "
                      "ms\n  thread 0: 0 entries, 0 fragments held, 0 reassembled\n",
                      0),
            0u)
      << out;
  receive({fragment(p, 0, 1480, true)});
  vlib_host_run_for(0.45);
  EXPECT_EQ(counter(IP4_REASS_ERROR_TIMEOUT), 1u) << "the new timeout applies";

  struct {
    const char *line, *error;
  } bad[] = {
      {"set ip reassembly", "max-entries, max-fragments or timeout-ms required"},
      {"set ip reassembly max-entries 0", "max-entries must be 1..8192"},
      {"set ip reassembly max-entries 8193", "max-entries must be 1..8192"},
      {"set ip reassembly max-fragments 65", "max-fragments must be 1..64"},
      {"set ip reassembly timeout-ms 0", "timeout-ms must be 1..60000"},
      {"set ip reassembly max-entries lots", "unknown input `max-entries lots'"},
      {"show ip reassembly everything", "unknown input `everything'"},
  };
  for (auto &c : bad) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
  EXPECT_EQ(ip4_reass_get_config()->max_entries, 8u) << "a refused change changes nothing";
  test_host_finish();
}

// A fragment whose bytes other chains share (a clone) is copied before it
// is linked into the datagram: the other clone keeps exactly its bytes.
TEST_F(ip4_reass, shared_fragment_copied_before_linking) {
  bytes_t p = counting(3000);
  bytes_t f0 = fragment(p, 0, 2400, true), f1 = fragment(p, 2400, 3000, false);
  auto buffer = [&](const bytes_t &v) {
    u32 bi;
    EXPECT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vlib_buffer_t *last = b;
    EXPECT_EQ(
        vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)v.data(), (u32)v.size()),
        v.size());
    return bi;
  };
  u32 clones[2];
  ASSERT_EQ(vlib_buffer_clone(vm, buffer(f0), clones, 2, 64), 2u);
  ASSERT_GT(vlib_get_buffer(vm, vlib_get_buffer(vm, clones[0])->next_buffer)->ref_count, 1);

  std::vector<ip4_reass_drop_t> drops;
  ip4_reass_table_t *t = ip4_reass_table(0);
  ip4_reass_result_t r = ip4_reass_add(vm, t, clones[0], vlib_time_now(vm), &drops);
  EXPECT_EQ(r.outcome, IP4_REASS_ERROR_NONE);
  r = ip4_reass_add(vm, t, buffer(f1), vlib_time_now(vm), &drops);
  ASSERT_EQ(r.outcome, IP4_REASS_ERROR_REASSEMBLED);
  EXPECT_TRUE(drops.empty());
  vlib_buffer_t *d = vlib_get_buffer(vm, r.datagram_bi);
  EXPECT_EQ(vnet_test_chain_bytes(vm, d), whole(p));
  EXPECT_EQ(vlib_buffer_length_in_chain(vm, d), whole(p).size());
  EXPECT_EQ(vnet_test_chain_bytes(vm, vlib_get_buffer(vm, clones[1])), f0);
  vlib_buffer_free_one(vm, r.datagram_bi);
  vlib_buffer_free_one(vm, clones[1]);
  test_host_finish();
}
