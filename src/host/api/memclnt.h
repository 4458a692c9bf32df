// The core messages every API client uses: creating and deleting a socket
// client, message-id lookups, control ping, the JSON descriptions and the
// JSON conversion service. Packed, network byte order on the wire.
//
// The core table is always the first one, so its ids are fixed and a client
// can send sockclnt_create before it knows any other id; every other id comes
// from the table in sockclnt_create_reply.
#pragma once

#include "host/infra/types.h"

#define VL_API_MEMCLNT_TABLE "memclnt_32f42ca3"

enum vl_api_memclnt_msg_id_t : u16 {
  VL_API_SOCKCLNT_CREATE = 1,
  VL_API_SOCKCLNT_CREATE_REPLY,
  VL_API_SOCKCLNT_DELETE,
  VL_API_SOCKCLNT_DELETE_REPLY,
  VL_API_GET_FIRST_MSG_ID,
  VL_API_GET_FIRST_MSG_ID_REPLY,
  VL_API_GET_MSG_INDEX,
  VL_API_GET_MSG_INDEX_REPLY,
  VL_API_CONTROL_PING,
  VL_API_CONTROL_PING_REPLY,
  VL_API_GET_API_JSON,
  VL_API_GET_API_JSON_REPLY,
  VL_API_API_JSON_ENCODE,
  VL_API_API_JSON_ENCODE_REPLY,
  VL_API_API_JSON_DECODE,
  VL_API_API_JSON_DECODE_REPLY,
  VL_API_MEMCLNT_LAST,
};
constexpr u16 VL_API_MEMCLNT_N_MSGS = VL_API_MEMCLNT_LAST - VL_API_SOCKCLNT_CREATE;

// Return values of the replies.
enum : i32 {
  VL_API_RV_OK = 0,
  VL_API_RV_ERROR = -1,          // see the reply's text
  VL_API_RV_NO_SUCH_ENTRY = -6,  // unknown table or message
};

#define VL_API_PACKED __attribute__((packed))

// Creates the client's registration name; the reply carries the client index
// and every registered message name with its CRC and id.
struct VL_API_PACKED vl_api_sockclnt_create_t {
  u16 _vl_msg_id;
  u32 context;
  char name[64];
};

struct VL_API_PACKED vl_api_message_table_entry_t {
  u16 index;
  char name[64];  // name_crc
};

struct VL_API_PACKED vl_api_sockclnt_create_reply_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  i32 response;
  u32 index;  // the client index
  u16 count;
  vl_api_message_table_entry_t message_table[0];
};

// Ends the sender's session: the reply is the last message, then the host
// closes the connection.
struct VL_API_PACKED vl_api_sockclnt_delete_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u32 index;
};

struct VL_API_PACKED vl_api_sockclnt_delete_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 response;
};

struct VL_API_PACKED vl_api_get_first_msg_id_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  char name[64];  // table name, "v2uzur_16d37b12"
};

struct VL_API_PACKED vl_api_get_first_msg_id_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u16 first_msg_id;
};

struct VL_API_PACKED vl_api_get_msg_index_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  char name[64];  // name_crc, "v2uzur_tunnel_dump_f9e6675e"
};

struct VL_API_PACKED vl_api_get_msg_index_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u16 msg_id;
};

// Answered after everything the client sent before it: the end of a dump.
struct VL_API_PACKED vl_api_control_ping_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
};

struct VL_API_PACKED vl_api_control_ping_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 client_index;
  u32 vpe_pid;
};

struct VL_API_PACKED vl_api_get_api_json_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
};

// Variable-length replies and requests: `length` bytes of text or message
// follow the fixed part.
struct VL_API_PACKED vl_api_get_api_json_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 length;
  u8 json[0];  // a JSON array of the tables' descriptions
};

// JSON object {"_msgname": NAME or NAME_CRC, field: value, ...} -> the message
// in network order, converted by the message's own JSON function.
struct VL_API_PACKED vl_api_api_json_encode_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u32 length;
  u8 json[0];
};

struct VL_API_PACKED vl_api_api_json_encode_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 length;
  u8 data[0];  // the message, or the error text when retval != 0
};

// A message in network order -> its JSON object.
struct VL_API_PACKED vl_api_api_json_decode_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u32 length;
  u8 data[0];
};

struct VL_API_PACKED vl_api_api_json_decode_reply_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 length;
  u8 json[0];  // the JSON text, or the error text when retval != 0
};

static_assert(sizeof(vl_api_sockclnt_create_t) == 70);
static_assert(sizeof(vl_api_message_table_entry_t) == 66);
static_assert(sizeof(vl_api_sockclnt_create_reply_t) == 20);
static_assert(sizeof(vl_api_control_ping_t) == 10);
static_assert(sizeof(vl_api_control_ping_reply_t) == 18);
static_assert(sizeof(vl_api_api_json_encode_t) == 14);
static_assert(sizeof(vl_api_api_json_encode_reply_t) == 14);
