// The tunnel dump API: message registration, wire layouts byte for byte,
// the message functions, and the handler through an in-process client.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include "plugins/v2uzur/v2uzur_api.h"

#include <gtest/gtest.h>

#include "host/api/api.h"
#include "host/api/memclnt.h"
#include "host/vlib/test_host.h"

namespace {

// Checks the tunnel dump API in two ways: by calling the message functions directly, and by
// sending framed requests through an in-process client and comparing the reply bytes. The fixture
// starts a host for the test, takes the message id base from it and connects the client, so
// expected ids are written relative to that base. Tunnels are made and deleted with CLI commands,
// and the dump helper then returns the raw details messages. Byte strings are compared as hex so
// that a mismatch can be read in the test output.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back((char)x);
  return s;
}

// Iterates as unsigned char: a signed char of 0xc0 would be sign-extended and print as ffffffc0
// instead of c0.
std::string hex(const std::string &s) {
  std::string r;
  for (unsigned char c : s) r += format(std::string(), "%02x", c);
  return r;
}

std::string zeros(size_t n) {
  return std::string(n, '\0');
}

// Holds the id base and the client registration that the tests share with the dump helper. The
// base can be read once the host has started, because registration at init sets it; the client is
// deleted while the host is still up.
class v2uzur_api : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    base = gre_main.msg_id_base;
    rp = vl_api_memory_client_create("v2uzur_api_test");
  }
  void TearDown() override {
    vl_api_memory_client_delete(rp);
    test_host_finish();
  }

  // Replies to a dump (network-order sw_if_index filter), without the
  // control ping that closes the stream.
  std::vector<std::string> dump(u32 sw_if_index, u32 context) {
    vl_api_v2uzur_tunnel_dump_t mp = {};
    mp._vl_msg_id = base;
    mp.context = context;
    mp.sw_if_index = sw_if_index;
    // The fields above are filled in host order and converted together here, so callers pass plain
    // numbers such as 1 or ~0u.
    vl_api_v2uzur_tunnel_dump_t_endian(&mp, true);
    vl_api_control_ping_t ping = {};
    ping._vl_msg_id = clib_host_to_net_u16(VL_API_CONTROL_PING);
    ping.context = clib_host_to_net_u32(0x5eed);
    // Both frames go in at once with the ping second, so its reply comes after the details. Even a
    // dump that matches nothing then yields one message, which tells an empty result from a lost
    // one.
    std::string in = vl_api_frame(&mp, sizeof(mp)) + vl_api_frame(&ping, sizeof(ping));
    EXPECT_TRUE(vl_api_client_stream_input(rp, (const u8 *)in.data(), in.size()));
    std::vector<std::string> out = vl_api_memory_client_take_messages(rp);
    EXPECT_FALSE(out.empty());
    // ASSERT macros cannot be used in a function that returns a value, so this return guards the
    // back() call that follows.
    if (out.empty()) return out;
    const std::string &last = out.back();
    // The first two bytes are the message id in network order.
    EXPECT_EQ(last.substr(0, 2), bytes({0, VL_API_CONTROL_PING_REPLY}));
    out.pop_back();
    return out;
  }

  u16 base = 0;
  vl_api_registration_t *rp = nullptr;
};

TEST_F(v2uzur_api, message_table) {
  EXPECT_EQ(vl_msg_api_get_first_msg_id("v2uzur_16d37b12"), base);
  EXPECT_EQ(vl_msg_api_get_msg_index("v2uzur_tunnel_dump_f9e6675e"), base);
  EXPECT_EQ(vl_msg_api_get_msg_index("v2uzur_tunnel_details_b1e75ba3"), base + 1u);

  const struct {
    u16 id;
    const char *name;
    bool has_handler;
    u32 size;
  } rows[] = {{base, "v2uzur_tunnel_dump", true, 14},
              {(u16)(base + 1), "v2uzur_tunnel_details", false, 53}};
  // The details message must have no handler but still needs its other functions, which is why the
  // two are checked apart.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const vl_api_msg_data_t *d = vl_api_get_msg_data(r.id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, r.name);
    EXPECT_EQ(d->handler != nullptr, r.has_handler);
    EXPECT_EQ(d->size, r.size);
    EXPECT_TRUE(d->endian && d->format_fn && d->tojson && d->fromjson && d->calc_size);
    EXPECT_TRUE(d->traced);
    EXPECT_TRUE(d->replay);
    EXPECT_FALSE(d->is_mp_safe);
    EXPECT_FALSE(d->is_autoendian);
  }

  // The JSON description starts with the types and names both messages.
  const char *repr = nullptr;
  // Compares pointers, not text: the registered entry must be this very array.
  for (const char *t : vlibapi_get_main()->json_api_repr)
    if (t == v2uzur_api_json) repr = t;
  ASSERT_NE(repr, nullptr);
  // The ordered variant keeps the members as written. Plain nlohmann::json sorts its keys, and
  // "aliases" would come first.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(repr);
  EXPECT_EQ(j.begin().key(), "types");
  EXPECT_EQ(j["vl_api_version"], "0x373369ff");
  EXPECT_EQ(j["options"]["version"], "2.1.1");
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][0][0], "v2uzur_tunnel_dump");
  // The CRC sits in the object that closes the message's array, after a number of fields that
  // differs between messages.
  EXPECT_EQ(j["messages"][0].back()["crc"], "0xf9e6675e");
  EXPECT_EQ(j["messages"][1][0], "v2uzur_tunnel_details");
  EXPECT_EQ(j["messages"][1].back()["crc"], "0xb1e75ba3");
  EXPECT_EQ(j["services"]["v2uzur_tunnel_dump"]["reply"], "v2uzur_tunnel_details");
}

// Gives the fields distinct byte values, so that a swapped, missing or misplaced field shows up in
// the hex.
TEST_F(v2uzur_api, wire_layouts) {
  vl_api_v2uzur_tunnel_dump_t d = {};
  d._vl_msg_id = 0x0123;
  d.client_index = 0x11223344;
  d.context = 0xa1b2c3d4;
  d.sw_if_index = 0x05060708;
  vl_api_v2uzur_tunnel_dump_t_endian(&d, true);
  // client_index appears as 44332211, the little-endian memory order of 0x11223344, because it is
  // exempt from swapping; its neighbours come out high byte first.
  EXPECT_EQ(hex(std::string((const char *)&d, sizeof(d))),
            "0123" + hex(bytes({0x44, 0x33, 0x22, 0x11})) + "a1b2c3d4" + "05060708");
  vl_api_v2uzur_tunnel_dump_t_endian(&d, false);
  EXPECT_EQ(d.context, 0xa1b2c3d4u);
  EXPECT_EQ(d.client_index, 0x11223344u);

  vl_api_v2uzur_tunnel_details_t t = {};
  t._vl_msg_id = 0x0124;
  t.context = 0x01020304;
  t.tunnel.type = V2UZUR_API_TUNNEL_TYPE_TEB;
  t.tunnel.mode = TUNNEL_API_MODE_MP;
  t.tunnel.flags = (vl_api_tunnel_encap_decap_flags_t)0x11;
  t.tunnel.session_id = 0x0203;
  t.tunnel.instance = 0x0a0b0c0d;
  t.tunnel.sw_if_index = 0x00000105;
  t.tunnel.src.af = ADDRESS_IP4;
  memcpy(t.tunnel.src.un.ip4, "\xc0\x00\x02\x01", 4);
  t.tunnel.dst.af = ADDRESS_IP6;
  t.tunnel.dst.un.ip6[0] = 0x20;
  t.tunnel.dst.un.ip6[15] = 0x01;
  vl_api_v2uzur_tunnel_details_t_endian(&t, true);
  // The fixed part takes 2 + 4 + 3 + 2 + 4 + 4 = 19 bytes. An address takes 17, a family byte and
  // sixteen for the value, so 19 + 17 + 17 = 53. The IPv4 source uses four value bytes and leaves
  // twelve zeros.
  std::string want = bytes({0x01, 0x24, 0x01, 0x02, 0x03, 0x04,  // id, context
                            0x00, 0x01, 0x11,                    // type, mode, flags
                            0x02, 0x03,                          // session_id
                            0x0a, 0x0b, 0x0c, 0x0d,              // instance
                            0x00, 0x00, 0x01, 0x05,              // sw_if_index
                            0x00, 0xc0, 0x00, 0x02, 0x01}) +
                     zeros(12) + bytes({0x01, 0x20}) + zeros(14) + bytes({0x01});
  ASSERT_EQ(want.size(), 53u);
  EXPECT_EQ(hex(std::string((const char *)&t, sizeof(t))), hex(want));

  EXPECT_EQ(vl_api_v2uzur_tunnel_dump_t_calc_size(&d), 14u);
  EXPECT_EQ(vl_api_v2uzur_tunnel_details_t_calc_size(&t), 53u);
}

TEST_F(v2uzur_api, text_and_json) {
  vl_api_v2uzur_tunnel_details_t t = {};
  t.context = 9;
  t.tunnel.instance = 3;
  t.tunnel.sw_if_index = 1;
  std::string text = format(std::string(), "%U", vl_api_v2uzur_tunnel_details_t_format, &t);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("vl_api_v2uzur_tunnel_details_t:", 0), 0u) << text;
  EXPECT_NE(text.find("instance: 3"), std::string::npos) << text;
  vl_api_v2uzur_tunnel_dump_t d = {};
  d.sw_if_index = ~0u;
  text = format(std::string(), "%U", vl_api_v2uzur_tunnel_dump_t_format, &d);
  EXPECT_EQ(text.rfind("vl_api_v2uzur_tunnel_dump_t:", 0), 0u) << text;

  // The message id is absent from the JSON, and the numbers are read in host order, so no endian
  // call comes before this.
  EXPECT_EQ(vl_api_v2uzur_tunnel_details_t_tojson(&t),
            R"({"_msgname":"v2uzur_tunnel_details","_crc":"b1e75ba3","context":9,)"
            R"("tunnel":{"type":0,"mode":0,"flags":0,"session_id":0,"instance":3,)"
            R"("sw_if_index":1,"src":"0.0.0.0","dst":"0.0.0.0"}})");

  // A dump without a filter asks for every tunnel.
  const struct {
    const char *json;
    u32 sw_if_index, context;
  } rows[] = {
      {R"({"_msgname":"v2uzur_tunnel_dump"})", ~0u, 0},
      {"{}", ~0u, 0},
      {R"( { "context": 5 })", ~0u, 5},
      {R"({"sw_if_index": 1, "context": 6})", 1, 6},
      {R"({"context": 7, "sw_if_index": 0})", 0, 7},
  };
  // After the default is put in front, the fourth row holds sw_if_index twice, ~0 and then 1, and
  // must yield 1. The last row shows that an explicit 0 is kept and not taken for a missing field.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.json);
    int len = 0;
    std::string error;
    vl_api_v2uzur_tunnel_dump_t *m = vl_api_v2uzur_tunnel_dump_t_fromjson(r.json, &len, &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(len, 14);
    EXPECT_EQ(m->sw_if_index, r.sw_if_index);
    EXPECT_EQ(m->context, r.context);
    vl_msg_api_free(m);
  }
  std::string error;
  int len = 0;
  // An array gets no default inserted and is refused by the parser; the unknown member below is
  // refused even though the text is a valid object.
  EXPECT_EQ(vl_api_v2uzur_tunnel_dump_t_fromjson("[1]", &len, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(vl_api_v2uzur_tunnel_dump_t_fromjson(R"({"colour": 1})", &len, &error), nullptr);

  vl_api_v2uzur_tunnel_details_t *back = vl_api_v2uzur_tunnel_details_t_fromjson(
      vl_api_v2uzur_tunnel_details_t_tojson(&t), &len, &error);
  ASSERT_NE(back, nullptr) << error;
  EXPECT_EQ(len, 53);
  // Comparing raw memory works because the struct is packed and has no padding, and because the
  // message id, which JSON does not carry, is 0 on both sides.
  EXPECT_EQ(memcmp(back, &t, sizeof(t)), 0);
  vl_msg_api_free(back);
}

// Covers the wildcard over an empty pool and an index that belongs to no tunnel.
TEST_F(v2uzur_api, dump_without_tunnel_yields_nothing) {
  EXPECT_TRUE(dump(~0u, 1).empty());
  EXPECT_TRUE(dump(0, 2).empty());
}

TEST_F(v2uzur_api, dump_of_the_tunnel) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 3"), "v2uzur3\n");
  // Created after the tunnel so that it gets interface index 2, which the table below uses as an
  // interface that exists but is no tunnel.
  test_cli_ok("create packet-generator interface pg0");
  u32 sw = vnet_sw_interface_find_by_name(vnet_get_main(), "v2uzur3");
  // The expected bytes and the filter rows have index 1 written in, so a different number must
  // stop the test here.
  ASSERT_EQ(sw, 1u);

  // Builds the whole expected reply: id, context, then 13 bytes holding type, mode, flags,
  // session_id 0, instance 3 and sw_if_index 1, and two unset addresses of 17 bytes.
  auto details = [&](u32 context) {
    return bytes({(base + 1) >> 8, (base + 1) & 0xff}) +
           bytes({(int)(context >> 24), (int)(context >> 16) & 0xff, (int)(context >> 8) & 0xff,
                  (int)context & 0xff}) +
           bytes({0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}) + zeros(17) + zeros(17);
  };
  const struct {
    u32 sw_if_index;
    u32 context;
    size_t n;
  } rows[] = {
      {~0u, 0xa1b2c3d4, 1},   // all
      {1, 0x00000007, 1},     // the tunnel's interface
      {0, 0x11, 0},           // local0
      {2, 0x12, 0},           // pg0, not a tunnel
      {1000, 0x13, 0},        // beyond every interface
      {0xfffffffe, 0x14, 0},  // beyond every interface
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.sw_if_index);
    std::vector<std::string> out = dump(r.sw_if_index, r.context);
    // Must be an ASSERT, since out[0] is read next.
    ASSERT_EQ(out.size(), r.n);
    if (r.n) {
      EXPECT_EQ(hex(out[0]), hex(details(r.context)));
    }
  }

  // After the tunnel is gone nothing is reported, by index or for all.
  test_cli_ok("create v2uzur tunnel del");
  EXPECT_TRUE(dump(~0u, 1).empty());
  // Checks the interface-to-tunnel vector: an entry left behind for index 1 would lead the handler
  // to a freed pool element.
  EXPECT_TRUE(dump(1, 1).empty());
}

TEST_F(v2uzur_api, dump_reports_mode_and_flags) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel flags encap-copy-df,decap-copy-ecn"), "v2uzur0\n");
  std::vector<std::string> out = dump(~0u, 1);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 53u);
  // Offsets into the reply: the id takes bytes 0 to 1 and the context 2 to 5, so the tunnel starts
  // at 6. After the session_id at 9, the instance starts at 11.
  EXPECT_EQ(out[0][6], 0);                           // type
  EXPECT_EQ(out[0][7], 0);                           // mode: point-to-point
  EXPECT_EQ(out[0][8], 0x11);                        // flags
  EXPECT_EQ(hex(out[0].substr(11, 4)), "00000000");  // instance
}

TEST_F(v2uzur_api, unknown_sender_gets_no_reply) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 3"), "v2uzur3\n");
  // Taken after the tunnel exists, so the later comparison covers the two direct calls alone.
  u64 sent = vl_api_get_counters().tx_msgs;
  vl_api_v2uzur_tunnel_dump_t mp = {};
  // An index that belongs to no client, so the registration lookup fails.
  mp.client_index = rp->client_index + 1000;
  mp.sw_if_index = ~0u;
  vl_api_v2uzur_tunnel_dump_t_handler(&mp);
  // Called separately because the handler returns at its own check and would not reach the one in
  // the send function.
  send_v2uzur_tunnel_details(gre_main.tunnels.elt_at_index(0), &mp);
  EXPECT_EQ(vl_api_get_counters().tx_msgs, sent);
  EXPECT_TRUE(vl_api_memory_client_take_messages(rp).empty());
}

}  // namespace
