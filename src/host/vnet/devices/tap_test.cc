// TAP interfaces: creation, names and errors in-process, and real traffic
// bridged between a TAP device and an AF_PACKET interface by the daemon.
#include "host/vnet/devices/tap.h"

#include <gtest/gtest.h>

#include "host/vlib/test_host.h"
#include "host/vnet/devices/netns_test.h"

namespace {

// The flags are printed as in <BROADCAST,UP,LOWER_UP>. Requiring a bracket or comma on both sides
// keeps LOWER_UP from matching by itself. A failing ip command, such as for a missing link, counts
// as not up.
bool linux_link_is_up(const std::string &ifname, const netns::peer *ns = nullptr) {
  std::string out;
  if (netns::run({"ip", "-o", "link", "show", ifname}, &out, ns) != 0) return false;
  return std::regex_search(out, std::regex("[<,]UP[,>]"));
}

bool linux_link_exists(const std::string &ifname) {
  return netns::run({"ip", "link", "show", ifname}) == 0;
}

TEST(Tap, CreateNamesAndErrors) {
  NETNS_TEST_ENTER_OR_SKIP();
  test_host_start();
  EXPECT_EQ(test_cli_ok("create tap"), "tap0\n");
  EXPECT_EQ(test_cli_ok("create tap id 5 host-if-name v2tap5 hw-addr 02:00:00:00:55:05"), "tap5\n");
  EXPECT_EQ(test_cli_ok("create tap host-if-name v2tapx"), "tap1\n");  // lowest free id
  EXPECT_TRUE(linux_link_is_up("tap0"));
  EXPECT_TRUE(linux_link_is_up("v2tap5"));
  std::string hw = test_cli_ok("show hardware-interfaces tap5");
  EXPECT_NE(hw.find("Ethernet address 02:00:00:00:55:05"), std::string::npos) << hw;
  EXPECT_NE(hw.find("Linux TAP device v2tap5"), std::string::npos) << hw;
  EXPECT_EQ(test_cli_ok("show interface rx-placement"),
            "Thread 0 (v2uzur_main):\n  node tap-input:\n    tap0 queue 0 (polling)\n"
            "    tap5 queue 0 (polling)\n    tap1 queue 0 (polling)\n");

  struct {
    const char *line, *error;
  } cases[] = {
      {"create tap id 5", "tap5 already exists"},
      {"create tap host-if-name abcdefghijklmnop", "longer than 15 characters"},
      {"create tap hw-addr ff:ff:ff:ff:ff:ff", "must be a unicast address"},
      {"create tap id 4294967295", "reserved"},
      // Wrapped modulo 2^64 and then 2^32 this was tap4135583743.
      {"create tap id 99999999999999999999999", "unknown input `id 99999999999999999999999'"},
      {"create tap id 4294967301", "unknown input `id 4294967301'"},
      {"create tap host-if-name v2tap5", "TUNSETIFF"},  // the device is taken
      {"create tap bogus", "unknown input `bogus'"},
      {"delete tap local0", "local0 is not a tap interface"},
      {"delete tap", "unknown interface"},
      {"delete tap tap0 tap1", "unknown input `tap1'"},
  };
  for (auto &c : cases) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << " -> " << r.error;
  }

  test_cli_ok("delete tap tap0");
  EXPECT_FALSE(linux_link_exists("tap0"));
  EXPECT_EQ(test_cli_ok("create tap host-if-name v2tapy"), "tap0\n");
  for (const char *t : {"tap0", "tap1", "tap5"}) test_cli_ok(std::string("delete tap ") + t);
  EXPECT_EQ(test_cli_ok("show interface rx-placement"), "");
  test_host_finish();
}

// ---------------------------------------------------------------------------

TEST(TapTraffic, BridgesFramesWithHostInterface) {
  NETNS_TEST_ENTER_OR_SKIP();
  ASSERT_EQ(netns::disable_ipv6(), "");
  netns::peer a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(netns::disable_ipv6(&a), "");
  ASSERT_EQ(netns::disable_ipv6(&b), "");
  ASSERT_EQ(netns::make_veth("tb0", "tb0p", a, 4000), "");
  netns_daemon d;
  ASSERT_TRUE(d.start(1));
  EXPECT_EQ(d.ok("create host-interface name tb0"), "host-tb0\n");
  EXPECT_EQ(d.ok("create tap id 3 host-if-name v2tb"), "tap3\n");
  // The Linux side lives on in the other namespace, still attached to the daemon.
  ASSERT_EQ(netns::run_or_error({"ip", "link", "set", "v2tb", "netns", std::to_string(b.pid())}),
            "");
  ASSERT_EQ(netns::run_or_error({"ip", "link", "set", "v2tb", "mtu", "4000", "up"}, &b), "");
  d.ok("create bridge-domain 1");
  d.ok("set interface l2 bridge host-tb0 1");
  d.ok("set interface l2 bridge tap3 1");
  d.ok("set interface state host-tb0 up");
  d.ok("set interface state tap3 up");
  EXPECT_EQ(d.ok("show interface rx-placement"),
            "Thread 1 (v2uzur_wk_0):\n  node af-packet-input:\n    host-tb0 queue 0 (polling)\n"
            "  node tap-input:\n    tap3 queue 0 (polling)\n");

  const std::string ma = "02:00:00:00:aa:01", mb = "02:00:00:00:bb:01";
  std::vector<std::string> a_to_b = {
      netns_frame(ma, "ff:ff:ff:ff:ff:ff", 0x88b5, 60, 1),
      netns_frame(ma, mb, 0x88b5, 1514, 2),  // unknown unicast: flooded
      netns_frame(ma, mb, 0x88b5, 3014, 3),  // a chain written with one writev
      netns_frame(ma, mb, 0x88b5, 100, 4, "81006064"),
  };
  EXPECT_TRUE(netns_same_frames(netns_exchange(a, "tb0p", a_to_b, b, "v2tb", ma), a_to_b));
  std::vector<std::string> b_to_a = {
      netns_frame(mb, ma, 0x88b5, 60, 5),    // to the MAC learned on host-tb0
      netns_frame(mb, ma, 0x88b5, 3014, 6),  // read past the first buffer
      netns_frame(mb, "ff:ff:ff:ff:ff:ff", 0x88b5, 200, 7),
  };
  EXPECT_TRUE(netns_same_frames(netns_exchange(b, "v2tb", b_to_a, a, "tb0p", mb), b_to_a));

  std::string s = d.ok("show interface tap3");
  EXPECT_EQ(netns_interface_counter(s, "tx packets"), a_to_b.size() + 1) << s;
  EXPECT_EQ(netns_interface_counter(s, "rx packets"), b_to_a.size() + 1) << s;
  std::string log = d.log_text();
  EXPECT_EQ(d.stop(), 0) << log;
  EXPECT_EQ(d.log_text().find("Sanitizer"), std::string::npos) << d.log_text();
}

}  // namespace
