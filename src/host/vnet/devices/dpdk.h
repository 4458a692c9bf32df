// DPDK interfaces: ports of Debian's DPDK poll-mode drivers (PCI NICs and
// virtual devices such as net_af_xdp, net_af_packet, net_ring, net_null)
// registered as Ethernet interfaces.
//
// Start-up: dpdk_eal_init() once, before the host starts (the buffer pool
// keeps an mbuf header in front of every buffer), then dpdk_devices_create()
// after it; dpdk_shutdown() after the host stopped. A device that cannot be
// attached is reported and left out; the others come up.
//
// Buffers: one memory object. Each host buffer is also an mbuf: the rte_mbuf
// sits in the buffer's driver header, its private area is the buffer's
// metadata and its data room is the pre-data area plus the data. The
// mempool that drivers allocate from hands out and takes back host buffers
// (its ops call vlib_buffer_alloc / vlib_buffer_free), so nothing is copied
// between the driver and the graph; AF_XDP maps the same memory as its UMEM.
//
// Receive: `dpdk-input` polls, in bursts, the receive queues placed on its
// thread (rx_queue.h; a port's queues are spread over the workers).
// Transmit: `dpdk-tx` sends bursts on the thread's own transmit queue
// (shared queues, when a port has fewer than threads, take a lock).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/spinlock.h"
#include "host/infra/types.h"
#include "host/vnet/devices/dpdk_config.h"
#include "host/vnet/interface/interface.h"

#define foreach_dpdk_error                                 \
  _(RX_ADMIN_DOWN, "rx while administratively down")       \
  _(RX_MISSED, "rx dropped before the host")               \
  _(TX_NO_DESCRIPTOR, "tx dropped: no free tx descriptor") \
  _(TX_TOO_LONG, "tx frame longer than the port takes")    \
  _(TX_SHARED_COPY, "tx copy of a shared (cloned) buffer") \
  _(TX_NO_BUFFER, "tx out of buffers for a copy")

enum dpdk_error_t {
#define _(f, s) DPDK_ERROR_##f,
  foreach_dpdk_error
#undef _
      DPDK_N_ERROR,
};

struct dpdk_device_t;

struct dpdk_rx_queue_t {
  dpdk_device_t *xd;
  u16 queue_id;
};

struct dpdk_tx_queue_t {
  clib_spinlock_t lock;  // null when the queue has one thread
};

struct dpdk_device_t {
  u32 dev_instance;
  u32 hw_if_index;
  u32 sw_if_index;
  u16 port_id;
  std::string name;         // interface name
  std::string device_name;  // DPDK's (PCI address or vdev name)
  std::string driver_name;
  bool is_vdev;
  bool rx_mbufs_recycled;  // the driver hands back mbufs it was given (net_ring)
  bool started;
  u16 n_rx_queues, n_tx_queues;
  u16 n_rx_desc, n_tx_desc;
  u16 max_frame_size;
  u64 rx_offloads, tx_offloads;          // enabled
  u64 rx_offload_capa, tx_offload_capa;  // what the port offers
  bool tx_ip4_cksum;                     // IPv4 header checksums left to the port
  std::vector<dpdk_rx_queue_t> rxq;
  std::vector<dpdk_tx_queue_t> txq;
  u8 hw_addr[6];
  std::atomic<u64> errors[DPDK_N_ERROR];
  // Drops before the host: the port's own missed and no-mbuf counts, and
  // for an AF_XDP port the Linux interface's receive drops (a redirect into
  // a full socket ring is counted only there). Read by the thread polling
  // queue 0, every 100 ms.
  int linux_ifindex;  // 0: none (not net_af_xdp)
  int netlink_fd;     // -1: not open
  u64 rx_missed_last;
  bool rx_missed_primed;
  u64 next_missed_clock;
};

// Reads the drops before the host since the last read and counts them
// (the interface's rx-miss, the input node's "rx dropped before the host").
void dpdk_read_rx_missed(vlib_main_t *vm, dpdk_device_t *xd);

// EAL arguments the section asks for (argv[0] excluded). No side effects.
std::vector<std::string> dpdk_eal_args(const dpdk_config_t &cfg);
// Starts the EAL once per process, with cfg's memory options; devices are
// attached later. Keeps the calling thread's CPU affinity.
clib_error_t *dpdk_eal_init(const dpdk_config_t &cfg);
bool dpdk_eal_is_initialized(void);
// The arguments it was started with, as one line (empty before).
std::string dpdk_eal_args_line(void);
// Bytes of driver header each host buffer needs (vlib_host_config_t::
// buffer_header_bytes) for the given data size.
u32 dpdk_buffer_header_bytes(u32 buffer_data_size);

// Creates the mempool over the host's buffers (once), then attaches and
// starts each configured device; a device that fails is reported as a
// warning and skipped. Returns the number of devices that came up.
u32 dpdk_devices_create(const dpdk_config_t &cfg);
// Attaches one device (a vdev is probed; a PCI device must be probed by the
// EAL already). Main thread, host running.
clib_error_t *dpdk_device_create(const dpdk_device_config_t &dc, const dpdk_config_t &cfg,
                                 u32 *sw_if_index);
// Takes over a port the EAL already knows (tests: rte_eth_from_rings).
clib_error_t *dpdk_port_create(u16 port_id, const dpdk_device_config_t &dc, u32 *sw_if_index);
// Stops and closes every port and releases the mempool; call after the
// host stopped, so that every buffer a driver held is back in the pool.
void dpdk_shutdown(void);

dpdk_device_t *dpdk_get_device(u32 dev_instance);
dpdk_device_t *dpdk_get_device_by_name(const std::string &name);
u64 dpdk_error_count(const dpdk_device_t *xd, dpdk_error_t e);
// The mempool drivers allocate host buffers from (null before create).
struct rte_mempool *dpdk_buffer_pool(void);

extern vnet_device_class_t dpdk_device_class;
extern vlib_node_registration_t dpdk_input_node;

enum {
  DPDK_INPUT_NEXT_DROP,
  DPDK_INPUT_NEXT_ETHERNET_INPUT,
  DPDK_INPUT_N_NEXT,
};
