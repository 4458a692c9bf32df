// DPDK ports against the host's other paths, each beside its baseline in
// the same run:
//
//  1. net_null in -> l2 cross-connect -> net_null out on 1, 2 and 4 workers
//     (one rx queue per worker), beside pg -> cross-connect -> pg on the
//     same workers. Packets per second per worker and clocks per packet of
//     each node. One child process per worker count (the host starts once
//     per process).
//  2. 64-byte frames between two veth pairs: the Linux bridge, the host's
//     AF_PACKET interfaces (af-packet-input -> xconnect -> af-packet-tx) and
//     net_af_xdp ports on the same veths, one worker; frames sent and
//     counted by net_af_xdp ports on the far veth ends in the peer
//     namespaces. Each path at full speed, then the highest paced rate at
//     which three runs in a row lose nothing (every trial printed, with
//     where the kernel dropped what was lost), and the ratios of those
//     rates. Pin it (taskset) to four otherwise quiet CPUs.
//
//   ns A: bAp --veth-- bA  [Linux bridge | host-bA/host-bB | net_af_xdp]  bB --veth-- bBp :ns B
//
// The veth part needs root and network namespaces; it says so and is
// skipped elsewhere. Figures on a shared machine are noisy.
#include <rte_errno.h>  // DPDK headers first: the host's always_inline
#include <rte_ethdev.h>
#include <rte_mbuf.h>

#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/vlib/bench_host.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/devices/af_packet.h"
#include "host/vnet/devices/dpdk.h"
#include "host/vnet/devices/netns_util.h"
#include "host/vnet/pg/pg.h"

namespace {

clib_error_t *start_host_with_dpdk(u32 workers, const char *vdevs) {
  dpdk_config_t dc;
  dc.present = true;
  dc.no_huge = true;
  dc.socket_mem = "256";
  dc.log_level = "warning";
  if (clib_error_t *e = dpdk_eal_init(dc)) return e;
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 32768;
  cfg.buffer_header_bytes = dpdk_buffer_header_bytes(cfg.buffer_data_size);
  return vlib_host_start(cfg);
}

// ---------------------------------------------------------------------------
// 1. net_null and pg.

u32 n_workers = 1;
u32 pg1_sw_if_index = ~0u;
u16 null_out_port = 0;
constexpr double kNullSeconds = 0.5;

const char *const null_nodes[] = {"dpdk-input", "ethernet-input",   "l2-input",
                                  "l2-output",  "interface-output", "dpdk-tx"};
const char *const pg_nodes[] = {"pg-input",  "ethernet-input",   "l2-input",
                                "l2-output", "interface-output", "pg-tx"};

void report_clocks(benchmark::State &state, const char *const *nodes) {
  vlib_main_t *vm = vlib_get_main();
  double total = 0;
  for (u32 i = 0; i < 6; i++) {
    vlib_node_t *n = vlib_get_node_by_name(vm, nodes[i]);
    vlib_node_stats_t st{};
    vlib_node_get_stats(n->index, &st);
    double c = st.vectors ? (double)st.clocks / (double)st.vectors : 0;
    total += c;
    state.counters[std::string("clk ") + nodes[i]] = c;
  }
  state.counters["clk path"] = total;
}

void place_null_queues(bool on_workers) {
  for (u32 q = 0; q < n_workers; q++)
    bench_cli(format(std::string(), "set interface rx-placement net_null0 queue %u %s", q,
                     on_workers ? format(std::string(), "worker %u", q).c_str() : "main"));
}

void BM_pg_xconnect(benchmark::State &state) {
  place_null_queues(false);
  vlib_main_t *vm = vlib_get_main();
  vlib_node_clear_stats();
  u64 done = 0;
  double secs = 0;
  constexpr u64 kPackets = 1u << 21;
  for (auto _ : state) {
    u64 target = pg_interface_tx_frames(&pg_main, pg1_sw_if_index) + kPackets;
    auto t0 = std::chrono::steady_clock::now();
    for (u32 i = 0; i < n_workers; i++) {
      pg_stream_t *s = pg_stream_find(&pg_main, format(std::string(), "xc%u", i));
      {
        vlib_worker_barrier_guard_t barrier(vm);
        s->n_packets_limit = kPackets / n_workers;
      }
      pg_stream_enable_disable(&pg_main, s, 1);
    }
    while (pg_interface_tx_frames(&pg_main, pg1_sw_if_index) < target) std::this_thread::yield();
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    secs += dt;
    done += kPackets;
  }
  state.counters["Mpps per worker"] = (double)done / secs / n_workers / 1e6;
  report_clocks(state, pg_nodes);
}

void BM_dpdk_null_xconnect(benchmark::State &state) {
  place_null_queues(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vlib_node_clear_stats();
  u64 done = 0;
  double secs = 0;
  for (auto _ : state) {
    rte_eth_stats s0, s1;
    rte_eth_stats_get(null_out_port, &s0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kNullSeconds));
    rte_eth_stats_get(null_out_port, &s1);
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    secs += dt;
    done += s1.opackets - s0.opackets;
  }
  place_null_queues(false);
  state.counters["Mpps per worker"] = (double)done / secs / n_workers / 1e6;
  report_clocks(state, null_nodes);
}

int run_null_config(u32 workers, int argc, char **argv) {
  n_workers = workers;
  if (clib_error_t *e = start_host_with_dpdk(workers, nullptr)) {
    fprintf(stderr, "dpdk_bench: %s\n", e->what.c_str());
    return 1;
  }
  dpdk_config_t dc;
  dpdk_device_config_t in, out;
  in.is_vdev = out.is_vdev = true;
  in.id = "net_null0";
  in.num_rx_queues = workers;
  out.id = "net_null1";
  for (auto *d : {&in, &out})
    if (clib_error_t *e = dpdk_device_create(*d, dc, nullptr)) {
      fprintf(stderr, "dpdk_bench: %s\n", e->what.c_str());
      return 1;
    }
  rte_eth_dev_get_port_by_name("net_null1", &null_out_port);
  // The output port's own (endless) receive queue is polled by the main
  // thread, away from the workers measured.
  bench_cli("set interface rx-placement net_null1 main");
  bench_cli("set interface l2 xconnect net_null0 net_null1");
  bench_cli("set interface state net_null0 up");
  bench_cli("set interface state net_null1 up");
  pg_interface_add_or_get(&pg_main, 0);
  pg1_sw_if_index = pg_interface_add_or_get(&pg_main, 1);
  bench_cli("set interface state pg0 up");
  bench_cli("set interface state pg1 up");
  bench_cli("set interface l2 xconnect pg0 pg1");
  for (u32 i = 0; i < workers; i++)
    bench_cli(format(std::string(),
                     "packet-generator new { name xc%u interface pg0 node ethernet-input worker %u "
                     "data { 0x88b5: 02:00:00:00:00:01 -> 02:00:00:00:00:02 incrementing 46 } }",
                     i, i));
  std::string suffix = format(std::string(), "/workers:%u", workers);
  benchmark::RegisterBenchmark(("BM_pg_xconnect" + suffix).c_str(), BM_pg_xconnect)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_dpdk_null_xconnect" + suffix).c_str(), BM_dpdk_null_xconnect)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  dpdk_shutdown();
  benchmark::Shutdown();
  return 0;
}

// ---------------------------------------------------------------------------
// 2. veths.
//
// The traffic source and sink are DPDK net_af_xdp ports on the far veth
// ends, each made inside its peer's namespace (a socket stays in the
// namespace it was made in), on a pool of their own; a plain AF_PACKET
// sender tops out near the paths it is meant to load.

constexpr u16 kEtherType = 0x88b5;
constexpr u32 kFrameBytes = 64;
constexpr u64 kFramesPerIteration = 1000000;
constexpr double kIterationDeadlineSeconds = 10;

using clock_type = std::chrono::steady_clock;

struct bench_env_t {
  std::string why;  // non-empty: cannot run
  std::unique_ptr<netns::peer> a, b;
  rte_mempool *pool = nullptr, *sink_pool = nullptr;
  u16 gen_port = 0, sink_port = 0;
  std::thread counter_thread;
  std::atomic<bool> stop{false};
  std::atomic<u64> received{0};
  std::atomic<i64> last_rx_ns{0};
  bool bridge = false, host = false;
};
bench_env_t env;

// A net_af_xdp port on ifname inside ns, started; its id.
std::string xdp_port_in(const netns::peer &ns, const char *vdev, const char *ifname,
                        rte_mempool *pool, u16 n_desc, u16 *port) {
  std::string err;
  std::thread([&] {
    if (setns(ns.fd(), CLONE_NEWNET) != 0) {
      err = "setns";
      return;
    }
    std::string args = std::string("iface=") + ifname;
    if (rte_eal_hotplug_add("vdev", vdev, args.c_str()) < 0 ||
        rte_eth_dev_get_port_by_name(vdev, port) != 0) {
      err = std::string(vdev) + ": cannot attach";
      return;
    }
    rte_eth_conf conf = {};
    if (rte_eth_dev_configure(*port, 1, 1, &conf) < 0 ||
        rte_eth_rx_queue_setup(*port, 0, n_desc, SOCKET_ID_ANY, nullptr, pool) < 0 ||
        rte_eth_tx_queue_setup(*port, 0, 2048, SOCKET_ID_ANY, nullptr) < 0 ||
        rte_eth_dev_start(*port) < 0)
      err = std::string(vdev) + ": cannot start";
  }).join();
  return err;
}

void count_frames() {
  rte_mbuf *m[64];
  while (!env.stop.load(std::memory_order_relaxed)) {
    u16 n = rte_eth_rx_burst(env.sink_port, 0, m, 64);
    if (n == 0) {
      __builtin_ia32_pause();
      continue;
    }
    u64 ours = 0;
    for (u16 i = 0; i < n; i++) {
      const u8 *d = rte_pktmbuf_mtod(m[i], const u8 *);
      ours += m[i]->data_len >= 14 && d[12] == (kEtherType >> 8) && d[13] == (kEtherType & 0xff);
    }
    rte_pktmbuf_free_bulk(m, n);
    if (ours) {
      env.received.fetch_add(ours, std::memory_order_relaxed);
      env.last_rx_ns.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
}

// V2UZUR_BENCH_THREADED_NAPI=1 moves the veths' receive work (bA's, bBp's)
// from the sending CPU to kernel threads of their own. The paths then move
// more at full speed, but a veth's ring holds 256 frames and a thread that
// is late loses them at any rate: off by default.
bool threaded_napi = false;

std::string setup() {
  if (std::string e = netns::make_two_peer_veths(&env.a, &env.b); !e.empty()) return e;
  // Receive work of bA (from the generator) and bBp (to the sink) on
  // kernel threads of their own. A veth has a NAPI context, and so a
  // thread to run it, with an XDP program or with GRO on.
  if (threaded_napi) {
    for (auto [ifname, ns] : {std::pair<const char *, const netns::peer *>{"bA", nullptr},
                              {"bBp", env.b.get()}}) {
      std::string cmd = std::string("ethtool -K ") + ifname +
                        " gro on && mount -t sysfs sysfs /sys && echo 1 > /sys/class/net/" +
                        ifname + "/threaded";
      if (std::string e = netns::run_or_error({"unshare", "-m", "/bin/sh", "-c", cmd}, ns);
          !e.empty())
        return e;
    }
  }
  // One pool per port: each maps its pool as its own UMEM, which wants the
  // objects at a fixed stride (no skipping at page ends).
  auto pool = [](const char *name, u32 n) {
    rte_pktmbuf_pool_private priv = {};
    priv.mbuf_data_room_size = RTE_MBUF_DEFAULT_BUF_SIZE;
    return rte_mempool_create(name, n, sizeof(rte_mbuf) + RTE_MBUF_DEFAULT_BUF_SIZE, 0, sizeof priv,
                              rte_pktmbuf_pool_init, &priv, rte_pktmbuf_init, nullptr,
                              SOCKET_ID_ANY, RTE_MEMPOOL_F_NO_IOVA_CONTIG);
  };
  env.pool = pool("bench_gen", 16384);
  // The sink's rings ride out the counting thread being descheduled.
  env.sink_pool = pool("bench_sink", 32768);
  if (!env.pool || !env.sink_pool) return "traffic pool: " + std::string(rte_strerror(rte_errno));
  if (std::string e = xdp_port_in(*env.a, "net_af_xdp_gen", "bAp", env.pool, 2048, &env.gen_port);
      !e.empty())
    return e;
  if (std::string e =
          xdp_port_in(*env.b, "net_af_xdp_sink", "bBp", env.sink_pool, 8192, &env.sink_port);
      !e.empty())
    return e;
  env.counter_thread = std::thread(count_frames);
  pthread_setname_np(env.counter_thread.native_handle(), "bench_sink");
  return "";
}

// Sends n frames at `pps` (0: as fast as the port takes them); returns the
// start time, and in *offered_pps the rate the frames actually left at.
clock_type::time_point send_frames(u64 n, double pps, double *offered_pps) {
  u8 frame[kFrameBytes] = {
      0x02, 0, 0, 0, 0xbb, 0x01, 0x02, 0, 0, 0, 0xaa, 0x01, kEtherType >> 8, kEtherType & 0xff};
  auto t0 = clock_type::now();
  rte_mbuf *m[32];
  for (u64 i = 0; i < n;) {
    u16 want = (u16)std::min<u64>(32, n - i);
    if (pps > 0) {
      auto due = t0 + std::chrono::duration_cast<clock_type::duration>(
                          std::chrono::duration<double>((double)i / pps));
      while (clock_type::now() < due) __builtin_ia32_pause();
    }
    if (rte_pktmbuf_alloc_bulk(env.pool, m, want) != 0) continue;
    for (u16 k = 0; k < want; k++)
      memcpy(rte_pktmbuf_append(m[k], sizeof frame), frame, sizeof frame);
    u16 sent = 0;
    while (sent < want) sent += rte_eth_tx_burst(env.gen_port, 0, m + sent, (u16)(want - sent));
    i += want;
  }
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  *offered_pps = secs > 0 ? (double)n / secs : 0;
  return t0;
}

// Where frames were lost inside the path, as the kernel counts them: bA
// could not hand a frame to the host (its AF_XDP rx ring full or fill ring
// empty; for AF_PACKET the socket's ring full), bB could not pass a frame
// to its peer.
struct kernel_drops_t {
  u64 host_rx = 0, host_tx = 0;
};

u64 json_counter(const std::string &j, const std::string &ifname, const char *dir) {
  size_t at = j.find("\"ifname\":\"" + ifname + "\"");
  if (at == std::string::npos) return 0;
  at = j.find(std::string("\"") + dir + "\":{", at);
  if (at == std::string::npos) return 0;
  at = j.find("\"dropped\":", at);
  return at == std::string::npos ? 0 : strtoull(j.c_str() + at + 10, nullptr, 10);
}

kernel_drops_t kernel_drops() {
  kernel_drops_t d;
  std::string out;
  if (netns::run({"ip", "-s", "-j", "link", "show"}, &out) == 0) {
    d.host_rx = json_counter(out, "bA", "rx");
    d.host_tx = json_counter(out, "bB", "tx");
  }
  if (af_packet_if_t *apif = af_packet_get_if_by_host_name("bA")) {
    for (af_packet_rxq_t *q : apif->rxqs) {
      af_packet_read_kernel_stats(vlib_get_main(), q);
      d.host_rx += q->kernel_drops.load(std::memory_order_relaxed);
    }
  }
  return d;
}

struct trial_t {
  u64 sent, got;
  double secs;         // first frame sent to last frame received
  double offered_pps;  // the rate the generator achieved
  u64 sink_missed;     // of the lost ones, dropped at the sink's own ring
  kernel_drops_t path;
  // A frame late from an earlier trial can make got exceed sent.
  u64 lost() const { return got < sent ? sent - got : 0; }
  bool lossless() const { return got >= sent; }
};

trial_t one_trial(u64 n, double pps) {
  rte_eth_stats s0 = {}, s1 = {};
  rte_eth_stats_get(env.sink_port, &s0);
  kernel_drops_t k0 = kernel_drops();
  env.received.store(0);
  trial_t t = {n, 0, 0, 0, 0, {}};
  auto t0 = send_frames(n, pps, &t.offered_pps);
  // Until nothing more arrives for 100 ms.
  u64 last = ~0ull;
  auto deadline = t0 + std::chrono::duration<double>(kIterationDeadlineSeconds);
  while (clock_type::now() < deadline) {
    u64 now = env.received.load();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  t.got = env.received.load();
  t.secs = t.got ? (double)(env.last_rx_ns.load() - t0.time_since_epoch().count()) * 1e-9
                 : kIterationDeadlineSeconds;
  rte_eth_stats_get(env.sink_port, &s1);
  t.sink_missed = s1.imissed - s0.imissed;
  kernel_drops_t k1 = kernel_drops();
  t.path.host_rx = k1.host_rx - k0.host_rx;
  t.path.host_tx = k1.host_tx - k0.host_tx;
  return t;
}

// What a path did: its delivered rate at full speed, and the highest
// offered rate at which several runs in a row lost nothing.
struct path_result_t {
  double full_pps = 0, full_loss_pct = 0;
  double no_loss_pps = 0;  // 0: no rate held
  bool sender_bound = false;  // the search stopped where the generator did
  u32 trials = 0;
  u64 sink_missed = 0;  // frames the sink itself dropped, over all trials
};
path_result_t bridge_result, host_result, xdp_result;

// Full speed first: its delivered rate is where the search starts. Then the
// paced rate steps down from a little above it (or up, while it holds); a
// rate holds when kHoldRuns trials in a row lose nothing (one lost frame
// fails it). Each trial is
// printed: on a shared machine a descheduled thread can cost frames at
// any rate, and the log shows where.
constexpr u64 kSearchFrames = 400000;
constexpr u32 kHoldRuns = 3;
constexpr double kStep = 0.07;  // of the full-speed rate

void pin_napi_threads();

void run_path(benchmark::State &state, const char *name, path_result_t *res) {
  pin_napi_threads();
  u64 barriers0 = vlib_worker_thread_barrier_n_syncs();
  u64 sent = 0, got = 0;
  double secs = 0;
  for (auto _ : state) {
    trial_t t = one_trial(kFramesPerIteration, 0);
    state.SetIterationTime(t.secs);
    sent += t.sent;
    got += t.got;
    secs += t.secs;
    res->sink_missed += t.sink_missed;
  }
  res->full_pps = (double)got / secs;
  res->full_loss_pct = 100.0 * (double)(sent > got ? sent - got : 0) / (double)sent;
  // A rate holds when kHoldRuns trials in a row lose nothing.
  auto holds = [&](double rate, double *offered) {
    *offered = rate;
    for (u32 k = 0; k < kHoldRuns; k++) {
      trial_t t = one_trial(kSearchFrames, rate);
      res->trials++;
      res->sink_missed += t.sink_missed;
      *offered = std::min(*offered, t.offered_pps);
      printf("  %s: asked %.0f pps, sent at %.0f, lost %llu of %llu (host rx %llu, host tx %llu, "
             "sink %llu)\n",
             name, rate, t.offered_pps, (unsigned long long)t.lost(), (unsigned long long)t.sent,
             (unsigned long long)t.path.host_rx, (unsigned long long)t.path.host_tx,
             (unsigned long long)t.sink_missed);
      if (!t.lossless()) return false;
      // The generator could not send at the rate asked: for the Linux
      // bridge, which forwards inside the sender's system call, that is
      // the path's own limit on one CPU.
      if (t.offered_pps < 0.95 * rate) {
        res->sender_bound = true;
        return false;
      }
    }
    return true;
  };
  // Overloaded, a path can deliver less than it carries without loss at a
  // lower rate: when the first step holds, the search goes up instead.
  double f = 1.1, offered = 0;
  if (res->full_pps > 10000 && holds(f * res->full_pps, &offered)) {
    res->no_loss_pps = offered;
    for (f += kStep; f < 3 && holds(f * res->full_pps, &offered); f += kStep)
      res->no_loss_pps = offered;
  } else {
    for (f -= kStep; f > 0.15 && res->full_pps > 10000; f -= kStep)
      if (holds(f * res->full_pps, &offered)) {
        res->no_loss_pps = offered;
        break;
      }
  }
  fflush(stdout);
  rte_eth_stats gen = {};
  rte_eth_stats_get(env.gen_port, &gen);
  state.counters["full_pps"] = benchmark::Counter(res->full_pps);
  state.counters["full_loss_pct"] = benchmark::Counter(res->full_loss_pct);
  state.counters["no_loss_pps"] = benchmark::Counter(res->no_loss_pps);
  state.counters["trials"] = benchmark::Counter(res->trials);
  state.counters["sender_bound"] = benchmark::Counter(res->sender_bound);
  state.counters["sink_missed"] = benchmark::Counter((double)res->sink_missed);
  state.counters["gen_errors"] = benchmark::Counter((double)gen.oerrors);
  // Worker stops while measuring (each one a pause the rings must absorb).
  state.counters["barriers"] =
      benchmark::Counter((double)(vlib_worker_thread_barrier_n_syncs() - barriers0));
  state.SetItemsProcessed((int64_t)got);
}

void use_linux_bridge() {
  if (env.bridge) return;
  for (auto &cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "v2br", "type", "bridge", "stp_state", "0"},
           {"ip", "link", "set", "bA", "master", "v2br"},
           {"ip", "link", "set", "bB", "master", "v2br"},
           {"ip", "link", "set", "v2br", "up"}})
    if (std::string e = netns::run_or_error(cmd); !e.empty()) fprintf(stderr, "%s\n", e.c_str());
  env.bridge = true;
}

// Both host paths get rings of the same depth: net_af_xdp in DPDK 22.11
// keeps 2048 buffers in its fill ring whatever its rx ring holds, so
// that is what an AF_XDP port can absorb.
constexpr u32 kHostRingFrames = 2048;

std::string use_host() {
  if (env.host) return "";
  if (env.bridge && netns::run({"ip", "link", "del", "v2br"}) != 0) return "cannot remove bridge";
  env.bridge = false;
  vlib_main_t *vm = vlib_get_main();
  for (const char *ifname : {"bA", "bB"}) {
    af_packet_create_if_args_t args;
    args.host_if_name = ifname;
    args.rx_frames = args.tx_frames = kHostRingFrames;
    if (clib_error_t *e = af_packet_create_if(&args)) return e->what;
  }
  for (const char *line :
       {"set interface l2 xconnect host-bA host-bB", "set interface l2 xconnect host-bB host-bA",
        "set interface state host-bA up", "set interface state host-bB up",
        "set interface rx-placement host-bA worker 0",
        "set interface rx-placement host-bB worker 0"}) {
    vlib_cli_result_t r = vlib_cli_run(vm, line);
    if (!r.ok()) return std::string(line) + ": " + r.error;
  }
  env.host = true;
  return "";
}

bool xdp_on = false;
// Driver settings of the host's net_af_xdp ports: rings as deep as the
// AF_PACKET ones, and no preferred busy polling (with it, every empty poll
// of a queue is a recvfrom call; on veth it only costs the worker).
// V2UZUR_BENCH_XDP_DEVARGS (",busy_budget=64", ...) and
// V2UZUR_BENCH_XDP_DESC override them to compare.
std::string xdp_devargs = ",busy_budget=0";
u32 xdp_desc = kHostRingFrames;
std::string use_af_xdp() {
  if (xdp_on) return "";
  vlib_main_t *vm = vlib_get_main();
  if (env.host) {
    for (const char *line : {"delete host-interface name bA", "delete host-interface name bB"})
      if (vlib_cli_result_t r = vlib_cli_run(vm, line); !r.ok()) return r.error;
    env.host = false;
  }
  dpdk_config_t dc;
  for (const char *ifname : {"bA", "bB"}) {
    dpdk_device_config_t d;
    d.is_vdev = true;
    d.id = std::string("net_af_xdp_") + ifname;
    d.devargs = std::string("iface=") + ifname + xdp_devargs;
    d.name = std::string("xdp-") + ifname;
    d.num_rx_desc = d.num_tx_desc = xdp_desc;
    if (clib_error_t *e = dpdk_device_create(d, dc, nullptr)) return e->what;
  }
  for (const char *line :
       {"set interface l2 xconnect xdp-bA xdp-bB", "set interface l2 xconnect xdp-bB xdp-bA",
        "set interface state xdp-bA up", "set interface state xdp-bB up",
        "set interface rx-placement xdp-bA worker 0", "set interface rx-placement xdp-bB worker 0"})
    if (vlib_cli_result_t r = vlib_cli_run(vm, line); !r.ok())
      return std::string(line) + ": " + r.error;
  xdp_on = true;
  return "";
}

// Clocks per packet of the receive and transmit nodes: the host's own cost
// per frame, whatever the kernel side of the veths costs.
void report_io_clocks(benchmark::State &state, const char *rx, const char *tx) {
  vlib_main_t *vm = vlib_get_main();
  for (const char *name : {rx, tx}) {
    vlib_node_stats_t st{};
    vlib_node_get_stats(vlib_get_node_by_name(vm, name)->index, &st);
    state.counters[std::string("clk ") + name] =
        st.vectors ? (double)st.clocks / (double)st.vectors : 0;
    // Frames per call: for a transmit node, per kick of the kernel.
    state.counters[std::string("vec ") + name] =
        st.calls ? (double)st.vectors / (double)st.calls : 0;
  }
}

void BM_LinuxBridge(benchmark::State &state) {
  use_linux_bridge();
  run_path(state, "bridge", &bridge_result);
}

void BM_HostAfPacketXconnect(benchmark::State &state) {
  if (std::string e = use_host(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  vlib_node_clear_stats();
  run_path(state, "af_packet", &host_result);
  report_io_clocks(state, "af-packet-input", "af-packet-tx");
}

void BM_DpdkAfXdpXconnect(benchmark::State &state) {
  if (std::string e = use_af_xdp(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  vlib_node_clear_stats();
  run_path(state, "af_xdp", &xdp_result);
  report_io_clocks(state, "dpdk-input", "dpdk-tx");
  if (host_result.no_loss_pps > 0) {
    state.counters["no_loss_x_af_packet"] =
        benchmark::Counter(xdp_result.no_loss_pps / host_result.no_loss_pps);
    state.counters["full_x_af_packet"] =
        benchmark::Counter(xdp_result.full_pps / host_result.full_pps);
  }
  if (bridge_result.no_loss_pps > 0)
    state.counters["no_loss_x_bridge"] =
        benchmark::Counter(xdp_result.no_loss_pps / bridge_result.no_loss_pps);
}

// The generator (this thread), the sink's counting thread and the worker
// each get a CPU of their own, every other thread the fourth: threads that
// poll must not share a CPU, or each waits out the other's time slice and
// the rings overflow. Needs four CPUs in the affinity mask; with six, the
// receive threads of bA and bBp (pin_napi_threads) get the fifth and sixth.
std::vector<int> cpus;

void pin(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(tid, sizeof one, &one);
}

// The kernel threads that run bA's and bBp's receive work: what bA takes
// from the generator and bBp hands to the sink is done off the CPUs of the
// generator and of the path measured, as a wire would.
void pin_napi_threads() {
  if (cpus.size() < 6) return;
  DIR *d = opendir("/proc");
  if (!d) return;
  while (dirent *e = readdir(d)) {
    pid_t pid = (pid_t)atoi(e->d_name);
    if (pid <= 0) continue;
    char path[64], comm[64] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    if (FILE *f = fopen(path, "r")) {
      if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
      fclose(f);
    }
    bool a = !strncmp(comm, "napi/bA-", 8), b = !strncmp(comm, "napi/bBp-", 9);
    if (!a && !b) continue;
    pin(pid, cpus[a ? 4 : 5]);
    // As urgent as the bench's own threads (run under nice, they would
    // starve it): veth rings hold 256 frames.
    setpriority(PRIO_PROCESS, (id_t)pid, getpriority(PRIO_PROCESS, 0));
  }
  closedir(d);
}

std::string pin_threads() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "sched_getaffinity";
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 4) return "fewer than four CPUs: the polling threads share CPUs";
  pid_t self = (pid_t)syscall(SYS_gettid);
  pid_t sink = 0, worker = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      pid_t tid = (pid_t)atoi(e->d_name);
      if (tid <= 0) continue;
      char path[64], comm[64] = "";
      snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
      if (FILE *f = fopen(path, "r")) {
        if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
        fclose(f);
      }
      if (!strncmp(comm, "bench_sink", 10)) sink = tid;
      else if (strstr(comm, "wk_0")) worker = tid;
      else if (tid != self) pin(tid, cpus[3]);
    }
    closedir(d);
  }
  if (!sink || !worker) return "sink or worker thread not found";
  pin(self, cpus[0]);
  pin(sink, cpus[1]);
  pin(worker, cpus[2]);
  printf("dpdk_bench: generator on CPU %d, sink on %d, worker on %d, the rest on %d", cpus[0],
         cpus[1], cpus[2], cpus[3]);
  if (cpus.size() >= 6) printf(", bA's receive thread on %d, bBp's on %d", cpus[4], cpus[5]);
  printf("\n");
  return "";
}

int run_veth(int argc, char **argv) {
  if (const char *a = getenv("V2UZUR_BENCH_XDP_DEVARGS")) xdp_devargs = a;
  if (const char *n = getenv("V2UZUR_BENCH_XDP_DESC")) xdp_desc = (u32)atoi(n);
  if (const char *t = getenv("V2UZUR_BENCH_THREADED_NAPI")) threaded_napi = atoi(t) != 0;
  if (clib_error_t *e = start_host_with_dpdk(1, nullptr)) {
    fprintf(stderr, "dpdk_bench: %s\n", e->what.c_str());
    return 1;
  }
  if (std::string why = setup(); !why.empty()) {
    printf("dpdk_bench: veth part skipped: %s\n", why.c_str());
    vlib_host_stop();
    dpdk_shutdown();
    return 0;
  }
  if (std::string e = pin_threads(); !e.empty()) printf("dpdk_bench: not pinned: %s\n", e.c_str());
  // In this order: each takes the veths from the one before.
  benchmark::RegisterBenchmark("BM_LinuxBridge", BM_LinuxBridge)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HostAfPacketXconnect", BM_HostAfPacketXconnect)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DpdkAfXdpXconnect", BM_DpdkAfXdpXconnect)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  env.stop = true;
  env.counter_thread.join();
  vlib_host_stop();
  for (u16 p : {env.gen_port, env.sink_port}) {
    rte_eth_dev_stop(p);
    rte_eth_dev_close(p);
  }
  dpdk_shutdown();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rv = 0;
  auto in_child = [&](auto f) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      int status = f();
      fflush(stdout);  // _exit does not
      _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rv = 1;
  };
  for (u32 workers : {1u, 2u, 4u}) in_child([&] { return run_null_config(workers, argc, argv); });
  in_child([&] { return run_veth(argc, argv); });
  return rv;
}
