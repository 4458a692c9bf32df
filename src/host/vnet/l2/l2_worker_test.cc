// L2 on worker threads: streams generated on two workers meet in one
// bridge domain (both learning into the same MAC table) and a
// cross-connect; every frame arrives and every buffer comes back. Workers
// keep looking MACs up while the main thread learns, ages, flushes and
// edits the same table. A burst of new sources from a worker is learned,
// each one, or counted as not learned.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/vlib/test_host.h"
#include "host/vlib/node.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/l2/l2_priv.h"
#include "host/vnet/pg/pg.h"

namespace {

u64 tx(u32 sw_if_index) {
  return pg_interface_tx_frames(&pg_main, sw_if_index);
}

// Waits (real time) until cond holds, running the main loop meanwhile.
template <typename F>
bool wait_for(F &&cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    vlib_host_run_once();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A host with `workers` workers and pg0..pg(n - 1) up, each a port of
// bridge domain 1.
void start_with_bridge_ports(u32 workers, u32 *pg, u32 n) {
  test_host_options o;
  o.workers = workers;
  test_host_start(o);
  for (u32 i = 0; i < n; i++) {
    pg[i] = pg_interface_add_or_get(&pg_main, i);
    ASSERT_TRUE(test_cli(format(std::string(), "set interface state pg%u up", i)).ok());
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%u 1", i)).ok());
  }
}

// A stream of `limit` 50-byte frames (addresses: "src -> dst", ranges
// allowed) into pg`in` on worker `worker`.
void add_stream(const char *name, u32 limit, u32 in, u32 worker, const char *addresses) {
  ASSERT_TRUE(test_cli(format(std::string(),
                              "packet-generator new { name %s limit %u interface pg%u worker %u "
                              "data { 0x88b5: %s incrementing 50 } }",
                              name, limit, in, worker, addresses))
                  .ok());
}

TEST(L2WorkerTest, BridgeAndCrossConnectOnWorkers) {
  test_host_options o;
  o.workers = 2;
  test_host_start(o);
  u32 pg[5];
  for (u32 i = 0; i < 5; i++) {
    pg[i] = pg_interface_add_or_get(&pg_main, i);
    ASSERT_TRUE(test_cli(format(std::string(), "set interface state pg%u up", i)).ok());
  }
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 1", i)).ok());
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg3 pg4").ok());
  add_stream("b0", 500, 0, 0, "02:00:00:00:01:00 - 02:00:00:00:01:63 -> ff:ff:ff:ff:ff:ff");
  add_stream("u1", 500, 1, 1,
             "02:00:00:00:02:00 - 02:00:00:00:02:63 -> 02:00:00:00:01:00 - 02:00:00:00:01:63");
  add_stream("x1", 700, 3, 1, "02:00:00:00:03:00 -> 02:00:00:00:04:00");
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
  // pg0 receives each unicast frame once, flooded while its destination is
  // unknown and forwarded once learned; pg1 every broadcast.
  EXPECT_TRUE(wait_for([&] { return tx(pg[0]) == 500 && tx(pg[1]) == 500 && tx(pg[4]) == 700; }))
      << tx(pg[0]) << " " << tx(pg[1]) << " " << tx(pg[4]);
  std::string out = test_cli_ok("show bridge-domain 1 detail");
  EXPECT_NE(out.find("02:00:00:00:01:63"), std::string::npos) << out;
  vlib_host_stop();
  EXPECT_GE(tx(pg[2]), 500u);
  EXPECT_LE(tx(pg[2]), 1000u);
  EXPECT_EQ(tx(pg[3]), 0u);
  test_host_finish();
}

TEST(L2WorkerTest, LookupsOnWorkersWhileMainLearnsAndAges) {
  u32 pg[3];
  start_with_bridge_ports(2, pg, 3);
  ASSERT_TRUE(test_cli("set bridge-domain 1 mac-age 1").ok());
  u32 bd = bd_find_index(1);
  const u32 N = 30000;
  // Broadcasts from 100 MACs behind pg0, and unicasts to them from pg1.
  add_stream("b0", N, 0, 0, "02:00:00:00:01:00 - 02:00:00:00:01:63 -> ff:ff:ff:ff:ff:ff");
  add_stream("u1", N, 1, 1,
             "02:00:00:00:02:00 - 02:00:00:00:02:63 -> 02:00:00:00:01:00 - 02:00:00:00:01:63");
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
  // Meanwhile the main thread writes: learning the workers' MACs, ageing
  // (20 s of host time per round), flushing pg0, adding and removing statics.
  u8 mac[6] = {0x02, 0, 0, 0, 0x07, 0};
  for (u32 round = 0; tx(pg[0]) < N || tx(pg[1]) < N; round++) {
    ASSERT_LT(round, 200000u) << tx(pg[0]) << " " << tx(pg[1]);
    mac[5] = (u8)round;
    l2fib_add_static(bd, mac, pg[2]);
    if (round % 3 == 0) l2fib_del(bd, mac);
    if (round % 50 == 0) l2fib_flush(bd, pg[0]);
    if (round % 10 == 0) vlib_time_advance(20);
    vlib_host_run_once();
  }
  // Each unicast reaches pg0 exactly once, forwarded or flooded; each
  // broadcast reaches pg1 once.
  EXPECT_EQ(tx(pg[0]), N);
  EXPECT_EQ(tx(pg[1]), N);
  vlib_host_stop();
  EXPECT_GE(tx(pg[2]), N);
  test_host_finish();
}

// Every frame of the burst comes from a source of its own, as fast as the
// worker makes them: each one ends up in the table or in the queue-full
// counter, never neither; a burst the worker's queue holds is learned
// whole, however late the main thread gets to it.
TEST(L2WorkerTest, BurstOfNewSourcesIsLearnedOrCounted) {
  u32 pg[2];
  start_with_bridge_ports(1, pg, 2);
  u32 bd = bd_find_index(1);
  const u8 dst[6] = {0x02, 0, 0, 0, 0x09, 0};
  l2fib_add_static(bd, dst, pg[1]);
  const u32 N = 40000;
  add_stream("s0", N, 0, 0, "02:01:00:00:00:00 - 02:01:00:00:9c:3f -> 02:00:00:00:09:00");
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
  EXPECT_TRUE(wait_for([&] { return tx(pg[1]) == N; })) << tx(pg[1]);
  u32 node = vlib_get_node_by_name(vlib_get_main(), "l2-input")->index;
  u64 not_learned = vlib_node_get_counter(node, L2_INPUT_ERROR_LEARN_QUEUE_FULL);
  EXPECT_EQ(l2fib_n_learned(bd) + not_learned, N);
  EXPECT_EQ(vlib_node_get_counter(node, L2_INPUT_ERROR_LEARNED), l2fib_n_learned(bd));
  EXPECT_EQ(not_learned, 0u) << test_cli_ok("show errors");
  vlib_host_stop();
  test_host_finish();
}

}  // namespace
