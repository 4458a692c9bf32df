// AF_PACKET host interfaces: a Linux interface seen through a packet socket
// with memory-mapped receive and transmit rings (TPACKET_V2), registered as
// the Ethernet interface `host-IFNAME`.
//
// Receive: `af-packet-input` polls the receive ring of every interface whose
// queue is placed on its thread (rx_queue.h) and copies each frame into
// buffers for ethernet-input. A VLAN tag the kernel took out of the frame is
// put back, so bridged frames leave as they came.
// Transmit: the device class's node `af-packet-tx` copies each buffer chain
// into the transmit ring, computes an IPv4 header checksum left to offload
// in software, and kicks the kernel once per frame of buffers. Any thread may
// transmit; a lock per interface serialises the ring.
#pragma once

#include <atomic>
#include <string>

#include "host/infra/error.h"
#include "host/infra/spinlock.h"
#include "host/infra/types.h"
#include "host/vnet/interface/interface.h"

// One memory-mapped ring of fixed-size frames.
struct af_packet_ring_t {
  u8 *base;
  u32 frame_size;
  u32 n_frames;
  u32 next;  // next frame to read (rx) or fill (tx)
};

// Per-interface counters of the driver's own events.
#define foreach_af_packet_error                            \
  _(RX_TRUNCATED, "rx frame larger than the ring frame")   \
  _(RX_NO_BUFFER, "rx out of buffers")                     \
  _(RX_ADMIN_DOWN, "rx while administratively down")       \
  _(TX_RING_FULL, "tx ring full")                          \
  _(TX_TOO_LONG, "tx frame longer than the interface MTU") \
  _(TX_KICK, "tx kick failed")                             \
  _(TX_WRONG_FORMAT, "tx frame refused by the kernel")

enum af_packet_error_t {
#define _(f, s) AF_PACKET_ERROR_##f,
  foreach_af_packet_error
#undef _
      AF_PACKET_N_ERROR,
};

struct af_packet_if_t {
  u32 dev_instance;
  u32 hw_if_index;
  u32 sw_if_index;
  std::string host_if_name;
  int host_if_index;  // Linux ifindex
  u32 host_mtu;
  int fd;
  u8 *ring_mem;
  size_t ring_mem_bytes;
  af_packet_ring_t rx;
  af_packet_ring_t tx;
  clib_spinlock_t tx_lock;
  bool qdisc_bypass;
  u8 hw_addr[6];
  // Kernel drops before the ring (PACKET_STATISTICS), summed on the main thread.
  u64 kernel_packets, kernel_drops;
  std::atomic<u64> errors[AF_PACKET_N_ERROR];
};

struct af_packet_create_if_args_t {
  std::string host_if_name;
  const u8 *hw_addr = nullptr;  // null: the Linux interface's MAC
  // Ring geometry: frames per ring and bytes per frame (0: defaults).
  u32 rx_frames = 0;
  u32 tx_frames = 0;
  u32 frame_size = 0;
  // Out.
  u32 sw_if_index = ~0u;
};

// Creates host-IFNAME. Errors name the Linux call that failed. Main thread.
clib_error_t *af_packet_create_if(af_packet_create_if_args_t *args);
// Deletes host-IFNAME, closing its socket. Main thread.
clib_error_t *af_packet_delete_if(const std::string &host_if_name);
// The interface bound to a Linux interface name, or null.
af_packet_if_t *af_packet_get_if_by_host_name(const std::string &host_if_name);
af_packet_if_t *af_packet_get_if(u32 dev_instance);
u64 af_packet_error_count(const af_packet_if_t *apif, af_packet_error_t e);

extern vnet_device_class_t af_packet_device_class;
extern vlib_node_registration_t af_packet_input_node;

// Driver internals shared by the device and its input node.
uword af_packet_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_if_t *apif);

enum {
  AF_PACKET_INPUT_NEXT_DROP,
  AF_PACKET_INPUT_NEXT_ETHERNET_INPUT,
  AF_PACKET_INPUT_N_NEXT,
};
