// Scaling over workers: W workers, each generating on its own pg stream and
// interface, each stream running through a whole path, for W = 1, 2, 4, 8
// in one host (started once with the most workers; the streams of the
// workers not in a run stay off). Paths:
//   - null: pg-input -> five null nodes (four pass, the last frees);
//   - xconnect: pg-input -> ethernet-input -> l2-input (cross-connect) ->
//     l2-output -> interface-output -> pg-tx, worker i from its own input
//     interface to its own output interface;
//   - bridge: the same through one bridge domain with learning on, worker i
//     sending from 1024 source MACs of its own (learned in a first pass) to
//     a destination known on its own output interface.
// The streams run without a limit. Each iteration is two windows of 25 ms of
// wall clock: one worker's stream alone (each worker in turn), then all W
// streams together, so the 1-worker rate it is compared with comes from the
// same CPUs at the same time. Reported per run: the total and the
// per-worker rate (Mpps) of the W windows, the 1-worker rate, their ratio
// ("scaling", the goal being >= 0.9 x W), the slowest worker, each worker's
// share of the wall clock on a CPU, and rdtsc clocks per packet of the
// path's nodes (after pg-input) on the running workers, beside the same in
// the 1-worker windows. Workers are pinned to CPUs 1..8 (fewer when the
// machine has fewer).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/vlib/bench_host.h"
#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/pg/pg.h"

namespace {

constexpr u32 MAX_WORKERS = 8;

// What the last null node freed, per thread, a cache line each.
struct alignas(CLIB_CACHE_LINE_BYTES) sink_count_t {
  std::atomic<u64> n{0};
};
sink_count_t null_sunk[MAX_WORKERS + 1];

uword null_free_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  std::atomic<u64> &c = null_sunk[vm->thread_index].n;
  c.store(c.load(std::memory_order_relaxed) + frame->n_vectors, std::memory_order_relaxed);
  return frame->n_vectors;
}

BENCH_PASS_CHAIN(scale_null, "scale-null", "scale-null-4")
VLIB_REGISTER_NODE(scale_null4) = {
    .function = null_free_fn,
    .name = "scale-null-4",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

const char *const l2_nodes[] = {"ethernet-input", "l2-input", "l2-output", "interface-output",
                                "pg-tx"};
const char *const null_nodes[] = {"scale-null-0", "scale-null-1", "scale-null-2", "scale-null-3",
                                  "scale-null-4"};

enum path_t { PATH_NULL, PATH_XCONNECT, PATH_BRIDGE, N_PATHS };
const char *const path_prefix[N_PATHS] = {"null", "xc", "br"};

u32 n_workers = 0;
u32 out_sw_if_index[N_PATHS][MAX_WORKERS];

u64 delivered(path_t path, u32 worker) {
  if (path == PATH_NULL) return null_sunk[worker + 1].n.load(std::memory_order_relaxed);
  return pg_interface_tx_frames(&pg_main, out_sw_if_index[path][worker]);
}

// Worker w's thread id, from the names the host gives its threads.
std::vector<int> worker_tids;
void find_worker_tids() {
  worker_tids.assign(n_workers, -1);
  DIR *d = opendir("/proc/self/task");
  if (!d) return;
  while (dirent *e = readdir(d)) {
    int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    char path[64], comm[32] = {};
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    u32 w;
    if (fgets(comm, sizeof comm, f) && sscanf(comm, "v2uzur_wk_%u", &w) == 1 && w < n_workers)
      worker_tids[w] = tid;
    fclose(f);
  }
  closedir(d);
}

// Nanoseconds worker w has spent on a CPU (0 when the kernel does not say).
u64 worker_cpu_ns(u32 w) {
  if (w >= worker_tids.size() || worker_tids[w] < 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", worker_tids[w]);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (fscanf(f, "%llu", &ns) != 1) ns = 0;
  fclose(f);
  return ns;
}

void set_stream(path_t path, u32 w, int enable) {
  pg_stream_t *s = pg_stream_find(&pg_main, format(std::string(), "%s%u", path_prefix[path], w));
  pg_stream_enable_disable(&pg_main, s, enable);
}

// What a set of workers did over one window.
struct window_t {
  std::vector<u64> packets, on_cpu_ns;
  std::vector<u64> node_clocks;  // by node, summed over the workers
  u64 vectors = 0;               // into the path's first node
  f64 seconds = 0;
  std::vector<f64> second_node_clk;  // by worker: the path's second node, clocks/packet
};

constexpr u32 N_PATH_NODES = 5;

// Runs the main loop for one window with the streams of `workers` on.
void measure(path_t path, const std::vector<u32> &workers, f64 seconds, window_t *acc) {
  const char *const *nodes = path == PATH_NULL ? null_nodes : l2_nodes;
  vlib_main_t *vm = vlib_get_main();
  auto node_stats = [&](u32 w, u32 k) {
    vlib_node_stats_t st;
    vlib_node_get_thread_stats(w + 1, vlib_get_node_by_name(vm, nodes[k])->index, &st);
    return st;
  };
  size_t n = workers.size();
  std::vector<u64> c0(n), ns0(n), k0(n * N_PATH_NODES), v0(n);
  for (size_t j = 0; j < n; j++) {
    c0[j] = delivered(path, workers[j]);
    ns0[j] = worker_cpu_ns(workers[j]);
    for (u32 k = 0; k < N_PATH_NODES; k++)
      k0[j * N_PATH_NODES + k] = node_stats(workers[j], k).clocks;
    v0[j] = node_stats(workers[j], 0).vectors;
  }
  auto t0 = std::chrono::steady_clock::now();
  vlib_host_run_for(seconds);
  auto t1 = std::chrono::steady_clock::now();
  acc->packets.resize(n, 0);
  acc->on_cpu_ns.resize(n, 0);
  acc->node_clocks.resize(N_PATH_NODES, 0);
  for (size_t j = 0; j < n; j++) {
    acc->packets[j] += delivered(path, workers[j]) - c0[j];
    acc->on_cpu_ns[j] += worker_cpu_ns(workers[j]) - ns0[j];
    for (u32 k = 0; k < N_PATH_NODES; k++)
      acc->node_clocks[k] += node_stats(workers[j], k).clocks - k0[j * N_PATH_NODES + k];
    u64 v = node_stats(workers[j], 0).vectors - v0[j];
    acc->vectors += v;
    acc->second_node_clk.resize(n, 0);
    acc->second_node_clk[j] =
        v ? (f64)(node_stats(workers[j], 1).clocks - k0[j * N_PATH_NODES + 1]) / (f64)v : 0;
  }
  acc->seconds += std::chrono::duration<f64>(t1 - t0).count();
}

// Each iteration: one window with a single worker's stream on (each worker
// in turn), then one with all w_run on. The 1-worker rate is measured on the
// same CPUs, interleaved with the runs it is compared with, so that a
// machine whose load drifts moves both alike.
void BM_workers(benchmark::State &state, path_t path) {
  u32 w_run = (u32)state.range(0);
  if (w_run > n_workers) {
    state.SkipWithError("not enough CPUs for this many workers");
    for (auto _ : state) {
    }
    return;
  }
  std::vector<u32> all;
  for (u32 w = 0; w < w_run; w++) all.push_back(w);
  if (path == PATH_BRIDGE) {
    // The sources are learned (and the table's pages mapped) before anything counts.
    for (u32 w : all) set_stream(path, w, 1);
    u32 bd = bd_find_index(1);
    while (l2fib_n_learned(bd) < w_run * 1024) vlib_host_run_for(0.01);
    vlib_host_run_for(0.05);
    for (u32 w : all) set_stream(path, w, 0);
  }
  constexpr f64 WINDOW = 0.025;
  window_t solo, together;
  // Per window of all w_run: clocks per packet of the path and of its
  // second node (l2-input on the L2 paths), for the least disturbed one.
  std::vector<f64> window_path, window_second;
  // Each worker's least disturbed window, alone and with the others.
  std::vector<f64> worker_best_second(w_run, 1e30), solo_best_second(w_run, 1e30);
  u32 turn = 0;
  for (auto _ : state) {
    u32 w = turn++ % w_run;
    set_stream(path, w, 1);
    vlib_host_run_for(0.002);
    measure(path, {w}, WINDOW, &solo);
    if (solo.second_node_clk[0] > 0)
      solo_best_second[w] = std::min(solo_best_second[w], solo.second_node_clk[0]);
    for (u32 o : all)
      if (o != w) set_stream(path, o, 1);
    vlib_host_run_for(0.002);
    window_t one_window;
    measure(path, all, WINDOW, &one_window);
    if (one_window.vectors) {
      f64 c = 0;
      for (u64 k : one_window.node_clocks) c += (f64)k;
      window_path.push_back(c / (f64)one_window.vectors);
      window_second.push_back((f64)one_window.node_clocks[1] / (f64)one_window.vectors);
    }
    for (u32 j = 0; j < w_run; j++)
      if (one_window.second_node_clk[j] > 0)
        worker_best_second[j] = std::min(worker_best_second[j], one_window.second_node_clk[j]);
    together.packets.resize(w_run, 0);
    together.on_cpu_ns.resize(w_run, 0);
    together.node_clocks.resize(N_PATH_NODES, 0);
    for (u32 j = 0; j < w_run; j++) {
      together.packets[j] += one_window.packets[j];
      together.on_cpu_ns[j] += one_window.on_cpu_ns[j];
    }
    for (u32 k = 0; k < N_PATH_NODES; k++) together.node_clocks[k] += one_window.node_clocks[k];
    together.vectors += one_window.vectors;
    together.seconds += one_window.seconds;
    for (u32 o : all) set_stream(path, o, 0);
    vlib_host_run_for(0.002);
  }
  u64 sum = 0;
  f64 slowest = 1e30, per_cpu_second = 0, share = 0;
  std::string rates;
  for (u32 j = 0; j < w_run; j++) {
    sum += together.packets[j];
    f64 r = (f64)together.packets[j] / together.seconds / 1e6;
    rates = format(std::move(rates), "%s%.1f", j ? " " : "", r);
    slowest = std::min(slowest, r);
    if (together.on_cpu_ns[j])
      per_cpu_second += (f64)together.packets[j] / ((f64)together.on_cpu_ns[j] * 1e-9) / 1e6;
    share += (f64)together.on_cpu_ns[j] * 1e-9 / together.seconds;
  }
  f64 mpps = (f64)sum / together.seconds / 1e6;
  f64 one = (f64)solo.packets[0] / solo.seconds / 1e6;
  state.SetItemsProcessed((int64_t)sum);
  state.counters["Mpps total"] = mpps;
  state.counters["Mpps/worker"] = mpps / w_run;
  state.counters["Mpps slowest worker"] = slowest;
  state.counters["Mpps 1 worker (same run)"] = one;
  state.counters["scaling (goal >= 0.9 x W)"] = one > 0 ? mpps / one : 0;
  state.counters["scaling / W"] = one > 0 ? mpps / one / w_run : 0;
  // Per on-CPU second of each worker: what scheduling by a loaded machine
  // takes away is left out.
  state.counters["Mpps/worker per CPU-s"] = per_cpu_second / w_run;
  state.counters["on-CPU share"] = share / w_run;
  const char *const *nodes = path == PATH_NULL ? null_nodes : l2_nodes;
  f64 path_clocks = 0, solo_path_clocks = 0;
  for (u32 k = 0; k < N_PATH_NODES; k++) {
    f64 c = together.vectors ? (f64)together.node_clocks[k] / (f64)together.vectors : 0;
    path_clocks += c;
    solo_path_clocks += solo.vectors ? (f64)solo.node_clocks[k] / (f64)solo.vectors : 0;
    state.counters[std::string("clk ") + nodes[k]] = c;
  }
  state.counters["clk path/pkt"] = path_clocks;
  if (!window_path.empty()) {
    std::sort(window_path.begin(), window_path.end());
    std::sort(window_second.begin(), window_second.end());
    state.counters["clk path/pkt best window"] = window_path[0];
    state.counters[std::string("clk ") + nodes[1] + " best window"] = window_second[0];
    state.counters[std::string("clk ") + nodes[1] + " median window"] =
        window_second[window_second.size() / 2];
    // Each worker on its own, in its least disturbed window: the median and
    // the highest over the workers.
    // The same worker alone on its CPU, in the same run: what the others add.
    std::vector<f64> ratio(w_run);
    for (u32 j = 0; j < w_run; j++) ratio[j] = worker_best_second[j] / solo_best_second[j];
    std::sort(ratio.begin(), ratio.end());
    state.counters[std::string("clk ") + nodes[1] + " with others / alone, median"] =
        ratio[w_run / 2];
    state.counters[std::string("clk ") + nodes[1] + " with others / alone, max"] = ratio[w_run - 1];
    std::sort(worker_best_second.begin(), worker_best_second.end());
    state.counters[std::string("clk ") + nodes[1] + " per-worker best, median"] =
        worker_best_second[w_run / 2];
    state.counters[std::string("clk ") + nodes[1] + " per-worker best, max"] =
        worker_best_second[w_run - 1];
  }
  state.counters["clk path/pkt 1 worker"] = solo_path_clocks;
  state.SetLabel("per worker Mpps: " + rates);
}

void BM_null_path(benchmark::State &state) {
  BM_workers(state, PATH_NULL);
}
void BM_xconnect_path(benchmark::State &state) {
  BM_workers(state, PATH_XCONNECT);
}
void BM_bridge_learning_path(benchmark::State &state) {
  BM_workers(state, PATH_BRIDGE);
}

// Interfaces: pgN for null streams' nominal receive port, then an
// input/output pair per worker for each L2 path.
void setup() {
  pg_get_node(scale_null0.index)->unformat_edit = unformat_pg_ethernet_header;
  u32 next_instance = 0;
  auto add = [&](void) {
    u32 instance = next_instance++;
    u32 sw = pg_interface_add_or_get(&pg_main, instance);
    bench_cli(format(std::string(), "set interface state pg%u up", instance));
    return std::make_pair(instance, sw);
  };
  auto stream = [&](const char *prefix, u32 w, u32 in, const char *node, const std::string &src,
                    const std::string &dst) {
    bench_cli(format(std::string(),
                     "packet-generator new { name %s%u interface pg%u node %s worker %u data { "
                     "0x88b5: %s -> %s incrementing 46 } }",
                     prefix, w, in, node, w, src.c_str(), dst.c_str()));
  };
  auto nul = add();
  for (u32 w = 0; w < n_workers; w++)
    stream("null", w, nul.first, "scale-null-0", "02:00:00:00:00:01", "02:00:00:00:00:02");
  for (u32 w = 0; w < n_workers; w++) {
    auto in = add();
    auto out = add();
    bench_cli(format(std::string(), "set interface l2 xconnect pg%u pg%u", in.first, out.first));
    out_sw_if_index[PATH_XCONNECT][w] = out.second;
    stream("xc", w, in.first, "ethernet-input", "02:00:00:00:00:01", "02:00:00:00:00:02");
  }
  for (u32 w = 0; w < n_workers; w++) {
    auto in = add();
    auto out = add();
    bench_cli(format(std::string(), "set interface l2 bridge pg%u 1", in.first));
    bench_cli(format(std::string(), "set interface l2 bridge pg%u 1", out.first));
    out_sw_if_index[PATH_BRIDGE][w] = out.second;
    const u8 dst[6] = {0x02, 0, 0, 0, 0x10, (u8)w};
    l2fib_add_static(bd_find_index(1), dst, out.second);
    stream("br", w, in.first, "ethernet-input",
           format(std::string(), "02:00:00:%02x:00:00 - 02:00:00:%02x:03:ff", w + 1, w + 1),
           format(std::string(), "02:00:00:00:10:%02x", w));
  }
}

}  // namespace

int main(int argc, char **argv) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  n_workers = (u32)clib_max(1l, clib_min((long)MAX_WORKERS, cpus - 1));
  vlib_host_config_t cfg;
  cfg.n_workers = n_workers;
  cfg.buffers_per_numa = 65536;
  for (u32 w = 0; w < n_workers; w++) cfg.worker_cpus.push_back((int)(w + 1) % (int)cpus);
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "l2_scaling_bench: %s\n", e->what.c_str());
    return 1;
  }
  setup();
  find_worker_tids();
  for (auto *fn : {BM_null_path, BM_xconnect_path, BM_bridge_learning_path}) {
    const char *name = fn == BM_null_path       ? "BM_null_path"
                       : fn == BM_xconnect_path ? "BM_xconnect_path"
                                                : "BM_bridge_learning_path";
    benchmark::RegisterBenchmark(name, fn)
        ->ArgName("workers")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Iterations(12)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}
