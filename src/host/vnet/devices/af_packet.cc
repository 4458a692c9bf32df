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

const char *const af_packet_error_strings[] = {
#define _(f, s) s,
    foreach_af_packet_error
#undef _
};

// Ring defaults: enough frames to ride out a scheduling hiccup at line rate.
constexpr u32 AF_PACKET_DEFAULT_RX_FRAMES = 2048;
constexpr u32 AF_PACKET_DEFAULT_TX_FRAMES = 2048;
constexpr u32 AF_PACKET_FRAMES_PER_BLOCK = 32;
// Kernel header, link-layer address, alignment and a VLAN tag we may put back.
constexpr u32 AF_PACKET_FRAME_OVERHEAD = 128;

clib_error_t *af_packet_errno_error(const char *what, const std::string &ifname) {
  int e = errno;
  return clib_error_return_code(0, e, 0, "host-interface %s: %s: %s", ifname.c_str(), what,
                                clib_errno_text(e, "root, or CAP_NET_RAW and CAP_NET_ADMIN").c_str());
}

int af_packet_ifreq(int fd, unsigned long request, const std::string &ifname, ifreq *ifr) {
  memset(ifr, 0, sizeof *ifr);
  memcpy(ifr->ifr_name, ifname.data(), ifname.size());
  return ioctl(fd, request, ifr);
}

void af_packet_free(af_packet_if_t *apif) {
  if (apif->ring_mem) munmap(apif->ring_mem, apif->ring_mem_bytes);
  if (apif->fd >= 0) close(apif->fd);
  if (apif->tx_lock) clib_spinlock_free(&apif->tx_lock);
  delete apif;
}

u32 round_up(u32 x, u32 to) {
  return (x + to - 1) / to * to;
}

// Opens the socket, sets up and maps both rings and binds to the interface.
clib_error_t *af_packet_open(af_packet_if_t *apif, const af_packet_create_if_args_t *args) {
  const std::string &name = apif->host_if_name;
  apif->fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: nothing arrives before bind
  if (apif->fd < 0) return af_packet_errno_error("socket", name);

  ifreq ifr;
  if (af_packet_ifreq(apif->fd, SIOCGIFINDEX, name, &ifr) < 0)
    return af_packet_errno_error("no such Linux interface", name);
  apif->host_if_index = ifr.ifr_ifindex;
  if (af_packet_ifreq(apif->fd, SIOCGIFHWADDR, name, &ifr) < 0)
    return af_packet_errno_error("SIOCGIFHWADDR", name);
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
    return clib_error_return(0, "host-interface %s: not an Ethernet interface", name.c_str());
  memcpy(apif->hw_addr, ifr.ifr_hwaddr.sa_data, 6);
  if (af_packet_ifreq(apif->fd, SIOCGIFMTU, name, &ifr) < 0)
    return af_packet_errno_error("SIOCGIFMTU", name);
  apif->host_mtu = (u32)ifr.ifr_mtu;

  int v = TPACKET_V2;
  if (setsockopt(apif->fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) < 0)
    return af_packet_errno_error("PACKET_VERSION", name);
  // Frames the kernel cannot send are skipped instead of stalling the ring.
  v = 1;
  if (setsockopt(apif->fd, SOL_PACKET, PACKET_LOSS, &v, sizeof v) < 0)
    return af_packet_errno_error("PACKET_LOSS", name);
  v = 1;
  apif->qdisc_bypass = setsockopt(apif->fd, SOL_PACKET, PACKET_QDISC_BYPASS, &v, sizeof v) == 0;
  // Our own and the kernel's transmissions are not traffic to receive.
  v = 1;
  (void)setsockopt(apif->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &v, sizeof v);

  u32 frame_size = args->frame_size;
  if (frame_size == 0) frame_size = round_up(apif->host_mtu + 14 + AF_PACKET_FRAME_OVERHEAD, 2048);
  if (frame_size < 2048 || frame_size % TPACKET_ALIGNMENT)
    return clib_error_return(0, "host-interface %s: bad frame size %u", name.c_str(), frame_size);
  u32 block_size = round_up(frame_size * AF_PACKET_FRAMES_PER_BLOCK, (u32)getpagesize());
  u32 frames_per_block = block_size / frame_size;
  auto ring_req = [&](u32 want, af_packet_ring_t *ring) {
    tpacket_req req = {};
    req.tp_block_size = block_size;
    req.tp_frame_size = frame_size;
    req.tp_block_nr = (clib_max(want, frames_per_block) + frames_per_block - 1) / frames_per_block;
    req.tp_frame_nr = req.tp_block_nr * frames_per_block;
    ring->frame_size = frame_size;
    ring->n_frames = req.tp_frame_nr;
    ring->next = 0;
    return req;
  };
  tpacket_req rx_req =
      ring_req(args->rx_frames ? args->rx_frames : AF_PACKET_DEFAULT_RX_FRAMES, &apif->rx);
  tpacket_req tx_req =
      ring_req(args->tx_frames ? args->tx_frames : AF_PACKET_DEFAULT_TX_FRAMES, &apif->tx);
  if (setsockopt(apif->fd, SOL_PACKET, PACKET_RX_RING, &rx_req, sizeof rx_req) < 0)
    return af_packet_errno_error("PACKET_RX_RING", name);
  if (setsockopt(apif->fd, SOL_PACKET, PACKET_TX_RING, &tx_req, sizeof tx_req) < 0)
    return af_packet_errno_error("PACKET_TX_RING", name);

  size_t rx_bytes = (size_t)rx_req.tp_block_size * rx_req.tp_block_nr;
  size_t tx_bytes = (size_t)tx_req.tp_block_size * tx_req.tp_block_nr;
  void *mem = mmap(nullptr, rx_bytes + tx_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                   apif->fd, 0);
  if (mem == MAP_FAILED) return af_packet_errno_error("mmap", name);
  apif->ring_mem = (u8 *)mem;
  apif->ring_mem_bytes = rx_bytes + tx_bytes;
  apif->rx.base = apif->ring_mem;
  apif->tx.base = apif->ring_mem + rx_bytes;

  sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = clib_host_to_net_u16(ETH_P_ALL);
  sll.sll_ifindex = apif->host_if_index;
  if (bind(apif->fd, (sockaddr *)&sll, sizeof sll) < 0) return af_packet_errno_error("bind", name);

  // A bridge port sees frames for every address.
  packet_mreq mr = {};
  mr.mr_ifindex = apif->host_if_index;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(apif->fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
    return af_packet_errno_error("PACKET_ADD_MEMBERSHIP", name);
  return nullptr;
}

clib_error_t *af_packet_set_host_up(af_packet_if_t *apif) {
  ifreq ifr;
  if (af_packet_ifreq(apif->fd, SIOCGIFFLAGS, apif->host_if_name, &ifr) < 0)
    return af_packet_errno_error("SIOCGIFFLAGS", apif->host_if_name);
  if (ifr.ifr_flags & IFF_UP) return nullptr;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(apif->fd, SIOCSIFFLAGS, &ifr) < 0)
    return af_packet_errno_error("SIOCSIFFLAGS", apif->host_if_name);
  return nullptr;
}

af_packet_if_t *af_packet_if_of_sw(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi || hi->dev_class_index != af_packet_device_class.index) return nullptr;
  return af_packet_get_if(hi->dev_instance);
}

}  // namespace

af_packet_if_t *af_packet_get_if(u32 dev_instance) {
  return dev_instance < af_packet_interfaces.size() ? af_packet_interfaces[dev_instance] : nullptr;
}

af_packet_if_t *af_packet_get_if_by_host_name(const std::string &host_if_name) {
  for (af_packet_if_t *apif : af_packet_interfaces)
    if (apif && apif->host_if_name == host_if_name) return apif;
  return nullptr;
}

u64 af_packet_error_count(const af_packet_if_t *apif, af_packet_error_t e) {
  return apif->errors[e].load(std::memory_order_relaxed);
}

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

  auto *apif = new af_packet_if_t{};
  apif->fd = -1;
  apif->host_if_name = name;
  apif->hw_if_index = apif->sw_if_index = ~0u;
  if (clib_error_t *e = af_packet_open(apif, args)) {
    af_packet_free(apif);
    return e;
  }
  if (args->hw_addr) memcpy(apif->hw_addr, args->hw_addr, 6);
  clib_spinlock_init(&apif->tx_lock);

  vlib_main_t *vm = vlib_get_first_main();
  vnet_main_t *vnm = vnet_get_main();
  {
    vlib_worker_barrier_guard_t barrier(vm);
    u32 instance = 0;
    while (instance < af_packet_interfaces.size() && af_packet_interfaces[instance]) instance++;
    if (instance == af_packet_interfaces.size()) af_packet_interfaces.push_back(nullptr);
    apif->dev_instance = instance;
    af_packet_interfaces[instance] = apif;

    vnet_eth_interface_registration_t reg = {};
    reg.dev_class_index = af_packet_device_class.index;
    reg.dev_instance = instance;
    reg.address = apif->hw_addr;
    reg.max_frame_size = (u16)clib_min(apif->host_mtu + 14, 0xffffu);
    apif->hw_if_index = vnet_eth_register_interface(vnm, &reg);
    apif->sw_if_index = vnet_get_hw_interface(vnm, apif->hw_if_index)->sw_if_index;
    vnet_rx_queue_add(apif->hw_if_index, 0, af_packet_input_node.index, (uword)apif);
  }

  args->sw_if_index = apif->sw_if_index;
  return nullptr;
}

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

void af_packet_tx_kick(af_packet_if_t *apif) {
  if (sendto(apif->fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0 && errno != EAGAIN &&
      errno != ENOBUFS && errno != EINTR)
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_KICK, 1);
}

// The frame to fill next, or null when the ring is full. Caller holds the
// lock; it is let go around the kick, a system call that other threads
// transmitting here must not spin through.
tpacket2_hdr *af_packet_tx_slot(af_packet_if_t *apif, bool *kicked) {
  tpacket2_hdr *h = af_packet_ring_frame(&apif->tx, apif->tx.next);
  u32 status = af_packet_frame_status(h);
  if (status != TP_STATUS_AVAILABLE && status != TP_STATUS_WRONG_FORMAT && !*kicked) {
    // Hand over what is queued; completed frames come back available.
    clib_spinlock_unlock(&apif->tx_lock);
    af_packet_tx_kick(apif);
    clib_spinlock_lock(&apif->tx_lock);
    *kicked = true;
    h = af_packet_ring_frame(&apif->tx, apif->tx.next);
    status = af_packet_frame_status(h);
  }
  if (status == TP_STATUS_WRONG_FORMAT) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_WRONG_FORMAT, 1);
    status = TP_STATUS_AVAILABLE;
  }
  return status == TP_STATUS_AVAILABLE ? h : nullptr;
}

// Copies one chain into the ring. Returns false (counted) when it is not sent.
bool af_packet_tx_one(vlib_main_t *vm, af_packet_if_t *apif, vlib_buffer_t *b, bool *kicked) {
  u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
  u32 max_len = apif->host_mtu + 14;
  if (len > max_len && len <= max_len + 4 && b->current_length >= 14) {
    // The kernel allows one 802.1Q tag beyond the MTU.
    auto *eh = (ethernet_header_t *)vlib_buffer_get_current(b);
    if (clib_net_to_host_u16(eh->type) == ETHERNET_TYPE_VLAN) max_len += 4;
  }
  if (len > max_len || len > apif->tx.frame_size - AF_PACKET_TX_DATA_OFFSET || len < 14) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_TOO_LONG, 1);
    return false;
  }
  tpacket2_hdr *h = af_packet_tx_slot(apif, kicked);
  if (!h) {
    af_packet_count_error(apif, AF_PACKET_ERROR_TX_RING_FULL, 1);
    return false;
  }
  af_packet_tx_ip4_checksum(b);
  u8 *dst = (u8 *)h + AF_PACKET_TX_DATA_OFFSET;
  for (vlib_buffer_t *s = b;; s = vlib_get_buffer(vm, s->next_buffer)) {
    memcpy(dst, vlib_buffer_get_current(s), s->current_length);
    dst += s->current_length;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
  }
  h->tp_len = len;
  af_packet_frame_set_status(h, TP_STATUS_SEND_REQUEST);
  apif->tx.next = apif->tx.next + 1 == apif->tx.n_frames ? 0 : apif->tx.next + 1;
  return true;
}

uword af_packet_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  u32 thread = vm->thread_index;
  af_packet_if_t *apif = nullptr;
  u32 cur_sw = ~0u;
  u32 n_queued = 0;
  bool kicked = false;
  auto finish_interface = [&] {
    if (!apif) return;
    clib_spinlock_unlock(&apif->tx_lock);
    if (n_queued) af_packet_tx_kick(apif);
    apif = nullptr;
  };
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    u32 sw = vnet_buffer(b)->sw_if_index[VLIB_TX];
    if (sw != cur_sw) {
      finish_interface();
      cur_sw = sw;
      apif = af_packet_if_of_sw(vnm, sw);
      n_queued = 0;
      kicked = false;
      if (apif) clib_spinlock_lock(&apif->tx_lock);
    }
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *t = (af_packet_tx_trace_t *)vlib_add_trace(vm, node, b, sizeof(af_packet_tx_trace_t));
      t->sw_if_index = sw;
      t->len = (u32)vlib_buffer_length_in_chain(vm, b);
    }
    if (apif && af_packet_tx_one(vm, apif, b, &kicked)) {
      n_queued++;
    } else if (vnet_sw_interface_is_valid(vnm, sw)) {
      vnet_interface_counter_add_simple(vnm, thread, VNET_INTERFACE_COUNTER_TX_ERROR, sw, 1);
    }
  }
  finish_interface();
  vlib_buffer_free(vm, from, n);
  return n;
}

// ---------------------------------------------------------------------------
// Device class hooks.

std::string format_af_packet_device_name(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  af_packet_if_t *apif = af_packet_get_if(dev_instance);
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
  tpacket_stats st = {};
  socklen_t st_len = sizeof st;
  if (getsockopt(apif->fd, SOL_PACKET, PACKET_STATISTICS, &st, &st_len) == 0) {
    apif->kernel_packets += st.tp_packets;
    apif->kernel_drops += st.tp_drops;
  }
  s = format(std::move(s), "Linux PACKET socket interface %s (ifindex %d, mtu %u)",
             apif->host_if_name.c_str(), apif->host_if_index, apif->host_mtu);
  s = format(std::move(s),
             "\n  TPACKET_V2 rx ring %u x %u bytes, tx ring %u x %u bytes, qdisc bypass %s",
             apif->rx.n_frames, apif->rx.frame_size, apif->tx.n_frames, apif->tx.frame_size,
             apif->qdisc_bypass ? "on" : "off");
  s = format(std::move(s), "\n  kernel: %llu packets, %llu dropped before the ring",
             (unsigned long long)apif->kernel_packets, (unsigned long long)apif->kernel_drops);
  for (u32 e = 0; e < AF_PACKET_N_ERROR; e++) {
    u64 c = af_packet_error_count(apif, (af_packet_error_t)e);
    if (c || verbose)
      s = format(std::move(s), "\n  %s: %llu", af_packet_error_strings[e], (unsigned long long)c);
  }
  return s;
}

std::string format_af_packet_tx_trace(std::string s, va_list *args) {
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
    if (clib_error_t *e = af_packet_set_host_up(apif)) return e;
    return vnet_hw_interface_set_flags(vnm, hw_if_index, VNET_HW_INTERFACE_FLAG_LINK_UP);
  }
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
