#include <atomic>
#include <cstring>

#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vlib/trace.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_log.h"
#include "plugins/v2uzur/v2uzur_rx.h"

gre_main_t gre_main;

static void gre_main_clear(gre_main_t *gm) {
  gm->tunnels.free_all();
  gm->protocol_infos.clear();
  gm->protocol_info_by_name.clear();
  gm->protocol_info_by_protocol.clear();
  gm->tunnel_by_key4.clear();
  gm->tunnel_by_key6.clear();
  gm->tunnel_index_by_sw_if_index.clear();
  gm->vlib_main = nullptr;
  gm->vnet_main = nullptr;
  gm->instance_used.clear();
  gm->msg_id_base = 0;
}

void add_protocol(gre_main_t *gm, gre_protocol_t protocol, const char *protocol_name) {
  uword index = gm->protocol_infos.size();
  gre_protocol_info_t pi = {};
  pi.name = protocol_name;
  pi.protocol = protocol;
  pi.tunnel_type = V2UZUR_TUNNEL_TYPE_TEB;
  pi.node_index = ~0u;
  pi.next_index = ~0u;
  gm->protocol_infos.push_back(pi);
  gm->protocol_info_by_protocol[protocol] = index;
  gm->protocol_info_by_name[protocol_name] = index;
}

gre_protocol_info_t *gre_get_protocol_info(gre_main_t *gm, gre_protocol_t protocol) {
  auto it = gm->protocol_info_by_protocol.find(protocol);
  if (it == gm->protocol_info_by_protocol.end()) return nullptr;
  return &gm->protocol_infos[it->second];
}

clib_error_t *gre_init(vlib_main_t *vm) {
  gre_main_t *gm = &gre_main;
  clib_error_t *error;

  gre_main_clear(gm);
  gm->vlib_main = vm;
  gm->vnet_main = vnet_get_main();

  v2uzur_log_init();

  if ((error = vlib_call_init_function(vm, ip_main_init))) return error;
  if ((error = vlib_call_init_function(vm, ip4_lookup_init))) return error;
  if ((error = vlib_call_init_function(vm, ip6_lookup_init))) return error;

  // The IPv4 header printer and the packet generator hand what follows an
  // IPv4 header of protocol 47 to the GRE functions.
  ip_protocol_info_t *pi = ip_get_protocol_info(&ip_main, V2UZUR_IP_PROTOCOL_GRE);
  pi->format_header = format_gre_header;
  pi->unformat_pg_edit = unformat_pg_gre_header;

#define _(n, f) add_protocol(gm, GRE_PROTOCOL_##f, #f);
  foreach_gre_protocol
#undef _

  return vlib_call_init_function(vm, gre_input_init);
}

VLIB_INIT_FUNCTION(gre_init);

// ---------------------------------------------------------------------------
// The tunnel interface's classes and formatters.

std::string format_v2uzur_tunnel_name(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  gre_main_t *gm = &gre_main;
  if (dev_instance >= gm->tunnels.len() || gm->tunnels.is_free_index(dev_instance)) {
    s += "<improperly-referenced>";
    return s;
  }
  return format(std::move(s), "v2uzur%u", gm->tunnels.elt_at_index(dev_instance)->user_instance);
}

std::string format_v2uzur_device(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  (void)va_arg(*args, int);  // verbose: one text for every level
  s = format(std::move(s), "V2UZUR tunnel: id %d\n", (int)dev_instance);
  s += "  line 2\n";
  s += "  line 3\n";
  return s;
}

int v2uzur_tunnel_desc(u32 sw_if_index, ip46_address_t *src, ip46_address_t *dst, u8 *is_l2) {
  gre_main_t *gm = &gre_main;
  if (sw_if_index >= gm->tunnel_index_by_sw_if_index.size()) return -1;
  u32 ti = gm->tunnel_index_by_sw_if_index[sw_if_index];
  if (ti == ~0u) return -1;
  const gre_tunnel_t *t = gm->tunnels.elt_at_index(ti);
  *src = t->tunnel_src;
  *dst = t->tunnel_dst.fp_addr;
  *is_l2 = t->type == V2UZUR_TUNNEL_TYPE_TEB;
  return 0;
}

VNET_DEVICE_CLASS(v2uzur_device_class) = {
    .name = "GRE tunnel device",
    .tx_function = nullptr,  // frames leave through the output node set at creation
    .format_device_name = format_v2uzur_tunnel_name,
    .format_device = format_v2uzur_device,
    .format_tx_trace = format_v2uzur_encap_trace,
    .admin_up_down_function = gre_interface_admin_up_down,
    .interface_add_del_function = nullptr,
    .ip_tun_desc = v2uzur_tunnel_desc,
};

VNET_HW_INTERFACE_CLASS(v2uzur_hw_interface_class) = {
    .name = "V2UZUR",
    .flags = VNET_HW_INTERFACE_CLASS_FLAG_P2P,
    .format_address = nullptr,
    .format_header = nullptr,
};

// ---------------------------------------------------------------------------
// v2uzur-encap: frames the host sends out of the tunnel interface, and
// east-west frames from the receive node, wrapped towards the peer behind
// which their destination client was learned.

namespace {

// Adjacency requests from one worker to the main thread: a single-producer,
// single-consumer ring. A full ring loses the request; the next packet
// towards the peer asks again.
constexpr u32 ADJ_REQUEST_RING_SIZE = 64;
static_assert((ADJ_REQUEST_RING_SIZE & (ADJ_REQUEST_RING_SIZE - 1)) == 0);

struct adj_request_t {
  u32 peer_index;
  ip4_address_t peer_ip;
  u32 sw_if_index;
};

struct alignas(CLIB_CACHE_LINE_BYTES) encap_thread_t {
  u16 ip4_id;                // next outer identification of this thread
  std::atomic<u32> head{0};  // written by the owning thread
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> tail{0};  // written by the main thread
  adj_request_t ring[ADJ_REQUEST_RING_SIZE];
};

encap_thread_t *encap_threads;
u32 n_encap_threads;

always_inline encap_thread_t *encap_thread(u32 thread_index) {
  return PREDICT_TRUE(thread_index < n_encap_threads) ? &encap_threads[thread_index] : nullptr;
}

void adj_request_push(u32 thread_index, const peer_info_ip4 *peer4) {
  encap_thread_t *t = encap_thread(thread_index);
  if (!t) return;
  u32 head = t->head.load(std::memory_order_relaxed);
  u32 tail = t->tail.load(std::memory_order_acquire);
  if (head - tail >= ADJ_REQUEST_RING_SIZE) return;
  // The same peer still waiting at the end of the ring is asked for once.
  if (head != tail) {
    const adj_request_t &last = t->ring[(head - 1) & (ADJ_REQUEST_RING_SIZE - 1)];
    if (last.peer_index == peer4->pool_idx) return;
  }
  adj_request_t &r = t->ring[head & (ADJ_REQUEST_RING_SIZE - 1)];
  r.peer_index = (u32)peer4->pool_idx;
  r.peer_ip = peer4->peer_ip;
  r.sw_if_index = peer4->gre_sw_if_index;
  t->head.store(head + 1, std::memory_order_release);
}

void encap_main_loop_hook(vlib_main_t *, void *) {
  v2uzur_encap_serve_adj_requests();
}


// The IPv4 MTU of the interface towards the peer (0: none set).
always_inline u16 peer_interface_mtu(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si) return 0;
  u32 mtu = si->mtu[VNET_MTU_IP4] ? si->mtu[VNET_MTU_IP4] : si->mtu[VNET_MTU_L3];
  return (u16)clib_min(mtu, 0xffffu);
}

}  // namespace

u32 v2uzur_encap_serve_adj_requests(void) {
  u32 n = 0;
  for (u32 ti = 1; ti < n_encap_threads; ti++) {
    encap_thread_t *t = &encap_threads[ti];
    u32 head = t->head.load(std::memory_order_acquire);
    u32 tail = t->tail.load(std::memory_order_relaxed);
    while (tail != head) {
      adj_request_t r = t->ring[tail & (ADJ_REQUEST_RING_SIZE - 1)];
      tail++;
      n++;
      // The peer may have gone, or its slot been reused, since the request.
      peer_info_ip4 *peer4 = db_initialized() ? db_peer4_at_index(r.peer_index) : nullptr;
      if (peer4 && peer4->peer_ip.as_u32 == r.peer_ip.as_u32 &&
          peer4->gre_sw_if_index == r.sw_if_index)
        v2uzur_encap_lookup_adj_index(peer4);
    }
    t->tail.store(tail, std::memory_order_release);
  }
  return n;
}

static clib_error_t *v2uzur_encap_init(vlib_main_t *) {
  u32 n = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  if (!encap_threads) {
    encap_threads = new encap_thread_t[n];
    n_encap_threads = n;
    // Each thread starts its identifications elsewhere in the 16-bit space.
    for (u32 i = 0; i < n; i++) encap_threads[i].ip4_id = (u16)(i * 0x1000u + 1);
    vlib_main_loop_add_hook(encap_main_loop_hook, nullptr);
  }
  return 0;
}

VLIB_INIT_FUNCTION(v2uzur_encap_init);

u8 v2uzur_encap_prepend_ipgre_header(vlib_main_t *vm, vlib_buffer_t *b, peer_info_ip4 *peer4,
                                     adj_index_t) {
  u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
  encap_thread_t *t = encap_thread(vm->thread_index);
  u16 id = t ? t->ip4_id++ : 0;
  u32 src = clib_net_to_host_u32(peer4->local_ip.as_u32);
  u32 dst = clib_net_to_host_u32(peer4->peer_ip.as_u32);

  u16 checksum = 0;
  if (peer4->adj_support_ip4_tx_cksum_offload) {
    vnet_buffer(b)->l3_hdr_offset = b->current_data;
    vnet_buffer_offload_flags_set(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
  } else {
    // The words that do not depend on the packet are constants and the
    // peer's two addresses; length and identification are added to them.
    u64 sum = 0x4500u + 0x402fu + (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) +
              (len & 0xffff) + id;
    checksum = (u16)~v2uzur_fold_be16(sum);
  }
  // The 24 bytes as three words built in registers: a header assembled in
  // memory and copied would stall on store forwarding.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  u64 w0 = 0x0045ull | (u64)__builtin_bswap16((u16)len) << 16 | (u64)__builtin_bswap16(id) << 32;
  u64 w1 = 0x2f40ull | (u64)__builtin_bswap16(checksum) << 16 | (u64)peer4->local_ip.as_u32 << 32;
  u64 w2 = (u64)peer4->peer_ip.as_u32 | (u64)__builtin_bswap16(GRE_PROTOCOL_teb) << 48;
  u8 *h = (u8 *)vlib_buffer_get_current(b);
  memcpy(h, &w0, 8);
  memcpy(h + 8, &w1, 8);
  memcpy(h + 16, &w2, 8);
  return 0;
}

adj_index_t v2uzur_encap_lookup_adj_index(peer_info_ip4 *peer4) {
  std::atomic_ref<adj_index_t> slot(peer4->adj_index);
  adj_index_t ai = slot.load(std::memory_order_acquire);
  if (PREDICT_TRUE(ai != ADJ_INDEX_INVALID)) {
    if (PREDICT_TRUE(adj_is_valid(ai))) return ai;
    clib_warning("v2uzur: stale adj_index %u for peer %U, re-resolving", ai, format_ip4_address,
                 &peer4->peer_ip);
    // Only this stale value is cleared: a fresh one published meanwhile stays.
    slot.compare_exchange_strong(ai, ADJ_INDEX_INVALID, std::memory_order_release,
                                 std::memory_order_relaxed);
  }

  ip46_address_t nh;
  ip46_address_set_ip4(&nh, &peer4->peer_ip);
  vnet_link_t link = fib_proto_to_link(FIB_PROTOCOL_IP4);
  adj_index_t expected = ADJ_INDEX_INVALID;

  if (vlib_get_thread_index() == 0) {
    ai = adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, link, &nh, peer4->gre_sw_if_index);
    if (ai == ADJ_INDEX_INVALID) return ADJ_INDEX_INVALID;
    // A worker that found the new adjacency first holds the peer's lock already.
    if (!slot.compare_exchange_strong(expected, ai, std::memory_order_release,
                                      std::memory_order_acquire)) {
      adj_unlock(ai);
      return expected;
    }
    return ai;
  }

  ai = adj_nbr_find(FIB_PROTOCOL_IP4, link, &nh, peer4->gre_sw_if_index);
  if (ai == ADJ_INDEX_INVALID) {
    adj_request_push(vlib_get_thread_index(), peer4);
    return ADJ_INDEX_INVALID;
  }
  if (slot.compare_exchange_strong(expected, ai, std::memory_order_release,
                                   std::memory_order_acquire))
    adj_lock(ai);
  return ai;
}

std::string format_v2uzur_encap_trace(std::string s, va_list *args) {
  (void)va_arg(*args, vlib_main_t *);
  (void)va_arg(*args, vlib_node_t *);
  const v2uzur_encap_trace_t *t = va_arg(*args, const v2uzur_encap_trace_t *);
  s = format(std::move(s), "V2uZUR encap: sw_if_index_rx: %d", (int)t->sw_if_index_rx);
  if (t->msg[0]) s = format(std::move(s), "\n    MSG: %s", t->msg);
  return format(std::move(s), "%U", format_v2uzur_mss_report, &t->mss_clamp_report);
}

namespace {

// What the frame loop finds out about a packet before deciding it.
struct encap_lookahead_t {
  v2uzur_inner_t in;
  clib_bihash_kv_16_8_t kv;  // destination client key
  u64 hash;
  client_info *client;    // found by key, null: none (or not looked up)
  bool lookup;            // unicast, long enough, not pointed at its client
  bool same_as_previous;  // the previous packet's key: its client serves
};

// State of one frame: the interface MTU of the last peer interface seen and
// the adjacencies resolved so far.
struct encap_frame_t {
  vnet_main_t *vnm;
  const clib_bihash_16_8_t *clients;
  u32 mtu_sw_if_index = ~0u;
  u16 mtu = 0;
  v2uzur_adj_cache_t adjacencies;

  u16 interface_mtu(u32 sw_if_index) {
    if (PREDICT_FALSE(sw_if_index != mtu_sw_if_index)) {
      mtu = peer_interface_mtu(vnm, sw_if_index);
      mtu_sw_if_index = sw_if_index;
    }
    return mtu;
  }
};

always_inline void encap_prefetch(vlib_buffer_t *b) {
  CLIB_PREFETCH(b, CLIB_CACHE_LINE_BYTES, STORE);
  u8 *data = (u8 *)vlib_buffer_get_current(b);
  CLIB_PREFETCH(data, CLIB_CACHE_LINE_BYTES, STORE);
  // The outer header goes in front of the data, usually on the line before.
  CLIB_PREFETCH(data - V2UZUR_IP4_OVERHEAD, CLIB_CACHE_LINE_BYTES, STORE);
}

always_inline void encap_parse(vlib_buffer_t *b, encap_lookahead_t *la) {
  u8 *frame = (u8 *)vlib_buffer_get_current(b);
  la->client = nullptr;
  la->lookup = false;
  if (PREDICT_FALSE(b->current_length < sizeof(ethernet_header_t))) return;
  v2uzur_parse_inner(frame, b->current_length, &la->in);
  if (PREDICT_FALSE(frame[0] & 1)) return;
  if (PREDICT_FALSE(b->flags & V2UZUR_BUFFER_F_EASTWEST)) return;
  la->lookup = true;
  // The key as the database builds it (MAC, then the VLAN id in host
  // order), made in registers so that hashing it does not wait on memory.
  u64 mac;
  memcpy(&mac, frame, sizeof(mac));
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  la->kv.key[0] = (mac & 0xffffffffffffull) | (u64)la->in.vlan_tag << 48;
  la->kv.key[1] = 0;
  la->kv.value = 0;
}

}  // namespace

// Decides one packet; la holds its parse and, for a unicast frame, the
// client found by key (see the frame loop).
static u16 v2uzur_encap_process_one(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_buffer_t *b0,
                                    u32 thread_index, u16 mss_to_peer, encap_lookahead_t *la,
                                    encap_frame_t *fr) {
  const bool traced = b0->flags & VLIB_BUFFER_IS_TRACED;
  std::string msg;
  mss_clamp_report_t report = {};
  u16 next = V2UZUR_ENCAP_NEXT_DROP;
  u8 *frame = (u8 *)vlib_buffer_get_current(b0);
  v2uzur_inner_t &in = la->in;
  client_info *client = la->client;
  client_stats_t *stats;
  peer_info_ip4 *peer4;
  adj_index_t ai;
  u32 len;

  if (PREDICT_FALSE(b0->current_length < sizeof(ethernet_header_t))) {
    if (traced) msg = format(std::move(msg), "Frame too short: %d bytes", (int)b0->current_length);
    goto done;
  }

  if (PREDICT_FALSE(frame[0] & 1)) {
    v2uzur_buffer(b0)->broadcast_origin = V2UZUR_BROADCAST_FROM_VNET;
    if (traced) msg = "Forwarding to v2uzur broadcast node";
    next = V2UZUR_ENCAP_NEXT_BROADCAST;
    goto done;
  }

  if (PREDICT_FALSE(b0->flags & V2UZUR_BUFFER_F_EASTWEST)) {
    b0->flags &= ~V2UZUR_BUFFER_F_EASTWEST;
    // The slot may have been reused since the receive node looked it up.
    client = db_client_at_index(v2uzur_buffer(b0)->eastwest_client_index);
    if (client && (memcmp(client->client_mac, frame, 6) != 0 || client->vlan_tag != in.vlan_tag))
      client = nullptr;
    if (!client) {
      v2uzur_gen_client_key(frame, in.vlan_tag, &la->kv);
      client = db_lookup_client(&la->kv);
    }
  }
  if (PREDICT_FALSE(!client)) {
    if (traced)
      msg = format(std::move(msg), "No client found for dmac %U, vlan_tag %d",
                   my_format_mac_address, frame, (int)in.vlan_tag);
    goto done;
  }
  peer4 = client->peer4;
  if (PREDICT_FALSE(!peer4)) {
    if (traced)
      msg = format(std::move(msg), "No peer found for client %U, vlan_tag %d",
                   my_format_mac_address, frame, (int)in.vlan_tag);
    goto done;
  }
  stats = &client->stats[thread_index];
  ai = fr->adjacencies.lookup(peer4, peer4->pool_idx);
  if (PREDICT_FALSE(ai == ADJ_INDEX_INVALID)) {
    if (traced)
      msg = format(std::move(msg), "adj_index invalid for peer %U", format_ip4_address,
                   &peer4->peer_ip);
    stats->tx_drops++;
    goto done;
  }

  v2uzur_mss_clamp(&in, mss_to_peer, &report);

  if (PREDICT_FALSE(b0->current_data < V2UZUR_IP4_OVERHEAD - VLIB_BUFFER_PRE_DATA_SIZE)) {
    if (traced)
      msg =
          format(std::move(msg), "Insufficient buffer headroom: need %d bytes, available %d bytes",
                 V2UZUR_IP4_OVERHEAD, (int)b0->current_data + VLIB_BUFFER_PRE_DATA_SIZE);
    stats->tx_drops++;
    goto done;
  }
  len = (u32)vlib_buffer_length_in_chain(vm, b0) + V2UZUR_IP4_OVERHEAD;
  if (PREDICT_FALSE(len > 0xffff)) {
    if (traced) msg = format(std::move(msg), "Packet too long for IPv4: %d bytes", (int)len);
    stats->tx_drops++;
    goto done;
  }

  // The device sees only the outer packet: the inner checksums left to it
  // are completed here, or the frame is not sent with them wrong.
  if (PREDICT_FALSE(b0->flags & VNET_BUFFER_F_OFFLOAD) &&
      !v2uzur_complete_inner_offloads(vm, b0, &in)) {
    if (traced) msg = format(std::move(msg), "Checksum offload pending that cannot be completed");
    stats->tx_drops++;
    goto done;
  }
  if (PREDICT_FALSE(b0->flags & VNET_BUFFER_F_GSO)) {
    vnet_buffer(b0)->l2_hdr_offset -= V2UZUR_IP4_OVERHEAD;
    vnet_buffer(b0)->l3_hdr_offset -= V2UZUR_IP4_OVERHEAD;
    vnet_buffer(b0)->l4_hdr_offset -= V2UZUR_IP4_OVERHEAD;
  }

  vlib_buffer_advance(b0, -(word)V2UZUR_IP4_OVERHEAD);
  v2uzur_encap_prepend_ipgre_header(vm, b0, peer4, ai);

  stats->tx_packets++;
  stats->tx_bytes += len;

  b0->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
  vnet_buffer(b0)->sw_if_index[VLIB_TX] = peer4->fib_index;
  vnet_buffer(b0)->ip.adj_index[VLIB_TX] = ai;
  // Replaces the east-west word: ip4-frag cuts to the peer's interface MTU
  // and hands the packet (or its fragments) to the rewrite with the adjacency.
  ip_frag_set_vnet_buffer(b0, fr->interface_mtu(peer4->gre_sw_if_index), IP_FRAG_NEXT_IP_REWRITE,
                          0);
  if (traced)
    msg = format(std::move(msg), "Forwarding to peer %U adj %d", format_ip4_address,
                 &peer4->peer_ip, (int)ai);
  next = V2UZUR_ENCAP_NEXT_IP4_FRAG;

done:
  if (PREDICT_FALSE(traced)) {
    v2uzur_encap_trace_t *t =
        (v2uzur_encap_trace_t *)vlib_add_trace(vm, node, b0, sizeof(v2uzur_encap_trace_t));
    t->sw_if_index_rx = vnet_buffer(b0)->sw_if_index[VLIB_RX];
    size_t n = clib_min(msg.size(), sizeof(t->msg) - 1);
    memcpy(t->msg, msg.data(), n);
    t->msg[n] = 0;
    t->mss_clamp_report = report;
  }
  return next;
}

// The frame is decided packet by packet, each stage of the client lookup
// running a few packets ahead of the decision: buffer lines are prefetched
// eight ahead, the key is hashed and its bucket prefetched six ahead, the
// bucket's data line four ahead, the search made two ahead (prefetching the
// client record), and the client's counter line one ahead.
static u32 v2uzur_encap_inline(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame,
                               gre_tunnel_type_t) {
  u32 thread_index = vm->thread_index;
  u16 mss_to_peer = db_get_mss_to_peer();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_ENCAP_NEXT_DROP, n);
    return n;
  }

  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  encap_lookahead_t la[VLIB_FRAME_SIZE];
  encap_frame_t fr;
  fr.vnm = vnet_get_main();
  fr.clients = db_client_table();
  vlib_get_buffers(vm, from, bufs, n);

  auto stage_key = [&](u32 j) {
    encap_parse(bufs[j], &la[j]);
    la[j].same_as_previous = false;
    if (!la[j].lookup) return;
    // Bursts towards one client are common: its lookup is made once.
    if (j > 0 && la[j - 1].lookup && la[j - 1].kv.key[0] == la[j].kv.key[0]) {
      la[j].same_as_previous = true;
      return;
    }
    la[j].hash = clib_bihash_hash_16_8(&la[j].kv);
    clib_bihash_prefetch_bucket_16_8(fr.clients, la[j].hash);
  };
  auto stage_data = [&](u32 j) {
    if (la[j].lookup && !la[j].same_as_previous)
      clib_bihash_prefetch_data_16_8(fr.clients, la[j].hash);
  };
  auto stage_search = [&](u32 j) {
    if (!la[j].lookup) return;
    if (la[j].same_as_previous) {
      la[j].client = la[j - 1].client;
      return;
    }
    clib_bihash_kv_16_8_t found;
    if (clib_bihash_search_with_hash_16_8(fr.clients, la[j].hash, &la[j].kv, &found) < 0) return;
    la[j].client = db_client_at_index(found.value);
    if (la[j].client) CLIB_PREFETCH(la[j].client, CLIB_CACHE_LINE_BYTES, LOAD);
  };
  auto stage_stats = [&](u32 j) {
    client_info *c = la[j].client;
    if (c && c->stats) CLIB_PREFETCH(&c->stats[thread_index], CLIB_CACHE_LINE_BYTES, STORE);
  };

  for (u32 j = 0; j < n && j < 8; j++) encap_prefetch(bufs[j]);
  for (u32 j = 0; j < n && j < 6; j++) stage_key(j);
  for (u32 j = 0; j < n && j < 4; j++) stage_data(j);
  for (u32 j = 0; j < n && j < 2; j++) stage_search(j);
  if (n) stage_stats(0);
  for (u32 i = 0; i < n; i++) {
    if (i + 8 < n) encap_prefetch(bufs[i + 8]);
    if (i + 6 < n) stage_key(i + 6);
    if (i + 4 < n) stage_data(i + 4);
    if (i + 2 < n) stage_search(i + 2);
    if (i + 1 < n) stage_stats(i + 1);
    nexts[i] = v2uzur_encap_process_one(vm, node, bufs[i], thread_index, mss_to_peer, &la[i], &fr);
  }

  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  vlib_node_increment_counter(vm, node->node_index, GRE_ERROR_PKTS_ENCAP, n);
  return n;
}

static uword v2uzur_encap_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return v2uzur_encap_inline(vm, node, frame, V2UZUR_TUNNEL_TYPE_TEB);
}

VLIB_REGISTER_NODE(v2uzur_encap_node) = {
    .function = v2uzur_encap_node_fn,
    .name = "v2uzur-encap",
    .vector_size = sizeof(u32),
    .format_trace = format_v2uzur_encap_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = GRE_N_ERROR,
    .error_strings = gre_error_strings,
    .next_nodes = {"error-drop", "ip4-frag", "v2uzur_broadcast-handler"},
};
