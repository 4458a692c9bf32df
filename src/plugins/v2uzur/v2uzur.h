// The plug-in's common header: the tunnel module's state (tunnel records and
// keys, the GRE protocol table, the interface classes), the counters the
// receive and encapsulation nodes share, the broadcast origins and the
// buffer's opaque words, and the transmit half both transmit nodes call.
// Wire headers and packet helpers come from v2uzur_packet.h; each node's own
// next nodes, drop reasons and trace record are in its *_priv.h.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/pool.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "host/vnet/tunnel/tunnel.h"
#include "plugins/v2uzur/v2uzur_packet.h"

// GRE protocol type field values, host byte order.
#define foreach_gre_protocol \
  _(0x0800, ip4)             \
  _(0x86DD, ip6)             \
  _(0x6558, teb)             \
  _(0x0806, arp)             \
  _(0x8847, mpls_unicast)    \
  _(0x88BE, erspan)          \
  _(0x894F, nsh)

enum gre_protocol_t : u16 {
#define _(n, f) GRE_PROTOCOL_##f = n,
  foreach_gre_protocol
#undef _
};

enum gre_tunnel_type_t : u8 {
  V2UZUR_TUNNEL_TYPE_TEB = 0,  // Transparent Ethernet Bridging
};

struct gre_protocol_info_t {
  const char *name;  // a constant of the program, never freed
  gre_protocol_t protocol;
  gre_tunnel_type_t tunnel_type;
  u32 node_index;  // input node of the payload, ~0 while none
  u32 next_index;  // its slot among the next nodes of the receive node, ~0 while none
};

union gre_tunnel_key_common_t {
  struct {
    u32 fib_index;
    u16 session_id;
    gre_tunnel_type_t type;
    tunnel_mode_t mode;
  };
  u64 as_u64;
};
static_assert(sizeof(gre_tunnel_key_common_t) == 8);

struct gre_tunnel_key4_t {
  union {
    struct {
      ip4_address_t gtk_src;
      ip4_address_t gtk_dst;
    };
    u64 gtk_as_u64;
  };
  gre_tunnel_key_common_t gtk_common;
};
static_assert(sizeof(gre_tunnel_key4_t) == 16);

struct gre_tunnel_key6_t {
  ip6_address_t gtk_src;
  ip6_address_t gtk_dst;
  gre_tunnel_key_common_t gtk_common;
};
static_assert(sizeof(gre_tunnel_key6_t) == 40);

union gre_tunnel_key_t {
  gre_tunnel_key4_t gtk_v4;
  gre_tunnel_key6_t gtk_v6;
};

// Tunnel keys are hashed and compared as raw memory: every byte counts.
template <typename K>
struct gre_mem_key_hash {
  size_t operator()(const K &k) const {
    return std::hash<std::string_view>{}(std::string_view((const char *)&k, sizeof(K)));
  }
};
template <typename K>
struct gre_mem_key_equal {
  bool operator()(const K &a, const K &b) const { return memcmp(&a, &b, sizeof(K)) == 0; }
};

struct alignas(CLIB_CACHE_LINE_BYTES) gre_tunnel_t {
  ip46_address_t tunnel_src;
  fib_prefix_t tunnel_dst;
  u32 outer_fib_index;
  u32 hw_if_index;
  u32 sw_if_index;
  gre_tunnel_type_t type;
  tunnel_mode_t mode;
  tunnel_encap_decap_flags_t flags;
  adj_index_t l2_adj_index;
  u16 session_id;
  u32 dev_instance;   // pool index, also the interface's device instance
  u32 user_instance;  // the N of v2uzur<N>
};

struct gre_main_t {
  clib_pool<gre_tunnel_t> tunnels;
  std::vector<gre_protocol_info_t> protocol_infos;
  std::unordered_map<std::string, uword> protocol_info_by_name;
  std::unordered_map<uword, uword> protocol_info_by_protocol;
  std::unordered_map<gre_tunnel_key4_t, uword, gre_mem_key_hash<gre_tunnel_key4_t>,
                     gre_mem_key_equal<gre_tunnel_key4_t>>
      tunnel_by_key4;
  std::unordered_map<gre_tunnel_key6_t, uword, gre_mem_key_hash<gre_tunnel_key6_t>,
                     gre_mem_key_equal<gre_tunnel_key6_t>>
      tunnel_by_key6;
  std::vector<u32> tunnel_index_by_sw_if_index;  // ~0: not a tunnel
  vlib_main_t *vlib_main = nullptr;
  vnet_main_t *vnet_main = nullptr;
  std::unordered_map<uword, uword> instance_used;  // user instances in use
  u16 msg_id_base = 0;
};

extern gre_main_t gre_main;

// The tunnel interface's sw_if_index: ~0 at load, set by each creation, ~0
// again after a deletion (so that no later interface that takes over the index is
// mistaken for the tunnel). Read on every thread; changes under the barrier.
extern u32 vnet_hw_interface_sw_if_index;

// The interface that decapsulated frames are received on, or ~0 while no
// tunnel exists: the receive path then drops GRE instead of injecting frames
// on an interface that is gone.
always_inline u32 v2uzur_tunnel_rx_sw_if_index(void) {
  u32 sw_if_index = vnet_hw_interface_sw_if_index;
  const std::vector<u32> &map = gre_main.tunnel_index_by_sw_if_index;
  return sw_if_index < map.size() && map[sw_if_index] != ~0u ? sw_if_index : ~0u;
}

// Interface MTU, frame and session limits of the tunnel.
#define V2UZUR_TUNNEL_MTU 9000
#define V2UZUR_MIN_FRAME_PAYLOAD 64
#define V2UZUR_SESSION_ID_MAX 1023

// Graph nodes the tunnel is wired to once they are part of the graph.
#define V2UZUR_ENCAP_NODE_NAME "v2uzur-encap"
#define V2UZUR_HANDOFF_NODE_NAME "v2uzur4-input-handoff"
#define V2UZUR_IP_PROTOCOL_GRE 47

struct vnet_gre_tunnel_add_del_args_t {
  u8 is_add;
  tunnel_mode_t mode;
  u8 is_ipv6;
  u32 instance;  // ~0: the pool index
  u16 session_id;
  tunnel_encap_decap_flags_t flags;
};

// 0 or a negative VNET_API_ERROR_* code; *sw_if_indexp (optional) receives
// the interface's sw_if_index. Main thread, under the barrier.
int vnet_gre_tunnel_add_del(vnet_gre_tunnel_add_del_args_t *a, u32 *sw_if_indexp);

void gre_mk_key4(u32 fib_index, u16 session_id, tunnel_mode_t mode, gre_tunnel_key4_t *key);
void gre_mk_key6(u32 fib_index, u16 session_id, tunnel_mode_t mode, gre_tunnel_key6_t *key);

// Device and hardware interface classes of the tunnel, with their hooks.
extern vnet_device_class_t v2uzur_device_class;
extern vnet_hw_interface_class_t v2uzur_hw_interface_class;
clib_error_t *gre_interface_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags);
format_function_t format_v2uzur_tunnel_name;  // (u32 dev_instance)
format_function_t format_v2uzur_device;       // (u32 dev_instance, int verbose)
int v2uzur_tunnel_desc(u32 sw_if_index, ip46_address_t *src, ip46_address_t *dst, u8 *is_l2);

clib_error_t *gre_init(vlib_main_t *vm);
void add_protocol(gre_main_t *gm, gre_protocol_t protocol, const char *protocol_name);
// Null when the number is not in the table.
gre_protocol_info_t *gre_get_protocol_info(gre_main_t *gm, gre_protocol_t protocol);

// ---------------------------------------------------------------------------
// The packet path: what the receive, encapsulation, broadcast and handoff
// nodes share.

#include "host/vlib/node.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ethernet/ethernet.h"
#include "plugins/v2uzur/v2uzur_db.h"

// Counters that the receive and the encapsulation node both register.
#define foreach_gre_error                                                  \
  _(NONE, "no error")                                                      \
  _(UNKNOWN_PROTOCOL, "unknown protocol")                                  \
  _(UNSUPPORTED_VERSION, "unsupported version")                            \
  _(PKTS_DECAP, "GRE input packets decapsulated")                          \
  _(PKTS_ENCAP, "GRE output packets encapsulated")                         \
  _(NO_SUCH_TUNNEL, "GRE input packets dropped due to missing tunnel")    \
  _(NO_ROUTE, "no route to peer")

enum gre_error_t : u16 {
#define _(sym, str) GRE_ERROR_##sym,
  foreach_gre_error
#undef _
      GRE_N_ERROR,
};
extern const char *const gre_error_strings[GRE_N_ERROR];

// Where a frame handed to the broadcast node came from.
enum : u32 {
  V2UZUR_BROADCAST_FROM_GRE = 0,
  V2UZUR_BROADCAST_FROM_VNET = 1,
};

// The plug-in's words in the buffer's opaque area, carried from the receive
// or encapsulation node to the next plug-in node. They lie over
// ip.adj_index[VLIB_RX], ip.adj_index[VLIB_TX] and ip.flow_hash, which no
// host node reads between two plug-in nodes.
struct v2uzur_buffer_opaque_t {
  u32 vnet_words[4];  // sw_if_index[2], header offsets, arc and offload flags
  u32 broadcast_origin;
  u32 broadcast_src_peer_index;  // pool index of the sending peer, ~0: none
  u32 eastwest_client_index;     // valid with V2UZUR_BUFFER_F_EASTWEST
};
static_assert(offsetof(v2uzur_buffer_opaque_t, broadcast_origin) ==
              offsetof(vnet_buffer_opaque_t, ip.adj_index[VLIB_RX]));
static_assert(offsetof(v2uzur_buffer_opaque_t, broadcast_src_peer_index) ==
              offsetof(vnet_buffer_opaque_t, ip.adj_index[VLIB_TX]));
static_assert(offsetof(v2uzur_buffer_opaque_t, eastwest_client_index) ==
              offsetof(vnet_buffer_opaque_t, ip.flow_hash));
static_assert(sizeof(v2uzur_buffer_opaque_t) <= sizeof(((vlib_buffer_t *)0)->opaque));
#define v2uzur_buffer(b) ((v2uzur_buffer_opaque_t *)(b)->opaque)
#define V2UZUR_BUFFER_F_EASTWEST VNET_BUFFER_F_AVAIL1

// (const u8 *mac): six lower-case hex pairs separated by colons.
format_function_t my_format_mac_address;

// ---------------------------------------------------------------------------
// The transmit half: encapsulation towards a peer and broadcast replication.

struct peer_info_ip4;

// Writes the 24-byte outer header at the current data, which the caller has
// already moved back by 24 bytes: IPv4 from the peer's local address to the
// peer (the identification from this thread's counter, the checksum written
// or requested from the interface), then GRE for Transparent Ethernet
// Bridging. Returns 0.
u8 v2uzur_encap_prepend_ipgre_header(vlib_main_t *vm, vlib_buffer_t *b, peer_info_ip4 *peer4,
                                     adj_index_t adj_index);

// local_ip, peer_ip: the addresses as stored (network order).
always_inline void v2uzur_outer_template_init(v2uzur_outer_template_t *t, ip4_address_t local_ip,
                                              ip4_address_t peer_ip, bool checksum_offload) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  u32 src = __builtin_bswap32(local_ip.as_u32), dst = __builtin_bswap32(peer_ip.as_u32);
  t->w1 = 0x2f40ull | (u64)local_ip.as_u32 << 32;
  t->w2 = (u64)peer_ip.as_u32 | (u64)__builtin_bswap16(0x6558) << 48;
  t->sum = 0x4500u + 0x402fu + (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff);
  t->checksum_offload = checksum_offload;
}
// Writes the 24 bytes at the buffer's current data (moved back already):
// len is the outer packet's length (at most 0xffff), id its identification.
// The checksum is the template's sum with the two added, or 0 with the
// computation requested from the interface.
always_inline void v2uzur_outer_header_write(vlib_buffer_t *b, const v2uzur_outer_template_t *t,
                                             u32 len, u16 id) {
  u16 checksum = 0;
  if (PREDICT_FALSE(t->checksum_offload)) {
    vnet_buffer(b)->l3_hdr_offset = b->current_data;
    vnet_buffer_offload_flags_set(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
  } else {
    u32 s = t->sum + (len & 0xffff) + id;
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    checksum = (u16)~s;
  }
  // Three words built in registers: a header assembled in memory and
  // copied would stall on store forwarding.
  u64 w0 = 0x0045ull | (u64)__builtin_bswap16((u16)len) << 16 | (u64)__builtin_bswap16(id) << 32;
  u64 w1 = t->w1 | (u64)__builtin_bswap16(checksum) << 16;
  u8 *h = (u8 *)vlib_buffer_get_current(b);
  memcpy(h, &w0, 8);
  memcpy(h + 8, &w1, 8);
  memcpy(h + 16, &t->w2, 8);
}
// The fragmentation parameters ip4-frag reads (what ip_frag_set_vnet_buffer
// writes), without a call per packet.
always_inline void v2uzur_set_ip_frag(vlib_buffer_t *b, u16 mtu, u8 next_index, u8 flags) {
  vnet_buffer(b)->ip_frag.mtu = mtu;
  vnet_buffer(b)->ip_frag.next_index = next_index;
  vnet_buffer(b)->ip_frag.flags = flags;
}
// The adjacency packets towards the peer leave through, or ADJ_INDEX_INVALID.
// It is the one the host's FIB forwards the peer's address to: the peer's
// own neighbour adjacency when it is on a connected subnet, else the next
// hop's of its longest-prefix route (routes through an interface that is
// down are passed over). The main thread creates a missing one; a worker
// only finds an existing one and otherwise asks the main thread to create
// it, so that the peer is reachable from the next packets on. The peer
// holds one lock on its adjacency.
//
// A route added, replaced or deleted, an interface going up or down, or a
// next hop's MAC changing re-resolves the peers it covers at once (main
// thread, workers stopped): peer4->adj_index is re-pointed with a release
// store, the old adjacency released only after, and v2uzur_peer_adj_changed
// runs for the peer. A packet thread reads adj_index afresh per frame and
// never keeps it, or anything built from it, across frames unless it checks
// peer4->adj_generation.
adj_index_t v2uzur_encap_lookup_adj_index(peer_info_ip4 *peer4);
// Main thread: makes the peer's outer header for adjacency ai its
// encapsulation view (v2uzur_peer_encap_t).
void v2uzur_encap_peer_update(peer_info_ip4 *peer4, adj_index_t ai);

// Completes the inner IPv4, TCP and UDP checksums that the host left to the
// device (the device sees only the outer packet). False, with nothing
// written, when a request cannot be completed: not IPv4, a fragment, or
// headers that do not lie within the first segment and the IPv4 length.
bool v2uzur_complete_inner_offloads(vlib_main_t *vm, vlib_buffer_t *b, const v2uzur_inner_t *in);

extern vlib_node_registration_t v2uzur4_input_node;
extern vlib_node_registration_t v2uzur4_input_handoff_node;
extern vlib_node_registration_t v2uzur_encap_node;
extern vlib_node_registration_t v2uzur_encap_hold_node;
extern vlib_node_registration_t v2uzur_broadcast_node;
extern vlib_node_registration_t v2uzur_event_process_node;
