// v2uzur-encap as a node: the outer header it writes, the client it picks,
// what it drops and counts, its traces, and the adjacency it resolves on the
// main thread and on workers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur_adj.h"
#include "plugins/v2uzur/v2uzur_encap_priv.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"
#include "plugins/v2uzur/test_support/v2uzur_tx_test_util.h"

// The three sink nodes take the place of the real successors, so a test can tell from the sink's
// node index which slot a packet took and then read its bytes and metadata. start() ties them to
// the encap node by name.
VLIB_REGISTER_NODE(test_drop_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-drop",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(test_frag_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-frag",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(test_bcast_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-bcast",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

namespace {

// The fixture's second peer is called pb_ with an underscore because a member named pb would hide
// this alias inside the test bodies, which build frames with pb().
typedef packet_builder pb;

const char *const peer_a = "192.0.2.10";
const char *const peer_b = "192.0.2.20";
const char *const local = "192.0.2.1";
const char *const mac_a = "02:00:00:00:00:0a";
const char *const mac_b = "02:00:00:00:00:0b";

// A 60-byte untagged frame to `dst`.
std::vector<u8> frame60(const char *dst, u16 type = 0x0800) {
  // 14 bytes of Ethernet header plus 46 of payload give 60, the smallest Ethernet frame without
  // its check sequence.
  return pb().eth(dst, "02:00:00:00:00:99", type).payload(46).build();
}

class v2uzur_encap_nodes : public ::testing::Test {
 protected:
  u32 sw = ~0u;
  // These pointers, like ca below, stay null when start() is told not to initialise the database.
  peer_info_ip4 *pa = nullptr, *pb_ = nullptr;
  client_info *ca = nullptr;

  // host_drop: drops go to the host's error-drop, which counts them.
  void start(u32 workers = 0, bool init_db = true, bool host_drop = false) {
    // The node's slots lead to sinks that keep what reaches them.
    v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_DROP] = host_drop ? "error-drop" : "test-drop";
    v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_IP4_FRAG] = "test-frag";
    v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_BROADCAST] = "test-bcast";
    test_host_start({.workers = workers});
    test_cli_ok("create packet-generator interface pg0");
    sw = 1;
    ASSERT_EQ(format(std::string(), "%U", format_vnet_sw_if_index_name, vnet_get_main(), sw),
              "pg0");
    // The peers are neighbours on pg0.
    test_cli_ok("set interface ip address pg0 192.0.2.1/24");
    test_cli_ok("set interface state pg0 up");
    if (!init_db) return;
    db_init(60, 128, 128);
    pa = tx_test_peer(peer_a, local, sw);
    pb_ = tx_test_peer(peer_b, local, sw);
    ca = tx_test_client(mac_a, 0, pa);
  }
  void TearDown() override {
    vnet_test_take_sunk();
    test_host_finish();
  }
  u32 encap_node() { return v2uzur_encap_node.index; }
  u64 encap_counter() { return vlib_node_get_counter(encap_node(), GRE_ERROR_PKTS_ENCAP); }
  vlib_error_t reason(u32 code) {
    return vlib_node_error(vlib_node_get_runtime(vlib_get_main(), encap_node()), code);
  }
  u64 hold_counter(u32 e) { return vlib_node_get_counter(v2uzur_encap_hold_node.index, e); }
  std::vector<vnet_test_packet_t> sunk_at(const vlib_node_registration_t &n) {
    std::vector<vnet_test_packet_t> r;
    for (auto &p : vnet_test_take_sunk())
      if (p.node_index == n.index) r.push_back(p);
    return r;
  }
  std::string trace_text() { return vlib_trace_format_all(100); }
};

// Passed to tx_test_put as its per-buffer hook. Tests that read the trace text need it, as the
// node is expected to write a record for marked buffers.
void traced(vlib_buffer_t *b, size_t) {
  b->flags |= VLIB_BUFFER_IS_TRACED;
}

TEST_F(v2uzur_encap_nodes, outer_header_and_metadata) {
  start();
  test_cli_ok("set interface mtu 1500 pg0");
  struct row {
    const char *name;
    std::vector<u8> frame;
    u16 client_vlan;
  };
  const row rows[] = {
      {"untagged 60 bytes", frame60(mac_a), 0},
      {"802.1Q priority 7 VLAN 100",
       pb().eth(mac_a, "02:00:00:00:00:99", 0x8100).vlan(100, 0x0800, 7).payload(42).build(), 100},
      {"802.1ad outer tag is untagged",
       pb().eth(mac_a, "02:00:00:00:00:99", 0x88a8).vlan(100, 0x0800).payload(42).build(), 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    client_info *c = r.client_vlan ? tx_test_client(mac_a, r.client_vlan, pb_) : ca;
    const char *dst = r.client_vlan ? peer_b : peer_a;
    u64 before_p = tx_test_sum(c, &client_stats_t::tx_packets);
    u64 before_b = tx_test_sum(c, &client_stats_t::tx_bytes);
    peer_stats_t peer_before = db_peer_stats_sum(c->peer4);
    tx_test_put(encap_node(), {r.frame, r.frame});
    auto out = sunk_at(test_frag_node);
    ASSERT_EQ(out.size(), 2u);
    for (const auto &p : out) {
      ASSERT_EQ(p.bytes.size(), r.frame.size() + 24);
      tx_test_expect_outer(p.bytes, local, dst);
      EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)p.bytes.data()));
      EXPECT_TRUE(std::equal(r.frame.begin(), r.frame.end(), p.bytes.begin() + 24));
      EXPECT_TRUE(p.flags & VNET_BUFFER_F_LOCALLY_ORIGINATED);
      EXPECT_EQ(p.tx_sw_if_index, c->peer4->fib_index);
      EXPECT_EQ(p.meta.ip.adj_index[VLIB_TX], c->peer4->adj_index);
      EXPECT_TRUE(adj_is_valid(c->peer4->adj_index));
      EXPECT_EQ(p.meta.ip_frag.mtu, 1500);
      EXPECT_EQ(p.meta.ip_frag.next_index, IP_FRAG_NEXT_IP_REWRITE);
      EXPECT_EQ(p.meta.ip_frag.flags, 0);
    }
    // Two packets towards one peer carry two identifications.
    EXPECT_NE(tx_test_be16(out[0].bytes, 4), tx_test_be16(out[1].bytes, 4));
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_packets), before_p + 2);
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_bytes), before_b + 2 * (r.frame.size() + 24));
    peer_stats_t peer_after = db_peer_stats_sum(c->peer4);
    EXPECT_EQ(peer_after.tx_packets, peer_before.tx_packets + 2);
    EXPECT_EQ(peer_after.tx_bytes, peer_before.tx_bytes + 2 * (r.frame.size() + 24));
  }
  EXPECT_EQ(rows[0].frame.size(), 60u);
  // One lock per peer, however many packets.
  EXPECT_EQ(adj_get_lock_count(pa->adj_index), 1u);
}

// Destinations in a bucket's overflow block (past its own two pairs) are
// found and sent towards their peer like the others.
TEST_F(v2uzur_encap_nodes, clients_past_their_buckets_two_pairs) {
  start();
  std::map<u64, std::vector<std::string>> by_bucket;
  std::vector<std::string> *macs = nullptr;
  for (u32 i = 1; !macs; i++) {
    std::string mac = format(std::string(), "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(pb::mac(mac.c_str()).data(), 0, &kv);
    auto &v = by_bucket[db_client_key_hash(&kv) & db_client_table()->bucket_mask];
    v.push_back(mac);
    if (v.size() == 5) macs = &v;
  }
  std::vector<std::vector<u8>> frames;
  for (size_t i = 0; i < macs->size(); i++) {
    tx_test_client((*macs)[i].c_str(), 0, i % 2 ? pb_ : pa);
    frames.push_back(frame60((*macs)[i].c_str()));
  }
  tx_test_put(encap_node(), frames);
  auto out = sunk_at(test_frag_node);
  ASSERT_EQ(out.size(), macs->size());
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), out[i].bytes.begin() + 24));
    tx_test_expect_outer(out[i].bytes, local, i % 2 ? peer_b : peer_a);
  }
}

TEST_F(v2uzur_encap_nodes, not_sent_to_a_peer) {
  start();
  client_info *orphan = tx_test_client(mac_b, 0, nullptr);
  struct row {
    const char *name;
    std::vector<u8> frame;
    const vlib_node_registration_t *sink;
    const char *msg;
    u32 reason;  // of a drop
  };
  const row rows[] = {
      {"broadcast", frame60("ff:ff:ff:ff:ff:ff"), &test_bcast_node,
       "Forwarding to v2uzur broadcast node", 0},
      {"multicast of a known MAC", frame60("03:00:00:00:00:0a"), &test_bcast_node,
       "Forwarding to v2uzur broadcast node", 0},
      // Held for a while in case the client is being learned, then dropped.
      {"unknown client", frame60("00:1a:2b:3c:4d:5e"), nullptr,
       "No client found for dmac 00:1a:2b:3c:4d:5e, vlan_tag 0: held while it is learned", 0},
      {"unknown on its VLAN",
       pb().eth(mac_a, "02:00:00:00:00:99", 0x8100).vlan(5, 0x0800).payload(42).build(), nullptr,
       "No client found for dmac 02:00:00:00:00:0a, vlan_tag 5: held while it is learned", 0},
      {"client without peer", frame60(mac_b), &test_drop_node,
       "No peer found for client 02:00:00:00:00:0b, vlan_tag 0", V2UZUR_ENCAP_ERROR_NO_PEER},
      {"shorter than Ethernet", std::vector<u8>(13, 2), &test_drop_node,
       "Frame too short: 13 bytes", V2UZUR_ENCAP_ERROR_TOO_SHORT},
  };
  tx_test_client("03:00:00:00:00:0a", 0, pa);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vlib_trace_clear();
    tx_test_put(encap_node(), {r.frame}, traced);
    if (!r.sink) {
      EXPECT_EQ(vnet_test_take_sunk().size(), 0u);
      EXPECT_EQ(v2uzur_encap_n_held(0), 1u);
      u64 expired = hold_counter(V2UZUR_ENCAP_HOLD_ERROR_EXPIRED);
      vlib_time_advance(V2UZUR_ENCAP_HOLD_TIME);
      vlib_host_run_once();
      EXPECT_EQ(v2uzur_encap_n_held(0), 0u);
      EXPECT_EQ(hold_counter(V2UZUR_ENCAP_HOLD_ERROR_EXPIRED), expired + 1);
    }
    auto out = r.sink ? sunk_at(*r.sink) : std::vector<vnet_test_packet_t>{};
    ASSERT_EQ(out.size(), r.sink ? 1u : 0u);
    if (r.sink) {
      EXPECT_EQ(out[0].bytes, r.frame);  // untouched
      if (r.reason) {
        EXPECT_EQ(out[0].error, reason(r.reason));
      }
    }
    if (r.sink == &test_bcast_node) {
      v2uzur_buffer_opaque_t w;
      memcpy(&w, &out[0].meta, sizeof(w));
      EXPECT_EQ(w.broadcast_origin, V2UZUR_BROADCAST_FROM_VNET);
    }
    EXPECT_NE(trace_text().find(std::string("V2uZUR encap: sw_if_index_rx: 7\n    MSG: ") + r.msg),
              std::string::npos)
        << trace_text();
  }
  for (const client_info *c : {ca, orphan}) {
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_packets), 0u);
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_drops), 0u);
  }
}

// The index that comes with an east-west packet is only a hint. Whether it is right, freed, owned
// by another client or out of range, the packet must follow its own destination MAC to peer A.
TEST_F(v2uzur_encap_nodes, eastwest_index_checked_against_the_frame) {
  start();
  client_info *cb = tx_test_client(mac_b, 0, pb_);
  // Creating a client and deleting it again yields an index that lies inside the pool but names no
  // live record.
  u32 freed_index = (u32)tx_test_client("02:00:00:00:00:0c", 0, pb_)->pool_idx;
  db_delete_client(db_client_at_index(freed_index));
  struct row {
    const char *name;
    u32 index;
    const char *expect_dst;
  };
  // The frame is always for client A behind peer A.
  const row rows[] = {
      {"index of the destination", (u32)ca->pool_idx, peer_a},
      {"freed slot", freed_index, peer_a},
      {"slot of another client", (u32)cb->pool_idx, peer_a},
      {"beyond the pool", 100000, peer_a},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The hook stores the index and sets the flag that makes the node look at it.
    tx_test_put(encap_node(), {frame60(mac_a)}, [&](vlib_buffer_t *b, size_t) {
      b->flags |= V2UZUR_BUFFER_F_EASTWEST;
      v2uzur_buffer(b)->eastwest_client_index = r.index;
    });
    auto out = sunk_at(test_frag_node);
    ASSERT_EQ(out.size(), 1u);
    tx_test_expect_outer(out[0].bytes, local, r.expect_dst);
    // The flag is used up by the encap node and must not travel on with the packet.
    EXPECT_FALSE(out[0].flags & V2UZUR_BUFFER_F_EASTWEST);
  }
  // One row carried this client's index, so a count here would mean that the hint had been
  // believed without comparing it with the frame.
  EXPECT_EQ(tx_test_sum(cb, &client_stats_t::tx_packets), 0u);
}

// One MAC on two VLANs behind two peers, alternating within one vector: a
// packet whose key repeats the previous one's reuses its client, and one
// that differs only in the VLAN id gets its own.
TEST_F(v2uzur_encap_nodes, same_mac_on_two_vlans_within_one_frame) {
  start();
  tx_test_client(mac_b, 10, pa);
  tx_test_client(mac_b, 11, pb_);
  auto tagged = [](u16 vlan) {
    return pb().eth(mac_b, "02:00:00:00:00:99", 0x8100).vlan(vlan, 0x0800).payload(42).build();
  };
  const u16 vlans[] = {10, 11, 11, 10, 10, 11};
  std::vector<std::vector<u8>> frame;
  for (u16 v : vlans) frame.push_back(tagged(v));
  tx_test_put(encap_node(), frame);
  auto out = sunk_at(test_frag_node);
  ASSERT_EQ(out.size(), std::size(vlans));
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(i);
    u16 vlan = tx_test_be16(out[i].bytes, 24 + 14) & 0x0fff;
    EXPECT_EQ(vlan, vlans[i]);
    tx_test_expect_outer(out[i].bytes, local, vlan == 10 ? peer_a : peer_b);
  }
}

TEST_F(v2uzur_encap_nodes, headroom) {
  start();
  for (i16 cd : {(i16)-104, (i16)-105}) {
    SCOPED_TRACE(cd);
    vlib_trace_clear();
    u64 drops = tx_test_sum(ca, &client_stats_t::tx_drops);
    u64 peer_drops = db_peer_stats_sum(pa).tx_drops;
    vnet_test_take_sunk();
    tx_test_put(encap_node(), {frame60(mac_a)}, traced, cd);
    auto sunk = vnet_test_take_sunk();
    auto at = [&](const vlib_node_registration_t &n) {
      std::vector<vnet_test_packet_t> r;
      for (auto &p : sunk)
        if (p.node_index == n.index) r.push_back(p);
      return r;
    };
    auto frag = at(test_frag_node);
    if (cd == -104) {
      ASSERT_EQ(frag.size(), 1u);
      EXPECT_EQ(frag[0].bytes.size(), 84u);
      EXPECT_EQ(tx_test_sum(ca, &client_stats_t::tx_drops), drops);
    } else {
      EXPECT_EQ(frag.size(), 0u);
      auto dropped = at(test_drop_node);
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].error, reason(V2UZUR_ENCAP_ERROR_NO_HEADROOM));
      EXPECT_EQ(tx_test_sum(ca, &client_stats_t::tx_drops), drops + 1);
      EXPECT_EQ(db_peer_stats_sum(pa).tx_drops, peer_drops + 1);
      EXPECT_NE(
          trace_text().find("MSG: Insufficient buffer headroom: need 24 bytes, available 23 bytes"),
          std::string::npos);
    }
  }
}

// The peer's flag decides who fills in the outer IPv4 checksum. Without offload the node writes a
// valid one; with it the field stays zero and the buffer asks the device to do the work.
TEST_F(v2uzur_encap_nodes, outer_checksum_offload) {
  start();
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload);
    pa->adj_support_ip4_tx_cksum_offload = offload;
    // Remembers where the inner frame began, since the outer header is expected exactly 24 bytes
    // before it.
    i16 cd = 0;
    tx_test_put(encap_node(), {frame60(mac_a)},
                [&](vlib_buffer_t *b, size_t) { cd = b->current_data; });
    auto out = sunk_at(test_frag_node);
    ASSERT_EQ(out.size(), 1u);
    const auto &p = out[0];
    if (offload) {
      EXPECT_EQ(tx_test_be16(p.bytes, 10), 0u);
      // The device finds the header through this offset, which counts from the same origin as
      // current_data, so it must name the outer header and not the inner one.
      EXPECT_EQ(p.meta.l3_hdr_offset, cd - 24);
      EXPECT_TRUE(p.flags & VNET_BUFFER_F_OFFLOAD);
      EXPECT_EQ(p.meta.oflags, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    } else {
      EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)p.bytes.data()));
      EXPECT_FALSE(p.flags & VNET_BUFFER_F_OFFLOAD);
    }
  }
}

// Checksums left to the device are written before the inner frame is wrapped.
TEST_F(v2uzur_encap_nodes, inner_offloads_completed) {
  start();
  struct row {
    const char *name;
    u8 protocol;
    u8 oflags;
  };
  // The UDP row asks for the transport checksum alone, so its IPv4 header checksum is left as the
  // builder wrote it.
  const row rows[] = {
      {"tcp", IP_PROTOCOL_TCP, VNET_BUFFER_OFFLOAD_F_IP_CKSUM | VNET_BUFFER_OFFLOAD_F_TCP_CKSUM},
      {"udp", IP_PROTOCOL_UDP, VNET_BUFFER_OFFLOAD_F_UDP_CKSUM},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    pb b;
    b.eth(mac_a, "02:00:00:00:00:99", 0x0800).ip4("10.0.0.1", "10.0.0.2", r.protocol);
    if (r.protocol == IP_PROTOCOL_TCP)
      b.tcp(1000, 80, 0x10);
    else
      b.udp(1000, 53);
    // The odd payload length leaves a last byte without a partner in the 16-bit sum, which the
    // node has to pad with zero. The builder's complete frame serves as the expected result.
    std::vector<u8> good = b.payload(2101).build();
    std::vector<u8> bad = good;
    // The transport header starts at 14 + 20 = 34. Its checksum is 16 bytes in for TCP and 6 for
    // UDP, so bytes 50 and 51 or 40 and 41 are cleared; the IPv4 checksum is at 24 and 25.
    u32 l4 = 14 + 20, field = r.protocol == IP_PROTOCOL_TCP ? 16 : 6;
    bad[l4 + field] = bad[l4 + field + 1] = 0;
    if (r.oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM) bad[14 + 10] = bad[14 + 11] = 0;
    tx_test_put(encap_node(), {bad},
                [&](vlib_buffer_t *buf, size_t) { vnet_buffer_offload_flags_set(buf, r.oflags); });
    auto out = sunk_at(test_frag_node);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), out[0].bytes.begin() + 24));
    // The request has to be withdrawn once it is fulfilled. Left set, it would be taken as
    // applying to the packet's new outer headers.
    EXPECT_FALSE(out[0].flags & VNET_BUFFER_F_OFFLOAD);
  }
}

// A request that cannot be completed is never sent with the checksum
// wrong, and nothing of the frame is rewritten on the way: a header length
// below 5 words or past the segment, IPv6, a fragment, ICMP.
TEST_F(v2uzur_encap_nodes, inner_offloads_that_cannot_be_completed) {
  start();
  struct row {
    const char *name;
    u16 ethertype;
    u8 protocol, first_byte;
    u16 fragment;
    u8 oflags;
  };
  const row rows[] = {
      {"header length 0", 0x0800, IP_PROTOCOL_TCP, 0x40, 0, VNET_BUFFER_OFFLOAD_F_TCP_CKSUM},
      {"header length 15", 0x0800, IP_PROTOCOL_TCP, 0x4f, 0, VNET_BUFFER_OFFLOAD_F_IP_CKSUM},
      {"not IPv4", 0x86dd, IP_PROTOCOL_TCP, 0x45, 0, VNET_BUFFER_OFFLOAD_F_TCP_CKSUM},
      {"a fragment", 0x0800, IP_PROTOCOL_UDP, 0x45, 0x2000, VNET_BUFFER_OFFLOAD_F_UDP_CKSUM},
      {"ICMP", 0x0800, IP_PROTOCOL_ICMP, 0x45, 0, VNET_BUFFER_OFFLOAD_F_UDP_CKSUM},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    pb b;
    b.eth(mac_a, "02:00:00:00:00:99", r.ethertype)
        .ip4("10.0.0.1", "10.0.0.2", r.protocol, 64, 0, r.fragment);
    std::vector<u8> f = b.payload(16).build();
    f[14] = r.first_byte;
    u64 drops = ca->stats[0].tx_drops;
    tx_test_put(encap_node(), {f},
                [&](vlib_buffer_t *buf, size_t) { vnet_buffer_offload_flags_set(buf, r.oflags); });
    auto dropped = sunk_at(test_drop_node);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].error, reason(V2UZUR_ENCAP_ERROR_OFFLOAD));
    EXPECT_EQ(ca->stats[0].tx_drops, drops + 1);
  }
}

// Prepending 24 bytes moves the start of the packet, so a GSO packet's three offsets must drop by
// 24: 0, 14 and 34 become -24, -10 and 10. The second packet lacks the GSO flag and must keep its
// offsets.
TEST_F(v2uzur_encap_nodes, gso_offsets_lowered) {
  start();
  tx_test_put(encap_node(), {frame60(mac_a), frame60(mac_a)}, [](vlib_buffer_t *b, size_t i) {
    vnet_buffer(b)->l2_hdr_offset = 0;
    vnet_buffer(b)->l3_hdr_offset = 14;
    vnet_buffer(b)->l4_hdr_offset = 34;
    if (i == 0) b->flags |= VNET_BUFFER_F_GSO;
  });
  auto out = sunk_at(test_frag_node);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].meta.l2_hdr_offset, -24);
  EXPECT_EQ(out[0].meta.l3_hdr_offset, 14 - 24);
  EXPECT_EQ(out[0].meta.l4_hdr_offset, 34 - 24);
  EXPECT_EQ(out[1].meta.l2_hdr_offset, 0);
  EXPECT_EQ(out[1].meta.l3_hdr_offset, 14);
  EXPECT_EQ(out[1].meta.l4_hdr_offset, 34);
}

TEST_F(v2uzur_encap_nodes, outer_length_limit) {
  start();
  for (u32 inner : {65535u - 24, 65535u - 23}) {
    SCOPED_TRACE(inner);
    u64 drops = tx_test_sum(ca, &client_stats_t::tx_drops);
    tx_test_put(encap_node(),
                {pb().eth(mac_a, "02:00:00:00:00:99", 0x0800).payload(inner - 14).build()});
    auto sunk = vnet_test_take_sunk();
    ASSERT_EQ(sunk.size(), 1u);
    if (inner + 24 <= 65535) {
      ASSERT_EQ(sunk[0].node_index, test_frag_node.index);
      EXPECT_EQ(tx_test_be16(sunk[0].bytes, 2), 65535u);
    } else {
      EXPECT_EQ(sunk[0].node_index, test_drop_node.index);
      EXPECT_EQ(sunk[0].error, reason(V2UZUR_ENCAP_ERROR_TOO_LONG));
      EXPECT_EQ(tx_test_sum(ca, &client_stats_t::tx_drops), drops + 1);
    }
  }
}

// Flags 0x02 are SYN, 0x12 SYN+ACK and 0x10 a plain ACK. The clamp may touch only the first two,
// even if an MSS option turns up elsewhere, and a clamp of 0 means no change while the SYN is
// still traced.
TEST_F(v2uzur_encap_nodes, mss_clamp_towards_the_peer) {
  start();
  struct row {
    u16 clamp;
    u8 flags;
    u16 mss_out;
    const char *trace;
  };
  const row rows[] = {
      {1400, 0x02, 1400, "MSS on TCP SYN, MSS 1460 => 1400"},
      {1400, 0x12, 1400, "MSS on TCP SYN+ACK, MSS 1460 => 1400"},
      {0, 0x02, 1460, "MSS on TCP SYN"},
      {1400, 0x10, 1460, nullptr},
  };
  for (const row &r : rows) {
    // Packs both inputs into one number for the failure message: clamp 1400 with flags 0x12 reads
    // 1400018.
    SCOPED_TRACE(r.clamp * 1000 + r.flags);
    db_set_mss_to_peer(r.clamp);
    vlib_trace_clear();
    std::vector<u8> f = pb().eth(mac_a, "02:00:00:00:00:99", 0x0800)
                            .ip4("10.0.0.1", "10.0.0.2", 6)
                            .tcp(1000, 80, r.flags, 1, 0, 1460)
                            .build();
    tx_test_put(encap_node(), {f}, traced);
    auto out = sunk_at(test_frag_node);
    ASSERT_EQ(out.size(), 1u);
    std::vector<u8> inner(out[0].bytes.begin() + 24, out[0].bytes.end());
    // The MSS value follows the 20-byte TCP header and the option's kind and length bytes, so it
    // lies at 14 + 20 + 22 = 56 in the inner frame.
    EXPECT_EQ(tx_test_be16(inner, 14 + 20 + 22), r.mss_out);
    // The TCP checksum still verifies: rebuilding with the new MSS gives the same bytes.
    std::vector<u8> expect = pb().eth(mac_a, "02:00:00:00:00:99", 0x0800)
                                 .ip4("10.0.0.1", "10.0.0.2", 6)
                                 .tcp(1000, 80, r.flags, 1, 0, r.mss_out)
                                 .build();
    EXPECT_EQ(inner, expect);
    // The unclamped row's text is a prefix of the clamped ones, so the search alone cannot tell
    // them apart; the MSS comparison above does.
    std::string t = trace_text();
    if (r.trace)
      EXPECT_NE(t.find(r.trace), std::string::npos) << t;
    else
      EXPECT_EQ(t.find("MSS on"), std::string::npos) << t;
  }
  // Switches the clamp off again, as it is a database-wide setting and not part of one peer.
  db_set_mss_to_peer(0);
}

// "encapsulated" counts what was; every drop is counted under its reason
// in `show errors`.
TEST_F(v2uzur_encap_nodes, counters_count_what_happened) {
  start();
  u64 before = encap_counter();
  tx_test_put(encap_node(), {frame60(mac_a), frame60("00:1a:2b:3c:4d:5e"), frame60(mac_a),
                             frame60("ff:ff:ff:ff:ff:ff"), frame60("00:1a:2b:3c:4d:5f")});
  EXPECT_EQ(encap_counter(), before + 2);
  auto all = vnet_test_take_sunk();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(v2uzur_encap_n_held(0), 2u);  // the unknown clients'
  EXPECT_EQ(tx_test_sum(ca, &client_stats_t::tx_packets), 2u);
}

TEST_F(v2uzur_encap_nodes, show_errors_names_each_drop) {
  start(0, true, true);
  tx_test_client(mac_b, 0, nullptr);
  // Frames to unknown clients are held while they may be learned; past
  // what the hold takes they are dropped.
  std::vector<std::vector<u8>> frames(V2UZUR_ENCAP_HOLD_PER_THREAD + 2, frame60("00:1a:2b:3c:4d:5e"));
  frames.push_back(frame60(mac_b));
  tx_test_put(encap_node(), frames);
  std::string errors = test_cli_ok("show errors");
  // The count of the line of the node's reason (0: no line).
  auto count_of = [&](const std::string &reason) {
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string count, node, rest;
      words >> count >> node >> std::ws;
      std::getline(words, rest);
      if (node == "v2uzur-encap" && rest == reason) return std::stoull(count);
    }
    return 0ull;
  };
  EXPECT_EQ(count_of("no client for the destination"), 2u) << errors;
  EXPECT_EQ(count_of("destination client without peer"), 1u) << errors;
  EXPECT_EQ(count_of("GRE output packets encapsulated"), 0u) << errors;
}

// The peer's outer header and adjacency are kept with the peer and follow
// it: a new adjacency (re-pointed by the main thread), new addresses.
TEST_F(v2uzur_encap_nodes, peer_view_follows_the_peer) {
  start();
  tx_test_put(encap_node(), {frame60(mac_a)});
  adj_index_t first = pa->adj_index;
  ASSERT_TRUE(adj_is_valid(first));
  EXPECT_EQ(pa->encap.adj_index, first);

  ip46_address_t nh;
  ip4_address_t other = tx_test_ip4("192.0.2.99");
  ip46_address_set_ip4(&nh, &other);
  adj_index_t second = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, sw);
  ASSERT_NE(second, first);
  pa->adj_index = second;
  adj_unlock(first);
  tx_test_put(encap_node(), {frame60(mac_a)});
  pa->local_ip = tx_test_ip4("192.0.2.2");
  tx_test_put(encap_node(), {frame60(mac_a)});

  auto out = sunk_at(test_frag_node);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].meta.ip.adj_index[VLIB_TX], first);
  EXPECT_EQ(out[1].meta.ip.adj_index[VLIB_TX], second);
  tx_test_expect_outer(out[1].bytes, local, peer_a);
  tx_test_expect_outer(out[2].bytes, "192.0.2.2", peer_a);
  EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)out[2].bytes.data()));
  EXPECT_EQ(pa->encap.adj_index, second);
}

// Without a database even a broadcast frame goes to drop, and the node counter does not move.
TEST_F(v2uzur_encap_nodes, database_not_initialised_drops_all) {
  start(0, false);
  tx_test_put(encap_node(), {frame60(mac_a), frame60("ff:ff:ff:ff:ff:ff")});
  EXPECT_EQ(sunk_at(test_drop_node).size(), 2u);
  EXPECT_EQ(encap_counter(), 0u);
}

// The peer stores an index, not a pointer, so the adjacency behind it can vanish. The node has to
// notice that, warn once, and resolve again before it sends.
TEST_F(v2uzur_encap_nodes, stale_adjacency_re_resolved) {
  start();
  test_warnings w;
  tx_test_put(encap_node(), {frame60(mac_a)});
  adj_index_t first = pa->adj_index;
  ASSERT_TRUE(adj_is_valid(first));
  // The adjacency goes behind the peer's back; its slot is free.
  adj_unlock(first);
  ASSERT_FALSE(adj_is_valid(first));
  // Discards earlier warnings, so that the single line expected below can come only from the
  // second packet.
  w.take();
  tx_test_put(encap_node(), {frame60(mac_a)});
  auto out = sunk_at(test_frag_node);
  // The sinks were not emptied after the first packet, hence two entries, of which out[1] is the
  // one sent after the adjacency was lost.
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(adj_is_valid(pa->adj_index));
  EXPECT_EQ(out[1].meta.ip.adj_index[VLIB_TX], pa->adj_index);
  std::vector<std::string> lines = w.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(format(std::string(),
                           "v2uzur: stale adj_index %u for peer 192.0.2.10, re-resolving", first)),
      std::string::npos)
      << lines[0];
}

// A worker never creates an adjacency: it drops and asks the main thread,
// whose next loop turn creates it, and the worker's next packet goes out.
TEST_F(v2uzur_encap_nodes, adjacency_missing_on_a_worker_is_made_by_main) {
  start(1);
  auto on_worker = [&] {
    test_run_on_worker(1, [&] { tx_test_put(encap_node(), {frame60(mac_a)}); });
    // The worker's loop runs the frame after the job.
    u64 t = test_worker_turns(1);
    while (test_worker_turns(1) < t + 3) std::this_thread::yield();
  };
  on_worker();
  auto dropped = sunk_at(test_drop_node);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].error, reason(V2UZUR_ENCAP_ERROR_NO_ADJACENCY));
  EXPECT_EQ(ca->stats[1].tx_drops, 1u);
  EXPECT_EQ(pa->adj_index, ADJ_INDEX_INVALID);
  EXPECT_EQ(adj_n_live(), 0u);

  vlib_host_run_once();
  ASSERT_TRUE(adj_is_valid(pa->adj_index));
  EXPECT_EQ(adj_get_lock_count(pa->adj_index), 1u);

  on_worker();
  auto out = sunk_at(test_frag_node);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].meta.ip.adj_index[VLIB_TX], pa->adj_index);
  EXPECT_EQ(ca->stats[1].tx_packets, 1u);
  EXPECT_EQ(v2uzur_encap_serve_adj_requests(), 0u);
}

// Workers that find the same adjacency at once lock it for the peer once.
std::atomic<u32> race_round{0};
// Never reset, so it grows by two each round: in round 3 both workers wait until it reaches 6.
std::atomic<u32> race_ready{0};
// Set back to zero by the main thread before it opens a round, and brought to 2 by the workers
// when both are through.
std::atomic<u32> race_done{0};
peer_info_ip4 *race_peer;

// Called over and over from each worker's loop. The thread-local round number makes a worker take
// part once per round, and since the test waits for both before opening the next, neither can miss
// one.
void race_poll(u32) {
  static thread_local u32 seen = 0;
  // Pairs with the release store in the test, so a worker that sees the new round also sees
  // race_peer and the peer's cleared index.
  u32 r = race_round.load(std::memory_order_acquire);
  if (r == seen) return;
  seen = r;
  // Both workers leave the starting line together.
  race_ready.fetch_add(1, std::memory_order_acq_rel);
  // Spinning without yielding keeps the two lookups as close together as possible, which is the
  // collision this test is after.
  while (race_ready.load(std::memory_order_acquire) < 2 * r) {
  }
  v2uzur_encap_lookup_adj_index(race_peer);
  race_done.fetch_add(1, std::memory_order_acq_rel);
}

// Both workers find an existing adjacency while the peer's index is invalid, and both try to store
// it. Just one may keep a lock for the peer, otherwise the count would creep up with every such
// collision.
TEST_F(v2uzur_encap_nodes, concurrent_publication_locks_once) {
  start(2);
  ip46_address_t nh;
  ip46_address_set_ip4(&nh, &pa->peer_ip);
  // Someone else's adjacency towards the peer: workers find it.
  adj_index_t ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, sw);
  race_peer = pa;
  test_set_worker_poll(race_poll);
  for (u32 round = 1; round <= 300; round++) {
    // Must come before the round number is published; the other way round, a fast worker's count
    // could be wiped out and the wait below would never end.
    race_done.store(0);
    race_round.store(round, std::memory_order_release);
    while (race_done.load(std::memory_order_acquire) < 2) std::this_thread::yield();
    ASSERT_EQ(std::atomic_ref<adj_index_t>(pa->adj_index).load(), ai);
    // One lock belongs to this test and one to the peer. A count of 3 would mean that both workers
    // had kept theirs.
    ASSERT_EQ(adj_get_lock_count(ai), 2u) << "round " << round;
    // The peer lets go of its reference for the next round.
    std::atomic_ref<adj_index_t>(pa->adj_index).store(ADJ_INDEX_INVALID);
    adj_unlock(ai);
  }
  // Removes the hook before the test's own lock goes, so no worker polls into this test's state
  // during teardown.
  test_set_worker_poll(nullptr);
  adj_unlock(ai);
}

}  // namespace
