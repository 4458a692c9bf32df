// Learning and ageing: the event handlers, the drain, the event process's
// timing on the manual clock, client ageing and the flood lists they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "host/vlib/test_host.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"
#include "plugins/v2uzur/v2uzur_log.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

namespace {

// Clients are 02:00:00:00:00:nn, peers 10.0.0.n; local address 10.0.0.254.
void mac_of(u32 n, u8 mac[6]) {
  const u8 m[6] = {0x02, 0x00, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
  memcpy(mac, m, 6);
}

clib_bihash_kv_16_8_t client_kv(u32 n, u16 vlan) {
  u8 mac[6];
  mac_of(n, mac);
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(mac, vlan, &kv);
  return kv;
}

ip4_address_t peer_ip(u32 n) {
  ip4_address_t a;
  a.as_u32 = clib_host_to_net_u32(0x0a000000 | n);
  return a;
}

const ip4_address_t local_ip = {{10, 0, 0, 254}};

clib_bihash_kv_16_8_t peer_kv(u32 n) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(peer_ip(n), &kv);
  return kv;
}

client_info *find_client(u32 n, u16 vlan) {
  clib_bihash_kv_16_8_t kv = client_kv(n, vlan);
  return db_lookup_client(&kv);
}

peer_info_ip4 *find_peer(u32 n) {
  clib_bihash_kv_16_8_t kv = peer_kv(n);
  return db_lookup_peer4(&kv);
}

// Events as the receive node raises them (on the calling thread's queue).
void raise_ncp(u32 peer, u32 client, u16 vlan, uword bytes = 100, u32 sw_if_index = 0) {
  clib_bihash_kv_16_8_t kp = peer_kv(peer), kc = client_kv(client, vlan);
  ip4_address_t pip = peer_ip(peer);
  u8 mac[6];
  mac_of(client, mac);
  v2uzur_event_new_client_and_peer(&kp, &kc, sw_if_index, &pip, &local_ip, mac, vlan, bytes);
}

void raise_nc(u32 peer, u32 client, u16 vlan, uword bytes = 100) {
  clib_bihash_kv_16_8_t kp = peer_kv(peer), kc = client_kv(client, vlan);
  u8 mac[6];
  mac_of(client, mac);
  v2uzur_event_new_client(&kp, &kc, mac, vlan, bytes);
}

void raise_np(u32 peer, u32 client, u16 vlan) {
  clib_bihash_kv_16_8_t kp = peer_kv(peer), kc = client_kv(client, vlan);
  ip4_address_t pip = peer_ip(peer);
  v2uzur_event_new_peer(&kp, &kc, 0, &pip, &local_ip);
}

void raise_pc(u32 peer, u32 client, u16 vlan) {
  clib_bihash_kv_16_8_t kp = peer_kv(peer), kc = client_kv(client, vlan);
  v2uzur_event_peer_change(&kp, &kc);
}

void raise_log(const std::string &text, u8 severity = VLIB_LOG_LEVEL_NOTICE) {
  v2uzur_event_log_from_worker(severity, &text);
}

// The plug-in's log lines ("level text") since the last call.
std::vector<std::string> take_log() {
  std::vector<std::string> r;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur")
      r.push_back(std::string(vlib_log_level_name(e.level)) + " " + e.string);
  vlib_log_clear();
  return r;
}

u64 n_peers() {
  return db_get_counts().peer4_count;
}
u64 n_clients() {
  return db_get_counts().client_count;
}

std::string consistency() {
  std::string faults;
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  db_check_consistency(&faults);
  vlib_worker_thread_barrier_release(vm);
  return faults;
}

using peer_list = std::vector<peer_info_ip4 *>;
peer_list vlan_peers(u16 vlan) {
  const peer_list *l = db_get_vlan_peers(vlan);
  return l ? *l : peer_list{};
}

// A host on the manual clock with a tunnel and logging on.
void start(u32 workers = 0, const std::string &create_args = " max-peers 128 max-clients 128") {
  test_host_start({.workers = workers});
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel" + create_args), "v2uzur0\n");
  test_cli_ok("v2uzur logging enable");
  vlib_log_clear();
}

// ---------------------------------------------------------------------------
// The handlers, one event each, on a small prepared database.

// Peers and clients learned before the event: client n on VLAN 10 behind
// peer p, learned through the handlers themselves.
struct prior_t {
  u32 client, peer;
};

struct handler_case_t {
  const char *name;
  std::vector<prior_t> prior;
  u32 fill_clients_to_limit;  // extra clients (behind the first prior peer) up to this count
  u32 fill_peers_to_limit;    // extra peers (with one client each) up to this count
  std::function<void()> raise;
  // After: "p1 p2 | c1@p1 c2@p2 | rx c1 2/150", peers 1..3, clients 1..3
  // (VLAN 10) and the main-thread counters of client 1.
  std::string state;
  int rebuild;
  std::vector<std::string> log;
  u64 peak_rise = 0;  // of peer4_count_peak
  const char *p1_clients = nullptr;  // "c1 c3": peer 1's clients in their vector's order
};

std::string db_state() {
  std::string s;
  for (u32 p = 1; p <= 3; p++)
    if (find_peer(p)) s += "p" + std::to_string(p) + " ";
  s += "|";
  for (u32 c = 1; c <= 3; c++)
    if (client_info *ci = find_client(c, 10)) {
      s += " c" + std::to_string(c) + "@";
      s += ci->peer4 ? "p" + std::to_string(clib_net_to_host_u32(ci->peer4->peer_ip.as_u32) & 0xff)
                     : "none";
    }
  if (client_info *c1 = find_client(1, 10))
    s += " | rx c1 " + std::to_string(c1->stats[0].rx_packets) + "/" +
         std::to_string(c1->stats[0].rx_bytes) + " t" + std::to_string((int)c1->stats[0].last_seen);
  return s;
}

void PrintTo(const handler_case_t &c, std::ostream *os) {
  *os << c.name;
}

class v2uzur_handler : public ::testing::TestWithParam<handler_case_t> {};

TEST_P(v2uzur_handler, applies_one_event) {
  const handler_case_t &c = GetParam();
  start();
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  for (const prior_t &p : c.prior) {
    raise_ncp(p.peer, p.client, 10);
    ASSERT_EQ(v2uzur_drain_worker_events(vm), 1u);
  }
  for (u32 i = (u32)n_clients(); i < c.fill_clients_to_limit; i++) {
    raise_nc(c.prior.at(0).peer, 1000 + i, 20);
    ASSERT_EQ(v2uzur_drain_worker_events(vm), 1u);
  }
  for (u32 i = (u32)n_peers(); i < c.fill_peers_to_limit; i++) {
    raise_ncp(100 + i, 2000 + i, 30);
    ASSERT_EQ(v2uzur_drain_worker_events(vm), 1u);
  }
  u64 peak_before = db_get_counts().peer4_count_peak;
  db_set_logging(true);
  vlib_log_clear();
  vlib_time_advance(5);

  c.raise();
  ASSERT_EQ(v2uzur_weqs_collect(), 1u);
  v2uzur_evt_t e = v2uzur_weqs[0].drain.back();
  v2uzur_weqs[0].drain.pop_back();
  int rebuild = 0;
  vlib_worker_thread_barrier_sync(vm);
  v2uzur_process_one_evt(vm, &e, &rebuild);
  db_rebuild_changed_vlans();
  vlib_worker_thread_barrier_release(vm);

  EXPECT_EQ(db_state(), c.state);
  EXPECT_EQ(rebuild, c.rebuild);
  EXPECT_EQ(take_log(), c.log);
  EXPECT_EQ(consistency(), "");
  // No peer is ever left without clients; one made for the event and deleted
  // again still shows in the peak.
  vlib_worker_thread_barrier_sync(vm);
  for (u32 p = 1; p <= 3; p++)
    if (peer_info_ip4 *pi = find_peer(p)) {
      EXPECT_TRUE(pi->clients_vector && !pi->clients_vector->empty()) << "p" << p;
    }
  vlib_worker_thread_barrier_release(vm);
  EXPECT_EQ(db_get_counts().peer4_count_peak - peak_before, c.peak_rise);
  if (c.p1_clients) {
    std::string order;
    if (peer_info_ip4 *p1 = find_peer(1); p1 && p1->clients_vector)
      for (client_info *ci : *p1->clients_vector)
        order += (order.empty() ? "c" : " c") + std::to_string(ci->client_mac[5]);
    EXPECT_EQ(order, c.p1_clients);
  }
  test_host_finish();
}

const std::string ncp_logs_p1_c1[] = {"notice New client and peer event received",
                                      "notice Client MAC: 02:00:00:00:00:01",
                                      "notice GRE Interface [Idx]: local0 [0]",
                                      "notice Peer IP: 10.0.0.1",
                                      "notice Local IP: 10.0.0.254",
                                      "notice VLAN Tag: 10",
                                      "notice Whitelist Check: Peer 10.0.0.1 is not allowed"};

std::vector<std::string> ncp_logs() {
  return std::vector<std::string>(std::begin(ncp_logs_p1_c1), std::end(ncp_logs_p1_c1));
}

const handler_case_t handler_cases[] = {
    {"ncp_creates_peer_and_client",
     {},
     0,
     0,
     [] { raise_ncp(1, 1, 10, 150); },
     "p1 | c1@p1 | rx c1 1/150 t5",
     1,
     ncp_logs(),
     1},
    {"ncp_both_known_counts_only",
     {{1, 1}},
     0,
     0,
     [] { raise_ncp(1, 1, 10, 50); },
     "p1 | c1@p1 | rx c1 2/150 t5",
     0,
     {}},
    {"ncp_known_peer_new_client",
     {{2, 1}},
     0,
     0,
     [] { raise_ncp(1, 1, 10, 150); },
     "p1 | c1@p1 c2@p1 | rx c1 1/150 t5",
     1,
     ncp_logs()},
    // The client was learned behind p2 meanwhile: the peer made for it goes.
    {"ncp_client_behind_other_peer_leaves_no_empty_peer",
     {{1, 2}},
     0,
     0,
     [] { raise_ncp(1, 1, 10, 50); },
     "p2 | c1@p2 | rx c1 2/150 t5",
     0,
     {"notice New peer 10.0.0.1 not kept: client MAC 02:00:00:00:00:01, vlan tag 10 is on peer "
      "10.0.0.2"},
     1},
    {"ncp_client_limit_deletes_new_peer",
     {{2, 2}},
     128,
     0,
     [] { raise_ncp(1, 1, 10); },
     "p2 | c2@p2",
     0,
     {"err Unable to create new client, maximum clients reached"},
     1},
    {"ncp_client_limit_keeps_known_peer",
     {{2, 1}},
     128,
     0,
     [] { raise_ncp(1, 1, 10); },
     "p1 | c2@p1",
     0,
     {"err Unable to create new client, maximum clients reached"}},
    {"ncp_peer_limit",
     {},
     0,
     128,
     [] { raise_ncp(1, 1, 10); },
     "|",
     0,
     {"err Unable to create new peer, maximum peers reached"}},
    {"nc_creates_client",
     {{2, 1}},
     0,
     0,
     [] { raise_nc(1, 1, 10, 150); },
     "p1 | c1@p1 c2@p1 | rx c1 1/150 t5",
     1,
     {"notice New client on existing peer", "notice Client MAC: 02:00:00:00:00:01",
      "notice Peer IP: 10.0.0.1", "notice VLAN Tag: 10"}},
    {"nc_known_client_counts_only",
     {{1, 1}},
     0,
     0,
     [] { raise_nc(1, 1, 10, 50); },
     "p1 | c1@p1 | rx c1 2/150 t5",
     0,
     {}},
    {"nc_missing_peer_skipped",
     {},
     0,
     0,
     [] { raise_nc(1, 1, 10); },
     "|",
     0,
     {"notice Peer not found for client event, skipping"}},
    {"nc_client_limit",
     {{2, 1}},
     128,
     0,
     [] { raise_nc(1, 1, 10); },
     "p1 | c2@p1",
     0,
     {"err Unable to create new client, maximum clients reached"}},
    {"np_moves_client_old_peer_kept",
     {{1, 2}, {2, 2}},
     0,
     0,
     [] { raise_np(1, 1, 10); },
     "p1 p2 | c1@p1 c2@p2 | rx c1 1/100 t5",
     1,
     {"notice Client MAC 02:00:00:00:00:01, vlan tag 10 changed from peer 10.0.0.2 to new "
      "peer 10.0.0.1"},
     1},
    {"np_moves_last_client_old_peer_deleted",
     {{1, 2}},
     0,
     0,
     [] { raise_np(1, 1, 10); },
     "p1 | c1@p1 | rx c1 1/100 t5",
     1,
     {"notice Client MAC 02:00:00:00:00:01, vlan tag 10 changed from peer 10.0.0.2 to new "
      "peer 10.0.0.1",
      "notice Peer4 10.0.0.2 has no clients after client move, deleting peer"},
     1},
    // An older copy of the event that moved it: the client stays where it is.
    {"np_same_peer_changes_nothing",
     {{1, 1}, {3, 1}},
     0,
     0,
     [] { raise_np(1, 1, 10); },
     "p1 | c1@p1 c3@p1 | rx c1 1/100 t0",
     0,
     {},
     0,
     "c1 c3"},
    {"np_missing_client_deletes_new_peer",
     {{2, 2}},
     0,
     0,
     [] { raise_np(1, 1, 10); },
     "p2 | c2@p2",
     0,
     {"notice Existing client not found for new peer event, skipping"},
     1},
    {"np_missing_client_keeps_known_peer",
     {{2, 1}},
     0,
     0,
     [] { raise_np(1, 1, 10); },
     "p1 | c2@p1",
     0,
     {"notice Existing client not found for new peer event, skipping"}},
    {"np_peer_limit",
     {{1, 1}},
     0,
     128,
     [] { raise_np(2, 1, 10); },
     "p1 | c1@p1 | rx c1 1/100 t0",
     0,
     {"err Unable to create new peer, maximum peers reached"}},
    {"pc_moves_client_old_peer_kept",
     {{1, 1}, {2, 2}, {3, 1}},
     0,
     0,
     [] { raise_pc(2, 1, 10); },
     "p1 p2 | c1@p2 c2@p2 c3@p1 | rx c1 1/100 t0",
     1,
     {"notice Client MAC 02:00:00:00:00:01, vlan tag 10 changed from peer 10.0.0.1 to "
      "10.0.0.2"}},
    {"pc_moves_last_client_old_peer_deleted",
     {{1, 1}, {2, 2}},
     0,
     0,
     [] { raise_pc(2, 1, 10); },
     "p2 | c1@p2 c2@p2 | rx c1 1/100 t0",
     1,
     {"notice Client MAC 02:00:00:00:00:01, vlan tag 10 changed from peer 10.0.0.1 to 10.0.0.2",
      "notice Peer4 10.0.0.1 has no clients after client move, deleting peer"}},
    {"pc_same_peer_changes_nothing",
     {{1, 1}},
     0,
     0,
     [] { raise_pc(1, 1, 10); },
     "p1 | c1@p1 | rx c1 1/100 t0",
     0,
     {}},
    {"pc_missing_peer_skipped",
     {{1, 1}},
     0,
     0,
     [] { raise_pc(2, 1, 10); },
     "p1 | c1@p1 | rx c1 1/100 t0",
     0,
     {"notice Peer not found for peer change event, skipping"}},
    {"pc_missing_client_skipped",
     {{1, 1}, {2, 2}},
     0,
     0,
     [] { raise_pc(2, 3, 10); },
     "p1 p2 | c1@p1 c2@p2 | rx c1 1/100 t0",
     0,
     {"notice Existing client not found for peer change event, skipping"}},
    {"log_event_written_with_its_level",
     {},
     0,
     0,
     [] { raise_log("hello", VLIB_LOG_LEVEL_ERR); },
     "|",
     0,
     {"err hello"}},
};

INSTANTIATE_TEST_SUITE_P(cases, v2uzur_handler, ::testing::ValuesIn(handler_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(v2uzur_learn, unknown_event_type_is_warned_and_skipped) {
  start();
  vlib_main_t *vm = vlib_get_main();
  test_warnings w;
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = (v2uzur_evt_type_t)9;
  int rebuild = 0;
  v2uzur_process_one_evt(vm, &e, &rebuild);
  std::vector<std::string> lines = w.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("v2uzur: unknown event type 9"), std::string::npos) << lines[0];
  EXPECT_EQ(rebuild, 0);
  EXPECT_EQ(take_log(), std::vector<std::string>{});
  test_host_finish();
}

// ---------------------------------------------------------------------------
// The drain: one bounded barrier period per call, newest first, threads in turn.

TEST(v2uzur_learn_threads, drain_order_over_three_threads) {
  start(2);
  vlib_main_t *vm = vlib_get_main();
  raise_log("t0 old");
  raise_log("t0 new");
  for (u32 ti = 1; ti <= 2; ti++)
    test_run_on_worker(ti, [ti] {
      // Worker messages take the worker path of the plug-in log.
      v2uzur_log_warn("t%u old", ti);
      v2uzur_log_warn("t%u new", ti);
    });
  EXPECT_EQ(take_log(), std::vector<std::string>{});  // not written on the workers
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 6u);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"notice t0 new", "warn t1 new", "warn t2 new",
                                                  "notice t0 old", "warn t1 old", "warn t2 old"}));
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 0u);
  test_host_finish();
}

// A period is bounded by time, not by a count: a backlog that fits goes in
// one; an exhausted period stops at the next look at the clock.
TEST(v2uzur_learn_threads, one_period_per_drain_then_older_ones) {
  start(2);
  vlib_main_t *vm = vlib_get_main();
  for (u32 i = 0; i < 100; i++) raise_log("m" + std::to_string(i));
  test_run_on_worker(2, [] {
    for (u32 i = 0; i < 10; i++) raise_log("w" + std::to_string(i));
  });
  // No time at all: the clock is first read after V2UZUR_EVT_DRAIN_CHECK.
  v2uzur_drain_set_period(0);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), (u32)V2UZUR_EVT_DRAIN_CHECK);
  std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), (size_t)V2UZUR_EVT_DRAIN_CHECK);
  EXPECT_EQ(log[0], "notice m99");
  EXPECT_EQ(log[1], "notice w9");
  EXPECT_EQ(log[7], "notice w6");
  // The rest in one period (a long one: a loaded host may preempt this
  // thread): rounds of one from each queue, then thread 0 alone.
  v2uzur_drain_set_period(10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 110u - V2UZUR_EVT_DRAIN_CHECK);
  log = take_log();
  ASSERT_EQ(log.size(), 110u - V2UZUR_EVT_DRAIN_CHECK);
  EXPECT_EQ(log[0], "notice m95");
  EXPECT_EQ(log[1], "notice w5");
  EXPECT_EQ(log[11], "notice w0");
  EXPECT_EQ(log[12], "notice m89");
  EXPECT_EQ(log.back(), "notice m0");
  // Raised meanwhile: the next drain collects it.
  raise_log("late");
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 1u);
  EXPECT_EQ(take_log(), std::vector<std::string>{"notice late"});
  v2uzur_drain_set_period(-1);
  test_host_finish();
}

// A client unknown or moving raises its event with every frame until the
// main thread has applied it; a queue keeps one pending event per client,
// the newest, counting the frames of those it replaced.
TEST(v2uzur_learn_threads, pending_events_fold_to_one_per_client) {
  start(1);
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  raise_ncp(1, 99, 10);  // peers 1 and 2, client 99 behind peer 1
  raise_ncp(2, 98, 10);
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 2u);
  test_run_on_worker(1, [] {
    raise_ncp(1, 7, 10, 30);
    raise_ncp(1, 7, 10, 30);
    raise_ncp(1, 7, 10, 30, 3);  // another receive interface: still client 7
    raise_nc(1, 5, 10, 100);
    raise_nc(1, 5, 10, 100);
    raise_nc(1, 6, 10, 50);
    raise_nc(1, 5, 10, 20);   // not next to its twin, still folded
    raise_nc(1, 5, 11, 100);  // another VLAN: another client
    raise_pc(2, 99, 10);      // a move, seen again and again...
    raise_pc(2, 99, 10);
    raise_pc(2, 99, 10);
    raise_np(3, 99, 10);  // ...then through a new peer: the newest counts
    raise_log("same");
    raise_log("same");  // log texts are never folded
    // However many other clients come in between.
    raise_nc(1, 8, 10, 10);
    for (u32 i = 0; i < 40; i++) raise_nc(1, 200 + i, 10);
    raise_nc(1, 8, 10, 10);
  });
  const std::vector<v2uzur_evt_t> &pending = v2uzur_weqs[1].pending;
  ASSERT_EQ(pending.size(), 8u + 40);
  EXPECT_EQ(pending[0].ncp.n_folded, 2u);
  EXPECT_EQ(pending[0].ncp.rx_bytes, 90u);
  EXPECT_EQ(pending[0].ncp.gre_sw_if_index, 3u);
  EXPECT_EQ(pending[1].nc.n_folded, 2u);
  EXPECT_EQ(pending[1].nc.rx_bytes, 220u);
  EXPECT_EQ(pending[4].type, V2UZUR_EVT_NEW_PEER);
  EXPECT_EQ(pending[7].nc.n_folded, 1u);

  // Folding loses no frame: the counts come out as without it.
  while (v2uzur_drain_worker_events(vm)) {
  }
  auto rx = [](u32 client, u16 vlan) {
    client_info *c = find_client(client, vlan);
    return c ? std::to_string(c->stats[0].rx_packets) + "/" + std::to_string(c->stats[0].rx_bytes)
             : std::string("none");
  };
  EXPECT_EQ(rx(7, 10), "3/90");
  EXPECT_EQ(rx(5, 10), "3/220");
  EXPECT_EQ(rx(6, 10), "1/50");
  EXPECT_EQ(rx(5, 11), "1/100");
  EXPECT_EQ(rx(8, 10), "2/20");
  ASSERT_NE(find_peer(3), nullptr);
  EXPECT_EQ(find_client(99, 10)->peer4, find_peer(3));
  // A collected batch starts the index afresh: the same client queues again.
  test_run_on_worker(1, [] {
    raise_nc(1, 300, 10);
    raise_nc(1, 300, 10);
  });
  EXPECT_EQ(v2uzur_weqs[1].pending.size(), 1u);
  v2uzur_weqs_collect();
  test_run_on_worker(1, [] { raise_nc(1, 300, 10); });
  EXPECT_EQ(v2uzur_weqs[1].pending.size(), 1u);
  EXPECT_EQ(v2uzur_weqs[1].drain.size(), 1u);
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// Events for clients learned meanwhile only count frames: they are applied
// without a barrier period and outside the 64 of one.
TEST(v2uzur_learn, repeats_for_learned_clients_need_no_barrier_period) {
  start();
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  raise_ncp(1, 1000, 10);
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 1u);
  for (u32 c = 0; c < 100; c++) raise_nc(1, c, 10, 10);
  while (v2uzur_drain_worker_events(vm)) {
  }
  ASSERT_EQ(n_clients(), 101u);

  // 100 repeats (not foldable: different clients), one new client amid them.
  for (u32 c = 0; c < 50; c++) raise_nc(1, c, 10, 10);
  raise_nc(1, 500, 10, 10);
  for (u32 c = 50; c < 100; c++) raise_ncp(1, c, 10, 10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 101u);
  EXPECT_EQ(n_clients(), 102u);
  EXPECT_TRUE(v2uzur_weqs[0].drain.empty());
  for (u32 c = 0; c < 100; c++) {
    client_info *ci = find_client(c, 10);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->stats[0].rx_packets, 2u) << c;
    EXPECT_EQ(ci->stats[0].rx_bytes, 20u) << c;
  }
  // The peer counts the same frames as its clients, repeats and creations alike.
  peer_info_ip4 *peer = find_client(0, 10)->peer4;
  u64 frames = 0, bytes = 0;
  for (const client_info *ci : *peer->clients_vector) {
    frames += ci->stats[0].rx_packets;
    bytes += ci->stats[0].rx_bytes;
  }
  EXPECT_EQ(frames, 100u * 2 + 2);
  EXPECT_EQ(db_peer_stats_sum(peer).rx_packets, frames);
  EXPECT_EQ(db_peer_stats_sum(peer).rx_bytes, bytes);
  // Repeats alone: all applied, none in a barrier period.
  for (u32 c = 0; c < 100; c++) raise_nc(1, c, 10, 10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 100u);
  EXPECT_TRUE(v2uzur_weqs[0].drain.empty());
  EXPECT_EQ(find_client(7, 10)->stats[0].rx_packets, 3u);
  // A repeat naming a peer that is gone is no repeat: it is skipped as before.
  db_set_logging(true);
  vlib_log_clear();
  raise_nc(2, 7, 10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 1u);
  EXPECT_EQ(take_log(),
            std::vector<std::string>{"notice Peer not found for client event, skipping"});
  test_host_finish();
}

// A client flipping between two peers (a bridging loop) moves at once a few
// times, then at a bounded rate; each move held back is counted, its event
// needs no barrier period, and other clients still move freely.
TEST(v2uzur_learn, roaming_storm_is_damped_and_counted) {
  start();
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  raise_ncp(1, 1, 10);
  raise_ncp(2, 2, 10);
  raise_ncp(1, 3, 10);
  raise_ncp(1, 7, 10);  // residents: peers 1 and 2 never go empty
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 4u);
  u64 barriers = vlib_worker_thread_barrier_n_syncs();

  // Client 1 flips peers on every drain.
  u32 moved = 0;
  for (u32 i = 0; i < 20; i++) {
    peer_info_ip4 *before = find_client(1, 10)->peer4;
    raise_pc(before == find_peer(1) ? 2 : 1, 1, 10);
    v2uzur_drain_worker_events(vm);
    moved += find_client(1, 10)->peer4 != before;
  }
  EXPECT_EQ(moved, (u32)V2UZUR_MOVE_DAMP_BURST);
  EXPECT_EQ(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MOVE_DAMPED), 20u - V2UZUR_MOVE_DAMP_BURST);
  // The damped ones stopped nobody.
  EXPECT_EQ(vlib_worker_thread_barrier_n_syncs() - barriers, (u64)V2UZUR_MOVE_DAMP_BURST);

  // Another client moves at once, also through a new peer.
  raise_pc(2, 3, 10);
  v2uzur_drain_worker_events(vm);
  EXPECT_EQ(find_client(3, 10)->peer4, find_peer(2));
  raise_np(4, 3, 10);
  v2uzur_drain_worker_events(vm);
  EXPECT_EQ(find_client(3, 10)->peer4, find_peer(4));

  // A damped move through a new peer creates no peer.
  peer_info_ip4 *at = find_client(1, 10)->peer4;
  raise_np(5, 1, 10);
  v2uzur_drain_worker_events(vm);
  EXPECT_EQ(find_peer(5), nullptr);
  EXPECT_EQ(find_client(1, 10)->peer4, at);
  EXPECT_EQ(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MOVE_DAMPED), 21u - V2UZUR_MOVE_DAMP_BURST);

  // Its allowance comes back with time: one move per interval.
  vlib_time_advance(V2UZUR_MOVE_DAMP_INTERVAL * 1.01);
  raise_pc(at == find_peer(1) ? 2 : 1, 1, 10);
  raise_ncp(9, 9, 10);  // not damped, whatever the clock
  v2uzur_drain_worker_events(vm);
  EXPECT_NE(find_client(1, 10)->peer4, at);
  at = find_client(1, 10)->peer4;
  raise_pc(at == find_peer(1) ? 2 : 1, 1, 10);
  v2uzur_drain_worker_events(vm);
  EXPECT_EQ(find_client(1, 10)->peer4, at);
  EXPECT_EQ(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MOVE_DAMPED), 22u - V2UZUR_MOVE_DAMP_BURST);
  std::string errors = test_cli_ok("show errors");
  EXPECT_NE(errors.find("client moves damped (changing peer too fast)"), std::string::npos)
      << errors;
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// Refusals at the limits are counted whether or not logging is on; the
// texts stay behind the switch.
TEST(v2uzur_learn, limit_refusals_are_counted_with_logging_off) {
  start();
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  for (u32 p = 1; p <= 128; p++) raise_ncp(p, p, 10);
  while (v2uzur_drain_worker_events(vm)) {
  }
  ASSERT_EQ(n_peers(), 128u);
  ASSERT_EQ(n_clients(), 128u);
  raise_ncp(200, 200, 10);  // no room for the peer
  raise_nc(1, 201, 10);     // no room for the client
  raise_nc(2, 202, 10);
  v2uzur_drain_worker_events(vm);
  EXPECT_EQ(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MAX_PEERS), 1u);
  EXPECT_EQ(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MAX_CLIENTS), 2u);
  EXPECT_EQ(take_log(), std::vector<std::string>{});
  std::string info = test_cli_ok("show v2uzur info");
  EXPECT_NE(info.find("  Refused (Peer Limit/Client Limit/Peer Table Full): 1/2/0\n"),
            std::string::npos)
      << info;
  std::string errors = test_cli_ok("show errors");
  EXPECT_NE(errors.find("new peers refused (maximum peers reached)"), std::string::npos) << errors;
  EXPECT_NE(errors.find("new clients refused (maximum clients reached)"), std::string::npos);
  test_host_finish();
}

// Removing a whitelist entry removes at once the peers only it admitted,
// with their clients and flood entries, and the queued events that would
// bring them back; peers still admitted otherwise stay.
TEST(v2uzur_learn_threads, whitelist_removal_takes_its_peers_away) {
  start(1);
  vlib_main_t *vm = vlib_get_main();
  test_cli_ok("create packet-generator interface pg0");  // sw_if_index 2
  test_cli_ok("v2uzur allow ipv4 10.0.0.0/30");          // peers 1..3
  test_cli_ok("v2uzur allow ipv4 10.0.0.2/32");
  test_cli_ok("v2uzur bind interface pg0");
  raise_ncp(1, 1, 10);
  raise_ncp(2, 2, 10);
  raise_ncp(3, 3, 10);
  raise_ncp(3, 4, 20);
  raise_ncp(9, 9, 10, 100, 2);  // admitted through pg0 alone
  while (v2uzur_drain_worker_events(vm)) {
  }
  ASSERT_EQ(n_peers(), 4u);
  test_run_on_worker(1, [] { raise_ncp(1, 5, 10); });  // pending: peer 1 again
  vlib_log_clear();

  test_cli_ok("v2uzur allow ipv4 10.0.0.0/30 del");
  EXPECT_EQ(find_peer(1), nullptr);
  EXPECT_EQ(find_peer(3), nullptr);
  EXPECT_NE(find_peer(2), nullptr);  // its own /32 still admits it
  EXPECT_NE(find_peer(9), nullptr);
  EXPECT_EQ(find_client(3, 10), nullptr);
  EXPECT_EQ(find_client(4, 20), nullptr);
  EXPECT_EQ(n_clients(), 2u);
  EXPECT_EQ(vlan_peers(20), peer_list{});
  // (Learned newest first: peer 9 has the lowest pool index, peer 1 the highest.)
  EXPECT_EQ(vlan_peers(10), (peer_list{find_peer(9), find_peer(2)}));
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "notice Peer4 10.0.0.3 is no longer whitelisted, deleting peer and its clients",
                "notice Peer4 10.0.0.1 is no longer whitelisted, deleting peer and its clients"}));
  while (v2uzur_drain_worker_events(vm)) {
  }
  EXPECT_EQ(find_peer(1), nullptr);  // the pending event is gone too

  test_cli_ok("v2uzur bind interface pg0 del");
  EXPECT_EQ(find_peer(9), nullptr);
  EXPECT_NE(find_peer(2), nullptr);
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// ---------------------------------------------------------------------------
// The process on the manual clock.

u64 log_count() {
  u64 n = 0;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur") n++;
  return n;
}

TEST(v2uzur_learn, process_woken_by_the_tunnel_and_new_clients_then_backlog_then_idle) {
  // Without a tunnel the process looks once a second; creating the tunnel
  // wakes it at once (at 0.5 here, not at 1.0).
  test_host_start();
  vlib_host_run_for(0.5);
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel client-timeout 60"), "v2uzur0\n");
  test_cli_ok("v2uzur logging enable");
  vlib_host_run_for(0.00005);  // the woken look, which finds nothing
  vlib_log_clear();
  for (u32 i = 0; i < 100; i++) raise_log("e" + std::to_string(i));
  v2uzur_drain_set_period(10);  // all 100 in one period, even on a loaded host

  vlib_host_run_for(0.09);
  EXPECT_EQ(log_count(), 0u);
  vlib_host_run_for(0.00997);  // 0.1 s after the woken look: the next drain, one period
  EXPECT_EQ(log_count(), 100u);

  // Idle now: the next look is 0.1 s after the drain that found nothing.
  vlib_host_run_for(0.01);
  raise_log("later");
  vlib_host_run_for(0.08);
  EXPECT_EQ(log_count(), 100u);
  vlib_host_run_for(0.02);
  EXPECT_EQ(log_count(), 101u);

  // An event that creates a client does not wait for the next look.
  vlib_host_run_for(0.01);
  raise_ncp(1, 1, 10);
  vlib_host_run_for(0.00005);
  EXPECT_EQ(n_clients(), 1u);
  raise_nc(1, 2, 10);
  vlib_host_run_for(0.00005);
  EXPECT_EQ(n_clients(), 2u);
  v2uzur_drain_set_period(-1);
  test_host_finish();
}

TEST(v2uzur_learn_threads, nothing_applied_aged_or_reported_without_a_tunnel) {
  test_host_start({.workers = 1});
  // The database exists, the tunnel does not.
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel client-timeout 60"), "v2uzur0\n");
  test_cli_ok("create v2uzur tunnel instance 0 del");
  ASSERT_TRUE(db_initialized());
  ASSERT_EQ(gre_main.tunnels.elts(), 0u);
  test_cli_ok("v2uzur logging enable");
  vlib_log_clear();

  raise_ncp(1, 1, 10);
  test_run_on_worker(1, [] {
    for (u32 i = 0; i < V2UZUR_EVT_QUEUE_CAPACITY + 1; i++) raise_pc(1, 100 + i, 10);
  });
  vlib_host_run_for(70);
  EXPECT_EQ(n_peers(), 0u);
  EXPECT_EQ(v2uzur_weqs[0].pending.size() + v2uzur_weqs[0].drain.size(), 1u);
  EXPECT_EQ(v2uzur_weqs[1].drops.load(), 1u);
  EXPECT_EQ(take_log(), std::vector<std::string>{});

  // A tunnel again: the backlog is applied and the drops are reported.
  ASSERT_EQ(test_cli_ok("create v2uzur tunnel client-timeout 60"), "v2uzur0\n");
  vlib_host_run_for(2);
  EXPECT_EQ(n_peers(), 1u);
  EXPECT_EQ(n_clients(), 1u);
  EXPECT_EQ(v2uzur_weqs[1].drops.load(), 0u);
  std::vector<std::string> log = take_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "warn Worker 1 dropped 1 events (queue full)"),
            log.end());
  test_host_finish();
}

// ---------------------------------------------------------------------------
// Ageing.

// last_seen of one client per thread, set with the workers stopped.
void set_seen(client_info *c, u32 thread_index, f64 t) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  c->stats[thread_index].last_seen = t;
  vlib_worker_thread_barrier_release(vm);
}

struct ageing_step_t {
  u32 thread_index;
  f64 seen;    // sets this thread's last_seen first (negative: nothing)
  f64 now;     // then runs one pass at this time
  bool alive;  // and expects the client alive afterwards
};

struct ageing_case_t {
  const char *name;
  std::vector<ageing_step_t> steps;
  const char *removal_log;  // the notice of the pass that removed it
};

void PrintTo(const ageing_case_t &c, std::ostream *os) {
  *os << c.name;
}

class v2uzur_ageing : public ::testing::TestWithParam<ageing_case_t> {};

TEST_P(v2uzur_ageing, newest_last_seen_over_threads_decides) {
  const ageing_case_t &c = GetParam();
  start(2);
  vlib_main_t *vm = vlib_get_main();
  raise_ncp(1, 1, 10);
  raise_ncp(1, 2, 10);  // keeps the peer alive
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 2u);
  client_info *keep = find_client(2, 10);
  ASSERT_NE(keep, nullptr);
  take_log();
  for (const ageing_step_t &s : c.steps) {
    client_info *cl = find_client(1, 10);
    ASSERT_NE(cl, nullptr);
    if (s.seen >= 0) set_seen(cl, s.thread_index, s.seen);
    set_seen(keep, 0, s.now);
    vlib_time_advance(s.now - vlib_time_now(vm));
    ASSERT_EQ(vlib_time_now(vm), s.now);
    periodic_cleanup();
    EXPECT_EQ(find_client(1, 10) != nullptr, s.alive) << "at " << s.now;
    std::vector<std::string> log = take_log();
    if (!s.alive) {
      EXPECT_EQ(log, std::vector<std::string>{c.removal_log});
      break;
    }
    EXPECT_EQ(log, std::vector<std::string>{});
  }
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

const ageing_case_t ageing_cases[] = {
    {"exactly_timeout_stays_one_more_second_goes",
     {{0, 100, 160, true}, {0, -1, 161, false}},
     "notice Client 02:00:00:00:00:01 not seen for 61.00 seconds, marking for deletion"},
    {"kept_alive_by_another_thread",
     {{0, 100, 150, true}, {1, 140, 161, true}, {0, -1, 200, true}, {0, -1, 200.5, false}},
     "notice Client 02:00:00:00:00:01 not seen for 60.50 seconds, marking for deletion"},
    {"newest_of_three_threads",
     {{2, 120, 130, true}, {0, 110, 180, true}, {1, 5, 181, false}},
     "notice Client 02:00:00:00:00:01 not seen for 61.00 seconds, marking for deletion"},
    // Passes that find the client recent need not look again; one that would
    // go stale looks again and finds the newer time.
    {"heard_again_after_an_earlier_pass",
     {{0, 100, 101, true},
      {0, -1, 102, true},
      {2, 158, 161, true},
      {0, -1, 218, true},
      {0, -1, 218.25, false}},
     "notice Client 02:00:00:00:00:01 not seen for 60.25 seconds, marking for deletion"},
};

INSTANTIATE_TEST_SUITE_P(cases, v2uzur_ageing, ::testing::ValuesIn(ageing_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(v2uzur_learn, ageing_removes_peer_with_its_last_client_and_its_flood_entry) {
  start();
  vlib_main_t *vm = vlib_get_main();
  raise_ncp(1, 1, 10);
  raise_ncp(1, 2, 20);
  raise_ncp(2, 3, 10);
  raise_ncp(3, 4, 10);
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 4u);
  peer_info_ip4 *p1 = find_peer(1), *p2 = find_peer(2), *p3 = find_peer(3);
  // Applied newest first: p3 took the first pool slot. Lists follow the pool.
  EXPECT_EQ(vlan_peers(10), (peer_list{p3, p2, p1}));
  EXPECT_EQ(vlan_peers(20), (peer_list{p1}));
  take_log();

  // Clients 1 and 3 stay quiet; 2 and 4 are heard at 50.
  set_seen(find_client(2, 20), 0, 50);
  set_seen(find_client(4, 10), 0, 50);
  vlib_time_advance(61);
  periodic_cleanup();
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "notice Client 02:00:00:00:00:03 not seen for 61.00 seconds, marking for deletion",
                "notice Client 02:00:00:00:00:01 not seen for 61.00 seconds, marking for deletion",
                "notice Peer4 10.0.0.2 has no clients, deleting peer"}));
  EXPECT_EQ(find_peer(2), nullptr);
  EXPECT_EQ(find_client(1, 10), nullptr);
  EXPECT_EQ(n_clients(), 2u);
  EXPECT_EQ(vlan_peers(10), (peer_list{p3}));
  EXPECT_EQ(vlan_peers(20), (peer_list{p1}));
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// The workers run between the walk and the deletion: a client heard in
// between stays, and so does its peer.
TEST(v2uzur_learn, heard_again_after_the_walk_is_kept) {
  start();
  vlib_main_t *vm = vlib_get_main();
  raise_ncp(1, 1, 10);
  raise_ncp(1, 2, 10);
  raise_ncp(2, 3, 10);
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 3u);
  take_log();
  vlib_time_advance(61);
  f64 now = vlib_time_now(vm);
  std::vector<db_idle_client_t> idle;
  periodic_cleanup_walk(now, 60, &idle);
  ASSERT_EQ(idle.size(), 3u);
  set_seen(find_client(2, 10), 0, now);
  periodic_cleanup_delete(now, 60, idle);
  EXPECT_EQ(find_client(1, 10), nullptr);
  EXPECT_NE(find_client(2, 10), nullptr);
  EXPECT_EQ(find_client(3, 10), nullptr);
  EXPECT_NE(find_peer(1), nullptr);
  EXPECT_EQ(find_peer(2), nullptr);
  // Applied newest first: client 3 took the first pool slot. Only the
  // clients that went are announced.
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{
                "notice Client 02:00:00:00:00:03 not seen for 61.00 seconds, marking for deletion",
                "notice Client 02:00:00:00:00:01 not seen for 61.00 seconds, marking for deletion",
                "notice Peer4 10.0.0.2 has no clients, deleting peer"}));
  EXPECT_EQ(vlan_peers(10), (peer_list{find_peer(1)}));
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

TEST(v2uzur_learn, learned_then_forgotten_by_the_process) {
  start();
  raise_ncp(1, 1, 10);
  raise_ncp(2, 2, 0);
  vlib_host_run_for(1.5);
  EXPECT_EQ(n_clients(), 2u);
  EXPECT_EQ(vlan_peers(0), (peer_list{find_peer(2)}));
  // Learned at once at 0: still there at 59.9, gone by the pass after 61 s.
  vlib_host_run_for(58.4);
  EXPECT_EQ(n_clients(), 2u);
  vlib_host_run_for(1.2);
  EXPECT_EQ(n_clients(), 0u);
  EXPECT_EQ(n_peers(), 0u);
  EXPECT_EQ(db_get_vlan_peers(0), nullptr);
  EXPECT_EQ(db_get_vlan_peers(10), nullptr);
  EXPECT_EQ(db_get_counts().client_count_peak, 2u);
  test_host_finish();
}

// Ageing a crowd: the cleanup never stops the workers, and still forgets
// exactly the idle clients, the peers they leave empty, and those peers'
// places in the flood lists; the records are freed once the workers have
// passed a quiescent point.
// Sanitizer and unoptimised builds walk and delete several times slower.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr u32 crowd_clients = 200000;
#else
constexpr u32 crowd_clients = 50000;
#endif

TEST(v2uzur_learn_threads, ageing_a_crowd_does_not_stop_the_workers) {
  constexpr u32 n = crowd_clients, n_peer = 1000;
  // Peers 1..250 lose all their clients; of the others', every third goes.
  auto idle = [](u32 i) { return i % n_peer < 250 || i % 3 == 0; };
  auto peer_of = [](u32 i) { return 1 + i % n_peer; };
  auto vlan_of = [](u32 i) { return (u16)(i % 4); };
  start(2, " client-timeout 60 max-peers 1024 max-clients " + std::to_string(n));
  test_cli_ok("v2uzur logging disable");
  vlib_main_t *vm = vlib_get_main();
  vlib_time_advance(100);

  vlib_worker_thread_barrier_sync(vm);
  std::vector<peer_info_ip4 *> peers(n_peer + 1);
  for (u32 p = 1; p <= n_peer; p++) {
    clib_bihash_kv_16_8_t kv = peer_kv(p);
    peers[p] = db_create_peer4(&kv, 0);
    ASSERT_NE(peers[p], nullptr);
    peers[p]->peer_ip = peer_ip(p);
  }
  u32 n_live = 0;
  for (u32 i = 0; i < n; i++) {
    clib_bihash_kv_16_8_t kv = client_kv(i, vlan_of(i));
    client_info *c = db_create_client(&kv);
    ASSERT_NE(c, nullptr);
    mac_of(i, c->client_mac);
    c->vlan_tag = vlan_of(i);
    db_attach_client_to_peer(c, peers[peer_of(i)]);
    // Live ones heard on a worker only, idle ones last on the main thread.
    c->stats[idle(i) ? 0 : 1 + i % 2].last_seen = idle(i) ? 30 : 95;
    n_live += !idle(i);
  }
  db_rebuild_changed_vlans();
  vlib_worker_thread_barrier_release(vm);
  ASSERT_EQ(consistency(), "");

  u64 syncs_before = vlib_worker_thread_barrier_n_syncs();
  periodic_cleanup();
  EXPECT_EQ(vlib_worker_thread_barrier_n_syncs(), syncs_before);
  // The retired records wait for the workers' next turn, then go.
  while (db_reclaim() > 0) std::this_thread::yield();

  EXPECT_EQ(n_clients(), n_live);
  EXPECT_EQ(n_peers(), n_peer - 250);
  u32 wrong = 0;
  for (u32 i = 0; i < n; i++) wrong += (find_client(i, vlan_of(i)) != nullptr) == idle(i);
  EXPECT_EQ(wrong, 0u);
  for (u32 p = 1; p <= n_peer; p++) EXPECT_EQ(find_peer(p) != nullptr, p > 250) << p;
  // Peer p's clients are all on VLAN (p - 1) % 4; the lists follow the pool.
  for (u16 v = 0; v < 4; v++) {
    peer_list expect;
    for (u32 p = 251; p <= n_peer; p++)
      if ((p - 1) % 4 == v) expect.push_back(peers[p]);
    EXPECT_EQ(vlan_peers(v), expect) << v;
  }
  EXPECT_EQ(consistency(), "");

  // Nothing idle left: a pass over the live ones forgets none.
  periodic_cleanup();
  EXPECT_EQ(n_clients(), n_live);
  test_host_finish();
}

// New clients behind known peers go in with the workers running, whichever
// thread raised them; a new peer, a move and the clients behind a peer made
// in the same drain still come out as before. Workers keep forwarding to
// the clients meanwhile, so the table's value must name the peer at once.
TEST(v2uzur_learn_threads, new_clients_behind_known_peers_stop_no_worker) {
  start(2);
  db_set_logging(false);
  vlib_main_t *vm = vlib_get_main();
  // The lists follow the pool; the peers as a set.
  auto peers_on = [](u16 vlan) {
    peer_list l = vlan_peers(vlan);
    std::sort(l.begin(), l.end());
    return l;
  };
  auto set_of = [](peer_list l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  raise_ncp(1, 1, 10);
  raise_ncp(2, 2, 10);
  ASSERT_EQ(v2uzur_drain_worker_events(vm), 2u);

  u64 syncs = vlib_worker_thread_barrier_n_syncs();
  raise_ncp(1, 3, 20);  // a VLAN new to the peer: its list is made
  raise_nc(2, 4, 10);
  test_run_on_worker(1, [] { raise_ncp(1, 5, 10); });
  test_run_on_worker(2, [] { raise_nc(2, 6, 20); });
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 4u);
  EXPECT_EQ(vlib_worker_thread_barrier_n_syncs(), syncs);
  for (auto [client, vlan, peer] :
       std::vector<std::tuple<u32, u16, u32>>{{3, 20, 1}, {4, 10, 2}, {5, 10, 1}, {6, 20, 2}}) {
    client_info *c = find_client(client, vlan);
    ASSERT_NE(c, nullptr) << client;
    EXPECT_EQ(c->peer4, find_peer(peer)) << client;
    clib_bihash_kv_16_8_t kv = client_kv(client, vlan);
    ASSERT_EQ(clib_bihash_search_16_8(db_client_table(), &kv, &kv), 0) << client;
    EXPECT_EQ(kv.value, db_client_value((u32)c->pool_idx, find_peer(peer))) << client;
  }
  EXPECT_EQ(peers_on(20), set_of({find_peer(1), find_peer(2)}));

  // A new peer takes a period; the client behind it raised after it, too
  // (the peer exists by then), and a client behind a known one none.
  syncs = vlib_worker_thread_barrier_n_syncs();
  raise_ncp(3, 7, 10);
  raise_ncp(3, 8, 10);
  raise_ncp(1, 9, 10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 3u);
  EXPECT_EQ(vlib_worker_thread_barrier_n_syncs() - syncs, 1u);
  EXPECT_EQ(find_client(7, 10)->peer4, find_peer(3));
  EXPECT_EQ(find_client(8, 10)->peer4, find_peer(3));
  EXPECT_EQ(peers_on(10), set_of({find_peer(1), find_peer(2), find_peer(3)}));

  // Moves that empty peer 3: it is freed with the workers stopped, and out
  // of the flood list before they run again.
  raise_pc(1, 7, 10);
  raise_pc(1, 8, 10);
  EXPECT_EQ(v2uzur_drain_worker_events(vm), 2u);
  EXPECT_EQ(find_peer(3), nullptr);
  EXPECT_EQ(peers_on(10), set_of({find_peer(1), find_peer(2)}));
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// ---------------------------------------------------------------------------
// The flood lists kept by changed VLAN agree with a full rebuild.

TEST(v2uzur_learn, random_events_keep_tables_and_flood_lists_in_agreement) {
  start(0, " max-peers 128 max-clients 512");
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  std::mt19937 rng(7);
  for (u32 round = 0; round < 300; round++) {
    for (u32 k = 0; k < 20; k++) {
      u32 peer = 1 + rng() % 12, client = 1 + rng() % 400;
      u16 vlan = (u16)(rng() % 5);
      switch (rng() % 4) {
        case 0:
          raise_ncp(peer, client, vlan);
          break;
        case 1:
          raise_nc(peer, client, vlan);
          break;
        case 2:
          raise_np(peer, client, vlan);
          break;
        default:
          raise_pc(peer, client, vlan);
          break;
      }
    }
    while (v2uzur_drain_worker_events(vm)) {
    }
    if (round % 10 == 0) {
      // Some clients are heard again, the rest age out.
      vlib_worker_thread_barrier_sync(vm);
      for (u32 c = 1; c <= 400; c++)
        for (u16 v = 0; v < 5; v++)
          if (client_info *ci = find_client(c, v); ci && rng() % 2)
            ci->stats[0].last_seen = vlib_time_now(vm) + 30;
      vlib_worker_thread_barrier_release(vm);
      vlib_time_advance(61);
      periodic_cleanup();
    }
    ASSERT_EQ(consistency(), "") << "round " << round;
    ASSERT_EQ(db_n_changed_vlans(), 0u);
  }
  EXPECT_GT(n_clients(), 50u);
  // The lists kept by changed VLAN are exactly the full rebuild's.
  std::vector<peer_list> kept;
  for (u16 v = 0; v < 5; v++) kept.push_back(vlan_peers(v));
  db_rebuild_peer_vlan_vector();
  for (u16 v = 0; v < 5; v++) EXPECT_EQ(vlan_peers(v), kept[v]) << "vlan " << v;
  test_host_finish();
}

// ---------------------------------------------------------------------------
// Workers meet thousands of new clients across peers, as the receive node
// would, while the process learns and ages them and show commands take
// snapshots.

constexpr u32 stress_peers = 24, stress_window = 1500, stress_vlans = 3;
std::atomic<u64> stress_bad{0}, stress_heard{0};
// The clients heard move on as the rounds go, so older ones age out while
// traffic goes on.
std::atomic<u32> stress_round{0};

void stress_poll(u32 ti) {
  thread_local std::minstd_rand rng(ti * 7919);
  vlib_main_t *vm = vlib_get_main();
  u32 first_client = 1 + stress_round.load(std::memory_order_relaxed) * (stress_window / 2);
  for (u32 k = 0; k < 16; k++) {
    u32 peer = 1 + rng() % stress_peers, client = first_client + rng() % stress_window;
    u16 vlan = (u16)(rng() % stress_vlans);
    clib_bihash_kv_16_8_t kc = client_kv(client, vlan), kp = peer_kv(peer);
    client_info *c = db_lookup_client(&kc);
    peer_info_ip4 *p = db_lookup_peer4(&kp);
    if (!c && !p) {
      raise_ncp(peer, client, vlan, 64);
    } else if (!c) {
      raise_nc(peer, client, vlan, 64);
    } else if (!p) {
      raise_np(peer, client, vlan);
    } else if (c->peer4 != p && rng() % 8 == 0) {
      raise_pc(peer, client, vlan);
    } else {
      u8 mac[6];
      mac_of(client, mac);
      if (memcmp(c->client_mac, mac, 6) != 0 || c->vlan_tag != vlan || !c->peer4)
        stress_bad.fetch_add(1, std::memory_order_relaxed);
      c->stats[ti].rx_packets++;
      // As the receive node stores it: ageing reads it meanwhile.
      std::atomic_ref<f64>(c->stats[ti].last_seen)
          .store(vlib_time_now(vm), std::memory_order_relaxed);
      stress_heard.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // What the flood node reads: the lists and the listed peers' records.
  for (u16 vlan = 0; vlan < stress_vlans; vlan++)
    if (const db_flood_list_t *l = db_get_vlan_flood(vlan))
      for (size_t k = 0; k < l->peers.size(); k++) {
        peer_info_ip4 *p = l->peers[k];
        adj_index_t ai = std::atomic_ref<adj_index_t>(p->adj_index).load(std::memory_order_acquire);
        if (l->pool_index[k] != p->pool_idx || ai != ADJ_INDEX_INVALID)
          stress_bad.fetch_add(1, std::memory_order_relaxed);
      }
}

class v2uzur_learn_stress : public ::testing::TestWithParam<u32> {};

TEST_P(v2uzur_learn_stress, workers_learn_while_ageing_and_shows_run) {
  start(GetParam(), " max-peers 128 max-clients 4096");
  vlib_main_t *vm = vlib_get_main();
  db_set_logging(false);
  test_set_worker_poll(stress_poll);
  auto t0 = std::chrono::steady_clock::now();
  u64 peak_seen = 0;
  for (u32 round = 0;
       round < 5 || std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000);
       round++) {
    vlib_host_run_for(0.02);
    test_cli_ok(round % 3 == 0   ? "show v2uzur clients"
                : round % 3 == 1 ? "show v2uzur peers"
                                 : "show v2uzur info");
    peak_seen = std::max(peak_seen, n_clients());
    // Ageing passes during traffic find the clients of earlier rounds idle.
    vlib_time_advance(25);
    stress_round.store(round + 1, std::memory_order_relaxed);
    if (round == 3) db_set_logging(true);  // worker log events too, from here on
  }
  test_set_worker_poll(nullptr);
  while (v2uzur_drain_worker_events(vm)) {
  }
  EXPECT_EQ(consistency(), "");
  EXPECT_EQ(stress_bad.load(), 0u);
  db_counts_t counts = db_get_counts();
  EXPECT_GT(peak_seen, 1000u);
  // Clients of the early rounds are gone: far fewer than were ever learned.
  EXPECT_LT(counts.client_count, (u64)stress_round.load() * stress_window / 2 * stress_vlans);
  EXPECT_GT(stress_heard.load(), 0u);

  // A snapshot agrees with the tables; no peer is left without clients.
  std::string info = test_cli_ok("show v2uzur info");
  EXPECT_NE(info.find("Clients (Current/Peak/Max): " + std::to_string(counts.client_count) + "/"),
            std::string::npos)
      << info;
  peer_info_report_t *reports = nullptr;
  u32 n = db_export_peers(&reports);
  EXPECT_EQ(n, counts.peer4_count);
  u64 listed = 0;
  for (u32 i = 0; i < n; i++) {
    std::vector<peer_client_info_report_t *> *v = reports[i].peer_clients_report_vector;
    EXPECT_TRUE(v && !v->empty()) << "a peer without clients";
    listed += v ? v->size() : 0;
  }
  db_export_peers_free(&reports, n);
  EXPECT_EQ(listed, counts.client_count);

  // Silence: everything ages out at the next pass, and the peers with it.
  vlib_time_advance(61);
  vlib_host_run_for(1.2);
  EXPECT_EQ(n_clients(), 0u);
  EXPECT_EQ(n_peers(), 0u);
  for (u16 vlan = 0; vlan < stress_vlans; vlan++) EXPECT_EQ(db_get_vlan_peers(vlan), nullptr);
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// The same through the receive path: GRE from eight peers carrying 12288
// clients on three VLANs, generated on the workers, while ageing passes and
// show commands run; every so often the traffic stops long enough for all
// of it to age out, then comes back.
TEST_P(v2uzur_learn_stress, gre_from_thousands_of_clients_while_ageing_and_shows_run) {
  start(GetParam(), " max-peers 128 max-clients 16384");
  vlib_main_t *vm = vlib_get_main();
  test_cli_ok("v2uzur allow ipv4 10.0.0.0/24");
  test_cli_ok("create packet-generator interface pg0");
  test_cli_ok("set interface state pg0 up");
  test_cli_ok("set interface ip address pg0 192.168.1.1/24");
  for (u32 w = 0; w < 2; w++)
    test_cli_ok(format(std::string(),
                       "packet-generator new { name gre%u rate 0 interface pg0 node ip4-input "
                       "worker %u data { GRE: 10.0.0.1 - 10.0.0.8 -> 192.168.1.1 GRE: teb "
                       "IP4: 02:00:00:0%u:00:00 - 02:00:00:0%u:07:ff -> 02:ff:ff:ff:ff:fe "
                       "vlan 1 - 3 UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1000 - 3047 -> 2000 } }",
                       w, w, w, w));
  db_set_logging(false);
  // A burst of 6144 frames from each worker, then the host idles and the
  // manual clock moves on.
  auto traffic = [vm](bool on) {
    for (const char *name : {"gre0", "gre1"}) {
      pg_stream_t *st = pg_stream_find(&pg_main, name);
      vlib_worker_thread_barrier_sync(vm);
      st->n_packets_limit = 6144;
      vlib_worker_thread_barrier_release(vm);
      pg_stream_enable_disable(&pg_main, st, on ? 1 : 0);
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  u64 peak_seen = 0;
  for (u32 round = 0;
       round < 4 || std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000);
       round++) {
    traffic(true);
    vlib_host_run_for(0.05);
    test_cli_ok(round % 3 == 0   ? "show v2uzur clients"
                : round % 3 == 1 ? "show v2uzur peers"
                                 : "show v2uzur info");
    traffic(true);
    vlib_time_advance(20);  // passes during the next burst find nobody idle
    vlib_host_run_for(1.1);
    peak_seen = std::max(peak_seen, n_clients());
    if (round % 2 == 1) {
      // Events still queued are learned when applied, as fresh clients:
      // let them in first.
      traffic(false);
      vlib_host_run_for(0.01);
      while (v2uzur_drain_worker_events(vm)) {
      }
      vlib_time_advance(61);
      vlib_host_run_for(1.2);
      EXPECT_EQ(n_clients(), 0u) << "round " << round;
    }
  }
  traffic(false);
  vlib_host_run_for(0.01);
  while (v2uzur_drain_worker_events(vm)) {
  }
  EXPECT_EQ(consistency(), "");
  EXPECT_GT(peak_seen, 6144u);
  // Each client always came through the same peer.
  vlib_worker_thread_barrier_sync(vm);
  u32 misplaced = 0;
  for (u32 w = 0; w < 2; w++)
    for (u32 mac = w << 16; mac < (w << 16) + 0x800; mac++)
      for (u16 vlan = 1; vlan <= 3; vlan++)
        if (client_info *c = find_client(mac, vlan))
          if (c->peer4 != find_peer(1 + mac % 8)) misplaced++;
  vlib_worker_thread_barrier_release(vm);
  EXPECT_EQ(misplaced, 0u);
  vlib_time_advance(61);
  vlib_host_run_for(1.2);
  EXPECT_EQ(n_clients(), 0u);
  EXPECT_EQ(n_peers(), 0u);
  EXPECT_EQ(consistency(), "");
  test_host_finish();
}

// Hostile traffic through the receive path, with 0 and 2 workers.
class v2uzur_learn_hostile : public ::testing::TestWithParam<u32> {
 protected:
  // On the real clock: traffic at full rate, as a busy host sees it.
  void SetUp() override {
    test_host_start({.workers = GetParam(), .manual_clock = false});
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel max-peers 1024 max-clients 32768"), "v2uzur0\n");
    test_cli_ok("v2uzur allow ipv4 10.0.0.0/8");
    test_cli_ok("create packet-generator interface pg0");
    test_cli_ok("set interface state pg0 up");
    test_cli_ok("set interface ip address pg0 192.168.1.1/24");
    db_set_logging(false);
  }
  void TearDown() override { test_host_finish(); }
  // One GRE stream from the main thread: peers and client MACs as ranges,
  // each cycling on its own; the inner UDP source port follows the MAC, so
  // each client keeps to one worker.
  void stream(const char *name, const char *peers, const char *macs, const char *ports,
              u32 limit, u32 thread = 0, u32 rate = 0) {
    std::string where = thread ? format(std::string(), "worker %u ", thread - 1) : "";
    test_cli_ok(format(std::string(),
                       "packet-generator new { name %s limit %u rate %u interface pg0 "
                       "node ip4-input %sdata { GRE: %s -> 192.168.1.1 GRE: teb "
                       "IP4: %s -> 02:ff:ff:ff:ff:fe UDP: 172.16.0.1 -> 172.16.0.2 "
                       "UDP: %s -> 2000 } }",
                       name, limit, rate, where.c_str(), peers, macs, ports));
  }
  void enable(const char *name, bool on) {
    pg_stream_enable_disable(&pg_main, pg_stream_find(&pg_main, name), on ? 1 : 0);
  }
  u64 handoff_drops() {
    return vlib_node_get_counter(vlib_get_node_by_name(vlib_get_main(), "v2uzur4-input-handoff")->index,
                                 V2UZUR_HANDOFF_ERROR_CONGESTION_DROP);
  }
};

// 15 clients alternating between two peers at full rate (a bridging loop
// between two access points) while 5000 new clients from 100 other peers
// send on: every one of them is learned with the storm still running.
TEST_P(v2uzur_learn_hostile, roaming_storm_does_not_starve_learning) {
  // The storm at full rate from every thread at once.
  u32 n_threads = GetParam() + 1;
  for (u32 t = 0; t < n_threads; t++)
    stream(("storm" + std::to_string(t)).c_str(), "10.0.1.1 - 10.0.1.2",
           "02:aa:00:00:00:00 - 02:aa:00:00:00:0e", "1000 - 1014", 0, t);
  // The new clients at an ordinary pace: each one sends twice a second.
  stream("fresh", "10.0.2.1 - 10.0.2.100", "02:bb:00:00:00:00 - 02:bb:00:00:13:87",
         "3000 - 7999", 0, 0, 10000);
  for (u32 t = 0; t < n_threads; t++) enable(("storm" + std::to_string(t)).c_str(), true);
  for (u32 i = 0; i < 300 && n_clients() < 15; i++) vlib_host_run_for(0.01);
  ASSERT_EQ(n_clients(), 15u);
  // However fast they flip, the 15 take at most 15 places in a queue.
  size_t most_pending = 0;
  for (u32 i = 0; i < 20; i++) {
    vlib_host_run_for(0.01);
    for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
      clib_spinlock_lock(&q.lock);
      most_pending = std::max(most_pending, q.pending.size());
      clib_spinlock_unlock(&q.lock);
    }
  }
  EXPECT_LE(most_pending, 15u);
  enable("fresh", true);
  // Learning them takes the traffic's 0.5 s and a few dozen barrier periods;
  // a starved queue learned a few hundred a second.
  for (u32 i = 0; i < 300 && n_clients() < 5015; i++) vlib_host_run_for(0.01);
  EXPECT_EQ(n_clients(), 5015u) << handoff_drops() << " handoff drops, "
                                << v2uzur_evt_counter(V2UZUR_EVT_ERROR_QUEUE_FULL)
                                << " events dropped";
  EXPECT_EQ(n_peers(), 102u);
  // The storm was held to a few moves per client per second, and counted.
  EXPECT_GT(v2uzur_evt_counter(V2UZUR_EVT_ERROR_MOVE_DAMPED), 0u);
  for (u32 t = 0; t < n_threads; t++) enable(("storm" + std::to_string(t)).c_str(), false);
  enable("fresh", false);
  vlib_host_run_for(0.01);
  EXPECT_EQ(consistency(), "");
}

// 16384 new clients sending one frame each, in one burst: each is learned,
// or its event's refusal is counted; nothing goes missing uncounted.
TEST_P(v2uzur_learn_hostile, one_packet_burst_is_learned_or_counted_exactly) {
  stream("burst", "10.0.3.1 - 10.0.3.64", "02:cc:00:00:00:00 - 02:cc:00:00:3f:ff",
         "1000 - 17383", 16384);
  enable("burst", true);
  vlib_host_run_for(2);
  u64 learned = n_clients();
  u64 dropped = v2uzur_evt_counter(V2UZUR_EVT_ERROR_QUEUE_FULL);
  EXPECT_EQ(learned + dropped + handoff_drops(), 16384u)
      << learned << " learned, " << dropped << " events dropped, " << handoff_drops()
      << " handoff drops";
  std::string info = test_cli_ok("show v2uzur info");
  EXPECT_NE(info.find("  Learning Events Dropped (Queue Full): " + std::to_string(dropped) + "\n"),
            std::string::npos)
      << info;
  RecordProperty("learned", (int)learned);
  RecordProperty("events_dropped", (int)dropped);
}

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_learn_hostile, ::testing::Values(0u, 2u),
                         [](const auto &info) { return std::to_string(info.param) + "_workers"; });

INSTANTIATE_TEST_SUITE_P(workers, v2uzur_learn_stress, ::testing::Values(2u, 4u),
                         [](const auto &info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
