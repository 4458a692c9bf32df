// Peers as a real site has them, with 0 and 2 workers: behind gateways
// (the peer's adjacency follows the host's routes as they change), on the
// uplink's subnet but not resolved yet, behind a gateway whose MAC changes,
// and a new client whose first answer from the host comes before it is
// learned. What leaves the uplinks is read back from pg captures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "host/vnet/arp/arp.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur_encap_priv.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"
#include "plugins/v2uzur/test_support/v2uzur_tx_test_util.h"

namespace {

typedef packet_builder pb;
const char *const local = "192.0.2.1";
const char *const gw_a = "192.0.2.254";
const char *const gw_a_mac = "02:00:00:00:fe:01";
const char *const gw_b = "192.0.2.253";
const char *const gw_b_mac = "02:00:00:00:fe:02";
const char *const remote_peer = "203.0.113.5";
const char *const client_a = "02:00:00:00:00:0a";

struct frame_t {
  std::vector<u8> bytes;
  std::string dst_mac() const { return format(std::string(), "%U", format_mac_address, &bytes[0]); }
  u16 type() const { return tx_test_be16(bytes, 12); }
  bool is_gre_to(const char *peer) const {
    ip4_address_t a = tx_test_ip4(peer);
    return bytes.size() >= 38 && type() == 0x0800 && bytes[14 + 9] == 47 &&
           memcmp(&bytes[14 + 16], a.data, 4) == 0;
  }
  bool is_arp_request_for(const char *target, bool broadcast) const {
    ip4_address_t t = tx_test_ip4(target);
    return bytes.size() >= 42 && type() == 0x0806 && tx_test_be16(bytes, 20) == 1 &&
           memcmp(&bytes[38], t.data, 4) == 0 && (dst_mac() == "ff:ff:ff:ff:ff:ff") == broadcast;
  }
};

class v2uzur_routed : public ::testing::TestWithParam<u32> {
 protected:
  u32 pg0 = ~0u, pg2 = ~0u;
  std::string pcap0, pcap2;
  size_t seen0 = 0, seen2 = 0;

  void SetUp() override {
    test_host_start({.workers = GetParam()});
    pg0 = pg_interface_add_or_get(&pg_main, 0);
    for (const std::string &line : std::vector<std::string>{
             "set interface state pg0 up",
             "set interface ip address pg0 192.0.2.1/24",
             "set interface mtu 1500 pg0",
             std::string("set ip neighbor pg0 ") + gw_b + " " + gw_b_mac + " static",
             std::string("create v2uzur tunnel instance 0"),
         })
      test_cli_ok(line);
    pcap0 = format(std::string(), "/tmp/v2uzur_routed_%d_0.pcap", (int)getpid());
    pcap2 = format(std::string(), "/tmp/v2uzur_routed_%d_2.pcap", (int)getpid());
    test_cli_ok("packet-generator capture pg0 pcap " + pcap0);
  }
  void TearDown() override {
    test_cli_ok("packet-generator capture pg0 disable");
    if (pg2 != ~0u) test_cli_ok("packet-generator capture pg2 disable");
    unlink(pcap0.c_str());
    unlink(pcap2.c_str());
    test_host_finish();
  }

  // What an uplink sent since the last look.
  std::vector<frame_t> sent(const std::string &pcap, size_t *seen) {
    std::vector<vnet_pcap_packet_t> v;
    struct stat st;
    if (stat(pcap.c_str(), &st) != 0 || st.st_size == 0) return {};  // nothing sent yet
    clib_error_t *e = vnet_pcap_read(pcap, &v);
    EXPECT_EQ(e, nullptr) << (e ? e->what : "");
    std::vector<frame_t> r;
    for (size_t i = *seen; i < v.size(); i++) r.push_back({v[i].data});
    *seen = v.size();
    return r;
  }
  std::vector<frame_t> sent0() { return sent(pcap0, &seen0); }
  std::vector<frame_t> sent2() { return sent(pcap2, &seen2); }

  // Runs the main loop until the workers have had a few turns too.
  void settle() {
    for (int i = 0; i < 4; i++) {
      vlib_host_run_for(0.0002);
      for (u32 t = 1; t <= GetParam(); t++) {
        u64 turns = test_worker_turns(t);
        while (test_worker_turns(t) < turns + 2) std::this_thread::yield();
      }
    }
  }

  // The peer and the client behind it learned the way GRE from it would.
  client_info *learn(const char *peer, const char *mac) {
    clib_bihash_kv_16_8_t kp, kc;
    v2uzur_gen_peer_key4(tx_test_ip4(peer), &kp);
    std::vector<u8> m = pb::mac(mac);
    v2uzur_gen_client_key(m.data(), 0, &kc);
    ip4_address_t pip = tx_test_ip4(peer), lip = tx_test_ip4(local);
    v2uzur_event_new_client_and_peer(&kp, &kc, pg0, &pip, &lip, m.data(), 0, 100);
    settle();
    client_info *c = db_lookup_client(&kc);
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Frames from the host to the client, encapsulated on a worker when there is one.
  void to_client(const char *mac, u32 n = 1, u32 payload = 46) {
    std::vector<u8> f = pb().eth(mac, "02:00:00:00:00:99", 0x0800).payload(payload).build();
    std::vector<std::vector<u8>> frames(n, f);
    if (GetParam())
      test_run_on_worker(1, [&] { tx_test_put(v2uzur_encap_node.index, frames); });
    else
      tx_test_put(v2uzur_encap_node.index, frames);
    settle();
  }

  void inject_arp(const char *src_mac, const char *dst_mac, u16 op, const char *sender_mac,
                  const char *sender_ip, const char *target_mac, const char *target_ip) {
    std::vector<u8> f = pb().eth(dst_mac, src_mac, 0x0806).build();
    const u8 head[] = {0, 1, 8, 0, 6, 4, 0, (u8)op};
    f.insert(f.end(), head, head + sizeof head);
    for (auto [m, a] : {std::pair{sender_mac, sender_ip}, std::pair{target_mac, target_ip}}) {
      std::vector<u8> mb = pb::mac(m);
      ip4_address_t ab = tx_test_ip4(a);
      f.insert(f.end(), mb.begin(), mb.end());
      f.insert(f.end(), ab.data, ab.data + 4);
    }
    vnet_test_inject(vlib_get_node_by_name(vlib_get_main(), "ethernet-input")->index, pg0, {f});
    settle();
  }

  u64 encap_error(u32 e) { return vlib_node_get_counter(v2uzur_encap_node.index, e); }
};

std::string pg0_mac() {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnet_get_main(), 1);
  return format(std::string(), "%U", format_mac_address, hi->hw_address);
}

TEST_P(v2uzur_routed, peer_behind_a_gateway_follows_the_routes) {
  test_cli_ok(std::string("set ip neighbor pg0 ") + gw_a + " " + gw_a_mac + " static");
  test_cli_ok(std::string("ip route add 0.0.0.0/0 via ") + gw_a);
  client_info *c = learn(remote_peer, client_a);
  ASSERT_NE(c, nullptr);
  // Nothing is asked for: the gateway is known.
  EXPECT_EQ(sent0().size(), 0u);

  struct step {
    const char *name;
    std::string command;   // empty: none
    const char *next_hop;  // MAC the frame leaves to; null: not sent
  };
  const step steps[] = {
      {"default route", "", gw_a_mac},
      {"route deleted", std::string("ip route del 0.0.0.0/0 via ") + gw_a, nullptr},
      {"route added again", std::string("ip route add 0.0.0.0/0 via ") + gw_a, gw_a_mac},
      {"longer route", std::string("ip route add 203.0.113.0/24 via ") + gw_b, gw_b_mac},
      {"route replaced", std::string("ip route add 203.0.113.0/24 via ") + gw_a, gw_a_mac},
      {"longer route deleted", std::string("ip route del 203.0.113.0/24"), gw_a_mac},
  };
  u64 no_route = 0;
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.command.empty()) test_cli_ok(s.command);
    to_client(client_a);
    auto out = sent0();
    if (!s.next_hop) {
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(encap_error(GRE_ERROR_NO_ROUTE), ++no_route);
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst_mac(), s.next_hop);
    EXPECT_EQ(format(std::string(), "%U", format_mac_address, &out[0].bytes[6]), pg0_mac());
    EXPECT_TRUE(out[0].is_gre_to(remote_peer));
    tx_test_expect_outer(std::vector<u8>(out[0].bytes.begin() + 14, out[0].bytes.end()), local,
                         remote_peer);
  }
  EXPECT_EQ(encap_error(GRE_ERROR_NO_ROUTE), 1u);
  EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_drops), 1u);
  // The peer holds one lock on its gateway's adjacency, whatever it went through.
  EXPECT_EQ(adj_get_lock_count(c->peer4->adj_index), 3u);  // neighbour /32, route, peer
}

// A second uplink with a smaller MTU: the peer moves there with a longer
// route, its packets are cut to that MTU, and it comes back when the
// uplink goes down.
TEST_P(v2uzur_routed, peer_moves_between_uplinks) {
  pg2 = pg_interface_add_or_get(&pg_main, 2);
  for (const std::string &line : std::vector<std::string>{
           "set interface state pg2 up",
           "set interface ip address pg2 198.51.100.1/24",
           "set interface mtu 1000 pg2",
           "set ip neighbor pg2 198.51.100.254 02:00:00:00:fe:03 static",
           std::string("ip route add 0.0.0.0/0 via ") + gw_b,
           "packet-generator capture pg2 pcap " + pcap2,
       })
    test_cli_ok(line);
  client_info *c = learn(remote_peer, client_a);
  ASSERT_NE(c, nullptr);
  to_client(client_a, 1, 1200);
  EXPECT_EQ(sent0().size(), 1u);  // 1238 bytes fit pg0's 1500

  test_cli_ok("ip route add 203.0.113.0/25 via 198.51.100.254 pg2");
  to_client(client_a, 1, 1200);
  EXPECT_EQ(sent0().size(), 0u);
  auto out = sent2();
  ASSERT_EQ(out.size(), 2u);  // fragments of at most 1000 bytes
  for (const frame_t &f : out) {
    EXPECT_EQ(f.dst_mac(), "02:00:00:00:fe:03");
    EXPECT_TRUE(f.is_gre_to(remote_peer));
    EXPECT_LE(f.bytes.size(), 14u + 1000u);
  }

  test_cli_ok("set interface state pg2 down");
  to_client(client_a);
  EXPECT_EQ(sent2().size(), 0u);
  out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_mac(), gw_b_mac);
}

// Routes flap while a worker keeps encapsulating towards the peer:
// adjacencies are created, re-pointed to and freed (their slots reused)
// under its feet. Every packet that leaves goes to one of the gateways the
// peer was pointed at, and no adjacency or lock is left over.
std::atomic<u32> flap_budget{0};  // frames worker 1 may still send
std::atomic<u64> flap_sent{0};

void flap_poll(u32 thread_index) {
  if (thread_index != 1 || flap_budget.load(std::memory_order_acquire) == 0) return;
  flap_budget.fetch_sub(1, std::memory_order_acq_rel);
  std::vector<u8> f = pb().eth(client_a, "02:00:00:00:00:99", 0x0800).payload(46).build();
  tx_test_put(v2uzur_encap_node.index, {f, f});
  flap_sent.fetch_add(2, std::memory_order_relaxed);
}

TEST_P(v2uzur_routed, routes_flap_under_traffic) {
  if (!GetParam()) GTEST_SKIP() << "needs a worker sending while the routes change";
  test_cli_ok(std::string("set ip neighbor pg0 ") + gw_a + " " + gw_a_mac + " static");
  client_info *c = learn(remote_peer, client_a);
  ASSERT_NE(c, nullptr);
  u32 adjs_before = adj_n_live();
  test_set_worker_poll(flap_poll);
  const std::string routes[] = {
      std::string("ip route add 203.0.113.0/24 via ") + gw_a,
      std::string("ip route add 203.0.113.0/24 via 192.0.2.77"),  // unresolved: a fresh adjacency
      std::string("ip route add 203.0.113.0/24 via ") + gw_b,
      std::string("ip route add 203.0.113.0/24 via 192.0.2.78"),
      std::string("ip route del 203.0.113.0/24"),
  };
  for (u32 round = 0; round < 200; round++) {
    test_cli_ok(routes[round % 5]);
    // A few frames while this route stands, some sent as the next command runs.
    flap_budget.store(8, std::memory_order_release);
    vlib_host_run_for(0.0002);
  }
  while (flap_budget.load(std::memory_order_acquire)) std::this_thread::yield();
  test_set_worker_poll(nullptr);
  settle();
  EXPECT_GT(flap_sent.load(), 0u);
  size_t n_gre = 0;
  for (const frame_t &f : sent0()) {
    if (f.type() == 0x0806) continue;  // asking for the unresolved next hops
    n_gre++;
    EXPECT_TRUE(f.is_gre_to(remote_peer));
    EXPECT_TRUE(f.dst_mac() == gw_a_mac || f.dst_mac() == gw_b_mac) << f.dst_mac();
  }
  EXPECT_GT(n_gre, 0u);
  // The last command left no route: the peer holds nothing, nothing is left over.
  EXPECT_EQ(c->peer4->adj_index, ADJ_INDEX_INVALID);
  EXPECT_EQ(adj_n_live(), adjs_before);
  ip46_address_t nh;
  ip4_address_t a = tx_test_ip4(gw_a);
  ip46_address_set_ip4(&nh, &a);
  // The neighbour's /32 alone.
  EXPECT_EQ(adj_get_lock_count(adj_nbr_find(FIB_PROTOCOL_IP4, VNET_LINK_IP4, &nh, pg0)), 1u);
}

TEST_P(v2uzur_routed, first_frames_to_an_on_link_peer_arrive_after_its_arp_reply) {
  const char *peer = "192.0.2.10";
  const char *peer_mac = "02:00:00:00:10:10";
  client_info *c = learn(peer, client_a);
  ASSERT_NE(c, nullptr);
  // Asked for as soon as the peer exists, before any frame towards it.
  auto out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_arp_request_for(peer, true));

  to_client(client_a, 2);
  for (const frame_t &f : sent0()) EXPECT_TRUE(f.is_arp_request_for(peer, true));  // a worker's own
  EXPECT_EQ(ip4_arp_n_held(), 2u);

  inject_arp(peer_mac, pg0_mac().c_str(), 2, peer_mac, peer, pg0_mac().c_str(), local);
  out = sent0();
  ASSERT_EQ(out.size(), 2u);
  for (const frame_t &f : out) {
    EXPECT_EQ(f.dst_mac(), peer_mac);
    EXPECT_TRUE(f.is_gre_to(peer));
  }
  EXPECT_EQ(ip4_arp_n_held(), 0u);
  EXPECT_EQ(tx_test_sum(c, &client_stats_t::tx_packets), 2u);
}

// A learned gateway that announces a new MAC is followed at once; one that
// changes silently is found again when it is re-confirmed.
TEST_P(v2uzur_routed, neighbour_follows_a_mac_change) {
  // The gateway asks for us: learned from its request.
  inject_arp(gw_a_mac, "ff:ff:ff:ff:ff:ff", 1, gw_a_mac, gw_a, "00:00:00:00:00:00", local);
  sent0();  // our reply
  test_cli_ok(std::string("ip route add 0.0.0.0/0 via ") + gw_a);
  client_info *c = learn(remote_peer, client_a);
  ASSERT_NE(c, nullptr);
  to_client(client_a);
  auto out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_mac(), gw_a_mac);

  // Gratuitous ARP from the standby that took over.
  const char *standby = "02:00:00:00:fe:0a";
  inject_arp(standby, "ff:ff:ff:ff:ff:ff", 1, standby, gw_a, "00:00:00:00:00:00", gw_a);
  to_client(client_a);
  out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_mac(), standby);

  // A silent change: once stale the gateway is asked at its MAC, then by
  // broadcast, where the new one answers.
  vlib_host_run_for(IP4_NEIGHBOR_REACHABLE_TIME + 1);
  EXPECT_NE(test_cli_ok("show ip neighbors").find(std::string(standby) + "  pg0          stale"),
            std::string::npos);
  vlib_host_run_for(IP4_NEIGHBOR_STALE_TIME - 0.5);
  EXPECT_NE(test_cli_ok("show ip neighbors").find(std::string(standby) + "  pg0          probe"),
            std::string::npos)
      << test_cli_ok("show ip neighbors");
  out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_arp_request_for(gw_a, false));
  EXPECT_EQ(out[0].dst_mac(), standby);
  vlib_host_run_for(IP4_NEIGHBOR_UNICAST_PROBES * IP4_NEIGHBOR_PROBE_INTERVAL);
  out = sent0();
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(out.back().is_arp_request_for(gw_a, true));
  const char *third = "02:00:00:00:fe:0b";
  inject_arp(third, pg0_mac().c_str(), 2, third, gw_a, pg0_mac().c_str(), local);
  to_client(client_a);
  out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_mac(), third);
}

// The host's answer to a client's first frame comes back before the event
// process has learned the client: it is held and sent once it has.
TEST_P(v2uzur_routed, new_clients_first_reply_delivered) {
  const char *peer = "192.0.2.20";
  test_cli_ok(std::string("set ip neighbor pg0 ") + peer + " 02:00:00:00:20:20 static");
  ASSERT_NE(learn(peer, client_a), nullptr);
  sent0();

  const char *client_b = "02:00:00:00:00:0b";
  clib_bihash_kv_16_8_t kp, kc;
  v2uzur_gen_peer_key4(tx_test_ip4(peer), &kp);
  std::vector<u8> m = pb::mac(client_b);
  v2uzur_gen_client_key(m.data(), 0, &kc);
  // The receive node has queued the new client; its answer is already here.
  v2uzur_event_new_client(&kp, &kc, m.data(), 0, 100);
  std::vector<u8> f = pb().eth(client_b, "02:00:00:00:00:99", 0x0800).payload(46).build();
  if (GetParam()) {
    test_run_on_worker(1, [&] { tx_test_put(v2uzur_encap_node.index, {f}); });
    // The main loop does not run meanwhile: nothing is learned.
    u64 turns = test_worker_turns(1);
    while (test_worker_turns(1) < turns + 2) std::this_thread::yield();
    EXPECT_EQ(v2uzur_encap_n_held(1), 1u);
  } else {
    tx_test_put(v2uzur_encap_node.index, {f});
    EXPECT_EQ(v2uzur_encap_n_held(0), 1u);
  }
  EXPECT_EQ(db_lookup_client(&kc), nullptr);
  settle();
  ASSERT_NE(db_lookup_client(&kc), nullptr);
  auto out = sent0();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_gre_to(peer));
  EXPECT_TRUE(std::equal(f.begin(), f.end(), out[0].bytes.begin() + 14 + 24));
  EXPECT_EQ(vlib_node_get_counter(v2uzur_encap_hold_node.index, V2UZUR_ENCAP_HOLD_ERROR_SENT), 1u);
  EXPECT_EQ(vlib_node_get_counter(v2uzur_encap_hold_node.index, V2UZUR_ENCAP_HOLD_ERROR_EXPIRED),
            0u);
}

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_routed, ::testing::Values(0u, 2u));

}  // namespace
