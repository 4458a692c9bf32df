// The binary API: message registration, the message functions of
// v2uzur.api, and the tunnel dump handler.
//
// The handler is not mp-safe: the host runs it on the main thread with the
// workers stopped, and tunnels change only under the same barrier.
#include "plugins/v2uzur/v2uzur_api.h"

#include "host/api/api.h"
#include "host/api/api_desc.h"
#include "host/vlib/init.h"
#include "host/vnet/tunnel/tunnel.h"

// Answers tunnel dump requests from binary API clients with one details message per matching
// tunnel. At init the hookup reserves two consecutive message ids, registers the message functions
// under them and stores the base id in gre_main, from which replies derive their own id. The
// handler reads the tunnel pool and the interface-to-tunnel vector in gre_main and passes tunnels
// to the send function. Field tables describe the packed structs to the shared descriptor code,
// which does byte swapping, text and JSON. This JSON text, the field tables, the structs and the
// CRC macros describe the same layouts, so a changed field touches all of them.
const char v2uzur_api_json[] = R"({
  "types": [
    ["gre_tunnel", ["vl_api_gre_tunnel_type_t", "type"], ["vl_api_tunnel_mode_t", "mode"],
     ["vl_api_tunnel_encap_decap_flags_t", "flags"], ["u16", "session_id"], ["u32", "instance"],
     ["vl_api_interface_index_t", "sw_if_index"], ["vl_api_address_t", "src"],
     ["vl_api_address_t", "dst"]]
  ],
  "messages": [
    ["v2uzur_tunnel_dump", ["u16", "_vl_msg_id"], ["u32", "client_index"], ["u32", "context"],
     ["vl_api_interface_index_t", "sw_if_index", {"default": 4294967295}],
     {"crc": "0xf9e6675e", "options": {},
      "comment": "Dump details of all or just a single GRE tunnel."}],
    ["v2uzur_tunnel_details", ["u16", "_vl_msg_id"], ["u32", "context"],
     ["vl_api_gre_tunnel_t", "tunnel"],
     {"crc": "0xb1e75ba3", "options": {},
      "comment": "Details response for one of the requested GRE tunnels."}]
  ],
  "unions": [],
  "enums": [["gre_tunnel_type", ["V2UZUR_API_TUNNEL_TYPE_TEB", 0], {"enumtype": "u8"}]],
  "enumflags": [],
  "services": {"v2uzur_tunnel_dump": {"reply": "v2uzur_tunnel_details", "stream": true}},
  "options": {"version": "2.1.1"},
  "aliases": {},
  "vl_api_version": "0x373369ff",
  "imports": ["vnet/interface_types.api", "vnet/tunnel/tunnel_types.api", "vnet/ip/ip_types.api"],
  "counters": [],
  "paths": []
})";

// ---------------------------------------------------------------------------
// Message functions

#define F(T, m, k, fl) VL_API_FIELD(T, m, k, fl)
// Nested into the details table below. Type, mode and flags are single bytes, so byte order
// matters just for the fields from session_id on.
static const vl_api_field_t gre_tunnel_fields[] = {
    F(vl_api_gre_tunnel_t, type, VL_API_FIELD_U8, 0),
    F(vl_api_gre_tunnel_t, mode, VL_API_FIELD_U8, 0),
    F(vl_api_gre_tunnel_t, flags, VL_API_FIELD_U8, 0),
    F(vl_api_gre_tunnel_t, session_id, VL_API_FIELD_U16, 0),
    F(vl_api_gre_tunnel_t, instance, VL_API_FIELD_U32, 0),
    F(vl_api_gre_tunnel_t, sw_if_index, VL_API_FIELD_U32, 0),
    F(vl_api_gre_tunnel_t, src, VL_API_FIELD_ADDRESS, 0),
    F(vl_api_gre_tunnel_t, dst, VL_API_FIELD_ADDRESS, 0),
};
// The message id is left out of JSON because it is assigned at registration and differs between
// runs. client_index is also exempt from swapping: the handler uses it to find the registration
// exactly as it arrives.
static const vl_api_field_t dump_fields[] = {
    F(vl_api_v2uzur_tunnel_dump_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
    F(vl_api_v2uzur_tunnel_dump_t, client_index, VL_API_FIELD_U32,
      VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON),
    F(vl_api_v2uzur_tunnel_dump_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_v2uzur_tunnel_dump_t, sw_if_index, VL_API_FIELD_U32, 0),
};
// A reply carries no client_index; the client matches it to its request by the context copied from
// the dump.
static const vl_api_field_t details_fields[] = {
    F(vl_api_v2uzur_tunnel_details_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
    F(vl_api_v2uzur_tunnel_details_t, context, VL_API_FIELD_U32, 0),
    VL_API_FIELD_NESTED(vl_api_v2uzur_tunnel_details_t, tunnel, gre_tunnel_fields, 0),
};
#undef F

static const vl_api_msg_desc_t dump_desc = VL_API_MSG_DESC(
    vl_api_v2uzur_tunnel_dump_t, "v2uzur_tunnel_dump", V2UZUR_TUNNEL_DUMP_CRC, dump_fields);
static const vl_api_msg_desc_t details_desc =
    VL_API_MSG_DESC(vl_api_v2uzur_tunnel_details_t, "v2uzur_tunnel_details",
                    V2UZUR_TUNNEL_DETAILS_CRC, details_fields);

// Converts in place, so calling it twice in the same direction undoes the first conversion on a
// little-endian host.
void vl_api_v2uzur_tunnel_dump_t_endian(vl_api_v2uzur_tunnel_dump_t *a, bool to_net) {
  vl_api_desc_endian(&dump_desc, a, to_net);
}

void vl_api_v2uzur_tunnel_details_t_endian(vl_api_v2uzur_tunnel_details_t *a, bool to_net) {
  vl_api_desc_endian(&details_desc, a, to_net);
}

// Meant for the %U directive of format: it takes exactly one argument from the list, a pointer to
// the message.
std::string vl_api_v2uzur_tunnel_dump_t_format(std::string s, va_list *args) {
  return vl_api_desc_format(std::move(s), &dump_desc, va_arg(*args, vl_api_v2uzur_tunnel_dump_t *));
}

std::string vl_api_v2uzur_tunnel_details_t_format(std::string s, va_list *args) {
  return vl_api_desc_format(std::move(s), &details_desc,
                            va_arg(*args, vl_api_v2uzur_tunnel_details_t *));
}

std::string vl_api_v2uzur_tunnel_dump_t_tojson(vl_api_v2uzur_tunnel_dump_t *a) {
  return vl_api_desc_tojson(&dump_desc, a);
}

std::string vl_api_v2uzur_tunnel_details_t_tojson(vl_api_v2uzur_tunnel_details_t *a) {
  return vl_api_desc_tojson(&details_desc, a);
}

// Returns a message in host order that the caller frees with vl_msg_api_free, or null with the
// reason in error. Example: {"context": 5} is parsed as {"sw_if_index": 4294967295,"context": 5},
// which gives a dump of every tunnel.
vl_api_v2uzur_tunnel_dump_t *vl_api_v2uzur_tunnel_dump_t_fromjson(const std::string &json, int *len,
                                                                  std::string *error) {
  // The default goes in front of the object's own members: a sw_if_index
  // given in the object comes later and wins.
  std::string with_default = json;
  size_t open = json.find_first_not_of(" \t\r\n");
  // Text that does not start an object goes to the parser unchanged, so the parser reports the
  // error.
  if (open != std::string::npos && json[open] == '{') {
    size_t next = json.find_first_not_of(" \t\r\n", open + 1);
    // For {} no comma may follow the inserted member, since JSON allows no trailing comma.
    bool empty = next != std::string::npos && json[next] == '}';
    with_default = json.substr(0, open + 1) + "\"sw_if_index\": 4294967295" + (empty ? "" : ",") +
                   json.substr(open + 1);
  }
  return (vl_api_v2uzur_tunnel_dump_t *)vl_api_desc_fromjson(&dump_desc, with_default, len, error);
}

vl_api_v2uzur_tunnel_details_t *vl_api_v2uzur_tunnel_details_t_fromjson(const std::string &json,
                                                                        int *len,
                                                                        std::string *error) {
  return (vl_api_v2uzur_tunnel_details_t *)vl_api_desc_fromjson(&details_desc, json, len, error);
}

// The message has no variable-length tail, so the size does not depend on its contents or their
// byte order.
uword vl_api_v2uzur_tunnel_dump_t_calc_size(vl_api_v2uzur_tunnel_dump_t *a) {
  return sizeof(*a);
}

uword vl_api_v2uzur_tunnel_details_t_calc_size(vl_api_v2uzur_tunnel_details_t *a) {
  return sizeof(*a);
}

// ---------------------------------------------------------------------------
// Handler

void send_v2uzur_tunnel_details(gre_tunnel_t *t, vl_api_v2uzur_tunnel_dump_t *mp) {
  // Looked up before the allocation, so a client that is gone costs no message and leaves nothing
  // to free.
  vl_api_registration_t *rp = vl_api_client_index_to_registration(mp->client_index);
  if (!rp) return;

  // Starting from zeros, any byte the encoders leave alone goes out as 0. This matters for IPv4,
  // which fills four of the sixteen address bytes.
  auto *rmp = (vl_api_v2uzur_tunnel_details_t *)vl_msg_api_alloc_zero(
      sizeof(vl_api_v2uzur_tunnel_details_t));
  rmp->_vl_msg_id = clib_host_to_net_u16(gre_main.msg_id_base + 1);
  // Copied without a swap: the request holds it in network order already, and the client gets back
  // the same bytes.
  rmp->context = mp->context;

  ip_address_encode(&t->tunnel_src, IP46_TYPE_ANY, &rmp->tunnel.src);
  ip_address_encode(&t->tunnel_dst.fp_addr, IP46_TYPE_ANY, &rmp->tunnel.dst);
  rmp->tunnel.type = V2UZUR_API_TUNNEL_TYPE_TEB;
  rmp->tunnel.mode = tunnel_mode_encode(t->mode);
  rmp->tunnel.flags = tunnel_encap_decap_flags_encode(t->flags);
  // The fields are swapped one by one here, so the details endian function must not be run on this
  // message as well.
  rmp->tunnel.instance = clib_host_to_net_u32(t->user_instance);
  rmp->tunnel.sw_if_index = clib_host_to_net_u32(t->sw_if_index);
  rmp->tunnel.session_id = clib_host_to_net_u16(t->session_id);

  vl_api_send_msg(rp, (u8 *)rmp);
}

// Sends nothing when no tunnel matches, and no end marker either; a client can send a control ping
// after the dump and take its reply as the end.
void vl_api_v2uzur_tunnel_dump_t_handler(vl_api_v2uzur_tunnel_dump_t *mp) {
  gre_main_t *gm = &gre_main;
  if (!vl_api_client_index_to_registration(mp->client_index)) return;

  u32 sw_if_index = clib_net_to_host_u32(mp->sw_if_index);
  // The wildcard has all bits set and so reads the same in either byte order.
  if (sw_if_index == ~0u) {
    gm->tunnels.foreach ([&](gre_tunnel_t *t) { send_v2uzur_tunnel_details(t, mp); });
    return;
  }
  // The filter comes from the client and may be any number, so it is checked against the vector
  // before it is used as an index.
  if (sw_if_index >= gm->tunnel_index_by_sw_if_index.size()) return;
  u32 ti = gm->tunnel_index_by_sw_if_index[sw_if_index];
  // An interface that is no tunnel, such as local0, has ~0 in its slot.
  if (ti == ~0u) return;
  send_v2uzur_tunnel_details(gm->tunnels.elt_at_index(ti), mp);
}

clib_error_t *gre_api_hookup(vlib_main_t *vm) {
  api_main_t *am = vlibapi_get_main();
  // Reserves both ids together: the dump gets base and the details base + 1. Failing here returns
  // before anything else is registered, so there is nothing to undo.
  u16 base = vl_msg_api_get_msg_ids(V2UZUR_API_MSG_TABLE, 2);
  if (base == 0xffff)
    return clib_error_return(0, "no message ids left for %s", V2UZUR_API_MSG_TABLE);
  am->json_api_repr.push_back(v2uzur_api_json);
  // Clients look ids up by name and CRC joined, such as v2uzur_tunnel_dump_f9e6675e, so a client
  // built for another layout does not find the message.
  vl_msg_api_add_msg_name_crc(am, "v2uzur_tunnel_dump_" V2UZUR_TUNNEL_DUMP_CRC, base);
  vl_msg_api_add_msg_name_crc(am, "v2uzur_tunnel_details_" V2UZUR_TUNNEL_DETAILS_CRC, base + 1);

  vl_msg_api_msg_config_t c = {};
  c.id = base;
  c.name = "v2uzur_tunnel_dump";
  c.handler = vl_api_fn<vl_api_v2uzur_tunnel_dump_t_handler>;
  c.endian = vl_api_fn<vl_api_v2uzur_tunnel_dump_t_endian>;
  // Assigned without the vl_api_fn wrapper because its signature does not mention the message
  // type.
  c.format_fn = vl_api_v2uzur_tunnel_dump_t_format;
  c.tojson = vl_api_fn<vl_api_v2uzur_tunnel_dump_t_tojson>;
  c.fromjson = vl_api_fn<vl_api_v2uzur_tunnel_dump_t_fromjson>;
  c.calc_size = vl_api_fn<vl_api_v2uzur_tunnel_dump_t_calc_size>;
  c.size = sizeof(vl_api_v2uzur_tunnel_dump_t);
  c.traced = 1;
  c.replay = 1;
  c.is_mp_safe = 0;
  vl_msg_api_config(&c);

  // Clearing the struct drops the dump's handler: details messages are sent from here, not
  // received.
  c = {};
  c.id = base + 1;
  c.name = "v2uzur_tunnel_details";
  c.endian = vl_api_fn<vl_api_v2uzur_tunnel_details_t_endian>;
  c.format_fn = vl_api_v2uzur_tunnel_details_t_format;
  c.tojson = vl_api_fn<vl_api_v2uzur_tunnel_details_t_tojson>;
  c.fromjson = vl_api_fn<vl_api_v2uzur_tunnel_details_t_fromjson>;
  c.calc_size = vl_api_fn<vl_api_v2uzur_tunnel_details_t_calc_size>;
  c.size = sizeof(vl_api_v2uzur_tunnel_details_t);
  c.traced = 1;
  c.replay = 1;
  c.is_mp_safe = 0;
  vl_msg_api_config(&c);

  gre_main.msg_id_base = base;
  return 0;
}

VLIB_API_INIT_FUNCTION(gre_api_hookup);
