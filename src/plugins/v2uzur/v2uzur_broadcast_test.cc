// v2uzur_broadcast-handler: who gets a copy of a flooded frame, in what
// order and shape, what is counted, traced and released.
#include <gtest/gtest.h>

#include <thread>

#include "host/vlib/log.h"
#include "host/vlib/trace.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur_broadcast_priv.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"
#include "plugins/v2uzur/test_support/v2uzur_tx_test_util.h"

VLIB_REGISTER_NODE(test_drop_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-drop",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(test_rewrite_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-rewrite",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(test_host_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-host",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

namespace {

typedef packet_builder pb;
constexpr u32 tunnel_sw_if_index = 5;
const char *const local = "192.0.2.1";

std::string peer_ip(u32 i) {
  return format(std::string(), "10.%d.%d.1", (int)(i >> 8), (int)(i & 0xff));
}

std::vector<u8> bcast_frame(u16 vlan, size_t bytes = 64, u8 priority = 0) {
  pb b;
  if (vlan) {
    b.eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:99", 0x8100).vlan(vlan, 0x0800, priority);
  } else {
    b.eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:99", 0x0800);
  }
  return b.payload(bytes - (vlan ? 18 : 14)).build();
}

class v2uzur_broadcast : public ::testing::Test {
 protected:
  u32 sw = 1;
  std::vector<peer_info_ip4 *> peers;

  void start(u32 workers = 0, bool init_db = true) {
    v2uzur_broadcast_node.next_nodes[V2UZUR_BROADCAST_NODE_NEXT_DROP] = "test-drop";
    v2uzur_broadcast_node.next_nodes[V2UZUR_BROADCAST_NODE_NEXT_IP4_REWRITE] = "test-rewrite";
    v2uzur_broadcast_node.next_nodes[V2UZUR_BROADCAST_NODE_NEXT_ETHERNET_OUTPUT] = "test-host";
    test_host_start({.workers = workers});
    test_cli_ok("create packet-generator interface pg0");
    // The peers' subnet: their adjacencies are neighbours on pg0.
    test_cli_ok("set interface ip address pg0 10.3.255.254/14");
    test_cli_ok("set interface state pg0 up");
    // A stand-in for the tunnel: its index names tunnel 0.
    vnet_hw_interface_sw_if_index = tunnel_sw_if_index;
    gre_main.tunnel_index_by_sw_if_index.resize(tunnel_sw_if_index + 1, ~0u);
    gre_main.tunnel_index_by_sw_if_index[tunnel_sw_if_index] = 0;
    if (init_db) db_init(60, 2048, 8192);
  }
  void TearDown() override {
    vnet_test_take_sunk();
    test_host_finish();
  }
  // n more peers, each with one client on `vlan`, in list (pool) order;
  // peer i has the address peer_ip (i).
  void make_peers(u32 n, u16 vlan) {
    for (u32 i = (u32)peers.size(), end = i + n; i < end; i++) {
      peer_info_ip4 *p = tx_test_peer(peer_ip(i).c_str(), local, sw);
      tx_test_client(
          format(std::string(), "02:00:00:00:%02x:%02x", (int)(i >> 8), (int)(i & 0xff)).c_str(),
          vlan, p);
      peers.push_back(p);
    }
    db_rebuild_peer_vlan_vector();
  }
  u32 node() { return v2uzur_broadcast_node.index; }
  // The reasons the dropped packets carry, as this node's counter codes
  // (~0: none of this node's).
  std::vector<u32> reasons(const std::vector<vnet_test_packet_t> &all) {
    u32 base = vlib_get_node(vlib_get_main(), node())->error_heap_index;
    std::vector<u32> r;
    for (auto &p : all)
      if (p.node_index == test_drop_node.index)
        r.push_back(p.error >= base && p.error < base + V2UZUR_BROADCAST_N_ERROR ? p.error - base
                                                                                 : ~0u);
    return r;
  }
  u64 counter(u32 code) { return vlib_node_get_counter(node(), code); }
  static tx_test_setup_t origin(u32 o, u32 src_peer, u32 extra_flags = 0) {
    return [=](vlib_buffer_t *b, size_t) {
      v2uzur_buffer(b)->broadcast_origin = o;
      v2uzur_buffer(b)->broadcast_src_peer_index = src_peer;
      b->flags |= extra_flags;
    };
  }
  std::vector<vnet_test_packet_t> at(const std::vector<vnet_test_packet_t> &all,
                                     const vlib_node_registration_t &n) {
    std::vector<vnet_test_packet_t> r;
    for (auto &p : all)
      if (p.node_index == n.index) r.push_back(p);
    return r;
  }
};

TEST_F(v2uzur_broadcast, copies_by_origin_and_list) {
  struct row {
    const char *name;
    u32 n_peers;
    bool from_peer;
    u32 src;  // ~0: none; an index >= n_peers is not in the list
    u32 host_copies;
    u32 first_skipped;  // the list position without a copy, ~0: none
    u32 n_peer_copies;
    u32 unreached;  // peers beyond the flood limit
  };
  const row rows[] = {
      {"host, 0 peers", 0, false, ~0u, 0, ~0u, 0, 0},
      {"host, 1 peer", 1, false, ~0u, 0, ~0u, 1, 0},
      {"host, 3 peers", 3, false, ~0u, 0, ~0u, 3, 0},
      {"host, 300 peers: the first 255", 300, false, ~0u, 0, ~0u, 255, 45},
      {"peer, 0 peers: host only", 0, true, ~0u, 1, ~0u, 0, 0},
      {"peer 1 of 3: skipped", 3, true, 1, 1, 1, 2, 0},
      {"only peer is the sender", 1, true, 0, 1, 0, 0, 0},
      {"sender ~0", 3, true, ~0u, 1, ~0u, 3, 0},
      {"peer not in the list of 300: host and 254", 300, true, 1000, 1, ~0u, 254, 46},
      {"peer 0 of 300: host and the next 254", 300, true, 0, 1, 0, 254, 45},
  };
  start();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    u16 vlan = (u16)(100 + (&r - rows));  // a VLAN of its own per row
    size_t first = peers.size();
    make_peers(r.n_peers, vlan);
    u32 src = r.src == ~0u ? ~0u : r.src < r.n_peers ? (u32)peers[first + r.src]->pool_idx : r.src;
    std::vector<u8> f = bcast_frame(vlan);
    u64 unreached_before = counter(V2UZUR_BROADCAST_ERROR_UNREACHED_LIMIT);
    tx_test_put(node(), {f},
                origin(r.from_peer ? V2UZUR_BROADCAST_FROM_GRE : V2UZUR_BROADCAST_FROM_VNET, src));
    EXPECT_EQ(counter(V2UZUR_BROADCAST_ERROR_UNREACHED_LIMIT) - unreached_before, r.unreached);
    auto all = vnet_test_take_sunk();
    auto host = at(all, test_host_node), out = at(all, test_rewrite_node),
         drop = at(all, test_drop_node);
    ASSERT_EQ(host.size(), r.host_copies);
    for (auto &h : host) {
      EXPECT_EQ(h.bytes, f);  // as it came, without room for a header
      EXPECT_EQ(h.rx_sw_if_index, tunnel_sw_if_index);
      EXPECT_EQ(h.tx_sw_if_index, ~0u);
    }
    ASSERT_EQ(out.size(), r.n_peer_copies);
    EXPECT_EQ(drop.size(), (r.n_peers == 0 && !r.from_peer) ? 1u : 0u);
    if (!drop.empty()) {
      EXPECT_EQ(reasons(all), std::vector<u32>{V2UZUR_BROADCAST_ERROR_NO_PEERS});
    }
    u32 k = 0;
    for (u32 i = 0; k < out.size(); i++) {
      if (i == r.first_skipped) continue;
      peer_info_ip4 *p = peers[first + i];
      SCOPED_TRACE(i);
      tx_test_expect_outer(out[k].bytes, local, peer_ip((u32)(first + i)).c_str());
      EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)out[k].bytes.data()));
      EXPECT_TRUE(std::equal(f.begin(), f.end(), out[k].bytes.begin() + 24));
      EXPECT_TRUE(out[k].flags & VNET_BUFFER_F_LOCALLY_ORIGINATED);
      EXPECT_EQ(out[k].tx_sw_if_index, p->fib_index);
      EXPECT_EQ(out[k].meta.ip.adj_index[VLIB_TX], p->adj_index);
      k++;
    }
  }
}

TEST_F(v2uzur_broadcast, vlan_of_the_frame) {
  start();
  make_peers(1, 0);   // peer 0: VLAN 0
  make_peers(1, 20);  // peer 1: VLAN 20
  struct row {
    const char *name;
    std::vector<u8> frame;
    u32 peer;
  };
  const row rows[] = {
      {"untagged", bcast_frame(0), 0},
      {"priority 5, VLAN 20", bcast_frame(20, 64, 5), 1},
      {"802.1ad",
       pb().eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:99", 0x88a8)
           .vlan(20, 0x0800)
           .payload(46)
           .build(),
       0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tx_test_put(node(), {r.frame}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));
    auto out = at(vnet_test_take_sunk(), test_rewrite_node);
    ASSERT_EQ(out.size(), 1u);
    tx_test_expect_outer(out[0].bytes, local, peer_ip(r.peer).c_str());
  }
}

// Short frames are copied whole, long ones share their tail; every copy
// owns its outer header either way, and every buffer comes back.
TEST_F(v2uzur_broadcast, short_and_long_frames) {
  start();
  make_peers(3, 10);
  for (size_t bytes : {60, 400, 1500, 4000}) {
    SCOPED_TRACE(bytes);
    u32 free_before = vlib_buffer_n_free();
    std::vector<u8> f = bcast_frame(10, bytes);
    tx_test_put(node(), {f}, origin(V2UZUR_BROADCAST_FROM_GRE, (u32)peers[1]->pool_idx));
    auto all = vnet_test_take_sunk();
    auto host = at(all, test_host_node), out = at(all, test_rewrite_node);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].bytes, f);
    ASSERT_EQ(out.size(), 2u);
    tx_test_expect_outer(out[0].bytes, local, peer_ip(0).c_str());
    tx_test_expect_outer(out[1].bytes, local, peer_ip(2).c_str());
    // Up to 512 bytes with the 24 reserved ones a copy is whole; beyond, a
    // private head chained to the shared rest.
    bool chained = bytes + 24 > 512;
    for (auto &p : out) {
      EXPECT_TRUE(std::equal(f.begin(), f.end(), p.bytes.begin() + 24));
      EXPECT_EQ((p.flags & VLIB_BUFFER_NEXT_PRESENT) != 0, chained);
    }
    EXPECT_EQ(vlib_buffer_n_free(), free_before);
  }
}

TEST_F(v2uzur_broadcast, client_counters_of_served_peers) {
  start();
  make_peers(2, 10);
  // Peer 0 has two more clients, on other VLANs; they count as well.
  client_info *c1 = tx_test_client("02:00:00:00:aa:01", 20, peers[0]);
  client_info *c2 = tx_test_client("02:00:00:00:aa:02", 0, peers[0]);
  db_rebuild_peer_vlan_vector();
  std::vector<u8> f = bcast_frame(10, 100);
  tx_test_put(node(), {f}, origin(V2UZUR_BROADCAST_FROM_GRE, (u32)peers[1]->pool_idx));
  for (const client_info *c : {(*peers[0]->clients_vector)[0], c1, c2}) {
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_packets), 1u);
    EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_bytes), 124u);
  }
  // The sender's clients are not served.
  client_info *p1c = (*peers[1]->clients_vector)[0];
  EXPECT_EQ(tx_test_sum(p1c, &client_stats_t::tx_packets), 0u);

  // A client counts the copies sent while it is behind the peer: not those
  // before it came, and those before it moved stay with it.
  client_info *late = tx_test_client("02:00:00:00:aa:03", 30, peers[0]);
  db_move_client_to_peer(c1, peers[1]);
  EXPECT_EQ(tx_test_sum(late, &client_stats_t::tx_packets), 0u);
  EXPECT_EQ(tx_test_sum(c1, &client_stats_t::tx_packets), 1u);
  db_rebuild_peer_vlan_vector();
  tx_test_put(node(), {f}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));  // both peers
  vnet_test_take_sunk();
  const struct {
    const client_info *c;
    u64 packets;
  } want[] = {{c1, 2}, {c2, 2}, {late, 1}, {p1c, 1}};
  for (const auto &w : want) {
    EXPECT_EQ(tx_test_sum(w.c, &client_stats_t::tx_packets), w.packets);
    EXPECT_EQ(tx_test_sum(w.c, &client_stats_t::tx_bytes), w.packets * 124);
  }
  // The show commands' snapshot reads the same.
  client_info_report_t *all = nullptr;
  u32 n = db_export_clients(&all);
  for (u32 i = 0; i < n; i++)
    if (memcmp(all[i].client_mac, c1->client_mac, 6) == 0 && all[i].vlan_tag == 20) {
      EXPECT_EQ(all[i].tx_packets, 2u);
      EXPECT_EQ(all[i].tx_bytes, 248u);
    }
  db_export_clients_free(&all);
}

// Beyond 255 peers the flood goes on in rounds of at most 255 copies, up to
// the flood limit; the peers beyond it are counted, and every buffer comes
// back.
TEST_F(v2uzur_broadcast, flood_limit_in_rounds) {
  start();
  make_peers(600, 10);
  struct row {
    const char *name;
    u32 limit;
    bool from_peer;
    u32 src;  // list position of the sender, ~0: none
    size_t bytes;
    u32 n_peer_copies, unreached;
  };
  const row rows[] = {
      {"default, host", 255, false, ~0u, 64, 255, 345},
      {"default, peer 3", 255, true, 3, 64, 254, 345},
      {"default, peer 599: host and the first 254", 255, true, 599, 64, 254, 345},
      {"1000, host", 1000, false, ~0u, 64, 600, 0},
      {"1000, peer 300", 1000, true, 300, 64, 599, 0},
      {"1000, host, long frame", 1000, false, ~0u, 1500, 600, 0},
      {"511, peer 0, long frame", 511, true, 0, 1500, 510, 89},
      {"1, peer 5: the host alone", 1, true, 5, 64, 0, 599},
      {"1, host", 1, false, ~0u, 64, 1, 599},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    db_set_flood_limit(r.limit);
    u32 free_before = vlib_buffer_n_free();
    u64 unreached_before = counter(V2UZUR_BROADCAST_ERROR_UNREACHED_LIMIT);
    std::vector<u8> f = bcast_frame(10, r.bytes);
    u32 src = r.src == ~0u ? ~0u : (u32)peers[r.src]->pool_idx;
    tx_test_put(node(), {f},
                origin(r.from_peer ? V2UZUR_BROADCAST_FROM_GRE : V2UZUR_BROADCAST_FROM_VNET, src));
    auto all = vnet_test_take_sunk();
    EXPECT_EQ(at(all, test_host_node).size(), r.from_peer ? 1u : 0u);
    EXPECT_EQ(at(all, test_drop_node).size(), 0u);
    auto out = at(all, test_rewrite_node);
    ASSERT_EQ(out.size(), r.n_peer_copies);
    for (u32 k = 0, i = 0; k < out.size(); i++) {
      if (i == r.src) continue;
      tx_test_expect_outer(out[k].bytes, local, peer_ip(i).c_str());
      ASSERT_TRUE(std::equal(f.begin(), f.end(), out[k].bytes.begin() + 24)) << k;
      k++;
    }
    EXPECT_EQ(counter(V2UZUR_BROADCAST_ERROR_UNREACHED_LIMIT) - unreached_before, r.unreached);
    EXPECT_EQ(vlib_buffer_n_free(), free_before);
  }
  db_set_flood_limit(V2UZUR_FLOOD_LIMIT_DEFAULT);
}

// The copies follow the peer's adjacency as it stands for each frame: the
// main thread may re-point it.
TEST_F(v2uzur_broadcast, copies_follow_a_repointed_adjacency) {
  start();
  make_peers(1, 10);
  tx_test_put(node(), {bcast_frame(10)}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));
  auto out = at(vnet_test_take_sunk(), test_rewrite_node);
  ASSERT_EQ(out.size(), 1u);
  adj_index_t first = peers[0]->adj_index;
  ASSERT_NE(first, ADJ_INDEX_INVALID);
  EXPECT_EQ(out[0].meta.ip.adj_index[VLIB_TX], first);
  // Another neighbour on the same interface stands in for a new next hop.
  ip46_address_t nh;
  ip4_address_t other = tx_test_ip4("10.200.0.1");
  ip46_address_set_ip4(&nh, &other);
  adj_index_t second =
      adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, fib_proto_to_link(FIB_PROTOCOL_IP4), &nh, sw);
  ASSERT_NE(second, ADJ_INDEX_INVALID);
  ASSERT_NE(second, first);
  peers[0]->adj_index = second;
  adj_unlock(first);
  tx_test_put(node(), {bcast_frame(10)}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));
  out = at(vnet_test_take_sunk(), test_rewrite_node);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].meta.ip.adj_index[VLIB_TX], second);
}

TEST_F(v2uzur_broadcast, peer_without_adjacency) {
  start();
  db_set_logging(true);
  make_peers(1, 10);
  // An interface that does not exist: no adjacency can be made towards it.
  peer_info_ip4 *lost = tx_test_peer("10.9.9.9", local, 99);
  client_info *lc = tx_test_client("02:00:00:00:bb:01", 10, lost);
  make_peers(1, 10);  // list: peer 0, lost, peer 1
  vlib_log_clear();
  tx_test_put(node(), {bcast_frame(10)}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));
  auto all = vnet_test_take_sunk();
  auto out = at(all, test_rewrite_node);
  ASSERT_EQ(out.size(), 2u);
  tx_test_expect_outer(out[0].bytes, local, peer_ip(0).c_str());
  tx_test_expect_outer(out[1].bytes, local, peer_ip(1).c_str());
  EXPECT_EQ(reasons(all), std::vector<u32>{V2UZUR_BROADCAST_ERROR_NO_ADJACENCY});
  EXPECT_EQ(tx_test_sum(lc, &client_stats_t::tx_packets), 1u);
  std::vector<std::string> warnings;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur") warnings.push_back(e.string);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Unable to find adjacency index for peer4 10.9.9.9"});
}

TEST_F(v2uzur_broadcast, only_host_copies_traced) {
  start();
  make_peers(3, 10);
  vlib_trace_clear();
  tx_test_put(node(), {bcast_frame(10)},
              origin(V2UZUR_BROADCAST_FROM_GRE, (u32)peers[0]->pool_idx, VLIB_BUFFER_IS_TRACED));
  vnet_test_take_sunk();
  std::string t = vlib_trace_format_all(100);
  size_t first = t.find("V2uZUR bcast: sw_if_index_rx: 5");
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_EQ(t.find("V2uZUR bcast", first + 1), std::string::npos) << t;
}

// Every drop carries its reason.
TEST_F(v2uzur_broadcast, refused_frames) {
  start();
  make_peers(2, 10);
  constexpr u32 none = ~0u;
  struct row {
    const char *name;
    u32 origin;
    i16 current_data;
    size_t bytes;
    u16 vlan;
    u32 reason;  // none: sent to both peers
  };
  const row rows[] = {
      {"origin 2", 2, 0, 64, 10, V2UZUR_BROADCAST_ERROR_BAD_ORIGIN},
      {"host frame at -104", V2UZUR_BROADCAST_FROM_VNET, -104, 64, 10, none},
      {"host frame at -105", V2UZUR_BROADCAST_FROM_VNET, -105, 64, 10,
       V2UZUR_BROADCAST_ERROR_NO_HEADROOM},
      {"outer packet of 65535 bytes", V2UZUR_BROADCAST_FROM_VNET, 0, 65535 - 24, 10, none},
      {"outer packet of 65536 bytes", V2UZUR_BROADCAST_FROM_VNET, 0, 65536 - 24, 10,
       V2UZUR_BROADCAST_ERROR_TOO_LONG},
      {"13 bytes", V2UZUR_BROADCAST_FROM_VNET, 0, 13, 0, V2UZUR_BROADCAST_ERROR_TOO_SHORT},
      {"host frame, no peers on its VLAN", V2UZUR_BROADCAST_FROM_VNET, 0, 64, 11,
       V2UZUR_BROADCAST_ERROR_NO_PEERS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<u8> f = r.bytes < 14 ? std::vector<u8>(r.bytes, 0xff) : bcast_frame(r.vlan, r.bytes);
    tx_test_put(node(), {f}, origin(r.origin, ~0u), r.current_data);
    auto all = vnet_test_take_sunk();
    EXPECT_EQ(reasons(all), r.reason == none ? std::vector<u32>{} : std::vector<u32>{r.reason});
    auto sent = at(all, test_rewrite_node);
    ASSERT_EQ(sent.size(), r.reason == none ? 2u : 0u);
    for (auto &p : sent) EXPECT_EQ(tx_test_be16(p.bytes, 2), r.bytes + 24);
  }
}

// A long frame for two destinations with the pool empty: no copy, and the
// frame itself goes back.
// Whole copies carry the frame's metadata; when the pool runs short the
// first peers of the list are served and nothing is lost.
TEST_F(v2uzur_broadcast, whole_copies_when_buffers_run_short) {
  start();
  make_peers(4, 10);
  std::vector<u8> f = bcast_frame(10, 100);
  u32 free_before = vlib_buffer_n_free();
  std::vector<u32> hoard;
  tx_test_put(node(), {f}, [&](vlib_buffer_t *b, size_t i) {
    origin(V2UZUR_BROADCAST_FROM_VNET, ~0u)(b, i);
    vlib_main_t *vm = vlib_get_main();
    u32 bi;
    while (vlib_buffer_alloc(vm, &bi, 1) == 1) hoard.push_back(bi);
    // Two buffers left: the frame and two copies reach three peers.
    vlib_buffer_free(vm, &hoard[hoard.size() - 2], 2);
    hoard.resize(hoard.size() - 2);
  });
  auto all = vnet_test_take_sunk();
  auto out = at(all, test_rewrite_node);
  ASSERT_EQ(out.size(), 3u);
  for (u32 k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    tx_test_expect_outer(out[k].bytes, local, peer_ip(k).c_str());
    EXPECT_TRUE(std::equal(f.begin(), f.end(), out[k].bytes.begin() + 24));
    EXPECT_EQ(out[k].rx_sw_if_index, 7u);
    EXPECT_EQ(out[k].meta.ip.adj_index[VLIB_RX], (u32)V2UZUR_BROADCAST_FROM_VNET);
    EXPECT_FALSE(out[k].flags & VLIB_BUFFER_NEXT_PRESENT);
  }
  EXPECT_EQ(at(all, test_drop_node).size(), 0u);
  vlib_buffer_free(vlib_get_main(), hoard.data(), (u32)hoard.size());
  EXPECT_EQ(vlib_buffer_n_free(), free_before);
}

TEST_F(v2uzur_broadcast, no_copy_releases_the_frame) {
  start();
  make_peers(1, 10);
  std::vector<u32> hoard;
  tx_test_put(node(), {bcast_frame(10, 1500)}, [&](vlib_buffer_t *b, size_t i) {
    origin(V2UZUR_BROADCAST_FROM_GRE, ~0u)(b, i);
    u32 bi;
    while (vlib_buffer_alloc(vlib_get_main(), &bi, 1) == 1) hoard.push_back(bi);
  });
  auto all = vnet_test_take_sunk();
  EXPECT_EQ(reasons(all), std::vector<u32>{V2UZUR_BROADCAST_ERROR_NO_COPY});
  EXPECT_EQ(at(all, test_host_node).size(), 0u);
  // The peer it could not reach is counted.
  EXPECT_EQ(counter(V2UZUR_BROADCAST_ERROR_UNREACHED_NO_BUFFERS), 1u);
  vlib_buffer_free(vlib_get_main(), hoard.data(), (u32)hoard.size());
}

// With the tunnel gone, a frame from a peer is never handed to the host on
// an interface that no longer exists; the peers still get theirs.
TEST_F(v2uzur_broadcast, host_copy_without_tunnel) {
  start();
  make_peers(2, 10);
  gre_main.tunnel_index_by_sw_if_index[tunnel_sw_if_index] = ~0u;
  tx_test_put(node(), {bcast_frame(10), bcast_frame(20)}, origin(V2UZUR_BROADCAST_FROM_GRE, ~0u));
  auto all = vnet_test_take_sunk();
  EXPECT_EQ(at(all, test_host_node).size(), 0u);
  EXPECT_EQ(at(all, test_rewrite_node).size(), 2u);
  EXPECT_EQ(reasons(all), (std::vector<u32>{V2UZUR_BROADCAST_ERROR_NO_TUNNEL,
                                             V2UZUR_BROADCAST_ERROR_NO_TUNNEL}));
}

// A UDP checksum the host left to the device is completed once, before the
// copies share it; a request that cannot be completed drops the frame.
TEST_F(v2uzur_broadcast, pending_checksums_completed_before_copying) {
  start();
  make_peers(3, 10);
  pb b;
  b.eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:99", 0x8100).vlan(10, 0x0800);
  b.ip4("10.0.0.1", "10.0.0.255", IP_PROTOCOL_UDP).udp(1000, 2000);
  std::vector<u8> good = b.payload(40).build();
  std::vector<u8> sent = good;
  sent[18 + 20 + 6] ^= 0x5a;  // a checksum not yet computed
  std::vector<u8> bad_ihl = sent;
  bad_ihl[18] = 0x40;  // header length 0
  tx_test_put(node(), {sent, bad_ihl}, [&](vlib_buffer_t *buf, size_t i) {
    origin(V2UZUR_BROADCAST_FROM_VNET, ~0u)(buf, i);
    vnet_buffer_offload_flags_set(buf, VNET_BUFFER_OFFLOAD_F_UDP_CKSUM);
  });
  auto all = vnet_test_take_sunk();
  auto out = at(all, test_rewrite_node);
  ASSERT_EQ(out.size(), 3u);
  for (auto &p : out) {
    EXPECT_TRUE(std::equal(good.begin(), good.end(), p.bytes.begin() + 24));
    EXPECT_FALSE(p.flags & VNET_BUFFER_F_OFFLOAD);
  }
  EXPECT_EQ(reasons(all), std::vector<u32>{V2UZUR_BROADCAST_ERROR_OFFLOAD});
}

TEST_F(v2uzur_broadcast, database_not_initialised) {
  start(0, false);
  tx_test_put(node(), {bcast_frame(0), bcast_frame(0)}, origin(V2UZUR_BROADCAST_FROM_GRE, ~0u));
  EXPECT_EQ(reasons(vnet_test_take_sunk()), (std::vector<u32>{V2UZUR_BROADCAST_ERROR_NO_DATABASE,
                                                               V2UZUR_BROADCAST_ERROR_NO_DATABASE}));
}

// On a worker a peer without an adjacency gets nothing until the main
// thread has made one; the others are served meanwhile.
TEST_F(v2uzur_broadcast, worker_asks_for_a_missing_adjacency) {
  start(1);
  make_peers(2, 10);
  // Peer 0 was served before from the main thread; peer 1 never.
  v2uzur_encap_lookup_adj_index(peers[0]);
  auto on_worker = [&] {
    test_run_on_worker(1, [&] {
      tx_test_put(node(), {bcast_frame(10)}, origin(V2UZUR_BROADCAST_FROM_VNET, ~0u));
    });
    u64 t = test_worker_turns(1);
    while (test_worker_turns(1) < t + 3) std::this_thread::yield();
    return vnet_test_take_sunk();
  };
  auto first = on_worker();
  EXPECT_EQ(at(first, test_rewrite_node).size(), 1u);
  EXPECT_EQ(at(first, test_drop_node).size(), 1u);
  vlib_host_run_once();
  auto second = on_worker();
  EXPECT_EQ(at(second, test_rewrite_node).size(), 2u);
}

}  // namespace
