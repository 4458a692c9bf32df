// The binary API: the message table, client registrations, message buffers
// and sending.
//
// A message is a packed struct whose first member is `u16 _vl_msg_id`;
// requests go on with `u32 client_index, u32 context`, replies with
// `u32 context`. Multi-byte fields travel in network byte order and handlers
// receive the message as it arrived (a handler converts the fields it reads),
// except for messages configured `is_autoendian`, which the host converts to
// host order first. `client_index` is opaque and never byte-swapped.
//
// Everything here runs on the main thread (init, handlers, sending); handlers
// not marked is_mp_safe run with the workers stopped at the barrier.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/infra/format.h"
#include "host/infra/types.h"

// ---------------------------------------------------------------------------
// Message functions, in the generic form the table stores. Wrap typed
// functions with vl_api_fn<f> (below) instead of casting them.

typedef void(vl_api_msg_handler_fn)(void *msg);
// Swaps every multi-byte field except client_index (to_net: host -> network).
typedef void(vl_api_msg_endian_fn)(void *msg, bool to_net);
// Host-order message -> one JSON object: {"_msgname": NAME, "_crc": CRC, fields...}.
typedef std::string(vl_api_msg_tojson_fn)(void *msg);
// JSON object -> host-order message in a buffer from vl_msg_api_alloc (the
// caller frees it), *len its size; null on error, with the reason in *error
// when error is not null.
typedef void *(vl_api_msg_fromjson_fn)(const std::string &json, int *len, std::string *error);
// Size the message claims (fixed part plus variable arrays), read from the
// message as it arrived (network order).
typedef uword(vl_api_msg_calc_size_fn)(void *msg);

// Adapts a typed message function (void f(vl_api_x_t *), std::string
// f(vl_api_x_t *), ...) to the generic form: `c.handler = vl_api_fn<f>;`.
template <auto F>
struct vl_api_fn_thunk;
template <typename R, typename M, typename... A, R (*F)(M *, A...)>
struct vl_api_fn_thunk<F> {
  static R call(void *msg, A... a) { return F(static_cast<M *>(msg), a...); }
};
template <typename M, M *(*F)(const std::string &, int *, std::string *)>
struct vl_api_fn_thunk<F> {
  static void *call(const std::string &json, int *len, std::string *error) {
    return F(json, len, error);
  }
};
template <auto F>
inline constexpr auto vl_api_fn = &vl_api_fn_thunk<F>::call;

// Assign the members, or initialise them in declaration order.
struct vl_msg_api_msg_config_t {
  int id;
  const char *name;                // without the CRC: "v2uzur_tunnel_dump"
  vl_api_msg_handler_fn *handler;  // null for replies
  vl_api_msg_endian_fn *endian;
  format_function_t *format_fn;  // (void *msg in host order): the message as text
  vl_api_msg_tojson_fn *tojson;
  vl_api_msg_fromjson_fn *fromjson;
  vl_api_msg_calc_size_fn *calc_size;
  int size;  // size of the fixed part; shorter messages are refused (0: not checked)
  u8 traced;
  u8 replay;
  u8 message_bounce;  // the handler keeps (and later frees or sends) the message
  u8 is_mp_safe;      // runs without the worker barrier
  u8 is_autoendian;   // converted to host order before the handler runs
};

// What the table holds for one id.
struct vl_api_msg_data_t {
  u16 id;
  std::string name;          // from vl_msg_api_config
  std::string name_and_crc;  // from vl_msg_api_add_msg_name_crc
  vl_api_msg_handler_fn *handler;
  vl_api_msg_endian_fn *endian;
  format_function_t *format_fn;
  vl_api_msg_tojson_fn *tojson;
  vl_api_msg_fromjson_fn *fromjson;
  vl_api_msg_calc_size_fn *calc_size;
  u32 size;
  bool traced, replay, message_bounce, is_mp_safe, is_autoendian;
  bool configured;
  bool no_client_index;  // requests without a client_index field (sockclnt_create)
  u64 n_handled;         // handler calls
};

struct api_main_t {
  // JSON descriptions of the message tables (one JSON object text each),
  // appended by API init functions: am->json_api_repr.push_back(text).
  std::vector<const char *> json_api_repr;
};

api_main_t *vlibapi_get_main(void);

// Reserves n consecutive ids for the table `name` ("v2uzur_16d37b12") and
// returns the first. The same name again returns the same first id. Id 0 is
// never handed out; ~0 (0xffff) when the id space is exhausted.
u16 vl_msg_api_get_msg_ids(const char *name, int n);
// First id of a table, ~0 when the table is unknown.
u16 vl_msg_api_get_first_msg_id(const char *name);
// Registers "name_crc" ("v2uzur_tunnel_dump_f9e6675e") for id. Registering a
// known name_crc again is ignored with a warning.
void vl_msg_api_add_msg_name_crc(api_main_t *am, const char *name_and_crc, u32 id);
// Installs the message's functions and flags at c->id.
void vl_msg_api_config(vl_msg_api_msg_config_t *c);

// Lookups; ~0 when unknown.
u32 vl_msg_api_get_msg_index(const char *name_and_crc);
u32 vl_msg_api_get_msg_index_by_name(const char *name);
// Null for ids that were never reserved.
const vl_api_msg_data_t *vl_api_get_msg_data(u32 id);
// (name_and_crc, id) of every registered name, by id.
std::vector<std::pair<std::string, u16>> vl_msg_api_message_table(void);
// (table name, first id, count), by first id.
struct vl_api_msg_range_t {
  std::string name;
  u16 first_msg_id;
  u16 n_msgs;
};
std::vector<vl_api_msg_range_t> vl_msg_api_msg_ranges(void);

// ---------------------------------------------------------------------------
// Message buffers. Allocated zero-filled; the size travels with the buffer.

void *vl_msg_api_alloc(int nbytes);
void *vl_msg_api_alloc_zero(int nbytes);
void vl_msg_api_free(void *msg);
// Length of a message buffer (0 for a pointer that is not one).
u32 vl_msg_api_msg_len(const void *msg);

// ---------------------------------------------------------------------------
// Client registrations.

enum vl_registration_type_t : u8 {
  REGISTRATION_TYPE_FREE = 0,
  REGISTRATION_TYPE_SOCKET_SERVER,  // a client connected to the API socket
  REGISTRATION_TYPE_MEMORY,         // an in-process client (tests, tools)
};

struct vl_api_transport_t;  // private to the API layer

struct vl_api_registration_t {
  vl_registration_type_t registration_type;
  u32 vl_api_registration_pool_index;
  u32 client_index;  // the handle clients put in their requests
  std::string name;  // given at sockclnt_create
  u64 rx_msgs, tx_msgs, rx_bytes, tx_bytes;
  vl_api_transport_t *transport;
};

// The live registration with this handle; null for unknown, deleted or
// closing clients (a handle is never reused for another client).
vl_api_registration_t *vl_api_client_index_to_registration(u32 index);
// Sends a message from vl_msg_api_alloc (in network order) to the client and
// takes ownership of it. A null rp only frees the message.
void vl_api_send_msg(vl_api_registration_t *rp, u8 *msg);
void vl_socket_api_send(vl_api_registration_t *rp, u8 *msg);
// False while the client's unsent output is over its limit.
int vl_api_can_send_msg(vl_api_registration_t *rp);
// The client whose message is being handled (null outside handlers).
vl_api_registration_t *vl_api_current_registration(void);
// Every live registration, by pool index.
std::vector<vl_api_registration_t *> vl_api_registrations(void);

// In-process clients: the same framing and dispatch as a socket client, with
// the replies kept in memory. Used by tests and fuzzers.
vl_api_registration_t *vl_api_memory_client_create(const char *name);
void vl_api_memory_client_delete(vl_api_registration_t *rp);
// The messages sent to the client since the last call, in order.
std::vector<std::string> vl_api_memory_client_take_messages(vl_api_registration_t *rp);

// Feeds bytes of a client's stream (frames: 16-byte header, then the message)
// and handles every complete frame. Returns false once the stream has been
// refused; the client is then closed (its handle is dead).
bool vl_api_client_stream_input(vl_api_registration_t *rp, const u8 *data, size_t n);
// One frame for a message of len bytes.
std::string vl_api_frame(const void *msg, u32 len);

// ---------------------------------------------------------------------------
// Counters (`show api`).

struct vl_api_counters_t {
  u64 rx_frames, rx_bytes, tx_msgs, tx_bytes;
  u64 refused_short;       // frame too small for a message id, or below the message's size
  u64 refused_oversized;   // announced length above the limit
  u64 refused_unknown_id;  // id not in the table
  u64 refused_no_handler;  // a reply or other message the host does not handle
  u64 refused_truncated;   // shorter than the message says it is
  u64 refused_no_memory;   // no buffer could be allocated for the message
  u64 clients_opened, clients_closed;
  u64 clients_overflowed;  // closed because their unsent output grew too large
  u64 partial_at_close;    // connections that ended in the middle of a frame
};
const vl_api_counters_t &vl_api_get_counters(void);

// Frame header: 8 bytes (ignored), u32 data length (network order), u32
// (ignored), then the message.
constexpr u32 VL_API_FRAME_HEADER_BYTES = 16;
constexpr u32 VL_API_MAX_MSG_BYTES = 1 << 20;
