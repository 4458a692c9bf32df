#include "host/vlib/init.h"
#include "host/vnet/ip4.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_log.h"

gre_main_t gre_main;

static void gre_main_clear(gre_main_t *gm) {
  gm->tunnels.free_all();
  gm->protocol_infos.clear();
  gm->protocol_info_by_name.clear();
  gm->protocol_info_by_protocol.clear();
  gm->tunnel_by_key4.clear();
  gm->tunnel_by_key6.clear();
  gm->tunnel_index_by_sw_if_index.clear();
  gm->vlib_main = nullptr;
  gm->vnet_main = nullptr;
  gm->instance_used.clear();
  gm->msg_id_base = 0;
}

void add_protocol(gre_main_t *gm, gre_protocol_t protocol, const char *protocol_name) {
  uword index = gm->protocol_infos.size();
  gre_protocol_info_t pi = {};
  pi.name = protocol_name;
  pi.protocol = protocol;
  pi.tunnel_type = V2UZUR_TUNNEL_TYPE_TEB;
  pi.node_index = ~0u;
  pi.next_index = ~0u;
  gm->protocol_infos.push_back(pi);
  gm->protocol_info_by_protocol[protocol] = index;
  gm->protocol_info_by_name[protocol_name] = index;
}

gre_protocol_info_t *gre_get_protocol_info(gre_main_t *gm, gre_protocol_t protocol) {
  auto it = gm->protocol_info_by_protocol.find(protocol);
  if (it == gm->protocol_info_by_protocol.end()) return nullptr;
  return &gm->protocol_infos[it->second];
}

clib_error_t *gre_init(vlib_main_t *vm) {
  gre_main_t *gm = &gre_main;
  clib_error_t *error;

  gre_main_clear(gm);
  gm->vlib_main = vm;
  gm->vnet_main = vnet_get_main();

  v2uzur_log_init();

  if ((error = vlib_call_init_function(vm, ip_main_init))) return error;
  if ((error = vlib_call_init_function(vm, ip4_lookup_init))) return error;
  if ((error = vlib_call_init_function(vm, ip6_lookup_init))) return error;

#define _(n, f) add_protocol(gm, GRE_PROTOCOL_##f, #f);
  foreach_gre_protocol
#undef _

      return 0;
}

VLIB_INIT_FUNCTION(gre_init);

// ---------------------------------------------------------------------------
// The tunnel interface's classes and formatters.

std::string format_v2uzur_tunnel_name(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  gre_main_t *gm = &gre_main;
  if (dev_instance >= gm->tunnels.len() || gm->tunnels.is_free_index(dev_instance)) {
    s += "<improperly-referenced>";
    return s;
  }
  return format(std::move(s), "v2uzur%u", gm->tunnels.elt_at_index(dev_instance)->user_instance);
}

std::string format_v2uzur_device(std::string s, va_list *args) {
  u32 dev_instance = va_arg(*args, u32);
  (void)va_arg(*args, int);  // verbose: one text for every level
  s = format(std::move(s), "V2UZUR tunnel: id %d\n", (int)dev_instance);
  s += "  line 2\n";
  s += "  line 3\n";
  return s;
}

int v2uzur_tunnel_desc(u32 sw_if_index, ip46_address_t *src, ip46_address_t *dst, u8 *is_l2) {
  gre_main_t *gm = &gre_main;
  if (sw_if_index >= gm->tunnel_index_by_sw_if_index.size()) return -1;
  u32 ti = gm->tunnel_index_by_sw_if_index[sw_if_index];
  if (ti == ~0u) return -1;
  const gre_tunnel_t *t = gm->tunnels.elt_at_index(ti);
  *src = t->tunnel_src;
  *dst = t->tunnel_dst.fp_addr;
  *is_l2 = t->type == V2UZUR_TUNNEL_TYPE_TEB;
  return 0;
}

VNET_DEVICE_CLASS(v2uzur_device_class) = {
    .name = "GRE tunnel device",
    .tx_function = nullptr,  // frames leave through the output node set at creation
    .format_device_name = format_v2uzur_tunnel_name,
    .format_device = format_v2uzur_device,
    .format_tx_trace = nullptr,
    .admin_up_down_function = gre_interface_admin_up_down,
    .interface_add_del_function = nullptr,
    .ip_tun_desc = v2uzur_tunnel_desc,
};

VNET_HW_INTERFACE_CLASS(v2uzur_hw_interface_class) = {
    .name = "V2UZUR",
    .flags = VNET_HW_INTERFACE_CLASS_FLAG_P2P,
    .format_address = nullptr,
    .format_header = nullptr,
};

// ---------------------------------------------------------------------------
// v2uzur-encap: placeholder until the encapsulation lands: drops what it gets.

static uword v2uzur_encap_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node,
                                  vlib_frame_t *frame) {
  vlib_buffer_enqueue_to_single_next(vm, node, vlib_frame_vector_args(frame),
                                     V2UZUR_ENCAP_NEXT_DROP, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(v2uzur_encap_node) = {
    .function = v2uzur_encap_node_fn,
    .name = "v2uzur-encap",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = GRE_N_ERROR,
    .error_strings = gre_error_strings,
    .next_nodes = {"error-drop", "ip4-frag", "v2uzur_broadcast-handler"},
};
