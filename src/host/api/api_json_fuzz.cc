// Arbitrary text as the JSON of a message, two ways: through the
// api_json_encode service as `v2uzurctl api` sends it (its answer decoded
// again when it succeeds), and straight into every message's JSON converter,
// the test plug-in's included. Text that is not a JSON object must be
// refused with a reason; what a converter accepts must survive a round trip
// through its JSON form unchanged.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/api/api.h"
#include "host/api/memclnt.h"
#include "host/vlib/host.h"

namespace {
std::vector<const vl_api_msg_data_t *> converters;

[[noreturn]] void fail(const char *what, const std::string &detail) {
  fprintf(stderr, "api_json_fuzz: %s: %s\n", what, detail.c_str());
  abort();
}

u32 get_u32(const std::string &m, size_t off) {
  return (u32)(u8)m[off] << 24 | (u32)(u8)m[off + 1] << 16 | (u32)(u8)m[off + 2] << 8 |
         (u32)(u8)m[off + 3];
}

std::string blob_request(u16 id, const std::string &payload) {
  // Same layout for encode and decode requests: id, client_index, context, length.
  std::string m(sizeof(vl_api_api_json_encode_t), '\0');
  m[0] = (char)(id >> 8);
  m[1] = (char)id;
  for (int i = 0; i < 4; i++) m[10 + i] = (char)(payload.size() >> (24 - 8 * i));
  return m + payload;
}

// The one reply to a blob request: retval and the bytes after the fixed part.
std::pair<i32, std::string> call(vl_api_registration_t *rp, u16 id, const std::string &payload,
                                 u16 reply_id) {
  std::string frame = vl_api_frame(blob_request(id, payload).data(),
                                   (u32)(sizeof(vl_api_api_json_encode_t) + payload.size()));
  if (!vl_api_client_stream_input(rp, (const u8 *)frame.data(), frame.size()))
    fail("request refused", payload);
  std::vector<std::string> out = vl_api_memory_client_take_messages(rp);
  constexpr size_t fixed = sizeof(vl_api_api_json_encode_reply_t);
  if (out.size() != 1 || out[0].size() < fixed) fail("expected one reply", payload);
  const std::string &r = out[0];
  if ((u16)((u8)r[0] << 8 | (u8)r[1]) != reply_id) fail("wrong reply id", payload);
  u32 n = get_u32(r, 10);
  if (n != r.size() - fixed) fail("reply length does not match its bytes", payload);
  return {(i32)get_u32(r, 6), r.substr(fixed)};
}

void through_service(const std::string &text, bool is_object) {
  vl_api_registration_t *rp = vl_api_memory_client_create("fuzz");
  auto [rv, data] = call(rp, VL_API_API_JSON_ENCODE, text, VL_API_API_JSON_ENCODE_REPLY);
  if (rv == 0 && !is_object) fail("encoded text that is not a JSON object", text);
  if (rv != 0 && data.empty()) fail("refused without a reason", text);
  if (rv == 0) {
    auto [drv, json] = call(rp, VL_API_API_JSON_DECODE, data, VL_API_API_JSON_DECODE_REPLY);
    if (drv != 0) fail("cannot decode what was encoded", text + " -> " + json);
    if (!nlohmann::json::accept(json)) fail("decoded into invalid JSON", json);
  }
  vl_api_memory_client_delete(rp);
}

void through_converters(const std::string &text, bool is_object) {
  // Text that is no JSON object goes to two converters, the first and one
  // the text picks, rather than to all: each reads it the same way up to
  // its refusal, and the whole set costs most of an input otherwise. Over
  // a run every converter sees such text; an object goes to every one.
  size_t pick = std::hash<std::string>{}(text) % converters.size();
  for (size_t i = 0; i < converters.size(); i++) {
    if (!is_object && i != 0 && i != pick) continue;
    const vl_api_msg_data_t *d = converters[i];
    int len = 0;
    std::string why;
    void *m = nullptr;
    try {
      m = d->fromjson(text, &len, &why);
    } catch (const std::exception &e) {
      fail("converter threw", d->name + ": " + e.what());
    }
    if (!m) {
      if (why.empty()) fail("converter refused without a reason", d->name + ": " + text);
      continue;
    }
    if (!is_object) fail("converter accepted text that is not a JSON object", d->name);
    if (len < 2 || (u32)len > vl_msg_api_msg_len(m)) fail("converter length", d->name);
    std::string first((const char *)m, (size_t)len);
    vl_msg_api_free(m);
    // What one message says in JSON must read back as the same message. The
    // converters leave the id to the caller; the core ones find their layout by it.
    memcpy(first.data(), &d->id, 2);
    std::string json = d->tojson((void *)first.data());
    int len2 = 0;
    void *m2 = d->fromjson(json, &len2, &why);
    if (!m2) fail("converter refuses its own JSON", d->name + ": " + json + ": " + why);
    bool same = len2 == len && memcmp((u8 *)m2 + 2, first.data() + 2, (size_t)len - 2) == 0;
    vl_msg_api_free(m2);
    if (!same) fail("JSON round trip changed the message", d->name + ": " + text + " -> " + json);
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  cfg.buffers_per_numa = 1024;
  cfg.plugin_path = API_JSON_FUZZ_PLUGIN_DIR;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "host start: %s\n", e->what.c_str());
    abort();
  }
  for (auto &[name, id] : vl_msg_api_message_table()) {
    const vl_api_msg_data_t *d = vl_api_get_msg_data(id);
    if (d && d->fromjson && d->tojson) converters.push_back(d);
  }
  if (converters.empty()) {
    fprintf(stderr, "api_json_fuzz: no message has JSON converters\n");
    abort();
  }
  if (vl_msg_api_get_msg_index_by_name("api_test_dump") == ~0u)
    fprintf(stderr, "api_json_fuzz: test plug-in not loaded from %s\n", API_JSON_FUZZ_PLUGIN_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  std::string text((const char *)data, size);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  bool is_object = !parsed.is_discarded() && parsed.is_object();
  through_service(text, is_object);
  through_converters(text, is_object);
  return 0;
}
