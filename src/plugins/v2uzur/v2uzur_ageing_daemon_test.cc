// Ageing through the real daemon: clients learned from GRE are forgotten
// about one client timeout after their traffic stops, and their peers too.
#include "plugins/v2uzur/test_support/v2uzur_learn_daemon.h"

#include <algorithm>
#include <chrono>

namespace {

TEST(v2uzur_ageing_daemon, clients_gone_a_timeout_after_traffic_stops) {
  v2uzur_learn_daemon_t t;
  ASSERT_TRUE(t.start(" client-timeout 60")) << t.d.stderr_text();
  ASSERT_TRUE(t.wait_learned()) << t.ok("show v2uzur info");
  // When the oldest and the newest client were last heard, by the daemon's
  // own clock: a loaded machine may take a while to see the learning done.
  std::string clients = t.ok("show v2uzur clients");
  auto now = std::chrono::steady_clock::now();
  double oldest_ago = 0, newest_ago = 1e9;
  const std::string mark = "Last Seen: ";
  for (size_t at = clients.find(mark); at != std::string::npos; at = clients.find(mark, at + 1)) {
    double ago = atof(clients.c_str() + at + mark.size());
    oldest_ago = std::max(oldest_ago, ago);
    newest_ago = std::min(newest_ago, ago);
  }
  ASSERT_LT(newest_ago, 1e9) << clients;
  auto since = [&](double ago) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count() + ago;
  };

  double gone_after = -1;
  while (since(newest_ago) < 75) {
    // The snapshot is taken after this, however long the command takes.
    double asked_at = since(newest_ago);
    std::string info = t.ok("show v2uzur info");
    bool all_there = info.find("Peers (Current/Peak/Max): 4/4/") != std::string::npos &&
                     info.find("Clients (Current/Peak/Max): 768/768/") != std::string::npos;
    bool all_gone = info.find("Peers (Current/Peak/Max): 0/4/") != std::string::npos &&
                    info.find("Clients (Current/Peak/Max): 0/768/") != std::string::npos;
    if (all_gone) {
      gone_after = since(newest_ago);
      break;
    }
    // No client goes before a timeout has passed since it was last heard.
    if (since(oldest_ago) < 59.5) {
      EXPECT_TRUE(all_there) << "after " << since(oldest_ago) << " s:\n" << info;
    }
    // Asked for past the timeout and the passes after it: they are late.
    if (asked_at > 66) {
      ADD_FAILURE() << "not gone in time: after " << asked_at << " s:\n" << info;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(gone_after, 59.5) << (gone_after < 0 ? "not gone" : "gone too early");
  EXPECT_EQ(t.ok("show v2uzur clients"), "No V2uZUR clients connected.\n");
  std::string log = t.ok("show logging");
  for (int p = 1; p <= 4; p++)
    EXPECT_NE(log.find("Peer4 10.0.0." + std::to_string(p) + " has no clients, deleting peer"),
              std::string::npos);
  EXPECT_EQ(t.d.stop(), 0);
}

}  // namespace
