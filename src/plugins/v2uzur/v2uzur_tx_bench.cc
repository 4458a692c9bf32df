// The transmit path's cost, each figure beside a baseline of the same run:
//   - v2uzur-encap clocks per packet, 60-byte frames each to a random one of
//     64k clients (a fresh draw per packet) behind 16 or 256 peers, and in
//     bursts of 16 packets towards one client; every packet that leaves is
//     checked (IPv4 and GRE, the right length, towards the client's peer);
//   - v2uzur_broadcast-handler clocks per copy (a broadcast from the host to
//     a VLAN of 64 peers), every copy counted and checked;
//   against the host's null node dispatched with the same frames;
//   - pg -> ethernet-input -> l2 bridge -> v2uzur-encap -> ip4-frag ->
//     ip4-rewrite -> pg-tx packets per second with 1, 2 and 4 workers, the
//     streams running without pause, against the same streams into a chain
//     of null nodes. Threads are pinned within the caller's CPU mask.
// "clocks/pkt" and "clk <node>" are rdtsc cycles per packet from the host's
// per-node runtime figures. Each configuration runs in a child process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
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
#include "plugins/v2uzur/v2uzur_broadcast_priv.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_encap_priv.h"

namespace {

constexpr u32 N_CLIENTS = 65536, FLOOD_PEERS = 64, FLOOD_VLAN = 77;
u32 n_peers = 256;  // client i is behind peer i % n_peers

// Peer i's address: 10.1.0.0 + i (network order).
ip4_address_t peer_address(u32 i) {
  ip4_address_t ip;
  ip.as_u32 = clib_host_to_net_u32(0x0a010000u + i);
  return ip;
}

// Client i's MAC: 02:00:00:aa:HH:LL with HHLL = i.
void client_mac(u32 i, u8 *mac) {
  const u8 m[6] = {2, 0, 0, 0xaa, (u8)(i >> 8), (u8)i};
  memcpy(mac, m, 6);
}

// Neither frees nor forwards the packets, so the buffers stay with frame_of_clients_t, which can
// dispatch the same indices again.
uword keep_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return frame->n_vectors;
}

// Encapsulated packets checked: what reached the check node, and how many
// of them were not the V2uZUR packet towards the destination client's peer.
u64 checked = 0, bad = 0;
u32 expect_length = 84;
bool check_packet(vlib_buffer_t *b) {
  const u8 *p = (const u8 *)vlib_buffer_get_current(b);
  if (b->current_length != expect_length || p[0] != 0x45 || p[9] != 47 ||
      clib_net_to_host_u16(v2uzur_load<u16>(p + 2)) != expect_length ||
      v2uzur_load<u32>(p + 20) != clib_host_to_net_u32(0x00006558) ||
      !ip4_header_checksum_is_valid((const ip4_header_t *)p))
    return false;
  u32 client = (u32)p[24 + 4] << 8 | p[24 + 5];
  u32 dst = v2uzur_load<u32>(p + 16);
  if (p[24 + 3] == 0xaa) return dst == peer_address(client % n_peers).as_u32;
  // A flood copy: towards one of the VLAN's peers.
  u32 first = peer_address(n_peers).as_u32, d = clib_net_to_host_u32(dst);
  return d >= clib_net_to_host_u32(first) && d < clib_net_to_host_u32(first) + FLOOD_PEERS;
}
uword check_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) bad += !check_packet(vlib_get_buffer(vm, from[i]));
  checked += frame->n_vectors;
  return frame->n_vectors;
}
// What the encapsulation or flood left elsewhere than the IPv4 path.
u64 unexpected = 0;
uword unexpected_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  unexpected += frame->n_vectors;
  return frame->n_vectors;
}
// The flood's copies: checked, then freed.
uword check_free_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  check_fn(vm, node, frame);
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  return frame->n_vectors;
}
uword unexpected_free_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  unexpected += frame->n_vectors;
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  return frame->n_vectors;
}

// Packets freed by free_fn, summed over all threads. BM_baseline_null_chain waits on it; relaxed
// order is enough because only the number matters and no other data is read on the strength of it.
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
VLIB_REGISTER_NODE(bench_check_node) = {
    .function = check_fn,
    .name = "bench-check",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(bench_unexpected_node) = {
    .function = unexpected_fn,
    .name = "bench-unexpected",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(bench_check_free_node) = {
    .function = check_free_fn,
    .name = "bench-check-free",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};
VLIB_REGISTER_NODE(bench_unexpected_free_node) = {
    .function = unexpected_free_fn,
    .name = "bench-unexpected-free",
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
  // The figures cover everything since the last vlib_node_clear_stats, so each benchmark clears
  // them before its loop and asks for the average after it. A node that saw no packets gives 0
  // instead of a division by zero.
  vlib_node_t *n = vlib_get_node_by_name(vlib_get_main(), name);
  vlib_node_stats_t st{};
  vlib_node_get_stats(n->index, &st);
  if (vectors) *vectors = st.vectors;
  return st.vectors ? (double)st.clocks / (double)st.vectors : 0;
}

// n_peers peers on sw_if_index with their adjacencies (and views), N_CLIENTS
// clients spread over them, and FLOOD_PEERS more peers with a client each on
// FLOOD_VLAN.
void make_database(u32 sw_if_index) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  db_init(60, 1024, 2 * N_CLIENTS);
  std::vector<peer_info_ip4 *> peers;
  for (u32 i = 0; i < n_peers + FLOOD_PEERS; i++) {
    ip4_address_t ip = peer_address(i);
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(ip, &kv);
    peer_info_ip4 *p = db_create_peer4(&kv, sw_if_index);
    p->peer_ip = ip;
    p->local_ip.as_u32 = clib_host_to_net_u32(0x0a000001u);  // 10.0.0.1
    adj_index_t ai = v2uzur_encap_lookup_adj_index(p);
    if (ai != ADJ_INDEX_INVALID) v2uzur_encap_peer_update(p, ai);
    peers.push_back(p);
  }
  for (u32 i = 0; i < N_CLIENTS + FLOOD_PEERS; i++) {
    u8 mac[6];
    client_mac(i < N_CLIENTS ? i : 0xff00 + (i - N_CLIENTS), mac);
    if (i >= N_CLIENTS) mac[3] = 0xbb;  // the flood VLAN's clients: 02:00:00:bb:ff:..
    u16 vlan = i < N_CLIENTS ? 0 : FLOOD_VLAN;
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, vlan, &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = vlan;
    db_move_client_to_peer(c, peers[i < N_CLIENTS ? i % n_peers : n_peers + (i - N_CLIENTS)]);
  }
  db_rebuild_peer_vlan_vector();
  vlib_worker_thread_barrier_release(vm);
}

// ---------------------------------------------------------------------------
// Per-node clocks, main thread only.

// Frames of 60-byte frames whose destinations are written afresh before
// every dispatch (outside the node's clocks), from a random sequence of
// clients far longer than the frames: a fresh draw per packet.
struct frames_of_clients_t {
  vlib_main_t *vm = vlib_get_main();
  static constexpr u32 N_FRAMES = 16;
  u32 bis[N_FRAMES][VLIB_FRAME_SIZE];
  std::vector<u32> sequence;
  size_t next = 0;
  std::vector<u8> frame;
  // burst: runs of 16 packets towards one client.
  explicit frames_of_clients_t(bool burst) {
    frame =
        packet_builder().eth("02:00:00:aa:00:00", "02:00:00:00:00:01", 0x0800).payload(46).build();
    std::mt19937 rng(7);
    sequence.resize(1 << 22);
    for (size_t i = 0; i < sequence.size(); i++)
      sequence[i] = burst && (i % 16) ? sequence[i - 1] : rng() % N_CLIENTS;
    for (auto &f : bis)
      if (vlib_buffer_alloc(vm, f, VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
  }
  ~frames_of_clients_t() {
    for (auto &f : bis) vlib_buffer_free(vm, f, VLIB_FRAME_SIZE);
  }
  void dispatch(u32 node_index, size_t k) {
    u32 *f = bis[k % N_FRAMES];
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, f[i]);
      b->current_data = 0;
      b->current_length = (u16)frame.size();
      b->flags = 0;
      u8 *p = (u8 *)vlib_buffer_get_current(b);
      memcpy(p, frame.data(), frame.size());
      client_mac(sequence[next++ & (sequence.size() - 1)], p);
    }
    vlib_frame_t *fr = vlib_get_frame_to_node(vm, node_index);
    memcpy(vlib_frame_vector_args(fr), f, VLIB_FRAME_SIZE * sizeof(u32));
    fr->n_vectors = VLIB_FRAME_SIZE;
    vlib_put_frame_to_node(vm, node_index, fr);
    vlib_dispatch_pending(vm);
  }
};

void BM_baseline_null_node(benchmark::State &state) {
  frames_of_clients_t fc(false);
  vlib_node_clear_stats();
  u64 packets = 0;
  size_t k = 0;
  for (auto _ : state) {
    fc.dispatch(bench_keep_node.index, k++);
    packets += VLIB_FRAME_SIZE;
  }
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = node_clocks_per_vector("bench-keep");
}

void BM_encap(benchmark::State &state, bool bursts) {
  frames_of_clients_t fc(bursts);
  for (size_t k = 0; k < 64; k++) fc.dispatch(v2uzur_encap_node.index, k);  // warm-up
  vlib_node_clear_stats();
  checked = bad = unexpected = 0;
  u64 packets = 0;
  size_t k = 0;
  for (auto _ : state) {
    fc.dispatch(v2uzur_encap_node.index, k++);
    packets += VLIB_FRAME_SIZE;
  }
  if (bad || unexpected || checked != packets)
    state.SkipWithError(format(std::string(),
                               "%llu of %llu packets checked, %llu bad, %llu elsewhere",
                               (unsigned long long)checked, (unsigned long long)packets,
                               (unsigned long long)bad, (unsigned long long)unexpected)
                            .c_str());
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = node_clocks_per_vector("v2uzur-encap");
  state.counters["peers"] = n_peers;
  state.counters["clients"] = N_CLIENTS;
}

void BM_flood_from_host(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  std::vector<u8> frame = packet_builder()
                              .eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01", 0x8100)
                              .vlan(FLOOD_VLAN, 0x0800)
                              .payload(46)
                              .build();
  expect_length = (u32)frame.size() + 24;
  const u32 per_frame = 16;  // flooded frames per dispatch
  vlib_node_clear_stats();
  checked = bad = unexpected = 0;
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
  expect_length = 84;
  u64 copies = frames * FLOOD_PEERS;
  if (bad || checked != copies)
    state.SkipWithError(format(std::string(),
                               "%llu of %llu copies checked, %llu bad, %llu elsewhere",
                               (unsigned long long)checked, (unsigned long long)copies,
                               (unsigned long long)bad, (unsigned long long)unexpected)
                            .c_str());
  u64 vectors = 0;
  double per_frame_clocks = node_clocks_per_vector("v2uzur_broadcast-handler", &vectors);
  state.SetItemsProcessed((int64_t)copies);
  state.counters["clocks/copy"] = per_frame_clocks / FLOOD_PEERS;
  state.counters["clocks/frame"] = per_frame_clocks;
  state.counters["copies"] = (double)checked;
  state.counters["peers"] = FLOOD_PEERS;
}

int run_nodes(u32 peers, int argc, char **argv) {
  n_peers = peers;
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_DROP] = "bench-unexpected";
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_IP4_FRAG] = "bench-check";
  v2uzur_encap_node.next_nodes[V2UZUR_ENCAP_NEXT_BROADCAST] = "bench-unexpected";
  for (u32 i = 0; i < V2UZUR_BROADCAST_NODES; i++)
    v2uzur_broadcast_node.next_nodes[i] =
        i == V2UZUR_BROADCAST_NODE_NEXT_IP4_LOOKUP || i == V2UZUR_BROADCAST_NODE_NEXT_IP4_REWRITE
            ? "bench-check-free"
            : "bench-unexpected-free";
  bench_pin_main_and_workers(0);
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 32768;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_tx_bench: %s\n", e->what.c_str());
    return 1;
  }
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  // The peers' subnet: each peer's adjacency is its neighbour's on pg0.
  bench_cli("set interface ip address pg0 10.0.0.1/8");
  bench_cli("set interface state pg0 up");
  make_database(pg0);
  std::string suffix = format(std::string(), "/peers:%u/clients:%u", peers, N_CLIENTS);
  if (peers == 256) benchmark::RegisterBenchmark("BM_baseline_null_node", BM_baseline_null_node);
  benchmark::RegisterBenchmark(("BM_encap" + suffix).c_str(),
                               [](benchmark::State &st) { BM_encap(st, false); });
  if (peers == 256) {
    benchmark::RegisterBenchmark(("BM_encap_bursts_of_16" + suffix).c_str(),
                                 [](benchmark::State &st) { BM_encap(st, true); });
    benchmark::RegisterBenchmark("BM_flood_from_host/peers:64", BM_flood_from_host);
  }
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

// In the order the packets pass them. BM_pg_bridge_encap passes the length as a literal 8, which
// has to follow any change here.
const char *const path_nodes[] = {"ethernet-input",   "l2-input", "l2-output",
                                  "v2uzur-encap",     "ip4-frag", "ip4-rewrite",
                                  "interface-output", "pg-tx"};
const char *const null_nodes[] = {"bench-null-0", "bench-null-1", "bench-null-2",
                                  "bench-null-3", "bench-null-4", "bench-free"};

// One stream per worker, never ending, enabled only while measured: worker
// i sends to the clients 256 i .. 256 i + 255 (each behind its own peer).
void make_streams(const char *prefix, const char *node) {
  for (u32 i = 0; i < n_workers; i++)
    bench_cli(format(std::string(),
                     "packet-generator new { name %s%u limit 0 interface pg0 node %s worker %u "
                     "data { 0x0800: 02:00:00:00:00:01 -> 02:00:00:aa:%02x:00 - "
                     "02:00:00:aa:%02x:ff incrementing 46 } }",
                     prefix, i, node, i, i, i));
}

void enable_streams(const char *prefix, bool on) {
  for (u32 i = 0; i < n_workers; i++)
    bench_cli(format(std::string(), "packet-generator %s-stream %s%u", on ? "enable" : "disable",
                     prefix, i));
}

// Runs the streams for a warm-up, clears the runtime figures, then counts
// what reaches the end of the path over `seconds` of the streams running.
double measure(const char *prefix, const std::function<u64()> &count, double seconds) {
  enable_streams(prefix, true);
  auto run = [](double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) vlib_host_run_once();
  };
  run(0.2);
  vlib_node_clear_stats();
  u64 c0 = count();
  auto t0 = std::chrono::steady_clock::now();
  run(seconds);
  u64 c1 = count();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  enable_streams(prefix, false);
  run(0.05);  // what is on its way drains
  return (double)(c1 - c0) / secs;
}

void report_path(benchmark::State &state, const char *const *nodes, u32 n_nodes, double pps) {
  state.counters["pps/worker"] = pps / n_workers;
  state.counters["pps"] = pps;
  state.counters["workers"] = n_workers;
  double total = 0;
  for (u32 i = 0; i < n_nodes; i++) {
    double c = node_clocks_per_vector(nodes[i]);
    total += c;
    state.counters[std::string("clk ") + nodes[i]] = c;
  }
  state.counters["clk path"] = total;
}

void BM_pg_bridge_encap(benchmark::State &state) {
  double pps = 0;
  for (auto _ : state)
    pps = measure(
        "tx", [] { return pg_interface_tx_frames(&pg_main, pg1_sw_if_index); }, 1.0);
  report_path(state, path_nodes, 8, pps);
}

void BM_baseline_null_chain(benchmark::State &state) {
  double pps = 0;
  for (auto _ : state)
    pps = measure(
        "null", [] { return null_sunk.load(); }, 1.0);
  report_path(state, null_nodes, 6, pps);
}

int run_path(u32 workers, int argc, char **argv) {
  n_workers = workers;
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 65536;
  cfg.worker_cpus = bench_pin_main_and_workers(workers);
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_tx_bench: %s\n", e->what.c_str());
    return 1;
  }
  pg_get_node(bench_null0.index)->unformat_edit = unformat_pg_ethernet_header;
  pg_interface_add_or_get(&pg_main, 0);
  pg1_sw_if_index = pg_interface_add_or_get(&pg_main, 1);
  bench_cli("create v2uzur tunnel instance 0 max-clients 131072");
  bench_cli("set interface state pg0 up");
  bench_cli("set interface state pg1 up");
  bench_cli("set interface state v2uzur0 up");
  bench_cli("set interface ip address pg1 10.0.0.1/8");
  for (u32 i = 0; i < n_peers + FLOOD_PEERS; i++) {
    ip4_address_t a = peer_address(i);
    bench_cli(format(std::string(), "set ip neighbor pg1 %U 02:00:00:bb:%02x:%02x",
                     format_ip4_address, &a, i >> 8, i & 0xff));
  }
  bench_cli("set interface l2 bridge pg0 1");
  bench_cli("set interface l2 bridge v2uzur0 1");
  make_database(pg1_sw_if_index);
  make_streams("tx", "ethernet-input");
  make_streams("null", "bench-null-0");
  std::string suffix = format(std::string(), "/workers:%u", workers);
  benchmark::RegisterBenchmark(("BM_baseline_null_chain" + suffix).c_str(), BM_baseline_null_chain)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_pg_bridge_encap" + suffix).c_str(), BM_pg_bridge_encap)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}

int in_child(const std::function<int()> &f) {
  // Text still buffered would be copied into the child by fork and could then be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  // Leaves without running the exit handlers and static destructors that the child inherited from
  // the parent.
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as by abort on a failed buffer allocation, counts as a failure
  // just like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int rv = 0;
  for (u32 peers : {16u, 256u}) rv |= in_child([&] { return run_nodes(peers, argc, argv); });
  for (u32 workers : {1u, 2u, 4u}) rv |= in_child([&] { return run_path(workers, argc, argv); });
  return rv;
}
