// What a refused packet costs the receive node (GRE from a peer that is not
// in the peer table and that the whitelist does not admit: spoofed traffic),
// with 1 and with 100,000 whitelist entries, in one run and one process:
//   - "clocks/pkt": v2uzur4-input's own rdtsc cycles per packet from the
//     host's runtime figures, on 256-packet frames of random refused
//     sources, frames cycled so that the headers come in cold;
//   - "null node clocks/pkt": a node that only returns, given the same frames
//     (the dispatch's own cost);
//   - "entry scan clocks/pkt": the admission decision made the way it was
//     made before, one entry after another, for the same addresses (what the
//     receive node paid on top of the rest).
// Two kinds of refused source: "outside", in 192.168.0.0/16, far from any
// entry; and "near", inside 10.0.0.0/8 next to the entries but matching none
// (the dearest case). The one entry is 10.1.1.0/24 (near sources from
// 10.1.0.0/16); the 100,000 are networks of lengths /22 to /32 in 10.0.0.0/8
// (longer ones would leave no near source that none of them admits).
#include <benchmark/benchmark.h>

#include <random>

#include "host/infra/time.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/node.h"
#include "host/vlib/threads.h"
#include "host/vnet/packet_builder.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

uword null_fn(vlib_main_t *, vlib_node_runtime_t *, vlib_frame_t *frame) {
  return frame->n_vectors;
}
VLIB_REGISTER_NODE(whitelist_bench_null_node) = {
    .function = null_fn,
    .name = "whitelist-bench-null",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

void cli(const std::string &line) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (!r.ok()) {
    fprintf(stderr, "%s: %s\n", line.c_str(), r.error.c_str());
    abort();
  }
}

// 64 frames of 256 refused packets (16k buffers, 32 MB of buffer memory:
// more than the caches hold), restored to their outer headers before each
// dispatch. near: sources inside 10.0.0.0/8 (first_16: in that /16 alone).
struct frames_t {
  vlib_main_t *vm = vlib_get_main();
  std::vector<std::vector<u32>> frames;
  std::vector<ip4_address_t> sources;
  u32 length = 0;
  frames_t(u32 n_frames, bool near, u32 only_16) {
    std::mt19937 rng(3);
    frames.resize(n_frames);
    for (auto &f : frames) {
      f.resize(VLIB_FRAME_SIZE);
      if (vlib_buffer_alloc(vm, f.data(), VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
      for (u32 bi : f) {
        u32 r;
        ip4_address_t a;
        do {
          r = rng();
          u32 host = near ? (only_16 ? only_16 | (r & 0xffff) : 0x0a000000 | (r & 0xffffff))
                          : 0xc0a80000 | (r & 0xffff);
          a.as_u32 = clib_host_to_net_u32(host);
        } while (db_whitelist_allowed(&a, 1));
        char src[32], mac[32];
        snprintf(src, sizeof src, "%u.%u.%u.%u", a.data[0], a.data[1], a.data[2], a.data[3]);
        snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", (r >> 24) & 0xff,
                 (r >> 16) & 0xff, (r >> 8) & 0xff, r & 0xff);
        bytes_t inner = packet_builder()
                            .eth("02:fe:00:00:99:99", mac, 0x0800)
                            .ip4("172.16.0.1", "172.16.0.2", 17)
                            .udp(1000, 2000)
                            .payload(18)
                            .build();
        bytes_t p = packet_builder().ip4(src, "10.255.255.254", 47).gre(0x6558).raw(inner).build();
        vlib_buffer_t *b = vlib_get_buffer(vm, bi);
        memcpy(vlib_buffer_get_current(b), p.data(), p.size());
        b->current_length = (u16)p.size();
        length = (u32)p.size();
        sources.push_back(a);
      }
    }
  }
  ~frames_t() {
    for (auto &f : frames) vlib_buffer_free(vm, f.data(), VLIB_FRAME_SIZE);
  }
  void restore(const std::vector<u32> &f) {
    for (u32 bi : f) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      b->current_data = 0;
      b->current_length = (u16)length;
      vnet_buffer(b)->sw_if_index[VLIB_RX] = 1;
    }
  }
};

frames_t *frames;

void dispatch_one(u32 node, size_t k) {
  const std::vector<u32> &f = frames->frames[k % frames->frames.size()];
  frames->restore(f);
  vlib_main_t *vm = frames->vm;
  vlib_frame_t *frame = vlib_get_frame_to_node(vm, node);
  memcpy(vlib_frame_vector_args(frame), f.data(), VLIB_FRAME_SIZE * sizeof(u32));
  frame->n_vectors = VLIB_FRAME_SIZE;
  vlib_put_frame_to_node(vm, node, frame);
  vlib_dispatch_pending(vm);
}

double node_clocks_per_packet(u32 node, size_t n_frames) {
  vlib_node_stats_t before, after;
  vlib_node_get_stats(node, &before);
  for (size_t k = 0; k < n_frames; k++) dispatch_one(node, k);
  vlib_node_get_stats(node, &after);
  u64 packets = after.vectors - before.vectors;
  return packets ? (double)(after.clocks - before.clocks) / (double)packets : 0;
}

// The admission decision as it was made before: every network entry in turn.
double entry_scan_clocks_per_packet(size_t n_packets) {
  const std::vector<allowed_ipv4_peer_t *> &entries = db_whitelist_ip4_entries();
  u64 admitted = 0;
  u64 t0 = clib_cpu_time_now();
  for (size_t i = 0; i < n_packets; i++) {
    const ip4_address_t &a = frames->sources[i % frames->sources.size()];
    for (const allowed_ipv4_peer_t *e : entries) {
      ip4_match_result_t m = ip4_compare_with_network(&a, &e->network, e->prefix_length);
      if (m == IP4_MATCH_EXACT || m == IP4_MATCH_SUBNET) {
        admitted++;
        break;
      }
    }
  }
  u64 t1 = clib_cpu_time_now();
  benchmark::DoNotOptimize(admitted);
  return (double)(t1 - t0) / (double)n_packets;
}

// Grows the whitelist to n entries: first 10.1.1.0/24, then random ones.
void make_whitelist(u32 n) {
  static std::mt19937 rng(11);
  vlib_main_t *vm = vlib_get_main();
  vlib_worker_thread_barrier_sync(vm);
  if (db_whitelist_ip4_entries().empty()) {
    ip4_address_t a = {{10, 1, 1, 0}};
    db_whitelist_add_ip4(&a, 24);
  }
  while (db_whitelist_ip4_entries().size() < n) {
    ip4_address_t a;
    a.as_u32 = clib_host_to_net_u32(0x0a000000 | (rng() & 0xffffff));
    db_whitelist_add_ip4(&a, 22 + rng() % 11);
  }
  vlib_worker_thread_barrier_release(vm);
}

void BM_refused_packet(benchmark::State &state) {
  u32 n = (u32)state.range(0);
  bool near = state.range(1);
  make_whitelist(n);
  frames = new frames_t(64, near, n == 1 ? 0x0a010000 : 0);
  const size_t n_frames = 2000;
  double null_clocks = 0, decap_clocks = 0, scan_clocks = 0;
  for (auto _ : state) {
    node_clocks_per_packet(v2uzur4_input_node.index, 100);  // warm-up
    // Alternated, so that load on the machine falls on both alike.
    null_clocks = decap_clocks = 0;
    for (int round = 0; round < 4; round++) {
      null_clocks += node_clocks_per_packet(whitelist_bench_null_node.index, n_frames / 4);
      decap_clocks += node_clocks_per_packet(v2uzur4_input_node.index, n_frames / 4);
    }
    null_clocks /= 4;
    decap_clocks /= 4;
    scan_clocks = entry_scan_clocks_per_packet(n > 1000 ? 2048 : 1 << 20);
  }
  delete frames;
  state.SetLabel(near ? "near" : "outside");
  state.counters["entries"] = (double)db_whitelist_ip4_entries().size();
  state.counters["clocks/pkt"] = decap_clocks;
  state.counters["null node clocks/pkt"] = null_clocks;
  state.counters["entry scan clocks/pkt"] = scan_clocks;
}
BENCHMARK(BM_refused_packet)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 65536;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "v2uzur_whitelist_bench: %s\n", e->what.c_str());
    return 1;
  }
  cli("create v2uzur tunnel instance 0");
  // Refused packets go to error-drop, which would free the reused buffers.
  vlib_node_get_runtime(vlib_get_main(), vlib_get_node_by_name(vlib_get_main(), "error-drop")->index)
      ->function = null_fn;
  // Whatever else a packet might reach keeps its buffer too.
  for (const char *n : {"ethernet-input", "v2uzur_broadcast-handler", "v2uzur-encap"})
    vlib_node_get_runtime(vlib_get_main(), vlib_get_node_by_name(vlib_get_main(), n)->index)
        ->function = null_fn;
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}
