// Peer admission: network entries first, then receive interfaces.
#include <gtest/gtest.h>

#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

ip4_address_t ip(u8 a, u8 b, u8 c, u8 d) {
  ip4_address_t r = {{a, b, c, d}};
  return r;
}

// Every test that uses this fixture begins with a running host and a newly initialised database,
// so it adds the entries it needs itself. The comparison test below takes plain TEST because it
// passes all its input as arguments.
class v2uzur_whitelist : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    db_init(60, 1024, 8192);
  }
  void TearDown() override { test_host_finish(); }
};

TEST(v2uzur_whitelist_compare, match_results) {
  struct row {
    ip4_address_t test, network;
    u32 prefix_len;
    ip4_match_result_t want;
  };
  const row rows[] = {
      {ip(10, 1, 2, 3), ip(10, 1, 2, 3), 32, IP4_MATCH_EXACT},
      {ip(10, 1, 2, 4), ip(10, 1, 2, 3), 32, IP4_MATCH_NO_MATCH},
      {ip(10, 200, 0, 1), ip(10, 1, 2, 3), 8, IP4_MATCH_SUBNET},  // host bits ignored
      {ip(11, 0, 0, 1), ip(10, 1, 2, 3), 8, IP4_MATCH_NO_MATCH},
      {ip(192, 168, 1, 255), ip(192, 168, 1, 0), 24, IP4_MATCH_SUBNET},
      {ip(192, 168, 2, 0), ip(192, 168, 1, 0), 24, IP4_MATCH_NO_MATCH},
      {ip(10, 1, 2, 3), ip(10, 1, 2, 2), 31, IP4_MATCH_SUBNET},
      {ip(10, 1, 2, 4), ip(10, 1, 2, 2), 31, IP4_MATCH_NO_MATCH},
      {ip(1, 2, 3, 4), ip(9, 9, 9, 9), 0, IP4_MATCH_SUBNET},
      {ip(10, 1, 2, 3), ip(10, 1, 2, 3), 33, IP4_MATCH_INVALID_INPUT},
      {ip(10, 1, 2, 3), ip(10, 1, 2, 3), ~0u, IP4_MATCH_INVALID_INPUT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(format(std::string(), "%U vs %U/%u", format_ip4_address, &r.test,
                        format_ip4_address, &r.network, r.prefix_len));
    EXPECT_EQ(ip4_compare_with_network(&r.test, &r.network, r.prefix_len), r.want);
  }
}

TEST_F(v2uzur_whitelist, empty_refuses_everyone) {
  ip4_address_t a = ip(10, 0, 0, 1);
  EXPECT_FALSE(db_whitelist_allowed(&a, 1));
  EXPECT_EQ(db_whitelist_allow_reason(&a, 1), "Peer 10.0.0.1 is not allowed");
  // Both outputs start as non-null junk that is never dereferenced, so the null checks below prove
  // that a refusal overwrites them.
  const allowed_ipv4_peer_t *net = (const allowed_ipv4_peer_t *)1;
  const u32 *itf = (const u32 *)1;
  EXPECT_FALSE(db_whitelist_allowed_ext(&a, 1, &net, &itf));
  EXPECT_EQ(net, nullptr);
  EXPECT_EQ(itf, nullptr);
}

TEST_F(v2uzur_whitelist, network_entries) {
  ip4_address_t n8 = ip(10, 1, 2, 3), host = ip(192, 0, 2, 9);
  db_whitelist_add_ip4(&n8, 8);
  db_whitelist_add_ip4(&host, 32);

  ip4_address_t a = ip(10, 200, 0, 1);
  EXPECT_TRUE(db_whitelist_allowed(&a, 7));
  EXPECT_EQ(db_whitelist_allow_reason(&a, 7), "Matched network 10.1.2.3/8");

  EXPECT_TRUE(db_whitelist_allowed(&host, 7));
  EXPECT_EQ(db_whitelist_allow_reason(&host, 7), "Matched network 192.0.2.9/32");
  ip4_address_t neighbour = ip(192, 0, 2, 10);
  EXPECT_FALSE(db_whitelist_allowed(&neighbour, 7));
  EXPECT_EQ(db_whitelist_allow_reason(&neighbour, 7), "Peer 192.0.2.10 is not allowed");
}

TEST_F(v2uzur_whitelist, prefix_zero_admits_all) {
  ip4_address_t any = ip(1, 2, 3, 4);
  db_whitelist_add_ip4(&any, 0);
  for (ip4_address_t a : {ip(0, 0, 0, 0), ip(10, 0, 0, 1), ip(255, 255, 255, 255)})
    EXPECT_TRUE(db_whitelist_allowed(&a, 0));
}

TEST_F(v2uzur_whitelist, prefix_above_32_is_ignored) {
  ip4_address_t n = ip(10, 0, 0, 1);
  // Adding does not check the length. The comparison yields invalid input for 33, which must count
  // as no match even for the identical address.
  db_whitelist_add_ip4(&n, 33);
  EXPECT_EQ(db_whitelist_ip4_entries().size(), 1u);  // kept, never matches
  EXPECT_FALSE(db_whitelist_allowed(&n, 1));
  EXPECT_EQ(db_whitelist_allow_reason(&n, 1), "Peer 10.0.0.1 is not allowed");
}

TEST_F(v2uzur_whitelist, interface_entries) {
  // Index 0 is a real interface here, so zero must not be taken for an unset value.
  db_whitelist_add_sw_if_index(0);
  ip4_address_t a = ip(172, 16, 0, 1);
  const allowed_ipv4_peer_t *net;
  const u32 *itf;
  EXPECT_TRUE(db_whitelist_allowed_ext(&a, 0, &net, &itf));
  EXPECT_EQ(net, nullptr);
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(*itf, 0u);
  EXPECT_EQ(db_whitelist_allow_reason(&a, 0), "Matched Interface local0 [0]");
  EXPECT_FALSE(db_whitelist_allowed(&a, 1));
}

TEST_F(v2uzur_whitelist, networks_before_interfaces) {
  db_whitelist_add_sw_if_index(0);
  ip4_address_t n = ip(172, 16, 0, 0);
  db_whitelist_add_ip4(&n, 12);
  ip4_address_t a = ip(172, 20, 1, 1);
  EXPECT_EQ(db_whitelist_allow_reason(&a, 0), "Matched network 172.16.0.0/12");
}

TEST_F(v2uzur_whitelist, duplicates_report_the_first) {
  ip4_address_t n = ip(10, 0, 0, 0);
  db_whitelist_add_ip4(&n, 8);
  db_whitelist_add_ip4(&n, 8);
  db_whitelist_add_sw_if_index(4);
  db_whitelist_add_sw_if_index(4);
  ASSERT_EQ(db_whitelist_ip4_entries().size(), 2u);
  ASSERT_EQ(db_whitelist_sw_if_index_entries().size(), 2u);

  ip4_address_t a = ip(10, 9, 9, 9);
  const allowed_ipv4_peer_t *net;
  const u32 *itf;
  ASSERT_TRUE(db_whitelist_allowed_ext(&a, 4, &net, &itf));
  // Duplicates hold equal values, so only comparing addresses can tell the first entry from the
  // second.
  EXPECT_EQ(net, db_whitelist_ip4_entries()[0]);
  ip4_address_t b = ip(11, 0, 0, 1);
  ASSERT_TRUE(db_whitelist_allowed_ext(&b, 4, &net, &itf));
  EXPECT_EQ(itf, &db_whitelist_sw_if_index_entries()[0]);
}

}  // namespace
