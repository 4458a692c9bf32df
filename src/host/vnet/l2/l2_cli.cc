// L2 commands: bridge domains, bridge and cross-connect membership.
#include <cstdio>

#include "host/vlib/vlib.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/l2/l2_priv.h"

namespace {

// Builds the error text as the failed command, a colon and the API error's description. Callers
// use it only for a nonzero code; the code arrives as u32 and goes back to int because it travels
// through varargs, where the formatter must find the type it reads.
clib_error_t *l2_error(const char *what, u32 rv) {
  return clib_error_return(0, "%s: %U", what, format_vnet_api_errno, (int)rv);
}

// Reads the whole line before touching any domain, so a mistyped option leaves nothing created or
// changed. As bd_add_bd_index returns the existing index for a known id, repeating the command on
// a live domain edits its flags.
clib_error_t *create_bridge_domain_fn(vlib_main_t *vm, unformat_input_t *input,
                                      vlib_cli_command_t *cmd) {
  u32 bd_id;
  if (!unformat(input, "%u", &bd_id))
    return clib_error_return(0, "expected bridge domain id, got `%U'", format_unformat_error,
                             input);
  struct {
    const char *word;
    u32 flag;
    // -1 marks an option that was not given, which 0 could not do since it means "clear". On a new
    // domain "learn 0" clears only L2_BD_FLAG_LEARN and the other three defaults stay on.
    int value = -1;
  } opts[] = {{"learn", L2_BD_FLAG_LEARN},
              {"forward", L2_BD_FLAG_FWD},
              {"uu-flood", L2_BD_FLAG_UU_FLOOD},
              {"flood", L2_BD_FLAG_FLOOD}};
  bool del = false;
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    bool matched = false;
    for (auto &o : opts) {
      u32 v;
      // Yields patterns such as "learn %u". Trying them in turn relies on a failed unformat
      // leaving the input where it was.
      std::string fmt = std::string(o.word) + " %u";
      if (unformat(input, fmt.c_str(), &v)) {
        if (v > 1) return clib_error_return(0, "%s takes 0 or 1", o.word);
        o.value = (int)v;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (unformat(input, "del"))
      del = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  // Both range checks must come before bd_add_bd_index, which returns ~0 for an invalid id; the
  // flag loop below uses its result as an index unchecked.
  if (bd_id == 0) return clib_error_return(0, "bridge domain 0 can not be created or deleted");
  if (bd_id > L2_BD_ID_MAX) return clib_error_return(0, "bridge domain id above %u", L2_BD_ID_MAX);
  // With del, flag options on the same line are parsed but not applied. A domain that still has
  // members is refused with BD_IN_USE.
  if (del) {
    int rv = bd_delete(bd_id);
    return rv ? l2_error("bridge-domain delete", (u32)rv) : nullptr;
  }
  u32 bd_index = bd_add_bd_index(bd_id);
  for (auto &o : opts)
    if (o.value >= 0) bd_set_flags(bd_index, o.flag, o.value);
  vlib_cli_output(vm, "bridge-domain %u", bd_id);
  return 0;
}

// Validates all arguments before bd_add_bd_index, so a line rejected by these checks does not
// leave an empty new domain behind.
clib_error_t *set_int_l2_bridge_fn(vlib_main_t *vm, unformat_input_t *input,
                                   vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  // Group 0 means no split horizon: the port's frames are flooded to every other member.
  u32 sw_if_index, bd_id, shg = 0;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  if (!unformat(input, "%u", &bd_id))
    return clib_error_return(0, "expected bridge domain id, got `%U'", format_unformat_error,
                             input);
  l2_bd_port_type_t port_type = L2_BD_PORT_TYPE_NORMAL;
  // The bvi and uu-fwd words are recognised here so that they get their own "not supported"
  // message below instead of "unknown input". If several numbers are given, the last one is the
  // group.
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "bvi"))
      port_type = L2_BD_PORT_TYPE_BVI;
    else if (unformat(input, "uu-fwd"))
      port_type = L2_BD_PORT_TYPE_UU_FWD;
    else if (unformat(input, "%u", &shg))
      ;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  if (bd_id == 0 || bd_id > L2_BD_ID_MAX)
    return clib_error_return(0, "bridge domain id must be 1..%u", L2_BD_ID_MAX);
  // The group is stored in a u8, where 256 would wrap to 0 and silently turn split horizon off.
  if (shg > 255) return clib_error_return(0, "split-horizon group must be 0..255");
  if (port_type != L2_BD_PORT_TYPE_NORMAL)
    return clib_error_return(0, "bvi and uu-fwd ports are not supported");
  // The type is a property of the hardware interface behind the software one, hence the extra
  // lookup. Bridging needs Ethernet because l2-input reads the MAC addresses at the start of each
  // frame.
  if (!vnet_hw_interface_is_ethernet(vnm, vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index))
    return clib_error_return(0, "%U is not an Ethernet interface", format_vnet_sw_if_index_name,
                             vnm, sw_if_index);
  // As operators expect, naming a new bridge domain creates it.
  u32 bd_index = bd_add_bd_index(bd_id);
  u32 rv = set_int_l2_mode(vm, vnm, MODE_L2_BRIDGE, sw_if_index, bd_index, port_type, shg, 0);
  return rv ? l2_error("set interface l2 bridge", rv) : nullptr;
}

// The first interface is the receive side and the second the transmit side; swapping them
// configures the opposite direction.
clib_error_t *set_int_l2_xc_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 rx, tx;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &rx))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &tx))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  u32 rv = set_int_l2_mode(vm, vnm, MODE_L2_XC, rx, 0, L2_BD_PORT_TYPE_NORMAL, 0, tx);
  return rv ? l2_error("set interface l2 xconnect", rv) : nullptr;
}

// Leaving a bridge domain also drops the static MAC entries that point at the interface, so they
// have to be added again if it rejoins.
clib_error_t *set_int_l3_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  u32 rv = set_int_l2_mode(vm, vnm, MODE_L3, sw_if_index, 0, L2_BD_PORT_TYPE_NORMAL, 0, 0);
  return rv ? l2_error("set interface l3", rv) : nullptr;
}

const char *on_off(u32 flags, u32 bit) {
  return (flags & bit) ? "on" : "off";
}

// set bridge-domain <bd-id> mac-age <minutes> | learn-limit <n>
clib_error_t *set_bridge_domain_fn(vlib_main_t *vm, unformat_input_t *input,
                                   vlib_cli_command_t *cmd) {
  u32 bd_id;
  if (!unformat(input, "%u", &bd_id))
    return clib_error_return(0, "expected bridge domain id, got `%U'", format_unformat_error,
                             input);
  u32 bd_index = bd_find_index(bd_id);
  // Id 0 needs its own test because the reserved domain exists and a lookup alone would not reject
  // it.
  if (bd_id == 0 || bd_index == ~0u) return clib_error_return(0, "No such bridge domain %u", bd_id);
  bool any = false;
  // Options take effect as they are read, unlike in create bridge-domain: "mac-age 5 bogus" sets
  // the age to 5 minutes and then reports the unknown word.
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    u32 v;
    if (unformat(input, "mac-age %u", &v)) {
      // The range is checked by bd_set_mac_age: 255 is accepted, 256 comes back as INVALID_VALUE.
      if (int rv = bd_set_mac_age(bd_index, v)) return l2_error("mac-age", (u32)rv);
    } else if (unformat(input, "learn-limit %u", &v)) {
      // Any u32 is taken. With 0, workers stop handing over unknown sources, since their test is
      // learned count >= limit.
      bd_set_learn_limit(bd_index, v);
    } else {
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    }
    any = true;
  }
  if (!any) return clib_error_return(0, "expected mac-age <minutes> or learn-limit <n>");
  return 0;
}

// Prints one summary row and, with detail, the settings, members and MAC table. bd_index must
// belong to a live domain, as the result of l2_bd_get is used unchecked.
void show_one_bd(vlib_main_t *vm, vnet_main_t *vnm, u32 bd_index, bool detail) {
  l2_bridge_domain_t *bd = l2_bd_get(bd_index);
  char line[256];
  // Fetched even without detail because the row shows the count. That count includes static
  // entries, so it can exceed the "learned" figure below.
  std::vector<l2fib_entry_t> macs = l2fib_entries(bd_index);
  // The column widths and flag order must match the heading printed by show_bridge_domain_fn.
  snprintf(line, sizeof line, "%7u%8u%10s%10s%10s%10s%9zu%7zu", bd->bd_id, bd->bd_index,
           on_off(bd->flags, L2_BD_FLAG_LEARN), on_off(bd->flags, L2_BD_FLAG_FWD),
           on_off(bd->flags, L2_BD_FLAG_UU_FLOOD), on_off(bd->flags, L2_BD_FLAG_FLOOD),
           bd->members.size(), macs.size());
  vlib_cli_output(vm, "%s", line);
  if (!detail) return;
  vlib_cli_output(vm, "");
  // A relaxed load is enough for a displayed number; nothing else is read on the strength of it.
  vlib_cli_output(vm, "mac-age %u minutes, learn-limit %u, learned %u", bd->mac_age,
                  bd->learn_limit, bd->n_learned.load(std::memory_order_relaxed));
  vlib_cli_output(vm, "");
  vlib_cli_output(vm, "%32s%8s%5s", "Interface", "If-idx", "SHG");
  for (const l2_bd_member_t &m : bd->members) {
    // snprintf knows no %U, so the name is first rendered into a temporary string, which lives
    // until the call ends.
    snprintf(line, sizeof line, "%32s%8u%5u",
             format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, m.sw_if_index).c_str(),
             m.sw_if_index, m.shg);
    vlib_cli_output(vm, "%s", line);
  }
  if (macs.empty()) return;
  vlib_cli_output(vm, "");
  vlib_cli_output(vm, "%22s%32s%9s", "MAC", "Interface", "Type");
  for (const l2fib_entry_t &e : macs) {
    snprintf(line, sizeof line, "%22s%32s%9s",
             format(std::string(), "%U", format_mac_address, e.mac).c_str(),
             format(std::string(), "%U", format_vnet_sw_if_index_name, vnm, e.sw_if_index).c_str(),
             e.is_static ? "static" : "learned");
    vlib_cli_output(vm, "%s", line);
  }
}

clib_error_t *show_bridge_domain_fn(vlib_main_t *vm, unformat_input_t *input,
                                    vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  // ~0 stands for "no id given" and lies above L2_BD_ID_MAX. Once an id is read, a second number
  // falls through to the unknown input error.
  u32 bd_id = ~0u;
  bool detail = false;
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "detail"))
      detail = true;
    else if (bd_id == ~0u && unformat(input, "%u", &bd_id))
      ;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  std::vector<u32> list;
  if (bd_id != ~0u) {
    u32 bd_index = bd_find_index(bd_id);
    if (bd_index == ~0u || bd_id == 0)
      return clib_error_return(0, "No such bridge domain %u", bd_id);
    list.push_back(bd_index);
  } else {
    // Domain 0 is left out because it takes no members; if it is the only one, the list stays
    // empty and the message below is printed.
    for (u32 i : bd_get_indices())
      if (i != 0) list.push_back(i);
  }
  if (list.empty()) {
    vlib_cli_output(vm, "No bridge domains in use");
    return 0;
  }
  vlib_cli_output(vm, "%7s%8s%10s%10s%10s%10s%9s%7s", "BD-ID", "Index", "Learning", "U-Forwrd",
                  "UU-Flood", "Flooding", "Members", "MACs");
  for (u32 i : list) show_one_bd(vm, vnm, i, detail);
  return 0;
}

}  // namespace

// is_mp_safe 0 matters for the commands that change configuration: packet nodes read it without
// locks and depend on the workers being held at the barrier meanwhile.
VLIB_CLI_COMMAND(create_bridge_domain_command) = {
    .path = "create bridge-domain",
    .short_help =
        "create bridge-domain <bd-id> [learn 0|1] [forward 0|1] [uu-flood 0|1] [flood 0|1] [del]",
    .long_help = nullptr,
    .function = create_bridge_domain_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(set_bridge_domain_command) = {
    .path = "set bridge-domain",
    .short_help = "set bridge-domain <bd-id> [mac-age <minutes>] [learn-limit <n>]",
    .long_help =
        "mac-age: learned MACs not seen for that many minutes are forgotten (0: never, at "
        "most 255). learn-limit: learned MACs the domain holds at most.",
    .function = set_bridge_domain_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(set_int_l2_bridge_command) = {
    .path = "set interface l2 bridge",
    .short_help = "set interface l2 bridge <interface> <bd-id> [<shg>]",
    .long_help = nullptr,
    .function = set_int_l2_bridge_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(set_int_l2_xc_command) = {
    .path = "set interface l2 xconnect",
    .short_help = "set interface l2 xconnect <rx-interface> <tx-interface>",
    .long_help =
        "Frames received on <rx-interface> are sent out of <tx-interface>; the other "
        "direction is a second command.",
    .function = set_int_l2_xc_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(set_int_l3_command) = {
    .path = "set interface l3",
    .short_help = "set interface l3 <interface>",
    .long_help = nullptr,
    .function = set_int_l3_fn,
    .is_mp_safe = 0,
};

// The handler also accepts detail without an id and then prints the detail block for each listed
// domain.
VLIB_CLI_COMMAND(show_bridge_domain_command) = {
    .path = "show bridge-domain",
    .short_help = "show bridge-domain [<bd-id> [detail]]",
    .long_help = nullptr,
    .function = show_bridge_domain_fn,
    .is_mp_safe = 0,
};
