// The encapsulated packet on its way out through the host's IPv4 path:
// resolution of a peer's neighbour by ARP, and fragmentation of outer
// packets to the MTU of the peer's interface. Read back from pg captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/test_support/v2uzur_tx_test_util.h"

namespace {

typedef packet_builder pb;
const char *const mac_a = "02:00:00:00:00:0a";
const char *const peer_mac = "02:00:00:00:10:10";
const u8 pg1_mac[6] = {0x02, 0xfe, 0x00, 0x00, 0x00, 0x01};

class v2uzur_tx_path : public ::testing::Test {
 protected:
  u32 pg1 = ~0u;
  peer_info_ip4 *peer = nullptr;
  client_info *client = nullptr;
  std::string pcap;

  void SetUp() override {
    test_host_start();
    pg_interface_add_or_get(&pg_main, 0);
    pg1 = pg_interface_add_or_get(&pg_main, 1);
    test_cli_ok("set interface state pg1 up");
    test_cli_ok("set interface ip address pg1 192.0.2.1/24");
    db_init(60, 128, 128);
    peer = tx_test_peer("192.0.2.10", "192.0.2.1", pg1);
    client = tx_test_client(mac_a, 0, peer);
    pcap = format(std::string(), "/tmp/v2uzur_tx_path_%d.pcap", (int)getpid());
    test_cli_ok("packet-generator capture pg1 pcap " + pcap);
  }
  void TearDown() override {
    test_cli_ok("packet-generator capture pg1 disable");
    unlink(pcap.c_str());
    test_host_finish();
  }
  std::vector<std::vector<u8>> captured() {
    std::vector<vnet_pcap_packet_t> v;
    clib_error_t *e = vnet_pcap_read(pcap, &v);
    EXPECT_EQ(e, nullptr) << (e ? e->what : "");
    std::vector<std::vector<u8>> r;
    for (auto &p : v) r.push_back(p.data);
    return r;
  }
};

bool is_arp_request_for(const std::vector<u8> &f, const char *target) {
  if (f.size() < 42 || tx_test_be16(f, 12) != 0x0806 || tx_test_be16(f, 20) != 1) return false;
  ip4_address_t t = tx_test_ip4(target);
  return memcmp(&f[38], t.data, 4) == 0;
}

// Until the peer's neighbour answers, the host asks for it and holds the
// frames; once it has answered, they and the later ones go to its MAC.
TEST_F(v2uzur_tx_path, frames_before_the_arp_reply_sent_after_it) {
  std::vector<u8> inner = pb().eth(mac_a, "02:00:00:00:00:99", 0x0800).payload(46).build();
  tx_test_put(v2uzur_encap_node.index, {inner, inner});
  auto first = captured();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(is_arp_request_for(first[0], "192.0.2.10"));

  // The peer answers.
  std::vector<u8> reply = pb().eth("02:fe:00:00:00:01", peer_mac, 0x0806).build();
  const u8 arp[] = {0,    1,    8, 0, 6,    4,    0,   2,         // Ethernet/IPv4 reply
                    0x02, 0,    0, 0, 0x10, 0x10, 192, 0, 2, 10,  // sender
                    0x02, 0xfe, 0, 0, 0,    1,    192, 0, 2, 1};  // target
  reply.insert(reply.end(), arp, arp + sizeof arp);
  vnet_test_inject(vlib_get_node_by_name(vlib_get_main(), "ethernet-input")->index, pg1, {reply});
  vlib_host_run_once();

  tx_test_put(v2uzur_encap_node.index, {inner});
  auto all = captured();
  ASSERT_EQ(all.size(), 4u);
  std::vector<u8> pm = pb::mac(peer_mac);
  for (size_t k = 1; k < all.size(); k++) {
    SCOPED_TRACE(k);
    const std::vector<u8> &f = all[k];
    ASSERT_EQ(f.size(), 14 + 24 + inner.size());
    EXPECT_TRUE(std::equal(pm.begin(), pm.end(), f.begin()));
    EXPECT_EQ(memcmp(&f[6], pg1_mac, 6), 0);
    EXPECT_EQ(tx_test_be16(f, 12), 0x0800);
    std::vector<u8> outer(f.begin() + 14, f.end());
    tx_test_expect_outer(outer, "192.0.2.1", "192.0.2.10");
    EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)outer.data()));
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), outer.begin() + 24));
  }
  EXPECT_EQ(tx_test_sum(client, &client_stats_t::tx_packets), 3u);
}

// Outer packets above the interface MTU leave as fragments of the same
// identification that together carry the whole packet, east-west frames
// (whose client index shares its place with the fragmentation words) too.
TEST_F(v2uzur_tx_path, outer_packets_fragmented_to_the_interface_mtu) {
  test_cli_ok(std::string("set ip neighbor pg1 192.0.2.10 ") + peer_mac + " static");
  test_cli_ok("set interface mtu 1500 pg1");
  std::vector<u8> big = pb().eth(mac_a, "02:00:00:00:00:99", 0x0800)
                            .ip4("10.0.0.1", "10.0.0.2", 17)
                            .udp(1, 2)
                            .payload(1500 - 28)
                            .build();
  std::vector<u8> small = pb().eth(mac_a, "02:00:00:00:00:99", 0x0800).payload(1400).build();
  u32 client_index = (u32)client->pool_idx;
  tx_test_put(v2uzur_encap_node.index, {big, small, big}, [&](vlib_buffer_t *b, size_t i) {
    if (i != 2) return;
    b->flags |= V2UZUR_BUFFER_F_EASTWEST;
    v2uzur_buffer(b)->eastwest_client_index = client_index;
  });
  auto all = captured();
  ASSERT_EQ(all.size(), 5u);
  // big: two fragments; small: one packet; big again: two fragments.
  const size_t starts[] = {0, 3};
  for (size_t s : starts) {
    SCOPED_TRACE(s);
    std::vector<u8> whole;
    u16 id = tx_test_be16(all[s], 14 + 4);
    for (size_t k = 0; k < 2; k++) {
      const std::vector<u8> &f = all[s + k];
      ASSERT_LE(f.size(), 14u + 1500u);
      const ip4_header_t *ip = (const ip4_header_t *)&f[14];
      EXPECT_TRUE(ip4_header_checksum_is_valid(ip));
      EXPECT_EQ(tx_test_be16(f, 14 + 4), id);
      EXPECT_EQ(ip->protocol, 47);
      EXPECT_EQ(ip->ttl, 64);
      u16 fo = clib_net_to_host_u16(ip->flags_and_fragment_offset);
      EXPECT_EQ((fo & IP4_HEADER_FLAG_MORE_FRAGMENTS) != 0, k == 0);
      EXPECT_EQ((size_t)(fo & IP4_HEADER_FRAGMENT_OFFSET_MASK) * 8, whole.size());
      whole.insert(whole.end(), f.begin() + 14 + 20, f.end());
    }
    const u8 gre[4] = {0, 0, 0x65, 0x58};
    ASSERT_EQ(whole.size(), 4 + big.size());
    EXPECT_EQ(memcmp(whole.data(), gre, 4), 0);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), whole.begin() + 4));
  }
  EXPECT_EQ(all[2].size(), 14 + 24 + small.size());
  EXPECT_EQ(tx_test_be16(all[2], 14 + 6), 0u);  // not a fragment
  // Every packet carries its own identification.
  EXPECT_NE(tx_test_be16(all[0], 18), tx_test_be16(all[2], 18));
  EXPECT_NE(tx_test_be16(all[2], 18), tx_test_be16(all[3], 18));
}

}  // namespace
