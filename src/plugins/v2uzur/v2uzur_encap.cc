// The tunnel module's state (gre_main, the GRE protocol table and gre_init),
// the tunnel interface's device and hardware classes, and v2uzur-encap, the
// node that wraps frames towards the peer of their destination client.
#include <atomic>
#include <cstring>

#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vlib/trace.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_adj.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_encap_priv.h"
#include "plugins/v2uzur/v2uzur_gre.h"
#include "plugins/v2uzur/v2uzur_log.h"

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

  // gre_input_init requests this function too; the host's call-once keeps
  // the pair from running either twice, whichever is requested first.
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

// The IPv4 MTU of the interface towards the peer (0: none set).
always_inline u16 peer_interface_mtu(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si) return 0;
  u32 mtu = si->mtu[VNET_MTU_IP4] ? si->mtu[VNET_MTU_IP4] : si->mtu[VNET_MTU_L3];
  return (u16)clib_min(mtu, 0xffffu);
}

}  // namespace

u8 v2uzur_encap_prepend_ipgre_header(vlib_main_t *vm, vlib_buffer_t *b, peer_info_ip4 *peer4,
                                     adj_index_t) {
  u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
  u16 *ip4_id = v2uzur_encap_ip4_id_counter(vm->thread_index);
  u16 id = ip4_id ? (*ip4_id)++ : 0;
  v2uzur_outer_template_t tmpl;
  v2uzur_outer_template_init(&tmpl, peer4->local_ip, peer4->peer_ip,
                             peer4->adj_support_ip4_tx_cksum_offload);
  v2uzur_outer_header_write(b, &tmpl, len, id);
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

  if (vlib_get_thread_index() == 0) return v2uzur_peer_resolve(peer4);

  bool no_route;
  u32 tx_sw_if_index;
  ai = v2uzur_peer_forwarding_adj(peer4, false, &no_route, &tx_sw_if_index);
  if (ai == ADJ_INDEX_INVALID) {
    if (!no_route) v2uzur_adj_request_push(vlib_get_thread_index(), peer4);
    return ADJ_INDEX_INVALID;
  }
  adj_index_t expected = ADJ_INDEX_INVALID;
  if (slot.compare_exchange_strong(expected, ai, std::memory_order_release,
                                   std::memory_order_acquire)) {
    adj_lock(ai);
    std::atomic_ref<u32>(peer4->tx_sw_if_index).store(tx_sw_if_index, std::memory_order_relaxed);
  }
  return ai;
}

namespace {

// The view's words are read by packet threads while the main thread may
// write them: a sequence protocol on its adjacency index. The writer
// withdraws the index, stores the words with release (each ordered after
// the withdrawal) and publishes the index; the reader loads the index, the
// words with acquire (the second look at the index cannot pass them), and
// the index again.
template <typename T>
always_inline T acquire_load(const T &x) {
  return std::atomic_ref<T>(const_cast<T &>(x)).load(std::memory_order_acquire);
}
template <typename T>
always_inline void release_store(T &x, T v) {
  std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// The template's words the peer's addresses give (the checked half).
always_inline u64 outer_w1(const peer_info_ip4 *p) {
  return 0x2f40ull | (u64)p->local_ip.as_u32 << 32;
}
always_inline u64 outer_w2(const peer_info_ip4 *p) {
  return (u64)p->peer_ip.as_u32 | (u64)__builtin_bswap16(0x6558) << 48;
}

// The peer's outer header, when its view was made for adjacency ai and the
// peer's addresses and offload setting as they now stand.
always_inline bool peer_encap_load(const peer_info_ip4 *p, adj_index_t ai,
                                   v2uzur_outer_template_t *outer) {
  const v2uzur_peer_encap_t &e = p->encap;
  std::atomic_ref<adj_index_t> made_for(const_cast<adj_index_t &>(e.adj_index));
  if (made_for.load(std::memory_order_acquire) != ai) return false;
  outer->w1 = acquire_load(e.outer.w1);
  outer->w2 = acquire_load(e.outer.w2);
  outer->sum = acquire_load(e.outer.sum);
  outer->checksum_offload = acquire_load(e.outer.checksum_offload);
  return made_for.load(std::memory_order_relaxed) == ai && outer->w1 == outer_w1(p) &&
         outer->w2 == outer_w2(p) && outer->checksum_offload == p->adj_support_ip4_tx_cksum_offload;
}

}  // namespace

void v2uzur_encap_peer_update(peer_info_ip4 *peer4, adj_index_t ai) {
  v2uzur_outer_template_t t;
  v2uzur_outer_template_init(&t, peer4->local_ip, peer4->peer_ip,
                             peer4->adj_support_ip4_tx_cksum_offload);
  v2uzur_peer_encap_t &e = peer4->encap;
  std::atomic_ref<adj_index_t> made_for(e.adj_index);
  made_for.store(ADJ_INDEX_INVALID, std::memory_order_relaxed);
  release_store(e.outer.w1, t.w1);
  release_store(e.outer.w2, t.w2);
  release_store(e.outer.sum, t.sum);
  release_store(e.outer.checksum_offload, t.checksum_offload);
  made_for.store(ai, std::memory_order_release);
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

// What decided a packet, for its trace message and drop reason.
enum encap_outcome_t : u8 {
  ENCAP_FORWARDED,
  ENCAP_TOO_SHORT,
  ENCAP_BROADCAST,
  ENCAP_NO_CLIENT,
  ENCAP_NO_PEER,
  ENCAP_NO_ADJACENCY,
  ENCAP_NO_HEADROOM,
  ENCAP_TOO_LONG,
  ENCAP_OFFLOAD_PENDING,
  ENCAP_HELD,
  ENCAP_NO_ROUTE,
};

// The drop reason of each outcome, in the order above (0: not dropped).
const u16 encap_drop_reason[] = {
    0,
    V2UZUR_ENCAP_ERROR_TOO_SHORT,
    0,
    V2UZUR_ENCAP_ERROR_NO_CLIENT,
    V2UZUR_ENCAP_ERROR_NO_PEER,
    V2UZUR_ENCAP_ERROR_NO_ADJACENCY,
    V2UZUR_ENCAP_ERROR_NO_HEADROOM,
    V2UZUR_ENCAP_ERROR_TOO_LONG,
    V2UZUR_ENCAP_ERROR_OFFLOAD,
    0,
    GRE_ERROR_NO_ROUTE,
};
static_assert(ARRAY_LEN(encap_drop_reason) == ENCAP_NO_ROUTE + 1);

const char *const v2uzur_encap_error_strings[V2UZUR_ENCAP_N_ERROR] = {
#define _(sym, str) str,
    foreach_gre_error foreach_v2uzur_encap_error
#undef _
};

// Not a next slot: the buffer was kept by v2uzur-encap-hold.
constexpr u16 ENCAP_NEXT_HELD = 0xffff;

// A packet's `at` when it is decided without a lookup (too short, a group
// address or east-west): the frame's hit slot that names no client.
constexpr u16 ENCAP_AT_NONE = VLIB_FRAME_SIZE;

// Per frame: what the passes learn about the packets, by position, one
// array per field.
struct encap_frame_t {
  vlib_main_t *vm;
  vlib_node_runtime_t *node;
  vnet_main_t *vnm;
  u32 thread_index;
  u16 mss_to_peer;
  u16 *ip4_id;  // this thread's counter, null: none
  u16 id;       // the counter's value during the frame (stored back after it)
  u16 id_step;  // 1, or 0 without a counter (every id 0)
  u32 n_encapsulated;
  u32 n_held;
  const u32 *from;
  db_client_lookup_t db;
  // The IPv4 MTU of the last interface a peer was reached through.
  u32 mtu_sw_if_index;
  u16 mtu;

  // The packet whose lookup gives packet i's client: i itself for a key
  // unlike the previous one, the previous looked-up packet for a repeat,
  // ENCAP_AT_NONE.
  u16 at[VLIB_FRAME_SIZE];
  u16 vlan[VLIB_FRAME_SIZE];
  u64 key0[VLIB_FRAME_SIZE];  // destination client key word 0 (word 1 is 0)
  const clib_bihash_bucket_16_8_t *bucket[VLIB_FRAME_SIZE];
  // The destination client as the table's value names it: its record (not
  // read on the way), its peer and this thread's counters.
  db_client_hit_t hit[VLIB_FRAME_SIZE + 1];  // [ENCAP_AT_NONE]: no client

  inline u16 interface_mtu(u32 sw_if_index) {
    if (PREDICT_FALSE(sw_if_index != mtu_sw_if_index)) {
      mtu_sw_if_index = sw_if_index;
      mtu = peer_interface_mtu(vnm, sw_if_index);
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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The VLAN id and the client key of packet i, hashed, its bucket prefetched.
// last_key: key word 0 of the previous looked-up packet (~0: none), and
// last_at that packet.
always_inline void encap_parse(encap_frame_t &f, u32 i, vlib_buffer_t *b, u64 *last_key,
                               u16 *last_at) {
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b);
  u32 len = b->current_length;
  f.at[i] = ENCAP_AT_NONE;
  if (PREDICT_FALSE(len < sizeof(ethernet_header_t))) return;
  // As v2uzur_parse_inner reads it: a tag that the segment holds.
  u16 vlan = 0;
  if (v2uzur_load<u16>(frame + 12) == clib_host_to_net_u16(ETHERNET_TYPE_VLAN) &&
      len >= sizeof(ethernet_header_t) + sizeof(ethernet_vlan_header_t))
    vlan = ethernet_vlan_id((const ethernet_vlan_header_t *)(frame + sizeof(ethernet_header_t)));
  f.vlan[i] = vlan;
  if (PREDICT_FALSE((frame[0] & 1) || (b->flags & V2UZUR_BUFFER_F_EASTWEST))) return;
  // The key as v2uzur_gen_client_key lays it out (MAC, then the VLAN id),
  // made in a register so that hashing it does not wait on memory.
  u64 key0 = (v2uzur_load<u64>(frame) & 0x0000ffffffffffffULL) | (u64)vlan << 48;
  if (key0 == *last_key) {
    f.at[i] = *last_at;
    return;
  }
  *last_key = key0;
  *last_at = (u16)i;
  f.at[i] = (u16)i;
  f.key0[i] = key0;
  const clib_bihash_bucket_16_8_t *bucket = db_client_bucket(f.db, db_client_key0_hash(key0));
  f.bucket[i] = bucket;
  __builtin_prefetch(bucket, 0, 3);
}

// The client of a looked-up key's value, and what the last pass reads
// from it prefetched: the peer's first line and its view, the counter line.
// A client without a peer gets no counters here (it is not sent, and the
// last pass then tests the counters alone).
always_inline db_client_hit_t encap_hit(const encap_frame_t &f, u64 value) {
  if (value == DB_CLIENT_NONE) return {nullptr, nullptr, nullptr};
  db_client_hit_t hit = db_client_hit_from_value(f.db, value, f.thread_index);
  if (hit.peer)
    CLIB_PREFETCH(&hit.peer->encap, sizeof(hit.peer->encap), LOAD);
  else
    hit.stats = nullptr;
  return hit;
}

// The trace record of a traced packet, its message built from the outcome.
__attribute__((noinline)) void encap_trace(const encap_frame_t &f, vlib_buffer_t *b,
                                           encap_outcome_t outcome, u16 vlan,
                                           const peer_info_ip4 *peer4, adj_index_t ai, u32 len,
                                           const mss_clamp_report_t &report) {
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b);
  std::string msg;
  switch (outcome) {
    case ENCAP_FORWARDED:
      msg = format(std::move(msg), "Forwarding to peer %U adj %d", format_ip4_address,
                   &peer4->peer_ip, (int)ai);
      break;
    case ENCAP_TOO_SHORT:
      msg = format(std::move(msg), "Frame too short: %d bytes", (int)b->current_length);
      break;
    case ENCAP_BROADCAST:
      msg = "Forwarding to v2uzur broadcast node";
      break;
    case ENCAP_NO_CLIENT:
      msg = format(std::move(msg), "No client found for dmac %U, vlan_tag %d",
                   my_format_mac_address, frame, (int)vlan);
      break;
    case ENCAP_NO_PEER:
      msg = format(std::move(msg), "No peer found for client %U, vlan_tag %d",
                   my_format_mac_address, frame, (int)vlan);
      break;
    case ENCAP_NO_ADJACENCY:
    case ENCAP_NO_ROUTE:
      msg = format(std::move(msg), "adj_index invalid for peer %U", format_ip4_address,
                   &peer4->peer_ip);
      break;
    case ENCAP_NO_HEADROOM:
      msg = format(std::move(msg), "Insufficient buffer headroom: need %d bytes, available %d bytes",
                   V2UZUR_IP4_OVERHEAD, (int)b->current_data + VLIB_BUFFER_PRE_DATA_SIZE);
      break;
    case ENCAP_TOO_LONG:
      msg = format(std::move(msg), "Packet too long for IPv4: %d bytes", (int)len);
      break;
    case ENCAP_OFFLOAD_PENDING:
      msg = "Checksum offload pending that cannot be completed";
      break;
    case ENCAP_HELD:
      msg = format(std::move(msg), "No client found for dmac %U, vlan_tag %d: held while it is learned",
                   my_format_mac_address, frame, (int)vlan);
      break;
  }
  v2uzur_encap_trace_t *t =
      (v2uzur_encap_trace_t *)vlib_add_trace(f.vm, f.node, b, sizeof(v2uzur_encap_trace_t));
  t->sw_if_index_rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  size_t n = clib_min(msg.size(), sizeof(t->msg) - 1);
  memcpy(t->msg, msg.data(), n);
  t->msg[n] = 0;
  t->mss_clamp_report = report;
}

// An east-west frame's client: the one the receive node found, unless its
// slot has been reused since, else the one of the frame's key.
__attribute__((noinline)) client_info *encap_eastwest_client(vlib_buffer_t *b, u16 vlan) {
  b->flags &= ~V2UZUR_BUFFER_F_EASTWEST;
  const u8 *frame = (const u8 *)vlib_buffer_get_current(b);
  client_info *client = db_client_at_index(v2uzur_buffer(b)->eastwest_client_index);
  if (client && (memcmp(client->client_mac, frame, 6) != 0 || client->vlan_tag != vlan))
    client = nullptr;
  if (!client) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(frame, vlan, &kv);
    client = db_lookup_client(&kv);
  }
  return client;
}

// A peer whose view does not match its adjacency (none yet, a new or a
// stale one) or its addresses: resolves the adjacency and makes the outer
// header for this packet. The main thread keeps it as the peer's view; a
// worker asks the main thread to. False: no adjacency.
__attribute__((noinline)) bool encap_peer_resolve(const encap_frame_t &f, peer_info_ip4 *peer4,
                                                  adj_index_t *ai, v2uzur_outer_template_t *outer) {
  adj_index_t a = v2uzur_encap_lookup_adj_index(peer4);
  if (a == ADJ_INDEX_INVALID) return false;
  v2uzur_outer_template_init(outer, peer4->local_ip, peer4->peer_ip,
                             peer4->adj_support_ip4_tx_cksum_offload);
  if (f.thread_index == 0)
    v2uzur_encap_peer_update(peer4, a);
  else
    v2uzur_adj_request_push(f.thread_index, peer4);
  *ai = a;
  return true;
}

}  // namespace

// Decides packet i of the frame, whose client (for a unicast frame looked
// up by key) the passes before have found.
always_inline u16 v2uzur_encap_process_one(encap_frame_t &f, u32 i, vlib_buffer_t *b0) {
  const bool traced = b0->flags & VLIB_BUFFER_IS_TRACED;
  mss_clamp_report_t report = {};
  u16 next = V2UZUR_ENCAP_NEXT_DROP;
  encap_outcome_t outcome;
  u8 *frame = (u8 *)vlib_buffer_get_current(b0);
  db_client_hit_t hit = f.hit[f.at[i]];
  u16 vlan = 0;
  client_stats_t *stats;
  peer_info_ip4 *peer4 = nullptr;
  v2uzur_outer_template_t outer;
  adj_index_t ai = ADJ_INDEX_INVALID;
  u32 len = 0;
  u16 id;

  if (PREDICT_FALSE(b0->current_length < sizeof(ethernet_header_t))) {
    outcome = ENCAP_TOO_SHORT;
    goto done;
  }
  vlan = f.vlan[i];

  if (PREDICT_FALSE(frame[0] & 1)) {
    v2uzur_buffer(b0)->broadcast_origin = V2UZUR_BROADCAST_FROM_VNET;
    outcome = ENCAP_BROADCAST;
    next = V2UZUR_ENCAP_NEXT_BROADCAST;
    goto done;
  }

  if (PREDICT_FALSE(b0->flags & V2UZUR_BUFFER_F_EASTWEST)) {
    client_info *c = encap_eastwest_client(b0, vlan);
    hit = {c, c ? c->peer4 : nullptr, nullptr};
  }
  if (PREDICT_FALSE(!hit.client)) {
    outcome = ENCAP_NO_CLIENT;
    // Most likely the answer to a new client's first frame: kept until
    // the client is learned.
    if (v2uzur_encap_hold(f.vm, f.from[i])) {
      outcome = ENCAP_HELD;
      next = ENCAP_NEXT_HELD;
      f.n_held++;
    }
    goto done;
  }
  peer4 = hit.peer;
  if (PREDICT_FALSE(!peer4)) {
    outcome = ENCAP_NO_PEER;
    goto done;
  }
  stats = db_client_hit_stats(hit, f.thread_index);
  // The peer's view serves while the peer keeps the adjacency it was made for.
  ai = std::atomic_ref<adj_index_t>(peer4->adj_index).load(std::memory_order_acquire);
  if (PREDICT_FALSE(!peer_encap_load(peer4, ai, &outer) || !adj_is_valid(ai)) &&
      !encap_peer_resolve(f, peer4, &ai, &outer)) {
    // No route towards the peer at all is a reason of its own.
    outcome = std::atomic_ref<bool>(peer4->no_route).load(std::memory_order_relaxed)
                  ? ENCAP_NO_ROUTE
                  : ENCAP_NO_ADJACENCY;
    stats->tx_drops++;
    goto done;
  }

  // Without a clamp, pending offloads or a trace the inner headers are not needed.
  v2uzur_inner_t in;
  in.tcp = nullptr;
  if (PREDICT_FALSE(f.mss_to_peer != 0 || traced || (b0->flags & VNET_BUFFER_F_OFFLOAD))) {
    v2uzur_parse_inner(frame, b0->current_length, &in);
    v2uzur_mss_clamp(&in, f.mss_to_peer, &report);
  }

  if (PREDICT_FALSE(b0->current_data < V2UZUR_IP4_OVERHEAD - VLIB_BUFFER_PRE_DATA_SIZE)) {
    outcome = ENCAP_NO_HEADROOM;
    stats->tx_drops++;
    goto done;
  }
  len = (u32)vlib_buffer_length_in_chain(f.vm, b0) + V2UZUR_IP4_OVERHEAD;
  if (PREDICT_FALSE(len > 0xffff)) {
    outcome = ENCAP_TOO_LONG;
    stats->tx_drops++;
    goto done;
  }

  // The device sees only the outer packet: the inner checksums left to it
  // are completed here, or the frame is not sent with them wrong.
  if (PREDICT_FALSE(b0->flags & VNET_BUFFER_F_OFFLOAD) &&
      !v2uzur_complete_inner_offloads(f.vm, b0, &in)) {
    outcome = ENCAP_OFFLOAD_PENDING;
    stats->tx_drops++;
    goto done;
  }
  if (PREDICT_FALSE(b0->flags & VNET_BUFFER_F_GSO)) {
    vnet_buffer(b0)->l2_hdr_offset -= V2UZUR_IP4_OVERHEAD;
    vnet_buffer(b0)->l3_hdr_offset -= V2UZUR_IP4_OVERHEAD;
    vnet_buffer(b0)->l4_hdr_offset -= V2UZUR_IP4_OVERHEAD;
  }

  vlib_buffer_advance(b0, -(word)V2UZUR_IP4_OVERHEAD);
  id = f.id;
  f.id = (u16)(f.id + f.id_step);
  v2uzur_outer_header_write(b0, &outer, len, id);

  stats->tx_packets++;
  stats->tx_bytes += len;
  db_peer_count_tx(peer4, f.thread_index, len);

  b0->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
  vnet_buffer(b0)->sw_if_index[VLIB_TX] = peer4->fib_index;
  vnet_buffer(b0)->ip.adj_index[VLIB_TX] = ai;
  // Replaces the east-west word: ip4-frag cuts to the peer's interface MTU
  // and hands the packet (or its fragments) to the rewrite with the adjacency.
  // The MTU is the interface's the packets leave by, which a routed peer's
  // receive interface need not be.
  v2uzur_set_ip_frag(
      b0,
      f.interface_mtu(std::atomic_ref<u32>(peer4->tx_sw_if_index).load(std::memory_order_relaxed)),
      IP_FRAG_NEXT_IP_REWRITE, 0);
  outcome = ENCAP_FORWARDED;
  next = V2UZUR_ENCAP_NEXT_IP4_FRAG;
  f.n_encapsulated++;

done:
  if (PREDICT_FALSE(next == V2UZUR_ENCAP_NEXT_DROP)) {
    b0->error = vlib_node_error(f.node, encap_drop_reason[outcome]);
    // A frame that reached its peer and was not sent is the peer's drop.
    if (peer4) db_peer_count_drop(peer4, f.thread_index);
  }
  if (PREDICT_FALSE(traced)) encap_trace(f, b0, outcome, vlan, peer4, ai, len, report);
  return next;
}

// The frame is handled in passes over its packets: the first parses the
// frames and hashes their client keys, prefetching the buckets (and the
// buffers a few packets ahead); the next ones follow the lookup's dependent
// loads, one per pass, each prefetching what the next pass reads (from the
// table's value: the peer's lines and the counter line); the last decides.
// Bursts towards one client are looked up once.
static u32 v2uzur_encap_inline(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame,
                               gre_tunnel_type_t) {
  u16 mss_to_peer = db_get_mss_to_peer();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  if (PREDICT_FALSE(!db_initialized())) {
    vlib_buffer_enqueue_to_single_next(vm, node, from, V2UZUR_ENCAP_NEXT_DROP, n);
    return n;
  }

  vlib_buffer_t *bufs[VLIB_FRAME_SIZE];
  u16 nexts[VLIB_FRAME_SIZE];
  encap_frame_t f;
  f.vm = vm;
  f.node = node;
  f.vnm = vnet_get_main();
  f.thread_index = vm->thread_index;
  f.mss_to_peer = mss_to_peer;
  f.ip4_id = v2uzur_encap_ip4_id_counter(vm->thread_index);
  f.id = f.ip4_id ? *f.ip4_id : 0;
  f.id_step = f.ip4_id ? 1 : 0;
  f.n_encapsulated = 0;
  f.n_held = 0;
  f.from = from;
  f.db = db_client_lookup_get();
  f.mtu_sw_if_index = ~0u;
  f.mtu = 0;
  // The buffers' addresses are taken where they are first prefetched.
  u64 last_key = ~0ULL;  // no client key has all ones (its MAC would be a group)
  u16 last_at = ENCAP_AT_NONE;
  u32 i = 0, got = 0;
  for (; got < n && got < 4; got++) encap_prefetch(bufs[got] = vlib_get_buffer(vm, from[got]));
  for (; i + 8 <= n; i += 4) {
    for (u32 j = i + 4; j < i + 8; j++) encap_prefetch(bufs[j] = vlib_get_buffer(vm, from[j]));
    got = i + 8;
    for (u32 j = i; j < i + 4; j++) encap_parse(f, j, bufs[j], &last_key, &last_at);
  }
  for (; got < n; got++) bufs[got] = vlib_get_buffer(vm, from[got]);
  for (; i < n; i++) encap_parse(f, i, bufs[i], &last_key, &last_at);

  // The buckets probed (their own two pairs), the few keys a probe leaves
  // open searched in full once their overflow blocks were asked for; a
  // found value's peer line, view and counter line prefetched for the last pass.
  u16 further[VLIB_FRAME_SIZE];
  u32 n_further = 0;
  for (i = 0; i < n; i++) {
    if (f.at[i] != i) continue;
    u64 v;
    if (PREDICT_TRUE(db_probe_client(f.bucket[i], f.key0[i], &v) != DB_PROBE_FURTHER)) {
      f.hit[i] = encap_hit(f, v);
    } else {
      further[n_further++] = (u16)i;
      db_prefetch_client_overflow(f.db, f.bucket[i]);
    }
  }
  for (u32 k = 0; k < n_further; k++) {
    i = further[k];
    f.hit[i] = encap_hit(f, db_search_client_value(f.db, f.bucket[i], f.key0[i]));
  }
  f.hit[ENCAP_AT_NONE] = {nullptr, nullptr, nullptr};
  // The common case by a few compares: a known client behind a peer whose
  // view serves, a frame in one segment with room in front, untraced, no
  // clamp and no offload. Everything else takes v2uzur_encap_process_one.
  const u32 thread = f.thread_index;
  const u32 slow_flags = VLIB_BUFFER_IS_TRACED | VLIB_BUFFER_NEXT_PRESENT |
                         VNET_BUFFER_F_OFFLOAD | VNET_BUFFER_F_GSO | V2UZUR_BUFFER_F_EASTWEST;
  const u32 all_slow = mss_to_peer ? ~0u : 0;  // a clamp: every packet takes the slow path
  u32 n_fast = 0;
  u16 id = f.id;  // in a register; f.id while the slow path runs
  const u16 id_step = f.id_step;
  for (i = 0; i < n; i++) {
    vlib_buffer_t *b = bufs[i];
    const db_client_hit_t &hit = f.hit[f.at[i]];
    peer_info_ip4 *peer4 = hit.peer;
    client_stats_t *stats = hit.stats;
    adj_index_t ai;
    v2uzur_outer_template_t outer;
    if (PREDICT_FALSE(!stats || ((b->flags | all_slow) & slow_flags) ||
                      b->current_data < V2UZUR_IP4_OVERHEAD - VLIB_BUFFER_PRE_DATA_SIZE ||
                      b->current_length > 0xffff - V2UZUR_IP4_OVERHEAD ||
                      (ai = std::atomic_ref<adj_index_t>(peer4->adj_index)
                                .load(std::memory_order_acquire),
                       !peer_encap_load(peer4, ai, &outer)) ||
                      !adj_is_valid(ai))) {
      f.id = id;
      nexts[i] = v2uzur_encap_process_one(f, i, b);
      id = f.id;
      continue;
    }
    // One segment: its length is the frame's.
    u32 len = b->current_length + V2UZUR_IP4_OVERHEAD;
    vlib_buffer_advance(b, -(word)V2UZUR_IP4_OVERHEAD);
    v2uzur_outer_header_write(b, &outer, len, id);
    id = (u16)(id + id_step);
    stats->tx_packets++;
    stats->tx_bytes += len;
    db_peer_count_tx(peer4, thread, len);
    b->flags |= VNET_BUFFER_F_LOCALLY_ORIGINATED;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = peer4->fib_index;
    vnet_buffer(b)->ip.adj_index[VLIB_TX] = ai;
    v2uzur_set_ip_frag(
        b,
        f.interface_mtu(std::atomic_ref<u32>(peer4->tx_sw_if_index).load(std::memory_order_relaxed)),
        IP_FRAG_NEXT_IP_REWRITE, 0);
    nexts[i] = V2UZUR_ENCAP_NEXT_IP4_FRAG;
    n_fast++;
  }
  f.n_encapsulated += n_fast;
  f.id = id;
  if (f.ip4_id) *f.ip4_id = f.id;

  if (PREDICT_FALSE(f.n_held)) {
    u32 kept[VLIB_FRAME_SIZE];
    u32 k = 0;
    for (i = 0; i < n; i++)
      if (nexts[i] != ENCAP_NEXT_HELD) {
        kept[k] = from[i];
        nexts[k++] = nexts[i];
      }
    vlib_buffer_enqueue_to_next(vm, node, kept, nexts, k);
  } else {
    vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  }
  vlib_node_increment_counter(vm, node->node_index, GRE_ERROR_PKTS_ENCAP, f.n_encapsulated);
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
    .n_errors = V2UZUR_ENCAP_N_ERROR,
    .error_strings = v2uzur_encap_error_strings,
    .next_nodes = {"error-drop", "ip4-frag", "v2uzur_broadcast-handler"},
};
