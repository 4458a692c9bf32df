// AF_PACKET host interfaces: socket and ring set-up, the device class and
// its transmit function.
#include "host/vnet/devices/af_packet.h"

#include <errno.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/af_packet_priv.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/ethernet/ethernet.h"

namespace {

// By dev_instance; null slots are free. Records never move. Never destroyed:
// workers of a host that was not stopped may still transmit at exit.
std::vector<af_packet_if_t *> &af_packet_interfaces = *new std::vector<af_packet_if_t *>;

// format_af_packet_device indexes this table by af_packet_error_t, so the strings must stay in the
// order of that enum.
const char *const af_packet_error_strings[] = {
#define _(f, s) s,
    foreach_af_packet_error
#undef _
};

// Ring defaults. A receive ring rides out the polling thread being off its
// CPU: 8192 frames are 15 ms at 550 kpps (2048 lost frames to every stall of
// a few ms on a shared machine). Transmit rings are per thread and
// kicked once per frame of buffers.
constexpr u32 AF_PACKET_DEFAULT_RX_FRAMES = 8192;
// With 2048-byte frames this is 4 MiB of ring for each thread.
constexpr u32 AF_PACKET_DEFAULT_TX_FRAMES = 2048;
// The least number of frames in a block; with 2048-byte frames a block is 64 KiB.
constexpr u32 AF_PACKET_FRAMES_PER_BLOCK = 32;
// Kernel header, link-layer address, alignment and a VLAN tag we may put back.
constexpr u32 AF_PACKET_FRAME_OVERHEAD = 128;
// Socket receive buffer for frames too large for a ring frame (up to 64 KiB
// each), read whole by the input node.
constexpr int AF_PACKET_COPY_RCVBUF = 4 << 20;
constexpr u32 AF_PACKET_MAX_RX_QUEUES = 64;
// Bounds what one ring can pin: 65536 frames of 2048 bytes are already 128 MiB, and transmit rings
// are multiplied by the number of threads.
constexpr u32 AF_PACKET_MAX_RING_FRAMES = 65536;

clib_error_t *af_packet_errno_error(const char *what, const std::string &ifname) {
  // Saved first, because building the strings below may change errno. Callers must likewise call
  // this before any clean-up such as close().
  int e = errno;
  return clib_error_return_code(0, e, 0, "host-interface %s: %s: %s", ifname.c_str(), what,
                                clib_errno_text(e, "root, or CAP_NET_RAW and CAP_NET_ADMIN").c_str());
}

// The name must be shorter than IFNAMSIZ, which af_packet_create_if checks before any call gets
// here; the memset then supplies the terminating zero. The same ifr carries the answer, so each
// call wipes the previous one.
int af_packet_ifreq(int fd, unsigned long request, const std::string &ifname, ifreq *ifr) {
  memset(ifr, 0, sizeof *ifr);
  memcpy(ifr->ifr_name, ifname.data(), ifname.size());
  return ioctl(fd, request, ifr);
}

// Accepts a half-opened queue: a null mem and a negative fd are skipped.
void af_packet_unmap(u8 *mem, size_t bytes, int fd) {
  if (mem) munmap(mem, bytes);
  if (fd >= 0) close(fd);
}

// Also the clean-up path of a failed af_packet_open, so it must cope with queues whose socket or
// ring was never set up. The caller makes sure that no thread can still reach the record.
void af_packet_free(af_packet_if_t *apif) {
  for (af_packet_rxq_t *q : apif->rxqs) {
    af_packet_unmap(q->ring_mem, q->ring_mem_bytes, q->fd);
    delete q;
  }
  for (af_packet_txq_t *q : apif->txqs) {
    af_packet_unmap(q->ring_mem, q->ring_mem_bytes, q->fd);
    delete q;
  }
  delete apif;
}

// Rounds up to a multiple of `to`, which need not be a power of two: 1642 to 2048 gives 3689 /
// 2048 = 1, hence 2048.
u32 round_up(u32 x, u32 to) {
  return (x + to - 1) / to * to;
}

// Asks for a ring of at least `want` frames; maps it and returns its memory.
clib_error_t *af_packet_ring_setup(int fd, const std::string &name, bool tx, u32 want,
                                   u32 frame_size, af_packet_ring_t *ring, u8 **mem,
                                   size_t *bytes) {
  // The kernel wants blocks that are whole pages. 2048-byte frames give 65536 bytes, which is
  // already a multiple of a 4096-byte page, so 32 frames per block.
  u32 block_size = round_up(frame_size * AF_PACKET_FRAMES_PER_BLOCK, (u32)getpagesize());
  u32 frames_per_block = block_size / frame_size;
  tpacket_req req = {};
  req.tp_block_size = block_size;
  req.tp_frame_size = frame_size;
  // Rounds the request up to whole blocks, and to at least one. With 32 frames per block, want =
  // 100 gives 131 / 32 = 4 blocks and so 128 frames; 8192 gives exactly 256 blocks.
  req.tp_block_nr = (clib_max(want, frames_per_block) + frames_per_block - 1) / frames_per_block;
  // The kernel refuses a ring whose frame count is not exactly blocks times frames per block, so
  // it is derived here and not taken from `want`.
  req.tp_frame_nr = req.tp_block_nr * frames_per_block;
  if (setsockopt(fd, SOL_PACKET, tx ? PACKET_TX_RING : PACKET_RX_RING, &req, sizeof req) < 0)
    return af_packet_errno_error(tx ? "PACKET_TX_RING" : "PACKET_RX_RING", name);
  *bytes = (size_t)req.tp_block_size * req.tp_block_nr;
  // MAP_SHARED because the kernel and this process pass frames through the same pages;
  // MAP_POPULATE faults them in now, not on the first packets.
  void *m = mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (m == MAP_FAILED) return af_packet_errno_error("mmap", name);
  *mem = (u8 *)m;
  *ring = {*mem, frame_size, req.tp_frame_nr, 0};
  return nullptr;
}

// Ties the socket to one Linux interface. The protocol decides what arrives: ETH_P_ALL for receive
// queues, 0 for transmit queues, which get nothing.
clib_error_t *af_packet_bind(int fd, const std::string &name, int ifindex, u16 protocol) {
  sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = clib_host_to_net_u16(protocol);
  sll.sll_ifindex = ifindex;
  if (bind(fd, (sockaddr *)&sll, sizeof sll) < 0) return af_packet_errno_error("bind", name);
  return nullptr;
}

int af_packet_socket(void) {
  int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: nothing arrives before bind
  if (fd < 0) return fd;
  int v = TPACKET_V2;
  // The version fixes the layout of the frame headers, so it has to be chosen before a ring
  // exists; the kernel refuses to change it afterwards.
  if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the Linux interface's index, address and MTU.
clib_error_t *af_packet_query(af_packet_if_t *apif) {
  const std::string &name = apif->host_if_name;
  // A short-lived socket that only serves as a handle for the ioctls; the queues open their own
  // later.
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) return af_packet_errno_error("socket", name);
  clib_error_t *e = nullptr;
  ifreq ifr;
  if (af_packet_ifreq(fd, SIOCGIFINDEX, name, &ifr) < 0) {
    e = af_packet_errno_error("no such Linux interface", name);
  } else {
    apif->host_if_index = ifr.ifr_ifindex;
    if (af_packet_ifreq(fd, SIOCGIFHWADDR, name, &ifr) < 0)
      e = af_packet_errno_error("SIOCGIFHWADDR", name);
    else if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
      e = clib_error_return(0, "host-interface %s: not an Ethernet interface", name.c_str());
  }
  if (!e) {
    // Copied out before the MTU request, which clears and refills the same ifr.
    memcpy(apif->hw_addr, ifr.ifr_hwaddr.sa_data, 6);
    if (af_packet_ifreq(fd, SIOCGIFMTU, name, &ifr) < 0)
      e = af_packet_errno_error("SIOCGIFMTU", name);
    else
      apif->host_mtu = (u32)ifr.ifr_mtu;
  }
  // Safe for the error text: `e` was already formatted from errno, so close() cannot disturb it.
  close(fd);
  return e;
}

// A receive queue: ring, virtio-net header, bound to the interface, and in
// the interface's fanout group when it has several queues.
clib_error_t *af_packet_open_rxq(af_packet_if_t *apif, const af_packet_create_if_args_t *args,
                                 u32 frame_size, af_packet_rxq_t *q) {
  // The order of steps matters. Socket options come before the ring, since the kernel refuses
  // PACKET_VNET_HDR once a ring exists, and the bind comes after the ring, so that the first
  // frames already find it in place. On an error everything opened so far stays in q for
  // af_packet_free to release.
  const std::string &name = apif->host_if_name;
  q->fd = af_packet_socket();
  if (q->fd < 0) return af_packet_errno_error("socket", name);
  int v = 1;
  // Our own and the kernel's transmissions are not traffic to receive.
  (void)setsockopt(q->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &v, sizeof v);
  // Checksums left to offload and aggregated frames are described to us
  // instead of reaching us half done.
  q->vnet_hdr = setsockopt(q->fd, SOL_PACKET, PACKET_VNET_HDR, &v, sizeof v) == 0;
  // Running without the header is allowed. Only queue 0 warns, so that an interface with many
  // queues logs the message once.
  if (!q->vnet_hdr && q->queue_id == 0)
    clib_warning("host-interface %s: no PACKET_VNET_HDR (%s): frames with checksums left to "
                 "offload pass as they are",
                 name.c_str(), strerror(errno));
  // A frame larger than a ring frame (GRO, TSO over veth) is also queued
  // whole to the socket, where the input node reads it.
  v = 1;
  (void)setsockopt(q->fd, SOL_PACKET, PACKET_COPY_THRESH, &v, sizeof v);
  v = AF_PACKET_COPY_RCVBUF;
  // SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN; without it the plain
  // option gets as much as that limit allows.
  if (setsockopt(q->fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) < 0)
    (void)setsockopt(q->fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  u32 want = args->rx_frames ? args->rx_frames : AF_PACKET_DEFAULT_RX_FRAMES;
  if (clib_error_t *e = af_packet_ring_setup(q->fd, name, false, want, frame_size, &q->rx,
                                             &q->ring_mem, &q->ring_mem_bytes))
    return e;
  if (clib_error_t *e = af_packet_bind(q->fd, name, apif->host_if_index, ETH_P_ALL)) return e;
  // A single queue needs no group. Joining follows the bind because all members of a fanout group
  // must share interface and protocol.
  if (args->num_rx_queues > 1) {
    // The first socket has the kernel choose an unused group id; the
    // others join that group.
    int arg = apif->fanout_id < 0
                  ? (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID) << 16
                  : (PACKET_FANOUT_HASH << 16) | apif->fanout_id;
    // The low 16 bits of arg are the group id and the high 16 the mode and flags. The first queue
    // passes 0x20000000 (hash mode, unique id, id 0); if the kernel then picks group 5, the later
    // queues pass 5.
    if (setsockopt(q->fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) < 0)
      return af_packet_errno_error("PACKET_FANOUT", name);
    if (apif->fanout_id < 0) {
      socklen_t len = sizeof arg;
      if (getsockopt(q->fd, SOL_PACKET, PACKET_FANOUT, &arg, &len) < 0)
        return af_packet_errno_error("PACKET_FANOUT", name);
      // Drops the mode bits. From here on fanout_id is no longer negative, which makes the
      // remaining queues take the join branch.
      apif->fanout_id = arg & 0xffff;
    }
  }
  // A bridge port sees frames for every address.
  packet_mreq mr = {};
  // The membership belongs to the socket: the kernel withdraws it when the fd is closed, so
  // deleting the interface needs no step to undo it.
  mr.mr_ifindex = apif->host_if_index;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(q->fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
    return af_packet_errno_error("PACKET_ADD_MEMBERSHIP", name);
  return nullptr;
}

// A transmit queue: ring only, bound with protocol 0 so nothing is received.
clib_error_t *af_packet_open_txq(af_packet_if_t *apif, const af_packet_create_if_args_t *args,
                                 u32 frame_size, af_packet_txq_t *q) {
  const std::string &name = apif->host_if_name;
  q->fd = af_packet_socket();
  if (q->fd < 0) return af_packet_errno_error("socket", name);
  // Frames the kernel cannot send are skipped instead of stalling the ring.
  int v = 1;
  if (setsockopt(q->fd, SOL_PACKET, PACKET_LOSS, &v, sizeof v) < 0)
    return af_packet_errno_error("PACKET_LOSS", name);
  if (args->qdisc_bypass) {
    v = 1;
    // Bypass is an optimisation, so a kernel that refuses it does not fail the creation; the
    // outcome is kept for format_af_packet_device to show.
    apif->qdisc_bypass =
        setsockopt(q->fd, SOL_PACKET, PACKET_QDISC_BYPASS, &v, sizeof v) == 0;
  }
  // Zero means the default; af_packet_ring_setup may round the number up.
  u32 want = args->tx_frames ? args->tx_frames : AF_PACKET_DEFAULT_TX_FRAMES;
  if (clib_error_t *e = af_packet_ring_setup(q->fd, name, true, want, frame_size, &q->tx,
                                             &q->ring_mem, &q->ring_mem_bytes))
    return e;
  return af_packet_bind(q->fd, name, apif->host_if_index, 0);
}

// Opens every queue's socket and ring.
clib_error_t *af_packet_open(af_packet_if_t *apif, const af_packet_create_if_args_t *args) {
  const std::string &name = apif->host_if_name;
  // Must come first: the query supplies the MTU that sizes the frames and the ifindex that the
  // queues bind to.
  if (clib_error_t *e = af_packet_query(apif)) return e;
  u32 frame_size = args->frame_size;
  // Room for the MTU, the 14-byte Ethernet header and the overhead, in steps of 2048: MTU 1500
  // gives 1642 and so 2048; MTU 9000 gives 9142 and so 10240.
  if (frame_size == 0) frame_size = round_up(apif->host_mtu + 14 + AF_PACKET_FRAME_OVERHEAD, 2048);
  if (frame_size < 2048 || frame_size % TPACKET_ALIGNMENT)
    return clib_error_return(0, "host-interface %s: bad frame size %u", name.c_str(), frame_size);
  for (u32 i = 0; i < args->num_rx_queues; i++) {
    auto *q = new af_packet_rxq_t{};
    q->apif = apif;
    q->queue_id = i;
    // 0 is a valid descriptor, so -1 has to mark "not open"; otherwise a failed set-up would close
    // a descriptor that is not ours.
    q->fd = -1;
    // Listed before it is opened, so that af_packet_free finds it if opening fails half way.
    apif->rxqs.push_back(q);
    if (clib_error_t *e = af_packet_open_rxq(apif, args, frame_size, q)) return e;
  }
  // One transmit queue per thread, in thread order: af_packet_tx_fn picks its queue by thread
  // index.
  u32 n_threads = std::max<u32>(vlib_get_n_threads(), 1);
  for (u32 t = 0; t < n_threads; t++) {
    auto *q = new af_packet_txq_t{};
    q->fd = -1;
    apif->txqs.push_back(q);
    if (clib_error_t *e = af_packet_open_txq(apif, args, frame_size, q)) return e;
  }
  return nullptr;
}

clib_error_t *af_packet_set_host_up(af_packet_if_t *apif) {
  // Any socket will do for interface ioctls; queue 0 always exists because num_rx_queues is at
  // least 1.
  int fd = apif->rxqs[0]->fd;
  ifreq ifr;
  if (af_packet_ifreq(fd, SIOCGIFFLAGS, apif->host_if_name, &ifr) < 0)
    return af_packet_errno_error("SIOCGIFFLAGS", apif->host_if_name);
  // Leaves an interface that is already up alone, which also avoids SIOCSIFFLAGS and the privilege
  // it needs. Otherwise IFF_UP is added to the flags just read, so the others are kept.
  if (ifr.ifr_flags & IFF_UP) return nullptr;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
    return af_packet_errno_error("SIOCSIFFLAGS", apif->host_if_name);
  return nullptr;
}

// Goes through the parent hardware interface, so a sub-interface leads to its parent's record.
// Null for an unknown interface or one of another device class, whose dev_instance would mean
// something else.
af_packet_if_t *af_packet_if_of_sw(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi || hi->dev_class_index != af_packet_device_class.index) return nullptr;
  return af_packet_get_if(hi->dev_instance);
}

}  // namespace

// Null for an index out of range as well as for the free slot of a deleted interface.
af_packet_if_t *af_packet_get_if(u32 dev_instance) {
  return dev_instance < af_packet_interfaces.size() ? af_packet_interfaces[dev_instance] : nullptr;
}

af_packet_if_t *af_packet_get_if_by_host_name(const std::string &host_if_name) {
  for (af_packet_if_t *apif : af_packet_interfaces)
    if (apif && apif->host_if_name == host_if_name) return apif;
  return nullptr;
}

u64 af_packet_error_count(const af_packet_if_t *apif, af_packet_error_t e) {
  // Relaxed is enough: each counter stands alone and orders no other data.
  return apif->errors[e].load(std::memory_order_relaxed);
}

// Checks the arguments, opens all sockets and rings, and only then takes the barrier to publish
// the interface, so workers are not held up by the slow system calls. On failure nothing stays
// registered and args->sw_if_index is not written.
clib_error_t *af_packet_create_if(af_packet_create_if_args_t *args) {
  const std::string &name = args->host_if_name;
  if (name.empty() || name.size() >= IFNAMSIZ)
    return clib_error_return(0, "host-interface name `%s' must be 1 to %d characters", name.c_str(),
                             IFNAMSIZ - 1);
  if (af_packet_get_if_by_host_name(name))
    return clib_error_return(0, "host-interface host-%s already exists", name.c_str());
  if (args->hw_addr && mac_address_is_group(args->hw_addr))
    return clib_error_return(0, "host-interface %s: hw-addr must be a unicast address",
                             name.c_str());
  if (args->rx_frames > AF_PACKET_MAX_RING_FRAMES || args->tx_frames > AF_PACKET_MAX_RING_FRAMES)
    return clib_error_return(0, "host-interface %s: rx-frames and tx-frames must be at most %u",
                             name.c_str(), AF_PACKET_MAX_RING_FRAMES);
  if (args->num_rx_queues < 1 || args->num_rx_queues > AF_PACKET_MAX_RX_QUEUES)
    return clib_error_return(0, "host-interface %s: num-rx-queues must be 1 to %u", name.c_str(),
                             AF_PACKET_MAX_RX_QUEUES);

  auto *apif = new af_packet_if_t{};
  // Negative means that no fanout group exists yet; the first of several receive queues fills it
  // in.
  apif->fanout_id = -1;
  apif->host_if_name = name;
  apif->hw_if_index = apif->sw_if_index = ~0u;
  if (clib_error_t *e = af_packet_open(apif, args)) {
    af_packet_free(apif);
    return e;
  }
  // Has to follow af_packet_open, which stored the Linux interface's own address here. The Linux
  // side keeps its address; promiscuous mode lets frames for this one in.
  if (args->hw_addr) memcpy(apif->hw_addr, args->hw_addr, 6);

  vlib_main_t *vm = vlib_get_first_main();
  vnet_main_t *vnm = vnet_get_main();
  {
    // Workers read the table without a lock when transmitting, and push_back may move its storage,
    // so they must be stopped while it changes.
    vlib_worker_barrier_guard_t barrier(vm);
    // Takes the lowest free slot, so instances of deleted interfaces are reused: with slots 0 and
    // 2 in use the new one gets 1.
    u32 instance = 0;
    while (instance < af_packet_interfaces.size() && af_packet_interfaces[instance]) instance++;
    if (instance == af_packet_interfaces.size()) af_packet_interfaces.push_back(nullptr);
    apif->dev_instance = instance;
    af_packet_interfaces[instance] = apif;

    vnet_eth_interface_registration_t reg = {};
    reg.dev_class_index = af_packet_device_class.index;
    reg.dev_instance = instance;
    reg.address = apif->hw_addr;
    // The field is 16 bits wide: without the clamp an MTU of 65535 would give 65549 and wrap to
    // 13.
    reg.max_frame_size = (u16)clib_min(apif->host_mtu + 14, 0xffffu);
    apif->hw_if_index = vnet_eth_register_interface(vnm, &reg);
    apif->sw_if_index = vnet_get_hw_interface(vnm, apif->hw_if_index)->sw_if_index;
    // Comes after registration because it needs hw_if_index. The input node is handed the raw
    // queue pointer, so a queue must be removed from polling before it is freed.
    for (af_packet_rxq_t *q : apif->rxqs)
      vnet_rx_queue_add(apif->hw_if_index, q->queue_id, af_packet_input_node.index, (uword)q);
  }

  args->sw_if_index = apif->sw_if_index;
  return nullptr;
}

// Under the barrier, polling stops first, then the interface goes, and the slot is cleared last so
// that lookups by dev_instance during the deletion still find the record.
clib_error_t *af_packet_delete_if(const std::string &host_if_name) {
  af_packet_if_t *apif = af_packet_get_if_by_host_name(host_if_name);
  if (!apif) return clib_error_return(0, "no host-interface host-%s", host_if_name.c_str());
  vlib_main_t *vm = vlib_get_first_main();
  {
    vlib_worker_barrier_guard_t barrier(vm);
    vnet_rx_queue_del_all(apif->hw_if_index);
    ethernet_delete_interface(vnet_get_main(), apif->hw_if_index);
    af_packet_interfaces[apif->dev_instance] = nullptr;
  }
  // Outside the barrier, as no thread can reach the record any more and unmapping large rings
  // takes time.
  af_packet_free(apif);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Transmit.

namespace {

// Software IPv4 header checksum for a buffer that left it to offload.
void af_packet_tx_ip4_checksum(vlib_buffer_t *b) {
  if (!(b->flags & VNET_BUFFER_F_OFFLOAD) ||
      !(vnet_buffer(b)->oflags & VNET_BUFFER_OFFLOAD_F_IP_CKSUM))
    return;
  if (b->flags & VNET_BUFFER_F_L3_HDR_OFFSET_VALID) {
    i32 off = vnet_buffer(b)->l3_hdr_offset;
    // Offsets count from data[0], and the packet may start before it, hence signed arithmetic.
    // Both the fixed header and the length it claims must lie within this first buffer: with 60
    // bytes from 0 and the header at 14, a 20-byte header ends at 34 and passes, while a claimed
    // 60 ends at 74 and is left alone.
    i32 start = b->current_data, end = start + b->current_length;
    if (off >= start && off + (i32)sizeof(ip4_header_t) <= end) {
      auto *ip = (ip4_header_t *)(b->data + off);
      u32 hl = ip4_header_bytes(ip);
      if (hl >= sizeof(ip4_header_t) && off + (i32)hl <= end)
        ip->checksum = ip4_header_checksum(ip);
    }
  }
  vnet_buffer_offload_flags_clear(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
}

void af_packet_tx_kick(af_packet_if_t *apif, af_packet_txq_t *q) {
  // An empty send makes the kernel walk the ring and transmit the frames marked
  // TP_STATUS_SEND_REQUEST. MSG_DONTWAIT keeps the thread from waiting for them to complete; the
  // three errors excluded here are passing conditions and not counted.
  if (sendto(q->fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0 && errno != EAGAIN &&
      errno != ENOBUFS && errno != EINTR)
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_KICK, 1);
}

// The frame to fill next, or null when the ring is full (after one kick to
// reclaim what the kernel has sent).
tpacket2_hdr *af_packet_tx_slot(af_packet_if_t *apif, af_packet_txq_t *q, bool *kicked) {
  tpacket2_hdr *h = af_packet_ring_frame(&q->tx, q->tx.next);
  u32 status = af_packet_frame_status(h);
  // `kicked` limits this to one extra system call per run of packets, so a ring that stays full
  // does not cost one for each packet.
  if (status != TP_STATUS_AVAILABLE && status != TP_STATUS_WRONG_FORMAT && !*kicked) {
    // Hand over what is queued; completed frames come back available.
    af_packet_tx_kick(apif, q);
    *kicked = true;
    status = af_packet_frame_status(h);
  }
  // The kernel has rejected this frame and given it back, so it is counted and then reused like a
  // free one.
  if (status == TP_STATUS_WRONG_FORMAT) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_WRONG_FORMAT, 1);
    status = TP_STATUS_AVAILABLE;
  }
  return status == TP_STATUS_AVAILABLE ? h : nullptr;
}

// Copies one chain into the ring. Returns false (counted) when it is not sent.
bool af_packet_tx_one(vlib_main_t *vm, af_packet_if_t *apif, af_packet_txq_t *q, vlib_buffer_t *b,
                      bool *kicked) {
  u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
  u32 max_len = apif->host_mtu + 14;
  // With MTU 1500 the limit is 1514: a tagged frame of 1518 bytes passes, an untagged one of 1515
  // does not. The check on current_length makes sure the Ethernet type can be read from the first
  // buffer.
  if (len > max_len && len <= max_len + 4 && b->current_length >= 14) {
    // The kernel allows one 802.1Q tag beyond the MTU.
    auto *eh = (ethernet_header_t *)vlib_buffer_get_current(b);
    if (clib_net_to_host_u16(eh->type) == ETHERNET_TYPE_VLAN) max_len += 4;
  }
  // The ring frame is a separate limit because frame_size can be set by the caller. Checking
  // before a slot is taken means a bad packet uses up no ring frame and causes no kick.
  if (len > max_len || len > q->tx.frame_size - AF_PACKET_TX_DATA_OFFSET || len < 14) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_TOO_LONG, 1);
    return false;
  }
  tpacket2_hdr *h = af_packet_tx_slot(apif, q, kicked);
  if (!h) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_RING_FULL, 1);
    return false;
  }
  // Before the copy, since it is the bytes in the buffer that go into the ring.
  af_packet_tx_ip4_checksum(b);
  u8 *dst = (u8 *)h + AF_PACKET_TX_DATA_OFFSET;
  // The ring wants each packet in one piece, so the segments are laid end to end; the length check
  // above guarantees that they fit.
  for (vlib_buffer_t *s = b;; s = vlib_get_buffer(vm, s->next_buffer)) {
    memcpy(dst, vlib_buffer_get_current(s), s->current_length);
    dst += s->current_length;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
  }
  h->tp_len = len;
  // Must be the last write to the frame: from this status on it belongs to the kernel, which may
  // send it at once.
  af_packet_frame_set_status(h, TP_STATUS_SEND_REQUEST);
  q->tx.next = q->tx.next + 1 == q->tx.n_frames ? 0 : q->tx.next + 1;
  return true;
}

// Handles the frame as runs of packets for the same interface: each run fills this thread's ring
// and is handed to the kernel with one kick at its end. Mixed interfaces still work, but cost a
// kick at each change.
uword af_packet_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  u32 thread = vm->thread_index;
  af_packet_if_t *apif = nullptr;
  af_packet_txq_t *q = nullptr;
  u32 cur_sw = ~0u;
  u32 n_queued = 0;
  bool kicked = false;
  auto finish_interface = [&] {
    if (apif && n_queued) af_packet_tx_kick(apif, q);
    apif = nullptr;
  };
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    u32 sw = vnet_buffer(b)->sw_if_index[VLIB_TX];
    // Starts a new run: the previous ring is kicked while apif and q still point to it, then the
    // per-run state is reset.
    if (sw != cur_sw) {
      finish_interface();
      cur_sw = sw;
      apif = af_packet_if_of_sw(vnm, sw);
      // Every thread has its own transmit socket: no lock, no shared ring.
      if (apif) q = apif->txqs[thread < apif->txqs.size() ? thread : 0];
      n_queued = 0;
      kicked = false;
    }
    // Recorded before the attempt, so packets that end up dropped show in the trace too.
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *t = (af_packet_tx_trace_t *)vlib_add_trace(vm, node, b, sizeof(af_packet_tx_trace_t));
      t->sw_if_index = sw;
      t->len = (u32)vlib_buffer_length_in_chain(vm, b);
    }
    if (apif && af_packet_tx_one(vm, apif, q, b, &kicked)) {
      n_queued++;
    } else if (vnet_sw_interface_is_valid(vnm, sw)) {
      vnet_interface_counter_add_simple(vnm, thread, VNET_INTERFACE_COUNTER_TX_ERROR, sw, 1);
    }
  }
  // The last run has no interface change after it, so without this its packets would sit in the
  // ring until a later frame.
  finish_interface();
  // Sent packets were copied into the ring and dropped ones are finished with, so every buffer can
  // go back now.
  vlib_buffer_free(vm, from, n);
  return n;
}

// ---------------------------------------------------------------------------
// Device class hooks.

std::string format_af_packet_device_name(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  af_packet_if_t *apif = af_packet_get_if(dev_instance);
  // A name is still produced after deletion, for output that refers to an old instance.
  if (!apif) return format(std::move(s), "host-deleted-%u", dev_instance);
  s += "host-";
  s += apif->host_if_name;
  return s;
}

std::string format_af_packet_device(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  int verbose = va_arg(*args, int);
  af_packet_if_t *apif = af_packet_get_if(dev_instance);
  if (!apif) return s;
  s = format(std::move(s), "Linux PACKET socket interface %s (ifindex %d, mtu %u)",
             apif->host_if_name.c_str(), apif->host_if_index, apif->host_mtu);
  // Queue 0 stands for all: every queue is opened with the same frame size and the same requested
  // count.
  const af_packet_ring_t &rx = apif->rxqs[0]->rx, &tx = apif->txqs[0]->tx;
  s = format(std::move(s),
             "\n  TPACKET_V2: %u rx queues of %u x %u bytes%s, %u tx rings (one per thread) of "
             "%u x %u bytes, qdisc bypass %s",
             (u32)apif->rxqs.size(), rx.n_frames, rx.frame_size,
             apif->rxqs.size() > 1 ? " (fanout by flow hash)" : "", (u32)apif->txqs.size(),
             tx.n_frames, tx.frame_size, apif->qdisc_bypass ? "on" : "off");
  s = format(std::move(s), "\n  offloads: %s",
             apif->rxqs[0]->vnet_hdr
                 ? "virtio-net header (checksums completed, GSO/GRO frames segmented)"
                 : "none (no PACKET_VNET_HDR)");
  for (af_packet_rxq_t *q : apif->rxqs) {
    // Main thread: counts into its own slot; the poller may read too.
    af_packet_read_kernel_stats(vlib_get_main(), q);
    s = format(std::move(s),
               "\n    rx queue %u: thread %u, kernel: %llu packets, %llu dropped before the ring",
               q->queue_id, vnet_rx_queue_get_thread(apif->hw_if_index, q->queue_id),
               (unsigned long long)q->kernel_packets.load(std::memory_order_relaxed),
               (unsigned long long)q->kernel_drops.load(std::memory_order_relaxed));
  }
  // Counters at zero are left out unless verbose is set.
  for (u32 e = 0; e < AF_PACKET_N_ERROR; e++) {
    u64 c = af_packet_error_count(apif, (af_packet_error_t)e);
    if (c || verbose)
      s = format(std::move(s), "\n  %s: %llu", af_packet_error_strings[e], (unsigned long long)c);
  }
  return s;
}

std::string format_af_packet_tx_trace(std::string s, va_list *args) {
  // The first two arguments are unused but must be consumed to reach the trace record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, af_packet_tx_trace_t *);
  return format(std::move(s), "af-packet tx: %U, %u bytes", format_vnet_sw_if_index_name,
                vnet_get_main(), t->sw_if_index, t->len);
}

clib_error_t *af_packet_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, hw_if_index);
  af_packet_if_t *apif = af_packet_get_if(hi->dev_instance);
  if (!apif) return nullptr;
  if (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) {
    // If Linux refuses, the error is returned before the link flag is touched.
    if (clib_error_t *e = af_packet_set_host_up(apif)) return e;
    return vnet_hw_interface_set_flags(vnm, hw_if_index, VNET_HW_INTERFACE_FLAG_LINK_UP);
  }
  // Going down only clears our link flag; the Linux interface itself is left up, as others may be
  // using it.
  return vnet_hw_interface_set_flags(vnm, hw_if_index, 0);
}

}  // namespace

VNET_DEVICE_CLASS(af_packet_device_class) = {
    .name = "af-packet",
    .tx_function = af_packet_tx_fn,
    .format_device_name = format_af_packet_device_name,
    .format_device = format_af_packet_device,
    .format_tx_trace = format_af_packet_tx_trace,
    .admin_up_down_function = af_packet_admin_up_down,
    .interface_add_del_function = nullptr,
    .ip_tun_desc = nullptr,
    .index = 0,
    .next_class_registration = nullptr,
};
