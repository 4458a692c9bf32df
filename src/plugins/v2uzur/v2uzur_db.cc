// The client and peer database: the tables and pools with their sizing,
// deletion while workers run, the VLAN flood lists, the admission whitelist,
// the run-time settings (MSS clamps among them), snapshots and statistics.
#include "plugins/v2uzur/v2uzur_db.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cmath>
#include <map>
#include <new>
#include <thread>

#include <sys/mman.h>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/pool.h"
#include "host/infra/vec.h"
#include "host/vlib/main.h"
#include "host/vlib/threads.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_decap_priv.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_log.h"

static void db_reclaim_now(void);

// Module state. The containers are never destroyed: there is no teardown, and
// packet threads may still read them while the process exits.
namespace {

// Both tables store a pool index as the value, never a pointer; a lookup turns the index into a
// record afterwards.
clib_bihash_16_8_t &client_table = *new clib_bihash_16_8_t;
clib_bihash_16_8_t &peer4_table = *new clib_bihash_16_8_t;
clib_pool<client_info> &client_pool = *new clib_pool<client_info>;
clib_pool<peer_info_ip4> &peer4_pool = *new clib_pool<peer_info_ip4>;

// All bits set until db_init chooses the real limits; db_get_counts reports these values as they
// are before that.
u64 client_max = ~0ull;
u64 peer4_max = ~0ull;
u64 client_count, peer4_count;
u64 client_count_peak, peer4_count_peak;
// All bits set means not chosen yet; db_client_timeout_get replaces that value with the default on
// first use.
uword db_client_timeout = ~0ull;
// Set at the end of db_init and never cleared, so deleting the tunnel does not lead to a second
// initialisation.
bool is_db_initialized;

// Read by every thread without a lock: replaced by a release store, read by
// acquire loads.
db_flood_list_t *peer4_vlan_vector[V2UZUR_N_VLANS];
// Per VLAN: pool index of every peer with clients on it, and how many. A peer
// appearing or disappearing marks its VLAN changed until the next rebuild.
std::map<u32, u32> *vlan_peer_clients = new std::map<u32, u32>[V2UZUR_N_VLANS];
// The bitset keeps changed_vlans free of duplicates: a VLAN is appended only when its bit was
// clear. The vector therefore never outgrows the V2UZUR_N_VLANS entries reserved in db_init.
std::bitset<V2UZUR_N_VLANS> &vlan_changed = *new std::bitset<V2UZUR_N_VLANS>;
std::vector<u16> &changed_vlans = *new std::vector<u16>;

// Per client pool slot: a time no later than the client's newest last_seen,
// as read by the last ageing walk that looked (0: never looked; infinity:
// the slot is free, so the walk passes it by without testing the pool).
std::vector<f64> &client_seen_floor = *new std::vector<f64>;
// The lowest floor of each block of seen_block slots (or lower).
constexpr u32 seen_block = 64;
std::vector<f64> &client_seen_block_floor = *new std::vector<f64>;
// Where the next walk's refreshed slice starts. It outlives a single walk, so successive walks
// move round the whole pool.
u32 idle_refresh_cursor;

// Each walk re-reads this share of the pool whatever its floors say, so a
// client's floor is never older than this many walks: fewer than the
// shortest timeout's seconds, so a client that is heard never looks stale.
constexpr u32 idle_refresh_walks = 32;
// Were the shortest timeout not above the number of walks in a full round, a client still being
// heard could keep an old floor long enough to look stale.
static_assert(idle_refresh_walks < V2UZUR_CLIENT_TIMEOUT_MIN);

// The counter records of all clients in one mapping, client_max rows of
// stats_stride records by pool index: creating and deleting a client
// allocates and frees nothing, and a walk over a stretch of the pool reads
// one stretch of memory. Pages are committed as rows are first used. A
// client created by a host with more threads than the rows have records
// (or when the mapping failed) gets its own array instead.
client_stats_t *stats_rows;
// Records per row, fixed in db_init from the thread count at that time.
u32 stats_stride;

// Returns zeroed counters for the client in this pool slot, at least one record even if the host
// reports no threads yet.
client_stats_t *stats_get(u32 index) {
  u32 n = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  if (stats_rows && n <= stats_stride) {
    client_stats_t *row = &stats_rows[(uword)index * stats_stride];
    // A row keeps its contents after its client is deleted, so it is cleared here; otherwise a new
    // client in the slot would inherit the old counts and last_seen.
    memset((void *)row, 0, sizeof(client_stats_t) * stats_stride);
    return row;
  }
  return new client_stats_t[n]();
}

// The address alone tells where the counters came from: a pointer inside the mapping belongs to a
// row and stays, while anything else came from new[] and is freed. Null is accepted, because
// deleting null does nothing.
void stats_put(client_stats_t *stats) {
  bool in_rows =
      stats_rows && stats >= stats_rows && stats < stats_rows + (uword)client_max * stats_stride;
  if (!in_rows) delete[] stats;
}

// The peers' counter records, as the clients': peer4_max rows of
// peer_stats_stride records by pool index.
peer_stats_t *peer_stats_rows;
u32 peer_stats_stride;

peer_stats_t *peer_stats_get(u32 index) {
  u32 n = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  if (peer_stats_rows && n <= peer_stats_stride) {
    peer_stats_t *row = &peer_stats_rows[(uword)index * peer_stats_stride];
    memset((void *)row, 0, sizeof(peer_stats_t) * peer_stats_stride);
    return row;
  }
  return new peer_stats_t[n]();
}

void peer_stats_put(peer_stats_t *stats) {
  bool in_rows = peer_stats_rows && stats >= peer_stats_rows &&
                 stats < peer_stats_rows + (uword)peer4_max * peer_stats_stride;
  if (!in_rows) delete[] stats;
}

// Flood tallies, peer_tally_stride entries per thread, one row per thread
// the host had at db_init (each row on its own cache lines).
db_peer_tally_t *peer_tally_rows;
u32 peer_tally_threads;
uword peer_tally_stride;

// Its thread may be adding to it meanwhile (relaxed atomic stores).
db_peer_tally_t peer_tally(u32 thread, const peer_info_ip4 *peer) {
  db_peer_tally_t &t = peer_tally_rows[thread * peer_tally_stride + peer->pool_idx];
  return {std::atomic_ref<u64>(t.packets).load(std::memory_order_relaxed),
          std::atomic_ref<u64>(t.bytes).load(std::memory_order_relaxed)};
}

// Threads whose counters and tallies a client has.
u32 tally_threads_of(const client_info *client) {
  if (!client->stats || !peer_tally_rows) return 0;
  return clib_min(clib_max(vlib_get_n_threads(), 1u), peer_tally_threads);
}

// Joining a peer: the client's share starts at the peer's tally now.
void tally_join(peer_info_ip4 *peer, client_info *client) {
  for (u32 t = 0, n = tally_threads_of(client); t < n; t++) {
    db_peer_tally_t tl = peer_tally(t, peer);
    client->stats[t].bcast_base_packets = tl.packets;
    client->stats[t].bcast_base_bytes = tl.bytes;
  }
}

// Leaving it: the share since joining becomes the client's own.
void tally_fold(peer_info_ip4 *peer, client_info *client) {
  for (u32 t = 0, n = tally_threads_of(client); t < n; t++) {
    db_peer_tally_t tl = peer_tally(t, peer);
    client_stats_t &st = client->stats[t];
    st.tx_packets += tl.packets - st.bcast_base_packets;
    st.tx_bytes += tl.bytes - st.bcast_base_bytes;
    st.bcast_base_packets = st.bcast_base_bytes = 0;
  }
}

// Records unlinked with the workers running, freed once every worker has
// passed a quiescent point after the ticket; the same for replaced lists.
struct retired_t {
  u64 ticket;
  std::vector<client_info *> clients;
  std::vector<peer_info_ip4 *> peers;
  std::vector<db_flood_list_t *> lists;
};
std::vector<retired_t> &retired_batches = *new std::vector<retired_t>;
// Unlinked since the last ticket.
retired_t &retiring = *new retired_t;
// Retired records still holding their pool slots.
u64 n_retired_clients, n_retired_peers;

void flood_list_publish(u16 vlan, db_flood_list_t *list) {
  db_flood_list_t *old = peer4_vlan_vector[vlan];
  std::atomic_ref<db_flood_list_t *>(peer4_vlan_vector[vlan]).store(list,
                                                                    std::memory_order_release);
  if (old) retiring.lists.push_back(old);
}

// The whitelists in insertion order (for the listings and the reasons), and
// what the packet threads ask: network entries by (prefix length, network
// with its host bits cleared), with the prefix lengths in use as a mask and
// a per-/16 table in front, so that an address costs at most one lookup per
// length in use whatever the number of entries; interfaces as a bitmap by
// sw_if_index. All change only under the barrier.
std::vector<allowed_ipv4_peer_t *> &whitelisted_peer4_vector =
    *new std::vector<allowed_ipv4_peer_t *>;
std::vector<u32> &whitelisted_sw_if_index_vector = *new std::vector<u32>;

struct whitelist_net_t {
  u64 key;  // whitelist_net_key with the top bit set; 0: an empty slot
  allowed_ipv4_peer_t *entry;
  u64 seq;  // insertion order: the first match is the reason
};
// Open addressing with linear probes, at most half full: a lookup reads one
// slot, mostly, and the lookups of one address are independent, so their
// misses overlap.
constexpr u32 whitelist_n_slots = 2 * 131072;
static_assert(whitelist_n_slots >= 2 * V2UZUR_WHITELIST_MAX_ENTRIES);
whitelist_net_t *whitelist_slots = new whitelist_net_t[whitelist_n_slots]();
constexpr u64 whitelist_key_used = 1ull << 63;

always_inline u32 whitelist_slot_of(u64 key) {
  return (u32)((key * 0x9e3779b97f4a7c15ULL) >> 40) & (whitelist_n_slots - 1);
}
// The slot holding key, or the empty slot where it would go.
always_inline whitelist_net_t *whitelist_find(u64 key) {
  key |= whitelist_key_used;
  for (u32 i = whitelist_slot_of(key);; i = (i + 1) & (whitelist_n_slots - 1))
    if (whitelist_slots[i].key == key || whitelist_slots[i].key == 0) return &whitelist_slots[i];
}
// Empties a slot, moving later probes back so that none is cut off.
void whitelist_slot_erase(whitelist_net_t *slot) {
  u32 hole = (u32)(slot - whitelist_slots);
  for (u32 i = (hole + 1) & (whitelist_n_slots - 1); whitelist_slots[i].key;
       i = (i + 1) & (whitelist_n_slots - 1)) {
    u32 home = whitelist_slot_of(whitelist_slots[i].key);
    // Moves back unless its home lies after the hole, up to i (cyclically).
    if (((i - home) & (whitelist_n_slots - 1)) >= ((i - hole) & (whitelist_n_slots - 1))) {
      whitelist_slots[hole] = whitelist_slots[i];
      hole = i;
    }
  }
  whitelist_slots[hole] = whitelist_net_t{};
}
u32 whitelist_len_count[33];
u64 whitelist_len_mask;  // bit n: some entry has prefix length n
u64 whitelist_seq;
// Per /16 (the address's top 16 bits): how many entries of length 0..16
// cover it, and how many of length 17..32 lie inside it; and the same as
// two flag bits, in a table small enough to stay cached. An address whose
// /16 holds nothing (any spoofed source outside the whitelisted space) is
// refused after one load, however many entries there are.
constexpr u32 whitelist_n16 = 1u << 16;
u32 *whitelist16_cover = new u32[whitelist_n16]();
u32 *whitelist16_inside = new u32[whitelist_n16]();
enum : u8 { WHITELIST16_COVERED = 1, WHITELIST16_INSIDE = 2 };
u8 *whitelist16_flags = new u8[whitelist_n16]();
constexpr u64 whitelist_short_lengths = (1ull << 17) - 1;  // lengths 0..16
// Below a /16 that holds longer entries, per /24: how many entries of length
// 17..24 cover it, and (a bitmap, by index + 1) which of its addresses the
// entries of length 25..32 admit. So admission is at most three dependent
// loads, however many entries there are. Blocks and bitmaps are made when
// first needed and kept for reuse.
struct whitelist24_block_t {
  u8 covered[256];
  u32 admitted[256];
};
struct whitelist32_bitmap_t {
  u32 bits[8];
  u8 count[256];  // entries admitting each address (at most 8 lengths)
};
u32 *whitelist16_block = new u32[whitelist_n16]();  // index + 1 into the blocks
std::vector<whitelist24_block_t *> &whitelist24_blocks = *new std::vector<whitelist24_block_t *>;
std::vector<whitelist32_bitmap_t> &whitelist32_bitmaps = *new std::vector<whitelist32_bitmap_t>;
std::vector<u8> &whitelist_if_bitmap = *new std::vector<u8>;

// Read on every thread, written by a command under the barrier.
std::atomic<bool> logging_enabled{false};
std::atomic<u16> mss_to_peer{0};
std::atomic<u16> mss_from_peer{0};
std::atomic<u32> flood_limit{V2UZUR_FLOOD_LIMIT_DEFAULT};

constexpr uword two_mib = 2ull << 20;
constexpr uword four_mib = 4ull << 20;

void vlan_mark_changed(u16 vlan) {
  if (vlan_changed.test(vlan)) return;
  vlan_changed.set(vlan);
  changed_vlans.push_back(vlan);
}

// Only the step from 0 to 1 clients puts the peer on the VLAN's flood list, so a peer's second
// client there marks nothing. The client's vlan_tag must be set before it is attached, and must
// not change while it is, or the later subtraction would hit another VLAN.
void vlan_count_add(const peer_info_ip4 *peer, const client_info *client) {
  if (client->vlan_tag >= V2UZUR_N_VLANS) return;
  u32 &n = vlan_peer_clients[client->vlan_tag][(u32)peer->pool_idx];
  if (n++ == 0) vlan_mark_changed(client->vlan_tag);
}

// Mirrors vlan_count_add. The entry is erased at zero and not kept, because the presence of a key
// is what makes db_rebuild_changed_vlans list the peer.
void vlan_count_sub(const peer_info_ip4 *peer, const client_info *client) {
  if (client->vlan_tag >= V2UZUR_N_VLANS) return;
  std::map<u32, u32> &m = vlan_peer_clients[client->vlan_tag];
  auto it = m.find((u32)peer->pool_idx);
  if (it == m.end()) return;
  if (--it->second == 0) {
    m.erase(it);
    vlan_mark_changed(client->vlan_tag);
  }
}

// Swap-with-last removal of a client from its peer's vector; order is not
// kept. fold: the client stays, with its flood share made its own (workers
// stopped).
void peer_remove_client(peer_info_ip4 *peer, client_info *client, bool fold) {
  std::vector<client_info *> *v = peer->clients_vector;
  if (!v || v->empty()) return;
  size_t i = client->peer_vector_index;
  if (i >= v->size() || (*v)[i] != client) {
    ssize_t found = vec_search(*v, client);
    if (found < 0) return;
    i = (size_t)found;
  }
  vec_del1(*v, i);  // the last client takes the slot
  if (i < v->size()) (*v)[i]->peer_vector_index = (u32)i;
  client->peer_vector_index = ~0u;
  vlan_count_sub(peer, client);
  if (fold) tally_fold(peer, client);
}

void peer_append_client(peer_info_ip4 *peer, client_info *client) {
  if (!peer->clients_vector) peer->clients_vector = new std::vector<client_info *>;
  client->peer_vector_index = (u32)peer->clients_vector->size();
  peer->clients_vector->push_back(client);
  vlan_count_add(peer, client);
  tally_join(peer, client);
  // The table's value names the peer too (the key exists: the value is replaced).
  clib_bihash_kv_16_8_t kv;
  memset(&kv, 0, sizeof(kv));
  memcpy(&kv.key[0], client, sizeof(kv.key[0]));
  kv.value = db_client_value((u32)client->pool_idx, peer);
  clib_bihash_add_del_16_8(&client_table, &kv, 1 /* is_add */);
}

void whitelist_clear() {
  for (allowed_ipv4_peer_t *e : whitelisted_peer4_vector) delete e;
  whitelisted_peer4_vector.clear();
  whitelisted_sw_if_index_vector.clear();
  for (u32 i = 0; i < whitelist_n_slots; i++) whitelist_slots[i] = whitelist_net_t{};
  memset(whitelist_len_count, 0, sizeof(whitelist_len_count));
  whitelist_len_mask = 0;
  memset(whitelist16_cover, 0, whitelist_n16 * sizeof(u32));
  memset(whitelist16_inside, 0, whitelist_n16 * sizeof(u32));
  memset(whitelist16_flags, 0, whitelist_n16);
  memset(whitelist16_block, 0, whitelist_n16 * sizeof(u32));
  for (whitelist24_block_t *b : whitelist24_blocks) delete b;
  whitelist24_blocks.clear();
  whitelist32_bitmaps.clear();
  whitelist_if_bitmap.clear();
}

// Network order mask of a prefix length 0..32, in host order.
always_inline u32 whitelist_mask(u32 len) {
  return len ? ~0u << (32 - len) : 0;
}

always_inline u64 whitelist_net_key(u32 addr_host, u32 len) {
  return ((u64)len << 32) | (addr_host & whitelist_mask(len));
}

// Counts an entry of length 17..32 in or out of the block of its /16.
void whitelist24_count(u32 addr_host, u32 len, int delta) {
  u32 &bi = whitelist16_block[addr_host >> 16];
  if (!bi) {
    whitelist24_blocks.push_back(new whitelist24_block_t{});
    bi = (u32)whitelist24_blocks.size();
  }
  whitelist24_block_t &b = *whitelist24_blocks[bi - 1];
  u32 net = addr_host & whitelist_mask(len);
  if (len <= 24) {
    for (u32 i = (net >> 8) & 0xff, end = i + (1u << (24 - len)); i < end; i++)
      b.covered[i] = (u8)(b.covered[i] + delta);
    return;
  }
  u32 &mi = b.admitted[(net >> 8) & 0xff];
  if (!mi) {
    whitelist32_bitmaps.push_back(whitelist32_bitmap_t{});
    mi = (u32)whitelist32_bitmaps.size();
  }
  whitelist32_bitmap_t &m = whitelist32_bitmaps[mi - 1];
  for (u32 a = net & 0xff, end = a + (1u << (32 - len)); a < end; a++) {
    m.count[a] = (u8)(m.count[a] + delta);
    if (m.count[a])
      m.bits[a >> 5] |= 1u << (a & 31);
    else
      m.bits[a >> 5] &= ~(1u << (a & 31));
  }
}

// Counts an entry in (delta 1) or out (-1) of the /16 tables.
void whitelist16_count(u32 addr_host, u32 len, int delta) {
  u32 first = (addr_host & whitelist_mask(len)) >> 16;
  if (len > 16) {
    whitelist24_count(addr_host, len, delta);
    whitelist16_inside[first] += (u32)delta;
    whitelist16_flags[first] = (u8)((whitelist16_flags[first] & ~WHITELIST16_INSIDE) |
                                    (whitelist16_inside[first] ? WHITELIST16_INSIDE : 0));
    return;
  }
  for (u32 i = first, end = first + (1u << (16 - len)); i < end; i++) {
    whitelist16_cover[i] += (u32)delta;
    whitelist16_flags[i] = (u8)((whitelist16_flags[i] & ~WHITELIST16_COVERED) |
                                (whitelist16_cover[i] ? WHITELIST16_COVERED : 0));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

db_table_size_t db_table_size(u64 peak_entries) {
  db_table_size_t r;
  r.nbuckets = (u32)max_pow2(clib_max(peak_entries, (u64)1024));
  uword bytes = peak_entries * 48;
  uword memory_size = bytes + bytes * 50 / 100;
  if (memory_size % two_mib) memory_size = (memory_size / two_mib + 1) * two_mib;
  r.memory_size = clib_max(memory_size, four_mib);
  return r;
}

static void db_table_init(clib_bihash_16_8_t *table, const char *name, u64 peak_entries) {
  db_table_size_t size = db_table_size(peak_entries);
  clib_bihash_init_16_8(table, name, size.nbuckets, size.memory_size);
}

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
static void db_advise_huge(void *p, uword bytes) {
  const uword two_mib = 2u << 20;
  // The start is rounded up and the end down, so memory outside the range is not touched. A range
  // from 3 MiB to 7 MiB gives 4 MiB to 6 MiB, one huge page; a range with no whole page inside
  // gives end <= start and no call. The result is ignored because this is only a hint.
  uword start = ((uword)p + two_mib - 1) & ~(two_mib - 1);
  uword end = ((uword)p + bytes) & ~(two_mib - 1);
  if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
}

// A never-unmapped anonymous mapping of `bytes`, committed as it is first
// touched, on huge pages where it spans any: 2 MiB aligned when larger than
// one. Null when the mapping fails.
static void *db_map_huge(uword bytes) {
  const uword two_mib = 2u << 20;
  // mmap promises only ordinary page alignment, so 2 MiB more than needed are mapped and the start
  // is moved up to the next boundary. The move is always less than 2 MiB, so the requested bytes
  // still fit.
  uword extra = bytes >= two_mib ? two_mib : 0;
  // MAP_NORESERVE fits a mapping sized for the largest number of clients, much of which may never
  // be touched.
  void *m = mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  void *p = extra ? (void *)(((uword)m + two_mib - 1) & ~(two_mib - 1)) : m;
  db_advise_huge(p, bytes);
  return p;
}

void db_init(uword client_timeout, u32 max_peers, u32 max_clients) {
  if (is_db_initialized) return;

  db_client_timeout =
      (client_timeout >= V2UZUR_CLIENT_TIMEOUT_MIN && client_timeout <= V2UZUR_CLIENT_TIMEOUT_MAX)
          ? client_timeout
          : V2UZUR_CLIENT_TIMEOUT_DEFAULT;
  peer4_max = (max_peers >= V2UZUR_MAX_PEERS_MIN && max_peers <= V2UZUR_MAX_PEERS_MAX)
                  ? max_peers
                  : V2UZUR_MAX_PEERS_DEFAULT;
  client_max = (max_clients >= V2UZUR_MAX_CLIENTS_MIN && max_clients <= V2UZUR_MAX_CLIENTS_MAX)
                   ? max_clients
                   : V2UZUR_MAX_CLIENTS_DEFAULT;
  peer4_count = 0;
  client_count = 0;

  for (u32 v = 0; v < V2UZUR_N_VLANS; v++) flood_list_publish((u16)v, nullptr);
  for (u32 v = 0; v < V2UZUR_N_VLANS; v++) vlan_peer_clients[v].clear();
  vlan_changed.reset();
  changed_vlans.clear();
  changed_vlans.reserve(V2UZUR_N_VLANS);
  whitelist_clear();

  db_table_init(&client_table, "v2uzur_client_table", client_max);
  db_table_init(&peer4_table, "v2uzur_peer4_table", peer4_max);

  // Reserved at the maxima so that records never move.
  pool_alloc(client_pool, (u32)client_max);
  pool_alloc(peer4_pool, (u32)peer4_max);
  client_seen_floor.assign(client_max, HUGE_VAL);
  client_seen_block_floor.assign(client_max / seen_block + 1, HUGE_VAL);
  stats_stride = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  stats_rows = (client_stats_t *)db_map_huge((uword)client_max * stats_stride *
                                              sizeof(client_stats_t));
  peer_stats_stride = stats_stride;
  peer_stats_rows =
      (peer_stats_t *)db_map_huge((uword)peer4_max * peer_stats_stride * sizeof(peer_stats_t));
  // The packet path reads a client's record at random: with a large pool,
  // huge pages spare it a page walk per packet.
  db_advise_huge(client_pool.records(), (uword)client_max * sizeof(client_info));
  peer_tally_threads = stats_stride;
  peer_tally_stride = (peer4_max + 3) & ~(uword)3;  // rows on cache-line boundaries
  peer_tally_rows = (db_peer_tally_t *)db_map_huge((uword)peer_tally_threads * peer_tally_stride *
                                                   sizeof(db_peer_tally_t));
  if (!peer_tally_rows) peer_tally_threads = 0;

  is_db_initialized = true;

  // The kernel commits the memory just sized on a thread of its own: a
  // first burst of learning then finds it ready instead of faulting it in
  // with the workers stopped, and the command does not wait for it.
  std::thread(db_prefault).detach();
}

bool db_initialized(void) {
  return is_db_initialized;
}

// Also stores the default when called before db_init, so a value is there to report even without a
// tunnel.
uword db_client_timeout_get(void) {
  if (db_client_timeout == ~0ull) db_client_timeout = V2UZUR_CLIENT_TIMEOUT_DEFAULT;
  return db_client_timeout;
}

db_counts_t db_get_counts(void) {
  return db_counts_t{client_count, client_count_peak, client_max,
                     peer4_count,  peer4_count_peak,  peer4_max};
}

bool db_peer4_table_full(void) {
  return peer4_count >= peer4_max;
}

const clib_bihash_16_8_t *db_client_table(void) {
  return is_db_initialized ? &client_table : nullptr;
}

const clib_bihash_16_8_t *db_peer4_table(void) {
  return is_db_initialized ? &peer4_table : nullptr;
}

void v2uzur_gen_client_key(const u8 *client_mac, u16 vlan_tag, clib_bihash_kv_16_8_t *kv) {
  kv->key[0] = v2uzur_client_key0_of_mac(client_mac, vlan_tag);
  kv->key[1] = 0;
  kv->value = 0;
}

// Only the source address distinguishes peers; the other key bytes are zero, so one address can
// have one peer.
void v2uzur_gen_peer_key4(ip4_address_t src_ip4, clib_bihash_kv_16_8_t *kv) {
  memset(kv, 0, sizeof(*kv));
  memcpy(&kv->key[0], src_ip4.data, 4);
}

client_info *db_lookup_client(const clib_bihash_kv_16_8_t *kv) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_16_8(&client_table, kv, &found) < 0) return nullptr;
  return pool_elt_at_index(client_pool, (u32)found.value);
}

peer_info_ip4 *db_lookup_peer4(const clib_bihash_kv_16_8_t *kv) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_16_8(&peer4_table, kv, &found) < 0) return nullptr;
  return pool_elt_at_index(peer4_pool, (u32)found.value);
}

client_info *db_client_at_index(u64 index) {
  // The range is tested on the full 64-bit index before it is narrowed; otherwise 4294967296 would
  // be taken for slot 0. A free slot gives null too, so a caller can step through indexes and skip
  // the gaps.
  if (index >= client_pool.len() || client_pool.is_free_index((u32)index)) return nullptr;
  return client_pool.elt_at_index((u32)index);
}

peer_info_ip4 *db_peer4_at_index(u64 index) {
  if (index >= peer4_pool.len() || peer4_pool.is_free_index((u32)index)) return nullptr;
  return peer4_pool.elt_at_index((u32)index);
}

namespace {
std::atomic<u64> client_generation{0};
// Peers freed at once (db_delete_peer4): a flood list may still name one
// until the lists are rebuilt.
u64 peers_deleted;
}  // namespace

u64 db_client_generation(void) {
  return client_generation.load(std::memory_order_acquire);
}

namespace {

// A pool slot for a new client with its counters, or null when the table is
// full. Before db_init the pools are not reserved and the tables do not exist.
client_info *client_take_slot(peer_info_ip4 *peer) {
  if (!is_db_initialized || client_count >= client_max) return nullptr;
  // Slots of retired clients come back once no worker can hold them; the
  // pool must not grow past its reservation meanwhile.
  if (client_count + n_retired_clients >= client_max) db_reclaim_now();
  if (client_count + n_retired_clients >= client_max) return nullptr;

  client_info *client;
  pool_get(client_pool, client);
  u32 index = client_pool.index_of(client);
  client->peer4 = peer;
  client->pool_idx = index;
  client->peer_vector_index = ~0u;
  client->retired = false;
  client_seen_floor[index] = 0;
  client_seen_block_floor[index / seen_block] = 0;
  // At least the main thread's record, even before the host has started.
  client->stats = stats_get(index);
  return client;
}

// Writes the one table entry that names the finished record; when the table
// refuses it, the slot is given back and the record undone.
client_info *client_publish(clib_bihash_kv_16_8_t *kv, client_info *client) {
  peer_info_ip4 *peer = client->peer4;
  kv->value = db_client_value(client->pool_idx, peer);
  if (clib_bihash_add_del_16_8(&client_table, kv, 1 /* is_add */) < 0) {
    if (peer) peer_remove_client(peer, client, false);
    stats_put(client->stats);
    client->stats = nullptr;
    client->peer4 = nullptr;
    pool_put_index(client_pool, client->pool_idx);
    clib_warning("v2uzur: failed to add client to bihash");
    return nullptr;
  }
  client_count++;
  if (client_count > client_count_peak) client_count_peak = client_count;
  client_generation.fetch_add(1, std::memory_order_release);
  return client;
}

}  // namespace

client_info *db_create_client(clib_bihash_kv_16_8_t *kv) {
  client_info *client = client_take_slot(nullptr);
  return client ? client_publish(kv, client) : nullptr;
}

client_info *db_create_client_on_peer(clib_bihash_kv_16_8_t *kv, const u8 *mac, u16 vlan_tag,
                                      peer_info_ip4 *peer) {
  if (!peer || peer->retired) return nullptr;
  // Made whole before the table names it: a worker that finds the entry
  // finds the record, its counters and its peer as they stay.
  client_info *client = client_take_slot(peer);
  if (!client) return nullptr;
  memcpy(client->client_mac, mac, sizeof(client->client_mac));
  client->vlan_tag = vlan_tag;
  if (!peer->clients_vector) peer->clients_vector = new std::vector<client_info *>;
  client->peer_vector_index = (u32)peer->clients_vector->size();
  peer->clients_vector->push_back(client);
  vlan_count_add(peer, client);
  tally_join(peer, client);
  return client_publish(kv, client);
}

bool db_clients_addable_running(void) {
  return is_db_initialized && peer_tally_rows &&
         clib_max(vlib_get_n_threads(), 1u) <= peer_tally_threads;
}

u64 db_peers_deleted(void) {
  return peers_deleted;
}

void db_delete_client(client_info *client) {
  if (!client || client->retired) return;  // db_reclaim frees it
  if (client->peer4) peer_remove_client(client->peer4, client, false);

  stats_put(client->stats);
  client->stats = nullptr;

  clib_bihash_kv_16_8_t kv;
  memset(&kv, 0, sizeof(kv));
  memcpy(&kv.key[0], client, sizeof(kv.key[0]));
  clib_bihash_add_del_16_8(&client_table, &kv, 0 /* is_add */);

  pool_put_index(client_pool, (u32)client->pool_idx);
  client_seen_floor[client->pool_idx] = HUGE_VAL;
  client_count--;
}

void db_move_client_to_peer(client_info *existing_client, peer_info_ip4 *change_to_peer) {
  if (!existing_client || !change_to_peer || existing_client->peer4 == change_to_peer) return;
  if (existing_client->peer4)
    peer_remove_client(existing_client->peer4, existing_client, true);
  existing_client->peer4 = change_to_peer;
  peer_append_client(change_to_peer, existing_client);
}

peer_info_ip4 *db_create_peer4(clib_bihash_kv_16_8_t *kv, u32 gre_sw_if_index) {
  if (!is_db_initialized || peer4_count >= peer4_max) return nullptr;
  if (peer4_count + n_retired_peers >= peer4_max) db_reclaim_now();
  if (peer4_count + n_retired_peers >= peer4_max) return nullptr;

  peer_info_ip4 *peer;
  pool_get_zero(peer4_pool, peer);
  u32 index = peer4_pool.index_of(peer);
  kv->value = index;
  peer->kv = *kv;
  peer->gre_sw_if_index = gre_sw_if_index;
  peer->tx_sw_if_index = gre_sw_if_index;
  peer->pool_idx = index;
  peer->adj_index = ADJ_INDEX_INVALID;
  peer->encap.adj_index = ADJ_INDEX_INVALID;
  peer->fib_index = ip4_fib_table_get_index_for_sw_if_index(gre_sw_if_index);
  peer->stats = peer_stats_get(index);

  if (gre_sw_if_index != 0) {
    vnet_hw_interface_t *hw = vnet_get_sup_hw_interface_or_null(vnet_get_main(), gre_sw_if_index);
    if (hw && (hw->caps & VNET_HW_IF_CAP_TX_IP4_CKSUM))
      peer->adj_support_ip4_tx_cksum_offload = true;
  }

  if (clib_bihash_add_del_16_8(&peer4_table, kv, 1 /* is_add */) < 0) {
    pool_put_index(peer4_pool, index);
    peer_stats_put(peer->stats);
    peer->stats = nullptr;
    clib_warning("v2uzur: failed to add peer4 to bihash");
    return nullptr;
  }
  peer4_count++;
  if (peer4_count > peer4_count_peak) peer4_count_peak = peer4_count;
  return peer;
}

void db_delete_peer4(peer_info_ip4 *peer4) {
  if (!peer4 || peer4->retired) return;
  peers_deleted++;
  if (peer4->adj_index != ADJ_INDEX_INVALID) {
    adj_unlock(peer4->adj_index);
    peer4->adj_index = ADJ_INDEX_INVALID;
  }
  if (std::vector<client_info *> *clients = peer4->clients_vector) {
    // With peer4 cleared, deleting a client leaves the vector being walked alone.
    for (client_info *c : *clients) {
      c->peer4 = nullptr;
      vlan_count_sub(peer4, c);
      db_delete_client(c);
    }
    delete clients;
    peer4->clients_vector = nullptr;
  }
  clib_bihash_add_del_16_8(&peer4_table, &peer4->kv, 0 /* is_add */);
  peer_stats_put(peer4->stats);
  peer4->stats = nullptr;
  pool_put_index(peer4_pool, (u32)peer4->pool_idx);
  peer4_count--;
}

// ---------------------------------------------------------------------------
// Deletion with the workers running

void db_retire_client(client_info *client) {
  if (!client || client->retired) return;
  // Unlinked first: from here on no lookup finds it. A worker that found it
  // before may still count into its record; the record, its counters and
  // its peer pointer stay until db_reclaim.
  clib_bihash_kv_16_8_t kv;
  memset(&kv, 0, sizeof(kv));
  memcpy(&kv.key[0], client, sizeof(kv.key[0]));
  clib_bihash_add_del_16_8(&client_table, &kv, 0 /* is_add */);
  if (client->peer4) peer_remove_client(client->peer4, client, false);
  client->retired = true;
  client_seen_floor[client->pool_idx] = HUGE_VAL;
  client_count--;
  n_retired_clients++;
  retiring.clients.push_back(client);
}

void db_retire_peer4(peer_info_ip4 *peer4) {
  if (!peer4 || peer4->retired) return;
  clib_bihash_add_del_16_8(&peer4_table, &peer4->kv, 0 /* is_add */);
  if (std::vector<client_info *> *clients = peer4->clients_vector) {
    // Each retirement takes the client out of this vector: from the end.
    while (!clients->empty()) db_retire_client(clients->back());
  }
  peer4->retired = true;
  peer4_count--;
  n_retired_peers++;
  retiring.peers.push_back(peer4);
}

// Frees a batch from its end, looking at the clock every few records;
// true when it is empty.
static bool reclaim_batch(retired_t &r, std::chrono::steady_clock::time_point stop_at) {
  for (u32 n = 1; !r.clients.empty(); n++) {
    client_info *c = r.clients.back();
    r.clients.pop_back();
    stats_put(c->stats);
    c->stats = nullptr;
    c->peer4 = nullptr;
    c->retired = false;
    pool_put_index(client_pool, (u32)c->pool_idx);
    n_retired_clients--;
    if (n % 256 == 0 && std::chrono::steady_clock::now() >= stop_at) return false;
  }
  // Peers after their clients: a client's counters may still name its peer.
  while (!r.peers.empty()) {
    peer_info_ip4 *p = r.peers.back();
    r.peers.pop_back();
    if (p->adj_index != ADJ_INDEX_INVALID) {
      adj_unlock(p->adj_index);
      p->adj_index = ADJ_INDEX_INVALID;
    }
    delete p->clients_vector;
    p->clients_vector = nullptr;
    peer_stats_put(p->stats);
    p->stats = nullptr;
    p->retired = false;
    pool_put_index(peer4_pool, (u32)p->pool_idx);
    n_retired_peers--;
  }
  for (db_flood_list_t *l : r.lists) delete l;
  r.lists.clear();
  return true;
}

// Frees every retired record the workers are done with, however long it takes.
static void db_reclaim_now(void) {
  db_reclaim(HUGE_VAL);
}

u32 db_reclaim(f64 budget_seconds) {
  if (!retiring.clients.empty() || !retiring.peers.empty() || !retiring.lists.empty()) {
    retiring.ticket = vlib_quiescent_ticket();
    retired_batches.push_back(std::move(retiring));
    retiring = retired_t{};
  }
  auto stop_at = std::isinf(budget_seconds)
                     ? std::chrono::steady_clock::time_point::max()
                     : std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<f64>(budget_seconds));
  size_t done = 0;
  while (done < retired_batches.size() && vlib_quiescent_passed(retired_batches[done].ticket) &&
         std::chrono::steady_clock::now() < stop_at)
    if (reclaim_batch(retired_batches[done], stop_at)) done++;
  retired_batches.erase(retired_batches.begin(), retired_batches.begin() + (ssize_t)done);
  u32 left = 0;
  for (const retired_t &r : retired_batches)
    left += (u32)(r.clients.size() + r.peers.size() + r.lists.size());
  return left;
}

// ---------------------------------------------------------------------------
// Flood tallies

db_peer_tally_t *db_peer_tally_row(u32 thread_index) {
  if (PREDICT_FALSE(thread_index >= peer_tally_threads)) return nullptr;
  return &peer_tally_rows[thread_index * peer_tally_stride];
}

void db_client_tx(const client_info *client, u32 thread_index, u64 *packets, u64 *bytes) {
  *packets = *bytes = 0;
  if (!client->stats) return;
  const client_stats_t &st = client->stats[thread_index];
  *packets = st.tx_packets;
  *bytes = st.tx_bytes;
  if (client->peer4 && thread_index < tally_threads_of(client)) {
    db_peer_tally_t tl = peer_tally(thread_index, client->peer4);
    *packets += tl.packets - st.bcast_base_packets;
    *bytes += tl.bytes - st.bcast_base_bytes;
  }
}

// ---------------------------------------------------------------------------
// Committing the sized memory ahead of use

// MADV_POPULATE_WRITE over the whole pages of [p, p + bytes): commits them
// without changing a byte, so it may overlap memory in use.
static void db_populate(const void *p, uword bytes) {
#ifdef MADV_POPULATE_WRITE
  if (!p || !bytes) return;
  const uword page = 4096;
  uword start = (uword)p & ~(page - 1);
  uword end = ((uword)p + bytes + page - 1) & ~(page - 1);
  madvise((void *)start, end - start, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void db_prefault(void) {
  if (!is_db_initialized) return;
  clib_bihash_prefault_16_8(&client_table);
  clib_bihash_prefault_16_8(&peer4_table);
  db_populate(client_pool.records(), (uword)client_max * sizeof(client_info));
  db_populate(peer4_pool.records(), (uword)peer4_max * sizeof(peer_info_ip4));
  db_populate(stats_rows, (uword)client_max * stats_stride * sizeof(client_stats_t));
  db_populate(peer_tally_rows,
              (uword)peer_tally_threads * peer_tally_stride * sizeof(db_peer_tally_t));
}

// ---------------------------------------------------------------------------
// VLAN flood lists

void db_rebuild_peer_vlan_vector(void) {
  std::vector<db_flood_list_t *> lists(V2UZUR_N_VLANS);
  pool_foreach(peer, peer4_pool) {
    if (!peer->clients_vector || peer->retired) continue;
    for (client_info *c : *peer->clients_vector) {
      if (c->vlan_tag >= V2UZUR_N_VLANS) continue;
      db_flood_list_t *&list = lists[c->vlan_tag];
      if (!list) list = new db_flood_list_t;
      if (vec_search(list->peers, peer) < 0) {
        list->peers.push_back(peer);
        list->pool_index.push_back((u32)peer->pool_idx);
      }
    }
  }
  for (u32 v = 0; v < V2UZUR_N_VLANS; v++)
    if (lists[v] || peer4_vlan_vector[v]) flood_list_publish((u16)v, lists[v]);
  // Every list is fresh now.
  vlan_changed.reset();
  changed_vlans.clear();
}

void db_rebuild_changed_vlans(void) {
  for (u16 vlan : changed_vlans) {
    vlan_changed.reset(vlan);
    const std::map<u32, u32> &peers = vlan_peer_clients[vlan];
    db_flood_list_t *list = nullptr;
    if (!peers.empty()) {
      list = new db_flood_list_t;
      list->peers.reserve(peers.size());
      list->pool_index.reserve(peers.size());
      // The map is ordered by pool index: the order a full rebuild gives.
      for (const auto &[peer_index, n_clients] : peers) {
        list->peers.push_back(pool_elt_at_index(peer4_pool, peer_index));
        list->pool_index.push_back(peer_index);
      }
    }
    flood_list_publish(vlan, list);
  }
  changed_vlans.clear();
}

u32 db_n_changed_vlans(void) {
  return (u32)changed_vlans.size();
}

void db_attach_client_to_peer(client_info *client, peer_info_ip4 *peer) {
  if (!client || !peer) return;
  if (client->peer4) peer_remove_client(client->peer4, client, true);
  client->peer4 = peer;
  peer_append_client(peer, client);
}

bool db_client_slot_free(const client_info *client) {
  return pool_is_free_index(client_pool, client_pool.index_of(client)) || client->retired;
}

// Workers store last_seen with relaxed atomic stores while ageing reads it.
always_inline f64 seen_of(const client_stats_t &st) {
  return std::atomic_ref<f64>(const_cast<f64 &>(st.last_seen)).load(std::memory_order_relaxed);
}

f64 db_client_newest_seen(const client_info *client) {
  u32 n_threads = clib_max(vlib_get_n_threads(), 1u);
  f64 newest = 0;
  for (u32 ti = 0; client->stats && ti < n_threads; ti++)
    newest = clib_max(newest, seen_of(client->stats[ti]));
  return newest;
}

void db_idle_walk_start(db_idle_walk_t *w, f64 now, f64 timeout) {
  w->now = now;
  w->timeout = timeout;
  w->next = 0;
  // The length is fixed for the whole walk; clients placed in slots beyond it while the walk is
  // paused are left to the next one.
  w->len = pool_len(client_pool);
  if (w->len == 0) {
    w->slice_first = w->slice_end = 0;
    return;
  }
  // The refreshed slice [first, first + slice) may wrap past the pool's end.
  u32 slice = clib_min(w->len, w->len / idle_refresh_walks + 1);
  // The cursor is checked against the present length before use. With 8192 slots and a cursor of
  // 8100, the slice ends at 8357 and the next one starts at 165.
  w->slice_first = idle_refresh_cursor < w->len ? idle_refresh_cursor : 0;
  w->slice_end = w->slice_first + slice;
  idle_refresh_cursor = w->slice_end % w->len;
}

bool db_idle_walk_step(db_idle_walk_t *w, std::chrono::steady_clock::time_point stop_at,
                       std::vector<db_idle_client_t> *idle) {
  const u32 len = w->len;
  const f64 now = w->now, timeout = w->timeout;
  const u32 first = w->slice_first, end = w->slice_end;
  const bool wraps = end > len;
  const u32 wrapped_end = wraps ? end - len : 0;
  u32 n_threads = clib_max(vlib_get_n_threads(), 1u);
  f64 *floor = client_seen_floor.data();
  f64 *block_floor = client_seen_block_floor.data();
  client_info *records = client_pool.records();

  // Whose per-thread records this walk reads: the refreshed slice, and the
  // clients whose floor may be stale. Clients whose floor is recent are
  // alive (their newest last_seen is at least the floor); free slots hold
  // infinity and pass as well. A block whose lowest floor is recent is
  // passed by whole.
  auto in_slice = [&](u32 i) {
    return wraps ? (i < wrapped_end || i >= first) : (i >= first && i < end);
  };
  auto slice_meets = [&](u32 from, u32 to) {
    return wraps ? (from < wrapped_end || to > first) : (from < end && to > first);
  };
  auto judge = [&](u32 i) {
    client_info *c = &records[i];
    f64 newest = 0;
    for (u32 ti = 0; c->stats && ti < n_threads; ti++) newest = clib_max(newest, seen_of(c->stats[ti]));
    floor[i] = newest;
    if (now - newest > timeout) idle->push_back(db_idle_client_t{c, now - newest});
  };

  constexpr u32 ahead = 4, check_every = 256;
  u32 i = w->next, work = 0;  // i: always at a block's start
  while (i < len) {
    u32 b = i / seen_block, stop = clib_min(i + seen_block, len);
    if (!slice_meets(i, stop) && !(now - block_floor[b] > timeout)) {
      i = stop;
      work++;
    } else {
      u64 want = 0;
      for (u32 j = i; j < stop; j++)
        if ((in_slice(j) || now - floor[j] > timeout) && !pool_is_free_index(client_pool, j))
          want |= 1ull << (j - i);
      f64 lowest = HUGE_VAL;
      for (u32 j = i; j < stop; j++) {
        if (j + ahead < stop && (want >> (j + ahead - i) & 1))
          if (const client_stats_t *st = records[j + ahead].stats)
            for (u32 ti = 0; ti < n_threads; ti++) __builtin_prefetch(&st[ti].last_seen);
        if (want >> (j - i) & 1) judge(j);
        lowest = clib_min(lowest, floor[j]);
      }
      block_floor[b] = lowest;
      work += stop - i;
      i = stop;
    }
    if (work >= check_every) {
      work = 0;
      if (i < len && std::chrono::steady_clock::now() >= stop_at) break;
    }
  }
  w->next = i;
  return i >= len;
}

// Runs the whole walk in one go: the deadline is the latest time the clock can express, so no step
// stops early.
void db_find_idle_clients(f64 now, f64 timeout, std::vector<db_idle_client_t> *idle) {
  db_idle_walk_t w;
  db_idle_walk_start(&w, now, timeout);
  while (!db_idle_walk_step(&w, std::chrono::steady_clock::time_point::max(), idle)) {
  }
}

bool db_check_consistency(std::string *faults) {
  size_t faults_before = faults->size();
  // Retired records keep their slots until reclaimed.
  u32 retired_clients = 0, retired_peers = 0;
  pool_foreach(c, client_pool) retired_clients += c->retired;
  pool_foreach(p, peer4_pool) retired_peers += p->retired;
  auto fault = [&](const char *fmt, auto... args) {
    *faults = format(std::move(*faults), fmt, args...);
    *faults += "\n";
  };
  if (client_count + retired_clients != pool_elts(client_pool))
    fault("client_count %lu, live clients %u", (unsigned long)client_count,
          pool_elts(client_pool) - retired_clients);
  if (peer4_count + retired_peers != pool_elts(peer4_pool))
    fault("peer4_count %lu, live peers %u", (unsigned long)peer4_count,
          pool_elts(peer4_pool) - retired_peers);
  if (client_count > client_max || peer4_count > peer4_max) fault("count above its limit");
  if (is_db_initialized) {
    clib_bihash_16_8_stats_t st;
    clib_bihash_16_8_get_stats(&client_table, &st);
    if (st.n_entries != client_count)
      fault("client table holds %lu, count %lu", (unsigned long)st.n_entries,
            (unsigned long)client_count);
    clib_bihash_16_8_get_stats(&peer4_table, &st);
    if (st.n_entries != peer4_count)
      fault("peer table holds %lu, count %lu", (unsigned long)st.n_entries,
            (unsigned long)peer4_count);
  }

  pool_foreach(c, client_pool) {
    if (c->retired) continue;
    u32 i = client_pool.index_of(c);
    clib_bihash_kv_16_8_t kv;
    memset(&kv, 0, sizeof(kv));
    memcpy(&kv.key[0], c, sizeof(kv.key[0]));
    if (c->pool_idx != i) fault("client %u: pool_idx %lu", i, (unsigned long)c->pool_idx);
    if (!c->stats) fault("client %u: no counters", i);
    if (db_lookup_client(&kv) != c) fault("client %u: its key finds another record", i);
    clib_bihash_kv_16_8_t found;
    if (clib_bihash_search_16_8(&client_table, &kv, &found) == 0 &&
        found.value != db_client_value(i, c->peer4))
      fault("client %u: its table value names another peer", i);
    peer_info_ip4 *p = c->peer4;
    if (!p || p->retired || pool_is_free_index(peer4_pool, peer4_pool.index_of(p))) {
      fault("client %u: no live peer", i);
      continue;
    }
    size_t n =
        p->clients_vector ? std::count(p->clients_vector->begin(), p->clients_vector->end(), c) : 0;
    if (n != 1) fault("client %u: %lu times in its peer's vector", i, (unsigned long)n);
    else if (c->peer_vector_index >= p->clients_vector->size() ||
             (*p->clients_vector)[c->peer_vector_index] != c)
      fault("client %u: its slot in its peer's vector is wrong", i);
  }

  // Expected per-VLAN counts and lists, from the client vectors.
  std::vector<std::map<u32, u32>> counts(V2UZUR_N_VLANS);
  u64 n_attached = 0;
  pool_foreach(p, peer4_pool) {
    if (p->retired) continue;
    u32 i = peer4_pool.index_of(p);
    if (p->pool_idx != i || p->kv.value != i) fault("peer %u: pool_idx or kv.value wrong", i);
    if (db_lookup_peer4(&p->kv) != p) fault("peer %u: its key finds another record", i);
    if (!p->clients_vector) continue;
    for (client_info *c : *p->clients_vector) {
      n_attached++;
      if (pool_is_free_index(client_pool, client_pool.index_of(c)) || c->retired) {
        fault("peer %u: holds a freed client", i);
        continue;
      }
      if (c->peer4 != p) fault("peer %u: holds a client of another peer", i);
      if (c->vlan_tag < V2UZUR_N_VLANS) counts[c->vlan_tag][i]++;
    }
  }
  if (n_attached != client_count)
    fault("%lu clients in peer vectors, count %lu", (unsigned long)n_attached,
          (unsigned long)client_count);

  for (u32 v = 0; v < V2UZUR_N_VLANS; v++) {
    if (counts[v] != vlan_peer_clients[v]) fault("vlan %u: per-peer client counts differ", v);
    std::vector<peer_info_ip4 *> expect;
    for (const auto &[peer_index, n] : counts[v])
      expect.push_back(pool_elt_at_index(peer4_pool, peer_index));
    const db_flood_list_t *list = peer4_vlan_vector[v];
    if (expect.empty() ? list != nullptr : (!list || list->peers != expect))
      fault("vlan %u: flood list differs from its peers", v);
    if (list) {
      bool same = list->pool_index.size() == list->peers.size();
      for (size_t k = 0; same && k < list->peers.size(); k++)
        same = list->pool_index[k] == list->peers[k]->pool_idx;
      if (!same) fault("vlan %u: flood list's pool indices differ from its peers", v);
    }
  }
  return faults->size() == faults_before;
}

const db_flood_list_t *db_get_vlan_flood(u16 vlan_tag) {
  if (vlan_tag >= V2UZUR_N_VLANS) return nullptr;
  return std::atomic_ref<db_flood_list_t *>(peer4_vlan_vector[vlan_tag])
      .load(std::memory_order_acquire);
}

const std::vector<peer_info_ip4 *> *db_get_vlan_peers(u16 vlan_tag) {
  const db_flood_list_t *list = db_get_vlan_flood(vlan_tag);
  return list ? &list->peers : nullptr;
}

// ---------------------------------------------------------------------------
// Whitelist

db_whitelist_result_t db_whitelist_add_ip4(const ip4_address_t *ip, u32 prefix_length) {
  if (prefix_length > 32) return DB_WHITELIST_INVALID;
  u64 key = whitelist_net_key(v2uzur_be(ip->as_u32).host(), prefix_length);
  whitelist_net_t *slot = whitelist_find(key);
  if (slot->key) return DB_WHITELIST_PRESENT;
  if (whitelisted_peer4_vector.size() >= V2UZUR_WHITELIST_MAX_ENTRIES) return DB_WHITELIST_FULL;
  auto *e = new allowed_ipv4_peer_t{*ip, prefix_length};
  whitelisted_peer4_vector.push_back(e);
  *slot = whitelist_net_t{key | whitelist_key_used, e, whitelist_seq++};
  if (whitelist_len_count[prefix_length]++ == 0) whitelist_len_mask |= 1ull << prefix_length;
  whitelist16_count(v2uzur_be(ip->as_u32).host(), prefix_length, 1);
  return DB_WHITELIST_ADDED;
}

db_whitelist_result_t db_whitelist_del_ip4(const ip4_address_t *ip, u32 prefix_length) {
  if (prefix_length > 32) return DB_WHITELIST_INVALID;
  whitelist_net_t *slot =
      whitelist_find(whitelist_net_key(v2uzur_be(ip->as_u32).host(), prefix_length));
  if (!slot->key) return DB_WHITELIST_NOT_FOUND;
  allowed_ipv4_peer_t *e = slot->entry;
  whitelist16_count(v2uzur_be(e->network.as_u32).host(), prefix_length, -1);
  whitelist_slot_erase(slot);
  // From the newest end: an entry just added is the one most often taken back.
  whitelisted_peer4_vector.erase(
      std::find(whitelisted_peer4_vector.rbegin(), whitelisted_peer4_vector.rend(), e).base() - 1);
  delete e;
  if (--whitelist_len_count[prefix_length] == 0) whitelist_len_mask &= ~(1ull << prefix_length);
  return DB_WHITELIST_ADDED;
}

db_whitelist_result_t db_whitelist_add_sw_if_index(u32 sw_if_index) {
  if (sw_if_index == ~0u) return DB_WHITELIST_INVALID;
  if (sw_if_index < whitelist_if_bitmap.size() && whitelist_if_bitmap[sw_if_index])
    return DB_WHITELIST_PRESENT;
  if (whitelisted_sw_if_index_vector.size() >= V2UZUR_WHITELIST_MAX_ENTRIES)
    return DB_WHITELIST_FULL;
  if (sw_if_index >= whitelist_if_bitmap.size()) whitelist_if_bitmap.resize(sw_if_index + 1, 0);
  whitelist_if_bitmap[sw_if_index] = 1;
  whitelisted_sw_if_index_vector.push_back(sw_if_index);
  return DB_WHITELIST_ADDED;
}

db_whitelist_result_t db_whitelist_del_sw_if_index(u32 sw_if_index) {
  if (sw_if_index >= whitelist_if_bitmap.size() || !whitelist_if_bitmap[sw_if_index])
    return DB_WHITELIST_NOT_FOUND;
  whitelist_if_bitmap[sw_if_index] = 0;
  std::erase(whitelisted_sw_if_index_vector, sw_if_index);
  return DB_WHITELIST_ADDED;
}

// A deleted interface leaves the interface whitelist: an interface that later
// takes over its index must be bound by itself to admit peers.
static clib_error_t *db_whitelist_sw_interface_add_del(vnet_main_t *vnm, u32 sw_if_index,
                                                       u32 is_add) {
  if (!is_add) db_whitelist_del_sw_if_index(sw_if_index);
  return nullptr;
}
VNET_SW_INTERFACE_ADD_DEL_FUNCTION(db_whitelist_sw_interface_add_del);

const std::vector<allowed_ipv4_peer_t *> &db_whitelist_ip4_entries(void) {
  return whitelisted_peer4_vector;
}

const std::vector<u32> &db_whitelist_sw_if_index_entries(void) {
  return whitelisted_sw_if_index_vector;
}

u32 db_whitelist_revoke_peers(void) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  std::vector<peer_info_ip4 *> revoked;
  pool_foreach(p, peer4_pool) {
    if (p->retired) continue;
    if (!db_whitelist_allowed(&p->peer_ip, p->gre_sw_if_index)) revoked.push_back(p);
  }
  std::vector<ip4_address_t> addresses;
  addresses.reserve(revoked.size());
  for (peer_info_ip4 *p : revoked) {
    addresses.push_back(p->peer_ip);
    db_delete_peer4(p);
  }
  if (!revoked.empty()) db_rebuild_changed_vlans();
  vlib_worker_thread_barrier_release(vm);
  for (const ip4_address_t &a : addresses)
    v2uzur_log_notice("Peer4 %U is no longer whitelisted, deleting peer and its clients",
                      format_ip4_address, &a);
  return (u32)addresses.size();
}

ip4_match_result_t ip4_compare_with_network(const ip4_address_t *test_ip,
                                            const ip4_address_t *network_addr, u32 prefix_len) {
  if (prefix_len > 32) return IP4_MATCH_INVALID_INPUT;
  // A full-length prefix is handled apart so that a host entry reports an exact match and not a
  // subnet match.
  if (prefix_len == 32)
    return test_ip->as_u32 == network_addr->as_u32 ? IP4_MATCH_EXACT : IP4_MATCH_NO_MATCH;
  ip4_address_t mask;
  ip4_preflen_to_mask((u8)prefix_len, &mask);
  return ((network_addr->as_u32 ^ test_ip->as_u32) & mask.as_u32) == 0 ? IP4_MATCH_SUBNET
                                                                       : IP4_MATCH_NO_MATCH;
}

bool db_whitelist_allowed_ext(const ip4_address_t *peer4_ip, u32 rx_sw_if_index,
                              const allowed_ipv4_peer_t **peer4_whitelist_entry,
                              const u32 **sw_if_index_whitelist_entry) {
  if (peer4_whitelist_entry) *peer4_whitelist_entry = nullptr;
  if (sw_if_index_whitelist_entry) *sw_if_index_whitelist_entry = nullptr;

  u32 addr = v2uzur_be(peer4_ip->as_u32).host();
  u8 flags = whitelist16_flags[addr >> 16];
  if (!peer4_whitelist_entry) {
    // The packet path: whether, not which.
    if (flags & WHITELIST16_COVERED) return true;
    if (flags & WHITELIST16_INSIDE) {
      const whitelist24_block_t *b = whitelist24_blocks[whitelist16_block[addr >> 16] - 1];
      u32 i24 = (addr >> 8) & 0xff;
      if (b->covered[i24]) return true;
      if (u32 mi = b->admitted[i24]) {
        const whitelist32_bitmap_t &m = whitelist32_bitmaps[mi - 1];
        if (m.bits[(addr & 0xff) >> 5] & (1u << (addr & 31))) return true;
      }
    }
    return rx_sw_if_index < whitelist_if_bitmap.size() && whitelist_if_bitmap[rx_sw_if_index];
  }
  // The reason: the first entry added among those that match, one lookup
  // per length in use that the address's /16 may hold.
  u64 candidates = (flags & WHITELIST16_COVERED ? whitelist_short_lengths : 0) |
                   (flags & WHITELIST16_INSIDE ? ~whitelist_short_lengths : 0);
  const whitelist_net_t *first = nullptr;
  u64 lengths = whitelist_len_mask & candidates;
  // Every home slot is asked for before any is read.
  for (u64 l = lengths; l; l &= l - 1)
    __builtin_prefetch(&whitelist_slots[whitelist_slot_of(
        whitelist_net_key(addr, (u32)__builtin_ctzll(l)) | whitelist_key_used)]);
  for (; lengths; lengths &= lengths - 1) {
    const whitelist_net_t *slot =
        whitelist_find(whitelist_net_key(addr, (u32)__builtin_ctzll(lengths)));
    if (slot->key && (!first || slot->seq < first->seq)) first = slot;
  }
  if (first) {
    *peer4_whitelist_entry = first->entry;
    return true;
  }
  if (rx_sw_if_index < whitelist_if_bitmap.size() && whitelist_if_bitmap[rx_sw_if_index]) {
    if (sw_if_index_whitelist_entry)
      for (const u32 &sw_if_index : whitelisted_sw_if_index_vector)
        if (sw_if_index == rx_sw_if_index) *sw_if_index_whitelist_entry = &sw_if_index;
    return true;
  }
  return false;
}

bool db_whitelist_allowed(const ip4_address_t *peer4_ip, u32 rx_sw_if_index) {
  return db_whitelist_allowed_ext(peer4_ip, rx_sw_if_index, nullptr, nullptr);
}

// Repeats the lookup to explain it, and so follows the same precedence: a peer that matches both a
// network and an interface is explained by the network.
std::string db_whitelist_allow_reason(const ip4_address_t *peer4_ip, u32 rx_sw_if_index) {
  const allowed_ipv4_peer_t *network = nullptr;
  const u32 *sw_if_index = nullptr;
  if (!db_whitelist_allowed_ext(peer4_ip, rx_sw_if_index, &network, &sw_if_index))
    return format(std::string(), "Peer %U is not allowed", format_ip4_address, peer4_ip);
  if (network)
    return format(std::string(), "Matched network %U/%d", format_ip4_address, &network->network,
                  (int)network->prefix_length);
  return format(std::string(), "Matched Interface %U [%d]", format_vnet_sw_if_index_name,
                vnet_get_main(), rx_sw_if_index, (int)rx_sw_if_index);
}

// ---------------------------------------------------------------------------
// Settings

void db_set_logging(bool enable) {
  // Relaxed order is enough for this flag and the clamps below: each is a single value, and no
  // other data is handed over through it.
  logging_enabled.store(enable, std::memory_order_relaxed);
}

bool get_db_logging(void) {
  return logging_enabled.load(std::memory_order_relaxed);
}

void db_set_mss_to_peer(u16 mss) {
  mss_to_peer.store(mss, std::memory_order_relaxed);
}

void db_set_mss_from_peer(u16 mss) {
  mss_from_peer.store(mss, std::memory_order_relaxed);
}

u16 db_get_mss_to_peer(void) {
  return mss_to_peer.load(std::memory_order_relaxed);
}

u16 db_get_mss_from_peer(void) {
  return mss_from_peer.load(std::memory_order_relaxed);
}

void db_set_flood_limit(u32 limit) {
  flood_limit.store(clib_max(clib_min(limit, (u32)V2UZUR_FLOOD_LIMIT_MAX), (u32)V2UZUR_FLOOD_LIMIT_MIN),
                    std::memory_order_relaxed);
}

u32 db_get_flood_limit(void) {
  return flood_limit.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Snapshots and statistics

u32 db_export_clients(client_info_report_t **all_clients) {
  vlib_main_t *vm = vlib_get_main();
  *all_clients = nullptr;
  vlib_worker_thread_barrier_sync(vm);

  u32 slots = pool_len(client_pool);
  if (slots == 0) {
    vlib_worker_thread_barrier_release(vm);
    return 0;
  }
  // One record per slot, free ones included: always large enough.
  client_info_report_t *r = new (std::nothrow) client_info_report_t[slots]();
  if (!r) {
    vlib_worker_thread_barrier_release(vm);
    return 0;
  }

  u32 n_threads = vlib_get_n_threads();
  u32 n = 0;
  pool_foreach(c, client_pool) {
    if (c->retired) continue;  // gone, but for freeing
    client_info_report_t *rec = &r[n++];
    memcpy(rec->client_mac, c->client_mac, sizeof(rec->client_mac));
    rec->vlan_tag = c->vlan_tag;
    rec->last_seen = 0;
    for (u32 ti = 0; c->stats && ti < n_threads; ti++) {
      const client_stats_t &st = c->stats[ti];
      if (st.last_seen > rec->last_seen) rec->last_seen = st.last_seen;
      rec->rx_packets += st.rx_packets;
      rec->rx_bytes += st.rx_bytes;
      u64 tx_packets, tx_bytes;
      db_client_tx(c, ti, &tx_packets, &tx_bytes);
      rec->tx_packets += tx_packets;
      rec->tx_bytes += tx_bytes;
    }
    if (c->peer4) {
      rec->peer_remote_ip = c->peer4->peer_ip;
      rec->peer_local_ip = c->peer4->local_ip;
    }
  }

  if (n == 0) {
    delete[] r;
    r = nullptr;
  }
  *all_clients = r;
  vlib_worker_thread_barrier_release(vm);
  return n;
}

namespace {

void client_report_fill(client_info_report_t *rec, const client_info *c, u32 n_threads) {
  memset((void *)rec, 0, sizeof(*rec));
  memcpy(rec->client_mac, c->client_mac, sizeof(rec->client_mac));
  rec->vlan_tag = c->vlan_tag;
  for (u32 ti = 0; c->stats && ti < n_threads; ti++) {
    const client_stats_t &st = c->stats[ti];
    if (st.last_seen > rec->last_seen) rec->last_seen = st.last_seen;
    rec->rx_packets += st.rx_packets;
    rec->tx_packets += st.tx_packets;
    rec->rx_bytes += st.rx_bytes;
    rec->tx_bytes += st.tx_bytes;
  }
  if (c->peer4) {
    rec->peer_remote_ip = c->peer4->peer_ip;
    rec->peer_local_ip = c->peer4->local_ip;
  }
}

bool client_matches(const db_client_filter_t &f, const client_info *c) {
  if (c->retired) return false;  // gone, but for freeing
  if (f.by_vlan && c->vlan_tag != f.vlan) return false;
  if (f.by_mac && memcmp(c->client_mac, f.mac, sizeof(f.mac)) != 0) return false;
  if (f.by_peer && (!c->peer4 || c->peer4->peer_ip.as_u32 != f.peer.as_u32)) return false;
  return true;
}

}  // namespace

u32 db_export_clients_filtered(const db_client_filter_t *filter, client_info_report_t **rows,
                               u64 *n_matched) {
  vlib_main_t *vm = vlib_get_main();
  *rows = nullptr;
  *n_matched = 0;
  const db_client_filter_t &f = *filter;
  vlib_worker_thread_barrier_sync(vm);

  // The candidates, in pool order: one lookup for a MAC on a VLAN, the
  // peer's own clients for a peer, else the whole pool.
  std::vector<const client_info *> found;
  if (f.by_mac && f.by_vlan) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(f.mac, f.vlan, &kv);
    if (const client_info *c = db_lookup_client(&kv); c && client_matches(f, c)) found.push_back(c);
  } else if (f.by_peer) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(f.peer, &kv);
    const peer_info_ip4 *p = db_lookup_peer4(&kv);
    if (p && p->clients_vector)
      for (const client_info *c : *p->clients_vector)
        if (c && client_matches(f, c)) found.push_back(c);
    std::sort(found.begin(), found.end(),
              [](const client_info *a, const client_info *b) { return a->pool_idx < b->pool_idx; });
  }
  u32 n_threads = vlib_get_n_threads();
  client_info_report_t *r = nullptr;
  u32 n = 0;
  if ((f.by_mac && f.by_vlan) || f.by_peer) {
    *n_matched = found.size();
    u32 want = (u32)std::min<u64>(found.size(), f.max_rows);
    if (want) r = new (std::nothrow) client_info_report_t[want];
    for (; r && n < want; n++) client_report_fill(&r[n], found[n], n_threads);
  } else {
    // Rows are made only for the clients shown; the rest are only counted.
    u64 matched = 0;
    u32 want = (u32)std::min<u64>(client_count, f.max_rows);
    if (want) r = new (std::nothrow) client_info_report_t[want];
    pool_foreach(c, client_pool) {
      if (!client_matches(f, c)) continue;
      if (r && n < want) client_report_fill(&r[n++], c, n_threads);
      matched++;
    }
    *n_matched = matched;
  }
  if (n == 0) {
    delete[] r;
    r = nullptr;
  }
  *rows = r;
  vlib_worker_thread_barrier_release(vm);
  return n;
}

void db_export_clients_free(client_info_report_t **all_clients) {
  if (!all_clients || !*all_clients) return;
  delete[] * all_clients;
  *all_clients = nullptr;
}

peer_stats_t db_peer_stats_sum(const peer_info_ip4 *peer) {
  peer_stats_t sum{};
  if (!peer || !peer->stats) return sum;
  u32 n = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  if (peer_stats_rows && peer->stats >= peer_stats_rows &&
      peer->stats < peer_stats_rows + (uword)peer4_max * peer_stats_stride)
    n = clib_min(n, peer_stats_stride);
  for (u32 ti = 0; ti < n; ti++) {
    const peer_stats_t &st = peer->stats[ti];
    sum.rx_packets += st.rx_packets;
    sum.rx_bytes += st.rx_bytes;
    sum.tx_packets += st.tx_packets;
    sum.tx_bytes += st.tx_bytes;
    sum.tx_drops += st.tx_drops;
    if (st.last_seen > sum.last_seen) sum.last_seen = st.last_seen;
  }
  return sum;
}

u32 db_peer4_pool_len(void) {
  return pool_len(peer4_pool);
}

u32 db_client_pool_len(void) {
  return pool_len(client_pool);
}

u32 db_export_peers(peer_info_report_t **all_peers) {
  vlib_main_t *vm = vlib_get_main();
  *all_peers = nullptr;
  vlib_worker_thread_barrier_sync(vm);

  u32 slots = pool_len(peer4_pool);
  if (slots == 0) {
    vlib_worker_thread_barrier_release(vm);
    return 0;
  }
  peer_info_report_t *r = new (std::nothrow) peer_info_report_t[slots]();
  if (!r) {
    vlib_worker_thread_barrier_release(vm);
    return 0;
  }

  u32 n = 0;
  pool_foreach(p, peer4_pool) {
    if (p->retired) continue;
    peer_info_report_t *rec = &r[n++];
    rec->peer_ip = p->peer_ip;
    rec->local_ip = p->local_ip;
    rec->peer_sw_if_index = p->gre_sw_if_index;
    peer_stats_t st = db_peer_stats_sum(p);
    rec->rx_packets = st.rx_packets;
    rec->rx_bytes = st.rx_bytes;
    rec->tx_packets = st.tx_packets;
    rec->tx_bytes = st.tx_bytes;
    rec->tx_drops = st.tx_drops;
    rec->last_seen = st.last_seen;
    rec->peer_clients_report_vector = nullptr;
    if (!p->clients_vector) continue;
    for (const client_info *c : *p->clients_vector) {
      if (!c) continue;
      // A failed allocation leaves this client out of the snapshot.
      auto *pc = new (std::nothrow) peer_client_info_report_t;
      if (!pc) continue;
      memcpy(pc->client_mac, c->client_mac, sizeof(pc->client_mac));
      pc->vlan_tag = c->vlan_tag;
      if (!rec->peer_clients_report_vector)
        rec->peer_clients_report_vector = new std::vector<peer_client_info_report_t *>;
      rec->peer_clients_report_vector->push_back(pc);
    }
  }

  if (n == 0) {
    delete[] r;
    r = nullptr;
  }
  *all_peers = r;
  vlib_worker_thread_barrier_release(vm);
  return n;
}

// peer_cnt must be the count db_export_peers returned: the array does not know its length, and a
// smaller number would leave some nested vectors unfreed.
void db_export_peers_free(peer_info_report_t **all_peers, u32 peer_cnt) {
  if (!all_peers || !*all_peers) return;
  for (u32 i = 0; i < peer_cnt; i++) {
    peer_info_report_t *rec = &(*all_peers)[i];
    if (std::vector<peer_client_info_report_t *> *v = rec->peer_clients_report_vector) {
      for (peer_client_info_report_t *pc : *v) delete pc;
      delete v;
      rec->peer_clients_report_vector = nullptr;
    }
  }
  delete[] * all_peers;
  *all_peers = nullptr;
}

std::string db_stats_format(std::string s) {
  const gre_tunnel_t *tunnel = nullptr;
  // The single tunnel; it sits in the pool's first slot.
  gre_main.tunnels.foreach ([&](gre_tunnel_t *t) {
    if (!tunnel) tunnel = t;
  });
  if (!tunnel || !is_db_initialized) {
    s += "No v2uzur instance is configured\n";
    return s;
  }

  s = format(std::move(s), "  Logging: %s\n", get_db_logging() ? "Enabled" : "Disabled");
  s = format(std::move(s), "  Instance: v2uzur%u\n", tunnel->user_instance);
  s = format(std::move(s), "  Client Timeout: %ld secs\n", (long)db_client_timeout_get());
  s = format(std::move(s), "  Peers (Current/Peak/Max): %ld/%ld/%ld\n", (long)peer4_count,
             (long)peer4_count_peak, (long)peer4_max);
  s = format(std::move(s), "  Clients (Current/Peak/Max): %ld/%ld/%ld\n", (long)client_count,
             (long)client_count_peak, (long)client_max);
  // Refusals and drops, counted whether or not logging is on.
  s = format(std::move(s), "  Refused (Peer Limit/Client Limit/Peer Table Full): %lu/%lu/%lu\n",
             (unsigned long)v2uzur_evt_counter(V2UZUR_EVT_ERROR_MAX_PEERS),
             (unsigned long)v2uzur_evt_counter(V2UZUR_EVT_ERROR_MAX_CLIENTS),
             (unsigned long)vlib_node_get_counter(v2uzur4_input_node.index,
                                                  V2UZUR_DECAP_ERROR_PEER_TABLE_FULL));
  s = format(std::move(s), "  Learning Events Dropped (Queue Full): %lu\n",
             (unsigned long)v2uzur_evt_counter(V2UZUR_EVT_ERROR_QUEUE_FULL));
  s = format(std::move(s), "  Client Moves Damped: %lu\n",
             (unsigned long)v2uzur_evt_counter(V2UZUR_EVT_ERROR_MOVE_DAMPED));

  s += "  MSS clamp to Peer: ";
  u16 to = db_get_mss_to_peer();
  if (to)
    s = format(std::move(s), "%d\n", (int)to);
  else
    s += "Not Set\n";
  s += "  MSS clamp from Peer: ";
  u16 from = db_get_mss_from_peer();
  if (from)
    s = format(std::move(s), "%d\n", (int)from);
  else
    s += "Not Set\n";

  s += "  Whitelisted IPv4 Networks:\n";
  if (whitelisted_peer4_vector.empty()) s += "    No IPv4 networks whitelisted.\n";
  for (const allowed_ipv4_peer_t *e : whitelisted_peer4_vector)
    s = format(std::move(s), "    %U/%d\n", format_ip4_address, &e->network, (int)e->prefix_length);

  s += "  Whitelisted Interfaces:\n";
  if (whitelisted_sw_if_index_vector.empty()) s += "    No interfaces whitelisted.\n";
  for (u32 sw_if_index : whitelisted_sw_if_index_vector)
    s = format(std::move(s), "    %U (sw_if_index: %d)\n", format_vnet_sw_if_index_name,
               vnet_get_main(), sw_if_index, (int)sw_if_index);
  return s;
}

// ---------------------------------------------------------------------------
// Batched client lookups (the hash, prefetches and search are inline in the header).

db_client_lookup_t db_client_lookup_get(void) {
  if (!is_db_initialized) return {nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0};
  // The pools were reserved at their maxima by db_init: their records never
  // move. The rows hold every client's counters while the host has no more
  // threads than a row has records (clients made with more have their own).
  bool rows = stats_rows && clib_max(vlib_get_n_threads(), 1u) <= stats_stride;
  return {&client_table,         client_table.buckets, client_table.bucket_mask,
          client_pool.records(), peer4_pool.records(), rows ? stats_rows : nullptr,
          stats_stride};
}

// The hash must be the one computed for this key; passing it in saves computing it again when a
// batch has already done so.
client_info *db_lookup_client_with_hash(u64 hash, const clib_bihash_kv_16_8_t *kv) {
  clib_bihash_kv_16_8_t found;
  if (clib_bihash_search_with_hash_16_8(&client_table, hash, kv, &found) < 0) return nullptr;
  return pool_elt_at_index(client_pool, (u32)found.value);
}
