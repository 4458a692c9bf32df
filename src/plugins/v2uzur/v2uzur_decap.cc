// v2uzur4-input: Ethernet over GRE from the peers. Strips the outer IPv4 and
// GRE headers (by their real lengths), admits unknown peers through the
// whitelist, raises learning events, counts the client's traffic, clamps
// the MSS of SYN segments and steers the inner frame to the broadcast node,
// back into the tunnel (east-west) or into ethernet-input on the tunnel
// interface. Only the first segment's bytes are read, but for a GRE
// checksum, which covers the whole chain.
//
// A frame is handled in passes over its packets: the first validates and
// strips the outer headers, hashes both client keys and prefetches their
// buckets; the next ones follow the lookups' dependent loads, one load per
// pass, prefetching the next; the last makes the decisions, the common case
// (a known client from its own peer) with a few compares and everything
// else out of line. A destination that repeats the previous packet's (the
// gateway, mostly) is looked up once.
#include <atomic>

#include "host/vlib/vlib.h"
#include "host/vlib/trace.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_decap_priv.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_gre.h"

static const char *const v2uzur_decap_error_strings[V2UZUR_DECAP_N_ERROR] = {
#define _(sym, str) str,
    foreach_gre_error foreach_v2uzur_decap_error
#undef _
};

std::string format_v2uzur_rx_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const v2uzur_decap_trace_t *t = va_arg(*args, const v2uzur_decap_trace_t *);
  s = format(std::move(s), "V2uZUR decap: len %d peer %U dst %U", (int)t->length,
             format_ip4_address, &t->src, format_ip4_address, &t->dst);
  s = format(std::move(s), "\n    client_mac %U", my_format_mac_address, t->client_mac);
  s = format(std::move(s), "\n    dest_mac %U", my_format_mac_address, t->dest_mac);
  s = format(std::move(s), "\n    sw_if_index_rx %d", (int)t->sw_if_index_rx);
  s = format(std::move(s), "\n    vnet_hw_interface_sw_if_index: %d",
             (int)vnet_hw_interface_sw_if_index);
  if (t->vlan_tag) s = format(std::move(s), "\n    vlan_tag %d", (int)t->vlan_tag);
  s = format(std::move(s), "%U", format_v2uzur_mss_report, &t->mss_clamp_report);
  if (!t->authorized) {
    s += t->peer_table_full ? "\n    Dropped. Peer table full." : "\n    Unauthorized. No match to whitelist.";
    return s;
  }
  switch (t->next_node_type) {
    case TRACE_NEXT_NODE_TYPE_ETHERNET:
      s += "\n    Forwarding to v2uzur0 vnet";
      break;
    case TRACE_NEXT_NODE_TYPE_BROADCAST:
      s += "\n    Forwarding to v2uzur broadcast handler";
      break;
    case TRACE_NEXT_NODE_TYPE_EASTWEST:
      s += "\n    East-West traffic, forwarding to gre-encap";
      break;
    default:
      break;
  }
  return s;
}

namespace {

// A packet's dst_at for a group destination (no lookup).
constexpr u16 DECAP_DST_GROUP = 0xffff;

// What the first pass leaves in a packet's next slot: a drop slot (below
// these), or one of these for a packet that goes on.
enum : u16 {
  DECAP_NEXT_SLOW = 0xfffe,  // decided by decap_slow
  DECAP_NEXT_FAST = 0xffff,  // may be the common case
};
static_assert((u32)V2UZUR_DECAP_N_NEXT < (u32)DECAP_NEXT_SLOW);

// Per frame: what the passes learn about the packets, by position, one array
// per field (the passes read few fields each, so the state stays small).
struct decap_frame_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  u16 thread_index;
  u16 mss_from_peer;
  bool parse_inner;  // a clamp is set
  u32 tunnel_sw_if_index;
  db_client_lookup_t db;
  f64 now;

  u16 next[VLIB_FRAME_SIZE];  // DECAP_NEXT_* while valid; otherwise the drop slot
  // A unicast destination: the packet whose lookup gives its client (its
  // own, or the previous one's when the key repeats); DECAP_DST_GROUP.
  u16 dst_at[VLIB_FRAME_SIZE];
  u32 src_ip[VLIB_FRAME_SIZE];  // the outer source address
  u32 length[VLIB_FRAME_SIZE];  // the inner frame's bytes, the whole chain
  const ip4_header_t *outer[VLIB_FRAME_SIZE];
  u64 src_key0[VLIB_FRAME_SIZE], dst_key0[VLIB_FRAME_SIZE];  // client key words 0
  const clib_bihash_bucket_16_8_t *src_bucket[VLIB_FRAME_SIZE], *dst_bucket[VLIB_FRAME_SIZE];
  // The table's values of the keys (DB_CLIENT_NONE: no such client): the
  // client's index and its peer's.
  u64 src_value[VLIB_FRAME_SIZE], dst_value[VLIB_FRAME_SIZE];
  // From the source's value: its peer and this thread's counter record of
  // it, when in the rows and the client has a peer (null otherwise, and for
  // an unknown source).
  peer_info_ip4 *peer[VLIB_FRAME_SIZE];
  client_stats_t *stats[VLIB_FRAME_SIZE];
};

always_inline u16 decap_drop(vlib_node_runtime_t *node, vlib_buffer_t *b, u32 reason) {
  b->error = vlib_node_error(node, reason);
  return V2UZUR_DECAP_NEXT_DROP;
}

// Whether the GRE checksum holds: the ones'-complement sum of the GRE header
// (its checksum word included) and everything after it, to the end of the
// chain, is all ones.
__attribute__((noinline)) bool decap_gre_checksum_ok(vlib_main_t *vm, vlib_buffer_t *b,
                                                     u32 gre_offset) {
  const u8 *data = (const u8 *)vlib_buffer_get_current(b) + gre_offset;
  u32 n = b->current_length - gre_offset;
  ip_csum_t sum = 0;
  bool odd = false;  // a segment that starts at an odd offset adds its words byte-swapped
  for (;;) {
    u16 s = ip_csum_fold(ip_incremental_checksum(0, data, n));
    sum = ip_csum_with_carry(sum, odd ? (u16)(s << 8 | s >> 8) : s);
    odd ^= n & 1;
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    b = vlib_get_buffer(vm, b->next_buffer);
    data = (const u8 *)vlib_buffer_get_current(b);
    n = b->current_length;
  }
  return ip_csum_fold(sum) == 0xffff;
}

// The outer headers' bytes (IPv4 with options, GRE with its optional
// words), or 0 after setting the drop reason.
__attribute__((noinline)) u32 decap_outer_bytes_slow(const decap_frame_t &f, vlib_buffer_t *b) {
  u32 len = b->current_length;
  const u8 *data = (const u8 *)vlib_buffer_get_current(b);
  if (PREDICT_FALSE(len < sizeof(ip4_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT), 0;
  const ip4_header_t *ip = (const ip4_header_t *)data;
  u32 ip_bytes = ip4_header_bytes(ip);
  if (PREDICT_FALSE(ip4_header_version(ip) != 4 || ip_bytes < sizeof(ip4_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_BAD_OUTER_IP4), 0;
  if (PREDICT_FALSE(ip4_is_fragment(ip)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_OUTER_FRAGMENT), 0;
  if (PREDICT_FALSE(len < ip_bytes + sizeof(gre_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT), 0;
  const gre_header_t *gre = (const gre_header_t *)(data + ip_bytes);
  u16 flags = clib_net_to_host_u16(gre->flags_and_version);
  if (PREDICT_FALSE(flags & GRE_VERSION_MASK))
    return decap_drop(f.node, b, GRE_ERROR_UNSUPPORTED_VERSION), 0;
  if (PREDICT_FALSE(flags & GRE_FLAGS_UNSUPPORTED))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_GRE_FLAGS), 0;
  if (PREDICT_FALSE(clib_net_to_host_u16(gre->protocol) != GRE_PROTOCOL_teb))
    return decap_drop(f.node, b, GRE_ERROR_UNKNOWN_PROTOCOL), 0;
  u32 outer_bytes = ip_bytes + v2uzur_gre_header_bytes(flags);
  if (PREDICT_FALSE(len < outer_bytes + sizeof(ethernet_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT), 0;
  if (PREDICT_FALSE((flags & GRE_FLAGS_CHECKSUM) && !decap_gre_checksum_ok(f.vm, b, ip_bytes)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_BAD_GRE_CHECKSUM), 0;
  return outer_bytes;
}

// The client keys are built from whole words below: bytes 0-5 are the low 48 bits.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Validates and strips the outer headers, then hashes the client keys and
// prefetches their buckets; returns the drop slot, or `go` (DECAP_NEXT_FAST
// or DECAP_NEXT_SLOW) to go on, DECAP_NEXT_SLOW for a traced buffer.
// last_dst: key word 0 of the previous unicast destination (~0: none), and
// last_at the packet that looks it up.
always_inline u16 decap_parse(decap_frame_t &f, u32 i, vlib_buffer_t *b, u64 *last_dst,
                              u32 *last_at, u16 go) {
  u32 len = b->current_length;
  u32 flags = b->flags;
  const u8 *data = (const u8 *)vlib_buffer_get_current(b);
  const ip4_header_t *ip = (const ip4_header_t *)data;
  // Mostly a 20-byte IPv4 header, no fragment, and GRE without options
  // carrying Ethernet; anything else takes the full checks.
  const u32 plain_outer = sizeof(ip4_header_t) + sizeof(gre_header_t);
  u32 outer_bytes = plain_outer;
  // The header's first word tested whole: version and length (byte 0) and
  // the more-fragments flag and offset (bytes 6-7, in network order).
  constexpr u16 frag_bits = IP4_HEADER_FLAG_MORE_FRAGMENTS | IP4_HEADER_FRAGMENT_OFFSET_MASK;
  constexpr u64 plain_mask = 0xffull | (u64)(frag_bits >> 8) << 48 | (u64)(frag_bits & 0xff) << 56;
  if (PREDICT_FALSE(len < plain_outer + sizeof(ethernet_header_t) ||
                    (v2uzur_load<u64>(data) & plain_mask) != 0x45 ||
                    v2uzur_load<u32>(data + sizeof(ip4_header_t)) !=
                        clib_host_to_net_u32(GRE_PROTOCOL_teb))) {
    outer_bytes = decap_outer_bytes_slow(f, b);
    if (!outer_bytes) return V2UZUR_DECAP_NEXT_DROP;
  }
  const u8 *eth = data + outer_bytes;
  // The client keys' word 0 (MAC in bytes 0-5, VLAN id in bytes 6-7, as
  // v2uzur_gen_client_key lays it out), loaded whole: the 14-byte header
  // holds both 8-byte reads.
  const u64 mac_mask = 0x0000ffffffffffffULL;
  u64 src_mac = v2uzur_load<u64>(eth + 6) & mac_mask;
  // Group bit or all zeros: no station sends from such an address.
  if (PREDICT_FALSE((src_mac & 1) || src_mac == 0))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_BAD_SOURCE_MAC);
  u64 vlan_word = 0;
  if (PREDICT_FALSE(((const ethernet_header_t *)eth)->type ==
                    clib_host_to_net_u16(ETHERNET_TYPE_VLAN))) {
    if (PREDICT_FALSE(len < outer_bytes + sizeof(ethernet_header_t) +
                                sizeof(ethernet_vlan_header_t)))
      return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT);
    vlan_word = (u64)ethernet_vlan_id(
                    (const ethernet_vlan_header_t *)(eth + sizeof(ethernet_header_t)))
                << 48;
  }
  u64 src_key0 = src_mac | vlan_word;
  u64 dst_word = v2uzur_load<u64>(eth);

  vlib_buffer_advance(b, (word)outer_bytes);
  f.outer[i] = ip;
  f.src_ip[i] = ip->src_address.as_u32;
  f.length[i] = PREDICT_TRUE(!(flags & VLIB_BUFFER_NEXT_PRESENT))
                    ? len - outer_bytes
                    : (u32)vlib_buffer_length_in_chain(f.vm, b);
  f.src_key0[i] = src_key0;
  const clib_bihash_bucket_16_8_t *bucket =
      db_client_bucket(f.db, db_client_key0_hash(src_key0));
  f.src_bucket[i] = bucket;
  __builtin_prefetch(bucket, 0, 3);
  if (dst_word & 1) {
    f.dst_at[i] = DECAP_DST_GROUP;
  } else {
    u64 dst_key0 = (dst_word & mac_mask) | vlan_word;
    if (dst_key0 != *last_dst) {
      *last_dst = dst_key0;
      *last_at = i;
      f.dst_key0[i] = dst_key0;
      const clib_bihash_bucket_16_8_t *db = db_client_bucket(f.db, db_client_key0_hash(dst_key0));
      f.dst_bucket[i] = db;
      __builtin_prefetch(db, 0, 3);
    }
    f.dst_at[i] = (u16)*last_at;
  }
  return (flags & VLIB_BUFFER_IS_TRACED) ? (u16)DECAP_NEXT_SLOW : go;
}

void decap_trace(const decap_frame_t &f, u32 i, vlib_buffer_t *b, bool authorized,
                 u8 next_node_type, const mss_clamp_report_t &report,
                 bool peer_table_full = false) {
  auto *t = (v2uzur_decap_trace_t *)vlib_add_trace(f.vm, f.node, b, sizeof(v2uzur_decap_trace_t));
  const ethernet_header_t *eth = (const ethernet_header_t *)vlib_buffer_get_current(b);
  t->authorized = authorized;
  t->length = (u32)vlib_buffer_length_in_chain(f.vm, b);
  t->src = f.outer[i]->src_address;
  t->dst = f.outer[i]->dst_address;
  memcpy(t->client_mac, eth->src_address, 6);
  memcpy(t->dest_mac, eth->dst_address, 6);
  t->sw_if_index_rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  t->vlan_tag = (u16)(f.src_key0[i] >> 48);
  t->next_node_type = authorized ? next_node_type : 0;
  t->mss_clamp_report = report;
  t->peer_table_full = peer_table_full;
}

// A source that is not a known client on the peer the packet came from:
// finds that peer, admits it through the whitelist when it is new and
// raises the learning event. Returns the peer (null when it is new) or
// sets *refused to the drop reason.
__attribute__((noinline)) peer_info_ip4 *decap_learn(const decap_frame_t &f, u32 i,
                                                     vlib_buffer_t *b, const client_info *client,
                                                     u32 *refused) {
  const ip4_header_t *outer = f.outer[i];
  const u8 *src_mac = ((const ethernet_header_t *)vlib_buffer_get_current(b))->src_address;
  u16 vlan = (u16)(f.src_key0[i] >> 48);
  u32 rx_sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
  clib_bihash_kv_16_8_t src_key = {{f.src_key0[i], 0}, 0};
  clib_bihash_kv_16_8_t peer_key;
  v2uzur_gen_peer_key4(outer->src_address, &peer_key);
  peer_info_ip4 *src_peer = db_lookup_peer4(&peer_key);
  *refused = 0;
  if (!src_peer) {
    if (!db_whitelist_allowed(&outer->src_address, rx_sw_if_index)) {
      *refused = V2UZUR_DECAP_ERROR_NOT_ADMITTED;
      return nullptr;
    }
    // No room for the peer: its frames would reach the LAN with no way back.
    if (db_peer4_table_full()) {
      *refused = V2UZUR_DECAP_ERROR_PEER_TABLE_FULL;
      return nullptr;
    }
    u32 inner_length = (u32)vlib_buffer_length_in_chain(f.vm, b);
    if (!client)
      v2uzur_event_new_client_and_peer(&peer_key, &src_key, rx_sw_if_index, &outer->src_address,
                                       &outer->dst_address, src_mac, vlan, inner_length);
    else
      v2uzur_event_new_peer(&peer_key, &src_key, rx_sw_if_index, &outer->src_address,
                            &outer->dst_address);
  } else if (!client) {
    v2uzur_event_new_client(&peer_key, &src_key, src_mac, vlan,
                            (u32)vlib_buffer_length_in_chain(f.vm, b));
  } else if (client->peer4 != src_peer) {
    v2uzur_event_peer_change(&peer_key, &src_key);
  }
  return src_peer;
}

// The source's lookup gave `value`: its peer and counters for the last pass,
// prefetched.
always_inline void decap_hit(decap_frame_t &f, u32 i, u64 value) {
  if (value == DB_CLIENT_NONE) {
    f.peer[i] = nullptr;
    f.stats[i] = nullptr;
    return;
  }
  db_client_hit_t hit = db_client_hit_from_value(f.db, value, f.thread_index);
  f.peer[i] = hit.peer;
  f.stats[i] = hit.peer ? hit.stats : nullptr;
}

// A known client's packet counted: its counter record of this thread, and
// its peer's.
always_inline void decap_count(const decap_frame_t &f, client_stats_t *st, peer_info_ip4 *src_peer,
                               u32 inner_length) {
  st->rx_packets++;
  st->rx_bytes += inner_length;
  // Ageing reads it while this thread runs: a relaxed atomic store.
  std::atomic_ref<f64> seen(st->last_seen);
  if (f.now > seen.load(std::memory_order_relaxed) + 0.1)
    seen.store(f.now, std::memory_order_relaxed);
  if (src_peer) db_peer_count_rx(src_peer, f.thread_index, inner_length, f.now);
}

// Where packet i goes, its decapsulated frame at the buffer's current data.
always_inline u16 decap_steer(const decap_frame_t &f, u32 i, vlib_buffer_t *b,
                              const peer_info_ip4 *src_peer, u8 *next_type) {
  u32 at = f.dst_at[i];
  if (at == DECAP_DST_GROUP) {
    v2uzur_buffer(b)->broadcast_origin = V2UZUR_BROADCAST_FROM_GRE;
    v2uzur_buffer(b)->broadcast_src_peer_index = src_peer ? (u32)src_peer->pool_idx : ~0u;
    *next_type = TRACE_NEXT_NODE_TYPE_BROADCAST;
    return V2UZUR_DECAP_NEXT_BROADCAST;
  }
  u64 dst = f.dst_value[at];
  if (dst != DB_CLIENT_NONE) {
    v2uzur_buffer(b)->eastwest_client_index = db_client_value_index(dst);
    b->flags |= V2UZUR_BUFFER_F_EASTWEST;
    *next_type = TRACE_NEXT_NODE_TYPE_EASTWEST;
    return V2UZUR_DECAP_NEXT_EASTWEST_XMIT_GRE;
  }
  vnet_buffer(b)->sw_if_index[VLIB_RX] = f.tunnel_sw_if_index;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
  *next_type = TRACE_NEXT_NODE_TYPE_ETHERNET;
  return V2UZUR_DECAP_NEXT_ETHERNET_OUTPUT;
}

// Every case but a known client from its own peer, untraced and without a
// clamp: the learning decision, counters, MSS clamp and destination of
// packet i.
__attribute__((noinline)) u16 decap_slow(const decap_frame_t &f, u32 i, vlib_buffer_t *b) {
  u64 value = f.src_value[i];
  client_info *client =
      value == DB_CLIENT_NONE ? nullptr : &f.db.records[db_client_value_index(value)];
  const ip4_header_t *outer = f.outer[i];
  bool traced = b->flags & VLIB_BUFFER_IS_TRACED;
  mss_clamp_report_t report = {};

  // The peer the packet came from, when it is known.
  peer_info_ip4 *src_peer = client ? db_client_value_peer(f.db, value) : nullptr;
  if (!client || !src_peer || src_peer->peer_ip.as_u32 != outer->src_address.as_u32) {
    u32 refused;
    src_peer = decap_learn(f, i, b, client, &refused);
    if (refused) {
      if (PREDICT_FALSE(traced))
        decap_trace(f, i, b, false, 0, report, refused == V2UZUR_DECAP_ERROR_PEER_TABLE_FULL);
      return decap_drop(f.node, b, refused);
    }
  }

  // The peer counts what its clients count; a packet that raises a new
  // client is counted for both when the event creates the client.
  if (client) decap_count(f, db_client_value_stats(f.db, value, f.thread_index), src_peer,
                          f.length[i]);

  // Without a clamp the inner headers matter only to the trace.
  if (f.parse_inner | traced) {
    v2uzur_inner_t inner;
    v2uzur_parse_inner((u8 *)vlib_buffer_get_current(b), b->current_length, &inner);
    v2uzur_mss_clamp(&inner, f.mss_from_peer, &report);
  }

  u8 next_type;
  u16 next = decap_steer(f, i, b, src_peer, &next_type);
  if (PREDICT_FALSE(traced)) decap_trace(f, i, b, true, next_type, report);
  return next;
}

}  // namespace

static uword v2uzur_decap_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];

  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_DECAP_NEXT_DROP, n);
    return n;
  }
  u32 tunnel_sw_if_index = v2uzur_tunnel_rx_sw_if_index();
  if (PREDICT_FALSE(tunnel_sw_if_index == ~0u)) {
    vlib_get_buffers(vm, from, bufs, n);
    for (u32 i = 0; i < n; i++) bufs[i]->error = vlib_node_error(node, GRE_ERROR_NO_SUCH_TUNNEL);
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_DECAP_NEXT_DROP, n);
    vlib_node_increment_counter(vm, node->node_index, GRE_ERROR_PKTS_DECAP, n);
    return n;
  }
  decap_frame_t f;
  f.vm = vm;
  f.node = node;
  f.thread_index = vm->thread_index;
  f.mss_from_peer = db_get_mss_from_peer();
  f.parse_inner = f.mss_from_peer != 0;
  f.tunnel_sw_if_index = tunnel_sw_if_index;
  f.db = db_client_lookup_get();
  f.now = vlib_time_now(vm);

  // Handed-off buffers arrive cold, their lines last written by another
  // core: every header of the frame is asked for at once (with ownership:
  // they are written here, and each store would otherwise wait for the
  // other core once more), then, from the headers, every packet's first
  // line, so that as many of these misses as the memory system takes are in
  // flight before the parse.
  for (u32 j = 0; j < n; j++) {
    bufs[j] = vlib_get_buffer(vm, from[j]);
    asm volatile("prefetchw %0" : : "m"(*(const u8 *)bufs[j]));
  }
  for (u32 j = 0; j < n; j++)
    CLIB_PREFETCH(vlib_buffer_get_current(bufs[j]), CLIB_CACHE_LINE_BYTES, LOAD);
  u64 last_dst = ~0ULL;  // no client key has all ones (its MAC would be a group)
  u32 last_at = 0;
  // With a clamp set, every packet takes the slow path (which clamps).
  const u16 go = f.parse_inner ? (u16)DECAP_NEXT_SLOW : (u16)DECAP_NEXT_FAST;
  for (u32 i = 0; i < n; i++) f.next[i] = decap_parse(f, i, bufs[i], &last_dst, &last_at, go);

  // Then the lookups, each pass over the whole vector so that as many misses
  // as the memory system takes are in flight at once (a large table lives in
  // memory, not in the caches): the buckets probed (their own two pairs),
  // prefetching from a found value the peer's line and the counter line; the
  // few keys a probe leaves open searched in full after their overflow
  // blocks were asked for; last the decisions.
  const db_client_lookup_t db = f.db;
  u16 further[2 * VLIB_FRAME_SIZE];  // packet << 1 | (1: its destination)
  u32 n_further = 0;
  for (u32 i = 0; i < n; i++) {
    if (f.next[i] < DECAP_NEXT_SLOW) continue;
    u64 v;
    if (PREDICT_TRUE(db_probe_client(f.src_bucket[i], f.src_key0[i], &v) != DB_PROBE_FURTHER)) {
      f.src_value[i] = v;
      decap_hit(f, i, v);
    } else {
      further[n_further++] = (u16)(i << 1);
      db_prefetch_client_overflow(db, f.src_bucket[i]);
    }
    if (f.dst_at[i] == i) {
      if (PREDICT_TRUE(db_probe_client(f.dst_bucket[i], f.dst_key0[i], &v) != DB_PROBE_FURTHER)) {
        f.dst_value[i] = v;
      } else {
        further[n_further++] = (u16)(i << 1 | 1);
        db_prefetch_client_overflow(db, f.dst_bucket[i]);
      }
    }
  }
  for (u32 k = 0; k < n_further; k++) {
    u32 i = further[k] >> 1;
    if (further[k] & 1) {
      f.dst_value[i] = db_search_client_value(db, f.dst_bucket[i], f.dst_key0[i]);
    } else {
      u64 v = db_search_client_value(db, f.src_bucket[i], f.src_key0[i]);
      f.src_value[i] = v;
      decap_hit(f, i, v);
    }
  }

  // The common case decided by a few compares: a known client, on the peer
  // the packet came from, untraced, no clamp. Everything else takes
  // decap_slow. What the tunnel interface received: every frame that leaves
  // decapsulated.
  u64 rx_packets = 0, rx_bytes = 0;
  for (u32 i = 0; i < n; i++) {
    u16 next = f.next[i];
    if (next < DECAP_NEXT_SLOW) continue;
    vlib_buffer_t *b = bufs[i];
    client_stats_t *st = f.stats[i];
    peer_info_ip4 *peer = f.peer[i];
    if (PREDICT_TRUE(next == DECAP_NEXT_FAST && st && peer->peer_ip.as_u32 == f.src_ip[i])) {
      decap_count(f, st, peer, f.length[i]);
      u8 next_type;
      next = decap_steer(f, i, b, peer, &next_type);
    } else {
      next = decap_slow(f, i, b);
      if (next == V2UZUR_DECAP_NEXT_DROP) {
        f.next[i] = next;
        continue;
      }
    }
    f.next[i] = next;
    rx_packets++;
    rx_bytes += f.length[i];
  }

  vlib_buffer_enqueue_to_next(vm, node, from, f.next, n);
  vlib_node_increment_counter(vm, node->node_index, GRE_ERROR_PKTS_DECAP, n);
  if (rx_packets)
    vnet_interface_counter_add_combined(vnet_get_main(), f.thread_index, VNET_INTERFACE_COUNTER_RX,
                                        tunnel_sw_if_index, rx_packets, rx_bytes);
  return n;
}

VLIB_REGISTER_NODE(v2uzur4_input_node) = {
    .function = v2uzur_decap_node_fn,
    .name = "v2uzur4-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_gre_header_with_length,
    .format_trace = format_v2uzur_rx_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = V2UZUR_DECAP_N_ERROR,
    .error_strings = v2uzur_decap_error_strings,
    .next_nodes = {"error-punt", "error-drop", "ethernet-input", "ip4-input",
                   "v2uzur_broadcast-handler", "v2uzur-encap"},
};
