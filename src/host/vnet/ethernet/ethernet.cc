// Ethernet: formatters and parsers, the Ethernet hardware class, interface
// registration and the EtherType table of ethernet-input.
#include "host/vnet/ethernet/ethernet.h"

#include <cctype>

#include "host/vlib/threads.h"
#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet_priv.h"

// Turns MAC addresses, EtherTypes and headers into text and back, and ties Ethernet interfaces and
// EtherTypes to the packet graph. The formatters and parsers pull their arguments from a va_list,
// so a caller must pass the types each one reads, in that order. The EtherType table sits in one
// heap object that is created on first use and not deleted here. ethernet_register_input_type
// fills it, ethernet_init seeds it with IPv4 and ARP, and the header formatter reads it to find
// out how to print a payload.
ethernet_main_t &ethernet_main_get(void) {
  static ethernet_main_t *em = new ethernet_main_t;
  return *em;
}

// ---------------------------------------------------------------------------
// Formatting.

// The host's one MAC formatter: six bytes as "xx:xx:xx:xx:xx:xx". The two
// format functions below differ only in the argument they take.
static std::string format_mac_bytes(std::string s, const u8 *a) {
  return format(std::move(s), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::string format_mac_address(std::string s, va_list *args) {
  return format_mac_bytes(std::move(s), va_arg(*args, const u8 *));
}

std::string format_mac_address_t(std::string s, va_list *args) {
  return format_mac_bytes(std::move(s), va_arg(*args, const mac_address_t *)->bytes);
}

// Takes host order. The cases are generated from the type list, so a value listed twice would not
// compile; anything unlisted gives nullptr and the caller prints hex.
static const char *ethernet_type_name(u32 type) {
  switch (type) {
#define _(n, f) \
  case n:       \
    return #f;
    foreach_ethernet_type
#undef _
  }
  return nullptr;
}

std::string format_ethernet_type(std::string s, va_list *args) {
  u32 type = va_arg(*args, u32);
  const char *name = ethernet_type_name(type);
  if (!name) return format(std::move(s), "0x%04x", type);
  s += name;
  return s;
}

// Linear scan; ~0u means no node is registered for the type.
static u32 ethernet_type_node(u16 type) {
  for (const ethernet_type_next_t &t : ethernet_main_get().l3_types)
    if (t.type == type) return t.node_index;
  return ~0u;
}

static std::string format_header_common(std::string s, const u8 *frame, u32 max_bytes) {
  u32 indent = (u32)(s.size() - (s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
  if (max_bytes != 0 && max_bytes < sizeof(ethernet_header_t)) {
    s += "ethernet header truncated";
    return s;
  }
  const ethernet_header_t *e = (const ethernet_header_t *)frame;
  u16 type = clib_net_to_host_u16(e->type);
  u32 n = sizeof(ethernet_header_t);
  std::string tags;
  // Tags are read only from bytes the caller vouches for.
  while (max_bytes != 0 && ethernet_type_is_vlan(type)) {
    if (n + sizeof(ethernet_vlan_header_t) > max_bytes) {
      s += "ethernet header truncated";
      return s;
    }
    const ethernet_vlan_header_t *v = (const ethernet_vlan_header_t *)(frame + n);
    u16 tci = clib_net_to_host_u16(v->priority_cfi_and_id);
    tags = format(tags, " %s %u", type == ETHERNET_TYPE_DOT1AD ? "dot1ad" : "vlan", tci & 0xfff);
    if (tci >> 13) tags = format(tags, " priority %u", tci >> 13);
    if (tci & 0x1000) tags += " dei";
    type = clib_net_to_host_u16(v->type);
    n += sizeof(ethernet_vlan_header_t);
  }
  s = format(std::move(s), "%U: %U -> %U%s", format_ethernet_type, (u32)type,
             format_mac_address, e->src_address, format_mac_address, e->dst_address,
             tags.c_str());
  if (max_bytes > n) {
    u32 node_index = ethernet_type_node(type);
    vlib_node_t *node = node_index != ~0u ? vlib_get_node(vlib_get_main(), node_index) : nullptr;
    if (node && node->format_buffer)
      s = format(std::move(s), "\n%U%U", format_white_space, (uword)indent, node->format_buffer,
                 frame + n, max_bytes - n);
  }
  return s;
}

std::string format_ethernet_header_with_length(std::string s, va_list *args) {
  const u8 *frame = va_arg(*args, const u8 *);
  u32 max_bytes = va_arg(*args, u32);
  return format_header_common(std::move(s), frame, max_bytes);
}

std::string format_ethernet_header(std::string s, va_list *args) {
  const u8 *frame = va_arg(*args, const u8 *);
  return format_header_common(std::move(s), frame, 0);
}

// ---------------------------------------------------------------------------
// Parsing.

static uword unformat_mac_bytes(unformat_input_t *input, u8 *out) {
  // Parsed wider than a byte so that a group such as 100 (256) is refused below instead of being
  // cut to 0. out is written only after every group has passed.
  u32 a[6];
  size_t save = input->index;
  if (unformat(input, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5])) {
    bool ok = true;
    for (u32 v : a) ok = ok && v <= 0xff;
    if (ok) {
      for (int i = 0; i < 6; i++) out[i] = (u8)a[i];
      return 1;
    }
  }
  // Puts the cursor back so that the dotted form starts from the same text as the colon form did.
  input->index = save;
  if (unformat(input, "%x.%x.%x", &a[0], &a[1], &a[2]) && a[0] <= 0xffff && a[1] <= 0xffff &&
      a[2] <= 0xffff) {
    // Each group holds two bytes, high one first: 2b3c becomes 0x2b, 0x3c.
    for (int i = 0; i < 3; i++) {
      out[2 * i] = (u8)(a[i] >> 8);
      out[2 * i + 1] = (u8)a[i];
    }
    return 1;
  }
  input->index = save;
  return 0;
}

uword unformat_mac_address_t(unformat_input_t *input, va_list *args) {
  mac_address_t *a = va_arg(*args, mac_address_t *);
  return unformat_mac_bytes(input, a->bytes);
}

uword unformat_ethernet_address(unformat_input_t *input, va_list *args) {
  return unformat_mac_bytes(input, va_arg(*args, u8 *));
}

// Tries a number first, then a name in any letter case. On failure the cursor is back where it
// began and the result is not written.
uword unformat_ethernet_type_host_byte_order(unformat_input_t *input, va_list *args) {
  u16 *result = va_arg(*args, u16 *);
  size_t save = input->index;
  u32 v;
  // %u also reads 0x-prefixed hex; plain %x would take the A of "ARP".
  if (unformat(input, "%u", &v)) {
    if (v <= 0xffff) {
      *result = (u16)v;
      return 1;
    }
    // A number that does not fit 16 bits, such as 65536, ends the parse; it is not tried as a
    // name.
    input->index = save;
    return 0;
  }
  unformat_check_input(input);
  std::string word;
  while (!unformat_is_eof(input)) {
    int c = (int)unformat_get_input(input);
    if (!isalnum(c) && c != '_') {
      // The character that ends the word belongs to whatever the caller parses next.
      unformat_put_input(input);
      break;
    }
    word += (char)toupper(c);
  }
// One whole-word comparison per listed type, so IP46 does not match IP4. TEB is accepted as a
// short name for TRANSPARENT_BRIDGING.
#define _(n, f)     \
  if (word == #f) { \
    *result = n;    \
    return 1;       \
  }
  foreach_ethernet_type
#undef _
      if (word == "TEB") {
    *result = ETHERNET_TYPE_TRANSPARENT_BRIDGING;
    return 1;
  }
  input->index = save;
  return 0;
}

// ---------------------------------------------------------------------------
// Interfaces.

VNET_HW_INTERFACE_CLASS(ethernet_hw_interface_class) = {
    .name = "Ethernet",
    .flags = 0,
    .format_address = format_mac_address,
    .format_header = format_ethernet_header_with_length,
};

u32 ethernet_hw_interface_class_index(void) {
  return ethernet_hw_interface_class.index;
}

bool vnet_hw_interface_is_ethernet(vnet_main_t *vnm, u32 hw_if_index) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  return hi && hi->hw_class_index == ethernet_hw_interface_class.index;
}

// Registers with the generic interface layer first, because the Ethernet fields are set on the
// record that call creates. Returns ~0u, with nothing further set, when it fails.
u32 vnet_eth_register_interface(vnet_main_t *vnm, vnet_eth_interface_registration_t *r) {
  u32 hw_if_index = vnet_register_interface(vnm, r->dev_class_index, r->dev_instance,
                                            ethernet_hw_interface_class.index, r->address);
  if (hw_if_index == ~0u) return ~0u;
  vlib_main_t *vm = vlib_get_main();
  // Held until return, so workers do not run while the sizes, callbacks and MTU are being filled
  // in.
  vlib_worker_barrier_guard_t barrier(vm);
  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, hw_if_index);
  hi->frame_overhead = r->frame_overhead ? r->frame_overhead : sizeof(ethernet_header_t);
  hi->max_frame_size =
      r->max_frame_size ? r->max_frame_size : VNET_ETHERNET_DEFAULT_MTU + sizeof(ethernet_header_t);
  hi->min_frame_size = 64;
  hi->eth_flag_change = r->cb.flag_change;
  hi->eth_set_max_frame_size = r->cb.set_max_frame_size;
  // The MTU leaves out the 14 header bytes: 1514 gives 1500. A frame size of 14 or less gives 0,
  // since the unsigned subtraction would otherwise wrap to a huge value.
  u32 mtu = hi->max_frame_size > sizeof(ethernet_header_t)
                ? hi->max_frame_size - (u32)sizeof(ethernet_header_t)
                : 0;
  vnet_sw_interface_set_mtu(vnm, hi->sw_if_index, mtu);
  return hw_if_index;
}

void ethernet_delete_interface(vnet_main_t *vnm, u32 hw_if_index) {
  // Keeps an unknown index, or an interface of another hardware class, from being deleted through
  // this call.
  if (!vnet_hw_interface_is_ethernet(vnm, hw_if_index)) {
    clib_warning("hardware interface %u is not an Ethernet interface", hw_if_index);
    return;
  }
  vnet_delete_hw_interface(vnm, hw_if_index);
}

// A result of 0 can also mean an unknown interface or a driver without the callback.
u32 ethernet_set_flags(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  if (!hi || !hi->eth_flag_change) return 0;
  return hi->eth_flag_change(vnm, hi, flags);
}

void ethernet_register_input_type(vlib_main_t *vm, u16 type, u32 node_index) {
  ethernet_main_t &em = ethernet_main_get();
  vlib_worker_barrier_guard_t barrier(vm);
  // Adds the graph edge and gets its slot. ethernet-input returns slots, while the formatter needs
  // the node index, so the table keeps both.
  u16 next = (u16)vlib_node_add_next(vm, ethernet_input_node.index, node_index);
  bool found = false;
  // Registering a type again replaces its entry, which keeps each type in the table once.
  for (ethernet_type_next_t &t : em.l3_types)
    if (t.type == type) {
      t.next_index = next;
      t.node_index = node_index;
      found = true;
    }
  if (!found) em.l3_types.push_back({type, next, node_index});
  // ethernet_input_l3_next reads these two copies instead of the table, so a new IPv4 or ARP node
  // takes effect only if they change too.
  if (type == ETHERNET_TYPE_IP4) em.ip4_next_index = next;
  if (type == ETHERNET_TYPE_ARP) em.arp_next_index = next;
}

static clib_error_t *ethernet_init(vlib_main_t *vm) {
  // IPv4 and ARP live in their own modules; they are handed over by name.
  static const std::pair<u16, const char *> by_name[] = {
      {ETHERNET_TYPE_IP4, "ip4-input"},
      {ETHERNET_TYPE_ARP, "arp-input"},
  };
  // A node that is not in the graph is skipped; its slot then stays 0, and frames of that type are
  // dropped as unknown.
  for (auto &[type, name] : by_name)
    if (vlib_node_t *n = vlib_get_node_by_name(vm, name))
      ethernet_register_input_type(vm, type, n->index);
  return 0;
}
VLIB_INIT_FUNCTION(ethernet_init);
