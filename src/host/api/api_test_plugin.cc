// A plug-in for the API tests: one dump message answered by a stream of
// details, registered the way a plug-in registers its API, and one CLI
// command whose state scripts can change.
#include "host/api/api.h"
#include "host/api/api_desc.h"
#include "host/vnet/api_types.h"
#include "host/vlib/vlib.h"

VLIB_PLUGIN_REGISTER() = {
    .default_disabled = 0,
    .deep_bind = 0,
    .version = V2UZUR_HOST_VERSION,
    .version_required = "",
    .overrides = "",
    .early_init = nullptr,
    .description = "Binary API test plug-in",
};

// The request as it lies on the wire, with its numbers in network order. client_index is the
// exception and is used as it comes.
struct __attribute__((packed)) vl_api_api_test_dump_t {
  u16 _vl_msg_id;
  u32 client_index;
  u32 context;
  u32 count;  // details wanted; more than API_TEST_MAX_COUNT is answered with an error
  u32 value;
  char text[32];
  vl_api_address_t addr;
};

// One reply of the stream. retval is 0 for an ordinary one and -2 for the single reply that
// refuses an excessive count.
struct __attribute__((packed)) vl_api_api_test_details_t {
  u16 _vl_msg_id;
  u32 context;
  i32 retval;
  u32 seq;
  u64 value;  // the request's value plus seq
  char text[32];
  vl_api_address_t addr;
  u8 barrier_held;  // the handler ran with the workers stopped
};

// Pins the wire layout, which padding or a changed field type would break: 2 + 4 * 4 + 32 + 17 for
// the address is 67. The details add up as 2 + 3 * 4 + 8 + 32 + 17 + 1 = 72.
static_assert(sizeof(vl_api_api_test_dump_t) == 67);
static_assert(sizeof(vl_api_api_test_details_t) == 72);

// Bounds the replies that one request can cause: 1000 is served, 1001 is refused.
constexpr u32 API_TEST_MAX_COUNT = 1000;

// Repeats by hand what the structs and the field tables say. The checksums appear here, in the
// descriptors and in the registered names, so a change to a message has to reach all of these
// places together.
static const char api_test_json[] = R"({
  "types": [],
  "messages": [
    ["api_test_dump", ["u16", "_vl_msg_id"], ["u32", "client_index"], ["u32", "context"],
     ["u32", "count"], ["u32", "value"], ["string", "text", 32], ["vl_api_address_t", "addr"],
     {"crc": "0x88bc41c8"}],
    ["api_test_details", ["u16", "_vl_msg_id"], ["u32", "context"], ["i32", "retval"],
     ["u32", "seq"], ["u64", "value"], ["string", "text", 32], ["vl_api_address_t", "addr"],
     ["u8", "barrier_held"], {"crc": "0x568eccb1"}]
  ],
  "services": {"api_test_dump": {"reply": "api_test_details", "stream": true}},
  "options": {"version": "1.0.0"},
  "vl_api_version": "0x2be1a1f1"
})";

// Set by api_test_api_hookup and read when replies are built. The dump has this id, the details
// the next one.
static u16 api_test_msg_id_base;

#define F(T, m, k, fl) VL_API_FIELD(T, m, k, fl)
// client_index is exempt from swapping because the handler passes it to the client lookup exactly
// as received.
static const vl_api_field_t dump_fields[] = {
    F(vl_api_api_test_dump_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
    F(vl_api_api_test_dump_t, client_index, VL_API_FIELD_U32,
      VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON),
    F(vl_api_api_test_dump_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_api_test_dump_t, count, VL_API_FIELD_U32, 0),
    F(vl_api_api_test_dump_t, value, VL_API_FIELD_U32, 0),
    F(vl_api_api_test_dump_t, text, VL_API_FIELD_STRING, 0),
    F(vl_api_api_test_dump_t, addr, VL_API_FIELD_ADDRESS, 0),
};
// barrier_held is a u8 in the struct but described as BOOL, so it reads as true or false in JSON.
// The handler stores 0 or 1 in it.
static const vl_api_field_t details_fields[] = {
    F(vl_api_api_test_details_t, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON),
    F(vl_api_api_test_details_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_api_test_details_t, retval, VL_API_FIELD_I32, 0),
    F(vl_api_api_test_details_t, seq, VL_API_FIELD_U32, 0),
    F(vl_api_api_test_details_t, value, VL_API_FIELD_U64, 0),
    F(vl_api_api_test_details_t, text, VL_API_FIELD_STRING, 0),
    F(vl_api_api_test_details_t, addr, VL_API_FIELD_ADDRESS, 0),
    F(vl_api_api_test_details_t, barrier_held, VL_API_FIELD_BOOL, 0),
};
#undef F
static const vl_api_msg_desc_t dump_desc =
    VL_API_MSG_DESC(vl_api_api_test_dump_t, "api_test_dump", "88bc41c8", dump_fields);
static const vl_api_msg_desc_t details_desc =
    VL_API_MSG_DESC(vl_api_api_test_details_t, "api_test_details", "568eccb1", details_fields);

// The message functions, as a definition compiler would emit them.
static void vl_api_api_test_dump_t_endian(vl_api_api_test_dump_t *a, bool to_net) {
  // Converts in place, in both directions. Running it twice the same way would swap the numbers
  // back.
  vl_api_desc_endian(&dump_desc, a, to_net);
}
static void vl_api_api_test_details_t_endian(vl_api_api_test_details_t *a, bool to_net) {
  vl_api_desc_endian(&details_desc, a, to_net);
}
static std::string vl_api_api_test_dump_t_format(std::string s, va_list *args) {
  // Takes the message pointer as the next variadic argument and advances the caller's list by one.
  return vl_api_desc_format(std::move(s), &dump_desc, va_arg(*args, vl_api_api_test_dump_t *));
}
static std::string vl_api_api_test_details_t_format(std::string s, va_list *args) {
  return vl_api_desc_format(std::move(s), &details_desc,
                            va_arg(*args, vl_api_api_test_details_t *));
}
static std::string vl_api_api_test_dump_t_tojson(vl_api_api_test_dump_t *a) {
  return vl_api_desc_tojson(&dump_desc, a);
}
static std::string vl_api_api_test_details_t_tojson(vl_api_api_test_details_t *a) {
  return vl_api_desc_tojson(&details_desc, a);
}
static vl_api_api_test_dump_t *vl_api_api_test_dump_t_fromjson(const std::string &j, int *len,
                                                               std::string *e) {
  // On failure the result is null and *e holds the reason; otherwise the caller owns a new
  // message.
  return (vl_api_api_test_dump_t *)vl_api_desc_fromjson(&dump_desc, j, len, e);
}
static vl_api_api_test_details_t *vl_api_api_test_details_t_fromjson(const std::string &j, int *len,
                                                                     std::string *e) {
  return (vl_api_api_test_details_t *)vl_api_desc_fromjson(&details_desc, j, len, e);
}
// The message has no variable tail, so its size does not depend on its content.
static uword vl_api_api_test_dump_t_calc_size(vl_api_api_test_dump_t *a) {
  return sizeof *a;
}
static uword vl_api_api_test_details_t_calc_size(vl_api_api_test_details_t *a) {
  return sizeof *a;
}

// Builds and sends one reply. mp is still in network order, as it came from the client.
static void send_details(vl_api_api_test_dump_t *mp, u32 seq, i32 retval) {
  // Looked up again for each reply and not kept between sends, so a client that has gone in the
  // meantime ends the work quietly.
  vl_api_registration_t *rp = vl_api_client_index_to_registration(mp->client_index);
  if (!rp) return;
  auto *r = (vl_api_api_test_details_t *)vl_msg_api_alloc_zero(sizeof(vl_api_api_test_details_t));
  r->_vl_msg_id = clib_host_to_net_u16(api_test_msg_id_base + 1);
  // Copied unswapped, since it goes back in the byte order it came in. The client finds its reply
  // by this value.
  r->context = mp->context;
  r->retval = (i32)clib_host_to_net_u32((u32)retval);
  r->seq = clib_host_to_net_u32(seq);
  // Widened before the addition: a value of 0xffffffff with seq 1 gives 0x100000000, where 32 bits
  // would wrap to 0.
  r->value = clib_host_to_net_u64((u64)clib_net_to_host_u32(mp->value) + seq);
  memcpy(r->text, mp->text, sizeof r->text);
  r->addr = mp->addr;
  r->barrier_held = vlib_worker_thread_barrier_depth() > 0;
  // The message is handed over here and must not be touched afterwards.
  vl_api_send_msg(rp, (u8 *)r);
}

// Answers a dump with count replies numbered from 0. No reply marks the end, so the client sends a
// ping behind its request and takes the ping's reply as the end of the stream.
static void vl_api_api_test_dump_t_handler(vl_api_api_test_dump_t *mp) {
  if (!vl_api_client_index_to_registration(mp->client_index)) return;
  u32 count = clib_net_to_host_u32(mp->count);
  if (count > API_TEST_MAX_COUNT) {
    // A refusal still sends one reply, so that the client can tell it from a dump with a count of
    // 0, which sends nothing.
    send_details(mp, 0, -2);
    return;
  }
  for (u32 i = 0; i < count; i++) send_details(mp, i, 0);
}

// The ids must be reserved first: names and configurations are attached to them, and a name on an
// id that was not reserved is refused.
static clib_error_t *api_test_api_hookup(vlib_main_t *vm) {
  api_main_t *am = vlibapi_get_main();
  api_test_msg_id_base = vl_msg_api_get_msg_ids("api_test_2be1a1f1", 2);
  am->json_api_repr.push_back(api_test_json);
  vl_msg_api_add_msg_name_crc(am, "api_test_dump_88bc41c8", api_test_msg_id_base);
  vl_msg_api_add_msg_name_crc(am, "api_test_details_568eccb1", api_test_msg_id_base + 1);

  // is_mp_safe stays 0, so the dump handler runs under the barrier, which barrier_held then
  // reports.
  vl_msg_api_msg_config_t c{};
  c.id = api_test_msg_id_base;
  c.name = "api_test_dump";
  // vl_api_fn adapts the typed function to the pointer type of the configuration, here and for the
  // functions below.
  c.handler = vl_api_fn<vl_api_api_test_dump_t_handler>;
  c.endian = vl_api_fn<vl_api_api_test_dump_t_endian>;
  c.format_fn = vl_api_api_test_dump_t_format;
  c.tojson = vl_api_fn<vl_api_api_test_dump_t_tojson>;
  c.fromjson = vl_api_fn<vl_api_api_test_dump_t_fromjson>;
  c.calc_size = vl_api_fn<vl_api_api_test_dump_t_calc_size>;
  c.size = sizeof(vl_api_api_test_dump_t);
  c.traced = 1;
  c.replay = 1;
  vl_msg_api_config(&c);

  // Cleared so that the dump's handler is not carried over. Without a handler, a details message
  // sent by a client is refused.
  c = {};
  c.id = api_test_msg_id_base + 1;
  c.name = "api_test_details";
  c.endian = vl_api_fn<vl_api_api_test_details_t_endian>;
  c.format_fn = vl_api_api_test_details_t_format;
  c.tojson = vl_api_fn<vl_api_api_test_details_t_tojson>;
  c.fromjson = vl_api_fn<vl_api_api_test_details_t_fromjson>;
  c.calc_size = vl_api_fn<vl_api_api_test_details_t_calc_size>;
  c.size = sizeof(vl_api_api_test_details_t);
  c.traced = 1;
  c.replay = 1;
  vl_msg_api_config(&c);
  return 0;
}

VLIB_API_INIT_FUNCTION(api_test_api_hookup);

// Lives as long as the plug-in and is changed only by the command below.
static u64 api_test_counter;

static clib_error_t *api_test_counter_fn(vlib_main_t *vm, unformat_input_t *input,
                                         vlib_cli_command_t *cmd) {
  u32 n;
  // With "add N" the counter grows first, so the line printed below shows the new value. Without
  // input the command just prints, and other input is an error.
  if (unformat(input, "add %u", &n))
    api_test_counter += n;
  else if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vlib_cli_output(vm, "api-test counter %lu", api_test_counter);
  return 0;
}

// is_mp_safe is 0 because the function changes a plain counter without a lock.
VLIB_CLI_COMMAND(api_test_counter_command) = {
    .path = "api-test counter",
    .short_help = "api-test counter [add N]",
    .long_help = nullptr,
    .function = api_test_counter_fn,
    .is_mp_safe = 0,
};
