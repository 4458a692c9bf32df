// The plug-in as an operator meets it: the real daemon with the plug-in
// loaded (and a worker thread), driven by v2uzurctl over its CLI and API
// sockets; the commands' progress warnings are read from the daemon's
// standard error.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "daemon/test_daemon.h"

namespace {

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

// gtest builds a new fixture object for each test, so every test runs against its own daemon with
// no tunnel and interface numbering begun afresh. The tests count on that: local0 holds index 0,
// so the first tunnel gets sw_if_index 1 whatever its instance number.
class v2uzur_ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start is fatal here, so gtest skips the test body, but TearDown still runs and
    // stop() is called even then.
    ASSERT_TRUE(
        d.start(std::string("plugins { path ") + V2UZUR_PLUGIN_DIR + " } cpu { workers 1 }"))
        << d.stderr_text();
  }
  // A daemon that ends with a nonzero result fails the test even when all checks in the body
  // passed.
  void TearDown() override { EXPECT_EQ(d.stop(), 0); }

  // One CLI command: its output, or its error (with exit status 1).
  std::string ok(const std::string &line) {
    // The whole command travels as a single argument, spaces included.
    test_run_result_t r = d.ctl({line});
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.err, "") << line;
    return r.out;
  }
  std::string fails(const std::string &line) {
    test_run_result_t r = d.ctl({line});
    // Output must be empty as well, so a command that prints part of its result before failing is
    // caught.
    EXPECT_EQ(r.status, 1) << line << ": " << r.out;
    EXPECT_EQ(r.out, "") << line;
    return r.err;
  }
  // The details of a tunnel dump, one JSON object per reply.
  std::vector<nlohmann::json> api_dump(const std::vector<std::string> &fields = {}) {
    std::vector<std::string> words = {"api", "v2uzur_tunnel_dump"};
    // Fields are alternating names and values, for example "sw_if_index", "1"; with none given the
    // request goes out with its defaults.
    words.insert(words.end(), fields.begin(), fields.end());
    test_run_result_t r = d.ctl(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<nlohmann::json> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // The false turns off parse exceptions: a bad line becomes a discarded value, is reported,
      // and still counts as a reply in the result.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      out.push_back(j);
    }
    return out;
  }

  test_daemon_t d;
};

const char *no_tunnel = "No V2UZUR tunnels configured...\n";

// The link column of an interface's line in `show hardware-interfaces`.
std::string link_state(const std::string &hw, const std::string &name) {
  std::istringstream in(hw);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, index, link;
    // A line counts only if it has at least three words and its first is exactly the name; the
    // third is the link. Without such a line the result is "", which matches neither "up" nor
    // "down", so the caller's check fails.
    if (words >> first >> index >> link && first == name) return link;
  }
  return "";
}

TEST_F(v2uzur_ctl, tunnel_lifecycle) {
  for (const char *cmd : {"show v2uzur info", "show v2uzur clients", "show v2uzur peers"})
    EXPECT_EQ(ok(cmd), no_tunnel) << cmd;
  EXPECT_TRUE(api_dump().empty());

  // Nothing after the path: nothing happens.
  EXPECT_EQ(ok("create v2uzur tunnel"), "");
  // 59 is one below the lowest value accepted.
  EXPECT_EQ(fails("create v2uzur tunnel client-timeout 59"),
            "client-timeout must be between 60 and 3600 seconds\n");
  EXPECT_EQ(fails("create v2uzur tunnel src 192.0.2.1 dst 192.0.2.2"),
            "unknown input `src 192.0.2.1 dst 192.0.2.2'\n");
  // Neither the empty creation line nor the two refused ones may leave a tunnel behind.
  EXPECT_EQ(ok("show v2uzur info"), no_tunnel);

  ok("v2uzur logging enable");
  EXPECT_EQ(ok("create v2uzur tunnel instance 5"), "v2uzur5\n");
  // Instance 5 still gets interface index 1: the instance number only names the interface, while
  // indexes are handed out in order.
  EXPECT_TRUE(contains(ok("show logging"),
                       "Created v2uzur5 i/f hw_if_index 1 sw_if_index 1 outer_fib_index 0"));
  // Another instance number does not help, as only one tunnel can exist at a time.
  EXPECT_EQ(fails("create v2uzur tunnel instance 1"), "GRE tunnel already exists...\n");

  std::string hw = ok("show hardware-interfaces v2uzur5");
  EXPECT_TRUE(contains(hw, "v2uzur5")) << hw;
  EXPECT_TRUE(contains(hw, "Ethernet address d0:0b:ee:d0:00:00")) << hw;
  EXPECT_TRUE(contains(hw, "V2UZUR tunnel: id 0\n    line 2\n    line 3\n")) << hw;
  EXPECT_TRUE(contains(ok("show interface v2uzur5"), "9000/9000/9000/9000"));

  EXPECT_EQ(link_state(hw, "v2uzur5"), "down");
  ok("set interface state v2uzur5 up");
  EXPECT_EQ(link_state(ok("show hardware-interfaces v2uzur5"), "v2uzur5"), "up");
  ok("set interface state v2uzur5 down");
  EXPECT_EQ(link_state(ok("show hardware-interfaces v2uzur5"), "v2uzur5"), "down");

  // Deletion names no instance, since there is at most one tunnel to remove.
  EXPECT_EQ(ok("create v2uzur tunnel del"), "DELETED (1)\n");
  EXPECT_EQ(fails("create v2uzur tunnel del"), "GRE tunnel doesn't exist\n");
  for (const char *cmd : {"show v2uzur info", "show v2uzur clients", "show v2uzur peers"})
    EXPECT_EQ(ok(cmd), no_tunnel) << cmd;
  EXPECT_TRUE(api_dump().empty());

  // Re-created with another number; the sizing of the first creation stays.
  EXPECT_EQ(ok("create v2uzur tunnel instance 8 client-timeout 900"), "v2uzur8\n");
  // 900 lies within 60 to 3600 and is accepted, yet the 60 seconds in force since the first
  // creation, which named no timeout, are still shown.
  EXPECT_TRUE(contains(ok("show v2uzur info"), "  Instance: v2uzur8\n  Client Timeout: 60 secs\n"));
}

TEST_F(v2uzur_ctl, configuration_and_info) {
  test_run_result_t created = d.ctl({"create", "v2uzur", "tunnel", "instance", "0"});
  ASSERT_EQ(created.out, "v2uzur0\n") << created.err;
  // Must follow the tunnel: the steps below expect v2uzur0 at index 1 and pg0 at index 2.
  ok("create packet-generator interface pg0");

  const struct {
    const char *line;
    const char *error;    // "" when the command succeeds
    // Independent of the error: binding to v2uzur0 writes its warning and is then refused.
    const char *warning;  // expected on the daemon's standard error, "" for none
  } steps[] = {
      {"v2uzur allow ipv4 10.0.0.0/33", "Invalid IPv4 prefix length 33", ""},
      {"v2uzur allow ipv4 10.20.0.0/16", "",
       "v2uzur_allow_command_fn: Allowing IPv4 network 10.20.0.0/16\n"},
      {"v2uzur bind interface v2uzur0", "Cannot bind to v2uzur vnet interface v2uzur0 [1]",
       "v2uzur_bind_command_fn: Binding to interface v2uzur0 [1]\n"},
      {"v2uzur bind interface 42", "unknown interface idx `42'", ""},
      {"v2uzur bind interface eth7", "unknown interface `eth7'", ""},
      {"v2uzur bind interface pg0", "", "v2uzur_bind_command_fn: Binding to interface pg0 [2]\n"},
      {"v2uzur set-mss 1461 both", "MSS value 1461 is too high, maximum is 1460", ""},
      {"v2uzur set-mss 1400", "unknown input `1400'", ""},
      {"v2uzur set-mss 1360 from-peer", "",
       "v2uzur_setmss_command_fn: Setting MSS from peer 1360\n"},
      {"v2uzur set-mss 1300 to-peer off to-peer", "",
       "v2uzur_setmss_command_fn: Setting MSS to peer 1300\n"
       "v2uzur_setmss_command_fn: Switching MSS clamp off to peer\n"},
      {"v2uzur allow ipv4 10.99.0.0/24", "",
       "v2uzur_allow_command_fn: Allowing IPv4 network 10.99.0.0/24\n"},
      {"v2uzur allow ipv4 10.99.0.0/24 del", "",
       "v2uzur_allow_command_fn: Removing IPv4 network 10.99.0.0/24\n"},
      {"v2uzur logging enable disable", "", ""},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.line);
    // Standard error accumulates over the daemon's life, so the length before the command marks
    // where its own text begins.
    size_t before = d.stderr_text().size();
    if (*s.error)
      EXPECT_EQ(fails(s.line), std::string(s.error) + "\n");
    else
      EXPECT_EQ(ok(s.line), "");
    // Compared whole, so a step with "" also fails on an unexpected warning.
    EXPECT_EQ(d.stderr_text().substr(before), s.warning);
  }

  // The limits 1024 and 8192 are the defaults, as the tunnel was created without sizes. Refused
  // allow and bind lines must leave no entry in either list.
  EXPECT_EQ(ok("show v2uzur info"),
            "  Logging: Disabled\n"
            "  Instance: v2uzur0\n"
            "  Client Timeout: 60 secs\n"
            "  Peers (Current/Peak/Max): 0/0/1024\n"
            "  Clients (Current/Peak/Max): 0/0/8192\n"
            "  Refused (Peer Limit/Client Limit/Peer Table Full): 0/0/0\n"
            "  Learning Events Dropped (Queue Full): 0\n"
            "  Client Moves Damped: 0\n"
            "  MSS clamp to Peer: Not Set\n"
            "  MSS clamp from Peer: 1360\n"
            "  Whitelisted IPv4 Networks:\n"
            "    10.20.0.0/16\n"
            "  Whitelisted Interfaces:\n"
            "    pg0 (sw_if_index: 2)\n");
  // With a tunnel present but empty, the replies differ from no_tunnel.
  EXPECT_EQ(ok("show v2uzur clients"), "No V2uZUR clients connected.\n");
  EXPECT_EQ(ok("show v2uzur peers"), "No V2UZUR peers connected.\n");
}

TEST_F(v2uzur_ctl, api_dump) {
  // 4294967295 is the largest 32-bit value and selects every tunnel; with none created the dump is
  // empty, not an error.
  EXPECT_TRUE(api_dump({"sw_if_index", "4294967295"}).empty());
  ASSERT_EQ(ok("create v2uzur tunnel instance 3"), "v2uzur3\n");

  // Instance 3 and index 1 differ, so mixing up the two fields would show.
  const nlohmann::json tunnel = {{"type", 0},        {"mode", 0},       {"flags", 0},
                                 {"session_id", 0},  {"instance", 3},   {"sw_if_index", 1},
                                 {"src", "0.0.0.0"}, {"dst", "0.0.0.0"}};
  const struct {
    std::vector<std::string> fields;
    size_t n;
  } rows[] = {
      {{}, 1},  // every tunnel by default
      {{"sw_if_index", "4294967295"}, 1},
      {{"sw_if_index", "1", "context", "77"}, 1},
      {{"sw_if_index", "0"}, 0},  // local0 is no tunnel
      {{"sw_if_index", "9999"}, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.fields));
    std::vector<nlohmann::json> out = api_dump(r.fields);
    // Fatal on a mismatch, because out[0] is read below and must exist.
    ASSERT_EQ(out.size(), r.n);
    if (!r.n) continue;
    EXPECT_EQ(out[0]["_msgname"], "v2uzur_tunnel_details");
    EXPECT_EQ(out[0]["_crc"], "b1e75ba3");
    // Whole objects are compared, so a missing or additional field fails too.
    EXPECT_EQ(out[0]["tunnel"], tunnel);
    EXPECT_TRUE(out[0]["context"].is_number_unsigned());
  }

  // The client finds both messages by name and CRC, with consecutive ids.
  test_run_result_t r = d.ctl({"api"});
  EXPECT_TRUE(contains(r.out, "v2uzur_tunnel_dump_f9e6675e\n")) << r.out;
  // The suffix is the same CRC that the replies above carry in _crc.
  EXPECT_TRUE(contains(r.out, "v2uzur_tunnel_details_b1e75ba3\n")) << r.out;
}

}  // namespace
