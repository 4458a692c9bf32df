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
