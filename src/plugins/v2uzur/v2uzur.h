// Module state of the tunnel side: the tunnel records and their keys, the
// GRE protocol table, and the tunnel interface's classes and operations.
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
#include "host/vnet/adj.h"
#include "host/vnet/fib.h"
#include "host/vnet/interface.h"
#include "host/vnet/ip4_packet.h"
#include "host/vnet/tunnel.h"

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

// The tunnel interface's sw_if_index: 0 at load, set by each creation, ~0
// after a deletion (so that no later interface that takes over the index is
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

// Interface MTU and outer header sizes of the tunnel.
#define V2UZUR_TUNNEL_MTU 9000
#define V2UZUR_IP4_OVERHEAD 24  // outer IPv4 + GRE
#define V2UZUR_IP6_OVERHEAD 44  // outer IPv6 + GRE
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
