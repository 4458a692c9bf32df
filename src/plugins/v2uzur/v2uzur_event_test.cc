// Per-thread event queues: enqueueing, capacity and drops, collection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_log.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

namespace {

clib_bihash_kv_16_8_t kv_of(u64 a, u64 b, u64 value) {
  clib_bihash_kv_16_8_t kv = {{a, b}, value};
  return kv;
}

// Compares all 24 bytes, both key words and the value, so a copy that kept the key but lost the
// value fails too.
bool same_kv(const clib_bihash_kv_16_8_t &x, const clib_bihash_kv_16_8_t &y) {
  return memcmp(&x, &y, sizeof(x)) == 0;
}

// A change-of-peer event whose first key word carries a sequence number,
// each for a client of its own (one client's events fold into one).
void enqueue_numbered(u64 seq) {
  // The number goes into the peer key, which the tests read back as kv_change_to_peer.key[0], and
  // into the client key, which keeps the events from folding together.
  clib_bihash_kv_16_8_t peer = kv_of(seq, 0, 0), client = kv_of(seq, 0, 0);
  v2uzur_event_peer_change(&peer, &client);
}

// Returns copies of the plug-in's own log lines of exactly this level, in the order the host's log
// lists them; entries of other classes are skipped, so host messages don't disturb the counts.
std::vector<std::string> v2uzur_log_texts(vlib_log_level_t level) {
  std::vector<std::string> r;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur" && e.level == level) r.push_back(e.string);
  return r;
}

class v2uzur_event : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

// Does without the fixture, whose SetUp would start the host, and with it the queues, before the
// first event is raised.
TEST(v2uzur_event_start, events_before_the_queues_exist_leave_no_trace) {
  EXPECT_EQ(v2uzur_weqs_collect(), 0u);
  for (u64 i = 0; i < 10; i++) enqueue_numbered(i);
  EXPECT_EQ(v2uzur_weqs_ready.load(), 0);
  // The event process creates the queues when the host's main loop starts.
  test_host_start({.workers = 2});
  ASSERT_EQ(v2uzur_weqs_ready.load(), 1);
  // The main thread and two workers, one queue for each.
  ASSERT_EQ(v2uzur_weqs.size(), 3u);
  // The ten early events were neither stored for later nor, as the next line checks, counted as
  // drops.
  EXPECT_EQ(v2uzur_weqs_collect(), 0u);
  for (const v2uzur_worker_eq_t &q : v2uzur_weqs) EXPECT_EQ(q.drops.load(), 0u);
  test_host_finish();
}

TEST_F(v2uzur_event, init_once_with_room_reserved) {
  v2uzur_weqs_init();
  v2uzur_worker_eq_t *first = v2uzur_weqs.data();
  enqueue_numbered(1);
  v2uzur_weqs_init();
  // The same storage and the event still pending show that a repeated init neither rebuilds nor
  // empties the queues.
  EXPECT_EQ(v2uzur_weqs.data(), first);
  EXPECT_EQ(v2uzur_weqs[0].pending.size(), 1u);
  for (const v2uzur_worker_eq_t &q : v2uzur_weqs) {
    EXPECT_NE(q.lock, nullptr);
    // Both vectors need the full room because collection exchanges them: whichever one becomes
    // pending must take 2048 events without growing.
    EXPECT_GE(q.pending.capacity(), (size_t)V2UZUR_EVT_QUEUE_CAPACITY);
    EXPECT_GE(q.drain.capacity(), (size_t)V2UZUR_EVT_QUEUE_CAPACITY);
  }
}

TEST_F(v2uzur_event, constructors_copy_everything) {
  v2uzur_weqs_init();
  clib_bihash_kv_16_8_t kp = kv_of(0x0a000001, 0, 7), kc = kv_of(0x1122334455660000ull, 0, 9);
  ip4_address_t peer_ip = {{10, 0, 0, 1}}, local_ip = {{10, 0, 0, 254}};
  const u8 mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Four clients: the events of one client would fold into one.
  clib_bihash_kv_16_8_t kc1 = kv_of(kc.key[0] + 1, 0, 9), kc2 = kv_of(kc.key[0] + 2, 0, 9),
                        kc3 = kv_of(kc.key[0] + 3, 0, 9);
  // Interface index, VLAN and byte count differ between the events, so a value copied into the
  // wrong event or field shows up below.
  v2uzur_event_new_client_and_peer(&kp, &kc, 3, &peer_ip, &local_ip, mac, 100, 1500);
  v2uzur_event_new_client(&kp, &kc1, mac, 101, 60);
  v2uzur_event_new_peer(&kp, &kc2, 4, &peer_ip, &local_ip);
  v2uzur_event_peer_change(&kp, &kc3);

  ASSERT_EQ(v2uzur_weqs_collect(), 4u);
  // The events were raised on the main thread, so they sit in queue 0, in the order they were
  // raised.
  const std::vector<v2uzur_evt_t> &d = v2uzur_weqs[0].drain;
  ASSERT_EQ(d.size(), 4u);

  EXPECT_EQ(d[0].type, V2UZUR_EVT_NEW_CLIENT_AND_PEER);
  const evt_new_client_and_peer_t &ncp = d[0].ncp;
  EXPECT_TRUE(same_kv(ncp.kv_peer, kp));
  EXPECT_TRUE(same_kv(ncp.kv_client, kc));
  EXPECT_EQ(ncp.gre_sw_if_index, 3u);
  EXPECT_EQ(ncp.peer_ip.as_u32, peer_ip.as_u32);
  EXPECT_EQ(ncp.local_ip.as_u32, local_ip.as_u32);
  EXPECT_EQ(memcmp(ncp.mac, mac, 6), 0);
  EXPECT_EQ(ncp.vlan_tag, 100);
  EXPECT_EQ(ncp.rx_bytes, 1500u);

  EXPECT_EQ(d[1].type, V2UZUR_EVT_NEW_CLIENT);
  EXPECT_TRUE(same_kv(d[1].nc.kv_existing_peer, kp));
  EXPECT_TRUE(same_kv(d[1].nc.kv_client, kc1));
  EXPECT_EQ(memcmp(d[1].nc.mac, mac, 6), 0);
  EXPECT_EQ(d[1].nc.vlan_tag, 101);
  EXPECT_EQ(d[1].nc.rx_bytes, 60u);

  EXPECT_EQ(d[2].type, V2UZUR_EVT_NEW_PEER);
  EXPECT_TRUE(same_kv(d[2].np.kv_new_peer, kp));
  EXPECT_TRUE(same_kv(d[2].np.kv_existing_client, kc2));
  EXPECT_EQ(d[2].np.gre_sw_if_index, 4u);
  EXPECT_EQ(d[2].np.peer_ip.as_u32, peer_ip.as_u32);
  EXPECT_EQ(d[2].np.local_ip.as_u32, local_ip.as_u32);

  EXPECT_EQ(d[3].type, V2UZUR_EVT_PEER_CHANGE);
  EXPECT_TRUE(same_kv(d[3].pc.kv_change_to_peer, kp));
  EXPECT_TRUE(same_kv(d[3].pc.kv_existing_client, kc3));
}

TEST_F(v2uzur_event, log_event_text_is_cut_and_terminated) {
  v2uzur_weqs_init();
  std::string long_text(300, 'x');
  // Index 254 is the last of the 255 bytes that are kept: a cut one byte too early loses the 'y',
  // one too late adds an 'x' after it.
  long_text[254] = 'y';
  std::string short_text = "hello";
  v2uzur_event_log_from_worker(VLIB_LOG_LEVEL_WARNING, &long_text);
  v2uzur_event_log_from_worker(VLIB_LOG_LEVEL_ERR, &short_text);
  v2uzur_event_log_from_worker(VLIB_LOG_LEVEL_NOTICE, nullptr);
  ASSERT_EQ(v2uzur_weqs_collect(), 3u);
  const std::vector<v2uzur_evt_t> &d = v2uzur_weqs[0].drain;
  EXPECT_EQ(d[0].type, V2UZUR_EVT_LOG);
  EXPECT_EQ(d[0].log.severity, VLIB_LOG_LEVEL_WARNING);
  // Building the string from msg stops at the first NUL, so equality also proves that the
  // terminator directly follows the 255 bytes.
  EXPECT_EQ(std::string(d[0].log.msg), long_text.substr(0, 255));
  EXPECT_EQ(d[1].log.severity, VLIB_LOG_LEVEL_ERR);
  EXPECT_STREQ(d[1].log.msg, "hello");
  EXPECT_STREQ(d[2].log.msg, "");
}

TEST_F(v2uzur_event, batch_is_not_collected_again_until_used_up) {
  v2uzur_weqs_init();
  v2uzur_worker_eq_t &q = v2uzur_weqs[0];
  for (u64 i = 0; i < 3; i++) enqueue_numbered(i);
  ASSERT_EQ(v2uzur_weqs_collect(), 3u);
  for (u64 i = 3; i < 5; i++) enqueue_numbered(i);
  // The drain vector still holds events 0 to 2, so the call only reports those three and leaves 3
  // and 4 pending.
  EXPECT_EQ(v2uzur_weqs_collect(), 3u);
  EXPECT_EQ(q.pending.size(), 2u);

  // The consumer works newest first and shortens the batch.
  q.drain.pop_back();
  // Events 0 and 1 remain. A partly used batch blocks the exchange just as a full one does.
  EXPECT_EQ(v2uzur_weqs_collect(), 2u);
  EXPECT_EQ(q.drain.back().pc.kv_change_to_peer.key[0], 1u);
  q.drain.clear();

  // Only now, with the drain vector empty, do the two pending events move over.
  EXPECT_EQ(v2uzur_weqs_collect(), 2u);
  EXPECT_EQ(q.drain[0].pc.kv_change_to_peer.key[0], 3u);
  EXPECT_EQ(q.drain[1].pc.kv_change_to_peer.key[0], 4u);
  EXPECT_TRUE(q.pending.empty());
  // The two vectors take turns without giving up their room.
  EXPECT_GE(q.pending.capacity(), (size_t)V2UZUR_EVT_QUEUE_CAPACITY);
}

TEST(v2uzur_event_threads, full_queue_counts_drops_and_report_resets) {
  test_host_start({.workers = 1});
  v2uzur_weqs_init();
  // The report writes its warning only while logging is on; the reset of the counter does not
  // depend on it.
  db_set_logging(true);
  test_run_on_worker(1, [] {
    // Raises 0 to 2048, which is 2049 events for 2048 places, so number 2048 is the one refused.
    for (u64 i = 0; i < V2UZUR_EVT_QUEUE_CAPACITY + 1; i++) enqueue_numbered(i);
  });
  v2uzur_worker_eq_t &q = v2uzur_weqs[1];
  EXPECT_EQ(q.drops.load(), 1u);

  ASSERT_EQ(v2uzur_weqs_collect(), (u32)V2UZUR_EVT_QUEUE_CAPACITY);
  // The refused event is the last one raised.
  EXPECT_EQ(q.drain.back().pc.kv_change_to_peer.key[0], V2UZUR_EVT_QUEUE_CAPACITY - 1u);

  v2uzur_weqs_report_drops();
  EXPECT_EQ(q.drops.load(), 0u);
  EXPECT_EQ(v2uzur_log_texts(VLIB_LOG_LEVEL_WARNING),
            std::vector<std::string>{"Worker 1 dropped 1 events (queue full)"});
  // With the counter at zero a second report adds no line.
  v2uzur_weqs_report_drops();
  EXPECT_EQ(v2uzur_log_texts(VLIB_LOG_LEVEL_WARNING).size(), 1u);

  // The uncollected batch holds its place: a new pending vector fills and
  // refuses as well. With logging off the count is reset without a warning.
  test_run_on_worker(1, [] {
    // The client keys from 0 up are used again, but the collection emptied the fold index, so none
    // of them folds into an event of the first batch. Of 2050 events two are refused.
    for (u64 i = 0; i < V2UZUR_EVT_QUEUE_CAPACITY + 2; i++) enqueue_numbered(i);
  });
  EXPECT_EQ(q.pending.size(), (size_t)V2UZUR_EVT_QUEUE_CAPACITY);
  EXPECT_EQ(q.drops.load(), 2u);
  db_set_logging(false);
  v2uzur_weqs_report_drops();
  EXPECT_EQ(q.drops.load(), 0u);
  EXPECT_EQ(v2uzur_log_texts(VLIB_LOG_LEVEL_WARNING).size(), 1u);
  test_host_finish();
}

// Workers raise numbered events as fast as they can while the main thread
// collects and consumes; every event is either received once, in order, or
// counted as a drop.
constexpr u32 n_workers = 3;
constexpr u64 events_per_worker = 50000;
// Next sequence number of each worker, by thread index; slot 0, the main thread's, stays unused.
// The arrays in the test below are laid out the same way.
std::atomic<u64> produced[n_workers + 1];

// Raises at most 64 events per call and picks up where the last call stopped, so 50000 events take
// 782 calls, the last one raising 16. After that it does nothing.
void produce_poll(u32 ti) {
  // Relaxed is enough here, since only the thread that owns the slot writes it.
  u64 n = produced[ti].load(std::memory_order_relaxed);
  for (u32 burst = 0; burst < 64 && n < events_per_worker; burst++, n++) {
    // The second key word carries the thread index, from which the main thread tells whether an
    // event landed in its own worker's queue.
    clib_bihash_kv_16_8_t peer = kv_of(n, ti, 0), client = kv_of(n, 0, 0);
    v2uzur_event_peer_change(&peer, &client);
  }
  produced[ti].store(n, std::memory_order_release);
}

TEST(v2uzur_event_threads, workers_enqueue_while_main_collects) {
  test_host_start({.workers = n_workers});
  v2uzur_weqs_init();
  test_set_worker_poll(produce_poll);

  u64 received[n_workers + 1] = {}, dropped[n_workers + 1] = {};
  i64 last_seq[n_workers + 1];
  // Starts below 0 so that sequence number 0 counts as in order.
  for (i64 &s : last_seq) s = -1;
  bool in_order = true, right_queue = true;

  // Each worker's events must add up exactly. An event lost without being counted, or received
  // twice, shows as a loop that does not end rather than as a failed expectation.
  auto all_accounted = [&] {
    for (u32 ti = 1; ti <= n_workers; ti++)
      if (received[ti] + dropped[ti] != events_per_worker) return false;
    return true;
  };
  while (!all_accounted()) {
    v2uzur_weqs_collect();
    for (u32 ti = 1; ti <= n_workers; ti++) {
      std::vector<v2uzur_evt_t> &d = v2uzur_weqs[ti].drain;
      // Consume the batch oldest first to check order, then empty it.
      for (const v2uzur_evt_t &e : d) {
        i64 seq = (i64)e.pc.kv_change_to_peer.key[0];
        if (e.pc.kv_change_to_peer.key[1] != ti) right_queue = false;
        // Gaps are allowed, because drops leave them; an equal or smaller number means a duplicate
        // or a reordering.
        if (seq <= last_seq[ti]) in_order = false;
        last_seq[ti] = seq;
        received[ti]++;
      }
      // Without this the next collection would leave the pending events where they are and the
      // same batch would be counted again.
      d.clear();
      // Reads and clears in one atomic step, so a drop the worker counts meanwhile goes into this
      // round or the next and is not lost between a load and a store.
      dropped[ti] += v2uzur_weqs[ti].drops.exchange(0, std::memory_order_relaxed);
    }
  }
  test_set_worker_poll(nullptr);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(right_queue);
  for (u32 ti = 1; ti <= n_workers; ti++) {
    EXPECT_EQ(produced[ti].load(), events_per_worker);
    // Rules out a run where everything was dropped, in which the order and queue checks would have
    // tested nothing.
    EXPECT_GT(received[ti], 0u);
  }
  EXPECT_EQ(v2uzur_weqs_collect(), 0u);
  test_host_finish();
}

}  // namespace
