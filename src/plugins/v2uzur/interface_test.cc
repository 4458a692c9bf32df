// The tunnel interface: the create command and its clauses, create and
// delete with their result codes, the interface's properties and hooks, and
// the receive path's view of whether a tunnel exists.
#include <gtest/gtest.h>

#include "host/vlib/log.h"
#include "host/vlib/test_host.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/l2/l2.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

vnet_main_t *vnm() {
  return vnet_get_main();
}

// The lookup yields ~0u when no interface bears the name, so callers compare against ~0u to check
// that an interface is absent.
u32 sw_by_name(const std::string &name) {
  return vnet_sw_interface_find_by_name(vnm(), name);
}

// Copies out the entries of the plug-in's own log class, so that messages logged by other classes
// during host start or interface creation cannot upset the counts a test expects.
std::vector<vlib_log_entry_t> v2uzur_log_entries() {
  std::vector<vlib_log_entry_t> r;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur") r.push_back(e);
  return r;
}

// Brackets each case with a host start and finish, so a test body begins with no tunnel and may
// assume that pool index 0 is the next one handed out.
class v2uzur_interface : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

// One fresh process per case: only the first db_init of a process counts.
struct create_case {
  // Becomes the suffix of the test's name, so it must be unique in the table and use just letters,
  // digits and underscores, as googletest requires.
  const char *name;
  // Appended directly to "create v2uzur tunnel", so a non-empty value has to bring its own leading
  // space.
  const char *args;
  const char *output;  // exact CLI output
  const char *error;   // exact error, "" for none
  bool creates;
  // A zero timeout doubles as the marker for an uninitialised database; peers and clients are then
  // not compared at all.
  u32 timeout, peers, clients;  // database after the command (0: uninitialised)
};

// googletest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as create_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const create_case &c, std::ostream *os) {
  *os << c.name;
}

class v2uzur_create_command : public ::testing::TestWithParam<create_case> {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

TEST_P(v2uzur_create_command, parses_validates_and_sizes_the_database) {
  const create_case &c = GetParam();
  // The listing must be taken before the command runs. For a refused command the same listing has
  // to come back, which catches an interface left behind by a half-finished create.
  std::string before = test_cli_ok("show interface");
  vlib_cli_result_t r = test_cli(std::string("create v2uzur tunnel") + c.args);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(gre_main.tunnels.elts(), c.creates ? 1u : 0u);
  if (!c.creates) {
    EXPECT_EQ(test_cli_ok("show interface"), before);
  }
  // Checked before the sizes are read: a refused command must leave the database uninitialised,
  // while a successful one must have sized it, with defaults 60, 1024 and 8192 for clauses left
  // out.
  EXPECT_EQ(db_initialized(), c.timeout != 0);
  if (c.timeout) {
    EXPECT_EQ(db_client_timeout_get(), c.timeout);
    EXPECT_EQ(db_get_counts().peer4_max, c.peers);
    EXPECT_EQ(db_get_counts().client_max, c.clients);
  }
}

// Without an instance the name takes pool index 0, hence v2uzur0. Instance -1 is read as
// 4294967295, the same value as ~0u, and so means no instance, while -2 becomes 4294967294 and is
// a real one. The overflow rows are chosen to look valid if cut to 32 bits: 4294967356 -
// 4294967296 = 60, 4294968320 gives 1024 and 4294975488 gives 8192. They must be refused as
// unknown input, not as range errors.
const create_case create_cases[] = {
    {"instance_5", " instance 5", "v2uzur5\n", "", true, 60, 1024, 8192},
    {"client_timeout_120", " client-timeout 120", "v2uzur0\n", "", true, 120, 1024, 8192},
    {"upper_bounds", " client-timeout 3600 max-peers 131072 max-clients 1048576", "v2uzur0\n", "",
     true, 3600, 131072, 1048576},
    {"lower_bounds", " max-clients 128 max-peers 128 client-timeout 60", "v2uzur0\n", "", true, 60,
     128, 128},
    {"later_clause_wins", " instance 2 instance 4 client-timeout 90 client-timeout 100",
     "v2uzur4\n", "", true, 100, 1024, 8192},
    {"instance_minus_one_is_none", " instance -1", "v2uzur0\n", "", true, 60, 1024, 8192},
    {"instance_all_ones_is_none", " instance 4294967295", "v2uzur0\n", "", true, 60, 1024, 8192},
    {"nothing_after_the_path", "", "", "", false, 0, 0, 0},
    {"blank_after_the_path", "   ", "", "", false, 0, 0, 0},
    {"timeout_59", " client-timeout 59", "", "client-timeout must be between 60 and 3600 seconds",
     false, 0, 0, 0},
    {"timeout_3601", " client-timeout 3601", "",
     "client-timeout must be between 60 and 3600 seconds", false, 0, 0, 0},
    {"timeout_negative", " client-timeout -60", "",
     "client-timeout must be between 60 and 3600 seconds", false, 0, 0, 0},
    {"peers_131073", " max-peers 131073", "", "max-peers must be between 128 and 131072", false, 0,
     0, 0},
    {"peers_127", " max-peers 127", "", "max-peers must be between 128 and 131072", false, 0, 0, 0},
    {"clients_127", " max-clients 127", "", "max-clients must be between 128 and 1048576", false, 0,
     0, 0},
    {"clients_negative", " max-clients -1", "", "max-clients must be between 128 and 1048576",
     false, 0, 0, 0},
    // A range error after a good clause still changes nothing.
    {"error_after_good_clause", " instance 3 max-peers 99", "",
     "max-peers must be between 128 and 131072", false, 0, 0, 0},
    {"src_clause", " instance 1 src 10.0.0.1 dst 10.0.0.2", "",
     "unknown input `src 10.0.0.1 dst 10.0.0.2'", false, 0, 0, 0},
    {"unknown_word", " bogus", "", "unknown input `bogus'", false, 0, 0, 0},
    {"unknown_flag", " flags no-such-flag", "", "unknown input `flags no-such-flag'", false, 0, 0,
     0},
    // Numbers beyond 32 bits never wrap into a value that fits.
    {"timeout_wraps_to_60", " client-timeout 4294967356", "",
     "unknown input `client-timeout 4294967356'", false, 0, 0, 0},
    {"instance_beyond_32_bits", " instance 99999999999", "", "unknown input `instance 99999999999'",
     false, 0, 0, 0},
    {"peers_wrap_to_1024", " max-peers 4294968320", "", "unknown input `max-peers 4294968320'",
     false, 0, 0, 0},
    {"clients_wrap_to_8192", " max-clients 4294975488", "",
     "unknown input `max-clients 4294975488'", false, 0, 0, 0},
    // The largest instance is printed as the unsigned number it is.
    {"instance_4294967294", " instance 4294967294", "v2uzur4294967294\n", "", true, 60, 1024, 8192},
    {"instance_minus_two", " instance -2", "v2uzur4294967294\n", "", true, 60, 1024, 8192},
    // Deletion never sizes the database.
    {"del_without_tunnel", " del", "", "GRE tunnel doesn't exist", false, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, v2uzur_create_command, ::testing::ValuesIn(create_cases),
                         [](const ::testing::TestParamInfo<create_case> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(v2uzur_interface, created_interface_properties) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 5 flags encap-copy-df"), "v2uzur5\n");
  u32 sw = sw_by_name("v2uzur5");
  ASSERT_NE(sw, ~0u);
  // This global follows the tunnel interface: it is set on create and returns to ~0u on delete, as
  // the delete test checks.
  EXPECT_EQ(vnet_hw_interface_sw_if_index, sw);

  ASSERT_EQ(gre_main.tunnels.len(), 1u);
  const gre_tunnel_t *t = gre_main.tunnels.elt_at_index(0);
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm(), sw);
  // The tail of the address comes from the pool index, not from the user's instance: this tunnel
  // is instance 5 yet ends in 00:00, and the second tunnel in operation_result_codes, at pool
  // index 1, ends in 00:01.
  const u8 mac[6] = {0xd0, 0x0b, 0xee, 0xd0, 0x00, 0x00};
  EXPECT_EQ(memcmp(hi->hw_address, mac, 6), 0);
  EXPECT_TRUE(vnet_hw_interface_is_ethernet(vnm(), hi->hw_if_index));
  EXPECT_STREQ(vnet_get_device_class(vnm(), hi->dev_class_index)->name, "GRE tunnel device");
  EXPECT_EQ(hi->dev_instance, 0u);
  EXPECT_EQ(hi->frame_overhead, 24u);
  // The minimum frame size is the overhead plus 64: 24 + 64 = 88 here, and 44 + 64 = 108 for an
  // IPv6 tunnel.
  EXPECT_EQ(hi->min_frame_size, 88u);
  for (int m = 0; m < VNET_N_MTU; m++)
    EXPECT_EQ(vnet_sw_interface_get_mtu(vnm(), sw, (vnet_mtu_t)m), 9000u);
  EXPECT_EQ(vnet_get_sw_interface(vnm(), sw)->l3_output_node_index,
            vlib_get_node_by_name(vlib_get_main(), "tunnel-output")->index);
  // Created down and in no L2 mode.
  EXPECT_FALSE(vnet_sw_interface_is_admin_up(vnm(), sw));
  EXPECT_FALSE(vnet_hw_interface_is_link_up(vnm(), hi->hw_if_index));
  // The L2 configuration vector may be shorter than the interface index. An interface beyond its
  // end has no entry and counts as L3, so the size has to be tested before indexing.
  EXPECT_EQ(l2_main.configs.size() > sw ? l2_main.configs[sw].mode : MODE_L3, MODE_L3);

  // Two numbers identify a tunnel: user_instance, which gives the name v2uzur5, and dev_instance,
  // the pool index 0 that the device class and the lookup tables use.
  EXPECT_EQ(t->user_instance, 5u);
  EXPECT_EQ(t->dev_instance, 0u);
  EXPECT_EQ(t->hw_if_index, hi->hw_if_index);
  EXPECT_EQ(t->sw_if_index, sw);
  EXPECT_EQ(t->outer_fib_index, 0u);
  EXPECT_EQ(t->l2_adj_index, ADJ_INDEX_INVALID);
  EXPECT_EQ(t->mode, TUNNEL_MODE_P2P);
  EXPECT_EQ(t->flags, TUNNEL_ENCAP_DECAP_FLAG_ENCAP_COPY_DF);
  EXPECT_EQ(t->session_id, 0);
  EXPECT_EQ(t->tunnel_dst.fp_len, 32);
  EXPECT_EQ(t->tunnel_dst.fp_proto, FIB_PROTOCOL_IP4);
  EXPECT_TRUE(ip46_address_is_zero(&t->tunnel_src));
  EXPECT_TRUE(ip46_address_is_zero(&t->tunnel_dst.fp_addr));

  // The reverse map is indexed by software interface, so it must reach past sw before it is read.
  // Slots below sw that belong to other interfaces must hold ~0u, because 0 is a valid tunnel
  // index and would pass for this tunnel.
  ASSERT_GT(gre_main.tunnel_index_by_sw_if_index.size(), sw);
  EXPECT_EQ(gre_main.tunnel_index_by_sw_if_index[sw], 0u);
  for (u32 i = 0; i < sw; i++) EXPECT_EQ(gre_main.tunnel_index_by_sw_if_index[i], ~0u);
  EXPECT_EQ(gre_main.instance_used.count(5), 1u);
  gre_tunnel_key4_t key;
  // Two zero arguments and the P2P mode match the zero source and destination checked above.
  // Tunnels made by the command therefore share one key, which is what limits it to a single
  // tunnel.
  gre_mk_key4(0, 0, TUNNEL_MODE_P2P, &key);
  ASSERT_EQ(gre_main.tunnel_by_key4.count(key), 1u);
  EXPECT_EQ(gre_main.tunnel_by_key4.at(key), 0u);

  // The device text of `show hardware-interfaces`.
  std::string hw = test_cli_ok("show hardware-interfaces v2uzur5");
  EXPECT_NE(hw.find("Ethernet address d0:0b:ee:d0:00:00"), std::string::npos) << hw;
  // The continuation lines sit two columns deeper here than in the direct call below, so the
  // indentation depends on where the formatter is invoked and both forms are pinned.
  EXPECT_NE(hw.find("V2UZUR tunnel: id 0\n    line 2\n    line 3\n"), std::string::npos) << hw;
  EXPECT_EQ(format(std::string(), "%U", format_v2uzur_device, 0u, 1),
            "V2UZUR tunnel: id 0\n  line 2\n  line 3\n");
}

TEST_F(v2uzur_interface, hardware_class_is_registered) {
  vnet_hw_interface_class_t *c =
      vnet_get_hw_interface_class(vnm(), v2uzur_hw_interface_class.index);
  // Compares addresses, not contents: the registry has to hand back the plug-in's own registration
  // object, found through the index that registration stored in it.
  ASSERT_EQ(c, &v2uzur_hw_interface_class);
  EXPECT_STREQ(c->name, "V2UZUR");
  EXPECT_EQ(c->flags, (u32)VNET_HW_INTERFACE_CLASS_FLAG_P2P);
  EXPECT_EQ(vnet_get_device_class_by_name("GRE tunnel device"), &v2uzur_device_class);
}

TEST_F(v2uzur_interface, second_create_fails_and_changes_nothing) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel client-timeout 200"), "v2uzur0\n");
  std::string before = test_cli_ok("show interface");
  // Instance 1 is free, yet the create fails because the tunnel key is already taken. The refused
  // command must neither claim instance 1 nor apply its timeout of 300.
  vlib_cli_result_t r = test_cli("create v2uzur tunnel instance 1 client-timeout 300");
  EXPECT_EQ(r.error, "GRE tunnel already exists...");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(test_cli_ok("show interface"), before);
  EXPECT_EQ(gre_main.tunnels.elts(), 1u);
  EXPECT_EQ(gre_main.instance_used.size(), 1u);
  EXPECT_EQ(db_client_timeout_get(), 200u);  // the first sizing stays
}

TEST_F(v2uzur_interface, delete_and_recreate) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 9"), "v2uzur9\n");
  u32 sw = sw_by_name("v2uzur9");
  // Learned state that must survive the tunnel.
  clib_bihash_kv_16_8_t kv_peer, kv_client;
  ip4_address_t peer_ip = {{192, 0, 2, 7}};
  v2uzur_gen_peer_key4(peer_ip, &kv_peer);
  const u8 mac[6] = {2, 0, 0, 0, 0, 1};
  v2uzur_gen_client_key(mac, 10, &kv_client);
  ASSERT_NE(db_create_peer4(&kv_peer, 0), nullptr);
  ASSERT_NE(db_create_client(&kv_client), nullptr);
  // Brought up on purpose, so that the check after the recreate can show that a new tunnel does
  // not inherit the admin state of the old one.
  test_cli_ok("set interface state v2uzur9 up");

  // Whatever its instance, del removes the tunnel and names the deleted index.
  EXPECT_EQ(test_cli_ok("create v2uzur tunnel del instance 4"),
            format(std::string(), "DELETED (%u)\n", sw));
  EXPECT_EQ(sw_by_name("v2uzur9"), ~0u);
  // Each of these tables could spoil a later create if an entry stayed behind: a stale key would
  // report an existing tunnel, a stale instance would block its number, and a stale reverse entry
  // would tie a reused interface index to a tunnel.
  EXPECT_TRUE(gre_main.tunnels.empty());
  EXPECT_TRUE(gre_main.instance_used.empty());
  EXPECT_TRUE(gre_main.tunnel_by_key4.empty());
  EXPECT_EQ(gre_main.tunnel_index_by_sw_if_index[sw], ~0u);
  EXPECT_EQ(vnet_hw_interface_sw_if_index, ~0u);

  vlib_cli_result_t r = test_cli("create v2uzur tunnel del");
  EXPECT_EQ(r.error, "GRE tunnel doesn't exist");
  EXPECT_EQ(r.output, "");

  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 3"), "v2uzur3\n");
  ASSERT_EQ(gre_main.tunnels.len(), 1u);  // pool index 0 again
  EXPECT_EQ(gre_main.tunnels.elt_at_index(0)->user_instance, 3u);
  // Looked up afresh because the interface was created anew; the address still ends in 00:00 since
  // the tunnel took pool index 0 again, although its instance is now 3 and not 9.
  u32 sw2 = sw_by_name("v2uzur3");
  const u8 mac0[6] = {0xd0, 0x0b, 0xee, 0xd0, 0x00, 0x00};
  EXPECT_EQ(memcmp(vnet_get_sup_hw_interface(vnm(), sw2)->hw_address, mac0, 6), 0);
  EXPECT_EQ(vnet_hw_interface_sw_if_index, sw2);
  EXPECT_FALSE(vnet_sw_interface_is_admin_up(vnm(), sw2));
  EXPECT_NE(db_lookup_peer4(&kv_peer), nullptr);
  EXPECT_NE(db_lookup_client(&kv_client), nullptr);
}

TEST_F(v2uzur_interface, delete_takes_the_interface_out_of_its_bridge) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  test_cli_ok("create packet-generator interface pg0");
  test_cli_ok("create bridge-domain 10");
  test_cli_ok("set interface l2 bridge v2uzur0 10");
  test_cli_ok("set interface l2 bridge pg0 10");
  // Members are read through the internal index, which is looked up from the bridge-domain number
  // 10 and need not equal it.
  u32 bd = bd_find_index(10);
  ASSERT_EQ(bd_get_members(bd).size(), 2u);
  test_cli_ok("create v2uzur tunnel del");
  std::vector<l2_bd_member_t> members = bd_get_members(bd);
  ASSERT_EQ(members.size(), 1u);
  // The remaining member must be pg0. A count of one alone would also be met if the wrong
  // interface had been removed.
  EXPECT_EQ(members[0].sw_if_index, sw_by_name("pg0"));
}

TEST_F(v2uzur_interface, admin_state_drives_the_link) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  u32 sw = sw_by_name("v2uzur0");
  // Admin state belongs to the software interface but link state to the hardware interface, so the
  // test needs both indices. The repeated "up" in the steps checks that setting the same state
  // twice keeps the link up.
  u32 hw = vnet_get_sup_hw_interface(vnm(), sw)->hw_if_index;
  const struct {
    const char *state;
    bool link;
  } steps[] = {{"up", true}, {"down", false}, {"up", true}, {"up", true}, {"down", false}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.state);
    test_cli_ok(std::string("set interface state v2uzur0 ") + s.state);
    EXPECT_EQ(vnet_hw_interface_is_link_up(vnm(), hw), s.link);
  }
  // The hook leaves interfaces that are not tunnels alone.
  test_cli_ok("create packet-generator interface pg0");
  u32 pg_hw = vnet_get_sup_hw_interface(vnm(), sw_by_name("pg0"))->hw_if_index;
  u32 pg_flags = vnet_hw_interface_get_flags(vnm(), pg_hw);
  // Calls the hook directly with flags 0, which is admin down. On a tunnel this would take the
  // link down; here it must report no error and leave the flags as they were.
  EXPECT_EQ(gre_interface_admin_up_down(vnm(), pg_hw, 0), nullptr);
  EXPECT_EQ(vnet_hw_interface_get_flags(vnm(), pg_hw), pg_flags);
}

TEST_F(v2uzur_interface, tunnel_description) {
  ip46_address_t src, dst;
  // Filled with a non-zero pattern so that the zero addresses expected later prove that the
  // function wrote them. In the same way is_l2 starts at 7, a value the function does not produce,
  // to show that a failed call leaves it untouched.
  memset(&src, 0xaa, sizeof(src));
  memset(&dst, 0xaa, sizeof(dst));
  u8 is_l2 = 7;
  EXPECT_EQ(v2uzur_tunnel_desc(0, &src, &dst, &is_l2), -1);  // before any tunnel
  EXPECT_EQ(is_l2, 7);

  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  u32 sw = sw_by_name("v2uzur0");
  EXPECT_EQ(v2uzur_tunnel_desc(sw, &src, &dst, &is_l2), 0);
  EXPECT_TRUE(ip46_address_is_zero(&src));
  EXPECT_TRUE(ip46_address_is_zero(&dst));
  EXPECT_EQ(is_l2, 1);

  // Covers an index below the tunnel's, the one just after it, one far beyond the interfaces
  // created here, and the invalid index ~0u.
  for (u32 other : {0u, sw + 1, 1000000u, ~0u}) {
    SCOPED_TRACE(other);
    is_l2 = 7;
    EXPECT_EQ(v2uzur_tunnel_desc(other, &src, &dst, &is_l2), -1);
    EXPECT_EQ(is_l2, 7);
  }
}

TEST_F(v2uzur_interface, name_of_an_unknown_device_instance) {
  // The argument is a pool index, not an instance: once instance 12 exists, index 0 prints
  // v2uzur12, while index 1 has no tunnel and gets the placeholder text.
  EXPECT_EQ(format(std::string(), "%U", format_v2uzur_tunnel_name, 0u), "<improperly-referenced>");
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 12"), "v2uzur12\n");
  EXPECT_EQ(format(std::string(), "%U", format_v2uzur_tunnel_name, 0u), "v2uzur12");
  EXPECT_EQ(format(std::string(), "%U", format_v2uzur_tunnel_name, 1u), "<improperly-referenced>");
  // Appended in place: every line of a large show names interfaces.
  for (u32 instance : {0u, 1u}) {
    std::string s(100000, '.');
    // The spare capacity lets the name fit without reallocation, so an unchanged data pointer
    // after the move shows that the formatter appended to the caller's buffer and did not build a
    // copy. Index 0 covers the real name and index 1 the placeholder.
    s.reserve(200000);
    const char *before = s.data();
    s = format(std::move(s), "%U", format_v2uzur_tunnel_name, instance);
    EXPECT_EQ(s.data(), before) << instance;
  }
}

TEST_F(v2uzur_interface, creation_notice_only_with_logging_on) {
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 2"), "v2uzur2\n");
  test_cli_ok("create v2uzur tunnel del");
  EXPECT_TRUE(v2uzur_log_entries().empty());

  test_cli_ok("v2uzur logging enable");
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 7"), "v2uzur7\n");
  u32 sw = sw_by_name("v2uzur7");
  u32 hw = vnet_get_sup_hw_interface(vnm(), sw)->hw_if_index;
  std::vector<vlib_log_entry_t> e = v2uzur_log_entries();
  // Exactly one entry: the earlier create and delete ran with logging off, and the command that
  // enables logging adds none of its own.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, VLIB_LOG_LEVEL_NOTICE);
  EXPECT_EQ(e[0].string,
            format(std::string(),
                   "Created v2uzur7 i/f hw_if_index %u sw_if_index %u outer_fib_index 0", hw, sw));
}

// The operation itself, beyond what the command can ask for.
TEST_F(v2uzur_interface, operation_result_codes) {
  vnet_gre_tunnel_add_del_args_t a = {};
  a.is_add = 1;
  a.instance = ~0u;
  a.session_id = 1024;
  EXPECT_EQ(vnet_gre_tunnel_add_del(&a, nullptr), VNET_API_ERROR_INVALID_SESSION_ID);
  // len() also counts slots that were used and freed, unlike elts(), so zero shows that the
  // session id was rejected before a pool slot was taken.
  EXPECT_EQ(gre_main.tunnels.len(), 0u);

  a.session_id = 0;
  a.instance = 3;
  u32 sw4 = ~0u;
  ASSERT_EQ(vnet_gre_tunnel_add_del(&a, &sw4), 0);
  EXPECT_EQ(sw4, sw_by_name("v2uzur3"));
  // The same arguments collide on both the key and instance 3. The result shows that the key is
  // checked before the instance.
  EXPECT_EQ(vnet_gre_tunnel_add_del(&a, nullptr), VNET_API_ERROR_IF_ALREADY_EXISTS);

  // Another key (IPv6 outer family) but an instance in use: no trace left.
  a.is_ipv6 = 1;
  EXPECT_EQ(vnet_gre_tunnel_add_del(&a, nullptr), VNET_API_ERROR_INSTANCE_IN_USE);
  EXPECT_EQ(gre_main.tunnels.elts(), 1u);
  // Slot 1 has to be free after the failed create, because the next create must receive it and be
  // named v2uzur1.
  EXPECT_TRUE(gre_main.tunnels.is_free_index(1));
  EXPECT_EQ(gre_main.instance_used.size(), 1u);
  EXPECT_TRUE(gre_main.tunnel_by_key6.empty());

  // An IPv6 tunnel gets the next pool index as its name and a larger overhead.
  a.instance = ~0u;
  u32 sw6 = ~0u;
  ASSERT_EQ(vnet_gre_tunnel_add_del(&a, &sw6), 0);
  EXPECT_EQ(sw6, sw_by_name("v2uzur1"));
  vnet_hw_interface_t *hi6 = vnet_get_sup_hw_interface(vnm(), sw6);
  // The overhead is 20 more than the 24 of an IPv4 tunnel, the difference between a 40-byte IPv6
  // header and a 20-byte IPv4 header.
  EXPECT_EQ(hi6->frame_overhead, 44u);
  EXPECT_EQ(hi6->min_frame_size, 108u);
  const u8 mac1[6] = {0xd0, 0x0b, 0xee, 0xd0, 0x00, 0x01};
  EXPECT_EQ(memcmp(hi6->hw_address, mac1, 6), 0);
  const gre_tunnel_t *t6 = gre_main.tunnels.elt_at_index(1);
  EXPECT_EQ(t6->tunnel_dst.fp_len, 128);
  EXPECT_EQ(t6->tunnel_dst.fp_proto, FIB_PROTOCOL_IP6);
  EXPECT_EQ(gre_main.tunnel_by_key6.size(), 1u);

  u32 deleted = ~0u;
  // The structure still has is_ipv6 set, so the delete goes by the IPv6 key. Repeating it finds no
  // entry even though the IPv4 tunnel is still there, which the key4 count confirms.
  a.is_add = 0;
  ASSERT_EQ(vnet_gre_tunnel_add_del(&a, &deleted), 0);
  EXPECT_EQ(deleted, sw6);
  EXPECT_TRUE(gre_main.tunnel_by_key6.empty());
  EXPECT_EQ(vnet_gre_tunnel_add_del(&a, nullptr), VNET_API_ERROR_NO_SUCH_ENTRY);
  EXPECT_EQ(gre_main.tunnel_by_key4.size(), 1u);
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), ~0u);  // the last creation was the IPv6 one
}

// After a delete nothing may be received on the interface that is gone; an
// interface that later takes over its index is an ordinary interface.
TEST_F(v2uzur_interface, receive_path_sees_no_tunnel_after_delete) {
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), ~0u);
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  u32 sw = sw_by_name("v2uzur0");
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), sw);

  test_cli_ok("create v2uzur tunnel del");
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), ~0u);

  test_cli_ok("create packet-generator interface pg0");
  // The rest of the test depends on this reuse: if pg0 got another index, a stale receive index
  // would go unnoticed. Hence an assertion that stops the test.
  ASSERT_EQ(sw_by_name("pg0"), sw);  // the freed index is reused
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), ~0u);
  // Binding must succeed and whitelist the reused index, which shows that pg0 is no longer taken
  // for the tunnel.
  EXPECT_EQ(test_cli("v2uzur bind interface pg0").error, "");
  ASSERT_EQ(db_whitelist_sw_if_index_entries().size(), 1u);
  EXPECT_EQ(db_whitelist_sw_if_index_entries()[0], sw);

  // pg0 now holds the old index, so the new tunnel gets a different one and the receive path must
  // follow it.
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), sw_by_name("v2uzur0"));
}

// The tunnel's output node is the encapsulation node and GRE for this host
// goes to the handoff node.
TEST_F(v2uzur_interface, wires_encap_and_handoff_nodes) {
  vlib_main_t *vm = vlib_get_main();
  u32 encap_index = vlib_get_node_by_name(vm, V2UZUR_ENCAP_NODE_NAME)->index;
  u32 handoff_index = vlib_get_node_by_name(vm, V2UZUR_HANDOFF_NODE_NAME)->index;

  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface(vnm(), sw_by_name("v2uzur0"));
  EXPECT_EQ(hi->output_node_index, encap_index);
  // The table is indexed by IP protocol number, and 47 is GRE. Zero means that no handler was
  // registered, the value the missing-node test expects after a refused create.
  u32 next = ip4_main.local_next_by_ip_protocol[47];
  ASSERT_NE(next, 0u);
  // The stored value is a next slot of ip4-local, not a node index, so it has to be translated
  // through that node's next_nodes before it can be compared with the handoff node.
  EXPECT_EQ(vlib_get_node_by_name(vm, "ip4-local")->next_nodes[next], handoff_index);

  // Deleting the tunnel keeps GRE delivered to the plug-in.
  test_cli_ok("create v2uzur tunnel del");
  EXPECT_EQ(ip4_main.local_next_by_ip_protocol[47], next);
}

// A host whose graph lacks the handoff node refuses the tunnel instead of
// creating one that never receives.
TEST(v2uzur_interface_missing_node, creation_fails_without_the_handoff_node) {
  // Has to run before the host starts, since the node graph is built from the registrations at
  // that point. This is why the case is a plain TEST: the fixture's SetUp would start the host
  // first. The registration is not put back, so the case relies on having a process to itself.
  vlib_node_registration_remove(&v2uzur4_input_handoff_node);
  test_host_start();
  ASSERT_EQ(vlib_get_node_by_name(vlib_get_main(), V2UZUR_HANDOFF_NODE_NAME), nullptr);
  std::string before = test_cli_ok("show interface");
  vlib_cli_result_t r = test_cli("create v2uzur tunnel instance 0");
  EXPECT_EQ(r.error, "v2uzur-encap or v2uzur4-input-handoff node missing");
  EXPECT_EQ(test_cli_ok("show interface"), before);
  // The refusal must come before any wiring: GRE stays without a handler, the receive path sees no
  // tunnel and the interface list is unchanged.
  EXPECT_EQ(ip4_main.local_next_by_ip_protocol[47], 0u);
  EXPECT_EQ(v2uzur_tunnel_rx_sw_if_index(), ~0u);
  test_host_finish();
}

}  // namespace
