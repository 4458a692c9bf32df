// Interfaces: device classes, hardware interface classes, hardware and
// software interfaces, their flags, MTU, counters and the output path.
//
// Every hardware interface has one software interface (no sub-interfaces);
// software interface 0 is the host's own `local0`, which carries no traffic.
// Interface records live on the heap and do not move; their indices come
// from pools in which a deleted interface's slot is free and reused (last
// freed, first reused).
//
// Threads: interfaces are created, deleted and configured on the main
// thread; these functions take the worker barrier themselves (it is
// recursive), so packet nodes on workers read the tables without locks.
//
// Output path: a node that transmits sets vnet_buffer (b)->sw_if_index[VLIB_TX]
// and sends the buffer to `interface-output`. That node drops it when the
// interface is gone or administratively down (counted), counts tx packets and
// bytes, computes an offloaded IPv4 header checksum in software when the
// hardware lacks VNET_HW_IF_CAP_TX_IP4_CKSUM, and hands it to the hardware
// interface's output node: the device class's transmit node (one per class,
// named "<class name>-tx", its function the class's tx_function; it finds the
// interface from sw_if_index[VLIB_TX]) unless vnet_set_interface_output_node
// named another node. `tunnel-output` (the L3 output node tunnels choose)
// passes everything to interface-output.
#pragma once

#include <atomic>

#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/infra/pool.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4_packet.h"

struct vnet_main_t;
struct vnet_hw_interface_t;

// ---------------------------------------------------------------------------
// Flags and capabilities.

#define VNET_HW_INTERFACE_FLAG_LINK_UP (1 << 0)
#define VNET_HW_INTERFACE_FLAG_HALF_DUPLEX (1 << 1)
#define VNET_HW_INTERFACE_FLAG_FULL_DUPLEX (1 << 2)

#define VNET_SW_INTERFACE_FLAG_ADMIN_UP (1 << 0)

// Hardware capabilities (vnet_hw_interface_t::caps).
#define VNET_HW_IF_CAP_NONE 0ULL
#define VNET_HW_IF_CAP_MAC_FILTER (1ULL << 0)
#define VNET_HW_IF_CAP_TX_IP4_CKSUM (1ULL << 2)
#define VNET_HW_IF_CAP_TX_TCP_CKSUM (1ULL << 3)
#define VNET_HW_IF_CAP_TX_UDP_CKSUM (1ULL << 4)
#define VNET_HW_IF_CAP_TCP_GSO (1ULL << 9)

// What a packet sent to an interface carries (adjacency link types).
enum vnet_link_t : u8 {
  VNET_LINK_IP4 = 0,
  VNET_LINK_IP6,
  VNET_LINK_MPLS,
  VNET_LINK_ETHERNET,
  VNET_LINK_ARP,
  VNET_LINK_NSH,
  VNET_N_LINK_TYPES,
};

// Per-protocol MTU slots of a software interface.
enum vnet_mtu_t { VNET_MTU_L3, VNET_MTU_IP4, VNET_MTU_IP6, VNET_MTU_MPLS, VNET_N_MTU };

// Ethernet interfaces get this L3 MTU (and frame size MTU + 14) unless their
// registration gives a maximum frame size.
#define VNET_ETHERNET_DEFAULT_MTU 9000

// ---------------------------------------------------------------------------
// Device classes: one per kind of device (pg, af_packet, a plug-in's tunnel).

// (vnm, hw_if_index, flags): admin_up_down_function gets the new software
// flags (VNET_SW_INTERFACE_FLAG_ADMIN_UP); interface_add_del_function gets
// is_add (1 created, 0 about to be deleted).
typedef clib_error_t *(vnet_interface_function_t)(vnet_main_t *vnm, u32 if_index, u32 flags);
typedef int(vnet_dev_class_ip_tunnel_desc_t)(u32 sw_if_index, ip46_address_t *src,
                                             ip46_address_t *dst, u8 *is_l2);

// Constant-initialised aggregate: initialise members in declaration order.
//   format_device_name (u32 dev_instance): the interface name; without it
//     the name is "<class name><dev_instance>".
//   format_device (u32 dev_instance, int verbose): device text of
//     `show hardware-interfaces`.
//   format_tx_trace: trace formatter of the class's transmit node.
struct vnet_device_class_t {
  const char *name;
  vlib_node_function_t *tx_function;
  format_function_t *format_device_name;
  format_function_t *format_device;
  format_function_t *format_tx_trace;
  vnet_interface_function_t *admin_up_down_function;
  vnet_interface_function_t *interface_add_del_function;
  vnet_dev_class_ip_tunnel_desc_t *ip_tun_desc;
  // Filled by the host.
  u32 index;
  vnet_device_class_t *next_class_registration;
};

void vnet_device_class_registration_add(vnet_device_class_t *c);
void vnet_device_class_registration_remove(vnet_device_class_t *c);

#define VNET_DEVICE_CLASS(x)                                                                   \
  extern vnet_device_class_t x;                                                                \
  static void __vnet_add_device_class_registration_##x(void) __attribute__((__constructor__)); \
  static void __vnet_add_device_class_registration_##x(void) {                                 \
    vnet_device_class_registration_add(&x);                                                    \
  }                                                                                            \
  static void __vnet_rm_device_class_registration_##x(void) __attribute__((__destructor__));   \
  static void __vnet_rm_device_class_registration_##x(void) {                                  \
    vnet_device_class_registration_remove(&x);                                                 \
  }                                                                                            \
  constinit vnet_device_class_t x

#define VNET_HW_INTERFACE_CLASS_FLAG_P2P (1 << 0)
#define VNET_HW_INTERFACE_CLASS_FLAG_NBMA (1 << 1)

// Constant-initialised aggregate: initialise members in declaration order.
struct vnet_hw_interface_class_t {
  const char *name;
  u32 flags;
  format_function_t *format_address;  // (u8 *address)
  format_function_t *format_header;   // (u8 *header, u32 max_header_bytes)
  // Filled by the host.
  u32 index;
  vnet_hw_interface_class_t *next_class_registration;
};

void vnet_hw_interface_class_registration_add(vnet_hw_interface_class_t *c);
void vnet_hw_interface_class_registration_remove(vnet_hw_interface_class_t *c);

#define VNET_HW_INTERFACE_CLASS(x)                                                                 \
  extern vnet_hw_interface_class_t x;                                                              \
  static void __vnet_add_hw_interface_class_registration_##x(void)                                 \
      __attribute__((__constructor__));                                                            \
  static void __vnet_add_hw_interface_class_registration_##x(void) {                               \
    vnet_hw_interface_class_registration_add(&x);                                                  \
  }                                                                                                \
  static void __vnet_rm_hw_interface_class_registration_##x(void) __attribute__((__destructor__)); \
  static void __vnet_rm_hw_interface_class_registration_##x(void) {                                \
    vnet_hw_interface_class_registration_remove(&x);                                               \
  }                                                                                                \
  constinit vnet_hw_interface_class_t x

// ---------------------------------------------------------------------------
// Interfaces.

// Callbacks of Ethernet drivers (see ethernet.h).
typedef u32(ethernet_flag_change_function_t)(vnet_main_t *vnm, vnet_hw_interface_t *hi, u32 flags);
typedef clib_error_t *(ethernet_set_max_frame_size_function_t)(vnet_main_t *vnm,
                                                               vnet_hw_interface_t *hi,
                                                               u32 frame_size);

struct vnet_hw_interface_t {
  std::string name;
  u32 hw_if_index;
  u32 sw_if_index;
  u32 dev_class_index;
  u32 dev_instance;
  u32 hw_class_index;
  u32 flags;  // VNET_HW_INTERFACE_FLAG_*
  u64 caps;   // VNET_HW_IF_CAP_*
  u8 hw_address[6];
  // Bytes the device adds around a frame (a tunnel's outer headers), and the
  // smallest and largest frame it carries. Informational: shown by
  // `show hardware-interfaces detail`; the MTU that the IPv4 path enforces is
  // the software interface's.
  u32 frame_overhead;
  u32 min_frame_size;
  u32 max_frame_size;
  // Node that receives what interface-output sends to this interface, and
  // its slot among interface-output's next nodes (~0: nothing can be sent).
  u32 output_node_index;
  u32 output_next_index;
  // The device class's transmit node, ~0 when the class has no tx_function.
  u32 tx_node_index;
  // Ethernet callbacks (null when none).
  ethernet_flag_change_function_t *eth_flag_change;
  ethernet_set_max_frame_size_function_t *eth_set_max_frame_size;
};

enum vnet_sw_interface_type_t : u8 {
  VNET_SW_INTERFACE_TYPE_HARDWARE,
};

struct vnet_sw_interface_t {
  u32 sw_if_index;
  u32 sup_sw_if_index;  // itself: there are no sub-interfaces
  u32 hw_if_index;
  vnet_sw_interface_type_t type;
  u32 flags;  // VNET_SW_INTERFACE_FLAG_*
  u32 mtu[VNET_N_MTU];
  // Node that the IPv4 path hands rewritten packets for this interface to:
  // interface-output unless vnet_set_interface_l3_output_node chose another.
  u32 l3_output_node_index;
  // ip4-rewrite's next slot towards l3_output_node_index, added with it
  // (~0 for interface-output, which ip4-rewrite reaches by a fixed slot).
  u32 ip4_rewrite_l3_output_next;
};

// Per-interface counters. Each thread counts in its own array (indexed by
// sw_if_index); readers sum over threads.
enum vnet_interface_counter_type_t {
  VNET_INTERFACE_COUNTER_DROP,  // packets dropped on receive or transmit
  VNET_INTERFACE_COUNTER_PUNT,
  VNET_INTERFACE_COUNTER_RX_ERROR,  // received packets refused (truncated, bad header)
  VNET_INTERFACE_COUNTER_TX_ERROR,  // packets that could not be sent
  // Received packets the driver or the kernel dropped before the host saw
  // them (ring full, no descriptor, a redirect that failed).
  VNET_INTERFACE_COUNTER_RX_MISS,
  VNET_N_SIMPLE_INTERFACE_COUNTER,
};
enum vnet_interface_combined_counter_type_t {
  VNET_INTERFACE_COUNTER_RX,
  VNET_INTERFACE_COUNTER_TX,
  VNET_N_COMBINED_INTERFACE_COUNTER,
};

struct vnet_counter_t {
  u64 packets;
  u64 bytes;
};

struct vnet_interface_counters_t {
  vnet_counter_t combined[VNET_N_COMBINED_INTERFACE_COUNTER];
  u64 simple[VNET_N_SIMPLE_INTERFACE_COUNTER];
};

struct vnet_interface_main_t {
  clib_pool<vnet_hw_interface_t *> hw_interfaces;
  clib_pool<vnet_sw_interface_t *> sw_interfaces;
  // [thread_index][sw_if_index]; grown under the barrier as interfaces appear.
  std::vector<std::vector<vnet_interface_counters_t>> counters;
};

struct vnet_main_t {
  vlib_main_t *vlib_main;
  vnet_interface_main_t interface_main;
  u32 local_interface_hw_if_index;  // 0
  u32 local_interface_sw_if_index;  // 0
};

vnet_main_t *vnet_get_main(void);

// Device and hardware class by index (null when unknown or unloaded).
vnet_device_class_t *vnet_get_device_class(vnet_main_t *vnm, u32 dev_class_index);
vnet_hw_interface_class_t *vnet_get_hw_interface_class(vnet_main_t *vnm, u32 hw_class_index);
vnet_device_class_t *vnet_get_device_class_by_name(const char *name);

// Records by index. The non-null forms require a live index.
always_inline bool vnet_sw_interface_is_valid(vnet_main_t *vnm, u32 sw_if_index) {
  auto &p = vnm->interface_main.sw_interfaces;
  return sw_if_index < p.len() && !p.is_free_index(sw_if_index);
}
always_inline bool vnet_hw_interface_is_valid(vnet_main_t *vnm, u32 hw_if_index) {
  auto &p = vnm->interface_main.hw_interfaces;
  return hw_if_index < p.len() && !p.is_free_index(hw_if_index);
}
always_inline vnet_sw_interface_t *vnet_get_sw_interface(vnet_main_t *vnm, u32 sw_if_index) {
  return *vnm->interface_main.sw_interfaces.elt_at_index(sw_if_index);
}
always_inline vnet_hw_interface_t *vnet_get_hw_interface(vnet_main_t *vnm, u32 hw_if_index) {
  return *vnm->interface_main.hw_interfaces.elt_at_index(hw_if_index);
}
always_inline vnet_sw_interface_t *vnet_get_sw_interface_or_null(vnet_main_t *vnm,
                                                                 u32 sw_if_index) {
  return vnet_sw_interface_is_valid(vnm, sw_if_index) ? vnet_get_sw_interface(vnm, sw_if_index)
                                                      : nullptr;
}
always_inline vnet_hw_interface_t *vnet_get_hw_interface_or_null(vnet_main_t *vnm,
                                                                 u32 hw_if_index) {
  return vnet_hw_interface_is_valid(vnm, hw_if_index) ? vnet_get_hw_interface(vnm, hw_if_index)
                                                      : nullptr;
}
// The hardware interface behind a software interface.
always_inline vnet_hw_interface_t *vnet_get_sup_hw_interface(vnet_main_t *vnm, u32 sw_if_index) {
  return vnet_get_hw_interface(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index);
}
vnet_hw_interface_t *vnet_get_sup_hw_interface_or_null(vnet_main_t *vnm, u32 sw_if_index);
// The hardware interface of (device class, device instance), or null.
vnet_hw_interface_t *vnet_get_hw_interface_by_dev_instance(vnet_main_t *vnm, u32 dev_class_index,
                                                           u32 dev_instance);
// By exact name, ~0 when none.
u32 vnet_sw_interface_find_by_name(vnet_main_t *vnm, const std::string &name);

// Creates a hardware interface of the given classes with its software
// interface (admin down, link down, MTU 0 until set) and calls the device
// class's interface_add_del_function with is_add 1. `address` (6 bytes) may
// be null. Returns the hw_if_index. Ethernet drivers use
// vnet_eth_register_interface instead.
u32 vnet_register_interface(vnet_main_t *vnm, u32 dev_class_index, u32 dev_instance,
                            u32 hw_class_index, const u8 *address);
// Brings the interface down (calling the admin hook), returns it to L3 mode
// (and resets cross-connects that point at it), calls interface_add_del with
// is_add 0 and the add/del callbacks, then frees both slots.
void vnet_delete_hw_interface(vnet_main_t *vnm, u32 hw_if_index);

// Flags. Setting software flags calls the device class's
// admin_up_down_function when the admin state changes; an error from it
// leaves the flags unchanged and is returned.
u32 vnet_hw_interface_get_flags(vnet_main_t *vnm, u32 hw_if_index);
clib_error_t *vnet_hw_interface_set_flags(vnet_main_t *vnm, u32 hw_if_index, u32 flags);
u32 vnet_sw_interface_get_flags(vnet_main_t *vnm, u32 sw_if_index);
clib_error_t *vnet_sw_interface_set_flags(vnet_main_t *vnm, u32 sw_if_index, u32 flags);
clib_error_t *vnet_sw_interface_admin_up(vnet_main_t *vnm, u32 sw_if_index);
clib_error_t *vnet_sw_interface_admin_down(vnet_main_t *vnm, u32 sw_if_index);
always_inline bool vnet_sw_interface_is_admin_up(vnet_main_t *vnm, u32 sw_if_index) {
  return (vnet_get_sw_interface(vnm, sw_if_index)->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) != 0;
}
always_inline bool vnet_hw_interface_is_link_up(vnet_main_t *vnm, u32 hw_if_index) {
  return (vnet_get_hw_interface(vnm, hw_if_index)->flags & VNET_HW_INTERFACE_FLAG_LINK_UP) != 0;
}
// Admin up and link up.
bool vnet_sw_interface_is_up(vnet_main_t *vnm, u32 sw_if_index);

// MTU: sets every protocol's MTU to `mtu`; the per-protocol form one slot.
void vnet_sw_interface_set_mtu(vnet_main_t *vnm, u32 sw_if_index, u32 mtu);
void vnet_sw_interface_set_protocol_mtu(vnet_main_t *vnm, u32 sw_if_index, vnet_mtu_t which,
                                        u32 mtu);
always_inline u32 vnet_sw_interface_get_mtu(vnet_main_t *vnm, u32 sw_if_index, vnet_mtu_t which) {
  return vnet_get_sw_interface(vnm, sw_if_index)->mtu[which];
}

// Output nodes. vnet_set_interface_output_node makes node_index receive
// everything interface-output sends to this hardware interface.
void vnet_set_interface_output_node(vnet_main_t *vnm, u32 hw_if_index, u32 node_index);
// The L3 output node of a software interface, by name; an unknown name is
// refused with a warning and changes nothing. Reset: back to interface-output.
void vnet_set_interface_l3_output_node(vlib_main_t *vm, u32 sw_if_index, const char *node_name);
void vnet_reset_interface_l3_output_node(vlib_main_t *vm, u32 sw_if_index);
// Node index of interface-output.
u32 vnet_interface_output_node_index(void);

// Callbacks run (main thread, under the barrier) when software interfaces
// are created (is_add 1, after the record exists) or deleted (is_add 0,
// before the record goes), and when the admin or link state changes.
typedef clib_error_t *(vnet_sw_interface_add_del_function_t)(vnet_main_t *vnm, u32 sw_if_index,
                                                             u32 is_add);
typedef clib_error_t *(vnet_sw_interface_admin_up_down_function_t)(vnet_main_t *vnm,
                                                                   u32 sw_if_index, u32 flags);
typedef clib_error_t *(vnet_hw_interface_link_up_down_function_t)(vnet_main_t *vnm, u32 hw_if_index,
                                                                  u32 flags);

enum vnet_interface_callback_kind_t {
  VNET_INTERFACE_CALLBACK_SW_ADD_DEL,
  VNET_INTERFACE_CALLBACK_SW_ADMIN_UP_DOWN,
  VNET_INTERFACE_CALLBACK_HW_LINK_UP_DOWN,
  VNET_N_INTERFACE_CALLBACK,
};
struct _vnet_interface_function_list_elt_t {
  void *fp;
  const char *name;
  _vnet_interface_function_list_elt_t *next;
};
void vnet_interface_callback_add(vnet_interface_callback_kind_t kind,
                                 _vnet_interface_function_list_elt_t *e);
void vnet_interface_callback_remove(vnet_interface_callback_kind_t kind,
                                    _vnet_interface_function_list_elt_t *e);

#define _VNET_INTERFACE_FUNCTION(f, kind, tag)                                              \
  static constinit _vnet_interface_function_list_elt_t _vnet_##tag##_##f = {(void *)&f, #f, \
                                                                            nullptr};       \
  static void __vnet_add_##tag##_##f(void) __attribute__((__constructor__));                \
  static void __vnet_add_##tag##_##f(void) {                                                \
    vnet_interface_callback_add(kind, &_vnet_##tag##_##f);                                  \
  }                                                                                         \
  static void __vnet_rm_##tag##_##f(void) __attribute__((__destructor__));                  \
  static void __vnet_rm_##tag##_##f(void) {                                                 \
    vnet_interface_callback_remove(kind, &_vnet_##tag##_##f);                               \
  }
#define VNET_SW_INTERFACE_ADD_DEL_FUNCTION(f) \
  _VNET_INTERFACE_FUNCTION(f, VNET_INTERFACE_CALLBACK_SW_ADD_DEL, sw_add_del)
#define VNET_SW_INTERFACE_ADMIN_UP_DOWN_FUNCTION(f) \
  _VNET_INTERFACE_FUNCTION(f, VNET_INTERFACE_CALLBACK_SW_ADMIN_UP_DOWN, sw_admin)
#define VNET_HW_INTERFACE_LINK_UP_DOWN_FUNCTION(f) \
  _VNET_INTERFACE_FUNCTION(f, VNET_INTERFACE_CALLBACK_HW_LINK_UP_DOWN, hw_link)

// ---------------------------------------------------------------------------
// Counters.

// One writer per counter (its thread), readers anywhere: relaxed atomic loads
// and stores, the same instructions as plain ones on the packet path, so the
// main thread sums them without stopping the workers.
always_inline void vnet_interface_counter_bump(u64 *c, u64 n) {
  std::atomic_ref<u64> r(*c);
  r.store(r.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
always_inline u64 vnet_interface_counter_load(const u64 *c) {
  return std::atomic_ref<u64>(*const_cast<u64 *>(c)).load(std::memory_order_relaxed);
}
always_inline void vnet_interface_counter_add_combined(vnet_main_t *vnm, u32 thread_index,
                                                       u32 counter, u32 sw_if_index, u64 packets,
                                                       u64 bytes) {
  vnet_counter_t &c = vnm->interface_main.counters[thread_index][sw_if_index].combined[counter];
  vnet_interface_counter_bump(&c.packets, packets);
  vnet_interface_counter_bump(&c.bytes, bytes);
}
always_inline void vnet_interface_counter_add_simple(vnet_main_t *vnm, u32 thread_index,
                                                     u32 counter, u32 sw_if_index, u64 n) {
  vnet_interface_counter_bump(
      &vnm->interface_main.counters[thread_index][sw_if_index].simple[counter], n);
}
// Sums over threads (main thread, with the workers running: a packet counted
// meanwhile may be in the sum or not).
vnet_counter_t vnet_interface_counter_get_combined(vnet_main_t *vnm, u32 counter, u32 sw_if_index);
u64 vnet_interface_counter_get_simple(vnet_main_t *vnm, u32 counter, u32 sw_if_index);
void vnet_interface_counters_clear(vnet_main_t *vnm);

// ---------------------------------------------------------------------------
// Names.

// (vnet_main_t *vnm, u32 sw_if_index): the interface name; "DELETED (N)" for
// an index that is not (or no longer) a live interface.
format_function_t format_vnet_sw_if_index_name;
// (vnet_main_t *vnm, vnet_sw_interface_t *si)
format_function_t format_vnet_sw_interface_name;
// (vnet_main_t *vnm, vnet_hw_interface_t *hi)
format_function_t format_vnet_hw_interface_name;
// (vnet_main_t *vnm, u32 hw_if_index)
format_function_t format_vnet_hw_if_index_name;
// (vnet_main_t *vnm, u32 *sw_if_index): one word naming a live interface;
// leaves the input where it was when the word names none.
unformat_function_t unformat_vnet_sw_interface;
// (vnet_main_t *vnm, u32 *hw_if_index)
unformat_function_t unformat_vnet_hw_interface;
