// v2uzur4-input: Ethernet over GRE from the peers. Strips the outer IPv4 and
// GRE headers (by their real lengths), admits unknown peers through the
// whitelist, raises learning events, counts the client's traffic, clamps
// the MSS of SYN segments and steers the inner frame to the broadcast node,
// back into the tunnel (east-west) or into ethernet-input on the tunnel
// interface. Only the first segment's bytes are read.
//
// A frame is handled in three passes over its packets: the first validates
// and strips the outer headers, hashes both client keys and prefetches
// their buckets; the second prefetches the entries a few packets ahead and
// looks the keys up with their hashes; the third makes the decisions.
#include "host/vlib/vlib.h"
#include "host/vlib/trace.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_rx.h"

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
  if (!t->authorized) return s + "\n    Unauthorized. No match to whitelist.";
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

// What the first pass learned about one packet.
struct decap_packet_t {
  bool valid;  // false: already dropped
  const ip4_header_t *outer;
  u8 *frame;  // inner Ethernet header (the buffer's current data)
  u32 inner_length;
  v2uzur_inner_t inner;
  clib_bihash_kv_16_8_t src_key, dst_key;
  u64 src_hash, dst_hash;
  client_info *client;      // of the source
  client_info *dst_client;  // of a unicast destination
};

// Per frame.
struct decap_frame_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  u16 thread_index;
  u16 mss_from_peer;
  u32 tunnel_sw_if_index;
  const clib_bihash_16_8_t *client_table;
  f64 now;
};

// The client key of v2uzur_gen_client_key (MAC in bytes 0-5 of word 0, the
// VLAN id in bytes 6-7), built in a register and stored whole so that the
// hash reads it back without waiting on byte-wise stores.
always_inline void decap_client_key(const u8 *mac, u16 vlan, clib_bihash_kv_16_8_t *kv) {
  u64 word = 0;
  memcpy(&word, mac, 6);
  u8 *w = (u8 *)&word;
  memcpy(w + 6, &vlan, sizeof(vlan));
  kv->key[0] = word;
  kv->key[1] = 0;
  kv->value = 0;
}

always_inline u16 decap_drop(vlib_node_runtime_t *node, vlib_buffer_t *b, u32 reason) {
  b->error = vlib_node_error(node, reason);
  return V2UZUR_DECAP_NEXT_DROP;
}

// Validates and strips the outer headers; returns the drop slot or ~0 to go on.
always_inline u16 decap_parse(const decap_frame_t &f, vlib_buffer_t *b, decap_packet_t *p) {
  p->valid = false;
  u32 len = b->current_length;
  const u8 *data = (const u8 *)vlib_buffer_get_current(b);
  if (PREDICT_FALSE(len < sizeof(ip4_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT);
  const ip4_header_t *ip = (const ip4_header_t *)data;
  u32 ip_bytes = ip4_header_bytes(ip);
  if (PREDICT_FALSE(ip4_header_version(ip) != 4 || ip_bytes < sizeof(ip4_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_BAD_OUTER_IP4);
  if (PREDICT_FALSE(ip4_is_fragment(ip)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_OUTER_FRAGMENT);
  if (PREDICT_FALSE(len < ip_bytes + sizeof(gre_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT);
  const gre_header_t *gre = (const gre_header_t *)(data + ip_bytes);
  u16 flags = clib_net_to_host_u16(gre->flags_and_version);
  if (PREDICT_FALSE(flags & GRE_VERSION_MASK))
    return decap_drop(f.node, b, GRE_ERROR_UNSUPPORTED_VERSION);
  if (PREDICT_FALSE(flags & GRE_FLAGS_UNSUPPORTED))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_GRE_FLAGS);
  if (PREDICT_FALSE(clib_net_to_host_u16(gre->protocol) != GRE_PROTOCOL_teb))
    return decap_drop(f.node, b, GRE_ERROR_UNKNOWN_PROTOCOL);
  u32 outer_bytes = ip_bytes + v2uzur_gre_header_bytes(flags);
  u32 need = outer_bytes + sizeof(ethernet_header_t);
  if (PREDICT_FALSE(len < need)) return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT);
  const ethernet_header_t *eth = (const ethernet_header_t *)(data + outer_bytes);
  if (eth->type == clib_host_to_net_u16(ETHERNET_TYPE_VLAN) &&
      PREDICT_FALSE(len < need + sizeof(ethernet_vlan_header_t)))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_SHORT);
  // Group bit or all zeros: no station sends from such an address.
  static const u8 zero_mac[6] = {};
  if (PREDICT_FALSE(mac_address_is_group(eth->src_address) ||
                    memcmp(eth->src_address, zero_mac, 6) == 0))
    return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_BAD_SOURCE_MAC);

  vlib_buffer_advance(b, (word)outer_bytes);
  p->valid = true;
  p->outer = ip;
  p->frame = (u8 *)vlib_buffer_get_current(b);
  p->inner_length = (u32)vlib_buffer_length_in_chain(f.vm, b);
  v2uzur_parse_inner(p->frame, b->current_length, &p->inner);
  decap_client_key(eth->src_address, p->inner.vlan_tag, &p->src_key);
  p->src_hash = db_client_key_hash(&p->src_key);
  db_prefetch_client_bucket(f.client_table, p->src_hash);
  if (!mac_address_is_group(eth->dst_address)) {
    decap_client_key(eth->dst_address, p->inner.vlan_tag, &p->dst_key);
    p->dst_hash = db_client_key_hash(&p->dst_key);
    db_prefetch_client_bucket(f.client_table, p->dst_hash);
  }
  return (u16)~0;
}

always_inline void decap_prefetch_entries(const decap_frame_t &f, const decap_packet_t *p) {
  if (!p->valid) return;
  db_prefetch_client(f.client_table, p->src_hash);
  if (!mac_address_is_group(p->frame)) db_prefetch_client(f.client_table, p->dst_hash);
}

// Both lookups with the hashes of the first pass; the source's record is
// prefetched for the last pass.
always_inline void decap_lookup(decap_packet_t *p) {
  if (!p->valid) return;
  p->client = db_lookup_client_with_hash(p->src_hash, &p->src_key);
  p->dst_client = mac_address_is_group(p->frame)
                      ? nullptr
                      : db_lookup_client_with_hash(p->dst_hash, &p->dst_key);
  if (p->client) CLIB_PREFETCH(p->client, sizeof(client_info), LOAD);
}

// The lines the last pass writes and reads behind the source's record.
always_inline void decap_prefetch_client(const decap_frame_t &f, const decap_packet_t *p) {
  if (!p->valid || !p->client) return;
  CLIB_PREFETCH(&p->client->stats[f.thread_index], sizeof(client_stats_t), STORE);
  if (p->client->peer4) CLIB_PREFETCH(&p->client->peer4->peer_ip, sizeof(ip4_address_t), LOAD);
}

always_inline void decap_trace(const decap_frame_t &f, vlib_buffer_t *b, const decap_packet_t *p,
                               bool authorized, u8 next_node_type,
                               const mss_clamp_report_t &report) {
  auto *t = (v2uzur_decap_trace_t *)vlib_add_trace(f.vm, f.node, b, sizeof(v2uzur_decap_trace_t));
  const ethernet_header_t *eth = (const ethernet_header_t *)p->frame;
  t->authorized = authorized;
  t->length = p->inner_length;
  t->src = p->outer->src_address;
  t->dst = p->outer->dst_address;
  memcpy(t->client_mac, eth->src_address, 6);
  memcpy(t->dest_mac, eth->dst_address, 6);
  t->sw_if_index_rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  t->vlan_tag = p->inner.vlan_tag;
  t->next_node_type = authorized ? next_node_type : 0;
  t->mss_clamp_report = report;
}

// The learning decision, counters, MSS clamp and destination of one packet.
always_inline u16 decap_one(const decap_frame_t &f, vlib_buffer_t *b, decap_packet_t *p) {
  const ethernet_header_t *eth = (const ethernet_header_t *)p->frame;
  const u8 *src_mac = eth->src_address;
  u16 vlan = p->inner.vlan_tag;
  u32 rx_sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_RX];
  mss_clamp_report_t report = {};

  client_info *client = p->client;
  // The peer the packet came from, when it is known.
  peer_info_ip4 *src_peer = nullptr;
  bool count_client = client != nullptr;
  if (client && client->peer4 && client->peer4->peer_ip.as_u32 == p->outer->src_address.as_u32) {
    src_peer = client->peer4;
  } else {
    clib_bihash_kv_16_8_t peer_key;
    v2uzur_gen_peer_key4(p->outer->src_address, &peer_key);
    src_peer = db_lookup_peer4(&peer_key);
    if (!src_peer) {
      if (!db_whitelist_allowed(&p->outer->src_address, rx_sw_if_index)) {
        if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) decap_trace(f, b, p, false, 0, report);
        return decap_drop(f.node, b, V2UZUR_DECAP_ERROR_NOT_ADMITTED);
      }
      if (!client)
        v2uzur_event_new_client_and_peer(&peer_key, &p->src_key, rx_sw_if_index,
                                         &p->outer->src_address, &p->outer->dst_address, src_mac,
                                         vlan, p->inner_length);
      else
        v2uzur_event_new_peer(&peer_key, &p->src_key, rx_sw_if_index, &p->outer->src_address,
                              &p->outer->dst_address);
    } else if (!client) {
      v2uzur_event_new_client(&peer_key, &p->src_key, src_mac, vlan, p->inner_length);
    } else if (client->peer4 != src_peer) {
      v2uzur_event_peer_change(&peer_key, &p->src_key);
    }
  }

  if (count_client) {
    client_stats_t *st = &client->stats[f.thread_index];
    st->rx_packets++;
    st->rx_bytes += p->inner_length;
    if (f.now > st->last_seen + 0.1) st->last_seen = f.now;
  }

  v2uzur_mss_clamp(&p->inner, f.mss_from_peer, &report);

  u16 next;
  u8 next_type;
  if (mac_address_is_group(eth->dst_address)) {
    v2uzur_buffer(b)->broadcast_origin = V2UZUR_BROADCAST_FROM_GRE;
    v2uzur_buffer(b)->broadcast_src_peer_index = src_peer ? (u32)src_peer->pool_idx : ~0u;
    next = V2UZUR_DECAP_NEXT_BROADCAST;
    next_type = TRACE_NEXT_NODE_TYPE_BROADCAST;
  } else if (client_info *dst = p->dst_client) {
    v2uzur_buffer(b)->eastwest_client_index = (u32)dst->pool_idx;
    b->flags |= V2UZUR_BUFFER_F_EASTWEST;
    next = V2UZUR_DECAP_NEXT_EASTWEST_XMIT_GRE;
    next_type = TRACE_NEXT_NODE_TYPE_EASTWEST;
  } else {
    vnet_buffer(b)->sw_if_index[VLIB_RX] = f.tunnel_sw_if_index;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    next = V2UZUR_DECAP_NEXT_ETHERNET_OUTPUT;
    next_type = TRACE_NEXT_NODE_TYPE_ETHERNET;
  }
  if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED))
    decap_trace(f, b, p, true, next_type, report);
  return next;
}

}  // namespace

static uword v2uzur_decap_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  decap_frame_t f;
  f.vm = vm;
  f.node = node;
  f.thread_index = vm->thread_index;
  f.mss_from_peer = db_get_mss_from_peer();
  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  vlib_get_buffers(vm, from, bufs, n);

  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_DECAP_NEXT_DROP, n);
    return n;
  }
  f.tunnel_sw_if_index = v2uzur_tunnel_rx_sw_if_index();
  if (PREDICT_FALSE(f.tunnel_sw_if_index == ~0u)) {
    for (u32 i = 0; i < n; i++) bufs[i]->error = vlib_node_error(node, GRE_ERROR_NO_SUCH_TUNNEL);
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_DECAP_NEXT_DROP, n);
    return n;
  }
  f.now = vlib_time_now(vm);
  f.client_table = db_client_table();

  u16 nexts[VLIB_FRAME_SIZE];
  decap_packet_t pkts[VLIB_FRAME_SIZE];

  // Pass 1: four at a time, then singles. The next four packets' data lines
  // are prefetched; their address is in the header, so headers go eight
  // ahead and have arrived by then (handed-off buffers come in cold).
  u32 i = 0;
  for (u32 j = 0; j < n && j < 8; j++) CLIB_PREFETCH(bufs[j], CLIB_CACHE_LINE_BYTES, LOAD);
  for (u32 j = 0; j < n && j < 4; j++)
    CLIB_PREFETCH(vlib_buffer_get_current(bufs[j]), CLIB_CACHE_LINE_BYTES, LOAD);
  for (; i + 4 <= n; i += 4) {
    for (u32 j = i + 8; j < i + 12 && j < n; j++)
      CLIB_PREFETCH(bufs[j], CLIB_CACHE_LINE_BYTES, LOAD);
    for (u32 j = i + 4; j < i + 8 && j < n; j++)
      CLIB_PREFETCH(vlib_buffer_get_current(bufs[j]), CLIB_CACHE_LINE_BYTES, LOAD);
    for (u32 j = i; j < i + 4; j++) nexts[j] = decap_parse(f, bufs[j], &pkts[j]);
  }
  for (; i < n; i++) nexts[i] = decap_parse(f, bufs[i], &pkts[i]);

  // Pass 2: lookups, with the table entries prefetched four packets ahead.
  const u32 ahead = 4;
  for (i = 0; i < n && i < ahead; i++) decap_prefetch_entries(f, &pkts[i]);
  for (i = 0; i < n; i++) {
    if (i + ahead < n) decap_prefetch_entries(f, &pkts[i + ahead]);
    decap_lookup(&pkts[i]);
  }

  // Pass 3: decisions, four at a time with the next four clients' counter
  // and peer lines prefetched, then singles.
  for (i = 0; i < n && i < ahead; i++) decap_prefetch_client(f, &pkts[i]);
  for (i = 0; i + 4 <= n; i += 4) {
    for (u32 j = i + ahead; j < i + ahead + 4 && j < n; j++) decap_prefetch_client(f, &pkts[j]);
    for (u32 j = i; j < i + 4; j++)
      if (pkts[j].valid) nexts[j] = decap_one(f, bufs[j], &pkts[j]);
  }
  for (; i < n; i++)
    if (pkts[i].valid) nexts[i] = decap_one(f, bufs[i], &pkts[i]);

  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  vlib_node_increment_counter(vm, node->node_index, GRE_ERROR_PKTS_DECAP, n);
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
