// TAP interfaces: device creation and deletion, the device class with its
// transmit function, and the `create tap` / `delete tap` commands.
#include "host/vnet/devices/tap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>

#include "host/vlib/cli.h"
#include "host/vlib/threads.h"
#include "host/vlib/trace.h"
#include "host/vnet/devices/rx_queue.h"
#include "host/vnet/ethernet/ethernet.h"

namespace {

// By id; records never move. Never destroyed, like the interfaces they serve.
std::map<u32, tap_if_t *> &tap_interfaces = *new std::map<u32, tap_if_t *>;

// Built from the same list as tap_error_t and in the same order, so tap_error_strings[e] is the
// text for enumerator e. A line added to foreach_tap_error extends both at once.
const char *const tap_error_strings[] = {
#define _(f, s) s,
    foreach_tap_error
#undef _
};

clib_error_t *tap_errno_error(const char *what, const std::string &ifname) {
  int e = errno;
  return clib_error_return_code(0, e, 0, "tap %s: %s: %s", ifname.c_str(), what,
                                clib_errno_text(e, "root or CAP_NET_ADMIN").c_str());
}

// Works on a half-built record too: a failed open leaves fd at -1, and rx_overflow stays null
// until it is allocated. Closing fd also removes the Linux device, since it is not made
// persistent. For a registered tap, the queue, the interface and the map entry must be gone before
// this runs.
void tap_free(tap_if_t *t) {
  if (t->fd >= 0) close(t->fd);
  delete[] t->rx_overflow;
  delete t;
}

// Brings the Linux side up and reads its MTU.
clib_error_t *tap_host_up(const std::string &name, u32 *mtu) {
  // The socket carries no traffic; it is only a handle for the interface ioctls, which take the
  // device by name.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return tap_errno_error("socket", name);
  ifreq ifr = {};
  // Copies no terminator: ifr is zeroed and the name is shorter than IFNAMSIZ, so a zero byte
  // follows it.
  memcpy(ifr.ifr_name, name.data(), name.size());
  clib_error_t *e = nullptr;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    e = tap_errno_error("SIOCGIFFLAGS", name);
  } else {
    // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and IFF_UP is
    // added to them.
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) e = tap_errno_error("SIOCSIFFLAGS", name);
  }
  if (!e) {
    // ifr_name is still set from above. The flags and the MTU share a union in ifreq, so the flags
    // cannot be used after this call.
    if (ioctl(s, SIOCGIFMTU, &ifr) < 0)
      e = tap_errno_error("SIOCGIFMTU", name);
    else
      *mtu = (u32)ifr.ifr_mtu;
  }
  close(s);
  return e;
}

// The class is compared before dev_instance is used, because an instance number means something
// only within its own class: instance 0 of another driver would otherwise be taken for tap0. Null
// means that the index does not belong to a tap, which both transmit and delete rely on.
tap_if_t *tap_if_of_sw(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi || hi->dev_class_index != tap_device_class.index) return nullptr;
  return tap_get_if(hi->dev_instance);
}

}  // namespace

// Takes no lock, although tap_tx_fn calls it on workers through tap_if_of_sw. That holds as long
// as the map is changed only under the worker barrier, as create and delete do.
tap_if_t *tap_get_if(u32 id) {
  auto it = tap_interfaces.find(id);
  return it == tap_interfaces.end() ? nullptr : it->second;
}

u64 tap_error_count(const tap_if_t *t, tap_error_t e) {
  return t->errors[e].load(std::memory_order_relaxed);
}

// Everything that can be refused or fail with an error happens first, while the record is private
// to this function, so those paths only need tap_free. The barrier section then makes the tap
// visible to the other threads. args->sw_if_index is written only on success.
clib_error_t *tap_create_if(tap_create_if_args_t *args) {
  u32 id = args->id;
  if (id == ~0u) {
    // Counts up from 0 to the first gap: with tap0 and tap5 present the result is 1.
    id = 0;
    while (tap_interfaces.count(id)) id++;
  } else if (tap_interfaces.count(id)) {
    return clib_error_return(0, "tap%u already exists", id);
  }
  std::string name = args->host_if_name.empty() ? format({}, "tap%u", id) : args->host_if_name;
  // IFNAMSIZ includes the terminating zero, so 15 characters pass and 16 are refused. The copies
  // into ifr_name, here and in tap_host_up, depend on this check.
  if (name.size() >= IFNAMSIZ)
    return clib_error_return(0, "tap host-if-name `%s' is longer than %d characters", name.c_str(),
                             IFNAMSIZ - 1);
  if (args->hw_addr && mac_address_is_group(args->hw_addr))
    return clib_error_return(0, "tap%u: hw-addr must be a unicast address", id);

  // The braces zero the record, so the error counters start at 0 and rx_overflow is null for
  // tap_free.
  auto *t = new tap_if_t{};
  t->id = id;
  // Non-blocking, because the input node polls: a read with no frame waiting must return EAGAIN at
  // once instead of stopping the thread. O_CLOEXEC keeps an executed child program from holding
  // the device open.
  t->fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (t->fd < 0) {
    clib_error_t *e = tap_errno_error("open /dev/net/tun", name);
    tap_free(t);
    return e;
  }
  ifreq ifr = {};
  // IFF_TAP passes whole Ethernet frames, and IFF_NO_PI leaves out the packet-information header,
  // so the bytes read and written are exactly the frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(t->fd, TUNSETIFF, &ifr) < 0) {
    clib_error_t *e = tap_errno_error("TUNSETIFF", name);
    tap_free(t);
    return e;
  }
  // The kernel writes back the name it really gave, which can differ from the request when that is
  // a pattern such as "tap%d". Later steps must use this one.
  t->host_if_name = ifr.ifr_name;
  u32 mtu = 1500;
  if (clib_error_t *e = tap_host_up(t->host_if_name, &mtu)) {
    tap_free(t);
    return e;
  }
  // Needed before the queue is added: a worker may read into it as soon as the barrier is
  // released.
  t->rx_overflow = new u8[TAP_MAX_FRAME_BYTES];
  if (args->hw_addr) {
    memcpy(t->hw_addr, args->hw_addr, 6);
  } else {
    std::random_device rd;
    u32 r = rd();
    // The first byte 0x02 marks the address as locally administered and leaves the group bit
    // clear, so it is unicast. For r = 0x12345678 the address is 02:fe:12:34:56:78.
    u8 mac[6] = {0x02, 0xfe, (u8)(r >> 24), (u8)(r >> 16), (u8)(r >> 8), (u8)r};
    memcpy(t->hw_addr, mac, 6);
  }

  vlib_main_t *vm = vlib_get_first_main();
  vnet_main_t *vnm = vnet_get_main();
  {
    // Workers read the tap map and the queue lists without locks, so they are held until the
    // record, the interface and the queue all exist.
    vlib_worker_barrier_guard_t barrier(vm);
    // Entered before registration, so a lookup by dev_instance finds the record from the moment
    // the interface exists.
    tap_interfaces[id] = t;
    vnet_eth_interface_registration_t reg = {};
    reg.dev_class_index = tap_device_class.index;
    reg.dev_instance = id;
    reg.address = t->hw_addr;
    // The MTU leaves out the 14-byte Ethernet header: 1500 gives 1514. The field is 16 bits wide,
    // so an MTU of 65535 gives 65535 and not a wrapped 65549.
    reg.max_frame_size = (u16)clib_min(mtu + 14, 0xffffu);
    t->hw_if_index = vnet_eth_register_interface(vnm, &reg);
    t->sw_if_index = vnet_get_hw_interface(vnm, t->hw_if_index)->sw_if_index;
    // The queue's driver data is the record's own address, which tap_input_fn casts back. The
    // record must therefore stay in place until the queue is deleted.
    vnet_rx_queue_add(t->hw_if_index, 0, tap_input_node.index, (uword)t);
  }
  args->sw_if_index = t->sw_if_index;
  return nullptr;
}

clib_error_t *tap_delete_if(u32 sw_if_index) {
  vnet_main_t *vnm = vnet_get_main();
  tap_if_t *t = tap_if_of_sw(vnm, sw_if_index);
  if (!t)
    return clib_error_return(0, "%U is not a tap interface", format_vnet_sw_if_index_name, vnm,
                             sw_if_index);
  vlib_main_t *vm = vlib_get_first_main();
  {
    vlib_worker_barrier_guard_t barrier(vm);
    // The queue goes first, so that no input node is handed t again, then the interface, then the
    // map entry that transmit looks up.
    vnet_rx_queue_del_all(t->hw_if_index);
    ethernet_delete_interface(vnm, t->hw_if_index);
    tap_interfaces.erase(t->id);
  }
  // No queue list and no map entry leads to t any more, so it can be freed after the workers have
  // resumed.
  tap_free(t);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Transmit.

namespace {

struct tap_tx_trace_t {
  u32 sw_if_index;
  u32 len;
};

// Each entry of the frame is the head of one packet. Every packet is freed at the end whether it
// was sent or not, so nothing is retried: a write the kernel refuses is counted and the packet is
// lost.
uword tap_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    u32 sw = vnet_buffer(b)->sw_if_index[VLIB_TX];
    // Looked up for each packet, from that packet's own transmit index. Null leaves sent false,
    // and the packet is freed unsent.
    tap_if_t *t = tap_if_of_sw(vnm, sw);
    u32 len = (u32)vlib_buffer_length_in_chain(vm, b);
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *tr = (tap_tx_trace_t *)vlib_add_trace(vm, node, b, sizeof(tap_tx_trace_t));
      tr->sw_if_index = sw;
      tr->len = len;
    }
    bool sent = false;
    if (t) {
      // Gathers the chain without copying. The loop ends with s on the last buffer taken, and that
      // buffer's NEXT_PRESENT flag tells whether the chain was longer than the array.
      iovec iov[64];
      int n_iov = 0;
      vlib_buffer_t *s = b;
      for (;;) {
        iov[n_iov++] = {vlib_buffer_get_current(s), s->current_length};
        if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT) || n_iov == ARRAY_LEN(iov)) break;
        s = vlib_get_buffer(vm, s->next_buffer);
      }
      ssize_t w = -1;
      // A chain of 64 buffers is sent, one of 65 is not. Each writev on a TAP device makes one
      // frame, so the rest could not follow in a second call and nothing is written at all.
      if (s->flags & VLIB_BUFFER_NEXT_PRESENT)
        t->errors[TAP_ERROR_TX_TOO_MANY_SEGMENTS].fetch_add(1, std::memory_order_relaxed);
      else if ((w = writev(t->fd, iov, n_iov)) < 0)
        t->errors[TAP_ERROR_TX_WRITE].fetch_add(1, std::memory_order_relaxed);
      else if ((u32)w != len)
        t->errors[TAP_ERROR_TX_SHORT_WRITE].fetch_add(1, std::memory_order_relaxed);
      else
        sent = true;
    }
    // All failure reasons share this one interface counter; the device's own counters tell them
    // apart. The index is checked because the interface may no longer exist.
    if (!sent && vnet_sw_interface_is_valid(vnm, sw))
      vnet_interface_counter_add_simple(vnm, vm->thread_index, VNET_INTERFACE_COUNTER_TX_ERROR, sw,
                                        1);
  }
  vlib_buffer_free(vm, from, n);
  return n;
}

std::string format_tap_device_name(std::string s, va_list *args) {
  u32 id = va_arg(*args, u32);
  return format(std::move(s), "tap%u", id);
}

// Appends nothing for an unknown id. Error counters that are zero are shown only when verbose is
// set.
std::string format_tap_device(std::string s, va_list *args) {
  u32 id = va_arg(*args, u32);
  int verbose = va_arg(*args, int);
  tap_if_t *t = tap_get_if(id);
  if (!t) return s;
  s = format(std::move(s), "Linux TAP device %s", t->host_if_name.c_str());
  for (u32 e = 0; e < TAP_N_ERROR; e++) {
    u64 c = tap_error_count(t, (tap_error_t)e);
    if (c || verbose)
      s = format(std::move(s), "\n  %s: %llu", tap_error_strings[e], (unsigned long long)c);
  }
  return s;
}

std::string format_tap_tx_trace(std::string s, va_list *args) {
  // The arguments come in a fixed order, so the first two must be read off to reach the trace
  // record.
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  auto *t = va_arg(*args, tap_tx_trace_t *);
  return format(std::move(s), "tap tx: %U, %u bytes", format_vnet_sw_if_index_name, vnet_get_main(),
                t->sw_if_index, t->len);
}

// A tap's link state simply follows its administrative state. The Linux side is left as it is.
clib_error_t *tap_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  return vnet_hw_interface_set_flags(
      vnm, hw_if_index,
      (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) ? VNET_HW_INTERFACE_FLAG_LINK_UP : 0);
}

}  // namespace

VNET_DEVICE_CLASS(tap_device_class) = {
    .name = "tap",
    .tx_function = tap_tx_fn,
    .format_device_name = format_tap_device_name,
    .format_device = format_tap_device,
    .format_tx_trace = format_tap_tx_trace,
    .admin_up_down_function = tap_admin_up_down,
    .interface_add_del_function = nullptr,
    .ip_tun_desc = nullptr,
    .index = 0,
    .next_class_registration = nullptr,
};

// ---------------------------------------------------------------------------
// Commands.

static clib_error_t *tap_create_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                           vlib_cli_command_t *cmd) {
  // hw_addr must outlive the parsing, since args only points to it; tap_create_if copies the
  // bytes. When no address is given the pointer stays null, which selects a random one.
  tap_create_if_args_t args;
  u8 hw_addr[6];
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "id %u", &args.id)) {
      // ~0 already means "lowest free id" in args, so a typed 4294967295 is refused instead of
      // quietly picking another number.
      if (args.id == ~0u) return clib_error_return(0, "tap id %u is reserved", args.id);
    } else if (unformat(input, "host-if-name %s", &args.host_if_name)) {
    } else if (unformat(input, "hw-addr %U", unformat_ethernet_address, hw_addr)) {
      args.hw_addr = hw_addr;
    } else {
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    }
  }
  if (clib_error_t *e = tap_create_if(&args)) return e;
  vlib_cli_output(vm, "%U", format_vnet_sw_if_index_name, vnet_get_main(), args.sw_if_index);
  return 0;
}

VLIB_CLI_COMMAND(tap_create_command) = {
    .path = "create tap",
    .short_help = "create tap [id <n>] [host-if-name <name>] [hw-addr <mac>]",
    .long_help =
        "Creates a Linux TAP device <name> (default tap<n>), brought up on the Linux "
        "side, and the interface tap<n> (n: the lowest free id unless given).",
    .function = tap_create_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *tap_delete_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                           vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index = ~0u;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  // Checked before anything is deleted, so "delete tap tap0 tap1" fails and leaves both in place.
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  return tap_delete_if(sw_if_index);
}

VLIB_CLI_COMMAND(tap_delete_command) = {
    .path = "delete tap",
    .short_help = "delete tap <interface>",
    .long_help = nullptr,
    .function = tap_delete_command_fn,
    .is_mp_safe = 0,
};
