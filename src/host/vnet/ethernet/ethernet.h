// Ethernet: MAC addresses, the wire header and 802.1Q tag, Ethernet
// interface registration and the `ethernet-input` node.
//
// ethernet-input takes frames whose current data is the Ethernet header and
// whose vnet_buffer (b)->sw_if_index[VLIB_RX] is the receive interface. It
// drops (with a counted reason, and the interface's drop counter) frames of
// unknown or deleted interfaces, of interfaces that are administratively
// down or not Ethernet, and frames shorter than their header. It sets
// l2_hdr_offset / l3_hdr_offset with their VALID flags. Then:
//  - L2 interfaces (bridge or cross-connect member): the whole frame, tags
//    included and current data unchanged, goes to `l2-input`;
//  - L3 interfaces: 802.1Q / 802.1ad tagged frames are dropped (there are no
//    sub-interfaces); unicast frames for another MAC than the interface's are
//    dropped ("l3 mac mismatch"); the header is stripped and the frame goes,
//    by EtherType, to the node registered for it: 0x0800 "ip4-input",
//    0x0806 "arp-input" (IS_IP4 set for IPv4); any other type is dropped.
#pragma once

#include <string>

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/buffer.h"
#include "host/vlib/node.h"
#include "host/vnet/buffer.h"
#include "host/vnet/interface/interface.h"

struct mac_address_t {
  u8 bytes[6];
};
static_assert(sizeof(mac_address_t) == 6);

always_inline bool mac_address_is_group(const u8 *a) {
  return (a[0] & 1) != 0;
}
always_inline bool mac_address_is_broadcast(const u8 *a) {
  return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}
always_inline bool mac_address_is_zero(const u8 *a) {
  return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}
// The six bytes as a u64 (first byte most significant), and back.
always_inline u64 mac_address_as_u64(const u8 *a) {
  return ((u64)a[0] << 40) | ((u64)a[1] << 32) | ((u64)a[2] << 24) | ((u64)a[3] << 16) |
         ((u64)a[4] << 8) | (u64)a[5];
}
always_inline void mac_address_from_u64(u64 v, u8 *a) {
  for (int i = 5; i >= 0; i--, v >>= 8) a[i] = (u8)v;
}

#define foreach_ethernet_type     \
  _(0x0800, IP4)                  \
  _(0x0806, ARP)                  \
  _(0x8100, VLAN)                 \
  _(0x86DD, IP6)                  \
  _(0x88A8, DOT1AD)               \
  _(0x9100, VLAN_9100)            \
  _(0x6558, TRANSPARENT_BRIDGING) \
  _(0x8847, MPLS)                 \
  _(0x88CC, LLDP)

enum ethernet_type_t : u16 {
#define _(n, f) ETHERNET_TYPE_##f = n,
  foreach_ethernet_type
#undef _
};

struct __attribute__((packed)) ethernet_header_t {
  u8 dst_address[6];
  u8 src_address[6];
  u16 type;  // network order
};
static_assert(sizeof(ethernet_header_t) == 14);

struct __attribute__((packed)) ethernet_vlan_header_t {
  u16 priority_cfi_and_id;  // network order: priority 3 bits, DEI 1 bit, VLAN id 12 bits
  u16 type;                 // network order: the EtherType that follows the tag
};
static_assert(sizeof(ethernet_vlan_header_t) == 4);

always_inline u16 ethernet_vlan_id(const ethernet_vlan_header_t *v) {
  return clib_net_to_host_u16(v->priority_cfi_and_id) & 0x0fff;
}
always_inline bool ethernet_type_is_vlan(u16 type_host_order) {
  return type_host_order == ETHERNET_TYPE_VLAN || type_host_order == ETHERNET_TYPE_DOT1AD ||
         type_host_order == ETHERNET_TYPE_VLAN_9100;
}

// The Ethernet header of a buffer that went through ethernet-input.
always_inline ethernet_header_t *ethernet_buffer_get_header(vlib_buffer_t *b) {
  return (ethernet_header_t *)(b->data + vnet_buffer(b)->l2_hdr_offset);
}

// ---------------------------------------------------------------------------
// Formatting and parsing.

format_function_t format_mac_address;    // (u8 *a): "xx:xx:xx:xx:xx:xx"
format_function_t format_mac_address_t;  // (mac_address_t *a): the same text
format_function_t format_ethernet_type;     // (u32 type, host order): "IP4", ... or "0x88b5"
// (u8 *frame, u32 max_header_bytes; 0: unknown, the header alone is shown):
//   "IP4: 00:01:02:03:04:05 -> 00:0a:0b:0c:0d:0e"
//   "IP4: 00:01:02:03:04:05 -> 00:0a:0b:0c:0d:0e vlan 100 priority 1"
// (source first, then destination; the EtherType named is the one after the
// tags; one " vlan N" per 802.1Q tag, " dot1ad N" per 802.1ad tag, with
// " priority P" and " dei" when set). When max_header_bytes covers more
// than the header, the payload follows on the next line, indented, through
// the buffer formatter of the EtherType's node (ip4-input's for IPv4).
// Fewer bytes than the header (and its tags): "ethernet header truncated".
format_function_t format_ethernet_header_with_length;
format_function_t format_ethernet_header;  // (u8 *frame): header alone
// (mac_address_t *a): "xx:xx:xx:xx:xx:xx" (also "xxxx.xxxx.xxxx")
unformat_function_t unformat_mac_address_t;
unformat_function_t unformat_ethernet_address;  // (u8 *a)
// (u16 *type, host order): a name of the list above ("IP4", "ip4") or a number.
unformat_function_t unformat_ethernet_type_host_byte_order;

// ---------------------------------------------------------------------------
// Ethernet interfaces.

#define ETHERNET_INTERFACE_FLAG_DEFAULT_L3 0
#define ETHERNET_INTERFACE_FLAG_ACCEPT_ALL (1 << 0)  // promiscuous (L2 member)
#define ETHERNET_INTERFACE_FLAG_MTU (1 << 1)

struct vnet_eth_interface_registration_t {
  u32 dev_class_index;
  u32 dev_instance;
  const u8 *address;   // 6 bytes
  u16 max_frame_size;  // 0: default (VNET_ETHERNET_DEFAULT_MTU + 14)
  u16 frame_overhead;  // 0: default (14)
  struct {
    // Called with ETHERNET_INTERFACE_FLAG_ACCEPT_ALL when the interface
    // becomes an L2 member and DEFAULT_L3 when it leaves.
    ethernet_flag_change_function_t *flag_change;
    // Called by `set interface mtu packet N`: frame size N + 14.
    ethernet_set_max_frame_size_function_t *set_max_frame_size;
  } cb;
};

// Registers an Ethernet interface of the Ethernet hardware class: name from
// the device class, MAC from the registration, software MTU from the frame
// size, admin and link down. Returns the hw_if_index.
u32 vnet_eth_register_interface(vnet_main_t *vnm, vnet_eth_interface_registration_t *r);
void ethernet_delete_interface(vnet_main_t *vnm, u32 hw_if_index);
// Ethernet hardware class index; true for interfaces of that class.
u32 ethernet_hw_interface_class_index(void);
bool vnet_hw_interface_is_ethernet(vnet_main_t *vnm, u32 hw_if_index);
// Calls the driver's flag_change callback (0 when there is none).
u32 ethernet_set_flags(vnet_main_t *vnm, u32 hw_if_index, u32 flags);

// EtherType dispatch of ethernet-input on L3 interfaces: frames of `type`
// (host order) go to node_index. IPv4 and ARP are registered by name at
// start. Main thread, under the barrier.
void ethernet_register_input_type(vlib_main_t *vm, u16 type, u32 node_index);

// Error counters of ethernet-input (index into its error strings).
#define foreach_ethernet_input_error                           \
  _(NONE, "no error")                                          \
  _(INVALID_INTERFACE, "unknown or deleted receive interface") \
  _(INTERFACE_DOWN, "interface is administratively down")      \
  _(NOT_ETHERNET, "receive interface is not Ethernet")         \
  _(TRUNCATED, "frame shorter than its Ethernet header")       \
  _(VLAN_ON_L3, "tagged frame on an L3 interface")             \
  _(L3_MAC_MISMATCH, "l3 mac mismatch")                        \
  _(UNKNOWN_TYPE, "unknown ethernet type")

enum ethernet_input_error_t {
#define _(f, s) ETHERNET_ERROR_##f,
  foreach_ethernet_input_error
#undef _
      ETHERNET_N_ERROR,
};

extern vlib_node_registration_t ethernet_input_node;
