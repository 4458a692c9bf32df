// The IPv4 path on a host with two pg interfaces whose transmit goes to a
// capturing node: local delivery, ICMP echo, ARP, forwarding, fragmentation,
// adjacency life cycle, malformed input and the configuration commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "host/vlib/test_host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"

namespace {

// ---------------------------------------------------------------------------
// Capturing nodes: the pg interfaces' transmit, and a protocol for local delivery.

struct captured_t {
  u32 sw_if_index;  // [VLIB_TX] for transmitted frames, [VLIB_RX] for delivered packets
  std::vector<u8> bytes;
  u32 first_segment_length;
};
// Filled by the two node functions below and read by the tests. SetUp clears both; a test that
// counts afresh halfway clears the vector itself, otherwise sizes and indexes such as sent[1] run
// on from earlier packets.
std::vector<captured_t> sent, delivered;

// Joins the segments of a packet into one vector, so tests compare bytes without caring how they
// were split over buffers. next_buffer is followed only while VLIB_BUFFER_NEXT_PRESENT is set;
// without the flag its value means nothing. The chain is left as it is for the caller to free.
std::vector<u8> chain_bytes(vlib_main_t *vm, vlib_buffer_t *b) {
  std::vector<u8> v;
  for (;;) {
    u8 *p = (u8 *)vlib_buffer_get_current(b);
    v.insert(v.end(), p, p + b->current_length);
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    b = vlib_get_buffer(vm, b->next_buffer);
  }
  return v;
}

// Ends the packets' path: both node functions come here, differing in the target vector and in
// which sw_if_index slot they record. The bytes must be copied before vlib_buffer_free, since the
// buffers may be reused after it.
uword capture(vlib_main_t *vm, vlib_frame_t *frame, std::vector<captured_t> &into, int rx_tx) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    into.push_back({vnet_buffer(b)->sw_if_index[rx_tx], chain_bytes(vm, b), b->current_length});
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

uword test_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return capture(vm, frame, sent, VLIB_TX);
}
uword test_proto_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return capture(vm, frame, delivered, VLIB_RX);
}

// Has no next nodes because capture frees what it is given. add_pg makes this the output node of
// each pg interface it creates, so a frame in `sent` has passed the whole transmit path up to the
// device.
VLIB_REGISTER_NODE(ip4_test_tx_node) = {
    .function = test_tx_fn,
    .name = "ip4-test-tx",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
// Reached only after a test has registered it with ip4_register_protocol; the tests here do so for
// protocol 253.
VLIB_REGISTER_NODE(ip4_test_proto_node) = {
    .function = test_proto_fn,
    .name = "ip4-test-proto",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

// ---------------------------------------------------------------------------
// Packet builder.

typedef std::vector<u8> bytes_t;

// Returns the address in network order, as headers store it: ip(10, 0, 0, 1) is 0x0a000001 before
// the swap and the bytes 0a 00 00 01 in memory. The cast on a keeps a first octet of 128 or more
// from being shifted into the sign bit of an int.
u32 ip(u8 a, u8 b, u8 c, u8 d) {
  return clib_host_to_net_u32((u32)a << 24 | b << 16 | c << 8 | d);
}

// A unicast, locally administered MAC. mac(2, 1) is 02:00:00:00:01:02, the neighbour the tests
// configure on pg1; mac(2) is the peer on pg0.
bytes_t mac(u8 last, u8 prev = 0) {
  return {0x02, 0x00, 0x00, 0x00, prev, last};
}

// Builds just the 14 header bytes, with the type in network order: 0x0800 becomes 08 00. dst and
// src must each point to 6 bytes.
bytes_t ether(const u8 *dst, const u8 *src, u16 type) {
  bytes_t v(14);
  memcpy(&v[0], dst, 6);
  memcpy(&v[6], src, 6);
  v[12] = (u8)(type >> 8);
  v[13] = (u8)type;
  return v;
}

// Fields of a test packet that a case may want to vary. The defaults give an unfragmented packet,
// and the TTL of 64 is what check_fragments is told to expect for locally originated packets.
struct ip4_opts {
  u8 ttl = 64;
  u16 flags = 0;  // host order, with offset
  u16 id = 0x4242;
};

// Takes the address in network order and reads its bytes in memory order, so the result does not
// depend on the host's byte order.
std::string text(u32 a) {
  const u8 *b = (const u8 *)&a;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Packets come from the shared builder, whose checksums do not use the code under test.
bytes_t ip4(u32 src, u32 dst, u8 proto, const bytes_t &payload, ip4_opts o = {}) {
  // The builder takes addresses as dotted text, hence the detour through text(). The result starts
  // at the IPv4 header; from_peer0 or cat puts an Ethernet header in front where one is needed.
  return packet_builder()
      .ip4(text(src).c_str(), text(dst).c_str(), proto, o.ttl, o.id, o.flags)
      .raw(payload)
      .build();
}

// The message is 8 header bytes followed by a pattern, so echo[8] is the first data byte. An odd
// n_payload also exercises the checksum of a trailing single byte.
bytes_t icmp_echo(u8 type, u16 id, u16 seq, u32 n_payload) {
  bytes_t payload(n_payload);
  for (u32 i = 0; i < n_payload; i++) payload[i] = (u8)(i * 7);
  return packet_builder().icmp(type, 0, id, seq).raw(payload).build();
}

// A checksummed range is valid when its ones'-complement sum is all ones.
bool sums_to_ones(const u8 *p, size_t n) {
  return packet_builder::checksum(0, p, n) == 0;
}

// Builds the 28 bytes of an ARP message for IPv4 over Ethernet, without the link header. The
// sender's MAC and address are at offsets 8 and 14, the target's at 18 and 24. sip and tip are
// already in network order and are copied unchanged, while the 16-bit fields are swapped here.
bytes_t arp(u16 op, const bytes_t &smac, u32 sip, const bytes_t &tmac, u32 tip) {
  bytes_t v(28);
  ethernet_arp_header_t *a = (ethernet_arp_header_t *)v.data();
  a->l2_type = clib_host_to_net_u16(1);
  a->l3_type = clib_host_to_net_u16(0x0800);
  a->n_l2_address_bytes = 6;
  a->n_l3_address_bytes = 4;
  a->opcode = clib_host_to_net_u16(op);
  memcpy(a->ip4_over_ethernet[0].mac, smac.data(), 6);
  memcpy(&v[14], &sip, 4);
  memcpy(a->ip4_over_ethernet[1].mac, tmac.data(), 6);
  memcpy(&v[24], &tip, 4);
  return v;
}

bytes_t cat(bytes_t a, const bytes_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The step of 13 is odd, so the pattern repeats only after 256 bytes. Data taken from a wrong
// offset therefore shows up as a mismatch: byte 976 is equivalent to byte 208 of the pattern, not
// to byte 0.
bytes_t counting(u32 n) {
  bytes_t v(n);
  for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 13 + 1);
  return v;
}

// Comparing hex strings rather than vectors makes a failed expectation print the packet readably.
// scapy_reassemble also uses this form to hand over frames. The three chars of t hold two digits
// and the terminating null.
std::string hex(const bytes_t &v) {
  std::string s;
  char t[3];
  for (u8 b : v) {
    snprintf(t, sizeof t, "%02x", b);
    s += t;
  }
  return s;
}

// Reads a 16-bit field in network order. off + 1 must lie within v, which is not checked.
u16 get16(const bytes_t &v, size_t off) {
  return (u16)(v[off] << 8 | v[off + 1]);
}

// The header length comes from the low four bits of the first byte, counted in 32-bit words: 0x45
// gives 5, so 20 bytes are summed. The frame must be long enough to hold them.
bool ip4_valid_checksum(const bytes_t &frame, size_t l3) {
  return sums_to_ones(&frame[l3], 4u * (frame[l3] & 0xf));
}

// ---------------------------------------------------------------------------
// Fixture: pg0 10.0.0.1/24 and pg1 10.1.0.1/24, both up, transmit captured.

class ip4_path : public ::testing::Test {
 protected:
  vlib_main_t *vm = nullptr;
  vnet_main_t *vnm = nullptr;
  // Software interface indices, the values expected in captured_t::sw_if_index. They are set in
  // SetUp, once the host runs.
  u32 pg0 = ~0u, pg1 = ~0u;
  // The interfaces' own MACs, copied by add_pg: the destination of frames sent to the host and the
  // expected source of those it transmits.
  u8 mac0[6], mac1[6];

  // The order matters: the host must run before its mains are fetched, and the interfaces must
  // exist before the commands can name them. There is no TearDown, so each test ends with its own
  // test_host_finish().
  void SetUp() override {
    sent.clear();
    delivered.clear();
    test_host_start();
    vm = vlib_get_main();
    vnm = vnet_get_main();
    pg0 = add_pg(0, mac0);
    pg1 = add_pg(1, mac1);
    test_cli_ok("set interface ip address pg0 10.0.0.1/24");
    test_cli_ok("set interface ip address pg1 10.1.0.1/24");
  }

  // Makes a pg interface ready for a test and returns its software index. mac_out must have room
  // for 6 bytes. The output node is replaced before the interface goes up, so everything it
  // transmits lands in `sent`.
  u32 add_pg(u32 instance, u8 *mac_out) {
    u32 sw = pg_interface_add_or_get(&pg_main, instance);
    vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm, sw);
    memcpy(mac_out, hi->hw_address, 6);
    vnet_set_interface_output_node(vnm, hi->hw_if_index, ip4_test_tx_node.index);
    // A null error means success, here and in the route calls below.
    EXPECT_EQ(vnet_sw_interface_admin_up(vnm, sw), nullptr);
    return sw;
  }

  // A buffer (chained when longer than one) holding bytes, received on rx.
  u32 buffer(const bytes_t &v, u32 rx) {
    u32 bi;
    EXPECT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vlib_buffer_t *last = b;
    // The append allocates further buffers as needed and moves `last` to the end of the chain. It
    // returns the number of bytes stored, so anything below v.size() means that the packet was cut
    // short.
    EXPECT_EQ(
        vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)v.data(), (u32)v.size()),
        v.size());
    // The input nodes take the receiving interface from here; it decides, for example, whether
    // IPv4 is enabled for the packet.
    vnet_buffer(b)->sw_if_index[VLIB_RX] = rx;
    // Leaves the transmit slot unset. A test that enters the graph further along fills in what its
    // node reads, as the lookup case of fragmentation_from_buffer_metadata does.
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    return bi;
  }

  // Sends one buffer to a node and runs the graph until nothing is pending, so captures and
  // counters can be checked on return. The buffer then belongs to the graph and must not be
  // touched again. Work left to the main loop, such as learning neighbours, additionally needs
  // vlib_host_run_once().
  void to_node(vlib_node_registration_t &node, u32 bi) {
    vlib_frame_t *f = vlib_get_frame_to_node(vm, node.index);
    f->buffers[0] = bi;
    f->n_vectors = 1;
    vlib_put_frame_to_node(vm, node.index, f);
    vlib_dispatch_pending(vm);
  }

  // Enters at Ethernet input, so frame must begin with a link header. Tests that want a later node
  // call to_node themselves with the bytes that node expects.
  void receive(const bytes_t &frame, u32 rx) { to_node(ethernet_input_node, buffer(frame, rx)); }

  // An IPv4 packet from a neighbour on pg0 to the host.
  bytes_t from_peer0(const bytes_t &ip_packet) {
    // The destination is pg0's own MAC, so the result is meant to be received on pg0.
    return cat(ether(mac0, mac(2).data(), 0x0800), ip_packet);
  }

  // Counts add up over a test. Cases that share a reason therefore compare with a value read
  // beforehand, while a reason used once is compared with an absolute number.
  u64 counter(vlib_node_registration_t &node, u32 code) {
    return vlib_node_get_counter(node.index, code);
  }
};

TEST_F(ip4_path, local_delivery_by_protocol) {
  // Protocol 254 is deliberately left unregistered, for the cases that must be dropped.
  ip4_register_protocol(253, ip4_test_proto_node.index);
  struct {
    u8 proto;
    u16 flags;
    bool delivered;
    ip4_local_error_t reason;
  } cases[] = {
      {253, 0, true, IP4_LOCAL_ERROR_NONE},
      {254, 0, false, IP4_LOCAL_ERROR_UNKNOWN_PROTOCOL},
      {254, IP4_HEADER_FLAG_MORE_FRAGMENTS, false, IP4_LOCAL_ERROR_UNKNOWN_PROTOCOL},
  };
  // The third case is a first fragment (more fragments set, offset 0) of an unregistered protocol.
  // It has to count as an unknown protocol just like the whole packet before it.
  for (auto &c : cases) {
    delivered.clear();
    u64 before = counter(ip4_local_node, c.reason);
    ip4_opts o;
    o.flags = c.flags;
    // The packet is 20 + 20 = 40 bytes and 12 zero bytes follow it in the frame. Delivery must cut
    // at the header's total length, so exactly these 40 bytes, IPv4 header included, are expected.
    bytes_t packet = ip4(ip(10, 0, 0, 2), ip(10, 0, 0, 1), c.proto, counting(20), o);
    // Ethernet padding after the packet is not delivered.
    receive(cat(from_peer0(packet), bytes_t(12, 0)), pg0);
    if (c.delivered) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].bytes, packet);
      EXPECT_EQ(delivered[0].sw_if_index, pg0);
    } else {
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(counter(ip4_local_node, c.reason), before + 1) << (int)c.proto;
    }
  }
  // Another interface's address is the host's too; an unknown one is not.
  delivered.clear();
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(10, 1, 0, 1), 253, counting(4))), pg0);
  EXPECT_EQ(delivered.size(), 1u);
  u64 miss = counter(ip4_lookup_node, IP4_LOOKUP_ERROR_NO_ROUTE);
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(172, 16, 0, 1), 253, counting(4))), pg0);
  EXPECT_EQ(counter(ip4_lookup_node, IP4_LOOKUP_ERROR_NO_ROUTE), miss + 1);
  EXPECT_EQ(delivered.size(), 1u);
  test_host_finish();
}

TEST_F(ip4_path, icmp_echo_answered) {
  // With the neighbour known, the reply leaves at once. Without it the packet would be held and an
  // ARP request would be the frame in `sent`.
  test_cli_ok("set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02");
  // 37 data bytes make the message 45 bytes long, an odd length for the checksum, and the frame 14
  // + 20 + 45 = 79.
  bytes_t echo = icmp_echo(ICMP4_echo_request, 0x77, 3, 37);
  ip4_opts o;
  // Differs from the 64 expected in the reply, so a reply that merely kept the request's TTL would
  // be noticed.
  o.ttl = 5;
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(10, 0, 0, 1), IP_PROTOCOL_ICMP, echo, o)), pg0);
  ASSERT_EQ(sent.size(), 1u);
  const bytes_t &r = sent[0].bytes;
  EXPECT_EQ(sent[0].sw_if_index, pg0);
  ASSERT_EQ(r.size(), 14u + 20 + echo.size());
  EXPECT_EQ(bytes_t(r.begin(), r.begin() + 6), mac(2));
  EXPECT_EQ(memcmp(&r[6], mac0, 6), 0);
  EXPECT_EQ(get16(r, 12), 0x0800);
  const ip4_header_t *h = (const ip4_header_t *)&r[14];
  EXPECT_EQ(h->src_address.as_u32, ip(10, 0, 0, 1));
  EXPECT_EQ(h->dst_address.as_u32, ip(10, 0, 0, 2));
  EXPECT_EQ(h->ttl, 64);  // a new packet of this host, sent unchanged
  EXPECT_TRUE(ip4_valid_checksum(r, 14));
  // The ICMP message starts after 14 bytes of Ethernet and 20 of IPv4.
  bytes_t reply(r.begin() + 34, r.end());
  EXPECT_EQ(reply[0], ICMP4_echo_reply);
  EXPECT_TRUE(sums_to_ones(reply.data(), reply.size()));
  // Type, code and checksum fill the first 4 bytes and may differ; the identifier, sequence number
  // and data must come back unchanged.
  EXPECT_EQ(bytes_t(reply.begin() + 4, reply.end()), bytes_t(echo.begin() + 4, echo.end()));
  EXPECT_EQ(counter(ip4_icmp_input_node, IP4_ICMP_ERROR_ECHO_REPLIES_SENT), 1u);

  // A damaged request, and one to the broadcast address, get no answer.
  echo[10] ^= 1;
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(10, 0, 0, 1), IP_PROTOCOL_ICMP, echo)), pg0);
  EXPECT_EQ(counter(ip4_icmp_input_node, IP4_ICMP_ERROR_BAD_CHECKSUM), 1u);
  // Flipping the same bit again restores a valid message, leaving the broadcast destination as the
  // only reason to refuse it.
  echo[10] ^= 1;
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(255, 255, 255, 255), IP_PROTOCOL_ICMP, echo)), pg0);
  EXPECT_EQ(counter(ip4_icmp_input_node, IP4_ICMP_ERROR_NOT_UNICAST), 1u);
  EXPECT_EQ(sent.size(), 1u);
  test_host_finish();
}

TEST_F(ip4_path, arp_answered_learned_and_adjacency_completed) {
  u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  receive(cat(ether(bcast, mac(2).data(), 0x0806),
              arp(1, mac(2), ip(10, 0, 0, 2), bytes_t(6, 0), ip(10, 0, 0, 1))),
          pg0);
  ASSERT_EQ(sent.size(), 1u);
  const bytes_t &r = sent[0].bytes;
  // Headers and ARP message take only 14 + 28 = 42 bytes; the reply is padded to the Ethernet
  // minimum of 60. Comparisons of the message therefore stop at byte 42.
  EXPECT_EQ(r.size(), 60u);
  EXPECT_EQ(bytes_t(r.begin(), r.begin() + 6), mac(2));
  EXPECT_EQ(memcmp(&r[6], mac0, 6), 0);
  bytes_t want = arp(2, bytes_t(mac0, mac0 + 6), ip(10, 0, 0, 1), mac(2), ip(10, 0, 0, 2));
  EXPECT_EQ(hex(bytes_t(r.begin() + 14, r.begin() + 42)), hex(want));
  EXPECT_EQ(counter(arp_input_node, ARP_INPUT_ERROR_REPLIES_SENT), 1u);

  // The asker is learned once the main loop has run.
  ip4_address_t a2 = {{10, 0, 0, 2}};
  // The reply has already gone out, but the neighbour table is changed only from the main loop, so
  // the entry must not exist yet.
  EXPECT_EQ(ip4_neighbor_find(pg0, &a2), nullptr);
  vlib_host_run_once();
  const ip4_neighbor_t *n = ip4_neighbor_find(pg0, &a2);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(bytes_t(n->mac, n->mac + 6), mac(2));
  EXPECT_EQ(n->flags, IP_NEIGHBOR_FLAG_DYNAMIC);
  // Learning also has to reach the FIB: the address now resolves to an adjacency.
  const ip4_fib_result_t *fr = ip4_fib_lookup(0, &a2);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->type, IP4_FIB_RESULT_ADJ);

  // An adjacency towards an unknown neighbour asks for it, at most once a
  // second, and holds the packets until it answers.
  ip46_address_t nh = {};
  nh.ip4.as_u32 = ip(10, 0, 0, 3);
  // The index comes with a lock that this test holds until adj_unlock at its end, which keeps ai
  // valid while packets refer to it.
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg0);
  ASSERT_TRUE(adj_is_valid(ai));
  EXPECT_EQ(adj_get(ai)->state.load(), IP_ADJ_STATE_INCOMPLETE);
  bytes_t packet = ip4(ip(10, 0, 0, 1), ip(10, 0, 0, 3), 17, counting(30));
  // Starts at ip4-rewrite, skipping the lookup, so the test decides which adjacency is used. The
  // locally originated flag keeps the TTL at 64, which lets the frames sent later be compared with
  // `packet` unchanged.
  auto send_through_adj = [&]() {
    u32 bi = buffer(packet, 0);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vnet_buffer(b)->ip.adj_index[VLIB_TX] = ai;
    b->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
    to_node(ip4_rewrite_node, bi);
  };
  sent.clear();
  send_through_adj();
  send_through_adj();
  // Two packets yield a single frame, the ARP request; both packets are held. This is the split
  // the four counters below record: 2 held, 0 dropped, 1 request sent and 1 throttled.
  ASSERT_EQ(sent.size(), 1u);
  const bytes_t &q = sent[0].bytes;
  EXPECT_EQ(bytes_t(q.begin(), q.begin() + 6), bytes_t(6, 0xff));
  EXPECT_EQ(hex(bytes_t(q.begin() + 14, q.begin() + 42)),
            hex(arp(1, bytes_t(mac0, mac0 + 6), ip(10, 0, 0, 1), bytes_t(6, 0), ip(10, 0, 0, 3))));
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_HELD), 2u);
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_PENDING), 0u);
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_REQUESTS_SENT), 1u);
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_REQUESTS_THROTTLED), 1u);
  // Moves the clock past the one-second limit, so the third packet is held and also triggers a
  // second request. The fourth follows without any time passing.
  vlib_time_advance(1.5);
  send_through_adj();
  EXPECT_EQ(sent.size(), 2u);
  // Three are held per neighbour; the fourth is dropped.
  send_through_adj();
  EXPECT_EQ(ip4_arp_n_held(), 3u);
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_PENDING), 1u);

  // The neighbour's reply completes the adjacency; the held packets go out
  // in their order, and later ones straight away.
  sent.clear();
  receive(cat(ether(mac0, mac(3).data(), 0x0806),
              arp(2, mac(3), ip(10, 0, 0, 3), bytes_t(mac0, mac0 + 6), ip(10, 0, 0, 1))),
          pg0);
  EXPECT_EQ(counter(arp_input_node, ARP_INPUT_ERROR_REPLIES_RECEIVED), 1u);
  // Completion, like learning, happens in the main loop. This run updates the adjacency and
  // releases the held packets, which is why the adjacency is checked only afterwards.
  vlib_host_run_once();
  ASSERT_EQ(adj_get(ai)->state.load(), IP_ADJ_STATE_COMPLETE);
  EXPECT_EQ(ip4_arp_n_held(), 0u);
  EXPECT_EQ(counter(ip4_arp_node, IP4_ARP_ERROR_HELD_SENT), 3u);
  send_through_adj();
  // Three held packets plus the one sent directly. Each must carry the neighbour's MAC and be
  // otherwise identical to what was put in.
  ASSERT_EQ(sent.size(), 4u);
  for (const captured_t &c : sent)
    EXPECT_EQ(hex(c.bytes), hex(cat(ether(mac(3).data(), mac0, 0x0800), packet)));
  adj_unlock(ai);
  test_host_finish();
}

TEST_F(ip4_path, forwarding_through_static_neighbour) {
  test_cli_ok("set ip neighbor pg1 10.1.0.2 02:00:00:00:01:02");
  // The next hop is the static neighbour above, so the route resolves to a complete adjacency and
  // the first packet is forwarded without ARP.
  test_cli_ok("ip route add 192.168.0.0/16 via 10.1.0.2");
  ip4_opts o;
  o.ttl = 10;
  bytes_t packet = ip4(ip(10, 0, 0, 2), ip(192, 168, 1, 1), 17, counting(100), o);
  receive(from_peer0(packet), pg0);
  ASSERT_EQ(sent.size(), 1u);
  const bytes_t &f = sent[0].bytes;
  EXPECT_EQ(sent[0].sw_if_index, pg1);
  EXPECT_EQ(bytes_t(f.begin(), f.begin() + 6), mac(2, 1));
  EXPECT_EQ(memcmp(&f[6], mac1, 6), 0);
  EXPECT_EQ(get16(f, 12), 0x0800);
  bytes_t out(f.begin() + 14, f.end());
  ip4_header_t *h = (ip4_header_t *)out.data();
  EXPECT_EQ(h->ttl, 9);
  EXPECT_TRUE(sums_to_ones(out.data(), 20));
  // Nothing else changed.
  h->ttl = 10;
  // With the TTL and checksum put back to their original values, the comparison of the whole
  // packet proves that forwarding altered no other byte.
  h->checksum = ((ip4_header_t *)packet.data())->checksum;
  EXPECT_EQ(hex(out), hex(packet));

  // An expiring TTL and an unknown destination are dropped and counted.
  o.ttl = 1;
  // ip4-rewrite drops a TTL of 1 or less before decrementing, so the packet has to get through the
  // lookup and be counted there.
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(192, 168, 1, 1), 17, counting(10), o)), pg0);
  EXPECT_EQ(counter(ip4_rewrite_node, IP4_REWRITE_ERROR_TTL_EXPIRED), 1u);
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(172, 16, 1, 1), 17, counting(10))), pg0);
  EXPECT_EQ(counter(ip4_lookup_node, IP4_LOOKUP_ERROR_NO_ROUTE), 1u);
  EXPECT_EQ(sent.size(), 1u);

  // A connected destination without neighbour is asked for on its interface.
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(10, 1, 0, 9), 17, counting(10))), pg0);
  // The packet itself is held; the second frame is the ARP request. It leaves on pg1 and must use
  // pg1's MAC and address as sender, not those of the receiving interface.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].sw_if_index, pg1);
  EXPECT_EQ(hex(bytes_t(sent[1].bytes.begin() + 14, sent[1].bytes.begin() + 42)),
            hex(arp(1, bytes_t(mac1, mac1 + 6), ip(10, 1, 0, 1), bytes_t(6, 0), ip(10, 1, 0, 9))));

  std::string fib = test_cli_ok("show ip fib");
  EXPECT_NE(fib.find("192.168.0.0/16\n  *[cli] via 10.1.0.2 pg1"), std::string::npos) << fib;
  EXPECT_NE(fib.find("10.1.0.2/32\n  *[adjacency] via 10.1.0.2 pg1"), std::string::npos) << fib;
  EXPECT_NE(fib.find("10.0.0.1/32\n  *[local] receive pg0"), std::string::npos) << fib;
  const struct {
    const char *line, *output, *error;
  } shows[] = {
      {"show ip fib 192.168.7.7", "192.168.7.7: adjacency pg1 adj 0\n", ""},
      {"show ip fib 192.168.0.0/16", "192.168.0.0/16\n  *[cli] via 10.1.0.2 pg1 adj 0\n", ""},
      {"show ip fib 192.168.0.0/17", "192.168.0.0/17: no such prefix\n", ""},
      // Not looked up as 1.2.3.4 with the rest ignored.
      {"show ip fib 1.2.3.4/33", "", "unknown input `1.2.3.4/33'"},
      {"show ip fib 1.2.3.4/4294967304", "", "unknown input `1.2.3.4/4294967304'"},
      {"show ip fib 1.2.3.4 x", "", "unknown input `x'"},
  };
  for (const auto &c : shows) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_EQ(r.output, c.output) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
  test_host_finish();
}

// Reassembles frames with scapy and returns the reassembled IPv4 packet (hex),
// or "" with a message when scapy is not there.
std::string scapy_reassemble(const std::vector<captured_t> &frames) {
  // An empty result means that the check could not run, which check_fragments accepts; a missing
  // scapy is reported by the script as NOSCAPY instead.
  if (access("/usr/bin/python3", X_OK) != 0) return "";
  char in_path[] = "/tmp/ip4_frag_XXXXXX";
  // mkstemp creates the file and fills in its unique name. The descriptor is closed at once
  // because the stream below opens the file by name.
  int fd = mkstemp(in_path);
  if (fd < 0) return "";
  close(fd);
  {
    // The enclosing block matters: leaving it closes the stream, so all lines are on disk before
    // Python reads them.
    std::ofstream out(in_path);
    for (const captured_t &c : frames) out << hex(c.bytes) << "\n";
  }
  // The script is passed in single quotes and so must contain none itself. Deleting chksum makes
  // scapy compute it anew when the header is serialised, which gives a second opinion on each
  // fragment's checksum. 2>&1 puts a failed assertion's traceback into the result, where the
  // caller's comparison will show it.
  std::string cmd =
      std::string(
          "/usr/bin/python3 -c '\n"
          "import sys\n"
          "try:\n"
          "  from scapy.all import Ether, IP, defragment\n"
          "except ImportError:\n"
          "  print(\"NOSCAPY\"); sys.exit(0)\n"
          "frames = [Ether(bytes.fromhex(l.strip())) for l in open(sys.argv[1]) if l.strip()]\n"
          "for f in frames:\n"
          "  c = f[IP].chksum; del f[IP].chksum\n"
          "  assert IP(bytes(f[IP])).chksum == c, \"bad fragment checksum\"\n"
          "whole = defragment([f[IP] for f in frames])\n"
          "assert len(whole) == 1, len(whole)\n"
          "print(bytes(whole[0]).hex())\n"
          "' ") +
      in_path + " 2>&1";
  std::string result;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) result += buf;
    pclose(p);
  }
  unlink(in_path);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

// Expects the frames in sending order, each with a 14-byte Ethernet and a 20-byte IPv4 header. It
// walks them while tracking how much payload is covered, then has scapy reassemble them as a check
// independent of this code. A failing ASSERT leaves only this function, not the calling test.
void check_fragments(const std::vector<captured_t> &frames, const bytes_t &original, u32 mtu,
                     u8 ttl) {
  ASSERT_GT(frames.size(), 1u);
  u32 expected_offset = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    const bytes_t &f = frames[i].bytes;
    const ip4_header_t *h = (const ip4_header_t *)&f[14];
    u32 len = clib_net_to_host_u16(h->length);
    EXPECT_LE(len, mtu);
    EXPECT_EQ(f.size(), 14u + len);
    EXPECT_TRUE(sums_to_ones(&f[14], 20));
    EXPECT_EQ(h->ttl, ttl);
    // Each fragment must begin where the previous one ended, so gaps, overlaps and a wrong order
    // all fail here.
    EXPECT_EQ(ip4_get_fragment_offset_bytes(h), expected_offset);
    EXPECT_EQ(ip4_get_fragment_more(h), i + 1 < frames.size());
    EXPECT_EQ(h->fragment_id, ((const ip4_header_t *)original.data())->fragment_id);
    // Frame byte 34 is the fragment's first payload byte. For the second fragment at MTU 1000 the
    // offset is 976, so it is compared with the original from byte 20 + 976 = 996.
    EXPECT_EQ(memcmp(&f[34], &original[20 + expected_offset], len - 20), 0);
    expected_offset += len - 20;
  }
  // Catches a missing tail: the payload covered plus one header must equal the whole original
  // packet.
  EXPECT_EQ(expected_offset + 20, original.size());

  std::string whole = scapy_reassemble(frames);
  if (whole.empty() || whole == "NOSCAPY") {
    printf("scapy not available: reassembly not checked independently\n");
    return;
  }
  // scapy's reassembled header carries the first fragment's TTL and checksum.
  bytes_t expect = original;
  ip4_header_t *eh = (ip4_header_t *)expect.data();
  eh->ttl = ttl;
  eh->checksum = 0;
  // 40 hex digits are the 20 header bytes, so this compares the payload. The next line compares
  // the first 8 header bytes, up to and including the flags and offset, which must be those of the
  // unfragmented original.
  EXPECT_EQ(whole.substr(40), hex(expect).substr(40)) << whole;
  EXPECT_EQ(whole.substr(0, 16), hex(expect).substr(0, 16)) << whole;
}

// `show ip fib` copies the table under the barrier and formats the copy
// after it; the text grows linearly with the table.
TEST_F(ip4_path, large_fib_is_formatted_outside_the_barrier) {
  ip4_address_t nh = {{10, 1, 0, 2}};
  for (u32 i = 0; i < 8000; i++) {
    ip4_address_t p = {{20, 0, (u8)(i >> 8), (u8)i}};
    ASSERT_EQ(ip4_fib_route_add(0, &p, 32, &nh, pg1), nullptr);
  }
  // Both barrier figures are running totals, so they are read before the command and subtracted
  // afterwards.
  u64 syncs = vlib_worker_thread_barrier_n_syncs();
  f64 held = vlib_worker_thread_barrier_held_seconds();
  auto start = std::chrono::steady_clock::now();
  std::string out = test_cli_ok("show ip fib");
  f64 took = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
  held = vlib_worker_thread_barrier_held_seconds() - held;
  EXPECT_NE(out.find("20.0.31.63/32\n  *[cli] via 10.1.0.2 pg1 adj"), std::string::npos);
  EXPECT_EQ(vlib_worker_thread_barrier_n_syncs() - syncs, 1u);
  // The limit is a share of the command's own duration rather than a fixed time, since a slower
  // machine stretches both. Formatting under the barrier would push the held time towards the
  // whole.
  EXPECT_LT(held, took / 2) << "held " << held << " s of " << took << " s";
  test_host_finish();
}

TEST_F(ip4_path, fragmentation_to_the_interface_mtu) {
  test_cli_ok("set ip neighbor pg1 10.1.0.2 02:00:00:00:01:02");
  // Leaves 980 bytes for payload after the header. Fragment offsets count units of 8 bytes, so
  // each fragment but the last carries 976.
  vnet_sw_interface_set_mtu(vnm, pg1, 1000);
  ip4_opts o;
  o.ttl = 20;
  o.id = 0x5151;
  // Longer than a buffer: the packet arrives as a chain.
  bytes_t packet = ip4(ip(10, 0, 0, 2), ip(10, 1, 0, 2), 17, counting(3000), o);
  receive(from_peer0(packet), pg0);
  EXPECT_EQ(sent.size(), 4u);  // 976 + 976 + 976 + 72 payload bytes
  // The TTL goes from 20 to 19 once per fragment: ip4-rewrite leaves it alone when it diverts the
  // packet to ip4-frag and decrements it when the fragments return.
  check_fragments(sent, packet, 1000, 19);
  // IP4_FRAG_ERROR_NONE counts packets that were fragmented, here one, and the next counter the
  // fragments made from them.
  EXPECT_EQ(counter(ip4_frag_node, IP4_FRAG_ERROR_NONE), 1u);
  EXPECT_EQ(counter(ip4_frag_node, IP4_FRAG_ERROR_FRAGMENTS_SENT), 4u);

  // Don't fragment: dropped and counted.
  sent.clear();
  // The packet is 1520 bytes long, above the MTU of 1000, but may not be split.
  o.flags = IP4_HEADER_FLAG_DONT_FRAGMENT;
  receive(from_peer0(ip4(ip(10, 0, 0, 2), ip(10, 1, 0, 2), 17, counting(1500), o)), pg0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(counter(ip4_frag_node, IP4_FRAG_ERROR_DONT_FRAGMENT_SET), 1u);
  test_host_finish();
}

// The way a tunnel sends: its own packet, an adjacency, and the fragmentation
// parameters in the buffer; the TTL of locally originated packets stays.
TEST_F(ip4_path, fragmentation_from_buffer_metadata) {
  test_cli_ok("set ip neighbor pg1 10.1.0.2 02:00:00:00:01:02");
  ip46_address_t nh = {};
  nh.ip4.as_u32 = ip(10, 1, 0, 2);
  // Used by the cases that continue at ip4-rewrite. The lock is held across all of them and
  // released at the end.
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1);
  ip4_opts o;
  o.id = 7;
  bytes_t packet = ip4(ip(10, 1, 0, 1), ip(10, 1, 0, 2), 47, counting(1400), o);
  // The packet is 1420 bytes. An MTU of 576 leaves 556 for payload, rounded down to 552, hence
  // three frames; 1500 needs no split, and an MTU of 0 means no limit. The last case sends the
  // fragments through the lookup instead of straight to the adjacency.
  struct {
    u16 mtu;
    u8 next;
    u32 n_frames;
  } cases[] = {
      {576, IP4_FRAG_NEXT_IP4_REWRITE, 3},  // 552 + 552 + 296
      {1500, IP4_FRAG_NEXT_IP4_REWRITE, 1},
      {0, IP4_FRAG_NEXT_IP4_REWRITE, 1},
      {576, IP4_FRAG_NEXT_IP4_LOOKUP, 3},
  };
  for (auto &c : cases) {
    sent.clear();
    u32 bi = buffer(packet, 0);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vnet_buffer(b)->ip.adj_index[VLIB_TX] = ai;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = 0;  // FIB 0, for the lookup case
    // The flag has to survive fragmentation: the fragments are expected with TTL 64, and
    // ip4-rewrite would send 63 without it.
    b->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
    ip_frag_set_vnet_buffer(b, c.mtu, c.next, 0);
    to_node(ip4_frag_node, bi);
    ASSERT_EQ(sent.size(), c.n_frames) << c.mtu;
    if (c.n_frames > 1)
      check_fragments(sent, packet, c.mtu, 64);
    else
      EXPECT_EQ(hex(sent[0].bytes), hex(cat(ether(mac(2, 1).data(), mac1, 0x0800), packet)));
  }
  // A next node that does not exist drops.
  u32 bi = buffer(packet, 0);
  ip_frag_set_vnet_buffer(vlib_get_buffer(vm, bi), 576, 77, 0);
  to_node(ip4_frag_node, bi);
  EXPECT_EQ(counter(ip4_frag_node, IP4_FRAG_ERROR_INVALID_NEXT), 1u);
  adj_unlock(ai);
  test_host_finish();
}

TEST_F(ip4_path, adjacency_locks_and_interface_deletion) {
  ip46_address_t nh = {};
  nh.ip4.as_u32 = ip(10, 1, 0, 7);
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1);
  ASSERT_NE(ai, ADJ_INDEX_INVALID);
  EXPECT_EQ(adj_get_lock_count(ai), 1u);
  // Asking again for the same neighbour returns the existing index and takes another lock, so each
  // successful call needs its own adj_unlock.
  EXPECT_EQ(adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1), ai);
  EXPECT_EQ(adj_get_lock_count(ai), 2u);
  EXPECT_EQ(adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1), ai);
  EXPECT_EQ(adj_get_lock_count(ai), 2u);  // find takes none
  // The interface and the link type are part of an adjacency's identity; the same next hop with
  // either one changed is not found.
  EXPECT_EQ(adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg0), ADJ_INDEX_INVALID);
  EXPECT_EQ(adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_ARP, &nh, pg1), ADJ_INDEX_INVALID);
  adj_lock(ai);
  EXPECT_EQ(adj_get_lock_count(ai), 3u);
  adj_unlock(ai);
  adj_unlock(ai);
  EXPECT_TRUE(adj_is_valid(ai));
  EXPECT_NE(test_cli_ok("show adj").find("via 10.1.0.7 pg1 ip4: incomplete locks 1"),
            std::string::npos);
  // Drops the last lock, which frees the adjacency: the index turns invalid, adj_get returns null
  // and a lookup by next hop no longer finds it.
  adj_unlock(ai);
  EXPECT_FALSE(adj_is_valid(ai));
  EXPECT_EQ(adj_get(ai), nullptr);
  EXPECT_EQ(adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1), ADJ_INDEX_INVALID);
  EXPECT_FALSE(adj_is_valid(ADJ_INDEX_INVALID));
  // An index far beyond those in use must be rejected, not read.
  EXPECT_FALSE(adj_is_valid(1u << 30));
  EXPECT_EQ(fib_proto_to_link(FIB_PROTOCOL_IP4), VNET_LINK_IP4);
  // An interface that does not exist yields the invalid index, so there is no lock to give back.
  EXPECT_EQ(adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, 12345), ADJ_INDEX_INVALID);

  // A known neighbour completes a new adjacency at once; deleting the
  // interface kills it and takes its routes and neighbours along.
  test_cli_ok("set ip neighbor pg1 10.1.0.7 02:00:00:00:01:07");
  ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg1);
  // No main loop run is needed here, unlike when a neighbour is learned: the rewrite is filled in
  // while the adjacency is created.
  ASSERT_EQ(adj_get(ai)->state.load(), IP_ADJ_STATE_COMPLETE);
  EXPECT_EQ(hex(bytes_t(adj_get(ai)->rewrite, adj_get(ai)->rewrite + 14)),
            hex(ether(mac(7, 1).data(), mac1, 0x0800)));
  test_cli_ok("ip route add 172.16.0.0/12 via 10.1.0.7");
  pg_interface_delete(&pg_main, 1);
  // The lock still held keeps the index from being freed, so the adjacency is dead but can still
  // be referred to. That is what packets already carrying the index rely on.
  EXPECT_TRUE(adj_is_dead(ai));
  ip4_address_t a = {{172, 16, 0, 1}}, b = {{10, 1, 0, 1}};
  EXPECT_EQ(ip4_fib_lookup(0, &a), nullptr);
  EXPECT_EQ(ip4_fib_lookup(0, &b), nullptr);
  EXPECT_EQ(ip4_neighbor_find(pg1, &nh.ip4), nullptr);
  // Stands for a packet that was given its adjacency before the interface went away. ip4-rewrite
  // tests the dead mark before looking at state or interface, so the packet is dropped with that
  // reason.
  u32 bi = buffer(ip4(ip(10, 1, 0, 1), ip(10, 1, 0, 7), 17, counting(8)), 0);
  vnet_buffer(vlib_get_buffer(vm, bi))->ip.adj_index[VLIB_TX] = ai;
  to_node(ip4_rewrite_node, bi);
  EXPECT_EQ(counter(ip4_rewrite_node, IP4_REWRITE_ERROR_DEAD_ADJACENCY), 1u);
  adj_unlock(ai);
  EXPECT_FALSE(adj_is_valid(ai));
  test_host_finish();
}

TEST_F(ip4_path, malformed_ipv4_dropped_with_reasons) {
  u32 pg2 = pg_interface_add_or_get(&pg_main, 2);  // no address
  vnet_sw_interface_admin_up(vnm, pg2);
  ip4_register_protocol(253, ip4_test_proto_node.index);
  bytes_t good = ip4(ip(10, 0, 0, 2), ip(10, 0, 0, 1), 253, counting(20));
  // Edits a copy of the good packet and then repairs its header checksum, so that the edit and not
  // the checksum is the reason for the drop. The repair is skipped when the edited header length
  // is below 20 or beyond the packet, as with 0x44 (16 bytes) and 0x4f (60 bytes in 40), since
  // there is no proper range to sum.
  auto with = [&](auto edit, bool fix_checksum = true) {
    bytes_t v = good;
    ip4_header_t *h = (ip4_header_t *)v.data();
    edit(v, h);
    if (fix_checksum) {
      // The field is part of the range being summed, so it must be zero during the computation.
      h->checksum = 0;
      if (ip4_header_bytes(h) >= 20 && ip4_header_bytes(h) <= v.size())
        h->checksum =
            clib_host_to_net_u16(packet_builder::checksum(0, v.data(), ip4_header_bytes(h)));
    }
    return v;
  };
  // The lengths sit just outside the limits: a total length of 19 is one below the 20-byte header
  // and 41 is one above the 40 bytes present.
  struct {
    const char *what;
    bytes_t packet;
    ip4_input_error_t reason;
    u32 rx;
    u32 split;  // first segment length, 0: one segment
  } cases[] = {
      {"truncated", bytes_t(good.begin(), good.begin() + 12), IP4_INPUT_ERROR_TOO_SHORT, pg0, 0},
      {"header split over two segments", good, IP4_INPUT_ERROR_TOO_SHORT, pg0, 10},
      {"version 6",
       with([](bytes_t &, ip4_header_t *h) { h->ip_version_and_header_length = 0x65; }),
       IP4_INPUT_ERROR_BAD_VERSION, pg0, 0},
      {"header length 16",
       with([](bytes_t &, ip4_header_t *h) { h->ip_version_and_header_length = 0x44; }),
       IP4_INPUT_ERROR_BAD_HEADER_LENGTH, pg0, 0},
      {"header length 60 in 40 bytes",
       with([](bytes_t &, ip4_header_t *h) { h->ip_version_and_header_length = 0x4f; }),
       IP4_INPUT_ERROR_HEADER_TRUNCATED, pg0, 0},
      {"bad checksum", with([](bytes_t &, ip4_header_t *h) { h->checksum ^= 0x1111; }, false),
       IP4_INPUT_ERROR_BAD_CHECKSUM, pg0, 0},
      {"total length below header",
       with([](bytes_t &, ip4_header_t *h) { h->length = clib_host_to_net_u16(19); }),
       IP4_INPUT_ERROR_BAD_LENGTH, pg0, 0},
      {"total length beyond buffer",
       with([](bytes_t &, ip4_header_t *h) { h->length = clib_host_to_net_u16(41); }),
       IP4_INPUT_ERROR_LENGTH_BEYOND_BUFFER, pg0, 0},
      {"ttl 0", with([](bytes_t &, ip4_header_t *h) { h->ttl = 0; }), IP4_INPUT_ERROR_TIME_EXPIRED,
       pg0, 0},
      {"no address on interface", good, IP4_INPUT_ERROR_NOT_ENABLED, pg2, 0},
  };
  for (auto &c : cases) {
    u64 before = counter(ip4_input_node, c.reason);
    u32 bi;
    if (!c.split) {
      bi = buffer(c.packet, c.rx);
    } else {
      // Builds the chain by hand, since buffer() would keep so short a packet in one segment. With
      // 10 bytes in the first segment the packet is complete but its header is not contiguous,
      // which must count as too short.
      bi = buffer(bytes_t(c.packet.begin(), c.packet.begin() + c.split), c.rx);
      vlib_buffer_t *b = vlib_get_buffer(vm, bi), *tail;
      u32 ti;
      ASSERT_EQ(vlib_buffer_alloc(vm, &ti, 1), 1u);
      tail = vlib_get_buffer(vm, ti);
      memcpy(vlib_buffer_put_uninit(tail, (u16)(c.packet.size() - c.split)), &c.packet[c.split],
             c.packet.size() - c.split);
      b->next_buffer = ti;
      b->flags |= VLIB_BUFFER_NEXT_PRESENT;
      // The head's stored total does not cover the segment just attached, so it is marked invalid
      // to have the length worked out again.
      b->flags &= ~VLIB_BUFFER_TOTAL_LENGTH_VALID;
    }
    to_node(ip4_input_node, bi);
    EXPECT_EQ(counter(ip4_input_node, c.reason), before + 1) << c.what;
  }
  EXPECT_TRUE(delivered.empty());
  // The unedited packet gets through the same entry point, which shows that the drops above come
  // from the edits.
  to_node(ip4_input_node, buffer(good, pg0));
  EXPECT_EQ(delivered.size(), 1u);
  test_host_finish();
}

TEST_F(ip4_path, malformed_arp_dropped_with_reasons) {
  u32 pg2 = pg_interface_add_or_get(&pg_main, 2);
  vnet_sw_interface_admin_up(vnm, pg2);
  bytes_t req = arp(1, mac(2), ip(10, 0, 0, 2), bytes_t(6, 0), ip(10, 0, 0, 1));
  // Changes one byte of the valid request. Offset 1 is the low byte of the hardware type, 5 the
  // protocol address size, 7 the low byte of the opcode and 8 the first byte of the sender's MAC,
  // where 0x01 sets the group bit.
  auto edit = [&](size_t off, u8 v) {
    bytes_t r = req;
    r[off] = v;
    return r;
  };
  struct {
    const char *what;
    bytes_t packet;
    arp_input_error_t reason;
    u32 rx;
  } cases[] = {
      {"truncated", bytes_t(req.begin(), req.begin() + 27), ARP_INPUT_ERROR_TRUNCATED, pg0},
      {"hardware type 6", edit(1, 6), ARP_INPUT_ERROR_UNSUPPORTED, pg0},
      {"protocol size 16", edit(5, 16), ARP_INPUT_ERROR_UNSUPPORTED, pg0},
      {"opcode 3", edit(7, 3), ARP_INPUT_ERROR_BAD_OPCODE, pg0},
      {"group sender", edit(8, 0x01), ARP_INPUT_ERROR_BAD_SENDER_MAC, pg0},
      {"own MAC as sender",
       arp(1, bytes_t(mac0, mac0 + 6), ip(10, 0, 0, 2), bytes_t(6, 0), ip(10, 0, 0, 1)),
       ARP_INPUT_ERROR_BAD_SENDER_MAC, pg0},
      {"reply from another subnet",
       arp(2, mac(9), ip(192, 168, 9, 9), bytes_t(mac0, mac0 + 6), ip(10, 0, 0, 1)),
       ARP_INPUT_ERROR_NOT_ON_SUBNET, pg0},
      {"request for another host", arp(1, mac(2), ip(10, 0, 0, 2), bytes_t(6, 0), ip(10, 0, 0, 77)),
       ARP_INPUT_ERROR_REQUESTS_RECEIVED, pg0},
      {"interface without address", req, ARP_INPUT_ERROR_NOT_ENABLED, pg2},
  };
  for (auto &c : cases) {
    u64 before = counter(arp_input_node, c.reason);
    to_node(arp_input_node, buffer(c.packet, c.rx));
    EXPECT_EQ(counter(arp_input_node, c.reason), before + 1) << c.what;
  }
  EXPECT_TRUE(sent.empty());
  // Learning is deferred to the main loop, so the table would be empty at this point in any case.
  // Only after this run does an empty table prove that none of the messages taught a neighbour.
  vlib_host_run_once();
  EXPECT_TRUE(ip4_neighbor_entries().empty());
  test_host_finish();
}

TEST_F(ip4_path, configuration_commands) {
  struct {
    const char *line;
    const char *error;  // expected start of the error, null for success
  } cases[] = {
      {"set interface ip address pg1 10.0.0.5/24", "10.0.0.5/24 conflicts with 10.0.0.1/24 on pg0"},
      {"set interface ip address pg0 10.0.0.9/25", "10.0.0.9/25 overlaps 10.0.0.1/24"},
      {"set interface ip address pg0 224.0.0.1/24", "224.0.0.1 is not a host address"},
      {"set interface ip address pg0 10.9.0.1/33", "unknown input"},
      {"set interface ip address pg0 10.2.0.1/16", nullptr},
      {"set interface ip address del pg0 10.2.0.1/16", nullptr},
      {"set interface ip address del pg0 10.2.0.1/16", "10.2.0.1/16 not configured on pg0"},
      {"ip route add 172.16.0.0/12 via 10.9.9.9", "next hop 10.9.9.9 is not on a connected subnet"},
      {"ip route add 172.16.0.0/12 via 10.0.0.7 pg0", nullptr},
      {"ip route del 172.16.0.0/12 via 10.0.0.8", "no such route 172.16.0.0/12"},
      {"ip route del 172.16.0.0/12", nullptr},
      {"ip route del 172.16.0.0/12", "no such route"},
      {"ip route add 172.16.0.0/12", "expected via A.B.C.D"},
      {"set ip neighbor pg0 10.0.0.7 ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff is not a unicast MAC"},
      {"set ip neighbor pg0 10.0.0.7 02:00:00:00:00:07", nullptr},
      {"set ip neighbor del pg0 10.0.0.8", "no neighbour 10.0.0.8 on interface pg0"},
  };
  // Only the start of an error is compared, so a case may leave out the part that repeats the
  // input.
  for (auto &c : cases) {
    vlib_cli_result_t r = test_cli(c.line);
    if (!c.error)
      EXPECT_TRUE(r.ok()) << c.line << ": " << r.error;
    else
      EXPECT_EQ(r.error.substr(0, strlen(c.error)), c.error) << c.line;
  }
  std::string n = test_cli_ok("show ip neighbors");
  EXPECT_NE(n.find("10.0.0.7         S     02:00:00:00:00:07  pg0"), std::string::npos) << n;
  EXPECT_NE(test_cli_ok("show interface address pg0").find("L3 10.0.0.1/24"), std::string::npos);
  test_cli_ok("set interface ip address del pg0 all");
  ip4_address_t a = {{10, 0, 0, 1}};
  EXPECT_EQ(ip4_fib_lookup(0, &a), nullptr);
  EXPECT_EQ(fib_table_find(FIB_PROTOCOL_IP4, 0), 0u);
  EXPECT_EQ(fib_table_find(FIB_PROTOCOL_IP6, 0), 0u);
  EXPECT_EQ(fib_table_find(FIB_PROTOCOL_IP4, 5), ~0u);
  EXPECT_EQ(ip4_fib_table_get_index_for_sw_if_index(pg1), 0u);
  test_host_finish();
}

}  // namespace
