// Flooding at hotspot scale, each figure beside a baseline of the same run,
// every configuration in a child process of its own (the database is sized
// once per process), on one thread:
//   - v2uzur_broadcast-handler clocks per copy with 10240 peers on 103
//     VLANs (about 100 peers each), 1 or 100 clients per peer, broadcasts
//     from random peers to random VLANs, 64- and 1400-byte frames; beside
//     it, the same copies' per-client counting (what every copy cost when
//     each client behind the peer was counted with it) timed alone, and the
//     null node given the same frames;
//   - the mix: GRE from 1M clients on 10240 peers (100 each) in random order,
//     5 % and 20 % of it broadcast, through v2uzur4-input and the broadcast
//     node, against 0 % broadcast: node clocks per packet out and the
//     packets out per second per thread they allow, and the wall-clock rate
//     of the whole loop (building the frames and freeing what comes out
//     included). Copies leave towards stand-ins for ip4-rewrite and
//     ethernet-input that free them; then again through the real
//     ip4-rewrite (every peer's neighbour known, its clocks counted too)
//     into a stand-in for interface-output, the driver's place.
// Clocks are rdtsc cycles from the host's per-node runtime figures.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/infra/time.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/host.h"
#include "host/vlib/threads.h"
#include "host/vlib/vlib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

u64 sunk = 0;
uword sink_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  sunk += frame->n_vectors;
  return frame->n_vectors;
}
uword null_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  return frame->n_vectors;
}
VLIB_REGISTER_NODE(bench_null_node) = {
    .function = null_fn,
    .name = "bench-null",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

constexpr u32 N_PEERS = 10240, N_VLANS = 103;

ip4_address_t peer_address(u32 i) {
  ip4_address_t a = {{10, (u8)(i >> 16), (u8)(i >> 8), (u8)i}};
  return a;
}
void client_mac(u32 i, u8 *mac) {
  const u8 m[6] = {2, 0, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i};
  memcpy(mac, m, 6);
}
u16 vlan_of_peer(u32 p) {
  return (u16)(1 + p % N_VLANS);
}

std::vector<peer_info_ip4 *> peers;
u32 clients_per_peer;

// Peers (each with its adjacency) and clients: client i is on peer
// i % N_PEERS, on that peer's VLAN.
void make_database(u32 per_peer) {
  clients_per_peer = per_peer;
  vlib_main_t *vm = vlib_get_main();
  bench_cli("create packet-generator interface pg0");
  bench_cli("set interface state pg0 up");
  bench_cli("set interface ip address pg0 10.255.255.254/8");
  bench_cli("create v2uzur tunnel instance 0 max-peers 131072 max-clients 1048576");
  bench_cli("set interface state v2uzur0 up");
  vlib_worker_thread_barrier_sync(vm);
  u32 sw = 1;  // pg0
  for (u32 i = 0; i < N_PEERS; i++) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(peer_address(i), &kv);
    peer_info_ip4 *p = db_create_peer4(&kv, sw);
    if (!p) abort();
    p->peer_ip = peer_address(i);
    p->local_ip = ip4_address_t{{10, 255, 255, 254}};
    if (v2uzur_encap_lookup_adj_index(p) == ADJ_INDEX_INVALID) abort();
    peers.push_back(p);
  }
  for (u32 i = 0; i < N_PEERS * per_peer; i++) {
    u8 mac[6];
    client_mac(i, mac);
    u32 p = i % N_PEERS;
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, vlan_of_peer(p), &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = vlan_of_peer(p);
    db_move_client_to_peer(c, peers[p]);
  }
  db_rebuild_peer_vlan_vector();
  vlib_worker_thread_barrier_release(vm);
  db_prefault();
}

void install_stand_ins() {
  vlib_main_t *vm = vlib_get_main();
  for (const char *n : {"ip4-rewrite", "ip4-lookup", "ethernet-input", "error-drop", "v2uzur-encap"})
    vlib_node_get_runtime(vm, vlib_get_node_by_name(vm, n)->index)->function = sink_fn;
}

// The real ip4-rewrite, every peer's neighbour known: copies leave by
// interface-output (the driver's stand-in); any sent to ip4-arp or dropped
// are counted apart, not as packets out.
u64 unresolved = 0;
uword arp_sink_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  unresolved += frame->n_vectors;
  return frame->n_vectors;
}
void install_stand_ins_real_rewrite() {
  vlib_main_t *vm = vlib_get_main();
  for (u32 i = 0; i < N_PEERS; i++) {
    ip4_address_t a = peer_address(i);
    bench_cli(format(std::string(), "set ip neighbor pg0 %U 02:ee:%02x:%02x:%02x:%02x",
                     format_ip4_address, &a, a.data[0], a.data[1], a.data[2], a.data[3]));
  }
  for (const char *n : {"interface-output", "ip4-lookup", "ethernet-input", "v2uzur-encap"})
    vlib_node_get_runtime(vm, vlib_get_node_by_name(vm, n)->index)->function = sink_fn;
  for (const char *n : {"ip4-arp", "error-drop"})
    vlib_node_get_runtime(vm, vlib_get_node_by_name(vm, n)->index)->function = arp_sink_fn;
}

struct node_clocks_t {
  u64 clocks, vectors;
};
node_clocks_t node_clocks(u32 node) {
  vlib_node_stats_t st{};
  vlib_node_get_stats(node, &st);
  return {st.clocks, st.vectors};
}

// ---------------------------------------------------------------------------
// The broadcast node alone.

struct flood_frame_t {
  std::vector<u16> vlan;
  std::vector<u32> src;  // peer index
};

bytes_t bcast_frame(u16 vlan, u32 bytes) {
  return packet_builder()
      .eth("ff:ff:ff:ff:ff:ff", "02:ff:00:00:00:01", 0x8100)
      .vlan(vlan, 0x0800)
      .payload(bytes - 18)
      .build();
}

// Fresh buffers holding the broadcasts of one dispatch.
void fill_flood(vlib_main_t *vm, vlib_frame_t *f, const flood_frame_t &ff,
                const std::vector<bytes_t> &by_vlan) {
  u32 n = (u32)ff.vlan.size();
  if (vlib_buffer_alloc(vm, f->buffers, n) != n) abort();
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, f->buffers[i]);
    const bytes_t &t = by_vlan[ff.vlan[i]];
    b->current_data = 0;
    memcpy(vlib_buffer_get_current(b), t.data(), t.size());
    b->current_length = (u16)t.size();
    v2uzur_buffer(b)->broadcast_origin = V2UZUR_BROADCAST_FROM_GRE;
    v2uzur_buffer(b)->broadcast_src_peer_index = (u32)peers[ff.src[i]]->pool_idx;
  }
  f->n_vectors = n;
}

// The per-client counting of the same copies: every client of each peer
// served (the sender's peer passed over) counted on this thread's record.
u64 per_client_walk(const flood_frame_t &ff, u64 len) {
  u64 t0 = clib_cpu_time_now();
  for (size_t i = 0; i < ff.vlan.size(); i++) {
    const std::vector<peer_info_ip4 *> *list = db_get_vlan_peers(ff.vlan[i]);
    for (peer_info_ip4 *p : *list) {
      if (p == peers[ff.src[i]]) continue;
      const std::vector<client_info *> *v = p->clients_vector;
      client_info *const *c = v->data();
      size_t n = v->size();
      for (size_t k = 0; k < n; k++) {
        if (k + 4 < n) {
          CLIB_PREFETCH(c[k + 4], CLIB_CACHE_LINE_BYTES, LOAD);
          CLIB_PREFETCH(&c[k + 4]->stats[0], CLIB_CACHE_LINE_BYTES, STORE);
        }
        client_stats_t *s = &c[k]->stats[0];
        s->tx_packets++;
        s->tx_bytes += len;
      }
    }
  }
  return clib_cpu_time_now() - t0;
}

int flood_child(u32 per_peer, u32 bytes) {
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_flood_bench: %s\n", e->what.c_str());
    return 1;
  }
  make_database(per_peer);
  install_stand_ins();
  vlib_main_t *vm = vlib_get_main();
  std::vector<bytes_t> by_vlan(N_VLANS + 1);
  for (u16 v = 1; v <= N_VLANS; v++) by_vlan[v] = bcast_frame(v, bytes);

  std::mt19937 rng(7);
  const u32 per_dispatch = 32, n_frames = 64;
  std::vector<flood_frame_t> frames(n_frames);
  u64 copies_per_round = 0;
  for (flood_frame_t &ff : frames)
    for (u32 i = 0; i < per_dispatch; i++) {
      u32 src = rng() % N_PEERS;
      ff.src.push_back(src);
      ff.vlan.push_back(vlan_of_peer(src));
      copies_per_round += db_get_vlan_peers(vlan_of_peer(src))->size() - 1;
    }
  u32 rounds = 20;
  u32 bn = v2uzur_broadcast_node.index;
  // Warm-up round, then alternating: the null node, the broadcast node, the
  // per-client walk over the same copies.
  auto run = [&](u32 node) {
    for (const flood_frame_t &ff : frames) {
      vlib_frame_t *f = vlib_get_frame_to_node(vm, node);
      fill_flood(vm, f, ff, by_vlan);
      vlib_put_frame_to_node(vm, node, f);
      vlib_dispatch_pending(vm);
    }
  };
  run(bn);
  node_clocks_t b0 = node_clocks(bn), n0 = node_clocks(bench_null_node.index);
  u64 walk = 0;
  for (u32 r = 0; r < rounds; r++) {
    run(bench_null_node.index);
    run(bn);
    for (const flood_frame_t &ff : frames) walk += per_client_walk(ff, bytes + 24);
  }
  node_clocks_t b1 = node_clocks(bn), n1 = node_clocks(bench_null_node.index);
  double copies = (double)copies_per_round * rounds;
  double hosts = (double)per_dispatch * n_frames * rounds;
  printf("flood %5u peers, %3u clients/peer, %4u-byte frames: broadcast node %7.1f clk/copy "
         "(%.0f copies + %.0f host copies); per-client counting of the same copies alone "
         "%8.1f clk/copy; null node %5.1f clk/pkt\n",
         N_PEERS, per_peer, bytes, (double)(b1.clocks - b0.clocks) / (copies + hosts), copies,
         hosts, (double)walk / copies,
         (double)(n1.clocks - n0.clocks) / (double)(n1.vectors - n0.vectors));
  fflush(stdout);
  vlib_host_stop();
  return 0;
}

// ---------------------------------------------------------------------------
// The mix through the receive node.

#define GATEWAY_MAC "02:fe:00:00:99:99"

bytes_t gre_packet(u32 client, bool broadcast, u32 bytes) {
  u8 mac[6];
  client_mac(client, mac);
  u32 p = client % N_PEERS;
  char src[32], peer[32];
  snprintf(src, sizeof src, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  ip4_address_t a = peer_address(p);
  snprintf(peer, sizeof peer, "%u.%u.%u.%u", a.data[0], a.data[1], a.data[2], a.data[3]);
  bytes_t inner = packet_builder()
                      .eth(broadcast ? "ff:ff:ff:ff:ff:ff" : GATEWAY_MAC, src, 0x8100)
                      .vlan(vlan_of_peer(p), 0x0800)
                      .ip4("172.16.0.1", "172.16.0.2", 17)
                      .udp((u16)(1000 + client), 2000)
                      .payload(bytes - 18 - 28)
                      .build();
  return packet_builder().ip4(peer, "10.255.255.254", 47).gre(0x6558).raw(inner).build();
}

// real_rewrite: copies through the real ip4-rewrite (its clocks counted
// with the others), else through a stand-in that frees them.
int mix_child(u32 percent, u32 bytes, bool real_rewrite) {
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_flood_bench: %s\n", e->what.c_str());
    return 1;
  }
  make_database(100);
  if (real_rewrite)
    install_stand_ins_real_rewrite();
  else
    install_stand_ins();
  vlib_main_t *vm = vlib_get_main();
  u32 n_clients = N_PEERS * clients_per_peer;
  // 1024 distinct frames of 256 packets: 256k different packets, from
  // clients in random order (cold table lines and records).
  std::mt19937 rng(11);
  const u32 n_frames = 1024;
  std::vector<std::vector<bytes_t>> frames(n_frames);
  for (auto &f : frames)
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++)
      f.push_back(gre_packet(rng() % n_clients, rng() % 100 < percent, bytes));
  u32 dn = v2uzur4_input_node.index, bn = v2uzur_broadcast_node.index;
  u32 rn = vlib_get_node_by_name(vm, "ip4-rewrite")->index;
  auto run = [&](const std::vector<bytes_t> &pk) {
    vlib_frame_t *f = vlib_get_frame_to_node(vm, dn);
    if (vlib_buffer_alloc(vm, f->buffers, VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, f->buffers[i]);
      memcpy(vlib_buffer_get_current(b), pk[i].data(), pk[i].size());
      b->current_length = (u16)pk[i].size();
      vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
    }
    f->n_vectors = VLIB_FRAME_SIZE;
    vlib_put_frame_to_node(vm, dn, f);
    vlib_dispatch_pending(vm);
  };
  for (auto &f : frames) run(f);  // warm-up: every packet once
  node_clocks_t d0 = node_clocks(dn), b0 = node_clocks(bn), r0 = node_clocks(rn);
  u64 out0 = sunk, unresolved0 = unresolved;
  auto t0 = std::chrono::steady_clock::now();
  const u32 rounds = 4;
  for (u32 r = 0; r < rounds; r++)
    for (auto &f : frames) run(f);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  node_clocks_t d1 = node_clocks(dn), b1 = node_clocks(bn), r1 = node_clocks(rn);
  double out = (double)(sunk - out0), in = (double)n_frames * VLIB_FRAME_SIZE * rounds;
  double rewrite = real_rewrite ? (double)(r1.clocks - r0.clocks) : 0;
  double clk = (double)(d1.clocks - d0.clocks + b1.clocks - b0.clocks) + rewrite;
  double hz = clib_cpu_clocks_per_second();
  printf("mix %2u%% broadcast, %4u-byte frames, 1M clients on %u peers, %s: %.2f packets out "
         "per packet in; decap %.1f + broadcast %.1f + ip4-rewrite %.1f clk per packet out = %.1f "
         "clk -> %.2f Mpps out per thread at %.2f GHz; whole loop (frames built, outputs freed) "
         "%.2f Mpps out; %.0f unresolved or dropped\n",
         percent, bytes, N_PEERS, real_rewrite ? "real ip4-rewrite" : "ip4-rewrite stand-in",
         out / in, (double)(d1.clocks - d0.clocks) / out, (double)(b1.clocks - b0.clocks) / out,
         rewrite / out, clk / out, hz / (clk / out) / 1e6, hz / 1e9, out / secs / 1e6,
         (double)(unresolved - unresolved0));
  fflush(stdout);
  vlib_host_stop();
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
  // --flood-only / --mix-only: one half (under callgrind, say).
  bool flood = !(argc > 1 && !strcmp(argv[1], "--mix-only"));
  bool mix = !(argc > 1 && !strcmp(argv[1], "--flood-only"));
  int rv = 0;
  if (flood)
    for (u32 per_peer : {1u, 100u})
      for (u32 bytes : {64u, 1400u}) rv |= in_child([=] { return flood_child(per_peer, bytes); });
  if (mix)
    for (bool real_rewrite : {false, true})
      for (u32 percent : {0u, 5u, 20u})
        rv |= in_child([=] { return mix_child(percent, 1400, real_rewrite); });
  return rv;
}
