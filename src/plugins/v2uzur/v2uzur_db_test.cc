// The client and peer tables, their sizing and limits, and the flood lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/vlib/test_host.h"
#include "host/vnet/fib/fib.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

namespace {

// Exercises the client and peer tables through their public calls: sizing and clamping at db_init,
// key layout, creation, lookup, moves, deletion, refused insertions and per-VLAN flood lists.
// Small helpers turn a number n into a MAC, an address, a key or a whole record, so a test can
// find a record again from n alone. Only the first db_init of a process takes effect, so the tests
// need a process each and choose their own limits. The last test repeats the operations with
// worker threads reading the tables between barriers.
constexpr uword MiB = 1ull << 20;

// The number fills the last four bytes in big-endian order behind 02:00, so distinct numbers give
// distinct unicast addresses: 500 (0x1f4) becomes 02:00:00:00:01:f4.
void mac_of(u32 n, u8 mac[6]) {
  const u8 m[6] = {0x02, 0x00, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
  memcpy(mac, m, 6);
}

// The record is left uninitialized here because the generator writes both key words and the value,
// which keys_layout checks.
clib_bihash_kv_16_8_t client_key(u32 n, u16 vlan) {
  u8 mac[6];
  mac_of(n, mac);
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(mac, vlan, &kv);
  return kv;
}

ip4_address_t peer_addr(u32 n) {
  ip4_address_t a;
  a.as_u32 = clib_host_to_net_u32(0x0a000000 | n);
  return a;
}

clib_bihash_kv_16_8_t peer_key(u32 n) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(peer_addr(n), &kv);
  return kv;
}

// Creates a client the way the event process does: fill it, attach it.
client_info *new_client(u32 n, u16 vlan, peer_info_ip4 *peer) {
  clib_bihash_kv_16_8_t kv = client_key(n, vlan);
  // Null when the limit is reached, the table refuses the key or db_init has not run; callers that
  // test limits rely on it.
  client_info *c = db_create_client(&kv);
  if (!c) return nullptr;
  // Creation handles only the key, the slot and the counters; the MAC and VLAN in the record have
  // to be filled by the caller.
  mac_of(n, c->client_mac);
  c->vlan_tag = vlan;
  // A null peer is ignored, so the client then simply stays without one.
  db_move_client_to_peer(c, peer);
  return c;
}

// The address is stored separately from the key, and must agree with it: lookup_poll compares the
// two.
peer_info_ip4 *new_peer(u32 n) {
  clib_bihash_kv_16_8_t kv = peer_key(n);
  peer_info_ip4 *p = db_create_peer4(&kv, 0);
  if (p) p->peer_ip = peer_addr(n);
  return p;
}

client_info *find_client(u32 n, u16 vlan) {
  clib_bihash_kv_16_8_t kv = client_key(n, vlan);
  return db_lookup_client(&kv);
}

peer_info_ip4 *find_peer(u32 n) {
  clib_bihash_kv_16_8_t kv = peer_key(n);
  return db_lookup_peer4(&kv);
}

// Asks the hash table itself rather than db_get_counts, so that a test can catch the two drifting
// apart.
u64 table_entries(const clib_bihash_16_8_t *t) {
  clib_bihash_16_8_stats_t st;
  clib_bihash_16_8_get_stats(t, &st);
  return st.n_entries;
}

// A new peer has no vector at all, while one whose clients left may have an empty vector; both
// count as 0.
size_t n_clients_of(const peer_info_ip4 *p) {
  return p->clients_vector ? p->clients_vector->size() : 0;
}

// Starts and stops the host around each test but leaves db_init to the test body, since some tests
// check the state before it.
class v2uzur_db : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

// The expected buckets are the next power of two at or above the entries, at least 1024. The
// memory column fits 64 bytes per entry plus 8 per bucket, rounded up to 2 MiB, with a floor of 4
// MiB. For 100000 entries that is 131072 buckets and about 6.1 + 1 MiB, hence 8 MiB.
TEST(v2uzur_db_sizing, rule_matches_every_row) {
  struct row {
    u64 peak_entries;
    u32 nbuckets;
    uword memory_size;
  };
  const row rows[] = {
      {128, 1024, 4 * MiB},       {1024, 1024, 4 * MiB},        {1025, 2048, 4 * MiB},
      {8192, 8192, 4 * MiB},      {65536, 65536, 6 * MiB},      {100000, 131072, 8 * MiB},
      {131072, 131072, 10 * MiB}, {1048576, 1048576, 72 * MiB},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.peak_entries);
    db_table_size_t s = db_table_size(r.peak_entries);
    EXPECT_EQ(s.nbuckets, r.nbuckets);
    EXPECT_EQ(s.memory_size, r.memory_size);
  }
}

// Uses no fixture: the timeout has a usable default even with no host started and no tables
// allocated.
TEST(v2uzur_db_sizing, timeout_before_init_is_60) {
  EXPECT_FALSE(db_initialized());
  EXPECT_EQ(db_client_timeout_get(), 60u);
  EXPECT_EQ(db_client_table(), nullptr);
}

// One case per process: only the first db_init of a process takes effect.
struct init_case {
  uword timeout;
  u32 peers, clients;
  // What the getters must report once db_init has checked the requested values.
  uword want_timeout;
  u64 want_peers, want_clients;
};

// Found by gtest through the parameter's type; a failing case then prints as 30/64/64 instead of
// raw bytes.
void PrintTo(const init_case &c, std::ostream *os) {
  *os << c.timeout << "/" << c.peers << "/" << c.clients;
}

class v2uzur_db_init : public ::testing::TestWithParam<init_case> {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

TEST_P(v2uzur_db_init, clamps_and_sizes_tables) {
  const init_case &c = GetParam();
  db_init(c.timeout, c.peers, c.clients);
  ASSERT_TRUE(db_initialized());
  EXPECT_EQ(db_client_timeout_get(), c.want_timeout);
  db_counts_t n = db_get_counts();
  EXPECT_EQ(n.peer4_max, c.want_peers);
  EXPECT_EQ(n.client_max, c.want_clients);
  EXPECT_EQ(n.client_count, 0u);
  EXPECT_EQ(n.peer4_count, 0u);

  // Pairs each table with the limit that governs it, so both go through the same checks.
  struct {
    const clib_bihash_16_8_t *table;
    const char *name;
    u64 entries;
  } tables[] = {{db_client_table(), "v2uzur_client_table", c.want_clients},
                {db_peer4_table(), "v2uzur_peer4_table", c.want_peers}};
  for (auto &t : tables) {
    SCOPED_TRACE(t.name);
    ASSERT_NE(t.table, nullptr);
    EXPECT_EQ(t.table->name, t.name);
    clib_bihash_16_8_stats_t st;
    clib_bihash_16_8_get_stats(t.table, &st);
    // Sized from the accepted limit and not the requested one: a request for 64 clients must give
    // the table for 8192.
    db_table_size_t want = db_table_size(t.entries);
    EXPECT_EQ(st.nbuckets, want.nbuckets);
    EXPECT_EQ(st.memory_size, want.memory_size);
  }
}

// A value outside its range falls back to the default, not to the nearest bound: 3601 gives 60
// rather than 3600, and 131073 peers give 1024. The second and third cases sit exactly on the
// upper and lower bounds and must be kept as they are; the first, fourth and fifth lie outside.
INSTANTIATE_TEST_SUITE_P(cases, v2uzur_db_init,
                         ::testing::Values(init_case{30, 64, 64, 60, 1024, 8192},
                                           init_case{3600, 131072, 1048576, 3600, 131072, 1048576},
                                           init_case{60, 128, 128, 60, 128, 128},
                                           init_case{3601, 131073, 1048577, 60, 1024, 8192},
                                           init_case{59, 127, 127, 60, 1024, 8192}),
                         [](const ::testing::TestParamInfo<init_case> &info) {
                           // gtest wants unique names made of letters, digits and underscores, so
                           // the numbers are joined as timeout30_peers64_clients64.
                           const init_case &c = info.param;
                           return "timeout" + std::to_string(c.timeout) + "_peers" +
                                  std::to_string(c.peers) + "_clients" + std::to_string(c.clients);
                         });

TEST_F(v2uzur_db, second_init_changes_nothing) {
  db_init(120, 200, 300);
  ip4_address_t net = peer_addr(0);
  db_whitelist_add_ip4(&net, 8);
  db_whitelist_add_sw_if_index(3);
  peer_info_ip4 *p = new_peer(1);
  ASSERT_NE(new_client(1, 0, p), nullptr);

  // All three values are within range, so if the old ones remain it is because the call was
  // ignored, not because of the range check.
  db_init(600, 1000, 2000);
  EXPECT_EQ(db_client_timeout_get(), 120u);
  db_counts_t n = db_get_counts();
  EXPECT_EQ(n.peer4_max, 200u);
  EXPECT_EQ(n.client_max, 300u);
  EXPECT_EQ(n.peer4_count, 1u);
  EXPECT_EQ(n.client_count, 1u);
  EXPECT_EQ(db_whitelist_ip4_entries().size(), 1u);
  EXPECT_EQ(db_whitelist_sw_if_index_entries().size(), 1u);
  // Limits and counts could survive even if the tables had been replaced; finding the client shows
  // that its table entry is still there.
  EXPECT_NE(find_client(1, 0), nullptr);
}

TEST_F(v2uzur_db, whitelist_before_init_is_discarded) {
  // A zero address with prefix length 0 matches every IPv4 address.
  ip4_address_t any = {};
  db_whitelist_add_ip4(&any, 0);
  db_whitelist_add_sw_if_index(1);
  ip4_address_t a = peer_addr(9);
  // Proves that the entries worked before db_init; without this the later refusal could pass for
  // the wrong reason.
  ASSERT_TRUE(db_whitelist_allowed(&a, 1));

  db_init(60, 1024, 8192);
  EXPECT_FALSE(db_whitelist_allowed(&a, 1));
  EXPECT_TRUE(db_whitelist_ip4_entries().empty());
  EXPECT_TRUE(db_whitelist_sw_if_index_entries().empty());
}

TEST_F(v2uzur_db, nothing_is_created_before_init) {
  clib_bihash_kv_16_8_t kv = client_key(1, 0);
  EXPECT_EQ(db_create_client(&kv), nullptr);
  kv = peer_key(1);
  EXPECT_EQ(db_create_peer4(&kv, 0), nullptr);
  // Lookups must cope with tables that do not exist yet and report a plain miss.
  EXPECT_EQ(db_lookup_peer4(&kv), nullptr);
}

TEST_F(v2uzur_db, keys_layout) {
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  clib_bihash_kv_16_8_t kv;
  // The filler makes any byte the generator fails to write show up in the comparisons. Stray bytes
  // in a key would make equal clients hash and compare as different.
  memset(&kv, 0xee, sizeof(kv));
  v2uzur_gen_client_key(mac, 0x0abc, &kv);
  // The VLAN id follows the MAC in little-endian order, so 0x0abc appears as bc 0a. Packet code
  // that builds this word directly depends on the same layout.
  const u8 want_word0[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0xbc, 0x0a};
  EXPECT_EQ(memcmp(&kv.key[0], want_word0, 8), 0);
  EXPECT_EQ(kv.key[1], 0u);
  EXPECT_EQ(kv.value, 0u);

  memset(&kv, 0xee, sizeof(kv));
  ip4_address_t a = {{192, 0, 2, 7}};
  v2uzur_gen_peer_key4(a, &kv);
  // The address keeps its network byte order in the first four bytes, and the rest of the word is
  // zero.
  const u8 want_peer[8] = {192, 0, 2, 7, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(&kv.key[0], want_peer, 8), 0);
  EXPECT_EQ(kv.key[1], 0u);
  EXPECT_EQ(kv.value, 0u);
}

TEST_F(v2uzur_db, create_and_lookup) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p = new_peer(1);
  ASSERT_NE(p, nullptr);
  // The table maps a key to a pool index, so the copy of the key in the record carries that index
  // as its value.
  EXPECT_EQ(p->kv.value, p->pool_idx);
  EXPECT_EQ(p->adj_index, ADJ_INDEX_INVALID);
  EXPECT_EQ(p->gre_sw_if_index, 0u);
  EXPECT_EQ(p->fib_index, ip4_fib_table_get_index_for_sw_if_index(0));
  EXPECT_FALSE(p->adj_support_ip4_tx_cksum_offload);
  EXPECT_EQ(p->clients_vector, nullptr);
  EXPECT_EQ(p->local_ip.as_u32, 0u);
  EXPECT_EQ(find_peer(1), p);
  EXPECT_EQ(find_peer(2), nullptr);

  clib_bihash_kv_16_8_t kv = client_key(7, 100);
  kv.value = 12345;  // overwritten by the pool index
  client_info *c = db_create_client(&kv);
  ASSERT_NE(c, nullptr);
  // The index is written back into the caller's key record, replacing the 12345 put there.
  EXPECT_EQ(kv.value, c->pool_idx);
  EXPECT_EQ(c->peer4, nullptr);
  ASSERT_NE(c->stats, nullptr);
  EXPECT_EQ(c->stats[0].rx_packets, 0u);
  EXPECT_EQ(c->stats[0].last_seen, 0.0);
  // The counter array starts on a cache line boundary.
  EXPECT_EQ((uintptr_t)c->stats % CLIB_CACHE_LINE_BYTES, 0u);
  mac_of(7, c->client_mac);
  c->vlan_tag = 100;
  // The input's value is not part of the lookup.
  kv.value = 999;
  EXPECT_EQ(db_lookup_client(&kv), c);
  // The VLAN is part of the key, so the same MAC on VLAN 101 is a miss.
  EXPECT_EQ(find_client(7, 101), nullptr);
}

// Uses 128, the smallest limit db_init accepts, so that the pool can be filled quickly.
TEST_F(v2uzur_db, client_limit_and_slot_reuse) {
  db_init(60, 128, 128);
  std::vector<client_info *> clients;
  for (u32 i = 0; i < 128; i++) {
    client_info *c = new_client(i, 0, nullptr);
    ASSERT_NE(c, nullptr) << i;
    clients.push_back(c);
  }
  clib_bihash_kv_16_8_t kv = client_key(500, 0);
  // A refused client must leave no trace: the count, the table and the lookup are all checked
  // below.
  EXPECT_EQ(db_create_client(&kv), nullptr);
  EXPECT_EQ(db_get_counts().client_count, 128u);
  EXPECT_EQ(table_entries(db_client_table()), 128u);
  EXPECT_EQ(find_client(500, 0), nullptr);

  u64 freed = clients[57]->pool_idx;
  // Dirties the counters before the slot is freed, so that the zero checks on the reused slot mean
  // something.
  clients[57]->stats[0] = client_stats_t{1, 2, 3, 4, 5, 6.0};
  db_delete_client(clients[57]);
  EXPECT_EQ(find_client(57, 0), nullptr);
  client_info *again = new_client(500, 0, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->pool_idx, freed);
  // The freed slot is handed out again at the same address, so the old pointer clients[57] now
  // refers to client 500. Code must not keep a client pointer past its deletion.
  EXPECT_EQ(again, clients[57]);
  EXPECT_EQ(find_client(500, 0), again);
  EXPECT_EQ(db_get_counts().client_count, 128u);
  // The slot's counters start again from zero.
  ASSERT_NE(again->stats, nullptr);
  EXPECT_EQ(again->stats[0].rx_packets + again->stats[0].tx_bytes, 0u);
  EXPECT_EQ(again->stats[0].last_seen, 0.0);
}

TEST_F(v2uzur_db, peer_limit_and_slot_reuse) {
  db_init(60, 128, 128);
  std::vector<peer_info_ip4 *> peers;
  for (u32 i = 0; i < 128; i++) {
    peer_info_ip4 *p = new_peer(i);
    ASSERT_NE(p, nullptr) << i;
    peers.push_back(p);
  }
  EXPECT_EQ(new_peer(500), nullptr);
  EXPECT_EQ(db_get_counts().peer4_count, 128u);
  EXPECT_EQ(table_entries(db_peer4_table()), 128u);

  u64 freed = peers[3]->pool_idx;
  // Peer 3 has no clients, so only its own slot and table entry are released here.
  db_delete_peer4(peers[3]);
  EXPECT_EQ(find_peer(3), nullptr);
  peer_info_ip4 *again = new_peer(500);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->pool_idx, freed);
  EXPECT_EQ(find_peer(500), again);
}

TEST_F(v2uzur_db, peaks_survive_deletions) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p1 = new_peer(1), *p2 = new_peer(2);
  client_info *c[3];
  for (u32 i = 0; i < 3; i++) c[i] = new_client(i, 0, p1);
  db_delete_client(c[0]);
  db_delete_client(c[1]);
  db_delete_peer4(p2);
  // Three clients less two plus one leaves 2, while the peak stays at the 3 that existed together.
  ASSERT_NE(new_client(9, 0, p1), nullptr);
  db_counts_t n = db_get_counts();
  EXPECT_EQ(n.client_count, 2u);
  EXPECT_EQ(n.client_count_peak, 3u);
  EXPECT_EQ(n.peer4_count, 1u);
  EXPECT_EQ(n.peer4_count_peak, 2u);
}

TEST_F(v2uzur_db, deleting_a_peer_deletes_its_clients) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p = new_peer(1), *other = new_peer(2);
  for (u32 i = 0; i < 3; i++) ASSERT_NE(new_client(i, 10, p), nullptr);
  // A client of another peer on the same VLAN, to show that the deletion below stops at its own
  // peer.
  client_info *kept = new_client(3, 10, other);
  ASSERT_EQ(n_clients_of(p), 3u);

  db_delete_peer4(p);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(find_client(i, 10), nullptr) << i;
  EXPECT_EQ(find_peer(1), nullptr);
  EXPECT_EQ(find_client(3, 10), kept);
  db_counts_t n = db_get_counts();
  EXPECT_EQ(n.client_count, 1u);
  EXPECT_EQ(n.peer4_count, 1u);
  // The table entries must go along with the records; a leftover key would lead a lookup to a
  // freed slot.
  EXPECT_EQ(table_entries(db_client_table()), 1u);
  EXPECT_EQ(table_entries(db_peer4_table()), 1u);
  EXPECT_EQ(n_clients_of(other), 1u);
}

TEST_F(v2uzur_db, deleting_a_client_detaches_it) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p = new_peer(1);
  client_info *c[3];
  for (u32 i = 0; i < 3; i++) c[i] = new_client(i, 0, p);
  db_delete_client(c[0]);
  ASSERT_EQ(n_clients_of(p), 2u);
  // Swap-with-last: the last client took the freed slot.
  EXPECT_EQ((*p->clients_vector)[0], c[2]);
  EXPECT_EQ((*p->clients_vector)[1], c[1]);
  // The peer stays even when its last client goes.
  db_delete_client(c[1]);
  db_delete_client(c[2]);
  EXPECT_EQ(find_peer(1), p);
  EXPECT_EQ(n_clients_of(p), 0u);
  // Deleting null does nothing, so the result of a failed lookup can be passed straight in.
  db_delete_client(nullptr);
  db_delete_peer4(nullptr);
  EXPECT_EQ(db_get_counts().client_count, 0u);
}

// Each client knows its slot in its peer's vector, so leaving a peer with
// many clients does not search it; the slots stay right through deletions
// and moves in any order (the consistency check compares every one).
TEST_F(v2uzur_db, leaving_a_crowded_peer_keeps_every_slot) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *a = new_peer(1), *b = new_peer(2);
  std::vector<client_info *> c;
  for (u32 i = 0; i < 4000; i++) c.push_back(new_client(i, 0, a));
  std::string faults;
  for (u32 k = 0; k < 4000; k++) {
    u32 i = (k * 7919) % 4000;  // every client once, scrambled
    // Holds for k = 0, 3, ... 3999, which makes 1334 moves and 2666 deletions; peer b must
    // therefore end with 1334 clients.
    if (k % 3 == 0) {
      db_move_client_to_peer(c[i], b);
    } else {
      db_delete_client(c[i]);
    }
    if (k % 500 == 0) {
      // Flood lists change only when a rebuild is asked for, so the pending VLAN changes are
      // applied before the check.
      db_rebuild_changed_vlans();
      ASSERT_TRUE(db_check_consistency(&faults)) << faults;
    }
  }
  db_rebuild_changed_vlans();
  ASSERT_TRUE(db_check_consistency(&faults)) << faults;
  EXPECT_EQ(n_clients_of(a), 0u);
  EXPECT_EQ(n_clients_of(b), 1334u);
  EXPECT_EQ(db_get_counts().client_count, 1334u);
}

TEST_F(v2uzur_db, moves) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *a = new_peer(1), *b = new_peer(2);
  client_info *c = new_client(1, 5, a), *d = new_client(2, 5, a);
  ASSERT_EQ(c->peer4, a);

  // Moving to the current peer must change nothing. A removal followed by an append would put c
  // behind d, which the slot 0 check would catch.
  db_move_client_to_peer(c, a);
  EXPECT_EQ(n_clients_of(a), 2u);
  EXPECT_EQ((*a->clients_vector)[0], c);

  db_move_client_to_peer(c, b);
  EXPECT_EQ(c->peer4, b);
  ASSERT_EQ(n_clients_of(a), 1u);
  // d was last in the vector and takes the slot that c left.
  EXPECT_EQ((*a->clients_vector)[0], d);
  ASSERT_EQ(n_clients_of(b), 1u);
  EXPECT_EQ((*b->clients_vector)[0], c);

  db_move_client_to_peer(d, b);
  EXPECT_EQ(n_clients_of(a), 0u);
  EXPECT_EQ(find_peer(1), a);  // left in place, even when empty
  EXPECT_EQ(n_clients_of(b), 2u);
  EXPECT_EQ(find_client(1, 5), c);  // key, slot and counters unchanged

  db_move_client_to_peer(nullptr, b);
  // A null client or a null peer is ignored: the client keeps its peer and is not detached.
  db_move_client_to_peer(c, nullptr);
  EXPECT_EQ(c->peer4, b);
}

// VLAN 0 stands for untagged and makes a key of its own, so the two records live and die
// independently.
TEST_F(v2uzur_db, same_mac_on_two_vlans) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p = new_peer(1);
  client_info *untagged = new_client(1, 0, p);
  client_info *tagged = new_client(1, 20, p);
  ASSERT_NE(untagged, nullptr);
  ASSERT_NE(tagged, nullptr);
  EXPECT_NE(untagged, tagged);
  EXPECT_EQ(find_client(1, 0), untagged);
  EXPECT_EQ(find_client(1, 20), tagged);
  db_delete_client(untagged);
  EXPECT_EQ(find_client(1, 0), nullptr);
  EXPECT_EQ(find_client(1, 20), tagged);
}

// A table whose memory runs out before the limit refuses the insertion: the
// half-built record is undone and a host warning names the table.
std::vector<std::string> warnings;
// Only collects the lines; the test checks their order and text afterwards.
void capture_warning(void *, const std::string &line) {
  warnings.push_back(line);
}

// Compares only the tail, so that text in front of the message does not matter. The length is
// tested first because the subtraction would wrap around for a shorter line.
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fills a table with foreign keys (key word 1 is never set in real keys)
// until its memory budget refuses `probe`; returns the keys stored.
std::vector<clib_bihash_kv_16_8_t> fill_table_against(const clib_bihash_16_8_t *table,
                                                      clib_bihash_kv_16_8_t probe) {
  // Writes to the table behind the database's back, so the client and peer counts do not see these
  // keys.
  auto *t = const_cast<clib_bihash_16_8_t *>(table);
  std::vector<clib_bihash_kv_16_8_t> stored;
  for (u64 i = 1; i < (1u << 24); i++) {
    // The multiplier is odd, so distinct values of i give distinct first words modulo 2^64.
    clib_bihash_kv_16_8_t kv = {{i * 0x9e3779b97f4a7c15ull, 0xf111f111f111f111ull}, 0};
    // A refused filler key is skipped, not treated as the end: its bucket may be unable to grow
    // while the probe's bucket still has room.
    if (clib_bihash_add_del_16_8(t, &kv, 1) == 0) stored.push_back(kv);
    clib_bihash_kv_16_8_t p = probe;
    if (clib_bihash_add_del_16_8(t, &p, 1) != 0) return stored;
    // Takes the probe out again; left in, it would already be present when the test tries to
    // create the real record.
    clib_bihash_add_del_16_8(t, &p, 0);
  }
  ADD_FAILURE() << "the table never refused the probe";
  return stored;
}

// Removal needs the exact keys, which is why the filling function returns the ones that were
// stored.
void empty_table(const clib_bihash_16_8_t *table, std::vector<clib_bihash_kv_16_8_t> &keys) {
  for (clib_bihash_kv_16_8_t &kv : keys)
    clib_bihash_add_del_16_8(const_cast<clib_bihash_16_8_t *>(table), &kv, 0);
}

TEST_F(v2uzur_db, failed_insertions_are_undone_and_warned) {
  db_init(60, V2UZUR_MAX_PEERS_DEFAULT, V2UZUR_MAX_CLIENTS_DEFAULT);
  // The probes are the very keys created below, because a table short of memory may still accept a
  // key whose bucket has room.
  auto client_fill = fill_table_against(db_client_table(), client_key(0, 0));
  auto peer_fill = fill_table_against(db_peer4_table(), peer_key(0));
  u64 client_entries = table_entries(db_client_table());
  u64 peer_entries = table_entries(db_peer4_table());

  // Installed only around the two creations, so that exactly their warnings are captured, the
  // peer's first and the client's second.
  clib_error_register_handler(capture_warning, nullptr);
  EXPECT_EQ(new_peer(0), nullptr);
  EXPECT_EQ(new_client(0, 0, nullptr), nullptr);
  clib_error_register_handler(nullptr, nullptr);

  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(ends_with(warnings[0], "v2uzur: failed to add peer4 to bihash")) << warnings[0];
  EXPECT_TRUE(ends_with(warnings[1], "v2uzur: failed to add client to bihash")) << warnings[1];
  db_counts_t n = db_get_counts();
  EXPECT_EQ(n.peer4_count, 0u);
  // The peak must stay 0 too: a record that was undone never counted as existing.
  EXPECT_EQ(n.peer4_count_peak, 0u);
  EXPECT_EQ(n.client_count, 0u);
  EXPECT_EQ(n.client_count_peak, 0u);
  EXPECT_EQ(table_entries(db_client_table()), client_entries);
  EXPECT_EQ(table_entries(db_peer4_table()), peer_entries);
  EXPECT_EQ(find_peer(0), nullptr);
  EXPECT_EQ(find_client(0, 0), nullptr);

  // The refused records went back to their pools: once there is room, the
  // same slots are used again.
  empty_table(db_client_table(), client_fill);
  empty_table(db_peer4_table(), peer_fill);
  peer_info_ip4 *p = new_peer(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pool_idx, 0u);
  client_info *c = new_client(0, 0, p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pool_idx, 0u);
  EXPECT_EQ(find_client(0, 0), c);
}

// Every record keeps its address while the pools fill up to the configured
// maxima (under ASan a moved pool would turn the held pointers into reads of
// freed memory).
TEST_F(v2uzur_db, records_never_move) {
  const u32 max_peers = V2UZUR_MAX_PEERS_MAX, max_clients = V2UZUR_MAX_CLIENTS_MAX;
  db_init(60, max_peers, max_clients);
  std::vector<peer_info_ip4 *> peers;
  std::vector<client_info *> clients;
  for (u32 i = 0; i < max_peers; i++) peers.push_back(new_peer(i));
  // Clients are dealt to the peers in turn, so each peer ends up with max_clients / max_peers of
  // them.
  for (u32 i = 0; i < max_clients; i++) clients.push_back(new_client(i, 1, peers[i % max_peers]));
  // With both pools at their limits, one more record is refused instead of making a pool grow and
  // move.
  ASSERT_EQ(new_peer(max_peers), nullptr);
  ASSERT_EQ(new_client(max_clients, 1, peers[0]), nullptr);
  for (u32 i = 0; i < max_peers; i++) {
    ASSERT_EQ(find_peer(i), peers[i]);
    ASSERT_EQ(peers[i]->peer_ip.as_u32, peer_addr(i).as_u32);
    ASSERT_EQ(n_clients_of(peers[i]), max_clients / max_peers);
  }
  for (u32 i = 0; i < max_clients; i++) {
    ASSERT_EQ(find_client(i, 1), clients[i]);
    ASSERT_EQ(clients[i]->peer4, peers[i % max_peers]);
    // With no deletions in between, slots are handed out in ascending order.
    ASSERT_EQ(clients[i]->pool_idx, i);
  }
}

TEST_F(v2uzur_db, vlan_flood_lists) {
  db_init(60, 1024, 8192);
  peer_info_ip4 *p0 = new_peer(0), *p1 = new_peer(1), *p2 = new_peer(2);
  // Learned in the order p2, p0, p1: the lists follow pool order anyway.
  client_info *on10 = new_client(1, 10, p2);
  new_client(2, 10, p0);
  new_client(3, 10, p0);
  new_client(4, 10, p0);
  new_client(5, 0, p1);
  new_client(6, 20, p1);
  new_client(7, 10, p1);
  EXPECT_EQ(db_get_vlan_peers(10), nullptr);  // nothing until a rebuild

  db_rebuild_peer_vlan_vector();
  using list = std::vector<peer_info_ip4 *>;
  ASSERT_NE(db_get_vlan_peers(10), nullptr);
  // Three clients of p0 are on VLAN 10, yet p0 appears once, so a flooded frame would go to that
  // peer only once.
  EXPECT_EQ(*db_get_vlan_peers(10), (list{p0, p1, p2}));
  ASSERT_NE(db_get_vlan_peers(0), nullptr);
  EXPECT_EQ(*db_get_vlan_peers(0), (list{p1}));
  ASSERT_NE(db_get_vlan_peers(20), nullptr);
  EXPECT_EQ(*db_get_vlan_peers(20), (list{p1}));
  // A VLAN without clients gives null, not an empty list, so callers must test the pointer first.
  EXPECT_EQ(db_get_vlan_peers(30), nullptr);
  EXPECT_EQ(db_get_vlan_peers(4095), nullptr);
  // VLAN ids have 12 bits; a larger u16 value must give null rather than index past the lists.
  EXPECT_EQ(db_get_vlan_peers(4096), nullptr);
  EXPECT_EQ(db_get_vlan_peers(65535), nullptr);

  // This was p2's only client on VLAN 10, so after the rebuild p2 must drop out of the list.
  db_delete_client(on10);
  db_rebuild_peer_vlan_vector();
  EXPECT_EQ(*db_get_vlan_peers(10), (list{p0, p1}));
}

// Workers look clients and peers up and count traffic while the main thread
// creates, moves and deletes them with the workers stopped at the barrier.
constexpr u32 n_keys = 256;
// Added to by both workers at once. Relaxed order is enough, as only the totals matter at the end.
std::atomic<u64> bad_lookups, hits;

// Key i always uses VLAN i % 4, so whatever a lookup returns can be checked against i alone. A
// mismatch would mean that a worker saw a record half changed or reused. The second loop checks
// that listed peers have clients, which holds because the main thread removes empty peers and
// rebuilds the lists before releasing the barrier.
void lookup_poll(u32 ti) {
  for (u32 i = 0; i < n_keys; i++) {
    clib_bihash_kv_16_8_t kv = client_key(i, (u16)(i % 4));
    client_info *c = db_lookup_client(&kv);
    // A miss is normal, since the main thread may have deleted the client or not created it yet.
    if (!c) continue;
    u8 mac[6];
    mac_of(i, mac);
    bool ok = memcmp(c->client_mac, mac, 6) == 0 && c->vlan_tag == i % 4 && c->peer4 &&
              c->peer4->peer_ip.as_u32 == c->peer4->kv.key[0];
    if (!ok) bad_lookups.fetch_add(1, std::memory_order_relaxed);
    // A plain increment is enough because each thread writes only the counter record at its own
    // index.
    c->stats[ti].rx_packets++;
    c->stats[ti].last_seen = (f64)i;
    hits.fetch_add(1, std::memory_order_relaxed);
  }
  for (u16 vlan = 0; vlan < 4; vlan++)
    if (const std::vector<peer_info_ip4 *> *peers = db_get_vlan_peers(vlan))
      for (peer_info_ip4 *p : *peers)
        if (!p->clients_vector || p->clients_vector->empty())
          bad_lookups.fetch_add(1, std::memory_order_relaxed);
}

TEST(v2uzur_db_threads, lookups_on_workers_while_main_changes_tables) {
  // Two workers run as threads 1 and 2, and counter record 0 is left to the main thread.
  test_host_start({.workers = 2});
  vlib_main_t *vm = vlib_get_main();
  // Room for more than the 16 peers and 256 clients used, so no creation fails for lack of slots.
  db_init(60, 128, 1024);
  test_set_worker_poll(lookup_poll);

  u32 rng = 12345;
  // The low bits of such a generator repeat after few steps, so they are shifted out before the
  // modulo is taken. The fixed seed keeps the sequence of operations the same in every run.
  auto next = [&rng] { return rng = rng * 1103515245 + 12345, (rng >> 8); };
  for (u32 round = 0; round < 200; round++) {
    vlib_worker_thread_barrier_sync(vm);
    for (u32 k = 0; k < 32; k++) {
      u32 i = next() % n_keys;
      u32 peer_n = next() % 16;
      peer_info_ip4 *p = find_peer(peer_n);
      if (!p) p = new_peer(peer_n);
      // An existing client is deleted or moved, never created a second time under the same key.
      if (client_info *c = find_client(i, (u16)(i % 4))) {
        if (next() % 2)
          db_delete_client(c);
        else
          db_move_client_to_peer(c, p);
      } else {
        new_client(i, (u16)(i % 4), p);
      }
      // The lookup may give null, which the deletion ignores. This may also remove p, which is why
      // each pass looks its peer up afresh.
      if (next() % 64 == 0) db_delete_peer4(find_peer(next() % 16));
    }
    // Peers left without clients go, as ageing would remove them.
    for (u32 n = 0; n < 16; n++)
      if (peer_info_ip4 *p = find_peer(n); p && n_clients_of(p) == 0) db_delete_peer4(p);
    // Has to come before the release: workers follow the peer pointers in these lists as soon as
    // they run again.
    db_rebuild_peer_vlan_vector();
    vlib_worker_thread_barrier_release(vm);
    for (u32 ti = 1; ti <= 2; ti++) {
      // Two further turns guarantee that each worker has begun and finished a whole poll on the
      // new tables; a single one might have started before the count was read.
      u64 t = test_worker_turns(ti);
      while (test_worker_turns(ti) < t + 2) std::this_thread::yield();
    }
  }
  // Stops the polling before the totals are read and the host is shut down.
  test_set_worker_poll(nullptr);
  EXPECT_EQ(bad_lookups.load(), 0u);
  // Without a single hit the check for bad lookups would prove little.
  EXPECT_GT(hits.load(), 0u);
  test_host_finish();
}

}  // namespace
