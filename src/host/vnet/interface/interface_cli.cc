// Interface commands: show interface, show hardware-interfaces, set
// interface state / mtu, clear interfaces.
#include <cstdio>
#include <cstring>

#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"

namespace {

// Software interfaces named on the line (every live one when none is named).
clib_error_t *parse_interface_list(vnet_main_t *vnm, unformat_input_t *input,
                                   std::vector<u32> *sw_if_indices, bool *detail) {
  // With a null `detail` the two keywords are not tried, so `show interface detail` looks for an
  // interface of that name. Otherwise the keywords win over an interface called the same. An
  // interface named twice is listed twice, and the first unknown word ends the command before
  // anything is printed.
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    u32 sw_if_index;
    if (detail && (unformat(input, "detail") || unformat(input, "verbose")))
      *detail = true;
    else if (unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
      sw_if_indices->push_back(sw_if_index);
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  // Only live pool slots are visited, local0 included, so callers can use the getters that require
  // a live index.
  if (sw_if_indices->empty())
    vnm->interface_main.sw_interfaces.foreach_index([&](u32 i) { sw_if_indices->push_back(i); });
  return 0;
}

// Prints one row per nonzero counter, with the interface's name, index, state and MTUs only on the
// first of them.
clib_error_t *show_interface_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  std::vector<u32> list;
  if (clib_error_t *e = parse_interface_list(vnm, input, &list, nullptr)) return e;
  vlib_cli_output(vm, "%-32s%5s%9s  %-22s%-16s%16s", "              Name", "Idx", "State",
                  "MTU (L3/IP4/IP6/MPLS)", "Counter", "Count");
  for (u32 sw_if_index : list) {
    vnet_sw_interface_t *si = vnet_get_sw_interface(vnm, sw_if_index);
    std::string mtu = format(std::string(), "%u/%u/%u/%u", si->mtu[VNET_MTU_L3],
                             si->mtu[VNET_MTU_IP4], si->mtu[VNET_MTU_IP6], si->mtu[VNET_MTU_MPLS]);
    char head[128];
    // The widths repeat those of the header row above, so change both together. A longer name
    // pushes its own row to the right, and snprintf cuts the text at 127 characters.
    snprintf(head, sizeof head, "%-32s%5u%9s  %-22s",
             format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, sw_if_index).c_str(),
             sw_if_index, (si->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) ? "up" : "down",
             mtu.c_str());
    std::vector<std::pair<const char *, u64>> counters;
    vnet_counter_t rx =
        vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_RX, sw_if_index);
    vnet_counter_t tx =
        vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_TX, sw_if_index);
    counters.push_back({"rx packets", rx.packets});
    counters.push_back({"rx bytes", rx.bytes});
    counters.push_back({"tx packets", tx.packets});
    counters.push_back({"tx bytes", tx.bytes});
    // Indexed by vnet_interface_counter_type_t, so the order must follow that enum. A counter
    // added there without a name here would leave a null pointer in the last slot.
    static const char *const simple_names[VNET_N_SIMPLE_INTERFACE_COUNTER] = {
        "drops", "punt", "rx-error", "tx-error", "rx-miss"};
    for (u32 c = 0; c < VNET_N_SIMPLE_INTERFACE_COUNTER; c++)
      counters.push_back({simple_names[c], vnet_interface_counter_get_simple(vnm, c, sw_if_index)});
    bool first = true;
    for (auto &[name, value] : counters) {
      if (!value) continue;
      // Rows after the first get as many spaces as `head` is long, which keeps the counters
      // aligned even under an overlong name. The temporary string lives until the call returns.
      vlib_cli_output(vm, "%s%-16s%16llu", first ? head : std::string(strlen(head), ' ').c_str(),
                      name, (unsigned long long)value);
      first = false;
    }
    // No counter was nonzero, so the interface still gets its row, without a counter.
    if (first) vlib_cli_output(vm, "%s", head);
  }
  return 0;
}

// Names the known bits in table order: caps 0x14 (bits 2 and 4) gives "tx-ip4-cksum tx-udp-cksum".
// Bits missing from the table are skipped, so a value with only such bits also reads "none".
std::string caps_text(u64 caps) {
  static const std::pair<u64, const char *> names[] = {
      {VNET_HW_IF_CAP_MAC_FILTER, "mac-filter"},     {VNET_HW_IF_CAP_TX_IP4_CKSUM, "tx-ip4-cksum"},
      {VNET_HW_IF_CAP_TX_TCP_CKSUM, "tx-tcp-cksum"}, {VNET_HW_IF_CAP_TX_UDP_CKSUM, "tx-udp-cksum"},
      {VNET_HW_IF_CAP_TCP_GSO, "tcp-gso"},
  };
  std::string s;
  for (auto &[bit, name] : names)
    if (caps & bit) s += (s.empty() ? "" : " ") + std::string(name);
  return s.empty() ? "none" : s;
}

// Prints device text line by line, each indented by two spaces, and drops empty lines: "a\n\nb"
// gives two lines. Without a final newline, `end` becomes the text size and `start` moves past it,
// which ends the loop.
void output_indented(vlib_main_t *vm, const std::string &text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) vlib_cli_output(vm, "  %s", line.c_str());
    start = end + 1;
  }
}

// Takes software interface names and shows the hardware interface behind each. As the two pair one
// to one, listing all software interfaces shows each hardware interface once.
clib_error_t *show_hardware_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  std::vector<u32> list;
  bool detail = false;
  if (clib_error_t *e = parse_interface_list(vnm, input, &list, &detail)) return e;
  vlib_cli_output(vm, "%-32s%5s%7s  %s", "              Name", "Idx", "Link", "Hardware");
  for (u32 sw_if_index : list) {
    vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm, sw_if_index);
    // Null when the class is unknown or unloaded, hence the `dc` checks before each use below.
    vnet_device_class_t *dc = vnet_get_device_class(vnm, hi->dev_class_index);
    vlib_cli_output(vm, "%-32s%5u%7s  %s", hi->name.c_str(), hi->hw_if_index,
                    (hi->flags & VNET_HW_INTERFACE_FLAG_LINK_UP) ? "up" : "down", hi->name.c_str());
    if (vnet_hw_interface_is_ethernet(vnm, hi->hw_if_index))
      vlib_cli_output(vm, "  Ethernet address %s",
                      format(std::string(), "%U", format_mac_address, hi->hw_address).c_str());
    if (dc && dc->format_device)
      output_indented(
          vm, format(std::string(), "%U", dc->format_device, hi->dev_instance, (int)detail));
    if (detail) {
      vlib_cli_output(
          vm, "  device class %s, max frame size %u, frame overhead %u, min frame size %u",
          dc ? dc->name : "unknown", hi->max_frame_size, hi->frame_overhead, hi->min_frame_size);
      vlib_cli_output(vm, "  capabilities: %s", caps_text(hi->caps).c_str());
      vlib_node_t *out =
          hi->output_node_index != ~0u ? vlib_get_node(vm, hi->output_node_index) : nullptr;
      vlib_cli_output(vm, "  output node: %s", out ? out->name.c_str() : "none");
      ip46_address_t src{}, dst{};
      u8 is_l2 = 0;
      // A class without the hook, or a hook returning nonzero, means no tunnel line. The addresses
      // are printed only after a return of 0.
      if (dc && dc->ip_tun_desc && dc->ip_tun_desc(sw_if_index, &src, &dst, &is_l2) == 0)
        vlib_cli_output(vm, "  tunnel src %s dst %s%s",
                        format(std::string(), "%U", format_ip46_address, &src, 0).c_str(),
                        format(std::string(), "%U", format_ip46_address, &dst, 0).c_str(),
                        is_l2 ? " (l2)" : "");
    }
  }
  return 0;
}

clib_error_t *set_interface_state_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  // Starts from the current flags so that only the admin bit changes and any other bit is kept.
  u32 flags = vnet_sw_interface_get_flags(vnm, sw_if_index);
  if (unformat(input, "up"))
    flags |= VNET_SW_INTERFACE_FLAG_ADMIN_UP;
  else if (unformat(input, "down"))
    flags &= ~VNET_SW_INTERFACE_FLAG_ADMIN_UP;
  else
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // Checked before the flags are applied, so a line with trailing words changes nothing.
  if (!unformat_is_eof(input) && unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  return vnet_sw_interface_set_flags(vnm, sw_if_index, flags);
}

// Parses and checks the whole line before changing anything. With no protocol keyword it acts as
// `packet`.
clib_error_t *set_interface_mtu_fn(vlib_main_t *vm, unformat_input_t *input,
                                   vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  int which = -1;  // -1: packet (every protocol)
  if (unformat(input, "packet"))
    which = -1;
  else if (unformat(input, "ip4"))
    which = VNET_MTU_IP4;
  else if (unformat(input, "ip6"))
    which = VNET_MTU_IP6;
  else if (unformat(input, "mpls"))
    which = VNET_MTU_MPLS;
  // Kept in 64 bits until the range check: in 32 bits, 4294968796 would wrap to 1500 and be
  // accepted.
  u64 mtu;
  if (!unformat(input, "%lu", &mtu))
    return clib_error_return(0, "expected MTU, got `%U'", format_unformat_error, input);
  u32 sw_if_index;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  if (mtu < 68 || mtu > 65535)
    return clib_error_return(0, "mtu %llu out of range 68..65535", (unsigned long long)mtu);
  // A per-protocol MTU changes just that slot of the software interface; the driver is not called
  // and max_frame_size stays as it is.
  if (which >= 0) {
    vnet_sw_interface_set_protocol_mtu(vnm, sw_if_index, (vnet_mtu_t)which, (u32)mtu);
    return 0;
  }
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm, sw_if_index);
  // The driver goes first, because its refusal must leave the recorded frame size and the MTUs
  // below unchanged. It gets the frame size, not the MTU: 1500 becomes 1514.
  if (hi->eth_set_max_frame_size)
    if (clib_error_t *e = hi->eth_set_max_frame_size(vnm, hi, (u32)mtu + 14)) return e;
  if (vnet_hw_interface_is_ethernet(vnm, hi->hw_if_index)) hi->max_frame_size = (u32)mtu + 14;
  // Overwrites all four slots, so a per-protocol value has to be set after the packet MTU to last.
  vnet_sw_interface_set_mtu(vnm, sw_if_index, (u32)mtu);
  return 0;
}

clib_error_t *clear_interfaces_fn(vlib_main_t *vm, unformat_input_t *input,
                                  vlib_cli_command_t *cmd) {
  // Clearing covers all interfaces, so a name given here is refused rather than ignored.
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vnet_interface_counters_clear(vnet_get_main());
  return 0;
}

}  // namespace

VLIB_CLI_COMMAND(show_interface_command) = {
    .path = "show interface",
    .short_help = "show interface [<interface> ...]",
    .long_help = nullptr,
    .function = show_interface_fn,
    // Counters are read while the workers run; everything else changes on
    // this thread only.
    .is_mp_safe = 1,
};

// Setting is_mp_safe to 1 would require every device class's format_device and ip_tun_desc to
// tolerate running workers.
VLIB_CLI_COMMAND(show_hardware_command) = {
    .path = "show hardware-interfaces",
    .short_help = "show hardware-interfaces [<interface> ...] [detail]",
    .long_help = nullptr,
    .function = show_hardware_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(set_interface_state_command) = {
    .path = "set interface state",
    .short_help = "set interface state <interface> up|down",
    .long_help = nullptr,
    .function = set_interface_state_fn,
    .is_mp_safe = 0,
};

// The parser needs this order: optional keyword, value, then interface.
VLIB_CLI_COMMAND(set_interface_mtu_command) = {
    .path = "set interface mtu",
    .short_help = "set interface mtu [packet|ip4|ip6|mpls] <value> <interface>",
    .long_help = nullptr,
    .function = set_interface_mtu_fn,
    .is_mp_safe = 0,
};

// Workers count with a separate load and store, so a clear falling between the two would be undone
// for that counter. Keep this in mind before changing is_mp_safe.
VLIB_CLI_COMMAND(clear_interfaces_command) = {
    .path = "clear interfaces",
    .short_help = "clear interfaces",
    .long_help = nullptr,
    .function = clear_interfaces_fn,
    .is_mp_safe = 0,
};
