// The transmit path's cost, each figure beside a baseline of the same run:
//   - v2uzur-encap clocks per packet (256 clients behind 16 peers, 60-byte
//     frames) and v2uzur_broadcast-handler clocks per copy (a broadcast
//     from the host to a VLAN of 64 peers), against the host's null node
//     dispatched with the same frames;
//   - pg -> ethernet-input -> l2 bridge -> v2uzur-encap -> ip4-frag ->
//     ip4-rewrite -> pg-tx packets per second with 1, 2 and 4 workers,
//     against the same streams into a chain of null nodes.
// "clocks/pkt" and "clk <node>" are rdtsc cycles per packet from the host's
// per-node runtime figures. Each configuration runs in a child process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "host/vlib/bench_host.h"
#include "host/vlib/host.h"
#include "host/vlib/threads.h"
#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

uword keep_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return frame->n_vectors;
}

// Puts the encapsulated frames back as they were, for the next round.
uword reset_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    b->current_data = 0;
    b->current_length = 60;
    b->flags = 0;
  }
  return frame->n_vectors;
}

std::atomic<u64> null_sunk{0};
uword free_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  null_sunk.fetch_add(frame->n_vectors, std::memory_order_relaxed);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(bench_keep_node) = {
    .function = keep_fn,
    .name = "bench-keep",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(bench_reset_node) = {
    .function = reset_fn,
    .name = "bench-reset",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(bench_free_node) = {
    .function = free_fn,
    .name = "bench-free",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
BENCH_PASS_CHAIN(bench_null, "bench-null", "bench-null-4")
BENCH_PASS_NODE(bench_null4, "bench-null-4", "bench-free")

double node_clocks_per_vector(const char *name, u64 *vectors = nullptr) {
  vlib_node_t *n = vlib_get_node_by_name(vlib_get_main(), name);
  vlib_node_stats_t st{};
  vlib_node_get_stats(n->index, &st);
  if (vectors) *vectors = st.vectors;
  return st.vectors ? (double)st.clocks / (double)st.vectors : 0;
}

constexpr u32 N_PEERS = 16, N_CLIENTS = 256, FLOOD_PEERS = 64, FLOOD_VLAN = 77;

std::vector<u8> client_frame(u32 i) {
  char mac[32];
  snprintf(mac, sizeof mac, "02:00:00:aa:%02x:%02x", i >> 8, i & 0xff);
  return packet_builder().eth(mac, "02:00:00:00:00:01", 0x0800).payload(46).build();
}

// Peers on sw_if_index with their adjacencies, clients 02:00:00:aa:00:00...
// spread over them, and FLOOD_PEERS more peers with a client on FLOOD_VLAN.
void make_database(u32 sw_if_index) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  db_init(60, 1024, 8192);
  std::vector<peer_info_ip4 *> peers;
  for (u32 i = 0; i < N_PEERS + FLOOD_PEERS; i++) {
    ip4_address_t ip;
    ip.as_u32 = clib_host_to_net_u32(0xc0000210u + i);  // 192.0.2.16 + i
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(ip, &kv);
    peer_info_ip4 *p = db_create_peer4(&kv, sw_if_index);
    p->peer_ip = ip;
    p->local_ip.as_u32 = clib_host_to_net_u32(0xc0000201u);
    v2uzur_encap_lookup_adj_index(p);
    peers.push_back(p);
  }
  for (u32 i = 0; i < N_CLIENTS + FLOOD_PEERS; i++) {
    std::vector<u8> f = client_frame(i);
    u16 vlan = i < N_CLIENTS ? 0 : FLOOD_VLAN;
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(f.data(), vlan, &kv);
    client_info *c = db_create_client(&kv);
    memcpy(c->client_mac, f.data(), 6);
    c->vlan_tag = vlan;
    db_move_client_to_peer(c, peers[i < N_CLIENTS ? i % N_PEERS : N_PEERS + (i - N_CLIENTS)]);
  }
  db_rebuild_peer_vlan_vector();
  vlib_worker_thread_barrier_release(vm);
}

// ---------------------------------------------------------------------------
// Per-node clocks, main thread only.

struct frame_of_clients_t {
  vlib_main_t *vm = vlib_get_main();
  u32 bis[VLIB_FRAME_SIZE];
  // burst: runs of 16 packets towards one client; else every packet to another.
  explicit frame_of_clients_t(bool burst = false) {
    if (vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
      std::vector<u8> f = client_frame(burst ? i / 16 : i % N_CLIENTS);
      memcpy(vlib_buffer_get_current(b), f.data(), f.size());
      b->current_length = (u16)f.size();
    }
  }
  ~frame_of_clients_t() { vlib_buffer_free(vm, bis, VLIB_FRAME_SIZE); }
  void dispatch(u32 node_index) {
    vlib_frame_t *f = vlib_get_frame_to_node(vm, node_index);
    memcpy(vlib_frame_vector_args(f), bis, sizeof bis);
    f->n_vectors = VLIB_FRAME_SIZE;
    vlib_put_frame_to_node(vm, node_index, f);
    vlib_dispatch_pending(vm);
  }
};

void BM_baseline_null_node(benchmark::State &state) {
  frame_of_clients_t fc;
  vlib_node_clear_stats();
  u64 packets = 0;
  for (auto _ : state) {
    fc.dispatch(bench_keep_node.index);
    packets += VLIB_FRAME_SIZE;
  }
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = node_clocks_per_vector("bench-keep");
}

void BM_encap(benchmark::State &state) {
  frame_of_clients_t fc(state.range(0) != 0);
  vlib_node_clear_stats();
  u64 packets = 0;
  for (auto _ : state) {
    fc.dispatch(v2uzur_encap_node.index);
    packets += VLIB_FRAME_SIZE;
  }
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = node_clocks_per_vector("v2uzur-encap");
}

void BM_flood_from_host(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  std::vector<u8> frame = packet_builder()
                              .eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01", 0x8100)
                              .vlan(FLOOD_VLAN, 0x0800)
                              .payload(46)
                              .build();
  const u32 per_frame = 16;  // flooded frames per dispatch
  vlib_node_clear_stats();
  u64 frames = 0;
  for (auto _ : state) {
    vlib_frame_t *f = vlib_get_frame_to_node(vm, v2uzur_broadcast_node.index);
    if (vlib_buffer_alloc(vm, f->buffers, per_frame) != per_frame) abort();
    for (u32 i = 0; i < per_frame; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, f->buffers[i]);
      memcpy(vlib_buffer_get_current(b), frame.data(), frame.size());
      b->current_length = (u16)frame.size();
      v2uzur_buffer(b)->broadcast_origin = V2UZUR_BROADCAST_FROM_VNET;
    }
    f->n_vectors = per_frame;
    vlib_put_frame_to_node(vm, v2uzur_broadcast_node.index, f);
    vlib_dispatch_pending(vm);
    frames += per_frame;
  }
  u64 vectors = 0;
  double per_frame_clocks = node_clocks_per_vector("v2uzur_broadcast-handler", &vectors);
  state.SetItemsProcessed((int64_t)(frames * FLOOD_PEERS));
  state.counters["clocks/copy"] = per_frame_clocks / FLOOD_PEERS;
  state.counters["clocks/frame"] = per_frame_clocks;
}

int run_nodes(int argc, char **argv) {
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_DROP] = "bench-reset";
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_IP4_FRAG] = "bench-reset";
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_BROADCAST] = "bench-reset";
  for (u32 i = 0; i < V2UZUR_BROADCAST_NODES; i++)
    v2uzur_broadcast_node.next_nodes[i] = "bench-free";
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 32768;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_tx_bench: %s\n", e->what.c_str());
    return 1;
  }
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  // The peers' subnet: each peer's adjacency is its neighbour's on pg0.
  bench_cli("set interface ip address pg0 192.0.2.1/24");
  bench_cli("set interface state pg0 up");
  make_database(pg0);
  benchmark::RegisterBenchmark("BM_baseline_null_node", BM_baseline_null_node);
  benchmark::RegisterBenchmark("BM_encap/256_clients", BM_encap)->Arg(0);
  benchmark::RegisterBenchmark("BM_encap/bursts_of_16", BM_encap)->Arg(1);
  benchmark::RegisterBenchmark("BM_flood_from_host/peers:64", BM_flood_from_host);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}

// ---------------------------------------------------------------------------
// pg -> bridge -> encap, per worker.

u32 n_workers = 0;
u32 pg1_sw_if_index = ~0u;
constexpr u64 PACKETS_PER_ITERATION = 256 * 256;

const char *const path_nodes[] = {"ethernet-input",   "l2-input", "l2-output",
                                  "v2uzur-encap",     "ip4-frag", "ip4-rewrite",
                                  "interface-output", "pg-tx"};
const char *const null_nodes[] = {"bench-null-0", "bench-null-1", "bench-null-2",
                                  "bench-null-3", "bench-null-4", "bench-free"};

void make_streams(const char *prefix, const char *node) {
  for (u32 i = 0; i < n_workers; i++)
    bench_cli(format(std::string(),
                     "packet-generator new { name %s%u interface pg0 node %s worker %u data { "
                     "0x0800: 02:00:00:00:00:01 -> 02:00:00:aa:00:00 - 02:00:00:aa:00:ff "
                     "incrementing 46 } }",
                     prefix, i, node, i));
}

void start_streams(const char *prefix, u64 packets_each) {
  vlib_main_t *vm = vlib_get_main();
  for (u32 i = 0; i < n_workers; i++) {
    pg_stream_t *s = pg_stream_find(&pg_main, format(std::string(), "%s%u", prefix, i));
    vlib_worker_thread_barrier_sync(vm);
    s->n_packets_limit = packets_each;
    vlib_worker_thread_barrier_release(vm);
    pg_stream_enable_disable(&pg_main, s, 1);
  }
}

template <typename F>
void wait_until(F &&done) {
  while (!done()) std::this_thread::yield();
}

void report_path(benchmark::State &state, const char *const *nodes, u32 n_nodes, u64 packets,
                 double seconds) {
  state.SetItemsProcessed((int64_t)packets);
  state.counters["pps/worker"] = seconds > 0 ? (double)packets / seconds / n_workers : 0;
  double total = 0;
  for (u32 i = 0; i < n_nodes; i++) {
    double c = node_clocks_per_vector(nodes[i]);
    total += c;
    state.counters[std::string("clk ") + nodes[i]] = c;
  }
  state.counters["clk path"] = total;
}

void BM_pg_bridge_encap(benchmark::State &state) {
  u64 done = 0;
  double seconds = 0;
  vlib_node_clear_stats();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    u64 target = pg_interface_tx_frames(&pg_main, pg1_sw_if_index) + PACKETS_PER_ITERATION;
    start_streams("tx", PACKETS_PER_ITERATION / n_workers);
    wait_until([&] { return pg_interface_tx_frames(&pg_main, pg1_sw_if_index) >= target; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done += PACKETS_PER_ITERATION;
  }
  report_path(state, path_nodes, 8, done, seconds);
}

void BM_baseline_null_chain(benchmark::State &state) {
  u64 done = 0;
  double seconds = 0;
  vlib_node_clear_stats();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    u64 target = null_sunk.load() + PACKETS_PER_ITERATION;
    start_streams("null", PACKETS_PER_ITERATION / n_workers);
    wait_until([&] { return null_sunk.load() >= target; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done += PACKETS_PER_ITERATION;
  }
  report_path(state, null_nodes, 6, done, seconds);
}

int run_path(u32 workers, int argc, char **argv) {
  n_workers = workers;
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_tx_bench: %s\n", e->what.c_str());
    return 1;
  }
  pg_get_node(bench_null0.index)->unformat_edit = unformat_pg_ethernet_header;
  pg_interface_add_or_get(&pg_main, 0);
  pg1_sw_if_index = pg_interface_add_or_get(&pg_main, 1);
  bench_cli("create v2uzur tunnel instance 0");
  bench_cli("set interface state pg0 up");
  bench_cli("set interface state pg1 up");
  bench_cli("set interface state v2uzur0 up");
  bench_cli("set interface ip address pg1 192.0.2.1/24");
  for (u32 i = 0; i < N_PEERS + FLOOD_PEERS; i++)
    bench_cli(
        format(std::string(), "set ip neighbor pg1 192.0.2.%u 02:00:00:bb:00:%02x", 16 + i, i));
  bench_cli("set interface l2 bridge pg0 1");
  bench_cli("set interface l2 bridge v2uzur0 1");
  make_database(pg1_sw_if_index);
  make_streams("tx", "ethernet-input");
  make_streams("null", "bench-null-0");
  std::string suffix = format(std::string(), "/workers:%u", workers);
  benchmark::RegisterBenchmark(("BM_baseline_null_chain" + suffix).c_str(), BM_baseline_null_chain)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_pg_bridge_encap" + suffix).c_str(), BM_pg_bridge_encap)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}

int in_child(const std::function<int()> &f) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int rv = in_child([&] { return run_nodes(argc, argv); });
  for (u32 workers : {1u, 2u, 4u}) rv |= in_child([&] { return run_path(workers, argc, argv); });
  return rv;
}
