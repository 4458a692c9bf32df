// Layer 2: bridge domains (MAC learning, forwarding, flooding with split
// horizon) and cross-connects.
//
// Path of a frame received on an L2 interface:
//   ethernet-input -> l2-input: cross-connect: to l2-output towards the
//                               peer interface;
//                               bridge: learn the source MAC on the receive
//                               port, look the destination up: known unicast
//                               to l2-output, everything else to l2-flood
//   l2-flood  -> one copy per other member of the bridge domain, except
//                members of the receive port's non-zero split-horizon group
//   l2-output -> interface-output (sw_if_index[VLIB_TX] set), which hands the
//                frame to the interface's output node (a device's transmit
//                node, or a node set with vnet_set_interface_output_node)
//
// Configuration is changed on the main thread under the worker barrier;
// packet nodes read it without locks. Each domain's MAC table is written by
// the main thread alone and read by every thread without a lock; workers
// hand what they learn to the main thread. Learned MACs age out after the
// domain's mac-age (0: never), checked by a process.
#pragma once

#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"
#include "host/vnet/interface/interface.h"

enum l2_input_mode_t : u32 {
  MODE_L3 = 0,
  MODE_L2_BRIDGE = 1,
  MODE_L2_XC = 2,
  MODE_L2_CLASSIFY = 3,  // not supported
};

enum l2_bd_port_type_t : u32 {
  L2_BD_PORT_TYPE_NORMAL = 0,
  L2_BD_PORT_TYPE_BVI = 1,     // not supported
  L2_BD_PORT_TYPE_UU_FWD = 2,  // not supported
};

// Bridge domain feature flags.
#define L2_BD_FLAG_LEARN (1 << 0)
#define L2_BD_FLAG_FWD (1 << 1)       // known unicast forwarding
#define L2_BD_FLAG_FLOOD (1 << 2)     // broadcast / multicast flooding
#define L2_BD_FLAG_UU_FLOOD (1 << 3)  // unknown unicast flooding
#define L2_BD_FLAGS_DEFAULT \
  (L2_BD_FLAG_LEARN | L2_BD_FLAG_FWD | L2_BD_FLAG_FLOOD | L2_BD_FLAG_UU_FLOOD)

// Bridge domain ids run 1..L2_BD_ID_MAX; id 0 is the reserved domain at
// index 0, which takes no members.
#define L2_BD_ID_MAX ((1u << 24) - 1)
// Learned MAC entries per bridge domain; beyond it nothing more is learned
// (counted by l2-input) until entries age out or are flushed. The table is
// sized for the limit (memory is used as entries arrive).
#define L2_BD_DEFAULT_LEARN_LIMIT (1u << 20)
#define L2_BD_MAC_AGE_MAX 255  // minutes

struct l2_input_config_t {
  l2_input_mode_t mode;
  u32 bd_index;            // bridge mode
  u32 output_sw_if_index;  // cross-connect mode: the interface frames go out of
  u8 shg;                  // split-horizon group of this bridge port
  l2_bd_port_type_t port_type;
};

struct l2_bd_member_t {
  u32 sw_if_index;
  u8 shg;
};

struct l2_bridge_domain_t;  // private

struct l2_main_t {
  // By sw_if_index (grown as interfaces are created).
  std::vector<l2_input_config_t> configs;
};
// Never destroyed: worker threads may still read it while the process exits.
extern l2_main_t &l2_main;

always_inline l2_input_config_t *l2_input_config(u32 sw_if_index) {
  return sw_if_index < l2_main.configs.size() ? &l2_main.configs[sw_if_index] : nullptr;
}
always_inline bool l2_input_is_l2(u32 sw_if_index) {
  l2_input_config_t *c = l2_input_config(sw_if_index);
  return c && c->mode != MODE_L3;
}

// Puts sw_if_index in a mode: MODE_L3 leaves any bridge domain or
// cross-connect (bd_index, port_type, shg and xc_sw_if_index ignored);
// MODE_L2_BRIDGE joins the bridge domain at bd_index (bd_find_index) with the
// split-horizon group shg; MODE_L2_XC sends everything received on sw_if_index
// out of xc_sw_if_index (one direction; the other needs its own call).
// Changing mode first leaves the old one; every MAC entry pointing at the
// interface, static ones included, is removed when it leaves a bridge domain.
// Returns 0 or VNET_API_ERROR_*:
// INVALID_SW_IF_INDEX, INVALID_SW_IF_INDEX_2 (xc), NO_SUCH_ENTRY (no such
// bridge domain), BD_NOT_MODIFIABLE (domain 0), INVALID_VALUE (shg above 255),
// UNIMPLEMENTED (BVI / UU_FWD ports, classify mode).
u32 set_int_l2_mode(vlib_main_t *vm, vnet_main_t *vnm, u32 mode, u32 sw_if_index, u32 bd_index,
                    l2_bd_port_type_t port_type, u32 shg, u32 xc_sw_if_index);

// Bridge domains by id. bd_find_index: ~0 when there is none.
u32 bd_find_index(u32 bd_id);
// Creates bridge domain bd_id (1..L2_BD_ID_MAX) with L2_BD_FLAGS_DEFAULT, or
// returns the existing one's index. ~0 for an invalid id.
u32 bd_add_bd_index(u32 bd_id);
// Deletes an empty bridge domain: 0, NO_SUCH_ENTRY, BD_NOT_MODIFIABLE, BD_IN_USE.
int bd_delete(u32 bd_id);
// Sets (enable 1) or clears the L2_BD_FLAG_* bits in `flags`. 0 or NO_SUCH_ENTRY.
int bd_set_flags(u32 bd_index, u32 flags, int enable);
u32 bd_get_flags(u32 bd_index);
u32 bd_get_bd_id(u32 bd_index);
void bd_set_learn_limit(u32 bd_index, u32 limit);
u32 bd_get_learn_limit(u32 bd_index);
// Minutes after which a learned MAC not seen again is forgotten (0: never);
// 0, NO_SUCH_ENTRY or INVALID_VALUE (above L2_BD_MAC_AGE_MAX).
int bd_set_mac_age(u32 bd_index, u32 minutes);
u32 bd_get_mac_age(u32 bd_index);
// Members in join order.
std::vector<l2_bd_member_t> bd_get_members(u32 bd_index);
// Indices of every live bridge domain (0 included), ascending.
std::vector<u32> bd_get_indices(void);

// MAC table of a bridge domain.
struct l2fib_entry_t {
  u8 mac[6];
  u32 sw_if_index;
  bool is_static;
};
// 1 and *sw_if_index when known.
int l2fib_lookup(u32 bd_index, const u8 *mac, u32 *sw_if_index);
// Adds or moves a static entry (never moved by learning); 0 or NO_SUCH_ENTRY.
int l2fib_add_static(u32 bd_index, const u8 *mac, u32 sw_if_index);
int l2fib_del(u32 bd_index, const u8 *mac);
// Forgets the learned entries of one port (~0: all ports).
void l2fib_flush(u32 bd_index, u32 sw_if_index);
std::vector<l2fib_entry_t> l2fib_entries(u32 bd_index);
// Learned (not static) entries of the domain.
u32 l2fib_n_learned(u32 bd_index);

// Node indices.
extern vlib_node_registration_t l2_input_node;
extern vlib_node_registration_t l2_flood_node;
extern vlib_node_registration_t l2_output_node;
