// Ageing through the real daemon: clients learned from GRE are forgotten
// about one client timeout after their traffic stops, and their peers too.
#include "plugins/v2uzur/v2uzur_learn_daemon.h"

#include <chrono>

namespace {

TEST(v2uzur_ageing_daemon, clients_gone_a_timeout_after_traffic_stops) {
  v2uzur_learn_daemon_t t;
  ASSERT_TRUE(t.start(" client-timeout 60")) << t.d.stderr_text();
  ASSERT_TRUE(t.wait_learned()) << t.ok("show v2uzur info");
  auto stopped = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  };

  double gone_after = -1;
  while (since() < 75) {
    std::string info = t.ok("show v2uzur info");
    bool all_there = info.find("Peers (Current/Peak/Max): 4/4/") != std::string::npos &&
                     info.find("Clients (Current/Peak/Max): 768/768/") != std::string::npos;
    bool all_gone = info.find("Peers (Current/Peak/Max): 0/4/") != std::string::npos &&
                    info.find("Clients (Current/Peak/Max): 0/768/") != std::string::npos;
    if (all_gone) {
      gone_after = since();
      break;
    }
    // Some may go a little before 60 s after we saw the last one learned.
    if (since() < 58) {
      EXPECT_TRUE(all_there) << "after " << since() << " s:\n" << info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(gone_after, 58) << "gone too early";
  EXPECT_LE(gone_after, 66) << "not gone in time";
  EXPECT_EQ(t.ok("show v2uzur clients"), "No V2uZUR clients connected.\n");
  std::string log = t.ok("show logging");
  for (int p = 1; p <= 4; p++)
    EXPECT_NE(log.find("Peer4 10.0.0." + std::to_string(p) + " has no clients, deleting peer"),
              std::string::npos);
  EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
