// Test support: the real daemon with the plug-in and two workers, a tunnel,
// and GRE from four peers carrying 768 clients on VLANs 10 to 12 (client n
// is MAC 02:00:00:00:00:nn behind peer 10.0.0.(n % 4 + 1), on every VLAN).
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "daemon/test_daemon.h"

struct v2uzur_learn_daemon_t {
  test_daemon_t d;
  static constexpr unsigned n_peers = 4, n_clients = 768, packets_per_client = 4;

  bool start(const std::string &create_args) {
    if (!d.start(std::string("plugins { path ") + V2UZUR_PLUGIN_DIR +
                 " } cpu { workers 2 } logging { size 65536 }"))
      return false;
    for (std::string line :
         {"create v2uzur tunnel instance 0" + create_args, std::string("v2uzur logging enable"),
          std::string("v2uzur allow ipv4 10.0.0.0/24"),
          std::string("create packet-generator interface pg0"),
          std::string("set interface state pg0 up"),
          std::string("set interface ip address pg0 192.168.1.1/24")})
      if (d.ctl({line}).status != 0) return false;
    // The inner UDP port follows the client, so the flows spread over both
    // workers; the rate keeps every worker's queue far from full.
    std::string stream =
        "packet-generator new { name peers limit " +
        std::to_string(n_clients * packets_per_client) +
        " rate 10000 interface pg0 node ip4-input data { "
        "GRE: 10.0.0.1 - 10.0.0.4 -> 192.168.1.1 GRE: teb "
        "IP4: 02:00:00:00:00:00 - 02:00:00:00:00:ff -> 02:ff:ff:ff:ff:fe vlan 10 - 12 "
        "UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1000 - 1767 -> 2000 } }";
    return d.ctl({stream}).status == 0 &&
           d.ctl({"packet-generator enable-stream peers"}).status == 0;
  }

  std::string ok(const std::string &line) {
    test_run_result_t r = d.ctl({line});
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    return r.out;
  }

  // Count of a `show errors` reason (0 when not listed).
  unsigned long long error_count(const std::string &reason) {
    std::istringstream in(ok("show errors"));
    for (std::string line; std::getline(in, line);)
      if (line.find(reason) != std::string::npos) return std::stoull(line);
    return 0;
  }

  // Waits until the receive node has taken every packet of the stream and
  // the event process has learned every client; false after `seconds`.
  // Generous: sanitizer builds on a loaded machine learn slowly.
  bool wait_learned(int seconds = 60) {
    for (int i = 0; i < seconds * 20; i++) {
      if (error_count("GRE input packets decapsulated") >= n_clients * packets_per_client &&
          ok("show v2uzur info").find("Clients (Current/Peak/Max): 768/") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};
