// The transmit path in the real daemon, with 0 and 2 workers: clients
// learned from GRE on pg0, frames from the host on pg1 (bridged with the
// tunnel) and east-west frames from the peers, the peers' side captured and
// dissected by scapy and tshark (v2uzur_tx_e2e.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "daemon/test_daemon.h"

namespace {

bool have_tools() {
  return access("/usr/bin/python3", X_OK) == 0 && access("/usr/bin/tshark", X_OK) == 0 &&
         test_run({"/usr/bin/python3", "-c", "import scapy.all"}).status == 0;
}

class v2uzur_tx_daemon : public ::testing::TestWithParam<unsigned> {
 protected:
  test_daemon_t d;
  std::string script = std::string(V2UZUR_SOURCE_DIR) + "/testdata/v2uzur_tx_e2e.py";

  void ok(const std::string &line) {
    test_run_result_t r = d.ctl({line});
    ASSERT_EQ(r.status, 0) << line << ": " << r.err;
  }
  std::string out(const std::string &line) { return d.ctl({line}).out; }
  void replay(const std::string &name, const std::string &pcap, const std::string &interface,
              unsigned n, const std::string &where) {
    ok("packet-generator new { name " + name + " limit " + std::to_string(n) + " pcap " + pcap +
       " interface " + interface + " node ethernet-input" + where + " }");
    ok("packet-generator enable-stream " + name);
  }
  template <typename F>
  bool eventually(F &&f, int ms = 10000) {
    for (int i = 0; i < ms / 20; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }
};

TEST_P(v2uzur_tx_daemon, towards_the_peers) {
  if (!have_tools()) GTEST_SKIP() << "scapy or tshark not installed";
  unsigned workers = GetParam();
  ASSERT_TRUE(d.start(std::string("plugins { path ") + V2UZUR_PLUGIN_DIR + " } cpu { workers " +
                      std::to_string(workers) + " }"))
      << d.stderr_text();
  std::string dir = d.dir;
  test_run_result_t made = test_run({"/usr/bin/python3", script, "make", dir});
  ASSERT_EQ(made.status, 0) << made.err;

  for (const char *line : {
           "create packet-generator interface pg0",
           "create packet-generator interface pg1",
           "set interface state pg0 up",
           "set interface state pg1 up",
           "set interface ip address pg0 192.0.2.1/24",
           "set ip neighbor pg0 192.0.2.10 02:00:00:00:10:10 static",
           "set ip neighbor pg0 192.0.2.20 02:00:00:00:20:20 static",
           "set interface mtu 1500 pg0",
           "create v2uzur tunnel instance 0",
           "v2uzur allow ipv4 192.0.2.0/24",
           "v2uzur set-mss 1400 to-peer",
           "set interface state v2uzur0 up",
           "set interface l2 bridge pg1 1",
           "set interface l2 bridge v2uzur0 1",
       })
    ok(line);

  // Without the event process nothing is ever learned: nothing to send to.
  if (!eventually(
          [&] { return out("show runtime").find("v2uzur_event_process") != std::string::npos; },
          2000))
    GTEST_SKIP() << "no event process in this build";
  replay("learn", dir + "/learn.pcap", "pg0", 4, "");
  ASSERT_TRUE(eventually([&] {
    return out("show v2uzur clients").find("V2uZUR Client Count: 4") != std::string::npos;
  })) << out("show v2uzur clients");

  // With workers the host's frames are encapsulated on a worker: the first
  // ones towards a peer ask the main thread for its adjacency.
  std::string on_worker = workers ? " worker 0" : "";
  ok("packet-generator capture pg0 pcap " + dir + "/peers.pcap");
  replay("warm", dir + "/warm.pcap", "pg1", 2, on_worker);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  replay("host", dir + "/host.pcap", "pg1", 6, on_worker);
  replay("ew", dir + "/ew.pcap", "pg0", 2, "");
  // The capture is written frame by frame: read it until everything is there.
  test_run_result_t checked;
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    checked = test_run({"/usr/bin/python3", script, "check", dir + "/peers.pcap"});
    if (checked.status == 0 && checked.out.find("FAIL") == std::string::npos) break;
  }
  ok("packet-generator capture pg0 disable");
  checked = test_run({"/usr/bin/python3", script, "check", dir + "/peers.pcap"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out,
            "ok syn mss 1400 checksum True\n"
            "ok b10 -> P1,P2\n"
            "ok b20 -> P1\n"
            "ok big -> P2\n"
            "ok ew1 -> P2\n"
            "ok ew2 -> P2\n"
            "ok syn -> P1\n"
            "ok u1 -> P1\n"
            "ok u2 -> P2\n"
            "ok fragments 2\n")
      << checked.out;

  // tshark's own reading: every packet IPv4 with a good checksum, TTL 64, GRE.
  test_run_result_t t = test_run(
      {"/usr/bin/tshark", "-r", dir + "/peers.pcap", "-o", "ip.check_checksum:TRUE", "-T", "fields",
       "-e", "ip.checksum.status", "-e", "ip.ttl", "-e", "ip.proto", "-E", "occurrence=f"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::istringstream lines(t.out);
  int n = 0;
  for (std::string line; std::getline(lines, line); n++) EXPECT_EQ(line, "1\t64\t47");
  EXPECT_GE(n, 10);
  EXPECT_EQ(d.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_tx_daemon, ::testing::Values(0u, 2u));

}  // namespace
