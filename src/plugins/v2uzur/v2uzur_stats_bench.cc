// Scrapes at a million clients, with one worker running: the default scrape
// (every section but clients; peers up to a page) and one page of 10,000
// clients taken from a different stretch of the pool each time (cold rows,
// as a scraper walking the pages finds them), beside baselines measured in
// the same run: the same rows formatted straight into a string, and the
// full `show v2uzur clients` the CLI would need instead. Reported: wall
// time, the barrier syncs and held time per call (a scrape must add none),
// and the output size.
#include <benchmark/benchmark.h>

#include <string>

#include "host/vlib/host.h"
#include "host/vlib/stats.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

constexpr u32 N_CLIENTS = 1u << 20;
constexpr u32 N_PEERS = 1024;
constexpr u32 PAGE = 10000;

vlib_main_t *vm;

void host_once() {
  if (vm) return;
  vlib_host_config_t cfg;
  cfg.n_workers = 1;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "%s\n", e->what.c_str());
    abort();
  }
  vm = vlib_get_main();
  bench_cli("create v2uzur tunnel max-clients 1048576 max-peers 131072");
  bench_cli("create packet-generator interface pg0");
  bench_cli("set interface state pg0 up");
  u32 pg0 = vnet_sw_interface_find_by_name(vnet_get_main(), "pg0");
  std::vector<peer_info_ip4 *> peers;
  for (u32 p = 0; p < N_PEERS; p++) {
    clib_bihash_kv_16_8_t kv;
    ip4_address_t remote = {{10, 1, (u8)(p >> 8), (u8)p}};
    v2uzur_gen_peer_key4(remote, &kv);
    peer_info_ip4 *peer = db_create_peer4(&kv, pg0);
    peer->peer_ip = remote;
    peer->local_ip = ip4_address_t{{192, 0, 2, 254}};
    peers.push_back(peer);
  }
  // The largest table there is: every client slot used.
  for (u32 i = 0; i < V2UZUR_MAX_CLIENTS_MAX; i++) {
    const u8 mac[6] = {2, 0, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i};
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, (u16)(i % 4000), &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = (u16)(i % 4000);
    c->stats[0].rx_packets = i;
    db_move_client_to_peer(c, peers[i % N_PEERS]);
  }
}

struct barrier_meter_t {
  u64 syncs0 = vlib_worker_thread_barrier_n_syncs();
  f64 held0 = vlib_worker_thread_barrier_held_seconds();
  void report(benchmark::State &state, size_t bytes) {
    f64 n = (f64)state.iterations();
    state.counters["syncs"] = (f64)(vlib_worker_thread_barrier_n_syncs() - syncs0) / n;
    state.counters["barrier_ms"] = (vlib_worker_thread_barrier_held_seconds() - held0) * 1e3 / n;
    state.counters["out_MB"] = (f64)bytes / 1e6;
  }
};

std::string scrape(const std::vector<std::string> &sections, u64 start, u32 count) {
  vlib_stats_request_t req;
  req.start = start;
  req.count = count;
  std::vector<vlib_stats_table_t> tables;
  std::string err;
  if (!vlib_stats_collect(sections, req, &tables, &err)) abort();
  return vlib_stats_format_prometheus(std::string(), tables);
}

void BM_scrape_default(benchmark::State &state) {
  host_once();
  barrier_meter_t m;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = scrape({}, 0, 1000);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  m.report(state, bytes);
}

void BM_scrape_client_page(benchmark::State &state) {
  host_once();
  barrier_meter_t m;
  size_t bytes = 0;
  u64 start = 0;
  for (auto _ : state) {
    std::string s = scrape({"clients"}, start, PAGE);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
    // A stride of pages through the pool: no two calls read the same rows.
    start = (start + 37 * PAGE) % N_CLIENTS;
  }
  m.report(state, bytes);
}

// The page's rows, label and value text alone, straight into a string.
void BM_baseline_client_page_lines(benchmark::State &state) {
  host_once();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s;
    for (u32 i = 0; i < PAGE; i++) {
      const u8 mac[6] = {2, 0, 0, (u8)(i >> 16), (u8)(i >> 8), (u8)i};
      for (int k = 0; k < 6; k++)
        s = format(std::move(s), "v2uzur_client_x_total{mac=\"%U\",vlan=\"%u\",peer=\"10.1.0.1\"} %u\n",
                   format_mac_address_t, (const mac_address_t *)mac, i % 4000, i);
    }
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["out_MB"] = (f64)bytes / 1e6;
}

// What the CLI costs for the same figures: every client at once.
void BM_baseline_show_v2uzur_clients(benchmark::State &state) {
  host_once();
  barrier_meter_t m;
  size_t bytes = 0;
  for (auto _ : state) {
    vlib_cli_result_t r = vlib_cli_run(vm, "show v2uzur clients");
    bytes = r.output.size();
    benchmark::DoNotOptimize(r.output.data());
  }
  m.report(state, bytes);
}

BENCHMARK(BM_baseline_client_page_lines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_scrape_client_page)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_scrape_default)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_baseline_show_v2uzur_clients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
