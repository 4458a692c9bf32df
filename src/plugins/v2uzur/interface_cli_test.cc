// The configuration commands (bind, allow, set-mss, logging) with their
// errors and progress warnings, and the show commands over records created
// directly in the database.
#include <gtest/gtest.h>

#include <chrono>

#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

namespace {

using lines = std::vector<std::string>;

// Lets the fixtures check the interface indices that their expected texts and whitelists are
// written for.
u32 sw_by_name(const std::string &name) {
  return vnet_sw_interface_find_by_name(vnet_get_main(), name);
}

// A tunnel (v2uzur0 at sw_if_index 1) and two packet-generator interfaces
// (pg0 at 2, pg1 at 3).
class v2uzur_config : public ::testing::Test {
 protected:
  // The order of creation decides the indices: local0 has 0, so the tunnel gets 1, pg0 gets 2 and
  // pg1 gets 3. The expectations use these numbers directly, and the two assertions stop a test at
  // once if the numbering shifts.
  void SetUp() override {
    test_host_start();
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
    test_cli_ok("create packet-generator interface pg0");
    test_cli_ok("create packet-generator interface pg1");
    ASSERT_EQ(sw_by_name("v2uzur0"), 1u);
    ASSERT_EQ(sw_by_name("pg1"), 3u);
  }
  void TearDown() override { test_host_finish(); }
  // Collects the progress messages of the commands. take() hands them over and empties the
  // collection, so each table row sees only its own.
  test_warnings warnings;
};

// One row of the bind table. The whitelist is not emptied between rows, so entries holds
// everything stored up to and including that row.
struct command_case {
  const char *line;
  const char *error;  // "" for success
  lines warnings;
  std::vector<u32> entries;  // whitelist afterwards
};

TEST_F(v2uzur_config, bind) {
  const command_case cases[] = {
      {"v2uzur bind", "", {}, {}},
      {"v2uzur bind interface v2uzur0",
       "Cannot bind to v2uzur vnet interface v2uzur0 [1]",
       {"v2uzur_bind_command_fn: Binding to interface v2uzur0 [1]"},
       {}},
      {"v2uzur bind interface 1",
       "Cannot bind to v2uzur vnet interface v2uzur0 [1]",
       {"v2uzur_bind_command_fn: Binding to interface v2uzur0 [1]"},
       {}},
      {"v2uzur bind interface 99", "unknown interface idx `99'", {}, {}},
      {"v2uzur bind interface -1", "unknown interface idx `-1'", {}, {}},
      {"v2uzur bind interface eth9", "unknown interface `eth9'", {}, {}},
      // 2^32 and 2^32+2 would wrap to local0 and pg0.
      {"v2uzur bind interface 4294967296", "unknown interface `4294967296'", {}, {}},
      {"v2uzur bind interface 4294967298", "unknown interface `4294967298'", {}, {}},
      {"v2uzur bind interface", "unknown input `interface'", {}, {}},
      {"v2uzur bind pg0", "unknown input `pg0'", {}, {}},
      // An error later on the line drops what came before it.
      {"v2uzur bind interface pg0 bogus",
       "unknown input `bogus'",
       {"v2uzur_bind_command_fn: Binding to interface pg0 [2]"},
       {}},
      {"v2uzur bind interface pg0 interface 3",
       "",
       {"v2uzur_bind_command_fn: Binding to interface pg0 [2]",
        "v2uzur_bind_command_fn: Binding to interface pg1 [3]"},
       {3}},
      {"v2uzur bind interface 2",
       "",
       {"v2uzur_bind_command_fn: Binding to interface pg0 [2]"},
       {3, 2}},
      // Bound once only.
      {"v2uzur bind interface pg0",
       "",
       {"v2uzur_bind_command_fn: Binding to interface pg0 [2]",
        "v2uzur_bind_command_fn: Interface pg0 [2] is already bound"},
       {3, 2}},
      // Removal, by name or index, with del before or after.
      {"v2uzur bind interface pg1 del",
       "",
       {"v2uzur_bind_command_fn: Unbinding interface pg1 [3]"},
       {2}},
      {"v2uzur bind del interface 3",
       "interface pg1 [3] is not bound",
       {"v2uzur_bind_command_fn: Unbinding interface pg1 [3]"},
       {2}},
      {"v2uzur bind interface eth9 del", "unknown interface `eth9'", {}, {2}},
      {"v2uzur bind del", "", {}, {2}},
      {"v2uzur bind interface 2 del",
       "",
       {"v2uzur_bind_command_fn: Unbinding interface pg0 [2]"},
       {}},
  };
  for (const command_case &c : cases) {
    SCOPED_TRACE(c.line);
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(warnings.take(), c.warnings);
    EXPECT_EQ(db_whitelist_sw_if_index_entries(), c.entries);
  }
}

// A deleted interface leaves the whitelist, so the interface that takes over
// its index is not admitted by someone else's binding.
TEST_F(v2uzur_config, deleted_interface_leaves_the_whitelist) {
  test_cli_ok("v2uzur bind interface pg1");
  test_cli_ok("v2uzur bind interface pg0");
  test_cli_ok("v2uzur bind interface pg1");
  EXPECT_EQ(db_whitelist_sw_if_index_entries(), (std::vector<u32>{3, 2}));
  test_cli_ok("delete packet-generator interface pg1");
  EXPECT_EQ(db_whitelist_sw_if_index_entries(), (std::vector<u32>{2}));
  test_cli_ok("create packet-generator interface pg9");
  ASSERT_EQ(sw_by_name("pg9"), 3u);
  ip4_address_t peer = {{198, 51, 100, 7}};
  EXPECT_FALSE(db_whitelist_allowed(&peer, 3));
  EXPECT_TRUE(db_whitelist_allowed(&peer, 2));
  std::string info = test_cli_ok("show v2uzur info");
  EXPECT_EQ(info.find("pg9"), std::string::npos) << info;
  warnings.take();
}

// A deleted interface is refused by its old number and by its old name, each with the error of its
// own form, and neither attempt leaves an entry.
TEST_F(v2uzur_config, bind_refuses_a_deleted_interface) {
  test_cli_ok("delete packet-generator interface pg1");
  EXPECT_EQ(test_cli("v2uzur bind interface 3").error, "unknown interface idx `3'");
  EXPECT_EQ(test_cli("v2uzur bind interface pg1").error, "unknown interface `pg1'");
  EXPECT_TRUE(db_whitelist_sw_if_index_entries().empty());
}

std::vector<std::string> networks() {
  std::vector<std::string> r;
  for (const allowed_ipv4_peer_t *e : db_whitelist_ip4_entries())
    r.push_back(format(std::string(), "%U/%u", format_ip4_address, &e->network, e->prefix_length));
  return r;
}

TEST_F(v2uzur_config, allow) {
  const struct {
    const char *line;
    const char *error;
    lines warnings;
    lines entries;
  } cases[] = {
      {"v2uzur allow", "", {}, {}},
      // The check comes before the warning: nothing is announced that is refused.
      {"v2uzur allow ipv4 10.0.0.0/33", "Invalid IPv4 prefix length 33", {}, {}},
      {"v2uzur allow ipv4 10.0.0.0/-1", "Invalid IPv4 prefix length -1", {}, {}},
      {"v2uzur allow ipv4 10.0.0.0/8 ipv4 10.0.0.0/40", "Invalid IPv4 prefix length 40",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 10.0.0.0/8"}, {}},
      {"v2uzur allow ipv4 10.0.0.0", "unknown input `ipv4 10.0.0.0'", {}, {}},
      // 2^32 would wrap to /0 and admit every peer.
      {"v2uzur allow ipv4 1.2.3.4/4294967296", "unknown input `ipv4 1.2.3.4/4294967296'", {}, {}},
      {"v2uzur allow ipv4 1.2.3.4/4294967320", "unknown input `ipv4 1.2.3.4/4294967320'", {}, {}},
      {"v2uzur allow ipv6 2001:db8::/32", "unknown input `ipv6 2001:db8::/32'", {}, {}},
      {"v2uzur allow ipv4 10.0.0.0/8 more",
       "unknown input `more'",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 10.0.0.0/8"},
       {}},
      // Stored as typed; of two clauses the last counts.
      {"v2uzur allow ipv4 10.0.0.0/8 ipv4 10.1.2.3/16",
       "",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 10.0.0.0/8",
        "v2uzur_allow_command_fn: Allowing IPv4 network 10.1.2.3/16"},
       {"10.1.2.3/16"}},
      {"v2uzur allow ipv4 0.0.0.0/0",
       "",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 0.0.0.0/0"},
       {"10.1.2.3/16", "0.0.0.0/0"}},
      {"v2uzur allow ipv4 192.0.2.1/32",
       "",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 192.0.2.1/32"},
       {"10.1.2.3/16", "0.0.0.0/0", "192.0.2.1/32"}},
      // Stored once: the same network, whatever its host bits, is not kept again.
      {"v2uzur allow ipv4 10.1.0.0/16",
       "",
       {"v2uzur_allow_command_fn: Allowing IPv4 network 10.1.0.0/16",
        "v2uzur_allow_command_fn: IPv4 network 10.1.0.0/16 is already whitelisted"},
       {"10.1.2.3/16", "0.0.0.0/0", "192.0.2.1/32"}},
      // Removal.
      {"v2uzur allow ipv4 10.1.9.9/16 del",
       "",
       {"v2uzur_allow_command_fn: Removing IPv4 network 10.1.9.9/16"},
       {"0.0.0.0/0", "192.0.2.1/32"}},
      {"v2uzur allow del ipv4 10.1.0.0/16",
       "IPv4 network 10.1.0.0/16 is not whitelisted",
       {"v2uzur_allow_command_fn: Removing IPv4 network 10.1.0.0/16"},
       {"0.0.0.0/0", "192.0.2.1/32"}},
      {"v2uzur allow ipv4 192.0.2.1/24 del",
       "IPv4 network 192.0.2.1/24 is not whitelisted",
       {"v2uzur_allow_command_fn: Removing IPv4 network 192.0.2.1/24"},
       {"0.0.0.0/0", "192.0.2.1/32"}},
      {"v2uzur allow ipv4 10.0.0.0/33 del", "Invalid IPv4 prefix length 33", {}, {"0.0.0.0/0", "192.0.2.1/32"}},
      {"v2uzur allow ipv4 0.0.0.0/0 del",
       "",
       {"v2uzur_allow_command_fn: Removing IPv4 network 0.0.0.0/0"},
       {"192.0.2.1/32"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(warnings.take(), c.warnings);
    EXPECT_EQ(networks(), c.entries);
  }
  ip4_address_t anyone = {{203, 0, 113, 9}};
  EXPECT_FALSE(db_whitelist_allowed(&anyone, 0));
  // Prefix length 0 admits every peer.
  test_cli_ok("v2uzur allow ipv4 0.0.0.0/0");
  EXPECT_TRUE(db_whitelist_allowed(&anyone, 0));
  warnings.take();
}

TEST_F(v2uzur_config, whitelist_cap_is_a_clear_error) {
  for (u32 i = 0; i < V2UZUR_WHITELIST_MAX_ENTRIES; i++) {
    ip4_address_t a;
    a.as_u32 = clib_host_to_net_u32(0x0a000000 + i);
    ASSERT_EQ(db_whitelist_add_ip4(&a, 32), DB_WHITELIST_ADDED);
  }
  EXPECT_EQ(test_cli("v2uzur allow ipv4 192.0.2.0/24").error, "whitelist is full (131072 entries)");
  EXPECT_EQ(test_cli("v2uzur allow ipv4 10.0.0.5/32").error, "");  // already there
  EXPECT_EQ(db_whitelist_ip4_entries().size(), (size_t)V2UZUR_WHITELIST_MAX_ENTRIES);
  warnings.take();
}

TEST_F(v2uzur_config, set_mss) {
  const struct {
    const char *args;
    const char *error;
    lines warnings;
    u16 to_peer, from_peer;  // both start at 1000
  } cases[] = {
      {"", "", {}, 1000, 1000},
      {" 1460 to-peer", "", {"Setting MSS to peer 1460"}, 1460, 1000},
      {" 1400 from-peer", "", {"Setting MSS from peer 1400"}, 1000, 1400},
      {" 536 both", "", {"Setting MSS both 536"}, 536, 536},
      {" 1460 both", "", {"Setting MSS both 1460"}, 1460, 1460},
      {" 535 from-peer", "MSS value 535 is too low, minimum is 536", {}, 1000, 1000},
      {" -5 from-peer", "MSS value -5 is too low, minimum is 536", {}, 1000, 1000},
      {" 1461 both", "MSS value 1461 is too high, maximum is 1460", {}, 1000, 1000},
      {" 0 to-peer", "MSS value not set", {}, 1000, 1000},
      {" 0 both", "MSS value not set", {}, 1000, 1000},
      {" 1400", "unknown input `1400'", {}, 1000, 1000},
      // 2^32+1400 would wrap to 1400.
      {" 4294968696 both", "unknown input `4294968696 both'", {}, 1000, 1000},
      {" 1400 to-peer 4294968696 from-peer", "unknown input `4294968696 from-peer'", {}, 1000,
       1000},
      {" to-peer", "unknown input `to-peer'", {}, 1000, 1000},
      {" 1400 sideways", "unknown input `1400 sideways'", {}, 1000, 1000},
      // Switching a clamp off.
      {" off to-peer", "", {"Switching MSS clamp off to peer"}, 0, 1000},
      {" off from-peer", "", {"Switching MSS clamp off from peer"}, 1000, 0},
      {" off both", "", {"Switching MSS clamp off both"}, 0, 0},
      {" off", "", {"Switching MSS clamp off both"}, 0, 0},
      {" off sideways", "unknown input `sideways'", {}, 1000, 1000},
      // Several clauses all apply, in line order.
      {" 1400 to-peer 1300 from-peer",
       "",
       {"Setting MSS to peer 1400", "Setting MSS from peer 1300"},
       1400,
       1300},
      {" 1300 to-peer 1400 both 1200 from-peer",
       "",
       {"Setting MSS to peer 1300", "Setting MSS both 1400", "Setting MSS from peer 1200"},
       1400,
       1200},
      {" 1300 from-peer 1350 from-peer",
       "",
       {"Setting MSS from peer 1300", "Setting MSS from peer 1350"},
       1000,
       1350},
      {" 1400 both off from-peer",
       "",
       {"Setting MSS both 1400", "Switching MSS clamp off from peer"},
       1400,
       0},
      // Every clause is checked before anything is applied: no value outside
      // 536..1460 ever reaches a clamp, and a bad clause leaves both as they were.
      {" -1 both 1400 to-peer", "MSS value -1 is too low, minimum is 536", {}, 1000, 1000},
      {" 65536 both 1400 to-peer", "MSS value 65536 is too high, maximum is 1460", {}, 1000, 1000},
      {" 1400 from-peer 2000 to-peer", "MSS value 2000 is too high, maximum is 1460", {}, 1000,
       1000},
      {" 0 both 1400 to-peer", "MSS value not set", {}, 1000, 1000},
      {" off 1461 both", "MSS value 1461 is too high, maximum is 1460", {}, 1000, 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    db_set_mss_to_peer(1000);
    db_set_mss_from_peer(1000);
    vlib_cli_result_t r = test_cli(std::string("v2uzur set-mss") + c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
    lines want;
    for (const std::string &w : c.warnings) want.push_back("v2uzur_setmss_command_fn: " + w);
    EXPECT_EQ(warnings.take(), want);
    EXPECT_EQ(db_get_mss_to_peer(), c.to_peer);
    EXPECT_EQ(db_get_mss_from_peer(), c.from_peer);
  }
}

// Complements set_mss, where both clamps start at 0 and a kept value looks the same as a cleared
// one. Here both start at 1400, and a refused line has to leave them there.
TEST_F(v2uzur_config, set_mss_error_keeps_earlier_clamps) {
  test_cli_ok("v2uzur set-mss 1400 both");
  EXPECT_EQ(test_cli("v2uzur set-mss 100 to-peer").error,
            "MSS value 100 is too low, minimum is 536");
  EXPECT_EQ(db_get_mss_to_peer(), 1400);
  EXPECT_EQ(db_get_mss_from_peer(), 1400);
}

TEST_F(v2uzur_config, logging) {
  const struct {
    const char *args;
    const char *error;
    // The logging state set before the command and the one expected after it. The empty line is
    // tried from both states to show that it keeps either. The lines ending in bogus start from
    // the opposite of what their first word asks for, so a word applied too early would be seen.
    bool before, after;
  } cases[] = {
      {"", "", false, false},
      {"", "", true, true},
      {" enable", "", false, true},
      {" disable", "", true, false},
      {" enable disable", "", false, false},
      {" disable enable", "", false, true},
      {" enable bogus", "unknown input `bogus'", false, false},
      {" disable bogus", "unknown input `bogus'", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    // Sets the state directly, so that a row does not depend on the one before it.
    db_set_logging(c.before);
    vlib_cli_result_t r = test_cli(std::string("v2uzur logging") + c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(get_db_logging(), c.after);
  }
  // Checked once for all rows: unlike bind, allow and set-mss, the logging command reports no
  // progress.
  EXPECT_TRUE(warnings.take().empty());
}

TEST_F(v2uzur_config, flood_limit) {
  const struct {
    const char *args;
    const char *error;
    u32 after;  // from 300 before each
  } cases[] = {
      {" 400", "", 400},
      {" 1", "", 1},
      {" 131073", "", 131073},
      {" 255", "", 255},
      {"", "flood limit required", 300},
      {" 0", "flood limit must be between 1 and 131073", 300},
      {" 131074", "flood limit must be between 1 and 131073", 300},
      {" 4294967297", "unknown input `4294967297'", 300},
      {" -5", "unknown input `-5'", 300},
      {" 400 500", "unknown input `500'", 300},
      {" many", "unknown input `many'", 300},
  };
  EXPECT_EQ(db_get_flood_limit(), (u32)V2UZUR_FLOOD_LIMIT_DEFAULT);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    db_set_flood_limit(300);
    vlib_cli_result_t r = test_cli(std::string("v2uzur set flood-limit") + c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(db_get_flood_limit(), c.after);
  }
  db_set_flood_limit(V2UZUR_FLOOD_LIMIT_DEFAULT);
}

// What `help` shows for each command, word for word; the show commands have none.
TEST(v2uzur_commands, short_help) {
  test_host_start();
  const std::vector<std::pair<std::string, std::string>> want_create = {
      {"create v2uzur tunnel",
       "create v2uzur tunnel src <addr> dst <addr> [instance <n>] [client-timeout <secs>] "
       "[max-peers <cnt>] [max-clients <cnt>] del]"}};
  EXPECT_EQ(vlib_cli_list_commands("create v2uzur"), want_create);
  const std::vector<std::pair<std::string, std::string>> want_config = {
      {"v2uzur allow", "v2uzur allow ipv4 <network>/<length> [del]"},
      {"v2uzur bind", "v2uzur bind interface <name | idx> [del]"},
      {"v2uzur logging", "v2uzur logging [enable | disable]"},
      {"v2uzur set flood-limit", "v2uzur set flood-limit <copies>"},
      {"v2uzur set-mss",
       "v2uzur set-mss <value> <to-peer | from-peer | both> [<value> <to-peer | from-peer>] | "
       "off [to-peer | from-peer | both]"}};
  EXPECT_EQ(vlib_cli_list_commands("v2uzur"), want_config);
  const std::vector<std::pair<std::string, std::string>> want_show = {
      {"show v2uzur clients",
       "show v2uzur clients [peer <address>] [mac <mac>] [vlan <id>] [max <rows>]"},
      {"show v2uzur handoff", ""},
      {"show v2uzur info", ""},
      {"show v2uzur peers", ""}};
  EXPECT_EQ(vlib_cli_list_commands("show v2uzur"), want_show);
  test_host_finish();
}

TEST(v2uzur_config_order, whitelist_before_first_create_is_lost) {
  test_host_start();
  {
    test_warnings w;
    // No tunnel yet: local0 is an interface like any other.
    EXPECT_EQ(test_cli("v2uzur bind interface local0").error, "");
    EXPECT_EQ(test_cli("v2uzur bind interface 0").error, "");
    EXPECT_EQ(w.take(), (lines{"v2uzur_bind_command_fn: Binding to interface local0 [0]",
                               "v2uzur_bind_command_fn: Binding to interface local0 [0]",
                               "v2uzur_bind_command_fn: Interface local0 [0] is already bound"}));
    test_cli_ok("create packet-generator interface pg0");
    test_cli_ok("v2uzur bind interface pg0");
    test_cli_ok("v2uzur allow ipv4 10.0.0.0/8");
    EXPECT_EQ(db_whitelist_sw_if_index_entries().size(), 2u);
    EXPECT_EQ(db_whitelist_ip4_entries().size(), 1u);
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
    EXPECT_TRUE(db_whitelist_sw_if_index_entries().empty());
    EXPECT_TRUE(db_whitelist_ip4_entries().empty());
    // After the creation entries stay.
    test_cli_ok("v2uzur allow ipv4 10.0.0.0/8");
    test_cli_ok("create v2uzur tunnel del");
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
    EXPECT_EQ(db_whitelist_ip4_entries().size(), 1u);
  }
  test_host_finish();
}

// ---------------------------------------------------------------------------
// Show commands

const char *no_tunnel = "No V2UZUR tunnels configured...\n";

// The same answer is expected before the first creation and after the deletion. In the second case
// the database already exists, so this also shows that the commands go by the number of tunnels
// and not by the database.
TEST(v2uzur_show, without_a_tunnel) {
  test_host_start();
  for (const char *cmd : {"show v2uzur clients", "show v2uzur peers", "show v2uzur info"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(test_cli_ok(cmd), no_tunnel);
  }
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
  // With a tunnel but no records, the two commands give their own messages for an empty table.
  EXPECT_EQ(test_cli_ok("show v2uzur clients"), "No V2uZUR clients connected.\n");
  EXPECT_EQ(test_cli_ok("show v2uzur peers"), "No V2UZUR peers connected.\n");
  test_cli_ok("create v2uzur tunnel del");
  for (const char *cmd : {"show v2uzur clients", "show v2uzur peers", "show v2uzur info"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(test_cli_ok(cmd), no_tunnel);
  }
  test_host_finish();
}

TEST(v2uzur_show, info_before_and_after_settings) {
  test_host_start();
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 4 client-timeout 300 max-peers 256"),
            "v2uzur4\n");
  EXPECT_EQ(test_cli_ok("show v2uzur info"),
            "  Logging: Disabled\n"
            "  Instance: v2uzur4\n"
            "  Client Timeout: 300 secs\n"
            "  Peers (Current/Peak/Max): 0/0/256\n"
            "  Clients (Current/Peak/Max): 0/0/8192\n"
            "  Refused (Peer Limit/Client Limit/Peer Table Full): 0/0/0\n"
            "  Learning Events Dropped (Queue Full): 0\n"
            "  Client Moves Damped: 0\n"
            "  MSS clamp to Peer: Not Set\n"
            "  MSS clamp from Peer: Not Set\n"
            "  Whitelisted IPv4 Networks:\n"
            "    No IPv4 networks whitelisted.\n"
            "  Whitelisted Interfaces:\n"
            "    No interfaces whitelisted.\n");

  test_cli_ok("create packet-generator interface pg0");
  test_cli_ok("v2uzur logging enable");
  test_cli_ok("v2uzur set-mss 1360 from-peer");
  test_cli_ok("v2uzur allow ipv4 10.1.2.3/8");
  test_cli_ok("v2uzur allow ipv4 192.0.2.0/24");
  test_cli_ok("v2uzur bind interface pg0");
  // Two peers, one of them left after the other is deleted: current and peak differ.
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(ip4_address_t{{10, 0, 0, 1}}, &kv);
  ASSERT_NE(db_create_peer4(&kv, 0), nullptr);
  v2uzur_gen_peer_key4(ip4_address_t{{10, 0, 0, 2}}, &kv);
  peer_info_ip4 *p2 = db_create_peer4(&kv, 0);
  ASSERT_NE(p2, nullptr);
  db_delete_peer4(p2);

  // Extra words after the command are ignored.
  EXPECT_EQ(test_cli_ok("show v2uzur info 3 whatever"),
            "  Logging: Enabled\n"
            "  Instance: v2uzur4\n"
            "  Client Timeout: 300 secs\n"
            "  Peers (Current/Peak/Max): 1/2/256\n"
            "  Clients (Current/Peak/Max): 0/0/8192\n"
            "  Refused (Peer Limit/Client Limit/Peer Table Full): 0/0/0\n"
            "  Learning Events Dropped (Queue Full): 0\n"
            "  Client Moves Damped: 0\n"
            "  MSS clamp to Peer: Not Set\n"
            "  MSS clamp from Peer: 1360\n"
            "  Whitelisted IPv4 Networks:\n"
            "    10.1.2.3/8\n"
            "    192.0.2.0/24\n"
            "  Whitelisted Interfaces:\n"
            "    pg0 (sw_if_index: 2)\n");
  test_host_finish();
}

// Two host threads, so that every client has two counter records.
class v2uzur_show_records : public ::testing::Test {
 protected:
  void SetUp() override {
    // One worker besides the main thread makes two threads, so stats[0] and stats[1] both exist in
    // each client.
    test_host_start({.workers = 1});
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
    test_cli_ok("create packet-generator interface pg0");
    // The tests pass 2 as the peers' interface and expect "pg0 [2]" in the output.
    ASSERT_EQ(sw_by_name("pg0"), 2u);
  }
  void TearDown() override { test_host_finish(); }

  // Creates a peer as if one had been seen on the given interface. The key holds only the remote
  // address, so both addresses are written into the record here for the show commands to print.
  // Returns null when the database refuses the peer; the tests check for that before using it.
  peer_info_ip4 *peer(ip4_address_t remote, ip4_address_t local, u32 sw_if_index) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(remote, &kv);
    peer_info_ip4 *p = db_create_peer4(&kv, sw_if_index);
    if (p) {
      p->peer_ip = remote;
      p->local_ip = local;
    }
    return p;
  }

  // Creates a client keyed by MAC address and VLAN, fills in the fields that the reports print and
  // attaches it to the peer. Null is returned when the creation fails, and then nothing is
  // attached.
  client_info *client(const u8 *mac, u16 vlan, peer_info_ip4 *p) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, vlan, &kv);
    client_info *c = db_create_client(&kv);
    if (c) {
      memcpy(c->client_mac, mac, 6);
      c->vlan_tag = vlan;
      db_move_client_to_peer(c, p);
    }
    return c;
  }

  test_warnings warnings;  // keeps the table output free of host warnings
};

// The client and peer lists are formatted with the workers running: the
// barrier is held for the copy only, a small part of the command's time.
TEST_F(v2uzur_show_records, large_lists_are_formatted_outside_the_barrier) {
  peer_info_ip4 *p = peer(ip4_address_t{{192, 0, 2, 10}}, ip4_address_t{{198, 51, 100, 1}}, 2);
  ASSERT_TRUE(p);
  for (u32 i = 0; i < 8000; i++) {
    const u8 mac[6] = {2, 0, 0, (u8)(i >> 16), (u8)(i >> 8), (u8)i};
    ASSERT_TRUE(client(mac, 0, p));
  }
  for (const char *cmd : {"show v2uzur clients", "show v2uzur peers"}) {
    SCOPED_TRACE(cmd);
    u64 syncs = vlib_worker_thread_barrier_n_syncs();
    f64 held = vlib_worker_thread_barrier_held_seconds();
    auto start = std::chrono::steady_clock::now();
    std::string out = test_cli_ok(cmd);
    f64 took = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    held = vlib_worker_thread_barrier_held_seconds() - held;
    EXPECT_GT(out.size(), 8000u * 40);
    EXPECT_EQ(vlib_worker_thread_barrier_n_syncs() - syncs, 1u);  // the snapshot
    EXPECT_LT(held, took / 2) << "held " << held << " s of " << took << " s";
  }
}

TEST_F(v2uzur_show_records, clients_and_peers) {
  vlib_main_t *vm = vlib_get_main();
  vlib_time_advance(100);
  f64 now = vlib_time_now(vm);

  const ip4_address_t local = {{198, 51, 100, 1}};
  peer_info_ip4 *p1 = peer(ip4_address_t{{192, 0, 2, 10}}, local, 2);
  peer_info_ip4 *p2 = peer(ip4_address_t{{192, 0, 2, 20}}, local, 2);
  ASSERT_TRUE(p1 && p2);
  const u8 mac_a[6] = {0x02, 0x00, 0x00, 0xaa, 0x0b, 0xcd};
  const u8 mac_b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  client_info *a = client(mac_a, 0, p1);
  client_info *b = client(mac_b, 100, p1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(vlib_get_n_threads(), 2u);
  // Counted on both threads; the later last_seen wins.
  a->stats[0] = {5, 1, 9, 500, 100, now - 10.0};
  a->stats[1] = {7, 2, 0, 700, 200, now - 2.5};
  b->stats[1] = {1, 0, 0, 64, 0, now - 0.75};
  // rx packets, rx bytes, tx packets, tx bytes, drops, last seen
  p1->stats[0] = {10, 1000, 4, 496, 1, now - 8.0};
  p1->stats[1] = {3, 300, 2, 248, 2, now - 1.25};

  const std::string clients =
      "V2uZUR Client Count: 2\n"
      "[0] MAC: 02:00:00:aa:0b:cd, VLAN 0\n"
      "   Last Seen: 2.50 seconds ago, RX: 12 packets, 1200 bytes, TX: 3 packets, 300 bytes\n"
      "   Peer IPv4: 192.0.2.10, Local IPv4: 198.51.100.1\n"
      "[1] MAC: 02:00:00:00:00:02, VLAN 100\n"
      "   Last Seen: 0.75 seconds ago, RX: 1 packets, 64 bytes, TX: 0 packets, 0 bytes\n"
      "   Peer IPv4: 192.0.2.10, Local IPv4: 198.51.100.1\n";
  EXPECT_EQ(test_cli_ok("show v2uzur clients"), clients);
  EXPECT_EQ(test_cli_ok("show v2uzur clients 5 foo"), clients);

  // The reason is worked out now: an interface entry first, then a network
  // entry added later takes precedence.
  test_cli_ok("v2uzur bind interface pg0");
  EXPECT_EQ(test_cli_ok("show v2uzur peers"),
            "V2uZUR Peer Count: 2\n"
            "[0] Peer IPv4: 192.0.2.10, Local IPv4: 198.51.100.1\n"
            "  Whitelist Reason: Matched Interface pg0 [2]\n"
            "  Last Seen: 1.25 seconds ago\n"
            "  RX: 13 packets, 1300 bytes, TX: 6 packets, 744 bytes, 3 drops\n"
            "  Client Count: 2\n"
            "  Client [0] MAC: 02:00:00:aa:0b:cd, VLAN 0\n"
            "  Client [1] MAC: 02:00:00:00:00:02, VLAN 100\n"
            "[1] Peer IPv4: 192.0.2.20, Local IPv4: 198.51.100.1\n"
            "  Whitelist Reason: Matched Interface pg0 [2]\n"
            "  Last Seen: never\n"
            "  RX: 0 packets, 0 bytes, TX: 0 packets, 0 bytes, 0 drops\n"
            "  Client Count: 0\n");
  test_cli_ok("v2uzur allow ipv4 192.0.2.0/28");
  std::string peers = test_cli_ok("show v2uzur peers 1 2 x");
  EXPECT_NE(peers.find("[0] Peer IPv4: 192.0.2.10, Local IPv4: 198.51.100.1\n"
                       "  Whitelist Reason: Matched network 192.0.2.0/28\n"),
            std::string::npos)
      << peers;
  EXPECT_NE(peers.find("[1] Peer IPv4: 192.0.2.20, Local IPv4: 198.51.100.1\n"
                       "  Whitelist Reason: Matched Interface pg0 [2]\n"),
            std::string::npos)
      << peers;
}

// Listings that grow with the tables: filtered by peer, MAC and VLAN, and
// bounded; the count is of all matching clients, the rows at most max.
TEST_F(v2uzur_show_records, client_listing_filters_and_bound) {
  const ip4_address_t local = {{198, 51, 100, 1}};
  peer_info_ip4 *p1 = peer(ip4_address_t{{192, 0, 2, 10}}, local, 2);
  peer_info_ip4 *p2 = peer(ip4_address_t{{192, 0, 2, 20}}, local, 2);
  // MAC n on VLANs 0 and 7, behind p1 for even n, p2 for odd n.
  for (u8 n = 1; n <= 6; n++)
    for (u16 vlan : {0, 7}) {
      const u8 mac[6] = {0x02, 0, 0, 0, 0, n};
      ASSERT_TRUE(client(mac, vlan, n % 2 ? p2 : p1));
    }
  auto macs = [](const std::string &out) {
    std::string r;
    for (size_t at = out.find("MAC: "); at != std::string::npos; at = out.find("MAC: ", at + 1))
      r += out.substr(at + 20, 2) + "/" + out.substr(out.find("VLAN ", at) + 5, 1) + " ";
    return r;
  };
  auto count = [](const std::string &out) { return out.substr(0, out.find('\n')); };
  const struct {
    const char *args;
    const char *count;  // first line
    const char *rows;
  } cases[] = {
      {"", "V2uZUR Client Count: 12", "01/0 01/7 02/0 02/7 03/0 03/7 04/0 04/7 05/0 05/7 06/0 06/7 "},
      {" peer 192.0.2.10", "V2uZUR Client Count: 6", "02/0 02/7 04/0 04/7 06/0 06/7 "},
      {" vlan 7", "V2uZUR Client Count: 6", "01/7 02/7 03/7 04/7 05/7 06/7 "},
      {" mac 02:00:00:00:00:03", "V2uZUR Client Count: 2", "03/0 03/7 "},
      {" mac 02:00:00:00:00:03 vlan 7", "V2uZUR Client Count: 1", "03/7 "},
      {" peer 192.0.2.20 vlan 0 max 2", "V2uZUR Client Count: 3", "01/0 03/0 "},
      {" max 3", "V2uZUR Client Count: 12", "01/0 01/7 02/0 "},
      {" max 0", "V2uZUR Client Count: 12", ""},
      {" peer 192.0.2.10 mac 02:00:00:00:00:03", "No V2uZUR clients match.", ""},
      {" peer 192.0.2.99", "No V2uZUR clients match.", ""},
      {" vlan 3", "No V2uZUR clients match.", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string out = test_cli_ok(std::string("show v2uzur clients") + c.args);
    EXPECT_EQ(count(out), c.count);
    EXPECT_EQ(macs(out), c.rows);
  }
  EXPECT_NE(test_cli_ok("show v2uzur clients max 3").find("\n(9 more not shown)\n"),
            std::string::npos);
  EXPECT_EQ(test_cli("show v2uzur clients vlan 4096").error, "invalid VLAN id 4096");
  EXPECT_EQ(test_cli("show v2uzur clients max -1").error, "invalid row count -1");
}

TEST_F(v2uzur_show_records, peer_refused_by_current_whitelist) {
  ASSERT_NE(peer(ip4_address_t{{203, 0, 113, 5}}, ip4_address_t{{198, 51, 100, 1}}, 2), nullptr);
  EXPECT_EQ(test_cli_ok("show v2uzur peers"),
            "V2uZUR Peer Count: 1\n"
            "[0] Peer IPv4: 203.0.113.5, Local IPv4: 198.51.100.1\n"
            "  Whitelist Reason: Peer 203.0.113.5 is not allowed\n"
            "  Last Seen: never\n"
            "  RX: 0 packets, 0 bytes, TX: 0 packets, 0 bytes, 0 drops\n"
            "  Client Count: 0\n");
  EXPECT_EQ(test_cli_ok("show v2uzur clients"), "No V2uZUR clients connected.\n");
}

// Snapshots are copies: what the tables hold later does not change them.
TEST_F(v2uzur_show_records, snapshots) {
  // The pointers start with a value that is not null, so the checks show that an empty export
  // really sets them to null.
  client_info_report_t *none = (client_info_report_t *)1;
  EXPECT_EQ(db_export_clients(&none), 0u);
  EXPECT_EQ(none, nullptr);
  peer_info_report_t *no_peers = (peer_info_report_t *)1;
  EXPECT_EQ(db_export_peers(&no_peers), 0u);
  EXPECT_EQ(no_peers, nullptr);
  // Releasing an empty export has to be harmless, because a caller may do so without looking at
  // the count.
  db_export_clients_free(&none);
  db_export_peers_free(&no_peers, 0);

  peer_info_ip4 *p1 = peer(ip4_address_t{{10, 0, 0, 1}}, ip4_address_t{{10, 9, 9, 9}}, 2);
  peer_info_ip4 *p2 = peer(ip4_address_t{{10, 0, 0, 2}}, ip4_address_t{{10, 9, 9, 9}}, 0);
  const u8 m1[6] = {2, 0, 0, 0, 0, 1}, m2[6] = {2, 0, 0, 0, 0, 2}, m3[6] = {2, 0, 0, 0, 0, 3};
  // All three clients go to the second peer. The first stays without any, to cover the export of a
  // peer that has no clients.
  client_info *c1 = client(m1, 1, p2);
  client_info *c2 = client(m2, 2, p2);
  client_info *c3 = client(m3, 3, p2);
  ASSERT_TRUE(p1 && p2 && c1 && c2 && c3);
  // Spread over both threads, so that the exported count has to be the sum, 5 + 7 = 12.
  c1->stats[1].rx_packets = 5;
  c1->stats[0].rx_packets = 7;
  // A hole in the pool: clients are exported in pool order without it.
  db_delete_client(c2);

  client_info_report_t *clients = nullptr;
  ASSERT_EQ(db_export_clients(&clients), 2u);
  EXPECT_EQ(clients[0].vlan_tag, 1);
  EXPECT_EQ(clients[0].rx_packets, 12u);
  // No last_seen was set on either thread, so the exported time stays 0.
  EXPECT_EQ(clients[0].last_seen, 0.0);
  EXPECT_EQ(clients[0].peer_remote_ip.as_u32, p2->peer_ip.as_u32);
  EXPECT_EQ(clients[0].peer_local_ip.as_u32, p2->local_ip.as_u32);
  // The entry after the gap is the third client, recognised by its VLAN 3 and by its MAC address.
  EXPECT_EQ(clients[1].vlan_tag, 3);
  EXPECT_EQ(memcmp(clients[1].client_mac, m3, 6), 0);
  // Changes the live counter after the export. The report still has to say 12, because it is a
  // copy.
  c1->stats[0].rx_packets = 1000;
  EXPECT_EQ(clients[0].rx_packets, 12u);
  db_export_clients_free(&clients);
  // The release also sets the caller's pointer to null.
  EXPECT_EQ(clients, nullptr);

  peer_info_report_t *peers = nullptr;
  u32 n = db_export_peers(&peers);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(peers[0].peer_clients_report_vector, nullptr);  // a peer without clients
  EXPECT_EQ(peers[0].peer_sw_if_index, 2u);
  ASSERT_NE(peers[1].peer_clients_report_vector, nullptr);
  ASSERT_EQ(peers[1].peer_clients_report_vector->size(), 2u);
  // In the order of the peer's client vector.
  for (size_t i = 0; i < 2; i++) {
    // The expected order is read from the peer's own vector and not assumed to be the order of
    // creation, since removing the second client may have moved the others.
    const client_info *c = (*p2->clients_vector)[i];
    const peer_client_info_report_t *r = (*peers[1].peer_clients_report_vector)[i];
    EXPECT_EQ(memcmp(r->client_mac, c->client_mac, 6), 0);
    EXPECT_EQ(r->vlan_tag, c->vlan_tag);
  }
  db_export_peers_free(&peers, n);
  EXPECT_EQ(peers, nullptr);
}

// Covers the states in which the report has nothing to describe: no tunnel at all, and a tunnel
// without a database. Only when both are there does the normal report appear.
TEST(v2uzur_stats, no_instance_without_tunnel_or_database) {
  test_host_start();
  // The leading x shows that the text is added to the string handed in and does not replace it.
  EXPECT_EQ(db_stats_format("x"), "xNo v2uzur instance is configured\n");
  // A tunnel created by the operation alone has no database.
  vnet_gre_tunnel_add_del_args_t a = {};
  // Calling the operation directly leaves out db_init, which only the create command runs. The
  // family, mode and flags stay zero from the initialization above.
  a.is_add = 1;
  // Asks for an automatic number. The first tunnel has pool index 0, hence the name v2uzur0
  // further down.
  a.instance = ~0u;
  // Passing null shows that the interface index need not be asked for.
  ASSERT_EQ(vnet_gre_tunnel_add_del(&a, nullptr), 0);
  EXPECT_EQ(db_stats_format(""), "No v2uzur instance is configured\n");
  db_init(60, 1024, 8192);
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // report and leaves the rest open.
  EXPECT_EQ(db_stats_format("").rfind("  Logging: Disabled\n  Instance: v2uzur0\n", 0), 0u);
  test_host_finish();
}

}  // namespace
