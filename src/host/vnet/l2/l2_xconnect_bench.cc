// pg -> ethernet-input -> l2-input -> l2-output -> interface-output -> pg-tx
// (a cross-connect, no capture), and the same path through a bridge domain
// with learning on (each generating thread sends from its own 1024 source
// MACs to one known destination, so the first pass learns and later ones
// look up), beside the dispatch baseline: the same streams into a chain of
// five null nodes (four pass, the last frees), so that every path has the
// same length after pg-input. Each configuration (0, 1, 2, 4 and 8 workers)
// runs in a child process, the host being started once per process. Reported: packets per second (items_per_second), and rdtsc
// clocks per packet of every node on the path ("clk <node>"), summed over
// threads. Each iteration starts the streams under the barrier and waits
// for its 65,536 packets, so the rate includes that start and the workers'
// waking from idle, which weigh more the more workers share the packets:
// per-worker rates and their scaling are measured by l2_scaling_bench.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

std::atomic<u64> null_sunk{0};

uword null_free_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  null_sunk.fetch_add(frame->n_vectors, std::memory_order_relaxed);
  return frame->n_vectors;
}

BENCH_PASS_CHAIN(bench_null, "bench-null", "bench-null-4")
VLIB_REGISTER_NODE(bench_null4) = {
    .function = null_free_fn,
    .name = "bench-null-4",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

const char *const xc_nodes[] = {"pg-input",  "ethernet-input",   "l2-input",
                                "l2-output", "interface-output", "pg-tx"};
const char *const null_nodes[] = {"pg-input",     "bench-null-0", "bench-null-1",
                                  "bench-null-2", "bench-null-3", "bench-null-4"};

u32 n_workers = 0;
u32 pg1_sw_if_index = ~0u, pg3_sw_if_index = ~0u;
constexpr u64 PACKETS_PER_ITERATION = 256 * 256;

// One stream per generating thread (the main thread, or each worker).
void make_streams(const char *prefix, const char *node, const char *interface = "pg0",
                  bool many_sources = false) {
  u32 n = n_workers ? n_workers : 1;
  for (u32 i = 0; i < n; i++) {
    std::string worker = n_workers ? format(std::string(), " worker %u", i) : "";
    std::string src = many_sources ? format(std::string(), "02:00:00:%02x:00:00 - 02:00:00:%02x:03:ff", i + 1, i + 1)
                                   : std::string("02:00:00:00:00:01");
    bench_cli(format(std::string(),
                     "packet-generator new { name %s%u interface %s node %s%s data { "
                     "0x88b5: %s -> 02:00:00:00:00:02 incrementing 46 } }",
                     prefix, i, interface, node, worker.c_str(), src.c_str()));
  }
}

void start_streams(const char *prefix, u64 packets_each) {
  vlib_main_t *vm = vlib_get_main();
  u32 n = n_workers ? n_workers : 1;
  for (u32 i = 0; i < n; i++) {
    pg_stream_t *s = pg_stream_find(&pg_main, format(std::string(), "%s%u", prefix, i));
    vlib_worker_thread_barrier_sync(vm);
    s->n_packets_limit = packets_each;
    vlib_worker_thread_barrier_release(vm);
    pg_stream_enable_disable(&pg_main, s, 1);
  }
}

template <typename F>
void wait_until(F &&done) {
  while (!done()) {
    if (n_workers == 0)
      vlib_host_run_once();
    else
      std::this_thread::yield();
  }
}

void report(benchmark::State &state, const char *const *nodes, u64 packets) {
  vlib_main_t *vm = vlib_get_main();
  state.SetItemsProcessed((int64_t)packets);
  double total = 0;
  for (u32 i = 0; i < 6; i++) {
    vlib_node_t *n = vlib_get_node_by_name(vm, nodes[i]);
    vlib_node_stats_t st{};
    vlib_node_get_stats(n->index, &st);
    double c = st.vectors ? (double)st.clocks / (double)st.vectors : 0;
    if (i > 0) total += c;
    state.counters[std::string("clk ") + nodes[i]] = c;
  }
  state.counters["clk path (after pg-input)"] = total;
}

void BM_l2_xconnect(benchmark::State &state) {
  u64 n_threads = n_workers ? n_workers : 1;
  u64 done = 0;
  vlib_node_clear_stats();
  for (auto _ : state) {
    u64 target = pg_interface_tx_frames(&pg_main, pg1_sw_if_index) + PACKETS_PER_ITERATION;
    start_streams("xc", PACKETS_PER_ITERATION / n_threads);
    wait_until([&] { return pg_interface_tx_frames(&pg_main, pg1_sw_if_index) >= target; });
    done += PACKETS_PER_ITERATION;
  }
  report(state, xc_nodes, done);
}

void BM_l2_bridge_learning(benchmark::State &state) {
  u64 n_threads = n_workers ? n_workers : 1;
  u64 done = 0;
  // One pass first: the sources are learned (and the table's pages mapped)
  // before the clocks count; what is measured is the learning bridge's
  // steady state, every lookup checking its source.
  u64 target = pg_interface_tx_frames(&pg_main, pg3_sw_if_index) + PACKETS_PER_ITERATION;
  start_streams("br", PACKETS_PER_ITERATION / n_threads);
  wait_until([&] { return pg_interface_tx_frames(&pg_main, pg3_sw_if_index) >= target; });
  wait_until([&] { return l2fib_entries(bd_find_index(1)).size() > n_threads * 1024; });
  vlib_node_clear_stats();
  for (auto _ : state) {
    u64 target = pg_interface_tx_frames(&pg_main, pg3_sw_if_index) + PACKETS_PER_ITERATION;
    start_streams("br", PACKETS_PER_ITERATION / n_threads);
    wait_until([&] { return pg_interface_tx_frames(&pg_main, pg3_sw_if_index) >= target; });
    done += PACKETS_PER_ITERATION;
  }
  report(state, xc_nodes, done);
  state.counters["MACs"] = (double)l2fib_entries(bd_find_index(1)).size();
}

void BM_baseline_null_chain(benchmark::State &state) {
  u64 n_threads = n_workers ? n_workers : 1;
  u64 done = 0;
  vlib_node_clear_stats();
  for (auto _ : state) {
    u64 target = null_sunk.load() + PACKETS_PER_ITERATION;
    start_streams("null", PACKETS_PER_ITERATION / n_threads);
    wait_until([&] { return null_sunk.load() >= target; });
    done += PACKETS_PER_ITERATION;
  }
  report(state, null_nodes, done);
}

int run_config(u32 workers, int argc, char **argv) {
  n_workers = workers;
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "l2_xconnect_bench: %s\n", e->what.c_str());
    return 1;
  }
  vlib_main_t *vm = vlib_get_main();
  pg_get_node(bench_null0.index)->unformat_edit = unformat_pg_ethernet_header;
  pg_interface_add_or_get(&pg_main, 0);
  pg1_sw_if_index = pg_interface_add_or_get(&pg_main, 1);
  bench_cli("set interface state pg0 up");
  bench_cli("set interface state pg1 up");
  bench_cli("set interface l2 xconnect pg0 pg1");
  pg_interface_add_or_get(&pg_main, 2);
  pg3_sw_if_index = pg_interface_add_or_get(&pg_main, 3);
  bench_cli("set interface state pg2 up");
  bench_cli("set interface state pg3 up");
  bench_cli("set interface l2 bridge pg2 1");
  bench_cli("set interface l2 bridge pg3 1");
  const u8 dst[6] = {0x02, 0, 0, 0, 0, 0x02};
  l2fib_add_static(bd_find_index(1), dst, pg3_sw_if_index);
  make_streams("xc", "ethernet-input");
  make_streams("br", "ethernet-input", "pg2", true);
  make_streams("null", "bench-null-0");
  (void)vm;
  std::string suffix = format(std::string(), "/workers:%u", workers);
  benchmark::RegisterBenchmark(("BM_baseline_null_chain" + suffix).c_str(), BM_baseline_null_chain)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_l2_xconnect" + suffix).c_str(), BM_l2_xconnect)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("BM_l2_bridge_learning" + suffix).c_str(), BM_l2_bridge_learning)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rv = 0;
  for (u32 workers : {0u, 1u, 2u, 4u, 8u}) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(run_config(workers, argc, argv));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rv = 1;
  }
  return rv;
}
