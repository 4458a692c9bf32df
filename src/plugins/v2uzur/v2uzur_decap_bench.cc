// The receive path's cost, each figure beside a baseline of the same run:
//   - v2uzur4-input on 256-packet frames from known clients on their peers,
//     each packet from a client drawn afresh at random over the whole table,
//     with 8k and with 1M clients in a table sized for them (each in a child
//     process: the database is sized once per process), against a null node
//     given the same frames in the same child ("clocks/pkt": the node's own
//     rdtsc cycles per packet from the host's runtime figures). The packets
//     are written by a thread on another CPU, as a handoff leaves them: their
//     headers and data reach the node cold, from the other core's cache;
//   - v2uzur4-input-handoff spreading frames over two workers, against the
//     same null node;
//   - packets per second per worker of pg -> ip4 -> handoff -> decap ->
//     ethernet-input -> bridge -> pg1 with 1, 2, 4 and 8 workers, each in a
//     fresh host in a child process, against pg -> ethernet-input -> bridge
//     of plain frames (no tunnel) on the same workers; the same path fed
//     from one receive queue (worker 1 only), and placed by receive queue.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <immintrin.h>

#include "host/infra/time.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/node.h"
#include "host/vlib/threads.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

uword null_fn(vlib_main_t *, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return frame->n_vectors;
}
VLIB_REGISTER_NODE(bench_null_node) = {
    .function = null_fn,
    .name = "bench-null",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

// Packets the stand-in for ethernet-input was given.
u64 to_ethernet = 0;
uword ethernet_fn(vlib_main_t *, vlib_node_runtime_t *, vlib_frame_t *frame) {
  to_ethernet += frame->n_vectors;
  return frame->n_vectors;
}

std::atomic<u64> sunk{0};
uword sink_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  sunk.fetch_add(frame->n_vectors, std::memory_order_relaxed);
  return frame->n_vectors;
}

void cli(const std::string &line) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (!r.ok()) {
    fprintf(stderr, "%s: %s\n", line.c_str(), r.error.c_str());
    abort();
  }
}

u32 node_index(const char *name) {
  return vlib_get_node_by_name(vlib_get_main(), name)->index;
}

const u32 N_PEERS = 64;
ip4_address_t peer_address(u32 i) {
  ip4_address_t a = {{10, 0, (u8)(i >> 8), (u8)(1 + (i & 0xff))}};
  return a;
}
void client_mac(u32 i, u8 *mac) {
  const u8 m[6] = {2, 0, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i};
  memcpy(mac, m, 6);
}

// The table grows from one benchmark to the next; client i is on peer i % N_PEERS.
u32 n_clients_in_table = 0;
peer_info_ip4 *peers[N_PEERS];
void grow_table(u32 n) {
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  if (!peers[0])
    for (u32 i = 0; i < N_PEERS; i++) {
      clib_bihash_kv_16_8_t kv;
      v2uzur_gen_peer_key4(peer_address(i), &kv);
      peers[i] = db_create_peer4(&kv, 1);
      peers[i]->peer_ip = peer_address(i);
    }
  for (; n_clients_in_table < n; n_clients_in_table++) {
    u8 mac[6];
    client_mac(n_clients_in_table, mac);
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, 0, &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = 0;
    db_move_client_to_peer(c, peers[n_clients_in_table % N_PEERS]);
  }
  vlib_worker_thread_barrier_release(vm);
}

// The destination of every packet: a router behind the tunnel interface,
// never one of the clients (their MACs start 02:00).
#define GATEWAY_MAC "02:fe:00:00:99:99"

bytes_t gre_packet(u32 client) {
  u8 mac[6];
  client_mac(client, mac);
  char src[32], peer[32];
  snprintf(src, sizeof src, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  ip4_address_t p = peer_address(client % N_PEERS);
  snprintf(peer, sizeof peer, "%u.%u.%u.%u", p.data[0], p.data[1], p.data[2], p.data[3]);
  bytes_t inner = packet_builder()
                      .eth(GATEWAY_MAC, src, 0x0800)
                      .ip4("172.16.0.1", "172.16.0.2", 17)
                      .udp((u16)(1000 + client), 2000)
                      .payload(18)
                      .build();
  return packet_builder().ip4(peer, "10.0.0.254", 47).gre(0x6558).raw(inner).build();
}

// Frames of buffers holding packets of known clients, each drawn at random
// from the n_clients of the table, written afresh for every dispatch (the
// source MAC and the outer source, which is the client's peer).
struct frames_t {
  vlib_main_t *vm = vlib_get_main();
  std::vector<std::vector<u32>> frames;
  u32 length = 0;
  u32 n_clients;
  std::mt19937 rng;
  frames_t(u32 n_frames, u32 n_clients_, u32 seed) : n_clients(n_clients_), rng(seed) {
    frames.resize(n_frames);
    bytes_t p = gre_packet(0);
    length = (u32)p.size();
    for (auto &f : frames) {
      f.resize(VLIB_FRAME_SIZE);
      if (vlib_buffer_alloc(vm, f.data(), VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
      for (u32 bi : f) memcpy(vlib_get_buffer(vm, bi)->data, p.data(), p.size());
      fill(f);
    }
  }
  ~frames_t() {
    for (auto &f : frames) vlib_buffer_free(vm, f.data(), VLIB_FRAME_SIZE);
  }
  void fill(const std::vector<u32> &f) {
    for (u32 bi : f) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      b->current_data = 0;
      b->current_length = (u16)length;
      b->flags &= ~V2UZUR_BUFFER_F_EASTWEST;
      vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
      u32 client = rng() % n_clients;
      u8 *data = b->data;
      client_mac(client, data + 24 + 6);
      ip4_address_t peer = peer_address(client % N_PEERS);
      memcpy(data + 12, &peer, 4);
    }
  }
};

// Writes the frames on a thread of its own, pinned to another CPU than the
// dispatching one, a few frames ahead of it: the node then meets what a
// handoff gives it, lines last written by another core. With one CPU only,
// the frames are written in line and flushed from the caches instead.
struct filler_t {
  frames_t &fr;
  std::atomic<u64> filled{0}, consumed{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  bool threaded;
  explicit filler_t(frames_t &f) : fr(f) {
    std::vector<int> cpus = bench_allowed_cpus();
    threaded = cpus.size() >= 2;
    // The frames were filled by the constructor on this thread: all of them
    // are refilled before the first counts.
    if (!threaded) return;
    int cpu = cpus[1];
    thread = std::thread([this, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      u64 ring = fr.frames.size();
      while (!stop.load(std::memory_order_relaxed)) {
        u64 k = filled.load(std::memory_order_relaxed);
        if (k - consumed.load(std::memory_order_acquire) >= ring) {
          _mm_pause();
          continue;
        }
        fr.fill(fr.frames[k % ring]);
        filled.store(k + 1, std::memory_order_release);
      }
    });
  }
  ~filler_t() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // The frame of dispatch k, written and cold.
  const std::vector<u32> &take(u64 k) {
    const std::vector<u32> &f = fr.frames[k % fr.frames.size()];
    if (!threaded) {
      fr.fill(f);
      for (u32 bi : f) {
        vlib_buffer_t *b = vlib_get_buffer(fr.vm, bi);
        _mm_clflush(b);
        _mm_clflush(b->data);
      }
      _mm_mfence();
      return f;
    }
    while (filled.load(std::memory_order_acquire) <= k) _mm_pause();
    return f;
  }
  void done(u64 k) { consumed.store(k + 1, std::memory_order_release); }
};

// Dispatches the k-th frame of the filler to node.
void dispatch_one(u32 node, filler_t &fl, u64 k) {
  const std::vector<u32> &f = fl.take(k);
  vlib_main_t *vm = fl.fr.vm;
  vlib_frame_t *frame = vlib_get_frame_to_node(vm, node);
  memcpy(vlib_frame_vector_args(frame), f.data(), VLIB_FRAME_SIZE * sizeof(u32));
  frame->n_vectors = VLIB_FRAME_SIZE;
  vlib_put_frame_to_node(vm, node, frame);
  vlib_dispatch_pending(vm);
  fl.done(k);
}

// The node's own clocks per packet over n_frames frames from *k on.
double node_clocks_per_packet(u32 node, filler_t &fl, size_t n_frames, u64 *k) {
  vlib_node_stats_t before, after;
  vlib_node_get_stats(node, &before);
  for (size_t i = 0; i < n_frames; i++) dispatch_one(node, fl, (*k)++);
  vlib_node_get_stats(node, &after);
  u64 packets = after.vectors - before.vectors;
  return packets ? (double)(after.clocks - before.clocks) / (double)packets : 0;
}

// The main() of the child that measures the receive node with a table sized
// for, and holding, n clients (the database is sized once per process).
// Prints the null node's and the receive node's clocks per packet.
void install_stand_ins();
int decap_child(u32 n, size_t frames) {
  bench_pin_main_and_workers(0);
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "decap child: %s\n", e->what.c_str());
    return 1;
  }
  cli("create v2uzur tunnel instance 0 max-peers 1024 max-clients " +
      std::to_string(n < 8192 ? 8192 : n));
  install_stand_ins();
  grow_table(n);
  frames_t fr(16, n, 2);
  // What is measured is the known-client path: every source a client on the
  // peer the packet comes from (no learning events), every destination
  // unknown (to ethernet-input, no east-west).
  for (u32 c : {0u, n - 1}) {
    clib_bihash_kv_16_8_t kv;
    u8 mac[6];
    client_mac(c, mac);
    v2uzur_gen_client_key(mac, 0, &kv);
    client_info *ci = db_lookup_client(&kv);
    if (!ci || ci->peer4 != peers[c % N_PEERS]) {
      fprintf(stderr, "decap child: a client off the known-client path\n");
      return 1;
    }
  }
  filler_t fl(fr);
  u64 k = 0;
  const size_t n_frames = frames ? frames : n > 100000 ? 4000 : 20000;
  node_clocks_per_packet(v2uzur4_input_node.index, fl, frames ? frames / 10 : 200, &k);  // warm-up
  double null_clocks = node_clocks_per_packet(bench_null_node.index, fl, n_frames, &k);
  to_ethernet = 0;
  vlib_node_clear_stats();
  auto pending_events = [] { return v2uzur_weqs.empty() ? 0 : v2uzur_weqs[0].pending.size(); };
  size_t events_before = pending_events();
  double decap_clocks = node_clocks_per_packet(v2uzur4_input_node.index, fl, n_frames, &k);
  if (to_ethernet != n_frames * VLIB_FRAME_SIZE || pending_events() != events_before) {
    fprintf(stderr, "decap child: %llu of %llu packets reached ethernet-input\n",
            (unsigned long long)to_ethernet, (unsigned long long)(n_frames * VLIB_FRAME_SIZE));
    return 1;
  }
  printf("%f %f\n", null_clocks, decap_clocks);
  fflush(stdout);
  vlib_host_stop();
  return 0;
}

const char *self_path;

// Runs this program with args and returns what it printed.
std::string run_child(const std::vector<std::string> &args) {
  int fds[2];
  if (pipe(fds) < 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    std::vector<char *> argv = {(char *)self_path};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    execv(self_path, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

void BM_decap_known_clients(benchmark::State &state) {
  u32 n = (u32)state.range(0);
  double null_clocks = 0, decap_clocks = 0;
  for (auto _ : state) {
    std::string out = run_child({"--decap-child", std::to_string(n)});
    if (sscanf(out.c_str(), "%lf %lf", &null_clocks, &decap_clocks) != 2)
      state.SkipWithError("child failed");
  }
  state.counters["clocks/pkt"] = decap_clocks;
  state.counters["null node clocks/pkt"] = null_clocks;
  state.counters["clients"] = n;
}
BENCHMARK(BM_decap_known_clients)
    ->ArgName("clients")
    ->Arg(8192)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseRealTime();

// Handoff to two workers, whose receive node only frees: the handoff node's
// own clocks. Buffers are refilled outside the node.
void BM_handoff(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  u32 handoff = v2uzur4_input_handoff_node.index;
  std::vector<bytes_t> packets;
  for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) packets.push_back(gre_packet(i * 7919));
  vlib_node_stats_t before, after;
  vlib_node_get_stats(handoff, &before);
  u64 sent = 0, start = sunk.load();
  u32 bis[VLIB_FRAME_SIZE];
  for (auto _ : state) {
    if (vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) {
      state.SkipWithError("out of buffers");
      break;
    }
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
      memcpy(vlib_buffer_get_current(b), packets[i].data(), packets[i].size());
      b->current_length = (u16)packets[i].size();
      vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
    }
    vlib_frame_t *f = vlib_get_frame_to_node(vm, handoff);
    memcpy(vlib_frame_vector_args(f), bis, sizeof bis);
    f->n_vectors = VLIB_FRAME_SIZE;
    vlib_put_frame_to_node(vm, handoff, f);
    vlib_dispatch_pending(vm);
    sent += VLIB_FRAME_SIZE;
    // Keep the rings from filling: the figure is the node, not congestion.
    while (sunk.load() - start + VLIB_FRAME_SIZE * 8 < sent) std::this_thread::yield();
  }
  u64 dropped = vlib_node_get_counter(handoff, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP);
  while (sunk.load() - start + dropped < sent) std::this_thread::yield();
  vlib_node_get_stats(handoff, &after);
  u64 n = after.vectors - before.vectors;
  state.SetItemsProcessed((int64_t)n);
  state.counters["clocks/pkt"] = n ? (double)(after.clocks - before.clocks) / (double)n : 0;
  state.counters["congestion drops"] = (double)dropped;
}
BENCHMARK(BM_handoff);

// ---------------------------------------------------------------------------
// The whole path, one fresh host per worker count (a child process).

// The source of the whole path, standing for a driver's receive queue: on
// each worker, per call, a frame of buffers allocated and each written one
// of a ring of pre-built packets (a copy, as a NIC's DMA leaves it), on its
// way to ethernet-input from pg0. Its cost per packet is reported beside
// the path's ("clk source").
constexpr u32 REPLAY_IMAGES = 4096;
std::vector<bytes_t> replay_images;
u32 replay_rx_sw_if_index = ~0u;
struct alignas(CLIB_CACHE_LINE_BYTES) replay_cursor_t {
  u32 next = 0;
  u64 paced_until = 0;  // clocks up to which packets were given out (paced runs)
  u64 next_stall = 0;
};
replay_cursor_t replay_cursor[64];
// Paced runs: packets per second per source (0: as fast as it goes), and a
// worker that stops for stall_ms every stall_every_ms (the others keep up).
double replay_rate = 0;
u32 stall_thread = ~0u;
double stall_ms = 3, stall_every_ms = 50;

uword replay_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *) {
  u32 bis[VLIB_FRAME_SIZE];
  u32 want = VLIB_FRAME_SIZE;
  replay_cursor_t &rc = replay_cursor[vm->thread_index & 63];
  if (replay_rate > 0) {
    u64 now = clib_cpu_time_now();
    f64 hz = clib_cpu_clocks_per_second();
    if (vm->thread_index == stall_thread) {
      if (!rc.next_stall) rc.next_stall = now + (u64)(hz * stall_every_ms / 1e3);
      if (now >= rc.next_stall) {
        // Off the CPU, as a worker the kernel preempts: no polling, no frame queue.
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(stall_ms));
        rc.next_stall = clib_cpu_time_now() + (u64)(hz * stall_every_ms / 1e3);
      }
    }
    u64 per_packet = (u64)(hz / replay_rate);
    if (!rc.paced_until || now - rc.paced_until > (u64)hz) rc.paced_until = now;
    want = (u32)clib_min((now - rc.paced_until) / per_packet, (u64)VLIB_FRAME_SIZE);
    if (!want) return 0;
    rc.paced_until += want * per_packet;
  }
  u32 n = vlib_buffer_alloc(vm, bis, want);
  u32 &cursor = rc.next;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
    const bytes_t &img = replay_images[cursor++ & (REPLAY_IMAGES - 1)];
    b->current_data = 0;
    b->current_length = (u16)img.size();
    b->flags = 0;
    vnet_buffer(b)->sw_if_index[VLIB_RX] = replay_rx_sw_if_index;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    memcpy(b->data, img.data(), img.size());
  }
  vlib_buffer_enqueue_to_single_next(vm, node, bis, 0, n);
  return n;
}
VLIB_REGISTER_NODE(bench_replay_node) = {
    .function = replay_fn,
    .name = "bench-replay",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INPUT,
    .state = VLIB_NODE_STATE_DISABLED,
    .next_nodes = {"ethernet-input"},
};

// How the whole path is fed and placed.
enum pipeline_mode_t {
  PIPE_GRE,           // a source on every worker, handoff by inner flow
  PIPE_PLAIN,         // the same sources, plain frames to the bridge (the baseline)
  PIPE_ONE_RX_QUEUE,  // one source, on worker 1, handing off to all: one receive queue
  PIPE_BY_RX_QUEUE,   // a source on every worker, `set v2uzur handoff rx-queue`
  PIPE_STALL,         // paced sources, and worker 2 off its CPU for 3 ms every 50 ms
};

// In the child: packets per second through pg1 for `seconds` after a warm-up.
double pipeline_child(u32 workers, pipeline_mode_t mode) {
  bool plain = mode == PIPE_PLAIN;
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 65536;
  cfg.worker_cpus = bench_pin_main_and_workers(workers);
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "pipeline: %s\n", e->what.c_str());
    return -1;
  }
  for (const char *line :
       {"create packet-generator interface pg0", "create packet-generator interface pg1",
        "set interface ip address pg0 10.0.0.254/24", "set interface state pg0 up",
        "set interface state pg1 up", "create v2uzur tunnel instance 0 max-clients 8192",
        "set interface state v2uzur0 up", "set interface l2 bridge pg1 1"})
    cli(line);
  // Plain frames are bridged from pg0; GRE reaches the bridge through v2uzur0.
  cli(plain ? "set interface l2 bridge pg0 1" : "set interface l2 bridge v2uzur0 1");
  grow_table(4096);
  replay_rx_sw_if_index = vnet_sw_interface_find_by_name(vnet_get_main(), "pg0");
  // Packets of random clients of the table, each from the client's peer.
  std::mt19937 rng(3);
  const u8 router[6] = {2, 0xfe, 0, 0, 0, 0}, peer_side[6] = {2, 0xfe, 0, 0, 0, 1};
  for (u32 k = 0; k < REPLAY_IMAGES; k++) {
    u32 client = rng() % 4096;
    bytes_t ip = gre_packet(client);
    bytes_t img(router, router + 6);
    img.insert(img.end(), peer_side, peer_side + 6);
    if (plain) {
      // The inner frame alone.
      img.assign(ip.begin() + 24, ip.end());
    } else {
      img.push_back(0x08);
      img.push_back(0x00);
      img.insert(img.end(), ip.begin(), ip.end());
    }
    replay_images.push_back(img);
  }
  if (mode == PIPE_BY_RX_QUEUE) cli("set v2uzur handoff rx-queue");
  if (mode == PIPE_STALL) {
    replay_rate = 1e6;
    stall_thread = 2;
  }
  u32 n_sources = mode == PIPE_ONE_RX_QUEUE ? 1 : workers;
  for (u32 w = 1; w <= n_sources; w++)
    vlib_node_set_state(vlib_get_main_by_index(w), bench_replay_node.index,
                        VLIB_NODE_STATE_POLLING);
  u32 pg1 = vnet_sw_interface_find_by_name(vnet_get_main(), "pg1");
  auto count = [&] { return pg_interface_tx_frames(&pg_main, pg1); };
  auto run = [&](double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) vlib_host_run_once();
  };
  run(0.3);
  vlib_node_clear_stats();
  u64 c0 = count();
  auto t0 = std::chrono::steady_clock::now();
  run(1.0);
  u64 c1 = count();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vlib_worker_thread_barrier_sync(vlib_get_main());
  for (u32 w = 1; w <= n_sources; w++)
    vlib_node_set_state(vlib_get_main_by_index(w), bench_replay_node.index,
                        VLIB_NODE_STATE_DISABLED);
  vlib_worker_thread_barrier_release(vlib_get_main());
  // The path's clocks per packet, node by node, summed over the workers.
  std::string nodes;
  for (const char *name :
       {"bench-replay", "ethernet-input", "ip4-input", "ip4-local", "v2uzur4-input-handoff",
        "v2uzur4-input", "l2-input", "l2-output", "interface-output", "pg-tx"}) {
    vlib_node_stats_t st{};
    vlib_node_get_stats(vlib_get_node_by_name(vlib_get_main(), name)->index, &st);
    if (st.vectors)
      nodes += format(std::string(), " %s=%f", name, (double)st.clocks / (double)st.vectors);
  }
  if (getenv("V2UZUR_BENCH_SHOW"))  // what the path counted, for a look at the figures
    fprintf(stderr, "%s", vlib_cli_run(vlib_get_main(), "show errors").output.c_str());
  // Losses at the handoff would flatter the rate: say so.
  u64 congested = vlib_node_get_counter(v2uzur4_input_handoff_node.index,
                                        V2UZUR_HANDOFF_ERROR_CONGESTION_DROP);
  if (!plain) nodes += format(std::string(), " congestion-drops=%llu", (unsigned long long)congested);
  // The receiving side of the handoff: the frame queue's own clocks per
  // buffer taken off its rings.
  vlib_frame_queue_stats_t fq;
  vlib_frame_queue_get_stats(v2uzur_handoff_fq_index, &fq);
  if (fq.received)
    nodes += format(std::string(), " fq-receive=%f", (double)fq.receive_clocks / (double)fq.received);
  vlib_host_stop();
  printf("%f%s\n", (double)(c1 - c0) / secs, nodes.c_str());
  fflush(stdout);
  return 0;
}

const char *const pipeline_flags[] = {"--pipeline-child", "--plain-child", "--one-rx-queue-child",
                                      "--by-rx-queue-child", "--stall-child"};

void run_pipeline(benchmark::State &state, pipeline_mode_t mode) {
  u32 workers = (u32)state.range(0);
  double pps = 0;
  std::string out;
  for (auto _ : state) {
    out = run_child({pipeline_flags[mode], std::to_string(workers)});
    pps = atof(out.c_str());
  }
  state.counters["pps/worker"] = pps / workers;
  state.counters["pps"] = pps;
  state.counters["workers"] = workers;
  // "name=clocks" pairs after the rate.
  for (size_t at = out.find(' '); at != std::string::npos; at = out.find(' ', at + 1)) {
    size_t eq = out.find('=', at);
    if (eq == std::string::npos) break;
    std::string name = out.substr(at + 1, eq - at - 1);
    if (name == "congestion-drops") {
      state.counters[name] = atof(out.c_str() + eq + 1);
      continue;
    }
    state.counters["clk " + (name == "bench-replay" ? std::string("source") : name)] =
        atof(out.c_str() + eq + 1);
  }
}

void BM_baseline_plain_bridge(benchmark::State &state) {
  run_pipeline(state, PIPE_PLAIN);
}
BENCHMARK(BM_baseline_plain_bridge)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime();

void BM_pipeline_gre_to_bridge(benchmark::State &state) {
  run_pipeline(state, PIPE_GRE);
}
BENCHMARK(BM_pipeline_gre_to_bridge)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime();

// All traffic from one receive queue on worker 1, decapsulated on every
// worker: the workers but the first free far more buffers than they
// allocate. The rate is the whole host's ("pps"); worker 1's own share of
// the path bounds it.
void BM_pipeline_gre_one_rx_queue(benchmark::State &state) {
  run_pipeline(state, PIPE_ONE_RX_QUEUE);
}
BENCHMARK(BM_pipeline_gre_one_rx_queue)
    ->ArgName("workers")
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime();

// 1 Mpps per source, a load the workers keep up with, while worker 2 stops
// for 3 ms every 50 ms (as a worker on a loaded or 2-core machine does):
// what the handoff queue cannot hold meanwhile is lost ("congestion-drops").
void BM_pipeline_gre_stalled_worker(benchmark::State &state) {
  run_pipeline(state, PIPE_STALL);
}
BENCHMARK(BM_pipeline_gre_stalled_worker)
    ->ArgName("workers")
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime();

// Placement by receive queue: every worker decapsulates what it received.
void BM_pipeline_gre_by_rx_queue(benchmark::State &state) {
  run_pipeline(state, PIPE_BY_RX_QUEUE);
}
BENCHMARK(BM_pipeline_gre_by_rx_queue)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime();

// What the receive node hands to keeps the buffers (the frames are reused);
// the workers' receive nodes free what the handoff sends them.
void install_stand_ins() {
  vlib_main_t *vm = vlib_get_main();
  for (const char *n : {"v2uzur_broadcast-handler", "v2uzur-encap", "error-drop"})
    vlib_node_get_runtime(vm, node_index(n))->function = null_fn;
  vlib_node_get_runtime(vm, node_index("ethernet-input"))->function = ethernet_fn;
  vlib_worker_thread_barrier_sync(vm);
  for (u32 t = 1; t < vlib_get_n_threads(); t++)
    vlib_node_get_runtime(vlib_get_main_by_index(t), v2uzur4_input_node.index)->function = sink_fn;
  vlib_worker_thread_barrier_release(vm);
}

}  // namespace

int main(int argc, char **argv) {
  self_path = argv[0];
  // --decap-child N [FRAMES]: FRAMES for a shorter run (under callgrind, say).
  if ((argc == 3 || argc == 4) && !strcmp(argv[1], "--decap-child"))
    _exit(decap_child((u32)atoi(argv[2]), argc == 4 ? (size_t)atol(argv[3]) : 0));
  for (u32 m = 0; m < ARRAY_LEN(pipeline_flags); m++)
    if (argc == 3 && !strcmp(argv[1], pipeline_flags[m]))
      _exit(pipeline_child((u32)atoi(argv[2]), (pipeline_mode_t)m) ? 1 : 0);
  benchmark::Initialize(&argc, argv);
  vlib_host_config_t cfg;
  cfg.n_workers = 2;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_decap_bench: %s\n", e->what.c_str());
    return 1;
  }
  cli("create v2uzur tunnel instance 0");
  install_stand_ins();
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}
