// The client and peer database: learned peers (by IPv4 address) and the
// clients behind them (by MAC and VLAN id), the per-VLAN flood lists, the
// admission whitelist and the run-time settings.
//
// Threads: only the main thread changes anything here, and only while the
// workers are stopped at the barrier. Packet threads look records up without
// locks and write only their own thread's counter record of a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "host/infra/bihash_16_8.h"
#include "host/infra/types.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/ip4/ip4_packet.h"

struct peer_info_ip4;

// One per client per host thread, each on its own cache line.
struct alignas(CLIB_CACHE_LINE_BYTES) client_stats_t {
  u64 rx_packets;
  u64 tx_packets;
  u64 tx_drops;
  u64 rx_bytes;
  u64 tx_bytes;
  // Written by the worker with relaxed atomic stores, so that ageing may read
  // it while the workers run.
  f64 last_seen;
  // The client's peer's flood tally on this thread when the client joined
  // the peer: its flood share is the tally now minus this (db_client_tx).
  u64 bcast_base_packets;
  u64 bcast_base_bytes;
};
static_assert(sizeof(client_stats_t) == CLIB_CACHE_LINE_BYTES);

// One per peer per host thread, each on its own cache line: the traffic the
// packet threads exchanged with the peer. Drops are packets for the peer that
// could not be sent (no adjacency, no room for the header, too long, checksum
// offload left undone).
struct alignas(CLIB_CACHE_LINE_BYTES) peer_stats_t {
  u64 rx_packets;
  u64 rx_bytes;
  u64 tx_packets;
  u64 tx_bytes;
  u64 tx_drops;
  f64 last_seen;  // last packet received from the peer
};

struct client_info {
  u8 client_mac[6];
  u16 vlan_tag;  // 0 for untagged frames
  peer_info_ip4 *peer4;
  client_stats_t *stats;  // indexed by thread index
  u64 pool_idx;
  // Its slot in peer4->clients_vector, so that leaving the peer costs the
  // same with a million clients behind it as with one. Checked before use.
  u32 peer_vector_index;
  // Unlinked from the tables and its peer, waiting until no worker can
  // still hold it before its slot is freed.
  bool retired;
};
// The record starts like key word 0 of its client key.
static_assert(offsetof(client_info, vlan_tag) == 6);

// The outer header towards one peer, made once: the words that do not
// change from packet to packet and the ones'-complement sum of their
// checksummed half. Written with v2uzur_outer_header_write.
struct v2uzur_outer_template_t {
  u64 w1;   // TTL, protocol (checksum bytes 0), source address
  u64 w2;   // destination address, GRE flags and protocol
  u32 sum;  // version, TTL, protocol and both addresses, as 16-bit words
  bool checksum_offload;
};

// What v2uzur-encap sends a peer's packets with: its outer header and the
// adjacency that header was made for. Made by the main thread when the
// peer's adjacency or addresses change, never per packet or frame; packet
// threads use it while adj_index still names that adjacency.
struct v2uzur_peer_encap_t {
  adj_index_t adj_index;  // ADJ_INDEX_INVALID: not made yet
  v2uzur_outer_template_t outer;
};

struct peer_info_ip4 {
  clib_bihash_kv_16_8_t kv;  // the peer's table entry
  u64 pool_idx;
  ip4_address_t peer_ip;
  ip4_address_t local_ip;
  u32 gre_sw_if_index;
  // Published by workers with a compare-and-swap, re-pointed by the main
  // thread with a release store (std::atomic_ref).
  adj_index_t adj_index;
  // Bumped by v2uzur_peer_adj_changed whenever the adjacency, or the rewrite
  // it gives, may have changed: what a packet thread built from either is
  // good while this is unchanged.
  u32 adj_generation;
  // The last resolution found no usable route towards the peer (relaxed
  // atomic stores and loads: the main thread resolves outside the barrier too).
  bool no_route;
  // The interface packets towards the peer leave by (its adjacency's; the
  // receive interface until resolved). Relaxed atomic stores and loads.
  u32 tx_sw_if_index;
  u32 fib_index;
  bool adj_support_ip4_tx_cksum_offload;
  // On the record's first line with the addresses: the packet path reads
  // both for every packet.
  peer_stats_t *stats;                         // indexed by thread index
  std::vector<client_info *> *clients_vector;  // null when empty
  v2uzur_peer_encap_t encap;
  bool retired;  // as a client's
};

// Per-peer counting on the packet path: the calling thread's record only.
always_inline void db_peer_count_rx(peer_info_ip4 *peer, u32 thread, uword bytes, f64 now) {
  peer_stats_t *st = &peer->stats[thread];
  st->rx_packets++;
  st->rx_bytes += bytes;
  // Without a branch: a peer's packets come mixed with other peers', so
  // whether this is its first since the clock moved is a coin toss.
  f64 seen = st->last_seen;
  st->last_seen = now > seen ? now : seen;
}
always_inline void db_peer_count_tx(peer_info_ip4 *peer, u32 thread, uword bytes) {
  peer_stats_t *st = &peer->stats[thread];
  st->tx_packets++;
  st->tx_bytes += bytes;
}
always_inline void db_peer_count_drop(peer_info_ip4 *peer, u32 thread) {
  peer->stats[thread].tx_drops++;
}

// The client table's value: the client's pool index (bits 0-31) and its
// peer's pool index + 1 (bits 32-63, 0: no peer). The database keeps it as
// clients are attached and moved, so that the packet path reaches the peer
// and the counters without the client's record.
always_inline u64 db_client_value(u32 client_index, const peer_info_ip4 *peer) {
  return (u64)client_index | (peer ? (u64)(peer->pool_idx + 1) << 32 : 0);
}
always_inline u32 db_client_value_index(u64 value) {
  return (u32)value;
}

// Limits and defaults of db_init.
#define V2UZUR_CLIENT_TIMEOUT_MIN 60
#define V2UZUR_CLIENT_TIMEOUT_MAX 3600
#define V2UZUR_CLIENT_TIMEOUT_DEFAULT 60
#define V2UZUR_MAX_PEERS_MIN 128
#define V2UZUR_MAX_PEERS_MAX 131072
#define V2UZUR_MAX_PEERS_DEFAULT 1024
#define V2UZUR_MAX_CLIENTS_MIN 128
#define V2UZUR_MAX_CLIENTS_MAX 1048576
#define V2UZUR_MAX_CLIENTS_DEFAULT 8192

#define V2UZUR_N_VLANS 4096

// Sizes the tables and pools once; later calls do nothing.
void db_init(uword client_timeout, u32 max_peers, u32 max_clients);
bool db_initialized(void);
uword db_client_timeout_get(void);

// Bucket count and memory budget of a hash table for peak_entries entries.
struct db_table_size_t {
  u32 nbuckets;
  uword memory_size;
};
db_table_size_t db_table_size(u64 peak_entries);

void v2uzur_gen_client_key(const u8 *client_mac, u16 vlan_tag, clib_bihash_kv_16_8_t *kv);
void v2uzur_gen_peer_key4(ip4_address_t src_ip4, clib_bihash_kv_16_8_t *kv);

client_info *db_lookup_client(const clib_bihash_kv_16_8_t *kv);
peer_info_ip4 *db_lookup_peer4(const clib_bihash_kv_16_8_t *kv);
// The live record at a pool index, or null (free slot, beyond the pool).
// Safe on any thread: the pools never move.
client_info *db_client_at_index(u64 index);
peer_info_ip4 *db_peer4_at_index(u64 index);

// Main thread, under the barrier. Creation returns null at the limit.
client_info *db_create_client(clib_bihash_kv_16_8_t *kv);
// A client made whole (MAC, VLAN, attached to the live peer) before one
// table write publishes it; null at the limit or for a retired peer. Main
// thread; with db_clients_addable_running() the workers may run meanwhile
// (lookups are lock-free, the record and its counters are written before
// the entry that names them, the flood lists change only when rebuilt).
client_info *db_create_client_on_peer(clib_bihash_kv_16_8_t *kv, const u8 *mac, u16 vlan_tag,
                                      peer_info_ip4 *peer);
// Every packet thread has a flood tally row (none counts a copy into the
// clients' records, which a running creation would race with).
bool db_clients_addable_running(void);
// Peers freed at once so far: while it has not moved, no flood list names
// a freed peer, and the lists may be rebuilt with the workers running.
u64 db_peers_deleted(void);
// Grows with every client created; any thread may read it.
u64 db_client_generation(void);
void db_delete_client(client_info *client);
void db_move_client_to_peer(client_info *existing_client, peer_info_ip4 *change_to_peer);
peer_info_ip4 *db_create_peer4(clib_bihash_kv_16_8_t *kv, u32 gre_sw_if_index);
// Deletes the peer's clients with it.
void db_delete_peer4(peer_info_ip4 *peer4);

// Counts for the statistics text.
struct db_counts_t {
  u64 client_count, client_count_peak, client_max;
  u64 peer4_count, peer4_count_peak, peer4_max;
};
db_counts_t db_get_counts(void);
// No room for another peer (any thread: the count changes under the barrier).
bool db_peer4_table_full(void);
// The two tables, for diagnostics (null before db_init).
const clib_bihash_16_8_t *db_client_table(void);
const clib_bihash_16_8_t *db_peer4_table(void);

// VLAN flood lists: the peers with at least one client on a VLAN, in pool
// order. A list is replaced, never changed: with the workers running the old
// one is freed once no worker can still read it. Readers must not keep a
// list beyond the current frame.
struct db_flood_list_t {
  std::vector<peer_info_ip4 *> peers;
  std::vector<u32> pool_index;  // of peers[i], ascending
};
void db_rebuild_peer_vlan_vector(void);
const std::vector<peer_info_ip4 *> *db_get_vlan_peers(u16 vlan_tag);
// The list of a VLAN, or null (no peers, or vlan_tag above 4095).
const db_flood_list_t *db_get_vlan_flood(u16 vlan_tag);
// The position of the peer of pool index `peer_index` in the list, or ~0:
// a search of the sorted indices, without reading the peers.
always_inline u32 db_flood_position(const db_flood_list_t *list, u64 peer_index) {
  u32 n = (u32)list->pool_index.size();
  if (n == 0 || peer_index > 0xffffffffull) return ~0u;
  const u32 x = (u32)peer_index;
  const u32 *a = list->pool_index.data(), *base = a;
  while (n > 1) {
    u32 half = n / 2;
    base = base[half] <= x ? base + half : base;
    n -= half;
  }
  return *base == x ? (u32)(base - a) : ~0u;
}

// Flood tallies: what the broadcast node sent towards each peer, per thread,
// by peer pool index. Every client of the peer shares each copy: a client's
// transmit counters are its own plus the tally since it joined the peer,
// folded into its own record when it leaves. So a copy costs the same
// whatever the clients behind the peer.
struct db_peer_tally_t {
  u64 packets;
  u64 bytes;
};
// This thread's tally row (written by that thread alone), or null when the
// database has none for it (then the broadcast node counts each client).
db_peer_tally_t *db_peer_tally_row(u32 thread_index);
// A client's transmit counters on one thread, its flood share included.
// Main thread, workers stopped.
void db_client_tx(const client_info *client, u32 thread_index, u64 *packets, u64 *bytes);

// Deletion that does not stop the workers. The record is unlinked at once
// (lookups no longer find it; a client leaves its peer's vector, the
// flood-list counts and client_count; a peer retires its clients with it)
// and freed by db_reclaim once every worker has passed a quiescent point.
void db_retire_client(client_info *client);
void db_retire_peer4(peer_info_ip4 *peer4);
// Frees the retired records (and replaced flood lists) that no worker can
// still hold, for about budget_seconds at most. Main thread, workers
// running or not. Returns how many are left waiting.
u32 db_reclaim(f64 budget_seconds = 1e-3);
// Rebuilds only the lists of the VLANs that gained or lost a peer since their
// last rebuild; afterwards every list is what a full rebuild would give. The
// database counts each peer's clients per VLAN as clients are attached,
// moved and deleted, so this costs the changed VLANs' peers, not a walk over
// every client.
void db_rebuild_changed_vlans(void);
// VLANs waiting for that rebuild.
u32 db_n_changed_vlans(void);

// Faults in the pages of the tables and records sized by db_init, so that
// the first learning burst does not take the kernel's page faults while it
// holds the barrier. Writes nothing; safe while the workers run. Main thread.
void db_prefault(void);

// Attaches a client to a peer: takes it out of its current peer's vector (the
// same peer included: it then ends up last) and appends it to the peer's.
void db_attach_client_to_peer(client_info *client, peer_info_ip4 *peer);
// True once the client's pool slot has been freed.
bool db_client_slot_free(const client_info *client);

// A client found idle by db_find_idle_clients, with its idle time.
struct db_idle_client_t {
  client_info *client;
  f64 idle;
};
// Appends, in pool order, every client whose newest last_seen over all
// threads is more than `timeout` seconds before `now`. Main thread, workers
// stopped. Clients are known to be alive from the newest time read at an
// earlier walk (time only moves forward), so only those that may have gone
// idle, and a rolling slice of the pool kept fresh, have their per-thread
// records read.
void db_find_idle_clients(f64 now, f64 timeout, std::vector<db_idle_client_t> *idle);

// The same walk in pieces, so that the workers need not be stopped for all of
// it at once: start, then step (workers stopped) until a step returns true.
// The pool must not change between the steps of one walk.
struct db_idle_walk_t {
  f64 now, timeout;
  u32 next;                    // the next slot to look at
  u32 len;                     // pool length when the walk started
  u32 slice_first, slice_end;  // the refreshed slice; slice_end may pass len (wraps)
};
void db_idle_walk_start(db_idle_walk_t *w, f64 now, f64 timeout);
// Walks on from where the last step stopped, appending idle clients as
// db_find_idle_clients does, and stops at the pool's end (true) or at the
// first check of the clock (every few hundred slots) after `stop_at`.
bool db_idle_walk_step(db_idle_walk_t *w, std::chrono::steady_clock::time_point stop_at,
                       std::vector<db_idle_client_t> *idle);
// The newest last_seen of a client over all threads (0 if never heard).
f64 db_client_newest_seen(const client_info *client);

// Checks that the tables, pools, counts, client vectors, per-VLAN counts and
// flood lists agree; appends one line per fault to *faults. Main thread,
// workers stopped.
bool db_check_consistency(std::string *faults);

// Admission whitelist: IPv4 networks and receive interfaces.
struct allowed_ipv4_peer_t {
  ip4_address_t network;  // host bits need not be zero
  u32 prefix_length;
};

enum ip4_match_result_t {
  IP4_MATCH_EXACT = 0,
  IP4_MATCH_SUBNET = 1,
  IP4_MATCH_NO_MATCH = 2,
  IP4_MATCH_INVALID_INPUT = 3,
};

// Entries of each list at most.
#define V2UZUR_WHITELIST_MAX_ENTRIES 131072

enum db_whitelist_result_t {
  DB_WHITELIST_ADDED = 0,  // (or removed)
  DB_WHITELIST_PRESENT,    // already there: the first entry stays as it was
  DB_WHITELIST_FULL,       // the list holds V2UZUR_WHITELIST_MAX_ENTRIES
  DB_WHITELIST_INVALID,    // prefix length above 32, or sw_if_index ~0
  DB_WHITELIST_NOT_FOUND,  // nothing to remove
};

// A network is the same entry whatever its host bits (10.1.2.3/8 is
// 10.0.0.0/8); the first one added is kept as it was typed. Main thread,
// workers stopped.
db_whitelist_result_t db_whitelist_add_ip4(const ip4_address_t *ip, u32 prefix_length);
db_whitelist_result_t db_whitelist_del_ip4(const ip4_address_t *ip, u32 prefix_length);
db_whitelist_result_t db_whitelist_add_sw_if_index(u32 sw_if_index);
db_whitelist_result_t db_whitelist_del_sw_if_index(u32 sw_if_index);
// Deletes, with their clients, the peers the whitelists no longer admit
// (by address or by their receive interface), rebuilds the flood lists and
// logs each; takes the barrier. Returns how many went.
u32 db_whitelist_revoke_peers(void);
ip4_match_result_t ip4_compare_with_network(const ip4_address_t *test_ip,
                                            const ip4_address_t *network_addr, u32 prefix_len);
bool db_whitelist_allowed(const ip4_address_t *peer4_ip, u32 rx_sw_if_index);
bool db_whitelist_allowed_ext(const ip4_address_t *peer4_ip, u32 rx_sw_if_index,
                              const allowed_ipv4_peer_t **peer4_whitelist_entry,
                              const u32 **sw_if_index_whitelist_entry);
std::string db_whitelist_allow_reason(const ip4_address_t *peer4_ip, u32 rx_sw_if_index);
// Entries in insertion order.
const std::vector<allowed_ipv4_peer_t *> &db_whitelist_ip4_entries(void);
const std::vector<u32> &db_whitelist_sw_if_index_entries(void);

// The plug-in's logging flag; off at load, untouched by db_init.
void db_set_logging(bool enable);
bool get_db_logging(void);

// TCP MSS clamps towards and from the peers; 0 is off. Plain stores and
// loads: the command that sets them checks the range.
void db_set_mss_to_peer(u16 mss);
void db_set_mss_from_peer(u16 mss);
u16 db_get_mss_to_peer(void);
u16 db_get_mss_from_peer(void);

// Copies the flood makes of one frame at most, the host's copy included
// (peers beyond it are counted as not reached). Made in rounds of at most
// 255 copies each.
#define V2UZUR_FLOOD_LIMIT_DEFAULT 255
#define V2UZUR_FLOOD_LIMIT_MIN 1
#define V2UZUR_FLOOD_LIMIT_MAX (V2UZUR_MAX_PEERS_MAX + 1)
void db_set_flood_limit(u32 limit);
u32 db_get_flood_limit(void);

// Snapshots for the show commands: copies taken with the workers stopped,
// allocated here and released by the matching free operation. Main thread.
struct client_info_report_t {
  u8 client_mac[6];
  u16 vlan_tag;
  f64 last_seen;  // the latest over all threads
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  ip4_address_t peer_remote_ip;
  ip4_address_t peer_local_ip;
};

struct peer_client_info_report_t {
  u8 client_mac[6];
  u16 vlan_tag;
};

struct peer_info_report_t {
  // Sums over all threads; last_seen is the latest (0: never heard).
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes, tx_drops;
  f64 last_seen;
  ip4_address_t peer_ip;
  ip4_address_t local_ip;
  // In the order of the peer's clients; null when it has none.
  std::vector<peer_client_info_report_t *> *peer_clients_report_vector;
  u32 peer_sw_if_index;
};

// The number of records; 0 leaves *all_clients null.
u32 db_export_clients(client_info_report_t **all_clients);
// The clients a listing asks for, in pool order: behind one peer, with one
// MAC, on one VLAN (each when set), at most max_rows of them. Only the rows
// returned are copied; *n_matched: how many clients match in all.
struct db_client_filter_t {
  bool by_peer, by_mac, by_vlan;
  ip4_address_t peer;
  u8 mac[6];
  u16 vlan;
  u32 max_rows;  // ~0: all
};
u32 db_export_clients_filtered(const db_client_filter_t *filter, client_info_report_t **rows,
                               u64 *n_matched);
void db_export_clients_free(client_info_report_t **all_clients);
u32 db_export_peers(peer_info_report_t **all_peers);
void db_export_peers_free(peer_info_report_t **all_peers, u32 peer_cnt);

// One peer's counters summed over all threads (last_seen: the latest).
peer_stats_t db_peer_stats_sum(const peer_info_ip4 *peer);
// The number of pool slots of each table (live records are among them).
u32 db_peer4_pool_len(void);
u32 db_client_pool_len(void);

// Appends the summary of `show v2uzur info`.
std::string db_stats_format(std::string s);

// ---------------------------------------------------------------------------
// Batched client lookups for the packet path: hash the keys of a whole
// vector first, prefetch each key's bucket, then locate it (and prefetch its
// overflow block, if any), then search it. Same results as db_lookup_client. Client keys
// have word 1 zero, so the packet path carries word 0 alone. The table and
// the record pool are fetched once per frame; neither moves after db_init.
struct db_client_lookup_t {
  const clib_bihash_16_8_t *table;
  // The table's bucket array and mask, copied out of it for the frame.
  const clib_bihash_bucket_16_8_t *buckets;
  u64 bucket_mask;
  client_info *records;  // the client pool's records, by the table's values
  peer_info_ip4 *peers;  // the peer pool's records
  // The counter rows, stats_stride records per pool index (null when not
  // every client's counters are there): a client's record for a thread is
  // found from its index alone.
  client_stats_t *stats_rows;
  u32 stats_stride;
};
// Null table before db_init.
db_client_lookup_t db_client_lookup_get(void);

always_inline u64 db_client_key_hash(const clib_bihash_kv_16_8_t *kv) {
  return clib_bihash_hash_16_8(kv);
}
always_inline u64 db_client_key0_hash(u64 key0) {
  return clib_bihash_hash_key_16_8(key0, 0);
}
always_inline void db_prefetch_client_bucket(const clib_bihash_16_8_t *table, u64 hash) {
  clib_bihash_prefetch_bucket_16_8(table, hash);
}
// After the bucket has had time to arrive.
always_inline void db_prefetch_client(const clib_bihash_16_8_t *table, u64 hash) {
  clib_bihash_prefetch_data_16_8(table, hash);
}

// Where a key's search looks: its bucket (one cache line, prefetched before).
struct db_client_page_t {
  const clib_bihash_bucket_16_8_t *bucket;
};
always_inline void db_prefetch_client_bucket(const db_client_lookup_t &l, u64 hash) {
  __builtin_prefetch(&l.buckets[hash & l.bucket_mask], 0, 3);
}
// Finds the bucket (prefetched before) and prefetches its overflow block if
// it has one.
always_inline db_client_page_t db_locate_client(const db_client_lookup_t &l, u64 hash) {
  const clib_bihash_bucket_16_8_t *b = &l.buckets[hash & l.bucket_mask];
  clib_bihash_prefetch_overflow_16_8(l.table, b);
  return {b};
}
// The client of key word 0 `key0` in the bucket db_locate_client found, or null.
always_inline client_info *db_search_client(const db_client_lookup_t &l, db_client_page_t page,
                                            u64 key0) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_bucket_16_8(l.table, page.bucket, key0, 0, &found) < 0) return nullptr;
  return &l.records[(u32)found.value];
}
// A client found by value: its record, its peer (null: none) and the
// calling thread's counter record, none of them read yet.
struct db_client_hit_t {
  client_info *client;  // null: no such client
  peer_info_ip4 *peer;
  client_stats_t *stats;
};
// The client of a table value: its record, its peer and its counter record
// of `thread` in the rows (null: not there, the record's own array has it),
// none of them read; the peer's line and the counter line (or, without it,
// the record) are prefetched, the counters for writing. db_search_client_hit
// is the same for key word 0 `key0` in the bucket db_locate_client found.
always_inline db_client_hit_t db_client_hit_from_value(const db_client_lookup_t &l, u64 value,
                                                       u32 thread) {
  u32 index = db_client_value_index(value);
  u32 peer = (u32)(value >> 32);
  db_client_hit_t hit = {&l.records[index], peer ? &l.peers[peer - 1] : nullptr, nullptr};
  if (hit.peer) __builtin_prefetch(&hit.peer->peer_ip, 0, 3);
  if (l.stats_rows) {
    hit.stats = &l.stats_rows[(uword)index * l.stats_stride + thread];
    __builtin_prefetch(hit.stats, 1, 3);
  } else {
    __builtin_prefetch(hit.client, 0, 3);
  }
  return hit;
}
always_inline db_client_hit_t db_search_client_hit(const db_client_lookup_t &l,
                                                   db_client_page_t page, u64 key0, u32 thread) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_bucket_16_8(l.table, page.bucket, key0, 0, &found) < 0)
    return {nullptr, nullptr, nullptr};
  return db_client_hit_from_value(l, found.value, thread);
}
// The counter record of a hit (from the client's record when not in the rows).
always_inline client_stats_t *db_client_hit_stats(const db_client_hit_t &hit, u32 thread) {
  return hit.stats ? hit.stats : &hit.client->stats[thread];
}

// Prefetches, for writing, the counter record of `thread` of the client
// db_search_client returned. Clients on their own arrays are not prefetched.
always_inline void db_prefetch_client_stats(const db_client_lookup_t &l, const client_info *c,
                                            u32 thread) {
  if (!l.stats_rows) return;
  uword index = (uword)(c - l.records);
  __builtin_prefetch(&l.stats_rows[index * l.stats_stride + thread], 1, 3);
}
client_info *db_lookup_client_with_hash(u64 hash, const clib_bihash_kv_16_8_t *kv);
// The same lookups in two steps for the common case, where a key lives in
// its bucket's own two pairs: a probe of the bucket line alone settles it,
// and only a key the probe leaves open (the bucket has an overflow block, or
// the writer was changing it) takes the full search, once its overflow block
// had time to arrive. A found key gives the table's value.
#define DB_CLIENT_NONE (~0ull)  // no client: no value of the table is all ones
enum db_probe_t : int { DB_PROBE_HIT = 0, DB_PROBE_MISS = -1, DB_PROBE_FURTHER = 1 };
always_inline const clib_bihash_bucket_16_8_t *db_client_bucket(const db_client_lookup_t &l,
                                                                u64 hash) {
  return &l.buckets[hash & l.bucket_mask];
}
// The bucket's two pairs, read under the bucket's sequence number (as the
// table's own search does), without a branch on them.
always_inline int db_probe_client(const clib_bihash_bucket_16_8_t *b, u64 key0, u64 *value) {
  u32 seq = __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE);
  u64 n = clib_bihash_load_16_8(&b->state) & 0xffff;
  const clib_bihash_kv_16_8_t *v = b->kv;
  // Zero where the pair is one of the bucket's entries and holds the key.
  u64 d0 = (clib_bihash_load_16_8(&v[0].key[0]) ^ key0) | clib_bihash_load_16_8(&v[0].key[1]) |
           (u64)(n < 1);
  u64 d1 = (clib_bihash_load_16_8(&v[1].key[0]) ^ key0) | clib_bihash_load_16_8(&v[1].key[1]) |
           (u64)(n < 2);
  // Chosen without a branch: over a batch the pair a key sits in is a coin
  // toss, which a branch would guess wrong half the time.
  u64 h0 = (u64)(d0 == 0), h1 = (u64)(d1 == 0);
  u64 found = (clib_bihash_load_16_8(&v[0].value) & (0 - h0)) |
              (clib_bihash_load_16_8(&v[1].value) & (0 - h1));
  u64 hit = h0 | h1;
  clib_bihash_read_barrier_16_8();
  if (PREDICT_FALSE(__atomic_load_n(&b->seq, __ATOMIC_RELAXED) != seq || (seq & 1)))
    return DB_PROBE_FURTHER;
  if (hit) {
    *value = found;
    return DB_PROBE_HIT;
  }
  if (n > CLIB_BIHASH_BUCKET_INLINE_16_8) return DB_PROBE_FURTHER;
  *value = DB_CLIENT_NONE;
  return DB_PROBE_MISS;
}
always_inline void db_prefetch_client_overflow(const db_client_lookup_t &l,
                                               const clib_bihash_bucket_16_8_t *b) {
  clib_bihash_prefetch_overflow_16_8(l.table, b);
}
// The full search of a key the probe left open: its value or DB_CLIENT_NONE.
always_inline u64 db_search_client_value(const db_client_lookup_t &l,
                                         const clib_bihash_bucket_16_8_t *b, u64 key0) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_bucket_16_8(l.table, b, key0, 0, &found) < 0) return DB_CLIENT_NONE;
  return found.value;
}
// From a value: the peer's record (null: none) and a thread's counter record
// (from the rows, or the client's own array when the rows do not hold it).
always_inline peer_info_ip4 *db_client_value_peer(const db_client_lookup_t &l, u64 value) {
  u32 peer = (u32)(value >> 32);
  return peer ? &l.peers[peer - 1] : nullptr;
}
always_inline client_stats_t *db_client_value_stats(const db_client_lookup_t &l, u64 value,
                                                    u32 thread) {
  u32 index = db_client_value_index(value);
  if (PREDICT_TRUE(l.stats_rows != nullptr))
    return &l.stats_rows[(uword)index * l.stats_stride + thread];
  return &l.records[index].stats[thread];
}

