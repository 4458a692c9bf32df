// Handlers of the core messages.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include "host/api/memclnt.h"

#include <unistd.h>

#include "host/api/api.h"
#include "host/api/api_desc.h"
#include "host/api/api_priv.h"
#include "host/api/json_depth.h"
#include "host/infra/error.h"

namespace {

// Builds every fixed or variable reply in these handlers: room for T plus extra trailing bytes,
// with the id already in network order. The other fields are left to the caller, which must
// convert each integer itself except the values it only echoes. A null result means the caller
// returns without sending.
template <typename T>
T *alloc_reply(u16 id, size_t extra = 0) {
  T *r = (T *)vl_msg_api_alloc((int)(sizeof(T) + extra));
  // No memory for the reply: the request goes unanswered, with a warning.
  if (!r) {
    clib_warning("no memory for a reply of %zu bytes", sizeof(T) + extra);
    return nullptr;
  }
  r->_vl_msg_id = clib_host_to_net_u16(id);
  return r;
}

// A name that fills its whole field has no terminating NUL, so the scan stops at n. With a 64-byte
// field, the result is at most 64 characters.
std::string bounded(const char *s, size_t n) {
  return std::string(s, strnlen(s, n));
}

// The destination is whichever registration is current, so this works only while a request is
// being handled. The handlers give the reply away here and neither touch nor free it afterwards.
void reply_to_sender(void *r) {
  vl_api_send_msg(vl_api_current_registration(), (u8 *)r);
}

// ---------------------------------------------------------------------------

void sockclnt_create_handler(void *msg) {
  // The first message of a session: it stores the client's name on the registration and answers
  // with the client index and the whole name-to-id table, from which the client learns every id
  // outside the core range.
  auto *mp = (vl_api_sockclnt_create_t *)msg;
  vl_api_registration_t *rp = vl_api_current_registration();
  if (!rp) return;
  rp->name = bounded(mp->name, sizeof mp->name);
  std::vector<std::pair<std::string, u16>> table = vl_msg_api_message_table();
  // The count field is a u16, so at most 65535 entries are sent. The same n sizes the allocation,
  // fills count and bounds the loop; the three must stay equal.
  size_t n = clib_min(table.size(), (size_t)0xffff);
  // Entries follow the 20-byte fixed part at 66 bytes each, so two messages make a reply of 20 + 2
  // * 66 = 152 bytes.
  auto *r = alloc_reply<vl_api_sockclnt_create_reply_t>(VL_API_SOCKCLNT_CREATE_REPLY,
                                                        n * sizeof(vl_api_message_table_entry_t));
  if (!r) return;
  // client_index goes out unswapped because clients hand it back as an opaque value, while index
  // below carries the same number in network order for reading.
  r->client_index = rp->client_index;
  // The context is echoed byte for byte. It means something only to the client, which matches
  // replies by it, so no handler here converts it.
  r->context = mp->context;
  r->response = 0;
  r->index = clib_host_to_net_u32(rp->client_index);
  r->count = clib_host_to_net_u16((u16)n);
  for (size_t i = 0; i < n; i++) {
    vl_api_message_table_entry_t *e = &r->message_table[i];
    e->index = clib_host_to_net_u16(table[i].second);
    // At most 63 bytes are copied and no terminator is written; the NUL comes from the zero-filled
    // allocation. Longer names are cut.
    memcpy(e->name, table[i].first.data(), clib_min(table[i].first.size(), sizeof e->name - 1));
  }
  reply_to_sender(r);
}

// The reply must be queued before the registration is closed, since afterwards there is no session
// to send it on. The index in the request is not consulted.
void sockclnt_delete_handler(void *msg) {
  auto *mp = (vl_api_sockclnt_delete_t *)msg;
  vl_api_registration_t *rp = vl_api_current_registration();
  if (!rp) return;
  auto *r = alloc_reply<vl_api_sockclnt_delete_reply_t>(VL_API_SOCKCLNT_DELETE_REPLY);
  if (!r) return;
  r->context = mp->context;
  r->response = 0;
  reply_to_sender(r);
  // Only the sender's own session ends; the reply above is its last message.
  vl_api_registration_close(rp, false);
}

// Looks up a table by name and CRC and returns the id its messages start at. Modules number their
// messages from that base.
void get_first_msg_id_handler(void *msg) {
  auto *mp = (vl_api_get_first_msg_id_t *)msg;
  u16 first = vl_msg_api_get_first_msg_id(bounded(mp->name, sizeof mp->name).c_str());
  auto *r = alloc_reply<vl_api_get_first_msg_id_reply_t>(VL_API_GET_FIRST_MSG_ID_REPLY);
  if (!r) return;
  r->context = mp->context;
  // An unknown table is reported twice: retval is -6, on the wire ff ff ff fa, and first_msg_id
  // stays 0xffff.
  r->retval = (i32)clib_host_to_net_u32(first == 0xffff ? (u32)VL_API_RV_NO_SUCH_ENTRY : 0);
  r->first_msg_id = clib_host_to_net_u16(first);
  reply_to_sender(r);
}

// Resolves one name_crc to its id. The CRC is part of the key, so a client built against a
// different layout of the message gets no match instead of a wrong id.
void get_msg_index_handler(void *msg) {
  auto *mp = (vl_api_get_msg_index_t *)msg;
  u32 id = vl_msg_api_get_msg_index(bounded(mp->name, sizeof mp->name).c_str());
  auto *r = alloc_reply<vl_api_get_msg_index_reply_t>(VL_API_GET_MSG_INDEX_REPLY);
  if (!r) return;
  r->context = mp->context;
  r->retval = (i32)clib_host_to_net_u32(id == ~0u ? (u32)VL_API_RV_NO_SUCH_ENTRY : 0);
  // The miss value ~0u narrows to 0xffff, the same "unknown" value that get_first_msg_id returns.
  r->msg_id = clib_host_to_net_u16((u16)id);
  reply_to_sender(r);
}

// Does no work of its own. Its reply marks the point where everything requested earlier has been
// answered, which is how the client's dump knows where to stop collecting.
void control_ping_handler(void *msg) {
  auto *mp = (vl_api_control_ping_t *)msg;
  auto *r = alloc_reply<vl_api_control_ping_reply_t>(VL_API_CONTROL_PING_REPLY);
  if (!r) return;
  r->context = mp->context;
  r->retval = 0;
  // Copied without a swap, like the context; the field table below marks it as not swapped to
  // agree with this.
  r->client_index = mp->client_index;
  r->vpe_pid = clib_host_to_net_u32((u32)getpid());
  reply_to_sender(r);
}

// Replies carrying text or a message: retval, then `length` bytes.
template <typename T>
void send_blob(u16 id, u32 context, i32 retval, const std::string &data) {
  // Keep the reply within what a client accepts as one frame.
  size_t n = clib_min(data.size(), (size_t)VL_API_MAX_MSG_BYTES * 16);
  // The data starts right after the packed struct, at r + 1, so T must end in its zero-length
  // array. length is set from the capped n rather than data.size(), so it always matches the bytes
  // that follow. No NUL is added; readers must go by length.
  T *r = alloc_reply<T>(id, n);
  if (!r) return;
  r->context = context;
  r->retval = (i32)clib_host_to_net_u32((u32)retval);
  r->length = clib_host_to_net_u32((u32)n);
  memcpy((u8 *)(r + 1), data.data(), n);
  reply_to_sender(r);
}

void get_api_json_handler(void *msg) {
  auto *mp = (vl_api_get_api_json_t *)msg;
  nlohmann::json all = nlohmann::json::array();
  for (const char *text : vlibapi_get_main()->json_api_repr) {
    // With exceptions turned off, malformed text yields a discarded value, so one bad description
    // is left out of the array instead of failing the whole request.
    nlohmann::json j = nlohmann::json::parse(text ? text : "", nullptr, false);
    if (!j.is_discarded()) all.push_back(std::move(j));
  }
  // The replace handler substitutes invalid UTF-8. The default one would throw out of this handler
  // while dumping.
  send_blob<vl_api_get_api_json_reply_t>(
      VL_API_GET_API_JSON_REPLY, mp->context, 0,
      all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Tries the exact name_crc first and falls back to the bare name, so "control_ping_d727b934" and
// "control_ping" both find the same message. Null when neither is registered.
const vl_api_msg_data_t *lookup_by_any_name(const std::string &name) {
  u32 id = vl_msg_api_get_msg_index(name.c_str());
  if (id == ~0u) id = vl_msg_api_get_msg_index_by_name(name.c_str());
  return id == ~0u ? nullptr : vl_api_get_msg_data(id);
}

// Turns a JSON object into wire bytes in these steps: bound the nesting, parse to find _msgname,
// let that message's converter build it, check the result, swap it to network order and send a
// copy. Each failure answers with VL_API_RV_ERROR and a text in place of the message.
void api_json_encode_handler(void *msg) {
  auto *mp = (vl_api_api_json_encode_t *)msg;
  u32 n = clib_net_to_host_u32(mp->length);
  std::string json((const char *)mp->json, n);
  auto fail = [&](const std::string &why) {
    send_blob<vl_api_api_json_encode_reply_t>(VL_API_API_JSON_ENCODE_REPLY, mp->context,
                                              VL_API_RV_ERROR, why);
  };
  // This must come before the parse, which recurses once per level. The converter is given the
  // same text later, so the bound covers it as well.
  if (!vl_api_json_depth_ok(json)) return fail(vl_api_json_too_deep);
  // This parse serves only to validate the object and pick the message; the converter receives the
  // original text, not o.
  nlohmann::json o = nlohmann::json::parse(json, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return fail("expected a JSON object");
  auto it = o.find("_msgname");
  if (it == o.end() || !it->is_string()) return fail("the object names no message (_msgname)");
  std::string name = it->get<std::string>();
  const vl_api_msg_data_t *d = lookup_by_any_name(name);
  if (!d) return fail("unknown message `" + name + "'");
  if (!d->fromjson) return fail("message `" + name + "' has no JSON converter");
  int len = 0;
  std::string why;
  u8 *m = nullptr;
  // If the converter throws, m is still null, so the check after the block handles a throw and a
  // null return alike, with why holding whichever text was set.
  try {
    m = (u8 *)d->fromjson(json, &len, &why);
  } catch (const std::exception &e) {
    why = e.what();
  }
  if (!m) return fail(why.empty() ? "cannot convert the JSON object" : why);
  // The first two bytes are about to be overwritten with the id, and len bytes are copied into the
  // reply, so len must be at least 2 and no more than the allocation holds.
  if (len < 2 || (u32)len > vl_msg_api_msg_len(m)) {
    vl_msg_api_free(m);
    return fail("the converter returned a malformed message");
  }
  // The converter gives host order; the id goes out in network order either way.
  if (d->endian) {
    // A shared endian function such as fixed_endian finds the message's layout through its id, so
    // a valid id has to be in place before the call, whatever the converter left there.
    u16 host_id = d->id;
    memcpy(m, &host_id, 2);
    d->endian(m, true);
  }
  // Written byte by byte, high byte first, so the result is right whether or not an endian
  // function ran. Id 9 becomes 00 09.
  m[0] = (u8)(d->id >> 8);
  m[1] = (u8)d->id;
  send_blob<vl_api_api_json_encode_reply_t>(VL_API_API_JSON_ENCODE_REPLY, mp->context, 0,
                                            std::string((const char *)m, (size_t)len));
  // send_blob was given a string copy, so the converter's buffer is still owned here and is
  // released on this path as on the malformed one.
  vl_msg_api_free(m);
}

// The reverse of encoding: read the id, copy the message, check its size, swap to host order and
// run its JSON function. The request buffer itself is never modified, because the swap happens in
// the copy.
void api_json_decode_handler(void *msg) {
  auto *mp = (vl_api_api_json_decode_t *)msg;
  u32 n = clib_net_to_host_u32(mp->length);
  auto fail = [&](const std::string &why) {
    send_blob<vl_api_api_json_decode_reply_t>(VL_API_API_JSON_DECODE_REPLY, mp->context,
                                              VL_API_RV_ERROR, why);
  };
  if (n < 2) return fail("no message");
  // The id is big-endian on the wire: bytes 00 09 give 9. The n < 2 test above has to come first.
  u16 id = (u16)(mp->data[0] << 8 | mp->data[1]);
  const vl_api_msg_data_t *d = vl_api_get_msg_data(id);
  if (!d || d->name.empty()) return fail(format(std::string(), "unknown message id %u", id));
  if (!d->tojson) return fail("message `" + d->name + "' has no JSON converter");
  // A private copy, zero-padded like any message a handler sees.
  u32 cap = clib_max(n, clib_max(d->size, 512u));
  u8 *m = (u8 *)vl_msg_api_alloc((int)cap);
  if (!m) return fail("out of memory");
  memcpy(m, mp->data, n);
  // Both checks run before the swap because calc_size reads its count in network order. The fixed
  // size is tested first, so calc_size is not asked about a message missing its fixed part. For an
  // api_json_encode whose length says 100, the size is 14 + 100 = 114, and n = 80 is refused as
  // truncated.
  if ((d->size && n < d->size) || (d->calc_size && d->calc_size(m) > n)) {
    vl_msg_api_free(m);
    return fail("message `" + d->name + "' is truncated");
  }
  // The JSON functions read host order, so this has to precede tojson.
  if (d->endian) d->endian(m, false);
  std::string json;
  try {
    json = d->tojson(m);
  } catch (const std::exception &e) {
    // The copy is freed on this path and after success; the exception's text does not live in it.
    vl_msg_api_free(m);
    return fail(e.what());
  }
  vl_msg_api_free(m);
  send_blob<vl_api_api_json_decode_reply_t>(VL_API_API_JSON_DECODE_REPLY, mp->context, 0, json);
}

// ---------------------------------------------------------------------------
// Byte order, size and JSON of the core messages.

#define F(T, m, k, fl) VL_API_FIELD(T, m, k, fl)
// The id is swapped with the other fields but kept out of the JSON, where _msgname identifies the
// message.
#define HDR(T) F(T, _vl_msg_id, VL_API_FIELD_U16, VL_API_FIELD_F_NO_JSON)
// client_index is an opaque value that handlers echo as received, so it is neither swapped nor
// shown in JSON.
#define CLIENT(T) \
  F(T, client_index, VL_API_FIELD_U32, VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON)

// The only request here without client_index: the sender has none yet, and context follows the id
// directly.
const vl_api_field_t sockclnt_create_fields[] = {
    HDR(vl_api_sockclnt_create_t), F(vl_api_sockclnt_create_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_sockclnt_create_t, name, VL_API_FIELD_STRING, 0)};
const vl_api_field_t sockclnt_delete_fields[] = {
    HDR(vl_api_sockclnt_delete_t), CLIENT(vl_api_sockclnt_delete_t),
    F(vl_api_sockclnt_delete_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_sockclnt_delete_t, index, VL_API_FIELD_U32, 0)};
const vl_api_field_t sockclnt_delete_reply_fields[] = {
    HDR(vl_api_sockclnt_delete_reply_t),
    F(vl_api_sockclnt_delete_reply_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_sockclnt_delete_reply_t, response, VL_API_FIELD_I32, 0)};
const vl_api_field_t get_first_msg_id_fields[] = {
    HDR(vl_api_get_first_msg_id_t), CLIENT(vl_api_get_first_msg_id_t),
    F(vl_api_get_first_msg_id_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_get_first_msg_id_t, name, VL_API_FIELD_STRING, 0)};
const vl_api_field_t get_first_msg_id_reply_fields[] = {
    HDR(vl_api_get_first_msg_id_reply_t),
    F(vl_api_get_first_msg_id_reply_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_get_first_msg_id_reply_t, retval, VL_API_FIELD_I32, 0),
    F(vl_api_get_first_msg_id_reply_t, first_msg_id, VL_API_FIELD_U16, 0)};
const vl_api_field_t get_msg_index_fields[] = {
    HDR(vl_api_get_msg_index_t), CLIENT(vl_api_get_msg_index_t),
    F(vl_api_get_msg_index_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_get_msg_index_t, name, VL_API_FIELD_STRING, 0)};
const vl_api_field_t get_msg_index_reply_fields[] = {
    HDR(vl_api_get_msg_index_reply_t),
    F(vl_api_get_msg_index_reply_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_get_msg_index_reply_t, retval, VL_API_FIELD_I32, 0),
    F(vl_api_get_msg_index_reply_t, msg_id, VL_API_FIELD_U16, 0)};
const vl_api_field_t control_ping_fields[] = {
    HDR(vl_api_control_ping_t), CLIENT(vl_api_control_ping_t),
    F(vl_api_control_ping_t, context, VL_API_FIELD_U32, 0)};
// client_index uses the same flags as CLIENT but sits after retval, so it is listed in struct
// order by hand.
const vl_api_field_t control_ping_reply_fields[] = {
    HDR(vl_api_control_ping_reply_t), F(vl_api_control_ping_reply_t, context, VL_API_FIELD_U32, 0),
    F(vl_api_control_ping_reply_t, retval, VL_API_FIELD_I32, 0),
    F(vl_api_control_ping_reply_t, client_index, VL_API_FIELD_U32,
      VL_API_FIELD_F_NO_SWAP | VL_API_FIELD_F_NO_JSON),
    F(vl_api_control_ping_reply_t, vpe_pid, VL_API_FIELD_U32, 0)};
const vl_api_field_t get_api_json_fields[] = {
    HDR(vl_api_get_api_json_t), CLIENT(vl_api_get_api_json_t),
    F(vl_api_get_api_json_t, context, VL_API_FIELD_U32, 0)};

#undef F
#undef HDR
#undef CLIENT

// Fixed-size messages: everything comes from the field table.
struct fixed_msg_t {
  u16 id;
  const char *name;
  const char *crc;
  vl_api_msg_handler_fn *handler;
  vl_api_msg_desc_t desc;
};

// Passes NAME, CRC and the field table to both the registration data and the descriptor, so the
// two cannot disagree.
#define FIXED(ID, T, NAME, CRC, H, FIELDS)                  \
  fixed_msg_t {                                             \
    ID, NAME, CRC, H, VL_API_MSG_DESC(T, NAME, CRC, FIELDS) \
  }

const fixed_msg_t fixed_msgs[] = {
    FIXED(VL_API_SOCKCLNT_CREATE, vl_api_sockclnt_create_t, "sockclnt_create", "bbd45eb4",
          sockclnt_create_handler, sockclnt_create_fields),
    FIXED(VL_API_SOCKCLNT_DELETE, vl_api_sockclnt_delete_t, "sockclnt_delete", "70715311",
          sockclnt_delete_handler, sockclnt_delete_fields),
    FIXED(VL_API_SOCKCLNT_DELETE_REPLY, vl_api_sockclnt_delete_reply_t, "sockclnt_delete_reply",
          "50a26a85", nullptr, sockclnt_delete_reply_fields),
    FIXED(VL_API_GET_FIRST_MSG_ID, vl_api_get_first_msg_id_t, "get_first_msg_id", "d6685145",
          get_first_msg_id_handler, get_first_msg_id_fields),
    FIXED(VL_API_GET_FIRST_MSG_ID_REPLY, vl_api_get_first_msg_id_reply_t, "get_first_msg_id_reply",
          "20ed74cf", nullptr, get_first_msg_id_reply_fields),
    FIXED(VL_API_GET_MSG_INDEX, vl_api_get_msg_index_t, "get_msg_index", "8a3a04a8",
          get_msg_index_handler, get_msg_index_fields),
    FIXED(VL_API_GET_MSG_INDEX_REPLY, vl_api_get_msg_index_reply_t, "get_msg_index_reply",
          "8d162657", nullptr, get_msg_index_reply_fields),
    FIXED(VL_API_CONTROL_PING, vl_api_control_ping_t, "control_ping", "d727b934",
          control_ping_handler, control_ping_fields),
    FIXED(VL_API_CONTROL_PING_REPLY, vl_api_control_ping_reply_t, "control_ping_reply", "820d97aa",
          nullptr, control_ping_reply_fields),
    FIXED(VL_API_GET_API_JSON, vl_api_get_api_json_t, "get_api_json", "f23db358",
          get_api_json_handler, get_api_json_fields),
};

#undef FIXED

// Lets one set of functions serve all fixed messages by finding the descriptor from the message's
// own id. On a little-endian host, id 9 in network order reads as 0x0900, which is above 0xff and
// swaps back to 9. This would break for a core id of 256 or more.
const vl_api_msg_desc_t *fixed_desc(const void *msg) {
  u16 id;
  memcpy(&id, msg, 2);
  // Called with the id in either order; the core ids are below 256.
  if (id > 0xff) id = __builtin_bswap16(id);
  for (const fixed_msg_t &m : fixed_msgs)
    if (m.id == id) return &m.desc;
  return nullptr;
}

// The descriptor is found before anything is swapped, and the lookup accepts either order, so both
// directions work. An unknown id leaves the message untouched.
void fixed_endian(void *msg, bool to_net) {
  if (const vl_api_msg_desc_t *d = fixed_desc(msg)) vl_api_desc_endian(d, msg, to_net);
}
// Takes exactly one argument from the list, the message pointer, and appends to s. For an unknown
// id s comes back unchanged.
std::string fixed_format(std::string s, va_list *args) {
  void *msg = va_arg(*args, void *);
  const vl_api_msg_desc_t *d = fixed_desc(msg);
  return d ? vl_api_desc_format(std::move(s), d, msg) : s;
}
std::string fixed_tojson(void *msg) {
  const vl_api_msg_desc_t *d = fixed_desc(msg);
  return d ? vl_api_desc_tojson(d, msg) : "{}";
}

// fromjson has no message to look at: one converter per message.
template <u16 ID>
void *fixed_fromjson(const std::string &json, int *len, std::string *error) {
  // The id is a template argument because the converter's signature has no place for it; each
  // instantiation is a plain function with its message built in.
  for (const fixed_msg_t &m : fixed_msgs)
    if (m.id == ID) return vl_api_desc_fromjson(&m.desc, json, len, error);
  return nullptr;
}

// Maps a run-time id to its instantiation. A new entry in fixed_msgs needs a case here too, or it
// gets a null converter and api_json_encode refuses it.
vl_api_msg_fromjson_fn *fixed_fromjson_for(u16 id) {
  switch (id) {
    case VL_API_SOCKCLNT_CREATE:
      return fixed_fromjson<VL_API_SOCKCLNT_CREATE>;
    case VL_API_SOCKCLNT_DELETE:
      return fixed_fromjson<VL_API_SOCKCLNT_DELETE>;
    case VL_API_SOCKCLNT_DELETE_REPLY:
      return fixed_fromjson<VL_API_SOCKCLNT_DELETE_REPLY>;
    case VL_API_GET_FIRST_MSG_ID:
      return fixed_fromjson<VL_API_GET_FIRST_MSG_ID>;
    case VL_API_GET_FIRST_MSG_ID_REPLY:
      return fixed_fromjson<VL_API_GET_FIRST_MSG_ID_REPLY>;
    case VL_API_GET_MSG_INDEX:
      return fixed_fromjson<VL_API_GET_MSG_INDEX>;
    case VL_API_GET_MSG_INDEX_REPLY:
      return fixed_fromjson<VL_API_GET_MSG_INDEX_REPLY>;
    case VL_API_CONTROL_PING:
      return fixed_fromjson<VL_API_CONTROL_PING>;
    case VL_API_CONTROL_PING_REPLY:
      return fixed_fromjson<VL_API_CONTROL_PING_REPLY>;
    case VL_API_GET_API_JSON:
      return fixed_fromjson<VL_API_GET_API_JSON>;
  }
  return nullptr;
}

// Variable-length messages: fixed fields swapped by hand, size from `length`.
template <typename T>
void blob_endian(void *msg, bool to_net) {
  // A byte swap is its own inverse, so to_net makes no difference. client_index is left alone, as
  // in the field tables, and the trailing bytes are text or an already encoded message.
  T *m = (T *)msg;
  m->_vl_msg_id = __builtin_bswap16(m->_vl_msg_id);
  m->context = __builtin_bswap32(m->context);
  m->length = __builtin_bswap32(m->length);
  // Only the replies have retval; for the request types this statement is discarded at compile
  // time.
  if constexpr (requires { m->retval; }) m->retval = (i32)__builtin_bswap32((u32)m->retval);
}
template <typename T>
uword blob_calc_size(void *msg) {
  // Expects length in network order, so it must be called before blob_endian converts the message
  // to host order.
  return sizeof(T) + (uword)clib_net_to_host_u32(((T *)msg)->length);
}

void sockclnt_create_reply_endian(void *msg, bool to_net) {
  auto *m = (vl_api_sockclnt_create_reply_t *)msg;
  // The count is needed in host order for the loop, so it is taken before the field is swapped: as
  // it stands when going to the network, swapped when coming from it. A count of 2 in network
  // order would otherwise read as 512 on a little-endian host and run past the table.
  u16 count = to_net ? m->count : __builtin_bswap16(m->count);
  m->_vl_msg_id = __builtin_bswap16(m->_vl_msg_id);
  m->context = __builtin_bswap32(m->context);
  m->response = (i32)__builtin_bswap32((u32)m->response);
  m->index = __builtin_bswap32(m->index);
  m->count = __builtin_bswap16(m->count);
  for (u16 i = 0; i < count; i++)
    m->message_table[i].index = __builtin_bswap16(m->message_table[i].index);
}
uword sockclnt_create_reply_calc_size(void *msg) {
  auto *m = (vl_api_sockclnt_create_reply_t *)msg;
  // Like blob_calc_size, this reads network order and must run before the swap.
  return sizeof *m + (uword)clib_net_to_host_u16(m->count) * sizeof(vl_api_message_table_entry_t);
}

// Unlike fixed_msg_t, each entry carries its own endian and size functions, and its name_crc is
// already joined.
struct blob_msg_t {
  u16 id;
  const char *name_crc;
  const char *name;
  vl_api_msg_handler_fn *handler;
  vl_api_msg_endian_fn *endian;
  vl_api_msg_calc_size_fn *calc_size;
  // The fixed part only, which is the smallest valid message; calc_size adds the variable part.
  u32 size;
};

const blob_msg_t blob_msgs[] = {
    {VL_API_SOCKCLNT_CREATE_REPLY, "sockclnt_create_reply_eb4aa6b0", "sockclnt_create_reply",
     nullptr, sockclnt_create_reply_endian, sockclnt_create_reply_calc_size,
     sizeof(vl_api_sockclnt_create_reply_t)},
    {VL_API_GET_API_JSON_REPLY, "get_api_json_reply_15ac7db1", "get_api_json_reply", nullptr,
     blob_endian<vl_api_get_api_json_reply_t>, blob_calc_size<vl_api_get_api_json_reply_t>,
     sizeof(vl_api_get_api_json_reply_t)},
    {VL_API_API_JSON_ENCODE, "api_json_encode_36fad239", "api_json_encode", api_json_encode_handler,
     blob_endian<vl_api_api_json_encode_t>, blob_calc_size<vl_api_api_json_encode_t>,
     sizeof(vl_api_api_json_encode_t)},
    {VL_API_API_JSON_ENCODE_REPLY, "api_json_encode_reply_b81feaeb", "api_json_encode_reply",
     nullptr, blob_endian<vl_api_api_json_encode_reply_t>,
     blob_calc_size<vl_api_api_json_encode_reply_t>, sizeof(vl_api_api_json_encode_reply_t)},
    {VL_API_API_JSON_DECODE, "api_json_decode_9f316b2a", "api_json_decode", api_json_decode_handler,
     blob_endian<vl_api_api_json_decode_t>, blob_calc_size<vl_api_api_json_decode_t>,
     sizeof(vl_api_api_json_decode_t)},
    {VL_API_API_JSON_DECODE_REPLY, "api_json_decode_reply_11d453f8", "api_json_decode_reply",
     nullptr, blob_endian<vl_api_api_json_decode_reply_t>,
     blob_calc_size<vl_api_api_json_decode_reply_t>, sizeof(vl_api_api_json_decode_reply_t)},
};

}  // namespace

// Has to run before any other table is registered: the ids in memclnt.h are constants, and clients
// send sockclnt_create as id 1 before they have seen a table.
void vl_api_memclnt_register(void) {
  api_main_t *am = vlibapi_get_main();
  u16 base = vl_msg_api_get_msg_ids(VL_API_MEMCLNT_TABLE, VL_API_MEMCLNT_N_MSGS);
  // Any other base would mean the handlers were registered under ids that do not belong to this
  // table.
  if (base != VL_API_SOCKCLNT_CREATE) clib_error("core message table at %u", base);
  for (const fixed_msg_t &m : fixed_msgs) {
    std::string name_crc = std::string(m.name) + "_" + m.crc;
    // Makes the message findable by name_crc, for example "control_ping_d727b934", the form
    // clients look up.
    vl_msg_api_add_msg_name_crc(am, name_crc.c_str(), m.id);
    vl_msg_api_msg_config_t c{};
    c.id = m.id;
    c.name = m.name;
    c.handler = m.handler;
    c.endian = fixed_endian;
    c.format_fn = fixed_format;
    c.tojson = fixed_tojson;
    // The other callbacks are shared and work from the message's id; this one is chosen per
    // message because no message exists yet when it is called.
    c.fromjson = fixed_fromjson_for(m.id);
    c.size = m.desc.size;
    c.is_mp_safe = 1;
    vl_msg_api_config(&c);
  }
  // These register no format or JSON functions, so the JSON service refuses to convert them. They
  // add calc_size, since size alone covers just the fixed part.
  for (const blob_msg_t &m : blob_msgs) {
    vl_msg_api_add_msg_name_crc(am, m.name_crc, m.id);
    vl_msg_api_msg_config_t c{};
    c.id = m.id;
    c.name = m.name;
    c.handler = m.handler;
    c.endian = m.endian;
    c.calc_size = m.calc_size;
    c.size = (int)m.size;
    c.is_mp_safe = 1;
    vl_msg_api_config(&c);
  }
  // In the other core requests client_index sits at offset 2; here that is the context, so code
  // that treats requests alike must be told of the exception.
  vl_api_set_no_client_index(VL_API_SOCKCLNT_CREATE);
}
