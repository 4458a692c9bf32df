// Table-driven message functions: describe a packed message once (its
// fields, offsets and kinds) and get its byte-order, text, JSON and size
// functions from the table, as a message definition compiler would generate
// them. JSON is passed as text; the parser stays inside the API layer.
//
//   static const vl_api_field_t dump_fields[] = {
//       VL_API_FIELD(vl_api_x_dump_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
//       VL_API_FIELD(vl_api_x_dump_t, client_index, VL_API_FIELD_U32,
//                    VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON),
//       VL_API_FIELD(vl_api_x_dump_t, context, VL_API_FIELD_U32, 0),
//       VL_API_FIELD(vl_api_x_dump_t, sw_if_index, VL_API_FIELD_U32, 0)};
//   static const vl_api_msg_desc_t dump_desc = VL_API_MSG_DESC(vl_api_x_dump_t, "x_dump",
//                                                             "f9e6675e", dump_fields);
#pragma once

#include <cstddef>
#include <string>

#include "host/infra/types.h"

enum vl_api_field_kind_t : u8 {
  VL_API_FIELD_U8,
  VL_API_FIELD_U16,
  VL_API_FIELD_U32,
  VL_API_FIELD_U64,
  VL_API_FIELD_I8,
  VL_API_FIELD_I16,
  VL_API_FIELD_I32,
  VL_API_FIELD_I64,
  VL_API_FIELD_F64,
  VL_API_FIELD_BOOL,     // one byte
  VL_API_FIELD_STRING,   // char[size], NUL-padded; JSON string of at most size-1 bytes
  VL_API_FIELD_BYTES,    // u8[size]; JSON hexadecimal string
  VL_API_FIELD_ADDRESS,  // vl_api_address_t; JSON "10.0.0.1" or "2001:db8::1"
  VL_API_FIELD_IP4,      // vl_api_ip4_address_t; JSON "10.0.0.1"
  VL_API_FIELD_MAC,      // u8[6]; JSON "02:00:00:00:00:01"
  VL_API_FIELD_STRUCT,   // nested fields (offsets relative to the member)
};

enum : u8 {
  VL_API_FIELD_F_NO_SWAP = 1 << 0,  // opaque: never byte-swapped (client_index)
  VL_API_FIELD_F_NO_JSON = 1 << 1,  // not shown in JSON nor accepted from it
};

struct vl_api_field_t {
  const char *name;
  vl_api_field_kind_t kind;
  u8 flags;
  u16 offset;
  u16 size;
  const vl_api_field_t *fields;  // VL_API_FIELD_STRUCT
  u16 n_fields;
};

struct vl_api_msg_desc_t {
  const char *name;  // "x_dump"
  const char *crc;   // "f9e6675e"
  u16 size;          // fixed size of the message
  const vl_api_field_t *fields;
  u16 n_fields;
};

#define VL_API_FIELD(T, m, kind, flags)                                       \
  vl_api_field_t {                                                            \
#m, kind, (u8)(flags), (u16)offsetof(T, m), (u16)sizeof(T::m), nullptr, 0 \
  }
#define VL_API_FIELD_NESTED(T, m, sub, flags)                                          \
  vl_api_field_t {                                                                     \
#m, VL_API_FIELD_STRUCT, (u8)(flags), (u16)offsetof(T, m), (u16)sizeof(T::m), sub, \
        (u16)ARRAY_LEN(sub)                                                            \
  }
#define VL_API_MSG_DESC(T, name, crc, fields)                 \
  vl_api_msg_desc_t {                                         \
    name, crc, (u16)sizeof(T), fields, (u16)ARRAY_LEN(fields) \
  }

// Swaps the multi-byte fields (the same either way for fixed-size messages).
void vl_api_desc_endian(const vl_api_msg_desc_t *d, void *msg, bool to_net);
// "vl_api_NAME_t:" then one "  field: value" line per field (host order).
std::string vl_api_desc_format(std::string s, const vl_api_msg_desc_t *d, const void *msg);
// {"_msgname": NAME, "_crc": CRC, field: value, ...} on one line (host order).
std::string vl_api_desc_tojson(const vl_api_msg_desc_t *d, const void *msg);
// A host-order message from vl_msg_api_alloc (_vl_msg_id left 0), or null
// with the reason in *error. Fields left out are zero; unknown fields,
// values of the wrong type or out of range are errors. Keys starting with '_'
// ("_msgname", "_crc") are ignored. Integers may also be given as decimal or
// 0x-hexadecimal strings.
void *vl_api_desc_fromjson(const vl_api_msg_desc_t *d, const std::string &json, int *len,
                           std::string *error);
