// DPDK interfaces: EAL start-up, the mempool over the host's buffers, port
// set-up, the device class and its transmit function.
//
// DPDK's headers come before the host's: the host's always_inline macro
// would rewrite their attributes.
#include <rte_dev.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_log.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/vnet/devices/dpdk.h"

#include <chrono>
#include <cstring>

#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/dpdk_priv.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vlib/host.h"

namespace {

// By dev_instance. Records never move; never destroyed while the process
// lives (workers of a host that was not stopped may still transmit).
std::vector<dpdk_device_t *> &dpdk_devices = *new std::vector<dpdk_device_t *>;

// Indexed by dpdk_error_t in format_dpdk_device, so the strings have to keep the order and the
// number of that enum's values.
const char *const dpdk_error_strings[] = {
#define _(f, s) s,
    foreach_dpdk_error
#undef _
};

bool eal_initialized = false;
std::string eal_args_line;
rte_mempool *buffer_pool = nullptr;
// Objects the mempool is populated with are free host buffers already, and
// stay host buffers when it is freed.
bool pool_populating = false;
bool pool_detaching = false;
// Bytes from an mbuf's buf_addr to the end of its buffer: the host's pre-data area plus the
// default data size. With a pre-data area of 128 and a data size of 2048 it would be 2176.
// dpdk_pool_create sets it before dpdk_mbuf_init copies it into buf_len.
u16 pool_data_room = 0;

constexpr u16 DPDK_DEFAULT_RX_DESC = 1024;
constexpr u16 DPDK_DEFAULT_TX_DESC = 1024;
// Used both to register the ops table and to look it up by name when the mempool is made, so the
// two uses cannot drift apart.
constexpr const char *DPDK_POOL_OPS = "v2uzur_vlib";
// Passed both to rte_mempool_calc_obj_size in dpdk_buffer_header_bytes and to
// rte_mempool_create_empty in dpdk_pool_create. The flags affect the object's padding, so
// different flags in the two places could give a header size or a stride that no longer matches
// the host's buffers.
constexpr u32 DPDK_POOL_FLAGS = RTE_MEMPOOL_F_NO_SPREAD | RTE_MEMPOOL_F_NO_IOVA_CONTIG;

// fmt must hold exactly two %s, the first for who and the second for the error text. rv may have
// either sign, since DPDK calls return negative codes while rte_errno is positive: -22 and 22 give
// the same message.
clib_error_t *dpdk_error(const char *fmt, const std::string &who, int rv) {
  return clib_error_return(0, fmt, who.c_str(), rte_strerror(rv < 0 ? -rv : rv));
}

// ---------------------------------------------------------------------------
// Mempool ops: drivers allocate and free host buffers.

int dpdk_pool_alloc(rte_mempool *) {
  // Nothing to set up or tear down: the free objects live in the host's own buffer pool, and the
  // mempool keeps no ring or stack of them.
  return 0;
}
void dpdk_pool_free(rte_mempool *) {}

// Turns the mbufs back into buffer indices and frees them to the host in batches that fit the
// array on the stack. If VLIB_FRAME_SIZE is 256, 600 objects go as 256, 256 and 88. During
// populating it must do nothing, because the objects it is given are already free in the host's
// pool and would be freed twice.
int dpdk_pool_enqueue(rte_mempool *, void *const *objs, unsigned n) {
  if (pool_populating) return 0;
  vlib_main_t *vm = vlib_get_main();
  u32 bi[VLIB_FRAME_SIZE];
  while (n) {
    u32 k = clib_min(n, (u32)VLIB_FRAME_SIZE);
    for (u32 i = 0; i < k; i++) {
      auto *m = (rte_mbuf *)objs[i];
      bi[i] = vlib_get_buffer_index(vm, dpdk_mbuf_to_buffer(m));
    }
    // DPDK returns the segments of a chain as separate objects, so the host's own next links must
    // not be followed here; a later segment would otherwise be freed once through its link and
    // once as an object.
    vlib_buffer_free_no_next(vm, bi, k);
    objs += k;
    n -= k;
  }
  return 0;
}

// All or nothing, as the mempool API expects.
int dpdk_pool_dequeue(rte_mempool *, void **objs, unsigned n) {
  // While rte_mempool_free takes the objects out, the host's allocator is left out of it. Null
  // objects and a success code let the mempool count down without taking buffers away from the
  // host.
  if (pool_detaching) {
    for (unsigned i = 0; i < n; i++) objs[i] = nullptr;
    return 0;
  }
  vlib_main_t *vm = vlib_get_main();
  u32 bi[VLIB_FRAME_SIZE];
  unsigned done = 0;
  while (done < n) {
    u32 k = clib_min(n - done, (u32)VLIB_FRAME_SIZE);
    u32 got = vlib_buffer_alloc(vm, bi, k);
    for (u32 i = 0; i < got; i++) objs[done + i] = dpdk_buffer_to_mbuf(vlib_get_buffer(vm, bi[i]));
    done += got;
    // The host may hand out fewer buffers than asked. Whatever was gathered, from this batch and
    // the earlier ones, then goes back before the failure is reported. If 256 were gathered and
    // the next batch gives 10 of 44, done is 266 and all 266 are freed.
    if (got < k) {
      for (unsigned i = 0; i < done; i++) {
        u32 b = vlib_get_buffer_index(vm, dpdk_mbuf_to_buffer((rte_mbuf *)objs[i]));
        vlib_buffer_free_no_next(vm, &b, 1);
      }
      return -ENOBUFS;
    }
  }
  return 0;
}

// Reports the host's free buffers, so the figure also moves with buffers taken or freed outside
// DPDK.
unsigned dpdk_pool_get_count(const rte_mempool *) {
  return vlib_buffer_n_free();
}

// Filled in by a lambda during static initialisation, so the table is complete before
// dpdk_eal_init registers it.
rte_mempool_ops dpdk_pool_ops = [] {
  rte_mempool_ops o = {};
  snprintf(o.name, sizeof o.name, "%s", DPDK_POOL_OPS);
  o.alloc = dpdk_pool_alloc;
  o.free = dpdk_pool_free;
  o.enqueue = dpdk_pool_enqueue;
  o.dequeue = dpdk_pool_dequeue;
  o.get_count = dpdk_pool_get_count;
  return o;
}();

// The static part of each mbuf; what a driver sets per packet it sets itself.
void dpdk_mbuf_init(rte_mempool *mp, void *, void *obj, unsigned) {
  auto *m = (rte_mbuf *)obj;
  memset(m, 0, sizeof *m);
  m->priv_size = DPDK_MBUF_PRIV_SIZE;
  m->buf_addr = (u8 *)(m + 1) + DPDK_MBUF_PRIV_SIZE;
  rte_iova_t iova = rte_mempool_virt2iova(obj);
  // The bad-address marker is passed on as it is: adding the offset to it would give a value that
  // no longer compares equal to RTE_BAD_IOVA and looks like a real address.
  m->buf_iova = iova == RTE_BAD_IOVA ? RTE_BAD_IOVA : iova + sizeof *m + DPDK_MBUF_PRIV_SIZE;
  m->buf_len = pool_data_room;
  m->data_off = RTE_PKTMBUF_HEADROOM;
  m->pool = mp;
  m->nb_segs = 1;
  m->port = RTE_MBUF_PORT_INVALID;
  rte_mbuf_refcnt_set(m, 1);
}

// Lays a DPDK mempool over the memory the host's buffers already occupy, so an mbuf and a host
// buffer are two views of one slot. It needs the EAL to be running, and once it has succeeded a
// further call returns at once. buffer_pool is set only at the end, after the sizes and the
// position of the first object have been checked.
clib_error_t *dpdk_pool_create(void) {
  if (buffer_pool) return nullptr;
  vlib_buffer_memory_t mem = vlib_buffer_memory();
  vlib_main_t *vm = vlib_get_main();
  u32 data_size = vlib_buffer_get_default_data_size(vm);
  // The host's pool has to be laid out with the room dpdk_buffer_header_bytes asks for. That
  // cannot be changed once buffers exist, so a mismatch ends here with an error.
  if (mem.header_bytes != dpdk_buffer_header_bytes(data_size))
    return clib_error_return(0, "dpdk: the buffer pool was made without room for mbuf headers");
  pool_data_room = (u16)(VLIB_BUFFER_PRE_DATA_SIZE + data_size);
  u32 elt_size = sizeof(rte_mbuf) + DPDK_MBUF_PRIV_SIZE + pool_data_room;
  // The cache size is 0: DPDK keeps no per-lcore stock of objects, and allocations and frees go
  // straight to the ops above. A cache would hold buffers that the host could neither see nor hand
  // out. No memory is attached yet, as the ops have to be chosen before populating.
  rte_mempool *mp =
      rte_mempool_create_empty("v2uzur_buffers", mem.n_buffers, elt_size, 0,
                               sizeof(rte_pktmbuf_pool_private), SOCKET_ID_ANY, DPDK_POOL_FLAGS);
  if (!mp) return dpdk_error("dpdk: %s: %s", "cannot create the mempool", rte_errno);
  if (int rv = rte_mempool_set_ops_byname(mp, DPDK_POOL_OPS, nullptr); rv < 0) {
    rte_mempool_free(mp);
    return dpdk_error("dpdk: %s: %s", "mempool ops", rv);
  }
  rte_pktmbuf_pool_private priv = {};
  priv.mbuf_data_room_size = pool_data_room;
  priv.mbuf_priv_size = DPDK_MBUF_PRIV_SIZE;
  rte_pktmbuf_pool_init(mp, &priv);
  // Objects are placed one after another, so slot i starts at i times this sum, while the host
  // places buffer i at i times mem.stride. A difference of only 64 bytes would put object 1 64
  // bytes off its buffer and object 10 640 bytes off.
  if (mp->header_size + mp->elt_size + mp->trailer_size != mem.stride) {
    rte_mempool_free(mp);
    return clib_error_return(0, "dpdk: mempool object size %u differs from the buffer stride %u",
                             mp->header_size + mp->elt_size + mp->trailer_size, mem.stride);
  }
  // In VA mode a device address equals the virtual address, so the start of the block serves for
  // the whole range. In the other mode no single start address is known for the block, and the
  // objects are marked as having none.
  rte_iova_t iova =
      rte_eal_iova_mode() == RTE_IOVA_VA ? (rte_iova_t)(uintptr_t)mem.block : RTE_BAD_IOVA;
  pool_populating = true;
  int n = rte_mempool_populate_iova(mp, (char *)mem.block, iova, (size_t)mem.n_buffers * mem.stride,
                                    nullptr, nullptr);
  pool_populating = false;
  rte_mbuf *first = dpdk_buffer_to_mbuf(vlib_get_buffer(vm, 0));
  void *first_obj = nullptr;
  rte_mempool_obj_iter(
      mp,
      [](rte_mempool *, void *arg, void *obj, unsigned i) {
        if (i == 0) *(void **)arg = obj;
      },
      &first_obj);
  if (n != (int)mem.n_buffers || first_obj != first) {
    rte_mempool_free(mp);
    return clib_error_return(0, "dpdk: mempool over the buffers: %d of %u objects, misplaced", n,
                             mem.n_buffers);
  }
  // Runs only after the layout has been confirmed, because it clears the mbuf header in each slot.
  // With a wrong layout it would write over buffer contents.
  rte_mempool_obj_iter(mp, dpdk_mbuf_init, nullptr);
  buffer_pool = mp;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Ports.

void dpdk_device_free(dpdk_device_t *xd) {
  for (dpdk_tx_queue_t &q : xd->txq)
    if (q.lock) clib_spinlock_free(&q.lock);
  if (xd->netlink_fd >= 0) close(xd->netlink_fd);
  delete xd;
}

// dev_instance is only meaningful within one device class. Without the class check, instance 0 of
// some other driver would be taken for the first DPDK device. The result is null for an unknown
// interface too, and the transmit function then drops the packets.
dpdk_device_t *dpdk_if_of_sw(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi || hi->dev_class_index != dpdk_device_class.index) return nullptr;
  return dpdk_get_device(hi->dev_instance);
}

// The host sees the link as up only while the port reports link and the interface is
// administratively up. dpdk_admin_up_down applies the same rule, so the next poll does not undo
// what it set. The query does not wait for link negotiation, and flags are pushed only when they
// differ from the current ones.
void dpdk_update_link(dpdk_device_t *xd) {
  vnet_main_t *vnm = vnet_get_main();
  rte_eth_link link = {};
  if (rte_eth_link_get_nowait(xd->port_id, &link) != 0) return;
  u32 flags = 0;
  if (link.link_status == RTE_ETH_LINK_UP && vnet_sw_interface_is_admin_up(vnm, xd->sw_if_index))
    flags = VNET_HW_INTERFACE_FLAG_LINK_UP |
            (link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? VNET_HW_INTERFACE_FLAG_FULL_DUPLEX
                                                          : VNET_HW_INTERFACE_FLAG_HALF_DUPLEX);
  if (vnet_get_hw_interface(vnm, xd->hw_if_index)->flags != flags)
    vnet_hw_interface_set_flags(vnm, xd->hw_if_index, flags);
}

// Link state, polled from the main loop once a second.
void dpdk_link_hook(vlib_main_t *vm, void *) {
  // Initialised on the first call, before now is read, so that first call polls at once. The
  // steady clock keeps the interval right when the wall clock is changed.
  static auto next = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  if (now < next) return;
  next = now + std::chrono::seconds(1);
  for (dpdk_device_t *xd : dpdk_devices)
    if (xd) dpdk_update_link(xd);
}

}  // namespace

// ---------------------------------------------------------------------------
// EAL.

std::vector<std::string> dpdk_eal_args(const dpdk_config_t &cfg) {
  std::vector<std::string> a;
  // The first CPU we may run on is the EAL's main lcore; the host keeps its
  // own threads and affinities.
  cpu_set_t set;
  // Stays 0 when the affinity cannot be read. Otherwise it becomes the lowest allowed CPU: a
  // process confined to CPUs 4-7 passes "-l 4".
  int first_cpu = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &set)) {
        first_cpu = c;
        break;
      }
  a.push_back("-l");
  a.push_back(std::to_string(first_cpu));
  // One instance per daemon, nothing shared through the file system.
  a.push_back("--no-shconf");
  a.push_back("--no-telemetry");
  // The process id in the prefix keeps two daemons on one machine from using the same run-time
  // directory.
  a.push_back(format(std::string(), "--file-prefix=v2uzur%d", (int)getpid()));
  if (cfg.no_huge) {
    a.push_back("--no-huge");
    // Without huge pages the EAL takes one total, so the per-socket figures are added up:
    // "512,256" gives 768. At the last figure find returns npos; substr cuts the oversized length
    // at the end of the string, and i is then set to the size, which ends the loop. An empty list,
    // or one that adds up to 0, gives 256.
    u64 mb = 0;
    for (size_t i = 0; i < cfg.socket_mem.size();) {
      size_t c = cfg.socket_mem.find(',', i);
      mb += strtoull(cfg.socket_mem.substr(i, c - i).c_str(), nullptr, 10);
      i = c == std::string::npos ? cfg.socket_mem.size() : c + 1;
    }
    a.push_back("-m");
    a.push_back(std::to_string(mb ? mb : 256));
  } else if (!cfg.socket_mem.empty()) {
    a.push_back("--socket-mem");
    a.push_back(cfg.socket_mem);
  }
  bool any_pci = false;
  // With an allow list the EAL probes only the PCI devices named in it. When none is named,
  // --no-pci is needed below, as an empty list would let it probe whatever it finds.
  for (const dpdk_device_config_t &d : cfg.devices)
    if (!d.is_vdev && !cfg.no_pci) {
      a.push_back("-a");
      a.push_back(d.id);
      any_pci = true;
    }
  if (!any_pci) a.push_back("--no-pci");
  a.push_back("--log-level=" + (cfg.log_level.empty() ? std::string("notice") : cfg.log_level));
  return a;
}

// Call this before making ports or the mempool; once the EAL is up, further calls return at once.
// The ops table is registered first, so its name is known by the time dpdk_pool_create looks it
// up.
clib_error_t *dpdk_eal_init(const dpdk_config_t &cfg) {
  if (eal_initialized) return nullptr;
  std::vector<std::string> args = dpdk_eal_args(cfg);
  args.insert(args.begin(), "v2uzurd");
  // The pointers lead into the strings of args, so args must not change while argv is in use. The
  // terminating null is left out of the count passed to rte_eal_init.
  std::vector<char *> argv;
  for (std::string &s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Its messages go with ours, to standard error; standard output is the CLI's.
  rte_openlog_stream(stderr);
  // rte_eal_init pins the calling thread to the main lcore's CPU. The old mask is saved before and
  // put back on success and failure alike; otherwise this thread, and the threads it creates
  // later, would stay on that one CPU.
  cpu_set_t set;
  bool have_set = pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0;
  rte_mempool_register_ops(&dpdk_pool_ops);
  int rv = rte_eal_init((int)argv.size() - 1, argv.data());
  if (have_set) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rv < 0) {
    std::string line;
    for (size_t i = 1; i < args.size(); i++) line += (i > 1 ? " " : "") + args[i];
    return clib_error_return(0, "dpdk: cannot start the EAL (%s): %s", line.c_str(),
                             rte_strerror(rte_errno));
  }
  eal_initialized = true;
  // Built from args and not from argv, whose entries the EAL's option parsing may reorder. Index
  // 0, the program name, is left out.
  for (size_t i = 1; i < args.size(); i++) eal_args_line += (i > 1 ? " " : "") + args[i];
  return nullptr;
}

bool dpdk_eal_is_initialized(void) {
  return eal_initialized;
}

std::string dpdk_eal_args_line(void) {
  return eal_args_line;
}

// The bytes the host must keep free before a buffer for DPDK's use: the mempool's own object
// header and the rte_mbuf. elt_size has to be the same sum as in dpdk_pool_create, because the
// object header's size and padding are worked out from it.
u32 dpdk_buffer_header_bytes(u32 buffer_data_size) {
  rte_mempool_objsz sz;
  u32 elt_size =
      sizeof(rte_mbuf) + DPDK_MBUF_PRIV_SIZE + VLIB_BUFFER_PRE_DATA_SIZE + buffer_data_size;
  rte_mempool_calc_obj_size(elt_size, DPDK_POOL_FLAGS, &sz);
  return sz.header_size + (u32)sizeof(rte_mbuf);
}

rte_mempool *dpdk_buffer_pool(void) {
  return buffer_pool;
}

// Gives null for an index past the end as well as for an empty slot, so callers can pass a stale
// instance and test the result.
dpdk_device_t *dpdk_get_device(u32 dev_instance) {
  return dev_instance < dpdk_devices.size() ? dpdk_devices[dev_instance] : nullptr;
}

dpdk_device_t *dpdk_get_device_by_name(const std::string &name) {
  for (dpdk_device_t *xd : dpdk_devices)
    if (xd && xd->name == name) return xd;
  return nullptr;
}

namespace {

// The Linux interface's receive drops (dropped, missed, fifo), by netlink.
bool dpdk_linux_rx_drops(dpdk_device_t *xd, u64 *drops) {
  if (xd->netlink_fd < 0) {
    xd->netlink_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (xd->netlink_fd < 0) return false;
    // 100000 microseconds, so a missing reply holds the caller up for 100 ms at most.
    timeval tv = {0, 100000};
    setsockopt(xd->netlink_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } req = {};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = xd->linux_ifindex;
  if (send(xd->netlink_fd, &req, sizeof req, 0) != (ssize_t)sizeof req) return false;
  alignas(nlmsghdr) u8 buf[16384];
  ssize_t n = recv(xd->netlink_fd, buf, sizeof buf, 0);
  if (n < (ssize_t)NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  auto *nh = (nlmsghdr *)buf;
  // Rejects an error reply, and a message that claims more bytes than were received; the attribute
  // walk below relies on nlmsg_len.
  if (nh->nlmsg_type != RTM_NEWLINK || nh->nlmsg_len > (u32)n) return false;
  int len = (int)nh->nlmsg_len - (int)NLMSG_LENGTH(sizeof(ifinfomsg));
  for (rtattr *a = IFLA_RTA((ifinfomsg *)NLMSG_DATA(nh)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    // An attribute shorter than the structure is passed over, since the copy below would read past
    // its end. The copy itself is needed because netlink aligns attributes to 4 bytes only, while
    // the structure holds 64-bit fields.
    if (a->rta_type != IFLA_STATS64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) continue;
    rtnl_link_stats64 st;
    memcpy(&st, RTA_DATA(a), sizeof st);
    *drops = st.rx_dropped + st.rx_missed_errors + st.rx_fifo_errors;
    return true;
  }
  return false;
}

}  // namespace

// Turns running totals into increments. If the first reading is 500, it is only remembered; a
// second reading of 530 then adds 30 to the device's error count, the input node's counter and the
// interface's miss counter.
void dpdk_read_rx_missed(vlib_main_t *vm, dpdk_device_t *xd) {
  u64 total = 0;
  rte_eth_stats st = {};
  if (rte_eth_stats_get(xd->port_id, &st) == 0) total = st.imissed + st.rx_nombuf;
  u64 linux_drops = 0;
  // For AF_XDP the Linux figure holds the socket's own drops (imissed) too.
  if (xd->linux_ifindex > 0 && dpdk_linux_rx_drops(xd, &linux_drops))
    total = linux_drops + st.rx_nombuf;
  if (!xd->rx_missed_primed) {
    // What the interface dropped before it was ours is not ours to count.
    xd->rx_missed_primed = true;
    xd->rx_missed_last = total;
    return;
  }
  // A total that has not grown adds nothing. This also keeps the unsigned subtraction below from
  // wrapping to a huge count when the total has gone down.
  if (total <= xd->rx_missed_last) return;
  u64 n = total - xd->rx_missed_last;
  xd->rx_missed_last = total;
  dpdk_count_error(xd, DPDK_ERROR_RX_MISSED, n);
  vlib_node_increment_counter(vm, dpdk_input_node.index, DPDK_ERROR_RX_MISSED, n);
  vnet_interface_counter_add_simple(vnet_get_main(), vm->thread_index,
                                    VNET_INTERFACE_COUNTER_RX_MISS, xd->sw_if_index, n);
}

u64 dpdk_error_count(const dpdk_device_t *xd, dpdk_error_t e) {
  return xd->errors[e].load(std::memory_order_relaxed);
}

// Works in two stages. First the port is checked, configured, given its queues and started while
// the host does not know it yet, so a failure only has to free the record. Then, with the workers
// held, it enters the device table and is registered as an Ethernet interface. The order of the
// DPDK calls is fixed: configure, queue set-up, start.
clib_error_t *dpdk_port_create(u16 port_id, const dpdk_device_config_t &dc, u32 *sw_if_index) {
  if (clib_error_t *e = dpdk_pool_create()) return e;
  char devname[RTE_ETH_NAME_MAX_LEN] = {};
  rte_eth_dev_get_name_by_port(port_id, devname);
  std::string name =
      dc.name.empty() ? (dc.is_vdev ? std::string(devname) : "dpdk-" + dc.id) : dc.name;
  vnet_main_t *vnm = vnet_get_main();
  if (dpdk_get_device_by_name(name) || vnet_sw_interface_find_by_name(vnm, name.c_str()) != ~0u)
    return clib_error_return(0, "dpdk: %s: an interface of that name exists", name.c_str());
  for (dpdk_device_t *o : dpdk_devices)
    if (o && o->port_id == port_id)
      return clib_error_return(0, "dpdk: %s: port %u is %s already", devname, port_id,
                               o->name.c_str());

  rte_eth_dev_info di;
  if (int rv = rte_eth_dev_info_get(port_id, &di); rv != 0)
    return dpdk_error("dpdk: %s: device info: %s", devname, rv);
  auto *xd = new dpdk_device_t{};
  xd->port_id = port_id;
  xd->name = name;
  xd->device_name = devname;
  xd->driver_name = di.driver_name ? di.driver_name : "?";
  xd->is_vdev = dc.is_vdev;
  xd->rx_mbufs_recycled = xd->driver_name == "net_ring";
  // Marks the socket as not opened. Zero would not do: it is a valid descriptor, and
  // dpdk_device_free would close it.
  xd->netlink_fd = -1;
  if (xd->driver_name == "net_af_xdp") {
    // The added comma lets the search match "iface=" only at the start of an argument. It also
    // shifts positions by one, so at is the place of "iface=" in devargs itself. For
    // "iface=eth0,start_queue=0", at is 0, substr(6) starts at "eth0" and the cut at the comma
    // leaves "eth0". An unknown name gives index 0, which turns the netlink reading off.
    size_t at = ("," + dc.devargs).find(",iface=");
    if (at != std::string::npos) {
      std::string ifname = dc.devargs.substr(at + 6);
      ifname = ifname.substr(0, ifname.find(','));
      xd->linux_ifindex = (int)if_nametoindex(ifname.c_str());
    }
  }
  xd->hw_if_index = xd->sw_if_index = ~0u;
  u32 n_threads = (u32)vlib_mains.size();
  u32 nrxq = dc.num_rx_queues ? dc.num_rx_queues : 1;
  // Defaults to one transmit queue per host thread, as far as the port has them: 4 threads on a
  // port with 2 queues get 2. A port that reports no transmit queues gives 0 here and is refused
  // below.
  u32 ntxq = dc.num_tx_queues ? dc.num_tx_queues : clib_min(n_threads, (u32)di.max_tx_queues);
  auto fail = [&](clib_error_t *e) {
    if (xd->started) rte_eth_dev_stop(port_id);
    dpdk_device_free(xd);
    return e;
  };
  if (nrxq > di.max_rx_queues)
    return fail(clib_error_return(0, "dpdk: %s: %u rx queues asked, the port has at most %u",
                                  name.c_str(), nrxq, di.max_rx_queues));
  if (ntxq > di.max_tx_queues || ntxq == 0)
    return fail(clib_error_return(0, "dpdk: %s: %u tx queues asked, the port has at most %u",
                                  name.c_str(), ntxq, di.max_tx_queues));
  xd->n_rx_queues = (u16)nrxq;
  xd->n_tx_queues = (u16)ntxq;
  xd->rx_offload_capa = di.rx_offload_capa;
  xd->tx_offload_capa = di.tx_offload_capa;

  rte_eth_conf conf = {};
  u64 rx_want = RTE_ETH_RX_OFFLOAD_IPV4_CKSUM | RTE_ETH_RX_OFFLOAD_UDP_CKSUM |
                RTE_ETH_RX_OFFLOAD_TCP_CKSUM | RTE_ETH_RX_OFFLOAD_SCATTER;
  u64 tx_want = RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
  // Only offloads the port offers are requested, as configuring others would fail. What was
  // granted is kept in the record, since the transmit path chooses by it: without MULTI_SEGS it
  // flattens chains, and without IPV4_CKSUM it computes the checksum in software.
  xd->rx_offloads = conf.rxmode.offloads = di.rx_offload_capa & rx_want;
  xd->tx_offloads = conf.txmode.offloads = di.tx_offload_capa & tx_want;
  xd->tx_ip4_cksum = xd->tx_offloads & RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
  // Spreading flows over queues needs more than one queue and a port that can hash. The hash types
  // are cut down to those the port supports, because unsupported ones can make the configure call
  // fail.
  if (nrxq > 1 && di.flow_type_rss_offloads) {
    conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
    conf.rx_adv_conf.rss_conf.rss_hf =
        (RTE_ETH_RSS_IP | RTE_ETH_RSS_TCP | RTE_ETH_RSS_UDP) & di.flow_type_rss_offloads;
  }
  if (int rv = rte_eth_dev_configure(port_id, (u16)nrxq, (u16)ntxq, &conf); rv < 0)
    return fail(dpdk_error("dpdk: %s: configure: %s", name, rv));
  u16 nrxd = (u16)(dc.num_rx_desc ? dc.num_rx_desc : DPDK_DEFAULT_RX_DESC);
  u16 ntxd = (u16)(dc.num_tx_desc ? dc.num_tx_desc : DPDK_DEFAULT_TX_DESC);
  // Fits both counts to the driver's limits and alignment, and may change them. The queues are set
  // up with the adjusted values, and those are the ones shown to the user.
  rte_eth_dev_adjust_nb_rx_tx_desc(port_id, &nrxd, &ntxd);
  xd->n_rx_desc = nrxd;
  xd->n_tx_desc = ntxd;
  int socket = rte_eth_dev_socket_id(port_id);
  for (u16 q = 0; q < nrxq; q++) {
    rte_eth_rxconf rxc = di.default_rxconf;
    rxc.offloads = xd->rx_offloads;
    if (int rv = rte_eth_rx_queue_setup(port_id, q, nrxd, (unsigned)socket, &rxc, buffer_pool);
        rv < 0)
      return fail(dpdk_error("dpdk: %s: rx queue setup: %s", name, rv));
  }
  for (u16 q = 0; q < ntxq; q++) {
    rte_eth_txconf txc = di.default_txconf;
    txc.offloads = xd->tx_offloads;
    if (int rv = rte_eth_tx_queue_setup(port_id, q, ntxd, (unsigned)socket, &txc); rv < 0)
      return fail(dpdk_error("dpdk: %s: tx queue setup: %s", name, rv));
  }
  u16 mtu = 1500;
  rte_eth_dev_get_mtu(port_id, &mtu);
  // The MTU leaves out the 14 bytes of Ethernet header, so 1500 gives 1514. If the MTU cannot be
  // read, the 1500 set above stands.
  xd->max_frame_size = (u16)(mtu + 14);
  rte_ether_addr mac;
  if (rte_eth_macaddr_get(port_id, &mac) == 0) memcpy(xd->hw_addr, mac.addr_bytes, 6);
  // A bridge port sees frames for every address; ports that cannot say so
  // (virtual devices) see them anyway.
  (void)rte_eth_promiscuous_enable(port_id);
  if (int rv = rte_eth_dev_start(port_id); rv < 0)
    return fail(dpdk_error("dpdk: %s: start: %s", name, rv));
  xd->started = true;

  // Sized once, before the addresses of its elements are handed to the receive queues below. A
  // later resize could move the elements and leave those addresses dangling.
  xd->rxq.resize(nrxq);
  for (u16 q = 0; q < nrxq; q++) xd->rxq[q] = {xd, q};
  xd->txq.resize(ntxq);
  // Threads pick a queue by thread index modulo queue count. With 4 threads and 2 queues, threads
  // 0 and 2 meet on queue 0, and DPDK does not allow two threads to transmit on one queue at once.
  // With a queue for each thread the locks stay null and sending takes none.
  if (ntxq < n_threads)
    for (dpdk_tx_queue_t &q : xd->txq) clib_spinlock_init(&q.lock);

  vlib_main_t *vm = vlib_get_first_main();
  {
    // Workers read dpdk_devices without a lock, and push_back may move its storage, so they are
    // held until the block ends. The record goes into its slot before registration, so that a
    // lookup by dev_instance already finds it.
    vlib_worker_barrier_guard_t barrier(vm);
    u32 instance = 0;
    while (instance < dpdk_devices.size() && dpdk_devices[instance]) instance++;
    if (instance == dpdk_devices.size()) dpdk_devices.push_back(nullptr);
    xd->dev_instance = instance;
    dpdk_devices[instance] = xd;
    vnet_eth_interface_registration_t reg = {};
    reg.dev_class_index = dpdk_device_class.index;
    reg.dev_instance = instance;
    reg.address = xd->hw_addr;
    reg.max_frame_size = xd->max_frame_size;
    xd->hw_if_index = vnet_eth_register_interface(vnm, &reg);
    vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, xd->hw_if_index);
    xd->sw_if_index = hi->sw_if_index;
    // Announces that packets may be passed on with the IPv4 checksum still to be done, which
    // dpdk_tx_prepare then leaves to the port.
    if (xd->tx_ip4_cksum) hi->caps |= VNET_HW_IF_CAP_TX_IP4_CKSUM;
    for (u16 q = 0; q < nrxq; q++)
      vnet_rx_queue_add(xd->hw_if_index, q, dpdk_input_node.index, (uword)&xd->rxq[q]);
  }
  if (sw_if_index) *sw_if_index = xd->sw_if_index;
  return nullptr;
}

// Zero means "not set" for the four counts. A device's own value comes first, then the configured
// default; if that is zero too, dpdk_port_create picks its own. PCI ports were probed when the EAL
// started and are only looked up here, while a virtual device is attached when no port of its name
// exists yet.
clib_error_t *dpdk_device_create(const dpdk_device_config_t &dc0, const dpdk_config_t &cfg,
                                 u32 *sw_if_index) {
  dpdk_device_config_t dc = dc0;
  if (!dc.num_rx_queues) dc.num_rx_queues = cfg.defaults.num_rx_queues;
  if (!dc.num_tx_queues) dc.num_tx_queues = cfg.defaults.num_tx_queues;
  if (!dc.num_rx_desc) dc.num_rx_desc = cfg.defaults.num_rx_desc;
  if (!dc.num_tx_desc) dc.num_tx_desc = cfg.defaults.num_tx_desc;
  u16 port_id;
  if (dc.is_vdev) {
    if (rte_eth_dev_get_port_by_name(dc.id.c_str(), &port_id) != 0) {
      int rv = rte_eal_hotplug_add("vdev", dc.id.c_str(), dc.devargs.c_str());
      if (rv < 0)
        return clib_error_return(0,
                                 "dpdk: vdev %s%s%s: the driver cannot attach it (its reason "
                                 "is logged above)",
                                 dc.id.c_str(), dc.devargs.empty() ? "" : ",", dc.devargs.c_str());
      if (rte_eth_dev_get_port_by_name(dc.id.c_str(), &port_id) != 0)
        return clib_error_return(0, "dpdk: vdev %s: attached, but it is not an Ethernet port",
                                 dc.id.c_str());
    }
  } else if (rte_eth_dev_get_port_by_name(dc.id.c_str(), &port_id) != 0) {
    return clib_error_return(0,
                             "dpdk: dev %s: no such device (is it bound to vfio-pci or "
                             "uio_pci_generic?)",
                             dc.id.c_str());
  }
  clib_error_t *e = dpdk_port_create(port_id, dc, sw_if_index);
  if (e && dc.is_vdev) rte_eal_hotplug_remove("vdev", dc.id.c_str());
  return e;
}

// Returns the number of devices created. A device that fails is logged and skipped, but without
// the mempool no port can receive, so that failure ends the whole step.
u32 dpdk_devices_create(const dpdk_config_t &cfg) {
  if (clib_error_t *e = dpdk_pool_create()) {
    clib_warning("%s", e->what.c_str());
    clib_error_free(e);
    return 0;
  }
  u32 n = 0;
  for (const dpdk_device_config_t &dc : cfg.devices) {
    if (clib_error_t *e = dpdk_device_create(dc, cfg, nullptr)) {
      clib_warning("%s; continuing without it", e->what.c_str());
      clib_error_free(e);
    } else {
      n++;
    }
  }
  // Static, so a second call does not add the link poll to the main loop again.
  static bool hooked = false;
  if (!hooked) vlib_main_loop_add_hook(dpdk_link_hook, nullptr);
  hooked = true;
  return n;
}

// Works from the users down to what they use: ports first, as stopping them returns buffers
// through the mempool, then the mempool, and the EAL last. The device records stay in the table
// marked as not started, and the transmit function drops packets for such a device.
void dpdk_shutdown(void) {
  for (dpdk_device_t *&xd : dpdk_devices) {
    if (!xd) continue;
    // Drivers hand back the buffers of their rings here.
    if (xd->started) rte_eth_dev_stop(xd->port_id);
    rte_eth_dev_close(xd->port_id);
    if (xd->is_vdev) rte_eal_hotplug_remove("vdev", xd->device_name.c_str());
    xd->started = false;
  }
  if (buffer_pool) {
    // The mempool takes every object out as it goes; they stay host buffers.
    pool_detaching = true;
    rte_mempool_free(buffer_pool);
    pool_detaching = false;
  }
  buffer_pool = nullptr;
  if (eal_initialized) {
    // Its run-time directory (empty without shared configuration files)
    // goes too, or every daemon run would leave one behind.
    std::string runtime_dir = rte_eal_get_runtime_dir();
    // The directory's name was copied beforehand, while the EAL could still supply it. rmdir
    // removes empty directories only, so one that still holds files is left in place.
    rte_eal_cleanup();
    if (!runtime_dir.empty()) rmdir(runtime_dir.c_str());
  }
  eal_initialized = false;
}

// ---------------------------------------------------------------------------
// Transmit.

namespace {

// Prepares the chain starting at b as an mbuf chain; false (counted, b
// untouched) when it cannot be sent.
always_inline rte_mbuf *dpdk_tx_prepare(vlib_main_t *vm, dpdk_device_t *xd, vlib_buffer_t *b) {
  rte_mbuf *head = dpdk_buffer_to_mbuf(b);
  // current_data counts from the start of the data area and may be negative when headers were
  // prepended, while data_off counts from buf_addr, which lies VLIB_BUFFER_PRE_DATA_SIZE earlier.
  // With a pre-data area of 128, a current_data of -14 gives 114.
  head->data_off = (u16)(VLIB_BUFFER_PRE_DATA_SIZE + b->current_data);
  head->data_len = b->current_length;
  u32 pkt_len = b->current_length;
  u16 nb_segs = 1;
  // A buffer that is not part of a chain has an unlinked, single-reference
  // mbuf already (the pool and the receive path keep it so): the second
  // cache line of the mbuf stays untouched.
  if (PREDICT_FALSE(b->flags & VLIB_BUFFER_NEXT_PRESENT)) {
    rte_mbuf *prev = head;
    for (vlib_buffer_t *s = vlib_get_buffer(vm, b->next_buffer);;
         s = vlib_get_buffer(vm, s->next_buffer)) {
      rte_mbuf *m = dpdk_buffer_to_mbuf(s);
      m->data_off = (u16)(VLIB_BUFFER_PRE_DATA_SIZE + s->current_data);
      m->data_len = s->current_length;
      // Ends the chain at this segment for now; the next round links a further one if there is
      // one. Pointers left from earlier use are overwritten this way. Segments of 1500 and 600
      // bytes end up as pkt_len 2100 and nb_segs 2 in the head.
      m->next = nullptr;
      m->nb_segs = 1;
      dpdk_tsan_release(m);
      prev->next = m;
      prev = m;
      pkt_len += s->current_length;
      nb_segs++;
      if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    }
  }
  head->pkt_len = pkt_len;
  head->nb_segs = nb_segs;
  // Clears flags left from the packet's reception or an earlier transmission, which the driver
  // would otherwise take as requests.
  head->ol_flags = 0;
  head->port = xd->port_id;
  if (PREDICT_FALSE((b->flags & VNET_BUFFER_F_OFFLOAD) &&
                    (vnet_buffer(b)->oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM))) {
    // The port computes the IPv4 header checksum when it can, we do when
    // it cannot; a header beyond the first segment is left alone.
    i32 l2 = vnet_buffer(b)->l3_hdr_offset - b->current_data;
    auto *ip = (ip4_header_t *)(b->data + vnet_buffer(b)->l3_hdr_offset);
    if ((b->flags & VNET_BUFFER_F_L3_HDR_OFFSET_VALID) && l2 >= 0 &&
        l2 + (i32)sizeof(ip4_header_t) <= (i32)b->current_length) {
      u32 hl = ip4_header_bytes(ip);
      if (hl >= sizeof(ip4_header_t) && l2 + (i32)hl <= (i32)b->current_length) {
        if (xd->tx_ip4_cksum) {
          head->l2_len = (u64)l2;
          head->l3_len = hl;
          ip->checksum = 0;
          head->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
        } else {
          ip->checksum = ip4_header_checksum(ip);
        }
      }
    }
    vnet_buffer_offload_flags_clear(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
  }
  dpdk_tsan_release(head);
  return head;
}

// True when some segment is shared with another chain (a clone): the
// driver must not free it under the other holders.
always_inline bool dpdk_chain_is_shared(vlib_main_t *vm, vlib_buffer_t *b) {
  // Looks at the whole chain, since a clone may have a head of its own and share only the later
  // segments.
  for (;;) {
    if (b->ref_count != 1) return true;
    if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) return false;
    b = vlib_get_buffer(vm, b->next_buffer);
  }
}

// A buffer the driver may own: b itself, or a private copy when b shares a
// segment with a clone or is a chain the port cannot send; null (counted)
// when no copy can be made.
vlib_buffer_t *dpdk_tx_unshare(vlib_main_t *vm, dpdk_device_t *xd, vlib_buffer_t *b) {
  bool shared = dpdk_chain_is_shared(vm, b);
  bool linearize =
      (b->flags & VLIB_BUFFER_NEXT_PRESENT) && !(xd->tx_offloads & RTE_ETH_TX_OFFLOAD_MULTI_SEGS);
  if (!shared && !linearize) return b;
  if (shared) dpdk_count_error(xd, DPDK_ERROR_TX_SHARED_COPY, 1);
  // Shared but sendable as it stands: the copy may stay a chain, because the port takes several
  // segments or there is only one.
  if (!linearize) {
    vlib_buffer_t *c = vlib_buffer_copy(vm, b);
    if (!c) dpdk_count_error(xd, DPDK_ERROR_TX_NO_BUFFER, 1);
    return c;
  }
  // The port takes one segment only, so the whole packet has to fit into a single buffer. A longer
  // one is counted and refused before a buffer is allocated.
  u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
  u32 data_size = vlib_buffer_get_default_data_size(vm);
  if (len > data_size) {
    dpdk_count_error(xd, DPDK_ERROR_TX_TOO_LONG, 1);
    return nullptr;
  }
  u32 ci;
  if (vlib_buffer_alloc(vm, &ci, 1) != 1) {
    dpdk_count_error(xd, DPDK_ERROR_TX_NO_BUFFER, 1);
    return nullptr;
  }
  vlib_buffer_t *c = vlib_get_buffer(vm, ci);
  // Same offset as the original where it fits, so header offsets still hold.
  bool same_offset = b->current_data >= 0 && b->current_data + len <= data_size;
  c->current_data = same_offset ? b->current_data : 0;
  // The copy is a single buffer, so the chain flag and the cached chain length no longer apply.
  // The trace stays with the original, which dpdk_tx_fn has already recorded.
  c->flags = b->flags & ~(u32)(VLIB_BUFFER_NEXT_PRESENT | VLIB_BUFFER_TOTAL_LENGTH_VALID |
                               VLIB_BUFFER_IS_TRACED);
  if (!same_offset) c->flags &= ~(u32)VNET_BUFFER_F_L3_HDR_OFFSET_VALID;
  memcpy(c->opaque, b->opaque, sizeof c->opaque);
  memcpy(c->opaque2, b->opaque2, sizeof c->opaque2);
  u8 *dst = (u8 *)vlib_buffer_get_current(c);
  for (vlib_buffer_t *s = b;; s = vlib_get_buffer(vm, s->next_buffer)) {
    memcpy(dst, vlib_buffer_get_current(s), s->current_length);
    dst += s->current_length;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
  }
  c->current_length = (u16)len;
  return c;
}

// Splits the frame into runs for one interface and sends a run as one burst: interfaces 5, 5, 7
// make two runs. A packet takes at most one place in drop and one in mbufs, so arrays of frame
// size suffice. Sent mbufs belong to the driver from then on, and those in drop are freed together
// at the end. The whole frame counts as processed, whatever was lost.
uword dpdk_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  u32 thread = vm->thread_index;
  rte_mbuf *mbufs[VLIB_FRAME_SIZE];
  u32 drop[VLIB_FRAME_SIZE];
  u32 n_drop = 0;
  for (u32 i = 0; i < n;) {
    // A run of buffers to one interface.
    u32 sw = vnet_buffer(vlib_get_buffer(vm, from[i]))->sw_if_index[VLIB_TX];
    dpdk_device_t *xd = dpdk_if_of_sw(vnm, sw);
    u32 n_mbufs = 0, n_errors = 0;
    u16 q = xd ? (u16)(thread % xd->n_tx_queues) : 0;
    for (; i < n; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
      if (vnet_buffer(b)->sw_if_index[VLIB_TX] != sw) break;
      if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
        auto *t = (dpdk_tx_trace_t *)vlib_add_trace(vm, node, b, sizeof(dpdk_tx_trace_t));
        t->sw_if_index = sw;
        t->queue_id = q;
        t->len = (u32)vlib_buffer_length_in_chain(vm, b);
      }
      if (PREDICT_FALSE(!xd || !xd->started)) {
        drop[n_drop++] = from[i];
        n_errors++;
        continue;
      }
      // Must come before dpdk_tx_prepare, which writes to the mbuf and possibly to the IP header;
      // in a shared buffer those writes would reach the other holders.
      if (PREDICT_FALSE((b->flags & VLIB_BUFFER_NEXT_PRESENT) || b->ref_count != 1)) {
        vlib_buffer_t *c = dpdk_tx_unshare(vm, xd, b);
        // A different or null result means that the original is not sent, so it is released here
        // in both cases. Only the null case is an error, as otherwise the copy travels in its
        // place.
        if (c != b) drop[n_drop++] = from[i];  // the original goes back to the pool
        if (!c) {
          n_errors++;
          continue;
        }
        b = c;
      }
      mbufs[n_mbufs++] = dpdk_tx_prepare(vm, xd, b);
    }
    if (n_mbufs) {
      dpdk_tx_queue_t *txq = &xd->txq[q];
      if (txq->lock) clib_spinlock_lock(&txq->lock);
      u16 sent = 0;
      // A few tries: the driver frees descriptors as it goes.
      for (int tries = 0; sent < n_mbufs && tries < 3; tries++)
        sent += rte_eth_tx_burst(xd->port_id, q, mbufs + sent, (u16)(n_mbufs - sent));
      if (txq->lock) clib_spinlock_unlock(&txq->lock);
      if (sent < n_mbufs) {
        u32 lost = n_mbufs - sent;
        dpdk_count_error(xd, DPDK_ERROR_TX_NO_DESCRIPTOR, lost);
        n_errors += lost;
        // Unsent mbufs are still ours. They are freed as mbufs, with all their segments, and reach
        // the host's pool through dpdk_pool_enqueue, so they must not be put in drop as well.
        rte_pktmbuf_free_bulk(mbufs + sent, lost);
      }
    }
    if (n_errors && vnet_sw_interface_is_valid(vnm, sw))
      vnet_interface_counter_add_simple(vnm, thread, VNET_INTERFACE_COUNTER_TX_ERROR, sw, n_errors);
  }
  if (n_drop) vlib_buffer_free(vm, drop, n_drop);
  return n;
}

// ---------------------------------------------------------------------------
// Device class hooks.

std::string format_dpdk_device_name(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  dpdk_device_t *xd = dpdk_get_device(dev_instance);
  if (!xd) return format(std::move(s), "dpdk-deleted-%u", dev_instance);
  s += xd->name;
  return s;
}

// Walks the 64 bits from the lowest up and separates the names with spaces. Receive and transmit
// offloads have separate bit assignments, so rx selects the table of names; a mask of 0 gives
// "none".
std::string format_offloads(std::string s, u64 bits, bool rx) {
  bool any = false;
  for (u32 i = 0; i < 64; i++) {
    if (!(bits & (1ull << i))) continue;
    const char *n =
        rx ? rte_eth_dev_rx_offload_name(1ull << i) : rte_eth_dev_tx_offload_name(1ull << i);
    s += any ? " " : "";
    s += n ? n : "?";
    any = true;
  }
  if (!any) s += "none";
  return s;
}

// Reads its arguments in the order the caller must pass them: the instance, then the verbose flag.
// Counters that are zero appear only in verbose output, except for the extended statistics, where
// zero values are left out even then.
std::string format_dpdk_device(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  int verbose = va_arg(*args, int);
  dpdk_device_t *xd = dpdk_get_device(dev_instance);
  if (!xd) return s;
  rte_eth_link link = {};
  rte_eth_link_get_nowait(xd->port_id, &link);
  s = format(std::move(s), "DPDK port %u, driver %s, device %s", xd->port_id,
             xd->driver_name.c_str(), xd->device_name.c_str());
  if (link.link_status != RTE_ETH_LINK_UP)
    s += "\n  link: down";
  else
    s = format(std::move(s), "\n  link: up, %u Mbps, %s-duplex", link.link_speed,
               link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full" : "half");
  s = format(std::move(s), "\n  rx: %u queues of %u descriptors, tx: %u queues of %u descriptors%s",
             xd->n_rx_queues, xd->n_rx_desc, xd->n_tx_queues, xd->n_tx_desc,
             xd->txq.empty() || !xd->txq[0].lock ? "" : " (shared by threads)");
  for (u16 q = 0; q < xd->n_rx_queues; q++) {
    u32 t = vnet_rx_queue_get_thread(xd->hw_if_index, q);
    s = format(std::move(s), "\n    rx queue %u: thread %u", q, t);
  }
  s += "\n  rx offloads: ";
  s = format_offloads(std::move(s), xd->rx_offloads, true);
  s += "\n  tx offloads: ";
  s = format_offloads(std::move(s), xd->tx_offloads, false);
  if (verbose) {
    s += "\n  rx offload capabilities: ";
    s = format_offloads(std::move(s), xd->rx_offload_capa, true);
    s += "\n  tx offload capabilities: ";
    s = format_offloads(std::move(s), xd->tx_offload_capa, false);
  }
  s += "\n  buffers: shared with the driver (no copy)";
  rte_eth_stats st = {};
  if (rte_eth_stats_get(xd->port_id, &st) == 0) {
    s = format(std::move(s), "\n  port statistics:");
    struct {
      const char *name;
      u64 v;
    } rows[] = {{"rx packets", st.ipackets},  {"rx bytes", st.ibytes},
                {"rx missed", st.imissed},    {"rx errors", st.ierrors},
                {"rx no mbuf", st.rx_nombuf}, {"tx packets", st.opackets},
                {"tx bytes", st.obytes},      {"tx errors", st.oerrors}};
    for (auto &r : rows)
      if (r.v || verbose)
        s = format(std::move(s), "\n    %-12s %llu", r.name, (unsigned long long)r.v);
  }
  if (verbose) {
    // The call without an array returns the number of entries. Both later calls must return that
    // same number; if it changed in between, the section is left out and no partly filled arrays
    // are printed.
    int nx = rte_eth_xstats_get(xd->port_id, nullptr, 0);
    if (nx > 0) {
      std::vector<rte_eth_xstat> xs((size_t)nx);
      std::vector<rte_eth_xstat_name> xn((size_t)nx);
      if (rte_eth_xstats_get(xd->port_id, xs.data(), (unsigned)nx) == nx &&
          rte_eth_xstats_get_names(xd->port_id, xn.data(), (unsigned)nx) == nx) {
        s += "\n  extended statistics:";
        for (int i = 0; i < nx; i++)
          if (xs[i].value)
            s = format(std::move(s), "\n    %-32s %llu", xn[xs[i].id].name,
                       (unsigned long long)xs[i].value);
      }
    }
  }
  for (u32 e = 0; e < DPDK_N_ERROR; e++) {
    u64 c = dpdk_error_count(xd, (dpdk_error_t)e);
    if (c || verbose)
      s = format(std::move(s), "\n  %s: %llu", dpdk_error_strings[e], (unsigned long long)c);
  }
  return s;
}

std::string format_dpdk_tx_trace(std::string s, va_list *args) {
  // The first two arguments are not needed but have to be taken off the list to reach the trace
  // record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, dpdk_tx_trace_t *);
  return format(std::move(s), "dpdk tx: %U queue %u, %u bytes", format_vnet_sw_if_index_name,
                vnet_get_main(), t->sw_if_index, t->queue_id, t->len);
}

// Taking the interface down only clears the host's link flags; the port keeps running. Going up
// asks the driver to raise the link, and the result is ignored because a driver may not support
// the request. The link is then read once without waiting, and if it comes up later,
// dpdk_link_hook picks it up.
clib_error_t *dpdk_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, hw_if_index);
  dpdk_device_t *xd = dpdk_get_device(hi->dev_instance);
  if (!xd) return nullptr;
  if (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) (void)rte_eth_dev_set_link_up(xd->port_id);
  rte_eth_link link = {};
  rte_eth_link_get_nowait(xd->port_id, &link);
  u32 hw_flags = 0;
  if ((flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) && link.link_status == RTE_ETH_LINK_UP)
    hw_flags = VNET_HW_INTERFACE_FLAG_LINK_UP |
               (link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? VNET_HW_INTERFACE_FLAG_FULL_DUPLEX
                                                             : VNET_HW_INTERFACE_FLAG_HALF_DUPLEX);
  return vnet_hw_interface_set_flags(vnm, hw_if_index, hw_flags);
}

}  // namespace

// Ports are registered under this class's index, and dpdk_if_of_sw compares against it before it
// uses an interface's dev_instance.
VNET_DEVICE_CLASS(dpdk_device_class) = {
    .name = "dpdk",
    .tx_function = dpdk_tx_fn,
    .format_device_name = format_dpdk_device_name,
    .format_device = format_dpdk_device,
    .format_tx_trace = format_dpdk_tx_trace,
    .admin_up_down_function = dpdk_admin_up_down,
    .interface_add_del_function = nullptr,
    .ip_tun_desc = nullptr,
    .index = 0,
    .next_class_registration = nullptr,
};
