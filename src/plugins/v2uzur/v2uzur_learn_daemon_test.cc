// Learning through the real daemon: GRE from several peers with hundreds of
// clients, spread over two workers, listed by the show commands.
#include "plugins/v2uzur/test_support/v2uzur_learn_daemon.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

size_t count(const std::string &s, const std::string &part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

TEST(v2uzur_learn_daemon, peers_and_clients_learned_from_gre_on_two_workers) {
  v2uzur_learn_daemon_t t;
  ASSERT_TRUE(t.start("")) << t.d.stderr_text();
  ASSERT_TRUE(t.wait_learned()) << t.ok("show v2uzur info") << t.ok("show errors");

  std::string info = t.ok("show v2uzur info");
  EXPECT_NE(info.find("  Peers (Current/Peak/Max): 4/4/1024\n"
                      "  Clients (Current/Peak/Max): 768/768/8192\n"),
            std::string::npos)
      << info;

  // Every packet is counted once: by the event that taught the client, or
  // by the receive node afterwards; or it raised an event refused by a full
  // queue (a stalled main thread), which the drop report (once a second)
  // counts. 46-byte inner frames.
  std::string clients;
  unsigned long long rx = 0, dropped = 0, bad_bytes = 0;
  for (int i = 0; i < 40 && rx + dropped != 3072; i++) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clients = t.ok("show v2uzur clients");
    rx = dropped = bad_bytes = 0;
    for (size_t at = clients.find("RX: "); at != std::string::npos;
         at = clients.find("RX: ", at + 1)) {
      unsigned long long packets = 0, bytes = 0;
      sscanf(clients.c_str() + at, "RX: %llu packets, %llu bytes", &packets, &bytes);
      rx += packets;
      if (packets < 1 || packets > 4 || bytes != 46 * packets) bad_bytes++;
    }
    std::string log = t.ok("show logging");
    for (size_t at = log.find(" dropped "); at != std::string::npos;
         at = log.find(" dropped ", at + 1))
      dropped += std::stoull(log.substr(at + 9));
  }
  EXPECT_EQ(bad_bytes, 0u);
  EXPECT_EQ(rx + dropped, 3072u) << t.ok("show errors") << clients.substr(0, 2000);
  EXPECT_EQ(count(clients, "V2uZUR Client Count: 768\n"), 1u);
  EXPECT_EQ(count(clients, " packets, 0 bytes\n"), 768u);  // nothing sent towards them
  if (dropped == 0) {
    EXPECT_EQ(count(clients, "RX: 4 packets, 184 bytes, TX: 0 packets, 0 bytes"), 768u);
  }
  for (int vlan = 10; vlan <= 12; vlan++)
    EXPECT_EQ(count(clients, ", VLAN " + std::to_string(vlan) + "\n"), 256u) << vlan;
  for (int p = 1; p <= 4; p++)
    EXPECT_EQ(
        count(clients, "Peer IPv4: 10.0.0." + std::to_string(p) + ", Local IPv4: 192.168.1.1\n"),
        192u);

  std::string peers = t.ok("show v2uzur peers");
  EXPECT_EQ(count(peers, "V2uZUR Peer Count: 4\n"), 1u) << peers;
  EXPECT_EQ(count(peers, "  Client Count: 192\n"), 4u) << peers;
  EXPECT_EQ(count(peers, "  Whitelist Reason: Matched network 10.0.0.0/24\n"), 4u);
  // Client n is behind peer n % 4 + 1 only.
  std::istringstream in(peers);
  std::string peer;
  size_t misplaced = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Peer IPv4: ") != std::string::npos) peer = line.substr(line.find("10.0.0."), 8);
    size_t at = line.find("MAC: 02:00:00:00:00:");
    if (at == std::string::npos) continue;
    unsigned n = std::stoul(line.substr(at + 20, 2), nullptr, 16);
    if (peer != "10.0.0." + std::to_string(n % 4 + 1)) misplaced++;
  }
  EXPECT_EQ(misplaced, 0u);

  // Each client was announced once, by whichever event created it.
  std::string log = t.ok("show logging");
  EXPECT_EQ(
      count(log, "New client and peer event received") + count(log, "New client on existing peer"),
      768u);
  EXPECT_EQ(t.d.stop(), 0);
}

// Hostile traffic through the daemon, with 0 and 2 workers: pg streams at
// full rate from every thread.
class v2uzur_hostile_daemon : public ::testing::TestWithParam<unsigned> {
 protected:
  test_daemon_t d;

  void SetUp() override {
    ASSERT_TRUE(d.start(std::string("plugins { path ") + V2UZUR_PLUGIN_DIR + " } cpu { workers " +
                        std::to_string(GetParam()) + " }"))
        << d.stderr_text();
    for (const char *line :
         {"create v2uzur tunnel instance 0 max-peers 128 max-clients 32768",
          "v2uzur allow ipv4 10.0.0.0/8", "create packet-generator interface pg0",
          "set interface state pg0 up", "set interface ip address pg0 192.168.1.1/24"})
      ASSERT_EQ(d.ctl({line}).status, 0) << line;
  }
  void TearDown() override { EXPECT_EQ(d.stop(), 0); }

  std::string ok(const std::string &line) {
    test_run_result_t r = d.ctl({line});
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    return r.out;
  }
  // thread 0: the main thread; rate 0: as fast as the thread goes.
  void stream(const std::string &name, const std::string &peers, const std::string &macs,
              const std::string &ports, unsigned limit, unsigned thread, unsigned rate) {
    std::string where = thread ? "worker " + std::to_string(thread - 1) + " " : "";
    ok("packet-generator new { name " + name + " limit " + std::to_string(limit) + " rate " +
       std::to_string(rate) + " interface pg0 node ip4-input " + where +
       "data { GRE: " + peers + " -> 192.168.1.1 GRE: teb IP4: " + macs +
       " -> 02:ff:ff:ff:ff:fe UDP: 172.16.0.1 -> 172.16.0.2 UDP: " + ports + " -> 2000 } }");
    ok("packet-generator enable-stream " + name);
  }
  unsigned long long error_count(const std::string &reason) {
    std::istringstream in(ok("show errors"));
    for (std::string line; std::getline(in, line);)
      if (line.find(reason) != std::string::npos) return std::stoull(line);
    return 0;
  }
  unsigned long long clients() {
    std::string info = ok("show v2uzur info");
    size_t at = info.find("Clients (Current/Peak/Max): ");
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 28));
  }
  bool wait_clients(unsigned long long n, int seconds) {
    for (int i = 0; i < seconds * 20 && clients() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return clients() >= n;
  }
};

// A roaming storm (15 clients flipping between two peers at full rate on
// every thread) while 5000 new clients from 100 other peers send: all of
// them are learned; the storm is damped and counted. Then peers beyond the
// peer table's room get nothing in, and that is counted too.
TEST_P(v2uzur_hostile_daemon, storm_then_a_full_peer_table) {
  for (unsigned t = 0; t <= GetParam(); t++)
    stream("storm" + std::to_string(t), "10.0.1.1 - 10.0.1.2",
           "02:aa:00:00:00:00 - 02:aa:00:00:00:0e", "1000 - 1014", 0, t, 0);
  ASSERT_TRUE(wait_clients(15, 20));
  stream("fresh", "10.0.2.1 - 10.0.2.100", "02:bb:00:00:00:00 - 02:bb:00:00:13:87",
         "3000 - 7999", 0, 0, 10000);
  // Generous: sanitizer builds on a loaded machine learn slowly.
  EXPECT_TRUE(wait_clients(5015, 60)) << ok("show v2uzur info") << ok("show errors");
  EXPECT_GT(error_count("client moves damped (changing peer too fast)"), 0u) << ok("show errors");
  std::string info = ok("show v2uzur info");
  EXPECT_NE(info.find("  Peers (Current/Peak/Max): 102/102/128\n"), std::string::npos) << info;

  // 200 more peers, one client each: 26 fit.
  stream("crowd", "10.0.4.1 - 10.0.4.200", "02:dd:00:00:00:00 - 02:dd:00:00:00:c7", "1000 - 1199",
         0, 0, 20000);
  EXPECT_TRUE(wait_clients(5015 + 26, 60));
  for (int i = 0; i < 100 && error_count("peer table full") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(error_count("peer table full"), 0u) << ok("show errors");
  info = ok("show v2uzur info");
  EXPECT_NE(info.find("  Peers (Current/Peak/Max): 128/128/128\n"), std::string::npos) << info;
  EXPECT_EQ(clients(), 5015u + 26);
}

// 16384 new clients sending one frame each: each is learned or its event's
// refusal is counted, with logging off.
TEST_P(v2uzur_hostile_daemon, one_packet_burst_is_learned_or_counted) {
  ok("create v2uzur tunnel instance 0 del");
  ok("create v2uzur tunnel instance 0");
  stream("burst", "10.0.3.1 - 10.0.3.64", "02:cc:00:00:00:00 - 02:cc:00:00:3f:ff",
         "1000 - 17383", 16384, 0, 0);
  unsigned long long learned = 0, dropped = 0, congested = 0;
  for (int i = 0; i < 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    learned = clients();
    dropped = error_count("learning events dropped (queue full)");
    congested = error_count("congestion drop");
    if (learned + dropped + congested == 16384) break;
  }
  EXPECT_EQ(learned + dropped + congested, 16384u)
      << learned << " learned, " << dropped << " events dropped, " << congested << " congested\n"
      << ok("show errors");
  std::string info = ok("show v2uzur info");
  EXPECT_NE(info.find("  Learning Events Dropped (Queue Full): " + std::to_string(dropped) + "\n"),
            std::string::npos)
      << info;
  fprintf(stderr, "burst of 16384 with %u workers: %llu learned, %llu events dropped, %llu congested\n",
          GetParam(), learned, dropped, congested);
}

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_hostile_daemon, ::testing::Values(0u, 2u),
                         [](const auto &info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
