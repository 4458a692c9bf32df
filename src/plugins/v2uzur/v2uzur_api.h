// The binary API messages of v2uzur.api as the API compiler lays them out
// (packed, multi-byte fields in network order on the wire), with their
// message functions and the handler.
#pragma once

#include <cstdarg>
#include <string>

#include "host/infra/types.h"
#include "host/vnet/api_types.h"
#include "plugins/v2uzur/v2uzur.h"

#define V2UZUR_API_MSG_TABLE "v2uzur_16d37b12"
#define V2UZUR_API_VERSION 0x373369ff
#define V2UZUR_TUNNEL_DUMP_CRC "f9e6675e"
#define V2UZUR_TUNNEL_DETAILS_CRC "b1e75ba3"

enum vl_api_gre_tunnel_type_t : u8 {
  V2UZUR_API_TUNNEL_TYPE_TEB = 0,
};

struct __attribute__((packed)) vl_api_gre_tunnel_t {
  vl_api_gre_tunnel_type_t type;
  vl_api_tunnel_mode_t mode;
  vl_api_tunnel_encap_decap_flags_t flags;
  u16 session_id;
  u32 instance;
  vl_api_interface_index_t sw_if_index;
  vl_api_address_t src;
  vl_api_address_t dst;
};
static_assert(sizeof(vl_api_gre_tunnel_t) == 47);

struct __attribute__((packed)) vl_api_v2uzur_tunnel_dump_t {
  u16 _vl_msg_id;
  u32 client_index;  // opaque: never byte-swapped
  u32 context;
  vl_api_interface_index_t sw_if_index;  // ~0: every tunnel
};
static_assert(sizeof(vl_api_v2uzur_tunnel_dump_t) == 14);

struct __attribute__((packed)) vl_api_v2uzur_tunnel_details_t {
  u16 _vl_msg_id;
  u32 context;
  vl_api_gre_tunnel_t tunnel;
};
static_assert(sizeof(vl_api_v2uzur_tunnel_details_t) == 53);

// Message functions. Byte order: to_net converts host to network order;
// text, JSON and size take the message as the table gives it to them.
void vl_api_v2uzur_tunnel_dump_t_endian(vl_api_v2uzur_tunnel_dump_t *a, bool to_net);
void vl_api_v2uzur_tunnel_details_t_endian(vl_api_v2uzur_tunnel_details_t *a, bool to_net);
std::string vl_api_v2uzur_tunnel_dump_t_format(std::string s, va_list *args);
std::string vl_api_v2uzur_tunnel_details_t_format(std::string s, va_list *args);
std::string vl_api_v2uzur_tunnel_dump_t_tojson(vl_api_v2uzur_tunnel_dump_t *a);
std::string vl_api_v2uzur_tunnel_details_t_tojson(vl_api_v2uzur_tunnel_details_t *a);
// A field left out of the JSON object takes its default (sw_if_index ~0).
vl_api_v2uzur_tunnel_dump_t *vl_api_v2uzur_tunnel_dump_t_fromjson(const std::string &json, int *len,
                                                                  std::string *error);
vl_api_v2uzur_tunnel_details_t *vl_api_v2uzur_tunnel_details_t_fromjson(const std::string &json,
                                                                        int *len,
                                                                        std::string *error);
uword vl_api_v2uzur_tunnel_dump_t_calc_size(vl_api_v2uzur_tunnel_dump_t *a);
uword vl_api_v2uzur_tunnel_details_t_calc_size(vl_api_v2uzur_tunnel_details_t *a);

// The JSON description of the message table registered with the host.
extern const char v2uzur_api_json[];

void vl_api_v2uzur_tunnel_dump_t_handler(vl_api_v2uzur_tunnel_dump_t *mp);
void send_v2uzur_tunnel_details(gre_tunnel_t *t, vl_api_v2uzur_tunnel_dump_t *mp);
clib_error_t *gre_api_hookup(vlib_main_t *vm);
