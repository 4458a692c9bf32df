// Peer admission: network entries first, then receive interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

// Octets go in as written, so as_u32 of the result is in network byte order and needs
// clib_net_to_host_u32 before any arithmetic on it.
ip4_address_t ip(u8 a, u8 b, u8 c, u8 d) {
  ip4_address_t r = {{a, b, c, d}};
  return r;
}

// Each test gets a freshly started host and a newly initialised database, so the tests may reuse
// the same networks and interface indices without seeing each other's entries.
class v2uzur_whitelist : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    db_init(60, 1024, 8192);
  }
  void TearDown() override { test_host_finish(); }
};

// The comparison is a pure function, so this runs without the fixture's host. The suite has its
// own name because GoogleTest doesn't allow TEST and TEST_F to share one.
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
  // The outputs start as non-null junk, so the null checks below pass only if a refusal really
  // writes both of them. Neither may be dereferenced before the call.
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
  // No interface entry exists, so index 7 can't admit anything and the answers come from the
  // networks alone.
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

TEST_F(v2uzur_whitelist, prefix_above_32_is_refused) {
  ip4_address_t n = ip(10, 0, 0, 1);
  // The address looked up afterwards is the refused entry's own, so it would be admitted if the
  // length had been cut down to 32 instead of rejected.
  EXPECT_EQ(db_whitelist_add_ip4(&n, 33), DB_WHITELIST_INVALID);
  EXPECT_TRUE(db_whitelist_ip4_entries().empty());
  EXPECT_FALSE(db_whitelist_allowed(&n, 1));
  EXPECT_EQ(db_whitelist_allow_reason(&n, 1), "Peer 10.0.0.1 is not allowed");
}

TEST_F(v2uzur_whitelist, interface_entries) {
  // Index 0 is a valid entry. That is why a match is reported through a pointer: null means no
  // interface matched, while a pointer to 0 means interface 0 did.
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

// An entry already there is not stored again, whatever its host bits; the
// first one stays, as typed.
TEST_F(v2uzur_whitelist, duplicates_are_kept_once) {
  ip4_address_t n = ip(10, 0, 0, 0), same = ip(10, 1, 2, 3);
  EXPECT_EQ(db_whitelist_add_ip4(&n, 8), DB_WHITELIST_ADDED);
  EXPECT_EQ(db_whitelist_add_ip4(&n, 8), DB_WHITELIST_PRESENT);
  EXPECT_EQ(db_whitelist_add_ip4(&same, 8), DB_WHITELIST_PRESENT);
  EXPECT_EQ(db_whitelist_add_ip4(&same, 16), DB_WHITELIST_ADDED);
  EXPECT_EQ(db_whitelist_add_sw_if_index(4), DB_WHITELIST_ADDED);
  EXPECT_EQ(db_whitelist_add_sw_if_index(4), DB_WHITELIST_PRESENT);
  ASSERT_EQ(db_whitelist_ip4_entries().size(), 2u);
  ASSERT_EQ(db_whitelist_sw_if_index_entries().size(), 1u);
  EXPECT_EQ(db_whitelist_ip4_entries()[0]->network.as_u32, n.as_u32);

  // Both networks match: the reason is the one added first.
  ip4_address_t a = ip(10, 1, 9, 9);
  EXPECT_EQ(db_whitelist_allow_reason(&a, 4), "Matched network 10.0.0.0/8");
  const allowed_ipv4_peer_t *net;
  const u32 *itf;
  ip4_address_t b = ip(11, 0, 0, 1);
  ASSERT_TRUE(db_whitelist_allowed_ext(&b, 4, &net, &itf));
  // The result points at the stored element, not at a copy, so it shouldn't be kept across changes
  // to the interface list.
  EXPECT_EQ(itf, &db_whitelist_sw_if_index_entries()[0]);
}

// Removal by network and length (host bits ignored again) and by index; what
// remains keeps its order and still admits.
TEST_F(v2uzur_whitelist, entries_are_removed) {
  ip4_address_t n8 = ip(10, 0, 0, 0), n16 = ip(10, 1, 0, 0), host = ip(192, 168, 0, 1);
  db_whitelist_add_ip4(&n8, 8);
  db_whitelist_add_ip4(&n16, 16);
  db_whitelist_add_ip4(&host, 32);
  db_whitelist_add_sw_if_index(2);
  db_whitelist_add_sw_if_index(5);

  ip4_address_t in16 = ip(10, 1, 0, 9), in8 = ip(10, 9, 0, 9);
  ip4_address_t n8_typed = ip(10, 7, 7, 7);
  // DB_WHITELIST_ADDED is also the success code of the removal functions.
  EXPECT_EQ(db_whitelist_del_ip4(&n8_typed, 8), DB_WHITELIST_ADDED);
  EXPECT_EQ(db_whitelist_del_ip4(&n8, 8), DB_WHITELIST_NOT_FOUND);
  EXPECT_EQ(db_whitelist_del_ip4(&n16, 24), DB_WHITELIST_NOT_FOUND);
  EXPECT_FALSE(db_whitelist_allowed(&in8, 1));
  EXPECT_EQ(db_whitelist_allow_reason(&in16, 1), "Matched network 10.1.0.0/16");
  ASSERT_EQ(db_whitelist_ip4_entries().size(), 2u);
  // With the /8 gone from the front, the /16 moves to place 0 and the /32 to place 1.
  EXPECT_EQ(db_whitelist_ip4_entries()[1]->prefix_length, 32u);

  EXPECT_EQ(db_whitelist_del_ip4(&n16, 16), DB_WHITELIST_ADDED);
  EXPECT_FALSE(db_whitelist_allowed(&in16, 1));
  EXPECT_TRUE(db_whitelist_allowed(&host, 1));

  EXPECT_EQ(db_whitelist_del_sw_if_index(2), DB_WHITELIST_ADDED);
  EXPECT_EQ(db_whitelist_del_sw_if_index(2), DB_WHITELIST_NOT_FOUND);
  EXPECT_EQ(db_whitelist_del_sw_if_index(99), DB_WHITELIST_NOT_FOUND);
  EXPECT_FALSE(db_whitelist_allowed(&in8, 2));
  EXPECT_TRUE(db_whitelist_allowed(&in8, 5));
  EXPECT_EQ(db_whitelist_sw_if_index_entries(), std::vector<u32>{5});
}

// The lookup by prefix structure against the entry-by-entry comparison, on
// random entries of every length and random addresses; and the cap.
TEST_F(v2uzur_whitelist, structure_agrees_with_entry_by_entry_match_up_to_the_cap) {
  std::mt19937 rng(7);
  std::vector<std::pair<ip4_address_t, u32>> entries;
  for (u32 i = 0; i < 3000; i++) {
    ip4_address_t a;
    a.as_u32 = rng();
    // Gives lengths from 8 (8 + 0) to 32 (8 + 24).
    u32 len = 8 + rng() % 25;
    // Only entries really added are recorded. A duplicate network in this vector would make its
    // second removal return NOT_FOUND where the loop below expects success.
    if (db_whitelist_add_ip4(&a, len) == DB_WHITELIST_ADDED) entries.push_back({a, len});
  }
  // Entries come and go: remove a random half (in random order), then check.
  std::shuffle(entries.begin(), entries.end(), rng);
  for (size_t i = entries.size() / 2; i < entries.size(); i++)
    ASSERT_EQ(db_whitelist_del_ip4(&entries[i].first, entries[i].second), DB_WHITELIST_ADDED);
  for (size_t i = entries.size() / 2; i < entries.size(); i++)
    ASSERT_EQ(db_whitelist_del_ip4(&entries[i].first, entries[i].second), DB_WHITELIST_NOT_FOUND);
  entries.resize(entries.size() / 2);
  // The first match is the first added: the oracle keeps insertion order.
  std::vector<std::pair<ip4_address_t, u32>> ordered;
  for (const allowed_ipv4_peer_t *e : db_whitelist_ip4_entries())
    ordered.push_back({e->network, e->prefix_length});
  ASSERT_EQ(ordered.size(), entries.size());
  // The shuffle lost the insertion order, so the survivors are taken back in the order of the
  // database's own list.
  entries = ordered;
  for (u32 i = 0; i < 20000; i++) {
    // On a little-endian host the mask 0x0f00 changes the low four bits of the second octet:
    // 10.1.x.x may become 10.14.x.x. Entries of /12 or shorter still match then, longer ones often
    // just miss.
    ip4_address_t t;
    // Half of them near an entry.
    t.as_u32 = i % 2 ? rng() : entries[rng() % entries.size()].first.as_u32 ^ (rng() & 0x0f00);
    const std::pair<ip4_address_t, u32> *first = nullptr;
    for (const auto &e : entries)
      if (ip4_compare_with_network(&t, &e.first, e.second) != IP4_MATCH_NO_MATCH) {
        first = &e;
        break;
      }
    ASSERT_EQ(db_whitelist_allowed(&t, 1), first != nullptr) << i;
    if (first) {
      ASSERT_EQ(db_whitelist_allow_reason(&t, 1),
                format(std::string(), "Matched network %U/%d", format_ip4_address, &first->first,
                       (int)first->second));
    }
  }

  // Runs on the list's size, not on a count of calls, because an address already present adds
  // nothing.
  for (u32 i = (u32)entries.size(); db_whitelist_ip4_entries().size() < V2UZUR_WHITELIST_MAX_ENTRIES;
       i++) {
    ip4_address_t a;
    a.as_u32 = clib_host_to_net_u32(0xc0000000 + i);
    db_whitelist_add_ip4(&a, 32);
  }
  // This has to be an address not yet listed, since a present one returns PRESENT even when full.
  // It lies below the range filled above.
  ip4_address_t one_more = ip(172, 16, 0, 1);
  EXPECT_EQ(db_whitelist_add_ip4(&one_more, 32), DB_WHITELIST_FULL);
  EXPECT_EQ(db_whitelist_ip4_entries().size(), (size_t)V2UZUR_WHITELIST_MAX_ENTRIES);
  // A duplicate is still no error once full.
  EXPECT_EQ(db_whitelist_add_ip4(&entries[0].first, entries[0].second), DB_WHITELIST_PRESENT);
}

}  // namespace
