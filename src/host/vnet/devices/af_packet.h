// AF_PACKET host interfaces: a Linux interface seen through packet sockets
// with memory-mapped rings (TPACKET_V2), registered as the Ethernet
// interface `host-IFNAME`.
//
// Receive: one socket per receive queue (`num-rx-queues N`); with several,
// the sockets form a PACKET_FANOUT group that spreads flows over them by
// the kernel's flow hash, and each queue is placed on a thread like any
// device queue (rx_queue.h). `af-packet-input` copies each frame into
// buffers for ethernet-input. A VLAN tag the kernel took out of the frame is
// put back, so bridged frames leave as they came. The sockets take the
// virtio-net header (PACKET_VNET_HDR): a checksum Linux left to offload is
// completed, and a frame aggregated by GRO or sent whole by a local TCP
// stack (TSO over veth) arrives whole through the socket's queue and is cut
// into wire-size segments here (af_packet_offload.h). What the kernel drops
// before a ring (PACKET_STATISTICS) is counted as the interface's rx-miss.
// Transmit: the device class's node `af-packet-tx` copies each buffer chain
// into the transmit ring of the calling thread's own socket (one per
// thread, so threads never share a ring or the kernel's ring lock),
// computes an IPv4 header checksum left to offload in software, and kicks
// the kernel once per frame of buffers. Transmissions bypass the kernel's
// queueing discipline (PACKET_QDISC_BYPASS) unless `qdisc-bypass off` is
// given: then they also show in tcpdump on the Linux interface.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "host/infra/error.h"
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
#define foreach_af_packet_error                                  \
  _(RX_TRUNCATED, "rx frame larger than the ring frame")         \
  _(RX_NO_BUFFER, "rx out of buffers")                           \
  _(RX_ADMIN_DOWN, "rx while administratively down")             \
  _(RX_KERNEL_DROP, "rx dropped by the kernel before the ring")  \
  _(RX_OFFLOAD_BAD, "rx offload header does not match the frame") \
  _(RX_SEGMENTED, "rx frames segmented in software")             \
  _(RX_CSUM_COMPLETED, "rx checksums completed in software")     \
  _(TX_RING_FULL, "tx ring full")                                \
  _(TX_TOO_LONG, "tx frame longer than the interface MTU")       \
  _(TX_KICK, "tx kick failed")                                   \
  _(TX_WRONG_FORMAT, "tx frame refused by the kernel")

enum af_packet_error_t {
#define _(f, s) AF_PACKET_ERROR_##f,
  foreach_af_packet_error
#undef _
      AF_PACKET_N_ERROR,
};

struct af_packet_if_t;

// A receive queue: a socket with its ring, polled by one thread.
struct af_packet_rxq_t {
  af_packet_if_t *apif;
  u32 queue_id;
  int fd;
  u8 *ring_mem;
  size_t ring_mem_bytes;
  af_packet_ring_t rx;
  bool vnet_hdr;  // frames are preceded by a virtio-net header
  // Kernel figures (PACKET_STATISTICS, which resets as it is read), summed
  // by whichever thread reads them.
  std::atomic<u64> kernel_packets, kernel_drops;
  u64 next_stats_clock;  // the polling thread's next read, in CPU clocks
};

// A transmit queue: a socket with its ring, used by one thread only.
struct af_packet_txq_t {
  int fd;
  u8 *ring_mem;
  size_t ring_mem_bytes;
  af_packet_ring_t tx;
};

struct af_packet_if_t {
  u32 dev_instance;
  u32 hw_if_index;
  u32 sw_if_index;
  std::string host_if_name;
  int host_if_index;  // Linux ifindex
  u32 host_mtu;
  int fanout_id;  // -1 with one receive queue
  std::vector<af_packet_rxq_t *> rxqs;
  std::vector<af_packet_txq_t *> txqs;  // by thread index
  bool qdisc_bypass;
  u8 hw_addr[6];
  std::atomic<u64> errors[AF_PACKET_N_ERROR];
};

struct af_packet_create_if_args_t {
  std::string host_if_name;
  const u8 *hw_addr = nullptr;  // null: the Linux interface's MAC
  // Ring geometry: frames per ring and bytes per frame (0: defaults).
  u32 rx_frames = 0;
  u32 tx_frames = 0;
  u32 frame_size = 0;
  u32 num_rx_queues = 1;
  bool qdisc_bypass = true;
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
uword af_packet_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, af_packet_rxq_t *rxq);
// Adds what the kernel dropped before rxq's ring since the last read to the
// interface's rx-miss counter (of the calling thread) and to rxq's figures.
void af_packet_read_kernel_stats(vlib_main_t *vm, af_packet_rxq_t *rxq);

enum {
  AF_PACKET_INPUT_NEXT_DROP,
  AF_PACKET_INPUT_NEXT_ETHERNET_INPUT,
  AF_PACKET_INPUT_N_NEXT,
};
