// GRE protocol registration: the "teb" protocol's input node, the receive
// node's buffer formatter and packet-generator parser, and the text of a GRE
// header for traces, buffer dumps and the IPv4 header printer.
#include "host/infra/format.h"
#include "host/vlib/init.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_gre.h"

// An error of a requested init function is reported; start-up goes on.
static void gre_report_init_error(clib_error_t *e) {
  if (!e) return;
  clib_warning("%U", format_clib_error, e);
  clib_error_free(e);
}

static void gre_setup_node(vlib_main_t *vm, u32 node_index) {
  vlib_node_t *n = vlib_get_node(vm, node_index);
  n->format_buffer = format_gre_header_with_length;
  pg_get_node(node_index)->unformat_edit = unformat_pg_gre_header;
}

clib_error_t *gre_input_init(vlib_main_t *vm) {
  gre_report_init_error(vlib_call_init_function(vm, gre_init));
  gre_setup_node(vm, v2uzur4_input_node.index);
  if (vlib_node_t *ethernet_input = vlib_get_node_by_name(vm, "ethernet-input"))
    gre_register_input_protocol(vm, GRE_PROTOCOL_teb, ethernet_input->index,
                                V2UZUR_TUNNEL_TYPE_TEB);
  else
    clib_warning("no ethernet-input node: GRE payloads stay unformatted");
  return nullptr;
}

VLIB_INIT_FUNCTION(gre_input_init);

void gre_register_input_protocol(vlib_main_t *vm, gre_protocol_t protocol, u32 node_index,
                                 gre_tunnel_type_t tunnel_type) {
  // Does nothing when called from gre_input_init itself.
  gre_report_init_error(vlib_call_init_function(vm, gre_input_init));
  gre_protocol_info_t *pi = gre_get_protocol_info(&gre_main, protocol);
  if (!pi) {
    clib_warning("GRE protocol 0x%04x is not in the protocol table", (unsigned)protocol);
    return;
  }
  pi->node_index = node_index;
  pi->tunnel_type = tunnel_type;
  pi->next_index = (u32)vlib_node_add_next(vm, v2uzur4_input_node.index, node_index);
}

std::string format_gre_protocol(std::string s, va_list *args) {
  u32 protocol = va_arg(*args, u32);
  if (const gre_protocol_info_t *pi = gre_get_protocol_info(&gre_main, (gre_protocol_t)protocol))
    return format(std::move(s), "%s", pi->name);
  return format(std::move(s), "0x%04x", protocol);
}

// Characters after the last newline of s.
static u32 format_indent(const std::string &s) {
  size_t nl = s.rfind('\n');
  return (u32)(nl == std::string::npos ? s.size() : s.size() - nl - 1);
}

std::string format_gre_header_with_length(std::string s, va_list *args) {
  const gre_header_t *h = va_arg(*args, const gre_header_t *);
  u32 max_header_bytes = va_arg(*args, u32);
  // The optional checksum, key and sequence words follow the 4 fixed bytes
  // when their flags say so; the payload starts after them. With no length
  // given only the fixed bytes are read.
  u32 header_bytes = sizeof(gre_header_t);
  if (max_header_bytes != 0 && max_header_bytes < header_bytes) {
    s += "gre header truncated";
    return s;
  }
  if (max_header_bytes != 0) {
    header_bytes = v2uzur_gre_header_bytes(clib_net_to_host_u16(h->flags_and_version));
    if (max_header_bytes < header_bytes) {
      s += "gre header truncated";
      return s;
    }
  }
  u32 indent = format_indent(s);
  u32 protocol = clib_net_to_host_u16(h->protocol);
  s = format(std::move(s), "GRE %U", format_gre_protocol, protocol);
  // Routing entries of unknown length hide where the payload starts.
  bool routing = clib_net_to_host_u16(h->flags_and_version) & GRE_FLAGS_ROUTING;
  if (max_header_bytes > header_bytes && !routing) {
    const gre_protocol_info_t *pi = gre_get_protocol_info(&gre_main, (gre_protocol_t)protocol);
    if (pi && pi->node_index != ~0u) {
      const vlib_node_t *n = vlib_get_node(vlib_get_main(), pi->node_index);
      if (n && n->format_buffer)
        s = format(std::move(s), "\n%U%U", format_white_space, indent, n->format_buffer,
                   (const u8 *)h + header_bytes, max_header_bytes - header_bytes);
    }
  }
  return s;
}

std::string format_gre_header(std::string s, va_list *args) {
  const gre_header_t *h = va_arg(*args, const gre_header_t *);
  return format(std::move(s), "%U", format_gre_header_with_length, h, 0u);
}
