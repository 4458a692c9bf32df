// The plug-in's counters for programs: its totals, limits and settings
// ("v2uzur"), every peer ("peers") and every client ("clients"), the figures
// of `show v2uzur info`, `show v2uzur peers` and `show v2uzur clients`.
// Peers and clients are paged by pool index, so that a collection costs its
// page, not the table: the main thread collects them without the barrier,
// between its own changes to the tables.
#include <cstring>

#include "host/vlib/main.h"
#include "host/vlib/stats.h"
#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

std::string ip4_text(const ip4_address_t &a) {
  return format(std::string(), "%U", format_ip4_address, &a);
}

// Reads the bytes in place through the cast, so mac must point to six of them.
std::string mac_text(const u8 *mac) {
  return format(std::string(), "%U", format_mac_address_t, (const mac_address_t *)mac);
}

// 0 for never heard, else the wall-clock time of the reading.
f64 seen_timestamp(f64 last_seen) {
  // Zero bypasses the conversion, so that "never" stays the 0 promised by the column help instead
  // of becoming a date.
  return last_seen > 0 ? vlib_stats_unix_time(last_seen) : 0;
}

// Builds one table with a single unlabelled row and ignores the request, having nothing to page.
// Values are added by position, so a new column needs its vlib_stats_add at the same place in the
// sequence.
void collect_plugin(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t t;
  t.prefix = "v2uzur";
  t.columns = {
      {"tunnels", VLIB_STATS_GAUGE, "Tunnel interfaces configured."},
      {"clients", VLIB_STATS_GAUGE, "Clients learned now."},
      {"clients_peak", VLIB_STATS_GAUGE, "Most clients learned at once."},
      {"clients_max", VLIB_STATS_GAUGE, "The client table's limit."},
      {"peers", VLIB_STATS_GAUGE, "Peers admitted now."},
      {"peers_peak", VLIB_STATS_GAUGE, "Most peers admitted at once."},
      {"peers_max", VLIB_STATS_GAUGE, "The peer table's limit."},
      {"client_timeout_seconds", VLIB_STATS_GAUGE, "Idle time after which a client is forgotten."},
      {"mss_to_peer", VLIB_STATS_GAUGE, "TCP MSS clamp towards the peers (0: off)."},
      {"mss_from_peer", VLIB_STATS_GAUGE, "TCP MSS clamp from the peers (0: off)."},
      {"logging_enabled", VLIB_STATS_GAUGE, "1 when the plug-in's event log is on."},
      {"whitelist_networks", VLIB_STATS_GAUGE, "IPv4 networks peers are admitted from."},
      {"whitelist_interfaces", VLIB_STATS_GAUGE, "Interfaces peers are admitted on."},
  };
  u64 tunnels = 0;
  // The count comes from walking the tunnels, so its cost grows with their number.
  gre_main.tunnels.foreach ([&](gre_tunnel_t *) { tunnels++; });
  // Before the database is initialized the counts are all zero, and the row is still reported.
  db_counts_t n = db_initialized() ? db_get_counts() : db_counts_t{};
  vlib_stats_row_t &r = t.row({});
  vlib_stats_add(r, tunnels);
  vlib_stats_add(r, n.client_count);
  vlib_stats_add(r, n.client_count_peak);
  vlib_stats_add(r, db_initialized() ? n.client_max : 0);
  vlib_stats_add(r, n.peer4_count);
  vlib_stats_add(r, n.peer4_count_peak);
  vlib_stats_add(r, db_initialized() ? n.peer4_max : 0);
  // The timeout is asked for only once the database exists; the MSS, logging and whitelist getters
  // below are called in either case.
  vlib_stats_add(r, db_initialized() ? db_client_timeout_get() : 0);
  vlib_stats_add(r, db_get_mss_to_peer());
  vlib_stats_add(r, db_get_mss_from_peer());
  vlib_stats_add(r, get_db_logging() ? 1 : 0);
  vlib_stats_add(r, db_whitelist_ip4_entries().size());
  vlib_stats_add(r, db_whitelist_sw_if_index_entries().size());
  out->push_back(std::move(t));
}

// Returns one page of peers. req.start is a pool index, while req.count limits rows, not slots
// looked at. With start 0, count 2 and slot 1 retired, the rows come from slots 0 and 2 and
// next_start is 3. A peer created later in a slot already passed is seen only by the next walk
// from the start.
void collect_peers(const vlib_stats_request_t &req, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t t;
  t.prefix = "v2uzur_peer";
  t.label_names = {"peer", "local"};
  t.columns = {
      {"rx_packets", VLIB_STATS_COUNTER, "GRE packets received from the peer."},
      {"rx_bytes", VLIB_STATS_COUNTER, "Bytes of the frames received from the peer."},
      {"tx_packets", VLIB_STATS_COUNTER, "GRE packets sent to the peer (flooded copies included)."},
      {"tx_bytes", VLIB_STATS_COUNTER, "Bytes of the GRE packets sent to the peer."},
      {"drops", VLIB_STATS_COUNTER, "Packets for the peer that could not be sent."},
      {"clients", VLIB_STATS_GAUGE, "Clients learned behind the peer."},
      {"last_seen_timestamp_seconds", VLIB_STATS_GAUGE,
       "When the peer was last heard, in seconds since the epoch (0: never)."},
  };
  // Length 0 before initialization gives a table with its columns, no rows and no next_start.
  u32 len = db_initialized() ? db_peer4_pool_len() : 0;
  u64 i = req.start;
  for (; i < len && t.rows.size() < req.count; i++) {
    const peer_info_ip4 *p = db_peer4_at_index(i);
    // Free slots and retired peers are passed over without using up the page's row count.
    if (!p || p->retired) continue;
    peer_stats_t st = db_peer_stats_sum(p);
    // The labels follow the order of label_names, and the values below that of columns.
    vlib_stats_row_t &r = t.row({ip4_text(p->peer_ip), ip4_text(p->local_ip)});
    vlib_stats_add(r, st.rx_packets);
    vlib_stats_add(r, st.rx_bytes);
    vlib_stats_add(r, st.tx_packets);
    vlib_stats_add(r, st.tx_bytes);
    vlib_stats_add(r, st.tx_drops);
    // A peer without a client vector counts as having 0 clients.
    vlib_stats_add(r, p->clients_vector ? p->clients_vector->size() : 0);
    vlib_stats_add_real(r, seen_timestamp(st.last_seen));
  }
  while (i < len && !db_peer4_at_index(i)) i++;
  // Set only if an occupied slot remains after the free ones just skipped, so a free tail does not
  // cost the caller an empty page. A retired peer still occupies its slot, so the page that
  // follows can turn out empty.
  if (i < len) t.next_start = i;
  out->push_back(std::move(t));
}

// Pages like collect_peers, but adds up the per-thread statistics itself. The cost of a page
// therefore grows with its rows times the number of threads.
void collect_clients(const vlib_stats_request_t &req, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t t;
  t.prefix = "v2uzur_client";
  t.label_names = {"mac", "vlan", "peer"};
  t.columns = {
      {"rx_packets", VLIB_STATS_COUNTER, "Frames received from the client."},
      {"rx_bytes", VLIB_STATS_COUNTER, "Bytes received from the client."},
      {"tx_packets", VLIB_STATS_COUNTER, "Packets sent to the client."},
      {"tx_bytes", VLIB_STATS_COUNTER, "Bytes sent to the client."},
      {"tx_drops", VLIB_STATS_COUNTER, "Packets for the client that could not be sent."},
      {"last_seen_timestamp_seconds", VLIB_STATS_GAUGE,
       "When the client was last heard, in seconds since the epoch (0: never)."},
  };
  u32 n_threads = vlib_get_n_threads();
  u32 len = db_initialized() ? db_client_pool_len() : 0;
  u64 i = req.start;
  for (; i < len && t.rows.size() < req.count; i++) {
    const client_info *c = db_client_at_index(i);
    if (!c || c->retired) continue;  // a retired client is gone but for freeing
    // Starts from zeros, which are what a client without a stats array reports.
    client_stats_t sum{};
    // The test of c->stats is part of the loop condition, so a null array is never indexed.
    for (u32 ti = 0; c->stats && ti < n_threads; ti++) {
      const client_stats_t &st = c->stats[ti];
      sum.rx_packets += st.rx_packets;
      sum.rx_bytes += st.rx_bytes;
      // Its share of its peer's flood tally included, as the show commands read it.
      u64 tx_packets, tx_bytes;
      // Packets and bytes sent come from this call, whereas the drops below are read directly from
      // the thread's own entry.
      db_client_tx(c, ti, &tx_packets, &tx_bytes);
      sum.tx_packets += tx_packets;
      sum.tx_bytes += tx_bytes;
      sum.tx_drops += st.tx_drops;
      // The latest time wins; times are not added. Heard at 40.0 on one thread and 55.5 on
      // another, the client reports 55.5, and if no thread heard it the value stays 0.
      if (st.last_seen > sum.last_seen) sum.last_seen = st.last_seen;
    }
    // A client with no peer keeps its row, with an empty peer label.
    vlib_stats_row_t &r = t.row({mac_text(c->client_mac), std::to_string(c->vlan_tag),
                                 c->peer4 ? ip4_text(c->peer4->peer_ip) : std::string()});
    vlib_stats_add(r, sum.rx_packets);
    vlib_stats_add(r, sum.rx_bytes);
    vlib_stats_add(r, sum.tx_packets);
    vlib_stats_add(r, sum.tx_bytes);
    vlib_stats_add(r, sum.tx_drops);
    vlib_stats_add_real(r, seen_timestamp(sum.last_seen));
  }
  while (i < len && !db_client_at_index(i)) i++;
  // As for peers, the caller passes this index back as the next start, and its absence ends the
  // walk.
  if (i < len) t.next_start = i;
  out->push_back(std::move(t));
}

}  // namespace

// The first flag is true for the two collectors that honour start and count, and false here, where
// the request is ignored.
VLIB_STATS_SECTION(v2uzur, "v2uzur", "the plug-in's totals, limits and settings", collect_plugin,
                   false, true)
VLIB_STATS_SECTION(v2uzur_peers, "peers", "per-peer traffic, clients and last heard",
                   collect_peers, true, true)
VLIB_STATS_SECTION(v2uzur_clients, "clients", "per-client traffic and last heard",
                   collect_clients, true, false)
