// The receive path as an operator runs it: the real daemon with the plug-in,
// with 0 and 2 workers. GRE from a packet-generator stream and from a
// scapy-written pcap (with a 1500-byte inner frame in two outer fragments)
// arrives on pg0, passes ip4-local and its reassembly, the handoff and the
// receive node, and the inner frames leave the bridge on pg1, where they are
// captured and compared byte for byte (scapy reads the capture). Refused,
// short and wrong-protocol packets show in `show errors`; `show trace` shows
// the handoff and decapsulation records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>

#include "daemon/test_daemon.h"

namespace {

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

// Frames in a pcap file written so far (the capture flushes every frame).
size_t pcap_frames(const std::string &path) {
  std::string d = test_read_file(path);
  if (d.size() < 24) return 0;
  size_t n = 0;
  for (size_t at = 24; at + 16 <= d.size();) {
    u_int32_t incl;
    memcpy(&incl, d.data() + at + 8, 4);
    if (at + 16 + incl > d.size()) break;
    at += 16 + incl;
    n++;
  }
  return n;
}

// "Count Node Reason" lines of `show errors`, by "node: reason".
std::map<std::string, unsigned long long> error_counts(const std::string &text) {
  std::map<std::string, unsigned long long> m;
  for (const std::string &l : lines(text)) {
    std::istringstream in(l);
    unsigned long long count;
    std::string node;
    if (!(in >> count >> node)) continue;
    std::string reason;
    std::getline(in, reason);
    reason.erase(0, reason.find_first_not_of(' '));
    m[node + ": " + reason] += count;
  }
  return m;
}

bool have_scapy() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         test_run({"/usr/bin/python3", "-c", "import scapy.all"}).status == 0;
}

std::string scapy(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   V2UZUR_SOURCE_DIR "/testdata/v2uzur_rx_scapy.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_run_result_t r = test_run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class v2uzur_rx_daemon : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.start(std::string("plugins { path ") + V2UZUR_PLUGIN_DIR + " } cpu { workers " +
                        std::to_string(GetParam()) + " }"))
        << d.stderr_text();
  }
  void TearDown() override { EXPECT_EQ(d.stop(), 0); }

  std::string ok(const std::string &line) {
    test_run_result_t r = d.ctl({line});
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    return r.out;
  }
  // Waits until the capture holds n frames (or a few seconds have passed).
  size_t wait_capture(const std::string &path, size_t n) {
    for (int i = 0; i < 500 && pcap_frames(path) < n; i++) usleep(10000);
    usleep(50000);  // and nothing more arrives
    return pcap_frames(path);
  }

  test_daemon_t d;
};

const char *const PG0_MAC = "02:fe:00:00:00:00";
const char *const INNER =
    "IP4: 02:00:00:00:00:11 -> 02:00:00:00:99:99 UDP: 172.16.0.1 -> 172.16.0.2 "
    "UDP: 1000 -> 2000 incrementing 30";

TEST_P(v2uzur_rx_daemon, gre_from_peers_reaches_the_bridge_byte_for_byte) {
  if (!have_scapy()) GTEST_SKIP() << "scapy not installed";
  const std::string cap = d.dir + "/pg1.pcap", replay = d.dir + "/in.pcap",
                    expect = d.dir + "/expect.txt";
  scapy({"write", replay, expect});

  for (const char *line : {
           "create packet-generator interface pg0",
           "create packet-generator interface pg1",
           "set interface ip address pg0 10.0.0.254/24",
           "set interface state pg0 up",
           "set interface state pg1 up",
           "create v2uzur tunnel instance 0",
           "v2uzur allow ipv4 10.0.0.0/24",
           "set interface state v2uzur0 up",
           "set interface l2 bridge v2uzur0 1",
           "set interface l2 bridge pg1 1",
       })
    ok(line);
  ok("packet-generator capture pg1 pcap " + cap);
  ok("trace add pg-input 50");

  // A generated stream from four admitted peers and one from refused ones.
  ok(std::string("packet-generator new { name good limit 8 interface pg0 node ethernet-input data "
                 "{ IP4: 02:fe:00:00:00:01 -> ") +
     PG0_MAC + " GRE: 10.0.0.1 - 10.0.0.4 -> 10.0.0.254 GRE: teb " + INNER + " } }");
  ok(std::string("packet-generator new { name refused limit 4 interface pg0 node ethernet-input "
                 "data { IP4: 02:fe:00:00:00:01 -> ") +
     PG0_MAC + " GRE: 192.168.1.1 - 192.168.1.4 -> 10.0.0.254 GRE: 0x6558 " + INNER + " } }");
  ok("packet-generator new { name replay limit 10 interface pg0 node ethernet-input pcap " +
     replay + " }");
  ok("packet-generator enable-stream good");
  ok("packet-generator enable-stream refused");
  ok("packet-generator enable-stream replay");

  std::vector<std::string> want = lines(test_read_file(expect));
  ASSERT_EQ(want.size(), 6u);  // the last one arrives as two outer fragments
  ASSERT_EQ(wait_capture(cap, 8 + want.size()), 8 + want.size());
  std::vector<std::string> got = lines(scapy({"dump", cap}));
  ASSERT_EQ(got.size(), 8 + want.size());

  // The replayed frames, in any order (workers may reorder flows).
  std::vector<std::string> replayed, generated;
  for (const std::string &g : got)
    (g.substr(12, 12) == "020000000011" ? generated : replayed).push_back(g);
  std::sort(replayed.begin(), replayed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(replayed, want);
  ASSERT_EQ(generated.size(), 8u);
  for (const std::string &g : generated) EXPECT_EQ(g, generated[0]);
  // Ethernet 14 + IPv4 20 + UDP 8 + 30 bytes counting up from 0.
  std::string payload;
  for (int i = 0; i < 30; i++) {
    char h[3];
    snprintf(h, sizeof h, "%02x", i);
    payload += h;
  }
  EXPECT_EQ(generated[0].size(), 2u * (14 + 20 + 8 + 30));
  EXPECT_EQ(generated[0].substr(0, 24), "020000009999020000000011");
  EXPECT_EQ(generated[0].substr(2 * (14 + 20 + 8)), payload);

  std::map<std::string, unsigned long long> e = error_counts(ok("show errors"));
  EXPECT_EQ(e["v2uzur4-input: peer not admitted"], 4u + 1u);
  EXPECT_EQ(e["v2uzur4-input: packet too short"], 1u);
  EXPECT_EQ(e["v2uzur4-input: unknown protocol"], 1u);
  // The two fragments reach the plug-in as one packet.
  EXPECT_EQ(e["v2uzur4-input: GRE input packets decapsulated"], 8u + 4u + 9u);
  EXPECT_EQ(e["v2uzur4-input-handoff: same worker"] + e["v2uzur4-input-handoff: do handoff"],
            8u + 4u + 9u);
  // With workers only the packet too short to hash stays where it arrived.
  EXPECT_EQ(e["v2uzur4-input-handoff: same worker"], GetParam() ? 1u : 21u);

  // The events raised reach the event process: the stream's client and its
  // admitted peers are learned, the refused ones are not.
  std::string clients, peers;
  for (int i = 0; i < 300; i++) {
    clients = ok("show v2uzur clients");
    peers = ok("show v2uzur peers");
    if (contains(clients, "02:00:00:00:00:11") && contains(peers, "10.0.0.4")) break;
    usleep(10000);
  }
  EXPECT_TRUE(contains(clients, "02:00:00:00:00:11")) << clients;
  EXPECT_TRUE(contains(clients, "02:00:00:00:00:08")) << clients;  // the reassembled one
  for (const char *peer : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
    EXPECT_TRUE(contains(peers, peer)) << peers;
  EXPECT_FALSE(contains(peers, "192.168.1.")) << peers;
  EXPECT_FALSE(contains(clients, "02:00:00:00:00:06")) << clients;

  std::string trace = ok("show trace");
  EXPECT_TRUE(contains(trace, "V2UZUR_HANDOFF: sw_if_index 1 next-worker ")) << trace;
  if (GetParam() == 2) {
    EXPECT_TRUE(contains(trace, "next-worker 1") || contains(trace, "next-worker 2")) << trace;
  }
  EXPECT_TRUE(contains(trace,
                       "V2uZUR decap: len 72 peer 10.0.0.1 dst 10.0.0.254\n"
                       "    client_mac 02:00:00:00:00:11\n"
                       "    dest_mac 02:00:00:00:99:99\n"))
      << trace;
  EXPECT_TRUE(contains(trace, "    Forwarding to v2uzur0 vnet")) << trace;
  EXPECT_TRUE(contains(trace, "peer 192.168.1.1 dst 10.0.0.254")) << trace;
  EXPECT_TRUE(contains(trace, "    Unauthorized. No match to whitelist.")) << trace;
}

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_rx_daemon, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::to_string(i.param) + "_workers";
                         });

}  // namespace
