// Learning through the real daemon: GRE from several peers with hundreds of
// clients, spread over two workers, listed by the show commands.
#include "plugins/v2uzur/v2uzur_learn_daemon.h"

#include <chrono>
#include <cstdio>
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
    EXPECT_EQ(count(clients, "Peer IPv4: 10.0.0." + std::to_string(p) +
                                 ", Local IPv4: 192.168.1.1\n"),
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
    if (line.find("Peer IPv4: ") != std::string::npos)
      peer = line.substr(line.find("10.0.0."), 8);
    size_t at = line.find("MAC: 02:00:00:00:00:");
    if (at == std::string::npos) continue;
    unsigned n = std::stoul(line.substr(at + 20, 2), nullptr, 16);
    if (peer != "10.0.0." + std::to_string(n % 4 + 1)) misplaced++;
  }
  EXPECT_EQ(misplaced, 0u);

  // Each client was announced once, by whichever event created it.
  std::string log = t.ok("show logging");
  EXPECT_EQ(count(log, "New client and peer event received") +
                count(log, "New client on existing peer"),
            768u);
  EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
