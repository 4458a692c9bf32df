// Learning and ageing, measured with two workers on the real clock, each
// figure beside a baseline measured in the same run:
//
// - learning rate: new clients per second from the event raised on a worker
//   to a usable table entry: GRE from a peer with clients never seen before,
//   through the receive node and the event process (new clients behind
//   known peers applied with the workers running, the rest in short barrier
//   periods), beside the same kind of events applied by the handlers in one
//   go on the main thread; also a million clients on 8000 new peers right
//   after start, with the longest barrier hold of any kind;
// - one ageing pass (barrier taken, every client judged, barrier released)
//   with 100k and 1M live clients, beside the plain walk that reads every
//   thread's counter record of every client under the barrier;
// - ageing a crowd of 200k and 1M clients that all went idle at once, in
//   short barrier periods (the longest hold is the figure), beside the same
//   walk and deletions done in one barrier period;
// - a known flow's packet rate through v2uzur4-input while a peer floods
//   GRE with a new source MAC in every packet, beside the same flow alone.
//
// Each part runs in a child process with its own host.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/infra/format.h"
#include "host/infra/time.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"

namespace {

constexpr u32 n_workers = 2;

clib_error_t *start_host(u32 max_peers = 1024) {
  vlib_host_config_t cfg;
  cfg.n_workers = n_workers;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) return e;
  bench_cli(format(std::string(), "create v2uzur tunnel instance 0 max-peers %u max-clients 1048576",
                   max_peers));
  bench_cli("v2uzur allow ipv4 10.0.0.0/8");
  return nullptr;
}

void mac_of(u32 n, u8 mac[6]) {
  const u8 m[6] = {0x02, 0x01, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
  memcpy(mac, m, 6);
}

clib_bihash_kv_16_8_t client_kv(u32 n, u16 vlan = 1) {
  u8 mac[6];
  mac_of(n, mac);
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(mac, vlan, &kv);
  return kv;
}

clib_bihash_kv_16_8_t peer_kv(u32 n, ip4_address_t *ip) {
  ip->as_u32 = clib_host_to_net_u32(0x0a000000 | n);
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_peer_key4(*ip, &kv);
  return kv;
}

// Creates peer n with no client (the benchmarks attach clients at once).
peer_info_ip4 *make_peer(u32 n) {
  ip4_address_t ip;
  clib_bihash_kv_16_8_t kv = peer_kv(n, &ip);
  if (peer_info_ip4 *p = db_lookup_peer4(&kv)) return p;
  peer_info_ip4 *p = db_create_peer4(&kv, 0);
  p->peer_ip = ip;
  return p;
}

vlib_node_stats_t process_stats() {
  vlib_node_stats_t st{};
  vlib_node_get_stats(v2uzur_event_process_node.index, &st);
  return st;
}

// ---------------------------------------------------------------------------
// Learning rate

u32 next_client = 0;
u32 learn_stream = 0;

void make_pg0() {
  bench_cli("create packet-generator interface pg0");
  bench_cli("set interface state pg0 up");
  bench_cli("set interface ip address pg0 192.168.1.1/24");
}

void set_stream(const char *name, bool on) {
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  pg_stream_enable_disable(&pg_main, s, on ? 1 : 0);
}

// GRE from peer 10.0.0.1 carrying n clients never seen before, each sending
// again and again (as fast as the stream goes, flows spread over both
// workers) until the event process has learned them all: the time from the
// first packet to the last usable entry. The process was idle before, so
// the first drain comes up to 0.1 s after the first packet.
// With a second argument p, the clients come from p peers never seen
// before either (10.0.0.1 onwards), client i behind peer i % p.
void BM_learning_rate_from_gre(benchmark::State &state) {
  const u32 n = (u32)state.range(0);
  const u32 n_peers = state.range(1) > 0 ? (u32)state.range(1) : 1;
  ip4_address_t last_peer;
  last_peer.as_u32 = clib_host_to_net_u32(0x0a000000 | n_peers);
  std::string peers = n_peers == 1 ? std::string("10.0.0.1")
                                   : format(std::string(), "10.0.0.1 - %U", format_ip4_address,
                                            &last_peer);
  u64 learned = 0;
  f64 seconds = 0;
  vlib_node_stats_t p0 = process_stats();
  vlib_worker_thread_barrier_holds_reset();
  vlib_worker_barrier_longest_stop_reset();
  for (auto _ : state) {
    std::string name = format(std::string(), "learn%u", learn_stream);
    bench_cli(format(std::string(),
                     "packet-generator new { name %s rate 0 interface pg0 node ip4-input worker 0 "
                     "data { GRE: %s -> 192.168.1.1 GRE: teb "
                     "IP4: 02:20:%02x:00:00:00 - 02:20:%02x:%02x:%02x:%02x -> 02:ff:ff:ff:ff:fe "
                     "UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1024 - 65535 -> 2000 } }",
                     name.c_str(), peers.c_str(), learn_stream, learn_stream, (n - 1) >> 16 & 0xff,
                     (n - 1) >> 8 & 0xff, (n - 1) & 0xff));
    learn_stream++;
    u64 before = db_get_counts().client_count;
    auto t0 = std::chrono::steady_clock::now();
    set_stream(name.c_str(), true);
    while (db_get_counts().client_count < before + n) vlib_host_run_for(0.0005);
    auto t1 = std::chrono::steady_clock::now();
    set_stream(name.c_str(), false);
    vlib_host_run_for(0.05);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    seconds += std::chrono::duration<double>(t1 - t0).count();
    learned += n;
  }
  state.SetItemsProcessed((int64_t)learned);
  vlib_node_stats_t p1 = process_stats();
  state.counters["process runs/s"] = (double)(p1.calls - p0.calls) / seconds;
  state.counters["process busy ms/s"] =
      (double)(p1.clocks - p0.clocks) / (clib_cpu_clocks_per_second() / 1e3) / seconds;
  vlib_barrier_holds_t holds[16];
  u32 n_holds = vlib_worker_thread_barrier_holds(holds, 16);
  f64 longest = 0;
  for (u32 i = 0; i < n_holds; i++) {
    if (std::string(holds[i].caller) == "v2uzur_drain_worker_events")
      state.counters["longest drain hold ms"] = holds[i].longest_seconds * 1e3;
    longest = std::max(longest, holds[i].longest_seconds);
  }
  state.counters["longest hold any ms"] = longest * 1e3;
  state.counters["longest worker stop ms"] = vlib_worker_barrier_longest_stop_seconds() * 1e3;
}

// What one barrier period costs beyond its events while traffic runs: the
// workers finish their loop before they stop. With GRE flowing from clients
// already known, sync and release as the drain does, with nothing applied.
void BM_baseline_barrier_round_trip_under_traffic(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  set_stream("learn0", true);
  vlib_host_run_for(0.05);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    vlib_worker_thread_barrier_sync(vm);
    vlib_worker_thread_barrier_release(vm);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    vlib_host_run_for(0.0001);
  }
  set_stream("learn0", false);
  vlib_host_run_for(0.05);
}

// The same work without the queues and the 64-per-period rule: the
// handlers apply n new-client events in one barrier period.
void BM_baseline_handlers_in_one_period(benchmark::State &state) {
  const u32 n = (u32)state.range(0);
  vlib_main_t *vm = vlib_get_main();
  ip4_address_t ip;
  clib_bihash_kv_16_8_t kp = peer_kv(1, &ip);
  std::vector<v2uzur_evt_t> events(n);
  u64 learned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (u32 k = 0; k < n; k++) {
      v2uzur_evt_t &e = events[k];
      memset(&e, 0, sizeof(e));
      e.type = V2UZUR_EVT_NEW_CLIENT;
      e.nc.kv_existing_peer = kp;
      e.nc.kv_client = client_kv(next_client + k);
      mac_of(next_client + k, e.nc.mac);
      e.nc.vlan_tag = 1;
      e.nc.rx_bytes = 60;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    vlib_worker_thread_barrier_sync(vm);
    int rebuild = 0;
    for (v2uzur_evt_t &e : events) v2uzur_process_one_evt(vm, &e, &rebuild);
    if (rebuild) db_rebuild_changed_vlans();
    vlib_worker_thread_barrier_release(vm);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    next_client += n;
    learned += n;
  }
  state.SetItemsProcessed((int64_t)learned);
}

// ---------------------------------------------------------------------------
// Known flow under a flood of new source MACs

u64 known_client_rx_packets() {
  u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0x01};
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(mac, 0, &kv);
  client_info *c = db_lookup_client(&kv);
  if (!c) return 0;
  u64 n = 0;
  // Workers keep counting meanwhile: an approximate read is all a rate needs.
  for (u32 ti = 0; ti <= n_workers; ti++)
    n += __atomic_load_n(&c->stats[ti].rx_packets, __ATOMIC_RELAXED);
  return n;
}

void make_flow_streams() {
  make_pg0();
  // The known flow, from peer 10.0.0.1, generated on worker 0.
  bench_cli(
      "packet-generator new { name known rate 0 interface pg0 node ip4-input worker 0 data { "
      "GRE: 10.0.0.1 -> 192.168.1.1 GRE: teb "
      "IP4: 02:00:00:00:aa:01 -> 02:ff:ff:ff:ff:fe "
      "UDP: 172.16.0.1 -> 172.16.0.2 UDP: 5000 -> 6000 } }");
  // The flood, from the same admitted peer, generated on worker 1: a new
  // source MAC in every packet, flows spread over both workers.
  bench_cli(
      "packet-generator new { name flood rate 0 interface pg0 node ip4-input worker 1 data { "
      "GRE: 10.0.0.1 -> 192.168.1.1 GRE: teb "
      "IP4: 02:10:00:00:00:00 - 02:10:00:ff:ff:ff -> 02:ff:ff:ff:ff:fe "
      "UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1024 - 65535 -> 2000 } }");
}

void BM_known_flow(benchmark::State &state) {
  bool flood = state.range(0) != 0;
  constexpr f64 window = 0.25;
  u64 packets = 0, learned = 0;
  f64 seconds = 0;
  set_stream("known", true);
  if (flood) set_stream("flood", true);
  vlib_host_run_for(0.05);
  vlib_node_stats_t p0 = process_stats();
  for (auto _ : state) {
    u64 rx0 = known_client_rx_packets(), clients0 = db_get_counts().client_count;
    auto t0 = std::chrono::steady_clock::now();
    vlib_host_run_for(window);  // the event process runs in here
    auto t1 = std::chrono::steady_clock::now();
    f64 dt = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(dt);
    packets += known_client_rx_packets() - rx0;
    learned += db_get_counts().client_count - clients0;
    seconds += dt;
  }
  set_stream("known", false);
  set_stream("flood", false);
  vlib_host_run_for(0.05);
  state.SetItemsProcessed((int64_t)packets);
  state.counters["known flow pps"] = (double)packets / seconds;
  state.counters["flood clients learned/s"] = (double)learned / seconds;
  vlib_node_stats_t p1 = process_stats();
  state.counters["process runs/s"] = (double)(p1.calls - p0.calls) / seconds;
  state.counters["process busy ms/s"] =
      (double)(p1.clocks - p0.clocks) / (clib_cpu_clocks_per_second() / 1e3) / seconds;
}

// ---------------------------------------------------------------------------
// Ageing pass

std::vector<client_info *> &aged_clients = *new std::vector<client_info *>;

// Live clients up to n, spread over 1024 peers, heard just now on every thread.
void grow_clients(u32 n) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  f64 now = vlib_time_now(vm);
  while (aged_clients.size() < n) {
    u32 i = (u32)aged_clients.size();
    clib_bihash_kv_16_8_t kv = client_kv(i);
    client_info *c = db_create_client(&kv);
    if (!c) break;
    mac_of(i, c->client_mac);
    c->vlan_tag = 1;
    db_attach_client_to_peer(c, make_peer(1 + i % 1024));
    aged_clients.push_back(c);
  }
  for (client_info *c : aged_clients)
    for (u32 ti = 0; ti <= n_workers; ti++) c->stats[ti].last_seen = now + 600;
  vlib_worker_thread_barrier_release(vm);
}

void BM_ageing_pass(benchmark::State &state) {
  grow_clients((u32)state.range(0));
  auto t0 = std::chrono::steady_clock::now();
  periodic_cleanup();
  state.counters["first pass after growth ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    periodic_cleanup();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  if (db_get_counts().client_count != aged_clients.size()) {
    fprintf(stderr, "ageing pass removed live clients\n");
    exit(1);
  }
  state.counters["clients"] = (double)aged_clients.size();
}

// Reads every thread's record of every client under the barrier.
void BM_baseline_full_walk(benchmark::State &state) {
  grow_clients((u32)state.range(0));
  vlib_main_t *vm = vlib_get_main();
  f64 sink = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    vlib_worker_thread_barrier_sync(vm);
    f64 now = vlib_time_now(vm);
    u64 idle = 0;
    for (client_info *c : aged_clients) {
      f64 newest = 0;
      for (u32 ti = 0; ti <= n_workers; ti++)
        if (c->stats[ti].last_seen > newest) newest = c->stats[ti].last_seen;
      if (now - newest > 60) idle++;
      sink += newest;
    }
    vlib_worker_thread_barrier_release(vm);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    benchmark::DoNotOptimize(idle);
  }
  benchmark::DoNotOptimize(sink);
}

// The flood lists after a drain: rebuilt whole (every client of every peer
// walked), beside rebuilding only the VLANs whose peers changed after 64
// new clients (on 64 peers, half of them new to the VLAN).
void BM_baseline_flood_lists_full_rebuild(benchmark::State &state) {
  grow_clients((u32)state.range(0));
  vlib_main_t *vm = vlib_get_main();
  for (auto _ : state) {
    vlib_worker_thread_barrier_sync(vm);
    auto a = std::chrono::steady_clock::now();
    db_rebuild_peer_vlan_vector();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    vlib_worker_thread_barrier_release(vm);
  }
}

void BM_flood_lists_changed_vlans(benchmark::State &state) {
  grow_clients((u32)state.range(0));
  vlib_main_t *vm = vlib_get_main();
  u32 n = 0;
  for (auto _ : state) {
    vlib_worker_thread_barrier_sync(vm);
    std::vector<client_info *> batch;
    for (u32 k = 0; k < 64; k++, n++) {
      u16 vlan = (u16)(2 + k % 2);
      clib_bihash_kv_16_8_t kv = client_kv(0x40000000 + n, vlan);
      client_info *c = db_create_client(&kv);
      if (!c) exit(1);
      mac_of(0x40000000 + n, c->client_mac);
      c->vlan_tag = vlan;
      db_attach_client_to_peer(c, make_peer(1 + (n % 1024)));
      batch.push_back(c);
    }
    auto a = std::chrono::steady_clock::now();
    db_rebuild_changed_vlans();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    for (client_info *c : batch) db_delete_client(c);
    db_rebuild_changed_vlans();
    vlib_worker_thread_barrier_release(vm);
  }
}

// ---------------------------------------------------------------------------
// Ageing a crowd: n clients over 1024 peers, all past the timeout at once
// (their peers go with them).

void grow_idle_crowd(u32 n) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  f64 now = vlib_time_now(vm);
  for (u32 i = 0; i < n; i++) {
    clib_bihash_kv_16_8_t kv = client_kv(0x20000000 + i);
    client_info *c = db_create_client(&kv);
    if (!c) exit(1);
    mac_of(0x20000000 + i, c->client_mac);
    c->vlan_tag = 1;
    db_attach_client_to_peer(c, make_peer(1 + i % 1024));
    c->stats[1 + i % n_workers].last_seen = now;
  }
  db_rebuild_changed_vlans();
  vlib_worker_thread_barrier_release(vm);
  vlib_time_advance(61);
}

void crowd_gone(u32 n) {
  if (db_get_counts().client_count != 0 || db_get_counts().peer4_count != 0) {
    fprintf(stderr, "ageing a crowd of %u left clients or peers behind\n", n);
    exit(1);
  }
}

// The cleanup as the event process runs it: walk and delete in short
// barrier periods with the workers let go in between.
void BM_ageing_crowd(benchmark::State &state) {
  u32 n = (u32)state.range(0);
  f64 longest = 0, held = 0, stop = 0;
  u64 periods = 0;
  for (auto _ : state) {
    grow_idle_crowd(n);
    u64 syncs0 = vlib_worker_thread_barrier_n_syncs();
    f64 held0 = vlib_worker_thread_barrier_held_seconds();
    vlib_worker_thread_barrier_holds_reset();
    vlib_worker_barrier_longest_stop_reset();
    auto a = std::chrono::steady_clock::now();
    periodic_cleanup();
    stop = std::max(stop, vlib_worker_barrier_longest_stop_seconds());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    vlib_barrier_holds_t h;
    if (vlib_worker_thread_barrier_holds(&h, 1)) longest = std::max(longest, h.longest_seconds);
    periods += vlib_worker_thread_barrier_n_syncs() - syncs0;
    held += vlib_worker_thread_barrier_held_seconds() - held0;
    crowd_gone(n);
  }
  state.counters["longest hold ms"] = longest * 1e3;
  state.counters["longest worker stop ms"] = stop * 1e3;
  state.counters["periods"] = (double)periods / (double)state.iterations();
  state.counters["workers stopped ms"] = held * 1e3 / (double)state.iterations();
}

// The same crowd forgotten in one barrier period: the whole walk, then every
// deletion and the flood lists, before the workers run again.
void BM_baseline_ageing_crowd_one_period(benchmark::State &state) {
  u32 n = (u32)state.range(0);
  vlib_main_t *vm = vlib_get_main();
  for (auto _ : state) {
    grow_idle_crowd(n);
    auto a = std::chrono::steady_clock::now();
    vlib_worker_thread_barrier_sync(vm);
    std::vector<db_idle_client_t> idle;
    db_find_idle_clients(vlib_time_now(vm), (f64)db_client_timeout_get(), &idle);
    for (const db_idle_client_t &c : idle) {
      peer_info_ip4 *peer = c.client->peer4;
      db_delete_client(c.client);
      if (peer && (!peer->clients_vector || peer->clients_vector->empty())) db_delete_peer4(peer);
    }
    db_rebuild_changed_vlans();
    vlib_worker_thread_barrier_release(vm);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    crowd_gone(n);
  }
}

int run_part(const char *part, int argc, char **argv) {
  if (clib_error_t *e = start_host(std::string(part) == "learn1m" ? 16384 : 1024)) {
    fprintf(stderr, "v2uzur_learn_bench: %s\n", e->what.c_str());
    return 1;
  }
  // The peer the learning benchmarks attach their clients to.
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  make_peer(1);
  vlib_worker_thread_barrier_release(vm);

  // The event process looks for a tunnel once a second until one exists.
  vlib_host_run_for(1.1);

  if (std::string(part) == "learn") {
    make_pg0();
    for (int n : {4096, 65536})
      benchmark::RegisterBenchmark("BM_learning_rate_from_gre", BM_learning_rate_from_gre)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_baseline_barrier_round_trip_under_traffic",
                                 BM_baseline_barrier_round_trip_under_traffic)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (int n : {4096, 65536})
      benchmark::RegisterBenchmark("BM_baseline_handlers_in_one_period",
                                   BM_baseline_handlers_in_one_period)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
  } else if (std::string(part) == "learn1m") {
    // A million clients on 8000 peers, 125 each, all new, right after start.
    make_pg0();
    benchmark::RegisterBenchmark("BM_learning_rate_from_gre", BM_learning_rate_from_gre)
        ->Args({1000000, 8000})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  } else if (std::string(part) == "flood") {
    make_flow_streams();
    benchmark::RegisterBenchmark("BM_known_flow/alone", BM_known_flow)
        ->Arg(0)
        ->UseManualTime()
        ->Iterations(8)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_known_flow/under_new_mac_flood", BM_known_flow)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(8)
        ->Unit(benchmark::kMillisecond);
  } else if (std::string(part) == "crowd") {
    for (int n : {200000, 1000000}) {
      benchmark::RegisterBenchmark("BM_baseline_ageing_crowd_one_period",
                                   BM_baseline_ageing_crowd_one_period)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_ageing_crowd", BM_ageing_crowd)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
    }
  } else {
    for (int n : {100000, 1000000}) {
      benchmark::RegisterBenchmark("BM_baseline_full_walk", BM_baseline_full_walk)
          ->Arg(n)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_ageing_pass", BM_ageing_pass)
          ->Arg(n)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_baseline_flood_lists_full_rebuild",
                                   BM_baseline_flood_lists_full_rebuild)
          ->Arg(n)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_flood_lists_changed_vlans", BM_flood_lists_changed_vlans)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(300)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rv = 0;
  for (const char *part : {"learn", "learn1m", "ageing", "crowd", "flood"}) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(run_part(part, argc, argv));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rv = 1;
  }
  return rv;
}
