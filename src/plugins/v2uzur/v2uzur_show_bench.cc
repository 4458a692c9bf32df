// Large shows: `show ip fib` and `show v2uzur clients` at 10k and 100k
// entries, with one worker running, beside a baseline measured in the same
// run: formatting the same lines into one string (no table, no snapshot, no
// CLI). Reported per command: wall time (real_time), the time the workers
// were stopped for it (barrier_ms) and the output size.
#include <benchmark/benchmark.h>

#include <string>

#include "host/vlib/host.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

// Host state shared by the benchmarks: host_once fills it on the first call, and a non-null vm is
// the mark that this has happened.
vlib_main_t *vm;
u32 pg0 = ~0u;
// Entries installed so far, and so also the index of the next one to add. Nothing is removed, so a
// smaller size run after a larger one would measure the larger table.
u32 n_routes, n_clients;
// The one peer that the clients are attached to; the client baseline also prints its two
// addresses.
peer_info_ip4 *peer;

// Starts the host at the first call and returns at once later, since the benchmark library may
// call a benchmark function several times to settle its iteration count.
void host_once() {
  if (vm) return;
  vlib_host_config_t cfg;
  cfg.n_workers = 1;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "%s\n", e->what.c_str());
    abort();
  }
  vm = vlib_get_main();
  // The client limit leaves room for the largest run's 100000 clients.
  bench_cli("create v2uzur tunnel max-clients 1048576 max-peers 131072");
  bench_cli("create packet-generator interface pg0");
  bench_cli("set interface state pg0 up");
  bench_cli("set interface ip address pg0 10.0.0.1/8");
  pg0 = vnet_sw_interface_find_by_name(vnet_get_main(), "pg0");
  // The peer is put straight into the database without any GRE traffic, so its addresses are set
  // by hand, peer_ip matching the address in the key.
  clib_bihash_kv_16_8_t kv;
  ip4_address_t remote = {{192, 0, 2, 1}};
  v2uzur_gen_peer_key4(remote, &kv);
  peer = db_create_peer4(&kv, pg0);
  peer->peer_ip = remote;
  peer->local_ip = ip4_address_t{{192, 0, 2, 254}};
}

// Spreads the low 24 bits of i over the last three octets: 70000 is 0x011170 and gives
// 20.1.17.112. Prefixes repeat from 2^24 on.
ip4_address_t route_prefix(u32 i) {
  return ip4_address_t{{20, (u8)(i >> 16), (u8)(i >> 8), (u8)i}};
}

// Continues from n_routes: after a run with 10000, a call with 100000 adds 90000, and a repeated
// call adds none.
void routes_up_to(u32 n) {
  ip4_address_t nh = {{10, 0, 0, 2}};
  for (; n_routes < n; n_routes++) {
    ip4_address_t p = route_prefix(n_routes);
    if (clib_error_t *e = ip4_fib_route_add(0, &p, 32, &nh, pg0)) {
      fprintf(stderr, "route: %s\n", e->what.c_str());
      abort();
    }
  }
}

// The leading 2 makes a locally administered unicast address; i fills the last four octets, high
// byte first, so 70000 gives 02:00:00:01:11:70.
void mac_of(u32 i, u8 *mac) {
  const u8 m[6] = {2, 0, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i};
  memcpy(mac, m, 6);
}

void clients_up_to(u32 n) {
  for (; n_clients < n; n_clients++) {
    u8 mac[6];
    mac_of(n_clients, mac);
    clib_bihash_kv_16_8_t kv;
    // Key and record must agree, so the MAC and VLAN 0 used here are also stored in the client
    // below.
    v2uzur_gen_client_key(mac, 0, &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = 0;
    db_move_client_to_peer(c, peer);
  }
}

// Callers fill the tables first, so that work stays outside the timed loop. The barrier readings
// are running totals, hence the differences from the values taken before the loop.
void run_show(benchmark::State &state, const char *line) {
  u64 syncs0 = vlib_worker_thread_barrier_n_syncs();
  f64 held0 = vlib_worker_thread_barrier_held_seconds();
  size_t bytes = 0;
  for (auto _ : state) {
    vlib_cli_result_t r = vlib_cli_run(vm, line);
    bytes = r.output.size();
    benchmark::DoNotOptimize(r.output.data());
  }
  f64 n = (f64)state.iterations();
  // Mean per show, in milliseconds: 0.05 s held over 10 iterations gives 5.
  state.counters["barrier_ms"] = (vlib_worker_thread_barrier_held_seconds() - held0) * 1e3 / n;
  state.counters["syncs"] = (f64)(vlib_worker_thread_barrier_n_syncs() - syncs0) / n;
  // Size of the last output alone, in units of 10^6 bytes, not a sum over iterations.
  state.counters["out_MB"] = (f64)bytes / 1e6;
}

void BM_show_ip_fib(benchmark::State &state) {
  host_once();
  routes_up_to((u32)state.range(0));
  run_show(state, "show ip fib");
}

// The same lines as `show ip fib` prints for its routes, formatted straight
// into one string.
void BM_baseline_fib_lines(benchmark::State &state) {
  // Needed although no route is read: the lines print the name of pg0, which the host must know.
  host_once();
  u32 n = (u32)state.range(0);
  vnet_main_t *vnm = vnet_get_main();
  ip4_address_t nh = {{10, 0, 0, 2}};
  for (auto _ : state) {
    std::string s;
    for (u32 i = 0; i < n; i++) {
      ip4_address_t p = route_prefix(i);
      // Moving s in and taking the result back lets one string grow instead of copying the text so
      // far for each line.
      s = format(std::move(s), "%U\n  *[%U] via %U %U adj %u\n", format_ip4_address_and_length, &p,
                 32u, format_fib_source, (u32)FIB_SOURCE_CLI, format_ip4_address, &nh,
                 format_vnet_sw_if_index_name, vnm, pg0, 1u);
    }
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_show_v2uzur_clients(benchmark::State &state) {
  host_once();
  clients_up_to((u32)state.range(0));
  run_show(state, "show v2uzur clients");
}

// The three lines per client of `show v2uzur clients`, straight into a string.
void BM_baseline_client_lines(benchmark::State &state) {
  host_once();
  u32 n = (u32)state.range(0);
  for (auto _ : state) {
    std::string s;
    for (u32 i = 0; i < n; i++) {
      u8 mac[6];
      mac_of(i, mac);
      s = format(std::move(s), "[%u] MAC: %U, VLAN %u\n", i, format_mac_address_t,
                 (const mac_address_t *)mac, 0u);
      // No client record is read: the counters are constant zeros, and the current clock reading
      // fills the field for the age.
      s = format(std::move(s),
                 "   Last Seen: %.2f seconds ago, RX: %lu packets, %lu bytes, TX: %lu packets, "
                 "%lu bytes\n",
                 vlib_time_now(vm), 0ul, 0ul, 0ul, 0ul);
      s = format(std::move(s), "   Peer IPv4: %U, Local IPv4: %U\n", format_ip4_address,
                 &peer->peer_ip, format_ip4_address, &peer->local_ip);
    }
    benchmark::DoNotOptimize(s.data());
  }
}

BENCHMARK(BM_baseline_fib_lines)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Sizes must stay in ascending order, because the 100000 run extends the table left by the 10000
// run.
BENCHMARK(BM_show_ip_fib)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_baseline_client_lines)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_show_v2uzur_clients)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
