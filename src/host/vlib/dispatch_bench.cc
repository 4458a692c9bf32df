// Dispatch cost per packet, each beside a baseline measured in the same run:
//   - a null node and a chain of three null nodes at 256-packet frames,
//     against a plain loop touching the same buffer headers;
//   - frame-queue handoff from the main thread to 1, 2, 4 or 8 workers (each
//     buffer's worker chosen by a hash, the workers free), against allocating
//     and freeing the same buffers on one thread and a plain copy of the
//     indices: the sender's cycles inside the handoff call, the receivers'
//     cycles moving elements into frames, and the pair's wall clock.
// The "clocks/pkt" counter is rdtsc cycles per packet; node benchmarks
// elsewhere compare with these figures.
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <cstdio>
#include <thread>

#include "host/infra/time.h"
#include "host/vlib/bench_host.h"
#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vlib/node.h"
#include "host/vlib/threads.h"

namespace {

// The benchmark keeps the buffers: null nodes take nothing from the frame.
uword null_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(bench_null_node) = {
    .function = null_fn,
    .name = "bench-null",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

BENCH_PASS_NODE(bench_chain1_node, "bench-chain-1", "bench-chain-2")
BENCH_PASS_NODE(bench_chain2_node, "bench-chain-2", "bench-chain-3")

VLIB_REGISTER_NODE(bench_chain3_node) = {
    .function = null_fn,
    .name = "bench-chain-3",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

std::atomic<u64> sunk{0};

uword sink_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  sunk.fetch_add(frame->n_vectors, std::memory_order_relaxed);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(bench_sink_node) = {
    .function = sink_fn,
    .name = "bench-fq-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

u32 bench_fq = ~0u;
clib_error_t *bench_init(vlib_main_t *vm) {
  bench_fq = vlib_frame_queue_main_init(bench_sink_node.index, 64);
  return 0;
}
VLIB_INIT_FUNCTION(bench_init);

struct frame_buffers_t {
  vlib_main_t *vm = vlib_get_main();
  u32 bis[VLIB_FRAME_SIZE];
  frame_buffers_t() {
    if (vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE) != VLIB_FRAME_SIZE) abort();
  }
  ~frame_buffers_t() { vlib_buffer_free(vm, bis, VLIB_FRAME_SIZE); }
};

void report(benchmark::State &state, u64 clocks, u64 packets) {
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = packets ? (double)clocks / (double)packets : 0;
}

void BM_baseline_touch_buffers(benchmark::State &state) {
  frame_buffers_t fb;
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    for (u32 i = 0; i < VLIB_FRAME_SIZE; i++) {
      vlib_buffer_t *b = vlib_get_buffer(fb.vm, fb.bis[i]);
      b->flow_id++;
    }
    benchmark::ClobberMemory();
    clocks += clib_cpu_time_now() - t0;
    packets += VLIB_FRAME_SIZE;
  }
  report(state, clocks, packets);
}
BENCHMARK(BM_baseline_touch_buffers);

void dispatch_to(benchmark::State &state, u32 node_index) {
  frame_buffers_t fb;
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    vlib_frame_t *f = vlib_get_frame_to_node(fb.vm, node_index);
    memcpy(vlib_frame_vector_args(f), fb.bis, sizeof fb.bis);
    f->n_vectors = VLIB_FRAME_SIZE;
    vlib_put_frame_to_node(fb.vm, node_index, f);
    vlib_dispatch_pending(fb.vm);
    clocks += clib_cpu_time_now() - t0;
    packets += VLIB_FRAME_SIZE;
  }
  report(state, clocks, packets);
}

void BM_null_node(benchmark::State &state) {
  dispatch_to(state, bench_null_node.index);
}
BENCHMARK(BM_null_node);

void BM_three_null_nodes(benchmark::State &state) {
  dispatch_to(state, bench_chain1_node.index);
}
BENCHMARK(BM_three_null_nodes);

void BM_baseline_alloc_free(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  u32 bis[VLIB_FRAME_SIZE];
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    u32 n = vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE);
    vlib_buffer_free(vm, bis, n);
    clocks += clib_cpu_time_now() - t0;
    packets += n;
  }
  report(state, clocks, packets);
}
BENCHMARK(BM_baseline_alloc_free);

// Allocation of a frame of buffers whose headers are cold (flushed from
// every cache), a first writer that sets two fields of each header (as an
// input node does, prefetching a few headers ahead) and the free: as the pool
// works now (headers reset at the last free, allocation hands out indices)
// beside the way it worked before (each header reset by the allocation),
// emulated here by resetting the allocated headers the same way right after
// the allocation. The free is the pool's own in both (it resets the headers,
// which the earlier scheme's free did not: its free figure is a little high).
always_inline void bench_reset_header(vlib_buffer_t *b) {
  __m128i *m = (__m128i *)b;
  for (int k = 0; k < 8; k++) {
    _mm_store_si128(m + k, _mm_setzero_si128());
    asm volatile("" : : "r"(m + k) : "memory");
  }
  b->ref_count = 1;
}

void BM_buffer_alloc_cold_headers(benchmark::State &state) {
  bool reset_at_alloc = state.range(0) != 0;
  vlib_main_t *vm = vlib_get_main();
  u32 bis[VLIB_FRAME_SIZE];
  u64 alloc_clocks = 0, write_clocks = 0, free_clocks = 0, n_buffers = 0;
  for (auto _ : state) {
    // The buffers the next allocation hands out (the top of this thread's
    // cache), out of every cache.
    u32 n = vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE);
    vlib_buffer_free(vm, bis, n);
    for (u32 i = 0; i < n; i++)
      for (u32 off = 0; off < sizeof(vlib_buffer_t); off += CLIB_CACHE_LINE_BYTES)
        _mm_clflush((u8 *)vlib_get_buffer(vm, bis[i]) + off);
    _mm_mfence();
    u64 t0 = clib_cpu_time_now();
    n = vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE);
    if (reset_at_alloc)
      for (u32 i = 0; i < n; i++) bench_reset_header(vlib_get_buffer(vm, bis[i]));
    u64 t1 = clib_cpu_time_now();
    // The first writer (an input node): headers prefetched a few ahead.
    for (u32 i = 0; i < n; i++) {
      if (i + 8 < n) CLIB_PREFETCH(vlib_get_buffer(vm, bis[i + 8]), CLIB_CACHE_LINE_BYTES, STORE);
      vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
      b->current_length = 60;
      b->opaque[0] = i;
    }
    u64 t2 = clib_cpu_time_now();
    vlib_buffer_free(vm, bis, n);
    u64 t3 = clib_cpu_time_now();
    alloc_clocks += t1 - t0;
    write_clocks += t2 - t1;
    free_clocks += t3 - t2;
    n_buffers += n;
  }
  state.SetItemsProcessed((int64_t)n_buffers);
  state.SetLabel(reset_at_alloc ? "reset at allocation (before)" : "reset at free (now)");
  state.counters["alloc clocks/buf"] = n_buffers ? (double)alloc_clocks / (double)n_buffers : 0;
  state.counters["first write clocks/buf"] =
      n_buffers ? (double)write_clocks / (double)n_buffers : 0;
  state.counters["free clocks/buf"] = n_buffers ? (double)free_clocks / (double)n_buffers : 0;
  state.counters["alloc+write+free clocks/buf"] =
      n_buffers ? (double)(alloc_clocks + write_clocks + free_clocks) / (double)n_buffers : 0;
}
BENCHMARK(BM_buffer_alloc_cold_headers)->ArgName("reset_at_alloc")->Arg(0)->Arg(1);

// The indices of a frame copied into another frame: what a handoff must at
// least do on each side.
void BM_baseline_copy_indices(benchmark::State &state) {
  frame_buffers_t fb;
  vlib_frame_t *f = vlib_get_frame_to_node(fb.vm, bench_null_node.index);
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    memcpy(vlib_frame_vector_args(f), fb.bis, sizeof fb.bis);
    benchmark::ClobberMemory();
    clocks += clib_cpu_time_now() - t0;
    packets += VLIB_FRAME_SIZE;
  }
  f->n_vectors = 0;
  vlib_put_frame_to_node(fb.vm, bench_null_node.index, f);
  report(state, clocks, packets);
}
BENCHMARK(BM_baseline_copy_indices);

// Main thread allocates and hands off to workers 1..W; they free. The
// sender's figure is its cycles inside vlib_buffer_enqueue_to_thread less
// its waits for room (shown apart), the
// receivers' their cycles taking elements off the rings into frames, and
// "pair clocks/pkt" the wall clock of the whole per packet.
void BM_handoff_to_workers(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  u32 workers = (u32)state.range(0);
  u32 bis[VLIB_FRAME_SIZE];
  u16 threads[4][VLIB_FRAME_SIZE];  // a few vectors' worth of hashed destinations
  u64 x = 0x9e3779b97f4a7c15ULL;
  for (auto &v : threads)
    for (u16 &t : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t = (u16)(1 + x % workers);
    }
  vlib_frame_queue_stats_t st0, st1;
  vlib_frame_queue_get_stats(bench_fq, &st0);
  u64 sent = 0, start_sunk = sunk.load(), send_clocks = 0, round = 0;
  u64 t0 = clib_cpu_time_now();
  for (auto _ : state) {
    u32 n = vlib_buffer_alloc(vm, bis, VLIB_FRAME_SIZE);
    u64 t1 = clib_cpu_time_now();
    sent += vlib_buffer_enqueue_to_thread(vm, nullptr, bench_fq, bis, threads[round++ & 3], n, 0);
    send_clocks += clib_cpu_time_now() - t1;
  }
  while (sunk.load() - start_sunk < sent) std::this_thread::yield();
  u64 pair = clib_cpu_time_now() - t0;
  vlib_frame_queue_get_stats(bench_fq, &st1);
  // The sender's own work: its time in the call less its waits for room.
  u64 waited = st1.send_wait_clocks - st0.send_wait_clocks;
  report(state, send_clocks - clib_min(waited, send_clocks), sent);
  state.counters["sender wait clocks/pkt"] = sent ? (double)waited / (double)sent : 0;
  u64 received = st1.received - st0.received;
  state.counters["receiver clocks/pkt"] =
      received ? (double)(st1.receive_clocks - st0.receive_clocks) / (double)received : 0;
  state.counters["pair clocks/pkt"] = sent ? (double)pair / (double)sent : 0;
}
BENCHMARK(BM_handoff_to_workers)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  vlib_host_config_t cfg;
  cfg.n_workers = 8;
  cfg.buffers_per_numa = 32768;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "dispatch_bench: %s\n", e->what.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}
